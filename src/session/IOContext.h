#pragma once
// The per-session context of the asynchronous mode. An event-driven driver outside the session
// allocates and owns one per session, sets the session's pointer to it before the first
// asynchronous call, initialises nState to 1 and moves the bytes of each transfer the session
// posts into it. The session only reads and writes the members below; a driver may derive its own
// context from it and keep further members there.
#include <atomic>
#include <cstdint>
#include <ctime>

#include "base/KwSync.h"

// The operation a session is in; the session writes it, the driver reads it. 0 is never stored:
// passed to PostReceive it leaves eMode as it is.
enum OPERATION_MODE : int {
    KWN_OPMODE_NONE = 0,
    // The serving side has started its TLS authentication.
    KWN_OPMODE_SERVER_TLS = 2,
    // The session is attached.
    KWN_OPMODE_ATTACHED = 5,
    // Values of the asynchronous remote operations.
    KWN_OPMODE_REMOTE_OP = 7,
    KWN_OPMODE_REMOTE_OP2 = 11,
    // The connecting side performs its TLS authentication.
    KWN_OPMODE_CLIENT_TLS = 8,
};

// The driver's holder of the lock that the session enters while it inspects and fills a context.
struct IOContextLock {
    KwCriticalSectionH cs;
};

class IOContext {
public:
    // Bits of nState.
    static constexpr int IDLE = 0x1;
    static constexpr int POSTED = 0x2;
    static constexpr int MARKED_FOR_DELETION = 0x10;

    // Step codes in ulMsgType when no message was received.
    static constexpr uint32_t STEP_CLIENT_CONNECT = 0;
    static constexpr uint32_t STEP_SERVER_TLS1 = 3;
    static constexpr uint32_t STEP_SERVER_TLS2 = 4;
    static constexpr uint32_t STEP_CLIENT_CONNECTED = 6;
    static constexpr uint32_t STEP_CLIENT_TLS1 = 9;
    static constexpr uint32_t STEP_CLIENT_TLS2 = 10;

    // Idle, nothing allocated, no lock.
    IOContext() = default;
    // Frees the send block.
    virtual ~IOContext() { delete[] pBuffer; }
    IOContext(const IOContext&) = delete;
    IOContext& operator=(const IOContext&) = delete;

    // Bytes the posted transfer moves: a send's whole message (header, body, padding); the size a
    // PostReceive asked for; 0 for a receive posted by ReceiveXDRMessageAsync.
    int nBytes = 0;
    // Cleared by a posted message receive; otherwise the driver's.
    uint32_t nProgress = 0;
    // 1 when the posted (or last completed) operation is a send, 0 for a receive.
    int bSend = 0;
    // Capacity of pBuffer.
    uint32_t nBufferSize = 0;
    // The outgoing message, allocated with new[] by the session and reused; owned by the context.
    char* pBuffer = nullptr;
    // Bytes of pBuffer in use.
    uint32_t nBufferLen = 0;
    // A send: the type sent. A receive: the type expected (0 any). Or a step code for the driver.
    uint32_t ulMsgType = 0;
    OPERATION_MODE eMode = KWN_OPMODE_NONE;
    // IDLE, POSTED, MARKED_FOR_DELETION.
    int nState = IDLE;
    // The step a multi-step operation reached, handed back by the driver on its next call.
    int nStep = 0;
    // When the posted operation expires: now plus the time-out, 0 for none.
    time_t tDeadline = 0;
    // The posted operation's time-out in seconds, -1 for none.
    int nTimeout = -1;
    // Set by the driver when the posted operation expired; every post clears it.
    unsigned char bTimedOut = 0;
    // Optional: entered by the session around its work on the context; null for none.
    IOContextLock* pLock = nullptr;
};

// Holds a context's lock (when it has one) for a scope.
class IOContextHold {
public:
    explicit IOContextHold(IOContext* context)
        : m_lock(context != nullptr && context->pLock != nullptr ? &context->pLock->cs : nullptr)
    {
        if (m_lock != nullptr)
            m_lock->enter(true);
    }
    ~IOContextHold()
    {
        if (m_lock != nullptr)
            m_lock->leave();
    }
    IOContextHold(const IOContextHold&) = delete;
    IOContextHold& operator=(const IOContextHold&) = delete;

private:
    KwCriticalSectionH* m_lock;
};

// The session's pointer to its context, used as the plain pointer it stands for. The driver sets
// it under no lock of the session's, while a synchronous receive of another thread may be looking
// at it to decide its read-ahead grant: each set is a release and each look an acquire, so a look
// is never a torn or racing read, and one that finds the context finds it as the driver made it
// ready before setting it.
class IOContextPointer {
public:
    IOContextPointer(IOContext* context = nullptr) noexcept : m_context(context) {}
    IOContextPointer(const IOContextPointer&) = delete;
    IOContextPointer& operator=(const IOContextPointer&) = delete;
    IOContextPointer& operator=(IOContext* context) noexcept
    {
        m_context.store(context, std::memory_order_release);
        return *this;
    }
    operator IOContext*() const noexcept { return m_context.load(std::memory_order_acquire); }
    IOContext* operator->() const noexcept { return *this; }
    IOContext& operator*() const noexcept { return *static_cast<IOContext*>(*this); }

private:
    std::atomic<IOContext*> m_context;
};
