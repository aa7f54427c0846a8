// Every generated family header in one translation unit: a type, constant or function that two
// families define alike stops the build here.
#include <gtest/gtest.h>

#include "xdrgen/AppManager.h"
#include "xdrgen/AppMgr.h"
#include "xdrgen/DOLM.h"
#include "xdrgen/DataMigrator.h"
#include "xdrgen/FLRClientApi.h"
#include "xdrgen/Indexing.h"
#include "xdrgen/JobManager.h"
#include "xdrgen/KWRemoteExec.h"
#include "xdrgen/KWSVCRemoteConfig.h"
#include "xdrgen/KwGLR.h"
#include "xdrgen/KwMountd.h"
#include "xdrgen/KwSession.h"
#include "xdrgen/KwSyncProxy.h"
#include "xdrgen/MLM_RemoteConfig.h"
#include "xdrgen/NasClientWizard.h"
#include "xdrgen/MediaManager.h"
#include "xdrgen/RemoteCopyMgr.h"
#include "xdrgen/RemoteSPUpdate.h"
#include "xdrgen/SoftwareInstallationManager.h"
#include "xdrgen/Schedular.h"
#include "xdrgen/Snap.h"
#include "xdrgen/WKFS.h"
#include "xdrgen/Sap.h"
#include "xdrgen/exchangedbrestore.h"
#include "xdrgen/SybaseIQ.h"
#include "xdrgen/MySql.h"
#include "xdrgen/PostgreSQL.h"
#include "xdrgen/DctmBackupRestore.h"
#include "xdrgen/IfxBackupRestore.h"
#include "xdrgen/Db2BackupRestore.h"
#include "xdrgen/Sybase.h"
#include "xdrgen/OraBackupRestore.h"

// Pins each family's code base. Most bases use only the top byte. KwSyncProxy, WKFS and Sap use
// the top two bytes (0x024A, 0x0246, 0x023A), and these cannot meet a one-byte base because no
// other family listed here has 0x02 as its top byte. All twenty-eight values are distinct.
TEST(AllHeaders, FamilyCodesAreDistinct)
{
    // AppManager's codes, such as 0x1A001031 in its own tests, carry this base in the top byte.
    EXPECT_EQ(XDR_FAMILY_AppManager, 0x1A000000u);
    EXPECT_EQ(XDR_FAMILY_Snap, 0x37000000u);
    EXPECT_EQ(XDR_FAMILY_RemoteCopyMgr, 0x38000000u);
    EXPECT_EQ(XDR_FAMILY_KwMountd, 0x19000000u);
    EXPECT_EQ(XDR_FAMILY_DOLM, 0x4F000000u);
    EXPECT_EQ(XDR_FAMILY_AppMgr, 0x34000000u);
    EXPECT_EQ(XDR_FAMILY_Schedular, 0x49000000u);
    // A two-byte base leaves only the low 16 bits for the family's own codes, against 24 for the
    // others.
    EXPECT_EQ(XDR_FAMILY_KwSyncProxy, 0x024A0000u);
    EXPECT_EQ(XDR_FAMILY_RemoteSPUpdate, 0x3C000000u);
    EXPECT_EQ(XDR_FAMILY_NasClientWizard, 0x29000000u);
    EXPECT_EQ(XDR_FAMILY_FLRClientApi, 0x4C000000u);
    EXPECT_EQ(XDR_FAMILY_WKFS, 0x02460000u);
    EXPECT_EQ(XDR_FAMILY_MLM_RemoteConfig, 0x1F000000u);
    EXPECT_EQ(XDR_FAMILY_Indexing, 0x0E000000u);
    EXPECT_EQ(XDR_FAMILY_KWSVCRemoteConfig, 0x2F000000u);
    EXPECT_EQ(XDR_FAMILY_SoftwareInstallationManager, 0x04000000u);
    EXPECT_EQ(XDR_FAMILY_MediaManager, 0x20000000u);
    EXPECT_EQ(XDR_FAMILY_Sap, 0x023A0000u);
    EXPECT_EQ(XDR_FAMILY_exchangedbrestore, 0x21000000u);
    EXPECT_EQ(XDR_FAMILY_SybaseIQ, 0x5F000000u);
    EXPECT_EQ(XDR_FAMILY_MySql, 0x57000000u);
    EXPECT_EQ(XDR_FAMILY_PostgreSQL, 0x5E000000u);
    EXPECT_EQ(XDR_FAMILY_DctmBackupRestore, 0x60000000u);
    EXPECT_EQ(XDR_FAMILY_IfxBackupRestore, 0x2D000000u);
    EXPECT_EQ(XDR_FAMILY_Db2BackupRestore, 0x3B000000u);
    EXPECT_EQ(XDR_FAMILY_Sybase, 0x47000000u);
    EXPECT_EQ(XDR_FAMILY_OraBackupRestore, 0x12000000u);
    EXPECT_EQ(XDR_FAMILY_JobManager, 0x13000000u);
}
