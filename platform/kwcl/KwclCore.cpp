// The library entry points (init, destroy, status, last error), the handle registry and the
// error plumbing shared by every family.
#include "KwclCore.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/provider.h>

#include <gcrypt.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace kwcl {

namespace {

// An object made on first use in static storage and never destroyed. Callers may finalise this
// library from their own static destructors, which can run after this library's would have, so
// nothing that kwcl_destroy or the _destroy entry points use may have a destructor registered at
// exit. Kept in static storage rather than on the heap: once kwcl_destroy has emptied it, it owns
// no memory, and unloading the library leaves nothing behind.
template <class T>
class Immortal {
public:
    Immortal() { new (storage_) T(); }
    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

// Handles still open, so that kwcl_destroy can release them before the library context goes,
// and so that a value can be known for a live handle without reading its memory. (std::mutex
// has no destructor to run.)
std::mutex g_registryLock;
std::unordered_set<HandleBase*>& registry() {
    static Immortal<std::unordered_set<HandleBase*>> handles;
    return handles.get();
}

struct Providers {
    OSSL_PROVIDER* base = nullptr;
    OSSL_PROVIDER* legacy = nullptr;
};
Providers g_providers;

#ifdef KWCL_FIXTURE_INIT_FAILS
constexpr bool kRefuseInit = true;  // the fixture build whose kwcl_init always fails
#else
constexpr bool kRefuseInit = false;
#endif

const char kInvalidHandleText[] = "Invalid handle: not a live context of this library";

}  // namespace

Library& library() {
    static Immortal<Library> lib;
    return lib.get();
}

const char* familyName(Family family) {
    switch (family) {
        case Family::Blowfish: return "Blowfish";
        case Family::Twofish: return "Twofish";
        case Family::Serpent: return "Serpent";
        case Family::AES: return "AES";
        case Family::DES: return "DES";
        case Family::TripleDES: return "3DES";
        case Family::GOST: return "GOST";
        case Family::MD5: return "MD5";
        case Family::SHA1: return "SHA-1";
        case Family::SHA256: return "SHA-256";
        case Family::SHA512: return "SHA-512";
        case Family::RSA: return "RSA";
        case Family::Twister: return "Mersenne twister";
        case Family::Frand: return "random generator";
    }
    return "unknown";
}

void fail(int code, std::string text) { throw Failure{code, std::move(text)}; }

void failOpenSSL(const std::string& what) { failOpenSSL(KWCL_E_CRYPTO, what); }

void failOpenSSL(int code, const std::string& what) {
    unsigned long e = ERR_peek_last_error();
    std::string text = what;
    if (e != 0) {
        char reason[256];
        ERR_error_string_n(e, reason, sizeof reason);
        text += ": ";
        text += reason;
    }
    fail(code, std::move(text));
}

void failOpenSSLUnmarked(const std::string& what) {
    try {
        failOpenSSL(what);
    } catch (...) {
        ERR_clear_error();
        throw;
    }
}

void failNotInitialised() {
    fail(KWCL_E_NOT_READY, "The crypto library is not initialised: call kwcl_init first");
}

HandleBase::HandleBase(Family family) : family_(family) {}

HandleBase::~HandleBase() { wipe(&lastError_[0], lastError_.size()); }

int HandleBase::record(int code, std::string text) {
    lastErrno_ = code;
    lastError_ = std::move(text);
    return code;
}

kwcl_handle_t registerHandle(std::unique_ptr<HandleBase> handle) {
    std::lock_guard<std::mutex> guard(g_registryLock);
    registry().insert(handle.get());
    return reinterpret_cast<kwcl_handle_t>(handle.release());
}

kwcl_handle_t reportInitFailure(char* errbuf, int errlen, Family family, const std::string& why) {
    writeErrorBuffer(errbuf, errlen,
                     std::string("Cannot create a ") + familyName(family) + " context: " + why);
    return 0;
}

int destroyHandle(kwcl_handle_t handle, Family family) {
    auto* base = reinterpret_cast<HandleBase*>(handle);
    std::unique_ptr<HandleBase> doomed;
    {
        // The registry, not the handle's memory, decides whether the value is live, so that a
        // second destroy of the same handle is refused instead of freeing twice.
        std::lock_guard<std::mutex> guard(g_registryLock);
        auto it = registry().find(base);
        if (it == registry().end()) return KWCL_E_INVALID_HANDLE;
        if (base->family() != family) {
            return base->record(KWCL_E_INVALID_HANDLE,
                                std::string("A ") + familyName(base->family()) +
                                    " context was passed where a " + familyName(family) +
                                    " context belongs");
        }
        registry().erase(it);
        doomed.reset(base);
    }
    std::shared_lock<std::shared_mutex> libGuard(library().lock);
    ErrorMark mark;
    doomed.reset();
    return KWCL_OK;
}

HandleBase* findLiveHandle(kwcl_handle_t handle) {
    auto* base = reinterpret_cast<HandleBase*>(handle);
    std::lock_guard<std::mutex> guard(g_registryLock);
    return registry().count(base) != 0 ? base : nullptr;
}

HandleBase* findHandle(kwcl_handle_t handle, Family family) {
    HandleBase* base = findLiveHandle(handle);
    if (base == nullptr) return nullptr;
    if (base->family() != family) {
        base->record(KWCL_E_INVALID_HANDLE, std::string("A ") + familyName(base->family()) +
                                                " context was passed where a " +
                                                familyName(family) + " context belongs");
        return nullptr;
    }
    return base;
}

void requirePointer(const void* p, const char* name) {
    if (p == nullptr) fail(KWCL_E_INVALID_ARGUMENT, std::string("NULL ") + name);
}

void requireLength(int length, const char* name) {
    if (length < 0) {
        fail(KWCL_E_INVALID_ARGUMENT,
             std::string("Negative ") + name + " " + std::to_string(length));
    }
}

void requireData(const void* p, int length, const char* name) {
    requireLength(length, (std::string(name) + " length").c_str());
    if (length > 0) requirePointer(p, name);
}

ErrorMark::ErrorMark() { ERR_set_mark(); }
ErrorMark::~ErrorMark() { ERR_pop_to_mark(); }

void writeErrorBuffer(char* errbuf, int errlen, const std::string& text) {
    if (errbuf == nullptr || errlen <= 0) return;
    std::snprintf(errbuf, static_cast<size_t>(errlen), "%s", text.c_str());
}

void wipe(void* p, size_t n) {
    if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

namespace {

void freeAlgorithms(Algorithms& a) {
    for (const Algorithms::Modes& m : {a.aes128, a.aes192, a.aes256, a.bf, a.des, a.des2, a.des3}) {
        EVP_CIPHER_free(m.ecb);
        EVP_CIPHER_free(m.cbc);
    }
    EVP_MD* mds[] = {a.md5, a.sha1, a.sha256, a.sha512};
    for (EVP_MD* m : mds) EVP_MD_free(m);
    EVP_MAC_free(a.hmac);
    EVP_RAND_free(a.ctrDrbg);
    a = Algorithms();
}

template <class T, class Fetch>
void fetchInto(T*& slot, Fetch fetch, OSSL_LIB_CTX* ctx, const char* name) {
    slot = fetch(ctx, name, nullptr);
    if (slot == nullptr) failOpenSSL(std::string("Algorithm ") + name + " is not available");
}

void fetchAlgorithms(OSSL_LIB_CTX* ctx, Algorithms& a) {
    const struct {
        Algorithms::Modes& slot;
        const char* ecb;
        const char* cbc;
    } ciphers[] = {
        {a.aes128, "AES-128-ECB", "AES-128-CBC"}, {a.aes192, "AES-192-ECB", "AES-192-CBC"},
        {a.aes256, "AES-256-ECB", "AES-256-CBC"}, {a.bf, "BF-ECB", "BF-CBC"},
        {a.des, "DES-ECB", "DES-CBC"},             {a.des2, "DES-EDE-ECB", "DES-EDE-CBC"},
        {a.des3, "DES-EDE3-ECB", "DES-EDE3-CBC"},
    };
    for (const auto& c : ciphers) {
        fetchInto(c.slot.ecb, EVP_CIPHER_fetch, ctx, c.ecb);
        fetchInto(c.slot.cbc, EVP_CIPHER_fetch, ctx, c.cbc);
    }
    fetchInto(a.md5, EVP_MD_fetch, ctx, "MD5");
    fetchInto(a.sha1, EVP_MD_fetch, ctx, "SHA1");
    fetchInto(a.sha256, EVP_MD_fetch, ctx, "SHA256");
    fetchInto(a.sha512, EVP_MD_fetch, ctx, "SHA512");
    fetchInto(a.hmac, EVP_MAC_fetch, ctx, "HMAC");
    fetchInto(a.ctrDrbg, EVP_RAND_fetch, ctx, "CTR-DRBG");
}

// libgcrypt sets its process-wide state up once and never frees it. Unloaded together with this
// library, it would leave that state behind unreachable, so it stays loaded for the life of the
// process once this library has used it, as OpenSSL keeps itself loaded.
void keepGcryptLoaded() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&gcry_check_version), &info) == 0 || info.dli_fname == nullptr) {
        return;
    }
    // The handle is kept on purpose: it is what keeps the library loaded.
    (void)dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

void initGcrypt() {
    keepGcryptLoaded();
    // The host process may have set libgcrypt up already; then it must not be set up again.
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return;
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) {
        fail(KWCL_E_NOT_READY, std::string("libgcrypt ") + GCRYPT_VERSION +
                                   " or newer is needed, found " + gcry_check_version(nullptr));
    }
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
}

// Releases the context and its providers. The caller holds the library lock exclusively.
void releaseContext(Library& lib) {
    freeAlgorithms(lib.algorithms);
    if (g_providers.legacy != nullptr) OSSL_PROVIDER_unload(g_providers.legacy);
    if (g_providers.base != nullptr) OSSL_PROVIDER_unload(g_providers.base);
    g_providers = Providers();
    // Never OPENSSL_cleanup(): the TLS layer of the same process shares libcrypto, which cannot
    // be started again once cleaned up. Only this library's own context goes.
    OSSL_LIB_CTX_free(lib.ctx);
    lib.ctx = nullptr;
}

// Builds a private library context. The providers are loaded into it, never into the default
// context: loading one there explicitly would keep the default provider from loading itself
// for the TLS layer.
void openContext(Library& lib) {
    lib.ctx = OSSL_LIB_CTX_new();
    if (lib.ctx == nullptr) failOpenSSL("Cannot create an OpenSSL library context");
    g_providers.base = OSSL_PROVIDER_load(lib.ctx, "default");
    if (g_providers.base == nullptr) failOpenSSL("Cannot load the OpenSSL default provider");
    g_providers.legacy = OSSL_PROVIDER_load(lib.ctx, "legacy");
    if (g_providers.legacy == nullptr) {
        failOpenSSL("Cannot load the OpenSSL legacy provider (needed for Blowfish and DES)");
    }
    fetchAlgorithms(lib.ctx, lib.algorithms);
}

}  // namespace

}  // namespace kwcl

using namespace kwcl;

extern "C" {

int kwcl_init(const char* path, char* errbuf, int errlen) {
    (void)path;  // where the library was found; nothing here depends on it
    if (kRefuseInit) {
        writeErrorBuffer(errbuf, errlen,
                         "Initialisation refused: this build of the library is a test fixture "
                         "that never initialises");
        return KWCL_E_NOT_READY;
    }
    Library& lib = library();
    std::unique_lock<std::shared_mutex> guard(lib.lock);
    if (lib.ctx != nullptr) return KWCL_OK;
    ErrorMark mark;
    try {
        initGcrypt();
        openContext(lib);
        return KWCL_OK;
    } catch (const Failure& f) {
        releaseContext(lib);
        writeErrorBuffer(errbuf, errlen, f.text);
        return f.code;
    } catch (const std::bad_alloc&) {
        releaseContext(lib);
        writeErrorBuffer(errbuf, errlen, "Out of memory");
        return KWCL_E_NO_MEMORY;
    }
}

void kwcl_destroy(void) {
    Library& lib = library();
    std::unique_lock<std::shared_mutex> guard(lib.lock);
    ErrorMark mark;
    std::unordered_set<HandleBase*> open;
    {
        std::lock_guard<std::mutex> registryGuard(g_registryLock);
        open.swap(registry());
    }
    for (HandleBase* h : open) delete h;
    if (lib.ctx != nullptr) releaseContext(lib);
}

const char* kwcl_get_last_error(kwcl_handle_t handle) {
    HandleBase* base = findLiveHandle(handle);
    if (base == nullptr) return kInvalidHandleText;
    return base->lastError();
}

int kwcl_get_last_errno(kwcl_handle_t handle) {
    HandleBase* base = findLiveHandle(handle);
    if (base == nullptr) return KWCL_E_INVALID_HANDLE;
    return base->lastErrno();
}

int kwcl_get_status(void) {
    Library& lib = library();
    std::shared_lock<std::shared_mutex> guard(lib.lock);
    if (lib.ctx == nullptr) return KWCL_STATUS_ERROR;
    return EVP_default_properties_is_fips_enabled(lib.ctx) ? KWCL_STATUS_FIPS
                                                            : KWCL_STATUS_LOADED;
}

const char* kwcl_get_version(void) {
    // A plain array, like the rest of the library's state never destroyed: the text stays valid
    // for callers that ask during the process's teardown.
    static char version[256];
    static const bool made = [] {
        std::snprintf(version, sizeof version, "kwcl 1.0 (%s, libgcrypt %s)",
                      OpenSSL_version(OPENSSL_VERSION), gcry_check_version(nullptr));
        return true;
    }();
    (void)made;
    return version;
}

void kwcl_free_mem(void* mem) { std::free(mem); }

void kwcl_cleanup_thread_ctx(void* arg) {
    (void)arg;
    Library& lib = library();
    std::shared_lock<std::shared_mutex> guard(lib.lock);
    if (lib.ctx != nullptr) OPENSSL_thread_stop_ex(lib.ctx);
}

int kwcl_scramble(const void* in, int length, void* out, int* outLength) {
    (void)in, (void)length, (void)out;
    if (outLength != nullptr) *outLength = 0;
    return KWCL_E_NOT_SUPPORTED;
}

int kwcl_descramble(const void* in, int length, void* out, int* outLength) {
    (void)in, (void)length, (void)out;
    if (outLength != nullptr) *outLength = 0;
    return KWCL_E_NOT_SUPPORTED;
}

}  // extern "C"
