#pragma once
// The texts of the lines a capturing debug log kept at one level, in order.
#include <string>
#include <vector>

#include "common/CapturingDebugLog.h"

namespace kwtest {

inline std::vector<std::string> LogTexts(CapturingDebugLog& log, int level)
{
    std::vector<std::string> texts;
    for (const CapturedLine& line : log.Lines())
        if (line.level == level)
            texts.push_back(line.text);
    return texts;
}

}  // namespace kwtest
