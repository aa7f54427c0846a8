#pragma once
// The connection under every session: one back-end per session (TCP or SCSI transport), which
// does every transport step. The session creates a back-end with new, hands it its last-event
// container and job id right after creation, and deletes it through the virtual destructor. The
// back-end lends its transport buffers to the session; they stay the back-end's.
#include <cstdint>

#include "foundation/CJyError.h"
#include "foundation/CJyString.h"
#include "net/JySocket.h"
#include "session/CSessionPort.h"
#include "session/kwnTransportData.h"

class IOContext;

class KwFwError;
class KwLastMsgContainer;

class CSessionConnectionBase {
public:
    // Connects to the peer (a mangled host name); on success the bytes can flow.
    virtual CJyError GetConnection(const char* mangledHost, CSessionPort& port, const char* localClient, int timeout,
                                   bool direct) = 0;
    // Starts a connect whose outcome reaches callback on another thread; success means started.
    virtual CJyError GetConnectionAsync(const char* mangledHost, CSessionPort& port, const char* localClient,
                                        int timeout, void (*callback)(CJySocket, KwFwError, void*), void* context,
                                        bool direct) = 0;
    // Listens on the wanted numbers; port then holds the numbers really bound. flags bit 0: a
    // port the system chooses is acceptable.
    virtual CJyError Listen(CSessionPort& port, int flags) = 0;
    // Waits for an incoming connection and hands back a new connected back-end of the same kind.
    virtual CJyError Accept(CSessionConnectionBase** accepted, int timeout, bool& timedOut) = 0;
    // Forgets the sockets without closing them.
    virtual void Clear() = 0;
    virtual CJyError Disconnect() = 0;
    // A poll of the connection's health.
    virtual bool IsConnected(bool listening) = 0;
    virtual CJyError SendBytes(char* buffer, int length, int flags, int timeout, bool& timedOut,
                               IOContext* context) = 0;
    virtual CJyError ReceiveBytes(char* buffer, int length, int flags, int timeout, bool& timedOut, int* received,
                                  IOContext* context) = 0;
    // Waits until data or a connection is waiting; timeout 0 polls, -1 waits without limit, any
    // other negative value polls.
    virtual CJyError CheckDataWaiting(bool listening, int* bytesWaiting, int timeout, bool& timedOut) = 0;
    // The peer's numeric address.
    virtual CJyError GetPeerName(CJyString& name) = 0;
    // (Re)applies the socket options.
    virtual CJyError SetConnectionParams() = 0;
    virtual CJyError RegisterPort(const char* service, CSessionPort* port) = 0;
    virtual CJyError UnRegisterPort(const char* service, CSessionPort* port) = 0;
    // Win32 774 "Not Supported" unless a back-end can save ports.
    virtual CJyError SavePort(const char* service, CSessionPort* port);
    virtual CJyError LookupPort(const char* service, CSessionPort* port) = 0;
    // Win32 774 "Not Supported" unless a back-end keeps saved ports.
    virtual CJyError LookupSavedPort(const char* service, CSessionPort* port);
    // Asks the remote host's communications daemon for a service's port.
    virtual CJyError LookupPortRemotely(const char* remoteHost, const char* service, const char* localClient,
                                        CSessionPort* port, int timeout, bool& timedOut) = 0;
    // After success data describes a zeroed header buffer of at least 24 bytes and a data buffer
    // of size bytes, both lent by the back-end.
    virtual CJyError AllocateNetworkProtocolStruct(unsigned int size, kwnTransportData& data, Operation_e op) = 0;
    // Gives buffer memory back after a message; never fails.
    virtual CJyError ReleaseNetworkProtocolStruct(kwnTransportData& data) = 0;
    // Failures are recorded in container from now on.
    virtual void SetEvMsgContainer(KwLastMsgContainer& container) = 0;
    virtual ~CSessionConnectionBase() = default;
    virtual void setJobID(long long jobId) = 0;
    virtual long long getJobID() = 0;
    // These 25 slots are fixed: back-ends built against them (the SCSI transport's connection
    // among them) have no others, so nothing is ever added here. Further members live in
    // CSessionConnectionExtras, which the session asks for before it uses them.
};
