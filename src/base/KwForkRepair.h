#pragma once
// What the child handlers of fork() tell ThreadSanitizer, in a build with it; nothing in any other
// build.
//
// A child handler makes anew, in place, locks and state that threads of the parent may have used
// at the fork. The fork orders all of that before the child's only thread, but the sanitizer knows
// of no such order with the parent's other threads and would take the handler's writes for races
// with their last use. So the at-fork gate runs the child handlers in a KwForkRepair scope, whose
// memory accesses the sanitizer does not record. The locks made anew stay, as the sanitizer sees
// them, as they were at the fork: one that another thread held still belongs to that thread, so a
// child that goes on using such a lock instead of calling exec is not one it can follow (the tests
// fork such children only while no other thread can hold a lock), and a recursive section that the
// forking thread held counts one level more for the child's thread.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

class KwForkRepair {
public:
    KwForkRepair()
    {
#if defined(__SANITIZE_THREAD__)
        __tsan_ignore_thread_begin();
#endif
    }
    ~KwForkRepair()
    {
#if defined(__SANITIZE_THREAD__)
        __tsan_ignore_thread_end();
#endif
    }
    KwForkRepair(const KwForkRepair&) = delete;
    KwForkRepair& operator=(const KwForkRepair&) = delete;
};
