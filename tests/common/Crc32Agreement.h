#pragma once
// Checks a CRC-32 register update against a reference update of the same register (the byte
// path) over the lengths, offsets and seeds where a faster path hands over to another: every
// length 0 to 300 at every start offset 0 to 15, and 1 MiB fed in random pieces, each from the
// seeds 0, 0xFFFFFFFF and a random one.
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace kwtest {

// Update and Reference: uint32_t (uint32_t seed, const unsigned char* data, size_t length).
template <typename Update, typename Reference>
void ExpectCrc32Agrees(Update update, Reference reference, uint32_t randomSeed)
{
    std::mt19937 rng(randomSeed);
    const uint32_t seeds[] = {0u, 0xFFFFFFFFu, static_cast<uint32_t>(rng())};
    std::vector<unsigned char> buffer(16 + 300);
    for (unsigned char& b : buffer)
        b = static_cast<unsigned char>(rng());
    for (uint32_t seed : seeds) {
        for (size_t offset = 0; offset < 16; ++offset) {
            for (size_t length = 0; length <= 300; ++length) {
                const unsigned char* data = buffer.data() + offset;
                ASSERT_EQ(update(seed, data, length), reference(seed, data, length))
                    << "seed " << seed << " offset " << offset << " length " << length;
            }
        }
    }

    std::vector<unsigned char> big(1u << 20);
    for (unsigned char& b : big)
        b = static_cast<unsigned char>(rng());
    for (uint32_t seed : seeds) {
        uint32_t expected = reference(seed, big.data(), big.size());
        uint32_t running = seed;
        for (size_t at = 0; at < big.size();) {
            // Mostly short pieces around the thresholds, now and then a long one.
            size_t n = rng() % 8 == 0 ? rng() % 70000 : rng() % 200;
            n = std::min(n, big.size() - at);
            running = update(running, big.data() + at, n);
            at += n;
        }
        EXPECT_EQ(running, expected) << "seed " << seed;
    }
}

}  // namespace kwtest
