#pragma once
// The driver of asynchronously driven sessions: the event-driven caller that the asynchronous
// mode expects. It owns one IOContext per session (with a lock holder), installs it on the
// session, and on its own thread runs one poll loop, bounded in time, that moves the bytes of each
// posted transfer: the whole block of a posted send; for a posted message receive the 24-byte
// header, the body and the padding it announces, assembled by the session (ConstructXDRMessage,
// or ConstructXMLMessage for a typed message); for a PostReceive the readiness of the socket. A
// post past its tDeadline completes with bTimedOut set. Like any driver written to the I/O
// context's contract, it reads the session's descriptor and nothing else. A refusal
// (KWS_PM_AUTHENTICATE_FAIL) or an abort notice (KWS_PM_PABORT_REQ) is delivered as itself whatever type was expected, and so is any
// message answering a receive an attach entry posted for its own exchange (operation mode 11): the
// entry judges what arrived instead. Every completion, and the outcome of an
// asynchronous connect (whose socket the session's back-end adopts), goes to the router the test
// supplies, on the driver's thread. A completed send carries the type in flight with bSend 1, a
// completed receive the message received with bSend 0, a bare receive the type in flight (the TLS
// events 9 and 10 of a connecting side) once the socket is readable, a completed connect event 6.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/KwThread.h"
#include "firewall/KwFwError.h"
#include "foundation/CJyError.h"
#include "net/JySocket.h"
#include "session/IOContext.h"
#include "session/KwNetwork.h"
#include "xdrgen/KwSession.h"

namespace asyncdriver {

// Generous: the loop's life and every test wait only guard against a hang.
constexpr int kDriverBound = 120;

// One completed operation, handed to the router. The router owns body and message.
struct Completion {
    CKwNetwork* session = nullptr;
    IOContext* context = nullptr;
    // True for a completed send (the context's bSend as the post left it).
    bool send = false;
    // The post expired (bTimedOut set).
    bool timedOut = false;
    // A failure of the transfer or of assembling the message; empty on success.
    CJyError error;
    // A receive: the decoded header and the type received (or the expected one on failure).
    kwsHostProtocolHeader header{};
    unsigned long messageType = 0;
    // A received XDR message: the decoded body (new; release with FreeReceivedMessage, then
    // delete). A typed message: message (new).
    kwsDatabuf_v2* body = nullptr;
    NNMessageBase* message = nullptr;
    // An asynchronous connect: ulMsgType holds the step code 6, connected tells the outcome and
    // connectError the firewall client's error.
    bool connect = false;
    bool connected = false;
    KwFwError connectError;
};

typedef std::function<void(Completion&)> Router;

class AsyncDriver {
public:
    explicit AsyncDriver(Router router);
    // Stops the loop. The contexts go with the driver: a session that outlives it must make no
    // further asynchronous call.
    ~AsyncDriver();
    AsyncDriver(const AsyncDriver&) = delete;
    AsyncDriver& operator=(const AsyncDriver&) = delete;

    // Installs a fresh context on session (nState 1, pLock set); descriptor is the socket the
    // driver moves the session's bytes on (-1 until a connect completes).
    IOContext& Attach(CKwNetwork& session, int descriptor);
    // An asynchronous TCP connection over socket for a session this driver drives. It tells the
    // driver of PostReceive's bare receive, which leaves nState as it is: the driver then routes a
    // completion once the socket is readable, without reading.
    CSessionConnectionBase* NewConnection(CJySocket& socket);
    // The same without a socket yet, for a session's asynchronous connect (the driver adopts the
    // connected socket into it). A send without a context is written at once.
    CSessionConnectionBase* NewUnconnected();
    // Starts the loop on a KwThread; it ends after boundSeconds at the latest.
    CJyError Start(int boundSeconds = kDriverBound);
    // Ends the loop and waits for its thread.
    void Stop();
    // The completion callback of CKwNetwork::GetConnectionAsync, and the user data to pass with
    // it for an attached session. The outcome is queued for the loop, which has the session's
    // back-end adopt the socket and routes a completion with step code 6.
    static void ConnectDone(CJySocket socket, KwFwError error, void* userData);
    void* ConnectData(CKwNetwork& session);
    // The connection a session of this driver accepted (its back-end another kind than the
    // driver's) becomes the driver's to move: the back-end is replaced by the driver's own over
    // the same socket. Win32 774 for a session without a connected TCP back-end, and for one
    // whose back-end took bytes off the socket that the driver would then never read.
    CJyError AdoptAccepted(CKwNetwork& session);
    // The attach entry: the only way this driver starts an attach. Delivers the start event to
    // the session's dispatcher (AsyncAttach) with an all-zero header, ConnectDone and this
    // session's connect data; the connect's end then comes back as event 6.
    CJyError StartAttach(CKwNetwork& session, const char* remoteHost, CSessionPort& port, const char* localClientName,
                         int timeout);

private:
    struct DriverContext : IOContext {
        IOContextLock lock;
    };
    struct Entry {
        AsyncDriver* driver = nullptr;
        CKwNetwork* session = nullptr;
        DriverContext context;
        int descriptor = -1;
        // The transfer in progress.
        bool active = false;
        bool send = false;
        bool messageReceive = false;
        unsigned long expected = 0;
        // The message is delivered as whatever type it is (an attach entry's own exchange).
        bool anyType = false;
        std::string bytes;
        size_t done = 0;
        size_t want = 0;
        bool haveHeader = false;
        kwsHostProtocolHeader header{};
        // A bare receive was posted (PostReceive).
        bool readinessWanted = false;
    };
    class DrivenSocket;
    struct Connected {
        CKwNetwork* session;
        CJySocket socket;
        KwFwError error;
    };

    static void* Run(void* self);
    void Loop();
    // Takes up a newly posted operation of entry; false when nothing new is posted.
    void TakePost(Entry& entry);
    // Moves what can be moved now; true when the operation has completed (or failed).
    bool Move(Entry& entry, short revents, CJyError& error);
    // Ends the operation, assembles a received message and routes the completion.
    void Complete(Entry& entry, const CJyError& error, bool timedOut);
    void AdoptConnections();
    // Notes a bare receive posted on context.
    void WantReadable(IOContext* context);
    Entry* Find(CKwNetwork* session);

    Router m_router;
    KwThread m_thread;
    bool m_running = false;
    int m_bound = kDriverBound;
    std::mutex m_mutex;
    bool m_stop = false;
    std::vector<std::unique_ptr<Entry>> m_entries;
    std::vector<Connected> m_connected;
};

}  // namespace asyncdriver
