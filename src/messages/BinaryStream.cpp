/*
 * Implements the stream's fixed-width little-endian writes and reads, varints and zigzag varints.
 * Every write ends in put and every fixed-width read in take, which hold the bounds rules: put
 * skips storing a value that would pass size but still advances the position, while take refuses
 * and leaves the position alone. Floats and doubles travel as their raw bit patterns through the
 * 32- and 64-bit integer paths.
 */
#include "messages/BinaryStream.h"

#include <cstring>

namespace {

// Values travel little-endian whatever the host's order.
void StoreLittle(unsigned char* out, uint64_t value, unsigned n)
{
    for (unsigned i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t LoadLittle(const unsigned char* in, unsigned n)
{
    uint64_t value = 0;
    for (unsigned i = 0; i < n; ++i)
        value |= static_cast<uint64_t>(in[i]) << (8 * i);
    return value;
}

unsigned ZigZag(int value)
{
    // Maps small magnitudes of either sign to small codes: -1 gives 0xFFFFFFFE ^ 0xFFFFFFFF = 1,
    // and 1 gives 2 ^ 0 = 2.
    return (static_cast<unsigned>(value) << 1) ^ static_cast<unsigned>(value < 0 ? -1 : 0);
}

}  // namespace

int BinaryStream::put(const void* bytes, unsigned n)
{
    // Testing m_position <= m_size first keeps m_size - m_position from wrapping once an earlier
    // write has run past size.
    if (m_position <= m_size && n <= m_size - m_position && n > 0)
        std::memcpy(m_buffer + m_position, bytes, n);
    // Advancing even when nothing was stored makes the final position equal the size the data
    // needs.
    m_position += n;
    return static_cast<int>(n);
}

int BinaryStream::take(void* bytes, unsigned n)
{
    // remaining() is 0 once past size, so any nonzero n fails here and the position stays put.
    if (n > remaining())
        return 0;
    if (n > 0)
        std::memcpy(bytes, m_buffer + m_position, n);
    m_position += n;
    return static_cast<int>(n);
}

int BinaryStream::WriteInt32(int value)
{
    return WriteUInt32(static_cast<unsigned>(value));
}

int BinaryStream::WriteUInt32(unsigned value)
{
    unsigned char bytes[4];
    StoreLittle(bytes, value, 4);
    return put(bytes, 4);
}

int BinaryStream::WriteFloat(float value)
{
    uint32_t bits = 0;
    // Copying the bytes carries the exact bit pattern over without type-punning through a pointer.
    std::memcpy(&bits, &value, 4);
    return WriteUInt32(bits);
}

int BinaryStream::WriteInt64(long long value)
{
    unsigned char bytes[8];
    StoreLittle(bytes, static_cast<uint64_t>(value), 8);
    return put(bytes, 8);
}

int BinaryStream::WriteDouble(double value)
{
    long long bits = 0;
    std::memcpy(&bits, &value, 8);
    return WriteInt64(bits);
}

int BinaryStream::WriteRawBytes(const char* data, unsigned n)
{
    return put(data, n);
}

int BinaryStream::WriteVarInt(unsigned value)
{
    unsigned char bytes[5];
    unsigned n = 0;
    // Example: 300 stores 0xAC (low seven bits plus the continuation bit), then 2 as 0x02, so two
    // bytes, matching SizeNeededForVarint32(300).
    while (value >= 0x80) {
        bytes[n++] = static_cast<unsigned char>(value | 0x80);
        value >>= 7;
    }
    bytes[n++] = static_cast<unsigned char>(value);
    return put(bytes, n);
}

int BinaryStream::WriteSVarInt(int value)
{
    return WriteVarInt(ZigZag(value));
}

int BinaryStream::SizeNeededForVarint32(unsigned value)
{
    if (value < 0x80u)
        return 1;
    if (value < 0x4000u)
        return 2;
    if (value < 0x200000u)
        return 3;
    if (value < 0x10000000u)
        return 4;
    return 5;
}

int BinaryStream::SizeNeededForSVarint32(int value)
{
    return SizeNeededForVarint32(ZigZag(value));
}

int BinaryStream::ReadInt32(int& value)
{
    unsigned raw = 0;
    const int n = ReadUInt32(raw);
    value = static_cast<int>(raw);
    return n;
}

int BinaryStream::ReadUInt32(unsigned& value)
{
    unsigned char bytes[4];
    value = 0;
    if (take(bytes, 4) == 0)
        return 0;
    value = static_cast<unsigned>(LoadLittle(bytes, 4));
    return 4;
}

int BinaryStream::ReadFloat(float& value)
{
    unsigned bits = 0;
    value = 0.0f;
    if (ReadUInt32(bits) == 0)
        return 0;
    std::memcpy(&value, &bits, 4);
    return 4;
}

int BinaryStream::ReadInt64(long long& value)
{
    unsigned char bytes[8];
    value = 0;
    if (take(bytes, 8) == 0)
        return 0;
    value = static_cast<long long>(LoadLittle(bytes, 8));
    return 8;
}

int BinaryStream::ReadDouble(double& value)
{
    long long bits = 0;
    value = 0.0;
    if (ReadInt64(bits) == 0)
        return 0;
    std::memcpy(&value, &bits, 8);
    return 8;
}

int BinaryStream::ReadVarInt(unsigned& value)
{
    value = 0;
    unsigned result = 0;
    const unsigned left = remaining();
    for (unsigned i = 0; i < 5; ++i) {
        // Bytes are only inspected until the varint ends, so a truncated varint leaves the
        // position unchanged and value 0.
        if (i >= left)
            return 0;
        const unsigned char byte = static_cast<unsigned char>(m_buffer[m_position + i]);
        // The fifth byte supplies only bits 28 to 31, and its continuation bit is ignored, so
        // every varint ends by the fifth byte.
        if (i == 4) {
            result |= static_cast<unsigned>(byte & 0x0F) << 28;
        } else {
            result |= static_cast<unsigned>(byte & 0x7F) << (7 * i);
            if ((byte & 0x80) != 0)
                continue;
        }
        m_position += i + 1;
        value = result;
        return static_cast<int>(i + 1);
    }
    return 0;
}

int BinaryStream::ReadSVarInt(int& value)
{
    unsigned raw = 0;
    const int n = ReadVarInt(raw);
    // Undoes ZigZag: raw 1 gives 0 ^ 0xFFFFFFFF = -1, and raw 2 gives 1.
    value = static_cast<int>((raw >> 1) ^ (0u - (raw & 1u)));
    return n;
}

int BinaryStream::ReadRawBytes(char*& dst, unsigned n)
{
    // dst is only read here and must already point to at least n writable bytes.
    return take(dst, n);
}
