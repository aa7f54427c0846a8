#include "foundation/CTimeStamp.h"

#include <sys/select.h>
#include <unistd.h>

#include <cstring>
#include <limits>

#include "foundation/FXString.h"
#include "foundation/KwEntryGuard.h"

int32_t JYSLEEP_Tracking = 0;
JYSLEEP_CallbackFunc JYSLEEP_CallbackFuncPtr = nullptr;

namespace {

int64_t FloorDiv(int64_t a, int64_t b)
{
    return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

// UTC calendar fields of seconds since 1970 in 64-bit arithmetic: a time stamp spans 1601 to
// far beyond 2038, which a 32-bit time_t (the i386 host's) cannot hold.
void UtcFields(int64_t seconds, struct tm& fields)
{
    const int64_t days = FloorDiv(seconds, 86400);
    const int64_t secondOfDay = seconds - days * 86400;
    // Days to civil date, counting in 400-year eras that start on 1 March 0000.
    const int64_t z = days + 719468;
    const int64_t era = FloorDiv(z, 146097);
    const int64_t dayOfEra = z - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    const int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    static const int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    fields.tm_year = static_cast<int>(year - 1900);
    fields.tm_mon = static_cast<int>(month - 1);
    fields.tm_mday = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    fields.tm_hour = static_cast<int>(secondOfDay / 3600);
    fields.tm_min = static_cast<int>(secondOfDay / 60 % 60);
    fields.tm_sec = static_cast<int>(secondOfDay % 60);
    fields.tm_wday = static_cast<int>(days + 4 - FloorDiv(days + 4, 7) * 7);
    fields.tm_yday = kDaysBefore[month - 1] + fields.tm_mday - 1 + (leap && month > 2 ? 1 : 0);
}

// The calendar fields of a time stamp, in UTC or local time, with its microseconds. Returns false
// for the reserved values, which print as words.
bool Breakdown(int64_t value, bool utc, struct tm& fields, long long& microseconds)
{
    if (value == CTimeStamp::CLEAR || value == CTimeStamp::FILLED)
        return false;
    const int64_t seconds = (value - CTimeStamp::UNIX_EPOCH) / CTimeStamp::TICKS_PER_SECOND;
    microseconds = (value % CTimeStamp::TICKS_PER_SECOND) / 10;
    memset(&fields, 0, sizeof(fields));
    if (utc) {
        UtcFields(seconds, fields);
        return true;
    }
    // Local time through the zone rules (the reentrant form: threads must not share a result
    // buffer). Beyond what time_t holds, the zone's offset at the nearest representable time is
    // applied to the UTC fields.
    const int64_t lowest = std::numeric_limits<time_t>::min();
    const int64_t highest = std::numeric_limits<time_t>::max();
    time_t clamped = static_cast<time_t>(seconds < lowest ? lowest : seconds > highest ? highest : seconds);
    localtime_r(&clamped, &fields);
    if (clamped != seconds) {
        const long offset = fields.tm_gmtoff;
        const int isDst = fields.tm_isdst;
        UtcFields(seconds + offset, fields);
        fields.tm_gmtoff = offset;
        fields.tm_isdst = isDst;
    }
    return true;
}

std::string ReservedText(int64_t value)
{
    return value == CTimeStamp::CLEAR ? "Clear" : "Filled";
}

// One of the four text forms. The UTC time alone prints its fields signed, the other forms
// unsigned; the UTC forms end in "Z".
std::string CalendarText(int64_t value, bool utc, bool withDate)
{
    struct tm t;
    long long us = 0;
    if (!Breakdown(value, utc, t, us))
        return ReservedText(value);
    std::string text;
    if (withDate)
        text = FXString::Format("%04u/%02u/%02u ", static_cast<unsigned>(t.tm_year + 1900),
                                static_cast<unsigned>(t.tm_mon + 1), static_cast<unsigned>(t.tm_mday));
    if (utc && !withDate)
        text += FXString::Format("%02d:%02d:%02d.%06lld", t.tm_hour, t.tm_min, t.tm_sec, us);
    else
        text += FXString::Format("%02u:%02u:%02u.%06llu", static_cast<unsigned>(t.tm_hour),
                                 static_cast<unsigned>(t.tm_min), static_cast<unsigned>(t.tm_sec),
                                 static_cast<unsigned long long>(us));
    if (utc)
        text += "Z";
    return text;
}

}  // namespace

CTimeStamp CTimeStamp::Now()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t ticks = static_cast<int64_t>(now.tv_sec) * TICKS_PER_SECOND + now.tv_nsec / 100;
    if (ticks != 0)
        ticks += UNIX_EPOCH;
    return CTimeStamp(ticks);
}

CTimeStamp CTimeStamp::FromTimeT(time_t seconds)
{
    if (seconds == 0)
        return CTimeStamp(CLEAR);
    return CTimeStamp(static_cast<int64_t>(seconds) * TICKS_PER_SECOND + UNIX_EPOCH);
}

time_t CTimeStamp::ToTimeT() const
{
    if (m_value == CLEAR || m_value == FILLED)
        return static_cast<time_t>(m_value);
    return static_cast<time_t>((m_value - UNIX_EPOCH) / TICKS_PER_SECOND);
}

std::string CTimeStamp::AsUTCTimeString() const
{
    return CalendarText(m_value, true, false);
}

std::string CTimeStamp::AsUTCDateTimeString() const
{
    return CalendarText(m_value, true, true);
}

std::string CTimeStamp::AsString() const
{
    return AsUTCDateTimeString();
}

std::string CTimeStamp::AsLocalTimeString() const
{
    return CalendarText(m_value, false, false);
}

std::string CTimeStamp::AsLocalDateTimeString() const
{
    return CalendarText(m_value, false, true);
}

extern "C" int JYSLEEP_InTeRnAl(int milliseconds, const char* file, int line)
{
    return KwGuardEntry("JYSLEEP_InTeRnAl", -1, [&]() -> int {
        if (JYSLEEP_Tracking != 0 && JYSLEEP_CallbackFuncPtr != nullptr) {
            JYSLEEP_TrackingRecord record = {milliseconds, file, line};
            JYSLEEP_CallbackFuncPtr(&record);
        }
        if (milliseconds >= 1000 && milliseconds % 1000 == 0)
            return static_cast<int>(sleep(static_cast<unsigned>(milliseconds / 1000)));
        struct timeval timeout;
        timeout.tv_sec = milliseconds / 1000;
        timeout.tv_usec = (milliseconds % 1000) * 1000;
        return select(0, nullptr, nullptr, nullptr, &timeout);
    });
}
