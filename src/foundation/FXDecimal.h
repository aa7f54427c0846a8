#pragma once
#include <cstdint>
#include <cstdlib>

// The leading decimal number of text as atoi reads it (blanks, a sign, digits up to the first
// other character; 0 without digits), clamped to 32 bits so that every width gives the same
// number.
inline int32_t FXDecimalInt32(const char* text)
{
    long long value = strtoll(text, nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}
