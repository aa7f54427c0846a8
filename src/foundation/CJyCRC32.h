#pragma once
#include <cstdint>

// A running CRC-32 register: the reflected CRC of polynomial 0xEDB88320 without built-in seed
// or final complement. The caller seeds m_crc (for the usual check value 0xFFFFFFFF), feeds the
// data in any number of pieces and complements the result itself when it wants to. One object
// belongs to one thread at a time; any number of objects may be updated at once.
class CJyCRC32 {
public:
    explicit CJyCRC32(uint32_t seed = 0) : m_crc(seed) {}

    // Adds length bytes to the register. Once the fast path has proved itself, runs of 64 bytes
    // and more go to libdeflate and shorter ones eight bytes at a time; otherwise, and for the
    // last few bytes, byte by byte. All give the same register. Null data leaves the register
    // unchanged.
    void UpdateCRC32(const unsigned char* data, unsigned length);
    // Adds length bytes one at a time over the constant byte table. Null data or zero length
    // leaves the register unchanged.
    void UpdateCRC32_old(const unsigned char* data, unsigned length);
    // Builds the fast path's tables when needed and runs its self-check again: true when the
    // fast path gives the byte path's register on the check text.
    static bool CheckWordByWord();

    // The raw register.
    uint32_t m_crc;
};
