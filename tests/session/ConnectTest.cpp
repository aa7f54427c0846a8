// Connecting a session to the loopback session peer, which answers with our own accepting side:
// the negotiation both ways, the process information, the message to the communications daemon,
// the management-server host, the refusals before any socket, the certificate wait of a service
// process, and the failures that leave the session FAILED.
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/ChildRun.h"
#include "common/TempFolder.h"
#include "firewall/KwFwError.h"
#include "certs/CertFixture.h"
#include "certs/KwClntCertStore.h"
#include "certs/KwClntCertStore_C.h"
#include "peers/session/SessionPeer.h"
#include "session/SessionFixture.h"
#include "xdrgen/KwSession.h"

namespace connect_test {

using sessionpeer::Accepted;
using sessionpeer::PeerOptions;
using sessionpeer::SessionPeer;

// Long enough that only a real hang would run it out; tests meant to time out pass small values
// instead.
constexpr int kHangGuard = 120;

// A substring search in the error's full text, so checks hold whatever detail surrounds the
// phrase.
bool Contains(const CJyError& error, const char* text)
{
    return error.AsString().find(text) != std::string::npos;
}

class ConnectTest : public kwtest::SessionFixture {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        // Straight to the peer, never through a tunnel daemon; listeners on loopback only.
        SetString("Firewall", "nCLNT_FORCE_TUNNEL", "0");
        SetString("Firewall", "nCLNT_AUTO_TUNNEL", "0");
        SetString("Session", "useLocalInterfaces", "1");
        // The first debug log a process opens learns the process's name and id, which the
        // process information carries.
        EvDebug log;
        log.initialize("ConnectTest", 0, m_logs.path().c_str(), false);
    }

    // A client set up as the attach steps leave it, aimed at port.
    static std::unique_ptr<CKwNetwork> Client(const CSessionPort& port)
    {
        // Returned as a unique_ptr so tests can reset or replace the client partway through.
        std::unique_ptr<CKwNetwork> client(new CKwNetwork());
        client->m_state = CKwNetwork::AUTHENTICATING;
        client->m_remotePort = port;
        // A zero host-name port keeps the connect off the daemon's own port; the raw-message test
        // sets it to the peer's port to take that path.
        client->m_hostNamePort = CSessionPort(0, 0);
        // The loopback peer listens on local interfaces only, as the fixture's useLocalInterfaces
        // setting asks.
        client->m_patched->connectHost = "127.0.0.1";
        // Together with the two firewall settings in SetUp, this keeps every connect direct.
        client->m_bypassFirewall = true;
        return client;
    }

    // Starts a peer on a thread; the test fails when it cannot listen.
    static std::unique_ptr<SessionPeer> Peer(PeerOptions options)
    {
        // A static helper that returns a value cannot use ASSERT, so a listening failure is
        // reported with EXPECT and the peer is returned anyway.
        std::unique_ptr<SessionPeer> peer(new SessionPeer(std::move(options)));
        CJyError error = peer->Start();
        EXPECT_FALSE(error.IsError()) << error.AsString();
        return peer;
    }

    kwtest::TempFolder m_logs;
};

TEST_F(ConnectTest, BothSidesNegotiateTheOwnValuesAndLearnEachOther)
{
    PeerOptions options;
    options.service = "svc";
    // A peer that offers more does not raise what this side speaks.
    options.ownVersion = 5000;
    options.ownMaxData = 1000000;
    std::unique_ptr<SessionPeer> peer = Peer(options);
    std::unique_ptr<CKwNetwork> client = Client(peer->Port());
    client->m_jobId = 77;
    // Both values travel to the accepting side and come back in its record as jobId 77 and "user
    // data".
    client->m_peerUserData = "user data";

    bool timedOut = true;
    CJyError error = client->GetConnection(kHangGuard, timedOut);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(CKwNetwork::AUTHENTICATING, client->m_state);
    EXPECT_NE(nullptr, client->m_backend);
    // Worked: this side speaks 4099 and 65512, the peer offers 5000 and 1000000, and the session
    // settles on 4099 and 65512, the same pair the peer records below.
    EXPECT_EQ(4099u, client->m_negotiatedVersion);
    EXPECT_EQ(65512u, client->m_negotiatedMaxData);
    EXPECT_TRUE(client->m_xmlMode);
    // Client and peer run in this one process, so each sees the other's process id as getpid();
    // the assert makes sure the debug log learned that id.
    ASSERT_EQ(getpid(), EvDebug::getProcessId());
    EXPECT_EQ(static_cast<uint32_t>(EvDebug::getProcessId()), client->m_remoteProcessId);
    EXPECT_NE(0u, client->m_remoteThreadId);
    // The process name arrives cut to its first 64 characters.
    EXPECT_EQ(std::string(EvDebug::getProcessName()).substr(0, 64), client->m_remoteProcessName);
    // A typed peer names the service it listens for.
    EXPECT_EQ("svc", client->m_remoteServiceName);

    std::vector<Accepted> records = peer->WaitForConnections(1);
    ASSERT_EQ(1u, records.size());
    const Accepted& record = records[0];
    EXPECT_EQ("", record.error);
    EXPECT_EQ(4, record.peerType);
    EXPECT_EQ(4, record.peerPlatformType);
    EXPECT_EQ(4099u, record.negotiatedVersion);
    EXPECT_EQ(65512u, record.negotiatedMaxData);
    EXPECT_TRUE(record.xmlMode);
    EXPECT_EQ(static_cast<uint32_t>(EvDebug::getProcessId()), record.remoteProcessId);
    EXPECT_EQ(client->m_remoteProcessName, record.remoteProcessName);
    EXPECT_NE(0u, record.remoteThreadId);
    // The client names no service, so the accepting side records an empty one while the client
    // learned "svc".
    EXPECT_EQ("", record.remoteServiceName);
    EXPECT_EQ(77, record.jobId);
    EXPECT_EQ("user data", record.userData);
}

TEST_F(ConnectTest, ThePeersVersionChoosesTheModeAndTheDataFormat)
{
    struct Case {
        uint32_t peerVersion;
        bool clientTyped;
        // Session/nXMLDataFormat, set from its case on (the cases without it come first).
        const char* xmlDataFormat;
        bool typed;
        int dataFormat;
        const char* serviceName;
    };
    // Worked through: 4097 keeps format 1; 4098 without the setting drops it to 0; 4098 with
    // nXMLDataFormat "2" takes 2; a session already typed at 4098 keeps its 1 despite the setting;
    // 14 stays XDR with format 1 and learns no service name.
    const Case cases[] = {
        {4097, false, nullptr, true, 1, "svc"},
        {4098, false, nullptr, true, 0, "svc"},
        {4098, false, "2", true, 2, "svc"},
        // A session already typed keeps its format.
        {4098, true, "2", true, 1, "svc"},
        {14, false, nullptr, false, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peerVersion);
        // The setting is never removed, so once the third case writes "2" the later cases run with
        // it too.
        if (c.xmlDataFormat != nullptr)
            SetString("Session", "nXMLDataFormat", c.xmlDataFormat);
        PeerOptions options;
        options.service = "svc";
        options.ownVersion = c.peerVersion;
        std::unique_ptr<SessionPeer> peer = Peer(options);
        std::unique_ptr<CKwNetwork> client = Client(peer->Port());
        client->m_xmlMode = c.clientTyped;
        // Every case starts from format 1, so any change seen comes from the connect.
        client->m_xmlDataFormat = 1;
        bool timedOut = false;
        CJyError error = client->GetConnection(kHangGuard, timedOut);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(c.peerVersion, client->m_negotiatedVersion);
        EXPECT_EQ(c.typed, client->m_xmlMode);
        EXPECT_EQ(c.dataFormat, client->m_xmlDataFormat);
        EXPECT_EQ(c.serviceName, client->m_remoteServiceName);
        EXPECT_EQ(static_cast<uint32_t>(EvDebug::getProcessId()), client->m_remoteProcessId);
        std::vector<Accepted> records = peer->WaitForConnections(1);
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ("", records[0].error);
        EXPECT_EQ(c.typed, records[0].xmlMode);
        EXPECT_EQ(static_cast<uint32_t>(EvDebug::getProcessId()), records[0].remoteProcessId);
        // Client and peer are gone before the next case starts a new listener.
        client.reset();
        peer.reset();
    }
}

// Version 4096 is the last below the typed handshake, but no header of any later message may carry
// it: the peer's process information is refused, after the negotiation kept the XDR form.
TEST_F(ConnectTest, APeerOf4096KeepsTheXdrForm)
{
    PeerOptions options;
    options.ownVersion = 4096;
    std::unique_ptr<SessionPeer> peer = Peer(options);
    std::unique_ptr<CKwNetwork> client = Client(peer->Port());
    bool timedOut = false;
    CJyError error = client->GetConnection(kHangGuard, timedOut);
    EXPECT_TRUE(Contains(error, "Bad version (4096)")) << error.AsString();
    EXPECT_EQ(4096u, client->m_negotiatedVersion);
    EXPECT_FALSE(client->m_xmlMode);
    // The data format keeps its starting 1, as in the XDR case of the previous test.
    EXPECT_EQ(1, client->m_xmlDataFormat);
    EXPECT_EQ(CKwNetwork::FAILED, client->m_state);
    std::vector<Accepted> records = peer->WaitForConnections(1);
    ASSERT_EQ(1u, records.size());
    EXPECT_FALSE(records[0].xmlMode);
    // Both sides report the bad version, so the refusal is checked from each end.
    EXPECT_NE(std::string::npos, records[0].error.find("Bad version (4096)")) << records[0].error;
}

TEST_F(ConnectTest, TheDaemonsOwnPortFirstGetsTheRawMessage)
{
    for (bool raw : {false, true}) {
        SCOPED_TRACE(raw);
        PeerOptions options;
        options.beforeReply = [](CKwNetwork& session, Accepted& record) {
            // The peer reads the first 56 bytes raw before replying, which is where the daemon
            // message lands when the connect goes to the daemon's own port.
            return sessionpeer::TakeRawBytes(session, 56, record.rawBytes);
        };
        std::unique_ptr<SessionPeer> peer = Peer(options);
        std::unique_ptr<CKwNetwork> client = Client(peer->Port());
        // Pointing the host-name port at the peer makes the connect send its daemon message there
        // first.
        client->m_hostNamePort = peer->Port();
        client->m_rawDaemonOption = raw;
        bool timedOut = false;
        CJyError error = client->GetConnection(kHangGuard, timedOut);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        std::vector<Accepted> records = peer->WaitForConnections(1);
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ("", records[0].error);
        // The expected bytes are 56 zeros with the 16-byte head copied over the start and byte 47
        // set to 1; between the two runs only the last head byte differs, 0xFF with the raw option
        // and 0x0F without.
        std::string expected(56, '\0');
        const unsigned char kind = raw ? 0xFF : 0x0F;
        const unsigned char head[16] = {0, 0, 0, 0x38, 0, 0, 0, 0x10, 0, 0, 0, 0x10, 0, 0, 0, kind};
        memcpy(&expected[0], head, sizeof head);
        expected[47] = 1;
        EXPECT_EQ(expected, records[0].rawBytes);
    }
}

TEST_F(ConnectTest, AForkedPeerRecordsItsServiceInTheSameInstance)
{
    // Forking needs a process with no other threads, hence a fresh process for this case.
    KW_CASE_IN_FRESH_PROCESS();
    // The peer process is forked before this test starts any thread.
    PeerOptions options;
    options.service = "forked";
    SessionPeer peer(options);
    CJyError error = peer.StartProcess();
    ASSERT_FALSE(error.IsError()) << error.AsString();
    KWPlatformInfo info(0, 0);
    unsigned long recorded = 0;
    // The forked peer's listener writes its port under Runtime/forked_v4 in the instance this
    // process reads.
    ASSERT_TRUE(info.getNumber("Runtime", "forked_v4", &recorded));
    EXPECT_EQ(peer.Port().ipv4Port, recorded);

    // Connecting by the recorded number, not by peer.Port(), shows the record alone is enough to
    // reach the peer.
    CSessionPort port(static_cast<uint32_t>(recorded), 0);
    std::unique_ptr<CKwNetwork> client = Client(port);
    bool timedOut = false;
    error = client->GetConnection(kHangGuard, timedOut);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ("forked", client->m_remoteServiceName);
    client.reset();
    // Stop returns an empty string when the process ends without error.
    EXPECT_EQ(peer.Stop(), "");
    // The peer's listening session took its record with it.
    EXPECT_FALSE(info.getNumber("Runtime", "forked_v4", &recorded));
}

TEST_F(ConnectTest, TheManagementServerIsReachedThroughItsConfiguredHost)
{
    std::unique_ptr<SessionPeer> peer = Peer(PeerOptions());
    // Set after the peer starts and before the client is built; only the client's connect reads
    // it.
    SetString("NexServe", "sNSHOSTNAME", "127.0.0.1");
    std::unique_ptr<CKwNetwork> client = Client(peer->Port());
    // The host the attach was given cannot be reached; the configured one can.
    client->m_patched->connectHost = "no-such-host.invalid";
    client->m_remoteClientName = "NexServeClient";
    // The two names differ only in letter case.
    client->m_nsClientName = "nexserveCLIENT";
    bool timedOut = false;
    CJyError error = client->GetConnection(kHangGuard, timedOut);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    // One accepted connection proves the connect went to the configured 127.0.0.1.
    EXPECT_EQ(1u, peer->WaitForConnections(1).size());
}

TEST_F(ConnectTest, AnAbortInPlaceOfTheResponseFailsTheSession)
{
    PeerOptions options;
    options.reply = false;
    // With reply off, this hook is the whole of the peer's side: it reads the connection request
    // and answers with an abort instead of a response.
    options.beforeReply = [](CKwNetwork& session, Accepted& record) {
        unsigned long type = KWS_PM_CONNECTION_REQ;
        kwsDatabuf_v2 body;
        bool timedOut = false;
        CJyError error = session.ReceiveXDRMessage(&type, &body, nullptr, 0, sessionpeer::kPeerTimeout, timedOut);
        (void)session.FreeReceivedMessage(static_cast<uint32_t>(type), &body);
        if (error.IsError())
            return error;
        record.received.push_back(static_cast<uint32_t>(type));
        kwsStatus status{};
        status.errtype = KWS_ERRTYPE_SESSION;
        status.errnum = 774;
        // The abort's status carries errnum 774 with close set to KWS_CLOSE_ABORT; the client only
        // has to show the abort text.
        status.close = KWS_CLOSE_ABORT;
        return session.AbortConnection(status, sessionpeer::kPeerTimeout, timedOut);
    };
    std::unique_ptr<SessionPeer> peer = Peer(options);
    std::unique_ptr<CKwNetwork> client = Client(peer->Port());
    bool timedOut = false;
    CJyError error = client->GetConnection(kHangGuard, timedOut);
    ASSERT_TRUE(error.IsError());
    EXPECT_TRUE(Contains(error, "Abort request message received")) << error.AsString();
    EXPECT_EQ(CKwNetwork::FAILED, client->m_state);
    EXPECT_EQ(nullptr, client->m_backend);
    std::vector<Accepted> records = peer->WaitForConnections(1);
    ASSERT_EQ(1u, records.size());
    // The peer got the request and nothing after it.
    EXPECT_EQ(std::vector<uint32_t>{KWS_PM_CONNECTION_REQ}, records[0].received);
}

TEST_F(ConnectTest, RefusalsBeforeAnyBackend)
{
    // The anti-chatter flag is checked first: the unknown port type is never reached.
    SetNumber("Session", "nChatterFlag", 1);
    // A NETBIOS port, which the errors below report as type [2].
    CSessionPort netbios(1, 0);
    netbios.type = CSessionPort::SESS_NETBIOS;
    std::unique_ptr<CKwNetwork> client = Client(netbios);
    client->m_antiChatter = true;
    bool timedOut = false;
    CJyError error = client->GetConnection(kHangGuard, timedOut);
    EXPECT_TRUE(Contains(error, "Failing connection as anti-chatter flag is set in the registry")) << error.AsString();
    EXPECT_EQ(nullptr, client->m_backend);
    // Refusals before any socket leave the state AUTHENTICATING, unlike the failed connect in the
    // next test.
    EXPECT_EQ(CKwNetwork::AUTHENTICATING, client->m_state);

    SetNumber("Session", "nChatterFlag", 0);
    // With the registry flag cleared, the same client passes the check, its m_antiChatter is
    // cleared, and the unknown port type fails it instead.
    error = client->GetConnection(kHangGuard, timedOut);
    EXPECT_TRUE(Contains(error, "Unknown port type [2]")) << error.AsString();
    EXPECT_FALSE(client->m_antiChatter);
    EXPECT_EQ(nullptr, client->m_backend);
    EXPECT_EQ(CKwNetwork::AUTHENTICATING, client->m_state);

    // Kind 4 is no port a blocking connect goes to, even one that a peer listens on.
    std::unique_ptr<SessionPeer> peer = Peer(PeerOptions());
    CSessionPort tcp2 = peer->Port();
    tcp2.type = CSessionPort::SESS_TCP2;
    client = Client(tcp2);
    // The host-name port points at a listening peer, yet the SESS_TCP2 type, reported as [4], is
    // refused first.
    client->m_hostNamePort = peer->Port();
    error = client->GetConnection(kHangGuard, timedOut);
    EXPECT_TRUE(Contains(error, "Unknown port type [4]")) << error.AsString();
    EXPECT_EQ(nullptr, client->m_backend);
    EXPECT_EQ(CKwNetwork::AUTHENTICATING, client->m_state);
}

TEST_F(ConnectTest, AFailedConnectLeavesTheSessionFailed)
{
    // A port bound but never listening refuses the connection.
    CKwNetwork listener;
    CSessionPort port(0, 0);
    ASSERT_FALSE(listener.Listen(nullptr, port, 1).IsError());
    // The port is copied after Listen has bound it, then Reset frees it, so nothing accepts there
    // when the client connects.
    CSessionPort closed = port;
    listener.Reset();
    std::unique_ptr<CKwNetwork> client = Client(closed);
    bool timedOut = false;
    CJyError error = client->GetConnection(kHangGuard, timedOut);
    EXPECT_TRUE(error.IsError());
    // A failure at the connect itself, unlike the refusals above, marks the session FAILED.
    EXPECT_EQ(CKwNetwork::FAILED, client->m_state);
    EXPECT_EQ(nullptr, client->m_backend);
}

// ---- The certificate wait of a service process

int64_t& WaitClock()
{
    // A fake clock in seconds, shared by the hooks below and set again in each SetUp.
    static int64_t now = 0;
    return now;
}
int& Sleeps()
{
    static int count = 0;
    return count;
}
int64_t ReadWaitClock()
{
    return WaitClock();
}
void SleepOnWaitClock(int milliseconds)
{
    ++Sleeps();
    // Milliseconds become whole seconds on the fake clock: a 5000 ms sleep moves it by 5, one
    // under 1000 ms not at all.
    WaitClock() += milliseconds / 1000;
}

class CertificateWaitTest : public ConnectTest {
protected:
    void SetUp() override
    {
        ConnectTest::SetUp();
        SetString("Base", "sConfigDir", m_config.path());
        KwClntCertStoreTest::resetConfigDir();
        cccClearCertCache();
        // The certificate wait applies only to a process marked as a service.
        markAsService();
        // Each test starts from the same clock value with no sleeps counted.
        WaitClock() = 5000000;
        Sleeps() = 0;
        // The previous hooks are saved here and put back in TearDown, sleep first, then clock.
        m_clock = KwnSetClockForTest(&ReadWaitClock);
        m_sleep = KwnSetSleepForTest(&SleepOnWaitClock);
    }
    void TearDown() override
    {
        KwnSetSleepForTest(m_sleep);
        KwnSetClockForTest(m_clock);
        cccClearCertCache();
        KwClntCertStoreTest::resetConfigDir();
        ConnectTest::TearDown();
    }

    // An authority of the per-client kind with one client pair.
    void PutClientAuthority()
    {
        // The authority's serial 17 names its folder, and the client pair, serial 7, is issued by
        // it.
        const std::string dir = m_config / "certificates/guid/17";
        ASSERT_TRUE(kwtest::MakeFolders(dir));
        certtest::CertFields authority;
        authority.serial = 17;
        authority.commonName = "Authority";
        authority.surname = "guid";
        authority.notAfter = "350101000000Z";
        authority.selfIssued = true;
        Write(dir + "/cacert.pem", certtest::MakeCertPem(authority));
        certtest::CertFields client;
        client.serial = 7;
        client.surname = "guid";
        client.issuerCommonName = "Authority";
        client.issuerSurname = "guid";
        client.issuerSerial = "17";
        Write(dir + "/7_cert.pem", certtest::MakeCertPem(client));
        Write(dir + "/7_key.pem", certtest::KeyPem(certtest::Key(1024), ""));
        // The store's timestamp is updated and the cache cleared once all three files are written.
        ccc_update_certs_timestamp(m_config.path().c_str());
        cccClearCertCache();
    }
    static void Write(const std::string& path, const std::string& text)
    {
        FILE* file = fopen(path.c_str(), "w");
        // An ASSERT in a void helper returns only from the helper; the calling test goes on.
        ASSERT_NE(nullptr, file);
        fwrite(text.data(), 1, text.size(), file);
        fclose(file);
    }

    kwtest::TempFolder m_config;
    KwnClockFn m_clock = nullptr;
    KwnSleepFn m_sleep = nullptr;
};

TEST_F(CertificateWaitTest, WithoutClientCertificatesTheWaitTimesOut)
{
    CSessionPort netbios(1, 0);
    netbios.type = CSessionPort::SESS_NETBIOS;
    std::unique_ptr<CKwNetwork> client = Client(netbios);
    bool timedOut = false;
    // A limit of 10 seconds on the fake clock.
    CJyError error = client->GetConnection(10, timedOut);
    ASSERT_TRUE(error.IsError());
    EXPECT_TRUE(Contains(error, "Timed out while waiting for certificates")) << error.AsString();
    // The time-out carries the same code as FXErrorUtil::ErrorInt with 1.
    EXPECT_EQ(FXErrorUtil::ErrorInt(FXLOC, 1).GetCode(), error.GetCode());
    EXPECT_TRUE(timedOut);
    // Checks at 0, 5 and 10 seconds: the third one fails the step.
    EXPECT_EQ(2, Sleeps());
    EXPECT_EQ(nullptr, client->m_backend);
    // The wait fails before any backend exists, so the state stays AUTHENTICATING.
    EXPECT_EQ(CKwNetwork::AUTHENTICATING, client->m_state);
}

TEST_F(CertificateWaitTest, ClientCertificatesEndTheWaitForTheWholeProcess)
{
    PutClientAuthority();
    CSessionPort netbios(1, 0);
    netbios.type = CSessionPort::SESS_NETBIOS;
    std::unique_ptr<CKwNetwork> client = Client(netbios);
    bool timedOut = true;
    // Starts true so the EXPECT_FALSE below proves the call cleared it.
    CJyError error = client->GetConnection(10, timedOut);
    // Past the wait, the port type is what fails.
    EXPECT_TRUE(Contains(error, "Unknown port type [2]")) << error.AsString();
    EXPECT_FALSE(timedOut);
    // No sleep at all: the first check already finds the client pair.
    EXPECT_EQ(0, Sleeps());

    // Later connects skip the wait even when the store has emptied.
    kwtest::RemoveTree(m_config / "certificates");
    ASSERT_FALSE(kwtest::PathExists(m_config / "certificates"));
    // The cache is cleared so the second connect cannot be satisfied by certificates remembered
    // from the first.
    cccClearCertCache();
    error = client->GetConnection(10, timedOut);
    EXPECT_TRUE(Contains(error, "Unknown port type [2]")) << error.AsString();
    // Still no sleep although the store is empty: the earlier find holds for the rest of the
    // process.
    EXPECT_EQ(0, Sleeps());
}

TEST_F(CertificateWaitTest, NoWaitInPreInstallModeOrWhileTheAntiChatterFlagIsSet)
{
    std::unique_ptr<CKwNetwork> client;
    CSessionPort netbios(1, 0);
    netbios.type = CSessionPort::SESS_NETBIOS;
    client = Client(netbios);
    // Pre-install mode skips the wait, and the port type fails at once.
    client->m_sessionMode = 1;
    bool timedOut = true;
    CJyError error = client->GetConnection(10, timedOut);
    EXPECT_TRUE(Contains(error, "Unknown port type [2]")) << error.AsString();
    EXPECT_EQ(0, Sleeps());

    // A process that ignores the anti-chatter flag connects while it is set, without the wait.
    CKwNetwork::SetIgnoreAntiChatterFlag();
    SetNumber("Session", "nChatterFlag", 1);
    client = Client(netbios);
    // Despite nChatterFlag 1 the connect gets as far as the port type, and the wait is skipped
    // too.
    error = client->GetConnection(10, timedOut);
    EXPECT_TRUE(Contains(error, "Unknown port type [2]")) << error.AsString();
    EXPECT_EQ(0, Sleeps());
}

// The asynchronous connect waits the same way, but only as long as its time-out allows.
void NoCallback(CJySocket socket, KwFwError, void*)
{
    // Any socket handed to the callback is closed.
    socket.Close();
}

TEST_F(CertificateWaitTest, TheAsynchronousConnectsWaitEndsAtItsTimeOutOrWithAClientAuthority)
{
    CSessionPort netbios(1, 0);
    netbios.type = CSessionPort::SESS_NETBIOS;
    std::unique_ptr<CKwNetwork> client = Client(netbios);
    CJyError error = client->GetConnectionAsync(10, &NoCallback, nullptr);
    // The asynchronous call reports the wait's time-out directly, with the same code and the same
    // two sleeps as the blocking one.
    ASSERT_TRUE(error.IsError());
    EXPECT_TRUE(Contains(error, "Timed out while waiting for certificates")) << error.AsString();
    EXPECT_EQ(FXErrorUtil::ErrorInt(FXLOC, 1).GetCode(), error.GetCode());
    EXPECT_EQ(2, Sleeps());
    EXPECT_EQ(nullptr, client->m_backend);
    EXPECT_EQ(CKwNetwork::AUTHENTICATING, client->m_state);

    // A per-client authority ends the wait at once; the port type is then what fails.
    PutClientAuthority();
    // The sleep count is reset so the second call's count stands alone.
    Sleeps() = 0;
    error = client->GetConnectionAsync(10, &NoCallback, nullptr);
    EXPECT_TRUE(Contains(error, "Unknown port type [2]")) << error.AsString();
    EXPECT_EQ(0, Sleeps());
}

TEST_F(CertificateWaitTest, TheManagementServerDoesNotWaitForClientCertificates)
{
    // Platform type 1, against the 4 used elsewhere; the wait is skipped without any certificates
    // written.
    SetNumber("Base", "nPLATTYPE", 1);
    CSessionPort netbios(1, 0);
    netbios.type = CSessionPort::SESS_NETBIOS;
    std::unique_ptr<CKwNetwork> client = Client(netbios);
    CJyError error = client->GetConnectionAsync(10, &NoCallback, nullptr);
    EXPECT_TRUE(Contains(error, "Unknown port type [2]")) << error.AsString();
    EXPECT_EQ(0, Sleeps());
}

}  // namespace connect_test
