#pragma once
#include <cstdint>

// A span of time as a signed count of 100-nanosecond units; the argument of the timed TryLock
// of every lockable resource.
class CTimeInterval {
public:
    CTimeInterval() = default;
    explicit CTimeInterval(int64_t units) : m_units(units) {}

    static CTimeInterval FromMilliseconds(int64_t ms) { return CTimeInterval(ms * 10000); }

    int64_t Get() const { return m_units; }
    int64_t GetMilliseconds() const { return m_units / 10000; }

private:
    int64_t m_units = 0;
};
