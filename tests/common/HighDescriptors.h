#pragma once
// Descriptors beyond what a descriptor set of 8,192 holds, for the tests of waits on one
// descriptor: the soft limit of open files raised to what the hard limit allows, a socket of the
// test's own moved up, and, for a descriptor the code under test opens itself, every free
// descriptor below the floor taken so that the next one opened lands at or above it. Everything
// is undone when the object goes.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace kwtest {

// The descriptors this process has open, each with what it is open on (its link in /proc/self/fd:
// a path, "socket:[...]", "anon_inode:[eventfd]", ...). The listing's own descriptor is among them.
inline std::map<int, std::string> OpenDescriptorLinks()
{
    std::map<int, std::string> links;
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end; !error && entry != end;
         entry.increment(error)) {
        std::error_code unreadable;
        links[std::stoi(entry->path().filename().string())] =
            std::filesystem::read_symlink(entry->path(), unreadable).string();
    }
    return links;
}

// The descriptors of this process whose link begins with prefix ("socket:", "anon_inode:[eventfd]").
inline std::set<int> DescriptorsLinkedTo(const std::string& prefix)
{
    std::set<int> found;
    for (const auto& [fd, link] : OpenDescriptorLinks())
        if (link.rfind(prefix, 0) == 0)
            found.insert(fd);
    return found;
}

// Above the 8,192 descriptors of a set that was never grown.
constexpr int kHighDescriptor = 9000;

class HighDescriptors {
public:
    // Raises the soft limit of open files so that descriptors from floor on can be opened.
    explicit HighDescriptors(int floor = kHighDescriptor) : m_floor(floor)
    {
        if (getrlimit(RLIMIT_NOFILE, &m_saved) != 0) {
            m_whyNot = "the limit of open files cannot be read";
            return;
        }
        // Room for the floor and a few more that a test opens beside it.
        const rlim_t wanted = static_cast<rlim_t>(floor) + 64;
        if (m_saved.rlim_max != RLIM_INFINITY && m_saved.rlim_max < wanted) {
            m_whyNot = "the hard limit of open files (" + std::to_string(m_saved.rlim_max) + ") is below " +
                       std::to_string(wanted);
            return;
        }
        rlimit raised = m_saved;
        if (raised.rlim_cur == RLIM_INFINITY || raised.rlim_cur < wanted)
            raised.rlim_cur = wanted;
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            m_whyNot = "the soft limit of open files cannot be raised to " + std::to_string(wanted);
            return;
        }
        m_raised = true;
    }

    ~HighDescriptors()
    {
        ReleaseLowOnes();
        if (m_raised)
            setrlimit(RLIMIT_NOFILE, &m_saved);
    }

    HighDescriptors(const HighDescriptors&) = delete;
    HighDescriptors& operator=(const HighDescriptors&) = delete;

    // Empty when descriptors from the floor on can be opened; otherwise why not, for the skip.
    const std::string& WhyNot() const { return m_whyNot; }

    // fd moved to the lowest free descriptor at or above the floor (fd itself is closed); -1 when
    // it cannot be.
    int MoveUp(int fd) const
    {
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, m_floor);
        if (moved >= 0)
            close(fd);
        return moved;
    }

    // Takes every free descriptor below the floor, so that whatever opens a descriptor next gets
    // one at or above it, until ReleaseLowOnes. False when they cannot all be taken.
    bool TakeLowOnes()
    {
        const int source = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (source < 0)
            return false;
        for (;;) {
            const int taken = fcntl(source, F_DUPFD_CLOEXEC, 0);
            if (taken < 0) {
                close(source);
                return false;
            }
            if (taken >= m_floor) {
                close(taken);
                break;
            }
            m_low.push_back(taken);
        }
        // The source is below the floor too and stays taken with the rest.
        m_low.push_back(source);
        return true;
    }

    void ReleaseLowOnes()
    {
        for (const int fd : m_low)
            close(fd);
        m_low.clear();
    }

    // The descriptors of this process open on path.
    static std::vector<int> OpenOn(const std::string& path)
    {
        std::vector<int> found;
        for (const auto& [fd, link] : OpenDescriptorLinks())
            if (link == path)
                found.push_back(fd);
        return found;
    }

private:
    int m_floor;
    rlimit m_saved{};
    bool m_raised = false;
    std::string m_whyNot;
    std::vector<int> m_low;
};

}  // namespace kwtest
