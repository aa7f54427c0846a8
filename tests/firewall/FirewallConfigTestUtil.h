#pragma once
// Helpers of the firewall configuration tests: the contents of the configuration's lists, and a
// capture of the client log with its debug lines switched on.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "common/CapturingDebugLog.h"
#include "firewall/KwFwConfig.h"
#include "firewall/KwFwUtils.h"

namespace kwtest {

// The elements of list whose link sits at offset in T, in list order.
template <typename T> std::vector<T*> ListEntries(const kwlist_head* list, size_t offset)
{
    std::vector<T*> entries;
    for (kwlist_head* link = list->next; link != list; link = link->next)
        entries.push_back(reinterpret_cast<T*>(reinterpret_cast<char*>(link) - offset));
    return entries;
}

// A port list as "lo..hi,lo..hi".
inline std::string Ranges(const kwlist_head* list)
{
    std::string text;
    for (const kwfw_port_range* range : ListEntries<kwfw_port_range>(list, offsetof(kwfw_port_range, link)))
        text += (text.empty() ? "" : ",") + std::to_string(range->lo) + ".." + std::to_string(range->hi);
    return text;
}

} // namespace kwtest

// Captures the firewall client's log with the log mask on, so that debug lines are kept too.
class FirewallLogTest : public testing::Test {
protected:
    void SetUp() override { kwfw_log_mask = 0x7fffffff; }
    void TearDown() override { kwfw_log_mask = 0; }

    // Every line's text, in order.
    std::vector<std::string> Texts()
    {
        std::vector<std::string> texts;
        for (const CapturedLine& line : log.Lines())
            texts.push_back(line.text);
        return texts;
    }
    // The texts of the error lines, "ERROR: " left off.
    std::vector<std::string> Errors()
    {
        std::vector<std::string> errors;
        for (const CapturedLine& line : log.Lines()) {
            if (line.level == -1)
                errors.push_back(line.text.substr(7));
        }
        return errors;
    }

    CapturingDebugLog log{10};
};
