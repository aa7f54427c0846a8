#pragma once
// A registry of the test's own for the firewall tests, with the firewall's cached directories
// forgotten before and after each test.
#include <gtest/gtest.h>

#include <string>

#include "base/KwRegKey.h"
#include "common/OwnRegistry.h"
#include "common/TempFolder.h"
#include "base/KWPI_Focus.h"
#include "firewall/KwFwConfigState.h"
#include "firewall/KwFwRegistry.h"
#include "firewall/KwFwUtils.h"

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

// The instance "Instance001" with a base folder of the test's own, the client's debug lines on,
// and the process-wide firewall configuration and tunables forgotten before and after each test.
class FirewallInstanceTest : public FirewallRegistryTest {
protected:
    void SetUp() override
    {
        FirewallRegistryTest::SetUp();
        kwfw_reset_config_state_for_test();
        KwFwUtils::resetTunablesForTest();
        KWPI_Focus::setFocus("Instance001");
        put("Orvanta/Instance001/Base", "dBASEHOME", folder.path().c_str());
        // Debug lines on: every configuration check sets the log mask from this tunable.
        put("Orvanta/Instance001/Firewall", "nCLNT_DEBUG", "1");
        kwfw_log_mask = 0x7fffffff;  // for the reads that come before any check
    }
    void TearDown() override
    {
        kwfw_reset_config_state_for_test();
        KwFwUtils::resetTunablesForTest();
        kwfw_log_mask = 0;
        FirewallRegistryTest::TearDown();
    }

    kwtest::TempFolder folder;
};
