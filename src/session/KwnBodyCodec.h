#pragma once
// The parts of a frame that both session classes build the same way: the 24-byte header in its
// XDR form, the compressed-body layout (a 4-byte big-endian uncompressed length, then the zlib
// stream) and a cipher's running OFB stream over a body. Each session keeps its own buffers; these
// functions only transform bytes the caller hands in.
#include <cstdint>

#include "xdrgen/KwSession.h"

class KwcBlockCipher;

// The header's length on the wire.
constexpr uint32_t KWN_HEADER_BYTES = 24;
// The length prefix of a compressed body.
constexpr uint32_t KWN_COMPRESSED_PREFIX = 4;

// Encodes header into the 24 bytes at out with the session family's header codec. False when the
// codec fails or writes anything but 24 bytes.
bool KwnEncodeHeader(const kwsHostProtocolHeader& header, char* out);
// Decodes the 24 bytes at in into header. False when the codec fails.
bool KwnDecodeHeader(const char* in, kwsHostProtocolHeader& header);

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
// them) into out, which has room for original bytes. Z_OK only when exactly original bytes came
// out; *produced receives the count zlib produced. A stream that yields another count gives
// Z_DATA_ERROR with *produced set.
int KwnUncompressBody(const char* stream, uint32_t streamLength, char* out, uint32_t original, unsigned long* produced);

// Runs the cipher's own running OFB stream over length bytes at data (the same call enciphers and
// deciphers). Throws the cipher's KwException on failure.
void KwnCipherStream(KwcBlockCipher& cipher, char* data, uint32_t length);
