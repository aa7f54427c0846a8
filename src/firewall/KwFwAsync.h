#pragma once
// The asynchronous connect engine: one thread per process that finishes outgoing connections
// (direct, direct first with the tunnel daemon behind, or through the tunnel daemon) without
// blocking their callers, and reports each request's outcome exactly once through its callback.
#include <sys/select.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/KwBuffer.h"
#include "firewall/KwFwConfig.h"
#include "firewall/KwFwError.h"
#include "firewall/KwFwUtils.h"
#include "net/JyFdset.h"
#include "net/JySocket.h"

class KwCriticalSectionH;
class KwFwAsyncSock;

class KwFwAsync {
public:
    // Called once per request on the engine thread, with no lock held. Success: a connected,
    // non-blocking socket that now belongs to the callback, and code 0 with an empty text.
    // Failure: a socket without descriptor and the error. While it runs no other attempt
    // progresses.
    typedef void (*Callback)(CJySocket socket, KwFwError error, void* userData);

    // What the caller wants of one request; copied into every attempt made for it.
    struct ConnectOpts {
        std::string clientName;  // the local client name sent to the daemon
        Callback callback = nullptr;
        void* userData = nullptr; // passed back to the callback unchanged
        int timeout = 0;         // seconds for a direct attempt and for one through the daemon
        int directTimeout = 0;   // seconds for each direct try of a bypass request
        int connClass = 0;       // 0 auto, 1 control, 2 bulk, 3 bulk/control, 4 control/bulk
    };

    // Attempt modes.
    enum { MODE_BYPASS = 1, MODE_DIRECT = 2, MODE_KWFWD = 3 };

    // Stores the daemon's host and client ports and starts the engine thread, which runs as long
    // as the process. Throws KwFwError (-1) when the thread cannot be started. The engine is never
    // destroyed.
    KwFwAsync(const std::string& daemonHost, int port4, int port6);
    ~KwFwAsync() = delete;
    KwFwAsync(const KwFwAsync&) = delete;
    KwFwAsync& operator=(const KwFwAsync&) = delete;

    // Replaces the daemon's client ports for attempts started from now on. Any thread.
    void setFwClientPorts(int port4, int port6);

    // Wakes the engine thread so that it takes up newly started attempts; does nothing while the
    // engine has no wake-up channel. Any thread.
    void doRefresh();

    // The three start operations, callable from any thread. Each either throws KwFwError (no
    // attempt exists and the callback is never called) or leaves one attempt to the engine, which
    // then calls the callback exactly once.
    //
    // Direct: the pairs in turn, each with opts.timeout seconds. A pair that cannot even start is
    // passed over at once; a refused or failed connect moves on to the next pair; a time-out ends
    // the request. An empty list throws "Empty DIP list passed as input".
    void connectDirectly(const std::vector<KwFwUtils::DIP>& pairs, int port4, int port6, const ConnectOpts& opts);
    // Bypass: the pairs in turn, each with opts.directTimeout seconds, then through the daemon.
    void connectViaBypass(const std::string& mangledHost, const std::vector<KwFwUtils::DIP>& pairs, int port4,
                          int port6, const ConnectOpts& opts);
    // Through the daemon: connect to its client port, greet, authenticate and ask it to connect
    // to the peer of mangledHost, all within opts.timeout seconds.
    void connectViaKWFWD(const std::string& mangledHost, int port4, int port6, const ConnectOpts& opts);

    // Engine-thread internals.

    // Replaces a failed or timed-out bypass attempt by one for its next pair, or by one through
    // the daemon when no pair is left (or the next pairs cannot start). Throws KwFwError when the
    // attempt through the daemon cannot start. The caller disposes of the old attempt.
    void advanceBypassSocket(KwFwAsyncSock* sock);
    // Reads what the daemon sent and answers it; true once the daemon reports the connection made.
    // Throws KwFwError on any failure of the conversation.
    bool processRead(KwFwAsyncSock* sock);
    // The engine loop; never returns.
    void thread();
    static void* static_thread(void* arg);

private:
    // Puts a started attempt on the pending list with its name and deadline and wakes the engine.
    void enqueue(KwFwAsyncSock* sock, int seconds, const char* function, const std::string& logTail);
    // Starts a direct or bypass attempt over pairs (see connectDirectly).
    void startPairs(int mode, const std::string& mangledHost, const std::vector<KwFwUtils::DIP>& pairs, int port4,
                    int port6, const ConnectOpts& opts);
    // One ready attempt: its connect result, the daemon's replies, or its failure.
    void examine(KwFwAsyncSock* sock, JyFdset& ready_r, JyFdset& ready_w, JyFdset& ready_e);
    // Ends an attempt that failed with error: a direct attempt with pairs left (when nextPair)
    // goes on with the next pair, any other reports the error. The attempt is closed and deleted.
    void fail(KwFwAsyncSock* sock, const KwFwError& error, bool nextPair);
    // Reports success and deletes the attempt, leaving its descriptor open for the callback.
    void succeed(KwFwAsyncSock* sock, const char* format);
    // Stops watching the attempt's descriptor, closes it when asked, and deletes the attempt.
    void dispose(KwFwAsyncSock* sock, bool closeIt);
    // Closes the wake-up pair under the lock, so that no sender writes to a closing descriptor.
    void dropRefresh();
    // Moves the pending attempts into the active list, sorted by deadline.
    void drainPending();

    CJySocket m_refreshRead;
    CJySocket m_refreshWrite;
    const std::string m_daemonHost;
    int m_counter;
    std::atomic<int> m_port4;
    std::atomic<int> m_port6;
    KwCriticalSectionH* m_lock;
    kwlist_head m_active;
    kwlist_head m_pending;
    // The engine thread's descriptor sets (only that thread touches them).
    JyFdset m_read;
    JyFdset m_write;
    JyFdset m_except;
};

// The engine's wait for ready descriptors (select() by default), replaceable by tests to make
// it fail; read by the engine thread on every pass, hence atomic.
struct KwFwAsyncSeam {
    typedef int (*SelectFn)(int count, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, timeval* timeout);
    static std::atomic<SelectFn> select;
};

// One connection attempt, owned by the engine from the moment it is started.
class KwFwAsyncSock {
public:
    KwFwAsyncSock();
    // Unlinks the attempt from its list; never closes the descriptor.
    ~KwFwAsyncSock();
    KwFwAsyncSock(const KwFwAsyncSock&) = delete;
    KwFwAsyncSock& operator=(const KwFwAsyncSock&) = delete;

    CJySocket socket;
    std::string host;   // the peer's mangled host name; empty for direct attempts
    std::string name;   // "CON<n>"
    std::string target; // "<host>:<port4>/<port6>", the peer as error texts name it
    int mode = 0;
    int port4 = 0;
    int port6 = 0;
    int64_t deadline = 0; // seconds since the epoch
    std::vector<KwFwUtils::DIP> pairs; // the current pair first
    KwFwAsync::ConnectOpts options;
    kwlist_head link;
    KwBuffer buffer; // bytes from the daemon not yet consumed: the first fill of them
    int fill = 0;
};
