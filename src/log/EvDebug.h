#pragma once
// Per-module debug log handle.
//
// This is the early form of the debug log: the calls and their signatures are final, but every
// line goes to the process log writer (FXGetLogWriter()) with its level, and the writer's debug
// level stands in for the module's level. The debug-log subsystem replaces the bodies with its
// own log files, settings and rotation.

#include <string>

// A log file of the debug-log engine: one module's log. A new instance is unopened; the early
// form keeps no file of its own, so an instance only marks a handle as bound to a module log.
class EvDebugFileInstance {
public:
    EvDebugFileInstance() = default;
    EvDebugFileInstance(const EvDebugFileInstance&) = delete;
    EvDebugFileInstance& operator=(const EvDebugFileInstance&) = delete;
};

class EvDebug {
public:
    // Binds the handle to the given log file instance; null binds it to the process-wide global
    // debug log. Cannot fail.
    explicit EvDebug(EvDebugFileInstance* instance = nullptr);
    // Releases the handle; the log file instance stays.
    virtual ~EvDebug();

    EvDebug(const EvDebug&) = delete;
    EvDebug& operator=(const EvDebug&) = delete;

    // Sets up the process-wide debug log behind the log-writer interface once per process. Lines
    // of every handle already reach the process writer, so the first call has nothing to install
    // yet; later calls do nothing. Reports no failure.
    static void ConfigureJyUtils();

    // Opens the module log of the log id into the handle's file instance. The early form has no
    // log-name table and no module files: every handle keeps writing to the process writer, and
    // the call reports success for every id.
    bool initialize(unsigned int logId, long long jobId, bool flag, const std::string& appName);

    // One line at level 0 under the function name; dropped when logging is switched off
    // (a negative debug level).
    void Debug(const char* function, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // One line when level is at most the debug level.
    void DebugLvl(const char* function, int level, const char* format, ...) __attribute__((format(printf, 4, 5)));
    // One error line (level -1), always written.
    void Error(const char* function, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // One line tagged with the job id when level is at most the debug level.
    void debugLvl(int level, unsigned long long jobId, const char* format, ...) __attribute__((format(printf, 4, 5)));

private:
    EvDebugFileInstance* m_instance;
};
