/*
 * Tracks which memory holds the body and how much of it is valid; the managed block's size in use
 * decides whether that block reports any data.
 */
#include "session/kwsDatabuf_v2.h"

#include <new>

kwsDatabuf_v2::kwsDatabuf_v2() : m_validLen(0), m_external(false), m_managed(), m_externalPtr(nullptr) {}

void kwsDatabuf_v2::reset()
{
    m_validLen = 0;
    m_external = false;
    m_externalPtr = nullptr;
}

void kwsDatabuf_v2::setExternalBuffer(char* data, uint32_t length)
{
    m_external = true;
    m_externalPtr = data;
    m_validLen = length;
}

char* kwsDatabuf_v2::getInternalBuffer(uint32_t size)
{
    m_externalPtr = nullptr;
    m_external = false;
    m_validLen = size;
    // Size 0 marks the block unused, so getDataBuffer then returns null.
    if (size == 0) {
        m_managed.SetSizeInUse(0);
        return nullptr;
    }
    if (m_managed.Ptr() != nullptr && m_managed.Capacity() >= size) {
        m_managed.SetSizeInUse(size);
        return m_managed.Ptr();
    }
    // A block too small is given up first, so a failed allocation leaves no block.
    m_managed.Release();
    char* block = new (std::nothrow) char[size];
    if (block == nullptr)
        return nullptr;
    m_managed.Attach(block, size, size);
    return block;
}

char* kwsDatabuf_v2::getDataBuffer()
{
    if (m_external)
        return m_externalPtr;
    return m_managed.SizeInUse() != 0 ? m_managed.Ptr() : nullptr;
}
