#pragma once
// The clock of the send benchmark (KwFwClient::benchMarkSend), replaceable by tests so that its
// 6 and 10 seconds pass without being waited out.
#include <atomic>
#include <cstdint>

struct KwFwBenchSeam {
    typedef int64_t (*ClockFn)();
    // A monotonic clock in microseconds (kwfw_uclock by default). Every time limit of the benchmark
    // follows it, and its waits for the socket last at most 100 ms each, so that a faster clock
    // also shortens them.
    static std::atomic<ClockFn> now;
};
