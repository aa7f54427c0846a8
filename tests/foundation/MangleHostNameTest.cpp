/*
 * Checks that MangleHostName joins host, client and two ports with '*', and that DemangleHostName
 * splits such text back. One table drives both directions. Port fields appear only up to the last
 * nonzero port, a non-null client adds its separator even when empty, and a null host with nothing
 * else gives an empty string. A second table covers input the joiner never produces: extra fields,
 * ports that are not numbers, and empty fields.
 */
#include "foundation/MangleHostName.h"

#include <gtest/gtest.h>

namespace mangle_host_name_test {

struct Parts {
    const char* host;
    const char* client;
    int port;
    int port2;
    const char* mangled;
};

const Parts kTable[] = {
    {"hostA", nullptr, 0, 0, "hostA"},
    {"hostA", "clientB", 0, 0, "hostA*clientB"},
    {"hostA", "clientB", 8400, 0, "hostA*clientB*8400"},
    {"hostA", "clientB", 8400, 8402, "hostA*clientB*8400*8402"},
    {"hostA", nullptr, 8400, 0, "hostA**8400"},
    {"hostA", "clientB", 0, 8402, "hostA*clientB*0*8402"},
    {"hostA", nullptr, 0, 8402, "hostA**0*8402"},
    {"hostA", "", 0, 0, "hostA*"},
    {"", "clientB", 0, 0, "*clientB"},
    {nullptr, nullptr, 0, 0, ""},
    {"hostA", nullptr, -1, 0, "hostA**-1"},
};

TEST(MangleHostName, BuildsEveryForm)
{
    for (const Parts& p : kTable)
        EXPECT_EQ(MangleHostName(p.host, p.client, p.port, p.port2), p.mangled) << p.mangled;
}

TEST(MangleHostName, SplittingGivesThePartsBack)
{
    for (const Parts& p : kTable) {
        // The outputs start with stale values to show every field is overwritten, with null parts
        // coming back as empty strings.
        std::string host = "stale", client = "stale";
        int port = -9, port2 = -9;
        DemangleHostName(p.mangled, host, client, port, port2);
        EXPECT_EQ(host, p.host != nullptr ? p.host : "") << p.mangled;
        EXPECT_EQ(client, p.client != nullptr ? p.client : "") << p.mangled;
        EXPECT_EQ(port, p.port) << p.mangled;
        EXPECT_EQ(port2, p.port2) << p.mangled;
    }
}

TEST(DemangleHostName, EdgeCases)
{
    struct Row {
        const char* mangled;
        const char* host;
        const char* client;
        int port;
        int port2;
    };
    // Ports are read leniently: a leading non-digit gives 0, trailing junk is ignored, leading
    // space and a minus sign are accepted, and fields after the second port are dropped.
    const Row rows[] = {
        {"hostA*clientB*8400*8402*rest", "hostA", "clientB", 8400, 8402},
        {"hostA", "hostA", "", 0, 0},
        {"hostA*", "hostA", "", 0, 0},
        {"*clientB*1", "", "clientB", 1, 0},
        {"h*c*x12*12x", "h", "c", 0, 12},
        {"h*c* 7*-3", "h", "c", 7, -3},
        {"h*c**", "h", "c", 0, 0},
    };
    for (const Row& row : rows) {
        std::string host, client;
        int port = -9, port2 = -9;
        DemangleHostName(row.mangled, host, client, port, port2);
        EXPECT_EQ(host, row.host) << row.mangled;
        EXPECT_EQ(client, row.client) << row.mangled;
        EXPECT_EQ(port, row.port) << row.mangled;
        EXPECT_EQ(port2, row.port2) << row.mangled;
    }
    std::string host = "stale", client = "stale";
    int port = 1, port2 = 1;
    // A null input clears all four outputs instead of leaving the stale values.
    DemangleHostName(nullptr, host, client, port, port2);
    EXPECT_EQ(host, "");
    EXPECT_EQ(client, "");
    EXPECT_EQ(port, 0);
    EXPECT_EQ(port2, 0);
}

}  // namespace mangle_host_name_test
