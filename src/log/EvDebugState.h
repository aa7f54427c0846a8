#pragma once
// The process-wide state of the debug-log handles that needs construction: built at load (or by
// the first log call of a static initializer that runs earlier) and never destroyed, so that
// handles used during start-up and while the process exits find it whole. Internal to src/log.
#include <pthread.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/KwSync.h"
#include "log/EvDebugFileInstance.h"

class CJyLogger;

struct EvDebugState {
    // The process-wide instance: every handle made without an instance writes here.
    EvDebugFileInstance EvGlobalInstance;
    // Every engine made by an opening, in creation order; owned.
    std::vector<CJyLogger*> FileHandleList;
    // Guards FileHandleList and every log opening; taken before any engine lock.
    KwCriticalSectionH FileHandleList_lock;
    // Guards EvDebug::LogList.
    KwCriticalSectionH ModuleList_lock;
    // Guards the creation of the per-thread key and the guard counter.
    KwCriticalSectionH ThLvlInsti_Lock;
    // Modules whose logging was switched off.
    std::vector<std::string> LogList;
    // Key of the per-thread instance stacks (no destructor function).
    pthread_key_t tlsIndex = 0;
    bool tlsIndexInitialized = false;
    // The product version, computed on first use; the lock keeps two threads that compute it at
    // the same moment from writing the text at once.
    std::mutex productVersionLock;
    std::string _productVersion;
    // Guards the address and MAC texts of the host information, which are read without
    // FileHandleList_lock.
    std::mutex hostInformationLock;
    // The once-per-process steps of ConfigureJyUtils.
    bool logWriterInstalled = false;
    bool fileSystemSettingsApplied = false;
};

typedef std::deque<EvDebugFileInstance*> EvDebugInstanceStack;

EvDebugState& EvDebugProcessState();
