#pragma once
// The event sender of a module, and the process's connection to the event manager.
//
// A thread pushes the arguments of its next event onto its own pending record of an EvEvent, then
// sends; the finished record (MsgEvent, KwMessage.h) goes by one of three routes that the
// process-wide application type chooses: over the process's one socket to the event manager
// server "EvHubS" (message type 9222), to the send function of the session library, or into the
// host's own queue of fixed-size records.
//
//   appType  setupConnection              route        initialize after its first run
//   1        connect to EvHubS            socket       starts the connection thread, true at once
//   2, 6     set up the library route     library      connects synchronously
//   3, 20    connect to EvHubS            queue        true without connecting
//   4        sets ready, no connection    socket       true without connecting when asked for 4
//   7        connect to EvHubS            socket       connects synchronously
//   other    fails                        socket       connects synchronously (and fails)
//
// Until a host calls initialize the sender is not ready and sends nothing. The socket is dropped
// in a child after fork() (not shut down, so the parent keeps its connection) and when a send
// finds it aborted or reset. Every log line goes to the object's own module log. Nothing throws
// to the caller.
#include <pthread.h>

#include <cstdint>
#include <queue>
#include <string>

#include "base/KwMonitor.h"
#include "events/ArgumentInfo.h"
#include "events/EvLinkedList.h"
#include "events/EvSocket.h"
#include "events/KwMessage.h"

// The send function of the session-library route: (message type, record, record size).
typedef bool (*EvSendToKwdFn)(unsigned long type, const void* data, unsigned int size);

#pragma pack(push, 4)
// An event record as the host's queue holds it: the first 4,247 bytes of a MsgEvent, the rest 0.
struct EvhubsMsgEvent {
    int32_t time;
    int32_t level;
    int32_t arguments;
    uint32_t messageId;
    uint32_t totalSize;
    int32_t type;
    int64_t jobId;
    char hostName[100];
    char appName[100];
    int32_t mediaId;
    int32_t driveId;
    int32_t libraryId;
    int32_t SHClientId;
    uint32_t argCount;
    unsigned char argData[3996];
};
#pragma pack(pop)
static_assert(sizeof(EvhubsMsgEvent) == 4248 && offsetof(EvhubsMsgEvent, argData) == 252,
              "EvhubsMsgEvent layout");

// The pending data of one thread's next event on one EvEvent; allocated with malloc.
struct ThreadEventArgs {
    LL_HEADER link;
    // pthread_self() of the owning thread.
    unsigned long threadId;
    // Pending arguments, owned; null when none.
    ArgumentInfo* args;
    int32_t mediaId;
    int32_t driveId;
    int32_t libraryId;
    int32_t SHClientId;
};

class EvEvent : public EvSocket {
public:
    // Message types of the cancellation query and its reply.
    static constexpr unsigned long kEventType = 9222;
    static constexpr unsigned long kCancelQueryType = 15936;
    static constexpr unsigned long kCancelReplyType = 15937;
    // Bytes of a record the queue route copies.
    static constexpr unsigned kQueuedBytes = 4247;

    // Bound to the process's default log; localeId 0xFFFF.
    EvEvent();
    // Bound to instance's log; localeId 0xFFFF.
    explicit EvEvent(EvDebugFileInstance* instance);
    // Takes only other's localeId; bound to the default log.
    EvEvent(const EvEvent& other);
    // Copies localeId; the pending records of this object are kept, none are copied.
    EvEvent& operator=(const EvEvent& other);
    // Frees every pending record.
    ~EvEvent() override;

    // ---- Connection and process-wide state.

    // Opens the module log of logId and, on the first run, fixes appType (while it is unset),
    // finds the management server's host and connects as the table above says. sendFunction is
    // kept when none is set yet. While ready only the log is opened again. True when the sender
    // is usable.
    bool initialize(int appType, unsigned int logId, long long jobId, EvSendToKwdFn sendFunction,
                    const std::string& appName);
    // Connects by appType under setupConnectionCS; true when connected (or already open).
    bool setupConnection(bool unused = false);
    // The connection thread: at most 11 attempts 20 seconds apart. Returns null.
    static void* SetupEventConnection(void* unused);
    // Sets up the session-library route: a send function already set, loading forbidden, or the
    // library "libKwSession.so" loaded from the base home directory ("32/", "64/", "/") and its
    // "SendToKWD" found.
    bool SetupConnectionWithKWD();
    // Closes the loaded session library; true when one was loaded and closed.
    static bool FreeKwSessionLibrary();
    static void SetSendToKwd(EvSendToKwdFn sendFunction);
    static void SetDoNotLoadLibrary(bool doNotLoad);
    // The host's queue, its lock and its event for the queue route.
    void initEvhubcEvents(std::queue<EvhubsMsgEvent>* queue, KwCriticalSection* lock, KwEvent* event);
    // Reconnects when disconnectedAtFork is set; runs before every socket-route send.
    static void reconnectAfterFork();
    // reconnectAfterFork, then a copy of mySocket.
    static CJySocket getSocket();
    // Forgets the old descriptor without closing it and takes socket's; -1 clears ready.
    static void setSocket(CJySocket socket);
    // ready once initialize has run, else false.
    static bool getReady();
    static void setServerOffline();
    static void setServerOnline();
    static void setReady();
    // Types other than 3, 4 and 7: shuts the socket down, closes it and clears ready.
    static void terminate();
    // Types other than 1, 3, 4 and 7: shuts the socket down and closes it.
    static void disconnect();
    // Closes every log file of the process.
    static void closeHandles();
    // Always 2.
    static unsigned long getEventClientType(unsigned long unused);

    // ---- Per-thread records and routes.

    // The calling thread's pending record, made when it has none; null when it cannot be made.
    ThreadEventArgs* getCurrentThreadEventArgs();
    ThreadEventArgs* createNewThreadEventArgs(unsigned long threadId);
    // Delivers a finished record by the route of appType.
    void handleMsgEvent(MsgEvent* record);
    // Pushes a finished record onto the host's queue.
    void enqueueMsgEvent(MsgEvent* record);
    // Asks the event manager whether the job was cancelled; false on any failure.
    bool isOperationCancelled(long long jobId);

    // ---- Locale of formatted texts.

    void setLocaleId(unsigned long id);
    // Bits 48-63 of value.
    void setLocaleId(long long value);
    // False and 0 when none is set (0xFFFF).
    bool getLocaleId(unsigned long& id);

    // ---- Early forms of the event calls; the events subsystem completes them.

    // Sends a major event with the pending arguments, then writes the debug line
    // "EvEvent message id - [%x], job id - [%lld], flags - [%x]" at level 10. Failures are not
    // reported.
    void MajorEvent(int messageId, long long jobId, int flags);
    // Sends a minor event (level 3) with the pending arguments, then writes the same debug line as
    // MajorEvent. Failures are not reported.
    void MinorEvent(int messageId, long long jobId, int flags);
    // Appends one argument (type 11: a NUL-terminated string, at most 1,022 characters kept) to
    // the calling thread's pending list. A null value, and every call before the event library is
    // initialized, is ignored.
    void addArgument(const void* value, int type);

    // Fork handlers, registered at load: the child closes the inherited descriptor (without a
    // shutdown) and clears ready.
    struct ForkHandler {
        static void prepare();
        static void parent();
        static void child();
    };

    // Test-only: the process-wide state back to its load-time values (the socket is forgotten,
    // not closed; the session library stays loaded).
    static void resetForTesting();

    // ---- Process-wide state.

    static int32_t appType;
    static bool ready;
    static bool eventInitialized;
    static bool disconnectedAtFork;
    // Host of the management server, where EvHubS runs.
    static char varIzuzod[1024];
    static CJySocket mySocket;
    static KwCriticalSection setupConnectionCS;
    static KwCriticalSection cancelledOpsCS;
    // Serializes the frames written to mySocket by several threads.
    static KwCriticalSection mySocketCS;
    static std::queue<EvhubsMsgEvent>* evhubcEvents;
    static KwCriticalSection* evhubcEventsCS;
    static KwEvent* evhubcEventsEvent;

private:
    // Copies the record into the host's queue under its lock and sets the host's event.
    void pushToQueue(const MsgEvent* record, const char* function, const char* failure);

    KwCriticalSectionH* threadArgsLock;
    uint32_t localeId;
    LL_HEADER* threadArgs;
};

// The process id.
int getProcessId();
