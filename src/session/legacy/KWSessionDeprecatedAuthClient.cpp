// The connecting side's authentication of the legacy session: the challenge-and-response exchange
// or the TLS channel with client certificates and the data keys agreed inside it, this machine's
// identity, and the answers to challenges that this machine or the NexServe computes for a named
// client.
#include <string.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/KwMonitor.h"
#include "base/KWPI_Focus.h"
#include "config/KWPI_PlatformBase.h"
#include "config/KWPI_Session.h"
#include "config/KWPlatformInfo.h"
#include "crypto/KWEncrypt.h"
#include "crypto/KWPassword.h"
#include "crypto/Kwc.h"
#include "crypto/KwcBucket.h"
#include "crypto/KwcKeySettings.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/KwException.h"
#include "log/EvDebug.h"
#include "messages/NNMessageBase.h"
#include "msggen/NNSessionFields.h"
#include "certs/KwClntCert.h"
#include "certs/KwClntCertIO.h"
#include "certs/KwClntCertRSA.h"
#include "session/KwNetwork.h"
#include "session/KwnAuthShared.h"
#include "session/KwnServerKeys.h"
#include "session/legacy/KWSessionDeprecated.h"
#include "session/legacy/KWSessionDeprecatedNSCache.h"
#include "session/legacy/KWSessionDeprecatedShared.h"

using namespace kwslegacy;

using kwnauth::ClientTlsParams;
using kwnauth::FocusSet;
using kwnauth::kKeyBytes;
using kwnauth::kKeyMaterial;
using kwnauth::kLastChallengeVersion;
using kwnauth::kPerClientCertKind;
using kwnauth::MakeDataCipher;
using kwnauth::Wipe;
using kwnauth::WipeOnExit;

// One NexServe challenge and its computed answer, shared by all sessions in the process and
// guarded by KWSessionNSCacheLock; an empty challenge means nothing is cached.
char g_cachedNSChallenge[1024];
char g_cachedNSEncryptedChallenge[1024];
// Expiry of the cached pair: 0 when nothing is stored, -1 for a pair that does not expire, else a
// time from ExpiryAfter.
time_t g_cachedNSChallengeExpirationTime;

// A function-local static, built on first use, so the lock exists before any cache access whatever
// the order of static initialization.
KwCriticalSection& KWSessionNSCacheLock()
{
    static KwCriticalSection lock;
    return lock;
}

// The caller must already hold KWSessionNSCacheLock. The challenge needs only its first byte
// cleared to read as empty, while the answer is zeroed in full; explicit_bzero is not dropped by
// the optimizer.
void KWSessionNSCacheClearLocked()
{
    g_cachedNSChallenge[0] = '\0';
    explicit_bzero(g_cachedNSEncryptedChallenge, sizeof g_cachedNSEncryptedChallenge);
    g_cachedNSChallengeExpirationTime = 0;
}

namespace {

// Room for one decrypted network password, terminator included.
constexpr unsigned kPasswordBuffer = 512;

const char* const kFunction = "KWSession::authenticateClient";

// The platform types the challenge exchange admits, with the names its refusal prints.
const char* PlatformName(KWS_PLATFORMTYPE type)
{
    // Any type not listed returns nullptr, which the challenge exchange treats as an invalid
    // platform outside pre-install.
    switch (type) {
    case KWS_PLATFORM_NEXSERVE:
        return "NexServe";
    case KWS_PLATFORM_STOWHAND:
        return "Stowhand";
    case KWS_PLATFORM_GLEANER:
        return "Gleaner";
    case KWS_PLATFORM_NEXNETCHILD:
        return "NexNetChild";
    case KWS_PLATFORM_NEXNETPARENT:
        return "NexNetParent";
    case KWS_PLATFORM_BARE_PEER:
        return "Unknown";
    default:
        return nullptr;
    }
}

// A null text gives an empty name.
void CopyName(char* member, const char* text)
{
    snprintf(member, kNameRoom + 1, "%s", text != nullptr ? text : "");
}

// A malloc'd copy that the caller frees with free, as freeClientPassword does; nullptr if the
// allocation fails.
char* MallocCopy(const char* text)
{
    const size_t length = strlen(text);
    char* copy = static_cast<char*>(malloc(length + 1));
    if (copy != nullptr)
        memcpy(copy, text, length + 1);
    return copy;
}

// This machine's own client name: the NexServe's on the NexServe, else the physical machine.
std::string LocalClientName(KWPlatformInfo& info, bool nexServe)
{
    if (nexServe) {
        KWPI_PlatformBase role(static_cast<unsigned long>(info.getKWPlatformType()));
        const char* name = role.getVarIzuzodClientName();
        // Names are cut at kNameRoom characters, and a null name gives an empty string.
        return name != nullptr ? std::string(name, strnlen(name, kNameRoom)) : std::string();
    }
    const char* machine = info.getPhysicalMachine();
    return machine != nullptr ? std::string(machine, strnlen(machine, kNameRoom)) : std::string();
}

// Decrypts role's stored network password into password; false when there is none.
bool DecryptNetworkPassword(KWPI_PlatformBase& role, std::string& password)
{
    KWPassword* stored = role.getNetworkPassword();
    if (stored == nullptr)
        return false;
    char plain[kPasswordBuffer] = {};
    unsigned int length = sizeof plain;
    // length goes in as the buffer size; the text is taken up to its first NUL within the smaller
    // of the returned length and the buffer.
    const bool decrypted = stored->decrypt(plain, &length);
    if (decrypted)
        password.assign(plain, strnlen(plain, length < sizeof plain ? length : sizeof plain));
    // The plain password must not outlive this call on the stack.
    explicit_bzero(plain, sizeof plain);
    return decrypted;
}

// Now plus hours; a time the platform's time_t cannot hold is held at its largest value.
time_t ExpiryAfter(long hours)
{
    // Worked numbers: hours 2 gives now plus 7200 seconds.
    const int64_t until = static_cast<int64_t>(time(nullptr)) + static_cast<int64_t>(hours) * 3600;
    // With a 32-bit time_t the cap is INT32_MAX, with a 64-bit one INT64_MAX.
    const int64_t largest = sizeof(time_t) < sizeof(int64_t) ? INT32_MAX : INT64_MAX;
    if (until > largest)
        return static_cast<time_t>(largest);
    // Results below 1 become 1, so a stored pair never carries 0, the expiry that means nothing
    // cached.
    return static_cast<time_t>(until < 1 ? 1 : until);
}

}  // namespace

bool KWSessionDeprecated::authenticatesWithTls() const
{
    // TLS is used when it is enabled and the remote protocol is newer than kLastChallengeVersion,
    // when it is forced, or when the peer asks for it; the same test picks the name rule in
    // guessClientIdentity and guessServerIdentity.
    return (cccEnableSSL.load() && ulProtocolRemMember > kLastChallengeVersion) || cccForceSSL.load() ||
           bPeerWantsSSLMember;
}

// Chooses TLS or the challenge exchange through authenticatesWithTls; both return 1 on success and
// 0 on failure.
int KWSessionDeprecated::authenticateClient(int timeout, KWS_PLATFORMTYPE platformType)
{
    if (bPreInstallModeMember != 0)
        KWSession_DEBUG("pre-install mode session to remote host [%s], remote client [%s]", sRemoteHostnameMember,
                        sRemoteClientnameMember);
    KWSession_DEBUG("EnableSSL=%d, ForceSSL=%d, PeerWantsSSL=%d", cccEnableSSL.load() ? 1 : 0,
                    cccForceSSL.load() ? 1 : 0, bPeerWantsSSLMember ? 1 : 0);
    if (authenticatesWithTls())
        return authenticateClientTls(timeout);
    return authenticateClientChallenge(timeout, platformType);
}

// Authenticates over a caller's socket that the session borrows for the exchange.
int KWSessionDeprecated::authenticateClient(CJySocket socket, int timeout, KWS_PLATFORMTYPE platformType)
{
    // An external socket is refused while the session holds one of its own.
    if (iSocketMember.GetDescriptor() != -1) {
        processDebug(pEventMember,
                     "** KWSession::authenticateClient (iSocketIdArg, iTimeoutSecondsArg, ePlatformTypeArg):\n- "
                     "RemoteHost=%s.\n        - RemoteProcess=%s.\n        - iSocketMember != KWS_NOFD. Session is in "
                     "use, cannot authenticate external socket.\n",
                     sRemoteHostnameMember, sRemoteProcessNameMember);
        return 0;
    }
    replaceSocket(socket);
    const int result = authenticateClient(timeout, platformType);
    // The socket stays open: it belongs to the caller.
    replaceSocket(CJySocket());
    return result;
}

int KWSessionDeprecated::sendAuthenticateFail()
{
    // The fail message goes in the session's message form: typed when bTypedMessagesMember is set,
    // otherwise the XDR primitive.
    if (bTypedMessagesMember != 0) {
        NNMessageBase fail(NNSession::fields::kSubsystemIndex, NNSession::fields::AuthenticateFail::kMessageIndex);
        return sendObject(fail, kUncounted, true);
    }
    return sendMessageInt(KWS_PM_AUTHENTICATE_FAIL, kSessionSubsystem, kUncounted, nullptr);
}

// ---- Challenge and response

int KWSessionDeprecated::authenticateClientChallenge(int timeout, KWS_PLATFORMTYPE platformType)
{
    namespace AQ = NNSession::fields::AuthenticateRequest;
    namespace AR = NNSession::fields::AuthenticateResponse;
    // Sends the request, takes the challenge, answers it with the password and waits for the
    // verdict; returns 1 only on KWS_PM_AUTHENTICATE_SUCCESS. Each message goes in the typed or
    // XDR form that bTypedMessagesMember selects.
    KWEncrypt encrypt;
    KWSession_DEBUG("authenticateClient(%d, %d)\n", timeout, static_cast<int>(platformType));
    // Held for the whole exchange.
    KwCriticalSectionLock hold(pStateLockMember);
    const bool preInstall = bPreInstallModeMember != 0;

    // A nonzero argument replaces the session's platform type; 0 keeps it, and with none set only
    // pre-install may go on.
    if (platformType != 0) {
        ePlatformTypeMember = platformType;
    } else if (ePlatformTypeMember == 0 && !preInstall) {
        setLastError(KWS_SC_NOPLATFORM, 0, "ss", "", sRemoteHostnameMember);
        return 0;
    }
    // Outside pre-install only the types that PlatformName names are admitted.
    if (!preInstall && PlatformName(ePlatformTypeMember) == nullptr) {
        setLastError(KWS_SC_INVARGUMENT, 0, "sss", "", sRemoteHostnameMember, "ePlatformTypeArg");
        return 0;
    }

    std::string client;
    std::string host;
    // The plain password never reaches a log line and is wiped on every way out.
    std::string password;
    WipeOnExit wipePassword(password);
    // In pre-install no identity is looked up: client and host go out empty, and the password
    // comes from the key settings once the challenge is in.
    if (!preInstall) {
        guessClientIdentity(&client, &host, &password);
        KWSession_DEBUG("   Authenticating Client '%s'(%s)", client.c_str(), host.c_str());
        // All three are needed. The server is told of the failure first; a found name with no
        // password gives KWS_SC_AUTHPASSWORD, and no name gives KWS_SC_AUTHCLIENTNAME.
        if (client.empty() || host.empty() || password.empty()) {
            (void)sendAuthenticateFail();
            if (!client.empty())
                setLastError(KWS_SC_AUTHPASSWORD, 0, "ss", "", sRemoteHostnameMember);
            else
                setLastError(KWS_SC_AUTHCLIENTNAME, 0, "sss", "", sRemoteHostnameMember,
                             PlatformName(ePlatformTypeMember));
            return 0;
        }
    }

    // Each logged format takes, in order, the function name, remote host, remote process and last
    // error.
    auto logged = [this](const char* format) {
        processDebug(pEventMember, format, kFunction, sRemoteHostnameMember, sRemoteProcessNameMember,
                     static_cast<unsigned long>(ulLastErrorMember));
    };

    // The request.
    const uint32_t flags = preInstall ? 1u : 0u;
    int sent = 0;
    if (bTypedMessagesMember != 0) {
        NNMessageBase request(NNSession::fields::kSubsystemIndex, AQ::kMessageIndex);
        // Only the typed request carries the time and the padding settings; the XDR request
        // carries the names and flags.
        request.setint64(AQ::time_field, AQ::time_slot, static_cast<int64_t>(time(nullptr)), AQ::kTagId, AQ::time_id);
        request.setstring(AQ::clientName_field, AQ::clientName_slot, client, AQ::kTagId, AQ::clientName_id);
        request.setstring(AQ::hostName_field, AQ::hostName_slot, host, AQ::kTagId, AQ::hostName_id);
        request.setint64(AQ::flags_field, AQ::flags_slot, flags, AQ::kTagId, AQ::flags_id);
        request.setint64(AQ::minMsgSizeBeforePadding_field, AQ::minMsgSizeBeforePadding_slot,
                         ulMinMsgSizeBeforePaddingMember, AQ::kTagId, AQ::minMsgSizeBeforePadding_id);
        request.setint64(AQ::smallMsgPaddingSize_field, AQ::smallMsgPaddingSize_slot, ulSmallMsgPaddingSizeMember,
                         AQ::kTagId, AQ::smallMsgPaddingSize_id);
        sent = sendObject(request, kUncounted, true);
    } else {
        kwsAuthenticateRequest request{};
        // The request points into client and host, which outlive the send.
        request.clientName = &client[0];
        request.hostName = &host[0];
        request.flags = flags;
        kwsDatabuf body{};
        body.ulBufferSize = sizeof request;
        body.ulDataLength = sizeof request;
        body.pData = &request;
        sent = sendMessageInt(KWS_PM_AUTHENTICATE_REQ, kSessionSubsystem, kUncounted, &body);
    }
    if (!sent) {
        logged("** %s (const int iTimeoutSecondsArg):\n- RemoteHost=%s.\n        - RemoteProcess=%s.\n        - "
               "sendMessageInt(KWS_PM_AUTHENTICATE_REQ) failed. Error=%lx.\n");
        return 0;
    }

    // One message of any type: the challenge, then the verdict. The XDR body lands in room.
    kwsAuthenticateResponse room{};
    kwsDatabuf body{};
    std::unique_ptr<NNMessageBase> typed;
    // In the XDR form room and body are reset before each receive so nothing of the previous
    // message remains; the typed form fills typed instead.
    auto receive = [&](uint32_t& type, int& received) {
        type = 0;
        received = 0;
        const bool typedForm = bTypedMessagesMember != 0;
        if (!typedForm) {
            room = kwsAuthenticateResponse{};
            body = kwsDatabuf{};
            body.ulBufferSize = sizeof room;
            body.pData = &room;
        }
        return receiveExpected(typedForm, &type, static_cast<int>(kUncounted), &body, nullptr, timeout, &received,
                               typed);
    };
    // The XDR body is freed only when a type arrived; type 0 means nothing was taken in.
    auto release = [&](uint32_t type) {
        if (bTypedMessagesMember != 0)
            typed.reset();
        else if (type != 0)
            (void)freeReceivedMessage(type, &body);
    };
    // The verdict of a message that is not the expected one; 0.
    auto refused = [&](uint32_t type, int received) {
        // received 0 is a timeout; nothing was taken in, so nothing is released.
        if (received == 0) {
            setLastError(KWS_SC_TIMEOUT, 0, "ss", "", sRemoteHostnameMember);
            return 0;
        }
        release(type);
        // KWS_PM_AUTHENTICATE_FAIL and KWS_PM_PABORT_REQ mean the server refused; any other type
        // is reported with its number and name.
        if (type == KWS_PM_AUTHENTICATE_FAIL || type == KWS_PM_PABORT_REQ)
            setLastError(KWS_SC_AUTHSERVERFAIL, 0, "ss", "", sRemoteHostnameMember);
        else
            setLastError(KWS_SC_AUTHBADMSG, 0, "ssls", "", sRemoteHostnameMember, type, KWS_PRIM_STRING(type));
        return 0;
    };

    uint32_t type = 0;
    int received = 0;
    if (!receive(type, received)) {
        logged("** %s (const int iTimeoutSecondsArg):\n- RemoteHost=%s.\n        - RemoteProcess=%s.\n        - "
               "receiveMessageInt(KWS_NO_PRIM) failed. Error=%lx.\n        - Was looking for message "
               "KWS_PM_AUTHENTICATE_RSP.\n");
        release(type);
        return 0;
    }
    // A timeout, or any message other than KWS_PM_AUTHENTICATE_RSP, ends the exchange.
    if (received == 0 || type != KWS_PM_AUTHENTICATE_RSP)
        return refused(type, received);

    std::string challenge;
    bool haveChallenge = true;
    const char* remoteClient = nullptr;
    std::string typedClient;
    if (bTypedMessagesMember != 0) {
        // A typed message with no object leaves no challenge, which fails below like one that
        // cannot be answered.
        if (typed == nullptr) {
            haveChallenge = false;
        } else {
            challenge = typed->getstringByRef(AR::challenge_field, AR::challenge_slot, AR::kTagId, AR::challenge_id);
            typedClient =
                typed->getstringByRef(AR::clientName_field, AR::clientName_slot, AR::kTagId, AR::clientName_id);
            remoteClient = typedClient.c_str();
        }
    } else {
        // An absent challenge cannot be answered any more than one whose digest fails.
        haveChallenge = room.challenge != nullptr;
        if (haveChallenge)
            challenge = room.challenge;
        remoteClient = room.clientName;
    }
    // Challenge and client name are copied out before release because, in the XDR form, they point
    // into the received body that release frees.
    CopyName(sRemoteClientnameMember, remoteClient);
    release(type);

    if (preInstall) {
        try {
            // The pre-install password comes from the key settings, not from this machine's
            // identity.
            KwcBucket fixed = KwcKeySettings::preInstallPassword();
            password.assign(reinterpret_cast<const char*>(fixed.data()), static_cast<size_t>(fixed.size()));
        } catch (const KwException& exception) {
            // A refused setting fails the exchange: a built-in fallback would defeat the
            // installation's choice.
            processDebug(pEventMember, "** %s: %s\n", kFunction, exception.formatError().c_str());
            (void)sendAuthenticateFail();
            setLastError(KWS_SC_AUTHPASSWORD, 0, "ss", "", sRemoteHostnameMember);
            return 0;
        }
    }

    KWSession_DEBUG("   got challenge=%s\n", haveChallenge ? challenge.c_str() : "NULL");
    char* answer = haveChallenge ? encrypt.encryptChallengeWithPassword(password.c_str(), challenge.c_str()) : nullptr;
    // The password is wiped as soon as the answer exists; WipeOnExit covers the earlier returns.
    Wipe(password);
    // No challenge and a failed encryption both end with KWS_SC_AUTHENCRYPT after telling the
    // server.
    if (answer == nullptr) {
        (void)sendAuthenticateFail();
        setLastError(KWS_SC_AUTHENCRYPT, 0, "ss", "", sRemoteHostnameMember);
        return 0;
    }
    // The answer with its known challenge would open the password to a dictionary attack: only
    // its length is traced.
    KWSession_DEBUG("   sending response (%u characters)\n", static_cast<unsigned>(strlen(answer)));
    if (bTypedMessagesMember != 0) {
        NNMessageBase response(NNSession::fields::kSubsystemIndex, AR::kMessageIndex);
        response.setstring(AR::challenge_field, AR::challenge_slot, answer, AR::kTagId, AR::challenge_id);
        sent = sendObject(response, kUncounted, true);
    } else {
        // The XDR response sends an empty client name.
        char noClient[1] = {'\0'};
        kwsAuthenticateResponse response{};
        response.challenge = answer;
        response.clientName = noClient;
        kwsDatabuf out{};
        out.ulBufferSize = sizeof response;
        out.ulDataLength = sizeof response;
        out.pData = &response;
        sent = sendMessageInt(KWS_PM_AUTHENTICATE_RSP, kSessionSubsystem, kUncounted, &out);
    }
    // The answer is zeroed and freed before the send result is checked, so no path keeps it.
    explicit_bzero(answer, strlen(answer));
    encrypt.freeEncryptedBuffer(answer);
    if (!sent) {
        logged("** %s (const int iTimeoutSecondsArg)\n- RemoteHost=%s.\n        - RemoteProcess=%s.\n        - "
               "sendMessageInt KWS_PM_AUTHENTICATE_RSP failed. Error=%lx.\n");
        return 0;
    }

    // The second message is the verdict; only KWS_PM_AUTHENTICATE_SUCCESS admits the client.
    if (!receive(type, received)) {
        logged("** %s (const int iTimeoutSecondsArg):\n- RemoteHost=%s.\n        - RemoteProcess=%s.\n        - "
               "receiveMessageInt(KWS_NO_PRIM) failed. Error=%lx.\n        - Was looking for message "
               "KWS_PM_AUTHENTICATE_SUCCESS.\n");
        release(type);
        return 0;
    }
    if (received != 0 && type == KWS_PM_AUTHENTICATE_SUCCESS) {
        release(type);
        return 1;
    }
    return refused(type, received);
}

// ---- TLS with client certificates and the data keys

int KWSessionDeprecated::authenticateClientTls(int timeout)
{
    // Runs the TLS handshake over the session's socket, checks the client name in the server
    // certificate, swaps parameter maps and, when the server wants encryption, builds the data
    // ciphers from both sides' random halves; returns 1, or 0 with the last error set.
    KWSession_DEBUG("Performing SSL authentication with %s", sRemoteHostnameMember);
    std::string client;
    std::string host;
    std::string guid;
    // Name and GUID are sent only when FocusSet() holds, otherwise they go empty; no password is
    // decrypted on this path.
    if (FocusSet()) {
        guessClientIdentity(&client, &host, nullptr);
        if (!client.empty()) {
            KWPlatformInfo info(0, 0);
            (void)info.getClientGUID(client.c_str(), guid);
        }
    }

    CCCSocket* channel = nullptr;
    CJyError error;
    try {
        // The handshake runs on a non-blocking socket; blocking mode is restored after the catch
        // on every path.
        error = iSocketMember.SetToNonBlocking();
        if (!error.IsError())
            error = cccInitSocket(iSocketMember, false, &channel);
        if (error.IsError())
            throw error.Push(FXLOC, "Couldn't initialize SSL socket");
        (void)cccSetLocalClientName(channel, client);
        (void)cccSetLocalClientGUID(channel, guid);
        (void)cccSetRemoteClientName(channel, sRemoteClientnameMember);
        // Fills the local and peer certificate info kept on the session.
        error = cccAuthSocket(channel, &spTlsLocalInfoMember, &spTlsPeerInfoMember, timeout);
        if (error.IsError())
            throw error.Push(FXLOC, "Couldn't perform SSL authentication");

        // Certificates of the installation's authority name one client: a server showing another
        // client's is not the server this attach asked for.
        const bool preInstall = bPreInstallModeMember != 0;
        // The check is skipped in pre-install, when no remote client name is known, and when the
        // peer certificate is of another kind.
        if (spTlsPeerInfoMember != nullptr && spTlsPeerInfoMember->kind == kPerClientCertKind &&
            sRemoteClientnameMember[0] != '\0' && !preInstall &&
            spTlsPeerInfoMember->common_name != sRemoteClientnameMember)
            throw FXErrorUtil::ErrorInt(FXLOC, 1, "Server \"%s\" used certificate of \"%s\"", sRemoteClientnameMember,
                                        spTlsPeerInfoMember->common_name.c_str());
        KWSession_DEBUG("SSL authentication completed successfully");
        // Encryption is asked for when it is enabled, in pre-install, or when an XML encryption
        // mode is set.
        const bool wantEncryption = cccEnableEnc.load() || preInstall || eXmlEncryptionModeMember != 0;

        // This side's half of the key material, readable only with the server's private key.
        KwcBucket own(static_cast<int>(kKeyMaterial));
        Kwc::getRand(own.data(), static_cast<int>(kKeyMaterial));
        std::vector<unsigned char> plain(own.data(), own.data() + kKeyMaterial);
        std::vector<unsigned char> sealed;
        // Sealed with the peer certificate's public key; the plain copy is zeroed whether or not
        // the seal worked.
        error = cccRSAEncrypt(spTlsPeerInfoMember != nullptr ? spTlsPeerInfoMember->x509 : nullptr, plain, &sealed);
        explicit_bzero(plain.data(), plain.size());
        if (error.IsError())
            throw error.Push(FXLOC, "Could not encrypt random blob");

        std::map<std::string, std::string> params =
            ClientTlsParams(client, host, sRemoteClientnameMember, preInstall, wantEncryption, sealed);
        error = cccSendMap(channel, params, timeout);
        if (error.IsError())
            throw error.Push(FXLOC, "Couldn't send initial SSL param map");
        error = cccRecvMap(channel, &params, timeout);
        if (error.IsError())
            throw error.Push(FXLOC, "Couldn't receive initial SSL param map");

        // operator[] inserts an empty entry for a missing key, so absent and empty read the same;
        // the references stay valid through later inserts because std::map does not move its
        // elements.
        const std::string& refusal = params["error"];
        if (!refusal.empty()) {
            const std::string& event = params["event"];
            // Only a real event id describes the refusal: an event error of id 0 would read as
            // success.
            const int id = event.empty() ? 0 : atoi(event.c_str());
            if (id != 0)
                throw FXErrorUtil::ErrorEventMessage(FXLOC, id, "Server reported SSL exchange error: %s",
                                                     refusal.c_str());
            throw FXErrorUtil::ErrorInt(FXLOC, 1, "Server reported SSL exchange error: %s", refusal.c_str());
        }
        // Only the exact value 1 turns on data encryption; otherwise no ciphers are installed
        // here.
        if (params["want_enc"] == "1") {
            const std::string& blob = params["rnd_blob"];
            if (blob.empty())
                throw FXErrorUtil::ErrorInt(FXLOC, 1, "Server didn't provide its random blob");
            std::vector<unsigned char> theirs;
            error = KwnOpenSealedKeyHalf(spTlsLocalInfoMember != nullptr && spTlsLocalInfoMember->key != nullptr
                                             ? spTlsLocalInfoMember->key->pkey
                                             : nullptr,
                                         blob, &theirs);
            if (error.IsError())
                throw error.Push(FXLOC, "Could not decrypt random blob");
            // A shorter server half counts as zero bytes at its end; a longer one is cut.
            KwcBucket material(static_cast<int>(kKeyMaterial));
            // Each byte is own XOR theirs: 0xA5 with 0x0F gives 0xAA.
            for (size_t i = 0; i < kKeyMaterial; ++i)
                material.data()[i] = own.data()[i] ^ (i < theirs.size() ? theirs[i] : 0);
            explicit_bzero(theirs.data(), theirs.size());
            // The receive cipher is built from the material at offsets 0 and kKeyBytes, the send
            // cipher from offsets 2*kKeyBytes and 3*kKeyBytes.
            std::unique_ptr<KwcBlockCipher> receive(MakeDataCipher(material.data(), material.data() + kKeyBytes));
            std::unique_ptr<KwcBlockCipher> send(
                MakeDataCipher(material.data() + 2 * kKeyBytes, material.data() + 3 * kKeyBytes));
            // The old ciphers are replaced only after both new ones exist; if building throws, the
            // unique_ptrs free what was made and the old ones stay.
            delete pRecvCipherMember;
            pRecvCipherMember = receive.release();
            delete pSendCipherMember;
            pSendCipherMember = send.release();
            KWSession_DEBUG("Successfully negotiated symmetric data encryption keys");
        }
        // Reached only when every step succeeded; clears the error value from the last call.
        error = CJyError();
    } catch (const CJyError& thrown) {
        error = thrown;
    } catch (const KwException& exception) {
        // Library exceptions become an error carrying the function name and message.
        error = FXErrorUtil::ErrorInt(FXLOC, 1, "%s(): %s", exception.func_name != nullptr ? exception.func_name : "",
                                      exception.message != nullptr ? exception.message : "");
    }

    // The session's messages go on over the plain socket in its blocking mode; the channel never
    // closes the descriptor it is destroyed over.
    cccDestroySocket(channel);
    (void)iSocketMember.SetToBlocking();
    if (!error.IsError())
        return 1;

    const std::string text = error.AsString();
    EvDebug log;
    log.Error(kFunction, "%s", text.c_str());
    // An event id carried by the error becomes the last error when setLastError accepts it;
    // otherwise KWS_SC_SSLAUTH is set.
    const int event = FXErrorUtil::IsTypeEventMessage(error) ? FXErrorUtil::GetEventMessage(error) : 0;
    if (event == 0 || setLastError(static_cast<uint32_t>(event), 0, "ss", sRemoteHostnameMember, text.c_str()) == 0)
        setLastError(KWS_SC_SSLAUTH, 0, "ss", sRemoteHostnameMember, text.c_str());
    return 0;
}

// ---- Identities

void KWSessionDeprecated::guessServerIdentity(std::string* name)
{
    // Under TLS with a known peer address the peer address is the name; else this machine's client
    // name, chosen by the low bit of the platform type. name is left as it was when nothing is
    // found.
    if (name == nullptr)
        return;
    KWPlatformInfo info(0, 0);
    const uint32_t platformType = info.getKWPlatformType();
    if (authenticatesWithTls() && !sPeerAddressMember.empty()) {
        *name = sPeerAddressMember;
        return;
    }
    const std::string found = LocalClientName(info, (platformType & 1u) != 0);
    if (!found.empty())
        *name = found;
}

void KWSessionDeprecated::guessClientIdentity(std::string* clientName, std::string* hostName, std::string* password)
{
    KWPlatformInfo info(0, 0);
    // The password is looked up under the session's platform type, while the name comes from this
    // machine's platform type.
    KWPI_PlatformBase role(static_cast<unsigned long>(ePlatformTypeMember));
    std::string name;
    // The same name rule as guessServerIdentity.
    if (authenticatesWithTls() && !sPeerAddressMember.empty())
        name = sPeerAddressMember;
    else
        name = LocalClientName(info, (info.getKWPlatformType() & 1u) != 0);
    if (!name.empty()) {
        if (clientName != nullptr)
            *clientName = name;
        // hostName is set only when the lookup returns 1 with a nonempty host; each output stays
        // as it was when nothing is found.
        if (hostName != nullptr) {
            std::string host;
            if (info.getClientHostName(name.c_str(), host) == 1 && !host.empty())
                *hostName = host;
        }
    }
    // A null password skips the decryption, as the TLS path asks.
    if (password == nullptr)
        return;
    std::string plain;
    if (DecryptNetworkPassword(role, plain))
        *password = plain;
    // Only the local copy is wiped here; *password is the caller's to wipe.
    Wipe(plain);
}

// ---- Answers to challenges for a named client

bool KWSessionDeprecated::getClientPassword(char* clientName, char* challenge, char** answer)
{
    // Produces the answer to challenge for clientName in *answer, a malloc'd text for
    // freeClientPassword: computed here for this machine's own client, taken from the NexServe
    // cache, or asked of the NexServe. Returns false only on missing arguments or a failed remote
    // request.
    KWSession_DEBUG("getClientPassword(%s)\n", clientName != nullptr ? clientName : "NULL");
    // Without a name there is nothing to compare or ask for.
    if (clientName == nullptr || answer == nullptr)
        return false;
    KWPlatformInfo info(0, 0);
    const bool nexServe = (info.getKWPlatformType() & 1u) != 0;
    const std::string local = LocalClientName(info, nexServe);
    // On a NexServe, by the session's platform or this machine's, it returns true without writing
    // *answer.
    if (ePlatformTypeMember == KWS_PLATFORM_NEXSERVE || nexServe)
        return true;

    // Own client: *answer starts null and stays null when no password is stored or the computed
    // text is empty.
    if (local == clientName) {
        *answer = nullptr;
        KWPI_PlatformBase role(static_cast<unsigned long>(info.getKWPlatformType()));
        std::string password;
        WipeOnExit wipe(password);
        if (!DecryptNetworkPassword(role, password) || password.empty())
            return true;
        KWEncrypt encrypt;
        char* computed = encrypt.encryptChallengeWithPassword(password.c_str(), challenge != nullptr ? challenge : "");
        if (computed != nullptr && *computed != '\0')
            *answer = MallocCopy(computed);
        encrypt.freeEncryptedBuffer(computed);
        return true;
    }

    // Only a NexServe remote goes through the cache; other remotes are asked on each call.
    if (eRemotePlatformTypeMember != KWS_PLATFORM_NEXSERVE)
        return getClientPasswordRemote(clientName, challenge, answer);

    {
        KwCriticalSectionGuard hold(KWSessionNSCacheLock());
        // The server side hands out the cached challenge again while it has not expired, so the
        // cached answer fits whatever challenge this is.
        if (g_cachedNSChallenge[0] != '\0') {
            *answer = MallocCopy(g_cachedNSEncryptedChallenge);
            return true;
        }
    }
    // The cache lock is not held across the remote request below; it is taken again to store the
    // result.
    KWPI_Session session(0, 0);
    // The setting is a 32-bit word: -1 (never expires) must read as -1 on 64-bit builds too.
    const long hours = static_cast<int32_t>(static_cast<uint32_t>(session.getNSAuthenticationExpiration(true)));
    const bool result = getClientPasswordRemote(clientName, challenge, answer);
    if (!result)
        return false;
    KwCriticalSectionGuard hold(KWSessionNSCacheLock());
    const char* text = challenge != nullptr ? challenge : "";
    // The pair is stored only when the hours setting is nonzero, an answer came back and both
    // texts fit kKWSessionNSCacheMaxText. Example: hours 24 stores now plus 86400 seconds, while
    // hours -1 stores -1.
    if (hours != 0 && *answer != nullptr && strlen(*answer) <= kKWSessionNSCacheMaxText &&
        strlen(text) <= kKWSessionNSCacheMaxText) {
        snprintf(g_cachedNSEncryptedChallenge, sizeof g_cachedNSEncryptedChallenge, "%s", *answer);
        snprintf(g_cachedNSChallenge, sizeof g_cachedNSChallenge, "%s", text);
        g_cachedNSChallengeExpirationTime = hours == -1 ? static_cast<time_t>(-1) : ExpiryAfter(hours);
    } else {
        // Otherwise only the expiry is set to 0.
        g_cachedNSChallengeExpirationTime = 0;
    }
    return true;
}

bool KWSessionDeprecated::getClientPasswordRemote(char* clientName, char* challenge, char** answer)
{
    // Opens a separate session to the NexServe, sends it the client name and challenge, and copies
    // its answer into *answer; the helper session is freed on every return.
    std::unique_ptr<KWSessionDeprecated> ns(new KWSessionDeprecated());
    KWSession_DEBUG("getClientPasswordRemote(%s)\n", clientName != nullptr ? clientName : "NULL");
    if (answer == nullptr)
        return false;
    *answer = nullptr;
    // Host and error come from the helper session, the process name from this one.
    auto logged = [&](const char* format) {
        processDebug(pEventMember, format, ns->sRemoteHostnameMember, sRemoteProcessNameMember,
                     static_cast<unsigned long>(ns->ulLastErrorMember));
    };
    // 0xFFFFFFFF is the value the port attach takes as the port named in the host; no host text is
    // given.
    if (!ns->attach(0xFFFFFFFFul, KWS_PLATFORM_NEXSERVE, nullptr, nullptr, ePlatformTypeMember)) {
        logged("** KWSession::getClientPassword ():\n- RemoteHost=%s.\n        - RemoteProcess=%s.\n        - "
               "varIzuzodAttach (ePlatformTypeMember) failed. Error=%lx.\n");
        return false;
    }
    char noText[1] = {'\0'};
    kwsRemotePasswordChallenge request{};
    // Null inputs go out as empty strings.
    request.sClientName = clientName != nullptr ? clientName : noText;
    request.sChallenge = challenge != nullptr ? challenge : noText;
    kwsDatabuf out{};
    out.ulBufferSize = sizeof request;
    out.ulDataLength = sizeof request;
    out.pData = &request;
    if (!ns->sendMessage(KWS_PM_PasswordChallenge_REQ, kSessionSubsystem, &out)) {
        logged("** KWSession::getClientPassword ():\n- RemoteHost=%s.\n        - RemoteProcess=%s.\n        - "
               "sendMessage (KWS_PM_PasswordChallenge_REQ) failed. Error=%lx.\n");
        // After the attach, failures abort the helper connection; only success disconnects it.
        ns->pabortConnection(nullptr);
        return false;
    }
    kwsRemotePasswordResponse response{};
    kwsDatabuf in{};
    in.ulBufferSize = sizeof response;
    in.pData = &response;
    // The expected response type is passed in.
    uint32_t type = KWS_PM_PasswordResponse_RSP;
    uint32_t subsystem = 0;
    int received = 0;
    if (!ns->receiveMessage(&type, &subsystem, &in, iAttachTimeoutMember, &received)) {
        logged("** KWSession::getClientPassword ():\n- RemoteHost=%s.\n        - RemoteProcess=%s.\n        - "
               "receiveMessage (KWS_PM_PasswordResponse_RSP) failed. Error=%lx.\n");
        ns->pabortConnection(nullptr);
        return false;
    }
    if (received == 0) {
        processDebug(pEventMember,
                     "** KWSession::getClientPassword ():\n- RemoteHost=%s.\n        - RemoteProcess=%s.\n        - "
                     "receiveMessage (KWS_PM_PasswordResponse_RSP) failed. Timeout.\n",
                     ns->sRemoteHostnameMember, sRemoteProcessNameMember);
        ns->pabortConnection(nullptr);
        return false;
    }
    (void)ns->disconnect();
    if (response.sResponse != nullptr && *response.sResponse != '\0')
        *answer = MallocCopy(response.sResponse);
    (void)ns->freeReceivedMessage(type, &in);
    return true;
}

void KWSessionDeprecated::freeClientPassword(char* answer)
{
    // Pairs with MallocCopy; a null answer is accepted, as free(nullptr) does nothing.
    free(answer);
}
