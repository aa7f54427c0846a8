#pragma once
#include <cstdint>
#include <vector>

#include "foundation/KwException.h"

// The library's own byte string (UTF-8 by convention). It never throws: blocks are allocated
// with non-throwing new[], and a failed allocation leaves the string empty. Construction and
// assignment size the block exactly (length + 1); appending grows it in 256-byte steps so that
// building a text byte by byte does not reallocate each time. Out-of-range positions are refused,
// not clamped, and null text pointers are accepted everywhere (as the empty text). One object is
// used by one thread at a time; copies share nothing.
class CJyString {
public:
    CJyString();
    // Copy of the text up to its NUL; null or empty gives an empty string.
    CJyString(const char* text);
    // Copies all length + 1 bytes, embedded NULs included.
    CJyString(const CJyString& other);
    // One-character strings; the character 0 gives an empty string.
    CJyString(char c);
    CJyString(unsigned char c);
    // Decimal texts ("%hd", "%hu", "%d", "%u", "%ld", "%lu", "%lld", "%llu"; "%g" for double).
    CJyString(short value);
    CJyString(unsigned short value);
    CJyString(int value);
    CJyString(unsigned int value);
    CJyString(long value);
    CJyString(unsigned long value);
    CJyString(long long value);
    CJyString(unsigned long long value);
    CJyString(double value);
    ~CJyString();

    // Replaces the text with a copy up to its NUL, reusing the block when it is large enough;
    // null or empty clears.
    CJyString& operator=(const char* text);
    // Self-assignment does nothing; otherwise the other's text up to its first NUL.
    CJyString& operator=(const CJyString& other);
    // Replaces the text with exactly len bytes of src (embedded NULs kept); a null src, len 0 or
    // len 0xFFFFFFFF clears.
    CJyString& AssignBuffer(const char* src, unsigned len);

    // The text; never null (a static empty text when the length is 0).
    const char* c_str() const;
    operator const char*() const { return c_str(); }
    // Bytes of text, the terminating NUL not counted.
    unsigned Length() const { return m_length; }
    // The block, for a caller that writes a text into it after AllocateBuffer and then calls
    // ReCalculateLength.
    CAutoMemory<char>& Buffer() { return m_buffer; }

    // Index of the first c at or after from; -1 when the string is empty or from > length.
    int Find(char c, unsigned from) const;
    // Index of the first occurrence of pattern at or after from (an empty pattern gives from);
    // -1 for a null pattern, an empty string or from > length.
    int Find(const char* pattern, unsigned from) const;
    int Find(char* pattern, unsigned from) const;
    // The last position p <= length - fromEnd holding c (or, for a text, at which the whole
    // pattern starts); -1 for an empty string, fromEnd > length, a null pattern or no match.
    int ReverseFind(char c, unsigned fromEnd) const;
    int ReverseFind(const char* pattern, unsigned fromEnd) const;
    // Up to count bytes from pos; a count with its top bit set takes everything to the end; empty
    // when pos >= length.
    CJyString SubStr(unsigned pos, unsigned count) const;
    // Copies with every byte passed through toupper / tolower.
    CJyString ToUpper() const;
    CJyString ToLower() const;
    // 0 when both pointers are equal; otherwise strcmp with null read as "".
    static int Safe_strcmp(const char* a, const char* b);

    // Empties the string and keeps the block for reuse.
    CJyString& Clear();
    // Appends text up to its NUL or maxLen bytes. The block is sized from the declared maxLen:
    // (length + maxLen + 256) rounded down to a multiple of 256. A null text, or a maxLen for which
    // that size does not fit 32 bits, changes nothing. A failed allocation empties the string.
    CJyString& Append(const char* text, unsigned maxLen);
    CJyString& operator+=(const char* text);
    // Appends v in lower-case hexadecimal without prefix or leading zeros.
    CJyString& AppendHexValue(unsigned long long v);
    // Cuts the string at pos when pos <= length and pos < 2^31; otherwise nothing.
    CJyString& ChopAt(unsigned pos);
    // Cuts the string at the last c (c and what follows go); nothing when c does not occur.
    CJyString& RemoveLastToken(char c);
    // Appends c to a non-empty string whose last byte is not c.
    CJyString& CheckAndAppendLastCharacter(char c);
    // Removes the last byte once when it is c.
    CJyString& CheckAndRemoveLastCharacter(char c);
    // Remove every trailing (leading) c, or every white-space byte for the All forms.
    CJyString& RTrim(char c);
    CJyString& LTrim(char c);
    CJyString& RTrimAll();
    CJyString& LTrimAll();
    // Makes at least size bytes of the block usable for a caller that writes a NUL-terminated
    // text into it. A block that must grow is replaced and its content lost; false when the new
    // block cannot be allocated (the string is then empty). The length is not changed.
    bool AllocateBuffer(unsigned size);
    // Sets the length to that of the NUL-terminated text in the block and returns it; a string
    // without readable text is cleared and 0 returned.
    unsigned ReCalculateLength();
    // Frees the block of an empty string, else replaces it with an exact copy of length + 1 bytes.
    CJyString& ShrinkBufferToFit();

    // v in lower-case hexadecimal.
    static CJyString ToHexString(unsigned long v);
    // Replaces "{N}" (N from 1) with the text of argument N. "{0}", "{}", numbers past the last
    // argument and placeholders cut short by another byte or by the end of the pattern stay as
    // written; there is no escape for a brace.
    static CJyString Format(const CJyString& pattern, const std::vector<CJyString>& args);
    static CJyString Format(const CJyString& pattern, const CJyString& a1);
    static CJyString Format(const CJyString& pattern, const CJyString& a1, const CJyString& a2);
    static CJyString Format(const CJyString& pattern, const CJyString& a1, const CJyString& a2, const CJyString& a3);
    static CJyString Format(const CJyString& pattern, const CJyString& a1, const CJyString& a2, const CJyString& a3,
                            const CJyString& a4);
    static CJyString Format(const CJyString& pattern, const CJyString& a1, const CJyString& a2, const CJyString& a3,
                            const CJyString& a4, const CJyString& a5);
    static CJyString Format(const CJyString& pattern, const CJyString& a1, const CJyString& a2, const CJyString& a3,
                            const CJyString& a4, const CJyString& a5, const CJyString& a6);
    static CJyString Format(const CJyString& pattern, const CJyString& a1, const CJyString& a2, const CJyString& a3,
                            const CJyString& a4, const CJyString& a5, const CJyString& a6, const CJyString& a7);
    static CJyString Format(const CJyString& pattern, const CJyString& a1, const CJyString& a2, const CJyString& a3,
                            const CJyString& a4, const CJyString& a5, const CJyString& a6, const CJyString& a7,
                            const CJyString& a8);
    static CJyString Format(const CJyString& pattern, const CJyString& a1, const CJyString& a2, const CJyString& a3,
                            const CJyString& a4, const CJyString& a5, const CJyString& a6, const CJyString& a7,
                            const CJyString& a8, const CJyString& a9);
    static CJyString Format(const CJyString& pattern, const CJyString& a1, const CJyString& a2, const CJyString& a3,
                            const CJyString& a4, const CJyString& a5, const CJyString& a6, const CJyString& a7,
                            const CJyString& a8, const CJyString& a9, const CJyString& a10);

    // Split the text into out (emptied first) at the separator, honouring quotes and an escape
    // character. Quote characters are not part of tokens; inside quotes the separator is an
    // ordinary byte. The escape character makes a following quote character ordinary, doubles
    // itself into one, and is dropped before any other byte; it does not protect a separator
    // outside quotes. Empty tokens are kept only with keepEmpty.
    void Tokenize(std::vector<CJyString>& out, char quoteOpen, char quoteClose, char escape, char separator,
                  bool keepEmpty) const;
    // The separator is a text; a null or empty separator gives the whole text as one token.
    void Tokenize(std::vector<CJyString>& out, char quoteOpen, char quoteClose, char escape, const char* separator,
                  bool keepEmpty) const;
    // Several quote pairs: closeQuotes[k] closes openQuotes[k]. Null lists, or fewer closing than
    // opening characters, give no tokens.
    void Tokenize(std::vector<CJyString>& out, const char* openQuotes, const char* closeQuotes, char escape,
                  char separator, bool keepEmpty) const;

private:
    // Makes the string hold exactly len bytes of src, reusing the block when it has room. src may
    // point into the block.
    void Assign(const char* src, unsigned len);
    // Builds the content of a new string: a block of exactly len + 1 bytes.
    void Construct(const char* src, unsigned len);
    CJyString& AppendChar(char c);
    // Remove the trailing (leading) bytes for which trimmed is true.
    template <typename Trimmed>
    CJyString& TrimRight(Trimmed trimmed);
    template <typename Trimmed>
    CJyString& TrimLeft(Trimmed trimmed);
    const char* Data() const { return m_buffer.Ptr_const(); }
    char* MutableData() { return m_buffer.Ptr(); }
    // True when the string has no readable text.
    bool IsEmptyText() const { return m_length == 0 || m_buffer.Ptr_const() == nullptr; }

    CAutoMemory<char> m_buffer;
    uint32_t m_length = 0;
    // Scratch space for numbers and single characters, so that neither allocates.
    char m_number[50];
};
