// One-block RSA with PKCS#1 v1.5 padding through the TLS library's key operations.
#include "certs/KwClntCertRSA.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "foundation/FXErrorUtil.h"
#include "foundation/KwEntryGuard.h"
#include "certs/KwClntCertInit.h"

namespace {

// PKCS#1 v1.5 encryption padding takes at least 11 bytes of the block.
const int kPkcs1Overhead = 11;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

bool IsRsaKey(const EVP_PKEY* key)
{
    const int type = EVP_PKEY_get_base_id(key);
    return type == EVP_PKEY_RSA || type == EVP_PKEY_RSA2;
}

// A context for one operation on the key with PKCS#1 v1.5 padding, or null. A library that would
// answer a failed unpadding with random bytes is told not to: a block made for another key must
// fail, not decrypt into something.
PkeyCtxPtr Pkcs1Operation(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*), bool decrypt)
{
    PkeyCtxPtr context(EVP_PKEY_CTX_new(key, nullptr));
    if (!context || init(context.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0)
        return nullptr;
    if (decrypt) {
        // Known from OpenSSL 3.2 on; earlier providers ignore a parameter they do not know.
        unsigned int implicitRejection = 0;
        OSSL_PARAM params[] = {OSSL_PARAM_construct_uint("implicit-rejection", &implicitRejection),
                               OSSL_PARAM_construct_end()};
        if (EVP_PKEY_CTX_set_params(context.get(), params) <= 0)
            return nullptr;
    }
    return context;
}

// Failures of the library's operations leave their texts in the thread's error queue; the
// caller gets the fixed text, so the queue is emptied for the next user.
CJyError Failure(const FXCodeLocation& location, const char* text)
{
    ERR_clear_error();
    return FXErrorUtil::ErrorInt(location, 1, "%s", text);
}

}  // namespace

extern "C" {

CJyError cccRSAEncrypt(const void* x509, const std::vector<unsigned char>& plain, std::vector<unsigned char>* out)
{
    return KwGuardEntry("cccRSAEncrypt", KwEntryError{"cccRSAEncrypt", false, 1}, [&]() -> CJyError {
        if (out == nullptr)
            return FXErrorUtil::ErrorWin32(FXLOC, 87, "Invalid input parameter, out is NULL");
        PkeyPtr key(x509 == nullptr ? nullptr : X509_get_pubkey(static_cast<X509*>(const_cast<void*>(x509))));
        if (!key)
            return Failure(FXLOC, "Can't find public key in passed x509");
        if (!IsRsaKey(key.get()))
            return Failure(FXLOC, "Public key in the supplied certificate is not of RSA type");
        const int size = EVP_PKEY_get_size(key.get());
        const int length = static_cast<int>(plain.size());
        if (size <= kPkcs1Overhead || plain.size() >= static_cast<size_t>(size - (kPkcs1Overhead - 1)))
            return FXErrorUtil::ErrorInt(FXLOC, 1, "Source data is too big: %d>%d-11", length, size);
        out->resize(static_cast<size_t>(size));
        PkeyCtxPtr context = Pkcs1Operation(key.get(), EVP_PKEY_encrypt_init, false);
        // An empty vector may have no storage; the library still wants a pointer.
        const unsigned char none = 0;
        size_t written = out->size();
        if (!context || EVP_PKEY_encrypt(context.get(), out->data(), &written, plain.empty() ? &none : plain.data(),
                                         plain.size()) <= 0)
            return Failure(FXLOC, "RSA encryption failed");
        out->resize(written);
        return CJyError::Success();
    }, CccEntryLog());
}

CJyError cccRSADecrypt(const void* pkey, const std::vector<unsigned char>& cipher, std::vector<unsigned char>* out)
{
    return KwGuardEntry("cccRSADecrypt", KwEntryError{"cccRSADecrypt", false, 1}, [&]() -> CJyError {
        if (out == nullptr)
            return FXErrorUtil::ErrorWin32(FXLOC, 87, "Invalid input parameter, out is NULL");
        EVP_PKEY* key = static_cast<EVP_PKEY*>(const_cast<void*>(pkey));
        if (key == nullptr || !IsRsaKey(key))
            return Failure(FXLOC, "Could't convert pkey to RSA object");
        const int size = EVP_PKEY_get_size(key);
        if (cipher.size() != static_cast<size_t>(size))
            return FXErrorUtil::ErrorInt(FXLOC, 1, "Source data is of incorrect size: %d instead of %d",
                                         static_cast<int>(cipher.size()), size);
        out->resize(static_cast<size_t>(size));
        PkeyCtxPtr context = Pkcs1Operation(key, EVP_PKEY_decrypt_init, true);
        size_t written = out->size();
        if (!context || EVP_PKEY_decrypt(context.get(), out->data(), &written, cipher.data(), cipher.size()) <= 0)
            return Failure(FXLOC, "RSA decryption failed");
        out->resize(written);
        return CJyError::Success();
    }, CccEntryLog());
}

}
