#pragma once
// Process-wide mutexes that live on the heap behind a pointer, created on first use (also by a
// static initializer that runs before the owner's), and the at-fork handling of such a mutex that
// a prepare handler holds across the fork.
#include <pthread.h>

// A new default mutex on the heap, or null with the error number in rc.
pthread_mutex_t* KwNewMutex(int& rc);

// The mutex in *slot, created when the slot is empty; when two threads create at once, one
// mutex wins and the other is discarded. Null with the error number in rc when none can be made.
pthread_mutex_t* KwSlotMutex(pthread_mutex_t** slot, int& rc);

// For a prepare handler: locks the mutex in *slot, when there is one, and returns it (null for an
// empty slot) for the parent and child handlers to release.
pthread_mutex_t* KwLockForFork(pthread_mutex_t** slot);

// For the parent and the child handler: unlocks what KwLockForFork returned (nothing for null).
// The child's only thread is the forking one, which holds it, so the child unlocks it like the
// parent; a plain mutex has no owner check that the child's new thread id could fail, and the
// sanitizers follow an unlock by the holder, unlike a mutex made anew over a held one. Allocates
// nothing. Returns the error number, 0 on success.
int KwUnlockAfterFork(pthread_mutex_t* held);
