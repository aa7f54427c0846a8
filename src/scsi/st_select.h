#pragma once
// Waiting for data on the client sockets of one exported disk. The data server keeps a data map
// on each disk (blocks 64 to 79): per slot the channel, the bytes available to it and the
// sequence number of the last message they answer, each followed by a copy, so that a reader
// needs no lock shared with the writer. One select thread per disk reads the map while requests
// are pending and wakes each waiting session whose bytes and sequence number have arrived.
#include <cstdint>
#include <string>

#include "base/KwMonitor.h"
#include "base/KwThread.h"

class UXScsiTarget;
class st_debug;
class st_data_logger;

// One waiting request; every socket embeds one. Fields other than the semaphore are read and
// written under the mask's lock while the request is registered.
struct select_desc {
    // Released once when the request is satisfied.
    KwSemaphore semaphore{0};
    uint32_t expected_bytes = 0;
    // The available bytes and sequence number last seen in the data map for the slot.
    uint32_t actual_bytes = 0;
    uint32_t expected_sequence = 0;
    uint32_t actual_sequence = 0;
    // The socket's channel: its index in the mask's slot table.
    uint32_t slot = 0;
    // 1 once the semaphore was released for this registration.
    uint32_t woken = 0;
    // The mask's poll generation when the request was registered: only a poll whose read began
    // later may wake it.
    uint64_t generation = 0;
};

// Bit of st_select_mask::status.
const uint32_t SELECT_MASK_VALID = 0x1;
// The data map: six arrays of 256 big-endian words in the first 6144 of its 8192 bytes.
const unsigned SELECT_MAP_SLOTS = 256;
const unsigned SELECT_MAP_BYTES = 8192;
const uint32_t SELECT_NO_SESSION = 0xDEADBEEF;

// One per listed disk. Construction opens the mask's own handle on the disk and starts the select
// thread; it throws nothing: a failure leaves the mask invalid (every poll then returns -107) and
// a SCSI failure stops the transport. Destruction stops the thread and waits until it has ended.
class st_select_mask {
public:
    st_select_mask(std::string disk, unsigned int slots);
    ~st_select_mask();
    st_select_mask(const st_select_mask&) = delete;
    st_select_mask& operator=(const st_select_mask&) = delete;

    // Registers request, waits at most timeout seconds for a poll to wake it and deregisters it.
    // 0 with *available the bytes seen and timedOut false, or -62 with 0 bytes and timedOut true.
    // At most one thread waits on one request at a time.
    char wait_for_data(select_desc* request, int timeout, unsigned long* available, bool& timedOut);
    // Put request into (take it out of) the slot table at its slot; 0. A slot outside the table
    // is logged and not registered, so that its wait times out.
    int add_to_select_mask(select_desc* request);
    int del_from_select_mask(select_desc* request);
    // One poll of the data map: 0, or -107 when the mask is not valid. A failed read makes the
    // mask invalid and stops the transport.
    int wake_sessions_with_data();
    // Tells the select thread to end and waits (at most 15 s) until it has; 0. A second call, and
    // a call from the select thread itself, return at once.
    int stop_select_thread();
    bool is_select_thread_active();
    // Returns once a request is pending or the thread is told to stop.
    void wait_for_pending_requests();
    // Dumps the six data loggers into the transport log: the last dump's result, 0 without them.
    int dump_data_map();

    // Tests only: the number of requests registered.
    unsigned pending_requests();
    uint32_t get_status() const { return __atomic_load_n(&status, __ATOMIC_ACQUIRE); }
    uint64_t get_generation();

    KwCriticalSection lock;
    UXScsiTarget* target = nullptr;
    select_desc** slot_table = nullptr;
    unsigned int slot_count;
    unsigned int pending = 0;
    std::string disk;
    int32_t thread_active = 0;
    int32_t thread_stopped = 0;
    uint32_t status = 0;
    st_debug* log = nullptr;
    uint64_t generation = 0;
    unsigned char* map_buffer = nullptr;
    unsigned char command_block[10] = {};
    unsigned char data_map_logging = 0;
    st_data_logger* loggers[6] = {};
    KwThread thread;
    KwMonitor monitor;

private:
    friend int st_select(void* mask);
    // Whether the select thread was started and has not yet ended; written under the monitor.
    bool thread_running = false;
    // The select thread's id while it runs, so that a stop from within it does not wait on itself.
    unsigned long thread_id = 0;
    // Records an entry of the data map for the request in its channel's slot and wakes the request
    // when it matches; whether it was woken. Called under the lock.
    bool offer(uint32_t channel, uint32_t bytes, uint32_t sequence);
    void invalidate() { __atomic_and_fetch(&status, ~SELECT_MASK_VALID, __ATOMIC_ACQ_REL); }
};

// The body of a select thread: polls mask (an st_select_mask*) while requests are pending, until
// told to stop; 0.
int st_select(void* mask);

// Stops every transport thread after a SCSI failure and stores occurrence as the module's
// SCSI-exception value, after which the socket layer refuses I/O until the last socket of the
// process is gone. Only the first call after a reset does anything.
void stop_all_threads(int occurrence);
