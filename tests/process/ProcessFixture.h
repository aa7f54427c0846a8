#pragma once
// A focused instance of the test's own for the process tests: its registry, its temporary
// directory (where the launcher daemon's socket lives), its network password and launcher proof
// constant, and the crypto library in its base home directory, where a launcher-daemon test peer
// started with peerOptions() finds the same.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/KwRegKey.h"
#include "common/OwnRegistry.h"
#include "common/TempFolder.h"
#include "base/KWPI_Focus.h"
#include "crypto/KWPassword.h"
#include "crypto/Kwc.h"
#include "crypto/KwcKeySettings.h"

class ProcessTest : public testing::Test {
protected:
    static constexpr const char* kInstance = "Instance001";
    static constexpr const char* kPassword = "network secret";
    static constexpr const char* kProofKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

    void SetUp() override
    {
        KwcStatic::unloadForTest();
        KwcKeySettings::resetForTest();
        unsetenv("KWREG");
        regRoot = dir.path() + "/reg";
        kwtest::UseOwnRegistry(regRoot);
        home = dir.path() + "/home";
        tempDir = dir.path() + "/tmp";
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(tempDir);
        std::filesystem::copy_file(KWCL_LIBRARY, home + "/libkwcl.so");
        chmod((home + "/libkwcl.so").c_str(), 0755);
        KWPI_Focus::setFocus(kInstance);
        put("Base", "dBASEHOME", home);
        put("Base", "dORVANTATEMPDIR", tempDir);
        put("Base", "nPLATTYPE", "1");
        put("Crypto", KwcKeySettings::launchdProofKeyName, kProofKey);
        KWPassword password;
        char text[KWPassword::maxTextLength + 1] = {};
        unsigned length = sizeof text;
        ASSERT_TRUE(password.encrypt(kPassword, text, &length));
        put("Session", "pCntInfo", text);
    }
    void TearDown() override
    {
        KwcStatic::unloadForTest();
        KwcKeySettings::resetForTest();
        KWPI_Focus::resetForTest();
    }

    // Writes one value of a section of the instance.
    void put(const std::string& section, const std::string& name, const std::string& value)
    {
        KwRegKey key(true);
        key.open((std::string("Orvanta/") + kInstance + "/" + section).c_str(), false);
        key.setValue(name.c_str(), value.c_str());
    }
    // The options that point a launcher-daemon test peer at this instance, then more.
    std::vector<std::string> peerOptions(std::vector<std::string> more = {}) const
    {
        std::vector<std::string> options = {"--regroot", regRoot, "--instance", kInstance};
        options.insert(options.end(), more.begin(), more.end());
        return options;
    }

    kwtest::TempFolder dir;
    std::string regRoot;
    std::string home;
    std::string tempDir;
};
