// Whether a client's answer to this side's challenge is right: decided here when this side knows
// the client's password (pre-install mode, or the client is this very machine), from the
// management server's last confirmed answer, or by asking the management server, which knows every
// client's password.
#include <openssl/crypto.h>
#include <string.h>

#include <memory>
#include <string>

#include "base/KWPI_Focus.h"
#include "config/KWPI_Session.h"
#include "config/KWPlatformInfo.h"
#include "crypto/KWEncrypt.h"
#include "crypto/KwcBucket.h"
#include "crypto/KwcKeySettings.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/KwException.h"
#include "foundation/MangleHostName.h"
#include "messages/NNMessageBase.h"
#include "msggen/NNSessionFields.h"
#include "session/KwNetwork.h"
#include "session/KwnChallenge.h"

namespace {

// The management server answers these questions on its own fixed port.
constexpr int kNSPort = 8400;

// True only for a non-null, non-empty focus.
bool FocusIsSet()
{
    const char* focus = KWPI_Focus::getFocus();
    return focus != nullptr && *focus != '\0';
}

// Zeroes the bytes before clearing, so a password or expected answer does not stay in freed
// storage; explicit_bzero is a write the compiler may not remove.
void WipeText(std::string& text)
{
    if (!text.empty())
        explicit_bzero(&text[0], text.size());
    text.clear();
}

// The answer to challenge with password; empty when it cannot be computed.
std::string AnswerFor(const std::string& password, const std::string& challenge)
{
    // The answer is copied into a string, then the buffer is freed through the same KWEncrypt that
    // made it; a null result gives an empty string.
    KWEncrypt encrypt;
    char* answer = encrypt.encryptChallengeWithPassword(password.c_str(), challenge.c_str());
    if (answer == nullptr)
        return std::string();
    std::string text(answer);
    encrypt.freeEncryptedBuffer(answer);
    return text;
}

// Equal bytes and length; the time taken does not tell how many leading bytes matched.
bool SameAnswer(const std::string& expected, const std::string& answer)
{
    // An empty answer never matches, even an empty expected answer.
    if (answer.empty() || answer.size() != expected.size())
        return false;
    return CRYPTO_memcmp(expected.data(), answer.data(), expected.size()) == 0;
}

}  // namespace

// Decides in order: peers without process info and peers of types 8 or 16 go to the management
// server; mode 1 uses the pre-install password; when the focus marks this machine as the server,
// the server is asked; a client with this machine's own name uses the stored password; a server
// peer uses the cached answer or asks and caches. Anything else goes to the management server.
CJyError CKwNetwork::ValidateClientPassword(std::string challenge, std::string answer, KwsPlatType_e peerPlatformType,
                                            int timeout, bool& timedOut)
{
    timedOut = false;
    m_debugLevel = m_debug.getDebugLevel();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("Challenge [{1}] for remote type {2} with timeout {3}",
                                           CJyString(challenge.c_str()), CJyString(static_cast<int>(peerPlatformType)),
                                           CJyString(timeout))
                             .c_str());

    // What the management server must decide.
    auto askNS = [&]() -> CJyError {
        CJyError error = ValidateClientPasswordFromNS(m_remoteClientName, challenge, answer, timeout, timedOut);
        if (error.IsError())
            return error.Push(FXLOC);
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Authentication of client with NS Successful");
        return CJyError();
    };
    // An empty expectation means this side cannot decide.
    auto compare = [&](std::string& expected) -> CJyError {
        // Every path that finds no expected answer hands the decision to the management server.
        if (expected.empty())
            return askNS();
        const bool right = SameAnswer(expected, answer);
        // The expected answer is wiped whether or not it matched.
        WipeText(expected);
        if (!right)
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "Authentication Failed for remote client");
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Client Authentication verified successfully locally");
        return CJyError();
    };

    std::string expected;
    // Checked before the session mode, so this case never uses the pre-install password.
    if (peerPlatformType == KWS_PLAT_NO_PROCESSINFO)
        return askNS();

    // A failure to read the pre-install password is logged and leaves it empty, which fails
    // authentication outright rather than asking the server.
    if (m_sessionMode == 1) {
        std::string password;
        try {
            KwcBucket fixed = KwcKeySettings::preInstallPassword();
            password.assign(reinterpret_cast<const char*>(fixed.data()), static_cast<size_t>(fixed.size()));
        } catch (const KwException& exception) {
            if (m_debugLevel > 0)
                m_debug.DebugLvl(__FUNCTION__, 1, "%s", exception.formatError().c_str());
        }
        expected = password.empty() ? std::string() : AnswerFor(password, challenge);
        WipeText(password);
        if (expected.empty())
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "Error encrypting in pre-install mode");
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Pre-install mode encryption done");
        return compare(expected);
    }

    // The member m_peerPlatformType decides here, not the peerPlatformType argument.
    if (m_peerPlatformType == 8 || m_peerPlatformType == 16)
        return askNS();

    std::string localName;
    bool onNS = false;
    if (FocusIsSet()) {
        KWPlatformInfo info(0, 0);
        onNS = (info.getKWPlatformType() & 1u) != 0;
        localName = OwnClientName();
        // Stored because ValidateClientPasswordFromNS attaches to the server under
        // m_localClientName.
        m_localClientName = localName;
    }

    // expected is still empty here, so this always asks the management server.
    if (m_peerPlatformType == 1 || onNS)
        return compare(expected);

    if (!localName.empty() && strcasecmp(localName.c_str(), m_remoteClientName.c_str()) == 0) {
        std::string password;
        // If reading the password fails or gives an empty one, expected stays empty and the server
        // is asked.
        if (!ReadNetworkPassword(password).IsError() && !password.empty())
            expected = AnswerFor(password, challenge);
        WipeText(password);
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Local Self authentication retrieved client password from registry");
        return compare(expected);
    }

    if (peerPlatformType == KWS_PLAT_NS) {
        if (KwnCachedNSAnswer(challenge, expected))
            return compare(expected);
        // Stays 0 when no focus is set and is passed to KwnRecordNSAnswer.
        int32_t hours = 0;
        if (FocusIsSet()) {
            KWPI_Session session(0, 1);
            hours = static_cast<int32_t>(session.getNSAuthenticationExpiration(true));
        }
        CJyError error = ValidateClientPasswordFromNS(m_remoteClientName, challenge, answer, timeout, timedOut);
        if (error.IsError())
            return error.Push(FXLOC);
        // Only an answer the server has confirmed is cached for later challenges.
        KwnRecordNSAnswer(challenge, answer, hours);
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Authentication of client with NS Successful");
        return CJyError();
    }
    return compare(expected);
}

// Opens a new session to the management server, sends the client name, challenge and answer, reads
// one reply and disconnects; success needs a reply whose status field is set and equals 0.
CJyError CKwNetwork::ValidateClientPasswordFromNS(std::string remoteClientName, std::string challenge,
                                                  std::string answer, int timeout, bool& timedOut)
{
    namespace Q = NNSession::fields::ClientChallengeReq;
    namespace R = NNSession::fields::ClientChallengeResp;
    m_debugLevel = m_debug.getDebugLevel();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("RemoteClient = {1}, Challenge={2}, Timeout={3}",
                                           CJyString(remoteClientName.c_str()), CJyString(challenge.c_str()),
                                           CJyString(timeout))
                             .c_str());
    timedOut = false;

    std::string host;
    std::string client;
    if (FocusIsSet()) {
        KWPlatformInfo info(0, 0);
        if (!info.getString("NexServe", "sNSHOSTNAME", &host))
            host.clear();
        if (!info.getString("NexServe", "sNSCLIENTNAME", &client))
            client.clear();
    }
    // Either name missing, or no focus set, fails before any connection is tried.
    if (host.empty() || client.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Error obtaining NS host name or client name");

    const std::string mangled = MangleHostName(host.c_str(), client.c_str(), kNSPort, kNSPort);
    CSessionPort port(kNSPort, kNSPort);
    port.type = CSessionPort::SESS_TCP;
    // The unique_ptr deletes the server session on every return, including the early ones.
    std::unique_ptr<CKwNetwork> ns(new CKwNetwork());
    CJyError error = ns->Attach_RemotePort(mangled.c_str(), port, m_localClientName.c_str(), timeout, timedOut);
    if (error.IsError())
        return error.Push(FXLOC);

    NNMessageBase request(NNSession::fields::kSubsystemIndex, Q::kMessageIndex);
    request.setstring(Q::sClientName_field, Q::sClientName_slot, remoteClientName, Q::kTagId, Q::sClientName_id);
    request.setstring(Q::sChallenge_field, Q::sChallenge_slot, challenge, Q::kTagId, Q::sChallenge_id);
    request.setstring(Q::sEncryptedChallenge_field, Q::sEncryptedChallenge_slot, answer, Q::kTagId,
                      Q::sEncryptedChallenge_id);
    // timedOut serves as the abort flag of both the send and the receive.
    error = ns->SendXMLMessage(request, 0, timeout, timedOut);
    if (error.IsError())
        return error.Push(FXLOC);

    unsigned long type = 0;
    NNMessageBase* received = nullptr;
    error = ns->ReceiveXMLMessage(&type, received, nullptr, 0, timeout, timedOut);
    // The reply is owned at once, so it is deleted on every return path.
    std::unique_ptr<NNMessageBase> reply(received);
    bool ignored = false;
    // On a failed or timed-out receive the session is disconnected and the outcome ignored.
    if (error.IsError() || timedOut)
        (void)ns->Disconnect(timeout, ignored);
    if (error.IsError())
        return error.Push(FXLOC);
    // Otherwise it is disconnected only if still attached, and a disconnect error is only logged.
    if (ns->m_state == ATTACHED) {
        CJyError closed = ns->Disconnect(timeout, ignored);
        if (closed.IsError() && m_debugLevel > 0)
            m_debug.DebugLvl(__FUNCTION__, 1, "%s",
                             CJyString::Format("Error disconnecting NS:[{1}]. Ignoring.",
                                               CJyString(closed.AsString().c_str()))
                                 .c_str());
    }

    // Only a reply that says 0 in so many words confirms the answer.
    if (reply != nullptr && reply->isSet(R::status_field, R::kTagId, R::status_id) &&
        reply->getint64(R::status_slot, R::kTagId, R::status_id) == 0) {
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "Authentication from NS Successful for client [%s]",
                             remoteClientName.c_str());
        return CJyError();
    }
    return FXErrorUtil::ErrorWin32(FXLOC, 774, "Authentication Failed for remote client [%s]", remoteClientName.c_str());
}
