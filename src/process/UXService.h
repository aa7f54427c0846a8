#pragma once
// Unix service and process utilities.
//
// This is the early form of the service table: only the process start time, which the lock and
// process functions of the base library need, is here yet.
#include <cstdint>

class UXService {
public:
    // The start time of process pid after boot, in clock ticks, times 1,000,000 (field 22 of
    // /proc/<pid>/stat); 0 when it cannot be read or parsed. Throws nothing.
    static uint64_t getProcessStartTime(int pid);
};
