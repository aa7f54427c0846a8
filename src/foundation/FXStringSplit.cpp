/*
 * Splits strings on a delimiter into a vector or list, splits separator-delimited argument lists
 * that may contain quoted arguments, lists path prefixes, and joins items back with a separator.
 * Each public FXString overload forwards to a template in the unnamed namespace, so the narrow and
 * wide, vector and list forms share one loop. Split and SplitArguments clear the output first.
 * With SPLIT_SKIP_REPEATED_DELIMITERS they step over runs of the delimiter through SkipDelimiters.
 * Quoted arguments are unwrapped by FXString::Trim.
 */
#include "foundation/FXString.h"

namespace {

bool SkipsRepeated(unsigned flags)
{
    return (flags & FXString::SPLIT_SKIP_REPEATED_DELIMITERS) != 0;
}

// The position after every copy of delimiter that starts at pos.
template <typename S>
typename S::size_type SkipDelimiters(const S& text, const S& delimiter, typename S::size_type pos)
{
    // compare never starts past the text here: pos is at most text.size(), and at the end the
    // empty remainder never equals a non-empty delimiter.
    while (text.compare(pos, delimiter.size(), delimiter) == 0)
        pos += delimiter.size();
    return pos;
}

template <typename S, typename Out>
void SplitT(const S& text, const S& delimiter, Out& out, unsigned flags)
{
    out.clear();
    // Empty text gives no items at all, not one empty item.
    if (text.empty())
        return;
    // An empty delimiter would be found everywhere without consuming anything.
    if (delimiter.empty()) {
        out.push_back(text);
        return;
    }
    typename S::size_type pos = 0;
    typename S::size_type found;
    // For example, "a,,b" with "," gives "a", "", "b", and with skip-repeated gives "a", "b". A
    // leading delimiter still yields an empty first item, because only runs after a match are
    // skipped.
    while ((found = text.find(delimiter, pos)) != S::npos) {
        out.push_back(text.substr(pos, found - pos));
        pos = found + delimiter.size();
        if (SkipsRepeated(flags))
            pos = SkipDelimiters(text, delimiter, pos);
    }
    // The text after the last delimiter is always added, so without skipping, n delimiters give
    // n+1 items ("a," gives "a" and "").
    out.push_back(text.substr(pos));
}

void StripQuotes(std::string& item)
{
    // Trim removes every leading and trailing quote, so ""x"" becomes x rather than "x".
    FXString::Trim(item, "\"");
}

bool StartsWithQuote(const std::string& text)
{
    return !text.empty() && text.front() == '"';
}

bool EndsWithQuote(const std::string& text)
{
    return !text.empty() && text.back() == '"';
}

template <typename Out>
void SplitArgumentsT(const std::string& text, const std::string& separator, Out& out, unsigned flags)
{
    out.clear();
    if (text.empty())
        return;
    // As in SplitT, an empty separator yields the whole text as one item, with any quotes left in
    // place.
    if (separator.empty()) {
        out.push_back(text);
        return;
    }
    // Set while the last item is a quoted argument whose closing quote has not been seen.
    bool inQuotes = false;
    std::string::size_type pos = 0;
    std::string::size_type found;
    // Trace of a "b c" d with " ": "a" is pushed. "b is pushed and opens a quote. c" is appended
    // to it as "b c", which then ends with a quote and is stripped to b c. The rest, "d", is
    // pushed.
    while ((found = text.find(separator, pos)) != std::string::npos) {
        std::string piece = text.substr(pos, found - pos);
        bool check = true;
        if (inQuotes) {
            // The separator that split the piece is put back, so a quoted argument keeps its inner
            // separators. With skip-repeated, though, a run of them comes back as one.
            out.back() += separator + piece;
        } else {
            out.push_back(piece);
            check = StartsWithQuote(piece);
        }
        if (check) {
            // Only an item just opened or just extended is tested, so a quote inside an unquoted
            // piece has no effect.
            if (EndsWithQuote(out.back())) {
                StripQuotes(out.back());
                inQuotes = false;
            } else {
                inQuotes = true;
            }
        }
        pos = found + separator.size();
        if (SkipsRepeated(flags))
            pos = SkipDelimiters(text, separator, pos);
    }
    std::string rest = text.substr(pos);
    // An argument still open at the end is closed by the end of the text and stripped, even
    // without a closing quote.
    if (inQuotes) {
        out.back() += separator + rest;
        StripQuotes(out.back());
    } else {
        out.push_back(rest);
        if (StartsWithQuote(rest))
            StripQuotes(out.back());
    }
}

template <typename S, typename Items>
void JoinT(const Items& items, const S& separator, S& out)
{
    out.clear();
    bool first = true;
    // The separator goes only between items: one item gives that item alone, and no items give an
    // empty string.
    for (const S& item : items) {
        if (!first)
            out += separator;
        out += item;
        first = false;
    }
}

}  // namespace

namespace FXString {

void Split(const std::string& text, const std::string& delimiter, std::vector<std::string>& out, unsigned flags)
{
    SplitT(text, delimiter, out, flags);
}

void Split(const std::string& text, const std::string& delimiter, std::list<std::string>& out, unsigned flags)
{
    SplitT(text, delimiter, out, flags);
}

void Split(const std::wstring& text, const std::wstring& delimiter, std::vector<std::wstring>& out, unsigned flags)
{
    SplitT(text, delimiter, out, flags);
}

void Split(const std::wstring& text, const std::wstring& delimiter, std::list<std::wstring>& out, unsigned flags)
{
    SplitT(text, delimiter, out, flags);
}

void SplitArguments(const std::string& text, const std::string& separator, std::vector<std::string>& out,
                    unsigned flags)
{
    SplitArgumentsT(text, separator, out, flags);
}

void SplitArguments(const std::string& text, const std::string& separator, std::list<std::string>& out,
                    unsigned flags)
{
    SplitArgumentsT(text, separator, out, flags);
}

// Lists the prefix of text before each character that appears in delimiters; flags are ignored.
// For "a/b/c" with "/" the output is "a" and "a/b". The whole text is never added, and text
// without delimiters gives an empty list.
void SplitPaths(const std::string& text, const std::string& delimiters, std::vector<std::string>& out, unsigned)
{
    out.clear();
    for (std::string::size_type p = 0; p < text.size(); ++p) {
        if (delimiters.find(text[p]) != std::string::npos)
            out.push_back(text.substr(0, p));
    }
}

void Join(const std::vector<std::string>& items, const std::string& separator, std::string& out)
{
    JoinT(items, separator, out);
}

void Join(const std::list<std::string>& items, const std::string& separator, std::string& out)
{
    JoinT(items, separator, out);
}

void Join(const std::vector<std::wstring>& items, const std::wstring& separator, std::wstring& out)
{
    JoinT(items, separator, out);
}

void Join(const std::list<std::wstring>& items, const std::wstring& separator, std::wstring& out)
{
    JoinT(items, separator, out);
}

// Joins items[first, last), clipped to items.size(), and also puts the separator in front:
// {"a","b"} with "/" gives "/a/b". An empty first item leaves only the separator, which the next
// item replaces, so {"", "b"} gives "/b". An empty range gives "".
std::string Join(const std::vector<std::string>& items, const std::string& separator, unsigned first, unsigned last)
{
    std::string result;
    for (unsigned i = first; i < last && i < items.size(); ++i) {
        if (result.empty() || result == separator)
            result = separator + items[i];
        else
            result += separator + items[i];
    }
    return result;
}

}  // namespace FXString
