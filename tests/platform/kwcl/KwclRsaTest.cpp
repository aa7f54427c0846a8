// RSA: key generation and export, encodings read by OpenSSL, encryption and signatures that
// OpenSSL accepts, PEM keys made by OpenSSL.
#include "KwclTestUtil.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

using namespace kwcltest;

namespace kwcl_rsa_test {

// Owns one RSA handle for a test and destroys it at scope end.
class RsaHandle {
public:
    RsaHandle() {
        char err[1024] = "";
        h = kwcl_rsa_init(nullptr, err, sizeof err);
        EXPECT_NE(0u, h) << err;
    }
    ~RsaHandle() { kwcl_rsa_destroy(h); }
    kwcl_handle_t h = 0;
};

using Getter = int (*)(kwcl_handle_t, void*, int*);

// Uses the library's two-call size protocol: a null buffer reports BUFFER_TOO_SMALL and writes the
// needed size, and the second call fills the buffer and writes the actual length, which the final
// resize keeps.
Bytes exportKey(kwcl_handle_t h, Getter get) {
    int size = 0;
    EXPECT_EQ(KWCL_E_BUFFER_TOO_SMALL, get(h, nullptr, &size));
    Bytes out(size);
    EXPECT_EQ(0, get(h, out.data(), &size)) << kwcl_get_last_error(h);
    out.resize(size);
    return out;
}

// Lets unique_ptr free parsed OpenSSL keys with EVP_PKEY_free.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// One 2048-bit pair for the whole suite: generation is the slow part.
class KwclRsa : public KwclTest {
protected:
    // Runs before any test's own setup, so it initialises the library itself; the four exports are
    // byte copies, so they stay usable even when tests later destroy the library.
    static void SetUpTestSuite() {
        char err[1024] = "";
        ASSERT_EQ(0, kwcl_init(nullptr, err, sizeof err)) << err;
        RsaHandle r;
        ASSERT_EQ(0, kwcl_rsa_gen_key_pair(r.h, 2048)) << kwcl_get_last_error(r.h);
        privatePkcs1 = new Bytes(exportKey(r.h, kwcl_rsa_get_pri_key));
        privatePkcs8 = new Bytes(exportKey(r.h, kwcl_rsa_get_pri_key_der));
        publicPkcs1 = new Bytes(exportKey(r.h, kwcl_rsa_get_pub_key));
        publicSpki = new Bytes(exportKey(r.h, kwcl_rsa_get_pub_key_der));
    }
    static void TearDownTestSuite() {
        delete privatePkcs1;
        delete privatePkcs8;
        delete publicPkcs1;
        delete publicSpki;
    }
    // d2i moves the pointer it is given, so a local copy is passed rather than the stored data.
    static Pkey openSslPrivate() {
        const unsigned char* p = privatePkcs8->data();
        return Pkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(privatePkcs8->size())));
    }

    static Bytes* privatePkcs1;
    static Bytes* privatePkcs8;
    static Bytes* publicPkcs1;
    static Bytes* publicSpki;
};

Bytes* KwclRsa::privatePkcs1;
Bytes* KwclRsa::privatePkcs8;
Bytes* KwclRsa::publicPkcs1;
Bytes* KwclRsa::publicSpki;

// A 10-byte buffer is refused and size is rewritten to the needed length, more than 1000 bytes for
// a 2048-bit private key; a buffer of that size then succeeds and gets back exactly that length.
TEST_F(KwclRsa, AGeneratedKeyExportedIntoAShortBufferReportsCode4AndTheSizeNeeded) {
    RsaHandle r;
    ASSERT_EQ(0, kwcl_rsa_gen_key_pair(r.h, 2048)) << kwcl_get_last_error(r.h);
    unsigned char small[10];
    int size = sizeof small;
    EXPECT_NE(0, kwcl_rsa_get_pri_key(r.h, small, &size));
    EXPECT_EQ(KWCL_E_BUFFER_TOO_SMALL, kwcl_get_last_errno(r.h));
    EXPECT_GT(size, 1000);

    Bytes room(size);
    ASSERT_EQ(0, kwcl_rsa_get_pri_key(r.h, room.data(), &size));
    EXPECT_EQ(static_cast<int>(room.size()), size);
    EXPECT_NE(*privatePkcs1, room);  // a new pair each time

    size = 10;
    EXPECT_NE(0, kwcl_rsa_get_pub_key_der(r.h, small, &size));
    EXPECT_EQ(KWCL_E_BUFFER_TOO_SMALL, kwcl_get_last_errno(r.h));
    // The public export is checked the same way, with the exact size the standard encoding has.
    EXPECT_EQ(294, size);  // SubjectPublicKeyInfo of a 2048-bit key, exponent 65537

    int bits = 0;
    ASSERT_EQ(0, kwcl_rsa_get_mod_size(r.h, &bits));
    EXPECT_EQ(2048, bits);
}

// The PKCS #1 and SubjectPublicKeyInfo public encodings must parse to the same key, and the PKCS
// #1 private key must match that public key.
TEST_F(KwclRsa, EncodingsAreTheStandardOnesOpenSslReads) {
    const unsigned char* p = publicSpki->data();
    Pkey spki(d2i_PUBKEY(nullptr, &p, static_cast<long>(publicSpki->size())));
    ASSERT_TRUE(spki);
    p = publicPkcs1->data();
    Pkey pkcs1(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(publicPkcs1->size())));
    ASSERT_TRUE(pkcs1);
    EXPECT_EQ(1, EVP_PKEY_eq(spki.get(), pkcs1.get()));

    p = privatePkcs8->data();
    PKCS8_PRIV_KEY_INFO* info =
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(privatePkcs8->size()));
    EXPECT_NE(nullptr, info);
    PKCS8_PRIV_KEY_INFO_free(info);
    p = privatePkcs1->data();
    Pkey pri(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(privatePkcs1->size())));
    ASSERT_TRUE(pri);
    EXPECT_EQ(1, EVP_PKEY_eq(pri.get(), spki.get()));
}

// Each form is imported into a new handle and read back, and the result must equal the matching
// suite export; the third row feeds PKCS #1 data to the DER setter, which must accept it too.
TEST_F(KwclRsa, EveryImportFormReadsBackTheSameKey) {
    struct Form {
        int (*set)(kwcl_handle_t, const void*, int);
        const Bytes* data;
        Getter get;
    } forms[] = {
        {kwcl_rsa_set_pri_key, privatePkcs1, kwcl_rsa_get_pub_key_der},
        {kwcl_rsa_set_pri_key_der, privatePkcs8, kwcl_rsa_get_pub_key_der},
        {kwcl_rsa_set_pri_key_der, privatePkcs1, kwcl_rsa_get_pub_key_der},
        {kwcl_rsa_set_pub_key, publicPkcs1, kwcl_rsa_get_pub_key_der},
        {kwcl_rsa_set_pub_key_der, publicSpki, kwcl_rsa_get_pub_key},
    };
    for (const Form& f : forms) {
        RsaHandle r;
        ASSERT_EQ(0, f.set(r.h, f.data->data(), (int)f.data->size())) << kwcl_get_last_error(r.h);
        Bytes back = exportKey(r.h, f.get);
        // The getter picks which encoding is expected: PKCS #1 for get_pub_key,
        // SubjectPublicKeyInfo otherwise.
        EXPECT_EQ(f.get == kwcl_rsa_get_pub_key ? *publicPkcs1 : *publicSpki, back);
    }
}

// No padding call is made, so this checks the handle's starting mode: OpenSSL must decrypt the
// 256-byte block with PKCS #1 padding and get the 32-byte message back.
TEST_F(KwclRsa, ANewHandleStartsWithPkcs1PaddingThatOpenSslDecrypts) {
    RsaHandle r;
    ASSERT_EQ(0, kwcl_rsa_set_pub_key_der(r.h, publicSpki->data(), (int)publicSpki->size()));
    Bytes message = bytesOf("a data key of some thirty-two by");
    Bytes cipher(256);
    int written = 0;
    ASSERT_EQ(0, kwcl_rsa_encrypt(r.h, message.data(), (int)message.size(), cipher.data(),
                                  &written))
        << kwcl_get_last_error(r.h);
    ASSERT_EQ(256, written);

    Pkey key = openSslPrivate();
    EVP_PKEY_CTX* op = EVP_PKEY_CTX_new(key.get(), nullptr);
    ASSERT_EQ(1, EVP_PKEY_decrypt_init(op));
    ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(op, RSA_PKCS1_PADDING));
    Bytes plain(256);
    size_t n = plain.size();
    ASSERT_EQ(1, EVP_PKEY_decrypt(op, plain.data(), &n, cipher.data(), cipher.size()));
    EVP_PKEY_CTX_free(op);
    plain.resize(n);
    EXPECT_EQ(message, plain);
}

TEST_F(KwclRsa, EncryptDecryptRoundTripOneBlockWithAndWithoutPadding) {
    RsaHandle r;
    ASSERT_EQ(0, kwcl_rsa_set_pri_key(r.h, privatePkcs1->data(), (int)privatePkcs1->size()));
    // 1 enables padding and 0 turns it off; the same handle runs both rounds.
    for (int padding : {1, 0}) {
        ASSERT_EQ(0, kwcl_rsa_enable_padding(r.h, padding));
        // 245 is 256 - 11, the largest message PKCS #1 padding fits in a 256-byte block; the raw
        // round uses a 40-byte message.
        Bytes message(padding ? 245 : 40);  // k - 11 with padding; a short raw block without
        for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<unsigned char>(i);
        Bytes cipher(256), plain(256);
        int c = 0, p = 0;
        ASSERT_EQ(0, kwcl_rsa_encrypt(r.h, message.data(), (int)message.size(), cipher.data(), &c))
            << kwcl_get_last_error(r.h);
        ASSERT_EQ(256, c);
        ASSERT_EQ(0, kwcl_rsa_decrypt(r.h, cipher.data(), c, plain.data(), &p))
            << kwcl_get_last_error(r.h);
        plain.resize(p);
        if (!padding) {
            // Raw RSA gives the whole block back: the short message with leading zeros.
            ASSERT_EQ(256, p);
            // A 40-byte message in a 256-byte raw block leaves 256 - 40 = 216 leading zero bytes,
            // which are stripped before comparing.
            EXPECT_EQ(Bytes(216, 0), Bytes(plain.begin(), plain.begin() + 216));
            plain.erase(plain.begin(), plain.begin() + 216);
        }
        EXPECT_EQ(message, plain) << "padding " << padding;
    }
}

TEST_F(KwclRsa, BlockLimitsAndMissingKeysAreRefused) {
    RsaHandle r;
    Bytes data(256, 1), out(256);
    int n = 0;
    // With no key loaded, encrypt is refused as not ready.
    EXPECT_EQ(KWCL_E_NOT_READY, kwcl_rsa_encrypt(r.h, data.data(), 10, out.data(), &n));

    ASSERT_EQ(0, kwcl_rsa_set_pub_key(r.h, publicPkcs1->data(), (int)publicPkcs1->size()));
    // 246 is one byte more than a padded block can hold, and a public-only handle can neither
    // decrypt nor sign.
    EXPECT_EQ(KWCL_E_INVALID_ARGUMENT, kwcl_rsa_encrypt(r.h, data.data(), 246, out.data(), &n));
    EXPECT_EQ(KWCL_E_NOT_READY, kwcl_rsa_decrypt(r.h, data.data(), 256, out.data(), &n));
    EXPECT_NE(std::string::npos, std::string(kwcl_get_last_error(r.h)).find("private"));
    EXPECT_EQ(KWCL_E_NOT_READY, kwcl_rsa_sign(r.h, "x", 1, out.data(), 256));

    ASSERT_EQ(0, kwcl_rsa_set_pri_key(r.h, privatePkcs1->data(), (int)privatePkcs1->size()));
    // Ciphertext must be exactly one 256-byte block, so 255 bytes is refused.
    EXPECT_EQ(KWCL_E_INVALID_ARGUMENT, kwcl_rsa_decrypt(r.h, data.data(), 255, out.data(), &n));
    // A block that is no PKCS #1 encryption under this key.
    Bytes junk(256, 0x11);
    EXPECT_NE(0, kwcl_rsa_decrypt(r.h, junk.data(), 256, out.data(), &n));
    EXPECT_STRNE("", kwcl_get_last_error(r.h));
}

// The signature must verify through the library, must fail on data changed by one byte, and must
// verify in OpenSSL as a SHA-256 signature under OpenSSL's default RSA padding.
TEST_F(KwclRsa, SignaturesVerifyHereAndInOpenSsl) {
    RsaHandle r;
    ASSERT_EQ(0, kwcl_rsa_set_pri_key_der(r.h, privatePkcs8->data(), (int)privatePkcs8->size()));
    const std::string data = "the record to sign";
    Bytes sig(256);
    ASSERT_EQ(0, kwcl_rsa_sign(r.h, data.data(), (int)data.size(), sig.data(), 256))
        << kwcl_get_last_error(r.h);
    EXPECT_EQ(0, kwcl_rsa_verify(r.h, data.data(), (int)data.size(), sig.data(), 256));
    EXPECT_EQ(KWCL_E_VERIFY, kwcl_rsa_verify(r.h, "the record to sigN", (int)data.size(),
                                             sig.data(), 256));

    const unsigned char* p = publicSpki->data();
    Pkey pub(d2i_PUBKEY(nullptr, &p, static_cast<long>(publicSpki->size())));
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ASSERT_EQ(1, EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub.get()));
    EXPECT_EQ(1, EVP_DigestVerify(md, sig.data(), sig.size(),
                                  reinterpret_cast<const unsigned char*>(data.data()),
                                  data.size()));
    EVP_MD_CTX_free(md);

    // A public-only handle verifies too; a short signature buffer is refused with code 4.
    RsaHandle v;
    ASSERT_EQ(0, kwcl_rsa_set_pub_key_der(v.h, publicSpki->data(), (int)publicSpki->size()));
    EXPECT_EQ(0, kwcl_rsa_verify(v.h, data.data(), (int)data.size(), sig.data(), 256));
    // The signature buffer must hold a whole 256-byte block, so 255 is refused.
    EXPECT_EQ(KWCL_E_BUFFER_TOO_SMALL, kwcl_rsa_sign(r.h, "x", 1, sig.data(), 255));
}

// Writes the key as PEM into a memory BIO; with a pass phrase the private key is encrypted with
// AES-256-CBC, and the text is copied out before BIO_free releases the memory it points into.
std::string pemOf(EVP_PKEY* key, bool privateKey, const char* pass) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (privateKey) {
        PEM_write_bio_PrivateKey(bio, key, pass ? EVP_aes_256_cbc() : nullptr, nullptr, 0,
                                 nullptr, const_cast<char*>(pass));
    } else {
        PEM_write_bio_PUBKEY(bio, key);
    }
    char* text = nullptr;
    long n = BIO_get_mem_data(bio, &text);
    std::string pem(text, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
}

TEST_F(KwclRsa, PemKeysFromOpenSslWithAndWithoutPassPhrase) {
    Pkey key = openSslPrivate();
    std::string encrypted = pemOf(key.get(), true, "open sesame");
    std::string clear = pemOf(key.get(), true, nullptr);
    std::string pub = pemOf(key.get(), false, nullptr);

    RsaHandle r;
    // Both the clear and the encrypted PEM must import, and the key read back must equal the
    // suite's PKCS #1 export.
    EXPECT_EQ(0, kwcl_rsa_set_pri_key_pem(r.h, clear.c_str(), nullptr)) << kwcl_get_last_error(r.h);
    EXPECT_EQ(0, kwcl_rsa_set_pri_key_pem(r.h, encrypted.c_str(), "open sesame"))
        << kwcl_get_last_error(r.h);
    EXPECT_EQ(*privatePkcs1, exportKey(r.h, kwcl_rsa_get_pri_key));
    // A wrong or missing pass phrase fails (and is never asked for on a terminal).
    EXPECT_EQ(KWCL_E_BAD_KEY, kwcl_rsa_set_pri_key_pem(r.h, encrypted.c_str(), "wrong"));
    EXPECT_EQ(KWCL_E_BAD_KEY, kwcl_rsa_set_pri_key_pem(r.h, encrypted.c_str(), nullptr));
    // After the failed imports the handle reports no private key, so a failed import does not keep
    // the key loaded before it.
    int size = 0;
    EXPECT_EQ(KWCL_E_NOT_READY, kwcl_rsa_get_pri_key(r.h, nullptr, &size));

    // Loading a public PEM leaves the handle with only a public key.
    EXPECT_EQ(0, kwcl_rsa_set_pub_key_pem(r.h, pub.c_str())) << kwcl_get_last_error(r.h);
    EXPECT_EQ(*publicSpki, exportKey(r.h, kwcl_rsa_get_pub_key_der));
    EXPECT_EQ(KWCL_E_NOT_READY, kwcl_rsa_get_pri_key(r.h, nullptr, &size));
}

// Key data cut to its first 100 bytes, a PEM header with no body, an empty input and a public key
// given as private are all refused with BAD_KEY, and 256 bits is refused as a key size.
TEST_F(KwclRsa, DamagedKeyDataIsRefusedWithACode) {
    RsaHandle r;
    Bytes cut(privatePkcs1->begin(), privatePkcs1->begin() + 100);
    EXPECT_EQ(KWCL_E_BAD_KEY, kwcl_rsa_set_pri_key(r.h, cut.data(), (int)cut.size()));
    EXPECT_EQ(KWCL_E_BAD_KEY, kwcl_rsa_set_pub_key_der(r.h, cut.data(), (int)cut.size()));
    EXPECT_EQ(KWCL_E_BAD_KEY, kwcl_rsa_set_pub_key_pem(r.h, "-----BEGIN PUBLIC KEY-----\n"));
    EXPECT_EQ(KWCL_E_BAD_KEY, kwcl_rsa_set_pub_key(r.h, "", 0));
    // A public key where a private one belongs.
    EXPECT_EQ(KWCL_E_BAD_KEY, kwcl_rsa_set_pri_key_der(r.h, publicSpki->data(),
                                                       (int)publicSpki->size()));
    EXPECT_EQ(KWCL_E_INVALID_ARGUMENT, kwcl_rsa_gen_key_pair(r.h, 256));
    int bits = 0;
    // None of the failed calls left a key, so the modulus size is not ready.
    EXPECT_EQ(KWCL_E_NOT_READY, kwcl_rsa_get_mod_size(r.h, &bits));
}

}  // namespace kwcl_rsa_test
