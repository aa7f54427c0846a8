/*
 * Computes SHA-1 digests: SHA1Init sets the five chaining words and zeroes the bit count,
 * SHA1Update buffers bytes and passes each full 64-byte block to SHA1Transform, and SHA1Final
 * feeds the padding and bit length back through SHA1Update, then reads the digest out big-endian.
 * The context carries all state between calls, so calls must come in that order.
 */
#include "crypto/SHA1.h"

#include <string.h>

#include <cstdint>
#include <cstring>

namespace {

inline uint32_t rotl(uint32_t v, int n)
{
    // Every call here passes 1, 5 or 30, so neither shift reaches 32.
    return (v << n) | (v >> (32 - n));
}

}  // namespace

void SHA1Init(SHA1_CTX* context)
{
    context->state[0] = 0x67452301u;
    context->state[1] = 0xEFCDAB89u;
    context->state[2] = 0x98BADCFEu;
    context->state[3] = 0x10325476u;
    context->state[4] = 0xC3D2E1F0u;
    context->count[0] = 0;
    context->count[1] = 0;
}

void SHA1Transform(unsigned int state[5], unsigned char block[64])
{
    uint32_t w[80];
    for (int t = 0; t < 16; ++t)
        w[t] = (uint32_t(block[4 * t]) << 24) | (uint32_t(block[4 * t + 1]) << 16) |
               (uint32_t(block[4 * t + 2]) << 8) | uint32_t(block[4 * t + 3]);
    for (int t = 16; t < 80; ++t)
        w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        uint32_t next = rotl(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    explicit_bzero(w, sizeof w);
}

void SHA1Update(SHA1_CTX* context, unsigned char* data, unsigned int length)
{
    if (length == 0)
        return;
    // Bytes already waiting in the buffer, read before the count grows.
    unsigned int used = (context->count[0] >> 3) & 63;
    uint32_t bits = length << 3;
    context->count[0] += bits;
    // Carry when the low word wraps; length >> 29 adds the bits that length << 3 shifted out.
    if (context->count[0] < bits)
        ++context->count[1];
    context->count[1] += length >> 29;

    unsigned int done = 0;
    // Example: used 10, length 100: 54 bytes complete the buffer, 46 are left and copied to its
    // start.
    if (used + length >= 64) {
        done = 64 - used;
        std::memcpy(context->buffer + used, data, done);
        SHA1Transform(context->state, context->buffer);
        for (; done + 64 <= length; done += 64)
            SHA1Transform(context->state, data + done);
        used = 0;
    }
    std::memcpy(context->buffer + used, data + done, length - done);
}

void SHA1Final(unsigned char digest[20], SHA1_CTX* context)
{
    unsigned char lengthBlock[8];
    // Taken before padding, which moves the count; high word first, big-endian.
    for (int i = 0; i < 8; ++i)
        lengthBlock[i] = static_cast<unsigned char>(context->count[i < 4 ? 1 : 0] >> ((3 - (i & 3)) * 8));
    unsigned char padding[64] = {0x80};
    unsigned int used = (context->count[0] >> 3) & 63;
    // Brings the buffer to 56 bytes: used 0 adds 56, used 60 adds 60 and spills into a second
    // block.
    SHA1Update(context, padding, used < 56 ? 56 - used : 120 - used);
    SHA1Update(context, lengthBlock, 8);
    for (int i = 0; i < 20; ++i)
        digest[i] = static_cast<unsigned char>(context->state[i >> 2] >> ((3 - (i & 3)) * 8));
    explicit_bzero(context, sizeof *context);
    explicit_bzero(lengthBlock, sizeof lengthBlock);
}
