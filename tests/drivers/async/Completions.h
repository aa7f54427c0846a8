#pragma once
// The completions a driver routed, kept for the test thread: a router that tests hand to
// AsyncDriver (directly or through their own routing) and bounded waits for them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "drivers/async/AsyncDriver.h"

namespace asyncdriver {

class Completions {
public:
    // Keeps completion; called on the driver's thread.
    void operator()(Completion& completion) { Add(completion); }
    void Add(Completion& completion)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_done.push_back(completion);
        m_changed.notify_all();
    }
    // Waits up to seconds for the count-th completion; true when it has arrived.
    bool Arrived(size_t count, int seconds)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return m_done.size() >= count; });
    }
    // Waits (bounded by the driver's life) for the count-th completion and returns it; a
    // completion that never came fails the test and is returned empty.
    Completion Wait(size_t count)
    {
        const bool arrived = Arrived(count, kDriverBound);
        EXPECT_TRUE(arrived) << "no completion " << count;
        std::lock_guard<std::mutex> guard(m_mutex);
        return arrived ? m_done[count - 1] : Completion();
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_done.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Completion> m_done;
};

}  // namespace asyncdriver
