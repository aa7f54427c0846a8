// The legacy accepting side against a client written out step by step over a loopback pair: the
// opening in each form and version (connection response, negotiation, process information), the
// challenge login with its answer check, the refusals before and during the opening, the
// blacklist, the look at a request left in the socket, and the staged reply without TLS.
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "common/CapturingDebugLog.h"
#include "messages/NNMessageBase.h"
#include "session/legacy/LegacyServerFixture.h"

namespace legacy_reply_attach_test {

using namespace legacyserver;

// Lowercases each byte, passing it through unsigned char because std::tolower is undefined for
// negative char values; the "lower case" row uses it to send an answer that differs from the
// expected one only in letter case.
std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Tests replyAttach end to end: the server side runs on its own thread through OnServer while this
// thread plays the client with ClientOpen and ClientLogin, and JoinServer ends each exchange.
class LegacyReplyAttachTest : public LegacyServerTest {
protected:
    // Runs replyAttach on the server end while the client opens and (with login) logs in.
    int ReplyWith(const Opening& opening, Seen& seen, const Login* login, NNMessageBase** out = nullptr,
                  const char* service = "svc")
    {
        // Starts at -1 so a server thread that never reached replyAttach is told apart from its 0
        // and 1 results.
        int result = -1;
        // The lambda captures result, service and out by reference, so JoinServer must run before
        // this method returns; const_cast is needed only because replyAttach takes a non-const
        // name.
        OnServer([&]() { result = server->replyAttach(&m_server, const_cast<char*>(service), out); });
        // ClientOpen reports whether the opening got far enough for a login; a refused opening
        // skips the login and falls through to the shutdown.
        const bool opened = ClientOpen(opening, seen);
        if (opened && login != nullptr)
            ClientLogin(*client, *login, seen);
        // A server still waiting for a step the client did not take sees the end at once.
        if (m_client.GetDescriptor() != -1)
            (void)m_client.Shutdown(SHUT_RDWR);
        JoinServer();
        return result;
    }
};

TEST_F(LegacyReplyAttachTest, AnXdrClientLogsInByChallengeAndReachesDataTransfer)
{
    MakeServer();
    Seen seen;
    Login login;
    // On failure the server's last error code is printed in hex, next to the client's own account
    // of what went wrong.
    ASSERT_EQ(1, ReplyWith(Opening(), seen, &login)) << std::hex << LastError(*server) << " " << seen.failure;
    // The previous state is AUTHING, which shows the session reached data transfer straight from
    // the login step.
    EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_DATAXFER), server->ulStateMember);
    EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_AUTHING), server->ulPreviousStateMember);
    EXPECT_EQ(static_cast<uint32_t>(KWS_PM_AUTHENTICATE_SUCCESS), seen.verdict);
    // An empty XDR response, then the negotiation at the client's version.
    EXPECT_EQ(static_cast<uint32_t>(KWS_PM_CONNECTION_RSP), seen.responseType);
    EXPECT_EQ(0u, seen.responseLength);
    // The default Opening offers version 14; at that version and in XDR form the session stays
    // untyped.
    EXPECT_EQ(14u, server->ulProtocolNegMember);
    EXPECT_EQ(0, server->bTypedMessagesMember);
    // Process information both ways.
    EXPECT_TRUE(seen.processInfoReceived);
    EXPECT_EQ("svc", seen.serviceName);
    EXPECT_STREQ("scripted", server->sRemoteProcessNameMember);
    EXPECT_EQ(4242u, server->ulRemotePIDMember);
    EXPECT_EQ(77u, server->ulRemoteTIDMember);
    // The request's names, and a challenge of 64 random bits in decimal with the server's name.
    EXPECT_STREQ("client1", server->sRemoteClientnameMember);
    EXPECT_STREQ("host1", server->sRemoteHostnameMember);
    EXPECT_EQ("client1", seen.serverName);
    ASSERT_FALSE(seen.challenge.empty());
    // A 64-bit unsigned value has at most 20 decimal digits, since 2^64-1 is 18446744073709551615.
    EXPECT_LE(seen.challenge.size(), 20u);
    EXPECT_EQ(std::string::npos, seen.challenge.find_first_not_of("0123456789"));
    // The opening and the login are not counted.
    EXPECT_EQ(0u, server->ulMessagesSentMember);
    EXPECT_EQ(0u, server->ulMessagesReceivedMember);
}

// Two rounds, each on a fresh fixture, compare the challenges of two independent logins.
TEST_F(LegacyReplyAttachTest, ChallengesDoNotRepeat)
{
    std::string first;
    for (int round = 0; round < 2; ++round) {
        // TearDown releases the previous pair and server before SetUp makes new ones; gtest's own
        // TearDown then runs on the last round's state.
        TearDown();
        SetUp();
        MakeServer();
        Seen seen;
        Login login;
        ASSERT_EQ(1, ReplyWith(Opening(), seen, &login));
        if (round == 0)
            first = seen.challenge;
        else
            EXPECT_NE(first, seen.challenge);
    }
}

TEST_F(LegacyReplyAttachTest, ATypedClientGetsATypedResponseWithOnlyItsTime)
{
    MakeServer();
    Seen seen;
    Login login;
    // Both values stay within the largest data size, so the server takes them; the next test shows
    // values past it being dropped.
    login.paddingLimit = 100;
    login.paddingSize = 200;
    Opening opening;
    opening.version = 4099;
    opening.typed = true;
    NNMessageBase* connect = nullptr;
    ASSERT_EQ(1, ReplyWith(opening, seen, &login, &connect)) << std::hex << LastError(*server);
    // The connect message now belongs to the test and is deleted at scope end, including when a
    // later ASSERT returns early.
    std::unique_ptr<NNMessageBase> owned(connect);
    // The response header carries the typed flag, matching the client's typed request.
    EXPECT_NE(0u, seen.responseFlags & KWS_HDR_TYPED);
    EXPECT_TRUE(seen.responseTimeSet);
    ASSERT_NE(nullptr, connect);
    EXPECT_EQ(static_cast<uint32_t>(KWS_PM_CONNECTION_REQ), connect->getTagID());
    EXPECT_EQ(1, server->bTypedMessagesMember);
    // Job id and user data are the values the scripted typed login sends, now stored on the
    // session.
    EXPECT_EQ(0x123456789LL, server->llJobIdMember);
    EXPECT_EQ("user data", server->sUserDataMember);
    EXPECT_EQ(100u, server->ulMinMsgSizeBeforePaddingMember);
    EXPECT_EQ(200u, server->ulSmallMsgPaddingSizeMember);
}

TEST_F(LegacyReplyAttachTest, PaddingAboveTheLargestDataSizeIsIgnored)
{
    MakeServer();
    // The server's own padding settings are captured before the login so they can be compared
    // after it.
    const uint32_t ownLimit = server->ulMinMsgSizeBeforePaddingMember;
    const uint32_t ownSize = server->ulSmallMsgPaddingSizeMember;
    Seen seen;
    Login login;
    // A limit one above the 65512 data size used elsewhere, with the largest 32-bit size, is out
    // of range, so the server keeps its own two values.
    login.paddingLimit = 65513;
    login.paddingSize = 0xFFFFFFFFLL;
    Opening opening;
    opening.version = 4099;
    opening.typed = true;
    ASSERT_EQ(1, ReplyWith(opening, seen, &login));
    EXPECT_EQ(ownLimit, server->ulMinMsgSizeBeforePaddingMember);
    EXPECT_EQ(ownSize, server->ulSmallMsgPaddingSizeMember);
}

// Which process information travels, by the client's version, form and platform type.
TEST_F(LegacyReplyAttachTest, ProcessInformationFollowsTheVersionAndPlatform)
{
    // Each row names the client's version, form and platform type, whether each side should end up
    // with the other's process information, and the typed flag expected afterwards.
    struct Case {
        uint32_t version;
        bool typed;
        uint32_t clientType;
        bool serverGetsInfo;
        bool clientGetsInfo;
        int typedAfter;
    };
    const Case cases[] = {
        {12, false, 2, false, false, 0},   // too old for process information
        {14, false, 0x20, false, false, 0},  // a bare peer exchanges none
        {14, true, 2, true, false, 1},     // a typed client at 14 sends and gets none back
        {4097, false, 2, true, true, 1},   // an XDR client negotiating 4097 goes typed
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        MakeServer();
        Seen seen;
        Login login;
        Opening opening;
        opening.version = c.version;
        opening.typed = c.typed;
        opening.clientType = c.clientType;
        // The bare peer is checked by the management server, which is not there.
        const int result = ReplyWith(opening, seen, &login);
        // Every row except the bare peer logs in; the bare peer's process-information and
        // typed-flag expectations are still checked after its refusal.
        EXPECT_EQ(c.clientType == 0x20 ? 0 : 1, result) << c.version;
        // A remote PID of 4242, the value the scripted client sends, shows the server received the
        // client's process information.
        EXPECT_EQ(c.serverGetsInfo, server->ulRemotePIDMember == 4242u) << c.version;
        EXPECT_EQ(c.clientGetsInfo, seen.processInfoReceived) << c.version;
        EXPECT_EQ(c.typedAfter, server->bTypedMessagesMember) << c.version;
    }
}

TEST_F(LegacyReplyAttachTest, OnlyVersionsAbove4097ResetTheTypedEncoding)
{
    // The global default is saved and restored at the end because the test changes it for the
    // whole process.
    const int defaultFormat = KWS_DEFAULT_XML_DATA_FORMAT;
    // A default of 2 differs from the 7 preset on the session below, so a reset shows up as a
    // change from 7 to 2.
    KWS_DEFAULT_XML_DATA_FORMAT = 2;
    for (uint32_t version : {4097u, 4098u, 4099u}) {
        TearDown();
        SetUp();
        MakeServer();
        server->eXmlDataFormatMember = 7;
        Seen seen;
        Login login;
        Opening opening;
        opening.version = version;
        ASSERT_EQ(1, ReplyWith(opening, seen, &login)) << version;
        EXPECT_EQ(1, server->bTypedMessagesMember);
        // At 4097 the preset 7 survives; at 4098 and 4099 the typed encoding is reset to the
        // default 2.
        EXPECT_EQ(version == 4097 ? 7 : 2, server->eXmlDataFormatMember) << version;
    }
    // With nXMLDataFormat set to 1 in the Session settings, a reset at 4099 takes that setting
    // instead of the global default 2.
    SetNumber("Session", "nXMLDataFormat", 1);
    TearDown();
    SetUp();
    SetNumber("Session", "nXMLDataFormat", 1);
    MakeServer();
    Seen seen;
    Login login;
    Opening opening;
    opening.version = 4099;
    ASSERT_EQ(1, ReplyWith(opening, seen, &login));
    EXPECT_EQ(1, server->eXmlDataFormatMember);
    KWS_DEFAULT_XML_DATA_FORMAT = defaultFormat;
}

TEST_F(LegacyReplyAttachTest, TheConnectMessageIsHandedOutOnlyOnATypedSuccess)
{
    // An XDR request on a session that goes typed leaves the out-parameter null.
    MakeServer();
    Seen seen;
    Login login;
    Opening opening;
    opening.version = 4099;
    // The out-parameter starts as a non-null marker, the address of seen, so a write of null can
    // be told apart from no write; it is never dereferenced.
    NNMessageBase* connect = reinterpret_cast<NNMessageBase*>(&seen);
    ASSERT_EQ(1, ReplyWith(opening, seen, &login, &connect));
    EXPECT_EQ(nullptr, connect);

    // A failed typed login does not write it (the received message is released).
    TearDown();
    SetUp();
    MakeServer();
    Seen failed;
    // Replacing every answer with "wrong" makes the typed login fail after the connect request has
    // been received.
    login.alter = [](const std::string&) { return std::string("wrong"); };
    opening.typed = true;
    NNMessageBase* untouched = reinterpret_cast<NNMessageBase*>(&failed);
    EXPECT_EQ(0, ReplyWith(opening, failed, &login, &untouched));
    // Still the marker: a failed login leaves the caller's pointer alone.
    EXPECT_EQ(reinterpret_cast<NNMessageBase*>(&failed), untouched);
}

TEST_F(LegacyReplyAttachTest, ASessionInDataTransferRefusesAndSendsNothing)
{
    MakeServer();
    // The session is given the socket directly and put into data transfer without any opening.
    server->iSocketMember = m_server;
    KWSessionDeprecatedTestAccess::setState(*server, KWS_STATE_DATAXFER);
    // All arguments are null; the state check refuses before any of them is used.
    EXPECT_EQ(0, server->replyAttach(nullptr, nullptr, nullptr));
    EXPECT_EQ(static_cast<uint32_t>(KWS_SC_INVSTATE), LastError(*server));
    const std::string text = LastErrorText(*server);
    // The error text must name the current state and contain "Unknown".
    EXPECT_NE(std::string::npos, text.find("KWS_STATE_DATAXFER")) << text;
    EXPECT_NE(std::string::npos, text.find("Unknown")) << text;
    EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_DATAXFER), server->ulStateMember);
    uint32_t waiting = 1;
    // A client session on the other end polls with a zero timeout to prove the refusal wrote
    // nothing to the socket.
    client.reset(new KWSessionDeprecated(m_client));
    ASSERT_EQ(1, client->checkDataWaiting(&waiting, nullptr, 0));
    EXPECT_EQ(0u, waiting);
    // The session's copy of the fixture's socket is cleared, leaving the fixture as its only
    // holder at teardown.
    server->iSocketMember.Clear();
}

TEST_F(LegacyReplyAttachTest, NoRequestInTimeAbortsWithATimeout)
{
    // A server made with a timeout of 1, while no client ever writes, so the wait for the request
    // expires.
    MakeServer(1);
    EXPECT_EQ(0, server->replyAttach(&m_server, nullptr, nullptr));
    EXPECT_EQ(static_cast<uint32_t>(KWS_SC_TIMEOUT), LastError(*server));
    // Aborted, its socket closed.
    EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_ABORTED), server->ulPreviousStateMember);
    EXPECT_EQ(-1, server->iSocketMember.GetDescriptor());
    // The session has already closed that descriptor, so the fixture clears its copy instead of
    // closing it a second time.
    m_server.Clear();
    EXPECT_EQ(static_cast<uint32_t>(KWS_SC_TIMEOUT), static_cast<uint32_t>(server->oLastStatusMember.errnum));
    // The client end reads the abort.
    client.reset(new KWSessionDeprecated(m_client));
    // The client is set up as if negotiated so it can read the abort message without an opening of
    // its own.
    KWSessionDeprecatedTestAccess::setNegotiated(*client, 4099, 4099, 65512, 65512);
    uint32_t type = 0;
    uint32_t subsystem = 0;
    int received = 0;
    kwsStatus status{};
    // The body buffer points at status and gives its size, so the abort's status lands there.
    kwsDatabuf body{sizeof status, 0, 0, &status};
    ASSERT_EQ(1, client->receiveMessageInt(&type, &subsystem, 0x6, &body, nullptr, kHangGuard, &received));
    EXPECT_EQ(static_cast<uint32_t>(KWS_PM_PABORT_REQ), type);
    // The abort sent to the client carries the same timeout code the server recorded.
    EXPECT_EQ(static_cast<uint32_t>(KWS_SC_TIMEOUT), static_cast<uint32_t>(status.errnum));
}

// The answer check through a whole opening.
TEST_F(LegacyReplyAttachTest, OnlyTheExactDigestOfTheRightPasswordPasses)
{
    struct Case {
        const char* what;
        std::function<std::string(const std::string&)> alter;
        const char* password;
        uint32_t flags;
        uint32_t verdict;
    };
    // The pre-install password is taken from the key settings as raw bytes and used as a login
    // password.
    const std::string preInstall = [] {
        KwcBucket fixed = KwcKeySettings::preInstallPassword();
        return std::string(reinterpret_cast<const char*>(fixed.data()), static_cast<size_t>(fixed.size()));
    }();
    // Rows with flags 1 ask for pre-install mode; there only the pre-install password passes, and
    // the network password "secret" is refused.
    const Case cases[] = {
        {"lower case", [](const std::string& a) { return Lower(a); }, "secret", 0, KWS_PM_AUTHENTICATE_FAIL},
        {"wrong password", nullptr, "other", 0, KWS_PM_AUTHENTICATE_FAIL},
        {"pre-install answer", nullptr, preInstall.c_str(), 1, KWS_PM_AUTHENTICATE_SUCCESS},
        {"network password in pre-install", nullptr, "secret", 1, KWS_PM_AUTHENTICATE_FAIL},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        // A stale cached answer is forgotten when an answer is refused.
        {
            // The dummy cache entries are written under the same lock the checks below take.
            KwCriticalSectionGuard hold(KWSessionNSCacheLock());
            strcpy(g_cachedNSChallenge, "1");
            strcpy(g_cachedNSEncryptedChallenge, "A");
        }
        MakeServer();
        Seen seen;
        Login login;
        login.alter = c.alter;
        login.password = c.password;
        login.flags = c.flags;
        const int result = ReplyWith(Opening(), seen, &login);
        EXPECT_EQ(c.verdict, seen.verdict) << c.what;
        EXPECT_EQ(c.verdict == KWS_PM_AUTHENTICATE_SUCCESS ? 1 : 0, result) << c.what;
        // The session's pre-install flag follows the flags of the login request.
        EXPECT_EQ(c.flags, static_cast<uint32_t>(server->bPreInstallModeMember)) << c.what;
        if (c.verdict == KWS_PM_AUTHENTICATE_FAIL) {
            EXPECT_EQ(static_cast<uint32_t>(KWS_SC_AUTHNOMATCH), LastError(*server)) << c.what;
            EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_ABORTED), server->ulPreviousStateMember) << c.what;
            KwCriticalSectionGuard hold(KWSessionNSCacheLock());
            EXPECT_EQ('\0', g_cachedNSChallenge[0]) << c.what;
            EXPECT_EQ('\0', g_cachedNSEncryptedChallenge[0]) << c.what;
        }
    }
}

TEST_F(LegacyReplyAttachTest, LongNamesAreKeptAs256Characters)
{
    MakeServer();
    Seen seen;
    Login login;
    // Both names are 300 characters long, which is more than the session stores.
    login.client = std::string(300, 'c');
    login.host = std::string(300, 'h');
    EXPECT_EQ(0, ReplyWith(Opening(), seen, &login));
    // Only the first 256 characters of each name are kept.
    EXPECT_EQ(std::string(256, 'c'), server->sRemoteClientnameMember);
    EXPECT_EQ(std::string(256, 'h'), server->sRemoteHostnameMember);
    // Nobody here knows that client's password: the management server is not there.
    EXPECT_EQ(static_cast<uint32_t>(KWS_SC_AUTHNOMATCH), LastError(*server));
    EXPECT_EQ(static_cast<uint32_t>(KWS_PM_AUTHENTICATE_FAIL), seen.verdict);
}

// authenticateServer on its own, on a socket pair end set up as after the opening.
class LegacyAuthServerTest : public LegacyServerTest {
protected:
    // Puts both sessions into AUTHING with the same negotiated values on both ends, as after an
    // opening, so authenticateServer can be tested without replyAttach.
    void Pair(bool typed)
    {
        MakeServer();
        server->iSocketMember = m_server;
        KWSessionDeprecatedTestAccess::setState(*server, KWS_STATE_AUTHING);
        KWSessionDeprecatedTestAccess::setNegotiated(*server, 14, 14, 65512, 65512);
        server->bTypedMessagesMember = typed ? 1 : 0;
        client.reset(new KWSessionDeprecated(m_client));
        KWSessionDeprecatedTestAccess::setState(*client, KWS_STATE_AUTHING);
        KWSessionDeprecatedTestAccess::setNegotiated(*client, 14, 14, 65512, 65512);
        client->bTypedMessagesMember = typed ? 1 : 0;
    }
    // The server authenticates on its thread while this thread answers the challenge; the login is
    // taken by value so each call can use its own copy.
    int Authenticate(KWS_PLATFORMTYPE own, KWS_PLATFORMTYPE peer, Login login, Seen& seen)
    {
        int result = -1;
        OnServer([&]() { result = server->authenticateServer(kHangGuard, own, peer); });
        ClientLogin(*client, login, seen);
        JoinServer();
        return result;
    }
    // Both sessions hold copies of the fixture's sockets; these are cleared before the base
    // teardown handles the pair.
    void TearDown() override
    {
        if (server)
            server->iSocketMember.Clear();
        if (client)
            client->iSocketMember.Clear();
        LegacyServerTest::TearDown();
    }
};

TEST_F(LegacyAuthServerTest, PlatformTypesOutsideTheChallengeSetAreRefusedBeforeAnyMessage)
{
    struct Case {
        int own;
        int preInstall;
        uint32_t error;
    };
    // Own types 32 and 64 are refused as invalid arguments; an own type of 0 is refused because
    // there is no platform.
    const Case cases[] = {{32, 0, KWS_SC_INVARGUMENT}, {64, 0, KWS_SC_INVARGUMENT}, {0, 0, KWS_SC_NOPLATFORM}};
    for (const Case& c : cases) {
        Pair(false);
        // The session's own type is zeroed on every row, so the error depends on the argument
        // alone.
        server->ePlatformTypeMember = static_cast<KWS_PLATFORMTYPE>(0);
        EXPECT_EQ(0, server->authenticateServer(kHangGuard, static_cast<KWS_PLATFORMTYPE>(c.own),
                                                static_cast<KWS_PLATFORMTYPE>(2)))
            << c.own;
        EXPECT_EQ(c.error, LastError(*server)) << c.own;
        if (c.error == KWS_SC_INVARGUMENT) {
            EXPECT_NE(std::string::npos, LastErrorText(*server).find("ePlatformTypeArg"));
        }
        // Nothing reached the client, which shows the refusal came before any message was sent.
        uint32_t waiting = 1;
        ASSERT_EQ(1, client->checkDataWaiting(&waiting, nullptr, 0));
        EXPECT_EQ(0u, waiting) << c.own;
        // Both sessions are detached before Pair replaces them on the next row.
        server->iSocketMember.Clear();
        client->iSocketMember.Clear();
    }
}

TEST_F(LegacyAuthServerTest, WithoutAnOwnNameTheRequestIsRefusedNamingTheOwnPlatform)
{
    // An empty physical node name leaves the server without an own name to put in its challenge.
    SetString("~", "sPhysicalNodeName", "");
    Pair(false);
    Seen seen;
    EXPECT_EQ(0, Authenticate(static_cast<KWS_PLATFORMTYPE>(2), static_cast<KWS_PLATFORMTYPE>(2), Login(), seen));
    EXPECT_EQ(static_cast<uint32_t>(KWS_PM_AUTHENTICATE_FAIL), seen.verdict);
    EXPECT_EQ(static_cast<uint32_t>(KWS_SC_BADPLATFORMTYPE), LastError(*server));
    // The refusal text must name the own platform, checked by its literal.
    EXPECT_NE(std::string::npos, LastErrorText(*server).find("Stowhand")) << LastErrorText(*server);
}

TEST_F(LegacyAuthServerTest, TheAnswerIsNeverTracedOnlyItsLength)
{
    // Captures the debug trace while nDEBUGKWSESSION turns session tracing on.
    CapturingDebugLog log;
    SetNumber("Session", "nDEBUGKWSESSION", 1);
    Pair(false);
    Seen seen;
    ASSERT_EQ(1, Authenticate(static_cast<KWS_PLATFORMTYPE>(2), static_cast<KWS_PLATFORMTYPE>(2), Login(), seen));
    // The answer the client sent is computed again from the default password and the challenge it
    // saw.
    const std::string answer = authtest::AnswerWith("secret", seen.challenge);
    bool lengthTraced = false;
    for (const std::string& line : log.RawLines()) {
        EXPECT_EQ(std::string::npos, line.find(answer)) << line;
        // The trace records only the answer's length, 40 characters.
        lengthTraced = lengthTraced || line.find("got response of 40 characters") != std::string::npos;
    }
    EXPECT_TRUE(lengthTraced);
}

TEST_F(LegacyAuthServerTest, PreInstallModeSkipsThePlatformCheck)
{
    const std::string preInstall = [] {
        KwcBucket fixed = KwcKeySettings::preInstallPassword();
        return std::string(reinterpret_cast<const char*>(fixed.data()), static_cast<size_t>(fixed.size()));
    }();
    // Type 64 is refused as an invalid argument in the earlier test; in pre-install mode the same
    // own type gets through.
    Pair(true);
    server->bPreInstallModeMember = 1;
    Seen seen;
    Login login;
    login.password = preInstall;
    EXPECT_EQ(1, Authenticate(static_cast<KWS_PLATFORMTYPE>(64), static_cast<KWS_PLATFORMTYPE>(2), login, seen))
        << std::hex << LastError(*server);
    EXPECT_EQ(static_cast<uint32_t>(KWS_PM_AUTHENTICATE_SUCCESS), seen.verdict);
}

TEST_F(LegacyAuthServerTest, AClientsRefusalOrAStrayMessageEndsTheLogin)
{
    Pair(false);
    int result = -1;
    OnServer([&]() { result = server->authenticateServer(kHangGuard, static_cast<KWS_PLATFORMTYPE>(2),
                                                         static_cast<KWS_PLATFORMTYPE>(2)); });
    // The client sends a refusal in place of an answer, which ends the login with
    // KWS_SC_AUTHCLIENTFAIL.
    ASSERT_EQ(1, client->sendMessageInt(KWS_PM_AUTHENTICATE_FAIL, 0x09000000, 4, nullptr));
    JoinServer();
    EXPECT_EQ(0, result);
    EXPECT_EQ(static_cast<uint32_t>(KWS_SC_AUTHCLIENTFAIL), LastError(*server));

    // Reuses the same pair once the first login has ended; this time the client sends a message
    // that does not belong in a login.
    OnServer([&]() { result = server->authenticateServer(kHangGuard, static_cast<KWS_PLATFORMTYPE>(2),
                                                         static_cast<KWS_PLATFORMTYPE>(2)); });
    ASSERT_EQ(1, client->sendMessageInt(KWS_PM_CONNECTION_RSP, 0x09000000, 4, nullptr));
    JoinServer();
    EXPECT_EQ(0, result);
    EXPECT_EQ(static_cast<uint32_t>(KWS_SC_AUTHBADMSG), LastError(*server));
    EXPECT_NE(std::string::npos, LastErrorText(*server).find("KWS_PM_CONNECTION_RSP")) << LastErrorText(*server);
}

TEST_F(LegacyAuthServerTest, SilenceIsATimeout)
{
    Pair(false);
    // A timeout of 1 with no client writing anything.
    EXPECT_EQ(0, server->authenticateServer(1, static_cast<KWS_PLATFORMTYPE>(2), static_cast<KWS_PLATFORMTYPE>(2)));
    EXPECT_EQ(static_cast<uint32_t>(KWS_SC_TIMEOUT), LastError(*server));
}

TEST_F(LegacyAuthServerTest, AnAcceptedSocketOfTheCallersIsBorrowedOnly)
{
    Pair(false);
    // A session holding a socket refuses another one and keeps its own.
    const int own = server->iSocketMember.GetDescriptor();
    // A copy of the client's socket is offered while the session already holds its own.
    CJySocket other = m_client;
    EXPECT_EQ(0, server->authenticateServer(other, kHangGuard, static_cast<KWS_PLATFORMTYPE>(2),
                                            static_cast<KWS_PLATFORMTYPE>(2)));
    EXPECT_EQ(own, server->iSocketMember.GetDescriptor());

    // Without one it authenticates over the given socket and forgets it again.
    server->iSocketMember.Clear();
    int result = -1;
    Seen seen;
    OnServer([&]() { result = server->authenticateServer(m_server, kHangGuard, static_cast<KWS_PLATFORMTYPE>(2),
                                                         static_cast<KWS_PLATFORMTYPE>(2)); });
    ClientLogin(*client, Login(), seen);
    JoinServer();
    EXPECT_EQ(1, result);
    // The borrowed socket is dropped from the session after the login, while the caller's copy
    // stays open.
    EXPECT_EQ(-1, server->iSocketMember.GetDescriptor());
    EXPECT_NE(-1, m_server.GetDescriptor());
}

// A server whose login always fails with the code of a bad password.
class RefusingServer : public KWSessionDeprecated {
public:
    // Skips any exchange and fails the login with the chosen code, recording the remote host name,
    // so replyAttach's reaction to that code can be tested on its own.
    int authenticateServer(int, KWS_PLATFORMTYPE, KWS_PLATFORMTYPE) override
    {
        setLastError(refusal, 0, "ss", "", sRemoteHostnameMember);
        return 0;
    }
    uint32_t refusal = KWS_SC_AUTHDBPASSWORD;
};

// Enables the session blacklist with one grace attempt, so a single listed failure is enough to
// bar the next attach from the same address.
class LegacyBlacklistTest : public LegacyServerTest {
protected:
    void SetUp() override
    {
        LegacyServerTest::SetUp();
        SetNumber("Session", "nEnableSessionBlacklist", 1);
        SetNumber("Session", "nSessionBlacklistGraceAttempts", 1);
        Forgive();
    }
    void TearDown() override
    {
        Forgive();
        LegacyServerTest::TearDown();
    }
    // The class-wide list forgets loopback (its failures decay long before the far clock) and
    // reads the settings again.
    static time_t FarFuture() { return static_cast<time_t>(0x7FFFFFF0); }
    // The blacklist is class-wide, so entries left from other tests are cleared before and after
    // each test by looking loopback up under the far clock.
    static void Forgive()
    {
        CJyIPAddrBlacklist_SetClockForTesting(&FarFuture);
        CJyIPAddr loopback;
        (void)loopback.SetAddressString("127.0.0.1");
        for (int i = 0; i < 8; ++i)
            (void)KWSessionDeprecated::c_blacklist.m_sessionBlacklist.IsAddressBlacklisted(loopback, nullptr, nullptr);
        // The real clock is restored once the stale entries are gone.
        CJyIPAddrBlacklist_SetClockForTesting(nullptr);
        KWSessionDeprecated::c_blacklist.m_settingsReadAt = 0;
    }
    int Attempt(uint32_t refusal, Seen& seen, bool& opened)
    {
        // Each attempt uses a new refusing server, while the list stays shared in c_blacklist
        // across sessions.
        std::unique_ptr<RefusingServer> refusing(new RefusingServer());
        refusing->iAttachTimeoutMember = kHangGuard;
        refusing->refusal = refusal;
        int result = -1;
        OnServer([&]() { result = refusing->replyAttach(&m_server, nullptr, nullptr); });
        opened = ClientOpen(Opening(), seen);
        JoinServer();
        // Last error and abort code are copied out before the refusing server is destroyed at
        // return.
        m_lastError = LastError(*refusing);
        m_abortCode = static_cast<uint32_t>(refusing->oLastStatusMember.errnum);
        return result;
    }
    // The previous pair is used up after an attempt, so a new socket pair is made for the next
    // one.
    void NewPair()
    {
        client.reset();
        if (m_client.GetDescriptor() != -1)
            m_client.Close();
        m_server.Clear();
        ASSERT_FALSE(CJySocket::CreateSocketPair(&m_client, &m_server).IsError());
    }
    uint32_t m_lastError = 0;
    uint32_t m_abortCode = 0;
};

TEST_F(LegacyBlacklistTest, ABadPasswordListsThePeerAndItsNextAttachIsAborted)
{
    Seen seen;
    bool opened = false;
    // The first bad password gets through the opening and fails at the login, which lists the
    // peer.
    EXPECT_EQ(0, Attempt(KWS_SC_AUTHDBPASSWORD, seen, opened));
    EXPECT_TRUE(opened);

    NewPair();
    Seen second;
    EXPECT_EQ(0, Attempt(KWS_SC_AUTHDBPASSWORD, second, opened));
    // The client is aborted before any response: its opening fails.
    EXPECT_FALSE(opened);
    // The second attach is refused as blacklisted, while the abort sent to the client carries the
    // original bad-password code.
    EXPECT_EQ(static_cast<uint32_t>(KWS_SC_BLACKLISTED), m_lastError);
    EXPECT_EQ(static_cast<uint32_t>(KWS_SC_AUTHDBPASSWORD), m_abortCode);
}

TEST_F(LegacyBlacklistTest, OtherFailuresListNobody)
{
    Seen seen;
    bool opened = false;
    // A mismatched answer fails the login without listing the peer, so the next opening still
    // succeeds.
    EXPECT_EQ(0, Attempt(KWS_SC_AUTHNOMATCH, seen, opened));
    NewPair();
    Seen second;
    EXPECT_EQ(0, Attempt(KWS_SC_AUTHNOMATCH, second, opened));
    EXPECT_TRUE(opened);
    EXPECT_EQ(static_cast<uint32_t>(KWS_SC_AUTHNOMATCH), m_lastError);
}

TEST_F(LegacyReplyAttachTest, APeekLeavesTheRequestForTheReply)
{
    for (bool typed : {false, true}) {
        TearDown();
        SetUp();
        Opening opening;
        opening.version = 4099;
        opening.typed = typed;
        // Own and remote platform types travel in the request, so the peek can report them along
        // with the data format.
        opening.serverType = 2;
        opening.clientType = 4;
        MakeServer();
        Seen seen;
        Login login;
        KWS_DATAFORMAT_ENUM format = KWS_DATAFORMAT_UNKNOWN;
        int peeked = -1;
        int result = -1;
        OnServer([&]() {
            peeked = server->peekOnAttachRequestToFindDataFormat(m_server, format);
            // The reply is attempted only if the peek left the socket unattached; a separate
            // session then replies to the same request.
            if (peeked == 1 && server->iSocketMember.GetDescriptor() == -1) {
                std::unique_ptr<KWSessionDeprecated> replier(new KWSessionDeprecated());
                replier->iAttachTimeoutMember = kHangGuard;
                result = replier->replyAttach(&m_server, nullptr, nullptr);
                // The replier's copy of the socket is cleared before the replier is destroyed.
                replier->iSocketMember.Clear();
            }
        });
        if (ClientOpen(opening, seen))
            ClientLogin(*client, login, seen);
        JoinServer();
        EXPECT_EQ(1, peeked);
        EXPECT_EQ(typed ? KWS_DATAFORMAT_TYPED : KWS_DATAFORMAT_XDR, format);
        EXPECT_EQ(static_cast<KWS_PLATFORMTYPE>(2), server->ePlatformTypeMember);
        EXPECT_EQ(static_cast<KWS_PLATFORMTYPE>(4), server->eRemotePlatformTypeMember);
        EXPECT_EQ(-1, server->iSocketMember.GetDescriptor());
        EXPECT_EQ(1, result) << typed;
    }
}

// ---- Staged, without TLS.

TEST_F(LegacyReplyAttachTest, AChallengeLoginTakesFourStages)
{
    Opening opening;
    opening.version = 4099;
    opening.typed = true;
    MakeServer();
    Seen seen;
    std::vector<int64_t> stages;
    std::vector<int> results;
    NNMessageBase* connect = nullptr;
    bool connectAfter101 = false;
    OnServer([&]() {
        // Up to 8 calls, stopping at data transfer or at a failed call; the cap ends the loop if
        // the stages never reach data transfer.
        for (int call = 0; call < 8 && server->ulStateMember != KWS_STATE_DATAXFER; ++call) {
            stages.push_back(server->llAttachStageMember);
            results.push_back(server->replyAttachInStages(&m_server, nullptr, &connect));
            // The stage is recorded before each call, so this marks the call that began at stage
            // 101, the one that received the connect request.
            if (stages.back() == 101)
                connectAfter101 = connect != nullptr;
            if (results.back() == 0)
                break;
        }
    });
    if (ClientOpen(opening, seen))
        ClientLogin(*client, Login(), seen);
    JoinServer();
    std::unique_ptr<NNMessageBase> owned(connect);
    // Four calls, starting at stages 100 to 103, take a challenge login to data transfer, after
    // which the stage is back at 0.
    EXPECT_EQ((std::vector<int64_t>{100, 101, 102, 103}), stages);
    EXPECT_EQ((std::vector<int>{1, 1, 1, 1}), results);
    EXPECT_TRUE(connectAfter101);
    EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_DATAXFER), server->ulStateMember);
    EXPECT_EQ(0, server->llAttachStageMember);

    // After the opening: refused in data transfer, a no-op in an allowed state at stage 0.
    EXPECT_EQ(0, server->replyAttachInStages(nullptr, nullptr, nullptr));
    EXPECT_EQ(static_cast<uint32_t>(KWS_SC_INVSTATE), LastError(*server));
    // Back in an allowed state at stage 0, a further call succeeds and changes neither the stage
    // nor the state.
    KWSessionDeprecatedTestAccess::setState(*server, KWS_STATE_AUTHING);
    EXPECT_EQ(1, server->replyAttachInStages(nullptr, nullptr, nullptr));
    EXPECT_EQ(0, server->llAttachStageMember);
    EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_AUTHING), server->ulStateMember);
    server->iSocketMember.Clear();
}

TEST_F(LegacyReplyAttachTest, WithoutASocketTheSecondStageFindsNoConnection)
{
    MakeServer();
    // With no socket, the first stage still succeeds and moves to 101.
    EXPECT_EQ(1, server->replyAttachInStages(nullptr, nullptr, nullptr));
    EXPECT_EQ(101, server->llAttachStageMember);
    EXPECT_EQ(0, server->replyAttachInStages(nullptr, nullptr, nullptr));
    EXPECT_EQ(static_cast<uint32_t>(KWS_SC_INVSTATE), LastError(*server));
    // The failing call still advances the stage to 102.
    EXPECT_EQ(102, server->llAttachStageMember);
}

}  // namespace legacy_reply_attach_test
