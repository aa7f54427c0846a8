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
