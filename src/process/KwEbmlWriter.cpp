/*
 * Encodes elements into the owner's buffer. Every write first asks makeRoom for space, which may
 * reallocate through the replaceable hook and rebases the cursor. Containers and data tags reserve
 * a size field when opened and fill it when closed, shifting the payload forward when the reserved
 * width is too narrow. Open fields are kept as offsets from the buffer start, so they stay valid
 * after the buffer moves. A failure sets the flag, and every later call then returns early.
 */
#include "process/KwEbmlWriter.h"

#include <cstdlib>
#include <cstring>

#include "process/KwEbml.h"

void* (*KwEbmlWriterSeam::reallocBuffer)(void* buffer, size_t size) = realloc;

namespace {

// Width of a size field for the expected length: that of its shortest form, 4 bytes for
// anything larger.
int SizeFieldWidth(int hint)
{
    // A negative hint gives a one-byte field, widened at close if needed. A hint of 200 gives 2; a
    // hint beyond 28 bits gives 4.
    if (hint < 0)
        return 1;
    const int width = kw_ebml_varnum_width(static_cast<uint32_t>(hint));
    return width == 0 ? 4 : width;
}

// Widest buffer the 32-bit capacity and offsets can describe.
const int64_t kMaxCapacity = INT32_MAX;

} // namespace

bool KwEbmlWriter::makeRoom(int64_t used, int64_t need, bool dataTag)
{
    if (m_failed)
        return false;
    if (!buffer || !capacity || *capacity < 0 || used < 0) {
        fail();
        return false;
    }
    const int64_t current = *capacity;
    // Enough room already: no reallocation.
    if (current - used >= need)
        return true;
    int64_t grown = current;
    // Example: with capacity 1000 and need 5000, a data tag grows to 1000 + 2 * 4096 = 9192.
    if (dataTag && need >= current)
        grown = current + (need / 4096 + 1) * 4096;
    while (grown - used < need && grown <= kMaxCapacity)
        grown = grown < need + 1 ? grown + 4096 : grown * 2;
    if (grown > kMaxCapacity) {
        fail();
        return false;
    }
    char* moved = static_cast<char*>(KwEbmlWriterSeam::reallocBuffer(*buffer, static_cast<size_t>(grown)));
    if (!moved) {
        // The owner's buffer is still valid and still its own to free.
        fail();
        return false;
    }
    // Rebased against the old *buffer before that pointer is replaced.
    cursor = moved + (cursor - *buffer);
    *buffer = moved;
    *capacity = static_cast<int32_t>(grown);
    return true;
}

bool KwEbmlWriter::writeId(int id)
{
    // Negative ids, and ids beyond 28 bits, cannot be encoded.
    const int width = id < 0 ? 0 : kw_ebml_varnum_width(static_cast<uint32_t>(id));
    if (width == 0) {
        fail();
        return false;
    }
    if (!makeRoom(4))
        return false;
    kw_ebml_put_varnum(cursor, static_cast<uint32_t>(id), width);
    cursor += width;
    return true;
}

void KwEbmlWriter::openContTag(int id, int size_hint)
{
    if (m_failed || !writeId(id))
        return;
    const int width = SizeFieldWidth(size_hint);
    if (!makeRoom(width))
        return;
    // An offset, not a pointer, since a later makeRoom may move the buffer.
    const KwEbmlContNode node = {width, static_cast<int32_t>(cursor - *buffer)};
    memset(cursor, 0, width);
    cursor += width;
    openConts.push_back(node);
    ++depth;
}

void KwEbmlWriter::closeContTag()
{
    if (m_failed || openConts.empty())
        return;
    KwEbmlContNode& node = openConts.back();
    const int64_t payloadStart = static_cast<int64_t>(node.offset) + node.width;
    const int64_t length = (cursor - *buffer) - payloadStart;
    if (length < 0 || length > KW_EBML_VARNUM_MAX) {
        fail();
        return;
    }
    const int needed = kw_ebml_varnum_width(static_cast<uint32_t>(length));
    // Example: a 1-byte field with a payload of 200 bytes needs 2 bytes, so the payload moves one
    // byte forward.
    if (needed > node.width) {
        const int shift = needed - node.width;
        if (!makeRoom(shift))
            return;
        char* payload = *buffer + payloadStart;
        memmove(payload + shift, payload, static_cast<size_t>(length));
        cursor += shift;
        node.width = needed;
    }
    kw_ebml_put_varnum(*buffer + node.offset, static_cast<uint32_t>(length), node.width);
    openConts.pop_back();
    --depth;
}

char* KwEbmlWriter::openDataTag(int id, int size_hint)
{
    if (m_failed || !writeId(id))
        return nullptr;
    const int width = SizeFieldWidth(size_hint);
    const int64_t room = static_cast<int64_t>(width) + (size_hint > 0 ? size_hint : 0);
    if (!makeRoom(cursor - *buffer, room, true))
        return nullptr;
    // Never 0, since the id precedes the field, so 0 can mean that no data tag is open.
    dataTagOffset = static_cast<int32_t>(cursor - *buffer);
    dataTagWidth = width;
    memset(cursor, 0, width);
    cursor += width;
    return cursor;
}

char* KwEbmlWriter::closeDataTag(int length)
{
    if (m_failed || dataTagOffset == 0)
        return nullptr;
    const int64_t dataStart = static_cast<int64_t>(dataTagOffset) + dataTagWidth;
    // The caller can only have written inside the buffer: a length beyond it is no data of ours.
    if (length < 0 || dataStart + length > *capacity) {
        fail();
        return nullptr;
    }
    // Zero here means the length is beyond 28 bits.
    const int needed = kw_ebml_varnum_width(static_cast<uint32_t>(length));
    if (needed == 0) {
        fail();
        return nullptr;
    }
    int64_t dataAt = dataStart;
    if (needed > dataTagWidth) {
        const int shift = needed - dataTagWidth;
        // Room is checked from the data's end, where the shifted bytes will land.
        if (!makeRoom(dataStart + length, shift))
            return nullptr;
        char* data = *buffer + dataStart;
        memmove(data + shift, data, static_cast<size_t>(length));
        dataTagWidth = needed;
        dataAt += shift;
    }
    kw_ebml_put_varnum(*buffer + dataTagOffset, static_cast<uint32_t>(length), dataTagWidth);
    dataTagOffset = 0;
    dataTagWidth = 0;
    // The cursor is set after the data, wherever the caller left it.
    cursor = *buffer + dataAt + length;
    return cursor;
}

void KwEbmlWriter::writeNumTag(int id, int value)
{
    writeNum(id, static_cast<uint64_t>(static_cast<int64_t>(value)));
}

void KwEbmlWriter::writeNumTag(int id, long long value)
{
    writeNum(id, static_cast<uint64_t>(value));
}

void KwEbmlWriter::writeNum(int id, uint64_t value)
{
    // The largest element: a 4-byte id, the size byte and 8 value bytes.
    if (!makeRoom(13) || !writeId(id))
        return;
    const int width = kw_ebml_uint_width(value);
    *cursor++ = static_cast<char>(0x80 | width);
    kw_ebml_put_uint(cursor, value, width);
    cursor += width;
}
