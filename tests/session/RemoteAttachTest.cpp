// Remote operations against the communications daemon's answers on loopback: the session handed
// to a posted message or a library, a program started with or without a connect-back to this
// session (the started program is tests/peers/attachback, which attaches back from its command
// line), and the reading of that command line.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/CapturingDebugLog.h"
#include "base/KWPI_Focus.h"
#include "net/JYLNK.h"
#include "peers/commsd/CommsdPeer.h"
#include "session/AuthFixture.h"
#include "session/ServiceFixture.h"
#include "session/kwsExecuteRemoteCommand.h"

namespace remote_attach_test {

using namespace authtest;
using commsdpeer::CommsdPeer;
using commsdpeer::RemoteOperation;
using commsdpeer::Switches;
using servicetest::Commsd;
using servicetest::DaemonHost;
using servicetest::Operation;

// Port value the remote command leaves in the caller's request and sends when no connect-back port
// goes out. Both the request and the daemon's record of it are compared with this value.
constexpr uint32_t kNoPort = 0xFFFFFFFFu;
// A peer below the typed handshake: the request goes in its XDR form.
constexpr uint32_t kXdrPeer = 14;

// Collects, in capture order, the texts of captured lines whose function is exactly the given
// name. The result is empty when none match, and the tests count notices in it with std::count.
std::vector<std::string> LinesOf(CapturingDebugLog& log, const std::string& function)
{
    std::vector<std::string> texts;
    for (const CapturedLine& line : log.Lines())
        if (line.function == function)
            texts.push_back(line.text);
    return texts;
}

// An argument vector as a program gets it: "program", then the arguments, then a null.
class ArgumentVector {
public:
    // Owns the argument strings and a parallel array of pointers into them. m_storage is never
    // changed after construction, so the pointers handed out by argv stay valid as long as this
    // object lives.
    explicit ArgumentVector(std::vector<std::string> arguments) : m_storage(std::move(arguments))
    {
        // The program name goes in before any pointer is taken, because inserting can reallocate
        // m_storage and move its strings. A short string moved that way would leave a pointer into
        // its old inline buffer.
        m_storage.insert(m_storage.begin(), "program");
        for (std::string& argument : m_storage)
            m_pointers.push_back(&argument[0]);
        // argv[argc] is null, as in a program's own argv.
        m_pointers.push_back(nullptr);
    }
    // Copying is deleted because a copy's pointers would still point into the source's strings.
    ArgumentVector(const ArgumentVector&) = delete;
    ArgumentVector& operator=(const ArgumentVector&) = delete;
    // Counts the program name too: an empty argument list gives 1, and three arguments give 4.
    int argc() const { return static_cast<int>(m_storage.size()); }
    char** argv() { return m_pointers.data(); }

private:
    std::vector<std::string> m_storage;
    std::vector<char*> m_pointers;
};

class RemoteAttachTest : public AuthTest {
protected:
    void SetUp() override
    {
        AuthTest::SetUp();
        PutStore();
    }
    void TearDown() override
    {
        // The family preference is reset before the base teardown. The command-line test pins it
        // to IPv4, and a later test would otherwise inherit that choice.
        JYLNK_ResetFamilyPreferenceForTesting();
        AuthTest::TearDown();
    }

    // The id and text a session shows after recording the event given by record.
    template <typename Record>
    static std::pair<unsigned long, std::string> Expected(Record record)
    {
        // Formats the event on a fresh session that has seen nothing else, so the pair holds just
        // what recording that one event yields. Comparing it with Last checks both the event id
        // and the text the session under test formats.
        CKwNetwork expected;
        record(expected.m_lastEvent);
        unsigned long id = 0;
        std::string text;
        (void)expected.GetLastErrorGenericText(&id, text, 0);
        return {id, text};
    }

    // Reads the session's last event the same way Expected does, so the two pairs compare field
    // for field. The call's own result is ignored; only the id and text matter.
    static std::pair<unsigned long, std::string> Last(CKwNetwork& session)
    {
        unsigned long id = 0;
        std::string text;
        (void)session.GetLastErrorGenericText(&id, text, 0);
        return {id, text};
    }

    // A command that starts the attach-back program of this build on the caller's instance.
    static NNSession::kwsExecuteRemoteCommandType Command(int passSession, uint32_t ignoreClient = 0)
    {
        // Built fresh on each call, with full-path category, the attach-back program, this
        // process's registry and instance as arguments, and no console. With passSession 1 the
        // session listens for the program and the request carries its ports. With ignoreClient 1
        // the arguments go as given, without the "-cn" part the other tests see appended.
        NNSession::kwsExecuteRemoteCommandType command;
        command.set_rcCat(KWS_RCC_UserEnteredFullPath);
        command.set_remoteExecutableName(ATTACHBACK_PATH);
        command.set_commandLineArgs(ProgramArguments());
        command.set_passSessionOnCommandLine(passSession);
        command.set_createConsoleWindow(0);
        command.set_nIgnoreClientAndVmName(ignoreClient);
        return command;
    }
    static std::string ProgramArguments()
    {
        // The started program reads the same registry root and instance as this process, as in
        // "--registry=<root> --instance=Instance001". Tests that set their own arguments replace
        // this text.
        return std::string("--registry=") + KWPI_Focus::getRegRoot() + " --instance=Instance001";
    }
};

// ---- Post message and library

TEST_F(RemoteAttachTest, PostMessageAndLibraryLeaveTheSessionAttachedUntilItDisconnects)
{
    // kind 2 is the posted message and kind 3 the library, the same values the session keeps in
    // m_attachKind after a successful attach. Each pass gets a fresh daemon and session, so each
    // sees exactly one connection and one disconnect.
    for (int kind : {2, 3}) {
        SCOPED_TRACE(kind);
        std::unique_ptr<CommsdPeer> peer = Commsd();
        std::unique_ptr<CKwNetwork> session = Session();
        const std::string host = DaemonHost(*peer);
        kwsPostMessageType posted{};
        posted.pmType = 4711;
        // A name of 256 characters keeps its terminating NUL; the record goes whole whatever the
        // names' lengths.
        kwsExecuteRemoteDllType library{};
        // The value-initialised record leaves every byte after the memset zero. That zero is the
        // terminating NUL the daemon later reports through libraryNameTerminated.
        memset(library.dllLibraryName, 'L', 256);
        strcpy(library.dllEntryPointName, "Entry");
        library.uniqueId = 0x0102030405060708ull;
        // timedOut starts true so that the check below shows the call cleared it.
        bool timedOut = true;
        CJyError error = kind == 2 ? session->Attach_RemotePostMessage(host.c_str(), &posted, "client1", kHangGuard,
                                                                       timedOut)
                                   : session->Attach_RemoteDLL(host.c_str(), &library, "client1", kHangGuard, timedOut);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(CKwNetwork::ATTACHED, session->m_state);
        EXPECT_EQ(kind, session->m_attachKind);
        EXPECT_EQ("client1", session->m_localClientName);

        // The explicit Disconnect moves the session from ATTACHED to CLOSED. The daemon then
        // counts one disconnect on its single, error-free connection.
        error = session->Disconnect(kHangGuard, timedOut);
        EXPECT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(CKwNetwork::CLOSED, session->m_state);
        std::vector<Accepted> records = peer->WaitForConnections(1);
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ("", records[0].error);
        EXPECT_EQ(1, peer->Disconnects());
        // The daemon's record of the request is read once its connection has been waited for.
        const RemoteOperation seen = Operation(*peer);
        if (kind == 2) {
            EXPECT_EQ(KWS_PM_ATTACH_POST_MESSAGE_REQ, seen.type);
            // The post-message body is four bytes on the wire and carries pmType.
            EXPECT_EQ(4u, seen.wireLength);
            EXPECT_EQ(4711, seen.pmType);
        } else {
            EXPECT_EQ(KWS_PM_ATTACH_REMOTE_DLL_REQ, seen.type);
            EXPECT_EQ(528u, seen.wireLength);
            EXPECT_EQ(std::string(256, 'L'), seen.dllLibraryName);
            EXPECT_TRUE(seen.libraryNameTerminated);
            EXPECT_EQ("Entry", seen.dllEntryPointName);
            EXPECT_TRUE(seen.uniqueId == 0x0102030405060708ull);
        }
    }
}

TEST_F(RemoteAttachTest, RefusedPostMessageAndLibraryDisconnectAndRecordTheirEvent)
{
    for (int kind : {2, 3}) {
        SCOPED_TRACE(kind);
        Switches switches;
        // With this switch the daemon refuses the request. The session then fails with 774 and
        // "Unexpected message".
        switches.refuseRemoteOperations = true;
        std::unique_ptr<CommsdPeer> peer = Commsd(switches);
        std::unique_ptr<CKwNetwork> session = Session();
        const std::string host = DaemonHost(*peer);
        kwsPostMessageType posted{};
        posted.pmType = 7;
        kwsExecuteRemoteDllType library{};
        strcpy(library.dllLibraryName, "libremote.so");
        strcpy(library.dllEntryPointName, "RunIt");
        bool timedOut = false;
        // A null local client name is accepted here.
        CJyError error = kind == 2 ? session->Attach_RemotePostMessage(host.c_str(), &posted, nullptr, kHangGuard,
                                                                       timedOut)
                                   : session->Attach_RemoteDLL(host.c_str(), &library, nullptr, kHangGuard, timedOut);
        ASSERT_TRUE(error.IsError());
        EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774)) << error.AsString();
        EXPECT_TRUE(Contains(error, "Unexpected message")) << error.AsString();
        // On refusal the session ends FAILED with no backend, unlike the INIT state that argument
        // errors leave.
        EXPECT_EQ(CKwNetwork::FAILED, session->m_state);
        EXPECT_EQ(nullptr, session->m_backend);
        // The expected event carries the record's own values. For the message these are the host
        // and pmType 7 under format "ssi"; for the library, the host, library and entry point
        // under "ssss". The text check below shows those values are really formatted in.
        const auto expected = kind == 2 ? Expected([&host](KwLastMsgContainer& event) {
            event.SetLastEvMsgContainer(0x0900002B, "ssi", "", host.c_str(), 7);
        })
                                        : Expected([&host](KwLastMsgContainer& event) {
                                              event.SetLastEvMsgContainer(0x0900002C, "ssss", "", host.c_str(),
                                                                          "libremote.so", "RunIt");
                                          });
        EXPECT_EQ(expected, Last(*session));
        EXPECT_NE(std::string::npos, Last(*session).second.find(kind == 2 ? "Pmtype=[7]" : "[libremote.so]"))
            << Last(*session).second;
        std::vector<Accepted> records = peer->WaitForConnections(1);
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ("", records[0].error) << "the session said goodbye after the refusal";
    }
}

// Argument errors return 87 before any connection. The state stays INIT, no backend exists, the
// local client name "changed" is not taken, and timedOut is cleared.
TEST_F(RemoteAttachTest, MissingHostOrRecordIsRefusedBeforeAnyConnection)
{
    struct Row {
        const char* what;
        bool host;
        int kind;
        const char* text;
        const char* argument;
    };
    // A well-formed mangled host, so the only fault in the rows that pass it is the missing
    // record.
    const std::string host = MangleHostName("127.0.0.1", "server1", 1, 0);
    kwsPostMessageType posted{};
    kwsExecuteRemoteDllType library{};
    // Every row passes null for the record. The two rows without a host therefore show that the
    // host is checked before the record.
    for (const Row& row : {Row{"no host, no message", false, 2, "Invalid remoteHost (NULL).", "Remote host"},
                           Row{"no host, no library", false, 3, "Invalid remoteHost (NULL).", "Remote host"},
                           Row{"no message", true, 2, "Post message argument passed is not valid.", "Post Message"},
                           Row{"no library", true, 3, "Remote DLL information passed is not valid.", "DLL object"}}) {
        SCOPED_TRACE(row.what);
        std::unique_ptr<CKwNetwork> session = Session();
        const char* given = row.host ? host.c_str() : nullptr;
        bool timedOut = true;
        CJyError error = row.kind == 2
                             ? session->Attach_RemotePostMessage(given, nullptr, "changed", kHangGuard, timedOut)
                             : session->Attach_RemoteDLL(given, nullptr, "changed", kHangGuard, timedOut);
        EXPECT_TRUE(FXErrorUtil::IsWin32(error, 87)) << error.AsString();
        EXPECT_TRUE(Contains(error, row.text)) << error.AsString();
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(CKwNetwork::INIT, session->m_state);
        EXPECT_EQ(nullptr, session->m_backend);
        EXPECT_EQ("", session->m_localClientName);
        // A missing host is recorded in the event as an empty string.
        const std::string eventHost = row.host ? host : "";
        const char* argument = row.argument;
        EXPECT_EQ(Expected([&eventHost, argument](KwLastMsgContainer& event) {
                      event.SetLastEvMsgContainer(0x0900000D, "sss", "", eventHost.c_str(), argument);
                  }),
                  Last(*session));
    }
    (void)posted;
    (void)library;
}

// ---- Remote command

// Without a connect-back to this session and without a connect-back service, no ports go out and
// this session is left as it was, in both forms of the request.
TEST_F(RemoteAttachTest, CommandWithoutConnectBackSendsNoPortsAndKeepsTheSession)
{
    // The local communications port is set here. Without connect-back the daemon still sees 0 for
    // it, while the connect-back service test sees 8400.
    SetNumber("Session", "nKWDPORT", 8400);
    // 4099 is above kXdrPeer and gets the typed request; kXdrPeer gets the XDR one. The type and
    // typed flag checked below follow from version > kXdrPeer.
    for (uint32_t version : {4099u, kXdrPeer}) {
        SCOPED_TRACE(version);
        Switches switches;
        // startNothing keeps the daemon from starting the program. The recorded pid is then -1.
        switches.startNothing = true;
        std::unique_ptr<CommsdPeer> peer = Commsd(switches, version);
        std::unique_ptr<CKwNetwork> session = Session();
        NNSession::kwsExecuteRemoteCommandType command = Command(0);
        command.set_commandLineArgs("first second");
        command.set_createConsoleWindow(1);
        bool timedOut = true;
        // An override and a local client name are given here to show they make no difference to
        // what is sent.
        CJyError error =
            session->Attach_RemoteCommand(DaemonHost(*peer).c_str(), &command, "elsewhere*client1", "client1",
                                          kHangGuard, timedOut);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_FALSE(timedOut);
        // The session stays INIT with no backend, even though attach kind 5 and the daemon's host
        // name were recorded. The daemon was reached over a temporary session that was then
        // closed.
        EXPECT_EQ(CKwNetwork::INIT, session->m_state);
        EXPECT_EQ(nullptr, session->m_backend);
        EXPECT_EQ(5, session->m_attachKind);
        EXPECT_EQ("127.0.0.1", session->m_remoteHostName);
        // The caller's request is written back with kNoPort in both ports, matching what was sent.
        EXPECT_EQ(kNoPort, command.get_ulPort());
        EXPECT_EQ(kNoPort, command.get_ulPort_v6());
        EXPECT_EQ("first second", command.get_commandLineArgs()) << "the caller's arguments stay as given";
        std::vector<Accepted> records = peer->WaitForConnections(1);
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ("", records[0].error) << "the temporary session was closed";
        const RemoteOperation seen = Operation(*peer);
        EXPECT_EQ(version > kXdrPeer ? 0x09000111u : 0x0900050Cu, seen.type);
        EXPECT_EQ(version > kXdrPeer, seen.typed);
        // The client part of the daemon's host name; the override is ignored without connect-back.
        EXPECT_EQ("first second -cn server1", seen.arguments);
        EXPECT_EQ(kNoPort, seen.ulPort);
        EXPECT_EQ(kNoPort, seen.ulPort_v6);
        EXPECT_EQ(0u, seen.ulLocalKwdPort);
        EXPECT_EQ(KWS_RCC_UserEnteredFullPath, seen.rcCat);
        EXPECT_EQ(1, seen.createConsoleWindow);
        EXPECT_EQ(-1, seen.pid);
    }
}

// A connect-back service known locally: its ports are sent and written into the caller's request,
// with this host's communications port; nIgnoreClientAndVmName 1 leaves the arguments alone.
TEST_F(RemoteAttachTest, CommandPassesTheLocalPortsOfItsConnectBackService)
{
    SetNumber("Session", "nKWDPORT", 8400);
    // Ports 0 ask Listen for free ports, and it writes the ones taken back into servicePort. The
    // nonzero check confirms that before the service's name is used.
    CKwNetwork service;
    CSessionPort servicePort(0, 0);
    ASSERT_FALSE(service.Listen("ConnectBackSvc", servicePort, 1).IsError());
    ASSERT_NE(0u, servicePort.ipv4Port);

    Switches switches;
    switches.startNothing = true;
    std::unique_ptr<CommsdPeer> peer = Commsd(switches);
    std::unique_ptr<CKwNetwork> session = Session();
    // No session passing and ignoreClient 1: the ports come only from the named service, and the
    // arguments are not extended.
    NNSession::kwsExecuteRemoteCommandType command = Command(0, 1);
    command.set_commandLineArgs("as given");
    command.set_connectBackServiceName("ConnectBackSvc");
    bool timedOut = false;
    CJyError error =
        session->Attach_RemoteCommand(DaemonHost(*peer).c_str(), &command, nullptr, nullptr, kHangGuard, timedOut);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(CKwNetwork::INIT, session->m_state);
    // Both of the service's ports are written into the caller's request as well as sent.
    EXPECT_EQ(servicePort.ipv4Port, command.get_ulPort());
    EXPECT_EQ(servicePort.ipv6Port, command.get_ulPort_v6());
    peer->WaitForConnections(1);
    const RemoteOperation seen = Operation(*peer);
    EXPECT_EQ(servicePort.ipv4Port, seen.ulPort);
    EXPECT_EQ(servicePort.ipv6Port, seen.ulPort_v6);
    // Here the local communications port set above goes out with the ports.
    EXPECT_EQ(8400u, seen.ulLocalKwdPort);
    EXPECT_EQ("as given", seen.arguments);
}

// The host override goes to a program that connects back only when the instance allows it; a
// refused command then aborts the listening, records its event and leaves the session FAILED.
TEST_F(RemoteAttachTest, RefusedConnectBackCommandShowsTheOverrideRuleAndFails)
{
    struct Row {
        const char* what;
        bool allow;
        const char* arguments;
    };
    for (const Row& row : {Row{"override refused", false, "x -cn server1"},
                           Row{"override allowed", true, "x -cn server1 kwshost:127.0.0.1*client1 "}}) {
        SCOPED_TRACE(row.what);
        // Each row sets the instance's override permission before its own attach.
        SetNumber("Session", "nALLOWKWSHOSTOVERRIDE", row.allow ? 1 : 0);
        Switches switches;
        switches.refuseRemoteOperations = true;
        std::unique_ptr<CommsdPeer> peer = Commsd(switches);
        std::unique_ptr<CKwNetwork> session = Session();
        // passSession 1 makes the session listen before sending. A port is therefore written into
        // the request even though the daemon then refuses.
        NNSession::kwsExecuteRemoteCommandType command = Command(1);
        command.set_commandLineArgs("x");
        const std::string host = DaemonHost(*peer);
        // Captures debug lines for this row only. The AttachRemoteCommandOf lines decide which of
        // the two override notices appeared.
        CapturingDebugLog log(10);
        bool timedOut = false;
        CJyError error = session->Attach_RemoteCommand(host.c_str(), &command, "127.0.0.1*client1", "client1",
                                                       kHangGuard, timedOut);
        ASSERT_TRUE(error.IsError());
        EXPECT_TRUE(Contains(error, "Unexpected message")) << error.AsString();
        EXPECT_EQ(CKwNetwork::FAILED, session->m_state);
        EXPECT_EQ(nullptr, session->m_backend) << "the listening ended";
        EXPECT_NE(kNoPort, command.get_ulPort()) << "the listening port was written into the request";
        EXPECT_NE(0u, command.get_ulPort());
        // The event holds the caller's arguments "x", not the extended text the daemon received.
        EXPECT_EQ(Expected([&host](KwLastMsgContainer& event) {
                      event.SetLastEvMsgContainer(0x0900002D, "ssss", "", host.c_str(), ATTACHBACK_PATH, "x");
                  }),
                  Last(*session));
        const std::vector<std::string> lines = LinesOf(log, "AttachRemoteCommandOf");
        const std::string refusal = "Local host override was requested but is not allowed. Skipping.";
        const std::string allowed = "Overriding local host with [127.0.0.1*client1].";
        // Exactly one of the two notices appears per row, never both.
        EXPECT_EQ(row.allow ? 0 : 1, std::count(lines.begin(), lines.end(), refusal));
        EXPECT_EQ(row.allow ? 1 : 0, std::count(lines.begin(), lines.end(), allowed));
        peer->WaitForConnections(1);
        const RemoteOperation seen = Operation(*peer);
        EXPECT_EQ(row.arguments, seen.arguments);
        // The ports sent equal those written back into the request.
        EXPECT_EQ(command.get_ulPort(), seen.ulPort);
        EXPECT_EQ(command.get_ulPort_v6(), seen.ulPort_v6);
    }
}

TEST_F(RemoteAttachTest, CommandArgumentErrorsComeFirst)
{
    std::unique_ptr<CKwNetwork> session = Session();
    bool timedOut = true;
    // The command is checked first: with both host and command null, the error is 774 about the
    // command, not 87 about the host.
    CJyError error = session->Attach_RemoteCommand(nullptr, nullptr, nullptr, nullptr, kHangGuard, timedOut);
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774)) << error.AsString();
    EXPECT_TRUE(Contains(error, "Invalid remote command is passed.")) << error.AsString();
    NNSession::kwsExecuteRemoteCommandType command = Command(0);
    // A null host and an empty host both give 87 and leave the session INIT.
    for (const char* host : {static_cast<const char*>(nullptr), ""}) {
        error = session->Attach_RemoteCommand(host, &command, nullptr, nullptr, kHangGuard, timedOut);
        EXPECT_TRUE(FXErrorUtil::IsWin32(error, 87)) << error.AsString();
        EXPECT_TRUE(Contains(error, "Remote Hostname passed is not valid.")) << error.AsString();
        EXPECT_EQ(CKwNetwork::INIT, session->m_state);
    }
    // A plain address that is not in mangled form passes the argument checks but fails later. It
    // leaves the session FAILED rather than INIT.
    error = session->Attach_RemoteCommand("127.0.0.1", &command, nullptr, nullptr, kHangGuard, timedOut);
    EXPECT_TRUE(Contains(error, "Invalid mangled host name:[127.0.0.1]")) << error.AsString();
    EXPECT_EQ(CKwNetwork::FAILED, session->m_state);
}

// The as-user request goes typed with its account to a typed peer, and without it (and with a
// line saying so) to one without typed messages.
TEST_F(RemoteAttachTest, AsUserCommandSendsTheAccountOnlyInTheTypedForm)
{
    // Each pass uses a fresh daemon: 4099 gets the typed as-user request, kXdrPeer the plain XDR
    // command.
    for (uint32_t version : {4099u, kXdrPeer}) {
        SCOPED_TRACE(version);
        Switches switches;
        switches.startNothing = true;
        std::unique_ptr<CommsdPeer> peer = Commsd(switches, version);
        std::unique_ptr<CKwNetwork> session = Session();
        NNSession::kwsExecuteRemoteCommandTypeAsUser command;
        command.set_remoteExecutableName("/bin/prog");
        command.set_commandLineArgs("a");
        // ignoreClient 1 keeps the arguments at "a", which the wire length below depends on.
        command.set_nIgnoreClientAndVmName(1);
        command.set_username("operator");
        command.set_domain("local");
        command.set_password("pw");
        CapturingDebugLog log(0);
        bool timedOut = false;
        CJyError error = session->Attach_RemoteCommandAsUser(DaemonHost(*peer).c_str(), &command, nullptr, nullptr,
                                                             kHangGuard, timedOut);
        // Waiting on the daemon comes before the assert on error. Its connection is therefore
        // collected and checked even when the call failed.
        std::vector<Accepted> records = peer->WaitForConnections(1);
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ("", records[0].error);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        const std::vector<std::string> lines = LinesOf(log, "AttachRemoteCommandOf");
        const std::string notice = "Process : [/bin/prog] will be launched without impersonation.";
        const RemoteOperation seen = Operation(*peer);
        if (version > kXdrPeer) {
            EXPECT_EQ(0x09A61447u, seen.type);
            EXPECT_EQ("local", seen.domain);
            EXPECT_EQ("operator", seen.username);
            EXPECT_EQ("pw", seen.password);
            EXPECT_EQ(0, std::count(lines.begin(), lines.end(), notice));
        } else {
            EXPECT_EQ(0x0900050Cu, seen.type);
            // rcCat, the two texts with their lengths and padding, two ints and two ports: no
            // account follows.
            EXPECT_EQ(4u + (4 + 12) + (4 + 4) + 16, seen.wireLength);
            // Only this form logs, exactly once, the notice that the program starts without
            // impersonation.
            EXPECT_EQ(1, std::count(lines.begin(), lines.end(), notice));
        }
    }
}

// ---- The program that connects back

// The started program attaches back: this session ends attached to it and one message passes
// each way; its arguments carry the override before the daemon's own "kwshost:".
TEST_F(RemoteAttachTest, StartedProgramAttachesBackToThisSession)
{
    // The override is allowed for the whole test so that it appears in the started program's
    // arguments.
    SetNumber("Session", "nALLOWKWSHOSTOVERRIDE", 1);
    for (uint32_t version : {4099u, kXdrPeer}) {
        SCOPED_TRACE(version);
        // Default switches let the daemon start the program, which then attaches back to this
        // session.
        std::unique_ptr<CommsdPeer> peer = Commsd(Switches(), version);
        std::unique_ptr<CKwNetwork> session = Session();
        NNSession::kwsExecuteRemoteCommandType command = Command(1);
        // Mangled from the same parts the daemon uses for its own host. The started arguments at
        // indices 4 and 5 therefore hold the same text behind separate "kwshost:" prefixes.
        const std::string override = MangleHostName("127.0.0.1", "client1", 0, 0);
        bool timedOut = false;
        CJyError error = session->Attach_RemoteCommand(DaemonHost(*peer).c_str(), &command, override.c_str(),
                                                       "client1", kHangGuard, timedOut);
        // started refers into seen, a local copy, so it stays valid for the rest of the pass.
        const RemoteOperation seen = Operation(*peer);
        const std::vector<std::string>& started = seen.started;
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(CKwNetwork::ATTACHED, session->m_state);
        EXPECT_EQ("server1", session->m_remoteClientName) << "the program attached under the client name it was given";

        // The program's first message is a port request naming the service "attachback". It is
        // freed before this session sends its own port request back.
        unsigned long type = 0;
        kwsDatabuf_v2 body;
        error = session->ReceiveXDRMessage(&type, &body, nullptr, 0, kHangGuard, timedOut);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        ASSERT_EQ(KWS_PM_ATTACH_REMOTE_PORT_REQ, type);
        EXPECT_STREQ("attachback", reinterpret_cast<const kwsRemotePortType*>(body.getDataBuffer())->serviceName);
        (void)session->FreeReceivedMessage(static_cast<uint32_t>(type), &body);
        ASSERT_FALSE(SendPortRequest(*session, "caller").IsError());
        Accepted record;
        // The program's disconnect is answered. The program must then exit with status 0 before
        // the daemon's connection is waited for.
        error = sessionpeer::ReplyDisconnect()(*session, record);
        EXPECT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(0, commsdpeer::WaitForProgram(seen.pid));
        peer->WaitForConnections(1);

        // Of the seven arguments, the last five are checked: "-cn" and "server1", the override,
        // the daemon's own host, and the request's ports as kwsport:v4:v6.
        ASSERT_EQ(7u, started.size());
        EXPECT_EQ("-cn", started[2]);
        EXPECT_EQ("server1", started[3]);
        EXPECT_EQ("kwshost:" + override, started[4]);
        EXPECT_EQ("kwshost:" + MangleHostName("127.0.0.1", "client1", 0, 0), started[5]);
        EXPECT_EQ("kwsport:" + std::to_string(command.get_ulPort()) + ":" + std::to_string(command.get_ulPort_v6()),
                  started[6]);
    }
}

// A program that never connects: the accept times out, the listening is aborted and the
// command's event recorded.
TEST_F(RemoteAttachTest, ProgramThatNeverConnectsFailsTheCommand)
{
    // With startNothing no program will ever connect back.
    Switches switches;
    switches.startNothing = true;
    std::unique_ptr<CommsdPeer> peer = Commsd(switches);
    std::unique_ptr<CKwNetwork> session = Session();
    NNSession::kwsExecuteRemoteCommandType command = Command(1);
    command.set_commandLineArgs("never");
    const std::string host = DaemonHost(*peer);
    // Long enough for the attach to the daemon on a loaded machine; the accept waits it out.
    bool timedOut = false;
    CJyError error = session->Attach_RemoteCommand(host.c_str(), &command, nullptr, nullptr, 15, timedOut);
    ASSERT_TRUE(error.IsError());
    // The accept's timeout sets timedOut. The listening is gone afterwards, leaving the session
    // FAILED with no backend.
    EXPECT_TRUE(timedOut) << error.AsString();
    EXPECT_EQ(CKwNetwork::FAILED, session->m_state);
    EXPECT_EQ(nullptr, session->m_backend);
    EXPECT_EQ(Expected([&host](KwLastMsgContainer& event) {
                  event.SetLastEvMsgContainer(0x0900002D, "ssss", "", host.c_str(), ATTACHBACK_PATH, "never");
              }),
              Last(*session));
    // The daemon's connection still ended without error.
    std::vector<Accepted> records = peer->WaitForConnections(1);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("", records[0].error);
}

// ---- Reading the command line

TEST_F(RemoteAttachTest, BadCommandLinesNameWhatWasSeen)
{
    // description lists each argument the parser looked at as "Argument: (x)\n", without the
    // program name. host and port name the matching arguments and are empty when there are none.
    struct Row {
        std::vector<std::string> arguments;
        std::string description;
        std::string host;
        std::string port;
    };
    // Each row is bad for its own reason. They are no arguments at all, an empty host after
    // "kwshost:", an empty port after "kwsport:", and a host hidden as the name after "-cn".
    const std::vector<Row> rows = {
        {{}, "", "", ""},
        {{"kwshost:", "kwsport:1:2"}, "Argument: (kwshost:)\nArgument: (kwsport:1:2)\n", "kwshost:", "kwsport:1:2"},
        {{"kwshost:h*c", "other", "kwsport:"}, "Argument: (kwshost:h*c)\nArgument: (other)\nArgument: (kwsport:)\n",
         "kwshost:h*c", "kwsport:"},
        // The argument after "-cn" is a client name, never a host or port.
        {{"-cn", "kwshost:h*c", "kwsport:1:2"}, "Argument: (-cn)\nArgument: (kwsport:1:2)\n", "", "kwsport:1:2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.description);
        ArgumentVector arguments(row.arguments);
        CKwNetwork session;
        bool timedOut = true;
        // Bad command lines fail with 87 before any connection, leaving the session INIT.
        CJyError error = session.AttachBackToCaller(arguments.argc(), arguments.argv(), timedOut);
        EXPECT_TRUE(FXErrorUtil::IsWin32(error, 87)) << error.AsString();
        EXPECT_TRUE(Contains(error, "Bad command line: [" + row.description + "]. Host argument:[" + row.host +
                                        "], Port argument:[" + row.port + "]"))
            << error.AsString();
        EXPECT_EQ(CKwNetwork::INIT, session.m_state);
    }
}

// Which host, port and client name the attach takes; a port nobody listens on shows the numbers
// read in the session's remote port.
TEST_F(RemoteAttachTest, CommandLinePicksFirstHostLastPortAndTheNameAfterMinusCn)
{
    // The peer's port is taken and the peer closed, leaving a port with no listener. Each attach
    // in the first loop therefore fails after the command line has been read.
    std::unique_ptr<SessionPeer> gone = Peer({});
    const uint32_t dead = gone->Port().ipv4Port;
    gone.reset();
    const std::string host = "kwshost:" + PeerHost();
    const std::string deadPort = std::to_string(dead);
    struct Row {
        const char* what;
        std::vector<std::string> arguments;
        uint32_t v4;
        uint32_t v6;
    };
    // "kwsport:N" sets only the IPv4 port. 70000 is above the port range and -5 is negative, and
    // both read as 0. Of several kwsport arguments, the last one wins.
    const std::vector<Row> rows = {
        {"one number", {host, "kwsport:" + deadPort}, dead, 0},
        {"v4 above the range", {host, "kwsport:70000:" + deadPort}, 0, dead},
        {"negative stays 0", {host, "kwsport:-5:" + deadPort}, 0, dead},
        {"last port counts", {host, "kwsport:1:1", "kwsport:" + deadPort + ":" + deadPort}, dead, dead},
    };
    // This process connects over IPv4, as the instance's settings make its first debug log fix
    // it; an earlier test of the program may have left the preference unset.
    JYLNK_ResetFamilyPreferenceForTesting();
    JYLNK_SetFamilyPreference(AF_INET);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ArgumentVector arguments(row.arguments);
        CKwNetwork session;
        session.m_bypassFirewall = true;
        bool timedOut = true;
        CJyError error = session.AttachBackToCaller(arguments.argc(), arguments.argv(), timedOut);
        EXPECT_TRUE(error.IsError());
        // With IPv4 port 0 the attach stops at the port check and names the port as read. For the
        // 70000 row that is 0 and the dead port.
        if (row.v4 == 0) {
            // Only an IPv6 number is no port for this process's IPv4 connections.
            EXPECT_TRUE(Contains(error, "Port passed is not valid. [" + CSessionPort(row.v4, row.v6).ToString() + "]."))
                << error.AsString();
            continue;
        }
        // The connection fails, but the session keeps the port and host it read.
        EXPECT_EQ(row.v4, session.m_remotePort.ipv4Port);
        EXPECT_EQ(row.v6, session.m_remotePort.ipv6Port);
        EXPECT_EQ("127.0.0.1", session.m_remoteHostName);
    }

    struct Attach {
        const char* what;
        std::vector<std::string> arguments;
        std::string client;
    };
    // "-cnX" takes "other" as the client name, and the first kwshost wins over "kwshost:bad". A
    // trailing "-cn" has no name after it, so the attach presents client1 instead.
    const std::vector<Attach> attaches = {
        {"first host counts, -cnX takes the next name", {"-cnX", "other", "kwshost:" + PeerHost(), "kwshost:bad"},
         "other"},
        {"a trailing -cn gives no name", {"kwshost:" + PeerHost(), "-cn"}, "client1"},
    };
    for (const Attach& attach : attaches) {
        SCOPED_TRACE(attach.what);
        std::shared_ptr<ServerSeen> seen = std::make_shared<ServerSeen>();
        std::unique_ptr<SessionPeer> peer = Peer({TlsServer(TlsScript(), seen)});
        std::vector<std::string> given = attach.arguments;
        // The live port goes at the end for the first row and before the last element for the
        // second. The second row then reads {host, kwsport, "-cn"}, keeping "-cn" trailing.
        given.insert(given.end() - (attach.client == "other" ? 0 : 1),
                     "kwsport:" + std::to_string(peer->Port().ipv4Port) + ":" + std::to_string(peer->Port().ipv6Port));
        ArgumentVector arguments(given);
        CKwNetwork session;
        session.m_bypassFirewall = true;
        bool timedOut = true;
        CJyError error = session.AttachBackToCaller(arguments.argc(), arguments.argv(), timedOut);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(CKwNetwork::ATTACHED, session.m_state);
        peer->WaitForConnections(1);
        // The TLS server records the client name that the attach presented.
        EXPECT_EQ(attach.client, seen->params["clnt_cname"]);
        // Reset releases the attached session before the next row's peer is made.
        session.Reset();
    }
}

}  // namespace remote_attach_test
