// The asynchronous TCP connection (data calls that move no byte, accepting into its own kind)
// and the asynchronous connect of a session, whose outcome reaches the driver's router: against a
// port nobody listens on and against the loopback session peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/async/AsyncDriver.h"
#include "drivers/async/Completions.h"
#include "peers/session/SessionPeer.h"
#include "session/CSessionConnectionAsyncSocket.h"
#include "session/KwnSocketEvents.h"
#include "session/SessionPairFixture.h"

namespace async_connection_test {

using asyncdriver::AsyncDriver;
using asyncdriver::Completion;

// Matches by substring of the error's full string form, so the checks pass whatever other text
// surrounds the expected message.
bool Contains(const CJyError& error, const std::string& text)
{
    return error.AsString().find(text) != std::string::npos;
}

class AsyncConnectionTest : public kwtest::SessionPairFixture {
protected:
    void SetUp() override
    {
        // The base fixture's setup runs first, and the three settings below then hold for every
        // test of this fixture.
        SessionPairFixture::SetUp();
        // Straight to the peer, never through a tunnel daemon; listeners on loopback only.
        SetString("Firewall", "nCLNT_FORCE_TUNNEL", "0");
        SetString("Firewall", "nCLNT_AUTO_TUNNEL", "0");
        SetString("Session", "useLocalInterfaces", "1");
    }

    // A client set up as the attach steps leave it, aimed at port on loopback.
    static std::unique_ptr<CKwNetwork> Client(const CSessionPort& port)
    {
        // The caller owns the result. The tests declare it before the driver, so the driver is
        // destroyed first. AUTHENTICATING is the state that the connect tests later expect
        // GetConnectionAsync to leave unchanged.
        std::unique_ptr<CKwNetwork> client(new CKwNetwork());
        client->m_state = CKwNetwork::AUTHENTICATING;
        client->m_remotePort = port;
        client->m_hostNamePort = CSessionPort(0, 0);
        client->m_patched->connectHost = "127.0.0.1";
        client->m_bypassFirewall = true;
        return client;
    }

    // A port bound once and no longer listened on: connects to it are refused.
    static CSessionPort ClosedPort()
    {
        // Listen fills in the number that the system chose for port (0, 0), and Reset closes the
        // listener. A connect to that number is refused as long as nothing else binds it in the
        // meantime.
        CKwNetwork listener;
        CSessionPort port(0, 0);
        EXPECT_FALSE(listener.Listen(nullptr, port, 1).IsError());
        listener.Reset();
        return port;
    }

    // Collects each Completion that the driver hands to the tests' lambda. A test takes its
    // outcome from here with Wait instead of polling the client.
    asyncdriver::Completions m_outcomes;
};

TEST_F(AsyncConnectionTest, DataCallsOnAValidSocketMoveNoByte)
{
    // Gives the connected pair m_a and m_b. The asynchronous connection wraps a copy of m_a, so
    // the raw reads on m_a below see the same socket.
    Connect(false, false);
    CJySocket end = m_a;
    CSessionConnectionAsyncSocket connection(end);
    KwLastMsgContainer container;
    connection.SetEvMsgContainer(container);
    // The 8-byte buffer holds seven letters and a NUL. received is preset to 5 and timedOut to
    // true, so the checks prove that both were written: received becomes 0 and timedOut false.
    char buffer[8] = "abcdefg";
    bool timedOut = true;
    CJyError error = connection.SendBytes(buffer, sizeof buffer, 0, 5, timedOut, nullptr);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    EXPECT_FALSE(timedOut);
    // The send reports success, yet nothing reaches m_b.
    EXPECT_TRUE(NothingWaiting(m_b));

    // Seven bytes wait on m_a. Because ReceiveBytes takes none of them, the buffer keeps "abcdefg"
    // and ReadRaw still gets all seven afterwards.
    WriteRaw(m_b, "waiting");
    int received = 5;
    timedOut = true;
    error = connection.ReceiveBytes(buffer, sizeof buffer, 0, 5, timedOut, &received, nullptr);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(received, 0);
    EXPECT_FALSE(timedOut);
    EXPECT_STREQ(buffer, "abcdefg");
    EXPECT_EQ(ReadRaw(m_a, 7), "waiting");
    // Neither successful call records an event message in the container.
    EXPECT_EQ(container.eventMessageId, 0u);
    connection.Clear();
}

TEST_F(AsyncConnectionTest, WithoutASocketTheSendRecordsTheRefusalAndTheReceiveDoesNot)
{
    CSessionConnectionAsyncSocket connection;
    KwLastMsgContainer container;
    connection.SetEvMsgContainer(container);
    char buffer[4] = {};
    bool timedOut = true;
    int received = 5;
    // With no socket, the receive leaves received at 5 and timedOut at true, and records no event.
    CJyError error = connection.ReceiveBytes(buffer, sizeof buffer, 0, 5, timedOut, &received, nullptr);
    EXPECT_TRUE(Contains(error, "Invalid socket")) << error.AsString();
    // Only the code is compared: it is the code of a fresh KWS_SC_INVARGUMENT event message, not
    // its text.
    EXPECT_EQ(error.GetCode(), FXErrorUtil::ErrorEventMessage(FXLOC, kwnsock::KWS_SC_INVARGUMENT).GetCode());
    EXPECT_EQ(received, 5);
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(container.eventMessageId, 0u);

    // The send fails with the same code, but unlike the receive it clears timedOut and records an
    // event id.
    error = connection.SendBytes(buffer, sizeof buffer, 0, 5, timedOut, nullptr);
    EXPECT_TRUE(Contains(error, "Invalid socket")) << error.AsString();
    EXPECT_EQ(error.GetCode(), FXErrorUtil::ErrorEventMessage(FXLOC, kwnsock::KWS_SC_INVARGUMENT).GetCode());
    EXPECT_FALSE(timedOut);
    EXPECT_NE(container.eventMessageId, 0u);
}

TEST_F(AsyncConnectionTest, AListeningAsynchronousConnectionAcceptsAnAsynchronousOne)
{
    CSessionConnectionAsyncSocket listener;
    CSessionPort port(0, 0);
    // Listen fills in the chosen number in port.ipv4Port, which the raw loopback client below
    // connects to.
    ASSERT_FALSE(listener.Listen(port, 1).IsError());
    const int client = ConnectToLoopback(port.ipv4Port);
    ASSERT_GE(client, 0);

    CSessionConnectionBase* accepted = nullptr;
    bool timedOut = false;
    // Accept hands out a new connection through the out pointer, and the test takes ownership of
    // it at once. The dynamic_cast shows that it is of the listener's own asynchronous kind.
    CJyError error = listener.Accept(&accepted, kwtest::kRawTimeout, timedOut);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    std::unique_ptr<CSessionConnectionBase> owned(accepted);
    EXPECT_NE(dynamic_cast<CSessionConnectionAsyncSocket*>(accepted), nullptr);
    CJyString peer;
    ASSERT_FALSE(accepted->GetPeerName(peer).IsError());
    EXPECT_STREQ(peer.c_str(), "127.0.0.1");
    close(client);

    // A null out pointer is rejected by name even with a zero timeout and no pending client.
    error = listener.Accept(nullptr, 0, timedOut);
    EXPECT_TRUE(Contains(error, "AcceptedSock is NULL")) << error.AsString();
}

TEST_F(AsyncConnectionTest, TheConnectStartsAtOnceAndItsFailureReachesTheRouter)
{
    // The closed port makes the connect fail only after it has started, so the failure must come
    // through the driver and not as the return value.
    std::unique_ptr<CKwNetwork> client = Client(ClosedPort());
    AsyncDriver driver([this](Completion& completion) { m_outcomes.Add(completion); });
    // Attach returns the client's IOContext, whose message type is checked at the end. Start runs
    // before the connect, so the router is up when ConnectDone reports.
    IOContext& context = driver.Attach(*client, -1);
    ASSERT_FALSE(driver.Start().IsError());
    CJyError error = client->GetConnectionAsync(kwtest::kRawTimeout, &AsyncDriver::ConnectDone,
                                                driver.ConnectData(*client));
    // The call only starts the connect. It succeeds, the state stays AUTHENTICATING and a backend
    // already exists before any outcome arrives.
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(client->m_state, CKwNetwork::AUTHENTICATING);
    EXPECT_NE(client->m_backend, nullptr);
    // The refusal arrives as a connect completion that is not connected and carries error text.
    // The step is STEP_CLIENT_CONNECTED, both in the completion and in the attached context.
    Completion outcome = m_outcomes.Wait(1);
    EXPECT_TRUE(outcome.connect);
    EXPECT_FALSE(outcome.connected);
    EXPECT_FALSE(outcome.connectError.text.empty());
    EXPECT_EQ(outcome.messageType, IOContext::STEP_CLIENT_CONNECTED);
    EXPECT_EQ(context.ulMsgType, IOContext::STEP_CLIENT_CONNECTED);
}

TEST_F(AsyncConnectionTest, AConnectToTheSessionPeerIsAdoptedByTheBackend)
{
    sessionpeer::PeerOptions options;
    // A real session peer listening on loopback; its Port is where the client is aimed.
    std::unique_ptr<sessionpeer::SessionPeer> peer(new sessionpeer::SessionPeer(options));
    ASSERT_FALSE(peer->Start().IsError());
    std::unique_ptr<CKwNetwork> client = Client(peer->Port());
    AsyncDriver driver([this](Completion& completion) { m_outcomes.Add(completion); });
    driver.Attach(*client, -1);
    ASSERT_FALSE(driver.Start().IsError());
    CJyError error = client->GetConnectionAsync(kwtest::kRawTimeout, &AsyncDriver::ConnectDone,
                                                driver.ConnectData(*client));
    ASSERT_FALSE(error.IsError()) << error.AsString();
    Completion outcome = m_outcomes.Wait(1);
    EXPECT_TRUE(outcome.connected) << outcome.connectError.text;
    EXPECT_TRUE(outcome.connectError.text.empty());
    // The driver is stopped before m_backend is read. The backend's peer name then shows that the
    // connect reached loopback.
    driver.Stop();
    ASSERT_NE(client->m_backend, nullptr);
    CJyString name;
    ASSERT_FALSE(client->m_backend->GetPeerName(name).IsError());
    EXPECT_STREQ(name.c_str(), "127.0.0.1");
    // The client is destroyed before the peer is waited on for its single connection.
    client.reset();
    peer->WaitForConnections(1);
}

TEST_F(AsyncConnectionTest, RefusalsBeforeTheConnectStarts)
{
    // NETBIOS with anti-chatter set is refused before any connect starts, so no backend is
    // created.
    CSessionPort netbios(1, 0);
    netbios.type = CSessionPort::SESS_NETBIOS;
    std::unique_ptr<CKwNetwork> client = Client(netbios);
    client->m_antiChatter = true;
    CJyError error = client->GetConnectionAsync(kwtest::kRawTimeout, &AsyncDriver::ConnectDone, nullptr);
    EXPECT_TRUE(Contains(error, "Failing connection as anti-chatter flag is set in the registry")) << error.AsString();
    EXPECT_EQ(client->m_backend, nullptr);

    client->m_antiChatter = false;
    // A connect that did start must still not reach a driver that knows nothing of it.
    void (*drop)(CJySocket, KwFwError, void*) = [](CJySocket socket, KwFwError, void*) { socket.Close(); };
    // With anti-chatter off, both port types are still refused. The message carries the type's
    // integer value, and neither the backend nor the state changes.
    for (CSessionPort::SessType_e type : {CSessionPort::SESS_NETBIOS, CSessionPort::SESS_TCP2}) {
        SCOPED_TRACE(static_cast<int>(type));
        client->m_remotePort.type = type;
        error = client->GetConnectionAsync(kwtest::kRawTimeout, drop, nullptr);
        EXPECT_TRUE(Contains(error, "Unknown port type [" + std::to_string(static_cast<int>(type)) + "]"))
            << error.AsString();
        EXPECT_EQ(client->m_backend, nullptr);
        EXPECT_EQ(client->m_state, CKwNetwork::AUTHENTICATING);
    }
}

// State shared between the test thread and Report. The mutex guards called, because the callback
// may run on another thread.
struct Reported {
    std::mutex mutex;
    bool called = false;
};

void Report(CJySocket socket, KwFwError, void* userData)
{
    // userData is the Reported passed to GetConnectionAsync; the cast only holds for that caller.
    Reported* reported = static_cast<Reported*>(userData);
    std::lock_guard<std::mutex> guard(reported->mutex);
    reported->called = true;
    socket.Close();
}

TEST_F(AsyncConnectionTest, ABackendOfAPortWithoutNumbersOffersNoneAndTheRefusedStartNamesTheHost)
{
    // A port type without numbers offers ports 0 and 0, which the firewall client will not try.
    CSessionConnectionSocket backend;
    KwLastMsgContainer container;
    backend.SetEvMsgContainer(container);
    CSessionPort netbios(9, 9);
    netbios.type = CSessionPort::SESS_NETBIOS;
    Reported reported;
    // The backend is used directly, without a CKwNetwork. The host in the error matches the text
    // before the first '*' of the address argument.
    CJyError error = backend.GetConnectionAsync("127.0.0.1*client*8400", netbios, "me", 5, &Report, &reported, true);
    ASSERT_TRUE(error.IsError());
    EXPECT_EQ(error.GetCode(), FXErrorUtil::ErrorEventMessage(FXLOC, kwnsock::KWS_SC_SCONNECT).GetCode());
    const std::vector<boost::any>& arguments = CJyErrorBroker::GetParameters(error);
    // The refused start carries exactly four parameters. The last one explains that no valid
    // remote port number was offered.
    ASSERT_EQ(arguments.size(), 4u);
    EXPECT_EQ(boost::any_cast<std::string>(arguments[0]), "");
    EXPECT_EQ(boost::any_cast<std::string>(arguments[1]), "127.0.0.1");
    EXPECT_EQ(boost::any_cast<int>(arguments[2]), -1);
    EXPECT_NE(boost::any_cast<std::string>(arguments[3]).find("valid remote port number"), std::string::npos);
    // Nothing is recorded, and the callback is never called for a start that failed.
    EXPECT_EQ(container.eventMessageId, 0u);
    // Locks as Report does before reading called, so the read cannot race a late callback.
    std::lock_guard<std::mutex> guard(reported.mutex);
    EXPECT_FALSE(reported.called);
}

}  // namespace async_connection_test
