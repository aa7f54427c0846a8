/*
 * Computes MD5 digests. md5_init loads the standard chaining words, md5_append counts bits and
 * sends each full 64-byte block through md5_process, which reads it as little-endian words for
 * md5_block_transform, and md5_finish appends padding and the bit length through md5_append before
 * writing the digest. A partial block waits in the context between calls. Each exported entry runs
 * its body through KwGuardVoidEntry under its own name.
 */
#include "crypto/md5.h"

#include <cstdint>

#include "crypto/md5_block.h"
#include "foundation/KwEntryGuard.h"
#include <cstring>

namespace {

// floor(|sin(i + 1)| * 2^32).
const uint32_t kSine[64] = {
    0xD76AA478u, 0xE8C7B756u, 0x242070DBu, 0xC1BDCEEEu,
    0xF57C0FAFu, 0x4787C62Au, 0xA8304613u, 0xFD469501u,
    0x698098D8u, 0x8B44F7AFu, 0xFFFF5BB1u, 0x895CD7BEu,
    0x6B901122u, 0xFD987193u, 0xA679438Eu, 0x49B40821u,
    0xF61E2562u, 0xC040B340u, 0x265E5A51u, 0xE9B6C7AAu,
    0xD62F105Du, 0x02441453u, 0xD8A1E681u, 0xE7D3FBC8u,
    0x21E1CDE6u, 0xC33707D6u, 0xF4D50D87u, 0x455A14EDu,
    0xA9E3E905u, 0xFCEFA3F8u, 0x676F02D9u, 0x8D2A4C8Au,
    0xFFFA3942u, 0x8771F681u, 0x6D9D6122u, 0xFDE5380Cu,
    0xA4BEEA44u, 0x4BDECFA9u, 0xF6BB4B60u, 0xBEBFBC70u,
    0x289B7EC6u, 0xEAA127FAu, 0xD4EF3085u, 0x04881D05u,
    0xD9D4D039u, 0xE6DB99E5u, 0x1FA27CF8u, 0xC4AC5665u,
    0xF4292244u, 0x432AFF97u, 0xAB9423A7u, 0xFC93A039u,
    0x655B59C3u, 0x8F0CCC92u, 0xFFEFF47Du, 0x85845DD1u,
    0x6FA87E4Fu, 0xFE2CE6E0u, 0xA3014314u, 0x4E0811A1u,
    0xF7537E82u, 0xBD3AF235u, 0x2AD7D2BBu, 0xEB86D391u,
};

// Left rotation of each round's step.
const int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Every shift in kShift lies between 4 and 23, so neither shift reaches 32.
inline uint32_t rotl(uint32_t v, int n)
{
    return (v << n) | (v >> (32 - n));
}

}  // namespace

const uint32_t md5_initial_state[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};

void md5_block_transform(uint32_t abcd[4], const uint32_t x[16])
{
    uint32_t a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];
    for (int i = 0; i < 64; ++i) {
        // Rounds 0 to 3 each cover 16 steps and pick their function, word order and shifts.
        int round = i / 16;
        uint32_t f;
        int word;
        switch (round) {
        case 0:
            f = (b & c) | (~b & d);
            word = i;
            break;
        case 1:
            f = (b & d) | (c & ~d);
            // Word order per round: step 16 reads word (5*16+1)&15 = 1, step 32 reads (3*32+5)&15
            // = 5, step 48 reads (7*48)&15 = 0.
            word = (5 * i + 1) & 15;
            break;
        case 2:
            f = b ^ c ^ d;
            word = (3 * i + 5) & 15;
            break;
        default:
            f = c ^ (b | ~d);
            word = (7 * i) & 15;
            break;
        }
        // The shift cycles through the round's four values by step, i & 3.
        uint32_t next = b + rotl(a + f + kSine[i] + x[word], kShift[round][i & 3]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    abcd[0] += a;
    abcd[1] += b;
    abcd[2] += c;
    abcd[3] += d;
}

namespace {

// Hashes one 64-byte block, read as little-endian words, into the chaining words.
void md5_process(md5_state_s* state, const unsigned char* block)
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = uint32_t(block[4 * i]) | (uint32_t(block[4 * i + 1]) << 8) | (uint32_t(block[4 * i + 2]) << 16) |
               (uint32_t(block[4 * i + 3]) << 24);
    md5_block_transform(state->abcd, x);
}

}  // namespace

void md5_init(md5_state_s* state)
{
    KwGuardVoidEntry("md5_init", [&] {
        state->count[0] = 0;
        state->count[1] = 0;
        for (int i = 0; i < 4; ++i)
            state->abcd[i] = md5_initial_state[i];
    });
}

void md5_append(md5_state_s* state, const unsigned char* data, int length)
{
    KwGuardVoidEntry("md5_append", [&] {
        if (length <= 0)
            return;
        unsigned int n = static_cast<unsigned int>(length);
        // Bytes already buffered, taken from the count before it grows.
        unsigned int used = (state->count[0] >> 3) & 63;
        uint32_t bits = n << 3;
        state->count[0] += bits;
        // Carry into the high word on wrap; n >> 29 adds the bits n << 3 lost.
        if (state->count[0] < bits)
            ++state->count[1];
        state->count[1] += n >> 29;

        if (used != 0) {
            unsigned int room = 64 - used;
            unsigned int part = n < room ? n : room;
            std::memcpy(state->buf + used, data, part);
            // Too few bytes to complete the block: they stay buffered until a later call.
            if (used + part < 64)
                return;
            md5_process(state, state->buf);
            data += part;
            n -= part;
        }
        // Whole blocks are hashed straight from the caller's data without copying.
        for (; n >= 64; n -= 64, data += 64)
            md5_process(state, data);
        if (n != 0)
            std::memcpy(state->buf, data, n);
    });
}

void md5_finish(md5_state_s* state, unsigned char digest[16])
{
    KwGuardVoidEntry("md5_finish", [&] {
        static const unsigned char padding[64] = {0x80};
        unsigned char lengthBlock[8];
        for (int i = 0; i < 8; ++i)
            lengthBlock[i] = static_cast<unsigned char>(state->count[i >> 2] >> ((i & 3) * 8));
        unsigned int used = (state->count[0] >> 3) & 63;
        // Pads until 56 bytes of a block are used: used 0 gives 56, used 55 gives 1, used 56 gives
        // 64, so the 8 length bytes always end a block.
        md5_append(state, padding, static_cast<int>(((55 - used) & 63) + 1));
        md5_append(state, lengthBlock, 8);
        // The context is not cleared afterwards; md5_init must run before it is used again.
        for (int i = 0; i < 16; ++i)
            digest[i] = static_cast<unsigned char>(state->abcd[i >> 2] >> ((i & 3) * 8));
    });
}
