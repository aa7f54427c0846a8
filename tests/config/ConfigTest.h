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
#include "base/KWPI_Focus.h"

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
    // Whether the writer caught a line with exactly this text.
    static bool logged(ScopedCapturingDebugLog& log, const std::string& text)
    {
        for (const CapturedLine& line : log->Lines()) {
            if (line.text == text)
                return true;
        }
        return false;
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

// The fixture with the process focused on Instance001.
class InstanceTest : public ConfigTest {
protected:
    void SetUp() override
    {
        ConfigTest::SetUp();
        KWPI_Focus::setFocus("Instance001");
    }
};

// Sets the product type, which nothing in the library changes, for the life of the object.
class ScopedProductType : public KWPI_Focus {
public:
    explicit ScopedProductType(int type) { productType = type; }
    ~ScopedProductType() override { productType = 1; }
};
