// Every payload kind written by both writers and read back by both readers, at the boundaries
// of the variable-length forms.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "process/KwEbml.h"
#include "process/KwEbmlParser.h"
#include "process/KwEbmlWriter.h"

namespace kw_ebml_round_trip_test {

// Chooses the writer call and reader type of an entry; UINT32 entries are read back through int32
// destinations.
enum Kind { UINT32, INT32, INT8, UINT64, INT64, STRING, BYTES };

struct Entry {
    uint32_t id;
    Kind kind;
    int64_t value; // the number, or the payload length of a string or bytes element
};

// The boundaries of the 1-, 2-, 3- and 4-byte forms.
const uint32_t kBoundaries[] = {0, 127, 128, 16383, 16384, 2097151, 2097152, 268435455};

// Payloads of this length and more are not built: the largest boundary would be 256 MiB.
const uint32_t kLargestPayload = 2097152;

// For each boundary b, adds numbers at and around it plus strings and bytes of length b; counted
// ids run from 200 to 266 and the boundary ids fall outside that range, so no id repeats, which
// matters because a reader keeps the last element of an id.
std::vector<Entry> Entries()
{
    std::vector<Entry> entries;
    uint32_t nextId = 200;
    for (uint32_t b : kBoundaries) {
        const int64_t v = b;
        entries.push_back({nextId++, UINT32, v});
        entries.push_back({nextId++, INT32, -v});
        entries.push_back({nextId++, INT32, -v - 1});
        // Only the low byte survives: 127 stays 127, 128 becomes -128 and 16383 becomes -1.
        entries.push_back({nextId++, INT8, static_cast<int8_t>(b)});
        // Shifting by 32 puts the value in the high half; the largest boundary gives about 2^60,
        // which still fits int64.
        entries.push_back({nextId++, UINT64, v << 32});
        entries.push_back({nextId++, INT64, -(v << 20) - 1});
        // Only the largest boundary, 268435455, is left without a string or bytes entry.
        if (b <= kLargestPayload) {
            entries.push_back({nextId++, STRING, v});
            entries.push_back({nextId++, BYTES, v});
        }
        if (b > 0)
            entries.push_back({b, UINT32, v}); // the boundary as an id
    }
    entries.push_back({nextId++, UINT32, 0xFFFFFFFFLL});
    entries.push_back({nextId++, INT32, INT32_MIN});
    entries.push_back({nextId++, INT64, INT64_MIN});
    // -1 as UINT64 sets all 64 bits.
    entries.push_back({nextId++, UINT64, -1});
    entries.push_back({nextId++, INT8, -128});
    return entries;
}

// Letters depend on position and id, so a payload read from the wrong element would not match; for
// id 204 and i = 0, (0 + 204) % 26 = 22 gives 'w'.
std::string Payload(const Entry& e)
{
    std::string text(static_cast<size_t>(e.value), 'a');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + (i * 7 + e.id) % 26);
    return text;
}

void WriteBounded(kw_ebml_out* out, const Entry& e)
{
    switch (e.kind) {
    case UINT32: kw_ebml_put_uint32(out, e.id, static_cast<uint32_t>(e.value)); break;
    case INT32: kw_ebml_put_int32(out, e.id, static_cast<int32_t>(e.value)); break;
    case INT8: kw_ebml_put_int8(out, e.id, static_cast<int8_t>(e.value)); break;
    case UINT64: kw_ebml_put_uint64(out, e.id, static_cast<uint64_t>(e.value)); break;
    case INT64: kw_ebml_put_int64(out, e.id, e.value); break;
    case STRING: kw_ebml_put_string(out, e.id, Payload(e).c_str()); break;
    case BYTES: {
        const std::string bytes = Payload(e);
        kw_ebml_put_bytes(out, e.id, bytes.data(), static_cast<int32_t>(bytes.size()));
        break;
    }
    }
}

// The same element through KwEbmlWriter; a data tag is given its exact length as the hint.
void WriteObject(KwEbmlWriter& w, const Entry& e)
{
    switch (e.kind) {
    // Passing UINT32 values as long long keeps values above INT32_MAX, such as 0xFFFFFFFF,
    // positive instead of negative as an int.
    case UINT32: w.writeNumTag(static_cast<int>(e.id), static_cast<long long>(static_cast<uint32_t>(e.value))); break;
    case INT32: w.writeNumTag(static_cast<int>(e.id), static_cast<int>(e.value)); break;
    case INT8: w.writeNumTag(static_cast<int>(e.id), static_cast<int>(static_cast<int8_t>(e.value))); break;
    case UINT64:
    case INT64: w.writeNumTag(static_cast<int>(e.id), static_cast<long long>(e.value)); break;
    case STRING:
    case BYTES: {
        const std::string payload = Payload(e);
        // A string's length counts its NUL, which memcpy copies from c_str along with the letters.
        const int length = static_cast<int>(payload.size()) + (e.kind == STRING ? 1 : 0);
        // openDataTag returns where the payload goes; closeDataTag gets the used length, equal to
        // the hint here, and a failed ASSERT leaves this function early.
        char* data = w.openDataTag(static_cast<int>(e.id), length);
        ASSERT_NE(data, nullptr);
        memcpy(data, payload.c_str(), length);
        ASSERT_NE(w.closeDataTag(length), nullptr);
        break;
    }
    }
}

// Reads every entry back with both readers.
void CheckMessage(const char* data, size_t length, const std::vector<Entry>& entries)
{
    // One context serves every entry because the plain reader keeps its cursor at the start; the
    // parser is rebuilt per entry because parseMsg moves its cursor to the end.
    kw_ebml_ctx ctx;
    kw_ebml_init(&ctx, data, static_cast<int32_t>(length));
    for (const Entry& e : entries) {
        SCOPED_TRACE("id " + std::to_string(e.id) + " kind " + std::to_string(e.kind) + " value " +
                     std::to_string(e.value));
        KwEbmlParser parser;
        parser.begin = parser.cursor = data;
        parser.end = data + length;
        parser.length = static_cast<int32_t>(length);
        const int id = static_cast<int>(e.id);
        switch (e.kind) {
        case UINT32:
        case INT32: {
            int32_t plain = 0, object = 0;
            // UINT32 values are compared after casting to int32, so 0xFFFFFFFF must read back as
            // -1.
            ASSERT_EQ(kw_ebml_parse(&ctx, id, e.kind == UINT32 ? KW_EBML_UINT32 : KW_EBML_INT32, &plain, 0), 0);
            ASSERT_FALSE(parser.parseMsg(id, KW_EBML_INT32, &object, 0).IsError());
            EXPECT_EQ(plain, static_cast<int32_t>(e.value));
            EXPECT_EQ(object, static_cast<int32_t>(e.value));
            break;
        }
        case INT8: {
            int8_t plain = 0, object = 99;
            ASSERT_EQ(kw_ebml_parse(&ctx, id, KW_EBML_INT8, &plain, 0), 0);
            ASSERT_FALSE(parser.parseMsg(id, KW_EBML_INT8, &object, 0).IsError());
            EXPECT_EQ(plain, static_cast<int8_t>(e.value));
            // 99 stays because the object reader has no byte destination and skips the element.
            EXPECT_EQ(object, 99);
            break;
        }
        case UINT64:
        case INT64: {
            int64_t plain = 0, object = 0;
            // Both 64-bit kinds are read as INT64; the UINT64 -1 entry compares equal since its
            // value is kept as int64.
            ASSERT_EQ(kw_ebml_parse(&ctx, id, KW_EBML_INT64, &plain, 0), 0);
            ASSERT_FALSE(parser.parseMsg(id, KW_EBML_INT64, &object, 0).IsError());
            EXPECT_EQ(plain, e.value);
            EXPECT_EQ(object, e.value);
            break;
        }
        case STRING: {
            const char* plain = nullptr;
            const char* object = nullptr;
            ASSERT_EQ(kw_ebml_parse(&ctx, id, KW_EBML_STRING, &plain, 0), 0);
            ASSERT_FALSE(parser.parseMsg(id, KW_EBML_STRING, &object, 0).IsError());
            EXPECT_EQ(std::string(plain), Payload(e));
            // Both readers return the same pointer into the message, not a copy.
            EXPECT_EQ(object, plain);
            break;
        }
        case BYTES: {
            kw_ebml_blob plain = {nullptr, -1}, object = {nullptr, -1};
            ASSERT_EQ(kw_ebml_parse(&ctx, id, KW_EBML_BLOB, &plain, 0), 0);
            ASSERT_FALSE(parser.parseMsg(id, KW_EBML_BLOB, &object, 0).IsError());
            EXPECT_EQ(std::string(plain.data, plain.length), Payload(e));
            EXPECT_EQ(object.data, plain.data);
            EXPECT_EQ(object.length, plain.length);
            break;
        }
        }
    }
}

TEST(KwEbmlRoundTrip, EveryKindAtTheBoundariesThroughBothWritersAndReaders)
{
    const std::vector<Entry> entries = Entries();

    // 16 MiB holds all strings and bytes, about 8.1 MiB, plus the numbers.
    std::vector<char> fixed(16 * 1024 * 1024);
    kw_ebml_out out;
    kw_ebml_out_init(&out, fixed.data(), static_cast<int32_t>(fixed.size()));
    for (const Entry& e : entries)
        WriteBounded(&out, e);
    ASSERT_FALSE(out.failed);
    CheckMessage(fixed.data(), kw_ebml_out_length(&out), entries);

    // The writer reaches buffer and capacity through pointers and grows them as it writes, so
    // buffer is re-read for the length and freed at the end.
    char* buffer = static_cast<char*>(malloc(64));
    int32_t capacity = 64;
    KwEbmlWriter writer;
    writer.buffer = &buffer;
    writer.capacity = &capacity;
    writer.cursor = buffer;
    for (const Entry& e : entries)
        WriteObject(writer, e);
    ASSERT_FALSE(writer.failed());
    const size_t length = static_cast<size_t>(writer.cursor - buffer);
    CheckMessage(buffer, length, entries);
    // With exact hints both writers choose the same, shortest, forms.
    EXPECT_EQ(length, static_cast<size_t>(kw_ebml_out_length(&out)));
    EXPECT_EQ(memcmp(buffer, fixed.data(), length), 0);
    free(buffer);
}

TEST(KwEbmlRoundTrip, NestedListsThroughBothWritersAndReaders)
{
    // List 1 holds the number 16384 and list 2, which holds 128 bytes; element 3 follows.
    const std::string bytes(128, 'z');

    std::vector<char> fixed(512);
    kw_ebml_out out;
    kw_ebml_out_init(&out, fixed.data(), static_cast<int32_t>(fixed.size()));
    // Each open returns a position that close_list takes back; lists are closed innermost first.
    char* outer = kw_ebml_open_list(&out, 1);
    kw_ebml_put_int32(&out, 4, 16384);
    char* inner = kw_ebml_open_list(&out, 2);
    kw_ebml_put_bytes(&out, 5, bytes.data(), 128);
    kw_ebml_close_list(&out, inner);
    kw_ebml_close_list(&out, outer);
    kw_ebml_put_int32(&out, 3, -1);
    ASSERT_FALSE(out.failed);

    char* buffer = nullptr;
    int32_t capacity = 0;
    KwEbmlWriter writer;
    writer.buffer = &buffer;
    writer.capacity = &capacity;
    writer.cursor = buffer;
    writer.openContTag(1, 0); // both hints too small: both payloads move
    writer.writeNumTag(4, 16384);
    writer.openContTag(2, 0);
    // The data tag gets its exact length, so only the two container payloads move.
    memcpy(writer.openDataTag(5, 128), bytes.data(), 128);
    writer.closeDataTag(128);
    writer.closeContTag();
    writer.closeContTag();
    writer.writeNumTag(3, -1);
    ASSERT_FALSE(writer.failed());

    const struct {
        const char* name;
        const char* data;
        size_t length;
    } messages[] = {
        {"bounded", fixed.data(), static_cast<size_t>(kw_ebml_out_length(&out))},
        {"object", buffer, static_cast<size_t>(writer.cursor - buffer)},
    };
    for (const auto& m : messages) {
        SCOPED_TRACE(m.name);
        kw_ebml_ctx ctx, outerCtx, innerCtx;
        int32_t number = 0, last = 0;
        kw_ebml_blob blob = {nullptr, 0};
        kw_ebml_init(&ctx, m.data, static_cast<int32_t>(m.length));
        // Element 3 is read at the outer level beside the container, showing it follows list 1.
        ASSERT_EQ(kw_ebml_parse(&ctx, 1, KW_EBML_CONTAINER, &outerCtx, 3, KW_EBML_INT32, &last, 0), 0);
        ASSERT_EQ(kw_ebml_parse(&outerCtx, 4, KW_EBML_INT32, &number, 2, KW_EBML_CONTAINER, &innerCtx, 0), 0);
        ASSERT_EQ(kw_ebml_parse(&innerCtx, 5, KW_EBML_BLOB, &blob, 0), 0);
        EXPECT_EQ(number, 16384);
        EXPECT_EQ(last, -1);
        EXPECT_EQ(std::string(blob.data, blob.length), bytes);

        KwEbmlParser parser, outerParser, innerParser;
        parser.begin = parser.cursor = m.data;
        parser.end = m.data + m.length;
        parser.length = static_cast<int32_t>(m.length);
        number = 0;
        blob = {nullptr, 0};
        ASSERT_FALSE(parser.parseMsg(1, KW_EBML_CONTAINER, &outerParser, 0).IsError());
        ASSERT_FALSE(outerParser.parseMsg(4, KW_EBML_INT32, &number, 2, KW_EBML_CONTAINER, &innerParser, 0).IsError());
        ASSERT_FALSE(innerParser.parseMsg(5, KW_EBML_BLOB, &blob, 0).IsError());
        EXPECT_EQ(number, 16384);
        EXPECT_EQ(std::string(blob.data, blob.length), bytes);
    }
    // The bounded writer reserves every list size in the 4-byte form; the object writer's
    // fields follow the payloads.
    EXPECT_EQ(static_cast<uint8_t>(fixed[1]), 0x10);
    // 0x40 starts the two-byte form, since list 1's payload is over 127 bytes but under 16384.
    EXPECT_EQ(static_cast<uint8_t>(buffer[1]), 0x40);
    free(buffer);
}

}  // namespace kw_ebml_round_trip_test
