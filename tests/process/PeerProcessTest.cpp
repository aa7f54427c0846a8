// The test peers' runner ends what a peer left behind: a process the peer started and that
// outlives it must not keep running, holding the test runner's pipes open after the test.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/PeerProcess.h"

namespace PeerProcessTest {

TEST(PeerProcess, WhatThePeerLeftRunningEndsWithIt)
{
    // The stray inherits the write end of this pipe; the read end sees its end once every holder
    // of the write end is gone.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    fcntl(pipeFds[0], F_SETFD, FD_CLOEXEC);
    const std::string write = std::to_string(pipeFds[1]);
    {
        // The peer starts a stray that ignores everything but SIGKILL, says it is ready, and waits
        // for its input to close as every peer does.
        kwtest::PeerProcess peer("/bin/sh", {"-c", "trap '' HUP INT TERM; sleep 600 " + write + ">&" + write +
                                                       " & echo ready; read line; exit 0"});
        ASSERT_EQ(peer.firstLine(), "ready\n");
        close(pipeFds[1]);
    }
    // Without the runner's clean-up the stray lives on for its ten minutes and the poll gives up.
    pollfd fd{pipeFds[0], POLLIN, 0};
    ASSERT_EQ(poll(&fd, 1, 120 * 1000), 1) << "the stray is still running";
    char byte;
    EXPECT_EQ(read(pipeFds[0], &byte, 1), 0);
    close(pipeFds[0]);
}

}  // namespace PeerProcessTest
