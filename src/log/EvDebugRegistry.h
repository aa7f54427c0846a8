#pragma once
// How the logging front end reads its registry numbers. Internal to src/log.
#include <cstdint>
#include <string>

#include "foundation/CTimeStamp.h"

class KWPlatformInfo;

// The section of the module log settings.
constexpr const char* kEvDebugSection = "EventManager";

// Reads the number name of section "EventManager". A value that is absent, unreadable or 0 counts
// as not set: false, and value is left alone.
bool EvDebugReadSetNumber(KWPlatformInfo& info, const std::string& name, unsigned long& value);

// Ticks of one day and of one hour.
constexpr int64_t kEvDebugTicksPerDay = 864000000000LL;
constexpr int64_t kEvDebugTicksPerHour = 36000000000LL;

// now minus count units of unitTicks each. A count beyond what a time stamp can hold stops at the
// largest span, which is still "older than anything".
CTimeStamp EvDebugTimeBefore(const CTimeStamp& now, unsigned long count, int64_t unitTicks);
