#pragma once
// The process-wide message lists of the anti-chatter and pre-install rules. The constant tables
// are loaded into the maps once per process by CKwNetwork::InitPreInstallMessages (the first
// session's initialization); afterwards the maps are only read, without a lock. The names serve
// readability only: the rules look at the message type alone, and the keys are XDR message types
// and typed-message tag ids alike.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

class KwCriticalSectionH;

struct KwsNamedMessage {
    uint32_t type;
    const char* name;
};

// Messages allowed in anti-chatter mode (27 rows, 22 types).
extern const KwsNamedMessage AntiChatterMsg[];
extern const size_t AntiChatterMsgCount;
// Messages allowed in pre-install mode and over connections authenticated with built-in
// certificates (261 rows, 254 types).
extern const KwsNamedMessage PreInstallMsg[];
extern const size_t PreInstallMsgCount;

// Built from the tables; a later row of a type replaces the name of an earlier one.
extern std::map<uint32_t, const char*> MapAntiChatterMsg;
extern std::map<uint32_t, const char*> MapPreInstallMsg;
// The maps are built.
extern std::atomic<bool> bPreMessagesInited;
// Guards the one-time build of the maps.
KwCriticalSectionH& lockPreMessages();

// The anti-chatter flag's operations, one body for both session classes; function is the name
// under which the caller's log lines appear.
// "nChatterFlagGlobalLock" + first + second, each appended only when not null.
std::string KwsAntiChatterFlagLockName(const char* first, const char* second);
// With a focused instance, flag becomes true exactly when Session/nChatterFlag reads non-zero and
// ignore is false; without one it is left as it is.
void KwsRefreshAntiChatterFlag(bool& flag, bool ignore);
// Writes 0 to Session/nChatterFlag and puts one unit into the instance's named semaphore; false,
// writing nothing, without a focused instance.
bool KwsClearAntiChatterFlag(const char* function);
// Blocks while Session/nChatterFlag is 1 (other values return at once), re-reading it at least
// once a minute, then passes the semaphore's unit on; false without a focused instance.
bool KwsWaitOnAntiChatterFlag(const char* function);
// Sets ignore and logs that this process ignores Session/nChatterFlag.
void KwsIgnoreAntiChatterFlag(std::atomic<bool>& ignore, const char* function);
