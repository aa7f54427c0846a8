// A program run on a remote host with a wait for its result, against the communications daemon's
// scripted answers on loopback: the result and its description, the wrong or missing answer, the
// argument checks, the request's two forms with the account fields, and the password kept out of
// every log line and dump.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/CapturingDebugLog.h"
#include "messages/XMLSerializer.h"
#include "peers/commsd/CommsdPeer.h"
#include "session/AuthFixture.h"
#include "session/ServiceFixture.h"
#include "session/kwsRemoteExecute.h"

namespace remote_exec_test {

using namespace authtest;
using commsdpeer::CommsdPeer;
using commsdpeer::ExecuteAnswer;
using commsdpeer::RemoteOperation;
using commsdpeer::Switches;
using servicetest::DaemonHost;
using servicetest::Operation;

// A peer below the typed handshake: the request goes in its long XDR form.
constexpr uint32_t kXdrPeer = 14;
// The message types the daemon records for the request, one per form: the typed form goes to a
// peer at our own version and the XDR form to a peer at kXdrPeer. The first test expects one or
// the other in seen.type, chosen by the version of the daemon.
constexpr uint32_t kTypedRequest = 0x0900030D;
constexpr uint32_t kXdrRequest = 0x0900030E;
// The event a session records when the remote side reports a failure. Described builds its
// expected text from it, and the receive-failure test checks that no such event is left when no
// remote answer arrived.
constexpr unsigned long kRemoteExecuteEvent = 0x0900003D;
// The password is distinctive enough that finding it in any captured line, error text or XML copy
// means it leaked. The daemon must still receive it whole.
const char kPassword[] = "Pa55-w0rd-not-for-logs";

// SetUp runs AuthTest's own setup and then PutStore, before any daemon or session is made, so
// every test here starts from that store.
class RemoteExecTest : public AuthTest {
protected:
    void SetUp() override
    {
        AuthTest::SetUp();
        PutStore();
    }

    // Builds a daemon peer with default switches except for the scripted execute answer. The
    // version is the protocol the peer negotiates; kXdrPeer makes the session send the XDR form,
    // and the default makes it send the typed form.
    static std::unique_ptr<CommsdPeer> Commsd(const ExecuteAnswer& answer,
                                              uint32_t version = CKwNetwork::kOwnProtocolVersion)
    {
        Switches switches;
        switches.execute = answer;
        return servicetest::Commsd(switches, version);
    }

    // rcode and success come back in the response's processRcode and iSuccess. The text reaches
    // the caller only on failure: with success, sErrorText stays null even when the daemon sends
    // text.
    static ExecuteAnswer Answer(int32_t rcode, int32_t success, const std::string& text)
    {
        ExecuteAnswer answer;
        answer.processRcode = rcode;
        answer.iSuccess = success;
        answer.sErrorText = text;
        return answer;
    }

    // Each request carries the same executable, arguments and account. A nonzero ignoreClient
    // keeps the client name off the arguments. In the wire test, 0 gives "-j 42 -v -cn server1"
    // and 1 leaves "-j 42 -v".
    static NNSession::kwsRemoteExecuteAsUserRequestType Request(const std::string& password,
                                                                uint32_t ignoreClient = 0)
    {
        NNSession::kwsRemoteExecuteRequestType info;
        info.set_rcCat(KWS_RCC_UserEnteredFullPath);
        info.set_remoteExecutableName("/opt/tools/report");
        info.set_commandLineArgs("-j 42 -v");
        info.set_nIgnoreClientAndVmName(ignoreClient);
        NNSession::kwsRemoteExecuteAsUserRequestType request;
        request.set_execInfo(info);
        request.set_userName("operator");
        request.set_domain("LAB");
        request.set_password(password);
        return request;
    }

    // The id and text a session shows for its last event.
    static std::pair<unsigned long, std::string> Last(CKwNetwork& session)
    {
        // The result of GetLastErrorGenericText is dropped. A session with no event gives id 0,
        // and the argument-check test relies on that.
        unsigned long id = 0;
        std::string text;
        (void)session.GetLastErrorGenericText(&id, text, 0);
        return {id, text};
    }

    // The id and text of the remote execution event with these arguments.
    static std::pair<unsigned long, std::string> Described(const std::string& host, const std::string& remoteText)
    {
        // The event is recorded on a fresh session, so the expected text uses the same formatting
        // as the session under test. The first of the three strings is empty; the host and the
        // remote text fill the other two.
        CKwNetwork expected;
        expected.m_lastEvent.SetLastEvMsgContainer(static_cast<unsigned int>(kRemoteExecuteEvent), "sss", "",
                                                   host.c_str(), remoteText.c_str());
        return Last(expected);
    }
};

// ---- The result

TEST_F(RemoteExecTest, SuccessGivesTheRemoteValuesWithoutText)
{
    // Both request forms must give the same result to the caller. Only what the daemon saw on the
    // wire differs between them.
    for (uint32_t version : {CKwNetwork::kOwnProtocolVersion, kXdrPeer}) {
        SCOPED_TRACE(version);
        std::unique_ptr<CommsdPeer> daemon = Commsd(Answer(7, 1, "finished with notes"), version);
        std::unique_ptr<CKwNetwork> session = Session();
        NNSession::kwsRemoteExecuteAsUserRequestType request = Request(kPassword);
        // The response starts at -1 and timedOut starts at true, so each value proves the call
        // wrote it.
        kwsRemoteExecuteResponseType response{-1, -1, nullptr};
        bool timedOut = true;
        CJyError error = session->ExecRemoteCmdAndWait(DaemonHost(*daemon).c_str(), &request, "client1", &response,
                                                       kHangGuard, timedOut);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(7, response.processRcode);
        EXPECT_EQ(1, response.iSuccess);
        // The daemon sent "finished with notes", yet on success no text is handed out.
        EXPECT_EQ(nullptr, response.sErrorText);
        // The session the call was made on keeps its state; the temporary one said goodbye.
        EXPECT_EQ(CKwNetwork::INIT, session->m_state);
        EXPECT_EQ(1, daemon->Disconnects());
        // The caller's request is read only.
        EXPECT_EQ("-j 42 -v", request.get_execInfo().get_commandLineArgs());
        EXPECT_EQ(kPassword, request.get_password());

        // This is what the daemon decoded from the single request. Its type and typed flag must
        // match the form that the negotiated version selects.
        const RemoteOperation seen = Operation(*daemon);
        EXPECT_EQ(version == kXdrPeer ? kXdrRequest : kTypedRequest, seen.type);
        EXPECT_EQ(version != kXdrPeer, seen.typed);
        EXPECT_EQ(KWS_RCC_UserEnteredFullPath, seen.rcCat);
        EXPECT_EQ("/opt/tools/report", seen.executable);
        EXPECT_EQ("operator", seen.username);
        EXPECT_EQ("LAB", seen.domain);
        EXPECT_EQ(kPassword, seen.password);
    }
}

// One session handles three failures in turn: a short text, then 1500 characters that must enlarge
// the block, then a short text that must reuse it. The pointer and capacity from each run are
// compared with the next run.
TEST_F(RemoteExecTest, RemoteFailureIsDescribedInTheSessionsBlockWhichTheNextFailureReplaces)
{
    std::unique_ptr<CKwNetwork> session = Session();
    NNSession::kwsRemoteExecuteAsUserRequestType request = Request(kPassword);
    const std::string longText(1500, 'x');
    const struct {
        int32_t rcode;
        std::string text;
    } failures[] = {{5, "access denied"}, {6, longText}, {7, "short"}};
    // These carry the previous run's block pointer and capacity into the next iteration.
    const char* block = nullptr;
    size_t capacity = 0;
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.rcode);
        std::unique_ptr<CommsdPeer> daemon = Commsd(Answer(failure.rcode, 0, failure.text));
        kwsRemoteExecuteResponseType response{};
        bool timedOut = false;
        CJyError error = session->ExecRemoteCmdAndWait(DaemonHost(*daemon).c_str(), &request, nullptr, &response,
                                                       kHangGuard, timedOut);
        ASSERT_TRUE(error.IsError());
        // A remote failure comes back as Win32 774 with the remote text in the error. Only the
        // first 40 characters are matched here; the whole long text is checked below.
        EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774)) << error.AsString();
        EXPECT_TRUE(Contains(error, failure.text.substr(0, 40))) << error.AsString();
        // Even on failure, the remote rcode is copied back and iSuccess stays 0.
        EXPECT_EQ(failure.rcode, response.processRcode);
        EXPECT_EQ(0, response.iSuccess);

        // A long remote text is cut in the description, never lost from it; the error keeps it
        // whole.
        const auto expected = Described("127.0.0.1", failure.text.substr(0, 512));
        EXPECT_EQ(expected, Last(*session));
        // The description names the plain address 127.0.0.1.
        EXPECT_NE(std::string::npos, expected.second.find("127.0.0.1")) << expected.second;
        ASSERT_NE(nullptr, response.sErrorText);
        // sErrorText is the session's own m_execErrorText buffer, not a copy. That is why each
        // later failure on this session replaces what the caller was given.
        EXPECT_EQ(session->m_execErrorText.Text(), response.sErrorText);
        // The handed-out text is the description, limited to its first 1023 characters.
        EXPECT_EQ(expected.second.substr(0, 1023), std::string(response.sErrorText));
        EXPECT_EQ(1, daemon->Disconnects());

        // Only the long run must grow the block. Its error still keeps all 1500 characters, while
        // the description holds 512 of them.
        if (failure.text == longText) {
            EXPECT_NE(std::string::npos, std::string(response.sErrorText).find(std::string(512, 'x')));
            EXPECT_TRUE(Contains(error, longText)) << error.AsString();
            EXPECT_GT(session->m_execErrorText.Capacity(), capacity);
        }
        // The short text after the long one must land in the same block with the same capacity; a
        // shorter text does not reallocate.
        if (failure.text == "short") {
            // A shorter text reuses the block it was handed before.
            EXPECT_EQ(block, response.sErrorText);
            EXPECT_EQ(capacity, session->m_execErrorText.Capacity());
        }
        // Carried forward for the next iteration's comparison.
        block = response.sErrorText;
        capacity = session->m_execErrorText.Capacity();
    }
}

// A reply of another type and no reply at all both fail the receive, not the remote run. The
// response is zeroed rather than left with the caller's values, and no remote-execute event is
// recorded.
TEST_F(RemoteExecTest, AnotherAnswerOrSilenceFailsTheReceiveAndClearsTheResult)
{
    for (ExecuteAnswer::Kind kind : {ExecuteAnswer::OTHER_TYPE, ExecuteAnswer::SILENT}) {
        SCOPED_TRACE(kind);
        ExecuteAnswer answer = Answer(3, 1, "never seen");
        answer.kind = kind;
        std::unique_ptr<CommsdPeer> daemon = Commsd(answer);
        std::unique_ptr<CKwNetwork> session = Session();
        NNSession::kwsRemoteExecuteAsUserRequestType request = Request(kPassword);
        // A stale text pointer and 9s in the response show that this path clears the result
        // instead of leaving what the caller passed in.
        char stale[] = "stale";
        kwsRemoteExecuteResponseType response{9, 9, stale};
        bool timedOut = false;
        // Silence needs a wait that ends; the attach before it must still fit in it on a slow
        // machine. The other answer arrives at once.
        const unsigned int timeout = kind == ExecuteAnswer::SILENT ? 10 : kHangGuard;
        CJyError error = session->ExecRemoteCmdAndWait(DaemonHost(*daemon).c_str(), &request, nullptr, &response,
                                                       timeout, timedOut);
        ASSERT_TRUE(error.IsError());
        EXPECT_EQ(0, response.processRcode);
        EXPECT_EQ(0, response.iSuccess);
        EXPECT_EQ(nullptr, response.sErrorText);
        // The last event is whatever the failed receive recorded, and it must not be the
        // remote-execute event.
        EXPECT_NE(kRemoteExecuteEvent, Last(*session).first);
        if (kind == ExecuteAnswer::OTHER_TYPE)
            EXPECT_TRUE(Contains(error, "Unexpected message")) << error.AsString();
        else
            EXPECT_TRUE(timedOut);
        // The temporary session was disconnected in order.
        EXPECT_EQ(1u, daemon->WaitForConnections(1).size());
        // Even when the answer never came, the temporary session connected once and said goodbye
        // once.
        EXPECT_EQ(1, daemon->Disconnects());
    }
}

// The checks run in order: request, then response, then host. A call missing several arguments
// reports the first one. None of the checks touches the response, the timeout flag or the
// session's event.
TEST_F(RemoteExecTest, MissingArgumentsAreRefusedInOrderBeforeAnythingIsSent)
{
    std::unique_ptr<CKwNetwork> session = Session();
    NNSession::kwsRemoteExecuteAsUserRequestType request = Request(kPassword);
    // The 4s would show any write to the response.
    kwsRemoteExecuteResponseType response{4, 4, nullptr};
    const struct {
        NNSession::kwsRemoteExecuteAsUserRequestType* request;
        kwsRemoteExecuteResponseType* response;
        const char* host;
        const char* text;
    } cases[] = {
        {nullptr, nullptr, nullptr, "Remote execute request passed is not valid."},
        {&request, nullptr, nullptr, "Remote execute response passed is not valid."},
        {&request, &response, nullptr, "Remote host [] passed is not valid"},
        {&request, &response, "", "Remote host [] passed is not valid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // timedOut starts at true, so the refusal must clear it.
        bool timedOut = true;
        CJyError error = session->ExecRemoteCmdAndWait(c.host, c.request, nullptr, c.response, kHangGuard, timedOut);
        ASSERT_TRUE(error.IsError());
        // All four refusals are Win32 87. An empty host gets the same text as a null one.
        EXPECT_TRUE(FXErrorUtil::IsWin32(error, 87)) << error.AsString();
        EXPECT_TRUE(Contains(error, c.text)) << error.AsString();
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(4, response.processRcode);
        // Nothing was recorded, so Last gives id 0.
        EXPECT_EQ(0u, Last(*session).first);
    }
}

// A daemon is made and destroyed, so its port is known but closed. A reference session that
// attaches there directly produces the event that the remote execute must take over from its
// temporary session.
TEST_F(RemoteExecTest, FailedAttachKeepsTheResponseAndTakesTheTemporarySessionsEvent)
{
    // A daemon that has gone: its port is closed.
    uint32_t port = 0;
    {
        // The answer does not matter; only the port outlives the scope.
        std::unique_ptr<CommsdPeer> gone = Commsd(Answer(0, 1, ""));
        port = gone->Port();
    }
    // The host name points at the closed port, so the argument checks pass and the failure comes
    // from the connection itself.
    const std::string host = MangleHostName("127.0.0.1", "server1", static_cast<int>(port), 0);
    CSessionPort remotePort;
    KwLastMsgContainer unused;
    // The port is taken back out of the name, so the reference attach uses exactly the port that
    // the call under test will use.
    ASSERT_FALSE(CKwNetwork::DemangleHostNameToComps(host.c_str(), nullptr, nullptr, &remotePort, &unused).IsError());
    std::unique_ptr<CKwNetwork> reference = Session();
    bool timedOut = false;
    ASSERT_TRUE(reference->Attach_RemotePort(host.c_str(), remotePort, nullptr, kHangGuard, timedOut).IsError());

    std::unique_ptr<CKwNetwork> session = Session();
    NNSession::kwsRemoteExecuteAsUserRequestType request = Request(kPassword);
    // On a failed attach the caller's response keeps its 4s; only the event changes.
    kwsRemoteExecuteResponseType response{4, 4, nullptr};
    CJyError error = session->ExecRemoteCmdAndWait(host.c_str(), &request, nullptr, &response, kHangGuard, timedOut);
    ASSERT_TRUE(error.IsError());
    EXPECT_EQ(4, response.processRcode);
    EXPECT_EQ(4, response.iSuccess);
    EXPECT_NE(0u, Last(*session).first);
    // The session under test shows the same event as the reference: the failed attach's event
    // passes through unchanged.
    EXPECT_EQ(Last(*reference), Last(*session));
}

// ---- The request on the wire

TEST_F(RemoteExecTest, ArgumentsAndAccountTravelAsTheFormOfThePeerReadsThem)
{
    // In each row, the version picks the form and ignoreClient decides whether "-cn server1" is
    // appended. The XDR row with an empty password checks an opaque of length zero.
    const struct {
        uint32_t version;
        uint32_t ignoreClient;
        const char* password;
        const char* arguments;
    } cases[] = {
        {CKwNetwork::kOwnProtocolVersion, 0, kPassword, "-j 42 -v -cn server1"},
        {CKwNetwork::kOwnProtocolVersion, 1, kPassword, "-j 42 -v"},
        {kXdrPeer, 0, kPassword, "-j 42 -v -cn server1"},
        {kXdrPeer, 1, "", "-j 42 -v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + "/" + std::to_string(c.ignoreClient));
        std::unique_ptr<CommsdPeer> daemon = Commsd(Answer(0, 1, ""), c.version);
        std::unique_ptr<CKwNetwork> session = Session();
        NNSession::kwsRemoteExecuteAsUserRequestType request = Request(c.password, c.ignoreClient);
        kwsRemoteExecuteResponseType response{};
        bool timedOut = false;
        CJyError error = session->ExecRemoteCmdAndWait(DaemonHost(*daemon).c_str(), &request, nullptr, &response,
                                                       kHangGuard, timedOut);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        const RemoteOperation seen = Operation(*daemon);
        EXPECT_EQ(c.arguments, seen.arguments);
        EXPECT_EQ("operator", seen.username);
        EXPECT_EQ("LAB", seen.domain);
        EXPECT_EQ(c.password, seen.password);
        // The length on the wire is the password's own, with no terminator counted.
        EXPECT_EQ(strlen(c.password), seen.passwordLength);
        if (c.version == kXdrPeer) {
            // rcCat, two counted strings, three counted opaques: "/opt/tools/report" (17 -> 20),
            // the arguments, "operator" (8), "LAB" (3 -> 4) and the password, each with its
            // length word.
            const uint32_t arguments = static_cast<uint32_t>((strlen(c.arguments) + 3) / 4 * 4);
            const uint32_t password = static_cast<uint32_t>((strlen(c.password) + 3) / 4 * 4);
            // For row three: 4+4+20+4+20+4+8+4+4+4+24 = 100 bytes. For row four, with 8 for the
            // arguments and 0 for the password, the total is 64.
            EXPECT_EQ(4u + 4u + 20u + 4u + arguments + 4u + 8u + 4u + 4u + 4u + password, seen.wireLength);
        }
    }
}

// Both forms run with XDR dumps on and a failing answer, so the failure path's logging is covered
// too. Every captured line is searched only after both runs.
TEST_F(RemoteExecTest, ThePasswordShowsInNoLogLineAndNoDump)
{
    // Every trace the session has: its debug lines at the highest level and its XDR dumps.
    SetNumber("Session", "nXdrDebugEnabled", 1);
    CKwNetwork::m_networkConfig.lastRefresh = 0;
    // One capture spans both versions of the loop.
    CapturingDebugLog log(100);
    for (uint32_t version : {CKwNetwork::kOwnProtocolVersion, kXdrPeer}) {
        SCOPED_TRACE(version);
        std::unique_ptr<CommsdPeer> daemon = Commsd(Answer(1, 0, "refused"), version);
        std::unique_ptr<CKwNetwork> session = Session();
        NNSession::kwsRemoteExecuteAsUserRequestType request = Request(kPassword);
        kwsRemoteExecuteResponseType response{};
        bool timedOut = false;
        CJyError error = session->ExecRemoteCmdAndWait(DaemonHost(*daemon).c_str(), &request, nullptr, &response,
                                                       kHangGuard, timedOut);
        ASSERT_TRUE(error.IsError());
        // Hiding applies only to logs: the daemon still receives the password.
        EXPECT_EQ(kPassword, Operation(*daemon).password);
        EXPECT_EQ(std::string::npos, error.AsString().find(kPassword));
        // The typed request's log copy hides the field.
        const std::string xml = XMLLogText(request);
        EXPECT_EQ(std::string::npos, xml.find(kPassword)) << xml;
        // Only the password is hidden. The username still shows, so the check cannot pass on an
        // empty copy.
        EXPECT_NE(std::string::npos, xml.find("operator")) << xml;
    }
    bool dumped = false;
    for (const CapturedLine& line : log.Lines()) {
        EXPECT_EQ(std::string::npos, line.text.find(kPassword)) << line.function << ": " << line.text;
        // dumped proves that an XDR dump was captured at all; without any dump lines, the absence
        // check above would pass trivially.
        dumped = dumped || line.text.find("password=<hidden>") != std::string::npos;
    }
    // The XDR form was dumped, with its password hidden.
    EXPECT_TRUE(dumped);
}

// The XML is serialized first, so the test shows that wipeAccount also drops that cached copy,
// which held the password.
TEST_F(RemoteExecTest, WipingTheAccountEmptiesItsTextsAndTheCachedXmlButKeepsTheRequest)
{
    NNSession::kwsRemoteExecuteAsUserRequestType request = Request(kPassword);
    const std::string xml = request.getSerializedXMLString(false);
    // The serialized form holds the password before the wipe, so an empty cache afterwards means
    // the copy was dropped, not that it never existed.
    ASSERT_NE(std::string::npos, xml.find(kPassword)) << xml;
    request.wipeAccount();
    EXPECT_EQ("", request.get_userName());
    EXPECT_EQ("", request.get_domain());
    EXPECT_EQ("", request.get_password());
    EXPECT_TRUE(request.getSerializedXMLStringRef().empty());
    // Only the account is cleared; the execution part of the request is kept.
    EXPECT_EQ("/opt/tools/report", request.get_execInfo().get_remoteExecutableName());
}

}  // namespace remote_exec_test
