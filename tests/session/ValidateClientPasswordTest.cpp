// The challenges the accepting side hands out, the record of the management server's confirmed
// answer, and the decisions a session takes on a client's answer without the management server.
#include <set>
#include <string>

#include "session/AuthFixture.h"
#include "session/KwnChallenge.h"

namespace validate_client_password_test {

using namespace authtest;

// Fills a 1024-byte buffer through GenerateChallenge, expects no error, and returns the text up to
// its terminator. With useCached true, the recorded challenge comes back while it is unexpired;
// otherwise a fresh one is drawn.
std::string Challenge(bool useCached)
{
    char buffer[1024];
    EXPECT_FALSE(GenerateChallenge(buffer, sizeof buffer, useCached).IsError());
    return buffer;
}

// Resetting the record before and after each test keeps a record left by one test from being
// handed out in the next.
class ChallengeRecordTest : public ::testing::Test {
protected:
    void SetUp() override { KwnResetNSChallengeRecordForTest(); }
    void TearDown() override { KwnResetNSChallengeRecordForTest(); }
};

TEST_F(ChallengeRecordTest, FreshChallengesAreDecimalAndDoNotRepeat)
{
    std::set<std::string> seen;
    // Each of the 64 draws must be non-empty, at most 20 characters and digits only, and the set
    // must end with 64 distinct entries.
    for (int i = 0; i < 64; ++i) {
        const std::string challenge = Challenge(false);
        ASSERT_FALSE(challenge.empty());
        EXPECT_LE(challenge.size(), 20u);
        EXPECT_EQ(std::string::npos, challenge.find_first_not_of("0123456789")) << challenge;
        seen.insert(challenge);
    }
    // Drawn within the same second: a clock-seeded generator would repeat itself here.
    EXPECT_EQ(64u, seen.size());

    // Even a 4-byte buffer is a success: the challenge is cut to fit, at most 3 digits plus the
    // terminator.
    char small[4];
    EXPECT_FALSE(GenerateChallenge(small, sizeof small, false).IsError());
    EXPECT_LE(strlen(small), 3u);
}

TEST_F(ChallengeRecordTest, RecordIsHandedOutOnlyWhenAskedAndUnexpired)
{
    // Each case gives the hours passed to KwnRecordNSAnswer, whether Challenge(true) then hands
    // back "12345", and the expiry read back from the record.
    struct Case {
        int32_t hours;
        bool reused;
        int32_t expiry;  // -2: a time in the future
    };
    // With 2 hours the expiry is some positive time and "12345" is reused. With 0 the expiry reads
    // 0, and with -1 it reads -1; neither is reused.
    for (const Case& c : {Case{2, true, -2}, Case{0, false, 0}, Case{-1, false, -1}}) {
        SCOPED_TRACE(c.hours);
        KwnResetNSChallengeRecordForTest();
        KwnRecordNSAnswer("12345", "answer", c.hours);
        std::string challenge;
        std::string answer;
        int32_t expiry = 0;
        KwnNSChallengeRecordForTest(challenge, answer, expiry);
        if (c.expiry == -2)
            EXPECT_GT(expiry, 0);
        else
            EXPECT_EQ(c.expiry, expiry);
        // Asking twice shows that handing out the record does not consume it: under 2 hours both
        // calls return "12345".
        EXPECT_EQ(c.reused, Challenge(true) == "12345");
        EXPECT_EQ(c.reused, Challenge(true) == "12345");
    }

    // A fresh challenge for any other peer empties the record.
    KwnResetNSChallengeRecordForTest();
    // A valid record, then a fresh challenge: it differs from "12345" and empties both challenge
    // and answer. After that, Challenge(true) can no longer return the old one.
    KwnRecordNSAnswer("12345", "answer", 2);
    EXPECT_NE("12345", Challenge(false));
    std::string challenge;
    std::string answer;
    int32_t expiry = 0;
    KwnNSChallengeRecordForTest(challenge, answer, expiry);
    EXPECT_EQ("", challenge);
    EXPECT_EQ("", answer);
    EXPECT_NE("12345", Challenge(true));
}

class ValidateClientPasswordTest : public AuthTest {
protected:
    void SetUp() override
    {
        AuthTest::SetUp();
        KwnResetNSChallengeRecordForTest();
    }
    void TearDown() override
    {
        KwnResetNSChallengeRecordForTest();
        AuthTest::TearDown();
    }

    CJyError Validate(CKwNetwork& session, const std::string& challenge, const std::string& answer,
                      KwsPlatType_e peer = KWS_PLAT_CLIENT)
    {
        // timedOut starts true, so the EXPECT_FALSE below proves the call cleared it, not merely
        // left it alone.
        bool timedOut = true;
        CJyError error = session.ValidateClientPassword(challenge, answer, peer, 5, timedOut);
        EXPECT_FALSE(timedOut);
        return error;
    }

    // The pre-install password as a string. Its size is taken from the bucket, so zero bytes
    // inside it are kept.
    static std::string Fixed()
    {
        KwcBucket bucket = KwcKeySettings::preInstallPassword();
        return std::string(reinterpret_cast<const char*>(bucket.data()), static_cast<size_t>(bucket.size()));
    }
};

TEST_F(ValidateClientPasswordTest, LocalDecisions)
{
    // No "sNSHOSTNAME" is configured: every case that needs the management server fails with its
    // own text, so a pass below was decided locally.
    struct Case {
        const char* name;
        int mode;
        const char* remote;
        std::string answer;
        const char* expected;  // "" success
    };
    const std::string challenge = "987654321";
    // In mode 1, only the pre-install password counts, whatever the remote name. In mode 0, a
    // remote matching the client's own name in any case ("CLIENT1") is checked locally against
    // "secret", and an empty answer fails. Any other name ("client2") goes to the management
    // server.
    const Case cases[] = {
        {"pre-install right", 1, "anyone", AnswerWith(Fixed(), challenge), ""},
        {"pre-install wrong", 1, "anyone", AnswerWith("secret", challenge), "Authentication Failed for remote client"},
        {"self right, any case", 0, "CLIENT1", AnswerWith("secret", challenge), ""},
        {"self wrong", 0, "client1", AnswerWith("other", challenge), "Authentication Failed for remote client"},
        {"self empty answer", 0, "client1", "", "Authentication Failed for remote client"},
        {"another client", 0, "client2", AnswerWith("secret", challenge),
         "Error obtaining NS host name or client name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CKwNetwork session;
        session.m_sessionMode = c.mode;
        session.m_remoteClientName = c.remote;
        CJyError error = Validate(session, challenge, c.answer);
        // An empty expected text marks a case that must succeed.
        if (*c.expected == '\0') {
            EXPECT_FALSE(error.IsError()) << error.AsString();
        } else {
            ASSERT_TRUE(error.IsError());
            EXPECT_TRUE(Contains(error, c.expected)) << error.AsString();
        }
    }
}

TEST_F(ValidateClientPasswordTest, UnreadablePasswordSendsTheSelfCheckToTheManagementServer)
{
    // A pCntInfo that does not hold a stored password leaves no local answer for the session's own
    // name. The check goes to the management server, which is not configured here.
    SetString("Session", "pCntInfo", "not a stored password");
    CKwNetwork session;
    session.m_remoteClientName = "client1";
    CJyError error = Validate(session, "1", AnswerWith("secret", "1"));
    ASSERT_TRUE(error.IsError());
    EXPECT_TRUE(Contains(error, "Error obtaining NS host name or client name")) << error.AsString();
}

TEST_F(ValidateClientPasswordTest, ManagementServerPeerIsServedFromTheRecordOfItsChallenge)
{
    // The record holds challenge "555", confirmed for 2 hours. A management-server peer's answer
    // to that challenge is compared with "confirmed" locally.
    KwnRecordNSAnswer("555", "confirmed", 2);
    CKwNetwork session;
    session.m_remoteClientName = "nsclient";
    EXPECT_FALSE(Validate(session, "555", "confirmed", KWS_PLAT_NS).IsError());
    CJyError error = Validate(session, "555", "other", KWS_PLAT_NS);
    EXPECT_TRUE(Contains(error, "Authentication Failed for remote client")) << error.AsString();
    // The record belongs to its own challenge only.
    error = Validate(session, "556", "confirmed", KWS_PLAT_NS);
    // "556" matches no record, so the check falls through to the unconfigured management server.
    EXPECT_TRUE(Contains(error, "Error obtaining NS host name or client name")) << error.AsString();
}

}  // namespace validate_client_password_test
