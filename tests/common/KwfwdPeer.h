#pragma once
// Runs the tunnel-daemon test peer (tests/peers/kwfwd) as a child process for one test: starts it
// with the given options, reads the ports it prints, and ends it (by closing its standard input)
// when destroyed. The test target defines KWFWD_PEER_PATH, the peer program's path.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/PeerProcess.h"

namespace kwtest {

class KwfwdPeer : private PeerProcess {
public:
    explicit KwfwdPeer(const std::vector<std::string>& options = {}) : PeerProcess(KWFWD_PEER_PATH, options)
    {
        m_ready = sscanf(firstLine().c_str(), "KWFW_SA_CLIENT_PORT4=%d KWFW_SA_CLIENT_PORT6=%d", &m_port4,
                         &m_port6) == 2;
    }

    // True once the peer listens and has printed its ports.
    bool ready() const { return m_ready; }
    int port4() const { return m_port4; }
    int port6() const { return m_port6; }

private:
    bool m_ready = false;
    int m_port4 = -1;
    int m_port6 = -1;
};

}  // namespace kwtest
