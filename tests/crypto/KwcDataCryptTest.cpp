// The self-checking encrypted forms: the CRC-checked Blowfish format read back by OpenSSL, the
// tag form under AES in each of its three cases, the scrambler's binary form and the network
// form of a secret.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/CryptoTestUtil.h"
#include "crypto/Kwc.h"
#include "crypto/KwcBlockCipher.h"
#include "crypto/KwcKeySettings.h"
#include "crypto/OpenSSLReference.h"

namespace kwc_data_crypt_test {

using cryptotest::Bytes;
using cryptotest::bytesOf;
using cryptotest::counting;
using cryptotest::fromHex;
using cryptotest::thrownMessage;

using KwcDataCryptTest = cryptotest::LoadedLibraryTest;

// One 16-byte Blowfish key, given both to KwcBlowfish and to the OpenSSL reference, so both read
// the same ciphertext.
const Bytes kKey = fromHex("0123456789abcdeffedcba9876543210");

// The check value as the formats store it: zlib's CRC-32 without its final inversion, most
// significant byte first.
Bytes checkValue(const Bytes& data)
{
    // zlib's crc32 returns the finished, inverted CRC; complementing it again gives the raw
    // register the formats store.
    uint32_t crc = ~static_cast<uint32_t>(::crc32(0, data.data(), static_cast<uInt>(data.size())));
    // Most significant byte first: a crc of 0x11223344 becomes {0x11, 0x22, 0x33, 0x44}.
    return {static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
            static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
}

Bytes encryptCRC(KwcBlowfish& blowfish, const Bytes& data)
{
    // n + 16 covers the largest output the layout test expects: a partial last block needs at most
    // n + 7 + 8, and whole blocks need n + 16.
    Bytes out(data.size() + 16);
    // Trimmed to the count the encryptor reports, so the size of the vector is the size of the
    // format.
    out.resize(static_cast<size_t>(
        Kwc::encryptDataWithCRC32(data.data(), out.data(), static_cast<int>(data.size()), blowfish)));
    return out;
}

Bytes decryptCRC(KwcBlowfish& blowfish, const Bytes& in)
{
    // The plaintext is never longer than the input; the vector is cut to the length the decryptor
    // returns.
    Bytes out(in.size());
    out.resize(static_cast<size_t>(Kwc::decryptDataWithCRC32(in.data(), out.data(), static_cast<int>(in.size()), blowfish)));
    return out;
}

TEST_F(KwcDataCryptTest, TheCrcFormatHasItsLayoutAndReadsBack)
{
    KwcBlowfish blowfish;
    blowfish.setKey(KwcBucket(kKey));
    for (int n = 1; n <= 33; ++n) {
        SCOPED_TRACE(n);
        const Bytes data = counting(static_cast<size_t>(n), 7);
        const Bytes out = encryptCRC(blowfish, data);
        const int r = n % 8;
        // Worked sizes: n = 5 gives 8 + 8 = 16, n = 8 gives 16, n = 16 gives 32 and n = 17 gives
        // 24 + 8 = 32.
        const size_t expected = r != 0 ? (n + 7) / 8 * 8 + 8 : (n == 8 ? 16 : n + 16);
        ASSERT_EQ(out.size(), expected);
        EXPECT_EQ(decryptCRC(blowfish, out), data);

        // What a peer without this code reads: the IV block in ECB at the end, the rest in CBC.
        const Bytes v = cryptotest::openssl("BF-ECB", kKey, {}, Bytes(out.end() - 8, out.end()), false);
        const Bytes plain = cryptotest::openssl("BF-CBC", kKey, v, Bytes(out.begin(), out.end() - 8), false);
        // The low three bits of v's last byte hold n mod 8.
        EXPECT_EQ(v[7] & 7, r);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), plain.begin()));
        const Bytes q = checkValue(data);
        if (r != 0) {
            // t is how many check bytes fit after the data in the last block, at most 4. For n =
            // 5, r = 5 and t = 3: three check bytes follow the data and the fourth opens v. For n
            // = 3, t = 4 and the whole check is in the plaintext.
            const size_t t = std::min(4, 8 - r);
            EXPECT_TRUE(std::equal(q.begin(), q.begin() + t, plain.begin() + n));
            EXPECT_TRUE(std::equal(q.begin() + t, q.end(), v.begin()));
            // Whatever follows the data and check bytes in the padded block is zero.
            EXPECT_TRUE(std::all_of(plain.begin() + n + t, plain.end(), [](unsigned char c) { return c == 0; }));
        } else if (n == 8) {
            // For exactly one block, the whole check value is the start of v.
            EXPECT_TRUE(std::equal(q.begin(), q.end(), v.begin()));
        } else {
            EXPECT_TRUE(std::equal(q.begin(), q.end(), plain.begin() + n));
            // For other whole-block lengths, a full block follows the data: the check value and
            // then v's first four bytes.
            EXPECT_TRUE(std::equal(v.begin(), v.begin() + 4, plain.begin() + n + 4));
        }
    }
}

TEST_F(KwcDataCryptTest, TheCrcFormatDiffersEachTimeAndFindsAWrongKey)
{
    KwcBlowfish blowfish;
    blowfish.setKey(KwcBucket(kKey));
    const Bytes data = counting(20);
    const Bytes first = encryptCRC(blowfish, data);
    const Bytes second = encryptCRC(blowfish, data);
    // Each call picks a fresh IV, so the same data and key give different output.
    EXPECT_NE(first, second);
    EXPECT_EQ(decryptCRC(blowfish, second), data);

    KwcBlowfish other;
    other.setKey(KwcBucket(fromHex("00000000000000000000000000000001")));
    // The three inputs put the check value in each of the three places: split (n = 20), all in the
    // padding (n = 3), and all in v (n = 8).
    for (const Bytes& in : {first, encryptCRC(blowfish, counting(3)), encryptCRC(blowfish, counting(8))}) {
        try {
            decryptCRC(other, in);
            ADD_FAILURE() << "no exception";
        } catch (const Kwc::WrongKey& e) {
            EXPECT_STREQ(e.func_name, "Kwc::decryptDataWithCRC32");
            EXPECT_STREQ(e.message, "Failed to decrypt data: wrong decryption key.");
        }
    }
    // The tag form of the same four arguments is the same format.
    Bytes out(data.size() + 16);
    // With four arguments the tag functions read and write the CRC format, so decryptTagData
    // returns the original 20 bytes.
    int written = Kwc::encryptTagData(data.data(), out.data(), static_cast<int>(data.size()), blowfish);
    Bytes back(out.size());
    EXPECT_EQ(Kwc::decryptTagData(out.data(), back.data(), written, blowfish), 20);
    back.resize(20);
    EXPECT_EQ(back, data);
}

TEST_F(KwcDataCryptTest, TheCrcFormatRefusesBadArgumentsBeforeTheCipher)
{
    KwcBlowfish blowfish;  // no key: touching the cipher would throw its own message
    unsigned char buffer[64] = {};
    // Null input or zero length returns 0 without an exception, before the missing key could make
    // the cipher throw.
    EXPECT_EQ(Kwc::encryptDataWithCRC32(nullptr, buffer, 8, blowfish), 0);
    EXPECT_EQ(Kwc::encryptDataWithCRC32(buffer, buffer, 0, blowfish), 0);
    EXPECT_EQ(Kwc::decryptDataWithCRC32(nullptr, buffer, 16, blowfish), 0);
    EXPECT_EQ(Kwc::decryptDataWithCRC32(buffer, buffer, 0, blowfish), 0);
    struct Case {
        int length;
        bool nullOut;
        const char* message;
    };
    // After those, a null output, a length that is not a multiple of 8 and a length under 16 are
    // each refused with their own message.
    for (const Case& c : std::vector<Case>{
             {16, true, "Cannot decrypt data: Output buffer is a NULL pointer."},
             {15, false, "Cannot decrypt data: length is not a multiple of 8."},
             {17, false, "Cannot decrypt data: length is not a multiple of 8."},
             {8, false, "Cannot decrypt data: too short (must be at least 16 bytes long)."},
         }) {
        EXPECT_EQ(thrownMessage([&] {
                      Kwc::decryptDataWithCRC32(buffer, c.nullOut ? nullptr : buffer, c.length, blowfish);
                  }),
                  c.message)
            << c.length;
    }
    EXPECT_EQ(thrownMessage([&] { Kwc::encryptDataWithCRC32(buffer, nullptr, 8, blowfish); }),
              "Cannot encrypt data: Output buffer is a NULL pointer.");
    EXPECT_EQ(thrownMessage([&] { Kwc::encryptDataWithCRC32(buffer, buffer, -1, blowfish); }),
              "Cannot encrypt data: Negative data length.");
}

TEST_F(KwcDataCryptTest, TheTagFormKeepsTheLengthInEachCase)
{
    // Under AES the 16-byte block fits the 12 data bytes plus the 4 check bytes, which is why 11,
    // 12 and 13 choose different cases.
    const Bytes aesKey = counting(16, 100);
    KwcAES aes;
    aes.setKey(KwcBucket(aesKey));
    // 11 bytes: the XOR case; 12: one block; 13 and up: ciphertext stealing, or whole blocks.
    for (int n : {1, 11, 12, 13, 16, 27, 28, 29, 44, 100}) {
        SCOPED_TRACE(n);
        const Bytes data = counting(static_cast<size_t>(n), 1);
        // One extra 0xee byte guards against writing past the n ciphertext bytes.
        Bytes out(static_cast<size_t>(n) + 1, 0xee);
        // The check value and the 8-byte IV are outputs of encryption and inputs of decryption.
        unsigned char t[4], iv[8];
        Kwc::encryptTagData(data.data(), out.data(), n, t, iv, &aes);
        EXPECT_EQ(out[n], 0xee) << "the ciphertext is exactly n bytes";
        if (n == 11) {
            // The keystream is the ECB encryption of the IV widened with zero bytes.
            Bytes block(iv, iv + 8);
            block.resize(16);
            const Bytes k = cryptotest::openssl("AES-128-ECB", aesKey, {}, block, true);
            for (int i = 0; i < n; ++i)
                EXPECT_EQ(out[i], data[i] ^ k[i]);
        }
        // At 12 bytes, data plus check is one AES block in CBC: its first 12 bytes are the
        // ciphertext and its last 4 are the tag.
        if (n == 12) {
            Bytes whole = data;
            const Bytes q = checkValue(data);
            whole.insert(whole.end(), q.begin(), q.end());
            Bytes ivBlock(iv, iv + 8);
            ivBlock.resize(16);
            const Bytes c = cryptotest::openssl("AES-128-CBC", aesKey, ivBlock, whole, true);
            EXPECT_TRUE(std::equal(c.begin(), c.begin() + 12, out.begin()));
            EXPECT_TRUE(std::equal(c.begin() + 12, c.end(), t));
        }

        // A separate object with the same key reads it back, so decryption needs only the
        // ciphertext, tag and IV.
        KwcAES reader;
        reader.setKey(KwcBucket(aesKey));
        Bytes back(static_cast<size_t>(n) + 1);
        Kwc::decryptTagData(out.data(), back.data(), n, t, iv, &reader);
        back.resize(static_cast<size_t>(n));
        EXPECT_EQ(back, data);

        // Changing one bit of the tag is enough for the check to fail, and it is reported as a
        // wrong key.
        t[2] ^= 0x01;
        try {
            Kwc::decryptTagData(out.data(), back.data(), n, t, iv, &reader);
            ADD_FAILURE() << "no exception";
        } catch (const Kwc::WrongKey& e) {
            EXPECT_STREQ(e.func_name, "Kwc::decryptTagData");
            EXPECT_STREQ(e.message, "Failed to decrypt data: wrong decryption key.");
        }
    }
}

TEST_F(KwcDataCryptTest, TheTagFormNamesEachMissingArgumentInOrder)
{
    KwcAES aes;
    unsigned char data[4] = {}, out[4], t[4], iv[8];
    // A const view of the same bytes serves as the decryption source, tag and IV.
    const unsigned char* ct = data;
    const std::vector<std::string> names = {"source pointer is NULL", "destination pointer is NULL",
                                            "CRC32 pointer is NULL", "IV pointer is NULL", "cipher is NULL"};
    for (size_t missing = 0; missing < names.size(); ++missing) {
        // Every argument from `missing` on is null: the first of them is the one named.
        auto arg = [&](size_t i, auto* p) { return i < missing ? p : nullptr; };
        EXPECT_EQ(thrownMessage([&] {
                      Kwc::encryptTagData(arg(0, data), arg(1, out), 4, arg(2, t), arg(3, iv), arg(4, &aes));
                  }),
                  "Can't encrypt data: " + names[missing]);
        EXPECT_EQ(thrownMessage([&] {
                      Kwc::decryptTagData(arg(0, ct), arg(1, out), 4, arg(2, ct), arg(3, ct), arg(4, &aes));
                  }),
                  "Can't decrypt data: " + names[missing]);
    }
}

TEST_F(KwcDataCryptTest, ScrambledBinaryIsTheScramblersMessage)
{
    const Bytes data = counting(37);
    const Bytes message = bytesOf(Kwc::scrambleToBin(data.data(), static_cast<int>(data.size())));
    EXPECT_EQ(message[0], 0);
    // The reference decoder given the scrambler key reads the same message, so the two
    // implementations agree on the format.
    EXPECT_EQ(cryptotest::descrambleWithOpenSSL(bytesOf(KwcKeySettings::scramblerKey()), message), data);
    EXPECT_EQ(bytesOf(Kwc::descrambleFromBin(message.data(), static_cast<int>(message.size()))), data);
    Bytes damaged = message;
    damaged[12] ^= 0x40;
    // One flipped bit inside the message makes descrambling throw.
    EXPECT_THROW(Kwc::descrambleFromBin(damaged.data(), static_cast<int>(damaged.size())), KwException);
}

TEST_F(KwcDataCryptTest, TheNetworkFormIsTheCrcFormatUnderTheDigestOfThePassword)
{
    // An empty secret gives an empty result before the password is looked at, even when it is
    // null.
    EXPECT_EQ(Kwc::netEncrypt(KwcBucket(), nullptr).size(), 0);
    EXPECT_EQ(Kwc::netDecrypt(KwcBucket(), nullptr).size(), 0);
    const KwcBucket secret(counting(24));
    for (const char* password : {static_cast<const char*>(nullptr), ""}) {
        EXPECT_EQ(thrownMessage([&] { Kwc::netEncrypt(secret, password); }),
                  "Cannot encrypt data for network transit: NULL or empty password.");
        EXPECT_EQ(thrownMessage([&] { Kwc::netDecrypt(secret, password); }),
                  "Cannot decrypt network data: NULL or empty network password.");
    }

    const KwcBucket sealed = Kwc::netEncrypt(secret, "s3cret");
    // 24 bytes is a whole-block length other than 8, so the CRC format adds 16: 24 + 16 = 40.
    EXPECT_EQ(sealed.size(), 40);
    EXPECT_EQ(bytesOf(Kwc::netDecrypt(sealed, "s3cret")), bytesOf(secret));
    KwcBlowfish blowfish;
    // The key is the MD5 digest of the password bytes, without a terminator; with it, the plain
    // CRC decryptor reads the sealed secret.
    blowfish.setKey(KwcBucket(cryptotest::digest("MD5", {'s', '3', 'c', 'r', 'e', 't'})));
    EXPECT_EQ(decryptCRC(blowfish, bytesOf(sealed)), bytesOf(secret));
    // A different password fails the check and is reported as a wrong key.
    EXPECT_THROW(Kwc::netDecrypt(sealed, "s3cret!"), Kwc::WrongKey);
}

}  // namespace kwc_data_crypt_test
