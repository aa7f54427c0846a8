/*
 * The base stream builds whole-buffer transfers, string transfer and forward seeking on the two
 * virtuals read and write. The memory stream keeps its bytes in a growable table of fixed-size
 * blocks, splits a position into block index and offset, and tracks size as the highest position
 * written. The file stream opens a path or duplicates a descriptor through FXFile, records from
 * the mode or the access flags which directions are allowed, and turns each FXFile error into a
 * KwException named after the failing method.
 */
#include "base/KwByteStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "foundation/FXErrorUtil.h"
#include "foundation/KwException.h"

namespace {

const int kSkipChunk = 512;
const int kCopyChunk = 4096;

}  // namespace

void KwByteStream::seek(int64_t offset, int whence)
{
    if (whence == 2)
        KW_THROW("KwByteStream::seek", "Seeking from the end is not supported by this byte stream.");
    if (whence != 0 && whence != 1)
        KW_THROW("KwByteStream::seek", "Invalid value for 'whence' passed as input.");
    // With whence 0 the distance is the target minus the current position that tell reports; at
    // position 100, seek(612, 0) reads and discards 512 bytes.
    int64_t distance = whence == 0 ? offset - tell() : offset;
    if (distance < 0)
        KW_THROW("KwByteStream::seek", "Seeking backward is not supported by this byte stream.");
    char scratch[kSkipChunk];
    while (distance > 0) {
        // Skips by reading at most 512 bytes per call; a stream that ends early stops the loop
        // without an error, leaving the position where the data ran out.
        const int got = read(scratch, static_cast<int>(std::min<int64_t>(distance, kSkipChunk)));
        if (got <= 0)
            break;
        distance -= got;
    }
}

CJyError KwByteStream::FeedSetEOF(int64_t)
{
    return FXErrorUtil::ErrorInt(FXLOC, 1, "Not Supported.Implementation is in DLPTargetDataStream");
}

int KwByteStream::readAll(void* buffer, int count)
{
    char* out = static_cast<char*>(buffer);
    int done = 0;
    // A short read does not end the loop; only a result of 0 or less does, so the return falls
    // below count only when read stops delivering.
    while (done < count) {
        const int got = read(out + done, count - done);
        if (got <= 0)
            break;
        done += got;
    }
    return done;
}

void KwByteStream::writeAll(const void* data, int count)
{
    const char* in = static_cast<const char*>(data);
    int done = 0;
    // A partial write is resumed from the first byte it did not take.
    while (done < count)
        done += write(in + done, count - done);
}

void KwByteStream::copy(KwByteStream& source)
{
    char chunk[kCopyChunk];
    for (;;) {
        // Copies in 4096-byte chunks until the source returns 0 or less; each chunk is written in
        // full before the next read.
        const int got = source.read(chunk, kCopyChunk);
        if (got <= 0)
            return;
        writeAll(chunk, got);
    }
}

uint8_t KwByteStream::read8()
{
    uint8_t byte = 0;
    if (read(&byte, 1) != 1)
        KW_THROW("KwByteStream::read8", "Unexpected end of stream encountered.");
    return byte;
}

std::string KwByteStream::readString()
{
    std::string text;
    char byte;
    // A stream that ends before a NUL returns the bytes read so far, so an empty result can mean
    // an empty string or no data at all.
    while (read(&byte, 1) == 1 && byte != '\0')
        text.push_back(byte);
    return text;
}

void KwByteStream::writeString(const char* text)
{
    // The count is strlen plus one, so the terminating NUL that readString stops at is written
    // too.
    writeAll(text, static_cast<int>(strlen(text)) + 1);
}

KwMemoryByteStream::KwMemoryByteStream(const void* data, int length)
    : blocks(new char*[32]()), blockCount(32), position(0), size(0)
{
    if (data != nullptr)
        writeAll(data, length);
}

KwMemoryByteStream::~KwMemoryByteStream()
{
    for (int i = 0; i < blockCount; ++i)
        delete[] blocks[i];
    delete[] blocks;
}

int KwMemoryByteStream::write(const void* data, int count)
{
    if (count <= 0)
        return 0;
    // The position is an int: no byte may be written at 2 GiB or beyond.
    if (position == INT_MAX)
        KW_THROW("KwMemoryByteStream::write", "Memory stream is full.");
    // Position 70000 gives index 2 and offset 4464, since 2 * 32768 is 65536.
    const int index = position / block_size;
    const int offset = position % block_size;
    // After a seek past the end the index can lie beyond the table, which is widened to index + 1
    // entries, keeping the old pointers and filling the new ones with null.
    if (index >= blockCount) {
        char** grown = new char*[index + 1]();
        std::copy(blocks, blocks + blockCount, grown);
        delete[] blocks;
        blocks = grown;
        blockCount = index + 1;
    }
    // New blocks are zero-filled, so the bytes of a block between a seek target and earlier data
    // read as zeros.
    if (blocks[index] == nullptr)
        blocks[index] = new char[block_size]();
    // One call stops at the end of the current block and never passes INT_MAX, so position cannot
    // overflow.
    const int n = std::min({count, block_size - offset, INT_MAX - position});
    memcpy(blocks[index] + offset, data, static_cast<size_t>(n));
    position += n;
    if (position > size)
        size = position;
    return n;
}

int KwMemoryByteStream::read(void* buffer, int count)
{
    // The count is clamped to the bytes left before size; a position at or past the end returns 0.
    count = std::min(count, size - position);
    if (count <= 0)
        return 0;
    const int index = position / block_size;
    const int n = std::min(count, block_size - position % block_size);
    // After a seek past the end and a write further on, blocks inside the size can still be
    // unallocated; their bytes are produced as zeros without allocating.
    if (index < blockCount && blocks[index] != nullptr)
        memcpy(buffer, blocks[index] + position % block_size, static_cast<size_t>(n));
    else
        memset(buffer, 0, static_cast<size_t>(n));
    position += n;
    return n;
}

void KwMemoryByteStream::seek(int64_t offset, int whence)
{
    int64_t target = offset;
    bool overflow = false;
    if (whence == 2)
        overflow = __builtin_sub_overflow(static_cast<int64_t>(size), offset, &target);
    else if (whence == 1)
        overflow = __builtin_add_overflow(static_cast<int64_t>(position), offset, &target);
    // A sum beyond 64 bits lies far beyond either end.
    if (overflow)
        target = (whence == 1) == (offset > 0) ? INT64_MAX : INT64_MIN;
    // Overflow upward becomes INT64_MAX and throws here, overflow downward becomes INT64_MIN and
    // is clamped to 0. For whence 1 a positive offset overflows upward; for whence 2, size minus a
    // negative offset does.
    if (target > INT_MAX)
        KW_THROW("KwMemoryByteStream::seek", "Seek position out of range");
    position = target < 0 ? 0 : static_cast<int>(target);
}

void KwMemoryByteStream::truncate(int64_t length)
{
    if (length < 0)
        KW_THROW("KwMemoryByteStream::truncate", "Negative length passed as input.");
    // A length at or beyond the size returns unchanged, so truncate never extends the stream.
    if (length >= size)
        return;
    size = static_cast<int>(length);
    position = std::min(position, size);
    // keep counts the blocks that still hold data, rounding up: size 40000 keeps 2 blocks, size
    // 65536 exactly 2, size 65537 keeps 3.
    const int keep = size / block_size + (size % block_size != 0 ? 1 : 0);
    for (int i = keep; i < blockCount; ++i) {
        delete[] blocks[i];
        blocks[i] = nullptr;
    }
    // Bytes beyond the new end in the last block kept read as zeros if the stream grows again.
    if (size % block_size != 0 && keep - 1 < blockCount && blocks[keep - 1] != nullptr)
        memset(blocks[keep - 1] + size % block_size, 0, static_cast<size_t>(block_size - size % block_size));
}

namespace {

// Opens path for the stream's mode; throws for an illegal mode or a failed open.
void OpenByMode(const char* path, const char* mode, auto_handle& handle, bool& readable, bool& writable)
{
    readable = false;
    writable = false;
    // Case is ignored and repeated letters are harmless; an empty mode string leaves both flags
    // false, so access stays 0 with disposition CREATE_ALWAYS.
    const char* letters = mode != nullptr ? mode : "rw";
    for (const char* c = letters; *c != '\0'; ++c) {
        const int lower = tolower(static_cast<unsigned char>(*c));
        if (lower == 'r')
            readable = true;
        else if (lower == 'w')
            writable = true;
        else
            KW_THROW("KwStdioByteStream", std::string("Illegal mode '") + letters + "' passed as input.");
    }
    DWORD access = 0;
    DWORD disposition = CREATE_ALWAYS;
    if (readable && writable) {
        access = GENERIC_READ | GENERIC_WRITE;
        disposition = OPEN_ALWAYS;
    } else if (readable) {
        access = GENERIC_READ;
        disposition = OPEN_EXISTING;
    } else if (writable) {
        access = GENERIC_WRITE;
    }
    // A null path becomes the empty name, which is passed to the open and appears in its error
    // message.
    const std::string name = path != nullptr ? path : "";
    CJyError error = FXFile::KWCreateFile(handle, name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          disposition, 0, nullptr);
    if (error.IsError())
        KW_THROW("KwStdioByteStream", "Couldn't open " + name + ": " + error.AsString());
}

void ThrowIfFailed(const CJyError& error, const char* function)
{
    if (error.IsError())
        KW_THROW(function, error.AsString());
}

}  // namespace

KwStdioByteStream::KwStdioByteStream(const char* path, const char* mode)
    : path(path != nullptr ? path : ""), readable(false), writable(false)
{
    OpenByMode(path, mode, handle, readable, writable);
}

// The stream works on a dup of the descriptor, not on the caller's descriptor itself.
KwStdioByteStream::KwStdioByteStream(int descriptor) : handle(dup(descriptor)), readable(false), writable(false)
{
    const int flags = fcntl(handle.get(), F_GETFL);
    // When fcntl fails, for instance because dup failed, both flags stay false and every read and
    // write throws.
    if (flags == -1)
        return;
    const int access = flags & O_ACCMODE;
    readable = access == O_RDONLY || access == O_RDWR;
    writable = access == O_WRONLY || access == O_RDWR;
}

KwStdioByteStream::~KwStdioByteStream()
{
    close();
}

void KwStdioByteStream::close()
{
    // Also run by the destructor; after it getPath returns the empty string.
    handle.reset();
    path.clear();
}

int KwStdioByteStream::read(void* buffer, int count)
{
    if (!readable)
        KW_THROW("KwStdioByteStream::read", "The stream has not been open for reading.");
    size_t got = 0;
    // A negative count is passed as 0 bytes.
    ThrowIfFailed(FXFile::KWReadFile(handle, buffer, count > 0 ? static_cast<size_t>(count) : 0, &got, nullptr),
                  "KwStdioByteStream::read");
    return static_cast<int>(got);
}

int KwStdioByteStream::write(const void* data, int count)
{
    if (!writable)
        KW_THROW("KwStdioByteStream::write", "The stream has not been open for writing.");
    size_t done = 0;
    ThrowIfFailed(FXFile::KWWriteFile(handle, data, count > 0 ? static_cast<size_t>(count) : 0, &done, nullptr),
                  "KwStdioByteStream::write");
    return static_cast<int>(done);
}

void KwStdioByteStream::seek(int64_t offset, int whence)
{
    // whence 0 and 1 are passed on unchanged as the FXFile method.
    const int method = whence == 0 || whence == 1 ? whence : FILE_END;
    ThrowIfFailed(FXFile::KWSetFilePointer(handle, offset, method, nullptr), "KwStdioByteStream::seek");
}

int64_t KwStdioByteStream::tell() const
{
    long long position = 0;
    // Moves by 0 from the current position, so the pointer stays put and FXFile reports where it
    // lies.
    ThrowIfFailed(FXFile::KWSetFilePointer(handle, 0, FILE_CURRENT, &position), "KwStdioByteStream::tell");
    return position;
}

void KwStdioByteStream::truncate(int64_t length)
{
    ThrowIfFailed(FXFile::KWTruncateFile(handle, length), "KwStdioByteStream::truncate");
}
