// The event session to the job-control service, against the job-control peer on loopback found
// through this machine's port records: the record's layout, the cut at 65,536 bytes, the empty
// send, the second try through a new session after the service restarted, the failure without a
// service, and senders on two threads.
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/CapturingDebugLog.h"
#include "peers/jobcontrol/JobControlPeer.h"
#include "session/CSessionConnectionSocket.h"
#include "session/KwSendToKWD.h"
#include "session/ServiceFixture.h"

namespace event_session_test {

using jobcontrolpeer::EventRecord;
using jobcontrolpeer::JobControlPeer;
using servicetest::ServiceTest;

constexpr uint32_t kEventRecordType = 0x0900070B;
constexpr unsigned long kUnusedDaemonPort = 9;

// The opaque a record of type with data should arrive as: type and size in host byte order, then
// the data.
std::string Opaque(uint32_t type, const std::string& data)
{
    std::string bytes(8, '\0');
    const uint32_t size = static_cast<uint32_t>(data.size());
    memcpy(&bytes[0], &type, 4);
    memcpy(&bytes[4], &size, 4);
    return bytes + data;
}

// Whether function wrote a line containing text into the captured log.
bool Logged(CapturingDebugLog& log, const std::string& function, const std::string& text)
{
    for (const CapturedLine& line : log.Lines())
        if (line.function == function && line.text.find(text) != std::string::npos)
            return true;
    return false;
}

// Waits until the reset of the service's side has reached the session's socket (bounded: only a
// guard against a hang).
void WaitForTheReset(CKwNetwork& session)
{
    CSessionConnectionSocket* backend = dynamic_cast<CSessionConnectionSocket*>(session.m_backend);
    ASSERT_NE(nullptr, backend);
    pollfd item{backend->GetConnectedSocket().GetDescriptor(), POLLIN, 0};
    ASSERT_EQ(1, poll(&item, 1, sessionpeer::kPeerTimeout * 1000));
}

// The service restarts between the set-up and the send: the send fails on the reset connection.
JobControlPeer* restartedPeer = nullptr;

void RestartServiceAndWaitForTheReset(CKwNetwork& session)
{
    SetEventSendHookForTest(nullptr);
    ASSERT_FALSE(restartedPeer->Restart().IsError());
    WaitForTheReset(session);
}

class EventSessionTest : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        // The daemon port the physical machine's mangled host name carries; nothing listens there.
        SetNumber("Session", "nKWDPORT", kUnusedDaemonPort);
        SetEventSendHookForTest(nullptr);
    }
    void TearDown() override
    {
        SetEventSendHookForTest(nullptr);
        ServiceTest::TearDown();
    }

    static std::unique_ptr<JobControlPeer> JobControl()
    {
        std::unique_ptr<JobControlPeer> peer(new JobControlPeer());
        CJyError error = peer->Start();
        EXPECT_FALSE(error.IsError()) << error.AsString();
        return peer;
    }
};

TEST_F(EventSessionTest, ARecordCarriesTypeSizeAndDataAndTheSessionIsClosedAfterIt)
{
    std::unique_ptr<JobControlPeer> peer = JobControl();
    // The port the service recorded is where the event session finds it.
    EXPECT_EQ(std::to_string(peer->Port().ipv4Port), Runtime("JobControlKWD_v4"));

    const std::string ten = "0123456789";
    std::string big(70000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    const struct {
        unsigned long type;
        std::string data;
        std::string expected;
    } cases[] = {
        {0x1234, ten, Opaque(0x1234, ten)},
        // Cut to 65,536 bytes: a 65,544-byte opaque.
        {0x77, big, Opaque(0x77, big.substr(0, 65536))},
    };
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(SendToKWD(cases[i].type, cases[i].data.data(), static_cast<unsigned int>(cases[i].data.size())));
        EXPECT_EQ(nullptr, kwnToSendEvents);
    }
    std::vector<sessionpeer::Accepted> connections = peer->WaitForConnections(2);
    ASSERT_EQ(2u, connections.size());
    for (const sessionpeer::Accepted& connection : connections) {
        ASSERT_FALSE(connection.received.empty());
        EXPECT_EQ(kEventRecordType, connection.received[0]);
        EXPECT_EQ("", connection.error);
    }
    const std::vector<EventRecord> records = peer->Records();
    ASSERT_EQ(2u, records.size());
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].type, records[i].type);
        EXPECT_EQ(cases[i].expected.size(), records[i].msg.size());
        EXPECT_TRUE(cases[i].expected == records[i].msg);
        EXPECT_EQ(static_cast<int>(i) + 1, records[i].attach);
    }
    EXPECT_EQ(65544u, records[1].msg.size());
}

TEST_F(EventSessionTest, NothingToSendStillSetsUpAndClosesAndReturnsFalse)
{
    std::unique_ptr<JobControlPeer> peer = JobControl();
    const char data[] = "abc";
    EXPECT_FALSE(SendToKWD(0x10, data, 0));
    EXPECT_EQ(nullptr, kwnToSendEvents);
    EXPECT_FALSE(SendToKWD(0x10, nullptr, 3));
    EXPECT_EQ(nullptr, kwnToSendEvents);
    EXPECT_EQ(2u, peer->WaitForConnections(2).size());
    EXPECT_EQ(2, peer->Attaches());
    EXPECT_TRUE(peer->Records().empty());
}

TEST_F(EventSessionTest, ASetUpOnItsOwnIsKeptAndReplacedWhenTheServiceRestarted)
{
    std::unique_ptr<JobControlPeer> peer = JobControl();
    CapturingDebugLog log(11);
    ASSERT_TRUE(SetupConnectionWithKWD());
    CKwNetwork* first = kwnToSendEvents;
    ASSERT_NE(nullptr, first);
    EXPECT_TRUE(SetupConnectionWithKWD());
    EXPECT_EQ(first, kwnToSendEvents);
    EXPECT_TRUE(Logged(log, "SetupConnectionWithKWD", "Connection is already setup and good"));

    // The restart resets the kept connection; the next send notices it and sets up anew.
    ASSERT_FALSE(peer->Restart().IsError());
    WaitForTheReset(*first);
    const char data[] = "after restart";
    EXPECT_TRUE(SendToKWD(0x42, data, sizeof data));
    EXPECT_EQ(nullptr, kwnToSendEvents);
    // The restarted service has served the new session to its end.
    EXPECT_EQ(1u, peer->WaitForConnections(1).size());
    EXPECT_EQ(2, peer->Attaches());
    const std::vector<EventRecord> records = peer->Records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(2, records[0].attach);
    EXPECT_TRUE(Logged(log, "SetupConnectionWithKWD",
                        "Connection was already setup. KWD could have recycled. Get a new object to connect to it."));
}

TEST_F(EventSessionTest, AFirstSendThatFailsIsSentAgainThroughANewSession)
{
    std::unique_ptr<JobControlPeer> peer = JobControl();
    restartedPeer = peer.get();
    SetEventSendHookForTest(&RestartServiceAndWaitForTheReset);
    CapturingDebugLog log(11);
    const char data[] = "second try";
    EXPECT_TRUE(SendToKWD(0x43, data, sizeof data));
    restartedPeer = nullptr;
    EXPECT_EQ(nullptr, kwnToSendEvents);
    // The restarted service has served the new session to its end.
    EXPECT_EQ(1u, peer->WaitForConnections(1).size());
    EXPECT_EQ(2, peer->Attaches());
    const std::vector<EventRecord> records = peer->Records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(Opaque(0x43, std::string(data, sizeof data)), records[0].msg);
    EXPECT_TRUE(Logged(log, "SendToKWD", "SendXDRMessage failed. TimeOut=False, error="));
    EXPECT_TRUE(Logged(log, "SendToKWD", "Attempting to resend..."));
    EXPECT_TRUE(Logged(log, "SendToKWD", "SendXDRMessage succeeded second time"));
}

TEST_F(EventSessionTest, WithoutTheServiceTheSetUpFailsAndSaysWhy)
{
    CapturingDebugLog log(11);
    EXPECT_FALSE(SetupConnectionWithKWD());
    EXPECT_EQ(nullptr, kwnToSendEvents);
    const std::string host = PhysicalHost();
    EXPECT_TRUE(Logged(log, "SetupConnectionWithKWD",
                        "SetupConnectionWithKWD failed. mangledHostName=" + host +
                            " localClientName=client1 TimeOut=False, error="));

    const char data[] = "lost";
    EXPECT_FALSE(SendToKWD(0x44, data, sizeof data));
    EXPECT_TRUE(Logged(log, "SendToKWD", "Couldn't setup the connection"));
    EXPECT_EQ(nullptr, kwnToSendEvents);
}

TEST_F(EventSessionTest, TwoThreadsSendingAtOnceAreServedOneAfterTheOther)
{
    std::unique_ptr<JobControlPeer> peer = JobControl();
    bool sent[2] = {false, false};
    const std::string data[2] = {"from the first thread", "from the second thread"};
    std::thread first([&] { sent[0] = SendToKWD(1, data[0].data(), static_cast<unsigned int>(data[0].size())); });
    std::thread second([&] { sent[1] = SendToKWD(2, data[1].data(), static_cast<unsigned int>(data[1].size())); });
    first.join();
    second.join();
    EXPECT_TRUE(sent[0]);
    EXPECT_TRUE(sent[1]);
    EXPECT_EQ(2u, peer->WaitForConnections(2).size());
    EXPECT_EQ(2, peer->Attaches());
    // Each send had a session of its own: one record per attach.
    const std::vector<EventRecord> records = peer->Records();
    ASSERT_EQ(2u, records.size());
    EXPECT_NE(records[0].attach, records[1].attach);
    const std::string got[2] = {records[0].msg.substr(8), records[1].msg.substr(8)};
    EXPECT_TRUE((got[0] == data[0] && got[1] == data[1]) || (got[0] == data[1] && got[1] == data[0]));
}

}  // namespace event_session_test
