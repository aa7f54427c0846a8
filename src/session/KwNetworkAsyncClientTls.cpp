// The connecting side's TLS authentication in the asynchronous mode. The handshake runs without
// waiting, a socket event at a time; once it is done the key exchange of the blocking attach
// follows on the same channel, and the channel goes: the session's messages travel on the plain
// socket.
#include <string>

#include "foundation/FXErrorUtil.h"
#include "foundation/KwException.h"
#include "certs/KwClntCertIO.h"
#include "session/CSessionConnectionSocket.h"
#include "session/KwNetwork.h"
#include "session/KwnAuthShared.h"

using namespace kwnauth;

namespace {

const char* const kNoChannel = "SSL socket hasn't been initialized";

}  // namespace

CJyError CKwNetwork::NoClientTlsChannel(const char* function)
{
    m_lastEvent.SetLastEvMsgContainer(KWS_SC_SSLAUTH, "ss", m_remoteHostName.c_str(), kNoChannel);
    m_debug.Error(function, "%s", kNoChannel);
    return FXErrorUtil::ErrorWin32(FXLOC, 774, "%s", kNoChannel);
}

CJyError CKwNetwork::HandleClientSSLAuthentication_Stage1(int timeout)
{
    CCCSocket* channel = m_cacheVars != nullptr ? m_cacheVars->tlsSocket : nullptr;
    if (channel == nullptr)
        return NoClientTlsChannel(__FUNCTION__);

    CJyError error = RunTlsAuthStep(channel);
    if (TlsStepWouldBlock(error)) {
        error = PostReceive(0, KWN_OPMODE_NONE);
        if (error.IsError())
            return error.Push(FXLOC);
        return CJyError();
    }
    if (error.IsError()) {
        const std::string text = error.AsString();
        m_lastEvent.SetLastEvMsgContainer(KWS_SC_SSLAUTH, "ss", m_remoteHostName.c_str(), text.c_str());
        cccDestroySocket(channel);
        m_cacheVars->tlsSocket = nullptr;
        m_debug.Error(__FUNCTION__, "Error while SSL authentication - 1. [%s]", text.c_str());
        return error;
    }

    if (m_ioContext != nullptr) {
        IOContextHold hold(m_ioContext);
        m_ioContext->ulMsgType = IOContext::STEP_CLIENT_TLS2;
    }
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Completed SSL authentication in Stage 1");
    error = HandleClientSSLAuthentication_Stage2(timeout);
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError();
}

CJyError CKwNetwork::HandleClientSSLAuthentication_Stage2(int timeout)
{
    CCCSocket* channel = m_cacheVars != nullptr ? m_cacheVars->tlsSocket : nullptr;
    if (channel == nullptr)
        return NoClientTlsChannel(__FUNCTION__);

    CJyError error;
    try {
        error = SSLKeyExchange(m_cacheVars->clientName, m_cacheVars->hostName, channel, timeout, true);
    } catch (const KwException& exception) {
        error = FXErrorUtil::ErrorInt(FXLOC, 1, "%s(): %s", exception.func_name != nullptr ? exception.func_name : "",
                                      exception.message != nullptr ? exception.message : "");
    } catch (const CJyError& thrown) {
        error = thrown;
    }
    if (error.IsError())
        RecordSSLError(error);

    // The session's messages go on over the plain socket in its blocking mode; the channel never
    // closes the descriptor it is destroyed over.
    CSessionConnectionSocket* backend = dynamic_cast<CSessionConnectionSocket*>(m_backend);
    if (backend != nullptr)
        (void)backend->GetConnectedSocket().SetToBlocking();
    cccDestroySocket(channel);
    m_cacheVars->tlsSocket = nullptr;

    if (error.IsError())
        return error.Push(FXLOC);
    m_attachKind = 1;
    m_state = ATTACHED;
    if (m_ioContext != nullptr) {
        IOContextHold hold(m_ioContext);
        m_ioContext->eMode = KWN_OPMODE_ATTACHED;
    }
    return CJyError();
}
