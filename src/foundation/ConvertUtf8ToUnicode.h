#pragma once
// UTF-8 to wide characters and back, as the event library and its callers exchange texts.
#include <cwchar>

// Converts the NUL-terminated UTF-8 text in to wide characters in out, which is cleared first
// (outCount characters). The lead byte of each sequence gives its length (up to six bytes); the
// trailing bytes are not checked. A value up to 0xFFFF takes one wide character, 0x10000-0x10FFFF
// two (a UTF-16 surrogate pair), a larger value one 0xFFFD. 1 on success; 0 when a sequence runs
// past the end of the text, the output is full or an argument is null (the output then holds what
// fitted). The output is terminated only when room was left.
int ConvertUtf8ToUnicode(char* in, wchar_t* out, int outCount);
// Converts the NUL-terminated wide text in to UTF-8 in out, which is cleared first (outBytes
// bytes). A high surrogate followed by a low surrogate becomes one four-byte sequence; an unpaired
// surrogate is written as three bytes of its own value; values up to 0x7FFFFFFF take up to six
// bytes (the long forms of the first UTF-8 definition), larger ones the two bytes C2 BF. 1 on
// success; 0 when the next sequence would not fit or an argument is null. The output may fill the
// buffer with no terminator.
int ConvertUnicodeToUtf8(wchar_t* in, char* out, int outBytes);
