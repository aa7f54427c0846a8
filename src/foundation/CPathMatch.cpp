/*
 * Matches path names against shell-style patterns with '*', '?', bracket expressions, an escape
 * character and a '**' that spans whole components. CPathMatchTemplate compiles a pattern once,
 * escaping the parts meant literally and folding case. It then compares names by a recursive walk
 * that records in CPathMatchWorkData where the pattern goes on below a name that ended early;
 * getNextBasename turns that point into the next component's text. CPathMatch keeps one matcher
 * over bytes and one over code points and sets delimiter, escape and case on both; case must be
 * chosen before initialize, which does the folding. CPathMatchUnc rewrites texts starting with two
 * backslashes before compiling and matching.
 */
#include "foundation/CPathMatch.h"

#include <cstring>
#include <type_traits>
#include <vector>

#include "foundation/CLogWriterInterface.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/FXUTF.h"

namespace {

// Win32 codes given to FXErrorUtil::ErrorWin32 for a pattern that does not fit and for a missing
// delimiter.
const unsigned kBufferOverflow = 111;
const unsigned kFunctionFailed = 1627;
// The length reported by a pattern that does not fit: the pattern buffer less its terminator.
const int kReportedMaxLength = 1026;
// Bytes the code-point form of getNextBasename may write, terminator included.
const size_t kMaxBasenameBytes = 1024;

// Names that the UTF-8 name layer could not convert carry markers (U+200B, U+200C, U+FEFF);
// the byte comparison passes over one of them wherever a name character is expected.
const char* SkipMarker(const char* s)
{
    // A terminator in u[0] or u[1] fails the test before any later byte is read.
    const unsigned char* u = reinterpret_cast<const unsigned char*>(s);
    if (u[0] == 0xE2 && u[1] == 0x80 && (u[2] == 0x8B || u[2] == 0x8C))
        return s + 3;
    if (u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF)
        return s + 3;
    return s;
}

// Code-point names are taken as they are.
const unsigned long* SkipMarker(const unsigned long* s)
{
    return s;
}

// Range bounds compare as signed bytes in the byte form and as code points otherwise.
long long RangeValue(char c)
{
    // A byte of 0x80 or more becomes negative, so a range such as [a-z] never takes a byte of a
    // multibyte character.
    return static_cast<signed char>(c);
}

long long RangeValue(unsigned long c)
{
    return static_cast<long long>(c);
}

template <typename T>
size_t Length(const T* text)
{
    size_t n = 0;
    while (text[n] != 0)
        ++n;
    return n;
}

template <typename T>
const T* FindUnit(const T* s, T c)
{
    // Looking for 0 gives nullptr; the terminator is never returned.
    while (*s != 0 && *s != c)
        ++s;
    return *s != 0 ? s : nullptr;
}

template <typename T>
bool IsTripleStar(const T* p)
{
    return p[0] == '*' && p[1] == '*' && p[2] == '*' && p[3] == 0;
}

template <typename T>
void ResetWorkData(CPathMatchWorkData& workData, const T* name)
{
    // Clears the per-call results so reused work data carries nothing over; wide tells
    // getNextBasename which form nextPattern points into.
    workData.nextPattern = nullptr;
    workData.sawDoubleStar = false;
    workData.trailingDoubleStar = false;
    workData.literalOnly = false;
    workData.subject = name;
    workData.wide = !std::is_same<T, char>::value;
}

// Strict UTF-8 to code points, terminated.
CJyError ToCodePoints(const char* text, std::vector<unsigned long>& out)
{
    // Each code point takes at least one byte, so length + 1 units hold any result and its
    // terminator.
    const size_t length = strlen(text);
    std::vector<UTF32> buffer(length + 1);
    const UTF8* source = reinterpret_cast<const UTF8*>(text);
    UTF32* target = buffer.data();
    CJyError err =
        FXUTF::ConvertUTF8ToUTF32(&source, source + length, &target, buffer.data() + length, FXUTF::ConversionStrict);
    // Malformed UTF-8 fails here; initialize then fails, while match and fnmatch fall back to
    // bytes.
    if (err.IsError())
        return err.Push(FXLOC);
    out.assign(buffer.data(), target);
    out.push_back(0);
    return CJyError::Success();
}

// Compiled pattern text under construction, bounded by the pattern buffer.
template <typename T>
class PatternWriter {
public:
    // Put refuses a unit once kMaxPatternUnits are written, so Finish's terminator lands at index
    // kMaxPatternUnits at most.
    explicit PatternWriter(T* out) : m_out(out) {}
    bool Put(T c)
    {
        if (m_count + 1 > CPathMatchTemplate<T>::kMaxPatternUnits)
            return false;
        m_out[m_count++] = c;
        return true;
    }
    // c with the escape before it when it would otherwise be special.
    bool PutLiteral(T c, T escape)
    {
        // Only '*', '[', '?' and the escape itself need escaping, since ']' and '-' matter only
        // inside brackets, which an escaped '[' never opens; with escape '\', '*' becomes \*.
        if (c != '*' && c != '[' && c != '?' && c != escape)
            return Put(c);
        if (m_count + 2 > CPathMatchTemplate<T>::kMaxPatternUnits)
            return false;
        m_out[m_count++] = escape;
        m_out[m_count++] = c;
        return true;
    }
    void Finish() { m_out[m_count] = 0; }

private:
    T* m_out;
    int m_count = 0;
};

}  // namespace

template <typename PMType>
CPathMatchTemplate<PMType>::CPathMatchTemplate()
    : caseInsensitive(false), delimiter('/'), escape('\\'), emptyPattern(0)
{
    pattern[0] = 0;
}

template <typename PMType>
PMType CPathMatchTemplate<PMType>::Fold(PMType c) const
{
    // Only ASCII A to Z fold; other units compare unchanged.
    if (caseInsensitive && c >= 'A' && c <= 'Z')
        return static_cast<PMType>(c - 'A' + 'a');
    return c;
}

template <typename PMType>
CJyError CPathMatchTemplate<PMType>::initialize(const PMType* text, bool wildcards, bool lastComponentOnly)
{
    // Cleared first so a failed call leaves an empty pattern, which matches only an empty name.
    pattern[0] = 0;
    const size_t length = Length(text);
    const PMType* literalEnd = text;  // everything before it matches literally
    if (!wildcards) {
        literalEnd = text + length;
    } else if (lastComponentOnly) {
        const PMType* last = nullptr;
        for (const PMType* q = text; *q != 0; ++q) {
            if (*q == delimiter)
                last = q;
        }
        // No delimiter: fails with kFunctionFailed and an empty pattern.
        if (last == nullptr)
            return FXErrorUtil::ErrorWin32(FXLOC, kFunctionFailed, "Pattern contains no delimiter, Delimiter=0x%X",
                                           static_cast<unsigned>(delimiter));
        literalEnd = last;
    }
    PatternWriter<PMType> writer(pattern);
    bool fits = true;
    for (const PMType* q = text; fits && *q != 0; ++q)
        fits = q < literalEnd ? writer.PutLiteral(*q, escape) : writer.Put(*q);
    // The reported limit is kReportedMaxLength whatever the text's real length.
    if (!fits) {
        pattern[0] = 0;
        return FXErrorUtil::ErrorWin32(FXLOC, kBufferOverflow, "Pattern too long, MaxLength=%d", kReportedMaxLength);
    }
    writer.Finish();
    // The compiled text is folded here, so Compare folds only the name.
    if (caseInsensitive) {
        for (PMType* q = pattern; *q != 0; ++q)
            *q = Fold(*q);
    }
    return CJyError::Success();
}

template <typename PMType>
int CPathMatchTemplate<PMType>::match(CPathMatchWorkData& workData, const PMType* name) const
{
    ResetWorkData(workData, name);
    // match always uses FNM_PATHNAME with escapes on and leading periods unprotected.
    return Compare(workData, pattern, pattern, name, FNM_PATHNAME);
}

template <typename PMType>
int CPathMatchTemplate<PMType>::fnmatch(CPathMatchWorkData& workData, const PMType* patternText,
                                        const PMType* name, int flags) const
{
    ResetWorkData(workData, name);
    // The caller's pattern is used as given: neither escaped nor folded.
    return Compare(workData, patternText, patternText, name, flags);
}

template <typename PMType>
int CPathMatchTemplate<PMType>::Compare(CPathMatchWorkData& workData, const PMType* base, const PMType* p,
                                        const PMType* s, int flags) const
{
    // s0 is this call's start; recursive calls clear FNM_PERIOD, so only the outer call protects a
    // period at s0.
    const PMType* const s0 = s;
    const bool escaping = (flags & FNM_NOESCAPE) == 0;
    const bool pathname = (flags & FNM_PATHNAME) != 0;
    const bool period = (flags & FNM_PERIOD) != 0;
    const PMType D = delimiter;
    const PMType E = escape;
    // A '.' is protected at the name's start or, with FNM_PATHNAME, right after a delimiter.
    auto protectedPeriod = [&](const PMType* at) {
        return period && *at == '.' && (at == s0 || (pathname && at[-1] == D));
    };

    // Each call, recursive ones included, starts literalOnly as true; any wildcard it meets clears
    // it.
    workData.literalOnly = true;
    for (;;) {
        // Markers in a name are passed over before each pattern unit, so they neither match nor
        // block anything.
        s = SkipMarker(s);
        const PMType c = *p++;
        if (c == 0)
            return *s == 0 ? 1 : 0;

        if (c == '?') {
            workData.literalOnly = false;
            // '?' takes one unit, but never a delimiter under FNM_PATHNAME or a protected period.
            if (*s == 0 || (pathname && *s == D) || protectedPeriod(s))
                return 0;
            ++s;
            continue;
        }

        if (c == '[') {
            workData.literalOnly = false;
            if (*s == 0 || (pathname && *s == D))
                return 0;
            // Bracket gets the folded name unit and moves p past ']' only on a match; on -1, p
            // stays after '[' and the rest is matched literally.
            const int bracket = Bracket(p, Fold(*s), escaping, pathname);
            if (bracket == 0)
                return 0;
            if (bracket == 1) {
                ++s;
                continue;
            }
            // Not a bracket expression: the '[' is an ordinary character.
            if (Fold(*s) != '[')
                return 0;
            ++s;
            continue;
        }

        if (c == '*') {
            workData.literalOnly = false;
            const PMType* const star = p - 1;
            bool doubleStar = false;
            bool consumedDelimiter = false;
            if (*p == '*') {
                while (*p == '*')
                    ++p;
                if ((*p == 0 || *p == D) && pathname && star > base && star[-1] == D) {
                    doubleStar = true;
                    workData.sawDoubleStar = true;
                    // The delimiter after '**' is consumed, so '**' also stands for zero
                    // components.
                    if (*p == D) {
                        ++p;
                        consumedDelimiter = true;
                    }
                }
            }
            // A single star may not take a protected period; '**' may.
            if (!doubleStar && protectedPeriod(s))
                return 0;
            const PMType n = *p;
            // At the pattern's end, '**' takes everything; a single star takes the rest only when
            // it holds no delimiter under FNM_PATHNAME.
            if (n == 0) {
                if (doubleStar) {
                    workData.trailingDoubleStar = true;
                    return 1;
                }
                return (!pathname || FindUnit(s, D) == nullptr) ? 1 : 0;
            }
            const bool nIsDelimiter = consumedDelimiter || n == D;
            // Below the name, the pattern goes on after that delimiter.
            auto recordContinuation = [&]() {
                // After any '**' in this match the continuation is emptyPattern.
                workData.nextPattern = workData.sawDoubleStar ? &emptyPattern : (consumedDelimiter ? p : p + 1);
            };
            // A star before a delimiter can only reach the name's next delimiter, so it jumps
            // there and the delimiter is then matched as a literal, with no retries.
            if (!doubleStar && pathname && n == D) {
                const PMType* next = FindUnit(s, D);
                if (next != nullptr) {
                    s = next;
                    continue;
                }
                workData.nextPattern = p + 1;
                if (IsTripleStar(p + 1))
                    return 1;
                if (workData.sawDoubleStar)
                    workData.nextPattern = &emptyPattern;
                return 0;
            }
            // The name ran out before the rest could match; only a delimiter after the star leaves
            // a continuation.
            if (*s == 0) {
                if (nIsDelimiter)
                    recordContinuation();
                return 0;
            }
            // Retries drop FNM_PERIOD because the protected period was already checked at s.
            const int tryFlags = flags & ~FNM_PERIOD;
            for (const PMType* t = s;;) {
                t = SkipMarker(t);
                if (Compare(workData, base, p, t, tryFlags) == 1)
                    return 1;
                if (doubleStar) {
                    const PMType* next = FindUnit(t, D);
                    if (next == nullptr)
                        break;
                    t = next + 1;
                } else {
                    if (*t == 0 || (pathname && *t == D))
                        break;
                    ++t;
                }
            }
            // No end worked; a delimiter after the star still records where the pattern goes on.
            if (nIsDelimiter)
                recordContinuation();
            return 0;
        }

        PMType literal = c;
        // An escape makes the next unit literal; an escape at the pattern's end stands for itself.
        if (c == E && escaping && *p != 0)
            literal = *p++;
        if (*s == 0) {
            const PMType* subject = static_cast<const PMType*>(workData.subject);
            if (literal == D)
                workData.nextPattern = workData.sawDoubleStar ? &emptyPattern : p;
            else if (subject != nullptr && subject[0] == D && subject[1] == 0 && pattern[0] == D)
                workData.nextPattern = pattern + 1;
            return (literal == D && IsTripleStar(p)) ? 1 : 0;
        }
        if (Fold(*s) != literal)
            return 0;
        ++s;
    }
}

// The bracket expression after a '[' against the name character t: 1 when it matches (p moves
// past its ']'), 0 when it does not, -1 when it is no expression and the '[' is ordinary.
template <typename PMType>
int CPathMatchTemplate<PMType>::Bracket(const PMType*& p, PMType t, bool escaping, bool pathname) const
{
    // A leading '!' or '^' negates, and "[!]" matches any one unit; a ']' first with no negation
    // gives no match.
    const PMType* q = p;
    bool negate = false;
    if (*q == '!' || *q == '^') {
        negate = true;
        ++q;
        if (*q == ']') {
            p = q + 1;
            return 1;
        }
    } else if (*q == ']') {
        return 0;
    }
    bool member = false;
    for (;;) {
        PMType low = *q;
        // The end, or a delimiter under FNM_PATHNAME, before ']' makes the '[' ordinary.
        if (low == 0 || (pathname && low == delimiter))
            return -1;
        if (low == ']') {
            // Membership is flipped by negate: [!a-c] against 'b' gives 0.
            p = q + 1;
            return member != negate ? 1 : 0;
        }
        // An escaped unit is a plain member even when it is ']' or '-'.
        if (escaping && low == escape) {
            low = *++q;
            if (low == 0)
                return -1;
        }
        ++q;
        // A '-' forms a range only when a unit other than ']' follows, so in [a-] the '-' is a
        // member.
        if (q[0] == '-' && q[1] != 0 && q[1] != ']') {
            PMType high = q[1];
            q += 2;
            // An escape at the end after '-' gives 0, unlike the low bound's -1.
            if (escaping && high == escape) {
                high = *q;
                if (high == 0)
                    return 0;
                ++q;
            }
            if (pathname && high == delimiter)
                return -1;
            // Bounds are inclusive: [a-c] takes 'b' because 98 lies in 97 to 99.
            if (RangeValue(t) >= RangeValue(low) && RangeValue(t) <= RangeValue(high))
                member = true;
        } else if (t == low) {
            member = true;
        }
    }
}

template <typename PMType>
CBaseNameType CPathMatchTemplate<PMType>::getNextBasename(const CPathMatchWorkData& workData, PMType* out) const
{
    // Copies the component at nextPattern, unescaped, into out. BNT_LITERAL means no wildcard.
    // BNT_PREFIX gives the text before the first wildcard (ab* gives ab). BNT_WILDCARD means it
    // starts with one or is empty, as emptyPattern is. Nothing bounds the writes: out must hold
    // the component and a terminator.
    const PMType* q = static_cast<const PMType*>(workData.nextPattern);
    if (q == nullptr)
        return BNT_NONE;
    size_t n = 0;
    for (;;) {
        const PMType c = *q;
        if (c == escape) {
            const PMType after = q[1];
            // An escape before an ordinary unit keeps only that unit, so \*x yields the literal
            // *x; before a delimiter or the end, the escape is copied and ends the component.
            if (after != 0 && after != delimiter) {
                out[n++] = after;
                q += 2;
                continue;
            }
            out[n++] = c;
            out[n] = 0;
            return BNT_LITERAL;
        }
        if (c == '*' || c == '?' || c == '[') {
            out[n] = 0;
            return n != 0 ? BNT_PREFIX : BNT_WILDCARD;
        }
        if (c == 0 || c == delimiter) {
            out[n] = 0;
            return n != 0 ? BNT_LITERAL : BNT_WILDCARD;
        }
        out[n++] = c;
        ++q;
    }
}

// Only these two unit types are compiled.
template class CPathMatchTemplate<char>;
template class CPathMatchTemplate<unsigned long>;

CPathMatch::CPathMatch() : wideMode(false) {}

CPathMatch::~CPathMatch() {}

void CPathMatch::setDelimiter(char ch)
{
    // The code-point matcher takes the byte's unsigned value.
    const unsigned long wideCh = static_cast<unsigned char>(ch);
    // Comma, period and slash set the escape to '\'; a backslash delimiter moves the escape to
    // '/', keeping the two apart. Other delimiters are still stored, but logged as errors with the
    // escape unchanged.
    switch (ch) {
    case ',':
    case '.':
    case '/':
        m_bytes.delimiter = ch;
        m_bytes.escape = '\\';
        m_codePoints.delimiter = wideCh;
        m_codePoints.escape = '\\';
        return;
    case '\\':
        m_bytes.delimiter = '\\';
        m_bytes.escape = '/';
        m_codePoints.delimiter = '\\';
        m_codePoints.escape = '/';
        return;
    default:
        m_bytes.delimiter = ch;
        FX_LOG(-1, "Illegal delimiter 0x%X, escape remains 0x%X", static_cast<unsigned>(wideCh),
               static_cast<unsigned>(static_cast<unsigned char>(m_bytes.escape)));
        m_codePoints.delimiter = wideCh;
        FX_LOG(-1, "Illegal delimiter 0x%X, escape remains 0x%X", static_cast<unsigned>(wideCh),
               static_cast<unsigned>(m_codePoints.escape));
        return;
    }
}

char CPathMatch::getDelimiter() const
{
    return m_bytes.delimiter;
}

void CPathMatch::setEscape(char ch)
{
    // Both matchers take the escape; the getters read the byte form.
    m_bytes.escape = ch;
    m_codePoints.escape = static_cast<unsigned char>(ch);
}

char CPathMatch::getEscape() const
{
    return m_bytes.escape;
}

CPathMatch& CPathMatch::caseSensitive()
{
    // Returns *this for chaining; it only takes effect at the next initialize, which does the
    // folding.
    m_bytes.caseInsensitive = false;
    m_codePoints.caseInsensitive = false;
    return *this;
}

CPathMatch& CPathMatch::caseInsensitive()
{
    m_bytes.caseInsensitive = true;
    m_codePoints.caseInsensitive = true;
    return *this;
}

bool CPathMatch::getCaseSensitivity() const
{
    return !m_bytes.caseInsensitive;
}

CJyError CPathMatch::initialize(const char* pattern, bool wildcards, bool lastComponentOnly)
{
    // A null pattern compiles as empty, matching only an empty name.
    if (pattern == nullptr)
        pattern = "";
    wideMode = false;
    // Cleared so a byte-only pattern leaves no stale code-point pattern.
    m_codePoints.pattern[0] = 0;
    // '*' and literals match UTF-8 bytes as they match code points, but '?' and '[' take one unit,
    // which must be a whole character. So *.txt stays byte-only while ?.txt also compiles as code
    // points.
    if (!wildcards || (strchr(pattern, '[') == nullptr && strchr(pattern, '?') == nullptr)) {
        CJyError err = m_bytes.initialize(pattern, wildcards, lastComponentOnly);
        if (err.IsError())
            return err.Push(FXLOC);
        return err;
    }
    m_bytes.pattern[0] = 0;
    std::vector<unsigned long> codePoints;
    CJyError err = ToCodePoints(pattern, codePoints);
    if (err.IsError())
        return err.Push(FXLOC);
    // The byte form serves names that are not valid UTF-8.
    err = m_bytes.initialize(pattern, true, lastComponentOnly);
    if (err.IsError())
        return err.Push(FXLOC);
    err = m_codePoints.initialize(codePoints.data(), true, lastComponentOnly);
    if (err.IsError()) {
        // Both forms fail together and wideMode stays false.
        m_bytes.pattern[0] = 0;
        return err.Push(FXLOC);
    }
    wideMode = true;
    return err;
}

CPathMatchResult CPathMatch::match(CPathMatchWorkData& workData, const char* name) const
{
    // nextPattern then points into m_codePoints' pattern with workData.wide set, so
    // getNextBasename takes the code-point path.
    if (wideMode) {
        std::vector<unsigned long> codePoints;
        CJyError err = ToCodePoints(name, codePoints);
        if (!err.IsError()) {
            const int result = m_codePoints.match(workData, codePoints.data());
            // The code-point copy dies here; nextPattern points into the matcher and stays.
            workData.subject = nullptr;
            return result == 1 ? PMR_MATCH : PMR_NOMATCH;
        }
        // A name that is not valid UTF-8 is matched byte-wise instead.
        FX_LOG(4, "ConvertTo UTF32 failed, error=%s", err.AsString().c_str());
    }
    return m_bytes.match(workData, name) == 1 ? PMR_MATCH : PMR_NOMATCH;
}

CPathMatchResult CPathMatch::match(CPathMatchWorkData& workData, const unsigned long* name) const
{
    // If initialize kept only the byte form, the code-point pattern is empty and only an empty
    // name matches.
    return m_codePoints.match(workData, name) == 1 ? PMR_MATCH : PMR_NOMATCH;
}

CPathMatchResult CPathMatch::fnmatch(CPathMatchWorkData& workData, const char* pattern, const char* name, int flags,
                                     bool wide) const
{
    // Both texts must convert or both are matched as bytes.
    if (wide) {
        std::vector<unsigned long> widePattern;
        std::vector<unsigned long> wideName;
        CJyError err = ToCodePoints(pattern, widePattern);
        if (!err.IsError())
            err = ToCodePoints(name, wideName);
        if (!err.IsError()) {
            const int result = m_codePoints.fnmatch(workData, widePattern.data(), wideName.data(), flags);
            // Both copies die here: nothing may point into them afterwards.
            workData.subject = nullptr;
            workData.nextPattern = nullptr;
            return result == 1 ? PMR_MATCH : PMR_NOMATCH;
        }
        FX_LOG(4, "ConvertTo UTF32 failed, error=%s", err.AsString().c_str());
    }
    return m_bytes.fnmatch(workData, pattern, name, flags) == 1 ? PMR_MATCH : PMR_NOMATCH;
}

CBaseNameType CPathMatch::getNextBasename(CPathMatchWorkData& workData, char* out) const
{
    // Starts empty, so BNT_NONE leaves an empty text.
    out[0] = '\0';
    if (!workData.wide)
        return m_bytes.getNextBasename(workData, out);
    // Room for the longest compiled component and its terminator.
    unsigned long component[CPathMatchTemplate<unsigned long>::kMaxPatternUnits + 1];
    const CBaseNameType type = m_codePoints.getNextBasename(workData, component);
    if (type == BNT_NONE)
        return type;
    std::vector<UTF32> units;
    for (const unsigned long* q = component; *q != 0; ++q)
        units.push_back(static_cast<UTF32>(*q));
    const UTF32* source = units.data();
    UTF8* target = reinterpret_cast<UTF8*>(out);
    // At most kMaxBasenameBytes - 1 bytes are written, so with the terminator out must hold
    // kMaxBasenameBytes; a conversion error gives BNT_NONE and an empty out.
    CJyError err = FXUTF::ConvertUTF32ToUTF8(&source, source + units.size(), &target,
                                             reinterpret_cast<UTF8*>(out) + kMaxBasenameBytes - 1,
                                             FXUTF::ConversionStrict);
    if (err.IsError()) {
        out[0] = '\0';
        FX_LOG(4, "ConvertTo UTF-8 failed, error=%s", err.AsString().c_str());
        return BNT_NONE;
    }
    *target = '\0';
    return type;
}

namespace {

// "\\rest" becomes "\UNC-NT_rest"; other texts stay.
std::string RewriteUnc(const char* text)
{
    // A text starting with two backslashes, like \\srv\share, becomes \UNC-NT_srv\share; null
    // gives an empty text.
    if (text != nullptr && text[0] == '\\' && text[1] == '\\')
        return std::string("\\UNC-NT_") + (text + 2);
    return text != nullptr ? text : "";
}

}  // namespace

CPathMatchUnc::~CPathMatchUnc() {}

CJyError CPathMatchUnc::initialize(const char* pattern, bool wildcards, bool lastComponentOnly)
{
    // The rewritten text lives until the call returns; initialize copies it into the compiled
    // pattern.
    CJyError err = CPathMatch::initialize(RewriteUnc(pattern).c_str(), wildcards, lastComponentOnly);
    if (err.IsError())
        return err.Push(FXLOC);
    return err;
}

CPathMatchResult CPathMatchUnc::match(CPathMatchWorkData& workData, const char* name)
{
    // The same rewrite as the pattern's, so UNC names and patterns agree.
    const std::string rewritten = RewriteUnc(name);
    const CPathMatchResult result = CPathMatch::match(workData, rewritten.c_str());
    // On the byte path subject points into the rewritten copy, which dies on return; nextPattern
    // points into the compiled pattern and stays valid.
    if (workData.subject == rewritten.c_str())
        workData.subject = nullptr;
    return result;
}
