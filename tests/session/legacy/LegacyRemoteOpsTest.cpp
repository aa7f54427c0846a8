// The legacy session's remote operations against the communications daemon on loopback: the
// library, post-message and descriptor-mapping attaches on the session itself, the program attach
// over a daemon session of its own (with and without the program attaching back), remote
// execution, host resolution through the daemon, the copy-files announcement, and the send with
// acknowledgement and re-attach.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sched.h>

#include <fstream>

#include "common/CapturingDebugLog.h"
#include "common/IsolatedChild.h"
#include "common/TempFolder.h"
#include "base/KWPI_Focus.h"
#include "net/JYLNK.h"
#include "peers/commsd/CommsdPeer.h"
#include "peers/copyfiles/CopyFilesPeer.h"
#include "session/legacy/LegacyFixture.h"
#include "session/legacy/KWSessionDeprecated.h"
#include "xdrgen/KwSession.h"

namespace legacy_remote_ops_test {

using namespace servicetest;
using commsdpeer::CommsdPeer;
using commsdpeer::RemoteOperation;
using commsdpeer::Switches;

// All bits set. In the tests below, a command passing no session has both of its port fields set
// to this value, and the daemon receives the same value.
constexpr uint32_t kNoPort = 0xFFFFFFFFu;

// The daemon peer made by Commsd records each request on its own thread. Tests therefore call
// WaitForConnections before reading Operation or RemoteOperations.
class LegacyRemoteOpsTest : public kwtest::LegacyServiceTest {
protected:
    // Counts the log entries holding part anywhere in their text.
    static int CountEntries(CapturingDebugLog& log, const std::string& part)
    {
        // A log entry counts once however often part occurs in it. The same helper proves that
        // expected lines are present and that a password never appears.
        int count = 0;
        for (const std::string& line : log.RawLines())
            count += line.find(part) != std::string::npos ? 1 : 0;
        return count;
    }

    // A request to resolve name (kept by the caller), preferring family.
    static kwsRemoteHostResolutionRequestType Resolution(std::string& name, int32_t family)
    {
        // sHostName points into the caller's string, so name must outlive the request. Operation 1
        // is the only value the tests use.
        kwsRemoteHostResolutionRequestType request{};
        request.operation = static_cast<kwsRemoteHostResolutionOperationType>(1);
        request.sHostName = &name[0];
        request.nPreferredFamily = family;
        return request;
    }

    // The value-initialised struct and a copy limit of size minus one keep both names terminated.
    // Ports 1234 and 5678 are placeholders, so a test can see whether the session overwrites them.
    static kwsExecuteRemoteCommandType Command(int passSession, const std::string& program,
                                               const std::string& arguments)
    {
        kwsExecuteRemoteCommandType command{};
        command.rcCat = KWS_RCC_UserEnteredFullPath;
        strncpy(command.remoteExecutableName, program.c_str(), sizeof command.remoteExecutableName - 1);
        strncpy(command.commandLineArgs, arguments.c_str(), sizeof command.commandLineArgs - 1);
        command.passSessionOnCommandLine = passSession;
        command.ulPort = 1234;
        command.ulPort_v6 = 5678;
        return command;
    }
};

// ---- Library, post message, descriptor mapping

TEST_F(LegacyRemoteOpsTest, LibraryAndPostMessageLeaveTheSessionAttachedToTheDaemon)
{
    std::unique_ptr<CommsdPeer> daemon = Commsd();
    const std::string host = DaemonHost(*daemon);

    KWSessionDeprecated library;
    kwsExecuteRemoteDllType dll{};
    strcpy(dll.dllLibraryName, "libwork.so");
    strcpy(dll.dllEntryPointName, "Entry");
    // Eight distinct bytes let the daemon's decoded value show that the 64-bit id crossed in the
    // right byte order.
    dll.uniqueId = 0x0102030405060708ull;
    ASSERT_EQ(1, library.attach(&dll, KWS_PLATFORM_STOWHAND, host.c_str(), KWS_PLATFORM_GLEANER));
    EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_DATAXFER), library.ulStateMember);
    // The tests observe 3 for the library attach. They observe 2 for post message, 4 for the fixed
    // command, 5 for the long command and 7 for the remote port.
    EXPECT_EQ(3, library.eLastAttachKindMember);
    EXPECT_STREQ("libwork.so", library.oLastAttachRequestMember.remoteDll.dllLibraryName);
    EXPECT_STREQ("Entry", library.oLastAttachRequestMember.remoteDll.dllEntryPointName);
    EXPECT_EQ(host, library.sAttachHostArgMember);
    EXPECT_EQ(1, library.disconnect());

    KWSessionDeprecated posting;
    kwsPostMessageType posted{};
    posted.pmType = static_cast<kwsPostMessageId>(4711);
    ASSERT_EQ(1, posting.attach(&posted, KWS_PLATFORM_STOWHAND, host.c_str(), KWS_PLATFORM_GLEANER));
    EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_DATAXFER), posting.ulStateMember);
    EXPECT_EQ(2, posting.eLastAttachKindMember);
    EXPECT_EQ(4711, static_cast<int>(posting.oLastAttachRequestMember.postMessage.pmType));
    EXPECT_EQ(1, posting.disconnect());

    // Both sessions have disconnected. Waiting for two connections makes both requests visible
    // before RemoteOperations is read.
    daemon->WaitForConnections(2);
    std::vector<RemoteOperation> operations = daemon->RemoteOperations();
    ASSERT_EQ(2u, operations.size());
    EXPECT_EQ(KWS_PM_ATTACH_REMOTE_DLL_REQ, operations[0].type);
    EXPECT_EQ("libwork.so", operations[0].dllLibraryName);
    EXPECT_EQ("Entry", operations[0].dllEntryPointName);
    EXPECT_EQ(0x0102030405060708ull, operations[0].uniqueId);
    EXPECT_EQ(KWS_PM_ATTACH_POST_MESSAGE_REQ, operations[1].type);
    EXPECT_EQ(4711, operations[1].pmType);
}

TEST_F(LegacyRemoteOpsTest, ThePreInstallLibraryAttachNeedsNoPlatformTypes)
{
    std::unique_ptr<CommsdPeer> daemon = Commsd();
    // nPLATTYPE is 0 and the passed platform type is 0. The pre-install attach still succeeds and
    // settles on KWS_PLATFORM_NEXSERVE as the remote type.
    SetNumber("Base", "nPLATTYPE", 0);
    KWSessionDeprecated session;
    kwsExecuteRemoteDllType dll{};
    strcpy(dll.dllLibraryName, "libinstall.so");
    strcpy(dll.dllEntryPointName, "Install");
    ASSERT_EQ(1, session.attachPreInstall(&dll, DaemonHost(*daemon).c_str(), static_cast<KWS_PLATFORMTYPE>(0)));
    EXPECT_EQ(1, session.bPreInstallModeMember);
    EXPECT_EQ(KWS_PLATFORM_NEXSERVE, session.eRemotePlatformTypeMember);
    EXPECT_EQ(3, session.eLastAttachKindMember);
    EXPECT_EQ(1, session.disconnect());
    daemon->WaitForConnections(1);
    EXPECT_EQ("libinstall.so", Operation(*daemon).dllLibraryName);
}

TEST_F(LegacyRemoteOpsTest, ARefusedLibraryOrPostMessageRecordsItsErrorAndAborts)
{
    Switches refuse;
    refuse.refuseRemoteOperations = true;
    // With refuseRemoteOperations set, the daemon answers every remote request with a refusal.
    std::unique_ptr<CommsdPeer> daemon = Commsd(refuse);
    const std::string host = DaemonHost(*daemon);

    KWSessionDeprecated library;
    kwsExecuteRemoteDllType dll{};
    strcpy(dll.dllLibraryName, "libwork.so");
    strcpy(dll.dllEntryPointName, "Entry");
    EXPECT_EQ(0, library.attach(&dll, KWS_PLATFORM_STOWHAND, host.c_str(), KWS_PLATFORM_GLEANER));
    std::string text;
    EXPECT_EQ(KWS_SC_ATTACHLIBERROR, LastError(library, &text));
    EXPECT_NE(std::string::npos, text.find("libwork.so")) << text;
    EXPECT_NE(std::string::npos, text.find("Entry")) << text;
    // After a refusal the session is aborted: the previous state reads ABORTED and the socket
    // descriptor is -1.
    EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_ABORTED), library.ulPreviousStateMember);
    EXPECT_EQ(-1, library.iSocketMember.GetDescriptor());
    kwsStatus status{};
    // getLastStatus reports the same error number through a kwsStatus.
    ASSERT_EQ(1, library.getLastStatus(&status));
    EXPECT_EQ(KWS_SC_ATTACHLIBERROR, static_cast<uint32_t>(status.errnum));

    KWSessionDeprecated posting;
    kwsPostMessageType posted{};
    posted.pmType = static_cast<kwsPostMessageId>(4711);
    EXPECT_EQ(0, posting.attach(&posted, KWS_PLATFORM_STOWHAND, host.c_str(), KWS_PLATFORM_GLEANER));
    EXPECT_EQ(KWS_SC_ATTACHPOSTMSGERROR, LastError(posting, &text));
    EXPECT_NE(std::string::npos, text.find("4711")) << text;
    EXPECT_EQ(-1, posting.iSocketMember.GetDescriptor());

    // The oldest command form records the command it could not run.
    KWSessionDeprecated mapping;
    kwsMapDescriptorsRemoteCommandType old{};
    strcpy(old.remoteExecutableName, "/bin/prog");
    strcpy(old.commandLineArgs, "-x");
    EXPECT_EQ(0, mapping.attach(&old, KWS_PLATFORM_STOWHAND, host.c_str(), KWS_PLATFORM_GLEANER));
    EXPECT_EQ(KWS_SC_ATTACHEXECERROR, LastError(mapping, &text));
    EXPECT_NE(std::string::npos, text.find("/bin/prog")) << text;
    // Waits for all three refused sessions before the daemon goes out of scope.
    daemon->WaitForConnections(3);
}

TEST_F(LegacyRemoteOpsTest, MissingRequestsAndWrongStatesSendNothing)
{
    std::unique_ptr<CommsdPeer> daemon = Commsd();
    const std::string host = DaemonHost(*daemon);
    KWSessionDeprecated session;
    // Null requests are refused with KWS_SC_MISSARGUMENT before any connection is made.
    EXPECT_EQ(0, session.attach(static_cast<kwsExecuteRemoteDllType*>(nullptr), KWS_PLATFORM_STOWHAND, host.c_str(),
                                KWS_PLATFORM_GLEANER));
    EXPECT_EQ(KWS_SC_MISSARGUMENT, LastError(session));
    EXPECT_EQ(0, session.attach(static_cast<kwsExecuteRemoteCommandType*>(nullptr), KWS_PLATFORM_STOWHAND,
                                host.c_str(), KWS_PLATFORM_GLEANER));
    EXPECT_EQ(KWS_SC_MISSARGUMENT, LastError(session));
    kwsRemoteExecuteResponseType response{};
    EXPECT_EQ(0, session.executeRemoteCommand(nullptr, &response, KWS_PLATFORM_STOWHAND, host.c_str(),
                                              KWS_PLATFORM_GLEANER));
    EXPECT_EQ(KWS_SC_MISSARGUMENT, LastError(session));

    // Forces the data-transfer state. The attach, the execution and the resolution each refuse
    // with KWS_SC_INVSTATE outside the initial state.
    KWSessionDeprecatedTestAccess::setState(session, KWS_STATE_DATAXFER);
    kwsPostMessageType posted{};
    EXPECT_EQ(0, session.attach(&posted, KWS_PLATFORM_STOWHAND, host.c_str(), KWS_PLATFORM_GLEANER));
    EXPECT_EQ(KWS_SC_INVSTATE, LastError(session));
    kwsRemoteExecuteRequestType request{};
    EXPECT_EQ(0, session.executeRemoteCommand(&request, &response, KWS_PLATFORM_STOWHAND, host.c_str(),
                                              KWS_PLATFORM_GLEANER));
    EXPECT_EQ(KWS_SC_INVSTATE, LastError(session));
    kwsRemoteHostResolutionRequestType resolve{};
    EXPECT_EQ(0, session.ResolveRemoteHost(&resolve, KWS_PLATFORM_STOWHAND, host.c_str(), KWS_PLATFORM_GLEANER));
    EXPECT_EQ(KWS_SC_INVSTATE, LastError(session));
    KWSessionDeprecatedTestAccess::setState(session, KWS_STATE_INIT);
    // None of the six refusals reached the daemon.
    EXPECT_EQ(0, daemon->Connections());
}

// ---- The program attach

TEST_F(LegacyRemoteOpsTest, ACommandWithoutASessionLeavesThisSessionUnconnected)
{
    Switches quiet;
    // The daemon accepts the command but starts no program.
    quiet.startNothing = true;
    std::unique_ptr<CommsdPeer> daemon = Commsd(quiet);
    const std::string host = DaemonHost(*daemon);
    KWSessionDeprecated session;
    kwsExecuteRemoteCommandType command = Command(0, "/bin/true", "-a b");
    ASSERT_EQ(1, session.attach(&command, KWS_PLATFORM_STOWHAND, host.c_str(), KWS_PLATFORM_GLEANER));
    // The caller's placeholder ports have been replaced by kNoPort.
    EXPECT_EQ(kNoPort, command.ulPort);
    EXPECT_EQ(kNoPort, command.ulPort_v6);
    EXPECT_STREQ("-a b", command.commandLineArgs) << "the caller's arguments stay as they were";
    EXPECT_EQ(4, session.eLastAttachKindMember);
    // Passing no session leaves this session without a socket. Only the daemon session was used.
    EXPECT_EQ(-1, session.iSocketMember.GetDescriptor());
    EXPECT_EQ(host, session.sAttachHostArgMember);

    daemon->WaitForConnections(1);
    const RemoteOperation operation = Operation(*daemon);
    // A daemon above 4096 gets the typed message, with the target's client name appended.
    EXPECT_TRUE(operation.typed);
    EXPECT_EQ(0x09000111u, operation.type);
    EXPECT_EQ("/bin/true", operation.executable);
    // " -cn server1" is appended on the wire only, and the caller's copy keeps "-a b".
    EXPECT_EQ("-a b -cn server1", operation.arguments);
    EXPECT_EQ(kNoPort, operation.ulPort);
    EXPECT_EQ(kNoPort, operation.ulPort_v6);
}

TEST_F(LegacyRemoteOpsTest, TheStartedProgramAttachesBackAndAMessagePassesEachWay)
{
    CapturingDebugLog log;
    SetNumber("Session", "nALLOWKWSHOSTOVERRIDE", 1);
    // The program and this session meet over TLS with the certificates of the store.
    SetNumber("Session", "nForceSSL", 1);
    // IPv4 only: no IPv6 listener, and the request carries the IPv6 port member as it was.
    JYLNK_SetFamilyPreference(AF_INET);
    std::unique_ptr<CommsdPeer> daemon = Commsd();
    const std::string host = DaemonHost(*daemon);
    KWSessionDeprecated session;
    const std::string arguments = std::string("--legacy --registry=") + KWPI_Focus::getRegRoot() +
                                  " --instance=Instance001 kwsmyplatform:2 kwsremoteplatform:4";
    kwsExecuteRemoteCommandType command = Command(1, ATTACHBACK_PATH, arguments);
    // The override combines the loopback host and client name client1 with port 0.
    const std::string override = MangleHostName("127.0.0.1", "client1", 0, 0);
    const int attached =
        session.attach(&command, KWS_PLATFORM_STOWHAND, host.c_str(), KWS_PLATFORM_GLEANER, override.c_str());
    // The family preference is reset before the assert below, so a failed attach cannot leave
    // IPv4-only in force for later tests.
    JYLNK_SetFamilyPreference(0);
    daemon->WaitForConnections(1);
    const RemoteOperation seen = Operation(*daemon);
    ASSERT_EQ(1, attached) << LastError(session);
    EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_DATAXFER), session.ulStateMember);
    EXPECT_EQ(4, session.eLastAttachKindMember);
    // With the setting on and a session passed, " kwshost:" plus the override and a trailing space
    // follows the client name.
    EXPECT_EQ(arguments + " -cn server1 kwshost:" + override + " ", seen.arguments);
    EXPECT_NE(0u, seen.ulPort);
    // The listening port the session opened is sent and also written back into the caller's
    // request.
    EXPECT_EQ(seen.ulPort, command.ulPort);
    // The IPv6 port is 0 on both sides, because IPv4-only left no IPv6 listener.
    EXPECT_EQ(0u, seen.ulPort_v6);
    EXPECT_EQ(0u, command.ulPort_v6);
    EXPECT_EQ(-1, session.iSocketV6Member.GetDescriptor());

    kwsRemotePortType request{};
    kwsDatabuf in{};
    in.ulBufferSize = sizeof request;
    in.pData = &request;
    // type goes in as the expected message type, and receiveMessage writes back the type it
    // actually got.
    uint32_t type = KWS_PM_ATTACH_REMOTE_PORT_REQ;
    uint32_t subsystem = 0;
    int received = 0;
    ASSERT_EQ(1, session.receiveMessage(&type, &subsystem, &in, kHangGuard, &received));
    // The started program opens with a remote port request that names attachback.
    EXPECT_STREQ("attachback", request.serviceName);
    session.freeReceivedMessage(type, &in);
    kwsRemotePortType answer{};
    strcpy(answer.serviceName, "caller");
    kwsDatabuf out{};
    out.ulDataLength = sizeof answer;
    out.pData = &answer;
    // The answer goes back in the same message type, which the program can check.
    ASSERT_EQ(1, session.sendMessage(KWS_PM_ATTACH_REMOTE_PORT_REQ, 0x09000000, &out));
    // The program then disconnects. Once replyDisconnect answers it, the program exits with 0.
    type = KWS_PM_DISCONNECT_REQ;
    kwsDatabuf none{};
    ASSERT_EQ(1, session.receiveMessage(&type, &subsystem, &none, kHangGuard, &received));
    EXPECT_EQ(1, session.replyDisconnect());
    EXPECT_EQ(0, commsdpeer::WaitForProgram(seen.pid));
}

TEST_F(LegacyRemoteOpsTest, TheHostOverrideNeedsTheSettingAndASessionOnTheCommandLine)
{
    struct Row {
        const char* setting;
        int passSession;
        bool overridden;
    };
    Switches refuse;
    refuse.refuseRemoteOperations = true;
    std::unique_ptr<CommsdPeer> daemon = Commsd(refuse);
    const std::string host = DaemonHost(*daemon);
    size_t answered = 0;
    // The rows are: setting absent, "0", "1" with no session passed, and "1" with a session. Only
    // the last row appends kwshost.
    for (const Row& row : {Row{nullptr, 1, false}, Row{"0", 1, false}, Row{"1", 0, false}, Row{"1", 1, true}}) {
        SCOPED_TRACE(std::string(row.setting != nullptr ? row.setting : "absent") + " " +
                     std::to_string(row.passSession));
        if (row.setting != nullptr)
            SetString("Session", "nALLOWKWSHOSTOVERRIDE", row.setting);
        KWSessionDeprecated session;
        kwsExecuteRemoteCommandType command = Command(row.passSession, "/bin/prog", "-a");
        EXPECT_EQ(0, session.attach(&command, KWS_PLATFORM_STOWHAND, host.c_str(), KWS_PLATFORM_GLEANER,
                                    "elsewhere*client1"));
        EXPECT_EQ(KWS_SC_ATTACHEXECERROR, LastError(session));
        // answered grows by one in each row, because the same daemon counts all connections.
        daemon->WaitForConnections(++answered);
        const std::string sent = daemon->RemoteOperations().back().arguments;
        EXPECT_EQ(row.overridden ? "-a -cn server1 kwshost:elsewhere*client1 " : "-a -cn server1", sent);
    }
}

TEST_F(LegacyRemoteOpsTest, ARefusedCommandShowsTheCommandLineAsSent)
{
    Switches refuse;
    refuse.refuseRemoteOperations = true;
    std::unique_ptr<CommsdPeer> daemon = Commsd(refuse);
    const std::string host = DaemonHost(*daemon);
    KWSessionDeprecated session;
    kwsExecuteRemoteCommandType command = Command(0, "/bin/prog", "-a");
    EXPECT_EQ(0, session.attach(&command, KWS_PLATFORM_STOWHAND, host.c_str(), KWS_PLATFORM_GLEANER));
    std::string text;
    EXPECT_EQ(KWS_SC_ATTACHEXECERROR, LastError(session, &text));
    EXPECT_NE(std::string::npos, text.find("-a -cn server1")) << text;
    EXPECT_NE(std::string::npos, text.find("/bin/prog")) << text;
    daemon->WaitForConnections(1);
    // Even a refused command ends its daemon session with a disconnect.
    EXPECT_EQ(1, daemon->Disconnects()) << "the daemon session is disconnected in order";
}

TEST_F(LegacyRemoteOpsTest, OptionsThatDoNotFitTheFixedArgumentsRefuseTheRequest)
{
    std::unique_ptr<CommsdPeer> daemon = Commsd();
    const std::string host = DaemonHost(*daemon);
    KWSessionDeprecated session;
    // 250 characters leave no room for " -cn server1".
    kwsExecuteRemoteCommandType command = Command(0, "/bin/prog", std::string(250, 'x'));
    // The request is refused with KWS_SC_INVARGUMENT before it is sent. The daemon still counts a
    // connection but records no operation.
    EXPECT_EQ(0, session.attach(&command, KWS_PLATFORM_STOWHAND, host.c_str(), KWS_PLATFORM_GLEANER));
    EXPECT_EQ(KWS_SC_INVARGUMENT, LastError(session));
    daemon->WaitForConnections(1);
    EXPECT_TRUE(daemon->RemoteOperations().empty()) << "nothing was sent";

    // The long form has no such limit.
    Switches quiet;
    quiet.startNothing = true;
    daemon->SetSwitches(quiet);
    std::string program = "/bin/prog";
    std::string arguments(300, 'y');
    kwsExecuteLongRemoteCommandType longCommand{};
    longCommand.rcCat = KWS_RCC_UserEnteredFullPath;
    // The long form carries pointers into the caller's strings, so they must live until the attach
    // returns.
    longCommand.remoteExecutableName = &program[0];
    longCommand.commandLineArgs = &arguments[0];
    ASSERT_EQ(1, session.attach(&longCommand, KWS_PLATFORM_STOWHAND, host.c_str(), KWS_PLATFORM_GLEANER));
    EXPECT_EQ(5, session.eLastAttachKindMember);
    daemon->WaitForConnections(2);
    const RemoteOperation operation = Operation(*daemon);
    EXPECT_EQ(arguments + " -cn server1", operation.arguments);
}

TEST_F(LegacyRemoteOpsTest, TheDaemonsVersionChoosesTheCommandRequest)
{
    struct Row {
        uint32_t version;
        KWS_PLATFORMTYPE own;
        uint32_t type;
        uint32_t wireLength;
        const char* arguments;
    };
    // The daemon's own side takes no process information from a peer of type 0x20; the client
    // sends none at a negotiated version of 12 or below whatever its type. Both sides take TLS at
    // versions that would not choose it.
    SetNumber("Session", "nForceSSL", 1);
    // Version 12 with a bare-peer type gets the _61 request, 536 bytes with no client name.
    // Version 13 gets the current request, 540 bytes with " -cn server1".
    const Row rows[] = {
        {12, KWS_PLATFORM_BARE_PEER, KWS_PM_ATTACH_REMOTE_CMD_61_REQ, 536, "-a"},
        {13, KWS_PLATFORM_GLEANER, KWS_PM_ATTACH_REMOTE_CMD_REQ, 540, "-a -cn server1"},
    };
    Switches quiet;
    quiet.startNothing = true;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.version);
        // A fresh daemon for each row, so each one records only its own row's request.
        std::unique_ptr<CommsdPeer> daemon = Commsd(quiet, row.version);
        const std::string host = DaemonHost(*daemon);
        KWSessionDeprecated session;
        kwsExecuteRemoteCommandType command = Command(0, "/bin/prog", "-a");
        ASSERT_EQ(1, session.attach(&command, KWS_PLATFORM_STOWHAND, host.c_str(), row.own));
        daemon->WaitForConnections(1);
        const RemoteOperation operation = Operation(*daemon);
        EXPECT_FALSE(operation.typed);
        EXPECT_EQ(row.type, operation.type);
        EXPECT_EQ(row.wireLength, operation.wireLength);
        EXPECT_EQ(row.arguments, operation.arguments);
        // No session is passed, so the port travels as kNoPort in both rows.
        EXPECT_EQ(kNoPort, operation.ulPort);
    }
}

// ---- Remote execution

TEST_F(LegacyRemoteOpsTest, TheDaemonsVersionChoosesTheExecutionRequest)
{
    CapturingDebugLog log;
    SetNumber("Session", "nForceSSL", 1);
    std::unique_ptr<CommsdPeer> daemon = Commsd(Switches(), 12);
    std::string host = DaemonHost(*daemon);
    KWSessionDeprecated session;
    kwsRemoteExecuteRequestType request{};
    strcpy(request.remoteExecutableName, "/bin/prog");
    strcpy(request.commandLineArgs, "-q");
    kwsRemoteExecuteResponseType response{};
    EXPECT_EQ(1, session.executeRemoteCommand(&request, &response, KWS_PLATFORM_STOWHAND, host.c_str(),
                                              KWS_PLATFORM_BARE_PEER));
    daemon->WaitForConnections(1);
    RemoteOperation operation = Operation(*daemon);
    EXPECT_EQ(KWS_PM_REMOTE_EXECUTE_REQ, operation.type);
    EXPECT_EQ("-q", operation.arguments) << "no client name below version 13";
    // At version 12 the plain fixed execution request is 1288 bytes on the wire.
    EXPECT_EQ(1288u, operation.wireLength);

    // A daemon of version 5 under an account: the plain request when there is no user name.
    daemon = Commsd(Switches(), 5);
    host = DaemonHost(*daemon);
    kwsRemoteExecuteAsUserRequestType asUser{};
    asUser.execInfo = request;
    // An empty user name falls back to the plain request, even though the call asked for execution
    // under an account.
    EXPECT_EQ(1, session.executeRemoteCommandAsUser(&asUser, &response, KWS_PLATFORM_STOWHAND, host.c_str(),
                                                    KWS_PLATFORM_BARE_PEER));
    daemon->WaitForConnections(1);
    operation = Operation(*daemon);
    EXPECT_EQ(KWS_PM_REMOTE_EXECUTE_REQ, operation.type);
    EXPECT_EQ(1288u, operation.wireLength);

    // With a user name nothing is sent: an event names the host and the session stays attached.
    std::string user = "operator";
    std::string password = "Pa55-secret";
    asUser.userName.userName_len = static_cast<uint32_t>(user.size());
    asUser.userName.userName_val = &user[0];
    asUser.password.password_len = static_cast<uint32_t>(password.size());
    asUser.password.password_val = &password[0];
    // A last error is set beforehand, to show that the refusal records none of its own.
    session.setLastError(KWS_SC_NOREMOTEPORT, 0, "s", "");
    EXPECT_EQ(0, session.executeRemoteCommandAsUser(&asUser, &response, KWS_PLATFORM_STOWHAND, host.c_str(),
                                                    KWS_PLATFORM_BARE_PEER));
    EXPECT_EQ(KWS_SC_NOREMOTEPORT, LastError(session)) << "the refusal records no error";
    // The refusal leaves the session attached to the daemon, so it must be disconnected
    // explicitly.
    EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_DATAXFER), session.ulStateMember);
    EXPECT_EQ(1, CountEntries(log, "Remote session does not support executing a process by impersonating a user. "
                                   "Remote Protocol Version [5]."));
    // The refusal's log text must not contain the password.
    EXPECT_EQ(0, CountEntries(log, "Pa55-secret"));
    EXPECT_EQ(1, session.disconnect());
    daemon->WaitForConnections(2);
    // The daemon saw two connections but only one operation. The refused call sent nothing.
    EXPECT_EQ(1u, daemon->RemoteOperations().size());
}

TEST_F(LegacyRemoteOpsTest, AnExecutionTheDaemonRefusesQuotesItsTextAndOneThatRanDisconnects)
{
    Switches boom;
    boom.execute.iSuccess = 0;
    boom.execute.processRcode = 3;
    boom.execute.sErrorText = "boom";
    std::unique_ptr<CommsdPeer> daemon = Commsd(boom);
    const std::string host = DaemonHost(*daemon);
    KWSessionDeprecated session;
    kwsRemoteExecuteRequestType request{};
    request.rcCat = KWS_RCC_UserEnteredFullPath;
    strcpy(request.remoteExecutableName, "/bin/prog");
    strcpy(request.commandLineArgs, "-q");
    kwsRemoteExecuteResponseType response{};
    EXPECT_EQ(0, session.executeRemoteCommand(&request, &response, KWS_PLATFORM_STOWHAND, host.c_str(),
                                              KWS_PLATFORM_GLEANER));
    // A refused execution records KWS_SC_REMOTE_EXECUTE and closes the socket. The response holds
    // the daemon's return code and its text, quoted with the host.
    EXPECT_EQ(KWS_SC_REMOTE_EXECUTE, LastError(session));
    EXPECT_EQ(3, response.processRcode);
    EXPECT_EQ(0, response.iSuccess);
    ASSERT_NE(nullptr, response.sErrorText);
    EXPECT_STREQ("Remote system [127.0.0.1]. Remote execute request returned error: [boom].", response.sErrorText);
    // The caller's arguments stay free of the appended client name.
    EXPECT_STREQ("-q", request.commandLineArgs);
    EXPECT_EQ(-1, session.iSocketMember.GetDescriptor());

    Switches ran;
    ran.execute.iSuccess = 1;
    daemon->SetSwitches(ran);
    EXPECT_EQ(1, session.executeRemoteCommand(&request, &response, KWS_PLATFORM_STOWHAND, host.c_str(),
                                              KWS_PLATFORM_GLEANER));
    EXPECT_EQ(1, response.iSuccess);
    // A successful execution disconnects by itself. The state is back to INIT, and the daemon
    // counts both disconnects.
    EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_INIT), session.ulStateMember);
    daemon->WaitForConnections(2);
    EXPECT_EQ(2, daemon->Disconnects());
    std::vector<RemoteOperation> operations = daemon->RemoteOperations();
    ASSERT_EQ(2u, operations.size());
    EXPECT_TRUE(operations[0].typed) << "above 4096 the typed request";
    EXPECT_EQ("-q -cn server1", operations[0].arguments);
    EXPECT_EQ("/bin/prog", operations[0].executable);
}

TEST_F(LegacyRemoteOpsTest, AnExecutionUnderAnAccountTravelsTypedAndTheLogNeverShowsThePassword)
{
    CapturingDebugLog log(100);
    std::unique_ptr<CommsdPeer> daemon = Commsd();
    const std::string host = DaemonHost(*daemon);
    // nDEBUGKWSESSION is set before the call, so the password check at the end also covers
    // anything logged under that setting.
    SetString("Session", "nDEBUGKWSESSION", "1");
    KWSessionDeprecated session;
    std::string user = "operator";
    std::string domain = "corp";
    std::string password = "Pa55-secret";
    kwsRemoteExecuteAsUserRequestType request{};
    request.execInfo.rcCat = KWS_RCC_UserEnteredFullPath;
    strcpy(request.execInfo.remoteExecutableName, "/bin/prog");
    request.userName.userName_len = static_cast<uint32_t>(user.size());
    request.userName.userName_val = &user[0];
    request.domain.domain_len = static_cast<uint32_t>(domain.size());
    request.domain.domain_val = &domain[0];
    request.password.password_len = static_cast<uint32_t>(password.size());
    request.password.password_val = &password[0];
    kwsRemoteExecuteResponseType response{};
    EXPECT_EQ(1, session.executeRemoteCommandAsUser(&request, &response, KWS_PLATFORM_STOWHAND, host.c_str(),
                                                    KWS_PLATFORM_GLEANER));
    daemon->WaitForConnections(1);
    const RemoteOperation operation = Operation(*daemon);
    EXPECT_TRUE(operation.typed);
    EXPECT_EQ("operator", operation.username);
    EXPECT_EQ("corp", operation.domain);
    EXPECT_EQ("Pa55-secret", operation.password);
    EXPECT_EQ(0, CountEntries(log, "Pa55-secret"));
    // The password reached the daemon in full, and the caller's copy is unchanged.
    EXPECT_EQ("Pa55-secret", password) << "the caller's password is left alone";
}

TEST_F(LegacyRemoteOpsTest, ADaemonBetweenTheVersionsGetsTheXdrAccountAndLongRequests)
{
    SetNumber("Session", "nForceSSL", 1);
    // Version 13 lies between the fixed-only and the typed daemons. Here the account request goes
    // as XDR and the long request is its own message type.
    std::unique_ptr<CommsdPeer> daemon = Commsd(Switches(), 13);
    const std::string host = DaemonHost(*daemon);
    KWSessionDeprecated session;
    std::string user = "operator";
    std::string password = "Pa55";
    kwsRemoteExecuteAsUserRequestType asUser{};
    strcpy(asUser.execInfo.remoteExecutableName, "/bin/prog");
    strcpy(asUser.execInfo.commandLineArgs, "-q");
    asUser.userName.userName_len = static_cast<uint32_t>(user.size());
    asUser.userName.userName_val = &user[0];
    asUser.password.password_len = static_cast<uint32_t>(password.size());
    asUser.password.password_val = &password[0];
    kwsRemoteExecuteResponseType response{};
    EXPECT_EQ(1, session.executeRemoteCommandAsUser(&asUser, &response, KWS_PLATFORM_STOWHAND, host.c_str(),
                                                    KWS_PLATFORM_GLEANER));
    std::string program = "/bin/long";
    std::string arguments(300, 'z');
    kwsLongRemoteExecuteRequestType longRequest{};
    longRequest.remoteExecutableName = &program[0];
    longRequest.commandLineArgs = &arguments[0];
    EXPECT_EQ(1, session.executeLongRemoteCommand(&longRequest, &response, KWS_PLATFORM_STOWHAND, host.c_str(),
                                                  KWS_PLATFORM_GLEANER));
    EXPECT_EQ(std::string(300, 'z'), arguments) << "the caller's text is not changed";
    daemon->WaitForConnections(2);
    std::vector<RemoteOperation> operations = daemon->RemoteOperations();
    ASSERT_EQ(2u, operations.size());
    EXPECT_EQ(KWS_PM_REMOTE_EXECUTE_AS_USER_REQ, operations[0].type);
    // The fixed request, then the user name, an empty domain and the password as counted blocks.
    EXPECT_EQ(1288u + (4 + 8) + 4 + (4 + 4), operations[0].wireLength);
    EXPECT_EQ("-q -cn server1", operations[0].arguments);
    EXPECT_EQ("operator", operations[0].username);
    EXPECT_EQ("Pa55", operations[0].password);
    EXPECT_EQ(KWS_PM_LONG_REMOTE_EXECUTE_REQ, operations[1].type);
    EXPECT_EQ("/bin/long", operations[1].executable);
    EXPECT_EQ(arguments + " -cn server1", operations[1].arguments);
}

// ---- Host resolution

TEST_F(LegacyRemoteOpsTest, AResolutionReplyBecomesTheListAndAFailureLeavesTheSessionAttached)
{
    Switches answer;
    std::string v6(16, '\0');
    v6[0] = char(0xfe);
    v6[1] = char(0x80);
    v6[15] = 5;
    answer.resolution.entries = {{true, 0, 3, v6}, {false, 0, 0, std::string("\x0a\x00\x00\x07", 4)}};
    std::unique_ptr<CommsdPeer> daemon = Commsd(answer);
    const std::string host = DaemonHost(*daemon);
    KWSessionDeprecated session;
    std::string name = "faraway";
    // Family 0 expresses no preference, and the daemon records it as 0.
    kwsRemoteHostResolutionRequestType request = Resolution(name, 0);
    ASSERT_EQ(1, session.ResolveRemoteHost(&request, KWS_PLATFORM_STOWHAND, host.c_str(), KWS_PLATFORM_GLEANER));
    std::vector<CJyIPAddr> list = session.GetHostEntry();
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(AF_INET6, list[0].GetSockAddr()->sin6.sin6_family);
    EXPECT_EQ(3u, list[0].GetSockAddr()->sin6.sin6_scope_id);
    EXPECT_EQ(0, list[0].GetSockAddr()->sin6.sin6_port);
    EXPECT_EQ(AF_INET, list[1].GetSockAddr()->sin.sin_family);
    // A successful resolution disconnects from the daemon, leaving the session in INIT.
    EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_INIT), session.ulStateMember);

    daemon->WaitForConnections(1);
    const RemoteOperation operation = Operation(*daemon);
    EXPECT_EQ(KWS_PM_REMOTE_HOST_RESOLUTION_REQ, operation.type);
    EXPECT_EQ("faraway", operation.hostName);
    EXPECT_EQ(0, operation.preferredFamily);

    // No success: an empty list, 0, the last error as it was, still attached to the daemon.
    Switches failing;
    failing.resolution.iSuccess = 0;
    failing.resolution.sErrorText = "unknown host";
    daemon->SetSwitches(failing);
    // A failed resolution leaves this error in place. The list is empty, and the session stays in
    // DATAXFER until the explicit disconnect.
    session.setLastError(KWS_SC_NOREMOTEPORT, 0, "s", "");
    EXPECT_EQ(0, session.ResolveRemoteHost(&request, KWS_PLATFORM_STOWHAND, host.c_str(), KWS_PLATFORM_GLEANER));
    EXPECT_TRUE(session.GetHostEntry().empty());
    EXPECT_EQ(KWS_SC_NOREMOTEPORT, LastError(session));
    EXPECT_EQ(static_cast<uint32_t>(KWS_STATE_DATAXFER), session.ulStateMember);
    EXPECT_EQ(1, session.disconnect());
    daemon->WaitForConnections(2);
}

TEST_F(LegacyRemoteOpsTest, AnOldDaemonIsAskedTheOlderResolutionAndGivesIPv4AddressesOnly)
{
    SetNumber("Session", "nForceSSL", 1);
    Switches answer;
    // The older reply drops the 16-byte entry, so only the IPv4 entry reaches the list.
    answer.resolution.entries = {{true, 0, 3, std::string(16, '\x01')}, {false, 0, 0, std::string("\x0a\x00\x00\x07", 4)}};
    std::unique_ptr<CommsdPeer> daemon = Commsd(answer, 12);
    const std::string host = DaemonHost(*daemon);
    KWSessionDeprecated session;
    std::string name = "faraway";
    // Family 2 is asked for, yet the daemon records -1: the older request has no family field.
    kwsRemoteHostResolutionRequestType request = Resolution(name, 2);
    ASSERT_EQ(1, session.ResolveRemoteHost(&request, KWS_PLATFORM_STOWHAND, host.c_str(), KWS_PLATFORM_BARE_PEER));
    std::vector<CJyIPAddr> list = session.GetHostEntry();
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(AF_INET, list[0].GetSockAddr()->sin.sin_family);
    EXPECT_EQ(htonl(0x0a000007u), list[0].GetSockAddr()->sin.sin_addr.s_addr);
    daemon->WaitForConnections(1);
    const RemoteOperation operation = Operation(*daemon);
    EXPECT_EQ(KWS_PM_REMOTE_HOST_RESOLUTION_61_REQ, operation.type);
    EXPECT_EQ(-1, operation.preferredFamily);
    // The operation and the name with its length word, padded: no family behind them.
    EXPECT_EQ(4u + 4u + 8u, operation.wireLength);
}

TEST_F(LegacyRemoteOpsTest, ANameOnlyTheNexServesDaemonKnowsResolvesThroughIt)
{
    // A fresh process, because RunWithOwnHosts replaces host lookup for everything that runs
    // inside it.
    KW_CASE_IN_FRESH_PROCESS();
    // In a network of its own the name resolves nowhere but at the daemon, which runs there too.
    IsolatedResult result = RunWithOwnHosts(
        "127.0.0.1 localhost\n",
        [this] {
            Switches answer;
            answer.resolution.entries = {{false, 0, 0, std::string("\x0a\x01\x02\x03", 4)}};
            std::unique_ptr<CommsdPeer> daemon = Commsd(answer);
            // Points the Gleaner's sNSHOSTNAME at the daemon, so the lookup falls through to the
            // daemon's resolution.
            SetString("Gleaner", "sNSHOSTNAME", DaemonHost(*daemon));
            CJyIPAddr address;
            const int result = KWGetHostAddrFromHostName("only-the-daemon-kw.invalid", &address, 0);
            CJyString text;
            (void)address.GetAddressString(text);
            std::vector<RemoteOperation> operations = daemon->RemoteOperations();
            return std::to_string(result) + " " + text.c_str() + " " +
                   (operations.size() == 1 ? operations[0].hostName : std::string("-")) + "\n";
        });
    KW_REQUIRE_ISOLATED(result);
    // A result of 0 together with the daemon's address shows the name was resolved through the
    // daemon's single request.
    EXPECT_EQ("0 10.1.2.3 only-the-daemon-kw.invalid\n", result.output);
}

// ---- File copy

TEST_F(LegacyRemoteOpsTest, TheCopyAnnouncesItsListAndAFileThatCannotGoFails)
{
    // Made first, so that it outlives the peer's thread, which logs too.
    CapturingDebugLog log;
    copyfilespeer::Options options;
    copyfilespeer::CopyFilesPeer receiver(options);
    ASSERT_FALSE(receiver.Start().IsError());
    // The target names client1 and carries the receiver's port inside the mangled host name.
    const std::string host = MangleHostName("127.0.0.1", "client1", static_cast<int>(receiver.Port()), 0);

    std::vector<_KWS_FILE_COPY_INFO> none;
    // Even an empty list is announced, and the copy returns 0.
    EXPECT_EQ(0u, KWSessionDeprecated::kwCopyFiles(host.c_str(), none, KWS_PLATFORM_GLEANER, KWS_PLATFORM_STOWHAND,
                                                    false, false));
    EXPECT_EQ(1, CountEntries(log, "All files transfered successfully."));

    std::vector<_KWS_FILE_COPY_INFO> one(1);
    strcpy(one[0].szLocalFile, "/etc/hostname");
    strcpy(one[0].tXferRequest.cFileName, "hostname");
    one[0].nTimeOut = 0;
    // The file cannot be transferred, so the copy returns KWS_SC_LOCALXFERFAIL. Its number shows
    // up in the log line checked next.
    EXPECT_EQ(KWS_SC_LOCALXFERFAIL, KWSessionDeprecated::kwCopyFiles(host.c_str(), one, KWS_PLATFORM_GLEANER,
                                                                     KWS_PLATFORM_STOWHAND, false, false));
    EXPECT_EQ(1, CountEntries(log, "Failed to copy file. All files are not copied. Error: 9000036"));
    // Both copies connected, and each announced its list: the empty one first, then the single
    // file with timeout 0.
    receiver.WaitForConnections(2);
    std::vector<copyfilespeer::Announcement> announced = receiver.Announcements();
    ASSERT_EQ(2u, announced.size());
    EXPECT_EQ("client1", announced[0].clientName);
    EXPECT_TRUE(announced[0].entries.empty());
    ASSERT_EQ(1u, announced[1].entries.size());
    EXPECT_EQ("hostname", announced[1].entries[0].fileName);
    EXPECT_EQ(0, announced[1].entries[0].timeOut);

    // A receiver that aborts in place of its answer (it stores files for client1 only) fails the
    // copy: the abort is no refusal that could pass for success.
    const std::string stranger = MangleHostName("127.0.0.1", "client", static_cast<int>(receiver.Port()), 0);
    EXPECT_NE(0u, KWSessionDeprecated::kwCopyFiles(stranger.c_str(), none, KWS_PLATFORM_GLEANER,
                                                    KWS_PLATFORM_STOWHAND, false, false));
    EXPECT_EQ(1, CountEntries(log, "Failed to receive response. Aborting CopyFiles. Error: "));
    // Waits for the third connection before the receiver goes out of scope.
    receiver.WaitForConnections(3);
}

}  // namespace legacy_remote_ops_test
