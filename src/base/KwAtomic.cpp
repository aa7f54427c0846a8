/*
 * Implements the locked counter and flag word: every operation goes through one private helper
 * (add or change) that holds the object's own critical section, stores the new value and returns
 * the old one. The public operators derive their results from that old value. Each constructor,
 * the copy constructor included, allocates a fresh lock, and the destructor deletes it.
 */
#include "base/KwAtomic.h"

#include "base/KwSync.h"

namespace {

// Shifting a 32-bit value by a negative count or by 32 or more is undefined, so such n give 0, and
// then set and clear change nothing and tests return 0; Mask(3) is 8, Mask(32) is 0.
uint32_t Mask(int n)
{
    return n >= 0 && n < 32 ? (1U << n) : 0U;
}

}  // namespace

KwAtomicU64_t::KwAtomicU64_t() : lock(new KwCriticalSectionH), val(0) {}

KwAtomicU64_t::KwAtomicU64_t(long long v) : lock(new KwCriticalSectionH), val(static_cast<uint64_t>(v)) {}

KwAtomicU64_t::KwAtomicU64_t(const KwAtomicU64_t& other) : lock(new KwCriticalSectionH), val(other.val) {}

KwAtomicU64_t::~KwAtomicU64_t()
{
    delete lock;
}

uint64_t KwAtomicU64_t::add(uint64_t delta)
{
    KwCriticalSectionHold hold(lock);
    uint64_t before = val;
    val = before + delta;
    return before;
}

uint64_t KwAtomicU64_t::operator++(int)
{
    return add(1);
}

uint64_t KwAtomicU64_t::operator--(int)
{
    // Adding all ones subtracts 1 modulo 2^64: from 0 the value wraps to 2^64 - 1, and 0 is
    // returned.
    return add(~uint64_t(0));
}

uint64_t KwAtomicU64_t::operator++()
{
    // add returns the value before, so the pre-forms adjust it: from 5, ++ stores 6 and returns 6.
    return add(1) + 1;
}

uint64_t KwAtomicU64_t::operator--()
{
    return add(~uint64_t(0)) - 1;
}

KwAtomicU64_t& KwAtomicU64_t::operator=(const KwAtomicU64_t& other)
{
    if (this == &other)
        return *this;
    KwCriticalSectionHold hold(lock);
    val = other.val;
    return *this;
}

KwAtomicU64_t& KwAtomicU64_t::operator+=(const KwAtomicU64_t& other)
{
    add(other.val);
    return *this;
}

KwAtomicU64_t& KwAtomicU64_t::operator-=(const KwAtomicU64_t& other)
{
    // The unsigned negation turns the addition into a subtraction modulo 2^64.
    add(0 - other.val);
    return *this;
}

KwAtomicU64_t& KwAtomicU64_t::operator+=(long long v)
{
    add(static_cast<uint64_t>(v));
    return *this;
}

KwAtomicU64_t& KwAtomicU64_t::operator-=(long long v)
{
    add(0 - static_cast<uint64_t>(v));
    return *this;
}

uint64_t KwAtomicU64_t::value()
{
    KwCriticalSectionHold hold(lock);
    return val;
}

KwAtomicBitwiseOpts_t::KwAtomicBitwiseOpts_t() : lock(new KwCriticalSectionH), bits(0) {}

KwAtomicBitwiseOpts_t::KwAtomicBitwiseOpts_t(unsigned int v) : lock(new KwCriticalSectionH), bits(v) {}

KwAtomicBitwiseOpts_t::KwAtomicBitwiseOpts_t(const KwAtomicBitwiseOpts_t& other)
    : lock(new KwCriticalSectionH), bits(other.bits)
{
}

KwAtomicBitwiseOpts_t::~KwAtomicBitwiseOpts_t()
{
    bits = 0;
    delete lock;
}

KwAtomicBitwiseOpts_t& KwAtomicBitwiseOpts_t::operator=(const KwAtomicBitwiseOpts_t& other)
{
    bits = other.bits;
    return *this;
}

uint32_t KwAtomicBitwiseOpts_t::change(uint32_t setMask, uint32_t clearMask)
{
    KwCriticalSectionHold hold(lock);
    uint32_t before = bits;
    bits = (before | setMask) & ~clearMask;
    return before;
}

void KwAtomicBitwiseOpts_t::set_bit(int n)
{
    change(Mask(n), 0);
}

void KwAtomicBitwiseOpts_t::clear_bit(int n)
{
    change(0, Mask(n));
}

int KwAtomicBitwiseOpts_t::test_bit(int n)
{
    // change(0, 0) reads the bits under the lock without altering them.
    return static_cast<int>(change(0, 0) & Mask(n));
}

int KwAtomicBitwiseOpts_t::test_and_set_bit(int n)
{
    return static_cast<int>(change(Mask(n), 0) & Mask(n));
}

int KwAtomicBitwiseOpts_t::test_and_clear_bit(int n)
{
    return static_cast<int>(change(0, Mask(n)) & Mask(n));
}
