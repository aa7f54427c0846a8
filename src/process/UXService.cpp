// The service table itself: its handle, the registry layout, load and the two saves, the
// record-level operations on a loaded table and the table lock.
#include "process/UXService.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/KwFileLock.h"
#include "base/KwNamedMutex.h"
#include "base/KwRegKey.h"
#include "base/MachDep/MDProcess.h"
#include "base/KWPI_Focus.h"
#include "foundation/KwException.h"
#include "process/UXServiceInternal.h"

// Reads the start time through MDProcess::readStartTime; isProcessRunning compares such readings
// with the recorded stime and rstime to tell a reused pid from the recorded process.
uint64_t UXService::getProcessStartTime(int pid) { return MDProcess::readStartTime(pid); }

namespace uxsvc {

// Builds a record value name, for example valueName("argv", 3) gives "argv3", to which argument
// names append "_<i>".
std::string valueName(const char* prefix, int N)
{
    return prefix + std::to_string(N);
}

// The pointer points into the table's own entry, so it stays valid only while that entry is
// neither erased nor reassigned; null for a missing name.
const char* getValue(const UXService::Table& table, const std::string& name)
{
    auto found = table.find(name);
    return found == table.end() ? nullptr : found->second.c_str();
}

// compare takes at most strlen(prefix) characters of the text, so a text shorter than the prefix
// never matches.
bool startsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// Returns N for the prefix followed by plain decimal digits, else -1. For example, "stime12" with
// "stime" gives 12, while "stime012", "stime" and "stime1x" give -1; "rstime3" gives -1 for
// "stime" because the prefix must come first.
int recordNumber(const std::string& name, const char* prefix)
{
    if (!startsWith(name, prefix))
        return -1;
    const size_t start = strlen(prefix);
    const size_t length = name.size() - start;
    // Our own writes never produce a sign, a leading zero or anything after the digits; such
    // names are foreign and must not alias a record.
    if (length == 0 || length > 10 || (name[start] == '0' && length > 1))
        return -1;
    // At most ten digits reach this loop, so the long long cannot overflow and "name2147483648" is
    // rejected by the INT_MAX test.
    long long number = 0;
    for (size_t i = start; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return -1;
        number = number * 10 + (name[i] - '0');
    }
    return number > INT_MAX ? -1 : static_cast<int>(number);
}

// Every stored SID and time uses this decimal form, and getSvcRecNum and getUniqueSID compare
// "sid" texts against it, so readers and writers must agree on it.
std::string printLL(uint64_t value)
{
    char text[32];
    snprintf(text, sizeof(text), "%lld", static_cast<long long>(value));
    return text;
}

// A non-empty instance is used as given, otherwise the current focus; with neither the result is
// empty, which tableKey later rejects.
std::string instanceOr(const char* instance)
{
    if (instance != nullptr && *instance != '\0')
        return instance;
    const char* focus = KWPI_Focus::getFocus();
    return focus != nullptr ? focus : "";
}

}  // namespace uxsvc

using namespace uxsvc;

namespace {

// isRecordValue matches these by prefix alone, so "last_sid" and "nVALID" are not record values
// and survive saveRuntime's purge.
const char* const kRecordPrefixes[] = {"name", "enabled", "sid", "pid", "stime", "rstime", "path", "argv"};
const char kLastSid[] = "last_sid";
const char kValid[] = "nVALID";

bool isRecordValue(const std::string& name)
{
    for (const char* prefix : kRecordPrefixes)
        if (startsWith(name, prefix))
            return true;
    return false;
}

// "Orvanta/<instance>/<section>"; an empty instance would address a key outside every instance.
std::string tableKey(const char* function, const char* instance, const char* section)
{
    // The exception carries the caller's function name, so a missing focus is reported against the
    // operation that needed it.
    if (instance == nullptr || *instance == '\0')
        throw KwException(function, "No instance focus is set.", __FILE__, __LINE__, -1);
    return std::string("Orvanta/") + instance + "/" + section;
}

UXService::Table readAll(const std::string& keyPath)
{
    KwRegKey key(true);
    key.open(keyPath.c_str(), false);
    return key.getAll();
}

// Whether the Runtime key exists and holds nVALID; only its presence counts.
bool runtimeValid(const char* function, const char* instance)
{
    // A result of -2 from open counts as no Runtime key, so the table falls back to the
    // Services-only layout.
    KwRegKey key(true);
    if (key.open(tableKey(function, instance, "Runtime").c_str(), true) == -2)
        return false;
    return key.getValue(kValid) != nullptr;
}

}  // namespace

// Every handle opens the same mutex name, so one lock serializes the table for all processes and
// all instances.
struct UXService::LockHandle {
    LockHandle() : mutex("UXService") {}
    KwNamedMutex mutex;
};

// The keys are upper case because getDescription upper-cases the service name before the lookup,
// so "kwlaunchd" finds "KWLAUNCHD".
const std::map<std::string, std::string> UXService::description_mapping = {
    {"KWD", "Communications Service"}, {"KWMOUNTD", "Media Mount Manager"}, {"KWLAUNCHD", "Launch Daemon"},
    {"TOVREX", "Client Event Manager"}, {"KWFWD", "FireWall Daemon"},       {"KWREPSVC", "Replication Service"},
};

// With SID 0, getSvcRecNum matches by name only until a caller sets a SID.
UXService::UXService(const char* serviceName) : SID(0)
{
    if (serviceName == nullptr)
        KW_THROW("UXService::UXService", "A service needs a name.");
    name = serviceName;
    for (char& c : name)
        if (c == '\n')
            c = ' ';
    instance = instanceOr(nullptr);
}

UXService::~UXService() = default;

// The Runtime values are copied first and the Services values then overwrite them. For example,
// Runtime pid3=100 and Services pid3=200 yield pid3=200 and set migrate.
UXService::Table UXService::load(const char* instance)
{
    static const char kFunction[] = "UXService::load";
    const Table services = readAll(tableKey(kFunction, instance, "Services"));
    if (!runtimeValid(kFunction, instance))
        return services;
    Table table = readAll(tableKey(kFunction, instance, "Runtime"));
    bool migrate = false;
    for (const auto& value : services) {
        table[value.first] = value.second;
        if (startsWith(value.first, "pid") || startsWith(value.first, "stime"))
            migrate = true;
    }
    if (migrate) {
        // Runtime values left in the Services key from before the Runtime key was valid move
        // into it now.
        saveRuntime(table, instance);
        // saveResident rewrites Services with only resident values, which drops the pid and stime
        // values that triggered the migration, so the next load does not migrate again.
        saveResident(table, instance);
    }
    return table;
}

void UXService::saveRuntime(const Table& table, const char* instance)
{
    static const char kFunction[] = "UXService::saveRuntime";
    const char* section = runtimeValid(kFunction, instance) ? "Runtime" : "Services";
    KwRegKey key(true);
    key.open(tableKey(kFunction, instance, section).c_str(), false);
    // Held from the read to the write, so that values others write into the key meanwhile are
    // not lost; the key's destructor releases it on the way out of a failure.
    key.lock(KwFileLock::EXCLUSIVE);
    // Every record value is purged before the table's values are written, so records that
    // clearService removed from the table also vanish from the key.
    Table values = key.getAll();
    for (auto it = values.begin(); it != values.end();)
        it = isRecordValue(it->first) ? values.erase(it) : std::next(it);
    for (const auto& value : table)
        if (isRecordValue(value.first))
            values[value.first] = value.second;
    key.setAll(values);
    key.unlock();
}

void UXService::saveResident(const Table& table, const char* instance)
{
    static const char kFunction[] = "UXService::saveResident";
    if (!runtimeValid(kFunction, instance))
        return;
    Table resident;
    for (const auto& value : table) {
        // Only records with a path are resident. A checked-in record, which has no path,
        // contributes nothing to Services.
        const int N = recordNumber(value.first, "path");
        if (N < 0)
            continue;
        for (const char* prefix : {"sid", "name", "enabled"}) {
            const std::string other = valueName(prefix, N);
            if (const char* text = getValue(table, other))
                resident[other] = text;
        }
        resident[value.first] = value.second;
        // The arguments are copied from _0 up to the first missing index. For example, argv2_0,
        // argv2_1 and argv2_3 copy only _0 and _1, matching how getArgv reads them back.
        for (int i = 0;; ++i) {
            const std::string arg = valueName("argv", N) + "_" + std::to_string(i);
            const char* text = getValue(table, arg);
            if (text == nullptr)
                break;
            resident[arg] = text;
        }
    }
    if (const char* last = getValue(table, kLastSid))
        resident[kLastSid] = last;
    KwRegKey key(true);
    key.open(tableKey(kFunction, instance, "Services").c_str(), false);
    key.setAll(resident);
}

int UXService::getSvcRecNum(const Table& table, bool residentOnly) const
{
    // The SID text is compared with each "sid<N>" value in byte order of the names. The first
    // match wins, and with no match the search falls through to the name.
    if (SID != 0) {
        const std::string sid = printLL(SID);
        for (const auto& value : table) {
            const int N = recordNumber(value.first, "sid");
            if (N >= 0 && value.second == sid)
                return N;
        }
    }
    // A match by name takes the first record in byte order, so with two records of the same name,
    // "name10" is chosen before "name2".
    for (const auto& value : table) {
        const int N = recordNumber(value.first, "name");
        if (N < 0 || value.second != name)
            continue;
        if (residentOnly && getValue(table, valueName("path", N)) == nullptr)
            continue;
        return N;
    }
    return -1;
}

int UXService::getFreeRecNum(const Table& table)
{
    std::vector<bool> used;
    for (const auto& value : table) {
        const int N = recordNumber(value.first, "name");
        if (N < 0 || static_cast<size_t>(N) > table.size())
            continue;  // beyond the count of values it cannot hide the smallest free number
        if (used.size() <= static_cast<size_t>(N))
            used.resize(static_cast<size_t>(N) + 1, false);
        used[static_cast<size_t>(N)] = true;
    }
    // For example, {name0, name1, name5} has size 3, so 5 is skipped, used becomes [true, true]
    // and the result is 2.
    int N = 0;
    while (static_cast<size_t>(N) < used.size() && used[static_cast<size_t>(N)])
        ++N;
    return N;
}

uint64_t UXService::getUniqueSID(Table& table)
{
    const char* last = getValue(table, kLastSid);
    // For example, with last_sid "7" and sid0 "8", 8 is taken, 9 is returned and last_sid becomes
    // "9" in the table only.
    uint64_t candidate = last != nullptr ? atoll(last) + 1 : 1;
    for (;;) {
        const std::string text = printLL(candidate);
        bool taken = false;
        for (const auto& value : table)
            if (startsWith(value.first, "sid") && value.second == text) {
                taken = true;
                break;
            }
        if (!taken) {
            table[kLastSid] = text;
            return candidate;
        }
        ++candidate;
    }
}

int UXService::getPidSTime(const Table& table, int N, pid_t* pid, uint64_t* stime, uint64_t* rstime)
{
    if (pid != nullptr) {
        *pid = 0;
        const char* text = getValue(table, valueName("pid", N));
        if (text == nullptr)
            return -1;
        *pid = static_cast<pid_t>(strtol(text, nullptr, 10));
    }
    // A missing stime or rstime reads as 0 through atoll's null case instead of failing.
    if (stime != nullptr)
        *stime = atoll(getValue(table, valueName("stime", N)));
    if (rstime != nullptr)
        *rstime = atoll(getValue(table, valueName("rstime", N)));
    return 0;
}

void UXService::clearPidSTime(Table& table, int N)
{
    for (const char* prefix : {"pid", "stime", "rstime"})
        table.erase(valueName(prefix, N));
}

void UXService::clearService(Table& table, int N)
{
    for (const char* prefix : {"sid", "name", "enabled", "pid", "stime", "rstime", "path"})
        table.erase(valueName(prefix, N));
    // The arguments are erased from _0 until the first index that erases nothing, the same walk
    // that saveResident and getArgv use.
    for (int i = 0; table.erase(valueName("argv", N) + "_" + std::to_string(i)) != 0; ++i) {
    }
}

void UXService::updateSTime(Table& table, int N, uint64_t stime, uint64_t rstime)
{
    table[valueName("stime", N)] = printLL(stime);
    table[valueName("rstime", N)] = printLL(rstime);
}

uint64_t UXService::atoll(const char* text)
{
    if (text == nullptr)
        return 0;
    while (isspace(static_cast<unsigned char>(*text)))
        ++text;
    uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        value = value * 10 + static_cast<uint64_t>(*text - '0');
    return value;
}

UXService::LockHandle* UXService::lock(const char* /*instance*/)
{
    // The handle lives on the heap so the caller can carry it to unlock. It is freed before the
    // rethrow so a failed lock leaks nothing.
    LockHandle* handle = new LockHandle;
    try {
        handle->mutex.lock();
    } catch (...) {
        delete handle;
        throw;
    }
    return handle;
}

UXService::LockHandle* UXService::lock(unsigned long ms, const char* /*instance*/)
{
    LockHandle* handle = new LockHandle;
    try {
        if (handle->mutex.lock(ms))
            return handle;
    } catch (...) {
        delete handle;
        throw;
    }
    // A timed lock that was not obtained frees its handle and returns null, so the caller must not
    // call unlock on a handle it never got.
    delete handle;
    return nullptr;
}

void UXService::unlock(LockHandle* handle)
{
    if (handle == nullptr)
        return;
    try {
        handle->mutex.unlock();
    } catch (...) {
        // The handle is freed even when unlock throws, so the caller must never use it again after
        // this call.
        delete handle;
        throw;
    }
    delete handle;
}
