#pragma once
#include <cstdint>
#include <string>
#include <vector>

// One UTF-16 (UCS-2) code unit.
typedef uint16_t ucs2_char;

// UTF-16 text: a vector of units that always holds a 0 unit right after the text. The vector may
// be longer than the text; units past the 0 are 0. Copies share nothing; one object is used by
// one thread at a time.
class ucs2_string {
public:
    // Empty: length 0, one 0 unit.
    ucs2_string();
    // Copies s up to and including its 0 unit.
    ucs2_string(const ucs2_char* s);
    // Copies count units of s and adds a 0 unit; a negative count gives an empty string.
    ucs2_string(const ucs2_char* s, int count);

    // The units, 0-terminated.
    const ucs2_char* c_str() const { return m_units.data(); }
    int length() const { return m_length; }
    // Unit i for 0 <= i <= length (length is the terminating 0). Any other index throws
    // KwException "Invalid index value.".
    ucs2_char& operator[](int i);
    const ucs2_char& operator[](int i) const;
    bool operator==(const ucs2_string& other) const;
    bool operator!=(const ucs2_string& other) const { return !(*this == other); }

    // Sets the length to n and writes the 0 unit at n. When n is not below the vector's size the
    // vector first grows to ((n + 32) / 64 + 1) * 64 units; new units are 0. A negative n throws
    // KwException "Invalid size value.".
    void resize(int n);
    // Appends one unit; the vector grows by 64 units when it has no room for it and the 0.
    ucs2_string& operator+=(ucs2_char c);
    // Appends s (which may be this string); the vector grows to length + s.length + 65 units when
    // it has no room.
    ucs2_string& operator+=(const ucs2_string& s);

    // Units held by the vector (at least length + 1).
    int allocated() const { return static_cast<int>(m_units.size()); }

private:
    const ucs2_char& At(int i) const;

    std::vector<ucs2_char> m_units;
    int32_t m_length;
};

// Converters between UTF-8, UTF-16 (in ucs2_string) and the multibyte encoding (MBE) of the
// process locale's code set, through mbrtowc and wcrtomb. Every member is static and may be
// called from any thread; the only state is what a one-time probe learns of the locale's code
// set (nl_langinfo(CODESET)) on the first call that needs it, so the locale must be set before
// then: a later locale change is not seen. Bad input throws KwException with errno -1; a null
// text is not accepted. The template holds the code; KwUCS and TempKwUCS below are its two
// instances, which differ in the names their exceptions carry, in whether the probe logs, and in
// whether the composed conversions take a shortcut when the locale's code set is UTF-8.
template <typename Traits>
class KwUCSConverter {
public:
    // True when the locale's code set is one of "UTF-8", "UTF8", "UTF_8", "utf-8", "utf8",
    // "utf_8" (compared exactly).
    static bool isMbeUtf();
    // Whether s is well-formed by the lead-byte rule: a lead byte 110xxxxx takes 1 continuation
    // byte 10xxxxxx, 1110xxxx 2, 11110xxx 3, 111110xx 4, 1111110x 5. Overlong forms and values
    // above U+10FFFF are not checked.
    static bool isUtf(const char* s);
    // UTF-8 to UTF-16 into dst. *count is the capacity in units on entry and the units written
    // (a 0 unit follows them) on return. Stops at a malformed sequence, at a value above
    // U+10FFFF, at the end of the source, or when capacity - 1 units are written; a pair is
    // written only when it and the 0 fit. True when the buffer filled exactly or the conversion
    // reached the source's end, where a sequence cut short is dropped.
    static bool decodeUtf(ucs2_char* dst, int* count, const char* src);
    // UTF-16 to UTF-8 into dst. *size is the capacity in bytes on entry and the bytes written (a
    // NUL follows them) on return. A character whose bytes do not fit whole is not written. A
    // high surrogate followed by anything but a low one stops the conversion, unless it is the
    // last unit; a lone low surrogate is encoded as it is. True when the buffer filled exactly
    // or the whole source was consumed.
    static bool encodeUtf(char* dst, int* size, const ucs2_char* src);
    // Throw "String \"<s>\" is not in UTF-8 format." for input decodeUtf rejects.
    static ucs2_string utfToUcs(const char* s);
    // Throws "The source string is not in UCS-2/UTF-16 format." for input encodeUtf rejects.
    static std::string ucsToUtf(const ucs2_char* s);
    // Through wcrtomb (a surrogate pair is combined first); a character the locale cannot
    // represent throws "UCS to MBE conversion failed: ...".
    static std::string ucsToMbeWchar(const ucs2_char* s);
    // Through mbrtowc; code points above U+FFFF become pairs. An invalid or incomplete byte
    // sequence throws "MBE to UCS conversion failed (<rest>): ...".
    static ucs2_string mbeToUcsWchar(const char* s);
    // Each unit's low byte.
    static std::string ucsToMbeIsoLatin1(const ucs2_char* s);
    // Each byte as one unit.
    static ucs2_string mbeToUcsIsoLatin1(const char* s);
    // The composed conversions (see KwUCS and TempKwUCS).
    static std::string ucsToMbe(const ucs2_char* s);
    static ucs2_string mbeToUcs(const char* s);
    static std::string utfToMbe(const char* s);
    static std::string mbeToUtf(const char* s);

    // Test-only: forgets what the probe learnt, so that the next call probes the locale again.
    // No other thread may use the converters meanwhile.
    static void ResetForTesting();
};

struct KwUCSTraits;
struct TempKwUCSTraits;

// The base library's converters. The probe writes what it finds to the process debug log. The
// composed conversions always go through UTF-16 and the locale, so a UTF-8 locale still rejects
// text that is not UTF-8.
class KwUCS : public KwUCSConverter<KwUCSTraits> {};

// The foundation's converters, for the UTF-8 name layer. The probe is silent. When the locale's
// code set is UTF-8, utfToMbe and mbeToUtf copy the text unchanged (whatever its bytes) and
// ucsToMbe / mbeToUcs are ucsToUtf / utfToUcs.
class TempKwUCS : public KwUCSConverter<TempKwUCSTraits> {};

extern template class KwUCSConverter<KwUCSTraits>;
extern template class KwUCSConverter<TempKwUCSTraits>;
