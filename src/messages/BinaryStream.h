#pragma once
// A little-endian cursor over a caller's byte array (size bytes, owned by the caller). Every
// function returns the number of bytes it wrote or read.
//
// Writing: a value that does not fit before size is not stored, but the position still advances by
// its width, so that a stream over too small an array ends at the size the data needs and never
// writes past the array. Reading: a value that does not lie wholly before size is not read (the
// output becomes 0 and the position stays); the result 0 tells the caller.
#include <cstdint>

class BinaryStream {
public:
    BinaryStream(char* buffer, unsigned size) : m_buffer(buffer), m_size(size) {}
    BinaryStream(const char* buffer, unsigned size) : m_buffer(const_cast<char*>(buffer)), m_size(size) {}

    int WriteInt32(int value);
    int WriteUInt32(unsigned value);
    int WriteFloat(float value);
    int WriteInt64(long long value);
    int WriteDouble(double value);
    int WriteRawBytes(const char* data, unsigned n);
    // Base-128, least significant group first: 1 to 5 bytes.
    int WriteVarInt(unsigned value);
    // The zigzag form (v << 1) ^ (v >> 31) as a varint.
    int WriteSVarInt(int value);

    static int SizeNeededForVarint32(unsigned value);
    static int SizeNeededForSVarint32(int value);

    int ReadInt32(int& value);
    int ReadUInt32(unsigned& value);
    int ReadFloat(float& value);
    int ReadInt64(long long& value);
    int ReadDouble(double& value);
    // At most 5 bytes; only the low four bits of a fifth byte count. 0 when the varint does not
    // end before size.
    int ReadVarInt(unsigned& value);
    int ReadSVarInt(int& value);
    // Copies the next n bytes to dst.
    int ReadRawBytes(char*& dst, unsigned n);

    char* getBuffer() const { return m_buffer; }
    unsigned getSize() const { return m_size; }
    unsigned getPosition() const { return m_position; }
    void setPosition(unsigned position) { m_position = position; }
    // Bytes between the position and size; 0 once past it.
    unsigned remaining() const { return m_position < m_size ? m_size - m_position : 0; }

private:
    int put(const void* bytes, unsigned n);
    int take(void* bytes, unsigned n);

    char* m_buffer;
    unsigned m_size;
    unsigned m_position = 0;
};
