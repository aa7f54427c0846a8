/*
 * Holds one reusable heap block for error text, grown with realloc and released with free when the
 * object ends.
 */
#include "session/KwnExecErrorText.h"

#include <cstdlib>
#include <cstring>

KwnExecErrorText::~KwnExecErrorText()
{
    free(m_text);
}

const char* KwnExecErrorText::Assign(const std::string& text, size_t limit)
{
    const size_t length = text.size() < limit ? text.size() : limit;
    // Grows only when length plus terminator exceeds capacity: 10 characters then 4 reuse the
    // 11-byte block. A failed realloc keeps the old block.
    if (m_text == nullptr || length + 1 > m_capacity) {
        char* grown = static_cast<char*>(realloc(m_text, length + 1));
        if (grown == nullptr)
            return nullptr;
        m_text = grown;
        m_capacity = length + 1;
    }
    memcpy(m_text, text.data(), length);
    m_text[length] = '\0';
    m_length = length;
    return m_text;
}
