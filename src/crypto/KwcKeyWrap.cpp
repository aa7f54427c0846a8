/*
 * Implements the RFC 3394 wrapping loop over any block cipher, using the first half block of the
 * buffer as register A. Kwc::wrapKey and Kwc::unWrapKey put a method byte in front of the result.
 * Method 0 hands the key to KwcScrambler. Method 1 appends eight random bytes to the key and wraps
 * it with AES, keyed on each call from KwcKeySettings::keyWrapKey, so a refused setting makes both
 * calls throw.
 */
#include "crypto/KwcKeyWrap.h"

#include <cstdint>
#include <cstring>

#include "crypto/Kwc.h"
#include "crypto/KwcBlockCipher.h"
#include "crypto/KwcKeySettings.h"
#include "crypto/KwcScrambler.h"
#include "crypto/KwcScratch.h"
#include "foundation/KwException.h"

namespace {

// Every byte of A starts as this value, and unWrap requires A to return to it.
const unsigned char kInitialValueByte = 0xA6;
// Random bytes appended before wrapping and dropped after unwrapping, so equal keys give different
// wrapped output.
const int kRandomTail = 8;
const unsigned char kMethodScrambled = 0;
const unsigned char kMethodWrapped = 1;

[[noreturn]] void fail(const char* function, const char* message)
{
    throw KwException(function, message, __FILE__, __LINE__, -1);
}

// XORs the counter t into the h-byte register A as a big-endian number aligned to A's last byte.
void xorCounter(unsigned char* a, int h, uint64_t t)
{
    // Example with h 8 and t 0x0102: a[7] is XORed with 0x02 and a[6] with 0x01; the loop stops
    // early once the remaining bits of t are zero.
    for (int k = h - 1; k >= 0 && t != 0; --k, t >>= 8)
        a[k] ^= static_cast<unsigned char>(t & 0xFF);
}

// Room for one block (A followed by one R) of the largest block size.
using Scratch = KwcScratch<256>;

// An AES cipher keyed with the key-wrap key of the settings.
void keyWithWrapKey(KwcAES& aes)
{
    // Reads the setting through the KwcKeySettings cache; a refusal throws out of wrapKey or
    // unWrapKey.
    KwcBucket key = KwcKeySettings::keyWrapKey();
    aes.setKey(key);
}

}  // namespace

KwcKeyWrap::KwcKeyWrap(KwcBlockCipher* cipher) : cipher(cipher)
{
    if (cipher == nullptr)
        fail("KwcKeyWrap", "NULL block cipher passed as input.");
}

KwcBucket KwcKeyWrap::wrap(const KwcBucket& data)
{
    if (!cipher->isKeySet())
        fail("KwcKeyWrap::wrap", "Block cipher should have been preset with encryption key.");
    // For AES, with a 16-byte block, h is 8.
    const int h = cipher->getBlockSize() / 2;
    const int n = data.size();
    // Example with h 8: a 5-byte key gives 8 * (0 + 2) = 16 bytes, and a 16-byte key gives 8 * (2
    // + 2) = 32.
    KwcBucket out(h * (n / h + 2));
    unsigned char* bytes = out.data();
    std::memcpy(bytes + h, data.data(), static_cast<size_t>(n));
    // Always between 1 and h: 5 bytes get 3 bytes of value 3, and 16 bytes get 8 bytes of value 8.
    const int padding = h - n % h;
    std::memset(bytes + h + n, padding, static_cast<size_t>(padding));
    // m counts the half blocks after A, for example 3 for a 16-byte key with h 8.
    const int m = out.size() / h - 1;

    // A is set only after the data copy, because it occupies the first h bytes of the same buffer.
    std::memset(bytes, kInitialValueByte, static_cast<size_t>(h));
    Scratch block, result;
    // t runs from 1 to 6m across the six rounds, and unWrap counts it back down in the reverse
    // order.
    uint64_t t = 1;
    for (int round = 0; round < 6; ++round) {
        for (int i = 1; i <= m; ++i, ++t) {
            unsigned char* r = bytes + i * h;
            std::memcpy(block.bytes, bytes, static_cast<size_t>(h));
            std::memcpy(block.bytes + h, r, static_cast<size_t>(h));
            cipher->encBlock(block.bytes, result.bytes);
            std::memcpy(bytes, result.bytes, static_cast<size_t>(h));
            // A becomes the ciphertext's first half XOR t, and R becomes its second half.
            xorCounter(bytes, h, t);
            std::memcpy(r, result.bytes + h, static_cast<size_t>(h));
        }
    }
    return out;
}

KwcBucket KwcKeyWrap::unWrap(const KwcBucket& data)
{
    if (!cipher->isKeySet())
        fail("KwcKeyWrap::unWrap", "Block cipher should have been preset with encryption key.");
    const int h = cipher->getBlockSize() / 2;
    // Checked before any decryption, so a truncated input throws without touching the cipher.
    if (data.size() % h != 0)
        fail("KwcKeyWrap::unWrap", "Invalid wrapped data length: must be divisible by cipher's half-block size.");
    // Less than A itself cannot carry the initial value.
    if (data.size() < h)
        fail("KwcKeyWrap::unWrap", "Incorrect wrapping key");

    // The work happens on a copy, so the caller's data stays unchanged.
    KwcBucket work(data);
    unsigned char* bytes = work.data();
    const int m = work.size() / h - 1;
    Scratch block, result;
    uint64_t t = 6 * static_cast<uint64_t>(m);
    for (int round = 0; round < 6; ++round) {
        for (int i = m; i >= 1; --i, --t) {
            unsigned char* r = bytes + i * h;
            // Undoes the wrap step in the reverse order: t is XORed out of A before decrypting
            // A||R.
            xorCounter(bytes, h, t);
            std::memcpy(block.bytes, bytes, static_cast<size_t>(h));
            std::memcpy(block.bytes + h, r, static_cast<size_t>(h));
            cipher->decBlock(block.bytes, result.bytes);
            std::memcpy(bytes, result.bytes, static_cast<size_t>(h));
            std::memcpy(r, result.bytes + h, static_cast<size_t>(h));
        }
    }
    // Any wrong byte in A means a wrong key or damaged data, and this check runs before the
    // padding check.
    for (int k = 0; k < h; ++k) {
        if (bytes[k] != kInitialValueByte)
            fail("KwcKeyWrap::unWrap", "Incorrect wrapping key");
    }

    const int keyData = m * h;
    // An input of exactly h bytes gives m 0 and padding 0, which fails the check below.
    const int padding = keyData > 0 ? bytes[h + keyData - 1] : 0;
    bool padded = padding >= 1 && padding <= h;
    // Example with h 8: a last byte of 3 requires the final three bytes to all be 3, and 3 bytes
    // are then dropped.
    for (int k = 1; padded && k <= padding; ++k)
        padded = bytes[h + keyData - k] == padding;
    if (!padded)
        fail("KwcKeyWrap::unWrap", "Failed to unwrap key data: padding check failed.");
    return KwcBucket(bytes + h, keyData - padding);
}

KwcBucket Kwc::wrapKey(const KwcBucket& key, bool scramble)
{
    // Method 0: KwcScrambler produces the whole result.
    if (scramble)
        return KwcScrambler().scramble(key);

    KwcAES aes;
    keyWithWrapKey(aes);
    KwcKeyWrap wrapper(&aes);
    KwcBucket tailed(key);
    // Example: a 16-byte key becomes 24 bytes here, wraps to 8 * (3 + 2) = 40 bytes, and the
    // result is 41 bytes including the method byte.
    tailed.resize(key.size() + kRandomTail);
    Kwc::getRand(tailed.data() + key.size(), kRandomTail);
    KwcBucket wrapped = wrapper.wrap(tailed);

    KwcBucket result(wrapped.size() + 1);
    unsigned char* bytes = result.data();
    bytes[0] = kMethodWrapped;
    std::memcpy(bytes + 1, wrapped.data(), static_cast<size_t>(wrapped.size()));
    return result;
}

KwcBucket Kwc::unWrapKey(const KwcBucket& data)
{
    // Empty input returns an empty copy and selects no method.
    if (data.size() == 0)
        return KwcBucket(data);
    switch (data.data()[0]) {
    case kMethodScrambled:
        // The whole input, method byte included, is given to the scrambler.
        return KwcScrambler().descramble(data);
    case kMethodWrapped: {
        KwcAES aes;
        keyWithWrapKey(aes);
        KwcKeyWrap wrapper(&aes);
        KwcBucket key = wrapper.unWrap(KwcBucket(data.data() + 1, data.size() - 1));
        // Removes the random tail that wrapKey appended after the key bytes.
        key.resize(key.size() - kRandomTail);
        return key;
    }
    default:
        fail("Kwc::unWrapKey", "Key unwrapping failed: unknown method.");
    }
}
