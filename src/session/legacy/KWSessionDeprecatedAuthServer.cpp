// The accepting side of a legacy login: the client proves who it is by answering a challenge with
// a digest of its password, checked here or by the management server, or over a TLS channel with
// certificates, after which both sides may agree on data keys for the rest of the session.
#include <openssl/crypto.h>
#include <string.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/KwMonitor.h"
#include "base/KwSync.h"
#include "config/KWPI_Base.h"
#include "base/KWPI_Focus.h"
#include "config/KWPI_PlatformBase.h"
#include "config/KWPI_Session.h"
#include "config/KWPlatformInfo.h"
#include "crypto/KWEncrypt.h"
#include "crypto/KWPassword.h"
#include "crypto/Kwc.h"
#include "crypto/KwcBlockCipher.h"
#include "crypto/KwcBucket.h"
#include "crypto/KwcKeySettings.h"
#include "firewall/KwFwClient.h"
#include "firewall/KwFwError.h"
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
#include "session/KwnChallenge.h"
#include "session/KwnClock.h"
#include "session/KwnServerKeys.h"
#include "session/legacy/KWSessionDeprecated.h"
#include "session/legacy/KWSessionDeprecatedNSCache.h"
#include "session/legacy/KWSessionDeprecatedShared.h"

using namespace kwslegacy;

using kwnauth::EndServerTlsChannel;
using kwnauth::FocusSet;
using kwnauth::kKeyMaterial;
using kwnauth::kPerClientCertKind;

namespace {

// Size of the stack buffer that receives the decrypted network password in OwnNetworkPassword. The
// text is read back with strnlen, so a password that fills all of it without a terminator is still
// bounded.
constexpr size_t kPasswordRoom = 512;
// Room for the decoded body of any message that may arrive in place of the expected one.
constexpr uint32_t kBodyRoom = 4096;
// Marker at the front of the stored management-server host name. unsilenceAfterNSLogin strips it
// when it finds it.
const char kDisabledPrefix[] = "_Disabled_";
// Function text put into the error locations of the TLS path, so those errors are reported under
// the public authenticateServer signature.
const char kTlsFunction[] = "virtual int KWSessionDeprecated::authenticateServer(int, KWS_PLATFORMTYPE, KWS_PLATFORMTYPE)";

// Maps one platform bit to a name for error text. Combined bits and unlisted values give
// "Unknown"; for example 3 (1|2) gives "Unknown".
const char* PlatformName(uint32_t type)
{
    switch (type) {
    case 1: return "NexServe";
    case 2: return "Stowhand";
    case 4: return "Gleaner";
    case 8: return "NexNetChild";
    case 16: return "NexNetParent";
    case 64: return "JYSMServer";
    case 128: return "JYSDKServer";
    case 256: return "JYCOMMAND";
    default: return "Unknown";
    }
}

// Only the single bits 1, 2, 4, 8 and 16 may use the challenge path. authenticateServerByChallenge
// refuses 64, 128, 256 and any combination with KWS_SC_INVARGUMENT.
bool ChallengePlatform(uint32_t type)
{
    return type == 1 || type == 2 || type == 4 || type == 8 || type == 16;
}

// Copies text into a member of N bytes, keeping at most 256 characters.
template <size_t N>
void CopyName(char (&member)[N], const std::string& text)
{
    // N > kNameRoom guarantees that member[length] is inside the array even when length reaches
    // kNameRoom, so the terminator always fits.
    static_assert(N > kNameRoom, "a name member holds 256 characters");
    // A longer text is cut, not refused: a 300-character name keeps its first kNameRoom
    // characters.
    const size_t length = text.size() < kNameRoom ? text.size() : kNameRoom;
    memcpy(member, text.data(), length);
    member[length] = '\0';
}

// clear() alone keeps the old bytes in the string's buffer, so they are overwritten first.
// explicit_bzero is a call the compiler may not drop. The empty check is needed because &text[0]
// must not be written through when the size is zero.
void WipeText(std::string& text)
{
    if (!text.empty())
        explicit_bzero(&text[0], text.size());
    text.clear();
}

// The answer to challenge with password; empty when it cannot be computed.
std::string AnswerFor(const char* password, const char* challenge)
{
    // The buffer comes from encryptChallengeWithPassword and is handed back through the same
    // object only after it has been copied into the returned string.
    KWEncrypt encrypt;
    char* answer = encrypt.encryptChallengeWithPassword(password, challenge);
    if (answer == nullptr)
        return std::string();
    std::string text(answer);
    encrypt.freeEncryptedBuffer(answer);
    return text;
}

// Equal texts; the time taken does not tell how many leading characters matched.
bool SameAnswer(const std::string& expected, const char* answer)
{
    // Lengths are compared first, so a text of a different length is refused without touching its
    // bytes. CRYPTO_memcmp then reads all length bytes whatever they hold.
    const size_t length = strlen(answer);
    return length == expected.size() && CRYPTO_memcmp(expected.data(), answer, length) == 0;
}

// Empties the two texts of the record; its expiry stays. The caller holds the record's lock.
void ForgetCachedTextsLocked()
{
    // Only the first byte of the challenge is cleared, because every emptiness test here reads
    // just that byte. The answer, which is secret, is wiped over the whole array.
    g_cachedNSChallenge[0] = '\0';
    explicit_bzero(g_cachedNSEncryptedChallenge, sizeof g_cachedNSEncryptedChallenge);
}

// A fresh challenge, or the management server's confirmed one while it may be handed out again.
std::string NextChallenge(bool offerCached)
{
    // The lock covers both the check and the clearing, so no other session can record or read the
    // texts between them.
    KwCriticalSectionGuard hold(KWSessionNSCacheLock());
    // The kept challenge is offered only if the caller asks for it, the record holds text, the
    // expiry is nonzero and now is strictly before it, compared as signed 64-bit values. With an
    // expiry of 1000, now 999 reuses the challenge and now 1000 gets a fresh one.
    if (offerCached && g_cachedNSChallenge[0] != '\0' && g_cachedNSChallengeExpirationTime != 0 &&
        static_cast<int64_t>(KwnNow()) < static_cast<int64_t>(g_cachedNSChallengeExpirationTime))
        return g_cachedNSChallenge;
    // 64 bits of the system's own random source, never a clock: a challenge nobody can foresee
    // or see again.
    ForgetCachedTextsLocked();
    // Any fresh challenge first empties the kept texts, so a kept answer never stays beside a
    // challenge that was not handed out from the record.
    return KwnFreshChallenge();
}

// Called after a failed match, so the next management-server login is given a fresh challenge
// rather than the kept one.
void ForgetCachedAnswer()
{
    KwCriticalSectionGuard hold(KWSessionNSCacheLock());
    ForgetCachedTextsLocked();
}

// The management server's confirmed answer; false when none is cached.
bool CachedAnswer(std::string& answer)
{
    KwCriticalSectionGuard hold(KWSessionNSCacheLock());
    // Only the challenge's first byte is tested. The expiry is not looked at here, because
    // NextChallenge has already applied it before the answer is needed.
    if (g_cachedNSChallenge[0] == '\0')
        return false;
    answer = g_cachedNSEncryptedChallenge;
    return true;
}

// Keeps a confirmed answer for later logins of the management server: hours -1 for good, 0 not
// at all. Texts the record cannot hold are not kept.
void RecordConfirmedAnswer(const char* challenge, const char* answer, long hours)
{
    // On refusal only the expiry is set to 0, which stops NextChallenge from offering the kept
    // challenge. The old texts stay where they were.
    KwCriticalSectionGuard hold(KWSessionNSCacheLock());
    const size_t challengeLength = strlen(challenge);
    const size_t answerLength = strlen(answer);
    if (hours == 0 || answerLength == 0 || challengeLength > kKWSessionNSCacheMaxText ||
        answerLength > kKWSessionNSCacheMaxText) {
        g_cachedNSChallengeExpirationTime = 0;
        return;
    }
    // answerLength + 1 and challengeLength + 1 copy the terminators too, so the limits are on the
    // characters alone.
    memcpy(g_cachedNSEncryptedChallenge, answer, answerLength + 1);
    memcpy(g_cachedNSChallenge, challenge, challengeLength + 1);
    if (hours == -1) {
        g_cachedNSChallengeExpirationTime = -1;
        return;
    }
    // Hours become seconds from now: with now at 1,000,000 and hours 24, the expiry is 1,000,000 +
    // 86,400 = 1,086,400.
    int64_t until = static_cast<int64_t>(KwnNow()) + static_cast<int64_t>(hours) * 3600;
    // The expiry keeps the width of the host's time: a far one is held at its largest value.
    if (sizeof(time_t) < sizeof(int64_t) && until > INT32_MAX)
        until = INT32_MAX;
    g_cachedNSChallengeExpirationTime = static_cast<time_t>(until);
}

// The machine's own network password, decrypted; empty when it has none.
std::string OwnNetworkPassword()
{
    // This machine's own platform type selects the role whose network password is read.
    KWPlatformInfo info(0, 0);
    KWPI_PlatformBase role(static_cast<unsigned long>(info.getKWPlatformType()));
    KWPassword* stored = role.getNetworkPassword();
    if (stored == nullptr)
        return std::string();
    // The buffer starts zeroed and is wiped after use whether decrypt succeeded or not. length
    // passes the buffer size to decrypt.
    char plain[kPasswordRoom] = {};
    unsigned int length = sizeof plain;
    std::string password;
    if (stored->decrypt(plain, &length))
        password.assign(plain, strnlen(plain, sizeof plain));
    explicit_bzero(plain, sizeof plain);
    return password;
}

// The pre-install password both sides know; empty when the setting cannot be had.
std::string PreInstallPassword()
{
    try {
        // The bucket's bytes are copied whole, size included, not up to a terminator.
        KwcBucket fixed = KwcKeySettings::preInstallPassword();
        return std::string(reinterpret_cast<const char*>(fixed.data()), static_cast<size_t>(fixed.size()));
    } catch (const KwException& exception) {
        // The error is logged under the ValidateClientPassword name. The empty result makes that
        // caller hand the check to the management server.
        EvDebug().Error("KWSession::ValidateClientPassword", "%s", exception.formatError().c_str());
        return std::string();
    }
}

}  // namespace

// ---- The choice of the way and an accepted socket of the caller's.

int KWSessionDeprecated::authenticateServer(int timeout, KWS_PLATFORMTYPE platformType,
                                            KWS_PLATFORMTYPE remotePlatformType)
{
    // Traces the three TLS flags that bear on the choice of path. The platform types below matter
    // only to the challenge path.
    KWSession_DEBUG("EnableSSL=%d, ForceSSL=%d, PeerWantsSSL=%d", cccEnableSSL.load() ? 1 : 0,
                    cccForceSSL.load() ? 1 : 0, bPeerWantsSSLMember ? 1 : 0);
    // TLS and challenge are alternatives; only one of them runs for a session.
    if (authenticatesWithTls())
        return authenticateServerByTls(timeout);
    return authenticateServerByChallenge(timeout, platformType, remotePlatformType);
}

int KWSessionDeprecated::authenticateServer(CJySocket socket, int timeout, KWS_PLATFORMTYPE platformType,
                                            KWS_PLATFORMTYPE remotePlatformType)
{
    // A session that already holds a descriptor is refused with 0. No last error is set, only a
    // debug line.
    if (iSocketMember.GetDescriptor() != -1) {
        processDebug(pEventMember,
                     "** KWSession::authenticateServer (iSocketIdArg, iTimeoutSecondsArg, ePlatformTypeArg):\n- "
                     "RemoteHost=%s.\n        - RemoteProcess=%s.\n        - iSocketMember != KWS_NOFD. Session is "
                     "in use, cannot authenticate external socket.\n",
                     sRemoteHostnameMember, sRemoteProcessNameMember);
        return 0;
    }
    // The caller's socket is used only for this call. Afterwards the session is left holding an
    // empty CJySocket whatever the result.
    replaceSocket(socket);
    const int result = authenticateServer(timeout, platformType, remotePlatformType);
    replaceSocket(CJySocket());
    return result;
}

// ---- Challenge and response.

int KWSessionDeprecated::authenticateServerByChallenge(int timeout, KWS_PLATFORMTYPE platformType,
                                                       KWS_PLATFORMTYPE remotePlatformType)
{
    namespace AQ = NNSession::fields::AuthenticateRequest;
    namespace AR = NNSession::fields::AuthenticateResponse;
    namespace AS = NNSession::fields::AuthenticateSuccess;
    // The state lock is held for the whole exchange, including the remote check with the
    // management server, and is released on every return.
    const char* const function = "KWSession::authenticateServer";
    const bool typed = bTypedMessagesMember != 0;
    KWSession_DEBUG("%s(%d, %d)\n", function, timeout, static_cast<int>(platformType));
    KwCriticalSectionLock hold(pStateLockMember);

    // A nonzero argument replaces the stored platform type. A zero one keeps the stored type.
    if (platformType != 0)
        ePlatformTypeMember = platformType;
    // Pre-install sessions skip the platform checks. The request's own pre-install bit is read
    // only later, so it cannot skip them.
    if (bPreInstallModeMember != 1) {
        // The argument if nonzero, else the stored type. For example, argument 0 with stored 4
        // passes; argument 64 is refused as not a challenge platform.
        const uint32_t inForce = static_cast<uint32_t>(platformType != 0 ? platformType : ePlatformTypeMember);
        if (inForce == 0) {
            setLastError(KWS_SC_NOPLATFORM, 0, "ss", "", sRemoteHostnameMember);
            return 0;
        }
        if (!ChallengePlatform(inForce)) {
            setLastError(KWS_SC_INVARGUMENT, 0, "sss", "", sRemoteHostnameMember, "ePlatformTypeArg");
            return 0;
        }
    }

    // Logs one failed step with the last error. When the answer is what failed to arrive, it adds
    // the message it was waiting for.
    auto failedLine = [&](const char* what) {
        processDebug(pEventMember,
                     "** %s (const int iTimeoutSecondsArg):\n- RemoteHost=%s.\n        - RemoteProcess=%s.\n        - "
                     "%s failed. Error=%lx.\n%s",
                     function, sRemoteHostnameMember, sRemoteProcessNameMember, what,
                     static_cast<unsigned long>(ulLastErrorMember),
                     strcmp(what, "receiveMessageInt(KWS_NO_PRIM)") == 0
                         ? "        - Was looking for message KWS_PM_AUTHENTICATE_RSP.\n"
                         : "");
    };
    // One message of any type: typed into message, XDR into body (released by the caller).
    alignas(16) unsigned char room[kBodyRoom];
    // Body descriptor for the XDR path. receive points it at room each time, so every message
    // decodes into the same kBodyRoom bytes.
    kwsDatabuf body{};
    // Returns the result of receiveExpected. A nonzero result with received 0 means nothing
    // arrived before the timeout, which callers treat as a timeout, not a failure.
    auto receive = [&](uint32_t& type, int& received, std::unique_ptr<NNMessageBase>& message) -> int {
        type = 0;
        received = 0;
        if (!typed) {
            memset(&body, 0, sizeof body);
            body.ulBufferSize = sizeof room;
            body.pData = room;
        }
        return receiveExpected(typed, &type, static_cast<int>(kUncounted), &body, nullptr, timeout, &received, message);
    };
    // Only the XDR body is released here; a typed message is freed by its unique_ptr.
    auto release = [&](uint32_t type) {
        if (!typed)
            (void)freeReceivedMessage(type, &body);
    };
    // What a received message that is not the expected one leaves.
    auto refuse = [&](uint32_t type, int received) {
        // Chooses the error: nothing received is a timeout, an explicit fail from the client is
        // KWS_SC_AUTHCLIENTFAIL, and any other message is a bad message, named in the error.
        if (received == 0)
            setLastError(KWS_SC_TIMEOUT, 0, "ss", "", sRemoteHostnameMember);
        else if (type == KWS_PM_AUTHENTICATE_FAIL)
            setLastError(KWS_SC_AUTHCLIENTFAIL, 0, "ss", "", sRemoteHostnameMember);
        else
            setLastError(KWS_SC_AUTHBADMSG, 0, "ssls", "", sRemoteHostnameMember, type, KWS_PRIM_STRING(type));
        return 0;
    };

    // The request.
    uint32_t type = 0;
    int received = 0;
    std::unique_ptr<NNMessageBase> message;
    // The first message must be the authenticate request; anything else ends the login.
    if (!receive(type, received, message)) {
        failedLine("receiveMessageInt(KWS_PM_AUTHENTICATE_REQ)");
        return 0;
    }
    // A wrong message that did arrive is released before the error is set, so its body does not
    // stay held.
    if (received == 0 || type != KWS_PM_AUTHENTICATE_REQ) {
        if (received != 0)
            release(type);
        return refuse(type, received);
    }
    std::string clientName;
    std::string hostName;
    uint32_t flags = 0;
    // A typed request without a message object leaves names empty and flags 0.
    if (typed) {
        if (message != nullptr) {
            clientName = message->getstringByRef(AQ::clientName_field, AQ::clientName_slot, AQ::kTagId, AQ::clientName_id);
            hostName = message->getstringByRef(AQ::hostName_field, AQ::hostName_slot, AQ::kTagId, AQ::hostName_id);
            flags = static_cast<uint32_t>(message->getint64(AQ::flags_slot, AQ::kTagId, AQ::flags_id));
            // The client is not authenticated yet: it may make padding smaller or switch it off,
            // never make every later message as large as it likes.
            const long long limit =
                message->getint64(AQ::minMsgSizeBeforePadding_slot, AQ::kTagId, AQ::minMsgSizeBeforePadding_id);
            const long long size =
                message->getint64(AQ::smallMsgPaddingSize_slot, AQ::kTagId, AQ::smallMsgPaddingSize_id);
            // Values from 0 to kOwnMaxData are taken. Negative or larger values are logged and
            // leave the member as it was, so a limit of -1 changes nothing.
            if (limit >= 0 && limit <= static_cast<long long>(kOwnMaxData))
                ulMinMsgSizeBeforePaddingMember = static_cast<uint32_t>(limit);
            else
                EvDebug().DebugLvl(function, 1, "Ignoring padding limit %lld of [%s]", limit, sRemoteHostnameMember);
            if (size >= 0 && size <= static_cast<long long>(kOwnMaxData))
                ulSmallMsgPaddingSizeMember = static_cast<uint32_t>(size);
            else
                EvDebug().DebugLvl(function, 1, "Ignoring padding size %lld of [%s]", size, sRemoteHostnameMember);
        }
        // Freed before the second receive reuses message.
        message.reset();
    } else {
        // The decoded request sits at the start of room. Its strings are copied out before
        // release(type), so nothing is read from the body once it is released.
        const kwsAuthenticateRequest* request = reinterpret_cast<const kwsAuthenticateRequest*>(room);
        if (request->clientName != nullptr)
            clientName = request->clientName;
        if (request->hostName != nullptr)
            hostName = request->hostName;
        flags = request->flags;
        release(type);
    }
    // An empty host name keeps the previous remote host name. The client name is always
    // overwritten, even with an empty one.
    if (!hostName.empty())
        CopyName(sRemoteHostnameMember, hostName);
    CopyName(sRemoteClientnameMember, clientName);
    // Bit 0 can only switch pre-install on, never off. ValidateClientPassword then checks against
    // the pre-install password.
    if ((flags & 1u) != 0)
        bPreInstallModeMember = 1;
    KWSession_DEBUG("   request came from %s (%s)\n", sRemoteClientnameMember, sRemoteHostnameMember);
    if (bPreInstallModeMember != 0)
        KWSession_DEBUG("pre-install mode session to remote host [%s], remote client [%s]", sRemoteHostnameMember,
                        sRemoteClientnameMember);

    // Who this side is; without a name there is nothing to offer the client.
    std::string ownName;
    // Without a name this side cannot fill the clientName field of its response, so the client is
    // told of the failure first.
    guessServerIdentity(&ownName);
    if (ownName.empty()) {
        (void)sendAuthenticateFail();
        setLastError(KWS_SC_BADPLATFORMTYPE, 0, "sss", "", sRemoteHostnameMember,
                     PlatformName(static_cast<uint32_t>(ePlatformTypeMember)));
        return 0;
    }

    // The challenge.
    const std::string challenge = NextChallenge(eRemotePlatformTypeMember == KWS_PLATFORM_NEXSERVE);
    KWSession_DEBUG("   sending challenge=%s\n", challenge.c_str());
    int sent = 0;
    // Typed sessions send an object carrying time, challenge and own name. XDR sessions send a
    // struct of char pointers.
    if (typed) {
        NNMessageBase response(NNSession::fields::kSubsystemIndex, AR::kMessageIndex);
        response.setint64(AR::time_field, AR::time_slot, KwnNow(), AR::kTagId, AR::time_id);
        response.setstring(AR::challenge_field, AR::challenge_slot, challenge, AR::kTagId, AR::challenge_id);
        response.setstring(AR::clientName_field, AR::clientName_slot, ownName, AR::kTagId, AR::clientName_id);
        sent = sendObject(response, kUncounted, true);
    } else {
        // Writable copies, because the struct's fields take char* and must point at storage that
        // lives until the send returns.
        std::string challengeCopy = challenge;
        std::string nameCopy = ownName;
        kwsAuthenticateResponse response{};
        response.challenge = &challengeCopy[0];
        response.clientName = &nameCopy[0];
        kwsDatabuf out{};
        out.ulBufferSize = sizeof response;
        out.ulDataLength = sizeof response;
        out.pData = &response;
        sent = sendMessageInt(KWS_PM_AUTHENTICATE_RSP, kSessionSubsystem, kUncounted, &out);
    }
    if (!sent) {
        failedLine("sendMessageInt(KWS_PM_AUTHENTICATE_RSP)");
        return 0;
    }

    // The answer. An absent one counts as empty and matches nothing.
    if (!receive(type, received, message)) {
        failedLine("receiveMessageInt(KWS_NO_PRIM)");
        return 0;
    }
    // As for the request: a wrong message that arrived is released, then refuse sets the error.
    if (received == 0 || type != KWS_PM_AUTHENTICATE_RSP) {
        if (received != 0)
            release(type);
        return refuse(type, received);
    }
    // A missing answer stays empty; on the XDR path, a null challenge field does the same.
    std::string answer;
    if (typed) {
        if (message != nullptr)
            answer = message->getstringByRef(AR::challenge_field, AR::challenge_slot, AR::kTagId, AR::challenge_id);
        message.reset();
    } else {
        const kwsAuthenticateResponse* response = reinterpret_cast<const kwsAuthenticateResponse*>(room);
        if (response->challenge != nullptr)
            answer = response->challenge;
        release(type);
    }

    // The answer is a digest of the client's password: only its length is traced.
    KWSession_DEBUG("   got response of %u characters\n", static_cast<unsigned>(answer.size()));
    // A writable copy for the char* parameter. For an empty answer, &answer[0] points at the
    // terminator and is passed as an empty C string.
    std::string challengeCopy = challenge;
    const int right = ValidateClientPassword(&challengeCopy[0], &answer[0], remotePlatformType, timeout);
    // The digest is wiped whatever the verdict.
    WipeText(answer);
    // A mismatch tells the client, records KWS_SC_AUTHNOMATCH and forgets the kept answer, so the
    // next management-server login is not offered the same challenge.
    if (!right) {
        (void)sendAuthenticateFail();
        setLastError(KWS_SC_AUTHNOMATCH, 0, "ss", "", sRemoteHostnameMember);
        ForgetCachedAnswer();
        return 0;
    }
    // Success is confirmed to the client. A failed send still fails the login even though the
    // answer matched.
    if (typed) {
        NNMessageBase success(NNSession::fields::kSubsystemIndex, AS::kMessageIndex);
        sent = sendObject(success, kUncounted, true);
    } else {
        sent = sendMessageInt(KWS_PM_AUTHENTICATE_SUCCESS, kSessionSubsystem, kUncounted, nullptr);
    }
    if (!sent) {
        failedLine("sendMessageInt(KWS_PM_AUTHENTICATE_SUCCESS)");
        return 0;
    }
    return 1;
}

// ---- The answer check.

int KWSessionDeprecated::ValidateClientPassword(char* challenge, char* answer, KWS_PLATFORMTYPE peerPlatformType, int)
{
    // Either pointer null fails at once, before any source of the expected answer is tried.
    if (challenge == nullptr || answer == nullptr)
        return 0;
    KWSession_DEBUG("Entering ValidateClientPassword");

    // expected empty: this side cannot decide, the management server does.
    std::string expected;
    // Every return below goes through verdict, so expected is wiped and the outcome traced on each
    // path.
    auto verdict = [&](bool right) {
        WipeText(expected);
        KWSession_DEBUG(right ? "ValidateClientPassword successful for client [%s]"
                              : "ValidateClientPassword failed for client [%s]",
                        sRemoteClientnameMember);
        return right ? 1 : 0;
    };
    // remote asks the management server. local compares against expected, which must be filled
    // before local is called.
    auto remote = [&]() { return verdict(validateClientPasswordRemote(sRemoteClientnameMember, challenge, answer)); };
    auto local = [&]() { return verdict(SameAnswer(expected, answer)); };

    // The order of cases decides: a bare peer always goes to the management server, ahead of
    // pre-install mode.
    if (peerPlatformType == KWS_PLATFORM_BARE_PEER)
        return remote();

    // In pre-install mode the expected answer comes from the pre-install password. If the setting
    // or the digest is missing, the management server decides instead.
    if (bPreInstallModeMember == 1) {
        std::string password = PreInstallPassword();
        if (!password.empty()) {
            expected = AnswerFor(password.c_str(), challenge);
            KWSession_DEBUG("Retreived Encrypted challenge for Pre Installer");
        }
        WipeText(password);
        if (expected.empty())
            return remote();
        return local();
    }

    // NexNet child and parent sessions always go to the management server.
    if (ePlatformTypeMember == KWS_PLATFORM_NEXNETCHILD || ePlatformTypeMember == KWS_PLATFORM_NEXNETPARENT)
        return remote();

    // localName is this machine's name: its registered client name when it is a management server
    // (bit 1), else its physical machine name. Both stay empty unless FocusSet().
    std::string localName;
    bool onNS = false;
    if (FocusSet()) {
        KWPlatformInfo info(0, 0);
        onNS = (info.getKWPlatformType() & 1u) != 0;
        if (onNS) {
            char name[kNameRoom] = {};
            if (info.getVarIzuzodClientName(name, static_cast<int>(sizeof name)) != 0)
                localName.assign(name, strnlen(name, sizeof name));
        } else {
            const char* physical = info.getPhysicalMachine();
            if (physical != nullptr)
                localName = physical;
        }
    }

    // When this session's type is NexServe, or this machine is a management server, the check goes
    // remote.
    if (ePlatformTypeMember == KWS_PLATFORM_NEXSERVE || onNS)
        return remote();

    // A client whose name matches this machine's, for example both "alpha", is checked against
    // this machine's own network password. Without one it falls back to remote.
    if (!localName.empty() && localName == sRemoteClientnameMember) {
        KWSession_DEBUG("local and remote on same machime. Doing authentication with pCntInfo");
        std::string password = OwnNetworkPassword();
        if (!password.empty())
            expected = AnswerFor(password.c_str(), challenge);
        WipeText(password);
        if (expected.empty())
            return remote();
        return local();
    }

    // For a NexServe peer, a kept answer is compared locally. NextChallenge emptied the record if
    // it did not offer the kept challenge, so an answer found here goes with the challenge just
    // sent.
    if (eRemotePlatformTypeMember == KWS_PLATFORM_NEXSERVE) {
        if (CachedAnswer(expected)) {
            KWSession_DEBUG("remote side is NS. using cached encrypted challenge");
            return local();
        }
        long hours = 0;
        // The setting is a 32-bit word: -1 reads back as its unsigned twin on a 64-bit long.
        if (FocusSet())
            hours = static_cast<int32_t>(static_cast<uint32_t>(KWPI_Session(0, 1).getNSAuthenticationExpiration(true)));
        // The first remote call gates recording: a refusal returns 0 at once, without a traced
        // verdict and without touching the record.
        if (!validateClientPasswordRemote(sRemoteClientnameMember, challenge, answer))
            return 0;
        if (hours != 0 && answer[0] != '\0')
            KWSession_DEBUG("Caching NS challenge.");
        // Hours of 0 zero the expiry instead of keeping the answer.
        RecordConfirmedAnswer(challenge, answer, hours);
        // The management server's second word decides, as it did before the cache existed.
        return remote();
    }
    // Any case not chosen above is decided by the management server.
    return remote();
}

bool KWSessionDeprecated::validateClientPasswordRemote(char* clientName, char* challenge, char* answer)
{
    namespace Q = NNSession::fields::ClientChallengeReq;
    namespace R = NNSession::fields::ClientChallengeResp;
    // The helper session is owned by the unique_ptr and destroyed on every return, including the
    // early null check below.
    std::unique_ptr<KWSessionDeprecated> ns(new KWSessionDeprecated());
    KWSession_DEBUG("validateClientPasswordRemote(%s)\n", clientName != nullptr ? clientName : "NULL");
    if (clientName == nullptr || challenge == nullptr || answer == nullptr)
        return false;

    // The logged host is the helper session's, that is, the management server's, not the client's.
    auto failed = [&](const char* what) {
        processDebug(pEventMember,
                     "** KWSession::validateClientPasswordRemote ():\n- RemoteHost=%s.\n        - RemoteProcess=%s.\n"
                     "        - %s\n",
                     ns->sRemoteHostnameMember, sRemoteProcessNameMember, what);
    };
    auto failedWith = [&](const char* what) {
        // snprintf cuts a long step name to fit the 160 bytes, so the line is never overrun.
        char line[160];
        snprintf(line, sizeof line, "%s failed. Error=%lx.", what, static_cast<unsigned long>(ns->ulLastErrorMember));
        failed(line);
    };

    // The helper attaches to NexServe, passing this session's own platform type.
    if (!ns->attach(0xFFFFFFFFul, KWS_PLATFORM_NEXSERVE, nullptr, nullptr, ePlatformTypeMember)) {
        failedWith("varIzuzodAttach (ePlatformTypeMember)");
        return false;
    }
    // The request carries the client name, the challenge and the client's answer, for the
    // management server to check.
    NNMessageBase request(NNSession::fields::kSubsystemIndex, Q::kMessageIndex);
    request.setstring(Q::sClientName_field, Q::sClientName_slot, clientName, Q::kTagId, Q::sClientName_id);
    request.setstring(Q::sChallenge_field, Q::sChallenge_slot, challenge, Q::kTagId, Q::sChallenge_id);
    request.setstring(Q::sEncryptedChallenge_field, Q::sEncryptedChallenge_slot, answer, Q::kTagId,
                      Q::sEncryptedChallenge_id);
    // Each failure after attach aborts the helper's connection before returning false.
    if (!ns->sendObject(request, 0, true)) {
        failedWith("sendObject (ClientChallengeReq)");
        ns->pabortConnection(nullptr);
        return false;
    }
    KWSession_DEBUG("validateClientPasswordRemote. sent request to NS for client password authentication");
    NNMessageBase* got = nullptr;
    int received = 0;
    // Waits for the reply using this session's attach timeout, not the login timeout. The reply is
    // owned by unique_ptr even when receiving failed.
    const int ok = ns->receiveObject(got, iAttachTimeoutMember, &received);
    std::unique_ptr<NNMessageBase> reply(got);
    if (!ok) {
        failedWith("receiveObject (ClientChallengeResp)");
        ns->pabortConnection(nullptr);
        return false;
    }
    // A nonzero result with nothing received is a timeout.
    if (received == 0) {
        failed("receiveObject (ClientChallengeResp) failed. Timeout.");
        ns->pabortConnection(nullptr);
        return false;
    }
    KWSession_DEBUG("validateClientPasswordRemote. received response from NS for client password authentication");
    (void)ns->disconnect();
    // Only a reply that says 0 in so many words confirms the answer.
    const bool right = reply != nullptr && reply->getTagID() == R::kTagId &&
                       reply->isSet(R::status_field, R::kTagId, R::status_id) &&
                       reply->getint64(R::status_slot, R::kTagId, R::status_id) == 0;
    // A missing reply, a different tag, an unset status or any nonzero status all count as
    // refused.
    KWSession_DEBUG(right ? "validateClientPasswordRemote for client (%s) successful\n"
                          : "validateClientPasswordRemote for client (%s) failed\n",
                    clientName);
    return right;
}

// ---- TLS.

int KWSessionDeprecated::authenticateServerByTls(int timeout)
{
    KWSession_DEBUG("Performing SSL authentication with %s", sRemoteHostnameMember);
    CCCSocket* channel = nullptr;
    bool mapReceived = false;
    CJyError error;
    try {
        // Each step runs only if the previous one left no error: non-blocking mode, the TLS
        // channel, then the certificate handshake that fills the local and peer info.
        error = iSocketMember.SetToNonBlocking();
        if (!error.IsError())
            error = cccInitSocket(iSocketMember, true, &channel);
        if (!error.IsError())
            error = cccAuthSocket(channel, &spTlsLocalInfoMember, &spTlsPeerInfoMember, timeout);
        // A handshake failure gets this location pushed on top. The parameter exchange is then
        // skipped.
        if (error.IsError()) {
            error.Push(FXCodeLocation("kwspublic", kTlsFunction, __LINE__), "Couldn't perform SSL authentication");
        } else {
            KWSession_DEBUG("SSL authentication completed successfully");
            error = exchangeServerTlsParameters(channel, timeout, mapReceived, "kwspublic", kTlsFunction);
        }
    } catch (const KwException& exception) {
        // A KwException from any step becomes an ordinary error, so the cleanup below runs on
        // every path.
        error = FXErrorUtil::ErrorInt(FXCodeLocation("kwspublic", kTlsFunction, __LINE__), 1, "%s(): %s",
                                      exception.func_name != nullptr ? exception.func_name : "",
                                      exception.message != nullptr ? exception.message : "");
    }
    (void)iSocketMember.SetToBlocking();
    // Blocking mode is restored first. The channel is then ended with the final error and with
    // whether the client's map arrived.
    EndServerTlsChannel(channel, error, mapReceived, timeout);
    // The whole error chain goes to the log and into the last error under KWS_SC_SSLAUTH.
    if (error.IsError()) {
        const std::string text = error.AsString();
        EvDebug().Error("KWSession::authenticateServer", "%s", text.c_str());
        setLastError(KWS_SC_SSLAUTH, 0, "ss", sRemoteHostnameMember, text.c_str());
        return 0;
    }
    // Only a successful TLS login may clear this machine's silenced settings.
    unsilenceAfterNSLogin("KWSession::authenticateServer");
    return 1;
}

CJyError KWSessionDeprecated::exchangeServerTlsParameters(CCCSocket* channel, int timeout, bool& mapReceived,
                                                          const char* source, const char* function)
{
    auto here = [&](int line) { return FXCodeLocation(source, function, line); };
    // Keys are made if this side wants encryption for any of these three reasons, or if the client
    // asks.
    const bool serverWants = cccEnableEnc.load() || bPreInstallModeMember != 0 || eXmlEncryptionModeMember != 0;

    std::map<std::string, std::string> params;
    // The client's map is the first message after the handshake.
    CJyError error = cccRecvMap(channel, &params, timeout);
    if (error.IsError())
        return error.Push(here(__LINE__), "Couldn't receive initial SSL param map");
    // Set only once the map has arrived, so that ending the channel can tell whether the exchange
    // began.
    mapReceived = true;

    // clnt_cname, clnt_hname, svc_cname and a nonempty rnd_blob are required. Names are stored as
    // they are read, so a later refusal leaves them set.
    auto item = params.find("clnt_cname");
    if (item == params.end())
        return FXErrorUtil::ErrorInt(here(__LINE__), 1, "Client didn't provide its client name");
    CopyName(sRemoteClientnameMember, item->second);
    item = params.find("clnt_hname");
    if (item == params.end())
        return FXErrorUtil::ErrorInt(here(__LINE__), 1, "Client didn't provide its hostname");
    CopyName(sRemoteHostnameMember, item->second);
    item = params.find("svc_cname");
    if (item == params.end())
        return FXErrorUtil::ErrorInt(here(__LINE__), 1, "Client didn't say where it's trying to connect to");
    sPeerAddressMember = item->second;
    // Pre-install is switched on only by the exact value "1".
    item = params.find("preinstall");
    if (item != params.end() && item->second == "1")
        bPreInstallModeMember = 1;
    item = params.find("rnd_blob");
    if (item == params.end() || item->second.empty())
        return FXErrorUtil::ErrorInt(here(__LINE__), 1, "Client didn't supply a random blob");
    const std::string blob = item->second;

    // A management server staged for this installation may not call in under the GUID of the one
    // registered here with another client name.
    auto nsName = params.find("ns_cname");
    auto nsGuid = params.find("ns_guid");
    // The check needs both keys, FocusSet(), and this machine not being a management server. It
    // denies only when the registered GUID is found, equals ns_guid, and the registered client
    // name differs. If a lookup fails, the call is let through.
    if (nsName != params.end() && nsGuid != params.end() && FocusSet() &&
        (KWPI_Base().getPlatformType() & 1u) == 0) {
        KWPlatformInfo info(0, 0);
        std::string guid;
        char name[kNameRoom] = {};
        if (info.findVarIzuzodGUID(guid) && info.findVarIzuzodClientName(name, static_cast<int>(sizeof name)) != 0 &&
            guid == nsGuid->second && nsName->second != name)
            return FXErrorUtil::ErrorInt(here(__LINE__), 1, "Denying connection from a staged NS (cname mismatch)");
    }

    // For a per-client certificate the firewall judges the certificate's given name. Any text
    // means refusal: a farewell map is sent, then the error.
    if (spTlsPeerInfoMember != nullptr && spTlsPeerInfoMember->kind == kPerClientCertKind) {
        KwFwError verdict = KwFwClient::validatePeer(spTlsPeerInfoMember->given_name.c_str(), iSocketMember);
        if (!verdict.text.empty()) {
            std::map<std::string, std::string> bye;
            bye["error"] = "You are not allowed to connect. Bye-bye.";
            (void)cccSendMap(channel, bye, iAttachTimeoutMember);
            return FXErrorUtil::ErrorInt(here(__LINE__), 1, "%s", verdict.text.c_str());
        }
        // The certificate's common name replaces the client name taken from the map.
        CopyName(sRemoteClientnameMember, spTlsPeerInfoMember->common_name);
    }
    if (bPreInstallModeMember != 0)
        KWSession_DEBUG("pre-install mode session to remote host [%s], remote client [%s]", sRemoteHostnameMember,
                        sRemoteClientnameMember);
    item = params.find("want_enc");
    // Encryption is asked for only by the exact value "1".
    const bool clientWants = item != params.end() && item->second == "1";

    std::vector<unsigned char> theirs;
    // The client's half is opened with this side's private key, or with null when no local key is
    // present.
    error = KwnOpenSealedKeyHalf(spTlsLocalInfoMember != nullptr && spTlsLocalInfoMember->key != nullptr
                                     ? spTlsLocalInfoMember->key->pkey
                                     : nullptr,
                                 blob, &theirs);
    if (error.IsError())
        return error.Push(here(__LINE__), "Could not decrypt random blob");
    // A shorter client half counts as zero bytes at its end; a longer one is cut.
    theirs.resize(kKeyMaterial, 0);
    // The reply map starts empty, so without encryption the client gets an empty map back.
    params.clear();

    // Keys are made if either side wants encryption. The reply then carries the sealed half and
    // want_enc "1".
    if (serverWants || clientWants) {
        std::string sealedHex;
        KwcBlockCipher* send = nullptr;
        KwcBlockCipher* receive = nullptr;
        error = KwnMakeServerDataKeys(spTlsPeerInfoMember != nullptr ? spTlsPeerInfoMember->x509 : nullptr, theirs,
                                      &sealedHex, &send, &receive);
        if (error.IsError())
            return error.Push(here(__LINE__), "Could not encrypt random blob");
        // The old ciphers are deleted and replaced only after both new ones were made; a failure
        // keeps the old pair.
        delete pSendCipherMember;
        pSendCipherMember = send;
        delete pRecvCipherMember;
        pRecvCipherMember = receive;
        params["rnd_blob"] = sealedHex;
        params["want_enc"] = "1";
        KWSession_DEBUG("Successfully negotiated symmetric data encryption keys");
    } else {
        // The unused key half is wiped when no encryption is agreed.
        explicit_bzero(theirs.data(), theirs.size());
    }
    // The reply is sent in both cases; a send failure fails the login.
    error = cccSendMap(channel, params, timeout);
    if (error.IsError())
        return error.Push(here(__LINE__), "Couldn't send initial SSL param map");
    return CJyError();
}

void KWSessionDeprecated::unsilenceAfterNSLogin(const char* function)
{
    // Nothing changes unless FocusSet() holds and this machine is not itself a management server.
    if (!FocusSet())
        return;
    KWPlatformInfo info(0, 0);
    if ((info.getKWPlatformType() & 1u) != 0)
        return;
    // The caller counts as the management server when its client name equals the stored one or
    // isPeerNS() says so. An empty stored name never matches.
    const bool nsByName =
        sVarIzuzodClientNameMember[0] != '\0' && strcmp(sRemoteClientnameMember, sVarIzuzodClientNameMember) == 0;
    if (!nsByName && !isPeerNS())
        return;
    unsigned long chatter = 0;
    // Acts only when nChatterFlag reads nonzero. A failed read leaves everything as it is.
    if (!info.getNumber("Session", "nChatterFlag", &chatter) || chatter == 0)
        return;
    EvDebug().Debug(function, "%s", "Unsilencing ourselves due to a call from NexServe");
    (void)info.setNumber("Session", "nChatterFlag", 0);
    (void)info.setNumber("Firewall", "nDISABLE_KWFWD", 0);
    std::string host;
    // Only a host name that starts with the marker is rewritten: "_Disabled_hostA" becomes
    // "hostA".
    if (info.getString("NexServe", "sNSHOSTNAME", &host) &&
        host.compare(0, strlen(kDisabledPrefix), kDisabledPrefix) == 0) {
        const std::string plain = host.substr(strlen(kDisabledPrefix));
        (void)info.setString("NexServe", "sNSHOSTNAME", plain.c_str(), static_cast<int>(plain.size()));
    }
}
