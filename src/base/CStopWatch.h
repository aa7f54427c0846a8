#pragma once
#include <sys/time.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "log/EvDebug.h"

// A 64-bit signed count kept as an unsigned low half and a signed high half.
union _STOPWATCH_LARGE_INTEGER {
    struct {
        uint32_t LowPart;
        int32_t HighPart;
    } u;
    int64_t QuadPart;
};

// Ticks per second of the performance counter: 1,000,000. Non-zero on success.
int QueryPerformanceFrequency(_STOPWATCH_LARGE_INTEGER* frequency);
// The performance counter: microseconds of the wall clock, so setting the system time moves it.
// Non-zero on success.
int QueryPerformanceCounter(_STOPWATCH_LARGE_INTEGER* count);

// Test-only: the clocks the counters read in place of gettimeofday and time; null restores the
// system's.
void CCounterSetClocksForTesting(int (*wallClock)(struct timeval* now), time_t (*seconds)());

// A named measurement that reports to a debug log or to a callback. A counter with a sink
// reports through the sink (level 1, tagged with the job id), else through the callback, else not
// at all. With a print interval, Stop reports at most once per interval. One thread uses a
// counter at a time.
class CCounterBase {
public:
    typedef void (*LogCallback)(unsigned long long jobId, const char* text);

    // Idle, no callback, interval 0, no name, job id 0, reporting through sink (may be null).
    explicit CCounterBase(EvDebug* sink);
    virtual ~CCounterBase();
    CCounterBase(const CCounterBase&) = delete;
    CCounterBase& operator=(const CCounterBase&) = delete;

    // Idle; names the counter; job id 0 means none (all ones); the print interval starts now.
    virtual void Init(const char* name, unsigned long long jobId);
    virtual void Reset();
    virtual void Cancel();
    // Reports the totals now.
    virtual void Print() = 0;

    void EnableLogging(LogCallback callback, unsigned interval);
    void EnableLogging(EvDebug* sink, unsigned interval);
    // Reports to the default debug log.
    void EnableLogging(unsigned interval);
    void EnableLogging();
    // Ends a measurement; reports when an interval is set and has passed since the last report.
    void Stop();
    // Writes text at level 1 with the job id to the default debug log; usable as a callback.
    static void DefaultLog(unsigned long long jobId, const char* text);

protected:
    // Sends a report to the sink or, without one, to the callback.
    void Report(const char* sinkText, const char* callbackText);

    bool started;
    LogCallback logCallback;
    unsigned printInterval;
    time_t lastPrint;
    std::string name;
    unsigned long long jobId;
    EvDebug* sink;
    EvDebug ownLog;
};

// Accumulates elapsed time over start/stop intervals and reports the total.
class CStopWatch : public CCounterBase {
public:
    explicit CStopWatch(EvDebug* sink = nullptr);
    // Stops without adding, then reports once more when there is anything to report.
    ~CStopWatch() override;

    // Starts a measurement unless one is running; the total stays.
    void Start();
    // Adds the time since Start to the total, then as CCounterBase::Stop.
    virtual void Stop();
    void Reset() override;
    // "ID [<name>], Total Time [<s>] Sec(s)" to the sink, "ID [<name>], Job Id [<id>], Total Time
    // [<s>] Sec(s)" to the callback; nothing for a total of 0.
    void Print() override;

    // The total in seconds; 0 without a frequency.
    double GetTime() const;
    // The total when it is not 0, else the ticks since the current start.
    uint64_t GetTotalTicks() const;
    uint64_t GetFrequency() const { return static_cast<uint64_t>(frequency.QuadPart); }
    CStopWatch& operator+=(const CStopWatch& other);

private:
    friend class CAverageCounter;

    _STOPWATCH_LARGE_INTEGER startTicks;
    _STOPWATCH_LARGE_INTEGER frequency;
    uint64_t totalTicks;
};

// Accumulates time and a number of samples and reports the average per sample.
class CAverageCounter : public CCounterBase {
public:
    explicit CAverageCounter(EvDebug* sink = nullptr);
    // Cancels, then reports once more when there is anything to report.
    ~CAverageCounter() override;

    void Start();
    // Counts one sample and stops the timing, then as CCounterBase::Stop.
    void Stop();
    // Counts samples samples and stops the timing, then as CCounterBase::Stop.
    void StopWithMultipleSample(unsigned samples);
    // Adds the watch's total and samples samples.
    void Add(const CStopWatch* watch, unsigned samples);
    CAverageCounter& operator+=(const CStopWatch& watch);
    CAverageCounter& operator+=(const CAverageCounter& other);
    void Reset() override;
    void Cancel() override;
    // "stat- ID [<name>], Samples [<n>], Time [<s>] Sec(s), Average [<s>] Sec/Sample" to the sink,
    // the same with "Job Id [<id>], " after the name to the callback; nothing without samples.
    void Print() override;

private:
    unsigned samples;
    CStopWatch watch;
};
