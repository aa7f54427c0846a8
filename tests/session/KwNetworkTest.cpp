// The session object: construction, settings, idleness, the connection lock, moving a
// connection between sessions, peer identity and the connection description.
#include <cstring>
#include <memory>
#include <thread>

#include "certs/KwClntCert.h"
#include "session/SessionFixture.h"

using kwtest::FakeBackend;

namespace kw_network_test {

// The session's event, its first argument as a number, and its other arguments as texts.
struct LastEvent {
    // The event's message id, taken as is from the container.
    uint32_t id;
    // Left at 0 when the event has no numeric first argument.
    uint32_t firstNumber;
};

// Copies the first argument's bytes only when at least one argument exists and its kind is 6;
// otherwise firstNumber stays 0.
LastEvent EventOf(KwLastMsgContainer& container)
{
    LastEvent event{container.eventMessageId, 0};
    if (container.arguments.NoOfArgs() > 0 && container.arguments.kind == 6)
        memcpy(&event.firstNumber, container.arguments.data, sizeof(event.firstNumber));
    return event;
}

int Win32(const CJyError& error)
{
    return FXErrorUtil::GetWin32(error);
}

// The fixture provides the settings writers, the Advance clock, which a new session reads as
// 1000000 at construction, and FakeBackend with its Record of calls.
class KwNetworkTest : public kwtest::SessionFixture {};

TEST_F(KwNetworkTest, NewSessionStartsInitWithTheOwnProtocolValues)
{
    CKwNetwork session;
    EXPECT_EQ(session.m_state, CKwNetwork::INIT);
    EXPECT_FALSE(session.IsConnected());
    // The session's own protocol values; the settings tests below change the compression threshold
    // (default 16384) and the idle-call time-out (default 600).
    EXPECT_EQ(session.m_ownProtocolVersion, 4099u);
    EXPECT_EQ(session.m_ownMaxData, 65512u);
    EXPECT_EQ(session.m_maxMessageSize, 64u * 1024u * 1024u);
    EXPECT_TRUE(session.m_compressionEnabled);
    EXPECT_EQ(session.m_idleCallTimeOut, 600u);
    EXPECT_EQ(session.m_compressThreshold, 16384u);
    EXPECT_EQ(session.m_xmlDataFormat, 1);
    EXPECT_EQ(session.m_negotiatedVersion, 0u);
    EXPECT_EQ(session.m_remotePort.type, CSessionPort::SESS_TCP);
    EXPECT_EQ(session.m_patched->remoteServicePack, -1);
    EXPECT_NE(session.m_stats, nullptr);
    // The fixture's clock value at construction; it is the base from which IsConnectionIdle
    // measures.
    EXPECT_EQ(session.m_lastSend, static_cast<time_t>(1000000));

    // The port-type constructor sets the remote port's type and still starts in INIT.
    CKwNetwork scsi(CSessionPort::SESS_ZELK);
    EXPECT_EQ(scsi.m_remotePort.type, CSessionPort::SESS_ZELK);
    EXPECT_EQ(scsi.m_state, CKwNetwork::INIT);
}

TEST_F(KwNetworkTest, SettingsAreAppliedWithinTheirRanges)
{
    struct Case {
        const char* name;
        unsigned long value;
        uint32_t threshold;
        uint32_t idle;
    };
    // nMinCompressKB 0 keeps the default, while 2 gives 2 * 1024 = 2048; nIdleCallTimeOut accepts
    // 1 to 86399, so 0 and 86400 both leave 600.
    const Case cases[] = {
        {"nMinCompressKB", 0, 16384, 600},    {"nMinCompressKB", 2, 2048, 600},
        {"nIdleCallTimeOut", 86400, 16384, 600}, {"nIdleCallTimeOut", 0, 16384, 600},
        {"nIdleCallTimeOut", 86399, 16384, 86399}, {"nIdleCallTimeOut", 1, 16384, 1},
    };
    for (const Case& c : cases) {
        // Settings are read once per time window for the whole process, so without this reset each
        // case would see the first case's values.
        CKwNetwork::ResetProcessStateForTest();
        // Both settings are zeroed first, so each case differs from the defaults in exactly one
        // setting.
        SetNumber("Session", "nMinCompressKB", 0);
        SetNumber("Session", "nIdleCallTimeOut", 0);
        SetNumber("Session", c.name, c.value);
        CKwNetwork session;
        EXPECT_EQ(session.m_compressThreshold, c.threshold) << c.name << "=" << c.value;
        EXPECT_EQ(session.m_idleCallTimeOut, c.idle) << c.name << "=" << c.value;
    }
}

TEST_F(KwNetworkTest, EverySettingReachesItsField)
{
    SetNumber("Session", "nSmallMsgPaddingSize", 512);
    SetNumber("Session", "nMinMsgSizeBeforePadding", 300);
    SetNumber("Session", "bEnableXmlEncryption", 1);
    SetNumber("Session", "nChatterFlag", 1);
    SetNumber("Session", "nXdrDebugEnabled", 1);
    SetNumber("Session", "Idle_Disconnect_sec", 45);
    SetNumber("Session", "UseTestMessage_sec", 30);
    SetNumber("Session", "nCollectSessionStats", 1);
    SetNumber("Session", "nAllowOlderClients", 1);
    SetNumber("Session", "nPayLoadTimeOut", 0);
    SetNumber("Session", "nLogXDRMsgsIntervalSecs", 20);
    SetNumber("Session", "nForceSSL", 1);
    SetNumber("Session", "nEnableEnc", 1);
    SetNumber("NexServe", "bPre10Clients", 1);
    SetString("NexServe", "sNSCLIENTNAME", "nsclient");

    CKwNetwork session;
    EXPECT_EQ(session.m_paddingSize, 512u);
    EXPECT_EQ(session.m_paddingLimit, 300u);
    // Setting bEnableXmlEncryption to 1 gives a mode of 512, not 1.
    EXPECT_EQ(session.m_xmlEncryptionMode, 512u);
    EXPECT_TRUE(session.m_antiChatter);
    EXPECT_TRUE(session.m_xdrDebug);
    EXPECT_EQ(session.m_patched->idleDisconnectSec, 45u);
    EXPECT_EQ(session.m_patched->testMessageSec, 30u);
    EXPECT_EQ(session.m_nsClientName, "nsclient");
    EXPECT_TRUE(CKwNetwork::captureStats.load());
    EXPECT_TRUE(bAllowOlderClients.load());
    EXPECT_TRUE(CKwNetwork::bPre10Clients.load());
    EXPECT_EQ(CKwNetwork::m_PayLoadTimeOut.load(), 1u) << "a payload time-out of 0 gives 1";
    EXPECT_EQ(CKwNetwork::m_nLogXDRMsgsInterval.load(), 20);
    EXPECT_EQ(CKwNetwork::cccForceSSL.load(), 1);
    EXPECT_EQ(CKwNetwork::cccEnableEnc.load(), 1);
    EXPECT_EQ(CKwNetwork::m_LogNSMessages.load(), 1) << "the trace is off unless asked for";

    // One-time decisions stay; process-wide switches follow the settings.
    SetNumber("Session", "nLogXDRMsgsIntervalSecs", 99);
    SetNumber("Session", "nCollectSessionStats", 0);
    SetNumber("NexServe", "bPre10Clients", 0);
    // Three hundred seconds are enough to start a new window (TheRegistryIsReadOncePerWindow), so
    // constructing the next session rereads the settings.
    Advance(300);
    CKwNetwork later;
    // The logging interval keeps its first value of 20, capture of statistics turns off with its
    // setting, and bPre10Clients stays set even though its setting is now 0.
    EXPECT_EQ(CKwNetwork::m_nLogXDRMsgsInterval.load(), 20);
    EXPECT_FALSE(CKwNetwork::captureStats.load());
    EXPECT_TRUE(CKwNetwork::bPre10Clients.load()) << "never cleared";
}

TEST_F(KwNetworkTest, IgnoredChatterFlagIsNotApplied)
{
    SetNumber("Session", "nChatterFlag", 1);
    // A process-wide switch, set only around the construction and cleared right after, so the
    // chatter flag of 1 is ignored for this session alone.
    bIgnoreKWNChatterFlag = true;
    CKwNetwork session;
    bIgnoreKWNChatterFlag = false;
    EXPECT_FALSE(session.m_antiChatter);
}

TEST_F(KwNetworkTest, SetIdleCallTimeOutTakesOnlyItsRange)
{
    CKwNetwork session;
    // Values outside 1 to 86399 are ignored and leave the previous 600; -1 is among them.
    for (int ignored : {0, 86400, -1}) {
        session.SetIdleCallTimeOut(ignored);
        EXPECT_EQ(session.m_idleCallTimeOut, 600u) << ignored;
    }
    session.SetIdleCallTimeOut(86399);
    EXPECT_EQ(session.m_idleCallTimeOut, 86399u);
    session.SetIdleCallTimeOut(1);
    EXPECT_EQ(session.m_idleCallTimeOut, 1u);
}

TEST_F(KwNetworkTest, TheRegistryIsReadOncePerWindow)
{
    SetNumber("Session", "nMinCompressKB", 2);
    CKwNetwork first;
    EXPECT_EQ(first.m_compressThreshold, 2048u);

    SetNumber("Session", "nMinCompressKB", 4);
    // 299 seconds after the first read the change to 4 is not seen; one more second (300 in all)
    // and the next session reads 4 * 1024 = 4096.
    Advance(299);
    CKwNetwork within;
    EXPECT_EQ(within.m_compressThreshold, 2048u) << "a change inside the window is not seen";

    Advance(1);
    CKwNetwork after;
    EXPECT_EQ(after.m_compressThreshold, 4096u);
}

TEST_F(KwNetworkTest, TheManagementServerGUIDIsReadOncePerHour)
{
    SetString("NexServe", "sNSGUID", "guid-1");
    CKwNetwork first;
    SetString("NexServe", "sNSGUID", "guid-2");
    Advance(300);
    CKwNetwork within;
    // The shared network config is read only while its read lock is held, and released after each
    // check.
    CKwNetwork::m_networkConfig.readLock();
    EXPECT_EQ(CKwNetwork::m_networkConfig.nsGUID, "guid-1");
    CKwNetwork::m_networkConfig.readUnlock();
    // 300 + 3300 = 3600 seconds after the first read, the next session picks up the new GUID.
    Advance(3300);
    CKwNetwork after;
    CKwNetwork::m_networkConfig.readLock();
    EXPECT_EQ(CKwNetwork::m_networkConfig.nsGUID, "guid-2");
    CKwNetwork::m_networkConfig.readUnlock();
}

TEST_F(KwNetworkTest, WithoutAFocusNothingIsRead)
{
    SetNumber("Session", "nMinCompressKB", 2);
    // With the focus reset, no setting is read and the threshold stays at its default, even though
    // nMinCompressKB is 2.
    KWPI_Focus::resetForTest();
    CKwNetwork session;
    EXPECT_EQ(session.m_compressThreshold, 16384u);
}

TEST_F(KwNetworkTest, IdleMeansMoreSecondsThanTheLimit)
{
    // Built while Idle_Disconnect_sec has its default of 0, which never makes a session idle.
    CKwNetwork never;
    Advance(100000);
    EXPECT_FALSE(never.IsConnectionIdle()) << "an idle disconnect time of 0 never makes a session idle";

    SetNumber("Session", "Idle_Disconnect_sec", 60);
    // Required so the new limit of 60 is read now rather than at the next window.
    CKwNetwork::ResetProcessStateForTest();
    CKwNetwork session;
    // The last receive is 30 seconds before the last send, so idleness is counted from the send.
    session.m_lastReceive = session.m_lastSend - 30;
    uint32_t seconds = 7;
    Advance(60);
    // At exactly 60 seconds the session is not idle (the limit must be exceeded), and the output
    // is left at 7 because it is written only when the session is idle.
    EXPECT_FALSE(session.IsConnectionIdle(&seconds));
    EXPECT_EQ(seconds, 7u);
    Advance(1);
    EXPECT_TRUE(session.IsConnectionIdle(&seconds));
    EXPECT_EQ(seconds, 61u) << "counted from the later of last send and receive";
    // The output pointer may be omitted.
    EXPECT_TRUE(session.IsConnectionIdle());
}

TEST_F(KwNetworkTest, ConnectionLockWithoutABackendIsLeftFree)
{
    CKwNetwork session;
    // A non-null dummy that is never dereferenced; the failed call overwrites it with nullptr.
    CSessionConnectionBase* backend = reinterpret_cast<CSessionConnectionBase*>(1);
    CJyError error = session.GetSessionConnLock(backend);
    EXPECT_EQ(Win32(error), 13);
    EXPECT_NE(error.AsString().find("Connection is in invalid state"), std::string::npos);
    EXPECT_EQ(backend, nullptr);

    bool taken = false;
    // Another thread can enter the lock, which shows the failed call did not leave it held.
    std::thread other([&] { taken = session.m_connLock->enter(false); if (taken) session.m_connLock->leave(); });
    other.join();
    EXPECT_TRUE(taken);

    error = session.GetSessionConnTryLock(backend);
    EXPECT_EQ(Win32(error), 13);
}

TEST_F(KwNetworkTest, ConnectionLockWithABackendIsHeldUntilReleased)
{
    FakeBackend::Record record;
    // The session takes the backend, and the lock call hands out that same backend pointer.
    CKwNetwork session(new FakeBackend(record));
    CSessionConnectionBase* backend = nullptr;
    ASSERT_FALSE(session.GetSessionConnLock(backend).IsError());
    EXPECT_EQ(backend, session.m_backend);

    CJyError busy;
    // The try-lock is made from another thread while this thread still holds the lock, and it
    // fails with 774.
    std::thread other([&] {
        CSessionConnectionBase* ignored = nullptr;
        busy = session.GetSessionConnTryLock(ignored);
    });
    other.join();
    EXPECT_EQ(Win32(busy), 774);
    EXPECT_NE(busy.AsString().find("Failed to acquire lock to get the Connection"), std::string::npos);

    EXPECT_FALSE(session.ReleaseSessionConn().IsError());
    CJyError free;
    // After the release, another thread's try-lock succeeds; it releases again so the lock is free
    // when the session goes.
    std::thread again([&] {
        CSessionConnectionBase* got = nullptr;
        free = session.GetSessionConnTryLock(got);
        if (!free.IsError())
            session.ReleaseSessionConn();
    });
    again.join();
    EXPECT_FALSE(free.IsError());
    session.m_state = CKwNetwork::CLOSED;
}

TEST_F(KwNetworkTest, AnAcceptedBackendMakesTheSessionAuthenticating)
{
    FakeBackend::Record record;
    {
        CKwNetwork session(new FakeBackend(record));
        // A session built around a backend starts in AUTHENTICATING, and the backend is given the
        // session's m_lastEvent to record into.
        EXPECT_EQ(session.m_state, CKwNetwork::AUTHENTICATING);
        EXPECT_EQ(record.container, &session.m_lastEvent);
        session.setJobId(77);
        EXPECT_EQ(session.m_jobId, 77);
        // setJobId passes the job id on to the backend as well as keeping it.
        EXPECT_EQ(record.jobId, 77);
        EXPECT_FALSE(session.IsConnected()) << "only LISTENING and ATTACHED count as connected";
    }
    // The session owns the backend: destroying it disconnects the live connection once and deletes
    // the backend once.
    EXPECT_EQ(record.disconnects, 1) << "a live connection is closed when the session goes";
    EXPECT_EQ(record.deleted, 1);
}

TEST_F(KwNetworkTest, CopyConstructionMovesTheConnection)
{
    SetNumber("Session", "Idle_Disconnect_sec", 60);
    FakeBackend::Record record;
    // Held by a unique_ptr so the source can be destroyed partway through, after the copy.
    auto source = std::make_unique<CKwNetwork>(new FakeBackend(record));
    EXPECT_EQ(source->m_patched->idleDisconnectSec, 60u);
    source->m_state = CKwNetwork::ATTACHED;
    source->m_remoteHostName = "hostA";
    source->m_negotiatedVersion = 4099;
    source->m_idleCallTimeOut = 900;
    source->m_nsClientName = "ns";

    // Copy construction moves the connection: the source becomes CLOSED with no backend, and the
    // copy keeps the state, names, negotiated version and idle-call time-out.
    CKwNetwork copy(*source);
    EXPECT_EQ(source->m_state, CKwNetwork::CLOSED);
    EXPECT_EQ(source->m_backend, nullptr);
    EXPECT_FALSE(source->IsConnected());
    EXPECT_TRUE(copy.IsConnected());
    EXPECT_EQ(copy.m_remoteHostName, "hostA");
    EXPECT_EQ(copy.m_negotiatedVersion, 4099u);
    EXPECT_EQ(copy.m_idleCallTimeOut, 900u);
    // Not carried over: the management server's client name, the statistics object and the
    // settings-derived idle-disconnect time.
    EXPECT_TRUE(copy.m_nsClientName.empty());
    EXPECT_EQ(copy.m_stats, nullptr);
    EXPECT_EQ(copy.m_patched->idleDisconnectSec, 0u) << "the copy has read no settings";
    EXPECT_EQ(record.container, &copy.m_lastEvent) << "the back-end records into its new owner";

    source.reset();
    EXPECT_EQ(record.deleted, 0) << "destroying the source leaves the moved connection alone";
    EXPECT_TRUE(copy.IsConnected());
}

TEST_F(KwNetworkTest, AssignmentMovesTheConnectionAndKeepsTheTargetsExtension)
{
    SetNumber("Session", "Idle_Disconnect_sec", 60);
    FakeBackend::Record record;
    CKwNetwork source(new FakeBackend(record));
    source.m_state = CKwNetwork::ATTACHED;
    source.m_remoteClientName = "client1";
    source.m_patched->idleDisconnectSec = 5;
    source.m_xmlDataFormat = 2;
    // The TLS record is a shared_ptr, so after assignment both sessions point to the same
    // certificate object.
    source.m_tlsPeer = std::make_shared<CCC_Cert>();

    CKwNetwork target;
    target.m_idleCallTimeOut = 42;
    // Assignment moves the connection and names, but the target keeps its own idle-disconnect time
    // of 60 (not the source's 5), its idle-call time-out of 42 and its XML data format of 1.
    target = source;
    EXPECT_EQ(source.m_state, CKwNetwork::CLOSED);
    EXPECT_EQ(source.m_backend, nullptr);
    EXPECT_TRUE(target.IsConnected());
    EXPECT_EQ(target.m_remoteClientName, "client1");
    EXPECT_EQ(target.m_patched->idleDisconnectSec, 60u);
    EXPECT_EQ(target.m_idleCallTimeOut, 42u);
    EXPECT_EQ(target.m_xmlDataFormat, 1);
    EXPECT_EQ(target.m_tlsPeer, source.m_tlsPeer) << "TLS records are shared";

    FakeBackend::Record second;
    CKwNetwork another(new FakeBackend(second));
    another.m_state = CKwNetwork::ATTACHED;
    // Assigning a second connection into the target deletes the backend it held, while the newly
    // moved one stays alive.
    target = another;
    EXPECT_EQ(record.deleted, 1) << "a back-end still held by the target is not leaked";
    EXPECT_EQ(second.deleted, 0);
}

TEST_F(KwNetworkTest, ResetRestoresTheProtocolValuesAndKeepsTheNames)
{
    FakeBackend::Record record;
    // A backend created as not connected, so Reset deletes it without disconnecting it.
    CKwNetwork session(new FakeBackend(record, false));
    session.m_state = CKwNetwork::ATTACHED;
    session.m_negotiatedVersion = 4098;
    session.m_negotiatedMaxData = 1000;
    session.m_xmlMode = true;
    session.m_compressionEnabled = false;
    session.m_sessionMode = 1;
    session.m_remoteProcessId = 12;
    session.m_remoteHostName = "hostA";
    session.m_cacheVars = new CNetworkCacheVars;
    session.m_cacheVars->scratch = new char[524];
    // Reset returns the session to INIT, deletes the backend, restores the protocol values and
    // clears the cache variables, but keeps the remote host name.
    session.Reset();
    EXPECT_EQ(session.m_state, CKwNetwork::INIT);
    EXPECT_EQ(session.m_backend, nullptr);
    EXPECT_EQ(record.deleted, 1);
    EXPECT_EQ(record.disconnects, 0) << "a back-end that is no longer connected is not aborted";
    EXPECT_EQ(session.m_negotiatedVersion, 0u);
    EXPECT_EQ(session.m_negotiatedMaxData, 0u);
    EXPECT_FALSE(session.m_xmlMode);
    EXPECT_TRUE(session.m_compressionEnabled);
    EXPECT_EQ(session.m_sessionMode, 0);
    EXPECT_EQ(session.m_remoteProcessId, 0u);
    EXPECT_EQ(session.m_cacheVars, nullptr);
    EXPECT_EQ(session.m_remoteHostName, "hostA");
}

TEST_F(KwNetworkTest, SetConnectionParamsNeedsAnOpenConnection)
{
    CKwNetwork idle;
    CJyError error = idle.SetConnectionParams();
    EXPECT_EQ(Win32(error), 774);
    // A new session is in INIT, and the message prints that state as 2.
    EXPECT_NE(error.AsString().find("Not in current state for set-options. Current state is: 2"), std::string::npos);

    FakeBackend::Record record;
    CKwNetwork session(new FakeBackend(record));
    session.m_state = CKwNetwork::ATTACHED;
    error = session.SetConnectionParams();
    // With an attached backend the options do reach the backend once; the fake refuses them, and
    // its text is carried into the returned error.
    EXPECT_EQ(record.setParams, 1);
    EXPECT_NE(error.AsString().find("options refused"), std::string::npos);
}

TEST_F(KwNetworkTest, ConnectionDescription)
{
    CKwNetwork fresh;
    // Layout: client/host/SockIP(address)/address:v4port/v6port(service) process(pid:tid); a new
    // session fills in "Unknown", empty names and zeros.
    EXPECT_EQ(fresh.GetConnectionStr(), "//SockIP(Unknown)/:0/0 (0:0)");

    FakeBackend::Record record;
    CKwNetwork session(new FakeBackend(record));
    session.m_remoteClientName = "client1";
    session.m_remoteHostName = "hostA";
    session.m_patched->remoteAddress = "10.0.0.5";
    session.m_remotePort = CSessionPort(8400, 8400);
    session.m_remoteProcessName = "kwsvc";
    session.m_remoteProcessId = 4711;
    session.m_remoteThreadId = 0x7f3a2b10;
    // The thread id 0x7f3a2b10 is printed as lowercase hexadecimal without a prefix, and the
    // process id in decimal.
    EXPECT_EQ(session.GetConnectionStr(), "client1/hostA/SockIP(10.0.0.5)/10.0.0.5:8400/8400 kwsvc(4711:7f3a2b10)");
    session.m_remoteServiceName = "RecallService";
    EXPECT_EQ(session.GetConnectionStr(),
              "client1/hostA/SockIP(10.0.0.5)/10.0.0.5:8400/8400(RecallService) kwsvc(4711:7f3a2b10)");
    // Two descriptions were built, yet the peer name was fetched once, so the first result is
    // kept.
    EXPECT_EQ(record.peerNameCalls, 1) << "the peer name is asked for once";

    FakeBackend::Record nameless;
    // A backend whose peer name is empty leaves the description the same as for a session with no
    // backend.
    CKwNetwork unnamed(new FakeBackend(nameless, true, ""));
    EXPECT_EQ(unnamed.GetConnectionStr(), "//SockIP(Unknown)/:0/0 (0:0)");
    session.m_state = unnamed.m_state = CKwNetwork::CLOSED;
}

TEST_F(KwNetworkTest, DemanglingAHostName)
{
    struct Case {
        const char* mangled;
        const char* host;
        const char* client;
        uint32_t v4;
        uint32_t v6;
    };
    // "host*client*port": a missing port gives 0 and 0; 70000 does not fit a port, so the given 5
    // and 6 stay; in "8400*8402" both ports come out 8400.
    const Case cases[] = {
        {"host1*client1*8400", "host1", "client1", 8400, 8400},
        {"host1*client1", "host1", "client1", 0, 0},
        {"host1*client1*70000", "host1", "client1", 5, 6},
        {"host1*client1*8400*8402", "host1", "client1", 8400, 8400},
    };
    for (const Case& c : cases) {
        std::string host;
        std::string client;
        CSessionPort port(5, 6);
        port.type = CSessionPort::SESS_UNKNOWN;
        ASSERT_FALSE(CKwNetwork::DemangleHostNameToComps(c.mangled, &host, &client, &port, nullptr).IsError())
            << c.mangled;
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(client, c.client);
        // The type is set to TCP in every case, even though it started as SESS_UNKNOWN.
        EXPECT_EQ(port.type, CSessionPort::SESS_TCP) << c.mangled;
        EXPECT_EQ(port.ipv4Port, c.v4) << c.mangled;
        EXPECT_EQ(port.ipv6Port, c.v6) << c.mangled;
    }
    // Each output pointer may be null when only validation is wanted.
    EXPECT_FALSE(CKwNetwork::DemangleHostNameToComps("h*c*1", nullptr, nullptr, nullptr, nullptr).IsError());
}

TEST_F(KwNetworkTest, DemanglingRefusesNamesWithoutAClient)
{
    KwLastMsgContainer container;
    container.remoteHost = "hostZ";
    // A name without a '*' separator is refused with code 87, and an event is recorded into the
    // container that was passed.
    CJyError error = CKwNetwork::DemangleHostNameToComps("host1", nullptr, nullptr, nullptr, &container);
    EXPECT_EQ(Win32(error), 87);
    EXPECT_NE(error.AsString().find("Invalid mangled host name:[host1] passed. Please use mangled host name."),
              std::string::npos);
    LastEvent event = EventOf(container);
    EXPECT_EQ(event.id, 0x09000056u);
    EXPECT_EQ(event.firstNumber, 0x0900000Du);

    // An empty host before the first '*' is refused with the same code.
    error = CKwNetwork::DemangleHostNameToComps("*client1*8400", nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(Win32(error), 87);
    error = CKwNetwork::DemangleHostNameToComps(nullptr, nullptr, nullptr, nullptr, &container);
    EXPECT_EQ(Win32(error), 87);
    EXPECT_NE(error.AsString().find("Null mangled name"), std::string::npos);
}

TEST_F(KwNetworkTest, ProtocolVersionAndServicePackBeforeThePeerSentThem)
{
    CKwNetwork session;
    session.m_remoteHostName = "hostA";
    unsigned int version = 99;
    // A negotiated version of 0 means the peer has not sent one yet: the call fails with 774, sets
    // the output to 0 (it was 99), and records an event in the session's m_lastEvent.
    CJyError error = session.GetProtocolVersion(version);
    EXPECT_EQ(Win32(error), 774);
    EXPECT_NE(error.AsString().find("Negotiated protocol is in invalid state"), std::string::npos);
    EXPECT_EQ(version, 0u);
    LastEvent event = EventOf(session.m_lastEvent);
    EXPECT_EQ(event.id, 0x09000056u);
    EXPECT_EQ(event.firstNumber, 0x09000001u);

    session.m_negotiatedVersion = 4098;
    EXPECT_FALSE(session.GetProtocolVersion(version).IsError());
    EXPECT_EQ(version, 4098u);

    int pack = 0;
    // A service pack of -1 means the peer sent none; the output is still set to -1 along with the
    // error.
    error = session.GetRemoteServicePackVersion(pack);
    EXPECT_EQ(pack, -1);
    EXPECT_NE(error.AsString().find("Peer didn't send service pack information"), std::string::npos);
    session.m_patched->remoteServicePack = 3;
    EXPECT_FALSE(session.GetRemoteServicePackVersion(pack).IsError());
    EXPECT_EQ(pack, 3);
}

TEST_F(KwNetworkTest, ThePeerIsTheManagementServerByNameOrByCertificate)
{
    SetString("NexServe", "sNSCLIENTNAME", "nsclient");
    SetString("NexServe", "sNSGUID", "guid-ns");
    // Built after both NexServe settings are written, so it reads "nsclient" as the management
    // server's client name.
    CKwNetwork session;
    session.m_negotiatedVersion = 4097;
    session.m_remoteClientName = "nsclient";
    // Without a secured peer, matching the configured client name is enough, and the platform type
    // reported is 1.
    EXPECT_TRUE(session.IsPeerNS());
    EXPECT_EQ(session.GetRemotePlatformType(), 1);

    // Once the peer wants SSL, the name no longer counts: a certificate whose given name and
    // issuer surname both equal the configured GUID is needed, and the platform type becomes 4.
    session.m_peerWantsSSL = true;
    EXPECT_FALSE(session.IsPeerNS()) << "a secured peer without a certificate is not the server";
    EXPECT_EQ(session.GetRemotePlatformType(), 4);
    auto cert = std::make_shared<CCC_Cert>();
    cert->given_name = "guid-ns";
    cert->issuer_surname = "guid-ns";
    cert->unique_id = 17;
    session.m_tlsPeer = cert;
    EXPECT_TRUE(session.IsPeerNS());
    // The client ID is the certificate's unique id only while the peer counts as the management
    // server; otherwise it is 0.
    EXPECT_EQ(session.GetRemoteClientID(), 17);

    cert->given_name = "guid-other";
    cert->issuer_surname = "guid-other";
    EXPECT_FALSE(session.IsPeerNS());
    EXPECT_EQ(session.GetRemoteClientID(), 0);

    session.m_peerWantsSSL = false;
    session.m_remoteClientName.clear();
    session.m_nsClientName.clear();
    EXPECT_FALSE(session.IsPeerNS()) << "two empty names are no match";
}

TEST_F(KwNetworkTest, PeerNameAndDebugRecord)
{
    CKwNetwork alone;
    CJyString name;
    CJyError error = alone.GetPeerNameFromConnection(name);
    // Without a backend, reading the peer name from the connection fails, while GetPeerName
    // succeeds with an empty name.
    EXPECT_TRUE(error.IsError());
    EXPECT_NE(error.AsString().find("This object does not have a valid connection object"), std::string::npos);
    EXPECT_FALSE(alone.GetPeerName(name).IsError());
    EXPECT_STREQ(name.c_str(), "");
    EXPECT_EQ(Win32(alone.GetConnectionInfo(nullptr)), 774);

    FakeBackend::Record record;
    CKwNetwork session(new FakeBackend(record));
    ASSERT_FALSE(session.GetPeerName(name).IsError());
    // The fake's peer address is returned and also stored as the remote host name.
    EXPECT_STREQ(name.c_str(), "10.0.0.5");
    EXPECT_EQ(session.m_remoteHostName, "10.0.0.5");
    ASSERT_FALSE(session.GetPeerNameFromConnection(name).IsError());
    session.m_remoteClientName = "client1";
    session.GetRemoteClientName(name);
    EXPECT_STREQ(name.c_str(), "client1");

    NN_SESSION_DEBUG_INFO info{};
    session.m_remoteProcessId = 4;
    ASSERT_FALSE(session.GetConnectionInfo(&info).IsError());
    EXPECT_EQ(info.remoteHost, "10.0.0.5");
    EXPECT_EQ(info.remoteClient, "client1");
    EXPECT_EQ(info.remoteProcessId, 4u);
    // The debug record copies the host, client and process id, and the last-send time of 1000000
    // set at construction.
    EXPECT_EQ(info.lastSend, 1000000u);
    session.m_state = CKwNetwork::CLOSED;
}

TEST_F(KwNetworkTest, ClientIdentity)
{
    CKwNetwork session;
    std::string client;
    std::string host;
    // With no local client name and no negotiated version, the call reports that the host name
    // could not be read from the registry.
    CJyError error = session.GuessClientIdentity(&client, &host, nullptr);
    EXPECT_NE(error.AsString().find("Couldn't retrieve my hostname from registry"), std::string::npos);

    session.m_localClientName = "local1";
    session.m_negotiatedVersion = 4099;
    // A session with negotiated version 4099 presents its own local client name.
    ASSERT_FALSE(session.GuessClientIdentity(&client, &host, nullptr).IsError());
    EXPECT_EQ(client, "local1");

    session.m_negotiatedVersion = 4097;
    SetString("~", "sPhysicalNodeName", "phys1");
    // With version 4097 the machine's physical node name is presented, or, when nPLATTYPE is 1,
    // the management server's client name.
    ASSERT_FALSE(session.GuessClientIdentity(&client, nullptr, nullptr).IsError());
    EXPECT_EQ(client, "phys1") << "an unsecured session presents the machine's name";
    SetNumber("Base", "nPLATTYPE", 1);
    SetString("NexServe", "sNSCLIENTNAME", "ns1");
    ASSERT_FALSE(session.GuessClientIdentity(&client, nullptr, nullptr).IsError());
    EXPECT_EQ(client, "ns1") << "on the management server, its client name";

    std::string password = "untouched";
    SetNumber("Base", "nPLATTYPE", 0);
    // A password is asked for but none is stored: the call fails and leaves the caller's string as
    // it was.
    error = session.GuessClientIdentity(&client, nullptr, &password);
    EXPECT_NE(error.AsString().find("Couldn't retrieve network password from registry"), std::string::npos);
    EXPECT_EQ(password, "untouched");
}

TEST_F(KwNetworkTest, TheLastEventContainerIsHandedOut)
{
    CKwNetwork session;
    CJyError error = session.GetEvMsgContainer(nullptr);
    EXPECT_EQ(Win32(error), 87);
    EXPECT_NE(error.AsString().find("Input container is empty"), std::string::npos);
    KwLastMsgContainer* container = nullptr;
    ASSERT_FALSE(session.GetEvMsgContainer(&container).IsError());
    // The container handed out is the session's own m_lastEvent, not a copy.
    EXPECT_EQ(container, &session.m_lastEvent);
}

TEST(KWNPatchedMembersTest, CopyKeepsTheNumbersAndAssignmentNothing)
{
    KWNPatchedMembers source;
    source.remoteAddress = "10.0.0.5";
    source.peerName = "10.0.0.5";
    source.remoteServicePack = 4;
    source.idleDisconnectSec = 60;
    source.testMessageSec = 30;
    source.connectHost = "h*c*1";

    // Copy construction keeps only the numeric members (service pack and the two second counts);
    // the address, peer name and connect host come out empty.
    KWNPatchedMembers copy(source);
    EXPECT_EQ(copy.remoteServicePack, 4);
    EXPECT_EQ(copy.idleDisconnectSec, 60u);
    EXPECT_EQ(copy.testMessageSec, 30u);
    EXPECT_TRUE(copy.remoteAddress.empty());
    EXPECT_STREQ(copy.peerName.c_str(), "");
    EXPECT_TRUE(copy.connectHost.empty());

    KWNPatchedMembers target;
    // Assignment copies nothing: the target keeps its defaults of -1 and 0.
    target = source;
    EXPECT_EQ(target.remoteServicePack, -1);
    EXPECT_EQ(target.idleDisconnectSec, 0u);
    EXPECT_TRUE(target.remoteAddress.empty());
}

}  // namespace kw_network_test
