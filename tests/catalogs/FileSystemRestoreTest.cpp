// The FileSystemRestore family: its sweep, counts, the codes without a body and the gaps of its
// table, the wire forms of its fixed arrays, split and nested records, the byte dump of its
// stream data and the passwords its printers hide.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "catalogs/BodyCodec.h"
#include "catalogs/CatalogSweep.h"
#include "xdrgen/FileSystemRestore.h"

ORV_XDR_DECLARE_LAYOUT(FileSystemRestore);

namespace file_system_restore_test {

using bodycodec::Decode;
using bodycodec::Encode;
using bodycodec::Free;
using familysweep::Bytes;
using familysweep::Lines;
using familysweep::Out;

const char kStart[] = "Debug start (Message in FileSystemRestore subsystem) ****";
const char kEnd[] = "Debug end (Message in FileSystemRestore subsystem) ****";

// A body encoded through the family's converter, which must run the codec.
Bytes EncodeBody(uint32_t code, void* record)
{
    return bodycodec::EncodeBody(kwsProt_FileSystemRestore, code, record);
}

std::vector<std::string> PrintBody(uint32_t code, const void* record)
{
    Lines().clear();
    EXPECT_EQ(dbg_FileSystemRestore(code, static_cast<const char*>(record), Out), 1);
    return Lines();
}

Bytes Slice(const Bytes& b, size_t at, size_t n)
{
    return Bytes(b.begin() + at, b.begin() + at + n);
}

Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class FileSystemRestoreSweep : public catalogtest::CatalogSweep {};

TEST_F(FileSystemRestoreSweep, EveryRowAndRecord)
{
    Sweep(ORV_XDR_LAYOUT(FileSystemRestore), {true, true});
}

TEST(FileSystemRestore, CountsOfTheTable)
{
    EXPECT_EQ(familysweep::CountsOf(ORV_XDR_LAYOUT(FileSystemRestore)), (familysweep::Counts{137, 98, 95}));
    EXPECT_EQ(ORV_XDR_LAYOUT(FileSystemRestore).recordCount, 107u);
}

// Named codes without a body are neither converted nor printed; the family code and the gaps of
// the table (the family has no range markers) are unknown.
TEST(FileSystemRestore, BodilessAndUnknownCodes)
{
    EXPECT_STREQ(KWS_FileSystemRestore_PM_STRING(0x18000004), "FSR_MSG_CLOSE_ARCHIVE");
    for (uint32_t code : {0x18000004u, 0x18000051u, 0x1800009Eu, 0x180000A0u})
        bodycodec::ExpectBodiless(kwsProt_FileSystemRestore, dbg_FileSystemRestore, code, "FileSystemRestore");
    for (uint32_t code : {0x18000000u, 0x1800005Au, 0x1800006Du, 0x18000072u, 0x18000077u, 0x180000A4u, 0x18FFFFFFu})
        familysweep::ExpectUnknownCode(ORV_XDR_LAYOUT(FileSystemRestore), code);
    EXPECT_STREQ(KWS_FileSystemRestore_PM_STRING(0x1800006E), "MSSP_MSG_INIT_DATA");
    EXPECT_STREQ(KWS_FileSystemRestore_PM_STRING(0x180000A3), "FSR_MSG_SEEK_TO_OFFSET_METADATA");
}

// A decode into a host buffer one byte short asks for the body's size and reads nothing.
TEST(FileSystemRestore, DecodeAsksForTheHostSize)
{
    EXPECT_EQ(bodycodec::HostSizeOf(kwsProt_FileSystemRestore, 0x18000001), sizeof(FSRInitData));

    FSRInitData init;
    init.nexCellNumber = 2;
    Bytes wire = EncodeBody(0x18000001, &init);
    ASSERT_EQ(wire.size(), 96u);  // eleven words, two 64-bit words, nine null strings
    XDR xdrs;
    orv_xdrmem_create(&xdrs, reinterpret_cast<char*>(wire.data()), static_cast<u_int>(wire.size()), XDR_DECODE);
    FSRInitData back;
    uint32_t size = sizeof(FSRInitData) - 1;
    int processed = 1;
    EXPECT_EQ(kwsProt_FileSystemRestore(&xdrs, 0x18000001, reinterpret_cast<char*>(&back), &size, &processed), 0);
    EXPECT_EQ(size, sizeof(FSRInitData));
    EXPECT_EQ(processed, 0);
    EXPECT_EQ(xdr_getpos(&xdrs), 0u);
    EXPECT_EQ(kwsProt_FileSystemRestore(&xdrs, 0x18000001, reinterpret_cast<char*>(&back), &size, &processed), 1);
    EXPECT_EQ(processed, 1);
    EXPECT_EQ(back.nexCellNumber, 2u);
    EXPECT_EQ(back.password, nullptr);
    EXPECT_EQ(back.reserved, nullptr);
    Free(xdr_FSRInitData, &back);
}

TEST(FileSystemRestore, WinStreamsCarryCountedBytesAndPrintADump)
{
    char file[] = "f";
    char data[] = {'a', 'b', 'c', 1, static_cast<char>(0xFF)};
    FSRImgWinStreams streams;
    streams.FileName = file;
    streams.FileAttribs = 0x20;
    streams.ModifiedTime = 0x0000000100000002ull;
    streams.FRN = 3;
    streams.win32DataString.win32DataString_len = 5;
    streams.win32DataString.win32DataString_val = data;
    Bytes wire = EncodeBody(0x18000038, &streams);
    ASSERT_EQ(wire.size(), 8u + 4 + 8 + 8 + 12);
    // Modification time before the reference number, the reverse of the file-time record.
    EXPECT_EQ(Slice(wire, 12, 16), (Bytes{0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3}));
    EXPECT_EQ(Slice(wire, 28, 12), (Bytes{0, 0, 0, 5, 'a', 'b', 'c', 1, 0xFF, 0, 0, 0}));

    EXPECT_EQ(PrintBody(0x18000038, &streams),
              (std::vector<std::string>{
                  kStart, "\tDebug FSRImgWinStreams start==>", "\t\tFileName=f", "\t\tFileAttribs=32",
                  "\t\tModifiedTime=4294967298", "\t\tFRN=3", "\t\twin32DataString Total bytes: 5\n",
                  "\t\t[0-4] :\t[61 62 63 01 ff 00 00 00 00 \t00 00 00 00 00 00 00 00 \t00 00 00 00 00 00 00 00 "
                  "\t00 00 00 00 00 00 00 ] : [abc......\t........\t........\t.......]",
                  "\t<==Debug FSRImgWinStreams end", kEnd}));

    FSRImgWinStreams back;
    Decode(xdr_FSRImgWinStreams, wire, &back);
    ASSERT_EQ(back.win32DataString.win32DataString_len, 5u);
    EXPECT_EQ(std::memcmp(back.win32DataString.win32DataString_val, data, 5), 0);
    EXPECT_STREQ(back.FileName, "f");
    Free(xdr_FSRImgWinStreams, &back);
    EXPECT_EQ(back.win32DataString.win32DataString_val, nullptr);
}

// Fixed character arrays travel whole, one sign-extended character per unit.
TEST(FileSystemRestore, FixedCharacterArrays)
{
    FSRClasterClientName name;
    name.name[0] = 'a';
    name.name[1] = 'b';
    name.name[2] = static_cast<char>(0x80);
    Bytes wire = EncodeBody(0x1800004B, &name);
    ASSERT_EQ(wire.size(), 1024u);
    EXPECT_EQ(Slice(wire, 0, 12), (Bytes{0, 0, 0, 'a', 0, 0, 0, 'b', 0xFF, 0xFF, 0xFF, 0x80}));
    EXPECT_EQ(Bytes(wire.begin() + 12, wire.end()), Bytes(1012, 0));
    FSRClasterClientName back;
    std::memset(back.name, 'x', sizeof back.name);
    Decode(xdr_FSRClasterClientName, wire, &back);
    EXPECT_EQ(std::memcmp(back.name, name.name, sizeof name.name), 0);

    // The bare-metal recovery records: no text changes their size.
    char longText[] = "a text that changes nothing";
    FSRZorvelGetClientInfo info;
    EXPECT_EQ(EncodeBody(0x18000083, &info).size(), 37028u);
    std::strcpy(info.clientName, longText);
    EXPECT_EQ(EncodeBody(0x18000083, &info).size(), 37028u);
    FSRZorvelProfileWriteLoc profile;
    EXPECT_EQ(EncodeBody(0x18000085, &profile).size(), 260u);
    FSRZorvelFileRestore restore;
    char empty[] = "";
    restore.backupSets = empty;
    EXPECT_EQ(EncodeBody(0x18000082, &restore).size(), 39340u);
    // A null text travels as the length word alone and comes back null.
    restore.backupSets = nullptr;
    Bytes nullWire = EncodeBody(0x18000082, &restore);
    ASSERT_EQ(nullWire.size(), 39340u);
    EXPECT_EQ(Slice(nullWire, 2048, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    FSRZorvelFileRestore nullBack;
    Decode(xdr_FSRZorvelFileRestore, nullWire, &nullBack);
    EXPECT_EQ(nullBack.backupSets, nullptr);
    Free(xdr_FSRZorvelFileRestore, &nullBack);
}

// Golden wire forms of the records whose layout is easy to get wrong.
TEST(FileSystemRestore, WireForms)
{
    FSRSANVolume volume;
    volume.volWWN = 0x0000000100000002ull;
    volume.volLUN = 7;
    Bytes lock = EncodeBody(0x18000033, &volume);
    EXPECT_EQ(lock, (Bytes{0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 0}));
    // Two codes, one body: the same bytes and the same debug text under the record's name.
    EXPECT_EQ(EncodeBody(0x18000034, &volume), lock);
    std::vector<std::string> printed = PrintBody(0x18000033, &volume);
    EXPECT_EQ(PrintBody(0x18000034, &volume), printed);
    EXPECT_EQ(printed.at(1), "\tDebug FSRSANVolume start==>");

    FSRArchFileIdArray ids;
    EXPECT_EQ(EncodeBody(0x1800004C, &ids), Bytes(4, 0));

    // The 64-bit node number is split: the low word first, the high word last.
    FSRErrorReport report;
    report.nodeNumLow = 3;
    report.nodeNumHigh = 5;
    Bytes error = EncodeBody(0x18000096, &report);
    ASSERT_EQ(error.size(), 4u + 4 + 20 + 8 + 4 + 4);
    EXPECT_EQ(Slice(error, 0, 4), (Bytes{0, 0, 0, 3}));
    EXPECT_EQ(Slice(error, 40, 4), (Bytes{0, 0, 0, 5}));

    FSRSeekArchive_Metadata seek;
    EXPECT_EQ(Encode(xdr_FSRSeekArchive_Metadata, &seek).size(), 36u);

    char empty[] = "";
    FSRCancelReadAppBytes cancel;
    cancel.reserved = empty;
    EXPECT_EQ(EncodeBody(0x1800009D, &cancel), Bytes(28, 0));

    // Nested records travel in place, with nothing before or between them.
    char sub[] = "sc";
    FSRProgressReport_11_14 progress;
    progress.stats.seqNum = -1;
    progress.stats.subClient = sub;
    progress.stats.skippedFiles = 9;
    progress.ullObjectProcessed = 4;
    Bytes stats = Encode(xdr_FSRProgressReport_5_9, &progress.stats);
    Bytes later = EncodeBody(0x18000059, &progress);
    ASSERT_EQ(later.size(), stats.size() + 8 + 8 + 8 + 4 + 4);
    EXPECT_EQ(Slice(later, 0, stats.size()), stats);
    EXPECT_EQ(Slice(stats, 0, 8), Bytes(8, 0xFF));
    EXPECT_EQ(Slice(stats, 40, 8), (Bytes{0, 0, 0, 0, 0, 0, 0, 9}));  // inserted before failedFiles

    char path[] = "/p";
    FSRSeekAndReadAppBytes seekRead;
    seekRead.seek.archFileId = 1;
    seekRead.seek.path = path;
    seekRead.read.bytesToRead = 2;
    EXPECT_EQ(EncodeBody(0x1800009C, &seekRead),
              Concat(Encode(xdr_FSRSeekToAppOffset, &seekRead.seek), Encode(xdr_FSRReadAppBytes, &seekRead.read)));

    FSRVirtualServerDiskInfo disks[2];
    disks[0].flags = 1;
    disks[1].flags = 2;
    FSRVirtualServerRestoreInfo vs;
    vs.diskInfo.diskInfo_len = 2;
    vs.diskInfo.diskInfo_val = disks;
    Bytes one = Encode(xdr_FSRVirtualServerDiskInfo, &disks[0]);
    Bytes two = Encode(xdr_FSRVirtualServerDiskInfo, &disks[1]);
    EXPECT_EQ(EncodeBody(0x1800008A, &vs), Concat(Concat(Concat(Bytes{0, 0, 0, 2}, one), two), Bytes(4, 0)));
}

// Array elements print under "<field>[i]" one level deeper than the record's own fields.
TEST(FileSystemRestore, NestedElementsPrintUnderTheirIndex)
{
    FSRFileMetaData meta[2];
    meta[0].id = 1;
    meta[1].id = 2;
    FSRRestoreItem_90 item;
    std::vector<std::string> none = PrintBody(0x18000090, &item);
    item.metaData.metaData_len = 2;
    item.metaData.metaData_val = meta;
    std::vector<std::string> lines = PrintBody(0x18000090, &item);
    // Each element: start line, four fields, end line.
    EXPECT_EQ(lines.size(), none.size() + 12);
    auto at = std::find(lines.begin(), lines.end(), "\t\tDebug metaData[0] start==>");
    ASSERT_NE(at, lines.end());
    EXPECT_EQ(*(at + 1), "\t\t\tid=1");
    EXPECT_EQ(*(at + 5), "\t\t<==Debug metaData[0] end");
    EXPECT_EQ(*(at + 6), "\t\tDebug metaData[1] start==>");
    EXPECT_EQ(std::count(none.begin(), none.end(), "\t\tDebug metaData[0] start==>"), 0);
}

// Passwords print as one hidden line each, also a fixed array of 1,024 characters; the bytes on
// the wire are those of the clear value.
TEST(FileSystemRestore, PasswordsPrintHidden)
{
    char secret[] = "hunter22";
    char plain[] = "user1";
    FSRInitData init;
    init.userName = plain;
    init.password = secret;
    init.filerPassword = secret;
    Bytes wire = EncodeBody(0x18000001, &init);
    EXPECT_EQ(Slice(wire, 72, 12), (Bytes{0, 0, 0, 8, 'h', 'u', 'n', 't', 'e', 'r', '2', '2'}));
    struct Case {
        uint32_t code;
        void* body;
        std::vector<std::string> hidden;
    };
    FSRInitDataMS initMS;
    initMS.password = secret;
    initMS.filerPassword = secret;
    FSRFIRInitData fir;
    fir.password = secret;
    fir.filerPassword = secret;
    MSSPInitData mssp;
    mssp.password = secret;
    FSRZorvelGetClientInfo zorvel;
    std::strcpy(zorvel.orvantaPassword, secret);
    FSRZorvelFileRestore zorvelRestore;
    std::strcpy(zorvelRestore.clientInfo.orvantaPassword, secret);
    Case cases[] = {
        {0x18000001, &init, {"\t\tpassword=<hidden>", "\t\tfilerPassword=<hidden>"}},
        {0x1800002B, &initMS, {"\t\tpassword=<hidden>", "\t\tfilerPassword=<hidden>"}},
        {0x1800000B, &fir, {"\t\tpassword=<hidden>", "\t\tfilerPassword=<hidden>"}},
        {0x1800006E, &mssp, {"\t\tpassword=<hidden>"}},
        {0x18000083, &zorvel, {"\t\torvantaPassword=<hidden>"}},
        {0x18000082, &zorvelRestore, {"\t\t\torvantaPassword=<hidden>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        std::vector<std::string> lines = PrintBody(c.code, c.body);
        for (const std::string& line : c.hidden)
            EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
        for (const std::string& line : lines) {
            EXPECT_EQ(line.find("hunter22"), std::string::npos) << line;
            EXPECT_EQ(line.find("orvantaPassword["), std::string::npos) << line;
        }
    }
    std::vector<std::string> lines = PrintBody(0x18000001, &init);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "\t\tuserName=user1"), 1);
    EXPECT_EQ(EncodeBody(0x18000083, &zorvel).size(), 37028u);
}

}  // namespace file_system_restore_test
