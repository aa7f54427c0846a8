// The event-message family of error codes and its items.
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <typeinfo>

#include "foundation/FXErrorText.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/FXString.h"

// The shared lookup is replaced through boost::atomic_store. A reader that already holds a copy of
// the old pointer keeps that object alive.
boost::shared_ptr<FXEventMessageLookup> FXErrorUtil::s_ptrEventMessageLookup;
// Counts disables. UnloadAndDisableEventMessageLookup adds one and EnableEventMessageLookup takes
// one away.
std::atomic<int32_t> FXErrorUtil::s_nEventMessageLookupDisabled(0);

// ---------------------------------------------------------------------------------------------
// Codes

HRESULT FXErrorUtil::CodeFromEventMessage(int id)
{
    // Id 0 maps to code 0, which is not a failure code.
    if (id == 0)
        return 0;
    uint32_t u = static_cast<uint32_t>(id);
    // There are two id layouts. With bit 0x20000 set, the category sits at bit 18 and up, and
    // shifting right by 2 moves it to bit 16. Without that bit, the category is the seven bits at
    // bit 24, and shifting right by 8 moves it to bit 16. Example: id 0x01000005 gives category
    // bits 0x10000 and code 0xE8010005.
    uint32_t category = (u & 0x20000u) != 0 ? ((u >> 2) & 0x03FF0000u) : ((u >> 8) & 0x007F0000u);
    return static_cast<HRESULT>(0xE8000000u | category | (u & 0x7FFFu));
}

bool FXErrorUtil::HasEventMessageLayout(HRESULT code)
{
    // The upper half of the code must have bit 11 set and bit 10 clear. A code built from
    // 0xE8000000 passes this test.
    return ((static_cast<uint32_t>(code) >> 16) & 0xC00u) == 0x800u;
}

int FXErrorUtil::EventMessageFromCode(HRESULT code)
{
    uint32_t c = static_cast<uint32_t>(code);
    uint32_t h = c >> 16;
    // Any of bits 7 to 9 set in the code's category is read as the wide layout. Otherwise only the
    // low seven category bits go back to bit 24.
    if ((h & 0x380u) != 0)
        return static_cast<int>(((h & 0x3FFu) << 18) | 0x20000u | (c & 0x7FFFu));
    return static_cast<int>(((h & 0x7Fu) << 24) | (c & 0x7FFFu));
}

unsigned long FXErrorUtil::EventMessageCategory(int id)
{
    uint32_t u = static_cast<uint32_t>(id);
    if ((u & 0x20000u) != 0)
        return (u >> 18) & 0x1FFFu;
    return (u >> 24) & 0x7Fu;
}

// ---------------------------------------------------------------------------------------------
// Making, pushing, testing

CJyError FXErrorUtil::ErrorEventMessage(const FXCodeLocation& location, int id)
{
    // The code is taken from the id, so tests on the error's code work the same way whatever
    // happens to the item.
    return CJyError(CodeFromEventMessage(id), FXErrorItemPtr(new (std::nothrow) FXErrorItemEventMessage(location, id)));
}

CJyError FXErrorUtil::ErrorEventMessage(const FXCodeLocation& location, int id, const char* fmt, ...)
{
    // Without text in fmt, the plain item is made and no description is attached.
    if (!FXErrorText::HasText(fmt))
        return ErrorEventMessage(location, id);
    va_list args;
    va_start(args, fmt);
    std::string text = FXErrorText::Description(fmt, args);
    va_end(args);
    return CJyError(CodeFromEventMessage(id),
                    FXErrorItemPtr(new (std::nothrow) FXErrorItemEventMessageDescription(location, id, text)));
}

CJyError& FXErrorUtil::PushEventMessage(CJyError& error, const FXCodeLocation& location, int id)
{
    return error.Push(FXErrorItemPtr(new (std::nothrow) FXErrorItemEventMessage(location, id)));
}

CJyError& FXErrorUtil::PushEventMessage(CJyError& error, const FXCodeLocation& location, int id, const char* fmt,
                                        ...)
{
    if (!FXErrorText::HasText(fmt))
        return PushEventMessage(error, location, id);
    va_list args;
    va_start(args, fmt);
    std::string text = FXErrorText::Description(fmt, args);
    va_end(args);
    return error.Push(FXErrorItemPtr(new (std::nothrow) FXErrorItemEventMessageDescription(location, id, text)));
}

bool FXErrorUtil::IsTypeEventMessage(const CJyError& error)
{
    // Only the error's own code is tested here; pushed items are not looked at.
    return HasEventMessageLayout(error.GetCode());
}

bool FXErrorUtil::IsEventMessage(const CJyError& error, int id)
{
    return HasEventMessageLayout(error.GetCode()) && error.Is(CodeFromEventMessage(id));
}

bool FXErrorUtil::IsNotEventMessage(const CJyError& error, int id)
{
    return !HasEventMessageLayout(error.GetCode()) || error.IsNot(CodeFromEventMessage(id));
}

int FXErrorUtil::GetEventMessage(const CJyError& error)
{
    HRESULT code = error.GetCode();
    // A success code gives 0. A failing code is tested first itself, then through the codes
    // GetMatches returns for it, in that order. If none of them has the event-message layout, the
    // result is -1.
    if (code >= 0)
        return 0;
    if (HasEventMessageLayout(code))
        return EventMessageFromCode(code);
    for (HRESULT match : GetMatches(code)) {
        if (HasEventMessageLayout(match))
            return EventMessageFromCode(match);
    }
    return -1;
}

int FXErrorUtil::GetEventMessage(const CJyError& error, unsigned long category)
{
    HRESULT code = error.GetCode();
    if (code >= 0)
        return 0;
    // A candidate counts only when it has the layout and its id decodes to the requested category.
    auto counts = [category](HRESULT candidate) {
        return HasEventMessageLayout(candidate) && EventMessageCategory(EventMessageFromCode(candidate)) == category;
    };
    if (counts(code))
        return EventMessageFromCode(code);
    for (HRESULT match : GetMatches(code)) {
        if (counts(match))
            return EventMessageFromCode(match);
    }
    return -1;
}

CJyError FXErrorUtil::UnloadAndDisableEventMessageLookup()
{
    boost::atomic_store(&s_ptrEventMessageLookup, boost::shared_ptr<FXEventMessageLookup>());
    ++s_nEventMessageLookupDisabled;
    return CJyError::Success();
}

CJyError FXErrorUtil::EnableEventMessageLookup()
{
    --s_nEventMessageLookupDisabled;
    return CJyError::Success();
}

// ---------------------------------------------------------------------------------------------
// Items

FXErrorItemEventMessage::FXErrorItemEventMessage(const FXCodeLocation& location, int id)
    : FXErrorItem(location), m_id(id)
{
}

FXErrorItemEventMessage::FXErrorItemEventMessage(const FXCodeLocation& location, int id,
                                                 const std::vector<boost::any>& arguments)
    : FXErrorItem(location), m_id(id)
{
    m_arguments = arguments;
}

CJyError FXErrorItemEventMessage::GetRawString(int, std::string& text, DWORD) const
{
    text.clear();
    // This item keeps no message texts. The text is emptied and the call fails with Win32 code 50,
    // so the callers below fall back to the id text or to an empty string.
    return FXErrorUtil::ErrorWin32(
        FXCodeLocation("ErrorItem_EventMessage",
                       "CJyError FXErrorItemEventMessage::GetRawString(int, std::string&, DWORD) const", 208),
        50);
}

std::string FXErrorItemEventMessage::IdText() const
{
    // Prints the id in hex, then its category and number. Both are decoded from the same id under
    // the layout rules above.
    return FXString::Format("EventMessage.0x%08X.%u:%u", static_cast<unsigned>(m_id),
                            static_cast<unsigned>(FXErrorUtil::EventMessageCategory(m_id)),
                            static_cast<unsigned>(FXErrorUtil::EventMessageNumber(m_id)));
}

std::string FXErrorItemEventMessage::AsString() const
{
    std::string raw;
    CJyError looked = GetRawString(m_id, raw, 0);
    if (looked.IsError())
        return m_location.AsString() + "/" + IdText();
    return m_location.AsString() + "/" + IdText() + ".(" + raw + ")";
}

std::string FXErrorItemEventMessage::AsString(EErrorOutputFormat format) const
{
    // Only the two single-line user formats print the trimmed message text. Every other format
    // prints the full item line.
    if (format != EErrorOutputFormat::USER_SINGLE_LINE_CODE &&
        format != EErrorOutputFormat::USER_SINGLE_LINE_DESCRIPTION_CODE)
        return AsString();
    std::string raw;
    // The lookup's error is ignored here. raw then stays as GetRawString left it.
    GetRawString(m_id, raw, 0);
    return FXErrorText::Trimmed(raw);
}

FXErrorItemPtr FXErrorItemEventMessage::Copy() const
{
    return FXErrorItemPtr(new (std::nothrow) FXErrorItemEventMessage(m_location, m_id, m_arguments));
}

CJyError FXErrorItemEventMessage::UpdateArguments(std::string& text) const
{
    // With no arguments, nothing is substituted at all, and even "^^" stays doubled.
    if (m_arguments.empty() || text.empty())
        return CJyError::Success();
    std::string::size_type s = 0;
    while (s < text.size()) {
        std::string::size_type caret = text.find('^', s);
        if (caret == std::string::npos)
            break;
        // A doubled caret collapses to one literal caret. Scanning resumes after it, so it never
        // starts a field.
        if (caret + 1 < text.size() && text[caret + 1] == '^') {
            text.erase(caret, 1);
            s = caret + 1;
            continue;
        }
        std::string::size_type end = caret + 1;
        while (end < text.size() && isdigit(static_cast<unsigned char>(text[end])))
            ++end;
        std::string digits = text.substr(caret + 1, end - caret - 1);
        std::string::size_type formatStart = end;
        // The field format takes only letters and '%'. For example, "^1%08x" takes the format "%"
        // and leaves "08x" in the text. Likewise, "^1bytes" swallows "bytes" as its format.
        while (end < text.size() && (isalpha(static_cast<unsigned char>(text[end])) || text[end] == '%'))
            ++end;
        std::string fieldFormat = text.substr(formatStart, end - formatStart);
        // Base 0 reads a leading zero as octal, so "^010" names argument 8. A caret with no digits
        // gives number 0, which GetFormattedField reports as missing.
        unsigned number = static_cast<unsigned>(strtol(digits.c_str(), nullptr, 0));
        std::string field = GetFormattedField(number, fieldFormat);
        text.replace(caret, end - caret, field);
        // Scanning resumes after the inserted text, so a caret inside an argument's value is never
        // expanded.
        s = caret + field.size();
    }
    return CJyError::Success();
}

std::string FXErrorItemEventMessage::GetFormattedField(unsigned n, const std::string& fieldFormat) const
{
    // Arguments are numbered from 1. Any number out of range is replaced by a visible marker
    // instead of a value.
    if (n < 1 || n > m_arguments.size())
        return FXString::Format("--Missing-Argument-%llu--", static_cast<unsigned long long>(n));
    // An empty format, "a", "s" or "%s" (in any case) gives the default form. A format that does
    // not start with '%' gets the default form as well.
    if (fieldFormat.empty() || strcasecmp(fieldFormat.c_str(), "a") == 0 || strcasecmp(fieldFormat.c_str(), "s") == 0 ||
        strcasecmp(fieldFormat.c_str(), "%s") == 0)
        return GetArgument(n);
    if (fieldFormat[0] == '%')
        return GetArgument(n, fieldFormat);
    return GetArgument(n);
}

namespace {

// What an argument holds, read out of its boost::any.
struct ArgumentValue {
    // OTHER marks a type not listed below. UNREADABLE marks a value whose cast threw.
    enum Kind { TEXT, INT, UINT, LONG, ULONG, LLONG, ULLONG, OTHER, UNREADABLE };
    Kind kind = OTHER;
    std::string text;
    long long s = 0;
    unsigned long long u = 0;
};

template <typename T>
bool Holds(const boost::any& value)
{
    return value.type() == typeid(T);
}

// Reads a value of type T as a signed or unsigned number of the given kind.
template <typename T>
bool ReadNumber(const boost::any& value, ArgumentValue::Kind kind, ArgumentValue& v)
{
    // The type must match exactly, so an argument of a type not tried in ReadArgument stays OTHER.
    if (!Holds<T>(value))
        return false;
    v.kind = kind;
    // Signed types fill s and unsigned types fill u. The kind passed in decides which of the two
    // is printed later.
    if (std::is_signed<T>::value)
        v.s = static_cast<long long>(boost::any_cast<T>(value));
    else
        v.u = static_cast<unsigned long long>(boost::any_cast<T>(value));
    return true;
}

ArgumentValue ReadArgument(const boost::any& value)
{
    ArgumentValue v;
    try {
        if (Holds<std::string>(value)) {
            v.kind = ArgumentValue::TEXT;
            v.text = boost::any_cast<const std::string&>(value);
        } else if (Holds<std::wstring>(value)) {
            v.kind = ArgumentValue::TEXT;
            v.text = FXString::ToString(boost::any_cast<const std::wstring&>(value));
        } else {
            // Only the one exact type match succeeds. The chain stops at the first true result and
            // leaves v untouched when nothing matches.
            ReadNumber<char>(value, ArgumentValue::INT, v) || ReadNumber<short>(value, ArgumentValue::INT, v) ||
                ReadNumber<int>(value, ArgumentValue::INT, v) ||
                ReadNumber<unsigned char>(value, ArgumentValue::UINT, v) ||
                ReadNumber<unsigned short>(value, ArgumentValue::UINT, v) ||
                ReadNumber<unsigned int>(value, ArgumentValue::UINT, v) ||
                ReadNumber<long>(value, ArgumentValue::LONG, v) ||
                ReadNumber<unsigned long>(value, ArgumentValue::ULONG, v) ||
                ReadNumber<long long>(value, ArgumentValue::LLONG, v) ||
                ReadNumber<unsigned long long>(value, ArgumentValue::ULLONG, v);
        }
    } catch (const boost::bad_any_cast&) {
        // The type name of a value whose cast threw is printed after "exception=" by ArgumentText.
        v.kind = ArgumentValue::UNREADABLE;
    }
    return v;
}

// The default form of a readable value.
std::string DefaultText(const ArgumentValue& v)
{
    switch (v.kind) {
    case ArgumentValue::TEXT:
        return v.text;
    case ArgumentValue::INT:
        return FXString::Format("%d", static_cast<int>(v.s));
    case ArgumentValue::UINT:
        return FXString::Format("%u", static_cast<unsigned int>(v.u));
    case ArgumentValue::LONG:
        return FXString::Format("%ld", static_cast<long>(v.s));
    case ArgumentValue::ULONG:
        return FXString::Format("%lu", static_cast<unsigned long>(v.u));
    case ArgumentValue::LLONG:
        return FXString::Format("%lld", v.s);
    case ArgumentValue::ULLONG:
        return FXString::Format("%llu", v.u);
    default:
        // OTHER and UNREADABLE have no default form.
        return std::string();
    }
}

// A field format that is exactly one conversion: '%', flags, a width and a precision in digits,
// length modifiers and one letter. Field formats come from message texts, so one is never
// handed to the formatter as it stands: the formatter reads its arguments by what the format
// says, and a format that does not fit the value would read or write memory never passed. Only
// the parts that cannot reach further arguments are kept ('*' and '$' can, so they are refused),
// and the length modifier is dropped to be rebuilt for the value's own width.
struct Conversion {
    std::string flagsWidthPrecision;
    char letter = 0;  // 0: not one conversion
};

// Example: "%-08.3lx" keeps "-08.3", drops "l" and takes the letter 'x'. "%*d" stops at '*' with
// characters left over, so it is refused. "%5" ends before any letter and is refused too.
Conversion ParseConversion(const std::string& fieldFormat)
{
    Conversion none;
    if (fieldFormat.size() < 2 || fieldFormat[0] != '%')
        return none;
    std::string::size_type i = 1;
    auto skip = [&](const char* set) {
        while (i < fieldFormat.size() && strchr(set, fieldFormat[i]) != nullptr)
            ++i;
    };
    skip("-+ #0");
    skip("0123456789");
    if (i < fieldFormat.size() && fieldFormat[i] == '.') {
        ++i;
        skip("0123456789");
    }
    Conversion found;
    found.flagsWidthPrecision = fieldFormat.substr(1, i - 1);
    skip("hlLqjzt");
    // Exactly one character must remain after the modifiers. That last character becomes the
    // letter.
    if (i + 1 != fieldFormat.size() || fieldFormat[i] == '\0')
        return none;
    found.letter = fieldFormat[i];
    return found;
}

// The value under a fieldFormat that fits it, with the length modifier rebuilt for the value's own
// width; an unfitting fieldFormat gives the default form.
std::string SpecText(const ArgumentValue& v, const std::string& fieldFormat)
{
    // A refused format has letter 0 and empty flags. This leads every branch below to the default
    // form.
    Conversion conversion = ParseConversion(fieldFormat);
    const std::string head = "%" + conversion.flagsWidthPrecision;
    if (v.kind == ArgumentValue::TEXT) {
        // Text is printed only under 's'. A numeric letter given to a text value falls back to the
        // plain text.
        if (conversion.letter != 's')
            return DefaultText(v);
        return FXString::Format((head + "s").c_str(), v.text.c_str());
    }
    if (conversion.letter == 0 || strchr("diouxXc", conversion.letter) == nullptr)
        return DefaultText(v);
    bool isInt = v.kind == ArgumentValue::INT || v.kind == ArgumentValue::UINT;
    // 'c' is allowed only for values that fit an int. This matches what the formatter reads for
    // it.
    if (conversion.letter == 'c' && !isInt)
        return DefaultText(v);
    // The modifier follows the value, not the format. Example: an int 255 under "%04llx" is
    // printed with "%04x" as "00ff", and a long long under "%x" uses "%llx".
    const char* modifier = isInt ? "" : (v.kind == ArgumentValue::LONG || v.kind == ArgumentValue::ULONG ? "l" : "ll");
    std::string format = head + modifier + conversion.letter;
    switch (v.kind) {
    case ArgumentValue::INT:
        return FXString::Format(format.c_str(), static_cast<int>(v.s));
    case ArgumentValue::UINT:
        return FXString::Format(format.c_str(), static_cast<unsigned int>(v.u));
    case ArgumentValue::LONG:
        return FXString::Format(format.c_str(), static_cast<long>(v.s));
    case ArgumentValue::ULONG:
        return FXString::Format(format.c_str(), static_cast<unsigned long>(v.u));
    case ArgumentValue::LLONG:
        return FXString::Format(format.c_str(), v.s);
    default:
        return FXString::Format(format.c_str(), v.u);
    }
}

}  // namespace

namespace {

// Text of argument n: the default form without a fieldFormat, else the value under the fieldFormat.
std::string ArgumentText(const std::vector<boost::any>& arguments, unsigned n, const std::string* fieldFormat)
{
    // GetFormattedField has already answered out-of-range numbers with its marker. This check only
    // guards direct callers.
    if (n < 1 || n > arguments.size())
        return std::string();
    const boost::any& value = arguments[n - 1];
    ArgumentValue v = ReadArgument(value);
    // The name comes from typeid, so its spelling depends on the compiler's type names.
    if (v.kind == ArgumentValue::OTHER)
        return std::string("unknown=") + value.type().name();
    if (v.kind == ArgumentValue::UNREADABLE)
        return std::string("exception=") + value.type().name();
    return fieldFormat != nullptr ? SpecText(v, *fieldFormat) : DefaultText(v);
}

}  // namespace

std::string FXErrorItemEventMessage::GetArgument(unsigned n) const
{
    return ArgumentText(m_arguments, n, nullptr);
}

std::string FXErrorItemEventMessage::GetArgument(unsigned n, const std::string& fieldFormat) const
{
    return ArgumentText(m_arguments, n, &fieldFormat);
}

FXErrorItemEventMessageDescription::FXErrorItemEventMessageDescription(const FXCodeLocation& location, int id,
                                                                       const std::string& text)
    : FXErrorItemEventMessage(location, id), m_description(text)
{
}

std::string FXErrorItemEventMessageDescription::AsString() const
{
    // The description follows the plain item line after a dash.
    return FXErrorItemEventMessage::AsString() + "-" + m_description;
}

std::string FXErrorItemEventMessageDescription::AsString(EErrorOutputFormat format) const
{
    // The description is added only to the description-and-code user line. Every other format is
    // handled as for the plain item.
    if (format != EErrorOutputFormat::USER_SINGLE_LINE_DESCRIPTION_CODE)
        return FXErrorItemEventMessage::AsString(format);
    std::string raw;
    GetRawString(m_id, raw, 0);
    return FXErrorText::UserLine(raw, m_description, IdText());
}

FXErrorItemPtr FXErrorItemEventMessageDescription::Copy() const
{
    // The copy carries the location, id and description.
    return FXErrorItemPtr(new (std::nothrow) FXErrorItemEventMessageDescription(m_location, m_id, m_description));
}
