#pragma once
#include <sys/select.h>

#include <cstddef>
#include <cstdint>

#include "foundation/CJyError.h"
#include "foundation/KwExport.h"
#include "net/KWSOCKET.h"

// A growable descriptor set. Descriptors 0-8191 live in the inline array; the first descriptor
// beyond that makes the set grow once, straight to its maximum, into a heap array. The bit layout
// is the platform's (descriptor n is bit n % 32 of 32-bit word n / 32), so the storage can be
// handed to select() for any descriptor below the capacity.
struct kwfdset {
    // The bit array in use: inline_bits, a heap array after growth, null after kwfdset_free or a
    // failed growth.
    uint32_t* storage;
    // Room for descriptors 0-8191. Aligned for select(), which reads and writes whole longs.
    alignas(8) uint32_t inline_bits[256];
    // Descriptors the storage holds: 8192 inline, the maximum after growth, 0 after kwfdset_free.
    uint32_t capacity;
    // The largest capacity this set may grow to, at least 8192.
    uint32_t maximum;
    // The highest descriptor in the set, -1 when it is empty.
    int32_t highest;
};

extern "C" {

// The process-wide maximum that sets take when they are initialised (8192 at load). Sets keep the
// maximum they were initialised with.
KW_EXPORT void kwfdset_maxsock_set(int n);
KW_EXPORT int kwfdset_maxsock_get(void);

// Makes set an empty inline set that may grow to the larger of maximum and 8192. 0, or -1 for a
// null set.
KW_EXPORT int kwfdset_alloc(int maximum, kwfdset* set);
// Releases a heap array and leaves the set without storage; kwfdset_alloc makes it usable again.
// A null set is ignored.
KW_EXPORT void kwfdset_free(kwfdset* set);
// Clears every descriptor; a null set or one without storage is ignored.
KW_EXPORT void kwfdset_zero(kwfdset* set);
// Adds fd (taken unsigned, so negative descriptors never fit): 0 added, -1 no room (also when the
// growth could not be allocated, which leaves the set without storage), -2 null set or no storage.
KW_EXPORT int kwfdset_set(int fd, kwfdset* set);
// 1 present, 0 absent, -1 fd not below the capacity, -2 null set or no storage.
KW_EXPORT int kwfdset_isset(int fd, kwfdset* set);
// Removes fd and lowers the highest descriptor when fd was it: 0, -1 fd not below the capacity,
// -2 null set or no storage.
KW_EXPORT int kwfdset_clr(int fd, kwfdset* set);
// The storage in the platform's layout (null for a null set).
KW_EXPORT fd_set* kwfdset_get_fdsetp(kwfdset* set);
// The highest descriptor, -1 for an empty or null set.
KW_EXPORT int kwfdset_get_maxfd(kwfdset* set);
// Copies src's descriptors, capacity and highest descriptor into dst, growing dst when its
// capacity is smaller. 0, or -1 when either set or storage is null, dst cannot grow to src's
// capacity, or the growth cannot be allocated.
KW_EXPORT int kwfdset_copy_fdset(kwfdset* dst, kwfdset* src);

}  // extern "C"

// A kwfdset as a copyable object that initialises itself on first use, with the process-wide
// maximum current at that moment. Belongs to one user at a time.
class JyFdset {
public:
    JyFdset();
    JyFdset(const JyFdset& src);
    JyFdset& operator=(const JyFdset& src);
    ~JyFdset();

    // (Re)makes the set empty with the current process-wide maximum. Win32 14 "Error allocating
    // fdset" on failure.
    CJyError init();
    // Makes this set a copy of src: same bits, capacity and highest descriptor; its maximum is
    // src's capacity when it had to be made anew. 0, or the kwfdset result of the failed step.
    int __copy(const JyFdset& src);

    void zero();
    // Win32 774 "Specified fd set is already full; Set size of %u" when fd does not fit, Win32 774
    // "Bad fdset pointer passed to 'set' routine" when the set has no storage.
    CJyError set(KWSOCKET fd);
    // Win32 774 "Specified fd is out of bounds of this fd set; Set size of %u" when fd is not
    // below the capacity, Win32 774 "Bad fdset pointer passed to 'clr' routine" without storage.
    CJyError clr(KWSOCKET fd);
    // As kwfdset_isset: any non-zero value counts as present.
    int is_set(KWSOCKET fd);
    fd_set* get_fdsetp();
    int get_maxfd();

    static void maxsock_set(int n);
    static int maxsock_get();

private:
    // Runs init when the set has not been initialised yet; the result of that init.
    CJyError EnsureInitialised();

    kwfdset m_set;
    bool m_initialised;
};

// Test seam: replaces the zero-filling allocator of grown arrays (calloc when null), so that tests
// can make a growth fail.
void kwfdset_SetAllocatorForTesting(void* (*allocate)(size_t count, size_t size));
