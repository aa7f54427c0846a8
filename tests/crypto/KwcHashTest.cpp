// The digest classes and the one-shot digests, against the RFC 4231 HMAC values and OpenSSL.
#include "crypto/KwcHash.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/CryptoTestUtil.h"
#include "crypto/Kwc.h"
#include "crypto/Kwcl.h"
#include "crypto/OpenSSLReference.h"

namespace kwc_hash_test {

using cryptotest::Bytes;
using cryptotest::bytesOf;
using cryptotest::counting;
using cryptotest::fromHex;
using cryptotest::thrownMessage;

using KwcHashes = cryptotest::LoadedLibraryTest;

Bytes textBytes(const char* text)
{
    // The bytes of the text without its terminating NUL.
    return Bytes(text, text + std::strlen(text));
}

Bytes finish(KwcHash& hash)
{
    // The buffer is exactly digestSize bytes, the smallest that _finish accepts.
    Bytes out(static_cast<size_t>(hash.digestSize));
    hash._finish(out.data(), static_cast<int>(out.size()));
    return out;
}

// One class of the family with OpenSSL's name of its digest.
struct Family {
    const char* name;
    std::function<KwcHash*()> make;
    std::function<KwcBucket(const void*, int)> oneShot;
    int size;
};

const std::vector<Family>& families()
{
    // Built once on first use and shared by every test here.
    static const std::vector<Family> all = {
        {"MD5", [] { return new KwcMD5; }, Kwc::md5, 16},
        {"SHA1", [] { return new KwcSHA1; }, Kwc::sha1, 20},
        {"SHA256", [] { return new KwcSHA256; }, Kwc::sha256, 32},
        {"SHA512", [] { return new KwcSHA512; }, Kwc::sha512, 64},
    };
    return all;
}

TEST_F(KwcHashes, KeyedSha256AndSha512GiveTheRfc4231Values)
{
    struct Case {
        Bytes key;
        Bytes data;
        const char* sha256;
        const char* sha512;
    };
    // The last two cases use a 131-byte key, longer than the block of either digest, so HMAC must
    // hash the key before using it.
    const std::vector<Case> cases = {
        {Bytes(20, 0x0b), textBytes("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61"
         "f1702e696c203a126854"},
        {textBytes("Jefe"), textBytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a"
         "6b4b636e070a38bce737"},
        {Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
         "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee8"
         "942674278859e13292fb"},
        {Bytes(131, 0xaa), textBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f"
         "0aec8b915a985d786598"},
        {Bytes(131, 0xaa),
         textBytes("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
                   "to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
         "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0"
         "446065c97440fa8c6a58"},
    };
    KwcSHA256 sha256;
    KwcSHA512 sha512;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // The new key takes effect only at reset(); a key that is not followed by reset is
        // refused, as a later test shows.
        sha256.key = KwcBucket(c.key);
        sha256.reset();
        sha256.addData(c.data.data(), static_cast<int>(c.data.size()));
        EXPECT_EQ(finish(sha256), fromHex(c.sha256)) << i;

        sha512.key = KwcBucket(c.key);
        sha512.reset();
        // In two pieces: the same HMAC.
        const int half = static_cast<int>(c.data.size() / 2);
        sha512.addData(c.data.data(), half);
        sha512.addData(c.data.data() + half, static_cast<int>(c.data.size()) - half);
        EXPECT_EQ(finish(sha512), fromHex(c.sha512)) << i;
    }

    // The same object with its key emptied and reset gives the plain digest again.
    sha256.key = KwcBucket();
    sha256.reset();
    sha256.addData("abc", 3);
    EXPECT_EQ(finish(sha256), fromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST_F(KwcHashes, EveryClassMatchesOpenSSLPlainAndKeyed)
{
    const Bytes data = counting(1000, 17);
    const Bytes key = counting(77, 5);
    for (const Family& f : families()) {
        std::unique_ptr<KwcHash> hash(f.make());
        EXPECT_EQ(hash->digestSize, f.size) << f.name;

        // A fresh object needs no reset; pieces give the same digest as one call.
        hash->addData(data.data(), 300);
        hash->addData(data.data() + 300, 700);
        EXPECT_EQ(finish(*hash), cryptotest::digest(f.name, data)) << f.name;

        hash->key = KwcBucket(key);
        hash->reset();
        hash->addData(data.data(), 1000);
        EXPECT_EQ(finish(*hash), cryptotest::hmac(f.name, key, data)) << f.name;
        // A new key and a reset start an HMAC under it.
        hash->key = KwcBucket(Bytes(200, 0x42));
        hash->reset();
        hash->addData(data.data(), 1000);
        EXPECT_EQ(finish(*hash), cryptotest::hmac(f.name, Bytes(200, 0x42), data)) << f.name;

        // Even with no data, the one-shot result has the full digest length.
        KwcBucket empty = f.oneShot("", 0);
        EXPECT_EQ(empty.size(), f.size) << f.name;
        EXPECT_EQ(bytesOf(empty), cryptotest::digest(f.name, {})) << f.name;
        EXPECT_EQ(bytesOf(f.oneShot(data.data(), 1000)), cryptotest::digest(f.name, data)) << f.name;
    }
}

TEST_F(KwcHashes, FinishChecksTheBufferAndWritesOnlyTheDigest)
{
    KwcMD5 md5;
    md5.addData("abc", 3);
    unsigned char small[15];
    std::memset(small, 0x5A, sizeof small);
    try {
        // A buffer one byte short is refused before anything is written to it.
        md5._finish(small, 15);
        FAIL() << "no exception";
    } catch (const KwException& e) {
        EXPECT_STREQ(e.message, "Buffer for MD5 digest must be at least 16-byte long.");
        EXPECT_STREQ(e.func_name, "KwcMD5::finish");
        EXPECT_EQ(e.err_no, -1);
    }
    EXPECT_EQ(Bytes(small, small + 15), Bytes(15, 0x5A));

    unsigned char large[100];
    std::memset(large, 0x5A, sizeof large);
    md5._finish(large, 100);
    // A larger buffer is accepted, but only the first 16 bytes change; the other 84 keep their
    // 0x5A fill.
    EXPECT_EQ(Bytes(large, large + 16), fromHex("900150983cd24fb0d6963f7d28e17f72"));
    EXPECT_EQ(Bytes(large + 16, large + 100), Bytes(84, 0x5A));

    for (const Family& f : families()) {
        std::unique_ptr<KwcHash> hash(f.make());
        Bytes room(static_cast<size_t>(f.size));
        // For each digest, the message states that digest's own minimum size.
        EXPECT_EQ(thrownMessage([&] { hash->_finish(room.data(), f.size - 1); }),
                  std::string("Buffer for ") + f.name + " digest must be at least " + std::to_string(f.size) +
                      "-byte long.");
    }
}

TEST_F(KwcHashes, LibraryRefusalsCarryTheLibraryText)
{
    // A key assigned without reset: the library has no HMAC started and refuses the data.
    KwcSHA256 sha256;
    // The key is set but reset() is not called, so the library has no HMAC context to feed.
    sha256.key = KwcBucket("k", 1);
    try {
        sha256.addData("abc", 3);
        FAIL() << "no exception";
    } catch (const KwException& e) {
        std::string message = e.message;
        EXPECT_EQ(message.rfind("Failed to feed more data to SHA256 hasher: ", 0), 0U) << message;
        // The library's own reason follows the fixed prefix, so the message is longer than the
        // prefix.
        EXPECT_GT(message.size(), std::string("Failed to feed more data to SHA256 hasher: ").size());
        EXPECT_STREQ(e.func_name, "KwcSHA256::addData");
    }
    unsigned char out[32];
    // Once a key is set, finishing is reported as HMAC even though the HMAC was never started.
    std::string message = thrownMessage([&] { sha256._finish(out, 32); });
    EXPECT_EQ(message.rfind("Failed to produce HMAC-SHA256: ", 0), 0U) << message;
    message = thrownMessage([&] { sha256._finish(nullptr, 32); });
    EXPECT_EQ(message.rfind("Failed to produce HMAC-SHA256: ", 0), 0U) << message;
    // Emptying the key, even without reset, changes the wording of the refusal to the plain hash.
    sha256.key = KwcBucket();
    message = thrownMessage([&] { sha256._finish(nullptr, 32); });
    EXPECT_EQ(message.rfind("Failed to produce SHA256 hash: ", 0), 0U) << message;
    // A null pointer with a negative length is refused by the library and reported as a refused
    // feed.
    message = thrownMessage([&] { sha256.addData(nullptr, -1); });
    EXPECT_EQ(message.rfind("Failed to feed more data to SHA256 hasher: ", 0), 0U) << message;
}

TEST_F(KwcHashes, RefusedRestartsNameTheirForm)
{
    // Both objects are built while the library is still usable, so only the later calls meet the
    // finalised library.
    KwcSHA512 plain, keyed;
    keyed.key = KwcBucket("key", 3);
    // Finalising the library releases every context, so that each later call is refused.
    Kwcl::kwcl_destroy();
    try {
        plain.reset();
        FAIL() << "no exception";
    } catch (const KwException& e) {
        EXPECT_STREQ(e.func_name, "KwcSHA512::reset");
        EXPECT_EQ(std::string(e.message).rfind("Failed to reset SHA512 hasher: ", 0), 0U) << e.message;
    }
    // With a key set, reset starts an HMAC, and its refusal says so.
    std::string message = thrownMessage([&] { keyed.reset(); });
    EXPECT_EQ(message.rfind("Failed to init HMAC-SHA512 hasher: ", 0), 0U) << message;
}

TEST_F(KwcHashes, AConstructorFailureLeavesNoObject)
{
    // The library is initialised first, so the destroy below really finalises it.
    Kwcl::init();
    // A library that is not initialised refuses every new context.
    Kwcl::kwcl_destroy();
    try {
        // The constructor throws, so no object exists afterwards; func_name is the class name
        // alone.
        KwcSHA1 sha1;
        FAIL() << "no exception";
    } catch (const KwException& e) {
        EXPECT_STREQ(e.func_name, "KwcSHA1");
        EXPECT_EQ(std::string(e.message).rfind("Failed to instantiate SHA1 hasher: ", 0), 0U) << e.message;
    }
    // The one-shot digest builds a hasher of its own and fails at the same point.
    std::string message = thrownMessage([] { Kwc::md5("abc", 3); });
    EXPECT_EQ(message.rfind("Failed to instantiate MD5 hasher: ", 0), 0U) << message;
}

}  // namespace kwc_hash_test
