// The MediaManager family: its sweep, counts, the headers, the shared records and the bytes and
// lines of its golden cases.
#include <rpc/xdr.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalogs/CatalogSweep.h"
#include "xdrgen/MediaManager.h"

// Makes the MediaManager layout that ORV_XDR_LAYOUT names in the sweep, count and dispatcher tests
// below.
ORV_XDR_DECLARE_LAYOUT(MediaManager);

namespace media_manager_test {

using familysweep::Bytes;
using familysweep::Lines;
using familysweep::Out;

// The first and last lines dbg_MediaManager prints around a record's own block, as checked in
// DispatcherRowsAndSharedBodies.
const std::string kStart = "Debug start (Message in MediaManager subsystem) ****";
const std::string kEnd = "Debug end (Message in MediaManager subsystem) ****";

// Encodes into a 16384-byte scratch buffer and returns only the bytes written, which xdr_getpos
// reports as the stream position; a record longer than the buffer fails the EXPECT.
template <typename T>
Bytes Encode(bool_t (*codec)(XDR*, T*), T* record)
{
    std::vector<char> wire(16384);
    XDR xdrs;
    orv_xdrmem_create(&xdrs, wire.data(), static_cast<u_int>(wire.size()), XDR_ENCODE);
    EXPECT_TRUE(codec(&xdrs, record));
    return Bytes(wire.begin(), wire.begin() + xdr_getpos(&xdrs));
}

template <typename T>
bool Decode(bool_t (*codec)(XDR*, T*), Bytes wire, T* record)
{
    wire.push_back(0);  // a valid address even for an empty body
    XDR xdrs;
    // The length excludes the byte just appended, so the codec sees exactly the caller's bytes;
    // wire is a copy, so the caller's vector is left unchanged.
    orv_xdrmem_create(&xdrs, reinterpret_cast<char*>(wire.data()), static_cast<u_int>(wire.size() - 1), XDR_DECODE);
    return codec(&xdrs, record) != 0;
}

template <typename T>
void Free(bool_t (*codec)(XDR*, T*), T* record)
{
    XDR xdrs;
    // A free stream needs no buffer: the codec walks the record and releases what a decode
    // allocated.
    orv_xdrmem_create(&xdrs, nullptr, 0, XDR_FREE);
    EXPECT_TRUE(codec(&xdrs, record));
}

template <typename T>
uint32_t SizeOf(bool_t (*codec)(XDR*, T*), T* record)
{
    XDR sizing;
    // The sizing stream counts bytes without writing any, so the count equals the encoded size;
    // SharedRecordsOnTheWire uses it to size an empty request.
    orv_xdr_sizing_create(&sizing, nullptr);
    EXPECT_TRUE(codec(&sizing, record));
    return orv_xdr_sizing_count(&sizing);
}

// Copies n bytes from offset at; there is no bounds check, so callers keep at + n within the wire.
Bytes Slice(const Bytes& wire, size_t at, size_t n)
{
    return Bytes(wire.begin() + static_cast<std::ptrdiff_t>(at), wire.begin() + static_cast<std::ptrdiff_t>(at + n));
}

class MediaManagerSweep : public catalogtest::CatalogSweep {};

TEST_F(MediaManagerSweep, EveryRowAndRecord)
{
    // Both flags are true here, while the MySql sweep, whose family neither name table names,
    // passes both false.
    Sweep(ORV_XDR_LAYOUT(MediaManager), {true, true});
}

TEST(MediaManager, CountsOfTheTable)
{
    // Pins the three counts of the family's layout, so any change to its table shows up here.
    EXPECT_EQ(familysweep::CountsOf(ORV_XDR_LAYOUT(MediaManager)), (familysweep::Counts{1150, 1150, 1110}));
}

TEST(MediaManager, HeaderSizes)
{
    MMSRequestHdr request;
    std::memcpy(request.myversion, "\x01\x02\x03\x04", 4);
    Bytes wire = Encode(xdr_MMSRequestHdr, &request);
    // With a null machine the header is 28 bytes: myversion takes bytes 4-7 and the null string is
    // the 4-byte marker 0xFFFFFFFF at bytes 8-11.
    ASSERT_EQ(wire.size(), 28u);
    EXPECT_EQ(Slice(wire, 4, 8), (Bytes{1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF}));
    char ab[] = "ab";
    request.machine = ab;
    wire = Encode(xdr_MMSRequestHdr, &request);
    // "ab" replaces the 4-byte marker with length 2, two characters and two fill bytes, 12 bytes
    // in all, so 28 becomes 32.
    ASSERT_EQ(wire.size(), 32u);
    EXPECT_EQ(Slice(wire, 4, 12), (Bytes{1, 2, 3, 4, 0, 0, 0, 2, 'a', 'b', 0, 0}));

    MMSResponseHdr response;
    std::memcpy(response.myversion, "\x01\x02\x03\x04", 4);
    wire = Encode(xdr_MMSResponseHdr, &response);
    // Six 4-byte words: magicNo, myversion, statusCode, the null statusString marker at offset 12,
    // sequenceNo and continued.
    ASSERT_EQ(wire.size(), 24u);
    EXPECT_EQ(Slice(wire, 4, 4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(Slice(wire, 12, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

// Golden lines for the response header printed at level 1; the myversion dump labels bytes 0-3 but
// pads out to 32 columns, its "Total bytes" line carries its own newline, and a null statusString
// prints as (null).
const std::vector<std::string> kResponseHeaderLines = {
    "\tDebug responseHeader start==>",
    "\t\tmagicNo=0",
    "\t\tmyversion Total bytes: 4\n",
    "\t\t[0-3] :\t[01 02 03 04 00 00 00 00 00 \t00 00 00 00 00 00 00 00 \t00 00 00 00 00 00 00 00 \t00 00 00 00 00 00 "
    "00 ] : [.........\t........\t........\t.......]",
    "\t\tstatusCode=0",
    "\t\tstatusString=(null)",
    "\t\tsequenceNo=5",
    "\t\tcontinued=0",
    "\t<==Debug responseHeader end",
};

TEST(MediaManager, ResponseHeaderPrintsNineLines)
{
    MMSResponseHdr response;
    std::memcpy(response.myversion, "\x01\x02\x03\x04", 4);
    response.sequenceNo = 5;
    Lines().clear();
    // Level 1 puts one tab before the block's start and end lines and two before each field.
    EXPECT_EQ(xdr_MMSResponseHdr_dbg(Out, &response, "responseHeader", 1), 1);
    EXPECT_EQ(Lines(), kResponseHeaderLines);
}

// Array elements print as blocks under the field's name and index, one level below the record.
TEST(MediaManager, TimeoutsReplyPrintsTwentyFiveLines)
{
    MMTimeouts timeouts[2];
    timeouts[0].libraryType = 7;
    timeouts[1].mediaExportTimeout = 9;
    MMGetTimeoutsResp reply;
    std::memcpy(reply.responseHeader.myversion, "\x01\x02\x03\x04", 4);
    reply.responseHeader.sequenceNo = 5;
    // The array points at stack elements and is never freed, since nothing here was decoded.
    reply.timeouts.timeouts_len = 2;
    reply.timeouts.timeouts_val = timeouts;
    Lines().clear();
    EXPECT_EQ(xdr_MMGetTimeoutsResp_dbg(Out, &reply, "MMGetTimeoutsResp", 1), 1);
    std::vector<std::string> expected = {"\tDebug MMGetTimeoutsResp start==>"};
    // The nested header prints one level deeper, so each of its golden lines gains one leading
    // tab.
    for (const std::string& line : kResponseHeaderLines)
        expected.push_back("\t" + line);
    expected.insert(expected.end(),
                    {"\t\tDebug timeouts[0] start==>", "\t\t\tlibraryType=7", "\t\t\tmountTimeout=0",
                     "\t\t\tunmountTimeout=0", "\t\t\tmediaImportTimeout=0", "\t\t\tmediaExportTimeout=0",
                     "\t\t<==Debug timeouts[0] end", "\t\tDebug timeouts[1] start==>", "\t\t\tlibraryType=0",
                     "\t\t\tmountTimeout=0", "\t\t\tunmountTimeout=0", "\t\t\tmediaImportTimeout=0",
                     "\t\t\tmediaExportTimeout=9", "\t\t<==Debug timeouts[1] end", "\t<==Debug MMGetTimeoutsResp end"});
    // One start line, nine header lines, seven lines for each of two elements and one end line: 1
    // + 9 + 14 + 1 = 25.
    EXPECT_EQ(expected.size(), 25u);
    EXPECT_EQ(Lines(), expected);
}

TEST(MediaManager, SharedRecordsOnTheWire)
{
    MM_JobPerfCounterXDR counter;
    counter.PerfCounterID = 1;
    counter.Reserved1 = 8;
    counter.SizeofDataProcessed = 0x0102030405060708ULL;
    counter.Reserved2 = 0xFFFFFFFFFFFFFFFFULL;
    Bytes wire = Encode(xdr_MM_JobPerfCounterXDR, &counter);
    // The 64-bit fields go high word first: 0x0102030405060708 appears as bytes 1 to 8 at offset
    // 36, and the all-ones Reserved2 fills bytes 44-51.
    ASSERT_EQ(wire.size(), 52u);
    EXPECT_EQ(Slice(wire, 0, 4), (Bytes{0, 0, 0, 1}));
    EXPECT_EQ(Slice(wire, 28, 4), (Bytes{0, 0, 0, 8}));
    EXPECT_EQ(Slice(wire, 32, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Slice(wire, 36, 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(Slice(wire, 44, 8), Bytes(8, 0xFF));

    // Each library controller name fills its 144 bytes, whatever its text.
    MMLcpName names[2];
    std::memcpy(names[0].lcpName, "lcp0", 4);
    std::memset(names[1].lcpName, 'z', sizeof names[1].lcpName);
    MMResyncReq resync;
    // The sizing pass gives the size of the request with an empty list and a null machine, with no
    // buffer involved.
    const uint32_t empty = SizeOf(xdr_MMResyncReq, &resync);
    // 28 is the request header with a null machine, as in HeaderSizes, then a 1024-byte fixed
    // field and seven 4-byte words: 1080 bytes.
    EXPECT_EQ(empty, 28u + 1024 + 4 + 4 + 4 + 4 + 4 + 4 + 4);
    resync.connectedLcpNames.connectedLcpNames_len = 2;
    resync.connectedLcpNames.connectedLcpNames_val = names;
    wire = Encode(xdr_MMResyncReq, &resync);
    // Each element is 144 fixed bytes with no length prefix, so two add 288: 1080 + 288 = 1368.
    ASSERT_EQ(wire.size(), empty + 2 * 144);
    // Offset of the array's count word, right after the header and the 1024-byte field.
    const size_t at = 28 + 1024 + 4;
    EXPECT_EQ(Slice(wire, at, 8), (Bytes{0, 0, 0, 2, 'l', 'c', 'p', '0'}));
    // The rest of "lcp0"'s field is 140 zero bytes, which holds only because the rest of the name
    // starts zeroed.
    EXPECT_EQ(Slice(wire, at + 8, 140), Bytes(140, 0));
    // The second element begins one count word and one 144-byte element past the count.
    EXPECT_EQ(Slice(wire, at + 4 + 144, 144), Bytes(144, 'z'));

    MMResyncReq back;
    ASSERT_TRUE(Decode(xdr_MMResyncReq, wire, &back));
    ASSERT_EQ(back.connectedLcpNames.connectedLcpNames_len, 2u);
    EXPECT_EQ(std::memcmp(back.connectedLcpNames.connectedLcpNames_val[1].lcpName, names[1].lcpName, 144), 0);
    Free(xdr_MMResyncReq, &back);
    // The free pass releases the decoded array and nulls its pointer.
    EXPECT_EQ(back.connectedLcpNames.connectedLcpNames_val, nullptr);
}

// The worked examples of the codec and printer pattern, on records of the family.
TEST(MediaManager, CodecAndPrinterPattern)
{
    struct StringCase {
        const char* text;
        size_t size;
    } strings[] = {{"", 4}, {"abcd", 8}, {"abcde", 12}};
    for (const StringCase& c : strings) {
        std::string text = c.text;
        MMConfigSHNameStruct name;
        // &text[0] gives a writable char pointer, and it is valid even for the empty string.
        name.name = &text[0];
        EXPECT_EQ(Encode(xdr_MMConfigSHNameStruct, &name).size(), c.size) << c.text;
    }

    MMExportMediaList media;
    media.mediaGUID[0] = static_cast<char>(0x80);
    media.mediaGUID[1] = 0x20;
    media.mediaGUID[32] = 'q';
    Bytes wire = Encode(xdr_MMExportMediaList, &media);
    // The 33-byte GUID is padded to 36, so 'q' at byte 32 is followed by three fill bytes.
    ASSERT_EQ(wire.size(), 36u);
    EXPECT_EQ(Slice(wire, 32, 4), (Bytes{'q', 0, 0, 0}));
    // The fill bytes are skipped whatever they hold.
    wire[33] = 0x55;
    MMExportMediaList back;
    ASSERT_TRUE(Decode(xdr_MMExportMediaList, wire, &back));
    // Only the 33 GUID bytes are compared; the corrupted fill byte does not reach the record.
    EXPECT_EQ(std::memcmp(back.mediaGUID, media.mediaGUID, 33), 0);

    Lines().clear();
    EXPECT_EQ(xdr_MMExportMediaList_dbg(Out, &media, "exportMediaList[0]", 1), 1);
    std::string zeros;
    std::string dots;
    // Rebuilds the 31 empty columns after 71 on the second dump row, with tabs after the 8th, 16th
    // and 24th columns, so the row groups 9, 8, 8 and 7 like the first.
    for (int i = 1; i < 32; ++i) {
        zeros += "00 ";
        dots += ".";
        if (i == 8 || i == 16 || i == 24) {
            zeros += "\t";
            dots += "\t";
        }
    }
    // In the first row 0x80 prints as a dot and 0x20 as a space.
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "\tDebug exportMediaList[0] start==>", "\t\tmediaGUID Total bytes: 33\n",
                           "\t\t[0-31] :\t[80 20 00 00 00 00 00 00 00 \t00 00 00 00 00 00 00 00 \t00 00 00 00 00 00 "
                           "00 00 \t00 00 00 00 00 00 00 ] : [. .......\t........\t........\t.......]",
                           "\t\t[32-32] :\t[71 " + zeros + "] : [q" + dots + "]", "\t<==Debug exportMediaList[0] end"}));

    MMClearMountsForJobReq clear;
    clear.contextID = -1;
    MMGenericList generic;
    generic.item2 = 0xFFFFFFFFFFFFFFFFULL;
    Lines().clear();
    // Level 0 puts a single tab before each field.
    EXPECT_EQ(xdr_MMClearMountsForJobReq_dbg(Out, &clear, "c", 0), 1);
    EXPECT_EQ(xdr_MMGenericList_dbg(Out, &generic, "g", 0), 1);
    // The 28-byte request header with a null machine plus 8 more bytes.
    EXPECT_EQ(Encode(xdr_MMClearMountsForJobReq, &clear).size(), 28u + 8);
    std::vector<std::string> printed = Lines();
    EXPECT_NE(std::find(printed.begin(), printed.end(), "\tcontextID=-1"), printed.end());
    // contextID prints as signed, and the all-ones item2 prints as unsigned decimal.
    EXPECT_NE(std::find(printed.begin(), printed.end(), "\titem2=18446744073709551615"), printed.end());
}

TEST(MediaManager, DispatcherRowsAndSharedBodies)
{
    MMClearMountsForJobReq clear;
    clear.contextID = 42;
    Lines().clear();
    // The dispatcher prints the record named by the code between kStart and kEnd, and returns 1.
    EXPECT_EQ(dbg_MediaManager(0x20000013, reinterpret_cast<const char*>(&clear), Out), 1);
    ASSERT_GE(Lines().size(), 4u);
    EXPECT_EQ(Lines()[0], kStart);
    EXPECT_EQ(Lines()[1], "\tDebug MMClearMountsForJobReq start==>");
    EXPECT_EQ(Lines()[Lines().size() - 2], "\t<==Debug MMClearMountsForJobReq end");
    EXPECT_EQ(Lines().back(), kEnd);
    EXPECT_STREQ(KWS_MediaManager_PM_STRING(0x20000013), "MM_CLEAR_MOUNTS_FOR_JOB_REQ");
    EXPECT_STREQ(KWS_MediaManager_PM_STRING(0x20000033), "MM_GET_STOWHAND_INFO_REQ");
    EXPECT_STREQ(KWS_MediaManager_PM_STRING(0x20000034), "MM_GET_STOWHAND_INFO_RESP");

    // A host buffer one byte short: the record's size comes back and nothing is read.
    {
        Bytes wire = Encode(xdr_MMClearMountsForJobReq, &clear);
        XDR xdrs;
        orv_xdrmem_create(&xdrs, reinterpret_cast<char*>(wire.data()), static_cast<u_int>(wire.size()), XDR_DECODE);
        MMClearMountsForJobReq back;
        // One byte too small for the host record.
        uint32_t size = sizeof back - 1;
        int processed = 1;
        // The dispatcher returns 0, clears processed, reports the size the record needs in size
        // and leaves the stream at position 0.
        EXPECT_EQ(kwsProt_MediaManager(&xdrs, 0x20000013, reinterpret_cast<char*>(&back), &size, &processed), 0);
        EXPECT_EQ(processed, 0);
        EXPECT_EQ(size, sizeof(MMClearMountsForJobReq));
        EXPECT_EQ(xdr_getpos(&xdrs), 0u);
    }

    // Codes that share one body record; the lookup below scans every row, and the last row with
    // the code wins.
    struct Shared {
        std::vector<uint32_t> codes;
        const char* record;
    } shared[] = {{{0x200000B8, 0x200000D4}, "MMListMountPathsResp"},
                  {{0x20000152, 0x20000153, 0x20000155, 0x20000163}, "MMMagneticResp"}};
    const orv_xdr_layout_t& family = ORV_XDR_LAYOUT(MediaManager);
    for (const Shared& s : shared)
        for (uint32_t code : s.codes) {
            SCOPED_TRACE(code);
            const orv_xdr_record_t* body = nullptr;
            for (uint32_t i = 0; i < family.codeCount; ++i)
                if (family.codes[i].code == code)
                    body = family.codes[i].body;
            ASSERT_NE(body, nullptr);
            EXPECT_STREQ(body->name, s.record);
        }

    MMMagneticResp magnetic;
    magnetic.freeSpaceMB = 11;
    magnetic.diskCapacityMB = 22;
    Bytes wire = Encode(xdr_MMMagneticResp, &magnetic);
    // A 256-byte fixed field and five 4-byte words: 276 bytes.
    ASSERT_EQ(wire.size(), 256u + 4 + 4 + 4 + 4 + 4);
    for (uint32_t code : {0x20000152u, 0x20000153u, 0x20000155u, 0x20000163u}) {
        SCOPED_TRACE(code);
        // Each code decodes from its own copy with a new stream starting at position 0.
        Bytes copy = wire;
        XDR xdrs;
        orv_xdrmem_create(&xdrs, reinterpret_cast<char*>(copy.data()), static_cast<u_int>(copy.size()), XDR_DECODE);
        MMMagneticResp back;
        uint32_t size = sizeof back;
        int processed = 0;
        // Success returns 1, sets processed and consumes the whole wire.
        ASSERT_EQ(kwsProt_MediaManager(&xdrs, code, reinterpret_cast<char*>(&back), &size, &processed), 1);
        EXPECT_EQ(processed, 1);
        EXPECT_EQ(back.freeSpaceMB, 11);
        EXPECT_EQ(back.diskCapacityMB, 22);
        EXPECT_EQ(xdr_getpos(&xdrs), wire.size());
        Lines().clear();
        EXPECT_EQ(dbg_MediaManager(code, reinterpret_cast<const char*>(&back), Out), 1);
        ASSERT_GE(Lines().size(), 2u);
        EXPECT_EQ(Lines()[1], "\tDebug MMMagneticResp start==>");
        // A free stream through the same dispatcher row releases whatever the decode allocated in
        // back.
        orv_xdrmem_create(&xdrs, nullptr, 0, XDR_FREE);
        EXPECT_EQ(kwsProt_MediaManager(&xdrs, code, reinterpret_cast<char*>(&back), &size, &processed), 1);
    }

    // Codes the family's table does not hold.
    for (uint32_t code : {0x2000000Eu, 0x20000000u, 0x200004FCu})
        familysweep::ExpectUnknownCode(family, code);
}

// A decode that stops inside the third element keeps the array with its full count; the free
// pass releases it with every string decoded before (the leak checker watches this test).
TEST(MediaManager, FailedArrayDecodeIsReleasedByTheFreePass)
{
    std::string paths[3] = {"/mnt/a", "/mnt/b", "/mnt/c"};
    std::string user = "backup";
    MMSMountpathInfo info[3];
    for (int i = 0; i < 3; ++i) {
        info[i].mountPathID = i + 1;
        info[i].path = &paths[i][0];
        info[i].userName = &user[0];
    }
    MMListMountPathsResp reply;
    reply.mountPathInfo.mountPathInfo_len = 3;
    reply.mountPathInfo.mountPathInfo_val = info;
    Bytes wire = Encode(xdr_MMListMountPathsResp, &reply);
    // The reply is the 24-byte response header, a 4-byte count and three elements of equal size,
    // because every path has the same length and every element carries the same user name.
    const size_t element = (wire.size() - 24 - 4) / 3;
    // Cut after the third element's path: its user name is missing.
    wire.resize(24 + 4 + 2 * element + 4 + 4 + 12 + 4);

    MMListMountPathsResp back;
    EXPECT_FALSE(Decode(xdr_MMListMountPathsResp, wire, &back));
    // The failed decode leaves the count at 3 and the array allocated.
    ASSERT_EQ(back.mountPathInfo.mountPathInfo_len, 3u);
    ASSERT_NE(back.mountPathInfo.mountPathInfo_val, nullptr);
    const MMSMountpathInfo* got = back.mountPathInfo.mountPathInfo_val;
    EXPECT_STREQ(got[1].userName, "backup");
    EXPECT_STREQ(got[2].path, "/mnt/c");
    // Fields after the cut stay null or zero.
    EXPECT_EQ(got[2].userName, nullptr);
    EXPECT_EQ(got[2].maxWriters, 0);
    Free(xdr_MMListMountPathsResp, &back);
    EXPECT_EQ(back.mountPathInfo.mountPathInfo_val, nullptr);
    // The free pass nulls the pointer but leaves the count at 3.
    EXPECT_EQ(back.mountPathInfo.mountPathInfo_len, 3u);
}

// Passwords and keys travel as they are but never reach a printed line.
TEST(MediaManager, SecretsPrintHidden)
{
    char secret[] = "s3cr3tVal";
    MMSMountpathInfo mountPath;
    mountPath.userPassword = secret;
    MMSanSwitchInfo sanSwitch;
    // Copies the text with its terminating NUL into the fixed field.
    std::memcpy(sanSwitch.switchPassword, secret, sizeof secret);
    MMGetLibraryConfigurationResp library;
    library.securityKey = secret;

    struct Case {
        const char* line;
        // The lambdas capture nothing, so each converts to a plain function pointer.
        int (*print)(const void*);
        const void* record;
    } cases[] = {
        {"\tuserPassword=<hidden>",
         [](const void* r) { return xdr_MMSMountpathInfo_dbg(Out, static_cast<const MMSMountpathInfo*>(r), "m", 0); },
         &mountPath},
        {"\tswitchPassword=<hidden>",
         [](const void* r) { return xdr_MMSanSwitchInfo_dbg(Out, static_cast<const MMSanSwitchInfo*>(r), "s", 0); },
         &sanSwitch},
        {"\tsecurityKey=<hidden>",
         [](const void* r) {
             return xdr_MMGetLibraryConfigurationResp_dbg(Out, static_cast<const MMGetLibraryConfigurationResp*>(r),
                                                          "l", 0);
         },
         &library},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Lines().clear();
        EXPECT_EQ(c.print(c.record), 1);
        int hidden = 0;
        for (const std::string& line : Lines()) {
            EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
            // The hex dump of the text's first four bytes must not appear either.
            EXPECT_EQ(line.find("73 33 63 72"), std::string::npos) << line;
            hidden += line == c.line;
        }
        // Exactly one line is the field's hidden line.
        EXPECT_EQ(hidden, 1);
    }
    Bytes wire = Encode(xdr_MMSMountpathInfo, &mountPath);
    // The encoded wire still carries the text unchanged.
    EXPECT_NE(std::string(wire.begin(), wire.end()).find("s3cr3tVal"), std::string::npos);
}

}  // namespace media_manager_test
