#pragma once
// Operations that belong with annotated field values: the date and time texts of annotated
// integer fields turned back into numbers, a message's stored-procedure annotation checked, one
// field value as text, the byte size of a field type, and the localised field texts (which this
// library does not look up).
#include <ctime>
#include <string>

#include "messages/NNMessageSchema.h"

// A calendar date and time of day (month 1-12) as local time, the time zone deciding daylight
// saving; values out of their range roll over into the next unit, as mktime does. False, with
// *converted untouched, when the platform's time_t cannot hold the result (before 1901 or after
// 2038 where time_t has 32 bits); 1969-12-31 23:59:59 UTC converts to -1 like any other second.
bool ConvertLocalDate(int year, int month, int day, int hour, int minute, int second, time_t* converted);

// ConvertLocalDate, giving -1 for a date it cannot convert.
time_t LocalTimeFromDate(int year, int month, int day, int hour, int minute, int second);

// Whether the message that the XML text names (its root element "<subsystem>_<message>") carries
// a class-level stored-procedure annotation whose name is exactly name. False for empty text,
// text that does not parse into a message, or a message without that annotation.
bool verifyStoredProcedureName(std::string name, std::string xml);

// Turns the date text of a date field back into its number and stores it in the field's fieldSize
// bytes at fieldValue (the low bytes when the field is narrower than 4). Forms: "YYYY-MM-DD",
// "YYYY-MM-DD hh:mm:ss" (local time; with validate, the date and time parts are checked and a
// failure sets *errorCode, when given, to 2337 day, 2338 month, 2339 hour, 2340 minutes, 2341
// seconds or 2345 format and gives false), "<n> dd" (days), "<n> hh" (hours), or a plain decimal
// number. With validate, a calendar text that does not hold all the numbers of its form is
// refused with 2345; without it, the numbers that are there are taken and the missing ones read
// as 0 ("2015-01-01 10:00" is 10:00:00). A calendar date whose local time is not a signed 32-bit
// number of seconds (1901-12-13 20:45:52 to 2038-01-19 03:14:07 UTC) gives false with 2345
// whether or not validate is set. A refused text leaves the field unchanged. A field wider than
// 4 bytes is left unchanged (true, logged).
bool readDateAnnotation(std::string text, void* fieldValue, bool validate, int* errorCode, int fieldSize);

// Turns the duration text of a time field back into seconds: "h:m:s" (any number of
// ':'-separated parts, each worth 60 of the next; a signed 32-bit value) or a plain decimal number.
// Empty text leaves the field unchanged. validate and errorCode are not used. A field wider than 4
// bytes takes an "h:m:s" value sign-extended, a plain number in full (at most 8 bytes are written).
bool readKWTimeAnnotation(std::string text, void* fieldValue, bool validate, int* errorCode, int fieldSize);

// One value as text. The address points at the value as a message slot holds it: the 8-byte
// integer, bool or floating value, the std::string, or the 8-byte pointer to a bstring or
// pstring; a list type takes one element held the way its scalar type's slot holds it. Integers
// and floating values in decimal (six significant digits for floating values), bools "0" or "1",
// bstrings and passwords as base64 of their bytes up to the first NUL; a null address and the
// types that hold no such value give "".
std::string getStringFromFld(int fieldType, void* valueAddress);

// The byte size of a field's value: 4 for int, uint, long, ulong, float and kw_time32_t; 8 for
// longlong, ulonglong, double and kw_time64_t; 1 for bool; 0 (logged) for every other type.
int getSizeOfField(const FieldDef& field);

class XmlUtils {
public:
    XmlUtils() {}
    // No localised texts are looked up: text is emptied; true.
    bool getLocalizedMessage(const FieldDef& field, std::string& text, int locale);
    // No localised texts are looked up: text is left as it is; true.
    bool getLocalizedMessage(unsigned long id, std::string& text, int locale);
};
