#include "session/CSessionConnectionSocket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "base/KWPI_Focus.h"
#include "base/KwThread.h"
#include "config/KWPlatformInfo.h"
#include "firewall/KwFwClient.h"
#include "session/KwnHostNotResolved.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/MangleHostName.h"
#include "net/JYLNK.h"
#include "process/FXQos.h"
#include "session/KwLastMsgContainer.h"
#include "session/KwnSchedulePoints.h"
#include "session/KwnSocketCreator.h"
#include "session/KwnSocketEvents.h"
#include "session/KwnAuthShared.h"

using namespace kwnsock;

const errMapping_t SocketErrToStrTab[] = {
    {4, "EINTR"},
    {9, "EBADF"},
    {13, "EACCES"},
    {14, "EFAULT"},
    {22, "EINVAL"},
    {24, "EMFILE"},
    {11, "EWOULDBLOCK"},
    {115, "EINPROGRESS"},
    {114, "EALREADY"},
    {88, "ENOTSOCK"},
    {89, "EDESTADDRREQ"},
    {90, "EMSGSIZE"},
    {91, "EPROTOTYPE"},
    {92, "ENOPROTOOPT"},
    {93, "EPROTONOSUPPORT"},
    {94, "ESOCKTNOSUPPORT"},
    {95, "EOPNOTSUPP"},
    {96, "EPFNOSUPPORT"},
    {97, "EAFNOSUPPORT"},
    {98, "EADDRINUSE"},
    {99, "EADDRNOTAVAIL"},
    {100, "ENETDOWN"},
    {101, "ENETUNREACH"},
    {102, "ENETRESET"},
    {103, "ECONNABORTED"},
    {104, "ECONNRESET"},
    {105, "ENOBUFS"},
    {106, "EISCONN"},
    {107, "ENOTCONN"},
    {108, "ESHUTDOWN"},
    {109, "ETOOMANYREFS"},
    {110, "ETIMEDOUT"},
    {111, "ECONNREFUSED"},
    {36, "ENAMETOOLONG"},
    {39, "ENOTEMPTY"},
    {0, nullptr},
};

const char* ErrCodeToErrStr(int code, const errMapping_t* table)
{
    for (const errMapping_t* row = table; row != nullptr && row->text != nullptr; ++row) {
        if (row->code == code)
            return row->text;
    }
    return "Unknown";
}

using kwnauth::FocusSet;

namespace {

// Header of every message on the wire.
constexpr unsigned int kHeaderSize = 24;
// The largest body the session sends in one message; a data buffer beyond it is not kept.
constexpr unsigned int kKeptDataSize = 65512;
constexpr int kDefaultBufferSize = 65536;
constexpr unsigned long kMaxBufferSize = 0xFFFFF;
constexpr int kListenBacklog = 8;

char* AllocateBuffer(unsigned int size)
{
    return new (std::nothrow) char[size];
}

std::atomic<CSessionConnectionSocket::BufferAllocator> allocator{&AllocateBuffer};

// The forks of this process since its fork counter was registered, counted in the child: a
// connection that finds another count than it saw last is in a child, where the calls it counted
// are the parent's.
std::atomic<unsigned> forks{0};
// Whether the counter is registered with the at-fork gate. Until it is, every connection made
// tries again.
std::atomic<bool> forkCountRegistered{false};
// The process in which a thread is registering the counter now (0: none), so that two threads of
// one process do not register it twice. A child inherits the claim of a parent's thread that the
// fork left half done, which no thread of the child will finish: it takes such a claim over and
// registers the counter itself. (Where that thread's registration had taken before the fork, the
// counter is then registered twice in the child, and a fork counts twice there, which changes
// nothing: a connection only compares the count with the one it saw.)
std::atomic<int> forkCountClaim{0};

void CountFork()
{
    forks.fetch_add(1, std::memory_order_relaxed);
}

int RegisterWithGate(void (*child)())
{
    return KwThread::atfork(nullptr, nullptr, child);
}

std::atomic<CSessionConnectionSocket::ForkCountRegistrar> forkCountRegistrar{&RegisterWithGate};

// Registers the fork counter unless it is registered. No guard or lock of ours is held across the
// registration, which may wait for the at-fork gate: a thread that forks holds the gate through its
// prepare handlers, and a child inherits whatever another thread of the parent held then, with no
// thread to let it go. The gate itself every fork gives back in the child. So a connection made
// here waits for nothing but the gate, and a child never waits for a thread of its parent.
void RegisterForkCount()
{
    if (forkCountRegistered.load(std::memory_order_acquire))
        return;
    const int self = static_cast<int>(getpid());
    int claim = forkCountClaim.load(std::memory_order_acquire);
    do {
        // Another thread of this process is at it: this connection does not wait for it.
        if (claim == self)
            return;
    } while (!forkCountClaim.compare_exchange_weak(claim, self, std::memory_order_acq_rel, std::memory_order_acquire));
    if (!forkCountRegistered.load(std::memory_order_acquire) && forkCountRegistrar.load()(&CountFork) == 0)
        forkCountRegistered.store(true, std::memory_order_release);
    forkCountClaim.store(0, std::memory_order_release);
}

// The counter is registered when the library is loaded, before any connection exists, so that
// making one (the first of a thread that runs beside a fork included) does not wait for the gate.
struct ForkCountAtLoad {
    ForkCountAtLoad() { RegisterForkCount(); }
} forkCountAtLoad;


// The log of SetSocketOptions, made on first use and kept for the life of the process.
EvDebug& OptionsLog()
{
    static EvDebug log;
    return log;
}

// Sets an int option; a refusal is logged at level 2 with the errno value and its name.
void SetIntOption(KWSOCKET fd, int level, int name, int value, const char* failure)
{
    const int rc = JYLNK_setsockopt(fd, level, name, &value, sizeof value);
    if (rc == 0)
        return;
    OptionsLog().DebugLvl(__FUNCTION__, 2, "%s",
                          CJyString::Format(failure, CJyString(rc), CJyString(ErrCodeToErrStr(rc, SocketErrToStrTab)))
                              .c_str());
}

// The peer's numeric address of socket.
CJyError PeerNameOf(const CJySocket& socket, CJyString& name)
{
    CJyIPAddr peer;
    CJyError error = socket.GetPeerAddress(peer);
    if (!error.IsError())
        error = peer.GetAddressString(name);
    return error;
}

void MarkCloseOnExec(const CJySocket& socket)
{
    if (socket.GetDescriptor() != -1)
        (void)fcntl(socket.GetDescriptor(), F_SETFD, FD_CLOEXEC);
}


const char* FamilyName(const CJyIPAddr& address)
{
    switch (address.GetAddressFamily()) {
    case CJyIPAddr::IP_FAMILY_IPV4:
        return "IPv4";
    case CJyIPAddr::IP_FAMILY_IPV6:
        return "IPv6";
    default:
        return "ANY";
    }
}

bool CarriesNumbers(const CSessionPort& port)
{
    return port.type == CSessionPort::SESS_TCP || port.type == CSessionPort::SESS_ZELK ||
           port.type == CSessionPort::SESS_TCP2;
}

// The firewall client's settings for one connect, and the port numbers it is offered (0 and 0
// for a port type that carries none).
void PrepareConnect(KwFwClient& client, const CSessionPort& port, const char* localClient, int timeout, int& port4,
                    int& port6)
{
    if (localClient != nullptr && *localClient != '\0')
        client.clientName = localClient;
    client.timeout = timeout;
    port4 = 0;
    port6 = 0;
    if (CarriesNumbers(port)) {
        port4 = static_cast<int>(port.ipv4Port);
        port6 = static_cast<int>(port.ipv6Port);
    }
}

std::string HostPart(const char* mangledHost)
{
    std::string host;
    std::string client;
    int kwdPort = 0;
    int secondPort = 0;
    DemangleHostName(mangledHost, host, client, kwdPort, secondPort);
    return host;
}

}  // namespace

namespace {

CSessionConnectionBase* CreateSocketConnection()
{
    return new (std::nothrow) CSessionConnectionSocket();
}

std::atomic<KwnSocketCreator>& SocketCreator()
{
    static std::atomic<KwnSocketCreator> creator{&CreateSocketConnection};
    return creator;
}

}  // namespace

CSessionConnectionBase* KwnCreateSocketConnection()
{
    return SocketCreator().load()();
}

KwnSocketCreator KwnSetSocketCreatorForTest(KwnSocketCreator creator)
{
    return SocketCreator().exchange(creator != nullptr ? creator : &CreateSocketConnection);
}

CSessionConnectionSocket::BufferAllocator CSessionConnectionSocket::SetBufferAllocatorForTest(BufferAllocator allocate)
{
    return allocator.exchange(allocate != nullptr ? allocate : &AllocateBuffer);
}

CSessionConnectionSocket::ForkCountRegistrar CSessionConnectionSocket::SetForkCountRegistrarForTest(
    ForkCountRegistrar registrar)
{
    const ForkCountRegistrar before = forkCountRegistrar.exchange(registrar != nullptr ? registrar : &RegisterWithGate);
    forkCountRegistered.store(false, std::memory_order_release);
    return before;
}

// ---- Socket options

void SetSocketOptions(CJySocket& socket)
{
    EvDebug& log = OptionsLog();
    const KWSOCKET fd = socket.GetDescriptor();
    SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 0, "Could not set REUSEADDR sockopt (off). Got error [{1}={2}].");
    SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "Could not set KEEPALIVE sockopt (off). Got error [{1}={2}].");
    SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1, "Could not enable TCP_NODELAY sockopt (on). Got error [{1}={2}].");
    linger off = {0, 0};
    const int rc = JYLNK_setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    if (rc != 0) {
        log.DebugLvl(__FUNCTION__, 2, "%s",
                     CJyString::Format("Could not set SO_LINGER sockopt. Got error [{1}={2}].", CJyString(rc),
                                       CJyString(ErrCodeToErrStr(rc, SocketErrToStrTab)))
                         .c_str());
    }
    MarkCloseOnExec(socket);

    unsigned long idle = 300;
    unsigned long interval = 0;
    KWPlatformInfo settings;
    (void)settings.getNumber("Session", "nTCP_KEEPALIVE_TIMEOUT", &idle);
    (void)settings.getNumber("Session", "nTCP_KEEPALIVE_INTERVAL", &interval);
    if (idle != 0) {
        if (log.getDebugLevel() > 11) {
            log.DebugLvl(__FUNCTION__, 12, "%s",
                         CJyString::Format("nTCP_KEEPALIVE_TIMEOUT set to [{1}]. nTCP_KEEPALIVE_INTERVAL set to [{2}]",
                                           CJyString(idle), CJyString(interval))
                             .c_str());
        }
        const int probe = interval == 0 ? 1 : static_cast<int>(interval);
        const int kept = JYLNK_settcpkeepaliveoptions(fd, static_cast<int>(idle), probe);
        if (kept != 0 && log.getDebugLevel() > 2) {
            log.DebugLvl(__FUNCTION__, 3, "%s",
                         CJyString::Format("Couldn't set TCP keep-alive options. Return code:[{1}={2}].",
                                           CJyString(kept), CJyString(ErrCodeToErrStr(kept, SocketErrToStrTab)))
                             .c_str());
        }
    }
    (void)socket.SetToBlocking();
}

void SetSocketOptionsCB(CJySocket& socket, void*)
{
    SetSocketOptions(socket);
}

// ---- Construction and buffers

CSessionConnectionSocket::CSessionConnectionSocket()
    : m_lastEvMsg(nullptr), m_debugLevel(0), m_sendBufSize(kDefaultBufferSize), m_recvBufSize(kDefaultBufferSize),
      m_jobId(0)
{
    Initialise();
}

CSessionConnectionSocket::CSessionConnectionSocket(CJySocket& socket) : CSessionConnectionSocket()
{
    SetConnectedSocket(socket);
}

CSessionConnectionSocket::~CSessionConnectionSocket()
{
    (void)Disconnect();
    {
        // A call the disconnect called back from its wait, or that waited for the reader role,
        // is still inside, formatting its failure from the members: they stay until it has left.
        // None waits on anything but the monitor by now, so this ends at once.
        ReadHold hold(*this);
        while (m_callsInside > 0 || m_reading) {
            ++m_roleWaiters;
            hold.wait();
            --m_roleWaiters;
        }
        if (m_wakeFd != -1)
            close(m_wakeFd);
        m_wakeFd = -1;
    }
    delete[] m_transport.data.block;
    delete[] m_transport.header.block;
    m_transport.data = kwnTransportPart();
    m_transport.header = kwnTransportPart();
}

void CSessionConnectionSocket::TakeOverAfterFork()
{
    const unsigned now = forks.load(std::memory_order_relaxed);
    if (now == m_forkSeen)
        return;
    m_forkSeen = now;
    // The parent's calls go on in the parent alone: here none is inside, none has the role and
    // none waits for it. The call-back descriptor is shared with the parent, whose reader a
    // write from here would call back: the child makes its own at its first wait.
    m_reading = false;
    m_roleWaiters = 0;
    m_callsInside = 0;
    m_sends = nullptr;
    m_wakePending = false;
    if (m_wakeFd != -1)
        close(m_wakeFd);
    m_wakeFd = -1;
}

bool CSessionConnectionSocket::SendsOnSocket(unsigned generation) const
{
    for (const CallInside* send = m_sends; send != nullptr; send = send->m_nextSend)
        if (send->m_generation == generation)
            return true;
    return false;
}

void CSessionConnectionSocket::Initialise()
{
    RegisterForkCount();
    m_forkSeen = forks.load(std::memory_order_relaxed);
    m_debugLevel = 0;
    m_sendBufSize = kDefaultBufferSize;
    m_recvBufSize = kDefaultBufferSize;
    if (FocusSet()) {
        KWPlatformInfo settings(KWPI_Focus::getFocus());
        unsigned long size = 0;
        if (settings.getNumber("Session", "nSendBufSize", &size) && size >= 1 && size <= kMaxBufferSize)
            m_sendBufSize = static_cast<int>(size);
        size = 0;
        if (settings.getNumber("Session", "nRecvBufSize", &size) && size >= 1 && size <= kMaxBufferSize)
            m_recvBufSize = static_cast<int>(size);
    }
    m_lastEvMsg = nullptr;
    char* header = allocator.load()(kHeaderSize);
    if (header == nullptr)
        return;
    memset(header, 0, kHeaderSize);
    m_transport.header.block = header;
    m_transport.header.capacity = kHeaderSize;
    m_transport.header.validLength = kHeaderSize;
}

CJyError CSessionConnectionSocket::AllocateNetworkProtocolStruct(unsigned int size, kwnTransportData& data,
                                                                 Operation_e)
{
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", CJyString::Format("Allocating Bytes={1}", CJyString(size)).c_str());
    kwnTransportPart& own = m_transport.data;
    if (size > 0) {
        if (own.block != nullptr && own.capacity >= size) {
            own.validLength = size;
        } else {
            char* const old = own.block;
            delete[] own.block;
            own.block = allocator.load()(size);
            if (own.block == nullptr) {
                own.capacity = 0;
                own.validLength = 0;
                // The caller may still hold the block from the previous loan: it is gone now, so
                // the loan ends here rather than leaving a pointer into freed memory.
                if (!data.data.owned && data.data.block == old && old != nullptr) {
                    data.data.block = nullptr;
                    data.data.capacity = 0;
                    data.data.validLength = 0;
                }
                return FXErrorUtil::ErrorWin32(FXLOC, 14, "Failed to allocate memory for %lu bytes",
                                               static_cast<unsigned long>(size) + kHeaderSize);
            }
            own.capacity = size;
            own.validLength = size;
        }
    }
    if (m_transport.header.block != nullptr)
        memset(m_transport.header.block, 0, m_transport.header.validLength);

    // Lend both buffers: what the caller owned before is given back first.
    const kwnTransportPart* parts[2] = {&m_transport.header, &m_transport.data};
    kwnTransportPart* lent[2] = {&data.header, &data.data};
    for (int i = 0; i < 2; ++i) {
        if (lent[i]->owned && lent[i]->block != nullptr)
            delete[] lent[i]->block;
        lent[i]->capacity = parts[i]->validLength;
        lent[i]->validLength = parts[i]->validLength;
        lent[i]->block = parts[i]->validLength != 0 ? parts[i]->block : nullptr;
    }
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Allocation done");
    return CJyError();
}

CJyError CSessionConnectionSocket::ReleaseNetworkProtocolStruct(kwnTransportData&)
{
    kwnTransportPart& own = m_transport.data;
    if (own.validLength > kKeptDataSize) {
        delete[] own.block;
        own.block = nullptr;
        own.capacity = 0;
        own.validLength = 0;
    }
    return CJyError();
}

// ---- Connecting

CJyError CSessionConnectionSocket::GetConnection(const char* mangledHost, CSessionPort& port, const char* localClient,
                                                 int timeout, bool direct)
{
    m_debugLevel = m_debug.getDebugLevel();
    if (m_debugLevel > 10) {
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("Mangled host:{1}, Port:{2}, LocalClient:{3}",
                                           CJyString(mangledHost != nullptr ? mangledHost : "Null"),
                                           CJyString(port.ToString().c_str()),
                                           CJyString(localClient != nullptr ? localClient : "Null"))
                             .c_str());
    }
    KwFwClient client;
    int port4 = 0;
    int port6 = 0;
    PrepareConnect(client, port, localClient, timeout, port4, port6);
    CJySocket connected = client.connect(mangledHost, port4, port6, -1, -1, &SetSocketOptionsCB, this, direct);
    CJyString peerName;
    if (connected.GetDescriptor() != -1) {
        SetSocketOptions(connected);
        (void)PeerNameOf(connected, peerName);
    }
    ReplaceSocket(connected, peerName);
    if (connected.GetDescriptor() != -1) {
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Connection established");
        return CJyError();
    }

    const std::string host = HostPart(mangledHost);
    const int code = client.errCode;
    const std::string& text = client.errText;
    if (KwnHostNotResolved(code)) {
        Record(m_lastEvMsg, KWS_SC_HOSTNAME_RESOLUTION_FAILED, "s", host.c_str());
        CJyError error = FXErrorUtil::ErrorEventMessage(FXLOC, KWS_SC_HOSTNAME_RESOLUTION_FAILED);
        return WithArguments(error, host.c_str());
    }
    const uint32_t id = code == ECONNREFUSED ? KWS_SC_SCONNECT_NOLISTENER : KWS_SC_SCONNECT;
    Record(m_lastEvMsg, id, "ssds", "", host.c_str(), code, text.c_str());
    CJyError error = FXErrorUtil::ErrorEventMessage(FXLOC, static_cast<int>(id));
    return WithArguments(error, "", host.c_str(), code, text.c_str());
}

CJyError CSessionConnectionSocket::GetConnectionAsync(const char* mangledHost, CSessionPort& port,
                                                      const char* localClient, int timeout,
                                                      void (*callback)(CJySocket, KwFwError, void*), void* context,
                                                      bool direct)
{
    KwFwClient client;
    m_debugLevel = m_debug.getDebugLevel();
    if (m_debugLevel > 10) {
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("Mangled Host:{1}, Port:{2}, LocalClient:{3}",
                                           CJyString(mangledHost != nullptr ? mangledHost : "Null"),
                                           CJyString(port.ToString().c_str()),
                                           CJyString(localClient != nullptr ? localClient : "Null"))
                             .c_str());
    }
    int port4 = 0;
    int port6 = 0;
    PrepareConnect(client, port, localClient, timeout, port4, port6);
    // The new socket's options and its adoption are the callback owner's: nothing here touches
    // this connection's sockets.
    const KwFwError started = client.asyncConnect(mangledHost, port4, port6, callback, context, direct);
    if (started.text.empty())
        return CJyError();

    CJyError error = FXErrorUtil::ErrorEventMessage(FXLOC, KWS_SC_SCONNECT);
    return WithArguments(error, "", HostPart(mangledHost).c_str(), started.code, started.text.c_str());
}

void CSessionConnectionSocket::SetConnectedSocket(CJySocket& socket)
{
    SetSocketOptions(socket);
    (void)FXQos::addSocketToQos(socket);
    CJyString peerName;
    (void)PeerNameOf(socket, peerName);
    ReplaceSocket(socket, peerName);
}

void CSessionConnectionSocket::SetSocketSendBufferSize(int) {}

void CSessionConnectionSocket::SetSocketRecvBufferSize(int) {}

CJyError CSessionConnectionSocket::SetConnectionParams()
{
    SetSocketOptions(m_socket);
    SetSocketOptions(m_socketV6);
    return CJyError();
}

// ---- Listening and accepting

CJyError ListenSetup(CJyIPAddr& address, CJySocket& socket, unsigned long* port, int backlog,
                     KwLastMsgContainer* container)
{
    KwFwClient client;
    EvDebug log;
    if (socket.GetDescriptor() != -1) {
        Record(container, KWS_SC_SINUSE, "ss", "", socket.GetPeerAddressString().c_str());
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Socket already valid; Failing");
    }
    if (*port != 0)
        (void)address.SetPortNumber(static_cast<int>(*port));

    const bool bound = client.bind(socket, address, KwFwClient::BIND_CONTROL, false);
    if (!bound || socket.GetDescriptor() == -1) {
        Record(container, KWS_SC_SBIND, "sis", "", client.errCode, client.errText.c_str());
        if (!bound) {
            log.DebugLvl(__FUNCTION__, -1, "Binding to port %ld (%s) is failed: %s", static_cast<long>(*port),
                         FamilyName(address), client.errText.c_str());
            socket.Close();
        }
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Error listening [%d]:[%s]", client.errCode,
                                       client.errText.c_str());
    }

    CJyIPAddr local;
    CJyError error = socket.GetLocalAddress(local);
    if (!error.IsError()) {
        *port = static_cast<unsigned long>(local.GetPortNumber());
        error = socket.Listen(backlog);
    }
    if (error.IsError()) {
        Record(container, KWS_SC_SBIND, "sis", "", static_cast<int>(error.GetCode()), error.AsString().c_str());
        (void)socket.Shutdown(2);
        socket.Close();
        return error.Push(FXLOC);
    }
    MarkCloseOnExec(socket);
    return CJyError();
}

CJyError CSessionConnectionSocket::ListenFamily(CSessionPort& port, int flags, bool loopbackOnly, bool v4)
{
    const char* family = v4 ? "IPv4" : "IPv6";
    CJySocket& socket = v4 ? m_socket : m_socketV6;
    uint32_t& number = v4 ? port.ipv4Port : port.ipv6Port;

    unsigned long wanted = number;
    CJyIPAddr address;
    address.SetAddressFamily(v4 ? CJyIPAddr::IP_FAMILY_IPV4 : CJyIPAddr::IP_FAMILY_IPV6);
    if (loopbackOnly)
        (void)address.SetAddressString(v4 ? "127.0.0.1" : "0:0:0:0:0:0:0:1");

    CJyError result = ListenSetup(address, socket, &wanted, kListenBacklog, m_lastEvMsg);
    if (result.IsError()) {
        if (JYLNK_GetFamilyPreference() != 0) {
            Record(m_lastEvMsg, KWS_SC_MISSARGUMENT, "sss", "", m_peerName.c_str(), "IP Family");
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "%s bind failed [Error='%s']", family,
                                           result.AsString().c_str());
        }
        if ((flags & 1) != 0 && wanted != 0) {
            m_debug.DebugLvl(__FUNCTION__, 1, "Retrying to pickup OS port for %s", family);
            wanted = 0;
            (void)address.SetPortNumber(0);
            result = ListenSetup(address, socket, &wanted, kListenBacklog, m_lastEvMsg);
            if (result.IsError())
                m_debug.DebugLvl(__FUNCTION__, 1, "%s listen is failed. Error:%s", v4 ? "IPv4" : "IPV6",
                                 result.AsString().c_str());
        } else {
            m_debug.DebugLvl(__FUNCTION__, 2, "Not retrying to pick up random port for %s. Retry Flag %d, Port No: %lu",
                             family, flags & 1, wanted);
        }
    }
    if (!result.IsError() && m_debugLevel > 3) {
        m_debug.DebugLvl(__FUNCTION__, 4, "%s",
                         CJyString::Format(v4 ? "IPv4 bound to port {1}" : "IPv6 bound to port {1}", CJyString(wanted))
                             .c_str());
    }
    if (wanted < 65536 && CarriesNumbers(port))
        number = static_cast<uint32_t>(wanted);
    return result;
}

CJyError CSessionConnectionSocket::Listen(CSessionPort& port, int flags)
{
    m_debugLevel = m_debug.getDebugLevel();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Listen (socket)");
    if (port.type != CSessionPort::SESS_TCP && port.type != CSessionPort::SESS_TCP2) {
        Record(m_lastEvMsg, KWS_SC_MISSARGUMENT, "sss", "", m_peerName.c_str(), "Port");
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Port type %d is not socket", static_cast<int>(port.type));
    }

    bool loopbackOnly = false;
    if (FocusSet()) {
        KWPlatformInfo settings(KWPI_Focus::getFocus());
        unsigned long value = 0;
        if (settings.getNumber("Session", "useLocalInterfaces", &value)) {
            loopbackOnly = true;
            m_debug.Debug(__FUNCTION__, "%s", "useLocalInterfaces is set. So istening on local interfaces only");
        }
    }

    const int preference = JYLNK_GetFamilyPreference();
    CJyError result4;
    CJyError result6;
    if (preference == AF_INET || preference == 0) {
        result4 = ListenFamily(port, flags, loopbackOnly, true);
        if (result4.IsError() && preference != 0)
            return result4;
    }
    if (preference == AF_INET6 || preference == 0) {
        result6 = ListenFamily(port, flags, loopbackOnly, false);
        if (result6.IsError() && preference != 0)
            return result6;
    }
    if (!result4.IsError() || !result6.IsError()) {
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Listen (socket) returning");
        return CJyError();
    }
    return FXErrorUtil::ErrorWin32(FXLOC, 774, "IPv4 bind failed [Error='%s'] AND IPv6 bind failed [Error='%s']",
                                   result4.AsString().c_str(), result6.AsString().c_str());
}

static CSessionConnectionSocket* MakeSocketConnection()
{
    return new (std::nothrow) CSessionConnectionSocket();
}

CJyError CSessionConnectionSocket::Accept(CSessionConnectionBase** accepted, int timeout, bool& timedOut)
{
    return AcceptAs(&MakeSocketConnection, sizeof(CSessionConnectionSocket), accepted, timeout, timedOut);
}

CJyError CSessionConnectionSocket::AcceptAs(AcceptedMaker make, unsigned long size, CSessionConnectionBase** accepted,
                                            int timeout, bool& timedOut)
{
    CallInside inside(*this);
    m_debugLevel = m_debug.getDebugLevel();
    if (accepted == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "AcceptedSock is NULL");
    if (m_debugLevel > 11)
        m_debug.DebugLvl(__FUNCTION__, 12, "%s", "Accept request");
    timedOut = false;
    // The readiness wait and the accept are one reader's turn, so that no disconnect closes the
    // listener between them and no other socket takes its number meanwhile.
    Acceptance acceptance{make, size, nullptr};
    int bytes = 0;
    CJyError error = Check(true, &bytes, timeout, timedOut, false, &acceptance);
    if (error.IsError()) {
        delete acceptance.made;
        *accepted = nullptr;
        return error.Push(FXLOC);
    }
    *accepted = acceptance.made;
    CSessionConnectionSocket* connection = acceptance.made;
    SetSocketOptions(connection->m_socket);
    (void)FXQos::addSocketToQos(connection->m_socket);
    (void)connection->GetPeerName(connection->m_peerName);
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Accept returning");
    return CJyError();
}

// ---- Closing and naming

CJyError CSessionConnectionSocket::Disconnect()
{
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Disconnect request");
    CallInside inside(*this);
    KwnSchedule(KwnSchedulePoint::BeforeSocketChange);
    {
        ReadHold hold(*this);
        // Bytes read ahead die with the connection: nothing of it reaches a later one.
        DropInbox();
        const unsigned closing = m_socketGeneration;
        ++m_socketGeneration;
        for (CJySocket* socket : {&m_socket, &m_socketV6}) {
            if (socket->GetDescriptor() == -1)
                continue;
            (void)FXQos::removeSocketFromQos(*socket);
            (void)socket->Shutdown(2);
        }
        // The reader out waiting is called back, whatever socket it waits on (one that Clear
        // forgot included), and the shutdown wakes anyone else waiting on these and ends the
        // sends on them; their descriptors are closed only once the reader and those sends have
        // left, so that none of them waits on, reads or writes a number that another socket takes
        // meanwhile. A send on a socket that Clear forgot is not waited for: it is not closed here.
        WakeReader();
        while (m_reading || SendsOnSocket(closing)) {
            ++m_roleWaiters;
            hold.wait();
            --m_roleWaiters;
        }
        for (CJySocket* socket : {&m_socket, &m_socketV6}) {
            if (socket->GetDescriptor() != -1)
                socket->Close();
        }
    }
    KwnSchedule(KwnSchedulePoint::AfterSocketChange);
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Disconnect done");
    return CJyError();
}

void CSessionConnectionSocket::Clear()
{
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Clear request");
    CallInside inside(*this);
    KwnSchedule(KwnSchedulePoint::BeforeSocketChange);
    {
        ReadHold hold(*this);
        DropInbox();
        ++m_socketGeneration;
        m_socket.Clear();
        m_socketV6.Clear();
        // The sockets may be someone else's by now: nothing here shuts them down or reads them.
        // A reader waiting on one is called back, and fails as one whose socket went.
        WakeReader();
    }
    KwnSchedule(KwnSchedulePoint::AfterSocketChange);
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Clear done");
}

CJyError CSessionConnectionSocket::GetPeerName(CJyString& name)
{
    CallInside inside(*this);
    m_debugLevel = m_debug.getDebugLevel();
    CJyError error = PeerNameOf(GetConnectedSocket(), name);
    if (error.IsError())
        return error.Push(FXLOC);
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", CJyString::Format("Returning peer name [{1}]", name).c_str());
    return CJyError();
}

void CSessionConnectionSocket::SetEvMsgContainer(KwLastMsgContainer& container)
{
    m_lastEvMsg = &container;
}

void CSessionConnectionSocket::setJobID(long long jobId)
{
    m_jobId = jobId;
}

long long CSessionConnectionSocket::getJobID()
{
    return m_jobId;
}
