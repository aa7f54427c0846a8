// Every generated family header in one translation unit: a type, constant or function that two
// families define alike stops the build here.
#include <gtest/gtest.h>

#include "xdrgen/AppManager.h"
#include "xdrgen/AppMgr.h"
#include "xdrgen/DOLM.h"
#include "xdrgen/DataMigrator.h"
#include "xdrgen/KWRemoteExec.h"
#include "xdrgen/KwGLR.h"
#include "xdrgen/KwMountd.h"
#include "xdrgen/KwSession.h"
#include "xdrgen/MediaManager.h"
#include "xdrgen/RemoteCopyMgr.h"
#include "xdrgen/Schedular.h"
#include "xdrgen/Snap.h"

TEST(AllHeaders, FamilyCodesAreDistinct)
{
    EXPECT_EQ(XDR_FAMILY_AppManager, 0x1A000000u);
    EXPECT_EQ(XDR_FAMILY_Snap, 0x37000000u);
    EXPECT_EQ(XDR_FAMILY_RemoteCopyMgr, 0x38000000u);
    EXPECT_EQ(XDR_FAMILY_KwMountd, 0x19000000u);
    EXPECT_EQ(XDR_FAMILY_DOLM, 0x4F000000u);
    EXPECT_EQ(XDR_FAMILY_AppMgr, 0x34000000u);
    EXPECT_EQ(XDR_FAMILY_Schedular, 0x49000000u);
    EXPECT_EQ(XDR_FAMILY_MediaManager, 0x20000000u);
}
