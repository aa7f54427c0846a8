/*
 * Tests the 64-bit atomic counter and the atomic bit word by their results alone. For the counter:
 * carry across the 32-bit boundary, wrap-around at zero, the values returned by post- and
 * pre-increment, copies that keep separate values, and increments from several threads that all
 * land. For the bit word: test calls return the masked bit itself rather than 1, and bit numbers
 * outside 0..31 leave it unchanged.
 */
#include "base/KwAtomic.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kw_atomic_test {

TEST(KwAtomicU64, ArithmeticWrapsAndCarries)
{
    // Starting at 2^32 - 1, the post-increment returns the old value and carries into bit 32;
    // after the post-decrement, the pre-increment returns the new value, 0x100000000 again.
    KwAtomicU64_t counter(0xFFFFFFFFLL);
    EXPECT_EQ(counter++, 0xFFFFFFFFULL);
    EXPECT_EQ(counter.value(), 0x100000000ULL);
    EXPECT_EQ(counter--, 0x100000000ULL);
    EXPECT_EQ(++counter, 0x100000000ULL);

    KwAtomicU64_t zero;
    // The default value is 0, as the following ++ back to 0 shows, so decrementing wraps to all
    // ones.
    EXPECT_EQ(--zero, 0xFFFFFFFFFFFFFFFFULL);
    EXPECT_EQ(++zero, 0ULL);

    KwAtomicU64_t sum(5LL);
    sum += 10LL;
    sum -= 20LL;
    // 5 + 10 - 20 wraps to 2^64 - 5; adding 7 and taking 1 then carries back through zero to 1.
    EXPECT_EQ(sum.value(), static_cast<uint64_t>(-5LL));
    sum += KwAtomicU64_t(7LL);
    sum -= KwAtomicU64_t(1LL);
    EXPECT_EQ(sum.value(), 1ULL);
    sum = sum;
    EXPECT_EQ(sum.value(), 1ULL);
}

TEST(KwAtomicU64, CopiesAreIndependent)
{
    KwAtomicU64_t original(3LL);
    // After the copy's increment the original still reads 3; after the assignment the original
    // holds 4, and the copy's next increment to 5 does not reach it.
    KwAtomicU64_t copy(original);
    copy++;
    EXPECT_EQ(original.value(), 3ULL);
    EXPECT_EQ(copy.value(), 4ULL);
    original = copy;
    copy++;
    EXPECT_EQ(original.value(), 4ULL);
}

TEST(KwAtomicU64, ConcurrentIncrementsAreNotLost)
{
    KwAtomicU64_t counter;
    std::vector<std::thread> threads;
    // Four threads each adding 20000 reach 80000 only if no increment is lost to a race.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i)
                counter++;
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(counter.value(), 80000ULL);
}

TEST(KwAtomicBitwiseOpts, TestResultsAreTheMaskedBit)
{
    KwAtomicBitwiseOpts_t word;
    EXPECT_EQ(word.test_and_set_bit(31), 0);
    // The first call returned the old bit, 0; the second returns the mask 1 << 31, which is
    // negative as an int, hence the unsigned cast.
    EXPECT_EQ(static_cast<unsigned int>(word.test_and_set_bit(31)), 0x80000000U);
    word.set_bit(5);
    EXPECT_EQ(word.test_bit(5), 32);
    EXPECT_EQ(word.test_bit(4), 0);
    EXPECT_EQ(word.test_and_clear_bit(5), 32);
    EXPECT_EQ(word.test_and_clear_bit(5), 0);
    word.clear_bit(31);
    EXPECT_EQ(word.test_bit(31), 0);
    // Numbers outside 0..31 name no bit.
    word.set_bit(32);
    word.set_bit(-1);
    EXPECT_EQ(word.test_and_set_bit(40), 0);

    // 0x11 sets bits 0 and 4; clearing bit 0 in the copy leaves the original's bit 0, which still
    // tests as 1.
    KwAtomicBitwiseOpts_t initial(0x11U);
    KwAtomicBitwiseOpts_t copy(initial);
    copy.clear_bit(0);
    EXPECT_EQ(initial.test_bit(0), 1);
    EXPECT_EQ(copy.test_bit(4), 16);
    copy = word;
    EXPECT_EQ(copy.test_bit(4), 0);
}

}  // namespace kw_atomic_test
