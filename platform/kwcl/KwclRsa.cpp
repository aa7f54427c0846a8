// RSA: one key per handle, its encodings, one-block encryption with or without PKCS #1 v1.5
// padding, and SHA-256 signatures.
#include "KwclCore.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>
#include <vector>

namespace kwcl {

namespace {

// Bounds that generate checks before it calls OpenSSL. A requested size outside 512 to 16384 bits
// fails with KWCL_E_INVALID_ARGUMENT, and the handle is left with no key.
constexpr int kMinBits = 512;
constexpr int kMaxBits = 16384;
// PKCS #1 v1.5 encryption padding uses 11 bytes of each block. With a 2048-bit key, k is 256, so
// one block carries at most 245 message bytes.
constexpr int kPkcs1Overhead = 11;

using DecoderPtr =
    std::unique_ptr<OSSL_DECODER_CTX, OsslDeleter<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>>;
using EncoderPtr =
    std::unique_ptr<OSSL_ENCODER_CTX, OsslDeleter<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>>;

// State of one RSA handle: the key, whether it holds a private exponent, and the padding choice
// that encrypt and decrypt read on every call. setKey and generate clear key and hasPrivate before
// they validate anything, so a failed call leaves the handle without a key instead of with the
// previous one.
class RsaHandle final : public HandleBase {
public:
    explicit RsaHandle(OSSL_LIB_CTX* c) : HandleBase(Family::RSA), ctx(c) {}

    // Each operation that needs a key calls this first, so a handle with no key fails with
    // KWCL_E_NOT_READY before any OpenSSL call.
    EVP_PKEY* requireKey() const {
        if (!key) fail(KWCL_E_NOT_READY, "No RSA key has been set");
        return key.get();
    }
    // decrypt, sign and the private getters come through here. hasPrivate is set only by a private
    // setter whose decoded key had the private exponent, or by generate.
    EVP_PKEY* requirePrivateKey() const {
        EVP_PKEY* k = requireKey();
        if (!hasPrivate) fail(KWCL_E_NOT_READY, "The RSA context holds no private key");
        return k;
    }
    // k: the modulus size in bytes.
    int modulusBytes() const { return EVP_PKEY_get_size(requireKey()); }

    // Builds a new operation context from the key on every call. This way the padding chosen for
    // one encrypt or decrypt never carries into the next.
    PkeyCtxPtr operation() const {
        PkeyCtxPtr op(EVP_PKEY_CTX_new_from_pkey(ctx, key.get(), nullptr));
        if (!op) failOpenSSL("Cannot create an RSA operation context");
        return op;
    }

    // The library context given at creation; decoding, encryption, signing and key generation all
    // run in it.
    OSSL_LIB_CTX* ctx;
    PkeyPtr key;
    bool hasPrivate = false;
    // true selects PKCS #1 v1.5 and false selects raw RSA. Only kwcl_rsa_enable_padding changes
    // it, and setting or generating a key leaves it as it is.
    bool padding = true;
};

// Reads a key of `selection` from `input` ("DER" or "PEM") in `structure` (null: any).
PkeyPtr decodeKey(OSSL_LIB_CTX* ctx, const void* data, size_t length, const char* input,
                  const char* structure, int selection, const char* passPhrase) {
    // The decoder writes the key into raw. Ownership passes to the returned PkeyPtr only after the
    // decode succeeds.
    EVP_PKEY* raw = nullptr;
    DecoderPtr dec(
        OSSL_DECODER_CTX_new_for_pkey(&raw, input, structure, "RSA", selection, ctx, nullptr));
    if (!dec) failOpenSSL("Cannot create a key decoder");
    // The whole NUL-terminated string is used as the pass phrase, without its terminator.
    if (passPhrase != nullptr) {
        if (OSSL_DECODER_CTX_set_passphrase(dec.get(),
                                            reinterpret_cast<const unsigned char*>(passPhrase),
                                            std::strlen(passPhrase)) != 1) {
            failOpenSSL("Cannot set the pass phrase");
        }
    } else {
        // Without a pass phrase an encrypted key must fail, never ask a terminal for one.
        OSSL_DECODER_CTX_set_pem_password_cb(
            dec.get(), [](char*, int, int, void*) { return -1; }, nullptr);
    }
    // OSSL_DECODER_from_data advances p and shrinks length. The extra check on raw also rejects a
    // run that reports success but yields no key.
    auto* p = static_cast<const unsigned char*>(data);
    if (OSSL_DECODER_from_data(dec.get(), &p, &length) != 1 || raw == nullptr) {
        EVP_PKEY_free(raw);
        failOpenSSL(KWCL_E_BAD_KEY, "The data is not an RSA key in the expected encoding");
    }
    return PkeyPtr(raw);
}

// Whether the key carries the private exponent.
bool hasPrivateExponent(EVP_PKEY* key) {
    BIGNUM* d = nullptr;
    // The d parameter is queried; a key without it makes present false. The fetched copy is a
    // secret, so it is wiped as it is freed.
    bool present = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d) == 1 && d != nullptr;
    BN_clear_free(d);
    return present;
}

// Replaces the handle's key; on failure the handle keeps no key.
void setKey(RsaHandle& r, const void* data, int length, const char* input,
            const char* structure, bool privateKey, const char* passPhrase) {
    // Cleared first, so every failure below leaves the handle with no key and hasPrivate false.
    r.key.reset();
    r.hasPrivate = false;
    size_t n = static_cast<size_t>(length);
    // input is either "PEM" or "DER". For PEM, the length comes from strlen on the text and the
    // length argument is ignored; the PEM entry points pass 0.
    if (input[0] == 'P') {
        requirePointer(data, "PEM text");
        n = std::strlen(static_cast<const char*>(data));
    } else {
        requireData(data, length, "key");
    }
    // An empty string or a zero length fails here with KWCL_E_BAD_KEY, before a decoder is
    // created.
    if (n == 0) fail(KWCL_E_BAD_KEY, "Empty key data");
    ErrorMark mark;
    // A private setter asks the decoder for a key pair. A public setter asks only for the public
    // part, so a public setter leaves hasPrivate false.
    int selection = privateKey ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    PkeyPtr key = decodeKey(r.ctx, data, n, input, structure, selection, passPhrase);
    // A second check after decoding: the key is accepted as private only if the private exponent
    // is really present.
    if (privateKey && !hasPrivateExponent(key.get())) {
        fail(KWCL_E_BAD_KEY, "The data holds no RSA private key");
    }
    r.key = std::move(key);
    r.hasPrivate = privateKey;
}

// Writes the key in `structure` DER form into the caller's buffer (size in/out).
void getKey(RsaHandle& r, void* buffer, int* size, bool privateKey, const char* structure) {
    requirePointer(size, "size");
    // The private forms require the private key. The public forms work with either kind of key,
    // since the public part is always encoded.
    EVP_PKEY* key = privateKey ? r.requirePrivateKey() : r.requireKey();
    ErrorMark mark;
    int selection = privateKey ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    EncoderPtr enc(OSSL_ENCODER_CTX_new_for_pkey(key, selection, "DER", structure, nullptr));
    if (!enc) failOpenSSL("Cannot create a key encoder");
    unsigned char* der = nullptr;
    size_t derLength = 0;
    if (OSSL_ENCODER_to_data(enc.get(), &der, &derLength) != 1) failOpenSSL("Cannot encode the key");
    // Wipes and frees the encoded copy when this scope is left, whichever path is taken.
    struct Release {
        unsigned char* p;
        size_t n;
        ~Release() { OPENSSL_clear_free(p, n); }
    } release{der, derLength};
    int needed = static_cast<int>(derLength);
    // A caller can pass a NULL buffer to learn the size: the call fails but writes the needed
    // length into *size, and the caller then tries again with that room.
    if (buffer == nullptr || *size < needed) {
        int room = *size;
        *size = needed;
        fail(KWCL_E_BUFFER_TOO_SMALL, "The key needs " + std::to_string(needed) +
                                          " bytes, the buffer has " + std::to_string(room));
    }
    std::memcpy(buffer, der, derLength);
    *size = needed;
}

void setPadding(EVP_PKEY_CTX* op, bool padding) {
    if (EVP_PKEY_CTX_set_rsa_padding(op, padding ? RSA_PKCS1_PADDING : RSA_NO_PADDING) != 1) {
        failOpenSSL("Cannot choose the RSA padding");
    }
}

// Checks the block length against k. For a 1024-bit key, k is 128, so at most 117 bytes are
// allowed with padding and 128 without; the output is always k bytes.
void encryptBlock(RsaHandle& r, const void* in, int length, void* out, int* outLength) {
    requireData(in, length, "input");
    requirePointer(out, "output");
    requirePointer(outLength, "output length");
    *outLength = 0;
    // *outLength was set to 0 above, so a failed call reports no bytes written.
    const int k = r.modulusBytes();
    const int limit = r.padding ? k - kPkcs1Overhead : k;
    if (length > limit) {
        fail(KWCL_E_INVALID_ARGUMENT, "RSA block of " + std::to_string(length) +
                                          " bytes exceeds the limit of " + std::to_string(limit) +
                                          " bytes for this key");
    }
    ErrorMark mark;
    PkeyCtxPtr op = r.operation();
    if (EVP_PKEY_encrypt_init(op.get()) != 1) failOpenSSL("Cannot start RSA encryption");
    setPadding(op.get(), r.padding);
    // Raw RSA needs exactly k bytes: a shorter block is the same number with leading zeros.
    std::vector<unsigned char> block;
    const unsigned char* src = static_cast<const unsigned char*>(in);
    size_t srcLength = static_cast<size_t>(length);
    // Raw RSA needs exactly k bytes of input. For example, 100 bytes under a 128-byte modulus get
    // 28 leading zero bytes. A full block whose value is not below the modulus is refused by
    // OpenSSL and fails below.
    if (!r.padding && length < k) {
        block.assign(static_cast<size_t>(k - length), 0);
        block.insert(block.end(), src, src + length);
        src = block.data();
        srcLength = block.size();
    }
    // Starts at k, the room the caller must give out. OpenSSL replaces it with the number of bytes
    // actually written.
    size_t written = static_cast<size_t>(k);
    if (EVP_PKEY_encrypt(op.get(), static_cast<unsigned char*>(out), &written, src,
                         srcLength) != 1) {
        failOpenSSL("RSA encryption failed");
    }
    *outLength = static_cast<int>(written);
}

void decryptBlock(RsaHandle& r, const void* in, int length, void* out, int* outLength) {
    requirePointer(in, "input");
    requirePointer(out, "output");
    requirePointer(outLength, "output length");
    *outLength = 0;
    r.requirePrivateKey();
    const int k = r.modulusBytes();
    // Ciphertext is always exactly one k-byte block, so any other length is refused before
    // decryption.
    if (length != k) {
        fail(KWCL_E_INVALID_ARGUMENT, "RSA ciphertext must be one block of " +
                                          std::to_string(k) + " bytes, got " +
                                          std::to_string(length));
    }
    ErrorMark mark;
    PkeyCtxPtr op = r.operation();
    if (EVP_PKEY_decrypt_init(op.get()) != 1) failOpenSSL("Cannot start RSA decryption");
    setPadding(op.get(), r.padding);
    // With padding, written comes back as the length of the recovered message, at most k - 11. Raw
    // RSA gives back all k bytes.
    size_t written = static_cast<size_t>(k);
    if (EVP_PKEY_decrypt(op.get(), static_cast<unsigned char*>(out), &written,
                         static_cast<const unsigned char*>(in), static_cast<size_t>(k)) != 1) {
        failOpenSSL("RSA decryption failed");
    }
    *outLength = static_cast<int>(written);
}

// Signs with PKCS #1 v1.5 over SHA-256 and writes k bytes to the start of signature. size is only
// checked against k and is not updated. The padding flag plays no part, because signing uses its
// own digest context.
void sign(RsaHandle& r, const void* data, int length, void* signature, int size) {
    requireData(data, length, "data");
    requirePointer(signature, "signature buffer");
    r.requirePrivateKey();
    const int k = r.modulusBytes();
    if (size < k) {
        fail(KWCL_E_BUFFER_TOO_SMALL, "The signature needs " + std::to_string(k) +
                                          " bytes, the buffer has " + std::to_string(size));
    }
    ErrorMark mark;
    MdCtxPtr md(EVP_MD_CTX_new());
    if (!md) failOpenSSL("Cannot create a signing context");
    // The SHA-256 digest is looked up by name in the handle's library context.
    if (EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", r.ctx, nullptr, r.key.get(),
                              nullptr) != 1) {
        failOpenSSL("Cannot start an RSA signature");
    }
    size_t written = static_cast<size_t>(size);
    if (EVP_DigestSign(md.get(), static_cast<unsigned char*>(signature), &written,
                       static_cast<const unsigned char*>(data), static_cast<size_t>(length)) != 1) {
        failOpenSSL("RSA signing failed");
    }
}

// Works with a public key or a private key. Any result other than 1 becomes KWCL_E_VERIFY,
// covering both a mismatch and a malformed signature.
void verify(RsaHandle& r, const void* data, int length, const void* signature, int size) {
    requireData(data, length, "data");
    requireData(signature, size, "signature");
    EVP_PKEY* key = r.requireKey();
    ErrorMark mark;
    MdCtxPtr md(EVP_MD_CTX_new());
    if (!md) failOpenSSL("Cannot create a verification context");
    if (EVP_DigestVerifyInit_ex(md.get(), nullptr, "SHA256", r.ctx, nullptr, key, nullptr) !=
        1) {
        failOpenSSL("Cannot start an RSA verification");
    }
    if (EVP_DigestVerify(md.get(), static_cast<const unsigned char*>(signature),
                         static_cast<size_t>(size), static_cast<const unsigned char*>(data),
                         static_cast<size_t>(length)) != 1) {
        fail(KWCL_E_VERIFY, "The signature does not match the data");
    }
}

void generate(RsaHandle& r, int bits) {
    // Cleared before the size check, so an out-of-range request also drops the previous key.
    r.key.reset();
    r.hasPrivate = false;
    if (bits < kMinBits || bits > kMaxBits) {
        fail(KWCL_E_INVALID_ARGUMENT, "RSA key size " + std::to_string(bits) +
                                          " bits is outside " + std::to_string(kMinBits) +
                                          " to " + std::to_string(kMaxBits));
    }
    ErrorMark mark;
    // Generates a key of the requested modulus bits in the handle's library context.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(r.ctx, nullptr, "RSA", static_cast<size_t>(bits));
    if (key == nullptr) failOpenSSL("RSA key generation failed");
    r.key.reset(key);
    r.hasPrivate = true;
}

}  // namespace

}  // namespace kwcl

using namespace kwcl;

namespace {

// All entry points below run their bodies through this helper, passing an RsaHandle and the RSA
// family to withHandle.
template <class Body>
int withRsa(kwcl_handle_t h, Body body) {
    return withHandle<RsaHandle>(h, Family::RSA, body);
}

// Structures as the OpenSSL encoders and decoders name them.
const char kPkcs1[] = "type-specific";
// The structure name used for the _der public forms.
const char kSpki[] = "SubjectPublicKeyInfo";
// The structure name used by the private _der getter: PKCS #8, unencrypted.
const char kPkcs8[] = "PrivateKeyInfo";

}  // namespace

extern "C" {

kwcl_handle_t kwcl_rsa_init(const void* reserved, char* errbuf, int errlen) {
    return createHandle(reserved, errbuf, errlen, Family::RSA, [](Library& lib) {
        return std::unique_ptr<HandleBase>(new RsaHandle(lib.ctx));
    });
}

int kwcl_rsa_destroy(kwcl_handle_t h) { return destroyHandle(h, Family::RSA); }

int kwcl_rsa_set_pri_key(kwcl_handle_t h, const void* key, int length) {
    // Accepts only PKCS #1 RSAPrivateKey DER.
    return withRsa(h, [&](RsaHandle& r) { setKey(r, key, length, "DER", kPkcs1, true, nullptr); });
}

int kwcl_rsa_set_pri_key_pem(kwcl_handle_t h, const char* pem, const char* passPhrase) {
    // passPhrase may be null; then an encrypted PEM key fails instead of prompting for one.
    return withRsa(h, [&](RsaHandle& r) { setKey(r, pem, 0, "PEM", nullptr, true, passPhrase); });
}

int kwcl_rsa_set_pri_key_der(kwcl_handle_t h, const void* key, int length) {
    // Passes no structure, so the decoder accepts PKCS #8 as well as PKCS #1 DER.
    return withRsa(h, [&](RsaHandle& r) { setKey(r, key, length, "DER", nullptr, true, nullptr); });
}

int kwcl_rsa_set_pub_key(kwcl_handle_t h, const void* key, int length) {
    // Setting a public key replaces any private key held before.
    return withRsa(h, [&](RsaHandle& r) { setKey(r, key, length, "DER", kPkcs1, false, nullptr); });
}

int kwcl_rsa_set_pub_key_pem(kwcl_handle_t h, const char* pem) {
    return withRsa(h, [&](RsaHandle& r) { setKey(r, pem, 0, "PEM", nullptr, false, nullptr); });
}

int kwcl_rsa_set_pub_key_der(kwcl_handle_t h, const void* key, int length) {
    // Accepts only SubjectPublicKeyInfo DER.
    return withRsa(h, [&](RsaHandle& r) { setKey(r, key, length, "DER", kSpki, false, nullptr); });
}

int kwcl_rsa_gen_key_pair(kwcl_handle_t h, int bits) {
    return withRsa(h, [&](RsaHandle& r) { generate(r, bits); });
}

int kwcl_rsa_get_pri_key(kwcl_handle_t h, void* buffer, int* size) {
    return withRsa(h, [&](RsaHandle& r) { getKey(r, buffer, size, true, kPkcs1); });
}

int kwcl_rsa_get_pri_key_der(kwcl_handle_t h, void* buffer, int* size) {
    return withRsa(h, [&](RsaHandle& r) { getKey(r, buffer, size, true, kPkcs8); });
}

int kwcl_rsa_get_pub_key(kwcl_handle_t h, void* buffer, int* size) {
    return withRsa(h, [&](RsaHandle& r) { getKey(r, buffer, size, false, kPkcs1); });
}

int kwcl_rsa_get_pub_key_der(kwcl_handle_t h, void* buffer, int* size) {
    return withRsa(h, [&](RsaHandle& r) { getKey(r, buffer, size, false, kSpki); });
}

// Reports the modulus size in bits, while the encrypt and sign limits are in bytes. For example, a
// 2048-bit key reports 2048 here and has a k of 256.
int kwcl_rsa_get_mod_size(kwcl_handle_t h, int* bits) {
    return withRsa(h, [&](RsaHandle& r) {
        requirePointer(bits, "bits");
        *bits = EVP_PKEY_get_bits(r.requireKey());
    });
}

// Needs no key. It affects only later encrypt and decrypt calls.
int kwcl_rsa_enable_padding(kwcl_handle_t h, int enable) {
    return withRsa(h, [&](RsaHandle& r) { r.padding = enable != 0; });
}

int kwcl_rsa_encrypt(kwcl_handle_t h, const void* in, int length, void* out, int* outLength) {
    return withRsa(h, [&](RsaHandle& r) { encryptBlock(r, in, length, out, outLength); });
}

int kwcl_rsa_decrypt(kwcl_handle_t h, const void* in, int length, void* out, int* outLength) {
    return withRsa(h, [&](RsaHandle& r) { decryptBlock(r, in, length, out, outLength); });
}

int kwcl_rsa_sign(kwcl_handle_t h, const void* data, int length, void* signature, int size) {
    return withRsa(h, [&](RsaHandle& r) { sign(r, data, length, signature, size); });
}

int kwcl_rsa_verify(kwcl_handle_t h, const void* data, int length, const void* signature,
                    int size) {
    return withRsa(h, [&](RsaHandle& r) { verify(r, data, length, signature, size); });
}

}  // extern "C"
