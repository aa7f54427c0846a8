/*
 * Implements the error value: a result code plus a chain of items, each item being a code location
 * with an optional description and message arguments. The constructor and Push put new items at
 * the front, so the chain reads newest first and its back holds the first item pushed. operator<<
 * attaches arguments to the front item. AsString renders the whole chain for logs, while the user
 * formats show only the back item's text, and the broker hands on that same item's arguments. The
 * chain is allocated on first use through EnsureChain, and an allocation failure there is logged
 * instead of thrown.
 */
#include "foundation/CJyError.h"

#include <cstdarg>
#include <cstring>
#include <new>

#include "foundation/CLogWriterInterface.h"
#include "foundation/FXErrorText.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/FXString.h"

namespace {

// Display rows for the output format; the all-null row ends the scan in CDisplayEnumBase, so it
// must stay last.
const _DISPLAY_ENUM_INFO_TABLE s_dtErrorOutputFormat[] = {
    {EErrorOutputFormat::LOGGING_FULL, "LOGGING_FULL", L"LOGGING_FULL"},
    {EErrorOutputFormat::USER_SINGLE_LINE_CODE, "USER_SINGLE_LINE_CODE", L"USER_SINGLE_LINE_CODE"},
    {EErrorOutputFormat::USER_SINGLE_LINE_DESCRIPTION_CODE, "USER_SINGLE_LINE_DESCRIPTION_CODE",
     L"USER_SINGLE_LINE_DESCRIPTION_CODE"},
    {0, nullptr, nullptr},
};

// True only for formats 1 and 2; every other value takes the logging path in
// CJyError::AsString(format).
bool IsUserFormat(EErrorOutputFormat format)
{
    return format.Value() == EErrorOutputFormat::USER_SINGLE_LINE_CODE ||
           format.Value() == EErrorOutputFormat::USER_SINGLE_LINE_DESCRIPTION_CODE;
}

// Logs instead of throwing when a chain cannot be allocated, so the item's text survives in the
// log although the error value loses it; a null item logs an empty text.
void ReportLostItem(const char* function, int line, const FXErrorItemPtr& item)
{
    std::string text = item ? item->AsString() : std::string();
    FXGetLogWriter()->LogMessage(-1, function, line, 0, nullptr,
                                 "Failed to allocate memory, error handling is compromised, ErrorItem=%s",
                                 text.c_str());
}

}  // namespace

std::string EErrorOutputFormat::AsString(unsigned long value)
{
    return CDisplayEnumBase::AsString(s_dtErrorOutputFormat, value);
}

std::wstring EErrorOutputFormat::AsWstring(unsigned long value)
{
    return CDisplayEnumBase::AsWstring(s_dtErrorOutputFormat, value);
}

// Linear scan up to the terminating row, and the first matching row wins. For example, value 2
// gives "USER_SINGLE_LINE_DESCRIPTION_CODE (2)" and 7 gives "VALUE_NOT_FOUND (7)".
std::string CDisplayEnumBase::AsString(const _DISPLAY_ENUM_INFO_TABLE* table, unsigned long value)
{
    for (const _DISPLAY_ENUM_INFO_TABLE* row = table; row->name != nullptr; ++row) {
        if (row->value == value)
            return std::string(row->name) + FXString::Format(" (%lu)", value);
    }
    return "VALUE_NOT_FOUND" + FXString::Format(" (%lu)", value);
}

// Same scan as AsString but it stops on the wide name, so the end row needs a null wide name too.
std::wstring CDisplayEnumBase::AsWstring(const _DISPLAY_ENUM_INFO_TABLE* table, unsigned long value)
{
    for (const _DISPLAY_ENUM_INFO_TABLE* row = table; row->wname != nullptr; ++row) {
        if (row->value == value)
            return std::wstring(row->wname) + FXString::Format(L" (%lu)", value);
    }
    return L"VALUE_NOT_FOUND" + FXString::Format(L" (%lu)", value);
}

std::string FXCodeLocation::AsString() const
{
    std::string name;
    const char* text = function != nullptr ? function : "";
    size_t length = strlen(text);
    const char* paren = strchr(text, '(');
    size_t end = paren != nullptr ? static_cast<size_t>(paren - text) : length;
    if (end > 0) {
        // The first character is never tested: a name starts at the beginning of the text at the
        // latest.
        size_t start = 0;
        // The scan stops at index 1; a text with no space before the parenthesis keeps start at 0
        // and so keeps the whole prefix.
        for (size_t i = end - 1; i >= 1; --i) {
            if (text[i] == ' ') {
                start = i + 1;
                break;
            }
        }
        name.assign(text + start, end - start);
    }
    if (name.size() > 257)
        name.resize(257);
    char buffer[256];
    StringCbPrintfA(buffer, sizeof(buffer), "%s(%d)", name.c_str(), line);
    return buffer;
}

// Format 1 shows only the code, so no location is given; any other format gets the full text.
std::string FXCodeLocation::AsString(EErrorOutputFormat format) const
{
    if (format.Value() == EErrorOutputFormat::USER_SINGLE_LINE_CODE)
        return std::string();
    return AsString();
}

FXErrorItem::FXErrorItem(const FXCodeLocation& location) : m_location(location) {}

std::string FXErrorItem::AsString() const
{
    return m_location.AsString();
}

std::string FXErrorItem::AsString(EErrorOutputFormat format) const
{
    if (format.Value() == EErrorOutputFormat::USER_SINGLE_LINE_CODE)
        return std::string();
    return AsString();
}

// Allocates without throwing; an empty pointer tells the caller the copy failed, and arguments are
// copied only onto a copy that exists.
FXErrorItemPtr FXErrorItem::Copy() const
{
    FXErrorItem* copy = new (std::nothrow) FXErrorItem(m_location);
    if (copy != nullptr)
        copy->m_arguments = m_arguments;
    return FXErrorItemPtr(copy);
}

FXErrorItem& FXErrorItem::operator<<(const boost::any& value)
{
    m_arguments.push_back(value);
    return *this;
}

FXErrorItemDescription::FXErrorItemDescription(const FXCodeLocation& location, const std::string& text)
    : FXErrorItem(location), m_description(text)
{
}

// Example: location "ns::f(12)" with description "disk full" gives "ns::f(12)/disk full".
std::string FXErrorItemDescription::AsString() const
{
    return m_location.AsString() + "/" + m_description;
}

FXErrorItemPtr FXErrorItemDescription::Copy() const
{
    return FXErrorItemPtr(new (std::nothrow) FXErrorItemDescription(m_location, m_description));
}

CJyError::CJyError(HRESULT code, FXErrorItemPtr item) : m_code(code)
{
    // No item (its allocation failed): the value keeps its code alone.
    if (!item)
        return;
    // If the chain cannot be allocated, the item is logged through ReportLostItem and the value
    // keeps only its code.
    if (EnsureChain("CJyError::CJyError(HRESULT, FXErrorItemPtr)", 20, item))
        m_chain->items.push_front(item);
}

// Creates the chain only when none exists; an existing chain, possibly shared with copies, is
// reused, so a push through one copy shows in all of them. Returns false after logging when the
// allocation throws bad_alloc.
bool CJyError::EnsureChain(const char* function, int line, const FXErrorItemPtr& item)
{
    if (m_chain)
        return true;
    try {
        m_chain.reset(new FXErrorPrivate);
    } catch (const std::bad_alloc&) {
        ReportLostItem(function, line, item);
        return false;
    }
    return true;
}

bool CJyError::Is(HRESULT code) const
{
    return FXErrorUtil::Matches(m_code, code);
}

// A null item, as produced when the other Push overloads fail to allocate, is dropped silently and
// leaves the chain unchanged.
CJyError& CJyError::Push(FXErrorItemPtr item)
{
    if (!item)
        return *this;
    if (EnsureChain("CJyError& CJyError::Push(FXErrorItemPtr)", 97, item))
        m_chain->items.push_front(item);
    return *this;
}

CJyError& CJyError::Push(const FXCodeLocation& location)
{
    return Push(FXErrorItemPtr(new (std::nothrow) FXErrorItem(location)));
}

// The va_list is ended right after the text is built; the item is then allocated without throwing,
// and a failed allocation reaches Push(item) as a null item that is dropped.
CJyError& CJyError::Push(const FXCodeLocation& location, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string text = FXErrorText::Description(fmt, args);
    va_end(args);
    return Push(FXErrorItemPtr(new (std::nothrow) FXErrorItemDescription(location, text)));
}

// Arguments go to the front item, the one pushed most recently; a value with no chain, or with an
// empty one, ignores them.
CJyError& CJyError::operator<<(const boost::any& value)
{
    if (m_chain && !m_chain->items.empty())
        *m_chain->items.front() << value;
    return *this;
}

// A null text becomes an empty string, so this overload always stores a std::string argument.
CJyError& CJyError::operator<<(const char* text)
{
    return *this << boost::any(std::string(text != nullptr ? text : ""));
}

// Walks the chain from oldest to newest and pushes each copy to the front, which keeps the
// original order. Items whose Copy returns empty are left out, so the copy can hold fewer items
// than the original.
CJyError CJyError::Copy() const
{
    CJyError copy;
    copy.m_code = m_code;
    if (!m_chain)
        return copy;
    copy.m_chain.reset(new FXErrorPrivate);
    for (auto it = m_chain->items.rbegin(); it != m_chain->items.rend(); ++it) {
        FXErrorItemPtr item = (*it)->Copy();
        if (item)
            copy.m_chain->items.push_front(item);
    }
    return copy;
}

// Without a chain only the code shows: negative codes in hex, others as "Success". With a chain
// the code always shows, followed by the items newest first. Example: code 0x80000001 with item A
// pushed and then B gives "0x80000001:{B} + {A}", each brace holding that item's text.
std::string CJyError::AsString() const
{
    if (!m_chain)
        return m_code < 0 ? FXString::Format("0x%X", static_cast<unsigned>(m_code)) : std::string("Success");
    std::string text = FXString::Format("0x%X:", static_cast<unsigned>(m_code));
    bool first = true;
    for (const FXErrorItemPtr& item : m_chain->items) {
        if (!first)
            text += " + ";
        text += "{" + item->AsString() + "}";
        first = false;
    }
    return text;
}

// The user formats show only the back of the chain, the first item pushed; a chain with no items
// gives an empty string.
std::string CJyError::AsString(EErrorOutputFormat format) const
{
    if (!IsUserFormat(format))
        return AsString();
    if (!m_chain)
        return m_code < 0 ? FXString::Format("Error (code 0x%X)", static_cast<unsigned>(m_code))
                          : std::string("Success");
    if (m_chain->items.empty())
        return std::string();
    return m_chain->items.back()->AsString(format);
}

// Returns a reference into the oldest item when there is one, so it stays valid only while the
// error's chain holds that item; otherwise it returns a function-local static empty vector.
const std::vector<boost::any>& CJyErrorBroker::GetParameters(const CJyError& error)
{
    static const std::vector<boost::any> s_empty;
    const FXErrorPrivate* chain = error.Chain();
    if (chain == nullptr || chain->items.empty())
        return s_empty;
    return chain->items.back()->Arguments();
}
