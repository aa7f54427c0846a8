/*
 * Decodes NUL-terminated UTF-8 into one wide character per code point, one to four bytes at a
 * time, refusing overlong forms, surrogates and values above 0x10FFFF. The loop stops at the first
 * byte it cannot decode or when room is full. Unless the text ended exactly there, out is cleared
 * again and 0 returned.
 */
#include "events/ConvertUtf8ToUnicode.h"

#include <cstring>

int ConvertUtf8ToUnicode(char* text, wchar_t* out, int room)
{
    if (out == nullptr || room <= 0)
        return 0;
    std::memset(out, 0, sizeof(wchar_t) * static_cast<size_t>(room));
    if (text == nullptr)
        return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    int count = 0;
    while (*p != 0 && count < room) {
        unsigned long code = *p;
        int follow = 0;
        unsigned long minimum = 0;
        if (code >= 0xF0 && code <= 0xF4) {
            follow = 3;
            code &= 0x07;
            minimum = 0x10000;
        } else if (code >= 0xE0) {
            follow = code <= 0xEF ? 2 : -1;
            code &= 0x0F;
            minimum = 0x800;
        } else if (code >= 0xC2) {
            follow = 1;
            code &= 0x1F;
            minimum = 0x80;
        } else if (code >= 0x80) {
            follow = -1;
        }
        if (follow < 0)
            break;
        ++p;
        int i = 0;
        // Example: C3 A9 starts as 0x03, then (0x03 << 6) | 0x29 gives 0xE9.
        for (; i < follow && (*p & 0xC0) == 0x80; ++i, ++p)
            code = (code << 6) | (*p & 0x3F);
        if (i < follow || code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            break;
        out[count++] = static_cast<wchar_t>(code);
    }
    if (*p != 0) {
        std::memset(out, 0, sizeof(wchar_t) * static_cast<size_t>(room));
        return 0;
    }
    return count;
}
