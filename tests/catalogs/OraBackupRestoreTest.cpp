// The OraBackupRestore family: its sweep, counts, body-less codes and golden cases.
#include <algorithm>

#include <gtest/gtest.h>

#include "catalogs/BodyCodec.h"
#include "catalogs/CatalogSweep.h"
#include "xdrgen/OraBackupRestore.h"

ORV_XDR_DECLARE_LAYOUT(OraBackupRestore);

namespace ora_backup_restore_test {

using familysweep::Bytes;
using familysweep::Lines;
using familysweep::Out;

class OraBackupRestoreSweep : public catalogtest::CatalogSweep {};

TEST_F(OraBackupRestoreSweep, EveryRowAndRecord)
{
    Sweep(ORV_XDR_LAYOUT(OraBackupRestore), {true, true});
}

TEST(OraBackupRestore, CountsBodilessAndUnknownCodes)
{
    // Pins the three counts the sweep helper reports for this family.
    EXPECT_EQ(familysweep::CountsOf(ORV_XDR_LAYOUT(OraBackupRestore)), (familysweep::Counts{66, 61, 46}));
    struct {
        uint32_t code;
        const char* name;
    } bodiless[] = {{0x12000002, "ORA_MSG_BROWSE_START"},
                    {0x12000003, "ORA_MSG_BROWSE_FAILED"},
                    {0x12000007, "ORA_MSG_RMAN_START"},
                    {0x12000008, "ORA_MSG_RMAN_FAILED"},
                    {0x12000029, "ORA_MSG_CONTROLAGENT_CREAT_SUCCESS"}};
    for (const auto& c : bodiless) {
        EXPECT_STREQ(KWS_OraBackupRestore_PM_STRING(c.code), c.name);
        // Checks that the code converts nothing and prints only the two banners of the named
        // subsystem.
        bodycodec::ExpectBodiless(kwsProt_OraBackupRestore, dbg_OraBackupRestore, c.code, "OraBackupRestore");
    }
    // Covers the family's lowest code, a code past its last row, and a code with another prefix;
    // each must be reported as unknown.
    for (uint32_t code : {0x12000000u, 0x12000043u, 0x2D000001u})
        familysweep::ExpectUnknownCode(ORV_XDR_LAYOUT(OraBackupRestore), code);
}

// The Informix agent's thread report is the Oracle record under another code.
TEST(OraBackupRestore, InformixThreadReportIsTheOracleOne)
{
    char file[] = "f";
    OraThreadInfo_t info;
    info.jobId = -1;
    info.threadId = -2;
    info.BackupFileName = file;
    // This value does not fit in 32 bits, so its high word must survive the eight-byte encoding.
    info.bytes = 0x100000000LL;
    std::vector<Bytes> wires;
    std::vector<std::vector<std::string>> printed;
    // The same record goes out under both codes, and the bytes and printed lines of each are kept
    // for comparison.
    for (uint32_t code : {0x1200003Au, 0x1200000Eu}) {
        char wire[128];
        XDR xdrs;
        orv_xdrmem_create(&xdrs, wire, sizeof wire, XDR_ENCODE);
        uint32_t size = 0;
        int processed = 0;
        EXPECT_EQ(kwsProt_OraBackupRestore(&xdrs, code, reinterpret_cast<char*>(&info), &size, &processed), 1);
        // When encoding, the router still reports the host size of the body.
        EXPECT_EQ(size, sizeof info);
        wires.emplace_back(wire, wire + xdr_getpos(&xdrs));
        Lines().clear();
        EXPECT_EQ(dbg_OraBackupRestore(code, reinterpret_cast<const char*>(&info), Out), 1);
        printed.push_back(Lines());
    }
    // The first 12 bytes are jobId as an eight-byte -1 followed by threadId as a four-byte -2. The
    // file name "f" takes a 4-byte length and 4 padded bytes.
    ASSERT_EQ(wires[0].size(), 8u + 4 + 8 + 8 + 8 + 16);
    EXPECT_EQ(Bytes(wires[0].begin(), wires[0].begin() + 12), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));
    EXPECT_EQ(wires[0], wires[1]);
    EXPECT_EQ(printed[0], printed[1]);
    EXPECT_EQ(printed[0][1], "\tDebug OraThreadInfo_t start==>");
}

TEST(OraBackupRestore, DataBlockCarriesItsOwnLength)
{
    unsigned char bytes[] = {1, 2, 3, 4, 5};
    ClDbSvcData_t block;
    block.len = 99;
    block.data.data_len = 5;
    block.data.data_val = reinterpret_cast<char*>(bytes);
    block.intReserved1 = 7;
    // len is set to 99 while the opaque data holds 5 bytes.
    Bytes wire = bodycodec::Encode(xdr_ClDbSvcData_t, &block);
    // Both travel: 99 in the first word, and 5 as the count before the bytes. The five bytes are
    // padded with three zeros to a 4-byte boundary, and intReserved1 follows.
    EXPECT_EQ(wire, (Bytes{0, 0, 0, 99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 7}));
}

TEST(OraBackupRestore, JobListIsEightBytesAnId)
{
    char empty[] = "";
    int64_t jobs[] = {1, -1, 0x100000000LL};
    OraInstanceSnapData_t snap;
    snap.instanceName = snap.databaseName = snap.RmanName = snap.RmanPassword = snap.RmanService = snap.RmanScript = empty;
    // With all six strings empty and no jobs, this encoding is the baseline that the three-job
    // encoding is measured against.
    Bytes none = bodycodec::Encode(xdr_OraInstanceSnapData_t, &snap);
    snap.jobList.jobList_len = 3;
    snap.jobList.jobList_val = jobs;
    Bytes wire = bodycodec::Encode(xdr_OraInstanceSnapData_t, &snap);
    // Three ids add 3 × 8 = 24 bytes, so each id travels as eight bytes.
    ASSERT_EQ(wire.size(), none.size() + 24);
    // The last 28 bytes are the count word 3, then 1, then -1 as eight 0xFF bytes, then
    // 0x100000000 with its 1 in the high word.
    EXPECT_EQ(Bytes(wire.end() - 28, wire.end()),
              (Bytes{0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0}));
    OraInstanceSnapData_t back;
    bodycodec::Decode(xdr_OraInstanceSnapData_t, wire, &back);
    ASSERT_EQ(back.jobList.jobList_len, 3u);
    EXPECT_EQ(back.jobList.jobList_val[1], -1);
    // Decode allocates the job list, so Free must release it.
    bodycodec::Free(xdr_OraInstanceSnapData_t, &back);
}

// Every password of the family's connection data prints hidden.
TEST(OraBackupRestore, PasswordsPrintHidden)
{
    char s[] = "s", secret[] = "pa55word";
    OraInit371Data_t init;
    init.OraHome = init.OraName = init.OraService = init.SID = init.User = init.NtDomain = init.TnsAdmin =
        init.ObjNameList = init.PFilePath = init.ControlFilePath = init.LogFilePath = s;
    init.OraPassword = init.NtPassword = secret;
    Lines().clear();
    EXPECT_EQ(dbg_OraBackupRestore(0x12000017, reinterpret_cast<const char*>(&init), Out), 1);
    for (const char* line : {"\t\tOraPassword=<hidden>", "\t\tNtPassword=<hidden>"})
        EXPECT_NE(std::find(Lines().begin(), Lines().end(), line), Lines().end()) << line;
    for (const std::string& line : Lines())
        EXPECT_EQ(line.find("pa55word"), std::string::npos) << line;
}

}  // namespace ora_backup_restore_test
