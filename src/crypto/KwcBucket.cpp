/*
 * Holds bytes either in the fixed inline array (up to inlineCapacity) or in a heap Storage that
 * copies share through an atomic reference count. Copy construction and assignment go through
 * assignFrom, which either raises the shared count or copies the inline bytes. release drops one
 * reference and deletes the storage on the last one, and detach clones a shared storage before any
 * write. Every byte range is passed to wipe before its memory is freed. The file loaders build a
 * temporary bucket and assign it only at the end, so a failure leaves the target unchanged.
 */
#include "crypto/KwcBucket.h"

#include <string.h>

#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "base/KwByteStream.h"
#include "crypto/Kwc.h"
#include "foundation/KwException.h"

namespace {

// Zeroes memory in a way the compiler may not drop because the memory is freed right after.
void wipe(void* p, size_t n)
{
    // Null or empty ranges are skipped, so callers can pass a storage that has not yet allocated,
    // or an empty string, without checking first.
    if (p != nullptr && n != 0)
        explicit_bzero(p, n);
}

// The hexadecimal text of a key file is key material too.
struct WipedText {
    std::string& text;
    // Wipes the string's own characters when the guard leaves scope, including when the conversion
    // or the write throws.
    ~WipedText() { wipe(&text[0], text.size()); }
};

// Zero is accepted. A negative size throws before the caller has changed any state.
void requireSize(const char* function, int n)
{
    if (n < 0)
        throw KwException(function, "Negative size passed as input.", __FILE__, __LINE__, -1);
}

}  // namespace

// refs starts at 1 for the bucket that creates the storage. The allocation is left to resize, so
// the capacity is rounded the same way in both places.
KwcBucket::Storage::Storage(int n) : data(nullptr), size(0), capacity(0), refs(1)
{
    resize(n);
}

// The delegated constructor has already zeroed n bytes. With n of 0 nothing is copied, so p may be
// null.
KwcBucket::Storage::Storage(const void* p, int n) : Storage(n)
{
    if (n > 0)
        std::memcpy(data, p, static_cast<size_t>(n));
}

// Only size bytes are copied, not the spare capacity. The new storage's count starts at 1,
// separate from s.
KwcBucket::Storage::Storage(const Storage& s) : Storage(s.data, s.size) {}

KwcBucket::Storage::~Storage()
{
    if (data == nullptr)
        return;
    // The whole capacity is wiped, not just size, because bytes past a shrunken size still hold
    // earlier contents.
    wipe(data, capacity);
    delete[] data;
}

void KwcBucket::Storage::resize(int n)
{
    requireSize("KwcBucket::Storage::resize", n);
    uint32_t wanted = static_cast<uint32_t>(n);
    if (capacity < wanted) {
        // Rounds up to a multiple of 64. For example, n = 130 gives 193 & ~63 = 192, and n = 128
        // stays 128.
        uint32_t grown = (wanted + 63u) & ~63u;
        // The nothrow allocation lets a failure throw before data, size or capacity are touched.
        unsigned char* bigger = new (std::nothrow) unsigned char[grown];
        if (bigger == nullptr)
            throw KwException("KwcBucket::Storage::resize", "Not enough memory", __FILE__, __LINE__, -1);
        if (size > 0)
            std::memcpy(bigger, data, static_cast<size_t>(size));
        if (data != nullptr) {
            wipe(data, capacity);
            delete[] data;
        }
        data = bigger;
        capacity = grown;
    }
    // Only bytes newly covered by the size are zeroed. For example, size 10 growing to 20 clears
    // data[10..19], so a regrowth after a shrink never exposes old bytes.
    if (size < n)
        std::memset(data + size, 0, static_cast<size_t>(n - size));
    size = n;
}

KwcBucket::KwcBucket(int n) : m_size(0), storage(nullptr)
{
    requireSize("KwcBucket::KwcBucket", n);
    // While a storage is attached, m_size stays 0 and is unused, because size() reads
    // storage->size.
    if (n > inlineCapacity)
        storage = new Storage(n);
    else
        m_size = n;
}

KwcBucket::KwcBucket(const void* p, int n) : m_size(0), storage(nullptr)
{
    requireSize("KwcBucket::KwcBucket", n);
    if (p == nullptr && n > 0)
        throw KwException("KwcBucket::KwcBucket", "NULL data pointer passed as input.", __FILE__, __LINE__, -1);
    if (n > inlineCapacity) {
        storage = new Storage(p, n);
        return;
    }
    if (n > 0)
        std::memcpy(inlineData, p, static_cast<size_t>(n));
    m_size = n;
}

KwcBucket::KwcBucket(const std::vector<unsigned char>& v)
    : KwcBucket(v.data(), static_cast<int>(v.size()))
{
}

KwcBucket::KwcBucket(const KwcBucket& b) : m_size(0), storage(nullptr)
{
    assignFrom(b);
}

KwcBucket::~KwcBucket()
{
    // The whole inline array is wiped regardless of m_size, since a bucket that moved into a
    // storage may still hold earlier inline bytes.
    wipe(inlineData, sizeof inlineData);
    release();
}

KwcBucket& KwcBucket::operator=(const KwcBucket& b)
{
    // Without this early return, release could delete the storage that assignFrom then tries to
    // share.
    if (&b == this)
        return *this;
    release();
    assignFrom(b);
    return *this;
}

void KwcBucket::assignFrom(const KwcBucket& b)
{
    if (b.storage != nullptr) {
        // m_size is left alone here, because size() reads the shared storage.
        b.storage->refs.fetch_add(1);
        storage = b.storage;
        return;
    }
    m_size = b.m_size;
    std::memcpy(inlineData, b.inlineData, static_cast<size_t>(m_size));
}

void KwcBucket::release()
{
    Storage* shared = storage;
    // The pointer is cleared before the decrement. The holder whose decrement sees 1 was the last
    // and deletes the storage.
    storage = nullptr;
    if (shared != nullptr && shared->refs.fetch_sub(1) == 1)
        delete shared;
}

void KwcBucket::detach()
{
    if (storage == nullptr || storage->refs.load() <= 1)
        return;
    // The clone is made while this bucket still holds its reference, so the shared bytes stay
    // alive during the copy.
    Storage* own = new Storage(*storage);
    release();
    storage = own;
}

void KwcBucket::resize(int n)
{
    requireSize("KwcBucket::resize", n);
    // Detaching first ensures that resizing never changes what other sharers see.
    detach();
    if (storage != nullptr) {
        storage->resize(n);
        return;
    }
    // The new storage is zeroed to n, then the m_size inline bytes are copied over its start.
    if (n > inlineCapacity) {
        Storage* grown = new Storage(n);
        if (m_size > 0)
            std::memcpy(grown->data, inlineData, static_cast<size_t>(m_size));
        storage = grown;
        return;
    }
    if (n > m_size)
        std::memset(inlineData + m_size, 0, static_cast<size_t>(n - m_size));
    m_size = n;
}

void KwcBucket::loadBin(const char* path)
{
    KwStdioByteStream stream(path, "r");
    stream.seek(0, 2);
    int64_t length = stream.tell();
    // Lengths above INT_MAX are rejected before the narrowing cast to a bucket size.
    if (length > INT_MAX)
        throw KwException("KwcBucket::loadBin", std::string("File ") + path + " is too large for a bucket.", __FILE__,
                          __LINE__, -1);
    stream.seek(0, 0);
    // Reading into a temporary leaves *this untouched if the read throws.
    KwcBucket contents(static_cast<int>(length));
    // A file that shrank meanwhile gives what it still holds, not a zero-filled tail.
    contents.resize(stream.readAll(contents.data(), contents.size()));
    *this = contents;
}

void KwcBucket::saveBin(const char* path) const
{
    KwStdioByteStream stream(path, "w");
    stream.writeAll(data(), size());
}

void KwcBucket::loadHex(const char* path)
{
    KwStdioByteStream stream(path, "r");
    std::string text = stream.readString();
    // The text is wiped on every exit, including when hex2bin rejects it.
    WipedText wiped{text};
    *this = Kwc::hex2bin(text.c_str());
}

void KwcBucket::saveHex(const char* path) const
{
    KwStdioByteStream stream(path, "w");
    std::string text = Kwc::bin2hex(data(), size()) + "\n";
    WipedText wiped{text};
    stream.writeAll(text.data(), static_cast<int>(text.size()));
}
