// Attaching a session to a host and port: the state and argument checks, the peer's names taken
// from the mangled host name, and whole attaches (connection, process information, TLS
// authentication) against the loopback session peer.
#include <string>

#include "session/AuthFixture.h"

namespace attach_remote_port_test {

using namespace authtest;

// Adds the certificate store to every test's setup, so that the TLS authentication in the whole
// attaches finds pairs for client1, server1 and other.
class AttachRemotePortTest : public AuthTest {
protected:
    void SetUp() override
    {
        // The base setup must come first: it points the configuration directory at the folder
        // PutStore writes into and clears the certificate cache that PutStore then refreshes.
        AuthTest::SetUp();
        PutStore();
    }

    // Fills text with the session's last generic error; the call's own status is dropped, so only
    // the text is checked.
    static std::string LastText(CKwNetwork& session)
    {
        std::string text;
        (void)session.GetLastErrorGenericText(nullptr, text, 0);
        return text;
    }
};

// Each state other than init must be refused with Win32 error 774, leaving the state, the local
// client name and any connection untouched.
TEST_F(AttachRemotePortTest, ASessionInUseIsNotTouched)
{
    CSessionPort port(8400, 8400);
    // 9 is none of the three states named here, so the last-error text is expected to say Unknown.
    for (int state : {static_cast<int>(CKwNetwork::LISTENING), static_cast<int>(CKwNetwork::AUTHENTICATING),
                      static_cast<int>(CKwNetwork::ATTACHED), 9}) {
        SCOPED_TRACE(state);
        std::unique_ptr<CKwNetwork> session = Session();
        session->m_state = state;
        session->m_localClientName = "kept";
        // Starts true so that the check below proves the refusal clears it.
        bool timedOut = true;
        CJyError error = session->Attach_RemotePort(PeerHost().c_str(), port, "new", kHangGuard, timedOut);
        EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774)) << error.AsString();
        EXPECT_TRUE(Contains(error, "This object is not in init state to do attach; Current State is " +
                                        std::to_string(state)))
            << error.AsString();
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(state, session->m_state);
        EXPECT_EQ("kept", session->m_localClientName);
        const char* name = state == CKwNetwork::LISTENING        ? "LISTENING"
                           : state == CKwNetwork::AUTHENTICATING ? "AUTHENTICATING"
                           : state == CKwNetwork::ATTACHED       ? "ATTACHED"
                                                                 : "Unknown";
        EXPECT_NE(std::string::npos, LastText(*session).find(name)) << LastText(*session);
    }
}

TEST_F(AttachRemotePortTest, BadArgumentsAreRefusedBeforeAnyConnection)
{
    // One refused case: the host and port passed, and the Win32 code and text the error must
    // carry.
    struct Row {
        const char* what;
        const char* host;
        CSessionPort port;
        unsigned code;
        std::string text;
    };
    CSessionPort noPort(0, 0);
    CSessionPort netbios(8400, 8400);
    netbios.type = CSessionPort::SESS_NETBIOS;
    // 63 characters is one past the limit; the name is mangled with loopback so the host passes
    // the mangled-name check and reaches the length check, which fails with 774 rather than 87.
    const std::string longName(63, 'n');
    const std::string longHost = MangleHostName("127.0.0.1", longName.c_str(), 0, 0);
    const std::vector<Row> rows = {
        {"null host", nullptr, CSessionPort(8400, 8400), 87, "Invalid remoteHost (NULL)."},
        // A null host is refused whatever the port.
        {"null host, no port", nullptr, noPort, 87, "Invalid remoteHost (NULL)."},
        {"no port", "127.0.0.1*server1", noPort, 87, "Port passed is not valid. [" + noPort.ToString() + "]."},
        {"netbios port", "127.0.0.1*server1", netbios, 87, "Port passed is not valid. [" + netbios.ToString() + "]."},
        {"not mangled", "127.0.0.1", CSessionPort(8400, 8400), 87, "Invalid mangled host name:[127.0.0.1] passed."},
        {"long name", longHost.c_str(), CSessionPort(8400, 8400), 774,
         "Remote client name (" + longName + ") length (63) is more than 62 characters. Failing the connection"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::unique_ptr<CKwNetwork> session = Session();
        CSessionPort port = row.port;
        bool timedOut = false;
        CJyError error = session->Attach_RemotePort(row.host, port, "client1", kHangGuard, timedOut);
        EXPECT_TRUE(FXErrorUtil::IsWin32(error, row.code)) << error.AsString();
        EXPECT_TRUE(Contains(error, row.text)) << error.AsString();
        // No back-end means the refusal came before any connection was made.
        EXPECT_EQ(nullptr, session->m_backend);
        EXPECT_NE(CKwNetwork::ATTACHED, session->m_state);
        EXPECT_NE(CKwNetwork::AUTHENTICATING, session->m_state);
    }
}

// A closed session and one whose connection failed start again from a reset; the attach then
// connects, authenticates over TLS and is ready for messages.
TEST_F(AttachRemotePortTest, ClosedAndFailedSessionsAreResetAndAttach)
{
    // A peer started and then destroyed leaves a port with nothing listening, so an attach to it
    // fails and leaves the session FAILED.
    std::unique_ptr<SessionPeer> gone = Peer({});
    CSessionPort deadPort = gone->Port();
    gone.reset();

    for (int start : {static_cast<int>(CKwNetwork::CLOSED), static_cast<int>(CKwNetwork::FAILED)}) {
        SCOPED_TRACE(start);
        std::shared_ptr<ServerSeen> seen = std::make_shared<ServerSeen>();
        // The peer runs the TLS server side, then waits for one more message so that the test can
        // show the attached session still carries messages.
        std::unique_ptr<SessionPeer> peer = Peer({TlsServer(TlsScript(), seen), ReceiveNext(seen)});
        std::unique_ptr<CKwNetwork> session = Session();
        bool timedOut = false;
        // CLOSED is set directly; FAILED is reached by a real attach that fails to connect.
        if (start == CKwNetwork::CLOSED) {
            session->m_state = CKwNetwork::CLOSED;
        } else {
            CJyError error =
                session->Attach_RemotePort(PeerHost().c_str(), deadPort, "client1", kHangGuard, timedOut);
            ASSERT_TRUE(error.IsError());
            ASSERT_EQ(CKwNetwork::FAILED, session->m_state);
        }

        CSessionPort port = peer->Port();
        CJyError error = session->Attach_RemotePort(PeerHost().c_str(), port, "client1", kHangGuard, timedOut);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(CKwNetwork::ATTACHED, session->m_state);
        EXPECT_EQ(1, session->m_attachKind);
        // Both names come from splitting the mangled PeerHost: loopback as the host and server1 as
        // the client.
        EXPECT_EQ("127.0.0.1", session->m_remoteHostName);
        EXPECT_EQ("server1", session->m_remoteClientName);
        EXPECT_EQ(PeerHost(), session->m_patched->connectHost);
        EXPECT_EQ("client1", session->m_localClientName);
        // After the authentication, a port request must still reach the peer; ReceiveNext on its
        // side records the service name.
        ASSERT_FALSE(SendPortRequest(*session, "attached").IsError());
        std::vector<Accepted> records = peer->WaitForConnections(1);
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ("", records[0].error);
        EXPECT_EQ("attached", seen->nextText);
        // The client asks the TLS server for the remote client name it took from the mangled host.
        EXPECT_EQ("server1", seen->params["svc_cname"]);
    }
}

// With a null client name the attach presents the name already set; "other" has its own pair in
// the store, so the TLS login can still succeed.
TEST_F(AttachRemotePortTest, ANullClientNameKeepsTheEarlierOne)
{
    std::shared_ptr<ServerSeen> seen = std::make_shared<ServerSeen>();
    std::unique_ptr<SessionPeer> peer = Peer({TlsServer(TlsScript(), seen)});
    std::unique_ptr<CKwNetwork> session = Session();
    session->m_localClientName = "other";
    CSessionPort port = peer->Port();
    bool timedOut = false;
    CJyError error = session->Attach_RemotePort(PeerHost().c_str(), port, nullptr, kHangGuard, timedOut);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ("other", session->m_localClientName);
    peer->WaitForConnections(1);
    // The name this side presented, in its map and by its certificate.
    EXPECT_EQ("other", seen->params["clnt_cname"]);
    EXPECT_EQ("other", seen->clientCertName);
}

// A name of 62 characters is the longest taken: it reaches the authentication, which here fails on
// the server's certificate. A failed TLS authentication leaves the connection to the caller, and
// the session refuses another attach until it is reset.
TEST_F(AttachRemotePortTest, AFailedTlsAuthenticationKeepsTheSessionAuthenticating)
{
    const std::string name(62, 'n');
    TlsScript script;
    // The server presents server1's pair while the client asks for the 62-character name, so the
    // authentication fails on the mismatch after the length check has passed.
    script.serverGuid = "server1";
    std::shared_ptr<ServerSeen> seen = std::make_shared<ServerSeen>();
    std::unique_ptr<SessionPeer> peer = Peer({TlsServer(script, seen)});
    std::unique_ptr<CKwNetwork> session = Session();
    CSessionPort port = peer->Port();
    bool timedOut = false;
    const std::string host = MangleHostName("127.0.0.1", name.c_str(), 0, 0);
    CJyError error = session->Attach_RemotePort(host.c_str(), port, "client1", kHangGuard, timedOut);
    EXPECT_TRUE(Contains(error, "Server \"" + name + "\" used certificate of \"server1\"")) << error.AsString();
    EXPECT_EQ(name, session->m_remoteClientName);
    EXPECT_EQ(CKwNetwork::AUTHENTICATING, session->m_state);
    // The back-end is kept and stays connected; the failed authentication does not close it.
    ASSERT_NE(nullptr, session->m_backend);
    EXPECT_TRUE(session->m_backend->IsConnected(false));

    error = session->Attach_RemotePort(host.c_str(), port, "client1", kHangGuard, timedOut);
    // 4 is the value of AUTHENTICATING, the state asserted above, so a second attach is refused
    // until the session is reset.
    EXPECT_TRUE(Contains(error, "This object is not in init state to do attach; Current State is 4"))
        << error.AsString();
    // The reset releases the connection the failed attach kept; the wait that follows then gathers
    // the peer's record of that connection.
    session->Reset();
    peer->WaitForConnections(1);
}

}  // namespace attach_remote_port_test
