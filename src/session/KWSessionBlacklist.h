#pragma once
// Which peer addresses may open a session with a listening process. Two address lists stand
// behind the answer: the machine's own interfaces that sessions must not use (the file
// "LocalInterfaceBlacklist.txt" of the base home directory, loaded once, never expiring), and the
// peers that failed authentication, each refused once it failed as often as the grace attempts
// allow and forgiven one failure per expiry period.
//
// Settings of section "Session", re-read at most once per 300 seconds (the session clock):
// "nEnableSessionBlacklist" (failed peers are counted only when set), "nEnableSessionBlacklistLogging"
// (lines also go to the dedicated log "Blacklist"), "nSessionBlacklistExpirationTimeout" (seconds,
// 3,600) and "nSessionBlacklistGraceAttempts" (3).
//
// Every operation may be called from several threads: the object's lock guards both lists and the
// one-time set-up, and is never held while a line is logged. Nothing fails or throws.
#include <atomic>
#include <ctime>

#include "foundation/CJyString.h"
#include "log/EvDebug.h"
#include "log/EvDebugFileInstance.h"
#include "net/JyIPAddr.h"
#include "net/JyIPAddrBlacklist.h"

class KwCriticalSectionH;

class CKWSessionBlacklist {
public:
    // Both lists empty, the logs not yet opened, every flag false, the settings not yet read.
    CKWSessionBlacklist();
    ~CKWSessionBlacklist();
    CKWSessionBlacklist(const CKWSessionBlacklist&) = delete;
    CKWSessionBlacklist& operator=(const CKWSessionBlacklist&) = delete;

    // Reads the four settings when none were read yet or more than 300 seconds have passed since
    // the last read, and hands the expiry and grace attempts to the failed-peer list.
    void ReadRegistrySettings();
    // ReadRegistrySettings, then once per object: opens the dedicated log and loads the local
    // interface list (a file that cannot be read leaves it empty; the loader logs why).
    void Initialize();

    // True when address is one of the machine's blacklisted interfaces (whatever the enabled
    // setting says), or, with the blacklist enabled, has failed as often as the grace attempts
    // allow within the decay. A refusal is logged with the address (and the reason of the
    // peer's last failure).
    bool IsSessionBlacklisted(const CJyIPAddr& address);
    // Counts one failure of address, keeping reason with it; does nothing while the blacklist
    // is not enabled.
    void AddSessionToBlacklist(const CJyIPAddr& address, const CJyString& reason);

    // A mark for callers; the blacklist itself never reads it.
    bool IsOutboundBlacklisted() const { return m_outboundBlacklisted; }
    void SetOutboundBlacklisted() { m_outboundBlacklisted = true; }
    void ClearOutboundBlacklisted() { m_outboundBlacklisted = false; }

    // Fields, in order.
    // The flags and the read time are written by whichever caller re-reads the settings.
    std::atomic<bool> m_initialized;
    std::atomic<time_t> m_settingsReadAt;
    std::atomic<bool> m_enabled;
    std::atomic<bool> m_logging;
    CJyIPAddrBlacklist m_sessionBlacklist;
    CJyIPAddrBlacklist m_localInterfaceBlacklist;
    KwCriticalSectionH* m_lock;
    std::atomic<bool> m_outboundBlacklisted;
    EvDebug m_debug;
    EvDebugFileInstance m_blacklistLogInstance;
    EvDebug m_blacklistLog;

private:
    // One level-2 line into the module log and, when logging is on, the dedicated log.
    void Log(const char* function, const char* format, ...) __attribute__((format(printf, 3, 4)));
};
