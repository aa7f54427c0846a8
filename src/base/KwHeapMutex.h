#pragma once
// Process-wide mutexes that live on the heap behind a pointer, created on first use, so that a
// forked child can make a fresh one of one that stays locked for ever.
#include <pthread.h>

// A new default mutex on the heap, or null with the error number in rc.
pthread_mutex_t* KwNewMutex(int& rc);

// The mutex in *slot, created when the slot is empty; when two threads create at once, one
// mutex wins and the other is discarded. Null with the error number in rc when none can be made.
pthread_mutex_t* KwSlotMutex(pthread_mutex_t** slot, int& rc);

// Initializes the mutex in *slot again in place, without unlocking or destroying it (a child
// after fork() abandons the lock its prepare handler took), and allocates nothing; an empty slot
// gets a new mutex. Returns the error number, 0 on success.
int KwReplaceMutex(pthread_mutex_t** slot);
