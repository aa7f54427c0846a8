#include "crypto/KwcBlockCipher.h"

#include <atomic>
#include <cstring>
#include <string>

#include "base/KwMonitor.h"
#include "crypto/KwcScratch.h"
#include "crypto/Kwcl.h"
#include "foundation/FXString.h"
#include "foundation/KwException.h"
#include "log/EvDebug.h"

namespace {

const int kErrorBufferSize = 1024;

[[noreturn]] void fail(const std::string& function, const std::string& message)
{
    throw KwException(function.c_str(), message, __FILE__, __LINE__, -1);
}

// Room for one block of the largest size setBlockSize accepts.
using Scratch = KwcScratch<256>;

// The keystream OFB makes per call of the chain operation: enough to hand the library a buffer
// of many blocks, little enough for the stack of a server thread.
constexpr int kKeystreamChunk = 4096;
using KeystreamScratch = KwcScratch<kKeystreamChunk>;

// data ^= keystream over n bytes, a word at a time.
void xorStream(unsigned char* data, const unsigned char* keystream, int n)
{
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t d, k;
        std::memcpy(&d, data + i, 8);
        std::memcpy(&k, keystream + i, 8);
        d ^= k;
        std::memcpy(data + i, &d, 8);
    }
    for (; i < n; ++i)
        data[i] ^= keystream[i];
}

void xorInto(unsigned char* target, const unsigned char* a, const unsigned char* b, int n)
{
    for (int i = 0; i < n; ++i)
        target[i] = static_cast<unsigned char>(a[i] ^ b[i]);
}

// The common tail of the modes' preconditions: a null input or length 0 makes the call a no-op
// (false), a negative length and a null output throw. prefix is "Cannot encrypt data" or the like.
bool haveWork(const char* function, const char* prefix, const void* in, const void* out, int length)
{
    if (in == nullptr || length == 0)
        return false;
    if (length < 0)
        fail(function, FXString::Format("%s: Invalid data length %d.", prefix, length));
    if (out == nullptr)
        fail(function, std::string(prefix) + ": NULL output buffer pointer.");
    return true;
}

// Runs a pointer form of a mode over a bucket into a new bucket of `room` bytes and keeps the
// bytes it wrote.
template <typename Mode>
KwcBucket intoBucket(const KwcBucket& in, int room, Mode mode)
{
    KwcBucket out(room);
    int written = mode(in.data(), out.data(), in.size());
    out.resize(written);
    return out;
}

int roundUp(int length, int block)
{
    return (length + block - 1) / block * block;
}

// Room for one block of the library's families.
constexpr int kLibraryBlock = 16;
using LibraryBlock = KwcScratch<kLibraryBlock>;

const KwcCipherFamily kBlowfish = {Kwc::CIPHER_BLOWFISH, 8, 16, "KwcBlowfish", "KwcBlowfish", "Blowfish",
                                   &Kwcl::blowfish_init, &Kwcl::blowfish_destroy, &Kwcl::blowfish_set_key,
                                   &Kwcl::blowfish_ecb_encrypt, &Kwcl::blowfish_ecb_decrypt,
                                   &Kwcl::blowfish_cbc_encrypt, &Kwcl::blowfish_cbc_decrypt};
const KwcCipherFamily kAES = {Kwc::CIPHER_AES, 16, 16, "KwcAES", "KwcAES", "AES",
                              &Kwcl::aes_init, &Kwcl::aes_destroy, &Kwcl::aes_set_key,
                              &Kwcl::aes_ecb_encrypt, &Kwcl::aes_ecb_decrypt,
                              &Kwcl::aes_cbc_encrypt, &Kwcl::aes_cbc_decrypt};
const KwcCipherFamily kSerpent = {Kwc::CIPHER_SERPENT, 16, 16, "KwcSerpent", "KwcSerpent", "Serpent",
                                  &Kwcl::serpent_init, &Kwcl::serpent_destroy, &Kwcl::serpent_set_key,
                                  &Kwcl::serpent_ecb_encrypt, &Kwcl::serpent_ecb_decrypt,
                                  &Kwcl::serpent_cbc_encrypt, &Kwcl::serpent_cbc_decrypt};
const KwcCipherFamily kTwofish = {Kwc::CIPHER_TWOFISH, 16, 16, "KwcTwofish", "KwcTwofish", "Twofish",
                                  &Kwcl::twofish_init, &Kwcl::twofish_destroy, &Kwcl::twofish_set_key,
                                  &Kwcl::twofish_ecb_encrypt, &Kwcl::twofish_ecb_decrypt,
                                  &Kwcl::twofish_cbc_encrypt, &Kwcl::twofish_cbc_decrypt};
// The 3DES constructor reports itself under the DES class name.
const KwcCipherFamily k3DES = {Kwc::CIPHER_3DES, 8, 24, "KwcDES", "Kwc3DES", "3DES",
                               &Kwcl::des3_init, &Kwcl::des3_destroy, &Kwcl::des3_set_key,
                               &Kwcl::des3_ecb_encrypt, &Kwcl::des3_ecb_decrypt,
                               &Kwcl::des3_cbc_encrypt, &Kwcl::des3_cbc_decrypt};
const KwcCipherFamily kGOST = {Kwc::CIPHER_GOST, 8, 32, "KwcGOST", "KwcGOST", "GOST",
                               &Kwcl::gost_init, &Kwcl::gost_destroy, &Kwcl::gost_set_key,
                               &Kwcl::gost_ecb_encrypt, &Kwcl::gost_ecb_decrypt,
                               &Kwcl::gost_cbc_encrypt, &Kwcl::gost_cbc_decrypt};

// The crypto library is the host's, not ours: its CBC entries may chain, treat a buffer shared
// by input and output, or leave the IV otherwise than its one-block entries chained one block at
// a time, which is what stored data and peers were written with. So a family's whole blocks go to
// its CBC entries only once those gave exactly the bytes of the one-block entries on a fixed
// vector; otherwise the modes chain the blocks themselves. The verdict holds for one load of the
// library; a new load is checked anew.
enum : uint64_t { kCbcUnchecked = 0, kCbcAgrees = 1, kCbcDiffers = 2 };

// Per cipher type: (load << 2) | verdict, the load being Kwcl::loadCount() of the check.
std::atomic<uint64_t> cbcVerdicts[Kwc::CIPHER_GOST + 1];

// Serialises the checks, so that each runs and logs once per load. Never destroyed: a cipher may
// still be used while the process's statics go.
KwCriticalSection& cbcCheckLock()
{
    static KwCriticalSection* const section = new KwCriticalSection;
    return *section;
}

// One entry of the fixed vector's test: n bytes of `in` through a CBC entry from iv, first as two
// calls of half the blocks each, the second from the IV carried over here (the last ciphertext
// block of the first), then as one call in place. Empty when every call succeeded and wrote
// `expected`; otherwise what went wrong.
std::string cbcEntryFault(const KwcCipherFamily& f, kwcl_handle_t h, bool encrypting, const unsigned char* iv,
                          const unsigned char* in, const unsigned char* expected, int n)
{
    int (*entry)(kwcl_handle_t, const void*, int, void*, void*) = encrypting ? *f.cbcEncrypt : *f.cbcDecrypt;
    const char* what = encrypting ? "encryption" : "decryption";
    const int B = f.blockSize;
    const int half = n / 2;
    unsigned char out[4 * kLibraryBlock] = {};
    LibraryBlock chain;
    std::memcpy(chain.bytes, iv, static_cast<size_t>(B));
    if (entry(h, in, half, out, chain.bytes) != 0)
        return std::string(what) + " failed: " + Kwcl::get_last_error(h);
    const unsigned char* firstCipher = encrypting ? out : in;
    std::memcpy(chain.bytes, firstCipher + half - B, static_cast<size_t>(B));
    if (entry(h, in + half, n - half, out + half, chain.bytes) != 0)
        return std::string(what) + " failed: " + Kwcl::get_last_error(h);
    if (std::memcmp(out, expected, static_cast<size_t>(n)) != 0)
        return std::string(what) + " in two chained calls gave other bytes than its one-block entries";
    std::memcpy(out, in, static_cast<size_t>(n));
    std::memcpy(chain.bytes, iv, static_cast<size_t>(B));
    if (entry(h, out, n, out, chain.bytes) != 0)
        return std::string(what) + " in place failed: " + Kwcl::get_last_error(h);
    if (std::memcmp(out, expected, static_cast<size_t>(n)) != 0)
        return std::string(what) + " in place gave other bytes than its one-block entries";
    return std::string();
}

// Runs the family's CBC entries against its one-block entries chained block by block, on a
// context of its own under a fixed key, IV and text of four blocks. Empty when they agree;
// otherwise what went wrong.
std::string cbcFault(const KwcCipherFamily& f)
{
    const int B = f.blockSize;
    const int n = 4 * B;
    char error[kErrorBufferSize] = "";
    kwcl_handle_t h = (*f.init)(nullptr, error, sizeof error);
    if (h == 0) {
        error[sizeof error - 1] = '\0';
        return std::string("could not be checked, no context was made: ") + error;
    }
    struct Release {
        const KwcCipherFamily& f;
        kwcl_handle_t h;
        ~Release() { (*f.destroy)(h); }
    } release{f, h};

    unsigned char key[32], iv[kLibraryBlock], plain[4 * kLibraryBlock];
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<unsigned char>(0xA7 ^ (i * 29));
    for (int i = 0; i < kLibraryBlock; ++i)
        iv[i] = static_cast<unsigned char>(i * 7 + 1);
    for (int i = 0; i < n; ++i)
        plain[i] = static_cast<unsigned char>(i * 13 + 3);
    if ((*f.setKey)(h, key, f.checkKeyLength) != 0)
        return std::string("could not be checked, the key was refused: ") + Kwcl::get_last_error(h);

    // Block by block: C_i = E(P_i XOR C_i-1), and back, D(C_i) XOR C_i-1.
    unsigned char cipher[4 * kLibraryBlock], back[4 * kLibraryBlock];
    LibraryBlock x;
    const unsigned char* previous = iv;
    for (int offset = 0; offset < n; offset += B) {
        xorInto(x.bytes, plain + offset, previous, B);
        if ((*f.encrypt)(h, x.bytes, cipher + offset) != 0)
            return std::string("could not be checked, a block failed: ") + Kwcl::get_last_error(h);
        previous = cipher + offset;
    }
    previous = iv;
    for (int offset = 0; offset < n; offset += B) {
        if ((*f.decrypt)(h, cipher + offset, x.bytes) != 0)
            return std::string("could not be checked, a block failed: ") + Kwcl::get_last_error(h);
        xorInto(back + offset, x.bytes, previous, B);
        previous = cipher + offset;
    }

    std::string fault = cbcEntryFault(f, h, true, iv, plain, cipher, n);
    if (fault.empty())
        fault = cbcEntryFault(f, h, false, iv, cipher, back, n);
    return fault;
}

// True when the family's CBC entries of the library's current load agreed with its one-block
// entries; checks them on the first call for a load, logging one line when they did not.
bool libraryCbcAgrees(const KwcCipherFamily& f, unsigned load)
{
    std::atomic<uint64_t>& slot = cbcVerdicts[f.type];
    uint64_t seen = slot.load(std::memory_order_acquire);
    if ((seen >> 2) == load)
        return (seen & 3) == kCbcAgrees;
    KwCriticalSectionGuard guard(cbcCheckLock());
    seen = slot.load(std::memory_order_acquire);
    if ((seen >> 2) == load)
        return (seen & 3) == kCbcAgrees;
    // A context of an earlier load has no library to check (nor to run on).
    if (!Kwcl::isCurrentLoad(load))
        return false;
    const std::string fault = cbcFault(f);
    if (!fault.empty())
        EvDebug(nullptr).Error("KwcLibraryCipher", "The crypto library's %s CBC %s; %s chains its blocks one at a time",
                               f.displayName, fault.c_str(), f.displayName);
    slot.store((static_cast<uint64_t>(load) << 2) | (fault.empty() ? kCbcAgrees : kCbcDiffers),
               std::memory_order_release);
    return fault.empty();
}

}  // namespace

KwcBlockCipher::KwcBlockCipher(Kwc::CIPHER type)
    : blockSize(0), blockShift(0), cipherType(type), keySet(false)
{
}

KwcBlockCipher::~KwcBlockCipher() = default;

void KwcBlockCipher::setKey(const KwcBucket& key)
{
    setKey(key.data(), key.size());
}

void KwcBlockCipher::setBlockSize(int size)
{
    const char* function = "KwcBlockCipher::setBlockSize";
    if (size <= 0 || size > 256)
        fail(function, FXString::Format("Invalid block size %d specified.", size));
    if ((size & (size - 1)) != 0)
        fail(function, FXString::Format("Invalid block size %d specified: must be a power of 2.", size));
    blockSize = size;
    blockShift = 0;
    while ((1 << blockShift) < size)
        ++blockShift;
    if (IV.size() != 0 && IV.size() < size)
        IV.resize(size);
}

void KwcBlockCipher::setIV(const KwcBucket& iv)
{
    if (blockSize == 0)
        fail("KwcBlockCipher::setIV", "Cannot set IV: Block size is not known yet.");
    KwcBucket widened(iv);
    widened.resize(blockSize);
    IV = widened;
    ofbCtx.block = IV;
    ofbCtx.count = 0;
}

int KwcBlockCipher::encECB(const void* in, void* out, int length)
{
    const char* function = "KwcBlockCipher::encECB";
    if (!keySet)
        fail(function, "Cannot encrypt data: The key must be preset.");
    if (blockSize == 0)
        fail(function, "Cannot encrypt data: Block size has not been set yet.");
    if (!haveWork(function, "Cannot encrypt data", in, out, length))
        return 0;
    const unsigned char* src = static_cast<const unsigned char*>(in);
    unsigned char* dst = static_cast<unsigned char*>(out);
    const int whole = length >> blockShift;
    for (int i = 0; i < whole; ++i)
        encBlock(src + i * blockSize, dst + i * blockSize);
    const int tail = length - whole * blockSize;
    if (tail != 0) {
        Scratch last;
        std::memcpy(last.bytes, src + whole * blockSize, static_cast<size_t>(tail));
        encBlock(last.bytes, dst + whole * blockSize);
    }
    return roundUp(length, blockSize);
}

KwcBucket KwcBlockCipher::encECB(const KwcBucket& in)
{
    int room = blockSize > 0 ? roundUp(in.size(), blockSize) : in.size();
    return intoBucket(in, room, [this](const void* i, void* o, int n) { return encECB(i, o, n); });
}

int KwcBlockCipher::decECB(const void* in, void* out, int length)
{
    const char* function = "KwcBlockCipher::decECB";
    if (!keySet)
        fail(function, "Cannot decrypt data: The key must be preset.");
    if (blockSize == 0)
        fail(function, "Cannot decrypt data: Block size has not been set yet.");
    if (!haveWork(function, "Cannot decrypt data", in, out, length))
        return 0;
    if (length % blockSize != 0)
        fail(function, FXString::Format("Cannot decrypt data: Encrypted data must be provided in %d-byte blocks.",
                                        blockSize));
    const unsigned char* src = static_cast<const unsigned char*>(in);
    unsigned char* dst = static_cast<unsigned char*>(out);
    for (int offset = 0; offset < length; offset += blockSize)
        decBlock(src + offset, dst + offset);
    return length;
}

KwcBucket KwcBlockCipher::decECB(const KwcBucket& in)
{
    return intoBucket(in, in.size(), [this](const void* i, void* o, int n) { return decECB(i, o, n); });
}

int KwcBlockCipher::encCBC(const void* in, void* out, int length)
{
    const char* function = "KwcBlockCipher::encCBC";
    if (!keySet)
        fail(function, "Cannot enccrypt data: The key must be preset.");
    if (blockSize == 0)
        fail(function, "Cannot encrypt data: Block size has not been set yet.");
    if (IV.size() == 0)
        fail(function, "Cannot encrypt data: IV must be preset.");
    if (!haveWork(function, "Cannot encrypt data", in, out, length))
        return 0;
    const int B = blockSize;
    const unsigned char* src = static_cast<const unsigned char*>(in);
    unsigned char* dst = static_cast<unsigned char*>(out);
    Scratch x;

    if (length < B) {
        // The bytes beyond the data stay zero, so that no undefined memory reaches the output.
        xorInto(x.bytes, src, IV.data(), length);
        encBlock(x.bytes, dst);
        return B;
    }

    const int whole = length >> blockShift;
    const int tail = length - whole * B;
    // Blocks chained before the last whole one when a tail is stolen; all of them otherwise.
    const int chained = tail == 0 ? whole : whole - 1;
    Scratch previous;
    std::memcpy(previous.bytes, IV.data(), static_cast<size_t>(B));
    if (chained > 0)
        encChain(previous.bytes, src, dst, chained * B);
    if (tail == 0) {
        std::memcpy(IV.data(), previous.bytes, static_cast<size_t>(B));
        return length;
    }

    // Ciphertext stealing: X = E(Pm XOR Cm-1), Y = E(X XOR (tail, zeros)); out: ..., Y, X[0..r).
    const int last = chained * B;
    Scratch stolen, padded;
    xorInto(x.bytes, src + last, previous.bytes, B);
    encBlock(x.bytes, stolen.bytes);
    std::memcpy(padded.bytes, src + last + B, static_cast<size_t>(tail));
    xorInto(x.bytes, stolen.bytes, padded.bytes, B);
    encBlock(x.bytes, dst + last);
    std::memcpy(dst + last + B, stolen.bytes, static_cast<size_t>(tail));
    return length;
}

KwcBucket KwcBlockCipher::encCBC(const KwcBucket& in)
{
    int room = in.size() < blockSize ? blockSize : in.size();
    return intoBucket(in, room, [this](const void* i, void* o, int n) { return encCBC(i, o, n); });
}

int KwcBlockCipher::decCBC(const void* in, void* out, int length)
{
    const char* function = "KwcBlockCipher::decCBC";
    if (!keySet)
        fail(function, "Cannot decrypt data: The key must be preset.");
    if (blockSize == 0)
        fail(function, "Cannot decrypt data: Block size has not been set yet.");
    if (IV.size() == 0)
        fail(function, "Cannot decrypt data: IV must be preset.");
    if (in == nullptr || length == 0)
        return 0;
    if (length < blockSize)
        fail(function, "Cannot decrypt data: Encrypted data length is smaller than the block size.");
    if (!haveWork(function, "Cannot decrypt data", in, out, length))
        return 0;
    const int B = blockSize;
    const unsigned char* src = static_cast<const unsigned char*>(in);
    unsigned char* dst = static_cast<unsigned char*>(out);
    const int whole = length >> blockShift;
    const int tail = length - whole * B;
    const int chained = tail == 0 ? whole : whole - 1;

    Scratch previous, current, z;
    std::memcpy(previous.bytes, IV.data(), static_cast<size_t>(B));
    if (chained > 0)
        decChain(previous.bytes, src, dst, chained * B);
    if (tail == 0) {
        std::memcpy(IV.data(), previous.bytes, static_cast<size_t>(B));
        return length;
    }

    // Z = D(Y); the tail is the stolen bytes XOR Z[0..r); X = stolen bytes, Z[r..B); Pm = D(X) XOR Cm-1.
    const int last = chained * B;
    Scratch x, stolen;
    std::memcpy(stolen.bytes, src + last + B, static_cast<size_t>(tail));
    decBlock(src + last, z.bytes);
    std::memcpy(x.bytes, stolen.bytes, static_cast<size_t>(tail));
    std::memcpy(x.bytes + tail, z.bytes + tail, static_cast<size_t>(B - tail));
    xorInto(dst + last + B, stolen.bytes, z.bytes, tail);
    decBlock(x.bytes, current.bytes);
    xorInto(dst + last, current.bytes, previous.bytes, B);
    return length;
}

KwcBucket KwcBlockCipher::decCBC(const KwcBucket& in)
{
    return intoBucket(in, in.size(), [this](const void* i, void* o, int n) { return decCBC(i, o, n); });
}

void KwcBlockCipher::encOFB(void* data, int length, OFBCtx* ctx)
{
    const char* function = "KwcBlockCipher::encOFB";
    if (!keySet)
        fail(function, "Cannot process data: The key must be preset.");
    if (blockSize == 0)
        fail(function, "Cannot process data: Block size has not been set yet.");
    if (ctx == nullptr)
        fail(function, "Invalid pointer to OFB Context provided");
    if (ctx->block.size() == 0)
        fail(function, "Empty IV provided");
    if (length < 0)
        fail(function, FXString::Format("Cannot process data: Invalid data length %d.", length));
    if (length > 0 && data == nullptr)
        fail(function, "Cannot process data: NULL data pointer.");
    if (ctx->block.size() != blockSize)
        ctx->block.resize(blockSize);
    if (ctx->count < 0 || ctx->count > blockSize)
        ctx->count = 0;
    const int B = blockSize;
    unsigned char* bytes = static_cast<unsigned char*>(data);
    unsigned char* keystream = ctx->block.data();
    // The unused rest of the current keystream block first.
    int done = 0;
    while (done < length && ctx->count > 0) {
        bytes[done++] ^= keystream[B - ctx->count];
        --ctx->count;
    }
    // Then new blocks, a chunk at a time: CBC over zero bytes from the current keystream block
    // gives E(block), E(E(block)), ... The context takes the chunk's last block only once the
    // chunk is made, so that a failure leaves it where the data stopped.
    KeystreamScratch chunk;
    Scratch chain;
    while (done < length) {
        const int want = length - done;
        const int made = want < kKeystreamChunk ? roundUp(want, B) : kKeystreamChunk;
        const int used = want < made ? want : made;
        std::memset(chunk.bytes, 0, static_cast<size_t>(made));
        std::memcpy(chain.bytes, keystream, static_cast<size_t>(B));
        encChain(chain.bytes, chunk.bytes, chunk.bytes, made);
        std::memcpy(keystream, chain.bytes, static_cast<size_t>(B));
        ctx->count = made - used;
        xorStream(bytes + done, chunk.bytes, used);
        done += used;
    }
}

void KwcBlockCipher::encChain(unsigned char* iv, const unsigned char* in, unsigned char* out, int length)
{
    const int B = blockSize;
    Scratch x;
    for (int offset = 0; offset < length; offset += B) {
        xorInto(x.bytes, in + offset, iv, B);
        encBlock(x.bytes, out + offset);
        std::memcpy(iv, out + offset, static_cast<size_t>(B));
    }
}

void KwcBlockCipher::decChain(unsigned char* iv, const unsigned char* in, unsigned char* out, int length)
{
    const int B = blockSize;
    Scratch current, z;
    for (int offset = 0; offset < length; offset += B) {
        std::memcpy(current.bytes, in + offset, static_cast<size_t>(B));
        decBlock(current.bytes, z.bytes);
        xorInto(out + offset, z.bytes, iv, B);
        std::memcpy(iv, current.bytes, static_cast<size_t>(B));
    }
}

KwcLibraryCipher::KwcLibraryCipher(const KwcCipherFamily& family)
    : KwcBlockCipher(family.type), handle(0), family(family), load(0)
{
    Kwcl::init();
    load = Kwcl::loadCount();
    char error[kErrorBufferSize] = "";
    handle = (*family.init)(nullptr, error, sizeof error);
    if (handle == 0) {
        error[sizeof error - 1] = '\0';
        fail(family.constructorName,
             std::string("Failed to instantiate ") + family.displayName + " cipher: " + error);
    }
    setBlockSize(family.blockSize);
}

KwcLibraryCipher::~KwcLibraryCipher()
{
    if (handle != 0 && Kwcl::isCurrentLoad(load))
        (*family.destroy)(handle);
}

void KwcLibraryCipher::setKey(const void* key, int length)
{
    if ((*family.setKey)(handle, key, length) != 0)
        fail(std::string(family.className) + "::setKey",
             std::string("Failed to set ") + family.displayName + " key: " + Kwcl::get_last_error(handle));
    keySet = true;
}

void KwcLibraryCipher::encBlock(const void* in, void* out)
{
    if ((*family.encrypt)(handle, in, out) != 0)
        fail(std::string(family.className) + "::encBlock", std::string("Failed to encrypt one block using ") +
                                                               family.displayName + ": " +
                                                               Kwcl::get_last_error(handle));
}

void KwcLibraryCipher::encChain(unsigned char* iv, const unsigned char* in, unsigned char* out, int length)
{
    if (!libraryCbcAgrees(family, load)) {
        KwcBlockCipher::encChain(iv, in, out, length);
        return;
    }
    // The library gets a copy of the IV, and the next one is taken from the output here: what the
    // library leaves in its IV argument is not relied on.
    const int B = family.blockSize;
    LibraryBlock chain;
    std::memcpy(chain.bytes, iv, static_cast<size_t>(B));
    if ((*family.cbcEncrypt)(handle, in, length, out, chain.bytes) != 0)
        fail(std::string(family.className) + "::encBlock", std::string("Failed to encrypt one block using ") +
                                                               family.displayName + ": " +
                                                               Kwcl::get_last_error(handle));
    std::memcpy(iv, out + length - B, static_cast<size_t>(B));
}

void KwcLibraryCipher::decChain(unsigned char* iv, const unsigned char* in, unsigned char* out, int length)
{
    if (!libraryCbcAgrees(family, load)) {
        KwcBlockCipher::decChain(iv, in, out, length);
        return;
    }
    // The next IV is the last ciphertext block, kept before a decryption in place overwrites it.
    const int B = family.blockSize;
    LibraryBlock chain, next;
    std::memcpy(chain.bytes, iv, static_cast<size_t>(B));
    std::memcpy(next.bytes, in + length - B, static_cast<size_t>(B));
    if ((*family.cbcDecrypt)(handle, in, length, out, chain.bytes) != 0)
        fail(std::string(family.className) + "::decBlock", std::string("Failed to decrypt one block using ") +
                                                               family.displayName + ": " +
                                                               Kwcl::get_last_error(handle));
    std::memcpy(iv, next.bytes, static_cast<size_t>(B));
}

void KwcLibraryCipher::decBlock(const void* in, void* out)
{
    if ((*family.decrypt)(handle, in, out) != 0)
        fail(std::string(family.className) + "::decBlock", std::string("Failed to decrypt one block using ") +
                                                               family.displayName + ": " +
                                                               Kwcl::get_last_error(handle));
}

KwcBlowfish::KwcBlowfish() : KwcLibraryCipher(kBlowfish) {}

int KwcBlowfish::encCBC61(const void* in, void* out, int length)
{
    const char* function = "KwcBlowfish::encCBC61";
    if (!keySet)
        fail(function, "Cannot encrypt data: They key must be preset.");
    if (IV.size() == 0)
        fail(function, "Cannot encrypt data: They IV must be preset.");
    if (!haveWork(function, "Cannot encrypt data", in, out, length))
        return 0;
    const unsigned char* src = static_cast<const unsigned char*>(in);
    unsigned char* dst = static_cast<unsigned char*>(out);
    const int whole = length & ~7;
    auto run = [&](const void* from, int n, void* to) {
        if (Kwcl::blowfish_cbc_encrypt(handle, from, n, to, IV.data()) != 0)
            fail(function, std::string("Failed to perform CBC encryption using Blowfish: ") +
                               Kwcl::get_last_error(handle));
    };
    if (whole > 0)
        run(src, whole, dst);
    if (length > whole) {
        Scratch last;
        std::memcpy(last.bytes, src + whole, static_cast<size_t>(length - whole));
        run(last.bytes, 8, dst + whole);
    }
    return roundUp(length, 8);
}

KwcBucket KwcBlowfish::encCBC61(const KwcBucket& in)
{
    return intoBucket(in, roundUp(in.size(), 8), [this](const void* i, void* o, int n) { return encCBC61(i, o, n); });
}

int KwcBlowfish::decCBC61(const void* in, void* out, int length)
{
    const char* function = "KwcBlowfish::decCBC61";
    if (!keySet)
        fail(function, "Cannot decrypt data: They key must be preset.");
    if (IV.size() == 0)
        fail(function, "Cannot decrypt data: They IV must be preset.");
    if (in == nullptr || length == 0)
        return 0;
    if (length % 8 != 0)
        fail(function, "Cannot decrypt data: Encrypted data must be provided in 8-byte blocks.");
    if (!haveWork(function, "Cannot decrypt data", in, out, length))
        return 0;
    if (Kwcl::blowfish_cbc_decrypt(handle, in, length, out, IV.data()) != 0)
        fail(function, std::string("Failed to perform CBC decryption using Blowfish: ") + Kwcl::get_last_error(handle));
    return length;
}

KwcBucket KwcBlowfish::decCBC61(const KwcBucket& in)
{
    return intoBucket(in, in.size(), [this](const void* i, void* o, int n) { return decCBC61(i, o, n); });
}
KwcAES::KwcAES() : KwcLibraryCipher(kAES) {}
KwcSerpent::KwcSerpent() : KwcLibraryCipher(kSerpent) {}
KwcTwofish::KwcTwofish() : KwcLibraryCipher(kTwofish) {}
Kwc3DES::Kwc3DES() : KwcLibraryCipher(k3DES) {}
KwcGOST::KwcGOST() : KwcLibraryCipher(kGOST) {}
