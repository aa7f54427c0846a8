#pragma once
// The communications daemon's answers to the remote operations: a posted message or a library is
// confirmed (or refused), and a remote command starts the named program with the received
// arguments followed by "kwshost:" with the caller's mangled host and "kwsport:<v4>:<v6>" from the
// request, so that a "kwshost:" override in the arguments comes first and wins. The program is
// started without a shell (its arguments split at blanks) through posix_spawn, so that a daemon
// on a thread of a test never forks that process.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/CJyError.h"
#include "peers/session/SessionPeer.h"

class NNMessageBase;
class CKwNetwork;

namespace commsdpeer {

// One remote operation request as the daemon received it, and what it did.
struct RemoteOperation {
    uint32_t type = 0;
    // The length of the body on the wire, and whether it came as a typed message.
    uint32_t wireLength = 0;
    bool typed = false;
    // Posted message and library requests.
    int32_t pmType = 0;
    std::string dllLibraryName;
    std::string dllEntryPointName;
    bool libraryNameTerminated = false;
    uint64_t uniqueId = 0;
    // Remote command requests.
    int32_t rcCat = -1;
    std::string executable;
    std::string arguments;
    int32_t passSession = 0;
    int32_t createConsoleWindow = 0;
    uint32_t ulPort = 0;
    uint32_t ulPort_v6 = 0;
    uint32_t ulLocalKwdPort = 0;
    // The account of a typed as-user request, or of a remote execution in either form.
    std::string username;
    std::string domain;
    std::string password;
    // A remote execution's flag, and its password's length as the XDR form carried it.
    uint32_t nIgnoreClientAndVmName = 0;
    uint32_t passwordLength = 0;
    // A host resolution: the operation, the name asked for and the preferred family (-1 when the
    // older request carried none).
    int32_t resolutionOperation = 0;
    std::string hostName;
    int32_t preferredFamily = -1;
    // The arguments of the started program (without its name) and its process id (-1 when none
    // was started).
    std::vector<std::string> started;
    pid_t pid = -1;
};

// Whether the daemon answers a message of type as a remote operation.
bool IsRemoteOperation(uint32_t type);

// How the daemon answers a remote execution (typed 0x0900030D or XDR 0x0900030E).
struct ExecuteAnswer {
    enum Kind {
        // KWS_PM_REMOTE_EXECUTE_RSP with the values below.
        RESPOND = 0,
        // A message of another type (KWS_PM_ATTACH_SUCCESS).
        OTHER_TYPE = 1,
        // No answer; the client's next message (its disconnect) is served.
        SILENT = 2,
    };
    Kind kind = RESPOND;
    int32_t processRcode = 0;
    int32_t iSuccess = 1;
    std::string sErrorText;
};
// Whether a message of type asks for a remote execution (the plain and account requests, fixed
// and long, XDR and typed).
bool IsRemoteExecute(uint32_t type);
// The request of a remote execution of type in its typed form (the plain or the account message).
RemoteOperation TakeTypedExecute(uint32_t type, const NNMessageBase& request, uint32_t wireLength);
// The request of a remote execution of type in an XDR form, whose decoded body is host.
RemoteOperation TakeXdrExecute(uint32_t type, const char* host, uint32_t wireLength);

// How the daemon answers a host resolution: the success flag, the text and the entries (the older
// reply carries the IPv4 ones only).
struct ResolutionAnswer {
    struct Entry {
        bool ipv6 = false;
        uint32_t flow = 0;
        uint32_t scope = 0;
        // The address bytes as they travel (4 or 16, or any other length a test wants).
        std::string address;
    };
    int32_t iSuccess = 1;
    std::string sErrorText;
    std::vector<Entry> entries;
};
// Whether a message of type asks for a host resolution (either form).
bool IsHostResolution(uint32_t type);
// The resolution request of type whose decoded body is host.
RemoteOperation TakeXdrResolution(uint32_t type, const char* host, uint32_t wireLength);
// Answers a resolution request of type (the reply of its form) as answer says.
CJyError AnswerHostResolution(CKwNetwork& session, uint32_t type, const ResolutionAnswer& answer);
// Answers a remote execution as answer says.
CJyError AnswerRemoteExecute(CKwNetwork& session, const ExecuteAnswer& answer);
// The request of a typed message of type (a command in either form).
RemoteOperation TakeTypedRequest(uint32_t type, const NNMessageBase& request, uint32_t wireLength);
// The request of an XDR message of type whose decoded body is host.
RemoteOperation TakeXdrRequest(uint32_t type, const char* host, uint32_t wireLength);
// Starts a command's program (unless refuse or startNothing) and records what it started.
CJyError StartRemoteProgram(CKwNetwork& session, bool refuse, bool startNothing, RemoteOperation& operation);
// Answers KWS_PM_ATTACH_SUCCESS, or KWS_PM_ATTACH_FAILED with refuse.
CJyError AnswerRemoteOperation(CKwNetwork& session, bool refuse);

// Waits (bounded by seconds) for a started program to end; its exit status, or -1 when it did
// not end in time (it is then killed) or was never started.
int WaitForProgram(pid_t pid, int seconds = sessionpeer::kPeerTimeout);

}  // namespace commsdpeer
