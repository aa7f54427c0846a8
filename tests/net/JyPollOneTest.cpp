#include "net/JyPollOne.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include <gtest/gtest.h>

#include "LoopbackPair.h"
#include "common/HighDescriptors.h"

namespace jy_poll_one_test {

constexpr int kAll = JY_POLL_READ | JY_POLL_WRITE | JY_POLL_EXCEPT;

// What one look (no waiting) at fd reports: the classes (0 for none), or -1 when the wait failed.
int Look(KWSOCKET fd, int wanted = kAll)
{
    int ready = -1;
    const int rc = JyPollOne(fd, wanted, 0, &ready);
    if (rc < 0)
        return -1;
    EXPECT_TRUE(rc == 1 || ready == 0) << rc << " " << ready;
    return ready;
}

// The classes as select() gives them, on a descriptor of the first thousand and on one beyond the
// 8,192 of a descriptor set.
TEST(JyPollOne, ReportsTheClassesOfSelect)
{
    kwtest::HighDescriptors high;
    for (const bool moveUp : {false, true}) {
        SCOPED_TRACE(moveUp ? "high descriptor" : "low descriptor");
        if (moveUp && !high.WhyNot().empty())
            GTEST_SKIP() << high.WhyNot();
        LoopbackPair pair;
        if (moveUp) {
            pair.server = high.MoveUp(pair.server);
            ASSERT_GE(pair.server, kwtest::kHighDescriptor);
        }
        // Idle: room to write, nothing to read.
        EXPECT_EQ(Look(pair.server), JY_POLL_WRITE);
        EXPECT_EQ(Look(pair.server, JY_POLL_READ | JY_POLL_EXCEPT), 0);

        int sent = 0;
        ASSERT_EQ(JYLNK_send(pair.client, "x", 1, &sent, 0), 0);
        EXPECT_EQ(Look(pair.server, JY_POLL_READ), JY_POLL_READ);
        // Any length of wait ends as soon as the descriptor is ready.
        for (const int64_t ms : {int64_t{INT_MAX} + 1, INT64_MAX}) {
            int ready = 0;
            EXPECT_EQ(JyPollOne(pair.server, JY_POLL_READ, ms, &ready), 1) << ms;
            EXPECT_EQ(ready, JY_POLL_READ) << ms;
        }
        char byte = 0;
        ASSERT_EQ(recv(pair.server, &byte, 1, 0), 1);

        // Urgent data is the exceptional condition.
        ASSERT_EQ(send(pair.client, "u", 1, MSG_OOB), 1);
        int ready = 0;
        ASSERT_EQ(JyPollOne(pair.server, JY_POLL_EXCEPT, 10000, &ready), 1);
        EXPECT_EQ(ready, JY_POLL_EXCEPT);
        ASSERT_EQ(recv(pair.server, &byte, 1, MSG_OOB), 1);

        // The peer's end of sending reads as readable, as a wait on select() sees it.
        pair.CloseClient();
        ASSERT_EQ(JyPollOne(pair.server, JY_POLL_READ, 10000, &ready), 1);
        EXPECT_EQ(ready, JY_POLL_READ);
    }
}

// The class asked for alone: a hang-up counts for reading and writing, so that no wait outlasts a
// socket that can never become ready again.
TEST(JyPollOne, AHangUpIsReadyForReadingAndWriting)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(shutdown(pair[0], SHUT_RDWR), 0);
    EXPECT_EQ(Look(pair[0], JY_POLL_READ), JY_POLL_READ);
    EXPECT_EQ(Look(pair[0], JY_POLL_WRITE), JY_POLL_WRITE);
    // Exceptions alone: the descriptor is reported, in none of the classes asked for.
    int ready = -1;
    EXPECT_EQ(JyPollOne(pair[0], JY_POLL_EXCEPT, 1000, &ready), 1);
    EXPECT_EQ(ready, 0);
    close(pair[0]);
    close(pair[1]);
}

// A descriptor that is not open fails as select() fails on it; no descriptor at all (-1) is
// refused at once, whatever the wait would have been (a wait of a minute here: had it been taken,
// the answer would be a time-out).
TEST(JyPollOne, ADescriptorThatIsNotOpenFailsWithEBADF)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[0]);
    int ready = -1;
    errno = 0;
    EXPECT_EQ(JyPollOne(pair[0], JY_POLL_READ, 1000, &ready), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(ready, 0);
    close(pair[1]);

    for (const KWSOCKET none : {-1, -2}) {
        errno = 0;
        ready = -1;
        EXPECT_EQ(JyPollOne(none, kAll, 60000, &ready), -1) << none;
        EXPECT_EQ(errno, EBADF) << none;
        EXPECT_EQ(ready, 0) << none;
        errno = 0;
        EXPECT_EQ(JyPollOneOrWake(none, kAll, -1, 60000, &ready), -1) << none;
        EXPECT_EQ(errno, EBADF) << none;
    }
}

// A waiter is called back through its wake descriptor whatever its descriptor does; the wake
// descriptor is left for its owner to drain, and one that is not open fails the wait.
TEST(JyPollOne, AWakeDescriptorEndsTheWait)
{
    LoopbackPair pair;
    int wake[2];
    ASSERT_EQ(pipe(wake), 0);
    int ready = -1;
    EXPECT_EQ(JyPollOneOrWake(pair.server, JY_POLL_READ, wake[0], 0, &ready), 0);
    EXPECT_EQ(ready, 0);
    ASSERT_EQ(write(wake[1], "w", 1), 1);
    // Without limit: only the wake-up can end it.
    EXPECT_EQ(JyPollOneOrWake(pair.server, JY_POLL_READ, wake[0], -1, &ready), 2);
    EXPECT_EQ(ready, 0);
    // Still there: the wait does not drain it.
    EXPECT_EQ(JyPollOneOrWake(pair.server, JY_POLL_READ, wake[0], -1, &ready), 2);
    char byte = 0;
    ASSERT_EQ(read(wake[0], &byte, 1), 1);
    // Drained, the descriptor's own readiness counts again.
    int sent = 0;
    ASSERT_EQ(JYLNK_send(pair.client, "x", 1, &sent, 0), 0);
    EXPECT_EQ(JyPollOneOrWake(pair.server, JY_POLL_READ, wake[0], -1, &ready), 1);
    EXPECT_EQ(ready, JY_POLL_READ);
    close(wake[0]);
    close(wake[1]);
    errno = 0;
    EXPECT_EQ(JyPollOneOrWake(pair.server, JY_POLL_READ, wake[0], 1000, &ready), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace jy_poll_one_test
