// The asynchronous remote library and command attaches through the driver against the
// communications daemon peer: the library confirmed or refused, a command with or without a
// connect-back (the started program is tests/peers/attachback, whose attach back this session
// answers through ReplyAttachAsync), a program that never connects, and the phases that do
// nothing.
#include <memory>
#include <string>
#include <vector>

#include "common/CapturingDebugLog.h"
#include "config/KWPI_Focus.h"
#include "peers/commsd/CommsdPeer.h"
#include "session/AsyncStepFixture.h"
#include "session/KwnSocketCreator.h"
#include "session/RouterFixture.h"
#include "session/kwsExecuteRemoteCommand.h"

namespace {

using namespace asynctest;
using commsdpeer::CommsdPeer;
using commsdpeer::RemoteOperation;
using commsdpeer::Switches;
typedef StepRouter::Script::EntryKind EntryKind;

constexpr uint32_t KWS_SC_ATTACHEXECERROR = 0x0900002D;

std::string Describe(const std::vector<StepRouter::Event>& events)
{
    std::string text;
    for (const StepRouter::Event& event : events)
        text += event.name + (event.failed ? " FAILED: " + event.error : "") + "\n";
    return text;
}

const StepRouter::Event* Find(const std::vector<StepRouter::Event>& events, const std::string& name)
{
    for (const StepRouter::Event& event : events)
        if (event.name == name)
            return &event;
    return nullptr;
}

int PhaseOf(CKwNetwork& session)
{
    IOContextHold hold(session.m_ioContext);
    return session.m_ioContext->nStep;
}

OPERATION_MODE ModeOf(CKwNetwork& session)
{
    IOContextHold hold(session.m_ioContext);
    return session.m_ioContext->eMode;
}

class AsyncRemoteAttachTest : public AsyncStepTest {
protected:
    void SetUp() override
    {
        AsyncStepTest::SetUp();
        PutStore();
        m_router.SetDriver(m_driver.get());
    }

    static std::unique_ptr<CommsdPeer> Commsd(Switches switches = Switches())
    {
        std::unique_ptr<CommsdPeer> daemon(new CommsdPeer());
        daemon->SetSwitches(switches);
        CJyError error = daemon->Start();
        EXPECT_FALSE(error.IsError()) << error.AsString();
        return daemon;
    }
    static std::string DaemonHost(const CommsdPeer& daemon)
    {
        return MangleHostName("127.0.0.1", "server1", static_cast<int>(daemon.Port()), 0);
    }
    static kwsExecuteRemoteDllType Library()
    {
        kwsExecuteRemoteDllType dll{};
        strcpy(dll.dllLibraryName, "libremote.so");
        strcpy(dll.dllEntryPointName, "RemoteEntry");
        dll.uniqueId = 0x0102030405060708ull;
        return dll;
    }
    static NNSession::kwsExecuteRemoteCommandType Command(int passSession, const std::string& arguments)
    {
        NNSession::kwsExecuteRemoteCommandType command;
        command.set_rcCat(KWS_RCC_UserEnteredFullPath);
        command.set_remoteExecutableName(ATTACHBACK_PATH);
        command.set_commandLineArgs(arguments);
        command.set_passSessionOnCommandLine(passSession);
        command.set_createConsoleWindow(0);
        command.set_nIgnoreClientAndVmName(0);
        return command;
    }
    static std::string ProgramArguments()
    {
        return std::string("--registry=") + KWPI_Focus::getRegRoot() + " --instance=Instance001";
    }

    // A client whose completions go to entry (given the driver's connect callback and data);
    // Start calls it in phase 0 with the back-ends of the driver.
    typedef std::function<CJyError(CKwNetwork&, connectCallBack, void*, unsigned long)> Entry;
    CKwNetwork& RemoteClient(EntryKind kind, Entry call)
    {
        StepRouter::Script script;
        script.entryKind = kind;
        AsyncDriver* driver = m_driver.get();
        script.entry = [driver, call](CKwNetwork& session, unsigned long type, kwsDatabuf_v2*, NNMessageBase*) {
            const KwnSocketCreator previous = KwnSetSocketCreatorForTest(&MakeDriven);
            CJyError error = call(session, &AsyncDriver::ConnectDone, driver->ConnectData(session), type);
            KwnSetSocketCreatorForTest(previous);
            return error;
        };
        m_start = script.entry;
        return AsyncClient(CSessionPort(), script);
    }
    CJyError Start(CKwNetwork& client) { return m_start(client, 0, nullptr, nullptr); }

    std::function<CJyError(CKwNetwork&, unsigned long, kwsDatabuf_v2*, NNMessageBase*)> m_start;
};

// The library's request goes after the attach; KWS_PM_ATTACH_SUCCESS leaves the session attached
// with attach kind 3, a refusal names the type without aborting.
TEST_F(AsyncRemoteAttachTest, TheLibraryIsConfirmedOrRefused)
{
    Drive();
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse);
        Switches switches;
        switches.refuseRemoteOperations = refuse;
        std::unique_ptr<CommsdPeer> daemon = Commsd(switches);
        const std::string host = DaemonHost(*daemon);
        kwsExecuteRemoteDllType dll = Library();
        CKwNetwork& client = RemoteClient(EntryKind::Library, [host, &dll](CKwNetwork& session, connectCallBack callback,
                                                                           void* data, unsigned long type) {
            return session.AsyncAttach_RemoteDLL(host.c_str(), &dll, "client1", callback, data, kHangGuard, type,
                                                 nullptr, nullptr);
        });
        CJyError error = Start(client);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        // The caller's record may go: the attach keeps its own copy.
        memset(&dll, 0, sizeof dll);
        ASSERT_TRUE(m_router.WaitFor(client, "entry:9")) << Describe(m_router.Events(client));
        const StepRouter::Event* answer = Find(m_router.Events(client), "entry:9");
        const RemoteOperation seen = daemon->RemoteOperations().at(0);
        EXPECT_EQ(KWS_PM_ATTACH_REMOTE_DLL_REQ, seen.type);
        EXPECT_EQ(528u, seen.wireLength);
        EXPECT_EQ("libremote.so", seen.dllLibraryName);
        EXPECT_EQ("RemoteEntry", seen.dllEntryPointName);
        EXPECT_EQ(0x0102030405060708ull, seen.uniqueId);
        EXPECT_EQ(3, client.m_attachKind);
        EXPECT_EQ(CKwNetwork::ATTACHED, client.m_state) << "a refusal does not abort";
        EXPECT_NE(nullptr, client.m_backend);
        if (!refuse) {
            EXPECT_FALSE(answer->failed) << answer->error;
            EXPECT_EQ(15, PhaseOf(client));
            EXPECT_EQ(KWN_OPMODE_ATTACHED, ModeOf(client));
        } else {
            EXPECT_TRUE(answer->failed);
            EXPECT_NE(std::string::npos,
                      answer->error.find("Unexpected message received from KWD. Expected:KWS_PM_ATTACH_SUCCESS "
                                         "Received:[" +
                                         std::to_string(0x0900010A) + ":" + KWS_PRIM_STRING(0x0900010A) + "]"))
                << answer->error;
            EXPECT_EQ(9, PhaseOf(client));
        }
        // The daemon waits for this session's end.
        (void)client.m_backend->Disconnect();
    }
}

// A command refused by the service records the caller's program and arguments as given; one
// confirmed without a connect-back ends with the session aborted with errnum 0.
TEST_F(AsyncRemoteAttachTest, ACommandWithoutConnectBackIsConfirmedOrRefused)
{
    Drive();
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse);
        Switches switches;
        switches.refuseRemoteOperations = refuse;
        switches.startNothing = true;
        std::unique_ptr<CommsdPeer> daemon = Commsd(switches);
        const std::string host = DaemonHost(*daemon);
        NNSession::kwsExecuteRemoteCommandType command = Command(0, "given args");
        CKwNetwork& client = RemoteClient(EntryKind::Command, [host, &command](CKwNetwork& session,
                                                                               connectCallBack callback, void* data,
                                                                               unsigned long type) {
            return session.AsyncAttach_RemoteCommand(host.c_str(), &command, nullptr, nullptr, callback, data,
                                                     kHangGuard, type, nullptr, nullptr);
        });
        ASSERT_FALSE(Start(client).IsError());
        ASSERT_TRUE(m_router.WaitFor(client, "entry:4")) << Describe(m_router.Events(client));
        const StepRouter::Event* answer = Find(m_router.Events(client), "entry:4");
        const RemoteOperation seen = daemon->RemoteOperations().at(0);
        EXPECT_EQ("given args -cn server1", seen.arguments);
        EXPECT_EQ(0xFFFFFFFFu, seen.ulPort);
        EXPECT_EQ("given args", command.get_commandLineArgs()) << "the caller's request is not written";
        if (refuse) {
            EXPECT_TRUE(answer->failed);
            EXPECT_NE(std::string::npos, answer->error.find("was not started")) << answer->error;
            CKwNetwork expected;
            expected.m_lastEvent.SetLastEvMsgContainer(KWS_SC_ATTACHEXECERROR, "ssss", "", host.c_str(),
                                                       ATTACHBACK_PATH, "given args");
            unsigned long id = 0;
            std::string text;
            std::string wanted;
            (void)expected.GetLastErrorGenericText(&id, wanted, 0);
            (void)client.GetLastErrorGenericText(&id, text, 0);
            EXPECT_EQ(wanted, text);
            EXPECT_EQ(CKwNetwork::ATTACHED, client.m_state) << "the session stays connected";
            ASSERT_NE(nullptr, client.m_backend);
            (void)client.m_backend->Disconnect();
        } else {
            EXPECT_FALSE(answer->failed) << answer->error;
            EXPECT_EQ(15, PhaseOf(client));
            EXPECT_EQ(KWN_OPMODE_ATTACHED, ModeOf(client));
            EXPECT_EQ(CKwNetwork::CLOSED, client.m_state);
            EXPECT_EQ(5, client.m_attachKind);
        }
    }
}

// With a connect-back the program's connection is accepted into this session and the driver
// answers its attach through ReplyAttachAsync.
TEST_F(AsyncRemoteAttachTest, AProgramThatConnectsBackIsServedOnThisSession)
{
    Drive();
    std::unique_ptr<CommsdPeer> daemon = Commsd();
    const std::string host = DaemonHost(*daemon);
    NNSession::kwsExecuteRemoteCommandType command = Command(1, ProgramArguments());
    CKwNetwork& client = RemoteClient(EntryKind::Command, [host, &command](CKwNetwork& session,
                                                                           connectCallBack callback, void* data,
                                                                           unsigned long type) {
        return session.AsyncAttach_RemoteCommand(host.c_str(), &command, nullptr, "client1", callback, data,
                                                 kHangGuard, type, nullptr, nullptr);
    });
    ASSERT_FALSE(Start(client).IsError());
    const bool served = m_router.WaitFor(client, "reply-attached");
    m_driver->Stop();
    ASSERT_TRUE(served) << Describe(m_router.Events(client));
    const RemoteOperation seen = daemon->RemoteOperations().at(0);
    EXPECT_TRUE(Find(m_router.Events(client), "serve-accepted") != nullptr);
    ASSERT_EQ(CKwNetwork::ATTACHED, client.m_state) << Describe(m_router.Events(client));
    EXPECT_EQ(10, PhaseOf(client));
    EXPECT_EQ("server1", client.m_remoteClientName) << "the program attached under the client name it was given";
    for (const StepRouter::Event& event : m_router.Events(client))
        EXPECT_FALSE(event.failed) << event.name << ": " << event.error;

    // The program's one message and disconnect, answered on a blocking back-end over the same
    // socket.
    CSessionConnectionSocket* driven = dynamic_cast<CSessionConnectionSocket*>(client.m_backend);
    ASSERT_NE(nullptr, driven);
    CJySocket socket = driven->GetConnectedSocket();
    driven->Clear();
    delete driven;
    CSessionConnectionSocket* plain = new CSessionConnectionSocket();
    plain->SetConnectedSocket(socket);
    client.m_backend = plain;
    client.m_ioContext = nullptr;
    bool timedOut = false;
    unsigned long type = 0;
    kwsDatabuf_v2 body;
    CJyError error = client.ReceiveXDRMessage(&type, &body, nullptr, 0, kHangGuard, timedOut);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(KWS_PM_ATTACH_REMOTE_PORT_REQ, type);
    (void)client.FreeReceivedMessage(static_cast<uint32_t>(type), &body);
    ASSERT_FALSE(authtest::SendPortRequest(client, "caller").IsError());
    sessionpeer::Accepted record;
    error = sessionpeer::ReplyDisconnect()(client, record);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(0, commsdpeer::WaitForProgram(seen.pid));
    daemon->WaitForConnections(1);
}

// A program that never connects: the accept fails after the saved time-out, the session is aborted
// and then disconnected, whose failure is only logged.
TEST_F(AsyncRemoteAttachTest, AProgramThatNeverConnectsFailsTheAccept)
{
    Drive();
    Switches switches;
    switches.startNothing = true;
    std::unique_ptr<CommsdPeer> daemon = Commsd(switches);
    const std::string host = DaemonHost(*daemon);
    NNSession::kwsExecuteRemoteCommandType command = Command(1, "never");
    CapturingDebugLog log(1);
    // Long enough for the attach to the daemon on a loaded machine; the accept waits it out.
    CKwNetwork& client = RemoteClient(EntryKind::Command, [host, &command](CKwNetwork& session,
                                                                           connectCallBack callback, void* data,
                                                                           unsigned long type) {
        return session.AsyncAttach_RemoteCommand(host.c_str(), &command, nullptr, nullptr, callback, data, 15, type,
                                                 nullptr, nullptr);
    });
    ASSERT_FALSE(Start(client).IsError());
    ASSERT_TRUE(m_router.WaitFor(client, "entry:4")) << Describe(m_router.Events(client));
    const StepRouter::Event* answer = Find(m_router.Events(client), "entry:4");
    EXPECT_TRUE(answer->failed);
    EXPECT_EQ(nullptr, client.m_backend);
    EXPECT_NE(CKwNetwork::ATTACHED, client.m_state);
    EXPECT_TRUE(kwtest::SawLine(log, "Disconnect failed : [")) << "the disconnect of a session left without one";
    daemon->WaitForConnections(1);
}

// Without a context, or in a phase without work, nothing happens; missing records are refused.
TEST_F(AsyncRemoteAttachTest, PhasesWithoutWorkAndMissingArguments)
{
    CKwNetwork session;
    kwsExecuteRemoteDllType dll = Library();
    NNSession::kwsExecuteRemoteCommandType command = Command(0, "x");
    EXPECT_NE(std::string::npos, session.AsyncAttach_RemoteDLL("h*c*1", &dll, nullptr, nullptr, nullptr, 30, 0,
                                                               nullptr, nullptr)
                                     .AsString()
                                     .find("Overlapped arguments are empty"));
    IOContext context;
    session.m_ioContext = &context;
    for (int phase : {15, 99, 1}) {
        SCOPED_TRACE(phase);
        context.nStep = phase;
        EXPECT_FALSE(session.AsyncAttach_RemoteDLL("h*c*1", &dll, nullptr, nullptr, nullptr, 30, KWS_PM_ATTACH_SUCCESS,
                                                   nullptr, nullptr)
                         .IsError());
        EXPECT_FALSE(session.AsyncAttach_RemoteCommand("h*c*1", &command, nullptr, nullptr, nullptr, nullptr, 30,
                                                       KWS_PM_ATTACH_SUCCESS, nullptr, nullptr)
                         .IsError());
        EXPECT_EQ(phase, context.nStep);
        EXPECT_EQ(CKwNetwork::INIT, session.m_state);
        EXPECT_EQ(nullptr, session.m_cacheVars);
    }
    context.nStep = 0;
    EXPECT_NE(std::string::npos, session.AsyncAttach_RemoteDLL("h*c*1", nullptr, nullptr, nullptr, nullptr, 30, 0,
                                                               nullptr, nullptr)
                                     .AsString()
                                     .find("DLL information is missed."));
    EXPECT_NE(std::string::npos, session.AsyncAttach_RemoteCommand("h*c*1", nullptr, nullptr, nullptr, nullptr,
                                                                   nullptr, 30, 0, nullptr, nullptr)
                                     .AsString()
                                     .find("Invalid remote command is passed."));
    context.nStep = 2;
    EXPECT_NE(std::string::npos, session.AsyncAttach_RemoteDLL("h*c*1", &dll, nullptr, nullptr, nullptr, 30, 0,
                                                               nullptr, nullptr)
                                     .AsString()
                                     .find("Remote Dll information is missed"));
    session.m_ioContext = nullptr;
}

}  // namespace
