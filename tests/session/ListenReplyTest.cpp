// The accepting side: listening with and without a service record, the state rules of Listen and
// Accept, and the answer to a connection request written byte by byte by a raw peer or sent by a
// typed session.
#include <memory>
#include <string>

#include "messages/NNMessageBase.h"
#include "msggen/NNSessionFields.h"
#include "session/KwnSocketCreator.h"
#include "session/SessionPairFixture.h"

namespace listen_reply_test {

using kwtest::kRawTimeout;

// Searches the error's string form for the given text.
bool Contains(const CJyError& error, const char* text)
{
    return error.AsString().find(text) != std::string::npos;
}

// Reads a number from the "Runtime" section of the platform information; a listen with a service
// name records its ports there as name_v4 and name_v6.
bool Runtime(const std::string& name, unsigned long& value)
{
    KWPlatformInfo info(0, 0);
    return info.getNumber("Runtime", name.c_str(), &value);
}

// Packs two 32-bit words big-endian into 8 bytes; Words(4, 32) gives 00 00 00 04 00 00 00 20.
std::string Words(uint32_t first, uint32_t second)
{
    const unsigned char bytes[8] = {static_cast<unsigned char>(first >> 24),  static_cast<unsigned char>(first >> 16),
                                    static_cast<unsigned char>(first >> 8),   static_cast<unsigned char>(first),
                                    static_cast<unsigned char>(second >> 24), static_cast<unsigned char>(second >> 16),
                                    static_cast<unsigned char>(second >> 8),  static_cast<unsigned char>(second)};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

class ListenTest : public kwtest::SessionFixture {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        // Every test of this fixture runs with the Session setting useLocalInterfaces at 1.
        SetString("Session", "useLocalInterfaces", "1");
    }
};

TEST_F(ListenTest, AServiceIsRecordedUntilTheSessionIsReset)
{
    CKwNetwork listener;
    CSessionPort port(0, 0);
    CJyError error = listener.Listen("svc", port, 1);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(CKwNetwork::LISTENING, listener.m_state);
    // A port of 0 is handed in, so the one the listener got is written back into it.
    ASSERT_NE(0u, port.ipv4Port);
    EXPECT_EQ(port.ipv4Port, listener.m_listenPort.ipv4Port);
    EXPECT_EQ(port.ipv6Port, listener.m_listenPort.ipv6Port);
    EXPECT_EQ("svc", listener.m_localServiceName);
    unsigned long value = 0;
    // The service name with "_v4" appended holds the same IPv4 port.
    ASSERT_TRUE(Runtime("svc_v4", value));
    EXPECT_EQ(port.ipv4Port, value);

    // Listening again changes nothing, the port handed in included.
    CSessionPort other(0, 0);
    // A second Listen in the listening state returns no error and does nothing: the new port stays
    // 0, the name is kept and no record is made.
    error = listener.Listen("other", other, 1);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(0u, other.ipv4Port);
    EXPECT_EQ("svc", listener.m_localServiceName);
    EXPECT_FALSE(Runtime("other_v4", value));

    // Reset goes back to INIT and removes both port records.
    listener.Reset();
    EXPECT_EQ(CKwNetwork::INIT, listener.m_state);
    EXPECT_FALSE(Runtime("svc_v4", value));
    EXPECT_FALSE(Runtime("svc_v6", value));
}

TEST_F(ListenTest, WithoutAServiceNothingIsRecorded)
{
    CKwNetwork listener;
    CSessionPort port(0, 0);
    // A null service name still listens, but keeps an empty name and records nothing, not even
    // under the bare "_v4".
    CJyError error = listener.Listen(nullptr, port, 1);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(CKwNetwork::LISTENING, listener.m_state);
    EXPECT_NE(0u, listener.m_listenPort.ipv4Port);
    EXPECT_EQ("", listener.m_localServiceName);
    unsigned long value = 0;
    EXPECT_FALSE(Runtime("_v4", value));
}

TEST_F(ListenTest, RefusalsOfListenAndAccept)
{
    CKwNetwork session;
    CSessionPort netbios(0, 0);
    // A NetBIOS port is refused; the message shows its type number, and the session stays in INIT
    // without a back-end.
    netbios.type = CSessionPort::SESS_NETBIOS;
    CJyError error = session.Listen("svc", netbios, 1);
    EXPECT_TRUE(Contains(error, "Unknown port type [2]")) << error.AsString();
    EXPECT_EQ(CKwNetwork::INIT, session.m_state);
    EXPECT_EQ(nullptr, session.m_backend);

    // Listen needs INIT; in ATTACHED it is refused, and the refusal is also recorded as the last
    // event.
    session.m_state = CKwNetwork::ATTACHED;
    CSessionPort port(0, 0);
    error = session.Listen("svc", port, 1);
    EXPECT_TRUE(Contains(error, "This object is not in init state to do listen. Current State is 5"))
        << error.AsString();
    EXPECT_NE(0u, session.m_lastEvent.eventMessageId);
    // Back to INIT so the listen further down can succeed.
    session.m_state = CKwNetwork::INIT;

    CKwNetwork accepting;
    bool timedOut = true;
    // Accept needs a listening session; timedOut is preset to true to show the refusal clears it.
    error = session.Accept(&accepting, kRawTimeout, timedOut);
    EXPECT_TRUE(Contains(error, "This object is not in listening state to do accept; Current State is 2"))
        << error.AsString();
    EXPECT_FALSE(timedOut);

    ASSERT_FALSE(session.Listen(nullptr, port, 1).IsError());
    // A null target for the accepted connection is refused.
    error = session.Accept(nullptr, kRawTimeout, timedOut);
    EXPECT_TRUE(Contains(error, "acceptedConn is NULL")) << error.AsString();
    // Refused at once: nobody connects, so a wait would last the whole time-out.
    accepting.m_state = CKwNetwork::AUTHENTICATING;
    // The accepting object must be in INIT; the refusal leaves the listener listening and gives
    // the accepting object no back-end.
    error = session.Accept(&accepting, kRawTimeout, timedOut);
    EXPECT_TRUE(Contains(error, "Accepting object is not in init state; Current State is 4")) << error.AsString();
    EXPECT_EQ(CKwNetwork::LISTENING, session.m_state);
    EXPECT_EQ(nullptr, accepting.m_backend);
}

// A TCP back-end whose listen or port record fails.
struct FailingListen : kwtest::FakeBackend {
    // Function-local static record shared by every instance the socket creator makes, so the test
    // can read the counts after the sessions are gone.
    static kwtest::FakeBackend::Record& Shared()
    {
        static kwtest::FakeBackend::Record record;
        return record;
    }
    // Static switch that each instance reads when it listens.
    static bool& ListenFails()
    {
        static bool fails = false;
        return fails;
    }
    FailingListen() : FakeBackend(Shared()) {}
    CJyError Listen(CSessionPort& port, int) override
    {
        // The port is written before the result, so the successful pass has a port to record.
        port.ipv4Port = 5555;
        return ListenFails() ? FXErrorUtil::ErrorWin32(FXLOC, 774, "listen refused") : CJyError();
    }
    CJyError RegisterPort(const char*, CSessionPort*) override
    {
        // Recording the port always fails, with code 774.
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "record refused");
    }
};

// Factory handed to the socket creator hook; the session owns what it returns.
CSessionConnectionBase* MakeFailingListen()
{
    return new FailingListen();
}

TEST_F(ListenTest, AFailedListenOrRecordLeavesTheSessionFailed)
{
    // The previous creator is kept so it can be restored when the test ends.
    KwnSocketCreator previous = KwnSetSocketCreatorForTest(&MakeFailingListen);
    // The shared record starts from zero, so the disconnect count covers only this test.
    FailingListen::Shared() = kwtest::FakeBackend::Record();
    for (bool listenFails : {true, false}) {
        SCOPED_TRACE(listenFails);
        FailingListen::ListenFails() = listenFails;
        CKwNetwork session;
        CSessionPort port(0, 0);
        CJyError error = session.Listen("svc", port, 1);
        EXPECT_TRUE(Contains(error, listenFails ? "listen refused" : "record refused")) << error.AsString();
        EXPECT_EQ(CKwNetwork::FAILED, session.m_state);
        // A failed listen keeps its back-end until the reset; a failed record closes it.
        EXPECT_EQ(listenFails, session.m_backend != nullptr);
        EXPECT_EQ("", session.m_localServiceName);
    }
    // Only the pass where the record fails closes its back-end, so there is one disconnect across
    // both passes.
    EXPECT_EQ(1, FailingListen::Shared().disconnects);
    KwnSetSocketCreatorForTest(previous);
}

class ReplyTest : public kwtest::SessionPairFixture {
};

TEST_F(ReplyTest, APeerOfType32GetsTheResponseButNoProcessInformation)
{
    // Version sent, whether the session switches to typed messages after the reply, and the data
    // format expected afterwards.
    struct Case {
        uint32_t version;
        bool typedAfter;
        int dataFormat;
    };
    for (const Case& c : {Case{14, false, 1}, Case{4098, true, 0}}) {
        SCOPED_TRACE(c.version);
        Connect(false, true);
        // Preset values: the reply must leave the process name alone and set the data format from
        // the version.
        b->m_remoteProcessName = "before";
        b->m_xmlDataFormat = 1;
        // A raw control request with an 8-byte body: peer platform 4, then type 32.
        WriteRaw(m_a, HeaderBytes(KWS_PM_CONNECTION_REQ, KWS_HDR_CONTROL, 8, c.version) + Words(4, 32));
        KwsPlatType_e peerType = KWS_PLAT_CLIENT;
        bool timedOut = true;
        // No typed request is asked for, so the request pointer is null.
        CJyError error = b->ReplyConnection(kRawTimeout, timedOut, peerType, nullptr);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(32, peerType);
        EXPECT_EQ(4, b->m_peerPlatformType);
        EXPECT_EQ(c.version, b->m_negotiatedVersion);
        // Version 4098 turns on typed mode with data format 0; version 14 keeps control mode with
        // format 1.
        EXPECT_EQ(c.typedAfter, b->m_xmlMode);
        EXPECT_EQ(c.dataFormat, b->m_xmlDataFormat);
        EXPECT_EQ("before", b->m_remoteProcessName);
        EXPECT_EQ(CKwNetwork::AUTHENTICATING, b->m_state);

        // The response goes out in the request's form, before the negotiation.
        Frame response = ReadFrame(m_a);
        EXPECT_EQ(KWS_PM_CONNECTION_RSP, response.header.messageType);
        // The response has an empty body, and nothing follows it: no process information is
        // exchanged.
        EXPECT_EQ(0u, response.header.netLen);
        EXPECT_EQ(KWS_HDR_CONTROL, response.header.flags & (KWS_HDR_CONTROL | KWS_HDR_TYPED));
        EXPECT_TRUE(NothingWaiting(m_a));
        EndPair();
    }
}

TEST_F(ReplyTest, AnEmptyRequestFailsBeforeAnyResponse)
{
    Connect(false, true);
    // A header with a zero-length body leaves no platform to extract.
    WriteRaw(m_a, HeaderBytes(KWS_PM_CONNECTION_REQ, KWS_HDR_CONTROL, 0));
    KwsPlatType_e peerType = KWS_PLAT_CLIENT;
    bool timedOut = true;
    CJyError error = b->ReplyConnection(kRawTimeout, timedOut, peerType, nullptr);
    EXPECT_TRUE(Contains(error, "Failed to extract platform information from the connection request"))
        << error.AsString();
    // No response is written, and the session keeps its back-end in AUTHENTICATING.
    EXPECT_TRUE(NothingWaiting(m_a));
    EXPECT_EQ(CKwNetwork::AUTHENTICATING, b->m_state);
    EXPECT_NE(nullptr, b->m_backend);
}

// Sends the typed connection request from a.
void SendTypedConnect(CKwNetwork& a, uint32_t clientType)
{
    namespace C = NNSession::fields::Connect;
    // A Connect message with server platform 4 and the client type given.
    NNMessageBase request(NNSession::fields::kSubsystemIndex, C::kMessageIndex);
    request.setint64(C::ulServerPlatformType_field, C::ulServerPlatformType_slot, 4, C::kTagId,
                     C::ulServerPlatformType_id);
    request.setint64(C::ulClientPlatformType_field, C::ulClientPlatformType_slot, clientType, C::kTagId,
                     C::ulClientPlatformType_id);
    // Typed mode is forced on so that SendXMLMessage sends the message in typed form.
    a.m_xmlMode = true;
    bool timedOut = false;
    CJyError error = a.SendXMLMessage(request, KWS_HDR_CONTROL, kRawTimeout, timedOut);
    ASSERT_FALSE(error.IsError()) << error.AsString();
}

TEST_F(ReplyTest, ATypedRequestIsHandedOverOnlyAfterSuccess)
{
    Connect(true, true);
    SendTypedConnect(*a, 32);
    KwsPlatType_e peerType = KWS_PLAT_CLIENT;
    NNMessageBase* request = nullptr;
    bool timedOut = true;
    // Passing the address asks for the parsed request; the caller owns it and deletes it.
    CJyError error = b->ReplyConnection(kRawTimeout, timedOut, peerType, &request);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_TRUE(b->m_xmlMode);
    EXPECT_EQ(32, peerType);
    ASSERT_NE(nullptr, request);
    namespace C = NNSession::fields::Connect;
    EXPECT_EQ(32, request->getint64(C::ulClientPlatformType_slot, C::kTagId, C::ulClientPlatformType_id));
    delete request;

    // The typed response carries the time.
    unsigned long expected = KWS_PM_CONNECTION_RSP;
    NNMessageBase* response = nullptr;
    // Only a connection response is expected from b.
    error = a->ReceiveXMLMessage(&expected, response, nullptr, 0, kRawTimeout, timedOut);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    ASSERT_NE(nullptr, response);
    namespace R = NNSession::fields::ConnectResp;
    EXPECT_TRUE(response->isSet(R::time_field, R::kTagId, R::time_id));
    delete response;

    // A peer that goes away before its process information: the request is not handed out.
    EndPair();
    Connect(true, true);
    SendTypedConnect(*a, 4);
    // Destroying a closes its end right after the request, before any process information.
    a.reset();
    request = nullptr;
    error = b->ReplyConnection(kRawTimeout, timedOut, peerType, &request);
    EXPECT_TRUE(error.IsError());
    EXPECT_EQ(nullptr, request);
    // The peer type from the request is already set even though the reply failed.
    EXPECT_EQ(4, peerType);
}

}  // namespace listen_reply_test
