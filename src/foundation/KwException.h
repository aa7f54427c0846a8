#pragma once
#include <cstddef>
#include <string>

#include "foundation/KwExport.h"

// The exception of the base library, the crypto wrappers and the SCSI code: the throwing
// function's name, a message, the source file and line, and an errno (0 or -1 when none
// applies). Thrown by value, caught by reference. A failed copy of a text never fails the
// exception: "unknown" (function, file) and "Not enough memory" (message) stand in. When the
// file "/tmp/KwException.log" exists, every construction and setMessage traces itself to standard
// error and to the process log writer.
class KwException {
public:
    KwException(const char* function, const char* message, const char* file, int line, int errnum);
    KwException(const char* function, const std::string& message, const char* file, int line, int errnum);
    KwException(const KwException& other);
    KwException& operator=(const KwException& other);
    virtual ~KwException();

    // Stores copies of the texts, the line and errno, and traces the exception.
    void init(const char* function, const char* message, const char* file, int line, int errnum);
    // function + "(): " + message.
    std::string formatError() const;
    void setMessage(const char* message);
    int getErrno() const { return err_no; }

    char* func_name = nullptr;
    char* message = nullptr;
    char* file_name = nullptr;
    int line = -1;
    int err_no = 0;

private:
    void release();
};

// Throws a KwException from the current function with errno -1.
#define KW_THROW(function, message) throw KwException((function), (message), __FILE__, __LINE__, -1)

// Bounded copies. Results are errno values: 0, 22 (EINVAL) or 34 (ERANGE); strncpy_s with count
// 0x7FFFFFFF cuts to fit and returns 0x7FFFFFFF.
extern "C" KW_EXPORT int strcpy_s(char* dest, unsigned int size, const char* src);
extern "C" KW_EXPORT int strncpy_s(char* dest, unsigned int size, const char* src, unsigned int count);

// The library's own comparisons on 32-bit wchar_t. They stay hidden: exported, they would replace
// libc's inside the host process.
extern "C" int wcscmp(const wchar_t* a, const wchar_t* b) noexcept;
extern "C" int wcsncmp(const wchar_t* a, const wchar_t* b, size_t n) noexcept;

template <typename T>
class CAutoMemory;

// A scoped character buffer allocated with new[].
template <>
class CAutoMemory<char> {
public:
    CAutoMemory() = default;
    explicit CAutoMemory(unsigned int capacity, bool owns = true)
        : m_capacity(capacity), m_pointer(capacity ? new char[capacity] : nullptr), m_owns(owns)
    {
    }
    ~CAutoMemory()
    {
        if (m_owns)
            Release();
    }
    CAutoMemory(const CAutoMemory&) = delete;
    CAutoMemory& operator=(const CAutoMemory&) = delete;

    // Frees the block and clears pointer, capacity and size in use.
    void Release()
    {
        delete[] m_pointer;
        m_pointer = nullptr;
        m_capacity = 0;
        m_sizeInUse = 0;
    }
    // Takes over a block allocated with new[] (or null with capacity 0), freeing the current
    // one when this holder owns it.
    void Attach(char* block, unsigned int capacity, unsigned int sizeInUse)
    {
        if (m_owns)
            Release();
        m_pointer = block;
        m_capacity = block != nullptr ? capacity : 0;
        m_sizeInUse = sizeInUse <= m_capacity ? sizeInUse : m_capacity;
    }
    // The block when some of it is in use, else null.
    const char* Ptr_const() const { return m_sizeInUse != 0 ? m_pointer : nullptr; }
    char* Ptr() { return m_pointer; }
    unsigned int Capacity() const { return m_capacity; }
    unsigned int SizeInUse() const { return m_sizeInUse; }
    void SetSizeInUse(unsigned int size) { m_sizeInUse = size <= m_capacity ? size : m_capacity; }

private:
    unsigned int m_capacity = 0;
    char* m_pointer = nullptr;
    unsigned int m_sizeInUse = 0;
    bool m_owns = true;
};
