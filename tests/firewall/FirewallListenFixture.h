#pragma once
// The instance of FirewallInstanceTest with a firewall temporary folder (for the firewall files
// lock), the listening side's state forgotten, and the listen-port list at hand.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "FirewallRegistryFixture.h"
#include "firewall/KwFwListen.h"
#include "firewall/KwFwRegistry.h"

class FirewallListenTest : public FirewallInstanceTest {
protected:
    void SetUp() override
    {
        FirewallInstanceTest::SetUp();
        put("Orvanta/Instance001/Base", "dORVANTATEMPDIR", temp.path().c_str());
        kwfw_reset_listen_state_for_test();
    }
    void TearDown() override
    {
        kwfw_reset_listen_state_for_test();
        FirewallInstanceTest::TearDown();
    }
    void SetPorts(const std::string& text) { put("Orvanta/Instance001/Runtime", "sSvcListenPorts", text.c_str()); }
    // The list's text; "<missing>" when the value is absent.
    std::string Ports()
    {
        const int needed = kwfw_get_reg_value("~Runtime", "sSvcListenPorts", nullptr, 0);
        if (needed < 0)
            return "<missing>";
        std::vector<char> buffer(static_cast<size_t>(needed) + 1);
        kwfw_get_reg_value("~Runtime", "sSvcListenPorts", buffer.data(), static_cast<int>(buffer.size()));
        return buffer.data();
    }
    // Writes the instance's "FwConfig.txt" and makes the next check read it.
    void WriteConfig(const std::string& text)
    {
        FILE* file = fopen((folder.path() + "/FwConfig.txt").c_str(), "w");
        ASSERT_NE(file, nullptr);
        fputs(text.c_str(), file);
        fclose(file);
        kwfw_reset_config_state_for_test();
    }

    kwtest::TempFolder temp;
};
