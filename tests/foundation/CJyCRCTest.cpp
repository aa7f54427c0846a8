/*
 * Tests CJyCRC32 and CJyCRC64 against reference results: the standard check value of the nine
 * digits, zlib's crc32 for 32 bits, and each class's byte-at-a-time path for 64 bits. The classes
 * keep a raw register m_crc that callers preset and complement themselves, and each update extends
 * it by one piece of data; the tests cut data many ways and at many alignments to show the faster
 * word paths leave the same register. Private headers expose the tables, polynomial helpers,
 * interleaved paths and self-checks so each can be checked on its own. A test hook makes the
 * self-check fail to show that updates then still give the byte path's result.
 */
#include "foundation/CJyCRC32.h"
#include "foundation/CJyCRC64.h"
#include "foundation/CJyCRCPrivate.h"

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "common/Crc32Agreement.h"

namespace c_jy_crc_test {

// The ASCII digits 1 to 9, the input for which CRC check values are published.
const unsigned char kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

std::vector<unsigned char> RandomBytes(std::mt19937& rng, size_t length)
{
    std::vector<unsigned char> bytes(length);
    for (unsigned char& b : bytes)
        b = static_cast<unsigned char>(rng());
    return bytes;
}

// zlib presets and complements its register: for any raw seed s, the raw register after data
// is ~crc32(~s, data). (zlib answers 0 for a null buffer, so empty data is the seed itself.)
uint32_t ZlibRaw(uint32_t seed, const unsigned char* data, size_t length)
{
    if (length == 0)
        return seed;
    return ~static_cast<uint32_t>(crc32(~seed & 0xFFFFFFFFu, data, static_cast<uInt>(length)));
}

// Splits of the nine check bytes: sizes of the pieces fed one after another.
const std::vector<std::vector<unsigned>> kSplits = {
    {9}, {1, 8}, {8, 1}, {1, 1, 1, 1, 1, 1, 1, 1, 1}, {4, 5}, {0, 9, 0},
};

TEST(CJyCRC32, CheckValueForEverySplitAndOffset)
{
    for (const auto& split : kSplits) {
        // Word path and byte path must both reach the check value for every split, including the
        // zero-length pieces of {0, 9, 0}.
        for (bool fast : {true, false}) {
            CJyCRC32 crc(0xFFFFFFFFu);
            const unsigned char* p = kCheck;
            for (unsigned n : split) {
                fast ? crc.UpdateCRC32(p, n) : crc.UpdateCRC32_old(p, n);
                p += n;
            }
            // Complemented here because the register was preset to all ones and the class does not
            // complement it.
            EXPECT_EQ(~crc.m_crc, 0xCBF43926u) << "pieces " << split.size() << " fast " << fast;
        }
    }
    // Misaligned copies, long enough for the word path: the check text repeated, at offsets 0-15.
    std::vector<unsigned char> text;
    for (int i = 0; i < 8; ++i)
        text.insert(text.end(), kCheck, kCheck + 9);
    // 72 bytes of repeated digits; zlib gives the expected register once, and each offset from 0
    // to 15 starts the word path at a different alignment.
    uint32_t expected = ZlibRaw(0xFFFFFFFFu, text.data(), text.size());
    for (size_t offset = 0; offset < 16; ++offset) {
        std::vector<unsigned char> buffer(offset + text.size());
        std::memcpy(buffer.data() + offset, text.data(), text.size());
        CJyCRC32 whole(0xFFFFFFFFu);
        // The first nine bytes alone give the check value, and the rest then continues from that
        // register to match one zlib pass over all 72.
        whole.UpdateCRC32(buffer.data() + offset, 9);
        EXPECT_EQ(~whole.m_crc, 0xCBF43926u) << "offset " << offset;
        whole.UpdateCRC32(buffer.data() + offset + 9, static_cast<unsigned>(text.size() - 9));
        EXPECT_EQ(whole.m_crc, expected) << "offset " << offset;
    }
}

TEST(CJyCRC32, MatchesZlibOnRandomBuffersAndPieces)
{
    std::mt19937 rng(20240601);
    for (int round = 0; round < 300; ++round) {
        // Rounds 0 to 99 cover every length below 100, then random lengths below 5000; seeds cycle
        // through 0, all ones and a random value.
        size_t length = round < 100 ? static_cast<size_t>(round) : rng() % 5000;
        std::vector<unsigned char> data = RandomBytes(rng, length);
        uint32_t seed = round % 3 == 0 ? 0 : round % 3 == 1 ? 0xFFFFFFFFu : static_cast<uint32_t>(rng());
        uint32_t expected = ZlibRaw(seed, data.data(), data.size());

        CJyCRC32 whole(seed);
        whole.UpdateCRC32(data.data(), static_cast<unsigned>(length));
        EXPECT_EQ(whole.m_crc, expected) << "length " << length;

        CJyCRC32 pieces(seed);
        for (size_t at = 0; at < length;) {
            // rng() % 40 can be 0, so zero-length updates occur; min keeps the last piece inside
            // the data.
            size_t n = std::min<size_t>(length - at, rng() % 40);
            pieces.UpdateCRC32(data.data() + at, static_cast<unsigned>(n));
            at += n;
        }
        EXPECT_EQ(pieces.m_crc, expected) << "length " << length;
    }
}

TEST(CJyCRC32, UpdateGivesTheBytePathsRegisterAcrossEveryHandOver)
{
    // Short runs stay on the tables, long ones go to libdeflate: the register is the byte path's
    // for every length, alignment, seed and way of cutting the data.
    kwtest::ExpectCrc32Agrees(
        [](uint32_t seed, const unsigned char* data, size_t length) {
            CJyCRC32 crc(seed);
            crc.UpdateCRC32(data, static_cast<unsigned>(length));
            return crc.m_crc;
        },
        [](uint32_t seed, const unsigned char* data, size_t length) {
            CJyCRC32 crc(seed);
            crc.UpdateCRC32_old(data, static_cast<unsigned>(length));
            return crc.m_crc;
        },
        42);
    CJyCRC32 check(0xFFFFFFFFu);
    check.UpdateCRC32(kCheck, sizeof kCheck);
    EXPECT_EQ(~check.m_crc, 0xCBF43926u);
}

TEST(CJyCRC64, CheckValues)
{
    for (const auto& split : kSplits) {
        for (uint64_t seed : {~0ull, 0ull}) {
            CJyCRC64 fast(seed), slow(seed);
            const unsigned char* p = kCheck;
            for (unsigned n : split) {
                fast.UpdateCRC64(p, n);
                slow.UpdateCRC64_old(p, n);
                p += n;
            }
            // Preset ~0 is checked after complementing, preset 0 as the raw register, giving two
            // different expected values.
            uint64_t expected = seed ? 0x62EC59E3F1A4F00Aull : 0x6C40DF5F0B497347ull;
            EXPECT_EQ(seed ? ~fast.m_crc : fast.m_crc, expected);
            EXPECT_EQ(seed ? ~slow.m_crc : slow.m_crc, expected);
        }
    }
}

TEST(CJyCRC64, FastPathAgreesWithBytePath)
{
    std::mt19937 rng(77);
    // Lengths around 64 and multiples of 8, and offsets 0 to 7 so every alignment of an 8-byte
    // word is covered; the seed joins two 32-bit draws.
    for (size_t length : {63u, 64u, 65u, 71u, 72u, 127u, 128u, 1000u, 4099u}) {
        for (size_t offset = 0; offset < 8; ++offset) {
            std::vector<unsigned char> data = RandomBytes(rng, length + offset);
            uint64_t seed = (uint64_t(rng()) << 32) | rng();
            CJyCRC64 fast(seed), slow(seed);
            fast.UpdateCRC64(data.data() + offset, static_cast<unsigned>(length));
            slow.UpdateCRC64_old(data.data() + offset, static_cast<unsigned>(length));
            EXPECT_EQ(fast.m_crc, slow.m_crc) << "length " << length << " offset " << offset;
        }
    }
}

TEST(CJyCRC, NullOrEmptyInputLeavesTheRegister)
{
    CJyCRC32 c32(0x12345678u);
    // A null buffer, whatever its length, and a zero length must each leave the register
    // unchanged.
    c32.UpdateCRC32(nullptr, 100);
    c32.UpdateCRC32_old(nullptr, 5);
    c32.UpdateCRC32(kCheck, 0);
    EXPECT_EQ(c32.m_crc, 0x12345678u);
    CJyCRC64 c64(0x1122334455667788ull);
    c64.UpdateCRC64(nullptr, 100);
    c64.UpdateCRC64_old(nullptr, 5);
    c64.UpdateCRC64(kCheck, 0);
    EXPECT_EQ(c64.m_crc, 0x1122334455667788ull);
}

TEST(CJyCRC, TablesAndSelfCheck)
{
    // With normal tables both self-checks pass and both trusted flags are set.
    EXPECT_TRUE(CJyCRC32::CheckWordByWord());
    EXPECT_TRUE(CJyCRC64::CheckWordByWord());
    EXPECT_TRUE(CJyCRC32Private::IsWordByWordTrusted());
    EXPECT_TRUE(JyCRC64Private::IsWordByWordTrusted());

    const auto& t32 = CJyCRC32Private::ulCRC32Table;
    // Byte 128 gives the reflected polynomial itself; t64[1] equals the same constant XpowN(64)
    // returns below.
    EXPECT_EQ(t32[1], 0x77073096u);
    EXPECT_EQ(t32[128], 0xEDB88320u);
    const auto* zlibTable = get_crc_table();
    const auto& t64 = JyCRC64Private::ulCRC64Table;
    EXPECT_EQ(t64[1], 0x42F0E1EBA9EA3693ull);
    // Every 32-bit entry equals zlib's table, and row 7 of the word tables is the byte table
    // itself, stored byte-swapped for 64 bits.
    for (int j = 0; j < 256; ++j) {
        ASSERT_EQ(t32[j], zlibTable[j]) << j;
        ASSERT_EQ(CJyCRC32Private::s_MulWordByXpowD[7][j], t32[j]) << j;
        ASSERT_EQ(JyCRC64Private::s_MulWordByXpowD[7][j], __builtin_bswap64(t64[j])) << j;
    }
    // Row k is byte j followed by 7 - k zero bytes; the interleaved rows add 24 more.
    std::vector<unsigned char> bytes(32, 0);
    for (int k = 0; k < 8; ++k) {
        for (int j : {1, 0x5A, 0xFF}) {
            bytes[0] = static_cast<unsigned char>(j);
            // k = 0 runs the byte then seven zeros, k = 7 the byte alone, which is why row 7
            // equals the byte table; the interleaved rows run 32 - k bytes.
            EXPECT_EQ(CJyCRC32Private::s_MulWordByXpowD[k][j], CJyCRC32Private::UpdateByteByByte(0, bytes.data(), 8 - k));
            EXPECT_EQ(CJyCRC32Private::s_MulInterleavedWordByXpowD[k][j],
                      CJyCRC32Private::UpdateByteByByte(0, bytes.data(), 32 - k));
            EXPECT_EQ(JyCRC64Private::s_MulInterleavedWordByXpowD[k][j],
                      __builtin_bswap64(JyCRC64Private::UpdateByteByByte(0, bytes.data(), 32 - k)));
        }
    }
}

TEST(CJyCRC, PolynomialArithmetic)
{
    // x^32 and x^64 reduce to the polynomials' lower terms.
    EXPECT_EQ(CJyCRC32Private::XpowN(32), 0xEDB88320u);
    EXPECT_EQ(JyCRC64Private::XpowN(64), 0x42F0E1EBA9EA3693ull);
    // Multiplying powers adds exponents, 20 + 45 = 65 and 100 + 29 = 129, both past the register
    // width so reduction is exercised.
    EXPECT_EQ(CJyCRC32Private::Multiply(CJyCRC32Private::XpowN(20), CJyCRC32Private::XpowN(45)),
              CJyCRC32Private::XpowN(65));
    EXPECT_EQ(JyCRC64Private::Multiply(JyCRC64Private::XpowN(100), JyCRC64Private::XpowN(29)),
              JyCRC64Private::XpowN(129));
    // A single term x^k of a 40-bit polynomial (x^0 in its highest bit) times b, across the
    // 32-bit pieces.
    uint32_t b = 0x1234567u;
    for (unsigned k : {0u, 7u, 31u, 32u, 35u, 39u}) {
        // x^0 is the highest bit of the 40 bits, so x^k sits at bit 39 - k: k = 0 is bit 39, k =
        // 39 is bit 0, and 31 and 32 fall on either side of the 32-bit boundary.
        uint64_t a = uint64_t(1) << (40 - 1 - k);
        EXPECT_EQ(CJyCRC32Private::MultiplyUnnormalized(a, 40, b),
                  CJyCRC32Private::Multiply(CJyCRC32Private::XpowN(k), b))
            << k;
    }
    // The bit of 0x1FF above the 8-bit width does not change the product, which equals that of
    // 0xFF.
    EXPECT_EQ(JyCRC64Private::MultiplyUnnormalized(0x1FF, 8, 5), JyCRC64Private::Multiply(0xFF, 5));
}

TEST(CJyCRC, InterleavedPathGivesTheSameRegister)
{
    std::mt19937 rng(5);
    // Runs each self-check before the private interleaved functions are called directly.
    CJyCRC32::CheckWordByWord();
    CJyCRC64::CheckWordByWord();
    // Lengths around multiples of 32 from 64 up, so the interleaved path meets each block edge
    // with and without a tail; 0 checks empty input.
    for (size_t length : {0u, 63u, 64u, 65u, 95u, 96u, 97u, 127u, 128u, 1003u}) {
        std::vector<unsigned char> data = RandomBytes(rng, length);
        EXPECT_EQ(CJyCRC32Private::CrcWordByWordInterleaved(0xFFFFFFFFu, data.data(), length),
                  ZlibRaw(0xFFFFFFFFu, data.data(), length))
            << length;
        EXPECT_EQ(JyCRC64Private::CrcWordByWordInterleaved(~0ull, data.data(), length),
                  JyCRC64Private::UpdateByteByByte(~0ull, data.data(), length))
            << length;
    }
}

TEST(CJyCRC, FailedSelfCheckFallsBackToTheBytePath)
{
    std::mt19937 rng(9);
    std::vector<unsigned char> data = RandomBytes(rng, 4096);

    // With the hook set the self-checks fail; both classes update 4096 bytes in that state, and
    // the hook is undone before comparing so later tests get working tables.
    CJyCRC32Private::RebuildTablesForTesting(true);
    JyCRC64Private::RebuildTablesForTesting(true);
    EXPECT_FALSE(CJyCRC32::CheckWordByWord());
    EXPECT_FALSE(CJyCRC64::CheckWordByWord());
    CJyCRC32 c32(0xFFFFFFFFu);
    c32.UpdateCRC32(data.data(), static_cast<unsigned>(data.size()));
    CJyCRC64 c64(~0ull);
    c64.UpdateCRC64(data.data(), static_cast<unsigned>(data.size()));
    CJyCRC32Private::RebuildTablesForTesting(false);
    JyCRC64Private::RebuildTablesForTesting(false);

    EXPECT_EQ(c32.m_crc, ZlibRaw(0xFFFFFFFFu, data.data(), data.size()));
    EXPECT_EQ(c64.m_crc, JyCRC64Private::UpdateByteByByte(~0ull, data.data(), data.size()));
    // Undoing the hook must make the self-check pass again.
    EXPECT_TRUE(CJyCRC32::CheckWordByWord());
}

TEST(CJyCRC, ThreadsRacingTheFirstUpdateAgree)
{
    std::mt19937 rng(3);
    std::vector<unsigned char> data = RandomBytes(rng, 100000);
    // Default-constructed objects are compared with results computed from seed 0, so the default
    // register is 0.
    uint32_t expected = ZlibRaw(0, data.data(), data.size());
    uint64_t expected64 = JyCRC64Private::UpdateByteByByte(0, data.data(), data.size());
    std::vector<std::thread> threads;
    std::vector<int> good(8, 0);
    for (int t = 0; t < 8; ++t) {
        // Each thread writes only its own slot of good, and the results are read only after every
        // join.
        threads.emplace_back([&, t] {
            CJyCRC32 c32;
            c32.UpdateCRC32(data.data(), static_cast<unsigned>(data.size()));
            CJyCRC64 c64;
            c64.UpdateCRC64(data.data(), static_cast<unsigned>(data.size()));
            good[t] = c32.m_crc == expected && c64.m_crc == expected64;
        });
    }
    for (auto& t : threads)
        t.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_TRUE(good[t]) << t;
}

}  // namespace c_jy_crc_test
