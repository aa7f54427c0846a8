#pragma once
// The byte buffer in which the crypto layer passes keys, IVs, digests and enciphered data.
//
// A value type. Up to 128 bytes live inline in the bucket; larger contents live in a Storage
// shared between copies and duplicated only when one of them is about to be written (copy on
// write through detach, resize or the non-const data()). Every byte a bucket or storage ever
// held is overwritten with zeros before its memory is released, so that key material does not
// linger in freed memory. One bucket is used by one thread at a time; copies sharing a storage
// may live on different threads (the reference count is atomic). Failures throw KwException.
#include <atomic>
#include <cstdint>
#include <vector>

class KwcBucket {
public:
    // Contents that outgrew the inline area. Capacity grows in steps of 64 bytes; bytes between
    // size and capacity stay in place and are wiped with the rest.
    class Storage {
    public:
        // n zero bytes.
        explicit Storage(int n);
        // A copy of n bytes at p.
        Storage(const void* p, int n);
        // A copy of s's contents, with a reference count of its own.
        Storage(const Storage& s);
        // Wipes all capacity bytes and frees them.
        ~Storage();
        Storage& operator=(const Storage&) = delete;

        // Grows the capacity to the smallest multiple of 64 that holds n when needed (throws "Not
        // enough memory" and changes nothing when that allocation fails), zeroes the bytes from
        // the old size up to n, and sets the size to n. Shrinking keeps the capacity.
        void resize(int n);

        unsigned char* data;
        int32_t size;
        uint32_t capacity;
        std::atomic<int32_t> refs;
    };

    // n bytes: inline and not cleared up to 128, else a new storage of n zero bytes. A negative
    // n throws.
    explicit KwcBucket(int n = 0);
    // A copy of n bytes at p (inline up to 128). A negative n, or null p with n above 0, throws.
    KwcBucket(const void* p, int n);
    explicit KwcBucket(const std::vector<unsigned char>& v);
    // Shares b's storage, or copies b's inline contents.
    KwcBucket(const KwcBucket& b);
    // Wipes the inline area and releases the storage.
    ~KwcBucket();
    // Releases the own storage (the inline area is not wiped), then shares b's storage or copies
    // its inline contents. Assigning a bucket to itself changes nothing.
    KwcBucket& operator=(const KwcBucket& b);

    int size() const { return storage != nullptr ? storage->size : m_size; }
    // A writable pointer to the first byte; gives the bucket a private storage first.
    unsigned char* data()
    {
        detach();
        return storage != nullptr ? storage->data : inlineData;
    }
    const unsigned char* data() const { return storage != nullptr ? storage->data : inlineData; }

    // Gives the bucket a private copy of a storage that other buckets share.
    void detach();
    // Sets the length to n, keeping the first bytes and zeroing new ones. Contents that grow
    // beyond 128 bytes move into a storage, and stay there when they shrink again. A negative n
    // throws "Negative size passed as input." and changes nothing.
    void resize(int n);

    // The bytes of a binary key file (the whole file). The bucket is unchanged on failure; the
    // byte stream's exceptions ("Couldn't open ...") pass through.
    void loadBin(const char* path);
    // Creates or truncates the file and writes the bytes alone.
    void saveBin(const char* path) const;
    // The bytes of a hexadecimal key file: its text up to the first NUL byte, trailing white
    // space ignored, two digits per byte in either case. The bucket is unchanged on failure;
    // the conversion's and the byte stream's exceptions pass through.
    void loadHex(const char* path);
    // Creates or truncates the file and writes one line of lower-case hexadecimal digits.
    void saveHex(const char* path) const;

    static const int inlineCapacity = 128;

private:
    void release();
    void assignFrom(const KwcBucket& b);

    int32_t m_size;
    unsigned char inlineData[inlineCapacity];
    Storage* storage;
};
