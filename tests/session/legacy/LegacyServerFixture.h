/*
 * A fixture for the legacy server's opening and challenge login. A test calls MakeServer, hands
 * server work to OnServer so it runs on its own thread against m_server, then drives the scripted
 * client on m_client with ClientOpen and, after it succeeds, ClientLogin, collecting what came
 * back in a Seen. JoinServer waits for the server's side, and TearDown joins any thread still
 * running before it destroys either session. Opening and Login carry the client's choices, and
 * LastError and LastErrorText read a session's last error.
 */
#pragma once
// A legacy server on one end of a loopback pair, answering the attach on a thread of its own,
// and a client written out step by step on the other end: the connection request at a chosen
// version and form, the process information, and the challenge login with a chosen answer. The
// world is the authentication tests' one: client1 on host1 with the network password "secret".
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/KwSync.h"
#include "messages/NNMessageBase.h"
#include "msggen/NNSessionFields.h"
#include "session/AuthFixture.h"
#include "session/legacy/KWSessionDeprecated.h"
#include "session/legacy/KWSessionDeprecatedNSCache.h"
#include "xdrgen/KwSession.h"

namespace legacyserver {

using authtest::kHangGuard;

// What the scripted client asks for.
struct Opening {
    // ClientOpen exchanges process information only above version 12, so the default of 14
    // includes that step.
    uint32_t version = 14;
    // Chooses the opening's form: a typed connect object when true, a plain kwsConnect structure
    // when false.
    bool typed = false;
    // The platform types the request names: the server's, then the client's own.
    uint32_t serverType = 2;
    // A client type of 0x20 skips both halves of the process information exchange in ClientOpen.
    uint32_t clientType = 2;
};

// What the scripted client saw of the server.
struct Seen {
    uint32_t responseType = 0;
    uint32_t responseFlags = 0;
    // Set only when the server answered in typed form; responseLength is set only for the untyped
    // form.
    bool responseTimeSet = false;
    uint32_t responseLength = 0;
    // The session's negotiated protocol version after negotiateProtocolVersion, which also decides
    // whether the client switches to typed messages.
    uint32_t negotiated = 0;
    // Becomes true only after ReceiveProcessInfo has read the server's process information.
    bool processInfoReceived = false;
    std::string serviceName;
    uint32_t pid = 0;
    // Login.
    std::string challenge;
    std::string serverName;
    // The type of the last message received during login, or 0 when the receive failed; a non-zero
    // value other than KWS_PM_AUTHENTICATE_RSP ends the login after the request.
    uint32_t verdict = 0;
    // The client step that failed, with the client's last error.
    std::string failure;
};

// The login the scripted client makes.
struct Login {
    std::string client = "client1";
    std::string host = "host1";
    uint32_t flags = 0;
    // Combined with the server's challenge by authtest::AnswerWith to form the answer.
    std::string password = "secret";
    // Rewrites the right answer (for instance into lower case).
    std::function<std::string(const std::string&)> alter;
    // Padding values of a typed request.
    long long paddingLimit = 0;
    // Sent only with a typed request; the untyped authenticate request has no padding fields.
    long long paddingSize = 0;
};

// Keeps the code and discards the text that getLastError also returns.
inline uint32_t LastError(KWSessionDeprecated& session)
{
    uint32_t code = 0;
    char* text = nullptr;
    session.getLastError(&code, &text);
    return code;
}

inline std::string LastErrorText(KWSessionDeprecated& session)
{
    uint32_t code = 0;
    char* text = nullptr;
    session.getLastError(&code, &text);
    // Yields an empty string when the session has no error text.
    return text != nullptr ? text : "";
}

class LegacyServerTest : public authtest::AuthTest {
protected:
    void SetUp() override
    {
        AuthTest::SetUp();
        KWSessionDeprecatedTestAccess::resetProcessState();
        ClearCache();
        // m_client carries the scripted client and m_server the server session, both ends of one
        // connected pair.
        ASSERT_FALSE(CJySocket::CreateSocketPair(&m_client, &m_server).IsError());
    }
    void TearDown() override
    {
        // The server thread may still be using its session, so it is joined before either session
        // is destroyed.
        if (m_thread.joinable())
            m_thread.join();
        client.reset();
        server.reset();
        // A descriptor of -1 marks an end already closed, so only the ends still open are closed
        // here.
        if (m_client.GetDescriptor() != -1)
            m_client.Close();
        if (m_server.GetDescriptor() != -1)
            m_server.Close();
        KWSessionDeprecatedTestAccess::setTlsAuthRunForTest(nullptr);
        KWSessionDeprecatedTestAccess::resetProcessState();
        ClearCache();
        AuthTest::TearDown();
    }

    static void ClearCache()
    {
        // The cache is cleared while holding its lock, and the challenge expiry is reset, so no
        // challenge state carries over from an earlier test.
        KwCriticalSectionGuard hold(KWSessionNSCacheLock());
        KWSessionNSCacheClearLocked();
        g_cachedNSChallengeExpirationTime = 0;
    }

    // A fresh server session, not yet holding a socket.
    void MakeServer(int attachTimeout = kHangGuard)
    {
        server.reset(new KWSessionDeprecated());
        // Defaults to kHangGuard, which bounds the attach when the client stalls.
        server->iAttachTimeoutMember = attachTimeout;
    }

    // Runs work on the server's thread.
    void OnServer(std::function<void()> work) { m_thread = std::thread(std::move(work)); }
    void JoinServer()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    // The client's half of the opening on the client end. False when a step failed.
    bool ClientOpen(const Opening& opening, Seen& seen)
    {
        client.reset(new KWSessionDeprecated(m_client));
        KWSessionDeprecated& c = *client;
        c.iAttachTimeoutMember = kHangGuard;
        // A failure here returns false with seen.failure left empty; only ClientLogin records
        // failing steps.
        if (!c.setLocalProtocolVersion(opening.version) || !c.setLocalMaxData(65512))
            return false;
        c.bTypedMessagesMember = opening.typed ? 1 : 0;
        c.ePlatformTypeMember = static_cast<KWS_PLATFORMTYPE>(opening.clientType);
        c.eRemotePlatformTypeMember = static_cast<KWS_PLATFORMTYPE>(opening.serverType);
        int sent = 0;
        if (opening.typed) {
            namespace C = NNSession::fields::Connect;
            NNMessageBase request(NNSession::fields::kSubsystemIndex, C::kMessageIndex);
            request.setint64(C::ulClientPlatformType_field, C::ulClientPlatformType_slot, opening.clientType, C::kTagId,
                             C::ulClientPlatformType_id);
            request.setint64(C::ulServerPlatformType_field, C::ulServerPlatformType_slot, opening.serverType, C::kTagId,
                             C::ulServerPlatformType_id);
            sent = c.sendObject(request, 4, true);
        } else {
            kwsConnect request{opening.serverType, opening.clientType};
            kwsDatabuf body{sizeof request, sizeof request, 0, &request};
            sent = c.sendMessageInt(KWS_PM_CONNECTION_REQ, 0x09000000, 4, &body);
        }
        if (!sent)
            return false;

        kwsHostProtocolHeader header{};
        uint32_t type = 0;
        uint32_t subsystem = 0;
        int received = 0;
        KWS_DATAFORMAT_ENUM format = KWS_DATAFORMAT_UNKNOWN;
        // The reply's form is peeked first so that the matching typed or untyped receive runs;
        // received being 0 means nothing arrived before the timeout.
        if (!c.peekDataFormat(format, kHangGuard, &received) || received == 0)
            return false;
        if (format == KWS_DATAFORMAT_TYPED) {
            namespace CR = NNSession::fields::ConnectResp;
            NNMessageBase* response = nullptr;
            if (!c.receiveObject(response, &type, &subsystem, &header, kHangGuard, &received) || response == nullptr)
                return false;
            std::unique_ptr<NNMessageBase> owned(response);
            seen.responseTimeSet = response->isSet(CR::time_field, CR::kTagId, CR::time_id);
        } else {
            // A 64-byte buffer is enough for the untyped connection response, and responseLength
            // records how much of it the server filled.
            unsigned char room[64] = {};
            kwsDatabuf body{sizeof room, 0, 0, room};
            if (!c.receiveMessageInt(&type, &subsystem, 0x6, &body, &header, kHangGuard, &received) || received == 0)
                return false;
            seen.responseLength = body.ulDataLength;
        }
        seen.responseType = header.messageType;
        seen.responseFlags = header.flags;
        // The remote version and maximum data size are copied from the reply header because the
        // negotiate calls compute from these members.
        c.ulProtocolRemMember = header.pversion;
        c.ulMaxDataRemMember = header.maxdata;
        if (!c.negotiateProtocolVersion() || !c.negotiateMaxData())
            return false;
        seen.negotiated = c.ulProtocolNegMember;
        // A negotiated version above 4096 moves the rest of the session to typed messages, even
        // when the opening was untyped.
        if (c.ulProtocolNegMember > 4096)
            c.bTypedMessagesMember = 1;

        if (opening.version > 12 && opening.clientType != 0x20 && !SendProcessInfo(c))
            return false;
        // The server's process information is awaited only on an untyped session or above 4096.
        // For example, a typed opening at version 14 that negotiates 14 sends its own information
        // but expects none back.
        if (opening.version > 12 && opening.clientType != 0x20 &&
            (c.bTypedMessagesMember == 0 || c.ulProtocolNegMember > 4096) && !ReceiveProcessInfo(c, seen))
            return false;
        // Moving the client to the authenticating state lets ClientLogin's messages follow without
        // a further handshake.
        KWSessionDeprecatedTestAccess::setState(c, KWS_STATE_AUTHING);
        return true;
    }

public:
    // Sends fixed values, name "scripted", process 4242, thread 77, in typed or structure form
    // according to the session's current form; true only when the send returns 1.
    static bool SendProcessInfo(KWSessionDeprecated& c)
    {
        namespace P = NNSession::fields::KwsProcessInfo;
        if (c.bTypedMessagesMember != 0) {
            NNMessageBase info(NNSession::fields::kSubsystemIndex, P::kMessageIndex);
            info.setstring(P::sProcessName_field, P::sProcessName_slot, "scripted", P::kTagId, P::sProcessName_id);
            info.setint64(P::ulProcessID_field, P::ulProcessID_slot, 4242, P::kTagId, P::ulProcessID_id);
            info.setint64(P::ulThreadID_field, P::ulThreadID_slot, 77, P::kTagId, P::ulThreadID_id);
            info.setint64(P::jobId_field, P::jobId_slot, 0x123456789LL, P::kTagId, P::jobId_id);
            info.setstring(P::sUserData_field, P::sUserData_slot, "user data", P::kTagId, P::sUserData_id);
            return c.sendObject(info, 4, true) == 1;
        }
        kwsProcessInfo info{};
        strcpy(info.sProcessName, "scripted");
        info.ulProcessID = 4242;
        info.ulThreadID = 77;
        kwsDatabuf body{sizeof info, sizeof info, 0, &info};
        return c.sendMessageInt(KWS_PM_PROCESSINFO, 0x09000000, 4, &body) == 1;
    }

    static bool ReceiveProcessInfo(KWSessionDeprecated& c, Seen& seen)
    {
        namespace P = NNSession::fields::KwsProcessInfo;
        uint32_t type = KWS_PM_PROCESSINFO;
        uint32_t subsystem = 0;
        int received = 0;
        if (c.bTypedMessagesMember != 0) {
            NNMessageBase* info = nullptr;
            if (!c.receiveObject(info, &type, &subsystem, nullptr, kHangGuard, &received) || info == nullptr)
                return false;
            std::unique_ptr<NNMessageBase> owned(info);
            seen.serviceName = info->getstringByRef(P::sServiceName_field, P::sServiceName_slot, P::kTagId,
                                                    P::sServiceName_id);
            seen.pid = static_cast<uint32_t>(info->getint64(P::ulProcessID_slot, P::kTagId, P::ulProcessID_id));
        } else {
            kwsProcessInfo info{};
            kwsDatabuf body{sizeof info, 0, 0, &info};
            if (!c.receiveMessageInt(&type, &subsystem, 0x6, &body, nullptr, kHangGuard, &received) || received == 0)
                return false;
            // strnlen keeps the copy inside the field when the service name fills it without a
            // terminator.
            seen.serviceName.assign(info.sServiceName, strnlen(info.sServiceName, sizeof info.sServiceName));
            seen.pid = info.ulProcessID;
        }
        seen.processInfoReceived = true;
        return true;
    }

    // One message of any type in the session's form; its type, 0 when none came.
    static uint32_t ReceiveAny(KWSessionDeprecated& c, std::unique_ptr<NNMessageBase>& typed, std::string* challenge,
                               std::string* name)
    {
        uint32_t type = 0;
        uint32_t subsystem = 0;
        int received = 0;
        if (c.bTypedMessagesMember != 0) {
            namespace R = NNSession::fields::AuthenticateResponse;
            NNMessageBase* got = nullptr;
            if (!c.receiveObject(got, &type, &subsystem, nullptr, kHangGuard, &received))
                return 0;
            typed.reset(got);
            if (got != nullptr && type == KWS_PM_AUTHENTICATE_RSP) {
                if (challenge != nullptr)
                    *challenge = got->getstringByRef(R::challenge_field, R::challenge_slot, R::kTagId, R::challenge_id);
                if (name != nullptr)
                    *name = got->getstringByRef(R::clientName_field, R::clientName_slot, R::kTagId, R::clientName_id);
            }
            return type;
        }
        // Aligned because the buffer is read as a kwsAuthenticateResponse once an authenticate
        // response arrives.
        alignas(16) unsigned char room[4096] = {};
        kwsDatabuf body{sizeof room, 0, 0, room};
        if (!c.receiveMessageInt(&type, &subsystem, 4, &body, nullptr, kHangGuard, &received) || received == 0)
            return 0;
        if (type == KWS_PM_AUTHENTICATE_RSP) {
            // The challenge and name are copied into std::string before freeReceivedMessage, since
            // the response holds only pointers.
            const kwsAuthenticateResponse* response = reinterpret_cast<const kwsAuthenticateResponse*>(room);
            if (challenge != nullptr && response->challenge != nullptr)
                *challenge = response->challenge;
            if (name != nullptr && response->clientName != nullptr)
                *name = response->clientName;
        }
        (void)c.freeReceivedMessage(type, &body);
        return type;
    }

    // The client's challenge login; seen.verdict is the server's last word (0: none).
    static void ClientLogin(KWSessionDeprecated& c, const Login& login, Seen& seen)
    {
        // The Note's destructor writes the current step and the client's last error text into
        // seen.failure on every exit, unless step has been set to null.
        struct Note {
            KWSessionDeprecated& c;
            Seen& seen;
            const char* step = "request";
            ~Note()
            {
                if (step != nullptr)
                    seen.failure = std::string(step) + ": " + LastErrorText(c);
            }
        } note{c, seen};
        if (c.bTypedMessagesMember != 0) {
            namespace Q = NNSession::fields::AuthenticateRequest;
            NNMessageBase request(NNSession::fields::kSubsystemIndex, Q::kMessageIndex);
            request.setstring(Q::clientName_field, Q::clientName_slot, login.client, Q::kTagId, Q::clientName_id);
            request.setstring(Q::hostName_field, Q::hostName_slot, login.host, Q::kTagId, Q::hostName_id);
            request.setint64(Q::flags_field, Q::flags_slot, login.flags, Q::kTagId, Q::flags_id);
            request.setint64(Q::minMsgSizeBeforePadding_field, Q::minMsgSizeBeforePadding_slot, login.paddingLimit,
                             Q::kTagId, Q::minMsgSizeBeforePadding_id);
            request.setint64(Q::smallMsgPaddingSize_field, Q::smallMsgPaddingSize_slot, login.paddingSize, Q::kTagId,
                             Q::smallMsgPaddingSize_id);
            if (!c.sendObject(request, 4, true))
                return;
        } else {
            std::string client = login.client;
            std::string host = login.host;
            // The untyped request takes writable char pointers, so it points into local copies of
            // the login strings that outlive the send.
            kwsAuthenticateRequest request{&client[0], &host[0], login.flags};
            kwsDatabuf body{sizeof request, sizeof request, 0, &request};
            if (!c.sendMessageInt(KWS_PM_AUTHENTICATE_REQ, 0x09000000, 4, &body))
                return;
        }
        std::unique_ptr<NNMessageBase> typed;
        note.step = "challenge";
        seen.verdict = ReceiveAny(c, typed, &seen.challenge, &seen.serverName);
        // A message other than the challenge is the server's final word and no failure is
        // recorded, while 0 records a failure at the challenge step.
        if (seen.verdict != KWS_PM_AUTHENTICATE_RSP) {
            if (seen.verdict != 0)
                note.step = nullptr;
            return;
        }
        note.step = "answer";
        // Built from the password and the received challenge; alter, when set, rewrites it to
        // produce a wrong answer.
        std::string answer = authtest::AnswerWith(login.password, seen.challenge);
        if (login.alter)
            answer = login.alter(answer);
        if (c.bTypedMessagesMember != 0) {
            namespace R = NNSession::fields::AuthenticateResponse;
            NNMessageBase response(NNSession::fields::kSubsystemIndex, R::kMessageIndex);
            response.setstring(R::challenge_field, R::challenge_slot, answer, R::kTagId, R::challenge_id);
            if (!c.sendObject(response, 4, true))
                return;
        } else {
            std::string name;
            // The client name is sent empty: name has no characters, so &name[0] points at its
            // terminator.
            kwsAuthenticateResponse response{&answer[0], &name[0]};
            kwsDatabuf body{sizeof response, sizeof response, 0, &response};
            if (!c.sendMessageInt(KWS_PM_AUTHENTICATE_RSP, 0x09000000, 4, &body))
                return;
        }
        note.step = "verdict";
        // Any message at all counts as the verdict, while 0 leaves the verdict step recorded as
        // the failure.
        seen.verdict = ReceiveAny(c, typed, nullptr, nullptr);
        if (seen.verdict != 0)
            note.step = nullptr;
    }

protected:
    CJySocket m_client;
    CJySocket m_server;
    // Built by MakeServer and used from the server thread.
    std::unique_ptr<KWSessionDeprecated> server;
    // Built by ClientOpen on m_client; null until it runs.
    std::unique_ptr<KWSessionDeprecated> client;
    std::thread m_thread;
};

}  // namespace legacyserver
