/*
 * Implements the library exception, whose three texts are strdup copies, with two static arrays
 * standing in when a copy fails. Construction, copying and assignment all go through CopyOr, and
 * release frees only what is not one of those arrays. Construction and setMessage trace through
 * log, which writes only when the marker file exists. The file also holds the bounded copy
 * entries, run under KwGuardEntry with 22 as the failure value, and hidden wide-string
 * comparisons.
 */
#include "foundation/KwException.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/CLogWriterInterface.h"
#include "foundation/FXLockableResource.h"
#include "foundation/KwEntryGuard.h"

namespace {

char s_unknown[] = "unknown";
char s_noMemory[] = "Not enough memory";

const char* const kTraceMarker = "/tmp/KwException.log";

// Compares addresses, not contents: a text that merely reads "unknown" is a strdup copy and is
// freed.
bool IsStatic(const char* text)
{
    return text == s_unknown || text == s_noMemory;
}

char* CopyOr(const char* text, char* fallback)
{
    char* copy = text != nullptr ? strdup(text) : nullptr;
    return copy != nullptr ? copy : fallback;
}

FXMutex& TraceMutex()
{
    // Never deleted, so the mutex is still there for traces made while the program shuts down.
    static FXMutex* s_mutex = new FXMutex;
    return *s_mutex;
}

bool s_traceBusy = false;

void log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Traces one text to standard error and the process log writer when the marker file exists.
void log(const char* fmt, ...)
{
    char text[2048];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    // Formatting happens before this check; without the marker file nothing is written anywhere.
    if (access(kTraceMarker, F_OK) != 0)
        return;
    fprintf(stderr, "KwException:%s\n", text);
    FXMutex& mutex = TraceMutex();
    mutex.Lock();
    // A trace that starts inside the writer's own LogMessage must not call it again.
    if (!s_traceBusy) {
        s_traceBusy = true;
        FXGetLogWriter()->LogMessage(-1, "void log(const char*, ...)", 49, 0, nullptr, "%s", text);
        s_traceBusy = false;
    }
    mutex.Unlock();
}

}  // namespace

KwException::KwException(const char* function, const char* msg, const char* file, int ln, int errnum)
{
    init(function, msg, file, ln, errnum);
}

KwException::KwException(const char* function, const std::string& msg, const char* file, int ln, int errnum)
{
    init(function, msg.c_str(), file, ln, errnum);
}

KwException::KwException(const KwException& other)
    : func_name(CopyOr(other.func_name, s_unknown)),
      message(CopyOr(other.message, s_noMemory)),
      file_name(CopyOr(other.file_name, s_unknown)),
      line(other.line),
      err_no(other.err_no)
{
}

KwException& KwException::operator=(const KwException& other)
{
    if (this == &other)
        return *this;
    // The old texts are freed before the copies are made; the self-assignment check above keeps
    // this from freeing other's texts.
    release();
    func_name = CopyOr(other.func_name, s_unknown);
    message = CopyOr(other.message, s_noMemory);
    file_name = CopyOr(other.file_name, s_unknown);
    line = other.line;
    err_no = other.err_no;
    return *this;
}

KwException::~KwException()
{
    release();
}

void KwException::release()
{
    if (!IsStatic(func_name))
        free(func_name);
    if (!IsStatic(message))
        free(message);
    if (!IsStatic(file_name))
        free(file_name);
    func_name = message = file_name = nullptr;
}

void KwException::init(const char* function, const char* msg, const char* file, int ln, int errnum)
{
    func_name = CopyOr(function, s_unknown);
    message = CopyOr(msg, s_noMemory);
    file_name = CopyOr(file, s_unknown);
    err_no = errnum;
    line = ln;
    if (err_no > 0)
        log("KwException::init(): func_name=%s, file_name=%s:%d, message='%s', errno=%d", func_name, file_name, line,
            message, err_no);
    else
        log("KwException::init(): func_name=%s, file_name=%s:%d, message='%s'", func_name, file_name, line, message);
}

std::string KwException::formatError() const
{
    // After construction both texts are non-null because CopyOr falls back to the static arrays.
    return std::string(func_name) + "(): " + message;
}

void KwException::setMessage(const char* msg)
{
    if (!IsStatic(message))
        free(message);
    message = CopyOr(msg, s_noMemory);
    log("KwException::setMessage(): message='%s'", message);
}

extern "C" int strcpy_s(char* dest, unsigned int size, const char* src)
{
    // 22 is EINVAL, also the result when the body throws.
    return KwGuardEntry("strcpy_s", 22, [&]() -> int {
        if (dest == nullptr)
            return 22;
        // The destination is emptied whenever it has room, so a failure below leaves an empty
        // string.
        if (size >= 1)
            dest[0] = '\0';
        if (src == nullptr)
            return 22;
        if (size == 0)
            return 34;
        size_t length = strlen(src);
        // Example: "abc" needs 4 bytes; with size 3 this returns 34 (ERANGE) and dest stays empty.
        if (length + 1 > size)
            return 34;
        memcpy(dest, src, length + 1);
        return 0;
    });
}

extern "C" int strncpy_s(char* dest, unsigned int size, const char* src, unsigned int count)
{
    return KwGuardEntry("strncpy_s", 22, [&]() -> int {
        if (dest == nullptr || size == 0)
            return 22;
        dest[0] = '\0';
        if (src == nullptr)
            return 22;
        const unsigned int kTruncate = 0x7FFFFFFF;
        unsigned int limit;
        // With the truncating count, size 4 and source "abcdef" give limit 3, copy "abc" and
        // return 0x7FFFFFFF.
        if (count == kTruncate) {
            limit = size - 1;
        } else {
            // Otherwise the count must leave room for the terminator: with size 4, a count of 4
            // returns 34 and dest stays empty.
            if (count > size - 1)
                return 34;
            limit = count;
        }
        size_t length = strnlen(src, limit);
        memcpy(dest, src, length);
        dest[length] = '\0';
        return count == kTruncate ? static_cast<int>(kTruncate) : 0;
    });
}

extern "C" __attribute__((visibility("hidden"))) int wcscmp(const wchar_t* a, const wchar_t* b) noexcept
{
    while (*a != L'\0' && *a == *b) {
        ++a;
        ++b;
    }
    // Reached at the first difference or at the end of a; only the sign of the difference is
    // returned.
    if (*a == *b)
        return 0;
    return *a < *b ? -1 : 1;
}

extern "C" __attribute__((visibility("hidden"))) int wcsncmp(const wchar_t* a, const wchar_t* b, size_t n) noexcept
{
    if (n == 0)
        return 0;
    for (;;) {
        // Example: with n 2, L"ab" and L"ac", the first pass matches 'a'; the second brings n to 0
        // and returns 'b' - 'c', which is -1.
        if (--n == 0 || *a == L'\0' || *a != *b)
            return static_cast<int>(*a - *b);
        ++a;
        ++b;
    }
}
