// The legacy session's attach to a service: the port asked of the host's communications daemon
// (XDR, its older form, and the typed form of NexNet machines), the port cache and its second try,
// against the daemon and service peers over loopback.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "events/EvEvent.h"
#include "session/ServiceFixture.h"
#include "session/legacy/KWSessionDeprecated.h"
#include "xdrgen/KwSession.h"

namespace legacy_remote_lookup_test {

using namespace servicetest;

class LegacyRemoteLookupTest : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        KWSessionDeprecatedTestAccess::resetProcessState();
        // The NexServe of this machine's role is on loopback too.
        SetString("NexServe", "sNSHOSTNAME", "127.0.0.1");
        SetString("Gleaner", "sNSHOSTNAME", "127.0.0.1");
    }
    void TearDown() override
    {
        KWSessionDeprecatedTestAccess::resetProcessState();
        EvEvent::resetForTesting();
        ServiceTest::TearDown();
    }

    static kwsRemotePortType Request(const char* service)
    {
        kwsRemotePortType request{};
        strncpy(request.serviceName, service, sizeof request.serviceName);
        return request;
    }

    static uint32_t LastError(KWSessionDeprecated& session)
    {
        uint32_t code = 0;
        char* text = nullptr;
        session.getLastError(&code, &text);
        return code;
    }
};

TEST_F(LegacyRemoteLookupTest, TheDaemonNamesThePortAndTheSessionAttachesToIt)
{
    std::unique_ptr<CommsdPeer> daemon = Daemon();
    std::unique_ptr<SessionPeer> service = Service("JobManager", "JobManager");
    const uint32_t port = service->Port().ipv4Port;
    daemon->SetPort("JobManager", CSessionPort(port, port));

    KWSessionDeprecated client;
    kwsRemotePortType request = Request("JobManager");
    const std::string host = SecondHost(daemon->Port());
    ASSERT_EQ(1, client.attach(&request, KWS_PLATFORM_STOWHAND, host.c_str(), KWS_PLATFORM_GLEANER));
    EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_DATAXFER), client.ulStateMember);
    EXPECT_EQ(7, client.eLastAttachKindMember);
    EXPECT_STREQ("JobManager", client.oLastAttachRequestMember.remotePort.serviceName);
    EXPECT_EQ(port, client.oLastAttachRequestMember.remotePort.portNumber);
    EXPECT_EQ(0u, client.ulPortV6Member);
    EXPECT_STREQ(host.c_str(), client.sAttachHostArgMember);

    const std::vector<commsdpeer::Question> questions = daemon->Questions();
    ASSERT_EQ(1u, questions.size());
    EXPECT_EQ(static_cast<uint32_t>(KWS_PM_ATTACH_REMOTE_PORT_REQ), questions[0].type);
    EXPECT_FALSE(questions[0].typed);
    EXPECT_EQ(40u, questions[0].bodyLength);
    EXPECT_EQ("JobManager", questions[0].service);
    // The daemon's connection was ended in order.
    EXPECT_EQ(1, daemon->Disconnects());
    // What the daemon said is cached for this service.
    EXPECT_EQ(std::to_string(port), Runtime("CACHED_JobManager_v4"));
    client.disconnect();
}

TEST_F(LegacyRemoteLookupTest, AnOldDaemonIsAskedTheOlderQuestion)
{
    // Both sides take TLS at a version that would not choose it.
    SetNumber("Session", "nForceSSL", 1);
    std::unique_ptr<CommsdPeer> daemon = Daemon(12);
    daemon->SetPort("RecallService", CSessionPort(4321, 4322));
    KWSessionDeprecated client;
    kwsRemotePortType request = Request("RecallService");
    // The daemon's own side takes no process information from a peer of type 0x20; the client
    // sends none at the negotiated version 12 whatever its type.
    ASSERT_EQ(1, client.LookupRegisteredPortRemotely(&request, KWS_PLATFORM_STOWHAND,
                                                     SecondHost(daemon->Port()).c_str(), KWS_PLATFORM_BARE_PEER));
    EXPECT_EQ(4321u, request.portNumber);
    EXPECT_EQ(0xFFFFFFFFu, request.portNumber_v6);
    const std::vector<commsdpeer::Question> questions = daemon->Questions();
    ASSERT_EQ(1u, questions.size());
    EXPECT_EQ(static_cast<uint32_t>(KWS_PM_ATTACH_REMOTE_PORT_61_REQ), questions[0].type);
    EXPECT_EQ(36u, questions[0].bodyLength);
    // Not a service whose port is cached.
    EXPECT_EQ("", Runtime("CACHED_RecallService_v4"));
}

TEST_F(LegacyRemoteLookupTest, NoPortOnTheHostFailsTheAttach)
{
    std::unique_ptr<CommsdPeer> daemon = Daemon();
    // The daemon knows no port of the service: -1 in both.
    CSessionPort unknown;
    unknown.ipv4Port = 0xFFFFFFFFu;
    unknown.ipv6Port = 0xFFFFFFFFu;
    daemon->SetPort("Gone", unknown);
    KWSessionDeprecated client;
    kwsRemotePortType request = Request("Gone");
    EXPECT_EQ(0, client.attach(&request, KWS_PLATFORM_STOWHAND, SecondHost(daemon->Port()).c_str(),
                               KWS_PLATFORM_GLEANER));
    EXPECT_EQ(KWS_SC_NOREMOTEPORT, LastError(client));

    KWSessionDeprecated empty;
    kwsRemotePortType none = Request("");
    EXPECT_EQ(0, empty.attach(&none, KWS_PLATFORM_STOWHAND, SecondHost(daemon->Port()).c_str(),
                              KWS_PLATFORM_GLEANER));
    EXPECT_EQ(KWS_SC_MISSARGUMENT, LastError(empty));
    EXPECT_EQ(1, daemon->Connections());
}

TEST_F(LegacyRemoteLookupTest, ACachedPortOfAnotherServiceIsLookedUpAgainWithoutTheCache)
{
    std::unique_ptr<CommsdPeer> daemon = Daemon();
    std::unique_ptr<SessionPeer> stale = Service("JobManager", "SomethingElse");
    std::unique_ptr<SessionPeer> real = Service("JobManager", "JobManager");
    Cache("JobManager", stale->Port());
    daemon->SetPort("JobManager", real->Port());

    KWSessionDeprecated client;
    kwsRemotePortType request = Request("JobManager");
    ASSERT_EQ(1, client.attach(&request, KWS_PLATFORM_NEXSERVE, SecondHost(daemon->Port()).c_str(),
                               KWS_PLATFORM_GLEANER));
    EXPECT_STREQ("JobManager", client.sRemoteServiceNameMember);
    EXPECT_EQ(real->Port().ipv4Port, client.oLastAttachRequestMember.remotePort.portNumber);
    EXPECT_EQ(1u, daemon->Questions().size());
    // The stale port's peer was left in order.
    EXPECT_EQ(1u, stale->WaitForConnections(1).size());
    client.disconnect();
}

TEST_F(LegacyRemoteLookupTest, ANexNetMachineAsksInTypedFormAndCachesNothing)
{
    std::unique_ptr<CommsdPeer> daemon = Daemon();
    daemon->SetPort("JobManager", CSessionPort(5555, 5556));
    KWSessionDeprecated client;
    kwsRemotePortType request = Request("JobManager");
    bool fromCache = true;
    ASSERT_EQ(1, client.LookupRegisteredPort(&request, KWS_PLATFORM_STOWHAND, SecondHost(daemon->Port()).c_str(),
                                             KWS_PLATFORM_NEXNETPARENT, true, &fromCache));
    EXPECT_FALSE(fromCache);
    EXPECT_EQ(5555u, request.portNumber);
    EXPECT_EQ(5556u, request.portNumber_v6);
    const std::vector<commsdpeer::Question> questions = daemon->Questions();
    ASSERT_EQ(1u, questions.size());
    EXPECT_TRUE(questions[0].typed);
    EXPECT_EQ("JobManager", questions[0].service);
    EXPECT_EQ("", Runtime("CACHED_JobManager_v4"));
}

}  // namespace legacy_remote_lookup_test
