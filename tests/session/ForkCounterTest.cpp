// The process's count of forks, by which a connection in a forked child knows that the calls it
// counted are the parent's: registered when the library is loaded, so that the first connection
// of a process, made while another thread forks, leaves nothing half done for the child; a
// registration that failed is tried again by each connection made, once at a time in a process,
// and a child does not wait for one that a thread of its parent had under way at the fork.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "base/ForkChild.h"
#include "base/KwThread.h"
#include "common/ChildWait.h"
#include "common/ForkSafety.h"
#include "session/SessionPairFixture.h"

namespace fork_counter_test {

using kwtest::kHangGuardSeconds;

void SleepMs(long ms)
{
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000 * 1000};
    nanosleep(&pause, nullptr);
}

// Whether the parked thread sits where it was parked.
bool Sits(const kwtest::ParkedThread& parked)
{
    std::vector<kwtest::TaskInfo> tasks;
    if (!kwtest::ListTasks(tasks))
        return false;
    for (const kwtest::TaskInfo& task : tasks)
        if (kwtest::SitsWhereParked(task, {parked}))
            return true;
    return false;
}

class ForkCounterTest : public kwtest::SessionPairFixture {
protected:
    void TearDown() override
    {
        if (m_registrarSet)
            CSessionConnectionSocket::SetForkCountRegistrarForTest(m_registrar);
        SessionPairFixture::TearDown();
    }

    void SetRegistrar(CSessionConnectionSocket::ForkCountRegistrar registrar)
    {
        m_registrar = CSessionConnectionSocket::SetForkCountRegistrarForTest(registrar);
        m_registrarSet = true;
    }

    // The exit code of a child StartInChild forked, or 128 plus its signal; -2 when it has not
    // ended within the guard (it was shown with its threads' stacks, killed and reaped, and the
    // case failed).
    static int ChildExitWithinGuard(pid_t child, const std::string& what)
    {
        if (child < 0)
            return child;
        int status = 0;
        const long long deadline = std::min(kwtest::WaitDeadlineMs(), kwtest::SteadyMs() + kHangGuardSeconds * 1000LL);
        if (!kwtest::ReapWithin(child, &status, what, deadline))
            return -2;
        return kwtest::ExitCodeOf(status);
    }

private:
    CSessionConnectionSocket::ForkCountRegistrar m_registrar = nullptr;
    bool m_registrarSet = false;
};

// ---- The first connection of a process, made while another thread forks

// What the prepare handler of the case's fork and the thread that makes the first connection
// share: the pipe that lets the thread go, the pipe it parks on once it made its connection, and
// whether it had made it before the fork went on.
struct Window {
    int release[2] = {-1, -1};
    int done[2] = {-1, -1};
    std::atomic<long> tid{0};
    std::atomic<bool> madeWithinTheFork{false};
};
std::atomic<Window*> g_window{nullptr};

// A prepare handler, registered after the library's own and so run first, while the forking
// thread holds the at-fork gate: it lets the thread make the process's first connection and holds
// the fork until the thread has made it and is parked again. A thread that waits for the gate
// instead is forked (after the guard) while it waits there: never while it allocates, which the
// sanitizer's allocator would not survive in the child.
void HoldTheForkOpen()
{
    Window* window = g_window.load();
    if (window == nullptr)
        return;
    const char go = 1;
    if (write(window->release[1], &go, 1) != 1)
        return;
    const kwtest::ParkedThread parkedAgain = {window->tid.load(), window->done[0], false};
    const kwtest::ParkedThread onTheGate = {window->tid.load(), -1, false};
    long long guard = kwtest::SteadyMs() + kHangGuardSeconds * 1000LL;
    while (kwtest::SteadyMs() < guard && !Sits(parkedAgain))
        SleepMs(1);
    window->madeWithinTheFork = Sits(parkedAgain);
    guard = kwtest::SteadyMs() + kHangGuardSeconds * 1000LL;
    while (kwtest::SteadyMs() < guard && !Sits(parkedAgain) && !Sits(onTheGate))
        SleepMs(1);
}

// A thread makes the process's first connection while another forks and holds the at-fork gate in
// its prepare handlers: the connection asks nothing of the gate and is made meanwhile, and the
// child's own first connection is made and deleted, as it is where nothing runs beside the fork.
// (Registered on first use, the counter's registration waited for the gate inside a guard of the
// C++ runtime, which the child inherited half done: its first connection waited for ever.)
TEST_F(ForkCounterTest, AChildsFirstConnectionIsMadeWhenTheParentsWasMadeDuringTheFork)
{
    KW_CASE_IN_FRESH_PROCESS();
    Window window;
    ASSERT_EQ(pipe(window.release), 0);
    ASSERT_EQ(pipe(window.done), 0);
    ASSERT_EQ(KwThread::atfork(&HoldTheForkOpen, nullptr, nullptr), 0);

    std::promise<bool> made;
    std::thread first([&] {
        window.tid = kwtest::OwnThreadId();
        char byte = 0;
        if (read(window.release[0], &byte, 1) != 1) {
            made.set_value(false);
            return;
        }
        std::unique_ptr<CSessionConnectionSocket> connection(new CSessionConnectionSocket());
        made.set_value(true);
        (void)read(window.done[0], &byte, 1);
    });
    ASSERT_TRUE(AwaitTrue([&] { return window.tid.load() != 0; }));
    const kwtest::ParkedThread parked = {window.tid.load(), window.release[0], false};
    ASSERT_TRUE(AwaitTrue([&] { return Sits(parked); }));

    g_window = &window;
    const pid_t child = StartInChild(
        [] {
            std::unique_ptr<CSessionConnectionSocket> own(new CSessionConnectionSocket());
            own.reset();
            return 0;
        },
        {parked});
    g_window = nullptr;
    EXPECT_TRUE(window.madeWithinTheFork.load()) << "the parent's first connection waited for the fork";
    EXPECT_EQ(ChildExitWithinGuard(child, "the child making its first connection"), 0);

    std::future<bool> outcome = made.get_future();
    const bool ended = outcome.wait_for(std::chrono::seconds(kHangGuardSeconds)) == std::future_status::ready;
    EXPECT_TRUE(ended && outcome.get()) << "the parent's thread did not make its connection";
    const char go = 1;
    EXPECT_EQ(write(window.done[1], &go, 1), 1);
    if (!ended) {
        EXPECT_EQ(write(window.release[1], &go, 1), 1);
    }
    first.join();
    for (int fd : {window.release[0], window.release[1], window.done[0], window.done[1]})
        close(fd);
}

// ---- A registration that fails

// The registrar's calls in this process (a child counts on from what it inherited).
std::atomic<int> g_calls{0};
// The counter the registrar was handed, and whether the handler that calls it ran in a child.
std::atomic<void (*)()> g_counter{nullptr};
std::atomic<bool> g_counted{false};

void CountThroughTheTest()
{
    g_counted = true;
    if (void (*counter)() = g_counter.load())
        counter();
}

int RegisterThroughTheTest(void (*child)())
{
    g_counter = child;
    return KwThread::atfork(nullptr, nullptr, &CountThroughTheTest);
}

int FailOnceThenRegister(void (*child)())
{
    return ++g_calls == 1 ? -1 : RegisterThroughTheTest(child);
}

// A registration that failed is tried again by the next connection made, and not after it took;
// a child forked then takes over a connection that a thread of the parent is inside.
TEST_F(ForkCounterTest, AFailedRegistrationIsTriedAgainByTheNextConnection)
{
    KW_CASE_IN_FRESH_PROCESS();
    SetRegistrar(&FailOnceThenRegister);
    std::unique_ptr<CSessionConnectionSocket> refused(new CSessionConnectionSocket());
    ASSERT_EQ(g_calls.load(), 1);
    CJySocket local;
    CJySocket peer;
    ASSERT_FALSE(CJySocket::CreateSocketPair(&peer, &local).IsError());
    std::unique_ptr<CSessionConnectionSocket> connection(new CSessionConnectionSocket(local));
    EXPECT_EQ(g_calls.load(), 2) << "the connection made after a failed registration did not try again";
    std::unique_ptr<CSessionConnectionSocket> later(new CSessionConnectionSocket());
    EXPECT_EQ(g_calls.load(), 2) << "the counter was registered again after it took";

    std::atomic<long> tid{0};
    std::thread checker([&] {
        tid = kwtest::OwnThreadId();
        int waiting = 0;
        bool timedOut = false;
        (void)connection->CheckDataWaiting(false, &waiting, kHangGuardSeconds, timedOut);
    });
    ASSERT_TRUE(AwaitTrue([&] { return tid.load() != 0 && kwtest::IsPollCall(kwtest::CallOfThread(tid.load())); }));
    ASSERT_EQ(connection->CallsInsideForTest(), 1);
    const int child = RunInChild(
        [&] {
            if (!g_counted)
                return 1;
            return connection->CallsInsideForTest() == 0 ? 0 : 2;
        },
        {{tid.load(), -1, true}});
    EXPECT_EQ(child, 0) << "1: the counter the second connection registered did not run in the child; 2: the "
                           "child did not take the connection over";
    (void)connection->Disconnect();
    checker.join();
    connection.reset();
    peer.Close();
}

// The registrar of the next case: in the parent, its first call waits on a pipe until the case lets
// it go, and fails; in a child it registers.
int g_parentPid = 0;
int g_park[2] = {-1, -1};
std::atomic<long> g_parkedTid{0};
std::atomic<int> g_childRegistrations{0};

int ParkInTheParent(void (*child)())
{
    if (static_cast<int>(getpid()) == g_parentPid) {
        if (++g_calls > 1)
            return RegisterThroughTheTest(child);
        g_parkedTid = kwtest::OwnThreadId();
        char byte = 0;
        (void)read(g_park[0], &byte, 1);
        return -1;
    }
    ++g_childRegistrations;
    return RegisterThroughTheTest(child);
}

// A thread in the middle of registering the counter: another thread's connection is made meanwhile
// without registering it again or waiting. A child forked meanwhile has no thread that will finish
// that registration, so its first connection neither waits for it nor leaves the counter
// unregistered, but registers it itself.
TEST_F(ForkCounterTest, AChildRegistersTheCounterItsParentWasRegistering)
{
    KW_CASE_IN_FRESH_PROCESS();
    g_parentPid = static_cast<int>(getpid());
    ASSERT_EQ(pipe(g_park), 0);
    SetRegistrar(&ParkInTheParent);
    std::thread registering([] { std::unique_ptr<CSessionConnectionSocket> connection(new CSessionConnectionSocket()); });
    ASSERT_TRUE(AwaitTrue([] { return g_parkedTid.load() != 0; }));
    const kwtest::ParkedThread parked = {g_parkedTid.load(), g_park[0], false};
    ASSERT_TRUE(AwaitTrue([&] { return Sits(parked); }));

    const pid_t child = StartInChild(
        [] {
            std::unique_ptr<CSessionConnectionSocket> own(new CSessionConnectionSocket());
            return g_childRegistrations.load() == 1 ? 0 : 1;
        },
        {parked});
    EXPECT_EQ(ChildExitWithinGuard(child, "the child making its first connection"), 0)
        << "1: the child's connection did not register the counter";

    std::atomic<bool> made{false};
    std::thread other([&] {
        std::unique_ptr<CSessionConnectionSocket> connection(new CSessionConnectionSocket());
        made = true;
    });
    EXPECT_TRUE(AwaitTrue([&] { return made.load(); })) << "a connection waited for another thread's registration";
    EXPECT_EQ(g_calls.load(), 1) << "a connection registered the counter beside another thread's registration";
    const char go = 1;
    EXPECT_EQ(write(g_park[1], &go, 1), 1);
    registering.join();
    other.join();
    // The parent's registration failed: its next connection tries again.
    std::unique_ptr<CSessionConnectionSocket> next(new CSessionConnectionSocket());
    EXPECT_EQ(g_calls.load(), 2);
    close(g_park[0]);
    close(g_park[1]);
}

}  // namespace fork_counter_test
