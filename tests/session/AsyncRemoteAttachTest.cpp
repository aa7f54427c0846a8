// The asynchronous remote library and command attaches through the driver against the
// communications daemon peer: the library confirmed or refused, a command with or without a
// connect-back (the started program is tests/peers/attachback, whose attach back this session
// answers through ReplyAttachAsync), a program that never connects, and the phases that do
// nothing.
#include <memory>
#include <string>
#include <vector>

#include "common/CapturingDebugLog.h"
#include "base/KWPI_Focus.h"
#include "peers/commsd/CommsdPeer.h"
#include "session/AsyncStepFixture.h"
#include "session/KwnSocketCreator.h"
#include "session/RouterFixture.h"
#include "session/ServiceFixture.h"
#include "session/kwsExecuteRemoteCommand.h"

namespace async_remote_attach_test {

using namespace asynctest;
using commsdpeer::CommsdPeer;
using commsdpeer::RemoteOperation;
using commsdpeer::Switches;
using servicetest::Commsd;
using servicetest::DaemonHost;
typedef StepRouter::Script::EntryKind EntryKind;

int PhaseOf(CKwNetwork& session)
{
    IOContextHold hold(session.m_ioContext);
    return session.m_ioContext->nStep;
}

class AsyncRemoteAttachTest : public AsyncStepTest {
protected:
    void SetUp() override
    {
        AsyncStepTest::SetUp();
        PutStore();
        m_router.SetDriver(m_driver.get());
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

// The library request (the 524-byte record, 528 bytes in XDR) goes out once the attach to the
// daemon completed. A confirmation attaches the session as a library attach; a refusal is named,
// with its printable name, and nothing else happens: no abort, the phase and the state stay.
TEST_F(AsyncRemoteAttachTest, ALibraryIsConfirmedOrRefused)
{
    Drive();
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse);
        Switches switches;
        switches.refuseRemoteOperations = refuse;
        std::unique_ptr<CommsdPeer> daemon = Commsd(switches);
        const std::string host = DaemonHost(*daemon);
        kwsExecuteRemoteDllType dll = Library();
        CKwNetwork& client = RemoteClient(EntryKind::Library, [host, &dll](CKwNetwork& session,
                                                                            connectCallBack callback, void* data,
                                                                            unsigned long type) {
            return session.AsyncAttach_RemoteDLL(host.c_str(), &dll, nullptr, callback, data, kHangGuard, type,
                                                 nullptr, nullptr);
        });
        ASSERT_FALSE(Start(client).IsError());
        ASSERT_TRUE(m_router.WaitFor(client, "entry:9")) << Describe(m_router.Events(client));
        const std::vector<StepRouter::Event> events = m_router.Events(client);
        const StepRouter::Event* answer = Find(events, "entry:9");
        ASSERT_NE(nullptr, answer);
        const std::vector<RemoteOperation> operations = daemon->RemoteOperations();
        ASSERT_EQ(1u, operations.size());
        EXPECT_EQ(KWS_PM_ATTACH_REMOTE_DLL_REQ, operations[0].type);
        EXPECT_EQ(528u, operations[0].wireLength);
        EXPECT_EQ("libremote.so", operations[0].dllLibraryName);
        EXPECT_EQ("RemoteEntry", operations[0].dllEntryPointName);
        EXPECT_EQ(0x0102030405060708ull, operations[0].uniqueId);
        EXPECT_EQ(3, client.m_attachKind);
        // Not aborted: still attached over its connection.
        EXPECT_EQ(CKwNetwork::ATTACHED, client.m_state);
        EXPECT_NE(nullptr, client.m_backend);
        if (!refuse) {
            EXPECT_FALSE(answer->failed) << answer->error;
            EXPECT_EQ(15, PhaseOf(client));
            EXPECT_EQ(KWN_OPMODE_ATTACHED, client.m_ioContext->eMode);
        } else {
            EXPECT_TRUE(answer->failed);
            EXPECT_NE(std::string::npos,
                      answer->error.find("Unexpected message received from KWD. Expected:KWS_PM_ATTACH_SUCCESS "
                                         "Received:[150995210:KWS_PM_ATTACH_FAILED]"))
                << answer->error;
            EXPECT_EQ(9, PhaseOf(client));
            EXPECT_EQ(KWN_OPMODE_REMOTE_OP2, client.m_ioContext->eMode);
        }
        client.Reset();
        daemon->WaitForConnections(1);
    }
}

// A command without a connect-back: once confirmed the session to the daemon is aborted with error
// number 0 and the attach is done; refused, the last event names the program and the arguments as
// the caller gave them (the daemon heard them with " -cn" and the client name appended), and the
// session is neither aborted nor disconnected.
TEST_F(AsyncRemoteAttachTest, ACommandWithoutConnectBackIsAbortedOnceConfirmedAndRecordedWhenRefused)
{
    Drive();
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse);
        Switches switches;
        switches.refuseRemoteOperations = refuse;
        switches.startNothing = !refuse;
        std::unique_ptr<CommsdPeer> daemon = Commsd(switches);
        const std::string host = DaemonHost(*daemon);
        NNSession::kwsExecuteRemoteCommandType command = Command(0, "--first --second");
        CKwNetwork& client = RemoteClient(EntryKind::Command, [host, &command](CKwNetwork& session,
                                                                               connectCallBack callback, void* data,
                                                                               unsigned long type) {
            return session.AsyncAttach_RemoteCommand(host.c_str(), &command, nullptr, nullptr, callback, data,
                                                     kHangGuard, type, nullptr, nullptr);
        });
        ASSERT_FALSE(Start(client).IsError());
        ASSERT_TRUE(m_router.WaitFor(client, "entry:4")) << Describe(m_router.Events(client));
        const std::vector<StepRouter::Event> events = m_router.Events(client);
        const StepRouter::Event* answer = Find(events, "entry:4");
        ASSERT_NE(nullptr, answer);
        const std::vector<RemoteOperation> operations = daemon->RemoteOperations();
        ASSERT_EQ(1u, operations.size());
        EXPECT_EQ("--first --second -cn server1", operations[0].arguments);
        EXPECT_EQ(5, client.m_attachKind);
        if (!refuse) {
            EXPECT_FALSE(answer->failed) << answer->error;
            EXPECT_EQ(15, PhaseOf(client));
            EXPECT_EQ(KWN_OPMODE_ATTACHED, client.m_ioContext->eMode);
            EXPECT_EQ(nullptr, client.m_backend);
            daemon->WaitForConnections(1);
            EXPECT_EQ(std::vector<uint32_t>{0u}, daemon->Aborts());
            continue;
        }
        EXPECT_TRUE(answer->failed);
        EXPECT_NE(std::string::npos, answer->error.find("EventMessage.0x0900002D")) << answer->error;
        CKwNetwork expected;
        expected.m_lastEvent.SetLastEvMsgContainer(0x0900002D, "ssss", "", host.c_str(), ATTACHBACK_PATH,
                                                   "--first --second");
        unsigned long expectedId = 0;
        std::string expectedText;
        (void)expected.GetLastErrorGenericText(&expectedId, expectedText, 0);
        unsigned long id = 0;
        std::string text;
        (void)client.GetLastErrorGenericText(&id, text, 0);
        EXPECT_EQ(expectedId, id);
        EXPECT_EQ(expectedText, text);
        EXPECT_EQ(4, PhaseOf(client));
        EXPECT_EQ(CKwNetwork::ATTACHED, client.m_state);
        EXPECT_NE(nullptr, client.m_backend);
        client.Reset();
        daemon->WaitForConnections(1);
        EXPECT_EQ(0, daemon->Disconnects());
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
    // Long enough for the attach to the daemon on a loaded machine; the accept waits it out.
    CKwNetwork& client = RemoteClient(EntryKind::Command, [host, &command](CKwNetwork& session,
                                                                           connectCallBack callback, void* data,
                                                                           unsigned long type) {
        return session.AsyncAttach_RemoteCommand(host.c_str(), &command, nullptr, nullptr, callback, data, 15, type,
                                                 nullptr, nullptr);
    });
    ASSERT_FALSE(Start(client).IsError());
    ASSERT_TRUE(m_router.WaitFor(client, "entry:4")) << Describe(m_router.Events(client));
    // Events() hands out a copy: keep it while the event found in it is read.
    const std::vector<StepRouter::Event> events = m_router.Events(client);
    const StepRouter::Event* answer = Find(events, "entry:4");
    ASSERT_NE(nullptr, answer);
    EXPECT_TRUE(answer->failed);
    EXPECT_EQ(nullptr, client.m_backend);
    EXPECT_NE(CKwNetwork::ATTACHED, client.m_state);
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

    // A start on a session that still holds an attach context releases it (the leak checker
    // watches) and keeps the new one, whatever becomes of the attach.
    for (int entry = 0; entry < 2; ++entry) {
        SCOPED_TRACE(entry);
        context.nStep = 0;
        delete session.m_cacheVars;
        session.m_cacheVars = new CNetworkCacheVars();
        session.m_cacheVars->remoteHost = "earlier";
        CJyError error = entry == 0 ? session.AsyncAttach_RemoteDLL("127.0.0.1", &dll, nullptr, nullptr, nullptr, 30,
                                                                    0, nullptr, nullptr)
                                    : session.AsyncAttach_RemoteCommand("127.0.0.1", &command, nullptr, nullptr,
                                                                        nullptr, nullptr, 30, 0, nullptr, nullptr);
        EXPECT_TRUE(error.IsError());
        ASSERT_NE(nullptr, session.m_cacheVars);
        EXPECT_EQ("127.0.0.1", session.m_cacheVars->remoteHost);
    }
    session.m_ioContext = nullptr;
}

}  // namespace async_remote_attach_test
