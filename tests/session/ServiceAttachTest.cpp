// Where a service's port comes from (this machine's records, the cache, the host's daemon) and
// the attach by service name with its second try, against the daemon and service peers over
// loopback.
#include <string>

#include "common/CapturingDebugLog.h"
#include "session/KwnSocketCreator.h"
#include "session/ServiceFixture.h"

namespace service_attach_test {

using namespace servicetest;

// Each helper call builds a new CKwNetwork, so no session state carries from one lookup to the
// next. Values written to the store, such as cache entries and the daemon port, do persist within
// a test.
class RegisteredLookupTest : public ServiceTest {
protected:
    // LookupRegisteredPorts on a fresh session.
    static CJyError Lookup(const char* host, const char* service, bool allowCache, CSessionPort& port,
                           bool& cacheUsed, int sessionMode = 0)
    {
        CKwNetwork session;
        // 0 is the default mode; PreInstallSessionNeverReadsTheCache passes 1, which makes the
        // lookup skip reading and writing the cache.
        session.m_sessionMode = sessionMode;
        bool timedOut = false;
        // timedOut stays local, so callers judge the lookup only by the returned error and the
        // port and cacheUsed outputs.
        return session.LookupRegisteredPorts(host, service, allowCache, &port, &cacheUsed, kHangGuard, timedOut);
    }
};

// The same daemon serves both lookups, so its connection count is cumulative: 0 after the cached
// lookup, then 1 after the uncached one.
TEST_F(RegisteredLookupTest, CacheHitAsksNoDaemon)
{
    std::unique_ptr<CommsdPeer> daemon = Daemon();
    daemon->SetPort("JobManager", CSessionPort(1111, 1112));
    // The cached port, 4321, differs from the daemon's, 1111, so the port returned shows which
    // source answered.
    Cache("JobManager", CSessionPort(4321, 4322));
    CSessionPort port(0, 0);
    bool cacheUsed = false;
    // SecondHost names server1, which has no host name and is never active here, so this machine's
    // records cannot answer for it.
    CJyError error = Lookup(SecondHost(daemon->Port()).c_str(), "JobManager", true, port, cacheUsed);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_TRUE(cacheUsed);
    EXPECT_EQ(4321u, port.ipv4Port);
    EXPECT_EQ(0, daemon->Connections());

    // Without the cache the daemon is asked.
    error = Lookup(SecondHost(daemon->Port()).c_str(), "JobManager", false, port, cacheUsed);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_FALSE(cacheUsed);
    EXPECT_EQ(1111u, port.ipv4Port);
    // The count of 1 covers both lookups, so only the second lookup, with allowCache false,
    // reached the daemon.
    EXPECT_EQ(1, daemon->Connections());
}

// After a miss the daemon's answer is offered to the cache, which keeps only the services it may.
TEST_F(RegisteredLookupTest, DaemonAnswerIsCachedForCacheableServicesOnly)
{
    std::unique_ptr<CommsdPeer> daemon = Daemon();
    daemon->SetPort("JobManager", CSessionPort(1111, 1112));
    daemon->SetPort("RecallService", CSessionPort(2221, 2222));
    // cached is the expected value of CACHED_<service>_v4 after the lookup; an empty string means
    // the cache declined to store that service.
    struct Case {
        const char* service;
        uint32_t port;
        const char* cached;
    };
    // Nothing is cached beforehand, so both services miss. JobManager's answer 1111 is stored,
    // while RecallService's 2221 is not.
    for (const Case& c : {Case{"JobManager", 1111, "1111"}, Case{"RecallService", 2221, ""}}) {
        SCOPED_TRACE(c.service);
        CSessionPort port(0, 0);
        // cacheUsed starts true, so the later EXPECT_FALSE proves the lookup wrote the flag.
        bool cacheUsed = true;
        CJyError error = Lookup(SecondHost(daemon->Port()).c_str(), c.service, true, port, cacheUsed);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_FALSE(cacheUsed);
        EXPECT_EQ(c.port, port.ipv4Port);
        EXPECT_EQ(c.cached, Runtime(std::string("CACHED_") + c.service + "_v4"));
    }
    // Each miss costs exactly one daemon connection, so the two services add up to 2.
    EXPECT_EQ(2, daemon->Connections());
}

// The asynchronous attach's lookup takes the same decision.
TEST_F(RegisteredLookupTest, AsynchronousTwinAsksOnAMissAndReadsTheCacheOnAHit)
{
    std::unique_ptr<CommsdPeer> daemon = Daemon();
    daemon->SetPort("JobManager", CSessionPort(1111, 1112));
    // Order matters: the miss pass runs first, and its daemon answer fills the cache that the hit
    // pass then reads.
    for (bool hit : {false, true}) {
        SCOPED_TRACE(hit);
        CKwNetwork session;
        CSessionPort port(0, 0);
        // Each pass starts the flag at the opposite of its expected value, so the check proves the
        // flag was written.
        bool cacheUsed = !hit;
        bool timedOut = false;
        CJyError error = session.LookupRegisteredPorts_Async(SecondHost(daemon->Port()).c_str(), "JobManager", true,
                                                             &port, &cacheUsed, kHangGuard, timedOut);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(hit, cacheUsed);
        EXPECT_EQ(1111u, port.ipv4Port);
        // The count stays at 1 in the hit pass because Connections is cumulative and the hit asks
        // no daemon.
        EXPECT_EQ(1, daemon->Connections());
        EXPECT_EQ("1111", Runtime("CACHED_JobManager_v4"));
    }
}

TEST_F(RegisteredLookupTest, PreInstallSessionNeverReadsTheCache)
{
    std::unique_ptr<CommsdPeer> daemon = Daemon();
    daemon->SetPort("JobManager", CSessionPort(1111, 1112));
    Cache("JobManager", CSessionPort(4321, 4322));
    CSessionPort port(0, 0);
    bool cacheUsed = true;
    // The trailing 1 sets m_sessionMode. Despite allowCache true and a cached 4321, the port must
    // come from the daemon's 1111.
    CJyError error = Lookup(SecondHost(daemon->Port()).c_str(), "JobManager", true, port, cacheUsed, 1);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_FALSE(cacheUsed);
    EXPECT_EQ(1111u, port.ipv4Port);
    EXPECT_EQ(1, daemon->Connections());
    // Nor does it write it.
    EXPECT_EQ("4321", Runtime("CACHED_JobManager_v4"));
}

// Without a host, and for a client active on this machine, the port is this machine's record.
TEST_F(RegisteredLookupTest, LocalRecordsServeNoHostAndTheActiveClient)
{
    std::unique_ptr<CommsdPeer> daemon = Daemon();
    daemon->SetPort("JobManager", CSessionPort(1111, 1112));
    Cache("JobManager", CSessionPort(4321, 4322));
    // This machine's own record, 7777, differs from both the cache (4321) and the daemon (1111),
    // so the result shows that the local record won.
    SetString("Runtime", "JobManager_v4", "7777");
    SetString("Runtime", "JobManager_v6", "7778");
    const std::string physical = PhysicalHost();
    // The cast gives the initializer list one element type, so nullptr and a C string can sit side
    // by side.
    for (const char* host : {static_cast<const char*>(nullptr), physical.c_str()}) {
        SCOPED_TRACE(host != nullptr ? host : "no host");
        CSessionPort port(0, 0);
        bool cacheUsed = true;
        CJyError error = Lookup(host, "JobManager", true, port, cacheUsed);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(7777u, port.ipv4Port);
        // cacheUsed starts true. A lookup with no host leaves it true, while the physical host's
        // lookup clears it to false.
        EXPECT_EQ(host == nullptr, cacheUsed) << "no host leaves the flag alone";
    }
    // A service without a record fails without asking anyone.
    CSessionPort port(0, 0);
    bool cacheUsed = false;
    CJyError error = Lookup(nullptr, "NoSuchService", true, port, cacheUsed);
    EXPECT_TRUE(error.IsError());
    // The count is still 0 after all three lookups, so neither the local lookups nor the failing
    // one contacted the daemon.
    EXPECT_EQ(0, daemon->Connections());
}

TEST_F(RegisteredLookupTest, BadArgumentsAreRefused)
{
    struct Case {
        const char* host;
        const char* service;
        bool withPort;
        const char* text;
    };
    // Each text is a fragment the error must contain. The last case supplies a bare address where
    // a mangled host name is required.
    const Case cases[] = {
        {"h*c*1", nullptr, true, "Bad parameters, RemoteService=NULL, RemotePort=OK"},
        {"h*c*1", "", true, "Bad parameters, RemoteService=Empty, RemotePort=OK"},
        {"h*c*1", "JobManager", false, "Bad parameters, RemoteService=OK, RemotePort=NULL"},
        {"127.0.0.1", "JobManager", true, "Invalid mangled host name:[127.0.0.1] passed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CKwNetwork session;
        CSessionPort port(0, 0);
        bool timedOut = false;
        // cacheUsed is passed as nullptr in every case, so each refusal comes from the host,
        // service or port argument alone.
        CJyError error = session.LookupRegisteredPorts(c.host, c.service, true, c.withPort ? &port : nullptr, nullptr,
                                                       kHangGuard, timedOut);
        // Every case must fail with the same Win32 code, 87; only the text tells the cases apart.
        EXPECT_TRUE(FXErrorUtil::IsWin32(error, 87)) << error.AsString();
        EXPECT_TRUE(Contains(error, c.text)) << error.AsString();
    }
}

// A back-end whose records hold a port that is no port (the TCP back-end refuses such records
// itself, so only a double can hand one out).
class NoPortBackend : public kwtest::FakeBackend {
public:
    NoPortBackend() : FakeBackend(m_record) {}
    // Ignores the service name and reports success with both ports set to zero, so the caller gets
    // no error, only ports it must reject itself.
    CJyError LookupPort(const char*, CSessionPort* port) override
    {
        port->ipv4Port = 0;
        port->ipv6Port = 0;
        return CJyError();
    }

private:
    Record m_record;
};

TEST_F(RegisteredLookupTest, InvalidCachedPortFailsWith774WithTheCacheUsed)
{
    // The returned creator is kept so it can be restored. Until then, every connection the session
    // builds comes from this lambda as a NoPortBackend.
    KwnSocketCreator previous = KwnSetSocketCreatorForTest([]() -> CSessionConnectionBase* { return new NoPortBackend; });
    CSessionPort port(0, 0);
    bool cacheUsed = false;
    CJyError error = Lookup("127.0.0.1*server1*8400*8402", "JobManager", true, port, cacheUsed);
    // Restored right after the single lookup, so only that lookup sees the double and later tests
    // get the real creator.
    KwnSetSocketCreatorForTest(previous);
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774)) << error.AsString();
    EXPECT_TRUE(Contains(error, "Obtained ports for service JobManager but they are not valid")) << error.AsString();
    // The flag is set true even though the lookup failed on the invalid ports.
    EXPECT_TRUE(cacheUsed);
}

// A session of a NexNet set-up asks in the typed form through a session of its own, under the
// older tag while its peer's version is 12 or less.
TEST_F(RegisteredLookupTest, NexnetSessionAsksTheTypedQuestion)
{
    struct Case {
        uint32_t peerVersion;
        uint32_t type;
        uint32_t v6;
    };
    // Each case pairs a negotiated peer version with the question type and v6 port it must
    // produce. With 4099 the returned v6 port is 0, although the daemon holds 1235.
    for (const Case& c : {Case{0, 0x09000110u, 1235}, Case{4099, 0x09000105u, 0}}) {
        SCOPED_TRACE(c.peerVersion);
        std::unique_ptr<CommsdPeer> daemon = Daemon();
        daemon->SetPort("JobManager", CSessionPort(1234, 1235));
        // The cache is preset, yet cacheUsed must end false, so a NexNet session asks the daemon
        // even when the cache could answer.
        Cache("JobManager", CSessionPort(4321, 4322));
        CKwNetwork session;
        // Setting m_nexnetMark is what routes the lookup to the typed question checked below.
        session.m_nexnetMark = 1;
        session.m_negotiatedVersion = c.peerVersion;
        CSessionPort port(0, 0);
        bool cacheUsed = true;
        bool timedOut = false;
        CJyError error = session.LookupRegisteredPorts(SecondHost(daemon->Port()).c_str(), "JobManager", true, &port,
                                                       &cacheUsed, kHangGuard, timedOut);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_FALSE(cacheUsed);
        EXPECT_EQ(1234u, port.ipv4Port);
        EXPECT_EQ(c.v6, port.ipv6Port);
        // Exactly one question must reach the daemon, and it must be the typed form.
        std::vector<commsdpeer::Question> questions = daemon->Questions();
        ASSERT_EQ(1u, questions.size());
        EXPECT_TRUE(questions[0].typed);
        EXPECT_EQ(c.type, questions[0].type);
        EXPECT_EQ(1, daemon->Connections());
    }
}

TEST_F(RegisteredLookupTest, NexnetSessionKeepsTheLastEventOfItsFailedAttach)
{
    std::unique_ptr<CommsdPeer> daemon = Daemon();
    // The daemon's port is captured before the daemon is destroyed, so the host names a port
    // nothing listens on.
    const uint32_t gone = daemon->Port();
    daemon.reset();
    CKwNetwork session;
    session.m_nexnetMark = 1;
    CSessionPort port(0, 0);
    bool timedOut = false;
    CJyError error =
        session.LookupRegisteredPorts(SecondHost(gone).c_str(), "JobManager", true, &port, nullptr, kHangGuard, timedOut);
    EXPECT_TRUE(error.IsError());
    EvMessageContainer last;
    (void)session.GetLastEvMsgContainer(last);
    EXPECT_NE(0u, last.messageId) << "the failed connection of the question's own session";
}

// ---- Attach by service name.

class ServiceAttachTest : public ServiceTest {
protected:
    static CJyError Attach(CKwNetwork& session, const std::string& host, const char* service)
    {
        bool timedOut = false;
        // The third argument is always nullptr here, so these tests cover only the attach by
        // service name and host.
        return session.Attach_RemoteService(host.c_str(), service, nullptr, kHangGuard, timedOut);
    }
};

TEST_F(ServiceAttachTest, StaleCachedPortCostsOneFreshLookup)
{
    std::unique_ptr<CommsdPeer> daemon = Daemon();
    std::unique_ptr<SessionPeer> service = Service("JobManager", "JobManager");
    daemon->SetPort("JobManager", service->Port());
    // This peer exists only to yield a real port. It is cached and then destroyed, leaving a stale
    // cached port that nothing listens on.
    std::unique_ptr<SessionPeer> gone = Service("JobManager", "JobManager");
    Cache("JobManager", gone->Port());
    gone.reset();

    CKwNetwork session;
    // The attach first tries the dead cached port, then asks the daemon once and attaches to the
    // live service.
    CJyError error = Attach(session, SecondHost(daemon->Port()), "JobManager");
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(CKwNetwork::ATTACHED, session.m_state);
    // m_attachKind is 7 in every successful attach checked in this file, and also in the second,
    // failing attach in FailuresEndFailed.
    EXPECT_EQ(7, session.m_attachKind);
    EXPECT_EQ(service->Port().ipv4Port, session.m_remotePort.ipv4Port);
    EXPECT_EQ(1, daemon->Connections());
    // The fresh port replaced the stale one.
    EXPECT_EQ(std::to_string(service->Port().ipv4Port), Runtime("CACHED_JobManager_v4"));
}

TEST_F(ServiceAttachTest, CachedPortOfAnotherServiceIsLookedUpAgain)
{
    CapturingDebugLog log(11);
    std::unique_ptr<CommsdPeer> daemon = Daemon();
    std::unique_ptr<SessionPeer> wanted = Service("JobManager", "JobManager");
    std::unique_ptr<SessionPeer> other = Service("MediaManager", "MediaManager");
    daemon->SetPort("JobManager", wanted->Port());
    // The cached port belongs to a live MediaManager peer, so the first connection succeeds but
    // names the wrong service, which triggers the fresh lookup.
    Cache("JobManager", other->Port());

    CKwNetwork session;
    CJyError error = Attach(session, SecondHost(daemon->Port()), "JobManager");
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(CKwNetwork::ATTACHED, session.m_state);
    EXPECT_EQ("JobManager", session.m_remoteServiceName);
    EXPECT_EQ(1, daemon->Connections());
    EXPECT_TRUE(LogHas(log, "Cached ports are being used by another service. Requested:[JobManager], Attached "
                            "to:[MediaManager]. Looking up for actual ports"));
}

TEST_F(ServiceAttachTest, FreshPortOfAnotherServiceFailsAtOnce)
{
    std::unique_ptr<CommsdPeer> daemon = Daemon();
    std::unique_ptr<SessionPeer> other = Service("MediaManager", "MediaManager");
    // Here the wrong port comes from the daemon, not the cache, so a name mismatch ends the attach
    // without a second lookup.
    daemon->SetPort("JobManager", other->Port());

    CKwNetwork session;
    const std::string host = SecondHost(daemon->Port());
    CJyError error = Attach(session, host, "JobManager");
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774)) << error.AsString();
    EXPECT_TRUE(Contains(error, "Failed to attach remote service (JobManager). Service name (JobManager) is not "
                                "matched with the actual service (MediaManager) running on remote machine. Verify if "
                                "service (JobManager) is running on machine (" +
                                    host + ")"))
        << error.AsString();
    // No second try; the session is left with the other service for the caller to discard.
    EXPECT_EQ(1, daemon->Connections());
    // The session stays ATTACHED despite the 774 error, which is why the caller must discard it.
    EXPECT_EQ(CKwNetwork::ATTACHED, session.m_state);
}

TEST_F(ServiceAttachTest, NoReportedNameOrOtherLetterCaseIsTheService)
{
    // An empty reported name and an upper-case name both count as a match. m_remoteServiceName
    // keeps the reported string exactly as sent.
    for (const char* reported : {"", "RECALLSERVICE"}) {
        SCOPED_TRACE(reported);
        std::unique_ptr<CommsdPeer> daemon = Daemon();
        std::unique_ptr<SessionPeer> service = Service("RecallService", reported);
        daemon->SetPort("RecallService", service->Port());
        CKwNetwork session;
        CJyError error = Attach(session, SecondHost(daemon->Port()), "RecallService");
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(CKwNetwork::ATTACHED, session.m_state);
        EXPECT_EQ(reported, session.m_remoteServiceName);
    }
}

TEST_F(ServiceAttachTest, FailuresEndFailed)
{
    struct Case {
        const char* host;
        const char* service;
        unsigned code;
        const char* text;
    };
    const Case cases[] = {
        {nullptr, "JobManager", 87, "Invalid remoteHost (NULL)."},
        {"h*c*1", nullptr, 87, "Remote service [] passed is not valid."},
        {"h*c*1", "", 87, "Remote service [] passed is not valid."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CKwNetwork session;
        bool timedOut = false;
        CJyError error = session.Attach_RemoteService(c.host, c.service, nullptr, kHangGuard, timedOut);
        EXPECT_TRUE(FXErrorUtil::IsWin32(error, c.code)) << error.AsString();
        EXPECT_TRUE(Contains(error, c.text)) << error.AsString();
        // Argument failures happen before any connection, so the session never leaves INIT.
        EXPECT_EQ(CKwNetwork::INIT, session.m_state);
    }

    // A port that no one listens on, not from the cache: one attempt, then FAILED.
    std::unique_ptr<CommsdPeer> daemon = Daemon();
    std::unique_ptr<SessionPeer> gone = Service("JobManager", "JobManager");
    const CSessionPort deadPort = gone->Port();
    // The daemon hands out a port whose peer is already gone, so the very first attach fails with
    // no cached port to fall back from.
    daemon->SetPort("JobManager", deadPort);
    gone.reset();
    CKwNetwork session;
    CJyError error = Attach(session, SecondHost(daemon->Port()), "JobManager");
    EXPECT_TRUE(error.IsError());
    EXPECT_EQ(CKwNetwork::FAILED, session.m_state);
    EXPECT_EQ(1, daemon->Connections());

    // The daemon's answer was cached: the next attach fails through the cache, asks the daemon
    // again and fails the same way.
    EXPECT_EQ(std::to_string(deadPort.ipv4Port), Runtime("CACHED_JobManager_v4"));
    CKwNetwork second;
    // A new session with the dead port now cached: the attach fails on the cache, asks the daemon
    // a second time, gets the same dead port and fails again.
    error = Attach(second, SecondHost(daemon->Port()), "JobManager");
    EXPECT_TRUE(error.IsError());
    EXPECT_EQ(CKwNetwork::FAILED, second.m_state);
    EXPECT_EQ(7, second.m_attachKind);
    EXPECT_EQ(2, daemon->Connections());
}

// ---- End to end: the recall's attach and the cache of ports across attaches.

TEST_F(ServiceAttachTest, PhysicalMachineServiceIsFoundInItsOwnRecordsAndAttachedOverTls)
{
    std::unique_ptr<CommsdPeer> daemon = Daemon();
    // The true flag makes the peer write its port as this machine's Runtime record, which the
    // lookup for the physical host reads.
    std::unique_ptr<SessionPeer> service = Service("RecallService", "RecallService", true);
    ASSERT_EQ(std::to_string(service->Port().ipv4Port), Runtime("RecallService_v4"));

    CKwNetwork session;
    bool timedOut = false;
    CJyError error =
        session.Attach_RemoteService(PhysicalHost().c_str(), "RecallService", nullptr, kHangGuard, timedOut);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(CKwNetwork::ATTACHED, session.m_state);
    EXPECT_EQ(7, session.m_attachKind);
    EXPECT_EQ(4099u, session.m_negotiatedVersion);
    EXPECT_NE(nullptr, session.m_tlsPeer) << "authenticated over TLS";
    // A count of 0 proves the port came from the local record rather than the daemon.
    EXPECT_EQ(0, daemon->Connections());
    bool ignored = false;
    // Disconnect before waiting, so the peer's record of the accepted connection is complete and
    // its error field can be checked as empty.
    EXPECT_FALSE(session.Disconnect(kHangGuard, ignored).IsError());
    std::vector<sessionpeer::Accepted> records = service->WaitForConnections(1);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("", records[0].error);
}

// The cache is read for any service; only storing is limited to the listed ones.
TEST_F(ServiceAttachTest, SecondClientsPortsComeFromItsDaemonAndTheCache)
{
    std::unique_ptr<CommsdPeer> daemon = Daemon();
    std::unique_ptr<SessionPeer> recall = Service("RecallService", "RecallService");
    std::unique_ptr<SessionPeer> jobs = Service("JobManager", "JobManager");
    daemon->SetPort("RecallService", recall->Port());
    daemon->SetPort("JobManager", jobs->Port());
    const std::string host = SecondHost(daemon->Port());

    struct Step {
        const char* service;
        int daemonConnections;
    };
    // RecallService: asked and not cached, so asked again; then seeded by hand and no longer
    // asked. JobManager: asked once, then cached.
    const Step steps[] = {{"RecallService", 1}, {"RecallService", 2}, {nullptr, 2},
                          {"RecallService", 2}, {"JobManager", 3},    {"JobManager", 3}};
    for (const Step& step : steps) {
        // The check confirms that RecallService was never cached before it is seeded by hand.
        if (step.service == nullptr) {
            EXPECT_EQ("", Runtime("CACHED_RecallService_v4"));
            Cache("RecallService", recall->Port());
            continue;
        }
        SCOPED_TRACE(step.service);
        CKwNetwork session;
        CJyError error = Attach(session, host, step.service);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(CKwNetwork::ATTACHED, session.m_state);
        EXPECT_EQ(step.service, session.m_remoteServiceName);
        EXPECT_EQ(step.daemonConnections, daemon->Connections());
        bool ignored = false;
        (void)session.Disconnect(kHangGuard, ignored);
    }
    // After the steps, the cache holds JobManager's port from its single daemon lookup.
    EXPECT_EQ(std::to_string(jobs->Port().ipv4Port), Runtime("CACHED_JobManager_v4"));
}

}  // namespace service_attach_test
