/*
 * Decodes X.509 certificates and private keys from PEM with OpenSSL, both into malloc-based C
 * records and into C++ objects shared through std::shared_ptr. In a _CCC_Cert or _CCC_Key, the
 * strings are heap copies and the X509 or EVP_PKEY carries one reference owned by the record; the
 * ccc_free_* functions release all of it. The C++ entry points parse into such a record, copy it
 * into a CCC_Cert or CCC_Key that takes its own library reference, then free the record. The
 * cccParse* calls run inside KwGuardEntry and report failure as a CJyError.
 */
#include "certs/KwClntCert.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "foundation/FXDecimal.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/KwEntryGuard.h"
#include "certs/KwClntCertInit.h"
#include "certs/KwClntCertSPP.h"

namespace {

// The entry's value in UTF-8 (caller frees), or null when it will not convert.
char* entryText(const X509_NAME_ENTRY* entry)
{
    // ASN1_STRING_to_UTF8 allocates with the OpenSSL allocator. The text is copied with strdup so
    // holders release it with free(), like every other record string.
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (length < 0 || utf8 == nullptr)
        return nullptr;
    char* text = strdup(reinterpret_cast<char*>(utf8));
    OPENSSL_free(utf8);
    return text;
}

void replace(char*& field, char* text)
{
    // A repeated entry of the same kind frees the earlier text, so the record keeps the last one.
    free(field);
    field = text;
}

// Walks the name's entries in order; visit gets each converted entry's NID and text (owned by
// the visitor).
template <typename Visit>
void walkName(const X509_NAME* name, Visit visit)
{
    if (name == nullptr)
        return;
    int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        char* text = entryText(entry);
        if (text == nullptr)
            continue;
        visit(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), text);
    }
}

int digits2(const unsigned char* p)
{
    return (p[0] - '0') * 10 + (p[1] - '0');
}

bool isDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// Days from 1970-01-01 to the first of January of year.
int64_t daysToYear(int64_t year)
{
    // Counts the leap days before year by the Gregorian rule and subtracts those before 1970. Year
    // 1971 gives 365; year 2000 gives 10950 + 484 - 477 = 10957.
    int64_t y = year - 1;
    return 365 * (year - 1970) + (y / 4 - y / 100 + y / 400) - (1969 / 4 - 1969 / 100 + 1969 / 400);
}

// The notAfter time in seconds since 1970, clamped to 32 bits; 0 when the text is too short.
int32_t expiry(const ASN1_TIME* time)
{
    if (time == nullptr)
        return 0;
    const unsigned char* text = ASN1_STRING_get0_data(time);
    int length = ASN1_STRING_length(time);
    int64_t year;
    // GeneralizedTime starts with a four-digit year and UTCTime with a two-digit one. Moving text
    // on by 2 puts month, day, hour and minute at the same offsets in both.
    if (ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME) {
        if (length < 12)
            return 0;
        year = digits2(text) * 100 + digits2(text + 2);
        text += 2;
        length -= 2;
    } else {
        if (length < 10)
            return 0;
        int yy = digits2(text);
        // Two-digit years 00 to 49 read as 2000 to 2049, and 50 to 99 as 1950 to 1999.
        year = 1900 + yy + (yy <= 49 ? 100 : 0);
    }
    static const int kMonthDays[11] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30};
    int month = digits2(text + 2);
    int64_t days = daysToYear(year);
    // The days of each whole month before month are added, plus one past February when year
    // divides by 4. A month below 2 or above 12 adds nothing.
    if (month >= 2 && month <= 12) {
        for (int m = 0; m < month - 1; ++m)
            days += kMonthDays[m];
        if (month > 2 && year % 4 == 0)
            days += 1;
    }
    int day = digits2(text + 4);
    int hour = digits2(text + 6);
    int minute = digits2(text + 8);
    // Seconds are optional; without two digits after the minutes, as in "...HHMMZ", they count as
    // 0.
    int second = length >= 12 && isDigit(text[10]) && isDigit(text[11]) ? digits2(text + 10) : 0;
    // Example: UTCTime "250301000000Z" gives year 2025 and days 20089 + 31 + 28 = 20148, so 20148
    // * 86400 = 1740787200.
    int64_t seconds = (days + day - 1) * 86400 + hour * 3600 + minute * 60 + second;
    if (seconds > INT32_MAX)
        return INT32_MAX;
    if (seconds < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(seconds);
}

int32_t serialOf(X509* x509)
{
    long serial = ASN1_INTEGER_get(X509_get0_serialNumber(x509));
    // The same at every width: a serial beyond 32 bits reads as -1.
    if (serial > INT32_MAX || serial < INT32_MIN)
        return -1;
    return static_cast<int32_t>(serial);
}

// Copies the pass phrase into the library's buffer: at most size - 1 bytes, terminated.
int copyPassPhrase(char* buffer, int size, const char* phrase)
{
    // A phrase longer than size - 1 bytes is cut, and a null phrase supplies an empty one. The
    // return is the length written, as the PEM password callback expects.
    if (buffer == nullptr || size <= 0)
        return 0;
    size_t length = phrase != nullptr ? strlen(phrase) : 0;
    if (length > static_cast<size_t>(size - 1))
        length = static_cast<size_t>(size - 1);
    memcpy(buffer, phrase != nullptr ? phrase : "", length);
    buffer[length] = '\0';
    return static_cast<int>(length);
}

// The userdata is a std::string* here (from cccDecodeKey) and a char* in ccc_pfeeder_cb (from
// readKey); both ignore the read/write flag.
int password_cb(char* buffer, int size, int, void* phrase)
{
    return copyPassPhrase(buffer, size, static_cast<const std::string*>(phrase)->c_str());
}

int ccc_pfeeder_cb(char* buffer, int size, int, void* phrase)
{
    return copyPassPhrase(buffer, size, static_cast<const char*>(phrase));
}

// A memory source over the text's bytes; null when it cannot be made.
BIO* memorySource(const std::string& text)
{
    // BIO_new_mem_buf takes an int length, so a longer text is refused rather than cut. The BIO
    // reads the string's bytes in place, so the string must outlive it.
    if (text.size() > static_cast<size_t>(INT_MAX))
        return nullptr;
    return BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
}

// Reads one object of a PEM text into *out with read; a failure gives the queued errors with
// the failure text pushed under the caller's location.
template <typename T, typename Read>
CJyError decodePem(const FXCodeLocation& location, const std::string& pem, T** out, const char* failure, Read read)
{
    BIO* bio = memorySource(pem);
    if (bio == nullptr)
        return cccGetSSLErrors().Push(location, "Couldn't allocate new BIO");
    *out = read(bio);
    BIO_free(bio);
    if (*out == nullptr)
        return cccGetSSLErrors().Push(location, "%s", failure);
    return CJyError::Success();
}

EVP_PKEY* readKey(const char* pem, const char* phrase)
{
    // A length of -1 makes the BIO use the NUL-terminated length of pem.
    BIO* bio = BIO_new_mem_buf(pem, -1);
    if (bio == nullptr)
        return nullptr;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, ccc_pfeeder_cb, const_cast<char*>(phrase));
    BIO_free(bio);
    return key;
}

std::string textOf(const char* text)
{
    return text != nullptr ? std::string(text) : std::string();
}

}  // namespace

_CCC_Cert* ccc_decode_cert(X509* x509)
{
    if (x509 == nullptr)
        return nullptr;
    // calloc leaves every pointer null and every number 0. Fields without a matching name entry
    // stay so, and ccc_free_cert can release a partly filled record.
    _CCC_Cert* cert = static_cast<_CCC_Cert*>(calloc(1, sizeof(_CCC_Cert)));
    if (cert == nullptr)
        return nullptr;
    cert->serial = serialOf(x509);
    walkName(X509_get_subject_name(x509), [cert](int nid, char* text) {
        // Text for a name field passes into the record and the visitor returns. The unique id is
        // parsed to a number and falls through, so its text is freed like that of unused entries.
        switch (nid) {
        case NID_commonName: replace(cert->common_name, text); return;
        case NID_givenName: replace(cert->given_name, text); return;
        case NID_surname: replace(cert->surname, text); return;
        case NID_x500UniqueIdentifier: cert->unique_id = FXDecimalInt32(text); break;
        default: break;
        }
        free(text);
    });
    walkName(X509_get_issuer_name(x509), [cert](int nid, char* text) {
        switch (nid) {
        case NID_commonName: replace(cert->issuer_common_name, text); return;
        case NID_givenName: replace(cert->issuer_given_name, text); return;
        case NID_surname: replace(cert->issuer_surname, text); return;
        // The issuer's serialNumber attribute goes to issuer_serial, not the certificate's own
        // serial.
        case NID_serialNumber: cert->issuer_serial = FXDecimalInt32(text); break;
        default: break;
        }
        free(text);
    });
    cert->not_after = expiry(X509_get0_notAfter(x509));
    // The kind is 3 unless the common name is one of four fixed names: two of them give kind 1,
    // the other two kind 2.
    cert->kind = 3;
    if (cert->common_name != nullptr) {
        const char* cn = cert->common_name;
        if (strcmp(cn, "Tarnwell Systems Built-in Certificate") == 0 || strcmp(cn, "Tarnwell Systems Built-in CA") == 0)
            cert->kind = 1;
        else if (strcmp(cn, "NexCell Certificate") == 0 || strcmp(cn, "NexCell CA") == 0)
            cert->kind = 2;
    }
    cert->x509 = x509;
    // The record takes its own reference, so the caller keeps the one it passed and must release
    // it.
    cccX509_incref(x509);
    return cert;
}

_CCC_Cert* ccc_parse_cert(const char* pem)
{
    if (pem == nullptr)
        return nullptr;
    BIO* bio = BIO_new_mem_buf(pem, -1);
    if (bio == nullptr)
        return nullptr;
    X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (x509 == nullptr)
        return nullptr;
    _CCC_Cert* cert = ccc_decode_cert(x509);
    // The record holds the only reference from here on.
    cccX509_decref(x509);
    // If decoding failed, the decref above has already released the certificate.
    if (cert == nullptr)
        return nullptr;
    // Only this path stores the PEM text; ccc_decode_cert alone leaves pem null.
    cert->pem = strdup(pem);
    if (cert->pem == nullptr) {
        ccc_free_cert(cert);
        return nullptr;
    }
    return cert;
}

_CCC_Key* ccc_parse_key(const char* pem)
{
    if (pem == nullptr)
        return nullptr;
    _CCC_Key* key = static_cast<_CCC_Key*>(calloc(1, sizeof(_CCC_Key)));
    if (key == nullptr)
        return nullptr;
    key->pem = strdup(pem);
    // The key is tried with the phrase from ccc_get_spp2 first, then with ccc_get_spp1. If pem
    // cannot be copied, pkey stays null and the record is freed below.
    if (key->pem != nullptr) {
        key->pkey = readKey(pem, ccc_get_spp2());
        if (key->pkey == nullptr)
            key->pkey = readKey(pem, ccc_get_spp1());
    }
    if (key->pkey == nullptr) {
        ccc_free_key(key);
        return nullptr;
    }
    // The failed first attempt leaves its errors queued; they belong to no caller.
    ERR_clear_error();
    return key;
}

void ccc_free_cert(_CCC_Cert* cert)
{
    if (cert == nullptr)
        return;
    // Each string is either null or a heap copy, so free covers both.
    for (char* text : {cert->common_name, cert->given_name, cert->surname, cert->issuer_common_name,
                       cert->issuer_given_name, cert->issuer_surname, cert->pem})
        free(text);
    cccX509_decref(cert->x509);
    free(cert);
}

void ccc_free_key(_CCC_Key* key)
{
    if (key == nullptr)
        return;
    free(key->pem);
    cccEVP_PKEY_decref(key->pkey);
    free(key);
}

void ccc_free_ca(_CCC_CA* ca)
{
    if (ca == nullptr)
        return;
    ccc_free_cert(ca->cert);
    ccc_free_key(ca->key);
    free(ca->crl_text);
    free(ca->revoked);
    _CCC_Pair* pair = ca->pairs;
    while (pair != nullptr) {
        _CCC_Pair* next = pair->next;
        ccc_free_cert(pair->cert);
        ccc_free_key(pair->key);
        free(pair);
        pair = next;
    }
    free(ca);
}

void ccc_free_certs(_CCC_CA* first)
{
    while (first != nullptr) {
        _CCC_CA* next = first->next;
        ccc_free_ca(first);
        first = next;
    }
}

void cccX509_incref(X509* x509)
{
    // These four helpers ignore null, so records with no X509 or key can still be freed.
    if (x509 != nullptr)
        X509_up_ref(x509);
}

void cccX509_decref(X509* x509)
{
    if (x509 != nullptr)
        X509_free(x509);
}

void cccEVP_PKEY_incref(EVP_PKEY* pkey)
{
    if (pkey != nullptr)
        EVP_PKEY_up_ref(pkey);
}

void cccEVP_PKEY_decref(EVP_PKEY* pkey)
{
    if (pkey != nullptr)
        EVP_PKEY_free(pkey);
}

CCC_Cert::CCC_Cert()
    : kind(0), serial(0), unique_id(0), not_after(0), x509(nullptr), issuer_serial(0)
{
    // Every constructor calls cccIncCertCnt and the destructor calls cccDecCertCnt, so each
    // CCC_Cert is counted once.
    cccIncCertCnt();
}

CCC_Cert::CCC_Cert(const _CCC_Cert* cert)
    : kind(cert->kind),
      serial(cert->serial),
      unique_id(cert->unique_id),
      not_after(cert->not_after),
      common_name(textOf(cert->common_name)),
      given_name(textOf(cert->given_name)),
      surname(textOf(cert->surname)),
      pem(textOf(cert->pem)),
      x509(cert->x509),
      issuer_serial(cert->issuer_serial),
      issuer_common_name(textOf(cert->issuer_common_name)),
      issuer_given_name(textOf(cert->issuer_given_name)),
      issuer_surname(textOf(cert->issuer_surname))
{
    // The text fields are copied and the X509 gets its own reference, so the source record may be
    // freed right after.
    cccX509_incref(x509);
    cccIncCertCnt();
}

CCC_Cert::~CCC_Cert()
{
    cccX509_decref(x509);
    cccDecCertCnt();
}

CCC_Key::CCC_Key() : pkey(nullptr)
{
    cccIncKeyCnt();
}

CCC_Key::CCC_Key(const _CCC_Key* key) : pem(textOf(key->pem)), pkey(key->pkey)
{
    cccEVP_PKEY_incref(pkey);
    cccIncKeyCnt();
}

CCC_Key::~CCC_Key()
{
    cccEVP_PKEY_decref(pkey);
    cccDecKeyCnt();
}

CCC_Pair::CCC_Pair(const _CCC_Pair* pair)
    : cert(std::make_shared<CCC_Cert>(pair->cert)), key(std::make_shared<CCC_Key>(pair->key))
{
}

CCC_CA::CCC_CA(const _CCC_CA* ca)
    : crl(std::make_shared<CCC_CRL>(textOf(ca->crl_text))), cert(std::make_shared<CCC_Cert>(ca->cert))
{
    // The key is optional and stays null when the record has none.
    if (ca->key != nullptr)
        key = std::make_shared<CCC_Key>(ca->key);
    size_t count = 0;
    for (const _CCC_Pair* pair = ca->pairs; pair != nullptr; pair = pair->next)
        ++count;
    // The list is counted first so the vector is sized once; the pairs keep the list's order.
    pairs.resize(count);
    size_t i = 0;
    for (const _CCC_Pair* pair = ca->pairs; pair != nullptr; pair = pair->next)
        pairs[i++] = std::make_shared<CCC_Pair>(pair);
}

CJyError cccDecodeKey(const std::string& pem, EVP_PKEY** out, const std::string& passPhrase)
{
    return decodePem(FXLOC, pem, out, "Couldn't parse supplied private key", [&passPhrase](BIO* bio) {
        // The const_cast only passes the phrase through the void* userdata; password_cb only reads
        // it.
        return PEM_read_bio_PrivateKey(bio, nullptr, password_cb, const_cast<std::string*>(&passPhrase));
    });
}

CJyError cccDecodeCert(const std::string& pem, X509** out)
{
    return decodePem(FXLOC, pem, out, "Couldn't parse supplied certificate",
                     [](BIO* bio) { return PEM_read_bio_X509(bio, nullptr, nullptr, nullptr); });
}

CJyError cccDecodeCertReq(const std::string& pem, X509_REQ** out)
{
    return decodePem(FXLOC, pem, out, "Couldn't parse supplied certificate sign request",
                     [](BIO* bio) { return PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr); });
}

CJyError cccDecodeCert(const X509* x509, std::shared_ptr<CCC_Cert>* out)
{
    // ccc_decode_cert reads the certificate and adds a reference. CCC_Cert takes a reference of
    // its own before the record is freed below, and the caller's reference is untouched.
    _CCC_Cert* cert = ccc_decode_cert(const_cast<X509*>(x509));
    if (cert == nullptr)
        return FXErrorUtil::ErrorInt(FXLOC, 1, "Couldn't decode certificate contents");
    *out = std::make_shared<CCC_Cert>(cert);
    ccc_free_cert(cert);
    return CJyError::Success();
}

CJyError cccParseCert(const std::string& pem, std::shared_ptr<CCC_Cert>* out)
{
    return KwGuardEntry("cccParseCert", KwEntryError{"cccParseCert", false, 1}, [&]() -> CJyError {
        _CCC_Cert* cert = ccc_parse_cert(pem.c_str());
        if (cert == nullptr)
            return FXErrorUtil::ErrorInt(FXLOC, 1, "Couldn't parse certificate contents");
        *out = std::make_shared<CCC_Cert>(cert);
        ccc_free_cert(cert);
        return CJyError::Success();
    }, CccEntryLog());
}

CJyError cccParseKey(const std::string& pem, std::shared_ptr<CCC_Key>* out)
{
    return KwGuardEntry("cccParseKey", KwEntryError{"cccParseKey", false, 1}, [&]() -> CJyError {
        _CCC_Key* key = ccc_parse_key(pem.c_str());
        if (key == nullptr)
            return FXErrorUtil::ErrorInt(FXLOC, 1, "Couldn't parse private key contents");
        *out = std::make_shared<CCC_Key>(key);
        ccc_free_key(key);
        return CJyError::Success();
    }, CccEntryLog());
}

CJyError cccParseCertReq(const std::string& pem, std::string* out)
{
    return KwGuardEntry("cccParseCertReq", KwEntryError{"cccParseCertReq", false, 1}, [&]() -> CJyError {
        X509_REQ* request = nullptr;
        CJyError error = cccDecodeCertReq(pem, &request);
        if (error.IsError())
            return error.Push(FXLOC);
        X509_NAME* subject = X509_REQ_get_subject_name(request);
        if (subject == nullptr) {
            X509_REQ_free(request);
            return FXErrorUtil::ErrorErrNo(FXLOC, EINVAL, "Sign request doesn't have a subject in it");
        }
        char givenName[128];
        // Finds the first givenName entry; a missing one gives -1, and the text is cut to fit the
        // 128-byte buffer.
        int length = X509_NAME_get_text_by_NID(subject, NID_givenName, givenName, sizeof givenName);
        // The request is freed before the result is checked; givenName is a local copy, so it
        // outlives the request.
        X509_REQ_free(request);
        if (length < 0)
            return cccGetSSLErrors().Push(FXLOC, "Couldn't find givenName in certificate sign request");
        *out = givenName;
        return CJyError::Success();
    }, CccEntryLog());
}

CJyError cccParsePair(const std::string& certPem, const std::string& keyPem, std::shared_ptr<CCC_Pair>* out)
{
    return KwGuardEntry("cccParsePair", KwEntryError{"cccParsePair", false, 1}, [&]() -> CJyError {
        *out = std::make_shared<CCC_Pair>();
        (*out)->cert = std::make_shared<CCC_Cert>();
        (*out)->key = std::make_shared<CCC_Key>();
        CJyError error = cccParseCert(certPem, &(*out)->cert);
        if (error.IsError())
            return error.Push(FXLOC);
        error = cccParseKey(keyPem, &(*out)->key);
        if (error.IsError())
            return error.Push(FXLOC);
        return CJyError::Success();
    }, CccEntryLog());
}
