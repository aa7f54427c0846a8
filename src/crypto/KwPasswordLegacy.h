#pragma once
// The legacy character coding of stored and network passwords, over the legacy table of
// KwcKeySettings. A hexadecimal digit is one of 22 symbols (0-9, A-F, a-f); symbol s is written as
// the low byte of table entry s (key characters) or of entry (s + keyIndex) mod 61 (body
// characters). The table's characters are distinct, so every character leads back to one digit.
#include <cstddef>
#include <random>
#include <string>

namespace kwpwd {

// A private generator, seeded from the time, a fresh random device value, the given bytes and a
// word of the legacy table chosen at random; the process's rand() is never touched.
std::mt19937 seededGenerator(const char* extra, size_t length);

// Upper-case hexadecimal, two digits per byte.
std::string upperHex(const unsigned char* data, size_t length);

// Maps hexadecimal digits (upper case) to characters, each letter given a random case first;
// keyIndex -1 makes key characters. Appends to out; false for a character that is no hexadecimal
// digit.
bool encodeDigits(const std::string& hex, int keyIndex, std::mt19937& generator, std::string& out);

// The digit value (0-15) that c stands for with keyIndex (-1: a key character), or -1.
int decodeChar(char c, int keyIndex);

// Body characters back to bytes, skipping '-'; false for an unknown character or an odd number of
// digits.
bool decodeBody(const char* body, size_t length, int keyIndex, std::string& bytes);

// Overwrites and empties.
void wipe(std::string& text);

}  // namespace kwpwd
