#pragma once
// What the service table's operations share: value names, record numbers and the table lock
// held for one scope.
#include <string>

#include "process/UXService.h"

namespace uxsvc {

// The value name prefix + N ("name12").
std::string valueName(const char* prefix, int N);
// The value text, or null when absent.
const char* getValue(const UXService::Table& table, const std::string& name);
// The record number of a value name that is prefix followed by a plain decimal number (no sign,
// no leading zero, within int); -1 for any other name.
int recordNumber(const std::string& valueName, const char* prefix);
bool startsWith(const std::string& text, const char* prefix);
// A 64-bit number printed with "%lld", as the table stores SIDs and start times.
std::string printLL(uint64_t value);
// The instance itself, or the current focus when it is null or empty.
std::string instanceOr(const char* instance);

// The pid of the process that record N names while it still runs, else 0. A start time that had
// to be read afresh is written into the record, and *tableChanged is then set.
pid_t runningPidOfRecord(UXService::Table& table, int N, bool* tableChanged);

// The seconds a stopped service of this name gets before SIGKILL.
int stopTimeout(const std::string& name);

// Holds the table lock for one scope.
class TableLock {
public:
    explicit TableLock(const std::string& instance) : handle(UXService::lock(instance.c_str())) {}
    ~TableLock()
    {
        try {
            UXService::unlock(handle);
        } catch (...) {
            // Only a thread that does not hold the lock can fail here; nothing is left to release.
        }
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

private:
    UXService::LockHandle* handle;
};

}  // namespace uxsvc
