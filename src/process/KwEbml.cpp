/*
 * Reads and writes the compact element encoding described in the header. On the read side,
 * kw_ebml_walk reads each header with kw_ebml_get_header, looks the id up in the caller's (id,
 * type, destination) triples through FindWanted, and lets StoreElement decode the data into the
 * destination; kw_ebml_parse runs that walk for a kw_ebml_ctx. On the write side, every element
 * goes through ReserveElement, which writes id and size only when the whole element fits the
 * kw_ebml_out range. A failed write sets the range's failed flag, and every later write then does
 * nothing.
 */
#include "process/KwEbml.h"

#include <cstdio>
#include <cstring>

#include "process/KwEbmlParser.h"

const char kw_ebml_err_eof_msg[] = "Unexpectedly reached the end of message buffer";
const char kw_ebml_err_corrupt_msg[] = "Can't decode UTF number: message is corrupt";
const char kw_ebml_err_invalid_num_tag_length[] = "Numeric tag has invalid length (%d), message is corrupt";
const char kw_ebml_err_str_tag_no_nul[] = "String tag is corrupt (string is not NUL-terminated)";
const char kw_ebml_err_invalid_uuid_length[] = "Invalid UUID length %d";

namespace {

// Fills errtext (when given) and returns code.
__attribute__((format(printf, 3, 4))) int Fail(char* errtext, int code, const char* fmt, ...)
{
    // A null errtext gives only the code; the text is truncated to KW_EBML_ERRTEXT_SIZE bytes.
    if (errtext) {
        va_list args;
        va_start(args, fmt);
        vsnprintf(errtext, KW_EBML_ERRTEXT_SIZE, fmt, args);
        va_end(args);
        // Keeps the last byte NUL, the invariant kw_ebml_ctx relies on.
        errtext[KW_EBML_ERRTEXT_SIZE - 1] = '\0';
    }
    return code;
}

// Length of a variable-length number from its first byte; 0 for a corrupt first byte.
int VarnumLength(uint8_t first)
{
    // The first set bit gives the length: 0x81 is one byte, 0x40 0x01 two. Any byte below 0x10 has
    // no marker within four bytes.
    if (first >= 0x80)
        return 1;
    if (first >= 0x40)
        return 2;
    if (first >= 0x20)
        return 3;
    if (first >= 0x10)
        return 4;
    return 0;
}

// The wanted type and destination of element id: the first triple with that id, KW_EBML_NONE
// when none lists it. An id of 0 ends the triples.
void FindWanted(uint32_t elementId, int id, int type, void* destination, va_list more, int* wantedType,
                void** wantedDestination)
{
    *wantedType = KW_EBML_NONE;
    *wantedDestination = nullptr;
    // A first id of 0 means an empty list, so the variable arguments are never read.
    if (id == 0)
        return;
    if (static_cast<uint32_t>(id) == elementId) {
        *wantedType = type;
        *wantedDestination = destination;
        return;
    }
    // The search works on a copy, so each element searches from the first variable triple again
    // instead of consuming the caller's list.
    va_list args;
    va_copy(args, more);
    for (;;) {
        // Each triple is read as int, int, void*, so callers must pass exactly those types.
        const int nextId = va_arg(args, int);
        if (nextId == 0)
            break;
        const int nextType = va_arg(args, int);
        void* nextDestination = va_arg(args, void*);
        if (static_cast<uint32_t>(nextId) == elementId) {
            *wantedType = nextType;
            *wantedDestination = nextDestination;
            break;
        }
    }
    va_end(args);
}

// Stores the low bytes of an integer element that fit a variable of width bytes.
int StoreInteger(const char* data, uint32_t size, void* destination, int width, char* errtext)
{
    uint64_t value = 0;
    const int rc = kw_ebml_get_uint(data, size, &value, errtext);
    if (rc != 0)
        return rc;
    // Only the low bytes are kept: a payload 0x01 0x34 stored with width 1 gives 0x34. memcpy
    // makes no assumption about the destination's alignment.
    switch (width) {
    case 1: {
        const uint8_t v = static_cast<uint8_t>(value);
        memcpy(destination, &v, sizeof v);
        break;
    }
    case 2: {
        const uint16_t v = static_cast<uint16_t>(value);
        memcpy(destination, &v, sizeof v);
        break;
    }
    case 4: {
        const uint32_t v = static_cast<uint32_t>(value);
        memcpy(destination, &v, sizeof v);
        break;
    }
    default:
        memcpy(destination, &value, sizeof value);
        break;
    }
    return 0;
}

int StoreElement(KwEbmlReaderKind kind, int type, void* destination, const char* data, uint32_t size,
                 char* errtext)
{
    switch (type) {
    // The object reader skips the element and leaves its destination untouched.
    case KW_EBML_INT8:
        if (kind == KW_EBML_READER_OBJECT)
            return 0;
        return StoreInteger(data, size, destination, 1, errtext);
    // Both store the same low 32 bits; no sign handling is done.
    case KW_EBML_INT32:
    case KW_EBML_UINT32:
        return StoreInteger(data, size, destination, 4, errtext);
    case KW_EBML_INT16:
        return StoreInteger(data, size, destination, 2, errtext);
    case KW_EBML_INT64:
        return StoreInteger(data, size, destination, 8, errtext);
    case KW_EBML_STRING: {
        const int rc = kw_ebml_check_string(data, size, errtext);
        if (rc != 0)
            return rc;
        // Stores the pointer into the message, not a copy, so the text lives only as long as the
        // buffer.
        memcpy(destination, &data, sizeof data);
        return 0;
    }
    // The new reader covers just this element's data. The walk itself still steps over the data by
    // its size, so nested elements are never read as top-level ones.
    case KW_EBML_CONTAINER:
        if (kind == KW_EBML_READER_OBJECT) {
            KwEbmlParser* parser = static_cast<KwEbmlParser*>(destination);
            parser->begin = data;
            parser->cursor = data;
            parser->end = data + size;
            parser->length = static_cast<int32_t>(size);
        } else {
            kw_ebml_ctx* ctx = static_cast<kw_ebml_ctx*>(destination);
            // Zeroing also leaves error 0 and an empty, terminated errtext.
            memset(ctx, 0, sizeof *ctx);
            ctx->cursor = data;
            ctx->end = data + size;
            ctx->length = static_cast<int32_t>(size);
        }
        return 0;
    case KW_EBML_BLOB: {
        const kw_ebml_blob blob = {data, static_cast<int32_t>(size)};
        memcpy(destination, &blob, sizeof blob);
        return 0;
    }
    case KW_EBML_UUID:
        // Only exactly 16 data bytes are accepted.
        if (size != 16)
            return Fail(errtext, KW_EBML_ERR_CORRUPT, kw_ebml_err_invalid_uuid_length, static_cast<int>(size));
        memcpy(destination, data, 16);
        return 0;
    // KW_EBML_NONE, and any type this switch does not list, skips the element.
    default:
        return 0;
    }
}

} // namespace

void kw_ebml_init(kw_ebml_ctx* ctx, const void* data, int32_t length)
{
    // A negative length becomes an empty message, which parses as success.
    if (length < 0)
        length = 0;
    ctx->cursor = static_cast<const char*>(data);
    ctx->end = ctx->cursor + length;
    ctx->length = length;
    ctx->error = 0;
    ctx->errtext[0] = '\0';
    ctx->errtext[KW_EBML_ERRTEXT_SIZE - 1] = '\0';
}

int kw_ebml_parse(kw_ebml_ctx* ctx, int id, KW_EBML_VAR_TYPE type, void* destination, ...)
{
    ctx->error = 0;
    ctx->errtext[0] = '\0';
    // The walk runs on a local copy, so ctx->cursor stays put and the same message can be parsed
    // again.
    const char* cursor = ctx->cursor;
    va_list more;
    va_start(more, destination);
    const int rc = kw_ebml_walk(KW_EBML_READER_PLAIN, &cursor, ctx->end, id, type, destination, more, ctx->errtext);
    va_end(more);
    ctx->error = rc;
    ctx->errtext[KW_EBML_ERRTEXT_SIZE - 1] = '\0';
    return rc;
}

int kw_ebml_walk(KwEbmlReaderKind kind, const char** cursor, const char* end, int id, int type, void* destination,
                 va_list more, char* errtext)
{
    // Each pass moves past one header and its data. kw_ebml_get_header has already checked that
    // the size fits in the bytes left, so the cursor never passes end. A null cursor counts as an
    // empty message.
    while (*cursor && *cursor < end) {
        uint32_t elementId = 0;
        uint32_t size = 0;
        int rc = kw_ebml_get_header(cursor, end, &elementId, &size, errtext);
        if (rc != 0)
            return rc;
        int wantedType = KW_EBML_NONE;
        void* wantedDestination = nullptr;
        FindWanted(elementId, id, type, destination, more, &wantedType, &wantedDestination);
        // The element's data starts at *cursor, which is left on the data until the size is added
        // below.
        rc = StoreElement(kind, wantedType, wantedDestination, *cursor, size, errtext);
        if (rc != 0)
            return rc;
        *cursor += size;
    }
    return 0;
}

int kw_ebml_varnum_width(uint32_t value)
{
    // Each byte holds 7 value bits: 300 needs two bytes, since it is below 0x4000 but not below
    // 0x80.
    if (value < 0x80)
        return 1;
    if (value < 0x4000)
        return 2;
    if (value < 0x200000)
        return 3;
    if (value <= KW_EBML_VARNUM_MAX)
        return 4;
    return 0;
}

void kw_ebml_put_varnum(char* out, uint32_t value, int width)
{
    // The marker is 0x80 for one byte, 0x40 for two, 0x20 for three and 0x10 for four. With value
    // 300 and width 2, the loop stores 0x2C and leaves 1, so the first byte becomes 0x41. A wider
    // width only adds zero bytes after the marker.
    const uint8_t marker = static_cast<uint8_t>(0x80u >> (width - 1));
    for (int i = width - 1; i > 0; --i) {
        out[i] = static_cast<char>(value & 0xFF);
        value >>= 8;
    }
    out[0] = static_cast<char>(marker | value);
}

int kw_ebml_uint_width(uint64_t value)
{
    int width = 1;
    // Example: 0x1234 gives 2, and 0 still gives 1.
    while (width < 8 && (value >> (8 * width)) != 0)
        ++width;
    return width;
}

void kw_ebml_put_uint(char* out, uint64_t value, int width)
{
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>(value & 0xFF);
        value >>= 8;
    }
}

int kw_ebml_get_varnum(const char** cursor, const char* end, uint32_t* value, char* errtext)
{
    // The first byte is read before any bounds check, hence the precondition that *cursor is
    // before end.
    const uint8_t first = static_cast<uint8_t>(**cursor);
    const int width = VarnumLength(first);
    if (width == 0)
        return Fail(errtext, KW_EBML_ERR_CORRUPT, "%s", kw_ebml_err_corrupt_msg);
    // Fails when fewer than width bytes remain.
    if (end - *cursor < width)
        return Fail(errtext, KW_EBML_ERR_EOF, "%s", kw_ebml_err_eof_msg);
    // The mask drops the marker bit: 0x41 0x2C gives (0x01 << 8) | 0x2C = 300.
    uint32_t result = first & (0xFFu >> width);
    for (int i = 1; i < width; ++i)
        result = (result << 8) | static_cast<uint8_t>((*cursor)[i]);
    *value = result;
    *cursor += width;
    return 0;
}

int kw_ebml_get_header(const char** cursor, const char* end, uint32_t* id, uint32_t* size, char* errtext)
{
    int rc = kw_ebml_get_varnum(cursor, end, id, errtext);
    if (rc != 0)
        return rc;
    // An id that ends exactly at end leaves no room for a size field, so it counts as a truncated
    // message.
    if (*cursor >= end)
        return Fail(errtext, KW_EBML_ERR_EOF, "%s", kw_ebml_err_eof_msg);
    rc = kw_ebml_get_varnum(cursor, end, size, errtext);
    if (rc != 0)
        return rc;
    // Compared as a count of the bytes left, so that no size from the peer can make a pointer
    // wrap past the end.
    if (*size > static_cast<uint64_t>(end - *cursor))
        return Fail(errtext, KW_EBML_ERR_EOF, "%s", kw_ebml_err_eof_msg);
    return 0;
}

int kw_ebml_get_uint(const char* data, uint32_t size, uint64_t* value, char* errtext)
{
    // The 8-byte limit keeps every payload within the 64-bit result.
    if (size == 0 || size > 8)
        return Fail(errtext, KW_EBML_ERR_CORRUPT, kw_ebml_err_invalid_num_tag_length, static_cast<int>(size));
    uint64_t result = 0;
    for (uint32_t i = 0; i < size; ++i)
        result = (result << 8) | static_cast<uint8_t>(data[i]);
    *value = result;
    return 0;
}

int kw_ebml_check_string(const char* data, uint32_t size, char* errtext)
{
    // The size is tested first, so data[size - 1] is only read when there is a byte to read.
    if (size == 0 || data[size - 1] != '\0')
        return Fail(errtext, KW_EBML_ERR_CORRUPT, "%s", kw_ebml_err_str_tag_no_nul);
    return 0;
}

// --- Bounded output ------------------------------------------------------------------------------

namespace {

// Writes the id and a size field of sizeWidth bytes holding size, and returns where the data
// goes, when the whole element fits; otherwise marks the range failed and returns null.
char* ReserveElement(kw_ebml_out* out, uint32_t id, uint32_t size, int sizeWidth)
{
    // The failed mark is sticky: once set, no element is written again.
    if (out->failed)
        return nullptr;
    const int idWidth = kw_ebml_varnum_width(id);
    if (idWidth == 0 || size > KW_EBML_VARNUM_MAX) {
        out->failed = true;
        return nullptr;
    }
    // Summed in 64 bits, so no 28-bit size can overflow the comparison with the bytes left.
    const uint64_t total = static_cast<uint64_t>(idWidth) + sizeWidth + size;
    if (total > static_cast<uint64_t>(out->end - out->pos)) {
        out->failed = true;
        return nullptr;
    }
    // Nothing is written until the whole element is known to fit, so a rejected element leaves the
    // buffer unchanged.
    kw_ebml_put_varnum(out->pos, id, idWidth);
    kw_ebml_put_varnum(out->pos + idWidth, size, sizeWidth);
    char* data = out->pos + idWidth + sizeWidth;
    // The position skips the data area at once; the caller fills it in through the returned
    // pointer.
    out->pos = data + size;
    return data;
}

} // namespace

void kw_ebml_out_init(kw_ebml_out* out, void* buffer, int32_t room)
{
    out->begin = static_cast<char*>(buffer);
    out->pos = out->begin;
    // A negative room gives an empty range, on which every write fails.
    out->end = out->begin + (room > 0 ? room : 0);
    out->failed = false;
}

int32_t kw_ebml_out_length(const kw_ebml_out* out)
{
    return static_cast<int32_t>(out->pos - out->begin);
}

void kw_ebml_put_uint64(kw_ebml_out* out, uint32_t id, uint64_t value)
{
    const int width = kw_ebml_uint_width(value);
    // The payload has at most 8 bytes, so its size always fits the one-byte size form.
    char* data = ReserveElement(out, id, static_cast<uint32_t>(width), 1);
    if (data)
        kw_ebml_put_uint(data, value, width);
}

void kw_ebml_put_int64(kw_ebml_out* out, uint32_t id, int64_t value)
{
    // The two's-complement bits are written, so any negative value takes 8 bytes.
    kw_ebml_put_uint64(out, id, static_cast<uint64_t>(value));
}

void kw_ebml_put_uint32(kw_ebml_out* out, uint32_t id, uint32_t value)
{
    kw_ebml_put_uint64(out, id, value);
}

void kw_ebml_put_int32(kw_ebml_out* out, uint32_t id, int32_t value)
{
    // Sign-extended first: -1 becomes 0xFFFFFFFFFFFFFFFF and takes 8 bytes, while 5 takes 1.
    kw_ebml_put_uint64(out, id, static_cast<uint64_t>(static_cast<int64_t>(value)));
}

void kw_ebml_put_int8(kw_ebml_out* out, uint32_t id, int8_t value)
{
    kw_ebml_put_uint64(out, id, static_cast<uint64_t>(static_cast<int64_t>(value)));
}

void kw_ebml_put_string(kw_ebml_out* out, uint32_t id, const char* text)
{
    if (!text) {
        out->failed = true;
        return;
    }
    const size_t length = strlen(text);
    // The NUL adds a byte, so the length must stay below the 28-bit maximum.
    if (length >= KW_EBML_VARNUM_MAX) {
        out->failed = true;
        return;
    }
    kw_ebml_put_bytes(out, id, text, static_cast<int32_t>(length + 1));
}

void kw_ebml_put_bytes(kw_ebml_out* out, uint32_t id, const void* data, int32_t length)
{
    if (length < 0) {
        out->failed = true;
        return;
    }
    const uint32_t size = static_cast<uint32_t>(length);
    // Zero here means the size does not fit 28 bits.
    const int sizeWidth = kw_ebml_varnum_width(size);
    if (sizeWidth == 0) {
        out->failed = true;
        return;
    }
    char* target = ReserveElement(out, id, size, sizeWidth);
    // An empty element copies nothing, so data is not read when length is 0.
    if (target && size > 0)
        memcpy(target, data, size);
}

char* kw_ebml_open_list(kw_ebml_out* out, uint32_t id)
{
    // Reserves a size of 0 in its 4-byte form (0x10 0x00 0x00 0x00). The pointer is stepped back
    // from the content to that field.
    char* content = ReserveElement(out, id, 0, 4);
    return content ? content - 4 : nullptr;
}

void kw_ebml_close_list(kw_ebml_out* out, char* size_field)
{
    if (!size_field || out->failed)
        return;
    // Everything written after the field counts, nested elements included.
    const uint64_t length = static_cast<uint64_t>(out->pos - (size_field + 4));
    if (length > KW_EBML_VARNUM_MAX) {
        out->failed = true;
        return;
    }
    // Rewritten in the 4-byte form, a non-minimal number that readers still accept.
    kw_ebml_put_varnum(size_field, static_cast<uint32_t>(length), 4);
}
