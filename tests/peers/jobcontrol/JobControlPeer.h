#pragma once
// The local job-control service "JobControlKWD" on loopback, built on the session peer and our own
// accepting side: it listens on ports the system chooses and records them as
// "Runtime"/"JobControlKWD_v4" and _v6 of the focused instance (where an attach to the service
// on this machine finds them), answers each attach with ReplyAttach, and records every event
// record (KWS_EVHUBCLIB_REQ_RESP) it receives until the client disconnects, aborts or goes. It
// serves one connection at a time on a thread of its own; every wait is bounded.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/CJyError.h"
#include "peers/session/SessionPeer.h"

namespace jobcontrolpeer {

// The service's name, as the event session asks for it.
extern const char kServiceName[];

// One event record as it arrived.
struct EventRecord {
    // The record's own type field (the caller's message type).
    uint32_t type = 0;
    // The record's opaque bytes.
    std::string msg;
    // The attach (counted from 1 over the peer's life, restarts included) that carried it.
    int attach = 0;
};

class JobControlPeer {
public:
    JobControlPeer();
    ~JobControlPeer();
    JobControlPeer(const JobControlPeer&) = delete;
    JobControlPeer& operator=(const JobControlPeer&) = delete;

    // Listens (recording the port) and serves on a thread of the calling process.
    CJyError Start();
    // Stops serving and closes the listener (its port record goes). A connection being served
    // is reset, as a service that ends without a goodbye leaves it: its unread bytes are
    // dropped and the client's next send fails.
    void Stop();
    // Stop, then Start on new ports; the records and counters stay.
    CJyError Restart();

    // The ports bound now.
    CSessionPort Port() const;
    // Attaches answered so far (restarts included).
    int Attaches() const { return m_state->attaches.load(); }
    // The event records received so far, in order.
    std::vector<EventRecord> Records();
    // Waits (bounded) until count connections have ended since the last start.
    std::vector<sessionpeer::Accepted> WaitForConnections(size_t count);

    struct State {
        std::mutex mutex;
        std::vector<EventRecord> records;
        std::atomic<int> attaches{0};
        std::atomic<bool> stopping{false};
    };

private:
    std::shared_ptr<State> m_state;
    std::unique_ptr<sessionpeer::SessionPeer> m_peer;
};

}  // namespace jobcontrolpeer
