#pragma once
// Whether a capturing debug log caught a line with exactly this text.
#include <string>

#include "common/CapturingDebugLog.h"

inline bool LoggedLine(CapturingDebugLog& log, const std::string& text)
{
    for (const CapturedLine& line : log.Lines()) {
        if (line.text == text)
            return true;
    }
    return false;
}
