// The legacy session object: construction on sockets, the settings it reads, copying, the
// accessors, the dumps and its own sockets and ports.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/CapturingDebugLog.h"
#include "base/KWPI_Focus.h"
#include "config/KWPI_Runtime.h"
#include "certs/KwClntCert.h"
#include "certs/KwClntCertIO.h"
#include "session/legacy/LegacyFixture.h"

namespace legacy_session_test {

using kwtest::CountingCipher;
using kwtest::LegacyFixture;

// A connected loopback pair; both ends closed when still open at the end of the test.
struct SocketPair {
    // The descriptors are saved at creation, so that the destructor can still find them after the
    // CJySocket objects have been handed to a session.
    SocketPair()
    {
        CJyError error = CJySocket::CreateSocketPair(&a, &b);
        EXPECT_FALSE(error.IsError()) << error.AsString();
        fdA = a.GetDescriptor();
        fdB = b.GetDescriptor();
    }
    ~SocketPair()
    {
        // Only descriptors that are still open get closed. Those a session already closed are
        // skipped rather than closed a second time.
        for (int fd : {fdA, fdB}) {
            if (fd >= 0 && fcntl(fd, F_GETFD) != -1)
                close(fd);
        }
    }
    CJySocket a;
    CJySocket b;
    int fdA = -1;
    int fdB = -1;
};

bool IsOpen(int fd)
{
    // F_GETFD fails with -1 on a descriptor that is not open.
    return fcntl(fd, F_GETFD) != -1;
}

int IntOption(int fd, int option)
{
    // -1 is returned if getsockopt fails, alongside the failed EXPECT.
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(0, getsockopt(fd, SOL_SOCKET, option, &value, &length));
    return value;
}

int LocalPort(int fd)
{
    sockaddr_storage address;
    socklen_t length = sizeof address;
    EXPECT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length));
    // Any family other than AF_INET is read as IPv6.
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

std::string LastErrorText(KWSessionDeprecated& session)
{
    char* text = nullptr;
    uint32_t code = 0;
    session.getLastError(&code, &text);
    // getLastError may leave the text null; that yields "".
    return text != nullptr ? text : "";
}

// Searched in the whole lines: a captured line's text ends at its first line break.
bool AnyLineContains(CapturingDebugLog& log, const std::string& part)
{
    for (const std::string& line : log.RawLines()) {
        if (line.find(part) != std::string::npos)
            return true;
    }
    return false;
}

// ---- Construction on sockets and destruction.

TEST_F(LegacyFixture, SocketWithoutDescriptorLeavesTheSessionIdle)
{
    // Without a descriptor the session stays in KWS_STATE_INIT and keeps the given host, port and
    // platform, with no error recorded.
    KWSessionDeprecated session(CJySocket(), "alpha", 7000, KWS_PLATFORM_STOWHAND);
    EXPECT_EQ(KWS_STATE_INIT, session.ulStateMember);
    EXPECT_EQ(-1, session.iSocketMember.GetDescriptor());
    EXPECT_EQ(7000u, session.ulPortMember);
    EXPECT_STREQ("alpha", session.sRemoteHostnameMember);
    EXPECT_EQ(KWS_PLATFORM_STOWHAND, session.ePlatformTypeMember);
    EXPECT_EQ(0u, session.ulLastErrorMember);
}

// Adopting a connected socket moves the session to CONNECTING, takes the socket's local port, and
// turns options around: keepalive on, reuse and linger off, close-on-exec set and blocking mode
// restored.
TEST_F(LegacyFixture, ConnectedSocketIsAdoptedWithTheSessionOptions)
{
    SocketPair pair;
    // Options the session must turn around.
    const int on = 1;
    ASSERT_EQ(0, setsockopt(pair.fdA, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
    const linger lingering = {1, 5};
    ASSERT_EQ(0, setsockopt(pair.fdA, SOL_SOCKET, SO_LINGER, &lingering, sizeof lingering));
    // The non-blocking flag is also set, so that the check below shows the session cleared it.
    ASSERT_EQ(0, fcntl(pair.fdA, F_SETFL, fcntl(pair.fdA, F_GETFL) | O_NONBLOCK));
    {
        KWSessionDeprecated session(pair.a);
        EXPECT_EQ(KWS_STATE_CONNECTING, session.ulStateMember);
        EXPECT_EQ(KWS_STATE_INIT, session.ulPreviousStateMember);
        EXPECT_EQ(pair.fdA, session.iSocketMember.GetDescriptor());
        // The port is the socket's local port, not the 8400 of a fresh session.
        EXPECT_EQ(static_cast<uint32_t>(LocalPort(pair.fdA)), session.ulPortMember);
        EXPECT_EQ(1, IntOption(pair.fdA, SO_KEEPALIVE));
        EXPECT_EQ(0, IntOption(pair.fdA, SO_REUSEADDR));
        // Prefilled with l_onoff 1, so the check below passes only if getsockopt wrote 0.
        linger current = {1, 1};
        socklen_t length = sizeof current;
        ASSERT_EQ(0, getsockopt(pair.fdA, SOL_SOCKET, SO_LINGER, &current, &length));
        EXPECT_EQ(0, current.l_onoff);
        EXPECT_NE(0, fcntl(pair.fdA, F_GETFD) & FD_CLOEXEC);
        EXPECT_EQ(0, fcntl(pair.fdA, F_GETFL) & O_NONBLOCK);
        EXPECT_EQ(pair.fdA, session.getSocketDescriptor().GetDescriptor());
    }
    // A connected session aborts its connection at destruction, which closes it.
    EXPECT_FALSE(IsOpen(pair.fdA));
}

// A session whose platform type is set to KWS_PLATFORM_BARE_PEER, and a session in
// KWS_STATE_DescriptorMapped, both leave the descriptor open when destroyed.
TEST_F(LegacyFixture, DestructionLeavesTheDescriptorsOfABarePeerAndAMappedSessionOpen)
{
    SocketPair pair;
    {
        KWSessionDeprecated session(pair.a);
        KWSessionDeprecatedTestAccess::setPlatformTypes(session, static_cast<KWS_PLATFORMTYPE>(0), KWS_PLATFORM_BARE_PEER);
    }
    EXPECT_TRUE(IsOpen(pair.fdA));
    {
        KWSessionDeprecated session(pair.b);
        KWSessionDeprecatedTestAccess::setState(session, KWS_STATE_DescriptorMapped);
    }
    EXPECT_TRUE(IsOpen(pair.fdB));
}

// The session takes over a TLS channel built on the other end. On destruction it releases the
// channel and leaves that end's descriptor open.
TEST_F(LegacyFixture, DestructionReleasesTheTlsChannel)
{
    SocketPair pair;
    CCCSocket* channel = nullptr;
    CJyError error = cccInitSocket(pair.b, false, &channel);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    {
        KWSessionDeprecated session(pair.a);
        // The channel is held as a uintptr_t, so the pointer is cast in.
        session.pTlsChannelMember = reinterpret_cast<uintptr_t>(channel);
    }
    // The channel is gone (the leak check sees it), its raw socket is left to its owner.
    EXPECT_TRUE(IsOpen(pair.fdB));
}

// A pipe is not a socket, so each socket option fails and is logged, while close-on-exec, which
// works on any descriptor, is still set.
TEST_F(LegacyFixture, SocketOptionsThatCannotBeSetAreLoggedAndTheRestApplied)
{
    int pipeEnds[2];
    ASSERT_EQ(0, pipe(pipeEnds));
    CapturingDebugLog log;
    {
        CJySocket notASocket;
        // The pipe's read end is attached as if it were a connected socket.
        notASocket.AttachConnectedSocket(pipeEnds[0]);
        KWSessionDeprecated session(notASocket, "alpha", 8400, static_cast<KWS_PLATFORMTYPE>(0));
        // The local address of a pipe cannot be read: the port stays, the failure is recorded.
        EXPECT_EQ(KWS_SC_SGETSOCKNAME, session.ulLastErrorMember);
        EXPECT_EQ(KWS_STATE_CONNECTING, session.ulStateMember);
        EXPECT_NE(0, fcntl(pipeEnds[0], F_GETFD) & FD_CLOEXEC);
        // Mapped, so destruction leaves the pipe's descriptor to the test, which closes it below.
        KWSessionDeprecatedTestAccess::setState(session, KWS_STATE_DescriptorMapped);
    }
    // Each failed option has its own log line, naming the remote system alpha and an empty
    // application, with errno 88 as ENOTSOCK.
    for (const char* option : {"Could not set REUSEADDR sockopt (off). Got error [88=ENOTSOCK].",
                               "Could not set KEEPALIVE sockopt (on). Got error [88=ENOTSOCK].",
                               "Could not set SO_LINGER sockopt. Got error [88=ENOTSOCK]."}) {
        EXPECT_TRUE(AnyLineContains(log, std::string("[KWSession::setSocketOptions]: Remote System [alpha]: "
                                                     "Remote Application []: ") +
                                             option))
            << option;
    }
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    CJySocket none;
    // Called on a socket with no descriptor, the option callback returns 0.
    EXPECT_EQ(0, setSocketOptionsCB(none, nullptr));
}

// ---- Fresh values and the settings.

TEST_F(LegacyFixture, FreshSessionValues)
{
    // The values a session holds with the fixture's settings and no arguments.
    KWSessionDeprecated session;
    EXPECT_EQ(4099u, session.ulProtocolLclMember);
    EXPECT_EQ(65512u, session.ulMaxDataLclMember);
    // 0x4000000 bytes is 64 MiB, the largest message size.
    EXPECT_EQ(0x4000000u, session.ulMaxMessageSizeMember);
    EXPECT_EQ(600, session.iIdleCallTimeoutMember);
    EXPECT_EQ(15, session.iProcessInfoFlagMember);
    // 100 is the first stage replyAttachInStages handles, as RunStages records.
    EXPECT_EQ(100, session.llAttachStageMember);
    EXPECT_EQ(1, session.eXmlDataFormatMember);
    EXPECT_EQ(KWS_DATAFORMAT_XDR, session.eDataFormatMember);
    EXPECT_EQ(8400u, session.ulPortMember);
    EXPECT_EQ(8400u, session.ulKwdPortMember);
    // 16384 here, while without a focus it is 0 (see the next test), so this value comes from the
    // fixture's settings.
    EXPECT_EQ(16384u, session.ulMinCompressSizeMember);
    EXPECT_TRUE(session.bXdrCompressMember);
    EXPECT_FALSE(session.bXmlCompressMember);
    EXPECT_TRUE(session.bAllowOversizeMember);
    EXPECT_EQ(nullptr, session.sLastErrorTextMember);
    EXPECT_NE(nullptr, session.pEventMember);
    EXPECT_NE(nullptr, session.pPatchedMembers);
    EXPECT_NE(nullptr, session.pIoLockMember);
    EXPECT_NE(nullptr, session.pStateLockMember);
    EXPECT_EQ(0, session.bTraceMember);
}

// With the focus cleared the session falls back to its built-in values: 120-second attach and
// disconnect time-outs, compression and padding sizes of 0, 40 retries 30000 ms apart, and retry
// off.
TEST_F(LegacyFixture, WithoutAFocusTheBuiltInValuesHold)
{
    // A name that begins with the backslash clears the focus.
    KWPI_Focus::setFocus("\\");
    ASSERT_STREQ("", KWPI_Focus::getFocus());
    KWSessionDeprecated session;
    EXPECT_EQ(8400u, session.ulPortMember);
    EXPECT_EQ(120, session.iAttachTimeoutMember);
    EXPECT_EQ(120, session.iDisconnectTimeoutMember);
    EXPECT_EQ(0u, session.ulMinCompressSizeMember);
    EXPECT_EQ(0u, session.ulMinMsgSizeBeforePaddingMember);
    EXPECT_EQ(0u, session.ulSmallMsgPaddingSizeMember);
    EXPECT_EQ(0u, session.getXMLEncryptionMode());
    EXPECT_EQ(40, session.iRetryCountMember);
    EXPECT_EQ(30000, session.iRetryIntervalMsMember);
    EXPECT_EQ(0, session.bSendRetryEnabledMember);
}

// One setting written before a session is constructed, with the check that the constructed session
// has taken it.
struct SettingCase {
    const char* section;
    const char* name;
    const char* value;  // null: the value is not written
    std::function<void(const KWSessionDeprecated&)> check;
};

TEST_F(LegacyFixture, SettingsReadAtConstruction)
{
    // Values are checked at their edges. nMinCompressKB is in KiB: 2 gives 2 × 1024 = 2048, while
    // 0 or an absent value keeps 16384. An idle call time-out of 86399 is taken, but 86400 falls
    // back to 600. A send buffer of 1048575 is taken, but 1048576 falls back to 65536.
    // nRetryInterval is in seconds, so 5 gives 5000 ms. bFailOnNonMangledHost 3 is kept as 1.
    const std::vector<SettingCase> cases = {
        {"Session", "nMinCompressKB", nullptr, [](auto& s) { EXPECT_EQ(16384u, s.ulMinCompressSizeMember); }},
        {"Session", "nMinCompressKB", "0", [](auto& s) { EXPECT_EQ(16384u, s.ulMinCompressSizeMember); }},
        {"Session", "nMinCompressKB", "2", [](auto& s) { EXPECT_EQ(2048u, s.ulMinCompressSizeMember); }},
        {"Session", "nIdleCallTimeOut", "86399", [](auto& s) { EXPECT_EQ(86399, s.iIdleCallTimeoutMember); }},
        {"Session", "nIdleCallTimeOut", "86400", [](auto& s) { EXPECT_EQ(600, s.iIdleCallTimeoutMember); }},
        {"Session", "nSendBufSize", "1048575", [](auto&) { EXPECT_EQ(1048575, lKWSSendBufferSize.load()); }},
        {"Session", "nSendBufSize", "1048576", [](auto&) { EXPECT_EQ(65536, lKWSSendBufferSize.load()); }},
        {"Session", "nRecvBufSize", "4096", [](auto&) { EXPECT_EQ(4096, lKWSRecvBufferSize.load()); }},
        {"Session", "nRetryInterval", "5", [](auto& s) { EXPECT_EQ(5000, s.iRetryIntervalMsMember); }},
        {"Session", "nRetryCount", "7", [](auto& s) { EXPECT_EQ(7, s.iRetryCountMember); }},
        {"Session", "nEnableSendMessageRetry", "1", [](auto& s) { EXPECT_EQ(1, s.bSendRetryEnabledMember); }},
        {"Session", "nATTACH_TIMEOUT", "30", [](auto& s) { EXPECT_EQ(30, s.iAttachTimeoutMember); }},
        {"Session", "nDISCONNECT_TIMEOUT", "40", [](auto& s) { EXPECT_EQ(40, s.iDisconnectTimeoutMember); }},
        {"Session", "bEnableXmlEncryption", "1", [](auto& s) { EXPECT_EQ(0x200u, s.eXmlEncryptionModeMember); }},
        {"Session", "bFailOnNonMangledHost", "3", [](auto& s) { EXPECT_EQ(1, s.bFailOnNonMangledHostMember); }},
        {"Session", "nMinMsgSizeBeforePadding", "64", [](auto& s) { EXPECT_EQ(64u, s.ulMinMsgSizeBeforePaddingMember); }},
        {"Session", "nSmallMsgPaddingSize", "32", [](auto& s) { EXPECT_EQ(32u, s.ulSmallMsgPaddingSizeMember); }},
        {"Session", "nXdrDebugEnabled", "1", [](auto& s) { EXPECT_TRUE(s.bXdrDebugMember); }},
        {"Session", "nChatterFlag", "1", [](auto& s) { EXPECT_TRUE(s.bChatterFlagMember); }},
        {"Session", "nAllowOlderClients", "1", [](auto&) { EXPECT_TRUE(bAllowOlderClients.load()); }},
        {"NexServe", "bPre10Clients", "1", [](auto&) { EXPECT_TRUE(KWSessionDeprecated::bPre10Clients.load()); }},
        {"NexServe", "sNSCLIENTNAME", "nsclient",
         [](auto& s) { EXPECT_STREQ("nsclient", s.sVarIzuzodClientNameMember); }},
    };
    for (const SettingCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + (c.value != nullptr ? c.value : "(absent)"));
        // Each case starts from fresh settings, so only its own value is present.
        TearDown();
        SetUp();
        // bAllowOlderClients is reset before every case, so only the nAllowOlderClients case can
        // turn it on.
        bAllowOlderClients = false;
        if (c.value != nullptr)
            SetString(c.section, c.name, c.value);
        // The settings are read when the session is constructed; this one reads the value just
        // written.
        KWSessionDeprecated session;
        c.check(session);
    }
}

TEST_F(LegacyFixture, RetryLogicSwitchOverridesTheSetting)
{
    // c_nDisableRetryLogic wins over the setting either way: 2 turns retry off although the
    // setting says 1, and 1 turns it on although the setting says 0.
    SetString("Session", "nEnableSendMessageRetry", "1");
    KWSessionDeprecated::c_nDisableRetryLogic = 2;
    EXPECT_EQ(0, KWSessionDeprecated().bSendRetryEnabledMember);
    SetString("Session", "nEnableSendMessageRetry", "0");
    KWSessionDeprecated::c_nDisableRetryLogic = 1;
    EXPECT_EQ(1, KWSessionDeprecated().bSendRetryEnabledMember);
}

TEST_F(LegacyFixture, IgnoredChatterFlagIsNotTaken)
{
    SetString("Session", "nChatterFlag", "1");
    // With bIgnoreChatterFlag set, the stored flag of 1 is not taken.
    bIgnoreChatterFlag = true;
    EXPECT_FALSE(KWSessionDeprecated().bChatterFlagMember);
}

TEST_F(LegacyFixture, TraceLinesFollowTheDebugSetting)
{
    CapturingDebugLog log;
    SetString("Session", "nDEBUGKWSESSION", "0");
    { KWSessionDeprecated session("alpha"); }
    EXPECT_FALSE(AnyLineContains(log, "KWSESSION_TRACE_MSG"));

    SetString("Session", "nDEBUGKWSESSION", "1");
    { KWSessionDeprecated session("alpha", 9000); }
    std::vector<std::string> traces;
    for (const CapturedLine& line : log.Lines()) {
        if (line.text.find("KWSESSION_TRACE_MSG") != std::string::npos)
            traces.push_back(line.text);
    }
    ASSERT_FALSE(traces.empty());
    // Each trace line begins with the prefix at position 0, with nothing before it.
    for (const std::string& trace : traces)
        EXPECT_EQ(0u, trace.find("KWSESSION_TRACE_MSG: ")) << trace;
    EXPECT_TRUE(AnyLineContains(log, "KWSESSION_TRACE_MSG: initializeInstance(alpha, 0)"));
    EXPECT_TRUE(AnyLineContains(log, "KWSESSION_TRACE_MSG: construct(-1, alpha, 9000, 0)"));
    EXPECT_TRUE(AnyLineContains(log, "KWSESSION_TRACE_MSG: ~KwSession()"));
}

TEST_F(LegacyFixture, OverlongTraceTextIsCutToTheLine)
{
    CapturingDebugLog log;
    SetString("Session", "nDEBUGKWSESSION", "1");
    KWSessionDeprecated session;
    // 3000 characters, far more than one line holds.
    const std::string longText(3000, 'x');
    session.KWSession_DEBUG("%s", longText.c_str());
    bool found = false;
    for (const CapturedLine& line : log.Lines()) {
        if (line.text.find("KWSESSION_TRACE_MSG: xxx") == 0) {
            found = true;
            // The line is cut to 1023 characters, the prefix included.
            EXPECT_EQ(1023u, line.text.size());
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(LegacyFixture, MissingManagementServerClientNameIsLogged)
{
    CapturingDebugLog log;
    KWSessionDeprecated session;
    // Without sNSCLIENTNAME the name stays empty and the failed read is logged.
    EXPECT_STREQ("", session.sVarIzuzodClientNameMember);
    EXPECT_TRUE(AnyLineContains(log, "KWSession::construct(): Failed to get NS client name from registry"));
}

TEST_F(LegacyFixture, IdleCallTimeOutTakesOnlyOneSecondToADay)
{
    KWSessionDeprecated session;
    // Neither 0, a negative value nor a full day of 86400 seconds is taken; each leaves the 600 in
    // place. 1 and 86399 are the accepted ends.
    for (int refused : {0, -1, 86400}) {
        session.setIdleCallTimeOut(refused);
        EXPECT_EQ(600, session.iIdleCallTimeoutMember) << refused;
    }
    session.setIdleCallTimeOut(86399);
    EXPECT_EQ(86399, session.iIdleCallTimeoutMember);
    session.setIdleCallTimeOut(1);
    EXPECT_EQ(1, session.iIdleCallTimeoutMember);
}

// The TLS settings and the GUID are kept statically. A session reads them again only once more
// than 3600 seconds have passed since the last read: at exactly 3600 the old values hold, and one
// second later the new ones are read.
TEST_F(LegacyFixture, TlsSettingsAreReadAtMostOnceAnHour)
{
    SetString("Session", "nEnableSSL", "1");
    SetString("Session", "nForceSSL", "1");
    SetString("NexServe", "sNSGUID", "guid-1");
    { KWSessionDeprecated session; }
    EXPECT_TRUE(KWSessionDeprecated::cccEnableSSL.load());
    EXPECT_TRUE(KWSessionDeprecated::cccForceSSL.load());
    // nEnableEnc was never written, so encryption stays off.
    EXPECT_FALSE(KWSessionDeprecated::cccEnableEnc.load());
    EXPECT_EQ("guid-1", KWSessionDeprecated::getNSGUID());

    SetString("Session", "nEnableSSL", "0");
    SetString("NexServe", "sNSGUID", "guid-2");
    Advance(3600);
    { KWSessionDeprecated session; }
    EXPECT_TRUE(KWSessionDeprecated::cccEnableSSL.load());
    EXPECT_EQ("guid-1", KWSessionDeprecated::getNSGUID());

    Advance(1);
    { KWSessionDeprecated session; }
    EXPECT_FALSE(KWSessionDeprecated::cccEnableSSL.load());
    EXPECT_EQ("guid-2", KWSessionDeprecated::getNSGUID());
}

// ---- Reset, copying and moving a session.

TEST_F(LegacyFixture, ReinitializeNeedsASocket)
{
    KWSessionDeprecated session("alpha");
    // A socket with no descriptor is refused with 0 and KWS_SC_MISSARGUMENT, and the text names
    // the argument.
    EXPECT_EQ(0, session.reinitialize(CJySocket(), KWS_PLATFORM_STOWHAND));
    EXPECT_EQ(KWS_SC_MISSARGUMENT, session.ulLastErrorMember);
    EXPECT_EQ("Remote system [alpha]. Required parameter missing [iSocketArg].", LastErrorText(session));
}

TEST_F(LegacyFixture, ReinitializeClosesTheOldConnectionAndAdoptsTheNewOne)
{
    SocketPair first;
    SocketPair second;
    KWSessionDeprecated session(first.a, "alpha", 8400, static_cast<KWS_PLATFORMTYPE>(0));
    session.setLastError(KWS_SC_TIMEOUT, 0, "ss", "", "alpha");
    // CountingCipher keeps count of live instances, so the check on Live shows whether the ciphers
    // were released.
    KWSessionDeprecatedTestAccess::setCiphers(session, new CountingCipher, new CountingCipher);

    // Reinitializing closes the first connection, adopts the second in CONNECTING with its local
    // port and the new platform type, and clears the host name.
    EXPECT_EQ(1, session.reinitialize(second.a, KWS_PLATFORM_GLEANER));
    EXPECT_FALSE(IsOpen(first.fdA));
    EXPECT_EQ(second.fdA, session.iSocketMember.GetDescriptor());
    EXPECT_EQ(KWS_STATE_CONNECTING, session.ulStateMember);
    EXPECT_EQ(KWS_PLATFORM_GLEANER, session.ePlatformTypeMember);
    EXPECT_EQ(static_cast<uint32_t>(LocalPort(second.fdA)), session.ulPortMember);
    EXPECT_STREQ("", session.sRemoteHostnameMember);
    // The reset keeps the last error and releases the ciphers of the old connection.
    EXPECT_EQ(KWS_SC_TIMEOUT, session.ulLastErrorMember);
    EXPECT_EQ(0, CountingCipher::Live());
}

TEST_F(LegacyFixture, ReinitializeOfAnOpenSessionDisconnectsFirst)
{
    SocketPair first;
    SocketPair second;
    KWSessionDeprecated session(first.a);
    // A session in data transfer with negotiated values: reinitializing has to disconnect it
    // before adopting the new socket.
    KWSessionDeprecatedTestAccess::setState(session, KWS_STATE_DATAXFER);
    KWSessionDeprecatedTestAccess::setNegotiated(session, 4099, 4099, 65512, 65512);
    // The disconnect request goes out; no answer within the time-out still ends it.
    session.iDisconnectTimeoutMember = 0;
    EXPECT_EQ(1, session.reinitialize(second.a, static_cast<KWS_PLATFORMTYPE>(0)));
    EXPECT_FALSE(IsOpen(first.fdA));
    EXPECT_EQ(KWS_STATE_CONNECTING, session.ulStateMember);
}

// copyIn into a session that holds a descriptor fails with KWS_SC_INVSTATE, naming the state.
// Nothing is copied, so the remote PID stays 0 and the source keeps its host name.
TEST_F(LegacyFixture, CopyInRefusesASessionThatHoldsADescriptor)
{
    SocketPair pair;
    KWSessionDeprecated busy(pair.a, "alpha", 8400, static_cast<KWS_PLATFORMTYPE>(0));
    KWSessionDeprecated other("beta");
    other.ulRemotePIDMember = 77;
    EXPECT_EQ(0, busy.copyIn(other, 1));
    EXPECT_EQ(KWS_SC_INVSTATE, busy.ulLastErrorMember);
    EXPECT_EQ("Remote system [alpha]. The socket is in an invalid state [KWS_STATE_CONNECTING] for desired action.",
              LastErrorText(busy));
    EXPECT_STREQ("alpha", busy.sRemoteHostnameMember);
    EXPECT_EQ(0u, busy.ulRemotePIDMember);
    EXPECT_STREQ("beta", other.sRemoteHostnameMember);
}

// copyIn into an idle session moves the socket, the state, the negotiated values, the host name
// and the cipher objects themselves. Afterwards the source holds no socket and no ciphers and is
// back in INIT, while keeping its platform type and host name.
TEST_F(LegacyFixture, CopyInMovesTheConnectionAndResetsTheSource)
{
    SocketPair pair;
    KWSessionDeprecated idle;
    KWSessionDeprecated other(pair.a, "beta", 8400, KWS_PLATFORM_STOWHAND);
    KWSessionDeprecatedTestAccess::setNegotiated(other, 4099, 4099, 65512, 65512);
    KWSessionDeprecatedTestAccess::setState(other, KWS_STATE_DATAXFER);
    KWSessionDeprecatedTestAccess::setCiphers(other, new CountingCipher, new CountingCipher);
    CountingCipher* send = static_cast<CountingCipher*>(other.pSendCipherMember);

    EXPECT_EQ(1, idle.copyIn(other, 1));
    EXPECT_EQ(pair.fdA, idle.iSocketMember.GetDescriptor());
    EXPECT_EQ(KWS_STATE_DATAXFER, idle.ulStateMember);
    EXPECT_EQ(KWS_STATE_DATAXFER, idle.ulPreviousStateMember);
    EXPECT_EQ(4099u, idle.ulProtocolNegMember);
    EXPECT_STREQ("beta", idle.sRemoteHostnameMember);
    EXPECT_EQ(send, idle.pSendCipherMember);
    // Two ciphers are still live: the same two objects, now held by the target.
    EXPECT_EQ(2, CountingCipher::Live());

    EXPECT_EQ(-1, other.iSocketMember.GetDescriptor());
    EXPECT_EQ(nullptr, other.pSendCipherMember);
    EXPECT_EQ(nullptr, other.pRecvCipherMember);
    EXPECT_EQ(KWS_STATE_INIT, other.ulStateMember);
    EXPECT_EQ(0u, other.ulProtocolNegMember);
    EXPECT_EQ(KWS_PLATFORM_STOWHAND, other.ePlatformTypeMember);
    // The reset source keeps its own host name.
    EXPECT_STREQ("beta", other.sRemoteHostnameMember);
    // The move leaves the descriptor open; it now belongs to the target.
    EXPECT_TRUE(IsOpen(pair.fdA));
}

TEST_F(LegacyFixture, AssignmentSharesTheDescriptorsAndMovesTheCiphers)
{
    SocketPair pair;
    KWSessionDeprecated target;
    // The target starts with a send cipher of its own. Assignment must release it, which makes
    // three created and two left live.
    KWSessionDeprecatedTestAccess::setCiphers(target, new CountingCipher, nullptr);
    target.m_ulSendDataSize = 123;
    KWSessionDeprecated source(pair.a, "beta", 8400, static_cast<KWS_PLATFORMTYPE>(0));
    source.sUserDataMember = "user data";
    source.setIdleCallTimeOut(77);
    source.m_ulSendDataSize = 456;
    KWSessionDeprecatedTestAccess::setCiphers(source, new CountingCipher, new CountingCipher);
    KwcBlockCipher* receive = source.pRecvCipherMember;
    // The TLS peer is a shared pointer. After the assignment it is counted by the test and by the
    // sessions.
    auto peer = std::make_shared<CCC_Cert>();
    KWSessionDeprecatedTestAccess::setTlsPeer(source, peer);

    // Assignment shares the descriptor, copies the state, the user data and the idle time-out, and
    // moves the ciphers out of the source.
    target = source;
    EXPECT_EQ(pair.fdA, target.iSocketMember.GetDescriptor());
    EXPECT_EQ(pair.fdA, source.iSocketMember.GetDescriptor());
    EXPECT_EQ(KWS_STATE_CONNECTING, target.ulStateMember);
    EXPECT_EQ(KWS_STATE_CONNECTING, target.ulPreviousStateMember);
    EXPECT_EQ("user data", target.sUserDataMember);
    EXPECT_EQ(77, target.iIdleCallTimeoutMember);
    EXPECT_EQ(receive, target.pRecvCipherMember);
    EXPECT_EQ(nullptr, source.pSendCipherMember);
    EXPECT_EQ(nullptr, source.pRecvCipherMember);
    // The target's own cipher was released; two remain, now the target's.
    EXPECT_EQ(2, CountingCipher::Live());
    // Three counts: the test's own pointer, with two more held by the sessions.
    EXPECT_EQ(3, peer.use_count());
    // Each keeps its own buffers.
    EXPECT_EQ(123u, target.m_ulSendDataSize);
    // Only one of the two may end the connection.
    KWSessionDeprecatedTestAccess::setState(target, KWS_STATE_DescriptorMapped);
}

// ---- Accessors.

TEST_F(LegacyFixture, NegotiatedValueAccessors)
{
    // One row per accessor: the member to call, the error code it gives before negotiation, the
    // argument named when the output pointer is null, and the value a fresh session returns (0 if
    // none).
    struct Accessor {
        const char* name;
        int (KWSessionDeprecated::*get)(uint32_t*);
        uint32_t zeroCode;
        const char* argument;
        uint32_t fresh;  // 0: not negotiated yet
    };
    const Accessor accessors[] = {
        {"getMaxData", &KWSessionDeprecated::getMaxData, KWS_SC_INVMAXDATA, "ulpReturnMaxDataArg", 0},
        {"getLocalMaxData", &KWSessionDeprecated::getLocalMaxData, KWS_SC_INVMAXDATA, "ulpReturnMaxDataArg", 65512},
        {"getRemoteMaxData", &KWSessionDeprecated::getRemoteMaxData, KWS_SC_INVMAXDATA, "ulpReturnMaxDataArg", 0},
        {"getProtocolVersion", &KWSessionDeprecated::getProtocolVersion, KWS_SC_INVPROTOCOL, "ulpReturnVersionArg", 0},
        {"getLocalProtocolVersion", &KWSessionDeprecated::getLocalProtocolVersion, KWS_SC_INVPROTOCOL,
         "ulpReturnVersionArg", 4099},
        {"getRemoteProtocolVersion", &KWSessionDeprecated::getRemoteProtocolVersion, KWS_SC_INVPROTOCOL,
         "ulpReturnVersionArg", 0},
    };
    for (const Accessor& accessor : accessors) {
        SCOPED_TRACE(accessor.name);
        KWSessionDeprecated session("alpha");
        uint32_t value = 99;
        // A null output pointer fails with KWS_SC_MISSARGUMENT whatever the accessor.
        EXPECT_EQ(0, (session.*accessor.get)(nullptr));
        EXPECT_EQ(KWS_SC_MISSARGUMENT, session.ulLastErrorMember);
        EXPECT_EQ(std::string("Remote system [alpha]. Required parameter missing [") + accessor.argument + "].",
                  LastErrorText(session));
        // Before negotiation, the negotiated and remote values fail with their own code and leave
        // the output at 99. The local values already hold 65512 and 4099.
        if (accessor.fresh == 0) {
            EXPECT_EQ(0, (session.*accessor.get)(&value));
            EXPECT_EQ(accessor.zeroCode, session.ulLastErrorMember);
            EXPECT_EQ(99u, value);
        } else {
            EXPECT_EQ(1, (session.*accessor.get)(&value));
            EXPECT_EQ(accessor.fresh, value);
        }
        // Once negotiated, every accessor returns 1.
        KWSessionDeprecatedTestAccess::setNegotiated(session, 4098, 4098, 4000, 4000);
        EXPECT_EQ(1, (session.*accessor.get)(&value));
    }
}

// Without TLS enabled, the client name alone decides. With TLS enabled and a version of 4098 or
// above, only the certificate's given_name equal to the configured GUID makes the peer the
// management server.
TEST_F(LegacyFixture, PeerIsTheManagementServerByClientNameOrTlsIdentity)
{
    SetString("NexServe", "sNSCLIENTNAME", "nsclient");
    SetString("NexServe", "sNSGUID", "ns-guid");
    {
        KWSessionDeprecated session;
        strcpy(session.sRemoteClientnameMember, "nsclient");
        EXPECT_TRUE(session.isPeerNS());
        strcpy(session.sRemoteClientnameMember, "other");
        EXPECT_FALSE(session.isPeerNS());
    }
    TearDown();
    SetUp();
    SetString("NexServe", "sNSCLIENTNAME", "nsclient");
    SetString("NexServe", "sNSGUID", "ns-guid");
    SetString("Session", "nEnableSSL", "1");
    KWSessionDeprecated session;
    strcpy(session.sRemoteClientnameMember, "nsclient");
    // Below 4098 the peer speaks no TLS: the client name decides.
    KWSessionDeprecatedTestAccess::setNegotiated(session, 4097, 4097, 0, 0);
    EXPECT_TRUE(session.isPeerNS());
    KWSessionDeprecatedTestAccess::setNegotiated(session, 4098, 4098, 0, 0);
    // At 4098 a matching client name is no longer enough while there is no TLS peer.
    EXPECT_FALSE(session.isPeerNS());
    auto peer = std::make_shared<CCC_Cert>();
    peer->given_name = "ns-guid";
    KWSessionDeprecatedTestAccess::setTlsPeer(session, peer);
    EXPECT_TRUE(session.isPeerNS());
    // The session holds the same certificate object, so changing given_name here changes the
    // result.
    peer->given_name = "someone";
    EXPECT_FALSE(session.isPeerNS());
}

// With no management server's GUID configured, no certificate counts as the server's, not even
// one that carries no GUID either.
TEST_F(LegacyFixture, WithoutAConfiguredGuidNoCertificateIsTheManagementServer)
{
    SetString("NexServe", "sNSCLIENTNAME", "nsclient");
    SetString("Session", "nEnableSSL", "1");
    KWSessionDeprecated session;
    strcpy(session.sRemoteClientnameMember, "nsclient");
    KWSessionDeprecatedTestAccess::setNegotiated(session, 4098, 4098, 0, 0);
    auto peer = std::make_shared<CCC_Cert>();
    KWSessionDeprecatedTestAccess::setTlsPeer(session, peer);
    // Neither an empty given_name nor the GUID of the other tests counts while none is configured.
    for (const char* guid : {"", "ns-guid"}) {
        SCOPED_TRACE(guid);
        peer->given_name = guid;
        EXPECT_FALSE(session.isPeerNS());
    }
}

// With no management server's client name configured, a peer that names no client (below TLS the
// name decides) is not the management server.
TEST_F(LegacyFixture, WithoutAConfiguredClientNameAPeerNamingNoneIsNotTheManagementServer)
{
    KWSessionDeprecated session;
    session.sRemoteClientnameMember[0] = '\0';
    KWSessionDeprecatedTestAccess::setNegotiated(session, 4097, 4097, 0, 0);
    // An empty remote name does not match the empty configured name.
    EXPECT_FALSE(session.isPeerNS());
}

TEST_F(LegacyFixture, SmallSwitches)
{
    KWSessionDeprecated session;
    session.EnablePreInstall();
    EXPECT_EQ(1, session.bPreInstallModeMember);
    session.setXMLEncryptionMode(0x200);
    EXPECT_EQ(0x200u, session.getXMLEncryptionMode());
    // Turning on XML compression turns XDR compression off.
    session.enableXMLCompression();
    EXPECT_FALSE(session.bXdrCompressMember);
    EXPECT_TRUE(session.bXmlCompressMember);
    EXPECT_FALSE(getOldBrowseValueFromReg());
    // overrideV6Port returns 1 and sets the IPv6 port.
    EXPECT_EQ(1, session.overrideV6Port(9001));
    EXPECT_EQ(9001u, session.ulPortV6Member);
}

// ---- Dumps.

TEST_F(LegacyFixture, SessionDebugInfo)
{
    KWSessionDeprecated fresh;
    std::string text;
    // The returned pointer is text's own buffer.
    const char* line = fresh.getSessionDebugInfo(text);
    EXPECT_EQ(text.c_str(), line);
    // Numbers are padded to six places, as in <     0> and <    -1>, the descriptor of a
    // socketless session.
    EXPECT_EQ(0u, text.find("rPID=<     0>, rTID=<     0>, socket=<    -1>, remoteProcessName=<>, "
                            "sRemoteClientnameMember=<>,"))
        << text;

    KWSessionDeprecated session("alpha");
    session.ulRemotePIDMember = 4242;
    // 67 characters of process name, of which the info structure keeps 63.
    memset(session.sRemoteProcessNameMember, 'p', 67);
    session.sRemoteProcessNameMember[67] = '\0';
    KW_SESSION_DEBUG_INFO info;
    session.getSessionDebugInfo(info);
    EXPECT_EQ(4242u, info.rPID);
    EXPECT_EQ(std::string(63, 'p'), info.remoteProcessName);
    EXPECT_STREQ("alpha", info.clientName);
    EXPECT_EQ(24u, strlen(info.Established));
    // The text form also shows the PID and the host name given to the session.
    session.getSessionDebugInfo(text);
    EXPECT_NE(std::string::npos, text.find("rPID=<  4242>")) << text;
    EXPECT_NE(std::string::npos, text.find("sRemoteClientnameMember=<alpha>")) << text;
}

TEST_F(LegacyFixture, PrintWritesTwelveLines)
{
    CapturingDebugLog log;
    KWSessionDeprecated session("alpha", 9100);
    session.prtKWSession();
    std::vector<std::string> lines;
    for (const CapturedLine& captured : log.Lines()) {
        // Only lines written from prtKWSession are counted.
        if (captured.function.find("prtKWSession") != std::string::npos)
            lines.push_back(captured.text);
    }
    ASSERT_EQ(12u, lines.size());
    // Trailing line breaks are cut off before the comparison.
    EXPECT_EQ("Hostname = alpha", lines[0].substr(0, lines[0].find_last_not_of('\n') + 1));
    EXPECT_EQ(0u, lines[2].find("ulPortMember = 9100"));
    // The local protocol 4099 is printed as 1003, its hexadecimal form.
    EXPECT_EQ(0u, lines[4].find("ulProtocolLclMember = 1003"));
    EXPECT_EQ(0u, lines[11].find("ulPreviousStateMember = 1"));
}

TEST_F(LegacyFixture, ObjectNameOfAHeader)
{
    KWSessionDeprecated session;
    kwsHostProtocolHeader known;
    known.subsystem = 9;
    known.messageType = 0x09000101;
    // A known subsystem and type yield the object's name.
    EXPECT_EQ("NNSession_Connect", session.getObjectNameString(known));

    CapturingDebugLog log;
    kwsHostProtocolHeader unknown;
    unknown.subsystem = 9;
    unknown.messageType = 0x09FFFFF1;
    const std::string reason = session.getObjectNameString(unknown);
    EXPECT_FALSE(reason.empty());
    // An unknown type still yields a non-empty text, and the type is logged in hex without a
    // leading zero.
    EXPECT_TRUE(AnyLineContains(log, "Could not get message ID and Name from Header. MessageType [9fffff1]."));
}

// ---- Sockets and ports.

TEST_F(LegacyFixture, ClosingTheSessionSocket)
{
    KWSessionDeprecated idle;
    KWSessionDeprecatedTestAccess::setState(idle, KWS_STATE_DATAXFER);
    // A session without a socket still closes with 1. It returns to INIT and keeps DATAXFER as its
    // previous state.
    EXPECT_EQ(1, idle.closeSocket());
    EXPECT_EQ(KWS_STATE_INIT, idle.ulStateMember);
    EXPECT_EQ(KWS_STATE_DATAXFER, idle.ulPreviousStateMember);

    SocketPair pair;
    KWSessionDeprecated session(pair.a);
    // A copy of the session's own socket closes the session's socket itself.
    EXPECT_EQ(1, session.closeSocket(session.getSocketDescriptor()));
    EXPECT_EQ(-1, session.iSocketMember.GetDescriptor());
    EXPECT_FALSE(IsOpen(pair.fdA));
    // Closing by a copy of the socket leaves the state at CONNECTING.
    EXPECT_EQ(KWS_STATE_CONNECTING, session.ulStateMember);
    // Another socket is closed as given.
    EXPECT_EQ(1, session.closeSocket(pair.b));
    EXPECT_FALSE(IsOpen(pair.fdB));

    int pipeEnds[2];
    ASSERT_EQ(0, pipe(pipeEnds));
    // myClose returns 0 the first time and -1 on the descriptor it has already closed.
    EXPECT_EQ(0, session.myClose(pipeEnds[0]));
    EXPECT_EQ(-1, session.myClose(pipeEnds[0]));
    close(pipeEnds[1]);
}

// Closing a listening session closes both the IPv4 and the IPv6 sockets. It also clears the
// registered service name and sets its _v4 and _v6 port entries to 0.
TEST_F(LegacyFixture, ClosingAListeningSessionUnregistersItsPort)
{
    SocketPair pair;
    {
        // The ports are registered through a runtime object scoped to this block; a new one reads
        // them back after the close.
        KWPI_Runtime runtime;
        ASSERT_TRUE(runtime.setPortNumber("LegacySvc_v4", 5100));
        ASSERT_TRUE(runtime.setPortNumber("LegacySvc_v6", 5101));
    }
    KWSessionDeprecated session(pair.a);
    strcpy(session.sRegisteredServiceMember, "LegacySvc");
    session.iSocketV6Member = pair.b;
    KWSessionDeprecatedTestAccess::setState(session, KWS_STATE_LISTENING);
    EXPECT_EQ(1, session.closeSocket());
    EXPECT_FALSE(IsOpen(pair.fdA));
    EXPECT_FALSE(IsOpen(pair.fdB));
    EXPECT_STREQ("", session.sRegisteredServiceMember);
    KWPI_Runtime runtime;
    EXPECT_EQ(0u, runtime.getPortNumber("LegacySvc_v4"));
    EXPECT_EQ(0u, runtime.getPortNumber("LegacySvc_v6"));
    // Nothing registered: nothing to do.
    EXPECT_EQ(1, session.unRegisterPort());
}

TEST_F(LegacyFixture, ServicesCanNoLongerBeOverridden)
{
    CapturingDebugLog log;
    KWSessionDeprecated session;
    // overrideService refuses with 0 and logs that it is no longer allowed.
    EXPECT_EQ(0, session.overrideService("JobManager"));
    EXPECT_TRUE(AnyLineContains(log, "** KWSession::overrideService(sServiceNameArg = JobManager):\n        - "
                                     "overrideService() is no longer allowed in 7.0"));
}

}  // namespace legacy_session_test
