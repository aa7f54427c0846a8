#pragma once
#include <dirent.h>

#include <cstddef>
#include <string>

// System calls with the loops and copies that several file layers need alike.

// Reads the current folder, in the system's form, into folder. The buffer starts at 1,024 bytes
// and doubles while getcwd answers ERANGE, as long as the doubled size stays within maxSize (0:
// no bound). Returns 0, getcwd's errno of the last failure, or -1 when a buffer cannot be
// allocated; lastSize receives the size of the last buffer tried. folder is changed only on
// success.
int FXReadCurrentFolder(std::string& folder, size_t maxSize, size_t& lastSize);

// Reads the next entry of stream into the caller's entry, as readdir_r does: returns 0 with
// *result pointing at entry, 0 with *result null at the end of the folder, or the system's error
// number with *result null. Different streams may be read on different threads at once; errno is
// left as it was.
int FXReadDirectoryEntry(DIR* stream, dirent* entry, dirent** result);
