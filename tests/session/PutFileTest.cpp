// The negotiation of a file transfer between two sessions over loopback TCP: the sender's method
// choice and its reading of the receiver's answer, the receiver's destination rules (directory
// macros, default directory, white-list, length limit, names that leave their directory), the
// impersonated user's access check through the test access-check program, and the delta
// fallback. Where one side is kept raw, the test writes or reads its frames itself; the access
// check then runs on the test's only thread, as a program must be started.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/TempFolder.h"
#include "config/KWPlatformInfo.h"
#include "crypto/CryptoTestUtil.h"
#include "crypto/KWPassword.h"
#include "foundation/FXErrorUtil.h"
#include "session/FilexferTestFiles.h"
#include "session/KwNetwork.h"
#include "session/LogTexts.h"
#include "session/SessionPairFixture.h"
#include "session/kwsClientFolders.h"
#include "session/kwsFilexferTables.h"
#include "xdrgen/KwSession.h"

namespace put_file_test {

using namespace filexfertest;

// Drives the put-file exchange end to end between two endpoints that a fixture connects over
// loopback. Some tests run both ends as sessions, with the receiver on a second thread because
// each call blocks until its peer answers. Others keep one end raw and speak its frames through
// the hand-built record codec below. SetUp prepares the settings, the crypto library and the
// environment that the access-check program reads. Each loop iteration reconnects with one of the
// Connect helpers and closes with EndPair. The access-check program appends each run to check.log,
// and CheckRuns splits that log back into argument vectors.
constexpr int kTimeout = 120;
// Message type of an offer frame. AnswerOffer reports the type the sender used, and the refusal
// test reuses it as a typed frame that the receiver must leave queued.
constexpr uint32_t kRequestType = 0x9000308;
// Message type of the receiver's answer; the raw receiver writes it and ReceiveFromRawSender
// expects it as the first frame back.
constexpr uint32_t kAnswerType = 0x9000408;

// ---- The request record by hand, so that the wire form is checked apart from the codecs.

struct WireRecord {
    // Each text field travels as exactly 1024 bytes: longer text is cut at 1024 and shorter text
    // is padded with zero bytes.
    std::string fileName;
    std::string destDir;
    // Sent as two 32-bit words, high word first, so sizes of 4 GiB and more keep every bit.
    uint64_t size = 0;
    // Same file type that Request sets (0x10 | 0x40 is 0x50), so a hand-built offer and one built
    // through Request describe the file alike.
    int32_t fileType = 0x10 | 0x40;
    // 1 is the status that accepting answers carry in these tests, so a record left at its default
    // reads as an accepted one.
    int32_t status = 1;
    int32_t action = 1;
    std::string userName;
};

// Big-endian: the step with i = 0 takes bits 24 to 31, so 0x01020304 is written as the bytes 01 02
// 03 04.
void Append32(std::string& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(value >> (24 - 8 * i)));
}

void AppendFixed(std::string& out, const std::string& text)
{
    // Starts from 1024 zero bytes and overwrites the front. A 10-byte name leaves 1014 zeros
    // behind it, while a 1024-byte name leaves no terminator at all.
    std::string field(1024, '\0');
    field.replace(0, std::min<size_t>(text.size(), 1024), text.substr(0, 1024));
    out += field;
}

// Layout: three 1024-byte text fields, five 32-bit words for size high, size low, file type,
// status and action, then 20 zero bytes. That is 3072 + 20 + 20 = 3112 bytes in all.
std::string Encode(const WireRecord& record)
{
    std::string bytes;
    AppendFixed(bytes, record.fileName);
    AppendFixed(bytes, record.destDir);
    // For a size of 2^32 + 1 the high word is 1 and the low word is 1, which is the case the
    // four-gigabyte test depends on.
    Append32(bytes, static_cast<uint32_t>(record.size >> 32));
    Append32(bytes, static_cast<uint32_t>(record.size));
    Append32(bytes, static_cast<uint32_t>(record.fileType));
    Append32(bytes, static_cast<uint32_t>(record.status));
    Append32(bytes, static_cast<uint32_t>(record.action));
    AppendFixed(bytes, record.userName);
    // The last 20 bytes are always zero here; neither side in these tests fills them.
    bytes.append(8 + 8 + 4, '\0');
    return bytes;
}

// If the field holds no zero byte, find returns npos and the whole 1024 bytes come back, which
// matches what AppendFixed writes for 1024-character text.
std::string FixedText(const std::string& bytes, size_t at)
{
    const std::string field = bytes.substr(at, 1024);
    return field.substr(0, field.find('\0'));
}

// Reads the same offsets that Encode writes: 2056 is 2048 for the two text fields plus 8 for the
// size, and each later word sits 4 bytes further on, up to the user name at 2068.
WireRecord Decode(const std::string& bytes)
{
    WireRecord record;
    EXPECT_EQ(bytes.size(), kRecordBytes);
    // A frame of the wrong length records a failed expectation and yields a default record (file
    // type 0x50, status 1, action 1), so later checks fail on their values rather than on reading
    // out of range.
    if (bytes.size() != kRecordBytes)
        return record;
    record.fileName = FixedText(bytes, 0);
    record.destDir = FixedText(bytes, 1024);
    record.size = RecordSize(bytes);
    record.fileType = static_cast<int32_t>(Be32(bytes, 2056));
    record.status = static_cast<int32_t>(Be32(bytes, 2060));
    record.action = static_cast<int32_t>(Be32(bytes, 2064));
    record.userName = FixedText(bytes, 2068);
    return record;
}

kwsFilexferRequest Request(const std::string& fileName, const std::string& destDir, int32_t action)
{
    // Value-initialised, so every byte starts at zero. Copying at most size - 1 bytes then keeps
    // each string terminated even when the given name is too long and gets cut.
    kwsFilexferRequest request{};
    strncpy(request.cFileName, fileName.c_str(), sizeof request.cFileName - 1);
    strncpy(request.destDir, destDir.c_str(), sizeof request.destDir - 1);
    request.eFileType = 0x10 | 0x40;
    request.eWriteAction = action;
    return request;
}

// stat follows symbolic links, so a link whose target does not exist counts as absent.
bool Exists(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

class PutFileTest : public kwtest::SessionPairFixture {
protected:
    void SetUp() override
    {
        SessionPairFixture::SetUp();
        ::umask(022);
        SetNumber("Base", "nPLATTYPE", 6);
        // Points the temporary-folder setting, which the %OVTEMP% macro expands to, inside this
        // test's folder.
        SetString("Base", "dORVANTATEMPDIR", m_files / "temp");
        // Whitelisting is off unless a test turns it on; the whitelist test switches it for each
        // case before connecting.
        SetNumber("Session", "bEnableFolderWhiteListing", 0);
        // The block digests and stored passwords go through the crypto library, found in the
        // working directory.
        KwcStatic::unloadForTest();
        // The keys and the library are reset before placing the library, so nothing loaded by an
        // earlier test stays in use.
        KWPassword::resetKeysForTest();
        cryptotest::placeLibrary(m_files / "work");
        // The crypto library is looked up in the working directory, so the chdir must succeed
        // before any session hashes blocks or reads a stored password.
        ASSERT_EQ(0, ::chdir((m_files / "work").c_str()));
        const char* path = getenv("PATH");
        // getenv can return null; an empty string is kept then, so TearDown still has something to
        // restore.
        m_path = path != nullptr ? path : "";
        // Prepending the program's folder makes the test access-check program the first one found
        // on PATH.
        setenv("PATH", (std::string(KW_CHECK_ACCESS_DIR) + ":" + m_path).c_str(), 1);
        setenv("KW_CHECK_ACCESS_LOG", (m_files / "check.log").c_str(), 1);
        // The rc, stderr and signal variables steer the test program; clearing them gives every
        // test a plain successful check unless it sets its own.
        unsetenv("KW_CHECK_ACCESS_RC");
        unsetenv("KW_CHECK_ACCESS_STDERR");
        unsetenv("KW_CHECK_ACCESS_SIGNAL");
    }
    void TearDown() override
    {
        // Restores PATH from the copy made in SetUp, since tests such as the one that cannot start
        // the check overwrite it.
        setenv("PATH", m_path.c_str(), 1);
        unsetenv("KW_CHECK_ACCESS_LOG");
        unsetenv("KW_CHECK_ACCESS_RC");
        unsetenv("KW_CHECK_ACCESS_STDERR");
        unsetenv("KW_CHECK_ACCESS_SIGNAL");
        // Undoes the crypto setup in the reverse order of SetUp before the fixture's own teardown
        // closes the pair.
        KWPassword::resetKeysForTest();
        KwcStatic::unloadForTest();
        SessionPairFixture::TearDown();
    }

    void ConnectBoth()
    {
        // Both ends are sessions here, and their state is set straight to ATTACHED.
        Connect(true, true);
        a->m_state = CKwNetwork::ATTACHED;
        b->m_state = CKwNetwork::ATTACHED;
    }
    // a plays the sender itself (raw), b is the receiving session.
    void ConnectRawSender()
    {
        Connect(false, true);
        b->m_state = CKwNetwork::ATTACHED;
    }
    // a is the sending session, b is kept raw.
    void ConnectRawReceiver()
    {
        Connect(true, false);
        a->m_state = CKwNetwork::ATTACHED;
        // The sender's last-error text names this host; the refusal tests and the missing-file
        // test search for "peerhost".
        a->m_remoteHostName = "peerhost";
    }

    // Offers the file m_files/name from the session a on a thread of its own; the outcome goes
    // to request and error once the thread is joined.
    std::thread StartSender(const std::string& name, int32_t action, kwsFilexferRequest& request, CJyError& error)
    {
        // "/in" is never used as a folder, because the raw receiver only echoes the offer back
        // with a new status.
        request = Request(name, "/in", action);
        // request and error are captured by reference: they must outlive the thread and may be
        // read only after it is joined.
        return std::thread([this, &request, &error] {
            bool timedOut = false;
            error = a->PutFileRequest(m_files.path().c_str(), request, kTimeout, timedOut);
        });
    }
    // The raw end b reads the offer and answers it with the offer's own record carrying status.
    // Returns the offer as it came.
    WireRecord AnswerOffer(int32_t status, uint32_t* type = nullptr)
    {
        // Blocks until the sender's offer arrives; the sender thread must already be started.
        const Frame frame = ReadFrame(m_b);
        if (type != nullptr)
            *type = frame.header.messageType;
        const WireRecord offer = Decode(frame.body);
        // Only the status changes. Name, directory, size and action go back exactly as offered, so
        // the sender sees its own choice confirmed or refused.
        WireRecord answer = offer;
        answer.status = status;
        // Flags 0 and a body of kRecordBytes.
        WriteRaw(m_b, HeaderBytes(kAnswerType, 0, kRecordBytes) + Encode(answer));
        return offer;
    }

    // The argument vectors the access-check program logged, one per run.
    std::vector<std::vector<std::string>> CheckRuns()
    {
        std::vector<std::vector<std::string>> runs;
        // If no log exists, the stream fails, the loop never runs, and the result is empty, which
        // is how "no check ran" shows.
        std::ifstream in(m_files / "check.log");
        std::string line;
        std::vector<std::string> run;
        while (std::getline(in, line)) {
            // Every run is ended by a "--" line; lines after the last "--" belong to an unfinished
            // run and are dropped.
            if (line == "--") {
                runs.push_back(run);
                run.clear();
            } else {
                run.push_back(line);
            }
        }
        return runs;
    }

    // Sends the request from the raw end a, followed by the plain data phase of an empty file,
    // and runs the receiving side on this thread. The receiver's answer (when it sent one) goes
    // to *answer; what it wrote after it stays unread.
    CJyError ReceiveFromRawSender(WireRecord sent, kwsFilexferRequest& record, const char* client,
                                  const char* user = "", const char* password = "",
                                  std::vector<NNSession::kwsClientFolders>* folders = nullptr,
                                  WireRecord* answer = nullptr, bool* answered = nullptr)
    {
        const std::string body = Encode(sent);
        // Both frames are queued before the receiver runs. The receiver works on this thread, so
        // anything not already in the socket would never arrive while it waits.
        WriteRaw(m_a, HeaderBytes(kRequestType, 0, static_cast<uint32_t>(body.size())) + body);
        WriteRaw(m_a, HeaderBytes(KWS_PM_FILEXFER_END_REQ, 0, kRecordBytes) + RecordBytes(0, 0));
        bool timedOut = false;
        // Cleared so that whatever the receiver fills in comes from this exchange only.
        record = kwsFilexferRequest{};
        CJyError error = b->PutFileResponseInternal(false, record, client, user, password, folders, kTimeout, timedOut);
        // Anything readable on the raw end after the call means the receiver wrote back; refusals
        // that happen before the answer leave it empty.
        const bool sentSomething = !NothingWaiting(m_a);
        if (answered != nullptr)
            *answered = sentSomething;
        if (sentSomething && answer != nullptr) {
            // Only the first frame is read; a following END response, if any, stays queued for the
            // test to ignore or check.
            const Frame frame = ReadFrame(m_a);
            EXPECT_EQ(frame.header.messageType, kAnswerType);
            *answer = Decode(frame.body);
        }
        return error;
    }

    // Members are destroyed in reverse order, so m_files goes before m_restoreFolder.
    kwtest::CurrentFolderGuard m_restoreFolder;
    kwtest::TempFolder m_files;
    std::string m_path;
};

// ---- Sending side: method choice and the transfer that follows.

TEST_F(PutFileTest, MethodChoiceMovesEachFileByteForByte)
{
    struct Case {
        size_t size;
        int32_t offered;
        bool destinationExists;
        int32_t expected;
    };
    // Each case gives the file size, the methods offered, whether an older copy already exists,
    // and the method both sides must end up using.
    const Case cases[] = {
        {65535, 0x4 | 0x8, true, 0x1},
        {65536, 0x4 | 0x8, true, 0x4},
        {4194304, 0x4 | 0x8, true, 0x8},
        {1000, 0x8, true, 0x1},
        {1000, 0x10, false, 0x10},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " offered " << c.offered);
        // Each case gets a fresh pair, which EndPair closes at the end of the iteration.
        ConnectBoth();
        // Names f1 to f5 keep each case's older copy apart. n also seeds Noise, so every case
        // sends different bytes.
        const std::string name = "f" + std::to_string(++n);
        const std::string bytes = Noise(c.size, static_cast<uint32_t>(n));
        WriteFile(m_files / name, bytes);
        const std::string in = m_files / "in";
        ::mkdir(in.c_str(), 0755);
        if (c.destinationExists) {
            // An older copy: the same bytes with every 5,000th one changed and a tail missing.
            std::string old = bytes.substr(0, c.size - c.size / 10);
            // For 65536 bytes the old copy is 65536 - 6553 = 58983 bytes long, with bytes 0, 5000,
            // ..., 55000 flipped by XOR 0x5A. So a delta transfer must both patch and extend it.
            for (size_t i = 0; i < old.size(); i += 5000)
                old[i] = static_cast<char>(old[i] ^ 0x5A);
            WriteFile(in + "/" + name, old);
        }

        kwsFilexferRequest received{};
        CJyError receivedError;
        // The receiving session runs on its own thread, because PutFileRequest on this thread
        // waits for its answer.
        std::thread receiver([&] {
            bool timedOut = false;
            receivedError = b->PutFileResponse(false, received, "c1", kTimeout, timedOut);
        });
        kwsFilexferRequest request = Request(name, in, c.offered);
        bool timedOut = false;
        CJyError error = a->PutFileRequest(m_files.path().c_str(), request, kTimeout, timedOut);
        // Joined before any check, so received and receivedError are complete when they are read.
        receiver.join();

        EXPECT_FALSE(error.IsError()) << error.AsString();
        EXPECT_FALSE(receivedError.IsError()) << receivedError.AsString();
        EXPECT_EQ(request.eWriteAction, c.expected);
        EXPECT_EQ(received.eWriteAction, c.expected);
        EXPECT_EQ(request.eStatus, KWS_FX_S_COMPLETED_SUCCESS);
        EXPECT_TRUE(ReadFile(in + "/" + name) == bytes);
        // Neither end has an unread frame left, so the two sides agreed on where the exchange
        // ended.
        EXPECT_TRUE(NothingWaiting(m_a));
        EXPECT_TRUE(NothingWaiting(m_b));
        EndPair();
    }
}

// A peer that agreed version 4096 knows only plain chunks: the offer goes out as 1 and the file
// travels as DATA messages.
TEST_F(PutFileTest, PeerAtVersion4096GetsPlainChunks)
{
    ConnectRawReceiver();
    // 200000 bytes would be offered as 0x4 under the default thresholds (see the first test); at
    // this version the offer must still be 1.
    a->m_negotiatedVersion = 4096;
    const std::string bytes = Noise(200000, 5);
    WriteFile(m_files / "p", bytes);
    CJyError error;
    kwsFilexferRequest request;
    std::thread sender = StartSender("p", 0x4 | 0x8, request, error);
    // Status 1 accepts the offer, so the sender goes on to send the data.
    EXPECT_EQ(AnswerOffer(1).action, 0x1);
    std::string data;
    Frame frame = ReadFrame(m_b);
    // Collects DATA bodies in order until another type arrives, which must be END_REQ.
    while (frame.header.messageType == KWS_PM_FILEXFER_DATA_REQ) {
        data += frame.body;
        frame = ReadFrame(m_b);
    }
    EXPECT_EQ(frame.header.messageType, static_cast<uint32_t>(KWS_PM_FILEXFER_END_REQ));
    // The END response reports the full length received, and it is what lets the sender thread
    // finish.
    WriteRaw(m_b, HeaderBytes(KWS_PM_FILEXFER_END_RSP, 0, kRecordBytes) + RecordBytes(bytes.size(), 0));
    sender.join();
    EXPECT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(request.eWriteAction, 0x1);
    EXPECT_TRUE(data == bytes);
}

TEST_F(PutFileTest, ThresholdsComeFromTheSessionSettings)
{
    // With the rsync threshold at 100 and the SHA threshold at 200, sizes 99, 100, 199 and 200
    // fall just below or at each edge.
    SetNumber("Session", "nFILEXFER_RSYNC_THRESH", 100);
    SetNumber("Session", "nFILEXFER_SHA_THRESH", 200);
    const struct {
        size_t size;
        int32_t expected;
    } cases[] = {{99, 0x1}, {100, 0x4}, {199, 0x4}, {200, 0x8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        ConnectRawReceiver();
        WriteFile(m_files / "t", Noise(c.size));
        CJyError error;
        kwsFilexferRequest request;
        std::thread sender = StartSender("t", 0x4 | 0x8, request, error);
        // Status 2 refuses the offer after its action is read, so no data phase runs. The sender
        // then ends with the event for status 2, 0x900002F.
        EXPECT_EQ(AnswerOffer(2).action, c.expected);
        sender.join();
        EXPECT_TRUE(FXErrorUtil::IsEventMessage(error, 0x900002F)) << error.AsString();
        EndPair();
    }
}

TEST_F(PutFileTest, FileOverFourGiBCarriesItsFullSize)
{
    ConnectRawReceiver();
    const uint64_t size = (uint64_t{1} << 32) + 1;
    const std::string path = m_files / "big";
    WriteFile(path, "");
    // truncate makes a sparse file of 2^32 + 1 bytes without writing them.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);

    CJyError error;
    kwsFilexferRequest request;
    std::thread sender = StartSender("big", 0x4 | 0x8, request, error);
    uint32_t type = 0;
    const WireRecord sent = AnswerOffer(2, &type);
    EXPECT_EQ(type, kRequestType);
    // Compared on the low word alone, this size would be 1.
    EXPECT_EQ(sent.size, size);
    // Compared on its low 32 bits the file would be a single byte, and plain.
    EXPECT_EQ(sent.action, 0x8);
    // The offer goes out with status 1.
    EXPECT_EQ(sent.status, 1);
    EXPECT_EQ(sent.fileName, "big");
    sender.join();
    // The refusal with status 2 leaves the sender with an error.
    EXPECT_TRUE(error.IsError());
}

TEST_F(PutFileTest, RefusingAnswerGivesItsEventAndNoData)
{
    // Maps each refusing status to the event the sender reports and the text it carries. Statuses
    // 0, 4 and 11 fall to 0x9000035 with none of the specific texts.
    const struct {
        int32_t status;
        int id;
        const char* text;
    } cases[] = {
        {2, 0x900002F, "Remote file not found"},
        {3, 0x9000030, "No space on remote machine"},
        {5, 0x9000031, "Remote write failed"},
        {10, 0x9000033, "Remote transfer failed"},
        {13, 0x9000031, "User impersonation failed"},
        {0, 0x9000035, nullptr},
        {4, 0x9000035, nullptr},
        {11, 0x9000035, nullptr},
    };
    // Written once, since every case offers the same file; each case reconnects.
    WriteFile(m_files / "s", Noise(5000));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ConnectRawReceiver();
        CJyError error;
        kwsFilexferRequest request;
        // Offered plain only, so the method choice plays no part in which refusal is reported.
        std::thread sender = StartSender("s", 0x1, request, error);
        AnswerOffer(c.status);
        sender.join();

        EXPECT_TRUE(FXErrorUtil::IsEventMessage(error, c.id)) << error.AsString();
        const std::string text = error.AsString();
        if (c.text != nullptr) {
            EXPECT_NE(text.find(c.text), std::string::npos) << text;
        } else {
            for (const char* other : {"Remote", "No space", "User impersonation"})
                EXPECT_EQ(text.find(other), std::string::npos) << text;
        }
        unsigned long id = 0;
        std::string last;
        // The generic last-error text, beyond the returned error, must name the remote host.
        a->GetLastErrorGenericText(&id, last, 0);
        EXPECT_NE(last.find("peerhost"), std::string::npos) << last;
        // After a refusal the sender writes nothing more.
        EXPECT_TRUE(NothingWaiting(m_b));
        EndPair();
    }
}

TEST_F(PutFileTest, MissingLocalFileSendsNothing)
{
    ConnectRawReceiver();
    kwsFilexferRequest request = Request("absent.txt", "/in", 0x1);
    bool timedOut = false;
    // The path is joined from the local folder and the request's file name; that full path appears
    // in the error along with the system's text for ENOENT.
    CJyError error = a->PutFileRequest(m_files.path().c_str(), request, kTimeout, timedOut);
    const std::string full = m_files / "absent.txt";
    EXPECT_TRUE(FXErrorUtil::IsEventMessage(error, 0x900002E)) << error.AsString();
    EXPECT_NE(error.AsString().find("Couldn't find the file (" + full + "), error ("), std::string::npos)
        << error.AsString();
    EXPECT_NE(error.AsString().find(strerror(ENOENT)), std::string::npos) << error.AsString();
    // The stat failure is found before anything is written to the peer.
    EXPECT_TRUE(NothingWaiting(m_b));

    unsigned long id = 0;
    std::string last;
    a->GetLastErrorGenericText(&id, last, 0);
    EXPECT_NE(last.find("Remote system [peerhost]. The local file [" + full + "]"), std::string::npos) << last;

    // A null local folder is refused as Win32 error 87, again before anything is sent.
    error = a->PutFileRequest(nullptr, request, kTimeout, timedOut);
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 87)) << error.AsString();
    EXPECT_NE(error.AsString().find("localPath not specified"), std::string::npos);
    EXPECT_TRUE(NothingWaiting(m_b));
}

// ---- Receiving side.

TEST_F(PutFileTest, DeltaRequestForMissingOrEmptyDestinationRunsPlain)
{
    const std::string bytes = Noise(100000, 3);
    WriteFile(m_files / "d", bytes);
    const std::string in = m_files / "in";
    ::mkdir(in.c_str(), 0755);
    // Both passes offer 0x4 alone. A destination that is missing, or present with zero bytes,
    // leaves nothing to build a delta from, so both sides settle on 0x1.
    for (bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "empty" : "missing");
        ConnectBoth();
        ::unlink((in + "/d").c_str());
        // On the first pass the unlink above removes nothing, and the file stays missing.
        if (empty)
            WriteFile(in + "/d", "");
        kwsFilexferRequest received{};
        CJyError receivedError;
        std::thread receiver([&] {
            bool timedOut = false;
            receivedError = b->PutFileResponse(false, received, "c1", kTimeout, timedOut);
        });
        kwsFilexferRequest request = Request("d", in, 0x4);
        bool timedOut = false;
        CJyError error = a->PutFileRequest(m_files.path().c_str(), request, kTimeout, timedOut);
        receiver.join();
        EXPECT_FALSE(error.IsError()) << error.AsString();
        EXPECT_FALSE(receivedError.IsError()) << receivedError.AsString();
        // Both the sender's request and the receiver's copy must show the fallback, so the two
        // sides agree.
        EXPECT_EQ(request.eWriteAction, 0x1);
        EXPECT_EQ(received.eWriteAction, 0x1);
        EXPECT_TRUE(ReadFile(in + "/d") == bytes);
        EndPair();
    }
}

TEST_F(PutFileTest, OtherMessageWaitingIsRefusedAndStaysQueued)
{
    // A typed frame is named XML in the error text and an untyped one XDR; both carry a type the
    // receiver does not expect first.
    const struct {
        uint32_t type;
        uint32_t flags;
        const char* form;
    } cases[] = {{kRequestType, KWS_HDR_TYPED, "XML"}, {KWS_PM_FILEXFER_END_REQ, 0, "XDR"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        ConnectRawSender();
        b->m_remoteHostName = "senderhost";
        // "abc" plus its terminating zero makes the 4-byte body that the header announces.
        WriteRaw(m_a, HeaderBytes(c.type, c.flags, 4) + std::string("abc", 4));
        kwsFilexferRequest record{};
        bool timedOut = false;
        CJyError error = b->PutFileResponse(false, record, "c1", kTimeout, timedOut);
        // Refused as Win32 error 774, and the type appears in decimal in the text.
        EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774)) << error.AsString();
        const std::string expected = std::string("Unexpected ") + c.form + " message [" + std::to_string(c.type) +
                                     "] received from RemoteHost=senderhost, Expected=KWS_PM_FILEXFER_PUT_BEGIN_REQ";
        EXPECT_NE(error.AsString().find(expected), std::string::npos) << error.AsString();

        // The caller can still read it.
        unsigned long type = 0;
        kwsHostProtocolHeader header{};
        // Reading again succeeds and returns the same header, so the refusal did not consume the
        // frame.
        error = b->ReceiveXDRMessage(&type, nullptr, &header, 1, kTimeout, timedOut);
        EXPECT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(header.messageType, c.type);
        EXPECT_EQ(header.flags & KWS_HDR_TYPED, c.flags);
        EXPECT_TRUE(NothingWaiting(m_a));
        EndPair();
    }
}

// A caller that read the request itself hands it over; the answer and the data phase follow.
TEST_F(PutFileTest, RequestAlreadyReceivedIsAnsweredDirectly)
{
    ConnectRawSender();
    // No request frame is queued; the receiver takes the request from the record passed in. Only
    // the empty data phase follows.
    WriteRaw(m_a, HeaderBytes(KWS_PM_FILEXFER_END_REQ, 0, kRecordBytes) + RecordBytes(0, 0));
    kwsFilexferRequest record = Request("given.txt", m_files / "in", 0x1);
    // The answer echoes this status, as the decoded answer shows.
    record.eStatus = 1;
    bool timedOut = false;
    // The first argument true marks the record as already received.
    CJyError error = b->PutFileResponse(true, record, "c1", kTimeout, timedOut);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    const Frame answer = ReadFrame(m_a);
    EXPECT_EQ(answer.header.messageType, kAnswerType);
    EXPECT_EQ(Decode(answer.body).status, 1);
    // After the answer the receiver sends END_RSP for the empty data phase.
    EXPECT_EQ(ReadFrame(m_a).header.messageType, static_cast<uint32_t>(KWS_PM_FILEXFER_END_RSP));
    EXPECT_TRUE(Exists(m_files / "in/given.txt"));
}

TEST_F(PutFileTest, MacrosExpandIntoTheDestination)
{
    // The trailing "//" on the setting must not double into the expanded path.
    SetString("Base", "dORVANTATEMPDIR", m_files / "temp//");
    const struct {
        const char* destDir;
        std::string directory;
    } cases[] = {
        {"%OVTEMP%/logs", m_files / "temp/logs"},
        {"%OVTEMP%logs", m_files / "templogs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destDir);
        ConnectRawSender();
        WireRecord sent;
        sent.fileName = "a.txt";
        sent.destDir = c.destDir;
        kwsFilexferRequest record{};
        WireRecord answer;
        CJyError error = ReceiveFromRawSender(sent, record, "c1", "", "", nullptr, &answer);
        EXPECT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(answer.destDir, c.directory);
        EXPECT_EQ(answer.status, 1);
        // The expanded directory goes both into the answer and into the record handed back to the
        // caller.
        EXPECT_EQ(std::string(record.destDir), c.directory);
        EXPECT_TRUE(Exists(c.directory + "/a.txt"));
        EndPair();
    }
}

TEST_F(PutFileTest, MacroWithoutItsDirectoryLeavesTheRest)
{
    // No local index-cache path is configured: the destination is "x" in the working folder.
    ASSERT_EQ(chdir(m_files.path().c_str()), 0);
    // Nothing is configured for this macro, so the destination that is left, "x", is relative and
    // resolves inside the folder chosen above.
    ConnectRawSender();
    WireRecord sent;
    sent.fileName = "a.txt";
    sent.destDir = "%IDXCHI%x";
    kwsFilexferRequest record{};
    WireRecord answer;
    CJyError error = ReceiveFromRawSender(sent, record, "c1", "", "", nullptr, &answer);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    // Only the part after the macro is sent back in the answer.
    EXPECT_EQ(answer.destDir, "x");
    EXPECT_TRUE(Exists(m_files / "x/a.txt"));
}

TEST_F(PutFileTest, MacroThatLeavesNoDirectoryIsRefused)
{
    // Nothing is configured for the client: each macro stands for no directory, and what is left
    // would name the root of the file system or a folder under it.
    const std::string name = "kw-put-file-test-" + std::to_string(getpid());
    // Each case pairs a macro destination with the path the file would take if the empty expansion
    // were kept. The name carries the process id so that runs do not share it.
    const struct {
        std::string destDir;
        std::string rooted;
    } cases[] = {
        {"%JOBRST%", "/" + name},
        {"%IDXCHE%/" + name, "/" + name + "/" + name},
        {"%IDXCHI%\\", "/" + name},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destDir);
        ConnectRawSender();
        WireRecord sent;
        sent.fileName = name;
        sent.destDir = c.destDir;
        kwsFilexferRequest record{};
        bool answered = true;
        // No answer is wanted; only whether one was written.
        CJyError error = ReceiveFromRawSender(sent, record, "c1", "", "", nullptr, nullptr, &answered);
        EXPECT_FALSE(answered);
        // Refused as int 13 with no answer written, and nothing appears under the root.
        EXPECT_TRUE(FXErrorUtil::IsInt(error, 13)) << error.AsString();
        EXPECT_NE(error.AsString().find("Directory [" + c.destDir + "] is not allowed to download the files"),
                  std::string::npos)
            << error.AsString();
        // The cleanup after this removes anything that was created anyway, so a failure here does
        // not carry over to later runs.
        EXPECT_FALSE(Exists(c.rooted));
        ::unlink(c.rooted.c_str());
        ::rmdir(("/" + name).c_str());
        EndPair();
    }
}

TEST_F(PutFileTest, JobResultsMacroChecksAccessAsItsUser)
{
    const std::string results = m_files / "results";
    // The results folder, its user and, in the next lines, the stored password are configured for
    // the client c1 passed to the receiver.
    SetString("Machines\\c1", "dJOBRESULTSDIR", results);
    SetString("Machines\\c1", "dJOBRESULTSDIR_Username", "jobuser");
    {
        KWPlatformInfo info(0, 0);
        // The block ends the KWPlatformInfo before the receiving session starts.
        ASSERT_TRUE(info.setPasswordAsV8("Machines\\c1", "dJOBRESULTSDIR_Password", "secret"));
    }
    ConnectRawSender();
    WireRecord sent;
    sent.fileName = "r.txt";
    sent.destDir = "%JOBRST%";
    kwsFilexferRequest record{};
    WireRecord answer;
    // No user or password is passed in, yet the check runs once as "jobuser", the user configured
    // for the results folder.
    CJyError error = ReceiveFromRawSender(sent, record, "c1", "", "", nullptr, &answer);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(answer.destDir, results);
    EXPECT_TRUE(Exists(results + "/r.txt"));
    const auto runs = CheckRuns();
    ASSERT_EQ(runs.size(), 1u);
    // The program gets its own name, the user and the full path of the file as separate arguments.
    EXPECT_EQ(runs[0], (std::vector<std::string>{"kw_check_access", "jobuser", results + "/r.txt"}));
}

TEST_F(PutFileTest, MacroLengthLimitAndMissingClientName)
{
    // The temporary folder in components a file system accepts, so that the accepted case can
    // also store its file.
    std::string temp = m_files.path();
    // Grows the path to exactly 1000 characters. Each step adds "/" and up to 200 'd's, or a lone
    // "d" when one character is missing, so no component exceeds 200. From a 40-character path the
    // steps add 201, 201, 201, 201 and then the remaining 156.
    while (temp.size() < 1000) {
        const size_t missing = 1000 - temp.size();
        temp += missing >= 2 ? "/" + std::string(std::min<size_t>(200, missing - 1), 'd') : "d";
    }
    SetString("Base", "dORVANTATEMPDIR", temp);
    for (size_t length : {1023, 1024}) {
        SCOPED_TRACE(length);
        ConnectRawSender();
        WireRecord sent;
        sent.fileName = "a.txt";
        // The expanded length is 1000 + 1 + (length - 1001) = length, so the two cases land on
        // 1023 and 1024.
        sent.destDir = "%OVTEMP%/" + std::string(length - temp.size() - 1, 'e');
        kwsFilexferRequest record{};
        WireRecord answer;
        bool answered = false;
        CJyError error = ReceiveFromRawSender(sent, record, "c1", "", "", nullptr, &answer, &answered);
        // 1023 characters still fit the 1024-byte field with its terminating zero and are
        // accepted; 1024 is refused before any answer.
        if (length == 1023) {
            EXPECT_TRUE(answered);
            EXPECT_EQ(answer.destDir.size(), 1023u);
            EXPECT_EQ(answer.status, 1);
        } else {
            EXPECT_FALSE(answered);
            EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774));
            EXPECT_NE(error.AsString().find("length is too long to download the file [a.txt], Maximum length "
                                            "allowed [1023]"),
                      std::string::npos)
                << error.AsString();
        }
        EndPair();
    }

    ConnectRawSender();
    WireRecord sent;
    sent.fileName = "a.txt";
    sent.destDir = "%OVTEMP%/logs";
    kwsFilexferRequest record{};
    bool answered = true;
    // A null client name is refused before expansion, with Win32 error 774 and no answer.
    CJyError error = ReceiveFromRawSender(sent, record, nullptr, "", "", nullptr, nullptr, &answered);
    EXPECT_FALSE(answered);
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774));
    EXPECT_NE(error.AsString().find("Client name is NULL, Cannot expand macro in [%OVTEMP%/logs]"), std::string::npos)
        << error.AsString();
}

TEST_F(PutFileTest, PlainDestinationIsCheckedAgainstTheWhiteList)
{
    const std::string allowed = m_files / "allowed";
    const std::string outside = m_files / "outside";
    ::mkdir(allowed.c_str(), 0755);
    ::mkdir(outside.c_str(), 0755);
    ::mkdir((allowed + "/sub").c_str(), 0755);
    // Links inside the allowed folder: one to a folder outside it, one to a file outside it, one
    // to a folder inside it.
    ASSERT_EQ(0, ::symlink(outside.c_str(), (allowed + "/away").c_str()));
    // The file the link points to, whose content must still read "kept" after every case.
    std::ofstream(outside + "/target.txt") << "kept";
    ASSERT_EQ(0, ::symlink((outside + "/target.txt").c_str(), (allowed + "/file-away").c_str()));
    ASSERT_EQ(0, ::symlink((allowed + "/sub").c_str(), (allowed + "/near").c_str()));
    NNSession::kwsClientFolders entry;
    NNSession::kwsFolderWhitelist set;
    // The trailing slash on the allowed folder must still let the folder itself and its subfolders
    // match.
    set.set_folderPaths({allowed + "/"});
    entry.add_folders(set);
    std::vector<NNSession::kwsClientFolders> folders{entry};

    // kNS makes the receiving session look like it talks to the management server; such a peer is
    // accepted outside the list.
    enum Peer { kClient, kNS };
    const struct {
        const char* name;
        unsigned long switchValue;
        Peer peer;
        std::string destDir;
        std::string fileName;
        bool accepted;
    } cases[] = {
        {"inside", 1, kClient, allowed, "a.txt", true},
        {"outside", 1, kClient, outside, "a.txt", false},
        {"switch off", 0, kClient, outside, "b.txt", true},
        {"management server", 1, kNS, outside, "c.txt", true},
        // A name that climbs out of the allowed folder is refused like the folder it reaches.
        {"dot-dot", 1, kClient, allowed, "../outside/d.txt", false},
        {"dot-dot, switch off", 0, kClient, allowed, "sub/../../e.txt", false},
        // A name that passes a link is checked where the link leads, as the folder is.
        {"link to a folder outside", 1, kClient, allowed, "away/f.txt", false},
        {"link to a file outside", 1, kClient, allowed, "file-away", false},
        {"link to a folder inside", 1, kClient, allowed, "near/g.txt", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before connecting, so each case is read with its own switch value.
        SetNumber("Session", "bEnableFolderWhiteListing", c.switchValue);
        ConnectRawSender();
        if (c.peer == kNS) {
            // Version 4097 with a remote client name equal to the ns client name is the
            // combination this case uses for a management-server peer.
            b->m_negotiatedVersion = 4097;
            b->m_remoteClientName = "nsclient";
            b->m_nsClientName = "nsclient";
        }
        WireRecord sent;
        sent.fileName = c.fileName;
        sent.destDir = c.destDir;
        kwsFilexferRequest record{};
        WireRecord answer;
        bool answered = false;
        // The list passed here is the only whitelist the receiver gets.
        CJyError error = ReceiveFromRawSender(sent, record, "c1", "", "", &folders, &answer, &answered);
        if (c.accepted) {
            EXPECT_FALSE(error.IsError()) << error.AsString();
            EXPECT_TRUE(Exists(c.destDir + "/" + c.fileName));
        } else {
            EXPECT_FALSE(answered);
            EXPECT_TRUE(FXErrorUtil::IsInt(error, 13)) << error.AsString();
            EXPECT_NE(error.AsString().find("Directory [" + c.destDir + "] is not allowed to download the files"),
                      std::string::npos)
                << error.AsString();
        }
        EndPair();
    }
    // After all cases, no refused name has left a file outside the allowed folder, and the outside
    // file reached through a link is unchanged.
    EXPECT_FALSE(Exists(outside + "/d.txt"));
    EXPECT_FALSE(Exists(m_files / "e.txt"));
    EXPECT_FALSE(Exists(outside + "/f.txt"));
    std::ifstream target(outside + "/target.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "kept");
}

// A refused destination is a failed download in the log; the refusal of the user is the answer
// the caller asked for and is not logged as one.
TEST_F(PutFileTest, FailedDownloadsAreLoggedButARefusedUserIsNot)
{
    // Every check that runs is made to fail with a refusing message, so the second case is refused
    // by the user check.
    setenv("KW_CHECK_ACCESS_RC", "1", 1);
    setenv("KW_CHECK_ACCESS_STDERR", "Cannot impersonate", 1);
    const struct {
        const char* name;
        const char* client;
        const char* password;
        // A null client with a macro fails before any check and logs one failed-download line. The
        // refused user, with a password so that the check runs, logs none.
        size_t failedLines;
    } cases[] = {{"null client with a macro", nullptr, "", 1}, {"user refused", "c1", "pw", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case, so the lines from one case are not counted in the next.
        CapturingDebugLog log(1);
        ConnectRawSender();
        WireRecord sent;
        sent.fileName = "a.txt";
        sent.destDir = "%OVTEMP%";
        kwsFilexferRequest record{};
        CJyError error = ReceiveFromRawSender(sent, record, c.client, "someone", c.password);
        EXPECT_TRUE(error.IsError());
        size_t failed = 0;
        for (const std::string& text : kwtest::LogTexts(log, -1))
            failed += text.rfind("Failed to download file. Error:[", 0) == 0 ? 1 : 0;
        EXPECT_EQ(failed, c.failedLines);
        EndPair();
    }
}

TEST_F(PutFileTest, EmptyDestinationUsesTheDefaultDirectory)
{
    const std::string in = m_files / "var-in";
    const struct {
        bool withSetting;
        std::string fileName;
        std::string stored;
    } cases[] = {
        {false, m_files / "direct.txt", m_files / "direct.txt"},
        {true, "a.txt", in + "/a.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // Set only in the second case and never cleared, so the order of the cases matters.
        if (c.withSetting)
            SetString("Session", "dFILEXFERDIR", in + "/");
        ConnectRawSender();
        WireRecord sent;
        sent.fileName = c.fileName;
        kwsFilexferRequest record{};
        CJyError error = ReceiveFromRawSender(sent, record, "c1");
        EXPECT_FALSE(error.IsError()) << error.AsString();
        EXPECT_TRUE(Exists(c.stored));
        EndPair();
    }
}

// ---- The impersonated user's access check.

TEST_F(PutFileTest, AccessCheckDecidesByExitCodeAndStandardError)
{
    // Each case sets the program's exit code, its standard-error text, or the signal that kills
    // it. Exit 0 allows. Exit 1 refuses only when the text names impersonation or writing. 126,
    // 127 and a kill refuse.
    const struct {
        const char* name;
        const char* rc;
        const char* standardError;
        const char* signal;
        bool allowed;
    } cases[] = {
        {"exit 0", "0", nullptr, nullptr, true},
        {"cannot impersonate", "1", "kw_check_access: Cannot impersonate user", nullptr, false},
        {"cannot write", "1", "kw_check_access: u cannot write to the folder", nullptr, false},
        {"other failure", "1", "something else went wrong", nullptr, true},
        {"not executable", "126", nullptr, nullptr, false},
        {"not found by the shell", "127", nullptr, nullptr, false},
        {"killed", nullptr, nullptr, "9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.rc != nullptr ? setenv("KW_CHECK_ACCESS_RC", c.rc, 1) : unsetenv("KW_CHECK_ACCESS_RC");
        c.standardError != nullptr ? setenv("KW_CHECK_ACCESS_STDERR", c.standardError, 1)
                                   : unsetenv("KW_CHECK_ACCESS_STDERR");
        c.signal != nullptr ? setenv("KW_CHECK_ACCESS_SIGNAL", c.signal, 1) : unsetenv("KW_CHECK_ACCESS_SIGNAL");
        ::unlink((m_files / "check.log").c_str());
        const std::string in = m_files / "in";
        ConnectRawSender();
        WireRecord sent;
        // A name per case, so a file stored by an allowed case cannot make a later refused case
        // look stored.
        sent.fileName = std::string(c.name) + ".txt";
        sent.destDir = in;
        kwsFilexferRequest record{};
        WireRecord answer;
        CJyError error = ReceiveFromRawSender(sent, record, "c1", "someone", "pw", nullptr, &answer);
        const auto runs = CheckRuns();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0], (std::vector<std::string>{"kw_check_access", "someone", in + "/" + sent.fileName}));
        if (c.allowed) {
            EXPECT_FALSE(error.IsError()) << error.AsString();
            EXPECT_EQ(answer.status, 1);
            EXPECT_TRUE(Exists(in + "/" + sent.fileName));
        } else {
            // A refused check answers with status 13, which the sender reports as "User
            // impersonation failed", and fails with Win32 error 774. No file is stored.
            EXPECT_EQ(answer.status, 13);
            EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774));
            EXPECT_NE(error.AsString().find("Impersonation failed while receiving the file. Connection:["),
                      std::string::npos)
                << error.AsString();
            EXPECT_FALSE(Exists(in + "/" + sent.fileName));
        }
        EndPair();
    }
}

TEST_F(PutFileTest, AccessCheckThatCannotStartRefuses)
{
    // The program cannot be found, and a check that cannot start refuses the same way a failed one
    // does.
    setenv("PATH", "/nonexistent-folder", 1);
    ConnectRawSender();
    WireRecord sent;
    sent.fileName = "a.txt";
    sent.destDir = m_files / "in";
    kwsFilexferRequest record{};
    WireRecord answer;
    CJyError error = ReceiveFromRawSender(sent, record, "c1", "someone", "pw", nullptr, &answer);
    EXPECT_EQ(answer.status, 13);
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774)) << error.AsString();
    EXPECT_FALSE(Exists(m_files / "in/a.txt"));
}

TEST_F(PutFileTest, NoAccessCheckWithoutAPassword)
{
    // The check would refuse if it ran, but with no password it never runs and the file is
    // accepted.
    setenv("KW_CHECK_ACCESS_RC", "1", 1);
    setenv("KW_CHECK_ACCESS_STDERR", "Cannot impersonate", 1);
    ConnectRawSender();
    WireRecord sent;
    sent.fileName = "a.txt";
    sent.destDir = m_files / "in";
    kwsFilexferRequest record{};
    WireRecord answer;
    CJyError error = ReceiveFromRawSender(sent, record, "c1", "someone", "", nullptr, &answer);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(answer.status, 1);
    EXPECT_TRUE(CheckRuns().empty());
}

TEST_F(PutFileTest, DestinationPathReachesTheCheckAsOneArgument)
{
    setenv("KW_CHECK_ACCESS_RC", "1", 1);
    setenv("KW_CHECK_ACCESS_STDERR", "cannot write to it", 1);
    const std::string marker = m_files / "x";
    // The folder name holds quotes, a semicolon and a touch command. The check must get the whole
    // path as one argument, and the marker file must not appear.
    const std::string destDir = m_files / ("in\"; touch " + marker + "; \"");
    ConnectRawSender();
    WireRecord sent;
    sent.fileName = "a.txt";
    sent.destDir = destDir;
    kwsFilexferRequest record{};
    WireRecord answer;
    CJyError error = ReceiveFromRawSender(sent, record, "c1", "someone", "pw", nullptr, &answer);
    // The program's "cannot write" refusal still applies, so the answer is 13 with the path passed
    // unchanged.
    EXPECT_EQ(answer.status, 13);
    const auto runs = CheckRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], (std::vector<std::string>{"kw_check_access", "someone", destDir + "/a.txt"}));
    EXPECT_FALSE(Exists(marker));
}

}  // namespace put_file_test
