// The accepting side of an attach: the answer to the peer's connection, then the peer's proof of
// who it is, by challenge and response with its network password or over TLS with certificates
// (where the data keys of the session are agreed too).
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/KWPI_Base.h"
#include "base/KWPI_Focus.h"
#include "config/KWPlatformInfo.h"
#include "crypto/Kwc.h"
#include "crypto/KwcBlockCipher.h"
#include "crypto/KwcBucket.h"
#include "firewall/KwFwClient.h"
#include "firewall/KwFwError.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/KwException.h"
#include "messages/NNMessageBase.h"
#include "msggen/NNSessionFields.h"
#include "certs/KwClntCert.h"
#include "certs/KwClntCertIO.h"
#include "certs/KwClntCertRSA.h"
#include "session/CSessionConnectionSocket.h"
#include "session/KwNetwork.h"
#include "session/KwnAuthShared.h"
#include "session/KwnChallenge.h"
#include "session/KwnClock.h"
#include "session/KwnServerKeys.h"
#include "xdrgen/KwSession.h"

using namespace kwnauth;

namespace {

enum : uint32_t {
    KWS_SC_AUTHNOMATCH = 0x0900002A,
};

// A challenge buffer holds the longest cached challenge.
constexpr unsigned kChallengeBuffer = 1024;
constexpr int kBuiltInCertKind = 1;
// The management server tells a client it does not know by this code.
constexpr unsigned kClientUnknown = 13;
const char kDisabledPrefix[] = "_Disabled_";


}  // namespace

// ---- Reply attach

CJyError CKwNetwork::ReplyAttach(int timeout, bool& timedOut, NNMessageBase** request)
{
    timedOut = false;
    KwCriticalSectionHold connection(m_connLock);
    m_debugLevel = m_debug.getDebugLevel();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", CJyString::Format("Timeout={1}", CJyString(timeout)).c_str());
    if (m_state != AUTHENTICATING)
        return FXErrorUtil::ErrorWin32(
            FXLOC, 774, "This object is not in authenticating state to do replyAttach. Current State is %d",
            m_state.load());

    m_localClientName.clear();
    CJyString peer;
    CJyError error = m_backend != nullptr
                         ? m_backend->GetPeerName(peer)
                         : FXErrorUtil::ErrorWin32(FXLOC, 13, "This object does not have a valid connection object");
    if (error.IsError())
        return error.Push(FXLOC, "Failed obtain peer name from the connection, error (%s) ", error.AsString().c_str());
    m_remoteHostName = peer.c_str();

    KwsPlatType_e peerType = KWS_PLAT_CLIENT;
    error = ReplyConnection(timeout, timedOut, peerType, request);
    if (error.IsError()) {
        kwsStatus status{};
        status.errtype = KWS_ERRTYPE_SESSION;
        status.errnum = static_cast<uint32_t>(error.GetCode());
        status.close = KWS_CLOSE_ABORT;
        bool abortTimedOut = false;
        CJyError aborted = AbortConnection(status, timeout, abortTimedOut);
        if (aborted.IsError() && m_debugLevel > 0)
            m_debug.DebugLvl(__FUNCTION__, 1, "%s",
                             CJyString::Format("Error ({1}) aborting conn. Continuing.",
                                               CJyString(aborted.AsString().c_str()))
                                 .c_str());
        // The abort deletes the back-end when it gets that far; a session that failed keeps none.
        if (m_backend != nullptr) {
            (void)m_backend->Disconnect();
            DeleteBackend();
        }
        m_state = FAILED;
        return error.Push(FXLOC, "Connection (%s) could not be authenticated", GetConnectionStr().c_str());
    }

    error = AuthenticateInComingConnection(peerType, timeout, timedOut);
    if (error.IsError())
        return error.Push(FXLOC, "Connection (%s) could not be authenticated", GetConnectionStr().c_str());
    m_state = ATTACHED;
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "ReplyAttach done");
    return CJyError();
}

CJyError CKwNetwork::AuthenticateInComingConnection(KwsPlatType_e peerPlatformType, int timeout, bool& timedOut)
{
    m_debugLevel = m_debug.getDebugLevel();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "ForceSSL=%d, PeerWantsSSL=%d", cccForceSSL.load(), m_peerWantsSSL ? 1 : 0);
    CJyError error = UsesSSLAuthentication() ? AuthenticateIncomingWithSSL(timeout, timedOut)
                                             : AuthenticateIncomingWithChallenge(peerPlatformType, timeout, timedOut);
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError();
}

// ---- Challenge and response

CJyError CKwNetwork::AuthenticateIncomingWithChallenge(KwsPlatType_e peerPlatformType, int timeout, bool& timedOut)
{
    namespace AF = NNSession::fields::AuthenticateFail;
    namespace AQ = NNSession::fields::AuthenticateRequest;
    namespace AR = NNSession::fields::AuthenticateResponse;
    namespace AS = NNSession::fields::AuthenticateSuccess;
    timedOut = false;
    KwCriticalSectionHold connection(m_connLock);
    m_debugLevel = m_debug.getDebugLevel();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("Starting authentication (timeout={1})", CJyString(timeout)).c_str());
    NNMessageBase authFail(NNSession::fields::kSubsystemIndex, AF::kMessageIndex);

    // A message of another type than the one waited for ends the exchange.
    auto unexpected = [&](unsigned long type, const char* waitingFor) -> CJyError {
        if (type == KWS_PM_AUTHENTICATE_FAIL) {
            m_lastEvent.SetLastEvMsgContainer(KWS_SC_AUTHCLIENTFAIL, "ss", "", m_remoteHostName.c_str());
            CJyError error = FXErrorUtil::ErrorEventMessage(FXLOC, KWS_SC_AUTHCLIENTFAIL, "%s",
                                                            "Client failed authentication request");
            error << "" << m_remoteHostName.c_str();
            return error;
        }
        m_lastEvent.SetLastEvMsgContainer(KWS_SC_AUTHBADMSG, "ssls", "", m_remoteHostName.c_str(), type,
                                          KWS_PRIM_STRING(static_cast<uint32_t>(type)));
        CJyError error = FXErrorUtil::ErrorEventMessage(FXLOC, KWS_SC_AUTHBADMSG, "Unexpected msg [%lu] recd instead of %s",
                                                        type, waitingFor);
        error << "" << m_remoteHostName.c_str() << boost::any(static_cast<long>(type))
              << KWS_PRIM_STRING(static_cast<uint32_t>(type));
        return error;
    };

    // The request.
    // A typed receive takes any type, so that a client's refusal is told from a stray message;
    // the XDR receive refuses another type itself.
    unsigned long type = KWS_PM_AUTHENTICATE_REQ;
    kwsDatabuf_v2 body;
    CJyError error;
    if (m_xmlMode) {
        type = 0;
        NNMessageBase* received = nullptr;
        error = ReceiveXMLMessage(&type, received, nullptr, 0, timeout, timedOut);
        std::unique_ptr<NNMessageBase> request(received);
        if (error.IsError())
            return error.Push(FXLOC);
        if (type != KWS_PM_AUTHENTICATE_REQ)
            return unexpected(type, "auth request").Push(FXLOC);
        if (request != nullptr) {
            m_remoteClientName =
                request->getstringByRef(AQ::clientName_field, AQ::clientName_slot, AQ::kTagId, AQ::clientName_id);
            m_remoteHostName =
                request->getstringByRef(AQ::hostName_field, AQ::hostName_slot, AQ::kTagId, AQ::hostName_id);
            if ((request->getint64(AQ::flags_slot, AQ::kTagId, AQ::flags_id) & 1) != 0)
                m_sessionMode = 1;
            TakePeerPadding(*request, __FUNCTION__);
        }
    } else {
        error = ReceiveXDRMessage(&type, &body, nullptr, 0, timeout, timedOut);
        if (error.IsError())
            return error.Push(FXLOC);
        if (type != KWS_PM_AUTHENTICATE_REQ) {
            (void)FreeReceivedMessage(static_cast<uint32_t>(type), &body);
            return unexpected(type, "auth request").Push(FXLOC);
        }
        const kwsAuthenticateRequest* request = reinterpret_cast<const kwsAuthenticateRequest*>(body.getDataBuffer());
        if (request != nullptr) {
            m_remoteClientName = request->clientName != nullptr ? request->clientName : "";
            m_remoteHostName = request->hostName != nullptr ? request->hostName : "";
            if ((request->flags & 1u) != 0)
                m_sessionMode = 1;
        }
        (void)FreeReceivedMessage(KWS_PM_AUTHENTICATE_REQ, &body);
    }
    TraceAuthenticateRequest(__FUNCTION__);

    // This side's name goes with the challenge; without one there is nothing to offer.
    const std::string ownName = OwnClientName();
    if (ownName.empty()) {
        CJyError sent = SendAuthenticateFail(authFail, timeout, timedOut);
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Error obtaining client name. Sending AuthFail to other side: %s",
                                       sent.AsString().c_str());
    }

    char challenge[kChallengeBuffer];
    (void)GenerateChallenge(challenge, sizeof challenge, peerPlatformType == KWS_PLAT_NS);
    if (m_xmlMode) {
        NNMessageBase response(NNSession::fields::kSubsystemIndex, AR::kMessageIndex);
        response.setint64(AR::time_field, AR::time_slot, KwnNow(), AR::kTagId, AR::time_id);
        response.setstring(AR::challenge_field, AR::challenge_slot, challenge, AR::kTagId, AR::challenge_id);
        response.setstring(AR::clientName_field, AR::clientName_slot, ownName, AR::kTagId, AR::clientName_id);
        error = SendXMLMessage(response, 4, timeout, timedOut);
    } else {
        std::string nameCopy = ownName;
        kwsAuthenticateResponse response;
        response.challenge = challenge;
        response.clientName = &nameCopy[0];
        body.reset();
        body.setExternalBuffer(reinterpret_cast<char*>(&response), static_cast<uint32_t>(sizeof response));
        error = SendXDRMessage(KWS_PM_AUTHENTICATE_RSP, &body, 4, timeout, timedOut);
    }
    if (error.IsError())
        return error.Push(FXLOC);

    // The answer.
    std::string answer;
    type = KWS_PM_AUTHENTICATE_RSP;
    if (m_xmlMode) {
        type = 0;
        NNMessageBase* received = nullptr;
        error = ReceiveXMLMessage(&type, received, nullptr, 0, timeout, timedOut);
        std::unique_ptr<NNMessageBase> reply(received);
        if (error.IsError())
            return error.Push(FXLOC);
        if (type != KWS_PM_AUTHENTICATE_RSP)
            return unexpected(type, "encrypted chal").Push(FXLOC);
        if (reply != nullptr)
            answer = reply->getstringByRef(AR::challenge_field, AR::challenge_slot, AR::kTagId, AR::challenge_id);
    } else {
        body.reset();
        error = ReceiveXDRMessage(&type, &body, nullptr, 0, timeout, timedOut);
        if (error.IsError())
            return error.Push(FXLOC);
        if (type != KWS_PM_AUTHENTICATE_RSP) {
            (void)FreeReceivedMessage(static_cast<uint32_t>(type), &body);
            return unexpected(type, "encrypted chal").Push(FXLOC);
        }
        const kwsAuthenticateResponse* reply = reinterpret_cast<const kwsAuthenticateResponse*>(body.getDataBuffer());
        if (reply != nullptr && reply->challenge != nullptr)
            answer = reply->challenge;
        (void)FreeReceivedMessage(KWS_PM_AUTHENTICATE_RSP, &body);
    }

    error = ValidateClientPassword(challenge, answer, peerPlatformType, timeout, timedOut);
    if (error.IsError() && !FXErrorUtil::IsWin32(error, kClientUnknown)) {
        if (m_debugLevel > 0)
            m_debug.DebugLvl(__FUNCTION__, 1, "%s",
                             CJyString::Format("Client ({1}) can not be authenticated, error ({2})",
                                               CJyString(GetConnectionStr().c_str()),
                                               CJyString(error.AsString().c_str()))
                                 .c_str());
        (void)SendAuthenticateFail(authFail, timeout, timedOut);
        m_lastEvent.SetLastEvMsgContainer(KWS_SC_AUTHNOMATCH, "ss", "", m_remoteHostName.c_str());
        CJyError refused = FXErrorUtil::ErrorEventMessage(
            FXLOC, KWS_SC_AUTHCLIENTFAIL, "Connection (%s) cannot be authenticated due to bad password",
            GetConnectionStr().c_str());
        refused << "" << m_remoteHostName.c_str();
        return refused;
    }
    if (error.IsError()) {
        // The management server does not know the client: it gets no verdict, only the end.
        CJyError closed;
        if (m_backend != nullptr) {
            closed = m_backend->Disconnect();
            DeleteBackend();
        }
        m_state = CLOSED;
        if (closed.IsError())
            return closed.Push(FXLOC);
        return error.Push(FXLOC, "Couldn't find client (%s) in DB", GetConnectionStr().c_str());
    }

    if (m_xmlMode) {
        NNMessageBase success(NNSession::fields::kSubsystemIndex, AS::kMessageIndex);
        error = SendXMLMessage(success, 4, timeout, timedOut);
    } else {
        error = SendXDRMessage(KWS_PM_AUTHENTICATE_SUCCESS, nullptr, 0, timeout, timedOut);
    }
    if (error.IsError())
        return error.Push(FXLOC, "Error sending authentication response back to client (%s)",
                          GetConnectionStr().c_str());
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Authentication succeeded");
    return CJyError();
}

// ---- TLS with certificates and the data keys

CJyError CKwNetwork::AuthenticateIncomingWithSSL(int timeout, bool& timedOut)
{
    m_debugLevel = m_debug.getDebugLevel();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "Performing SSL authentication (timeout=%dsecs)", timeout);
    const std::string hostBefore = m_remoteHostName;

    CJySocket socket;
    bool nonBlocking = false;
    CCCSocket* channel = nullptr;
    bool mapReceived = false;
    CJyError error;
    try {
        error = SSLServerExchange(socket, nonBlocking, channel, mapReceived, timeout);
    } catch (const KwException& exception) {
        // The error keeps its location by pointer, so it names this function rather than the
        // exception's texts, which end with the exception.
        error = FXErrorUtil::ErrorInt(FXLOC, 1, "%s", exception.message != nullptr ? exception.message : "");
    } catch (const CJyError& thrown) {
        error = thrown;
    }

    if (nonBlocking)
        (void)socket.SetToBlocking();
    EndServerTlsChannel(channel, error, mapReceived, timeout);
    if (!error.IsError())
        UnsilenceAfterNSCall();

    timedOut = error.IsError() && FXErrorUtil::IsInt(error, kTlsTimedOut);
    if (!error.IsError())
        return CJyError();
    // Events name the peer as it was known before its own claims.
    const std::string& host = mapReceived ? m_remoteHostName : hostBefore;
    if (FXErrorUtil::IsInt(error, kTlsNoCommonCA))
        m_lastEvent.SetLastEvMsgContainer(KWS_SC_NOCA, "ss", host.c_str());
    else
        m_lastEvent.SetLastEvMsgContainer(KWS_SC_SSLAUTH, "ss", host.c_str(), error.AsString().c_str());
    return error.Push(FXLOC);
}

CJyError CKwNetwork::SSLServerExchange(CJySocket& socket, bool& nonBlocking, CCCSocket*& channel, bool& mapReceived,
                                       int timeout)
{
    CSessionConnectionSocket* backend = dynamic_cast<CSessionConnectionSocket*>(m_backend);
    CJyError error;
    if (backend == nullptr) {
        error = FXErrorUtil::ErrorInt(FXLOC, 1, "No socket connection");
    } else {
        error = backend->LendSocket(socket);
        if (!error.IsError())
            error = socket.SetToNonBlocking();
        if (!error.IsError()) {
            nonBlocking = true;
            error = cccInitSocket(socket, true, &channel);
        }
        if (!error.IsError())
            error = cccAuthSocket(channel, &m_tlsLocal, &m_tlsPeer, timeout);
    }
    if (error.IsError())
        return error.Push(FXLOC, "Couldn't perform SSL authentication on client (%s)", GetConnectionStr().c_str());
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "SSL authentication completed successfully");
    return SSLServerParams(channel, mapReceived, false, timeout);
}

CJyError CKwNetwork::SSLServerParams(CCCSocket* channel, bool& mapReceived, bool staged, int timeout)
{
    const bool serverWants = cccEnableEnc.load() != 0 || m_xmlEncryptionMode == KWS_HDR_SCRAMBLED || m_sessionMode == 1;

    std::map<std::string, std::string> params;
    CJyError error = cccRecvMap(channel, &params, timeout);
    if (error.IsError()) {
        if (staged)
            return error.Push(FXLOC, "%s", "Couldn't receive initial SSL param map");
        return error.Push(FXLOC, "Couldn't receive initial SSL param map from client (%s)",
                          GetConnectionStr().c_str());
    }
    mapReceived = true;

    auto item = params.find("clnt_cname");
    if (item == params.end()) {
        if (staged)
            return FXErrorUtil::ErrorInt(FXLOC, 1, "%s", "Client didn't provide its client name");
        return FXErrorUtil::ErrorInt(FXLOC, 1, "Client didn't provide its client name. Connection:[%s]",
                                     GetConnectionStr().c_str());
    }
    m_remoteClientName = item->second;
    item = params.find("clnt_hname");
    if (item == params.end()) {
        if (staged)
            return FXErrorUtil::ErrorInt(FXLOC, 1, "%s", "Client didn't provide its hostname");
        return FXErrorUtil::ErrorInt(FXLOC, 1, "Client (%s) didn't provide its hostname.", GetConnectionStr().c_str());
    }
    m_remoteHostName = item->second;
    item = params.find("svc_cname");
    if (item == params.end()) {
        if (staged)
            return FXErrorUtil::ErrorInt(FXLOC, 1, "%s", "Client didn't say where it's trying to connect to");
        return FXErrorUtil::ErrorInt(FXLOC, 1, "Client (%s) didn't say where it's trying to connect to",
                                     GetConnectionStr().c_str());
    }
    m_localClientName = item->second;
    item = params.find("preinstall");
    if (item != params.end() && item->second == "1")
        m_sessionMode = 1;
    item = params.find("rnd_blob");
    if (item == params.end() || item->second.empty()) {
        if (staged)
            return FXErrorUtil::ErrorInt(FXLOC, 1, "%s", "Client didn't supply a random blob");
        return FXErrorUtil::ErrorInt(FXLOC, 1, "Client (%s) didn't supply a random blob", GetConnectionStr().c_str());
    }
    const std::string blob = item->second;

    // A management server that was staged for this installation but is not the one registered
    // here may not call in under the registered one's GUID.
    auto nsName = params.find("ns_cname");
    auto nsGuid = params.find("ns_guid");
    if (nsName != params.end() && nsGuid != params.end() && FocusSet()) {
        KWPI_Base base;
        if ((base.getPlatformType() & 1u) == 0) {
            KWPlatformInfo info(0, 0);
            std::string guid;
            char name[256] = {};
            if (info.findVarIzuzodGUID(guid) && info.findVarIzuzodClientName(name, static_cast<int>(sizeof name)) != 0 &&
                guid == nsGuid->second && strcasecmp(name, nsName->second.c_str()) != 0) {
                if (staged)
                    return FXErrorUtil::ErrorInt(FXLOC, 1,
                                                 "Denying connection from a staged NS (cname mismatch). "
                                                 "Connection:[%s]. NS cname:[%s]. NS cname from certificate:[%s]",
                                                 GetConnectionStr().c_str(), name, nsName->second.c_str());
                return FXErrorUtil::ErrorInt(
                    FXLOC, 1, "Denying connection from a staged NS (%s), NS cname (%s), NS cname from certificate (%s)",
                    GetConnectionStr().c_str(), name, nsName->second.c_str());
            }
        }
    }

    if (m_tlsPeer != nullptr && m_tlsPeer->kind == kPerClientCertKind) {
        CJySocket raw;
        cccGetNetSocket(channel, &raw);
        KwFwError verdict = KwFwClient::validatePeer(m_tlsPeer->given_name.c_str(), raw);
        if (!verdict.text.empty()) {
            std::map<std::string, std::string> bye;
            bye["error"] = "You are not allowed to connect. Bye-bye.";
            (void)cccSendMap(channel, bye, timeout);
            return FXErrorUtil::ErrorInt(FXLOC, 1, "%s", verdict.text.c_str());
        }
        m_remoteClientName = m_tlsPeer->common_name;
    } else if (m_tlsPeer != nullptr && m_tlsPeer->kind == kBuiltInCertKind && !m_remoteClientName.empty()) {
        if (staged) {
            if (m_debugLevel > 10)
                m_debug.DebugLvl(__FUNCTION__, 11,
                                 "Client \"%s\" used built-in certificate. Access will be limited. Connection "
                                 "details:[%s]",
                                 m_remoteClientName.c_str(), GetConnectionStr().c_str());
        } else {
            m_debug.DebugLvl(__FUNCTION__, 11, "Client \"(%s)\" used built-in certificate. Access will be limited.",
                         GetConnectionStr().c_str());
        }
    }
    item = params.find("want_enc");
    const bool clientWants = item != params.end() && item->second == "1";

    std::vector<unsigned char> theirs;
    error = KwnOpenSealedKeyHalf(m_tlsLocal != nullptr && m_tlsLocal->key != nullptr ? m_tlsLocal->key->pkey : nullptr,
                                 blob, &theirs);
    if (error.IsError())
        return error.Push(FXLOC, "%s", staged ? "Could not decrypt random blob" : "Couldn't decrypt random blob");
    // A shorter client half counts as zero bytes at its end; a longer one is cut.
    theirs.resize(kKeyMaterial, 0);
    params.clear();

    if (serverWants || clientWants) {
        std::string sealedHex;
        KwcBlockCipher* send = nullptr;
        KwcBlockCipher* receive = nullptr;
        error = KwnMakeServerDataKeys(m_tlsPeer != nullptr ? m_tlsPeer->x509 : nullptr, theirs, &sealedHex, &send,
                                      &receive);
        if (error.IsError())
            return error.Push(FXLOC, "%s", staged ? "Could not encrypt random blob" : "Couldn't encrypt random blob");
        delete m_sendCipher;
        m_sendCipher = send;
        delete m_recvCipher;
        m_recvCipher = receive;
        params["rnd_blob"] = sealedHex;
        params["want_enc"] = "1";
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Successfully negotiated symmetric data encryption keys");
    } else {
        explicit_bzero(theirs.data(), theirs.size());
    }
    error = cccSendMap(channel, params, timeout);
    if (error.IsError())
        return error.Push(FXLOC, "Couldn't send initial SSL param map");
    return CJyError();
}

void CKwNetwork::UnsilenceAfterNSCall(bool staged)
{
    if (!FocusSet())
        return;
    KWPlatformInfo info(0, 0);
    if ((info.getKWPlatformType() & 1u) != 0)
        return;
    if (!(m_remoteClientName == m_nsClientName && !m_nsClientName.empty()) && !IsPeerNS())
        return;
    char guid[128] = {};
    unsigned long chatter = 0;
    if (!info.getString("NexServe", "sNSGUID", guid, static_cast<int>(sizeof guid)) || guid[0] == '\0')
        return;
    if (!info.getNumber("Session", "nChatterFlag", &chatter) || chatter == 0)
        return;
    m_debug.DebugLvl(__FUNCTION__, 0,
                     staged ? "Unsilencing ourselves due to a call from NexServe. Connection:[%s]"
                            : "Unsilencing ourselves due to a call from NexServe (%s)",
                     GetConnectionStr().c_str());
    (void)info.setNumber("Session", "nChatterFlag", 0);
    (void)info.setNumber("Firewall", "nDISABLE_KWFWD", 0);
    std::string host;
    if (info.getString("NexServe", "sNSHOSTNAME", &host) && host.compare(0, strlen(kDisabledPrefix), kDisabledPrefix) == 0) {
        const std::string plain = host.substr(strlen(kDisabledPrefix));
        (void)info.setString("NexServe", "sNSHOSTNAME", plain.c_str(), static_cast<int>(plain.size()));
    }
}
