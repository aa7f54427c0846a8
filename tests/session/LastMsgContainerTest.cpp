// Recording a session event turns the detailed message into the generic one a user sees.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session/KwLastMsgContainer.h"

#include "events/EvGetLocText.h"

namespace last_msg_container_test {

// One argument as text: kind 11 as it is, kind 6 as its number.
std::vector<std::string> Arguments(KwLastMsgContainer& container)
{
    std::vector<std::string> out;
    if (container.arguments.NoOfArgs() == 0)
        return out;
    for (ArgumentInfo* node = &container.arguments; node != nullptr; node = node->Next()) {
        if (node->kind == 6) {
            uint32_t value = 0;
            memcpy(&value, node->data, sizeof(value));
            out.push_back("#" + std::to_string(value));
        } else {
            EXPECT_EQ(node->kind, 11);
            out.push_back(node->data);
        }
    }
    return out;
}

void ExpectEvent(KwLastMsgContainer& container, uint32_t id, const std::vector<std::string>& arguments)
{
    EXPECT_EQ(container.eventMessageId, id);
    EXPECT_EQ(Arguments(container), arguments);
    EXPECT_EQ(container.severity, 400u);
    EXPECT_EQ(container.entities.mediaId, 0);
    EXPECT_EQ(container.entities.driveId, 0);
    EXPECT_EQ(container.entities.libraryId, 0);
    EXPECT_EQ(container.entities.SHClientId, 0);
}

TEST(KwLastMsgContainerTest, FreshContainerHoldsNoEvent)
{
    KwLastMsgContainer container;
    EXPECT_EQ(container.eventMessageId, 0u);
    EXPECT_EQ(container.severity, 0u);
    EXPECT_EQ(container.arguments.NoOfArgs(), 0);
    EXPECT_TRUE(container.remoteHost.empty());
}

TEST(KwLastMsgContainerTest, DetailedEventsBecomeTheirGenericTwins)
{
    KwLastMsgContainer c;
    c.remoteHost = "hostR";

    EXPECT_EQ(c.SetLastEvMsgContainer(0x09000010, "ssds", "", "hostA", 111, "Connection refused"), 1);
    ExpectEvent(c, 0x0900005E, {"hostA"});
    c.SetLastEvMsgContainer(0x09000011, "ssds", "", "hostB", 111, "refused");
    ExpectEvent(c, 0x0900005F, {"hostB"});
    c.SetLastEvMsgContainer(0x0900001F, "ss", "", "hostA");
    ExpectEvent(c, 0x0900005C, {});
    c.SetLastEvMsgContainer(0x09000022, "ss", "", "hostA");
    ExpectEvent(c, 0x09000058, {});
    for (uint32_t id : {0x09000023u, 0x09000026u, 0x09000027u, 0x09000028u, 0x09000029u, 0x0900002Au}) {
        c.SetLastEvMsgContainer(id, "sss", "", "hostC", "x");
        ExpectEvent(c, 0x0900005A, {"hostC"});
    }
    c.SetLastEvMsgContainer(0x09000024, "ss", "first", "hostA");
    ExpectEvent(c, 0x0900005B, {"first"});
    c.SetLastEvMsgContainer(0x09000025, "ss", "", "hostD");
    ExpectEvent(c, 0x09000059, {"hostD"});
    c.SetLastEvMsgContainer(0x0900002D, "SSSS", "", "hostE", "cmd.sh", "-x");
    ExpectEvent(c, 0x09000061, {"cmd.sh", "hostE"});
    c.SetLastEvMsgContainer(0x09000062, "ss", "hostF", "handshake failed");
    ExpectEvent(c, 0x09000062, {"hostF", "handshake failed"});
    c.SetLastEvMsgContainer(0x09000063, "s", "client9");
    ExpectEvent(c, 0x09000063, {"client9"});
    c.SetLastEvMsgContainer(0x09000066, "s", "peer7");
    ExpectEvent(c, 0x09000066, {"peer7"});
}

TEST(KwLastMsgContainerTest, EverythingElseBecomesTheInternalError)
{
    KwLastMsgContainer c;
    c.remoteHost = "hostA";
    c.SetLastEvMsgContainer(0x09000001, "ss", "", "hostA");
    ExpectEvent(c, 0x09000056,
                {"#150994945", "hostA", "Remote system [hostA]. Protocol version is invalid."});

    c.SetLastEvMsgContainer(0x0900002D, "sss", "", "hostE", "cmd.sh");
    ASSERT_EQ(c.eventMessageId, 0x09000056u) << "the command mapping needs four texts";
    EXPECT_EQ(Arguments(c)[0], "#150994989");
    // Its text names four arguments and only three came: it stays unsubstituted instead of
    // being rendered from a fourth argument that was never passed.
    char raw[1024];
    EvGetLocTextFormat(0x0900002D, raw, sizeof raw, 0);
    ASSERT_NE(std::string(raw).find("^4"), std::string::npos) << raw;
    EXPECT_EQ(Arguments(c)[2], raw);

    c.remoteHost.clear();
    c.SetLastEvMsgContainer(0x09000070, "");
    ExpectEvent(c, 0x09000056, {"#150995056", "", "Unknown Event [150995056]."});
}

TEST(KwLastMsgContainerTest, NullTextArgumentsAreLeftOut)
{
    KwLastMsgContainer c;
    c.SetLastEvMsgContainer(0x09000062, "ss", static_cast<const char*>(nullptr), "why");
    ExpectEvent(c, 0x09000062, {"why"});
    c.SetLastEvMsgContainer(0x09000010, "ss", "", static_cast<const char*>(nullptr));
    ExpectEvent(c, 0x0900005E, {});
}

TEST(KwLastMsgContainerTest, ArgumentsAreReadOnlyAsFarAsTheFormatNamesThem)
{
    KwLastMsgContainer c;
    // A number where a text is wanted, and a format shorter than the mapping needs: neither is
    // read as a text.
    c.SetLastEvMsgContainer(0x09000010, "sd", "", 42);
    ExpectEvent(c, 0x0900005E, {});
    c.SetLastEvMsgContainer(0x09000062, nullptr);
    ExpectEvent(c, 0x09000062, {});
}


// The session's container is written by several threads at once (a readiness check that times
// out, a receive that fails, the session itself) while the host reads it: every recording stays
// whole, and every reading through Last() is one event with its own arguments. Events of one, two
// and three arguments: the later ones hang off the first in nodes of their own.
TEST(KwLastMsgContainerTest, ThreadsRecordingAndReadingAtOnceSeeWholeEvents)
{
    constexpr int kRecordings = 20000;
    KwLastMsgContainer container;
    auto whole = [](uint32_t id, const ArgumentInfo& arguments) {
        const int count = arguments.NoOfArgs();
        switch (id) {
        case 0:
        case 0x0900005C:  // the time-out's generic twin: no argument
            return count == 0;
        case 0x09000062:  // the TLS failure: host and text
            return count == 2 && std::strcmp(arguments.data, "host-b") == 0;
        case 0x09000056:  // the internal error: the detailed id, the host, the text
            return count == 3 && arguments.kind == 6;
        default:
            return false;
        }
    };
    std::atomic<bool> done(false);
    std::atomic<int> torn(0);
    std::thread reader([&] {
        while (!done.load()) {
            const KwLastMsgContainer::Event last = container.Last();
            if (!whole(last.eventMessageId, last.arguments))
                ++torn;
        }
    });
    std::thread failedReceive([&] {
        for (int i = 0; i < kRecordings; ++i)
            container.SetLastEvMsgContainer(0x09000013, "sss", "", "host-a", "Socket shutdown detected");
    });
    std::thread tls([&] {
        for (int i = 0; i < kRecordings; ++i)
            container.SetLastEvMsgContainer(0x09000062, "ss", "host-b", "handshake failed");
    });
    std::thread timedOut([&] {
        for (int i = 0; i < kRecordings; ++i)
            container.SetLastEvMsgContainer(0x0900001F, "ss", "", "host-c");
    });
    failedReceive.join();
    tls.join();
    timedOut.join();
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_TRUE(whole(container.eventMessageId, container.arguments)) << container.eventMessageId;
}

// A copy takes the other container's event whole: id, severity and arguments, and with everything
// its entities and host as well.
TEST(KwLastMsgContainerTest, TakingAnotherContainersEventCopiesItWhole)
{
    KwLastMsgContainer from;
    from.remoteHost = "from-host";
    from.SetLastEvMsgContainer(0x09000010, "ssds", "", "host-a", 111, "refused");
    for (bool everything : {false, true}) {
        SCOPED_TRACE(everything);
        KwLastMsgContainer to;
        to.remoteHost = "own-host";
        to.Take(from, everything);
        ExpectEvent(to, 0x0900005E, {"host-a"});
        EXPECT_EQ(to.remoteHost, everything ? "from-host" : "own-host");
    }
}

}  // namespace last_msg_container_test
