/*
 * Scrambles and descrambles one message at a time with a Blowfish cipher keyed from the shared
 * scrambler key. firstCall and crc carry the message across calls: the first scramble call draws a
 * random IV and writes the header, every call adds CBC-enciphered data and folds its plaintext
 * into the CRC, and the final call appends the ECB trailer and resets. descramble mirrors this,
 * taking the IV from the header on its first call and checking the count and CRC of the trailer on
 * the final one.
 */
#include "crypto/KwcScrambler.h"

#include <cstring>
#include <string>

#include "crypto/Kwc.h"
#include "crypto/KwcKeySettings.h"
#include "crypto/KwcScratch.h"
#include "foundation/KwException.h"

namespace {

const int kBlock = 8;
const int kHeader = 8;
const int kTrailer = 8;
const unsigned char kMethod = 0x00;

[[noreturn]] void fail(const char* function, const char* message)
{
    throw KwException(function, message, __FILE__, __LINE__, -1);
}

using Block = KwcScratch<kBlock>;

}  // namespace

KwcScrambler::KwcScrambler() : firstCall(true), crc(0)
{
    KwcBucket key = KwcKeySettings::scramblerKey();
    cipher.setKey(key.data(), key.size());
}

void KwcScrambler::reset()
{
    firstCall = true;
}

void KwcScrambler::start(const unsigned char* ivBytes)
{
    crc = 0xFFFFFFFF;
    IV = KwcBucket(ivBytes, kBlock);
    unsigned char* iv = IV.data();
    // Byte 7 is derived rather than sent: with bytes 0, 2, 4, 6 of 0x01, 0x02, 0x04, 0x08 it
    // becomes 0x0F.
    iv[7] = static_cast<unsigned char>(iv[0] ^ iv[2] ^ iv[4] ^ iv[6]);
    cipher.setIV(IV);
    firstCall = false;
}

int KwcScrambler::scramble(const void* data, int length, void* out, int outLength, bool final)
{
    const char* function = "KwcScrambler::scramble";
    if (length == 0)
        return 0;
    if (data == nullptr)
        fail(function, "Cannot scramble data: NULL data passed as input.");
    if (length < 0)
        fail(function, "Cannot scramble data: Negative data length passed as input.");
    // Compared in long long so length + 23 cannot overflow for lengths near INT_MAX; the largest
    // output is length + 23 (8 header, up to 7 padding, 8 trailer).
    if (out == nullptr || static_cast<long long>(outLength) <= static_cast<long long>(length) + 23)
        fail(function, "Cannot scramble data: Destination buffer should be at least 24 bytes longer than the source one.");
    // A piece other than the last must end on a block boundary: the zero padding of a partial
    // block would otherwise land inside the message and make it unreadable.
    if (!final && length % kBlock != 0)
        fail(function, "Cannot scramble data: Every piece but the last must be a multiple of 8 bytes long.");

    unsigned char* target = static_cast<unsigned char*>(out);
    int written = 0;
    if (firstCall) {
        Block iv;
        Kwc::getRand(iv.bytes, kBlock);
        start(iv.bytes);
        target[0] = kMethod;
        // Only IV bytes 0 to 6 travel; the receiver's start recomputes byte 7.
        std::memcpy(target + 1, IV.data(), kHeader - 1);
        written = kHeader;
    }
    written += cipher.encCBC61(data, target + written, length);
    // The CRC covers the plaintext and carries over from earlier pieces.
    Kwc::crc32(data, length, &crc);
    if (!final)
        return written;

    Block trailer;
    trailer.bytes[0] = static_cast<unsigned char>(crc >> 24);
    trailer.bytes[1] = static_cast<unsigned char>(crc >> 16);
    trailer.bytes[2] = static_cast<unsigned char>(crc >> 8);
    trailer.bytes[3] = static_cast<unsigned char>(crc);
    // Bytes used in the last block: length 13 gives 5, length 16 gives 8. Earlier pieces are whole
    // blocks, so this call's length decides it.
    trailer.bytes[4] = static_cast<unsigned char>((length - 1) % kBlock + 1);
    Kwc::getRand(trailer.bytes + 5, 3);
    written += cipher.encECB(trailer.bytes, target + written, kTrailer);
    reset();
    return written;
}

int KwcScrambler::descramble(const void* data, int length, void* out, int outLength, bool final)
{
    const char* function = "KwcScrambler::descramble";
    if (length == 0)
        return 0;
    if (data == nullptr)
        fail(function, "Cannot descramble data: NULL data passed as input.");
    if (out == nullptr || outLength < length)
        fail(function, "Cannot descramble data: Destination buffer should be as big as the source one.");
    // The first call carries the 8-byte header and the final one the 8-byte trailer; at least one
    // byte beyond them must remain.
    const int overhead = (final ? kTrailer : 0) + (firstCall ? kHeader : 0);
    if (length <= overhead)
        fail(function, "Cannot descramble data: It's too short.");

    const unsigned char* source = static_cast<const unsigned char*>(data);
    if (firstCall) {
        if (source[0] != kMethod)
            fail(function, "Scrambled data is corrupt: unrecognized scrambling method.");
        Block iv;
        std::memcpy(iv.bytes, source + 1, kHeader - 1);
        start(iv.bytes);
        source += kHeader;
    }
    unsigned char* plain = static_cast<unsigned char*>(out);
    const int body = length - overhead;
    const int deciphered = cipher.decCBC61(source, plain, body);
    if (!final) {
        // Pieces before the last hold whole blocks without padding, so all deciphered bytes enter
        // the CRC.
        Kwc::crc32(plain, deciphered, &crc);
        return deciphered;
    }

    Block trailer;
    cipher.decECB(source + body, trailer.bytes, kTrailer);
    const int count = trailer.bytes[4];
    if (count > kBlock)
        fail(function, "Scrambled data is corrupt: Invalid last block valid byte counter.");
    // Drops the padding of the last block: 16 deciphered bytes with count 5 give 13.
    const int plainLength = deciphered - kBlock + count;
    Kwc::crc32(plain, plainLength, &crc);
    const uint32_t stored = (static_cast<uint32_t>(trailer.bytes[0]) << 24) |
                            (static_cast<uint32_t>(trailer.bytes[1]) << 16) |
                            (static_cast<uint32_t>(trailer.bytes[2]) << 8) | trailer.bytes[3];
    // A wrong key or altered bytes show up here as a CRC mismatch.
    if (stored != crc)
        fail(function, "Scrambled data is corrupt: CRC32 mismatch.");
    reset();
    return plainLength;
}

KwcBucket KwcScrambler::scramble(const KwcBucket& data)
{
    // The 24 extra bytes satisfy scramble's room check.
    KwcBucket out(data.size() + 24);
    out.resize(scramble(data.data(), data.size(), out.data(), out.size(), true));
    return out;
}

KwcBucket KwcScrambler::descramble(const KwcBucket& data)
{
    // Descrambled data is never longer than its input.
    KwcBucket out(data.size());
    out.resize(descramble(data.data(), data.size(), out.data(), out.size(), true));
    return out;
}
