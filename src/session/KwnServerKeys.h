#pragma once
// The data keys agreed inside a TLS channel, shared by both session classes: the opening of the
// half a peer sealed for this side, and the accepting side's own half.
#include <string>
#include <vector>

#include "crypto/KwcBlockCipher.h"
#include "foundation/CJyError.h"

// The peer's half of the key material: the hexadecimal text blobHex decrypted with the private
// key pkey (null: none) into *theirs, as long as it came. On failure the decryption's error, with
// nothing of the half kept.
CJyError KwnOpenSealedKeyHalf(const void* pkey, const std::string& blobHex, std::vector<unsigned char>* theirs);

// From theirs (the client's half, already decrypted and made exactly 64 bytes): 64 fresh random
// bytes sealed for the client's certificate x509 into *sealedHex (lower-case hexadecimal), and
// the two ciphers of the material (their byte XOR own byte): *send with bytes 0 to 31, *receive
// with bytes 32 to 63, both new and the caller's. theirs is wiped in every case. On failure (the
// sealing's error) nothing is made.
CJyError KwnMakeServerDataKeys(const void* x509, std::vector<unsigned char>& theirs, std::string* sealedHex,
                               KwcBlockCipher** send, KwcBlockCipher** receive);
