#pragma once
// Event sender to the local event manager; also a debug-log handle.
//
// This is the early form of the event library: the calls and their signatures are final, but no
// connection to the event manager exists yet, so the library counts as not initialized: arguments
// are not collected, an event only writes its debug line, and there is never a connection that a
// fork could have dropped. The events subsystem replaces the bodies.

#include "log/EvDebug.h"

class EvEvent : public EvDebug {
public:
    // Bound to the process's default log.
    EvEvent();
    ~EvEvent() override;

    // Sends a major event with the pending arguments, then writes the debug line
    // "EvEvent message id - [%x], job id - [%lld], flags - [%x]" at level 10. Failures are not
    // reported.
    void MajorEvent(int messageId, long long jobId, int flags);
    // Sends a minor event (level 3) with the pending arguments, then writes the same debug line as
    // MajorEvent. Failures are not reported.
    void MinorEvent(int messageId, long long jobId, int flags);
    // True when the event library is initialized and connected to the local event manager.
    bool getReady() const;
    // Appends one argument (type 11: a NUL-terminated string, at most 1,022 characters kept) to
    // the calling thread's pending list. A null value, and every call before the event library is
    // initialized, is ignored.
    void addArgument(const void* value, int type);
    // Reconnects to the event manager when a fork dropped the connection; otherwise does nothing.
    static void reconnectAfterFork();
};
