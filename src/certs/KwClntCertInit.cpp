/*
 * A namespace-scope KwClntCertInit object runs setUp while the library is being initialised and
 * tearDown when it is destroyed. setUp initialises OpenSSL without reading a configuration file,
 * loads the "default" and "legacy" providers, creates ssl_lock and a lock array whose slots start
 * empty, adds entropy, and prepares the cache and the instance registry. ssl_lock guards the
 * record counters, static_cleanup, the debug log handle and the filling of array slots. When
 * certificate or key records outlive tearDown, static_cleanup passes the freeing of the locks to
 * the decrement that brings both counts to zero. Once ssl_lock is gone, SslLockGuard holds nothing
 * and the log writers stay silent.
 */
#include "certs/KwClntCertInit.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <new>
#include <random>
#include <string>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "base/KwMonitor.h"
#include "base/KwThread.h"
#include "base/KWPI_Focus.h"
#include "config/KWPlatformInfo.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/KwEntryGuard.h"
#include "log/EvDebug.h"
#include "certs/KwClntCertSPP.h"
#include "certs/KwClntCertStore.h"

// Both seams default to the real device and clock; tests replace them.
const char* KwClntCertInitSeam::randomDevice = "/dev/urandom";
time_t (*KwClntCertInitSeam::now)(time_t*) = &time;

namespace {

KwCriticalSection* ssl_lock = nullptr;
KwCriticalSection** ssl_lock_arr = nullptr;
int32_t ssl_lock_arr_size = 0;
// Live record counts; together with static_cleanup they decide when finishCleanup runs.
int32_t cert_cnt = 0;
int32_t key_cnt = 0;
bool static_cleanup = false;
EvDebug* dbg = nullptr;
// The providers the set-up loaded; unloaded with the locks.
OSSL_PROVIDER* defaultProvider = nullptr;
OSSL_PROVIDER* legacyProvider = nullptr;
// Read and written by every thread that logs; a stale value only delays a level change.
std::atomic<int32_t> last_time{0};
std::atomic<int32_t> reg_level{1};

const char kBadCertificateNotice[] =
    " ****** PLEASE VERIFY IF SYSTEM TIME IS CORRECT ON SOURCE AND DESTINATION MACHINES ****** ";

// Deletes each slot of the array (empty slots are null), then the array and ssl_lock. Callers run
// it outside any SslLockGuard, because it deletes the lock that a guard would leave.
void finishCleanup()
{
    if (ssl_lock_arr != nullptr) {
        for (int32_t i = 0; i < ssl_lock_arr_size; ++i)
            delete ssl_lock_arr[i];
        delete[] ssl_lock_arr;
        ssl_lock_arr = nullptr;
    }
    ssl_lock_arr_size = 0;
    delete ssl_lock;
    ssl_lock = nullptr;
    // Unloads legacy before default, the reverse of the loading order.
    for (OSSL_PROVIDER** provider : {&legacyProvider, &defaultProvider}) {
        if (*provider != nullptr)
            OSSL_PROVIDER_unload(*provider);
        *provider = nullptr;
    }
}

// Holds ssl_lock for a scope; holds nothing once the locks are gone.
class SslLockGuard {
public:
    // Keeps its own copy of the pointer, so the destructor leaves the same lock it entered.
    SslLockGuard() : lock(ssl_lock)
    {
        if (lock != nullptr)
            lock->enter(true);
    }
    ~SslLockGuard()
    {
        if (lock != nullptr)
            lock->leave();
    }
    SslLockGuard(const SslLockGuard&) = delete;
    SslLockGuard& operator=(const SslLockGuard&) = delete;
    bool held() const { return lock != nullptr; }

private:
    KwCriticalSection* lock;
};

void decrement(int32_t& counter)
{
    // The counts are checked under the lock, but finishCleanup runs only after the guard's scope
    // has ended.
    bool finish;
    {
        SslLockGuard guard;
        --counter;
        finish = static_cleanup && cert_cnt == 0 && key_cnt == 0;
    }
    if (finish)
        finishCleanup();
}

// The level below which cccDebug writes: the setting, re-read when 30 seconds have passed.
int32_t debugLevel()
{
    int32_t now = static_cast<int32_t>(KwClntCertInitSeam::now(nullptr));
    // The sum is widened to 64 bits so that last_time + 30 cannot overflow. Example: with
    // last_time 1000, a clock of 1030 returns the cached level and 1031 reads the setting again.
    if (static_cast<int64_t>(now) <= static_cast<int64_t>(last_time.load()) + 30)
        return reg_level.load();
    int32_t level = 1;
    const char* focus = KWPI_Focus::getFocus();
    // Without a focus the setting is never read. A stored 0 also leaves the level at 1.
    if (focus != nullptr && *focus != '\0') {
        KWPlatformInfo info;
        unsigned long value = 0;
        std::string name = std::string("SSL") + "_DEBUGLEVEL";
        if (info.getNumber("EventManager", name.c_str(), &value) && value != 0)
            level = static_cast<int32_t>(value);
    }
    reg_level.store(level);
    last_time.store(now);
    return level;
}

// The log handle is created on first use under the lock. If allocation fails the message is
// dropped and the next call tries again.
void write(int level, const char* function, const char* format, va_list args)
{
    SslLockGuard guard;
    if (!guard.held())
        return;
    if (dbg == nullptr)
        dbg = new (std::nothrow) EvDebug(nullptr);
    if (dbg != nullptr)
        dbg->handleMsgEventDebug_NEW(level, function, 0, -1, 0, nullptr, format, args);
}

void setUp()
{
    // A nonzero array size marks the set-up as already done.
    if (ssl_lock_arr_size != 0)
        return;
    // No system configuration file may change how the layer behaves.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                         OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CONFIG,
                     nullptr);
    ssl_lock = new KwCriticalSection();
    ssl_lock_arr_size = CRYPTO_num_locks();
    // The () zeroes every slot; lock_cb creates each mutex on first use.
    ssl_lock_arr = new KwCriticalSection*[ssl_lock_arr_size]();
    // Both providers: "legacy" keeps keys under the older PBES1 ciphers readable, and loading
    // it explicitly would otherwise leave the default context without the "default" one.
    defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
    if (defaultProvider == nullptr)
        cccError("KwClntCertInit::KwClntCertInit()", "Couldn't load the default provider");
    legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
    if (legacyProvider == nullptr)
        cccError("KwClntCertInit::KwClntCertInit()", "Couldn't load the legacy provider");
    // Drops errors left by a failed provider load, so that a later cccGetSSLErrors on this thread
    // does not report them.
    ERR_clear_error();
    KwClntCertInit::addEntropy();
    cccInitCache();
    cccLoadInstanceRegistry();
    KwThread::addAtExitCB(cleanupThreadCtx, nullptr);
}

void tearDown()
{
    KwThread::delAtExitCB(cleanupThreadCtx, nullptr);
    cccFreeCache();
    bool finish;
    {
        SslLockGuard guard;
        finish = cert_cnt == 0 && key_cnt == 0;
        // Records are still alive, so only the log handle goes now; the lock stays for their
        // decrements.
        if (!finish) {
            delete dbg;
            dbg = nullptr;
            static_cleanup = true;
        }
    }
    // No records remain, so everything is freed here, outside the guard.
    if (finish) {
        delete dbg;
        dbg = nullptr;
        finishCleanup();
    }
}

KwClntCertInit static_init;

}  // namespace

KwClntCertInit::KwClntCertInit()
{
    setUp();
}

KwClntCertInit::~KwClntCertInit()
{
    tearDown();
}

void KwClntCertInit::addEntropy()
{
    struct {
        unsigned char random[32];
        pid_t pid;
        uid_t uid;
        struct timeval tv;
        struct stat tmp;
    } record;
    // Zeroes the padding and the stat record, so fields that a failed stat leaves untouched add
    // only zeros.
    memset(&record, 0, sizeof record);

    ssize_t got = -1;
    int fd = open(KwClntCertInitSeam::randomDevice, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        got = read(fd, record.random, sizeof record.random);
        close(fd);
    }
    // A failed open, a failed read (-1) and a short read all fall back to the generator.
    if (got != static_cast<ssize_t>(sizeof record.random)) {
        std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(time(nullptr)));
        for (unsigned char& byte : record.random)
            byte = static_cast<unsigned char>(generator() & 0xFF);
    }
    record.pid = getpid();
    record.uid = getuid();
    gettimeofday(&record.tv, nullptr);
    stat("/tmp", &record.tmp);
    // Credits the whole record size, in bytes, as entropy.
    RAND_add(&record, sizeof record, static_cast<double>(sizeof record));
}

void KwClntCertInit::teardownForTest()
{
    tearDown();
}

bool KwClntCertInit::locksAliveForTest()
{
    return ssl_lock != nullptr && ssl_lock_arr != nullptr;
}

void KwClntCertInitSeam::resetDebugLevel()
{
    last_time.store(0);
    reg_level.store(1);
}

void lock_cb(int mode, int n, const char*, int)
{
    if (ssl_lock_arr == nullptr || n < 0 || n >= ssl_lock_arr_size)
        return;
    KwCriticalSection* lock = ssl_lock_arr[n];
    // The slot is read without the lock, then checked again under ssl_lock, so that two threads
    // never both create its mutex. If allocation fails the slot stays null and the call does
    // nothing.
    if (lock == nullptr) {
        SslLockGuard guard;
        if (ssl_lock_arr[n] == nullptr)
            ssl_lock_arr[n] = new (std::nothrow) KwCriticalSection();
        lock = ssl_lock_arr[n];
    }
    if (lock == nullptr)
        return;
    if (mode & CRYPTO_LOCK)
        lock->enter(true);
    else if (mode & CRYPTO_UNLOCK)
        lock->leave();
}

unsigned long id_cb()
{
    return static_cast<unsigned long>(pthread_self());
}

void cleanupThreadCtx(void*)
{
    OPENSSL_thread_stop();
}

void cccCleanupOpenSSLThreadCtx()
{
    KwGuardVoidEntry("cccCleanupOpenSSLThreadCtx", [&] {
        OPENSSL_thread_stop();
    }, CccEntryLog());
}

void cccIncCertCnt()
{
    SslLockGuard guard;
    ++cert_cnt;
}

void cccIncKeyCnt()
{
    SslLockGuard guard;
    ++key_cnt;
}

void cccDecCertCnt()
{
    decrement(cert_cnt);
}

void cccDecKeyCnt()
{
    decrement(key_cnt);
}

void cccDebug(const char* function, int level, const char* format, ...)
{
    // Example: with a setting of 1, a call at level 2 is dropped and a call at level 1 is written.
    if (level > debugLevel())
        return;
    va_list args;
    va_start(args, format);
    // Every debug line is written at level 1, whatever level the caller passed; cccError writes at
    // -1.
    write(1, function, format, args);
    va_end(args);
}

void cccError(const char* function, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    write(-1, function, format, args);
    va_end(args);
}

CJyError cccGetSSLErrors()
{
    std::string text;
    const char* file = nullptr;
    int line = 0;
    const char* data = nullptr;
    int flags = 0;
    unsigned long code;
    // Pops entries oldest first. The data text is used only when the flags mark it as a string.
    while ((code = ERR_get_error_all(&file, &line, nullptr, &data, &flags)) != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += buffer;
        text += ":";
        if (data != nullptr && (flags & ERR_TXT_STRING) != 0)
            text += data;
        if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_SSLV3_ALERT_BAD_CERTIFICATE)
            text += kBadCertificateNotice;
        text += " (";
        text += file != nullptr && *file != '\0' ? file : "NA";
        text += ":" + std::to_string(file != nullptr && *file != '\0' ? line : 0) + ")";
    }
    // "%s" keeps percent signs inside the library texts from being read as format directives.
    return FXErrorUtil::ErrorInt(FXLOC, 104, "%s", text.c_str());
}

bool cccIsNS()
{
    return false;
}

bool cccIsZorvelServer()
{
    return false;
}
