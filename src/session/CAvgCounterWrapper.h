#pragma once
// Per-type timing of the XDR sends and receives (Session/nLogXDRMsgsIntervalSecs 1 or more): one
// average counter per message type and direction, kept for the life of the process. A wrapper
// times one call into its type's counter; the counters of both directions are printed together
// at most once per interval.
#include <cstdint>
#include <ctime>
#include <map>

#include "base/CStopWatch.h"
#include "base/KwSync.h"

class CAvgCounterWrapper {
public:
    enum Direction_e { SEND = 0, RECEIVE = 1 };

    // Finds or makes the counter of type ("SendXDR %llX time" / "RecvXDR %llX time", job id 1,
    // printing every interval seconds) and starts timing.
    CAvgCounterWrapper(Direction_e direction, uint32_t type, int interval);
    CAvgCounterWrapper(const CAvgCounterWrapper&) = delete;
    CAvgCounterWrapper& operator=(const CAvgCounterWrapper&) = delete;

    // Stops timing, adds the time as one sample and, when interval seconds have passed since the
    // last print, prints every send counter, then every receive counter (the first call only
    // notes the time).
    void Done();

    // When both maps were last printed; 0 before the first timed call.
    static time_t m_tLastPrinted;
    // Forgets every counter and the time of the last print (tests only).
    static void ResetForTest();

private:
    CStopWatch m_watch;
    CAverageCounter* m_counter;
    KwCriticalSectionH* m_lock;
    int m_interval;
};
