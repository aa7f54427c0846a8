/*
 * Holds the byte block that a binary message is written into or read from, either owned
 * (malloc/realloc, freed here) or borrowed from the caller. Every setter first releases the
 * current block, then takes the new one with its capacity and length.
 */
#include "messages/BinaryBuffer.h"

#include <cstdlib>
#include <cstring>

BinaryBuffer::BinaryBuffer() = default;

BinaryBuffer::BinaryBuffer(char* data, unsigned capacity) : m_data(data), m_capacity(capacity), m_external(true) {}

BinaryBuffer::~BinaryBuffer()
{
    release();
}

void BinaryBuffer::release()
{
    // A borrowed block is left to its owner.
    if (!m_external)
        std::free(m_data);
    m_data = nullptr;
    m_capacity = 0;
    m_length = 0;
}

void BinaryBuffer::SetWriteBuffer(char* data, unsigned capacity, bool external)
{
    release();
    m_data = data;
    // A null block gets capacity 0, so nothing is written through it.
    m_capacity = data != nullptr ? capacity : 0;
    m_length = 0;
    m_external = external;
}

void BinaryBuffer::SetReadBuffer(const char* data, unsigned length, bool external)
{
    release();
    // A borrowed block is never written through; an owned one was the caller's malloc'ed block.
    m_data = const_cast<char*>(data);
    m_capacity = data != nullptr ? length : 0;
    m_length = m_capacity;
    m_external = external;
}

void BinaryBuffer::deepCopyBuffer(const char* data, unsigned length, bool)
{
    release();
    m_external = false;
    // The extra byte holds the NUL; if malloc fails the buffer stays empty.
    char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (copy == nullptr)
        return;
    if (length > 0)
        std::memcpy(copy, data, length);
    copy[length] = '\0';
    m_data = copy;
    m_capacity = length;
    m_length = length;
}

bool BinaryBuffer::resizeBuffer(unsigned size)
{
    if (m_external)
        return false;
    // A block that is already large enough is reused with only its length changed.
    if (m_capacity >= size && (m_data != nullptr || size == 0)) {
        m_length = size;
        return true;
    }
    char* grown = static_cast<char*>(std::realloc(m_data, size));
    if (grown == nullptr)
        return false;
    m_data = grown;
    m_capacity = size;
    m_length = size;
    return true;
}
