#pragma once
// The body buffer of one session message: either the caller's memory (external) or a block the
// buffer owns and keeps across uses. The managed block only grows; reset and setExternalBuffer
// never free it, so a buffer reused for many messages allocates once for the largest. External
// memory stays the caller's and must outlive every use of the buffer that points at it.
#include <cstdint>

#include "foundation/KwException.h"

class kwsDatabuf_v2 {
public:
    // Valid length 0, not external, no block.
    kwsDatabuf_v2();
    kwsDatabuf_v2(const kwsDatabuf_v2&) = delete;
    kwsDatabuf_v2& operator=(const kwsDatabuf_v2&) = delete;

    // Valid length 0, not external; the managed block stays allocated.
    void reset();
    // Points the buffer at the caller's length bytes at data.
    void setExternalBuffer(char* data, uint32_t length);
    void setValidLen(uint32_t length) { m_validLen = length; }
    // Switches to the managed block with size valid bytes and returns it; none for size 0 and
    // when the block cannot be grown (the valid length is size all the same, so callers test the
    // pointer). A block large enough is reused with its old contents.
    char* getInternalBuffer(uint32_t size);
    uint32_t getValidLen() const { return m_validLen; }
    // The external memory, else the managed block while some of it is in use, else none.
    char* getDataBuffer();
    // True when not external.
    bool isMangedBuffer() const { return !m_external; }

private:
    uint32_t m_validLen;
    bool m_external;
    CAutoMemory<char> m_managed;
    char* m_externalPtr;
};
