#pragma once
// A socket's select descriptor and a disk's select mask. Stand-in: the data-waiting layer
// completes both (the mask's own handle, slot table, data-map poll and select thread).
#include <cstdint>
#include <string>

struct select_desc {
    uint64_t bytes_available = 0;
    uint64_t bytes_consumed = 0;
    uint32_t channel = 0;
    uint32_t wakeup_mark = 0;
};

// One per listed disk: which channel's sessions wait for data.
class st_select_mask {
public:
    st_select_mask(std::string disk, unsigned int slots) : disk(disk), slots(slots) {}

    std::string disk;
    unsigned int slots;
};
