/*
 * Times code with a microsecond counter built on the wall clock and reports the results.
 * CCounterBase holds the name, job id, started flag and reporting target. CStopWatch sums the
 * ticks between Start and Stop, and CAverageCounter wraps a CStopWatch and adds a sample count for
 * Print to divide by. Both derived Stop methods update their totals before calling
 * CCounterBase::Stop, which clears started and may call the virtual Print once the print interval
 * has passed.
 */
#include "base/CStopWatch.h"

#include <atomic>
#include <cstdio>

namespace {

const int64_t kTicksPerSecond = 1000000;

int SystemWallClock(struct timeval* now)
{
    return gettimeofday(now, nullptr);
}

time_t SystemSeconds()
{
    return time(nullptr);
}

// These are atomic so a test can swap a clock while other threads read it; every read loads the
// current pointer, so a swap takes effect at the next call.
std::atomic<int (*)(struct timeval*)> g_wallClock{SystemWallClock};
std::atomic<time_t (*)()> g_seconds{SystemSeconds};

}  // namespace

int QueryPerformanceFrequency(_STOPWATCH_LARGE_INTEGER* frequency)
{
    frequency->QuadPart = kTicksPerSecond;
    return 1;
}

int QueryPerformanceCounter(_STOPWATCH_LARGE_INTEGER* count)
{
    struct timeval now;
    if (g_wallClock.load()(&now) != 0)
        return 0;
    // Seconds and microseconds merge into one count: tv_sec 2 and tv_usec 500000 give 2,500,000
    // ticks.
    count->QuadPart = static_cast<int64_t>(now.tv_sec) * kTicksPerSecond + now.tv_usec;
    return 1;
}

void CCounterSetClocksForTesting(int (*wallClock)(struct timeval* now), time_t (*seconds)())
{
    g_wallClock = wallClock != nullptr ? wallClock : SystemWallClock;
    g_seconds = seconds != nullptr ? seconds : SystemSeconds;
}

CCounterBase::CCounterBase(EvDebug* sink)
    : started(false),
      logCallback(nullptr),
      printInterval(0),
      lastPrint(0),
      jobId(0),
      sink(sink),
      ownLog(nullptr)
{
}

CCounterBase::~CCounterBase() = default;

void CCounterBase::Init(const char* counterName, unsigned long long counterJobId)
{
    started = false;
    name = counterName != nullptr ? counterName : "";
    // A job id of 0 becomes all ones, 18446744073709551615.
    jobId = counterJobId != 0 ? counterJobId : ~0ULL;
    lastPrint = g_seconds.load()();
}

void CCounterBase::Reset()
{
    started = false;
}

void CCounterBase::Cancel()
{
    started = false;
}

void CCounterBase::EnableLogging(LogCallback callback, unsigned interval)
{
    logCallback = callback;
    printInterval = interval;
}

void CCounterBase::EnableLogging(EvDebug* logSink, unsigned interval)
{
    // Report checks the sink before the callback, so once a sink is set, a callback from the other
    // overload is ignored.
    sink = logSink;
    printInterval = interval;
}

void CCounterBase::EnableLogging(unsigned interval)
{
    sink = &ownLog;
    printInterval = interval;
}

void CCounterBase::EnableLogging()
{
    EnableLogging(0u);
}

void CCounterBase::Stop()
{
    if (!started)
        return;
    started = false;
    // Without a target, or with interval 0, Stop only ends the measurement.
    if ((sink == nullptr && logCallback == nullptr) || printInterval == 0)
        return;
    const time_t now = g_seconds.load()();
    // Example: with interval 10 and lastPrint 100, a Stop at 105 returns here; one at 110 prints
    // and moves lastPrint to 110.
    if (now - lastPrint < static_cast<time_t>(printInterval))
        return;
    // Without Init, lastPrint is still 0 from the constructor, so this Stop only starts the
    // interval and does not print.
    if (lastPrint != 0)
        Print();
    lastPrint = now;
}

void CCounterBase::DefaultLog(unsigned long long logJobId, const char* text)
{
    EvDebug log(nullptr);
    log.debugLvl(1, logJobId, "%s", text);
}

void CCounterBase::Report(const char* sinkText, const char* callbackText)
{
    // The callback gets its own text, which names the job id inside the message.
    if (sink != nullptr)
        sink->debugLvl(1, jobId, "%s", sinkText);
    else if (logCallback != nullptr)
        logCallback(jobId, callbackText);
}

CStopWatch::CStopWatch(EvDebug* sink) : CCounterBase(sink), totalTicks(0)
{
    startTicks.QuadPart = 0;
    // A frequency of 0 makes GetTime return 0 instead of dividing by it.
    if (!QueryPerformanceFrequency(&frequency))
        frequency.QuadPart = 0;
}

CStopWatch::~CStopWatch()
{
    started = false;
    Print();
}

void CStopWatch::Start()
{
    if (started)
        return;
    // If the clock read fails, started stays false and the following Stop adds nothing.
    if (QueryPerformanceCounter(&startTicks))
        started = true;
}

void CStopWatch::Stop()
{
    _STOPWATCH_LARGE_INTEGER now;
    // started is left true here so that CCounterBase::Stop, which clears it, still runs its
    // reporting check.
    if (started && QueryPerformanceCounter(&now))
        totalTicks += static_cast<uint64_t>(now.QuadPart - startTicks.QuadPart);
    CCounterBase::Stop();
}

void CStopWatch::Reset()
{
    totalTicks = 0;
    started = false;
}

double CStopWatch::GetTime() const
{
    if (frequency.QuadPart == 0)
        return 0.0;
    // Example: 1,500,000 ticks at 1,000,000 per second give 1.5 seconds.
    return static_cast<double>(totalTicks) / static_cast<double>(frequency.QuadPart);
}

uint64_t CStopWatch::GetTotalTicks() const
{
    if (totalTicks != 0)
        return totalTicks;
    _STOPWATCH_LARGE_INTEGER now;
    if (!QueryPerformanceCounter(&now))
        return 0;
    return static_cast<uint64_t>(now.QuadPart - startTicks.QuadPart);
}

CStopWatch& CStopWatch::operator+=(const CStopWatch& other)
{
    totalTicks += other.totalTicks;
    return *this;
}

void CStopWatch::Print()
{
    if (totalTicks == 0)
        return;
    const double seconds = GetTime();
    // Reports are cut to 1,024 characters.
    char sinkText[1025];
    char callbackText[1025];
    snprintf(sinkText, sizeof(sinkText), "ID [%s], Total Time [%f] Sec(s)", name.c_str(), seconds);
    snprintf(callbackText, sizeof(callbackText), "ID [%s], Job Id [%llu], Total Time [%f] Sec(s)", name.c_str(),
             jobId, seconds);
    Report(sinkText, callbackText);
}

// The inner watch has neither sink nor callback, so its own Stop and destructor never report; only
// this counter does.
CAverageCounter::CAverageCounter(EvDebug* sink) : CCounterBase(sink), samples(0), watch(nullptr) {}

CAverageCounter::~CAverageCounter()
{
    Cancel();
    Print();
}

void CAverageCounter::Start()
{
    if (started)
        return;
    watch.Start();
    started = true;
}

void CAverageCounter::Stop()
{
    StopWithMultipleSample(1);
}

void CAverageCounter::StopWithMultipleSample(unsigned count)
{
    samples += count;
    watch.Stop();
    CCounterBase::Stop();
}

void CAverageCounter::Add(const CStopWatch* other, unsigned count)
{
    // Only the other watch's finished total is added; a measurement it still has running is not
    // counted.
    watch.totalTicks += other->totalTicks;
    samples += count;
}

CAverageCounter& CAverageCounter::operator+=(const CStopWatch& other)
{
    Add(&other, 1);
    return *this;
}

CAverageCounter& CAverageCounter::operator+=(const CAverageCounter& other)
{
    watch.totalTicks += other.watch.totalTicks;
    samples += other.samples;
    return *this;
}

void CAverageCounter::Reset()
{
    samples = 0;
    watch.Reset();
    started = false;
}

void CAverageCounter::Cancel()
{
    watch.Cancel();
    started = false;
}

void CAverageCounter::Print()
{
    if (samples == 0)
        return;
    const double seconds = watch.GetTime();
    // samples is nonzero here: 3.0 seconds over 4 samples give 0.75 seconds per sample.
    const double average = seconds / samples;
    // Reports are cut to 1,023 characters.
    char sinkText[1024];
    char callbackText[1024];
    snprintf(sinkText, sizeof(sinkText), "stat- ID [%s], Samples [%d], Time [%f] Sec(s), Average [%f] Sec/Sample",
             name.c_str(), static_cast<int>(samples), seconds, average);
    snprintf(callbackText, sizeof(callbackText),
             "stat- ID [%s], Job Id [%llu], Samples [%d], Time [%f] Sec(s), Average [%f] Sec/Sample", name.c_str(),
             jobId, static_cast<int>(samples), seconds, average);
    Report(sinkText, callbackText);
}
