/*
 * Connects the session to peers over the SCSI socket transport, serving as its back-end for
 * port-type-3 connections. The first connection of the process decides whether this host is a
 * data-server client or the storage host, and that decides which kind of st_socket each connection
 * gets. A client calls GetConnection, while a storage host calls RegisterPort, then Listen, then
 * Accept, and each accepted connection has its own socket nodes. For every message,
 * AllocateNetworkProtocolStruct lends the socket's buffers to the session, and SendBytes and
 * ReceiveBytes then move pieces of that message through them. Service slots that have been looked
 * up are cached for the whole process in ServiceMap, under a shared lock.
 */
#include "scsi/CSessionConnectionZelk.h"

#include <cstring>
#include <new>

#include "base/KwSync.h"
#include "base/KWPI_Focus.h"
#include "config/KWPI_Session.h"
#include "foundation/CTimeStamp.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/KwException.h"
#include "foundation/MangleHostName.h"
#include "scsi/KwScsiException.h"
#include "scsi/st_debug.h"
#include "scsi/st_socket.h"
#include "session/KwnZelkCreator.h"

namespace {

// LookupPort strips this prefix from service names, so a cached and a plain name share one
// ServiceMap entry.
const char kCachePrefix[] = "CACHED_";
// sizeof counts the terminating NUL, so the length is 8 - 1 = 7.
const size_t kCachePrefixLength = sizeof kCachePrefix - 1;
// The body room the socket offers is 65024 bytes; the largest request it takes is 65512.
const unsigned kMaxBufferSize = 65512;
// The header block that AllocateNetworkProtocolStruct lends is this size, and SendBytes writes the
// message number into its last four bytes, 508 to 511.
const unsigned kHeaderBlock = 512;
// When get_num_bytes_waiting reports exactly this count, CheckDataWaiting treats it as the data
// server having no session for the channel, not as a byte count.
const unsigned long kSessionMissing = 0xDEADBEEF;
// Handed to socket->connect as its transport type.
const int kFcpTransport = 242;
// The driver's service socket every storage-host connection listens on.
const unsigned kListenService = 1;
// This is the only check_data_waiting result after which CheckDataWaiting pauses before checking
// again.
const int kNotYet = -4;

// Event message ids passed to FXErrorUtil::ErrorEventMessage by GetPeerName, GetConnection and
// CheckDataWaiting.
const int kEventPeerName = 0x9000003;
const int kEventConnectFailed = 0x9000010;
const int kEventTimedOut = 0x900001F;

// The session flags of a transfer.
const int kSessionPeek = 0x2;
// These are the session's flag bits, which SendBytes and ReceiveBytes translate into the socket's
// own ST_ flags.
const int kSessionHeader = 0x2000;
const int kSessionCopy = 0x20000;
const int kSessionLast = 0x40000;
// The socket's receive flag that matches the session's copy flag.
const unsigned kReceiveCopy = 0x8;

// ServiceMap is read and grown by the sessions of every thread.
KwCriticalSection& ServiceMapLock()
{
    // A function-local static is built on first use, and C++11 makes that first construction
    // thread-safe, so no thread can see the lock unmade.
    static KwCriticalSection lock;
    return lock;
}

// Ports of types 1, 3 and 4 carry a service number or slot in their first number.
bool CarriesNumber(const CSessionPort& port)
{
    // For any other port type, PortNumber yields 0 and LookupPort leaves the port's number
    // untouched.
    return port.type == CSessionPort::SESS_TCP || port.type == CSessionPort::SESS_ZELK ||
           port.type == CSessionPort::SESS_TCP2;
}

// This is the factory handed to KwnSetZelkCreator; each call returns a new connection owned by the
// caller.
CSessionConnectionBase* MakeZelkConnection()
{
    // The new object's constructor runs isClient, so its socket kind follows the process-wide host
    // decision.
    return new CSessionConnectionZelk();
}

// The session makes its port-type-3 back-ends through this registration from the moment the
// transport is loaded.
const bool registered = (KwnSetZelkCreator(&MakeZelkConnection), true);

}  // namespace

// This is shared by every connection in the process and is guarded only by ServiceMapLock.
std::map<std::string, uint32_t> CSessionConnectionZelk::ServiceMap;
// It starts undecided, and isClient fixes it once per process unless ResetForTesting sets it back
// to -1.
int CSessionConnectionZelk::isDataServerClient = -1;

// Afterwards, the next isClient call asks the socket layer again whether the storage-host package
// is installed.
void CSessionConnectionZelk::ResetForTesting()
{
    (void)registered;
    // The map is cleared under the same lock LookupPort uses, so a concurrent lookup never sees it
    // half-cleared.
    ServiceMapLock().enter(true);
    ServiceMap.clear();
    ServiceMapLock().leave();
    isDataServerClient = -1;
}

CSessionConnectionZelk::CSessionConnectionZelk()
    : socket(nullptr), msg_buff(), job_id(0), debug(st_debug::Instance()), service(0), state(0), msg_counter(0)
{
    {
        // A temporary session object is given the current focus and destroyed at the end of this
        // block, before the socket is made.
        KWPI_Session session(0, 0);
        session.setFocus(KWPI_Focus::getFocus());
    }
    // isClient reads debug, state and job_id, all of which the initializer list has already set.
    if (isClient()) {
        state |= ZELK_CLIENT_HOST;
        socket = new st_socket(1);
    } else {
        socket = new st_socket(-1, -1, 1);
    }
    // ZELK_SOCKET_CREATED is set on both paths, because each of them ends with a socket.
    state |= ZELK_SOCKET_CREATED;
    // The buffer descriptor starts zeroed until AllocateNetworkProtocolStruct fills it.
    std::memset(&msg_buff, 0, sizeof msg_buff);
}

CSessionConnectionZelk::~CSessionConnectionZelk()
{
    // Disconnect clears ZELK_CONNECTED only when it succeeds, so an unconnected or accepted-only
    // connection skips it here.
    if (state & ZELK_CONNECTED)
        (void)Disconnect();
    delete socket;
    socket = nullptr;
}

long long CSessionConnectionZelk::socket_number() const
{
    // The log lines show -1 in place of a sequence number once the socket is gone.
    return socket != nullptr ? static_cast<long long>(socket->get_sequence_number()) : -1;
}

uint32_t CSessionConnectionZelk::PortNumber(const CSessionPort& port)
{
    // Example: a type-3 port with ipv4Port 5 gives slot 5, and a port of any other type gives 0.
    return CarriesNumber(port) ? port.ipv4Port : 0;
}

bool CSessionConnectionZelk::isClient()
{
    // Sessions of several threads may make their first connections at once.
    static KwCriticalSection decision;
    // The lock is held for the whole decision, so two threads making their first connections at
    // once log and decide only once.
    decision.enter(true);
    if (isDataServerClient == -1) {
        // When the package is installed, this host is the storage host (0); otherwise it is a
        // client (1).
        if (st_socket::is_fibre_sh_installed()) {
            isDataServerClient = 0;
            debug->logMessage(__func__, 0, job(), "State[%#x] VozevED package is installed on Host",
                              static_cast<unsigned>(state));
        } else {
            isDataServerClient = 1;
            debug->logMessage(__func__, 0, job(), "State[%#x] VozevED package is not installed on Host",
                              static_cast<unsigned>(state));
        }
    }
    const bool client = isDataServerClient == 1;
    decision.leave();
    return client;
}

int CSessionConnectionZelk::GetSocketNumber()
{
    return socket->get_sock_num();
}

CJyError CSessionConnectionZelk::GetConnection(const char* mangledHost, CSessionPort& port, const char*, int, bool)
{
    const char* fn = "CSessionConnectionZelk::GetConnection";
    std::string client;
    int port1 = 0;
    int port2 = 0;
    // The host part is stored in the member host, which Disconnect's log lines reuse later; the
    // client name and the two port numbers are not used.
    DemangleHostName(mangledHost, host, client, port1, port2);
    // Example: a type-1 port numbered 12 connects to service 12, while a port of another type
    // connects to service 0.
    service = PortNumber(port);
    debug->logMessage(fn, 0, job(),
                      "State[%#x] Socket[%lld] Will attempt to connect to service [%d] on host[%s] through FC transport",
                      static_cast<unsigned>(state), socket_number(), static_cast<int>(service), host.c_str());
    bool connected = false;
    try {
        // Only the exception types caught below are turned into a failed result; any other
        // exception passes to the caller.
        socket->connect(host, service, static_cast<scsi_transport_type>(kFcpTransport));
        connected = true;
    } catch (const std::bad_alloc&) {
    } catch (const KwException&) {
        // A KwScsiException too: either way no channel was had.
    }
    if (!connected) {
        debug->logMessage(fn, 0, job(),
                          "State[%#x] Socket[%lld] Failed to connect to service [%d] on host[%s] through FC transport",
                          static_cast<unsigned>(state), socket_number(), static_cast<int>(service), host.c_str());
        return FXErrorUtil::ErrorEventMessage(FXLOC, kEventConnectFailed);
    }
    // ZELK_CONNECTED is what makes the destructor call Disconnect.
    state |= ZELK_CONNECTED;
    debug->logMessage(fn, 0, job(),
                      "State[%#x] Socket[%lld] Succesfully connected to service [%d] on host[%s] through FC transport",
                      static_cast<unsigned>(state), socket_number(), static_cast<int>(service), host.c_str());
    return CJyError();
}

CJyError CSessionConnectionZelk::GetConnectionAsync(const char*, CSessionPort&, const char*, int,
                                                    void (*)(CJySocket, KwFwError, void*), void*, bool)
{
    return CJyError();
}

CJyError CSessionConnectionZelk::Listen(CSessionPort& port, int)
{
    const char* fn = "CSessionConnectionZelk::Listen";
    // Other port types are refused with Win32 774 before the socket is touched.
    if (port.type != CSessionPort::SESS_ZELK) {
        debug->logMessage(fn, 0, job(), "State[%#x] Socket[%lld] Supplied port type [%d] is not valid",
                          static_cast<unsigned>(state), socket_number(), static_cast<int>(port.type));
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Supplied port type [%d] is not valid", static_cast<int>(port.type));
    }
    debug->logMessage(fn, 0, job(),
                      "State[%#x] Socket[%lld] Will start listening for connections through FC transport type for "
                      "service [%d]",
                      static_cast<unsigned>(state), socket_number(), static_cast<int>(kListenService));
    // A listen result of 0 means success; any other value is a failure.
    if (socket->listen(kListenService) == 0) {
        state |= ZELK_LISTENING;
        debug->logMessage(fn, 0, job(), "State[%#x] Socket[%lld] Listen succeeded for service [%d]",
                          static_cast<unsigned>(state), socket_number(), static_cast<int>(kListenService));
        return CJyError();
    }
    debug->logMessage(fn, 0, job(), "State[%#x] Socket[%lld] Listen failed for service [%d]",
                      static_cast<unsigned>(state), socket_number(), static_cast<int>(kListenService));
    return FXErrorUtil::ErrorWin32(FXLOC, 774, "Listen failed for %u", kListenService);
}

CJyError CSessionConnectionZelk::Accept(CSessionConnectionBase** accepted, int, bool& timedOut)
{
    const char* fn = "CSessionConnectionZelk::Accept";
    // A null out-pointer is rejected before anything is waited for or made.
    if (accepted == nullptr) {
        debug->logMessage(fn, 0, job(), "State[%#x] Socket[%lld] AcceptedSock is NULL", static_cast<unsigned>(state),
                          socket_number());
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "AcceptedSock is NULL");
    }
    *accepted = nullptr;
    timedOut = false;
    int number = -1;
    char accepting = -1;
    try {
        // accept returns 0 on success and writes the kernel-to-user node number into number.
        accepting = socket->accept(number);
    } catch (const KwException&) {
        // The socket reports a refused wait by throwing; the session expects a result it can
        // log and retry on, not an exception through its accept loop.
        accepting = -1;
    }
    // A thrown exception and a nonzero result both reach this same failure path.
    if (accepting != 0) {
        debug->logMessage(fn, 0, job(), "State[%#x] Socket[%lld] Failed to accept new connection",
                          static_cast<unsigned>(state), socket_number());
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Failed to accept new connection");
    }
    // The new connection's constructor makes a server socket, because the process has already
    // decided it is the storage host.
    CSessionConnectionZelk* made = new CSessionConnectionZelk();
    made->state |= ZELK_ACCEPTED;
    *accepted = made;
    // Example: accept reports node 6, so the new socket reads from node 6 and writes to node 7.
    if (made->socket->set_ktou_sock(static_cast<unsigned>(number)) < 0) {
        // The new connection was never connected, so deleting it only destroys its socket and does
        // not call Disconnect.
        delete made;
        *accepted = nullptr;
        debug->logMessage(fn, 0, job(), "State[%#x] Socket[%lld] Failed to set ktou socket to [%d]",
                          static_cast<unsigned>(state), socket_number(), number);
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Failed to set kernel-to-user socket number");
    }
    state |= ZELK_KTOU_SET;
    if (made->socket->set_utok_sock(static_cast<unsigned>(number + 1)) < 0) {
        delete made;
        *accepted = nullptr;
        debug->logMessage(fn, 0, job(), "State[%#x] Socket[%lld] Failed to set utok socket to [%d]",
                          static_cast<unsigned>(state), socket_number(), number + 1);
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Failed to set user-to-kernel socket number");
    }
    state |= ZELK_UTOK_SET;
    debug->logMessage(fn, 0, job(), "State[%#x] Socket[%lld] Created a new FC socket. K2U socket [%d] U2K socket [%d]",
                      static_cast<unsigned>(state), socket_number(), number, number + 1);
    return CJyError();
}

void CSessionConnectionZelk::Clear()
{
    socket->sock_clear();
}

CJyError CSessionConnectionZelk::Disconnect()
{
    const char* fn = "CSessionConnectionZelk::Disconnect";
    debug->logMessage(fn, 0, job(),
                      "State[%#x] Socket[%lld] Will attempt to disconnect from service [%d] on host[%s] through FC "
                      "transport",
                      static_cast<unsigned>(state), socket_number(), static_cast<int>(service), host.c_str());
    if (socket->sock_disconnect() == 0) {
        // On failure the bit stays set, yet the result below is still success.
        state &= ~static_cast<uint64_t>(ZELK_CONNECTED);
        debug->logMessage(fn, 0, job(), "State[%#x] Socket[%lld] Disconnected from service [%d] on host[%s]",
                          static_cast<unsigned>(state), socket_number(), static_cast<int>(service), host.c_str());
    }
    return CJyError();
}

bool CSessionConnectionZelk::IsConnected(bool)
{
    // The socket reports a usable connection with 0, so any other value reads as not connected.
    return socket->is_connected() == 0;
}

CJyError CSessionConnectionZelk::SendBytes(char* buffer, int length, int flags, int, bool& timedOut, IOContext*)
{
    timedOut = false;
    // Per the header, this check throws for an unusable socket, so it can end the call before any
    // flag is worked out.
    socket->is_valid();
    unsigned socketFlags = 0;
    if (flags & kSessionLast)
        socketFlags |= ST_SEND_LAST;
    if (flags & kSessionHeader) {
        socketFlags |= ST_SEND_HEADER;
        // Numbering starts at 1 on each connection, and the 64-bit counter is cut to 32 bits. For
        // example, 0x01020304 is written to bytes 508..511 as 01 02 03 04, most significant byte
        // first.
        const uint32_t number = static_cast<uint32_t>(++msg_counter);
        // The header flag requires buffer to hold at least 512 bytes.
        unsigned char* block = reinterpret_cast<unsigned char*>(buffer);
        block[kHeaderBlock - 4] = static_cast<unsigned char>(number >> 24);
        block[kHeaderBlock - 3] = static_cast<unsigned char>(number >> 16);
        block[kHeaderBlock - 2] = static_cast<unsigned char>(number >> 8);
        block[kHeaderBlock - 1] = static_cast<unsigned char>(number);
    }
    // An empty piece has nothing to copy (and may come without a buffer).
    if ((flags & kSessionCopy) && length > 0)
        socketFlags |= ST_SEND_COPY;
    try {
        // length is cast to unsigned, so the caller must pass a length that is not negative.
        socket->send(buffer, static_cast<unsigned>(length), socketFlags);
    } catch (const KwException&) {
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Write to socket failed");
    }
    return CJyError();
}

CJyError CSessionConnectionZelk::ReceiveBytes(char* buffer, int length, int flags, int, bool&, int* received,
                                              IOContext*)
{
    socket->is_valid();
    if (received != nullptr)
        *received = 0;
    unsigned socketFlags = 0;
    if (flags & kSessionPeek)
        socketFlags |= ST_RECV_PEEK;
    if (flags & kSessionLast)
        socketFlags |= ST_RECV_BODY;
    if (flags & kSessionHeader)
        socketFlags |= ST_RECV_HEADER;
    if (flags & kSessionCopy)
        socketFlags |= kReceiveCopy;
    // The socket delivers a piece only where its buffers lie. A body the session reads into
    // memory of its own (a raw body, padding) is taken at the socket's place and copied out, or
    // the caller would find nothing of it.
    const bool body = (socketFlags & (ST_RECV_PEEK | ST_RECV_HEADER)) == 0;
    // A header or peek always goes to the caller's buffer. Only a body aimed somewhere other than
    // msg_buff.data goes through the socket's own room.
    const bool elsewhere = body && buffer != nullptr && length > 0 && buffer != msg_buff.data;
    // The extra room is requested into a copy of the descriptor, so alloc_sock_buffer is never
    // handed msg_buff itself.
    st_xdr_msg_buff place = msg_buff;
    int result = 0;
    try {
        if (elsewhere)
            socket->alloc_sock_buffer(place, OPERATION_RECEIVE, static_cast<unsigned>(length));
        result = socket->receive(elsewhere ? place.data : buffer, static_cast<unsigned>(length), socketFlags);
    } catch (const KwException&) {
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Read from socket failed");
    }
    // length bytes are copied, whatever count the receive returned, and only after the receive
    // succeeded.
    if (elsewhere)
        std::memcpy(buffer, place.data, static_cast<size_t>(length));
    if (received != nullptr)
        *received = result;
    return CJyError();
}

CJyError CSessionConnectionZelk::CheckDataWaiting(bool, int* waiting, int timeout, bool& timedOut)
{
    const char* fn = "CSessionConnectionZelk::CheckDataWaiting";
    socket->is_valid();
    timedOut = true;
    // Example: timeout 2 gives 201 checks with up to 200 pauses of 10 ms, about 2 seconds, and
    // timeout 0 gives a single check with no pause.
    const long long checks = static_cast<long long>(timeout) * 100 + 1;
    for (long long check = 1; check <= checks; ++check) {
        const int result = socket->check_data_waiting(nullptr);
        debug->logMessage(fn, 5, job(), "State[%#x] Socket[%lld] CheckDataWaiting timeout [%d] ret [%d]",
                          static_cast<unsigned>(state), socket_number(), timeout, result);
        // A result of 0 means bytes wait, and only then is the count fetched and timedOut cleared.
        if (result == 0) {
            unsigned long count = 0;
            socket->get_num_bytes_waiting(&count);
            timedOut = false;
            // In this case *waiting is set to 0, and the call fails with Win32 6 instead of
            // reporting a count.
            if (count == kSessionMissing) {
                if (waiting != nullptr)
                    *waiting = 0;
                debug->logMessage(fn, 0, job(), "State[%#x] Socket[%lld] session missing on server",
                                  static_cast<unsigned>(state), socket_number());
                return FXErrorUtil::ErrorWin32(FXLOC, 6, "Connection for this handle is not valid.");
            }
            if (waiting != nullptr)
                *waiting = static_cast<int>(count);
            debug->logMessage(fn, 3, job(), "State[%#x] Socket[%lld] ZELK sock reported [%d] number of bytes",
                              static_cast<unsigned>(state), socket_number(), static_cast<int>(count));
            return CJyError();
        }
        // Other nonzero results move on to the next check at once. No pause follows the last
        // check, so the timeout is not stretched by 10 ms.
        if (result == kNotYet && check < checks)
            JYSLEEP(10);
    }
    debug->logMessage(fn, 0, job(), "State[%#x] Socket[%lld] ZELK sock reported timeout", static_cast<unsigned>(state),
                      socket_number());
    return FXErrorUtil::ErrorEventMessage(FXLOC, kEventTimedOut, "Timed out");
}

CJyError CSessionConnectionZelk::GetPeerName(CJyString& name)
{
    std::string peer;
    // A nonzero result from get_peer_hname means no name; name is then left as it was and
    // ZELK_PEER_NAMED is not set.
    if (socket->get_peer_hname(peer) != 0)
        return FXErrorUtil::ErrorEventMessage(FXLOC, kEventPeerName, "Unable to get peer name");
    name = peer.c_str();
    state |= ZELK_PEER_NAMED;
    return CJyError();
}

CJyError CSessionConnectionZelk::SetConnectionParams()
{
    return CJyError();
}

CJyError CSessionConnectionZelk::SetConnectionParams(int, const char*, int)
{
    return CJyError();
}

CJyError CSessionConnectionZelk::RegisterPort(const char* name, CSessionPort* port)
{
    const char* fn = "CSessionConnectionZelk::RegisterPort";
    // Without a port the slot is 0, and a port of a type that carries no number also gives 0.
    const uint32_t slot = port != nullptr ? PortNumber(*port) : 0;
    debug->logMessage(fn, 0, job(),
                      "State[%#x] Socket[%lld] Will attempt to register service [%s] @ slot [%d] with socket driver",
                      static_cast<unsigned>(state), socket_number(), name != nullptr ? name : "",
                      static_cast<int>(slot));
    // The socket ends the process for a missing name; a caller's bad argument is only a failure.
    const bool named = name != nullptr && *name != '\0';
    // The || short-circuits, so a null or empty name fails without reaching register_service.
    if (!named || socket->register_service(static_cast<char>(slot), name) != 0) {
        debug->logMessage(fn, 0, job(), "State[%#x] Socket[%lld] Failed to register register service [%s]",
                          static_cast<unsigned>(state), socket_number(), name != nullptr ? name : "");
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Error registering service");
    }
    debug->logMessage(fn, 0, job(), "State[%#x] Socket[%lld] Succesfully registered service [%s]",
                      static_cast<unsigned>(state), socket_number(), name != nullptr ? name : "");
    return CJyError();
}

// The driver's entry stays: nothing in the library relies on its removal.
CJyError CSessionConnectionZelk::UnRegisterPort(const char* name, CSessionPort*)
{
    // A null name fails, but an empty string succeeds.
    if (name == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Service name is empty");
    return CJyError();
}

CJyError CSessionConnectionZelk::LookupPort(const char* name, CSessionPort* port)
{
    const char* fn = "CSessionConnectionZelk::LookupPort";
    // Rejecting these arguments up front keeps a null or empty name out of both the map and the
    // socket query.
    if (name == nullptr || *name == '\0' || port == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Bad arguments");
    std::string key = name;
    // Example: "CACHED_disk" becomes "disk", while "disk" is used as it is.
    if (key.compare(0, kCachePrefixLength, kCachePrefix) == 0)
        key.erase(0, kCachePrefixLength);
    uint32_t slot = 0;
    try {
        bool known = false;
        {
            KwCriticalSection& lock = ServiceMapLock();
            lock.enter(true);
            const auto found = ServiceMap.find(key);
            if (found != ServiceMap.end()) {
                known = true;
                slot = found->second;
            }
            lock.leave();
        }
        if (known) {
            debug->logMessage(fn, 0, job(), "State[%#x] Socket[%lld] Found service [%s] @ slot [%d] in Hash Map",
                              static_cast<unsigned>(state), socket_number(), key.c_str(), static_cast<int>(slot));
        } else {
            const int number = socket->get_service_number(key.c_str());
            // get_service_number reports an unknown service as 0, and a failure is not stored in
            // the map, so the next call asks again.
            if (number == 0)
                return FXErrorUtil::ErrorWin32(FXLOC, 774, "No service number looked up for service %s", name);
            slot = static_cast<uint32_t>(number);
            KwCriticalSection& lock = ServiceMapLock();
            lock.enter(true);
            // operator[] inserts the entry or overwrites an existing one, so a racing duplicate
            // store is harmless.
            ServiceMap[key] = slot;
            lock.leave();
            debug->logMessage(fn, 0, job(),
                              "State[%#x] Socket[%lld] Discovered that service [%s] is registered @ slot [%d]",
                              static_cast<unsigned>(state), socket_number(), key.c_str(), static_cast<int>(slot));
        }
    } catch (const std::bad_alloc&) {
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "No service number looked up for service %s", name);
    } catch (const KwException&) {
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "No service number looked up for service %s", name);
    }
    // A slot beyond any port number is remembered but not handed out.
    if (slot <= 0xFFFF && CarriesNumber(*port))
        port->ipv4Port = slot;
    return CJyError();
}

CJyError CSessionConnectionZelk::LookupPortRemotely(const char*, const char* name, const char*, CSessionPort* port,
                                                    int, bool&)
{
    // The remote host, client, timeout and timedOut are ignored, so a remote lookup is answered
    // from this host's map or socket.
    return LookupPort(name, port);
}

CJyError CSessionConnectionZelk::AllocateNetworkProtocolStruct(unsigned int size, kwnTransportData& data,
                                                               Operation_e operation)
{
    const char* fn = "CSessionConnectionZelk::AllocateNetworkProtocolStruct";
    debug->logMessage(fn, 3, job(), "State[%#x] Socket[%lld] Operation [%d] Request to allocate [%d] number of bytes",
                      static_cast<unsigned>(state), socket_number(), static_cast<int>(operation),
                      static_cast<int>(size));
    // Example: 65512 passes and 65513 fails with Win32 774, before any buffer is asked for.
    if (size > kMaxBufferSize)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Maximum buffer size supported [%d]", static_cast<int>(kMaxBufferSize));
    socket->alloc_sock_buffer(msg_buff, operation, size);
    // Whatever the transport data held before is released before the blocks are pointed at the
    // socket's buffers.
    data.header.release();
    data.data.release();
    data.header.block = msg_buff.header;
    data.header.capacity = kHeaderBlock;
    data.header.validLength = kHeaderBlock;
    // owned is false, so the session must not free these blocks; they belong to the socket and
    // remain valid only while it lends them.
    data.header.owned = false;
    data.data.block = msg_buff.data;
    data.data.capacity = msg_buff.data_len;
    // The whole body room counts as valid, not just the requested size.
    data.data.validLength = msg_buff.data_len;
    data.data.owned = false;
    return CJyError();
}

CJyError CSessionConnectionZelk::ReleaseNetworkProtocolStruct(kwnTransportData&)
{
    return CJyError();
}

void CSessionConnectionZelk::SetEvMsgContainer(KwLastMsgContainer&) {}

void CSessionConnectionZelk::setJobID(long long id)
{
    job_id = id;
    // The socket receives the same id, keeping the log lines and the socket's own records
    // consistent.
    socket->set_job_id(id);
}

long long CSessionConnectionZelk::getJobID()
{
    return job_id;
}
