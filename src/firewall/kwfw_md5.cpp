#include "firewall/kwfw_md5.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "base/KwMonitor.h"
#include "crypto/KwcKeySettings.h"
#include "crypto/kw_crc32.h"
#include "crypto/md5_block.h"
#include "firewall/KwFwRegistry.h"
#include "firewall/KwFwUtils.h"
#include "foundation/KwException.h"

struct kwfw_md5_ctx {
    uint32_t state[4];
    uint64_t count;          // bytes fed since the start or the last padding
    unsigned char block[64]; // the partial block
    uint32_t waiting;        // bytes of it in use
};

void* (*KwFwMd5Seam::allocate)(std::size_t size) = &malloc;

namespace {

void ResetContext(kwfw_md5_ctx* ctx)
{
    memcpy(ctx->state, md5_initial_state, sizeof ctx->state);
    ctx->count = 0;
    ctx->waiting = 0;
}

// Compresses one block, read as big-endian words.
void CompressBlock(kwfw_md5_ctx* ctx, const unsigned char* block)
{
    uint32_t words[16];
    for (int i = 0; i < 16; ++i)
        words[i] = (uint32_t(block[4 * i]) << 24) | (uint32_t(block[4 * i + 1]) << 16) |
                   (uint32_t(block[4 * i + 2]) << 8) | uint32_t(block[4 * i + 3]);
    md5_block_transform(ctx->state, words);
}

} // namespace

kwfw_md5_ctx* kwfw_md5_init()
{
    kwfw_md5_ctx* ctx = static_cast<kwfw_md5_ctx*>(KwFwMd5Seam::allocate(sizeof(kwfw_md5_ctx)));
    if (ctx)
        ResetContext(ctx);
    return ctx;
}

void kwfw_md5_update(kwfw_md5_ctx* ctx, const void* bytes, unsigned int length)
{
    if (!ctx)
        return;
    const unsigned char* data = static_cast<const unsigned char*>(bytes);
    ctx->count += length;
    while (length > 0) {
        const uint32_t part = length < 64 - ctx->waiting ? length : 64 - ctx->waiting;
        memcpy(ctx->block + ctx->waiting, data, part);
        ctx->waiting += part;
        data += part;
        length -= part;
        if (ctx->waiting == 64) {
            CompressBlock(ctx, ctx->block);
            ctx->waiting = 0;
        }
    }
}

kwfw_md5_ctx* kwfw_md5_pad(kwfw_md5_ctx* ctx)
{
    if (!ctx)
        return ctx;
    static const unsigned char padding[64] = {0x80};
    kwfw_md5_update(ctx, padding, ((55 - ctx->waiting) & 63) + 1);
    // The bit length of everything fed so far, the padding included, little-endian.
    const uint64_t bits = ctx->count * 8;
    unsigned char length[8];
    for (int i = 0; i < 8; ++i)
        length[i] = static_cast<unsigned char>(bits >> (8 * i));
    kwfw_md5_update(ctx, length, sizeof length);
    ctx->count = 0;
    ctx->waiting = 0;
    return ctx;
}

void kwfw_md5_get(const kwfw_md5_ctx* ctx, unsigned char digest[16])
{
    for (int i = 0; i < 16; ++i)
        digest[i] = ctx ? static_cast<unsigned char>(ctx->state[i / 4] >> (24 - 8 * (i % 4))) : 0;
}

void kwfw_md5_destroy(kwfw_md5_ctx* ctx)
{
    free(ctx);
}

void kwfw_md5_compute(const void* bytes, int length, unsigned char digest[16])
{
    kwfw_md5_ctx* ctx = kwfw_md5_init();
    kwfw_md5_update(ctx, bytes, length > 0 ? static_cast<unsigned int>(length) : 0);
    kwfw_md5_get(kwfw_md5_pad(ctx), digest);
    kwfw_md5_destroy(ctx);
}

void kwfw_crc32(const void* bytes, int length, uint32_t* crc)
{
    unsigned int value = *crc;
    kw_crc32(bytes, length > 0 ? static_cast<unsigned int>(length) : 0, &value);
    *crc = value;
}

namespace {

// A process-wide lock of the base library, so that a child after fork() finds it free.
KwCriticalSection& GeneratorLock()
{
    static KwCriticalSection lock;
    return lock;
}

// The UUID generator: its own random sequence, so that the host's rand() sequence stays the
// host's.
struct UuidState {
    bool initialised = false;
    unsigned char previous[16] = {};
    std::mt19937 random;

    // 0 to 256, as rand() / 8388607 of a 31-bit value; kept as its low byte.
    unsigned char next() { return static_cast<unsigned char>((random() >> 1) / 8388607u); }
};

// The generators are made on first use and never destroyed: a tunnel may be opened while the
// program is still being loaded or by a static destructor, and a generator built again after a
// first use would start its sequence afresh.
UuidState& g_uuid()
{
    static UuidState* state = new UuidState;
    return *state;
}

// MT19937 in the 1998 reference form: the state is seeded by multiples of 69069.
struct Mt19937 {
    enum { N = 624, M = 397 };
    uint32_t mt[N];
    int index = N + 1;
    bool seeded = false;

    void seed(uint32_t value)
    {
        mt[0] = value;
        for (int i = 1; i < N; ++i)
            mt[i] = 69069u * mt[i - 1];
        index = N;
        seeded = true;
    }

    uint32_t next()
    {
        if (index >= N) {
            for (int k = 0; k < N; ++k) {
                const uint32_t y = (mt[k] & 0x80000000u) | (mt[(k + 1) % N] & 0x7fffffffu);
                mt[k] = mt[(k + M) % N] ^ (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
            }
            index = 0;
        }
        uint32_t y = mt[index++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        y ^= y >> 18;
        return y;
    }
};

Mt19937& g_challenge()
{
    static Mt19937* state = new Mt19937;
    return *state;
}

} // namespace

void kwfw_generate_uuid(char* text)
{
    unsigned char input[40];
    {
        KwCriticalSectionGuard guard(GeneratorLock());
        UuidState& uuid = g_uuid();
        if (!uuid.initialised) {
            uuid.random.seed(static_cast<uint32_t>(kwfw_uclock()));
            for (unsigned char& b : uuid.previous)
                b = uuid.next();
            uuid.initialised = true;
        }
        const int64_t now = kwfw_uclock();
        for (int i = 0; i < 8; ++i)
            input[i] = static_cast<unsigned char>(static_cast<uint64_t>(now) >> (8 * i));
        memcpy(input + 8, uuid.previous, 16);
        for (int i = 0; i < 16; ++i)
            input[24 + i] = uuid.next();
        kwfw_md5_compute(input, sizeof input, uuid.previous);
        memcpy(input, uuid.previous, 16);
    }
    const unsigned char* d = input;
    snprintf(text, 39, "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", d[0], d[1], d[2],
             d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
}

void kwfw_make_challenge(unsigned char challenge[16])
{
    uint32_t words[4];
    {
        KwCriticalSectionGuard guard(GeneratorLock());
        Mt19937& generator = g_challenge();
        if (!generator.seeded)
            generator.seed(static_cast<uint32_t>(time(nullptr)) | 1u);
        for (uint32_t& w : words)
            w = generator.next();
    }
    memcpy(challenge, words, sizeof words);
}

void kwfw_seed_challenge_for_test(uint32_t seed)
{
    KwCriticalSectionGuard guard(GeneratorLock());
    g_challenge().seed(seed);
}

bool kwfw_compute_response_checked(const unsigned char challenge[16], unsigned char response[16], std::string* error)
{
    KwcBucket key;
    try {
        key = KwcKeySettings::tunnelResponseKey();
    } catch (const KwException& e) {
        if (error)
            *error = e.message ? e.message : "";
        return false;
    }
    unsigned char mixed[16];
    for (int i = 0; i < 16; ++i)
        mixed[i] = challenge[i] ^ key.data()[i];
    kwfw_md5_compute(mixed, sizeof mixed, response);
    return true;
}

void kwfw_compute_response(const unsigned char challenge[16], unsigned char response[16])
{
    std::string error;
    if (kwfw_compute_response_checked(challenge, response, &error))
        return;
    kwfw_log_msg(0, 0, 1, "kwfw_compute_response", "%s", error.c_str());
    memset(response, 0, 16);
}
