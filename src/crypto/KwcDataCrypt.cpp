// The self-checking encrypted forms of Kwc: the CRC-checked Blowfish format, the
// length-preserving tag form under any block cipher, the scrambler's binary form and the network
// form of a secret.
#include <algorithm>
#include <cstring>
#include <string>

#include "crypto/Kwc.h"
#include "crypto/KwcBlockCipher.h"
#include "crypto/KwcCheckValue.h"
#include "crypto/KwcScrambler.h"
#include "crypto/KwcScratch.h"
#include "foundation/KwException.h"

namespace {

// The Blowfish block size in bytes. It is also the length of every IV the tag forms take or
// return, whatever the cipher's block size.
const int kBlock = 8;
const char kWrongKey[] = "Failed to decrypt data: wrong decryption key.";

[[noreturn]] void fail(const char* function, const char* message)
{
    throw KwException(function, message, __FILE__, __LINE__, -1);
}

using Block = KwcScratch<kBlock>;

// A check value that differs from the one carried: the key was wrong.
void requireCheck(const char* function, const void* data, int length, const unsigned char* carried)
{
    // The check value is recomputed over the recovered bytes and compared with the 4 carried
    // bytes, read most significant first. A mismatch throws Kwc::WrongKey, not a plain
    // KwException.
    if (kwcCheckValue(data, length) != kwcGetBE32(carried))
        throw Kwc::WrongKey(function, kWrongKey, __FILE__, __LINE__, -1);
}

void setIV(KwcBlockCipher& cipher, const unsigned char* iv)
{
    cipher.setIV(KwcBucket(iv, kBlock));
}

// The tag form's three cases, by the data length and the cipher's block size B.
enum class TagCase { Xor, OneBlock, Stealing };

// With B = 8: n = 3 gives Xor (7 < 8), n = 4 gives OneBlock (8 = 8), and n = 5 and above give
// Stealing.
TagCase tagCase(int n, int blockSize)
{
    if (n + 4 < blockSize)
        return TagCase::Xor;
    if (n + 4 == blockSize)
        return TagCase::OneBlock;
    return TagCase::Stealing;
}

// Bytes of the data that the stealing case chains in whole blocks before the tail.
int stealingHead(int n, int blockSize)
{
    // Leaves a tail whose length plus the 4 check bytes lies between B + 1 and 2B. With B = 8: n =
    // 5 gives 0 (9 bytes sealed), n = 13 gives 8 (tail 5), n = 20 gives 8 (tail 12, 16 sealed),
    // and n = 21 gives 16 (tail 5).
    return blockSize * ((n + 3) / blockSize - 1);
}

// The keystream of the XOR case: the ECB encryption of the IV block, widened to B bytes.
KwcBucket xorKeystream(KwcBlockCipher& cipher, const unsigned char* iv)
{
    const int b = cipher.getBlockSize();
    KwcBucket ivBlock(iv, kBlock);
    // The 8-byte IV is zero-padded or cut to B bytes, and only the first B keystream bytes are
    // filled. That covers the fewer than B bytes (n + 4 < B) the XOR case uses.
    ivBlock.resize(b);
    KwcBucket keystream(std::max(b, kBlock));
    cipher.encECB(ivBlock.data(), keystream.data(), b);
    return keystream;
}

void checkTagArguments(bool encrypting, const void* in, const void* out, const void* crc, const void* iv,
                       const KwcBlockCipher* cipher, int n)
{
    const char* function = encrypting ? "Kwc::encryptTagData" : "Kwc::decryptTagData";
    const std::string prefix = encrypting ? "Can't encrypt data: " : "Can't decrypt data: ";
    // The first absent argument in this order names the error. A negative length is reported only
    // when every pointer is present.
    const char* missing = in == nullptr       ? "source pointer is NULL"
                          : out == nullptr    ? "destination pointer is NULL"
                          : crc == nullptr    ? "CRC32 pointer is NULL"
                          : iv == nullptr     ? "IV pointer is NULL"
                          : cipher == nullptr ? "cipher is NULL"
                          : n < 0             ? "negative data length"
                                              : nullptr;
    if (missing != nullptr)
        fail(function, (prefix + missing).c_str());
}

}  // namespace

int Kwc::encryptDataWithCRC32(const void* in, void* out, int n, KwcBlowfish& blowfish)
{
    const char* function = "Kwc::encryptDataWithCRC32";
    // Null input or a zero length returns 0 before out or the sign of n is checked.
    if (in == nullptr || n == 0)
        return 0;
    if (out == nullptr)
        fail(function, "Cannot encrypt data: Output buffer is a NULL pointer.");
    if (n < 0)
        fail(function, "Cannot encrypt data: Negative data length.");

    const unsigned char* data = static_cast<const unsigned char*>(in);
    unsigned char* dst = static_cast<unsigned char*>(out);
    unsigned char q[4];
    kwcCheckBytes(data, n, q);
    const int r = n % kBlock;
    const int whole = n - r;

    Block v;
    Kwc::getRand(v.bytes, kBlock);
    // The check value sits right behind the data; what the last block has no room for goes to
    // the front of the IV block.
    const int t = r != 0 ? std::min(4, kBlock - r) : (n == kBlock ? 0 : 4);
    std::memcpy(v.bytes, q + t, static_cast<size_t>(4 - t));
    // The low 3 bits of the IV block's last byte record r, which decryption reads back to find
    // where the data ends.
    v.bytes[7] = static_cast<unsigned char>((v.bytes[7] & ~7) | r);

    setIV(blowfish, v.bytes);
    int written = 0;
    // out needs room for up to n + 16 bytes, e.g. n = 13 writes 24 and n = 16 writes 32.
    if (whole > 0)
        written += blowfish.encCBC61(data, dst, whole);
    if (r != 0) {
        Block last;
        std::memcpy(last.bytes, data + whole, static_cast<size_t>(r));
        // For n = 13 this block holds 5 data bytes followed by the first 3 check bytes.
        std::memcpy(last.bytes + r, q, static_cast<size_t>(t));
        written += blowfish.encCBC61(last.bytes, dst + written, kBlock);
    } else if (n >= 2 * kBlock) {
        Block last;
        std::memcpy(last.bytes, q, 4);
        std::memcpy(last.bytes + 4, v.bytes, 4);
        written += blowfish.encCBC61(last.bytes, dst + written, kBlock);
    }
    // The IV block goes last under ECB, so decryption can open it first without knowing any IV.
    written += blowfish.encECB(v.bytes, dst + written, kBlock);
    return written;
}

int Kwc::encryptTagData(const void* in, void* out, int n, KwcBlowfish& blowfish)
{
    return encryptDataWithCRC32(in, out, n, blowfish);
}

int Kwc::decryptDataWithCRC32(const void* in, void* out, int length, KwcBlowfish& blowfish)
{
    const char* function = "Kwc::decryptDataWithCRC32";
    if (in == nullptr || length == 0)
        return 0;
    if (out == nullptr)
        fail(function, "Cannot decrypt data: Output buffer is a NULL pointer.");
    if (length % kBlock != 0)
        fail(function, "Cannot decrypt data: length is not a multiple of 8.");
    if (length < 2 * kBlock)
        fail(function, "Cannot decrypt data: too short (must be at least 16 bytes long).");

    const unsigned char* src = static_cast<const unsigned char*>(in);
    unsigned char* dst = static_cast<unsigned char*>(out);
    Block v;
    // The last block is decrypted first: it supplies both r and the IV for the chained part.
    blowfish.decECB(src + length - kBlock, v.bytes, kBlock);
    const int r = v.bytes[7] & 7;
    setIV(blowfish, v.bytes);
    // CBC-decrypts every block except the IV block into dst. This writes length - 8 bytes,
    // including any check bytes and padding after the data.
    blowfish.decCBC61(src, dst, length - kBlock);

    // m is the length minus the IV block minus the slack the last data block left unused. For n =
    // 13: 24 - 8 - 3 = 13. Outputs of 16 and 32 bytes with r = 0 give 8 and 24.
    const int m = length - kBlock - (r != 0 ? kBlock - r : 0);
    unsigned char q[4];
    int dataLength;
    // With r = 0, an m below 24 covers the 16-byte output, whose whole check value rides in the IV
    // block. A larger m means a separate check block, so the data stops one block earlier.
    if (r != 0 || m < 3 * kBlock) {
        const int t = r != 0 ? std::min(4, kBlock - r) : 0;
        dataLength = m;
        // Reassembles the check value from the t bytes after the data and the remaining 4 - t
        // bytes at the front of the IV block.
        std::memcpy(q, dst + m, static_cast<size_t>(t));
        std::memcpy(q + t, v.bytes, static_cast<size_t>(4 - t));
    } else {
        dataLength = m - kBlock;
        std::memcpy(q, dst + dataLength, 4);
    }
    // dst already holds the decrypted bytes when this throws.
    requireCheck(function, dst, dataLength, q);
    return dataLength;
}

int Kwc::decryptTagData(const void* in, void* out, int length, KwcBlowfish& blowfish)
{
    return decryptDataWithCRC32(in, out, length, blowfish);
}

void Kwc::encryptTagData(const void* in, void* out, int n, unsigned char* crc, unsigned char* iv,
                         KwcBlockCipher* cipher)
{
    checkTagArguments(true, in, out, crc, iv, cipher, n);
    const unsigned char* data = static_cast<const unsigned char*>(in);
    unsigned char* dst = static_cast<unsigned char*>(out);
    const int b = cipher->getBlockSize();
    unsigned char q[4];
    kwcCheckBytes(data, n, q);

    // A fresh random IV is written into the caller's 8-byte iv; decryption needs those same bytes.
    Kwc::getRand(iv, kBlock);
    setIV(*cipher, iv);
    switch (tagCase(n, b)) {
    case TagCase::Xor: {
        // No padding is involved: the n data bytes and the 4 check bytes are XORed with
        // consecutive keystream bytes, so out is exactly n bytes.
        KwcBucket k = xorKeystream(*cipher, iv);
        for (int i = 0; i < n; ++i)
            dst[i] = static_cast<unsigned char>(data[i] ^ k.data()[i]);
        for (int j = 0; j < 4; ++j)
            crc[j] = static_cast<unsigned char>(q[j] ^ k.data()[n + j]);
        return;
    }
    case TagCase::OneBlock:
    case TagCase::Stealing: {
        // OneBlock seals exactly n + 4 = B bytes with no head. Stealing first chains the
        // whole-block head directly into out.
        const int head = tagCase(n, b) == TagCase::Stealing ? stealingHead(n, b) : 0;
        if (head > 0)
            cipher->encCBC(data, dst, head);
        const int tail = n - head;
        KwcBucket last(tail + 4);
        std::memcpy(last.data(), data + head, static_cast<size_t>(tail));
        std::memcpy(last.data() + tail, q, 4);
        // The tail plus check value is sealed as one bucket. The output is split back so that out
        // gets exactly n bytes and crc gets the last 4.
        KwcBucket sealed = cipher->encCBC(last);
        std::memcpy(dst + head, sealed.data(), static_cast<size_t>(tail));
        std::memcpy(crc, sealed.data() + tail, 4);
        return;
    }
    }
}

void Kwc::decryptTagData(const void* in, void* out, int n, const unsigned char* crc, const unsigned char* iv,
                         KwcBlockCipher* cipher)
{
    const char* function = "Kwc::decryptTagData";
    checkTagArguments(false, in, out, crc, iv, cipher, n);
    const unsigned char* src = static_cast<const unsigned char*>(in);
    unsigned char* dst = static_cast<unsigned char*>(out);
    const int b = cipher->getBlockSize();
    unsigned char q[4];

    setIV(*cipher, iv);
    switch (tagCase(n, b)) {
    case TagCase::Xor: {
        KwcBucket k = xorKeystream(*cipher, iv);
        for (int i = 0; i < n; ++i)
            dst[i] = static_cast<unsigned char>(src[i] ^ k.data()[i]);
        for (int j = 0; j < 4; ++j)
            q[j] = static_cast<unsigned char>(crc[j] ^ k.data()[n + j]);
        break;
    }
    case TagCase::OneBlock:
    case TagCase::Stealing: {
        // Mirrors encryption: same head, and the tail is joined with the carried crc bytes before
        // decryption.
        const int head = tagCase(n, b) == TagCase::Stealing ? stealingHead(n, b) : 0;
        if (head > 0)
            cipher->decCBC(src, dst, head);
        const int tail = n - head;
        KwcBucket last(tail + 4);
        std::memcpy(last.data(), src + head, static_cast<size_t>(tail));
        std::memcpy(last.data() + tail, crc, 4);
        KwcBucket opened = cipher->decCBC(last);
        std::memcpy(dst + head, opened.data(), static_cast<size_t>(tail));
        std::memcpy(q, opened.data() + tail, 4);
        break;
    }
    }
    // The check runs over all n recovered bytes. dst is already written when the check fails.
    requireCheck(function, dst, n, q);
}

KwcBucket Kwc::scrambleToBin(const void* data, int length)
{
    KwcScrambler scrambler;
    // The buffer is sized length + 24, then cut to the count scramble reports.
    KwcBucket out(length + 24);
    out.resize(scrambler.scramble(data, length, out.data(), out.size(), true));
    return out;
}

KwcBucket Kwc::descrambleFromBin(const void* data, int length)
{
    KwcScrambler scrambler;
    KwcBucket out(length);
    out.resize(scrambler.descramble(data, length, out.data(), out.size(), true));
    return out;
}

namespace {

// A Blowfish cipher keyed with the MD5 of the text's bytes.
void keyWithDigestOf(KwcBlowfish& blowfish, const char* text)
{
    // The key is the 16-byte MD5 of the password's bytes up to its terminating NUL.
    blowfish.setKey(Kwc::md5(text, static_cast<int>(std::strlen(text))));
}

}  // namespace

KwcBucket Kwc::netEncrypt(const KwcBucket& data, const char* password)
{
    // Empty data returns an empty bucket before the password is checked.
    if (data.size() == 0)
        return KwcBucket();
    if (password == nullptr || *password == '\0')
        fail("Kwc::netEncrypt", "Cannot encrypt data for network transit: NULL or empty password.");
    KwcBlowfish blowfish;
    keyWithDigestOf(blowfish, password);
    // n + 16 covers the largest CRC-format output, which is block-aligned data of 16 bytes or
    // more.
    KwcBucket out(data.size() + 16);
    out.resize(encryptDataWithCRC32(data.data(), out.data(), data.size(), blowfish));
    return out;
}

KwcBucket Kwc::netDecrypt(const KwcBucket& data, const char* password)
{
    if (data.size() == 0)
        return KwcBucket();
    if (password == nullptr || *password == '\0')
        fail("Kwc::netDecrypt", "Cannot decrypt network data: NULL or empty network password.");
    KwcBlowfish blowfish;
    keyWithDigestOf(blowfish, password);
    // Decryption writes length - 8 bytes, which fits in data.size(). The bucket is then cut to the
    // verified data length.
    KwcBucket out(data.size());
    out.resize(decryptDataWithCRC32(data.data(), out.data(), data.size(), blowfish));
    return out;
}
