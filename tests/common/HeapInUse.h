#pragma once
// The bytes the process's heap has handed out and not taken back, for tests that check that a
// repeated operation keeps nothing: under a sanitizer its allocator's own count (its quarantine
// keeps freed blocks resident on purpose, so the resident size says nothing there), elsewhere the
// C library's (every arena's blocks in use, and the blocks it mapped on their own).
//
// The C library keeps up to seven freed blocks of each small size per thread for its next
// requests (its per-thread cache), and counts them as blocks in use: the count then grows as the
// cache fills, by up to some hundreds of KiB, with nothing kept by the program. It is exact only
// with that cache off (kExactHeapSetting in the environment at the process's start).
#include <signal.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/ChildRun.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's allocator interface; g++ ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace kwtest {

// The environment entry that turns the C library's per-thread cache off.
constexpr const char* kExactHeapSetting = "GLIBC_TUNABLES=glibc.malloc.tcache_count=0";

inline size_t HeapInUse()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// Whether HeapInUse counts exactly the blocks in use: under a sanitizer, or with the C library's
// per-thread cache turned off as kExactHeapSetting does (and nothing else in its settings).
inline bool HeapInUseIsExact()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    const char* tunables = getenv("GLIBC_TUNABLES");
    return tunables != nullptr && strcmp(tunables, strchr(kExactHeapSetting, '=') + 1) == 0;
#endif
}

// The name of what HeapInUse counts, for a test's output.
inline const char* HeapInUseSource()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return "the sanitizer allocator's bytes in use";
#else
    return "malloc's bytes in use";
#endif
}

// In the parent: runs the current case again in a fresh process with the C library's per-thread
// cache off and takes its outcome. A program with a host's signal state ignores SIGCHLD, which
// would reap the child before it is waited for: the default action stands while it runs.
inline void RunCaseWithExactHeap()
{
    struct sigaction child = {};
    struct sigaction before = {};
    child.sa_handler = SIG_DFL;
    sigemptyset(&child.sa_mask);
    sigaction(SIGCHLD, &child, &before);
    RunCaseInFreshProcess({kExactHeapSetting});
    sigaction(SIGCHLD, &before, nullptr);
}

}  // namespace kwtest

// The first statement of a case that reads HeapInUse: where the count is not exact, the case runs
// whole in a fresh process of its own test program with the C library's per-thread cache off, and
// this process takes its outcome.
#define KW_CASE_WITH_EXACT_HEAP()                      \
    do {                                               \
        if (!::kwtest::HeapInUseIsExact()) {           \
            ::kwtest::RunCaseWithExactHeap();          \
            return;                                    \
        }                                              \
    } while (0)
