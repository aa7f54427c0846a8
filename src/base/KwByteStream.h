#pragma once
#include <cstdint>
#include <string>

#include "base/SPEnabled.h"
#include "foundation/CJyError.h"
#include "foundation/FXFile.h"

// A sequential byte stream, reference counted through SPEnabled. Strings travel on a stream as
// NUL-terminated byte sequences without a length prefix. Failures are thrown as KwException; the
// end of a stream is not a failure (read returns 0). One thread uses a stream at a time.
class KwByteStream : public SPEnabled {
public:
    ~KwByteStream() override {}

    // Up to count bytes; 0 at the end of the stream.
    virtual int read(void* buffer, int count) = 0;
    // Up to count bytes; the count written.
    virtual int write(const void* data, int count) = 0;
    // Moves to offset from the start (whence 0), the current position (1) or the end (2). This
    // base form only moves forward, by reading: seeking from the end, backward, or with another
    // whence throws.
    virtual void seek(int64_t offset, int whence);
    virtual int64_t tell() const = 0;
    virtual void truncate(int64_t length) = 0;
    // Not supported: always the integer-family error 1.
    virtual CJyError FeedSetEOF(int64_t length);

    // Reads until count bytes have arrived or the stream ends; returns the bytes read.
    int readAll(void* buffer, int count);
    // Writes all count bytes.
    void writeAll(const void* data, int count);
    // Appends everything source still has to this stream.
    void copy(KwByteStream& source);
    // The next byte; throws "Unexpected end of stream encountered." when the stream has none.
    uint8_t read8();
    // The bytes up to the next NUL (which is consumed) or the end of the stream.
    std::string readString();
    // The text and its terminating NUL.
    void writeString(const char* text);
};

// A growable stream in memory, kept in blocks of block_size bytes that are allocated when first
// written; bytes of blocks never written read as zeros. Positions are 32-bit: a memory stream
// holds less than 2 GiB, and a position beyond that is refused.
class KwMemoryByteStream : public KwByteStream {
public:
    static const int block_size = 32768;

    // An empty stream; with data, its length bytes are written, leaving the position behind them.
    explicit KwMemoryByteStream(const void* data = nullptr, int length = 0);
    ~KwMemoryByteStream() override;
    KwMemoryByteStream(const KwMemoryByteStream&) = delete;
    KwMemoryByteStream& operator=(const KwMemoryByteStream&) = delete;

    // Never reads or writes across a block boundary in one call (readAll and writeAll loop).
    int read(void* buffer, int count) override;
    int write(const void* data, int count) override;
    // whence 2 counts offset back from the end (size - offset); 1 from the position; any other
    // value from the start. A negative result goes to 0; a position may lie past the end, and a
    // write there extends the stream. A result of 2 GiB or more throws "Seek position out of
    // range" and leaves the position alone.
    void seek(int64_t offset, int whence) override;
    int64_t tell() const override { return position; }
    // Shortens the stream (never lengthens it) and frees the blocks wholly beyond the new end.
    // A negative length throws.
    void truncate(int64_t length) override;

private:
    char** blocks;
    int blockCount;
    int position;
    int size;
};

// A stream over an open file descriptor, opened from a path and a mode or made from a
// duplicate of the caller's descriptor. Open from construction until close() or destruction.
class KwStdioByteStream : public KwByteStream {
public:
    // mode: 'r' and 'w' in any case ("rw" for null). "r" opens an existing file for reading, "w"
    // creates or truncates for writing, both open or create without truncating. Another
    // character throws "Illegal mode '<mode>' passed as input."; a failed open throws "Couldn't
    // open <path>: <error>".
    KwStdioByteStream(const char* path, const char* mode);
    // Wraps a duplicate of descriptor, readable and writable as its access mode says.
    explicit KwStdioByteStream(int descriptor);
    ~KwStdioByteStream() override;
    KwStdioByteStream(const KwStdioByteStream&) = delete;
    KwStdioByteStream& operator=(const KwStdioByteStream&) = delete;

    int read(void* buffer, int count) override;
    int write(const void* data, int count) override;
    // whence 0 and 1 as given, any other value from the end (end plus offset).
    void seek(int64_t offset, int whence) override;
    int64_t tell() const override;
    // Sets the file's length (it may also grow).
    void truncate(int64_t length) override;
    // Closes the descriptor and forgets the path.
    void close();

    const std::string& getPath() const { return path; }

private:
    std::string path;
    auto_handle handle;
    bool readable;
    bool writable;
};
