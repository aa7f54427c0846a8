// One-way password hashes against OpenSSL's PBKDF2, SHA-1 and base64, and the check of a clear
// password against hash texts and reversible texts.
#include <openssl/evp.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/CryptoTestUtil.h"
#include "crypto/KWPassword.h"
#include "crypto/Kwc.h"
#include "crypto/OpenSSLReference.h"

namespace kw_password_hash_test {

using cryptotest::Bytes;

using KWPasswordHashTest = cryptotest::LoadedLibraryTest;

// The code these tests expect when an argument is refused: an empty salt where one is needed, or a
// null output.
const unsigned long kArgument = 0x14000003;

// Reference for the '7' form: PBKDF2-HMAC-SHA256 with 1000 iterations to 32 bytes, hex-encoded
// after a "7", so a hash text is 65 characters. The salt string's own bytes are the salt.
std::string pbkdf2(const std::string& password, const std::string& salt)
{
    unsigned char out[32];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 1000,
                      EVP_sha256(), sizeof out, out);
    return "7" + Kwc::bin2hex(out, sizeof out);
}

TEST_F(KWPasswordHashTest, TheSevenFormIsPbkdf2)
{
    KWPassword p;
    std::string hash;
    ASSERT_EQ(p.hashPassword("password", std::string("salt"), &hash), 1);
    EXPECT_EQ(hash, "763c388d558f169efae218b7a4ef403df711256ed976ebcd74f8a64dfc5fec80e");
    // The empty password and the empty salt too.
    for (const auto& [password, salt] : std::vector<std::pair<std::string, std::string>>{
             {"", "salt"}, {"pw", ""}, {std::string(100, 'k'), "0123456789abcdef"}, {"\xc3\xa9t\xc3\xa9", "s"}}) {
        ASSERT_EQ(p.hashPassword(password, salt, &hash), 1);
        EXPECT_EQ(hash, pbkdf2(password, salt)) << password << "/" << salt;
    }
    EXPECT_EQ(p.getLastError(), 0u);
}

TEST_F(KWPasswordHashTest, TheSixFormLeavesOutTheBlockIndex)
{
    KWPassword p;
    std::string salt = "salt", hash;
    ASSERT_EQ(p.hashPasswordV6("password", salt, &hash), 1);
    EXPECT_EQ(hash, "6dfa2403d859877574c1a28007c75281260f07bca72d107716b15749639721991");
    EXPECT_EQ(p.validatePassword("password", hash, "salt"), 1);
    EXPECT_EQ(p.validatePassword("passwort", hash, "salt"), 0);

    std::string empty;
    // Unlike the '7' form, which takes an empty salt, version 6 refuses one and records the
    // argument code.
    EXPECT_EQ(p.hashPasswordV6("password", empty, &hash), 0);
    EXPECT_EQ(p.getLastError(), kArgument);
    KWPassword q;
    std::vector<unsigned char> bytes = {1, 2};
    // A null output pointer is refused; a fresh object shows that the code comes from this call
    // alone.
    EXPECT_EQ(q.hashPasswordInternal("x", bytes, nullptr, '7'), 0);
    EXPECT_EQ(q.getLastError(), kArgument);
}

TEST_F(KWPasswordHashTest, NewSaltsDifferAndValidate)
{
    KWPassword p;
    std::string salt1, hash1, salt2, hash2;
    ASSERT_EQ(p.hashPassword("secret", &salt1, &hash1), 1);
    ASSERT_EQ(p.hashPassword("secret", &salt2, &hash2), 1);
    // Generated salts are 64 lower-case hex characters and differ from call to call, so the same
    // password gives different hashes.
    EXPECT_EQ(salt1.size(), 64u);
    EXPECT_EQ(salt1.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(salt1, salt2);
    EXPECT_NE(hash1, hash2);
    EXPECT_EQ(hash1, pbkdf2("secret", salt1));
    EXPECT_EQ(p.validatePassword("secret", hash1, salt1), 1);
    EXPECT_EQ(p.validatePassword("secret", hash2, salt2), 1);
    // A right hash with the wrong salt, or a password differing only in case, fails.
    EXPECT_EQ(p.validatePassword("secret", hash1, salt2), 0);
    EXPECT_EQ(p.validatePassword("Secret", hash1, salt1), 0);
    EXPECT_EQ(p.getLastError(), 0u) << "a mismatch records nothing";

    // The cast picks the overload that generates a salt, here given a null salt pointer.
    EXPECT_EQ(p.hashPassword("secret", static_cast<std::string*>(nullptr), &hash1), 0);
    EXPECT_EQ(p.getLastError(), kArgument);
    KWPassword q;
    EXPECT_EQ(q.hashPassword("secret", &salt1, nullptr), 0);
    EXPECT_EQ(q.getLastError(), kArgument);
}

TEST_F(KWPasswordHashTest, TheFourFormIsSha1OverTheSaltInUtf16)
{
    KWPassword p;
    EXPECT_EQ(p.validatePassword("password", "4BZle4fpnNrzQUtIpyQkl7WQ+1bV=", "salt"), 1);
    EXPECT_EQ(p.validatePassword("password", "4BZcj9vrjDxtQDuShgCna6NU+6rV=", "salt"), 0);

    // A salt beyond ASCII: its UTF-16 code units, low byte first, a pair for U+1F600.
    const std::string salt = "\xc3\xa9\xf0\x9f\x98\x80";
    // 'p' and 'w' as single bytes, then the salt in UTF-16LE: U+00E9 as e9 00, and U+1F600 as the
    // surrogate pair D83D DE00, low byte first.
    Bytes input = {'p', 'w', 0xe9, 0x00, 0x3d, 0xd8, 0x00, 0xde};
    const Bytes digest = cryptotest::digest("SHA1", input);
    const std::string stored = "4" + KWPassword::base64_encode(digest.data(), 20);
    // One version character plus 28 base64 characters for a 20-byte digest.
    EXPECT_EQ(stored.size(), 29u);
    EXPECT_EQ(p.validatePassword("pw", stored, salt), 1);
    EXPECT_EQ(p.getLastError(), 0u);

    // An invalid UTF-8 salt fails without a code; an empty salt records one.
    EXPECT_EQ(p.validatePassword("pw", stored, "\xc3("), 0);
    EXPECT_EQ(p.getLastError(), 0u);
    EXPECT_EQ(p.validatePassword("pw", stored, ""), 0);
    EXPECT_EQ(p.getLastError(), kArgument);
}

TEST_F(KWPasswordHashTest, EmptySaltsAndReversibleTexts)
{
    KWPassword p;
    EXPECT_EQ(p.validatePassword("password", "763c388d558f169efae218b7a4ef403df711256ed976ebcd74f8a64dfc5fec80e", ""),
              0);
    // A '7' hash with an empty salt is refused with the argument code, not just reported as a
    // mismatch.
    EXPECT_EQ(p.getLastError(), kArgument);

    KWPassword maker;
    char text[2049];
    unsigned int length = 2048;
    ASSERT_TRUE(maker.encrypt("clear words", text, &length));
    ASSERT_EQ(text[0], '3');
    KWPassword checker;
    // A version-3 text is checked by its clear password, so the empty salt does not matter here.
    EXPECT_EQ(checker.validatePassword("clear words", text, ""), 1);
    // The object now holds the stored text.
    char held[2049];
    length = 2048;
    ASSERT_TRUE(checker.getEncPwd(held, &length, 0));
    EXPECT_STREQ(held, text);
    EXPECT_EQ(checker.validatePassword("clear word", text, ""), 0);
    // An undecodable text fails and, unlike a plain mismatch, leaves an error code.
    EXPECT_EQ(checker.validatePassword("clear words", "3zz", ""), 0);
    EXPECT_NE(checker.getLastError(), 0u);
}

TEST_F(KWPasswordHashTest, Base64AndTheHashForms)
{
    const unsigned char bytes[] = {0xfb, 0xff, 0x01, 0x7e};
    for (unsigned int n = 0; n <= 4; ++n) {
        unsigned char reference[16] = {};
        EVP_EncodeBlock(reference, bytes, static_cast<int>(n));
        EXPECT_EQ(KWPassword::base64_encode(bytes, n), reinterpret_cast<char*>(reference)) << n;
    }
    EXPECT_EQ(KWPassword::base64_encode(bytes, 1), "+w==");
    EXPECT_EQ(KWPassword::base64_encode(bytes, 2), "+/8=");

    // In these cases only the first character decides: 4, 6 and 7 mark one-way hashes, even with
    // nothing after them.
    for (const char* text : {"4x", "6", "7abc"})
        EXPECT_TRUE(KWPassword::isHashPassword(text)) << text;
    for (const char* text : {"1x", "2", "3abc", "5", "8", ""})
        EXPECT_FALSE(KWPassword::isHashPassword(text)) << text;
}

}  // namespace kw_password_hash_test
