/*
 * Keeps the last values logged for one resource in a fixed ring of rows and writes them to the
 * debug log on request. Each row holds up to entry_width 32-bit values, with its count in sizes.
 * init allocates the ring and sets STATE_READY; add_entry and dump_entries return kNotReady until
 * it has. Under lock, tail indexes the newest row and head the slot before the oldest, so head
 * equal to tail means empty.
 */
#include "scsi/st_data_logger.h"

#include <cstring>
#include <new>
#include <utility>

#include "scsi/st_debug.h"

namespace {

const int kNotReady = -28;
const int kEmpty = -2;

void* AllocateNothrow(size_t bytes)
{
    return ::operator new(bytes, std::nothrow);
}

// count elements of size bytes, zeroed; null when the size overflows or allocation fails.
void* AllocateZeroed(size_t count, size_t size)
{
    // Example: on 64 bits, count 2^62 with size 8 would wrap to 0 bytes, so null is returned
    // instead.
    if (size != 0 && count > SIZE_MAX / size)
        return nullptr;
    void* block = st_data_logger::allocate(count * size);
    if (block != nullptr)
        memset(block, 0, count * size);
    return block;
}

}  // namespace

// Allocations go through this pointer, which by default uses new without throwing. A failure gives
// null, which init turns into STATE_ALLOC_FAILED rather than an exception.
void* (*st_data_logger::allocate)(size_t bytes) = AllocateNothrow;

st_data_logger::st_data_logger(unsigned entries, unsigned width, std::string keyName, std::string valueName)
    : num_entries(entries), entry_width(width), key_name(std::move(keyName)), value_name(std::move(valueName))
{
    init();
}

st_data_logger::st_data_logger(const st_data_logger& other)
    : num_entries(other.num_entries), entry_width(other.entry_width)
{
    KwCriticalSectionLock hold(&other.lock);
    key_name = other.key_name;
    value_name = other.value_name;
    resource_desc = other.resource_desc;
    init();
    copyEntries(other);
}

st_data_logger& st_data_logger::operator=(const st_data_logger& other)
{
    if (this == &other)
        return *this;
    KwCriticalSectionLock hold(&other.lock);
    KwCriticalSectionLock own(&lock);
    release();
    num_entries = other.num_entries;
    entry_width = other.entry_width;
    key_name = other.key_name;
    value_name = other.value_name;
    resource_desc = other.resource_desc;
    init();
    copyEntries(other);
    return *this;
}

st_data_logger::~st_data_logger()
{
    release();
}

void st_data_logger::release()
{
    if (rows != nullptr) {
        // Rows are freed before the array that holds them. After a partial init, the rows never
        // allocated are still zeroed to null, which delete ignores.
        for (uint32_t i = 0; i < num_entries; ++i)
            ::operator delete(rows[i]);
        ::operator delete(rows);
    }
    ::operator delete(sizes);
    rows = nullptr;
    sizes = nullptr;
    // A state of 0 makes add_entry and dump_entries refuse until init runs again.
    state = 0;
}

void st_data_logger::init()
{
    KwCriticalSectionLock hold(&lock);
    release();
    head = 0;
    tail = 0;
    // A ring without a slot could never hold or index anything.
    bool ok = num_entries != 0;
    if (ok)
        rows = static_cast<uint32_t**>(AllocateZeroed(num_entries, sizeof(uint32_t*)));
    ok = ok && rows != nullptr;
    for (uint32_t i = 0; ok && i < num_entries; ++i) {
        rows[i] = static_cast<uint32_t*>(AllocateZeroed(entry_width, sizeof(uint32_t)));
        ok = rows[i] != nullptr;
    }
    if (ok)
        sizes = static_cast<uint32_t*>(AllocateZeroed(num_entries, sizeof(uint32_t)));
    ok = ok && sizes != nullptr;
    // Any failed allocation frees everything made so far, so a logger is either fully allocated or
    // holds nothing.
    if (!ok) {
        release();
        state = STATE_ALLOC_FAILED;
        return;
    }
    debug = st_debug::Instance();
    state = STATE_READY;
}

void st_data_logger::copy(const st_data_logger& other)
{
    if (this == &other)
        return;
    KwCriticalSectionLock hold(&other.lock);
    KwCriticalSectionLock own(&lock);
    if ((state & STATE_READY) == 0 || (other.state & STATE_READY) == 0)
        return;
    // Only the smaller number of rows is copied, and each row is cut to this logger's width. head
    // and tail are not touched here.
    const uint32_t entries = num_entries < other.num_entries ? num_entries : other.num_entries;
    for (uint32_t i = 0; i < entries; ++i) {
        uint32_t size = other.sizes[i];
        if (size > entry_width)
            size = entry_width;
        memcpy(rows[i], other.rows[i], size * sizeof(uint32_t));
        sizes[i] = size;
    }
}

// The copy constructor and assignment: the indices go with the entries they index.
void st_data_logger::copyEntries(const st_data_logger& other)
{
    if ((state & STATE_READY) == 0)
        return;
    head = other.head;
    tail = other.tail;
    copy(other);
}

void st_data_logger::set_resource_desc(std::string description)
{
    KwCriticalSectionLock hold(&lock);
    resource_desc = std::move(description);
}

int st_data_logger::add_entry(unsigned int* values, unsigned int count)
{
    if ((state & STATE_READY) == 0)
        return kNotReady;
    KwCriticalSectionLock hold(&lock);
    // tail moves first, so it always indexes the newest row; when it reaches head, the oldest row
    // is dropped. Example with 3 slots: starting from head 0 and tail 0, three adds leave tail 0
    // and head 1. The ring therefore holds num_entries minus one rows.
    tail = (tail + 1) % num_entries;
    if (head == tail)
        head = (head + 1) % num_entries;
    // Values beyond entry_width are dropped; a count of 0 stores an empty row.
    if (count > entry_width)
        count = entry_width;
    if (count != 0)
        memcpy(rows[tail], values, count * sizeof(uint32_t));
    sizes[tail] = count;
    return 0;
}

int st_data_logger::dump_entries()
{
    if ((state & STATE_READY) == 0)
        return kNotReady;
    KwCriticalSectionLock hold(&lock);
    if (head == tail)
        return kEmpty;
    // The walk starts one past head and ends at tail, oldest first. With head 1 and tail 0 in 3
    // slots it logs row 2, then row 0, one line per value with its index.
    uint32_t i = head;
    do {
        i = (i + 1) % num_entries;
        for (uint32_t k = 0; k < sizes[i]; ++k)
            debug->logMessage("st_data_logger::dump_entries", 0, "[%s] [%s] [%#x] [%s] [%#x]", resource_desc.c_str(),
                              key_name.c_str(), k, value_name.c_str(), rows[i][k]);
    } while (i != tail);
    return 0;
}
