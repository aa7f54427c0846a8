#pragma once
// UTF-8 to wide characters for the callers of the event library.
#include <cwchar>

// Converts the NUL-terminated UTF-8 text to wide characters in out, at most room of them; out is
// zero-filled first (room characters). Returns the number of characters written, or 0 when they do
// not fit in room, or the text holds a truncated or malformed sequence (out is then zero-filled).
int ConvertUtf8ToUnicode(char* text, wchar_t* out, int room);
