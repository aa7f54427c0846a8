#pragma once
// Asks LeakSanitizer, when the program runs under it, for the memory that nothing points to any
// more. Elsewhere there is nothing to ask and the answer is always yes.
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

}  // namespace kwtest
