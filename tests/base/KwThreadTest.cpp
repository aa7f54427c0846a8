#include "base/KwThread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "ForkChild.h"
#include "base/KwSync.h"
#include "common/CapturingDebugLog.h"
#include "foundation/KwEntryGuard.h"
#include "foundation/KwException.h"

namespace kw_thread_test {

void* ReturnArgument(void* arg)
{
    return arg;
}

// A thread parked until the test lets it go; finish() returns once the thread has left the
// gate, so the semaphores may then go out of scope.
struct Parked {
    KwSemaphoreH gate{0};
    KwSemaphoreH left{0};
    static void* run(void* arg)
    {
        Parked* parked = static_cast<Parked*>(arg);
        parked->gate.wait();
        parked->left.release(1);
        return nullptr;
    }
    void finish()
    {
        gate.release(1);
        left.wait();
    }
};

// Waits until the thread with system id task has ended and is gone.
void WaitUntilGone(pid_t task)
{
    const std::string entry = "/proc/self/task/" + std::to_string(task);
    while (access(entry.c_str(), F_OK) == 0)
        usleep(1000);
}

// Threads of the running test mark themselves, so that threads left over from earlier tests,
// which run every registered callback as they end, are not counted.
thread_local bool t_counted = false;

void* MarkCounted(void*)
{
    t_counted = true;
    return nullptr;
}

// Counts the thread-end callbacks run for one argument on marked threads.
void CountEnd(void* counter)
{
    if (t_counted)
        static_cast<std::atomic<int>*>(counter)->fetch_add(1);
}

// Registers a thread-end callback for the life of a test.
class AtExitCounter {
public:
    AtExitCounter() { KwThread::addAtExitCB(&CountEnd, &count); }
    ~AtExitCounter() { KwThread::delAtExitCB(&CountEnd, &count); }
    std::atomic<int> count{0};
};

TEST(KwThread, CreateAndJoinReturnsTheResult)
{
    KwThread thread;
    int value = 7;
    ASSERT_EQ(thread.createThread(&ReturnArgument, &value), 0);
    void* result = nullptr;
    ASSERT_EQ(thread.joinThread(&result), 0);
    EXPECT_EQ(result, &value);
    EXPECT_EQ(thread.getLastError(), nullptr);
    // Idle again: it can be started anew, and joining an idle object returns at once.
    ASSERT_EQ(thread.createThread(nullptr, nullptr), 0);
    ASSERT_EQ(thread.joinThread(&result), 0);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(thread.joinThread(nullptr), 0);
}

TEST(KwThread, ThreadsGetTheFixedStackSize)
{
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer's runtime enlarges the stack of every thread to hold its own thread state";
#endif
    struct Probe {
        static void* run(void*)
        {
            pthread_attr_t attr;
            size_t size = 0;
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                pthread_attr_getstacksize(&attr, &size);
                pthread_attr_destroy(&attr);
            }
            return reinterpret_cast<void*>(size);
        }
    };
    KwThread thread;
    ASSERT_EQ(thread.createThread(&Probe::run, nullptr), 0);
    void* result = nullptr;
    ASSERT_EQ(thread.joinThread(&result), 0);
    EXPECT_EQ(reinterpret_cast<size_t>(result), 524288U);
}

TEST(KwThread, MisuseFailsWithItsText)
{
    Parked parked;
    KwThread thread;
    ASSERT_EQ(thread.createThread(&Parked::run, &parked), 0);
    EXPECT_EQ(thread.createThread(&Parked::run, &parked), -1);
    EXPECT_STREQ(thread.getLastError(), "KwThread::createThread(): The thread is already running.");
    EXPECT_EQ(thread.createDetachedThread(&Parked::run, &parked), -1);
    EXPECT_STREQ(thread.getLastError(), "KwThread::createDetachedThread(): The thread is already running.");
    ASSERT_EQ(thread.detachThread(), 0);
    EXPECT_EQ(thread.joinThread(nullptr), -1);
    EXPECT_STREQ(thread.getLastError(), "KwThread::joinThread(): Can't join a detached thread.");
    EXPECT_EQ(thread.detachThread(), -1);
    EXPECT_STREQ(thread.getLastError(), "KwThread::detachThread(): Can't detach a detached thread.");
    parked.finish();

    std::string error;
    EXPECT_EQ(KwThread::terminateThread(0, error), -1);
    EXPECT_EQ(error, "Invalid thread ID");
}

TEST(KwThread, SuspendAndResumeAreNotSupported)
{
    Parked parked;
    KwThread thread;
    ASSERT_EQ(thread.createThread(&Parked::run, &parked), 0);
    EXPECT_EQ(thread.suspendThread(), -1);
    EXPECT_STREQ(thread.getLastError(), "KwThread::suspendThread(): Suspending a single thread is not supported.");
    EXPECT_EQ(thread.resumeThread(), -1);
    EXPECT_STREQ(thread.getLastError(), "KwThread::resumeThread(): Resuming a single thread is not supported.");
    parked.finish();
    EXPECT_EQ(thread.joinThread(nullptr), 0);
}

TEST(KwThread, DetachedThreadRunsAndDestroyingAJoinableThreadLeavesItRunning)
{
    KwSemaphoreH done(0);
    struct Body {
        static void* run(void* arg)
        {
            static_cast<KwSemaphoreH*>(arg)->release(1);
            return nullptr;
        }
    };
    KwThread detached;
    ASSERT_EQ(detached.createDetachedThread(&Body::run, &done), 0);
    done.wait();

    Parked parked;
    {
        KwThread joinable;
        ASSERT_EQ(joinable.createThread(&Parked::run, &parked), 0);
    }
    // The object is gone; its thread still runs and finishes its work.
    parked.finish();
}

struct ThrowCase {
    const char* name;
    void (*raise)();
    const char* function;
    const char* text;
};

void PrintTo(const ThrowCase& c, std::ostream* os)
{
    *os << c.name;
}

void RaiseKwException()
{
    KW_THROW("Worker::run", "worker failed");
}
void RaiseStdException()
{
    throw std::runtime_error("bad state");
}
void RaiseInteger()
{
    throw 42;
}

class KwThreadEscape : public ::testing::TestWithParam<ThrowCase> {};

// Whatever escapes a thread function ends only that thread, with a null result, one error line
// and the thread-end callbacks.
TEST_P(KwThreadEscape, EndsTheThreadWithAnErrorLine)
{
    ScopedCapturingDebugLog log;
    AtExitCounter ends;
    struct Body {
        static void* run(void* raise)
        {
            t_counted = true;
            reinterpret_cast<void (*)()>(raise)();
            return raise;
        }
    };
    KwThread thread;
    ASSERT_EQ(thread.createThread(&Body::run, reinterpret_cast<void*>(GetParam().raise)), 0);
    void* result = &result;
    ASSERT_EQ(thread.joinThread(&result), 0);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(ends.count.load(), 1);
    std::vector<CapturedLine> lines = log->Lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, -1);
    EXPECT_EQ(lines[0].function, GetParam().function);
    EXPECT_EQ(lines[0].text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KwThreadEscape,
    ::testing::Values(ThrowCase{"KwException", &RaiseKwException, "Worker::run", "worker failed"},
                      ThrowCase{"StdException", &RaiseStdException, "KwThread::start_func",
                                "Unhandled exception: bad state"},
                      ThrowCase{"Other", &RaiseInteger, "KwThread::start_func",
                                "Unhandled exception of an unknown type."}),
    [](const ::testing::TestParamInfo<ThrowCase>& info) { return std::string(info.param.name); });

// A thread blocked in read() is cancelled there (deferred mode), unwinds through the start
// routine's handlers and does not run the thread-end callbacks.
TEST(KwThread, CancelStopsABlockedThreadAtItsCancellationPoint)
{
    AtExitCounter ends;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct Reader {
        int fd;
        std::atomic<pid_t> task{0};
        std::atomic<int> typeBefore{-1};
        std::atomic<bool> unwound{false};
        struct MarkUnwound {
            std::atomic<bool>& flag;
            ~MarkUnwound() { flag = true; }
        };
        // The cancellation unwinds this frame without AddressSanitizer's knowledge, so the guard
        // zones of an instrumented frame here would stay marked on the stack, and the runtime
        // (of GCC 12) crashes on them when the start routine passes the unwind on. Left
        // uninstrumented, the frame leaves no marks; the start routine stays instrumented.
        __attribute__((no_sanitize("address"))) static void* run(void* arg)
        {
            Reader* reader = static_cast<Reader*>(arg);
            t_counted = true;
            int type = -1;
            pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &type);
            reader->typeBefore = type;
            MarkUnwound mark{reader->unwound};
            reader->task = static_cast<pid_t>(syscall(SYS_gettid));
            char byte;
            while (read(reader->fd, &byte, 1) != 0) {
            }
            return arg;
        }
    } reader;
    reader.fd = fds[0];
    KwThread thread;
    ASSERT_EQ(thread.createThread(&Reader::run, &reader), 0);
    while (reader.task.load() == 0)
        usleep(1000);
    EXPECT_EQ(reader.typeBefore.load(), PTHREAD_CANCEL_DEFERRED);
    ASSERT_EQ(thread.terminateThread(), 0);
    // The object forgot the thread without joining it; the thread unwinds and ends on its own.
    EXPECT_EQ(thread.joinThread(nullptr), 0);
    while (!reader.unwound)
        usleep(1000);
    WaitUntilGone(reader.task);
    EXPECT_EQ(ends.count.load(), 0);
    close(fds[0]);
    close(fds[1]);
}

// A cancelled thread that the object forgets is not left for a join that never comes: it is
// detached, and the system frees it when it ends.
TEST(KwThread, TerminatingDetachesTheForgottenThread)
{
    struct Body {
        std::atomic<pthread_t> self{0};
        std::atomic<pid_t> task{0};
        std::atomic<bool> release{false};
        std::atomic<bool> done{false};
        static void* run(void* arg)
        {
            Body* body = static_cast<Body*>(arg);
            // Deaf to the cancel, so that it is still there to be looked at.
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
            body->task = static_cast<pid_t>(syscall(SYS_gettid));
            body->self = pthread_self();
            while (!body->release)
                usleep(1000);
            // The last use of body.
            body->done = true;
            return nullptr;
        }
    } body;
    KwThread thread;
    ASSERT_EQ(thread.createThread(&Body::run, &body), 0);
    while (body.self.load() == 0)
        usleep(1000);
    ASSERT_EQ(thread.terminateThread(), 0);
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_getattr_np(body.self.load(), &attributes), 0);
    int state = -1;
    pthread_attr_getdetachstate(&attributes, &state);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(state, PTHREAD_CREATE_DETACHED);
    body.release = true;
    while (!body.done)
        usleep(1000);
    WaitUntilGone(body.task);
}

TEST(KwThread, TerminatingAnEndedThreadSucceeds)
{
    KwThread thread;
    std::atomic<bool> ended{false};
    struct Body {
        static void* run(void* flag)
        {
            static_cast<std::atomic<bool>*>(flag)->store(true);
            return nullptr;
        }
    };
    ASSERT_EQ(thread.createThread(&Body::run, &ended), 0);
    while (!ended.load())
        usleep(1000);
    EXPECT_EQ(thread.terminateThread(), 0);
    EXPECT_EQ(thread.joinThread(nullptr), 0);
    EXPECT_EQ(thread.detachThread(), 0);
}

TEST(KwThread, AtExitPairsAreKeptOnce)
{
    std::atomic<int> count{0};
    KwThread::addAtExitCB(&CountEnd, &count);
    KwThread::addAtExitCB(&CountEnd, &count);
    KwThread::addAtExitCB(nullptr, &count);
    std::atomic<int> other{0};
    KwThread::delAtExitCB(&CountEnd, &other);
    KwThread thread;
    ASSERT_EQ(thread.createThread(&MarkCounted, nullptr), 0);
    ASSERT_EQ(thread.joinThread(nullptr), 0);
    EXPECT_EQ(count.load(), 1);
    KwThread::delAtExitCB(&CountEnd, &count);
    ASSERT_EQ(thread.createThread(&MarkCounted, nullptr), 0);
    ASSERT_EQ(thread.joinThread(nullptr), 0);
    EXPECT_EQ(count.load(), 1);
}

TEST(KwThread, PlainFunctions)
{
    Parked parked;
    void* handle = kwthread_create(&Parked::run, &parked);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(kwthread_detach(handle), 0);
    EXPECT_EQ(kwthread_detach(handle), -1);
    kwthread_destroy(handle);
    parked.finish();
    EXPECT_EQ(kwthread_detach(nullptr), -1);
    kwthread_destroy(nullptr);
    EXPECT_EQ(kwthread_get_main_thread_pid(), getpid());
    EXPECT_EQ(KwThread::getMainThreadPID(), getpid());
    EXPECT_TRUE(pthread_equal(KwThread::getCurrentThreadID(), pthread_self()));
    EXPECT_TRUE(pthread_equal(kw_thr_self(), pthread_self()));
}

TEST(KwMutex, LocksAndUnlocks)
{
    KwMutex mutex;
    EXPECT_EQ(mutex.lock(), 0);
    EXPECT_EQ(mutex.unlock(), 0);
}

// --- the at-fork gate ---

char g_order[64];
std::atomic<int> g_orderLength{0};
std::atomic<bool> g_recording{false};

void Record(const char* token)
{
    if (!g_recording.load())
        return;
    int at = g_orderLength.fetch_add(2);
    if (at + 2 < static_cast<int>(sizeof(g_order))) {
        g_order[at] = token[0];
        g_order[at + 1] = token[1];
    }
}

std::string Recorded()
{
    return std::string(g_order, static_cast<size_t>(g_orderLength.load()));
}

TEST(KwThreadAtFork, HandlersRunInGateOrderAndTheChildKnowsItsPid)
{
    KW_CASE_IN_FRESH_PROCESS();
    // Registrations are never removed: register once per process.
    static const bool registered = KwThread::atfork([] { Record("pA"); }, [] { Record("aA"); }, [] { Record("cA"); }) == 0 &&
                                   kwthread_atfork([] { Record("pB"); }, [] { Record("aB"); }, [] { Record("cB"); }) == 0 &&
                                   KwThread::atfork(nullptr, nullptr, nullptr) == 0;
    ASSERT_TRUE(registered);
    g_orderLength = 0;
    g_recording = true;
    const pid_t parentPid = getpid();
    int status = RunInChild([&] {
        if (Recorded() != "pBpAcAcB")
            return 1;
        if (kwthread_get_main_thread_pid() != getpid() || getpid() == parentPid)
            return 2;
        return 0;
    });
    g_recording = false;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Recorded(), "pBpAaAaB");
    EXPECT_EQ(kwthread_get_main_thread_pid(), parentPid);
}

TEST(KwThreadAtFork, PlainFunctionFailsWithMinusOneWhenItThrows)
{
    CapturingDebugLog log;
    int result = 0;
    {
        KwThrowingEntryForTest thrower("kwthread_atfork");
        result = kwthread_atfork(nullptr, nullptr, nullptr);
    }
    EXPECT_EQ(result, -1) << "its own failure value, not an error number";
}

}  // namespace kw_thread_test
