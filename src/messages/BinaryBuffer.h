#pragma once
// The byte block in which binary-encoded typed messages travel. A buffer either owns its block
// (malloc/realloc, released with free) or borrows a caller's (external). Every operation that
// replaces the block frees an owned old one first; the destructor frees an owned block and nothing
// else does, so a caller may hand over a malloc'ed block by passing external false.
class BinaryBuffer {
public:
    // Empty and owned: no block, capacity and length 0.
    BinaryBuffer();
    // Borrows the caller's block of capacity bytes for writing (length 0).
    BinaryBuffer(char* data, unsigned capacity);
    ~BinaryBuffer();
    BinaryBuffer(const BinaryBuffer&) = delete;
    BinaryBuffer& operator=(const BinaryBuffer&) = delete;

    // Takes data as the block to write into: capacity bytes, length 0.
    void SetWriteBuffer(char* data, unsigned capacity, bool external);
    // Takes data as the block to read: capacity and length both length.
    void SetReadBuffer(const char* data, unsigned length, bool external);
    // Takes a copy of length bytes (with a NUL behind them) that this buffer owns; capacity and
    // length are length. A copy is always owned, whatever external says, so that it is freed.
    void deepCopyBuffer(const char* data, unsigned length, bool external);
    // Makes room for size bytes and sets the length to size: false for a borrowed block or when
    // memory runs out (the old block then stays as it was).
    bool resizeBuffer(unsigned size);

    char* GetBuffer() const { return m_data; }
    unsigned GetCapacity() const { return m_capacity; }
    unsigned GetLength() const { return m_length; }
    // The number of bytes in use; at most the capacity.
    void SetLength(unsigned length) { m_length = length <= m_capacity ? length : m_capacity; }
    bool IsExternal() const { return m_external; }

private:
    void release();

    char* m_data = nullptr;
    unsigned m_capacity = 0;
    unsigned m_length = 0;
    bool m_external = false;
};
