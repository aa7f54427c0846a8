#pragma once
// A monitor with one int value, 0 after construction. Every change of the value is made inside
// the monitor and followed by a broadcast on it, so waiters on the monitor re-test the value.
// Callers that read and change the value in one step enter the monitor themselves and broadcast
// after the change; the operations below do that for single changes.
//
// Defined in this header only: the base library's shared lock holds one, and the process area
// itself builds on the base library.
#include "base/KwMonitor.h"

class KwSafeFlags : public KwMonitor {
public:
    KwSafeFlags() : flags(0) {}
    ~KwSafeFlags() override {}

    // The value, read inside the monitor.
    int get()
    {
        enter();
        int value = flags;
        leave();
        return value;
    }
    // Sets the value inside the monitor, with a broadcast.
    void set(int value) { change(value - flags); }
    // Adds delta inside the monitor, with a broadcast; returns the new value.
    int add(int delta) { return change(delta); }

    int flags;

private:
    int change(int delta)
    {
        enter();
        int value = flags += delta;
        try {
            monitor()->broadcast();
        } catch (...) {
            leave();
            throw;
        }
        leave();
        return value;
    }
};

// Adds 1 to a KwSafeFlags value for one scope and takes it off again when the scope ends (each
// change inside the monitor, with a broadcast), so that a holder of the count is seen by anyone
// waiting for the value to drop back, also when the scope is left by an exception.
class KwSafeFlagsInc {
public:
    explicit KwSafeFlagsInc(KwSafeFlags& counter) : m_counter(counter) { m_counter.add(1); }
    ~KwSafeFlagsInc() { m_counter.add(-1); }
    KwSafeFlagsInc(const KwSafeFlagsInc&) = delete;
    KwSafeFlagsInc& operator=(const KwSafeFlagsInc&) = delete;

private:
    KwSafeFlags& m_counter;
};
