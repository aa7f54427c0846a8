#pragma once
// The exact read shared by the file-transfer methods that read a file in blocks of known size.

// Reads exactly size bytes from fd into buffer, retrying reads that a signal interrupted. Throws
// KwException (function as its function name, errno field -1) with "Couldn't read <n> bytes from
// <sourceName>: <system text>" when a read fails, and "Unexpected EOF encountered while trying to
// read from <sourceName>" when the file ends first; what was read before stays in buffer. A size
// of 0 or less reads nothing.
void readAll(int fd, void* buffer, int size, const char* sourceName, const char* function);

#include <sys/types.h>

#include "foundation/CJyError.h"

// The permission change of the receiving side (CJyUTFOSAPI::chmod); tests replace it to see a
// change that fails, which root cannot otherwise provoke on a file it just wrote (null restores
// the real one). Returns the one replaced.
typedef CJyError (*FilePlainChmod)(const char* path, mode_t mode);
FilePlainChmod SetFilePlainChmodForTest(FilePlainChmod change);
