// The block-compare and the delta file transfer against a peer that stops answering part way.
// Where a side waits for an answer the peer owes on every pass, it ends at its time-out with a
// failure and still sends its closing message. The block-compare receiver, whose sender owes
// nothing while it compares the blocks it was given, waits that silence out and fails only when
// the connection goes. The test plays the peer on the raw end of a loopback pair.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/CapturingDebugLog.h"
#include "common/TempFolder.h"
#include "crypto/CryptoTestUtil.h"
#include "session/FilexferTestFiles.h"
#include "session/LogTexts.h"
#include "session/SessionPairFixture.h"
#include "session/kwsFilexferTables.h"

namespace transfer_silent_peer_test {

using namespace filexfertest;

// Short, so that the silence is over soon; nothing depends on how long it really lasts.
constexpr int kTimeout = 1;
constexpr size_t kShaBlock = 32768;
// The session's trace (level 11) of a receive whose wait ended without a message.
const char kWaitEnded[] = "CheckDataWaiting is failed";

std::string Be32Bytes(uint32_t value)
{
    std::string bytes(4, '\0');
    PutBe32(bytes, 0, value);
    return bytes;
}

std::string Opaque(const std::string& bytes)
{
    return Be32Bytes(static_cast<uint32_t>(bytes.size())) + bytes + std::string((4 - bytes.size() % 4) % 4, '\0');
}

struct Outcome {
    int result = -1;
    kwsFilexferRequest record{};
};

bool Holds(const std::vector<std::string>& lines, const std::string& text)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// The first line that holds text; empty when none does.
std::string LineWith(const std::vector<std::string>& lines, const std::string& text)
{
    const auto found = std::find_if(lines.begin(), lines.end(),
                                    [&](const std::string& line) { return line.find(text) != std::string::npos; });
    return found != lines.end() ? *found : std::string();
}

size_t LinesWith(CapturingDebugLog& log, const std::string& text)
{
    size_t count = 0;
    for (const CapturedLine& line : log.Lines())
        count += line.text.find(text) != std::string::npos;
    return count;
}

// Returns once log holds more than count lines with text; fails the test when the hang guard runs
// out first.
void AwaitMoreLines(CapturingDebugLog& log, const std::string& text, size_t count)
{
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(kwtest::kRawTimeout);
    while (LinesWith(log, text) <= count) {
        if (std::chrono::steady_clock::now() > guard) {
            ADD_FAILURE() << "no further line with \"" << text << "\"";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

class TransferSilentPeerTest : public kwtest::SessionPairFixture {
protected:
    void SetUp() override
    {
        SessionPairFixture::SetUp();
        ::umask(022);
        // The block digests come from the crypto library, found in the working folder.
        KwcStatic::unloadForTest();
        cryptotest::placeLibrary(m_library.path());
        ASSERT_EQ(0, ::chdir(m_library.path().c_str()));
    }

    // Runs transfer on a thread of its own while script plays the peer on peerEnd, and returns
    // once the transfer has ended; after its script the peer stays silent. A transfer still
    // running after the hang guard is stopped by shutting the peer's end, and fails the test.
    template <class Transfer, class Script>
    void RunAgainstSilentPeer(const CJySocket& peerEnd, Transfer transfer, Script script)
    {
        std::future<void> done = std::async(std::launch::async, transfer);
        script();
        if (done.wait_for(std::chrono::seconds(kwtest::kRawTimeout)) != std::future_status::ready) {
            ::shutdown(peerEnd.GetDescriptor(), SHUT_RDWR);
            done.wait();
            ADD_FAILURE() << "the transfer went on waiting for a silent peer";
        }
    }

    // Runs the block-compare receiver of session b against copy, stored under the returned path,
    // while script plays the sender on m_a; m_outcome holds what the receiver gave back.
    template <class Script>
    std::string ReceiveFromRawSender(const std::string& copy, Script script)
    {
        Connect(false, true);
        b->m_state = CKwNetwork::ATTACHED;
        const std::string destination = m_files / "stored";
        WriteFile(destination, copy);
        m_outcome = Outcome{};
        RunAgainstSilentPeer(
            m_a,
            [&] {
                bool timedOut = false;
                m_outcome.result = b->receiveFileCommonSHA(destination.c_str(), m_outcome.record, kTimeout, timedOut);
            },
            script);
        return destination;
    }

    // Frames from end until one of type last, which is returned; an empty frame when the
    // connection ends first.
    static Frame ReadUntil(const CJySocket& end, uint32_t last)
    {
        for (;;) {
            const std::string head = ReadRaw(end, 24);
            if (head.size() != 24)
                return Frame{};
            Frame frame;
            frame.header = DecodeHeader(head);
            frame.body = ReadRaw(end, frame.header.netLen);
            if (frame.header.messageType == last)
                return frame;
        }
    }

    // The status of an END_REQ or END_RSP body; -1 for a body that is no request record.
    static int64_t StatusOf(const Frame& frame)
    {
        return frame.body.size() == kRecordBytes ? static_cast<int32_t>(Be32(frame.body, kStatusAt)) : -1;
    }

    kwtest::CurrentFolderGuard m_restore;
    kwtest::TempFolder m_library;
    kwtest::TempFolder m_files;
    Outcome m_outcome;
};

// After its last checksum the receiver waits for a sender that is still comparing blocks, however
// many of its time-outs that takes: the sender then sends a changed piece and its end, and the
// transfer succeeds.
TEST_F(TransferSilentPeerTest, BlockCompareReceiverWaitsForASenderStillComparing)
{
    CapturingDebugLog log(11);
    const std::string copy = Noise(2 * kShaBlock, 3);
    const std::string piece = std::string(8, '\0') + "fresh";
    const std::string destination = ReceiveFromRawSender(copy, [&] {
        ReadUntil(m_a, KWS_PM_FILEXFER_SHA_END);
        // Every wait that ended so far was a poll while checksums were still going out: the next
        // one is the receiver's wait for the sender, run out.
        AwaitMoreLines(log, kWaitEnded, LinesWith(log, kWaitEnded));
        WriteRaw(m_a, HeaderBytes(KWS_PM_FILEXFER_SHA_DATA, 0, static_cast<uint32_t>(piece.size())) + piece);
        WriteRaw(m_a, HeaderBytes(KWS_PM_FILEXFER_END_REQ, 0, kRecordBytes) + RecordBytes(copy.size(), 0));
    });
    EXPECT_EQ(m_outcome.result, 1);
    EXPECT_EQ(m_outcome.record.eStatus, 0);
    EXPECT_EQ(m_outcome.record.ulFileSizeBytes, copy.size());
    const Frame answer = ReadUntil(m_a, KWS_PM_FILEXFER_END_RSP);
    EXPECT_EQ(answer.header.messageType, KWS_PM_FILEXFER_END_RSP);
    EXPECT_EQ(StatusOf(answer), 0);
    EXPECT_TRUE(ReadFile(destination) == "fresh" + copy.substr(5)) << "the stored file is not the sender's";
    EXPECT_FALSE(Holds(kwtest::LogTexts(log, -1), "Couldn't receive next message"));
}

// The sender's connection closes or is reset while the receiver waits for it after its last
// checksum: the receiver fails at once with a failed receive, not a time-out, and keeps its copy
// as it was.
TEST_F(TransferSilentPeerTest, BlockCompareReceiverFailsAtOnceWhenTheConnectionGoes)
{
    const struct {
        const char* name;
        bool reset;
        const char* cause;
    } cases[] = {
        {"closed", false, "Connection has been lost"},
        {"reset", true, "Connection reset by peer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingDebugLog log(10);
        const std::string copy = Noise(2 * kShaBlock, 3);
        const std::string destination = ReceiveFromRawSender(copy, [&] {
            ReadUntil(m_a, KWS_PM_FILEXFER_SHA_END);
            if (c.reset) {
                // Closing with a zero linger time resets the connection.
                const linger now = {1, 0};
                ASSERT_EQ(0, ::setsockopt(m_a.GetDescriptor(), SOL_SOCKET, SO_LINGER, &now, sizeof now));
            }
            m_a.Close();
        });
        EXPECT_EQ(m_outcome.result, 0);
        EXPECT_EQ(m_outcome.record.eStatus, 9);
        EXPECT_TRUE(Holds(kwtest::LogTexts(log, -1), "Couldn't receive next message"));
        const std::string failed = LineWith(kwtest::LogTexts(log, 0), "ReceiveMessage is failed. Error:[");
        EXPECT_NE(failed.find(c.cause), std::string::npos) << failed;
        EXPECT_EQ(failed.find("Timed out"), std::string::npos) << failed;
        EXPECT_TRUE(ReadFile(destination) == copy) << "the copy changed";
        EndPair();
    }
}

// After its last checksum the receiver's wait runs out in the middle of a message: the header and
// part of a changed piece came, the rest did not. What follows in the stream is no longer a
// header, so the receiver fails at once, as for a closed connection, and takes none of the rest
// for a message of its own.
TEST_F(TransferSilentPeerTest, BlockCompareReceiverFailsAtOnceWhenItsWaitEndsInTheMiddleOfAMessage)
{
    CapturingDebugLog log(11);
    const std::string copy = Noise(2 * kShaBlock, 3);
    const std::string piece = std::string(8, '\0') + "fresh piece";
    const std::string data = HeaderBytes(KWS_PM_FILEXFER_SHA_DATA, 0, static_cast<uint32_t>(piece.size())) + piece;
    const std::string destination = ReceiveFromRawSender(copy, [&] {
        ReadUntil(m_a, KWS_PM_FILEXFER_SHA_END);
        const size_t waits = LinesWith(log, kWaitEnded);
        WriteRaw(m_a, data.substr(0, 24 + 4));
        // The rest comes once the receiver has failed, or has waited once more for a message.
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(kwtest::kRawTimeout);
        while (LinesWith(log, "ReceiveMessage is failed") == 0 && LinesWith(log, kWaitEnded) == waits &&
               std::chrono::steady_clock::now() < guard)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        WriteRaw(m_a, data.substr(24 + 4));
        WriteRaw(m_a, HeaderBytes(KWS_PM_FILEXFER_END_REQ, 0, kRecordBytes) + RecordBytes(copy.size(), 0));
    });
    EXPECT_EQ(m_outcome.result, 0);
    EXPECT_EQ(m_outcome.record.eStatus, 9);
    EXPECT_TRUE(Holds(kwtest::LogTexts(log, -1), "Couldn't receive next message"));
    const std::string failed = LineWith(kwtest::LogTexts(log, 0), "ReceiveMessage is failed. Error:[");
    EXPECT_NE(failed.find("Timed out receiving bytes in the middle of a message"), std::string::npos) << failed;
    EXPECT_EQ(failed.find("Bad version"), std::string::npos) << failed;
    EXPECT_TRUE(ReadFile(destination) == copy) << "the copy changed";
}

// The sender has had one checksum group and sent the block it changed when the receiver falls
// silent: the next checksums are owed on every pass, so the sender ends at its time-out.
TEST_F(TransferSilentPeerTest, BlockCompareSenderEndsWhenTheReceiverFallsSilent)
{
    CapturingDebugLog log(10);
    Connect(true, false);
    a->m_state = CKwNetwork::ATTACHED;
    const std::string source = m_files / "source";
    WriteFile(source, Noise(2 * kShaBlock, 5));
    // Checksums that match no block: the first block travels, the second waits for more.
    const std::string group = Be32Bytes(static_cast<uint32_t>(kShaBlock)) + Be32Bytes(static_cast<uint32_t>(kShaBlock)) +
                              Opaque(std::string(32, 's')) + Opaque(std::string(4, 'c'));
    Frame end;
    RunAgainstSilentPeer(
        m_b,
        [&] {
            bool timedOut = false;
            m_outcome.result = a->sendFileCommonSHA(source.c_str(), m_outcome.record, kTimeout, timedOut);
        },
        [&] {
            WriteRaw(m_b, HeaderBytes(KWS_PM_FILEXFER_SHA, 0, static_cast<uint32_t>(group.size())) + group);
            end = ReadUntil(m_b, KWS_PM_FILEXFER_END_REQ);
        });
    EXPECT_EQ(m_outcome.result, 0);
    EXPECT_EQ(m_outcome.record.eStatus, 9);
    EXPECT_EQ(end.header.messageType, KWS_PM_FILEXFER_END_REQ);
    EXPECT_EQ(StatusOf(end), 9);
    if (end.body.size() == kRecordBytes) {
        EXPECT_EQ(RecordSize(end.body), 2 * kShaBlock);
    }
    EXPECT_TRUE(Holds(kwtest::LogTexts(log, -1), "Couldn't receive next message"));
    const std::string failed = LineWith(kwtest::LogTexts(log, 0), "Failed to receive message. Error:[");
    EXPECT_NE(failed.find("Timed out"), std::string::npos) << failed;
}

// The receiver has had one piece of literal data when the sender falls silent; the sender has
// sent its whole file and END_REQ when the receiver falls silent.
TEST_F(TransferSilentPeerTest, DeltaEndsOnBothSidesWhenThePeerFallsSilent)
{
    {
        SCOPED_TRACE("silent sender");
        CapturingDebugLog log(10);
        Connect(false, true);
        b->m_state = CKwNetwork::ATTACHED;
        const std::string destination = m_files / "stored";
        WriteFile(destination, "earlier");
        RunAgainstSilentPeer(
            m_a,
            [&] {
                bool timedOut = false;
                m_outcome.result = b->receiveFileCommonRSync(destination.c_str(), m_outcome.record, kTimeout, timedOut);
            },
            [&] {
                ReadUntil(m_a, KWS_PM_FILEXFER_RSYNC);
                WriteRaw(m_a, HeaderBytes(KWS_PM_FILEXFER_RSYNC_DATA, KWS_HDR_RAW, 5) + "fresh");
            });
        EXPECT_EQ(m_outcome.result, 0);
        EXPECT_EQ(m_outcome.record.eStatus, 9);
        const Frame answer = ReadUntil(m_a, KWS_PM_FILEXFER_END_RSP);
        EXPECT_EQ(answer.header.messageType, KWS_PM_FILEXFER_END_RSP);
        EXPECT_EQ(StatusOf(answer), 9);
        // The old copy stays whole and the file being built is gone.
        EXPECT_EQ(ReadFile(destination), "earlier");
        EXPECT_NE(::access((destination + ".tmp").c_str(), F_OK), 0);
        EXPECT_TRUE(Holds(kwtest::LogTexts(log, -1), "Couldn't receive next message"));
        const std::string failed = LineWith(kwtest::LogTexts(log, -1), "Couldn't receive next message. Error:[");
        EXPECT_NE(failed.find("Timed out"), std::string::npos) << failed;
        EndPair();
    }
    {
        SCOPED_TRACE("silent receiver");
        CapturingDebugLog log(10);
        Connect(true, false);
        a->m_state = CKwNetwork::ATTACHED;
        const std::string source = m_files / "source";
        WriteFile(source, Noise(100000, 7));
        // No signatures: the whole file travels as literal data.
        const std::string none = std::string(12, '\0') + Opaque("") + Opaque("");
        Frame end;
        RunAgainstSilentPeer(
            m_b,
            [&] {
                bool timedOut = false;
                m_outcome = Outcome{};
                m_outcome.result = a->sendFileCommonRSync(source.c_str(), m_outcome.record, kTimeout, timedOut);
            },
            [&] {
                WriteRaw(m_b, HeaderBytes(KWS_PM_FILEXFER_RSYNC, 0, static_cast<uint32_t>(none.size())) + none);
                end = ReadUntil(m_b, KWS_PM_FILEXFER_END_REQ);
            });
        EXPECT_EQ(m_outcome.result, 0);
        EXPECT_EQ(end.header.messageType, KWS_PM_FILEXFER_END_REQ);
        EXPECT_TRUE(Holds(kwtest::LogTexts(log, -1), "Error while expecting KWS_PM_FILEXFER_END_RSP message."));
    }
}

}  // namespace transfer_silent_peer_test
