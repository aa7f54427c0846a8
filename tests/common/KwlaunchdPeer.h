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

namespace kwtest {

class KwlaunchdPeer {
public:
    explicit KwlaunchdPeer(const std::vector<std::string>& options)
    {
        // Everything the child needs is made before fork(): it only duplicates and executes.
        std::string program = KWLAUNCHD_PEER_PATH;
        std::vector<std::string> copies(options);
        std::vector<char*> argv;
        argv.push_back(&program[0]);
        for (std::string& option : copies)
            argv.push_back(&option[0]);
        argv.push_back(nullptr);
        // Close-on-exec, so that no other child keeps the peer's input open.
        int input[2];
        int output[2];
        if (pipe2(input, O_CLOEXEC) != 0)
            return;
        if (pipe2(output, O_CLOEXEC) != 0) {
            close(input[0]);
            close(input[1]);
            return;
        }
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
        char path[4096];
        if (out && fscanf(out, "KWLAUNCHD_SOCKET=%4095s", path) == 1) {
            m_socket = path;
            m_ready = true;
        }
        if (out)
            fclose(out);
        else
            close(output[0]);
    }
    ~KwlaunchdPeer()
    {
        if (m_stdin >= 0)
            close(m_stdin);
        if (m_pid > 0) {
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
    }
    KwlaunchdPeer(const KwlaunchdPeer&) = delete;
    KwlaunchdPeer& operator=(const KwlaunchdPeer&) = delete;

    // True once the peer listens and has printed its socket path.
    bool ready() const { return m_ready; }
    const std::string& socketPath() const { return m_socket; }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    bool m_ready = false;
    std::string m_socket;
};

}  // namespace kwtest
