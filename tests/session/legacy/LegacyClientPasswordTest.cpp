// The answers the legacy session computes for a named client: on the NexServe, for this machine's
// own client, and asked of the management server (our own on port 8400, in a network namespace of
// the test's own) with the process-wide answer cache.
#include <sched.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/IsolatedChild.h"
#include "events/EvEvent.h"
#include "peers/ns/NSPeer.h"
#include "session/AuthFixture.h"
#include "session/legacy/KWSessionDeprecated.h"
#include "session/legacy/KWSessionDeprecatedNSCache.h"

namespace legacy_client_password_test {

using namespace authtest;

std::string LoopbackUp()
{
    return RunCommand("ip link set lo up");
}

void ResetCache()
{
    KwCriticalSectionGuard hold(KWSessionNSCacheLock());
    KWSessionNSCacheClearLocked();
}

class LegacyClientPasswordTest : public AuthTest {
protected:
    void SetUp() override
    {
        AuthTest::SetUp();
        PutStore();
        KWSessionDeprecatedTestAccess::resetProcessState();
        ResetCache();
    }
    void TearDown() override
    {
        ResetCache();
        KWSessionDeprecatedTestAccess::resetProcessState();
        EvEvent::resetForTesting();
        AuthTest::TearDown();
    }

    // The answer for client as text ("NULL" for none), with the result.
    static std::string Answer(KWSessionDeprecated& session, const char* client, const char* challenge,
                              bool* result = nullptr)
    {
        char* answer = nullptr;
        const bool ok = session.getClientPassword(const_cast<char*>(client), const_cast<char*>(challenge), &answer);
        if (result != nullptr)
            *result = ok;
        const std::string text = answer != nullptr ? answer : "NULL";
        session.freeClientPassword(answer);
        return text;
    }
};

TEST_F(LegacyClientPasswordTest, TheNexServeAndThisMachineAnswerWithoutAsking)
{
    KWSessionDeprecated session;
    session.ePlatformTypeMember = KWS_PLATFORM_NEXSERVE;
    char* untouched = reinterpret_cast<char*>(&session);
    char* answer = untouched;
    char client[] = "client2";
    char challenge[] = "123";
    EXPECT_TRUE(session.getClientPassword(client, challenge, &answer));
    EXPECT_EQ(untouched, answer);

    session.ePlatformTypeMember = KWS_PLATFORM_GLEANER;
    bool ok = false;
    EXPECT_EQ(AnswerWith("secret", "123"), Answer(session, "client1", "123", &ok));
    EXPECT_TRUE(ok);
    // Without a network password this machine's client has no answer, and that is no failure.
    SetString("Session", "pCntInfo", "");
    EXPECT_EQ("NULL", Answer(session, "client1", "123", &ok));
    EXPECT_TRUE(ok);
    // Without a name there is nothing to answer for.
    EXPECT_EQ("NULL", Answer(session, nullptr, "123", &ok));
    EXPECT_FALSE(ok);
}

TEST_F(LegacyClientPasswordTest, TheServerIdentityPrefersTheNameTheTlsClientAskedFor)
{
    KWSessionDeprecated session;
    std::string name = "unchanged";
    session.guessServerIdentity(&name);
    EXPECT_EQ("client1", name);
    session.sPeerAddressMember = "asked";
    session.guessServerIdentity(&name);
    EXPECT_EQ("client1", name);
    KWSessionDeprecated::cccForceSSL = true;
    session.guessServerIdentity(&name);
    EXPECT_EQ("asked", name);
    std::string client;
    session.guessClientIdentity(&client, nullptr, nullptr);
    EXPECT_EQ("asked", client);
}

// A mangled host without a port part names the daemon's fixed port.
TEST_F(LegacyClientPasswordTest, AHostWithoutPortReachesTheDaemonsFixedPort)
{
    KW_CASE_IN_FRESH_PROCESS();
    IsolatedResult result = RunIsolated(CLONE_NEWNET, LoopbackUp, [] {
        nspeer::NSPeer peer(0);
        CJyError error = peer.Start();
        if (error.IsError())
            return "listen: " + error.AsString();
        KWSessionDeprecated client;
        std::ostringstream out;
        out << "attach=" << client.attach(0xFFFFFFFFul, KWS_PLATFORM_STOWHAND, nullptr, "127.0.0.1*server1",
                                          KWS_PLATFORM_GLEANER);
        out << ";port=" << client.ulPortMember << ";";
        client.pabortConnection(nullptr);
        return out.str();
    });
    if (result.skipped)
        GTEST_SKIP() << result.reason;
    ASSERT_FALSE(result.failed) << result.reason;
    EXPECT_EQ("attach=1;port=8400;", result.output);
}

TEST_F(LegacyClientPasswordTest, OtherClientsAreAskedOfTheManagementServerAndItsAnswerIsCached)
{
    KW_CASE_IN_FRESH_PROCESS();
    IsolatedResult result = RunIsolated(CLONE_NEWNET, LoopbackUp, [this] {
        SetString("NexServe", "sNSHOSTNAME", "127.0.0.1");
        SetString("Gleaner", "sNSHOSTNAME", "127.0.0.1");
        SetString("NexServe", "sNSCLIENTNAME", "server1");
        nspeer::NSPeer peer(0);
        peer.SetClientPassword("client2", "pw2");
        CJyError error = peer.Start();
        if (error.IsError())
            return "listen: " + error.AsString();
        std::ostringstream out;
        KWSessionDeprecated session;
        session.ePlatformTypeMember = KWS_PLATFORM_GLEANER;

        // The peer is not the NexServe: asked, never cached.
        session.eRemotePlatformTypeMember = KWS_PLATFORM_STOWHAND;
        out << "remote=" << (Answer(session, "client2", "123") == AnswerWith("pw2", "123")) << ";";
        out << "unknown=" << Answer(session, "client9", "124") << ";";

        // The peer is the NexServe: with no expiration asked every time.
        session.eRemotePlatformTypeMember = KWS_PLATFORM_NEXSERVE;
        SetNumber("Session", "nNSAuthenticationExpiration", 0);
        out << "first=" << (Answer(session, "client2", "200") == AnswerWith("pw2", "200")) << ";";
        out << "second=" << (Answer(session, "client2", "201") == AnswerWith("pw2", "201")) << ";";
        {
            KwCriticalSectionGuard hold(KWSessionNSCacheLock());
            out << "expiry=" << static_cast<long long>(g_cachedNSChallengeExpirationTime) << ";";
            out << "cached=" << g_cachedNSChallenge << ";";
        }
        // Two hours: the next question is answered from the cache.
        SetNumber("Session", "nNSAuthenticationExpiration", 2);
        out << "third=" << (Answer(session, "client2", "300") == AnswerWith("pw2", "300")) << ";";
        out << "fromCache=" << (Answer(session, "client2", "301") == AnswerWith("pw2", "300")) << ";";
        {
            KwCriticalSectionGuard hold(KWSessionNSCacheLock());
            out << "challenge=" << g_cachedNSChallenge << ";";
            out << "expires=" << (g_cachedNSChallengeExpirationTime > time(nullptr) + 7000) << ";";
        }
        // A challenge the record cannot hold is answered and not cached.
        ResetCache();
        const std::string longChallenge(1024, '7');
        out << "long=" << (Answer(session, "client2", longChallenge.c_str()) == AnswerWith("pw2", longChallenge))
            << ";";
        {
            KwCriticalSectionGuard hold(KWSessionNSCacheLock());
            out << "longCached=" << g_cachedNSChallenge << ";";
        }
        // -1: the answer is kept and never expires, on 64-bit builds as on 32-bit ones.
        ResetCache();
        SetNumber("Session", "nNSAuthenticationExpiration", -1);
        out << "never=" << (Answer(session, "client2", "400") == AnswerWith("pw2", "400")) << ";";
        {
            KwCriticalSectionGuard hold(KWSessionNSCacheLock());
            out << "neverCached=" << g_cachedNSChallenge << ";";
            out << "neverExpiry=" << static_cast<long long>(g_cachedNSChallengeExpirationTime) << ";";
        }
        out << "questions=" << peer.Questions().size() << ";";
        for (const std::string& failure : peer.Failures())
            if (!failure.empty())
                out << "failure=" << failure << ";";
        return out.str();
    });
    if (result.skipped)
        GTEST_SKIP() << result.reason;
    ASSERT_FALSE(result.failed) << result.reason;
    EXPECT_EQ("remote=1;unknown=NULL;first=1;second=1;expiry=0;cached=;third=1;fromCache=1;challenge=300;"
              "expires=1;long=1;longCached=;never=1;neverCached=400;neverExpiry=-1;questions=7;",
              result.output);
}

}  // namespace legacy_client_password_test
