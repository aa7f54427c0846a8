// The date, time and value texts of annotated fields, and the stored-procedure check.
#include "messages/XmlUtils.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>

#include "messages/AnnotationBase.h"
#include "messages/NNMessageValues.h"
#include "messages/XMLDebug.h"
#include "messages/XMLDecoder.h"
#include "messages/XMLEncodeDecodeUtils.h"
#include "messages/XMLSerializer.h"

namespace {

// The label passed first to each log call of the date path, helpers included, so their messages
// read as those of readDateAnnotation; kTimeLabel does the same for readKWTimeAnnotation.
const char* const kDateLabel = "readDateAnnotation";
const char* const kTimeLabel = "readKWTimeAnnotation";

// Error codes of the date checks (their texts are XMLDebug::getErrorString's).
constexpr int kInvalidDay = 2337;
constexpr int kInvalidMonth = 2338;
constexpr int kInvalidHour = 2339;
constexpr int kInvalidMinutes = 2340;
constexpr int kInvalidSeconds = 2341;
// Given for text that does not hold all the numbers of its form, and also for a calendar date
// whose seconds do not fit a signed 32-bit number.
constexpr int kInvalidDateFormat = 2345;

// Writes the low size bytes of value (at most 8) into the field, in the host's byte order.
void StoreLowBytes(void* field, uint64_t value, int size)
{
    // A size of zero or less writes nothing and leaves the field as it was.
    if (size <= 0)
        return;
    const size_t count = size > 8 ? 8 : static_cast<size_t>(size);
    if (count == 8) {
        std::memcpy(field, &value, 8);
        return;
    }
    // Sizes 4 to 7 write only the four bytes of the low 32 bits and leave the rest of the field
    // untouched. Sizes 1 to 3 write the first size bytes of that 32-bit value, which are its low
    // bytes on a little-endian host.
    const uint32_t low = static_cast<uint32_t>(value);
    std::memcpy(field, &low, count < 4 ? count : 4);
}

// Returns false so that callers can fail in one statement; a null errorCode just skips the store.
bool Fail(int* errorCode, int code)
{
    if (errorCode != nullptr)
        *errorCode = code;
    return false;
}

// The checks of a validated calendar date, as unsigned numbers; the first failure is logged.
bool CheckDate(const std::string& text, int month, int day, bool withTime, int hour, int minutes, int seconds,
               int* errorCode)
{
    XMLDebug& log = XMLDebug::getInstance();
    struct Check {
        int value;
        unsigned limit;
        int code;
        const char* format;
    };
    // The table order is the check order: month is tested before day, so "2015-13-40" reports 2338
    // and never reaches the day check.
    const Check checks[] = {
        {month, 12, kInvalidMonth, "Invalid month [%d] for input [%s]"},
        {day, 31, kInvalidDay, "Invalid day [%d] for input [%s]"},
        {hour, 24, kInvalidHour, "Invalid hour [%d] for input [%s]"},
        {minutes, 60, kInvalidMinutes, "Invalid minutes [%d] for input [%s]"},
        {seconds, 60, kInvalidSeconds, "Invalid seconds [%d] for input [%s]"},
    };
    // Without a time only month and day are checked. The year is never range-checked here.
    const size_t count = withTime ? 5 : 2;
    for (size_t i = 0; i < count; ++i) {
        // The cast makes a negative value huge: month -1 becomes 4294967295 and fails. Zero
        // passes, and each limit is inclusive, so month 0, hour 24 and minutes 60 are all
        // accepted.
        if (static_cast<unsigned>(checks[i].value) > checks[i].limit) {
            log.debug(kDateLabel, 0, checks[i].format, checks[i].value, text.c_str());
            return Fail(errorCode, checks[i].code);
        }
    }
    return true;
}

// A calendar date (with or without its time) into the field; see readDateAnnotation.
bool ReadCalendarDate(const std::string& text, void* field, bool validate, int* errorCode, int size)
{
    XMLDebug& log = XMLDebug::getInstance();
    int year = 0, month = 0, day = 0, hour = 0, minutes = 0, seconds = 0;
    // Any colon anywhere in the text selects the date-and-time form.
    const bool withTime = text.find(':') != std::string::npos;
    // Unchecked, the numbers that are there are taken and the missing ones stay 0: callers that
    // want a complete date ask for validation.
    if (!withTime) {
        // sscanf returns how many numbers it read. For "2015-01", read is 2 and day stays 0.
        const int read = std::sscanf(text.c_str(), "%04d-%02d-%02d", &year, &month, &day);
        if (validate && read < 3)
            return Fail(errorCode, kInvalidDateFormat);
    } else {
        const int read = std::sscanf(text.c_str(), "%04d-%02d-%02d %02d:%02d:%02d", &year, &month, &day, &hour,
                                     &minutes, &seconds);
        if (validate && read < 6) {
            log.debug(kDateLabel, 0, "Invalid date time format for input [%s]", text.c_str());
            return Fail(errorCode, kInvalidDateFormat);
        }
    }
    if (validate && !CheckDate(text, month, day, withTime, hour, minutes, seconds, errorCode))
        return false;

    // The field holds the signed 32-bit seconds the writer formats back; a date outside them (or
    // one the platform's time_t cannot hold) is refused instead of stored as -1 or wrapped.
    time_t converted = 0;
    // This conversion runs with or without validation, so an unvalidated text with a missing month
    // still converts, as month 0, which mktime rolls back into the year before.
    const bool convertible = ConvertLocalDate(year, month, day, hour, minutes, seconds, &converted);
    // Compared as 64 bits whatever width time_t has here.
    const int64_t wide = converted;
    if (!convertible || wide < INT32_MIN || wide > INT32_MAX) {
        log.debug(kDateLabel, 0, "Date out of range for input [%s]", text.c_str());
        return Fail(errorCode, kInvalidDateFormat);
    }
    // A date before 1970 gives negative seconds. The two's-complement cast keeps them, so a 4-byte
    // field stores the int32 bit pattern, for example -86400 for 1969-12-31 00:00:00 UTC.
    const uint64_t value = static_cast<uint64_t>(wide);
    StoreLowBytes(field, value, size);
    // The value is logged as signed for a 4-byte field and as unsigned for narrower ones.
    if (size == 4) {
        log.debug(kDateLabel, 10, "Input to method : [%s], size of field : [%d], data being returned : [%d]",
                  text.c_str(), size, static_cast<int32_t>(static_cast<uint32_t>(value)));
    } else {
        log.debug(kDateLabel, 15,
                  "Input to method : [%s], size of field : [%d], data being returned after conversion to unsigned "
                  "int : [%u]",
                  text.c_str(), size, static_cast<uint32_t>(value));
    }
    return true;
}

// The number before the blank that precedes the unit at position unit: "3 dd" gives 3.
int64_t CountBeforeUnit(const std::string& text, size_t unit, int64_t factor)
{
    // One character before the unit is dropped as the blank. "3 dd" has unit 2, so count is "3"
    // and the result is 3 × 86400 = 259200. "3dd" has unit 1, so count is empty and the result is
    // 0; a leading "dd" also gives 0.
    const std::string count = unit >= 1 ? text.substr(0, unit - 1) : std::string();
    // The product is a 32-bit number; computed wide so that a large count wraps instead of
    // overflowing.
    const uint32_t product = static_cast<uint32_t>(static_cast<int64_t>(std::atoi(count.c_str())) * factor);
    // For "50000 dd" the product is 4320000000, which wraps to 25032704.
    return static_cast<int32_t>(product);
}

}  // namespace

bool ConvertLocalDate(int year, int month, int day, int hour, int minute, int second, time_t* converted)
{
    struct tm parts;
    std::memset(&parts, 0, sizeof parts);
    // struct tm counts years from 1900 and months from 0.
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // A tm_isdst of -1 lets mktime decide from the time zone whether daylight saving applies.
    parts.tm_isdst = -1;
    // mktime's -1 is also a valid second; only a success fills in the day of the week.
    parts.tm_wday = -1;
    const time_t result = mktime(&parts);
    // Only a -1 result together with an unchanged day of the week marks a failure.
    if (result == static_cast<time_t>(-1) && parts.tm_wday == -1)
        return false;
    *converted = result;
    return true;
}

time_t LocalTimeFromDate(int year, int month, int day, int hour, int minute, int second)
{
    // The value is preset to -1 because ConvertLocalDate leaves it untouched on failure.
    time_t converted = static_cast<time_t>(-1);
    ConvertLocalDate(year, month, day, hour, minute, second, &converted);
    return converted;
}

bool readDateAnnotation(std::string text, void* fieldValue, bool validate, int* errorCode, int fieldSize)
{
    XMLDebug& log = XMLDebug::getInstance();
    // This case returns true without writing, so the caller cannot tell it from a successful read.
    if (fieldSize > 4) {
        log.debug(kDateLabel, 0, "Size of field [%d] is more than size of time_t. So not setting date", fieldSize);
        return true;
    }
    // The calendar form is chosen only when the text is at least ten characters long and has '-'
    // at index 4, as in "2015-01-01". Shorter text such as "2015-1-1" goes on to the number forms.
    if (text.size() >= 10 && text[4] == '-') {
        try {
            return ReadCalendarDate(text, fieldValue, validate, errorCode, fieldSize);
        } catch (const std::exception&) {
            log.logError(kDateLabel, "Exception while reading formatted date for string [%s]", text.c_str());
            return false;
        }
    }

    uint64_t number = 0;
    // "dd" is searched for before "hh", so text that holds both is read as days.
    const size_t days = text.find("dd");
    const size_t hours = text.find("hh");
    if (days != std::string::npos) {
        number = static_cast<uint64_t>(CountBeforeUnit(text, days, 86400));
    } else if (hours != std::string::npos) {
        number = static_cast<uint64_t>(CountBeforeUnit(text, hours, 3600));
    } else {
        try {
            // The stream is not set to throw, so a text that is not a number leaves parsed at 0
            // (C++11 extraction stores 0 on failure) and 0 is stored.
            std::istringstream in(text);
            unsigned long long parsed = 0;
            in >> parsed;
            number = parsed;
        } catch (const std::exception&) {
            log.logError(kDateLabel, "Exception while reading int(date) from string using stream");
            return false;
        }
    }
    // Because of the width check above, at most 4 bytes are written here: the low 32 bits of
    // number.
    StoreLowBytes(fieldValue, number, fieldSize);
    if (fieldSize == 4) {
        log.debug(kDateLabel, 15,
                  "Input to method : [%s], size of field : [%d], data being returned after conversion to time_t : [%u]",
                  text.c_str(), fieldSize, static_cast<uint32_t>(number));
    } else {
        log.debug(kDateLabel, 15, "Input to method : [%s], size of field : [%d], data being returned : [%llu]",
                  text.c_str(), fieldSize, static_cast<unsigned long long>(number));
    }
    return true;
}

bool readKWTimeAnnotation(std::string text, void* fieldValue, bool, int*, int fieldSize)
{
    // Empty text returns true before anything is written.
    if (text.empty())
        return true;
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        unsigned long long number = 0;
        try {
            std::istringstream in(text);
            in >> number;
        } catch (const std::exception&) {
            XMLDebug::getInstance().logError(kTimeLabel, "Exception while reading int(time) from string using stream");
            return false;
        }
        // A plain number is stored in full up to 8 bytes, unlike the "h:m:s" form.
        StoreLowBytes(fieldValue, number, fieldSize);
        return true;
    }
    // value = value * 60 + part over the ':'-separated parts, in wrapping 32-bit arithmetic.
    uint32_t value = static_cast<uint32_t>(std::atol(text.substr(0, colon).c_str()));
    size_t start = colon + 1;
    while (true) {
        const size_t next = text.find(':', start);
        // A trailing colon gives an empty last part that reads as 0, so "5:" gives 300.
        const std::string part = text.substr(start, next == std::string::npos ? std::string::npos : next - start);
        value = value * 60u + static_cast<uint32_t>(std::atol(part.c_str()));
        if (next == std::string::npos)
            break;
        start = next + 1;
    }
    // Sign-extending keeps a negative duration negative in an 8-byte field. For "-1:00",
    // 0xFFFFFFFF × 60 wraps to -60.
    const int64_t widened = static_cast<int32_t>(value);
    StoreLowBytes(fieldValue, static_cast<uint64_t>(widened), fieldSize);
    return true;
}

std::string getStringFromFld(int fieldType, void* valueAddress)
{
    if (valueAddress == nullptr)
        return std::string();
    int64_t word = 0;
    std::ostringstream out;
    switch (fieldType) {
    case FLD_INT: case FLD_LONG: case FLD_LONGLONG: case FLD_ENUM: case FLD_LIST_INT: case FLD_LIST_LONG:
    case FLD_LIST_LONGLONG: case FLD_LIST_ENUM: case FLD_TIME32: case FLD_TIME64:
        // Every integer kind reads the full 8-byte slot, the 32-bit kinds included.
        std::memcpy(&word, valueAddress, sizeof word);
        out << static_cast<long long>(word);
        return out.str();
    case FLD_UINT: case FLD_ULONG: case FLD_ULONGLONG: case FLD_LIST_UINT: case FLD_LIST_ULONG:
    case FLD_LIST_ULONGLONG:
        std::memcpy(&word, valueAddress, sizeof word);
        // The same 8 bytes are printed unsigned, so the bits of -1 print as 18446744073709551615.
        out << static_cast<unsigned long long>(word);
        return out.str();
    case FLD_BOOL: case FLD_LIST_BOOL:
        std::memcpy(&word, valueAddress, sizeof word);
        // Any nonzero slot reads as true.
        return word != 0 ? "1" : "0";
    case FLD_STRING: case FLD_LIST_STRING:
        // For string types the address is the std::string itself, not a pointer to it.
        return *static_cast<const std::string*>(valueAddress);
    case FLD_DOUBLE: case FLD_LIST_DOUBLE: {
        double value = 0;
        std::memcpy(&value, valueAddress, sizeof value);
        out << value;
        return out.str();
    }
    case FLD_FLOAT: case FLD_LIST_FLOAT: {
        float value = 0;
        std::memcpy(&value, valueAddress, sizeof value);
        // The float is widened to double before printing, at the stream's default precision of six
        // significant digits.
        out << static_cast<double>(value);
        return out.str();
    }
    case FLD_BSTRING: case FLD_LIST_BSTRING: case FLD_PSTRING: {
        std::memcpy(&word, valueAddress, sizeof word);
        // The slot holds the address of the bstring object as an integer.
        const bstring* object = reinterpret_cast<const bstring*>(static_cast<intptr_t>(word));
        std::string encoded;
        // c_str stops the copy at the first NUL. A null object or a failed encoding gives "".
        if (object == nullptr || !base64Encode(std::string(object->m_str.c_str()), encoded))
            return std::string();
        return encoded;
    }
    default:
        return std::string();
    }
}

int getSizeOfField(const FieldDef& field)
{
    // List types fall to the default case and get 0.
    switch (field.type) {
    case FLD_INT: case FLD_UINT: case FLD_LONG: case FLD_ULONG: case FLD_FLOAT: case FLD_TIME32:
        return 4;
    case FLD_LONGLONG: case FLD_ULONGLONG: case FLD_DOUBLE: case FLD_TIME64:
        return 8;
    case FLD_BOOL:
        return 1;
    default:
        break;
    }
    XMLDebug& log = XMLDebug::getInstance();
    try {
        log.logError("createElementOfType", "Unknown Type for Computing size. Type:[%d] Field:[%s].", field.type,
                     field.getName());
    } catch (...) {
        log.logError("createElementOfType", "Exception for Type:[%d] Field:[%s].", field.type, field.getName());
    }
    // A result of 0 means that no size is known for this type.
    return 0;
}

bool verifyStoredProcedureName(std::string name, std::string xml)
{
    if (xml.empty())
        return false;
    XMLSerializer serializer;
    // The unique_ptr owns the parsed message and frees it on every early return.
    std::unique_ptr<NNMessageBase> message(serializer.unserialize(xml, false));
    if (message == nullptr)
        return false;
    // The message's class definition supplies the name under which its class-level annotation is
    // looked up.
    const _ClassDef* row = XMLDecoder::GetClassDef(message.get());
    if (row == nullptr || row->name == nullptr)
        return false;
    Annotation::StoredProcedure procedure;
    XMLDecoder::FillAnnotation(message.get(), procedure, row->name);
    // The message is freed before the name check, which reads only procedure.
    message.reset();
    // The comparison is exact and case-sensitive, so "sp_x" does not match "SP_X". An annotation
    // without a name never matches.
    return procedure.isFilled(Annotation::StoredProcedure::name) &&
           std::strcmp(procedure.stringValue(Annotation::StoredProcedure::name).c_str(), name.c_str()) == 0;
}

bool XmlUtils::getLocalizedMessage(const FieldDef&, std::string& text, int)
{
    text.clear();
    return true;
}

bool XmlUtils::getLocalizedMessage(unsigned long, std::string&, int)
{
    return true;
}
