// The process information each session class sends carries the real process id, process name and
// calling thread, also in a process that never opened a debug log: the debug log's copies of the
// id and name stay 0 and empty until its first module log opens. Both classes, both forms, and
// the asynchronous client, checked where the loopback session peer received them.
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "log/EvDebug.h"
#include "peers/session/SessionPeer.h"
#include "session/AsyncStepFixture.h"
#include "session/legacy/LegacyFixture.h"

namespace own_process_info_test {

using sessionpeer::Accepted;
using sessionpeer::PeerOptions;
using sessionpeer::SessionPeer;

constexpr int kHangGuard = 120;

// The process's name as the kernel reports it.
std::string KernelProcessName()
{
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

uint32_t OwnPid()
{
    return static_cast<uint32_t>(getpid());
}

// Puts the debug log's process id and name as a process has them before its first module log
// opens, for the scope, and back afterwards (an earlier test of the program may have opened one).
class NoDebugLogProcessCopies {
public:
    NoDebugLogProcessCopies() : m_id(EvDebug::c_processId.load())
    {
        memcpy(m_name, EvDebug::c_processName, sizeof m_name);
        EvDebug::c_processId = 0;
        EvDebug::c_processName[0] = '\0';
    }
    ~NoDebugLogProcessCopies()
    {
        EvDebug::c_processId = m_id;
        memcpy(EvDebug::c_processName, m_name, sizeof m_name);
    }

private:
    int32_t m_id;
    char m_name[sizeof EvDebug::c_processName];
};

std::unique_ptr<SessionPeer> PeerAt(uint32_t version)
{
    PeerOptions options;
    options.service = "svc";
    options.ownVersion = version;
    std::unique_ptr<SessionPeer> peer(new SessionPeer(options));
    CJyError error = peer->Start();
    EXPECT_FALSE(error.IsError()) << error.AsString();
    return peer;
}

// The blocking clients of both classes.
class OwnProcessInfoTest : public kwtest::LegacyFixture {
protected:
    void SetUp() override
    {
        LegacyFixture::SetUp();
        SetString("Firewall", "nCLNT_FORCE_TUNNEL", "0");
        SetString("Firewall", "nCLNT_AUTO_TUNNEL", "0");
        SetString("Session", "useLocalInterfaces", "1");
        m_noCopies.reset(new NoDebugLogProcessCopies());
    }
    void TearDown() override
    {
        m_noCopies.reset();
        LegacyFixture::TearDown();
    }

    // What the peer learned of this process, and what this process learned of the peer (our own
    // accepting side, in this process too).
    void ExpectRealIdentity(const Accepted& record, uint32_t remotePid, const std::string& remoteName)
    {
        EXPECT_EQ(record.error, "");
        EXPECT_EQ(record.remoteProcessId, OwnPid());
        EXPECT_EQ(record.remoteProcessName, KernelProcessName());
        EXPECT_EQ(record.remoteThreadId, static_cast<uint32_t>(pthread_self()));
        EXPECT_EQ(remotePid, OwnPid());
        EXPECT_EQ(remoteName, KernelProcessName());
    }

    std::unique_ptr<NoDebugLogProcessCopies> m_noCopies;
};

// Peer versions that make the handshake typed and XDR.
struct Form {
    const char* name;
    uint32_t peerVersion;
    bool typed;
};
const Form kForms[] = {{"typed", 4099, true}, {"XDR", 14, false}};

TEST_F(OwnProcessInfoTest, TheSessionSendsTheRealIdentityInBothForms)
{
    ASSERT_NE(KernelProcessName(), "");
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.name);
        std::unique_ptr<SessionPeer> peer = PeerAt(form.peerVersion);
        std::unique_ptr<CKwNetwork> client(new CKwNetwork());
        client->m_state = CKwNetwork::AUTHENTICATING;
        client->m_remotePort = peer->Port();
        client->m_hostNamePort = CSessionPort(0, 0);
        client->m_patched->connectHost = "127.0.0.1";
        client->m_bypassFirewall = true;
        bool timedOut = false;
        CJyError error = client->GetConnection(kHangGuard, timedOut);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(client->m_xmlMode, form.typed);
        std::vector<Accepted> records = peer->WaitForConnections(1);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].xmlMode, form.typed);
        ExpectRealIdentity(records[0], client->m_remoteProcessId, client->m_remoteProcessName);
    }
}

TEST_F(OwnProcessInfoTest, TheLegacySessionSendsTheRealIdentityInBothForms)
{
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.name);
        std::unique_ptr<SessionPeer> peer = PeerAt(form.peerVersion);
        std::unique_ptr<KWSessionDeprecated> client(new KWSessionDeprecated());
        client->ulPortMember = peer->Port().ipv4Port;
        client->ulPortV6Member = 0;
        client->bFwConnectFlagMember = true;
        client->iAttachTimeoutMember = kHangGuard;
        ASSERT_EQ(1, client->getConnection("127.0.0.1", nullptr));
        EXPECT_EQ(client->bTypedMessagesMember, form.typed ? 1 : 0);
        const uint32_t remotePid = client->ulRemotePIDMember;
        const std::string remoteName = client->sRemoteProcessNameMember;
        client->closeSocket();
        std::vector<Accepted> records = peer->WaitForConnections(1);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].xmlMode, form.typed);
        ExpectRealIdentity(records[0], remotePid, remoteName);
    }
}

// The asynchronous client, whose process information the driver's thread sends.
class OwnProcessInfoAsyncTest : public asynctest::AsyncStepTest {
protected:
    void SetUp() override
    {
        AsyncStepTest::SetUp();
        m_noCopies.reset(new NoDebugLogProcessCopies());
    }
    void TearDown() override
    {
        m_noCopies.reset();
        AsyncStepTest::TearDown();
    }

    std::unique_ptr<NoDebugLogProcessCopies> m_noCopies;
};

TEST_F(OwnProcessInfoAsyncTest, TheAsynchronousClientSendsTheRealIdentityInBothForms)
{
    Drive();
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.name);
        std::unique_ptr<SessionPeer> peer = PeerAt(form.peerVersion);
        CKwNetwork& client = AsyncClient(peer->Port());
        Connect(client);
        ASSERT_TRUE(m_router.WaitFor(client, "HandleOutgoingProcessInfo:sent"))
            << asynctest::Describe(m_router.Events(client));
        std::vector<Accepted> records = peer->WaitForConnections(1);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].error, "");
        EXPECT_EQ(records[0].xmlMode, form.typed);
        EXPECT_EQ(records[0].remoteProcessId, OwnPid());
        EXPECT_EQ(records[0].remoteProcessName, KernelProcessName());
        EXPECT_NE(records[0].remoteThreadId, 0u);
    }
}

}  // namespace own_process_info_test
