#pragma once
// The last user-visible event of a session: which message of the session catalogue describes the
// last failure, and with which arguments. Recording turns the detailed session message into the
// short generic message a user should see. The session and its back-end share one container; the
// back-end writes through the address it was given and never owns it. Threads record into one
// container at once (a readiness check of one thread, a failing receive of another, the session
// itself): every recording and every copy in or out holds the container's lock, and a reader that
// may meet a recording thread reads through Last().
#include <cstdint>
#include <string>

#include "base/KwMonitor.h"
#include "events/ArgumentInfo.h"
#include "events/EvMessageContainer.h"

class KwLastMsgContainer {
public:
    // Id, severity and entities 0, no arguments, no host.
    KwLastMsgContainer();
    KwLastMsgContainer(const KwLastMsgContainer&) = delete;
    KwLastMsgContainer& operator=(const KwLastMsgContainer&) = delete;

    // Records event id. format lists the kinds of the variable arguments, one letter each
    // ('s' text, 'i' or 'd' int); a leading prefix placeholder is passed as the empty text. The
    // detailed ids with a generic twin become that twin with the arguments it names; every other
    // id becomes the internal-error event with the id, the remote host and the rendered detailed
    // text. Arguments are read only as far as format names them; a null or non-text argument
    // where a text is wanted is left out. Severity becomes 400. Always 1.
    int SetLastEvMsgContainer(unsigned int id, const char* format, ...);

    // The recorded event as one whole, copied under the lock.
    struct Event {
        ArgumentInfo arguments;
        uint32_t eventMessageId = 0;
        uint32_t severity = 0;
        EvMessageEntities entities;
        std::string remoteHost;
    };
    Event Last() const;
    // Takes another container's event: its id, severity and arguments, and with everything its
    // entities and host as well. Each container's lock is held only while it is read or written.
    void Take(const KwLastMsgContainer& other, bool everything);

    ArgumentInfo arguments;
    uint32_t eventMessageId;
    uint32_t severity;
    // Always 0 for session events.
    EvMessageEntities entities;
    // The host name the attach and authentication steps last worked with.
    std::string remoteHost;

private:
    mutable KwCriticalSection m_lock;
};
