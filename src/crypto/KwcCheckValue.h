#pragma once
// The check value that the self-checking formats carry behind their data: the CRC-32 register
// (reflected IEEE 802.3) started at 0xFFFFFFFF and not inverted at the end, most significant
// byte first.
#include <cstdint>

#include "crypto/Kwc.h"

inline uint32_t kwcCheckValue(const void* data, int length)
{
    uint32_t crc = 0xFFFFFFFF;
    Kwc::crc32(data, length, &crc);
    return crc;
}

inline void kwcPutBE32(uint32_t value, unsigned char* out)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

inline uint32_t kwcGetBE32(const unsigned char* in)
{
    return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
           (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}

// The check value of the data as its 4 stored bytes.
inline void kwcCheckBytes(const void* data, int length, unsigned char* out)
{
    kwcPutBE32(kwcCheckValue(data, length), out);
}
