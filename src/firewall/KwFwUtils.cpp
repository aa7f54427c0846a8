/*
 * Writes the firewall client's log lines and holds two text helpers. kwfw_log_msg drops debug
 * lines while kwfw_log_mask is 0 and formats through FormatLine. log_debug_msg formats with
 * FormatLine too, then writes the line straight to the default debug log or hands it, already
 * formatted, to kwfw_log_msg.
 */
#include "firewall/KwFwUtils.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "log/EvDebug.h"

std::atomic<int> kwfw_log_mask(0);

namespace {

// Longest line of the client log, in bytes.
const size_t kMaxLine = 4096;

// Formats into a line of at most kMaxLine bytes after prefix.
std::string FormatLine(const char* prefix, const char* format, va_list args)
{
    char line[kMaxLine + 1];
    const int used = snprintf(line, sizeof line, "%s", prefix);
    // used is the prefix length, at most that of "ERROR: ", so the format starts right after it; a
    // longer text is cut and the line stays terminated.
    vsnprintf(line + used, sizeof line - used, format, args);
    return line;
}

} // namespace

int kwfw_log_msg(int, int, int isError, const char* functionName, const char* format, ...)
{
    // Debug lines are dropped before any formatting; error lines are written whatever the mask.
    if (!isError && kwfw_log_mask.load(std::memory_order_relaxed) == 0)
        return 0;
    va_list args;
    va_start(args, format);
    const std::string line = FormatLine(isError ? "ERROR: " : "", format, args);
    va_end(args);
    EvDebug log;
    const char* function = functionName ? functionName : "";
    if (isError)
        log.Error(function, "%s", line.c_str());
    else
        log.Debug(function, "%s", line.c_str());
    return 0;
}

void log_debug_msg(int flag, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string line = FormatLine("", format, args);
    va_end(args);
    if (flag) {
        EvDebug log;
        log.debug("%s", line.c_str());
        return;
    }
    // Passing the line as a "%s" argument keeps any '%' in it from being read as a format again.
    kwfw_log_msg(0, 0, 0, "", "%s", line.c_str());
}

std::vector<std::string> splitByCommas(const char* text)
{
    std::vector<std::string> pieces;
    if (!text)
        return pieces;
    // Each comma ends one piece, and the rest after the last comma is always added: "a,,b," gives
    // "a", "", "b", "".
    for (const char* start = text;; ) {
        const char* comma = strchr(start, ',');
        if (!comma) {
            pieces.emplace_back(start);
            return pieces;
        }
        pieces.emplace_back(start, comma);
        start = comma + 1;
    }
}

std::string tolower(const char* text)
{
    std::string lowered(text);
    for (char& c : lowered)
        c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
    return lowered;
}
