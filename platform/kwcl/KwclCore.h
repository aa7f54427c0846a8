// What every part of libkwcl shares: the handle header, the library state (its OpenSSL library
// context and the algorithms fetched once from it), and the error plumbing between OpenSSL,
// libgcrypt and the C interface.
#ifndef KWCL_CORE_H
#define KWCL_CORE_H

#include "kwcl.h"

#include <openssl/evp.h>
#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>

namespace kwcl {

// The family a handle belongs to; the values also name the family in error texts.
enum class Family : uint32_t {
    Blowfish = 1, Twofish, Serpent, AES, DES, TripleDES, GOST,
    MD5, SHA1, SHA256, SHA512, RSA, Twister, Frand,
};

const char* familyName(Family family);

// Thrown inside the library only; the C entry points turn it into a result code and a text.
struct Failure {
    int code;
    std::string text;
};

[[noreturn]] void fail(int code, std::string text);
// Fails with KWCL_E_CRYPTO: `what` followed by the reason OpenSSL queued (its queue is cleared).
[[noreturn]] void failOpenSSL(const std::string& what);
// The same with another code, for failures that OpenSSL reports about the caller's input.
[[noreturn]] void failOpenSSL(int code, const std::string& what);
// For the per-block paths, which run without an ErrorMark to stay cheap: also empties the
// thread's OpenSSL error queue.
[[noreturn]] void failOpenSSLUnmarked(const std::string& what);

// Every handle starts with this header, so that the last error of any handle can be read
// without knowing its family. Whether a handle value is alive is decided by the registry of live
// handles alone, never by reading the memory a value points at: a stale value may point at
// memory already freed.
class HandleBase {
public:
    explicit HandleBase(Family family);
    virtual ~HandleBase();
    HandleBase(const HandleBase&) = delete;
    HandleBase& operator=(const HandleBase&) = delete;

    Family family() const { return family_; }
    int lastErrno() const { return lastErrno_; }
    const char* lastError() const { return lastError_.c_str(); }
    // Records a failure and returns its code.
    int record(int code, std::string text);

private:
    Family family_;
    int lastErrno_ = KWCL_OK;
    std::string lastError_;
};

// The algorithms fetched once from the library context at kwcl_init, so that creating a handle
// costs no method lookup.
struct Algorithms {
    // Each block cipher in ECB (one block at a time) and in CBC (whole buffers of blocks).
    struct Modes {
        EVP_CIPHER* ecb = nullptr;
        EVP_CIPHER* cbc = nullptr;
    };
    Modes aes128;
    Modes aes192;
    Modes aes256;
    Modes bf;
    Modes des;
    Modes des2;  // two-key triple DES
    Modes des3;  // three-key triple DES
    EVP_MD* md5 = nullptr;
    EVP_MD* sha1 = nullptr;
    EVP_MD* sha256 = nullptr;
    EVP_MD* sha512 = nullptr;
    EVP_MAC* hmac = nullptr;
    EVP_RAND* ctrDrbg = nullptr;
};

struct Library {
    // Exclusive for kwcl_init and kwcl_destroy, shared for everything that reads the context.
    std::shared_mutex lock;
    OSSL_LIB_CTX* ctx = nullptr;
    Algorithms algorithms;
};

// The library state. It lives until the process ends and is never destroyed, so that a caller
// whose own teardown runs after this library's static destructors (kwcl_destroy and the _destroy
// entry points called from a static destructor at exit) still finds it intact.
Library& library();

// Sets an OpenSSL error-queue mark for its lifetime and drops everything queued after it on the
// way out, so that failures of this library never linger in a queue the TLS layer of the same
// process reads.
class ErrorMark {
public:
    ErrorMark();
    ~ErrorMark();
    ErrorMark(const ErrorMark&) = delete;
    ErrorMark& operator=(const ErrorMark&) = delete;
};

[[noreturn]] void failNotInitialised();

// Registers a new handle so that kwcl_destroy can release it, and returns its value.
kwcl_handle_t registerHandle(std::unique_ptr<HandleBase> handle);
// Reports a failed _init: the reason goes to errbuf, the result is 0.
kwcl_handle_t reportInitFailure(char* errbuf, int errlen, Family family, const std::string& why);

// The body of every family's _init entry: checks the reserved argument and that the library is
// initialised, creates the handle with `make(Library&)` and registers it. Returns 0 and writes
// the reason into errbuf on failure.
template <class Make>
kwcl_handle_t createHandle(const void* reserved, char* errbuf, int errlen, Family family,
                           Make make) {
    try {
        if (reserved != nullptr) fail(KWCL_E_INVALID_ARGUMENT, "The first argument must be NULL");
        Library& lib = library();
        std::shared_lock<std::shared_mutex> guard(lib.lock);
        if (lib.ctx == nullptr) failNotInitialised();
        ErrorMark mark;
        return registerHandle(make(lib));
    } catch (const Failure& f) {
        return reportInitFailure(errbuf, errlen, family, f.text);
    } catch (const std::bad_alloc&) {
        return reportInitFailure(errbuf, errlen, family, "Out of memory");
    }
}

// Releases a handle of `family`; KWCL_E_INVALID_HANDLE for anything else.
int destroyHandle(kwcl_handle_t handle, Family family);

// The live handle behind `handle` when it is of `family`, else null. The value is looked up in
// the registry of live handles before anything of it is read, so a destroyed or made-up value is
// refused without touching its memory. A live handle of another family records the mismatch in
// its own last error.
HandleBase* findHandle(kwcl_handle_t handle, Family family);
// The live handle behind `handle` of any family, else null; looked up the same way.
HandleBase* findLiveHandle(kwcl_handle_t handle);

// Runs `body(H&)` for a handle of `family`, turning a Failure into the handle's last error and
// a result code. The body returns nothing; reaching its end is success.
template <class H, class Body>
int withHandle(kwcl_handle_t handle, Family family, Body body) {
    HandleBase* base = findHandle(handle, family);
    if (base == nullptr) return KWCL_E_INVALID_HANDLE;
    try {
        body(static_cast<H&>(*base));
        return KWCL_OK;
    } catch (Failure& f) {
        return base->record(f.code, std::move(f.text));
    } catch (const std::bad_alloc&) {
        return base->record(KWCL_E_NO_MEMORY, "Out of memory");
    } catch (const std::exception& e) {
        return base->record(KWCL_E_CRYPTO, e.what());
    }
}

// Argument checks shared by the entry points.
void requirePointer(const void* p, const char* name);
void requireLength(int length, const char* name);  // >= 0
// A pointer that may be null only when the length is 0.
void requireData(const void* p, int length, const char* name);

// Writes text into a caller's error buffer, NUL-terminated and cut to fit.
void writeErrorBuffer(char* errbuf, int errlen, const std::string& text);

// Owners of OpenSSL objects.
template <class T, void (*Free)(T*)>
struct OsslDeleter {
    void operator()(T* p) const { Free(p); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OsslDeleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, OsslDeleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, OsslDeleter<EVP_MAC_CTX, EVP_MAC_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OsslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OsslDeleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using RandCtxPtr = std::unique_ptr<EVP_RAND_CTX, OsslDeleter<EVP_RAND_CTX, EVP_RAND_CTX_free>>;

// Overwrites memory that held key material.
void wipe(void* p, size_t n);

}  // namespace kwcl

#endif
