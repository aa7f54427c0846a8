// The event sender's connection state and its three routes: the host's queue, the session
// library's send function (handed in, or loaded from the base home directory), and the socket to
// the event manager, with its reset handling, the cancellation query and fork().
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <queue>
#include <thread>

#include <gtest/gtest.h>

#include "common/CapturingDebugLog.h"
#include "base/ForkChild.h"
#include "events/EvEvent.h"
#include "events/EventFixture.h"

namespace ev_event_test {

// Fixture for the connection, route, query and fork tests. It builds finished records and puts the
// sender into a ready state on one end of a socket pair.
class EvEventTest : public EventTest {
protected:
    // A finished record of totalSize bytes whose argument area holds a pattern.
    static std::unique_ptr<MsgEvent> record(uint32_t totalSize)
    {
        std::unique_ptr<MsgEvent> event(new MsgEvent());
        event->time = 1000;
        event->level = 6;
        event->messageId = 0x2e000001;
        event->totalSize = totalSize;
        event->jobId = 77;
        strcpy(event->hostName, "client1");
        strcpy(event->appName, "tester");
        event->argCount = 1;
        for (size_t i = 0; i < sizeof event->argData; ++i)
            event->argData[i] = static_cast<unsigned char>(1 + i % 200);
        return event;
    }
    // Makes the sender ready on a second descriptor of a with appType type; returns it.
    int connectTo(const CJySocket& a, int type)
    {
        // Sets the static type and readiness flags and installs a duplicate of a's descriptor as
        // the sender's socket. It returns that descriptor so tests can check afterwards whether it
        // is still open.
        EvEvent::appType = type;
        EvEvent::eventInitialized = true;
        EvEvent::ready = true;
        EvEvent::mySocket() = duplicate(a);
        return EvEvent::mySocket().GetDescriptor();
    }
    static unsigned logId() { return EvDebug::getLogId("Blacklist"); }
};

bool fakeCalled = false;
unsigned long fakeType = 0;
unsigned int fakeSize = 0;
bool fakeSend(unsigned long type, const void*, unsigned int size)
{
    fakeCalled = true;
    fakeType = type;
    fakeSize = size;
    return true;
}

TEST_F(EvEventTest, TheConnectionThreadIsStartedAndInitializeReturnsAtOnce)
{
    KW_CASE_IN_FRESH_PROCESS();
    ScopedCapturingDebugLog log;
    // In a child, so that the thread's attempts end with it.
    EXPECT_EQ(RunInChild([] {
        EvEvent event;
        const bool ok = event.initialize(1, logId(), 0, nullptr, "");
        const bool asExpected = ok && EvEvent::eventInitialized && EvEvent::appType == 1 && !EvEvent::ready &&
                                EvEvent::mySocket().GetDescriptor() == -1 &&
                                strcmp(EvEvent::varIzuzod, "127.0.0.1") == 0;
        return asExpected ? 0 : 1;
    }), 0);
}

TEST_F(EvEventTest, InitializeNeedsAManagementServerRole)
{
    ScopedCapturingDebugLog log;
    put("Base", "nPLATTYPE", "0");
    EvEvent event;
    // With this Base setting, type 7 is refused and the sender stays uninitialized.
    EXPECT_FALSE(event.initialize(7, logId(), 0, nullptr, ""));
    EXPECT_FALSE(EvEvent::eventInitialized);
}

TEST_F(EvEventTest, InitializeByType)
{
    ScopedCapturingDebugLog log;
    EvEvent event;
    // The queue route sends without a connection.
    EXPECT_TRUE(event.initialize(3, logId(), 0, nullptr, ""));
    EXPECT_EQ(EvEvent::appType, 3);
    EXPECT_FALSE(EvEvent::ready);
    // The type is fixed by the first run; asking for 4 afterwards returns without connecting.
    EXPECT_TRUE(event.initialize(4, logId(), 0, nullptr, ""));
    EXPECT_EQ(EvEvent::appType, 3);
    EXPECT_FALSE(EvEvent::ready);

    // After the reset, appType 4 is preset. initialize keeps that type over the 9 it is given and
    // becomes ready.
    EvEvent::resetForTesting();
    EvEvent::appType = 4;
    EXPECT_TRUE(event.initialize(9, logId(), 0, nullptr, ""));
    EXPECT_TRUE(EvEvent::ready);
    // While ready only the log is opened again.
    EXPECT_TRUE(event.initialize(9, logId(), 0, nullptr, ""));
    EXPECT_EQ(EvEvent::appType, 4);
}

TEST_F(EvEventTest, SetupConnectionByType)
{
    ScopedCapturingDebugLog log(2);
    EvEvent event;
    EvEvent::appType = 9;
    // Type 9 is refused and logged as a warning. Type 0 fails as well, and type 4 becomes ready
    // without opening a socket.
    EXPECT_FALSE(event.setupConnection());
    EXPECT_TRUE(logged(*log, "WARNING: Invalid application type [9]."));
    EvEvent::appType = 0;
    EXPECT_FALSE(event.setupConnection());
    EvEvent::appType = 4;
    EXPECT_TRUE(event.setupConnection());
    EXPECT_TRUE(EvEvent::ready);
    EXPECT_EQ(EvEvent::mySocket().GetDescriptor(), -1);
    // Type 2 with a send function handed in.
    EvEvent::ready = false;
    EvEvent::appType = 2;
    // With a send function handed in, type 2 becomes ready without loading a library and logs that
    // the function is already located.
    EvEvent::SetSendToKwd(&fakeSend);
    EXPECT_TRUE(event.setupConnection());
    EXPECT_TRUE(EvEvent::ready);
    EXPECT_TRUE(logged(*log, "SendToKWD is already located at"));
}

TEST_F(EvEventTest, TheQueueRouteCopiesAtMost4247Bytes)
{
    ScopedCapturingDebugLog log;
    EvEvent event;
    EvEvent::appType = 3;
    std::unique_ptr<MsgEvent> finished = record(5000);
    // Before initEvhubcEvents, a queue-route record is only logged.
    event.handleMsgEvent(finished.get());
    EXPECT_TRUE(logged(*log, "Event queue is not initialized."));

    std::queue<EvhubsMsgEvent> queue;
    KwCriticalSection lock;
    KwEvent signal;
    event.initEvhubcEvents(&queue, &lock, &signal);
    event.handleMsgEvent(finished.get());
    ASSERT_EQ(queue.size(), 1u);
    // Queuing a record sets the signal, so wait(0) returns true at once.
    EXPECT_TRUE(signal.wait(0));
    const unsigned char* queued = reinterpret_cast<const unsigned char*>(&queue.front());
    // The record claims 5,000 bytes, but only its first 4,247 bytes are copied, and byte 4,247 of
    // the queued record is zero.
    EXPECT_EQ(0, memcmp(queued, finished.get(), 4247));
    EXPECT_EQ(queued[4247], 0);
    // The lock is free again: another thread takes it at once.
    bool taken = false;
    std::thread other([&] {
        taken = lock.enter(false);
        if (taken)
            lock.leave();
    });
    other.join();
    EXPECT_TRUE(taken);

    // A short record is copied as it is, the rest zero.
    std::unique_ptr<MsgEvent> small = record(300);
    event.enqueueMsgEvent(small.get());
    ASSERT_EQ(queue.size(), 2u);
    const unsigned char* second = reinterpret_cast<const unsigned char*>(&queue.back());
    EXPECT_EQ(0, memcmp(second, small.get(), 300));
    EXPECT_EQ(second[300], 0);
    // A null record is logged and adds nothing to the queue.
    event.enqueueMsgEvent(nullptr);
    EXPECT_TRUE(logged(*log, "NULL input"));
}

TEST_F(EvEventTest, EnqueueNeedsTheHostsQueue)
{
    ScopedCapturingDebugLog log;
    EvEvent event;
    std::unique_ptr<MsgEvent> finished = record(300);
    event.enqueueMsgEvent(finished.get());
    EXPECT_TRUE(logged(*log, "KwLib uninitialized with CS, Queue, Event"));
}

TEST_F(EvEventTest, TheLibraryRouteNeedsASendFunction)
{
    ScopedCapturingDebugLog log;
    EvEvent event;
    EvEvent::appType = 2;
    std::unique_ptr<MsgEvent> finished = record(400);
    fakeCalled = false;
    // With type 2 and no send function, the record is only logged and fakeSend is not called.
    event.handleMsgEvent(finished.get());
    EXPECT_TRUE(logged(*log, "Connection with KWD is not yet setup"));
    EXPECT_FALSE(fakeCalled);
    EvEvent::SetSendToKwd(&fakeSend);
    event.handleMsgEvent(finished.get());
    EXPECT_TRUE(fakeCalled);
    // Once fakeSend is installed, it receives the record with message type 9222 and the record's
    // totalSize of 400 as the length.
    EXPECT_EQ(fakeType, 9222u);
    EXPECT_EQ(fakeSize, 400u);
}

TEST_F(EvEventTest, TheSocketRouteSendsOneFrame)
{
    CJySocket a, b;
    pair(a, b);
    connectTo(a, 7);
    EvEvent event;
    std::unique_ptr<MsgEvent> finished = record(600);
    event.handleMsgEvent(finished.get());
    std::unique_ptr<MsgEvent> received(new MsgEvent());
    unsigned long type = 0;
    unsigned long length = sizeof(MsgEvent);
    EvSocket receiver;
    // One frame arrives on b, with type 9222 and a length equal to totalSize (600), and its bytes
    // match the record.
    ASSERT_TRUE(receiver.receiveMessage(b, &type, received.get(), &length));
    EXPECT_EQ(type, 9222u);
    EXPECT_EQ(length, 600u);
    EXPECT_EQ(0, memcmp(received.get(), finished.get(), 600));
}

TEST_F(EvEventTest, FramesOfSeveralThreadsNeverInterleave)
{
    CJySocket a, b;
    pair(a, b);
    connectTo(a, 7);
    // Two threads each send 40 frames of 60,000 bytes on the same socket while one reader takes
    // all 80 frames.
    const int kPerThread = 40;
    const int kSize = 60000;
    int good = 0;
    std::thread reader([&] {
        EvSocket receiver;
        std::unique_ptr<MsgEvent> received(new MsgEvent());
        for (int i = 0; i < 2 * kPerThread; ++i) {
            unsigned long type = 0;
            unsigned long length = sizeof(MsgEvent);
            if (!receiver.receiveMessage(b, &type, received.get(), &length))
                return;
            // Every frame is whole: its type, its size and one sender's bytes throughout.
            const unsigned char mark = received->argData[0];
            // Bytes 252 to 59,999 of a frame are argument data, 59,748 bytes, and all of them must
            // carry the same sender's mark.
            bool whole = type == 9222 && length == kSize && (mark == 'x' || mark == 'y');
            for (int at = 0; whole && at < kSize - 252; ++at)
                whole = received->argData[at] == mark;
            good += whole ? 1 : 0;
        }
    });
    auto sender = [&](unsigned char mark) {
        EvEvent event;
        std::unique_ptr<MsgEvent> finished = record(kSize);
        // Fills the whole argument area with the thread's mark, replacing the record's pattern.
        memset(finished->argData, mark, sizeof finished->argData);
        for (int i = 0; i < kPerThread; ++i)
            event.handleMsgEvent(finished.get());
    };
    std::thread x(sender, 'x');
    std::thread y(sender, 'y');
    x.join();
    y.join();
    reader.join();
    EXPECT_EQ(good, 2 * kPerThread);
}

TEST_F(EvEventTest, AResetConnectionIsForgotten)
{
    CJySocket a, b;
    pair(a, b);
    const int sending = connectTo(a, 7);
    // Closing b makes sends on a fail, which the loop below relies on to end the connection.
    closeNow(b, true);
    EvEvent event;
    std::unique_ptr<MsgEvent> finished = record(300);
    // Sends up to 1,000 records, stopping as soon as a failed send clears ready.
    for (int i = 0; i < 1000 && EvEvent::ready; ++i)
        event.handleMsgEvent(finished.get());
    EXPECT_FALSE(EvEvent::ready);
    EXPECT_EQ(EvEvent::mySocket().GetDescriptor(), -1);
    // The old descriptor was forgotten, not closed.
    EXPECT_NE(fcntl(sending, F_GETFD), -1);
}

TEST_F(EvEventTest, TheCancellationQuery)
{
    ScopedCapturingDebugLog log;
    CJySocket a, b;
    pair(a, b);
    EvEvent event;

    EvEvent::appType = 20;
    // Under type 20, the sender's query refuses and logs the error, and nothing is written toward
    // b.
    EXPECT_FALSE(event.isOperationCancelled(5));
    EXPECT_TRUE(logged(*log, "ERROR: In context of EvHubC, call isOperationCancelled rather than "
                             "EvEvent::isOperationCancelled"));
    EXPECT_EQ(pending(b), 0);

    EvEvent::appType = 7;
    // Type 7 without a connection answers false and logs that the sender was not initialized.
    EXPECT_FALSE(event.isOperationCancelled(5));
    EXPECT_TRUE(logged(*log, "has not initialized with EvEvent"));

    connectTo(a, 7);
    struct Reply {
        uint32_t cancelled;
        uint32_t error;
        const char* text;
    };
    for (const Reply& reply : {Reply{1, 0, ""}, Reply{0, 0, ""}, Reply{1, 1, "no such job"}}) {
        uint64_t asked = 0;
        std::thread server([&] {
            EvSocket peer;
            unsigned char query[64] = {0};
            unsigned long type = 0;
            unsigned long length = sizeof query;
            // The query must be a single 8-byte message of type 15936. Anything else ends the
            // thread without a reply, and the expectations below then fail.
            if (!peer.receiveMessage(b, &type, query, &length) || type != 15936 || length != 8)
                return;
            memcpy(&asked, query, sizeof asked);
            unsigned char answer[64] = {0};
            // The reply is 64 bytes of type 15937. It echoes the 8 query bytes, puts the cancelled
            // word at byte 8 and the error word at 12, and the error text from byte 16.
            memcpy(answer, query, 8);
            memcpy(answer + 8, &reply.cancelled, 4);
            memcpy(answer + 12, &reply.error, 4);
            strcpy(reinterpret_cast<char*>(answer + 16), reply.text);
            peer.sendMessage(b, 15937, answer, sizeof answer);
        });
        // 0x500000007 has 5 in its high 32 bits and 7 in its low 32 bits.
        const bool cancelled = event.isOperationCancelled(0x500000007LL);
        server.join();
        // Only the low 32 bits of the job id are asked for.
        EXPECT_EQ(asked, 7u);
        // Only a reply with cancelled 1 and error 0 returns true. The third reply, cancelled 1
        // with error 1, returns false and its text is logged.
        EXPECT_EQ(cancelled, reply.cancelled != 0 && reply.error == 0);
    }
    EXPECT_TRUE(logged(*log, "Error [no such job] returned from EvHubC"));
}

TEST_F(EvEventTest, AForkedChildDropsTheConnectionButNotTheParents)
{
    KW_CASE_IN_FRESH_PROCESS();
    CJySocket a, b;
    pair(a, b);
    const int descriptor = connectTo(a, 7);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t pid = StartInChild([&] {
        close(report[0]);
        // The child reports three letters: R or r for ready, c or O for a cleared or still-set
        // socket, and o or x for the duplicated descriptor being open or closed.
        char state[3] = {EvEvent::ready ? 'R' : 'r', EvEvent::mySocket().GetDescriptor() == -1 ? 'c' : 'O',
                         fcntl(descriptor, F_GETFD) == -1 ? 'x' : 'o'};
        (void)!write(report[1], state, sizeof state);
        return 0;
    });
    close(report[1]);
    ASSERT_GT(pid, 0);
    std::string state;
    EXPECT_TRUE(kwtest::ReadFromChildWithin(report[0], &state, pid, "the child that reports its connection") &&
                WaitForChild(pid) == 0);
    close(report[0]);
    // In the child, the sender is not ready, its socket is cleared and the descriptor is closed.
    EXPECT_EQ(state, "rcx");
    // The parent's connection still carries events.
    EXPECT_TRUE(EvEvent::ready);
    // The parent keeps its connection, and a record sent after the fork still reaches b.
    EvEvent event;
    std::unique_ptr<MsgEvent> finished = record(300);
    event.handleMsgEvent(finished.get());
    std::unique_ptr<MsgEvent> received(new MsgEvent());
    unsigned long type = 0;
    unsigned long length = sizeof(MsgEvent);
    EvSocket receiver;
    ASSERT_TRUE(receiver.receiveMessage(b, &type, received.get(), &length));
    EXPECT_EQ(type, 9222u);
}

TEST_F(EvEventTest, TerminateAndDisconnectByType)
{
    struct Case {
        int type;
        bool terminateCloses;
        bool disconnectCloses;
    };
    // Each case gives a type and whether terminate() and disconnect() drop the socket.
    // disconnect() leaves ready set for every type, while terminate() clears it exactly when it
    // drops the socket.
    for (const Case& c : {Case{1, true, false}, Case{2, true, true}, Case{3, false, false}, Case{4, false, false},
                          Case{6, true, true}, Case{7, false, false}, Case{20, true, true}}) {
        CJySocket a, b;
        pair(a, b);
        int given = connectTo(a, c.type);
        EvEvent::terminate();
        EXPECT_EQ(EvEvent::mySocket().GetDescriptor() == -1, c.terminateCloses) << c.type;
        EXPECT_EQ(EvEvent::ready, !c.terminateCloses) << c.type;
        // When terminate() closed the duplicate, the fixture is told to forget it.
        if (c.terminateCloses)
            forget(given);
        given = connectTo(a, c.type);
        EvEvent::disconnect();
        EXPECT_EQ(EvEvent::mySocket().GetDescriptor() == -1, c.disconnectCloses) << c.type;
        EXPECT_TRUE(EvEvent::ready) << c.type;
        if (c.disconnectCloses)
            forget(given);
        // Clears the sender's socket before the next case installs another duplicate.
        EvEvent::mySocket().Clear();
    }
}

TEST_F(EvEventTest, SetSocketAndReadiness)
{
    EXPECT_FALSE(EvEvent::getReady());
    EvEvent::ready = true;
    // Not ready until initialize has run.
    EXPECT_FALSE(EvEvent::getReady());
    EvEvent::eventInitialized = true;
    EXPECT_TRUE(EvEvent::getReady());
    EvEvent::setSocket(CJySocket());
    EXPECT_FALSE(EvEvent::getReady());
    EvEvent::setServerOnline();
    EXPECT_TRUE(EvEvent::getReady());
    EvEvent::setServerOffline();
    EXPECT_FALSE(EvEvent::getReady());
    // Type 7 maps to event client type 2.
    EXPECT_EQ(EvEvent::getEventClientType(7), 2u);
}

TEST_F(EvEventTest, LocaleIds)
{
    EvEvent event;
    unsigned long id = 99;
    // No locale set gives false and stores 0 into id, overwriting its 99.
    EXPECT_FALSE(event.getLocaleId(id));
    EXPECT_EQ(id, 0u);
    event.setLocaleId(static_cast<long long>(0x0409000000001234LL));
    EXPECT_TRUE(event.getLocaleId(id));
    // The 64-bit setter takes the locale from bits 48 to 63, here 0x0409, and ignores the low bits
    // 0x1234.
    EXPECT_EQ(id, 0x0409u);
    event.setLocaleId(7UL);
    EvEvent copy(event);
    // The copy constructor carries the locale over to the new object.
    EXPECT_TRUE(copy.getLocaleId(id));
    EXPECT_EQ(id, 7u);
}

TEST_F(EvEventTest, EachThreadHasItsOwnPendingRecord)
{
    EvEvent event;
    ThreadEventArgs* mine = event.getCurrentThreadEventArgs();
    ASSERT_NE(mine, nullptr);
    // Each call on one thread returns the same record, so changes to it, such as mediaId, persist
    // for that thread.
    EXPECT_EQ(event.getCurrentThreadEventArgs(), mine);
    mine->mediaId = 4;
    ThreadEventArgs* theirs = nullptr;
    std::thread other([&] { theirs = event.getCurrentThreadEventArgs(); });
    other.join();
    ASSERT_NE(theirs, nullptr);
    EXPECT_NE(theirs, mine);
    // The other thread gets its own record, which starts with mediaId 0.
    EXPECT_EQ(theirs->mediaId, 0);
    // Pending data of one object is invisible to another.
    EvEvent another;
    EXPECT_NE(another.getCurrentThreadEventArgs(), mine);
}

class EvEventLibraryTest : public EvEventTest {
protected:
    // Copies a built library into folder under the name libKwSession.so.
    void place(const std::string& folder, const char* library)
    {
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(library, folder + "/libKwSession.so");
    }
    static int calls(const std::string& path)
    {
        // RTLD_NOLOAD returns a handle only when the library is already loaded. dlclose then gives
        // back the reference this call took.
        void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (handle == nullptr)
            return -1;
        const int* count = static_cast<const int*>(dlsym(handle, "FakeSendToKWDCalls"));
        // Reads the fake library's call counter, or -1 when the library is not loaded or the
        // symbol is missing.
        const int value = count != nullptr ? *count : -1;
        dlclose(handle);
        return value;
    }
};

TEST_F(EvEventLibraryTest, TheSessionLibraryIsFoundBesideTheBaseHome)
{
    struct Case {
        std::string folder;
        const char* line;
    };
    // The library is looked for in the base home directory with 32 or 64 appended, or in the home
    // directory itself. Each case logs which place was used.
    for (const Case& c : {Case{home + "32", "Loading library under Base32"},
                          Case{home + "64", "Loading library under Base64"}, Case{home, "Loading library under Base"}}) {
        ScopedCapturingDebugLog log;
        EvEvent::resetForTesting();
        place(c.folder, KWSESSION_FAKE_LIBRARY);
        EvEvent event;
        ASSERT_TRUE(event.SetupConnectionWithKWD()) << c.folder;
        EXPECT_TRUE(logged(*log, c.line));
        EvEvent::appType = 2;
        std::unique_ptr<MsgEvent> finished = record(300);
        event.handleMsgEvent(finished.get());
        // A single send through the loaded library raises its counter to 1.
        EXPECT_EQ(calls(c.folder + "/libKwSession.so"), 1) << c.folder;
        EXPECT_TRUE(EvEvent::FreeKwSessionLibrary());
        // The first free releases the library. The second has nothing left to release and returns
        // false.
        EXPECT_FALSE(EvEvent::FreeKwSessionLibrary());
        std::filesystem::remove(c.folder + "/libKwSession.so");
    }
}

TEST_F(EvEventLibraryTest, ALibraryWithoutTheSendFunctionIsClosed)
{
    ScopedCapturingDebugLog log;
    place(home, KWSESSION_NOSEND_LIBRARY);
    EvEvent event;
    // A library that lacks the send function fails setup and is not kept, so there is nothing to
    // free afterwards.
    EXPECT_FALSE(event.SetupConnectionWithKWD());
    EXPECT_TRUE(logged(*log, "Unable to set up function pointer for [SendToKWD]"));
    EXPECT_FALSE(EvEvent::FreeKwSessionLibrary());
}

TEST_F(EvEventLibraryTest, NoLibraryOrNoLoading)
{
    ScopedCapturingDebugLog log;
    EvEvent event;
    // With no library present, setup fails and the failure is logged.
    EXPECT_FALSE(event.SetupConnectionWithKWD());
    EXPECT_TRUE(logged(*log, "Library loading failed"));
    EvEvent::SetDoNotLoadLibrary(true);
    // With loading turned off, setup succeeds without any library and logs why it skipped loading.
    EXPECT_TRUE(event.SetupConnectionWithKWD());
    EXPECT_TRUE(logged(*log, "bDoNotLoadLibrary is set"));
}

}  // namespace ev_event_test
