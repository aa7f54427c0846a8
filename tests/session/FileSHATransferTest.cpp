// The block-compare file transfer between two sessions over loopback TCP: which messages travel
// for identical, shorter, longer, changed and missing copies, and what the receiver stores; the
// checksum groups on the wire; malformed checksum messages and failures on either side with the
// end exchange that follows them.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/CapturingDebugLog.h"
#include "common/TempFolder.h"
#include "crypto/CryptoTestUtil.h"
#include "crypto/Kwc.h"
#include "foundation/CJyUTFOSAPI.h"
#include "foundation/FXErrorUtil.h"
#include "session/KwNetwork_FilePlain.h"
#include "session/KwnConnectionStats.h"
#include "session/FilexferTestFiles.h"
#include "session/LogTexts.h"
#include "session/SessionPairFixture.h"
#include "session/kwsFilexferTables.h"

namespace file_sha_transfer_test {

using namespace filexfertest;

constexpr int kTimeout = 120;
constexpr size_t kBlock = 32768;

// The entries of a folder but "." and "..".
int FilesIn(const std::string& folder)
{
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr)
        return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(listing))
        count += std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0;
    ::closedir(listing);
    return count;
}

mode_t ModeOf(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

std::string Be32Bytes(uint32_t value)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>(value >> (24 - 8 * i));
    return bytes;
}

std::string Hex(const std::string& bytes)
{
    return Kwc::bin2hex(bytes.data(), static_cast<int>(bytes.size()));
}

// A checksum message as a receiver encodes it: block size, group size, then the two opaques.
std::string ShaBody(int32_t blockSize, int32_t groupSize, const std::string& sha, const std::string& crc)
{
    auto opaque = [](const std::string& bytes) {
        return Be32Bytes(static_cast<uint32_t>(bytes.size())) + bytes + std::string((4 - bytes.size() % 4) % 4, '\0');
    };
    return Be32Bytes(static_cast<uint32_t>(blockSize)) + Be32Bytes(static_cast<uint32_t>(groupSize)) + opaque(sha) +
           opaque(crc);
}

// A checksum group decoded from the wire.
struct Group {
    int32_t blockSize;
    int32_t groupSize;
    std::string sha;
    std::string crc;
};

Group DecodeGroup(const std::string& body)
{
    Group group{static_cast<int32_t>(Be32(body, 0)), static_cast<int32_t>(Be32(body, 4)), {}, {}};
    const uint32_t shaLength = Be32(body, 8);
    group.sha = body.substr(12, shaLength);
    const size_t crcAt = 12 + ((shaLength + 3) & ~3u);
    group.crc = body.substr(crcAt + 4, Be32(body, crcAt));
    return group;
}

CJyError RefuseEveryModeChange(const char*, mode_t)
{
    return FXErrorUtil::ErrorErrNo(FXLOC, EPERM, "mode change refused by the test");
}

struct Side {
    int result = -1;
    kwsFilexferRequest record{};
};

class FileSHATransferTest : public kwtest::SessionPairFixture {
protected:
    void SetUp() override
    {
        SessionPairFixture::SetUp();
        ::umask(022);
        // The digests come from the crypto library, found in the working folder.
        KwcStatic::unloadForTest();
        cryptotest::placeLibrary(m_library.path());
        ASSERT_EQ(0, chdir(m_library.path().c_str()));
    }

    void TearDown() override
    {
        CKwNetwork::captureStats = false;
        (void)SetFilePlainChmodForTest(nullptr);
        SessionPairFixture::TearDown();
    }

    void ConnectBoth()
    {
        Connect(true, true);
        a->m_state = CKwNetwork::ATTACHED;
        b->m_state = CKwNetwork::ATTACHED;
        // Count the messages each session sends (a new session reads the switch from its
        // settings, so it is set once both stand).
        CKwNetwork::captureStats = true;
    }

    // Sends source from a into b's destination; the receiver runs on its own thread.
    void Transfer(const std::string& source, const std::string& destination, int32_t action = 0x8)
    {
        std::thread receiver([&] {
            received.record = kwsFilexferRequest{};
            received.record.eWriteAction = action;
            received.record.eFileType = 0x10 | 0x40;
            bool timedOut = false;
            received.result = b->receiveFileCommonSHA(destination.c_str(), received.record, kTimeout, timedOut);
        });
        bool timedOut = false;
        sent.record = kwsFilexferRequest{};
        sent.result = a->sendFileCommonSHA(source.c_str(), sent.record, kTimeout, timedOut);
        receiver.join();
    }

    // Messages of a type a session put on the wire.
    static uint32_t Sent(const std::unique_ptr<CKwNetwork>& session, uint32_t type)
    {
        const KwnMsg* entry = session->m_stats->LookupMsg(CKwNetwork::DATA_FORMAT_XDR, type);
        return entry != nullptr ? entry->sent : 0;
    }

    kwtest::CurrentFolderGuard m_restore;
    kwtest::TempFolder m_library;
    kwtest::TempFolder m_files;
    Side sent;
    Side received;
};

// The register starts at all ones and is not complemented; the value travels big-endian. Groups
// hold at most 16 blocks, each with the byte count it covers.
TEST_F(FileSHATransferTest, ReceiverSendsChecksumGroupsOfItsCopy)
{
    const struct {
        std::string copy;
        std::vector<int32_t> groups;
    } cases[] = {
        {"123456789", {9}},
        {Noise(17 * kBlock + 5, 3), {16 * 32768, 32768 + 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.copy.size());
        Connect(false, true);
        b->m_state = CKwNetwork::ATTACHED;
        const std::string destination = m_files / "stored";
        WriteFile(destination, c.copy);
        std::thread receiver([&] {
            received.record = kwsFilexferRequest{};
            received.record.eWriteAction = 0x8;
            bool timedOut = false;
            received.result = b->receiveFileCommonSHA(destination.c_str(), received.record, kTimeout, timedOut);
        });
        std::vector<Group> groups;
        for (;;) {
            const Frame frame = ReadFrame(m_a);
            if (frame.header.messageType == KWS_PM_FILEXFER_SHA_END) {
                EXPECT_EQ(frame.body, std::string(8, '\0'));
                break;
            }
            ASSERT_EQ(frame.header.messageType, KWS_PM_FILEXFER_SHA);
            groups.push_back(DecodeGroup(frame.body));
        }
        WriteRaw(m_a, HeaderBytes(KWS_PM_FILEXFER_END_REQ, 0, kRecordBytes) + RecordBytes(c.copy.size(), 0));
        const Frame answer = ReadFrame(m_a);
        receiver.join();

        ASSERT_EQ(groups.size(), c.groups.size());
        size_t at = 0;
        for (size_t g = 0; g < groups.size(); ++g) {
            EXPECT_EQ(groups[g].blockSize, 32768);
            EXPECT_EQ(groups[g].groupSize, c.groups[g]);
            const size_t blocks = (static_cast<size_t>(c.groups[g]) + kBlock - 1) / kBlock;
            ASSERT_EQ(groups[g].crc.size(), 4 * blocks);
            ASSERT_EQ(groups[g].sha.size(), 32 * blocks);
            for (size_t i = 0; i < blocks; ++i, at += kBlock) {
                const std::string bytes = c.copy.substr(at, kBlock);
                const KwcBucket digest = Kwc::sha256(bytes.data(), static_cast<int>(bytes.size()));
                EXPECT_EQ(groups[g].sha.substr(32 * i, 32),
                          std::string(reinterpret_cast<const char*>(digest.data()), 32));
            }
        }
        if (c.copy == "123456789") {
            EXPECT_EQ(Hex(groups[0].crc), "340bc6d9");
            EXPECT_EQ(Hex(groups[0].sha), "15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225");
        }
        EXPECT_EQ(answer.header.messageType, KWS_PM_FILEXFER_END_RSP);
        EXPECT_EQ(Be32(answer.body, kStatusAt), 0u);
        EXPECT_EQ(received.result, 1);
        EXPECT_TRUE(ReadFile(destination) == c.copy);
        EndPair();
    }
}

// What travels for each kind of copy, and that the result is the source byte for byte.
TEST_F(FileSHATransferTest, OnlyChangedBlocksAndTheTailTravel)
{
    const std::string mib = Noise(1u << 20, 11);
    std::string oneChanged = Noise(40 * kBlock, 12);
    std::string changedSource = oneChanged;
    changedSource[23 * kBlock + 100] ^= 0x5A;
    const std::string fifty = Noise(50000, 13);
    const std::string longCopy = Noise(2u << 20, 14);

    const struct {
        const char* name;
        std::string source;
        bool copyExists;
        std::string copy;
        int32_t action;
        uint32_t shaMessages;
        uint32_t dataMessages;
        std::vector<std::string> dataTraces;
    } cases[] = {
        {"identical", mib, true, mib, 0x8, 2, 0, {}},
        {"no copy", Noise(200000, 15), false, "", 0x8, 0, 4,
         {"=> DATA, offset=0, size=65504", "=> DATA, offset=196512, size=3488"}},
        // A new temporary file is an empty copy whatever the destination holds.
        {"temporary file", mib, true, mib, 0x8 | 0x10, 0, 17, {"=> DATA, offset=1048064, size=512"}},
        // The second checksum covers 7,232 bytes; the block compared with it is 17,232 long.
        {"shorter copy", fifty, true, fifty.substr(0, 40000), 0x8, 1, 1, {"=> DATA, offset=32768, size=17232"}},
        {"one block changed", changedSource, true, oneChanged, 0x8, 3, 1, {"=> DATA, offset=753664, size=32768"}},
        {"longer copy", longCopy.substr(0, 3 * kBlock), true, longCopy, 0x8, -1u, 0, {}},
        {"empty source", "", true, longCopy, 0x8, -1u, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingDebugLog log(10);
        ConnectBoth();
        const std::string source = m_files / "source";
        const std::string destination = m_files / "stored";
        WriteFile(source, c.source);
        ::unlink(destination.c_str());
        if (c.copyExists) {
            WriteFile(destination, c.copy);
            ::chmod(destination.c_str(), 0600);
        }
        Transfer(source, destination, c.action);

        EXPECT_EQ(sent.result, 1);
        EXPECT_EQ(received.result, 1);
        EXPECT_EQ(sent.record.eStatus, KWS_FX_S_COMPLETED_SUCCESS);
        EXPECT_EQ(received.record.eStatus, KWS_FX_S_COMPLETED_SUCCESS);
        EXPECT_EQ(static_cast<uint64_t>(sent.record.ulFileSizeBytes), c.source.size());
        EXPECT_EQ(static_cast<uint64_t>(received.record.ulFileSizeBytes), c.source.size());
        EXPECT_TRUE(ReadFile(destination) == c.source);
        EXPECT_EQ(ModeOf(destination), 0644u);
        EXPECT_EQ(FilesIn(m_files.path()), 2);
        EXPECT_EQ(Sent(a, KWS_PM_FILEXFER_SHA_DATA), c.dataMessages);
        EXPECT_EQ(Sent(a, KWS_PM_FILEXFER_END_REQ), 1u);
        EXPECT_EQ(Sent(b, KWS_PM_FILEXFER_END_RSP), 1u);
        // How many checksums of a copy longer than the source go out depends on when END_REQ
        // arrives; those the sender did not need are dropped while it waits for END_RSP.
        if (c.shaMessages != -1u) {
            EXPECT_EQ(Sent(b, KWS_PM_FILEXFER_SHA), c.shaMessages);
            EXPECT_EQ(Sent(b, KWS_PM_FILEXFER_SHA_END), 1u);
        }
        const std::vector<std::string> traces = kwtest::LogTexts(log, 10);
        for (const std::string& line : c.dataTraces)
            EXPECT_NE(std::find(traces.begin(), traces.end(), line), traces.end()) << line;
        EXPECT_TRUE(NothingWaiting(m_a));
        EXPECT_TRUE(NothingWaiting(m_b));
        EndPair();
    }
}

// A malformed checksum message ends the sender with status 9; it still sends END_REQ with that
// status and takes the answer, and a receiver's success cannot hide its own failure.
TEST_F(FileSHATransferTest, MalformedChecksumMessagesEndTheSender)
{
    const std::string sha(32, 's');
    const std::string crc(4, 'c');
    const struct {
        const char* name;
        std::string body;
        const char* error;
    } cases[] = {
        {"sha not 8 times crc", ShaBody(32768, 9, sha + sha, crc),
         "Invalid KWS_PM_FILEXFER_SHA received: mismatched array sizes."},
        {"block size 0", ShaBody(0, 9, sha, crc), "Invalid KWS_PM_FILEXFER_SHA received: block size 0."},
        {"block size negative", ShaBody(-5, 9, sha, crc), "Invalid KWS_PM_FILEXFER_SHA received: block size -5."},
        {"block size above 1 MiB", ShaBody((1 << 20) + 1, 9, sha, crc),
         "Invalid KWS_PM_FILEXFER_SHA received: block size 1048577."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingDebugLog log(10);
        Connect(true, false);
        a->m_state = CKwNetwork::ATTACHED;
        const std::string source = m_files / "source";
        WriteFile(source, Noise(100000, 21));
        std::thread sender([&] {
            bool timedOut = false;
            sent.record = kwsFilexferRequest{};
            sent.result = a->sendFileCommonSHA(source.c_str(), sent.record, kTimeout, timedOut);
        });
        WriteRaw(m_b, HeaderBytes(KWS_PM_FILEXFER_SHA, 0, static_cast<uint32_t>(c.body.size())) + c.body);
        const Frame end = ReadFrame(m_b);
        WriteRaw(m_b, HeaderBytes(KWS_PM_FILEXFER_END_RSP, 0, kRecordBytes) + RecordBytes(0, 0));
        sender.join();

        EXPECT_EQ(end.header.messageType, KWS_PM_FILEXFER_END_REQ);
        ASSERT_EQ(end.body.size(), kRecordBytes);
        EXPECT_EQ(Be32(end.body, kStatusAt), 9u);
        EXPECT_EQ(Be32(end.body, kSizeAt + 4), 100000u);
        EXPECT_EQ(sent.result, 0);
        EXPECT_EQ(sent.record.eStatus, 9);
        const std::vector<std::string> errors = kwtest::LogTexts(log, -1);
        EXPECT_NE(std::find(errors.begin(), errors.end(), c.error), errors.end());
        EXPECT_TRUE(NothingWaiting(m_b));
        EndPair();
    }
}

// A receiver that cannot open its file answers at once; the sender stops, sends END_REQ and
// waits for no second answer. The receiver then drains until END_REQ.
TEST_F(FileSHATransferTest, ReceiverOpenFailureStopsTheSender)
{
    CapturingDebugLog log(10);
    ConnectBoth();
    const std::string source = m_files / "source";
    const std::string destination = m_files / "folder";
    WriteFile(source, Noise(300000, 31));
    ASSERT_EQ(0, ::mkdir(destination.c_str(), 0755));
    Transfer(source, destination);
    EXPECT_EQ(received.result, 0);
    EXPECT_EQ(sent.result, 0);
    EXPECT_EQ(received.record.eStatus, KWS_FX_S_OPEN_FAILURE);
    EXPECT_EQ(sent.record.eStatus, KWS_FX_S_OPEN_FAILURE);
    EXPECT_EQ(Sent(a, KWS_PM_FILEXFER_END_REQ), 1u);
    EXPECT_EQ(Sent(b, KWS_PM_FILEXFER_END_RSP), 1u);
    EXPECT_EQ(Sent(a, KWS_PM_FILEXFER_SHA_DATA), 0u);
    EXPECT_TRUE(NothingWaiting(m_a));
    EXPECT_TRUE(NothingWaiting(m_b));
    const std::vector<std::string> errors = kwtest::LogTexts(log, -1);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "Destination reported transmission error."), errors.end());
    const std::string opened = "Failed to open " + destination + " for writing: ";
    EXPECT_NE(std::find_if(errors.begin(), errors.end(),
                           [&](const std::string& line) { return line.compare(0, opened.size(), opened) == 0; }),
              errors.end());
}

// A sender that cannot read its file reports it in END_REQ; the receiver refuses with that
// status and keeps its copy as it was.
TEST_F(FileSHATransferTest, SourceFailureLeavesTheCopyAlone)
{
    CapturingDebugLog log(10);
    ConnectBoth();
    const std::string destination = m_files / "stored";
    const std::string copy = Noise(100000, 41);
    WriteFile(destination, copy);
    Transfer(m_files / "missing", destination);
    EXPECT_EQ(sent.result, 0);
    EXPECT_EQ(received.result, 0);
    EXPECT_EQ(sent.record.eStatus, KWS_FX_S_OPEN_FAILURE);
    EXPECT_EQ(received.record.eStatus, KWS_FX_S_OPEN_FAILURE);
    EXPECT_EQ(static_cast<int64_t>(received.record.ulFileSizeBytes), 0);
    EXPECT_TRUE(ReadFile(destination) == copy);
    EXPECT_TRUE(NothingWaiting(m_a));
    EXPECT_TRUE(NothingWaiting(m_b));
    const std::vector<std::string> errors = kwtest::LogTexts(log, -1);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "Source reported transmission error."), errors.end());
}

// The mode of the placed file cannot be set: status 12, and the file stays in place, since it
// may have replaced an earlier one.
TEST_F(FileSHATransferTest, ModeFailureAfterTheMoveKeepsThePlacedFile)
{
    ConnectBoth();
    const std::string source = m_files / "source";
    const std::string destination = m_files / "stored";
    const std::string bytes = Noise(70000, 51);
    WriteFile(source, bytes);
    WriteFile(destination, "earlier");
    // The working file gets its mode before any data; the placed file is refused.
    (void)SetFilePlainChmodForTest([](const char* path, mode_t mode) -> CJyError {
        const std::string name = path;
        if (name.size() >= 11 && name.compare(name.size() - 11, 11, ".inprogress") == 0)
            return CJyUTFOSAPI::chmod(path, mode);
        return RefuseEveryModeChange(path, mode);
    });
    Transfer(source, destination, 0x8 | 0x10);
    EXPECT_EQ(received.result, 0);
    EXPECT_EQ(sent.result, 0);
    EXPECT_EQ(received.record.eStatus, 12);
    EXPECT_EQ(sent.record.eStatus, 12);
    EXPECT_TRUE(ReadFile(destination) == bytes);
    EXPECT_EQ(FilesIn(m_files.path()), 2);
}

// A receiver that fails in the exchange answers at once with its status and then drops what the
// sender still sends until its END_REQ; the file keeps what was written before the failure.
TEST_F(FileSHATransferTest, ReceiverRefusesBadMessagesAndDrainsToTheEnd)
{
    const std::string dataAt0 = std::string(8, '\0') + "fresh";
    const struct {
        const char* name;
        std::string frame;
        int32_t status;
        const char* error;
        const char* stored;
    } cases[] = {
        {"data without its offset", HeaderBytes(KWS_PM_FILEXFER_SHA_DATA, 0, 4) + "abcd", 9,
         "Invalid KWS_PM_FILEXFER_SHA_DATA received: no offset.", "earlier"},
        {"another method's data", HeaderBytes(KWS_PM_FILEXFER_DATA_REQ, KWS_HDR_RAW, 3) + "abc", 9,
         "Unexpected message received: KWS_PM_FILEXFER_DATA_REQ", "earlier"},
        // The sender's own failure: its status is the answer; the file is not cut.
        {"sender failed", HeaderBytes(KWS_PM_FILEXFER_END_REQ, 0, kRecordBytes) + RecordBytes(5, 6), 6,
         "Source reported transmission error.", "fresher"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingDebugLog log(10);
        Connect(false, true);
        b->m_state = CKwNetwork::ATTACHED;
        const std::string destination = m_files / "stored";
        WriteFile(destination, "earlier");
        std::thread receiver([&] {
            received.record = kwsFilexferRequest{};
            bool timedOut = false;
            received.result = b->receiveFileCommonSHA(destination.c_str(), received.record, kTimeout, timedOut);
        });
        while (ReadFrame(m_a).header.messageType != KWS_PM_FILEXFER_SHA_END) {
        }
        const bool endsItself = c.status == 6;
        if (endsItself)
            WriteRaw(m_a, HeaderBytes(KWS_PM_FILEXFER_SHA_DATA, 0, static_cast<uint32_t>(dataAt0.size())) + dataAt0);
        WriteRaw(m_a, c.frame);
        const Frame answer = ReadFrame(m_a);
        // Sent before the sender saw the answer: dropped, then the end.
        if (!endsItself)
            WriteRaw(m_a, HeaderBytes(KWS_PM_FILEXFER_SHA_DATA, 0, static_cast<uint32_t>(dataAt0.size())) + dataAt0 +
                              HeaderBytes(KWS_PM_FILEXFER_END_REQ, 0, kRecordBytes) + RecordBytes(5, 0));
        receiver.join();

        EXPECT_EQ(answer.header.messageType, KWS_PM_FILEXFER_END_RSP);
        EXPECT_EQ(Be32(answer.body, kStatusAt), static_cast<uint32_t>(c.status));
        EXPECT_EQ(received.result, 0);
        EXPECT_EQ(received.record.eStatus, c.status);
        EXPECT_EQ(ReadFile(destination), c.stored);
        EXPECT_TRUE(NothingWaiting(m_b));
        const std::vector<std::string> errors = kwtest::LogTexts(log, -1);
        EXPECT_NE(std::find(errors.begin(), errors.end(), c.error), errors.end());
        EndPair();
    }
}

}  // namespace file_sha_transfer_test
