#pragma once
// The calls through which the file locks reach the system, replaceable by tests (to count fcntl
// calls, to make them fail, to record the back-off sleeps). Internal to the library: like every
// symbol of it, they are not exported from the product.
#include <fcntl.h>

struct KwFileLockSeam {
    // fcntl with F_SETLK64 or F_SETLKW64; the default is the system's fcntl.
    static int (*fcntlLock)(int fd, int command, struct flock64* lock);
    // The pause between attempts of a lock with a time-out; the default sleeps.
    static void (*sleepMs)(int milliseconds);
};
