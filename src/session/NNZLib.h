#pragma once
// Whole-string zlib streams (RFC 1950, default level) for typed-message payloads. Both directions
// work through two fixed 16,384-byte areas and collect the output in chunks, so a large payload is
// never handed to zlib whole and the result is allocated once at its final size. No state is kept
// between calls.
#include <string>

class NNZLib {
public:
    // Appends the zlib stream of in to out (out is not emptied first). 0, or zlib's error code
    // with out unchanged.
    static int compress(const std::string& in, std::string& out);
    // Appends what the zlib stream at the start of in inflates to to out; bytes behind the end of
    // the stream are ignored. 0, or a zlib error code with out unchanged: -3 (Z_DATA_ERROR) for
    // bytes that are not a zlib stream, a stream cut short, an empty input or a stream that needs
    // a preset dictionary; -4 when zlib runs out of memory; -2 for a stream error.
    static int uncompress(const std::string& in, std::string& out);
};
