#pragma once
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include <boost/any.hpp>
#include <boost/shared_ptr.hpp>

#include "foundation/FXTypes.h"

// Output formats of error texts. Every number other than 1 and 2 behaves as LOGGING_FULL.
class EErrorOutputFormat {
public:
    enum ENUM : int {
        LOGGING_FULL = 0,
        USER_SINGLE_LINE_CODE = 1,
        USER_SINGLE_LINE_DESCRIPTION_CODE = 2,
    };

    EErrorOutputFormat(ENUM value) : m_value(value) {}
    ENUM Value() const { return m_value; }
    operator ENUM() const { return m_value; }

    // "NAME (n)" through the display table, "VALUE_NOT_FOUND (n)" for other numbers.
    static std::string AsString(unsigned long value);
    static std::wstring AsWstring(unsigned long value);

private:
    ENUM m_value;
};

// One row of a display table; a table ends with a row whose name is null.
struct _DISPLAY_ENUM_INFO_TABLE {
    uint32_t value;
    const char* name;
    const wchar_t* wname;
};

class CDisplayEnumBase {
public:
    // "<name> (<value>)" of the first row with the value, else "VALUE_NOT_FOUND (<value>)".
    static std::string AsString(const _DISPLAY_ENUM_INFO_TABLE* table, unsigned long value);
    static std::wstring AsWstring(const _DISPLAY_ENUM_INFO_TABLE* table, unsigned long value);
};

// Where an error item was made. The texts are static and not owned.
struct FXCodeLocation {
    const char* file;
    const char* function;
    int32_t line;

    FXCodeLocation(const char* fileName, const char* functionText, int32_t lineNumber)
        : file(fileName), function(functionText), line(lineNumber)
    {
    }

    // "Name(line)": the function's name (qualified, without return type and parameters) and the
    // line; at most 255 characters.
    std::string AsString() const;
    // Empty for format 1, the location text otherwise.
    std::string AsString(EErrorOutputFormat format) const;
};

// The location of the code that uses it.
#define FXLOC FXCodeLocation(__FILE__, __PRETTY_FUNCTION__, __LINE__)

class FXErrorItem;
typedef boost::shared_ptr<FXErrorItem> FXErrorItemPtr;

// Base of every error item: a location and the message arguments attached with operator<<.
class FXErrorItem {
public:
    explicit FXErrorItem(const FXCodeLocation& location);
    virtual ~FXErrorItem() = default;

    // The full item text.
    virtual std::string AsString() const;
    // The user text: empty for format 1, the full text for every other format unless overridden.
    virtual std::string AsString(EErrorOutputFormat format) const;
    // An item of the same kind; which fields a copy keeps depends on the kind. May be empty when
    // the copy cannot be allocated.
    virtual FXErrorItemPtr Copy() const;

    FXErrorItem& operator<<(const boost::any& value);

    const FXCodeLocation& Location() const { return m_location; }
    const std::vector<boost::any>& Arguments() const { return m_arguments; }

protected:
    FXCodeLocation m_location;
    std::vector<boost::any> m_arguments;
};

class FXErrorItemDescription : public FXErrorItem {
public:
    FXErrorItemDescription(const FXCodeLocation& location, const std::string& text);
    // Location text, "/", description.
    std::string AsString() const override;
    using FXErrorItem::AsString;
    // Copies location and text, not the arguments.
    FXErrorItemPtr Copy() const override;

    const std::string& Description() const { return m_description; }

protected:
    std::string m_description;
};

// The item chain shared by copies of an error, newest item first.
class FXErrorPrivate {
public:
    std::list<FXErrorItemPtr> items;
};

// A result code in the manner of an HRESULT (negative is failure) with a chain of items that
// says where the failure arose and through which functions it travelled. Copies share the chain;
// Copy() makes an independent one. Values that share a chain must not be extended on two
// threads at once.
class CJyError {
public:
    CJyError() = default;
    // The given code and a new chain holding the item; an empty item (one that could not be
    // allocated) leaves the value with its code alone.
    CJyError(HRESULT code, FXErrorItemPtr item);

    static CJyError Success() { return CJyError(); }

    HRESULT GetCode() const { return m_code; }
    bool IsError() const { return m_code < 0; }
    // Equal to the code, or equivalent to it through the error equivalence lists.
    bool Is(HRESULT code) const;
    bool IsNot(HRESULT code) const { return !Is(code); }

    // Puts the item at the front of the chain; the code is unchanged.
    CJyError& Push(FXErrorItemPtr item);
    CJyError& Push(const FXCodeLocation& location);
    CJyError& Push(const FXCodeLocation& location, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

    // Appends a message argument to the newest item; nothing happens without items.
    CJyError& operator<<(const boost::any& value);
    CJyError& operator<<(const char* text);

    // An independent deep copy with the same code.
    CJyError Copy() const;

    // "Success", "0x%X", or "0x%X:" followed by the items newest first as "{...} + {...}".
    std::string AsString() const;
    // The root cause's user text in the given format.
    std::string AsString(EErrorOutputFormat format) const;

    // The chain, or null when the value has none.
    const FXErrorPrivate* Chain() const { return m_chain.get(); }

private:
    bool EnsureChain(const char* function, int line, const FXErrorItemPtr& item);

    HRESULT m_code = 0;
    boost::shared_ptr<FXErrorPrivate> m_chain;
};

// Gives the event library the root cause's message arguments.
class CJyErrorBroker {
public:
    // The arguments of the oldest item; a process-wide empty vector when there are none.
    static const std::vector<boost::any>& GetParameters(const CJyError& error);
};
