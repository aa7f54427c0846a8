/*
 * Turns a received remote-operation request, in its typed or XDR form, into a RemoteOperation
 * record, then acts on it and answers. A caller first uses IsRemoteOperation to recognise the
 * message and TakeTypedRequest or TakeXdrRequest to copy its fields. StartRemoteProgram then
 * spawns the program of a command request and stores its argument list and pid in the same record.
 * AnswerRemoteOperation sends the bare success or failure reply. WaitForProgram later reaps the
 * recorded pid within a time bound.
 */
#include "CommsdRemoteOps.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "foundation/FXErrorUtil.h"
#include "foundation/MangleHostName.h"
#include "messages/NNMessageBase.h"
#include "session/KwNetwork.h"
#include "session/kwsExecuteRemoteCommand.h"
#include "xdrgen/KwSession.h"

// Passed to posix_spawn so the started program inherits this process's environment unchanged.
extern char** environ;

namespace commsdpeer {

namespace {

// Splits at any run of whitespace and honours no quoting, so "  -a   b c" gives {"-a", "b", "c"}.
// Blank or empty text gives an empty list.
std::vector<std::string> SplitAtBlanks(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        words.push_back(word);
    return words;
}

// Starts program with arguments; the pid, or -1 with the reason in error.
pid_t Spawn(const std::string& program, const std::vector<std::string>& arguments, std::string& error)
{
    // The argv entries point into program and arguments, which stay alive through the posix_spawn
    // call. The list starts with the program path as argv[0] and ends with the required null.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno, which is why strerror takes
    // result. The program path is used as given, with no PATH search.
    const int result = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (result != 0) {
        error = "posix_spawn " + program + ": " + strerror(result);
        return -1;
    }
    return pid;
}

// Both typed command messages expose the same getters, so one template fills the shared fields for
// either of them.
template <typename Command>
void TakeCommand(const NNMessageBase& message, RemoteOperation& operation)
{
    Command command(message);
    operation.rcCat = command.get_rcCat();
    operation.executable = command.get_remoteExecutableName();
    operation.arguments = command.get_commandLineArgs();
    operation.passSession = command.get_passSessionOnCommandLine();
    operation.createConsoleWindow = command.get_createConsoleWindow();
    operation.ulPort = command.get_ulPort();
    operation.ulPort_v6 = command.get_ulPort_v6();
    operation.ulLocalKwdPort = command.get_ulLocalKwdPort();
}

// The caller as the started program reaches it: the connection's peer address and the client
// name the caller attached with.
std::string CallerHost(CKwNetwork& session)
{
    // When the connection cannot report its peer address, the host name recorded on the session is
    // used instead.
    CJyString address;
    if (session.GetPeerNameFromConnection(address).IsError())
        address = session.m_remoteHostName.c_str();
    return MangleHostName(address.c_str(), session.m_remoteClientName.c_str(), 0, 0);
}

}  // namespace

bool IsRemoteOperation(uint32_t type)
{
    return type == KWS_PM_ATTACH_POST_MESSAGE_REQ || type == KWS_PM_ATTACH_REMOTE_DLL_REQ ||
           type == KWS_PM_ATTACH_LONG_REMOTE_CMD_REQ || type == KWS_PM_ATTACH_LONG_REMOTE_CMD_61_REQ ||
           type == KWS_PM_ATTACH_REMOTE_CMD_61_REQ || type == KWS_PM_ATTACH_OLD_CMD_REQ || type == NNSession::fields::kwsExecuteRemoteCommandType::kTagId ||
           type == NNSession::fields::kwsExecuteRemoteCommandTypeAsUser::kTagId;
}

RemoteOperation TakeTypedRequest(uint32_t type, const NNMessageBase& request, uint32_t wireLength)
{
    RemoteOperation operation;
    operation.type = type;
    operation.wireLength = wireLength;
    operation.typed = true;
    // The as-user message carries the same command fields plus the account, so it is read once for
    // the shared fields and again for the username, domain and password.
    if (type == NNSession::fields::kwsExecuteRemoteCommandTypeAsUser::kTagId) {
        TakeCommand<NNSession::kwsExecuteRemoteCommandTypeAsUser>(request, operation);
        NNSession::kwsExecuteRemoteCommandTypeAsUser command(request);
        operation.username = command.get_username();
        operation.domain = command.get_domain();
        operation.password = command.get_password();
    } else {
        TakeCommand<NNSession::kwsExecuteRemoteCommandType>(request, operation);
    }
    return operation;
}

RemoteOperation TakeXdrRequest(uint32_t type, const char* host, uint32_t wireLength)
{
    RemoteOperation operation;
    operation.type = type;
    operation.wireLength = wireLength;
    // Without a decoded body, the record carries only the type and the wire length, and every
    // other field keeps its default.
    if (host == nullptr)
        return operation;
    switch (type) {
    case KWS_PM_ATTACH_POST_MESSAGE_REQ:
        operation.pmType = reinterpret_cast<const kwsPostMessageType*>(host)->pmType;
        break;
    case KWS_PM_ATTACH_REMOTE_DLL_REQ: {
        const kwsExecuteRemoteDllType* library = reinterpret_cast<const kwsExecuteRemoteDllType*>(host);
        // The length is bounded by the fixed field, so a name filling the whole field with no
        // terminator is still taken whole. libraryNameTerminated is then false; for example,
        // length equals sizeof dllLibraryName.
        const size_t length = strnlen(library->dllLibraryName, sizeof library->dllLibraryName);
        operation.dllLibraryName.assign(library->dllLibraryName, length);
        operation.libraryNameTerminated = length < sizeof library->dllLibraryName;
        operation.dllEntryPointName.assign(library->dllEntryPointName,
                                           strnlen(library->dllEntryPointName, sizeof library->dllEntryPointName));
        operation.uniqueId = library->uniqueId;
        break;
    }
    // The fixed forms; the older one is the current one without the IPv6 port.
    case KWS_PM_ATTACH_REMOTE_CMD_REQ:
    case KWS_PM_ATTACH_REMOTE_CMD_61_REQ: {
        const kwsExecuteRemoteCommandType* command = reinterpret_cast<const kwsExecuteRemoteCommandType*>(host);
        operation.rcCat = command->rcCat;
        operation.executable.assign(command->remoteExecutableName,
                                    strnlen(command->remoteExecutableName, sizeof command->remoteExecutableName));
        operation.arguments.assign(command->commandLineArgs,
                                   strnlen(command->commandLineArgs, sizeof command->commandLineArgs));
        operation.passSession = command->passSessionOnCommandLine;
        operation.createConsoleWindow = command->createConsoleWindow;
        operation.ulPort = command->ulPort;
        // The _61 form never reads ulPort_v6 and leaves it 0.
        operation.ulPort_v6 = type == KWS_PM_ATTACH_REMOTE_CMD_REQ ? command->ulPort_v6 : 0;
        break;
    }
    case KWS_PM_ATTACH_OLD_CMD_REQ: {
        const kwsMapDescriptorsRemoteCommandType* command =
            reinterpret_cast<const kwsMapDescriptorsRemoteCommandType*>(host);
        operation.rcCat = command->rcCat;
        operation.executable.assign(command->remoteExecutableName,
                                    strnlen(command->remoteExecutableName, sizeof command->remoteExecutableName));
        operation.arguments.assign(command->commandLineArgs,
                                   strnlen(command->commandLineArgs, sizeof command->commandLineArgs));
        operation.createConsoleWindow = command->createConsoleWindow;
        break;
    }
    case KWS_PM_ATTACH_LONG_REMOTE_CMD_61_REQ:
    case KWS_PM_ATTACH_LONG_REMOTE_CMD_REQ: {
        const kwsExecuteLongRemoteCommandType* command = reinterpret_cast<const kwsExecuteLongRemoteCommandType*>(host);
        operation.rcCat = command->rcCat;
        // The long forms carry pointers rather than fixed arrays, and a null pointer is recorded
        // as an empty string.
        operation.executable = command->remoteExecutableName != nullptr ? command->remoteExecutableName : "";
        operation.arguments = command->commandLineArgs != nullptr ? command->commandLineArgs : "";
        operation.passSession = command->passSessionOnCommandLine;
        operation.createConsoleWindow = command->createConsoleWindow;
        operation.ulPort = command->ulPort;
        operation.ulPort_v6 = type == KWS_PM_ATTACH_LONG_REMOTE_CMD_REQ ? command->ulPort_v6 : 0;
        break;
    }
    default:
        break;
    }
    return operation;
}

CJyError StartRemoteProgram(CKwNetwork& session, bool refuse, bool startNothing, RemoteOperation& operation)
{
    // The oldest command form only maps descriptors: nothing is started for it.
    const bool command = operation.type != KWS_PM_ATTACH_POST_MESSAGE_REQ &&
                         operation.type != KWS_PM_ATTACH_REMOTE_DLL_REQ && operation.type != KWS_PM_ATTACH_OLD_CMD_REQ;
    if (!command || refuse || startNothing)
        return CJyError();
    // The two kws arguments are appended after the request's own arguments.
    std::vector<std::string> arguments = SplitAtBlanks(operation.arguments);
    arguments.push_back("kwshost:" + CallerHost(session));
    // The numbers as the request carries them: unsigned 32-bit on every host.
    arguments.push_back("kwsport:" + std::to_string(operation.ulPort) + ":" + std::to_string(operation.ulPort_v6));
    operation.started = arguments;
    std::string failure;
    operation.pid = Spawn(operation.executable, arguments, failure);
    if (operation.pid < 0)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "%s", failure.c_str());
    return CJyError();
}

CJyError AnswerRemoteOperation(CKwNetwork& session, bool refuse)
{
    bool timedOut = false;
    // The reply has no body, only the message type.
    return session.SendXDRMessage(refuse ? KWS_PM_ATTACH_FAILED : KWS_PM_ATTACH_SUCCESS, nullptr, 0,
                                  sessionpeer::kPeerTimeout, timedOut);
}

int WaitForProgram(pid_t pid, int seconds)
{
    if (pid <= 0)
        return -1;
    // The loop polls every 50 ms for seconds*20 slices, so seconds = 3 allows 60 polls, about
    // three seconds. When seconds is zero or less, the loop is skipped and the program is killed
    // at once.
    for (int slice = 0; slice < seconds * 20; ++slice) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // After the kill, a blocking waitpid reaps the child so that no zombie is left.
    kill(pid, SIGKILL);
    int status = 0;
    (void)waitpid(pid, &status, 0);
    return -1;
}

}  // namespace commsdpeer
