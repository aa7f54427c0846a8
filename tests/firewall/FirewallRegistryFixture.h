#pragma once
// A registry of the test's own for the firewall tests, with the firewall's cached directories
// forgotten before and after each test.
#include <gtest/gtest.h>

#include <string>

#include "base/KwRegKey.h"
#include "common/OwnRegistry.h"
#include "common/TempFolder.h"
#include "config/KWPI_Focus.h"
#include "firewall/KwFwRegistry.h"

class FirewallRegistryTest : public testing::Test {
protected:
    void SetUp() override
    {
        kwtest::UseOwnRegistry(dir.path());
        kwfw_reset_dirs_for_test();
    }
    void TearDown() override
    {
        kwfw_reset_dirs_for_test();
        KWPI_Focus::resetForTest();
    }
    // Writes one value straight into the store.
    void put(const std::string& key, const char* name, const char* value)
    {
        KwRegKey handle(true);
        handle.open(key.c_str(), false);
        handle.setValue(name, value);
    }

    kwtest::TempFolder dir;
};
