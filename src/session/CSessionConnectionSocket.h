#pragma once
// The TCP back-end of a session (port types 1 and 4): an outgoing connection made through the
// firewall tunnel client (or directly), a listener on IPv4 and IPv6, an accepted or adopted
// connection; the bytes moved over it with time-outs, the readiness wait, and the service port
// records of the instance's registry. Sends are the session's to order (its connection lock). The
// incoming side has one reader at a time: a receive or a readiness check takes the reader role for
// its whole call, waits included, and only the reader moves bytes off the socket or out of the
// buffer. Only a receive the session grants read-ahead to (ReceiveAhead) takes more off the socket
// than it delivers; nothing else does. A receive that took part of a message and does not finish
// it leaves the connection out of step. Disconnect, Clear and the destructor call a waiting
// reader back at once; in a child forked with the connection, none of the parent's calls is
// inside it (src/session/README.md has the rules).
// Failures are recorded in the session's last-event container when the session handed one over.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "base/KwMonitor.h"
#include "base/KwSync.h"
#include "log/EvDebug.h"
#include "net/JyIPAddr.h"
#include "session/CSessionConnectionBase.h"
#include "session/CSessionConnectionExtras.h"

class KwLastMsgContainer;

// One row of a code-to-name table; a row with a null text ends the table.
struct errMapping_t {
    int code;
    const char* text;
};

// The socket errno values and their names (35 rows and the end row).
extern const errMapping_t SocketErrToStrTab[];

// The text of the first row of table whose code equals code, else "Unknown".
const char* ErrCodeToErrStr(int code, const errMapping_t* table);

// The options every session socket carries: SO_REUSEADDR off, SO_KEEPALIVE on, TCP_NODELAY on,
// SO_LINGER off, close-on-exec, the keep-alive idle time and probe interval of section "Session"
// ("nTCP_KEEPALIVE_TIMEOUT", default 300 s, 0 leaves the system's; "nTCP_KEEPALIVE_INTERVAL", 0
// taken as 1 s), then blocking mode. A refused option is logged and the rest still applied.
void SetSocketOptions(CJySocket& socket);
// SetSocketOptions for the firewall client's hook on each socket it creates; context is unused.
void SetSocketOptionsCB(CJySocket& socket, void* context);

// Binds socket (which must not hold a descriptor yet) on address through the firewall client,
// then listens with backlog. *port in: the wanted port (0: as the firewall configuration
// chooses); out: the port bound. On failure the socket is closed (but for a socket that was
// already valid), the failure is recorded in container (may be null) and returned.
CJyError ListenSetup(CJyIPAddr& address, CJySocket& socket, unsigned long* port, int backlog,
                     KwLastMsgContainer* container);

class CSessionConnectionSocket : public CSessionConnectionBase, public CSessionConnectionExtras {
public:
    // The buffer's size: the most a peek can look at, and the largest read ahead (a longer
    // receive goes straight into place).
    static constexpr int kInboxSize = 65536;

    // Unconnected, with send and receive buffer sizes from "nSendBufSize"/"nRecvBufSize" of
    // section "Session" (1..1048575, else 65536) and a zeroed 24-byte header buffer (empty when
    // it cannot be allocated, which the session detects when it sizes its buffers).
    CSessionConnectionSocket();
    // As above, then adopts socket as SetConnectedSocket does.
    explicit CSessionConnectionSocket(CJySocket& socket);
    // Disconnects, waits until no call is inside the connection any more (each is called back
    // from its wait and leaves at once; a send fails on the shut-down socket), and frees the
    // transport buffers. Its owner keeps new calls from starting once it deletes it.
    ~CSessionConnectionSocket() override;
    CSessionConnectionSocket(const CSessionConnectionSocket&) = delete;
    CSessionConnectionSocket& operator=(const CSessionConnectionSocket&) = delete;

    // Connects through KwFwClient::connect (direct: bypass the tunnel daemon). Failures:
    // KWS_SC_HOSTNAME_RESOLUTION_FAILED (host part of the mangled name) when the name does not
    // resolve, KWS_SC_SCONNECT_NOLISTENER for a refused connect, KWS_SC_SCONNECT otherwise.
    CJyError GetConnection(const char* mangledHost, CSessionPort& port, const char* localClient, int timeout,
                           bool direct) override;
    // Starts KwFwClient::asyncConnect and returns at once: callback gets the connected socket (or
    // the failure) with context on the firewall client's thread; the socket is the callback's to
    // adopt (SetConnectedSocket). This connection's own sockets are not touched. A refused start
    // is KWS_SC_SCONNECT with the host part of the mangled name and the firewall client's error.
    CJyError GetConnectionAsync(const char* mangledHost, CSessionPort& port, const char* localClient, int timeout,
                                void (*callback)(CJySocket, KwFwError, void*), void* context, bool direct) override;
    // Listens on IPv4 (primary socket) and IPv6 as the family preference allows, on the loopback
    // addresses only when "useLocalInterfaces" of section "Session" exists. One family failing
    // is not a failure unless the preference names that family alone.
    CJyError Listen(CSessionPort& port, int flags) override;
    // Waits for a connection on the listener the readiness check finds readable and hands back a
    // new connected CSessionConnectionSocket that the caller owns. The wait and the accept are
    // one reader's turn: no disconnect closes the listener between them.
    CJyError Accept(CSessionConnectionBase** accepted, int timeout, bool& timedOut) override;
    // Forgets the primary and IPv6 sockets without closing, shutting down or reading them (they
    // may be someone else's by now) and returns at once; a reader waiting on them is called back,
    // finds them gone, takes nothing and fails.
    void Clear() override;
    // Shuts down and closes the primary and IPv6 sockets; always succeeds, and returns promptly
    // whatever readers are out. A reader waiting is called back (and the shutdown wakes anyone
    // else waiting on the sockets); the sockets are closed once it has left, so that no reader
    // waits on or reads a descriptor number another socket has taken meanwhile.
    CJyError Disconnect() override;
    // A poll of CheckDataWaiting: a time-out counts as connected.
    bool IsConnected(bool listening) override;
    // Sends length bytes within timeout seconds; flags are not used. With a context the send was
    // posted through the session's asynchronous mode: the context's driver writes it, so nothing
    // is written here (success on a connected socket, "Invalid socket" recorded without one).
    CJyError SendBytes(char* buffer, int length, int flags, int timeout, bool& timedOut,
                       IOContext* context) override;
    // ReceiveBytes without a context that may also read past the bytes asked for: whatever the
    // socket holds, up to what the buffer takes, so that one read brings a message's header,
    // body and padding together. The session grants it per call while nothing but its own
    // receives can read the connection next.
    CJyError ReceiveAhead(char* buffer, int length, int flags, int timeout, bool& timedOut, int* received) override;
    // CheckDataWaiting of a connected socket for the session's receive that follows, with its
    // grant: once the socket is readable what it holds goes into the buffer for that receive.
    CJyError CheckDataAhead(int* bytesWaiting, int timeout, bool& timedOut) override;
    // ReceiveBytes without a context (ReceiveAhead when ahead) within ms milliseconds, below 0
    // without limit: a part of a message read against a deadline the session keeps for the whole
    // of it.
    CJyError ReceiveWithin(char* buffer, int length, int flags, int64_t ms, bool ahead, bool& timedOut,
                           int* received) override;
    // From now on every receive, readiness check and posted receive fails with
    // KWS_SC_LOSTCONNECTION "The connection is out of step: <reason>...".
    void MarkOutOfStep(const char* reason) override;
    CJyError CheckInStep() override;
    // The parts of one message gathered into one write where the socket has room for them, all
    // within timeout seconds; failures as SendBytes reports them for the whole message.
    CJyError SendParts(const SessionSendPart* parts, int count, int timeout, bool& timedOut) override;
    // Receives length bytes within timeout seconds (0 or less: without limit), as the reader; the
    // session's hints 0x2000 (a message's header) and 0x40000 (its last part) are taken off
    // before the socket call. What earlier receives read ahead comes first; then only the rest
    // of what was asked is taken off the socket, straight into place as it arrives. A time-out
    // that took nothing leaves every byte for the next receive. A receive that ends unfinished
    // after a message's header was received (but for the receive of a header), or after part of
    // what it asked was taken, leaves the stream out of step, however it ended: its own time-out
    // or the wait for the reader role running out (then KWS_SC_LOSTCONNECTION, timedOut false),
    // or a failure (its own error, saying the connection is out of step); every later receive,
    // readiness check and posted receive then fails with KWS_SC_LOSTCONNECTION. A receive of a
    // later part of a message whose socket was replaced since its header came takes nothing from
    // the new socket and fails with KWS_SC_LOSTCONNECTION; the new socket stays in step.
    // A peek (MSG_PEEK) copies without taking, at most kInboxSize bytes (more: Win32 87), and
    // waits until all it asked for has arrived. When the peer closes first, what arrived is
    // handed over with "Socket shutdown detected".
    // With a context the receive was posted: the context's driver reads the socket, so nothing is
    // read here and *received is 0; bytes that earlier receives read ahead would be skipped by the
    // driver, so such a post is refused with their count (Win32 774) and they stay for a
    // synchronous receive; on a connection out of step it fails as every receive does. A post
    // that succeeds ends read-ahead on this socket for good: a grant the session gave before the
    // driver's context came (a synchronous receive's wait may be under way) no longer takes bytes
    // off the socket past what it delivers. The outputs are untouched when no socket is
    // connected.
    CJyError ReceiveBytes(char* buffer, int length, int flags, int timeout, bool& timedOut, int* received,
                          IOContext* context) override;
    // As the reader: on a connected socket *bytesWaiting is the number of bytes waiting: those
    // read ahead (at once, without a system call, joined by a peek at the socket while they are
    // fewer than a header), else, once the socket is readable, a peek at it; at most 8192 either
    // way, and nothing is taken off the socket. On a listener 1 when a connection waits, and the readable listener
    // becomes the one Accept uses. timeout 0 polls, -1 waits without limit, any other negative
    // value polls; the wait for the reader role counts against it, and a poll that finds another
    // reader reports nothing waiting. One descriptor is waited for with poll, whatever its number;
    // the two listeners of both families with descriptor sets. The socket's options stay as they
    // are. Nothing waiting within the time-out is Win32 258 "Timed out" with timedOut set. A
    // connection a receive left out of step fails with KWS_SC_LOSTCONNECTION.
    CJyError CheckDataWaiting(bool listening, int* bytesWaiting, int timeout, bool& timedOut) override;
    CJyError GetPeerName(CJyString& name) override;
    CJyError SetConnectionParams() override;
    // Records the port's non-zero numbers as "<service>_v4"/"_v6" of section "Runtime".
    CJyError RegisterPort(const char* service, CSessionPort* port) override;
    // Deletes the records of the port's non-zero numbers; success also when none existed.
    CJyError UnRegisterPort(const char* service, CSessionPort* port) override;
    // Records the port's non-zero numbers as "SAVED_<service>_v4"/"_v6" of section "Runtime".
    CJyError SavePort(const char* service, CSessionPort* port) override;
    // Fills port (type TCP) from the "<service>_v4"/"_v6" records the family preference allows.
    CJyError LookupPort(const char* service, CSessionPort* port) override;
    using CSessionConnectionBase::LookupSavedPort;
    // Asks the communications daemon of remoteHost (a mangled host name carrying the daemon's
    // port) for service's port over a session of its own, presenting localClient: the XDR
    // question below protocol 4099, the typed one from 4099. Only the numbers of port are written
    // (see KwnTakeRemotePortNumbers). A failed split or attach returns at once; after a failed
    // send or receive the session is still disconnected. A failed disconnect is only logged.
    CJyError LookupPortRemotely(const char* remoteHost, const char* service, const char* localClient,
                                CSessionPort* port, int timeout, bool& timedOut) override;
    CJyError AllocateNetworkProtocolStruct(unsigned int size, kwnTransportData& data, Operation_e op) override;
    // Frees a data buffer longer than 65512 bytes; smaller ones are kept for the next message.
    CJyError ReleaseNetworkProtocolStruct(kwnTransportData& data) override;
    void SetEvMsgContainer(KwLastMsgContainer& container) override;
    void setJobID(long long jobId) override;
    long long getJobID() override;

    // Adopts a socket connected elsewhere: options, priority marking and peer name (a failure to
    // read it leaves the name empty). Bytes read ahead on an earlier socket are dropped.
    void SetConnectedSocket(CJySocket& socket);
    // A copy of the connected socket (copies share the descriptor), for its blocking mode.
    CJySocket GetConnectedSocket() const;
    // A copy of the connected socket for a reader of its own (a TLS channel). Bytes read ahead
    // are no longer in the socket, so with any in the buffer the loan fails with their count
    // (Win32 774), and on a connection out of step as a lost connection.
    CJyError LendSocket(CJySocket& socket);
    // The bytes read from the socket and not yet received.
    int BufferedBytes() const;
    // Test seams: whether a call holds the reader role and waits outside the monitor; how many
    // calls are inside the connection.
    bool ReaderWaitingForTest() const;
    int CallsInsideForTest() const;
    // The kernel buffer sizes stay the system's: both do nothing.
    void SetSocketSendBufferSize(int size);
    void SetSocketRecvBufferSize(int size);
    // The sizes read from the instance's settings at construction (kept, not applied).
    int GetSendBufferSizeSetting() const { return m_sendBufSize; }
    int GetRecvBufferSizeSetting() const { return m_recvBufSize; }

    // Fills port from the "FIXED_<service>" records of section "Session" (fixed true), else from
    // the "SAVED_<service>" records of section "Runtime" (fixed false). Fixed records that are
    // present but not valid fail with Win32 160, and the saved ones are then not consulted.
    CJyError LookupSavedPort(const char* service, CSessionPort* port, bool& fixed);
    // The lookup of one record pair: "FIXED_<service>" of "Session" when fixed, else
    // "SAVED_<service>" of "Runtime".
    CJyError LookupServicePortHelper(const char* service, CSessionPort* port, bool fixed);

    // Test seam: replaces the non-throwing allocation of transport buffers (null restores it).
    typedef char* (*BufferAllocator)(unsigned int size);
    static BufferAllocator SetBufferAllocatorForTest(BufferAllocator allocate);
    // Registers the process's fork counter, child the handler that counts in the child: 0, or a
    // failure. The at-fork gate's (KwThread::atfork) unless a test sets another.
    typedef int (*ForkCountRegistrar)(void (*child)());
    // Test seam: from now on the fork counter is registered through registrar (null: the gate's),
    // and it counts as not registered, so that the next connection made registers it again. The
    // registrar set before is returned.
    static ForkCountRegistrar SetForkCountRegistrarForTest(ForkCountRegistrar registrar);

protected:
    // Accept's steps, with the new connection made by make (size bytes, for the allocation
    // failure's text): a listener hands out connections of its own kind.
    typedef CSessionConnectionSocket* (*AcceptedMaker)();
    CJyError AcceptAs(AcceptedMaker make, unsigned long size, CSessionConnectionBase** accepted, int timeout,
                      bool& timedOut);
    // The start of a byte transfer on descriptor: its debug line under function, then "Invalid
    // socket" when it is -1, no socket being connected (kept as the last event when record is set).
    CJyError StartTransfer(const char* function, KWSOCKET descriptor, const char* buffer, int length, int flags,
                           int timeout, bool record);
    // The debug line that starts a byte transfer.
    void TransferLine(const char* function, const char* buffer, int length, int flags, int timeout);
    // KWS_SC_INVARGUMENT "Invalid socket", kept as the last event when record is set.
    CJyError InvalidSocket(bool record);

private:
    // The asynchronous connection reports on the same socket, peer name and last-event container.
    friend class CSessionConnectionAsyncSocket;

    void Initialise();
    // The end of a send of length bytes on socket: the time-out, the socket's failure or the short
    // send as the session's error, success otherwise.
    CJyError SendOutcome(const char* function, KWSOCKET socket, const CJyError& error, int expired, int sent,
                         int length, int timeout, bool& timedOut);
    class ReaderRole;
    class CallInside;
    class ReadHold;
    // How a read of the reader ended: all bytes there; a time-out (that took nothing, unless the
    // read went straight into place); a failure.
    enum class ReadEnd { Done, TimedOut, Failed };

    // ReceiveBytes without a context, within ms milliseconds (below 0 without limit); ahead: the
    // session granted read-ahead for this call. timeout is the caller's, for the texts.
    CJyError Receive(char* buffer, int length, int flags, int64_t ms, int timeout, bool& timedOut, int* received,
                     bool ahead);
    // The reader's receive of length bytes through the buffer, reading ahead (a peek leaves them
    // there) by the deadline; *got holds the bytes delivered, also on failure (then error is set).
    ReadEnd ReadThroughInbox(char* buffer, int length, bool peek, int flags, ReaderRole& role, int* got,
                             CJyError& error);
    // The reader's receive of length bytes without reading ahead: the buffer's bytes first, then
    // the rest off the socket straight into out as it arrives, by the deadline; *got counts what
    // was taken, also on time-out and failure.
    ReadEnd ReadIntoPlace(char* out, int length, int flags, ReaderRole& role, int* got, CJyError& error);
    // The reader's peek of length bytes without reading ahead: the buffer's bytes, then the
    // socket's with MSG_PEEK, waiting until all have arrived; nothing is taken.
    ReadEnd PeekInPlace(char* out, int length, int flags, ReaderRole& role, int* got, CJyError& error);
    // Waits outside the monitor until the role's socket is readable (or the peer closed), by the
    // role's deadline; takes nothing off the socket. A socket changed meanwhile is a failure.
    ReadEnd WaitForBytes(ReaderRole& role, CJyError& error);
    // The descriptor a reader waits on beside its socket, made at the first wait; -1 when the
    // process has none to spare (the reader then waits in slices, looking between them whether
    // its socket changed). The monitor is held.
    KWSOCKET WakeDescriptor();
    // Calls the reader out waiting back, if one is: its wait on the socket ends at once. The
    // monitor is held.
    void WakeReader();
    // Takes back a call-back, once the reader is in the monitor again: the one it was sent, or
    // one its wait saw (seen) that nobody here sent. The monitor is held.
    void DrainWake(bool seen);
    // Whether a send that took the socket counted generation is inside. The monitor is held.
    bool SendsOnSocket(unsigned generation) const;
    // In a child forked since the connection last looked, none of the parent's calls is inside
    // it, and the call-back descriptor is the parent's: the counts start again and the child
    // makes a call-back descriptor of its own. The monitor is held.
    void TakeOverAfterFork();
    // One read of at most room bytes that socket fd holds now into out; *moved 0 when it holds
    // none. The peer's close is "Socket shutdown detected". The monitor is held.
    CJyError ReadAvailable(KWSOCKET fd, char* out, int room, int flags, int* moved);
    // The failure of a reader whose socket was closed or replaced while it waited.
    CJyError SocketChangedWhileWaiting();
    // Replaces the connected socket under the read monitor: what was read ahead from the old one
    // and its out-of-step mark go, and a reader that waited on the old one finds it changed.
    void ReplaceSocket(const CJySocket& socket, const CJyString& peerName);
    // Makes the buffer (allocated at the first use) hold room free bytes after what it holds, by
    // moving what it holds to its start; false when the block cannot be had. room never exceeds
    // kInboxSize less what is buffered.
    bool MakeInboxRoom(int room);
    // One peek at the connected socket fd of at most 8192 bytes, without waiting, repeated while
    // interrupted. recv's result, errno kept. Takes nothing.
    static ssize_t PeekAtSocket(KWSOCKET fd);
    // The failure of a look: the lost connection recorded, the text by result and errno.
    CJyError LostWhileLooking(ssize_t looked, int savedErrno);
    // An accept within a listener's readiness check: the maker of the new connection, its size
    // for the allocation failure's text, and the connection made and connected (null on failure).
    struct Acceptance {
        AcceptedMaker make;
        unsigned long size;
        CSessionConnectionSocket* made;
    };
    // CheckDataWaiting; ahead: the session granted read-ahead for this call. With accepting, a
    // listener found readable is accepted from within the same reader's turn.
    CJyError Check(bool listening, int* bytesWaiting, int timeout, bool& timedOut, bool ahead,
                   Acceptance* accepting = nullptr);
    // The accept on the listener the readiness check found readable, as the reader: outside the
    // monitor (it may block, and the new connection reads its settings), on a descriptor that no
    // disconnect closes before the role is back.
    CJyError AcceptReady(ReaderRole& role, Acceptance& accepting);
    // The readiness check of a connected socket, as the reader; ahead: what the socket holds
    // goes into the buffer, else it is only peeked at.
    CJyError CheckConnectedSocket(ReaderRole& role, int* bytesWaiting, bool& timedOut, bool ahead);
    // One look at the role's socket without waiting: a read of what it holds into the buffer
    // (ahead), else a peek (PeekAtSocket). recv's result, errno kept. The monitor is held.
    ssize_t LookAtSocket(KWSOCKET fd, bool ahead);
    // The readiness check of a listener, as the reader.
    CJyError CheckListeners(KWSOCKET primary, KWSOCKET v6, ReaderRole& role, int* bytesWaiting,
                            bool& timedOut);
    // The readiness check's time-out: recorded, timedOut set, Win32 258 "Timed out".
    CJyError WaitTimedOut(int* bytesWaiting, bool& timedOut);
    // The connection a receive left out of step: recorded as lost, with text.
    CJyError OutOfStep(const std::string& text);
    // The text of a step on a connection a receive left out of step. The monitor is held.
    std::string StepLostText() const;
    // The bytes in the buffer; the read monitor is held.
    int InboxCount() const { return m_inboxEnd - m_inboxStart; }
    // The buffered bytes as the readiness check reports them: at most 8192. The monitor is held.
    int WaitingInInbox() const;
    // The readiness check's success on buffered bytes: their count (WaitingInInbox), the socket
    // ready, the debug line. The monitor is held.
    CJyError ReportInbox(int* bytesWaiting);
    // Moves the first count buffered bytes to out, and takes them off unless peek. The monitor is
    // held.
    void TakeFromInbox(char* out, int count, bool peek);
    // Forgets what was read ahead, what a receive left out of step and that a driver reads the
    // socket: the socket they belong to is gone. The monitor is held.
    void DropInbox();
    // Whether a read may take more off the socket than it delivers: granted for its call and no
    // receive posted for a driver on this socket. The monitor is held.
    bool MayTakeAhead(bool granted) const { return granted && !m_driverReads; }
    // Writes the records of the port's non-zero numbers under prefix + service.
    CJyError WritePortRecords(const std::string& name, CSessionPort* port, const char* nothingText,
                              const char* service);
    // Listens on one family; the steps are the same for both but for the texts.
    CJyError ListenFamily(CSessionPort& port, int flags, bool loopbackOnly, bool v4);

    // The connected socket; the IPv4 listener of a listening connection. Changed under
    // m_readLock once the connection may have readers.
    CJySocket m_socket;
    // Valid only while listening on IPv6.
    CJySocket m_socketV6;
    // A copy of the listener the last readiness check found readable; never closed by itself.
    // Under m_readLock.
    CJySocket m_readySocket;
    CJyString m_peerName;
    KwLastMsgContainer* m_lastEvMsg;
    EvDebug m_debug;
    // Refreshed by the health poll, which another thread may run while a receive reads it.
    std::atomic<int> m_debugLevel;
    int m_sendBufSize;
    int m_recvBufSize;
    long long m_jobId;
    // Both parts stay unowned: the buffers are freed here and lent to the session.
    kwnTransportData m_transport;
    // The read monitor: guards the reader role, the buffer, the members after it, the ready
    // socket and changes of the sockets. A reader holds it for its whole call but for its waits
    // on the socket; a call waiting for the role waits on its condition.
    mutable KwMonitor m_readLock;
    // Whether a call holds the reader role outside the monitor (ReaderRole), and how many calls
    // wait for it (or, in a disconnect or the destructor, for it to come back).
    bool m_reading = false;
    int m_roleWaiters = 0;
    // The calls inside the connection (CallInside): the destructor waits until none is.
    int m_callsInside = 0;
    // The sends among them, each with the count of the socket it took (CallInside, linked from
    // newest to oldest): a disconnect closes its sockets only once no send that took them is
    // inside.
    CallInside* m_sends = nullptr;
    // An eventfd the reader waits on beside its socket, so that a disconnect or clear can call it
    // back without touching the socket; made at the first wait. m_wakePending: written to, and
    // not yet taken back by the reader.
    KWSOCKET m_wakeFd = -1;
    bool m_wakePending = false;
    // The process's count of forks when the connection last looked: another count means a forked
    // child, where the counts above and the call-back descriptor are the parent's.
    unsigned m_forkSeen = 0;
    // Counts the sockets the connection has had: a reader that left the monitor to wait knows by
    // it whether the socket it waited on is still the connection's.
    unsigned m_socketGeneration = 0;
    // The buffer of the connected socket, kInboxSize bytes made at the first receive that reads
    // ahead: the bytes between m_inboxStart and m_inboxEnd arrived and were not received yet. It
    // belongs to the connection, so it moves with it from one session to another.
    std::unique_ptr<char[]> m_inbox;
    int m_inboxStart = 0;
    int m_inboxEnd = 0;
    // A message's header has been received and its last part not yet.
    bool m_inMessage = false;
    // The socket was replaced or forgotten while a message was under way: the next receive of a
    // later part of it (no header's) fails without taking anything from the new socket.
    bool m_messageCut = false;
    // A receive was posted for a driver on this socket: the driver reads the descriptor from now
    // on, and no read takes bytes off it past what it delivers.
    bool m_driverReads = false;
    // A receive timed out in the middle of a message, or the session gave one up after its
    // header: the stream cannot be trusted any more. The reason goes into every failure.
    bool m_outOfStep = false;
    std::string m_outOfStepReason;
};

// The read monitor held for a scope, taken over first where the process is a child forked since
// the connection last looked (TakeOverAfterFork).
class CSessionConnectionSocket::ReadHold : public KwMonitorHold {
public:
    // A const call (a look at the counts or the buffer) takes the connection over too: what it
    // changes are the monitor's own books, as mutable as the monitor.
    explicit ReadHold(const CSessionConnectionSocket& connection) : KwMonitorHold(&connection.m_readLock)
    {
        const_cast<CSessionConnectionSocket&>(connection).TakeOverAfterFork();
    }
};

// One call inside the connection, from its first use of a member to its last: the destructor
// waits until no call is inside, so that a call that was called back from its wait (or that waited
// for the reader role) still formats its failure from the connection's members when the
// connection's owner deletes it right after Disconnect, and a send that the disconnect's shutdown
// ended still writes its failure from them. A receive and a readiness check are counted by their
// reader role instead, within which they do all they do (one pass of the read monitor fewer per
// call on the data path); this counts every other call that leaves the monitor or never takes it.
class CSessionConnectionSocket::CallInside {
public:
    // sending: the call sends on the socket it took, which no disconnect closes before it has left.
    explicit CallInside(CSessionConnectionSocket& connection, bool sending = false)
        : m_connection(connection), m_sending(sending), m_socket(Enter(connection, *this))
    {
    }
    ~CallInside()
    {
        KwMonitorHold hold(&m_connection.m_readLock);
        if (m_sending) {
            CallInside** link = &m_connection.m_sends;
            while (*link != nullptr && *link != this)
                link = &(*link)->m_nextSend;
            if (*link == this)
                *link = m_nextSend;
        }
        // The destructor, and a disconnect waiting for the sends on its sockets, wait among the
        // role's waiters.
        if ((--m_connection.m_callsInside == 0 || m_sending) && m_connection.m_roleWaiters > 0)
            hold.broadcast();
    }
    CallInside(const CallInside&) = delete;
    CallInside& operator=(const CallInside&) = delete;

    // The connection's socket as the call found it, read under the monitor in the same pass: a
    // clear, a disconnect or a new socket of another thread changes the member meanwhile, not
    // this copy (which shares the descriptor and never closes it).
    const CJySocket& Socket() const { return m_socket; }

private:
    friend class CSessionConnectionSocket;

    static CJySocket Enter(CSessionConnectionSocket& connection, CallInside& call)
    {
        ReadHold hold(connection);
        ++connection.m_callsInside;
        call.m_generation = connection.m_socketGeneration;
        if (call.m_sending) {
            call.m_nextSend = connection.m_sends;
            connection.m_sends = &call;
        }
        return connection.m_socket;
    }

    CSessionConnectionSocket& m_connection;
    const bool m_sending;
    // The count of the socket the call took (m_socketGeneration), and the next older send.
    unsigned m_generation = 0;
    CallInside* m_nextSend = nullptr;
    const CJySocket m_socket;
};

