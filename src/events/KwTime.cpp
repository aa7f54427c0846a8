#include "events/KwTime.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/KwThreadSafeLibc.h"
#include "log/EvDebug.h"

namespace {

// The text KwTime writes, always this long, and its terminator.
constexpr size_t kTimeTextSize = 21;

char* Duration(long long seconds, char* out, const char* format)
{
    if (out == nullptr)
        return nullptr;
    const uint32_t hours = static_cast<uint32_t>(seconds / 3600);
    const uint32_t minutes = static_cast<uint32_t>((seconds % 3600) / 60);
    const uint32_t rest = static_cast<uint32_t>(seconds % 60);
    // Three values of at most ten digits and two colons.
    snprintf(out, 33, format, hours, minutes, rest);
    return out;
}

}  // namespace

char* KwDuration(long long seconds, char* out)
{
    return Duration(seconds, out, "%6u:%02u:%02u");
}

char* KwDurationConstantWidth(long long seconds, char* out)
{
    return Duration(seconds, out, "%02u:%02u:%02u");
}

char* KwTime(time_t t, char* out, unsigned long)
{
    static const char kFunction[] = "char* KwTime(time_t, char*, long unsigned int)";
    if (out == nullptr) {
        EvDebug().Error(kFunction, "Invalid buffer passed in");
        return nullptr;
    }
    if (t <= 0) {
        EvDebug().Error(kFunction, "Invalid  time (%lld) passed in", static_cast<long long>(t));
        snprintf(out, kTimeTextSize, "%s", "INVALID TIME        ");
        return out;
    }
    struct tm local;
    if (KW_localtime(&t, &local) == nullptr) {
        EvDebug().Error(kFunction, "Failed to convert (%lld)  to localtime", static_cast<long long>(t));
        memset(out, ' ', kTimeTextSize - 1);
        out[kTimeTextSize - 1] = '\0';
        return out;
    }
    // Formatted apart, so that a year past 9999 cannot make the text longer than its 20
    // characters (it is never shorter).
    char text[80];
    snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    memcpy(out, text, kTimeTextSize - 1);
    out[kTimeTextSize - 1] = '\0';
    return out;
}
