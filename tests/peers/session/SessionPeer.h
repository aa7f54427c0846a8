#pragma once
// A session peer on loopback built from our own accepting side: it listens for a service on
// ports the system chooses (IPv4 and IPv6, recorded as "Runtime"/<service>_v4 and _v6 of the
// focused instance when a service is named), accepts each connection into a fresh session,
// answers its connection request and then runs a plan of receives and replies on it. It serves
// one connection at a time, on a thread of its own or in a forked process, and records what it
// learned of each connection. Every wait is bounded, so a vanished client ends its connection.
// On request it serves each accepted connection on a thread of its own, so that many clients are
// served at once.
//
// Service peers (the data-mover service, the communications daemon) are this peer with a plan and
// a hook of their own.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/CJyError.h"
#include "session/CSessionPort.h"
#include "session/KwNetwork.h"

namespace sessionpeer {

// Generous: only guards against a hang.
constexpr int kPeerTimeout = 120;

// What the peer learned of one accepted connection.
struct Accepted {
    // The text of the first failure (the hook, the reply or a step of the plan); empty when all
    // went well.
    std::string error;
    // The bytes taken off the connection before the reply (see TakeRawBytes).
    std::string rawBytes;
    int peerType = 0;
    int peerPlatformType = 0;
    uint32_t negotiatedVersion = 0;
    uint32_t negotiatedMaxData = 0;
    bool xmlMode = false;
    int xmlDataFormat = 0;
    std::string remoteProcessName;
    uint32_t remoteProcessId = 0;
    uint32_t remoteThreadId = 0;
    std::string remoteServiceName;
    // What a typed connecting side sent besides its identity.
    long long jobId = 0;
    std::string userData;
    // The types of the messages the plan received, in order.
    std::vector<uint32_t> received;
};

// One step of the plan on an accepted session; a failure ends the connection.
typedef std::function<CJyError(CKwNetwork& session, Accepted& record)> Step;

// Receives one XDR message of type (0: any) and records its type.
Step ReceiveXdr(uint32_t type);
// Sends an XDR message of type; body holds its host structure (empty: no body).
Step SendXdr(uint32_t type, std::string body = std::string(), int flags = 0);
// Receives the peer's disconnect request and answers it.
Step ReplyDisconnect();

// Takes count raw bytes off an accepted session before its connection is answered (the message
// a connecting side sends the communications daemon's own port first), under the session's
// connection lock.
CJyError TakeRawBytes(CKwNetwork& session, size_t count, std::string& bytes, int timeout = kPeerTimeout);

struct PeerOptions {
    // The service whose port is recorded; empty records nothing.
    std::string service;
    // The accepted sessions' own protocol version and data size.
    uint32_t ownVersion = CKwNetwork::kOwnProtocolVersion;
    uint32_t ownMaxData = CKwNetwork::kOwnMaxData;
    // Runs on each accepted session before the reply; a failure skips the reply and the plan.
    // TakeRawBytes belongs here; so does a test's own answer in place of the reply.
    Step beforeReply;
    // Whether the accepted session answers the connection request.
    bool reply = true;
    std::vector<Step> plan;
    // Serve each accepted connection on a thread of its own (the hook and the plan then run on
    // several threads at once); otherwise one connection at a time.
    bool concurrent = false;
};

class SessionPeer {
public:
    explicit SessionPeer(PeerOptions options);
    // Stops serving (the thread or the process) and closes the listener.
    ~SessionPeer();
    SessionPeer(const SessionPeer&) = delete;
    SessionPeer& operator=(const SessionPeer&) = delete;

    // Listens and serves on a thread of the calling process.
    CJyError Start();
    // Forks a process that listens and serves; call it while the caller runs no other thread
    // (in a test, in a case run in a fresh process of its own). The port is known once this
    // returns, or by the running case's deadline (common/CaseClock.h).
    CJyError StartProcess();
    // Stops serving. A forked peer that has not ended by the running case's deadline is shown,
    // killed and reaped: what it was doing comes back (and goes to the error output when the
    // caller drops it), "" when it ended.
    std::string Stop();

    // The port bound (type TCP, IPv4 and IPv6 numbers).
    CSessionPort Port() const { return m_port; }
    // Waits (bounded) until count connections have ended and returns the records so far. A
    // forked peer keeps its records to itself: the result is then empty.
    std::vector<Accepted> WaitForConnections(size_t count);

private:
    // Accepts and serves until stopped; a listening session that failed ends it.
    void Serve(CKwNetwork& listener, const std::function<bool()>& stopped);
    void ServeOne(CKwNetwork& listener);
    void ServeAccepted(CKwNetwork& session);
    // Joins the connection threads that have ended (all of them with all set, waiting for them).
    void JoinWorkers(bool all);

    PeerOptions m_options;
    CSessionPort m_port;
    CKwNetwork* m_listener = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    pid_t m_child = -1;
    int m_stopPipe = -1;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Accepted> m_records;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // The connection threads of a concurrent peer; only the serving thread touches the list.
    std::vector<Worker> m_workers;
};

}  // namespace sessionpeer
