#pragma once
// The wait on one descriptor, for any descriptor number the process can open. A select() set holds
// only the descriptors below its size (and costs a set of that size per wait), so every wait on a
// single descriptor goes through here; the descriptor sets stay for waits on several at once.
#include <cstdint>

#include "net/KWSOCKET.h"

// The readiness classes of a wait, as select() has them: asked for, and reported.
enum JyPollClass : int {
    // Data to read, a connection to accept, the peer's end of sending, or a pending error.
    JY_POLL_READ = 1,
    // Room to write, a connect that finished, or a pending error.
    JY_POLL_WRITE = 2,
    // Urgent (out-of-band) data.
    JY_POLL_EXCEPT = 4,
};

// Waits until fd is ready in one of the classes of `wanted` (JyPollClass bits), at most ms
// milliseconds: 0 looks once without waiting, below 0 (or beyond a century) waits without limit.
// A hang-up counts as ready for reading and for writing (a socket that hung up never becomes
// writable; the next call on it reports what happened), an error likewise.
// Returns 1 when the descriptor is ready, *ready (when given) receiving the classes it is ready in
// among those wanted (none only when exceptions alone were wanted and the descriptor hung up or
// failed); 0 when the time ran out (*ready 0); -1 with errno set otherwise: EINTR when a signal
// interrupted the wait (not repeated, so the caller keeps its own policy), EBADF at once for a
// negative fd and when the kernel refuses the descriptor (what select() reports for a descriptor
// that is not open).
int JyPollOne(KWSOCKET fd, int wanted, int64_t ms, int* ready);

// JyPollOne that also ends as soon as wake is readable: the read end of a wake-up descriptor (an
// eventfd or a pipe) that another thread writes to call the waiter back; -1 for none. Returns 2
// then, *ready 0 and fd not looked at, and wake is left as it is (its owner drains it). A
// negative fd is EBADF at once, as for JyPollOne; a wake descriptor the kernel refuses is EBADF.
int JyPollOneOrWake(KWSOCKET fd, int wanted, KWSOCKET wake, int64_t ms, int* ready);
