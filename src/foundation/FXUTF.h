#pragma once
#include <cstdint>

#include "foundation/CJyError.h"

// Code units of the three Unicode encoding forms.
typedef uint8_t UTF8;
typedef uint16_t UTF16;
typedef uint32_t UTF32;

// Converters between UTF-8, UTF-16 and UTF-32 over caller-owned buffers.
//
// Every converter reads [*sourceStart, sourceEnd) and writes into [*targetStart, targetEnd), and
// advances both cursors: on return *sourceStart is after the last character converted, or at the
// character that stopped the conversion, and *targetStart is after the last unit written. No
// terminator is added; include the source's own terminator in the range to get one. Everything
// written before a failure stays in the target. An empty source range succeeds at once.
//
// Failures are Win32-family errors whose chain names the converter and the reason:
//   87  a sequence length outside 1..4 was asked of IsLegalUTF8 (cursors unchanged)
//   111 the target range is too small
//   122 the source ends inside a UTF-8 sequence (or, UTF-16 to UTF-8, with a high surrogate)
//   582 an illegal character or sequence
// No state is kept; any thread may call any converter.
namespace FXUTF {

enum ConversionFlags {
    // Rejects surrogate code points where a converter checks them.
    ConversionStrict = 0,
    // Lets surrogates through or replaces them, as each converter says. Any non-zero value counts
    // as lenient.
    ConversionLenient = 1,
};

// Validates the UTF-8 sequence of `length` bytes at source. Surrogate code points (lead byte 0xED)
// pass.
CJyError IsLegalUTF8(const UTF8* source, int length);

// Flags have no effect: surrogate code points encoded in UTF-8 come through as they are.
CJyError ConvertUTF8ToUTF32(const UTF8** sourceStart, const UTF8* sourceEnd, UTF32** targetStart, UTF32* targetEnd,
                            ConversionFlags flags);
// Values up to 0x1FFFFF are written in up to four bytes; larger values become U+FFFD. Strict mode
// rejects surrogate values; lenient mode writes them as three-byte sequences.
CJyError ConvertUTF32ToUTF8(const UTF32** sourceStart, const UTF32* sourceEnd, UTF8** targetStart, UTF8* targetEnd,
                            ConversionFlags flags);
// Pairs become four-byte sequences. Strict mode rejects unpaired surrogates; lenient mode writes
// them alone as three-byte sequences. A high surrogate that ends the source fails in both modes.
CJyError ConvertUTF16ToUTF8(const UTF16** sourceStart, const UTF16* sourceEnd, UTF8** targetStart, UTF8* targetEnd,
                            ConversionFlags flags);
// Surrogate code points are rejected in strict mode and become U+FFFD in lenient mode.
CJyError ConvertUTF8ToUTF16(const UTF8** sourceStart, const UTF8* sourceEnd, UTF16** targetStart, UTF16* targetEnd,
                            ConversionFlags flags);
// Surrogate values are rejected in strict mode and written unchanged in lenient mode. A value
// above 0x10FFFF becomes U+FFFD in lenient mode; strict mode skips it, converts the rest and
// returns 582 at the end unless a later failure replaces it.
CJyError ConvertUTF32ToUTF16(const UTF32** sourceStart, const UTF32* sourceEnd, UTF16** targetStart,
                             UTF16* targetEnd, ConversionFlags flags);
// Strict mode rejects unpaired surrogates; lenient mode writes them unchanged, as does either mode
// for a high surrogate that ends the source.
CJyError ConvertUTF16ToUTF32(const UTF16** sourceStart, const UTF16* sourceEnd, UTF32** targetStart,
                             UTF32* targetEnd, ConversionFlags flags);
// Unit-by-unit copies; flags have no effect.
CJyError CopyUTF16ToUTF16(const UTF16** sourceStart, const UTF16* sourceEnd, UTF16** targetStart, UTF16* targetEnd,
                          ConversionFlags flags);
CJyError CopyUTF32ToUTF32(const UTF32** sourceStart, const UTF32* sourceEnd, UTF32** targetStart, UTF32* targetEnd,
                          ConversionFlags flags);

}  // namespace FXUTF
