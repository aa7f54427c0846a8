#pragma once
// What the sources of the legacy session class share: the flags, family and versions of the
// session's own messages, the room of its name members, and the small texts and statuses its
// steps build the same way.
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/MachDep/MDProcess.h"
#include "log/EvDebug.h"
#include "net/JySocket.h"
#include "session/legacy/KWSessionDeprecated.h"

namespace kwslegacy {

// The session's own messages (connection, process information, authentication, endings,
// remote requests) are left out of the message counters.
constexpr uint32_t kUncounted = 0x4;
// A receive that leaves the message in the socket.
constexpr int kPeek = 0x1;
// A connection message accepted before the negotiation, not counted.
constexpr int kConnectingReceive = 0x6;
// The family of the session's own messages.
constexpr uint32_t kSessionSubsystem = 0x09000000;
// Peers up to this protocol version speak XDR only; typed messages start above it.
constexpr uint32_t kLastXdrVersion = 4096;
// The version at which both sides keep the typed form without choosing an XML data format.
constexpr uint32_t kSameFormatVersion = 4097;
// The wire header in front of every message body.
constexpr uint32_t kHeaderBytes = 24;
// A host, service or client name member holds this many characters and its terminator.
constexpr size_t kNameRoom = 256;
// The states an attach or a remote request may start from: nothing but INIT, CONNECTING, CLOSED,
// ABORTED and LostConnection (0 passes too).
constexpr uint32_t kAttachableStates = 0x10505;
// A receive that waits as long as it takes.
constexpr int kNoTimeLimit = -1;
// The event argument kind of a text.
constexpr int kTextArgument = 11;
// The backlog of the session's listening sockets.
constexpr int kListenBacklog = 8;

// The kinds of the last attach, by which a lost connection is attached again.
constexpr int KIND_PORT = 1;
constexpr int KIND_POST_MESSAGE = 2;
constexpr int KIND_LIBRARY = 3;
constexpr int KIND_COMMAND = 4;
constexpr int KIND_LONG_COMMAND = 5;
constexpr int KIND_DESCRIPTORS = 6;
constexpr int KIND_SERVICE = 7;

// A marker text that nothing in the class reads.
inline const std::string vmFatalError("**FatalError**");

inline const char* OrNull(const char* text)
{
    return text != nullptr ? text : "NULL";
}

inline const char* OrEmpty(const char* text)
{
    return text != nullptr ? text : "";
}

// The process name as at most 64 bytes, the room of the process-information message. Read from
// the system, not from the debug log's copy, which stays empty until a module log opens.
inline std::string ProcessName()
{
    MDProcess self;
    self.setProcessInfo();
    const char* name = self.getProcessName();
    return std::string(name, strnlen(name, 64));
}

// The status of a primary abort the session itself starts for code.
inline kwsStatus AbortStatus(uint32_t code)
{
    kwsStatus status{};
    status.errtype = KWS_ERRTYPE_SESSION;
    status.errnum = code;
    status.close = KWS_CLOSE_ABORT;
    return status;
}

// Copies text into a member of N bytes, cut to N - 1; the last byte stays the terminator.
template <size_t N>
void CopyInto(char (&member)[N], const std::string& text)
{
    const size_t length = text.size() < N - 1 ? text.size() : N - 1;
    memcpy(member, text.data(), length);
    member[length] = '\0';
}

// The text of a fixed field of size bytes, which a peer may fill to its last byte.
inline std::string FieldText(const char* field, size_t size)
{
    return std::string(field, strnlen(field, size));
}

// The socket's descriptor as the traces show it.
inline std::string DescriptorText(const CJySocket& socket)
{
    return CJySocketDescriptor::AsString(socket.GetDescriptor());
}

// The calling thread's id as the process-information message carries it: its low 32 bits.
inline uint32_t OwnThreadId()
{
    return static_cast<uint32_t>(pthread_self());
}

// This side's process as both sides name it in their process-information message: the process's
// name (at most 64 bytes) and id, and the calling thread's id.
struct OwnProcess {
    std::string name;
    uint32_t pid;
    uint32_t tid;
};
OwnProcess CurrentProcess();

// Sets the three fields of own in a typed process-information message, ahead of the fields only
// one side sends.
void SetProcessInfo(NNMessageBase& info, const OwnProcess& own);

// Outside the states an attach or a remote request may start from: KWS_SC_INVSTATE recorded,
// naming host (empty for none) and the state, and true. False when the session may go on.
bool RefusedByAttachState(KWSessionDeprecated& session, const char* host);

// Sends the fixed process-information record info, uncounted. The result of sendMessageInt.
int SendFixedProcessInfo(KWSessionDeprecated& session, kwsProcessInfo& info);

// The fixed process-information record with the three fields of own, the rest zero.
kwsProcessInfo FixedProcessInfo(const OwnProcess& own);

// One wait of the session on its socket fd and, when fd6 is not -1, on its IPv6 listener too, for
// the JyPollClass bits of wanted, at most ms milliseconds (below 0: without limit). One socket is
// waited for whatever its descriptor number (a socket of -1 alone: the time passes); the two
// listeners together through descriptor sets, and *setFailed is true when a set cannot hold one
// (nothing waited). Returns 1 with the classes each socket is ready in, 0 when nothing became
// ready, -1 with errno when the wait failed (EINTR included).
int WaitOnSessionSockets(int fd, int fd6, int wanted, int64_t ms, int* readyMain, int* readyV6, bool* setFailed);

}  // namespace kwslegacy
