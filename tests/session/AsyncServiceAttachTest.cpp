// The asynchronous attach to a service: whole attaches through the driver against the daemon and
// service peers (where the port comes from, the second attempt after a failed attach on a cached
// port), and each phase on its own where only a session of the test's own shows it (the request's
// form, the reply's port numbers, the unexpected reply, the end).
#include <memory>
#include <string>
#include <vector>

#include "common/CapturingDebugLog.h"
#include "session/AsyncStepFixture.h"
#include "session/CSessionConnectionAsyncSocket.h"
#include "session/KwnSocketCreator.h"
#include "session/ServiceFixture.h"

namespace async_service_attach_test {

using namespace asynctest;
using servicetest::CommsdPeer;
using sessionpeer::SessionPeer;

int PhaseOf(CKwNetwork& session)
{
    IOContextHold hold(session.m_ioContext);
    return session.m_ioContext->nStep;
}

// The connects a start makes: the first one refused at once when asked, the others through the
// driver.
struct Starts {
    int made = 0;
    bool refuseFirst = false;
    std::vector<CSessionPort> ports;
};
Starts& StartsSeen()
{
    static Starts starts;
    return starts;
}
class RecordingStart : public CSessionConnectionSocket {
public:
    CJyError GetConnectionAsync(const char*, CSessionPort& port, const char*, int, void (*)(CJySocket, KwFwError, void*),
                                void*, bool) override
    {
        StartsSeen().ports.push_back(port);
        return FXErrorUtil::ErrorWin32(FXLOC, 10061, "%s", "connect refused to start");
    }
};

class AsyncServiceAttachTest : public servicetest::ServiceTestOf<AsyncStepTest> {
protected:
    void SetUp() override
    {
        ServiceTestOf<AsyncStepTest>::SetUp();
        StartsSeen() = Starts();
    }
    void TearDown() override
    {
        for (std::unique_ptr<CKwNetwork>& session : m_own)
            session->m_ioContext = nullptr;
        m_own.clear();
        m_contexts.clear();
        ServiceTestOf<AsyncStepTest>::TearDown();
        if (m_far.GetDescriptor() != -1)
            m_far.Close();

    }

    // Back-ends made while an entry runs: the driver's, or a refused start first when asked.
    static CSessionConnectionBase* MakeForEntry()
    {
        // Until the first connect was refused (the port lookup makes a back-end of its own too).
        if (StartsSeen().refuseFirst && StartsSeen().ports.empty())
            return new RecordingStart();
        return MakeDriven();
    }

    // A client whose completions go to its service attach entry; Start calls it in phase 0.
    CKwNetwork& ServiceClient(const std::string& host, const std::string& service)
    {
        StepRouter::Script script;
        script.entryKind = StepRouter::Script::EntryKind::Service;
        AsyncDriver* driver = m_driver.get();
        script.entry = [driver, host, service](CKwNetwork& session, unsigned long type, kwsDatabuf_v2* body,
                                               NNMessageBase* message) {
            const KwnSocketCreator previous = KwnSetSocketCreatorForTest(&MakeForEntry);
            CJyError error =
                session.AsyncAttach_RemoteService(host.c_str(), service.c_str(), nullptr, &AsyncDriver::ConnectDone,
                                                  driver->ConnectData(session), kHangGuard, type, body, message);
            KwnSetSocketCreatorForTest(previous);
            return error;
        };
        m_entries.push_back(script.entry);
        return AsyncClient(CSessionPort(), script);
    }
    CJyError Start(CKwNetwork& client)
    {
        NNMessageBase* none = nullptr;
        return m_entries.back()(client, 0, nullptr, none);
    }

    // A client with a context of the test's own (no driver), in phase with the attach context of
    // a service attach to JobManager on the second client's host.
    CKwNetwork& PhaseClient(int phase)
    {
        m_own.emplace_back(new CKwNetwork());
        m_contexts.emplace_back(new IOContext());
        CKwNetwork& session = *m_own.back();
        session.m_ioContext = m_contexts.back().get();
        session.m_ioContext->nStep = phase;
        session.m_cacheVars = new CNetworkCacheVars();
        session.m_cacheVars->serviceName = "JobManager";
        session.m_cacheVars->remoteHost = SecondHost(8400);
        session.m_cacheVars->timeout = 30;
        return session;
    }
    // The same over one end of a loopback pair, attached to the daemon at version.
    CKwNetwork& PairedPhaseClient(int phase, uint32_t version)
    {
        CJySocket end;
        m_far = CJySocket();
        EXPECT_FALSE(CJySocket::CreateSocketPair(&end, &m_far).IsError());
        CKwNetwork& session = PhaseClient(phase);
        session.m_backend = new CSessionConnectionAsyncSocket(end);
        session.m_state = CKwNetwork::ATTACHED;
        session.m_negotiatedVersion = version;
        session.m_xmlMode = version > 4096;
        return session;
    }
    static CJyError Call(CKwNetwork& session, unsigned long type = 0, kwsDatabuf_v2* body = nullptr,
                         NNMessageBase* message = nullptr)
    {
        const KwnSocketCreator previous =
            KwnSetSocketCreatorForTest([]() -> CSessionConnectionBase* { return new RecordingStart(); });
        CJyError error = session.AsyncAttach_RemoteService(SecondHost(8400).c_str(), "JobManager", nullptr, nullptr,
                                                           nullptr, 30, type, body, message);
        KwnSetSocketCreatorForTest(previous);
        return error;
    }

    std::vector<std::function<CJyError(CKwNetwork&, unsigned long, kwsDatabuf_v2*, NNMessageBase*)>> m_entries;
    std::vector<std::unique_ptr<CKwNetwork>> m_own;
    std::vector<std::unique_ptr<IOContext>> m_contexts;
    CJySocket m_far;
};

// Where the port comes from: this machine's own records for its physical host, the cache once
// seeded (a port found at once is attached in phase 1, and that attach is the whole of it), and
// for the second client, whose ports this machine does not keep, the host's daemon (phases 5 to 7,
// then the final attach of phase 11, attach kind 7).
TEST_F(AsyncServiceAttachTest, ThePortComesFromTheRecordsTheCacheOrTheDaemonAndIsAttached)
{
    Drive();
    std::unique_ptr<CommsdPeer> daemon = Daemon();
    struct Row {
        const char* name;
        bool physical;
        bool seed;
        int phase;
        int daemonConnections;
    };
    const Row rows[] = {{"physical host", true, false, 1, 0},
                        {"seeded cache", false, true, 1, 0},
                        {"second client", false, false, 11, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<SessionPeer> service = Service("RecallService", "RecallService", row.physical);
        daemon->SetPort("RecallService", service->Port());
        if (row.seed)
            Cache("RecallService", service->Port());
        else
            Cache("RecallService", CSessionPort(0, 0));
        const std::string host = row.physical ? PhysicalHost() : SecondHost(daemon->Port());
        CKwNetwork& client = ServiceClient(host, "RecallService");
        ASSERT_FALSE(Start(client).IsError());
        const bool done = m_router.WaitFor(client, row.phase == 1 ? "attached" : "entry:11");
        ASSERT_TRUE(done) << Describe(m_router.Events(client));
        EXPECT_EQ(CKwNetwork::ATTACHED, client.m_state);
        EXPECT_EQ(row.phase, PhaseOf(client));
        if (row.phase == 11) {
            EXPECT_EQ(7, client.m_attachKind);
        }
        EXPECT_EQ(service->Port().ipv4Port, client.m_remotePort.ipv4Port);
        EXPECT_EQ(row.daemonConnections, daemon->Connections());
        for (const StepRouter::Event& event : m_router.Events(client))
            EXPECT_FALSE(event.failed) << event.name << ": " << event.error;
        client.Reset();
        service->WaitForConnections(1);
    }
}

// A cached port whose attach fails at once goes on, in the same call, to the daemon: the question,
// the reply, the final attach on the port it names, attach kind 7.
TEST_F(AsyncServiceAttachTest, ACachedPortThatFailsIsAskedOfTheDaemonInTheSameCall)
{
    Drive();
    std::unique_ptr<CommsdPeer> daemon = Daemon();
    std::unique_ptr<SessionPeer> service = Service("JobManager", "JobManager");
    daemon->SetPort("JobManager", service->Port());
    Cache("JobManager", CSessionPort(4321, 0));
    StartsSeen().refuseFirst = true;
    CKwNetwork& client = ServiceClient(SecondHost(daemon->Port()), "JobManager");
    CJyError error = Start(client);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    ASSERT_EQ(1u, StartsSeen().ports.size());
    EXPECT_EQ(4321u, StartsSeen().ports[0].ipv4Port);

    const bool done = m_router.WaitFor(client, "entry:11");
    ASSERT_TRUE(done) << Describe(m_router.Events(client));
    EXPECT_EQ(CKwNetwork::ATTACHED, client.m_state);
    EXPECT_EQ(7, client.m_attachKind);
    EXPECT_EQ(11, PhaseOf(client));
    EXPECT_EQ(service->Port().ipv4Port, client.m_remotePort.ipv4Port);
    for (const StepRouter::Event& event : m_router.Events(client))
        EXPECT_FALSE(event.failed) << event.name << ": " << event.error;
    std::vector<commsdpeer::Question> questions = daemon->Questions();
    ASSERT_EQ(1u, questions.size());
    EXPECT_EQ("JobManager", questions[0].service);
    EXPECT_TRUE(questions[0].typed);
    EXPECT_EQ(1, daemon->Connections());
    // The daemon's session was aborted, not disconnected.
    daemon->WaitForConnections(1);
    EXPECT_EQ(std::vector<uint32_t>{774u}, daemon->Aborts());
    client.Reset();
    service->WaitForConnections(1);
}

// An attach on a port that did not come from the cache has no second attempt.
TEST_F(AsyncServiceAttachTest, AFailedAttachOnAPortNotFromTheCacheFails)
{
    Drive();
    CapturingDebugLog log(11);
    std::unique_ptr<CommsdPeer> daemon = Daemon();
    // This machine's record names a port that no one listens on any more.
    std::unique_ptr<SessionPeer> gone = Service("RecallService", "RecallService");
    const CSessionPort dead = gone->Port();
    gone.reset();
    SetString("Runtime", "RecallService_v4", std::to_string(dead.ipv4Port));
    SetString("Runtime", "RecallService_v6", std::to_string(dead.ipv6Port));
    CKwNetwork& client = ServiceClient(PhysicalHost(), "RecallService");
    ASSERT_FALSE(Start(client).IsError());
    ASSERT_TRUE(m_router.WaitFor(client, "entry:1")) << Describe(m_router.Events(client));
    const std::vector<StepRouter::Event> events = m_router.Events(client);
    const StepRouter::Event* second = Find(events, "entry:1");
    ASSERT_NE(nullptr, second);
    EXPECT_TRUE(second->failed);
    EXPECT_NE(std::string::npos, second->error.find("Can not attach to remote service as we attempted a direct "
                                                     "connection to remote service."))
        << second->error;
    EXPECT_EQ(CKwNetwork::FAILED, client.m_state);
    EXPECT_EQ(0, daemon->Connections());
    EXPECT_TRUE(LogHas(log, "Attach (Attempt-1) : Failed. Port cache was not used - so we are all done."));
}

TEST_F(AsyncServiceAttachTest, AHostWithoutAPortAndNoUsablePortFailsInPhaseZero)
{
    for (const std::string& host : {std::string("127.0.0.1"), SecondHost(0)}) {
        SCOPED_TRACE(host);
        CKwNetwork& client = PhaseClient(0);
        client.m_state = CKwNetwork::INIT;
        CJyError error = client.AsyncAttach_RemoteService(host.c_str(), "JobManager", nullptr, nullptr, nullptr, 30, 0,
                                                          nullptr, nullptr);
        EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774)) << error.AsString();
        EXPECT_TRUE(Contains(error, "Invalid mangled host name is received.")) << error.AsString();
        EXPECT_EQ(0, PhaseOf(client));
        EXPECT_EQ(CKwNetwork::INIT, client.m_state);
    }
    CKwNetwork bare;
    CJyError error = bare.AsyncAttach_RemoteService("h*c*1", "JobManager", nullptr, nullptr, nullptr, 30, 0, nullptr,
                                                    nullptr);
    EXPECT_TRUE(Contains(error, "Overlapped arguments are empty")) << error.AsString();
}

// The question goes in XDR, 40 bytes with both port numbers 0, up to version 4098, typed above.
TEST_F(AsyncServiceAttachTest, TheQuestionTakesTheFormOfTheDaemonsVersion)
{
    for (uint32_t version : {4098u, 4099u}) {
        SCOPED_TRACE(version);
        CKwNetwork& client = PairedPhaseClient(5, version);
        CJyError error = Call(client);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(6, PhaseOf(client));
        EXPECT_EQ(KWN_OPMODE_REMOTE_OP2, client.m_ioContext->eMode);
        PostedMessage posted = Posted(client);
        ASSERT_FALSE(posted.error.IsError()) << posted.error.AsString();
        if (version == 4098u) {
            EXPECT_EQ(KWS_PM_ATTACH_REMOTE_PORT_REQ, posted.header.messageType);
            EXPECT_EQ(40u, posted.header.netLen);
            ASSERT_NE(nullptr, posted.body);
            const kwsRemotePortType* request = reinterpret_cast<const kwsRemotePortType*>(posted.body->getDataBuffer());
            EXPECT_STREQ("JobManager", request->serviceName);
            EXPECT_EQ(0u, request->portNumber);
            EXPECT_EQ(0u, request->portNumber_v6);
            Release(posted);
        } else {
            namespace Q = NNSession::fields::RemotePortTypeReq;
            EXPECT_EQ(Q::kTagId, posted.header.messageType);
            ASSERT_NE(nullptr, posted.message);
            EXPECT_EQ("JobManager", posted.message->getstringByRef(Q::serviceName_field, Q::serviceName_slot,
                                                                   Q::kTagId, Q::serviceName_id));
            EXPECT_EQ(0, posted.message->getint64(Q::portNumber_slot, Q::kTagId, Q::portNumber_id));
        }
        // The send completed: the receive of the reply of the same form.
        client.m_ioContext->nState = IOContext::IDLE;
        error = Call(client);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(7, PhaseOf(client));
        EXPECT_EQ(version == 4098u ? KWS_PM_ATTACH_REMOTE_PORT_RSP : NNSession::fields::RemotePortTypeReq::kTagId,
                  client.m_ioContext->ulMsgType);
        m_far.Close();
    }
}

// The reply's numbers are taken only when they are ports; the daemon's session is dropped and the
// final attach starts on what was taken, without a local client name.
TEST_F(AsyncServiceAttachTest, TheReplyGivesTheFinalAttachItsPort)
{
    namespace Q = NNSession::fields::RemotePortTypeReq;
    CKwNetwork& client = PairedPhaseClient(7, 4099);
    client.m_localClientName = "kept";
    NNMessageBase* reply = new NNMessageBase(NNSession::fields::kSubsystemIndex, Q::kMessageIndex);
    reply->setint64(Q::portNumber_field, Q::portNumber_slot, 70000, Q::kTagId, Q::portNumber_id);
    reply->setint64(Q::portNumber_v6_field, Q::portNumber_v6_slot, 4321, Q::kTagId, Q::portNumber_v6_id);
    // The reply is the entry's to delete (the leak checker watches).
    CJyError error = Call(client, Q::kTagId, nullptr, reply);
    EXPECT_EQ(11, PhaseOf(client));
    EXPECT_EQ("kept", client.m_localClientName);
    // Over IPv4 a port without an IPv4 number is no port: the final attach refuses it, naming it;
    // otherwise the start of this test's back-end is refused. Either way the session fails.
    if (StartsSeen().ports.empty()) {
        EXPECT_TRUE(Contains(error, "Port passed is not valid. [0/4321].")) << error.AsString();
    } else {
        EXPECT_EQ(0u, StartsSeen().ports[0].ipv4Port);
        EXPECT_EQ(4321u, StartsSeen().ports[0].ipv6Port);
        EXPECT_TRUE(Contains(error, "connect refused to start")) << error.AsString();
    }
    EXPECT_EQ(CKwNetwork::FAILED, client.m_state);
    // The daemon's session was closed.
    pollfd closed{};
    closed.fd = m_far.GetDescriptor();
    closed.events = POLLIN;
    ASSERT_EQ(1, poll(&closed, 1, kHangGuard * 1000));
    char byte = 0;
    EXPECT_EQ(0, recv(m_far.GetDescriptor(), &byte, 1, 0));
}

TEST_F(AsyncServiceAttachTest, AReplyOfAnotherTypeAbortsTheLookup)
{
    CKwNetwork& client = PairedPhaseClient(7, 4098);
    kwsDatabuf_v2 body;
    CJyError error = Call(client, KWS_PM_PABORT_REQ, &body, nullptr);
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774)) << error.AsString();
    EXPECT_TRUE(Contains(error, "sent unexpected message. Expected 150995472. Received " +
                                    std::to_string(KWS_PM_PABORT_REQ)))
        << error.AsString();
    EXPECT_TRUE(Contains(error, "Failed to lookup the remote port for the service (JobManager)")) << error.AsString();
    EXPECT_EQ(CKwNetwork::CLOSED, client.m_state);
    EXPECT_TRUE(StartsSeen().ports.empty());
}

TEST_F(AsyncServiceAttachTest, TheLastPhaseOnlySetsTheAttachKind)
{
    CKwNetwork& client = PhaseClient(11);
    client.m_state = CKwNetwork::ATTACHED;
    for (int call = 0; call < 2; ++call) {
        client.m_attachKind = 1;
        CJyError error = Call(client);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(7, client.m_attachKind);
        EXPECT_EQ(11, PhaseOf(client));
        EXPECT_EQ(CKwNetwork::ATTACHED, client.m_state);
    }
    CKwNetwork& other = PhaseClient(3);
    other.m_state = CKwNetwork::ATTACHED;
    EXPECT_FALSE(Call(other).IsError());
    EXPECT_EQ(3, PhaseOf(other));
    EXPECT_EQ(0, other.m_attachKind);
}

}  // namespace async_service_attach_test
