/*
 * Verifies a signature blob over data against the certificate store's authorities. The exported
 * call parses and checks the EBML blob, then looks up the signing authority by serial and GUID. On
 * a miss it may ask the local service to refresh the store, waiting before a second lookup.
 * Finally it opens the RSA X9.31 block with the authority's public key and compares it with the
 * data's SHA-256 digest. The only process-wide state is the time of the last refresh request and
 * the sleep length, both reachable through the test struct.
 */
#include "process/KwClntCertSignature.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/proverr.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/CTimeStamp.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/KwEntryGuard.h"
#include "certs/KwClntCert.h"
#include "certs/KwClntCertIO.h"
#include "certs/KwClntCertInit.h"
#include "certs/KwClntCertStore.h"
#include "process/KwEbmlParser.h"

// Read at each refresh request, so a test can shorten the wait after a miss.
int KwClntCertSignatureTest::sleepMilliseconds = 30000;

// The helpers below build their failures with the location of the exported call they serve.
namespace {

const uint32_t kSignatureMagic = 0x2020CEDE;
// The least time between two refresh requests to the local service, in seconds.
const time_t kPullInterval = 900;

// Stored only after the request succeeds, so a failed request lets the next miss try again at
// once.
std::atomic<time_t> last_cert_pull_time(0);

// Deleters for unique_ptr, so the OpenSSL objects are freed on every early return of Verify.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

// What the blob carries; missing elements stay 0, null or empty.
struct SignatureBlob {
    uint32_t magic = 0;
    uint32_t serial = 0;
    const char* guid = nullptr;
    kw_ebml_blob block = {nullptr, 0};
};

// The parser's cursor fields are set by hand before parseMsg; the argument list pairs element ids
// 1 to 4 with their types and outputs, and the 0 ends it.
CJyError ParseBlob(const FXCodeLocation& location, const void* blob, int blobLength, SignatureBlob* out)
{
    KwEbmlParser parser;
    parser.begin = static_cast<const char*>(blob);
    parser.cursor = parser.begin;
    parser.end = parser.begin + blobLength;
    parser.length = blobLength;
    CJyError error = parser.parseMsg(1, KW_EBML_UINT32, &out->magic, 2, KW_EBML_UINT32, &out->serial, 3,
                                     KW_EBML_STRING, &out->guid, 4, KW_EBML_BLOB, &out->block, 0);
    if (error.IsError())
        return error.Push(location, "Couldn't parse EBML signature blob");
    if (out->magic != kSignatureMagic)
        return FXErrorUtil::ErrorInt(location, 1, "Signature is corrupt: invalid magic 0x%08x", out->magic);
    if (out->serial == 0)
        return FXErrorUtil::ErrorInt(location, 1, "Signature is corrupt: no CA S/N found");
    if (out->guid == nullptr || *out->guid == '\0')
        return FXErrorUtil::ErrorInt(location, 1, "Signature is corrupt: no NS GUID found");
    // An element 4 that is present but empty is rejected the same way as a missing one.
    if (out->block.data == nullptr || out->block.length <= 0)
        return FXErrorUtil::ErrorInt(location, 1, "Signature is corrupt: no signature blob found");
    return CJyError::Success();
}

// The store's authority that signed the blob into *out (left empty when none has its serial and
// GUID).
CJyError FindAuthority(const FXCodeLocation& location, const SignatureBlob& blob, std::shared_ptr<CCC_Cert>* out)
{
    std::vector<CCC_CA> authorities;
    CJyError error = cccLoadCerts(&authorities, nullptr, false);
    if (error.IsError())
        return error.Push(location, "Couldn't load certificates from the store");
    // The store keeps signed serials, so the blob's unsigned value is reinterpreted: 4294967295
    // matches a stored -1.
    const int32_t serial = static_cast<int32_t>(blob.serial);
    for (const CCC_CA& ca : authorities) {
        // Entries without a certificate are skipped rather than treated as a miss.
        if (ca.cert && ca.cert->serial == serial && ca.cert->issuer_surname == blob.guid) {
            *out = ca.cert;
            return CJyError::Success();
        }
    }
    // A miss is still a success; the caller tells it apart by the empty pointer.
    out->reset();
    return CJyError::Success();
}

// Opens the signature block with the authority's public key and compares it with the data's
// digest.
CJyError Verify(const FXCodeLocation& location, const CCC_Cert& authority, const SignatureBlob& blob, const void* data,
                int length, bool* valid)
{
    const int serial = static_cast<int32_t>(blob.serial);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(static_cast<const unsigned char*>(data), static_cast<size_t>(length), digest);

    // X509_get_pubkey hands back a new reference, which the deleter releases.
    std::unique_ptr<EVP_PKEY, PkeyFree> key(authority.x509 == nullptr ? nullptr : X509_get_pubkey(authority.x509));
    if (!key) {
        // Cleared so the failed lookup leaves no queued error for later OpenSSL calls on this
        // thread.
        ERR_clear_error();
        return FXErrorUtil::ErrorInt(location, 1, "Can't find public key CA with serial %d", serial);
    }
    const int type = EVP_PKEY_get_base_id(key.get());
    if (type != EVP_PKEY_RSA && type != EVP_PKEY_RSA2)
        return FXErrorUtil::ErrorInt(location, 1, "Public key in CA certificate with serial %d is not of RSA type", serial);
    // The library opens an X9.31 block only for a named digest: it then checks the identifier
    // after the digest itself and reports a block made for another one as a mismatch.
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> context(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!context || EVP_PKEY_verify_recover_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_X931_PADDING) <= 0) {
        ERR_clear_error();
        return FXErrorUtil::ErrorInt(location, 1, "Couldn't initialize RSA");
    }
    // A block must be exactly the modulus length: a 2048-bit key needs 256 bytes.
    const int size = EVP_PKEY_get_size(key.get());
    if (blob.block.length != size)
        return FXErrorUtil::ErrorInt(location, 1, "Invalid size of encoded signature %d", blob.block.length);
    std::vector<unsigned char> opened(static_cast<size_t>(size), 0);
    // In and out: it gives the room of the buffer and receives the recovered length.
    size_t openedLength = opened.size();
    if (EVP_PKEY_verify_recover(context.get(), opened.data(), &openedLength,
                                reinterpret_cast<const unsigned char*>(blob.block.data),
                                static_cast<size_t>(blob.block.length)) <= 0) {
        // Taken before the queue is cleared, since clearing discards the reason.
        const unsigned long reason = ERR_peek_last_error();
        ERR_clear_error();
        // A well-formed block that holds something other than a SHA-256 digest and its
        // identifier is a signature that does not match, not a broken one.
        if (ERR_GET_LIB(reason) == ERR_LIB_PROV &&
            (ERR_GET_REASON(reason) == PROV_R_ALGORITHM_MISMATCH || ERR_GET_REASON(reason) == PROV_R_INVALID_DIGEST_LENGTH)) {
            *valid = false;
            return CJyError::Success();
        }
        return FXErrorUtil::ErrorInt(location, 1, "Couldn't decrypt signature block with RSA");
    }
    *valid = openedLength == sizeof digest && memcmp(opened.data(), digest, sizeof digest) == 0;
    return CJyError::Success();
}

}  // namespace

std::atomic<time_t>& KwClntCertSignatureTest::lastCertPullTime()
{
    return last_cert_pull_time;
}

extern "C" {

CJyError cccVerifySignature(const void* data, int length, const void* blob, int blobLength, bool* valid)
{
    // KwGuardEntry runs the body and reports its failures under the exported name.
    return KwGuardEntry("cccVerifySignature", KwEntryError{"cccVerifySignature", false, 1}, [&]() -> CJyError {
        // A null pointer is accepted only with a zero length.
        if (valid == nullptr || length < 0 || blobLength < 0 || (data == nullptr && length > 0) ||
            (blob == nullptr && blobLength > 0))
            return FXErrorUtil::ErrorWin32(FXLOC, 87, "Invalid input parameter");
        SignatureBlob parsed;
        CJyError error = ParseBlob(FXLOC, blob, blobLength, &parsed);
        if (error.IsError())
            return error;

        std::shared_ptr<CCC_Cert> authority;
        error = FindAuthority(FXLOC, parsed, &authority);
        if (error.IsError())
            return error;
        if (!authority) {
            const time_t now = time(nullptr);
            // With last 1000, a miss at 1900 sends nothing (not greater than 1900), while a miss
            // at 1901 sends. The initial 0 makes the first miss always ask.
            if (now > last_cert_pull_time.load() + kPullInterval) {
                error = cccSendToKWD({{"get_certs", "1"}}, nullptr);
                if (error.IsError())
                    return error.Push(FXLOC, "Couldn't notify KWD update CA certificates");
                last_cert_pull_time.store(now);
                // No answer is awaited, so the sleep gives the service time to update the store
                // before the second lookup.
                JYSLEEP_InTeRnAl(KwClntCertSignatureTest::sleepMilliseconds, __FILE__, __LINE__);
            }
            error = FindAuthority(FXLOC, parsed, &authority);
            if (error.IsError())
                return error;
            // A second miss is an error, whether or not a refresh was requested.
            if (!authority)
                return FXErrorUtil::ErrorInt(FXLOC, 1, "Couldn't find CA certificate with serial %d for NS %s",
                                             static_cast<int32_t>(parsed.serial), parsed.guid);
        }
        return Verify(FXLOC, *authority, parsed, data, length, valid);
    }, CccEntryLog());
}

}
