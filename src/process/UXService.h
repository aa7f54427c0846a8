#pragma once
// The Unix service table: the per-instance list of the suite's long-running processes, kept in
// the registry store so that every process of the instance sees the same list.
//
// A record N is the set of values whose names are a record prefix ("name", "enabled", "sid",
// "pid", "stime", "rstime", "path", "argv") followed by N in decimal ("argv<N>_<i>" for the
// arguments). A resident record has "path<N>" and can be started; a checked-in record was made
// by a running process announcing itself under a name without a resident record.
//
// The values live under "Orvanta/<instance>/Services", or, when "Orvanta/<instance>/Runtime"
// exists and holds "nVALID", the Runtime key holds every record value and the Services key only
// the resident values and "last_sid".
//
// Every operation takes the table lock (the process-shared named mutex "UXService", re-entrant
// for the thread that holds it), loads the table afresh, works on the copy, saves what changed
// and releases the lock. Failures are KwException, the registry's own included.
#include <sys/types.h>

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "foundation/KwExport.h"

class UXService {
public:
    // A loaded table: value name to value text, walked in ascending byte order of the names
    // (record 10 before record 2).
    typedef std::map<std::string, std::string> Table;
    // The held table lock; opaque to callers.
    struct LockHandle;

    // A handle for the service name (each newline turned into a blank), SID 0, addressing the
    // table of the current focus. A null name throws KwException.
    explicit UXService(const char* name);
    UXService(const UXService&) = default;
    UXService& operator=(const UXService&) = default;
    ~UXService();

    // --- The table (the caller holds the table lock) ---

    // The table of the instance: the Services values, or, with the Runtime key valid, the
    // Runtime values overwritten by the Services values. A Services key that still holds "pid" or
    // "stime" values while the Runtime key is valid is migrated (both saves) on the way.
    static Table load(const char* instance);
    // Replaces the record values of the Runtime key (when valid, else of the Services key) by
    // those of the table; the key's other values, "last_sid" among them, stay.
    static void saveRuntime(const Table& table, const char* instance);
    // With the Runtime key valid: rewrites the Services key with exactly the resident values of
    // the table's resident records and "last_sid". Does nothing otherwise.
    static void saveResident(const Table& table, const char* instance);
    // The handle's record: by SID when it is set and found, else the first record whose name
    // equals the handle's (with residentOnly, only one that has a path). -1 when none.
    int getSvcRecNum(const Table& table, bool residentOnly) const;
    // The smallest record number no "name" value uses; 0 for an empty table.
    static int getFreeRecNum(const Table& table);
    // A SID no "sid" value of the table holds, counted on from "last_sid"; stored as "last_sid"
    // in the table (not in the registry).
    static uint64_t getUniqueSID(Table& table);
    // Reads pid<N>, stime<N> and rstime<N> into the outputs given (each may be null). -1, with
    // only *pid (set to 0) touched, when the pid is asked for and pid<N> is missing; else 0.
    static int getPidSTime(const Table& table, int N, pid_t* pid, uint64_t* stime, uint64_t* rstime);
    static void clearPidSTime(Table& table, int N);
    // Removes every value of record N.
    static void clearService(Table& table, int N);
    static void updateSTime(Table& table, int N, uint64_t stime, uint64_t rstime);
    // The decimal digits after leading white space as an unsigned 64-bit number, without sign or
    // overflow check; 0 for a null text or when no digit comes first.
    static uint64_t atoll(const char* text);

    // Takes the table lock, waiting as long as needed. The instance is not used: one lock serves
    // every instance of the host.
    static LockHandle* lock(const char* instance);
    // The same within ms milliseconds; null when the lock was not obtained in time.
    static LockHandle* lock(unsigned long ms, const char* instance);
    // Releases and frees the handle; null is ignored.
    static void unlock(LockHandle* handle);

    // --- Processes ---

    // The start-time field of /proc/<pid>/stat (clock ticks after boot) times 1,000,000; 0 when
    // it cannot be read or parsed. Throws nothing.
    static uint64_t getProcessStartTime(int pid);
    // The start time of pid minus that of process 1, read until two readings in a row agree; 0
    // when 1024 readings never settled.
    static uint64_t getProcessRelStartTime(int pid);
    // Whether the process recorded with *stime and *rstime still runs under pid (and is not a
    // newer process that reuses it). When it runs, the recorded values are refreshed and
    // *changed tells whether they moved.
    static bool isProcessRunning(pid_t pid, uint64_t* stime, uint64_t* rstime, bool* changed);
    // Whether the service's recorded process runs; a dead one's pid values are cleared.
    bool isRunning();
    // The running service's pid; 0 when it does not run or has no record.
    pid_t getPid();
    // Drops the checked-in records whose process is gone and refreshes the start times of the
    // living ones; true when the table changed.
    static bool collectZombies(Table& table);
    // The same on the instance's table, under the table lock, saved when it changed.
    static void collectZombies(const char* instance);
    // Starts the resident service as a detached child (its own session, standard streams on
    // /dev/null, UXSERVICE_NAME, ORVANTA_VM and ORVANTA_INST in its environment) and returns
    // once it has called exec. Does not wait for it or record it: the service checks in itself.
    void start();
    // Stops the service: SIGTERM (unless since, in seconds of the system clock, says when that
    // was sent), SIGKILL once the stop time-out of its name has passed, and failure when the
    // process is still there 5 seconds later. A missing record fails only with mustExist.
    void stop(bool mustExist, int64_t since);
    void stop(bool mustExist);
    // Records pid as the service's process; false when a live process already holds it.
    bool _checkin(pid_t pid);
    // _checkin with the calling process's pid.
    bool checkin();

    // --- Administration ---

    // Defines the resident service: its record (or the first free one) gets the name, a new SID,
    // the path and exactly the arguments of argv (null-terminated, argument 0 first; null means
    // none). enabled<N> and the pid values of an existing record stay.
    void create(const char* path, const char* const* argv);
    // Stops the service and removes its record; no record does nothing.
    void remove();
    void setEnabled(bool enabled);
    // True when enabled<N> is missing or exactly "1".
    bool isEnabled();
    // True when the record has a path.
    bool isResident();
    // True when the table has a record for the handle.
    bool isCreated();
    // The stored arguments, argument 0 first.
    std::vector<std::string> getArgv();
    // "<product name> <description>" for the suite's own daemons, "*** Not resident ***" for
    // any other name. Takes no lock.
    std::string getDescription() const;
    // The instance's Base value "sProductName"; empty when absent. Null or empty instance means
    // the current focus.
    static std::string getProductName(const char* instance);
    // Gives the first record holding pid the new name; saves in any case.
    static void renameService(pid_t pid, const char* newName, const char* instance);
    // One handle per record, in table order, each with its SID and the instance; checked-in
    // records whose process is gone are dropped from the table.
    static std::list<UXService> getAllServices(const char* instance);
    // Starts every resident, enabled service that does not run; the first failure ends it.
    static void startAllServices(const char* instance);
    // SIGTERM to every service but "kwlaunchd", then stops them within one common limit, then
    // stops "kwlaunchd" on its own limit; the first failure ends it.
    static void stopAllServices(const char* instance);
    // Removes every service; the first failure ends it.
    static void removeAllServices(const char* instance);

    // Upper-case names of the suite's own daemons to their descriptions.
    static const std::map<std::string, std::string> description_mapping;

    // The service name, the SID of its record (0 when not known) and the instance whose table
    // the handle addresses.
    std::string name;
    uint64_t SID;
    std::string instance;
};

// The plain interface for programs without the class; each works on the current focus.
extern "C" {
// Checks the calling process in under the name: 1 checked in, 0 already running, -1 on failure.
KW_EXPORT int uxsvc_checkin(const char* name);
// 1 when the service runs, else 0 (also on any failure).
KW_EXPORT int uxsvc_isrunning(const char* name);
// Renames the record of pid; every failure is swallowed.
KW_EXPORT void uxsvc_rename(pid_t pid, const char* name);
}
