// Password validation that asks the management server: a check of our own on port 8400 in a
// network namespace of the test's own, answering with a scripted status.
#include <sched.h>

#include <sstream>
#include <string>

#include "common/IsolatedChild.h"
#include "peers/ns/NSPeer.h"
#include "session/AuthFixture.h"
#include "session/KwnChallenge.h"

namespace validate_from_ns_test {

using namespace authtest;

std::string LoopbackUp()
{
    return RunCommand("ip link set lo up");
}

class ValidateFromNSTest : public AuthTest {
protected:
    void SetUp() override
    {
        AuthTest::SetUp();
        // The fixture's store is put in place before each test, and the challenge record starts
        // empty.
        PutStore();
        KwnResetNSChallengeRecordForTest();
    }
    void TearDown() override
    {
        KwnResetNSChallengeRecordForTest();
        AuthTest::TearDown();
    }

    // In a namespace of its own: a check answering status, then body; the child's report.
    IsolatedResult Run(long long status, const std::function<std::string(nspeer::NSPeer&)>& body)
    {
        // CLONE_NEWNET gives the child its own loopback, so its listener shares no port with the
        // host or other tests.
        return RunIsolated(CLONE_NEWNET, LoopbackUp, [this, status, body] {
            // The check presents the certificate of server1.
            SetString("NexServe", "sNSHOSTNAME", "127.0.0.1");
            SetString("NexServe", "sNSCLIENTNAME", "server1");
            nspeer::NSPeer peer(status);
            CJyError error = peer.Start();
            if (error.IsError())
                return "listen: " + error.AsString();
            return body(peer);
        });
    }

    // The result is reduced to "ok" or the error text, so a child's report stays a single string.
    static std::string Validate(const std::string& remote, const std::string& challenge, const std::string& answer,
                                KwsPlatType_e type)
    {
        CKwNetwork session;
        session.m_remoteClientName = remote;
        bool timedOut = false;
        CJyError error = session.ValidateClientPassword(challenge, answer, type, kHangGuard, timedOut);
        return error.IsError() ? error.AsString() : "ok";
    }
};

TEST_F(ValidateFromNSTest, StatusOfTheManagementServerDecides)
{
    KW_CASE_IN_FRESH_PROCESS();
    struct Case {
        long long status;
        const char* expected;
    };
    // Status 0 accepts. Both 3 and -1 reject, with the remote's name in brackets.
    for (const Case& c : {Case{0, "ok"}, Case{3, "Authentication Failed for remote client [client2]"},
                          Case{-1, "Authentication Failed for remote client [client2]"}}) {
        SCOPED_TRACE(c.status);
        IsolatedResult result = Run(c.status, [](nspeer::NSPeer& peer) {
            std::string text = Validate("client2", "4242", "cafe", KWS_PLAT_CLIENT);
            std::vector<nspeer::Question> questions = peer.Questions();
            // Exactly one question is expected; any other count is added to the report so the
            // mismatch shows in the output.
            if (questions.size() != 1)
                return text + "|questions " + std::to_string(questions.size());
            const nspeer::Question& q = questions[0];
            return text + "|" + q.clientName + "/" + q.challenge + "/" + q.answer;
        });
        KW_REQUIRE_ISOLATED(result);
        const std::string output = result.output;
        // The verdict is the text before the first '|'. After it come the question's name,
        // challenge and answer, which must reach the server unchanged as client2/4242/cafe.
        const std::string verdict = output.substr(0, output.find('|'));
        if (std::string(c.expected) == "ok")
            EXPECT_EQ("ok", verdict);
        else
            EXPECT_NE(std::string::npos, verdict.find(c.expected)) << output;
        EXPECT_NE(std::string::npos, output.find("|client2/4242/cafe")) << output;
    }
}

TEST_F(ValidateFromNSTest, ConfirmedAnswerOfTheManagementServerIsKeptForItsChallenge)
{
    KW_CASE_IN_FRESH_PROCESS();
    struct Case {
        const char* hours;
        bool reused;
    };
    // Hours are set as configuration text. With "2", the second GenerateChallenge(true) returns
    // the first challenge and its answer is served from the record, so the server hears one
    // question. With "0" and "-1", a fresh challenge is drawn and a second question is asked.
    for (const Case& c : {Case{"2", true}, Case{"0", false}, Case{"-1", false}}) {
        SCOPED_TRACE(c.hours);
        SetString("Session", "nNSAuthenticationExpiration", c.hours);
        KwnResetNSChallengeRecordForTest();
        IsolatedResult result = Run(0, [](nspeer::NSPeer& peer) {
            char buffer[1024];
            (void)GenerateChallenge(buffer, sizeof buffer, true);
            const std::string first = buffer;
            std::ostringstream report;
            report << Validate("hq", first, "answer", KWS_PLAT_NS);
            (void)GenerateChallenge(buffer, sizeof buffer, true);
            const std::string second = buffer;
            report << " " << (second == first ? "same" : "fresh");
            report << " " << Validate("hq", second, "answer", KWS_PLAT_NS);
            // The number of questions the peer received distinguishes an answer served from the
            // record from one asked again.
            report << " " << peer.Questions().size();
            return report.str();
        });
        KW_REQUIRE_ISOLATED(result);
        // Reused: the same challenge and its answer accepted without a second question.
        EXPECT_EQ(c.reused ? "ok same ok 1" : "ok fresh ok 2", result.output);
    }
}

}  // namespace validate_from_ns_test
