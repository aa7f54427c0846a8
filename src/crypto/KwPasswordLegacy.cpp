/*
 * Encodes hexadecimal digits as characters of the legacy table and decodes them back, for the
 * stored and network password forms. encodeDigits may give each letter digit the other case,
 * decided by a generator from seededGenerator. It then writes the table entry for that symbol,
 * shifted by the key index modulo the table size for body characters. decodeWith searches the
 * table for a character and undoes that shift. decodeBody pairs decoded digits into bytes, high
 * half first, and wipe overwrites strings that held clear text.
 */
#include "crypto/KwPasswordLegacy.h"

#include <chrono>
#include <cstdint>
#include <vector>

#include "crypto/KwcKeySettings.h"

namespace kwpwd {

namespace {

const int kTableSize = KwcKeySettings::legacyTableSize;

// Symbol of a digit character: 0-9, A-F 10-15, a-f 16-21; -1 for anything else.
int symbolOf(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return 10 + (c - 'A');
    if (c >= 'a' && c <= 'f')
        return 16 + (c - 'a');
    return -1;
}

int position(int symbol, int keyIndex)
{
    // With a key index, the symbol is shifted and wrapped. With a table size of 61, symbol 21
    // ('f') under index 60 gives (21 + 60) mod 61 = 20.
    return keyIndex < 0 ? symbol : (symbol + keyIndex) % kTableSize;
}

}  // namespace

std::mt19937 seededGenerator(const char* extra, size_t length)
{
    std::random_device device;
    const std::vector<uint32_t> table = KwcKeySettings::passwordLegacyTable();
    std::vector<uint32_t> seeds;
    // Wall-clock and steady-clock counts, a device value, a hash of extra and a random table word
    // all feed seed_seq, so two calls with the same extra still differ.
    seeds.push_back(static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    seeds.push_back(static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    seeds.push_back(device());
    uint32_t mix = 0;
    for (size_t i = 0; i < length; ++i)
        mix = mix * 31 + static_cast<unsigned char>(extra[i]);
    seeds.push_back(mix);
    seeds.push_back(table[device() % table.size()]);
    std::seed_seq sequence(seeds.begin(), seeds.end());
    return std::mt19937(sequence);
}

std::string upperHex(const unsigned char* data, size_t length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        // The high half comes first, so byte 0x4A gives "4A".
        hex.push_back(digits[data[i] >> 4]);
        hex.push_back(digits[data[i] & 0x0F]);
    }
    return hex;
}

bool encodeDigits(const std::string& hex, int keyIndex, std::mt19937& generator, std::string& out)
{
    const std::vector<uint32_t> table = KwcKeySettings::passwordLegacyTable();
    for (char c : hex) {
        int symbol = symbolOf(c);
        if (symbol < 0)
            return false;
        // Only the letter symbols 10-15 can become their lower-case symbols 16-21, decided by one
        // generator bit each, so the digits 0-9 always encode the same way.
        if (symbol >= 10 && symbol < 16 && (generator() & 1) != 0)
            symbol += 6;
        out.push_back(static_cast<char>(table[position(symbol, keyIndex)] & 0xFF));
    }
    // A sound table never writes '-', which readers skip; a body never ends in one.
    while (!out.empty() && out.back() == '-')
        out.pop_back();
    return true;
}

namespace {

int decodeWith(const std::vector<uint32_t>& table, char c, int keyIndex)
{
    for (int p = 0; p < kTableSize; ++p) {
        if (static_cast<char>(table[p] & 0xFF) != c)
            continue;
        // Adding kTableSize keeps the result non-negative. With size 61, position 3 under index 5
        // gives ((3 - 5) % 61 + 61) % 61 = 59, which is then rejected as above 21.
        int symbol = keyIndex < 0 ? p : ((p - keyIndex) % kTableSize + kTableSize) % kTableSize;
        // Symbols 22 and above are never written by encodeDigits, and lower-case symbols 16-21
        // fold back to 10-15.
        if (symbol >= 22)
            return -1;
        return symbol < 16 ? symbol : symbol - 6;
    }
    return -1;
}

}  // namespace

int decodeChar(char c, int keyIndex)
{
    return decodeWith(KwcKeySettings::passwordLegacyTable(), c, keyIndex);
}

bool decodeBody(const char* body, size_t length, int keyIndex, std::string& bytes)
{
    const std::vector<uint32_t> table = KwcKeySettings::passwordLegacyTable();
    int high = -1;
    for (size_t i = 0; i < length; ++i) {
        // '-' characters are skipped anywhere in the body, so they do not split a digit pair.
        if (body[i] == '-')
            continue;
        int digit = decodeWith(table, body[i], keyIndex);
        if (digit < 0)
            return false;
        if (high < 0) {
            high = digit;
            continue;
        }
        bytes.push_back(static_cast<char>((high << 4) | digit));
        high = -1;
    }
    // A leftover high digit means an odd digit count. That fails even though the earlier bytes
    // were already appended.
    return high < 0;
}

void wipe(std::string& text)
{
    // The volatile pointer keeps the zeroing stores ahead of clear from being optimised away. An
    // empty string is only cleared.
    volatile char* p = text.empty() ? nullptr : &text[0];
    for (size_t i = 0; i < text.size(); ++i)
        p[i] = 0;
    text.clear();
}

}  // namespace kwpwd
