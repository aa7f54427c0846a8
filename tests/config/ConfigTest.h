#pragma once
// A fixture for the configuration tests: a forgotten focus, no instance variables in the
// environment and a registry root of the test's own (the root prefix points into a temporary
// folder), with helpers that write and read the store directly.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/KwRegKey.h"
#include "base/TempDir.h"
#include "common/CapturingDebugLog.h"
#include "common/OwnRegistry.h"
#include "config/KWPI_Focus.h"

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = kwtest::UseOwnRegistry(dir.path());
    }
    void TearDown() override { KWPI_Focus::resetForTest(); }

    // Writes one value straight into the store.
    void put(const std::string& key, const char* name, const std::string& value)
    {
        KwRegKey handle(true);
        handle.open(key.c_str(), false);
        handle.setValue(name, value.c_str());
    }
    // The stored text of a value, "<none>" when it is missing.
    std::string stored(const std::string& key, const char* name)
    {
        KwRegKey handle(true);
        handle.open(key.c_str(), false);
        const char* value = handle.getValue(name);
        return value != nullptr ? value : "<none>";
    }
    bool keyExists(const std::string& key) const { return std::filesystem::is_directory(root + "/" + key); }
    // The error lines (level -1) the writer caught.
    static std::vector<CapturedLine> errors(ScopedCapturingDebugLog& log)
    {
        std::vector<CapturedLine> found;
        for (const CapturedLine& line : log->Lines()) {
            if (line.level == -1)
                found.push_back(line);
        }
        return found;
    }

    TempDir dir;
    std::string root;
};
