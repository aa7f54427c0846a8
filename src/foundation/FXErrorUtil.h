#pragma once
#include <cstdint>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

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

// An item that names a localized event message by its id; its arguments are the message's
// arguments. Message texts are not looked up on this platform, so the item texts show the id, its
// category and number. Copies keep location, id and arguments.
class FXErrorItemEventMessage : public FXErrorItem {
public:
    FXErrorItemEventMessage(const FXCodeLocation& location, int id);
    FXErrorItemEventMessage(const FXCodeLocation& location, int id, const std::vector<boost::any>& arguments);
    std::string AsString() const override;
    // Formats 1 and 2: the message text (always empty here); others: AsString().
    std::string AsString(EErrorOutputFormat format) const override;
    FXErrorItemPtr Copy() const override;

    int Id() const { return m_id; }
    // The message text of id. Not supported on this platform: empties text and returns Win32 50.
    CJyError GetRawString(int id, std::string& text, DWORD languageId) const;
    // Replaces the placeholders of text by the item's arguments: "^N" or "^N<fieldFormat>" (N from 1,
    // read with strtol base 0, so a leading 0 means octal; fieldFormat a run of letters and '%') becomes
    // argument N, and "^^" a single '^'. A missing argument N is written as
    // "--Missing-Argument-N--". Nothing changes without arguments. Always succeeds.
    CJyError UpdateArguments(std::string& text) const;
    // Argument n under fieldFormat: the default form for an empty fieldFormat, "a", "s" or "%s" (any case) or a
    // fieldFormat not starting with '%'; the fieldFormat as printf conversion otherwise.
    std::string GetFormattedField(unsigned n, const std::string& fieldFormat) const;
    // Text of argument n by its held type (strings, wide strings converted to UTF-8, the integer
    // types in decimal; "unknown=<type>" for others); empty for n out of range.
    std::string GetArgument(unsigned n) const;
    // The same with fieldFormat as the printf conversion: flags ("-+ #0"), a width and a precision
    // in digits apply; the length modifier follows the held type. A fieldFormat that is not exactly
    // one such conversion fitting the held type ('*', '$', "%n", two conversions, a letter of
    // another type) gives the default form.
    std::string GetArgument(unsigned n, const std::string& fieldFormat) const;

protected:
    // "EventMessage.0x<id>.<category>:<number>".
    std::string IdText() const;

    int m_id;
};

// An event-message item with a description. Copies keep location, id and text, not the arguments.
class FXErrorItemEventMessageDescription : public FXErrorItemEventMessage {
public:
    FXErrorItemEventMessageDescription(const FXCodeLocation& location, int id, const std::string& text);
    std::string AsString() const override;
    std::string AsString(EErrorOutputFormat format) const override;
    FXErrorItemPtr Copy() const override;

protected:
    std::string m_description;
};

// The object through which event-message texts would be looked up. This platform has none; the
// switch exists so that callers can unload and disable it as elsewhere.
class FXEventMessageLookup {
public:
    virtual ~FXEventMessageLookup() = default;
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

    // Event-message family. The code of id 0 is 0 (success), still with an item.
    static CJyError ErrorEventMessage(const FXCodeLocation& location, int id);
    static CJyError ErrorEventMessage(const FXCodeLocation& location, int id, const char* fmt, ...)
        __attribute__((format(printf, 3, 4)));
    static CJyError& PushEventMessage(CJyError& error, const FXCodeLocation& location, int id);
    static CJyError& PushEventMessage(CJyError& error, const FXCodeLocation& location, int id, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));
    static bool IsTypeEventMessage(const CJyError& error);
    static bool IsEventMessage(const CJyError& error, int id);
    static bool IsNotEventMessage(const CJyError& error, int id);
    // The message id of the code or of its first equivalent (ascending) with the event-message
    // layout; -1 when there is none, 0 for success.
    static int GetEventMessage(const CJyError& error);
    // The same, counting only ids of the given category.
    static int GetEventMessage(const CJyError& error, unsigned long category);
    // Releases the lookup object and counts one more disable; success.
    static CJyError UnloadAndDisableEventMessageLookup();
    // Counts one disable less; success.
    static CJyError EnableEventMessageLookup();

    // Codes of the families.
    static HRESULT CodeFromErrNo(int e) { return static_cast<HRESULT>(0xECCC0000u | static_cast<uint32_t>(e)); }
    static HRESULT CodeFromInt(int v) { return static_cast<HRESULT>(0xEDDD0000u | static_cast<uint32_t>(v)); }
    static HRESULT CodeFromWin32(unsigned int w);
    // Packs a message id into a code: 0xE8000000 with the id's category in bits 16 to 25 and its
    // number in bits 0 to 14; id 0 gives 0.
    static HRESULT CodeFromEventMessage(int id);
    // True for codes whose bits 26 and 27 are 1 and 0.
    static bool HasEventMessageLayout(HRESULT code);
    // The id of a code with the event-message layout.
    static int EventMessageFromCode(HRESULT code);
    // Category of an id: bits 24 to 30, or bits 18 to 30 when bit 17 is set.
    static unsigned long EventMessageCategory(int id);
    // Number of an id: bits 0 to 14.
    static unsigned long EventMessageNumber(int id) { return static_cast<unsigned long>(id) & 0x7FFF; }

    // True when a equals b or the equivalence lists pair them.
    static bool Matches(HRESULT a, HRESULT b);
    // The codes equivalent to a (never a itself), in ascending signed order.
    static std::set<HRESULT> GetMatches(HRESULT a);
    // Builds the lookup containers once; later calls return at once.
    static void CompileErrorMappingsIntoContainer();
    // Test-only: empties the containers so that lookups scan the lists again.
    static void ResetErrorMappingsForTesting();

    // The containers and their guard are built on first use: an error is matched from the
    // load-time set-up of other files, whose order against this one's is not fixed.
    static std::set<hresult_pair>& s_setErrorMappings();
    static std::map<HRESULT, std::set<HRESULT>>& s_mapErrorCodeMatchSets();
    static std::atomic<bool> s_bErrorMappingsCompiled;
    static FXCriticalSection& s_csErrorMappings();

    // The event-message lookup switch: empty from load on; nothing on this platform reads it.
    static boost::shared_ptr<FXEventMessageLookup> s_ptrEventMessageLookup;
    static std::atomic<int32_t> s_nEventMessageLookupDisabled;
};
