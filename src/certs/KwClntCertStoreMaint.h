#pragma once
// Maintenance of the certificate store on disk (see KwClntCertStore.h for its layout): pruning
// expired certificates and whole authorities, applying an export text and moving the store
// aside. Nothing inside the library calls these; the installation's other programs do. None
// touches the process's certificate cache.
#include <string>

#include "foundation/CJyError.h"
#include "foundation/KwExport.h"

// Integer-family 1 "Invalid CA name [%s]" unless name can stand as one directory name of the
// store: not "." or "..", no '/' or NUL byte, and not empty unless allowEmpty.
CJyError cccCheckCAName(const FXCodeLocation& location, const std::string& name, bool allowEmpty);
// The configuration directory into *out, as cccGetConfigDir gives it; integer-family 1
// "Couldn't find the configuration directory" when that is the empty text (no instance in
// focus), so that no operation reaches "/certificates" at the root of the file system.
CJyError cccGetStoreConfigDir(std::string* out);

extern "C" {

// Deletes every generation of an authority whose CA certificate has expired, whole, and every
// expired client certificate "<n>_cert.pem" with its "<n>_cert.pem.conf" and "<n>_key.pem".
// What cannot be tested or deleted is logged and the pass goes on; the store root, the
// revocation lists and the change stamp are left alone. Fails only without a configuration
// directory.
KW_EXPORT CJyError cccPruneCerts();
// Saves the CA certificate (without a key) and then the client certificate with its private key
// found in text: the first two CERTIFICATE blocks (the self-issued one of the first being the CA
// certificate, else the second) and the first RSA PRIVATE KEY or ENCRYPTED PRIVATE KEY block.
// A missing block saves nothing.
KW_EXPORT CJyError cccApplyTempCerts(const std::string& text);
// Renames the store directory to the first of "certificates.bak.1" to ".bak.127" that the
// rename accepts; errno-family "Couldn't move directory %s out of the way" when none does.
KW_EXPORT CJyError cccRmCertDir();
// Removes the generation certificates/<caName>/<serial>, and the authority's directory when
// nothing else is left in it; serial 0 removes the authority's directory with everything in it.
// What does not exist counts as removed. The empty CA name is refused.
KW_EXPORT CJyError cccPruneCA(const std::string& caName, int serial);

}
