#pragma once
// Surrogate and UTF-8 sequence helpers shared by the UTF converters and the UCS-2 converters.
#include "foundation/FXUTF.h"

namespace FXUTFUnits {

const UTF32 kHighFirst = 0xD800;
const UTF32 kHighLast = 0xDBFF;
const UTF32 kLowFirst = 0xDC00;
const UTF32 kLowLast = 0xDFFF;

// Number of bytes that follow a UTF-8 lead byte: 0 below 0xC0, up to 5 for the six-byte forms.
inline int TrailingBytes(UTF8 lead)
{
    if (lead < 0xC0)
        return 0;
    if (lead < 0xE0)
        return 1;
    if (lead < 0xF0)
        return 2;
    if (lead < 0xF8)
        return 3;
    if (lead < 0xFC)
        return 4;
    return 5;
}

inline bool IsSurrogate(UTF32 ch)
{
    return ch >= kHighFirst && ch <= kLowLast;
}

inline bool IsHighSurrogate(UTF32 ch)
{
    return ch >= kHighFirst && ch <= kHighLast;
}

inline bool IsLowSurrogate(UTF32 ch)
{
    return ch >= kLowFirst && ch <= kLowLast;
}

inline UTF32 CombineSurrogates(UTF32 high, UTF32 low)
{
    return ((high - kHighFirst) << 10) + (low - kLowFirst) + 0x10000;
}

// Removes the lead-byte marks and continuation marks that accumulate when the bytes of a
// sequence are shifted together six bits at a time, by number of trailing bytes.
const UTF32 kOffsets[6] = {0x00000000u, 0x00003080u, 0x000E2080u, 0x03C82080u, 0xFA082080u, 0x82082080u};

// The value of a sequence of trailing + 1 bytes (trailing 0 to 5); the trailing bytes are not
// checked.
inline UTF32 DecodeSequence(const UTF8* source, int trailing)
{
    UTF32 ch = 0;
    for (int i = 0; i <= trailing; ++i) {
        if (i > 0)
            ch <<= 6;
        ch += source[i];
    }
    return ch - kOffsets[trailing];
}

// Writes ch in `bytes` UTF-8 bytes (1 to 6; five and six bytes are the long forms of the first
// UTF-8 definition).
inline void EncodeSequence(UTF32 ch, int bytes, UTF8* target)
{
    static const UTF8 kFirstByteMark[7] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    for (int i = bytes - 1; i > 0; --i) {
        target[i] = static_cast<UTF8>((ch | 0x80) & 0xBF);
        ch >>= 6;
    }
    target[0] = static_cast<UTF8>(ch | kFirstByteMark[bytes]);
}

// The UTF-8 length of a value up to 0x1FFFFF.
inline int EncodedLength(UTF32 ch)
{
    if (ch < 0x80)
        return 1;
    if (ch < 0x800)
        return 2;
    if (ch < 0x10000)
        return 3;
    return 4;
}

}  // namespace FXUTFUnits
