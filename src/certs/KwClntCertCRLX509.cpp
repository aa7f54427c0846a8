/*
 * Keeps each authority's revocation list as a signed X.509 CRL in crl.pem under the configuration
 * directory's certificates/<name> folder, converting it to and from the text list of serials.
 * Reading goes through readCRL(path), which treats a missing or unreadable file as no list, and
 * readCRL(caName, text) turns its entries into decimal lines. Writing loads the authority's
 * certificate and private key with getCACertInfo. It starts from the existing file (addToCRL) or
 * from a fresh newCRL (saveCRL from text), adds one revoked entry per serial and ends in saveCRL,
 * which sorts, signs and writes. Library handles gathered on the way sit in Handles, so every exit
 * frees them.
 */
#include "certs/KwClntCertCRLX509.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "foundation/CJyPath.h"
#include "foundation/FXErrorUtil.h"
#include "certs/CCC_CRL.h"
#include "certs/KwClntCert.h"
#include "certs/KwClntCertInit.h"
#include "certs/KwClntCertStore.h"
#include "certs/KwClntCertStoreMaint.h"

namespace {

// The gap between lastUpdate and nextUpdate in a new list: 86400 seconds, one day.
const long kValiditySeconds = 86400;

// An X.509 CRL names every revoked serial on its own, while the text list holds ranges: a text of
// one range ("0-2147483647") would otherwise make two thousand million entries. Past this many
// serials a text is refused before any entry is made.
const int64_t kMaxCRLEntries = 65536;

// The number of serials the sorted, merged ranges name.
int64_t serialsIn(const ccc_snr* ranges, int count)
{
    // Widened to 64 bits because one range 0-2147483647 alone counts 2147483648, past any int. For
    // ranges 1-3 and 10-10 the sum is 3 + 1 = 4.
    int64_t serials = 0;
    for (int i = 0; i < count; ++i)
        serials += static_cast<int64_t>(ranges[i].last) - ranges[i].first + 1;
    return serials;
}

// The thread's queued TLS-library errors with the step's text on top.
template <typename... Args>
CJyError libraryError(const FXCodeLocation& location, const char* format, Args... args)
{
    return cccGetSSLErrors().Push(location, format, args...);
}

// The text goes through "%s" so that a message holding a percent sign is not read as a format.
CJyError libraryError(const FXCodeLocation& location, const char* text)
{
    return cccGetSSLErrors().Push(location, "%s", text);
}

// Frees the handles an operation collected, whatever way it leaves.
struct Handles {
    // Each field is null or holds one reference owned here; the OpenSSL free functions do nothing
    // for null, so unset fields need no check.
    EVP_PKEY* key = nullptr;
    X509* caCert = nullptr;
    X509_CRL* crl = nullptr;
    ~Handles()
    {
        EVP_PKEY_free(key);
        X509_free(caCert);
        X509_CRL_free(crl);
    }
};

// The crl.pem path of the CA name, or the reason there is none.
CJyError crlPathOf(const FXCodeLocation& location, const std::string& caName, std::string* path)
{
    // The name is checked first, so an empty path below can only mean the configuration directory
    // was not found.
    CJyError error = cccCheckCAName(location, caName, true);
    if (error.IsError())
        return error;
    *path = CCRLX509::getCRLX509FileName(caName);
    if (path->empty())
        return FXErrorUtil::ErrorInt(location, 1, "Couldn't find the configuration directory");
    return CJyError::Success();
}

}  // namespace

// *crl is cleared first, so a missing file is success with a null list, which callers take as no
// revocations or as the cue to make a new list.
CJyError CCRLX509::readCRL(const std::string& path, X509_CRL** crl)
{
    *crl = nullptr;
    bool exists = false;
    CJyError error = CJyPath::Exists(path.c_str(), exists);
    if (error.IsError())
        return error.Push(FXLOC, "Couldn't check existence of CRL file name %s", path.c_str());
    if (!exists)
        return CJyError::Success();
    BIO* file = BIO_new_file(path.c_str(), "r");
    if (file == nullptr)
        return libraryError(FXLOC, "Couldn't read CRL file %s", path.c_str());
    *crl = PEM_read_bio_X509_CRL(file, nullptr, nullptr, nullptr);
    BIO_free(file);
    // A damaged file reads as no list; its parse errors must not turn up in a later report.
    if (*crl == nullptr)
        ERR_clear_error();
    return CJyError::Success();
}

CJyError CCRLX509::newCRL(X509* caCert, X509_CRL** crl)
{
    *crl = nullptr;
    X509_CRL* made = X509_CRL_new();
    if (made == nullptr)
        return libraryError(FXLOC, "Couldn't create new X509_CRL object").Push(FXLOC);
    CJyError error;
    ASN1_TIME* when = nullptr;
    // The set1 and add1 calls store copies, so when and number stay this function's and are freed
    // below on success and on failure alike. The same when is reused for nextUpdate after
    // lastUpdate took its copy. Every new list carries CRL number 1.
    ASN1_INTEGER* number = nullptr;
    // One reading of the clock for both times, so that they lie exactly one day apart.
    time_t now = time(nullptr);
    // With a null caCert the issuer is left unset and the remaining steps still run. Version value
    // 1 encodes a v2 list, which may carry extensions such as the CRL number.
    if (caCert != nullptr && X509_CRL_set_issuer_name(made, X509_get_subject_name(caCert)) != 1) {
        error = libraryError(FXLOC, "Couldn't set CRL issuer name");
    } else if (X509_CRL_set_version(made, 1) != 1) {
        error = libraryError(FXLOC, "Couldn't set CRL version");
    } else if ((when = X509_time_adj(nullptr, 0, &now)) == nullptr || X509_CRL_set1_lastUpdate(made, when) != 1 ||
               X509_time_adj(when, kValiditySeconds, &now) == nullptr ||
               X509_CRL_set1_nextUpdate(made, when) != 1) {
        error = libraryError(FXLOC, "Couldn't set CRL timestamps");
    } else if ((number = ASN1_INTEGER_new()) == nullptr || ASN1_INTEGER_set(number, 1) != 1 ||
               X509_CRL_add1_ext_i2d(made, NID_crl_number, number, 0, 0) != 1) {
        error = libraryError(FXLOC, "Couldn't set CRL serial number");
    }
    ASN1_TIME_free(when);
    ASN1_INTEGER_free(number);
    if (error.IsError()) {
        X509_CRL_free(made);
        return error.Push(FXLOC);
    }
    *crl = made;
    return CJyError::Success();
}

// Adds one entry for the serial, dated now. The serial and date are copied into the entry, so both
// are freed here in every case. The entry stays this function's until X509_CRL_add0_revoked takes
// it; a null crl or any failed step leaves it to be freed below.
CJyError CCRLX509::addToCRL(int serial, X509_CRL* crl)
{
    X509_REVOKED* entry = X509_REVOKED_new();
    if (entry == nullptr)
        return libraryError(FXLOC, "Couldn't create X509 revoked object").Push(FXLOC);
    CJyError error;
    ASN1_INTEGER* number = nullptr;
    ASN1_UTCTIME* date = nullptr;
    if ((number = ASN1_INTEGER_new()) == nullptr || ASN1_INTEGER_set(number, serial) != 1 ||
        X509_REVOKED_set_serialNumber(entry, number) != 1) {
        error = libraryError(FXLOC, "Couldn't set serial number to be revoked");
    } else if ((date = ASN1_UTCTIME_set(nullptr, time(nullptr))) == nullptr ||
               X509_REVOKED_set_revocationDate(entry, date) != 1) {
        error = libraryError(FXLOC, "Couldn't set revocation date");
    } else if (crl == nullptr || X509_CRL_add0_revoked(crl, entry) != 1) {
        error = libraryError(FXLOC, "Couldn't add serial to be revoked");
    } else {
        entry = nullptr;  // the list owns it now
    }
    ASN1_INTEGER_free(number);
    ASN1_UTCTIME_free(date);
    X509_REVOKED_free(entry);
    return error.IsError() ? error.Push(FXLOC) : error;
}

// Empty when the name fails its check or no configuration directory is known; for example,
// directory cfg and name abc give cfg/certificates/abc/crl.pem.
std::string CCRLX509::getCRLX509FileName(const std::string& caName)
{
    std::string configDir;
    if (cccCheckCAName(FXLOC, caName, true).IsError() || cccGetConfigDir(&configDir).IsError() ||
        configDir.empty())
        return std::string();
    return configDir + "/" + "certificates/" + caName + "/" + "crl.pem";
}

// text is left untouched when either lookup fails and is cleared only after both succeed.
CJyError CCRLX509::readCRL(const std::string& caName, std::string* text)
{
    std::string path;
    CJyError error = crlPathOf(FXLOC, caName, &path);
    if (error.IsError())
        return error.Push(FXLOC, "Couldn't read CRL file for %s", caName.c_str());
    X509_CRL* crl = nullptr;
    error = readCRL(path, &crl);
    if (error.IsError())
        return error.Push(FXLOC, "Couldn't read CRL file for %s", caName.c_str());
    text->clear();
    if (crl != nullptr) {
        STACK_OF(X509_REVOKED)* entries = X509_CRL_get_REVOKED(crl);
        // One decimal line per entry in the file's order, so entries 5 and 7 give "5\n7\n"; 32
        // bytes hold any long with its newline.
        for (int i = 0; i < sk_X509_REVOKED_num(entries); ++i) {
            char line[32];
            snprintf(line, sizeof line, "%ld\n",
                     ASN1_INTEGER_get(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(entries, i))));
            *text += line;
        }
        X509_CRL_free(crl);
    }
    if (text->empty())
        cccDebug("CCRLX509::readCRLX509", 3, "No revoked certificates found in %s", path.c_str());
    return CJyError::Success();
}

// Entries are sorted by serial before signing with SHA-512, because the signature covers the list
// as encoded.
CJyError CCRLX509::saveCRL(X509_CRL* crl, const std::string& path, EVP_PKEY* key)
{
    // Without a key there is nothing to sign with; the library is not asked.
    if (crl == nullptr || key == nullptr || X509_CRL_sort(crl) != 1 || X509_CRL_sign(crl, key, EVP_sha512()) <= 0)
        return libraryError(FXLOC, "Couldn't sign CRL file");
    // The PEM is built in memory first, so a failed encoding never reaches the file.
    BIO* memory = BIO_new(BIO_s_mem());
    if (memory == nullptr)
        return libraryError(FXLOC, "Couldn't create CRL file %s", path.c_str());
    if (PEM_write_bio_X509_CRL(memory, crl) != 1) {
        BIO_free(memory);
        return libraryError(FXLOC, "Couldn't write into CRL file %s", path.c_str());
    }
    char* data = nullptr;
    long length = BIO_get_mem_data(memory, &data);
    // Copied out before BIO_free, since data points into the BIO's own buffer.
    std::string pem(data, static_cast<size_t>(length));
    BIO_free(memory);
    // Through a temporary file and one rename: a failed write leaves the previous list.
    CJyError error = cccWriteFile(path, pem);
    if (error.IsError())
        return error.Push(FXLOC, "Couldn't create CRL file %s", path.c_str());
    return CJyError::Success();
}

// Loads every authority and takes the first whose certificate surname equals caName. Each handle
// handed out gets a reference of its own, so it outlives the local vector and the caller must free
// it. Without a private key *key is left as it was, and saveCRL then refuses to sign.
CJyError CCRLX509::getCACertInfo(const std::string& caName, EVP_PKEY** key, X509** caCert)
{
    std::vector<CCC_CA> authorities;
    CJyError error = cccLoadCerts(&authorities, nullptr, true);
    if (error.IsError())
        return error.Push(FXLOC, "Failed load the CA certificates");
    for (const CCC_CA& ca : authorities) {
        if (ca.cert->surname != caName)
            continue;
        if (key != nullptr && ca.key && ca.key->pkey != nullptr) {
            cccEVP_PKEY_incref(ca.key->pkey);
            *key = ca.key->pkey;
        }
        if (caCert != nullptr) {
            cccX509_incref(ca.cert->x509);
            *caCert = ca.cert->x509;
        }
        return CJyError::Success();
    }
    return FXErrorUtil::ErrorInt(FXLOC, 1, "Couldn't find the Varizuzod's CA Certificate");
}

// Builds a whole new list from the text and replaces the file, so serials absent from the text are
// no longer listed. The size check comes before any entry is made: ranges 1-65536 (65536 serials)
// pass, while 0-65536 (65537) are refused.
CJyError CCRLX509::saveCRL(const std::string& text, const std::string& caName)
{
    std::string path;
    CJyError error = crlPathOf(FXLOC, caName, &path);
    if (error.IsError())
        return error.Push(FXLOC);
    Handles handles;
    error = getCACertInfo(caName, &handles.key, &handles.caCert);
    if (error.IsError())
        return error.Push(FXLOC, "Couldn't get CA certificate and private key").Push(FXLOC);
    error = newCRL(handles.caCert, &handles.crl);
    if (error.IsError())
        return error.Push(FXLOC, "Couldn't create X509 CRL").Push(FXLOC);
    // Null and 0 up front: if the parser sets no ranges, serialsIn sees none, no entry is added,
    // and an empty signed list is still written.
    ccc_snr* ranges = nullptr;
    int count = 0;
    ccc_parse_crl(text.c_str(), &ranges, &count);
    const int64_t serials = serialsIn(ranges, count);
    if (serials > kMaxCRLEntries) {
        free(ranges);
        return FXErrorUtil::ErrorInt(FXLOC, 1,
                                     "Couldn't parse CRL text: it revokes %lld serials, more than the %lld a CRL "
                                     "file may list",
                                     static_cast<long long>(serials), static_cast<long long>(kMaxCRLEntries))
            .Push(FXLOC);
    }
    // The outer test stops at the first range whose entry failed; the inner break leaves the rest
    // of that range.
    for (int i = 0; i < count && !error.IsError(); ++i) {
        // Widened so that a range ending at the largest serial ends the loop.
        for (int64_t serial = ranges[i].first; serial <= ranges[i].last; ++serial) {
            error = addToCRL(static_cast<int>(serial), handles.crl);
            if (error.IsError()) {
                error.Push(FXLOC, "Couldn't add revoked serial #%d", static_cast<int>(serial));
                break;
            }
        }
    }
    free(ranges);
    if (error.IsError())
        return error.Push(FXLOC);
    error = saveCRL(handles.crl, path, handles.key);
    if (error.IsError())
        return error.Push(FXLOC, "Couldn't produce X509 CRL file %s", path.c_str()).Push(FXLOC);
    return CJyError::Success();
}

// Adds one serial to the authority's current file, or to a fresh list when the file is missing or
// would not parse. A damaged file is therefore replaced by a list holding just this serial. The
// CRL number and timestamps of an existing list are kept as read.
CJyError CCRLX509::addToCRL(int serial, const std::string& caName)
{
    std::string path;
    CJyError error = crlPathOf(FXLOC, caName, &path);
    if (error.IsError())
        return error.Push(FXLOC);
    Handles handles;
    error = getCACertInfo(caName, &handles.key, &handles.caCert);
    if (error.IsError())
        return error.Push(FXLOC, "Couldn't add new serial to X509 CRL").Push(FXLOC);
    error = readCRL(path, &handles.crl);
    if (error.IsError())
        return error.Push(FXLOC, "Couldn't read X509 CRL file for %s", caName.c_str()).Push(FXLOC);
    if (handles.crl == nullptr) {
        error = newCRL(handles.caCert, &handles.crl);
        if (error.IsError())
            return error.Push(FXLOC, "Couldn't create new X509 CRL").Push(FXLOC);
    }
    error = addToCRL(serial, handles.crl);
    if (error.IsError())
        return error.Push(FXLOC, "Couldn't add serial %d to X509 CRL", serial).Push(FXLOC);
    error = saveCRL(handles.crl, path, handles.key);
    if (error.IsError())
        return error.Push(FXLOC, "Couldn't save updated X509 CRL").Push(FXLOC);
    return CJyError::Success();
}
