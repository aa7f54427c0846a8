// The wait for data in slices of the idle call time-out, the header peek, the assembly of bytes an
// asynchronous driver read, per-type timing and statistics, and the ways a session closes.
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "common/CapturingDebugLog.h"
#include "session/CAvgCounterWrapper.h"
#include "session/SessionPairFixture.h"

namespace session_wait_close_test {

using kwtest::RecallRequest;

// Whether the error's text contains text anywhere; a plain substring search, so a shorter text
// also matches inside a longer message.
bool Contains(const CJyError& error, const std::string& text)
{
    return error.AsString().find(text) != std::string::npos;
}

// Counts the captured log lines whose text contains text. A line is counted once even when text
// appears in it twice, so the count is of lines, not of occurrences.
int CountLines(CapturingDebugLog& log, const std::string& text)
{
    int count = 0;
    for (const CapturedLine& line : log.Lines())
        count += line.text.find(text) != std::string::npos ? 1 : 0;
    return count;
}

// A TCP back-end whose readiness wait only records the time-out it was given and reports it ran
// out, so that waits of minutes take no time. After `limit` waits it reports a lost connection.
class RecordingWaits : public CSessionConnectionSocket {
public:
    // waits is held by reference, so the vector must outlive this back-end. The fixture's m_waits
    // does, since the session that owns this back-end is torn down after the test body.
    RecordingWaits(CJySocket& socket, std::vector<int>& waits, size_t limit)
        : CSessionConnectionSocket(socket), m_waits(waits), m_limit(limit)
    {
    }
    // bytesWaiting is always 0, so no data ever seems ready. The first limit calls record their
    // time-out and report a time-out (258). Every later call records nothing and reports a lost
    // connection (774) with timedOut false. For example, with limit 5 the sixth call fails.
    CJyError CheckDataWaiting(bool, int* bytesWaiting, int timeout, bool& timedOut) override
    {
        *bytesWaiting = 0;
        // >= means exactly limit waits are recorded before the failure.
        if (m_waits.size() >= m_limit) {
            timedOut = false;
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "Exception on IPv4 socket");
        }
        m_waits.push_back(timeout);
        timedOut = true;
        return FXErrorUtil::ErrorWin32(FXLOC, 258, "Timed out");
    }

private:
    // Owned by the caller; this back-end only appends to it.
    std::vector<int>& m_waits;
    size_t m_limit;
};

// A function-local static so that CountSleep, a plain function with no captures that can be handed
// over as a function pointer, can reach the counter. Tests set it to 0 before use because it keeps
// its value between tests.
int& Sleeps()
{
    static int sleeps = 0;
    return sleeps;
}

// Stands in for the session's sleep through KwnSetSleepForTest. It expects every sleep to be one
// second and counts it instead of sleeping, so many tries take no time.
void CountSleep(int milliseconds)
{
    EXPECT_EQ(milliseconds, 1000);
    ++Sleeps();
}

// The abort-notice body for the status these tests use. It is compared byte for byte with frame
// bodies read from a raw end.
std::string StatusBytes()
{
    // errtype 2, errnum 774, close 2.
    return std::string("\0\0\0\x02\0\0\x03\x06\0\0\0\x02", 12);
}

// Adds a session whose readiness waits cost no time, for waits that would otherwise last minutes.
class SessionWaitCloseTest : public kwtest::SessionPairFixture {
protected:
    // The waits a recording session saw. The fixture keeps them: the session is torn down after the
    // test body, and its teardown still asks the back-end whether it is connected.
    std::vector<int> m_waits;
    // A session on end b whose readiness waits are recorded.
    std::unique_ptr<CKwNetwork> RecordingSession(std::vector<int>& waits, size_t limit)
    {
        // EXPECT rather than ASSERT, because gtest's ASSERT macros may only be used in functions
        // that return void.
        EXPECT_FALSE(CJySocket::CreateSocketPair(&m_a, &m_b).IsError());
        // End a stays raw, so EndPair closes it. End b belongs to the session, which closes it
        // when it goes.
        m_aRaw = true;
        m_bRaw = false;
        // Built directly rather than through Adopt, so the negotiated version and maximum data are
        // not set here.
        return std::unique_ptr<CKwNetwork>(new CKwNetwork(new RecordingWaits(m_b, waits, limit)));
    }
};

TEST_F(SessionWaitCloseTest, AReceiveWaitsInSlicesOfTheIdleCallTimeOut)
{
    std::vector<int>& waits = m_waits;
    // A limit of 100 is far above the three waits expected, so the receive ends on its own
    // time-out and never on the simulated lost connection.
    b = RecordingSession(waits, 100);
    // The slice size the receive waits in.
    ASSERT_EQ(b->m_idleCallTimeOut, 600u);
    CapturingDebugLog log(1);
    unsigned long type = DMR_GENERIC_RECALL_RESP;
    kwsDatabuf_v2 in;
    bool abort = false;
    // 1500 seconds are asked for, with a body buffer and no peek (0).
    CJyError error = b->ReceiveXDRMessage(&type, &in, nullptr, 0, 1500, abort);
    ASSERT_TRUE(error.IsError());
    // The worked split: 1500 minus 600 leaves 900, 900 minus 600 leaves 300, and the last wait is
    // only the 300 left, not a full slice.
    EXPECT_EQ(waits, (std::vector<int>{600, 600, 300}));
    // A failed receive leaves the type at 0, not at the type that was asked for.
    EXPECT_EQ(type, 0u);
    EXPECT_TRUE(abort);
    EXPECT_EQ(CountLines(log, "Waited for 600 sec(s). Requested wait time = 1500 sec(s). Remaining wait time = 900"), 1);
    EXPECT_EQ(CountLines(log, "Waited for 600 sec(s). Requested wait time = 1500 sec(s). Remaining wait time = 300"), 1);
    // Logged once for each of the two full slices.
    EXPECT_EQ(CountLines(log, "Thread is waiting for data on a socket"), 2);
}

TEST_F(SessionWaitCloseTest, AReceiveWithoutTimeOutWaitsUntilTheConnectionFails)
{
    std::vector<int>& waits = m_waits;
    // With no time-out, only the lost connection on the sixth call can end the wait.
    b = RecordingSession(waits, 5);
    CapturingDebugLog log(1);
    unsigned long type = 0;
    kwsDatabuf_v2 in;
    bool abort = false;
    // A time-out of -1 means no time-out.
    CJyError error = b->ReceiveXDRMessage(&type, &in, nullptr, 0, -1, abort);
    ASSERT_TRUE(error.IsError());
    EXPECT_TRUE(Contains(error, "Exception on IPv4 socket")) << error.AsString();
    // Every slice is a full 600 seconds, because there is no remaining time to cut the last one
    // short.
    EXPECT_EQ(waits, std::vector<int>(5, 600));
    EXPECT_EQ(CountLines(log, "Requested wait time = no time out"), 5);
    EXPECT_EQ(type, 0u);
}

TEST_F(SessionWaitCloseTest, AHeaderPeekGivesUpAfter120TriesOnAPartialHeader)
{
    Connect(false, true);
    // 10 bytes is fewer than the 24-byte header, so the peek can never complete.
    WriteRaw(m_a, std::string(10, 'h'));
    Sleeps() = 0;
    // The previous hook is kept so that it can be restored.
    KwnSleepFn previous = KwnSetSleepForTest(&CountSleep);
    unsigned long type = 0;
    bool abort = false;
    // A peek (1) with no body buffer and a 30-second time-out.
    CJyError error = b->ReceiveXDRMessage(&type, nullptr, nullptr, 1, 30, abort);
    // Restored before any ASSERT, because a failing ASSERT returns early and would leave the
    // counting sleep installed for later tests.
    KwnSetSleepForTest(previous);
    ASSERT_TRUE(error.IsError());
    EXPECT_EQ(FXErrorUtil::GetWin32(error), 774u);
    EXPECT_TRUE(Contains(error, "Error waiting for full header during peek. Received 10 bytes")) << error.AsString();
    // The give-up counts tries: 120 one-second sleeps pass at once with the sleep hooked.
    EXPECT_EQ(Sleeps(), 120);
}

TEST_F(SessionWaitCloseTest, StatisticsCountTheExchangeAndThePeek)
{
    // Statistics are only collected with this setting on; they are logged when a session is
    // destroyed.
    SetNumber("Session", "nCollectSessionStats", 1);
    Connect(true, true);
    RecallRequest request(90, "/stage/s.dxl", "meta");
    kwsDatabuf_v2 out;
    request.Lend(out);
    bool abort = false;
    ASSERT_FALSE(a->SendXDRMessage(DMR_GENERIC_RECALL_REQ, &out, 0, 30, abort).IsError());

    unsigned long type = DMR_GENERIC_RECALL_REQ;
    kwsHostProtocolHeader peeked{};
    // A header-only peek (nullptr body, 1). b counts it as a receive of the request on top of the
    // receive that follows.
    CJyError error = b->ReceiveXDRMessage(&type, nullptr, &peeked, 1, 30, abort);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(peeked.messageType, DMR_GENERIC_RECALL_REQ);
    kwsDatabuf_v2 in;
    ASSERT_FALSE(b->ReceiveXDRMessage(&type, &in, nullptr, 0, 30, abort).IsError());
    // Releases what the session decoded into in.
    ASSERT_FALSE(b->FreeReceivedMessage(DMR_GENERIC_RECALL_REQ, &in).IsError());

    std::string staging = "/stage/s.dxl";
    // staging must outlive the send, because the reply only points into it.
    DMRGenericRecallResp reply{&staging[0], 1};
    kwsDatabuf_v2 answer;
    answer.setExternalBuffer(reinterpret_cast<char*>(&reply), sizeof reply);
    ASSERT_FALSE(b->SendXDRMessage(DMR_GENERIC_RECALL_RESP, &answer, 0, 30, abort).IsError());
    type = DMR_GENERIC_RECALL_RESP;
    kwsDatabuf_v2 back;
    ASSERT_FALSE(a->ReceiveXDRMessage(&type, &back, nullptr, 0, 30, abort).IsError());
    ASSERT_FALSE(a->FreeReceivedMessage(DMR_GENERIC_RECALL_RESP, &back).IsError());

    // Captures from here, because the per-type counts are logged as each session goes.
    CapturingDebugLog log(1);
    a.reset();
    b.reset();
    // a's line: it sent the request once and received the response once.
    EXPECT_EQ(CountLines(log, "Messages [1258291209:DMR_GENERIC_RECALL_REQ(S1/R0),"
                              "1258291210:DMR_GENERIC_RECALL_RESP(S0/R1),]"),
              1);
    // b's line: the request is received twice (once by the peek and once by the receive), and the
    // response is sent once.
    EXPECT_EQ(CountLines(log, "Messages [1258291209:DMR_GENERIC_RECALL_REQ(S0/R2),"
                              "1258291210:DMR_GENERIC_RECALL_RESP(S1/R0),]"),
              1);
}

TEST_F(SessionWaitCloseTest, PerTypeTimesArePrintedAtMostOncePerInterval)
{
    // The averaging counters are shared by all sessions and tests, so they are cleared before this
    // test and again at its end.
    CAvgCounterWrapper::ResetForTest();
    // Per-type times are printed at most once in each 60-second interval.
    CKwNetwork::m_nLogXDRMsgsInterval = 60;
    Connect(true, false);
    CapturingDebugLog log(1);
    bool abort = false;
    ASSERT_FALSE(a->SendXDRMessage(KWS_PM_SEND_MSG_RSP, nullptr, KWS_HDR_CONTROL, 30, abort).IsError());
    // The fixture clock moves 30 seconds, which is still inside the interval.
    Advance(30);
    ASSERT_FALSE(a->SendXDRMessage(KWS_PM_SEND_MSG_RSP, nullptr, KWS_HDR_CONTROL, 30, abort).IsError());
    // Two samples at 0 and 30 seconds: nothing is printed yet.
    EXPECT_EQ(CountLines(log, "stat- ID [SendXDR 9000209 time]"), 0);
    // The clock is now at 61 seconds, past the 60-second interval, so the third send prints all
    // three samples at once.
    Advance(31);
    ASSERT_FALSE(a->SendXDRMessage(KWS_PM_SEND_MSG_RSP, nullptr, KWS_HDR_CONTROL, 30, abort).IsError());
    EXPECT_EQ(CountLines(log, "stat- ID [SendXDR 9000209 time], Samples [3]"), 1);
    // Leaves the shared counters empty for later tests.
    CAvgCounterWrapper::ResetForTest();
}

// Bytes an asynchronous driver read after a header: deciphered, inflated and checked in place,
// never read beyond what was handed in. What was handed in beyond the body is judged before
// anything refuses the message: padding short (the rest is in the stream) or long, or bytes after
// a body without padding (the next message's), leave the connection out of step whichever
// refusal follows; a message whole and sound with bytes of the next one behind it is still
// delivered. With its padding exact, a refused message leaves the connection in step.
TEST_F(SessionWaitCloseTest, AssembledMessagesUseOnlyTheBytesHandedIn)
{
    const std::string plain(3000, 'q');
    // compressBound gives zlib's worst-case output size; the resize that follows trims the buffer
    // to what compress wrote.
    uLongf length = compressBound(plain.size());
    std::string deflated(length, '\0');
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(&deflated[0]), &length, reinterpret_cast<const Bytef*>(plain.data()),
                       plain.size()),
              Z_OK);
    deflated.resize(length);
    // The deflated stream follows a 4-byte length word announcing the 3000 inflated bytes.
    const std::string compressedBody = std::string("\0\0\x0b\xb8", 4) + deflated;
    // The same stream announcing 4000 bytes, a stream that is no zlib stream, and one announcing
    // 1 MiB, above the session's maximum of 5000 bytes.
    const std::string announcesMore = std::string("\0\0\x0f\xa0", 4) + deflated;
    const std::string garbage = std::string("\0\0\x0b\xb8", 4) + std::string(40, 'g');
    const std::string announcesTooMuch = std::string("\0\x10\0\0", 4) + deflated;
    // Byte counts used as header netLen values.
    const auto size = [](const std::string& bytes) { return static_cast<uint32_t>(bytes.size()); };
    const uint32_t rawPadded = KWS_HDR_RAW | KWS_HDR_PADDED;
    const uint32_t packed = KWS_HDR_RAW | KWS_HDR_COMPRESSED;
    const uint32_t packedPadded = packed | KWS_HDR_PADDED;
    // The same 16 bytes that each case sets as the session's padding size.
    const std::string padding(16, '\0');
    // Stands for the start of the next message on the stream.
    const std::string next(20, 'n');
    struct Case {
        const char* name;
        uint32_t flags;
        uint32_t netLen;
        std::string bytes;
        // The caller's memory for the body, of this many bytes; 0: the body buffer's own block.
        uint32_t callerRoom;
        unsigned code;  // 0: success
        std::string text;
        // Bytes of the message (or of the next one) are left in the stream, or were taken.
        bool outOfStep;
    } cases[] = {
        {"compressed and padded", packedPadded, size(compressedBody), compressedBody + padding, 0, 0, "", false},
        {"compressed, the next message's bytes behind it", packed, size(compressedBody), compressedBody + next, 0, 0,
         "", true},
        {"fewer bytes than the body", KWS_HDR_RAW, 100, std::string(60, 'x'), 0, 774,
         "ConstructXDRMessage returned short bytes. Reqd=100, Recd=60", true},
        {"padding cut short", rawPadded, 10, std::string(13, 'x'), 0, 774,
         "ConstructXDRMessage (padding) returned short bytes. Reqd=16, Recd=3", true},
        {"more than the padding", rawPadded, 10, std::string(30, 'x'), 0, 774,
         "ConstructXDRMessage (padding) returned short bytes. Reqd=16, Recd=20", true},
        // The refusals that judge the body itself, padding exact: the message was consumed whole.
        {"length word missing", packed, 3, "abc", 0, 13,
         "Invalid message to decompress. Size required (4 bytes), Received (3)", false},
        {"above the maximum, handed in whole", rawPadded, 6000, std::string(6000, 'x') + padding, 0, 774,
         "size (6000) larger than max size (5000)", false},
        {"caller's memory too small", rawPadded, 100, std::string(100, 'x') + padding, 64, 122,
         "Not enough space to copy. Supplied: 64, Required: 100", false},
        // The same refusals behind padding short or long, or bytes after a body without padding.
        {"above the maximum, handed in whole, no padding", rawPadded, 6000, std::string(6000, 'x'), 0, 774,
         "ConstructXDRMessage (padding) returned short bytes. Reqd=16, Recd=0", true},
        {"above the maximum, handed in whole, 30 bytes more", rawPadded, 6000, std::string(6046, 'x'), 0, 774,
         "ConstructXDRMessage (padding) returned short bytes. Reqd=16, Recd=46", true},
        {"length word missing, no padding", packedPadded, 3, "abc", 0, 774,
         "ConstructXDRMessage (padding) returned short bytes. Reqd=16, Recd=0", true},
        {"length word missing, padding long", packedPadded, 3, "abc" + padding + next, 0, 774,
         "ConstructXDRMessage (padding) returned short bytes. Reqd=16, Recd=36", true},
        {"length word missing, the next message's bytes behind it", packed, 3, "abc" + next, 0, 13,
         "Invalid message to decompress. Size required (4 bytes), Received (3)", true},
        {"not a zlib stream, padding short", packedPadded, size(garbage), garbage + std::string(3, '\0'), 0, 774,
         "ConstructXDRMessage (padding) returned short bytes. Reqd=16, Recd=3", true},
        {"not a zlib stream, the next message's bytes behind it", packed, size(garbage), garbage + next, 0, 774,
         "Uncompressing failed", true},
        {"inflates short of its length word, padding long", packedPadded, size(announcesMore),
         announcesMore + padding + next, 0, 774, "ConstructXDRMessage (padding) returned short bytes. Reqd=16, Recd=36",
         true},
        {"inflates short of its length word, the next message's bytes behind it", packed, size(announcesMore),
         announcesMore + next, 0, 774, "Mismatch between uncompressed size (3000) and original size (4000)", true},
        {"caller's memory too small, padding short", rawPadded, 100, std::string(103, 'x'), 64, 774,
         "ConstructXDRMessage (padding) returned short bytes. Reqd=16, Recd=3", true},
        {"caller's memory too small, padding long", rawPadded, 100, std::string(130, 'x'), 64, 774,
         "ConstructXDRMessage (padding) returned short bytes. Reqd=16, Recd=30", true},
        {"length word above the maximum, padding short", packedPadded, size(announcesTooMuch), announcesTooMuch, 0,
         774, "ConstructXDRMessage (padding) returned short bytes. Reqd=16, Recd=0", true},
        {"length word above the maximum, the next message's bytes behind it", packed, size(announcesTooMuch),
         announcesTooMuch + next, 0, 14, "Error allocating temporary buffer of size 1048576 bytes", true},
    };
    // In every case, "Recd" is the number of bytes handed in minus netLen. For example, "padding
    // cut short" hands in 13 bytes after a 10-byte body, so 3 of the 16 padding bytes arrived.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pair for each case, so the out-of-step state of one case cannot carry over to
        // the next.
        Connect(false, true);
        b->m_paddingSize = 16;
        // 5000 is the maximum the error texts quote; the 6000-byte bodies and the 1 MiB length
        // word exceed it.
        b->m_maxMessageSize = 5000;
        kwsHostProtocolHeader header{};
        header.pversion = 4099;
        header.messageType = 0x2A000001;
        header.netLen = c.netLen;
        header.flags = c.flags | KWS_HDR_WANTS_SSL;
        unsigned long type = 0;
        // Only used when callerRoom is non-zero; that case lends the body buffer the caller's own
        // memory.
        std::string room(c.callerRoom, '\0');
        kwsDatabuf_v2 body;
        if (c.callerRoom != 0)
            body.setExternalBuffer(&room[0], c.callerRoom);
        // Every byte of the case is handed in, so any bytes beyond the body and its padding are
        // visible to the check.
        CJyError error = b->ConstructXDRMessage(&type, &c.bytes[0], c.bytes.size(), header, &body);
        if (c.code == 0) {
            ASSERT_FALSE(error.IsError()) << error.AsString();
            EXPECT_EQ(type, 0x2A000001u);
            // On success the header is rewritten to describe the inflated body: the compressed
            // flag is cleared and netLen becomes 3000.
            EXPECT_EQ(header.flags & KWS_HDR_COMPRESSED, 0u);
            EXPECT_EQ(header.netLen, 3000u);
            EXPECT_EQ(std::string(body.getDataBuffer(), body.getValidLen()), plain);
        } else {
            ASSERT_TRUE(error.IsError());
            EXPECT_EQ(FXErrorUtil::GetWin32(error), c.code) << error.AsString();
            EXPECT_TRUE(Contains(error, c.text)) << error.AsString();
            // The out-of-step text appears exactly in the cases marked outOfStep, whichever
            // refusal came first.
            EXPECT_EQ(Contains(error, "The connection is out of step"), c.outOfStep) << error.AsString();
        }
        // The next call on the connection fails so.
        const CJyError next = Backend(*b).CheckInStep();
        EXPECT_EQ(next.IsError(), c.outOfStep) << next.AsString();
        // Closes both ends before the next case makes a new pair.
        EndPair();
    }
}

TEST_F(SessionWaitCloseTest, AnAssembledRequestIsDecodedAndAcknowledged)
{
    Connect(false, true);
    // appType 7, "/stage/async.dxl" (16 bytes), "m" (padded to 4).
    std::string bytes = std::string("\0\0\0\x07\0\0\0\x10", 8) + "/stage/async.dxl" +
                        std::string("\0\0\0\x01m\0\0\0", 8);
    kwsHostProtocolHeader header{};
    header.pversion = 4099;
    header.messageType = DMR_GENERIC_RECALL_REQ;
    header.netLen = static_cast<uint32_t>(bytes.size());
    // Asking for an acknowledgement makes the session write one back on end a after decoding.
    header.flags = KWS_HDR_ACK_REQUESTED | KWS_HDR_WANTS_SSL;
    unsigned long type = DMR_GENERIC_RECALL_REQ;
    kwsDatabuf_v2 body;
    CJyError error = b->ConstructXDRMessage(&type, &bytes[0], bytes.size(), header, &body);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    // The body is decoded into the native record, whose string fields point to text that the body
    // buffer holds.
    const DMRGenericRecallReq* decoded = reinterpret_cast<const DMRGenericRecallReq*>(body.getDataBuffer());
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->appType, 7);
    EXPECT_STREQ(decoded->dstFileName, "/stage/async.dxl");
    EXPECT_STREQ(decoded->metaData, "m");
    ASSERT_FALSE(b->FreeReceivedMessage(DMR_GENERIC_RECALL_REQ, &body).IsError());
    // The acknowledgement arrives as a frame with no body on the raw end.
    const Frame answer = ReadFrame(m_a);
    EXPECT_EQ(answer.header.messageType, 0x09000209u);
    EXPECT_EQ(answer.header.flags, 0x10004u);
    // The acknowledgement is the only frame written.
    EXPECT_TRUE(NothingWaiting(m_a));
}

TEST_F(SessionWaitCloseTest, DisconnectClosesWhateverThePeerDoes)
{
    // The peer answers: its response waits before the request goes out.
    Connect(true, false);
    // Only an attached session sends a request and waits for the answer.
    a->m_state = CKwNetwork::ATTACHED;
    // Written before the call, so the wait for the response ends at once.
    WriteRaw(m_b, HeaderBytes(KWS_PM_DISCONNECT_RSP, KWS_HDR_CONTROL | KWS_HDR_WANTS_SSL, 0));
    bool timedOut = true;
    CJyError error = a->Disconnect(30, timedOut);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(a->m_state, CKwNetwork::CLOSED);
    // Disconnect releases the back-end as well as changing the state.
    EXPECT_EQ(a->m_backend, nullptr);
    const Frame request = ReadFrame(m_b);
    // The same type that sending KWS_PM_DISCONNECT_REQ puts out in the last idle test.
    EXPECT_EQ(request.header.messageType, 0x09000102u);
    EXPECT_EQ(request.header.flags, 0x4u | 0x10000u);
    EXPECT_EQ(request.header.netLen, 0u);
    EndPair();

    // The peer has gone: the failures are only logged.
    Connect(true, true);
    a->m_state = CKwNetwork::ATTACHED;
    // Gone without a word: a closed session does not abort on its way out.
    b->m_state = CKwNetwork::CLOSED;
    // Destroying b closes end b, so a is left talking to a connection with no peer.
    b.reset();
    {
        CapturingDebugLog log(5);
        error = a->Disconnect(5, timedOut);
        // Exactly one failure is logged. Either the send fails, or it goes out and the receive of
        // the response fails; which one happens depends on when the closed end is noticed.
        EXPECT_EQ(CountLines(log, "sending disconnect request Message") +
                      CountLines(log, "receiving disconnect response Message"),
                  1);
    }
    // Failures with a gone peer are only logged; Disconnect still succeeds and closes.
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(a->m_state, CKwNetwork::CLOSED);
    EndPair();

    // A listening session sends nothing.
    Connect(true, false);
    // A listening session closes without writing anything.
    a->m_state = CKwNetwork::LISTENING;
    ASSERT_FALSE(a->Disconnect(5, timedOut).IsError());
    EXPECT_EQ(a->m_state, CKwNetwork::CLOSED);
    // The end only sees the connection close.
    char byte = 0;
    // recv returning 0 is an orderly close with no byte before it, so no request was sent.
    EXPECT_EQ(recv(m_b.GetDescriptor(), &byte, 1, 0), 0);
}

TEST_F(SessionWaitCloseTest, ReplyAndAbortTellThePeerAndClose)
{
    Connect(true, false);
    a->m_state = CKwNetwork::ATTACHED;
    bool timedOut = true;
    // Sends the disconnect response without waiting for anything from the peer.
    ASSERT_FALSE(a->ReplyDisconnect(30, timedOut).IsError());
    // timedOut starts true, so this checks that the call clears it.
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(a->m_state, CKwNetwork::CLOSED);
    Frame frame = ReadFrame(m_b);
    EXPECT_EQ(frame.header.messageType, 0x09000202u);
    EXPECT_EQ(frame.header.flags, 0x10004u);
    EndPair();

    // Left in the state Adopt leaves it, not attached; the abort is still accepted there.
    Connect(true, false);
    kwsStatus status{};
    status.errtype = KWS_ERRTYPE_SESSION;
    status.errnum = 774;
    status.close = KWS_CLOSE_ABORT;
    ASSERT_FALSE(a->AbortConnection(status, 30, timedOut).IsError());
    EXPECT_EQ(a->m_state, CKwNetwork::CLOSED);
    frame = ReadFrame(m_b);
    EXPECT_EQ(frame.header.messageType, 0x09000103u);
    EXPECT_EQ(frame.header.flags, 0x10004u);
    // The status fields set above, encoded as StatusBytes lays them out.
    EXPECT_EQ(frame.body, StatusBytes());
}

TEST_F(SessionWaitCloseTest, ClosingAClosedSessionNamesItsState)
{
    Connect(true, false);
    a->m_state = CKwNetwork::LISTENING;
    bool timedOut = false;
    // The first disconnect closes the session; every call after that finds it closed.
    ASSERT_FALSE(a->Disconnect(5, timedOut).IsError());
    kwsStatus status{};
    // A braced initializer evaluates its elements in order, so the three calls run one after
    // another on the closed session, and the state named in each message is the closed one.
    const std::pair<CJyError, const char*> refusals[] = {
        {a->Disconnect(5, timedOut),
         "This object is not in attached or listening state to do disconnect. Current State is 6"},
        {a->ReplyDisconnect(5, timedOut), "This object is not in attached state for reply disconnect. Current State is 6"},
        {a->AbortConnection(status, 5, timedOut), "This object is not in correct state to abort. Current State is 6"},
    };
    for (const auto& refusal : refusals) {
        ASSERT_TRUE(refusal.first.IsError()) << refusal.second;
        EXPECT_EQ(FXErrorUtil::GetWin32(refusal.first), 774u);
        EXPECT_TRUE(Contains(refusal.first, refusal.second)) << refusal.first.AsString();
    }
    // A closed session never reports a good connection.
    EXPECT_FALSE(a->IsConnectionGood());
}

TEST_F(SessionWaitCloseTest, AnIdleAttachedSessionIsAbortedAfterTheLimit)
{
    Connect(true, false);
    a->m_state = CKwNetwork::ATTACHED;
    // After 60 idle seconds, the next use of an attached session aborts it.
    a->m_patched->idleDisconnectSec = 60;
    // Exactly at the limit the session is still usable; only more than 60 seconds counts.
    Advance(60);
    EXPECT_TRUE(a->IsConnectionGood());
    EXPECT_EQ(a->m_state, CKwNetwork::ATTACHED);
    // Nothing has been written to the peer yet.
    EXPECT_TRUE(NothingWaiting(m_b));

    // 61 idle seconds is one past the limit.
    Advance(1);
    CapturingDebugLog log(0);
    // The check itself aborts: it writes an abort notice to the peer and closes the session.
    EXPECT_FALSE(a->IsConnectionGood());
    EXPECT_EQ(a->m_state, CKwNetwork::CLOSED);
    EXPECT_EQ(CountLines(log, "Tried to use inactive socket after [61] seconds. Session/Idle_Disconnect_sec set to [60]"),
              1);
    const Frame notice = ReadFrame(m_b);
    EXPECT_EQ(notice.header.messageType, 0x09000103u);
    // The idle abort carries the same status bytes that the explicit abort in the earlier test
    // sent.
    EXPECT_EQ(notice.body, StatusBytes());
}

TEST_F(SessionWaitCloseTest, AnIdleSessionRefusesDataButStillSendsItsDisconnect)
{
    Connect(true, false);
    a->m_state = CKwNetwork::ATTACHED;
    a->m_patched->idleDisconnectSec = 60;
    Advance(61);
    RecallRequest request(90, "/stage/late.dxl", "m");
    kwsDatabuf_v2 out;
    request.Lend(out);
    bool abort = false;
    // A data message is refused once the session has been idle too long.
    CJyError error = a->SendXDRMessage(DMR_GENERIC_RECALL_REQ, &out, 0, 30, abort);
    ASSERT_TRUE(error.IsError());
    EXPECT_TRUE(Contains(error, "Tried to use inactive socket after [61] seconds. Session/Idle_Disconnect_sec set to [60]"))
        << error.AsString();
    EXPECT_EQ(a->m_state, CKwNetwork::CLOSED);
    // The abort notice went out in place of the request.
    EXPECT_EQ(ReadFrame(m_b).header.messageType, 0x09000103u);
    EndPair();

    Connect(true, false);
    a->m_state = CKwNetwork::ATTACHED;
    a->m_patched->idleDisconnectSec = 60;
    Advance(61);
    // A disconnect request still goes out on a session past its idle limit, with no abort notice
    // in its place.
    ASSERT_FALSE(a->SendXDRMessage(KWS_PM_DISCONNECT_REQ, nullptr, KWS_HDR_CONTROL, 30, abort).IsError());
    EXPECT_EQ(ReadFrame(m_b).header.messageType, 0x09000102u);
}

TEST_F(SessionWaitCloseTest, AQuietConnectionIsTestedBeforeItCarriesData)
{
    for (bool peerGone : {false, true}) {
        SCOPED_TRACE(peerGone);
        Connect(true, false);
        a->m_state = CKwNetwork::ATTACHED;
        // After more than 10 quiet seconds, the connection is checked before data is sent on it.
        a->m_patched->testMessageSec = 10;
        Advance(11);
        if (peerGone)
            m_b.Close();
        RecallRequest request(90, "/stage/q", "m");
        kwsDatabuf_v2 out;
        request.Lend(out);
        bool abort = false;
        CJyError error = a->SendXDRMessage(DMR_GENERIC_RECALL_REQ, &out, 0, 30, abort);
        if (peerGone) {
            ASSERT_TRUE(error.IsError());
            EXPECT_TRUE(Contains(error, "Connection Status : Not Good")) << error.AsString();
        } else {
            ASSERT_FALSE(error.IsError()) << error.AsString();
            // The first frame on the raw end is the request itself, so the check put no frame
            // ahead of it on the stream.
            EXPECT_EQ(ReadFrame(m_b).header.messageType, DMR_GENERIC_RECALL_REQ);
        }
        // Ends the pair, so each pass starts on a new connection.
        EndPair();
    }
}

}  // namespace session_wait_close_test
