#pragma once
// The session module's clock: whole seconds since the epoch, 64 bits wide on every target. The
// idle, settings and identity windows read it, and the receive path's one-second waits sleep
// through it, so tests can move time instead of waiting.
#include <cstdint>

typedef int64_t (*KwnClockFn)();

// The current time in seconds.
int64_t KwnNow();
// Replaces the clock (null restores the system clock) and returns the one replaced.
KwnClockFn KwnSetClockForTest(KwnClockFn clock);

typedef void (*KwnSleepFn)(int milliseconds);

// Sleeps the calling thread (JYSLEEP unless a test replaced it).
void KwnSleepMs(int milliseconds);
// Replaces the sleep (null restores JYSLEEP) and returns the one replaced.
KwnSleepFn KwnSetSleepForTest(KwnSleepFn sleep);
