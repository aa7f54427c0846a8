// Bytes a session has not delivered stay in the socket whenever anything else may read it next:
// before the attach (a TLS channel may take the socket over) and while a driver of the
// asynchronous mode reads the descriptor. Every call a host or a driver can make leaves the
// connection's buffer empty then; a health poll leaves a driver's message to the driver; a peek
// before the attach takes nothing, whole header or not; a receive posted on a connection out of
// step is refused as every receive is; a receive that gives up after a header never delivers a
// byte of that message, and the next one arrives intact (or the connection is out of step when
// the rest cannot be read); and a readiness check that waited for another reader uses the
// connection's socket of the moment, never a socket that took the old one's number.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/TempFolder.h"
#include "crypto/CryptoTestUtil.h"
#include "crypto/KwcBlockCipher.h"
#include "drivers/async/AsyncDriver.h"
#include "drivers/async/Completions.h"
#include "session/SessionPairFixture.h"

// A body buffer takes its own block with new (std::nothrow), which has no hook of its own: on a
// thread that set t_failNothrowArrayOf, such an allocation of exactly that many bytes fails.
thread_local std::size_t t_failNothrowArrayOf = 0;

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    if (t_failNothrowArrayOf != 0 && size == t_failNothrowArrayOf)
        return nullptr;
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

namespace undelivered_bytes_test {

using asyncdriver::AsyncDriver;
using asyncdriver::Completion;
using asyncdriver::Completions;

constexpr uint32_t kRawType = 0x2A000001;
// Only guards against a hang.
constexpr int kHangGuardSeconds = 20;

class UndeliveredBytesTest : public kwtest::SessionPairFixture {
protected:
    static std::string RawFrame(const std::string& body, uint32_t flags = 0)
    {
        return HeaderBytes(kRawType, KWS_HDR_RAW | flags, static_cast<uint32_t>(body.size())) + body;
    }

    static CJyError Receive(CKwNetwork& session, std::string& body, int flags = 0, int timeout = kwtest::kRawTimeout,
                            kwsHostProtocolHeader* header = nullptr)
    {
        unsigned long type = 0;
        kwsDatabuf_v2 in;
        bool abort = false;
        CJyError error = session.ReceiveXDRMessage(&type, &in, header, flags, timeout, abort);
        body = error.IsError() || in.getDataBuffer() == nullptr ? std::string()
                                                                 : std::string(in.getDataBuffer(), in.getValidLen());
        return error;
    }

    static bool Contains(const CJyError& error, const std::string& text)
    {
        return error.AsString().find(text) != std::string::npos;
    }

    static std::string Received(CKwNetwork& session)
    {
        std::string body;
        CJyError error = Receive(session, body);
        EXPECT_FALSE(error.IsError()) << error.AsString();
        return error.IsError() ? "<failed>" : body;
    }
};

// Before the attach, and once a driver's context is installed, every call a host or a driver can
// make on the session (receives with and without peek, the readiness checks, the health polls,
// Reset) leaves no byte in the buffer: what the session did not deliver is in the socket.
TEST_F(UndeliveredBytesTest, NoCallHoldsBytesWhenAnotherMayReadTheSocketNext)
{
    const std::string first = RawFrame("first of two");
    const std::string second = RawFrame("second of two");
    const int written = static_cast<int>(first.size() + second.size());
    for (bool driver : {false, true}) {
        SCOPED_TRACE(driver ? "a driver's context installed" : "before the attach");
        Connect(false, true);
        IOContext context;
        if (driver) {
            // Attached, the session read ahead once: its buffer is empty again when the context
            // comes, and from then on the driver may read the descriptor.
            b->m_state = CKwNetwork::ATTACHED;
            WriteRaw(m_a, RawFrame("synchronous"));
            EXPECT_EQ(Received(*b), "synchronous");
            ASSERT_EQ(Backend(*b).BufferedBytes(), 0);
            b->m_ioContext = &context;
        }
        WriteRaw(m_a, first + second);
        AwaitQueued(m_b, written);
        int delivered = 0;
        struct Call {
            const char* name;
            std::function<void()> run;
        };
        const std::vector<Call> calls = {
            {"CheckDataWaiting of the session",
             [&] {
                 int waiting = 0;
                 bool timedOut = false;
                 EXPECT_FALSE(b->CheckDataWaiting(&waiting, 1, timedOut).IsError());
                 EXPECT_EQ(waiting, written);
             }},
            {"CheckDataWaiting of the back-end",
             [&] {
                 int waiting = 0;
                 bool timedOut = false;
                 EXPECT_FALSE(Backend(*b).CheckDataWaiting(false, &waiting, 0, timedOut).IsError());
             }},
            {"IsConnected", [&] { EXPECT_TRUE(Backend(*b).IsConnected(false)); }},
            {"IsConnectionGood", [&] { (void)b->IsConnectionGood(); }},
            {"a send's health poll",
             [&] {
                 b->m_patched->testMessageSec = 1;
                 b->m_lastSend = b->m_lastReceive = 0;
                 std::string out = "reply";
                 kwsDatabuf_v2 body;
                 body.setExternalBuffer(&out[0], static_cast<uint32_t>(out.size()));
                 bool abort = false;
                 (void)b->SendXDRMessage(kRawType, &body, KWS_HDR_RAW, kwtest::kRawTimeout, abort);
                 b->m_patched->testMessageSec = 0;
             }},
            {"a receive's peek",
             [&] {
                 std::string nothing;
                 kwsHostProtocolHeader header{};
                 EXPECT_FALSE(Receive(*b, nothing, 1, kwtest::kRawTimeout, &header).IsError());
                 EXPECT_EQ(header.netLen, 12u);
             }},
            {"a receive",
             [&] {
                 EXPECT_EQ(Received(*b), "first of two");
                 delivered = static_cast<int>(first.size());
             }},
        };
        for (const Call& call : calls) {
            SCOPED_TRACE(call.name);
            call.run();
            EXPECT_EQ(Backend(*b).BufferedBytes(), 0);
            EXPECT_EQ(Queued(m_b), written - delivered);
        }
        // Reset looks at the connection before it closes it: a copy of the descriptor shows that
        // the look took nothing.
        const int copy = dup(m_b.GetDescriptor());
        ASSERT_GE(copy, 0);
        b->m_ioContext = nullptr;
        b->Reset();
        int queued = -1;
        EXPECT_EQ(ioctl(copy, FIONREAD, &queued), 0);
        EXPECT_EQ(queued, written - delivered) << "after Reset";
        close(copy);
        EndPair();
    }
}

// An attached session received a message itself, then a driver took it on and posted a receive.
// A health poll of the host that finds the driver's message waiting leaves it in the socket, and
// the driver, which reads the descriptor, receives it.
TEST_F(UndeliveredBytesTest, AHealthPollLeavesADriversMessageToTheDriver)
{
    Connect(false, true);
    b->m_state = CKwNetwork::ATTACHED;
    WriteRaw(m_a, RawFrame("synchronous"));
    EXPECT_EQ(Received(*b), "synchronous");
    Completions completions;
    AsyncDriver driver([&completions](Completion& completion) { completions(completion); });
    driver.Attach(*b, m_b.GetDescriptor());
    unsigned long expected = kRawType;
    ASSERT_FALSE(b->ReceiveXDRMessageAsync(&expected, 0, 10).IsError());
    const std::string frame = RawFrame("for the driver");
    WriteRaw(m_a, frame);
    AwaitQueued(m_b, static_cast<int>(frame.size()));
    EXPECT_TRUE(b->IsConnectionGood());
    EXPECT_EQ(Backend(*b).BufferedBytes(), 0);
    EXPECT_EQ(Queued(m_b), static_cast<int>(frame.size()));

    ASSERT_FALSE(driver.Start().IsError());
    if (!completions.Arrived(1, kHangGuardSeconds))
        Advance(60);
    Completion received = completions.Wait(1);
    EXPECT_FALSE(received.timedOut);
    EXPECT_FALSE(received.error.IsError()) << received.error.AsString();
    ASSERT_NE(received.body, nullptr);
    EXPECT_EQ(std::string(received.body->getDataBuffer(), received.body->getValidLen()), "for the driver");
    delete received.body;
    driver.Stop();
    b->m_ioContext = nullptr;
}

// A peek before the attach, whole header at once or in pieces that the peek waits for, leaves
// every byte of the message in the socket: a TLS channel or a driver that reads it next starts at
// the message's first byte.
TEST_F(UndeliveredBytesTest, APeekBeforeTheAttachLeavesTheWholeMessageInTheSocket)
{
    const std::string frame = RawFrame("process info");
    struct Case {
        const char* name;
        bool pieces;
        std::function<CJyError(CKwNetwork&)> peek;
    };
    const Case cases[] = {
        {"PeekDataFormat, whole", false,
         [](CKwNetwork& session) {
             CKwNetwork::DataFormatType_e format = CKwNetwork::DATA_FORMAT_UNKNOWN;
             bool timedOut = false;
             CJyError error = session.PeekDataFormat(format, kwtest::kRawTimeout, timedOut);
             EXPECT_EQ(format, CKwNetwork::DATA_FORMAT_XDR);
             return error;
         }},
        {"PeekDataFormat, in pieces", true,
         [](CKwNetwork& session) {
             CKwNetwork::DataFormatType_e format = CKwNetwork::DATA_FORMAT_UNKNOWN;
             bool timedOut = false;
             return session.PeekDataFormat(format, kwtest::kRawTimeout, timedOut);
         }},
        {"a receive with the peek flag, in pieces", true,
         [](CKwNetwork& session) {
             std::string nothing;
             return Receive(session, nothing, 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connect(false, true);
        ASSERT_EQ(b->m_state, CKwNetwork::AUTHENTICATING);
        std::thread writer;
        if (c.pieces) {
            WriteRaw(m_a, frame.substr(0, 10));
            writer = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                WriteRaw(m_a, frame.substr(10));
            });
        } else {
            WriteRaw(m_a, frame);
        }
        CJyError error = c.peek(*b);
        if (writer.joinable())
            writer.join();
        ASSERT_FALSE(error.IsError()) << error.AsString();
        // The peek saw the whole header, so all the peer wrote has landed.
        ASSERT_EQ(Queued(m_b), static_cast<int>(frame.size()));
        EXPECT_EQ(Backend(*b).BufferedBytes(), 0);
        // A driver taking over now would be handed the whole message.
        IOContext context;
        b->m_ioContext = &context;
        unsigned long expected = 0;
        EXPECT_FALSE(b->ReceiveXDRMessageAsync(&expected, 0, 10).IsError());
        b->m_ioContext = nullptr;
        EXPECT_EQ(ReadRaw(m_b, frame.size()), frame);
        EndPair();
    }
}

// A message's header came and only 70,000 of its 100,000 body bytes, which went straight into
// place: the receive's time-out leaves the connection out of step, and a receive posted for a
// driver is refused with the same lost connection, since the driver would read the rest of the
// body as a header.
TEST_F(UndeliveredBytesTest, AReceivePostedOnAConnectionOutOfStepIsRefused)
{
    Connect(false, true);
    b->m_state = CKwNetwork::ATTACHED;
    const std::string frame = RawFrame(std::string(100000, 'b'));
    WriteRaw(m_a, frame.substr(0, 24 + 70000));
    std::string body;
    CJyError error = Receive(*b, body, 0, 1);
    ASSERT_TRUE(error.IsError());
    EXPECT_TRUE(Contains(error, "Timed out receiving bytes in the middle of a message")) << error.AsString();
    EXPECT_EQ(Backend(*b).BufferedBytes(), 0);

    IOContext context;
    b->m_ioContext = &context;
    unsigned long expected = 0;
    error = b->ReceiveXDRMessageAsync(&expected, 0, 10);
    EXPECT_TRUE(Contains(error, "The connection is out of step")) << error.AsString();
    EXPECT_EQ(context.nState, IOContext::IDLE);
    b->m_ioContext = nullptr;
}

// A receive refuses a message after its header (a body larger than the caller's memory, a block
// the back-end cannot lend, a raw body whose own block cannot be allocated). Within the session's
// maximum it reads the rest and drops it, whatever that rest holds (a whole frame of its own, bytes
// that would read as a bad version), deciphering an enciphered body so that the key stream stays with the sender's:
// the next message arrives intact and no byte of the refused one is ever delivered. A body above
// the maximum cannot be read: the connection is then out of step for receives and checks alike.
TEST_F(UndeliveredBytesTest, AReceiveThatGivesUpAfterAHeaderNeverDeliversItsBody)
{
    const std::string inner = RawFrame("EVIL");
    struct Case {
        const char* name;
        std::string refusedBody;
        uint32_t callerMemory;  // 0: the body buffer's own block
        enum { kNone, kLentBlock, kOwnBlock } failAllocation;
        unsigned code;
        std::string text;
    };
    const Case cases[] = {
        {"a frame inside a body larger than the caller's memory", inner + std::string(4000, 'x'), 4000, Case::kNone,
         122, "Not enough space to copy. Supplied: 4000, Required: 4028"},
        {"a body whose block cannot be allocated", std::string(5000, 'z'), 0, Case::kLentBlock, 14,
         "Failed to allocate memory for 5024 bytes"},
        {"a raw body whose own block cannot be allocated", inner + std::string(5000, 'y'), 0, Case::kOwnBlock, 14,
         "Failed to allocate memory for 5028 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connect(false, true);
        b->m_state = CKwNetwork::ATTACHED;
        // The refused body is an XDR body where the back-end must lend a block for it, a raw
        // one where it goes into the caller's memory.
        const std::string refused = c.failAllocation == Case::kLentBlock
                                        ? HeaderBytes(kRawType, 0, static_cast<uint32_t>(c.refusedBody.size())) +
                                              c.refusedBody
                                        : RawFrame(c.refusedBody);
        WriteRaw(m_a, refused + RawFrame("the next message"));
        unsigned long type = kRawType;
        std::vector<char> memory(c.callerMemory);
        kwsDatabuf_v2 in;
        if (c.callerMemory != 0)
            in.setExternalBuffer(memory.data(), c.callerMemory);
        bool abort = false;
        CJyError error;
        if (c.failAllocation == Case::kOwnBlock) {
            // The body buffer cannot take a block of the body's size.
            t_failNothrowArrayOf = c.refusedBody.size();
            error = b->ReceiveXDRMessage(&type, &in, nullptr, 0, kwtest::kRawTimeout, abort);
            t_failNothrowArrayOf = 0;
        } else if (c.failAllocation == Case::kLentBlock) {
            // The back-end cannot lend a block of the body's size.
            const CSessionConnectionSocket::BufferAllocator kept =
                CSessionConnectionSocket::SetBufferAllocatorForTest([](unsigned int size) -> char* {
                    return size >= 5000 ? nullptr : new (std::nothrow) char[size];
                });
            error = b->ReceiveXDRMessage(&type, &in, nullptr, 0, kwtest::kRawTimeout, abort);
            CSessionConnectionSocket::SetBufferAllocatorForTest(kept);
        } else {
            error = b->ReceiveXDRMessage(&type, &in, nullptr, 0, kwtest::kRawTimeout, abort);
        }
        ASSERT_TRUE(error.IsError());
        EXPECT_EQ(FXErrorUtil::GetWin32(error), c.code) << error.AsString();
        EXPECT_TRUE(Contains(error, c.text)) << error.AsString();
        EXPECT_EQ(Received(*b), "the next message");
        EXPECT_TRUE(NothingWaiting(m_b));
        EndPair();
    }
}

TEST_F(UndeliveredBytesTest, ARefusedEncipheredBodyStillMovesTheKeyStream)
{
    kwtest::CurrentFolderGuard restore;
    kwtest::TempFolder folder;
    KwcStatic::unloadForTest();
    cryptotest::placeLibrary(folder.path());
    ASSERT_EQ(0, chdir(folder.path().c_str()));
    Connect(true, true);
    b->m_state = CKwNetwork::ATTACHED;
    MatchingOfbCiphers(*a, *b);
    a->m_paddingSize = 64;
    a->m_paddingLimit = 4096;
    b->m_paddingSize = 64;
    for (const std::string& plain : {std::string(3000, 'r'), std::string("after the refused one")})
        ASSERT_FALSE(SendBody(*a, kRawType, plain, 30).IsError());
    std::vector<char> memory(100);
    kwsDatabuf_v2 small;
    small.setExternalBuffer(memory.data(), 100);
    unsigned long type = kRawType;
    bool abort = false;
    CJyError error = b->ReceiveXDRMessage(&type, &small, nullptr, 0, 30, abort);
    EXPECT_TRUE(Contains(error, "Not enough space to copy. Supplied: 100, Required: 3000")) << error.AsString();
    EXPECT_EQ(Received(*b), "after the refused one");
    a.reset();
    b.reset();
    KwcStatic::unloadForTest();
}

TEST_F(UndeliveredBytesTest, ABodyAboveTheMaximumLeavesTheConnectionOutOfStep)
{
    Connect(false, true);
    b->m_state = CKwNetwork::ATTACHED;
    b->m_maxMessageSize = 1000;
    // A body that holds a whole frame of its own: never to be read as the next message.
    WriteRaw(m_a, RawFrame(RawFrame("EVIL") + std::string(2000, 'x')) + RawFrame("the next message"));
    std::string body;
    CJyError error = Receive(*b, body);
    EXPECT_TRUE(Contains(error, "larger than max size (1000)")) << error.AsString();
    int waiting = 0;
    bool timedOut = false;
    error = b->CheckDataWaiting(&waiting, 1, timedOut);
    EXPECT_TRUE(Contains(error, "The connection is out of step")) << error.AsString();
    EXPECT_FALSE(timedOut);
    error = Receive(*b, body);
    EXPECT_TRUE(Contains(error, "The connection is out of step")) << error.AsString();
    EXPECT_EQ(body, "");
}

// A receive holds the reader role, waiting on a silent socket; another thread's readiness check
// waits for the role. Meanwhile the connection's socket goes (forgotten, or disconnected) and
// another socket takes its descriptor number, with 14 bytes waiting. The check, once it has the
// role, finds the connection without a socket (or shut, during a disconnect): it neither reports
// nor takes the other socket's bytes, and the receive that waited on the old socket fails as one
// whose socket went.
TEST_F(UndeliveredBytesTest, AReaderUsesTheConnectionsSocketOfTheMomentItHasTheRole)
{
    for (bool disconnect : {false, true}) {
        SCOPED_TRACE(disconnect ? "disconnected" : "forgotten, its number taken by another socket");
        Connect(false, true);
        b->m_state = CKwNetwork::ATTACHED;
        WriteRaw(m_a, RawFrame("before"));
        EXPECT_EQ(Received(*b), "before");
        CSessionConnectionSocket& connection = Backend(*b);
        const int number = m_b.GetDescriptor();

        std::promise<CJyError> receiveDone;
        std::thread receiver([&] {
            char header[24];
            bool timedOut = false;
            int received = 0;
            receiveDone.set_value(connection.ReceiveBytes(header, 24, 0x2000, 2, timedOut, &received, nullptr));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::promise<CJyError> checkDone;
        int waiting = -1;
        std::thread checker([&] {
            bool timedOut = false;
            checkDone.set_value(connection.CheckDataWaiting(false, &waiting, 10, timedOut));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        // The other socket is made first, so that its own numbers are not the one it takes.
        CJySocket c;
        CJySocket d;
        ASSERT_FALSE(CJySocket::CreateSocketPair(&c, &d).IsError());
        if (disconnect)
            EXPECT_FALSE(connection.Disconnect().IsError());
        else
            connection.Clear();
        ASSERT_EQ(dup2(d.GetDescriptor(), number), number);
        d.Close();
        WriteRaw(c, "fourteen bytes");
        AwaitQueued(m_b, 14);

        receiver.join();
        checker.join();
        CJyError checked = checkDone.get_future().get();
        // The check meets the connection without a socket, or, having come in between the
        // disconnect's shutdown and its close, the shut socket.
        EXPECT_TRUE(Contains(checked, "No good socket to receive data on") ||
                    (disconnect && Contains(checked, "Connection has been lost")))
            << checked.AsString();
        EXPECT_EQ(connection.BufferedBytes(), 0);
        EXPECT_EQ(Queued(m_b), 14);
        CJyError received = receiveDone.get_future().get();
        EXPECT_TRUE(Contains(received, "The connection's socket was closed or replaced while this call waited on it"))
            << received.AsString();
        // The number belongs to the other socket now: this test's to close, not the session's.
        connection.Clear();
        c.Close();
        EndPair();
    }
}

// Bytes read ahead are not in the socket any more: a TLS channel over the socket would start
// behind them, so the loan of the socket fails with their count, and succeeds once a receive
// took them.
TEST_F(UndeliveredBytesTest, TheSocketIsNotLentWhileBytesReadAheadWait)
{
    Connect(false, true);
    b->m_state = CKwNetwork::ATTACHED;
    WriteRaw(m_a, RawFrame("first") + RawFrame("read ahead"));
    EXPECT_EQ(Received(*b), "first");
    const int buffered = Backend(*b).BufferedBytes();
    ASSERT_EQ(buffered, static_cast<int>(RawFrame("read ahead").size()));
    CJySocket lent;
    CJyError error = Backend(*b).LendSocket(lent);
    EXPECT_TRUE(Contains(error, std::to_string(buffered) + " bytes that earlier receives read ahead wait in the "
                                                           "connection: a channel over the socket would skip them"))
        << error.AsString();
    EXPECT_EQ(lent.GetDescriptor(), -1);
    EXPECT_EQ(Received(*b), "read ahead");
    ASSERT_FALSE(Backend(*b).LendSocket(lent).IsError());
    EXPECT_EQ(lent.GetDescriptor(), m_b.GetDescriptor());
}

}  // namespace undelivered_bytes_test
