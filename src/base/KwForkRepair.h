#pragma once
// What the child handlers of fork() tell ThreadSanitizer, in a build with it, about the locks they
// make anew in place; nothing in any other build.
//
// A child handler initialises again, in place, locks that threads of the parent may have used or
// held at the fork. The fork orders all of that before the child's only thread, but the sanitizer
// knows of no such order with the parent's other threads: it would take the handler's writes for
// races with their last use. So the child handlers run in a KwForkRepair scope (the at-fork
// gate's), whose memory accesses the sanitizer does not record, and a lock the forking thread
// itself held (the child's thread, as the sanitizer sees it) is given up to it by
// KwForkRepair::endHold before it is made anew. A lock that another thread of the parent held
// stays held by that thread as the sanitizer sees it: a child that goes on using such a lock
// instead of calling exec is not one the sanitizer can follow.
#include <pthread.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>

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

    // Ends every level of the calling thread's hold of mutex as the sanitizer sees it, for a mutex
    // the forking thread held at the fork and that the child makes anew, free.
    static void endHold(pthread_mutex_t* mutex)
    {
#if defined(__SANITIZE_THREAD__)
        __tsan_mutex_pre_unlock(mutex, __tsan_mutex_recursive_unlock);
        __tsan_mutex_post_unlock(mutex, __tsan_mutex_recursive_unlock);
#else
        (void)mutex;
#endif
    }
};
