#pragma once
// Runs the launcher-daemon test peer (tests/peers/kwlaunchd) as a child process for one test:
// starts it with the given options, reads the socket path it prints, and ends it (by closing its
// standard input) when destroyed. The test target defines KWLAUNCHD_PEER_PATH, the peer
// program's path.
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/PeerProcess.h"

namespace kwtest {

class KwlaunchdPeer : private PeerProcess {
public:
    explicit KwlaunchdPeer(const std::vector<std::string>& options)
        : PeerProcess(KWLAUNCHD_PEER_PATH, options)
    {
        char path[4096];
        if (sscanf(firstLine().c_str(), "KWLAUNCHD_SOCKET=%4095s", path) == 1) {
            m_socket = path;
            m_ready = true;
        }
    }

    // True once the peer listens and has printed its socket path.
    bool ready() const { return m_ready; }
    const std::string& socketPath() const { return m_socket; }

private:
    bool m_ready = false;
    std::string m_socket;
};

}  // namespace kwtest
