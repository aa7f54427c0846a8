// Block ciphers: published vectors, CBC chaining, and agreement with OpenSSL and libgcrypt.
#include "KwclTestUtil.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <gcrypt.h>

#include <cstring>
#include <random>

using namespace kwcltest;

namespace kwcl_block_cipher_test {

// One cipher family's libkwcl entry points, so the same tests run over every family. block is the
// block size in bytes; it steps ECB and sizes the random data and IVs.
struct CipherApi {
    const char* name;
    int block;
    kwcl_handle_t (*init)(const void*, char*, int);
    int (*destroy)(kwcl_handle_t);
    int (*setKey)(kwcl_handle_t, const void*, int);
    int (*ecbEncrypt)(kwcl_handle_t, const void*, void*);
    int (*ecbDecrypt)(kwcl_handle_t, const void*, void*);
    int (*cbcEncrypt)(kwcl_handle_t, const void*, int, void*, void*);
    int (*cbcDecrypt)(kwcl_handle_t, const void*, int, void*, void*);
};

// Pastes the family into each function name. API(3des, 8) names kwcl_3des_init and the rest, and
// #X gives "3des" for test names.
#define API(X, B)                                                                             \
    CipherApi {                                                                               \
        #X, B, kwcl_##X##_init, kwcl_##X##_destroy, kwcl_##X##_set_key,                       \
            kwcl_##X##_ecb_encrypt, kwcl_##X##_ecb_decrypt, kwcl_##X##_cbc_encrypt,           \
            kwcl_##X##_cbc_decrypt                                                            \
    }

const CipherApi kBlowfish = API(blowfish, 8);
const CipherApi kTwofish = API(twofish, 16);
const CipherApi kSerpent = API(serpent, 16);
const CipherApi kAes = API(aes, 16);
const CipherApi kDes = API(des, 8);
const CipherApi kTripleDes = API(3des, 8);
const CipherApi kGost = API(gost, 8);

// A keyed cipher handle, released at the end of the scope.
class Cipher {
public:
    // init takes nullptr as its first argument, since a non-null one is refused. An empty key
    // leaves the handle keyless, which the not-ready tests rely on. A failed init is only
    // EXPECTed, so the test continues with handle 0.
    Cipher(const CipherApi& api, const Bytes& key) : api_(api) {
        char err[1024] = "";
        h_ = api.init(nullptr, err, sizeof err);
        EXPECT_NE(0u, h_) << err;
        if (!key.empty()) {
            EXPECT_EQ(0, api.setKey(h_, key.data(), static_cast<int>(key.size())))
                << kwcl_get_last_error(h_);
        }
    }
    // Released even when the test fails part way through.
    ~Cipher() { api_.destroy(h_); }
    kwcl_handle_t handle() const { return h_; }

    // Encrypts or decrypts one block per call, stepping by the family's block size. Callers pass
    // whole blocks.
    Bytes ecb(const Bytes& in, bool encrypt) const {
        Bytes out(in.size());
        for (size_t i = 0; i < in.size(); i += api_.block) {
            int rc = encrypt ? api_.ecbEncrypt(h_, &in[i], &out[i])
                             : api_.ecbDecrypt(h_, &in[i], &out[i]);
            EXPECT_EQ(0, rc) << kwcl_get_last_error(h_);
        }
        return out;
    }
    // iv is passed by reference because the library writes into it. The Blowfish test shows it
    // holds the last cipher block afterwards, so a second call continues the chain.
    Bytes cbc(const Bytes& in, Bytes& iv, bool encrypt) const {
        Bytes out(in.size());
        int rc = encrypt ? api_.cbcEncrypt(h_, in.data(), static_cast<int>(in.size()),
                                           out.data(), iv.data())
                         : api_.cbcDecrypt(h_, in.data(), static_cast<int>(in.size()),
                                           out.data(), iv.data());
        EXPECT_EQ(0, rc) << kwcl_get_last_error(h_);
        return out;
    }

private:
    // Bound to one of the global CipherApi constants, which outlive every Cipher.
    const CipherApi& api_;
    kwcl_handle_t h_ = 0;
};

struct Vector {
    const CipherApi* api;
    const char* key;
    const char* plain;
    const char* cipher;
};

// Lets gtest name a failing parameter by cipher and key instead of printing the raw struct.
void PrintTo(const Vector& v, std::ostream* os) { *os << v.api->name << " key " << v.key; }

class BlockCipherVectors : public KwclTest, public ::testing::WithParamInterface<Vector> {};

TEST_P(BlockCipherVectors, EncryptsAndDecryptsOneBlockAsPublished) {
    const Vector& v = GetParam();
    Cipher c(*v.api, unhex(v.key));
    // Comparing hex strings makes a mismatch readable.
    EXPECT_EQ(v.cipher, hex(c.ecb(unhex(v.plain), true)));
    EXPECT_EQ(v.plain, hex(c.ecb(unhex(v.cipher), false)));
}

// Published known answers: FIPS-197 appendix C (AES); Schneier's Blowfish vectors; the DES
// worked example of FIPS 46 tutorials; the Twofish paper's zero-key vectors; the NESSIE Serpent
// set 1 vector 0; GOST R 34.12-2015 (RFC 8891 A.) Magma vector in GOST 28147-89 byte order
// (each 32-bit key word and the block byte-reversed); 3DES with K1 = K2 = K3 and K1 = K2, which
// must equal single DES.
INSTANTIATE_TEST_SUITE_P(
    Published, BlockCipherVectors,
    ::testing::Values(
        Vector{&kAes, "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
               "69c4e0d86a7b0430d8cdb78070b4c55a"},
        Vector{&kAes, "000102030405060708090a0b0c0d0e0f1011121314151617",
               "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        Vector{&kAes, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
               "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
        Vector{&kBlowfish, "0000000000000000", "0000000000000000", "4ef997456198dd78"},
        Vector{&kBlowfish, "ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
        Vector{&kDes, "133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        Vector{&kTripleDes, "133457799bbcdff1133457799bbcdff1133457799bbcdff1",
               "0123456789abcdef", "85e813540f0ab405"},
        Vector{&kTripleDes, "133457799bbcdff1133457799bbcdff1", "0123456789abcdef",
               "85e813540f0ab405"},
        Vector{&kTwofish, "00000000000000000000000000000000",
               "00000000000000000000000000000000", "9f589f5cf6122c32b6bfec2f2ae8c35a"},
        Vector{&kTwofish, "0000000000000000000000000000000000000000000000000000000000000000",
               "00000000000000000000000000000000", "57ff739d4dc92c1bd7fc01700cc8216f"},
        Vector{&kSerpent, "80000000000000000000000000000000",
               "00000000000000000000000000000000", "264e5481eff42a4606abda06c0bfda3d"},
        Vector{&kGost, "ccddeeff8899aabb4455667700112233f3f2f1f0f7f6f5f4fbfaf9f8fffefdfc",
               "1032547698badcfe", "3dcad8c2e501e94e"}),
    [](const auto& info) {
        // The index keeps names unique where one cipher has several vectors, for example "aes_0"
        // to "aes_2".
        return std::string(info.param.api->name) + "_" + std::to_string(info.index);
    });

TEST_F(KwclTest, BlowfishCbcLeavesTheLastCipherBlockInTheIvSoTwoCallsEqualOne) {
    // Schneier's Blowfish CBC vector: "7654321 Now is the time for " and its NUL, zero-padded.
    const Bytes key = unhex("0123456789abcdeff0e1d2c3b4a59687");
    const Bytes data =
        unhex("37363534333231204e6f77206973207468652074696d6520666f722000000000");
    const std::string expected =
        "6b77b4d63006dee605b156e27403979358deb9e7154616d959f1652bd5ff92cc";
    Cipher c(kBlowfish, key);

    Bytes iv = unhex("fedcba9876543210");
    // 32 bytes are four 8-byte Blowfish blocks.
    Bytes whole = c.cbc(data, iv, true);
    EXPECT_EQ(expected, hex(whole));
    EXPECT_EQ(Bytes(whole.end() - 8, whole.end()), iv);

    Bytes iv2 = unhex("fedcba9876543210");
    // Split after two blocks, with iv2 carried from the first call to the second. The result must
    // equal the single call.
    Bytes first = c.cbc(Bytes(data.begin(), data.begin() + 16), iv2, true);
    Bytes second = c.cbc(Bytes(data.begin() + 16, data.end()), iv2, true);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(expected, hex(first));

    Bytes iv3 = unhex("fedcba9876543210");
    // Decryption is split after one block. Afterwards iv3 also holds the last cipher block, the
    // same state that encryption leaves.
    Bytes head = c.cbc(Bytes(whole.begin(), whole.begin() + 8), iv3, false);
    Bytes tail = c.cbc(Bytes(whole.begin() + 8, whole.end()), iv3, false);
    head.insert(head.end(), tail.begin(), tail.end());
    EXPECT_EQ(data, head);
    EXPECT_EQ(Bytes(whole.end() - 8, whole.end()), iv3);
}

TEST_F(KwclTest, AesCbcMatchesSp800_38a) {
    Cipher c(kAes, unhex("2b7e151628aed2a6abf7158809cf4f3c"));
    Bytes iv = unhex("000102030405060708090a0b0c0d0e0f");
    Bytes out = c.cbc(unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"),
                      iv, true);
    EXPECT_EQ("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2", hex(out));
}

TEST_F(KwclTest, CbcWorksInPlace) {
    // The reference comes from separate input and output buffers. The same call with one buffer
    // for both must match it.
    Cipher c(kAes, Bytes(16, 0x42));
    Bytes data(64);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i);
    Bytes iv(16, 7), ivCopy = iv;
    Bytes expected = c.cbc(data, ivCopy, true);

    Bytes buf = data;
    ASSERT_EQ(0, kwcl_aes_cbc_encrypt(c.handle(), buf.data(), 64, buf.data(), iv.data()));
    EXPECT_EQ(expected, buf);
    // Reset because the encryption above advanced the IV.
    iv.assign(16, 7);
    ASSERT_EQ(0, kwcl_aes_cbc_decrypt(c.handle(), buf.data(), 64, buf.data(), iv.data()));
    EXPECT_EQ(data, buf);
}

Bytes randomBytes(std::mt19937& rng, int n) {
    Bytes out(n);
    for (auto& x : out) x = static_cast<unsigned char>(rng());
    return out;
}

// libkwcl's CBC turns data into the reference ciphertext and back.
void expectCbcAgrees(const CipherApi& api, const Bytes& key, const Bytes& iv, const Bytes& data,
                     const Bytes& reference) {
    Cipher mine(api, key);
    // A fresh copy for each direction, because cbc overwrites the chain value.
    Bytes chain = iv;
    EXPECT_EQ(hex(reference), hex(mine.cbc(data, chain, true)));
    chain = iv;
    EXPECT_EQ(data, mine.cbc(reference, chain, false));
}

// The same random key and data through libkwcl and through OpenSSL's own CBC ciphers.
struct OpenSslPeer {
    const CipherApi* api;
    const char* cbcName;
    int keyLength;
};

void PrintTo(const OpenSslPeer& p, std::ostream* os) { *os << p.cbcName << " " << p.keyLength; }

class AgreesWithOpenSsl : public KwclTest, public ::testing::WithParamInterface<OpenSslPeer> {};

TEST_P(AgreesWithOpenSsl, InCbcBothWays) {
    const OpenSslPeer& p = GetParam();
    // Each parameter gets its own data, repeatable from run to run. For AES-128 the seed is 16 *
    // 31 + 16 = 512.
    std::mt19937 rng(p.keyLength * 31 + p.api->block);
    Bytes key = randomBytes(rng, p.keyLength), iv = randomBytes(rng, p.api->block),
          data = randomBytes(rng, p.api->block * 9);

    // A private library context with the default and legacy providers; OpenSSL 3 keeps Blowfish
    // and single DES in the legacy one.
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    OSSL_PROVIDER* def = OSSL_PROVIDER_load(ctx, "default");
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(ctx, "legacy");
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(ctx, p.cbcName, nullptr);
    ASSERT_NE(nullptr, cipher);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // The first init only selects the cipher, so the key length can be set before the key is
    // given. This matters for Blowfish, tested here with 4, 16 and 56 bytes.
    ASSERT_EQ(1, EVP_EncryptInit_ex2(c, cipher, nullptr, nullptr, nullptr));
    ASSERT_EQ(1, EVP_CIPHER_CTX_set_key_length(c, p.keyLength));
    ASSERT_EQ(1, EVP_EncryptInit_ex2(c, nullptr, key.data(), iv.data(), nullptr));
    // Padding is off and the data is a whole number of blocks, so one update yields exactly
    // data.size() bytes and no final call is needed.
    EVP_CIPHER_CTX_set_padding(c, 0);
    Bytes reference(data.size());
    int n = 0;
    ASSERT_EQ(1, EVP_EncryptUpdate(c, reference.data(), &n, data.data(), (int)data.size()));
    EVP_CIPHER_CTX_free(c);
    EVP_CIPHER_free(cipher);
    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(def);
    OSSL_LIB_CTX_free(ctx);

    expectCbcAgrees(*p.api, key, iv, data, reference);
}

INSTANTIATE_TEST_SUITE_P(OpenSsl, AgreesWithOpenSsl,
                         ::testing::Values(OpenSslPeer{&kAes, "AES-128-CBC", 16},
                                           OpenSslPeer{&kAes, "AES-192-CBC", 24},
                                           OpenSslPeer{&kAes, "AES-256-CBC", 32},
                                           OpenSslPeer{&kBlowfish, "BF-CBC", 16},
                                           OpenSslPeer{&kBlowfish, "BF-CBC", 4},
                                           OpenSslPeer{&kBlowfish, "BF-CBC", 56},
                                           OpenSslPeer{&kDes, "DES-CBC", 8},
                                           OpenSslPeer{&kTripleDes, "DES-EDE-CBC", 16},
                                           OpenSslPeer{&kTripleDes, "DES-EDE3-CBC", 24}),
                         [](const auto& info) {
                             std::string name = info.param.cbcName;
                             for (char& ch : name) {
                                 if (ch == '-') ch = '_';
                             }
                             return name + "_key" + std::to_string(info.param.keyLength);
                         });

// The ciphers OpenSSL 3 lacks, against libgcrypt's own CBC mode.
struct GcryptPeer {
    const CipherApi* api;
    int algorithm;
    int keyLength;
};

void PrintTo(const GcryptPeer& p, std::ostream* os) { *os << p.api->name << " " << p.keyLength; }

class AgreesWithLibgcrypt : public KwclTest, public ::testing::WithParamInterface<GcryptPeer> {};

TEST_P(AgreesWithLibgcrypt, InCbcBothWays) {
    const GcryptPeer& p = GetParam();
    std::mt19937 rng(p.algorithm);
    Bytes key = randomBytes(rng, p.keyLength), iv = randomBytes(rng, p.api->block),
          data = randomBytes(rng, p.api->block * 5);
    gcry_cipher_hd_t g;
    ASSERT_EQ(0u, gcry_cipher_open(&g, p.algorithm, GCRY_CIPHER_MODE_CBC, 0));
    // GOST needs an S-box. The one named by this identifier must also be the one libkwcl uses, or
    // the outputs would differ.
    if (p.algorithm == GCRY_CIPHER_GOST28147) {
        const char oid[] = "1.2.643.7.1.2.5.1.1";
        ASSERT_EQ(0u, gcry_cipher_ctl(g, GCRYCTL_SET_SBOX, const_cast<char*>(oid), sizeof oid));
    }
    ASSERT_EQ(0u, gcry_cipher_setkey(g, key.data(), key.size()));
    ASSERT_EQ(0u, gcry_cipher_setiv(g, iv.data(), iv.size()));
    Bytes reference(data.size());
    ASSERT_EQ(0u, gcry_cipher_encrypt(g, reference.data(), reference.size(), data.data(),
                                      data.size()));
    gcry_cipher_close(g);

    expectCbcAgrees(*p.api, key, iv, data, reference);
}

INSTANTIATE_TEST_SUITE_P(Libgcrypt, AgreesWithLibgcrypt,
                         ::testing::Values(GcryptPeer{&kSerpent, GCRY_CIPHER_SERPENT128, 16},
                                           GcryptPeer{&kSerpent, GCRY_CIPHER_SERPENT192, 24},
                                           GcryptPeer{&kSerpent, GCRY_CIPHER_SERPENT256, 32},
                                           GcryptPeer{&kTwofish, GCRY_CIPHER_TWOFISH128, 16},
                                           GcryptPeer{&kTwofish, GCRY_CIPHER_TWOFISH, 32},
                                           GcryptPeer{&kGost, GCRY_CIPHER_GOST28147, 32}),
                         [](const auto& info) {
                             return std::string(info.param.api->name) + "_key" +
                                    std::to_string(info.param.keyLength);
                         });

struct BadKey {
    const CipherApi* api;
    int length;
    const char* mentions;  // a part of the text that tells the caller what is allowed
};

void PrintTo(const BadKey& k, std::ostream* os) { *os << k.api->name << " " << k.length; }

class RefusedKeys : public KwclTest, public ::testing::WithParamInterface<BadKey> {};

TEST_P(RefusedKeys, FailWithATextAndLeaveNoKey) {
    const BadKey& k = GetParam();
    // A good key is set first, so the check below shows that the refused key did not leave the old
    // one in place.
    Cipher c(*k.api, Bytes(16, 1));  // first a good key, which the refused one must drop
    Bytes key(k.length, 0x5A);
    // Both the return value and the handle's last error number must be the bad-key code.
    EXPECT_EQ(KWCL_E_BAD_KEY, k.api->setKey(c.handle(), key.data(), k.length));
    EXPECT_EQ(KWCL_E_BAD_KEY, kwcl_get_last_errno(c.handle()));
    std::string text = kwcl_get_last_error(c.handle());
    EXPECT_NE(std::string::npos, text.find(k.mentions)) << text;

    unsigned char block[16] = {0}, out[16];
    // Encryption now reports not ready, so the good key was dropped along with the refused one.
    EXPECT_EQ(KWCL_E_NOT_READY, k.api->ecbEncrypt(c.handle(), block, out));
}

// Each length lies outside what its cipher accepts. For example, Twofish accepts 16 and 32 bytes
// here, so 24 is refused with a text naming "192-bit".
INSTANTIATE_TEST_SUITE_P(Lengths, RefusedKeys,
                         ::testing::Values(BadKey{&kAes, 7, "16, 24 or 32"},
                                           BadKey{&kAes, 0, "16, 24 or 32"},
                                           BadKey{&kBlowfish, 3, "4 to 56"},
                                           BadKey{&kBlowfish, 57, "4 to 56"},
                                           BadKey{&kTripleDes, 8, "16 or 24"},
                                           BadKey{&kTwofish, 24, "192-bit"},
                                           BadKey{&kSerpent, 7, "16, 24 or 32"}),
                         [](const auto& info) {
                             return std::string(info.param.api->name) + "_" +
                                    std::to_string(info.param.length);
                         });

TEST_F(KwclTest, RefusesKeysOfOtherLengthsForDesAndGost) {
    Cipher des(kDes, {});
    Cipher gost(kGost, {});
    Bytes key(16, 3);
    // DES takes 8-byte keys and GOST 32-byte ones, as in the vectors above, so 16 bytes are
    // refused by both.
    EXPECT_EQ(KWCL_E_BAD_KEY, kwcl_des_set_key(des.handle(), key.data(), 16));
    EXPECT_EQ(KWCL_E_BAD_KEY, kwcl_gost_set_key(gost.handle(), key.data(), 16));
    EXPECT_STRNE("", kwcl_get_last_error(gost.handle()));
}

TEST_F(KwclTest, BlockOperationsRefuseMissingKeysAndBadArguments) {
    Cipher c(kBlowfish, {});
    unsigned char in[16] = {0}, out[16], iv[8] = {0};
    EXPECT_EQ(KWCL_E_NOT_READY, kwcl_blowfish_ecb_encrypt(c.handle(), in, out));
    EXPECT_EQ(KWCL_E_NOT_READY, kwcl_blowfish_cbc_decrypt(c.handle(), in, 16, out, iv));
    EXPECT_NE(std::string::npos, std::string(kwcl_get_last_error(c.handle())).find("key"));

    Bytes key(16, 9);
    ASSERT_EQ(0, kwcl_blowfish_set_key(c.handle(), key.data(), 16));
    // With a key set, the tests check a length that is not a multiple of 8, a negative length, a
    // null IV and a null input block. All are invalid arguments.
    EXPECT_EQ(KWCL_E_INVALID_ARGUMENT, kwcl_blowfish_cbc_encrypt(c.handle(), in, 12, out, iv));
    EXPECT_EQ(KWCL_E_INVALID_ARGUMENT, kwcl_blowfish_cbc_encrypt(c.handle(), in, -8, out, iv));
    EXPECT_EQ(KWCL_E_INVALID_ARGUMENT, kwcl_blowfish_cbc_encrypt(c.handle(), in, 8, out, nullptr));
    EXPECT_EQ(KWCL_E_INVALID_ARGUMENT, kwcl_blowfish_ecb_encrypt(c.handle(), nullptr, out));
    // Zero bytes with null buffers succeed, since there is nothing to read or write.
    EXPECT_EQ(0, kwcl_blowfish_cbc_encrypt(c.handle(), nullptr, 0, nullptr, iv));
}

TEST_F(KwclTest, HandlesOfAnotherFamilyOrAlreadyReleasedAreRefused) {
    char err[1024];
    kwcl_handle_t aes = kwcl_aes_init(nullptr, err, sizeof err);
    ASSERT_NE(0u, aes);
    Bytes key(16, 1);
    // The handle remembers its family: a Blowfish or SHA-1 call on an AES handle is refused, and
    // the error text names AES.
    EXPECT_EQ(KWCL_E_INVALID_HANDLE, kwcl_blowfish_set_key(aes, key.data(), 16));
    EXPECT_NE(std::string::npos, std::string(kwcl_get_last_error(aes)).find("AES"));
    EXPECT_EQ(KWCL_E_INVALID_HANDLE, kwcl_sha1_destroy(aes));
    EXPECT_EQ(KWCL_E_INVALID_HANDLE, kwcl_aes_set_key(0, key.data(), 16));

    EXPECT_EQ(0, kwcl_aes_destroy(aes));
    // A handle already released is refused on a second destroy.
    EXPECT_EQ(KWCL_E_INVALID_HANDLE, kwcl_aes_destroy(aes));
}

TEST_F(KwclTest, InitRefusesANonNullFirstArgument) {
    char err[1024] = "";
    int dummy = 0;
    EXPECT_EQ(0u, kwcl_serpent_init(&dummy, err, sizeof err));
    // Init returns handle 0, and the error text mentions NULL.
    EXPECT_NE(std::string::npos, std::string(err).find("NULL")) << err;
}

TEST(KwclDesWeakKeys, RecognisesWeakAndSemiWeakKeysWhateverTheirParity) {
    struct Case {
        const char* key;
        int expected;
    } cases[] = {
        {"0101010101010101", 1}, {"0000000000000000", 1}, {"fefefefefefefefe", 1},
        {"1f1f1f1f0e0e0e0e", 1}, {"e0e0e0e0f1f1f1f1", 1}, {"01fe01fe01fe01fe", 1},
        {"fe01fe01fe01fe01", 1}, {"1fe01fe00ef10ef1", 1}, {"e0fee0fef1fef1fe", 1},
        {"133457799bbcdff1", 0}, {"0123456789abcdef", 0},
    };
    for (const Case& c : cases) {
        Bytes key = unhex(c.key);
        // 1 means weak or semi-weak, 0 an ordinary key. The set has keys both with and without
        // parity bits, which must be judged alike.
        EXPECT_EQ(c.expected, kwcl_des_is_key_weak(key.data(), 8)) << c.key;
    }
    // A null key or a length other than 8 gives -1.
    EXPECT_EQ(-1, kwcl_des_is_key_weak(nullptr, 8));
    EXPECT_EQ(-1, kwcl_des_is_key_weak("12345678", 7));
}

}  // namespace kwcl_block_cipher_test
