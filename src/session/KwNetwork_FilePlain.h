#pragma once
// The exact read shared by the file-transfer methods that read a file in blocks of known size.

// Reads exactly size bytes from fd into buffer, retrying reads that a signal interrupted. Throws
// KwException (function as its function name, errno field -1) with "Couldn't read <n> bytes from
// <sourceName>: <system text>" when a read fails, and "Unexpected EOF encountered while trying to
// read from <sourceName>" when the file ends first; what was read before stays in buffer. A size
// of 0 or less reads nothing.
void readAll(int fd, void* buffer, int size, const char* sourceName, const char* function);

#include <sys/types.h>

#include <string>

#include "foundation/CJyError.h"

// The working name of a transfer that writes beside its destination and moves the file into
// place at the end: the destination's folder, "/", the calling thread's id and ".inprogress"
// (the bare name for a destination without a folder).
std::string kwsFilexferTemporaryPath(const std::string& path);
// Gives path the mode through the receiving sides' permission change (the test seam below).
CJyError kwsFilexferChmod(const char* path, mode_t mode);

// The permission change of the receiving side (CJyUTFOSAPI::chmod); tests replace it to see a
// change that fails, which root cannot otherwise provoke on a file it just wrote (null restores
// the real one). Returns the one replaced.
typedef CJyError (*FilePlainChmod)(const char* path, mode_t mode);
FilePlainChmod SetFilePlainChmodForTest(FilePlainChmod change);
