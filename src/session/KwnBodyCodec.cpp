// The compressed-body layout and the OFB stream shared by both session classes.
#include "session/KwnBodyCodec.h"

#include <zlib.h>

#include <cstring>

#include "crypto/KwcBlockCipher.h"

uint32_t KwnCompressedOriginalLength(const char* body)
{
    // Bytes are read unsigned so a byte above 0x7F cannot sign-extend into the high bits; for
    // example 00 00 01 F4 gives 500.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(body);
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
}

bool KwnCompressBody(char* body, uint32_t length, char* scratch, uint32_t scratchLength, uint32_t* bodyLength,
                     int* zrc, unsigned long* compressedLength)
{
    // packed goes in as scratch's capacity, and zlib replaces it with the stream's real length.
    uLongf packed = scratchLength;
    *zrc = compress(reinterpret_cast<Bytef*>(scratch), &packed, reinterpret_cast<const Bytef*>(body), length);
    *compressedLength = static_cast<unsigned long>(packed) + KWN_COMPRESSED_PREFIX;
    // Compressing must shrink the body below its length even with the prefix added: for length
    // 100, a 96-byte stream plus 4 makes 100, which is not less, so the body stays as it was.
    if (*zrc != Z_OK || packed + KWN_COMPRESSED_PREFIX >= length)
        return false;
    // Body is written only past the check, so a false return leaves it untouched.
    unsigned char* out = reinterpret_cast<unsigned char*>(body);
    out[0] = static_cast<unsigned char>(length >> 24);
    out[1] = static_cast<unsigned char>(length >> 16);
    out[2] = static_cast<unsigned char>(length >> 8);
    out[3] = static_cast<unsigned char>(length);
    std::memcpy(out + KWN_COMPRESSED_PREFIX, scratch, packed);
    *bodyLength = static_cast<uint32_t>(packed) + KWN_COMPRESSED_PREFIX;
    return true;
}

int KwnUncompressBody(const char* stream, uint32_t streamLength, char* out, uint32_t original, unsigned long* produced)
{
    // outLength carries out's capacity in and zlib's produced count back; a stream that inflates
    // past original fails in zlib instead of overrunning out.
    uLongf outLength = original;
    const int zrc = uncompress(reinterpret_cast<Bytef*>(out), &outLength, reinterpret_cast<const Bytef*>(stream),
                               streamLength);
    *produced = static_cast<unsigned long>(outLength);
    return zrc;
}

void KwnCipherStream(KwcBlockCipher& cipher, char* data, uint32_t length)
{
    // A zero length makes no cipher call, leaving the cipher and its OFB context untouched.
    if (length != 0)
        cipher.encOFB(data, static_cast<int>(length), &cipher.ofbCtx);
}
