#pragma once
#include <cstdint>
#include <atomic>
#include <map>
#include <set>
#include <string>

#include "foundation/CJyError.h"
#include "foundation/FXLockableResource.h"

// Items of the errno, integer and Win32 code families. Copies keep location, value and text but
// not the arguments.
class FXErrorItemErrNo : public FXErrorItem {
public:
    FXErrorItemErrNo(const FXCodeLocation& location, int value);
    std::string AsString() const override;
    std::string AsString(EErrorOutputFormat format) const override;
    FXErrorItemPtr Copy() const override;
    int Value() const { return m_value; }

protected:
    int m_value;
};

class FXErrorItemErrNoDescription : public FXErrorItemErrNo {
public:
    FXErrorItemErrNoDescription(const FXCodeLocation& location, int value, const std::string& text);
    std::string AsString() const override;
    std::string AsString(EErrorOutputFormat format) const override;
    FXErrorItemPtr Copy() const override;

protected:
    std::string m_description;
};

class FXErrorItemInt : public FXErrorItem {
public:
    FXErrorItemInt(const FXCodeLocation& location, int value);
    std::string AsString() const override;
    std::string AsString(EErrorOutputFormat format) const override;
    FXErrorItemPtr Copy() const override;
    int Value() const { return m_value; }

protected:
    int m_value;
};

class FXErrorItemIntDescription : public FXErrorItemInt {
public:
    FXErrorItemIntDescription(const FXCodeLocation& location, int value, const std::string& text);
    std::string AsString() const override;
    std::string AsString(EErrorOutputFormat format) const override;
    FXErrorItemPtr Copy() const override;

protected:
    std::string m_description;
};

class FXErrorItemWin32 : public FXErrorItem {
public:
    FXErrorItemWin32(const FXCodeLocation& location, unsigned int value);
    std::string AsString() const override;
    std::string AsString(EErrorOutputFormat format) const override;
    FXErrorItemPtr Copy() const override;
    unsigned int Value() const { return m_value; }

protected:
    unsigned int m_value;
};

class FXErrorItemWin32Description : public FXErrorItemWin32 {
public:
    FXErrorItemWin32Description(const FXCodeLocation& location, unsigned int value, const std::string& text);
    std::string AsString() const override;
    std::string AsString(EErrorOutputFormat format) const override;
    FXErrorItemPtr Copy() const override;

protected:
    std::string m_description;
};

// One row of the Win32 number table; the table ends with a row whose text is null.
struct _WIN32_ERROR_INFO_TABLE {
    uint32_t value;
    const char* name;
    const wchar_t* wname;
    const char* text;
    const wchar_t* wtext;
};

// Names and texts of the Win32 numbers the library uses.
class EWin32Error {
public:
    explicit EWin32Error(unsigned int value) : m_value(value) {}
    unsigned int Value() const { return m_value; }

    // "<text> (<NAME>.<w>)", or "VALUE_NOT_FOUND (<w>)" for a number outside the table.
    static std::string AsString(unsigned int w);
    static std::wstring AsWstring(unsigned int w);
    static const _WIN32_ERROR_INFO_TABLE* GetTableElement(unsigned int w);
    // strerror's text of e, or an empty text when there is none.
    static std::string GetErrNoDescription(int e);

    static const _WIN32_ERROR_INFO_TABLE s_dtWin32Error[];

private:
    unsigned int m_value;
};

// Makes, extends, tests and takes apart errors of the code families. Never fails: an item that
// cannot be allocated is missing from the result, and formatting overflow is marked in the text.
class FXErrorUtil {
public:
    struct hresult_pair {
        int32_t first;
        int32_t second;
        bool operator<(const hresult_pair& other) const
        {
            return first != other.first ? first < other.first : second < other.second;
        }
    };

    static CJyError ErrorErrNo(const FXCodeLocation& location, int e);
    static CJyError ErrorErrNo(const FXCodeLocation& location, int e, const char* fmt, ...)
        __attribute__((format(printf, 3, 4)));
    static CJyError& PushErrNo(CJyError& error, const FXCodeLocation& location, int e);
    static CJyError& PushErrNo(CJyError& error, const FXCodeLocation& location, int e, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));
    static bool IsTypeErrNo(const CJyError& error);
    static bool IsErrNo(const CJyError& error, int e);
    static bool IsNotErrNo(const CJyError& error, int e);
    // The errno value of the code or of its first equivalent with the errno layout; 0xFFFF when
    // there is none, 0 for success.
    static int GetErrNo(const CJyError& error);

    static CJyError ErrorInt(const FXCodeLocation& location, int v);
    static CJyError ErrorInt(const FXCodeLocation& location, int v, const char* fmt, ...)
        __attribute__((format(printf, 3, 4)));
    static CJyError& PushInt(CJyError& error, const FXCodeLocation& location, int v);
    static CJyError& PushInt(CJyError& error, const FXCodeLocation& location, int v, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));
    static bool IsInt(const CJyError& error, int v);
    static bool IsNotInt(const CJyError& error, int v);
    // The integer value of the code; -1 for other families, 0 for success.
    static int GetInt(const CJyError& error);

    static CJyError ErrorWin32(const FXCodeLocation& location, unsigned int w);
    static CJyError ErrorWin32(const FXCodeLocation& location, unsigned int w, const char* fmt, ...)
        __attribute__((format(printf, 3, 4)));
    static CJyError& PushWin32(CJyError& error, const FXCodeLocation& location, unsigned int w);
    static CJyError& PushWin32(CJyError& error, const FXCodeLocation& location, unsigned int w, const char* fmt,
                               ...) __attribute__((format(printf, 4, 5)));
    static bool IsTypeWin32(const CJyError& error);
    static bool IsWin32(const CJyError& error, unsigned int w);
    static bool IsNotWin32(const CJyError& error, unsigned int w);
    // The Win32 number of the code or of its first equivalent in the Win32 range; 774 when there
    // is none, 0 for success.
    static int GetWin32(const CJyError& error);

    // Codes of the families.
    static HRESULT CodeFromErrNo(int e) { return static_cast<HRESULT>(0xECCC0000u | static_cast<uint32_t>(e)); }
    static HRESULT CodeFromInt(int v) { return static_cast<HRESULT>(0xEDDD0000u | static_cast<uint32_t>(v)); }
    static HRESULT CodeFromWin32(unsigned int w);

    // True when a equals b or the equivalence lists pair them.
    static bool Matches(HRESULT a, HRESULT b);
    // The codes equivalent to a (never a itself), in ascending signed order.
    static std::set<HRESULT> GetMatches(HRESULT a);
    // Builds the lookup containers once; later calls return at once.
    static void CompileErrorMappingsIntoContainer();
    // Test-only: empties the containers so that lookups scan the lists again.
    static void ResetErrorMappingsForTesting();

    static std::set<hresult_pair> s_setErrorMappings;
    static std::map<HRESULT, std::set<HRESULT>> s_mapErrorCodeMatchSets;
    static std::atomic<bool> s_bErrorMappingsCompiled;
    static FXCriticalSection s_csErrorMappings;
};
