#pragma once
// The tunnel library's helpers that it shares with the tunnel daemon: its own message digest, a
// CRC-32 update, the UUID texts sent before connect requests, and the challenge and response of
// the daemon's authentication.
#include <cstddef>
#include <cstdint>
#include <string>

// The library digest. It runs MD5's state words and block compression, but reads each block as
// big-endian words, ends the message with the bit length of everything fed before the length
// field (padding included) and writes the state words big-endian; so it matches RFC 1321 in no
// output. "" gives b629e188df691e1a031f1a5e63d8a99c. A context belongs to one thread at a time.
struct kwfw_md5_ctx;

// A new context, or null when it cannot be allocated.
kwfw_md5_ctx* kwfw_md5_init();
// Feeds length bytes; a null context is ignored.
void kwfw_md5_update(kwfw_md5_ctx* ctx, const void* bytes, unsigned int length);
// Feeds the padding and the length and resets the byte count, leaving the digest in the state
// words. Returns ctx.
kwfw_md5_ctx* kwfw_md5_pad(kwfw_md5_ctx* ctx);
// Writes the 16 digest bytes; 16 zero bytes for a null context.
void kwfw_md5_get(const kwfw_md5_ctx* ctx, unsigned char digest[16]);
// Frees the context; null is ignored.
void kwfw_md5_destroy(kwfw_md5_ctx* ctx);
// The digest of length bytes (a negative length counts as 0) in one call; bytes and digest may be
// the same buffer. 16 zero bytes when no context can be allocated.
void kwfw_md5_compute(const void* bytes, int length, unsigned char digest[16]);

// Updates the CRC register over length bytes (a negative length counts as 0) with the CRC-32 of
// ISO-HDLC, without initial value or final inversion: the caller chooses both.
void kwfw_crc32(const void* bytes, int length, uint32_t* crc);

// Writes a new UUID text of 38 characters and its NUL ("{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}",
// lower-case hexadecimal) into text, which holds at least 39 bytes: the digest of the clock, the
// previous UUID and 16 random bytes of the library's own generator. Any thread may call it.
void kwfw_generate_uuid(char* text);

// Writes the next 16-byte challenge: four outputs of the process's MT19937 generator (seeded at
// first use with the time in seconds, its lowest bit set) in host byte order. Any thread may call
// it.
void kwfw_make_challenge(unsigned char challenge[16]);

// The answer to a challenge: the digest of the challenge XORed with the response constant (the
// "Crypto" setting sTunnelResponseKey, see crypto/KwcKeySettings.h). When the setting is refused
// the error line is written and the answer is 16 zero bytes, which no daemon accepts.
void kwfw_compute_response(const unsigned char challenge[16], unsigned char response[16]);

// As kwfw_compute_response, but a refused setting gives false and its text in error (may be
// null), the response untouched.
bool kwfw_compute_response_checked(const unsigned char challenge[16], unsigned char response[16], std::string* error);

// Test-only: seeds the challenge generator as its first use would with the given seed.
void kwfw_seed_challenge_for_test(uint32_t seed);

// The allocation of digest contexts, replaceable by tests to make it fail.
struct KwFwMd5Seam {
    static void* (*allocate)(std::size_t size);
};
