/*
 * Checks the crypto layer's own helpers and its use of the loaded library. CRC32 is compared with
 * zlib, rolling rsync sums with freshly computed ones, hex text with bytes both ways, and cipher
 * names and factory results with their enum values. Tests that need no library use plain TEST;
 * those that call into it use the LoadedLibraryTest fixture. Several tests shut the library down
 * with kwcl_destroy to reach failure paths, and one brings it back with kwcl_init. The generator
 * the random calls share is read through KwcStatic::frand.
 */
#include "crypto/Kwc.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/CryptoTestUtil.h"
#include "crypto/KwcBlockCipher.h"
#include "crypto/Kwcl.h"

namespace kwc_test {

using cryptotest::LoadedLibraryTest;
using cryptotest::thrownMessage;

std::vector<unsigned char> bytesOf(const KwcBucket& b)
{
    return std::vector<unsigned char>(b.data(), b.data() + b.size());
}

TEST(KwcCrc32, MatchesZlibWithoutInversionInside)
{
    // Starts from all ones and is never inverted inside Kwc::crc32, so the value matches zlib only
    // once the caller inverts it.
    uint32_t crc = 0xFFFFFFFF;
    Kwc::crc32("abc", 3, &crc);
    EXPECT_EQ(crc, 0xCADBBE3Du);
    EXPECT_EQ(~crc, 0x352441C2u);
    // Zero and negative lengths leave the running value exactly as it was.
    for (int length : {0, -4}) {
        uint32_t kept = 0x12345678;
        Kwc::crc32("abc", length, &kept);
        EXPECT_EQ(kept, 0x12345678u);
    }
    std::vector<unsigned char> data(5000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7 + 3);
    uint32_t pieces = 0xFFFFFFFF;
    Kwc::crc32(data.data(), 1234, &pieces);
    Kwc::crc32(data.data() + 1234, 5000 - 1234, &pieces);
    // Feeding 1,234 bytes and then the other 3,766 gives zlib's CRC of all 5,000 in one call.
    EXPECT_EQ(~pieces, ::crc32(0, data.data(), 5000));
}

TEST(KwcRsync, SumsRollAndContinue)
{
    // Low half 0x0126 = 294 is the byte sum 97+98+99; high half 0x024A = 586 weights them by place
    // from the end, 3·97+2·98+99.
    EXPECT_EQ(Kwc::rsync("abc", 3), 0x024A0126u);
    EXPECT_EQ(Kwc::rsyncUpdate(Kwc::rsync("ab", 2), "c", 1), 0x024A0126u);
    // Rolling 'a' out and 'd' in for a window of 3 gives the sum of "bcd": 98+99+100 = 297 =
    // 0x0129, and 3·98+2·99+100 = 592 = 0x0250.
    EXPECT_EQ(Kwc::rsyncRoll(0x024A0126u, 3, 'a', 'd'), 0x02500129u);
    EXPECT_EQ(Kwc::rsync("bcd", 3), 0x02500129u);
    EXPECT_EQ(Kwc::rsync("", 0), 0u);
    // A negative length leaves the sum unchanged.
    EXPECT_EQ(Kwc::rsyncUpdate(0xABCD1234u, "x", -1), 0xABCD1234u);

    // Every window of a long buffer, with wrap-around of both halves.
    std::vector<unsigned char> data(3000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(255 - (i * 13) % 256);
    const int n = 700;
    uint32_t sum = Kwc::rsync(data.data(), n);
    // The 700-byte window slides over all 3,000 bytes, and each rolled sum must equal one computed
    // afresh over that window.
    for (size_t start = 0; start + n < data.size(); ++start) {
        sum = Kwc::rsyncRoll(sum, n, data[start], data[start + n]);
        ASSERT_EQ(sum, Kwc::rsync(data.data() + start + 1, n)) << start;
    }
}

TEST(KwcHex, ConvertsBothWays)
{
    struct Case {
        const char* text;
        std::vector<unsigned char> bytes;
    };
    // Trailing whitespace ends the text ("ab \n" and "   "), while whitespace before or between
    // digits is refused; both cases of hex digits are read.
    for (const Case& c : {Case{"0A1b", {0x0A, 0x1B}}, Case{"ab \n", {0xAB}}, Case{"", {}}, Case{"   ", {}},
                          Case{"00ffFF7f", {0x00, 0xFF, 0xFF, 0x7F}}}) {
        EXPECT_EQ(bytesOf(Kwc::hex2bin(c.text)), c.bytes) << c.text;
    }
    EXPECT_EQ(Kwc::hex2bin(nullptr).size(), 0);

    struct Bad {
        const char* text;
        const char* message;
    };
    for (const Bad& b : {Bad{" ab", "Cannot convert hex to bin: Illegal character encountered."},
                         Bad{"a b", "Cannot convert hex to bin: Illegal character encountered."},
                         Bad{"0g", "Cannot convert hex to bin: Illegal character encountered."},
                         Bad{"abc", "Cannot convert hex to bin: Input string does not have an even length."}}) {
        EXPECT_EQ(thrownMessage([&] { Kwc::hex2bin(b.text); }), b.message) << b.text;
    }
    // The odd-length failure names Kwc::hex2bin as its function and -1 as its error number.
    try {
        Kwc::hex2bin("abc");
    } catch (const KwException& e) {
        EXPECT_STREQ(e.func_name, "Kwc::hex2bin");
        EXPECT_EQ(e.err_no, -1);
    }

    const unsigned char data[] = {0x00, 0xFF, 0x5A};
    // bin2hex writes lower case; a null pointer or a length of zero or less gives an empty string.
    EXPECT_EQ(Kwc::bin2hex(data, 2), "00ff");
    EXPECT_EQ(Kwc::bin2hex(data, 3), "00ff5a");
    EXPECT_EQ(Kwc::bin2hex(nullptr, 3), "");
    EXPECT_EQ(Kwc::bin2hex(data, 0), "");
    EXPECT_EQ(Kwc::bin2hex(data, -1), "");
    std::vector<unsigned char> all(256);
    for (int i = 0; i < 256; ++i)
        all[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
    // All 256 byte values survive bin2hex followed by hex2bin.
    EXPECT_EQ(bytesOf(Kwc::hex2bin(Kwc::bin2hex(all.data(), 256).c_str())), all);
}

TEST(KwcCipherNames, EveryKindAndTheGaps)
{
    struct Case {
        int value;
        const char* name;
    };
    for (Case c : {Case{0, "UNKNOWN"}, Case{1, "Old Blowfish"}, Case{2, "Blowfish"}, Case{3, "AES"},
                   Case{4, "Serpent"}, Case{5, "Twofish"}, Case{6, "3DES"}, Case{7, "UNKNOWN"}, Case{8, "GOST"},
                   Case{9, "UNKNOWN"}, Case{-1, "UNKNOWN"}}) {
        // 7 and 9 fall in the gaps between kinds, and -1 is below them all; each of these is named
        // UNKNOWN.
        EXPECT_EQ(Kwc::getCipherName(static_cast<Kwc::CIPHER>(c.value)), c.name) << c.value;
    }
}

TEST(KwcCipherFactory, ValuesThatNameNoCipherGiveNull)
{
    // No library is needed to refuse them.
    for (int value : {0, 7, 9})
        EXPECT_EQ(Kwc::createCipher(static_cast<Kwc::CIPHER>(value)), nullptr) << value;
}

using KwcCipherFactoryLoaded = LoadedLibraryTest;

TEST_F(KwcCipherFactoryLoaded, MakesEachKindAndRecordsTheValueAskedFor)
{
    struct Case {
        Kwc::CIPHER value;
        int blockSize;
    };
    for (Case c : {Case{Kwc::CIPHER_OLD_BLOWFISH, 8}, Case{Kwc::CIPHER_BLOWFISH, 8}, Case{Kwc::CIPHER_AES, 16},
                   Case{Kwc::CIPHER_SERPENT, 16}, Case{Kwc::CIPHER_TWOFISH, 16}, Case{Kwc::CIPHER_3DES, 8},
                   Case{Kwc::CIPHER_GOST, 8}}) {
        std::unique_ptr<KwcBlockCipher> cipher(Kwc::createCipher(c.value));
        ASSERT_NE(cipher, nullptr) << c.value;
        EXPECT_EQ(cipher->getCipherType(), c.value);
        EXPECT_EQ(cipher->getBlockSize(), c.blockSize);
    }
    // The old Blowfish value is served by KwcBlowfish, yet getCipherType reports the value asked
    // for, not CIPHER_BLOWFISH.
    std::unique_ptr<KwcBlockCipher> oldBlowfish(Kwc::createCipher(Kwc::CIPHER_OLD_BLOWFISH));
    EXPECT_NE(dynamic_cast<KwcBlowfish*>(oldBlowfish.get()), nullptr);
    // Made directly, a cipher records its own kind.
    EXPECT_EQ(KwcBlowfish().getCipherType(), Kwc::CIPHER_BLOWFISH);
    EXPECT_EQ(Kwc3DES().getCipherType(), Kwc::CIPHER_3DES);
}

TEST_F(KwcCipherFactoryLoaded, ACipherEncryptsOneBlockAsOpenSSLDoes)
{
    std::unique_ptr<KwcBlockCipher> aes(Kwc::createCipher(Kwc::CIPHER_AES));
    std::vector<unsigned char> key(16);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(i * 17);
    aes->setKey(KwcBucket(key));
    const unsigned char plain[16] = "fifteen bytes..";
    unsigned char ours[16];
    aes->encBlock(plain, ours);

    unsigned char theirs[32];
    int length = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // AES-128 in ECB with padding off encrypts exactly one 16-byte block, the same operation
    // encBlock performs.
    ASSERT_EQ(1, EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr));
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(1, EVP_EncryptUpdate(ctx, theirs, &length, plain, 16));
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(std::vector<unsigned char>(ours, ours + 16), std::vector<unsigned char>(theirs, theirs + 16));

    unsigned char back[16];
    // decBlock must undo encBlock under the same key.
    aes->decBlock(ours, back);
    EXPECT_EQ(std::vector<unsigned char>(back, back + 16), std::vector<unsigned char>(plain, plain + 16));

    // The library refuses a 5-byte AES key and says why.
    std::string message = thrownMessage([&] { aes->setKey("short", 5); });
    EXPECT_EQ(message.rfind("Failed to set AES key: ", 0), 0U) << message;
    EXPECT_GT(message.size(), std::string("Failed to set AES key: ").size());
}

TEST_F(KwcCipherFactoryLoaded, AConstructorFailurePropagates)
{
    // Initialising and then destroying leaves the library loaded but not initialised, so every
    // context it is asked for fails.
    Kwcl::init();
    // A library that is not initialised refuses every new context.
    Kwcl::kwcl_destroy();
    std::string message = thrownMessage([] { delete Kwc::createCipher(Kwc::CIPHER_3DES); });
    EXPECT_EQ(message.rfind("Failed to instantiate 3DES cipher: ", 0), 0U) << message;
    try {
        KwcGOST gost;
        FAIL() << "no exception";
    } catch (const KwException& e) {
        // The constructor names itself as the function that threw.
        EXPECT_STREQ(e.func_name, "KwcGOST");
        EXPECT_EQ(std::string(e.message).rfind("Failed to instantiate GOST cipher: ", 0), 0U);
    }
}

TEST(KwcBlockCipherSize, OnlyPowersOfTwoUpTo256)
{
    struct Probe : KwcBlockCipher {
        Probe() : KwcBlockCipher(Kwc::CIPHER_AES) {}
        void setKey(const void*, int) override {}
        void encBlock(const void*, void*) override {}
        void decBlock(const void*, void*) override {}
        // Exposes the protected blockShift, which setBlockSize sets to log2 of the size: 1 gives
        // 0, 256 gives 8.
        int shift() const { return blockShift; }
    } probe;
    // A size within range that is no power of two gets its own message; 0 and 257 fall outside the
    // range.
    EXPECT_EQ(thrownMessage([&] { probe.setBlockSize(12); }), "Invalid block size 12 specified: must be a power of 2.");
    EXPECT_EQ(thrownMessage([&] { probe.setBlockSize(257); }), "Invalid block size 257 specified.");
    EXPECT_EQ(thrownMessage([&] { probe.setBlockSize(0); }), "Invalid block size 0 specified.");
    probe.setBlockSize(1);
    EXPECT_EQ(probe.shift(), 0);
    probe.setBlockSize(256);
    EXPECT_EQ(probe.shift(), 8);
}

using KwcRandom = LoadedLibraryTest;

TEST_F(KwcRandom, FillsBuffersAndAcceptsSeeds)
{
    std::vector<unsigned char> a(64, 0), b(64, 0);
    Kwc::getRand(a.data(), 64);
    Kwc::seedRand("some seed", 9);
    Kwc::getRand(b.data(), 64);
    // The first fill changes the zeros, and a fill after seeding differs from it.
    EXPECT_NE(a, std::vector<unsigned char>(64, 0));
    EXPECT_NE(a, b);
    // A zero length with a null buffer must return without error.
    Kwc::getRand(nullptr, 0);
}

TEST_F(KwcRandom, LibraryFailuresCarryTheLibraryText)
{
    // A null buffer with a length makes the library call fail, and its own error text must follow
    // the prefix.
    std::string message = thrownMessage([] { Kwc::getRand(nullptr, 8); });
    EXPECT_EQ(message.rfind("FIPS PRNG failed: ", 0), 0U) << message;
    EXPECT_GT(message.size(), std::string("FIPS PRNG failed: ").size());
    message = thrownMessage([] { Kwc::seedRand(nullptr, -2); });
    EXPECT_EQ(message.rfind("Failed to seed FIPS PRNG: ", 0), 0U) << message;
    EXPECT_GT(message.size(), std::string("Failed to seed FIPS PRNG: ").size());
}

TEST_F(KwcRandom, AFailedGeneratorIsTriedAgainNextTime)
{
    // Destroying after init leaves the library unable to make the generator.
    Kwcl::init();
    Kwcl::kwcl_destroy();
    unsigned char buffer[8];
    std::string message = thrownMessage([&] { Kwc::getRand(buffer, 8); });
    EXPECT_EQ(message.rfind("Failed to instantiate FIPS PRNG: ", 0), 0U) << message;
    // The failed attempt leaves no handle behind, so seedRand and later calls try to make the
    // generator again.
    EXPECT_EQ(KwcStatic::frand, 0U);
    message = thrownMessage([&] { Kwc::seedRand(buffer, 8); });
    EXPECT_EQ(message.rfind("Failed to instantiate FIPS PRNG: ", 0), 0U) << message;

    char error[1024];
    // kwcl_init returns 0 on success and otherwise writes its reason into error.
    ASSERT_EQ(0, Kwcl::kwcl_init(nullptr, error, sizeof error)) << error;
    Kwc::getRand(buffer, 8);
    EXPECT_NE(KwcStatic::frand, 0U);
}

TEST_F(KwcRandom, WithoutALibraryTheLoaderFailureReachesTheCaller)
{
    // With libkwcl.so gone from the working directory, the loader's message reaches getRand's
    // caller unchanged.
    ASSERT_EQ(0, unlink((work + "/libkwcl.so").c_str()));
    unsigned char buffer[4];
    EXPECT_EQ(thrownMessage([&] { Kwc::getRand(buffer, 4); }), "Failed to load " + work + "/libkwcl.so");
}

TEST_F(KwcRandom, ConcurrentFirstUsersShareOneGenerator)
{
    std::vector<std::thread> threads;
    std::vector<kwcl_handle_t> seen(8);
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] {
            unsigned char buffer[16];
            Kwc::getRand(buffer, sizeof buffer);
            seen[i] = KwcStatic::frand;
        });
    }
    for (std::thread& t : threads)
        t.join();
    // All eight threads must see one non-zero handle, so only one generator was made.
    EXPECT_EQ(std::set<kwcl_handle_t>(seen.begin(), seen.end()).size(), 1U);
    EXPECT_NE(seen[0], 0U);
}

}  // namespace kwc_test
