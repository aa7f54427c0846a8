#pragma once
// One-block RSA encryption to a peer's certificate and decryption with the own private key, with
// PKCS#1 v1.5 padding; the network session exchanges its data keys through them. Cipher text is
// exactly as long as the key's modulus, in the byte order the TLS library writes it.
#include <vector>

#include "foundation/CJyError.h"
#include "foundation/KwExport.h"

extern "C" {

// Encrypts plain with the public key of the certificate (an X509*; the caller keeps it) into
// *out, which then holds exactly modulus-size bytes; at most modulus size - 11 plain bytes are
// taken. Failures are integer-family 1: "Can't find public key in passed x509" (also for a null
// certificate), "Public key in the supplied certificate is not of RSA type", "Source data is too
// big: <length>><modulus size>-11", "RSA encryption failed". A null out is Win32-family 87. *out
// may have been resized when the encryption itself fails.
KW_EXPORT CJyError cccRSAEncrypt(const void* x509, const std::vector<unsigned char>& plain,
                                 std::vector<unsigned char>* out);
// Decrypts cipher, exactly modulus-size bytes, with the private key (an EVP_PKEY*; the caller
// keeps it) into *out, which then holds the plain bytes only. Failures are integer-family 1:
// "Could't convert pkey to RSA object" for a null or non-RSA key, "Source data is of incorrect
// size: <length> instead of <modulus size>", "RSA decryption failed" (also for cipher text made
// with another key). A null out is Win32-family 87.
KW_EXPORT CJyError cccRSADecrypt(const void* pkey, const std::vector<unsigned char>& cipher,
                                 std::vector<unsigned char>* out);

}
