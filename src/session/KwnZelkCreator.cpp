/*
 * Supplies the back-end for port type 3. A creator registered through KwnSetZelkCreator makes it;
 * with none registered, a fallback back-end fails each transport call with Win32 error 774 "SCSI
 * transport is not available". The creator lives in one atomic, so registering and creating may
 * happen on different threads. The fallback still fills its out-parameters with neutral values
 * (null, zero, false) and keeps a job id, so callers that read them after a failure see defined
 * data.
 */
#include "session/KwnZelkCreator.h"

#include <atomic>

#include "foundation/FXErrorUtil.h"

namespace {

// Each failing method builds its error here with its own code location, so the log shows which
// call was refused.
CJyError NotAvailable(const FXCodeLocation& location)
{
    return FXErrorUtil::ErrorWin32(location, 774, "SCSI transport is not available");
}

// The back-end of port type 3 while no transport is registered: nothing can be carried.
class KwnZelkUnavailable : public CSessionConnectionBase {
public:
    KwnZelkUnavailable();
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
    // The only state, kept so setJobID and getJobID round-trip though nothing is carried.
    long long m_jobId;
};

std::atomic<KwnZelkCreator>& Creator()
{
    // A function-local static is constructed on first call, so a registration made from another
    // file's static initializer finds it already built.
    static std::atomic<KwnZelkCreator> creator{nullptr};
    return creator;
}

KwnZelkUnavailable::KwnZelkUnavailable() : m_jobId(0) {}

CJyError KwnZelkUnavailable::GetConnection(const char*, CSessionPort&, const char*, int, bool)
{
    return NotAvailable(FXLOC);
}

CJyError KwnZelkUnavailable::GetConnectionAsync(const char*, CSessionPort&, const char*, int,
                                                    void (*)(CJySocket, KwFwError, void*), void*, bool)
{
    return NotAvailable(FXLOC);
}

CJyError KwnZelkUnavailable::Listen(CSessionPort&, int)
{
    return NotAvailable(FXLOC);
}

// When given, *accepted is set to null, and timedOut is set to false, so a caller checking either
// after the error sees no connection and no timeout.
CJyError KwnZelkUnavailable::Accept(CSessionConnectionBase** accepted, int, bool& timedOut)
{
    if (accepted != nullptr)
        *accepted = nullptr;
    timedOut = false;
    return NotAvailable(FXLOC);
}

// There is nothing to release.
void KwnZelkUnavailable::Clear() {}

// Fails like every transport call, since there was no connection.
CJyError KwnZelkUnavailable::Disconnect()
{
    return NotAvailable(FXLOC);
}

// False whether asked about listening or not.
bool KwnZelkUnavailable::IsConnected(bool)
{
    return false;
}

CJyError KwnZelkUnavailable::SendBytes(char*, int, int, int, bool& timedOut, IOContext*)
{
    timedOut = false;
    return NotAvailable(FXLOC);
}

// *received is set to 0, so a caller's byte count reads zero after the error.
CJyError KwnZelkUnavailable::ReceiveBytes(char*, int, int, int, bool& timedOut, int* received, IOContext*)
{
    timedOut = false;
    if (received != nullptr)
        *received = 0;
    return NotAvailable(FXLOC);
}

// *bytesWaiting is set to 0 for the same reason.
CJyError KwnZelkUnavailable::CheckDataWaiting(bool, int* bytesWaiting, int, bool& timedOut)
{
    timedOut = false;
    if (bytesWaiting != nullptr)
        *bytesWaiting = 0;
    return NotAvailable(FXLOC);
}

CJyError KwnZelkUnavailable::GetPeerName(CJyString&)
{
    return NotAvailable(FXLOC);
}

CJyError KwnZelkUnavailable::SetConnectionParams()
{
    return NotAvailable(FXLOC);
}

CJyError KwnZelkUnavailable::RegisterPort(const char*, CSessionPort*)
{
    return NotAvailable(FXLOC);
}

CJyError KwnZelkUnavailable::UnRegisterPort(const char*, CSessionPort*)
{
    return NotAvailable(FXLOC);
}

CJyError KwnZelkUnavailable::SavePort(const char*, CSessionPort*)
{
    return NotAvailable(FXLOC);
}

CJyError KwnZelkUnavailable::LookupPort(const char*, CSessionPort*)
{
    return NotAvailable(FXLOC);
}

CJyError KwnZelkUnavailable::LookupSavedPort(const char*, CSessionPort*)
{
    return NotAvailable(FXLOC);
}

CJyError KwnZelkUnavailable::LookupPortRemotely(const char*, const char*, const char*, CSessionPort*, int,
                                                    bool& timedOut)
{
    timedOut = false;
    return NotAvailable(FXLOC);
}

// No buffers are handed out, which is why releasing them succeeds.
CJyError KwnZelkUnavailable::AllocateNetworkProtocolStruct(unsigned int, kwnTransportData&, Operation_e)
{
    return NotAvailable(FXLOC);
}

// Nothing was ever lent, and giving buffers back never fails.
CJyError KwnZelkUnavailable::ReleaseNetworkProtocolStruct(kwnTransportData&)
{
    return CJyError();
}

// The container is ignored; this back-end records no events.
void KwnZelkUnavailable::SetEvMsgContainer(KwLastMsgContainer&) {}

void KwnZelkUnavailable::setJobID(long long jobId)
{
    m_jobId = jobId;
}

long long KwnZelkUnavailable::getJobID()
{
    return m_jobId;
}

}  // namespace

KwnZelkCreator KwnSetZelkCreator(KwnZelkCreator creator)
{
    // Returns the previous creator so a caller can put it back; null unregisters and brings back
    // the fallback.
    return Creator().exchange(creator);
}

CSessionConnectionBase* KwnCreateZelkConnection()
{
    // The creator is read once per call, and whatever it returns reaches the caller as made.
    KwnZelkCreator creator = Creator().load();
    if (creator != nullptr)
        return creator();
    // Without a registered creator each call gets its own new fallback, which only the caller
    // holds.
    return new KwnZelkUnavailable();
}
