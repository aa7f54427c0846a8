#pragma once
// File helpers of the event library: reading a file line by line and creating the folders of a
// path.

// Reads up to size bytes from fd into buf. When they hold a newline, the first newline becomes a
// terminator and the file position moves back to just behind it, so that the next call reads the
// next line; without a newline the bytes stay as read and no terminator is added. False for an fd
// of -1 or 0, a size of 0 or less, a null buffer, or when nothing could be read; else true.
bool myReadALine(int fd, char* buf, int size);
// Creates the folders of path: every folder named before a '/' of path, up to the last '/' found
// at position 1 or later (of the first 1,023 characters); a path without one creates nothing.
// Folders whose name ends with ':' are skipped. Each is made with mode 0777 (less the umask);
// failures, an existing folder among them, are ignored. Each folder made is logged at level 4.
void myMkDir(const char* path);
