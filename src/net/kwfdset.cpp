/*
 * A descriptor bit set laid out as select()'s fd_set. Each set starts on an inline array for
 * descriptors below 8192 and may grow once, on demand, to a heap array covering its maximum.
 * Setting tracks the highest present descriptor, and clearing rescans downward for it.
 * kwfdset_alloc must run before any other call and kwfdset_free last; set, isset and clr answer -2
 * for a set without storage and -1 for a descriptor out of range.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "foundation/KwEntryGuard.h"
#include "net/JyFdset.h"

namespace {

// A set never holds less than this: a maximum below it is raised to it, and growth happens only
// for larger maximums.
const uint32_t kInlineCapacity = 8192;

// Written at start-up and read by every set that initialises itself afterwards.
std::atomic<int32_t> __max_sock_count{8192};

// A test allocator that Grow uses in place of calloc when one is set; it takes the same count and
// element size.
std::atomic<void* (*)(size_t, size_t)> s_allocate{nullptr};

// Bytes of the bit array that hold a capacity's descriptors.
size_t BytesFor(uint32_t capacity)
{
    // Whole 32-bit words: capacity 8192 gives 1024 bytes, and capacity 33 gives 8.
    return (static_cast<size_t>(capacity) + 31) / 32 * 4;
}

// Grows the inline array once to the set's maximum. The kernel's select() copies the set in and
// back in whole 64-bit words, so the heap array is rounded up to 64 bits: a maximum of an odd
// number of 32-bit words would otherwise be written past its end. A failed allocation leaves the
// set without storage.
bool Grow(kwfdset* set)
{
    // A maximum of 10000 needs 313 32-bit words, an odd count; rounding to 157 64-bit words
    // allocates 1256 bytes instead of 1252.
    size_t words64 = (static_cast<size_t>(set->maximum) + 63) / 64;
    void* (*allocate)(size_t, size_t) = s_allocate.load();
    void* array = allocate ? allocate(words64, 8) : calloc(words64, 8);
    if (array == nullptr) {
        set->storage = nullptr;
        return false;
    }
    memcpy(array, set->inline_bits, sizeof(set->inline_bits));
    set->storage = static_cast<uint32_t*>(array);
    set->capacity = set->maximum;
    return true;
}

bool IsHeapArray(const kwfdset* set)
{
    return set->storage != nullptr && set->storage != set->inline_bits;
}

bool Present(const kwfdset* set, uint32_t fd)
{
    return (set->storage[fd / 32] >> (fd % 32)) & 1u;
}

// The highest present descriptor below limit, -1 when there is none.
int32_t HighestBelow(const kwfdset* set, uint32_t limit)
{
    if (limit == 0)
        return -1;
    uint32_t word = (limit - 1) / 32;
    // Bits of the first word at or above limit are not candidates.
    uint32_t keep = (limit % 32 == 0) ? 0xFFFFFFFFu : ((1u << (limit % 32)) - 1);
    uint32_t bits = set->storage[word] & keep;
    for (;;) {
        if (bits != 0)
            return static_cast<int32_t>(word * 32 + 31 - __builtin_clz(bits));
        if (word == 0)
            return -1;
        --word;
        bits = set->storage[word];
    }
}

}  // namespace

void kwfdset_SetAllocatorForTesting(void* (*allocate)(size_t, size_t))
{
    s_allocate.store(allocate);
}

extern "C" {

void kwfdset_maxsock_set(int n)
{
    KwGuardVoidEntry("kwfdset_maxsock_set", [&] {
        __max_sock_count.store(n);
    });
}

int kwfdset_maxsock_get(void)
{
    return KwGuardEntry("kwfdset_maxsock_get", -1, [&]() -> int {
        return __max_sock_count.load();
    });
}

int kwfdset_alloc(int maximum, kwfdset* set)
{
    return KwGuardEntry("kwfdset_alloc", -1, [&]() -> int {
        if (set == nullptr)
            return -1;
        memset(set, 0, sizeof(*set));
        set->storage = set->inline_bits;
        set->capacity = kInlineCapacity;
        // A maximum of 8192 or less, including a negative one, keeps the set on its inline array
        // for good.
        set->maximum = maximum > static_cast<int>(kInlineCapacity) ? static_cast<uint32_t>(maximum) : kInlineCapacity;
        set->highest = -1;
        return 0;
    });
}

void kwfdset_free(kwfdset* set)
{
    KwGuardVoidEntry("kwfdset_free", [&] {
        if (set == nullptr)
            return;
        // Only a grown array is freed; afterwards storage is null, so later calls answer -2 or do
        // nothing until alloc runs again.
        if (IsHeapArray(set))
            free(set->storage);
        set->storage = nullptr;
        set->capacity = 0;
        set->highest = -1;
    });
}

void kwfdset_zero(kwfdset* set)
{
    KwGuardVoidEntry("kwfdset_zero", [&] {
        if (set == nullptr || set->storage == nullptr)
            return;
        memset(set->storage, 0, BytesFor(set->capacity));
        set->highest = -1;
    });
}

int kwfdset_set(int fd, kwfdset* set)
{
    return KwGuardEntry("kwfdset_set", -1, [&]() -> int {
        if (set == nullptr || set->storage == nullptr)
            return -2;
        uint32_t ufd = static_cast<uint32_t>(fd);
        // A negative fd becomes a huge unsigned value here and is rejected as out of range.
        if (ufd >= set->capacity) {
            // Growth happens at most once, straight to the maximum; a set already on the heap, or
            // whose maximum is its inline capacity, cannot take a larger descriptor.
            if (IsHeapArray(set) || set->capacity == set->maximum)
                return -1;
            if (!Grow(set))
                return -1;
            if (ufd >= set->capacity)
                return -1;
        }
        set->storage[ufd / 32] |= 1u << (ufd % 32);
        if (set->highest < 0 || fd > set->highest)
            set->highest = fd;
        return 0;
    });
}

int kwfdset_isset(int fd, kwfdset* set)
{
    return KwGuardEntry("kwfdset_isset", -1, [&]() -> int {
        if (set == nullptr || set->storage == nullptr)
            return -2;
        uint32_t ufd = static_cast<uint32_t>(fd);
        if (ufd >= set->capacity)
            return -1;
        return Present(set, ufd) ? 1 : 0;
    });
}

int kwfdset_clr(int fd, kwfdset* set)
{
    return KwGuardEntry("kwfdset_clr", -1, [&]() -> int {
        // Reusing isset passes its -2 and -1 answers through, so only an in-range descriptor is
        // cleared.
        int check = kwfdset_isset(fd, set);
        if (check < 0)
            return check;
        uint32_t ufd = static_cast<uint32_t>(fd);
        set->storage[ufd / 32] &= ~(1u << (ufd % 32));
        // Only removing the highest descriptor needs a scan, downward from just below it.
        if (fd == set->highest)
            set->highest = HighestBelow(set, ufd);
        return 0;
    });
}

fd_set* kwfdset_get_fdsetp(kwfdset* set)
{
    return KwGuardEntry("kwfdset_get_fdsetp", nullptr, [&]() -> fd_set* {
        if (set == nullptr)
            return nullptr;
        return reinterpret_cast<fd_set*>(set->storage);
    });
}

int kwfdset_get_maxfd(kwfdset* set)
{
    return KwGuardEntry("kwfdset_get_maxfd", -1, [&]() -> int {
        if (set == nullptr)
            return -1;
        return set->highest;
    });
}

int kwfdset_copy_fdset(kwfdset* dst, kwfdset* src)
{
    return KwGuardEntry("kwfdset_copy_fdset", -1, [&]() -> int {
        if (src == nullptr || dst == nullptr || src->storage == nullptr || dst->storage == nullptr)
            return -1;
        // dst must be able to reach src's capacity, growing its inline array once if needed; dst
        // then takes src's bits, highest descriptor and capacity.
        if (dst->maximum < src->capacity)
            return -1;
        if (dst->capacity < src->capacity) {
            if (IsHeapArray(dst) || dst->capacity >= dst->maximum)
                return -1;
            if (!Grow(dst))
                return -1;
        }
        memcpy(dst->storage, src->storage, BytesFor(src->capacity));
        dst->highest = src->highest;
        dst->capacity = src->capacity;
        return 0;
    });
}

}  // extern "C"
