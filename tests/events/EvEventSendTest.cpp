// The send side of the event sender: pending arguments and entity ids per thread and per object,
// the event record they are packed into, and the send operations, through the host's queue.
#include <cstring>
#include <memory>
#include <queue>
#include <string>
#include <thread>
#include <typeinfo>

#include <gtest/gtest.h>

#include "common/CapturingDebugLog.h"
#include "events/EvEvent.h"
#include "events/EventFixture.h"
#include "foundation/FXErrorUtil.h"

namespace ev_event_send_test {

// The source location passed when the tests build their own errors.
const FXCodeLocation kHere("EvEventSendTest.cpp", "test", 1);

// Fixture for the send tests. It hands the sender a host queue, lock and signal, and reads back
// the records queued there.
class EvEventSendTest : public EventTest {
protected:
    // The queue route, initialized so that arguments are taken.
    void useQueue(EvEvent& event)
    {
        // Type 3 sends through the host's queue without any connection. Marking the sender
        // initialized makes it keep added arguments.
        EvEvent::appType = 3;
        EvEvent::eventInitialized = true;
        event.initEvhubcEvents(&queue, &lock, &signal);
    }
    // The next queued record.
    EvhubsMsgEvent next()
    {
        // An empty queue fails the test, but a default record is still returned so the checks that
        // follow can run.
        EXPECT_FALSE(queue.empty());
        if (queue.empty())
            return EvhubsMsgEvent();
        EvhubsMsgEvent record = queue.front();
        queue.pop();
        return record;
    }
    static uint32_t word(const EvhubsMsgEvent& record, size_t at)
    {
        uint32_t value;
        // memcpy reads a 32-bit word at any byte offset. Argument entries are packed back to back,
        // so words fall at odd offsets such as 263.
        memcpy(&value, reinterpret_cast<const unsigned char*>(&record) + at, sizeof value);
        return value;
    }

    std::queue<EvhubsMsgEvent> queue;
    KwCriticalSection lock;
    KwEvent signal;
};

TEST_F(EvEventSendTest, BeforeInitializeNothingIsSent)
{
    ScopedCapturingDebugLog log(10);
    EvEvent event;
    event.initEvhubcEvents(&queue, &lock, &signal);
    event.addArgument("ignored", 11);
    // Before initialize, addArgument keeps nothing, so no copy exists.
    EXPECT_EQ(event.getCopyOfCurrentThreadArguments(), nullptr);
    event.InfoEvent(0x02000001, 0, 0);
    event.MajorEvent(0x02000001, 0, 0);
    event.MinorEvent(0x02000001, 0, 0);
    event.CriticalEvent(0x02000001, 0, 0);
    EXPECT_TRUE(queue.empty());
    std::vector<std::string> functions;
    for (const CapturedLine& line : log->Lines()) {
        if (line.text == "Server socket is not ready") {
            EXPECT_EQ(line.level, -1);
            functions.push_back(line.function);
        }
    }
    // Each of the four levels refuses the event and logs "Server socket is not ready" at level -1
    // under its own function name, in call order.
    EXPECT_EQ(functions, (std::vector<std::string>{"info", "major", "minor", "critical"}));
    EXPECT_TRUE(logged(*log, "EvEvent message id - [2000001], job id - [0], flags - [0]"));

    // Arguments appended before initialize are discarded with the refused event.
    ArgumentInfo list;
    list.AddArgument("early", 11);
    // AppendArguments accepts the list even before initialize. The refused InfoEvent then discards
    // it, so nothing is pending once the sender is marked initialized.
    EXPECT_TRUE(event.AppendArguments(&list));
    event.InfoEvent(0x02000001, 0, 0);
    EvEvent::eventInitialized = true;
    EXPECT_EQ(event.getCopyOfCurrentThreadArguments(), nullptr);
}

TEST_F(EvEventSendTest, ArgumentsArePackedAndCut)
{
    EvEvent event;
    useQueue(event);
    const std::string thousand(1000, 'd');
    struct Case {
        std::vector<std::string> texts;
        uint32_t totalSize;
    };
    // Sizes: no arguments give 256 bytes. "ab" takes 4+4+3 = 11 bytes and "c" takes 10, for 277.
    // Each 1,000-character text takes 1,009, so three give 3,283. Four would need 4,292 uncut, and
    // the record reports 4,251.
    const Case cases[] = {
        {{}, 256},
        {{"ab", "c"}, 277},
        {{thousand, thousand, thousand}, 3283},
        {{thousand, thousand, thousand, thousand}, 4251},
    };
    for (const Case& c : cases) {
        for (const std::string& text : c.texts)
            event.addArgument(text.c_str(), 11);
        // InfoEvent queues the record with level 0 and job 5.
        event.InfoEvent(0x02000009, 5, 0);
        const EvhubsMsgEvent record = next();
        EXPECT_EQ(record.totalSize, c.totalSize) << c.texts.size();
        EXPECT_EQ(record.argCount, c.texts.size());
        EXPECT_EQ(record.messageId, 0x02000009u);
        EXPECT_EQ(record.level, 0);
    }
    // The cut record: byte 4,247 cleared, and the queue keeps 4,247 bytes.
    for (int i = 0; i < 4; ++i)
        event.addArgument(thousand.c_str(), 11);
    event.MajorEvent(0x02000009, 5, 0);
    const EvhubsMsgEvent cut = next();
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&cut);
    // MajorEvent queues with level 6. Byte 4,246 still holds argument data, and byte 4,247 is the
    // zero the queue copy ends on.
    EXPECT_EQ(cut.level, 6);
    EXPECT_EQ(bytes[4246], 'd');
    EXPECT_EQ(bytes[4247], 0);

    // Two short texts: entries of 11 and 10 bytes, kind 11, with their NULs.
    event.addArgument("ab", 11);
    event.addArgument("c", 11);
    event.InfoEvent(0x02000009, 5, 0);
    const EvhubsMsgEvent pair = next();
    // The first entry starts at byte 252 with its size, 11, and kind, 11, followed by "ab" and its
    // NUL at 260..262. The second starts at 263 with size 10 and kind 11 at 267, followed by "c"
    // and its NUL at 271.
    EXPECT_EQ(word(pair, 252), 11u);
    EXPECT_EQ(word(pair, 256), 11u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&pair) + 260, 3), std::string("ab", 3));
    EXPECT_EQ(word(pair, 263), 10u);
    EXPECT_EQ(word(pair, 267), 11u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&pair) + 271, 2), std::string("c", 2));
    EXPECT_EQ(event.getCopyOfCurrentThreadArguments(), nullptr) << "sending consumes the pending data";
}

TEST_F(EvEventSendTest, HeaderFieldsJobIdsAndEntities)
{
    ScopedCapturingDebugLog log;
    EvEvent event;
    useQueue(event);
    event.setJobId(4242);
    struct Case {
        long long given;
        long long sent;
    };
    // A job id of -1 is sent as 0, and 0 is replaced by the object's job id 4242. Any other value,
    // such as 99, goes out as given.
    for (const Case& c : {Case{-1, 0}, Case{0, 4242}, Case{99, 99}}) {
        event.InfoEvent(0x0200000A, c.given, 0x40);
        const EvhubsMsgEvent record = next();
        EXPECT_EQ(static_cast<long long>(record.jobId), c.sent) << c.given;
        EXPECT_EQ(record.type, 0x40);
        EXPECT_EQ(record.mediaId, 0);
        // The time field is stamped on every record.
        EXPECT_NE(record.time, 0);
    }

    event.setEntity(5, 7);
    event.setMediaId(3);
    event.InfoEvent(0x0200000A, 1, 0);
    const EvhubsMsgEvent entities = next();
    EXPECT_EQ(entities.libraryId, 5);
    EXPECT_EQ(entities.driveId, 7);
    // An entity the test never set, such as SHClientId, goes out as -1.
    EXPECT_EQ(entities.SHClientId, -1);
    EXPECT_EQ(entities.mediaId, 3);
    event.InfoEvent(0x0200000A, 1, 0);
    // The entities set above are cleared once they are sent, so the next event carries library 0.
    EXPECT_EQ(next().libraryId, 0) << "entities belong to one event";

    // Message id 1 is refused even when ready.
    EvEvent::ready = true;
    event.CriticalEvent(1, 1, 0);
    EXPECT_TRUE(queue.empty());
    bool refused = false;
    for (const CapturedLine& line : log->Lines())
        refused = refused || (line.text == "Invalid Event, MessageId=1" && line.function == "critical");
    EXPECT_TRUE(refused);

    // A record of the pending data alone, without level, id or type.
    std::unique_ptr<MsgEvent> built(new MsgEvent());
    event.setLibraryId(4);
    event.addArgument("x", 11);
    // The record receives only the library id, the argument count and totalSize, which is 256 plus
    // 4+4+2 for "x", 266 in all. The pending data is consumed.
    event.getMsgEventArguments(built.get());
    EXPECT_EQ(built->libraryId, 4);
    EXPECT_EQ(built->argCount, 1u);
    EXPECT_EQ(built->totalSize, 266u);
    EXPECT_EQ(built->messageId, 0u);
    EXPECT_EQ(built->type, 0);
    EXPECT_EQ(static_cast<long long>(built->jobId), 0);
    EXPECT_EQ(event.getCopyOfCurrentThreadArguments(), nullptr);
    // Once the sender is not ready, getMsgEventArguments leaves the record as it was, so totalSize
    // stays 0.
    EvEvent::ready = false;
    std::unique_ptr<MsgEvent> untouched(new MsgEvent());
    event.getMsgEventArguments(untouched.get());
    EXPECT_EQ(untouched->totalSize, 0u);
}

TEST_F(EvEventSendTest, LongNamesAreCutToTheirFields)
{
    EvEvent event;
    // Initializes with a 150-character application name so that the stored name is longer than the
    // record's field.
    ASSERT_TRUE(event.initialize(3, EvDebug::getLogId("Blacklist"), 0, nullptr, std::string(150, 'n')));
    ASSERT_GT(event.getApplicationName().size(), 99u);
    event.initEvhubcEvents(&queue, &lock, &signal);
    event.InfoEvent(0x0200000A, 1, 0);
    const EvhubsMsgEvent record = next();
    // The application and host names are cut to 99 characters in their record fields.
    EXPECT_EQ(std::string(record.appName), event.getApplicationName().substr(0, 99));
    EXPECT_EQ(std::string(record.hostName), std::string(EvDebug::getClientName()).substr(0, 99));
}

TEST_F(EvEventSendTest, CountMismatchesAreLoggedAndStillSent)
{
    ScopedCapturingDebugLog log;
    EvEvent event;
    useQueue(event);
    event.addArgument("disk", 11);
    // The text of 0x02000009 takes two arguments and only one is given. The mismatch and the
    // argument are logged, and the record is still queued with one argument.
    event.InfoEvent(0x02000009, 1, 0);
    EXPECT_EQ(next().argCount, 1u);
    EXPECT_TRUE(logged(*log, "MsgId[0x02000009], Arg[1] = [disk]"));
    EXPECT_TRUE(logged(*log, "[MsgId[0x02000009][]: [1] Args Pushed, [2] Args expected."));
}

TEST_F(EvEventSendTest, ContainersAndErrorsBecomeEvents)
{
    ScopedCapturingDebugLog log;
    EvEvent event;
    useQueue(event);
    EvMessageContainer container;
    container.messageId = 0x02000004;
    container.arguments.AddArgument("svc", 11);
    container.entities.driveId = 8;
    // The container's arguments replace the stale pending one, so the record holds only "svc". Its
    // drive id comes from the container's entities.
    event.addArgument("stale", 11);
    event.MinorEvent(&container, 1, 0);
    EvhubsMsgEvent record = next();
    EXPECT_EQ(record.messageId, 0x02000004u);
    EXPECT_EQ(record.level, 3);
    EXPECT_EQ(record.argCount, 1u);
    // argData + 8 skips the entry's size and kind words and lands on the text.
    EXPECT_STREQ(reinterpret_cast<const char*>(record.argData) + 8, "svc");
    EXPECT_EQ(record.driveId, 8);

    // An empty container sends nothing and discards what was pending.
    event.addArgument("stale", 11);
    event.InfoEvent(static_cast<const EvMessageContainer*>(nullptr), 1, 0);
    EvMessageContainer empty;
    event.InfoEvent(&empty, 1, 0);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(event.getCopyOfCurrentThreadArguments(), nullptr);

    // An error without an event message travels as its text.
    CJyError plain = FXErrorUtil::ErrorInt(kHere, 7);
    // An error that carries no event message is sent under id 0x4800006A, with its text as a
    // single string argument of kind 11.
    event.MajorEvent(plain, 1, 0);
    record = next();
    EXPECT_EQ(record.messageId, 0x4800006Au);
    EXPECT_EQ(record.argCount, 1u);
    EXPECT_EQ(word(record, 256), 11u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.argData) + 8), plain.AsString());
    EXPECT_TRUE(logged(*log, "EventLevel=6, MessageId=0x4800006A, Flags=0x0, Event=" + plain.AsString()));

    // An event-message error travels as its id with its parameters.
    CJyError described = FXErrorUtil::ErrorEventMessage(kHere, 0x02000009);
    // The parameters are a string, an int, an unsigned short, a double and a long long. The double
    // has no conversion, so four arguments are sent.
    described << std::string("disk") << 5 << static_cast<unsigned short>(9) << 1.5 << 7LL;
    event.CriticalEvent(described, 1, 0);
    record = next();
    EXPECT_EQ(record.messageId, 0x02000009u);
    EXPECT_EQ(record.level, 9);
    EXPECT_EQ(record.argCount, 4u) << "the double has no conversion";
    EXPECT_EQ(word(record, 256), 11u);
    // The entries run in order: "disk" takes 4+4+5 = 13 bytes at 252, so the int entry (kind 5, 12
    // bytes) starts at 265. The short entry (kind 4, 10 bytes) starts at 277, and the long long
    // entry (kind 9) starts at 287.
    EXPECT_EQ(word(record, 252 + 13 + 4), 5u);
    EXPECT_EQ(word(record, 252 + 13 + 12 + 4), 4u);
    EXPECT_EQ(word(record, 252 + 13 + 12 + 10 + 4), 9u);
    EXPECT_TRUE(logged(*log, "No conversion found for type, TypeId=" + std::string(typeid(double).name())));

    // A success is no event.
    event.InfoEvent(CJyError(), 1, 0);
    EXPECT_TRUE(queue.empty());
}

TEST_F(EvEventSendTest, PendingDataIsPerThreadAndPerObject)
{
    EvEvent first;
    EvEvent second;
    useQueue(first);
    first.addArgument("mine", 11);
    EXPECT_EQ(second.getCopyOfCurrentThreadArguments(), nullptr);
    // A non-null sentinel, so the check below proves the other thread actually stored null.
    ArgumentInfo* seenByOther = reinterpret_cast<ArgumentInfo*>(1);
    std::thread other([&] {
        seenByOther = first.getCopyOfCurrentThreadArguments();
        first.addArgument("theirs", 11);
        // The other thread's event carries only its own "theirs". The main thread's "mine" stays
        // pending.
        first.InfoEvent(0x02000004, 1, 0);
    });
    other.join();
    EXPECT_EQ(seenByOther, nullptr);
    EvhubsMsgEvent record = next();
    EXPECT_STREQ(reinterpret_cast<const char*>(record.argData) + 8, "theirs");
    ArgumentInfo* mine = first.getCopyOfCurrentThreadArguments();
    ASSERT_NE(mine, nullptr);
    EXPECT_STREQ(mine->data, "mine");
    EXPECT_EQ(mine->NoOfArgs(), 1);
    delete mine;
    // Returns true because there was pending data to delete. After the call none is left.
    EXPECT_TRUE(first.deleteCurrentThreadArguments());
    EXPECT_EQ(first.getCopyOfCurrentThreadArguments(), nullptr);
}

}  // namespace ev_event_send_test
