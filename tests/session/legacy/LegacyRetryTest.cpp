// The legacy session's send with acknowledgement and re-attach, against session peers on
// loopback: the acknowledgement, other messages in its place, a peer that drops every connection
// after the attach, a peer that has gone, and the attach kinds that cannot be repeated. The pauses
// between the attempts go through the session clock's sleep, which the tests count instead.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "common/CapturingDebugLog.h"
#include "foundation/FXErrorUtil.h"
#include "session/CSessionConnectionSocket.h"
#include "events/EvEvent.h"
#include "session/KwnClock.h"
#include "session/ServiceFixture.h"
#include "session/legacy/KWSessionDeprecated.h"
#include "xdrgen/KwSession.h"

namespace legacy_retry_test {

using namespace servicetest;
using namespace sessionpeer;

std::atomic<int> g_pauses{0};
void CountPause(int milliseconds)
{
    g_pauses += milliseconds;
}

class LegacyRetryTest : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        KWSessionDeprecatedTestAccess::resetProcessState();
        SetNumber("Session", "nEnableSendMessageRetry", 1);
        SetNumber("Session", "nRetryInterval", 1);
        g_pauses = 0;
        KwnSetSleepForTest(&CountPause);
    }
    void TearDown() override
    {
        KwnSetSleepForTest(nullptr);
        KWSessionDeprecatedTestAccess::resetProcessState();
        EvEvent::resetForTesting();
        ServiceTest::TearDown();
    }

    static int CountEntries(CapturingDebugLog& log, const std::string& part)
    {
        int count = 0;
        for (const std::string& line : log.RawLines())
            count += line.find(part) != std::string::npos ? 1 : 0;
        return count;
    }

    // A peer answering each attach, then running plan.
    static std::unique_ptr<SessionPeer> Peer(std::vector<Step> plan)
    {
        std::unique_ptr<SessionPeer> peer(new SessionPeer(commsdpeer::ServiceOptions("", "", false, std::move(plan))));
        CJyError error = peer->Start();
        EXPECT_FALSE(error.IsError()) << error.AsString();
        return peer;
    }

    // Ends the connection at once, without a word.
    static Step Drop()
    {
        return [](CKwNetwork& session, Accepted&) {
            CSessionConnectionSocket* backend = dynamic_cast<CSessionConnectionSocket*>(session.m_backend);
            if (backend != nullptr)
                shutdown(backend->GetConnectedSocket().GetDescriptor(), SHUT_RDWR);
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "dropped");
        };
    }

    // A session attached to peer by port (kind 1), with retryCount attempts.
    static std::unique_ptr<KWSessionDeprecated> Attached(SessionPeer& peer, int retryCount,
                                                          KWS_PLATFORMTYPE own = KWS_PLATFORM_GLEANER)
    {
        SetNumber("Session", "nRetryCount", static_cast<unsigned long>(retryCount));
        std::unique_ptr<KWSessionDeprecated> session(new KWSessionDeprecated());
        EXPECT_EQ(1, session->bSendRetryEnabledMember);
        EXPECT_EQ(1000, session->iRetryIntervalMsMember);
        EXPECT_EQ(1, session->attach(peer.Port().ipv4Port, KWS_PLATFORM_STOWHAND, nullptr, "127.0.0.1*server1", own));
        return session;
    }

    static int Send(KWSessionDeprecated& session)
    {
        kwsRemotePortType body{};
        strncpy(body.serviceName, "retried", sizeof body.serviceName - 1);
        kwsDatabuf data{};
        data.ulDataLength = sizeof body;
        data.pData = &body;
        return session.sendMessageWithRetry(KWS_PM_ATTACH_REMOTE_PORT_REQ, 0x09000000, &data);
    }
};

TEST_F(LegacyRetryTest, TheAcknowledgementEndsTheSendAndOtherMessagesAreDiscardedUpToFive)
{
    // Made first, so that it outlives the peers' threads, which log too.
    CapturingDebugLog log;
    std::unique_ptr<SessionPeer> peer = Peer({ReceiveXdr(KWS_PM_ATTACH_REMOTE_PORT_REQ), ReplyDisconnect()});
    std::unique_ptr<KWSessionDeprecated> session = Attached(*peer, 3);
    EXPECT_EQ(1, Send(*session));
    EXPECT_EQ(1, session->disconnect());
    std::vector<Accepted> records = peer->WaitForConnections(1);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("", records[0].error);
    peer.reset();

    // Five other messages come first: the send fails without a retry.
    std::vector<Step> plan;
    for (int i = 0; i < 5; ++i)
        plan.push_back(SendXdr(KWS_PM_ATTACH_SUCCESS));
    plan.push_back(ReceiveXdr(KWS_PM_ATTACH_REMOTE_PORT_REQ));
    plan.push_back(ReplyDisconnect());
    peer = Peer(plan);
    session = Attached(*peer, 3);
    EXPECT_EQ(0, Send(*session));
    EXPECT_EQ(5, CountEntries(log, "Got an invalid response [KWS_PM_ATTACH_SUCCESS] instead of [KWS_PM_SEND_MSG_RSP]"));
    EXPECT_EQ(1, CountEntries(log, "Failing because too many messages has been discarded"));
    EXPECT_EQ(0, CountEntries(log, "Will try after reconnecting"));
    // The peer's acknowledgement of the message is still waiting: the connection is dropped.
    session->pabortConnection(nullptr);
    peer->WaitForConnections(1);
}

TEST_F(LegacyRetryTest, APeerThatDropsEveryConnectionUsesUpTheTrials)
{
    struct Row {
        int retryCount;
        int trialLines;
        size_t connections;
    };
    for (const Row& row : {Row{3, 3, 4}, Row{1, 1, 2}}) {
        SCOPED_TRACE(row.retryCount);
        CapturingDebugLog log;
        std::unique_ptr<SessionPeer> peer = Peer({Drop()});
        std::unique_ptr<KWSessionDeprecated> session = Attached(*peer, row.retryCount);
        peer->WaitForConnections(1);
            EXPECT_EQ(0, Send(*session));
        for (int trial = 1; trial <= row.trialLines; ++trial)
            EXPECT_EQ(1, CountEntries(log, "Will try after reconnecting. Trial [" + std::to_string(trial) + "]"));
        EXPECT_EQ(row.trialLines, CountEntries(log, "Will try after reconnecting. Trial ["));
        EXPECT_EQ(row.connections, peer->WaitForConnections(row.connections).size());
        EXPECT_EQ(row.trialLines * 1000, g_pauses.load()) << "one second before every re-attach";
        g_pauses = 0;
        session->pabortConnection(nullptr);
    }
}

TEST_F(LegacyRetryTest, ARefusedReattachEndsAtOnceAndSomeAttachKindsAreNotRepeated)
{
    CapturingDebugLog log;
    std::unique_ptr<SessionPeer> peer = Peer({Drop()});
    std::unique_ptr<KWSessionDeprecated> session = Attached(*peer, 3);
    peer->WaitForConnections(1);
    peer.reset();
    EXPECT_EQ(0, Send(*session));
    EXPECT_EQ(1, CountEntries(log, "Failed to connect. Connection refused. Error [9000011/"));
    EXPECT_EQ(1, CountEntries(log, "Will try after reconnecting. Trial [1]"));
    EXPECT_EQ(0, CountEntries(log, "Will Retry to reconnect"));

    // The NexServe keeps trying a post-message attach whose daemon has gone, until the trials are
    // used up.
    {
        SetNumber("Session", "nRetryCount", 3);
        std::unique_ptr<commsdpeer::CommsdPeer> daemon(new commsdpeer::CommsdPeer());
        ASSERT_FALSE(daemon->Start().IsError());
        const std::string host = MangleHostName("127.0.0.1", "server1", static_cast<int>(daemon->Port()), 0);
        KWSessionDeprecated posting;
        kwsPostMessageType posted{};
        posted.pmType = static_cast<kwsPostMessageId>(7);
        ASSERT_EQ(1, posting.attach(&posted, KWS_PLATFORM_STOWHAND, host.c_str(), KWS_PLATFORM_NEXSERVE));
        shutdown(posting.iSocketMember.GetDescriptor(), SHUT_RDWR);
        daemon->WaitForConnections(1);
        daemon.reset();
            EXPECT_EQ(0, Send(posting));
        EXPECT_EQ(3, CountEntries(log, "Will Retry to reconnect, Trail ["));
        EXPECT_EQ(1, CountEntries(log, "Failed to connect. Connection refused.")) << "only the first session's";
    }

    // A program attach (kind 4) is not repeated.
    session->eLastAttachKindMember = 4;
    KWSessionDeprecatedTestAccess::setState(*session, KWS_STATE_DATAXFER);
    CJySocket a;
    CJySocket b;
    ASSERT_FALSE(CJySocket::CreateSocketPair(&a, &b).IsError());
    b.Close();
    session->iSocketMember = a;
    EXPECT_EQ(0, Send(*session));
    EXPECT_EQ(1, CountEntries(log, "Attach method used [4] for this connection is not supported for retry logic"));

    // Without retry the call is a plain send; with a count of 0 nothing is sent.
    session->bSendRetryEnabledMember = 1;
    session->iRetryCountMember = 0;
    KWSessionDeprecatedTestAccess::setState(*session, KWS_STATE_DATAXFER);
    EXPECT_EQ(0, Send(*session));
    session->closeSocket();
}

}  // namespace legacy_retry_test
