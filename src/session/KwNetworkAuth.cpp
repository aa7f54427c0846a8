// The connecting side's authentication: the choice between TLS with client certificates and the
// challenge-and-response exchange, and both ways of proving who this side is. The TLS channel lives
// only for the authentication; the session's later messages travel on the plain socket, enciphered
// with the data keys agreed inside the channel when either side wants that.
#include <string.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/KWPI_Focus.h"
#include "config/KWPlatformInfo.h"
#include "crypto/KWEncrypt.h"
#include "crypto/Kwc.h"
#include "crypto/KwcBlockCipher.h"
#include "crypto/KwcBucket.h"
#include "crypto/KwcKeySettings.h"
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
#include "session/KwnClock.h"
#include "session/KwnServerKeys.h"
#include "xdrgen/KwSession.h"

using namespace kwnauth;

namespace {

enum : uint32_t {
    // Event id recorded when the client's name, host or password could not all be found.
    KWS_SC_AUTHCLIENTNAME = 0x09000023,
};

// Gives the name used in logs and errors. Any type other than AuthenticateFail reads "Abort"; the
// callers pass only Fail or PAbort.
const char* FailOrAbort(unsigned long type)
{
    return type == KWS_PM_AUTHENTICATE_FAIL ? "AuthFail" : "Abort";
}

}  // namespace

// TLS is used only on a TCP or TCP2 port over a socket backend. On those it is chosen when the
// negotiated version is past the last challenge version, when TLS is forced, or when the peer
// asked for it.
bool CKwNetwork::UsesSSLAuthentication()
{
    // Other port types always take the challenge exchange.
    const bool tcp = m_remotePort.type == CSessionPort::SESS_TCP || m_remotePort.type == CSessionPort::SESS_TCP2;
    if (!tcp || dynamic_cast<CSessionConnectionSocket*>(m_backend) == nullptr)
        return false;
    // The global force flag is read atomically on each call.
    return m_negotiatedVersion > kLastChallengeVersion || cccForceSSL.load() != 0 || m_peerWantsSSL;
}

// Exactly one of the two ways runs. Its error is returned with this location added.
CJyError CKwNetwork::AuthenticateOutGoingConnection(int timeout, bool& timedOut)
{
    m_debugLevel = m_debug.getDebugLevel();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "ForceSSL=%d, PeerWantsSSL=%d", cccForceSSL.load(),
                         m_peerWantsSSL ? 1 : 0);
    CJyError error = UsesSSLAuthentication() ? AuthenticateWithSSL(timeout, timedOut)
                                             : AuthenticateWithChallenge(timeout, timedOut);
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError();
}

// ---- Challenge and response

CJyError CKwNetwork::SendAuthenticateFail(NNMessageBase& authFail, int timeout, bool& timedOut)
{
    // The XML refusal is the prepared AuthenticateFail message. The XDR one is the type alone,
    // with no body.
    if (m_xmlMode)
        return SendXMLMessage(authFail, 0, timeout, timedOut);
    return SendXDRMessage(KWS_PM_AUTHENTICATE_FAIL, nullptr, 0, timeout, timedOut);
}

// Ends an attempt for good. The backend is disconnected and deleted, the state becomes FAILED, and
// the location is added to the error.
CJyError CKwNetwork::FailAuthentication(CJyError error)
{
    if (m_backend != nullptr) {
        (void)m_backend->Disconnect();
        DeleteBackend();
    }
    m_state = FAILED;
    return error.Push(FXLOC);
}

// Fills every field of an XML authenticate request: the current time, the names, the padding limit
// and size, and the flags.
void CKwNetwork::FillAuthenticateRequest(NNMessageBase& request, const std::string& client, const std::string& host,
                                         uint32_t flags)
{
    namespace AQ = NNSession::fields::AuthenticateRequest;
    // The time field holds KwnNow() at the moment the request is built.
    request.setint64(AQ::time_field, AQ::time_slot, KwnNow(), AQ::kTagId, AQ::time_id);
    request.setstring(AQ::clientName_field, AQ::clientName_slot, client, AQ::kTagId, AQ::clientName_id);
    request.setstring(AQ::hostName_field, AQ::hostName_slot, host, AQ::kTagId, AQ::hostName_id);
    request.setint64(AQ::minMsgSizeBeforePadding_field, AQ::minMsgSizeBeforePadding_slot, m_paddingLimit, AQ::kTagId,
                     AQ::minMsgSizeBeforePadding_id);
    request.setint64(AQ::smallMsgPaddingSize_field, AQ::smallMsgPaddingSize_slot, m_paddingSize, AQ::kTagId,
                     AQ::smallMsgPaddingSize_id);
    request.setint64(AQ::flags_field, AQ::flags_slot, flags, AQ::kTagId, AQ::flags_id);
}

// Fills the credentials for the challenge exchange. In session mode 1 only the password is set,
// from the key settings, and the names stay as they were. Otherwise, when a focus is set, the
// identity is guessed. A failed guess is only logged, and the caller deals with any empty strings.
CJyError CKwNetwork::ClientCredentials(const char* function, std::string& client, std::string& host,
                                       std::string& password)
{
    if (m_sessionMode == 1) {
        try {
            KwcBucket fixed = KwcKeySettings::preInstallPassword();
            // All bytes of the setting are copied, by size, not up to a terminator.
            password.assign(reinterpret_cast<const char*>(fixed.data()), static_cast<size_t>(fixed.size()));
        } catch (const KwException& exception) {
            // A refused setting fails the exchange; falling back to the built-in value would
            // quietly defeat the installation's choice.
            return FXErrorUtil::ErrorInt(FXLOC, 1, "%s", exception.formatError().c_str());
        }
        if (m_debugLevel > 10)
            m_debug.DebugLvl(function, 11, "%s", "Pre-install mode authentication");
        return CJyError();
    }
    // Without a focus, all three outputs stay empty and the caller refuses them.
    if (FocusSet()) {
        CJyError guessed = GuessClientIdentity(&client, &host, &password);
        if (guessed.IsError() && m_debugLevel > 0)
            m_debug.DebugLvl(function, 1, "%s", guessed.AsString().c_str());
    }
    return CJyError();
}

// The no-common-CA event carries the host alone. Every other TLS error records the host and the
// error text.
void CKwNetwork::RecordSSLError(const CJyError& error)
{
    if (FXErrorUtil::IsInt(error, kTlsNoCommonCA))
        m_lastEvent.SetLastEvMsgContainer(KWS_SC_NOCA, "s", m_remoteHostName.c_str());
    else
        m_lastEvent.SetLastEvMsgContainer(KWS_SC_SSLAUTH, "ss", m_remoteHostName.c_str(), error.AsString().c_str());
}

// The blocking challenge exchange: a request, the server's challenge, an answer enciphered with
// the password, then the verdict. Most failures send AuthenticateFail where one is owed and then
// drop the backend. A challenge or verdict of the wrong type is not answered with
// AuthenticateFail.
CJyError CKwNetwork::AuthenticateWithChallenge(int timeout, bool& timedOut)
{
    namespace AF = NNSession::fields::AuthenticateFail;
    namespace AQ = NNSession::fields::AuthenticateRequest;
    namespace AR = NNSession::fields::AuthenticateResponse;
    // The refusal is built once, up front, so every failure path can send it.
    NNMessageBase authFail(NNSession::fields::kSubsystemIndex, AF::kMessageIndex);
    timedOut = false;
    // The lock is held for the whole exchange.
    KwCriticalSectionHold connection(m_connLock);
    m_debugLevel = m_debug.getDebugLevel();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("Starting authentication (timeout={1})", CJyString(timeout)).c_str());

    std::string client;
    std::string host;
    // The plain password: it never reaches a log line and is wiped on every way out.
    std::string password;
    // The guard wipes the password on every return, including the early ones.
    WipeOnExit wipePassword(password);
    const bool preInstall = m_sessionMode == 1;
    {
        // A failed credential lookup sends the refusal, adds the result of that send to the error,
        // and ends the attempt.
        CJyError error = ClientCredentials(__FUNCTION__, client, host, password);
        if (error.IsError()) {
            CJyError sent = SendAuthenticateFail(authFail, timeout, timedOut);
            error.Push(FXLOC, "Sending AuthFail to other side: %s", sent.AsString().c_str());
            return FailAuthentication(error);
        }
    }
    // Session mode 1 leaves the names empty, so they are not checked.
    if (!preInstall) {
        if (client.empty() || host.empty() || password.empty()) {
            CJyError sent = SendAuthenticateFail(authFail, timeout, timedOut);
            // The event's third argument is the fixed text "Gleaner".
            m_lastEvent.SetLastEvMsgContainer(KWS_SC_AUTHCLIENTNAME, "sss", "", m_remoteHostName.c_str(), "Gleaner");
            // The password's state is never told, not even whether one was found.
            return FailAuthentication(FXErrorUtil::ErrorWin32(
                FXLOC, 774,
                "Error obtaining all parameters: ClientName: %s, HostName: %s, Password: %s, Sending AuthFail to "
                "other side: %s",
                client.empty() ? "Invalid" : "Valid", host.empty() ? "Invalid" : "Valid", "Invalid",
                sent.AsString().c_str()));
        }
        // Only the client and host names are logged, never the password.
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                             CJyString::Format("Authenticating Client '{1}' ({2})", CJyString(client.c_str()),
                                               CJyString(host.c_str()))
                                 .c_str());
    }

    // The request.
    const uint32_t flags = preInstall ? 1u : 0u;
    CJyError error;
    // The one body object serves the request, the challenge, the answer and the verdict. It is
    // reset between uses.
    kwsDatabuf_v2 body;
    if (m_xmlMode) {
        NNMessageBase request(NNSession::fields::kSubsystemIndex, AQ::kMessageIndex);
        FillAuthenticateRequest(request, client, host, flags);
        error = SendXMLMessage(request, 0, timeout, timedOut);
    } else {
        // The XDR request points straight into the strings; &s[0] is valid even for an empty
        // string.
        kwsAuthenticateRequest request;
        request.clientName = &client[0];
        request.hostName = &host[0];
        request.flags = flags;
        // The body points at the request structure on the stack; the blocking send finishes while
        // it is still in scope.
        body.setExternalBuffer(reinterpret_cast<char*>(&request), static_cast<uint32_t>(sizeof request));
        error = SendXDRMessage(KWS_PM_AUTHENTICATE_REQ, &body, 0, timeout, timedOut);
    }
    // A failed request send drops the connection.
    if (error.IsError())
        return FailAuthentication(error);

    // The challenge. A reply that does not come leaves the connection to the caller.
    unsigned long type = 0;
    // The received XML message is owned here from the moment it is received.
    std::unique_ptr<NNMessageBase> reply;
    if (m_xmlMode) {
        NNMessageBase* received = nullptr;
        error = ReceiveXMLMessage(&type, received, nullptr, 0, timeout, timedOut);
        reply.reset(received);
    } else {
        body.reset();
        error = ReceiveXDRMessage(&type, &body, nullptr, 0, timeout, timedOut);
    }
    // A receive failure returns without FailAuthentication. The backend and the state stay as they
    // were, for the caller to handle.
    if (error.IsError())
        return error.Push(FXLOC);

    if (type != KWS_PM_AUTHENTICATE_RSP) {
        // A refusal or an abort from the server records the server-failure event. Any other type
        // records the bad-message event with its number and name.
        if (type == KWS_PM_AUTHENTICATE_FAIL || type == KWS_PM_PABORT_REQ) {
            if (m_debugLevel > 0)
                m_debug.DebugLvl(__FUNCTION__, 1, "%s",
                                 CJyString::Format("Received unexpected message ({1}) as authentication response",
                                                   CJyString(FailOrAbort(type)))
                                     .c_str());
            m_lastEvent.SetLastEvMsgContainer(KWS_SC_AUTHSERVERFAIL, "ss", "", m_remoteHostName.c_str());
        } else {
            if (m_debugLevel > 0)
                m_debug.DebugLvl(__FUNCTION__, 1, "%s",
                                 CJyString::Format("Unexpected message received ({1}) while waiting for "
                                                   "authentication response",
                                                   CJyString(type))
                                     .c_str());
            m_lastEvent.SetLastEvMsgContainer(KWS_SC_AUTHBADMSG, "ssls", "", m_remoteHostName.c_str(), type,
                                              KWS_PRIM_STRING(static_cast<uint32_t>(type)));
        }
        // The XDR body of the wrong message is freed before the attempt ends.
        if (!m_xmlMode)
            (void)FreeReceivedMessage(static_cast<uint32_t>(type), &body);
        return FailAuthentication(
            FXErrorUtil::ErrorWin32(FXLOC, 774, "Unexpected message type received, msgType=%lu", type));
    }

    std::string challenge;
    bool haveChallenge = true;
    if (m_xmlMode) {
        // An XML response with no message counts as having no challenge.
        if (reply == nullptr) {
            haveChallenge = false;
        } else {
            challenge = reply->getstringByRef(AR::challenge_field, AR::challenge_slot, AR::kTagId, AR::challenge_id);
            // The server's client name is taken from the response, even when the challenge in it
            // turns out unusable.
            m_remoteClientName =
                reply->getstringByRef(AR::clientName_field, AR::clientName_slot, AR::kTagId, AR::clientName_id);
        }
        reply.reset();
    } else {
        // A missing buffer or a null challenge field means no challenge. The client name is still
        // taken when the response has one.
        const kwsAuthenticateResponse* response = reinterpret_cast<const kwsAuthenticateResponse*>(body.getDataBuffer());
        if (response == nullptr || response->challenge == nullptr)
            haveChallenge = false;
        else
            challenge = response->challenge;
        if (response != nullptr && response->clientName != nullptr)
            m_remoteClientName = response->clientName;
        (void)FreeReceivedMessage(KWS_PM_AUTHENTICATE_RSP, &body);
    }
    // The challenge is logged at level 11, never the password.
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("Challenge: '{1}'", CJyString(haveChallenge ? challenge.c_str() : "(null)"))
                             .c_str());

    // The answer. A challenge that did not arrive cannot be answered any more than one whose
    // digest fails.
    KWEncrypt encrypt;
    // With no challenge there is no answer, and the path is the same as a failed encryption.
    char* answer = haveChallenge ? encrypt.encryptChallengeWithPassword(password.c_str(), challenge.c_str()) : nullptr;
    // The password is wiped as soon as it has been used, before any send.
    Wipe(password);
    if (answer == nullptr) {
        // The refusal is sent and the encryption event recorded; the connection is then dropped.
        CJyError sent = SendAuthenticateFail(authFail, timeout, timedOut);
        m_lastEvent.SetLastEvMsgContainer(KWS_SC_AUTHENCRYPT, "ss", "", m_remoteHostName.c_str());
        return FailAuthentication(FXErrorUtil::ErrorWin32(
            FXLOC, 774, "Error encrypting challenge. Sending AuthFail to other side: %s", sent.AsString().c_str()));
    }
    if (m_xmlMode) {
        NNMessageBase response(NNSession::fields::kSubsystemIndex, AR::kMessageIndex);
        // The answer travels back in the challenge field, with this side's client name.
        response.setstring(AR::challenge_field, AR::challenge_slot, answer, AR::kTagId, AR::challenge_id);
        response.setstring(AR::clientName_field, AR::clientName_slot, client, AR::kTagId, AR::clientName_id);
        error = SendXMLMessage(response, 0, timeout, timedOut);
    } else {
        kwsAuthenticateResponse response;
        response.challenge = answer;
        response.clientName = &client[0];
        body.reset();
        // The body is reset and pointed at the response on the stack for the blocking send.
        body.setExternalBuffer(reinterpret_cast<char*>(&response), static_cast<uint32_t>(sizeof response));
        error = SendXDRMessage(KWS_PM_AUTHENTICATE_RSP, &body, 0, timeout, timedOut);
    }
    // The enciphered answer is freed whether or not the send worked.
    encrypt.freeEncryptedBuffer(answer);
    if (error.IsError())
        return FailAuthentication(error);

    // The verdict.
    type = 0;
    // Only the verdict's type is used. An XML message is deleted unread, and an XDR body is freed
    // once received.
    if (m_xmlMode) {
        NNMessageBase* received = nullptr;
        error = ReceiveXMLMessage(&type, received, nullptr, 0, timeout, timedOut);
        delete received;
    } else {
        body.reset();
        error = ReceiveXDRMessage(&type, &body, nullptr, 0, timeout, timedOut);
        if (!error.IsError())
            (void)FreeReceivedMessage(static_cast<uint32_t>(type), &body);
    }
    // Here, unlike the challenge wait, a failed receive also drops the connection.
    if (error.IsError())
        return FailAuthentication(error);
    // Only AuthenticateSuccess succeeds; the backend stays open for the session.
    if (type == KWS_PM_AUTHENTICATE_SUCCESS) {
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Authentication succeeded");
        return CJyError();
    }
    // A refusal or an abort records the server-failure event. Any other type records the
    // bad-message event.
    if (type == KWS_PM_AUTHENTICATE_FAIL || type == KWS_PM_PABORT_REQ) {
        m_lastEvent.SetLastEvMsgContainer(KWS_SC_AUTHSERVERFAIL, "ss", "", m_remoteHostName.c_str());
        return FailAuthentication(
            FXErrorUtil::ErrorWin32(FXLOC, 774, "Recd unexpected msg (%s) as final response", FailOrAbort(type)));
    }
    m_lastEvent.SetLastEvMsgContainer(KWS_SC_AUTHBADMSG, "ssls", "", m_remoteHostName.c_str(), type,
                                      KWS_PRIM_STRING(static_cast<uint32_t>(type)));
    return FailAuthentication(
        FXErrorUtil::ErrorWin32(FXLOC, 774, "Recd unexpected msg (%lu) while waiting for final response", type));
}

// ---- TLS with client certificates and the data keys

CJyError CKwNetwork::AuthenticateWithSSL(int timeout, bool& timedOut)
{
    // The TLS side of the blocking attach. It guesses the local identity without a password, runs
    // the exchange, records any TLS error as an event, then restores the socket and destroys the
    // channel.
    m_debugLevel = m_debug.getDebugLevel();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "Performing SSL authentication (timeout=%dsecs)", timeout);

    std::string client;
    std::string host;
    std::string guid;
    // The identity is guessed only when a focus is set, and the password is not asked for.
    // Failures are ignored, leaving the strings empty.
    if (FocusSet())
        (void)GuessClientIdentity(&client, &host, nullptr);
    // The GUID is looked up only for a known client name. A failed lookup leaves it empty.
    if (!client.empty()) {
        KWPlatformInfo info(0, 0);
        (void)info.getClientGUID(client.c_str(), guid);
    }

    CJySocket socket;
    // This records whether the socket was switched, so only a switched socket is put back to
    // blocking.
    bool nonBlocking = false;
    CCCSocket* channel = nullptr;
    CJyError error;
    // Both exception kinds become errors, so the restore and the destruction below always run.
    try {
        error = SSLExchange(client, host, guid, socket, nonBlocking, channel, timeout);
    } catch (const KwException& exception) {
        error = FXErrorUtil::ErrorInt(FXLOC, 1, "%s(): %s. Connection:[%s]",
                                      exception.func_name != nullptr ? exception.func_name : "",
                                      exception.message != nullptr ? exception.message : "", GetConnectionStr().c_str());
    } catch (const CJyError& thrown) {
        error = thrown;
    }

    // The event is recorded before the cleanup.
    if (error.IsError())
        RecordSSLError(error);
    // The session's messages go on over the plain socket in its blocking mode; the channel never
    // closes the descriptor it is destroyed over.
    if (nonBlocking)
        (void)socket.SetToBlocking();
    // The channel is destroyed on every outcome.
    cccDestroySocket(channel);
    // timedOut is set only for the TLS timeout code. Other errors leave it false.
    timedOut = error.IsError() && FXErrorUtil::IsInt(error, kTlsTimedOut);
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError();
}

// Borrows the backend's socket, makes it non-blocking, and wraps it in a TLS channel named with
// this side's and the server's client names. It then authenticates, which fills m_tlsLocal and
// m_tlsPeer, and runs the key exchange with the longer texts.
CJyError CKwNetwork::SSLExchange(const std::string& client, const std::string& host, const std::string& guid,
                                 CJySocket& socket, bool& nonBlocking, CCCSocket*& channel, int timeout)
{
    // A backend that is not a socket gets the same text as a failed channel setup.
    CSessionConnectionSocket* backend = dynamic_cast<CSessionConnectionSocket*>(m_backend);
    if (backend == nullptr)
        return FXErrorUtil::ErrorInt(FXLOC, 1, "Couldn't initialize SSL socket. Connection:[%s]",
                                     GetConnectionStr().c_str());
    CJyError error = backend->LendSocket(socket);
    if (!error.IsError())
        error = socket.SetToNonBlocking();
    if (!error.IsError()) {
        // The flag is set before the channel is made, so a failed setup still gets the socket put
        // back to blocking.
        nonBlocking = true;
        error = cccInitSocket(socket, false, &channel);
    }
    if (error.IsError())
        return error.Push(FXLOC, "Couldn't initialize SSL socket. Connection:[%s]", GetConnectionStr().c_str());

    (void)cccSetLocalClientName(channel, client);
    (void)cccSetLocalClientGUID(channel, guid);
    (void)cccSetRemoteClientName(channel, m_remoteClientName);

    // The certificates both sides used are kept in m_tlsLocal and m_tlsPeer, for the name check
    // and the key exchange.
    error = cccAuthSocket(channel, &m_tlsLocal, &m_tlsPeer, timeout);
    if (error.IsError())
        return error.Push(FXLOC, "Couldn't perform SSL authentication. Connection:[%s]", GetConnectionStr().c_str());
    error = SSLKeyExchange(client, host, channel, timeout, false);
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError();
}

// After the TLS handshake: checks the server's certificate name, and sends this side's sealed key
// half with the parameter map. It reads the server's map, which is the point where a refusal
// arrives. When the server wants encryption it combines the two halves and installs new send and
// receive ciphers. staged only picks the shorter texts.
CJyError CKwNetwork::SSLKeyExchange(const std::string& client, const std::string& host, CCCSocket* channel,
                                    int timeout, bool staged)
{
    // The blocking attach names its connection in each text; the stages of the asynchronous one
    // keep the shorter texts.
    const std::string connection = staged ? "" : ". Connection:[" + GetConnectionStr() + "]";
    CJyError error;
    // Certificates of the installation's authority name one client; a server that shows another
    // client's is not the server this attach asked for.
    const bool preInstall = m_sessionMode == 1;
    // The check applies only to a per-client certificate, with a known server name, outside
    // session mode 1. The names are compared case-insensitively, so "hostA" matches "HOSTA".
    if (m_tlsPeer != nullptr && m_tlsPeer->kind == kPerClientCertKind && !m_remoteClientName.empty() && !preInstall &&
        strcasecmp(m_tlsPeer->common_name.c_str(), m_remoteClientName.c_str()) != 0)
        return FXErrorUtil::ErrorInt(FXLOC, 1, "Server \"%s\" used certificate of \"%s\"%s",
                                     m_remoteClientName.c_str(), m_tlsPeer->common_name.c_str(), connection.c_str());
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "SSL authentication completed successfully");
    // Encryption is asked for when the global flag is on, when the XML mode is scrambled, or in
    // session mode 1. The server's "want_enc" decides in the end.
    const bool wantEncryption = cccEnableEnc.load() != 0 || m_xmlEncryptionMode == KWS_HDR_SCRAMBLED || preInstall;

    // This side's half of the key material, readable only with the server's private key.
    unsigned char own[kKeyMaterial];
    // The random half stays on the stack and is wiped when the guard below goes out of scope.
    Kwc::getRand(own, kKeyMaterial);
    struct WipeBytes {
        unsigned char* bytes;
        ~WipeBytes() { explicit_bzero(bytes, kKeyMaterial); }
    } wipeOwn{own};
    // The copy given to the encryption is wiped right after, whether or not it worked.
    std::vector<unsigned char> plain(own, own + kKeyMaterial);
    std::vector<unsigned char> sealed;
    // The half is sealed with the server certificate; with no peer certificate a null is passed.
    error = cccRSAEncrypt(m_tlsPeer != nullptr ? m_tlsPeer->x509 : nullptr, plain, &sealed);
    explicit_bzero(plain.data(), plain.size());
    if (error.IsError())
        return error.Push(FXLOC, "%s", staged ? "Could not encrypt random blob" : "Couldn't encrypt random blob");

    // The same map is overwritten by the server's reply.
    std::map<std::string, std::string> params =
        ClientTlsParams(client, host, m_remoteClientName, preInstall, wantEncryption, sealed);
    error = cccSendMap(channel, params, timeout);
    if (error.IsError())
        return error.Push(FXLOC, "Couldn't send initial SSL param map%s", connection.c_str());
    error = cccRecvMap(channel, &params, timeout);
    if (error.IsError())
        return error.Push(FXLOC, "Couldn't receive initial SSL param map%s", connection.c_str());

    // operator[] inserts an empty value for a missing key, so an absent "error" reads as no
    // refusal.
    const std::string& refusal = params["error"];
    if (!refusal.empty()) {
        const std::string& event = params["event"];
        // Only a real event id can describe the refusal: an event error of id 0 would read as
        // success.
        const int id = event.empty() ? 0 : atoi(event.c_str());
        // For example, event "0", "abc" or "" gives id 0 and a plain error. An event of "27" gives
        // an event error with id 27.
        if (id > 0)
            return FXErrorUtil::ErrorEventMessage(FXLOC, id, "Server reported SSL exchange error: %s%s",
                                                  refusal.c_str(), connection.c_str());
        if (staged)
            return FXErrorUtil::ErrorInt(FXLOC, 1, "Server reported SSL exchange error: %s", refusal.c_str());
        return FXErrorUtil::ErrorInt(FXLOC, 1, "Server reported SSL exchange error: [%s]%s", refusal.c_str(),
                                     connection.c_str());
    }
    // Any value other than "1", including a missing one, ends without error and leaves the
    // existing ciphers in place.
    if (params["want_enc"] != "1")
        return CJyError();

    const std::string& blob = params["rnd_blob"];
    if (blob.empty())
        return FXErrorUtil::ErrorInt(FXLOC, 1, "Server didn't provide its random blob%s", connection.c_str());
    std::vector<unsigned char> theirs;
    // The server's half is opened with this side's private key; a missing key is passed as null.
    error = KwnOpenSealedKeyHalf(m_tlsLocal != nullptr && m_tlsLocal->key != nullptr ? m_tlsLocal->key->pkey : nullptr,
                                 blob, &theirs);
    if (error.IsError())
        return error.Push(FXLOC, "%s", staged ? "Could not decrypt random blob" : "Couldn't decrypt random blob");
    // A shorter server half counts as zero bytes at its end; a longer one is cut.
    unsigned char material[kKeyMaterial];
    // The two halves are XORed byte by byte. For example, own 0x5A with theirs 0x0F gives 0x4A.
    // Past the end of a 10-byte server half, bytes 10 onward equal own.
    for (size_t i = 0; i < kKeyMaterial; ++i)
        material[i] = own[i] ^ (i < theirs.size() ? theirs[i] : 0);
    explicit_bzero(theirs.data(), theirs.size());
    WipeBytes wipeMaterial{material};
    // The receive cipher is made from the first two kKeyBytes blocks of the material, and the send
    // cipher from the third and fourth.
    std::unique_ptr<KwcBlockCipher> receive(MakeDataCipher(material, material + kKeyBytes));
    std::unique_ptr<KwcBlockCipher> send(MakeDataCipher(material + 2 * kKeyBytes, material + 3 * kKeyBytes));
    // Both new ciphers are made before either old one is replaced. Each old cipher is deleted just
    // before its pointer takes the new one.
    delete m_recvCipher;
    m_recvCipher = receive.release();
    delete m_sendCipher;
    m_sendCipher = send.release();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Successfully negotiated symmetric data encryption keys");
    return CJyError();
}
