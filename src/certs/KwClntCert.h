#pragma once
// Certificate, key, certificate-pair and authority records, in two forms.
//
// The plain records (_CCC_Cert, _CCC_Key, _CCC_Pair, _CCC_CA) are heap structures and singly
// linked lists released by the ccc_free_ functions. The shared records (CCC_Cert, CCC_Key,
// CCC_Pair, CCC_CA) are held through std::shared_ptr; each is built by copying a plain record
// and holds a reference of its own on the TLS library handle inside it, so the plain record may
// be freed as soon as the shared one exists. Live CCC_Cert and CCC_Key records are counted, which
// keeps the certificate layer's locks until the last of them is gone.
//
// Reading a certificate: serial from the certificate's serial number (-1 when it does not fit a
// long integer); subject commonName, givenName, surname and x500UniqueIdentifier (a decimal
// integer, 0 when absent); issuer commonName, givenName, surname and serialNumber (a decimal
// integer, 0 when absent); a later entry of the same attribute wins, and an entry that will not
// convert to UTF-8 contributes nothing. kind is 1 for the commonNames "Tarnwell Systems Built-in
// Certificate" and "Tarnwell Systems Built-in CA", 2 for "NexCell Certificate" and "NexCell CA",
// 3 otherwise. not_after is the end of validity in seconds since 1970 UTC, from a UTCTime
// (YYMMDDhhmm[ss], years 50-99 being 19YY) or a GeneralizedTime (four-digit year); it is
// clamped to the 32-bit range, so an end after 2038-01-19 03:14:07 UTC reads as INT32_MAX.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "foundation/CJyError.h"
#include "foundation/KwExport.h"
#include "certs/CCC_CRL.h"

struct _CCC_Cert {
    // 1 built-in, 2 installation-domain, 3 any other certificate or authority.
    int32_t kind;
    int32_t serial;
    int32_t unique_id;
    // End of validity, seconds since 1970-01-01 00:00 UTC.
    int32_t not_after;
    char* common_name;
    char* given_name;
    // The GUID of the management server the certificate belongs to.
    char* surname;
    // The serial number of the issuing authority (its name's serialNumber).
    int32_t issuer_serial;
    char* issuer_common_name;
    char* issuer_given_name;
    char* issuer_surname;
    // The PEM text the record was parsed from; null when built from a handle.
    char* pem;
    // One reference held.
    X509* x509;
};

struct _CCC_Key {
    char* pem;
    // One reference held.
    EVP_PKEY* pkey;
};

// A client certificate with its private key; an authority's list is sorted by serial.
struct _CCC_Pair {
    _CCC_Cert* cert;
    _CCC_Key* key;
    _CCC_Pair* next;
};

struct _CCC_CA {
    _CCC_Cert* cert;
    // Usually null.
    _CCC_Key* key;
    _CCC_Pair* pairs;
    // The authority's crl.txt text, or null.
    char* crl_text;
    // Its revoked ranges (sorted by first) and their number.
    ccc_snr* revoked;
    int32_t revoked_count;
    _CCC_CA* next;
};

// A new record for the certificate, holding a reference of its own (the caller keeps its own);
// null for a null handle or when memory runs out.
_CCC_Cert* ccc_decode_cert(X509* x509);
// A new record from the first certificate of a NUL-terminated PEM text, pem holding a copy of
// the text; null when no certificate can be read.
_CCC_Cert* ccc_parse_cert(const char* pem);
// A new record from a PEM private key, opened with the instance's store pass phrase and then
// with the built-in one (an unprotected key opens at once); null when neither opens it.
_CCC_Key* ccc_parse_key(const char* pem);
// Release a record with its texts and handle reference; null is ignored.
void ccc_free_cert(_CCC_Cert* cert);
void ccc_free_key(_CCC_Key* key);
// Releases the authority with its certificate, key, CRL text, ranges and every pair.
void ccc_free_ca(_CCC_CA* ca);
// Releases every authority of the list.
void ccc_free_certs(_CCC_CA* first);
// Add or drop one reference on a handle; null is ignored.
void cccX509_incref(X509* x509);
void cccX509_decref(X509* x509);
void cccEVP_PKEY_incref(EVP_PKEY* pkey);
void cccEVP_PKEY_decref(EVP_PKEY* pkey);

class CCC_Cert {
public:
    // An empty record (kind 0, no handle), counted as live.
    CCC_Cert();
    // A copy of the plain record, with a reference of its own on its handle.
    explicit CCC_Cert(const _CCC_Cert* cert);
    ~CCC_Cert();
    CCC_Cert(const CCC_Cert&) = delete;
    CCC_Cert& operator=(const CCC_Cert&) = delete;

    int32_t kind;
    int32_t serial;
    int32_t unique_id;
    int32_t not_after;
    std::string common_name;
    std::string given_name;
    std::string surname;
    std::string pem;
    X509* x509;
    int32_t issuer_serial;
    std::string issuer_common_name;
    std::string issuer_given_name;
    std::string issuer_surname;
};

class CCC_Key {
public:
    // An empty record, counted as live.
    CCC_Key();
    explicit CCC_Key(const _CCC_Key* key);
    ~CCC_Key();
    CCC_Key(const CCC_Key&) = delete;
    CCC_Key& operator=(const CCC_Key&) = delete;

    std::string pem;
    EVP_PKEY* pkey;
};

class CCC_Pair {
public:
    CCC_Pair() = default;
    // New records from the node's certificate and key, both of which must be present.
    explicit CCC_Pair(const _CCC_Pair* pair);

    std::shared_ptr<CCC_Cert> cert;
    std::shared_ptr<CCC_Key> key;
};

// Copies share the list, certificate, key and pairs.
class CCC_CA {
public:
    // The list from the plain record's crl_text (empty when null; its parsed ranges are not
    // copied), the certificate, the key when there is one, and one pair per node in list order.
    explicit CCC_CA(const _CCC_CA* ca);

    std::shared_ptr<CCC_CRL> crl;
    std::shared_ptr<CCC_Cert> cert;
    std::shared_ptr<CCC_Key> key;
    std::vector<std::shared_ptr<CCC_Pair>> pairs;
};

// Read one private key, certificate or signing request from a PEM text. The key is opened with
// passPhrase (at most the library's buffer size minus one bytes of it). A failure gives the TLS
// library's queued errors with "Couldn't allocate new BIO", "Couldn't parse supplied private
// key", "Couldn't parse supplied certificate" or "Couldn't parse supplied certificate sign
// request" pushed; the out value then holds what the library returned (null).
CJyError cccDecodeKey(const std::string& pem, EVP_PKEY** out, const std::string& passPhrase);
CJyError cccDecodeCert(const std::string& pem, X509** out);
CJyError cccDecodeCertReq(const std::string& pem, X509_REQ** out);
// A new shared record of the certificate into *out; integer-family 1 "Couldn't decode
// certificate contents" when none can be made.
CJyError cccDecodeCert(const X509* x509, std::shared_ptr<CCC_Cert>* out);

extern "C" {

// A new shared record from a PEM text into *out (unchanged on failure): integer-family 1
// "Couldn't parse certificate contents" / "Couldn't parse private key contents".
KW_EXPORT CJyError cccParseCert(const std::string& pem, std::shared_ptr<CCC_Cert>* out);
KW_EXPORT CJyError cccParseKey(const std::string& pem, std::shared_ptr<CCC_Key>* out);
// The givenName of a signing request's subject (at most 127 bytes) into *out. A request
// without a subject gives errno-family EINVAL "Sign request doesn't have a subject in it", one
// without a givenName the queued errors with "Couldn't find givenName in certificate sign
// request".
KW_EXPORT CJyError cccParseCertReq(const std::string& pem, std::string* out);
// A new pair with empty records into *out, then the certificate and, when that parsed, the key;
// a failure keeps the pair with what was parsed and gives that step's error.
KW_EXPORT CJyError cccParsePair(const std::string& certPem, const std::string& keyPem,
                                std::shared_ptr<CCC_Pair>* out);

}
