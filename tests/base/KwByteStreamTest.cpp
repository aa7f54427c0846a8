/*
 * Tests the byte streams. Covered are the block-based memory stream with its seek, truncate and 2
 * GiB limits, and the base class's string, read8, copy and forward-only seek helpers, used through
 * the memory stream and a read-only subclass. Also covered are reference counting through SPBase
 * and the stdio stream over paths and descriptors. Thrown turns a KwException into its function
 * name and message so cases compare both as strings. A body that throws nothing yields ("",
 * "nothing thrown"), which matches no expected pair. Each stdio case gets its own temporary
 * folder.
 */
#include "base/KwByteStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/TempFolder.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/KwException.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace kw_byte_stream_test {

// The function name and message of the KwException that body throws.
template <typename Body>
std::pair<std::string, std::string> Thrown(Body body)
{
    // Only KwException is caught; any other exception reaches gtest and fails the case.
    try {
        body();
    } catch (const KwException& e) {
        return {e.func_name, e.message};
    }
    return {"", "nothing thrown"};
}

// A stream that can only read forward, for the base class's seek.
class ForwardStream : public KwByteStream {
public:
    // Overrides every operation but seek, so the base class's seek is what runs; reads counts read
    // calls so a case can see how many chunks that seek used.
    explicit ForwardStream(std::string data) : m_data(std::move(data)) {}
    int read(void* buffer, int count) override
    {
        // Takes the smaller of the request and what is left, returning 0 at the end: with 2000
        // bytes at position 1900, a request of 512 gives 100.
        const int n = std::min<int>(count, static_cast<int>(m_data.size()) - m_position);
        memcpy(buffer, m_data.data() + m_position, static_cast<size_t>(n));
        m_position += n;
        ++reads;
        return n;
    }
    // Writes take nothing and truncate does nothing; only reading matters for these cases.
    int write(const void*, int) override { return 0; }
    int64_t tell() const override { return m_position; }
    void truncate(int64_t) override {}

    int reads = 0;

private:
    std::string m_data;
    int m_position = 0;
};

// Cycles through 23 letters and never yields a NUL, so zero-filled gaps and string terminators
// stand out from data.
std::string Pattern(int length)
{
    std::string data(static_cast<size_t>(length), '\0');
    for (int i = 0; i < length; ++i)
        data[static_cast<size_t>(i)] = static_cast<char>('a' + i % 23);
    return data;
}

TEST(KwMemoryByteStreamTest, InitialDataLeavesThePositionBehindIt)
{
    // Constructing with data writes it, so the position sits at 5 and reading gives 0 until the
    // seek back.
    KwMemoryByteStream stream("hello", 5);
    EXPECT_EQ(stream.tell(), 5);
    char buffer[8] = {};
    EXPECT_EQ(stream.read(buffer, 8), 0);
    stream.seek(0, 0);
    // Asks for 8 but stops at the 5 bytes the stream holds.
    EXPECT_EQ(stream.readAll(buffer, 8), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
}

TEST(KwMemoryByteStreamTest, OneCallStopsAtABlockBoundaryAndReadAllCrossesIt)
{
    const int block = KwMemoryByteStream::block_size;
    const std::string data = Pattern(block + 100);
    KwMemoryByteStream stream;
    // One write fills up to the boundary only.
    stream.seek(10, 0);
    EXPECT_EQ(stream.write(data.data(), block), block - 10);
    stream.seek(0, 0);
    // writeAll loops over writes, so the whole block + 100 pattern lands from 0, overwriting the
    // partial write.
    stream.writeAll(data.data(), static_cast<int>(data.size()));

    stream.seek(block - 50, 0);
    std::vector<char> buffer(200);
    // From block - 50, one read returns only the 50 bytes up to the boundary; readAll from the
    // same place crosses into the next block and stops at the end after 150 bytes.
    EXPECT_EQ(stream.read(buffer.data(), 200), 50);
    stream.seek(block - 50, 0);
    EXPECT_EQ(stream.readAll(buffer.data(), 200), 150);
    EXPECT_EQ(std::string(buffer.data(), 150), data.substr(block - 50, 150));
    EXPECT_EQ(stream.tell(), block + 100);
}

TEST(KwMemoryByteStreamTest, BlocksNeverWrittenReadAsZeros)
{
    const int block = KwMemoryByteStream::block_size;
    KwMemoryByteStream stream;
    // One byte written at 3 * block + 5 sets the length to 3 * block + 6; the '?' fill proves
    // every byte before it was overwritten with a zero.
    stream.seek(3 * block + 5, 0);
    stream.writeAll("x", 1);
    stream.seek(0, 0);
    std::string all(static_cast<size_t>(3 * block + 6), '?');
    EXPECT_EQ(stream.readAll(&all[0], static_cast<int>(all.size())), 3 * block + 6);
    EXPECT_EQ(all, std::string(static_cast<size_t>(3 * block + 5), '\0') + "x");
}

TEST(KwMemoryByteStreamTest, SeekPositions)
{
    const std::string data = Pattern(100);
    KwMemoryByteStream stream(data.data(), 100);
    struct Case {
        int64_t offset;
        int whence;
        int64_t position;
    };
    // Each case starts from position 40.
    const Case cases[] = {
        {10, 2, 90}, {-5, 0, 0}, {5, 1, 45}, {-50, 1, 0}, {-20, 2, 120}, {250, 0, 250}, {7, 9, 7}, {200, 2, 0},
    };
    // Whence 0 counts from the start, 1 from the current 40, and 2 subtracts the offset from the
    // size 100: 10 gives 90 and -20 gives 120. Negative targets clamp to 0, as for -5 from the
    // start, -50 from 40 and 100 - 200. A target past the end is kept (250), and whence 9 acts as
    // 0 here.
    for (const Case& c : cases) {
        stream.seek(40, 0);
        stream.seek(c.offset, c.whence);
        EXPECT_EQ(stream.tell(), c.position) << c.offset << "/" << c.whence;
    }
}

TEST(KwMemoryByteStreamTest, PositionsOf2GiBOrMoreAreRefused)
{
    KwMemoryByteStream stream("abc", 3);
    // Each target is 2^31 or more, or overflows: INT_MAX from 3 is INT_MAX + 3, and with whence 2,
    // 3 - (-(2^31)) is 2^31 + 3. Every refusal leaves the position at 3.
    const std::pair<int64_t, int> refused[] = {
        {1LL << 31, 0}, {(1LL << 32) + 5, 0}, {INT64_MAX, 1}, {INT_MAX, 1}, {INT64_MIN, 2}, {-(1LL << 31), 2},
    };
    for (const auto& seek : refused) {
        auto thrown = Thrown([&] { stream.seek(seek.first, seek.second); });
        EXPECT_EQ(thrown.first, "KwMemoryByteStream::seek");
        EXPECT_EQ(thrown.second, "Seek position out of range");
        EXPECT_EQ(stream.tell(), 3);
    }
    // A target far below zero clamps to 0 rather than throwing, and INT_MAX itself is an accepted
    // position.
    stream.seek(INT64_MIN, 1);
    EXPECT_EQ(stream.tell(), 0);
    stream.seek(INT_MAX, 0);
    EXPECT_EQ(stream.tell(), INT_MAX);
    // At INT_MAX not one more byte fits, so writeAll throws and the position stays.
    auto thrown = Thrown([&] { stream.writeAll("z", 1); });
    EXPECT_EQ(thrown.second, "Memory stream is full.");
    EXPECT_EQ(stream.tell(), INT_MAX);
}

TEST(KwMemoryByteStreamTest, TruncateOnlyShortens)
{
    const int block = KwMemoryByteStream::block_size;
    const std::string data = Pattern(2 * block + 10);
    KwMemoryByteStream stream(data.data(), static_cast<int>(data.size()));
    // A size past the end changes nothing: the position stays at the end, 2 * block + 10.
    stream.truncate(3 * block);
    EXPECT_EQ(stream.tell(), 2 * block + 10);

    // Shrinking pulls the position back to the new end.
    stream.truncate(block + 3);
    EXPECT_EQ(stream.tell(), block + 3);
    stream.seek(0, 2);
    EXPECT_EQ(stream.tell(), block + 3);
    // Growing again shows zeros where the cut bytes were.
    stream.seek(block + 8, 0);
    stream.writeAll("!", 1);
    stream.seek(block, 0);
    char buffer[9];
    ASSERT_EQ(stream.readAll(buffer, 9), 9);
    // Bytes block..block + 2 survive, the five cut bytes block + 3..block + 7 read as zeros, and
    // '!' sits at block + 8.
    EXPECT_EQ(std::string(buffer, 9), data.substr(block, 3) + std::string(5, '\0') + "!");

    // After truncating to 0, reads give nothing, and a write past the first block shows the
    // earlier blocks come back zeroed, not holding the old pattern.
    stream.truncate(0);
    EXPECT_EQ(stream.tell(), 0);
    EXPECT_EQ(stream.read(buffer, 9), 0);
    stream.seek(block + 1, 0);
    stream.writeAll("y", 1);
    stream.seek(0, 0);
    std::string all(static_cast<size_t>(block + 2), '?');
    EXPECT_EQ(stream.readAll(&all[0], block + 2), block + 2);
    EXPECT_EQ(all, std::string(static_cast<size_t>(block + 1), '\0') + "y");

    EXPECT_EQ(Thrown([&] { stream.truncate(-1); }).first, "KwMemoryByteStream::truncate");
}

TEST(KwByteStreamTest, StringsAreNulTerminated)
{
    // writeString stores the text and its NUL, so "first" takes 6 bytes and "" takes 1; the raw
    // "ab" adds 2, making 9. readString stops at a NUL or at the end, so "ab" reads back without
    // one, and a further read at the end gives "".
    KwMemoryByteStream stream;
    stream.writeString("first");
    stream.writeString("");
    stream.writeAll("ab", 2);
    EXPECT_EQ(stream.tell(), 9);
    stream.seek(0, 0);
    EXPECT_EQ(stream.readString(), "first");
    EXPECT_EQ(stream.readString(), "");
    EXPECT_EQ(stream.readString(), "ab");
    EXPECT_EQ(stream.readString(), "");
}

TEST(KwByteStreamTest, Read8TakesOneByteAndThrowsAtTheEnd)
{
    KwMemoryByteStream stream("\xFF\x00", 2);
    stream.seek(0, 0);
    // The byte 0xFF must come back as 255, not -1.
    EXPECT_EQ(stream.read8(), 0xFF) << "unsigned, not sign-extended";
    EXPECT_EQ(stream.read8(), 0x00);
    // A read past the end throws and leaves the position at 2.
    EXPECT_EQ(Thrown([&] { stream.read8(); }),
              std::make_pair(std::string("KwByteStream::read8"), std::string("Unexpected end of stream encountered.")));
    EXPECT_EQ(stream.tell(), 2);

    // An empty forward-only stream hits the same end-of-stream error through the base class's read
    // path.
    ForwardStream empty("");
    EXPECT_EQ(Thrown([&] { empty.read8(); }).second, "Unexpected end of stream encountered.");
}

TEST(KwByteStreamTest, CopyTakesWhatTheSourceStillHas)
{
    const std::string data = Pattern(10000);
    KwMemoryByteStream source(data.data(), 10000);
    source.seek(100, 0);
    KwMemoryByteStream target("xy", 2);
    // The target's position is 2 after its construction, so the copy appends the source's 9900
    // bytes from position 100: 2 + 9900 = 9902.
    target.copy(source);
    target.seek(0, 0);
    std::string all(10000, '?');
    EXPECT_EQ(target.readAll(&all[0], 10000), 9902);
    EXPECT_EQ(all.substr(0, 9902), "xy" + data.substr(100));
    EXPECT_EQ(target.readAll(&all[0], 0), 0);
}

TEST(KwByteStreamTest, BaseSeekOnlyMovesForward)
{
    ForwardStream stream(Pattern(2000));
    char buffer[100];
    // Reading 100 first puts the position at 100, so 50 from the start and -1 from here both point
    // backward.
    ASSERT_EQ(stream.readAll(buffer, 100), 100);
    const std::pair<std::pair<int64_t, int>, const char*> refused[] = {
        {{50, 0}, "Seeking backward is not supported by this byte stream."},
        {{-1, 1}, "Seeking backward is not supported by this byte stream."},
        {{0, 2}, "Seeking from the end is not supported by this byte stream."},
        {{0, 3}, "Invalid value for 'whence' passed as input."},
    };
    for (const auto& c : refused) {
        auto thrown = Thrown([&] { stream.seek(c.first.first, c.first.second); });
        EXPECT_EQ(thrown.first, "KwByteStream::seek");
        EXPECT_EQ(thrown.second, c.second);
    }
    EXPECT_EQ(stream.tell(), 100);

    stream.reads = 0;
    // The base seek moves forward by reading and discarding: 1200 bytes here, in the three reads
    // the count shows.
    stream.seek(1300, 0);
    EXPECT_EQ(stream.tell(), 1300);
    EXPECT_EQ(stream.reads, 3);  // 512 + 512 + 176
    stream.seek(100, 1);
    EXPECT_EQ(stream.tell(), 1400);
    // A forward seek past the end stops where the reads give 0, at 2000, without throwing.
    stream.seek(5000, 1);
    EXPECT_EQ(stream.tell(), 2000);
}

TEST(KwByteStreamTest, FeedSetEOFIsNotSupported)
{
    KwMemoryByteStream stream;
    // The memory stream answers FeedSetEOF with an error whose code comes from the integer 1 and
    // whose text says it is not supported.
    CJyError error = stream.FeedSetEOF(10);
    EXPECT_EQ(error.GetCode(), FXErrorUtil::CodeFromInt(1));
    EXPECT_THAT(error.AsString(), HasSubstr("Not Supported.Implementation is in DLPTargetDataStream"));
}

TEST(KwByteStreamTest, StreamsAreReferenceCounted)
{
    bool destroyed = false;
    // The destructor sets the flag, so the case sees the stream deleted once both holders leave
    // the scope.
    struct Watched : KwMemoryByteStream {
        explicit Watched(bool& flag) : m_flag(flag) {}
        ~Watched() override { m_flag = true; }
        bool& m_flag;
    };
    {
        SPBase holder(new Watched(destroyed));
        SPBase second(holder);
    }
    EXPECT_TRUE(destroyed);
}

class KwStdioByteStreamTest : public ::testing::Test {
protected:
    // Path joins a name to the case's temporary folder; Write and Read use standard file streams
    // to set and check whole files apart from the stream under test.
    std::string Path(const std::string& name) const { return m_folder / name; }
    void Write(const std::string& name, const std::string& data) const { std::ofstream(Path(name)) << data; }
    std::string Read(const std::string& name) const
    {
        std::ifstream in(Path(name));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    kwtest::TempFolder m_folder;
};

TEST_F(KwStdioByteStreamTest, ModesChooseAccessAndDisposition)
{
    Write("f", "content");
    {
        // "R" opens for reading only: the read gets all 7 bytes, and the write is refused.
        KwStdioByteStream reader(Path("f").c_str(), "R");
        char buffer[16];
        EXPECT_EQ(reader.readAll(buffer, 16), 7);
        auto thrown = Thrown([&] { reader.write("x", 1); });
        EXPECT_EQ(thrown.first, "KwStdioByteStream::write");
        EXPECT_EQ(thrown.second, "The stream has not been open for writing.");
        EXPECT_EQ(reader.getPath(), Path("f"));
    }
    {
        // A null mode opens the existing file for both; writeString at the end appends "+" and its
        // NUL.
        KwStdioByteStream both(Path("f").c_str(), nullptr);
        both.seek(0, 2);
        both.writeString("+");
    }
    EXPECT_EQ(Read("f"), std::string("content+") + '\0');
    {
        // "wR" creates a new file that can be written and then read back.
        KwStdioByteStream created(Path("new").c_str(), "wR");
        created.writeAll("abc", 3);
        created.seek(0, 0);
        EXPECT_EQ(created.readString(), "abc");
    }
    {
        // "W" empties the existing file, as the later empty Read shows, and refuses reads.
        KwStdioByteStream writer(Path("f").c_str(), "W");
        auto thrown = Thrown([&] {
            char c;
            writer.read(&c, 1);
        });
        EXPECT_EQ(thrown.first, "KwStdioByteStream::read");
        EXPECT_EQ(thrown.second, "The stream has not been open for reading.");
    }
    EXPECT_EQ(Read("f"), "");
    {
        // An empty mode still creates the file but allows neither access.
        KwStdioByteStream neither(Path("g").c_str(), "");
        EXPECT_EQ(Thrown([&] { neither.writeAll("x", 1); }).second, "The stream has not been open for writing.");
    }
    EXPECT_TRUE(std::ifstream(Path("g")).good());
}

TEST_F(KwStdioByteStreamTest, BadModesAndMissingFilesThrow)
{
    // An illegal mode character throws before any file is created.
    auto thrown = Thrown([&] { KwStdioByteStream(Path("f").c_str(), "x"); });
    EXPECT_EQ(thrown.first, "KwStdioByteStream");
    EXPECT_EQ(thrown.second, "Illegal mode 'x' passed as input.");
    EXPECT_FALSE(std::ifstream(Path("f")).good());

    // Opening a missing file for reading throws a message that starts with the path and an error
    // code.
    thrown = Thrown([&] { KwStdioByteStream(Path("missing").c_str(), "r"); });
    EXPECT_EQ(thrown.first, "KwStdioByteStream");
    EXPECT_THAT(thrown.second, StartsWith("Couldn't open " + Path("missing") + ": 0xECCC0002"));
}

TEST_F(KwStdioByteStreamTest, SeekTellTruncate)
{
    KwStdioByteStream stream(Path("f").c_str(), "rw");
    stream.writeAll("0123456789", 10);
    EXPECT_EQ(stream.tell(), 10);
    // Unlike the memory stream's whence 2, here the offset is added to the end: -3 from 10 gives
    // 7.
    stream.seek(-3, 2);
    EXPECT_EQ(stream.tell(), 7);
    stream.seek(-2, 1);
    EXPECT_EQ(stream.tell(), 5);
    stream.seek(1, 0);
    EXPECT_EQ(stream.tell(), 1);
    stream.truncate(4);
    // Unlike the memory stream, truncate grows the file too: 4 then 6 leaves "0123" and two zero
    // bytes.
    stream.truncate(6);
    EXPECT_EQ(Read("f"), std::string("0123") + std::string(2, '\0'));

    // After close the path is empty and every operation throws with its own function name.
    stream.close();
    EXPECT_EQ(stream.getPath(), "");
    auto thrown = Thrown([&] { stream.tell(); });
    EXPECT_EQ(thrown.first, "KwStdioByteStream::tell");
    EXPECT_THAT(thrown.second, HasSubstr("Couldn't seek to 0"));
    EXPECT_EQ(Thrown([&] { stream.seek(1, 0); }).first, "KwStdioByteStream::seek");
    EXPECT_EQ(Thrown([&] { stream.truncate(1); }).first, "KwStdioByteStream::truncate");
    EXPECT_EQ(Thrown([&] { stream.writeAll("a", 1); }).first, "KwStdioByteStream::write");
    char c;
    EXPECT_EQ(Thrown([&] { stream.read(&c, 1); }).first, "KwStdioByteStream::read");
}

TEST_F(KwStdioByteStreamTest, ADescriptorIsDuplicatedWithItsAccessMode)
{
    Write("f", "data");
    const int descriptor = ::open(Path("f").c_str(), O_RDONLY);
    ASSERT_GE(descriptor, 0);
    {
        // The stream takes the descriptor's access mode: read-only here, so writes are refused and
        // there is no path.
        KwStdioByteStream stream(descriptor);
        EXPECT_EQ(stream.getPath(), "");
        EXPECT_EQ(stream.readString(), "data");
        EXPECT_EQ(Thrown([&] { stream.writeAll("x", 1); }).second, "The stream has not been open for writing.");
    }
    // The caller's descriptor is still open after the stream is gone, so the stream worked on a
    // duplicate.
    EXPECT_NE(fcntl(descriptor, F_GETFD), -1);
    ::close(descriptor);

    // Write-only with append: the stream's write lands after "data" and reads are refused.
    const int writeOnly = ::open(Path("f").c_str(), O_WRONLY | O_APPEND);
    {
        KwStdioByteStream stream(writeOnly);
        stream.writeAll("!", 1);
        char c;
        EXPECT_EQ(Thrown([&] { stream.read(&c, 1); }).second, "The stream has not been open for reading.");
    }
    ::close(writeOnly);
    EXPECT_EQ(Read("f"), "data!");

    // A -1 descriptor constructs without throwing and then refuses writes.
    KwStdioByteStream invalid(-1);
    EXPECT_EQ(Thrown([&] { invalid.writeAll("x", 1); }).second, "The stream has not been open for writing.");
}

}  // namespace kw_byte_stream_test
