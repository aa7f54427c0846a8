// The IfxBackupRestore family: its sweep, counts, body-less codes and golden cases.
#include <algorithm>

#include <gtest/gtest.h>

#include "catalogs/BodyCodec.h"
#include "catalogs/CatalogSweep.h"
#include "xdrgen/IfxBackupRestore.h"

ORV_XDR_DECLARE_LAYOUT(IfxBackupRestore);

namespace ifx_backup_restore_test {

using familysweep::Bytes;
using familysweep::Lines;
using familysweep::Out;

// Deriving from CatalogSweep with nothing added gives TEST_F access to its Sweep helper.
class IfxBackupRestoreSweep : public catalogtest::CatalogSweep {};

TEST_F(IfxBackupRestoreSweep, EveryRowAndRecord)
{
    // Runs the shared sweep over every code row and record of the layout. ORV_XDR_LAYOUT can name
    // the layout here because of the declaration above.
    Sweep(ORV_XDR_LAYOUT(IfxBackupRestore), {true, true});
}

TEST(IfxBackupRestore, CountsBodilessAndUnknownCodes)
{
    // These three counts are pinned to the current table, so adding, removing or re-bodying any
    // code changes them and fails here.
    EXPECT_EQ(familysweep::CountsOf(ORV_XDR_LAYOUT(IfxBackupRestore)), (familysweep::Counts{19, 15, 9}));
    // Each named code without a body must keep its printed name, and both the converter and the
    // printer must treat it as having no body.
    struct {
        uint32_t code;
        const char* name;
    } bodiless[] = {{0x2D000002, "IFX_MSG_BROWSE_START"},
                    {0x2D000003, "IFX_MSG_BROWSE_FAILED"},
                    {0x2D000007, "IFX_MSG_ONBAR_START"},
                    {0x2D000008, "IFX_MSG_ONBAR_FAILED"}};
    for (const auto& c : bodiless) {
        EXPECT_STREQ(KWS_IfxBackupRestore_PM_STRING(c.code), c.name);
        bodycodec::ExpectBodiless(kwsProt_IfxBackupRestore, dbg_IfxBackupRestore, c.code, "IfxBackupRestore");
    }
    // The family code itself and codes the table does not name must be unknown to the layout.
    for (uint32_t code : {0x2D000000u, 0x2D00000Bu, 0x2D00000Cu, 0x2D00000Du, 0x2D00000Eu, 0x2D00000Fu, 0x2D000019u})
        familysweep::ExpectUnknownCode(ORV_XDR_LAYOUT(IfxBackupRestore), code);
}

TEST(IfxBackupRestore, CommandsOnTheWire)
{
    IfxJobCommand_t job;
    // With jobId at -1, the whole 8-byte body is 0xFF, and decoding gives -1 back, so the sign
    // survives the round trip.
    job.jobId = -1;
    Bytes wire = bodycodec::Encode(xdr_IfxJobCommand_t, &job);
    EXPECT_EQ(wire, Bytes(8, 0xFF));
    IfxJobCommand_t jobBack;
    bodycodec::Decode(xdr_IfxJobCommand_t, wire, &jobBack);
    EXPECT_EQ(jobBack.jobId, -1);

    IfxThreadCommand_t thread;
    thread.jobId = 2;
    thread.threadId = -3;
    // These sizes pin the fixed layouts. Adding, dropping or widening a field in any of these
    // records changes its count.
    EXPECT_EQ(bodycodec::Encode(xdr_IfxThreadCommand_t, &thread).size(), 12u);
    IfxCtrlThreadStatus_t ctrl;
    EXPECT_EQ(bodycodec::Encode(xdr_IfxCtrlThreadStatus_t, &ctrl).size(), 24u);
    IfxJobStatus_t jobStatus;
    EXPECT_EQ(bodycodec::Encode(xdr_IfxJobStatus_t, &jobStatus).size(), 12u);
    IfxThreadStatus_t threadStatus;
    EXPECT_EQ(bodycodec::Encode(xdr_IfxThreadStatus_t, &threadStatus).size(), 24u);

    Lines().clear();
    // The signed threadId prints as -3. Each field is one line at two tabs inside the record's
    // start and end lines.
    EXPECT_EQ(dbg_IfxBackupRestore(0x2D000013, reinterpret_cast<const char*>(&thread), Out), 1);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"Debug start (Message in IfxBackupRestore subsystem) ****",
                                                 "\tDebug IfxThreadCommand_t start==>", "\t\tjobId=2",
                                                 "\t\tthreadId=-3", "\t<==Debug IfxThreadCommand_t end",
                                                 "Debug end (Message in IfxBackupRestore subsystem) ****"}));
}

TEST(IfxBackupRestore, InitDataSizeAndHiddenPassword)
{
    IfxInitData_t init;
    // All nine texts are null here, and each null travels as a single 0xFFFFFFFF length word: 9 ×
    // 4 = 36 bytes.
    EXPECT_EQ(bodycodec::Encode(xdr_IfxInitData_t, &init), Bytes(36, 0xFF));
    char empty[] = "", secret[] = "pa55word";
    // The chained assignment points all nine texts at one empty buffer. Each empty text is then a
    // zero length word with no padding, which gives 36 zero bytes.
    init.IfxHome = init.Connect = init.SID = init.User = init.NtDomain = init.NtPassword = init.OnConfig =
        init.ObjNameList = init.PFilePath = empty;
    EXPECT_EQ(bodycodec::Encode(xdr_IfxInitData_t, &init), Bytes(36, 0));
    init.NtPassword = secret;
    Lines().clear();
    EXPECT_EQ(dbg_IfxBackupRestore(0x2D000001, reinterpret_cast<const char*>(&init), Out), 1);
    // The password field must print as the hidden line, and no printed line may carry the secret's
    // characters.
    EXPECT_NE(std::find(Lines().begin(), Lines().end(), "\t\tNtPassword=<hidden>"), Lines().end());
    for (const std::string& line : Lines())
        EXPECT_EQ(line.find("pa55word"), std::string::npos) << line;
}

}  // namespace ifx_backup_restore_test
