#pragma once
// What the TCP back-end's files share: the session events it reports, recording them in the
// session's last-event container, and event-message errors with their arguments.
#include <cstdint>

#include "foundation/CJyError.h"
#include "session/KwLastMsgContainer.h"

namespace kwnsock {

// Session events of the session catalogue that the TCP back-end reports.
enum : uint32_t {
    KWS_SC_INVARGUMENT = 0x09000003,
    KWS_SC_MISSARGUMENT = 0x0900000D,
    KWS_SC_SINUSE = 0x0900000E,
    KWS_SC_SCONNECT = 0x09000010,
    KWS_SC_SCONNECT_NOLISTENER = 0x09000011,
    KWS_SC_SSEND = 0x09000012,
    KWS_SC_SRECV = 0x09000013,
    KWS_SC_SSELECT = 0x09000016,
    KWS_SC_SBIND = 0x09000019,
    KWS_SC_TIMEOUT = 0x0900001F,
    KWS_SC_LOSTCONNECTION = 0x09000022,
    KWS_SC_HOSTNAME_RESOLUTION_FAILED = 0x0900004B,
};

// Records the event in container when there is one; format names the kinds of the arguments.
template <typename... Args>
void Record(KwLastMsgContainer* container, uint32_t id, const char* format, Args... args)
{
    if (container != nullptr)
        container->SetLastEvMsgContainer(id, format, args...);
}

// Appends the event's arguments to the error in order (texts as strings, numbers as ints).
inline CJyError& WithArguments(CJyError& error)
{
    return error;
}

template <typename First, typename... Rest>
CJyError& WithArguments(CJyError& error, First first, Rest... rest)
{
    error << first;
    return WithArguments(error, rest...);
}

}  // namespace kwnsock
