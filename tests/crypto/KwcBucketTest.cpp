/*
 * Checks KwcBucket, a byte buffer that keeps up to 128 bytes inside the object and moves larger
 * contents into a separately allocated Storage whose capacity is a multiple of 64. Copies share
 * that Storage until one is written or resized, and the write then gives the writer a private
 * copy. The tests also cover refusing negative sizes and null data, and saving and loading the
 * contents as hex or raw binary files. The helpers turn buckets and files into plain vectors and
 * strings so EXPECT_EQ can compare whole contents.
 */
#include "crypto/KwcBucket.h"

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/TempFolder.h"
#include "crypto/CryptoTestUtil.h"

namespace kwc_bucket_test {

using cryptotest::thrownMessage;

// Reads through the const data(), so taking the bytes never makes a shared copy split off.
std::vector<unsigned char> bytesOf(const KwcBucket& b)
{
    return std::vector<unsigned char>(b.data(), b.data() + b.size());
}

// Counts upward from start and wraps modulo 256, so pattern(3, 9) is {9, 10, 11} and byte 255 of
// pattern(300) is 0.
std::vector<unsigned char> pattern(int n, int start = 1)
{
    std::vector<unsigned char> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[static_cast<size_t>(i)] = static_cast<unsigned char>(start + i);
    return v;
}

std::string fileText(const std::string& path)
{
    // Binary mode keeps "\n" as one byte on every platform; a file that cannot be opened reads as
    // an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text)
{
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next load reads it.
    std::ofstream(path, std::ios::binary) << text;
}

TEST(KwcBucket, UpTo128BytesStayInlineAndMoreGetStorageInStepsOf64)
{
    struct Case {
        int n;
        bool stored;
        uint32_t capacity;
    };
    // The sizes sit on both sides of the 128-byte inline limit and the 192-byte step, e.g. 129
    // rounds up to 3 × 64 = 192 and 193 to 256.
    for (Case c : {Case{0, false, 0}, Case{128, false, 0}, Case{129, true, 192}, Case{192, true, 192},
                   Case{193, true, 256}}) {
        // Both the sized constructor and the copying constructor must choose inline or stored
        // placement the same way.
        KwcBucket sized(c.n);
        KwcBucket copied(pattern(c.n).data(), c.n);
        for (const KwcBucket* b : {&sized, &copied}) {
            EXPECT_EQ(b->size(), c.n);
            // Inline contents live inside the object itself.
            const unsigned char* p = b->data();
            // A data pointer inside the object's own bytes is how inline contents are told apart
            // from Storage.
            bool inside = p >= reinterpret_cast<const unsigned char*>(b) &&
                          p < reinterpret_cast<const unsigned char*>(b) + sizeof(KwcBucket);
            EXPECT_EQ(inside, !c.stored) << c.n;
        }
        EXPECT_EQ(bytesOf(copied), pattern(c.n));
        if (c.stored) {
            // Only stored buffers from the sized constructor are checked as zero-filled.
            EXPECT_EQ(bytesOf(sized), std::vector<unsigned char>(static_cast<size_t>(c.n), 0));
        }
    }
    EXPECT_EQ(bytesOf(KwcBucket(std::vector<unsigned char>{1, 2, 3})), (std::vector<unsigned char>{1, 2, 3}));
}

TEST(KwcBucket, StorageGrowsToMultiplesOf64AndKeepsItsCapacityWhenShrinking)
{
    // A new Storage starts with one reference, the bucket that owns it.
    KwcBucket::Storage s(129);
    EXPECT_EQ(s.capacity, 192U);
    EXPECT_EQ(s.refs.load(), 1);
    // Shrinking keeps the capacity, so a later regrow up to 192 bytes needs no new allocation.
    s.resize(64);
    EXPECT_EQ(s.capacity, 192U);
    EXPECT_EQ(s.size, 64);
    s.resize(1);
    s.data[0] = 7;
    // 300 needs 5 × 64 = 320; the surviving byte 0 is kept.
    s.resize(300);
    EXPECT_EQ(s.capacity, 320U);
    EXPECT_EQ(s.data[0], 7);
    // Bytes 1 to 191 were used earlier inside the old capacity, so this shows that growing zeroes
    // everything past the old size.
    for (int i = 1; i < 300; ++i)
        ASSERT_EQ(s.data[i], 0) << i;
    KwcBucket::Storage copy(s);
    EXPECT_EQ(copy.size, 300);
    // Copying a Storage directly allocates a new buffer instead of sharing.
    EXPECT_NE(copy.data, s.data);
}

TEST(KwcBucket, ResizingMovesIntoStorageAndNeverBack)
{
    std::vector<unsigned char> old = pattern(100);
    KwcBucket b(old.data(), 100);
    // Growing past 128 moves the 100 inline bytes into Storage and zero-fills the 100 new ones.
    b.resize(200);
    std::vector<unsigned char> expected = old;
    expected.resize(200, 0);
    EXPECT_EQ(bytesOf(b), expected);
    const unsigned char* stored = b.data();
    b.resize(50);
    EXPECT_EQ(b.size(), 50);
    // Shrinking to 50, which would fit inline, keeps the same Storage pointer.
    EXPECT_EQ(b.data(), stored);
    EXPECT_EQ(bytesOf(b), pattern(50));

    KwcBucket small(pattern(10).data(), 10);
    // Growing within the inline limit zero-fills as well.
    small.resize(20);
    std::vector<unsigned char> widened = pattern(10);
    widened.resize(20, 0);
    EXPECT_EQ(bytesOf(small), widened);
    small.resize(0);
    EXPECT_EQ(small.size(), 0);
}

TEST(KwcBucket, ANegativeSizeIsRefusedAndChangesNothing)
{
    KwcBucket b(pattern(5).data(), 5);
    // A failed resize leaves the size and bytes as they were, inline here and stored further down.
    EXPECT_EQ(thrownMessage([&] { b.resize(-1); }), "Negative size passed as input.");
    EXPECT_EQ(bytesOf(b), pattern(5));
    try {
        b.resize(-1);
    } catch (const KwException& e) {
        EXPECT_STREQ(e.func_name, "KwcBucket::resize");
        EXPECT_EQ(e.err_no, -1);
    }
    KwcBucket stored(pattern(200).data(), 200);
    EXPECT_EQ(thrownMessage([&] { stored.resize(-5); }), "Negative size passed as input.");
    EXPECT_EQ(bytesOf(stored), pattern(200));
    EXPECT_EQ(thrownMessage([] { KwcBucket(-1); }), "Negative size passed as input.");
    // A null pointer is refused only when a nonzero length goes with it; length 0 gives an empty
    // bucket.
    EXPECT_EQ(thrownMessage([] { KwcBucket(nullptr, 3); }), "NULL data pointer passed as input.");
    EXPECT_EQ(KwcBucket(nullptr, 0).size(), 0);
}

TEST(KwcBucket, CopiesShareStorageUntilOneIsWritten)
{
    for (int n : {10, 200}) {
        KwcBucket original(pattern(n).data(), n);
        KwcBucket copy(original);
        const KwcBucket& constCopy = copy;
        // Only stored contents can share a pointer, because inline bytes always sit inside each
        // object.
        if (n > KwcBucket::inlineCapacity) {
            EXPECT_EQ(constCopy.data(), static_cast<const KwcBucket&>(original).data());
        }
        // The non-const data() is the write path: it gives the copy its own bytes before the write
        // lands.
        copy.data()[0] = 0xEE;
        EXPECT_EQ(bytesOf(original), pattern(n)) << n;
        EXPECT_EQ(copy.data()[0], 0xEE);
        EXPECT_NE(static_cast<const KwcBucket&>(copy).data(), static_cast<const KwcBucket&>(original).data());
        original.data()[1] = 0xDD;
        // After the split, a write to the original no longer reaches the copy, which keeps
        // pattern's 2 at index 1.
        EXPECT_EQ(copy.data()[1], 2);
    }
}

TEST(KwcBucket, AssignmentSharesOrCopiesAndSelfAssignmentChangesNothing)
{
    KwcBucket big(pattern(300).data(), 300);
    KwcBucket b(pattern(4).data(), 4);
    b = big;
    EXPECT_EQ(bytesOf(b), pattern(300));
    // Self-assignment must not drop the only reference before the bytes are taken.
    b = b;
    EXPECT_EQ(bytesOf(b), pattern(300));
    // Assigning an inline bucket drops the storage.
    KwcBucket small(pattern(3, 9).data(), 3);
    // The 300-byte Storage is released by b but stays alive through big.
    b = small;
    EXPECT_EQ(bytesOf(b), pattern(3, 9));
    EXPECT_EQ(bytesOf(big), pattern(300));
    // Resizing a sharing copy leaves the other alone.
    KwcBucket shared(big);
    // Resizing counts as a write: the shared Storage is split first, so big keeps all 300 bytes.
    shared.resize(10);
    EXPECT_EQ(big.size(), 300);
    EXPECT_EQ(bytesOf(big), pattern(300));
}

TEST(KwcBucket, CopiesSharingOneStorageMayLiveOnDifferentThreads)
{
    KwcBucket source(pattern(1000).data(), 1000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Four threads copy the same Storage and drop it again, and on even rounds write, which
        // forces a split. The reference count must stay exact under these concurrent changes.
        threads.emplace_back([&source, t] {
            for (int i = 0; i < 2000; ++i) {
                KwcBucket copy(source);
                KwcBucket again(copy);
                if (i % 2 == 0)
                    again.data()[0] = static_cast<unsigned char>(t);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    // The source's bytes are unchanged after all the writes.
    EXPECT_EQ(bytesOf(source), pattern(1000));
}

TEST(KwcBucket, HexFilesAreOneLowerCaseLine)
{
    kwtest::TempFolder dir;
    std::string path = dir / "key.hex";
    const unsigned char key[] = {0x01, 0xAB, 0xFF};
    KwcBucket(key, 3).saveHex(path.c_str());
    // The file is one line of lower-case pairs ended by "\n".
    EXPECT_EQ(fileText(path), "01abff\n");
    KwcBucket loaded;
    loaded.loadHex(path.c_str());
    EXPECT_EQ(bytesOf(loaded), std::vector<unsigned char>(key, key + 3));

    writeFile(path, "");
    loaded.loadHex(path.c_str());
    EXPECT_EQ(loaded.size(), 0);

    // Upper case and trailing white space are accepted; reading stops at a NUL byte.
    writeFile(path, std::string("0A1B \r\n\0ff", 10));
    loaded.loadHex(path.c_str());
    EXPECT_EQ(bytesOf(loaded), (std::vector<unsigned char>{0x0A, 0x1B}));

    // Bad text leaves the bucket as it was.
    writeFile(path, "abc");
    // An odd count of hex digits and a non-hex character are each refused with their own text.
    EXPECT_EQ(thrownMessage([&] { loaded.loadHex(path.c_str()); }),
              "Cannot convert hex to bin: Input string does not have an even length.");
    writeFile(path, "zz");
    EXPECT_EQ(thrownMessage([&] { loaded.loadHex(path.c_str()); }),
              "Cannot convert hex to bin: Illegal character encountered.");
    // Neither refused load replaced the bytes from the last good load.
    EXPECT_EQ(bytesOf(loaded), (std::vector<unsigned char>{0x0A, 0x1B}));
}

TEST(KwcBucket, BinaryFilesHoldTheBytesAlone)
{
    kwtest::TempFolder dir;
    std::string path = dir / "key.bin";
    // The sizes cross the inline limit and include an empty file and a multi-block one.
    for (int n : {0, 5, 128, 129, 4000}) {
        std::vector<unsigned char> contents = pattern(n);
        KwcBucket(contents.data(), n).saveBin(path.c_str());
        EXPECT_EQ(fileText(path), std::string(contents.begin(), contents.end()));
        // The bucket starts with different content, so the load must replace it fully, including
        // shrinking from 7 bytes to 5 or 0.
        KwcBucket loaded(pattern(7, 50).data(), 7);
        loaded.loadBin(path.c_str());
        EXPECT_EQ(bytesOf(loaded), pattern(n)) << n;
    }

    KwcBucket kept(pattern(3).data(), 3);
    std::string missing = dir / "missing.bin";
    std::string message = thrownMessage([&] { kept.loadBin(missing.c_str()); });
    // rfind(prefix, 0) == 0 is a starts-with check: the message begins with the path, and a system
    // reason follows it.
    EXPECT_EQ(message.rfind("Couldn't open " + missing + ": ", 0), 0U) << message;
    EXPECT_EQ(bytesOf(kept), pattern(3));
    message = thrownMessage([&] { kept.saveBin((dir / "no/such/dir/key.bin").c_str()); });
    // Saving into a folder that does not exist fails at open in the same way.
    EXPECT_EQ(message.rfind("Couldn't open ", 0), 0U) << message;
}

}  // namespace kwc_bucket_test
