/*
 * Converts between UTF-8 and wide text using the unit helpers from FXUTFUnits to size, decode and
 * encode each sequence. Both directions clear the whole output first and then fill it from the
 * front, so a buffer with room left over is always terminated.
 */
#include "foundation/ConvertUtf8ToUnicode.h"

#include <cstdint>
#include <cstring>

#include "foundation/FXUTFUnits.h"

using namespace FXUTFUnits;

int ConvertUtf8ToUnicode(char* in, wchar_t* out, int outCount)
{
    if (out == nullptr || outCount <= 0)
        return 0;
    memset(out, 0, sizeof(wchar_t) * static_cast<size_t>(outCount));
    if (in == nullptr)
        return 0;
    const UTF8* p = reinterpret_cast<const UTF8*>(in);
    int written = 0;
    while (*p != 0) {
        const int trailing = TrailingBytes(*p);
        for (int i = 1; i <= trailing; ++i) {
            // Each trailing byte is checked for the terminator before DecodeSequence reads it, so
            // a sequence cut short by the end of the text never reads past it.
            if (p[i] == 0)
                return 0;
        }
        const UTF32 value = DecodeSequence(p, trailing);
        p += trailing + 1;
        if (value <= 0xFFFF || value > 0x10FFFF) {
            if (written + 1 > outCount)
                return 0;
            out[written++] = static_cast<wchar_t>(value <= 0xFFFF ? value : 0xFFFD);
            continue;
        }
        if (written + 2 > outCount)
            return 0;
        // Worked example: 0x1F600 minus 0x10000 is 0xF600, so the first unit is kHighFirst plus
        // 0x3D and the second is kLowFirst plus 0x200.
        out[written++] = static_cast<wchar_t>(kHighFirst + ((value - 0x10000) >> 10));
        out[written++] = static_cast<wchar_t>(kLowFirst + ((value - 0x10000) & 0x3FF));
    }
    return 1;
}

int ConvertUnicodeToUtf8(wchar_t* in, char* out, int outBytes)
{
    if (out == nullptr || outBytes <= 0)
        return 0;
    memset(out, 0, static_cast<size_t>(outBytes));
    if (in == nullptr)
        return 0;
    UTF8* target = reinterpret_cast<UTF8*>(out);
    int used = 0;
    for (const wchar_t* p = in; *p != 0; ++p) {
        UTF32 ch = static_cast<UTF32>(*p);
        if (IsHighSurrogate(ch) && IsLowSurrogate(static_cast<UTF32>(p[1]))) {
            ch = CombineSurrogates(ch, static_cast<UTF32>(p[1]));
            ++p;
        }
        int bytes;
        if (ch >= 0x80000000u) {
            static const UTF8 kReplacement[2] = {0xC2, 0xBF};
            if (used + 2 > outBytes)
                return 0;
            memcpy(target + used, kReplacement, 2);
            used += 2;
            continue;
        }
        // EncodedLength covers values below 0x200000. Larger values take the long forms chosen
        // here, so 0x200000 takes five bytes and 0x4000000 takes six.
        if (ch < 0x200000)
            bytes = EncodedLength(ch);
        else
            bytes = ch < 0x4000000 ? 5 : 6;
        if (used + bytes > outBytes)
            return 0;
        EncodeSequence(ch, bytes, target + used);
        used += bytes;
    }
    return 1;
}
