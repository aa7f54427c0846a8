#pragma once
// The communications daemon's answers to the remote operations, as steps of the loopback session
// peer's plan: a posted message or a library is confirmed (or refused), and a remote command
// starts the named program with the received arguments followed by "kwshost:" with the caller's
// mangled host and "kwsport:<v4>:<v6>" from the request, so that a "kwshost:" override in the
// arguments comes first and wins. The program is started without a shell (its arguments split at
// blanks) through posix_spawn, so that a peer on a thread of a test never forks that process.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "peers/session/SessionPeer.h"

namespace commsdpeer {

// How the peer answers a remote operation.
struct RemoteOpsOptions {
    // Answer KWS_PM_ATTACH_FAILED in place of KWS_PM_ATTACH_SUCCESS (and start nothing).
    bool answerFailed = false;
    // Confirm a remote command without starting its program.
    bool startNothing = false;
};

// What the peer received and did; shared with the test.
struct RemoteOpsSeen {
    std::mutex mutex;
    uint32_t type = 0;
    // The length of the body on the wire, and whether it came as a typed message.
    uint32_t wireLength = 0;
    bool typed = false;
    // Posted message and library requests, as decoded.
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
    // Whether an account came with the request (typed as-user requests only).
    bool accountSent = false;
    std::string username;
    std::string password;
    // The argument vector of the started program (without its name) and its process id (-1
    // when none was started).
    std::vector<std::string> started;
    pid_t pid = -1;
    std::string spawnError;
};

// Receives one remote operation request, records it and answers it.
sessionpeer::Step AnswerRemoteOperation(RemoteOpsOptions options, std::shared_ptr<RemoteOpsSeen> seen);

// Waits (bounded by seconds) for a started program to end; its exit status, or -1 when it did
// not end in time (it is then killed) or was never started.
int WaitForProgram(pid_t pid, int seconds = sessionpeer::kPeerTimeout);

}  // namespace commsdpeer
