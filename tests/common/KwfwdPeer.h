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

namespace kwtest {

class KwfwdPeer {
public:
    explicit KwfwdPeer(const std::vector<std::string>& options = {})
    {
        // Everything the child needs is made before fork(): it only duplicates and executes.
        std::string program = KWFWD_PEER_PATH;
        std::vector<std::string> copies(options);
        std::vector<char*> argv;
        argv.push_back(&program[0]);
        for (std::string& option : copies)
            argv.push_back(&option[0]);
        argv.push_back(nullptr);
        // Close-on-exec, so that no other child keeps the peer's input open.
        int input[2];
        int output[2];
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(input[0], STDIN_FILENO);
            dup2(output[1], STDOUT_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(input[0]);
        close(output[1]);
        m_stdin = input[1];
        FILE* out = fdopen(output[0], "r");
        if (out && fscanf(out, "KWFW_SA_CLIENT_PORT4=%d KWFW_SA_CLIENT_PORT6=%d", &m_port4, &m_port6) == 2)
            m_ready = true;
        if (out)
            fclose(out);
    }
    ~KwfwdPeer()
    {
        if (m_stdin >= 0)
            close(m_stdin);
        if (m_pid > 0) {
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
    }
    KwfwdPeer(const KwfwdPeer&) = delete;
    KwfwdPeer& operator=(const KwfwdPeer&) = delete;

    // True once the peer listens and has printed its ports.
    bool ready() const { return m_ready; }
    int port4() const { return m_port4; }
    int port6() const { return m_port6; }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    bool m_ready = false;
    int m_port4 = -1;
    int m_port6 = -1;
};

}  // namespace kwtest
