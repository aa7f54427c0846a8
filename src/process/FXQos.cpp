#include "process/FXQos.h"

#include <netinet/in.h>
#include <netinet/ip.h>

#include <mutex>

#include "config/KWPlatformInfo.h"
#include "log/EvDebug.h"

namespace {

const char* const kAddFunction = "bool FXQos::addSocketToQos(CJySocket&, sockaddr*, unsigned int, long unsigned int&)";
const char* const kLocalFunction = "bool FXQos::isSocketLocal(const CJySocket&)";
const int kLocalLevel = 4;

// Kept for the life of the process: sockets may still be marked from static destructors.
EvDebug& QosLog()
{
    static EvDebug* s_log = new EvDebug;
    return *s_log;
}

// The two loopback addresses, parsed on first use. A parse that failed (the resolver may not be
// usable yet) is tried again by the next caller; the lock keeps every caller from reading an
// address while another writes it.
class LoopbackAddresses {
public:
    bool Matches(const CJyIPAddr& peer)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_v4Parsed)
            m_v4Parsed = !m_v4.SetAddressString("127.0.0.1").IsError();
        if (!m_v6Parsed)
            m_v6Parsed = !m_v6.SetAddressString("::1").IsError();
        return (m_v4Parsed && peer == m_v4) || (m_v6Parsed && peer == m_v6);
    }

private:
    std::mutex m_lock;
    CJyIPAddr m_v4;
    CJyIPAddr m_v6;
    bool m_v4Parsed = false;
    bool m_v6Parsed = false;
};

LoopbackAddresses& Loopback()
{
    static LoopbackAddresses* s_addresses = new LoopbackAddresses;
    return *s_addresses;
}

// Whether a new socket of the address's family can bind to it, which only an address of this
// machine allows. The probe socket is closed at once.
bool IsBindable(const CJyIPAddr& address)
{
    CJySocket probe;
    const bool bound = !probe.Bind(address).IsError();
    probe.Close();
    return bound;
}

}  // namespace

bool FXQos::addSocketToQos(CJySocket& socket, sockaddr*, unsigned int dscp, unsigned long&)
{
    if (dscp > MAX_DSCP) {
        QosLog().Error(kAddFunction,
                       "Failed to add socket to QOS flow. Specified DSCP value(%d) is greater than the maximum "
                       "permitted value(%d)",
                       static_cast<int>(dscp), static_cast<int>(MAX_DSCP));
        return false;
    }
    if (isSocketLocal(socket))
        return false;
    // The code point fills the six high bits of the type-of-service byte; the two low bits
    // belong to congestion notification and stay 0.
    char tos = static_cast<char>(dscp << 2);
    CJyError err = socket.SetSockOpt(IPPROTO_IP, IP_TOS, &tos, 1);
    if (err.IsError()) {
        QosLog().Error(kAddFunction, "Failed to set QOS options to socket. Error:[%s]", err.AsString().c_str());
        return false;
    }
    return true;
}

bool FXQos::addSocketToQos(CJySocket& socket)
{
    KWPlatformInfo info;
    unsigned long dscp = 0;
    if (!info.getNumber("Session", "qosDscp", &dscp) || dscp == 0)
        return false;
    unsigned long flowId = 0;
    return addSocketToQos(socket, nullptr, static_cast<unsigned int>(dscp), flowId);
}

bool FXQos::addSocketToQos(int fd)
{
    // The attached object never closes the descriptor: CJySocket's destructor leaves it open.
    CJySocket socket;
    socket.AttachConnectedSocket(fd);
    return addSocketToQos(socket);
}

bool FXQos::addSocketToQos(int fd, sockaddr* address, unsigned int dscp, unsigned long& flowId)
{
    CJySocket socket;
    socket.AttachConnectedSocket(fd);
    return addSocketToQos(socket, address, dscp, flowId);
}

bool FXQos::removeSocketFromQos(CJySocket&)
{
    return true;
}

bool FXQos::removeSocketFromQos(int)
{
    return true;
}

bool FXQos::removeSocketFromQos(int, unsigned long)
{
    return true;
}

bool FXQos::isSocketLocal(const CJySocket& socket)
{
    CJyIPAddr peer;
    // A socket whose peer cannot be read is tested with the cleared address.
    if (socket.GetPeerAddress(peer).IsError())
        peer.Clear();
    if (peer.GetAddressFamily() == AF_UNIX) {
        QosLog().DebugLvl(kLocalFunction, kLocalLevel, "Socket is locally connected Unix socket.");
        return true;
    }
    peer.SetPortNumber(0);
    if (Loopback().Matches(peer)) {
        QosLog().DebugLvl(kLocalFunction, kLocalLevel, "Socket is connected to localhost address.");
        return true;
    }
    if (!IsBindable(peer))
        return false;
    CJyString text;
    peer.GetAddressString(text);
    QosLog().DebugLvl(kLocalFunction, kLocalLevel, "Socket is connected to local address [%s].", text.c_str());
    return true;
}
