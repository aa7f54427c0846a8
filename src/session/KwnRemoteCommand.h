#pragma once
// The parts of a remote command request that the blocking and the asynchronous command attach
// build alike.
#include <string>

#include "session/kwsExecuteRemoteCommand.h"
#include "xdrgen/KwSession.h"

class CKwNetwork;

// A number of the focused instance's "Session" section; 0 without a focus or value.
unsigned long KwnSessionNumber(const char* name);

// Appends to arguments what the started program needs besides the caller's arguments: " -cn "
// and the remote client name unless ignoreClient, and with passSession a host override the
// instance allows ("nALLOWKWSHOSTOVERRIDE"), logged under function.
void KwnAppendCommandArguments(CKwNetwork& session, const char* function, std::string& arguments, bool ignoreClient,
                               const std::string& remoteClient, const char* hostOverride, bool passSession);

// The long XDR form of a command request: the request points into the texts held here, so the
// holder lives as long as the request is in use.
struct KwnLongCommand {
    std::string executable;
    std::string arguments;
    kwsExecuteLongRemoteCommandType request{};
};
// Fills holder from working with arguments as the argument text.
template <typename Command>
void KwnFillLongCommand(KwnLongCommand& holder, const Command& working, const std::string& arguments)
{
    holder.executable = working.get_remoteExecutableName();
    holder.arguments = arguments;
    holder.request = kwsExecuteLongRemoteCommandType{};
    holder.request.rcCat = static_cast<kwsRemoteCommandCategory>(working.get_rcCat());
    holder.request.remoteExecutableName = &holder.executable[0];
    holder.request.commandLineArgs = &holder.arguments[0];
    holder.request.passSessionOnCommandLine = working.get_passSessionOnCommandLine();
    holder.request.createConsoleWindow = working.get_createConsoleWindow();
    holder.request.ulPort = working.get_ulPort();
    holder.request.ulPort_v6 = working.get_ulPort_v6();
}

// Writes the listening port's numbers (0 for a port of another kind than TCP) into the request.
template <typename Command>
void KwnSetCommandPorts(Command& command, const CSessionPort& port)
{
    const bool tcpKind = port.type == CSessionPort::SESS_TCP || port.type == CSessionPort::SESS_ZELK ||
                         port.type == CSessionPort::SESS_TCP2;
    command.set_ulPort(tcpKind ? port.ipv4Port : 0);
    command.set_ulPort_v6(tcpKind ? port.ipv6Port : 0);
}
