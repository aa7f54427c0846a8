#pragma once
// Runs a piece of a test in a forked child with namespaces of its own (a network namespace with
// devices the test makes, a mount namespace with files bound over system files), so that the
// machine's own interfaces and files are never touched and nothing outlives the child. Where the
// machine refuses a namespace, a device or a mount, the child reports why and the test skips.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/ChildRun.h"
#include "common/ChildWait.h"
#include "common/ForkSafety.h"
#include "common/TempFolder.h"

struct IsolatedResult {
    // Set when the machine refused what the child needed; reason says what.
    bool skipped = false;
    // Set when the child ended without a report (it crashed); reason says how.
    bool failed = false;
    std::string reason;
    // What the body returned.
    std::string output;
};

// Runs command through the shell; its output (both streams) when it fails, else "".
inline std::string RunCommand(const std::string& command)
{
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return "cannot run: " + command;
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr)
        output += buffer;
    int status = pclose(pipe);
    if (status == 0)
        return "";
    return "'" + command + "' failed: " + output;
}

// Binds file over target in the child's own mount namespace; "" or why it failed.
inline std::string BindOver(const std::string& file, const std::string& target)
{
    if (mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return "cannot bind " + file + " over " + target + ": " + strerror(errno);
    return "";
}

// In the child: binds hosts over /etc/hosts and resolver over /etc/resolv.conf, so that names
// resolve from the test's own list and no lookup leaves the namespace, then runs commands in
// order. "" or why the machine refused the first step that failed.
inline std::string BindResolverFilesAndRun(const std::string& hosts, const std::string& resolver,
                                           const std::vector<std::string>& commands)
{
    std::string refused = BindOver(hosts, "/etc/hosts");
    if (refused.empty())
        refused = BindOver(resolver, "/etc/resolv.conf");
    for (const std::string& command : commands) {
        if (refused.empty())
            refused = RunCommand(command);
    }
    return refused;
}

// In a child: unshare the namespaces of flags (CLONE_NEWNET, CLONE_NEWNS), run setup (it returns
// "" or why the machine refused it), then body; its result comes back as output. The child runs
// C++ code, so it is forked only in a case that runs in a fresh process of its own
// (KW_CASE_IN_FRESH_PROCESS()) while no other thread runs (the result failed, saying why,
// otherwise). A child that has not ended by the case's deadline is shown, killed and reaped, and
// the case fails naming it.
inline IsolatedResult RunIsolated(int flags, const std::function<std::string()>& setup,
                                  const std::function<std::string()>& body)
{
    IsolatedResult result;
    const std::string refused = kwtest::WhyNotForkNow();
    if (!refused.empty()) {
        result.failed = true;
        result.reason = "no child is forked: " + refused;
        return result;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        result.skipped = true;
        result.reason = std::string("pipe: ") + strerror(errno);
        return result;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        result.skipped = true;
        result.reason = std::string("fork: ") + strerror(errno);
        return result;
    }
    if (pid == 0) {
        close(fds[0]);
        std::string message;
        char kind = 'S';
        if (unshare(flags) != 0) {
            message = std::string("unshare refused: ") + strerror(errno);
        } else if ((flags & CLONE_NEWNS) != 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            message = std::string("cannot make mounts private: ") + strerror(errno);
        } else if (!(message = setup()).empty()) {
            // message says why
        } else {
            kind = 'O';
            message = body();
        }
        std::string packet = kind + message;
        const char* p = packet.data();
        size_t left = packet.size();
        while (left > 0) {
            ssize_t n = write(fds[1], p, left);
            if (n <= 0)
                break;
            p += n;
            left -= static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string packet;
    const bool read = kwtest::ReadFromChildWithin(fds[0], &packet, pid, "the isolated child");
    close(fds[0]);
    int status = 0;
    if (!read || !kwtest::ReapWithin(pid, &status, "the isolated child")) {
        result.failed = true;
        result.reason = "the isolated child did not end by the case's deadline";
        return result;
    }
    if (packet.empty()) {
        result.failed = true;
        result.reason = "the child ended without a report, wait status " + std::to_string(status);
        return result;
    }
    result.skipped = packet[0] == 'S';
    (result.skipped ? result.reason : result.output) = packet.substr(1);
    return result;
}

// Splits text at newlines; a final newline gives no empty item.
inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Fails the test when the child crashed, skips it when the machine refused the isolation.
#define KW_REQUIRE_ISOLATED(result)              \
    do {                                         \
        if ((result).failed)                     \
            FAIL() << (result).reason;           \
        if ((result).skipped)                    \
            GTEST_SKIP() << (result).reason;     \
    } while (0)

// Runs body in a child with a network of its own (loopback only, up) where names resolve only
// from hostsText, the child's /etc/hosts, and no resolver is asked.
inline IsolatedResult RunWithOwnHosts(const std::string& hostsText, const std::function<std::string()>& body)
{
    kwtest::TempFolder folder;
    const std::string hosts = folder.path() + "/hosts";
    const std::string resolver = folder.path() + "/resolv.conf";
    std::ofstream(hosts) << hostsText;
    std::ofstream(resolver) << "";
    return RunIsolated(
        CLONE_NEWNET | CLONE_NEWNS,
        [hosts, resolver] { return BindResolverFilesAndRun(hosts, resolver, {"ip link set lo up"}); }, body);
}
