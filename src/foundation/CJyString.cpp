/*
 * Implements CJyString, a byte string whose text lives in a heap block managed by m_buffer.
 * m_length counts the bytes before the terminating NUL, and m_number is a small inline scratch
 * area for single characters and formatted numbers. Every allocation uses nothrow new; when one
 * fails, the string ends up empty instead of throwing. Assign and Append copy into the new block
 * before the old one is replaced, so a source inside the string's own block stays readable. Format
 * substitutes numbered {n} placeholders, and three Tokenize forms split text by a shared
 * TokenBuilder that handles quotes, escapes and empty tokens.
 */
#include "foundation/CJyString.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <new>

#include "foundation/FXString.h"

namespace {

const char kEmptyText[] = "";
// Append rounds its block sizes down to a multiple of this value.
const unsigned kGrowStep = 256;

// A digit string read as a signed 32-bit number; one too large reads as the largest value.
int32_t PlaceholderNumber(const char* digits, unsigned count)
{
    int64_t value = 0;
    for (unsigned i = 0; i < count; ++i) {
        value = value * 10 + (digits[i] - '0');
        if (value > INT32_MAX)
            return INT32_MAX;
    }
    return static_cast<int32_t>(value);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and assignment

CJyString::CJyString()
{
    m_number[0] = '\0';
}

CJyString::CJyString(const char* text) : CJyString()
{
    if (text != nullptr)
        Construct(text, static_cast<unsigned>(strlen(text)));
}

CJyString::CJyString(const CJyString& other) : CJyString()
{
    if (!other.IsEmptyText())
        Construct(other.Data(), other.m_length);
}

CJyString::CJyString(char c) : CJyString()
{
    // m_number holds the character with a NUL so that Construct can copy it. A '\0' character
    // leaves the string empty.
    m_number[0] = c;
    m_number[1] = '\0';
    if (c != '\0')
        Construct(m_number, 1);
}

CJyString::CJyString(unsigned char c) : CJyString(static_cast<char>(c)) {}

// Each numeric constructor formats into m_number and copies the text to a heap block; for double,
// "%g" gives a form such as 0.5 or 1e+20.
#define KW_NUMERIC_CONSTRUCTOR(type, format)                      \
    CJyString::CJyString(type value) : CJyString()                \
    {                                                             \
        StringCbPrintfA(m_number, sizeof(m_number), format, value); \
        Construct(m_number, static_cast<unsigned>(strlen(m_number))); \
    }

KW_NUMERIC_CONSTRUCTOR(short, "%hd")
KW_NUMERIC_CONSTRUCTOR(unsigned short, "%hu")
KW_NUMERIC_CONSTRUCTOR(int, "%d")
KW_NUMERIC_CONSTRUCTOR(unsigned int, "%u")
KW_NUMERIC_CONSTRUCTOR(long, "%ld")
KW_NUMERIC_CONSTRUCTOR(unsigned long, "%lu")
KW_NUMERIC_CONSTRUCTOR(long long, "%lld")
KW_NUMERIC_CONSTRUCTOR(unsigned long long, "%llu")
KW_NUMERIC_CONSTRUCTOR(double, "%g")

#undef KW_NUMERIC_CONSTRUCTOR

CJyString::~CJyString()
{
    // Clear resets the length, and Release then frees the block.
    Clear();
    m_buffer.Release();
}

void CJyString::Construct(const char* src, unsigned len)
{
    if (len == 0)
        return;
    // On allocation failure the string keeps its empty state from the delegated default
    // constructor.
    char* block = new (std::nothrow) char[len + 1];
    if (block == nullptr)
        return;
    memcpy(block, src, len);
    block[len] = '\0';
    m_buffer.Attach(block, len + 1, len + 1);
    m_length = len;
}

void CJyString::Assign(const char* src, unsigned len)
{
    // 0xFFFFFFFF is treated like an empty source, so the string is cleared rather than sized at
    // len + 1, which would wrap to 0.
    if (src == nullptr || len == 0 || len == 0xFFFFFFFFu) {
        Clear();
        return;
    }
    // The existing block is reused whenever it can hold the text plus its NUL, so shrinking never
    // reallocates.
    if (m_buffer.Ptr() != nullptr && m_buffer.Capacity() >= len + 1) {
        // memmove: src may lie inside this very block.
        memmove(m_buffer.Ptr(), src, len);
        m_buffer.Ptr()[len] = '\0';
        m_buffer.SetSizeInUse(len + 1);
        m_length = len;
        return;
    }
    // The old block is freed only after the copy, in case src lies inside it.
    char* block = new (std::nothrow) char[len + 1];
    if (block == nullptr) {
        m_buffer.Release();
        m_length = 0;
        return;
    }
    memcpy(block, src, len);
    block[len] = '\0';
    m_buffer.Attach(block, len + 1, len + 1);
    m_length = len;
}

CJyString& CJyString::operator=(const char* text)
{
    Assign(text, text != nullptr ? static_cast<unsigned>(strlen(text)) : 0);
    return *this;
}

CJyString& CJyString::operator=(const CJyString& other)
{
    // The copy goes through c_str and strlen, so any bytes after an embedded NUL in other are not
    // carried over.
    if (this != &other)
        *this = other.c_str();
    return *this;
}

CJyString& CJyString::AssignBuffer(const char* src, unsigned len)
{
    Assign(src, len);
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Access and search

const char* CJyString::c_str() const
{
    return IsEmptyText() ? kEmptyText : Data();
}

int CJyString::Find(char c, unsigned from) const
{
    if (IsEmptyText() || from > m_length)
        return -1;
    // from equal to the length searches zero bytes and returns -1.
    const void* found = memchr(Data() + from, c, m_length - from);
    return found != nullptr ? static_cast<int>(static_cast<const char*>(found) - Data()) : -1;
}

int CJyString::Find(const char* pattern, unsigned from) const
{
    if (pattern == nullptr || IsEmptyText() || from > m_length)
        return -1;
    // strstr stops at the first NUL, so text after an embedded NUL is never searched.
    const char* found = strstr(Data() + from, pattern);
    return found != nullptr ? static_cast<int>(found - Data()) : -1;
}

int CJyString::Find(char* pattern, unsigned from) const
{
    return Find(static_cast<const char*>(pattern), from);
}

int CJyString::ReverseFind(char c, unsigned fromEnd) const
{
    if (IsEmptyText() || fromEnd > m_length)
        return -1;
    const char* data = Data();
    // The scan starts at index m_length - fromEnd and moves toward the start. With fromEnd 0 it
    // begins on the terminating NUL: in "a/b/c" a search for '/' tests positions 5, 4 and then 3,
    // and returns 3.
    for (int64_t p = static_cast<int64_t>(m_length) - fromEnd; p >= 0; --p) {
        if (data[p] == c)
            return static_cast<int>(p);
    }
    return -1;
}

int CJyString::ReverseFind(const char* pattern, unsigned fromEnd) const
{
    if (pattern == nullptr || IsEmptyText() || fromEnd > m_length)
        return -1;
    const char* data = Data();
    size_t patternLength = strlen(pattern);
    for (int64_t p = static_cast<int64_t>(m_length) - fromEnd; p >= 0; --p) {
        // strncmp stops at the block's terminating NUL, so a pattern running past the end never
        // matches and never reads beyond it.
        if (strncmp(data + p, pattern, patternLength) == 0)
            return static_cast<int>(p);
    }
    return -1;
}

CJyString CJyString::SubStr(unsigned pos, unsigned count) const
{
    CJyString result;
    if (IsEmptyText() || pos >= m_length)
        return result;
    unsigned available = m_length - pos;
    // A count with the high bit set (such as 0xFFFFFFFF) or one past the end takes the rest:
    // "hello".SubStr(1, 0xFFFFFFFF) gives "ello".
    unsigned take = (count & 0x80000000u) != 0 || count > available ? available : count;
    result.Assign(Data() + pos, take);
    return result;
}

CJyString CJyString::ToUpper() const
{
    CJyString result(*this);
    for (unsigned i = 0; i < result.m_length; ++i)
        result.MutableData()[i] = static_cast<char>(toupper(static_cast<unsigned char>(result.MutableData()[i])));
    return result;
}

CJyString CJyString::ToLower() const
{
    CJyString result(*this);
    for (unsigned i = 0; i < result.m_length; ++i)
        result.MutableData()[i] = static_cast<char>(tolower(static_cast<unsigned char>(result.MutableData()[i])));
    return result;
}

int CJyString::Safe_strcmp(const char* a, const char* b)
{
    // The same pointer, including two nulls, compares equal; otherwise a null reads as the empty
    // text.
    if (a == b)
        return 0;
    return strcmp(a != nullptr ? a : "", b != nullptr ? b : "");
}

// ---------------------------------------------------------------------------------------------
// Modifiers

CJyString& CJyString::Clear()
{
    m_length = 0;
    m_buffer.SetSizeInUse(0);
    // The block is kept for reuse; only its first byte is overwritten.
    if (m_buffer.Ptr() != nullptr && m_buffer.Capacity() > 0)
        m_buffer.Ptr()[0] = '\0';
    return *this;
}

CJyString& CJyString::Append(const char* text, unsigned maxLen)
{
    if (text == nullptr)
        return *this;
    // The block size must be computable in 32 bits; a larger request is refused outright rather
    // than wrapped into a block too small for the text.
    uint64_t sum = static_cast<uint64_t>(m_length) + maxLen + kGrowStep;
    if (sum > UINT32_MAX)
        return *this;
    // The size is the old length plus maxLen plus 256, rounded down to a multiple of 256. Example:
    // length 10 and maxLen 5 give 271, which rounds down to 256; the rounding never drops below
    // length + maxLen + 1.
    unsigned required = static_cast<unsigned>(sum) & ~(kGrowStep - 1);

    // Copies the text behind the current content of data; returns the number of bytes copied.
    auto copyText = [&](char* data) {
        unsigned copied = 0;
        // Copying stops at maxLen bytes or at a NUL in text, whichever comes first, so maxLen is
        // an upper bound and not an exact count.
        while (copied < maxLen && text[copied] != '\0') {
            data[m_length + copied] = text[copied];
            ++copied;
        }
        data[m_length + copied] = '\0';
        return copied;
    };
    if (m_buffer.Ptr() != nullptr && required <= m_buffer.Capacity()) {
        // The size in use becomes the rounded size even when the text is shorter.
        m_buffer.SetSizeInUse(required);
        m_length += copyText(m_buffer.Ptr());
        return *this;
    }
    char* block = new (std::nothrow) char[required];
    if (block == nullptr) {
        m_buffer.Release();
        m_length = 0;
        return *this;
    }
    if (m_buffer.Ptr() != nullptr && m_buffer.SizeInUse() > 0)
        memcpy(block, m_buffer.Ptr(), m_buffer.SizeInUse());
    // The text is copied before the old block goes: it may lie inside that block.
    unsigned copied = copyText(block);
    m_buffer.Attach(block, required, required);
    m_length += copied;
    return *this;
}

CJyString& CJyString::operator+=(const char* text)
{
    if (text == nullptr)
        return *this;
    return Append(text, static_cast<unsigned>(strlen(text)));
}

CJyString& CJyString::AppendChar(char c)
{
    // m_number is reused as scratch space; a '\0' character appends nothing because copying stops
    // at the NUL.
    m_number[0] = c;
    m_number[1] = '\0';
    return Append(m_number, 1);
}

CJyString& CJyString::AppendHexValue(unsigned long long v)
{
    // Lower-case hex digits without a prefix: 255 appends "ff".
    StringCbPrintfA(m_number, sizeof(m_number), "%llx", v);
    return Append(m_number, static_cast<unsigned>(strlen(m_number)));
}

CJyString& CJyString::ChopAt(unsigned pos)
{
    // A position past the length, or one with the high bit set, leaves the string unchanged.
    if (m_buffer.Ptr() == nullptr || pos > m_length || pos >= 0x80000000u)
        return *this;
    m_buffer.Ptr()[pos] = '\0';
    m_length = pos;
    return *this;
}

CJyString& CJyString::RemoveLastToken(char c)
{
    // Cuts at the last occurrence of c, dropping c and everything after it: "a.b.c" with '.'
    // becomes "a.b". Without c the string is unchanged.
    int pos = ReverseFind(c, 0);
    if (pos >= 0)
        ChopAt(static_cast<unsigned>(pos));
    return *this;
}

CJyString& CJyString::CheckAndAppendLastCharacter(char c)
{
    // An empty string stays empty; only a non-empty string whose last byte differs from c gets c
    // appended.
    if (!IsEmptyText() && Data()[m_length - 1] != c)
        AppendChar(c);
    return *this;
}

CJyString& CJyString::CheckAndRemoveLastCharacter(char c)
{
    // Only one trailing c is removed, even when several are present.
    if (!IsEmptyText() && Data()[m_length - 1] == c)
        ChopAt(m_length - 1);
    return *this;
}

namespace {

bool IsSpace(char c)
{
    return isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

template <typename Trimmed>
CJyString& CJyString::TrimRight(Trimmed trimmed)
{
    if (IsEmptyText())
        return *this;
    unsigned end = m_length;
    while (end > 0 && trimmed(Data()[end - 1]))
        --end;
    // If every byte is trimmed, Clear is used because ChopAt(0) on an empty block would not apply.
    return end == 0 ? Clear() : ChopAt(end);
}

template <typename Trimmed>
CJyString& CJyString::TrimLeft(Trimmed trimmed)
{
    if (IsEmptyText())
        return *this;
    unsigned start = 0;
    while (start < m_length && trimmed(Data()[start]))
        ++start;
    if (start == m_length)
        return Clear();
    if (start > 0) {
        // The move includes the terminating NUL (hence + 1), so the shifted text stays terminated
        // in place without reallocating.
        memmove(MutableData(), Data() + start, m_length - start + 1);
        m_length -= start;
    }
    return *this;
}

CJyString& CJyString::RTrim(char c)
{
    return TrimRight([c](char b) { return b == c; });
}

CJyString& CJyString::LTrim(char c)
{
    return TrimLeft([c](char b) { return b == c; });
}

CJyString& CJyString::RTrimAll()
{
    return TrimRight(IsSpace);
}

CJyString& CJyString::LTrimAll()
{
    return TrimLeft(IsSpace);
}

bool CJyString::AllocateBuffer(unsigned size)
{
    // A request no larger than the size in use changes nothing.
    if (size <= m_buffer.SizeInUse())
        return true;
    if (m_buffer.Ptr() != nullptr && size <= m_buffer.Capacity()) {
        m_buffer.SetSizeInUse(size);
        return true;
    }
    // Zero-filled, so that a caller that writes nothing still finds a terminated text.
    char* block = new (std::nothrow) char[size]();
    if (block == nullptr) {
        m_buffer.Release();
        m_length = 0;
        return false;
    }
    // The old content is not copied into the new block, and m_length is not changed here;
    // ReCalculateLength reads the length back from what has been written.
    m_buffer.Attach(block, size, size);
    return true;
}

unsigned CJyString::ReCalculateLength()
{
    const char* data = m_buffer.Ptr_const();
    if (data == nullptr) {
        Clear();
        return 0;
    }
    // The text is looked for only inside the part of the block in use; a caller that left no NUL
    // there gets its text cut at the last byte in use.
    unsigned inUse = m_buffer.SizeInUse();
    size_t length = strnlen(data, inUse);
    // Example: with 8 bytes in use and no NUL among them, the length becomes 7 and byte 7 is
    // overwritten with NUL.
    if (length == inUse) {
        length = inUse - 1;
        m_buffer.Ptr()[length] = '\0';
    }
    m_length = static_cast<uint32_t>(length);
    return m_length;
}

CJyString& CJyString::ShrinkBufferToFit()
{
    if (IsEmptyText()) {
        m_buffer.Release();
        m_length = 0;
        return *this;
    }
    // The block is replaced by one of exactly m_length + 1 bytes, including the NUL.
    char* block = new (std::nothrow) char[m_length + 1];
    if (block == nullptr) {
        m_buffer.Release();
        m_length = 0;
        return *this;
    }
    memcpy(block, Data(), m_length + 1);
    m_buffer.Attach(block, m_length + 1, m_length + 1);
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Formatting

CJyString CJyString::ToHexString(unsigned long v)
{
    CJyString result;
    result.AppendHexValue(v);
    return result;
}

CJyString CJyString::Format(const CJyString& pattern, const std::vector<CJyString>& args)
{
    CJyString result;
    const char* text = pattern.c_str();
    unsigned length = pattern.Length();
    bool inPlaceholder = false;
    unsigned digitsStart = 0;
    unsigned digitCount = 0;
    unsigned i = 0;
    // Trace of "a{1}b{x" with args {"Z"}: 'a' is copied; "{1}" becomes "Z"; 'b' is copied; "{"
    // followed by 'x' is copied as "{", and 'x' is then read again as plain text, giving "aZb{x".
    while (i < length) {
        char c = text[i];
        if (!inPlaceholder) {
            if (c == '{') {
                inPlaceholder = true;
                digitsStart = i + 1;
                digitCount = 0;
            } else {
                result.AppendChar(c);
            }
            ++i;
            continue;
        }
        if (c >= '0' && c <= '9') {
            ++digitCount;
            ++i;
            continue;
        }
        inPlaceholder = false;
        if (c == '}') {
            int32_t n = PlaceholderNumber(text + digitsStart, digitCount);
            // Placeholders are numbered from 1. "{0}", "{}" and numbers above args.size() are
            // copied out unchanged.
            if (n >= 1 && static_cast<size_t>(n) <= args.size()) {
                const CJyString& arg = args[n - 1];
                result.Append(arg.c_str(), arg.Length());
            } else {
                // "{", the digits and "}" as written.
                result.Append(text + digitsStart - 1, digitCount + 2);
            }
            ++i;
            continue;
        }
        // Any other byte ends the placeholder unsubstituted and is then read again as plain text.
        result.Append(text + digitsStart - 1, digitCount + 1);
    }
    // A placeholder still open at the end of the pattern, such as a trailing "{12", is copied out
    // as written.
    if (inPlaceholder)
        result.Append(text + digitsStart - 1, digitCount + 1);
    return result;
}

CJyString CJyString::Format(const CJyString& pattern, const CJyString& a1)
{
    // Each fixed-count overload gathers its arguments into a vector in order and uses the general
    // form, so a1 fills {1}.
    return Format(pattern, std::vector<CJyString>{a1});
}

CJyString CJyString::Format(const CJyString& pattern, const CJyString& a1, const CJyString& a2)
{
    return Format(pattern, std::vector<CJyString>{a1, a2});
}

CJyString CJyString::Format(const CJyString& pattern, const CJyString& a1, const CJyString& a2, const CJyString& a3)
{
    return Format(pattern, std::vector<CJyString>{a1, a2, a3});
}

CJyString CJyString::Format(const CJyString& pattern, const CJyString& a1, const CJyString& a2, const CJyString& a3,
                            const CJyString& a4)
{
    return Format(pattern, std::vector<CJyString>{a1, a2, a3, a4});
}

CJyString CJyString::Format(const CJyString& pattern, const CJyString& a1, const CJyString& a2, const CJyString& a3,
                            const CJyString& a4, const CJyString& a5)
{
    return Format(pattern, std::vector<CJyString>{a1, a2, a3, a4, a5});
}

CJyString CJyString::Format(const CJyString& pattern, const CJyString& a1, const CJyString& a2, const CJyString& a3,
                            const CJyString& a4, const CJyString& a5, const CJyString& a6)
{
    return Format(pattern, std::vector<CJyString>{a1, a2, a3, a4, a5, a6});
}

CJyString CJyString::Format(const CJyString& pattern, const CJyString& a1, const CJyString& a2, const CJyString& a3,
                            const CJyString& a4, const CJyString& a5, const CJyString& a6, const CJyString& a7)
{
    return Format(pattern, std::vector<CJyString>{a1, a2, a3, a4, a5, a6, a7});
}

CJyString CJyString::Format(const CJyString& pattern, const CJyString& a1, const CJyString& a2, const CJyString& a3,
                            const CJyString& a4, const CJyString& a5, const CJyString& a6, const CJyString& a7,
                            const CJyString& a8)
{
    return Format(pattern, std::vector<CJyString>{a1, a2, a3, a4, a5, a6, a7, a8});
}

CJyString CJyString::Format(const CJyString& pattern, const CJyString& a1, const CJyString& a2, const CJyString& a3,
                            const CJyString& a4, const CJyString& a5, const CJyString& a6, const CJyString& a7,
                            const CJyString& a8, const CJyString& a9)
{
    return Format(pattern, std::vector<CJyString>{a1, a2, a3, a4, a5, a6, a7, a8, a9});
}

CJyString CJyString::Format(const CJyString& pattern, const CJyString& a1, const CJyString& a2, const CJyString& a3,
                            const CJyString& a4, const CJyString& a5, const CJyString& a6, const CJyString& a7,
                            const CJyString& a8, const CJyString& a9, const CJyString& a10)
{
    return Format(pattern, std::vector<CJyString>{a1, a2, a3, a4, a5, a6, a7, a8, a9, a10});
}

// ---------------------------------------------------------------------------------------------
// Tokenizers

namespace {

// The state the three tokenizers share: the token being built, the quote and escape flags, and
// whether the last thing consumed finished a token at a separator.
class TokenBuilder {
public:
    // The output vector is emptied on construction, so earlier contents never survive a tokenize.
    TokenBuilder(std::vector<CJyString>& out, bool keepEmpty) : m_out(out), m_keepEmpty(keepEmpty) { m_out.clear(); }

    bool inQuotes = false;
    bool escapePending = false;

    void Add(char c)
    {
        m_token.Append(&c, 1);
        m_lastWasSeparator = false;
    }
    void AddText(const char* text, unsigned length)
    {
        m_token.Append(text, length);
        m_lastWasSeparator = false;
    }
    void NoteConsumed() { m_lastWasSeparator = false; }
    // A separator outside quotes: the token goes out when it is not empty or empty ones are kept.
    void FinishAtSeparator()
    {
        if (m_token.Length() != 0 || m_keepEmpty)
            m_out.push_back(m_token);
        m_token.Clear();
        inQuotes = false;
        m_lastWasSeparator = true;
    }
    // A trailing token is emitted when it is not empty. An empty one is emitted only with
    // keepEmpty and only when the text ended right after a separator, so "a," yields "a" and "".
    void End()
    {
        if (m_token.Length() != 0)
            m_out.push_back(m_token);
        else if (m_keepEmpty && m_lastWasSeparator)
            m_out.push_back(CJyString());
    }
    // Rule shared by every form: a second escape stands for itself, a first one waits for the
    // next byte. Returns true when c was the escape character.
    bool HandleEscape(char c, char escape)
    {
        if (c != escape)
            return false;
        if (escapePending) {
            Add(c);
            escapePending = false;
        } else {
            escapePending = true;
            NoteConsumed();
        }
        return true;
    }

    // Whether an escape was pending before this byte; it is not pending after it.
    bool TakeEscape()
    {
        bool escaped = escapePending;
        escapePending = false;
        return escaped;
    }
    // Inside quotes, the closing quote ends them unless it was escaped, in which case it is an
    // ordinary byte. Returns true when c was handled.
    bool HandleClosingQuote(char c, char quoteClose, bool escaped)
    {
        if (!inQuotes || c != quoteClose)
            return false;
        if (escaped) {
            Add(c);
        } else {
            inQuotes = false;
            NoteConsumed();
        }
        return true;
    }

private:
    std::vector<CJyString>& m_out;
    bool m_keepEmpty;
    CJyString m_token;
    bool m_lastWasSeparator = false;
};

}  // namespace

void CJyString::Tokenize(std::vector<CJyString>& out, char quoteOpen, char quoteClose, char escape, char separator,
                         bool keepEmpty) const
{
    // With quotes '"', escape '\' and separator ',', the text a,"b,c",,d gives a, b,c and d, plus
    // an empty token between the commas when keepEmpty is set. Escapes affect only quote
    // characters and the escape itself: an escaped separator still ends a token, and an escape
    // pending at the end is dropped.
    TokenBuilder builder(out, keepEmpty);
    const char* text = c_str();
    for (unsigned i = 0; i < m_length; ++i) {
        char c = text[i];
        if (builder.HandleEscape(c, escape))
            continue;
        bool escaped = builder.TakeEscape();
        // When the opening quote and the separator are the same character, an escaped one acts as
        // a separator instead of a literal.
        if (!builder.inQuotes && c == quoteOpen) {
            if (!escaped) {
                builder.inQuotes = true;
                builder.NoteConsumed();
            } else if (c == separator) {
                builder.FinishAtSeparator();
            } else {
                builder.Add(c);
            }
            continue;
        }
        if (builder.HandleClosingQuote(c, quoteClose, escaped))
            continue;
        if (c == separator) {
            if (builder.inQuotes)
                builder.Add(c);
            else
                builder.FinishAtSeparator();
            continue;
        }
        builder.Add(c);
    }
    builder.End();
}

void CJyString::Tokenize(std::vector<CJyString>& out, char quoteOpen, char quoteClose, char escape,
                         const char* separator, bool keepEmpty) const
{
    // An empty separator would match everywhere without consuming anything.
    if (separator == nullptr || separator[0] == '\0') {
        out.clear();
        if (m_length != 0)
            out.push_back(*this);
        return;
    }
    TokenBuilder builder(out, keepEmpty);
    const char* text = c_str();
    // The separator may be several bytes long. A match needs all its bytes to lie within the text;
    // inside quotes a match is kept as text, and outside quotes it ends the token.
    size_t separatorLength = strlen(separator);
    unsigned i = 0;
    while (i < m_length) {
        char c = text[i];
        if (builder.HandleEscape(c, escape)) {
            ++i;
            continue;
        }
        bool escaped = builder.TakeEscape();
        if (!builder.inQuotes && c == quoteOpen && !escaped) {
            builder.inQuotes = true;
            builder.NoteConsumed();
            ++i;
            continue;
        }
        if (builder.HandleClosingQuote(c, quoteClose, escaped)) {
            ++i;
            continue;
        }
        if (m_length - i >= separatorLength && strncmp(text + i, separator, separatorLength) == 0) {
            if (builder.inQuotes)
                builder.AddText(separator, static_cast<unsigned>(separatorLength));
            else
                builder.FinishAtSeparator();
            i += static_cast<unsigned>(separatorLength);
            continue;
        }
        builder.Add(c);
        ++i;
    }
    builder.End();
}

void CJyString::Tokenize(std::vector<CJyString>& out, const char* openQuotes, const char* closeQuotes, char escape,
                         char separator, bool keepEmpty) const
{
    // openQuotes and closeQuotes are paired by index, so every opening quote needs a closing one
    // at the same position; otherwise the output is just emptied.
    if (openQuotes == nullptr || closeQuotes == nullptr || strlen(closeQuotes) < strlen(openQuotes)) {
        out.clear();
        return;
    }
    TokenBuilder builder(out, keepEmpty);
    const char* text = c_str();
    char expectedClose = '\0';
    for (unsigned i = 0; i < m_length; ++i) {
        char c = text[i];
        if (builder.HandleEscape(c, escape))
            continue;
        bool escaped = builder.TakeEscape();
        // While quoted, only the close paired with the opening quote ends the quotes; other quote
        // characters and the separator are kept as text.
        if (builder.inQuotes) {
            if (!builder.HandleClosingQuote(c, expectedClose, escaped))
                builder.Add(c);
            continue;
        }
        // A NUL byte is excluded because strchr would match the terminating NUL of openQuotes and
        // read a closing quote past the pairs.
        const char* open = c != '\0' && !escaped ? strchr(openQuotes, c) : nullptr;
        if (open != nullptr) {
            builder.inQuotes = true;
            expectedClose = closeQuotes[open - openQuotes];
            builder.NoteConsumed();
            continue;
        }
        if (c == separator) {
            builder.FinishAtSeparator();
            continue;
        }
        builder.Add(c);
    }
    builder.End();
}
