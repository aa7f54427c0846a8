#pragma once
// Runs a body on several threads that start it at once, as near as the machine allows, and returns
// when every one has finished: for the tests of what threads do to shared state at the same time.
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace kwtest {

inline void RunTogether(int threads, const std::function<void()>& body)
{
    std::atomic<int> ready{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&] {
            ++ready;
            while (ready < threads) {
            }
            body();
        });
    }
    for (std::thread& thread : running)
        thread.join();
}

}  // namespace kwtest
