#pragma once
// The parts of a frame body that both session classes build the same way: the compressed-body
// layout (a 4-byte big-endian uncompressed length, then the zlib stream) and a cipher's running
// OFB stream over a body. (Both classes code the 24-byte header through the family router.) Each
// session keeps its own buffers; these functions only transform bytes the caller hands in.
#include <cstdint>

class KwcBlockCipher;

// The length prefix of a compressed body.
constexpr uint32_t KWN_COMPRESSED_PREFIX = 4;

// The uncompressed length a compressed body announces in its first four bytes.
uint32_t KwnCompressedOriginalLength(const char* body);
// Compresses the length bytes at body in place when that saves more than the prefix: scratch
// (scratchLength bytes, at least 2 x length) receives the zlib stream, then body gets the prefix
// and the stream. Returns true and the new body length in *bodyLength when it compressed; false
// leaves body as it was, with the zlib result in *zrc and the compressed length + 4 in
// *compressedLength (for the caller's log).
bool KwnCompressBody(char* body, uint32_t length, char* scratch, uint32_t scratchLength, uint32_t* bodyLength,
                     int* zrc, unsigned long* compressedLength);
// Uncompresses the zlib stream of a compressed body (the bytes after its prefix, streamLength of
// them) into out, which has room for original bytes. Returns zlib's result; *produced receives
// the count zlib produced, which the caller compares with the announced length.
int KwnUncompressBody(const char* stream, uint32_t streamLength, char* out, uint32_t original, unsigned long* produced);

// Runs the cipher's own running OFB stream over length bytes at data (the same call enciphers and
// deciphers). Throws the cipher's KwException on failure.
void KwnCipherStream(KwcBlockCipher& cipher, char* data, uint32_t length);
