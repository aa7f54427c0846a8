#pragma once
// The data scrambler: turns bytes into a self-contained scrambled message and back, under the
// scrambler key that every peer shares (a setting with a built-in default, see KwcKeySettings),
// so that data is not readable on the wire or on disk without agreeing on a key first.
//
// A message of n bytes scrambled in one call is 8 + (n rounded up to whole 8-byte blocks) + 8
// bytes, at most n + 23:
//   offset 0   the method byte 0x00
//   offset 1   IV bytes 0 to 6, random; IV byte 7 is not sent: it is the XOR of bytes 0, 2, 4, 6
//   offset 8   the data by KwcBlowfish::encCBC61 under that IV, the last block zero-padded
//   then       one Blowfish block in ECB: the CRC-32 register of the data (reflected IEEE 802.3,
//              started at 0xFFFFFFFF, not inverted) most significant byte first, the number of
//              data bytes in the last enciphered block (1 to 8), three random bytes.
//
// A message may be scrambled in several calls, all but the last with final false and a multiple
// of 8 bytes; the descrambling side splits the scrambled bytes at multiples of 8 so that its final
// call gets the trailer with at least one enciphered block. A failed call leaves the scrambler
// inside the message: discard it or call reset(). Failures throw KwException with error number
// -1. One scrambler belongs to one thread; users build one per message.
#include <cstdint>

#include "crypto/KwcBlockCipher.h"
#include "crypto/KwcBucket.h"

class KwcScrambler {
public:
    // Builds the Blowfish cipher (loading the crypto library when needed) and keys it with the
    // scrambler key; the cipher's and the setting's exceptions propagate.
    KwcScrambler();
    KwcScrambler(const KwcScrambler&) = delete;
    KwcScrambler& operator=(const KwcScrambler&) = delete;

    // The next call starts a new message.
    void reset();

    // Scrambles length bytes into out and returns the bytes written, which continue the message
    // (a header first at a message start, a trailer after the data when final). length 0 writes
    // nothing. outLength must be at least length + 24.
    int scramble(const void* data, int length, void* out, int outLength, bool final);
    // Descrambles length bytes into out and returns the data bytes written. outLength must be at
    // least length. A damaged message throws "Scrambled data is corrupt: ...".
    int descramble(const void* data, int length, void* out, int outLength, bool final);

    // One whole message each way; an empty input gives an empty result.
    KwcBucket scramble(const KwcBucket& data);
    KwcBucket descramble(const KwcBucket& data);

private:
    // Starts a message: a new CRC register and the IV, whose byte 7 is derived from the others.
    void start(const unsigned char* ivBytes);

    bool firstCall;
    uint32_t crc;
    KwcBucket IV;
    KwcBlowfish cipher;
};
