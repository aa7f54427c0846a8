#pragma once
// An owned, resizable byte buffer. Storage is allocated in whole multiples of 8 bytes and is
// never cleared. Not thread-safe.
class KwBuffer {
public:
    // size 0 gives no storage; a negative size throws KwException ("KwBuffer",
    // "Allocation size can't be negative").
    explicit KwBuffer(int size);
    ~KwBuffer();
    KwBuffer(const KwBuffer&) = delete;
    KwBuffer& operator=(const KwBuffer&) = delete;

    // Keeps the first min(old, new) bytes; 0 frees the storage. A negative size throws
    // KwException ("KwBuffer::resize", "Allocation size can't be negative"); a failing allocation
    // throws std::bad_alloc and leaves the buffer unchanged.
    void resize(int size);

    char* buf;
    int size;
};
