// The asynchronous driver's loop: one poll over the sockets of the sessions with a posted
// operation, a short tick so that new posts and deadlines are seen, non-blocking transfers.
#include "drivers/async/AsyncDriver.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/FXErrorUtil.h"
#include "session/CSessionConnectionAsyncSocket.h"
#include "session/CSessionConnectionExtras.h"
#include "session/KwnClock.h"
#include "messages/NNMessageBase.h"

namespace asyncdriver {

namespace {

// A message receive first reads this many bytes and decodes them with `XDRUnSerialize_Hdr` before
// it knows the body's length.
constexpr size_t kHeaderBytes = 24;
// The poll timeout bounds how long a new post, a stop request or a deadline goes unnoticed by the
// loop.
constexpr int kTickMs = 10;

// Either flag sends the body through `ConstructXMLMessage` in `Complete`. Otherwise it is built as
// an XDR data buffer.
bool Typed(const kwsHostProtocolHeader& header)
{
    return (header.flags & (KWS_HDR_TYPED | KWS_HDR_BINARY)) != 0;
}

}  // namespace

// A socket back-end that reports context-bearing receives without a buffer to the driver, so the
// loop watches them.
class AsyncDriver::DrivenSocket : public CSessionConnectionAsyncSocket {
public:
    DrivenSocket(CJySocket& socket, AsyncDriver& driver) : CSessionConnectionAsyncSocket(socket), m_driver(driver) {}
    explicit DrivenSocket(AsyncDriver& driver) : m_driver(driver) {}

    // A send without a context is not posted: it completes before the caller goes on (the raw
    // message to the communications daemon's own port).
    CJyError SendBytes(char* buffer, int length, int flags, int timeout, bool& timedOut, IOContext* context) override
    {
        // Without a context the base socket's blocking send is used, bypassing the asynchronous
        // path and the driver.
        if (context == nullptr)
            return CSessionConnectionSocket::SendBytes(buffer, length, flags, timeout, timedOut, nullptr);
        return CSessionConnectionAsyncSocket::SendBytes(buffer, length, flags, timeout, timedOut, context);
    }

    CJyError ReceiveBytes(char* buffer, int length, int flags, int timeout, bool& timedOut, int* received,
                          IOContext* context) override
    {
        CJyError error =
            CSessionConnectionAsyncSocket::ReceiveBytes(buffer, length, flags, timeout, timedOut, received, context);
        // Only a receive with a context and no buffer goes on. Errors and buffered receives pass
        // straight back.
        if (error.IsError() || buffer != nullptr || context == nullptr)
            return error;
        // A message receive marks itself posted before it gets here; a bare one does not.
        IOContextHold hold(context);
        // A bare receive is not POSTED, so `TakePost` would never pick it up. `WantReadable` flags
        // its entry instead.
        if ((context->nState & IOContext::POSTED) == 0)
            m_driver.WantReadable(context);
        return error;
    }

private:
    AsyncDriver& m_driver;
};

AsyncDriver::AsyncDriver(Router router) : m_router(std::move(router)) {}

CSessionConnectionBase* AsyncDriver::NewConnection(CJySocket& socket)
{
    return new DrivenSocket(socket, *this);
}

CSessionConnectionBase* AsyncDriver::NewUnconnected()
{
    return new DrivenSocket(*this);
}

// Matches entries by context address. An unknown context changes nothing. The lock is needed
// because `TakePost` consumes the flag on the loop thread.
void AsyncDriver::WantReadable(IOContext* context)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    for (std::unique_ptr<Entry>& entry : m_entries)
        if (&entry->context == context)
            entry->readinessWanted = true;
}

AsyncDriver::~AsyncDriver()
{
    // Stopping first ensures the loop thread no longer touches entries or the router when members
    // are destroyed.
    Stop();
}

IOContext& AsyncDriver::Attach(CKwNetwork& session, int descriptor)
{
    // Each Entry lives on the heap behind a unique_ptr, so its address and its context's stay
    // fixed when `m_entries` grows.
    std::unique_ptr<Entry> entry(new Entry);
    entry->driver = this;
    entry->session = &session;
    entry->descriptor = descriptor;
    entry->context.nState = IOContext::IDLE;
    entry->context.pLock = &entry->context.lock;
    // The session's context pointer points into the entry, which the driver keeps owning.
    session.m_ioContext = &entry->context;
    std::lock_guard<std::mutex> guard(m_mutex);
    m_entries.push_back(std::move(entry));
    return m_entries.back()->context;
}

// The Entry becomes the user data handed back to `ConnectDone`. A session that was never attached
// yields null.
void* AsyncDriver::ConnectData(CKwNetwork& session)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return Find(&session);
}

CJyError AsyncDriver::AdoptAccepted(CKwNetwork& session)
{
    CSessionConnectionSocket* accepted = dynamic_cast<CSessionConnectionSocket*>(session.m_backend);
    Entry* entry = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        entry = Find(&session);
    }
    // Both a back-end of another kind and an unattached session are rejected with the same
    // message.
    if (accepted == nullptr || entry == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "%s", "No accepted TCP connection to adopt");
    CJySocket socket = accepted->GetConnectedSocket();
    if (socket.GetDescriptor() == -1)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "%s", "No accepted TCP connection to adopt");
    // The driver reads the descriptor: a byte the old back-end took off it would never reach it.
    if (accepted->BufferedBytes() > 0)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "%d bytes were read off the accepted connection before the driver took it",
                                       accepted->BufferedBytes());
    // The socket passes to the driver's back-end; the old one forgets it without closing it.
    DrivenSocket* driven = new DrivenSocket(socket, *this);
    // `Clear` runs before `delete` so the destructor does not close the descriptor the new
    // back-end now holds.
    accepted->Clear();
    delete accepted;
    session.m_backend = driven;
    std::lock_guard<std::mutex> guard(m_mutex);
    // Updated under the lock, since the loop reads descriptors from its snapshot of entries.
    entry->descriptor = socket.GetDescriptor();
    return CJyError();
}

CJyError AsyncDriver::StartAttach(CKwNetwork& session, const char* remoteHost, CSessionPort& port,
                                  const char* localClientName, int timeout)
{
    kwsHostProtocolHeader header{};
    // The connect completes through `ConnectDone` with this session's Entry as user data. The
    // outcome reaches the router later from the loop.
    return session.AsyncAttach(remoteHost, port, localClientName, header, IOContext::STEP_CLIENT_CONNECT, nullptr,
                               nullptr, &AsyncDriver::ConnectDone, ConnectData(session), timeout);
}

void AsyncDriver::ConnectDone(CJySocket socket, KwFwError error, void* userData)
{
    // May run on a thread other than the loop's. It only queues the outcome, and
    // `AdoptConnections` acts on it.
    Entry* entry = static_cast<Entry*>(userData);
    std::lock_guard<std::mutex> guard(entry->driver->m_mutex);
    entry->driver->m_connected.push_back(Connected{entry->session, socket, error});
}

CJyError AsyncDriver::Start(int boundSeconds)
{
    // `m_bound` caps the loop's life. With `Start(5)` the loop returns about five seconds later
    // even if operations are still posted.
    m_bound = boundSeconds;
    m_stop = false;
    if (m_thread.createThread(&AsyncDriver::Run, this) != 0)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Could not start the driver: %s",
                                       m_thread.getLastError() != nullptr ? m_thread.getLastError() : "");
    // Set only once the thread exists, so `Stop` after a failed start returns at once.
    m_running = true;
    return CJyError();
}

void AsyncDriver::Stop()
{
    if (!m_running)
        return;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Set under the mutex because the loop reads it under the same mutex at the top of every
        // pass.
        m_stop = true;
    }
    // Joining also covers a loop that already ended on its time bound.
    m_thread.joinThread(nullptr);
    m_running = false;
    // A connect whose outcome was never taken up leaves its socket here.
    for (Connected& connected : m_connected)
        connected.socket.Close();
    // Clearing after the join keeps `ConnectDone` and the loop from touching the queue while it is
    // emptied.
    m_connected.clear();
}

void* AsyncDriver::Run(void* self)
{
    static_cast<AsyncDriver*>(self)->Loop();
    return nullptr;
}

// Linear search. All callers hold `m_mutex` around it.
AsyncDriver::Entry* AsyncDriver::Find(CKwNetwork* session)
{
    for (std::unique_ptr<Entry>& entry : m_entries)
        if (entry->session == session)
            return entry.get();
    return nullptr;
}

void AsyncDriver::Loop()
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(m_bound);
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_stop)
                return;
        }
        // Checked every pass, so the loop can overrun its bound by at most one tick plus the work
        // of one pass.
        if (std::chrono::steady_clock::now() >= end)
            return;
        AdoptConnections();

        // The snapshot lets `Attach` on other threads append while the loop works without the
        // lock. Entry pointers stay valid across the vector's growth.
        std::vector<Entry*> entries;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            for (std::unique_ptr<Entry>& entry : m_entries)
                entries.push_back(entry.get());
        }
        std::vector<Entry*> watched;
        std::vector<pollfd> fds;
        for (Entry* entry : entries) {
            TakePost(*entry);
            if (!entry->active)
                continue;
            time_t deadline = 0;
            {
                IOContextHold hold(&entry->context);
                deadline = entry->context.tDeadline;
            }
            // A bare receive has no deadline of its own: what the context holds is an earlier post's.
            const bool timed = entry->send || entry->messageReceive;
            // Only sends and message receives are timed. A timeout completes the post with error
            // 258 and timedOut set.
            if (timed && deadline != 0 && KwnNow() >= static_cast<int64_t>(deadline)) {
                Complete(*entry, FXErrorUtil::ErrorWin32(FXLOC, 258, "%s", "Timed out"), true);
                continue;
            }
            // An entry with no descriptor yet keeps its post active but is not polled until one is
            // set.
            if (entry->descriptor == -1)
                continue;
            pollfd fd{};
            fd.fd = entry->descriptor;
            // Sends wait for writability. Every kind of receive waits for readability.
            fd.events = entry->send ? POLLOUT : POLLIN;
            fds.push_back(fd);
            watched.push_back(entry);
        }
        // With no descriptors, poll just sleeps for the tick. Errors and timeouts both start the
        // next pass.
        const int ready = poll(fds.empty() ? nullptr : fds.data(), fds.size(), kTickMs);
        if (ready <= 0)
            continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            CJyError error;
            // Completion happens only when `Move` says the operation has ended, with success or
            // with the error it filled in.
            if (Move(*watched[i], fds[i].revents, error))
                Complete(*watched[i], error, false);
        }
    }
}

void AsyncDriver::TakePost(Entry& entry)
{
    // An operation already in progress is left alone. New posts are taken only after `Complete`
    // clears `active`.
    if (entry.active)
        return;
    bool bare = false;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // The flag is read and cleared together, so one `WantReadable` call starts exactly one
        // bare receive.
        bare = entry.readinessWanted;
        entry.readinessWanted = false;
    }
    IOContextHold hold(&entry.context);
    IOContext& context = entry.context;
    // A bare receive moves no bytes. It completes as soon as the descriptor is readable, with the
    // context's message type as the expected one.
    if (bare) {
        entry.active = true;
        entry.send = false;
        entry.messageReceive = false;
        entry.expected = context.ulMsgType;
        entry.bytes.clear();
        return;
    }
    if ((context.nState & IOContext::POSTED) == 0)
        return;
    entry.active = true;
    entry.send = context.bSend == 1;
    entry.done = 0;
    entry.haveHeader = false;
    entry.header = kwsHostProtocolHeader();
    entry.expected = context.ulMsgType;
    // A receive with a byte count is not a message receive. It gets `want` 0 and is handled like a
    // readiness wait in `Move`.
    entry.messageReceive = !entry.send && context.nBytes == 0;
    // For this mode the answer is delivered as whatever type arrives, not checked against the
    // expected type.
    entry.anyType = entry.messageReceive && context.eMode == KWN_OPMODE_REMOTE_OP2;
    if (entry.send) {
        // The outgoing bytes are copied into the entry, so partial sends resume from `done` in the
        // driver's own buffer.
        entry.bytes.assign(context.pBuffer, static_cast<size_t>(context.nBytes));
        entry.want = entry.bytes.size();
    } else {
        entry.bytes.clear();
        entry.want = entry.messageReceive ? kHeaderBytes : 0;
    }
}

bool AsyncDriver::Move(Entry& entry, short revents, CJyError& error)
{
    if (entry.send) {
        // `MSG_DONTWAIT` keeps the loop from blocking. `MSG_NOSIGNAL` turns a send to a closed
        // peer into an EPIPE error instead of a signal.
        const ssize_t sent = send(entry.descriptor, entry.bytes.data() + entry.done, entry.bytes.size() - entry.done,
                                  MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            // A would-block or interrupted call ends the step without completion. The next poll
            // retries.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return false;
            error = FXErrorUtil::ErrorErrNo(FXLOC, errno, "Sending the posted message failed");
            return true;
        }
        entry.done += static_cast<size_t>(sent);
        // Partial sends accumulate in `done`. With 100 bytes, a send of 60 returns false, and a
        // later send of 40 completes.
        return entry.done == entry.bytes.size();
    }
    // A readiness-only receive ends on readable data, hang-up or error. The driver itself reads
    // nothing.
    if (!entry.messageReceive)
        return (revents & (POLLIN | POLLHUP | POLLERR)) != 0;

    if (entry.bytes.size() < entry.want)
        entry.bytes.resize(entry.want);
    const ssize_t got = recv(entry.descriptor, &entry.bytes[entry.done], entry.want - entry.done, MSG_DONTWAIT);
    // A zero return means the peer shut the connection down in order, so it ends the receive with
    // an error.
    if (got == 0) {
        error = FXErrorUtil::ErrorWin32(FXLOC, 774, "%s", "The peer closed the connection");
        return true;
    }
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return false;
        error = FXErrorUtil::ErrorErrNo(FXLOC, errno, "Receiving the posted message failed");
        return true;
    }
    entry.done += static_cast<size_t>(got);
    if (entry.done < entry.want)
        return false;
    // The first full `want` is the header. Once the header is taken, reaching `want` again means
    // the body is whole.
    if (entry.haveHeader)
        return true;

    // A header that fails to decode ends the receive with that error.
    error = entry.session->XDRUnSerialize_Hdr(entry.bytes.data(), entry.header);
    if (error.IsError())
        return true;
    entry.haveHeader = true;
    // A body beyond the session's limit is not read: the session's assembly refuses it.
    if (entry.header.netLen > entry.session->m_maxMessageSize)
        return true;
    size_t rest = entry.header.netLen;
    // With padding the body read grows by the session's padding size, e.g. a `netLen` of 100 and
    // padding 8 read 108 bytes.
    if ((entry.header.flags & KWS_HDR_PADDED) != 0)
        rest += entry.session->m_paddingSize;
    // The header bytes are dropped, so the body is gathered from offset 0.
    entry.bytes.erase(0, kHeaderBytes);
    entry.done = 0;
    entry.want = rest;
    entry.bytes.resize(rest);
    // An empty body completes at once. Otherwise further reads fill `rest` bytes.
    return rest == 0;
}

void AsyncDriver::Complete(Entry& entry, const CJyError& transferError, bool timedOut)
{
    Completion completion;
    completion.session = entry.session;
    completion.context = &entry.context;
    completion.send = entry.send;
    completion.timedOut = timedOut;
    completion.error = transferError;
    completion.messageType = entry.expected;
    // Cleared first so the next pass's `TakePost` can take a new post for this context.
    entry.active = false;

    // A message receive that ends (its deadline, a failed read) after it took bytes of a message
    // and before the message was whole leaves the rest in the stream, where the next receive
    // would read it as a header: the session's connection is out of step from now on.
    if ((transferError.IsError() || timedOut) && entry.messageReceive && (entry.haveHeader || entry.done > 0)) {
        // The session's connection lock is held while the back-end is checked and marked.
        KwCriticalSectionHold connection(entry.session->m_connLock);
        if (entry.session->m_backend != nullptr)
            KwnMarkOutOfStep(*entry.session->m_backend,
                             "a receive posted for a driver ended in the middle of a message");
    }

    // Only a successful message receive builds a message. Sends, readiness waits and failures are
    // routed without a body.
    if (!transferError.IsError() && entry.messageReceive) {
        completion.header = entry.header;
        char* data = entry.bytes.empty() ? nullptr : &entry.bytes[0];
        const unsigned long length = static_cast<unsigned long>(entry.bytes.size());
        // A refusal or an abort notice may come in place of whatever was expected: it is
        // delivered as itself, and the dispatcher routes it by its own type. An attach entry's
        // own answer is delivered as whatever came, for the entry to judge.
        const bool ending = entry.anyType || entry.header.messageType == KWS_PM_AUTHENTICATE_FAIL ||
                            entry.header.messageType == KWS_PM_PABORT_REQ;
        // For refusals, abort notices and any-type receives, 0 goes to the constructor in place of
        // the expected type.
        unsigned long type = ending ? 0 : entry.expected;
        if (Typed(entry.header)) {
            NNMessageBase* message = nullptr;
            completion.error = entry.session->ConstructXMLMessage(&type, data, length, completion.header, message);
            completion.message = message;
            // On a construction error, a non-ending receive reports the type it expected.
            // Otherwise the header's own type is reported.
            completion.messageType = completion.error.IsError() && !ending ? entry.expected : entry.header.messageType;
        } else {
            completion.body = new kwsDatabuf_v2();
            completion.error = entry.session->ConstructXDRMessage(&type, data, length, completion.header,
                                                                  completion.body);
            // The constructor may update `type` through the pointer, and the result is what the
            // router sees.
            completion.messageType = type;
            if (completion.error.IsError()) {
                // A body that failed to build is freed, so the router never gets a partial one.
                delete completion.body;
                completion.body = nullptr;
            }
        }
    }
    {
        IOContextHold hold(&entry.context);
        if (timedOut)
            entry.context.bTimedOut = 1;
        // The state drops POSTED and keeps only `MARKED_FOR_DELETION`, so `TakePost` will not take
        // the finished post again.
        entry.context.nState = IOContext::IDLE | (entry.context.nState & IOContext::MARKED_FOR_DELETION);
    }
    entry.bytes.clear();
    // The router runs on the loop thread without `m_mutex` held, so it may call methods that take
    // that lock.
    m_router(completion);
}

void AsyncDriver::AdoptConnections()
{
    std::vector<Connected> connected;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Swapping empties the shared queue in one step. Outcomes are then handled without the
        // lock.
        connected.swap(m_connected);
    }
    for (Connected& outcome : connected) {
        Entry* entry = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            entry = Find(outcome.session);
        }
        Completion completion;
        completion.session = outcome.session;
        completion.connect = true;
        completion.connectError = outcome.error;
        completion.messageType = IOContext::STEP_CLIENT_CONNECTED;
        CSessionConnectionSocket* backend = dynamic_cast<CSessionConnectionSocket*>(outcome.session->m_backend);
        // A connection is kept only with a descriptor, a socket back-end and an attached entry.
        // Otherwise the socket is closed and the completion reports not connected.
        if (outcome.socket.GetDescriptor() != -1 && backend != nullptr && entry != nullptr) {
            backend->SetConnectedSocket(outcome.socket);
            entry->descriptor = outcome.socket.GetDescriptor();
            completion.connected = true;
        } else {
            outcome.socket.Close();
        }
        if (entry != nullptr) {
            completion.context = &entry->context;
            IOContextHold hold(&entry->context);
            // `TakePost` copies the context's message type into `expected`, so a later bare
            // receive expects `STEP_CLIENT_CONNECTED`.
            entry->context.ulMsgType = IOContext::STEP_CLIENT_CONNECTED;
        }
        // Every queued outcome is routed, even one for a session the driver no longer finds.
        m_router(completion);
    }
}

}  // namespace asyncdriver
