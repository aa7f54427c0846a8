// The block-compare and the delta file transfer against a peer that stops answering part way:
// each side ends at its time-out with a failure and still sends its closing message. The test
// plays the peer on the raw end of a loopback pair.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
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
constexpr int kTimeout = 2;
constexpr size_t kShaBlock = 32768;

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

// The receiver has sent all its checksums and had one piece of data when the sender falls
// silent; the sender has had one checksum group and sent the block it changed when the receiver
// falls silent.
TEST_F(TransferSilentPeerTest, BlockCompareEndsOnBothSidesWhenThePeerFallsSilent)
{
    {
        SCOPED_TRACE("silent sender");
        CapturingDebugLog log(10);
        Connect(false, true);
        b->m_state = CKwNetwork::ATTACHED;
        const std::string destination = m_files / "stored";
        WriteFile(destination, Noise(kShaBlock, 3));
        const std::string piece = std::string(8, '\0') + "fresh";
        RunAgainstSilentPeer(
            m_a,
            [&] {
                bool timedOut = false;
                m_outcome.result = b->receiveFileCommonSHA(destination.c_str(), m_outcome.record, kTimeout, timedOut);
            },
            [&] {
                ReadUntil(m_a, KWS_PM_FILEXFER_SHA_END);
                WriteRaw(m_a, HeaderBytes(KWS_PM_FILEXFER_SHA_DATA, 0, static_cast<uint32_t>(piece.size())) + piece);
            });
        EXPECT_EQ(m_outcome.result, 0);
        EXPECT_EQ(m_outcome.record.eStatus, 9);
        const Frame answer = ReadUntil(m_a, KWS_PM_FILEXFER_END_RSP);
        EXPECT_EQ(answer.header.messageType, KWS_PM_FILEXFER_END_RSP);
        EXPECT_EQ(StatusOf(answer), 9);
        EXPECT_TRUE(Holds(kwtest::LogTexts(log, -1), "Couldn't receive next message"));
        EndPair();
    }
    {
        SCOPED_TRACE("silent receiver");
        CapturingDebugLog log(10);
        Connect(true, false);
        a->m_state = CKwNetwork::ATTACHED;
        const std::string source = m_files / "source";
        WriteFile(source, Noise(2 * kShaBlock, 5));
        // Checksums that match no block: the first block travels, the second waits for more.
        const std::string group = Be32Bytes(static_cast<uint32_t>(kShaBlock)) +
                                  Be32Bytes(static_cast<uint32_t>(kShaBlock)) + Opaque(std::string(32, 's')) +
                                  Opaque(std::string(4, 'c'));
        Frame end;
        RunAgainstSilentPeer(
            m_b,
            [&] {
                bool timedOut = false;
                m_outcome = Outcome{};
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
    }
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
