// Members of the session whose own code comes with the transport. Each keeps the least
// behaviour that the session's lifecycle needs meanwhile.
#include "foundation/FXErrorUtil.h"
#include "session/KwNetwork.h"
#include "xdrgen/KwSession.h"

// stand-in: closes and deletes the back-end without sending the abort notice to the peer.
CJyError CKwNetwork::AbortConnection(kwsStatus& status, int, bool& timedOut)
{
    timedOut = false;
    KwCriticalSectionHold connection(m_connLock);
    m_debugLevel = m_debug.getDebugLevel();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "Aborting session with error : %d:%lu", static_cast<int>(status.errtype),
                         static_cast<unsigned long>(status.errnum));
    if (m_state != AUTHENTICATING && m_state != ATTACHED)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "This object is not in correct state to abort. Current State is %d",
                                       m_state);
    KwCriticalSectionHold backend(m_backendLock);
    m_state = CLOSED;
    if (m_backend != nullptr) {
        (void)m_backend->Disconnect();
        delete m_backend;
        m_backend = nullptr;
    }
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Connection aborted");
    return CJyError();
}
