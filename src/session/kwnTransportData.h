#pragma once
// The two transport buffers of a message, header and data, each described by its capacity,
// block, valid length and whether this structure frees it. The session keeps the back-end's
// buffers unowned (they are lent) and its own scratch and padding blocks owned.
#include <cstdint>

// Which transfer transport buffers are sized for.
enum Operation_e { KWN_OP_SEND = 0, KWN_OP_RECEIVE = 1 };

struct kwnTransportPart {
    uint32_t capacity = 0;
    char* block = nullptr;
    uint32_t validLength = 0;
    bool owned = false;

    // Frees the block when owned, then describes no block.
    void release();
    // For an owned part: makes the block hold at least size bytes, kept when its capacity
    // suffices, else reallocated without throwing. False when that failed (no block then).
    bool reserve(uint32_t size);
};

struct kwnTransportData {
    kwnTransportData() = default;
    // Owned parts start owned with no block yet.
    kwnTransportData(bool headerOwned, bool dataOwned);
    // Frees the second part's block, then the first's, each only when owned.
    ~kwnTransportData();
    kwnTransportData(const kwnTransportData&) = delete;
    kwnTransportData& operator=(const kwnTransportData&) = delete;

    kwnTransportPart header;
    kwnTransportPart data;
};
