// Extended return codes: records of {time_n, pid_n, rc_n} in the registry key
// "Orvanta/<instance>/KwProcess", stored by a program under its own pid and read by its parent.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "base/KwRegKey.h"
#include "base/KWPI_Focus.h"
#include "foundation/KwException.h"
#include "log/EvDebug.h"
#include "process/KwProcess.h"
#include "process/KwProcessInternal.h"

namespace {

// Default clock: whole seconds since the epoch, read through KwProcessClock::now so that the clock
// can be replaced.
int64_t systemNow()
{
    return static_cast<int64_t>(time(nullptr));
}

// A record older than this many seconds is dropped by the next store.
const int64_t kRecordLifetime = 1200;

const char kTimePrefix[] = "time_";
const char kPidPrefix[] = "pid_";
const char kRcPrefix[] = "rc_";

// Both public methods call this inside their try blocks, so a missing or empty instance focus ends
// up logged and returned as false rather than thrown to the caller.
std::string storeKey(const char* function)
{
    const char* focus = KWPI_Focus::getFocus();
    if (focus == nullptr || *focus == '\0')
        throw KwException(function, "No instance focus is set.", __FILE__, __LINE__, -1);
    return std::string("Orvanta/") + focus + "/KwProcess";
}

// Compares only the first strlen(prefix) characters, so a text shorter than the prefix never
// matches.
bool startsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// The decimal number of a whole text; false for anything else.
bool decimal(const std::string& text, long long* value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    // errno is cleared first so that an out-of-range value (ERANGE from strtoll) can be told apart
    // from a value left over from an earlier call; strtoll still accepts leading blanks and a
    // sign, so " 7" and "-3" both read as numbers.
    errno = 0;
    const long long parsed = strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0')
        return false;
    *value = parsed;
    return true;
}

}  // namespace

// Only SetExtendedReturnCode reads this clock; replacing it changes both the stale test and the
// time stored with each new record.
int64_t (*KwProcessClock::now)() = systemNow;

bool KwProcess::SetExtendedReturnCode(int code)
{
    static const char kFunction[] = "KwProcess::SetExtendedReturnCode";
    EvDebug debug;
    // Read once, so the same value decides which records are stale and is stored as the new
    // record's time.
    const int64_t now = KwProcessClock::now();
    debug.DebugLvl(kFunction, 2, "Storing extended return code rc=%d", code);
    try {
        KwRegKey key(true);
        key.open(storeKey(kFunction).c_str(), false);
        // The exclusive lock is taken before getAll, so the pruning and the choice of the next
        // index work from values that no other store changes meanwhile.
        key.lock(KwFileLock::EXCLUSIVE);
        std::map<std::string, std::string> values = key.getAll();

        // Starts at 0 so that the first record gets index 1; when every earlier record has
        // expired, numbering starts again at 1.
        long long largest = 0;
        for (auto it = values.begin(); it != values.end();) {
            long long number = 0;
            // Entries other than time_<number>, including every pid_ and rc_ entry, are passed
            // over here and kept unchanged.
            if (!startsWith(it->first, kTimePrefix) || !decimal(it->first.substr(strlen(kTimePrefix)), &number)) {
                ++it;
                continue;
            }
            // A time that does not read as a number counts as the epoch: the record is stale.
            long long stored = 0;
            if (!decimal(it->second, &stored))
                stored = 0;
            // Example: with now=5000, a stored time of 3799 is dropped and 3800 is kept.
            if (stored < now - kRecordLifetime) {
                const std::string index = it->first.substr(strlen(kTimePrefix));
                // The pid and rc of the same index go with their time; erasing other keys leaves
                // the iterator valid, and erase(it) returns the next one.
                values.erase(kPidPrefix + index);
                values.erase(kRcPrefix + index);
                it = values.erase(it);
                continue;
            }
            if (number > largest)
                largest = number;
            ++it;
        }
        // One above the highest index still kept, e.g. survivors time_3 and time_7 give index 8.
        const std::string index = std::to_string(largest + 1);
        values[kTimePrefix + index] = std::to_string(now);
        values[kPidPrefix + index] = std::to_string(getpid());
        values[kRcPrefix + index] = std::to_string(code);
        // The pruned map and the new record are written back in a single call.
        key.setAll(values);
        return true;
    } catch (const KwException& e) {
        debug.Error(e.func_name, "%s", e.message);
        return false;
    }
}

// Takes no lock. Entries are visited in map key order, which is textual (pid_10 comes before
// pid_2), and the first record whose pid equals pid decides the result; if that record's rc is
// missing or not a number, the result is false even when a later record holds a valid code.
bool KwProcess::GetExtendedReturnCode(int pid, int* rc)
{
    static const char kFunction[] = "KwProcess::GetExtendedReturnCode";
    EvDebug debug;
    debug.DebugLvl(kFunction, 2, "Getting extended return code for pid=%d", pid);
    try {
        // Thrown inside the try block so that a NULL rc is logged and reported as false like any
        // other failure.
        if (rc == nullptr)
            throw KwException(kFunction, "Internal error: rc==NULL", __FILE__, __LINE__, -1);
        KwRegKey key(true);
        key.open(storeKey(kFunction).c_str(), false);
        const std::map<std::string, std::string> values = key.getAll();
        for (const auto& value : values) {
            long long stored = 0;
            if (!startsWith(value.first, kPidPrefix) || !decimal(value.second, &stored) || stored != pid)
                continue;
            const auto code = values.find(kRcPrefix + value.first.substr(strlen(kPidPrefix)));
            long long number = 0;
            if (code == values.end() || code->second.empty() || !decimal(code->second, &number))
                return false;
            *rc = static_cast<int>(number);
            debug.DebugLvl(kFunction, 2, "Successfully got extended return code rc=%d", *rc);
            return true;
        }
        return false;
    } catch (const KwException& e) {
        debug.Error(e.func_name, "%s", e.message);
        return false;
    }
}
