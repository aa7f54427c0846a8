// The element writers: the bounded primitives and KwEbmlWriter over a growing malloc buffer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "process/KwEbml.h"
#include "process/KwEbmlWriter.h"

namespace kw_ebml_writer_test {

typedef std::vector<uint8_t> Bytes;

Bytes Hex(std::initializer_list<int> values)
{
    Bytes bytes;
    for (int v : values)
        bytes.push_back(static_cast<uint8_t>(v));
    return bytes;
}

// Writes with the bounded primitives into a fixed buffer and gives the bytes.
class BoundedOut {
public:
    explicit BoundedOut(int32_t room = 4096) : m_storage(room > 0 ? room : 1) { kw_ebml_out_init(&out, m_storage.data(), room); }
    Bytes bytes() const { return Bytes(m_storage.begin(), m_storage.begin() + kw_ebml_out_length(&out)); }
    kw_ebml_out out;

private:
    std::vector<uint8_t> m_storage;
};

TEST(KwEbmlPrimitives, ShortestFormsOfIdsAndNumbers)
{
    struct Case {
        uint32_t value;
        Bytes encoded;
    } cases[] = {
        {1, Hex({0x81})},
        {127, Hex({0xFF})},
        {128, Hex({0x40, 0x80})},
        {16383, Hex({0x7F, 0xFF})},
        {16384, Hex({0x20, 0x40, 0x00})},
        {2097151, Hex({0x3F, 0xFF, 0xFF})},
        {2097152, Hex({0x10, 0x20, 0x00, 0x00})},
        {268435455, Hex({0x1F, 0xFF, 0xFF, 0xFF})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        char out[4];
        const int width = kw_ebml_varnum_width(c.value);
        ASSERT_EQ(width, static_cast<int>(c.encoded.size()));
        kw_ebml_put_varnum(out, c.value, width);
        EXPECT_EQ(Bytes(out, out + width), c.encoded);

        const char* cursor = reinterpret_cast<const char*>(c.encoded.data());
        uint32_t back = 0;
        ASSERT_EQ(kw_ebml_get_varnum(&cursor, cursor + width, &back, nullptr), 0);
        EXPECT_EQ(back, c.value);
    }
    EXPECT_EQ(kw_ebml_varnum_width(268435456), 0);

    // A two-byte id 40 35 reads as 53.
    const char twoByteId[] = {0x40, 0x35, static_cast<char>(0x80)};
    const char* cursor = twoByteId;
    uint32_t id = 0, size = 9;
    ASSERT_EQ(kw_ebml_get_header(&cursor, twoByteId + 3, &id, &size, nullptr), 0);
    EXPECT_EQ(id, 53u);
    EXPECT_EQ(size, 0u);
}

TEST(KwEbmlPrimitives, ElementsOfEveryPayloadKind)
{
    BoundedOut o;
    kw_ebml_put_int32(&o.out, 1, -5);
    kw_ebml_put_uint32(&o.out, 2, 0);
    kw_ebml_put_int8(&o.out, 3, -1);
    kw_ebml_put_uint32(&o.out, 4, 0xFFFFFFFFu);
    kw_ebml_put_uint64(&o.out, 5, 0xFFFFFFFFFFFFFFFFull);
    kw_ebml_put_string(&o.out, 6, "ab");
    kw_ebml_put_bytes(&o.out, 7, "\x01\x02", 2);
    kw_ebml_put_bytes(&o.out, 8, nullptr, 0);
    char* list = kw_ebml_open_list(&o.out, 9);
    kw_ebml_put_int32(&o.out, 10, 7);
    kw_ebml_close_list(&o.out, list);
    ASSERT_FALSE(o.out.failed);
    EXPECT_EQ(o.bytes(), Hex({0x81, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB,
                              0x82, 0x81, 0x00,
                              0x83, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                              0x84, 0x84, 0xFF, 0xFF, 0xFF, 0xFF,
                              0x85, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                              0x86, 0x83, 'a', 'b', 0x00,
                              0x87, 0x82, 0x01, 0x02,
                              0x88, 0x80,
                              0x89, 0x10, 0x00, 0x00, 0x03, 0x8A, 0x81, 0x07}));

    // 126 characters and the NUL make 127 bytes: still the one size byte FF.
    BoundedOut s;
    kw_ebml_put_string(&s.out, 1, std::string(126, 'x').c_str());
    ASSERT_EQ(s.bytes().size(), 129u);
    EXPECT_EQ(s.bytes()[1], 0xFF);
}

TEST(KwEbmlPrimitives, ElementsThatDoNotFitAreNotWritten)
{
    BoundedOut o(6);
    kw_ebml_put_int32(&o.out, 1, 1);
    kw_ebml_put_string(&o.out, 2, "abc"); // 6 bytes, only 3 left
    EXPECT_TRUE(o.out.failed);
    EXPECT_EQ(o.bytes(), Hex({0x81, 0x81, 0x01}));
    kw_ebml_put_int32(&o.out, 3, 1); // would fit, but the range has failed
    EXPECT_EQ(kw_ebml_out_length(&o.out), 3);

    struct {
        const char* name;
        void (*write)(kw_ebml_out*);
    } unencodable[] = {
        {"id beyond 28 bits", [](kw_ebml_out* out) { kw_ebml_put_int32(out, 0x10000000, 1); }},
        {"null text", [](kw_ebml_out* out) { kw_ebml_put_string(out, 1, nullptr); }},
        {"negative length", [](kw_ebml_out* out) { kw_ebml_put_bytes(out, 1, "", -1); }},
        {"list without room", [](kw_ebml_out* out) {
             out->end = out->pos + 4;
             EXPECT_EQ(kw_ebml_open_list(out, 1), nullptr);
         }},
    };
    for (const auto& c : unencodable) {
        SCOPED_TRACE(c.name);
        BoundedOut u;
        c.write(&u.out);
        EXPECT_TRUE(u.out.failed);
        EXPECT_EQ(kw_ebml_out_length(&u.out), 0);
    }
}

// A writer over a malloc buffer of the given capacity, owned by the fixture.
class KwEbmlWriterTest : public testing::Test {
protected:
    void start(int32_t initialCapacity)
    {
        free(buffer);
        capacity = initialCapacity;
        buffer = initialCapacity > 0 ? static_cast<char*>(malloc(initialCapacity)) : nullptr;
        writer = KwEbmlWriter();
        writer.buffer = &buffer;
        writer.capacity = &capacity;
        writer.cursor = buffer;
    }
    void SetUp() override { start(4096); }
    void TearDown() override
    {
        KwEbmlWriterSeam::reallocBuffer = realloc;
        free(buffer);
    }
    Bytes written() const { return Bytes(buffer, writer.cursor); }

    char* buffer = nullptr;
    int32_t capacity = 0;
    KwEbmlWriter writer;
};

TEST_F(KwEbmlWriterTest, NumberTags)
{
    writer.writeNumTag(3, 1);
    writer.writeNumTag(6, 0LL);
    writer.writeNumTag(8, -10);
    writer.writeNumTag(9, 256LL);
    EXPECT_EQ(written(), Hex({0x83, 0x81, 0x01,
                              0x86, 0x81, 0x00,
                              0x88, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF6,
                              0x89, 0x82, 0x01, 0x00}));

    // The value's fewest bytes, in the 32-bit form at most 4 for a non-negative value.
    struct {
        long long value;
        bool thirtyTwo;
        int size;
    } widths[] = {
        {0xFF, true, 1},        {0x100, true, 2},       {0xFFFF, true, 2},       {0x10000, true, 3},
        {0xFFFFFF, true, 3},    {0x1000000, true, 4},   {0x7FFFFFFF, true, 4},   {-1, true, 8},
        {0x100000000LL, false, 5}, {0x7FFFFFFFFFFFFFFFLL, false, 8}, {-1, false, 8},
    };
    for (const auto& w : widths) {
        SCOPED_TRACE(w.value);
        start(4096);
        if (w.thirtyTwo)
            writer.writeNumTag(1, static_cast<int>(w.value));
        else
            writer.writeNumTag(1, w.value);
        const Bytes bytes = written();
        ASSERT_EQ(bytes.size(), 2u + w.size);
        EXPECT_EQ(bytes[1], 0x80 | w.size);
    }

    // Ids take their shortest form too.
    start(4096);
    writer.writeNumTag(128, 1);
    EXPECT_EQ(written(), Hex({0x40, 0x80, 0x81, 0x01}));
}

TEST_F(KwEbmlWriterTest, ContainerWiderThanItsHintMovesThePayload)
{
    writer.openContTag(1, 10);
    EXPECT_EQ(writer.depth, 1);
    Bytes payload(200);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i);
    memcpy(writer.cursor, payload.data(), payload.size());
    writer.cursor += payload.size();
    writer.closeContTag();

    Bytes expected = Hex({0x81, 0x40, 0xC8});
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(written(), expected);
    EXPECT_EQ(writer.depth, 0);
    EXPECT_TRUE(writer.openConts.empty());

    // Closing with nothing open changes nothing.
    char* cursor = writer.cursor;
    writer.closeContTag();
    EXPECT_EQ(writer.cursor, cursor);
    EXPECT_EQ(written(), expected);
    EXPECT_EQ(writer.depth, 0);
    EXPECT_FALSE(writer.failed());
}

TEST_F(KwEbmlWriterTest, NestedContainersAndNonMinimalSizes)
{
    writer.openContTag(1, 200);  // two-byte field, payload of 8 bytes
    writer.openContTag(2, 0);    // one-byte field
    writer.writeNumTag(3, 5);
    writer.closeContTag();
    writer.writeNumTag(4, 6);
    writer.closeContTag();
    // The outer field stays two bytes wide: 0x40 0x08 is a valid non-minimal 8.
    EXPECT_EQ(written(), Hex({0x81, 0x40, 0x08, 0x82, 0x83, 0x83, 0x81, 0x05, 0x84, 0x81, 0x06}));

    // A hint above 0x200000 reserves the four-byte form.
    start(4096);
    writer.openContTag(1, 0x200000);
    writer.closeContTag();
    EXPECT_EQ(written(), Hex({0x81, 0x10, 0x00, 0x00, 0x00}));
}

TEST_F(KwEbmlWriterTest, DataTags)
{
    char* data = writer.openDataTag(6, 3);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data, buffer + 2);
    memcpy(data, "ab", 3);
    EXPECT_EQ(writer.closeDataTag(3), buffer + 5);
    EXPECT_EQ(written(), Hex({0x86, 0x83, 'a', 'b', 0x00}));
    EXPECT_EQ(writer.closeDataTag(3), nullptr); // none open any more
    EXPECT_FALSE(writer.failed());

    // More data than the hint said: the field widens and the data moves forward.
    start(4096);
    data = writer.openDataTag(7, 1);
    memset(data, 0xAB, 300);
    char* end = writer.closeDataTag(300);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end, buffer + 303);
    Bytes expected = Hex({0x87, 0x41, 0x2C});
    expected.insert(expected.end(), 300, 0xAB);
    EXPECT_EQ(written(), expected);
}

TEST_F(KwEbmlWriterTest, DataTagLengthsOutsideTheBufferFailTheWriter)
{
    for (int length : {-1, 5000}) {
        SCOPED_TRACE(length);
        start(4096);
        ASSERT_NE(writer.openDataTag(1, 4), nullptr);
        EXPECT_EQ(writer.closeDataTag(length), nullptr);
        EXPECT_TRUE(writer.failed());
    }
}

TEST_F(KwEbmlWriterTest, BufferGrowth)
{
    // No buffer yet: the first write raises the capacity by 4,096.
    start(0);
    writer.writeNumTag(1, 1);
    EXPECT_EQ(capacity, 4096);
    EXPECT_EQ(written(), Hex({0x81, 0x81, 0x01}));

    // A full buffer of 16 bytes doubles, and what was written moves along.
    start(16);
    for (int i = 0; i < 5; ++i)
        writer.writeNumTag(1, i);
    EXPECT_EQ(capacity, 32);
    EXPECT_EQ(written(), Hex({0x81, 0x81, 0x00, 0x81, 0x81, 0x01, 0x81, 0x81, 0x02, 0x81, 0x81, 0x03, 0x81, 0x81, 0x04}));

    // A data tag larger than the capacity grows it by its size raised to the next 4,096.
    start(4096);
    char* data = writer.openDataTag(1, 10000);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(capacity, 4096 + 12288);
    memset(data, 1, 10000);
    ASSERT_NE(writer.closeDataTag(10000), nullptr);
    EXPECT_EQ(writer.cursor - buffer, 1 + 2 + 10000);

    // A container's move that lacks room grows the buffer first.
    start(5);
    writer.openContTag(1, 0);          // the id and a one-byte size field
    writer.writeNumTag(2, 0x7FFFFFFF); // lacks room: raised by 4,096
    EXPECT_EQ(capacity, 4101);
    memset(writer.cursor, 0, buffer + capacity - writer.cursor);
    writer.cursor = buffer + capacity; // the buffer is full
    writer.closeContTag();             // 4,099 payload bytes need a second size byte
    EXPECT_FALSE(writer.failed());
    EXPECT_EQ(capacity, 8202);
    EXPECT_EQ(written().size(), 4102u);
    EXPECT_EQ(Bytes(buffer, buffer + 6), Hex({0x81, 0x50, 0x03, 0x82, 0x84, 0x7F}));
}

TEST_F(KwEbmlWriterTest, FailedReallocationStopsTheWriter)
{
    start(4);
    char* original = buffer;
    KwEbmlWriterSeam::reallocBuffer = [](void*, size_t) -> void* { return nullptr; };
    writer.writeNumTag(1, 1);
    EXPECT_TRUE(writer.failed());
    EXPECT_EQ(buffer, original);
    EXPECT_EQ(capacity, 4);
    EXPECT_EQ(writer.cursor, buffer);

    // Every later operation does nothing, even those that would have fitted.
    KwEbmlWriterSeam::reallocBuffer = realloc;
    writer.openContTag(1, 0);
    EXPECT_EQ(writer.openDataTag(1, 0), nullptr);
    EXPECT_EQ(writer.closeDataTag(0), nullptr);
    writer.closeContTag();
    EXPECT_EQ(writer.cursor, buffer);
    EXPECT_EQ(writer.depth, 0);
}

TEST_F(KwEbmlWriterTest, RequestsThatCannotBeEncodedFailTheWriter)
{
    const struct {
        const char* name;
        void (*run)(KwEbmlWriter&);
    } cases[] = {
        {"id of 2^28", [](KwEbmlWriter& w) { w.writeNumTag(0x10000000, 1); }},
        {"negative id", [](KwEbmlWriter& w) { w.openContTag(-1, 0); }},
        // Growing past what a 32-bit capacity describes is refused before any allocation.
        {"data tag beyond 2 GiB", [](KwEbmlWriter& w) { EXPECT_EQ(w.openDataTag(1, 0x7FFFFFF0), nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(4096);
        c.run(writer);
        EXPECT_TRUE(writer.failed());
        EXPECT_EQ(capacity, 4096);
    }
}

}  // namespace kw_ebml_writer_test
