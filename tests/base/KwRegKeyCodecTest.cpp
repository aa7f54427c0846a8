// Export of a key's subtree into one self-checking record and its import, checked against zlib's
// CRC-32 as the oracle for every check word.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FileLockSeams.h"
#include "ForkedPeer.h"
#include "TempDir.h"
#include "Thrown.h"
#include "base/KwByteStream.h"
#include "base/KwRegKey.h"
#include "common/CapturingDebugLog.h"
#include "common/OwnRegistry.h"

using namespace std::string_literals;

namespace kw_reg_key_codec_test {

typedef std::map<std::string, std::string> ValueMap;

// Copies everything from offset 0 to the current position, then seeks back to that position so
// later writes still append.
std::string Bytes(KwMemoryByteStream& stream)
{
    const int64_t end = stream.tell();
    std::string bytes(static_cast<size_t>(end), '\0');
    stream.seek(0, 0);
    stream.readAll(&bytes[0], static_cast<int>(end));
    stream.seek(end, 0);
    return bytes;
}

// Little-endian: the byte at at+3 is the most significant; bytes 01 00 00 00 give 1.
uint32_t Le32(const std::string& bytes, size_t at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    return value;
}

// Low byte first, the inverse of Le32: PutLe32(1) is "\x01\0\0\0".
std::string PutLe32(uint32_t value)
{
    std::string bytes;
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<char>(value >> (8 * i)));
    return bytes;
}

// The complement of zlib's CRC-32: what a record stores as its check word.
uint32_t CheckWord(const std::string& body)
{
    return ~static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
}

// A record around body whose header is right, as the tests' way to feed hand-made bodies.
std::string Record(const std::string& body)
{
    // The 8-byte header is the check word then the body length, both little-endian; the length
    // counts the body only.
    return PutLe32(CheckWord(body)) + PutLe32(static_cast<uint32_t>(body.size())) + body;
}

// One record taken apart by the test's own reading of the format; every check word is checked
// against zlib on the way.
struct Parsed {
    // Subkeys and values are kept in record order, each subkey with its nested record.
    std::vector<std::pair<std::string, Parsed>> subKeys;
    std::vector<std::pair<std::string, std::string>> values;
};

// Returns the text up to the next NUL and moves at past that NUL.
std::string CString(const std::string& bytes, size_t& at)
{
    const size_t nul = bytes.find('\0', at);
    std::string text = bytes.substr(at, nul - at);
    at = nul + 1;
    return text;
}

// Reads the header, checks the body's word against zlib, then reads items until tag 0: tag 3 is a
// subkey name followed by a nested record parsed recursively; any other tag must be 1, a name,
// then 2 and its value.
Parsed Parse(const std::string& bytes, size_t& at)
{
    Parsed parsed;
    const uint32_t check = Le32(bytes, at);
    const uint32_t length = Le32(bytes, at + 4);
    at += 8;
    // A nested record's header and body lie inside its parent's body, so the recursion moves at
    // forward within the parent's end.
    const size_t end = at + length;
    EXPECT_LE(end, bytes.size());
    EXPECT_EQ(check, CheckWord(bytes.substr(at, length))) << "check word of the record at " << at - 8;
    for (;;) {
        const char tag = bytes.at(at++);
        if (tag == 0x00)
            break;
        if (tag == 0x03) {
            std::string name = CString(bytes, at);
            parsed.subKeys.emplace_back(name, Parse(bytes, at));
        } else {
            EXPECT_EQ(tag, 0x01);
            std::string name = CString(bytes, at);
            EXPECT_EQ(bytes.at(at++), 0x02);
            parsed.values.emplace_back(name, CString(bytes, at));
        }
    }
    EXPECT_EQ(at, end) << "the length covers the body up to its end item";
    return parsed;
}

class KwRegKeyCodecTest : public ::testing::Test {
protected:
    // Each test gets its own registry below the temporary directory; root is its path.
    void SetUp() override { root = kwtest::UseOwnRegistry(dir / "own"); }

    // A handle on path below root (the test's registry unless given).
    void openKey(KwRegKey& key, const std::string& path, const std::string& base = "")
    {
        // The base must be set before open; open returns 0 on success.
        key.setRegBase((base.empty() ? root : base).c_str());
        ASSERT_EQ(key.open(path.c_str(), false), 0);
    }
    void setValues(const std::string& path, const ValueMap& values)
    {
        // The mode these tests call throw mode: a failed call throws instead of returning -1.
        KwRegKey key(true);
        openKey(key, path);
        for (const auto& value : values)
            ASSERT_EQ(key.setValue(value.first.c_str(), value.second.c_str()), 0);
    }
    // The values of a key without the filler line, which every save draws anew.
    ValueMap valuesOf(const std::string& path, const std::string& base = "")
    {
        KwRegKey key(true);
        openKey(key, path, base);
        ValueMap values = key.getAll();
        values.erase(".kw.filler");
        return values;
    }
    // The tree of the test's layout fixture: k with b=2, a=1 and subkeys x (one value), y (empty).
    void buildTree()
    {
        setValues("k", {{"b", "2"}, {"a", "1"}});
        setValues("k/x", {{"only", "one"}});
        // y is a bare directory with no values file.
        std::filesystem::create_directories(root + "/k/y");
    }
    std::string encodeKey(const std::string& path)
    {
        KwRegKey key(true);
        openKey(key, path);
        KwMemoryByteStream out;
        EXPECT_EQ(key.encode(out), 0);
        return Bytes(out);
    }

    TempDir dir;
    std::string root;
};

TEST_F(KwRegKeyCodecTest, EmptyKeyIsNineBytes)
{
    KwRegKey key(true);
    // The key does not exist on disk; encode still succeeds and writes an empty record.
    openKey(key, "nothing/here");
    KwMemoryByteStream out;
    // Three bytes ahead of the record show it is written at the stream's position, giving 3 + 9
    // bytes.
    out.writeAll("pre", 3);
    ASSERT_EQ(key.encode(out), 0);
    EXPECT_EQ(out.tell(), 12) << "the record is appended at the position";
    EXPECT_EQ(Bytes(out), std::string("pre\x72\x10\xFD\x2D\x01\x00\x00\x00\x00", 12));
    EXPECT_FALSE(std::filesystem::exists(root + "/nothing")) << "encoding writes nothing";
}

TEST_F(KwRegKeyCodecTest, LayoutSubKeysFirstThenValuesInByteOrder)
{
    buildTree();
    KwRegKey key(true);
    openKey(key, "k");
    // getAll's iteration order is the byte order the record must follow for values.
    std::vector<std::pair<std::string, std::string>> expectedValues;
    for (const auto& value : key.getAll())
        expectedValues.push_back(value);
    // The directory listing order is the order the record must follow for subkeys.
    const std::list<std::string> order = key.getSubKeyNames();

    const std::string bytes = encodeKey("k");
    size_t at = 0;
    Parsed parsed = Parse(bytes, at);
    EXPECT_EQ(at, bytes.size());
    ASSERT_EQ(parsed.subKeys.size(), 2u);
    EXPECT_EQ(parsed.subKeys[0].first, order.front()) << "directory order";
    EXPECT_EQ(parsed.subKeys[1].first, order.back());
    EXPECT_EQ(parsed.values, expectedValues);
    ASSERT_EQ(parsed.values.size(), 3u);
    // ".kw.filler" is first because '.' sorts before any letter.
    EXPECT_EQ(parsed.values[0].first, ".kw.filler");
    EXPECT_EQ(parsed.values[1], std::make_pair(std::string("a"), std::string("1")));
    for (const auto& sub : parsed.subKeys) {
        if (sub.first == "x") {
            // The filler written by its save, then its one value.
            ASSERT_EQ(sub.second.values.size(), 2u);
            EXPECT_EQ(sub.second.values[1], std::make_pair(std::string("only"), std::string("one")));
        } else {
            EXPECT_TRUE(sub.second.values.empty()) << "y has no values file";
        }
    }

    // A nested record's word covers only its own body: the empty y is the nine bytes.
    const std::string emptyRecord("\x72\x10\xFD\x2D\x01\x00\x00\x00\x00", 9);
    EXPECT_NE(bytes.find(std::string("\x03y\0", 3) + emptyRecord), std::string::npos);
}

// A directory whose name holds a backslash is listed, but the must-exist open reads the name as
// a deeper path and finds nothing: that subkey is left out, as one that vanished after listing.
TEST_F(KwRegKeyCodecTest, SubKeyThatTheOpenDoesNotFindIsLeftOut)
{
    setValues("k", {{"v", "1"}});
    std::filesystem::create_directories(root + "/k/a\\b");
    size_t at = 0;
    Parsed parsed = Parse(encodeKey("k"), at);
    EXPECT_TRUE(parsed.subKeys.empty());
    // The filler and v.
    EXPECT_EQ(parsed.values.size(), 2u);
}

// Subkeys are listed through links. A link to a key outside the tree is exported as that key;
// a link back to an ancestor, or a second link to a key already written, fails the export and
// logs the key, instead of writing the same directory again (without end for a loop).
TEST_F(KwRegKeyCodecTest, KeyReachedTwiceThroughALinkFailsTheExport)
{
    setValues("other", {{"far", "away"}});
    setValues("k/x", {{"v", "1"}});
    // A link from inside k to a key outside the tree.
    ASSERT_EQ(symlink((root + "/other").c_str(), (root + "/k/ext").c_str()), 0);
    {
        size_t at = 0;
        Parsed parsed = Parse(encodeKey("k"), at);
        ASSERT_EQ(parsed.subKeys.size(), 2u);
        // x and ext are both written, ext with the values of the key it links to.
        for (const auto& sub : parsed.subKeys)
            EXPECT_EQ(sub.second.values.size(), 2u) << sub.first << ": the filler and its own value";
    }

    const struct {
        const char* what;
        const char* link;
        const char* target;
        std::vector<std::string> reported;
    } cases[] = {
        {"a link to an ancestor", "k/x/up", "k", {"k/x/up"}},
        {"a link to the key itself", "k/x/self", "k/x", {"k/x/self"}},
        {"a second link to a sibling", "k/again", "k/x", {"k/x", "k/again"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string link = root + "/" + c.link;
        ASSERT_EQ(symlink((root + "/" + c.target).c_str(), link.c_str()), 0);
        // Both modes: -1 with getLastError, or the text of the thrown exception.
        for (bool throwMode : {false, true}) {
            ScopedCapturingDebugLog log;
            KwRegKey key(throwMode);
            openKey(key, "k");
            KwMemoryByteStream out;
            std::string text;
            if (throwMode) {
                text = Thrown([&] { key.encode(out); });
            } else {
                EXPECT_EQ(key.encode(out), -1);
                ASSERT_NE(key.getLastError(), nullptr);
                text = key.getLastError();
            }
            // Directory order decides which of two links to one key comes second.
            std::string named;
            for (const std::string& path : c.reported) {
                if (text == "KwRegKey::encode(): Key " + path +
                                " was reached twice: a link leads to a key already exported.")
                    named = path;
            }
            EXPECT_FALSE(named.empty()) << text;
            bool logged = false;
            // The failing key must also appear in the debug log.
            for (const CapturedLine& line : log->Lines())
                logged = logged || line.text.find("Key " + named + " was reached twice") != std::string::npos;
            EXPECT_TRUE(logged);
        }
        // Removes this case's link so the next case sees only its own.
        ASSERT_EQ(unlink(link.c_str()), 0);
    }
}

TEST_F(KwRegKeyCodecTest, RoundTripIntoAnotherRootOverMemoryAndFile)
{
    buildTree();
    // A name with blanks and a value with a tab and CR at its end.
    setValues("k/x/deep", {{"name with blank", "text with\ttab and \r"}, {"empty", ""}});
    const std::vector<std::string> keys = {"k", "k/x", "k/y", "k/x/deep"};

    for (bool useFile : {false, true}) {
        SCOPED_TRACE(useFile ? "stdio stream" : "memory stream");
        const std::string other = dir / (useFile ? "file-target" : "memory-target");
        std::filesystem::create_directories(other);
        // The target already holds a value the record lacks and a subkey it does not name.
        {
            KwRegKey stale(true);
            openKey(stale, "copy", other);
            ASSERT_EQ(stale.setValue("stale", "gone"), 0);
            KwRegKey untouched(true);
            openKey(untouched, "copy/kept", other);
            ASSERT_EQ(untouched.setValue("mine", "stays"), 0);
        }

        KwMemoryByteStream memory;
        KwStdioByteStream file((dir / "record.bin").c_str(), "rw");
        KwByteStream& stream = useFile ? static_cast<KwByteStream&>(file) : memory;
        KwRegKey source(false);
        openKey(source, "k");
        ASSERT_EQ(source.encode(stream), 0);
        // Rewinds so decode reads the record that encode wrote.
        stream.seek(0, 0);
        KwRegKey target(false);
        openKey(target, "copy", other);
        ASSERT_EQ(target.decode(stream), 0) << target.getLastError();
        EXPECT_EQ(target.getLastError(), nullptr);

        for (const std::string& path : keys) {
            // Replaces the leading "k" with "copy": "k/x/deep" becomes "copy/x/deep".
            const std::string copy = "copy" + path.substr(1);
            EXPECT_TRUE(std::filesystem::is_directory(other + "/" + copy)) << copy;
            // Equality with the source also shows the stale value is gone from copy.
            EXPECT_EQ(valuesOf(copy, other), valuesOf(path)) << copy;
        }
        // The name comes back with underscores for its blanks in both trees; the tab and CR in the
        // value are kept.
        EXPECT_EQ(valuesOf("copy/x/deep", other).at("name_with_blank"), "text with\ttab and \r");
        // A subkey not named in the record keeps its values.
        EXPECT_EQ(valuesOf("copy/kept", other), (ValueMap{{"mine", "stays"}}));
    }
}

TEST_F(KwRegKeyCodecTest, StreamsThatCannotGiveTheBodyBackAreRefused)
{
    // Only counts writes; it reads nothing and keeps the base seek, so encode fails when it seeks
    // backward in the stream.
    class Forward : public KwByteStream {
    public:
        int read(void*, int) override { return 0; }
        int write(const void*, int count) override
        {
            written += count;
            return count;
        }
        int64_t tell() const override { return written; }
        void truncate(int64_t) override {}
        int64_t written = 0;
    } forward;
    KwRegKey key(false);
    openKey(key, "k");
    EXPECT_EQ(key.encode(forward), -1);
    EXPECT_STREQ(key.getLastError(), "KwByteStream::seek(): Seeking backward is not supported by this byte stream.");

    // Seeks back but reads nothing: no check word is made over part of the body.
    class WriteOnly : public KwMemoryByteStream {
    public:
        int read(void*, int) override { return 0; }
    } writeOnly;
    EXPECT_EQ(key.encode(writeOnly), -1);
    EXPECT_STREQ(key.getLastError(), "KwRegKey::encode(): Unexpected end of stream encountered.");
}

TEST_F(KwRegKeyCodecTest, DamagedOrShortRecordsWriteNothing)
{
    setValues("k", {{"a", "1"}});
    setValues("k/sub", {{"b", "2"}});
    const std::string good = encodeKey("k");
    std::string flipped = good;
    // Flips the low bit of a byte inside the body, so only the check word can catch it.
    flipped[good.size() - 3] ^= 0x01;

    struct Case {
        const char* what;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"one body byte changed", flipped,
         "KwRegKey::decode(): Input stream is corrupt: CRC32 mismatch for key dst."},
        {"cut inside the header", good.substr(0, 5),
         "KwByteStream::read8(): Unexpected end of stream encountered."},
        {"empty stream", "", "KwByteStream::read8(): Unexpected end of stream encountered."},
        {"word and length cover a body without its end item", Record(""),
         "KwByteStream::read8(): Unexpected end of stream encountered."},
        {"genuine record cut inside its body", good.substr(0, good.size() - 4),
         "KwRegKey::decode(): Input stream is corrupt: CRC32 mismatch for key dst."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool throwMode : {true, false}) {
            // Each mode gets its own stream over the same bytes.
            KwMemoryByteStream in(c.bytes.data(), static_cast<int>(c.bytes.size()));
            in.seek(0, 0);
            KwRegKey key(throwMode);
            openKey(key, "dst");
            if (throwMode) {
                EXPECT_EQ(Thrown([&] { key.decode(in); }), c.error);
            } else {
                EXPECT_EQ(key.decode(in), -1);
                EXPECT_STREQ(key.getLastError(), c.error);
            }
        }
        // No case creates dst, in either mode.
        EXPECT_FALSE(std::filesystem::exists(root + "/dst"));
    }
}

TEST_F(KwRegKeyCodecTest, ItemErrorsAndNamesThatWouldLeadElsewhere)
{
    using std::string;
    // A subkey whose own record starts with a value tag without a name, so the error arises one
    // level down.
    const string nested = "\x03inner\0"s + Record("\x02v\0\0"s) + "\0"s;
    struct Case {
        string body;
        const char* message;
    } cases[] = {
        {"\x02v\0\0"s, "Input stream is corrupt: unexpected field value encountered."},
        {"\x01"
         "a\0\x01"
         "b\0\x02v\0\0"s,
         "Input stream is corrupt: unexpected field name encountered."},
        {"\x01"
         "a\0\x03s\0"s + Record("\0"s) + "\0"s,
         "Input stream is corrupt: unexpected subkey name encountered."},
        {"\x01\0\x02v\0\0"s, "Input stream is corrupt: empty field name encountered."},
        {"\x01"
         "a\0\0"s,
         "Input stream is corrupt: unexpected end of key encountered."},
        {"\x03\0"s + Record("\0"s) + "\0"s, "Input stream is corrupt: empty subkey name encountered."},
        {"\x07"s, "Unknown record type encountered."},
        {nested, "Input stream is corrupt: unexpected field value encountered."},
        {"\x03..\0"s + Record("\x01up\0\x02x\0\0"s) + "\0"s, "Input stream is corrupt: invalid subkey name encountered."},
        {"\x03.\0"s + Record("\0"s) + "\0"s, "Input stream is corrupt: invalid subkey name encountered."},
        {"\x03../../escape\0"s + Record("\0"s) + "\0"s, "Input stream is corrupt: invalid subkey name encountered."},
        {"\x03"
         "a\\b\0"s + Record("\0"s) + "\0"s,
         "Input stream is corrupt: invalid subkey name encountered."},
        {"\x01"
         "a\tb\0\x02v\0\0"s,
         "Input stream is corrupt: invalid field encountered."},
        {"\x01"
         "a\rb\0\x02v\0\0"s,
         "Input stream is corrupt: invalid field encountered."},
        {"\x01"
         "a\nb\0\x02v\0\0"s,
         "Input stream is corrupt: invalid field encountered."},
        {"\x01"
         "a\0\x02v\nw\0\0"s,
         "Input stream is corrupt: invalid field encountered."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Every body gets a correct header, so each failure comes from the item checks and not
        // from the check word.
        const string record = Record(c.body);
        for (bool throwMode : {true, false}) {
            KwMemoryByteStream in(record.data(), static_cast<int>(record.size()));
            in.seek(0, 0);
            KwRegKey key(throwMode);
            openKey(key, "dst/key");
            const string expected = string("KwRegKey::decode(): ") + c.message;
            // In throw mode decode must throw KwException; reaching the next line then fails the
            // test.
            try {
                EXPECT_EQ(key.decode(in), -1);
                EXPECT_FALSE(throwMode) << "no exception in throw mode";
                EXPECT_EQ(key.getLastError(), expected);
            } catch (const KwException& e) {
                EXPECT_TRUE(throwMode);
                EXPECT_EQ(e.formatError(), expected);
                EXPECT_STREQ(e.func_name, "KwRegKey::decode");
                EXPECT_NE(std::string(e.file_name).find("KwReg"), std::string::npos);
            }
        }
        // A refused name neither writes the key's values nor creates a directory inside or above
        // the tree.
        EXPECT_FALSE(std::filesystem::exists(root + "/dst/key/.properties"));
        EXPECT_FALSE(std::filesystem::exists(root + "/escape"));
        EXPECT_FALSE(std::filesystem::exists(root + "/dst/up"));
    }
}

// Subkeys decoded before a failure stay; the failing key itself gets nothing.
TEST_F(KwRegKeyCodecTest, EarlierSubKeysOfAFailedRecordStay)
{
    // Subkey ok with v=1, then the key's own value own=x, then a subkey named "..", which fails
    // the import.
    const std::string body = std::string("\x03ok\0", 4) + Record(std::string("\x01v\0\x02" "1\0\0", 7)) +
                             std::string("\x01" "own\0\x02" "x\0\x03..\0", 12) + Record(std::string(1, '\0')) +
                             std::string(1, '\0');
    const std::string record = Record(body);
    KwMemoryByteStream in(record.data(), static_cast<int>(record.size()));
    in.seek(0, 0);
    KwRegKey key(false);
    openKey(key, "dst");
    EXPECT_EQ(key.decode(in), -1);
    EXPECT_STREQ(key.getLastError(), "KwRegKey::decode(): Input stream is corrupt: invalid subkey name encountered.");
    // ok was written before the failure and stays; dst's own value own is not saved.
    EXPECT_EQ(valuesOf("dst/ok"), (ValueMap{{"v", "1"}}));
    EXPECT_FALSE(std::filesystem::exists(root + "/dst/.properties"));
}

// The key's own values cannot be saved (its path is a plain file): the import fails with the
// save's text instead of reporting success.
TEST_F(KwRegKeyCodecTest, FailedSaveOfTheKeyItselfIsAFailure)
{
    std::filesystem::create_directories(root + "/dst");
    // A plain file where the key's directory should be, so saving its values fails.
    WriteWholeFile(root + "/dst/file", "not a directory");
    const std::string record = Record(std::string("\x01v\0\x02" "1\0\0", 7));
    for (bool throwMode : {false, true}) {
        KwMemoryByteStream in(record.data(), static_cast<int>(record.size()));
        in.seek(0, 0);
        KwRegKey key(throwMode);
        openKey(key, "dst/file");
        std::string text;
        if (throwMode) {
            text = Thrown([&] { key.decode(in); });
        } else {
            EXPECT_EQ(key.decode(in), -1);
            ASSERT_NE(key.getLastError(), nullptr);
            text = key.getLastError();
        }
        // The text must start with the setAll prefix; rfind at 0 tests only the start.
        EXPECT_EQ(text.rfind("KwRegKey::setAll(): ", 0), 0u) << text;
        EXPECT_NE(text.find("Couldn't open"), std::string::npos) << text;
    }
}

TEST_F(KwRegKeyCodecTest, ClosedHandleIsRefused)
{
    KwMemoryByteStream stream;
    KwRegKey key(false);
    // The key was never opened, so both calls fail and write nothing to the stream.
    EXPECT_EQ(key.encode(stream), -1);
    EXPECT_STREQ(key.getLastError(), "KwRegKey::encode(): You need to open the key first.");
    EXPECT_EQ(key.decode(stream), -1);
    EXPECT_STREQ(key.getLastError(), "KwRegKey::decode(): You need to open the key first.");
    EXPECT_EQ(stream.tell(), 0);
}

// Another process holds the global lock exclusively: encode blocks on it, and what the other
// process changed before releasing it is in the record.
TEST_F(KwRegKeyCodecTest, EncodeWaitsForAnotherProcessesExclusiveLock)
{
    KW_CASE_IN_FRESH_PROCESS();
    setValues("k", {{"v", "early"}});
    const std::string lockFile = root + "/.global.lock";
    // The child takes the global lock exclusively, reports 'L', waits for 'G', then changes v to
    // "late" before releasing the lock.
    ForkedPeer child([&](ForkedPeer& self) {
        KwFileLock held(true);
        held.lock(lockFile, KwFileLock::EXCLUSIVE, -1);
        self.send('L');
        if (self.receive() != 'G')
            return 1;
        KwRegKey key(true);
        key.setRegBase(root.c_str());
        key.open("k", false);
        key.setValue("v", "late");
        held.unlock();
        return 0;
    });
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.receive(), 'L');

    FileLockSeams seams;
    std::atomic<bool> finished(false);
    std::string bytes;
    std::thread encoder([&] {
        bytes = encodeKey("k");
        finished = true;
    });
    // Wait until encode asks for the lock (or, wrongly, finishes without it).
    for (;;) {
        bool asked = false;
        for (const FcntlCall& call : seams.calls())
            asked = asked || call.type == F_RDLCK;
        if (asked || finished)
            break;
        std::this_thread::yield();
    }
    EXPECT_FALSE(finished) << "encode ran while another process held the lock";
    // Lets the child make its change and release the lock, which unblocks encode.
    child.send('G');
    encoder.join();
    EXPECT_EQ(child.wait(), 0);
    size_t at = 0;
    Parsed parsed = Parse(bytes, at);
    ASSERT_EQ(parsed.values.size(), 2u);
    // The record holds "late", so encode read the key only after the child had released the lock.
    EXPECT_EQ(parsed.values[1], std::make_pair(std::string("v"), std::string("late")));
}

}  // namespace kw_reg_key_codec_test
