// The connecting side's asynchronous attach: whole attaches driven only by the driver against the
// blocking accepting side, the start step (state, arguments, the back-end, the host a connect goes
// to, the bounded certificate wait), the process-information step, the TLS stages through the
// handshake seam, and the dispatcher's checks, ownership and log lines.
#include <fcntl.h>

#include <memory>
#include <string>
#include <vector>

#include "common/CapturingDebugLog.h"
#include "messages/BinaryBuffer.h"
#include "session/AsyncStepFixture.h"
#include "session/KwnClock.h"
#include "session/RouterFixture.h"

namespace async_attach_test {

using namespace asynctest;
using authtest::Contains;
using sessionpeer::Accepted;
using sessionpeer::PeerOptions;
using sessionpeer::SessionPeer;

// Event ids that the tests compare against the session's last-event container, either through
// Expected or through RecordedWithDetail.
constexpr uint32_t KWS_SC_MISSARGUMENT = 0x0900000D;
constexpr uint32_t KWS_SC_INVSTATE = 0x0900001E;
constexpr uint32_t KWS_SC_AUTHCLIENTNAME = 0x09000023;
constexpr uint32_t KWS_SC_SSLAUTH = 0x09000062;

// The last event's id and its arguments as the container keeps them.
struct Last {
    uint32_t id = 0;
    std::vector<std::string> args;
    // Equality needs the same id and the same arguments in the same order; gtest prints both sides
    // through the operator<< below when they differ.
    bool operator==(const Last& other) const { return id == other.id && args == other.args; }
};
// Copies the id, then walks the argument chain from the container's own head node through Next,
// keeping the text of kind-11 nodes and writing "#" for every other kind. Two containers therefore
// match only when their argument kinds line up and the kept texts agree.
Last LastOf(KwLastMsgContainer& container)
{
    Last last;
    last.id = container.eventMessageId;
    // The head node is a member and so never null, which means the loop would always visit it;
    // without this check an empty container would report one "#" argument instead of none.
    if (container.arguments.NoOfArgs() == 0)
        return last;
    for (ArgumentInfo* node = &container.arguments; node != nullptr; node = node->Next())
        last.args.push_back(node->kind == 11 ? node->data : "#");
    return last;
}
Last LastOf(CKwNetwork& session)
{
    // The session keeps its last event in m_lastEvent, so this overload reads the same kind of
    // container as Expected builds.
    return LastOf(session.m_lastEvent);
}
// What a container holds after recording id with three texts (or two when third is null).
Last Expected(uint32_t id, const char* first, const char* second, const char* third = nullptr)
{
    // The expectation is recorded with the container's own call, so the comparison does not depend
    // on how that call stores or converts its texts.
    KwLastMsgContainer container;
    // The format string has one letter per text passed, "sss" for three and "ss" for two.
    if (third != nullptr)
        container.SetLastEvMsgContainer(id, "sss", first, second, third);
    else
        container.SetLastEvMsgContainer(id, "ss", first, second);
    return LastOf(container);
}
std::ostream& operator<<(std::ostream& out, const Last& last)
{
    // Prints as the id, a colon, then each argument in brackets, for example "id: [] [peerhost]
    // [ATTACHED]", so a mismatch in a single argument is easy to read.
    out << last.id << ":";
    for (const std::string& arg : last.args)
        out << " [" << arg << "]";
    return out;
}
uint32_t RecordedWithDetail(uint32_t id)
{
    // Tests whose third text holds an unpredictable error detail compare only ids. Taking the id
    // from a real recording with placeholder texts keeps that comparison right whatever the
    // recording does to the id.
    KwLastMsgContainer container;
    container.SetLastEvMsgContainer(id, "sss", "", "host", "what");
    return container.eventMessageId;
}

// A line of the log that starts with prefix.
bool SawStart(CapturingDebugLog& log, const std::string& prefix)
{
    // compare(0, size, prefix) returns 0 only when the line begins with the whole prefix; a line
    // shorter than the prefix compares unequal and is skipped.
    for (const CapturedLine& line : log.Lines())
        if (line.text.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

bool Blocking(int descriptor)
{
    // fcntl returns -1 on a bad descriptor, and -1 has the O_NONBLOCK bit set, so a closed or
    // invalid descriptor reports false rather than true.
    return (fcntl(descriptor, F_GETFL) & O_NONBLOCK) == 0;
}

// A back-end that records the start of its connect instead of connecting.
struct ConnectRecord {
    // made counts the back-ends MakeRecording created, host holds the last host handed to a
    // connect (null becomes empty), and refuse makes the next connect start fail.
    int made = 0;
    std::string host;
    bool refuse = false;
};
ConnectRecord& Record()
{
    // A function-local static, because the socket creator is a plain function pointer and cannot
    // carry state; SetUp replaces it with a fresh record before each test.
    static ConnectRecord record;
    return record;
}
class RecordingSocket : public CSessionConnectionSocket {
public:
    // Records the host and returns without touching the network or calling the completion
    // callback, so a started session stays exactly where the start step left it.
    CJyError GetConnectionAsync(const char* host, CSessionPort&, const char*, int, void (*)(CJySocket, KwFwError, void*),
                                void*, bool) override
    {
        Record().host = host != nullptr ? host : "";
        // The refusing case returns an error carrying the text that the connect-failure test
        // searches for.
        if (Record().refuse)
            return FXErrorUtil::ErrorWin32(FXLOC, 10061, "%s", "connect refused to start");
        return CJyError();
    }
};
CSessionConnectionBase* MakeRecording()
{
    // Counted before construction, so made tells whether the start got as far as creating a
    // back-end; the returned object becomes the session's m_backend, whose dynamic type the tests
    // check.
    ++Record().made;
    return new RecordingSocket();
}

// An asynchronous back-end over a socket that counts the bare receives posted on it.
class CountingSocket : public CSessionConnectionAsyncSocket {
public:
    // Wraps one end of the fixture's socket pair, so receives posted by the session land on a real
    // descriptor whose blocking flag the tests can read.
    explicit CountingSocket(CJySocket& socket) : CSessionConnectionAsyncSocket(socket) {}
    CJyError ReceiveBytes(char* buffer, int length, int flags, int timeout, bool& timedOut, int* received,
                          IOContext* context) override
    {
        // Only a receive with no buffer and zero length is counted; every call, counted or not,
        // goes on to the base class unchanged.
        if (buffer == nullptr && length == 0)
            ++bareReceives;
        return CSessionConnectionAsyncSocket::ReceiveBytes(buffer, length, flags, timeout, timedOut, received,
                                                           context);
    }
    // Read through the fixture's m_counting pointer to count the receives the TLS stages post.
    int bareReceives = 0;
};

// The handshake runs of the seam.
int& HandshakeCalls()
{
    // Shared by both seam functions so a test can count handshake runs whichever one is installed;
    // SetUp sets it back to 0.
    static int calls = 0;
    return calls;
}
int& WaitsBeforeDone()
{
    // How many runs answer "try again" before one succeeds; 0 makes the first run succeed.
    static int waits = 0;
    return waits;
}
CJyError WaitsThenCompletes(CCCSocket*, std::shared_ptr<CCC_Pair>*, std::shared_ptr<CCC_Cert>*, int)
{
    // The post-increment compares the count from before this run. With 3 waits, runs 0, 1 and 2
    // return error 100 and run 3 succeeds, so a finished handshake has taken four calls.
    if (HandshakeCalls()++ < WaitsBeforeDone())
        return FXErrorUtil::ErrorInt(FXLOC, 100, "%s", "Try again when the socket is readable");
    return CJyError();
}
CJyError FailsOutright(CCCSocket*, std::shared_ptr<CCC_Pair>*, std::shared_ptr<CCC_Cert>*, int)
{
    // Counts the run and fails every time with the same error text, so the start, stage 1 and
    // their log lines can be checked against "handshake refused".
    ++HandshakeCalls();
    return FXErrorUtil::ErrorInt(FXLOC, 104, "%s", "handshake refused");
}

// The certificate wait's sleep moves the session clock on.
int& Sleeps()
{
    // Counts the certificate wait's sleeps; tests set it to 0 themselves before the step they
    // measure.
    static int sleeps = 0;
    return sleeps;
}
void SleepOnSessionClock(int milliseconds)
{
    ++Sleeps();
    // The session clock moves by whole seconds: integer division drops the remainder, so 5000 ms
    // adds 5 and 999 ms adds nothing.
    kwtest::SessionClockValue() += milliseconds / 1000;
}

class AsyncAttachTest : public AsyncStepTest {
protected:
    void SetUp() override
    {
        // The base setup runs first; the statics are reset after it so no earlier test's counters
        // or refuse flag leak into this one.
        AsyncStepTest::SetUp();
        Record() = ConnectRecord();
        HandshakeCalls() = 0;
        WaitsBeforeDone() = 0;
    }
    void TearDown() override
    {
        // Replier sets this process-wide switch for the sessions it makes, so it goes back to 0
        // for the next test.
        CKwNetwork::cccEnableEnc = 0;
        // Each session's context pointer is cleared, and the sessions are destroyed before the
        // contexts they pointed at, so nothing a session does while being destroyed can reach a
        // context the other vector is freeing.
        for (std::unique_ptr<CKwNetwork>& session : m_own)
            session->m_ioContext = nullptr;
        m_own.clear();
        m_contexts.clear();
        AsyncStepTest::TearDown();
        // A descriptor of -1 means the far end was never opened or is already closed; otherwise it
        // is closed after the base teardown.
        if (m_far.GetDescriptor() != -1)
            m_far.Close();
    }

    // A client in INIT with a context of the test's own (no driver) whose start makes recording
    // back-ends.
    CKwNetwork& NewClient()
    {
        // The vectors hold unique_ptrs, so the returned reference stays valid when later calls
        // grow the vector. The session only points at its context; m_contexts owns it.
        m_own.emplace_back(new CKwNetwork());
        m_contexts.emplace_back(new IOContext());
        m_own.back()->m_ioContext = m_contexts.back().get();
        return *m_own.back();
    }
    CJyError Start(CKwNetwork& client, const char* host, CSessionPort port, int timeout = 30)
    {
        // The recording creator is installed only around this one AsyncAttach call, and the
        // previous creator is restored whether the call failed or not.
        const KwnSocketCreator previous = KwnSetSocketCreatorForTest(&MakeRecording);
        kwsHostProtocolHeader header{};
        // Message type 0 with no bodies is the start event; the default timeout of 30 is what the
        // start copies into the attach context.
        CJyError error = client.AsyncAttach(host, port, nullptr, header, 0, nullptr, nullptr, nullptr, nullptr, timeout);
        KwnSetSocketCreatorForTest(previous);
        return error;
    }

    // A client whose connection exchange is done: AUTHENTICATING over one end of a socket pair
    // (counting its bare receives), a context of the test's own, protocol negotiated to version.
    CKwNetwork& Exchanged(uint32_t version)
    {
        // A second Exchanged in one test first closes the previous far end, then gives both socket
        // members fresh objects before a new pair is made.
        if (m_far.GetDescriptor() != -1)
            m_far.Close();
        m_end = CJySocket();
        m_far = CJySocket();
        EXPECT_FALSE(CJySocket::CreateSocketPair(&m_end, &m_far).IsError());
        // m_counting is a raw pointer kept only to read the count; the object itself is handed to
        // the session's constructor.
        m_counting = new CountingSocket(m_end);
        m_own.emplace_back(new CKwNetwork(m_counting));
        m_contexts.emplace_back(new IOContext());
        CKwNetwork& client = *m_own.back();
        client.m_ioContext = m_contexts.back().get();
        // State and remote identity are set directly to what a finished connection exchange
        // leaves, so the process-information step can run without a peer.
        client.m_state = CKwNetwork::AUTHENTICATING;
        client.m_remotePort = CSessionPort(1, 0);
        client.m_remoteHostName = "peerhost";
        client.m_remoteClientName = "server1";
        client.m_negotiatedVersion = version;
        // Versions above 4096 select typed mode: 4097 and 4099 are typed, while 264 takes the XDR
        // path.
        client.m_xmlMode = version > 4096;
        return client;
    }
    // Delivers the peer's process information (typed when the client is in typed mode).
    CJyError PeerProcessInfo(CKwNetwork& client, NNMessageBase* typed = nullptr, int timeout = 30)
    {
        // A receive (bSend 0) of process information is what the dispatcher treats as the event in
        // flight, so the call below is accepted.
        client.m_ioContext->bSend = 0;
        client.m_ioContext->ulMsgType = KWS_PM_PROCESSINFO;
        kwsDatabuf_v2* body = nullptr;
        // In XDR mode without a given message, a binary kwsProcessInfo is wrapped by Delivered;
        // release hands the body to AsyncAttach, which takes it over.
        if (typed == nullptr && !client.m_xmlMode) {
            kwsProcessInfo info{};
            strcpy(info.sProcessName, "peerproc");
            info.ulProcessID = 4242;
            info.ulThreadID = 0xabc;
            strcpy(info.sServiceName, "RecallService");
            PostedMessage delivered = Delivered(KWS_PM_PROCESSINFO, &info, sizeof info);
            EXPECT_FALSE(delivered.error.IsError()) << delivered.error.AsString();
            body = delivered.body.release();
        } else if (typed == nullptr) {
            // A peer that sends a name and none of the address, service pack and hardware
            // address.
            typed = new NNMessageBase(NNSession::fields::kSubsystemIndex,
                                      NNSession::fields::KwsProcessInfo::kMessageIndex);
            namespace P = NNSession::fields::KwsProcessInfo;
            // Only the name is set, and fields 7 to 9 are explicitly unset, so the step must keep
            // the stored address, service pack and hardware address.
            typed->setstring(P::sProcessName_field, P::sProcessName_slot, "peerproc", P::kTagId, P::sProcessName_id);
            typed->unsetField(P::sIpAddress_field, P::kTagId, P::sIpAddress_id);
            typed->unsetField(P::nServicePackVer_field, P::kTagId, P::nServicePackVer_id);
            typed->unsetField(P::sMacAddress_field, P::kTagId, P::sMacAddress_id);
        }
        kwsHostProtocolHeader header{};
        CSessionPort none;
        // A continuation event carries no host or port: only the message type, the body or the
        // typed message, and the timeout.
        return client.AsyncAttach(nullptr, none, nullptr, header, KWS_PM_PROCESSINFO, body, typed, nullptr, nullptr,
                                  timeout);
    }

    // Sessions and contexts sit in separate vectors so TearDown can detach one from the other
    // before either is destroyed.
    std::vector<std::unique_ptr<CKwNetwork>> m_own;
    std::vector<std::unique_ptr<IOContext>> m_contexts;
    CountingSocket* m_counting = nullptr;
    // m_end is the session's end of the pair; m_far stays open so the session's socket has a live
    // peer, until Exchanged or TearDown closes it.
    CJySocket m_end;
    CJySocket m_far;
};

// ---- Whole attaches driven by the driver

// What a blocking server answering with ReplyAttach ended with.
struct ServerEnd {
    // Empty when the server's ReplyAttach succeeded, otherwise its error text.
    std::string error;
    int state = 0;
    // True only when both the send and the receive cipher exist.
    bool ciphers = false;
};
std::unique_ptr<SessionPeer> Replier(std::shared_ptr<ServerEnd> end, uint32_t version, bool challenge,
                                     int enableEnc = 0)
{
    // reply is false, so the peer does not answer by itself; the server's side of the attach runs
    // entirely inside beforeReply.
    PeerOptions options;
    options.ownVersion = version;
    options.reply = false;
    // end is captured by value as a shared_ptr, so the lambda and the test write and read the same
    // outcome.
    options.beforeReply = [end, challenge, enableEnc](CKwNetwork& session, Accepted&) {
        // Every session made reads the process-wide switch from the settings: it is set once the
        // sessions of both sides exist.
        CKwNetwork::cccEnableEnc = enableEnc;
        // Every connecting side of ours asks for TLS in its headers; the SCSI transport's port
        // kind makes the server take challenge and response.
        if (challenge)
            session.m_remotePort.type = CSessionPort::SESS_ZELK;
        // timedOut is filled by ReplyAttach but not checked; a hang shows up as an error text in
        // end instead.
        bool timedOut = false;
        CJyError error = session.ReplyAttach(authtest::kHangGuard, timedOut, nullptr);
        end->error = error.IsError() ? error.AsString() : "";
        end->state = session.m_state;
        end->ciphers = session.m_sendCipher != nullptr && session.m_recvCipher != nullptr;
        // Returning the error lets the peer see the server side fail as well as recording it in
        // end.
        return error;
    };
    std::unique_ptr<SessionPeer> peer(new SessionPeer(std::move(options)));
    // The peer is listening before it is returned, so the client can connect to Port() at once.
    EXPECT_FALSE(peer->Start().IsError());
    return peer;
}

TEST_F(AsyncAttachTest, AClientDrivenOnlyByTheDriverAttachesOverTlsWithAndWithoutDataKeys)
{
    // Drive starts the driver once; both runs of the loop use it with a fresh peer and client each
    // time.
    PutStore();
    Drive();
    for (bool keys : {true, false}) {
        SCOPED_TRACE(keys ? "data keys" : "no data keys");
        auto end = std::make_shared<ServerEnd>();
        // The data-key switch is 1 for the run with keys and 0 for the run without, and it is
        // applied on the server side once both sessions exist.
        std::unique_ptr<SessionPeer> peer = Replier(end, CKwNetwork::kOwnProtocolVersion, false, keys ? 1 : 0);
        CKwNetwork& client = AsyncClient(peer->Port());
        Connect(client);
        const bool done = m_router.WaitFor(client, "attached");
        peer->WaitForConnections(1);
        ASSERT_TRUE(done) << Describe(m_router.Events(client)) << end->error;
        // Every step the router saw for this client must have succeeded, not only the final
        // "attached".
        for (const StepRouter::Event& event : m_router.Events(client))
            EXPECT_FALSE(event.failed) << event.name << ": " << event.error;
        EXPECT_EQ(client.m_state, CKwNetwork::ATTACHED);
        EXPECT_EQ(client.m_attachKind, 1);
        // Ciphers exist on the client exactly when the data-key switch was on.
        EXPECT_EQ(client.m_sendCipher != nullptr && client.m_recvCipher != nullptr, keys);
        {
            // The context is held while its mode is read.
            IOContextHold hold(client.m_ioContext);
            EXPECT_EQ(client.m_ioContext->eMode, KWN_OPMODE_ATTACHED);
        }
        ASSERT_NE(client.m_cacheVars, nullptr);
        // Once attached, the TLS socket is no longer kept in the attach context.
        EXPECT_EQ(client.m_cacheVars->tlsSocket, nullptr);
        EXPECT_EQ(client.m_cacheVars->clientName, "client1");
        auto* backend = dynamic_cast<CSessionConnectionSocket*>(client.m_backend);
        ASSERT_NE(backend, nullptr);
        // The async attach leaves the connected socket in blocking mode again.
        EXPECT_TRUE(Blocking(backend->GetConnectedSocket().GetDescriptor()));
        ASSERT_NE(client.m_tlsPeer, nullptr);
        // The peer certificate's common name equals the name the server side is given in
        // Exchanged-style setups, "server1".
        EXPECT_EQ(client.m_tlsPeer->common_name, "server1");
        EXPECT_EQ(end->error, "");
        EXPECT_EQ(end->state, CKwNetwork::ATTACHED);
        EXPECT_EQ(end->ciphers, keys);
    }
}

TEST_F(AsyncAttachTest, AClientDrivenOnlyByTheDriverAttachesByChallengeToATypedAndAnXdrPeer)
{
    Drive();
    // 4097 makes the peer typed and 264 makes it XDR; challenge is true for both runs, so the
    // server side takes challenge and response.
    for (uint32_t version : {4097u, 264u}) {
        SCOPED_TRACE(version);
        auto end = std::make_shared<ServerEnd>();
        std::unique_ptr<SessionPeer> peer = Replier(end, version, true);
        CKwNetwork& client = AsyncClient(peer->Port(), ChallengeScript());
        Connect(client);
        // The challenge path finishes with the step named here rather than the "attached" event
        // the TLS test waits for.
        const bool attached = m_router.WaitFor(client, "HandleClientAuthenticateSuccess");
        peer->WaitForConnections(1);
        ASSERT_TRUE(attached) << Describe(m_router.Events(client)) << end->error;
        EXPECT_EQ(client.m_state, CKwNetwork::ATTACHED);
        EXPECT_EQ(client.m_attachKind, 1);
        // Only the 4097 peer leaves the client in typed mode.
        EXPECT_EQ(client.m_xmlMode, version == 4097u);
        EXPECT_EQ(end->error, "");
        EXPECT_EQ(end->state, CKwNetwork::ATTACHED);
    }
}

// ---- The start event

TEST_F(AsyncAttachTest, TheStartRefusesAWrongStateOrBadArgumentsAndResetsAFailedSession)
{
    // A properly mangled host name, so each case below fails only because of the one thing it
    // changes.
    const std::string host = MangleHostName("peerhost", "server1", 0, 0);
    {
        SCOPED_TRACE("attached");
        CKwNetwork& client = NewClient();
        client.m_state = CKwNetwork::ATTACHED;
        CJyError error = Start(client, host.c_str(), CSessionPort(5000, 0));
        // The message prints the state as a number, while the last event names it as text.
        EXPECT_TRUE(Contains(error, "This object is not in init state to do attach; Current State is 5"))
            << error.AsString();
        EXPECT_EQ(error.GetCode(), FXErrorUtil::ErrorWin32(FXLOC, 774).GetCode());
        EXPECT_EQ(LastOf(client), Expected(KWS_SC_INVSTATE, "", host.c_str(), "ATTACHED"));
        EXPECT_EQ(client.m_state, CKwNetwork::ATTACHED);
        // The state check comes before any back-end is made.
        EXPECT_EQ(Record().made, 0);
    }
    {
        SCOPED_TRACE("null host");
        CKwNetwork& client = NewClient();
        CJyError error = Start(client, nullptr, CSessionPort(5000, 0));
        EXPECT_TRUE(Contains(error, "Invalid remoteHost (NULL).")) << error.AsString();
        EXPECT_EQ(error.GetCode(), FXErrorUtil::ErrorWin32(FXLOC, 87).GetCode());
        // With no host, the second argument of the last event is empty.
        EXPECT_EQ(LastOf(client), Expected(KWS_SC_MISSARGUMENT, "", "", "Remote host"));
        EXPECT_EQ(client.m_state, CKwNetwork::INIT);
    }
    {
        SCOPED_TRACE("invalid port");
        CKwNetwork& client = NewClient();
        CSessionPort invalid(5000, 0);
        // The port number is valid; only the SESS_UNKNOWN type makes the port invalid.
        invalid.type = CSessionPort::SESS_UNKNOWN;
        CJyError error = Start(client, host.c_str(), invalid);
        EXPECT_TRUE(Contains(error, "Port passed is not valid. [" + invalid.ToString() + "].")) << error.AsString();
        EXPECT_EQ(LastOf(client), Expected(KWS_SC_MISSARGUMENT, "", host.c_str(), "Port"));
        EXPECT_EQ(client.m_state, CKwNetwork::INIT);
    }
    {
        SCOPED_TRACE("not a mangled name");
        CKwNetwork& client = NewClient();
        // A plain host name is rejected before any back-end is created.
        CJyError error = Start(client, "peerhost", CSessionPort(5000, 0));
        EXPECT_TRUE(Contains(error, "Invalid mangled host name")) << error.AsString();
        EXPECT_EQ(client.m_state, CKwNetwork::INIT);
        EXPECT_EQ(Record().made, 0);
    }
    {
        SCOPED_TRACE("failed, in pre-install mode");
        CKwNetwork& client = NewClient();
        client.m_state = CKwNetwork::FAILED;
        // A FAILED session with pre-install mode on: a new start resets it first and then goes on
        // with the connect.
        client.m_sessionMode = 1;
        CSessionPort port(5000, 0);
        // The port type picks the back-end; SESS_TCP2 leads to the recording TCP socket.
        port.type = CSessionPort::SESS_TCP2;
        CJyError error = Start(client, host.c_str(), port);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(client.m_sessionMode, 0) << "the reset left pre-install mode";
        EXPECT_EQ(client.m_state, CKwNetwork::AUTHENTICATING);
        EXPECT_NE(dynamic_cast<RecordingSocket*>(client.m_backend), nullptr) << "kind 4 is TCP";
        // The start splits the mangled name into host and client name.
        EXPECT_EQ(client.m_remoteHostName, "peerhost");
        EXPECT_EQ(client.m_remoteClientName, "server1");
        // The connect goes to the mangled string unchanged, and the same string reached the
        // back-end.
        EXPECT_EQ(client.m_patched->connectHost, host);
        EXPECT_EQ(Record().host, host);
        ASSERT_NE(client.m_cacheVars, nullptr) << "the attach context outlives the reset";
        EXPECT_EQ(client.m_cacheVars->timeout, 30u);
    }
}

TEST_F(AsyncAttachTest, TheManagementServersOwnClientIsReachedThroughItsHost)
{
    // The management server's host comes from this setting and replaces the host inside the
    // mangled name when the client named NSClient is the target.
    SetString("NexServe", "sNSHOSTNAME", "nshost");
    const std::string host = MangleHostName("peerhost", "NSClient", 8400, 0);
    CKwNetwork& client = NewClient();
    client.m_nsClientName = "nsclient";
    ASSERT_FALSE(Start(client, host.c_str(), CSessionPort(5000, 0)).IsError());
    // The connect goes to the configured host, with 8402 filled in as the second number.
    EXPECT_EQ(Record().host, MangleHostName("nshost", "NSClient", 8400, 8402));

    // Setting m_nsClientName alone changes nothing: a mangled name for another client is connected
    // to as given.
    CKwNetwork& other = NewClient();
    other.m_nsClientName = "nsclient";
    const std::string plain = MangleHostName("peerhost", "server1", 8400, 0);
    ASSERT_FALSE(Start(other, plain.c_str(), CSessionPort(5000, 0)).IsError());
    EXPECT_EQ(Record().host, plain);
}

TEST_F(AsyncAttachTest, AConnectThatCannotStartLeavesTheSessionFailedAndANewStartResetsIt)
{
    const std::string host = MangleHostName("peerhost", "server1", 0, 0);
    CKwNetwork& client = NewClient();
    // The connect start fails, so the session ends FAILED and its back-end is dropped.
    Record().refuse = true;
    CJyError error = Start(client, host.c_str(), CSessionPort(5000, 0));
    EXPECT_TRUE(Contains(error, "connect refused to start")) << error.AsString();
    EXPECT_EQ(client.m_state, CKwNetwork::FAILED);
    EXPECT_EQ(client.m_backend, nullptr);

    Record().refuse = false;
    // From FAILED, a second start resets the session and gets as far as AUTHENTICATING with a new
    // back-end.
    error = Start(client, host.c_str(), CSessionPort(5000, 0));
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(client.m_state, CKwNetwork::AUTHENTICATING);
    EXPECT_NE(client.m_backend, nullptr);
}

TEST_F(AsyncAttachTest, AServiceWithoutClientCertificatesStopsWaitingAtTheTimeOut)
{
    // Sleeps advance the session clock instead of waiting, so the wait's time limit is reached at
    // once; the previous sleep is restored right after the start.
    const KwnSleepFn previous = KwnSetSleepForTest(&SleepOnSessionClock);
    Sleeps() = 0;
    // Marked as a service without client certificates, the start waits for them, with a limit of
    // 10 seconds.
    markAsService();
    const std::string host = MangleHostName("peerhost", "server1", 0, 0);
    CKwNetwork& client = NewClient();
    CJyError error = Start(client, host.c_str(), CSessionPort(5000, 0), 10);
    KwnSetSleepForTest(previous);
    EXPECT_TRUE(Contains(error, "Timed out while waiting for certificates")) << error.AsString();
    EXPECT_EQ(error.GetCode(), FXErrorUtil::ErrorInt(FXLOC, 1).GetCode());
    // Checks at 0, 5 and 10 seconds: the third one ends the wait.
    EXPECT_EQ(Sleeps(), 2);
    EXPECT_EQ(client.m_state, CKwNetwork::FAILED);
    EXPECT_EQ(client.m_backend, nullptr);
    // The wait gives up before any back-end is created.
    EXPECT_EQ(Record().made, 0);

    // Pre-install mode does not wait at all (and a new start follows the failed one).
    client.m_state = CKwNetwork::INIT;
    client.m_sessionMode = 1;
    Sleeps() = 0;
    error = Start(client, host.c_str(), CSessionPort(5000, 0), 10);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(Sleeps(), 0);
}

// ---- Process information

TEST_F(AsyncAttachTest, OwnProcessInformationSentOnlyPostsTheReceiveOfThePeers)
{
    CKwNetwork& client = Exchanged(264);
    // A marker name that must survive, proving the step read nothing from the peer.
    client.m_remoteProcessName = "before";
    // bSend 1 means this event completes sending this side's own process information.
    client.m_ioContext->bSend = 1;
    client.m_ioContext->ulMsgType = KWS_PM_PROCESSINFO;
    kwsHostProtocolHeader header{};
    CSessionPort none;
    CJyError error =
        client.AsyncAttach(nullptr, none, nullptr, header, KWS_PM_PROCESSINFO, nullptr, nullptr, nullptr, nullptr, 30);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    // The step only turns the context to a receive of the same message type, which waits for the
    // peer's process information.
    EXPECT_EQ(client.m_ioContext->bSend, 0);
    EXPECT_EQ(client.m_ioContext->ulMsgType, KWS_PM_PROCESSINFO);
    EXPECT_EQ(client.m_remoteProcessName, "before");
}

TEST_F(AsyncAttachTest, APeersProcessInformationIsKeptAndChallengeStartsAtVersion4097EvenOverTcp)
{
    for (bool typed : {false, true}) {
        SCOPED_TRACE(typed ? "typed" : "XDR");
        // The two runs cover typed mode at 4097 and XDR at 264, each starting from a fresh
        // exchanged session.
        CKwNetwork& client = Exchanged(typed ? 4097 : 264);
        // Preset values that the peer's message must not overwrite, because it leaves fields 7 to
        // 9 out.
        client.m_patched->remoteAddress = "10.0.0.1";
        client.m_patched->remoteServicePack = 7;
        client.m_patched->remoteMacAddress = "mac";
        CJyError error = PeerProcessInfo(client);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(client.m_remoteProcessName, "peerproc");
        if (!typed) {
            // Only the XDR structure carries the process id and service name filled in by
            // PeerProcessInfo.
            EXPECT_EQ(client.m_remoteProcessId, 4242u);
            EXPECT_EQ(client.m_remoteServiceName, "RecallService");
        }
        // Fields 7 to 9 were not sent: the extension block keeps its values.
        EXPECT_EQ(client.m_patched->remoteAddress, "10.0.0.1");
        EXPECT_EQ(client.m_patched->remoteServicePack, 7);
        EXPECT_EQ(client.m_patched->remoteMacAddress, "mac");

        // After the peer's process information, the next posted message is the authenticate
        // request.
        PostedMessage posted = Posted(client);
        ASSERT_FALSE(posted.error.IsError()) << posted.error.AsString();
        EXPECT_EQ(posted.header.messageType, KWS_PM_AUTHENTICATE_REQ);
        EXPECT_EQ(client.m_cacheVars->password, "secret");
        if (typed) {
            namespace AQ = NNSession::fields::AuthenticateRequest;
            ASSERT_NE(posted.message, nullptr);
            EXPECT_EQ(posted.message->getstringByRef(AQ::clientName_field, AQ::clientName_slot, AQ::kTagId,
                                                     AQ::clientName_id),
                      "client1");
            // Flags are 0 outside pre-install mode; the pre-install test expects 1.
            EXPECT_EQ(posted.message->getint64(AQ::flags_slot, AQ::kTagId, AQ::flags_id), 0);
        } else {
            ASSERT_NE(posted.body, nullptr);
            const auto* request = reinterpret_cast<const kwsAuthenticateRequest*>(posted.body->getDataBuffer());
            EXPECT_STREQ(request->clientName, "client1");
            EXPECT_STREQ(request->hostName, "host1");
            EXPECT_EQ(request->flags, 0u);
            // The XDR body belongs to the test once posted and is given back here.
            Release(posted);
        }
        EXPECT_EQ(client.m_state, CKwNetwork::AUTHENTICATING);
    }
}

TEST_F(AsyncAttachTest, OnlyTheFieldsAPeerSentReplaceTheStoredAddressServicePackAndHardwareAddress)
{
    namespace P = NNSession::fields::KwsProcessInfo;
    // A peer's process information as the driver decodes it: binary with or without fields 7 to
    // 9, and an XML text the peer asks to be kept unparsed, of which no field is read.
    NNMessageBase sent(NNSession::fields::kSubsystemIndex, P::kMessageIndex);
    sent.setstring(P::sProcessName_field, P::sProcessName_slot, "peerproc", P::kTagId, P::sProcessName_id);
    sent.setstring(P::sIpAddress_field, P::sIpAddress_slot, "10.9.9.9", P::kTagId, P::sIpAddress_id);
    sent.setint64(P::nServicePackVer_field, P::nServicePackVer_slot, 12, P::kTagId, P::nServicePackVer_id);
    sent.setstring(P::sMacAddress_field, P::sMacAddress_slot, "00:11:22", P::kTagId, P::sMacAddress_id);
    BinaryBuffer full;
    // The same message is serialized twice, once with fields 7 to 9 and once after unsetting them;
    // each length must be positive.
    const int fullLength = sent.SerializeBinary(full, 2);
    ASSERT_GT(fullLength, 0);
    sent.unsetField(P::sIpAddress_field, P::kTagId, P::sIpAddress_id);
    sent.unsetField(P::nServicePackVer_field, P::kTagId, P::nServicePackVer_id);
    sent.unsetField(P::sMacAddress_field, P::kTagId, P::sMacAddress_id);
    BinaryBuffer bare;
    const int bareLength = sent.SerializeBinary(bare, 2);
    ASSERT_GT(bareLength, 0);
    // The XML names an address field, which must still not reach the stored values, because XML
    // text is kept unparsed.
    const std::string xml = "<NNSession_KwsProcessInfo><sIpAddress>10.9.9.9</sIpAddress></NNSession_KwsProcessInfo>";
    const struct {
        const char* name;
        uint32_t flags;
        std::string payload;
        bool stored;
    } cases[] = {
        {"binary with fields 7 to 9", KWS_HDR_TYPED | KWS_HDR_BINARY, std::string(full.GetBuffer(), fullLength), true},
        {"binary without them", KWS_HDR_TYPED | KWS_HDR_BINARY, std::string(bare.GetBuffer(), bareLength), false},
        {"XML kept unparsed", KWS_HDR_TYPED | KWS_HDR_XML_TEXT, xml + std::string(1, '\0'), false},
    };
    // The payload is copied with its explicit length, since binary output may contain zero bytes;
    // the XML case adds a terminating zero that netLen counts.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CKwNetwork& client = Exchanged(4097);
        client.m_patched->remoteAddress = "10.0.0.1";
        client.m_patched->remoteServicePack = 7;
        client.m_patched->remoteMacAddress = "mac";
        // A separate session with a plain socket back-end serves only to decode the bytes the way
        // the driver would.
        CKwNetwork decoder(new CSessionConnectionSocket());
        kwsHostProtocolHeader header{};
        header.pversion = 4097;
        header.messageType = P::kTagId;
        // The subsystem is the top byte of the tag id.
        header.subsystem = P::kTagId >> 24;
        header.netLen = static_cast<uint32_t>(c.payload.size());
        header.flags = c.flags;
        std::string bytes = c.payload;
        NNMessageBase* message = nullptr;
        // bytes is a mutable copy because the decoder takes a char pointer.
        CJyError error = decoder.ConstructXMLMessage(nullptr, &bytes[0], bytes.size(), header, message);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        ASSERT_NE(message, nullptr);
        // The decoded message goes in as the typed message, so this case uses the typed path
        // whatever the XDR default would build.
        error = PeerProcessInfo(client, message);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        // Only the binary payload carrying fields 7 to 9 replaces the stored values.
        EXPECT_EQ(client.m_patched->remoteAddress, c.stored ? "10.9.9.9" : "10.0.0.1");
        EXPECT_EQ(client.m_patched->remoteServicePack, c.stored ? 12 : 7);
        EXPECT_EQ(client.m_patched->remoteMacAddress, c.stored ? "00:11:22" : "mac");
        PostedMessage posted = Posted(client);
        EXPECT_EQ(posted.header.messageType, KWS_PM_AUTHENTICATE_REQ);
        Release(posted);
    }
}

TEST_F(AsyncAttachTest, PreInstallModeSendsEmptyNamesWithFlag1AndThePreInstallPassword)
{
    const std::string chosen = "ZYXWVUTSRQPONMLKJIHGFEDCBA987654";
    // A chosen pre-install password is stored, and resetForTest makes the key settings read it
    // again.
    SetString("Crypto", KwcKeySettings::preInstallPasswordName, chosen);
    KwcKeySettings::resetForTest();
    CKwNetwork& client = Exchanged(264);
    // Pre-install mode is set after Exchanged, so only the authenticate request sees it.
    client.m_sessionMode = 1;
    CJyError error = PeerProcessInfo(client);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    PostedMessage posted = Posted(client);
    ASSERT_FALSE(posted.error.IsError()) << posted.error.AsString();
    ASSERT_NE(posted.body, nullptr);
    const auto* request = reinterpret_cast<const kwsAuthenticateRequest*>(posted.body->getDataBuffer());
    EXPECT_STREQ(request->clientName, "");
    EXPECT_STREQ(request->hostName, "");
    EXPECT_EQ(request->flags, 1u);
    Release(posted);
    // The attach context keeps the pre-install password rather than the usual one.
    EXPECT_EQ(client.m_cacheVars->password, chosen);
}

TEST_F(AsyncAttachTest, WithoutAFocusTheClientRefusesButKeepsItsConnection)
{
    // With no focus, the client cannot obtain its name, host name or password.
    KWPI_Focus::resetForTest();
    CKwNetwork& client = Exchanged(264);
    CJyError error = PeerProcessInfo(client);
    EXPECT_TRUE(Contains(error, "Error obtaining all parameters: ClientName: Invalid, HostName: Invalid, Password: "
                                "Invalid, Sending AuthFail to other side: "))
        << error.AsString();
    EXPECT_EQ(error.GetCode(), FXErrorUtil::ErrorWin32(FXLOC, 774).GetCode());
    // The last event records the peer host and "Gleaner" as its texts.
    EXPECT_EQ(LastOf(client), Expected(KWS_SC_AUTHCLIENTNAME, "", "peerhost", "Gleaner"));
    PostedMessage posted = Posted(client);
    // The client tells the peer by posting an authenticate failure.
    EXPECT_EQ(posted.header.messageType, KWS_PM_AUTHENTICATE_FAIL);
    Release(posted);
    // The session stays AUTHENTICATING with its back-end, so the connection is kept.
    EXPECT_EQ(client.m_state, CKwNetwork::AUTHENTICATING);
    EXPECT_NE(client.m_backend, nullptr);
}

// ---- The TLS stages through the handshake seam

TEST_F(AsyncAttachTest, AHandshakeDoneAtOnceRunsTheSecondStageInTheSameCall)
{
    // With no waits set, the first handshake run succeeds in the same call as the TLS start.
    CKwNetwork::SetTlsAuthRunForTest(&WaitsThenCompletes);
    CKwNetwork& client = Exchanged(4099);
    // Level 11 is needed to capture the stage-1 success line.
    CapturingDebugLog log(11);
    CJyError error = PeerProcessInfo(client);
    // No real handshake: no server certificate to seal this side's key material for.
    EXPECT_TRUE(Contains(error, "Could not encrypt random blob")) << error.AsString();
    EXPECT_TRUE(kwtest::SawLine(log, "Amazingly completed SSL(Client) authentication right in Stage 1 for [peerhost]"));
    // The context has moved on to the second TLS stage, which ran and failed in the same call.
    EXPECT_EQ(client.m_ioContext->ulMsgType, IOContext::STEP_CLIENT_TLS2);
    EXPECT_EQ(client.m_ioContext->eMode, KWN_OPMODE_CLIENT_TLS);
    // The TLS socket is gone and the socket is blocking again, even though the second stage
    // failed.
    EXPECT_EQ(client.m_cacheVars->tlsSocket, nullptr);
    EXPECT_TRUE(Blocking(m_end.GetDescriptor()));
    EXPECT_EQ(client.m_cacheVars->clientName, "client1");
    EXPECT_EQ(client.m_cacheVars->hostName, "host1");
    // Only the id is compared, since the recorded detail holds the error text.
    EXPECT_EQ(LastOf(client).id, RecordedWithDetail(KWS_SC_SSLAUTH));
    EXPECT_EQ(client.m_state, CKwNetwork::AUTHENTICATING) << "a failed second stage leaves the attach unfinished";
    EXPECT_EQ(client.m_attachKind, 0);
}

TEST_F(AsyncAttachTest, AHandshakeThatWaitsPostsOneReceivePerSocketEventBeforeTheSecondStage)
{
    CKwNetwork::SetTlsAuthRunForTest(&WaitsThenCompletes);
    // Three waits: the start's run and the next two events each wait, and the fourth run succeeds.
    WaitsBeforeDone() = 3;
    CKwNetwork& client = Exchanged(4099);
    ASSERT_FALSE(PeerProcessInfo(client).IsError());
    EXPECT_EQ(client.m_ioContext->ulMsgType, IOContext::STEP_CLIENT_TLS1);
    // The first wait posted one bare receive, kept the TLS socket and left the socket
    // non-blocking.
    EXPECT_EQ(m_counting->bareReceives, 1);
    ASSERT_NE(client.m_cacheVars->tlsSocket, nullptr);
    EXPECT_FALSE(Blocking(m_end.GetDescriptor()));

    kwsHostProtocolHeader header{};
    CSessionPort none;
    // Each further event runs the handshake once more, and each wait posts exactly one more bare
    // receive.
    for (int event = 2; event <= 3; ++event) {
        CJyError error = client.AsyncAttach(nullptr, none, nullptr, header, IOContext::STEP_CLIENT_TLS1, nullptr,
                                            nullptr, nullptr, nullptr, 30);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(m_counting->bareReceives, event);
    }
    CJyError error = client.AsyncAttach(nullptr, none, nullptr, header, IOContext::STEP_CLIENT_TLS1, nullptr, nullptr,
                                        nullptr, nullptr, 30);
    // On the fourth run the handshake completes, no receive is posted, and the second stage runs
    // in the same call.
    EXPECT_TRUE(Contains(error, "Could not encrypt random blob")) << "the second stage ran: " << error.AsString();
    EXPECT_EQ(m_counting->bareReceives, 3);
    EXPECT_EQ(HandshakeCalls(), 4);
    EXPECT_EQ(client.m_cacheVars->tlsSocket, nullptr);
    EXPECT_TRUE(Blocking(m_end.GetDescriptor()));
}

TEST_F(AsyncAttachTest, HandshakeFailuresAndStagesWithoutAChannel)
{
    // Every handshake run fails.
    CKwNetwork::SetTlsAuthRunForTest(&FailsOutright);
    {
        SCOPED_TRACE("the TLS start");
        CKwNetwork& client = Exchanged(4099);
        CJyError error = PeerProcessInfo(client);
        // The start's failure is an event-message error carrying KWS_SC_SSLAUTH as well as the
        // seam's text.
        EXPECT_TRUE(FXErrorUtil::IsTypeEventMessage(error)) << error.AsString();
        EXPECT_EQ(FXErrorUtil::GetEventMessage(error), static_cast<int>(KWS_SC_SSLAUTH));
        EXPECT_TRUE(Contains(error, "handshake refused")) << error.AsString();
        EXPECT_EQ(LastOf(client).id, RecordedWithDetail(KWS_SC_SSLAUTH));
        EXPECT_EQ(client.m_state, CKwNetwork::AUTHENTICATING);
        EXPECT_NE(client.m_backend, nullptr);

        SCOPED_TRACE("stage 1");
        client.m_ioContext->ulMsgType = IOContext::STEP_CLIENT_TLS1;
        CapturingDebugLog log(1);
        // Stage 1 called directly also fails on the handshake, keeps no TLS socket, and logs its
        // error even at level 1.
        error = client.HandleClientSSLAuthentication_Stage1(30);
        EXPECT_TRUE(Contains(error, "handshake refused")) << error.AsString();
        EXPECT_EQ(client.m_cacheVars->tlsSocket, nullptr);
        EXPECT_TRUE(SawStart(log, "Error while SSL authentication - 1. ["));
        // The pair is closed, so the sessions below run with no channel.
        m_far.Close();
        m_end = CJySocket();
    }
    for (unsigned long event : {IOContext::STEP_CLIENT_TLS1, IOContext::STEP_CLIENT_TLS2}) {
        SCOPED_TRACE(event);
        // A fresh client has no TLS socket, so either stage's event is refused before any
        // handshake.
        CKwNetwork& client = NewClient();
        client.m_remoteHostName = "peerhost";
        kwsHostProtocolHeader header{};
        CSessionPort none;
        CJyError error =
            client.AsyncAttach(nullptr, none, nullptr, header, event, nullptr, nullptr, nullptr, nullptr, 30);
        EXPECT_TRUE(Contains(error, "SSL socket hasn't been initialized")) << error.AsString();
        EXPECT_EQ(error.GetCode(), FXErrorUtil::ErrorWin32(FXLOC, 774).GetCode());
        // The last event holds two texts here: the peer host and the refusal message.
        EXPECT_EQ(LastOf(client), Expected(KWS_SC_SSLAUTH, "peerhost", "SSL socket hasn't been initialized"));
    }
}

// ---- The dispatcher

TEST_F(AsyncAttachTest, AnEventOtherThanTheOneInFlightIsRefusedAndWhatItBroughtIsDeleted)
{
    CKwNetwork& client = Exchanged(264);
    // The context expects a connection response, so both events below are out of order.
    client.m_ioContext->ulMsgType = KWS_PM_CONNECTION_RSP;
    for (unsigned long event : {static_cast<unsigned long>(KWS_PM_PROCESSINFO), 6ul}) {
        SCOPED_TRACE(event);
        kwsProcessInfo info{};
        PostedMessage delivered = Delivered(KWS_PM_PROCESSINFO, &info, sizeof info);
        // The body and typed message are handed to the call, which deletes them when it refuses
        // the event.
        NNMessageBase* typed =
            new NNMessageBase(NNSession::fields::kSubsystemIndex, NNSession::fields::KwsProcessInfo::kMessageIndex);
        kwsHostProtocolHeader header{};
        CSessionPort none;
        CJyError error = client.AsyncAttach(nullptr, none, nullptr, header, event, delivered.body.release(), typed,
                                            nullptr, nullptr, 30);
        // The message names the received and the expected event, each as its number and its name.
        const std::string expected = "Received Msg=" + std::to_string(event) + ":" +
                                     KWN_PRIM_STRING(static_cast<uint32_t>(event)) + ", Expected=" +
                                     std::to_string(KWS_PM_CONNECTION_RSP) + ":" +
                                     KWN_PRIM_STRING(KWS_PM_CONNECTION_RSP);
        EXPECT_TRUE(Contains(error, "Unexpected message from RemoteHost=peerhost")) << error.AsString();
        EXPECT_TRUE(Contains(error, expected)) << error.AsString();
        EXPECT_EQ(error.GetCode(), FXErrorUtil::ErrorWin32(FXLOC, 774).GetCode());
        EXPECT_EQ(client.m_state, CKwNetwork::AUTHENTICATING);
        // A refusal leaves the context's expected event unchanged.
        EXPECT_EQ(client.m_ioContext->ulMsgType, KWS_PM_CONNECTION_RSP);
        EXPECT_EQ(LastOf(client).id, 0u) << "a refusal is not the session's last event";
    }
}

TEST_F(AsyncAttachTest, NothingInFlightOrNoContextAcceptsAnyEventAndAnEventWithoutStepOnlyDeletes)
{
    CKwNetwork& client = Exchanged(264);
    // 0 means no event is in flight, so any event is accepted; bare has no context at all.
    client.m_ioContext->ulMsgType = 0;
    CKwNetwork& bare = NewClient();
    bare.m_ioContext = nullptr;
    for (CKwNetwork* session : {&client, &bare}) {
        // owned frees the bytes at the end of each iteration, whatever happens to the body that
        // points at them.
        char* bytes = new char[16]();
        kwsDatabuf_v2* body = new kwsDatabuf_v2();
        body->setExternalBuffer(bytes, 16);
        std::unique_ptr<char[]> owned(bytes);
        kwsHostProtocolHeader header{};
        CSessionPort none;
        // Event 7 has no step, so the call only deletes what it was given and returns no error.
        CJyError error = session->AsyncAttach(
            nullptr, none, nullptr, header, 7, body,
            new NNMessageBase(NNSession::fields::kSubsystemIndex, NNSession::fields::KwsProcessInfo::kMessageIndex),
            nullptr, nullptr, 30);
        EXPECT_FALSE(error.IsError()) << error.AsString();
    }
    // Accepting the stepless event does not change the exchanged client's state.
    EXPECT_EQ(client.m_state, CKwNetwork::AUTHENTICATING);
}

TEST_F(AsyncAttachTest, TheStartKeepsAnAttachContextsTimeOutAndTheLogLinesFollowTheLevel)
{
    const std::string host = MangleHostName("peerhost", "server1", 0, 0);
    CKwNetwork& fresh = NewClient();
    // A session without an attach context gets one carrying this start's timeout of 17.
    ASSERT_FALSE(Start(fresh, host.c_str(), CSessionPort(5000, 0), 17).IsError());
    ASSERT_NE(fresh.m_cacheVars, nullptr);
    EXPECT_EQ(fresh.m_cacheVars->timeout, 17u);

    CKwNetwork& kept = NewClient();
    // A context that already exists keeps its timeout: an ATTACHED session refuses the start, so 5
    // is never stored.
    kept.m_cacheVars = new CNetworkCacheVars();
    kept.m_cacheVars->timeout = 33;
    kept.m_state = CKwNetwork::ATTACHED;
    for (int level : {10, 11}) {
        SCOPED_TRACE(level);
        CapturingDebugLog log(level);
        CJyError error = Start(kept, host.c_str(), CSessionPort(5000, 0), 5);
        EXPECT_TRUE(error.IsError());
        EXPECT_EQ(kept.m_cacheVars->timeout, 33u);
        // The start's handling line appears at both levels, while the failure line appears only at
        // level 11.
        EXPECT_TRUE(SawStart(log, "AsyncAttach handling message Type:0-"));
        EXPECT_EQ(SawStart(log, "Failed to attach to []. ["), level == 11);
    }
}

}  // namespace async_attach_test
