/*
 * Supplies the CRC-64 register operations: the polynomial product under the ECMA-182 polynomial,
 * the byte-table update, and storage for the fast path's tables, lock and flags; the public
 * methods only forward the register to JyCRC64Private.
 */
#include "foundation/CJyCRC64.h"

#include "foundation/CJyCRCPrivate.h"

uint64_t JyCRC64Private::s_MulWordByXpowD[8][256];
uint64_t JyCRC64Private::s_MulInterleavedWordByXpowD[8][256];
// Constructed ahead of every ordinary static initializer, as the CRC-32 lock is.
FXMutex JyCRC64Private::s_mutex __attribute__((init_priority(101)));
std::atomic<bool> JyCRC64Private::s_bTableInit{false};
bool JyCRC64Private::s_bWordByWordTrusted = false;

uint64_t JyCRC64Private::Multiply(uint64_t a, uint64_t b)
{
    uint64_t product = 0;
    // For each set bit of a, from kXpow0 upward, b is added; b is then multiplied by x and reduced
    // whenever its top bit shifts out.
    for (uint64_t bit = kXpow0; bit != 0; bit <<= 1) {
        if (a & bit)
            product ^= b;
        b = (b & (1ull << 63)) ? (b << 1) ^ kPolynomial : b << 1;
    }
    return product;
}

uint64_t JyCRC64Private::MultiplyUnnormalized(uint64_t a, unsigned bits, uint64_t b)
{
    // A 64-bit a is a single piece.
    if (bits < 64)
        a &= (uint64_t(1) << bits) - 1;
    return Multiply(a, b);
}

uint64_t JyCRC64Private::UpdateByteByByte(uint64_t crc, const unsigned char* data, size_t length)
{
    // The register's top byte, XORed with the next data byte, indexes the table, since this CRC
    // runs MSB-first.
    for (; length != 0; --length, ++data)
        crc = (crc << 8) ^ ulCRC64Table[(crc >> 56) ^ *data];
    return crc;
}

void CJyCRC64::UpdateCRC64(const unsigned char* data, unsigned length)
{
    m_crc = JyCRC64Private::Update(m_crc, data, length);
}

void CJyCRC64::UpdateCRC64_old(const unsigned char* data, unsigned length)
{
    m_crc = JyCRC64Private::UpdateBytes(m_crc, data, length);
}

bool CJyCRC64::CheckWordByWord()
{
    return JyCRC64Private::CheckWordByWord();
}
