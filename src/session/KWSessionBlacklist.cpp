/*
 * Implements the session blacklist and defines its single shared instance,
 * CKwNetwork::cn_blacklist. Both the check and the add first call Initialize, which re-reads the
 * settings once the window has passed and, on the first call only, opens the dedicated log and
 * loads the local interface list. Each list call runs under the object's lock, which is released
 * before Log writes a line.
 */
#include "session/KWSessionBlacklist.h"

#include <stdarg.h>
#include <stdio.h>

#include <string>

#include "base/KwSync.h"
#include "config/KWPI_Session.h"
#include "process/KwHostByName.h"
#include "session/KwNetwork.h"
#include "session/KwnClock.h"

namespace {

constexpr time_t kSettingsWindow = 300;

// Holds the object's lock for a scope.
class Hold {
public:
    explicit Hold(KwCriticalSectionH* lock) : m_lock(lock) { m_lock->enter(true); }
    ~Hold() { m_lock->leave(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    KwCriticalSectionH* m_lock;
};

std::string AddressText(const CJyIPAddr& address)
{
    CJyString text;
    address.GetAddressString(text);
    return text.c_str();
}

}  // namespace

CKWSessionBlacklist CKwNetwork::cn_blacklist;

CKWSessionBlacklist::CKWSessionBlacklist()
    : m_initialized(false), m_settingsReadAt(0), m_enabled(false), m_logging(false),
      m_lock(new KwCriticalSectionH), m_outboundBlacklisted(false), m_blacklistLog(&m_blacklistLogInstance)
{
}

CKWSessionBlacklist::~CKWSessionBlacklist()
{
    delete m_lock;
}

void CKWSessionBlacklist::ReadRegistrySettings()
{
    const time_t now = static_cast<time_t>(KwnNow());
    const time_t last = m_settingsReadAt.load();
    // last == 0 marks the first call. Example: with a read at 1000, a call at 1300 returns early
    // (300 ≤ 300) and one at 1301 reads again. Two threads past this check may both read the
    // settings.
    if (last != 0 && now - last <= kSettingsWindow)
        return;
    KWPI_Session session(0, 1);
    m_enabled = session.IsSessionBlacklistEnabled();
    m_logging = session.IsSessionBlacklistLoggingEnabled();
    const unsigned long expiry = session.getSessionBlacklistExpirationTimeout();
    const unsigned long grace = session.getSessionBlacklistGraceAttempts();
    {
        // The list reads both values while it decays entries under the lock.
        Hold hold(m_lock);
        m_sessionBlacklist.SetExpirationTime(static_cast<int>(expiry));
        m_sessionBlacklist.SetGraceAttempts(static_cast<unsigned>(grace));
    }
    // Stored only after the new values are in place, so a thread that sees the new time and skips
    // the read finds them already set.
    m_settingsReadAt = now;
}

void CKWSessionBlacklist::Initialize()
{
    ReadRegistrySettings();
    // Double-checked: the unlocked test spares every later call the lock, and the second test
    // under the lock stops two first callers from both loading the file.
    if (m_initialized.load())
        return;
    Hold hold(m_lock);
    if (m_initialized.load())
        return;
    m_blacklistLog.initialize(&m_blacklistLogInstance, EvDebug::getLogId("Blacklist"), 0, false, std::string());
    // A file that cannot be read leaves the list empty; the loader has logged why.
    KW_LoadLocalInterfaceBlacklist(m_localInterfaceBlacklist);
    // Set last and under the lock, so no caller sees true before the local list is loaded.
    m_initialized = true;
}

void CKWSessionBlacklist::Log(const char* function, const char* format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    // vsnprintf truncates at 1023 characters plus the terminator, so a long address or reason
    // shortens the line instead of overflowing it.
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    // The finished line goes in as a %s argument, so percent signs already formatted into it are
    // not expanded a second time.
    m_debug.DebugLvl(function, 2, "%s", line);
    if (m_logging.load())
        m_blacklistLog.DebugLvl(function, 2, "%s", line);
}

bool CKWSessionBlacklist::IsSessionBlacklisted(const CJyIPAddr& address)
{
    Initialize();
    const std::string text = AddressText(address);
    bool listed = false;
    {
        Hold hold(m_lock);
        // The local list is consulted before the enabled flag, which is why the flag cannot exempt
        // the machine's own interfaces.
        listed = m_localInterfaceBlacklist.IsAddressBlacklisted(address, nullptr, nullptr);
    }
    if (listed) {
        Log(__FUNCTION__, "Address %s is locally blacklisted", text.c_str());
        return true;
    }
    if (!m_enabled.load())
        return false;
    CJyString reason;
    {
        Hold hold(m_lock);
        listed = m_sessionBlacklist.IsAddressBlacklisted(address, &reason, nullptr);
    }
    if (!listed)
        return false;
    Log(__FUNCTION__, "Address %s(%s) is in the session blacklist", text.c_str(), reason.c_str());
    return true;
}

void CKWSessionBlacklist::AddSessionToBlacklist(const CJyIPAddr& address, const CJyString& reason)
{
    Initialize();
    if (!m_enabled.load())
        return;
    Log(__FUNCTION__, "Adding address %s(%s) to the session blacklist", AddressText(address).c_str(), reason.c_str());
    // The lock is held to the end of the method, after the log line has already been written
    // without it.
    Hold hold(m_lock);
    // The list never fails to count an address; whatever it reports changes nothing here.
    m_sessionBlacklist.AddAddressToBlacklist(address, reason);
}
