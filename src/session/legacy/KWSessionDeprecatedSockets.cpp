// The legacy session's sockets: their options, closing them, the session's ports and their
// registration, and the one-time set-up of the typed-message library.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/KwSync.h"
#include "config/KWPI_Runtime.h"
#include "events/EvEvent.h"
#include "foundation/FXErrorUtil.h"
#include "messages/NNMessageBase.h"
#include "msggen/SubsystemHooks.h"
#include "net/JYLNK.h"
#include "session/legacy/KWSessionDeprecated.h"
#include "session/legacy/KWSessionDeprecatedShared.h"

using namespace kwslegacy;

namespace {

// Guards the one-time set-up of the typed-message library.
KwCriticalSectionH& csLocal()
{
    // A function-local static, built on the first call.
    static KwCriticalSectionH lock;
    return lock;
}

}  // namespace

// A callback form for code that holds the session as an untyped pointer: a null session gives 0,
// and anything else forwards to setSocketOptions.
int setSocketOptionsCB(CJySocket& socket, void* session)
{
    if (session == nullptr)
        return 0;
    return static_cast<KWSessionDeprecated*>(session)->setSocketOptions(socket);
}

// Option failures are only logged, and only when pEventMember is set; the method always returns 1
// with the socket set to blocking.
int KWSessionDeprecated::setSocketOptions(CJySocket& socket)
{
    const int fd = socket.GetDescriptor();
    auto failed = [this](const char* what, int error) {
        if (pEventMember == nullptr)
            return;
        pEventMember->debug("[%s]: Remote System [%s]: Remote Application [%s]: Could not set %s. Got error [%d=%s].\n",
                            "KWSession::setSocketOptions", sRemoteHostnameMember, sRemoteProcessNameMember, what,
                            error, lookupText(error, socketErrorMessages));
    };
    const int off = 0;
    const int on = 1;
    // A linger with l_onoff 0 turns lingering off, so close returns without waiting for unsent
    // data.
    const struct linger noLinger = {0, 0};
    int rc = JYLNK_setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off);
    if (rc != 0)
        failed("REUSEADDR sockopt (off)", rc);
    rc = JYLNK_setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    if (rc != 0)
        failed("KEEPALIVE sockopt (on)", rc);
    rc = JYLNK_setsockopt(fd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
    if (rc != 0)
        failed("SO_LINGER sockopt", rc);
    // Close-on-exec keeps the descriptor out of programs started by exec; when F_GETFD fails the
    // flag is left unchanged.
    const int flags = fcntl(fd, F_GETFD);
    if (flags != -1)
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    socket.SetToBlocking();
    return 1;
}

int KWSessionDeprecated::closeSocket(CJySocket socket)
{
    KWSession_DEBUG("closeSocket(%s)\n", CJySocketDescriptor::AsString(socket.GetDescriptor()).c_str());
    // Once closed, the number may be handed to the next connection: what was read ahead from it
    // goes with it.
    if (socket.GetDescriptor() == m_prefetchFd)
        dropPrefetched();
    // When the argument is the session's own socket, it is closed through iSocketMember rather
    // than through the by-value copy.
    if (socket == iSocketMember)
        iSocketMember.Close();
    else
        socket.Close();
    return 1;
}

// A listening session unregisters its port. An open or lost connection is closed without a
// shutdown, and other states are shut down in both directions first. The state always ends as INIT
// and the result is always 1, even with no socket open.
int KWSessionDeprecated::closeSocket()
{
    KWSession_DEBUG("closeSocket(): iSocketMember=%s\n",
                    CJySocketDescriptor::AsString(iSocketMember.GetDescriptor()).c_str());
    if (iSocketMember.GetDescriptor() != -1 || iSocketV6Member.GetDescriptor() != -1) {
        if (ulStateMember == KWS_STATE_LISTENING)
            unRegisterPort();
        else if (ulStateMember != KWS_STATE_OPEN && ulStateMember != KWS_STATE_LostConnection)
            iSocketMember.Shutdown(SHUT_RDWR);
        iSocketMember.Close();
        if (iSocketV6Member.GetDescriptor() != -1)
            iSocketV6Member.Close();
    }
    // What was read ahead belonged to the connection just closed.
    dropPrefetched();
    setState(KWS_STATE_INIT);
    return 1;
}

void KWSessionDeprecated::replaceSocket(const CJySocket& socket)
{
    // What was read ahead belonged to the socket being replaced.
    dropPrefetched();
    iSocketMember = socket;
}

// Returns close's own result: 0, or -1 with errno set.
int KWSessionDeprecated::myClose(int fd)
{
    KWSession_DEBUG("myClose(%d)\n", fd);
    return close(fd);
}

// The port is stored without any check; the result is always 1.
int KWSessionDeprecated::overridePort(uint32_t port)
{
    ulPortMember = static_cast<uint32_t>(port);
    return 1;
}

int KWSessionDeprecated::overrideV6Port(uint32_t port)
{
    ulPortV6Member = static_cast<uint32_t>(port);
    return 1;
}

// The call is always refused: it logs and returns 0, leaving the service unchanged.
int KWSessionDeprecated::overrideService(const char* service)
{
    processDebug(pEventMember,
                 "** KWSession::overrideService(sServiceNameArg = %s):\n        - overrideService() is no longer "
                 "allowed in 7.0\n",
                 service != nullptr ? service : "NULL");
    return 0;
}

// The socket becomes the session's socket before its address is read, so it stays the member even
// when the lookup fails. On failure KWS_SC_SGETSOCKNAME is recorded with the error's code and
// text, and false is returned.
bool KWSessionDeprecated::setPortForSocket(CJySocket socket)
{
    replaceSocket(socket);
    CJyIPAddr local;
    CJyError error = iSocketMember.GetLocalAddress(local);
    if (error.IsError()) {
        const std::string text = error.AsString();
        setLastError(KWS_SC_SGETSOCKNAME, 0, "sis", "", static_cast<uint32_t>(FXErrorUtil::GetWin32(error)),
                     text.c_str());
        return false;
    }
    // An IPv4 socket's port goes to ulPortMember; any other family goes to ulPortV6Member, and the
    // other port is left as it was.
    if (local.GetAddressFamily() == CJyIPAddr::IP_FAMILY_IPV4)
        ulPortMember = static_cast<uint32_t>(local.GetPortNumber());
    else
        ulPortV6Member = static_cast<uint32_t>(local.GetPortNumber());
    KWSession_DEBUG("setPortForSocket(): iSocketIdArg=%s is bound to port %d:%d\n",
                    CJySocketDescriptor::AsString(iSocketMember.GetDescriptor()).c_str(), static_cast<int>(ulPortMember),
                    static_cast<int>(ulPortV6Member));
    return true;
}

int KWSessionDeprecated::unRegisterPort()
{
    KWSession_DEBUG("unRegisterPort(%s)\n", sRegisteredServiceMember);
    // With no registered service there is nothing to remove, which counts as success.
    if (sRegisteredServiceMember[0] == '\0')
        return 1;
    KWPI_Runtime runtime;
    const std::string service = sRegisteredServiceMember;
    const bool v4 = runtime.delPortNumber((service + "_v4").c_str());
    const bool v6 = runtime.delPortNumber((service + "_v6").c_str());
    // For a service "svc" the entries "svc_v4" and "svc_v6" are both removed. If either removal
    // works, the name is cleared; if both fail, the name is kept and 0 is returned.
    if (v4 || v6) {
        sRegisteredServiceMember[0] = '\0';
        return 1;
    }
    processDebug(pEventMember,
                 "** KWSession::unRegisterPort()\n- RemoteHost=%s.\n        - RemoteProcess=%s.\n        - "
                 "KWPI_Session::setPortNumber (\"%s\",%ld) failed.\n",
                 sRemoteHostnameMember, sRemoteProcessNameMember, service.c_str(), -1L);
    return 0;
}

void KWSessionDeprecated::InitializeXML()
{
    KwCriticalSectionHold hold(&csLocal());
    // Under csLocal the library is set up once per process, and every later call returns here.
    if (c_bXMLInitialized)
        return;
    c_bXMLInitialized = true;
    NNMessageBase::Initialize();
    NNSession::RegisterSubsystem();
}
