// The file-system agent accessor: whether pruning may run now, from the storage host's
// operation windows and the mount paths' own switches.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config/KWPI_FileSystemAgent.h"
#include "config/KWPI_NamedLockHold.h"
#include "config/KWPlatformInfo.h"

namespace {

const char kPruningLock[] = "KWPIPruningControlRegLock";
const unsigned long kPruningLockWaitMs = 10000;
const char kFormatError[] = "OperationWindow string format is not proper in registry.";
const size_t kLongestWindow = 1023;
const int64_t kOneDay = 86400;
// The store's code of a key that does not exist.
const int kKeyMissing = -2;

int64_t SystemNow()
{
    return static_cast<int64_t>(time(nullptr));
}

void SystemLocalCalendar(int64_t when, struct tm* out)
{
    const time_t t = static_cast<time_t>(when);
    localtime_r(&t, out);
}

// How one operation window compares with now.
enum WindowResult { WINDOW_MISSES, WINDOW_MATCHES, WINDOW_MALFORMED };

// A number the way "%d" reads it: leading white space, a sign, decimal digits, anything after
// them ignored. False when there are no digits or the number does not fit 32 bits.
bool ReadDecimal(const char* text, int64_t& out)
{
    while (isspace(static_cast<unsigned char>(*text)))
        ++text;
    const char* digits = text + (*text == '+' || *text == '-' ? 1 : 0);
    if (!isdigit(static_cast<unsigned char>(*digits)))
        return false;
    errno = 0;
    const long long value = strtoll(text, nullptr, 10);
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return false;
    out = value;
    return true;
}

// The tokens of a window text: the pieces between commas, empty ones skipped.
std::vector<std::string> WindowTokens(const std::string& text)
{
    std::vector<std::string> tokens;
    std::string::size_type start = 0;
    while (start <= text.size()) {
        std::string::size_type end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            tokens.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return tokens;
}

// One window against now (t, its local week day and s, the seconds of the local day up to the
// current minute). The five fields are tested in order and the first that misses decides, so a
// malformed field is found only when every field before it matched.
WindowResult MatchWindow(const std::string& text, int64_t t, int weekDay, int64_t s)
{
    if (text.size() > kLongestWindow)
        return WINDOW_MALFORMED;
    static const char* const names[] = {"daysOfWeek", "startDate", "endDate", "startTime", "endTime"};
    const std::vector<std::string> tokens = WindowTokens(text);
    for (size_t field = 0; field < 5; ++field) {
        if (field >= tokens.size())
            return WINDOW_MISSES;
        const char* name = strstr(tokens[field].c_str(), names[field]);
        if (name == nullptr)
            return WINDOW_MALFORMED;
        // The name is followed by one separator character, whatever it is, then the number.
        const char* separator = name + strlen(names[field]);
        if (*separator == '\0')
            return WINDOW_MALFORMED;
        int64_t n = 0;
        if (!ReadDecimal(separator + 1, n))
            return WINDOW_MISSES;
        bool misses = false;
        switch (field) {
        case 0:
            misses = (n & (int64_t(1) << weekDay)) == 0;
            break;
        case 1:
            misses = n != 0 && t < n;
            break;
        case 2:
            misses = n != 0 && t > n + kOneDay;
            break;
        case 3:
            misses = s < n;
            break;
        default:
            misses = s > n;
            break;
        }
        if (misses)
            return WINDOW_MISSES;
    }
    return WINDOW_MATCHES;
}

}  // namespace

int64_t (*KWPI_FileSystemAgent::pruningNow)() = &SystemNow;
void (*KWPI_FileSystemAgent::pruningLocalCalendar)(int64_t, struct tm*) = &SystemLocalCalendar;

std::string KWPI_FileSystemAgent::pruningControlKey()
{
    const char* machine = pInfo->getPhysicalMachine();
    if (machine == nullptr || *machine == '\0')
        return std::string();
    return std::string("Machines\\") + machine + "\\PruningControl";
}

int KWPI_FileSystemAgent::isPruningEnabledInStowhand(bool& enabled)
{
    const int64_t t = pruningNow();
    struct tm local {};
    pruningLocalCalendar(t, &local);
    const int64_t s = int64_t(local.tm_hour) * 3600 + int64_t(local.tm_min) * 60;

    KWPI_NamedLockHold hold(kPruningLock, kPruningLockWaitMs);
    const std::string control = pruningControlKey();
    // Without the machine's name the key would name another machine's settings, or none.
    if (!hold.held() || control.empty()) {
        lastErrorCode = -1;
        return 1;
    }
    const std::string windows = control + "\\StowhandPruningOperationWindow";
    std::list<std::string> sets;
    if (!pInfo->getSubKeys(windows.c_str(), &sets)) {
        recordAccessorError();
        if (lastErrorCode != kKeyMissing)
            return 1;
        enabled = true;
        return 0;
    }
    int result = 0;
    for (const std::string& set : sets) {
        const std::string key = windows + "\\" + set;
        unsigned long count = 0;
        if (!pInfo->getNumber(key.c_str(), "NoOfPruningSchdule", &count)) {
            recordAccessorError();
            result = 1;
            continue;
        }
        const int windowCount = static_cast<int32_t>(static_cast<uint32_t>(count));
        for (int i = 1; i <= windowCount; ++i) {
            std::string text;
            if (!pInfo->getString(key.c_str(), ("OpWindow_" + std::to_string(i)).c_str(), &text)) {
                recordAccessorError();
                result = 1;
                continue;
            }
            switch (MatchWindow(text, t, local.tm_wday, s)) {
            case WINDOW_MATCHES:
                enabled = false;
                return 0;
            case WINDOW_MALFORMED:
                lastErrorText = kFormatError;
                return 1;
            case WINDOW_MISSES:
                break;
            }
        }
    }
    if (result == 0)
        enabled = true;
    return result;
}

int KWPI_FileSystemAgent::isPruningEnabledInMountPath(int mountPathId, bool& enabled)
{
    KWPI_NamedLockHold hold(kPruningLock, kPruningLockWaitMs);
    const std::string control = pruningControlKey();
    if (!hold.held() || control.empty()) {
        lastErrorCode = -1;
        return 1;
    }
    const std::string key = control + "\\MountPathPruning\\" + std::to_string(mountPathId);
    unsigned long disable = static_cast<unsigned long>(-1);
    if (pInfo->getNumber(key.c_str(), "bDisablePruning", &disable)) {
        enabled = static_cast<uint32_t>(disable) != 1;
        return 0;
    }
    recordAccessorError();
    if (lastErrorCode != kKeyMissing)
        return 1;
    enabled = true;
    return 0;
}

int KWPI_FileSystemAgent::isPruningAllowed(int mountPathId, bool& allowed)
{
    int reason = 0;
    return isPruningAllowed(mountPathId, allowed, reason);
}

int KWPI_FileSystemAgent::isPruningAllowed(int mountPathId, bool& allowed, int& reason)
{
    bool enabled = false;
    int result = isPruningEnabledInStowhand(enabled);
    if (result != 0)
        return result;
    if (!enabled) {
        allowed = false;
        reason = 2;
        return 0;
    }
    result = isPruningEnabledInMountPath(mountPathId, enabled);
    if (result != 0)
        return result;
    allowed = enabled;
    if (!enabled)
        reason = 1;
    return 0;
}

int KWPI_FileSystemAgent::getPruningDisabledMountPaths(std::vector<unsigned int>& ids)
{
    KWPI_NamedLockHold hold(kPruningLock, kPruningLockWaitMs);
    const std::string control = pruningControlKey();
    if (!hold.held() || control.empty()) {
        lastErrorCode = -1;
        return 1;
    }
    std::list<std::string> names;
    if (!pInfo->getSubKeys((control + "\\MountPathPruning").c_str(), &names)) {
        recordAccessorError();
        return lastErrorCode == kKeyMissing ? 0 : 1;
    }
    for (const std::string& name : names)
        ids.push_back(static_cast<unsigned int>(strtoul(name.c_str(), nullptr, 10)));
    return 0;
}
