// Asking a host's communications daemon for a service's port: the question in the form the
// daemon's version understands, the numbers of the answer that are taken, and what the failures
// of the exchange leave; against the daemon peer over loopback.
#include <string>

#include "session/CSessionConnectionSocket.h"
#include "session/ServiceFixture.h"

namespace remote_port_lookup_test {

using namespace servicetest;

class RemotePortLookupTest : public ServiceTest {
protected:
    // The back-end's question for service on the second client's host.
    static CJyError Ask(CommsdPeer& daemon, const char* service, CSessionPort& port, int timeout = kHangGuard)
    {
        CSessionConnectionSocket backend;
        bool timedOut = false;
        return backend.LookupPortRemotely(SecondHost(daemon.Port()).c_str(), service, "client1", &port, timeout,
                                          timedOut);
    }
};

TEST_F(RemotePortLookupTest, QuestionFormFollowsTheDaemonsVersion)
{
    struct Case {
        uint32_t version;
        bool typed;
        uint32_t type;
    };
    for (const Case& c : {Case{4098, false, KWS_PM_ATTACH_REMOTE_PORT_REQ}, Case{4099, true, 0x09000105u}}) {
        SCOPED_TRACE(c.version);
        std::unique_ptr<CommsdPeer> daemon = Daemon(c.version);
        daemon->SetPort("JobManager", CSessionPort(1234, 1235));
        CSessionPort port(0, 0);
        CJyError error = Ask(*daemon, "JobManager", port);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(1234u, port.ipv4Port);
        EXPECT_EQ(1235u, port.ipv6Port);

        std::vector<sessionpeer::Accepted> records = daemon->WaitForConnections(1);
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ("", records[0].error);
        // The daemon's own port is told what kind of connection comes first.
        EXPECT_EQ(sizeof(kwdApplMsgType), records[0].rawBytes.size());
        std::vector<commsdpeer::Question> questions = daemon->Questions();
        ASSERT_EQ(1u, questions.size());
        EXPECT_EQ(c.version, questions[0].negotiatedVersion);
        EXPECT_EQ(c.typed, questions[0].typed);
        EXPECT_EQ(c.type, questions[0].type);
        EXPECT_EQ("JobManager", questions[0].service);
        EXPECT_EQ(1, daemon->Disconnects());
    }
}

// The XDR question has room for 31 characters and a NUL; the typed one carries the whole name.
TEST_F(RemotePortLookupTest, LongServiceNameTravelsAsItsFirst31CharactersInXdr)
{
    const std::string name = "ServiceWithAFortyCharacterLongName_12345";
    ASSERT_EQ(40u, name.size());
    for (uint32_t version : {4098u, 4099u}) {
        SCOPED_TRACE(version);
        std::unique_ptr<CommsdPeer> daemon = Daemon(version);
        daemon->SetPort(name.substr(0, 31), CSessionPort(2222, 2223));
        daemon->SetPort(name, CSessionPort(3333, 3334));
        CSessionPort port(0, 0);
        CJyError error = Ask(*daemon, name.c_str(), port);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        std::vector<commsdpeer::Question> questions = daemon->Questions();
        ASSERT_EQ(1u, questions.size());
        if (version == 4098) {
            EXPECT_EQ(name.substr(0, 31), questions[0].service);
            EXPECT_EQ(40u, questions[0].bodyLength);
            EXPECT_EQ(2222u, port.ipv4Port);
        } else {
            EXPECT_EQ(name, questions[0].service);
            EXPECT_EQ(3333u, port.ipv4Port);
        }
    }
}

// A number above 65535 is no port: it is left out, and the port's kind decides whether numbers
// are taken at all.
TEST_F(RemotePortLookupTest, OnlyNumbersThatAreTcpPortsAreTaken)
{
    for (uint32_t version : {4098u, 4099u}) {
        SCOPED_TRACE(version);
        std::unique_ptr<CommsdPeer> daemon = Daemon(version);
        daemon->SetPort("JobManager", CSessionPort(1234, 8403));
        Switches switches;
        switches.portNumber70000 = true;
        daemon->SetSwitches(switches);

        CSessionPort port(0, 0);
        CJyError error = Ask(*daemon, "JobManager", port);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(0u, port.ipv4Port);
        EXPECT_EQ(8403u, port.ipv6Port);

        CSessionPort netbios(0, 0);
        netbios.type = CSessionPort::SESS_NETBIOS;
        error = Ask(*daemon, "JobManager", netbios);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(0u, netbios.ipv4Port);
        EXPECT_EQ(0u, netbios.ipv6Port);
    }
}

// A daemon that refuses the disconnect has already answered: the answer stands.
TEST_F(RemotePortLookupTest, RefusedDisconnectAfterAGoodAnswerStillSucceeds)
{
    for (uint32_t version : {4098u, 4099u}) {
        SCOPED_TRACE(version);
        std::unique_ptr<CommsdPeer> daemon = Daemon(version);
        daemon->SetPort("JobManager", CSessionPort(1234, 1235));
        Switches switches;
        switches.failDisconnect = true;
        daemon->SetSwitches(switches);
        CSessionPort port(0, 0);
        CJyError error = Ask(*daemon, "JobManager", port);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(1234u, port.ipv4Port);
        EXPECT_EQ(1235u, port.ipv6Port);
        daemon->WaitForConnections(1);
        EXPECT_EQ(1, daemon->Disconnects());
    }
}

TEST_F(RemotePortLookupTest, FailuresBeforeTheQuestionSendNothing)
{
    std::unique_ptr<CommsdPeer> daemon = Daemon();
    daemon->SetPort("JobManager", CSessionPort(1234, 1235));
    CSessionConnectionSocket backend;
    CSessionPort port(0, 0);
    bool timedOut = false;

    CJyError error = backend.LookupPortRemotely("127.0.0.1", "JobManager", "client1", &port, kHangGuard, timedOut);
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 87)) << error.AsString();
    EXPECT_TRUE(Contains(error, "Invalid mangled host name:[127.0.0.1] passed.")) << error.AsString();

    error = backend.LookupPortRemotely(SecondHost(daemon->Port()).c_str(), nullptr, "client1", &port, kHangGuard,
                                       timedOut);
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 87)) << error.AsString();

    // A daemon that takes the connection and never answers: the attach runs out of time.
    Switches switches;
    switches.silent = true;
    daemon->SetSwitches(switches);
    error = backend.LookupPortRemotely(SecondHost(daemon->Port()).c_str(), "JobManager", "client1", &port, 1,
                                       timedOut);
    EXPECT_TRUE(error.IsError());
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(0u, port.ipv4Port);
    daemon->WaitForConnections(1);
    EXPECT_TRUE(daemon->Questions().empty());

    // No daemon at all.
    const uint32_t gone = daemon->Port();
    daemon.reset();
    error = backend.LookupPortRemotely(SecondHost(gone).c_str(), "JobManager", "client1", &port, kHangGuard, timedOut);
    EXPECT_TRUE(error.IsError());
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(0u, port.ipv4Port);
}

}  // namespace remote_port_lookup_test
