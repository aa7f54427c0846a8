// The legacy session's anti-chatter flag: the session object's operations under this class's
// names and its own process-wide ignore switch.
#include "session/kwsPreInstallMsgs.h"
#include "session/legacy/KWSessionDeprecated.h"

std::string KWSessionDeprecated::AntiChatterFlagLockName(const char* first, const char* second)
{
    return KwsAntiChatterFlagLockName(first, second);
}

void KWSessionDeprecated::refreshAntiChatterFlag()
{
    KwsRefreshAntiChatterFlag(bChatterFlagMember, bIgnoreChatterFlag.load());
}

bool KWSessionDeprecated::clearAntiChatterFlag()
{
    return KwsClearAntiChatterFlag("KWSession::clearAntiChatterFlag");
}

bool KWSessionDeprecated::waitOnAntiChatterFlag()
{
    return KwsWaitOnAntiChatterFlag("KWSession::waitOnAntiChatterFlag");
}

void KWSessionDeprecated::SetIgnoreAntiChatterFlag()
{
    KwsIgnoreAntiChatterFlag(bIgnoreChatterFlag, "static void KWSessionDeprecated::SetIgnoreAntiChatterFlag()");
}
