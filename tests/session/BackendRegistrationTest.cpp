// The port-type-3 back-end comes through a registration point; until the SCSI transport
// registers one, the back-end it hands out refuses every transport step.
#include "common/CapturingDebugLog.h"
#include "session/KwnZelkCreator.h"
#include "session/SessionFixture.h"

using kwtest::FakeBackend;

namespace backend_registration_test {

// A function-local static gives CreateFake a record that outlives every back-end it makes, because
// the creator takes no arguments through which a record could be passed.
FakeBackend::Record& CreatedRecord()
{
    static FakeBackend::Record record;
    return record;
}

// Has the shape KwnSetZelkCreator accepts. Each call returns a new FakeBackend, which the test
// below takes over with unique_ptr and deletes.
CSessionConnectionBase* CreateFake()
{
    return new FakeBackend(CreatedRecord());
}

// A refusal must carry both the Win32 code 774 and the text naming the missing SCSI transport. The
// step label marks which call failed in the test output.
void ExpectNotAvailable(const CJyError& error, const char* step)
{
    EXPECT_EQ(FXErrorUtil::GetWin32(error), 774) << step;
    EXPECT_NE(error.AsString().find("SCSI transport is not available"), std::string::npos) << step;
}

TEST(ZelkUnregistered, EveryTransportStepFails)
{
    // Even with no creator registered, a back-end is handed out, so callers can hold it and only
    // its individual steps fail.
    std::unique_ptr<CSessionConnectionBase> backend(KwnCreateZelkConnection());
    ASSERT_NE(backend, nullptr);
    CSessionPort port(12, 0);
    port.type = CSessionPort::SESS_ZELK;
    // The outputs start at values a refusal must overwrite: timedOut true, count 5, and accepted
    // pointing at the back-end itself. The checks after Accept, ReceiveBytes and CheckDataWaiting
    // therefore prove that each failing step clears them.
    bool timedOut = true;
    char byte = 0;
    int count = 5;
    CJyString name;
    kwnTransportData data;
    CSessionConnectionBase* accepted = backend.get();
    ExpectNotAvailable(backend->GetConnection("h*c*1", port, "me", 5, false), "connect");
    ExpectNotAvailable(backend->GetConnectionAsync("h*c*1", port, "me", 5, nullptr, nullptr, false), "async");
    ExpectNotAvailable(backend->Listen(port, 0), "listen");
    ExpectNotAvailable(backend->Accept(&accepted, 1, timedOut), "accept");
    EXPECT_EQ(accepted, nullptr);
    ExpectNotAvailable(backend->Disconnect(), "disconnect");
    ExpectNotAvailable(backend->SendBytes(&byte, 1, 0, 1, timedOut, nullptr), "send");
    ExpectNotAvailable(backend->ReceiveBytes(&byte, 1, 0, 1, timedOut, &count, nullptr), "receive");
    EXPECT_EQ(count, 0);
    ExpectNotAvailable(backend->CheckDataWaiting(false, &count, 0, timedOut), "check");
    EXPECT_FALSE(timedOut);
    ExpectNotAvailable(backend->GetPeerName(name), "peer name");
    ExpectNotAvailable(backend->SetConnectionParams(), "options");
    ExpectNotAvailable(backend->RegisterPort("svc", &port), "register");
    ExpectNotAvailable(backend->UnRegisterPort("svc", &port), "unregister");
    ExpectNotAvailable(backend->SavePort("svc", &port), "save");
    ExpectNotAvailable(backend->LookupPort("svc", &port), "lookup");
    ExpectNotAvailable(backend->LookupSavedPort("svc", &port), "saved");
    ExpectNotAvailable(backend->LookupPortRemotely("h*c*1", "svc", "me", &port, 1, timedOut), "remote");
    ExpectNotAvailable(backend->AllocateNetworkProtocolStruct(10, data, KWN_OP_SEND), "allocate");
    // Unlike the transport steps, releasing buffers succeeds, IsConnected answers false, and the
    // job ID is stored and read back, so cleanup and bookkeeping still work on a refused back-end.
    EXPECT_FALSE(backend->ReleaseNetworkProtocolStruct(data).IsError()) << "giving buffers back never fails";
    EXPECT_FALSE(backend->IsConnected(false));
    backend->setJobID(9);
    EXPECT_EQ(backend->getJobID(), 9);
}

TEST(ZelkUnregistered, BaseClassAnswersNotSupported)
{
    FakeBackend::Record record;
    FakeBackend backend(record);
    CSessionPort port;
    // The same code 774 comes back here, but with "Not Supported" in its text, so this refusal
    // differs from the unregistered transport's only in its message.
    CJyError error = backend.SavePort("svc", &port);
    EXPECT_EQ(FXErrorUtil::GetWin32(error), 774);
    EXPECT_NE(error.AsString().find("Not Supported"), std::string::npos);
    EXPECT_NE(backend.LookupSavedPort("svc", &port).AsString().find("Not Supported"), std::string::npos);
}

class ListeningResetTest : public kwtest::SessionFixture {
protected:
    void TearDown() override
    {
        // Clearing the creator after each test keeps one test's registration from reaching later
        // tests, which expect the unregistered default.
        KwnSetZelkCreator(nullptr);
        kwtest::SessionFixture::TearDown();
    }
};

TEST_F(ListeningResetTest, ARegisteredTransportServesTheUnregistration)
{
    // KwnSetZelkCreator returns the creator it replaces: nullptr on this first registration, and
    // &CreateFake when it is cleared at the end.
    EXPECT_EQ(KwnSetZelkCreator(&CreateFake), nullptr);
    std::unique_ptr<CSessionConnectionBase> made(KwnCreateZelkConnection());
    EXPECT_NE(dynamic_cast<FakeBackend*>(made.get()), nullptr);
    made.reset();
    EXPECT_EQ(KwnSetZelkCreator(nullptr), &CreateFake);
}

TEST_F(ListeningResetTest, AFailedUnregistrationIsOnlyLogged)
{
    CapturingDebugLog log;
    FakeBackend::Record record;
    CKwNetwork session(new FakeBackend(record));
    // Forcing LISTENING with a type-3 listen port makes Reset unregister the local service through
    // the unregistered transport, which refuses.
    session.m_state = CKwNetwork::LISTENING;
    session.m_listenPort.type = CSessionPort::SESS_ZELK;
    session.m_listenPort.ipv4Port = 12;
    session.setLocalService("recallsvc");
    session.m_debugLevel = 1;
    session.Reset();
    // Despite the failed unregistration, Reset still reaches INIT and deletes the back-end once
    // without calling Disconnect.
    EXPECT_EQ(session.m_state, CKwNetwork::INIT);
    EXPECT_EQ(record.deleted, 1);
    EXPECT_EQ(record.disconnects, 0) << "a listening back-end is deleted, not aborted";
    bool logged = false;
    for (const CapturedLine& line : log.Lines()) {
        // rfind at position 0 is a prefix test: the line must begin with the service's failure
        // text and also contain the transport's refusal, so both the service name and the
        // underlying error are logged.
        if (line.text.rfind("Failed to delete the port in registry for service recallsvc. Error: ", 0) == 0 &&
            line.text.find("SCSI transport is not available") != std::string::npos)
            logged = true;
    }
    EXPECT_TRUE(logged);
}

}  // namespace backend_registration_test
