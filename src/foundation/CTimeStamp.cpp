#include "foundation/CTimeStamp.h"

#include <sys/select.h>
#include <unistd.h>

#include <cstring>

#include "foundation/FXString.h"

int32_t JYSLEEP_Tracking = 0;
JYSLEEP_CallbackFunc JYSLEEP_CallbackFuncPtr = nullptr;

namespace {

// The calendar fields of a time stamp, in UTC or local time, with its microseconds. Returns false
// for the reserved values, which print as words.
bool Breakdown(int64_t value, bool utc, struct tm& fields, long long& microseconds)
{
    if (value == CTimeStamp::CLEAR || value == CTimeStamp::FILLED)
        return false;
    time_t seconds = static_cast<time_t>((value - CTimeStamp::UNIX_EPOCH) / CTimeStamp::TICKS_PER_SECOND);
    microseconds = (value % CTimeStamp::TICKS_PER_SECOND) / 10;
    memset(&fields, 0, sizeof(fields));
    // The reentrant forms: threads must not share a result buffer.
    if (utc)
        gmtime_r(&seconds, &fields);
    else
        localtime_r(&seconds, &fields);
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
}
