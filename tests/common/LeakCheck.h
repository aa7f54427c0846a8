#pragma once
// Asks LeakSanitizer, when the program runs under it, for the memory that nothing points to any
// more. Elsewhere there is nothing to ask: the answer is always yes, and nothing is checked.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace kwtest {

// True unless LeakSanitizer finds unreachable memory now; it prints what it found.
inline bool NoLeaksSoFar()
{
#if defined(__SANITIZE_ADDRESS__)
    return __lsan_do_recoverable_leak_check() == 0;
#else
    return true;
#endif
}

// Runs LeakSanitizer's check of the whole program now, as it would run at exit, and leaves none to
// run at exit: a leak found prints its report and ends the program with the sanitizer's exit code.
// For a program whose way out another process waits for on the clock, so that the check does not
// count against that wait. Memory lost after this call goes unchecked.
inline void CheckLeaksNowInsteadOfAtExit()
{
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
}

}  // namespace kwtest
