#pragma once
// What the deduplication engines' registry keys share: the process identity kept as three
// "%lu" texts, the listing of numbered subkeys, the time of the last connect request and the
// session type. key is a section of the focused instance ("Machines\<client>\..."). Each gives
// 0 on success and -1 on failure with the accessor's code in lastErrorCode.
#include <cstdint>
#include <cstdio>
#include <list>
#include <string>
#include <vector>

#include "config/KWPlatformInfo.h"
#include "foundation/FXString.h"

namespace KWPI_EngineKeys {

inline int Fail(KWPlatformInfo* info, int32_t& lastErrorCode)
{
    lastErrorCode = info->lastError;
    return -1;
}

// Writes "nPid", "nStartTimeHigh", "nStartTimeLow" in that order, stopping at the first failure.
inline int SetProcessInfo(KWPlatformInfo* info, const std::string& key, unsigned long pid, unsigned long startHigh,
                          unsigned long startLow, int32_t& lastErrorCode)
{
    const char* const names[] = {"nPid", "nStartTimeHigh", "nStartTimeLow"};
    const unsigned long values[] = {pid, startHigh, startLow};
    for (int i = 0; i < 3; ++i) {
        const std::string text = FXString::Format("%lu", values[i]);
        if (!info->setString(key.c_str(), names[i], text.c_str(), static_cast<int>(text.size())))
            return Fail(info, lastErrorCode);
    }
    return 0;
}

// Reads the three in the same order; the out-parameters read before a failure keep their values.
inline int GetProcessInfo(KWPlatformInfo* info, const std::string& key, unsigned long& pid, unsigned long& startHigh,
                          unsigned long& startLow, int32_t& lastErrorCode)
{
    const char* const names[] = {"nPid", "nStartTimeHigh", "nStartTimeLow"};
    unsigned long* const outs[] = {&pid, &startHigh, &startLow};
    for (int i = 0; i < 3; ++i) {
        std::string text;
        if (!info->getString(key.c_str(), names[i], &text))
            return Fail(info, lastErrorCode);
        unsigned long value = 0;
        if (sscanf(text.c_str(), "%lu", &value) == 1)
            *outs[i] = value;
    }
    return 0;
}

// The subkeys of key read as decimal numbers ("%d": 0 for a name that does not begin with one),
// in listing order; out is emptied first.
template <typename Number>
int ListNumberedSubKeys(KWPlatformInfo* info, const std::string& key, std::vector<Number>& out,
                        int32_t& lastErrorCode)
{
    out.clear();
    std::list<std::string> names;
    if (!info->getSubKeys(key.c_str(), &names))
        return Fail(info, lastErrorCode);
    for (const std::string& name : names) {
        int number = 0;
        if (sscanf(name.c_str(), "%d", &number) != 1)
            number = 0;
        out.push_back(static_cast<Number>(number));
    }
    return 0;
}

// A number of key as a signed 32-bit value, or -1 with the accessor's code.
inline long GetSignedNumber(KWPlatformInfo* info, const std::string& key, const char* name, int32_t& lastErrorCode)
{
    unsigned long value = 0;
    if (!info->getNumber(key.c_str(), name, &value))
        return Fail(info, lastErrorCode);
    return static_cast<long>(static_cast<int32_t>(static_cast<uint32_t>(value)));
}

inline int SetNumber(KWPlatformInfo* info, const std::string& key, const char* name, unsigned long value,
                     int32_t& lastErrorCode)
{
    return info->setNumber(key.c_str(), name, value) ? 0 : Fail(info, lastErrorCode);
}

// "SessionType" into type, or -1 into both.
inline int GetSessionType(KWPlatformInfo* info, const std::string& key, int& type, int32_t& lastErrorCode)
{
    unsigned long value = 0;
    if (!info->getNumber(key.c_str(), "SessionType", &value)) {
        type = -1;
        return Fail(info, lastErrorCode);
    }
    type = static_cast<int>(static_cast<uint32_t>(value));
    return 0;
}

// createKey and deleteKey of the classes: "~" before the key.
inline int CreateKey(KWPlatformInfo* info, const std::string& key, int32_t& lastErrorCode)
{
    return info->createRegKey(("~" + key).c_str()) ? 0 : Fail(info, lastErrorCode);
}

inline int DeleteKey(KWPlatformInfo* info, const std::string& key, int32_t& lastErrorCode)
{
    return info->delRegKey(("~" + key).c_str()) ? 0 : Fail(info, lastErrorCode);
}

}  // namespace KWPI_EngineKeys
