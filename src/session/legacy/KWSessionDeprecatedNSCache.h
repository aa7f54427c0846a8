#pragma once
// The process-wide answer the NexServe last gave for a challenge, shared by the client side
// (getClientPassword answers from it) and the server side (which offers the cached challenge again
// while it has not expired and empties the record when it draws a fresh one or an answer is
// refused). Every reader and writer holds KWSessionNSCacheLock() so that the three values change
// together.
#include <cstddef>
#include <ctime>

class KwCriticalSection;

// The challenge of the cached answer; empty: nothing cached.
extern char g_cachedNSChallenge[1024];
// The answer the NexServe gave for that challenge.
extern char g_cachedNSEncryptedChallenge[1024];
// -1 never expires, 0 not cached, else the time the record expires.
extern time_t g_cachedNSChallengeExpirationTime;

// The one lock of the three values above.
KwCriticalSection& KWSessionNSCacheLock();

// Texts that do not fit the record (1,024 characters or more) are never cached.
constexpr size_t kKWSessionNSCacheMaxText = sizeof g_cachedNSChallenge - 1;

// Empties the record (the answer is wiped). The caller holds the lock.
void KWSessionNSCacheClearLocked();
