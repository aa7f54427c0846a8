#include "CommsdRemoteOps.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <thread>

#include "foundation/FXErrorUtil.h"
#include "foundation/MangleHostName.h"
#include "messages/NNMessageBase.h"
#include "session/kwsExecuteRemoteCommand.h"
#include "xdrgen/KwSession.h"

extern char** environ;

namespace commsdpeer {

namespace {

using sessionpeer::Accepted;
using sessionpeer::kPeerTimeout;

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
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int result = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (result != 0) {
        error = "posix_spawn " + program + ": " + strerror(result);
        return -1;
    }
    return pid;
}

template <typename Command>
void TakeCommand(const NNMessageBase& message, RemoteOpsSeen& seen)
{
    Command command(message);
    seen.rcCat = command.get_rcCat();
    seen.executable = command.get_remoteExecutableName();
    seen.arguments = command.get_commandLineArgs();
    seen.passSession = command.get_passSessionOnCommandLine();
    seen.createConsoleWindow = command.get_createConsoleWindow();
    seen.ulPort = command.get_ulPort();
    seen.ulPort_v6 = command.get_ulPort_v6();
    seen.ulLocalKwdPort = command.get_ulLocalKwdPort();
}

// The caller as the started program reaches it: the connection's peer address and the client
// name the caller presented.
std::string CallerHost(CKwNetwork& session)
{
    CJyString address;
    if (session.GetPeerNameFromConnection(address).IsError())
        address = session.m_remoteHostName.c_str();
    return MangleHostName(address.c_str(), session.m_remoteClientName.c_str(), 0, 0);
}

// Receives the request into seen; false for a message that is no remote operation.
CJyError ReceiveRequest(CKwNetwork& session, RemoteOpsSeen& seen, Accepted& record)
{
    bool timedOut = false;
    unsigned long type = 0;
    kwsHostProtocolHeader header{};
    CJyError error = session.ReceiveXDRMessage(&type, nullptr, &header, 1, kPeerTimeout, timedOut);
    if (error.IsError())
        return error;
    seen.wireLength = header.netLen;
    seen.typed = (header.flags & KWS_HDR_TYPED) != 0;
    if (seen.typed) {
        type = 0;
        NNMessageBase* received = nullptr;
        error = session.ReceiveXMLMessage(&type, received, nullptr, 0, kPeerTimeout, timedOut);
        std::unique_ptr<NNMessageBase> owned(received);
        if (error.IsError())
            return error;
        seen.type = static_cast<uint32_t>(type);
        record.received.push_back(seen.type);
        if (received == nullptr)
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "A typed message without body");
        if (seen.type == NNSession::fields::kwsExecuteRemoteCommandType::kTagId) {
            TakeCommand<NNSession::kwsExecuteRemoteCommandType>(*received, seen);
        } else if (seen.type == NNSession::fields::kwsExecuteRemoteCommandTypeAsUser::kTagId) {
            TakeCommand<NNSession::kwsExecuteRemoteCommandTypeAsUser>(*received, seen);
            NNSession::kwsExecuteRemoteCommandTypeAsUser command(*received);
            seen.accountSent = !command.get_username().empty() || !command.get_domain().empty();
            seen.username = command.get_username();
            seen.password = command.get_password();
        } else {
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "Not a remote operation: typed message %lu", type);
        }
        return CJyError();
    }

    type = 0;
    kwsDatabuf_v2 body;
    error = session.ReceiveXDRMessage(&type, &body, nullptr, 0, kPeerTimeout, timedOut);
    if (error.IsError())
        return error;
    seen.type = static_cast<uint32_t>(type);
    record.received.push_back(seen.type);
    const char* host = body.getDataBuffer();
    if (host == nullptr && type != 0) {
        (void)session.FreeReceivedMessage(seen.type, &body);
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Message %lu without body", type);
    }
    switch (seen.type) {
    case KWS_PM_ATTACH_POST_MESSAGE_REQ:
        seen.pmType = reinterpret_cast<const kwsPostMessageType*>(host)->pmType;
        break;
    case KWS_PM_ATTACH_REMOTE_DLL_REQ: {
        const kwsExecuteRemoteDllType* library = reinterpret_cast<const kwsExecuteRemoteDllType*>(host);
        const size_t length = strnlen(library->dllLibraryName, sizeof library->dllLibraryName);
        seen.dllLibraryName.assign(library->dllLibraryName, length);
        seen.libraryNameTerminated = length < sizeof library->dllLibraryName;
        seen.dllEntryPointName.assign(library->dllEntryPointName,
                                      strnlen(library->dllEntryPointName, sizeof library->dllEntryPointName));
        seen.uniqueId = library->uniqueId;
        break;
    }
    case KWS_PM_ATTACH_LONG_REMOTE_CMD_REQ: {
        const kwsExecuteLongRemoteCommandType* command = reinterpret_cast<const kwsExecuteLongRemoteCommandType*>(host);
        seen.rcCat = command->rcCat;
        seen.executable = command->remoteExecutableName != nullptr ? command->remoteExecutableName : "";
        seen.arguments = command->commandLineArgs != nullptr ? command->commandLineArgs : "";
        seen.passSession = command->passSessionOnCommandLine;
        seen.createConsoleWindow = command->createConsoleWindow;
        seen.ulPort = command->ulPort;
        seen.ulPort_v6 = command->ulPort_v6;
        break;
    }
    default:
        (void)session.FreeReceivedMessage(seen.type, &body);
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Not a remote operation: message %lu", type);
    }
    return session.FreeReceivedMessage(seen.type, &body);
}

}  // namespace

sessionpeer::Step AnswerRemoteOperation(RemoteOpsOptions options, std::shared_ptr<RemoteOpsSeen> seen)
{
    return [options, seen](CKwNetwork& session, Accepted& record) -> CJyError {
        std::lock_guard<std::mutex> hold(seen->mutex);
        CJyError error = ReceiveRequest(session, *seen, record);
        if (error.IsError())
            return error;
        const bool command = seen->type != KWS_PM_ATTACH_POST_MESSAGE_REQ && seen->type != KWS_PM_ATTACH_REMOTE_DLL_REQ;
        if (command && !options.answerFailed && !options.startNothing) {
            std::vector<std::string> arguments = SplitAtBlanks(seen->arguments);
            arguments.push_back("kwshost:" + CallerHost(session));
            // The numbers as the request carries them: unsigned 32-bit on every host.
            arguments.push_back("kwsport:" + std::to_string(seen->ulPort) + ":" + std::to_string(seen->ulPort_v6));
            seen->started = arguments;
            seen->pid = Spawn(seen->executable, arguments, seen->spawnError);
            if (seen->pid < 0)
                return FXErrorUtil::ErrorWin32(FXLOC, 774, "%s", seen->spawnError.c_str());
        }
        bool timedOut = false;
        return session.SendXDRMessage(options.answerFailed ? KWS_PM_ATTACH_FAILED : KWS_PM_ATTACH_SUCCESS, nullptr, 0,
                                      kPeerTimeout, timedOut);
    };
}

int WaitForProgram(pid_t pid, int seconds)
{
    if (pid <= 0)
        return -1;
    for (int slice = 0; slice < seconds * 20; ++slice) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    int status = 0;
    (void)waitpid(pid, &status, 0);
    return -1;
}

}  // namespace commsdpeer
