#pragma once
// The named places of the TCP connection's receive path where a test may hold the calling thread
// for a moment, so that the races the receive rules are about (src/session/README.md, "Receiving
// on a TCP connection") happen within microseconds of each other in most runs of a test instead
// of once in thousands. In the product no hook is set: each point is one relaxed atomic load.
//
// A hook runs on the calling thread and must return; it may sleep or yield, and must not call into
// the connection or the session. Every point but the record-only ones lies outside the
// connection's read monitor, so a held thread keeps no other from the connection, only from what
// the session's locks it already holds keep (a receive's header point holds the session's
// connection lock). The record-only points lie inside the read monitor, where the order of what
// the connection does is decided: a hook only notes that it was reached there, and never sleeps.
#include <atomic>

enum class KwnSchedulePoint : int {
    // A receive or a readiness check of the TCP connection, its time counting, before it waits
    // for the reader role: another reader may take the role first.
    BeforeReaderRole,
    // A reader's wait on the socket (or its pause between two looks) has ended; it has not taken
    // the read monitor back yet: a socket change or a call-back may come in between.
    ReaderBack,
    // The session's receive has the header of a message and has not asked for its body yet: a
    // readiness check may take the reader role in between.
    HeaderDelivered,
    // The session drops the rest of a message it refused: before each piece it reads.
    DropPiece,
    // Clear, Disconnect or a new socket of the TCP connection, before it takes the read monitor.
    BeforeSocketChange,
    // The same step, the socket changed and the read monitor left.
    AfterSocketChange,
    // Record only. A call has taken the reader role, or given up waiting for it: whether the
    // connection is out of step is of this moment for it.
    ReaderRoleDecided,
    // Record only. The connection has just been marked out of step.
    OutOfStepMarked,
};

// The number of points, for a hook's tables.
constexpr int kKwnSchedulePoints = 8;

// The point's name as a test prints it ("before-reader-role", ...).
const char* KwnSchedulePointName(KwnSchedulePoint point);

using KwnScheduleHook = void (*)(KwnSchedulePoint point);

// The hook of every point; null in the product.
extern std::atomic<KwnScheduleHook> g_kwnScheduleHook;

// Test seam: sets the hook of every point (null: none) and returns the one before.
KwnScheduleHook KwnSetScheduleHookForTest(KwnScheduleHook hook);

// Reaching a point: the hook's call where a test set one.
inline void KwnSchedule(KwnSchedulePoint point)
{
    const KwnScheduleHook hook = g_kwnScheduleHook.load(std::memory_order_relaxed);
    if (hook != nullptr)
        hook(point);
}

// A record-only point reached as the scope it is declared in ends, whichever way it ends.
class KwnScheduleOnExit {
public:
    explicit KwnScheduleOnExit(KwnSchedulePoint point) : m_point(point) {}
    ~KwnScheduleOnExit() { KwnSchedule(m_point); }
    KwnScheduleOnExit(const KwnScheduleOnExit&) = delete;
    KwnScheduleOnExit& operator=(const KwnScheduleOnExit&) = delete;

private:
    const KwnSchedulePoint m_point;
};
