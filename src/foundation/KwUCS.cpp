/*
 * Converts text between UTF-8, UTF-16 held in ucs2_string, and the multibyte encoding of the
 * process locale, and implements the growth rules of ucs2_string. One template, KwUCSConverter,
 * holds every conversion; the two traits structs supply the texts and sites its exceptions carry,
 * a probe logger and the kUtf8Shortcuts switch. Each traits type has its own ProbeState, which
 * EnsureProbe fills once through std::call_once before the composed conversions read mbeIsUtf.
 * UTF-8 work is done by decodeUtf and encodeUtf, while the locale side goes through mbrtowc and
 * wcrtomb, so UTF-8 to MBE and back always passes through UTF-16. Every failure leaves through
 * Throw as a KwException.
 */
#include "foundation/KwUCS.h"

#include <langinfo.h>
#include <wchar.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/FXUTFUnits.h"
#include "foundation/KwException.h"
#include "log/EvDebug.h"

namespace {

// Probe compares the locale's code-set name with each spelling exactly; a match with any one sets
// mbeIsUtf.
const char* const kUtf8Names[] = {"UTF-8", "UTF8", "UTF_8", "utf-8", "utf8", "utf_8"};

// The native list when the locale names no code set.
const char* const kIsoLatin1Names[] = {"ISO-8859-1", "ISO8859-1", "ISO88591", "ISO_8859_1", "ISO8859_1",
                                       "iso-8859-1", "iso8859-1", "iso88591", "iso_8859_1", "iso8859_1"};

const char* const kNotUtf8Prefix = "String \"";
const char* const kNotUtf8Suffix = "\" is not in UTF-8 format.";
const char* const kNotUtf16 = "The source string is not in UCS-2/UTF-16 format.";
const char* const kNoMbe =
    "UCS to MBE conversion failed: One of UCS-2 characters does not have MBE representation in the current locale.";
// mbeToUcsWchar joins kMbeFailed, the unconverted rest of the input and one of the two suffixes
// below, giving "MBE to UCS conversion failed (<rest>): Incomplete MBE byte sequence. ...".
const char* const kMbeFailed = "MBE to UCS conversion failed (";
const char* const kMbeIncomplete =
    "): Incomplete MBE byte sequence. MBE string is incompatible with the current system locale.";
const char* const kMbeInvalid = "): Invalid MBE byte sequence. MBE string is incompatible with the current system locale.";

using namespace FXUTFUnits;

// Continuation bytes that follow a lead byte, or -1 for a byte that cannot start a sequence
// (10xxxxxx, 0xFE, 0xFF).
int Continuations(unsigned char lead)
{
    // Bytes 0x80 to 0xBF are continuation bytes and cannot open a sequence, and 0xFE and 0xFF fit
    // no lead pattern.
    if ((lead >= 0x80 && lead < 0xC0) || lead >= 0xFE)
        return -1;
    return TrailingBytes(lead);
}

// The value bits of a lead byte that starts a sequence with n continuation bytes.
const unsigned char kLeadMask[6] = {0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01};

// Tests the top two bits for 10; a NUL fails the test, so the scanners stop at the end of the text
// rather than read past it.
bool IsContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// s must be non-null and 0-terminated; the count excludes the 0.
int UnitCount(const ucs2_char* s)
{
    int n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}

// What the code-set probe learns, once per converter class and process.
struct ProbeState {
    // std::once_flag can be neither reset nor assigned, so it is held by pointer and
    // ResetForTesting swaps in a fresh one.
    std::unique_ptr<std::once_flag> once{new std::once_flag};
    // Read by the composed conversions only when kUtf8Shortcuts is true.
    bool mbeIsUtf = false;
    // The code set the locale names, copied here because the text nl_langinfo returns changes
    // with the locale; nativeNames points into it while it is not empty.
    std::string localeName;
    // The code-set names of the locale: the one it names, or the ISO-8859-1 names.
    std::vector<const char*> nativeNames;
};

}  // namespace

// Sites and behaviour of the two converter classes. The file names and lines are part of the
// exception texts that logs show and callers match, so they are fixed here rather than taken
// from the build.
struct KwUCSTraits {
    static constexpr const char* kUtfToUcs = "KwUCS::utfToUcs";
    static constexpr const char* kUcsToUtf = "KwUCS::ucsToUtf";
    static constexpr const char* kMbeToUcsWchar = "KwUCS::mbeToUcsWchar";
    static constexpr const char* kUcsToMbeWchar = "KwUCS::ucsToMbeWchar";
    static constexpr const char* kFile = "KwUCS";
    static constexpr int kUtfToUcsLine = 554;
    static constexpr int kUcsToUtfLine = 576;
    static constexpr int kIncompleteLine = 602;
    static constexpr int kInvalidLine = 606;
    static constexpr int kUcsToMbeLine = 651;
    // With false, KwUCS's composed conversions always take the wchar path, even when the locale is
    // UTF-8.
    static constexpr bool kUtf8Shortcuts = false;

    // Tells the process debug log what the probe found; the handle lives for one probe.
    class ProbeLog {
    public:
        void NativeCharset(const char* name) { m_log.Debug(kProbe, "Native charset=\"%s\".", name); }
        void WideCharset()
        {
            m_log.Debug(kProbe,
                        "Great! This system is using ISO/IEC 10646 character set for wchar_t. We will not be using "
                        "iconv() API and will be converting between MBE and UTF/UCS using C MBR functions.");
        }
        void MbeIsUtf8() { m_log.Debug(kProbe, "MBE happens to be UTF-8. Will use strcpy for MBE<=>UTF-8 conversion."); }

    private:
        static constexpr const char* kProbe = "KwUCS::init_static";
        EvDebug m_log{nullptr};
    };
};

struct TempKwUCSTraits {
    static constexpr const char* kUtfToUcs = "static ucs2_string TempKwUCS::utfToUcs(const char*)";
    static constexpr const char* kUcsToUtf = "static std::string TempKwUCS::ucsToUtf(const ucs2_char*)";
    static constexpr const char* kMbeToUcsWchar = "static ucs2_string TempKwUCS::mbeToUcsWchar(const char*)";
    static constexpr const char* kUcsToMbeWchar = "static std::string TempKwUCS::ucsToMbeWchar(const ucs2_char*)";
    static constexpr const char* kFile = "UCS";
    static constexpr int kUtfToUcsLine = 570;
    static constexpr int kUcsToUtfLine = 595;
    static constexpr int kIncompleteLine = 624;
    static constexpr int kInvalidLine = 630;
    static constexpr int kUcsToMbeLine = 678;
    // With true, TempKwUCS's composed conversions use the UTF-8 routines, or copy the text, once
    // the probe has found a UTF-8 locale.
    static constexpr bool kUtf8Shortcuts = true;

    // The foundation's probe is silent.
    struct ProbeLog {
        void NativeCharset(const char*) {}
        void WideCharset() {}
        void MbeIsUtf8() {}
    };
};

// ---------------------------------------------------------------------------------------------
// ucs2_string

ucs2_string::ucs2_string() : m_units(1, 0), m_length(0) {}

// Delegates with the length counted up to the first 0 unit.
ucs2_string::ucs2_string(const ucs2_char* s) : ucs2_string(s, UnitCount(s)) {}

// A negative count is clamped to 0, so no units are copied and the result is empty.
ucs2_string::ucs2_string(const ucs2_char* s, int count) : m_length(count > 0 ? count : 0)
{
    m_units.assign(s, s + m_length);
    m_units.push_back(0);
}

const ucs2_char& ucs2_string::At(int i) const
{
    // i equal to m_length is allowed and reads the terminating 0; one past it throws.
    if (i < 0 || i > m_length)
        throw KwException("ucs2_string:operator[]", "Invalid index value.", "KwUCS", 151, -1);
    return m_units[static_cast<size_t>(i)];
}

ucs2_char& ucs2_string::operator[](int i)
{
    // Both overloads share At's bounds check; the cast only removes the const that At added, since
    // this object is non-const.
    return const_cast<ucs2_char&>(At(i));
}

const ucs2_char& ucs2_string::operator[](int i) const
{
    return At(i);
}

bool ucs2_string::operator==(const ucs2_string& other) const
{
    // Compares lengths and then the first m_length units, so extra vector capacity never affects
    // equality.
    return m_length == other.m_length && std::equal(c_str(), c_str() + m_length, other.c_str());
}

void ucs2_string::resize(int n)
{
    if (n < 0)
        KW_THROW("ucs2_string:resize", "Invalid size value.");
    // Growth rounds up. For n = 100 the vector becomes (132 / 64) * 64 + 64 = 192 units; a smaller
    // n leaves the vector at its size.
    if (static_cast<size_t>(n) >= m_units.size())
        m_units.resize((static_cast<size_t>(n) + 32) / 64 * 64 + 64, 0);
    m_length = n;
    // Shrinking keeps the vector and writes only the new terminator.
    m_units[static_cast<size_t>(n)] = 0;
}

ucs2_string& ucs2_string::operator+=(ucs2_char c)
{
    // Needs room for c and the 0 after it, hence length + 2.
    if (m_units.size() < static_cast<size_t>(m_length) + 2)
        m_units.resize(m_units.size() + 64, 0);
    m_units[static_cast<size_t>(m_length)] = c;
    ++m_length;
    m_units[static_cast<size_t>(m_length)] = 0;
    return *this;
}

ucs2_string& ucs2_string::operator+=(const ucs2_string& s)
{
    // Taken before growing: s may be this string.
    const size_t added = static_cast<size_t>(s.m_length);
    const size_t length = static_cast<size_t>(m_length);
    if (m_units.size() < length + added + 1)
        m_units.resize(length + added + 65, 0);
    // When s is this string, the loop reads below length and writes at length or above, so no unit
    // is read after being overwritten.
    for (size_t i = 0; i < added; ++i)
        m_units[length + i] = s.m_units[i];
    m_length = static_cast<int32_t>(length + added);
    m_units[length + added] = 0;
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Converters

namespace {

template <typename Traits>
ProbeState& State()
{
    // One state per Traits instantiation, so KwUCS and TempKwUCS probe independently; the static
    // is initialized under the language's thread-safe rule.
    static ProbeState s_state;
    return s_state;
}

template <typename Traits>
void Probe()
{
    typename Traits::ProbeLog log;
    ProbeState& state = State<Traits>();
    // Cleared first because a repeat probe after ResetForTesting reassigns localeName, which would
    // leave old pointers into it dangling.
    state.nativeNames.clear();
    state.mbeIsUtf = false;
    // Reflects the LC_CTYPE category in effect at probe time only.
    const char* name = nl_langinfo(CODESET);
    state.localeName = name != nullptr ? name : "";
    if (!state.localeName.empty()) {
        state.nativeNames.push_back(state.localeName.c_str());
        log.NativeCharset(state.localeName.c_str());
    } else {
        state.nativeNames.assign(std::begin(kIsoLatin1Names), std::end(kIsoLatin1Names));
    }
    log.WideCharset();
    // Every pair is compared and there is no early exit; with the ISO-8859-1 fallback names
    // nothing matches, so mbeIsUtf stays false.
    for (const char* native : state.nativeNames) {
        for (const char* utf8 : kUtf8Names) {
            if (strcmp(native, utf8) == 0) {
                state.mbeIsUtf = true;
                log.MbeIsUtf8();
            }
        }
    }
}

template <typename Traits>
void EnsureProbe()
{
    ProbeState& state = State<Traits>();
    // Concurrent first callers wait until Probe returns. If Probe throws, the flag stays unset and
    // the next call probes again.
    std::call_once(*state.once, Probe<Traits>);
}

// Every converter exception carries errno -1.
[[noreturn]] void Throw(const char* function, const std::string& message, const char* file, int line)
{
    throw KwException(function, message, file, line, -1);
}

}  // namespace

template <typename Traits>
bool KwUCSConverter<Traits>::isMbeUtf()
{
    EnsureProbe<Traits>();
    return State<Traits>().mbeIsUtf;
}

template <typename Traits>
void KwUCSConverter<Traits>::ResetForTesting()
{
    // The old ProbeState values remain until the next probe overwrites them.
    State<Traits>().once.reset(new std::once_flag);
}

template <typename Traits>
bool KwUCSConverter<Traits>::isUtf(const char* s)
{
    // Read as unsigned so that bytes of 0x80 and above compare correctly against the thresholds.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    while (*p != 0) {
        const int n = Continuations(*p);
        if (n < 0)
            return false;
        // Checks p[1] to p[n]. A NUL among them fails, so a cut-off sequence never causes a read
        // past the terminator.
        for (int i = 1; i <= n; ++i) {
            if (!IsContinuation(p[i]))
                return false;
        }
        p += n + 1;
    }
    return true;
}

template <typename Traits>
bool KwUCSConverter<Traits>::decodeUtf(ucs2_char* dst, int* count, const char* src)
{
    const int capacity = *count;
    // A capacity below 1 cannot hold even the terminating 0.
    if (capacity < 1) {
        *count = 0;
        return false;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(src);
    int written = 0;
    bool reachedEnd = false;
    // One unit is kept back for the 0 written after the loop.
    while (written < capacity - 1) {
        if (*p == 0) {
            reachedEnd = true;
            break;
        }
        const int n = Continuations(*p);
        if (n < 0)
            break;
        // For "€" (E2 82 AC): n = 2, so the mask gives 2, then (2 << 6) | 0x02 = 0x82, then (0x82
        // << 6) | 0x2C = 0x20AC.
        uint32_t value = *p & kLeadMask[n];
        bool complete = true;
        for (int i = 1; i <= n && complete; ++i) {
            if (!IsContinuation(p[i])) {
                // A sequence cut short by the end of the text is dropped, not an error.
                reachedEnd = p[i] == 0;
                complete = false;
            } else {
                value = (value << 6) | (p[i] & 0x3F);
            }
        }
        if (!complete)
            break;
        // Any value up to 0xFFFF takes one unit, including values that fall in the surrogate
        // range.
        if (value <= 0xFFFF) {
            dst[written++] = static_cast<ucs2_char>(value);
        } else if (value <= 0x10FFFF) {
            // A pair needs two units plus the 0. With capacity 4 and written 1, 1 + 3 = 4 fits;
            // with written 2 the pair is not written.
            if (written + 3 > capacity)
                break;
            value -= 0x10000;
            dst[written++] = static_cast<ucs2_char>(kHighFirst + (value >> 10));
            dst[written++] = static_cast<ucs2_char>(kLowFirst + (value & 0x3FF));
        } else {
            break;
        }
        p += n + 1;
    }
    dst[written] = 0;
    // Full width: a 16-bit count would cut long names short.
    *count = written;
    // In utfToUcs the capacity is bytes + 1. Written can equal the byte count only when every byte
    // became one unit, so a full buffer there means the whole source was converted.
    return written + 1 == capacity || reachedEnd;
}

template <typename Traits>
bool KwUCSConverter<Traits>::encodeUtf(char* dst, int* size, const ucs2_char* src)
{
    const int capacity = *size;
    if (capacity < 1) {
        *size = 0;
        return false;
    }
    const ucs2_char* p = src;
    int written = 0;
    bool consumed = false;
    for (;;) {
        if (p[0] == 0) {
            consumed = true;
            break;
        }
        uint32_t value = p[0];
        int units = 1;
        // A pair is combined only when the next unit is a low surrogate; a high surrogate in the
        // last place is dropped and counts as full consumption.
        if (IsHighSurrogate(value)) {
            if (p[1] == 0) {
                consumed = true;
                break;
            }
            if (!IsLowSurrogate(p[1]))
                break;
            value = CombineSurrogates(value, p[1]);
            units = 2;
        }
        const int bytes = EncodedLength(value);
        // Keeps the last byte free for the NUL; a character that does not fit whole ends the loop.
        if (written + bytes > capacity - 1)
            break;
        EncodeSequence(value, bytes, reinterpret_cast<UTF8*>(dst + written));
        written += bytes;
        p += units;
    }
    dst[written] = '\0';
    *size = written;
    return consumed || written + 1 == capacity;
}

template <typename Traits>
ucs2_string KwUCSConverter<Traits>::utfToUcs(const char* s)
{
    EnsureProbe<Traits>();
    const size_t length = strlen(s);
    ucs2_string result;
    int count = 0;
    bool decoded = false;
    // The count must fit an int together with the 0. A longer text leaves decoded false and throws
    // the not-UTF-8 message.
    if (length < static_cast<size_t>(INT_MAX)) {
        // One unit per byte suffices, because a 4-byte sequence yields only a 2-unit pair and
        // shorter ones yield one unit.
        count = static_cast<int>(length) + 1;
        result.resize(count);
        decoded = decodeUtf(&result[0], &count, s);
    }
    if (!decoded)
        Throw(Traits::kUtfToUcs, std::string(kNotUtf8Prefix) + s + kNotUtf8Suffix, Traits::kFile,
              Traits::kUtfToUcsLine);
    // Trims the length to the units written; the vector keeps its larger size.
    result.resize(count);
    return result;
}

template <typename Traits>
std::string KwUCSConverter<Traits>::ucsToUtf(const ucs2_char* s)
{
    EnsureProbe<Traits>();
    const int units = UnitCount(s);
    // Keeps 3 * units + 1 within int range.
    if (units > (INT_MAX - 1) / 3)
        Throw(Traits::kUcsToUtf, kNotUtf16, Traits::kFile, Traits::kUcsToUtfLine);
    int size = 3 * units + 1;
    std::string result(static_cast<size_t>(size), '\0');
    if (!encodeUtf(&result[0], &size, s))
        Throw(Traits::kUcsToUtf, kNotUtf16, Traits::kFile, Traits::kUcsToUtfLine);
    result.resize(static_cast<size_t>(size));
    return result;
}

template <typename Traits>
std::string KwUCSConverter<Traits>::ucsToMbeWchar(const ucs2_char* s)
{
    std::string result;
    mbstate_t state;
    // A zeroed mbstate_t is the initial conversion state.
    memset(&state, 0, sizeof(state));
    char bytes[MB_LEN_MAX];
    for (const ucs2_char* p = s; *p != 0; ++p) {
        uint32_t value = *p;
        // A high surrogate without a following low surrogate is passed to wcrtomb unchanged.
        if (IsHighSurrogate(value) && IsLowSurrogate(p[1])) {
            value = CombineSurrogates(value, p[1]);
            ++p;
        }
        const size_t n = wcrtomb(bytes, static_cast<wchar_t>(value), &state);
        if (n == static_cast<size_t>(-1))
            Throw(Traits::kUcsToMbeWchar, kNoMbe, Traits::kFile, Traits::kUcsToMbeLine);
        result.append(bytes, n);
    }
    return result;
}

template <typename Traits>
ucs2_string KwUCSConverter<Traits>::mbeToUcsWchar(const char* s)
{
    ucs2_string result;
    mbstate_t state;
    memset(&state, 0, sizeof(state));
    const size_t length = strlen(s);
    size_t pos = 0;
    while (pos < length) {
        wchar_t wc = 0;
        // The bound length - pos keeps mbrtowc inside the text. A return of -2 means the bytes
        // that remain begin a character but do not complete it.
        const size_t n = mbrtowc(&wc, s + pos, length - pos, &state);
        if (n == static_cast<size_t>(-2))
            Throw(Traits::kMbeToUcsWchar, std::string(kMbeFailed) + (s + pos) + kMbeIncomplete, Traits::kFile,
                  Traits::kIncompleteLine);
        if (n == static_cast<size_t>(-1))
            Throw(Traits::kMbeToUcsWchar, std::string(kMbeFailed) + (s + pos) + kMbeInvalid, Traits::kFile,
                  Traits::kInvalidLine);
        const uint32_t value = static_cast<uint32_t>(wc);
        // U+1F600 gives v = 0xF600, so 0x3D is added to kHighFirst and 0x200 to kLowFirst.
        if (value > 0xFFFF) {
            const uint32_t v = value - 0x10000;
            result += static_cast<ucs2_char>(kHighFirst + (v >> 10));
            result += static_cast<ucs2_char>(kLowFirst + (v & 0x3FF));
        } else {
            result += static_cast<ucs2_char>(value);
        }
        // mbrtowc answers 0 only for a NUL, which strlen excludes; one byte is consumed anyway.
        pos += n != 0 ? n : 1;
    }
    return result;
}

template <typename Traits>
std::string KwUCSConverter<Traits>::ucsToMbeIsoLatin1(const ucs2_char* s)
{
    std::string result;
    for (const ucs2_char* p = s; *p != 0; ++p)
        result += static_cast<char>(*p & 0xFF);
    return result;
}

template <typename Traits>
ucs2_string KwUCSConverter<Traits>::mbeToUcsIsoLatin1(const char* s)
{
    ucs2_string result;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p != 0; ++p)
        result += static_cast<ucs2_char>(*p);
    return result;
}

template <typename Traits>
std::string KwUCSConverter<Traits>::ucsToMbe(const ucs2_char* s)
{
    EnsureProbe<Traits>();
    // Without the shortcut, every locale goes through wcrtomb.
    if (Traits::kUtf8Shortcuts && isMbeUtf())
        return ucsToUtf(s);
    return ucsToMbeWchar(s);
}

template <typename Traits>
ucs2_string KwUCSConverter<Traits>::mbeToUcs(const char* s)
{
    EnsureProbe<Traits>();
    if (Traits::kUtf8Shortcuts && isMbeUtf())
        return utfToUcs(s);
    return mbeToUcsWchar(s);
}

template <typename Traits>
std::string KwUCSConverter<Traits>::utfToMbe(const char* s)
{
    EnsureProbe<Traits>();
    if (Traits::kUtf8Shortcuts && isMbeUtf())
        return s;
    // Decoding first means that text which is not UTF-8 throws before the locale is involved.
    return ucsToMbeWchar(utfToUcs(s).c_str());
}

template <typename Traits>
std::string KwUCSConverter<Traits>::mbeToUtf(const char* s)
{
    EnsureProbe<Traits>();
    if (Traits::kUtf8Shortcuts && isMbeUtf())
        return s;
    return ucsToUtf(mbeToUcsWchar(s).c_str());
}

// The member definitions are instantiated here for both traits types; the header's extern
// declarations keep other files from instantiating them again.
template class KwUCSConverter<KwUCSTraits>;
template class KwUCSConverter<TempKwUCSTraits>;
