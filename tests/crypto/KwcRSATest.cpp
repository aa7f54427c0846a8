// RSA keys against OpenSSL's own decoders and padding, the protection of data keys and of RSA
// private keys, and the RSA key file.
#include "crypto/KwcRSA.h"

#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/CapturingDebugLog.h"
#include "common/CaseClock.h"
#include "crypto/CryptoTestUtil.h"
#include "crypto/Kwc.h"
#include "crypto/KwcKeySettings.h"
#include "crypto/OpenSSLReference.h"

namespace kwc_rsa_test {

using cryptotest::Bytes;
using cryptotest::bytesOf;
using cryptotest::counting;
using cryptotest::thrownMessage;

// Deleter that lets Pkey free an OpenSSL key with EVP_PKEY_free when it leaves scope, including
// when an ASSERT returns early from a test.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Public and private halves as the library hands them back; pair() fills both in DER.
struct KeyPair {
    KwcBucket pub;
    KwcBucket pri;
};

// d2i_PUBKEY advances only the local copy of the pointer; a buffer OpenSSL cannot parse gives an
// empty Pkey, which the tests check before use.
Pkey opensslPublic(const KwcBucket& der)
{
    const unsigned char* p = der.data();
    return Pkey(d2i_PUBKEY(nullptr, &p, der.size()));
}

// d2i_AutoPrivateKey works out the private key format from the DER itself, so whichever DER form
// the library writes is accepted; a parse failure gives an empty Pkey.
Pkey opensslPrivate(const KwcBucket& der)
{
    const unsigned char* p = der.data();
    return Pkey(d2i_AutoPrivateKey(nullptr, &p, der.size()));
}

// OpenSSL's PKCS #1 v1.5 decryption of one block.
Bytes opensslDecrypt(EVP_PKEY* key, const Bytes& block)
{
    // The output is sized to the block because PKCS #1 v1.5 plaintext is never longer than the
    // ciphertext; length goes in as the room and comes out as the bytes written.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t length = block.size();
    Bytes out(length);
    // Any failing step makes the result empty, which the caller's size check then catches; the
    // context is freed on both paths before returning.
    bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_decrypt(ctx, out.data(), &length, block.data(), block.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok)
        return {};
    out.resize(length);
    return out;
}

// Writes PEM into a memory BIO: with privateKey it is PKCS #8, encrypted with AES-128-CBC when
// passPhrase is given and plain when it is null; otherwise the public key as SubjectPublicKeyInfo.
std::string pemOf(EVP_PKEY* key, bool privateKey, const char* passPhrase)
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (privateKey)
        PEM_write_bio_PKCS8PrivateKey(bio, key, passPhrase ? EVP_aes_128_cbc() : nullptr, passPhrase,
                                      passPhrase ? static_cast<int>(strlen(passPhrase)) : 0, nullptr, nullptr);
    else
        PEM_write_bio_PUBKEY(bio, key);
    char* text = nullptr;
    // BIO_get_mem_data points text into the BIO's own memory, so the string copies it before
    // BIO_free releases it.
    long length = BIO_get_mem_data(bio, &text);
    std::string pem(text, static_cast<size_t>(length));
    BIO_free(bio);
    return pem;
}

class KwcRSATest : public cryptotest::LoadedLibraryTest {
protected:
    // A 2,048-bit pair in DER, made by the code under test.
    static KeyPair pair()
    {
        KeyPair keys;
        Kwc::generateRSAPair(2048, keys.pub, keys.pri, true);
        return keys;
    }
};

// DER from the library must be what OpenSSL reads as a 2,048-bit key, with the public half
// matching the private one.
TEST_F(KwcRSATest, DerKeysAreWhatOpenSSLReads)
{
    KeyPair keys = pair();
    Pkey pub = opensslPublic(keys.pub);
    Pkey pri = opensslPrivate(keys.pri);
    ASSERT_TRUE(pub && pri);
    EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), 2048);
    // EVP_PKEY_eq returns 1 when both keys hold the same public parameters.
    EXPECT_EQ(EVP_PKEY_eq(pub.get(), pri.get()), 1);

    // The library's own encoding is another, and reads back into the same key.
    KwcRSA rsa;
    rsa.setPriKey(keys.pri.data(), keys.pri.size(), true);
    // The modulus size is in bytes: 2,048 bits / 8 = 256.
    EXPECT_EQ(rsa.getModSize(), 256);
    KwcBucket own = rsa.getPriKey(false);
    EXPECT_NE(bytesOf(own), bytesOf(keys.pri));
    KwcRSA again;
    again.setPriKey(own.data(), own.size(), false);
    // Chained round trip: the library's private encoding gives back the generated public DER, and
    // its public encoding loaded into a third object gives the same DER, so neither form loses any
    // part of the key.
    EXPECT_EQ(bytesOf(again.getPubKey(true)), bytesOf(keys.pub));
    KwcBucket ownPub = again.getPubKey(false);
    KwcRSA third;
    third.setPubKey(ownPub.data(), ownPub.size(), false);
    EXPECT_EQ(bytesOf(third.getPubKey(true)), bytesOf(keys.pub));
}

TEST_F(KwcRSATest, KeysLongerThanTheFirstBufferComeWhole)
{
    // Making the key takes up to about four minutes under the emulator on busy cores.
    kwtest::AllowCaseSeconds(900);
    // A 3,072-bit private key needs more than the 1,024 bytes first offered.
    KwcRSA rsa;
    rsa.genKeyPair(3072);
    KwcBucket pri = rsa.getPriKey(true);
    EXPECT_GT(pri.size(), 1024);
    Pkey key = opensslPrivate(pri);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 3072);
    // The same key in the library's own encoding must also come back longer than 1,024 bytes.
    EXPECT_GT(rsa.getPriKey(false).size(), 1024);
}

// PEM is judged against the DER pair: the public PEM and the pass-phrase-locked PKCS #8 PEM must
// give byte-identical DER, a wrong phrase throws with the private-key prefix, and text that is no
// PEM throws with the public-key prefix.
TEST_F(KwcRSATest, PemKeysAreAccepted)
{
    KeyPair keys = pair();
    Pkey pri = opensslPrivate(keys.pri);
    KwcRSA rsa;
    rsa.setPubKeyPEM(pemOf(pri.get(), false, nullptr).c_str());
    EXPECT_EQ(bytesOf(rsa.getPubKey(true)), bytesOf(keys.pub));
    const std::string locked = pemOf(pri.get(), true, "open sesame");
    rsa.setPriKeyPEM(locked.c_str(), "open sesame");
    EXPECT_EQ(bytesOf(rsa.getPriKey(true)), bytesOf(keys.pri));
    // rfind(prefix, 0) == 0 is a starts-with test.
    EXPECT_EQ(thrownMessage([&] { rsa.setPriKeyPEM(locked.c_str(), "wrong"); }).rfind("Failed to set RSA private key: ", 0),
              0u);
    EXPECT_EQ(thrownMessage([&] { rsa.setPubKeyPEM("not a key"); }).rfind("Failed to set RSA public key: ", 0), 0u);
}

TEST_F(KwcRSATest, FailuresCarryTheirPrefixes)
{
    // rsa holds no key, so the getters and getModSize fail; ten zero bytes are no key in either
    // encoding; 100 bits is too short to generate.
    KwcRSA rsa;
    unsigned char buffer[300] = {};
    struct Case {
        std::function<void()> call;
        const char* prefix;
    };
    for (const Case& c : std::vector<Case>{
             {[&] { rsa.getModSize(); }, "Failed to retrieve modulus size from RSA cipher: "},
             {[&] { rsa.setPubKey(buffer, 10, true); }, "Failed to set RSA public key: "},
             {[&] { rsa.setPriKey(buffer, 10, false); }, "Failed to set RSA private key: "},
             {[&] { rsa.getPubKey(true); }, "Failed to retrieve RSA public key from RSA cipher: "},
             {[&] { rsa.getPriKey(false); }, "Failed to retrieve RSA private key from RSA cipher: "},
             {[&] { rsa.genKeyPair(100); }, "Failed to generate RSA key pair: "},
         }) {
        std::string message = thrownMessage(c.call);
        EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message;
        // The prefix alone is not enough: OpenSSL's own error text must follow it.
        EXPECT_GT(message.size(), strlen(c.prefix)) << "the library's text follows";
    }
}

TEST_F(KwcRSATest, DataKeysTakeOneBlockPerChunkAndComeBack)
{
    KeyPair keys = pair();
    Pkey pri = opensslPrivate(keys.pri);
    // 32 fits one block, 300 needs two, and 1 is the shortest key.
    for (int n : {32, 300, 1}) {
        SCOPED_TRACE(n);
        const Bytes dataKey = counting(static_cast<size_t>(n), 5);
        KwcBucket sealed = Kwc::encryptDataKey(KwcBucket(dataKey), keys.pub, true);
        // A 256-byte block carries at most 245 bytes (256 minus PKCS #1 v1.5's 11), and the key
        // travels with a 4-byte check value: 32+4=36 and 1+4=5 fit one block, while 300+4=304
        // splits 245+59 over two, hence 512.
        EXPECT_EQ(sealed.size(), n == 300 ? 512 : 256);
        EXPECT_EQ(bytesOf(Kwc::decryptDataKey(sealed, keys.pri, true)), dataKey);

        // OpenSSL reads the blocks: the key followed by its check value, most significant first.
        const Bytes first = opensslDecrypt(pri.get(), Bytes(sealed.data(), sealed.data() + 256));
        // The first block holds min(n+4, 245) bytes and starts with the key: all 32 or 1 bytes of
        // it, or the first 245 of the 300.
        ASSERT_EQ(first.size(), std::min<size_t>(n + 4, 245));
        EXPECT_TRUE(std::equal(dataKey.begin(), dataKey.begin() + std::min(n, 245), first.begin()));
    }
}

TEST_F(KwcRSATest, AnotherPairsKeyIsRefused)
{
    KeyPair keys = pair();
    KeyPair other = pair();
    KwcBucket sealed = Kwc::encryptDataKey(KwcBucket(counting(32)), keys.pub, true);
    // Either exception passes because which check fires first depends on the padding check;
    // returning without one is a failure.
    try {
        Kwc::decryptDataKey(sealed, other.pri, true);
        ADD_FAILURE() << "no exception";
    } catch (const Kwc::WrongKey& e) {
        EXPECT_STREQ(e.message, "Failed to decrypt data key: wrong RSA key.");
    } catch (const KwException& e) {
        // The library's padding check may reject the block first.
        EXPECT_EQ(std::string(e.message).rfind("Failed to decrypt one data block with RSA: ", 0), 0u) << e.message;
    }

    // A block that decrypts to fewer bytes than a check value holds cannot prove the key right.
    KwcRSA rsa;
    rsa.setPubKey(keys.pub.data(), keys.pub.size(), true);
    // Three bytes are fewer than the four a check value takes.
    unsigned char tiny[3] = {1, 2, 3};
    KwcBucket block(256);
    // encrypt returns the ciphertext length: one 256-byte block for the three bytes.
    ASSERT_EQ(rsa.encrypt(tiny, block.data(), 3), 256);
    // The key is the right one, yet the block is reported as WrongKey because nothing in it can
    // confirm the key.
    EXPECT_THROW(Kwc::decryptDataKey(block, keys.pri, true), Kwc::WrongKey);
}

TEST_F(KwcRSATest, BlockWiseEncryptionAndDecryption)
{
    KeyPair keys = pair();
    KwcRSA rsa;
    rsa.setPriKey(keys.pri.data(), keys.pri.size(), true);
    // A zero length returns 0 and never touches the null pointers.
    EXPECT_EQ(rsa.encrypt(nullptr, nullptr, 0), 0);
    EXPECT_EQ(rsa.decrypt(nullptr, nullptr, 0), 0);
    Bytes out(256);
    // 255 is not a multiple of the 256-byte modulus, so decryption refuses before any block.
    EXPECT_EQ(thrownMessage([&] { rsa.decrypt(out.data(), out.data(), 255); }),
              "Cannot decrypt RSA ciphertext: data length is not multiple of the modulus.");

    // Without padding a block carries k bytes.
    rsa.enablePadding(false);
    Bytes data = counting(512, 9);
    data[0] = data[256] = 0;  // below the modulus
    Bytes sealed(512), back(512);
    // Both directions return all 512 bytes, two full 256-byte blocks, since no room goes to
    // padding.
    EXPECT_EQ(rsa.encrypt(data.data(), sealed.data(), 512), 512);
    EXPECT_EQ(rsa.decrypt(sealed.data(), back.data(), 512), 512);
    EXPECT_EQ(back, data);

    // A failed block leaves the blocks before it written.
    Bytes partial(512, 0);
    std::copy(sealed.begin(), sealed.begin() + 256, partial.begin());
    std::fill(partial.begin() + 256, partial.end(), 0xff);  // above the modulus
    Bytes into(512, 0xaa);
    EXPECT_EQ(thrownMessage([&] { rsa.decrypt(partial.data(), into.data(), 512); })
                  .rfind("Failed to decrypt one data block with RSA: ", 0),
              0u);
    // The first block, decrypted before the second failed, already holds the original data in the
    // output.
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 256, into.begin()));
}

// verify answers false for changed data, for null input and for an object with no key, and never
// throws.
TEST_F(KwcRSATest, SignaturesVerifyAndNeverThrow)
{
    KeyPair keys = pair();
    KwcRSA signer;
    signer.setPriKey(keys.pri.data(), keys.pri.size(), true);
    Bytes data = counting(100);
    Bytes sig(256);
    // The signature buffer is one 256-byte block for this 2,048-bit key.
    signer.sign(data.data(), 100, sig.data(), 256);
    KwcRSA checker;
    checker.setPubKey(keys.pub.data(), keys.pub.size(), true);
    EXPECT_TRUE(checker.verify(data.data(), 100, sig.data(), 256));
    // One flipped bit in the data must make verification fail.
    data[50] ^= 1;
    EXPECT_FALSE(checker.verify(data.data(), 100, sig.data(), 256));
    EXPECT_FALSE(checker.verify(nullptr, 0, nullptr, 0));
    EXPECT_FALSE(KwcRSA().verify(data.data(), 100, sig.data(), 256));

    // No private key: the library's text alone.
    std::string message = thrownMessage([&] { checker.sign(data.data(), 100, sig.data(), 256); });
    EXPECT_FALSE(message.empty());
    // This message carries no prefix starting with "Failed", unlike the other calls here.
    EXPECT_EQ(message.find("Failed"), std::string::npos) << message;
}

TEST_F(KwcRSATest, PrivateKeysUnderAPassPhrase)
{
    const KwcBucket key(counting(600, 3));
    // An empty key encrypts and decrypts to empty, and any phrase validates against an empty blob.
    EXPECT_EQ(Kwc::encryptRSAPriKey(KwcBucket(), "x").size(), 0);
    EXPECT_EQ(Kwc::decryptRSAPriKey(KwcBucket(), "x").size(), 0);
    EXPECT_TRUE(Kwc::validatePassPhrase(KwcBucket(), "anything"));

    // No pass phrase and an empty one both mean the default.
    for (const char* made : {static_cast<const char*>(nullptr), ""}) {
        KwcBucket blob = Kwc::encryptRSAPriKey(key, made);
        // 600 bytes come out as 616, 16 more, under the default as under any other phrase.
        EXPECT_EQ(blob.size(), 616);
        for (const char* opened : {static_cast<const char*>(nullptr), ""}) {
            EXPECT_EQ(bytesOf(Kwc::decryptRSAPriKey(blob, opened)), bytesOf(key));
            EXPECT_TRUE(Kwc::validatePassPhrase(blob, opened));
        }
        EXPECT_FALSE(Kwc::validatePassPhrase(blob, "another"));
    }

    KwcBucket blob = Kwc::encryptRSAPriKey(key, "phrase");
    EXPECT_EQ(bytesOf(Kwc::decryptRSAPriKey(blob, "phrase")), bytesOf(key));
    // A blob made under a real phrase does not open under the default, and that is reported as
    // WrongKey.
    EXPECT_THROW(Kwc::decryptRSAPriKey(blob, nullptr), Kwc::WrongKey);
    // Damage that is no wrong key passes through validatePassPhrase.
    KwcBucket cut(blob.data(), blob.size() - 1);
    // Losing the last byte is not a wrong phrase, so validatePassPhrase throws instead of
    // returning false.
    EXPECT_THROW(Kwc::validatePassPhrase(cut, "phrase"), KwException);
}

class KwcRSAPassPhraseSetting : public cryptotest::KeySettingsTest {};

TEST_F(KwcRSAPassPhraseSetting, AStoredDefaultPassPhraseReplacesTheBuiltInOne)
{
    // Keeps up to ten debug lines so the test can check below that none of them holds the stored
    // phrase.
    ScopedCapturingDebugLog log(10);
    // 100 + 16 = 116 characters, all lower-case hexadecimal, the form the setting demands.
    const std::string stored = std::string(100, 'a') + "0123456789abcdef";
    const KwcBucket key(counting(40));
    // Made before any value is stored, so under the built-in phrase.
    KwcBucket builtIn = Kwc::encryptRSAPriKey(key, nullptr);

    KwcKeySettings::resetForTest();
    setSetting(KwcKeySettings::rsaDefaultPassPhraseName, stored.c_str());
    // With a value stored, a null phrase means that value, so naming it outright opens the blob,
    // and the blob made under the built-in phrase no longer validates.
    KwcBucket underStored = Kwc::encryptRSAPriKey(key, nullptr);
    EXPECT_EQ(bytesOf(Kwc::decryptRSAPriKey(underStored, stored.c_str())), bytesOf(key));
    EXPECT_FALSE(Kwc::validatePassPhrase(builtIn, nullptr));

    // One digit short, one too many, upper case, and a non-hex 'g' at full length; each is refused
    // with the same message even when the phrase passed is empty.
    for (const std::string& bad : {std::string(115, 'a'), std::string(117, 'a'), std::string(116, 'A'),
                                   std::string(115, 'a') + "g"}) {
        KwcKeySettings::resetForTest();
        setSetting(KwcKeySettings::rsaDefaultPassPhraseName, bad.c_str());
        EXPECT_EQ(thrownMessage([&] { Kwc::encryptRSAPriKey(key, ""); }),
                  "Refusing the setting sRSADefaultPassPhrase of section Crypto: it must hold 116 lower-case "
                  "hexadecimal digits.");
    }

    // A value that someone other than root may have written is refused as well.
    KwcKeySettings::resetForTest();
    setSetting(KwcKeySettings::rsaDefaultPassPhraseName, stored.c_str());
    // 0664 lets the group write the file, so the stored value is refused; 0644 is put back so the
    // rest of the test can read it.
    ASSERT_EQ(0, chmod((sectionDir() + "/.properties").c_str(), 0664));
    EXPECT_EQ(thrownMessage([&] { Kwc::encryptRSAPriKey(key, nullptr); }).rfind(
                  "Refusing the setting sRSADefaultPassPhrase of section Crypto: ", 0),
              0u);
    ASSERT_EQ(0, chmod((sectionDir() + "/.properties").c_str(), 0644));
    for (const CapturedLine& line : log->Lines())
        EXPECT_EQ(line.text.find(stored), std::string::npos) << line.text;

    // Back to no value: the built-in phrase opens what it made.
    KwcKeySettings::resetForTest();
    // Deletes the stored value from the section so the built-in phrase applies again.
    KwRegKey section(true);
    section.open(sectionKey().c_str(), false);
    section.delValue(KwcKeySettings::rsaDefaultPassPhraseName);
    EXPECT_TRUE(Kwc::validatePassPhrase(builtIn, nullptr));
    // Without the stored value, the blob made under it no longer validates with the default.
    EXPECT_FALSE(Kwc::validatePassPhrase(underStored, nullptr));
}

class KwcRSAKeyFile : public cryptotest::LoadedLibraryTest {
protected:
    // The file's bytes after fn wrote to it.
    template <typename Fn>
    Bytes written(Fn fn)
    {
        // tmpfile gives an anonymous file that is removed on close; rewinding before reading
        // returns every byte fn wrote.
        FILE* file = tmpfile();
        fn(file);
        rewind(file);
        Bytes bytes;
        for (int c; (c = fgetc(file)) != EOF;)
            bytes.push_back(static_cast<unsigned char>(c));
        fclose(file);
        return bytes;
    }
    // Loads the bytes; the exception's message, or "" on success.
    std::string load(const Bytes& bytes, KwcBucket& pub, KwcBucket& pri)
    {
        FILE* file = tmpfile();
        // An empty vector's data() may be null, which fwrite does not take even for no bytes.
        if (!bytes.empty())
            fwrite(bytes.data(), 1, bytes.size(), file);
        rewind(file);
        std::string message = thrownMessage([&] { Kwc::loadRSAKeys(file, pub, pri); });
        fclose(file);
        // thrownMessage yields "<no exception>" when nothing was thrown, which becomes the empty
        // string here.
        return message == "<no exception>" ? "" : message;
    }
};

TEST_F(KwcRSAKeyFile, WrittenKeysLoadBack)
{
    // Scrambling adds 8 bytes on each side of the data rounded up to 8: 294 gives 8+296+8 = 312
    // and 1,190 gives 8+1,192+8 = 1,208.
    const KwcBucket pub(counting(294, 1)), pri(counting(1190, 2));
    const Bytes file = written([&](FILE* f) { Kwc::saveRSAKeys(f, pub, pri); });
    // Layout: a version byte 0, then per key a two-byte big-endian length and the record, whose
    // first byte is the method, 0 for scrambled.
    const int l1 = (file[1] << 8) | file[2];
    EXPECT_EQ(file[0], 0);
    EXPECT_EQ(l1, 8 + 296 + 8);
    EXPECT_EQ(file[3], 0) << "scrambled";
    // 5 is the version byte plus two two-byte length fields: 5 + 312 + 1,208 is the whole file.
    EXPECT_EQ(file.size(), 5u + l1 + 8 + 1192 + 8);

    KwcBucket gotPub, gotPri;
    Bytes trailing = file;
    trailing.push_back(0x55);  // ignored
    EXPECT_EQ(load(trailing, gotPub, gotPri), "");
    EXPECT_EQ(bytesOf(gotPub), bytesOf(pub));
    EXPECT_EQ(bytesOf(gotPri), bytesOf(pri));

    // Records in the wrapped method are read too.
    KwcBucket wrapped = Kwc::wrapKey(pri, false);
    // Keeps the version byte, the first length field and the public record (3 + l1 bytes), then
    // appends the private key wrapped by wrapKey, with its own big-endian length.
    Bytes mixed(file.begin(), file.begin() + 3 + l1);
    mixed.push_back(static_cast<unsigned char>(wrapped.size() >> 8));
    mixed.push_back(static_cast<unsigned char>(wrapped.size()));
    mixed.insert(mixed.end(), wrapped.data(), wrapped.data() + wrapped.size());
    EXPECT_EQ(load(mixed, gotPub, gotPri), "");
    EXPECT_EQ(bytesOf(gotPri), bytesOf(pri));
}

TEST_F(KwcRSAKeyFile, DamagedFilesAreRefused)
{
    // The 20-byte public key scrambles to 8+24+8 = 40 bytes, so the second length field starts at
    // offset 3 + 40.
    const KwcBucket pub(counting(20, 1)), pri(counting(30, 2));
    const Bytes file = written([&](FILE* f) { Kwc::saveRSAKeys(f, pub, pri); });
    const std::string tooShort = "Cannot load RSA keys: File is too short.";
    const std::string version = "Cannot load RSA keys: Corrupt data or unsupported file version.";
    Bytes versionOne = file;
    versionOne[0] = 1;
    struct Case {
        Bytes bytes;
        std::string message;
    };
    // An empty file and version 1 give the version message; cuts inside the first length field,
    // the first record, the second length field and the last record give too short.
    for (const Case& c : std::vector<Case>{
             {Bytes(), version},
             {versionOne, version},
             {Bytes(file.begin(), file.begin() + 2), tooShort},
             {Bytes(file.begin(), file.begin() + 10), tooShort},
             {Bytes(file.begin(), file.begin() + 3 + 40 + 1), tooShort},
             {Bytes(file.begin(), file.end() - 1), tooShort},
         }) {
        // Both outputs are filled beforehand so the checks below show that a refused file leaves
        // them untouched.
        KwcBucket gotPub(counting(3)), gotPri(counting(4));
        EXPECT_EQ(load(c.bytes, gotPub, gotPri), c.message) << c.bytes.size();
        EXPECT_EQ(bytesOf(gotPub), counting(3));
        EXPECT_EQ(bytesOf(gotPri), counting(4));
    }

    // A damaged second record leaves the first key read.
    Bytes badSecond = file;
    // Offset 3 + 40 + 2 is the second record's first byte, its method.
    badSecond[3 + 40 + 2] = 7;  // an unknown method
    KwcBucket gotPub, gotPri(counting(4));
    EXPECT_EQ(load(badSecond, gotPub, gotPri), "Key unwrapping failed: unknown method.");
    EXPECT_EQ(bytesOf(gotPub), bytesOf(pub));
    // The public key was stored before the second record failed; the private output keeps what it
    // held.
    EXPECT_EQ(bytesOf(gotPri), counting(4));
}

TEST_F(KwcRSAKeyFile, KeysThatDoNotFitAreNotWritten)
{
    const KwcBucket key(counting(30)), empty;
    // An empty key is refused in either position.
    EXPECT_EQ(thrownMessage([&] { written([&](FILE* f) { Kwc::saveRSAKeys(f, empty, key); }); }),
              "Cannot save RSA keys: they are empty.");
    EXPECT_EQ(thrownMessage([&] { written([&](FILE* f) { Kwc::saveRSAKeys(f, key, empty); }); }),
              "Cannot save RSA keys: they are empty.");
    // 65,520 bytes scramble to 65,536: one more than two length bytes hold.
    const KwcBucket huge(counting(65520));
    // 65,512 is the largest multiple of 8 whose scrambled size, 65,528, still fits two length
    // bytes; the next, 65,520, gives 65,536.
    const KwcBucket largest(counting(65512));
    EXPECT_EQ(thrownMessage([&] {
                  FILE* f = tmpfile();
                  try {
                      Kwc::saveRSAKeys(f, key, huge);
                  } catch (...) {
                      // The size is checked before any byte reaches the file, so its position is
                      // still 0.
                      EXPECT_EQ(ftell(f), 0L) << "nothing written";
                      fclose(f);
                      throw;
                  }
                  fclose(f);
              }),
              "Cannot save RSA keys: key is too large.");
    const Bytes file = written([&](FILE* f) { Kwc::saveRSAKeys(f, key, largest); });
    KwcBucket gotPub, gotPri;
    EXPECT_EQ(load(file, gotPub, gotPri), "");
    EXPECT_EQ(gotPri.size(), 65512);
}

}  // namespace kwc_rsa_test
