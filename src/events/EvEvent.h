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
//
// This header is the front through which the lower layers reach the events: it also brings the
// catalogue's text lookups (EvGetLocText.h).
#include <pthread.h>

#include <cstdint>
#include <queue>
#include <string>
#include <vector>

#include "base/KwMonitor.h"

#include "events/ArgumentInfo.h"
#include "events/EvLinkedList.h"
#include "events/EvMessageContainer.h"
#include "events/EvGetLocText.h"
#include "events/EvSocket.h"
#include "events/KwMessage.h"
#include "foundation/CJyError.h"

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

    // ---- Event data of the calling thread: pending on this object until the thread's next event
    // or formatted text on it.

    // Appends one argument of the kind (ArgumentInfo) to the calling thread's pending list; ignored
    // before initialize and for a null data pointer.
    void addArgument(const void* data, int kind);
    // Appends a deep copy of a whole list, also before initialize. True for a null or empty list;
    // false only when the thread's record cannot be had.
    bool AppendArguments(const ArgumentInfo* arguments);
    // A new deep copy of the pending arguments, owned by the caller; null before initialize or when
    // nothing is pending.
    ArgumentInfo* getCopyOfCurrentThreadArguments();
    // Discards the thread's pending arguments and entity ids (before initialize too, so that none
    // rides along with a later event); false before initialize.
    bool deleteCurrentThreadArguments();
    // Entity ids of the thread's next event; false only when the thread's record cannot be had.
    // A null entities pointer changes nothing.
    bool setEventEntities(const EvMessageEntities* entities);
    bool setMediaId(int id);
    bool setDriveId(int id);
    bool setLibraryId(int id);
    bool setSHClientId(int id);
    // libraryId and driveId, with SHClientId -1.
    bool setEntity(int libraryId, int driveId);

    // ---- Sending. Levels: info 0, minor 3, major 6, critical 9; the level's name ("info",
    // "minor", "major", "critical"; any other level "info") is the function field of the lines
    // logged about an event. A job id of 0 stands for the log instance's job id, -1 for none.

    // Packs the message id with the thread's pending data into an event record and delivers it by
    // the route of appType; the flags are ORed into its type. Not ready (and not the queue route):
    // the error "Server socket is not ready", and the pending data is discarded. Message id 1 is
    // never sent ("Invalid Event, MessageId=1"). An argument count that differs from the
    // catalogue's is logged and the event still sent; arguments beyond a record of 4,251 bytes are
    // cut (argCount keeps the full count, byte 4,247 is cleared).
    void SendEvent(unsigned long level, unsigned long messageId, long long jobId, unsigned long flags);
    // Discards the thread's pending data; a null or empty container sends nothing more, otherwise
    // its arguments, entity ids and message id are sent.
    void SendEvent(unsigned long level, const EvMessageContainer* container, long long jobId, unsigned long flags);
    // Only for a failure (negative code): an event-message error is sent as its message id with
    // its parameters (operator<<), any other as 0x4800006A with its full text as the one argument.
    // The process log writer then receives "EventLevel=..., MessageId=..., Flags=..., Event=...".
    void SendEvent(unsigned long level, const CJyError& error, long long jobId, unsigned long flags);
    // SendEvent at level 0, 3, 6 or 9, then the level-10 line
    // "EvEvent message id - [%x], job id - [%lld], flags - [%x]".
    void InfoEvent(int messageId, long long jobId, int flags);
    void MinorEvent(int messageId, long long jobId, int flags);
    void MajorEvent(int messageId, long long jobId, int flags);
    void CriticalEvent(int messageId, long long jobId, int flags);
    void InfoEvent(const EvMessageContainer* container, long long jobId, int flags);
    void MinorEvent(const EvMessageContainer* container, long long jobId, int flags);
    void MajorEvent(const EvMessageContainer* container, long long jobId, int flags);
    void CriticalEvent(const EvMessageContainer* container, long long jobId, int flags);
    void InfoEvent(const CJyError& error, long long jobId, int flags);
    void MinorEvent(const CJyError& error, long long jobId, int flags);
    void MajorEvent(const CJyError& error, long long jobId, int flags);
    void CriticalEvent(const CJyError& error, long long jobId, int flags);
    // Appends the parameters of the error's oldest item to the thread's pending arguments:
    // std::string 11, std::wstring 12, char 1, unsigned char 2, short 3, unsigned short 4, int and
    // long 5, unsigned int and unsigned long 6, long long 9, unsigned long long 10. Other types are
    // skipped ("No conversion found for type, TypeId=%s" to the process log writer).
    EvEvent& operator<<(const CJyError& error);
    // The fixed header of a record: bytes 0-251 cleared, the time, type 1, the job id, the client
    // and application names (at most 99 bytes each).
    void setMsgEvent(MsgEvent* record, long long jobId);
    // The thread's pending arguments and entity ids into the record (count checked against the
    // record's message id), then the pending data is freed.
    void setMsgEventArguments(MsgEvent* record);
    // A record of the thread's pending data without level, message id or type; logs "Server socket
    // is not ready" and fills nothing when not ready.
    void getMsgEventArguments(MsgEvent* record);
    // Called after an argument-count problem was logged; does nothing.
    void GetMsgStack();

    // ---- Texts of message ids with the pending arguments. A locale of 0 means the object's
    // locale (locale 0 when none is set); the forms with a 64-bit value take the locale from its
    // bits 48-63 (0 for the value 0). Nothing here throws; failures leave a fallback or error text.

    // The text of the id with the pending arguments substituted, in buffer (size bytes, always
    // terminated); consumes the pending data. An unknown id gives the unknown-event text and a
    // wrong or unknown embedded id its error line; the pending data then stays.
    const char* evPrintf(unsigned long messageId, char* buffer, unsigned int size, unsigned long locale);
    // Discards the pending data; a null or empty container gives "Unknown Error", otherwise the
    // container's event is formatted.
    const char* evPrintf(const EvMessageContainer* container, char* buffer, unsigned int size, unsigned long locale);
    // Into text (up to 16,384 bytes); true when the text is not empty.
    bool evPrintf(unsigned long messageId, std::string& text, unsigned long locale);
    // A null or empty container gives "Unknown Error" and false.
    bool evPrintf(const EvMessageContainer* container, std::string& text, unsigned long locale);
    const char* evPrintf(unsigned long messageId, char* buffer, unsigned int size, long long value);
    const char* evPrintf(const EvMessageContainer* container, char* buffer, unsigned int size, long long value);
    bool evPrintf(unsigned long messageId, std::string& text, long long value);
    bool evPrintf(const EvMessageContainer* container, std::string& text, long long value);
    // The unsubstituted text of the id, else the unknown-event text; null (logged) when neither
    // exists. Constant text.
    const char* getCachedEvMsgFormat(long long messageId, unsigned long locale);
    // The message id an argument carries (kinds 3-10); false and 0 for other kinds, false with id
    // untouched for a null argument.
    bool getMsgIDFromArgBuffer(ArgumentInfo* arg, long long& id);
    // The combined format of the id with the texts of the message ids among the pending arguments
    // spliced in; the embedded ids go to nestedIds and leave the pending list, the values stay
    // pending for the event sent next. False (logged, pending untouched) on any failure.
    bool constructEvMsgFmtString(long long messageId, unsigned long locale, std::vector<long long>& nestedIds,
                                 std::string& format);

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
    // The connection and its locks are made on first use and never destroyed: an event may be
    // raised while the program is still being loaded or by a static destructor.
    static CJySocket& mySocket();
    static KwCriticalSection& setupConnectionCS();
    static KwCriticalSection& cancelledOpsCS();
    // Serializes the frames written to mySocket by several threads.
    static KwCriticalSection& mySocketCS();
    static std::queue<EvhubsMsgEvent>* evhubcEvents;
    static KwCriticalSection* evhubcEventsCS;
    static KwEvent* evhubcEventsEvent;

private:
    // The calling thread's record, null when it has none (nothing is made).
    ThreadEventArgs* findCurrentThreadEventArgs();
    // Frees the calling thread's pending arguments and its record.
    void removeCurrentThreadEventArgs();
    // Appends one argument to the thread's pending list whether or not the sender is initialized.
    void pushArgument(const void* data, int kind);
    void sendAtLevel(unsigned long level, int messageId, long long jobId, int flags);
    unsigned long resolveLocale(unsigned long locale) const;
    // Copies the record into the host's queue under its lock and sets the host's event.
    void pushToQueue(const MsgEvent* record, const char* function, const char* failure);

    KwCriticalSectionH* threadArgsLock;
    uint32_t localeId;
    LL_HEADER* threadArgs;
};

// The process id.
int getProcessId();
