/*
 * Sends finished event records for the process and keeps its one connection to the event manager,
 * together with the process-wide state that every EvEvent object shares. initialize fixes appType
 * once, finds the server host and connects; handleMsgEvent then delivers each record over the
 * shared socket, through the session library's send function, or into the host's queue, depending
 * on appType. Each EvEvent holds a lock-guarded list of per-thread pending records that it frees
 * when destroyed. The socket and its locks are built on first use and never destroyed, and a fork
 * handler drops the inherited descriptor in the child.
 */
#include "events/EvEvent.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "base/KwThread.h"
#include "base/MachDep/MDProcess.h"
#include "config/KWPI_Base.h"
#include "config/KWPI_NexClient.h"
#include "config/KWPI_Stowhand.h"
#include "config/KWPI_VarIzuzod.h"
#include "foundation/CTimeStamp.h"

// -1 marks an unset type; initialize assigns it only while it is still -1, so the first initialize
// of the process decides the route.
int32_t EvEvent::appType = -1;
bool EvEvent::ready = false;
bool EvEvent::eventInitialized = false;
bool EvEvent::disconnectedAtFork = false;
char EvEvent::varIzuzod[1024] = {0};
std::queue<EvhubsMsgEvent>* EvEvent::evhubcEvents = nullptr;
KwCriticalSection* EvEvent::evhubcEventsCS = nullptr;
KwEvent* EvEvent::evhubcEventsEvent = nullptr;

namespace {

// Set by initialize only while null, by SetSendToKwd unconditionally, or from the loaded library;
// its being non-null is what the library route checks before sending.
EvSendToKwdFn fpSendToKwd = nullptr;
void* hKwSessionLibrary = nullptr;
bool bDoNotLoadLibrary = false;

const unsigned int kLocaleNone = 0xFFFF;
// 11 attempts 20,000 ms apart: a failing connection thread gives up after about 220 seconds, since
// it also sleeps after the last failure.
const int kConnectAttempts = 11;
const int kConnectRetryMs = 20000;
const char kSessionLibrary[] = "libKwSession.so";
const char kSendFunction[] = "SendToKWD";
// The body of the cancellation query: the job id as a 64-bit value.
const unsigned long kCancelQuerySize = 8;
// The buffer the cancellation reply is read into.
const unsigned long kCancelReplyBuffer = 1040;

// The connection as built, for the fork handler, which must not run a static's first-use guard.
std::atomic<CJySocket*> s_builtSocket{nullptr};

// Registers the fork handlers when the library is loaded.
struct EvEventStaticInit {
    // Runs when the library is loaded, so the child handler is in place before any connection can
    // exist.
    EvEventStaticInit()
    {
        KwThread::atfork(&EvEvent::ForkHandler::prepare, &EvEvent::ForkHandler::parent,
                         &EvEvent::ForkHandler::child);
    }
} evEventStaticInit;

// The bytes of a record that are sent: its totalSize, never more than the record holds.
unsigned int recordSize(const MsgEvent* record)
{
    // Caps a record's own size field at the size of the type. For example, totalSize 300 sends 300
    // bytes, while a totalSize larger than MsgEvent sends only sizeof(MsgEvent).
    return std::min<unsigned int>(record->totalSize, static_cast<unsigned int>(sizeof(MsgEvent)));
}

// Copies the management server's host of the first valid role into varIzuzod.
template <typename Role>
bool takeHostOf()
{
    Role role;
    // An invalid role yields false so that initialize tries the next role; a valid role with a
    // null host still ends the search and leaves varIzuzod unchanged.
    if (role.invalidKWPlatform())
        return false;
    const char* host = role.getVarIzuzodHostName();
    if (host != nullptr) {
        // strncpy does not terminate a 1023-byte or longer host, hence the explicit NUL in the
        // last byte.
        strncpy(EvEvent::varIzuzod, host, sizeof EvEvent::varIzuzod - 1);
        EvEvent::varIzuzod[sizeof EvEvent::varIzuzod - 1] = '\0';
    }
    return true;
}

}  // namespace

int getProcessId()
{
    MDProcess process;
    process.setProcessInfo();
    return process.getProcessId();
}

// Delegates with a null instance, which binds the object to the default log.
EvEvent::EvEvent() : EvEvent(static_cast<EvDebugFileInstance*>(nullptr)) {}

EvEvent::EvEvent(EvDebugFileInstance* instance)
    : EvSocket(instance), threadArgsLock(new KwCriticalSectionH), localeId(kLocaleNone), threadArgs(nullptr)
{
}

// Only localeId is taken: the pending list and its lock belong to each object, so sharing them
// would free the same records twice.
EvEvent::EvEvent(const EvEvent& other)
    : EvSocket(static_cast<EvDebugFileInstance*>(nullptr)),
      threadArgsLock(new KwCriticalSectionH),
      localeId(other.localeId),
      threadArgs(nullptr)
{
}

EvEvent& EvEvent::operator=(const EvEvent& other)
{
    localeId = other.localeId;
    return *this;
}

EvEvent::~EvEvent()
{
    {
        KwCriticalSectionHold hold(threadArgsLock);
        // The cast is valid because link is the first member of ThreadEventArgs. Records are freed
        // with free() because createNewThreadEventArgs makes them with calloc, while their
        // argument lists are deleted.
        LL_HEADER* record = threadArgs;
        while (record != nullptr) {
            LL_HEADER* next = record->next;
            ThreadEventArgs* args = reinterpret_cast<ThreadEventArgs*>(record);
            delete args->args;
            free(args);
            record = next;
        }
        threadArgs = nullptr;
    }
    // Deleted after the hold's scope has ended, because the hold must release the lock before it
    // goes.
    delete threadArgsLock;
}

// ---- Connection and process-wide state.

bool EvEvent::initialize(int type, unsigned int logId, long long jobId, EvSendToKwdFn sendFunction,
                         const std::string& appName)
{
    // Any send function set earlier wins over the one passed here.
    if (fpSendToKwd == nullptr)
        fpSendToKwd = sendFunction;
    // A later initialize in an already connected process only opens the caller's log.
    if (ready)
        return EvDebug::initialize(logId, jobId, false, appName);
    if (!eventInitialized) {
        if (!EvDebug::initialize(logId, jobId, false, appName))
            return false;
        if (appType == -1)
            appType = type;
        // Roles are tried in this order and the first valid one supplies the host; when none is
        // valid, initialize fails and eventInitialized stays false, so the next call tries again.
        if (!takeHostOf<KWPI_NexClient>() && !takeHostOf<KWPI_Stowhand>() && !takeHostOf<KWPI_VarIzuzod>())
            return false;
    }
    eventInitialized = true;

    if (appType == 1) {
        // The thread object goes at once, which detaches the thread; it ends by itself.
        KwThread thread;
        thread.createThread(&EvEvent::SetupEventConnection, nullptr);
        return true;
    }
    // Checks the argument type, not appType. For example, if appType is already 7 and
    // initialize(4, ...) is called, it returns true without connecting.
    if (appType == 3 || appType == 20 || type == 4)
        return true;
    return setupConnection();
}

bool EvEvent::setupConnection(bool)
{
    // Cleared before the lock is taken, so a pending reconnect after fork is dropped whether or
    // not this attempt succeeds.
    disconnectedAtFork = false;
    KwCriticalSectionGuard guard(setupConnectionCS());
    // The descriptor check runs under setupConnectionCS, so two concurrent callers open at most
    // one connection.
    if (mySocket().GetDescriptor() != -1)
        return true;
    try {
        switch (appType) {
        case 1:
        case 3:
        case 7:
        case 20: {
            CJySocket socket;
            const std::string appName = getApplicationName();
            if (!EvSocket::setupConnection(&socket, varIzuzod, "EvHubS", appName.c_str(), appType, 0,
                                           static_cast<unsigned long>(::getProcessId()),
                                           static_cast<unsigned long>(pthread_self())))
                return false;
            mySocket() = socket;
            ready = true;
            return true;
        }
        case 2:
        case 6:
            if (!SetupConnectionWithKWD())
                return false;
            // The library route uses no socket: the shared socket is replaced by an empty one and
            // ready is set anyway.
            mySocket() = CJySocket();
            ready = true;
            return true;
        case 4:
            ready = true;
            return true;
        default:
            // appType -1, before initialize has fixed it, fails silently; only a positive unknown
            // type is logged.
            if (appType > 0)
                DebugLvl("EvEvent::setupConnection", 2, "WARNING: Invalid application type [%d].", appType);
            return false;
        }
    } catch (...) {
        // Any exception from the connect path is reported as failure, so nothing propagates to the
        // caller or to the connection thread.
        return false;
    }
}

void* EvEvent::SetupEventConnection(void*)
{
    // A temporary EvEvent on the default log; the connection it makes lives in the shared
    // mySocket, so it outlasts this object.
    EvEvent event;
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        if (event.setupConnection()) {
            event.Debug("SetupEventConnection", "Connection to EvHubs is successfull");
            return nullptr;
        }
        JYSLEEP(kConnectRetryMs);
        event.Debug("SetupEventConnection",
                    "Event initialize failed. EvHubs might be coming up. Retrying after 20 seconds.");
    }
    return nullptr;
}

bool EvEvent::SetupConnectionWithKWD()
{
    static const char kFunction[] = "EvEvent::SetupConnectionWithKWD";
    // An already known send function, whether passed in or loaded earlier, ends setup with no
    // loading.
    if (fpSendToKwd != nullptr) {
        Debug(kFunction, "SendToKWD is already located at [%p]", reinterpret_cast<void*>(fpSendToKwd));
        return true;
    }
    if (bDoNotLoadLibrary) {
        Debug(kFunction, "bDoNotLoadLibrary is set");
        return true;
    }
    KWPI_Base base(static_cast<EvDebug*>(this));
    const char* home = base.getHomeDirectory();
    if (home != nullptr) {
        const std::string homeDirectory(home);
        const struct {
            const char* line;
            const char* folder;
        } places[] = {{"Loading library under Base32", "32/"},
                      {"Loading library under Base64", "64/"},
                      {"Loading library under Base", "/"}};
        // The folders are tried in order "32/", "64/", "/" under the home directory, and the first
        // library that opens is kept. A null home directory skips the loop, so setup fails unless
        // a handle survives from an earlier load.
        for (const auto& place : places) {
            Debug(kFunction, "%s", place.line);
            const std::string path = homeDirectory + place.folder + kSessionLibrary;
            hKwSessionLibrary = dlopen(path.c_str(), RTLD_LAZY);
            if (hKwSessionLibrary != nullptr)
                break;
        }
    }
    if (hKwSessionLibrary == nullptr) {
        Debug(kFunction, "Library loading failed");
        return false;
    }
    fpSendToKwd = reinterpret_cast<EvSendToKwdFn>(dlsym(hKwSessionLibrary, kSendFunction));
    if (fpSendToKwd != nullptr)
        return true;
    Debug(kFunction, "Unable to set up function pointer for [%s]", kSendFunction);
    // On a missing symbol the library is closed and the handle cleared, so the next call loads it
    // again from scratch.
    dlclose(hKwSessionLibrary);
    hKwSessionLibrary = nullptr;
    return false;
}

bool EvEvent::FreeKwSessionLibrary()
{
    // When dlclose fails, the handle is kept and false is returned.
    if (hKwSessionLibrary == nullptr || dlclose(hKwSessionLibrary) != 0)
        return false;
    hKwSessionLibrary = nullptr;
    return true;
}

void EvEvent::SetSendToKwd(EvSendToKwdFn sendFunction)
{
    fpSendToKwd = sendFunction;
}

void EvEvent::SetDoNotLoadLibrary(bool doNotLoad)
{
    bDoNotLoadLibrary = doNotLoad;
}

void EvEvent::initEvhubcEvents(std::queue<EvhubsMsgEvent>* queue, KwCriticalSection* lock, KwEvent* event)
{
    evhubcEvents = queue;
    evhubcEventsCS = lock;
    evhubcEventsEvent = event;
}

void EvEvent::reconnectAfterFork()
{
    if (!disconnectedAtFork)
        return;
    EvEvent event;
    event.Debug("EvEvent::reconnectAfterFork", "reconnectAfterFork(): reconnecting to EvHubC");
    event.setupConnection();
    // Cleared even when the reconnect fails; later sends then go through the not-ready path
    // instead of retrying the reconnect.
    disconnectedAtFork = false;
}

CJySocket EvEvent::getSocket()
{
    reconnectAfterFork();
    return mySocket();
}

void EvEvent::setSocket(CJySocket socket)
{
    // Clear only forgets the old descriptor, so a caller replacing a live socket is the one that
    // must close it.
    mySocket().Clear();
    mySocket() = socket;
    // An empty socket also clears ready, which is how handleMsgEvent's drop on a failed send stops
    // later sends.
    if (socket.GetDescriptor() == -1)
        ready = false;
}

bool EvEvent::getReady()
{
    // False until initialize has run once, even when setReady or setServerOnline was called before
    // it.
    return eventInitialized ? ready : false;
}

void EvEvent::setServerOffline()
{
    ready = false;
}

void EvEvent::setServerOnline()
{
    ready = true;
}

void EvEvent::setReady()
{
    ready = true;
}

void EvEvent::terminate()
{
    if (appType == 3 || appType == 4 || appType == 7)
        return;
    if (mySocket().GetDescriptor() != -1) {
        mySocket().Shutdown(SHUT_RDWR);
        mySocket().Close();
    }
    ready = false;
}

void EvEvent::disconnect()
{
    // Unlike terminate, disconnect leaves ready unchanged and also does nothing for type 1.
    if (appType == 1 || appType == 3 || appType == 4 || appType == 7)
        return;
    mySocket().Shutdown(SHUT_RDWR);
    mySocket().Close();
}

void EvEvent::closeHandles()
{
    EvDebug::finalize();
}

unsigned long EvEvent::getEventClientType(unsigned long)
{
    return 2;
}

// ---- Per-thread records and routes.

ThreadEventArgs* EvEvent::getCurrentThreadEventArgs()
{
    ThreadEventArgs* args = findCurrentThreadEventArgs();
    // Keyed by pthread_self(): each thread gets its own record on each EvEvent object.
    return args != nullptr ? args : createNewThreadEventArgs(static_cast<unsigned long>(pthread_self()));
}

ThreadEventArgs* EvEvent::createNewThreadEventArgs(unsigned long threadId)
{
    // calloc zeroes the record, so a new record starts with no arguments and all entity ids set to
    // 0.
    ThreadEventArgs* args = static_cast<ThreadEventArgs*>(calloc(1, sizeof(ThreadEventArgs)));
    if (args == nullptr)
        return nullptr;
    args->threadId = threadId;
    KwCriticalSectionHold hold(threadArgsLock);
    EvLinkedListAppend(&threadArgs, &args->link);
    return args;
}

void EvEvent::pushToQueue(const MsgEvent* record, const char* function, const char* failure)
{
    // Value-initialized to zeros, so the bytes past the copied part stay 0. The struct holds 4,248
    // bytes and at most 4,247 are copied, so its last byte is always 0.
    std::unique_ptr<EvhubsMsgEvent> queued(new (std::nothrow) EvhubsMsgEvent());
    if (!queued) {
        Error(function, "%s", failure);
        return;
    }
    memcpy(queued.get(), record, std::min<unsigned int>(recordSize(record), kQueuedBytes));
    bool pushed = false;
    {
        KwCriticalSectionLock lock(evhubcEventsCS);
        try {
            // The queue stores its own copy; the temporary is freed by the unique_ptr when the
            // function returns.
            evhubcEvents->push(*queued);
            pushed = true;
        } catch (...) {
            Error(function, "%s", failure);
        }
    }
    // The host's event is set after the lock is released, and only when the push succeeded.
    if (pushed && evhubcEventsEvent != nullptr)
        evhubcEventsEvent->set();
}

void EvEvent::handleMsgEvent(MsgEvent* record)
{
    static const char kFunction[] = "::handleMsgEvent";
    if (record == nullptr)
        return;
    // The route is chosen by appType: 2 and 6 use the library function, 3 and 20 the host's queue,
    // and every other type the socket.
    if (appType == 2 || appType == 6) {
        if (fpSendToKwd == nullptr) {
            Debug(kFunction, "Connection with KWD is not yet setup");
            return;
        }
        DebugLvl(kFunction, 10,
                 "Sending event: time=[%d], level=[%d], arguments=[%d], messageId=[%d], totalSize=[%d], type=[%d], "
                 "jobId=[%lu], hostName=[%.100s], appName=[%.100s]",
                 record->time, record->level, record->arguments, static_cast<int>(record->messageId),
                 static_cast<int>(record->totalSize), record->type,
                 static_cast<unsigned long>(static_cast<uint32_t>(record->jobId)), record->hostName, record->appName);
        fpSendToKwd(kEventType, record, recordSize(record));
        return;
    }
    if (appType == 3 || appType == 20) {
        if (evhubcEventsCS == nullptr || evhubcEvents == nullptr || evhubcEventsEvent == nullptr) {
            Debug(kFunction, "Event queue is not initialized.");
            return;
        }
        DebugLvl(kFunction, 8,
                 "Pushed event into queue: time=[%d], level=[%d], arguments=[%d], messageId=[%d], totalSize=[%d], "
                 "type=[%d], jobId=[%lu], hostName=[%.100s], appName=[%.100s]",
                 record->time, record->level, record->arguments, static_cast<int>(record->messageId),
                 static_cast<int>(record->totalSize), record->type,
                 static_cast<unsigned long>(static_cast<uint32_t>(record->jobId)), record->hostName, record->appName);
        pushToQueue(record, kFunction, "Exception adding evhubs event to queue.");
        return;
    }
    // When not ready, or when the send fails, the last recorded error decides whether the socket
    // is dropped: a send error with code 10053 or 10054 replaces it with an empty one, which also
    // clears ready.
    if (ready) {
        reconnectAfterFork();
        bool sent;
        {
            // One frame at a time on the shared socket, so that frames of two threads never mix.
            KwCriticalSectionGuard guard(mySocketCS());
            sent = sendMessage(mySocket(), static_cast<int>(kEventType), record, recordSize(record));
        }
        if (sent)
            return;
    }
    int type = 0;
    int code = 0;
    getLastErrors(&type, &code);
    if (type == kErrorSend && (code == 10053 || code == 10054))
        setSocket(CJySocket());
}

void EvEvent::enqueueMsgEvent(MsgEvent* record)
{
    static const char kFunction[] = "::enqueueMsgEvent";
    if (evhubcEventsCS == nullptr || evhubcEvents == nullptr || evhubcEventsEvent == nullptr) {
        Debug(kFunction, "KwLib uninitialized with CS, Queue, Event");
        return;
    }
    if (record == nullptr) {
        Debug(kFunction, "NULL input");
        return;
    }
    DebugLvl(kFunction, 8, "msge->totalSize = [%d]", static_cast<int>(record->totalSize));
    pushToQueue(record, kFunction, "Exception adding KWD event to queue.");
}

bool EvEvent::isOperationCancelled(long long jobId)
{
    static const char kFunction[] = "::isOperationCancelled";
    // Types 3 and 20 run inside the host, which answers this query itself, so the query is refused
    // here.
    if (appType == 3 || appType == 20) {
        Error(kFunction,
              "ERROR: In context of EvHubC, call isOperationCancelled rather than EvEvent::isOperationCancelled");
        return false;
    }
    if (!ready) {
        Error(kFunction, "Unable to perform request because app [%s] has not initialized with EvEvent",
              getApplicationName().c_str());
        return false;
    }
    // Held across both the send and the receive, so each thread reads the reply to its own query.
    // The send alone takes mySocketCS, to keep it from mixing with event frames.
    KwCriticalSectionGuard cancelled(cancelledOpsCS());
    // Only the low 32 bits of the job id go out, zero-extended into 8 bytes; for example, job id
    // 0x100000005 is sent as 5.
    const uint64_t query = static_cast<uint32_t>(jobId);
    unsigned char body[kCancelQuerySize];
    memcpy(body, &query, sizeof body);
    bool sent;
    {
        KwCriticalSectionGuard guard(mySocketCS());
        sent = sendMessage(mySocket(), static_cast<int>(kCancelQueryType), body, sizeof body);
    }
    if (!sent) {
        Error(kFunction, "Failed to submit request to EvHubC");
        return false;
    }
    unsigned char reply[kCancelReplyBuffer] = {0};
    unsigned long type = 0;
    unsigned long length = sizeof reply;
    if (!receiveMessage(mySocket(), &type, reply, &length))
        return false;
    uint32_t cancelledWord = 0;
    uint32_t errorWord = 0;
    // The reply carries the cancelled flag at bytes 8-11, an error flag at bytes 12-15 and the
    // error text from byte 16, which is printed with at most 1,024 bytes.
    memcpy(&cancelledWord, reply + 8, sizeof cancelledWord);
    memcpy(&errorWord, reply + 12, sizeof errorWord);
    if (errorWord != 0) {
        const int textRoom = static_cast<int>(sizeof reply - 16);
        Error(kFunction, "Error [%.*s] returned from EvHubC", textRoom, reinterpret_cast<const char*>(reply + 16));
        return false;
    }
    return cancelledWord != 0;
}

// ---- Locale.

void EvEvent::setLocaleId(unsigned long id)
{
    localeId = static_cast<uint32_t>(id);
}

void EvEvent::setLocaleId(long long value)
{
    // Takes the top 16 bits: 0x0003000000000000 gives locale 3. Any value whose top 16 bits are
    // all set, such as -1, gives 0xFFFF, which getLocaleId treats as no locale set.
    localeId = static_cast<uint32_t>((static_cast<unsigned long long>(value) >> 48) & 0xFFFF);
}

bool EvEvent::getLocaleId(unsigned long& id)
{
    if (localeId == kLocaleNone) {
        id = 0;
        return false;
    }
    id = localeId;
    return true;
}

// ---- Fork handling.

void EvEvent::ForkHandler::prepare() {}

void EvEvent::ForkHandler::parent() {}

void EvEvent::ForkHandler::child()
{
    // Closed without a shutdown, which would end the parent's connection too. The plain close
    // takes no lock that another thread of the parent may have held at the fork.
    CJySocket* socket = s_builtSocket.load(std::memory_order_acquire);
    if (socket != nullptr && socket->GetDescriptor() != -1) {
        // A plain close, made only when the socket has been built and holds a descriptor; the
        // object then forgets that descriptor.
        close(socket->GetDescriptor());
        socket->Clear();
    }
    ready = false;
}

CJySocket& EvEvent::mySocket()
{
    // Built on first use and never freed, so the connection stays usable during static
    // destruction; the pointer is published for the fork handler.
    static CJySocket* socket = [] {
        CJySocket* made = new CJySocket;
        s_builtSocket.store(made, std::memory_order_release);
        return made;
    }();
    return *socket;
}

KwCriticalSection& EvEvent::setupConnectionCS()
{
    static KwCriticalSection* section = new KwCriticalSection;
    return *section;
}

KwCriticalSection& EvEvent::cancelledOpsCS()
{
    static KwCriticalSection* section = new KwCriticalSection;
    return *section;
}

KwCriticalSection& EvEvent::mySocketCS()
{
    static KwCriticalSection* section = new KwCriticalSection;
    return *section;
}

void EvEvent::resetForTesting()
{
    appType = -1;
    ready = false;
    eventInitialized = false;
    disconnectedAtFork = false;
    varIzuzod[0] = '\0';
    // Forgets the descriptor without closing it. hKwSessionLibrary is not reset, so a later
    // library setup reuses a handle left loaded.
    mySocket().Clear();
    evhubcEvents = nullptr;
    evhubcEventsCS = nullptr;
    evhubcEventsEvent = nullptr;
    fpSendToKwd = nullptr;
    bDoNotLoadLibrary = false;
}
