#pragma once
// The TLS library's one-time set-up for the certificate layer, and the layer's diagnostics.
//
// Loading the library builds the one set-up object, which initialises the TLS library (error
// texts, algorithms and the "default" and "legacy" providers, without reading any system
// configuration file), feeds it extra entropy, creates the empty certificate cache, reads the
// layer's instance settings and registers the clean-up of each KwThread thread's error state.
// Unloading frees the cache; the layer's locks stay while certificate or key records are alive
// and go with the last of them.
//
// cccDebug writes a debug line when its level is at most the setting "SSL_DEBUGLEVEL" of section
// "EventManager" (1 when absent, 0 or without a focus), read at most every 30 seconds; cccError
// writes an error line. Both write through a handle on the process-wide debug log, one line at a
// time, and do nothing once the layer's locks are gone.
#include <cstdint>
#include <ctime>

#include "foundation/CJyError.h"
#include "foundation/KwExport.h"

class KwClntCertInit {
public:
    // Sets the layer up when it is not yet (see above).
    KwClntCertInit();
    // Removes the thread-end clean-up and frees the cache; the locks go now or with the last
    // live record.
    ~KwClntCertInit();
    KwClntCertInit(const KwClntCertInit&) = delete;
    KwClntCertInit& operator=(const KwClntCertInit&) = delete;

    // Hands the TLS library 32 random bytes, the process and user ids, the time of day and the
    // status of "/tmp". The bytes come from "/dev/urandom"; when it cannot be read whole they come
    // from a generator of the layer's own, seeded with the time, so that the process's rand()
    // sequence is not disturbed. Part of the set-up; also run by tests.
    static void addEntropy();

    // Test-only: the destructor's work on the process-wide set-up, and whether the layer's locks
    // exist.
    static void teardownForTest();
    static bool locksAliveForTest();
};

// The library's locking callback: locks (mode bit 1) or unlocks (mode bit 2) lock number n,
// whose mutex is made on first use; does nothing for a number out of range or without memory.
// The TLS library in use takes its own locks and never calls it.
void lock_cb(int mode, int n, const char* file, int line);
// The library's thread-id callback: pthread_self().
unsigned long id_cb();
// The thread-end callback: frees the ending thread's TLS library state. The argument is ignored.
void cleanupThreadCtx(void* ignored);
// The same for the calling thread, for callers that end threads of their own.
extern "C" KW_EXPORT void cccCleanupOpenSSLThreadCtx();

// Count live certificate and key records. A decrement that leaves both counts at 0 after the
// set-up object was destroyed removes the layer's locks.
void cccIncCertCnt();
void cccIncKeyCnt();
void cccDecCertCnt();
void cccDecKeyCnt();

void cccDebug(const char* function, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void cccError(const char* function, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The report of the certificate layer's exported entry points when one of them caught an
// exception: an error line through cccError.
struct CccEntryLog {
    void operator()(const char* entry, const char* description) const
    {
        cccError(entry, "Caught %s", description);
    }
};

// Empties the calling thread's TLS library error queue into one integer-family error of value
// 104. Its text joins every queued error, oldest first and without separators, as
// "<library text>:<data>[ <system-time notice> ] (<file>:<line>)", "NA" standing for a missing
// file; the notice follows a bad-certificate alert of the peer. An empty queue gives the empty
// text, still with value 104.
CJyError cccGetSSLErrors();

// Whether this process is the central management server / the bare-metal recovery server:
// never, in this library.
bool cccIsNS();
bool cccIsZorvelServer();

// Seams of the set-up and of cccDebug, for tests.
struct KwClntCertInitSeam {
    // The random device addEntropy reads ("/dev/urandom").
    static const char* randomDevice;
    // The clock of cccDebug's settings refresh (time()).
    static time_t (*now)(time_t*);
    // Forgets the cached debug level, so that the next cccDebug reads the setting.
    static void resetDebugLevel();
};
