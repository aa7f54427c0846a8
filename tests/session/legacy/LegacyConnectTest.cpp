// A legacy session connecting to the loopback session peer (our own accepting side): the
// handshake at each protocol version the peer may speak, the raw message a communications daemon
// takes first, the refusals before any socket, failed connects, the peer's abort and silence, the
// certificate wait of a service process, and the resolution of host names.
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/CapturingDebugLog.h"
#include "common/IsolatedChild.h"
#include "common/TempFolder.h"
#include "base/KWPI_Focus.h"
#include "certs/CertFixture.h"
#include "certs/KwClntCertStore.h"
#include "certs/KwClntCertStore_C.h"
#include "peers/session/SessionPeer.h"
#include "session/KwnClock.h"
#include "session/legacy/LegacyFixture.h"
#include "xdrgen/KwSession.h"

namespace legacy_connect_test {

using sessionpeer::Accepted;
using sessionpeer::PeerOptions;
using sessionpeer::SessionPeer;

constexpr int kHangGuard = 120;

// Matches a substring anywhere in a captured raw line, not a whole line, and stops at the first
// line that contains it.
bool Logged(CapturingDebugLog& log, const std::string& part)
{
    for (const std::string& line : log.RawLines())
        if (line.find(part) != std::string::npos)
            return true;
    return false;
}

// Counts lines, not occurrences, so a line that holds the text twice still adds one.
int CountLogged(CapturingDebugLog& log, const std::string& part)
{
    int count = 0;
    for (const std::string& line : log.RawLines())
        if (line.find(part) != std::string::npos)
            ++count;
    return count;
}

// Keeps only the numeric code; the text pointer that getLastError fills is dropped.
uint32_t LastError(KWSessionDeprecated& session)
{
    uint32_t code = 0;
    char* text = nullptr;
    session.getLastError(&code, &text);
    return code;
}

// Asks for no text by passing a null buffer of size zero, so only the generic id comes back.
uint32_t GenericId(KWSessionDeprecated& session)
{
    uint32_t id = 0;
    session.getLastErrorGenericText(&id, nullptr, 0, 0);
    return id;
}

// Gives every test a log folder and a direct route to the peer, and restores the global default
// data format that some tests overwrite.
class LegacyConnectTest : public kwtest::LegacyFixture {
protected:
    void SetUp() override
    {
        LegacyFixture::SetUp();
        // Straight to the peer, never through a tunnel daemon.
        SetString("Firewall", "nCLNT_FORCE_TUNNEL", "0");
        SetString("Firewall", "nCLNT_AUTO_TUNNEL", "0");
        SetString("Session", "useLocalInterfaces", "1");
        EvDebug log;
        // The debug log writes into this test's temporary folder, so captured lines come from this
        // test only.
        log.initialize("LegacyConnectTest", 0, m_logs.path().c_str(), false);
        // Saved here and put back in TearDown, because a case below assigns
        // KWS_DEFAULT_XML_DATA_FORMAT and that global would otherwise leak into later tests.
        m_defaultFormat = KWS_DEFAULT_XML_DATA_FORMAT;
    }
    void TearDown() override
    {
        KWS_DEFAULT_XML_DATA_FORMAT = m_defaultFormat;
        LegacyFixture::TearDown();
    }

    // A failed Start is only an expectation, so the test goes on with the peer and fails later at
    // its own assertions.
    static std::unique_ptr<SessionPeer> Peer(PeerOptions options)
    {
        std::unique_ptr<SessionPeer> peer(new SessionPeer(std::move(options)));
        CJyError error = peer->Start();
        EXPECT_FALSE(error.IsError()) << error.AsString();
        return peer;
    }

    // A client aimed at the peer's port, directly.
    static std::unique_ptr<KWSessionDeprecated> Client(const CSessionPort& port)
    {
        std::unique_ptr<KWSessionDeprecated> client(new KWSessionDeprecated());
        client->ulPortMember = port.ipv4Port;
        // Only the IPv4 port is set; the IPv6 port stays zero.
        client->ulPortV6Member = 0;
        client->bFwConnectFlagMember = true;
        // The large attach timeout bounds any wait on a peer that never answers, so such a test
        // fails rather than hangs.
        client->iAttachTimeoutMember = kHangGuard;
        return client;
    }

    kwtest::TempFolder m_logs;
    int m_defaultFormat = 0;
};

// With no ownVersion the peer and the client both settle on 4099, and each side records the
// other's process id, thread and name.
TEST_F(LegacyConnectTest, BothSidesLearnEachOtherAtTheOwnVersion)
{
    PeerOptions options;
    options.service = "svc";
    std::unique_ptr<SessionPeer> peer = Peer(options);
    std::unique_ptr<KWSessionDeprecated> client = Client(peer->Port());
    // Counters and the last status are seeded with nonzero values to show that a successful
    // connect resets them to zero.
    client->ulMessagesSentMember = 7;
    client->oLastStatusMember.errnum = 9;

    ASSERT_EQ(1, client->getConnection("127.0.0.1", nullptr)) << std::hex << LastError(*client);
    EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_CONNECTED), client->ulStateMember);
    EXPECT_EQ(4099u, client->ulProtocolNegMember);
    EXPECT_EQ(65512u, client->ulMaxDataNegMember);
    EXPECT_EQ(1, client->bTypedMessagesMember);
    // The remote process name is held to at most 64 characters, so the expectation cuts the local
    // name the same way.
    EXPECT_EQ(std::string(EvDebug::getProcessName()).substr(0, 64), client->sRemoteProcessNameMember);
    EXPECT_EQ(static_cast<uint32_t>(getpid()), client->ulRemotePIDMember);
    EXPECT_NE(0u, client->ulRemoteTIDMember);
    EXPECT_STREQ("svc", client->sRemoteServiceNameMember);
    EXPECT_EQ(0u, client->ulMessagesSentMember);
    EXPECT_EQ(0u, client->ulMessagesReceivedMember);
    EXPECT_EQ(0u, static_cast<uint32_t>(client->oLastStatusMember.errnum));
    EXPECT_STREQ("127.0.0.1", client->sRemoteHostnameMember);

    // The peer's record is collected only after the client has closed its socket.
    client->closeSocket();
    std::vector<Accepted> records = peer->WaitForConnections(1);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(4099u, records[0].negotiatedVersion);
    EXPECT_TRUE(records[0].xmlMode);
    EXPECT_EQ(static_cast<uint32_t>(getpid()), records[0].remoteProcessId);
    EXPECT_EQ(client->sRemoteProcessNameMember, records[0].remoteProcessName);
    EXPECT_NE(0u, records[0].remoteThreadId);
}

TEST_F(LegacyConnectTest, ThePeersVersionChoosesTheBodiesAndTheTypedFormat)
{
    // The registry says format 2, the global default says 1, and each client is preset to 5, so
    // each case shows which of the three wins.
    SetNumber("Session", "nXMLDataFormat", 2);
    KWS_DEFAULT_XML_DATA_FORMAT = 1;
    struct Case {
        uint32_t peerVersion;
        bool typed;
        int format;
        bool formatLogged;
    } cases[] = {
        {14, false, 5, false},
        {4097, true, 5, false},
        {4098, true, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peerVersion);
        PeerOptions options;
        options.service = "svc";
        options.ownVersion = c.peerVersion;
        std::unique_ptr<SessionPeer> peer = Peer(options);
        CapturingDebugLog log;
        std::unique_ptr<KWSessionDeprecated> client = Client(peer->Port());
        client->eXmlDataFormatMember = 5;
        ASSERT_EQ(1, client->getConnection("127.0.0.1", nullptr)) << std::hex << LastError(*client);
        EXPECT_EQ(c.peerVersion, client->ulProtocolNegMember);
        EXPECT_EQ(c.typed ? 1 : 0, client->bTypedMessagesMember);
        EXPECT_EQ(c.format, client->eXmlDataFormatMember);
        EXPECT_EQ(c.formatLogged, Logged(log, "Using XML Data Format [2] for this message"));
        EXPECT_EQ(static_cast<uint32_t>(getpid()), client->ulRemotePIDMember);
        client->closeSocket();
        std::vector<Accepted> records = peer->WaitForConnections(1);
        ASSERT_EQ(1u, records.size());
        // The peer's XML mode follows the same version rule as the client's typed flag.
        EXPECT_EQ(c.typed, records[0].xmlMode);
        EXPECT_EQ(static_cast<uint32_t>(getpid()), records[0].remoteProcessId);
    }
}

// A peer offering 4096 is refused: the client returns 0 with KWS_SC_INVPROTOCOL, closes its
// socket, and the peer reads an abort where it expected the process information.
TEST_F(LegacyConnectTest, ARefusedVersionIsAbortedToThePeer)
{
    PeerOptions options;
    options.ownVersion = 4096;
    std::unique_ptr<SessionPeer> peer = Peer(options);
    std::unique_ptr<KWSessionDeprecated> client = Client(peer->Port());
    CapturingDebugLog log;
    EXPECT_EQ(0, client->getConnection("127.0.0.1", nullptr));
    EXPECT_EQ(static_cast<uint32_t>(KWS_SC_INVPROTOCOL), LastError(*client));
    EXPECT_TRUE(Logged(log, "Protocol negotiation failed."));
    EXPECT_EQ(-1, client->iSocketMember.GetDescriptor());
    EXPECT_EQ(static_cast<uint32_t>(KWS_SC_INVPROTOCOL), static_cast<uint32_t>(client->oLastStatusMember.errnum));
    std::vector<Accepted> records = peer->WaitForConnections(1);
    ASSERT_EQ(1u, records.size());
    EXPECT_NE("", records[0].error) << "the peer got the abort in place of the process information";
}

// With the port attempt set to 1, the client sends a raw 56-byte message before the usual
// exchange, and the peer's beforeReply hook swallows exactly those bytes so the handshake can go
// on.
TEST_F(LegacyConnectTest, TheDaemonsPortFirstGetsTheRawMessage)
{
    for (int flag : {0, 255}) {
        SCOPED_TRACE(flag);
        PeerOptions options;
        options.beforeReply = [](CKwNetwork& session, Accepted& record) {
            return sessionpeer::TakeRawBytes(session, 56, record.rawBytes);
        };
        std::unique_ptr<SessionPeer> peer = Peer(options);
        std::unique_ptr<KWSessionDeprecated> client = Client(peer->Port());
        client->ulPortAttemptMember = 1;
        client->iProcessInfoFlagMember = flag;
        ASSERT_EQ(1, client->getConnection("127.0.0.1", nullptr)) << std::hex << LastError(*client);
        client->closeSocket();
        std::vector<Accepted> records = peer->WaitForConnections(1);
        ASSERT_EQ(1u, records.size());
        // Everything in the expected 56 bytes is zero except the sixteen head bytes and byte 47;
        // only the last head byte changes with the process-information flag.
        std::string expected(56, '\0');
        const unsigned char head[16] = {0,    0, 0, 0x38, 0, 0, 0, 0x10, 0, 0, 0, 0x10, 0, 0, 0,
                                        static_cast<unsigned char>(flag == 255 ? 0xFF : 0x0F)};
        memcpy(&expected[0], head, sizeof head);
        expected[47] = 1;
        EXPECT_EQ(expected, records[0].rawBytes);
    }
}

// Each call here is refused by argument or state checks, so no connection is ever attempted.
TEST_F(LegacyConnectTest, RefusalsBeforeAnySocket)
{
    KWSessionDeprecated session;
    EXPECT_EQ(0, session.getSocket("", nullptr));
    EXPECT_EQ(static_cast<uint32_t>(KWS_SC_MISSARGUMENT), LastError(session));
    char* text = nullptr;
    uint32_t code = 0;
    session.getLastError(&code, &text);
    // The error text names the missing argument.
    EXPECT_NE(nullptr, strstr(text, "sHostnameArg")) << text;

    // A name longer than the member holds is refused, not cut.
    const std::string longHost(257, 'h');
    EXPECT_EQ(0, session.getSocket(longHost.c_str(), nullptr));
    EXPECT_EQ(static_cast<uint32_t>(KWS_SC_INVARGUMENT), LastError(session));

    EXPECT_EQ(0, session.getConnection("", nullptr));
    EXPECT_EQ(static_cast<uint32_t>(KWS_SC_MISSARGUMENT), LastError(session));

    // Forces the state without connecting, so only the state check can refuse the call.
    KWSessionDeprecatedTestAccess::setState(session, KWS_STATE_CONNECTED);
    EXPECT_EQ(0, session.socketConnection("127.0.0.1", nullptr));
    EXPECT_EQ(static_cast<uint32_t>(KWS_SC_INVSTATE), LastError(session));

    // The pipe only supplies a live descriptor, so the session starts out holding a socket and
    // getSocket refuses with KWS_SC_SINUSE.
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    CJySocket held;
    held.AttachConnectedSocket(fds[0]);
    KWSessionDeprecated holding(held);
    EXPECT_EQ(0, holding.getSocket("127.0.0.1", nullptr));
    EXPECT_EQ(static_cast<uint32_t>(KWS_SC_SINUSE), LastError(holding));
    // The read end is closed through the session's socket member and the write end directly, so
    // neither descriptor outlives the test.
    holding.iSocketMember.Close();
    close(fds[1]);
}

// The chatter flag is read from the registry when the session is built, which the assert checks;
// port 1 is never reached because the connection fails before any socket.
TEST_F(LegacyConnectTest, TheAntiChatterFlagFailsTheConnectionWithoutASocket)
{
    SetNumber("Session", "nChatterFlag", 1);
    std::unique_ptr<KWSessionDeprecated> client = Client(CSessionPort(1, 0));
    ASSERT_TRUE(client->bChatterFlagMember);
    CapturingDebugLog log;
    EXPECT_EQ(0, client->getConnection("127.0.0.1", nullptr));
    EXPECT_TRUE(Logged(log, "Session/nChatterFlag is set in the registry. Failing the connection."));
    EXPECT_EQ(-1, client->iSocketMember.GetDescriptor());
}

TEST_F(LegacyConnectTest, ARefusedConnectionIsReportedAndLeavesInit)
{
    // A port nobody listens on: bound, never listened.
    CJySocket unused;
    CJyIPAddr address;
    address.SetAddressFamily(CJyIPAddr::IP_FAMILY_IPV4);
    ASSERT_FALSE(address.SetAddressString("127.0.0.1").IsError());
    ASSERT_FALSE(unused.Socket(address).IsError());
    ASSERT_FALSE(unused.Bind(address).IsError());
    CJyIPAddr bound;
    ASSERT_FALSE(unused.GetLocalAddress(bound).IsError());

    std::unique_ptr<KWSessionDeprecated> client = Client(CSessionPort(static_cast<uint32_t>(bound.GetPortNumber()), 0));
    // A refused connect returns 0, sets the no-listener code and generic id, and leaves the state
    // at INIT with no descriptor.
    EXPECT_EQ(0, client->getSocket("127.0.0.1", nullptr));
    EXPECT_EQ(static_cast<uint32_t>(KWS_SC_SCONNECT_NOLISTENER), LastError(*client));
    EXPECT_EQ(0x0900005Fu, GenericId(*client));
    EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_INIT), client->ulStateMember);
    EXPECT_EQ(-1, client->iSocketMember.GetDescriptor());
    // Closed only at the end, so the port stays bound and unlistened for the whole connect
    // attempt.
    unused.Close();
}

// The peer reads the connection request, answers with a primary abort carrying
// KWS_SC_AUTHDBPASSWORD, and then waits for anything further; the client keeps that code and sends
// nothing back.
TEST_F(LegacyConnectTest, TheAuthenticationRefusalOfThePeerIsKeptAndNotAbortedBack)
{
    PeerOptions options;
    options.reply = false;
    options.beforeReply = [](CKwNetwork& session, Accepted& record) {
        CJyError error = sessionpeer::ReceiveXdr(KWS_PM_CONNECTION_REQ)(session, record);
        if (error.IsError())
            return error;
        kwsStatus status{};
        status.errtype = KWS_ERRTYPE_SESSION;
        status.errnum = KWS_SC_AUTHDBPASSWORD;
        status.close = KWS_CLOSE_ABORT;
        // The status struct is sent as its raw bytes as the abort body.
        const std::string body(reinterpret_cast<const char*>(&status), sizeof status);
        error = sessionpeer::SendXdr(KWS_PM_PABORT_REQ, body, 4)(session, record);
        if (error.IsError())
            return error;
        // Anything that came back would be read here.
        return sessionpeer::ReceiveXdr(0)(session, record);
    };
    std::unique_ptr<SessionPeer> peer = Peer(options);
    std::unique_ptr<KWSessionDeprecated> client = Client(peer->Port());
    EXPECT_EQ(0, client->getConnection("127.0.0.1", nullptr));
    EXPECT_EQ(static_cast<uint32_t>(KWS_SC_AUTHDBPASSWORD), LastError(*client));
    client->closeSocket();
    std::vector<Accepted> records = peer->WaitForConnections(1);
    ASSERT_EQ(1u, records.size());
    // A single received entry shows the client sent no abort back after the peer's refusal.
    ASSERT_EQ(1u, records[0].received.size()) << "only the connection request arrived";
    EXPECT_EQ(static_cast<uint32_t>(KWS_PM_CONNECTION_REQ), records[0].received[0]);
}

// The peer reads the request and never replies, so the client times out and then aborts toward the
// peer.
TEST_F(LegacyConnectTest, ASilentPeerTimesOut)
{
    PeerOptions options;
    options.reply = false;
    options.beforeReply = [](CKwNetwork& session, Accepted& record) {
        CJyError error = sessionpeer::ReceiveXdr(KWS_PM_CONNECTION_REQ)(session, record);
        if (error.IsError())
            return error;
        return sessionpeer::ReceiveXdr(0)(session, record);
    };
    std::unique_ptr<SessionPeer> peer = Peer(options);
    // Set before the session is built, and the client is made by hand instead of through Client,
    // so the registry's timeout of 1 is used rather than kHangGuard.
    SetNumber("Session", "nATTACH_TIMEOUT", 1);
    std::unique_ptr<KWSessionDeprecated> client(new KWSessionDeprecated());
    ASSERT_EQ(1, client->iAttachTimeoutMember);
    client->ulPortMember = peer->Port().ipv4Port;
    client->bFwConnectFlagMember = true;
    CapturingDebugLog log;
    EXPECT_EQ(0, client->getConnection("127.0.0.1", nullptr));
    EXPECT_EQ(static_cast<uint32_t>(KWS_SC_TIMEOUT), LastError(*client));
    EXPECT_TRUE(Logged(log, "receiveMessageInt(KWS_PM_CONNECTION_RSP) time out - could not complete connection"));
    client->closeSocket();
    std::vector<Accepted> records = peer->WaitForConnections(1);
    ASSERT_EQ(1u, records.size());
    // The second message the peer sees is the client's abort after the timeout.
    ASSERT_EQ(2u, records[0].received.size()) << records[0].error;
    EXPECT_EQ(static_cast<uint32_t>(KWS_PM_PABORT_REQ), records[0].received[1]);
}

// ---- The certificate wait of a service process, on the session clock.

int64_t& WaitClock()
{
    // The fake session clock's time, shared by the reader and the sleep below; the fixture sets it
    // at the start of each test.
    static int64_t now = 0;
    return now;
}
// Counts calls to the fake sleep, so tests can tell whether the certificate wait slept at all.
int& Sleeps()
{
    static int count = 0;
    return count;
}
int64_t ReadWaitClock()
{
    return WaitClock();
}
// Advances the clock by whole units with integer division: 2500 ms adds 2 and 999 ms adds nothing.
void SleepOnWaitClock(int milliseconds)
{
    ++Sleeps();
    WaitClock() += milliseconds / 1000;
}

class LegacyCertificateWaitTest : public LegacyConnectTest {
protected:
    // Points the certificate store at an empty temporary config dir, marks the process as a
    // service, and installs the fake clock and sleep, keeping the old hooks for TearDown.
    void SetUp() override
    {
        LegacyConnectTest::SetUp();
        SetString("Base", "sConfigDir", m_config.path());
        KwClntCertStoreTest::resetConfigDir();
        cccClearCertCache();
        markAsService();
        WaitClock() = 5000000;
        // Both counters are reset for each test, so results never depend on the order tests run
        // in.
        Sleeps() = 0;
        m_clock = KwnSetClockForTest(&ReadWaitClock);
        m_sleep = KwnSetSleepForTest(&SleepOnWaitClock);
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse order, putting back the saved sleep and clock hooks before the
        // base fixture tears down.
        KwnSetSleepForTest(m_sleep);
        KwnSetClockForTest(m_clock);
        cccClearCertCache();
        KwClntCertStoreTest::resetConfigDir();
        LegacyConnectTest::TearDown();
    }

    // An authority of the per-client kind with one client pair.
    void PutClientAuthority()
    {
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
        // The certificate timestamp is updated and the cache cleared, so the next lookup reads the
        // new files instead of a cached empty result.
        ccc_update_certs_timestamp(m_config.path().c_str());
        cccClearCertCache();
    }
    static void Write(const std::string& path, const std::string& text)
    {
        std::ofstream(path) << text;
    }

    kwtest::TempFolder m_config;
    KwnClockFn m_clock = nullptr;
    KwnSleepFn m_sleep = nullptr;
};

// No certificates exist: one fake sleep carries the clock past the timeout of 10, so there is one
// wait message, one timeout message, KWS_SC_GTIMEOUT, and no socket.
TEST_F(LegacyCertificateWaitTest, WithoutClientCertificatesTheWaitTimesOut)
{
    std::unique_ptr<KWSessionDeprecated> client = Client(CSessionPort(1, 0));
    client->iAttachTimeoutMember = 10;
    CapturingDebugLog log;
    EXPECT_EQ(0, client->socketConnection("127.0.0.1", nullptr));
    EXPECT_EQ(static_cast<uint32_t>(KWS_SC_GTIMEOUT), LastError(*client));
    EXPECT_EQ(1, CountLogged(log, "Waiting until client certificates have been downloaded"));
    EXPECT_EQ(1, CountLogged(log, "Timed out while waiting for certificates"));
    EXPECT_EQ(1, Sleeps());
    EXPECT_EQ(-1, client->iSocketMember.GetDescriptor());
}

// Pre-install mode, platform type 1, and platform type 4 with a client authority present each
// connect at once, with no call to the fake sleep.
TEST_F(LegacyCertificateWaitTest, NoWaitWithAClientAuthorityInPreInstallModeOrOnTheNexServe)
{
    std::unique_ptr<SessionPeer> peer = Peer(PeerOptions());
    // Closes after each attempt, so every block starts a fresh connection to the same peer.
    auto connects = [&](KWSessionDeprecated& client) {
        const int result = client.socketConnection("127.0.0.1", nullptr);
        client.closeSocket();
        return result;
    };
    {
        std::unique_ptr<KWSessionDeprecated> client = Client(peer->Port());
        client->EnablePreInstall();
        EXPECT_EQ(1, connects(*client));
    }
    SetNumber("Base", "nPLATTYPE", 1);
    {
        std::unique_ptr<KWSessionDeprecated> client = Client(peer->Port());
        EXPECT_EQ(1, connects(*client));
    }
    SetNumber("Base", "nPLATTYPE", 4);
    PutClientAuthority();
    {
        std::unique_ptr<KWSessionDeprecated> client = Client(peer->Port());
        EXPECT_EQ(1, connects(*client));
    }
    EXPECT_EQ(0, Sleeps());
}

// ---- Host names.

TEST_F(LegacyConnectTest, TheExportedResolutionNeedsANexServeHost)
{
    CapturingDebugLog log;
    CJyIPAddr address;
    EXPECT_EQ(-2, KWGetHostAddrFromHostName("localhost", &address, 0));
    EXPECT_TRUE(Logged(log, "Failed to get nexserve host name"));

    SetNumber("Base", "nPLATTYPE", 1);
    SetString("NexServe", "sNSHOSTNAME", "localhost");
    EXPECT_EQ(0, KWGetHostAddrFromHostName("localhost", &address, CJyIPAddr::IP_FAMILY_IPV4));
    CJyString text;
    ASSERT_FALSE(address.GetAddressString(text).IsError());
    EXPECT_EQ("127.0.0.1", std::string(text.c_str()));
}

TEST_F(LegacyConnectTest, NamesThatDoNotResolve)
{
    KW_CASE_IN_FRESH_PROCESS();
    SetNumber("Base", "nPLATTYPE", 1);
    SetString("NexServe", "sNSHOSTNAME", "localhost");
    // The child process sees a hosts file that lists only localhost, so the unknown name cannot
    // resolve, and each block writes one report line that the parent checks.
    IsolatedResult result = RunWithOwnHosts(
        "127.0.0.1 localhost\n",
        [] {
            std::string report;
            {
                CapturingDebugLog log;
                CJyIPAddr address;
                report += std::to_string(KWGetHostAddrFromHostName("nohost-kw.invalid", &address, 0)) + " ";
                report += std::string(Logged(log, "GetHostByName [nohost-kw.invalid] Failed!") ? "logged" : "-") + " ";
                report += std::string(Logged(log, "Failed to resolve host name <nohost-kw.invalid>") ? "event" : "-");
                report += "\n";
            }
            {
                KWSessionDeprecated session;
                // Asking for a non-mangled host with this flag set fails the lookup, logs it, and
                // clears the flag back to 0, which the second line checks.
                session.bFailOnNonMangledHostMember = 1;
                CapturingDebugLog log;
                std::vector<CJyIPAddr> list;
                const bool found = session.GetHostByName("nohost-kw.invalid", &list, KWS_PLATFORM_STOWHAND, "nshost",
                                                         KWS_PLATFORM_GLEANER, CJyIPAddr::IP_FAMILY_ANY);
                report += std::string(found ? "found" : "none") + " " +
                          (Logged(log, "Got an non mangled host name [nshost]. Failing operation") ? "logged" : "-") +
                          " " + std::to_string(session.bFailOnNonMangledHostMember) + "\n";
            }
            {
                KWSessionDeprecated session;
                session.bFwConnectFlagMember = true;
                session.ulPortMember = 8400;
                session.iAttachTimeoutMember = 5;
                // Failing to resolve makes getSocket return 0 with
                // KWS_SC_HOSTNAME_RESOLUTION_FAILED and its generic id.
                const int result = session.getSocket("nohost-kw.invalid", nullptr);
                uint32_t id = 0;
                session.getLastErrorGenericText(&id, nullptr, 0, 0);
                uint32_t code = 0;
                char* text = nullptr;
                session.getLastError(&code, &text);
                report += std::to_string(result) + " " + std::to_string(code) + " " + std::to_string(id) + "\n";
            }
            return report;
        });
    KW_REQUIRE_ISOLATED(result);
    const std::vector<std::string> lines = Lines(result.output);
    ASSERT_EQ(3u, lines.size()) << result.output;
    EXPECT_EQ("-3 logged event", lines[0]);
    EXPECT_EQ("none logged 0", lines[1]);
    EXPECT_EQ("0 " + std::to_string(KWS_SC_HOSTNAME_RESOLUTION_FAILED) + " " + std::to_string(0x09000060), lines[2]);
}

}  // namespace legacy_connect_test
