#pragma once
// An authority's revocation list kept as a signed X.509 CRL (version 2) in PEM form, in the file
// crl.pem of the authority's directory of the certificate store, beside its text list crl.txt.
//
// A new list is issued by the authority's CA certificate, valid from its making for one day
// (nextUpdate = thisUpdate + 86400 seconds), and carries the CRL Number 1; each entry holds the
// revoked serial and the time it was added, without extensions. Extending a list keeps its times
// and number. Every write sorts the entries by serial, signs with the authority's private key and
// SHA-512, and replaces the file through a temporary file beside it and one rename, so that a
// failed write leaves the previous file. A file that does not parse reads as no list.
//
// Handles handed out belong to the caller (X509_CRL_free, X509_free, EVP_PKEY_free). Failures
// of the TLS library carry its queued error texts with the step's text pushed onto them.
// Nothing here locks: two writers extending one authority's list at once may lose an addition.
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "foundation/CJyError.h"

class CCRLX509 {
public:
    CCRLX509() = delete;

    // The CRL in the file into *crl; NULL (and success) when the file does not exist or does not
    // parse. Errors: "Couldn't check existence of CRL file name %s", "Couldn't read CRL file %s".
    static CJyError readCRL(const std::string& path, X509_CRL** crl);
    // A new empty list into *crl, issued by caCert's subject when caCert is not NULL; *crl is
    // NULL on failure.
    static CJyError newCRL(X509* caCert, X509_CRL** crl);
    // Adds an entry for serial dated now; a serial listed already is listed again.
    static CJyError addToCRL(int serial, X509_CRL* crl);
    // <configuration directory>/certificates/<caName>/crl.pem; the empty text when there is no
    // configuration directory or caName is "." or ".." or holds '/' (or a NUL byte).
    static std::string getCRLX509FileName(const std::string& caName);
    // The revoked serials of the authority's crl.pem, one "%ld\n" line each in the file's order,
    // into *text (emptied first; left empty when there is no file or it does not parse).
    static CJyError readCRL(const std::string& caName, std::string* text);
    // Sorts, signs with key and SHA-512 and writes the CRL to path. Without a key, or when the
    // library refuses it: "Couldn't sign CRL file".
    static CJyError saveCRL(X509_CRL* crl, const std::string& path, EVP_PKEY* key);
    // The private key and CA certificate of the first usable authority (unexpired CA certificate
    // with at least one unexpired client pair) whose CA name is caName, each with one new
    // reference; either out may be NULL, and an authority without a key leaves *key alone.
    // Integer-family 1 "Couldn't find the Varizuzod's CA Certificate" when none matches.
    static CJyError getCACertInfo(const std::string& caName, EVP_PKEY** key, X509** caCert);
    // Replaces the authority's crl.pem by a new list of every serial of the crl.txt text (each
    // range enumerated). A text naming more than 65536 serials is refused (integer-family 1,
    // "Couldn't parse CRL text: ...") and the file is left as it was.
    static CJyError saveCRL(const std::string& text, const std::string& caName);
    // Adds serial to the authority's crl.pem, starting a new list when there is none.
    static CJyError addToCRL(int serial, const std::string& caName);
};
