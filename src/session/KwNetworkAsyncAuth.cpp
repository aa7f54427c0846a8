// Authentication in the asynchronous mode: the challenge-and-response steps of both sides, the
// steps that end it in ATTACHED or in failure, and the server's first TLS stage. Each step does
// one exchange and posts the next transfer; the driver calls the next step when it completed.
#include <cstring>
#include <memory>
#include <string>

#include "crypto/KWEncrypt.h"
#include "foundation/FXErrorUtil.h"
#include "messages/NNMessageBase.h"
#include "msggen/NNSessionFields.h"
#include "certs/KwClntCertIO.h"
#include "session/KwNetwork.h"
#include "session/KwnAuthShared.h"
#include "session/KwnChallenge.h"
#include "session/KwnClock.h"
#include "xdrgen/KwSession.h"

using namespace kwnauth;

namespace {

// A challenge buffer holds the longest cached challenge.
constexpr unsigned kChallengeBuffer = 1024;

// The completed operation was a send.
bool Sent(IOContext* context)
{
    // The flag is read under the context's hold, and only the value 1 counts as a send.
    IOContextHold hold(context);
    return context->bSend == 1;
}

CJyError IncompleteMessage()
{
    // Used when a message arrived without the fields the step needs.
    return FXErrorUtil::ErrorWin32(FXLOC, 774, "%s", "Incomplete authentication message");
}

}  // namespace

CJyError CKwNetwork::PostAuthenticateFail(int timeout)
{
    // The refusal is sent without a body and with header flags 0.
    NNMessageBase fail(NNSession::fields::kSubsystemIndex, NNSession::fields::AuthenticateFail::kMessageIndex);
    return PostMessage(fail, KWS_PM_AUTHENTICATE_FAIL, nullptr, 0, timeout);
}

void CKwNetwork::TraceAuthenticateRequest(const char* function)
{
    // Only traced above level 10; the label follows m_sessionMode, with 1 meaning pre-install.
    if (m_debugLevel <= 10)
        return;
    m_debug.DebugLvl(function, 11, "%s",
                     CJyString::Format("Recd {1} auth req from [{2}:{3}]",
                                       CJyString(m_sessionMode == 1 ? "pre-Install" : "Non pre-install"),
                                       CJyString(m_remoteHostName.c_str()), CJyString(m_remoteClientName.c_str()))
                         .c_str());
}

void CKwNetwork::TakePeerPadding(const NNMessageBase& request, const char* function)
{
    namespace AQ = NNSession::fields::AuthenticateRequest;
    // The peer is not authenticated yet: it may switch padding off or make it smaller, but never
    // make every later message of the session as large as it likes.
    const long long limit =
        request.getint64(AQ::minMsgSizeBeforePadding_slot, AQ::kTagId, AQ::minMsgSizeBeforePadding_id);
    // Each value is checked by itself, so one can be taken while the other is refused. Example: a
    // limit of -1 is only logged at level 1 and the old limit stays in place.
    const long long size = request.getint64(AQ::smallMsgPaddingSize_slot, AQ::kTagId, AQ::smallMsgPaddingSize_id);
    if (limit >= 0 && limit <= kMaxPeerPadding)
        m_paddingLimit = static_cast<uint32_t>(limit);
    else if (m_debugLevel > 0)
        m_debug.DebugLvl(function, 1, "Ignoring padding limit %lld of [%s]", limit, m_remoteHostName.c_str());
    if (size >= 0 && size <= kMaxPeerPadding)
        m_paddingSize = static_cast<uint32_t>(size);
    else if (m_debugLevel > 0)
        m_debug.DebugLvl(function, 1, "Ignoring padding size %lld of [%s]", size, m_remoteHostName.c_str());
}

// ---- The connecting side

CJyError CKwNetwork::HandleClientAuthenticateRequest(kwsHostProtocolHeader&, unsigned long, kwsDatabuf_v2*,
                                                     NNMessageBase*, int timeout)
{
    // The completion of this side's request is taken as the time to post the receive of the peer's
    // response.
    CJyError error = PostMessageReceive(KWS_PM_AUTHENTICATE_RSP, timeout);
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError();
}

CJyError CKwNetwork::HandleClientAuthenticateResponse(kwsHostProtocolHeader&, unsigned long messageType,
                                                      kwsDatabuf_v2* body, NNMessageBase* message, int timeout)
{
    namespace AR = NNSession::fields::AuthenticateResponse;
    if (m_ioContext == nullptr)
        return CJyError();
    // When the completion is for the answer this side sent, the receive of the success notice is
    // posted.
    if (Sent(m_ioContext)) {
        CJyError error = PostMessageReceive(KWS_PM_AUTHENTICATE_SUCCESS, timeout);
        if (error.IsError())
            return error.Push(FXLOC);
        return CJyError();
    }

    std::string challenge;
    bool complete = false;
    // In XML mode a present message counts as complete whatever its fields hold; in XDR mode only
    // a non-null challenge makes it complete.
    if (m_xmlMode) {
        if (message != nullptr) {
            m_remoteClientName =
                message->getstringByRef(AR::clientName_field, AR::clientName_slot, AR::kTagId, AR::clientName_id);
            challenge = message->getstringByRef(AR::challenge_field, AR::challenge_slot, AR::kTagId, AR::challenge_id);
            complete = true;
        }
    } else {
        const kwsAuthenticateResponse* response =
            body != nullptr ? reinterpret_cast<const kwsAuthenticateResponse*>(body->getDataBuffer()) : nullptr;
        if (response != nullptr && response->clientName != nullptr)
            m_remoteClientName = response->clientName;
        if (response != nullptr && response->challenge != nullptr) {
            challenge = response->challenge;
            complete = true;
        }
        // The body is given back before completeness is checked, so it is returned in both cases;
        // a type of 0 is given back as KWS_PM_AUTHENTICATE_RSP.
        GiveBodyBack(messageType != 0 ? messageType : KWS_PM_AUTHENTICATE_RSP, body);
    }
    if (!complete) {
        (void)PostAuthenticateFail(timeout);
        return IncompleteMessage();
    }
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("Challenge: '{1}'", CJyString(challenge.c_str())).c_str());

    KWEncrypt encrypt;
    // The answer is derived from the password that StartClientChallenge left in the attach
    // context, together with the peer's challenge.
    char* answer = encrypt.encryptChallengeWithPassword(AttachContext().password.c_str(), challenge.c_str());
    if (answer == nullptr) {
        CJyError sent = PostAuthenticateFail(timeout);
        m_lastEvent.SetLastEvMsgContainer(KWS_SC_AUTHENCRYPT, "ss", "", m_remoteHostName.c_str());
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Error encrypting challenge. Sending AuthFail to other side: %s",
                                       sent.IsError() ? sent.AsString().c_str() : "");
    }

    NNMessageBase typed(NNSession::fields::kSubsystemIndex, AR::kMessageIndex);
    if (m_xmlMode)
        typed.setstring(AR::challenge_field, AR::challenge_slot, answer, AR::kTagId, AR::challenge_id);
    // The reply carries an empty client name in XDR mode; in XML mode no client name is set at
    // all.
    char noName[1] = "";
    kwsAuthenticateResponse response;
    response.challenge = answer;
    response.clientName = noName;
    kwsDatabuf_v2 reply;
    reply.setExternalBuffer(reinterpret_cast<char*>(&response), static_cast<uint32_t>(sizeof response));
    CJyError error = PostMessage(typed, KWS_PM_AUTHENTICATE_RSP, &reply, 0, timeout);
    // The post copied the message into the context.
    encrypt.freeEncryptedBuffer(answer);
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError();
}

CJyError CKwNetwork::HandleClientAuthenticateSuccess(kwsHostProtocolHeader&, unsigned long, kwsDatabuf_v2*,
                                                     NNMessageBase*)
{
    // Only the completion of a receive, meaning the peer's success notice, ends the attach; the
    // completion of a send is ignored.
    if (m_ioContext == nullptr || Sent(m_ioContext))
        return CJyError();
    m_state = ATTACHED;
    // Only this connecting side sets m_attachKind; the accepting side leaves it unchanged.
    m_attachKind = 1;
    IOContextHold hold(m_ioContext);
    m_ioContext->eMode = KWN_OPMODE_ATTACHED;
    return CJyError();
}

CJyError CKwNetwork::HandleClientAuthenticateFail(kwsHostProtocolHeader&, unsigned long messageType,
                                                  kwsDatabuf_v2* body, NNMessageBase*)
{
    // The event is recorded and the body given back only when a refusal or abort was received; a
    // completed send of one goes straight to the failure below.
    if (m_ioContext != nullptr && !Sent(m_ioContext)) {
        if (m_debugLevel > 0)
            m_debug.DebugLvl(
                __FUNCTION__, 1, "%s",
                CJyString::Format("Received unexpected message ({1}) as auth response",
                                  CJyString(messageType == KWS_PM_AUTHENTICATE_FAIL ? "AuthFail" : "Abort"))
                    .c_str());
        m_lastEvent.SetLastEvMsgContainer(KWS_SC_AUTHSERVERFAIL, "ss", "", m_remoteHostName.c_str());
        GiveBodyBack(messageType, body);
    }
    const std::string connection = GetConnectionStr();
    // In every case the attach ends through FailAuthentication.
    return FailAuthentication(
        FXErrorUtil::ErrorWin32(FXLOC, 774, "Client (%s) can not be authenticated", connection.c_str()));
}

// ---- The accepting side

CJyError CKwNetwork::HandleAuthenticateRequest(kwsHostProtocolHeader&, unsigned long messageType, kwsDatabuf_v2* body,
                                               NNMessageBase* message, int timeout)
{
    namespace AQ = NNSession::fields::AuthenticateRequest;
    namespace AR = NNSession::fields::AuthenticateResponse;
    // A missing XML message or XDR body fails the step without sending AuthFail, whereas an XDR
    // body that lacks a name does send it.
    if (m_xmlMode) {
        if (message == nullptr)
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "%s",
                                           "XML KWS_PM_AUTHENTICATE_REQ Object is expected. But it is empty");
        m_remoteHostName = message->getstringByRef(AQ::hostName_field, AQ::hostName_slot, AQ::kTagId, AQ::hostName_id);
        m_remoteClientName =
            message->getstringByRef(AQ::clientName_field, AQ::clientName_slot, AQ::kTagId, AQ::clientName_id);
        // The peer's padding values are read only in XML mode.
        TakePeerPadding(*message, __FUNCTION__);
        // Only bit 1 is looked at: it switches the session to pre-install mode, and a clear bit
        // leaves the mode as it was.
        if ((message->getint64(AQ::flags_slot, AQ::kTagId, AQ::flags_id) & 1) != 0)
            m_sessionMode = 1;
    } else {
        const kwsAuthenticateRequest* request =
            body != nullptr ? reinterpret_cast<const kwsAuthenticateRequest*>(body->getDataBuffer()) : nullptr;
        if (request == nullptr)
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "%s",
                                           "XDR KWS_PM_AUTHENTICATE_REQ Object is expected. But it is empty");
        // Both names are needed; when one is missing, neither is stored.
        const bool complete = request->clientName != nullptr && request->hostName != nullptr;
        if (complete) {
            m_remoteHostName = request->hostName;
            m_remoteClientName = request->clientName;
            if ((request->flags & 1u) != 0)
                m_sessionMode = 1;
        }
        // The body is given back before the missing-field check, so it is returned in both
        // outcomes.
        GiveBodyBack(messageType != 0 ? messageType : KWS_PM_AUTHENTICATE_REQ, body);
        if (!complete) {
            (void)PostAuthenticateFail(timeout);
            return IncompleteMessage();
        }
    }
    TraceAuthenticateRequest(__FUNCTION__);

    const std::string ownName = OwnClientName();
    // When this side has no client name, AuthFail is posted and the step still returns no error.
    if (ownName.empty()) {
        m_debug.Error(__FUNCTION__, "%s", "Couldn't get the client name. Sending AuthFail to other side");
        (void)PostAuthenticateFail(timeout);
        return CJyError();
    }

    char challenge[kChallengeBuffer];
    (void)GenerateChallenge(challenge, sizeof challenge, m_peerClientPlatformType == KWS_PLAT_NS);
    AttachContext().challenge = challenge;

    NNMessageBase typed(NNSession::fields::kSubsystemIndex, AR::kMessageIndex);
    if (m_xmlMode) {
        // The XML reply also carries the current time, which the XDR reply does not.
        typed.setint64(AR::time_field, AR::time_slot, KwnNow(), AR::kTagId, AR::time_id);
        typed.setstring(AR::challenge_field, AR::challenge_slot, challenge, AR::kTagId, AR::challenge_id);
        typed.setstring(AR::clientName_field, AR::clientName_slot, ownName, AR::kTagId, AR::clientName_id);
    }
    // The copy gives the XDR struct a writable pointer to the name.
    std::string nameCopy = ownName;
    kwsAuthenticateResponse response;
    response.challenge = challenge;
    response.clientName = &nameCopy[0];
    kwsDatabuf_v2 reply;
    reply.setExternalBuffer(reinterpret_cast<char*>(&response), static_cast<uint32_t>(sizeof response));
    // This side sends its reply with the KWS_HDR_CONTROL header flag, while the connecting side
    // uses 0.
    CJyError error = PostMessage(typed, KWS_PM_AUTHENTICATE_RSP, &reply, static_cast<int>(KWS_HDR_CONTROL), timeout);
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError();
}

CJyError CKwNetwork::HandleAuthenticateSuccess(kwsHostProtocolHeader&, unsigned long, kwsDatabuf_v2*, NNMessageBase*)
{
    // The accepting side ends in ATTACHED only once its own success notice has been sent.
    if (m_ioContext == nullptr || !Sent(m_ioContext))
        return CJyError();
    m_state = ATTACHED;
    IOContextHold hold(m_ioContext);
    m_ioContext->eMode = KWN_OPMODE_ATTACHED;
    return CJyError();
}

CJyError CKwNetwork::HandleAuthenticateFail(kwsHostProtocolHeader&, unsigned long messageType, kwsDatabuf_v2* body,
                                            NNMessageBase*)
{
    if (m_ioContext == nullptr)
        return CJyError();
    // A completed send of a refusal gives only a generic error; a received one records
    // KWS_SC_AUTHCLIENTFAIL with the remote host.
    if (Sent(m_ioContext))
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "%s", "Error encountered during authentication.");
    // The body is given back only in XDR mode.
    if (!m_xmlMode)
        GiveBodyBack(messageType, body);
    m_lastEvent.SetLastEvMsgContainer(KWS_SC_AUTHCLIENTFAIL, "ss", "", m_remoteHostName.c_str());
    CJyError error =
        FXErrorUtil::ErrorEventMessage(FXLOC, KWS_SC_AUTHCLIENTFAIL, "%s", "Client failed authentication request");
    error << "" << m_remoteHostName.c_str();
    return error;
}

CJyError CKwNetwork::HandleSSLAuthentication_Stage1()
{
    // The TLS channel must already be in the attach context; without one the step fails and
    // nothing is posted.
    CCCSocket* channel = m_cacheVars != nullptr ? m_cacheVars->tlsSocket : nullptr;
    if (channel == nullptr) {
        m_lastEvent.SetLastEvMsgContainer(KWS_SC_SSLAUTH, "ss", m_remoteHostName.c_str(),
                                          "SSL socket hasn't been initialized");
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "%s", "SSL socket hasn't been initialized");
    }

    CJyError error = RunTlsAuthStep(channel);
    // On success the step becomes STEP_SERVER_TLS2; an error that means more data is needed leaves
    // the step unchanged, and any other error ends the step.
    if (!error.IsError()) {
        if (m_ioContext != nullptr) {
            IOContextHold hold(m_ioContext);
            m_ioContext->ulMsgType = IOContext::STEP_SERVER_TLS2;
        }
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Completed SSL authentication in Stage 1");
    } else if (!TlsStepWouldBlock(error)) {
        const std::string text = error.AsString();
        m_lastEvent.SetLastEvMsgContainer(KWS_SC_SSLAUTH, "ss", m_remoteHostName.c_str(), text.c_str());
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "Error while SSL authentication - 1. [%s]", text.c_str());
        return error.Push(FXLOC, "Client (%s) can not be authenticated", GetConnectionStr().c_str());
    }
    // Both success and an error that means more data is needed post a receive, whose completion
    // drives the next stage.
    error = PostReceive(0, KWN_OPMODE_NONE);
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError();
}
