// The seven block-cipher families. Each handle owns an engine that transforms whole buffers of
// blocks in ECB and in CBC; the CBC entries carry the chain from call to call in the caller's IV,
// the same way for every family.
#include "KwclCore.h"

#include <openssl/evp.h>

#include <gcrypt.h>

#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

namespace kwcl {

namespace {

// GOST 28147-89 S-boxes of the parameter set id-tc26-gost-28147-param-Z (see kwcl.h).
const char kGostSboxOid[] = "1.2.643.7.1.2.5.1.1";

// Two fixture builds give the CBC entries faults a host's library might have, so that the
// callers' tests can meet them: one leaves the caller's IV as it was, the other writes output
// whose first byte is wrong.
#ifdef KWCL_FIXTURE_CBC_KEEPS_IV
constexpr bool kCbcKeepsIv = true;
#else
// In the ordinary build, both flags are false, so cipherCbc writes the chain back and leaves the
// output as the engine made it.
constexpr bool kCbcKeepsIv = false;
#endif
#ifdef KWCL_FIXTURE_CBC_WRONG_OUTPUT
constexpr bool kCbcWrongOutput = true;
#else
constexpr bool kCbcWrongOutput = false;
#endif

// Transforms whole buffers of blocks under the key it was made with: in ECB, and in CBC from a
// caller's IV. The CBC forms leave the chaining to the caller (they do not write the IV back).
class BlockEngine {
public:
    // Handles own engines through std::unique_ptr<BlockEngine>, so destruction goes through this
    // virtual destructor.
    virtual ~BlockEngine() = default;
    // `length` is a multiple of the block size; in and out may be the same buffer.
    virtual void encrypt(const unsigned char* in, unsigned char* out, int length) = 0;
    virtual void decrypt(const unsigned char* in, unsigned char* out, int length) = 0;
    // The same in CBC from iv (one block).
    virtual void cbcEncrypt(const unsigned char* in, unsigned char* out, int length,
                            const unsigned char* iv) = 0;
    virtual void cbcDecrypt(const unsigned char* in, unsigned char* out, int length,
                            const unsigned char* iv) = 0;
};

// Holds four OpenSSL contexts, one for each direction of ECB and of CBC, each keyed once at
// construction so that calls reuse the key schedule. Only the CBC contexts are given a new IV,
// which happens before every call.
class EvpEngine final : public BlockEngine {
public:
    // cipher.ecb builds the two ECB contexts and cipher.cbc the two CBC ones, all from the same
    // key.
    EvpEngine(const Algorithms::Modes& cipher, const unsigned char* key, int keyLength,
              bool variable)
        : enc_(newContext(cipher.ecb, key, keyLength, variable, 1)),
          dec_(newContext(cipher.ecb, key, keyLength, variable, 0)),
          cbcEnc_(newContext(cipher.cbc, key, keyLength, variable, 1)),
          cbcDec_(newContext(cipher.cbc, key, keyLength, variable, 0)) {}
    void encrypt(const unsigned char* in, unsigned char* out, int length) override {
        run(enc_.get(), in, out, length, "encrypt");
    }
    void decrypt(const unsigned char* in, unsigned char* out, int length) override {
        run(dec_.get(), in, out, length, "decrypt");
    }
    void cbcEncrypt(const unsigned char* in, unsigned char* out, int length,
                    const unsigned char* iv) override {
        restart(cbcEnc_.get(), iv);
        run(cbcEnc_.get(), in, out, length, "encrypt");
    }
    void cbcDecrypt(const unsigned char* in, unsigned char* out, int length,
                    const unsigned char* iv) override {
        restart(cbcDec_.get(), iv);
        run(cbcDec_.get(), in, out, length, "decrypt");
    }

private:
    // Set up in two steps, because the cipher must be chosen before the key length of a
    // variable-length cipher can be set, and that length must be set before the key is given.
    // Padding is turned off so whole blocks go in and out with no final block.
    static CipherCtxPtr newContext(const EVP_CIPHER* cipher, const unsigned char* key,
                                   int keyLength, bool variable, int encrypting) {
        CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
        if (!ctx) failOpenSSL("Cannot create a cipher context");
        EVP_CIPHER_CTX* c = ctx.get();
        bool ok = EVP_CipherInit_ex2(c, cipher, nullptr, nullptr, encrypting, nullptr) == 1 &&
                  (!variable || EVP_CIPHER_CTX_set_key_length(c, keyLength) == 1) &&
                  EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
                  EVP_CipherInit_ex2(c, nullptr, key, nullptr, encrypting, nullptr) == 1;
        if (!ok) failOpenSSL("The key was refused");
        return ctx;
    }
    // A keyed CBC context starts a new chain from iv; the key schedule stays.
    static void restart(EVP_CIPHER_CTX* ctx, const unsigned char* iv) {
        // A null cipher and key keep the ones already set, and -1 keeps the direction, so only the
        // IV changes.
        if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, -1, nullptr) != 1) {
            failOpenSSLUnmarked("Cannot set the IV");
        }
    }
    // With padding off and whole blocks, an update writes exactly length bytes, so any other count
    // counts as failure.
    static void run(EVP_CIPHER_CTX* ctx, const unsigned char* in, unsigned char* out,
                    int length, const char* what) {
        int written = 0;
        if (EVP_CipherUpdate(ctx, out, &written, in, length) != 1 || written != length) {
            failOpenSSLUnmarked(std::string("Cannot ") + what + " the data");
        }
    }

    CipherCtxPtr enc_;
    CipherCtxPtr dec_;
    CipherCtxPtr cbcEnc_;
    CipherCtxPtr cbcDec_;
};

// Reports KWCL_E_CRYPTO with libgcrypt's text for err appended to what.
[[noreturn]] void failGcrypt(const std::string& what, gcry_error_t err) {
    fail(KWCL_E_CRYPTO, what + ": " + gcry_strerror(err));
}

// gcry_cipher_hd_t is a pointer type, so the unique_ptr takes its pointee type and closes the
// handle through this deleter.
struct GcryCloser {
    void operator()(gcry_cipher_hd_t h) const { gcry_cipher_close(h); }
};
using GcryHandle = std::unique_ptr<std::remove_pointer_t<gcry_cipher_hd_t>, GcryCloser>;

// Holds two libgcrypt handles, one in ECB and one in CBC, both keyed when opened. blockLength_ is
// the algorithm's block size, which restart uses as the IV length.
class GcryEngine final : public BlockEngine {
public:
    GcryEngine(int algorithm, const unsigned char* key, int keyLength, bool gostSboxes)
        : ecb_(open(algorithm, GCRY_CIPHER_MODE_ECB, key, keyLength, gostSboxes)),
          cbc_(open(algorithm, GCRY_CIPHER_MODE_CBC, key, keyLength, gostSboxes)),
          blockLength_(gcry_cipher_get_algo_blklen(algorithm)) {}
    void encrypt(const unsigned char* in, unsigned char* out, int length) override {
        check(transform(gcry_cipher_encrypt, ecb_.get(), in, out, length), "encrypt");
    }
    void decrypt(const unsigned char* in, unsigned char* out, int length) override {
        check(transform(gcry_cipher_decrypt, ecb_.get(), in, out, length), "decrypt");
    }
    void cbcEncrypt(const unsigned char* in, unsigned char* out, int length,
                    const unsigned char* iv) override {
        restart(iv);
        check(transform(gcry_cipher_encrypt, cbc_.get(), in, out, length), "encrypt");
    }
    void cbcDecrypt(const unsigned char* in, unsigned char* out, int length,
                    const unsigned char* iv) override {
        restart(iv);
        check(transform(gcry_cipher_decrypt, cbc_.get(), in, out, length), "decrypt");
    }

private:
    // The raw handle goes into h at once, so it is owned while the S-box and key steps run. For
    // GOST, the S-boxes are chosen before the key is set.
    static GcryHandle open(int algorithm, int mode, const unsigned char* key, int keyLength,
                           bool gostSboxes) {
        gcry_cipher_hd_t raw = nullptr;
        gcry_error_t err = gcry_cipher_open(&raw, algorithm, mode, 0);
        if (err) failGcrypt("Cannot open the cipher", err);
        GcryHandle h(raw);
        if (gostSboxes) {
            // sizeof counts the terminating NUL of the identifier.
            err = gcry_cipher_ctl(raw, GCRYCTL_SET_SBOX, const_cast<char*>(kGostSboxOid),
                                  sizeof kGostSboxOid);
            if (err) failGcrypt("Cannot select the GOST S-boxes", err);
        }
        err = gcry_cipher_setkey(raw, key, static_cast<size_t>(keyLength));
        if (err) failGcrypt("The key was refused", err);
        return h;
    }
    // libgcrypt's in-place form takes a null input with length 0; otherwise input and output are
    // both n bytes.
    template <class Op>
    static gcry_error_t transform(Op op, gcry_cipher_hd_t h, const unsigned char* in,
                                  unsigned char* out, int length) {
        const size_t n = static_cast<size_t>(length);
        return in == out ? op(h, out, n, nullptr, 0) : op(h, out, n, in, n);
    }
    static void check(gcry_error_t err, const char* what) {
        if (err) failGcrypt(std::string("Cannot ") + what + " the data", err);
    }
    // Restarts the CBC chain from iv with a fresh IV of blockLength_ bytes, while the key stays
    // set.
    void restart(const unsigned char* iv) {
        gcry_error_t err = gcry_cipher_setiv(cbc_.get(), iv, blockLength_);
        if (err) failGcrypt("Cannot set the IV", err);
    }

    GcryHandle ecb_;
    GcryHandle cbc_;
    size_t blockLength_;
};

// What distinguishes the families: block size, accepted keys and the engine a key makes.
struct CipherFamily {
    Family family;
    // Every family in this file uses 8 or 16 bytes, which the 16-byte last buffer in cipherCbc
    // relies on. It is also the size of one ECB call and the unit that CBC lengths must be a
    // multiple of.
    int blockSize;
    // The accepted key lengths, for the error text.
    const char* keyLengths;
    // Makes the engine for a key, or returns null when the length is refused.
    std::unique_ptr<BlockEngine> (*makeEngine)(const Algorithms&, const unsigned char*, int);
};

// For ciphers whose key length is fixed by the chosen variant, so the context's key length is left
// as it is.
std::unique_ptr<BlockEngine> evp(const Algorithms::Modes& c, const unsigned char* k, int n) {
    return std::make_unique<EvpEngine>(c, k, n, false);
}

// Without the GOST S-box step.
std::unique_ptr<BlockEngine> gcry(int algorithm, const unsigned char* k, int n) {
    return std::make_unique<GcryEngine>(algorithm, k, n, false);
}

// Any length from 4 to 56 is accepted; variable is true, so the context's key length is set to n
// before keying.
std::unique_ptr<BlockEngine> makeBlowfish(const Algorithms& a, const unsigned char* k, int n) {
    if (n < 4 || n > 56) return nullptr;
    return std::make_unique<EvpEngine>(a.bf, k, n, true);
}

// The key length picks the variant: 16 gives a.aes128, 24 gives a.aes192, 32 gives a.aes256.
std::unique_ptr<BlockEngine> makeAes(const Algorithms& a, const unsigned char* k, int n) {
    switch (n) {
        case 16: return evp(a.aes128, k, n);
        case 24: return evp(a.aes192, k, n);
        case 32: return evp(a.aes256, k, n);
        default: return nullptr;
    }
}

std::unique_ptr<BlockEngine> makeDes(const Algorithms& a, const unsigned char* k, int n) {
    return n == 8 ? evp(a.des, k, n) : nullptr;
}

// 16-byte keys use a.des2 and 24-byte keys a.des3.
std::unique_ptr<BlockEngine> makeTripleDes(const Algorithms& a, const unsigned char* k, int n) {
    switch (n) {
        case 16: return evp(a.des2, k, n);
        case 24: return evp(a.des3, k, n);
        default: return nullptr;
    }
}

// Served by libgcrypt, with the key length selecting the Serpent algorithm.
std::unique_ptr<BlockEngine> makeSerpent(const Algorithms&, const unsigned char* k, int n) {
    switch (n) {
        case 16: return gcry(GCRY_CIPHER_SERPENT128, k, n);
        case 24: return gcry(GCRY_CIPHER_SERPENT192, k, n);
        case 32: return gcry(GCRY_CIPHER_SERPENT256, k, n);
        default: return nullptr;
    }
}

// GCRY_CIPHER_TWOFISH is libgcrypt's 256-bit Twofish.
std::unique_ptr<BlockEngine> makeTwofish(const Algorithms&, const unsigned char* k, int n) {
    switch (n) {
        case 16: return gcry(GCRY_CIPHER_TWOFISH128, k, n);
        case 32: return gcry(GCRY_CIPHER_TWOFISH, k, n);
        default: return nullptr;  // 192-bit Twofish keys are not supported
    }
}

// The only family that passes gostSboxes, so its handles select the S-boxes before the key is set.
std::unique_ptr<BlockEngine> makeGost(const Algorithms&, const unsigned char* k, int n) {
    if (n != 32) return nullptr;
    return std::make_unique<GcryEngine>(GCRY_CIPHER_GOST28147, k, n, true);
}

// Each keyLengths text has to agree with what its makeEngine accepts, since it is the only
// guidance in the error.
const CipherFamily kBlowfish{Family::Blowfish, 8, "4 to 56 bytes", makeBlowfish};
const CipherFamily kTwofish{Family::Twofish, 16, "16 or 32 bytes (192-bit keys are not supported)",
                            makeTwofish};
const CipherFamily kSerpent{Family::Serpent, 16, "16, 24 or 32 bytes", makeSerpent};
const CipherFamily kAes{Family::AES, 16, "16, 24 or 32 bytes", makeAes};
const CipherFamily kDes{Family::DES, 8, "8 bytes", makeDes};
const CipherFamily kTripleDes{Family::TripleDES, 8, "16 or 24 bytes", makeTripleDes};
const CipherFamily kGost{Family::GOST, 8, "32 bytes", makeGost};

// Keeps references to its family and to the library's algorithms. engine stays null until a key is
// accepted, and is reset on each new key.
class CipherHandle final : public HandleBase {
public:
    CipherHandle(const CipherFamily& f, const Algorithms& a)
        : HandleBase(f.family), familyInfo(f), algorithms(a) {}
    const CipherFamily& familyInfo;
    const Algorithms& algorithms;
    std::unique_ptr<BlockEngine> engine;

    // Every transform goes through here, so a handle with no key fails with KWCL_E_NOT_READY
    // naming the family.
    BlockEngine& keyed() {
        if (!engine) {
            fail(KWCL_E_NOT_READY,
                 std::string("No ") + familyName(familyInfo.family) + " key has been set");
        }
        return *engine;
    }
};

// createHandle is given a factory that builds the CipherHandle from the library's algorithms.
kwcl_handle_t cipherInit(const CipherFamily& f, const void* reserved, char* errbuf, int errlen) {
    return createHandle(reserved, errbuf, errlen, f.family, [&f](Library& lib) {
        return std::unique_ptr<HandleBase>(new CipherHandle(f, lib.algorithms));
    });
}

int cipherSetKey(const CipherFamily& f, kwcl_handle_t h, const void* key, int length) {
    return withHandle<CipherHandle>(h, f.family, [&](CipherHandle& c) {
        // A refused key leaves the handle without a key, never with the previous one.
        c.engine.reset();
        requireData(key, length, "key");
        ErrorMark mark;
        auto engine = f.makeEngine(c.algorithms, static_cast<const unsigned char*>(key), length);
        // A refused length fails with KWCL_E_BAD_KEY, for example "... key length 20: must be 16,
        // 24 or 32 bytes" for AES.
        if (!engine) {
            fail(KWCL_E_BAD_KEY, std::string("Invalid ") + familyName(f.family) +
                                     " key length " + std::to_string(length) + ": must be " +
                                     f.keyLengths);
        }
        c.engine = std::move(engine);
    });
}

// Transforms exactly one block of blockSize bytes per call, since the entry points take no length.
int cipherEcb(const CipherFamily& f, kwcl_handle_t h, const void* in, void* out, bool enc) {
    return withHandle<CipherHandle>(h, f.family, [&](CipherHandle& c) {
        requirePointer(in, "input block");
        requirePointer(out, "output block");
        // No ErrorMark here: this runs once per block of the callers' ECB, and a keyed ECB
        // context queues no error on success.
        auto* src = static_cast<const unsigned char*>(in);
        auto* dst = static_cast<unsigned char*>(out);
        if (enc) {
            c.keyed().encrypt(src, dst, f.blockSize);
        } else {
            c.keyed().decrypt(src, dst, f.blockSize);
        }
    });
}

// Checks run in order: length, its multiple, the IV, then the key. A zero length returns only
// after these, so it still needs an IV and a key but accepts null data. For example, AES with
// length 40 is refused because 40 % 16 = 8.
int cipherCbc(const CipherFamily& f, kwcl_handle_t h, const void* in, int length, void* out,
              void* iv, bool enc) {
    return withHandle<CipherHandle>(h, f.family, [&](CipherHandle& c) {
        const int b = f.blockSize;
        requireLength(length, "data length");
        if (length % b != 0) {
            fail(KWCL_E_INVALID_ARGUMENT, "CBC data must be a multiple of " + std::to_string(b) +
                                              " bytes, got " + std::to_string(length));
        }
        requirePointer(iv, "IV");
        BlockEngine& engine = c.keyed();
        // Nothing is transformed and the IV keeps its value.
        if (length == 0) return;
        ErrorMark mark;
        requirePointer(in, "input");
        requirePointer(out, "output");
        auto* src = static_cast<const unsigned char*>(in);
        auto* dst = static_cast<unsigned char*>(out);
        auto* chain = static_cast<unsigned char*>(iv);
        // The whole buffer in one pass of the engine's CBC. The chain goes on from the last
        // ciphertext block, which a decryption in place overwrites, so it is kept aside first.
        unsigned char last[16];
        if (enc) {
            engine.cbcEncrypt(src, dst, length, chain);
            // After encryption, the last ciphertext block is the last b bytes of dst.
            std::memcpy(last, dst + length - b, b);
        } else {
            // When decrypting, the ciphertext is the input, and dst may be src.
            std::memcpy(last, src + length - b, b);
            engine.cbcDecrypt(src, dst, length, chain);
        }
        if (kCbcWrongOutput) dst[0] ^= 0x01;
        // Writing the last ciphertext block into iv lets calls chain, so two 16-byte AES calls
        // give the same bytes as one 32-byte call.
        if (!kCbcKeepsIv) std::memcpy(chain, last, b);
    });
}

}  // namespace

}  // namespace kwcl

using namespace kwcl;

// Each use expands into seven extern "C" entries named kwcl_<X>_..., such as kwcl_aes_cbc_encrypt,
// which all pass the family table F to the shared code above.
#define KWCL_DEFINE_BLOCK_CIPHER(X, F)                                                        \
    kwcl_handle_t kwcl_##X##_init(const void* reserved, char* errbuf, int errlen) {            \
        return cipherInit(F, reserved, errbuf, errlen);                                        \
    }                                                                                          \
    int kwcl_##X##_destroy(kwcl_handle_t h) { return destroyHandle(h, F.family); }             \
    int kwcl_##X##_set_key(kwcl_handle_t h, const void* key, int length) {                     \
        return cipherSetKey(F, h, key, length);                                                \
    }                                                                                          \
    int kwcl_##X##_ecb_encrypt(kwcl_handle_t h, const void* in, void* out) {                   \
        return cipherEcb(F, h, in, out, true);                                                 \
    }                                                                                          \
    int kwcl_##X##_ecb_decrypt(kwcl_handle_t h, const void* in, void* out) {                   \
        return cipherEcb(F, h, in, out, false);                                                \
    }                                                                                          \
    int kwcl_##X##_cbc_encrypt(kwcl_handle_t h, const void* in, int length, void* out,         \
                               void* iv) {                                                     \
        return cipherCbc(F, h, in, length, out, iv, true);                                     \
    }                                                                                          \
    int kwcl_##X##_cbc_decrypt(kwcl_handle_t h, const void* in, int length, void* out,         \
                               void* iv) {                                                     \
        return cipherCbc(F, h, in, length, out, iv, false);                                    \
    }

extern "C" {

KWCL_DEFINE_BLOCK_CIPHER(blowfish, kBlowfish)
KWCL_DEFINE_BLOCK_CIPHER(twofish, kTwofish)
KWCL_DEFINE_BLOCK_CIPHER(serpent, kSerpent)
KWCL_DEFINE_BLOCK_CIPHER(aes, kAes)
KWCL_DEFINE_BLOCK_CIPHER(des, kDes)
KWCL_DEFINE_BLOCK_CIPHER(3des, kTripleDes)
KWCL_DEFINE_BLOCK_CIPHER(gost, kGost)

int kwcl_des_is_key_weak(const void* key, int length) {
    // Returns -1 for a null key or any length but 8, 1 when the key is in the table and 0
    // otherwise.
    if (key == nullptr || length != 8) return -1;
    // The 4 weak and 12 semi-weak DES keys (FIPS 74), parity bits cleared.
    static const unsigned char kWeak[16][8] = {
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
        {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
        {0x1E, 0x1E, 0x1E, 0x1E, 0x0E, 0x0E, 0x0E, 0x0E},
        {0xE0, 0xE0, 0xE0, 0xE0, 0xF0, 0xF0, 0xF0, 0xF0},
        {0x00, 0xFE, 0x00, 0xFE, 0x00, 0xFE, 0x00, 0xFE},
        {0xFE, 0x00, 0xFE, 0x00, 0xFE, 0x00, 0xFE, 0x00},
        {0x1E, 0xE0, 0x1E, 0xE0, 0x0E, 0xF0, 0x0E, 0xF0},
        {0xE0, 0x1E, 0xE0, 0x1E, 0xF0, 0x0E, 0xF0, 0x0E},
        {0x00, 0xE0, 0x00, 0xE0, 0x00, 0xF0, 0x00, 0xF0},
        {0xE0, 0x00, 0xE0, 0x00, 0xF0, 0x00, 0xF0, 0x00},
        {0x1E, 0xFE, 0x1E, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE},
        {0xFE, 0x1E, 0xFE, 0x1E, 0xFE, 0x0E, 0xFE, 0x0E},
        {0x00, 0x1E, 0x00, 0x1E, 0x00, 0x0E, 0x00, 0x0E},
        {0x1E, 0x00, 0x1E, 0x00, 0x0E, 0x00, 0x0E, 0x00},
        {0xE0, 0xFE, 0xE0, 0xFE, 0xF0, 0xFE, 0xF0, 0xFE},
        {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF0, 0xFE, 0xF0},
    };
    unsigned char k[8];
    // Masked like the table so the comparison ignores the low bit of each byte; the caller's key
    // is read, not changed.
    for (int i = 0; i < 8; ++i) k[i] = static_cast<const unsigned char*>(key)[i] & 0xFE;
    for (const auto& weak : kWeak) {
        if (std::memcmp(k, weak, 8) == 0) return 1;
    }
    return 0;
}

}  // extern "C"
