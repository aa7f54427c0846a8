// The plain file transfer between two sessions over loopback TCP: the sender's chunks and end
// exchange, the receiver's open modes, temporary file, folder creation, permission and ownership
// steps, refusals and failures on both sides; the request record's status names, method
// selection and file modes; the exact read of the block methods.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/CapturingDebugLog.h"
#include "common/IsolatedChild.h"
#include "common/TempFolder.h"
#include "crypto/CryptoTestUtil.h"
#include "crypto/KwcBlockCipher.h"
#include "foundation/CJyUTFOSAPI.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/KwException.h"
#include "session/KwNetwork_FilePlain.h"
#include "session/LogTexts.h"
#include "session/SessionPairFixture.h"
#include "session/FilexferTestFiles.h"
#include "session/kwsFilexferTables.h"

namespace file_plain_transfer_test {

using namespace filexfertest;

// Seconds that each send and receive call may wait. Both sides of a transfer get the same bound.
constexpr int kTimeout = 120;
// The largest DATA body the sender frames by default. SenderFramesChunksAsRawDataThenTheRecord
// expects each chunk's netLen to be min(kChunk, the bytes still to send).
constexpr size_t kChunk = 65512;

// Keeps the permission, setuid, setgid and sticky bits. A path that cannot be stat'ed reads as 0,
// which none of the modes expected in these tests equals.
mode_t ModeOf(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

// Files of a folder whose names end with ".inprogress".
int TemporaryFiles(const std::string& folder)
{
    // Returns -1 when the folder cannot be listed, so a check for 0 fails rather than passing on a
    // missing folder. Every entry with the suffix counts, whether or not it is a file.
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr)
        return -1;
    int count = 0;
    const std::string suffix = ".inprogress";
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            ++count;
    }
    ::closedir(listing);
    return count;
}

// The permission change of the receiver, failing for one path.
std::string& RefusedModePath()
{
    // A single path shared by every call. ChangeModeExceptRefused compares against it, and
    // PlacementFailures sets and clears it around its cases.
    static std::string path;
    return path;
}

// Installed through SetFilePlainChmodForTest in place of the receiver's mode change. The one
// matching path gets an EPERM error, and every other path gets a real chmod.
CJyError ChangeModeExceptRefused(const char* path, mode_t mode)
{
    if (RefusedModePath() == path)
        return FXErrorUtil::ErrorErrNo(FXLOC, EPERM, "mode change refused by the test");
    return CJyUTFOSAPI::chmod(path, mode);
}

// One end's outcome. result starts at -1, so an end whose call never stored a result is told apart
// from one that returned 0 or 1, and record holds what that end's call filled in.
struct Side {
    int result = -1;
    kwsFilexferRequest record{};
};

// ---- The request record's tables

TEST(FilexferTablesTest, StatusNamesAndUnknownValues)
{
    // Codes 0 to 11 have names except 9. The codes 9, 12 and above, and negative codes, come back
    // as UNKNOWN, even though later transfers see statuses 9 and 12 in their records.
    const struct {
        int32_t status;
        const char* name;
    } cases[] = {{0, "KWS_FX_S_COMPLETED_SUCCESS"}, {1, "KWS_FX_S_OK"}, {2, "KWS_FX_S_FILE_NOT_FOUND"},
                 {3, "KWS_FX_S_NOT_ENOUGH_SPACE"},  {4, "KWS_FX_S_OPEN_FAILURE"}, {5, "KWS_FX_S_WRITE_FAILURE"},
                 {6, "KWS_FX_S_READ_FAILURE"},      {7, "KWS_FX_S_COMPLETED_FAILURE"},
                 {8, "KWS_FX_S_SEND_FAILURE"},      {9, "UNKNOWN"}, {10, "KWS_FX_S_FILE_EXISTS"},
                 {11, "KWS_FX_S_OTHER"},            {12, "UNKNOWN"}, {13, "UNKNOWN"}, {14, "UNKNOWN"},
                 {-1, "UNKNOWN"}};
    for (const auto& c : cases)
        EXPECT_STREQ(kwsFilexferStatusName(c.status), c.name) << c.status;
}

TEST(FilexferTablesTest, MethodBitsSelectTheDataPhase)
{
    // Only bits 0x4 and 0x8 pick the method. Neither bit gives plain, 0x4 alone gives rsync, 0x8
    // alone gives SHA, and both together give both.
    EXPECT_EQ(kwsFilexferMethod(0), KWS_FX_METHOD_PLAIN);
    // The open and placement bits do not choose a method.
    EXPECT_EQ(kwsFilexferMethod(0x1 | 0x2 | 0x10 | 0x20), KWS_FX_METHOD_PLAIN);
    EXPECT_EQ(kwsFilexferMethod(0x4 | 0x10), KWS_FX_METHOD_RSYNC);
    EXPECT_EQ(kwsFilexferMethod(0x8), KWS_FX_METHOD_SHA);
    EXPECT_EQ(kwsFilexferMethod(0x4 | 0x8), KWS_FX_METHOD_BOTH);
}

TEST(FilexferTablesTest, FileTypeBitsGiveTheMode)
{
    // The bits OR their permissions together. 0x4 gives 0700, 0x200 gives 0670 and 0x400 gives
    // 0607, so all three give 0777. Type 0, and the bits 0x1, 0x8 and 0x800, leave 0600.
    const struct {
        int32_t type;
        mode_t mode;
    } cases[] = {{0, 0600},           {0x2, 0700},          {0x4, 0700},  {0x10 | 0x40, 0644},
                 {0x20 | 0x80, 0622}, {0x100, 0700},        {0x200, 0670}, {0x400, 0607},
                 {0x4 | 0x200 | 0x400, 0777}, {0x1 | 0x8 | 0x800, 0600}};
    for (const auto& c : cases)
        EXPECT_EQ(kwsFilexferFileMode(c.type), c.mode) << std::hex << c.type;
}

// ---- Transfers between two sessions

class FilePlainTransferTest : public kwtest::SessionPairFixture {
protected:
    // The umask is fixed at 022 so the modes compared below do not depend on the one the test
    // runner inherited.
    void SetUp() override
    {
        SessionPairFixture::SetUp();
        ::umask(022);
    }

    void ConnectBoth()
    {
        // Both ends are sessions, put straight into ATTACHED; no message crosses the connection
        // before the transfer.
        Connect(true, true);
        a->m_state = CKwNetwork::ATTACHED;
        b->m_state = CKwNetwork::ATTACHED;
    }

    // Sends source from a to b's destination with the receiver's record carrying action and
    // fileType; the receiver runs on its own thread.
    void Transfer(const std::string& source, const std::string& destination, int32_t action,
                  int32_t fileType = 0x10 | 0x40)
    {
        // The receiver runs on its own thread because each side blocks waiting for the other. The
        // lambda captures by reference, which stays valid because the thread is joined before
        // Transfer returns.
        std::thread receiver([&] {
            received.record = kwsFilexferRequest{};
            received.record.eWriteAction = action;
            received.record.eFileType = fileType;
            bool timedOut = false;
            received.result = b->receiveFileCommon(destination.c_str(), received.record, kTimeout, timedOut);
        });
        bool timedOut = false;
        // The record is reset on each call, so nothing from an earlier transfer in a loop carries
        // over.
        sent.record = kwsFilexferRequest{};
        sent.result = a->sendFileCommon(source.c_str(), sent.record, kTimeout, timedOut);
        receiver.join();
    }

    // Frames a raw end writes: one DATA message.
    static std::string DataFrame(const std::string& bytes)
    {
        // A DATA header flagged KWS_HDR_RAW with the body's length, followed by the bytes. This
        // lets a test play the sender over the raw socket.
        return HeaderBytes(KWS_PM_FILEXFER_DATA_REQ, KWS_HDR_RAW, static_cast<uint32_t>(bytes.size())) + bytes;
    }
    static std::string EndRequestFrame(uint64_t size, int32_t status)
    {
        // The END_REQ header, followed by a request record of kRecordBytes that carries the
        // claimed size and the sender's status.
        return HeaderBytes(KWS_PM_FILEXFER_END_REQ, 0, kRecordBytes) + RecordBytes(size, status);
    }

    kwtest::TempFolder m_files;
    Side sent;
    Side received;
};

TEST_F(FilePlainTransferTest, FilesArriveByteForByte)
{
    // The sizes are empty, one byte, exactly two chunks, and 1 MiB + 7 = 1,048,583 bytes, which is
    // 16 full chunks of 65,512 (1,048,192 bytes) plus 391 more.
    const size_t sizes[] = {0, 1, 2 * kChunk, (1u << 20) + 7};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        ConnectBoth();
        const std::string bytes = Noise(size, static_cast<uint32_t>(size));
        const std::string source = m_files / ("source-" + std::to_string(size));
        const std::string destination = m_files / ("stored-" + std::to_string(size));
        WriteFile(source, bytes);
        Transfer(source, destination, 0);
        EXPECT_EQ(sent.result, 1);
        EXPECT_EQ(received.result, 1);
        EXPECT_EQ(sent.record.eStatus, KWS_FX_S_COMPLETED_SUCCESS);
        EXPECT_EQ(received.record.eStatus, KWS_FX_S_COMPLETED_SUCCESS);
        EXPECT_EQ(static_cast<uint64_t>(sent.record.ulFileSizeBytes), size);
        EXPECT_EQ(static_cast<uint64_t>(received.record.ulFileSizeBytes), size);
        EXPECT_TRUE(ReadFile(destination) == bytes);
        // By the mode table, the default file type 0x10 | 0x40 gives 0644.
        EXPECT_EQ(ModeOf(destination), 0644u);
        // Neither socket has unread bytes left, so both ends stopped at a message boundary.
        EXPECT_TRUE(NothingWaiting(m_a));
        EXPECT_TRUE(NothingWaiting(m_b));
        EndPair();
    }
}

// Chunks and records through compression and the data keys of both directions.
TEST_F(FilePlainTransferTest, CompressedAndEncipheredTransferArrivesByteForByte)
{
    kwtest::CurrentFolderGuard restore;
    kwtest::TempFolder library;
    // Any loaded crypto library is unloaded, and a copy is placed in a temporary folder that then
    // becomes the current folder. The guard restores the previous folder when the test ends.
    KwcStatic::unloadForTest();
    cryptotest::placeLibrary(library.path());
    ASSERT_EQ(0, chdir(library.path().c_str()));
    ConnectBoth();
    // The key is 32 bytes with the first four set and the rest zero. All four ciphers share it and
    // the IV, so a's sending cipher matches b's receiving one, and b's sending cipher matches a's
    // receiving one.
    const unsigned char key[32] = {0x21, 0x43, 0x65, 0x87};
    const KwcBucket iv("plain-transfer-i", 16);
    KwcBlockCipher* ciphers[4] = {new KwcAES(), new KwcAES(), new KwcAES(), new KwcAES()};
    for (KwcBlockCipher* cipher : ciphers) {
        cipher->setKey(key, sizeof key);
        cipher->setIV(iv);
    }
    a->m_sendCipher = ciphers[0];
    b->m_recvCipher = ciphers[1];
    b->m_sendCipher = ciphers[2];
    a->m_recvCipher = ciphers[3];
    a->m_compressionEnabled = true;
    b->m_compressionEnabled = true;
    // Half text that compresses, half noise that does not.
    std::string bytes;
    // 2^19 bytes of repeated text are followed by 2^19 + 7 bytes of noise, so both chunks that
    // compress and chunks that do not pass through compression.
    while (bytes.size() < (1u << 19))
        bytes += "archived document body line; ";
    bytes += Noise((1u << 19) + 7);
    const std::string source = m_files / "source";
    const std::string destination = m_files / "stored";
    WriteFile(source, bytes);
    // Action 0x10 writes through the temporary file, which then replaces the destination.
    Transfer(source, destination, 0x10);
    EXPECT_EQ(sent.result, 1);
    EXPECT_EQ(received.result, 1);
    EXPECT_EQ(static_cast<uint64_t>(received.record.ulFileSizeBytes), bytes.size());
    EXPECT_TRUE(ReadFile(destination) == bytes);
}

TEST_F(FilePlainTransferTest, SenderFramesChunksAsRawDataThenTheRecord)
{
    const size_t sizes[] = {0, 1, 2 * kChunk};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        // Only a is a session. The test reads b's socket raw and answers by hand.
        Connect(true, false);
        a->m_state = CKwNetwork::ATTACHED;
        const std::string source = m_files / "source";
        WriteFile(source, Noise(size));
        std::thread sender([&] {
            bool timedOut = false;
            sent.record = kwsFilexferRequest{};
            sent.result = a->sendFileCommon(source.c_str(), sent.record, kTimeout, timedOut);
        });
        // Frames are read until the first one that is not DATA, which must be END_REQ. Reading
        // before the join keeps the sender from blocking on full socket buffers.
        std::vector<Frame> frames;
        do
            frames.push_back(ReadFrame(m_b));
        while (frames.back().header.messageType == KWS_PM_FILEXFER_DATA_REQ);
        // An END_RSP answer with success status 0 ends the sender's wait for the answer.
        WriteRaw(m_b, HeaderBytes(KWS_PM_FILEXFER_END_RSP, 0, kRecordBytes) + RecordBytes(size, 0));
        sender.join();

        // Chunks round up: 0 bytes give none, 1 byte gives one and 2 * kChunk gives exactly two.
        // One END_REQ frame follows in every case.
        const size_t chunks = (size + kChunk - 1) / kChunk;
        ASSERT_EQ(frames.size(), chunks + 1);
        size_t carried = 0;
        for (size_t i = 0; i < chunks; ++i) {
            EXPECT_NE(frames[i].header.flags & KWS_HDR_RAW, 0u);
            EXPECT_EQ(frames[i].header.netLen, std::min(kChunk, size - carried));
            carried += frames[i].body.size();
        }
        EXPECT_EQ(carried, size);
        const Frame& end = frames.back();
        EXPECT_EQ(end.header.messageType, KWS_PM_FILEXFER_END_REQ);
        ASSERT_EQ(end.body.size(), kRecordBytes);
        // The record's size field counts the bytes sent, and status 0 means success.
        EXPECT_EQ(RecordSize(end.body), size);
        EXPECT_EQ(Be32(end.body, kStatusAt), 0u);
        EXPECT_EQ(sent.result, 1);
        EndPair();
    }
}

TEST_F(FilePlainTransferTest, OpenModesOfAnExistingDestination)
{
    // Each case first writes "earlier" with mode 0640 at the destination. A successful transfer
    // leaves mode 0644 from the file type, even when it appended, while a refused one leaves 0640.
    const struct {
        int32_t action;
        int result;
        int32_t status;
        const char* stored;
    } cases[] = {
        {0, 0, KWS_FX_S_FILE_EXISTS, "earlier"},  // exclusive: refused, left alone
        {0x1, 1, 0, "fresh"},                     // truncated
        {0x2, 1, 0, "earlierfresh"},              // appended
        {0x1 | 0x2, 1, 0, "earlierfresh"},        // append wins
        {0x10, 1, 0, "fresh"},                    // replaced through the temporary file
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        ConnectBoth();
        const std::string source = m_files / "source";
        const std::string destination = m_files / "stored";
        WriteFile(source, "fresh");
        WriteFile(destination, "earlier");
        ::chmod(destination.c_str(), 0640);
        Transfer(source, destination, c.action);
        EXPECT_EQ(received.result, c.result);
        EXPECT_EQ(sent.result, c.result);
        EXPECT_EQ(received.record.eStatus, c.status);
        EXPECT_EQ(sent.record.eStatus, c.status);
        EXPECT_EQ(ReadFile(destination), c.stored);
        EXPECT_EQ(ModeOf(destination), c.result == 1 ? 0644u : 0640u);
        EXPECT_EQ(TemporaryFiles(m_files.path()), 0);
        EndPair();
    }
}

TEST_F(FilePlainTransferTest, RefusedDestinationStopsTheSenderAndDrainsItsData)
{
    CapturingDebugLog log(10);
    ConnectBoth();
    // Small socket buffers: the sender cannot reach the end of the file before the answer.
    const int small = 16384;
    ::setsockopt(m_a.GetDescriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(m_b.GetDescriptor(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string source = m_files / "source";
    const std::string destination = m_files / "stored";
    // Over 4 MiB, far more than the 16 KiB socket buffers hold, so the refusal reaches the sender
    // while it is still sending.
    const size_t size = (4u << 20) + 7;
    WriteFile(source, Noise(size));
    WriteFile(destination, "earlier");
    // Action 0 opens exclusively, so the existing destination is refused with
    // KWS_FX_S_FILE_EXISTS.
    Transfer(source, destination, 0);
    EXPECT_EQ(received.result, 0);
    EXPECT_EQ(sent.result, 0);
    EXPECT_EQ(received.record.eStatus, KWS_FX_S_FILE_EXISTS);
    EXPECT_EQ(sent.record.eStatus, KWS_FX_S_FILE_EXISTS);
    EXPECT_EQ(ReadFile(destination), "earlier");
    // Both sides ended at a message boundary: nothing is left on the connection.
    EXPECT_TRUE(NothingWaiting(m_a));
    EXPECT_TRUE(NothingWaiting(m_b));
    const std::vector<std::string> errors = kwtest::LogTexts(log, -1);
    EXPECT_NE(std::find(errors.begin(), errors.end(),
                        "Asking sender to stop sending file. File status is not succeeded. Status:KWS_FX_S_FILE_EXISTS"),
              errors.end());
    // The sender stopped at a look for the answer, with its own count of what it sent.
    EXPECT_NE(std::find(errors.begin(), errors.end(),
                        "Received KWS_PM_FILEXFER_END_RSP from reciever. Skipping file transfer."),
              errors.end());
    // The sender's own count of bytes sent stays below the file size because it stopped early.
    EXPECT_LT(static_cast<uint64_t>(sent.record.ulFileSizeBytes), size);
    const std::vector<std::string> traces = kwtest::LogTexts(log, 10);
    EXPECT_NE(std::find(traces.begin(), traces.end(), "returning status KWS_FX_S_FILE_EXISTS"), traces.end());
}

TEST_F(FilePlainTransferTest, SuccessTracesNameTheStatus)
{
    // Three bytes fit in one chunk, so the traces show one receive of 3 bytes, 3 bytes written and
    // 3 bytes read.
    CapturingDebugLog log(10);
    ConnectBoth();
    const std::string source = m_files / "source";
    WriteFile(source, "abc");
    Transfer(source, m_files / "stored", 0);
    ASSERT_EQ(received.result, 1);
    const std::vector<std::string> traces = kwtest::LogTexts(log, 10);
    for (const char* line : {"returning status KWS_FX_S_COMPLETED_SUCCESS",
                             "Total bytes written: 3, Returning status KWS_FX_S_COMPLETED_SUCCESS",
                             "Recv count : 1. Data Length: 3", "ulTotalBytesRead=3"})
        EXPECT_NE(std::find(traces.begin(), traces.end(), line), traces.end()) << line;
}

TEST_F(FilePlainTransferTest, MissingFoldersAreCreatedAndTheModeFollowsTheFileType)
{
    // File type 0x100 gives 0700 and 0x10 | 0x40 gives 0644, whether the file is written in place
    // (action 0) or through the temporary file (0x10).
    const struct {
        int32_t fileType;
        int32_t action;
        mode_t mode;
    } cases[] = {{0x10 | 0x40, 0, 0644}, {0x100, 0, 0700}, {0x10 | 0x40, 0x10, 0644}, {0x100, 0x10, 0700}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        ConnectBoth();
        const std::string source = m_files / "source";
        WriteFile(source, "payload");
        // Each case gets a fresh chain of three missing folders (a0/b/c, a1/b/c and so on), so
        // none of them exists when its transfer starts.
        const std::string folder = m_files / ("a" + std::to_string(n++) + "/b/c");
        const std::string destination = folder + "/stored";
        Transfer(source, destination, c.action, c.fileType);
        EXPECT_EQ(received.result, 1);
        EXPECT_EQ(ReadFile(destination), "payload");
        EXPECT_EQ(ModeOf(destination), c.mode);
        EXPECT_EQ(TemporaryFiles(folder), 0);
        EndPair();
    }
}

TEST_F(FilePlainTransferTest, ZeroChunkSizeFailsBeforeOpeningAndStillEndsTheExchange)
{
    // A chunk size of 0 fails the sender with KWS_FX_S_OTHER before it tries to open the source.
    SetNumber("Session", "nFileChunkSize", 0);
    ConnectBoth();
    const std::string destination = m_files / "stored";
    // The source does not exist: an attempt to open it would report status 4.
    Transfer(m_files / "missing", destination, 0);
    EXPECT_EQ(sent.result, 0);
    EXPECT_EQ(sent.record.eStatus, KWS_FX_S_OTHER);
    EXPECT_EQ(sent.record.ulFileSizeBytes, 0);
    // The receiver got END_REQ with 0 bytes and the sender's failure: nothing is kept.
    EXPECT_EQ(received.result, 0);
    EXPECT_EQ(received.record.eStatus, KWS_FX_S_COMPLETED_FAILURE);
    EXPECT_FALSE(kwtest::PathExists(destination));
}

TEST_F(FilePlainTransferTest, UnreadableSourceReportsOpenFailure)
{
    ConnectBoth();
    const std::string destination = m_files / "stored";
    // Action 0x1 would truncate, but the missing source fails the sender with
    // KWS_FX_S_OPEN_FAILURE. The receiver ends with COMPLETED_FAILURE and leaves no file behind.
    Transfer(m_files / "missing", destination, 0x1);
    EXPECT_EQ(sent.result, 0);
    EXPECT_EQ(sent.record.eStatus, KWS_FX_S_OPEN_FAILURE);
    EXPECT_EQ(received.record.eStatus, KWS_FX_S_COMPLETED_FAILURE);
    EXPECT_FALSE(kwtest::PathExists(destination));
}

// A raw sender ends with a record that does not match what arrived: the transfer fails, the
// temporary file goes and the destination stays as it was.
TEST_F(FilePlainTransferTest, FailedEndKeepsTheDestinationAndRemovesWhatWasWritten)
{
    // "part-1" is 6 bytes. A claim of 9 disagrees with the count that arrived, and a claim of 6
    // with READ_FAILURE reports the sender's own failure.
    const struct {
        const char* name;
        int32_t action;
        bool existing;
        uint64_t claimed;
        int32_t senderStatus;
    } cases[] = {
        {"temporary, count differs", 0x10, true, 9, 0},
        {"temporary, sender failed", 0x10, true, 6, KWS_FX_S_READ_FAILURE},
        {"new file, sender failed", 0x1, false, 6, KWS_FX_S_READ_FAILURE},
        {"in place, sender failed", 0x2, true, 6, KWS_FX_S_READ_FAILURE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // a stays a raw socket, so the test writes the sender's frames itself.
        Connect(false, true);
        b->m_state = CKwNetwork::ATTACHED;
        const std::string destination = m_files / "stored";
        if (c.existing)
            WriteFile(destination, "earlier");
        else
            ::unlink(destination.c_str());
        std::thread receiver([&] {
            received.record = kwsFilexferRequest{};
            received.record.eWriteAction = c.action;
            bool timedOut = false;
            received.result = b->receiveFileCommon(destination.c_str(), received.record, kTimeout, timedOut);
        });
        WriteRaw(m_a, DataFrame("part-1"));
        WriteRaw(m_a, EndRequestFrame(c.claimed, c.senderStatus));
        // The receiver answers with END_RSP carrying COMPLETED_FAILURE and its own count of 6, not
        // the size the sender claimed.
        const Frame answer = ReadFrame(m_a);
        receiver.join();
        EXPECT_EQ(answer.header.messageType, KWS_PM_FILEXFER_END_RSP);
        ASSERT_EQ(answer.body.size(), kRecordBytes);
        EXPECT_EQ(Be32(answer.body, kStatusAt), static_cast<uint32_t>(KWS_FX_S_COMPLETED_FAILURE));
        EXPECT_EQ(RecordSize(answer.body), 6u);
        EXPECT_EQ(received.result, 0);
        if (c.action == 0x2)
            EXPECT_EQ(ReadFile(destination), "earlierpart-1");  // opened in place: kept
        else if (c.existing)
            EXPECT_EQ(ReadFile(destination), "earlier");
        else
            EXPECT_FALSE(kwtest::PathExists(destination));
        EXPECT_EQ(TemporaryFiles(m_files.path()), 0);
        EndPair();
    }
}

TEST_F(FilePlainTransferTest, UnexpectedMessageEndsTheReceiverWithoutAnswer)
{
    // An END_RSP arrives where DATA or END_REQ belongs. The receiver fails and sends no answer,
    // which NothingWaiting on m_a confirms.
    Connect(false, true);
    b->m_state = CKwNetwork::ATTACHED;
    const std::string destination = m_files / "stored";
    std::thread receiver([&] {
        received.record = kwsFilexferRequest{};
        bool timedOut = false;
        received.result = b->receiveFileCommon(destination.c_str(), received.record, kTimeout, timedOut);
    });
    WriteRaw(m_a, HeaderBytes(KWS_PM_FILEXFER_END_RSP, 0, kRecordBytes) + RecordBytes(0, 0));
    receiver.join();
    EXPECT_EQ(received.result, 0);
    EXPECT_EQ(received.record.eStatus, KWS_FX_S_COMPLETED_FAILURE);
    EXPECT_FALSE(kwtest::PathExists(destination));
    EXPECT_TRUE(NothingWaiting(m_a));
}

TEST_F(FilePlainTransferTest, LostConnectionEndsBothSidesWithTheirStatus)
{
    // The sender's first look for an answer finds the connection gone.
    Connect(true, false);
    // b's end is closed before the send, so the sender fails with KWS_FX_S_WRITE_FAILURE and does
    // not report a timeout.
    a->m_state = CKwNetwork::ATTACHED;
    const std::string source = m_files / "source";
    WriteFile(source, Noise(2 * kChunk));
    m_b.Close();
    bool timedOut = false;
    EXPECT_EQ(a->sendFileCommon(source.c_str(), sent.record, kTimeout, timedOut), 0);
    EXPECT_EQ(sent.record.eStatus, KWS_FX_S_WRITE_FAILURE);
    EXPECT_FALSE(timedOut);
    EndPair();

    // The receiver's sender goes away after one chunk: no answer, and the new file is removed.
    Connect(false, true);
    // Only b is a session here. The test writes one DATA frame as the sender and then closes a's
    // end.
    b->m_state = CKwNetwork::ATTACHED;
    const std::string destination = m_files / "stored";
    std::thread receiver([&] {
        received.record = kwsFilexferRequest{};
        bool timedOut = false;
        received.result = b->receiveFileCommon(destination.c_str(), received.record, kTimeout, timedOut);
    });
    WriteRaw(m_a, DataFrame("part-1"));
    m_a.Close();
    receiver.join();
    EXPECT_EQ(received.result, 0);
    // Status 9, which the status table names UNKNOWN, is what the receiver's record holds after
    // the sender's socket closes mid-transfer.
    EXPECT_EQ(received.record.eStatus, 9);
    EXPECT_FALSE(kwtest::PathExists(destination));
}

TEST_F(FilePlainTransferTest, EarlyAnswerWithSuccessStillFailsTheSender)
{
    Connect(true, false);
    a->m_state = CKwNetwork::ATTACHED;
    const std::string source = m_files / "source";
    WriteFile(source, Noise(3 * kChunk));
    // The answer is waiting before the first chunk is read: no chunk goes out.
    WriteRaw(m_b, HeaderBytes(KWS_PM_FILEXFER_END_RSP, 0, kRecordBytes) + RecordBytes(0, 0));
    bool timedOut = false;
    // An END_RSP already waiting, even one with success status, ends the sender before any chunk
    // is read. It fails with COMPLETED_FAILURE and 0 bytes, yet still sends END_REQ with that
    // status, the only frame left on the socket.
    sent.result = a->sendFileCommon(source.c_str(), sent.record, kTimeout, timedOut);
    EXPECT_EQ(sent.result, 0);
    EXPECT_EQ(sent.record.eStatus, KWS_FX_S_COMPLETED_FAILURE);
    EXPECT_EQ(sent.record.ulFileSizeBytes, 0);
    const Frame end = ReadFrame(m_b);
    EXPECT_EQ(end.header.messageType, KWS_PM_FILEXFER_END_REQ);
    EXPECT_EQ(Be32(end.body, kStatusAt), static_cast<uint32_t>(KWS_FX_S_COMPLETED_FAILURE));
    EXPECT_TRUE(NothingWaiting(m_b));
}

TEST_F(FilePlainTransferTest, ParentOwnershipIsGivenToTheStoredFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file another owner needs root";
    // An owner and group that no process of the test runs as.
    const uid_t owner = 54321;
    const gid_t group = 54322;
    const std::string folder = m_files / "owned";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), owner, group), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0750), 0);
    // Action 0x20 gives the stored file the parent's owner, group and mode, 0750 rather than the
    // 0644 of the file type. This holds both in place and through the temporary file.
    for (int32_t action : {0x20, 0x20 | 0x10}) {
        SCOPED_TRACE(action);
        ConnectBoth();
        const std::string source = m_files / "source";
        const std::string destination = folder + "/stored" + std::to_string(action);
        WriteFile(source, "owned bytes");
        Transfer(source, destination, action);
        EXPECT_EQ(received.result, 1);
        struct stat status {};
        ASSERT_EQ(::stat(destination.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, owner);
        EXPECT_EQ(status.st_gid, group);
        EXPECT_EQ(status.st_mode & 07777, 0750u);
        EndPair();
    }
}

TEST_F(FilePlainTransferTest, PlacementFailures)
{
    // The hook that was installed before is kept in previous and put back after the loop.
    FilePlainChmod previous = SetFilePlainChmodForTest(&ChangeModeExceptRefused);
    const std::string destination = m_files / "stored";
    const struct {
        const char* name;
        int32_t action;
        bool refuseDestinationMode;
        int32_t status;
        const char* stored;  // null: nothing stands at the destination
    } cases[] = {
        // The new file's mode cannot be set: refused before any data is written, and removed.
        {"mode after open", 0x1, true, KWS_FX_S_OPEN_FAILURE, nullptr},
        // Placed, but its mode cannot be set: the placed file stays.
        {"mode after move", 0x10, true, 12, "fresh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectBoth();
        ::unlink(destination.c_str());
        RefusedModePath() = c.refuseDestinationMode ? destination : std::string();
        const std::string source = m_files / "source";
        WriteFile(source, "fresh");
        Transfer(source, destination, c.action);
        EXPECT_EQ(received.result, 0);
        EXPECT_EQ(sent.result, 0);
        EXPECT_EQ(received.record.eStatus, c.status);
        EXPECT_EQ(sent.record.eStatus, c.status);
        if (c.stored != nullptr)
            EXPECT_EQ(ReadFile(destination), c.stored);
        else
            EXPECT_FALSE(kwtest::PathExists(destination));
        EXPECT_EQ(TemporaryFiles(m_files.path()), 0);
        EXPECT_TRUE(NothingWaiting(m_a));
        EXPECT_TRUE(NothingWaiting(m_b));
        EndPair();
    }
    // The refused path is cleared and the previous hook restored, so later tests get real mode
    // changes.
    RefusedModePath().clear();
    SetFilePlainChmodForTest(previous);
}

TEST_F(FilePlainTransferTest, DestinationThatCannotBeReplacedKeepsItsContent)
{
    ConnectBoth();
    // A folder with something in it cannot be replaced by a file.
    const std::string destination = m_files / "folder";
    // A non-empty folder stands at the destination. The whole file arrives (3 * kChunk bytes
    // received), but the final placement fails with status 12, which the table names UNKNOWN, and
    // the folder keeps its content.
    ASSERT_EQ(::mkdir(destination.c_str(), 0755), 0);
    WriteFile(destination + "/inside", "kept");
    const std::string source = m_files / "source";
    WriteFile(source, Noise(3 * kChunk));
    Transfer(source, destination, 0x10);
    EXPECT_EQ(received.result, 0);
    EXPECT_EQ(received.record.eStatus, 12);
    EXPECT_EQ(static_cast<uint64_t>(received.record.ulFileSizeBytes), 3 * kChunk);
    EXPECT_EQ(sent.result, 0);
    EXPECT_EQ(sent.record.eStatus, 12);
    EXPECT_EQ(ReadFile(destination + "/inside"), "kept");
    EXPECT_EQ(TemporaryFiles(m_files.path()), 0);
}

// A destination without a folder part lives in the current folder: so do its temporary file
// and the parent whose owner and mode it takes.
TEST_F(FilePlainTransferTest, BareNameStaysInTheCurrentFolder)
{
    kwtest::CurrentFolderGuard guard;
    // The folder gets mode 0750 and becomes the current folder. Action 0x10 | 0x20 places "stored"
    // there through the temporary file and gives it the parent's 0750.
    ASSERT_EQ(::chmod(m_files.path().c_str(), 0750), 0);
    ASSERT_EQ(::chdir(m_files.path().c_str()), 0);
    ConnectBoth();
    const std::string source = m_files / "source";
    WriteFile(source, "here");
    Transfer(source, "stored", 0x10 | 0x20);
    EXPECT_EQ(received.result, 1);
    EXPECT_EQ(ReadFile(m_files / "stored"), "here");
    EXPECT_EQ(ModeOf(m_files / "stored"), 0750u);
    EXPECT_EQ(TemporaryFiles(m_files.path()), 0);
}

// The receiver writes into a small tmpfs of a mount namespace of the test's own; the sender
// learns of the failure at its next look for an answer and keeps its own count. Chunks smaller
// than the request record let the receiver drain everything the sender still sends.
TEST_F(FilePlainTransferTest, ReceiverWriteFailureStopsTheSender)
{
    // The case runs in a process of its own. CLONE_NEWNS below gives the tmpfs mount a namespace
    // of its own, so the mount is seen only there.
    KW_CASE_IN_FRESH_PROCESS();
    // 1024-byte chunks meet a 64 KiB tmpfs and a 4 MiB file. The receiver runs out of space after
    // roughly 64 chunks, while the sender still has about 4,000 of its 4,096 to send.
    SetNumber("Session", "nFileChunkSize", 1024);
    const std::string mountPoint = m_files / "small";
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
    const std::string source = m_files / "source";
    const size_t size = 4u << 20;
    WriteFile(source, Noise(size));

    // The first function prepares the namespace and returns an error text, or an empty one on
    // success. The second runs the transfer and returns seven space-separated values, which are
    // parsed back below in the same order.
    const IsolatedResult result = RunIsolated(
        CLONE_NEWNS,
        [&]() -> std::string {
            if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0)
                return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return "";
        },
        [&]() -> std::string {
            ConnectBoth();
            if (a == nullptr || b == nullptr)
                return "no session pair";
            // Small socket buffers keep the sender close behind the receiver.
            const int small = 16384;
            ::setsockopt(m_a.GetDescriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            ::setsockopt(m_b.GetDescriptor(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            Transfer(source, mountPoint + "/stored", 0x1);
            std::ostringstream report;
            report << sent.result << ' ' << sent.record.eStatus << ' ' << sent.record.ulFileSizeBytes << ' '
                   << received.result << ' ' << received.record.eStatus << ' ' << received.record.ulFileSizeBytes
                   << ' ' << (kwtest::PathExists(mountPoint + "/stored") ? 1 : 0);
            EndPair();
            return report.str();
        });
    KW_REQUIRE_ISOLATED(result);
    std::istringstream report(result.output);
    int sentResult = -1, sentStatus = -1, receivedResult = -1, receivedStatus = -1, stored = -1;
    long long sentCount = -1, written = -1;
    report >> sentResult >> sentStatus >> sentCount >> receivedResult >> receivedStatus >> written >> stored;
    ASSERT_FALSE(report.fail()) << result.output;
    EXPECT_EQ(sentResult, 0);
    EXPECT_EQ(sentStatus, KWS_FX_S_WRITE_FAILURE);
    EXPECT_EQ(receivedResult, 0);
    EXPECT_EQ(receivedStatus, KWS_FX_S_WRITE_FAILURE);
    // The sender's own count: whole chunks, more than the receiver could write, less than the file.
    EXPECT_EQ(sentCount % 1024, 0);
    EXPECT_GT(sentCount, written);
    EXPECT_LT(sentCount, static_cast<long long>(size));
    EXPECT_GT(written, 0);
    // The receiver created the file, so it removed it.
    EXPECT_EQ(stored, 0);
}

// ---- readAll

void IgnoreSignal(int) {}

TEST(ReadAllTest, ReadsExactlyAndReportsShortFilesAndErrors)
{
    // The pipe holds 8 bytes; 5 are read exactly, which leaves "fgh" in the pipe.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::write(ends[1], "abcdefgh", 8), 8);
    char buffer[8] = {};
    readAll(ends[0], buffer, 5, "/data/blocks.bin", "CKwNetwork::applyBlocks");
    EXPECT_EQ(std::string(buffer, 5), "abcde");
    ::close(ends[1]);
    // With the write end closed, asking for 6 of the 3 bytes left hits end of file. The exception
    // names the path and function and carries err_no -1, and the 3 bytes already read are in the
    // buffer.
    try {
        readAll(ends[0], buffer, 6, "/data/blocks.bin", "CKwNetwork::applyBlocks");
        ADD_FAILURE() << "no exception at the early end";
    } catch (const KwException& e) {
        EXPECT_STREQ(e.message, "Unexpected EOF encountered while trying to read from /data/blocks.bin");
        EXPECT_STREQ(e.func_name, "CKwNetwork::applyBlocks");
        EXPECT_EQ(e.err_no, -1);
        EXPECT_NE(std::string(e.file_name).find("KwNetwork_FilePlain"), std::string::npos);
        EXPECT_EQ(std::string(buffer, 3), "fgh");
    }
    ::close(ends[0]);

    // On the closed read end, read fails with EBADF, and its strerror text ends the message.
    try {
        readAll(ends[0], buffer, 4, "gone", "reader");
        ADD_FAILURE() << "no exception for a closed descriptor";
    } catch (const KwException& e) {
        EXPECT_EQ(std::string(e.message), std::string("Couldn't read 4 bytes from gone: ") + std::strerror(EBADF));
    }
    // Nothing to read: the descriptor is not even looked at.
    readAll(-1, buffer, 0, "none", "reader");
    readAll(-1, buffer, -3, "none", "reader");
}

TEST(ReadAllTest, InterruptedReadIsRetried)
{
    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_handler = IgnoreSignal;
    action.sa_flags = 0;  // no SA_RESTART: a blocked read returns EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // started ensures readerThread is set before any signal is sent to it. done stops the
    // signalling once the read has finished.
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    pthread_t readerThread = 0;
    std::string error;
    char buffer[6] = {};
    std::thread reader([&] {
        readerThread = pthread_self();
        started = true;
        try {
            readAll(ends[0], buffer, sizeof buffer, "pipe", "reader");
        } catch (const KwException& e) {
            error = e.formatError();
        }
        done = true;
    });
    while (!started)
        std::this_thread::yield();
    // Up to 20 signals arrive while the pipe is empty, then up to 5 more after the first three
    // bytes. This interrupts the read both before any byte and partway through, and readAll must
    // retry and end with all six bytes and no error.
    for (int i = 0; i < 20 && !done; ++i) {
        pthread_kill(readerThread, SIGUSR1);
        usleep(1000);
    }
    ASSERT_EQ(::write(ends[1], "abc", 3), 3);
    for (int i = 0; i < 5 && !done; ++i) {
        pthread_kill(readerThread, SIGUSR1);
        usleep(1000);
    }
    ASSERT_EQ(::write(ends[1], "def", 3), 3);
    reader.join();
    // The previous SIGUSR1 handler is restored before the checks.
    sigaction(SIGUSR1, &previous, nullptr);
    ::close(ends[0]);
    ::close(ends[1]);
    EXPECT_EQ(error, "");
    EXPECT_EQ(std::string(buffer, 6), "abcdef");
}

}  // namespace file_plain_transfer_test
