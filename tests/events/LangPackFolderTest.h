#pragma once
// A registry and a folder of the test's own, a focused instance, the language-pack prefix pointing
// at the folder and no pack loaded yet; the loaded pack and the focus are forgotten afterwards.
#include <gtest/gtest.h>

#include "common/OwnRegistry.h"
#include "common/TempFolder.h"
#include "base/KWPI_Focus.h"
#include "events/LangPack.h"

namespace kwtest {

class LangPackFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseOwnRegistry(registry.path());
        KWPI_Focus::setFocus("Instance001");
        resetLangPackForTest();
        setlangPackPath((folder.path() + "/").c_str());
    }
    void TearDown() override
    {
        resetLangPackForTest();
        KWPI_Focus::resetForTest();
    }

    TempFolder registry;
    TempFolder folder;
};

}  // namespace kwtest
