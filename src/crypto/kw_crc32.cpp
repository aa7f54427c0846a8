#include "crypto/kw_crc32.h"

#include "foundation/CJyCRC32.h"
#include "foundation/CJyCRCPrivate.h"

namespace {

constexpr std::array<uint32_t, 256> kCrc32cTable = JyCRC32ByteTable(0x82F63B78u);

}  // namespace

void kw_crc32(const void* data, unsigned int length, unsigned int* crc)
{
    // The foundation's register: the same constant table for short runs, libdeflate for long
    // ones.
    CJyCRC32 reg(*crc);
    reg.UpdateCRC32(static_cast<const unsigned char*>(data), length);
    *crc = reg.m_crc;
}

void kw_crc32c(const void* data, unsigned int length, unsigned int* crc)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    unsigned int value = *crc;
    for (unsigned int i = 0; i < length; ++i)
        value = (value >> 8) ^ kCrc32cTable[(value ^ bytes[i]) & 0xFF];
    *crc = value;
}
