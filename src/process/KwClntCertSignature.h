#pragma once
// Verification of data signed by a certificate authority of the certificate store.
//
// The management server signs the SHA-256 digest of data with the private key of one of its
// authorities and ships a signature blob with it: an EBML message of
//   1  unsigned integer  magic 0x2020CEDE
//   2  unsigned integer  serial number of the signing authority's certificate (not 0)
//   3  text with NUL     GUID of the management server that owns the authority
//   4  binary            the signature block, exactly as long as the authority key's modulus
// (other elements are skipped). The block, opened with the authority's public key under ANSI
// X9.31 padding, holds the 32-byte digest followed by 0x34, X9.31's identifier of SHA-256.
//
// It lives above the certificate layer because it reads the EBML encoding of this area.
#include <atomic>
#include <ctime>

#include "foundation/CJyError.h"
#include "foundation/KwExport.h"

extern "C" {

// Verifies the blob over length bytes of data with the store's authority whose certificate has
// the blob's serial and whose issuer surname is the blob's GUID, into *valid: true when the block
// holds the data's digest and 0x34, false otherwise (a success as well). Any error leaves *valid
// alone.
//
// When no authority matches, the store's authorities are looked up a second time; before that,
// when more than 900 seconds have passed since the process last did so, the local communications
// service is asked to refresh them ({"get_certs": "1"}, no answer awaited) and the call sleeps 30
// seconds. Two threads that miss at the same moment may both ask.
//
// Failures: the parser's error with "Couldn't parse EBML signature blob"; integer-family 1
// "Signature is corrupt: invalid magic 0x%08x", "...: no CA S/N found", "...: no NS GUID found",
// "...: no signature blob found" (checked in this order); cccLoadCerts's error with "Couldn't
// load certificates from the store"; cccSendToKWD's error with "Couldn't notify KWD update CA
// certificates" (the refresh time is then left as it was); integer-family 1 "Couldn't find CA
// certificate with serial %d for NS %s", "Can't find public key CA with serial %d", "Public key
// in CA certificate with serial %d is not of RSA type", "Couldn't initialize RSA", "Invalid size
// of encoded signature %d", "Couldn't decrypt signature block with RSA". A negative length, a
// null pointer with a positive length or a null valid is Win32-family 87.
KW_EXPORT CJyError cccVerifySignature(const void* data, int length, const void* blob, int blobLength, bool* valid);

}

// Process-wide state and seams of the verification, for tests.
struct KwClntCertSignatureTest {
    // The time of the last refresh request to the local service (0: none yet).
    static std::atomic<time_t>& lastCertPullTime();
    // How long a call sleeps after a refresh request, in milliseconds (30,000).
    static int sleepMilliseconds;
};
