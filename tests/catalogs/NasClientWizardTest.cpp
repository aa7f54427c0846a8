// The NasClientWizard family: its sweep, counts, the named codes without a body, the shared
// bodies and the password its printer hides.
#include <gtest/gtest.h>

#include <algorithm>

#include "catalogs/CatalogSweep.h"
#include "xdrgen/NasClientWizard.h"

ORV_XDR_DECLARE_LAYOUT(NasClientWizard);

namespace nas_client_wizard_test {

using familysweep::Bytes;
using familysweep::Lines;
using familysweep::Out;

// Converts one record under the given code into a 4096-byte buffer and returns only the bytes
// written, up to the stream position. The conversion must report success and processed set to 1.
// When no size pointer is passed, the host size the converter reports lands in a local and is
// dropped.
Bytes EncodeBody(uint32_t code, void* record, uint32_t* size = nullptr)
{
    std::vector<char> wire(4096);
    XDR xdrs;
    orv_xdrmem_create(&xdrs, wire.data(), static_cast<u_int>(wire.size()), XDR_ENCODE);
    uint32_t local = 0;
    int processed = 0;
    // The record goes through the family router, not a per-body codec, so the code alone picks
    // which body is encoded.
    EXPECT_EQ(kwsProt_NasClientWizard(&xdrs, code, static_cast<char*>(record), size ? size : &local, &processed), 1);
    EXPECT_EQ(processed, 1);
    return Bytes(wire.begin(), wire.begin() + xdr_getpos(&xdrs));
}

class NasClientWizardSweep : public catalogtest::CatalogSweep {};

TEST_F(NasClientWizardSweep, EveryRowAndRecord)
{
    Sweep(ORV_XDR_LAYOUT(NasClientWizard), {true, true});
}

TEST(NasClientWizard, CountsOfTheTable)
{
    // Pins the three counts the sweep helper reports and the record count, so any table row added
    // or dropped fails here first.
    EXPECT_EQ(familysweep::CountsOf(ORV_XDR_LAYOUT(NasClientWizard)), (familysweep::Counts{31, 26, 16}));
    EXPECT_EQ(ORV_XDR_LAYOUT(NasClientWizard).recordCount, 21u);
}

TEST(NasClientWizard, CodesNotConverted)
{
    struct Case {
        uint32_t code;
        const char* name;
    } cases[] = {{0x29000100, "NCW_PM_NasStowhandList_REQ"},
                 {0x29000300, "NCW_PM_NasStoragePolicyList_REQ"},
                 {0x29000500, "NCW_PM_NasClientList_REQ"},
                 {0x29000000, "NCW_PM_MINMSGTYPE"},
                 {0x29FFFFFF, "NCW_PM_MAXMSGTYPE"},
                 {0x29000703, "UNKNOWN"},
                 {0x29000903, "UNKNOWN"},
                 {0x29001406, "UNKNOWN"},
                 {0x29001500, "UNKNOWN"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(KWS_NasClientWizard_PM_STRING(c.code), c.name);
        // A small zeroed buffer is enough: a code with no body must neither read nor write a
        // record.
        alignas(8) char room[16] = {};
        XDR xdrs;
        orv_xdrmem_create(&xdrs, room, sizeof room, XDR_DECODE);
        // Both values are preset to non-result values. The router must clear processed to 0 and
        // leave size at 9, showing it returned without touching the host size.
        uint32_t size = 9;
        int processed = 1;
        EXPECT_EQ(kwsProt_NasClientWizard(&xdrs, c.code, room, &size, &processed), 1);
        EXPECT_EQ(processed, 0);
        EXPECT_EQ(size, 9u);
        Lines().clear();
        EXPECT_EQ(dbg_NasClientWizard(c.code, room, Out), 1);
        // A code without a body prints the two subsystem banners and nothing between them.
        EXPECT_EQ(Lines(), (std::vector<std::string>{"Debug start (Message in NasClientWizard subsystem) ****",
                                                     "Debug end (Message in NasClientWizard subsystem) ****"}));
    }
}

// Two codes of one body convert alike and print under the body's name.
TEST(NasClientWizard, SharedBodies)
{
    char host[] = "filer";
    char login[] = "admin";
    char password[] = "pa55word";
    char proxy[] = "sh1";
    ncwAddNasClient add;
    add.sProxyStowhand = proxy;
    add.sClientHostname = host;
    add.sClientLogin = login;
    add.sClientPassword = password;
    add.iDataStoragePolicyId = 4;
    add.iIndexStoragePolicyId = -2;
    uint32_t sizeNS = 0;
    uint32_t sizeSH = 0;
    Bytes ns = EncodeBody(0x29000700, &add, &sizeNS);
    // Both codes must give identical bytes and the same host size, which shows they share one
    // body.
    EXPECT_EQ(EncodeBody(0x29000900, &add, &sizeSH), ns);
    EXPECT_EQ(sizeNS, sizeSH);
    // The password must appear on the wire as written; only the printer hides it.
    EXPECT_NE(std::search(ns.begin(), ns.end(), password, password + 8), ns.end());

    Lines().clear();
    EXPECT_EQ(dbg_NasClientWizard(0x29000900, reinterpret_cast<const char*>(&add), Out), 1);
    EXPECT_EQ(Lines()[1], "\tDebug ncwAddNasClient start==>");
    // The printer replaces the password with a fixed marker, and the loop after this checks that
    // no line leaks its text.
    EXPECT_NE(std::find(Lines().begin(), Lines().end(), "\t\tsClientPassword=<hidden>"), Lines().end());
    for (const std::string& line : Lines())
        EXPECT_EQ(line.find("pa55word"), std::string::npos) << line;

    char empty[] = "";
    nbSnapToTapeRsp reply;
    reply.sErrorText = empty;
    Bytes snap = EncodeBody(0x29001402, &reply, &sizeNS);
    // An empty error text and the reply's other fields encode as 24 zero bytes, and the second
    // code must match them exactly.
    EXPECT_EQ(snap, Bytes(24, 0));
    EXPECT_EQ(EncodeBody(0x29001404, &reply, &sizeSH), snap);
    EXPECT_EQ(sizeNS, sizeSH);
    Lines().clear();
    EXPECT_EQ(dbg_NasClientWizard(0x29001404, reinterpret_cast<const char*>(&reply), Out), 1);
    EXPECT_EQ(Lines()[1], "\tDebug nbSnapToTapeRsp start==>");
}

}  // namespace nas_client_wizard_test
