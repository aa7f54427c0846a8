// The TCP connection's receive path where it meets what happens beside it: a socket forgotten or
// closed and then replaced, in two steps, in the middle of a message; a child forked with the
// connection that clears or deletes it while a thread of the parent waits on it; a process with
// no descriptor to spare; a disconnect between a listener's readiness and its accept; a send
// blocked on a socket forgotten or disconnected beside it.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/ForkChild.h"
#include "common/ChildRun.h"
#include "common/ForkSafety.h"
#include "session/KwnSchedulePoints.h"
#include "session/KwnSocketEvents.h"
#include "session/SessionPairFixture.h"

namespace connection_edges_test {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kRawType = 0x2A000001;
using kwtest::kHangGuardSeconds;

class ConnectionEdgesTest : public kwtest::SessionPairFixture {
protected:
    static std::string RawFrame(const std::string& body)
    {
        return HeaderBytes(kRawType, KWS_HDR_RAW, static_cast<uint32_t>(body.size())) + body;
    }

    // A pair of connected sockets of this process: one for the connection, one for the peer.
    static void SocketPair(CJySocket& local, CJySocket& peer)
    {
        ASSERT_FALSE(CJySocket::CreateSocketPair(&peer, &local).IsError());
    }

    // Until the thread tid is blocked in poll() (a reader waiting on its socket), or the guard.
    static bool AwaitPolling(long tid)
    {
        return AwaitTrue([tid] { return kwtest::IsPollCall(kwtest::CallOfThread(tid)); });
    }

    // The exit code of child within the guard, else -2 after it was killed and reaped.
    static int ReapWithinGuard(pid_t child)
    {
        int status = 0;
        for (int i = 0; i < kHangGuardSeconds * 100; ++i) {
            const pid_t done = waitpid(child, &status, WNOHANG);
            if (done == child)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(child, SIGKILL);
        (void)waitpid(child, &status, 0);
        return -2;
    }
};

// A socket forgotten (Clear) or closed (Disconnect) in the middle of a message takes the rest of
// that message with it, and so does the new socket that comes after in a second step: the receive
// of the body takes nothing from the new socket and fails, and the new socket's own frame stays
// whole in it for the next receive of a header.
TEST_F(ConnectionEdgesTest, ASocketReplacedInTwoStepsKeepsTheMessageCut)
{
    struct Case {
        const char* name;
        bool disconnect;
        bool ahead;
    } cases[] = {
        {"clear, then a new socket", false, false},
        {"clear, then a new socket, read ahead", false, true},
        {"disconnect, then a new socket", true, false},
        {"disconnect, then a new socket, read ahead", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CJySocket local;
        CJySocket peer;
        SocketPair(local, peer);
        std::unique_ptr<CSessionConnectionSocket> connection(new CSessionConnectionSocket(local));
        WriteRaw(peer, HeaderBytes(kRawType, KWS_HDR_RAW, 40));
        char header[24];
        bool timedOut = false;
        int received = 0;
        CJyError error = c.ahead ? connection->ReceiveAhead(header, 24, 0x2000, 10, timedOut, &received)
                                 : connection->ReceiveBytes(header, 24, 0x2000, 10, timedOut, &received, nullptr);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        ASSERT_EQ(received, 24);

        if (c.disconnect) {
            EXPECT_FALSE(connection->Disconnect().IsError());
        } else {
            connection->Clear();
        }
        CJySocket newLocal;
        CJySocket newPeer;
        SocketPair(newLocal, newPeer);
        const std::string own = RawFrame(std::string(20, 'n'));
        ASSERT_EQ(own.size(), 44u);
        WriteRaw(newPeer, own);
        AwaitQueued(newLocal, 44);
        connection->SetConnectedSocket(newLocal);

        char body[40];
        error = c.ahead ? connection->ReceiveAhead(body, 40, 0x40000, 10, timedOut, &received)
                        : connection->ReceiveBytes(body, 40, 0x40000, 10, timedOut, &received, nullptr);
        EXPECT_TRUE(ErrorSays(error, "The connection's socket was replaced in the middle of a message"))
            << error.AsString();
        EXPECT_EQ(received, 0);
        EXPECT_EQ(Queued(newLocal), 44);
        EXPECT_EQ(connection->BufferedBytes(), 0);

        // The new socket is in step: its frame comes whole.
        error = connection->ReceiveBytes(header, 24, 0x2000, 10, timedOut, &received, nullptr);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(DecodeHeader(std::string(header, 24)).netLen, 20u);
        error = connection->ReceiveBytes(body, 20, 0x40000, 10, timedOut, &received, nullptr);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(std::string(body, 20), std::string(20, 'n'));
        connection.reset();
        if (!c.disconnect)
            local.Close();
        peer.Close();
        newPeer.Close();
    }
}

// How often the parent's waiting reader came back from its wait on the socket.
std::atomic<int> g_parentReaderBacks{0};
thread_local bool t_parentReader = false;

void CountTheParentReadersReturns(KwnSchedulePoint point)
{
    if (t_parentReader && point == KwnSchedulePoint::ReaderBack)
        ++g_parentReaderBacks;
}

// A child forked (without an exec) with a connection that a thread of the parent waits on, and
// that clears it: the parent's wait is the parent's. It ends by its own time-out, as a time-out,
// in one wait on the socket: neither called back nor woken over and over by a call-back it never
// takes back (which its deadline alone would end, spinning until then).
TEST_F(ConnectionEdgesTest, AClearInAForkedChildLeavesTheParentsWaitAlone)
{
    KW_CASE_IN_FRESH_PROCESS();
    g_parentReaderBacks = 0;
    const KwnScheduleHook before = KwnSetScheduleHookForTest(&CountTheParentReadersReturns);
    CJySocket local;
    CJySocket peer;
    SocketPair(local, peer);
    std::unique_ptr<CSessionConnectionSocket> connection(new CSessionConnectionSocket(local));
    std::atomic<long> tid{0};
    std::promise<std::pair<CJyError, bool>> outcome;
    std::thread checker([&] {
        tid = kwtest::OwnThreadId();
        t_parentReader = true;
        int waiting = 0;
        bool timedOut = false;
        CJyError error = connection->CheckDataWaiting(false, &waiting, 2, timedOut);
        outcome.set_value({error, timedOut});
    });
    ASSERT_TRUE(AwaitTrue([&] { return tid.load() != 0; }));
    ASSERT_TRUE(AwaitPolling(tid.load()));
    const int child = RunInChild(
        [&] {
            connection->Clear();
            return 0;
        },
        {{tid.load(), -1, true}});
    EXPECT_EQ(child, 0);

    std::future<std::pair<CJyError, bool>> done = outcome.get_future();
    const bool ended = done.wait_for(std::chrono::seconds(2 + kHangGuardSeconds)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the parent's check of 2 s still ran " << 2 + kHangGuardSeconds
                       << " s later, after the child's clear";
    if (!ended)
        connection->Clear();
    checker.join();
    const std::pair<CJyError, bool> result = done.get();
    if (ended) {
        EXPECT_TRUE(result.second) << result.first.AsString();
        EXPECT_EQ(FXErrorUtil::GetWin32(result.first), 258u) << result.first.AsString();
        EXPECT_EQ(g_parentReaderBacks.load(), 1) << "the parent's reader came back from its wait so often";
    }
    KwnSetScheduleHookForTest(before);
    connection.reset();
    local.Close();
    peer.Close();
}

// A readiness check of the parent on connection, within the hang guard, on a thread of its own.
class ParentCheck {
public:
    explicit ParentCheck(CSessionConnectionSocket& connection)
        : m_thread([this, &connection] {
              m_tid = kwtest::OwnThreadId();
              int waiting = 0;
              bool timedOut = false;
              m_outcome.set_value(connection.CheckDataWaiting(false, &waiting, kHangGuardSeconds, timedOut));
          })
    {
        while (m_tid.load() == 0)
            std::this_thread::yield();
    }
    ~ParentCheck()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    ParentCheck(const ParentCheck&) = delete;
    ParentCheck& operator=(const ParentCheck&) = delete;

    long Tid() const { return m_tid.load(); }
    // What the check returned, once it has.
    CJyError Get()
    {
        m_thread.join();
        return m_outcome.get_future().get();
    }

private:
    std::atomic<long> m_tid{0};
    std::promise<CJyError> m_outcome;
    std::thread m_thread;
};

// The returns of the process's readers from their waits on the socket (a forked child's own).
std::atomic<int> g_readerBacks{0};
void CountTheReadersReturns(KwnSchedulePoint point)
{
    if (point == KwnSchedulePoint::ReaderBack)
        ++g_readerBacks;
}

// Whether process pid is blocked in poll().
bool ProcessPolling(pid_t pid)
{
    const std::string call = kwtest::ReadProcLine("/proc/" + std::to_string(pid) + "/syscall");
    char* end = nullptr;
    const long number = strtol(call.c_str(), &end, 10);
    return end != call.c_str() && kwtest::IsPollCall(number);
}

// A reader of the connection, held where its wait on the socket has ended and before it takes the
// connection's monitor (and its call-back) back, for as long as g_holdReader is set, or the guard.
std::atomic<bool> g_holdReader{false};
std::atomic<bool> g_readerHeld{false};

void HoldTheReaderBack(KwnSchedulePoint point)
{
    if (point != KwnSchedulePoint::ReaderBack || !g_holdReader.load())
        return;
    g_readerHeld = true;
    const long long guard = kwtest::SteadyMs() + kHangGuardSeconds * 1000LL;
    while (g_holdReader.load() && kwtest::SteadyMs() < guard)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_readerHeld = false;
}

// The other way round: a child forked while a thread of the parent waits on the connection waits
// on it too, on a call-back descriptor of its own, which it made at its first wait. The parent's
// clear calls the parent's reader back, and the child's wait, which no call-back of the parent
// reaches, ends by its own time-out in one wait on the socket. The parent's reader is held before
// it takes its call-back back until the child has ended, so that a call-back on a descriptor the
// child shared would be there for the child to see, whichever process is woken first.
TEST_F(ConnectionEdgesTest, AClearInTheParentLeavesTheWaitOfAForkedChildAlone)
{
    KW_CASE_IN_FRESH_PROCESS();
    CJySocket local;
    CJySocket peer;
    SocketPair(local, peer);
    std::unique_ptr<CSessionConnectionSocket> connection(new CSessionConnectionSocket(local));
    ParentCheck checker(*connection);
    ASSERT_TRUE(AwaitPolling(checker.Tid()));
    const pid_t child = StartInChild(
        [&] {
            g_readerBacks = 0;
            (void)KwnSetScheduleHookForTest(&CountTheReadersReturns);
            int waiting = 0;
            bool timedOut = false;
            (void)connection->CheckDataWaiting(false, &waiting, 2, timedOut);
            if (!timedOut)
                return 2;
            return g_readerBacks.load() == 1 ? 0 : 3;
        },
        {{checker.Tid(), -1, true}});
    ASSERT_GT(child, 0);
    g_holdReader = true;
    const KwnScheduleHook before = KwnSetScheduleHookForTest(&HoldTheReaderBack);
    EXPECT_TRUE(AwaitTrue([child] { return ProcessPolling(child); }));
    connection->Clear();
    EXPECT_EQ(ReapWithinGuard(child), 0)
        << "2: the child's wait did not end by its time-out; 3: the child's reader came back from its wait more than once";
    g_holdReader = false;
    const CJyError error = checker.Get();
    KwnSetScheduleHookForTest(before);
    EXPECT_NE(error.AsString().find("closed or replaced while this call waited on it"), std::string::npos)
        << error.AsString();
    connection.reset();
    local.Close();
    peer.Close();
}

// A child that deletes the connection it was forked with, while a thread of the parent was
// inside it (waiting on its socket) at the fork: no call of the child is inside it, so the delete
// returns; the parent's thread goes on in the parent.
TEST_F(ConnectionEdgesTest, AForkedChildDeletesAConnectionAParentsThreadIsInside)
{
    KW_CASE_IN_FRESH_PROCESS();
    CJySocket local;
    CJySocket peer;
    SocketPair(local, peer);
    CSessionConnectionSocket* connection = new CSessionConnectionSocket(local);
    ParentCheck checker(*connection);
    ASSERT_TRUE(AwaitPolling(checker.Tid()));
    ASSERT_EQ(connection->CallsInsideForTest(), 1);
    const pid_t child = StartInChild(
        [&] {
            delete connection;
            return 0;
        },
        {{checker.Tid(), -1, true}});
    ASSERT_GT(child, 0);
    EXPECT_EQ(ReapWithinGuard(child), 0) << "the child's delete did not return";
    // The child's delete shut the shared socket down, which ends the parent's wait.
    CJyError error = checker.Get();
    EXPECT_TRUE(error.IsError());
    delete connection;
    peer.Close();
}

// Holds the process at its limit of open descriptors: the soft limit lowered to what is open
// now, plus what the lower ones free. Everything is given back when it goes.
class NoSpareDescriptors {
public:
    NoSpareDescriptors()
    {
        if (getrlimit(RLIMIT_NOFILE, &m_saved) != 0)
            return;
        int highest = 0;
        for (int fd = 0; fd < 65536; ++fd)
            if (fcntl(fd, F_GETFD) != -1)
                highest = fd;
        rlimit lowered = m_saved;
        lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
        if (setrlimit(RLIMIT_NOFILE, &lowered) != 0)
            return;
        m_lowered = true;
        for (;;) {
            const int taken = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (taken < 0)
                break;
            m_taken.push_back(taken);
        }
        m_full = errno == EMFILE;
    }
    ~NoSpareDescriptors()
    {
        for (const int fd : m_taken)
            close(fd);
        if (m_lowered)
            setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    NoSpareDescriptors(const NoSpareDescriptors&) = delete;
    NoSpareDescriptors& operator=(const NoSpareDescriptors&) = delete;
    bool Full() const { return m_full; }

private:
    rlimit m_saved{};
    bool m_lowered = false;
    bool m_full = false;
    std::vector<int> m_taken;
};

// A connection whose process has no descriptor to spare when its reader first waits: the reader
// waits without a call-back descriptor, in slices, and still gets its body; a clear meanwhile
// still calls it back; once descriptors are to spare again, the connection's next wait makes its
// call-back descriptor.
TEST_F(ConnectionEdgesTest, AReceiveWaitsWithoutASpareDescriptor)
{
    KW_CASE_IN_FRESH_PROCESS();
    // Each case runs first with descriptors to spare: the sanitizers check a type at its first use
    // through a pipe of their own, which they could not make later.
    for (const int round : {0, 1, 2, 3}) {
        const bool cleared = round % 2 == 1;
        const bool spare = round < 2;
        SCOPED_TRACE(std::string(cleared ? "cleared while it waits" : "the body comes") +
                     (spare ? ", descriptors to spare" : ", none to spare"));
        CJySocket local;
        CJySocket peer;
        SocketPair(local, peer);
        std::unique_ptr<CSessionConnectionSocket> connection(new CSessionConnectionSocket(local));
        WriteRaw(peer, HeaderBytes(kRawType, KWS_HDR_RAW, 300));
        char header[24];
        bool timedOut = false;
        int received = 0;
        ASSERT_FALSE(connection->ReceiveBytes(header, 24, 0x2000, 10, timedOut, &received, nullptr).IsError());
        std::string body(300, '\0');
        std::promise<CJyError> outcome;
        std::future<CJyError> receiving = outcome.get_future();
        bool waited = false;
        // The thread starts before the descriptors are taken and ends once they are given back
        // (the sanitizers' first check of a type opens a pipe); it receives in between.
        std::promise<void> go;
        std::promise<void> running;
        std::promise<void> finish;
        std::thread receiver([&] {
            running.set_value();
            go.get_future().wait();
            bool late = false;
            int got = 0;
            outcome.set_value(connection->ReceiveBytes(&body[0], 300, 0x40000, kHangGuardSeconds, late, &got,
                                                       nullptr));
            finish.get_future().wait();
        });
        running.get_future().wait();
        {
            std::unique_ptr<NoSpareDescriptors> full(spare ? nullptr : new NoSpareDescriptors());
            EXPECT_TRUE(spare || full->Full());
            go.set_value();
            waited = AwaitTrue([&] {
                return connection->ReaderWaitingForTest() ||
                       receiving.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            }) && connection->ReaderWaitingForTest();
            if (cleared)
                connection->Clear();
            else
                WriteRaw(peer, std::string(300, 'b'));
            receiving.wait();
        }
        finish.set_value();
        receiver.join();
        CJyError error = receiving.get();
        EXPECT_TRUE(waited) << "the receive did not wait for its body: " << error.AsString();
        if (cleared) {
            EXPECT_TRUE(ErrorSays(error, "closed or replaced while this call waited on it")) << error.AsString();
            local.Close();
        } else {
            EXPECT_FALSE(error.IsError()) << error.AsString();
            EXPECT_EQ(body, std::string(300, 'b'));
            // With descriptors to spare again, the next wait (a poll) makes its call-back descriptor.
            const std::set<int> before = EventDescriptors();
            int waiting = 0;
            bool polled = false;
            (void)connection->CheckDataWaiting(false, &waiting, 0, polled);
            EXPECT_EQ(EventDescriptors().size(), before.size() + (spare ? 0 : 1));
        }
        connection.reset();
        peer.Close();
    }
}

// ---- An accept and a disconnect beside it

// A listener found readable and disconnected before the accept: the accept does not go to the
// descriptor (closed, its number perhaps another socket's by then), and the disconnect closes the
// listener only once the accepting call is back from it.
TEST_F(ConnectionEdgesTest, ADisconnectBetweenAListenersReadinessAndItsAccept)
{
    CSessionConnectionSocket listener;
    CSessionPort port(0, 0);
    CJyError error = listener.Listen(port, 1);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    ASSERT_NE(port.ipv4Port, 0u);
    const int listening = listener.GetConnectedSocket().GetDescriptor();

    g_holdReader = true;
    const KwnScheduleHook before = KwnSetScheduleHookForTest(&HoldTheReaderBack);
    std::promise<CJyError> outcome;
    CSessionConnectionBase* accepted = nullptr;
    std::thread accepter([&] {
        bool timedOut = false;
        outcome.set_value(listener.Accept(&accepted, kHangGuardSeconds, timedOut));
    });
    // A client makes the listener readable; the accepter's wait ends and it is held.
    const int client = ConnectToLoopback(port.ipv4Port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(AwaitTrue([] { return g_readerHeld.load(); }));

    std::atomic<long> disconnecting{0};
    std::atomic<bool> disconnected{false};
    std::thread disconnecter([&] {
        disconnecting = kwtest::OwnThreadId();
        (void)listener.Disconnect();
        disconnected = true;
    });
    // The disconnect waits on the connection's monitor for the accepting call to come back, and
    // has not closed the listener.
    ASSERT_TRUE(AwaitTrue([&] { return WaitsOnALock(disconnecting.load()); }));
    EXPECT_FALSE(disconnected.load());
    EXPECT_NE(fcntl(listening, F_GETFD), -1);
    g_holdReader = false;
    accepter.join();
    disconnecter.join();
    (void)KwnSetScheduleHookForTest(before);
    error = outcome.get_future().get();
    EXPECT_TRUE(ErrorSays(error, "closed or replaced while this call waited on it")) << error.AsString();
    EXPECT_EQ(accepted, nullptr);
    EXPECT_EQ(fcntl(listening, F_GETFD), -1);
    close(client);
}

// Whether the system call number is a send's: send() and sendmsg() (under the user-mode emulator
// the host's, which it makes for the program's; on i386 also the multiplexed socket call).
bool IsSendCall(long number)
{
    if (kwtest::RunsUnderUserModeEmulator())
        return number == 44 || number == 46;
#ifdef SYS_socketcall
    if (number == SYS_socketcall)
        return true;
#endif
    return number == SYS_sendto || number == SYS_sendmsg;
}

// Another thread's send without a time-out, blocked in the connection. On a socket that Clear
// forgot nothing of the connection ends the send (Clear shuts it down no more than the
// destructor's disconnect, which has no socket left): the delete waits until the send has ended,
// here by the socket's owner shutting it down, and then returns. On the connection's own socket a
// disconnect's shutdown ends the send, and the disconnect closes the descriptor only once the send
// has left, so that the send never writes to a number another socket may take; it returns then.
// Either way the send still writes its failure from the connection's members.
TEST_F(ConnectionEdgesTest, SendsInsideHoldTheDeleteAndTheClose)
{
    struct Case {
        const char* name;
        bool parts;
        bool forgotten;
    } cases[] = {
        {"SendBytes on a forgotten socket, delete", false, true},
        {"SendParts on a forgotten socket, delete", true, true},
        {"SendBytes on the connection's socket, disconnect", false, false},
        {"SendParts on the connection's socket, disconnect", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CJySocket local;
        CJySocket peer;
        SocketPair(local, peer);
        // Small buffers on both sides, so that the send below blocks long before its end.
        int small = 4096;
        ASSERT_FALSE(local.SetSockOpt(SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&small), sizeof small).IsError());
        ASSERT_FALSE(peer.SetSockOpt(SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&small), sizeof small).IsError());
        CSessionConnectionSocket* connection = new CSessionConnectionSocket(local);
        KwLastMsgContainer container;
        connection->SetEvMsgContainer(container);

        std::string bytes(8 << 20, 'b');
        std::atomic<long> sending{0};
        std::promise<CJyError> outcome;
        std::thread sender([&] {
            sending = kwtest::OwnThreadId();
            bool timedOut = false;
            if (c.parts) {
                const SessionSendPart part = {&bytes[0], static_cast<int>(bytes.size()), 0x40000};
                outcome.set_value(connection->SendParts(&part, 1, 0, timedOut));
            } else {
                outcome.set_value(
                    connection->SendBytes(&bytes[0], static_cast<int>(bytes.size()), 0, 0, timedOut, nullptr));
            }
        });
        ASSERT_TRUE(AwaitTrue([&] { return sending.load() != 0 && IsSendCall(kwtest::CallOfThread(sending.load())); }));

        std::atomic<long> closing{0};
        std::atomic<bool> closed{false};
        std::atomic<int> insideAfterDisconnect{-1};
        std::thread closer;
        if (c.forgotten) {
            connection->Clear();
            closer = std::thread([&] {
                closing = kwtest::OwnThreadId();
                delete connection;
                closed = true;
            });
            // The delete waits on the connection's monitor for the send to leave, or returned.
            ASSERT_TRUE(AwaitTrue([&] {
                return closed.load() ||
                       (closing.load() != 0 && WaitsOnALock(closing.load()));
            }));
            EXPECT_FALSE(closed.load()) << "the delete returned while a send was inside the connection";
            EXPECT_TRUE(IsSendCall(kwtest::CallOfThread(sending.load())));
            (void)local.Shutdown(2);
        } else {
            closer = std::thread([&] {
                (void)connection->Disconnect();
                insideAfterDisconnect = connection->CallsInsideForTest();
                closed = true;
            });
            EXPECT_TRUE(AwaitTrue([&] { return closed.load(); })) << "the disconnect waits for ever";
            EXPECT_EQ(insideAfterDisconnect.load(), 0) << "the disconnect closed its socket with the send inside";
            // A disconnect that waits for ever: the peer's close with bytes unread resets the
            // connection, which ends the send.
            if (!closed.load())
                peer.Close();
        }
        sender.join();
        closer.join();
        EXPECT_TRUE(closed.load());
        const CJyError error = outcome.get_future().get();
        EXPECT_TRUE(error.IsError());
        // The send recorded its failure through the connection's container.
        EXPECT_NE(container.Last().eventMessageId, 0u) << error.AsString();
        if (c.forgotten)
            local.Close();
        else
            delete connection;
        peer.Close();
    }
}

}  // namespace connection_edges_test
