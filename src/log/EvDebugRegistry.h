#pragma once
// How the logging front end reads its registry numbers. Internal to src/log.
#include <string>

class KWPlatformInfo;

// The section of the module log settings.
constexpr const char* kEvDebugSection = "EventManager";

// Reads the number name of section "EventManager". A value that is absent, unreadable or 0 counts
// as not set: false, and value is left alone.
bool EvDebugReadSetNumber(KWPlatformInfo& info, const std::string& name, unsigned long& value);
