// The server side's listening sockets: one per address family, bound to a port the firewall
// client picks and registered under the service's name, each wait accepting at most one
// connection; and the listening sockets of callers that run their own accept loop.
#include <fcntl.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "firewall/KwFwClient.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/KwEntryGuard.h"
#include "log/EvDebug.h"
#include "net/JYLNK.h"
#include "session/legacy/KWSessionDeprecated.h"
#include "session/legacy/KWSessionDeprecatedShared.h"

using namespace kwslegacy;

namespace {

// Backlog for the sockets bindToAddr makes for callers with their own accept loop; setupListeners'
// unnamed int arguments do not change it.
constexpr int kOwnLoopBacklog = 200;
// The port argument that stands for the session's own port.
constexpr uint32_t kOwnPort = 0xFFFFFFFFu;

// Under the IP_FAMILY_ANY preference, both ListensOnIPv4 and ListensOnIPv6 are true, so both
// families are set up.
bool ListensOnIPv4(int preference)
{
    return preference == CJyIPAddr::IP_FAMILY_IPV4 || preference == CJyIPAddr::IP_FAMILY_ANY;
}

bool ListensOnIPv6(int preference)
{
    return preference == CJyIPAddr::IP_FAMILY_IPV6 || preference == CJyIPAddr::IP_FAMILY_ANY;
}

// Keeps the listening descriptor from being inherited across exec; if the flags cannot be read,
// the descriptor is left as it is.
void MarkCloseOnExec(const CJySocket& socket)
{
    const int flags = fcntl(socket.GetDescriptor(), F_GETFD);
    if (flags != -1)
        (void)fcntl(socket.GetDescriptor(), F_SETFD, flags | FD_CLOEXEC);
}

// Binds and listens one socket on address (its bound address is written back); the lines go to
// the debug log under "BindToAddr".
bool bindToAddr(CJySocket* socketOut, CJyIPAddr* address, KwFwClient::BIND_TYPE bindType)
{
    // Writes socketOut only on success, and every failure closes the local socket. With port 0 in
    // address, the port actually bound is written back into it.
    EvDebug log;
    KwFwClient client;
    CJySocket socket;
    if (address->GetAddressFamily() == CJyIPAddr::IP_FAMILY_IPV6) {
        // An IPv6 socket that also took IPv4 would hold the IPv4 listener's port as well.
        if (!socket.Socket(*address).IsError()) {
            // A failure to set IPV6_V6ONLY is ignored and the bind still goes ahead.
            int on = 1;
            (void)socket.SetSockOpt(IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<char*>(&on), sizeof on);
        }
    }
    if (!client.bind(socket, *address, bindType, false)) {
        log.DebugLvl("BindToAddr", 0, "Failed to bind socket: %s", client.errText.c_str());
        socket.Close();
        return false;
    }
    CJyError error = socket.GetLocalAddress(*address);
    if (error.IsError()) {
        log.DebugLvl("BindToAddr", 0, "Failed to get local port address for socket %s, error=%s",
                     CJySocketDescriptor::AsString(socket.GetDescriptor()).c_str(), error.AsString().c_str());
        socket.Close();
        return false;
    }
    error = socket.Listen(kOwnLoopBacklog);
    if (error.IsError()) {
        log.DebugLvl("BindToAddr", 0, "bind Failed; listening on socket number %s at port %d, error=%s",
                     CJySocketDescriptor::AsString(socket.GetDescriptor()).c_str(), address->GetPortNumber(),
                     error.AsString().c_str());
        socket.Close();
        return false;
    }
    log.DebugLvl("BindToAddr", 3, "bind succeeded; listening on socket number %s at port %d\n",
                 CJySocketDescriptor::AsString(socket.GetDescriptor()).c_str(), address->GetPortNumber());
    *socketOut = socket;
    return true;
}

}  // namespace

// Sets up the listener of one family on the session's member socket and port for that family, and
// optionally reports them. When already listening, the IPv4 pair is reported unchanged, while IPv6
// is reported only if its socket exists and is otherwise created. When not listening, an open
// socket of that family fails with KWS_SC_SINUSE.
int KWSessionDeprecated::listenConnectionSetup(CJyIPAddr::IP_FAMILY family, CJySocket* socketOut, int backlog,
                                               unsigned long* portOut)
{
    KWSession_DEBUG("listenConnectionSetup()\n");
    const bool v4 = family == CJyIPAddr::IP_FAMILY_IPV4;
    CJySocket& socket = v4 ? iSocketMember : iSocketV6Member;
    uint32_t& port = v4 ? ulPortMember : ulPortV6Member;
    auto report = [&]() {
        if (portOut != nullptr)
            *portOut = port;
        if (socketOut != nullptr)
            *socketOut = socket;
        return 1;
    };

    // This is why a second call for IPv6, made after the IPv4 call has set the listening state,
    // still reaches the setup below while iSocketV6Member has descriptor -1.
    if (ulStateMember == KWS_STATE_LISTENING) {
        if (v4 || iSocketV6Member.GetDescriptor() != -1)
            return report();
    } else if (socket.GetDescriptor() != -1) {
        setLastError(KWS_SC_SINUSE, 0, "ss", "", sRemoteHostnameMember);
        return 0;
    }

    KwFwClient client;
    // The firewall client picks the port, since 0 is passed, under BIND_CONTROL.
    const CJySocket listener = client.getListenSock(family, KwFwClient::BIND_CONTROL, 0, false);
    if (v4)
        replaceSocket(listener);
    else
        socket = listener;
    if (socket.GetDescriptor() == -1) {
        KWSession_DEBUG("Socket bind error %d", client.errCode);
        setLastError(KWS_SC_SBIND, 0, "sis", "", client.errCode, client.errText.c_str());
        return 0;
    }
    CJyIPAddr local;
    CJyError error = socket.GetLocalAddress(local);
    if (error.IsError()) {
        const std::string text = error.AsString();
        setLastError(KWS_SC_SBIND, 0, "sis", "", static_cast<int>(error.GetCode()), text.c_str());
        return 0;
    }
    // The chosen port is kept in the member of that family, which report() hands out and later
    // calls return.
    port = static_cast<uint32_t>(local.GetPortNumber());
    if (v4)
        KWSession_DEBUG("   bound to IPv4 port=%d\n", static_cast<int>(port));
    else
        KWSession_DEBUG("   bound to IPv6 port=%d\n", static_cast<int>(port));
    // The state is set to listening before Listen; if Listen fails, it moves on to
    // KWS_STATE_ABORTED.
    setState(KWS_STATE_LISTENING);

    error = socket.Listen(backlog);
    if (error.IsError()) {
        const std::string text = error.AsString();
        closeSocket();
        setState(KWS_STATE_ABORTED);
        setLastError(KWS_SC_SLISTEN, 0, "ss", "", text.c_str());
        return 0;
    }
    MarkCloseOnExec(socket);
    return report();
}

// On a call made while not listening, this sets up the listeners the family preference asks for
// and registers the service name. Each call then waits up to timeoutSeconds and accepts at most
// one connection from whichever listener is ready. It returns 1 with accepted cleared when the
// wait ends with nothing ready.
int KWSessionDeprecated::listenConnection(CJySocket* accepted, char* serviceName, unsigned long port,
                                          int timeoutSeconds)
{
    KWSession_DEBUG("listenConnection(%s)\n", serviceName != nullptr ? serviceName : "NULL");
    if (accepted == nullptr) {
        setLastError(KWS_SC_MISSARGUMENT, 0, "sss", "", sRemoteHostnameMember, "SocketId");
        return 0;
    }
    accepted->Clear();

    if (ulStateMember != KWS_STATE_LISTENING) {
        // Any port other than kOwnPort replaces the session's port before the listeners are set
        // up.
        if (static_cast<uint32_t>(port) != kOwnPort)
            overridePort(static_cast<uint32_t>(port));
        const int preference = JYLNK_GetFamilyPreference();
        bool listening = false;
        // The IPv6 setup call is placed before the || so it runs even when IPv4 failed, and
        // listening is true if either family succeeded.
        if (ListensOnIPv4(preference))
            listening = listenConnectionSetup(CJyIPAddr::IP_FAMILY_IPV4, nullptr, kListenBacklog, nullptr) == 1;
        if (ListensOnIPv6(preference))
            listening = (listenConnectionSetup(CJyIPAddr::IP_FAMILY_IPV6, nullptr, kListenBacklog, nullptr) == 1) ||
                        listening;
        if (!listening)
            return 0;
        if (serviceName != nullptr) {
            // Both families are registered whichever of them is listening; a failure of either
            // returns 0 with the listeners left open.
            if (!registerPort(serviceName, CJyIPAddr::IP_FAMILY_IPV4, kOwnPort))
                return 0;
            if (!registerPort(serviceName, CJyIPAddr::IP_FAMILY_IPV6, kOwnPort))
                return 0;
        }
    }

    uint32_t ready = 0;
    CJySocket readySocket;
    if (!checkDataWaiting(&ready, &readySocket, timeoutSeconds)) {
        processDebug(pEventMember,
                     "** KWSession::listenConnection(SocketId, iTimeoutSecondsArg):\n- RemoteHost=%s.\n        - "
                     "RemoteProcess=%s.\n        - checkDataWaiting () failed. Error=%lx.\n",
                     sRemoteHostnameMember, sRemoteProcessNameMember, static_cast<unsigned long>(ulLastErrorMember));
        return 0;
    }
    // Nothing became ready within the timeout; accepted was cleared above, so the caller tells
    // this case apart by its descriptor being -1.
    if (ready == 0)
        return 1;
    if (readySocket.GetDescriptor() == -1) {
        processDebug(pEventMember,
                     "** KWSession::listenConnection(SocketId, iTimeoutSecondsArg):\n- RemoteHost=%s.\n        - "
                     "RemoteProcess=%s.\n        - checkDataWaiting () failed to return socket.\n",
                     sRemoteHostnameMember, sRemoteProcessNameMember);
        return 0;
    }
    // The accept is made on whichever listener checkDataWaiting reported, IPv4 or IPv6.
    CJyError error = readySocket.Accept(*accepted);
    if (error.IsError()) {
        accepted->Clear();
        const std::string text = error.AsString();
        // The accept error is turned into a Win32-style code through FXErrorUtil::GetWin32 before
        // it is stored as the last error.
        setLastError(static_cast<uint32_t>(FXErrorUtil::GetWin32(error)), 0, "sss", "KWSession::listenConnection",
                     "Failed to accept connection", text.c_str());
        return 0;
    }
    return 1;
}

int KWSessionDeprecated::closeListener()
{
    return disconnect();
}

// Builds listeners for callers that accept on their own, IPv6 first and then IPv4, each bound
// through bindToAddr. A port of -1 means any port. It returns true when at least one listener was
// made.
bool setupListeners(std::vector<CJySocket>* sockets, int, int port, int, KwFwClient::BIND_TYPE bindType)
{
    return KwGuardEntry("setupListeners", false, [&]() -> bool {
        EvDebug log;
        sockets->clear();
        // -1 becomes 0, so any free port is taken; other values are cast to 16 bits.
        const uint16_t wanted = static_cast<uint16_t>(port == -1 ? 0 : port);
        const int preference = JYLNK_GetFamilyPreference();
        bool haveV6 = false;
        if (ListensOnIPv6(preference)) {
            log.DebugLvl("SetupListeners", 3, "%s", "Binding to IPv6 interfaces");
            CJyIPAddr address;
            address.SetAddressFamily(CJyIPAddr::IP_FAMILY_IPV6);
            (void)address.SetPortNumber(wanted);
            CJySocket socket;
            if (bindToAddr(&socket, &address, bindType)) {
                sockets->push_back(socket);
                haveV6 = true;
            } else if (wanted != 0) {
                return false;
            }
        }
        if (ListensOnIPv4(preference)) {
            log.DebugLvl("SetupListeners", 3, "%s", "Binding to IPv4 interfaces");
            CJyIPAddr address;
            address.SetAddressFamily(CJyIPAddr::IP_FAMILY_IPV4);
            (void)address.SetPortNumber(wanted);
            CJySocket socket;
            if (bindToAddr(&socket, &address, bindType)) {
                sockets->push_back(socket);
            } else if (wanted != 0) {
                // Both families on the one port were asked for: the IPv6 half goes too, and the list
                // holds no closed socket.
                if (haveV6) {
                    // back() is the IPv6 listener, since it is the only entry pushed before this
                    // point.
                    sockets->back().Close();
                    sockets->pop_back();
                }
                return false;
            }
            // With any free port the IPv6 listener stays usable on its own.
        }
        // The result is false when every family tried failed with port 0, or when the preference
        // names neither family.
        return !sockets->empty();
    });
}
