/*
 * Provides the connection object handed out for port type 3 when no transport creator is
 * registered, together with the process-wide registry through which a creator is installed.
 * KwnCreateZelkConnection loads the registered creator and calls it, or falls back to a new
 * CSessionConnectionZelk. KwnSetZelkCreator swaps the creator atomically and returns the previous
 * one. The fallback's connect, listen, I/O, port-registry and allocation methods zero any
 * out-parameters they are given and return the Win32 774 error built by NotAvailable. Clear, the
 * release of protocol structs, the message container and the job id succeed quietly.
 */
#include "session/CSessionConnectionZelk.h"

#include <atomic>

#include "foundation/FXErrorUtil.h"

namespace {

CJyError NotAvailable(const FXCodeLocation& location)
{
    return FXErrorUtil::ErrorWin32(location, 774, "SCSI transport is not available");
}

// A function-local static is initialised on first use, so a creator can be set or read from any
// file's static initialisation without depending on construction order. It starts null, so the
// fallback is used until a creator is set.
std::atomic<KwnZelkCreator>& Creator()
{
    static std::atomic<KwnZelkCreator> creator{nullptr};
    return creator;
}

}  // namespace

CSessionConnectionZelk::CSessionConnectionZelk() : m_jobId(0) {}

CJyError CSessionConnectionZelk::GetConnection(const char*, CSessionPort&, const char*, int, bool)
{
    return NotAvailable(FXLOC);
}

CJyError CSessionConnectionZelk::GetConnectionAsync(const char*, CSessionPort&, const char*, int,
                                                    void (*)(CJySocket, KwFwError, void*), void*, bool)
{
    return NotAvailable(FXLOC);
}

CJyError CSessionConnectionZelk::Listen(CSessionPort&, int)
{
    return NotAvailable(FXLOC);
}

CJyError CSessionConnectionZelk::Accept(CSessionConnectionBase** accepted, int, bool& timedOut)
{
    // Out-parameters are reset before failing, so a caller that reads them after the error sees no
    // accepted connection and no time-out rather than leftover values.
    if (accepted != nullptr)
        *accepted = nullptr;
    timedOut = false;
    return NotAvailable(FXLOC);
}

void CSessionConnectionZelk::Clear() {}

CJyError CSessionConnectionZelk::Disconnect()
{
    return NotAvailable(FXLOC);
}

bool CSessionConnectionZelk::IsConnected(bool)
{
    return false;
}

CJyError CSessionConnectionZelk::SendBytes(char*, int, int, int, bool& timedOut, IOContext*)
{
    timedOut = false;
    return NotAvailable(FXLOC);
}

CJyError CSessionConnectionZelk::ReceiveBytes(char*, int, int, int, bool& timedOut, int* received, IOContext*)
{
    timedOut = false;
    // A failed receive reports zero bytes and no time-out, so a caller summing received counts
    // adds nothing.
    if (received != nullptr)
        *received = 0;
    return NotAvailable(FXLOC);
}

CJyError CSessionConnectionZelk::CheckDataWaiting(bool, int* bytesWaiting, int, bool& timedOut)
{
    timedOut = false;
    if (bytesWaiting != nullptr)
        *bytesWaiting = 0;
    return NotAvailable(FXLOC);
}

CJyError CSessionConnectionZelk::GetPeerName(CJyString&)
{
    return NotAvailable(FXLOC);
}

CJyError CSessionConnectionZelk::SetConnectionParams()
{
    return NotAvailable(FXLOC);
}

CJyError CSessionConnectionZelk::RegisterPort(const char*, CSessionPort*)
{
    return NotAvailable(FXLOC);
}

CJyError CSessionConnectionZelk::UnRegisterPort(const char*, CSessionPort*)
{
    return NotAvailable(FXLOC);
}

CJyError CSessionConnectionZelk::SavePort(const char*, CSessionPort*)
{
    return NotAvailable(FXLOC);
}

CJyError CSessionConnectionZelk::LookupPort(const char*, CSessionPort*)
{
    return NotAvailable(FXLOC);
}

CJyError CSessionConnectionZelk::LookupSavedPort(const char*, CSessionPort*)
{
    return NotAvailable(FXLOC);
}

CJyError CSessionConnectionZelk::LookupPortRemotely(const char*, const char*, const char*, CSessionPort*, int,
                                                    bool& timedOut)
{
    timedOut = false;
    return NotAvailable(FXLOC);
}

CJyError CSessionConnectionZelk::AllocateNetworkProtocolStruct(unsigned int, kwnTransportData&, Operation_e)
{
    return NotAvailable(FXLOC);
}

// Nothing was ever lent, and giving buffers back never fails.
CJyError CSessionConnectionZelk::ReleaseNetworkProtocolStruct(kwnTransportData&)
{
    return CJyError();
}

void CSessionConnectionZelk::SetEvMsgContainer(KwLastMsgContainer&) {}

// The job id is the only state the fallback keeps; it is stored and returned even though no
// transfer can run on this object.
void CSessionConnectionZelk::setJobID(long long jobId)
{
    m_jobId = jobId;
}

long long CSessionConnectionZelk::getJobID()
{
    return m_jobId;
}

KwnZelkCreator KwnSetZelkCreator(KwnZelkCreator creator)
{
    // exchange makes the store and the fetch of the previous creator one atomic step, so two
    // concurrent registrations each get back a distinct predecessor.
    return Creator().exchange(creator);
}

CSessionConnectionBase* KwnCreateZelkConnection()
{
    // A single load means a concurrent KwnSetZelkCreator cannot make this call test one creator
    // and then invoke another. Whatever the creator returns is passed straight to the caller
    // unchecked.
    KwnZelkCreator creator = Creator().load();
    if (creator != nullptr)
        return creator();
    return new CSessionConnectionZelk();
}
