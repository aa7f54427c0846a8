#include "foundation/CJyCRC32.h"

#include "foundation/CJyCRCPrivate.h"

#include <libdeflate.h>

uint32_t CJyCRC32Private::s_MulWordByXpowD[8][256];
uint32_t CJyCRC32Private::s_MulInterleavedWordByXpowD[8][256];
// Constructed ahead of every ordinary static initializer, so that code running in one (the
// debug log names its modules by CRC-32) finds the lock ready.
FXMutex CJyCRC32Private::s_mutex __attribute__((init_priority(101)));
std::atomic<bool> CJyCRC32Private::s_bTableInit{false};
bool CJyCRC32Private::s_bWordByWordTrusted = false;

uint32_t CJyCRC32Private::Multiply(uint32_t a, uint32_t b)
{
    uint32_t product = 0;
    for (uint32_t bit = kXpow0; bit != 0; bit >>= 1) {
        if (a & bit)
            product ^= b;
        b = (b & 1) ? (b >> 1) ^ kPolynomial : b >> 1;
    }
    return product;
}

uint32_t CJyCRC32Private::MultiplyUnnormalized(uint64_t a, unsigned bits, uint32_t b)
{
    uint32_t product = 0;
    if (bits < 64)
        a &= (uint64_t(1) << bits) - 1;
    // The highest 32 of the bits hold x^0..x^31; what stays below starts at x^32.
    for (; bits > 32; bits -= 32) {
        product ^= Multiply(static_cast<uint32_t>(a >> (bits - 32)), b);
        a &= (uint64_t(1) << (bits - 32)) - 1;
        b = Multiply(b, XpowN(32));
    }
    if (bits != 0)
        product ^= Multiply(static_cast<uint32_t>(a) << (32 - bits), b);
    return product;
}

uint32_t CJyCRC32Private::UpdateByteByByte(uint32_t crc, const unsigned char* data, size_t length)
{
    for (; length != 0; --length, ++data)
        crc = (crc >> 8) ^ ulCRC32Table[(crc ^ *data) & 0xFF];
    return crc;
}

uint32_t CJyCRC32Private::UpdateTrusted(uint32_t crc, const unsigned char* data, size_t length)
{
    if (length < kLibraryThreshold)
        return CrcWordByWord(crc, data, length);
    // libdeflate presets and complements its register; complementing on both sides leaves the
    // raw register.
    return ~libdeflate_crc32(~crc, data, length);
}

void CJyCRC32::UpdateCRC32(const unsigned char* data, unsigned length)
{
    m_crc = CJyCRC32Private::Update(m_crc, data, length);
}

void CJyCRC32::UpdateCRC32_old(const unsigned char* data, unsigned length)
{
    m_crc = CJyCRC32Private::UpdateBytes(m_crc, data, length);
}

bool CJyCRC32::CheckWordByWord()
{
    return CJyCRC32Private::CheckWordByWord();
}
