#pragma once
#include <cstddef>
#include <string>

// A session's text block for the description of its last failed remote execution: it grows when
// a longer text comes and is reused otherwise; the session releases it when it ends.
class KwnExecErrorText {
public:
    KwnExecErrorText() = default;
    ~KwnExecErrorText();
    KwnExecErrorText(const KwnExecErrorText&) = delete;
    KwnExecErrorText& operator=(const KwnExecErrorText&) = delete;

    // Copies text (its first limit characters) into the block and returns the block; the text
    // handed out before is overwritten. Null when the block cannot grow.
    const char* Assign(const std::string& text, size_t limit);
    const char* Text() const { return m_text; }
    size_t Capacity() const { return m_capacity; }
    size_t Length() const { return m_length; }

private:
    char* m_text = nullptr;
    size_t m_capacity = 0;
    size_t m_length = 0;
};
