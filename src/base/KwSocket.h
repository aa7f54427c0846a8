#pragma once
// Receiving, sending and waiting on a connected socket descriptor, and the names of the errno
// values of socket calls. State lives on the stack only: any thread may call any function.
//
// Results: 0 done, 1 bad arguments, 2 the peer closed the connection, 3 a failing system call
// (errno tells which). EINTR counts as a failure except where a function says otherwise.

class KwSocket {
public:
    // Marks the socket layer initialised (nothing else is needed on this platform); always true.
    static bool initSockets();
    // Receives exactly size bytes into buffer, or, with MSG_PEEK in flags, peeks once whatever
    // that call returns. 1 for fd <= 0, a null buffer or size 0; 2 when the peer closed first; 3
    // when a recv fails.
    static int receiveBytes(int fd, unsigned char* buffer, unsigned long size, int flags);
    // Sends all length bytes. 1 for fd <= 0, null data or length <= 0; 3 when a send fails. A
    // closed peer raises SIGPIPE unless the process ignores it.
    static int sendBytes(int fd, const unsigned char* data, long length);
    // Waits up to seconds + microseconds for fd to become readable and stores the number of
    // bytes queued in *count (0 after a time-out, which is a result of 0). 1 for fd <= 0 or a null
    // count; 2 when fd is readable with nothing queued (the peer closed); 3 when the wait or the
    // count fails. An interrupted wait goes on with the time left. Any descriptor value works.
    static int waitingBytes(int fd, unsigned long* count, int seconds, int microseconds);
};

// One row of the table of socket errno names.
struct KwSocketErrorMessage {
    int value;
    const char* name;
};

// The 42 errno values of socket calls with their names, then the row {0, null}. 11 is named
// "EWOULDBLOCK", not "EAGAIN".
extern const KwSocketErrorMessage socketErrorMessages[43];

// The name of the errno value from the table, or null when it has none.
const char* kwSock_getSocketErrorText(int value);
