/*
 * Checks KWEncrypt's challenge answer, binary digest and error codes against OpenSSL's SHA-1, and
 * checks the SHA-1, MD5 and CRC routines against OpenSSL and zlib. The helpers build the
 * references: sample makes fixed input bytes, openSslDigest hashes them with OpenSSL, and hexUpper
 * prints a digest as upper-case hex, the form the answers take. The digest tests feed the same
 * input in pieces of several sizes, so the hand-over between blocks inside the incremental
 * routines is exercised. The CRC tests carry the raw register from call to call.
 */
#include "crypto/KWEncrypt.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Crc32Agreement.h"
#include "crypto/SHA1.h"
#include "crypto/kw_crc32.h"
#include "crypto/md5.h"
#include "foundation/CJyCRC32.h"

namespace kw_encrypt_test {

std::string hexUpper(const unsigned char* p, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        // High nibble first: 0xA7 gives "A7".
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::vector<unsigned char> openSslDigest(const EVP_MD* md, const std::vector<unsigned char>& data)
{
    // EVP_MAX_MD_SIZE fits any digest; the vector is then cut to the length EVP_Digest reports, 20
    // bytes for SHA-1 and 16 for MD5.
    std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr);
    out.resize(length);
    return out;
}

std::vector<unsigned char> sample(size_t n)
{
    std::vector<unsigned char> data(n);
    for (size_t i = 0; i < n; ++i)
        data[i] = static_cast<unsigned char>((i * 31 + 7) ^ (i >> 3));
    return data;
}

// The SHA-1 of a challenge answer, as OpenSSL computes it.
std::string expectedAnswer(const std::string& password, const std::string& challenge)
{
    std::string joined = password + challenge;
    // The password's bytes come first, then the challenge's.
    std::vector<unsigned char> d = openSslDigest(EVP_sha1(), std::vector<unsigned char>(joined.begin(), joined.end()));
    return hexUpper(d.data(), d.size());
}

std::string answer(KWEncrypt& encrypt, const char* password, const char* challenge)
{
    char* text = encrypt.encryptChallengeWithPassword(password, challenge);
    // A null answer becomes "<null>", so a comparison with an expected string fails readably
    // instead of building a string from null.
    if (text == nullptr)
        return "<null>";
    std::string result = text;
    // The text is copied before the buffer is handed back through freeEncryptedBuffer.
    encrypt.freeEncryptedBuffer(text);
    return result;
}

TEST(KWEncrypt, TheAnswerIsTheUpperCaseSha1OfPasswordThenChallenge)
{
    KWEncrypt encrypt;
    // Only the joined text counts: "a"+"bc" and "ab"+"c" give the same digest, while swapping the
    // parts gives another.
    EXPECT_EQ(answer(encrypt, "a", "bc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    EXPECT_EQ(answer(encrypt, "ab", "c"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    EXPECT_EQ(answer(encrypt, "", ""), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
    EXPECT_NE(answer(encrypt, "bc", "a"), answer(encrypt, "a", "bc"));
    std::string longPassword(150, 'p');
    // A 150-character password is checked against the OpenSSL digest of the same joined text.
    EXPECT_EQ(answer(encrypt, longPassword.c_str(), "challenge-0042"), expectedAnswer(longPassword, "challenge-0042"));
    EXPECT_EQ(encrypt.getLastError(), 0U);
}

TEST(KWEncrypt, AMissingArgumentGivesNullAndCodeTwoWhichSuccessKeeps)
{
    KWEncrypt encrypt;
    const char* name = nullptr;
    EXPECT_EQ(encrypt.getLastError(&name), 0U);
    EXPECT_STREQ(name, "KWENCRYPT_NO_ERROR");
    EXPECT_EQ(encrypt.encryptChallengeWithPassword(nullptr, "c"), nullptr);
    EXPECT_EQ(encrypt.getLastError(&name), 2U);
    EXPECT_STREQ(name, "KWENCRYPT_INVALID_INPUT_BUFFER");
    EXPECT_EQ(encrypt.encryptChallengeWithPassword("p", nullptr), nullptr);
    EXPECT_EQ(answer(encrypt, "a", "bc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    // The success just above left the code at 2: a good call does not clear an earlier error.
    EXPECT_EQ(encrypt.getLastError(), 2U);
    // A null buffer is accepted by the free call.
    encrypt.freeEncryptedBuffer(nullptr);
}

TEST(KWEncrypt, BinaryDigestNeedsTwentyBytesOfRoom)
{
    KWEncrypt encrypt;
    unsigned char data[] = "abc";
    unsigned char digest[32] = {};
    unsigned int room = 19;
    // A 20-byte SHA-1 does not fit 19 bytes of room, so the call fails with code 1.
    EXPECT_FALSE(encrypt.encryptBinaryBuffer(data, 3, digest, &room));
    const char* name = nullptr;
    EXPECT_EQ(encrypt.getLastError(&name), 1U);
    EXPECT_STREQ(name, "KWENCRYPT_OUTPUT_BUFFER_TOO_SMALL");
    room = 32;
    EXPECT_TRUE(encrypt.encryptBinaryBuffer(data, 3, digest, &room));
    // The room is left as given, not cut to the 20 bytes written.
    EXPECT_EQ(room, 32U);
    EXPECT_EQ(hexUpper(digest, 20), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    EXPECT_FALSE(encrypt.encryptBinaryBuffer(nullptr, 3, digest, &room));
    EXPECT_EQ(encrypt.getLastError(), 2U);
    EXPECT_FALSE(encrypt.encryptBinaryBuffer(data, 3, digest, nullptr));
    EXPECT_FALSE(encrypt.encryptBinaryBuffer(data, 3, nullptr, &room));
    // The length is a fixed 20 whatever the input, even a null, empty one.
    EXPECT_EQ(encrypt.getEncryptLengthForBuffer(nullptr, 0), 20U);
}

TEST(KWEncrypt, MakeAsciiHexWritesTwoUpperCaseDigits)
{
    char out[3] = {'x', 'x', 'x'};
    makeAsciiHex(static_cast<char>(0xA7), out);
    // Exactly two characters are written; the third byte keeps its 'x', so no terminator is added.
    EXPECT_EQ(std::string(out, 3), "A7x");
    makeAsciiHex(0x05, out);
    EXPECT_EQ(std::string(out, 2), "05");
}

TEST(SHA1, MatchesOpenSSLWhateverThePieces)
{
    // Sizes sit around the 64-byte block: at 55 the padding and the length still fit in one block
    // and at 56 they spill; 63 to 65 and 127/128 cross block ends.
    for (size_t n : {0, 1, 55, 56, 63, 64, 65, 127, 128, 1000}) {
        std::vector<unsigned char> data = sample(n);
        std::vector<unsigned char> expected = openSslDigest(EVP_sha1(), data);
        // A piece of n + 1 hands the whole input over in one update; for n = 0 no update runs at
        // all.
        for (size_t piece : {size_t(1), size_t(7), size_t(64), size_t(100), n + 1}) {
            std::vector<unsigned char> copy = data;
            SHA1_CTX ctx;
            SHA1Init(&ctx);
            for (size_t at = 0; at < n; at += piece)
                SHA1Update(&ctx, copy.data() + at, static_cast<unsigned int>(std::min(piece, n - at)));
            unsigned char digest[20];
            SHA1Final(digest, &ctx);
            ASSERT_EQ(std::vector<unsigned char>(digest, digest + 20), expected) << n << " in pieces of " << piece;
            // Whole blocks are read in place, never changed.
            EXPECT_EQ(copy, data);
            // The context is cleared.
            SHA1_CTX zero;
            std::memset(&zero, 0, sizeof zero);
            // SHA1Final must leave every byte of the context zero.
            EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
        }
    }
}

TEST(MD5, MatchesOpenSSLWhateverThePieces)
{
    // 119 and 120 straddle the point where the padding of a two-block input needs a third block.
    for (size_t n : {0, 1, 55, 56, 63, 64, 65, 119, 120, 1000}) {
        std::vector<unsigned char> data = sample(n);
        std::vector<unsigned char> expected = openSslDigest(EVP_md5(), data);
        for (size_t piece : {size_t(1), size_t(13), size_t(64), n + 1}) {
            md5_state_s state;
            md5_init(&state);
            for (size_t at = 0; at < n; at += piece)
                md5_append(&state, data.data() + at, static_cast<int>(std::min(piece, n - at)));
            unsigned char digest[16];
            md5_finish(&state, digest);
            ASSERT_EQ(std::vector<unsigned char>(digest, digest + 16), expected) << n << " in pieces of " << piece;
        }
    }
}

TEST(MD5, NonPositiveLengthsChangeNothing)
{
    md5_state_s state, before;
    md5_init(&state);
    md5_append(&state, reinterpret_cast<const unsigned char*>("abc"), 3);
    std::memcpy(&before, &state, sizeof state);
    // Zero and negative lengths must leave the state byte for byte as it was.
    md5_append(&state, reinterpret_cast<const unsigned char*>("xyz"), 0);
    md5_append(&state, reinterpret_cast<const unsigned char*>("xyz"), -5);
    EXPECT_EQ(std::memcmp(&before, &state, sizeof state), 0);
}

TEST(KwCrc, CheckValuesOfCrc32AndCrc32c)
{
    const char* check = "123456789";
    // The register starts at all ones and the result is its complement; 0xCBF43926 and 0xE3069283
    // are the well-known check values of CRC-32 and CRC-32C for "123456789".
    unsigned int crc = 0xFFFFFFFF;
    kw_crc32(check, 9, &crc);
    EXPECT_EQ(~crc, 0xCBF43926u);
    unsigned int crcc = 0xFFFFFFFF;
    kw_crc32c(check, 9, &crcc);
    EXPECT_EQ(~crcc, 0xE3069283u);

    unsigned int kept = 0xDEADBEEF;
    kw_crc32(check, 0, &kept);
    kw_crc32c(check, 0, &kept);
    // A zero length leaves whatever register it is given, here an arbitrary one.
    EXPECT_EQ(kept, 0xDEADBEEFu);

    // The raw register continues across pieces and agrees with zlib.
    std::vector<unsigned char> data = sample(777);
    unsigned int running = 0xFFFFFFFF;
    kw_crc32(data.data(), 300, &running);
    kw_crc32(data.data() + 300, 477, &running);
    // zlib's crc32 starts from 0 and does the complements itself, so it is compared with the
    // complement of the register carried over 300 + 477 bytes.
    EXPECT_EQ(~running, ::crc32(0, data.data(), 777));
    // iSCSI's 32 bytes of zeros (RFC 3720, B.4).
    std::vector<unsigned char> zeros(32, 0);
    unsigned int iscsi = 0xFFFFFFFF;
    kw_crc32c(zeros.data(), 32, &iscsi);
    EXPECT_EQ(~iscsi, 0x8A9136AAu);
}

TEST(KwCrc, Crc32GivesTheBytePathsRegisterAcrossEveryHandOver)
{
    // ExpectCrc32Agrees compares kw_crc32 with CJyCRC32's UpdateCRC32_old; each is started from a
    // seed and returns the raw, uncomplemented register.
    kwtest::ExpectCrc32Agrees(
        [](uint32_t seed, const unsigned char* data, size_t length) {
            unsigned int crc = seed;
            kw_crc32(data, static_cast<unsigned>(length), &crc);
            return static_cast<uint32_t>(crc);
        },
        [](uint32_t seed, const unsigned char* data, size_t length) {
            CJyCRC32 crc(seed);
            crc.UpdateCRC32_old(data, static_cast<unsigned>(length));
            return crc.m_crc;
        },
        7);
}

}  // namespace kw_encrypt_test
