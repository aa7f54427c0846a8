#pragma once
// A 64-bit counter and a 32-bit flag word that several threads may share. Each object owns its
// own critical section (never shared, never copied) and runs every operation inside it; nothing
// here uses atomic processor instructions. The second operand of a two-operand operation is read
// without its lock and must not change meanwhile. Objects must outlive every use.
#include <cstdint>

class KwCriticalSectionH;

// Arithmetic wraps modulo 2^64.
class KwAtomicU64_t {
public:
    KwAtomicU64_t();
    KwAtomicU64_t(long long v);
    KwAtomicU64_t(const KwAtomicU64_t& other);
    ~KwAtomicU64_t();

    // Post-forms return the value before, pre-forms the value after.
    uint64_t operator++(int);
    uint64_t operator--(int);
    uint64_t operator++();
    uint64_t operator--();
    KwAtomicU64_t& operator=(const KwAtomicU64_t& other);
    KwAtomicU64_t& operator+=(const KwAtomicU64_t& other);
    KwAtomicU64_t& operator-=(const KwAtomicU64_t& other);
    KwAtomicU64_t& operator+=(long long v);
    KwAtomicU64_t& operator-=(long long v);
    uint64_t value();

private:
    // Adds delta under the lock; returns the value before.
    uint64_t add(uint64_t delta);

    KwCriticalSectionH* lock;
    uint64_t val;
};

// Bit n has the mask 1 << n, n from 0 to 31; other n name no bit (no change, result 0). Test
// results are the bit's mask, not 1.
class KwAtomicBitwiseOpts_t {
public:
    KwAtomicBitwiseOpts_t();
    KwAtomicBitwiseOpts_t(unsigned int v);
    KwAtomicBitwiseOpts_t(const KwAtomicBitwiseOpts_t& other);
    ~KwAtomicBitwiseOpts_t();

    // Copies the bits without taking either lock.
    KwAtomicBitwiseOpts_t& operator=(const KwAtomicBitwiseOpts_t& other);
    void set_bit(int n);
    void clear_bit(int n);
    int test_bit(int n);
    int test_and_set_bit(int n);
    int test_and_clear_bit(int n);

private:
    // Under the lock: sets the bits in setMask, clears those in clearMask; returns the old bits.
    uint32_t change(uint32_t setMask, uint32_t clearMask);

    KwCriticalSectionH* lock;
    uint32_t bits;
};
