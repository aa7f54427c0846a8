// Administration of the service table: defining, removing, enabling, renaming, listing and
// describing services, and starting, stopping or removing all of them.
#include <signal.h>

#include <cstring>
#include <ctime>
#include <string>

#include "base/KwRegKey.h"
#include "foundation/CJyString.h"
#include "foundation/KwEntryGuard.h"
#include "foundation/KwException.h"
#include "process/UXService.h"
#include "process/UXServiceInternal.h"

using namespace uxsvc;

namespace {

// The launcher daemon is left out of the common SIGTERM in stopAllServices and stopped last.
const char kLauncher[] = "kwlaunchd";

std::string argName(int N, int i)
{
    // For example, argName(2, 0) gives "argv2_0".
    return valueName("argv", N) + "_" + std::to_string(i);
}

// The record of the handle in a table; a missing one fails the named operation.
int requireRecord(const UXService& service, const UXService::Table& table, const char* function)
{
    // The lookup is not limited to resident records, so checked-in records also satisfy the
    // operations that require a record.
    const int N = service.getSvcRecNum(table, false);
    if (N < 0)
        KW_THROW(function, "Nothing is known about service '" + service.name + "'.");
    return N;
}

bool hasPath(const UXService::Table& table, int N)
{
    return getValue(table, valueName("path", N)) != nullptr;
}

}  // namespace

void UXService::create(const char* path, const char* const* argv)
{
    if (path == nullptr)
        KW_THROW("UXService::create", "Service '" + name + "' needs an executable path.");
    TableLock held(instance);
    Table table = load(instance.c_str());
    // An existing record of this handle, found by SID or by name, is reused; otherwise the
    // smallest free number is taken.
    int N = getSvcRecNum(table, false);
    if (N < 0)
        N = getFreeRecNum(table);
    table[valueName("name", N)] = name;
    // A fresh SID is drawn on each call, even for an existing record, and getUniqueSID also
    // advances last_sid in the table, which saveResident persists.
    table[valueName("sid", N)] = printLL(getUniqueSID(table));
    table[valueName("path", N)] = path;
    // The old arguments are erased first so a shorter argv leaves nothing behind. For example, an
    // old _0.._2 with a new single argument erases _1 and _2.
    for (int i = 0; table.erase(argName(N, i)) != 0; ++i) {
    }
    for (int i = 0; argv != nullptr && argv[i] != nullptr; ++i)
        table[argName(N, i)] = argv[i];
    // With a valid Runtime key, the resident values go to Services and all record values go to
    // Runtime. Otherwise saveResident does nothing and saveRuntime alone writes everything to
    // Services.
    saveResident(table, instance.c_str());
    saveRuntime(table, instance.c_str());
}

void UXService::remove()
{
    TableLock held(instance);
    // stop runs while the lock is held, which relies on the lock being re-entrant. The table is
    // loaded afterwards so it reflects whatever stop changed.
    stop(false);
    Table table = load(instance.c_str());
    const int N = getSvcRecNum(table, false);
    if (N < 0)
        return;
    // Residency is read before clearService erases the path. Only resident records have values in
    // Services that need rewriting.
    const bool resident = hasPath(table, N);
    clearService(table, N);
    if (resident)
        saveResident(table, instance.c_str());
    saveRuntime(table, instance.c_str());
}

void UXService::setEnabled(bool enabled)
{
    TableLock held(instance);
    Table table = load(instance.c_str());
    const int N = requireRecord(*this, table, "UXService::setEnabled");
    // isEnabled treats a missing value, or exactly "1", as enabled.
    table[valueName("enabled", N)] = enabled ? "1" : "0";
    if (hasPath(table, N))
        saveResident(table, instance.c_str());
    saveRuntime(table, instance.c_str());
}

bool UXService::isEnabled()
{
    TableLock held(instance);
    const Table table = load(instance.c_str());
    const int N = requireRecord(*this, table, "UXService::isEnabled");
    const char* text = getValue(table, valueName("enabled", N));
    return text == nullptr || strcmp(text, "1") == 0;
}

bool UXService::isResident()
{
    TableLock held(instance);
    const Table table = load(instance.c_str());
    return hasPath(table, requireRecord(*this, table, "UXService::isResident"));
}

bool UXService::isCreated()
{
    TableLock held(instance);
    return getSvcRecNum(load(instance.c_str()), false) >= 0;
}

std::vector<std::string> UXService::getArgv()
{
    TableLock held(instance);
    const Table table = load(instance.c_str());
    const int N = requireRecord(*this, table, "UXService::getArgv");
    std::vector<std::string> args;
    for (int i = 0;; ++i) {
        const char* arg = getValue(table, argName(N, i));
        if (arg == nullptr)
            return args;
        args.push_back(arg);
    }
}

std::string UXService::getDescription() const
{
    const CJyString upper = CJyString(name.c_str()).ToUpper();
    auto found = description_mapping.find(upper.c_str());
    if (found == description_mapping.end())
        return "*** Not resident ***";
    return getProductName(instance.c_str()) + " " + found->second;
}

std::string UXService::getProductName(const char* instanceName)
{
    const std::string inst = instanceOr(instanceName);
    if (inst.empty())
        return "";
    KwRegKey key(false);
    // Any nonzero result from open, or a missing value, yields an empty product name, so
    // getDescription still returns its description.
    if (key.open(("Orvanta/" + inst + "/Base").c_str(), false) != 0)
        return "";
    const char* product = key.getValue("sProductName");
    return product != nullptr ? product : "";
}

void UXService::renameService(pid_t pid, const char* newName, const char* instanceName)
{
    if (newName == nullptr)
        KW_THROW("UXService::renameService", "A service needs a name.");
    const std::string inst = instanceOr(instanceName);
    // The same name rule as the handle's: the registry keeps no newline in a value.
    std::string renamed = newName;
    for (char& c : renamed)
        if (c == '\n')
            c = ' ';
    TableLock held(inst);
    Table table = load(inst.c_str());
    // The first "pid<N>" value, in byte order, whose number equals pid selects the record.
    for (const auto& value : table) {
        const int N = recordNumber(value.first, "pid");
        if (N < 0 || strtol(value.second.c_str(), nullptr, 10) != static_cast<long>(pid))
            continue;
        // Assigning to a std::map entry does not invalidate the loop's iterator, and the break
        // follows at once.
        table[valueName("name", N)] = renamed;
        if (hasPath(table, N))
            saveResident(table, inst.c_str());
        break;
    }
    // saveRuntime runs even when no record held the pid.
    saveRuntime(table, inst.c_str());
}

std::list<UXService> UXService::getAllServices(const char* instanceName)
{
    const std::string inst = instanceOr(instanceName);
    TableLock held(inst);
    Table table = load(inst.c_str());
    std::list<UXService> services;
    bool tableChanged = false;
    bool restart = true;
    // clearService erases map entries under the running iterator, so the scan breaks and starts
    // again from the beginning with an empty list. Each pass removes one record, so the loop ends.
    while (restart) {
        restart = false;
        for (const auto& value : table) {
            const int N = recordNumber(value.first, "name");
            if (N < 0)
                continue;
            if (!hasPath(table, N)) {
                // A record without a path whose runningPidOfRecord result is 0 is dropped. That
                // call may also set tableChanged while refreshing the values of a living record.
                if (runningPidOfRecord(table, N, &tableChanged) == 0) {
                    clearService(table, N);
                    services.clear();
                    tableChanged = true;
                    restart = true;
                    break;
                }
            }
            UXService service(value.second.c_str());
            service.SID = atoll(getValue(table, valueName("sid", N)));
            service.instance = inst;
            services.push_back(service);
        }
    }
    if (tableChanged)
        saveRuntime(table, inst.c_str());
    return services;
}

void UXService::startAllServices(const char* instanceName)
{
    const std::string inst = instanceOr(instanceName);
    // The lock is held across the whole loop, and each service's own calls take it again
    // re-entrantly.
    TableLock held(inst);
    for (UXService& service : getAllServices(inst.c_str())) {
        service.instance = inst;
        if (service.isResident() && !service.isRunning() && service.isEnabled())
            service.start();
    }
}

void UXService::stopAllServices(const char* instanceName)
{
    const std::string inst = instanceOr(instanceName);
    std::list<UXService> services = getAllServices(inst.c_str());
    for (UXService& service : services) {
        if (service.name == kLauncher)
            continue;
        const pid_t pid = service.getPid();
        if (pid != 0)
            kill(pid, SIGTERM);
    }
    // One limit for all of them, counted from the common SIGTERM.
    const int64_t since = static_cast<int64_t>(time(nullptr));
    for (UXService& service : services) {
        if (service.name == kLauncher)
            continue;
        service.instance = inst;
        service.stop(false, since);
    }
    // The launcher daemon goes last, once nothing it may have started is left.
    UXService launcher(kLauncher);
    launcher.instance = inst;
    launcher.stop(false, 0);
}

void UXService::removeAllServices(const char* instanceName)
{
    const std::string inst = instanceOr(instanceName);
    TableLock held(inst);
    // The list is built first. Each remove then reloads the table and finds its record through the
    // SID that getAllServices set.
    for (UXService& service : getAllServices(inst.c_str())) {
        service.instance = inst;
        service.remove();
    }
}

extern "C" KW_EXPORT int uxsvc_isrunning(const char* serviceName)
{
    // If anything throws, KwGuardEntry returns the fallback 0, so a failure looks the same as a
    // service that is not running.
    return KwGuardEntry("uxsvc_isrunning", 0, [&]() -> int {
        UXService service(serviceName);
        return service.isRunning() ? 1 : 0;
    });
}

extern "C" KW_EXPORT void uxsvc_rename(pid_t pid, const char* newName)
{
    // The plain interface reports nothing to its caller; the debug log has the failure.
    KwGuardVoidEntry("uxsvc_rename", [&] { UXService::renameService(pid, newName, nullptr); });
}
