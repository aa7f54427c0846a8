#pragma once
// A ring of the last snapshots of a disk's per-slot counters, dumped into the transport log on
// demand. Everything is allocated when the logger is made, so that adding an entry is one bounded
// copy under a short lock.
//
// A logger of N entries of W 32-bit words holds at most N-1 entries: the head index names the
// slot before the oldest entry, the tail index the newest, and head equal to tail means empty.
// When its buffers cannot be allocated (or N is 0) the logger is never ready: add_entry and
// dump_entries return -28 and do nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/KwMonitor.h"

class st_debug;

class st_data_logger {
public:
    // State bits.
    static constexpr uint32_t STATE_READY = 0x1;
    static constexpr uint32_t STATE_ALLOC_FAILED = 0x2;

    // entries rows of width words each; keyName names a word's index in dump lines, valueName
    // its content.
    st_data_logger(unsigned entries, unsigned width, std::string keyName, std::string valueName);
    // Sizes, indices and names of other, fresh buffers and a copy of other's entries; a lock of
    // its own.
    st_data_logger(const st_data_logger& other);
    // As the copy constructor, after releasing this logger's buffers.
    st_data_logger& operator=(const st_data_logger& other);
    ~st_data_logger();

    // Allocates zeroed rows and sizes and points the logger at the process-wide transport log.
    // On allocation failure the logger is left not ready (bit 1 set, bit 0 clear).
    void init();
    // Copies every row's size and its used words from other (as far as this logger's sizes hold
    // them). Nothing is copied unless both loggers are ready.
    void copy(const st_data_logger& other);
    // The resource description that begins each dump line (the disk's name).
    void set_resource_desc(std::string description);
    // Records the first min(count, W) words of values as the newest entry, dropping the oldest
    // when the ring is full. 0, or -28 when not ready.
    int add_entry(unsigned int* values, unsigned int count);
    // Writes every word of every entry, oldest entry first, as one level-0 line
    // "[<resource>] [<key name>] [<index>] [<value name>] [<word>]" (index and word in %#x). An
    // empty entry writes nothing. 0, -2 when the ring is empty, -28 when not ready. Entries are
    // not shown half-written: the dump holds the lock that add_entry takes.
    int dump_entries();

    uint32_t get_state() const { return state; }

    // Tests only: how the buffers are allocated (null for a failure); the default is the nothrow
    // operator new.
    static void* (*allocate)(size_t bytes);

private:
    void release();
    void copyEntries(const st_data_logger& other);

    uint32_t num_entries;
    uint32_t entry_width;
    uint32_t head = 0;
    uint32_t tail = 0;
    st_debug* debug = nullptr;
    uint32_t** rows = nullptr;
    uint32_t* sizes = nullptr;
    uint32_t state = 0;
    std::string key_name;
    std::string value_name;
    std::string resource_desc;
    mutable KwCriticalSection lock;
};
