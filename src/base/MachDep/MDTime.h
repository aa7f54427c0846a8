#pragma once
// A broken-down local time stamp with two colon-separated text forms.
//
// The database form lists year, month (0-11), day of week (0 = Sunday), hour, minute, day of the
// month and second, each followed by ':'. The display form lists year, month, day of the month,
// day of week, hour, minute and second joined by ':'. Every field is a signed decimal.
#include <cstdint>
#include <utility>

class MDTime {
public:
    // A text form takes at most this many bytes with its NUL.
    enum { STRING_SIZE = 96 };

    // Seconds -1 (not set), every other field 0.
    MDTime();

    // The current time: seconds since the epoch and its local broken-down fields.
    void init();
    // The same for t; a negative t counts as 0.
    void init(long t);
    // The calendar fields of a session message time record (year, month, date = day of the
    // month, day = day of week, hour, minute, seconds); the seconds since the epoch stay.
    template <typename TimeRecord, typename = decltype(std::declval<const TimeRecord&>().seconds)>
    void init(const TimeRecord& t)
    {
        year = static_cast<int>(t.year);
        month = static_cast<int>(t.month);
        day = static_cast<int>(t.date);
        dayOfWeek = static_cast<int>(t.day);
        hour = static_cast<int>(t.hour);
        minute = static_cast<int>(t.minute);
        second = static_cast<int>(t.seconds);
    }
    // Reads the database form: pieces between ':' (empty ones skipped) go to year, month, day of
    // week, hour, minute, day of the month and second in turn, until the pieces run out; the other
    // fields and the seconds since the epoch stay. Null changes nothing.
    void init(const char* text);

    // Writes the calendar fields into a session message time record.
    template <typename TimeRecord, typename = decltype(std::declval<TimeRecord&>().seconds)>
    void constructSessionMsg(TimeRecord& t) const
    {
        t.year = static_cast<uint32_t>(year);
        t.month = static_cast<uint32_t>(month);
        t.date = static_cast<uint32_t>(day);
        t.day = static_cast<uint32_t>(dayOfWeek);
        t.hour = static_cast<uint32_t>(hour);
        t.minute = static_cast<uint32_t>(minute);
        t.seconds = static_cast<uint32_t>(second);
    }

    // Write the database / display form into buffer (STRING_SIZE bytes or more); the length.
    int dbStringFormat(char* buffer) const;
    int getStringRep(char* buffer) const;

    int getYear() const { return year; }
    int getMonth() const { return month; }
    int getDayOfWeek() const { return dayOfWeek; }
    int getHour() const { return hour; }
    int getMinute() const { return minute; }
    // The day of the month.
    int getDay() const { return day; }
    int getSecond() const { return second; }
    // Seconds since the epoch; -1 when not set.
    int getSecondsSince() const { return seconds; }

    bool operator>(const MDTime& other) const { return seconds > other.seconds; }
    int operator-(const MDTime& other) const { return seconds - other.seconds; }
    MDTime& operator=(const MDTime& other) = default;
    MDTime(const MDTime& other) = default;

    // The wall clock in milliseconds (seconds * 1,000 + microseconds / 1,000).
    static uint64_t getCurrentTimeInMSecs();

private:
    int seconds;
    int year;
    int month;
    int dayOfWeek;
    int hour;
    int minute;
    int day;
    int second;
};
