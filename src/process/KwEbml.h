#pragma once
// The compact EBML-style element encoding shared by the tunnel daemon's commands, the launcher
// daemon's messages and signature blobs, and the plain-function reader over it.
//
// An element is a variable-length id, a variable-length size and exactly that many data bytes. A
// variable-length number takes 1 to 4 bytes; the highest set bit of its first byte marks the
// length and is not part of the value (1xxxxxxx: 7 value bits, 01xxxxxx: 14, 001xxxxx: 21,
// 0001xxxx: 28). Ids carry the marker as well, so id 1 is the byte 0x81. Writers use the shortest
// form, except for the reserved size of a nested list; readers accept every form. All numbers are
// big-endian.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

// The value type of a wanted element, and what a reader stores at its destination.
enum KW_EBML_VAR_TYPE {
    KW_EBML_NONE = 0,      // nothing: the element is skipped
    KW_EBML_INT8 = 1,      // the lowest byte into an 8-bit variable (kw_ebml_parse only)
    KW_EBML_INT32 = 2,     // the lowest 32 bits into a 32-bit variable
    KW_EBML_INT16 = 3,     // the lowest 16 bits into a 16-bit variable
    KW_EBML_UINT32 = 4,    // as KW_EBML_INT32
    KW_EBML_INT64 = 5,     // all 64 bits into a 64-bit variable
    KW_EBML_STRING = 6,    // a const char* to the NUL-terminated text inside the message
    KW_EBML_CONTAINER = 7, // a reader over the element's data (kw_ebml_ctx or KwEbmlParser)
    KW_EBML_BLOB = 8,      // a kw_ebml_blob pointing into the message
    KW_EBML_UUID = 9,      // the 16 data bytes
};

// Reader failures: the end of the message inside an element, and every corrupt element.
enum {
    KW_EBML_ERR_EOF = 100,
    KW_EBML_ERR_CORRUPT = 101,
};

// The texts of the reader failures; the two with a %d take the element's data size.
extern const char kw_ebml_err_eof_msg[];                 // "Unexpectedly reached the end of message buffer"
extern const char kw_ebml_err_corrupt_msg[];             // "Can't decode UTF number: message is corrupt"
extern const char kw_ebml_err_invalid_num_tag_length[];  // "Numeric tag has invalid length (%d), ..."
extern const char kw_ebml_err_str_tag_no_nul[];          // "String tag is corrupt (string is not NUL-terminated)"
extern const char kw_ebml_err_invalid_uuid_length[];     // "Invalid UUID length %d"

// Size of a reader's error text, its NUL included.
enum { KW_EBML_ERRTEXT_SIZE = 256 };

// What KW_EBML_BLOB stores: the data inside the message and its length. The message buffer must
// outlive it.
struct kw_ebml_blob {
    const char* data;
    int32_t length;
};

// Context of the plain-function reader. Its size is fixed per width so that nested contexts can
// be embedded in the callers' records.
struct kw_ebml_ctx {
    const char* cursor;
    const char* end;
    int32_t length;
    int32_t error;
    char errtext[KW_EBML_ERRTEXT_SIZE]; // always NUL-terminated in its last byte
};
static_assert(sizeof(void*) != 4 || sizeof(kw_ebml_ctx) == 272, "kw_ebml_ctx is 272 bytes on i386");
static_assert(sizeof(void*) != 8 || sizeof(kw_ebml_ctx) == 280, "kw_ebml_ctx is 280 bytes on x86_64");

// Points the context at length bytes from data: cursor = data, end = data + length, no error and
// an empty text. A negative length is taken as an empty message.
void kw_ebml_init(kw_ebml_ctx* ctx, const void* data, int32_t length);

// Reads every element from the context's cursor to its end and stores the wanted ones. The wanted
// elements are (id, KW_EBML_VAR_TYPE, destination) triples, the first one named, the others
// following as variable arguments and ended by an id of 0. The first triple with an element's id
// decides; unlisted ids, type 0 and types of 10 or more skip the element; an element that occurs
// again overwrites its destination. Returns 0, or KW_EBML_ERR_EOF / KW_EBML_ERR_CORRUPT, which
// the context also keeps with its text; destinations of elements before the failing one keep
// what was stored. The cursor does not move, so the message can be parsed again.
int kw_ebml_parse(kw_ebml_ctx* ctx, int id, KW_EBML_VAR_TYPE type, void* destination, ...);

// --- Element primitives ------------------------------------------------------------------------

// The largest value a variable-length number holds (28 bits).
enum : uint32_t { KW_EBML_VARNUM_MAX = 0x0FFFFFFF };

// Bytes of the shortest variable-length form of value: 1 to 4, or 0 when value does not fit in 28
// bits.
int kw_ebml_varnum_width(uint32_t value);

// Writes value as a variable-length number of exactly width bytes (1 to 4; the caller made sure
// the value fits), so a wider field than needed stays a valid non-minimal number.
void kw_ebml_put_varnum(char* out, uint32_t value, int width);

// Bytes of a number payload: the fewest big-endian bytes that hold value, 1 to 8 (zero takes one).
int kw_ebml_uint_width(uint64_t value);

// Writes value big-endian in width bytes (1 to 8).
void kw_ebml_put_uint(char* out, uint64_t value, int width);

// Reads one variable-length number at *cursor, before end. On success stores it, moves *cursor
// past it and returns 0; a first byte below 0x10 gives KW_EBML_ERR_CORRUPT, a number that runs
// past end KW_EBML_ERR_EOF, each with its text in errtext (KW_EBML_ERRTEXT_SIZE bytes, may be
// null). *cursor must be before end.
int kw_ebml_get_varnum(const char** cursor, const char* end, uint32_t* value, char* errtext);

// Reads an element's id and size at *cursor, before end, and checks that its data lies within
// the message; on success *cursor is at the data. Failures as kw_ebml_get_varnum: an id that ends
// at end, or data that ends beyond it, is KW_EBML_ERR_EOF. A size of 0 at the very end is valid.
int kw_ebml_get_header(const char** cursor, const char* end, uint32_t* id, uint32_t* size, char* errtext);

// Reads a number payload of size bytes as unsigned big-endian. A size of 0 or above 8 is
// KW_EBML_ERR_CORRUPT with the invalid-length text.
int kw_ebml_get_uint(const char* data, uint32_t size, uint64_t* value, char* errtext);

// Checks a string payload: its last byte must be NUL (so a size of 0 is corrupt too).
int kw_ebml_check_string(const char* data, uint32_t size, char* errtext);

// A bounded output range for writing whole elements into a caller's fixed buffer. An element that
// does not fit, or cannot be encoded (an id or size beyond 28 bits, a null text, a negative
// length), is not written at all and marks the range failed: every later write then does nothing,
// so a caller tests the mark once at the end.
struct kw_ebml_out {
    char* begin;
    char* pos;
    char* end;
    bool failed;
};

// Starts a range over room bytes at buffer (a negative room is none).
void kw_ebml_out_init(kw_ebml_out* out, void* buffer, int32_t room);

// Bytes written so far.
int32_t kw_ebml_out_length(const kw_ebml_out* out);

// Number elements. The value is widened to 64 bits and written as unsigned in its fewest bytes:
// a signed 32-bit or byte value is sign-extended (a negative one takes 8 bytes), an unsigned
// 32-bit value takes at most 4.
void kw_ebml_put_uint64(kw_ebml_out* out, uint32_t id, uint64_t value);
void kw_ebml_put_int64(kw_ebml_out* out, uint32_t id, int64_t value);
void kw_ebml_put_uint32(kw_ebml_out* out, uint32_t id, uint32_t value);
void kw_ebml_put_int32(kw_ebml_out* out, uint32_t id, int32_t value);
void kw_ebml_put_int8(kw_ebml_out* out, uint32_t id, int8_t value);

// A string element: the text and its NUL, the NUL counted in the size.
void kw_ebml_put_string(kw_ebml_out* out, uint32_t id, const char* text);

// A raw-bytes element of length bytes (0 allowed).
void kw_ebml_put_bytes(kw_ebml_out* out, uint32_t id, const void* data, int32_t length);

// Starts a nested list: writes the id and reserves its size in the 4-byte form. Returns the
// position of the reserved size, which kw_ebml_close_list takes, or null when it did not fit.
char* kw_ebml_open_list(kw_ebml_out* out, uint32_t id);

// Ends the list whose reserved size is at size_field: the bytes written after the field become
// its size. Does nothing for a null field or a failed range.
void kw_ebml_close_list(kw_ebml_out* out, char* size_field);

// --- Shared reader walk ------------------------------------------------------------------------

// How a reader's walk stores a container and whether it stores KW_EBML_INT8.
enum KwEbmlReaderKind {
    KW_EBML_READER_PLAIN,  // kw_ebml_parse: containers get a kw_ebml_ctx, INT8 is stored
    KW_EBML_READER_OBJECT, // KwEbmlParser::parseMsg: containers get a KwEbmlParser, INT8 skipped
};

// The walk both readers share: reads the elements from *cursor to end and stores the wanted ones
// of the first triple and the 0-terminated triples in more. On success *cursor is end; on failure
// it is at or inside the failing element and errtext holds the text. Returns 0 or the code.
int kw_ebml_walk(KwEbmlReaderKind kind, const char** cursor, const char* end, int id, int type, void* destination,
                 va_list more, char* errtext);
