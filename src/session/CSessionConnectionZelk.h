#pragma once
// The back-end of port type 3 (the SCSI transport). The transport stands above the session, so
// the session never names its implementation: it asks KwnCreateZelkConnection, and the transport
// registers its creator when it is linked in. Until one is registered the creator hands out
// CSessionConnectionZelk below, whose every operation fails with Win32 774 "SCSI transport is not
// available".
#include "session/CSessionConnectionBase.h"

// Stand-in for the SCSI transport's connection until that transport registers its own.
class CSessionConnectionZelk : public CSessionConnectionBase {
public:
    CSessionConnectionZelk();
    CJyError GetConnection(const char* mangledHost, CSessionPort& port, const char* localClient, int timeout,
                           bool direct) override;
    CJyError GetConnectionAsync(const char* mangledHost, CSessionPort& port, const char* localClient, int timeout,
                                void (*callback)(CJySocket, KwFwError, void*), void* context, bool direct) override;
    CJyError Listen(CSessionPort& port, int flags) override;
    CJyError Accept(CSessionConnectionBase** accepted, int timeout, bool& timedOut) override;
    void Clear() override;
    CJyError Disconnect() override;
    bool IsConnected(bool listening) override;
    CJyError SendBytes(char* buffer, int length, int flags, int timeout, bool& timedOut,
                       IOContext* context) override;
    CJyError ReceiveBytes(char* buffer, int length, int flags, int timeout, bool& timedOut, int* received,
                          IOContext* context) override;
    CJyError CheckDataWaiting(bool listening, int* bytesWaiting, int timeout, bool& timedOut) override;
    CJyError GetPeerName(CJyString& name) override;
    CJyError SetConnectionParams() override;
    CJyError RegisterPort(const char* service, CSessionPort* port) override;
    CJyError UnRegisterPort(const char* service, CSessionPort* port) override;
    CJyError SavePort(const char* service, CSessionPort* port) override;
    CJyError LookupPort(const char* service, CSessionPort* port) override;
    CJyError LookupSavedPort(const char* service, CSessionPort* port) override;
    CJyError LookupPortRemotely(const char* remoteHost, const char* service, const char* localClient,
                                CSessionPort* port, int timeout, bool& timedOut) override;
    CJyError AllocateNetworkProtocolStruct(unsigned int size, kwnTransportData& data, Operation_e op) override;
    CJyError ReleaseNetworkProtocolStruct(kwnTransportData& data) override;
    void SetEvMsgContainer(KwLastMsgContainer& container) override;
    void setJobID(long long jobId) override;
    long long getJobID() override;

private:
    long long m_jobId;
};

// Makes a new back-end of port type 3; the caller owns it.
typedef CSessionConnectionBase* (*KwnZelkCreator)();
// Registers the transport's creator (null restores the stand-in). Returns the one it replaces.
KwnZelkCreator KwnSetZelkCreator(KwnZelkCreator creator);
// A new back-end of port type 3 from the registered creator, else the stand-in.
CSessionConnectionBase* KwnCreateZelkConnection();
