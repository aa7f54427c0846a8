#include "net/JyPollOne.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <climits>

namespace {

// What select() counts for each class (the kernel's own sets), and the events that ask for them.
constexpr short kReadEvents = POLLIN | POLLRDNORM | POLLRDBAND;
constexpr short kWriteEvents = POLLOUT | POLLWRNORM | POLLWRBAND;
constexpr short kExceptEvents = POLLPRI;
// Reported whatever was asked.
constexpr short kTrouble = POLLHUP | POLLERR;
constexpr int64_t kCenturyMs = int64_t{100} * 365 * 86400 * 1000;

short EventsFor(int wanted)
{
    short events = 0;
    if ((wanted & JY_POLL_READ) != 0)
        events |= kReadEvents;
    if ((wanted & JY_POLL_WRITE) != 0)
        events |= kWriteEvents;
    if ((wanted & JY_POLL_EXCEPT) != 0)
        events |= kExceptEvents;
    return events;
}

int ClassesOf(short revents, int wanted)
{
    int classes = 0;
    if ((revents & (kReadEvents | kTrouble)) != 0)
        classes |= JY_POLL_READ;
    if ((revents & (kWriteEvents | kTrouble)) != 0)
        classes |= JY_POLL_WRITE;
    if ((revents & kExceptEvents) != 0)
        classes |= JY_POLL_EXCEPT;
    return classes & wanted;
}

}  // namespace

int JyPollOneOrWake(KWSOCKET fd, int wanted, KWSOCKET wake, int64_t ms, int* ready)
{
    using Clock = std::chrono::steady_clock;
    if (ready != nullptr)
        *ready = 0;
    // poll() leaves a negative descriptor out of the wait: the call would sleep its whole time
    // and report a time-out for a descriptor that does not exist.
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    pollfd watch[2] = {{fd, EventsFor(wanted), 0}, {wake, kReadEvents, 0}};
    const nfds_t count = wake >= 0 ? 2 : 1;
    // poll() takes at most INT_MAX milliseconds at once: a longer wait goes on in steps until its
    // end. Beyond a century (and the clock's range) it is a wait without limit.
    if (ms > kCenturyMs)
        ms = -1;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
    int64_t left = ms;
    for (;;) {
        const int step = left < 0 ? -1 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
        watch[0].revents = 0;
        watch[1].revents = 0;
        const int rc = poll(watch, count, step);
        if (rc < 0)
            return -1;
        if (rc > 0) {
            if (((watch[0].revents | watch[1].revents) & POLLNVAL) != 0) {
                errno = EBADF;
                return -1;
            }
            if (watch[1].revents != 0)
                return 2;
            if (ready != nullptr)
                *ready = ClassesOf(watch[0].revents, wanted);
            return 1;
        }
        if (left <= INT_MAX)
            return 0;
        left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            return 0;
    }
}

int JyPollOne(KWSOCKET fd, int wanted, int64_t ms, int* ready)
{
    return JyPollOneOrWake(fd, wanted, -1, ms, ready);
}
