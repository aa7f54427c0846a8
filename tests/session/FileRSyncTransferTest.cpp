// The delta file transfer between two sessions over loopback TCP: the receiver's signatures and
// their wire form, the sender's literal data and block references, the rebuilt files, the
// temporary file and its placement, and the failures of either side with the end exchange that
// follows them. One end is often kept raw, so that the test reads or writes the frames itself.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/CapturingDebugLog.h"
#include "common/TempFolder.h"
#include "crypto/CryptoTestUtil.h"
#include "foundation/CJyUTFOSAPI.h"
#include "foundation/FXErrorUtil.h"
#include "session/KwNetwork_FileRSync.h"
#include "session/LogTexts.h"
#include "session/SessionPairFixture.h"
#include "session/kwsFilexferTables.h"

namespace file_r_sync_transfer_test {

// Time-out handed to both transfer calls; the poll loops below also stop after 1200 waits of 100
// ms, the same 120 seconds.
constexpr int kTimeout = 120;
// The block size that SignatureBody uses by default, and the one that Refs turns into offsets.
constexpr size_t kBlock = 4096;
// The largest literal run the sender puts in one data frame, as the "no signatures" case shows: 2
// * 65512 + 5 bytes arrive as D65512, D65512, D5.
constexpr size_t kPiece = 65512;

// Deterministic filler: a linear congruential step per byte, keeping only its top 8 bits. The same
// seed always yields the same bytes, and different seeds give unrelated content, so the sender
// finds no blocks in it by chance.
std::string Noise(size_t length, uint32_t seed)
{
    std::string bytes(length, '\0');
    uint32_t state = seed;
    for (size_t i = 0; i < length; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Truncates any earlier content, so files can be rewritten between the cases of a loop.
void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A missing file reads as an empty string, which the tests compare against an empty old copy.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---- XDR by hand, so that the wire form is checked independently of the generated codecs.

void PutBe32(std::string& out, uint32_t value)
{
    // Most significant byte first, as XDR requires.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(value >> (24 - 8 * i)));
}

// Uses at(), so a body that is too short throws out_of_range instead of reading past its end.
uint32_t Be32(const std::string& bytes, size_t at)
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}

// An XDR variable-length opaque: a length word, the bytes, then zero padding to a multiple of 4.
// For example, 3 bytes get 1 pad byte and 20 bytes get none.
void PutOpaque(std::string& out, const std::string& bytes)
{
    PutBe32(out, static_cast<uint32_t>(bytes.size()));
    out += bytes;
    out.append((4 - bytes.size() % 4) % 4, '\0');
}

// EVP_Digest returns 1 on success, and an MD5 digest is 16 bytes long, which is the length the
// signature checks slice by.
std::string Md5(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(1, EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr));
    return std::string(reinterpret_cast<char*>(digest), length);
}

// The weak sum from its definition: a is the byte sum, b the sum of the running a values.
uint32_t WeakSum(const std::string& bytes)
{
    // Both halves are kept to 16 bits at each step. For the bytes 1 and 2, a goes 1 then 3 and b
    // goes 1 then 4, which gives (4 << 16) | 3.
    uint32_t a = 0;
    uint32_t b = 0;
    for (unsigned char byte : bytes) {
        a = (a + byte) & 0xFFFF;
        b = (b + a) & 0xFFFF;
    }
    return (b << 16) | a;
}

// One signature message split into fields: rsync holds the 4-byte weak sums and md5 the 16-byte
// digests, each block's entries in the same order.
struct Signatures {
    int64_t fileSize = 0;
    int32_t blockSize = 0;
    std::string rsync;
    std::string md5;
};

// Layout: an 8-byte size as high then low word, a 4-byte block size, then two opaques. The second
// opaque starts after the padding of the first, so 8 bytes of weak sums put its length word at 16
// + 8 = 24.
Signatures DecodeSignatures(const std::string& body)
{
    Signatures s;
    s.fileSize = static_cast<int64_t>((static_cast<uint64_t>(Be32(body, 0)) << 32) | Be32(body, 4));
    s.blockSize = static_cast<int32_t>(Be32(body, 8));
    const uint32_t weakLength = Be32(body, 12);
    s.rsync = body.substr(16, weakLength);
    const size_t md5At = 16 + weakLength + (4 - weakLength % 4) % 4;
    s.md5 = body.substr(md5At + 4, Be32(body, md5At));
    return s;
}

// The signatures of old as the receiver describes it, in blocks of blockSize.
std::string SignatureBody(const std::string& old, int32_t blockSize = static_cast<int32_t>(kBlock))
{
    // The last block may be shorter than blockSize; substr just returns what is left, and its sums
    // cover only those bytes.
    std::string weak;
    std::string strong;
    for (size_t at = 0; at < old.size(); at += static_cast<size_t>(blockSize)) {
        const std::string block = old.substr(at, static_cast<size_t>(blockSize));
        PutBe32(weak, WeakSum(block));
        strong += Md5(block);
    }
    std::string body;
    PutBe32(body, static_cast<uint32_t>(static_cast<uint64_t>(old.size()) >> 32));
    PutBe32(body, static_cast<uint32_t>(old.size()));
    // An empty copy is described with block size 0, which matches what the receiver sends for
    // missing, empty and unreadable copies.
    PutBe32(body, old.empty() ? 0u : static_cast<uint32_t>(blockSize));
    PutOpaque(body, weak);
    PutOpaque(body, strong);
    return body;
}

// Two independent XDR arrays, offsets then sizes, each with its own count. The counts are not
// forced to be equal, so a test can send mismatched arrays on purpose.
std::string CommandBody(const std::vector<int32_t>& offsets, const std::vector<int32_t>& sizes)
{
    std::string body;
    PutBe32(body, static_cast<uint32_t>(offsets.size()));
    for (int32_t offset : offsets)
        PutBe32(body, static_cast<uint32_t>(offset));
    PutBe32(body, static_cast<uint32_t>(sizes.size()));
    for (int32_t size : sizes)
        PutBe32(body, static_cast<uint32_t>(size));
    return body;
}

// The encoded request record: 2048 bytes of names, then size, file type, status, write action.
constexpr size_t kRecordBytes = 3112;
// Byte offsets inside that record: the size as two words at 2048 and 2052, the file type at 2056,
// and the status at 2060.
constexpr size_t kSizeAt = 2048;
constexpr size_t kStatusAt = 2060;

// Builds an end record that sets only the size and the status; the names and everything after the
// status stay zero.
std::string RecordBytes(uint64_t size, int32_t status)
{
    std::string bytes(kSizeAt, '\0');
    PutBe32(bytes, static_cast<uint32_t>(size >> 32));
    PutBe32(bytes, static_cast<uint32_t>(size));
    PutBe32(bytes, 0);
    PutBe32(bytes, static_cast<uint32_t>(status));
    bytes.resize(kRecordBytes, '\0');
    return bytes;
}

// The seams' failing forms.
CJyError OpenRefused(int* descriptor, const char*, int, int)
{
    *descriptor = -1;
    // Sets the descriptor to -1 before failing, so no caller is left with an unset value.
    return FXErrorUtil::ErrorErrNo(FXLOC, EACCES, "open refused by the test");
}

// Fails every rename, so the receiver must keep the old copy and report a failure.
CJyError RenameRefused(const char*, const char*)
{
    return FXErrorUtil::ErrorErrNo(FXLOC, EXDEV, "rename refused by the test");
}

// Opens a folder in place of the copy: its reads fail.
std::string& folderPath()
{
    // A function-local static, because the seam takes a plain function pointer that cannot capture
    // the test's folder.
    static std::string path;
    return path;
}

// Ignores the requested path and opens the shared folder with the caller's flags and mode instead.
CJyError OpenTheFolder(int* descriptor, const char*, int flags, int mode)
{
    return CJyUTFOSAPI::open(descriptor, folderPath().c_str(), flags, mode);
}

// What one transfer call left behind. result stays -1 until the thread running the call stores the
// call's return value.
struct Side {
    int result = -1;
    kwsFilexferRequest record{};
};

// An exact whole-line match, not a substring search.
bool Contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class FileRSyncTransferTest : public kwtest::SessionPairFixture {
protected:
    void SetUp() override
    {
        // The umask fixes the mode bits of created files, so the 0644 check does not depend on the
        // environment the tests run in.
        SessionPairFixture::SetUp();
        ::umask(022);
        // The receiver's block digests go through the crypto library, found in the working
        // directory.
        KwcStatic::unloadForTest();
        // The library must be placed before the chdir, so that the working directory holds it when
        // the receiver first computes digests.
        cryptotest::placeLibrary(m_library.path());
        ASSERT_EQ(0, ::chdir(m_library.path().c_str()));
    }

    // The seams are cleared before the pair is torn down, so no later test opens or renames
    // through a failing form.
    void TearDown() override
    {
        SetFileRSyncOpenForTest(nullptr);
        SetFileRSyncRenameForTest(nullptr);
        SessionPairFixture::TearDown();
    }

    // Both ends run sessions, and both states are set directly rather than through an attach
    // exchange.
    void ConnectBoth()
    {
        Connect(true, true);
        a->m_state = CKwNetwork::ATTACHED;
        b->m_state = CKwNetwork::ATTACHED;
    }

    // A session sender on a and a raw receiver on b, or the other way round.
    void ConnectSender()
    {
        // Only a becomes a session; the test reads and writes b's frames itself.
        Connect(true, false);
        a->m_state = CKwNetwork::ATTACHED;
    }
    void ConnectReceiver()
    {
        Connect(false, true);
        b->m_state = CKwNetwork::ATTACHED;
    }

    // The thread writes into received, so the test must join it before reading that record or its
    // result. Destination is copied into the lambda because the caller's string may be gone before
    // the thread runs.
    std::thread StartReceiver(const std::string& destination, int32_t fileType = 0x10 | 0x40)
    {
        // The default fileType is the value of two flags combined, and the record is reset so that
        // no state carries over from an earlier case.
        return std::thread([this, destination, fileType] {
            received.record = kwsFilexferRequest{};
            received.record.eFileType = fileType;
            bool timedOut = false;
            received.result = b->receiveFileCommonRSync(destination.c_str(), received.record, kTimeout, timedOut);
        });
    }
    std::thread StartSender(const std::string& source)
    {
        // Runs the session sender on a, which blocks until it has the receiver's answer, so each
        // test answers it before joining.
        return std::thread([this, source] {
            sent.record = kwsFilexferRequest{};
            bool timedOut = false;
            sent.result = a->sendFileCommonRSync(source.c_str(), sent.record, kTimeout, timedOut);
        });
    }

    // A header from the fixture, carrying type, flags and body length, followed by the body
    // itself.
    static std::string Frame(uint32_t type, const std::string& body, uint32_t flags = 0)
    {
        return HeaderBytes(type, flags, static_cast<uint32_t>(body.size())) + body;
    }
    // Literal data goes in frames carrying the KWS_HDR_RAW flag.
    static std::string DataFrame(const std::string& bytes)
    {
        return Frame(KWS_PM_FILEXFER_RSYNC_DATA, bytes, KWS_HDR_RAW);
    }
    static std::string EndFrame(uint32_t type, uint64_t size, int32_t status)
    {
        return Frame(type, RecordBytes(size, status));
    }

    // What a session sender sent after the signatures, up to its END_REQ: data as "D<n>",
    // commands as "C[offset/size,...]"; rebuilt is the file that follows from old.
    struct Sent {
        std::vector<std::string> messages;
        std::string rebuilt;
        std::string end;
    };
    // Reads from b until the first frame that is neither data nor a command. It expects that frame
    // to be END_REQ and returns its body as end.
    Sent ReadSenderMessages(const std::string& old)
    {
        Sent out;
        for (;;) {
            const Frame_ frame = ReadFrame(m_b);
            const uint32_t type = frame.header.messageType;
            if (type == KWS_PM_FILEXFER_RSYNC_DATA) {
                out.messages.push_back("D" + std::to_string(frame.body.size()));
                out.rebuilt += frame.body;
            } else if (type == KWS_PM_FILEXFER_RSYNC_CMD) {
                const std::string& body = frame.body;
                // Layout of a command: n, then n offsets, then the sizes count at 4 + 4n, then the
                // sizes. For n = 2 the offsets sit at 4 and 8, the count at 12, and the sizes at
                // 16 and 20.
                const uint32_t n = Be32(body, 0);
                EXPECT_EQ(Be32(body, 4 + 4 * n), n);
                std::string text = "C[";
                for (uint32_t i = 0; i < n; ++i) {
                    const uint32_t offset = Be32(body, 4 + 4 * i);
                    const uint32_t size = Be32(body, 8 + 4 * n + 4 * i);
                    text += (i ? "," : "") + std::to_string(offset) + "/" + std::to_string(size);
                    // The rebuild copies from old just as a receiver would. An offset past old's
                    // end throws out of substr and fails the test.
                    out.rebuilt += old.substr(offset, size);
                }
                out.messages.push_back(text + "]");
            } else {
                EXPECT_EQ(type, static_cast<uint32_t>(KWS_PM_FILEXFER_END_REQ));
                out.end = frame.body;
                return out;
            }
        }
    }
    using Frame_ = kwtest::SessionPairFixture::Frame;

    // Members are destroyed in reverse order, so m_restore's destructor runs after both temporary
    // folders have gone.
    kwtest::CurrentFolderGuard m_restore;
    kwtest::TempFolder m_library;
    kwtest::TempFolder m_files;
    Side sent;
    Side received;
};

// "C[...]" of count references to consecutive whole blocks from block first.
std::string Refs(size_t first, size_t count)
{
    // For example, Refs(6, 2) gives "C[24576/4096,28672/4096]".
    std::string text = "C[";
    for (size_t i = 0; i < count; ++i)
        text += (i ? "," : "") + std::to_string((first + i) * kBlock) + "/" + std::to_string(kBlock);
    return text + "]";
}

// ---- The receiver's signatures

TEST_F(FileRSyncTransferTest, ReceiverDescribesItsCopyInSignatures)
{
    // One byte more than a block, so this copy has a full block and a 1-byte last block.
    const std::string big = Noise(kBlock + 1, 3);
    const struct {
        const char* name;
        bool exists;
        std::string old;
        bool unreadable;
        int64_t fileSize;
        int32_t blockSize;
        size_t signatures;
    } cases[] = {
        {"missing", false, "", false, 0, 0, 0},
        {"empty", true, "", false, 0, 0, 0},
        {"abc", true, "abc", false, 3, 4096, 1},
        {"ff", true, "\xFF\xFF\xFF\xFF", false, 4, 4096, 1},
        {"4097", true, big, false, 4097, 4096, 2},
        {"unreadable", true, big, true, 0, 0, 0},
    };
    // Each case builds its own pair and closes it with EndPair, so the cases share no connection.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingDebugLog log(10);
        ConnectReceiver();
        // Only the unreadable case fails the open; it must still describe an empty copy and then
        // accept the new file.
        SetFileRSyncOpenForTest(c.unreadable ? &OpenRefused : nullptr);
        // Two levels below a per-case folder, so that the missing case also needs folders it does
        // not have yet.
        const std::string destination = m_files / (std::string(c.name) + "/deeper/stored");
        if (c.exists) {
            ASSERT_EQ(0, ::mkdir((m_files / c.name).c_str(), 0755));
            ASSERT_EQ(0, ::mkdir((m_files / (std::string(c.name) + "/deeper")).c_str(), 0755));
            WriteFile(destination, c.old);
        }
        std::thread receiver = StartReceiver(destination);
        const Frame_ frame = ReadFrame(m_a);
        ASSERT_EQ(frame.header.messageType, static_cast<uint32_t>(KWS_PM_FILEXFER_RSYNC));
        const Signatures s = DecodeSignatures(frame.body);
        EXPECT_EQ(s.fileSize, c.fileSize);
        EXPECT_EQ(s.blockSize, c.blockSize);
        // Each block contributes 4 bytes of weak sums and 16 of MD5, so the two lengths give the
        // block count.
        ASSERT_EQ(s.rsync.size(), 4 * c.signatures);
        ASSERT_EQ(s.md5.size(), 16 * c.signatures);
        for (size_t i = 0; i < c.signatures; ++i) {
            // For the 4097-byte copy, block 1 is a single byte, so its sums cover only that byte.
            const std::string block = c.old.substr(i * kBlock, kBlock);
            EXPECT_EQ(Be32(s.rsync, 4 * i), WeakSum(block)) << i;
            EXPECT_TRUE(s.md5.substr(16 * i, 16) == Md5(block)) << i;
        }
        if (c.name == std::string("abc")) {
            EXPECT_EQ(s.rsync, std::string("\x02\x4A\x01\x26", 4));
        }
        if (c.name == std::string("ff")) {
            EXPECT_EQ(s.rsync, std::string("\x09\xF6\x03\xFC", 4));
        }
        // The folder of a missing copy was made for the new file.
        EXPECT_TRUE(kwtest::PathExists(m_files / (std::string(c.name) + "/deeper")));

        // Whatever was described, literal data rebuilds the new file, which takes the
        // destination's name only at the sender's end.
        WriteRaw(m_a, DataFrame("new content"));
        // Waits until the 11 bytes of "new content" have reached the temporary file, for at most
        // the 120 seconds of the time-out.
        for (int i = 0; i < 1200 && ReadFile(destination + ".tmp").size() < 11; ++i)
            ::usleep(100000);
        EXPECT_EQ(ReadFile(destination + ".tmp"), "new content");
        // Before the end exchange the destination is untouched: it is still absent for a missing
        // copy, and for other cases it keeps its old bytes.
        EXPECT_EQ(kwtest::PathExists(destination), c.exists);
        EXPECT_TRUE(ReadFile(destination) == c.old);
        // The size 11 in the end request is the length of the literal sent above.
        WriteRaw(m_a, EndFrame(KWS_PM_FILEXFER_END_REQ, 11, 0));
        const Frame_ answer = ReadFrame(m_a);
        receiver.join();
        EXPECT_EQ(answer.header.messageType, static_cast<uint32_t>(KWS_PM_FILEXFER_END_RSP));
        EXPECT_EQ(Be32(answer.body, kStatusAt), 0u);
        EXPECT_EQ(received.result, 1);
        EXPECT_EQ(ReadFile(destination), "new content");
        struct stat status {};
        ASSERT_EQ(0, ::stat(destination.c_str(), &status));
        // The placed file takes 0644 whatever mode the old copy had, given the umask set in SetUp.
        EXPECT_EQ(status.st_mode & 07777, 0644u);
        EXPECT_FALSE(kwtest::PathExists(destination + ".tmp"));
        // Every case without signatures, including the unreadable copy, is logged as zero
        // checksums.
        if (c.signatures == 0) {
            EXPECT_TRUE(Contains(kwtest::LogTexts(log, 10), "=> RSYNC (0 checksums)"));
        }
        EndPair();
    }
}

// ---- The receiver's rebuild and placement

TEST_F(FileRSyncTransferTest, ReceiverBuildsBesideALeftoverAndPlacesOnlyAtTheEnd)
{
    ConnectReceiver();
    // Three full blocks, so that offsets 0, 4096 and 8192 all name whole blocks of the copy.
    const std::string old = Noise(3 * kBlock, 5);
    const std::string destination = m_files / "stored";
    WriteFile(destination, old);
    // With a leftover ".tmp" already present, the receiver builds the new file in ".tmp.1" and
    // leaves the leftover alone.
    WriteFile(destination + ".tmp", "leftover");
    std::thread receiver = StartReceiver(destination);
    ASSERT_EQ(ReadFrame(m_a).header.messageType, static_cast<uint32_t>(KWS_PM_FILEXFER_RSYNC));
    // Block 2, literal bytes, then blocks 0 and 1 (with a short piece of block 1).
    WriteRaw(m_a, Frame(KWS_PM_FILEXFER_RSYNC_CMD, CommandBody({2 * 4096}, {4096})) + DataFrame("xyz") +
                      Frame(KWS_PM_FILEXFER_RSYNC_CMD, CommandBody({0, 4096}, {4096, 100})));
    // 4096 bytes of block 2, then 3 literal bytes, then 4196 bytes from offset 0, which is 8295
    // bytes in all. The 4096/100 pair reads only the first 100 bytes of block 1.
    const std::string expected = old.substr(2 * kBlock) + "xyz" + old.substr(0, kBlock + 100);
    // Until the end the destination keeps its old content and the new one grows beside it.
    for (int i = 0; i < 1200 && ReadFile(destination + ".tmp.1").size() < expected.size(); ++i)
        ::usleep(100000);
    EXPECT_TRUE(ReadFile(destination + ".tmp.1") == expected);
    EXPECT_TRUE(ReadFile(destination) == old);
    // The end request carries the sender's size, 8295 here, which the receiver records as the file
    // size.
    WriteRaw(m_a, EndFrame(KWS_PM_FILEXFER_END_REQ, expected.size(), 0));
    const Frame_ answer = ReadFrame(m_a);
    receiver.join();
    EXPECT_EQ(Be32(answer.body, kStatusAt), 0u);
    EXPECT_EQ(received.result, 1);
    EXPECT_EQ(static_cast<uint64_t>(received.record.ulFileSizeBytes), expected.size());
    EXPECT_TRUE(ReadFile(destination) == expected);
    EXPECT_FALSE(kwtest::PathExists(destination + ".tmp.1"));
    EXPECT_EQ(ReadFile(destination + ".tmp"), "leftover");
}

// Every failure leaves the destination as it was and removes the temporary file. The test also
// checks that no frame is left unread on either end.
TEST_F(FileRSyncTransferTest, ReceiverFailuresAnswerAtOnceDrainAndKeepTheOldCopy)
{
    // Two blocks, so the copy is 8192 bytes long: "past the end" asks for 8192 bytes from 4096,
    // reaching beyond it.
    const std::string old = Noise(2 * kBlock, 9);
    const struct {
        const char* name;
        std::string frames;    // after the signatures
        bool answersEarly;     // END_RSP comes before END_REQ is sent
        int32_t endStatus;     // the sender's status in END_REQ
        bool refuseRename;
        int32_t status;
        const char* error;
    } cases[] = {
        {"mismatched arrays", Frame(KWS_PM_FILEXFER_RSYNC_CMD, CommandBody({0, 4096, 0}, {4096, 4096})), true, 0,
         false, 9, "Invalid KWS_PM_FILEXFER_RSYNC_CMD received: mismatched array sizes."},
        {"negative offset", Frame(KWS_PM_FILEXFER_RSYNC_CMD, CommandBody({-4096}, {4096})), true, 0, false, 9,
         "Invalid KWS_PM_FILEXFER_RSYNC_CMD received: offset -4096 or size 4096 out of range."},
        {"huge size", Frame(KWS_PM_FILEXFER_RSYNC_CMD, CommandBody({0}, {65537})), true, 0, false, 9,
         "Invalid KWS_PM_FILEXFER_RSYNC_CMD received: offset 0 or size 65537 out of range."},
        {"past the end", Frame(KWS_PM_FILEXFER_RSYNC_CMD, CommandBody({4096}, {8192})), true, 0, false, 5, nullptr},
        {"unexpected type", EndFrame(KWS_PM_FILEXFER_END_RSP, 0, 0), true, 0, false, 9,
         "Unexpected message received: KWS_PM_FILEXFER_END_RSP"},
        {"sender failed", DataFrame("partial"), false, 6, false, 6, "Source reported transmission error."},
        {"rename fails", DataFrame("complete"), false, 0, true, 5, nullptr},
    };
    // Cases answered early get their END_RSP as soon as the bad frame arrives. The other cases get
    // it only after END_REQ, and its status comes either from the sender's status or from the
    // failed rename.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingDebugLog log(10);
        ConnectReceiver();
        SetFileRSyncRenameForTest(c.refuseRename ? &RenameRefused : nullptr);
        const std::string destination = m_files / "stored";
        WriteFile(destination, old);
        std::thread receiver = StartReceiver(destination);
        ASSERT_EQ(ReadFrame(m_a).header.messageType, static_cast<uint32_t>(KWS_PM_FILEXFER_RSYNC));
        WriteRaw(m_a, c.frames);
        Frame_ answer;
        if (c.answersEarly) {
            // The answer is read first; the frames that follow, including a command that would
            // otherwise be valid, must draw no second answer.
            answer = ReadFrame(m_a);
            // Later messages are dropped until the sender's end.
            WriteRaw(m_a, DataFrame("dropped") + Frame(KWS_PM_FILEXFER_RSYNC_CMD, CommandBody({0}, {1})) +
                              EndFrame(KWS_PM_FILEXFER_END_REQ, 99, 0));
        } else {
            // The size 8 matches the 8-byte literal of the rename case; for "sender failed" the
            // status 6 is echoed back in the answer.
            WriteRaw(m_a, EndFrame(KWS_PM_FILEXFER_END_REQ, 8, c.endStatus));
            answer = ReadFrame(m_a);
        }
        receiver.join();
        EXPECT_EQ(answer.header.messageType, static_cast<uint32_t>(KWS_PM_FILEXFER_END_RSP));
        EXPECT_EQ(static_cast<int32_t>(Be32(answer.body, kStatusAt)), c.status);
        EXPECT_EQ(received.result, 0);
        EXPECT_EQ(received.record.eStatus, c.status);
        EXPECT_TRUE(ReadFile(destination) == old);
        EXPECT_FALSE(kwtest::PathExists(destination + ".tmp"));
        // A second END_RSP, or any frame sent back after the drain, would show up here as data
        // still waiting.
        EXPECT_TRUE(NothingWaiting(m_a));
        EXPECT_TRUE(NothingWaiting(m_b));
        // Cases with no error text check only the status, not the log.
        if (c.error != nullptr) {
            EXPECT_TRUE(Contains(kwtest::LogTexts(log, -1), c.error));
        }
        EndPair();
    }
}

// ---- The sender's messages

TEST_F(FileRSyncTransferTest, SenderSendsReferencesAndLiteralData)
{
    const std::string eight = Noise(2 * kBlock, 11);
    // Block 7 is overwritten with a copy of block 3, so two signatures describe the same bytes.
    std::string duplicated = Noise(8 * kBlock, 12);
    duplicated.replace(7 * kBlock, kBlock, duplicated.substr(3 * kBlock, kBlock));
    const std::string tenOld = Noise(kBlock, 13);
    // 10000 bytes in all; the last 4096 of them equal the old copy's only block.
    const std::string tenNew = Noise(10000 - kBlock, 14) + tenOld;
    const std::string shortOld = Noise(kBlock + 100, 15);
    const std::string many = Noise(200 * kBlock, 16);
    const std::string edited = [&] {
        std::string bytes = many;
        // Changes 3 bytes inside block 5, so only that block stops matching.
        bytes.replace(5 * kBlock + 17, 3, "xyz");
        return bytes;
    }();
    const struct {
        const char* name;
        // An empty old gives a signature body with block size 0 and no sums.
        std::string old;  // empty: no signatures
        std::string file;
        std::vector<std::string> messages;
    } cases[] = {
        {"identical", eight, eight, {Refs(0, 2)}},
        {"one byte prepended", eight, "!" + eight, {"D1", Refs(0, 2)}},
        {"no signatures", "", Noise(2 * kPiece + 5, 17), {"D65512", "D65512", "D5"}},
        {"empty file", "", "", {}},
        {"duplicate blocks", duplicated, duplicated.substr(3 * kBlock, kBlock), {"C[28672/4096]"}},
        {"last window only", tenOld, tenNew, {"D10000"}},
        {"short last block", shortOld, shortOld.substr(kBlock), {"C[4096/100]"}},
        {"200 blocks", many, many, {Refs(0, 128), Refs(128, 72)}},
        {"one edit", many, edited, {Refs(0, 5), "D4096", Refs(6, 128), Refs(134, 66)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectSender();
        const std::string source = m_files / "source";
        WriteFile(source, c.file);
        std::thread sender = StartSender(source);
        WriteRaw(m_b, Frame(KWS_PM_FILEXFER_RSYNC, SignatureBody(c.old)));
        const Sent out = ReadSenderMessages(c.old);
        // The sender's status is checked from its END_REQ; the answer here only lets
        // sendFileCommonRSync return.
        WriteRaw(m_b, EndFrame(KWS_PM_FILEXFER_END_RSP, 0, 0));
        sender.join();
        EXPECT_EQ(out.messages, c.messages);
        EXPECT_TRUE(out.rebuilt == c.file);
        ASSERT_EQ(out.end.size(), kRecordBytes);
        // Only the low word of the size is compared, which suffices for files under 4 GiB.
        EXPECT_EQ(Be32(out.end, kSizeAt + 4), c.file.size());
        EXPECT_EQ(Be32(out.end, kStatusAt), 0u);
        EXPECT_EQ(sent.result, 1);
        EXPECT_EQ(static_cast<uint64_t>(sent.record.ulFileSizeBytes), c.file.size());
        EXPECT_TRUE(NothingWaiting(m_b));
        EndPair();
    }
}

// Blocks of half a MiB leave the ring room for only a few of them: a long literal run after a
// reference, the window and the block read ahead must still not overwrite each other.
TEST_F(FileRSyncTransferTest, SenderWithLargeBlocksKeepsLiteralDataWhole)
{
    // 512 KiB blocks; the expected reference below is "C[0/524288]", which is this size.
    const size_t block = 512 * 1024;
    const std::string old = Noise(block, 61);
    const size_t before[] = {333};
    // Gaps of 1.2 and about 1.5 blocks between the two copies of old, so long literal runs follow
    // a reference.
    const size_t between[] = {block + block / 5, block + block / 2 - 9};
    for (size_t lead : before) {
        for (size_t gap : between) {
            SCOPED_TRACE(std::to_string(lead) + " " + std::to_string(gap));
            // Old appears twice, at offset 333 and again after the gap, and the file ends with
            // more than a block of unmatched bytes.
            const std::string file = Noise(lead, 62) + old + Noise(gap, 63) + old + Noise(block + 1000, 64);
            ConnectSender();
            const std::string source = m_files / "source";
            WriteFile(source, file);
            std::thread sender = StartSender(source);
            WriteRaw(m_b, Frame(KWS_PM_FILEXFER_RSYNC, SignatureBody(old, static_cast<int32_t>(block))));
            const Sent out = ReadSenderMessages(old);
            WriteRaw(m_b, EndFrame(KWS_PM_FILEXFER_END_RSP, 0, 0));
            sender.join();
            EXPECT_EQ(sent.result, 1);
            // Exactly two whole-block references, one for each copy of old; all the other bytes
            // must arrive as literal data in their order.
            EXPECT_EQ(std::count(out.messages.begin(), out.messages.end(), "C[0/524288]"), 2);
            EXPECT_TRUE(out.rebuilt == file);
            EndPair();
        }
    }
}

TEST_F(FileRSyncTransferTest, SenderRefusesSignaturesItCannotUse)
{
    const std::string file = Noise(3 * kBlock, 21);
    std::string unequal = SignatureBody(file);
    // Offset 28 is the md5 length word that follows the 16-byte header and 3 weak sums. Changing
    // it to 32 declares two digests beside three sums.
    unequal.replace(16 + 12, 4, std::string("\0\0\0\x20", 4));  // md5 length 32 for 3 weak sums
    // Truncated after the 32 declared bytes, so the body stays decodable and only the counts
    // disagree.
    unequal = unequal.substr(0, 16 + 12 + 4 + 32);
    const struct {
        const char* name;
        std::string body;
        const char* error;
    } cases[] = {
        {"lengths", unequal, "Inconsistent array sizes in KWS_PM_FILEXFER_RSYNC message"},
        {"block size 0", SignatureBody(file).replace(8, 4, std::string(4, '\0')),
         "Invalid block size 0 for 3 checksums in KWS_PM_FILEXFER_RSYNC message"},
        {"block size above 1 MiB", [&] {
             std::string body = SignatureBody(file);
             // The case name describes this block size as just above 1 MiB, and the expected log
             // text gives it as 1048577.
             body.replace(8, 4, std::string("\x00\x10\x00\x01", 4));
             return body;
         }(),
         "Invalid block size 1048577 for 3 checksums in KWS_PM_FILEXFER_RSYNC message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingDebugLog log(10);
        ConnectSender();
        const std::string source = m_files / "source";
        WriteFile(source, file);
        std::thread sender = StartSender(source);
        WriteRaw(m_b, Frame(KWS_PM_FILEXFER_RSYNC, c.body));
        // A refused signature message leads straight to END_REQ with status 9, and no data or
        // commands come before it.
        const Frame_ end = ReadFrame(m_b);
        EXPECT_EQ(end.header.messageType, static_cast<uint32_t>(KWS_PM_FILEXFER_END_REQ));
        EXPECT_EQ(Be32(end.body, kStatusAt), 9u);
        // The sender still waits for an answer to its END_REQ, so one is written before the join.
        WriteRaw(m_b, EndFrame(KWS_PM_FILEXFER_END_RSP, 0, 9));
        sender.join();
        EXPECT_EQ(sent.result, 0);
        EXPECT_EQ(sent.record.eStatus, 9);
        EXPECT_TRUE(Contains(kwtest::LogTexts(log, -1), c.error));
        EndPair();
    }
}

TEST_F(FileRSyncTransferTest, ReceiverFailureStopsTheSenderAtItsNextPoll)
{
    const std::string many = Noise(200 * kBlock, 23);
    const struct {
        const char* name;
        std::string old;
    } cases[] = {{"literal only", ""}, {"delta", many}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingDebugLog log(10);
        ConnectSender();
        const std::string source = m_files / "source";
        WriteFile(source, many);
        // The receiver gives up right after its signatures.
        WriteRaw(m_b, Frame(KWS_PM_FILEXFER_RSYNC, SignatureBody(c.old)) + EndFrame(KWS_PM_FILEXFER_END_RSP, 0, 5));
        std::thread sender = StartSender(source);
        const Sent out = ReadSenderMessages(c.old);
        // The sender takes the queued END_RSP as the answer to its END_REQ, which is why nothing
        // more is written before the join.
        sender.join();  // no second answer is awaited
        EXPECT_TRUE(out.messages.empty());
        // The sender's own END_REQ carries the receiver's status 5.
        EXPECT_EQ(Be32(out.end, kStatusAt), 5u);
        EXPECT_EQ(sent.result, 0);
        EXPECT_EQ(sent.record.eStatus, 5);
        EXPECT_TRUE(Contains(kwtest::LogTexts(log, -1), "Got unexpected KWS_PM_FILEXFER_END_RSP message from destination."));
        EXPECT_TRUE(NothingWaiting(m_a));
        EXPECT_TRUE(NothingWaiting(m_b));
        EndPair();
    }
}

// A copy that fails while its signatures are read: the sender still gets the signature message
// it waits for, then takes the receiver's answer (at a look for an early answer, or after its end
// request when the answer was still on its way) and does not wait out its time-out for another.
TEST_F(FileRSyncTransferTest, ReceiverThatCannotReadItsCopyStopsTheSender)
{
    CapturingDebugLog log(10);
    ConnectBoth();
    // Every open through the seam lands on this folder, so reading the copy fails after the open
    // has succeeded.
    folderPath() = m_files.path();
    SetFileRSyncOpenForTest(&OpenTheFolder);
    const std::string source = m_files / "source";
    const std::string destination = m_files / "stored";
    const std::string old = Noise(kBlock, 71);
    WriteFile(source, Noise(3 * kBlock, 72));
    WriteFile(destination, old);
    std::thread receiver = StartReceiver(destination);
    bool timedOut = false;
    sent.record = kwsFilexferRequest{};
    // Runs on the test thread against the receiver's thread, so both sides are real sessions.
    sent.result = a->sendFileCommonRSync(source.c_str(), sent.record, kTimeout, timedOut);
    receiver.join();
    EXPECT_EQ(received.result, 0);
    EXPECT_EQ(received.record.eStatus, KWS_FX_S_COMPLETED_FAILURE);
    EXPECT_EQ(sent.result, 0);
    EXPECT_EQ(sent.record.eStatus, KWS_FX_S_COMPLETED_FAILURE);
    EXPECT_TRUE(ReadFile(destination) == old);
    const std::vector<std::string> errors = kwtest::LogTexts(log, -1);
    // The sender must finish through the answer that was sent and not run into its time-out.
    EXPECT_FALSE(timedOut);
    EXPECT_FALSE(std::any_of(errors.begin(), errors.end(), [](const std::string& line) {
        // rfind with position 0 tests for a line starting with this text, whatever detail follows
        // it.
        return line.rfind("Error while expecting KWS_PM_FILEXFER_END_RSP message.", 0) == 0;
    }));
    EXPECT_TRUE(NothingWaiting(m_a));
    EXPECT_TRUE(NothingWaiting(m_b));
}

// ---- Both sides

TEST_F(FileRSyncTransferTest, FilesArriveByteForByteBetweenTwoSessions)
{
    // 300 blocks plus 123 bytes, so the copy ends in a short block.
    const std::string base = Noise(300 * kBlock + 123, 31);
    std::string edited = base;
    for (size_t i = 0; i < 20; ++i)
        edited.replace((i * 7919 * 13) % (edited.size() - kBlock), kBlock, Noise(kBlock, 40 + static_cast<uint32_t>(i)));
    const struct {
        const char* name;
        std::string old;
        bool present;
        bool unreadable;
        std::string file;
    } cases[] = {
        {"missing destination", "", false, false, base},
        {"unreadable copy", base, true, true, edited},
        {"random edits", base, true, false, edited},
        {"appended", base, true, false, base + Noise(1 << 20, 50)},
        {"unrelated", base, true, false, Noise(base.size(), 51)},
        {"empty new file", base, true, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectBoth();
        // The copy cannot be opened, yet the transfer is still expected to succeed and the file to
        // arrive whole.
        SetFileRSyncOpenForTest(c.unreadable ? &OpenRefused : nullptr);
        const std::string source = m_files / "source";
        const std::string destination = m_files / "out/stored";
        // Clears the folder from the previous case, so the missing destination really has no
        // folder.
        kwtest::RemoveTree(m_files / "out");
        if (c.present) {
            ASSERT_EQ(0, ::mkdir((m_files / "out").c_str(), 0755));
            WriteFile(destination, c.old);
        }
        WriteFile(source, c.file);
        std::thread receiver = StartReceiver(destination);
        bool timedOut = false;
        sent.record = kwsFilexferRequest{};
        // The sender runs on the test thread and blocks until the exchange ends, so the receiver
        // is joined right after it.
        sent.result = a->sendFileCommonRSync(source.c_str(), sent.record, kTimeout, timedOut);
        receiver.join();
        EXPECT_EQ(sent.result, 1);
        EXPECT_EQ(received.result, 1);
        EXPECT_EQ(sent.record.eStatus, 0);
        EXPECT_EQ(received.record.eStatus, 0);
        EXPECT_EQ(static_cast<uint64_t>(received.record.ulFileSizeBytes), c.file.size());
        // Whatever mix of references and literals was used, the placed file must equal the source
        // byte for byte, including an empty source.
        EXPECT_TRUE(ReadFile(destination) == c.file);
        EXPECT_FALSE(kwtest::PathExists(destination + ".tmp"));
        EXPECT_TRUE(NothingWaiting(m_a));
        EXPECT_TRUE(NothingWaiting(m_b));
        EndPair();
    }
}

}  // namespace file_r_sync_transfer_test
