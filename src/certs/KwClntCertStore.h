#pragma once
// The certificate store on disk and its process-wide cache.
//
// The store is the directory "certificates" under the instance's configuration directory (value
// "sConfigDir" of section "Base", else "dBASEHOME"; read once per process and kept; the empty
// text while no instance is in focus). Under it:
//   cacert.pem, nexcell_cert.pem, nexcell_key.pem     the installation-domain authority
//   <CA name>/crl.txt                                 the authority's revocation list
//   <CA name>/<serial>/cacert.pem, cakey.pem          one generation of the authority
//   <CA name>/<issuer serial>/<serial>_cert.pem, _key.pem   its client certificates and keys
//   timestamp                                         the change stamp, rewritten by every change
// The CA name is the surname of the CA certificate. Files are replaced by one rename of a
// temporary file beside them; key files end at mode 0600.
//
// The cache holds the authorities of the last refresh. A refresh reads the store from disk when
// the process runs as root, when "ORVANTA_USER" names a user other than root, or when the
// anti-chatter setting is on; otherwise it asks the local service. It is skipped while the store's
// change stamp equals the one recorded; a stamp younger than 3 seconds is not recorded.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/CJyError.h"
#include "foundation/KwExport.h"
#include "certs/KwClntCert.h"

// Creates the empty cache / destroys it with every authority (nothing when it was never made).
// Run by the layer's set-up and teardown.
void cccInitCache();
void cccFreeCache();

// The configuration directory into *out. Integer-family 1 "Couldn't get name of Config directory
// from registry" when the focused instance has neither value (nothing is kept then).
CJyError cccGetConfigDir(std::string* out);
// Replaces the file at path with content through a temporary file "<path>.<n>" (the first n from
// 1 to 1000 whose name is free) and one rename, retried for 30 seconds. A private file's
// temporary is created with mode 0600 and never through a link.
CJyError cccWriteFile(const std::string& path, const std::string& content, bool privateFile = false);
// Creates the directory and its missing parents (mode 0777 before the umask); an existing entry
// of that name is success.
CJyError mkdir1(const std::string& path);
// Deletes the directory with everything below it: each level's files, then its subdirectories,
// then the directory; the first failure stops it.
CJyError rmDir(const std::string& path);
// The file's text up to its first NUL into *out (unchanged for an empty file).
CJyError loadFile(const std::string& path, std::string* out);
// Whether the PEM certificate in the file has reached its end of validity.
CJyError isCertExpired(const std::string& path, bool* expired);
// Refreshes the cache when the store changed (see above).
CJyError refreshCache();
// The management-server reconciliation mode: never on in this library.
bool isNSCCMode();
// Applies the X.509 revocation lists of the store's CA names to the cache; runs only in the
// reconciliation mode.
void cccReconcileCerts(const std::string& configDir);

extern "C" {

// The store paths of the certificate, and of its key where its row has one (keyPath may be NULL
// and is left alone otherwise). Built-in certificates and CA names that are no directory name
// (".", "..", or holding '/') give integer-family 1.
KW_EXPORT CJyError cccGetCertFileName(const CCC_Cert& cert, std::string* certPath, std::string* keyPath);
// Stores the certificate and, when keyPem is not empty and its row has a key path, the key;
// files whose content is already equal are left alone, and the change stamp is rewritten only
// when a file was written.
KW_EXPORT CJyError cccSaveCert(const std::string& certPem, const std::string& keyPem);
// Reads an export file into *out (its previous parts released); integer-family 1 with the
// reader's text on failure.
KW_EXPORT CJyError cccImportCerts(const std::string& path, CCC_CA* out);
// Whether the real or the effective user id is root.
KW_EXPORT bool cccHaveAdminRights();
// Refreshes the cache when needed and replaces *out with copies of the authorities whose CA
// certificate has not expired, without their expired pairs and, for ordinary authorities and a
// non-empty clientName, without the pairs whose common name and given name both differ from it
// (any ASCII case). With onlyWithPairs an authority left without pairs is left out.
KW_EXPORT CJyError cccLoadCerts(std::vector<CCC_CA>* out, const char* clientName, bool onlyWithPairs);
// Empties the cache and forgets its change stamp, so that the next load reads everything again.
KW_EXPORT CJyError cccClearCertCache();
// Whether the first cached authority with the CA name lists the serial (false when none has it).
KW_EXPORT CJyError cccIsRevoked(const std::string& caName, int serial, bool* revoked);
// The crl.txt text of the first cached authority with the CA name into *out (unchanged when none
// has it).
KW_EXPORT CJyError cccLoadCRL(const std::string& caName, std::string* out);
// Replaces the authority's crl.txt with text, unless a cached authority of that name has it
// already, and rewrites the change stamp.
KW_EXPORT CJyError cccSaveCRL(const std::string& caName, const std::string& text);
// Appends the serial to the authority's crl.txt (nothing when its directory is missing).
KW_EXPORT CJyError cccAddToCRL(const std::string& caName, int serial);

}

// Test-only: the number of cached authorities (-1 when there is no cache), and an authority
// put into it.
int cccCacheSizeForTest();
void cccCacheAddForTest(const CCC_CA& ca);

// Seams and views of the cache, for tests.
struct KwClntCertStoreTest {
    // A copy of the cache as it stands.
    static std::vector<CCC_CA> cacheCopy();
    // The recorded change stamp.
    static int32_t cacheTime();
    // Forgets the kept configuration directory.
    static void resetConfigDir();
    // The exchange with the local service (cccSendToKWD).
    static CJyError (*sendToKWD)(const std::map<std::string, std::string>& request,
                                 std::map<std::string, std::string>* answer);
};
