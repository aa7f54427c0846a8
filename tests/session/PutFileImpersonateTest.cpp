// The file-transfer negotiation in the form that carries a user's password, between two sessions
// over loopback TCP or against a raw end the test plays: the whole record on the wire both ways,
// the plain data phase over the record without the password, the answer's verdict, the receiving
// side's destination rules, and no password in any log line or record dump.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/CapturingDebugLog.h"
#include "common/TempFolder.h"
#include "config/KWPlatformInfo.h"
#include "crypto/CryptoTestUtil.h"
#include "crypto/KWPassword.h"
#include "foundation/FXErrorUtil.h"
#include "session/FilexferTestFiles.h"
#include "session/KwNetwork.h"
#include "session/LogTexts.h"
#include "session/SessionPairFixture.h"
#include "session/kwsFilexferTables.h"
#include "xdrgen/KwSession.h"

namespace put_file_impersonate_test {

using namespace filexfertest;

constexpr int kTimeout = 120;
// Message types of the long-record offer and its answer, as the tests expect them on the wire.
constexpr uint32_t kRequest80 = 0x9000702;
constexpr uint32_t kAnswer80 = 0x9000703;
// Layout of the long record: file name at 0 and destination folder at 1024, then user at 2068 and
// password at 3092, each a 1024-byte text field.
constexpr size_t kRecord80Bytes = 4136;
constexpr size_t kUserAt = 2068;
constexpr size_t kPasswordAt = 3092;
constexpr size_t kActionAt = 2064;

const char kPassword[] = "s3cret-pw-of-alice";
const char kAnswerPassword[] = "answer-pw-of-peer";

// Reads one 1024-byte text field and cuts it at the first NUL; a field without a NUL is kept
// whole, because `find` returns npos.
std::string Fixed(const std::string& bytes, size_t at)
{
    const std::string field = bytes.substr(at, 1024);
    return field.substr(0, field.find('\0'));
}

// Writes the text followed by NULs to fill 1024 bytes, so no leftover bytes of an earlier value
// stay in the field.
void PutFixed(std::string& bytes, size_t at, const std::string& text)
{
    std::string field(1024, '\0');
    field.replace(0, text.size(), text);
    bytes.replace(at, 1024, field);
}

// Each `strncpy` copies at most size-1 bytes into a zero-initialised record, so the last byte
// stays NUL and every string is terminated.
kwsFilexferRequest80 Request80(const std::string& fileName, const std::string& destDir, int32_t action)
{
    kwsFilexferRequest80 request{};
    strncpy(request.cFileName, fileName.c_str(), sizeof request.cFileName - 1);
    strncpy(request.destDir, destDir.c_str(), sizeof request.destDir - 1);
    strncpy(request.userName, "alice", sizeof request.userName - 1);
    strncpy(request.password, kPassword, sizeof request.password - 1);
    request.eFileType = 0x10 | 0x40;
    request.eWriteAction = action;
    return request;
}

// The encoded long record a raw sender offers.
std::string Offer80(const std::string& fileName, const std::string& destDir, uint64_t size)
{
    // Fields are big-endian; the 64-bit size is split into its high and low words, for example
    // 0x100000005 is written as 1 and then 5.
    std::string bytes(kRecord80Bytes, '\0');
    PutFixed(bytes, 0, fileName);
    PutFixed(bytes, 1024, destDir);
    PutBe32(bytes, kSizeAt, static_cast<uint32_t>(size >> 32));
    PutBe32(bytes, kSizeAt + 4, static_cast<uint32_t>(size));
    PutBe32(bytes, 2056, 0x10 | 0x40);
    PutBe32(bytes, kStatusAt, 1);
    PutBe32(bytes, kActionAt, 1);
    PutFixed(bytes, kUserAt, "alice");
    PutFixed(bytes, kPasswordAt, kPassword);
    return bytes;
}

// Reports the first log line that contains any secret through `ADD_FAILURE` and stops there;
// callers ignore the return value, because the failure is already recorded.
bool NoLineShows(CapturingDebugLog& log, const std::vector<std::string>& secrets)
{
    for (const CapturedLine& line : log.Lines())
        for (const std::string& secret : secrets)
            if (line.text.find(secret) != std::string::npos) {
                ADD_FAILURE() << "logged: " << line.text;
                return false;
            }
    return true;
}

// A static, because the record dump takes a plain function callback (`DumpLine`) that can hold no
// state; the test clears it before each dump.
std::string& Dump()
{
    static std::string text;
    return text;
}

void DumpLine(const char* line)
{
    Dump() += line;
    Dump() += '\n';
}

class PutFileImpersonateTest : public kwtest::SessionPairFixture {
protected:
    void SetUp() override
    {
        SessionPairFixture::SetUp();
        ::umask(022);
        SetNumber("Base", "nPLATTYPE", 6);
        SetNumber("Session", "bEnableFolderWhiteListing", 0);
        KwcStatic::unloadForTest();
        KWPassword::resetKeysForTest();
        // The crypto library is placed in the work folder and the process moves into that folder;
        // `m_restoreFolder` puts the previous folder back.
        cryptotest::placeLibrary(m_files / "work");
        ASSERT_EQ(0, ::chdir((m_files / "work").c_str()));
        const char* path = getenv("PATH");
        m_path = path != nullptr ? path : "";
        // Puts the test's access-check folder first on the PATH and points its log at check.log,
        // so whether that file exists tells a test if the check ran.
        setenv("PATH", (std::string(KW_CHECK_ACCESS_DIR) + ":" + m_path).c_str(), 1);
        setenv("KW_CHECK_ACCESS_LOG", (m_files / "check.log").c_str(), 1);
        ::mkdir((m_files / "in").c_str(), 0755);
    }
    void TearDown() override
    {
        setenv("PATH", m_path.c_str(), 1);
        unsetenv("KW_CHECK_ACCESS_LOG");
        KWPassword::resetKeysForTest();
        KwcStatic::unloadForTest();
        SessionPairFixture::TearDown();
    }

    // a is the sending session, b is kept raw.
    void ConnectRawReceiver()
    {
        Connect(true, false);
        // The remote host name set here is what the error texts later report, as the status test
        // checks with "peerhost".
        a->m_state = CKwNetwork::ATTACHED;
        a->m_remoteHostName = "peerhost";
    }

    // Reads the plain data phase a session sent up to its END_REQ; the data and the END_REQ body.
    std::string ReadPlainData(std::string* end)
    {
        // Joins the bodies of consecutive DATA frames and stops at the first other frame, which
        // must be END_REQ; its body goes back through `end`.
        std::string data;
        Frame frame = ReadFrame(m_b);
        while (frame.header.messageType == KWS_PM_FILEXFER_DATA_REQ) {
            data += frame.body;
            frame = ReadFrame(m_b);
        }
        EXPECT_EQ(frame.header.messageType, static_cast<uint32_t>(KWS_PM_FILEXFER_END_REQ));
        *end = frame.body;
        return data;
    }

    kwtest::CurrentFolderGuard m_restoreFolder;
    kwtest::TempFolder m_files;
    std::string m_path;
};

// The receiver's copy of the whole record, password included, comes back in the answer, whose
// method is adopted; the bytes still travel as plain DATA messages over the short record.
TEST_F(PutFileImpersonateTest, WholeRecordBothWaysAndPlainDataPhase)
{
    // Level 100 captures the most verbose logging, so any password that reached a log line would
    // show up.
    CapturingDebugLog log(100);
    ConnectRawReceiver();
    const std::string bytes = Noise(200000, 11);
    WriteFile(m_files / "v", bytes);
    kwsFilexferRequest80 request = Request80("v", "/in", 0x8);
    CJyError error;
    // The sender blocks until it gets an answer, so it runs on its own thread while the main
    // thread plays the raw receiver.
    std::thread sender([&] {
        bool timedOut = false;
        error = a->PutFileRequestImpersonate(m_files.path().c_str(), request, kTimeout, timedOut);
    });

    const Frame offer = ReadFrame(m_b);
    EXPECT_EQ(offer.header.messageType, kRequest80);
    ASSERT_EQ(offer.body.size(), kRecord80Bytes);
    EXPECT_EQ(Fixed(offer.body, 0), "v");
    EXPECT_EQ(Fixed(offer.body, kUserAt), "alice");
    EXPECT_EQ(Fixed(offer.body, kPasswordAt), kPassword);
    EXPECT_EQ(RecordSize(offer.body), bytes.size());
    EXPECT_EQ(Be32(offer.body, kStatusAt), 1u);
    // No method choice: the delta bit goes out as the caller set it.
    EXPECT_EQ(Be32(offer.body, kActionAt), 0x8u);

    // The answer echoes the offer but with write action 0x1 and a different password, which shows
    // the sender adopts the answered method (0x1 afterwards) yet keeps its own password.
    std::string answer = offer.body;
    PutBe32(answer, kActionAt, 0x1);
    PutFixed(answer, kPasswordAt, kAnswerPassword);
    WriteRaw(m_b, HeaderBytes(kAnswer80, 0, kRecord80Bytes) + answer);
    std::string end;
    const std::string data = ReadPlainData(&end);
    // The END_REQ body is the short record, which has no password field, so the password never
    // travels during the data phase.
    EXPECT_EQ(end.size(), kRecordBytes);
    EXPECT_EQ(end.find(kPassword), std::string::npos);
    // Answering END_REQ with END_RSP completes the transfer, so the sender returns and can be
    // joined.
    WriteRaw(m_b, HeaderBytes(KWS_PM_FILEXFER_END_RSP, 0, kRecordBytes) + RecordBytes(bytes.size(), 0));
    sender.join();

    EXPECT_FALSE(error.IsError()) << error.AsString();
    // `EXPECT_TRUE` with `==` keeps a mismatch from printing 200000 bytes of data.
    EXPECT_TRUE(data == bytes);
    EXPECT_EQ(request.eWriteAction, 0x1);
    // The data phase's outcome stays in its own record.
    EXPECT_EQ(request.eStatus, KWS_FX_S_OK);
    EXPECT_STREQ(request.password, kPassword);
    NoLineShows(log, {kPassword, kAnswerPassword});
}

// Two sessions: the file arrives byte for byte, the receiver holds the whole record, and neither
// the log at its most verbose nor a dump of the record shows the password.
TEST_F(PutFileImpersonateTest, SessionsMoveTheFileAndHideThePassword)
{
    CapturingDebugLog log(100);
    Connect(true, true);
    a->m_state = CKwNetwork::ATTACHED;
    b->m_state = CKwNetwork::ATTACHED;
    const std::string bytes = Noise(150000, 12);
    WriteFile(m_files / "w", bytes);

    kwsFilexferRequest80 received{};
    CJyError receivedError;
    // The receiver blocks waiting for the offer, so it runs on its own thread, with "c1" as the
    // client whose settings it uses.
    std::thread receiver([&] {
        bool timedOut = false;
        receivedError = b->PutFileResponseImpersonate(false, received, "c1", kTimeout, timedOut);
    });
    kwsFilexferRequest80 request = Request80("w", m_files / "in", 0x8);
    bool timedOut = false;
    CJyError error = a->PutFileRequestImpersonate(m_files.path().c_str(), request, kTimeout, timedOut);
    receiver.join();

    EXPECT_FALSE(error.IsError()) << error.AsString();
    EXPECT_FALSE(receivedError.IsError()) << receivedError.AsString();
    EXPECT_TRUE(ReadFile(m_files / "in/w") == bytes);
    EXPECT_EQ(request.eStatus, KWS_FX_S_OK);
    EXPECT_EQ(request.eWriteAction, 0x8);
    EXPECT_EQ(received.eStatus, KWS_FX_S_OK);
    EXPECT_STREQ(received.userName, "alice");
    EXPECT_STREQ(received.password, kPassword);
    // Neither socket has unread bytes left, so each side consumed every message of the exchange.
    EXPECT_TRUE(NothingWaiting(m_a));
    EXPECT_TRUE(NothingWaiting(m_b));
    NoLineShows(log, {kPassword});

    Dump().clear();
    // Dumps the received record through `DumpLine`; the user name appears in plain text while the
    // password is replaced by "<hidden>".
    EXPECT_EQ(dbg_KwSession(kRequest80, reinterpret_cast<const char*>(&received), DumpLine), 1);
    EXPECT_NE(Dump().find("alice"), std::string::npos) << Dump();
    EXPECT_NE(Dump().find("<hidden>"), std::string::npos) << Dump();
    EXPECT_EQ(Dump().find(kPassword), std::string::npos) << Dump();
}

// Every status but 1, 2, 3, 5 and 10 is the event without a text: the variant's receiver never
// refuses a user, so 13 is no user refusal here.
TEST_F(PutFileImpersonateTest, AnswerStatusGivesItsEventAndNoData)
{
    // Status 2 and 10 carry their own event and text; 13 and 0 both fall to event 0x9000035
    // without text, and the check at 909 makes sure 13 is not read as a user refusal.
    const struct {
        int32_t status;
        int id;
        const char* text;
    } cases[] = {
        {2, 0x900002F, "Remote file not found"},
        {10, 0x9000033, "Remote transfer failed"},
        {13, 0x9000035, nullptr},
        {0, 0x9000035, nullptr},
    };
    WriteFile(m_files / "s", Noise(3000));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ConnectRawReceiver();
        kwsFilexferRequest80 request = Request80("s", "/in", 0x1);
        CJyError error;
        std::thread sender([&] {
            bool timedOut = false;
            error = a->PutFileRequestImpersonate(m_files.path().c_str(), request, kTimeout, timedOut);
        });
        // The answer is the sender's own offer sent back with only its status changed.
        std::string answer = ReadFrame(m_b).body;
        PutBe32(answer, kStatusAt, static_cast<uint32_t>(c.status));
        WriteRaw(m_b, HeaderBytes(kAnswer80, 0, kRecord80Bytes) + answer);
        sender.join();

        EXPECT_TRUE(FXErrorUtil::IsEventMessage(error, c.id)) << error.AsString();
        const std::string text = error.AsString();
        if (c.text != nullptr)
            EXPECT_NE(text.find(c.text), std::string::npos) << text;
        else
            EXPECT_EQ(text.find("User impersonation failed"), std::string::npos) << text;
        unsigned long id = 0;
        std::string last;
        a->GetLastErrorGenericText(&id, last, 0);
        EXPECT_NE(last.find("peerhost"), std::string::npos) << last;
        // After a failing status the sender sends no data phase.
        EXPECT_TRUE(NothingWaiting(m_b));
        EndPair();
    }
}

TEST_F(PutFileImpersonateTest, MissingLocalFileSendsNothingAndKeepsTheLastEvent)
{
    ConnectRawReceiver();
    // Seeds a last event so the test can show that a missing local file leaves it in place instead
    // of replacing it.
    a->m_lastEvent.SetLastEvMsgContainer(0x0900000D, "sss", "", "earlier", "Port");
    unsigned long before = 0;
    std::string earlier;
    a->GetLastErrorGenericText(&before, earlier, 0);
    kwsFilexferRequest80 request = Request80("absent.txt", "/in", 0x1);
    bool timedOut = false;
    CJyError error = a->PutFileRequestImpersonate(m_files.path().c_str(), request, kTimeout, timedOut);
    const std::string full = m_files / "absent.txt";
    EXPECT_TRUE(FXErrorUtil::IsEventMessage(error, 0x900002E)) << error.AsString();
    // The error names the full local path and ends with the system's text for ENOENT.
    EXPECT_NE(error.AsString().find("Couldn't find file (" + full + "), error ("), std::string::npos)
        << error.AsString();
    EXPECT_NE(error.AsString().find(strerror(ENOENT)), std::string::npos) << error.AsString();
    EXPECT_TRUE(NothingWaiting(m_b));
    unsigned long after = 0;
    std::string last;
    a->GetLastErrorGenericText(&after, last, 0);
    EXPECT_EQ(after, before);
    EXPECT_EQ(last, earlier);
    EXPECT_NE(last.find("earlier"), std::string::npos) << last;

    // A null folder fails with a Win32 error, not an event message.
    error = a->PutFileRequestImpersonate(nullptr, request, kTimeout, timedOut);
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 87)) << error.AsString();
}

// "%JOBRST%" gives the job-results directory alone: its configured user is not checked.
TEST_F(PutFileImpersonateTest, JobResultsMacroGivesTheDirectoryWithoutACheck)
{
    const std::string results = m_files / "results";
    ::mkdir(results.c_str(), 0755);
    SetString("Machines\\c1", "dJOBRESULTSDIR", results);
    SetString("Machines\\c1", "dJOBRESULTSDIR_Username", "jobuser");
    {
        KWPlatformInfo info(0, 0);
        // The password is written in its V8 form; the inner scope closes this `KWPlatformInfo`
        // before the session reads the settings.
        ASSERT_TRUE(info.setPasswordAsV8("Machines\\c1", "dJOBRESULTSDIR_Password", "secret"));
    }
    Connect(false, true);
    b->m_state = CKwNetwork::ATTACHED;
    // The offer is for a 0-byte file, so END_REQ follows at once with no DATA frames in between.
    const std::string offer = Offer80("r.txt", "%JOBRST%", 0);
    WriteRaw(m_a, HeaderBytes(kRequest80, 0, kRecord80Bytes) + offer);
    WriteRaw(m_a, HeaderBytes(KWS_PM_FILEXFER_END_REQ, 0, kRecordBytes) + RecordBytes(0, 0));
    kwsFilexferRequest80 record{};
    bool timedOut = false;
    CJyError error = b->PutFileResponseImpersonate(false, record, "c1", kTimeout, timedOut);
    EXPECT_FALSE(error.IsError()) << error.AsString();

    const Frame answer = ReadFrame(m_a);
    EXPECT_EQ(answer.header.messageType, kAnswer80);
    ASSERT_EQ(answer.body.size(), kRecord80Bytes);
    // The answer carries the resolved results folder in place of "%JOBRST%", along with the status
    // 1 and the sender's password.
    EXPECT_EQ(Fixed(answer.body, 1024), results);
    EXPECT_EQ(Be32(answer.body, kStatusAt), 1u);
    EXPECT_EQ(Fixed(answer.body, kPasswordAt), kPassword);
    EXPECT_STREQ(record.destDir, results.c_str());
    struct stat status {};
    EXPECT_EQ(::stat((results + "/r.txt").c_str(), &status), 0);
    // A missing check.log means the access-check program found first on the PATH was never
    // started.
    EXPECT_NE(::stat((m_files / "check.log").c_str(), &status), 0) << "the access check ran";
}

// A refusal before the answer sends nothing; a wrong message is not a failed download.
TEST_F(PutFileImpersonateTest, ReceiverRefusalsSendNothing)
{
    // An ordinary request type is refused without logging a failed download; a file name that
    // leaves its folder gives exactly one such line.
    const struct {
        const char* name;
        uint32_t type;
        std::string fileName;
        size_t failedLines;
    } cases[] = {
        {"ordinary request", 0x9000308, "a.txt", 0},
        {"name leaving its folder", kRequest80, "../a.txt", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingDebugLog log(1);
        Connect(false, true);
        b->m_state = CKwNetwork::ATTACHED;
        // For the ordinary request, only the first `kRecordBytes` of the long record are sent, the
        // length of the short record.
        const std::string offer = c.type == kRequest80 ? Offer80(c.fileName, m_files / "in", 0)
                                                       : Offer80(c.fileName, m_files / "in", 0).substr(0, kRecordBytes);
        WriteRaw(m_a, HeaderBytes(c.type, 0, static_cast<uint32_t>(offer.size())) + offer);
        kwsFilexferRequest80 record{};
        bool timedOut = false;
        CJyError error = b->PutFileResponseImpersonate(false, record, "c1", kTimeout, timedOut);
        EXPECT_TRUE(error.IsError());
        EXPECT_TRUE(NothingWaiting(m_a));
        size_t failed = 0;
        // Counts the captured texts that start with the failed-download prefix; `rfind` at
        // position 0 matches only at the start.
        for (const std::string& text : kwtest::LogTexts(log, -1))
            failed += text.rfind("Failed to download file. Error:[", 0) == 0 ? 1 : 0;
        EXPECT_EQ(failed, c.failedLines);
        EndPair();
    }
}

}  // namespace put_file_impersonate_test
