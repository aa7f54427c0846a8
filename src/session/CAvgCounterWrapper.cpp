/*
 * Times XDR sends and receives per message type, in two process-wide maps, one per direction, each
 * with its own lock. The constructor finds or creates its type's counter under its direction's
 * lock, keeps a raw pointer to it, and starts the stopwatch. Done adds the elapsed time under the
 * same lock. Through the shared m_tLastPrinted, Done then decides whether both maps are printed,
 * each under its own lock.
 */
#include "session/CAvgCounterWrapper.h"

#include <cstdio>
#include <memory>

#include "session/KwnClock.h"

namespace {

// The map owns each counter; wrappers hold only raw pointers, valid until the map is cleared.
typedef std::map<uint32_t, std::unique_ptr<CAverageCounter>> CounterMap;

// The maps and their locks live as long as the process: a counter printing itself at unload would
// write into a debug log that may be gone by then.
CounterMap& g_mapXDRSendAvgTime()
{
    static CounterMap* map = new CounterMap;
    return *map;
}

CounterMap& g_mapXDRRecvAvgTime()
{
    static CounterMap* map = new CounterMap;
    return *map;
}

KwCriticalSectionH& g_csSendXDR()
{
    static KwCriticalSectionH* lock = new KwCriticalSectionH;
    return *lock;
}

KwCriticalSectionH& g_csRecvXDR()
{
    static KwCriticalSectionH* lock = new KwCriticalSectionH;
    return *lock;
}

void PrintAll(CounterMap& map, KwCriticalSectionH& lock)
{
    KwCriticalSectionHold hold(&lock);
    for (auto& entry : map)
        entry.second->Print();
}

}  // namespace

time_t CAvgCounterWrapper::m_tLastPrinted = 0;

CAvgCounterWrapper::CAvgCounterWrapper(Direction_e direction, uint32_t type, int interval)
    : m_counter(nullptr),
      m_lock(direction == SEND ? &g_csSendXDR() : &g_csRecvXDR()),
      m_interval(interval)
{
    CounterMap& map = direction == SEND ? g_mapXDRSendAvgTime() : g_mapXDRRecvAvgTime();
    {
        KwCriticalSectionHold hold(m_lock);
        // operator[] inserts an empty slot the first time a type is seen, and that slot is filled
        // just below, still under the lock.
        std::unique_ptr<CAverageCounter>& slot = map[type];
        if (!slot) {
            slot.reset(new CAverageCounter());
            char name[64];
            snprintf(name, sizeof name, direction == SEND ? "SendXDR %llX time" : "RecvXDR %llX time",
                     static_cast<unsigned long long>(type));
            slot->Init(name, 1);
            slot->EnableLogging(static_cast<unsigned>(interval));
        }
        m_counter = slot.get();
    }
    // Timing starts only after the lock is released, so the lookup is not part of the sample.
    m_watch.Start();
}

void CAvgCounterWrapper::Done()
{
    m_watch.Stop();
    {
        KwCriticalSectionHold hold(m_lock);
        m_counter->Add(&m_watch, 1);
    }
    const time_t now = static_cast<time_t>(KwnNow());
    if (now - m_tLastPrinted < static_cast<time_t>(m_interval))
        return;
    // The first call that gets this far only records the time, so the first print comes one
    // interval later.
    if (m_tLastPrinted != 0) {
        PrintAll(g_mapXDRSendAvgTime(), g_csSendXDR());
        PrintAll(g_mapXDRRecvAvgTime(), g_csRecvXDR());
    }
    m_tLastPrinted = now;
}

void CAvgCounterWrapper::ResetForTest()
{
    {
        KwCriticalSectionHold hold(&g_csSendXDR());
        g_mapXDRSendAvgTime().clear();
    }
    {
        KwCriticalSectionHold hold(&g_csRecvXDR());
        g_mapXDRRecvAvgTime().clear();
    }
    m_tLastPrinted = 0;
}
