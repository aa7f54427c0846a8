#pragma once
// The block compression of MD5 (RFC 1321): the four rounds of 16 steps over one block of sixteen
// 32-bit words, added into the four chaining words. How a block's bytes become words, and the
// padding around the message, belong to the digest that calls it.
#include <cstdint>

// The chaining words before the first block.
extern const uint32_t md5_initial_state[4];

void md5_block_transform(uint32_t abcd[4], const uint32_t words[16]);
