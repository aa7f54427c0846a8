#pragma once
// The key wrap of RFC 3394 over any block cipher, with the RFC's default initial value (half a
// block of 0xA6 bytes) and a padding that this system always adds before wrapping.
//
// Half block h = half the cipher's block size (8 bytes for AES, the 64-bit blocks of the RFC).
// The key data of n bytes is extended by p bytes of value p, 1 <= p <= h, to the next multiple of
// h strictly above n (a key already a multiple of h gets a whole half block), and the wrapped data
// is h * (n / h + 2) bytes: the final A register followed by the wrapped, padded key data.
// Failures throw KwException with error number -1.
#include "crypto/KwcBucket.h"

class KwcBlockCipher;

class KwcKeyWrap {
public:
    // Keeps the cipher, which it does not own: the caller keeps it alive and keyed while it uses
    // this object. A null cipher throws "NULL block cipher passed as input.".
    explicit KwcKeyWrap(KwcBlockCipher* cipher);

    // The padded, wrapped key data. Throws when the cipher has no key.
    KwcBucket wrap(const KwcBucket& data);
    // The key data with its padding removed. A length that is not a multiple of h throws before
    // any decryption; a wrong key or damaged data throws "Incorrect wrapping key" or "Failed to
    // unwrap key data: padding check failed.". The caller's data is never changed.
    KwcBucket unWrap(const KwcBucket& data);

private:
    KwcBlockCipher* cipher;
};
