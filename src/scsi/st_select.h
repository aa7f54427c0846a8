#pragma once
// A socket's select descriptor. Stand-in: the data-waiting layer completes it.
#include <cstdint>

struct select_desc {
    uint64_t bytes_available = 0;
    uint64_t bytes_consumed = 0;
    uint32_t channel = 0;
    uint32_t wakeup_mark = 0;
};
