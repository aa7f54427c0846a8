#pragma once
// Matching of path names against wildcard patterns: '*', '?', bracket expressions, an escape
// character and a path delimiter, plus three additions: "**" after a delimiter spans any number
// of whole components, a trailing "***" component also matches the folder itself, and a match
// that stops short at a folder records where the pattern continues below it, so that a tree
// walker can tell which entries of the folder to visit.
#include <fnmatch.h>

#include "foundation/CJyError.h"

// The matcher's flags keep the values its callers pass: 1 the escape character is ordinary, 2
// wildcards never match the delimiter, 4 a leading period (or one after a delimiter with
// FNM_PATHNAME) must be matched literally. glibc numbers the first two the other way round, so
// its definitions are replaced here (the system's own fnmatch is not used by the library).
#undef FNM_NOESCAPE
#undef FNM_PATHNAME
#undef FNM_PERIOD
#define FNM_NOESCAPE 1
#define FNM_PATHNAME 2
#define FNM_PERIOD 4

enum CPathMatchResult {
    PMR_NOMATCH = 0,
    PMR_MATCH = 1,
};

// What getNextBasename found at the recorded continuation.
enum CBaseNameType {
    BNT_NONE = 0,      // no continuation recorded, or it did not convert to UTF-8
    BNT_PREFIX = 1,    // a literal part followed by a wildcard; the literal part is returned
    BNT_LITERAL = 2,   // a literal name, returned with its escapes removed
    BNT_WILDCARD = 3,  // empty or beginning with a wildcard; nothing is returned
};

// Per-call state of a match, owned by the caller. nextPattern and subject point at units of the
// template that matched (bytes, or code points when wide is set); nextPattern points into the
// matcher and stays valid until it is initialized again or destroyed.
class CPathMatchWorkData {
public:
    CPathMatchWorkData() = default;
    ~CPathMatchWorkData() {}

    const void* nextPattern = nullptr;
    bool sawDoubleStar = false;
    bool trailingDoubleStar = false;
    bool literalOnly = false;
    const void* subject = nullptr;
    bool wide = false;
};

// One compiled pattern over units of PMType: char (UTF-8 bytes) or unsigned long (code points).
template <typename PMType>
class CPathMatchTemplate {
public:
    // Longest compiled pattern, in units before its terminator.
    static const int kMaxPatternUnits = 1025;

    CPathMatchTemplate();

    // Compiles text (see CPathMatch::initialize). Failures: Win32 111 "Pattern too long,
    // MaxLength=1026", Win32 1627 "Pattern contains no delimiter, Delimiter=0x<D>"; the compiled
    // pattern is then empty.
    CJyError initialize(const PMType* text, bool wildcards, bool lastComponentOnly);
    // Matches the compiled pattern against name with FNM_PATHNAME; 1 for a match.
    int match(CPathMatchWorkData& workData, const PMType* name) const;
    // Compares any pattern text (taken as it is) with name under flags; 1 for a match. The work
    // data is reset first, with name as its subject.
    int fnmatch(CPathMatchWorkData& workData, const PMType* pattern, const PMType* name, int flags) const;
    // Copies the component at workData.nextPattern into out (at most kMaxPatternUnits units and a
    // terminator).
    CBaseNameType getNextBasename(const CPathMatchWorkData& workData, PMType* out) const;

    bool caseInsensitive;
    PMType delimiter;
    PMType escape;
    PMType pattern[kMaxPatternUnits + 2];
    PMType emptyPattern;

private:
    int Compare(CPathMatchWorkData& workData, const PMType* base, const PMType* p, const PMType* s,
                int flags) const;
    int Bracket(const PMType*& p, PMType t, bool escaping, bool pathname) const;
    PMType Fold(PMType c) const;
};

// The matcher over UTF-8 names. Patterns with '?' or a bracket expression are also compiled to
// code points, so that one '?' stands for one character. Configure (delimiter, escape, case)
// before initialize: case folding of the pattern happens when it is compiled. Once initialized
// it can be shared by threads that each pass their own work data; it holds no lock.
class CPathMatch {
public:
    CPathMatch();
    virtual ~CPathMatch();

    // ',', '.' or '/': that delimiter with the escape '\'; '\': the escape becomes '/'; any other
    // character becomes the delimiter, the escapes stay, and an error line "Illegal delimiter
    // 0x<ch>, escape remains 0x<escape>" is logged for each template.
    void setDelimiter(char ch);
    char getDelimiter() const;
    void setEscape(char ch);
    char getEscape() const;
    CPathMatch& caseSensitive();
    CPathMatch& caseInsensitive();
    bool getCaseSensitivity() const;

    // Compiles pattern. wildcards false: everything matches literally. lastComponentOnly: only
    // the part after the last delimiter may hold wildcards (Win32 1627 without a delimiter). A
    // compiled pattern is at most 1,025 units (Win32 111). A pattern with '?' or '[' that is not
    // valid UTF-8 fails with the conversion's error. Failures carry this location.
    virtual CJyError initialize(const char* pattern, bool wildcards, bool lastComponentOnly);
    // PMR_MATCH when the UTF-8 name matches the whole pattern (FNM_PATHNAME). A name that does
    // not convert to code points is matched in its byte form after a level-4 log line.
    virtual CPathMatchResult match(CPathMatchWorkData& workData, const char* name) const;
    // The same for a code-point name against the code-point form of the pattern.
    CPathMatchResult match(CPathMatchWorkData& workData, const unsigned long* name) const;
    // Matches any pattern text against name with the matcher's options and the given flags; the
    // pattern is neither folded nor escaped. wide: both are compared as code points (bytes after
    // a level-4 log line when either does not convert).
    CPathMatchResult fnmatch(CPathMatchWorkData& workData, const char* pattern, const char* name, int flags,
                             bool wide) const;
    // The next component of the continuation recorded by the last match, as UTF-8 into out (at
    // least 1,026 bytes).
    CBaseNameType getNextBasename(CPathMatchWorkData& workData, char* out) const;

private:
    CPathMatchTemplate<char> m_bytes;
    CPathMatchTemplate<unsigned long> m_codePoints;
    bool wideMode;
};

// A matcher that rewrites a leading "\\" of patterns and names into "\UNC-NT_". Only the
// non-const match rewrites; the inherited const one matches the name unchanged.
class CPathMatchUnc : public CPathMatch {
public:
    ~CPathMatchUnc() override;
    CJyError initialize(const char* pattern, bool wildcards, bool lastComponentOnly) override;
    using CPathMatch::match;
    virtual CPathMatchResult match(CPathMatchWorkData& workData, const char* name);
};
