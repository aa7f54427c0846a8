#pragma once
// The identity of a process: its id, its start time and its name, read from /proc.
//
// The start time holds the process's start after boot in clock ticks as seconds (and 0
// nanoseconds); with the id it tells a process apart from a later one that reuses the id.
#include <time.h>

#include <cstdint>

class MDProcess {
public:
    // Id 0, start time 0; the name is not set.
    MDProcess();
    // The given identity; the name is cut to 255 characters.
    MDProcess(unsigned pid, unsigned seconds, unsigned nanoseconds, const char* name);
    // The given id with the start time and name read from /proc.
    explicit MDProcess(long long pid);

    // The calling process: its id, start time and name.
    void setProcessInfo();
    // The start of process pid after boot from /proc/<pid>/stat, in clock ticks times one million
    // (ticks as seconds, in microseconds); 0 when it cannot be read.
    static uint64_t readStartTime(int pid);
    // Reads the start time into the object and out; true when it is known (not 0).
    bool getRunningProcessStartTime(timespec& out);
    // Reads the name from /proc/<pid>/comm, else from the link /proc/<pid>/exe (the part after
    // the last '/'); "todo" when neither can be read. Always true.
    bool getRunningProcessName();

    // Sends SIGKILL; false when that fails, and for an id that names no single process (0 or
    // negative), which kill() would take as a whole process group.
    bool terminate();
    // Does nothing; true.
    bool kill();
    // The process exists (a signal 0 reaches it); false for an id of 0 or below.
    bool isAlive();

    int getProcessId() const { return processId; }
    const timespec& getStartTime() const { return startTime; }
    const char* getProcessName() const { return processName; }

    // Copies the id and the start time; the name stays.
    MDProcess& operator=(const MDProcess& other);
    MDProcess(const MDProcess& other) = default;
    // Same id and start time; names are not compared.
    bool operator==(const MDProcess& other) const;

private:
    void setName(const char* name);

    int processId;
    timespec startTime;
    char processName[256];
};
