#pragma once
#include <cstdint>
#include <ctime>
#include <string>

#include "foundation/KwExport.h"

// A point in time: the number of 100-nanosecond intervals since 1601-01-01 00:00:00 UTC. Two
// values are reserved: 0 means no time set ("Clear") and the largest value the end of time
// ("Filled"); the text forms print those words and the time_t conversions pass them through.
// Values are compared and subtracted as plain numbers. Any thread may take and print time stamps.
class CTimeStamp {
public:
    static const int64_t CLEAR = 0;
    static const int64_t FILLED = INT64_MAX;
    // The Unix epoch, 1970-01-01 00:00:00 UTC.
    static const int64_t UNIX_EPOCH = 116444736000000000LL;
    static const int64_t TICKS_PER_SECOND = 10000000LL;

    CTimeStamp() = default;
    explicit CTimeStamp(int64_t value) : m_value(value) {}

    // The current real-time clock. A reading of exactly the Unix epoch gives 0.
    static CTimeStamp Now();
    // Seconds since the Unix epoch; 0 gives 0.
    static CTimeStamp FromTimeT(time_t seconds);
    // Seconds since the Unix epoch, truncated toward zero; 0 and the largest value pass unchanged.
    time_t ToTimeT() const;

    int64_t Value() const { return m_value; }
    void SetValue(int64_t value) { m_value = value; }

    // "hh:mm:ss.uuuuuuZ" in UTC.
    std::string AsUTCTimeString() const;
    // "yyyy/mm/dd hh:mm:ss.uuuuuuZ" in UTC.
    std::string AsUTCDateTimeString() const;
    // The same as AsUTCDateTimeString.
    std::string AsString() const;
    // "hh:mm:ss.uuuuuu" in local time.
    std::string AsLocalTimeString() const;
    // "yyyy/mm/dd hh:mm:ss.uuuuuu" in local time.
    std::string AsLocalDateTimeString() const;

private:
    int64_t m_value = 0;
};

// What a sleep tracking callback is told about each sleep before it starts.
struct JYSLEEP_TrackingRecord {
    int32_t milliseconds;
    const char* file;
    int32_t line;
};

typedef int (*JYSLEEP_CallbackFunc)(JYSLEEP_TrackingRecord* record);

// Set by a host that wants to observe sleeps (the library never sets them): with the flag
// non-zero and a callback set, every sleep calls the callback first. They are read without a lock;
// a host sets them before it starts threads that sleep.
extern "C" KW_EXPORT int32_t JYSLEEP_Tracking;
extern "C" KW_EXPORT JYSLEEP_CallbackFunc JYSLEEP_CallbackFuncPtr;

// Sleeps the calling thread: whole seconds (a multiple of 1000 from 1000 on) with sleep(),
// anything else with select() on no descriptors. Returns what sleep() or select() returned; a
// signal ends the sleep early (sleep's seconds left, or -1) and it is not restarted. A negative
// count fails at once with -1.
extern "C" KW_EXPORT int JYSLEEP_InTeRnAl(int milliseconds, const char* file, int line);

#define JYSLEEP(milliseconds) JYSLEEP_InTeRnAl((milliseconds), __FILE__, __LINE__)
