// The legacy server's answer check that asks the management server: a check of our own on the
// fixed port 8400 in a network namespace of the test's own, answering with a scripted status, and
// the answer the management server confirmed for its own logins, kept for the next one.
#include <sched.h>

#include <sstream>
#include <string>

#include "common/IsolatedChild.h"
#include "peers/ns/NSPeer.h"
#include "session/legacy/LegacyServerFixture.h"

namespace legacy_validate_from_ns_test {

using namespace legacyserver;

std::string LoopbackUp()
{
    return RunCommand("ip link set lo up");
}

class LegacyValidateFromNSTest : public LegacyServerTest {
protected:
    void SetUp() override
    {
        LegacyServerTest::SetUp();
        PutStore();
    }

    // In a namespace of its own: a check answering status, then body; the child's report.
    IsolatedResult Run(long long status, const std::function<std::string(nspeer::NSPeer&)>& body)
    {
        return RunIsolated(CLONE_NEWNET, LoopbackUp, [status, body] {
            // The check presents the certificate of server1.
            SetString("NexServe", "sNSHOSTNAME", "127.0.0.1");
            SetString("Gleaner", "sNSHOSTNAME", "127.0.0.1");
            SetString("NexServe", "sNSCLIENTNAME", "server1");
            nspeer::NSPeer peer(status);
            CJyError error = peer.Start();
            if (error.IsError())
                return "listen: " + error.AsString();
            return body(peer);
        });
    }

    // A server that checks client's answer; peer is the client's platform type.
    static int Validate(const char* clientName, const std::string& challenge, const std::string& answer,
                        KWS_PLATFORMTYPE peer = static_cast<KWS_PLATFORMTYPE>(2))
    {
        KWSessionDeprecated server;
        server.iAttachTimeoutMember = kHangGuard;
        strcpy(server.sRemoteClientnameMember, clientName);
        KWSessionDeprecatedTestAccess::setPlatformTypes(server, static_cast<KWS_PLATFORMTYPE>(4), peer);
        std::string c = challenge;
        std::string a = answer;
        return server.ValidateClientPassword(&c[0], &a[0], peer, kHangGuard);
    }
};

TEST_F(LegacyValidateFromNSTest, TheStatusOfTheManagementServerDecides)
{
    KW_CASE_IN_FRESH_PROCESS();
    struct Case {
        long long status;
        int expected;
    };
    // -1: a reply without a status, which confirms nothing.
    for (const Case& c : {Case{0, 1}, Case{3, 0}, Case{-1, 0}}) {
        SCOPED_TRACE(c.status);
        IsolatedResult result = Run(c.status, [](nspeer::NSPeer& peer) {
            std::ostringstream report;
            report << Validate("client2", "4242", "CAFE");
            std::vector<nspeer::Question> questions = peer.Questions();
            report << "|" << questions.size();
            for (const nspeer::Question& q : questions)
                report << "|" << q.clientName << "/" << q.challenge << "/" << q.answer;
            return report.str();
        });
        KW_REQUIRE_ISOLATED(result);
        EXPECT_EQ(std::to_string(c.expected) + "|1|client2/4242/CAFE", result.output);
    }
}

TEST_F(LegacyValidateFromNSTest, APlatform32ClientIsAlwaysCheckedRemotely)
{
    KW_CASE_IN_FRESH_PROCESS();
    IsolatedResult result = Run(0, [](nspeer::NSPeer& peer) {
        // The local client's own name, which this machine could check itself.
        const int verdict = Validate("client1", "7", "X", static_cast<KWS_PLATFORMTYPE>(32));
        return std::to_string(verdict) + "|" + std::to_string(peer.Questions().size());
    });
    KW_REQUIRE_ISOLATED(result);
    EXPECT_EQ("1|1", result.output);
}

TEST_F(LegacyValidateFromNSTest, WithoutAManagementServerTheLoginFailsAsAWrongAnswer)
{
    MakeServer();
    server->iSocketMember = m_server;
    KWSessionDeprecatedTestAccess::setState(*server, KWS_STATE_AUTHING);
    KWSessionDeprecatedTestAccess::setNegotiated(*server, 14, 14, 65512, 65512);
    client.reset(new KWSessionDeprecated(m_client));
    KWSessionDeprecatedTestAccess::setState(*client, KWS_STATE_AUTHING);
    KWSessionDeprecatedTestAccess::setNegotiated(*client, 14, 14, 65512, 65512);
    int result = -1;
    OnServer([&]() { result = server->authenticateServer(kHangGuard, static_cast<KWS_PLATFORMTYPE>(2),
                                                         static_cast<KWS_PLATFORMTYPE>(2)); });
    Login login;
    login.client = "client2";
    Seen seen;
    ClientLogin(*client, login, seen);
    JoinServer();
    EXPECT_EQ(0, result);
    EXPECT_EQ(static_cast<uint32_t>(KWS_SC_AUTHNOMATCH), LastError(*server));
    EXPECT_EQ(static_cast<uint32_t>(KWS_PM_AUTHENTICATE_FAIL), seen.verdict);
    server->iSocketMember.Clear();
    client->iSocketMember.Clear();
}

// Logins of the management server's own client (platform 1) one after the other, each over a
// fresh pair in the child: the challenges they were sent, and how many questions the check got.
std::string TwoLogins()
{
    std::ostringstream report;
    std::string challenges[2];
    for (int round = 0; round < 2; ++round) {
        CJySocket a;
        CJySocket b;
        if (CJySocket::CreateSocketPair(&a, &b).IsError())
            return "pair";
        KWSessionDeprecated server;
        server.iSocketMember = b;
        server.iAttachTimeoutMember = kHangGuard;
        KWSessionDeprecatedTestAccess::setState(server, KWS_STATE_AUTHING);
        KWSessionDeprecatedTestAccess::setNegotiated(server, 14, 14, 65512, 65512);
        KWSessionDeprecatedTestAccess::setPlatformTypes(server, static_cast<KWS_PLATFORMTYPE>(4),
                                                        static_cast<KWS_PLATFORMTYPE>(1));
        KWSessionDeprecated client(a);
        KWSessionDeprecatedTestAccess::setState(client, KWS_STATE_AUTHING);
        KWSessionDeprecatedTestAccess::setNegotiated(client, 14, 14, 65512, 65512);
        int result = -1;
        std::thread thread([&]() { result = server.authenticateServer(kHangGuard, static_cast<KWS_PLATFORMTYPE>(4),
                                                                       static_cast<KWS_PLATFORMTYPE>(1)); });
        Login login;
        login.client = "hq";
        login.alter = [](const std::string&) { return std::string("HQANSWER"); };
        Seen seen;
        LegacyServerTest::ClientLogin(client, login, seen);
        thread.join();
        challenges[round] = seen.challenge;
        report << result << " ";
        server.iSocketMember.Clear();
        client.iSocketMember.Clear();
        a.Close();
        b.Close();
    }
    report << (challenges[0] == challenges[1] ? "same" : "fresh");
    return report.str();
}

TEST_F(LegacyValidateFromNSTest, AConfirmedAnswerOfTheManagementServerServesItsNextLogin)
{
    KW_CASE_IN_FRESH_PROCESS();
    struct Case {
        const char* hours;
        const char* expected;
    };
    // 2 hours: two questions for the first login, the same challenge and no question for the
    // second. -1: cached, but its challenge is never handed out again. 0: nothing cached.
    for (const Case& c : {Case{"2", "1 1 same|2"}, Case{"-1", "1 1 fresh|4"}, Case{"0", "1 1 fresh|4"}}) {
        SCOPED_TRACE(c.hours);
        SetString("Session", "nNSAuthenticationExpiration", c.hours);
        ClearCache();
        IsolatedResult result = Run(0, [](nspeer::NSPeer& peer) {
            const std::string logins = TwoLogins();
            return logins + "|" + std::to_string(peer.Questions().size());
        });
        KW_REQUIRE_ISOLATED(result);
        EXPECT_EQ(c.expected, result.output);
    }
}

}  // namespace legacy_validate_from_ns_test
