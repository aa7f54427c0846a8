#pragma once
// Texts of the configuration layer that more than one of its classes reads or writes.
#include <string>
#include <vector>

// The strings in the first len bytes of data, each up to its NUL or to len, never reading past
// len. lastClosed (may be null) tells whether the last one ended with a NUL at the run's last
// byte.
std::vector<std::string> KwSplitMultiString(const char* data, int len, bool* lastClosed);

// The stored text of a multi-string: "REG_MULTI_SZ:" followed by every string of the run, each
// followed by the two characters "\0"; "\" is written as "\\" and every other control character
// as "\xHH". The run is the first len bytes of data: strings ended by NULs (one cut by len ends
// there); an empty string at the very end of the run is its closing NUL, not a string.
std::string KwEncodeMultiString(const char* data, int len);

// The run of a stored multi-string: every string with its NUL, without the closing NUL. False
// (run untouched) for a text that is not a well-formed multi-string.
bool KwDecodeMultiString(const std::string& text, std::string& run);

// Copies text with its NUL into buf when text is not null, buf is not null and the text's length
// is below size; true when it did. buf is not touched otherwise.
bool KwCopyIfFits(const char* text, char* buf, long long size);

// The copy-out form of the role accessors: text with its NUL when it fits (1); otherwise buf
// becomes the empty string when it has room for one (0).
int KwCopyOut(const char* text, char* buf, unsigned size);
