#pragma once
// A host's communications daemon on loopback, built on the session peer and our own accepting
// side. It listens on a port the system chooses (the port a mangled host name carries as the
// daemon's), takes the 56-byte daemon message off each connection, answers the attach with
// ReplyAttach, then answers port questions from a table (the XDR question with the XDR answer,
// a typed question with a typed answer of the same type) until the client disconnects or aborts. It
// serves one connection at a time on a thread of its own; every wait is bounded.
//
// ServiceOptions makes the other kind of peer the attach by service name meets: a service that
// answers the attach and names a scripted service in its process information.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/CJyError.h"
#include "peers/commsd/CommsdRemoteOps.h"
#include "peers/session/SessionPeer.h"
#include "session/CSessionPort.h"
#include "session/KwNetwork.h"

namespace commsdpeer {

// Generous: only guards against a hang.
constexpr int kPeerTimeout = sessionpeer::kPeerTimeout;

// Faults the daemon can play; read at the start of each connection.
struct Switches {
    // Answers every question with the port of this service of the table (empty: the one asked).
    std::string answerWithPortOf;
    // Answers with portNumber 70000 (portNumber_v6 as the table has it).
    bool portNumber70000 = false;
    // Answers the disconnect request with an abort instead of its reply.
    bool failDisconnect = false;
    // Takes the connection and says nothing until the client goes.
    bool silent = false;
    // Answers every remote operation with KWS_PM_ATTACH_FAILED (and starts nothing).
    bool refuseRemoteOperations = false;
    // Confirms a remote command without starting its program.
    bool startNothing = false;
    // The answer to a remote execution.
    ExecuteAnswer execute;
    // The answer to a host resolution.
    ResolutionAnswer resolution;
};

// One port question as it arrived.
struct Question {
    // The service name as it travelled (an XDR name up to its first NUL).
    std::string service;
    // Its message type: 0x09000110 (XDR, or the older typed form), 0x09000105 (typed, or the
    // XDR question of a client that negotiated a version of 12 or below).
    uint32_t type = 0;
    bool typed = false;
    // The body length in the message header.
    uint32_t bodyLength = 0;
    // The protocol version the connection negotiated.
    uint32_t negotiatedVersion = 0;
};

class CommsdPeer {
public:
    // A daemon whose accepted sessions speak ownVersion.
    explicit CommsdPeer(uint32_t ownVersion = CKwNetwork::kOwnProtocolVersion);
    ~CommsdPeer();
    CommsdPeer(const CommsdPeer&) = delete;
    CommsdPeer& operator=(const CommsdPeer&) = delete;

    // Listens and serves on a thread of the calling process.
    CJyError Start();
    void Stop();

    // The daemon's port (its IPv4 number; the IPv6 listener has its own number).
    uint32_t Port() const;
    // The answer for service: port's numbers (a service missing from the table gets 0 and 0).
    void SetPort(const std::string& service, const CSessionPort& port);
    void SetSwitches(const Switches& switches);

    // Connections accepted so far (counted when accepted, before anything is read).
    int Connections() const { return m_state->connections.load(); }
    // Disconnect requests received.
    int Disconnects() const { return m_state->disconnects.load(); }
    // The error numbers of the abort notices received (each ends its connection), in order.
    std::vector<uint32_t> Aborts();
    // The questions answered so far, in order.
    std::vector<Question> Questions();
    // The remote operations answered so far, in order (peers/commsd/CommsdRemoteOps.h).
    std::vector<RemoteOperation> RemoteOperations();
    // Waits (bounded) until count connections have ended; what each ended with (the daemon
    // message is each record's rawBytes).
    std::vector<sessionpeer::Accepted> WaitForConnections(size_t count);

    // What the serving thread and the test share.
    struct State {
        std::mutex mutex;
        std::map<std::string, CSessionPort> table;
        Switches switches;
        std::vector<Question> questions;
        std::vector<RemoteOperation> remoteOperations;
        std::vector<uint32_t> aborts;
        std::atomic<int> connections{0};
        std::atomic<int> disconnects{0};
    };

private:
    uint32_t m_ownVersion;
    std::shared_ptr<State> m_state;
    std::unique_ptr<sessionpeer::SessionPeer> m_peer;
};

// A service peer: listens (recording its port as "Runtime"/<service>_v4 and _v6 of the focused
// instance when record), answers each attach with ReplyAttach while naming reportedName as its
// service (empty: none), then runs plan.
sessionpeer::PeerOptions ServiceOptions(const std::string& service, const std::string& reportedName, bool record,
                                        std::vector<sessionpeer::Step> plan);

}  // namespace commsdpeer
