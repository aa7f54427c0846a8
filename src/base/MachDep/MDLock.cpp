/*
 * Implements MDLock over either a named semaphore, for a non-empty name, or a local KwSemaphore,
 * both created with 1, plus C entry points that take the object as a handle. Each member body runs
 * through guarded, which turns any exception into that method's failure value and records -1 and
 * the failure's text. A timed-out set records ETIMEDOUT instead. is_set follows the latest
 * successful set or unset. Every C entry point but mdlock_getisset wraps its call in KwGuardEntry
 * and a catch of its own.
 */
#include "base/MachDep/MDLock.h"

#include <cerrno>
#include <exception>

#include "base/KwMonitor.h"
#include "base/KwNamedSemaphore.h"
#include "foundation/KwEntryGuard.h"
#include "foundation/KwException.h"
#include "log/EvDebug.h"

namespace {

const int kTimedOut = ETIMEDOUT;

// The text of a thrown failure: the exception's formatted text, a thrown string as it is.
std::string FailureText(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const KwException& e) {
        return e.formatError();
    } catch (const char* text) {
        return text != nullptr ? text : "";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown exception";
    }
}

}  // namespace

template <typename Result, typename Operation>
Result MDLock::guarded(const char* function, Result onFailure, Operation operation)
{
    try {
        return operation();
    } catch (...) {
        // errno is read before FailureText and the logging call run, since they may change it.
        int err = errno;
        last_error = -1;
        last_error_text = FailureText(std::current_exception());
        EvDebug().DebugLvl(function, 0, "MDLock failed %d:%s", err, last_error_text.c_str());
        return onFailure;
    }
}

MDLock::MDLock(const char* name)
    : local_semaphore(nullptr), named_semaphore(nullptr), is_set(false), last_error(0)
{
    // A failure here leaves both pointers null; set and unset then take their branch for a missing
    // semaphore and report failure.
    guarded("MDLock::MDLock(const char*)", 0, [&] {
        if (name != nullptr && *name != '\0')
            named_semaphore = new KwNamedSemaphore(name, 1, nullptr, false);
        else
            local_semaphore = new KwSemaphore(1);
        return 0;
    });
}

MDLock::~MDLock()
{
    delete named_semaphore;
    delete local_semaphore;
}

bool MDLock::set(unsigned int timeoutMs)
{
    // Cleared first so that a failure left by an earlier call does not outlive a success.
    last_error = 0;
    return guarded("bool MDLock::set(unsigned int)", false, [&] {
        bool taken = false;
        if (named_semaphore != nullptr)
            taken = named_semaphore->wait(static_cast<unsigned long>(timeoutMs));
        else if (local_semaphore != nullptr)
            taken = local_semaphore->wait(static_cast<unsigned long>(timeoutMs));
        else
            KW_THROW("MDLock::set", "Underlying semaphore hasn't been initialized yet.");
        if (!taken) {
            // A timeout is kept apart from a thrown failure: ETIMEDOUT here, -1 from guarded.
            last_error = kTimedOut;
            return false;
        }
        is_set = true;
        return true;
    });
}

int MDLock::unset()
{
    last_error = 0;
    return guarded("int MDLock::unset()", -1, [&] {
        if (named_semaphore != nullptr)
            named_semaphore->release(1);
        else if (local_semaphore != nullptr)
            local_semaphore->release(1);
        else
            KW_THROW("MDLock::unset", "Underlying semaphore hasn't been initialized yet.");
        is_set = false;
        return 0;
    });
}

MDLock* mdlock_create(const char* name)
{
    return KwGuardEntry("mdlock_create", nullptr, [&]() -> MDLock* {
        try {
            // The constructor catches its own failures, so this catch sees only what escapes it,
            // such as a failed allocation of the object itself.
            return new MDLock(name);
        } catch (...) {
            return nullptr;
        }
    });
}

void mdlock_destroy(MDLock* handle)
{
    KwGuardVoidEntry("mdlock_destroy", [&] {
        try {
            delete handle;
        } catch (...) {
            // The destructors report nothing; there is nothing to hand back here.
        }
    });
}

int mdlock_set(MDLock* handle, unsigned int timeoutMs)
{
    return KwGuardEntry("mdlock_set", 0, [&]() -> int {
        try {
            return handle != nullptr && handle->set(timeoutMs) ? 1 : 0;
        } catch (...) {
            return 0;
        }
    });
}

void mdlock_unset(MDLock* handle)
{
    KwGuardVoidEntry("mdlock_unset", [&] {
        try {
            if (handle != nullptr)
                handle->unset();
        } catch (...) {
            // unset reports its failures through the last error.
        }
    });
}

int mdlock_getisset(void* handle)
{
    // The only entry point without KwGuardEntry; it reads the flag through isSet and maps it to 1
    // or 0.
    return handle != nullptr && static_cast<MDLock*>(handle)->isSet() ? 1 : 0;
}

const char* mdlock_getlasterror(MDLock* handle)
{
    return KwGuardEntry("mdlock_getlasterror", nullptr, [&]() -> const char* {
        // An empty text reads as no error, so a caller gets null rather than an empty string.
        if (handle == nullptr || handle->getLastErrorText().empty())
            return nullptr;
        return handle->getLastErrorText().c_str();
    });
}
