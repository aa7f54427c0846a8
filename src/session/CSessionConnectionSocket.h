#pragma once
// The TCP back-end of a session (port types 1 and 4): an outgoing connection made through the
// firewall tunnel client (or directly), a listener on IPv4 and IPv6, an accepted or adopted
// connection; the bytes moved over it with time-outs, the readiness wait, and the service port
// records of the instance's registry. One thread drives a connection's transfers at a time; the
// read-ahead buffer has a lock of its own, because a health poll of another thread may look at
// the connection while a receive waits for data.
// Failures are recorded in the session's last-event container when the session handed one over.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>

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
    // Unconnected, with send and receive buffer sizes from "nSendBufSize"/"nRecvBufSize" of
    // section "Session" (1..1048575, else 65536) and a zeroed 24-byte header buffer (empty when
    // it cannot be allocated, which the session detects when it sizes its buffers).
    CSessionConnectionSocket();
    // As above, then adopts socket as SetConnectedSocket does.
    explicit CSessionConnectionSocket(CJySocket& socket);
    // Disconnects and frees the transport buffers.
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
    // new connected CSessionConnectionSocket that the caller owns.
    CJyError Accept(CSessionConnectionBase** accepted, int timeout, bool& timedOut) override;
    // Forgets the primary and IPv6 sockets without closing them.
    void Clear() override;
    // Shuts down and closes the primary and IPv6 sockets; always succeeds.
    CJyError Disconnect() override;
    // A poll of CheckDataWaiting: a time-out counts as connected.
    bool IsConnected(bool listening) override;
    // Sends length bytes within timeout seconds; flags are not used. With a context the send was
    // posted through the session's asynchronous mode: the context's driver writes it, so nothing
    // is written here (success on a connected socket, "Invalid socket" recorded without one).
    CJyError SendBytes(char* buffer, int length, int flags, int timeout, bool& timedOut,
                       IOContext* context) override;
    // Allows (or stops) reads past the bytes asked for; off until allowed. While off, a receive
    // still takes what the buffer holds first, then reads only what it asks for.
    void SetReadAhead(bool allowed) override;
    // The parts of one message gathered into one write where the socket has room for them, all
    // within timeout seconds; failures as SendBytes reports them for the whole message.
    CJyError SendParts(const SessionSendPart* parts, int count, int timeout, bool& timedOut) override;
    // Receives length bytes within timeout seconds; the session's flag bits 0x2000 and 0x40000 are
    // cleared before the socket call. The bytes come through the connection's read-ahead buffer:
    // a read takes whatever the socket holds (a header with its body and padding, or several
    // messages), and the socket is waited for only when the buffer is empty and a read would
    // block. A peek (MSG_PEEK) reads into the buffer and leaves the bytes there for the next
    // receive. Large remainders go straight into buffer. The buffer is locked only while bytes
    // are copied or taken off the socket without waiting; the waits hold no lock. A time-out of 0
    // or less waits without limit. With a context the receive was posted:
    // the context's driver reads it, so nothing is read here and *received is 0 (the outputs are
    // untouched when no socket is connected).
    CJyError ReceiveBytes(char* buffer, int length, int flags, int timeout, bool& timedOut, int* received,
                          IOContext* context) override;
    // On a connected socket *bytesWaiting is the number of bytes waiting: those read ahead (at
    // once, without a system call), else, once the socket is readable, a look at it (a read of
    // what it holds into the buffer once this side receives itself; before that and for a
    // driver's connection a peek), at most 8192 either way; on a listener 1 when a connection
    // waits, and the readable listener becomes the one Accept uses. timeout 0 polls, -1 waits
    // without limit, any other negative value polls. The wait holds no lock and leaves the
    // socket's options as they are. Nothing waiting within the time-out is Win32 258 "Timed out"
    // with timedOut set.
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
    // A copy of the connected socket (copies share the descriptor), for a TLS channel over it.
    // Bytes already read ahead (BufferedBytes) are not in the socket any more: the protocol hands
    // the socket over only where the peer waits for an answer, so none are then buffered.
    CJySocket GetConnectedSocket() const { return m_socket; }
    // The bytes read from the socket and not yet received.
    int BufferedBytes() const;
    // For a driver that moves this connection's bytes itself (a session driven through an
    // IOContext): moves up to length of the bytes read ahead to out and takes them off; returns
    // how many. They come before whatever the socket still holds, so a driver takes them first
    // and counts the connection as readable while BufferedBytes() is above 0.
    int TakeBufferedBytes(char* out, int length);
    // Takes over from's connected socket (as SetConnectedSocket does) together with the bytes
    // from read ahead, for a driver that puts a connection of its own in place of a session's;
    // from is left as Clear leaves it.
    void AdoptConnection(CSessionConnectionSocket& from);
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

protected:
    // Accept's steps, with the new connection made by make (size bytes, for the allocation
    // failure's text): a listener hands out connections of its own kind.
    typedef CSessionConnectionSocket* (*AcceptedMaker)();
    CJyError AcceptAs(AcceptedMaker make, unsigned long size, CSessionConnectionBase** accepted, int timeout,
                      bool& timedOut);
    // The start of a byte transfer: its debug line under function, then "Invalid socket" when no
    // socket is connected (kept as the last event when record is set).
    CJyError StartTransfer(const char* function, const char* buffer, int length, int flags, int timeout,
                           bool record);

private:
    // The asynchronous connection reports on the same socket, peer name and last-event container.
    friend class CSessionConnectionAsyncSocket;

    void Initialise();
    // The end of a send of length bytes: the time-out, the socket's failure or the short send as
    // the session's error, success otherwise.
    CJyError SendOutcome(const char* function, const CJyError& error, int expired, int sent, int length, int timeout,
                         bool& timedOut);
    // Receives length bytes through the read-ahead buffer (a peek leaves them there), all within
    // timeout seconds; *got holds the bytes delivered, also on failure.
    CJyError ReadThroughInbox(char* buffer, int length, bool peek, int flags, int timeout, int* expired, int* got);
    // The part of ReadThroughInbox that holds the lock: what the buffer holds goes to the caller
    // (a peek copies it once it holds all length bytes), then one read of what the socket holds
    // now, into the buffer or, for a large rest, straight into place. Never waits; *dry is set
    // when the socket had nothing to give.
    CJyError ReadStep(char* buffer, int length, bool peek, int flags, int* got, bool* dry);
    // Waits without a lock until the socket has bytes (or the peer closed), within timeout
    // seconds counted from start (0 or less: without limit); takes nothing off the socket.
    CJyError WaitForBytes(int timeout, time_t start, int* expired);
    // One read of at most room bytes that the socket holds now into out; *moved 0 when it holds
    // none. The peer's close is "Socket shutdown detected".
    CJyError ReadAvailable(char* out, int room, int flags, int* moved);
    // Makes the buffer hold room free bytes after what it holds (at least its usual size); false
    // when the memory cannot be had.
    bool MakeInboxRoom(int room);
    // One look at the connected socket fd, without waiting: a read of what it holds into the
    // buffer (read), else a peek of at most 8192 bytes, repeated while interrupted. recv's result,
    // errno kept. The read lock is held.
    ssize_t LookAtSocket(KWSOCKET fd, bool read);
    // The failure of a look: the lost connection recorded, the text by result and errno.
    CJyError LostWhileLooking(ssize_t looked, int savedErrno);
    // The rest of the readiness check on a connected socket once it is readable: a look at it
    // under the read lock, a read only while no other thread's check waits on the socket.
    // *bytesWaiting as CheckDataWaiting reports it.
    CJyError LookWhenReadable(KWSOCKET primary, int* bytesWaiting);
    // The bytes in the buffer; the read lock is held.
    int InboxCount() const { return m_inboxEnd - m_inboxStart; }
    // The buffered bytes as the readiness check reports them: at most 8192. The read lock is held.
    int WaitingInInbox() const;
    // The readiness check's success on buffered bytes: their count (WaitingInInbox), the socket
    // ready, the debug line. The read lock is held.
    CJyError ReportInbox(int* bytesWaiting);
    // Moves the first count buffered bytes to out, and takes them off unless peek. The read lock
    // is held.
    void TakeFromInbox(char* out, int count, bool peek);
    // Forgets what was read ahead: the socket it came from is gone.
    void DropInbox();
    // Writes the records of the port's non-zero numbers under prefix + service.
    CJyError WritePortRecords(const std::string& name, CSessionPort* port, const char* nothingText,
                              const char* service);
    // Listens on one family; the steps are the same for both but for the texts.
    CJyError ListenFamily(CSessionPort& port, int flags, bool loopbackOnly, bool v4);

    // The connected socket; the IPv4 listener of a listening connection.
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
    // Guards the read-ahead buffer, the members after it and the ready socket. Held only around
    // steps that do not wait (copies, a read of what the socket holds now), so that all bytes
    // off the socket land in the buffer in order whichever thread takes them, and a health poll
    // never waits for another thread's wait.
    mutable KwCriticalSectionH m_readLock;
    // The read-ahead buffer of the connected socket, made at the first receive: the bytes between
    // m_inboxStart and m_inboxEnd arrived and were not received yet. It belongs to the
    // connection, so it moves with it from one session to another.
    std::unique_ptr<char[]> m_inbox;
    int m_inboxSize = 0;
    int m_inboxStart = 0;
    int m_inboxEnd = 0;
    // Set once this side receives on the connection itself (a receive without a context), so that
    // its readiness checks may read ahead too; cleared by a receive posted for a driver, whose
    // bytes must stay in the socket.
    bool m_readsAhead = false;
    // Whether the owner allows reading past the bytes asked for (SetReadAhead).
    bool m_readAheadAllowed = false;
    // Readiness checks waiting on the socket right now, outside the lock. While one waits, the
    // readiness check of another thread only peeks: bytes it took into the buffer would be
    // behind the waiter's back, which would go on waiting for bytes already there.
    int m_socketWaiters = 0;
};
