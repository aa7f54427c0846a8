#include "foundation/FXErrorUtil.h"

#include <cstdarg>
#include <cstring>
#include <new>

#include "foundation/FXErrorText.h"
#include "foundation/FXString.h"

namespace {

using FXErrorText::Description;
using FXErrorText::HasText;
using FXErrorText::Trimmed;

// True when bit 0x20000000 is set and bits 16–27 hold 0xCCC, the high half EN builds, as in
// 0xECCC0002. Bits 28, 30 and 31 are not checked.
bool HasErrNoLayout(HRESULT code)
{
    uint32_t c = static_cast<uint32_t>(code);
    return (c & 0x20000000u) != 0 && ((c >> 16) & 0xFFF) == 0xCCC;
}

// The same test with 0xDDD in bits 16–27, the layout GetInt decodes.
bool HasIntLayout(HRESULT code)
{
    uint32_t c = static_cast<uint32_t>(code);
    return (c & 0x20000000u) != 0 && ((c >> 16) & 0xFFF) == 0xDDD;
}

// Accepts only codes whose high half is exactly 0x8007, which is what CodeFromWin32 gives for any
// nonzero number below 0x80000000. Unlike IsTypeWin32, this also requires the severity bit.
bool InWin32Range(HRESULT code)
{
    uint32_t c = static_cast<uint32_t>(code);
    return c >= 0x80070000u && c <= 0x8007FFFFu;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Items

FXErrorItemErrNo::FXErrorItemErrNo(const FXCodeLocation& location, int value) : FXErrorItem(location), m_value(value)
{
}

// Example: value 5 with no system text gives "<location>/ErrNo.5". When system text exists, it
// follows the number inside parentheses.
std::string FXErrorItemErrNo::AsString() const
{
    std::string s = EWin32Error::GetErrNoDescription(m_value);
    if (s.empty())
        return m_location.AsString() + FXString::Format("/ErrNo.%d", m_value);
    return m_location.AsString() + FXString::Format("/ErrNo.%d.(%s)", m_value, s.c_str());
}

// Only the two user single-line formats get the short line, and every other format falls back to
// the long form. The trim removes the leading blank when the system text is empty, so the result
// is "(ErrNo.5)".
std::string FXErrorItemErrNo::AsString(EErrorOutputFormat format) const
{
    if (format != EErrorOutputFormat::USER_SINGLE_LINE_CODE &&
        format != EErrorOutputFormat::USER_SINGLE_LINE_DESCRIPTION_CODE)
        return AsString();
    return Trimmed(EWin32Error::GetErrNoDescription(m_value) + FXString::Format(" (ErrNo.%d)", m_value));
}

FXErrorItemPtr FXErrorItemErrNo::Copy() const
{
    // Because of nothrow, an allocation failure hands a null pointer to FXErrorItemPtr instead of
    // throwing.
    return FXErrorItemPtr(new (std::nothrow) FXErrorItemErrNo(m_location, m_value));
}

FXErrorItemErrNoDescription::FXErrorItemErrNoDescription(const FXCodeLocation& location, int value,
                                                         const std::string& text)
    : FXErrorItemErrNo(location, value), m_description(text)
{
}

std::string FXErrorItemErrNoDescription::AsString() const
{
    // Appends "-" and the user's description to the base item's long form.
    return FXErrorItemErrNo::AsString() + "-" + m_description;
}

std::string FXErrorItemErrNoDescription::AsString(EErrorOutputFormat format) const
{
    // The code-only format drops the description and reuses the base short line.
    if (format == EErrorOutputFormat::USER_SINGLE_LINE_CODE)
        return FXErrorItemErrNo::AsString(format);
    if (format != EErrorOutputFormat::USER_SINGLE_LINE_DESCRIPTION_CODE)
        return AsString();
    // Example: system text S, description "open failed" and value 2 give "S, open failed
    // (ErrNo.2)". With no system text the result is "open failed (ErrNo.2)".
    return FXErrorText::UserLine(EWin32Error::GetErrNoDescription(m_value), m_description,
                                 FXString::Format("ErrNo.%d", m_value));
}

FXErrorItemPtr FXErrorItemErrNoDescription::Copy() const
{
    return FXErrorItemPtr(new (std::nothrow) FXErrorItemErrNoDescription(m_location, m_value, m_description));
}

FXErrorItemInt::FXErrorItemInt(const FXCodeLocation& location, int value) : FXErrorItem(location), m_value(value) {}

std::string FXErrorItemInt::AsString() const
{
    // Prints the value signed and as hex of the same bits: -1 gives "/Int.-1.0xFFFFFFFF" and 255
    // gives "/Int.255.0xFF".
    return m_location.AsString() + FXString::Format("/Int.%d.0x%X", m_value, static_cast<unsigned>(m_value));
}

std::string FXErrorItemInt::AsString(EErrorOutputFormat format) const
{
    if (format != EErrorOutputFormat::USER_SINGLE_LINE_CODE &&
        format != EErrorOutputFormat::USER_SINGLE_LINE_DESCRIPTION_CODE)
        return AsString();
    // Int values have no system text, so the short line is the fixed word Error followed by the
    // code, for example "Error (Int.255.0xFF)".
    return FXString::Format("Error (Int.%d.0x%X)", m_value, static_cast<unsigned>(m_value));
}

FXErrorItemPtr FXErrorItemInt::Copy() const
{
    return FXErrorItemPtr(new (std::nothrow) FXErrorItemInt(m_location, m_value));
}

FXErrorItemIntDescription::FXErrorItemIntDescription(const FXCodeLocation& location, int value,
                                                     const std::string& text)
    : FXErrorItemInt(location, value), m_description(text)
{
}

std::string FXErrorItemIntDescription::AsString() const
{
    return FXErrorItemInt::AsString() + "-" + m_description;
}

std::string FXErrorItemIntDescription::AsString(EErrorOutputFormat format) const
{
    if (format == EErrorOutputFormat::USER_SINGLE_LINE_CODE)
        return FXErrorItemInt::AsString(format);
    if (format != EErrorOutputFormat::USER_SINGLE_LINE_DESCRIPTION_CODE)
        return AsString();
    // The description takes the place of the word Error. Unlike the errno and Win32 lines, this
    // one is not trimmed.
    return FXString::Format("%s (Int.%d.0x%X)", m_description.c_str(), m_value, static_cast<unsigned>(m_value));
}

FXErrorItemPtr FXErrorItemIntDescription::Copy() const
{
    return FXErrorItemPtr(new (std::nothrow) FXErrorItemIntDescription(m_location, m_value, m_description));
}

FXErrorItemWin32::FXErrorItemWin32(const FXCodeLocation& location, unsigned int value)
    : FXErrorItem(location), m_value(value)
{
}

std::string FXErrorItemWin32::AsString() const
{
    // The table text sits inside the outer parentheses. For 5 the result is
    // "<location>/W32.5.(Access is denied. (ERROR_ACCESS_DENIED.5))".
    return m_location.AsString() + FXString::Format("/W32.%lu.(", static_cast<unsigned long>(m_value)) +
           EWin32Error::AsString(m_value) + ")";
}

std::string FXErrorItemWin32::AsString(EErrorOutputFormat format) const
{
    if (format != EErrorOutputFormat::USER_SINGLE_LINE_CODE &&
        format != EErrorOutputFormat::USER_SINGLE_LINE_DESCRIPTION_CODE)
        return AsString();
    // For 5 the result is "Access is denied. (ERROR_ACCESS_DENIED.5) (W32.5)". An unknown number
    // puts the VALUE_NOT_FOUND text in front instead.
    return Trimmed(EWin32Error::AsString(m_value) +
                   FXString::Format(" (W32.%lu)", static_cast<unsigned long>(m_value)));
}

FXErrorItemPtr FXErrorItemWin32::Copy() const
{
    return FXErrorItemPtr(new (std::nothrow) FXErrorItemWin32(m_location, m_value));
}

FXErrorItemWin32Description::FXErrorItemWin32Description(const FXCodeLocation& location, unsigned int value,
                                                         const std::string& text)
    : FXErrorItemWin32(location, value), m_description(text)
{
}

std::string FXErrorItemWin32Description::AsString() const
{
    return FXErrorItemWin32::AsString() + "-" + m_description;
}

std::string FXErrorItemWin32Description::AsString(EErrorOutputFormat format) const
{
    if (format == EErrorOutputFormat::USER_SINGLE_LINE_CODE)
        return FXErrorItemWin32::AsString(format);
    if (format != EErrorOutputFormat::USER_SINGLE_LINE_DESCRIPTION_CODE)
        return AsString();
    // Works as in the errno form, but the system text comes from EWin32Error::AsString, which is
    // never empty. The ", " separator therefore appears whenever the description is non-empty.
    return FXErrorText::UserLine(EWin32Error::AsString(m_value), m_description,
                                 FXString::Format("W32.%lu", static_cast<unsigned long>(m_value)));
}

FXErrorItemPtr FXErrorItemWin32Description::Copy() const
{
    return FXErrorItemPtr(new (std::nothrow) FXErrorItemWin32Description(m_location, m_value, m_description));
}

// ---------------------------------------------------------------------------------------------
// Win32 names and texts

#define W32ROW(n, name, text) {n, #name, L## #name, text, L##text}

// Each row holds the number, its name stringized into narrow and wide literals (L## #name pastes L
// onto the stringized token), and the text in both widths. GetTableElement stops at the first row
// whose text is null, so every real row needs a text and the all-null row ends the table.
const _WIN32_ERROR_INFO_TABLE EWin32Error::s_dtWin32Error[] = {
    W32ROW(0, ERROR_SUCCESS, "The operation completed successfully."),
    W32ROW(1, ERROR_INVALID_FUNCTION, "Incorrect function."),
    W32ROW(2, ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."),
    W32ROW(3, ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."),
    W32ROW(5, ERROR_ACCESS_DENIED, "Access is denied."),
    W32ROW(6, ERROR_INVALID_HANDLE, "The handle is invalid."),
    W32ROW(8, ERROR_NOT_ENOUGH_MEMORY, "Not enough storage is available to process this command."),
    W32ROW(13, ERROR_INVALID_DATA, "The data is invalid."),
    W32ROW(14, ERROR_OUTOFMEMORY, "Not enough storage is available to complete this operation."),
    W32ROW(18, ERROR_NO_MORE_FILES, "There are no more files."),
    W32ROW(19, ERROR_WRITE_PROTECT, "The media is write protected."),
    W32ROW(21, ERROR_NOT_READY, "The device is not ready."),
    W32ROW(26, ERROR_NOT_DOS_DISK, "The specified disk or diskette cannot be accessed."),
    W32ROW(30, ERROR_READ_FAULT, "The system cannot read from the specified device."),
    W32ROW(31, ERROR_GEN_FAILURE, "A device attached to the system is not functioning."),
    W32ROW(50, ERROR_NOT_SUPPORTED, "The request is not supported."),
    W32ROW(55, ERROR_DEV_NOT_EXIST, "The specified network resource or device is no longer available."),
    W32ROW(64, ERROR_NETNAME_DELETED, "The specified network name is no longer available."),
    W32ROW(80, ERROR_FILE_EXISTS, "The file exists."),
    W32ROW(85, ERROR_ALREADY_ASSIGNED, "The local device name is already in use."),
    W32ROW(87, ERROR_INVALID_PARAMETER, "The parameter is incorrect."),
    W32ROW(109, ERROR_BROKEN_PIPE, "The pipe has been ended."),
    W32ROW(111, ERROR_BUFFER_OVERFLOW, "The file name is too long."),
    W32ROW(112, ERROR_DISK_FULL, "There is not enough space on the disk."),
    W32ROW(122, ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."),
    W32ROW(160, ERROR_BAD_ARGUMENTS, "One or more arguments are not correct."),
    W32ROW(183, ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."),
    W32ROW(232, ERROR_NO_DATA, "The pipe is being closed."),
    W32ROW(258, WAIT_TIMEOUT, "The wait operation timed out."),
    W32ROW(259, ERROR_NO_MORE_ITEMS, "No more data is available."),
    W32ROW(582, ERROR_ILLEGAL_CHARACTER,
           "An illegal character was encountered. For a multi-byte character set this includes a lead byte "
           "without a succeeding trail byte. For the Unicode character set this includes the characters 0xFFFF "
           "and 0xFFFE."),
    W32ROW(647, ERROR_FAILED_DRIVER_ENTRY, "The driver was not loaded because it failed its initialization call."),
    W32ROW(774, ERROR_ERRORS_ENCOUNTERED, "One or more errors occurred while processing the request."),
    W32ROW(995, ERROR_OPERATION_ABORTED,
           "The I/O operation has been aborted because of either a thread exit or an application request."),
    W32ROW(996, ERROR_IO_INCOMPLETE, "Overlapped I/O event is not in a signaled state."),
    W32ROW(997, ERROR_IO_PENDING, "Overlapped I/O operation is in progress."),
    W32ROW(1064, ERROR_EXCEPTION_IN_SERVICE, "An exception occurred in the service when handling the control request."),
    W32ROW(1168, ERROR_NOT_FOUND, "Element not found."),
    W32ROW(1231, ERROR_NETWORK_UNREACHABLE, "The network location cannot be reached."),
    W32ROW(1246, ERROR_CONTINUE, "Continue with work in progress."),
    W32ROW(1247, ERROR_ALREADY_INITIALIZED,
           "An attempt was made to perform an initialization operation when initialization has already been "
           "completed."),
    W32ROW(1279, ERROR_RECOVERY_FAILURE, "A transaction recover failed."),
    W32ROW(1287, ERROR_UNIDENTIFIED_ERROR, "Insufficient information exists to identify the cause of failure."),
    W32ROW(1326, ERROR_LOGON_FAILURE, "The user name or password is incorrect."),
    W32ROW(1359, ERROR_INTERNAL_ERROR, "An internal error occurred."),
    W32ROW(1462, ERROR_INCORRECT_SIZE, "Incorrect size argument."),
    W32ROW(1608, ERROR_UNKNOWN_PROPERTY, "Unknown property."),
    W32ROW(1627, ERROR_FUNCTION_FAILED, "Function failed during execution."),
    W32ROW(1630, ERROR_UNSUPPORTED_TYPE, "Data of this type is not supported."),
    W32ROW(1804, ERROR_INVALID_DATATYPE, "The specified datatype is invalid."),
    W32ROW(2250, ERROR_NOT_CONNECTED, "This network connection does not exist."),
    W32ROW(4306, ERROR_EMPTY, "The library, drive, or media pool is empty."),
    W32ROW(4312, ERROR_OBJECT_NOT_FOUND, "The object identifier does not represent a valid object."),
    W32ROW(4320, ERROR_REQUEST_REFUSED, "The operator or administrator has refused the request."),
    W32ROW(5006, ERROR_RESOURCE_NOT_AVAILABLE, "The cluster resource is not available."),
    {0, nullptr, nullptr, nullptr, nullptr},
};

#undef W32ROW

// A linear search that returns the first row whose value is w, or null. Row 0 can be found because
// only the terminator has a null text.
const _WIN32_ERROR_INFO_TABLE* EWin32Error::GetTableElement(unsigned int w)
{
    for (const _WIN32_ERROR_INFO_TABLE* row = s_dtWin32Error; row->text != nullptr; ++row) {
        if (row->value == w)
            return row;
    }
    return nullptr;
}

// Example: 2 gives "The system cannot find the file specified. (ERROR_FILE_NOT_FOUND.2)" and an
// unlisted 1234 gives "VALUE_NOT_FOUND (1234)".
std::string EWin32Error::AsString(unsigned int w)
{
    const _WIN32_ERROR_INFO_TABLE* row = GetTableElement(w);
    if (row == nullptr)
        return FXString::Format("VALUE_NOT_FOUND (%lu)", static_cast<unsigned long>(w));
    return std::string(row->text ? row->text : "") +
           FXString::Format(" (%s.%lu)", row->name ? row->name : "", static_cast<unsigned long>(w));
}

// The wide counterpart of AsString, built from the wide columns of the same row.
std::wstring EWin32Error::AsWstring(unsigned int w)
{
    const _WIN32_ERROR_INFO_TABLE* row = GetTableElement(w);
    if (row == nullptr)
        return FXString::Format(L"VALUE_NOT_FOUND (%lu)", static_cast<unsigned long>(w));
    return std::wstring(row->wtext ? row->wtext : L"") +
           FXString::Format(L" (%ls.%lu)", row->wname ? row->wname : L"", static_cast<unsigned long>(w));
}

// Uses the form of strerror_r that returns a text pointer, which may point into buffer or to a
// string owned by the library. Either way, the text is copied into the returned std::string while
// buffer is still alive. An empty result comes only from a null pointer.
std::string EWin32Error::GetErrNoDescription(int e)
{
    char buffer[256];
    const char* text = strerror_r(e, buffer, sizeof(buffer));
    return text != nullptr ? std::string(text) : std::string();
}

// ---------------------------------------------------------------------------------------------
// Making, pushing, testing

HRESULT FXErrorUtil::CodeFromWin32(unsigned int w)
{
    // Turns 0 into the code for W32 774 (0x80070306), listed in the table as
    // ERROR_ERRORS_ENCOUNTERED. This means ErrorWin32 never produces a success code.
    if (w == 0)
        return static_cast<HRESULT>(0x80070306u);
    // A value with the top bit set is passed through unchanged as a complete code.
    if (static_cast<int32_t>(w) < 0)
        return static_cast<HRESULT>(w);
    // Keeps only the low 16 bits: 5 gives 0x80070005 and 0x12345 gives 0x80072345.
    return static_cast<HRESULT>(0x80070000u | (w & 0xFFFFu));
}

CJyError FXErrorUtil::ErrorErrNo(const FXCodeLocation& location, int e)
{
    return CJyError(CodeFromErrNo(e), FXErrorItemPtr(new (std::nothrow) FXErrorItemErrNo(location, e)));
}

CJyError FXErrorUtil::ErrorErrNo(const FXCodeLocation& location, int e, const char* fmt, ...)
{
    // A null or empty format makes the plain item, so the long form gets no "-" suffix.
    if (!HasText(fmt))
        return ErrorErrNo(location, e);
    // Description consumes args exactly once between va_start and va_end. The code comes from e
    // alone, and the text goes only into the item.
    va_list args;
    va_start(args, fmt);
    std::string text = Description(fmt, args);
    va_end(args);
    return CJyError(CodeFromErrNo(e),
                    FXErrorItemPtr(new (std::nothrow) FXErrorItemErrNoDescription(location, e, text)));
}

CJyError& FXErrorUtil::PushErrNo(CJyError& error, const FXCodeLocation& location, int e)
{
    // Returns the same error reference so calls can be chained. No code is derived from e here.
    return error.Push(FXErrorItemPtr(new (std::nothrow) FXErrorItemErrNo(location, e)));
}

CJyError& FXErrorUtil::PushErrNo(CJyError& error, const FXCodeLocation& location, int e, const char* fmt, ...)
{
    if (!HasText(fmt))
        return PushErrNo(error, location, e);
    va_list args;
    va_start(args, fmt);
    std::string text = Description(fmt, args);
    va_end(args);
    return error.Push(FXErrorItemPtr(new (std::nothrow) FXErrorItemErrNoDescription(location, e, text)));
}

bool FXErrorUtil::IsTypeErrNo(const CJyError& error)
{
    // Tests only the layout, not which errno value is held.
    return HasErrNoLayout(error.GetCode());
}

bool FXErrorUtil::IsErrNo(const CJyError& error, int e)
{
    return error.Is(CodeFromErrNo(e));
}

bool FXErrorUtil::IsNotErrNo(const CJyError& error, int e)
{
    return error.IsNot(CodeFromErrNo(e));
}

int FXErrorUtil::GetErrNo(const CJyError& error)
{
    HRESULT code = error.GetCode();
    // A code that is not a failure (>= 0) gives 0.
    if (code >= 0)
        return 0;
    if (HasErrNoLayout(code))
        return code & 0xFFFF;
    // Otherwise returns the first errno-layout equivalent in ascending signed order. For example,
    // W32(3) has only EN(2) and gives 2, W32(87) gives 22, and W32(10035) gives 11.
    for (HRESULT match : GetMatches(code)) {
        if (HasErrNoLayout(match))
            return match & 0xFFFF;
    }
    // 0xFFFF (65535) marks a failure with no errno equivalent, such as W32(6), which appears only
    // in a single-code list.
    return 0xFFFF;
}

CJyError FXErrorUtil::ErrorInt(const FXCodeLocation& location, int v)
{
    return CJyError(CodeFromInt(v), FXErrorItemPtr(new (std::nothrow) FXErrorItemInt(location, v)));
}

CJyError FXErrorUtil::ErrorInt(const FXCodeLocation& location, int v, const char* fmt, ...)
{
    // Falls back to the plain Int item under the same rule as the errno functions.
    if (!HasText(fmt))
        return ErrorInt(location, v);
    va_list args;
    va_start(args, fmt);
    std::string text = Description(fmt, args);
    va_end(args);
    return CJyError(CodeFromInt(v), FXErrorItemPtr(new (std::nothrow) FXErrorItemIntDescription(location, v, text)));
}

CJyError& FXErrorUtil::PushInt(CJyError& error, const FXCodeLocation& location, int v)
{
    // Works like PushErrNo for an Int item, and derives no code from v.
    return error.Push(FXErrorItemPtr(new (std::nothrow) FXErrorItemInt(location, v)));
}

CJyError& FXErrorUtil::PushInt(CJyError& error, const FXCodeLocation& location, int v, const char* fmt, ...)
{
    if (!HasText(fmt))
        return PushInt(error, location, v);
    va_list args;
    va_start(args, fmt);
    std::string text = Description(fmt, args);
    va_end(args);
    return error.Push(FXErrorItemPtr(new (std::nothrow) FXErrorItemIntDescription(location, v, text)));
}

bool FXErrorUtil::IsInt(const CJyError& error, int v)
{
    return error.Is(CodeFromInt(v));
}

bool FXErrorUtil::IsNotInt(const CJyError& error, int v)
{
    return error.IsNot(CodeFromInt(v));
}

int FXErrorUtil::GetInt(const CJyError& error)
{
    HRESULT code = error.GetCode();
    if (code >= 0)
        return 0;
    // Int codes have no equivalence lists, so there is no search: a failure outside the Int layout
    // gives -1.
    if (HasIntLayout(code))
        return code & 0xFFFF;
    return -1;
}

CJyError FXErrorUtil::ErrorWin32(const FXCodeLocation& location, unsigned int w)
{
    // With w = 0 the error carries 0x80070306 from CodeFromWin32, not 0.
    return CJyError(CodeFromWin32(w), FXErrorItemPtr(new (std::nothrow) FXErrorItemWin32(location, w)));
}

CJyError FXErrorUtil::ErrorWin32(const FXCodeLocation& location, unsigned int w, const char* fmt, ...)
{
    if (!HasText(fmt))
        return ErrorWin32(location, w);
    va_list args;
    va_start(args, fmt);
    std::string text = Description(fmt, args);
    va_end(args);
    return CJyError(CodeFromWin32(w),
                    FXErrorItemPtr(new (std::nothrow) FXErrorItemWin32Description(location, w, text)));
}

CJyError& FXErrorUtil::PushWin32(CJyError& error, const FXCodeLocation& location, unsigned int w)
{
    return error.Push(FXErrorItemPtr(new (std::nothrow) FXErrorItemWin32(location, w)));
}

CJyError& FXErrorUtil::PushWin32(CJyError& error, const FXCodeLocation& location, unsigned int w, const char* fmt,
                                 ...)
{
    if (!HasText(fmt))
        return PushWin32(error, location, w);
    va_list args;
    va_start(args, fmt);
    std::string text = Description(fmt, args);
    va_end(args);
    return error.Push(FXErrorItemPtr(new (std::nothrow) FXErrorItemWin32Description(location, w, text)));
}

bool FXErrorUtil::IsTypeWin32(const CJyError& error)
{
    // Checks only that bits 16–27 equal 7 and ignores severity. The non-failure code 0x00070005
    // therefore passes here, even though GetWin32 returns 0 for it.
    return ((static_cast<uint32_t>(error.GetCode()) >> 16) & 0xFFF) == 7;
}

namespace {

// The code IsWin32 compares with: w itself when it is 0 or already a failure code.
HRESULT Win32TestCode(unsigned int w)
{
    // Example: a caller may pass 5 or 0x80070005 and gets the same comparison code either way.
    if (static_cast<int32_t>(w) <= 0)
        return static_cast<HRESULT>(w);
    // Uses the same 16-bit mapping as CodeFromWin32, so 87 gives 0x80070057.
    return static_cast<HRESULT>(0x80070000u | (w & 0xFFFFu));
}

}  // namespace

bool FXErrorUtil::IsWin32(const CJyError& error, unsigned int w)
{
    return error.Is(Win32TestCode(w));
}

bool FXErrorUtil::IsNotWin32(const CJyError& error, unsigned int w)
{
    return error.IsNot(Win32TestCode(w));
}

int FXErrorUtil::GetWin32(const CJyError& error)
{
    HRESULT code = error.GetCode();
    if (code >= 0)
        return 0;
    // A Win32-range code gives its low 16 bits, so 0x80070005 gives 5.
    if (InWin32Range(code))
        return code & 0xFFFF;
    // Equivalents come in ascending signed order, so the lowest Win32 number wins. EN(12) has
    // W32(8) and W32(14) and gives 8, and EN(11) gives 10035 rather than 11002.
    for (HRESULT match : GetMatches(code)) {
        if (InWin32Range(match))
            return match & 0xFFFF;
    }
    // 774, listed in the table as ERROR_ERRORS_ENCOUNTERED, marks a failure with no Win32
    // equivalent, such as EN(3).
    return 774;
}
