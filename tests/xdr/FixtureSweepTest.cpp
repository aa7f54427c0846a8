// The family sweep over the test families and the area's own: split over several sources, looked up by direct
// index with holes, with every schema form; and the bound of a bounded string on decode.
#include <gtest/gtest.h>

#include "XdrTestUtil.h"
#include "common/FamilySweep.h"
#include "xdrgen/ConvOnly.h"
#include "xdrgen/Dense.h"
#include "xdrgen/Sample.h"
#include "xdrgen/Split.h"

ORV_XDR_DECLARE_LAYOUT(SampleBase);
ORV_XDR_DECLARE_LAYOUT(Sample);
ORV_XDR_DECLARE_LAYOUT(ConvOnly);
ORV_XDR_DECLARE_LAYOUT(Split);
ORV_XDR_DECLARE_LAYOUT(Dense);
ORV_XDR_DECLARE_LAYOUT(DataMigrator);
ORV_XDR_DECLARE_LAYOUT(KwSession);
ORV_XDR_DECLARE_LAYOUT(KWRemoteExec);
ORV_XDR_DECLARE_LAYOUT(KwGLR);

using namespace xdrtest;
using familysweep::Counts;
using familysweep::CountsOf;

TEST(FixtureSweep, EveryTestFamilyPassesTheSweep)
{
    for (const orv_xdr_layout_t* family :
         {&ORV_XDR_LAYOUT(SampleBase), &ORV_XDR_LAYOUT(Sample), &ORV_XDR_LAYOUT(ConvOnly),
          &ORV_XDR_LAYOUT(Split), &ORV_XDR_LAYOUT(Dense)})
        familysweep::SweepFamily(*family);
}

TEST(FixtureSweep, TheAreasOwnFamiliesPassTheSweep)
{
    for (const orv_xdr_layout_t* family : {&ORV_XDR_LAYOUT(DataMigrator), &ORV_XDR_LAYOUT(KwSession),
                                           &ORV_XDR_LAYOUT(KWRemoteExec), &ORV_XDR_LAYOUT(KwGLR)})
        familysweep::SweepFamily(*family);
}

TEST(FixtureSweep, LayoutsCountWhatTheSchemasHold)
{
    EXPECT_EQ(CountsOf(ORV_XDR_LAYOUT(Split)), (Counts{3, 3, 3}));
    EXPECT_EQ(ORV_XDR_LAYOUT(Split).recordCount, 5u);
    EXPECT_EQ(CountsOf(ORV_XDR_LAYOUT(Dense)), (Counts{11, 7, 3}));
    EXPECT_EQ(CountsOf(ORV_XDR_LAYOUT(Sample)), (Counts{8, 6, 5}));
    // A secret and a public field whose names both look secret.
    const orv_xdr_record_t* login = ORV_XDR_LAYOUT(Split).codes[0].body;
    ASSERT_STREQ(login->name, "SplitLogin");
    EXPECT_EQ(login->fields[1].secret, 0);
    EXPECT_EQ(login->fields[2].secret, 1);
}

TEST(FixtureSweep, DenseRunHolesAndCodesApartAnswerAlike)
{
    alignas(8) char record[64] = {};
    struct Case {
        uint32_t code;
        const char* name;
        bool body;
    } cases[] = {
        {0x78000000, "DENSE_PM_MINMSGTYPE", false}, {0x78000001, "DENSE_A", true},
        {0x78000003, "UNKNOWN", false},  // a hole of the run
        {0x78000006, "UNKNOWN", false},  // another
        {0x78000008, "DENSE_F", true},   {0x78000009, "DENSE_NO_BODY", false},
        {0x7800000A, "UNKNOWN", false},  // just past the run
        {0x78001000, "DENSE_FAR", true}, {0x780F0000, "DENSE_PM_NOT_HANDLED", false},
        {0x78FFFFFF, "DENSE_PM_MAXMSGTYPE", false}, {0x77FFFFFF, "UNKNOWN", false},
        {0x79000001, "UNKNOWN", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(KWS_Dense_PM_STRING(c.code), c.name);
        XDR xdrs;
        orv_xdrmem_create(&xdrs, record, sizeof record, XDR_DECODE);
        uint32_t size = 0;
        int processed = 1;
        EXPECT_EQ(kwsProt_Dense(&xdrs, c.code, record, &size, &processed), c.body ? 0 : 1);
        EXPECT_EQ(processed, 0);
        EXPECT_EQ(size != 0, c.body) << "a body asks for its room";
    }
}

TEST(FixtureSweep, BoundedStringRefusesLongerTextOnDecodeAlsoIntoNull)
{
    // "abcde" on the wire: one character over the bound of RequestId.
    const Bytes five = Hex({0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0});
    RequestId rid = nullptr;
    EXPECT_FALSE(Decode(five, [&](XDR* x) { return xdr_RequestId(x, &rid); }));
    EXPECT_EQ(rid, nullptr) << "refused before anything was allocated";
    EXPECT_TRUE(Free([&](XDR* x) { return xdr_RequestId(x, &rid); }));

    // Four characters pass both ways.
    const Bytes four = Hex({0, 0, 0, 4, 'a', 'b', 'c', 'd'});
    ASSERT_TRUE(Decode(four, [&](XDR* x) { return xdr_RequestId(x, &rid); }));
    ASSERT_NE(rid, nullptr);
    EXPECT_STREQ(rid, "abcd");
    EXPECT_EQ(Encode([&](XDR* x) { return xdr_RequestId(x, &rid); }), four);
    EXPECT_TRUE(Free([&](XDR* x) { return xdr_RequestId(x, &rid); }));
    EXPECT_EQ(rid, nullptr);

    // The unbounded primitive keeps allocating whatever fits in the stream.
    char* text = nullptr;
    EXPECT_TRUE(Decode(five, [&](XDR* x) { return xdr_string_orv(x, &text, 4); }));
    EXPECT_STREQ(text, "abcde");
    std::free(text);
}
