// The four digest families, each with its HMAC form. A handle holds one digest context, ready
// from creation on, and, once hmac_init ran, one HMAC context.
#include "KwclCore.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <string>

namespace kwcl {

namespace {

// Ties an entry-point family to the digest fetched for it at kwcl_init and to the name HMAC is
// told to use; there is one constant per family below, each alive for the whole program, so
// handles can keep a reference to it.
struct HashFamily {
    Family family;
    // A member pointer picking the Algorithms slot: for kSha256 it is &Algorithms::sha256, and
    // a.*f.md then reads lib.algorithms.sha256.
    EVP_MD* Algorithms::*md;
    const char* digestName;  // as the HMAC parameter names it
};

const HashFamily kMd5{Family::MD5, &Algorithms::md5, "MD5"};
const HashFamily kSha1{Family::SHA1, &Algorithms::sha1, "SHA1"};
const HashFamily kSha256{Family::SHA256, &Algorithms::sha256, "SHA256"};
const HashFamily kSha512{Family::SHA512, &Algorithms::sha512, "SHA512"};

// Its digest context is started at construction and again after every final or reset, so update
// can be called at once; the HMAC context is made only on the first hmac_init and keeps its key
// between messages.
class HashHandle final : public HandleBase {
public:
    // md and hmac are borrowed from the library's Algorithms, not owned: kwcl_destroy deletes
    // every live handle before releaseContext frees them.
    HashHandle(const HashFamily& f, const Algorithms& a)
        : HandleBase(f.family), familyInfo(f), md(a.*f.md), hmac(a.hmac), digest(EVP_MD_CTX_new()) {
        if (!digest) failOpenSSL("Cannot create a digest context");
        restartDigest();
    }

    void restartDigest() {
        if (EVP_DigestInit_ex2(digest.get(), md, nullptr) != 1) {
            failOpenSSL(std::string("Cannot start a ") + familyName(familyInfo.family) + " digest");
        }
    }

    // Starts an HMAC; a null key restarts under the key given before.
    void startMac(const unsigned char* key, size_t length) {
        // Created once and reused, so a later hmac_init only rekeys the existing context.
        if (!mac) {
            mac.reset(EVP_MAC_CTX_new(hmac));
            if (!mac) failOpenSSL("Cannot create an HMAC context");
        }
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                             const_cast<char*>(familyInfo.digestName), 0),
            OSSL_PARAM_construct_end()};
        // Parameters go only with a new key; with a null key the digest chosen before and the key
        // stay in force.
        if (EVP_MAC_init(mac.get(), key, length, key != nullptr ? params : nullptr) != 1) {
            // Cleared before failing so that startedMac refuses further HMAC calls until a key is
            // accepted.
            macStarted = false;
            failOpenSSL(std::string("Cannot start HMAC-") + familyName(familyInfo.family));
        }
        macStarted = true;
    }

    // Returns the HMAC context, or fails with KWCL_E_NOT_READY when no key was ever accepted or
    // the last start failed.
    EVP_MAC_CTX& startedMac() {
        if (!macStarted) {
            fail(KWCL_E_NOT_READY,
                 std::string("No HMAC-") + familyName(familyInfo.family) + " key: call hmac_init first");
        }
        return *mac;
    }

    const HashFamily& familyInfo;
    const EVP_MD* md;
    EVP_MAC* hmac;
    MdCtxPtr digest;
    MacCtxPtr mac;
    bool macStarted = false;
};

kwcl_handle_t hashInit(const HashFamily& f, const void* reserved, char* errbuf, int errlen) {
    return createHandle(reserved, errbuf, errlen, f.family, [&f](Library& lib) {
        return std::unique_ptr<HandleBase>(new HashHandle(f, lib.algorithms));
    });
}

int hashUpdate(const HashFamily& f, kwcl_handle_t h, const void* data, int length) {
    return withHandle<HashHandle>(h, f.family, [&](HashHandle& c) {
        requireData(data, length, "data");
        // An empty update leaves the digest untouched and skips OpenSSL altogether.
        if (length == 0) return;
        ErrorMark mark;
        if (EVP_DigestUpdate(c.digest.get(), data, static_cast<size_t>(length)) != 1) {
            failOpenSSL(std::string("Cannot feed the ") + familyName(f.family) + " digest");
        }
    });
}

int hashFinal(const HashFamily& f, kwcl_handle_t h, void* out) {
    return withHandle<HashHandle>(h, f.family, [&](HashHandle& c) {
        requirePointer(out, "digest buffer");
        ErrorMark mark;
        unsigned int written = 0;
        // out must have room for the full digest, for example 32 bytes for SHA-256 and 64 for
        // SHA-512; no buffer length is passed in.
        if (EVP_DigestFinal_ex(c.digest.get(), static_cast<unsigned char*>(out), &written) != 1) {
            failOpenSSL(std::string("Cannot finish the ") + familyName(f.family) + " digest");
        }
        // Restarting at once makes the handle ready for the next message without a reset call.
        c.restartDigest();
    });
}

int hashReset(const HashFamily& f, kwcl_handle_t h) {
    return withHandle<HashHandle>(h, f.family, [&](HashHandle& c) {
        ErrorMark mark;
        c.restartDigest();
    });
}

int hmacInit(const HashFamily& f, kwcl_handle_t h, const void* key, int length) {
    return withHandle<HashHandle>(h, f.family, [&](HashHandle& c) {
        requireData(key, length, "key");
        ErrorMark mark;
        // An empty key is a valid HMAC key; a null pointer would mean "the previous key".
        static const unsigned char kEmpty[1] = {0};
        // kEmpty stands in for a zero-length key, so startMac sees a non-null pointer and treats
        // it as a new key of length 0, not as a restart.
        c.startMac(length > 0 ? static_cast<const unsigned char*>(key) : kEmpty,
                   static_cast<size_t>(length));
    });
}

int hmacUpdate(const HashFamily& f, kwcl_handle_t h, const void* data, int length) {
    return withHandle<HashHandle>(h, f.family, [&](HashHandle& c) {
        requireData(data, length, "data");
        // Checked before the zero-length shortcut, so even an empty update fails with
        // KWCL_E_NOT_READY when no key is set; null data is reported first, since requireData runs
        // before it.
        EVP_MAC_CTX& mac = c.startedMac();
        if (length == 0) return;
        ErrorMark mark;
        if (EVP_MAC_update(&mac, static_cast<const unsigned char*>(data),
                           static_cast<size_t>(length)) != 1) {
            failOpenSSL(std::string("Cannot feed HMAC-") + familyName(f.family));
        }
    });
}

int hmacFinal(const HashFamily& f, kwcl_handle_t h, void* out) {
    return withHandle<HashHandle>(h, f.family, [&](HashHandle& c) {
        requirePointer(out, "MAC buffer");
        EVP_MAC_CTX& mac = c.startedMac();
        ErrorMark mark;
        size_t written = 0;
        // The HMAC tag is as long as the digest, so its size bounds what EVP_MAC_final may write,
        // for example 20 bytes for SHA-1.
        size_t room = static_cast<size_t>(EVP_MD_get_size(c.md));
        if (EVP_MAC_final(&mac, static_cast<unsigned char*>(out), &written, room) != 1) {
            failOpenSSL(std::string("Cannot finish HMAC-") + familyName(f.family));
        }
        // Rekeys with the same key so the next message can be authenticated without another
        // hmac_init.
        c.startMac(nullptr, 0);
    });
}

}  // namespace

}  // namespace kwcl

using namespace kwcl;

// Expands into the eight C entry points of one family, each passing its HashFamily constant so
// that destroyHandle or withHandle refuses a handle of another family.
#define KWCL_DEFINE_HASH(X, F)                                                                \
    kwcl_handle_t kwcl_##X##_init(const void* reserved, char* errbuf, int errlen) {            \
        return hashInit(F, reserved, errbuf, errlen);                                          \
    }                                                                                          \
    int kwcl_##X##_destroy(kwcl_handle_t h) { return destroyHandle(h, F.family); }             \
    int kwcl_##X##_update(kwcl_handle_t h, const void* data, int length) {                     \
        return hashUpdate(F, h, data, length);                                                 \
    }                                                                                          \
    int kwcl_##X##_final(kwcl_handle_t h, void* digest) { return hashFinal(F, h, digest); }    \
    int kwcl_##X##_reset(kwcl_handle_t h) { return hashReset(F, h); }                          \
    int kwcl_##X##_hmac_init(kwcl_handle_t h, const void* key, int length) {                   \
        return hmacInit(F, h, key, length);                                                    \
    }                                                                                          \
    int kwcl_##X##_hmac_update(kwcl_handle_t h, const void* data, int length) {                \
        return hmacUpdate(F, h, data, length);                                                 \
    }                                                                                          \
    int kwcl_##X##_hmac_final(kwcl_handle_t h, void* mac) { return hmacFinal(F, h, mac); }

extern "C" {

KWCL_DEFINE_HASH(md5, kMd5)
KWCL_DEFINE_HASH(sha1, kSha1)
KWCL_DEFINE_HASH(sha256, kSha256)
KWCL_DEFINE_HASH(sha512, kSha512)

}  // extern "C"
