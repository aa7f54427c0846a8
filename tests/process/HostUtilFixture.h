#pragma once
// A focused instance of the test's own for the host utilities: its registry, its base home
// directory, and a debug log that keeps every line.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/KwRegKey.h"
#include "common/CapturingDebugLog.h"
#include "common/OwnRegistry.h"
#include "common/TempFolder.h"
#include "base/KWPI_Focus.h"
#include "net/JYLNK.h"

class HostUtilTest : public testing::Test {
protected:
    static constexpr const char* kInstance = "Instance001";

    void SetUp() override
    {
        // Names resolve in every family until a debug log of this test's instance says
        // otherwise: the first debug log an earlier test opened fixed the process's preference
        // from that test's settings.
        JYLNK_ResetFamilyPreferenceForTesting();
        unsetenv("KWREG");
        kwtest::UseOwnRegistry(dir.path() + "/reg");
        home = dir.path() + "/home";
        std::filesystem::create_directories(home);
        KWPI_Focus::setFocus(kInstance);
        put("Base", "dBASEHOME", home);
    }
    void TearDown() override { KWPI_Focus::resetForTest(); }

    // Writes one value of a section of the instance.
    void put(const std::string& section, const std::string& name, const std::string& value)
    {
        KwRegKey key(true);
        key.open((std::string("Orvanta/") + kInstance + "/" + section).c_str(), false);
        key.setValue(name.c_str(), value.c_str());
    }
    // The texts of the captured lines of a level.
    std::vector<std::string> texts(int level)
    {
        std::vector<std::string> result;
        for (const CapturedLine& line : log.Lines()) {
            if (line.level == level)
                result.push_back(line.text);
        }
        return result;
    }

    kwtest::TempFolder dir;
    std::string home;
    CapturingDebugLog log{10};
};
