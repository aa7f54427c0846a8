// The TCP back-end's question to a host's communications daemon: which port does a service of
// that host listen on. One request and one reply over a short-lived session to the daemon's own
// port, in the form the daemon's protocol version understands.
#include <cstring>
#include <memory>

#include "foundation/FXErrorUtil.h"
#include "messages/NNMessageBase.h"
#include "msggen/NNSessionFields.h"
#include "session/CSessionConnectionSocket.h"
#include "session/KwNetwork.h"
#include "session/KwnRemotePort.h"
#include "xdrgen/KwSession.h"

namespace {

// Daemons from this version on understand the typed question.
constexpr unsigned int kTypedPortQuestionVersion = 4099;

// The XDR question: the service name in a 32-byte field, at most 31 characters and a NUL.
CJyError AskInXdr(CKwNetwork& daemon, const char* service, CSessionPort* port, int timeout, bool& timedOut)
{
    // Value-initialising zeroes the whole record, so the copied name always ends in a NUL and the
    // port fields start at 0.
    kwsRemotePortType request{};
    // A service name longer than the field allows is cut to fit, not rejected.
    strncpy(request.serviceName, service, sizeof request.serviceName - 1);
    kwsDatabuf_v2 body;
    // The request goes out as the raw bytes of the whole record, at its full size.
    body.setExternalBuffer(reinterpret_cast<char*>(&request), static_cast<unsigned>(sizeof request));
    CJyError error = daemon.SendXDRMessage(KWS_PM_ATTACH_REMOTE_PORT_REQ, &body, 0, timeout, timedOut);
    if (error.IsError())
        return error.Push(FXLOC);

    // The expected reply type goes in through the pointer, and whatever value it holds afterwards
    // is used to free the received message.
    unsigned long type = KWS_PM_ATTACH_REMOTE_PORT_RSP;
    kwsDatabuf_v2 replyBody;
    error = daemon.ReceiveXDRMessage(&type, &replyBody, nullptr, 0, timeout, timedOut);
    if (error.IsError())
        return error.Push(FXLOC);
    const kwsRemotePortType* reply = reinterpret_cast<const kwsRemotePortType*>(replyBody.getDataBuffer());
    // The port numbers are taken only from a reply that fills a whole record. A missing or shorter
    // body leaves port unchanged, and the call still returns success.
    if (reply != nullptr && replyBody.getValidLen() >= sizeof(kwsRemotePortType))
        KwnTakeRemotePortNumbers(port, reply->portNumber, reply->portNumber_v6, true);
    (void)daemon.FreeReceivedMessage(static_cast<uint32_t>(type), &replyBody);
    return CJyError();
}

// The typed question; the answer comes back in a message of the same type.
CJyError AskTyped(CKwNetwork& daemon, const char* service, CSessionPort* port, int timeout, bool& timedOut)
{
    namespace Q = NNSession::fields::RemotePortTypeReq;
    NNMessageBase request(NNSession::fields::kSubsystemIndex, Q::kMessageIndex);
    // The service name goes into its field of a request built for the session subsystem's port
    // question.
    request.setstring(Q::serviceName_field, Q::serviceName_slot, service, Q::kTagId, Q::serviceName_id);
    CJyError error = daemon.SendXMLMessage(request, 0, timeout, timedOut);
    if (error.IsError())
        return error.Push(FXLOC);

    // Unlike the XDR form, the typed reply is expected under the request's own tag.
    unsigned long type = Q::kTagId;
    NNMessageBase* received = nullptr;
    error = daemon.ReceiveXMLMessage(&type, received, nullptr, 0, timeout, timedOut);
    // Ownership is taken before the error check, so a message handed back alongside an error is
    // still deleted.
    std::unique_ptr<NNMessageBase> reply(received);
    if (error.IsError())
        return error.Push(FXLOC);
    // A null reply leaves port unchanged and still counts as success.
    if (reply != nullptr)
        KwnTakeRemotePortNumbers(port, *reply, true);
    return CJyError();
}

}  // namespace

// Opens a session to the daemon at the port named inside remoteHost and asks it for service's
// port. The question's form depends on the daemon's protocol version. The session is then
// disconnected, whether the question succeeded or failed.
CJyError CSessionConnectionSocket::LookupPortRemotely(const char* remoteHost, const char* service,
                                                      const char* localClient, CSessionPort* port, int timeout,
                                                      bool& timedOut)
{
    // Reset here so the caller sees only timeouts from this call's attach, send or receive.
    timedOut = false;
    m_debugLevel = m_debug.getDebugLevel();
    if (service == nullptr || port == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Bad arguments. RemoteService:[%s], RemotePort:[%s]",
                                       service != nullptr ? service : "", port != nullptr ? "Valid" : "NULL");

    CSessionPort daemonPort;
    // Only the daemon port component is taken from remoteHost. Event text from a failure is kept
    // in m_lastEvMsg.
    CJyError error = CKwNetwork::DemangleHostNameToComps(remoteHost, nullptr, nullptr, &daemonPort, m_lastEvMsg);
    if (error.IsError())
        return error.Push(FXLOC);

    // The unique_ptr frees the network object on every return, including an attach failure.
    std::unique_ptr<CKwNetwork> daemon(new CKwNetwork());
    error = daemon->Attach_RemotePort(remoteHost, daemonPort, localClient, timeout, timedOut);
    if (error.IsError())
        return error.Push(FXLOC);

    unsigned int version = 0;
    CJyError versionError = daemon->GetProtocolVersion(version);
    if (versionError.IsError()) {
        m_debug.DebugLvl(__FUNCTION__, -1, "Could not identify the protocol version being used. Msg:[%s].",
                         versionError.AsString().c_str());
        // An unknown version falls back to 0, which selects the XDR question.
        version = 0;
    }

    // For example, a daemon reporting 4098 gets the XDR question, and one reporting 4099 or later
    // gets the typed one.
    error = version < kTypedPortQuestionVersion ? AskInXdr(*daemon, service, port, timeout, timedOut)
                                                : AskTyped(*daemon, service, port, timeout, timedOut);

    // This is a separate flag so that a slow disconnect never overwrites whether the question
    // itself timed out.
    bool disconnectTimedOut = false;
    // The disconnect runs after both success and failure. Its error is only logged, at debug level
    // 1, and never replaces the question's result.
    CJyError closed = daemon->Disconnect(timeout, disconnectTimedOut);
    if (closed.IsError() && m_debugLevel > 0)
        m_debug.DebugLvl(__FUNCTION__, 1, "%s",
                         CJyString::Format("Disconnect failed : [{1}]. Ignoring.", CJyString(closed.AsString().c_str()))
                             .c_str());
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError();
}
