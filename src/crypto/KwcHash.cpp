/*
 * Describes each digest class by a constant family table of names and crypto-library entry points,
 * generated by one macro line per algorithm, and implements the library-backed behaviour once in
 * KwcLibraryHash. The constructor loads the library, records which load it came from and creates a
 * context. reset, addData and _finish each pick the plain or HMAC entry point according to whether
 * key is empty, and turn a nonzero library result into KwException carrying the library's last
 * error text. The destructor frees the context only if the library has not been reloaded since.
 * The Kwc helpers at the end run a fresh object over one buffer.
 */
#include "crypto/KwcHash.h"

#include <string>

#include "crypto/Kwc.h"
#include "crypto/Kwcl.h"
#include "foundation/FXString.h"
#include "foundation/KwException.h"

namespace {

const int kErrorBufferSize = 1024;

[[noreturn]] void fail(const std::string& function, const std::string& message)
{
    throw KwException(function.c_str(), message, __FILE__, __LINE__, -1);
}

// The table stores the addresses of the library's function-pointer variables, which is why
// KwcHashFamily uses double pointers: each call dereferences them and gets the entry point current
// at that moment. The HMAC name is built by literal concatenation, for example "HMAC-MD5".
#define KWC_HASH_FAMILY(name, size, cls, digest, prefix)                                                  \
    const KwcHashFamily name = {size,                                                                     \
                                cls,                                                                      \
                                digest,                                                                   \
                                "HMAC-" digest,                                                           \
                                &Kwcl::prefix##_init,                                                     \
                                &Kwcl::prefix##_destroy,                                                  \
                                &Kwcl::prefix##_update,                                                   \
                                &Kwcl::prefix##_final,                                                    \
                                &Kwcl::prefix##_reset,                                                    \
                                &Kwcl::prefix##_hmac_init,                                                \
                                &Kwcl::prefix##_hmac_update,                                              \
                                &Kwcl::prefix##_hmac_final};

// The sizes are the algorithms' digest lengths in bytes. The tables have static lifetime, so the
// family reference kept by each object stays valid.
KWC_HASH_FAMILY(kMD5, 16, "KwcMD5", "MD5", md5)
KWC_HASH_FAMILY(kSHA1, 20, "KwcSHA1", "SHA1", sha1)
KWC_HASH_FAMILY(kSHA256, 32, "KwcSHA256", "SHA256", sha256)
KWC_HASH_FAMILY(kSHA512, 64, "KwcSHA512", "SHA512", sha512)

#undef KWC_HASH_FAMILY

// The digest of one buffer by a fresh object of the class.
template <typename Hash>
KwcBucket digestOf(const void* data, int len)
{
    // A fresh object has an empty key, so this yields the plain digest.
    Hash hash;
    hash.addData(data, len);
    // The bucket is sized exactly digestSize, so _finish's length check passes.
    KwcBucket digest(hash.digestSize);
    hash._finish(digest.data(), digest.size());
    return digest;
}

}  // namespace

KwcHash::KwcHash(int32_t digestSize) : digestSize(digestSize) {}

KwcHash::~KwcHash() = default;

KwcLibraryHash::KwcLibraryHash(const KwcHashFamily& family)
    : KwcHash(family.digestSize), context(0), family(family), load(0)
{
    Kwcl::init();
    // The load count is recorded right after init so that the destructor can tell whether this
    // context belongs to the library still loaded.
    load = Kwcl::loadCount();
    char error[kErrorBufferSize] = "";
    context = (*family.init)(nullptr, error, sizeof error);
    if (context == 0) {
        error[sizeof error - 1] = '\0';
        fail(family.className, std::string("Failed to instantiate ") + family.digestName + " hasher: " + error);
    }
}

KwcLibraryHash::~KwcLibraryHash()
{
    // If the library was reloaded, the context went with the old load and is not passed to
    // destroy.
    if (context != 0 && Kwcl::isCurrentLoad(load))
        (*family.destroy)(context);
}

void KwcLibraryHash::reset()
{
    const std::string function = std::string(family.className) + "::reset";
    if (key.size() != 0) {
        // The key's bytes go to the library from storage of this object's own.
        key.detach();
        // An HMAC is restarted by hmacInit with the key, not by the plain reset entry point.
        if ((*family.hmacInit)(context, key.data(), key.size()) != 0)
            fail(function, std::string("Failed to init ") + family.hmacName + " hasher: " +
                               Kwcl::get_last_error(context));
        return;
    }
    // With an empty key, reset restarts the plain digest.
    if ((*family.reset)(context) != 0)
        fail(function, std::string("Failed to reset ") + family.digestName + " hasher: " + Kwcl::get_last_error(context));
}

void KwcLibraryHash::addData(const void* data, int len)
{
    // The choice is made by the key's size at this moment, so it must match the one reset made for
    // this digest.
    int result = key.size() != 0 ? (*family.hmacUpdate)(context, data, len) : (*family.update)(context, data, len);
    if (result != 0)
        fail(std::string(family.className) + "::addData", std::string("Failed to feed more data to ") +
                                                              family.digestName + " hasher: " +
                                                              Kwcl::get_last_error(context));
}

void KwcLibraryHash::_finish(void* out, int len)
{
    const std::string function = std::string(family.className) + "::finish";
    // The length is checked before any library call. For example, a 20-byte buffer for SHA-256
    // (digestSize 32) throws and nothing is written.
    if (len < digestSize)
        fail(function, FXString::Format("Buffer for %s digest must be at least %d-byte long.", family.digestName,
                                        digestSize));
    if (key.size() != 0) {
        if ((*family.hmacFinal)(context, out) != 0)
            fail(function, std::string("Failed to produce ") + family.hmacName + ": " + Kwcl::get_last_error(context));
        return;
    }
    // The plain final entry point writes digestSize bytes at out.
    if ((*family.final)(context, out) != 0)
        fail(function, std::string("Failed to produce ") + family.digestName + " hash: " + Kwcl::get_last_error(context));
}

// Each concrete class only selects its family table. All behaviour comes from KwcLibraryHash.
KwcMD5::KwcMD5() : KwcLibraryHash(kMD5) {}
KwcSHA1::KwcSHA1() : KwcLibraryHash(kSHA1) {}
KwcSHA256::KwcSHA256() : KwcLibraryHash(kSHA256) {}
KwcSHA512::KwcSHA512() : KwcLibraryHash(kSHA512) {}

KwcBucket Kwc::md5(const void* data, int len)
{
    // Each of these helpers hashes one buffer with a throwaway object and returns a bucket of
    // exactly the digest's size.
    return digestOf<KwcMD5>(data, len);
}

KwcBucket Kwc::sha1(const void* data, int len)
{
    return digestOf<KwcSHA1>(data, len);
}

KwcBucket Kwc::sha256(const void* data, int len)
{
    return digestOf<KwcSHA256>(data, len);
}

KwcBucket Kwc::sha512(const void* data, int len)
{
    return digestOf<KwcSHA512>(data, len);
}
