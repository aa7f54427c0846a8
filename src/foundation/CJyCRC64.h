#pragma once
#include <cstdint>

// A running CRC-64 register: the MSB-first, non-reflected CRC of the ECMA-182 polynomial
// 0x42F0E1EBA9EA3693 without built-in seed or final complement. Seeded, fed and read by the
// caller as CJyCRC32 is.
class CJyCRC64 {
public:
    explicit CJyCRC64(uint64_t seed = 0) : m_crc(seed) {}

    // Adds length bytes; from 64 bytes on eight at a time once the fast path has proved itself,
    // else byte by byte; both give the same register. Null data leaves the register unchanged.
    void UpdateCRC64(const unsigned char* data, unsigned length);
    // Adds length bytes one at a time over the constant byte table. Null data or zero length
    // leaves the register unchanged.
    void UpdateCRC64_old(const unsigned char* data, unsigned length);
    // Builds the fast path's tables when needed and runs its self-check again.
    static bool CheckWordByWord();

    // The raw register.
    uint64_t m_crc;
};
