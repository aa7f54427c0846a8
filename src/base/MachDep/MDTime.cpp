/*
 * Fills a local broken-down time from the clock, a time_t or the colon-separated database text,
 * and writes the two text forms with snprintf.
 */
#include "base/MachDep/MDTime.h"

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/KwThreadSafeLibc.h"

MDTime::MDTime() : seconds(-1), year(0), month(0), dayOfWeek(0), hour(0), minute(0), day(0), second(0) {}

void MDTime::init()
{
    init(static_cast<long>(time(nullptr)));
}

void MDTime::init(long t)
{
    time_t value = t < 0 ? 0 : static_cast<time_t>(t);
    // The epoch seconds are narrowed to int. When localtime fails, seconds still changes but the
    // calendar fields keep their old values.
    seconds = static_cast<int>(value);
    struct tm broken {};
    if (KW_localtime(&value, &broken) == nullptr)
        return;
    year = 1900 + broken.tm_year;
    month = broken.tm_mon;
    dayOfWeek = broken.tm_wday;
    hour = broken.tm_hour;
    minute = broken.tm_min;
    day = broken.tm_mday;
    second = broken.tm_sec;
}

void MDTime::init(const char* text)
{
    if (text == nullptr)
        return;
    // strtok_r writes NULs into its input, so it works on a copy of text.
    std::string copy(text);
    int* const fields[] = {&year, &month, &dayOfWeek, &hour, &minute, &day, &second};
    char* state = nullptr;
    char* piece = strtok_r(&copy[0], ":", &state);
    for (int* field : fields) {
        if (piece == nullptr)
            break;
        *field = atoi(piece);
        piece = strtok_r(nullptr, ":", &state);
    }
}

int MDTime::dbStringFormat(char* buffer) const
{
    return snprintf(buffer, STRING_SIZE, "%d:%d:%d:%d:%d:%d:%d:", year, month, dayOfWeek, hour, minute, day, second);
}

int MDTime::getStringRep(char* buffer) const
{
    // Unlike the database form, the day of the month comes before the day of week here, and there
    // is no trailing ':'.
    return snprintf(buffer, STRING_SIZE, "%d:%d:%d:%d:%d:%d:%d", year, month, day, dayOfWeek, hour, minute, second);
}

uint64_t MDTime::getCurrentTimeInMSecs()
{
    timeval now {};
    gettimeofday(&now, nullptr);
    // Example: 10 s and 2500 µs give 10002.
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_usec) / 1000;
}
