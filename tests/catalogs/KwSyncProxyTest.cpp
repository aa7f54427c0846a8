// The KwSyncProxy family: its sweep, counts, the fixed wire sizes its character arrays give and
// the codes at and beyond the ends of its range.
#include <gtest/gtest.h>

#include <cstring>

#include "catalogs/CatalogSweep.h"
#include "xdrgen/KwSyncProxy.h"

// Makes the KwSyncProxy layout table reachable through ORV_XDR_LAYOUT for the sweep and the
// counts.
ORV_XDR_DECLARE_LAYOUT(KwSyncProxy);

namespace kw_sync_proxy_test {

using familysweep::Bytes;
using familysweep::Lines;
using familysweep::Out;

// Encodes a body through the family's converter and returns the bytes it wrote.
Bytes EncodeBody(uint32_t code, void* record, size_t room = 1 << 16)
{
    // The buffer defaults to 64 KiB; only the bytes up to the stream's final position are
    // returned, so the unused tail never reaches a comparison.
    std::vector<char> wire(room);
    XDR xdrs;
    orv_xdrmem_create(&xdrs, wire.data(), static_cast<u_int>(wire.size()), XDR_ENCODE);
    // The room given is 0, yet every call is expected to succeed and to set processed to 1.
    uint32_t size = 0;
    int processed = 0;
    EXPECT_EQ(kwsProt_KwSyncProxy(&xdrs, code, static_cast<char*>(record), &size, &processed), 1);
    EXPECT_EQ(processed, 1);
    return Bytes(wire.begin(), wire.begin() + xdr_getpos(&xdrs));
}

class KwSyncProxySweep : public catalogtest::CatalogSweep {};

// The router converts and prints the family; only KWS_PRIM_STRING names its codes.
TEST_F(KwSyncProxySweep, EveryRowAndRecord)
{
    // Both the converter and the printer are expected to handle the family, but code naming is
    // left to KWS_PRIM_STRING.
    Sweep(ORV_XDR_LAYOUT(KwSyncProxy), {false, true});
}

TEST(KwSyncProxy, CountsOfTheTable)
{
    // The three counts and the record count of the table; a row added or removed changes them.
    EXPECT_EQ(familysweep::CountsOf(ORV_XDR_LAYOUT(KwSyncProxy)), (familysweep::Counts{27, 27, 27}));
    EXPECT_EQ(ORV_XDR_LAYOUT(KwSyncProxy).recordCount, 30u);
}

TEST(KwSyncProxy, CodesOutsideTheRangeAreUnknown)
{
    // 0x024A0000 lies below the range, 0x024A000F just before its first code 0x0010, and
    // 0x024A002B just after its last code 0x002A.
    for (uint32_t code : {0x024A0000u, 0x024A000Fu, 0x024A002Bu}) {
        SCOPED_TRACE(code);
        EXPECT_STREQ(KWS_KwSyncProxy_PM_STRING(code), "UNKNOWN");
        alignas(8) char room[16] = {};
        XDR xdrs;
        orv_xdrmem_create(&xdrs, room, sizeof room, XDR_DECODE);
        // size and processed start at 77 and 1, so the test can see that an unknown code returns
        // 1, clears processed and leaves size alone.
        uint32_t size = 77;
        int processed = 1;
        EXPECT_EQ(kwsProt_KwSyncProxy(&xdrs, code, room, &size, &processed), 1);
        EXPECT_EQ(processed, 0);
        EXPECT_EQ(size, 77u);
        Lines().clear();
        // For an unknown code the printer writes only the family's start and end lines, with no
        // body between them.
        EXPECT_EQ(dbg_KwSyncProxy(code, room, Out), 1);
        EXPECT_EQ(Lines(), (std::vector<std::string>{"Debug start (Message in KwSyncProxy subsystem) ****",
                                                     "Debug end (Message in KwSyncProxy subsystem) ****"}));
    }
}

TEST(KwSyncProxy, EndsOfTheRangeConvertAndPrint)
{
    struct Case {
        uint32_t code;
        const char* name;
        const char* label;
    } cases[] = {{0x024A0010, "KWSYNC_PROXY_SYNCDOWN_REQ", "SyncDownReq"},
                 {0x024A0029, "KWSYNC_PROXY_REFRESH_SELECTIVE_SYNC_REQ", "RefreshSelectiveSyncReq"},
                 {0x024A002A, "KWSYNC_PROXY_REFRESH_SELECTIVE_SYNC_RSP", "RefreshSelectiveSyncRsp"},
                 {0x024A001C, "KWSYNC_PROXY_UNLINK_PAUSE_REQ", "SyncDBPauseReq"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(KWS_KwSyncProxy_PM_STRING(c.code), c.name);
        // A zeroed 256-byte body is enough for the printer to walk these records without stray
        // pointers.
        alignas(8) char body[256] = {};
        Lines().clear();
        EXPECT_EQ(dbg_KwSyncProxy(c.code, body, Out), 1);
        ASSERT_GE(Lines().size(), 2u);
        EXPECT_EQ(Lines()[1], std::string("\tDebug ") + c.label + " start==>");
    }
    RefreshSelectiveSyncReq refresh;
    refresh.myClientId = 1;
    refresh.quilletClientId = 2;
    refresh.syncFolderId = 3;
    refresh.subclientId = -1;
    // Four signed words in order; subclientId -1 encodes as FF FF FF FF.
    EXPECT_EQ(EncodeBody(0x024A0029, &refresh), (Bytes{0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF}));
}

// Character arrays travel whole, one unit per character, whatever text they hold.
TEST(KwSyncProxy, FixedArraysFixTheWireSize)
{
    KwSync1RecNet rec;
    std::strcpy(rec.guid, "0123456789abcdef0123456789abcdef0123");
    rec.guid[40] = 'x';  // after the NUL: still sent and decoded
    std::strcpy(rec.sname, "a.txt");

    LookupRsp lookup;
    lookup.kwSync1Rec = rec;
    Bytes one = EncodeBody(0x024A0014, &lookup);
    // 5172 bytes; the record alone is 5040 (see the record list below), so the rest of the reply
    // takes 132.
    EXPECT_EQ(one.size(), 5172u);

    KwSyncRestoreFileNet file;
    std::strcpy(file.fspath, "/a/b");
    GetFilesToRestoreRsp files;
    files.lstRestoreRecs.lstRestoreRecs_len = 1;
    files.lstRestoreRecs.lstRestoreRecs_val = &file;
    // 136 bytes for the reply without entries plus 4376 for the single restore file, whose path
    // text is short yet fills no fewer bytes.
    EXPECT_EQ(EncodeBody(0x024A0018, &files).size(), 136u + 4376u);

    std::vector<KwSync1RecNet> recs(3, rec);
    GetRecordsRsp records;
    // With an empty list the reply is its 136 fixed bytes; three records add 3 × 5040 = 15120.
    EXPECT_EQ(EncodeBody(0x024A0016, &records).size(), 136u);
    records.lstKwSync1Recs.lstKwSync1Recs_len = 3;
    records.lstKwSync1Recs.lstKwSync1Recs_val = recs.data();
    EXPECT_EQ(EncodeBody(0x024A0016, &records).size(), 136u + 3u * 5040u);

    LookupFolderVtagReq vtag;
    EXPECT_EQ(EncodeBody(0x024A001E, &vtag).size(), 128u);

    // A buffer too small gives the host size first; a buffer of that size decodes the body.
    XDR xdrs;
    orv_xdrmem_create(&xdrs, reinterpret_cast<char*>(one.data()), static_cast<u_int>(one.size()), XDR_DECODE);
    uint32_t size = 0;
    int processed = 1;
    // With no record and room 0, the call reads nothing and reports the room it needs; the stream
    // has not moved, so the retry below decodes from the start of the same stream.
    EXPECT_EQ(kwsProt_KwSyncProxy(&xdrs, 0x024A0014, nullptr, &size, &processed), 0);
    EXPECT_EQ(processed, 0);
    EXPECT_EQ(size, sizeof(LookupRsp));
    LookupRsp back;
    EXPECT_EQ(kwsProt_KwSyncProxy(&xdrs, 0x024A0014, reinterpret_cast<char*>(&back), &size, &processed), 1);
    EXPECT_EQ(processed, 1);
    // The whole guid array is compared, including the bytes after its terminating zero.
    EXPECT_EQ(0, std::memcmp(back.kwSync1Rec.guid, rec.guid, sizeof rec.guid));
    EXPECT_EQ(back.kwSync1Rec.guid[40], 'x');
}

}  // namespace kw_sync_proxy_test
