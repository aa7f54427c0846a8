/*
 * Wraps getcwd and readdir so that callers receive the current folder as a std::string and each
 * directory entry copied into their own dirent.
 */
#include "foundation/FXSystemCalls.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

int FXReadCurrentFolder(std::string& folder, size_t maxSize, size_t& lastSize)
{
    size_t size = 1024;
    lastSize = size;
    char* buffer = static_cast<char*>(malloc(size));
    if (buffer == nullptr)
        return -1;
    while (getcwd(buffer, size) == nullptr) {
        const int error = errno;
        // With maxSize 4096 the sizes tried are 1024, 2048 and 4096, after which ERANGE is
        // returned. The SIZE_MAX / 2 test keeps the doubling from wrapping around.
        if (error != ERANGE || size > SIZE_MAX / 2 || (maxSize != 0 && size * 2 > maxSize)) {
            free(buffer);
            return error;
        }
        size *= 2;
        lastSize = size;
        char* grown = static_cast<char*>(realloc(buffer, size));
        if (grown == nullptr) {
            free(buffer);
            return -1;
        }
        buffer = grown;
    }
    folder = buffer;
    free(buffer);
    return 0;
}

int FXReadDirectoryEntry(DIR* stream, dirent* entry, dirent** result)
{
    // readdir is safe on distinct streams and, unlike the deprecated readdir_r, is not limited
    // to the name length the caller's entry declares.
    const int saved = errno;
    errno = 0;
    const dirent* next = readdir(stream);
    const int error = errno;
    errno = saved;
    *result = nullptr;
    if (next == nullptr)
        return error;
    // The fixed fields before d_name are copied whole, then at most sizeof(d_name) - 1 name bytes,
    // so a longer name is cut and always ends with a terminator.
    memcpy(entry, next, offsetof(dirent, d_name));
    const size_t length = strnlen(next->d_name, sizeof(entry->d_name) - 1);
    memcpy(entry->d_name, next->d_name, length);
    entry->d_name[length] = '\0';
    *result = entry;
    return 0;
}
