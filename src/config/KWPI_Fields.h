#pragma once
// The read and write-and-keep steps that several role accessors share for their number settings.
#include <cstdint>

#include "config/KWPlatformInfo.h"

// Writes the number name of section: on success word (when given) receives the value as the
// store keeps it (32 bits) and that is the result; on failure both are 0 and lastErrorCode takes
// the accessor's code.
inline unsigned long KWPI_SetField(KWPlatformInfo* info, const char* section, const char* name, unsigned long value,
                                   unsigned long* word, int32_t& lastErrorCode)
{
    const unsigned long stored = static_cast<uint32_t>(value);
    const bool written = info->setNumber(section, name, value);
    if (!written)
        lastErrorCode = info->lastError;
    if (word != nullptr)
        *word = written ? stored : 0;
    return written ? stored : 0;
}

// The number name of section (32 bits), or missing when it cannot be read, with the accessor's
// code in lastErrorCode.
inline uint32_t KWPI_GetField(KWPlatformInfo* info, const char* section, const char* name, uint32_t missing,
                              int32_t& lastErrorCode)
{
    unsigned long value = 0;
    if (!info->getNumber(section, name, &value)) {
        lastErrorCode = info->lastError;
        return missing;
    }
    return static_cast<uint32_t>(value);
}
