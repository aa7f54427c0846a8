#pragma once
// A one-token lock with a time-out: process-local, or shared by every process of the machine
// that uses the same name (a named semaphore with one token in the lock directory).
//
// It has no owner and is not recursive: a second set() from the same thread waits for its
// time-out, and every unset() adds a token, held or not. Failures never leave set() or unset():
// they give false / -1 and are kept as the last error and its text. An object may be shared
// between threads; the flag and error fields belong to whichever thread called last.
#include <string>

#include "foundation/KwExport.h"

class KwNamedSemaphore;
class KwSemaphore;

class MDLock {
public:
    // A non-empty name joins or creates the named semaphore of that name with one token; null or
    // empty makes a process-local lock. A failure is logged and kept as the last error (-1); the
    // lock is then unusable and every set() fails.
    explicit MDLock(const char* name);
    // Destroys the semaphore; a held lock is not released first.
    ~MDLock();
    MDLock(const MDLock&) = delete;
    MDLock& operator=(const MDLock&) = delete;

    // Takes the token within timeoutMs milliseconds (2^31 or more waits without limit). false
    // on time-out (last error 110) or failure (last error -1, text kept, a debug line written).
    bool set(unsigned int timeoutMs);
    // Gives a token back: 0, or -1 on failure (as for set).
    int unset();

    // True after a successful set(), false after a successful unset().
    bool isSet() const { return is_set; }
    // 0 after a successful set() or unset(), 110 after a time-out, -1 after a failure.
    int getLastError() const { return last_error; }
    // The text of the last failure; a later success does not clear it.
    const std::string& getLastErrorText() const { return last_error_text; }

private:
    // Runs operation; a thrown failure becomes the last error and a debug line under function.
    template <typename Result, typename Operation>
    Result guarded(const char* function, Result onFailure, Operation operation);

    KwSemaphore* local_semaphore;
    KwNamedSemaphore* named_semaphore;
    bool is_set;
    int last_error;
    std::string last_error_text;
};

// Plain-function interface over an MDLock* handle. No exception leaves any of them.
extern "C" {
// A new lock (see MDLock), or null when it cannot be made.
KW_EXPORT MDLock* mdlock_create(const char* name);
// Deletes the lock; null is ignored.
KW_EXPORT void mdlock_destroy(MDLock* handle);
// 1 when set() took the token, 0 otherwise (also for null).
KW_EXPORT int mdlock_set(MDLock* handle, unsigned int timeoutMs);
// unset(); null is ignored.
KW_EXPORT void mdlock_unset(MDLock* handle);
// The is-set flag; 0 for null.
int mdlock_getisset(void* handle);
// The last failure's text, or null for a null handle or when there was none.
KW_EXPORT const char* mdlock_getlasterror(MDLock* handle);
}
