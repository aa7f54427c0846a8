#pragma once
// Replaces the file lock's fcntl call and back-off sleep for one test: every fcntl call is
// recorded (and may be made to fail), every sleep is recorded (and may be skipped).
#include <cerrno>
#include <mutex>
#include <vector>

#include "base/KwFileLockSeam.h"

struct FcntlCall {
    int command;
    short type;
};

class FileLockSeams {
public:
    explicit FileLockSeams(bool realSleeps = true) : m_realSleeps(realSleeps)
    {
        s_current = this;
        m_fcntl = KwFileLockSeam::fcntlLock;
        m_sleep = KwFileLockSeam::sleepMs;
        KwFileLockSeam::fcntlLock = &Fcntl;
        KwFileLockSeam::sleepMs = &Sleep;
    }
    ~FileLockSeams()
    {
        KwFileLockSeam::fcntlLock = m_fcntl;
        KwFileLockSeam::sleepMs = m_sleep;
        s_current = nullptr;
    }
    FileLockSeams(const FileLockSeams&) = delete;
    FileLockSeams& operator=(const FileLockSeams&) = delete;

    std::vector<FcntlCall> calls()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_calls;
    }
    size_t count() { return calls().size(); }
    std::vector<int> sleeps()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_sleeps;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_calls.clear();
        m_sleeps.clear();
    }
    // From now on, fcntl calls of the given lock type (F_RDLCK, F_WRLCK, F_UNLCK; -1 any) fail
    // with err; 0 lets them through again.
    void failWith(int err, short type = -1)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_failErrno = err;
        m_failType = type;
    }

private:
    static int Fcntl(int fd, int command, struct flock64* lock)
    {
        FileLockSeams* self = s_current;
        int (*real)(int, int, struct flock64*) = self->m_fcntl;
        {
            std::lock_guard<std::mutex> guard(self->m_mutex);
            self->m_calls.push_back({command, lock->l_type});
            if (self->m_failErrno != 0 && (self->m_failType == -1 || self->m_failType == lock->l_type)) {
                errno = self->m_failErrno;
                return -1;
            }
        }
        return real(fd, command, lock);
    }
    static void Sleep(int milliseconds)
    {
        FileLockSeams* self = s_current;
        {
            std::lock_guard<std::mutex> guard(self->m_mutex);
            self->m_sleeps.push_back(milliseconds);
        }
        if (self->m_realSleeps)
            self->m_sleep(milliseconds);
    }

    static inline FileLockSeams* s_current = nullptr;
    bool m_realSleeps;
    int (*m_fcntl)(int, int, struct flock64*);
    void (*m_sleep)(int);
    std::mutex m_mutex;
    std::vector<FcntlCall> m_calls;
    std::vector<int> m_sleeps;
    int m_failErrno = 0;
    short m_failType = -1;
};
