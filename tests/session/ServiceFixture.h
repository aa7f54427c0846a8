#pragma once
// The world of the port lookups and the attach by service name: the attach tests' instance with
// its physical machine "client1" on 127.0.0.1 and a second client "server1" without a host name
// (never active on this machine, so its ports come from the cache or its daemon), the
// communications daemon peer on a port the system chooses (the instance's daemon port), and
// service peers that answer the attach and name a scripted service.
#include <memory>
#include <string>
#include <vector>

#include "common/CapturingDebugLog.h"
#include "config/KWPlatformInfo.h"
#include "foundation/MangleHostName.h"
#include "peers/commsd/CommsdPeer.h"
#include "session/AuthFixture.h"

namespace servicetest {

using commsdpeer::CommsdPeer;
using commsdpeer::Switches;
using namespace authtest;

using commsdpeer::RemoteOperation;

// A communications daemon of version with switches, started.
inline std::unique_ptr<CommsdPeer> Commsd(Switches switches = Switches(),
                                          uint32_t version = CKwNetwork::kOwnProtocolVersion)
{
    std::unique_ptr<CommsdPeer> daemon(new CommsdPeer(version));
    daemon->SetSwitches(switches);
    CJyError error = daemon->Start();
    EXPECT_FALSE(error.IsError()) << error.AsString();
    return daemon;
}

// The mangled name of the daemon's host: client server1 on loopback at the daemon's port.
inline std::string DaemonHost(const CommsdPeer& daemon)
{
    return MangleHostName("127.0.0.1", "server1", static_cast<int>(daemon.Port()), 0);
}

// The one remote operation the daemon answered (empty when there was none or more).
inline RemoteOperation Operation(CommsdPeer& daemon)
{
    std::vector<RemoteOperation> operations = daemon.RemoteOperations();
    EXPECT_EQ(1u, operations.size());
    return operations.size() == 1 ? operations[0] : RemoteOperation();
}

// Base is the attach tests' world or one built on it (the asynchronous steps' world).
template <class Base>
class ServiceTestOf : public Base {
protected:
    void SetUp() override
    {
        Base::SetUp();
        this->PutStore();
        this->SetString("Machines\\client1", "sHOSTNAME", "127.0.0.1");
        this->SetString("Machines\\server1", "sGUID", "server1-guid");
    }

    // A daemon of version, whose port becomes the instance's daemon port.
    std::unique_ptr<CommsdPeer> Daemon(uint32_t version = CKwNetwork::kOwnProtocolVersion)
    {
        std::unique_ptr<CommsdPeer> daemon = Commsd(Switches(), version);
        this->SetNumber("Session", "nKWDPORT", daemon->Port());
        return daemon;
    }

    // A service peer naming reported as its service; record writes its port as this machine's
    // "Runtime"/<service>_v4 and _v6.
    static std::unique_ptr<SessionPeer> Service(const std::string& service, const std::string& reported,
                                                bool record = false)
    {
        std::unique_ptr<SessionPeer> peer(
            new SessionPeer(commsdpeer::ServiceOptions(service, reported, record, {sessionpeer::ReplyDisconnect()})));
        CJyError error = peer->Start();
        EXPECT_FALSE(error.IsError()) << error.AsString();
        return peer;
    }

    // The second client's mangled host name with the daemon's port.
    static std::string SecondHost(uint32_t daemonPort)
    {
        return MangleHostName("127.0.0.1", "server1", static_cast<int>(daemonPort), 8402);
    }
    // The physical machine's mangled host name as the instance builds it.
    static std::string PhysicalHost()
    {
        KWPlatformInfo info(0, 0);
        std::string host;
        EXPECT_TRUE(info.getClientHostNameMangled("client1", host));
        return host;
    }

    // The value of "Runtime"/name; empty when there is none.
    static std::string Runtime(const std::string& name)
    {
        KWPlatformInfo info(0, 0);
        std::string value;
        if (!info.getString("Runtime", name.c_str(), &value))
            return std::string();
        return value;
    }
    // Whether a captured line holds text.
    static bool LogHas(CapturingDebugLog& log, const std::string& text)
    {
        for (const CapturedLine& line : log.Lines())
            if (line.text.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Records port as the cached port of service.
    void Cache(const std::string& service, const CSessionPort& port)
    {
        this->SetString("Runtime", ("CACHED_" + service + "_v4").c_str(), std::to_string(port.ipv4Port));
        this->SetString("Runtime", ("CACHED_" + service + "_v6").c_str(), std::to_string(port.ipv6Port));
    }
};

typedef ServiceTestOf<AuthTest> ServiceTest;

}  // namespace servicetest
