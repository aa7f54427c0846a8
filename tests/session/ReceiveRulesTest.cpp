// Rules of the TCP connection's receive path that no other case held, each case holding its
// threads at the schedule points, or finding them blocked where it expects them, until the other
// side has done its step: a call-back is taken back by whoever sees it, and a reader called back
// waits again only for what is left of its time; a clear calls back an accept on listeners of both
// families; a disconnect closes its socket only once its reader has left it; an accept keeps the
// reader role from its wait to its accept; a new socket calls its reader back, and a receive that
// waited for the reader role reads the socket of that moment; a poll that finds another reader does
// not wait for it; the wait for the reader role counts against the caller's time-out; a post ends
// the grant of a receive already waiting, until a new socket; the session's other readiness checks,
// and a readiness check without the grant, take nothing; a peek waits for all it asked for; a
// connection out of step fails every call until a new socket; a cut message takes nothing from the
// new socket, and its mark ends with a header or the failure of its rest; a receive outside a
// message under way is a plain time-out; the record-only points show a mark before the look that
// follows it, and a receive held between a header and its body holds no role; every call that
// leaves the read monitor is counted inside the connection, asking the peer's name included; a
// reset of the session waits for the calls that use its back-end.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/CapturingDebugLog.h"
#include "log/CJyLogger.h"
#include "net/JYLNK.h"
#include "session/KwnSchedulePoints.h"
#include "session/SessionPairFixture.h"

namespace receive_rules_test {

using Clock = std::chrono::steady_clock;
using kwtest::kHangGuardSeconds;

constexpr uint32_t kRawType = 0x2A000001;

// ---- The watched thread at the schedule points

// The threads a case watches (t_tag not 0): the points they reach are recorded in order, their
// returns from waits on the socket counted, and a watched thread is held at one point (g_holdAt,
// once) until the case releases it.
thread_local int t_tag = 0;
std::mutex g_recordLock;
std::vector<std::pair<int, KwnSchedulePoint>> g_record;
std::atomic<int> g_readerBacks{0};
std::atomic<int> g_holdAt{-1};
std::atomic<bool> g_held{false};
std::atomic<bool> g_release{false};

void WatchTheThread(KwnSchedulePoint point)
{
    if (t_tag == 0)
        return;
    {
        std::lock_guard<std::mutex> hold(g_recordLock);
        g_record.emplace_back(t_tag, point);
    }
    if (point == KwnSchedulePoint::ReaderBack)
        ++g_readerBacks;
    int wanted = static_cast<int>(point);
    if (!g_holdAt.compare_exchange_strong(wanted, -1))
        return;
    g_held = true;
    while (!g_release.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_held = false;
}

// Where the thread tagged tag first reached point in the record, or -1.
int FirstReach(int tag, KwnSchedulePoint point)
{
    std::lock_guard<std::mutex> hold(g_recordLock);
    for (size_t i = 0; i < g_record.size(); ++i)
        if (g_record[i].first == tag && g_record[i].second == point)
            return static_cast<int>(i);
    return -1;
}

// The hook set for a case, its counts afresh; whatever it holds is let go when it ends.
class Watching {
public:
    Watching() : m_before(KwnSetScheduleHookForTest(&WatchTheThread))
    {
        {
            std::lock_guard<std::mutex> hold(g_recordLock);
            g_record.clear();
        }
        g_readerBacks = 0;
        g_holdAt = -1;
        g_release = false;
    }
    ~Watching()
    {
        g_holdAt = -1;
        g_release = true;
        KwnSetScheduleHookForTest(m_before);
    }
    Watching(const Watching&) = delete;
    Watching& operator=(const Watching&) = delete;

    // The watched thread is held at point the next time it reaches it.
    static void HoldAt(KwnSchedulePoint point)
    {
        g_release = false;
        g_holdAt = static_cast<int>(point);
    }
    static void Release() { g_release = true; }

private:
    const KwnScheduleHook m_before;
};

// What a readiness check or a receive returned.
struct Outcome {
    CJyError error;
    int count = -1;
    bool timedOut = false;
};

// One call on a thread of its own, watched under tag. A call still out when the case ends (a fault
// kept it there) is released from the schedule points and then let go by release.
class WatchedCall {
public:
    WatchedCall(std::function<Outcome()> call, std::function<void()> release, int tag = 1)
        : m_release(std::move(release)), m_future(m_promise.get_future()), m_thread([this, call, tag] {
              m_tid = kwtest::OwnThreadId();
              t_tag = tag;
              m_promise.set_value(call());
              t_tag = 0;
          })
    {
        while (m_tid.load() == 0)
            std::this_thread::yield();
    }
    ~WatchedCall()
    {
        if (!m_thread.joinable())
            return;
        g_release = true;
        if (!Done())
            m_release();
        m_thread.join();
    }
    WatchedCall(const WatchedCall&) = delete;
    WatchedCall& operator=(const WatchedCall&) = delete;

    bool Done() const { return m_future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    // Blocked in poll(): a reader waiting on its socket. A thread that calls poll() over and over
    // on a descriptor that stays ready is never found blocked there.
    bool Polling() const { return kwtest::IsPollCall(kwtest::CallOfThread(m_tid.load())); }
    long Tid() const { return m_tid.load(); }
    // Whether the call returns within the hang guard; one that does not is let go.
    bool Ends()
    {
        if (m_future.wait_for(std::chrono::seconds(kHangGuardSeconds)) == std::future_status::ready)
            return true;
        g_release = true;
        m_release();
        return false;
    }
    // What the call returned; one still out after the hang guard fails the case and is let go.
    Outcome Get()
    {
        if (!Ends())
            ADD_FAILURE() << "the call was still out after " << kHangGuardSeconds << " s";
        m_thread.join();
        return m_future.get();
    }

private:
    const std::function<void()> m_release;
    std::promise<Outcome> m_promise;
    std::future<Outcome> m_future;
    std::atomic<long> m_tid{0};
    std::thread m_thread;
};

// The time-out in milliseconds of the poll() the thread tid is blocked in, as /proc shows the
// call's arguments; kUnknownTimeOut where it does not (the user-mode emulator makes the host's
// ppoll() for it, whose time-out lies behind a pointer into the emulator's memory).
constexpr long kUnknownTimeOut = -2;
long PollTimeoutOf(long tid)
{
    const std::string call = kwtest::ReadProcLine("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    unsigned long fds = 0;
    unsigned long count = 0;
    unsigned long timeout = 0;
    if (sscanf(call.c_str(), "%ld %lx %lx %lx", &number, &fds, &count, &timeout) != 4 || kwtest::RunsUnderUserModeEmulator() || number != SYS_poll)
        return kUnknownTimeOut;
    return static_cast<long>(static_cast<int>(timeout));
}

class ReceiveRulesTest : public kwtest::SessionPairFixture {
protected:
    void SetUp() override
    {
        SessionPairFixture::SetUp();
        Fresh();
    }
    void TearDown() override
    {
        Forget();
        SessionPairFixture::TearDown();
    }

    // A connection of its own on a fresh pair of sockets.
    void Fresh()
    {
        Forget();
        ASSERT_FALSE(CJySocket::CreateSocketPair(&m_peer, &m_local).IsError());
        m_connection.reset(new CSessionConnectionSocket(m_local));
    }
    // The connection goes, closing the socket it has; the sockets it no longer has are closed
    // here, and the peers' ends.
    void Forget()
    {
        const int kept = m_connection ? m_connection->GetConnectedSocket().GetDescriptor() : -1;
        m_connection.reset();
        for (CJySocket* socket : {&m_local, &m_next}) {
            if (socket->GetDescriptor() != -1 && socket->GetDescriptor() != kept)
                socket->Close();
            socket->Clear();
        }
        for (CJySocket* socket : {&m_peer, &m_nextPeer}) {
            if (socket->GetDescriptor() != -1)
                socket->Close();
            socket->Clear();
        }
    }
    // The connection (another in its place) listens on both families as far as it can, on the
    // ports port gets.
    CJyError Listener(CSessionPort& port)
    {
        m_connection.reset();
        // The connection closed its socket.
        m_local.Clear();
        m_connection.reset(new CSessionConnectionSocket());
        return m_connection->Listen(port, 1);
    }
    // The connection takes a new socket, in whose stream waiting is.
    void NewSocket(const std::string& waiting)
    {
        ASSERT_FALSE(CJySocket::CreateSocketPair(&m_nextPeer, &m_next).IsError());
        WriteRaw(m_nextPeer, waiting);
        AwaitQueued(m_next, static_cast<int>(waiting.size()));
        m_connection->SetConnectedSocket(m_next);
    }
    // What lets a reader of the connection go that a fault left out: the connection forgets its
    // socket (a new count of sockets), and the sockets are shut down.
    std::function<void()> LetGo()
    {
        return [this] {
            m_connection->Clear();
            for (const CJySocket* socket : {&m_local, &m_next})
                if (socket->GetDescriptor() != -1)
                    (void)shutdown(socket->GetDescriptor(), SHUT_RDWR);
        };
    }

    // A readiness check of the connection with time-out seconds.
    std::function<Outcome()> Check(int seconds)
    {
        return [this, seconds] {
            Outcome outcome;
            outcome.error = m_connection->CheckDataWaiting(false, &outcome.count, seconds, outcome.timedOut);
            return outcome;
        };
    }
    // A receive of a message's header, without read-ahead (ahead: with it), with time-out seconds
    // (0: without limit).
    std::function<Outcome()> ReceiveHeader(int seconds, bool ahead = false)
    {
        return [this, seconds, ahead] {
            Outcome outcome;
            outcome.error =
                ahead ? m_connection->ReceiveAhead(m_header, 24, 0x2000, seconds, outcome.timedOut, &outcome.count)
                      : m_connection->ReceiveBytes(m_header, 24, 0x2000, seconds, outcome.timedOut, &outcome.count,
                                                   nullptr);
            return outcome;
        };
    }
    std::string Header() const { return std::string(m_header, sizeof m_header); }

    // A call-back nobody in this process sent, written into the eventfd fd. The reader made that
    // descriptor under the connection's read monitor: taking the monitor first orders this write
    // after its making, as the race detector follows descriptors.
    bool CallBackFromOutside(int fd)
    {
        (void)m_connection->BufferedBytes();
        const uint64_t one = 1;
        return write(fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one);
    }
    // The one eventfd made since before was listed (a reader's call-back descriptor), or -1.
    static int EventDescriptorMadeSince(const std::set<int>& before)
    {
        std::set<int> made = EventDescriptors();
        for (const int fd : before)
            made.erase(fd);
        return made.size() == 1 ? *made.begin() : -1;
    }

    // The connection's first socket and its peer's end; the new socket it may take, and its peer's.
    CJySocket m_local;
    CJySocket m_peer;
    CJySocket m_next;
    CJySocket m_nextPeer;
    std::unique_ptr<CSessionConnectionSocket> m_connection;
    char m_header[24] = {};
};

// ---- Call-backs

// A reader waits without limit on the connection's socket and is called back: by a clear (the
// connection then takes a new socket, and another reader waits on that), or by a call-back nobody
// here sent (its socket unchanged). The call-back is taken back by the reader that saw it: the
// reader waiting afterwards sleeps in poll() instead of coming back at once, over and over, on a
// call-back left in the descriptor, and gets the bytes that then come.
TEST_F(ReceiveRulesTest, WhoeverSeesACallBackTakesItBackAndWaitsOn)
{
    for (const bool sentHere : {true, false}) {
        SCOPED_TRACE(sentHere ? "the call-back of a clear" : "a call-back nobody here sent");
        Fresh();
        Watching watching;
        const std::set<int> before = EventDescriptors();
        CJySocket peer = m_peer;
        if (sentHere) {
            WatchedCall first(Check(-1), LetGo());
            ASSERT_TRUE(AwaitTrue([&] { return first.Polling(); }));
            m_connection->Clear();
            EXPECT_TRUE(first.Ends()) << "the clear left its reader waiting";
        }
        if (sentHere) {
            NewSocket("");
            peer = m_nextPeer;
            g_readerBacks = 0;
        }
        WatchedCall reader(Check(-1), LetGo());
        ASSERT_TRUE(AwaitTrue([&] { return reader.Polling(); }));
        if (!sentHere) {
            ASSERT_TRUE(CallBackFromOutside(EventDescriptorMadeSince(before)));
            ASSERT_TRUE(AwaitTrue([] { return g_readerBacks.load() >= 1; }));
        }
        const bool waitsOn = AwaitTrue([&] { return reader.Done() || reader.Polling(); }) && !reader.Done();
        ASSERT_TRUE(waitsOn) << "after a call-back the reader " << (reader.Done() ? "returned" : "spins");
        WriteRaw(peer, "twelve bytes");
        const Outcome outcome = reader.Get();
        EXPECT_FALSE(outcome.error.IsError()) << outcome.error.AsString();
        EXPECT_EQ(outcome.count, 12);
        EXPECT_EQ(g_readerBacks.load(), sentHere ? 1 : 2) << "returns from its waits on the socket";
    }
}

// A reader with a time-out of 1 s is called back with its socket unchanged, and held where it
// comes back from the wait: for 600 ms, after which it waits again for no more than what is left of
// its time (at most 400 ms), or until its time is up, after which it returns with the time-out
// without waiting again. Either way it returns with the time-out.
TEST_F(ReceiveRulesTest, AReaderCalledBackWaitsAgainOnlyForWhatIsLeftOfItsTime)
{
    for (const int heldMs : {600, 1500}) {
        SCOPED_TRACE("held " + std::to_string(heldMs) + " ms");
        Fresh();
        Watching watching;
        const std::set<int> before = EventDescriptors();
        WatchedCall reader(Check(1), LetGo());
        ASSERT_TRUE(AwaitTrue([&] { return reader.Polling(); }));
        // The reader started before this.
        const Clock::time_point waiting = Clock::now();
        Watching::HoldAt(KwnSchedulePoint::ReaderBack);
        ASSERT_TRUE(CallBackFromOutside(EventDescriptorMadeSince(before)));
        ASSERT_TRUE(AwaitTrue([] { return g_held.load(); }));
        std::this_thread::sleep_until(waiting + std::chrono::milliseconds(heldMs));
        Watching::Release();
        const bool waitsAgain = AwaitTrue([&] { return reader.Done() || reader.Polling(); }) && !reader.Done();
        if (heldMs < 1000) {
            EXPECT_TRUE(waitsAgain) << "the reader ended its wait before its time";
            const long timeout = PollTimeoutOf(reader.Tid());
            if (timeout != kUnknownTimeOut) {
                EXPECT_LE(timeout, 1000 - heldMs + 1) << "the reader waits again for its whole time";
            }
        } else {
            EXPECT_FALSE(waitsAgain) << "the reader waited on the socket again past its time";
            // A reader waiting again meets these bytes.
            if (waitsAgain)
                WriteRaw(m_peer, "late");
        }
        const Outcome outcome = reader.Get();
        EXPECT_TRUE(outcome.timedOut) << outcome.error.AsString();
        EXPECT_EQ(FXErrorUtil::GetWin32(outcome.error), 258u) << outcome.error.AsString();
        EXPECT_EQ(g_readerBacks.load(), heldMs < 1000 ? 2 : 1);
    }
}

// Whether this machine lets a program listen on IPv6 at all, asked of the system itself: where it
// does, a connection that makes no IPv6 listener is at fault, and the case below says so.
bool MachineListensOnIPv6()
{
    const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    sockaddr_in6 any = {};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    const bool listens =
        bind(probe, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 && listen(probe, 1) == 0;
    close(probe);
    return listens;
}

// An accept waits without limit on listeners of both families (with descriptor sets, the
// call-back descriptor beside them) when the connection forgets them: it is called back at once
// and fails as one whose socket went, accepting nothing.
TEST_F(ReceiveRulesTest, AClearCallsBackAnAcceptOnListenersOfBothFamilies)
{
    if (!MachineListensOnIPv6())
        GTEST_SKIP() << "this machine cannot listen on IPv6: no listener of the second family can be made";
    m_connection.reset();
    m_local.Clear();
    // Listeners of both families only when no earlier case of the process chose a family.
    JYLNK_ResetFamilyPreferenceForTesting();
    const std::set<int> before = Descriptors("socket:");
    CSessionPort port(0, 0);
    CJyError error = Listener(port);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    ASSERT_NE(port.ipv6Port, 0u) << "the connection made no IPv6 listener where the machine can listen on IPv6";
    // The listeners are the test's to close once the connection forgets them.
    std::set<int> listeners = Descriptors("socket:");
    for (const int fd : before)
        listeners.erase(fd);
    ASSERT_EQ(listeners.size(), 2u);
    CSessionConnectionBase* accepted = nullptr;
    WatchedCall accept(
        [&] {
            Outcome outcome;
            outcome.error = m_connection->Accept(&accepted, -1, outcome.timedOut);
            return outcome;
        },
        [&] {
            for (const int fd : listeners)
                (void)shutdown(fd, SHUT_RDWR);
        });
    ASSERT_TRUE(AwaitTrue([&] { return m_connection->ReaderWaitingForTest(); }));
    m_connection->Clear();
    EXPECT_TRUE(accept.Ends()) << "the clear left the accept waiting on the listeners it forgot";
    const Outcome outcome = accept.Get();
    EXPECT_TRUE(ErrorSays(outcome.error, "closed or replaced while this call waited on it")) << outcome.error.AsString();
    EXPECT_EQ(accepted, nullptr);
    delete accepted;
    for (const int fd : listeners)
        close(fd);
}

// A disconnect closes its socket only once its reader has left it, so that no reader waits on or
// reads a number another socket has taken. The reader, woken by the disconnect's shutdown, is held
// where its wait has ended and it has not taken the read monitor back: the disconnect waits for it
// there, the descriptor still open, and closes it once the reader is back, which fails as one whose
// socket went.
TEST_F(ReceiveRulesTest, ADisconnectClosesTheSocketOnlyOnceItsReaderLeftIt)
{
    const int fd = m_local.GetDescriptor();
    Watching watching;
    WatchedCall reader(ReceiveHeader(kHangGuardSeconds), LetGo());
    ASSERT_TRUE(AwaitTrue([&] { return reader.Polling(); }));
    Watching::HoldAt(KwnSchedulePoint::ReaderBack);
    WatchedCall disconnect(
        [&] {
            Outcome outcome;
            outcome.error = m_connection->Disconnect();
            return outcome;
        },
        [] {}, 2);
    EXPECT_TRUE(AwaitTrue([] { return g_held.load(); })) << "the disconnect left its reader waiting";
    EXPECT_TRUE(AwaitTrue([&] { return WaitsOnALock(disconnect.Tid()) || disconnect.Done(); }));
    EXPECT_FALSE(disconnect.Done()) << "the disconnect returned while its reader was out on the socket";
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the disconnect closed the descriptor its reader was out on";
    Watching::Release();
    const Outcome outcome = reader.Get();
    EXPECT_TRUE(ErrorSays(outcome.error, "closed or replaced while this call waited on it")) << outcome.error.AsString();
    EXPECT_FALSE(disconnect.Get().error.IsError());
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the disconnect left the descriptor open";
    // The connection closed it.
    m_local.Clear();
}

// ---- Accepts

// A listener whose accepts the case makes its own way.
class AcceptingListener : public CSessionConnectionSocket {
public:
    using CSessionConnectionSocket::AcceptAs;
};
std::atomic<bool> g_inMaker{false};
std::atomic<bool> g_makerRelease{false};
// Makes the connection an accept takes its socket into, once the case lets it.
CSessionConnectionSocket* MakeWhenLet()
{
    g_inMaker = true;
    while (!g_makerRelease.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return new (std::nothrow) CSessionConnectionSocket();
}

// An accept is one reader's turn with the readiness wait before it: the listener found readable is
// accepted from before the reader role is given back, so that no disconnect closes it in between
// and no other socket takes its number. A client waits; the accept is held as it makes the
// connection it accepts into, after its wait: a disconnect meanwhile waits for it, the listener
// still open.
TEST_F(ReceiveRulesTest, AnAcceptKeepsTheReaderRoleFromItsWaitToItsAccept)
{
    m_connection.reset();
    m_local.Clear();
    JYLNK_ResetFamilyPreferenceForTesting();
    auto* listener = new AcceptingListener();
    m_connection.reset(listener);
    CSessionPort port(0, 0);
    const CJyError listened = listener->Listen(port, 1);
    ASSERT_FALSE(listened.IsError()) << listened.AsString();
    const int client = ConnectToLoopback(port.ipv4Port);
    ASSERT_NE(client, -1);
    const int fd = listener->GetConnectedSocket().GetDescriptor();
    g_inMaker = false;
    g_makerRelease = false;
    CSessionConnectionBase* accepted = nullptr;
    WatchedCall accept(
        [&] {
            Outcome outcome;
            outcome.error = listener->AcceptAs(&MakeWhenLet, sizeof(CSessionConnectionSocket), &accepted,
                                               kHangGuardSeconds, outcome.timedOut);
            return outcome;
        },
        [] { g_makerRelease = true; });
    ASSERT_TRUE(AwaitTrue([] { return g_inMaker.load(); }));
    WatchedCall disconnect(
        [&] {
            Outcome outcome;
            outcome.error = listener->Disconnect();
            return outcome;
        },
        [] { g_makerRelease = true; }, 2);
    EXPECT_TRUE(AwaitTrue([&] { return WaitsOnALock(disconnect.Tid()) || disconnect.Done(); }));
    EXPECT_FALSE(disconnect.Done()) << "the disconnect returned between the accept's wait and its accept";
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the disconnect closed the listener between the accept's wait and its accept";
    g_makerRelease = true;
    // The disconnect's shutdown may have ended the accept itself.
    (void)accept.Get();
    delete accepted;
    EXPECT_FALSE(disconnect.Get().error.IsError());
    close(client);
}

// ---- The reader role and the socket of the moment

// A receive waits for the reader role behind a readiness check that waits without limit on the
// connection's silent socket; meanwhile the connection takes a new socket, with a header waiting
// in it. The check is called back at once and fails as one whose socket went; the receive, once it
// has the role, reads the new socket (the old one, still open, stays silent) and gets the header.
TEST_F(ReceiveRulesTest, AReceiveThatWaitedForTheRoleReadsTheSocketOfThatMoment)
{
    WatchedCall check(Check(-1), LetGo());
    ASSERT_TRUE(AwaitTrue([&] { return check.Polling(); }));
    WatchedCall receive(ReceiveHeader(kHangGuardSeconds), LetGo());
    ASSERT_TRUE(AwaitTrue([&] { return m_connection->CallsInsideForTest() == 2; }));
    const std::string header = HeaderBytes(kRawType, KWS_HDR_RAW, 0);
    NewSocket(header);
    EXPECT_TRUE(check.Ends()) << "the new socket left the check waiting on the old one";
    Outcome outcome = check.Get();
    EXPECT_TRUE(ErrorSays(outcome.error, "closed or replaced while this call waited on it")) << outcome.error.AsString();
    outcome = receive.Get();
    EXPECT_FALSE(outcome.error.IsError()) << outcome.error.AsString();
    EXPECT_EQ(Header(), header);
}

// A receive waits without limit on a silent socket, holding the reader role. A poll (a readiness
// check with time-out 0 or another below -1, IsConnected) finds the role taken and returns at once
// as a time-out, which IsConnected counts as connected; the receive still waits, and gets its
// header when it comes.
TEST_F(ReceiveRulesTest, APollThatFindsAnotherReaderDoesNotWaitForIt)
{
    const std::string header = HeaderBytes(kRawType, KWS_HDR_RAW, 0);
    WatchedCall receive(ReceiveHeader(0), LetGo());
    ASSERT_TRUE(AwaitTrue([&] { return receive.Polling(); }));
    struct Case {
        const char* name;
        std::function<Outcome()> poll;
    };
    const Case cases[] = {
        {"a check with time-out 0", Check(0)},
        {"a check with time-out -2", Check(-2)},
        {"IsConnected",
         [this] {
             Outcome outcome;
             outcome.count = m_connection->IsConnected(false) ? 1 : 0;
             outcome.timedOut = true;
             outcome.error = FXErrorUtil::ErrorWin32(FXLOC, 258, "IsConnected counts a time-out as connected");
             return outcome;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::packaged_task<Outcome()> task(c.poll);
        std::future<Outcome> polled = task.get_future();
        std::thread poller(std::move(task));
        const bool atOnce =
            AwaitTrue([&] { return polled.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        // A poll that waits for the receive is let go by the header the receive waits for.
        if (!atOnce)
            WriteRaw(m_peer, header);
        poller.join();
        ASSERT_TRUE(atOnce) << "the poll waited for the receive that holds the reader role";
        const Outcome outcome = polled.get();
        EXPECT_TRUE(outcome.timedOut);
        EXPECT_EQ(FXErrorUtil::GetWin32(outcome.error), 258u) << outcome.error.AsString();
        EXPECT_EQ(outcome.count, std::string(c.name) == "IsConnected" ? 1 : 0);
        EXPECT_FALSE(receive.Done());
    }
    WriteRaw(m_peer, header);
    const Outcome outcome = receive.Get();
    EXPECT_FALSE(outcome.error.IsError()) << outcome.error.AsString();
    EXPECT_EQ(Header(), header);
}

// A receive and a readiness check, each with a time-out of 1 s, are held before they wait for the
// reader role until their time is up: the time counts from the call's start, so each then looks
// at the socket once without waiting and returns with the time-out.
TEST_F(ReceiveRulesTest, WaitingForTheReaderRoleCountsAgainstTheCallersTimeOut)
{
    for (const bool receive : {true, false}) {
        SCOPED_TRACE(receive ? "a receive" : "a readiness check");
        Fresh();
        Watching watching;
        Watching::HoldAt(KwnSchedulePoint::BeforeReaderRole);
        const Clock::time_point start = Clock::now();
        WatchedCall call(receive ? ReceiveHeader(1) : Check(1), LetGo());
        ASSERT_TRUE(AwaitTrue([] { return g_held.load(); }));
        std::this_thread::sleep_until(start + std::chrono::milliseconds(1500));
        Watching::Release();
        const bool waits = AwaitTrue([&] { return call.Done() || call.Polling(); }) && !call.Done();
        // A call that waits after its time is up meets this header.
        if (waits)
            WriteRaw(m_peer, HeaderBytes(kRawType, KWS_HDR_RAW, 0));
        const Outcome outcome = call.Get();
        EXPECT_FALSE(waits) << "the call waited on the socket past its time-out";
        EXPECT_TRUE(outcome.timedOut) << outcome.error.AsString();
        EXPECT_TRUE(ErrorSays(outcome.error, "Timed out")) << outcome.error.AsString();
    }
}

// ---- Who takes bytes off the socket

// A receive with the grant to read ahead waits on an empty socket when a receive is posted for a
// driver: two frames then arrive, and the receive takes its header alone, leaving the rest in the
// socket for the driver. Once the connection has a new socket, a receive with the grant reads
// ahead again.
TEST_F(ReceiveRulesTest, APostEndsTheGrantOfAReceiveWaitingOnTheSocketUntilANewSocket)
{
    const std::string frames =
        HeaderBytes(kRawType, KWS_HDR_RAW, 4) + "abcd" + HeaderBytes(kRawType, KWS_HDR_RAW, 4) + "efgh";
    const int rest = static_cast<int>(frames.size()) - 24;
    WatchedCall receive(ReceiveHeader(kHangGuardSeconds, true), LetGo());
    ASSERT_TRUE(AwaitTrue([&] { return receive.Polling(); }));
    IOContext context;
    bool timedOut = false;
    int received = -1;
    CJyError error = m_connection->ReceiveBytes(nullptr, 24, 0, 10, timedOut, &received, &context);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    WriteRaw(m_peer, frames);
    Outcome outcome = receive.Get();
    EXPECT_FALSE(outcome.error.IsError()) << outcome.error.AsString();
    EXPECT_EQ(Header(), frames.substr(0, 24));
    EXPECT_EQ(m_connection->BufferedBytes(), 0);
    EXPECT_EQ(Queued(m_local), rest);

    NewSocket(frames);
    outcome = ReceiveHeader(10, true)();
    EXPECT_FALSE(outcome.error.IsError()) << outcome.error.AsString();
    EXPECT_EQ(m_connection->BufferedBytes(), rest) << "what the new socket holds past the header";
}

// An attached session without a driver grants the read-ahead to its own receives (and their wait
// for data) alone: its readiness check and IsConnectionGood only look at the two frames waiting,
// which stay in the socket; the receive that follows reads ahead.
TEST_F(ReceiveRulesTest, TheSessionsOtherReadinessChecksTakeNothingWhileItsReceivesReadAhead)
{
    Connect(false, true);
    b->m_state = CKwNetwork::ATTACHED;
    const std::string frames =
        HeaderBytes(kRawType, KWS_HDR_RAW, 4) + "abcd" + HeaderBytes(kRawType, KWS_HDR_RAW, 4) + "efgh";
    const int size = static_cast<int>(frames.size());
    WriteRaw(m_a, frames);
    AwaitQueued(m_b, size);
    int waiting = 0;
    bool timedOut = false;
    const CJyError error = b->CheckDataWaiting(&waiting, 1, timedOut);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(waiting, size);
    EXPECT_TRUE(b->IsConnectionGood());
    EXPECT_EQ(Backend(*b).BufferedBytes(), 0);
    EXPECT_EQ(Queued(m_b), size);
    std::string body;
    EXPECT_FALSE(ReceiveBody(*b, kRawType, body, 10).IsError());
    EXPECT_EQ(body, "abcd");
    EXPECT_EQ(Backend(*b).BufferedBytes(), size / 2) << "the receive reads ahead";
}

// A receive with the grant ran out of time with 10 bytes of a header read ahead, and the rest of
// the frame then arrives. A readiness check without the grant counts the bytes read ahead and what
// the socket holds, and takes nothing off the socket; one with the grant takes the rest into the
// buffer for the receive that follows.
TEST_F(ReceiveRulesTest, AReadinessCheckWithoutTheGrantOnlyLooksPastPartOfAHeaderReadAhead)
{
    const std::string frame = HeaderBytes(kRawType, KWS_HDR_RAW, 4) + "abcd";
    WriteRaw(m_peer, frame.substr(0, 10));
    AwaitQueued(m_local, 10);
    bool timedOut = false;
    int received = -1;
    CJyError error = m_connection->ReceiveWithin(m_header, 24, 0x2000, 100, true, timedOut, &received);
    ASSERT_TRUE(timedOut) << error.AsString();
    ASSERT_EQ(m_connection->BufferedBytes(), 10);
    WriteRaw(m_peer, frame.substr(10));
    AwaitQueued(m_local, 18);
    int waiting = 0;
    error = m_connection->CheckDataWaiting(false, &waiting, 1, timedOut);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(waiting, 28);
    EXPECT_EQ(m_connection->BufferedBytes(), 10);
    EXPECT_EQ(Queued(m_local), 18);
    error = m_connection->CheckDataAhead(&waiting, 1, timedOut);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(m_connection->BufferedBytes(), 28);
}

// A peek without the grant finds 10 bytes of the 24 it asks for: it waits for the rest, and then
// copies all 24, leaving them in the socket.
TEST_F(ReceiveRulesTest, APeekWaitsForAllItAskedForAndTakesNothing)
{
    const std::string header = HeaderBytes(kRawType, KWS_HDR_RAW, 0);
    WriteRaw(m_peer, header.substr(0, 10));
    AwaitQueued(m_local, 10);
    WatchedCall peek(
        [this] {
            Outcome outcome;
            outcome.error = m_connection->ReceiveBytes(m_header, 24, MSG_PEEK, kHangGuardSeconds, outcome.timedOut,
                                                       &outcome.count, nullptr);
            return outcome;
        },
        LetGo());
    const bool waits =
        AwaitTrue([&] { return peek.Done() || m_connection->ReaderWaitingForTest(); }) && !peek.Done();
    EXPECT_TRUE(waits) << "the peek returned with 10 of its 24 bytes";
    WriteRaw(m_peer, header.substr(10));
    const Outcome outcome = peek.Get();
    EXPECT_FALSE(outcome.error.IsError()) << outcome.error.AsString();
    EXPECT_EQ(outcome.count, 24);
    EXPECT_EQ(Header(), header);
    EXPECT_EQ(Queued(m_local), 24);
    EXPECT_EQ(m_connection->BufferedBytes(), 0);
}

// ---- Out of step

// A connection marked out of step fails every receive, readiness check, posted receive and loan of
// its socket as a lost connection with the reason (IsConnected says it is lost), and takes nothing
// of the whole frame waiting in its socket; a new socket ends the mark, and its stream is read in
// step.
TEST_F(ReceiveRulesTest, AConnectionOutOfStepFailsEveryCallUntilANewSocket)
{
    const std::string frame = HeaderBytes(kRawType, KWS_HDR_RAW, 4) + "abcd";
    WriteRaw(m_peer, frame);
    AwaitQueued(m_local, static_cast<int>(frame.size()));
    m_connection->MarkOutOfStep("the test cut a message");
    IOContext context;
    struct Case {
        const char* name;
        std::function<CJyError()> call;
    };
    const Case cases[] = {
        {"a receive", [&] { return ReceiveHeader(10)().error; }},
        {"a readiness check", [&] { return Check(10)().error; }},
        {"a receive posted for a driver",
         [&] {
             bool timedOut = false;
             int received = 0;
             return m_connection->ReceiveBytes(nullptr, 24, 0, 10, timedOut, &received, &context);
         }},
        {"the loan of its socket",
         [&] {
             CJySocket lent;
             return m_connection->LendSocket(lent);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CJyError error = c.call();
        EXPECT_TRUE(ErrorSays(error, "The connection is out of step: the test cut a message")) << error.AsString();
        EXPECT_EQ(Queued(m_local), static_cast<int>(frame.size()));
        EXPECT_EQ(m_connection->BufferedBytes(), 0);
    }
    EXPECT_FALSE(m_connection->IsConnected(false));
    NewSocket(frame);
    const Outcome outcome = ReceiveHeader(10)();
    EXPECT_FALSE(outcome.error.IsError()) << outcome.error.AsString();
    EXPECT_EQ(Header(), frame.substr(0, 24));
}

// A message under way when the connection forgets or replaces its socket is cut: the receive of
// its rest takes nothing from the socket that comes next, which stays in step. The mark ends with
// the receive of a header on the new socket (a new message), or with the failure of that rest; a
// receive of the rest already waiting when the socket changed fails as one whose socket went, and
// took its message with it: the new socket's next message is read.
TEST_F(ReceiveRulesTest, ACutMessageTakesNothingFromTheNewSocketAndLeavesItInStep)
{
    enum Cut { kHeaderEnds, kFailureEnds, kWhileWaiting };
    const std::string frame = HeaderBytes(kRawType, KWS_HDR_RAW, 4) + "abcd";
    for (const Cut cut : {kHeaderEnds, kFailureEnds, kWhileWaiting}) {
        SCOPED_TRACE(cut == kHeaderEnds    ? "a header received on the new socket"
                     : cut == kFailureEnds ? "the rest of the cut message failed"
                                           : "the rest awaited when the socket changed");
        Fresh();
        WriteRaw(m_peer, HeaderBytes(kRawType, KWS_HDR_RAW, 40));
        ASSERT_FALSE(ReceiveHeader(10)().error.IsError());
        char rest[40];
        bool timedOut = false;
        int received = 0;
        if (cut == kHeaderEnds) {
            m_connection->Clear();
            // Without a socket the receive of the rest fails before it looks at the mark.
            CJyError error = m_connection->ReceiveBytes(rest, 40, 0x40000, 10, timedOut, &received, nullptr);
            EXPECT_TRUE(ErrorSays(error, "Invalid socket")) << error.AsString();
            NewSocket(frame);
            ASSERT_FALSE(ReceiveHeader(10)().error.IsError());
        } else if (cut == kFailureEnds) {
            m_connection->Clear();
            NewSocket("abcd");
            CJyError error = m_connection->ReceiveBytes(rest, 40, 0x40000, 10, timedOut, &received, nullptr);
            EXPECT_TRUE(ErrorSays(error, "replaced in the middle of a message")) << error.AsString();
            EXPECT_EQ(Queued(m_next), 4);
        } else {
            WatchedCall waiting(
                [&] {
                    Outcome outcome;
                    outcome.error = m_connection->ReceiveBytes(rest, 40, 0x40000, kHangGuardSeconds,
                                                               outcome.timedOut, &outcome.count, nullptr);
                    return outcome;
                },
                LetGo());
            ASSERT_TRUE(AwaitTrue([&] { return waiting.Polling(); }));
            NewSocket(frame);
            const CJyError error = waiting.Get().error;
            EXPECT_TRUE(ErrorSays(error, "closed or replaced while this call waited on it")) << error.AsString();
            const Outcome outcome = ReceiveHeader(10)();
            ASSERT_FALSE(outcome.error.IsError()) << outcome.error.AsString();
            EXPECT_EQ(Header(), frame.substr(0, 24));
        }
        CJyError error = m_connection->ReceiveBytes(rest, 4, 0x40000, 10, timedOut, &received, nullptr);
        EXPECT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(std::string(rest, 4), "abcd");
    }
}

// A receive of a header without the grant takes its bytes as they arrive; one that took part of a
// header and waits for the rest when the connection takes a new socket fails as one whose socket
// went, and took its message with it: the new socket, of which nothing was taken, stays in step.
TEST_F(ReceiveRulesTest, AReceiveWhoseSocketWentTookItsMessageWithIt)
{
    const std::string frame = HeaderBytes(kRawType, KWS_HDR_RAW, 4) + "abcd";
    WriteRaw(m_peer, frame.substr(0, 10));
    WatchedCall header(ReceiveHeader(kHangGuardSeconds), LetGo());
    ASSERT_TRUE(AwaitTrue([&] { return header.Polling() && Queued(m_local) == 0; }));
    NewSocket(frame);
    const Outcome outcome = header.Get();
    EXPECT_TRUE(ErrorSays(outcome.error, "closed or replaced while this call waited on it")) << outcome.error.AsString();
    EXPECT_FALSE(m_connection->CheckInStep().IsError()) << m_connection->CheckInStep().AsString();
    const Outcome next = ReceiveHeader(10)();
    ASSERT_FALSE(next.error.IsError()) << next.error.AsString();
    EXPECT_EQ(Header(), frame.substr(0, 24));
}

// A receive that takes nothing and ends with no message under way is a plain time-out, the
// connection in step: the receive of a header whose wait for the reader role runs out after an
// earlier header (a header's receive starts a message, and only what it took counts there), and a
// receive of further bytes after a message received whole (its last part ended it).
TEST_F(ReceiveRulesTest, AReceiveThatTakesNothingOutsideAMessageUnderWayIsAPlainTimeOut)
{
    for (const bool afterHeader : {true, false}) {
        SCOPED_TRACE(afterHeader ? "a header's receive after a header" : "a receive after a whole message");
        Fresh();
        WriteRaw(m_peer, HeaderBytes(kRawType, KWS_HDR_RAW, 4) + (afterHeader ? "" : "abcd"));
        ASSERT_FALSE(ReceiveHeader(10)().error.IsError());
        char bytes[24];
        bool timedOut = false;
        int received = 0;
        if (!afterHeader) {
            ASSERT_FALSE(m_connection->ReceiveBytes(bytes, 4, 0x40000, 10, timedOut, &received, nullptr).IsError());
        }
        // After a header, another reader holds the role for the whole of the next receive.
        std::unique_ptr<WatchedCall> holder;
        if (afterHeader) {
            holder.reset(new WatchedCall(Check(kHangGuardSeconds), LetGo()));
            ASSERT_TRUE(AwaitTrue([&] { return holder->Polling(); }));
        }
        const CJyError error = m_connection->ReceiveWithin(bytes, afterHeader ? 24 : 4, afterHeader ? 0x2000 : 0,
                                                           100, false, timedOut, &received);
        EXPECT_TRUE(timedOut) << error.AsString();
        EXPECT_FALSE(ErrorSays(error, "out of step")) << error.AsString();
        WriteRaw(m_peer, "more");
        if (holder) {
            EXPECT_FALSE(holder->Get().error.IsError());
        }
        EXPECT_FALSE(m_connection->CheckInStep().IsError());
    }
}

// The connection is marked out of step, by a receive that runs out of time in the middle of a
// message while it has the reader role, or by the session giving up on a message (MarkOutOfStep);
// a readiness check that takes the reader role after the mark fails so. The record-only points show
// that order as the read monitor saw it: the mark, then the check's decision on the role (and, for
// the receive, its own decision before its mark).
TEST_F(ReceiveRulesTest, TheRecordPointsShowAMarkBeforeTheLookThatFollowsIt)
{
    constexpr int kMarker = 1;
    constexpr int kChecker = 2;
    for (const bool byReceive : {true, false}) {
        SCOPED_TRACE(byReceive ? "a receive ran out of time" : "the session gave up on a message");
        Fresh();
        WriteRaw(m_peer, HeaderBytes(kRawType, KWS_HDR_RAW, 40));
        ASSERT_FALSE(ReceiveHeader(10)().error.IsError());
        Watching watching;
        std::string reason = "the session gave up on a message";
        if (byReceive) {
            char body[40];
            WatchedCall receive(
                [&] {
                    Outcome outcome;
                    outcome.error =
                        m_connection->ReceiveBytes(body, 40, 0x40000, 1, outcome.timedOut, &outcome.count, nullptr);
                    return outcome;
                },
                LetGo(), kMarker);
            ASSERT_TRUE(AwaitTrue([&] { return receive.Polling(); }));
            WatchedCall check(Check(kHangGuardSeconds), LetGo(), kChecker);
            ASSERT_TRUE(AwaitTrue([&] { return m_connection->CallsInsideForTest() == 2; }));
            const Outcome outcome = receive.Get();
            EXPECT_TRUE(ErrorSays(outcome.error, "in the middle of a message")) << outcome.error.AsString();
            reason = "a receive timed out in the middle of a message";
            const CJyError error = check.Get().error;
            EXPECT_TRUE(ErrorSays(error, "The connection is out of step: " + reason)) << error.AsString();
            EXPECT_LT(FirstReach(kMarker, KwnSchedulePoint::ReaderRoleDecided),
                      FirstReach(kMarker, KwnSchedulePoint::OutOfStepMarked));
        } else {
            t_tag = kMarker;
            m_connection->MarkOutOfStep(reason.c_str());
            t_tag = kChecker;
            const CJyError error = Check(10)().error;
            t_tag = 0;
            EXPECT_TRUE(ErrorSays(error, "The connection is out of step: " + reason)) << error.AsString();
        }
        const int marked = FirstReach(kMarker, KwnSchedulePoint::OutOfStepMarked);
        EXPECT_GE(marked, 0);
        EXPECT_LT(marked, FirstReach(kChecker, KwnSchedulePoint::ReaderRoleDecided));
    }
}

// A session's receive is held where it has a message's header and has not asked for its body: it
// holds no reader role there, so a poll of another thread takes the role at once and finds the
// body waiting; released, the receive delivers the whole message.
TEST_F(ReceiveRulesTest, AReceiveHeldBetweenAHeaderAndItsBodyLeavesTheRoleFree)
{
    Connect(false, true);
    b->m_state = CKwNetwork::ATTACHED;
    const std::string body = "twelve bytes";
    WriteRaw(m_a, HeaderBytes(kRawType, KWS_HDR_RAW, static_cast<uint32_t>(body.size())) + body);
    Watching watching;
    Watching::HoldAt(KwnSchedulePoint::HeaderDelivered);
    CKwNetwork& session = *b;
    WatchedCall receive(
        [&] {
            Outcome outcome;
            std::string got;
            outcome.error = ReceiveBody(session, kRawType, got, 10);
            outcome.count = got == body ? static_cast<int>(got.size()) : -1;
            return outcome;
        },
        [] {});
    ASSERT_TRUE(AwaitTrue([] { return g_held.load(); }));
    int waiting = -1;
    bool timedOut = false;
    const CJyError error = Backend(session).CheckDataWaiting(false, &waiting, 0, timedOut);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(waiting, 12);
    Watching::Release();
    const Outcome outcome = receive.Get();
    EXPECT_FALSE(outcome.error.IsError()) << outcome.error.AsString();
    EXPECT_EQ(outcome.count, 12);
}

// ---- Calls inside the connection

// Every call that leaves the read monitor, or never takes it, is counted inside the connection
// for its whole length, so that the connection's owner cannot delete it under the call: a poll
// (IsConnected) and an accept held before they wait for the reader role, a clear held before it
// changes the socket and a disconnect held after it changed it (outside the read monitor, its
// socket gone), and the two sends while they wait for room in the socket.
TEST_F(ReceiveRulesTest, EveryCallThatLeavesTheReadMonitorIsCountedInside)
{
    enum Held { kBeforeRole, kBeforeChange, kAfterChange, kFullSocket };
    struct Case {
        const char* name;
        Held held;
        std::function<void(CSessionConnectionSocket&)> call;
    };
    std::string bulk(8 << 20, 's');
    const Case cases[] = {
        {"IsConnected", kBeforeRole, [](CSessionConnectionSocket& connection) { (void)connection.IsConnected(false); }},
        {"Accept", kBeforeRole,
         [](CSessionConnectionSocket& connection) {
             CSessionConnectionBase* accepted = nullptr;
             bool timedOut = false;
             (void)connection.Accept(&accepted, 0, timedOut);
             delete accepted;
         }},
        {"Clear", kBeforeChange, [](CSessionConnectionSocket& connection) { connection.Clear(); }},
        {"Disconnect", kAfterChange, [](CSessionConnectionSocket& connection) { (void)connection.Disconnect(); }},
        {"SendBytes", kFullSocket,
         [&bulk](CSessionConnectionSocket& connection) {
             bool timedOut = false;
             (void)connection.SendBytes(&bulk[0], static_cast<int>(bulk.size()), 0, kHangGuardSeconds, timedOut,
                                        nullptr);
         }},
        {"SendParts", kFullSocket,
         [&bulk](CSessionConnectionSocket& connection) {
             const SessionSendPart parts[] = {{&bulk[0], 24, 0x2000},
                                              {&bulk[24], static_cast<int>(bulk.size()) - 24, 0x40000}};
             bool timedOut = false;
             (void)connection.SendParts(parts, 2, kHangGuardSeconds, timedOut);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        if (std::string(c.name) == "Accept") {
            CSessionPort port(0, 0);
            CJyError error = Listener(port);
            ASSERT_FALSE(error.IsError()) << error.AsString();
        }
        if (c.held == kFullSocket) {
            const int small = 4096;
            ASSERT_EQ(0, setsockopt(m_local.GetDescriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
            ASSERT_EQ(0, setsockopt(m_peer.GetDescriptor(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
        }
        Watching watching;
        if (c.held != kFullSocket)
            Watching::HoldAt(c.held == kBeforeRole     ? KwnSchedulePoint::BeforeReaderRole
                             : c.held == kBeforeChange ? KwnSchedulePoint::BeforeSocketChange
                                                       : KwnSchedulePoint::AfterSocketChange);
        CSessionConnectionSocket& connection = *m_connection;
        // The disconnect's shutdown ends a send.
        WatchedCall call(
            [&] {
                c.call(connection);
                return Outcome();
            },
            [&] { (void)connection.Disconnect(); });
        if (c.held == kFullSocket)
            ASSERT_TRUE(AwaitTrue([&] { return Queued(m_peer) > 0; }));
        else
            ASSERT_TRUE(AwaitTrue([] { return g_held.load(); }));
        EXPECT_FALSE(call.Done());
        EXPECT_EQ(connection.CallsInsideForTest(), 1);
        // Held after the change, outside the read monitor: the socket is gone already.
        if (c.held == kAfterChange) {
            EXPECT_EQ(connection.GetConnectedSocket().GetDescriptor(), -1);
        }
        if (c.held == kFullSocket)
            (void)connection.Disconnect();
        Watching::Release();
        (void)call.Get();
        EXPECT_EQ(connection.CallsInsideForTest(), 0);
    }
}

// The session deletes its back-end only under its connection lock and its back-end lock: taking
// another session's connection over (which deletes the back-end it had) waits for a readiness
// check of another thread, which holds the back-end lock, and the check gets what then comes.
TEST_F(ReceiveRulesTest, TakingAnotherSessionsConnectionWaitsForAReadinessCheck)
{
    Connect(false, true);
    b->m_state = CKwNetwork::ATTACHED;
    CKwNetwork& session = *b;
    WatchedCall check(
        [&] {
            Outcome outcome;
            outcome.error = session.CheckDataWaiting(&outcome.count, kHangGuardSeconds, outcome.timedOut);
            return outcome;
        },
        [&] { (void)shutdown(m_a.GetDescriptor(), SHUT_RDWR); });
    ASSERT_TRUE(AwaitTrue([&] { return check.Polling(); }));
    CJySocket otherPeer;
    CJySocket otherEnd;
    ASSERT_FALSE(CJySocket::CreateSocketPair(&otherPeer, &otherEnd).IsError());
    std::unique_ptr<CKwNetwork> other = Adopt(otherEnd);
    std::atomic<long> taking{0};
    std::atomic<bool> taken{false};
    std::thread taker([&] {
        taking = kwtest::OwnThreadId();
        session = *other;
        taken = true;
    });
    EXPECT_TRUE(AwaitTrue([&] { return WaitsOnALock(taking.load()) || taken.load(); }) && !taken.load())
        << "the session deleted its back-end without waiting for the readiness check";
    WriteRaw(m_a, "ready");
    const Outcome outcome = check.Get();
    taker.join();
    EXPECT_FALSE(outcome.error.IsError()) << outcome.error.AsString();
    EXPECT_EQ(outcome.count, 5);
    EXPECT_EQ(Backend(session).GetConnectedSocket().GetDescriptor(), otherEnd.GetDescriptor());
    other.reset();
    otherPeer.Close();
    EndPair();
}

// The peer's name is asked outside the read monitor, and the call writes its log line from the
// connection's members after it: it is counted inside the connection for its whole length. The
// call is held in that log line.
std::atomic<bool> g_inLogLine{false};
std::atomic<bool> g_logLineRelease{false};
bool HoldTheLineOfThePeersName(CJyLogger*, int, const char* line)
{
    if (std::strstr(line, "Returning peer name") == nullptr)
        return true;
    g_inLogLine = true;
    while (!g_logLineRelease.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

TEST_F(ReceiveRulesTest, AskingThePeersNameIsCountedInside)
{
    ScopedCapturingDebugLog log(20);
    g_inLogLine = false;
    g_logLineRelease = false;
    CJyLogger::SetLogMessageHook(&HoldTheLineOfThePeersName);
    CJyError error;
    std::thread asking([&] {
        CJyString name;
        error = m_connection->GetPeerName(name);
    });
    const bool held = AwaitTrue([] { return g_inLogLine.load(); });
    EXPECT_TRUE(held) << "no log line of the peer's name";
    if (held) {
        EXPECT_EQ(m_connection->CallsInsideForTest(), 1);
    }
    g_logLineRelease = true;
    asking.join();
    CJyLogger::SetLogMessageHook(nullptr);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(m_connection->CallsInsideForTest(), 0);
}

// ---- The session and its back-end

// A reset deletes the session's back-end only once the calls that use it are out: a readiness
// check of the session (which holds the back-end lock) and a receive waiting for a message's body
// (which holds the connection lock). Each still gets the bytes written while the reset waits.
TEST_F(ReceiveRulesTest, AResetWaitsForTheSessionsCallsThatUseTheBackend)
{
    for (const bool receive : {false, true}) {
        SCOPED_TRACE(receive ? "a receive waiting for its body" : "a readiness check of the session");
        Connect(false, true);
        b->m_state = CKwNetwork::ATTACHED;
        const std::string body = "twelve bytes";
        if (receive)
            WriteRaw(m_a, HeaderBytes(kRawType, KWS_HDR_RAW, static_cast<uint32_t>(body.size())));
        CKwNetwork& session = *b;
        WatchedCall call(
            [&] {
                Outcome outcome;
                if (receive) {
                    std::string got;
                    outcome.error = ReceiveBody(session, kRawType, got, kHangGuardSeconds);
                    outcome.count = static_cast<int>(got.size());
                } else {
                    outcome.error = session.CheckDataWaiting(&outcome.count, kHangGuardSeconds, outcome.timedOut);
                }
                return outcome;
            },
            [&] { (void)shutdown(m_a.GetDescriptor(), SHUT_RDWR); });
        ASSERT_TRUE(AwaitTrue([&] { return call.Polling(); }));
        std::atomic<long> resetting{0};
        std::atomic<bool> reset{false};
        std::thread resetter([&] {
            resetting = kwtest::OwnThreadId();
            session.Reset();
            reset = true;
        });
        EXPECT_TRUE(AwaitTrue([&] { return WaitsOnALock(resetting.load()) || reset.load(); }) && !reset.load())
            << "the reset did not wait for the call";
        WriteRaw(m_a, body);
        const Outcome outcome = call.Get();
        resetter.join();
        EXPECT_FALSE(outcome.error.IsError()) << outcome.error.AsString();
        EXPECT_EQ(outcome.count, 12);
        EXPECT_EQ(session.m_backend, nullptr);
        EndPair();
    }
}

}  // namespace receive_rules_test
