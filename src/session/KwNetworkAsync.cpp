// The asynchronous mode of a session: each call prepares one transfer, describes it in the
// driver's IOContext, posts it through the back-end and returns. The driver moves the bytes and
// reports the completion to the next protocol step. At most one transfer is posted per session.
//
// Lock order: the connection lock, then the context's lock.
#include <atomic>
#include <cstring>
#include <new>

#include "foundation/FXErrorUtil.h"
#include "session/CSessionConnectionExtras.h"
#include "session/KwNetwork.h"
#include "session/KwnClock.h"
#include "session/KwnConnectionStats.h"
#include "xdrgen/KwSession.h"

namespace {

// Size of the fixed header: a send copies this many bytes from the back-end transport's header
// block, and a receive asks for this many bytes first.
constexpr int kHeaderBytes = 24;

// The default allocator. Nothrow new returns null instead of throwing, and SendXDRMessageAsync
// turns that null into an out-of-memory error.
char* AllocateContextBuffer(uint32_t size)
{
    return new (std::nothrow) char[size];
}

// Read on every send that must grow the context buffer. SetContextBufferAllocatorForTest swaps it
// atomically.
std::atomic<CKwNetwork::ContextBufferAllocator> contextBufferAllocator{&AllocateContextBuffer};

// The time-out members of a post: -1 waits without a deadline.
void SetDeadline(IOContext& context, int timeout)
{
    // For example, a timeout of 30 gives nTimeout 30 and a deadline 30 seconds past KwnNow(). Any
    // other value, including 0, is stored as given.
    if (timeout == -1) {
        context.nTimeout = -1;
        context.tDeadline = 0;
    } else {
        context.nTimeout = timeout;
        context.tDeadline = static_cast<time_t>(KwnNow() + timeout);
    }
    // Cleared on every post, so a time-out flag left by an earlier transfer does not carry over.
    context.bTimedOut = 0;
}

// Back to idle after the back-end refused a post.
void Unpost(IOContext& context)
{
    // Overwrites every state bit with IDLE. The context buffer and its size are kept for the next
    // post.
    context.nState = IOContext::IDLE;
    context.tDeadline = 0;
}

CJyError NoContext()
{
    // Returned by each step before anything is posted when the session has no IOContext.
    return FXErrorUtil::ErrorWin32(FXLOC, 87, "%s", "No I/O context is set for the asynchronous session");
}

}  // namespace

// Returns the allocator that was in place before. Passing null restores AllocateContextBuffer
// instead of storing null.
CKwNetwork::ContextBufferAllocator CKwNetwork::SetContextBufferAllocatorForTest(ContextBufferAllocator allocate)
{
    return contextBufferAllocator.exchange(allocate != nullptr ? allocate : &AllocateContextBuffer);
}

void CKwNetwork::TraceStep(const std::string& line)
{
    // NS tracing wins. Otherwise the line is written only above debug level 10, at level 11.
    if (TracesToNS())
        m_DebugNS.Debug("CKwNetwork", "%s", line.c_str());
    else if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", line.c_str());
}

CJyError CKwNetwork::AbortInactiveConnection(uint32_t idleSeconds)
{
    // The status records the idle disconnect as a session error with an abort close. The result of
    // AbortConnection is ignored, so the caller always gets the idle error built below.
    kwsStatus status{};
    status.errtype = KWS_ERRTYPE_SESSION;
    status.errnum = 774;
    status.close = KWS_CLOSE_ABORT;
    bool localAbort = false;
    (void)AbortConnection(status, 300, localAbort);
    return FXErrorUtil::ErrorWin32(FXLOC, 774,
                                   "Tried to use inactive socket after [%u] seconds. "
                                   "Session/Idle_Disconnect_sec set to [%u]",
                                   idleSeconds, m_patched->idleDisconnectSec);
}

CJyError CKwNetwork::SendXDRMessageAsync(unsigned long messageType, kwsDatabuf_v2* body, int flags, int timeout)
{
    const uint32_t type = static_cast<uint32_t>(messageType);
    uint32_t idleSeconds = 0;
    // The idle check runs before the connection lock is taken. Disconnect and abort requests still
    // go out on an idle connection, so it can be shut down.
    if (IsConnectionIdle(&idleSeconds) && type != KWS_PM_DISCONNECT_REQ && type != KWS_PM_PABORT_REQ)
        return AbortInactiveConnection(idleSeconds);

    KwCriticalSectionHold connection(m_connLock);
    m_debugLevel = m_debug.getDebugLevel();
    if (TracesToNS() || m_debugLevel > 10) {
        CJyString threadId;
        threadId.AppendHexValue(m_remoteThreadId);
        TraceStep(CJyString::Format("CKwNetwork::Sending Message Type:{1}, flags:{2}, Remote Process {3}, Remote Pid "
                                    "{4}, Remote ThreadId {5}, Remote Service Name {6}, Timeout {7} secs",
                                    {CJyString(type), CJyString(flags), CJyString(m_remoteProcessName.c_str()),
                                     CJyString(m_remoteProcessId), threadId, CJyString(m_remoteServiceName.c_str()),
                                     CJyString(timeout)})
                      .c_str());
    }
    // The context is checked after the trace and before any message is built, so nothing needs
    // releasing here.
    if (m_ioContext == nullptr)
        return NoContext();

    bool callerBuffer = false;
    kwsHostProtocolHeader header{};
    // Builds the header and body into m_backendTransport and fills header. callerBuffer tells
    // LetGoDataBlock whether the block is the caller's memory, so every return past this point
    // must call LetGoDataBlock.
    CJyError error = SendXDRMessagePrivate(type, body, flags, callerBuffer, header);
    if (error.IsError())
        return error.Push(FXLOC);
    if (m_backend == nullptr) {
        LetGoDataBlock(callerBuffer);
        return FXErrorUtil::ErrorWin32(FXLOC, 13, "Connection is in invalid state");
    }

    IOContext& context = *m_ioContext;
    IOContextHold hold(&context);
    // Only one transfer may be posted at a time. A busy context makes this call return success
    // without sending, so the caller cannot tell that the message was dropped.
    if ((context.nState & IOContext::IDLE) == 0) {
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                             CJyString::Format("Send is not allowed as another operation:{1} is already posted on "
                                               "this connection. Ignoring the request",
                                               CJyString(context.nState))
                                 .c_str());
        LetGoDataBlock(callerBuffer);
        return CJyError();
    }

    // The context is marked posted before the buffer is prepared. Each later failure must call
    // Unpost, or the session would refuse every further transfer.
    SetDeadline(context, timeout);
    context.nState = IOContext::POSTED;
    context.bSend = 1;
    const bool padded = (header.flags & KWS_HDR_PADDED) != 0;
    const uint32_t paddingBytes = padded ? m_paddingSize : 0;
    // For example, netLen 100 with the padded flag and m_paddingSize 8 gives 24 + 100 + 8 = 132
    // bytes. Without the flag the padding is 0 and the total is 124.
    const uint32_t total = kHeaderBytes + header.netLen + paddingBytes;
    context.nBytes = static_cast<int>(total);

    // The buffer only grows. The old one is freed before allocating, so a failed allocation leaves
    // a null buffer with size 0 rather than a stale one.
    if (context.pBuffer == nullptr || context.nBufferSize < total) {
        delete[] context.pBuffer;
        context.pBuffer = contextBufferAllocator.load()(total);
        context.nBufferSize = context.pBuffer != nullptr ? total : 0;
    }
    if (context.pBuffer == nullptr) {
        context.nBufferLen = 0;
        Unpost(context);
        LetGoDataBlock(callerBuffer);
        return FXErrorUtil::ErrorWin32(FXLOC, 8, "%s", "Not enough memory to post the message");
    }
    context.nBufferLen = total;
    char* out = context.pBuffer;
    // Wire layout: header, then body, then padding taken from the session transport's data block.
    std::memcpy(out, m_backendTransport.header.block, kHeaderBytes);
    if (header.netLen != 0)
        std::memcpy(out + kHeaderBytes, m_backendTransport.data.block, header.netLen);
    if (paddingBytes != 0)
        std::memcpy(out + kHeaderBytes + header.netLen, m_sessionTransport.data.block, paddingBytes);
    context.ulMsgType = type;

    bool timedOut = false;
    // The context is passed with the bytes, so the driver finishes the transfer and reports the
    // completion. This call only posts it.
    error = m_backend->SendBytes(context.pBuffer, context.nBytes, 0, timeout, timedOut, &context);

    // The block is copied into the context: the caller's memory is forgotten and a lent block
    // goes back to the back-end.
    LetGoDataBlock(callerBuffer);
    // Updated even when SendBytes failed, so a refused post still counts as activity for the idle
    // check.
    m_lastSend = static_cast<time_t>(KwnNow());
    // Typed messages are not counted in the statistics.
    if ((header.flags & KWS_HDR_TYPED) == 0 && captureStats.load() && m_stats != nullptr)
        m_stats->AddNewMessage(DATA_FORMAT_XDR, type, nullptr, KWN_OP_SEND);
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s", "SendXDRMessageAsync done.");

    // On failure the context goes back to idle but keeps its buffer for reuse.
    if (error.IsError()) {
        Unpost(context);
        return error.Push(FXLOC);
    }
    return CJyError();
}

CJyError CKwNetwork::ReceiveXDRMessageAsync(unsigned long* messageType, int flags, int timeout)
{
    // Checked before the lock: while the server side is receiving from its client, this session
    // may not post a receive.
    if (m_serverReceiving)
        return FXErrorUtil::ErrorWin32(FXLOC, 774,
                                       "Network server is receiving data from client (%s). Receiving is not permitted.",
                                       GetConnectionStr().c_str());

    KwCriticalSectionHold connection(m_connLock);
    m_debugLevel = m_debug.getDebugLevel();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("Receiving Messages Asynchronously with Flags:{1} timeout {2}secs",
                                           CJyString(flags), CJyString(timeout))
                             .c_str());
    if (m_state != AUTHENTICATING && m_state != ATTACHED)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Bad state [%d] for data transfer", m_state.load());
    if (m_ioContext == nullptr)
        return NoContext();
    if (m_backend == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 13, "Connection is in invalid state");
    {
        // Refuses the post when the back-end's stream is in the middle of a message. Otherwise the
        // driver would read body bytes as a header.
        CJyError lost = RefuseOutOfStep();
        if (lost.IsError())
            return lost.Push(FXLOC, "%s", GetConnectionStr().c_str());
    }

    IOContext& context = *m_ioContext;
    IOContextHold hold(&context);
    // A receive already posted is treated as success, with no second post.
    if ((context.nState & IOContext::POSTED) != 0) {
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                             "Receive is already posted on this connection. Ignoring the request");
        return CJyError();
    }

    // The deadline members are set before the deletion check, so they change even when that check
    // refuses the post.
    SetDeadline(context, timeout);
    if ((context.nState & IOContext::MARKED_FOR_DELETION) != 0) {
        if (m_debugLevel > 10)
            m_debug.DebugLvl(__FUNCTION__, 11, "%s", "Connection is marked for deletion. Ignoring the request");
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "%s",
                                       "Receive is not allowed as the connection is marked for deletion");
    }

    // The progress counters restart, and the driver fills them as the header and the rest arrive.
    context.nState = IOContext::POSTED;
    context.bSend = 0;
    context.nBytes = 0;
    context.nProgress = 0;
    // The caller's expected type is recorded only when one is given. Otherwise the previous
    // ulMsgType stays.
    if (messageType != nullptr)
        context.ulMsgType = static_cast<uint32_t>(*messageType);
    // With no capacity in the header block, null is passed and the back-end is left to supply the
    // header buffer.
    char* headerBlock = m_backendTransport.header.capacity != 0 ? m_backendTransport.header.block : nullptr;
    bool timedOut = false;
    int received = 0;
    CJyError error =
        m_backend->ReceiveBytes(headerBlock, kHeaderBytes, (flags & 1) * 2, timeout, timedOut, &received, &context);
    if (error.IsError()) {
        Unpost(context);
        return error.Push(FXLOC, "%s", GetConnectionStr().c_str());
    }
    return CJyError();
}

CJyError CKwNetwork::RefuseOutOfStep()
{
    // The back-end's mark, which ends with its socket: a driver would read the middle of a
    // message as a header. A back-end that reads nothing for a post (the asynchronous one)
    // never looks at it itself.
    CSessionConnectionExtras* extras = KwnConnectionExtras(m_backend);
    // With no extras for the back-end, nothing is checked and the post goes ahead.
    return extras != nullptr ? extras->CheckInStep() : CJyError();
}

CJyError CKwNetwork::PostReceive(int size, OPERATION_MODE mode)
{
    // The steps that post hold the connection lock already; a driver that calls a step on its
    // own does not, and a disconnect or reset of another thread must not delete the back-end
    // under this post.
    KwCriticalSectionHold connection(m_connLock);
    // Unlike the first receive, this follow-up post does not change nState or the deadline. It
    // relies on the state that step left behind.
    if (m_ioContext == nullptr)
        return NoContext();
    if (m_backend == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 13, "Connection is in invalid state");
    {
        CJyError lost = RefuseOutOfStep();
        if (lost.IsError())
            return lost.Push(FXLOC);
    }
    IOContext& context = *m_ioContext;
    context.bSend = 0;
    context.nBytes = size;
    // KWN_OPMODE_NONE keeps the mode set by the earlier step.
    if (mode != KWN_OPMODE_NONE)
        context.eMode = mode;
    bool timedOut = false;
    // No buffer, no flags and a zero timeout. The driver reads size more bytes into its own
    // context.
    CJyError error = m_backend->ReceiveBytes(nullptr, size, 0, 0, timedOut, nullptr, &context);
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError();
}

CJyError CKwNetwork::ReceiveXMLMessageAsync(unsigned long* type, unsigned int flags, int timeout)
{
    KwCriticalSectionHold connection(m_connLock);
    m_debugLevel = m_debug.getDebugLevel();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("Receiving object. flags:{1}", CJyString(flags)).c_str());
    // The same state check runs again inside ReceiveXDRMessageAsync. Here it only rejects the call
    // before that method is entered.
    if (m_state != AUTHENTICATING && m_state != ATTACHED)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Bad state [%d] for data transfer", m_state.load());
    // The unsigned flags are cast to int. Only bit 0 changes what ReceiveXDRMessageAsync asks of
    // the back-end.
    CJyError error = ReceiveXDRMessageAsync(type, static_cast<int>(flags), timeout);
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError();
}
