/*
 * Checks the _orv codecs against libtirpc's routines: the same wire bytes, the same values read
 * back, correct sizes, and the handling of bounds, short streams and the free pass. Encode,
 * Decode, Free and Size each run one codec lambda in a single direction; many tests repeat at
 * kAligned and kUnaligned offsets, so that both the path where the stream lends its buffer and the
 * one-value path are exercised. Decodes into NULL pointers allocate; the free pass releases those
 * allocations and sets the pointers to NULL, and it ignores maxima. Counts and lengths that the
 * rest of the stream cannot hold are refused before anything is allocated.
 */
#include <climits>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "XdrTestUtil.h"

using namespace xdrtest;

namespace xdr_orv_test {

// Element codec for arrays of strings; the third argument, the element size, is not needed because
// xdr_string_orv takes the pointer slot directly.
bool_t StringElem(XDR* xdrs, void* elem, u_int)
{
    return xdr_string_orv(xdrs, static_cast<char**>(elem), ORV_XDR_NOLIMIT);
}

// Element codec for int arrays.
bool_t IntElem(XDR* xdrs, void* elem, u_int)
{
    return xdr_int_orv(xdrs, static_cast<int*>(elem));
}

// Element codec for 64-bit arrays.
bool_t HyperElem(XDR* xdrs, void* elem, u_int)
{
    return xdr_hyper_orv(xdrs, static_cast<int64_t*>(elem));
}

// A counted array of strings as a host record holds it: count, then pointer.
struct StringList {
    // The count comes first in the struct, but xdr_array_orv takes the item pointer and the count
    // as separate arguments, so the field order does not shape the wire.
    u_int count = 0;
    char** items = nullptr;
};

// Each element is a char* slot that StringElem fills on decode and releases on the free pass.
bool_t StringListCodec(XDR* xdrs, StringList* list)
{
    return xdr_array_orv(xdrs, reinterpret_cast<char**>(&list->items), &list->count,
                         ORV_XDR_NOLIMIT, sizeof(char*), StringElem);
}

// Wire bytes of a string as the platform writes a present one.
Bytes PlatformString(const char* text)
{
    // 1024 bytes are enough for any string these tests write.
    std::vector<char> buffer(1024);
    XDR xdrs{};
    xdrmem_create(&xdrs, buffer.data(), 1024, XDR_ENCODE);
    char* p = const_cast<char*>(text);
    EXPECT_TRUE(xdr_string(&xdrs, &p, ~0u));
    // Only the bytes up to the stream position belong to the string.
    return Bytes(buffer.begin(), buffer.begin() + xdr_getpos(&xdrs));
}

TEST(XdrString, WireForms)
{
    struct Case {
        const char* text;
        Bytes wire;
    } cases[] = {
        {nullptr, Hex({0xFF, 0xFF, 0xFF, 0xFF})},
        {"", Hex({0, 0, 0, 0})},
        {"abcde", Hex({0, 0, 0, 5, 0x61, 0x62, 0x63, 0x64, 0x65, 0, 0, 0})},
        {"abcd", Hex({0, 0, 0, 4, 0x61, 0x62, 0x63, 0x64})},
    };
    // Every case runs at both offsets, and the result must not depend on the offset.
    for (size_t offset : {kAligned, kUnaligned})
    for (const Case& c : cases) {
        SCOPED_TRACE(offset);
        char* p = const_cast<char*>(c.text);
        Bytes wire =
            Encode([&](XDR* x) { return xdr_string_orv(x, &p, ORV_XDR_NOLIMIT); }, nullptr, offset);
        // NULL travels as an all-ones length word; an empty string as a zero length; "abcde" takes
        // 4 + 5 + 3 padding bytes and "abcd" 4 + 4.
        EXPECT_EQ(wire, c.wire) << (c.text ? c.text : "NULL");
        // Only present strings have a platform form to compare against.
        if (c.text != nullptr) {
            EXPECT_EQ(wire, PlatformString(c.text));
        }

        char* decoded = nullptr;
        u_int consumed = 0;
        // ~0u leaves the length unbounded; decoding into NULL allocates the string.
        EXPECT_TRUE(Decode(wire, [&](XDR* x) { return xdr_string_orv(x, &decoded, ~0u); },
                           &consumed, offset));
        EXPECT_EQ(consumed, wire.size());
        if (c.text == nullptr) {
            EXPECT_EQ(decoded, nullptr);
        } else {
            ASSERT_NE(decoded, nullptr);
            EXPECT_STREQ(decoded, c.text);
        }
        // The free pass must also accept a NULL pointer, as in the absent case.
        EXPECT_TRUE(Free([&](XDR* x) { return xdr_string_orv(x, &decoded, ~0u); }));
        EXPECT_EQ(decoded, nullptr);
    }
}

TEST(XdrString, AbsentWordLeavesDestinationUntouched)
{
    Bytes absent = Hex({0xFF, 0xFF, 0xFF, 0xFF});
    char* null = nullptr;
    // The all-ones word means absent: the destination keeps its previous value instead of being
    // overwritten with NULL.
    EXPECT_TRUE(Decode(absent, [&](XDR* x) { return xdr_string_orv(x, &null, ~0u); }));
    EXPECT_EQ(null, nullptr);

    char buffer[8] = "keep";
    char* existing = buffer;
    // A caller's buffer is left pointing where it did, with its contents intact.
    EXPECT_TRUE(Decode(absent, [&](XDR* x) { return xdr_string_orv(x, &existing, 7); }));
    EXPECT_EQ(existing, buffer);
    EXPECT_STREQ(buffer, "keep");
}

TEST(XdrString, MaximumBindsOnEncodeAndExistingBufferOnly)
{
    Bytes wire = PlatformString("abcde");

    // Into a NULL pointer no maximum applies.
    char* allocated = nullptr;
    // Decoding into a NULL pointer allocates enough for any length, so the maximum of 3 does not
    // stop five characters.
    EXPECT_TRUE(Decode(wire, [&](XDR* x) { return xdr_string_orv(x, &allocated, 3); }));
    ASSERT_NE(allocated, nullptr);
    EXPECT_STREQ(allocated, "abcde");
    // The free pass releases it although it is longer than the maximum.
    EXPECT_TRUE(Free([&](XDR* x) { return xdr_string_orv(x, &allocated, 3); }));
    EXPECT_EQ(allocated, nullptr);

    char buffer[4] = "xyz";
    char* existing = buffer;
    // Into an existing buffer the maximum binds: five characters against a limit of 3 fail without
    // touching the buffer.
    EXPECT_FALSE(Decode(wire, [&](XDR* x) { return xdr_string_orv(x, &existing, 3); }));
    EXPECT_STREQ(buffer, "xyz");

    char fits[6] = {};
    char* into = fits;
    // A maximum of 5 lets five characters plus the terminator fill the six-byte buffer.
    EXPECT_TRUE(Decode(wire, [&](XDR* x) { return xdr_string_orv(x, &into, 5); }));
    EXPECT_STREQ(fits, "abcde");

    // Encoding fails after the length word has been written.
    char* text = const_cast<char*>("abcde");
    bool ok = true;
    Bytes written = Encode([&](XDR* x) { return xdr_string_orv(x, &text, 3); }, &ok);
    EXPECT_FALSE(ok);
    // Only the 4-byte length word 5 was written before the check against 3 failed.
    EXPECT_EQ(written, Hex({0, 0, 0, 5}));
}

TEST(XdrString, ShortStreamFailsAndLeavesNothingBehind)
{
    for (size_t offset : {kAligned, kUnaligned}) {
        SCOPED_TRACE(offset);
        // A length word that promises more than the stream holds is refused before any
        // allocation, so the pointer stays NULL.
        char* p = nullptr;
        // 0x7FFFFFF0 bytes are promised but only four follow.
        EXPECT_FALSE(Decode(Hex({0x7F, 0xFF, 0xFF, 0xF0, 'a', 'b', 'c', 'd'}),
                            [&](XDR* x) { return xdr_string_orv(x, &p, ~0u); }, nullptr, offset));
        EXPECT_EQ(p, nullptr);

        // Bytes present but the padding missing: the string was allocated, the free pass
        // releases it.
        EXPECT_FALSE(Decode(Hex({0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e'}),
                            [&](XDR* x) { return xdr_string_orv(x, &p, ~0u); }, nullptr, offset));
        EXPECT_TRUE(Free([&](XDR* x) { return xdr_string_orv(x, &p, ~0u); }));
        EXPECT_EQ(p, nullptr);

        // An encode stream without room for the whole string fails.
        char text[] = "abcde";
        char* t = text;
        // The string needs 4 + 8 = 12 bytes and the stream holds only 8; the offset shifts the
        // start so both paths are tried.
        std::vector<char> room(offset + 8);
        XDR xdrs;
        orv_xdrmem_create(&xdrs, room.data() + offset, 8, XDR_ENCODE);
        EXPECT_FALSE(xdr_string_orv(&xdrs, &t, ~0u));
    }
}

TEST(XdrScalars, SixtyFourBitAndLongWidths)
{
    // 2^32 + 2 splits into a high word of 1 and a low word of 2, high word first.
    uint64_t big = (1ull << 32) + 2;
    EXPECT_EQ(Encode([&](XDR* x) { return xdr_u_longlong_t_orv(x, &big); }),
              Hex({0, 0, 0, 1, 0, 0, 0, 2}));

    int32_t minusOne = -1;
    EXPECT_EQ(Encode([&](XDR* x) { return xdr_long_orv(x, &minusOne); }),
              Hex({0xFF, 0xFF, 0xFF, 0xFF}));
    int32_t lowest = INT32_MIN;
    // INT32_MIN is 0x80000000, written unchanged.
    EXPECT_EQ(Encode([&](XDR* x) { return xdr_long_orv(x, &lowest); }), Hex({0x80, 0, 0, 0}));

    int32_t decoded = 0;
    EXPECT_TRUE(Decode(Hex({0x80, 0, 0, 0}), [&](XDR* x) { return xdr_long_orv(x, &decoded); }));
    EXPECT_EQ(decoded, INT32_MIN);
    uint32_t udecoded = 0;
    EXPECT_TRUE(Decode(Hex({0xFF, 0xFF, 0xFF, 0xFE}),
                       [&](XDR* x) { return xdr_u_long_orv(x, &udecoded); }));
    EXPECT_EQ(udecoded, 0xFFFFFFFEu);

    // A short stream leaves the destination as it was.
    int64_t kept = 77;
    // Four bytes cannot hold an 8-byte value.
    EXPECT_FALSE(Decode(Hex({0, 0, 0, 1}), [&](XDR* x) { return xdr_longlong_t_orv(x, &kept); }));
    EXPECT_EQ(kept, 77);
    int32_t keptLong = 5;
    EXPECT_FALSE(Decode(Hex({0, 0}), [&](XDR* x) { return xdr_long_orv(x, &keptLong); }));
    EXPECT_EQ(keptLong, 5);
}

// Every scalar writes what the platform routine writes and reads back what the platform wrote.
template <typename T>
void ExpectLikePlatform(bool_t (*orv)(XDR*, T*), bool_t (*platform)(XDR*, T*), T value)
{
    // 16 bytes hold the widest value, 8 bytes, with room to spare.
    std::vector<char> buffer(16);
    XDR xdrs{};
    xdrmem_create(&xdrs, buffer.data(), 16, XDR_ENCODE);
    T copy = value;
    ASSERT_TRUE(platform(&xdrs, &copy));
    Bytes expected(buffer.begin(), buffer.begin() + xdr_getpos(&xdrs));

    copy = value;
    EXPECT_EQ(Encode([&](XDR* x) { return orv(x, &copy); }), expected);
    T decoded{};
    EXPECT_TRUE(Decode(expected, [&](XDR* x) { return orv(x, &decoded); }));
    // A byte-wise comparison checks floats bit for bit and also works for types without ==.
    EXPECT_EQ(std::memcmp(&decoded, &value, sizeof value), 0);
}

TEST(XdrScalars, MatchPlatformRoutines)
{
    ExpectLikePlatform<bool_t>(xdr_bool_orv, xdr_bool, 1);
    ExpectLikePlatform<char>(xdr_char_orv, xdr_char, static_cast<char>(-3));
    ExpectLikePlatform<u_char>(xdr_u_char_orv, xdr_u_char, 250);
    ExpectLikePlatform<short>(xdr_short_orv, xdr_short, -1234);
    ExpectLikePlatform<u_short>(xdr_u_short_orv, xdr_u_short, 65000);
    ExpectLikePlatform<enum_t>(xdr_enum_orv, xdr_enum, -7);
    ExpectLikePlatform<int>(xdr_int_orv, xdr_int, INT_MIN);
    ExpectLikePlatform<u_int>(xdr_u_int_orv, xdr_u_int, 0xDEADBEEFu);
    ExpectLikePlatform<float>(xdr_float_orv, xdr_float, -2.75f);
    ExpectLikePlatform<double>(xdr_double_orv, xdr_double, 1e300);

    int64_t hyper = -0x123456789ALL;
    // The platform's 64-bit routines take quad_t, so the lambdas below copy the value through
    // quad_t or u_quad_t in both directions.
    quad_t platformHyper = hyper;
    ExpectLikePlatform<int64_t>(xdr_hyper_orv, [](XDR* x, int64_t* v) {
        quad_t q = *v;
        bool_t ok = xdr_hyper(x, &q);
        *v = q;
        return ok;
    }, platformHyper);
    ExpectLikePlatform<int64_t>(xdr_longlong_t_orv, [](XDR* x, int64_t* v) {
        quad_t q = *v;
        bool_t ok = xdr_longlong_t(x, &q);
        *v = q;
        return ok;
    }, hyper);
    ExpectLikePlatform<uint64_t>(xdr_u_longlong_t_orv, [](XDR* x, uint64_t* v) {
        u_quad_t q = *v;
        bool_t ok = xdr_u_longlong_t(x, &q);
        *v = q;
        return ok;
    }, 0xFEDCBA9876543210ull);
}

TEST(XdrScalars, BoolDecodesAnyNonZeroAsTrue)
{
    bool_t b = 0;
    // A word of 7 is not a valid bool, yet it decodes to 1.
    EXPECT_TRUE(Decode(Hex({0, 0, 0, 7}), [&](XDR* x) { return xdr_bool_orv(x, &b); }));
    EXPECT_EQ(b, 1);
}

TEST(XdrSizing, MatchesEncodedLengthForEveryPrimitive)
{
    // Static so that the capture-less lambdas in the table can refer to these objects.
    static char text[] = "abc";
    static char opaque33[34] = "0123456789abcdefghijklmnopqrstuvw";
    static char* strings[] = {text, nullptr, const_cast<char*>(""), const_cast<char*>("hello")};
    static int ints[3] = {1, -2, 3};
    static int64_t hypers[2] = {-1, 1LL << 40};
    // Four strings: "abc", NULL, "" and "hello".
    static StringList list{4, strings};
    static char* block = opaque33;
    static u_int blockLength = 33;
    static int pointee = 9;
    static int* present = &pointee;
    static int* absent = nullptr;
    static StringList* presentList = &list;

    struct Case {
        const char* name;
        Pass pass;
        // Expected sizes: 33 opaque bytes pad to 36 and add a 4-byte length as bytes (40); the
        // string array is 4 + 8 + 4 + 4 + 12 = 32, so the pointer to it is 36; the hyper array is
        // 4 + 2 * 8 = 20; a vector has no count word; a reference writes only its target.
        size_t expected;
    } cases[] = {
        {"bool", [](XDR* x) { bool_t v = 1; return xdr_bool_orv(x, &v); }, 4},
        {"char", [](XDR* x) { char v = 'a'; return xdr_char_orv(x, &v); }, 4},
        {"u_char", [](XDR* x) { u_char v = 1; return xdr_u_char_orv(x, &v); }, 4},
        {"short", [](XDR* x) { short v = -1; return xdr_short_orv(x, &v); }, 4},
        {"u_short", [](XDR* x) { u_short v = 1; return xdr_u_short_orv(x, &v); }, 4},
        {"enum", [](XDR* x) { enum_t v = 3; return xdr_enum_orv(x, &v); }, 4},
        {"int", [](XDR* x) { int v = 3; return xdr_int_orv(x, &v); }, 4},
        {"u_int", [](XDR* x) { u_int v = 3; return xdr_u_int_orv(x, &v); }, 4},
        {"long", [](XDR* x) { int32_t v = -1; return xdr_long_orv(x, &v); }, 4},
        {"u_long", [](XDR* x) { uint32_t v = 1; return xdr_u_long_orv(x, &v); }, 4},
        {"float", [](XDR* x) { float v = 1; return xdr_float_orv(x, &v); }, 4},
        {"double", [](XDR* x) { double v = 1; return xdr_double_orv(x, &v); }, 8},
        {"u_longlong_t", [](XDR* x) { uint64_t v = 1; return xdr_u_longlong_t_orv(x, &v); }, 8},
        {"longlong_t", [](XDR* x) { int64_t v = -1; return xdr_longlong_t_orv(x, &v); }, 8},
        {"hyper", [](XDR* x) { int64_t v = -1; return xdr_hyper_orv(x, &v); }, 8},
        {"NULL string", [](XDR* x) { char* s = nullptr; return xdr_string_orv(x, &s, ~0u); }, 4},
        {"empty string", [](XDR* x) { char* s = const_cast<char*>(""); return xdr_string_orv(x, &s, ~0u); }, 4},
        {"string abc", [](XDR* x) { char* s = text; return xdr_string_orv(x, &s, ~0u); }, 8},
        {"opaque 33", [](XDR* x) { return xdr_opaque_orv(x, opaque33, 33); }, 36},
        {"opaque 0", [](XDR* x) { return xdr_opaque_orv(x, opaque33, 0); }, 0},
        {"bytes 33", [](XDR* x) { return xdr_bytes_orv(x, &block, &blockLength, ~0u); }, 40},
        {"array of strings", [](XDR* x) { return StringListCodec(x, &list); }, 4 + 8 + 4 + 4 + 12},
        {"array of hypers", [](XDR* x) {
             char* p = reinterpret_cast<char*>(hypers);
             u_int n = 2;
             return xdr_array_orv(x, &p, &n, ~0u, sizeof(int64_t), HyperElem);
         }, 20},
        {"vector of ints", [](XDR* x) {
             return xdr_vector_orv(x, reinterpret_cast<char*>(ints), 3, sizeof(int), IntElem);
         }, 12},
        {"present pointer", [](XDR* x) {
             return xdr_pointer_orv(x, reinterpret_cast<char**>(&present), sizeof(int), IntElem);
         }, 8},
        {"absent pointer", [](XDR* x) {
             return xdr_pointer_orv(x, reinterpret_cast<char**>(&absent), sizeof(int), IntElem);
         }, 4},
        {"pointer to array of strings", [](XDR* x) {
             return xdr_pointer_orv(x, reinterpret_cast<char**>(&presentList), sizeof(StringList),
                                    [](XDR* y, void* p, u_int) {
                                        return StringListCodec(y, static_cast<StringList*>(p));
                                    });
         }, 36},
        {"reference", [](XDR* x) {
             return xdr_reference_orv(x, reinterpret_cast<char**>(&present), sizeof(int), IntElem);
         }, 4},
    };
    for (const Case& c : cases) {
        // The sizing stream must count exactly what an encode writes.
        EXPECT_EQ(Size(c.pass), c.expected) << c.name;
        EXPECT_EQ(Encode(c.pass).size(), c.expected) << c.name;
    }
}

TEST(XdrSizing, StreamsMadeByTheWrappersAreNotSizing)
{
    char buffer[16];
    XDR xdrs;
    orv_xdrmem_create(&xdrs, buffer, sizeof buffer, XDR_ENCODE);
    EXPECT_FALSE(orv_xdr_is_sizing(&xdrs));
    // A stream over no buffer is still an ordinary memory stream, so writing an int fails for lack
    // of room.
    orv_xdrmem_create(&xdrs, nullptr, 0, XDR_ENCODE);
    EXPECT_FALSE(orv_xdr_is_sizing(&xdrs));
    int v = 1;
    EXPECT_FALSE(xdr_int_orv(&xdrs, &v));

    XDR plain{};
    xdrmem_create(&plain, buffer, sizeof buffer, XDR_ENCODE);
    EXPECT_FALSE(orv_xdr_is_sizing(&plain));

    XDR sizing;
    // A sizing stream writes nothing and counts bytes; one int counts 4.
    orv_xdr_sizing_create(&sizing, nullptr);
    EXPECT_TRUE(xdr_int_orv(&sizing, &v));
    EXPECT_EQ(orv_xdr_sizing_count(&sizing), 4u);
}

TEST(XdrArray, DecodedStringsAreReleasedByTheFreePass)
{
    char* items[] = {const_cast<char*>("one"), nullptr, const_cast<char*>("three!")};
    StringList source{3, items};
    // The middle element is NULL, so the wire carries an absent-string word in its place.
    Bytes wire = Encode([&](XDR* x) { return StringListCodec(x, &source); });

    StringList decoded;
    ASSERT_TRUE(Decode(wire, [&](XDR* x) { return StringListCodec(x, &decoded); }));
    ASSERT_EQ(decoded.count, 3u);
    ASSERT_NE(decoded.items, nullptr);
    EXPECT_STREQ(decoded.items[0], "one");
    EXPECT_EQ(decoded.items[1], nullptr);
    EXPECT_STREQ(decoded.items[2], "three!");

    EXPECT_TRUE(Free([&](XDR* x) { return StringListCodec(x, &decoded); }));
    EXPECT_EQ(decoded.items, nullptr);
    // The free pass clears the item pointer but leaves the count.
    EXPECT_EQ(decoded.count, 3u);
}

TEST(XdrArray, PartlyDecodedArrayIsReleasedByTheFreePass)
{
    char* items[] = {const_cast<char*>("one"), const_cast<char*>("two"),
                     const_cast<char*>("three")};
    StringList source{3, items};
    Bytes wire = Encode([&](XDR* x) { return StringListCodec(x, &source); });
    // The wire is 4 + 8 + 8 + 12 = 32 bytes; cutting 6 leaves the third string's length word with
    // only 2 of its bytes, after the first two strings decoded.
    wire.resize(wire.size() - 6);

    StringList decoded;
    EXPECT_FALSE(Decode(wire, [&](XDR* x) { return StringListCodec(x, &decoded); }));
    ASSERT_NE(decoded.items, nullptr);
    EXPECT_STREQ(decoded.items[1], "two");
    // The free pass releases both the strings already decoded and the array.
    EXPECT_TRUE(Free([&](XDR* x) { return StringListCodec(x, &decoded); }));
    EXPECT_EQ(decoded.items, nullptr);
}

TEST(XdrArray, MatchesPlatformArray)
{
    int values[] = {5, -6, 7};
    int* p = values;
    u_int count = 3;
    std::vector<char> buffer(64);
    XDR xdrs{};
    xdrmem_create(&xdrs, buffer.data(), 64, XDR_ENCODE);
    ASSERT_TRUE(xdr_array(&xdrs, reinterpret_cast<char**>(&p), &count, ~0u, sizeof(int),
                          reinterpret_cast<xdrproc_t>(xdr_int)));
    Bytes platform(buffer.begin(), buffer.begin() + xdr_getpos(&xdrs));

    EXPECT_EQ(Encode([&](XDR* x) {
                  return xdr_array_orv(x, reinterpret_cast<char**>(&p), &count, ~0u, sizeof(int),
                                       IntElem);
              }),
              platform);
    // A vector is the array without its count word, so it matches the platform bytes from offset
    // 4.
    EXPECT_EQ(Encode([&](XDR* x) {
                  return xdr_vector_orv(x, reinterpret_cast<char*>(values), 3, sizeof(int),
                                        IntElem);
              }),
              Bytes(platform.begin() + 4, platform.end()));
}

TEST(XdrArray, MaximumAndStreamBoundCount)
{
    int values[] = {1, 2, 3};
    int* p = values;
    u_int count = 3;
    bool ok = true;
    // Three elements against a maximum of 2 make the encode fail.
    Encode([&](XDR* x) {
        return xdr_array_orv(x, reinterpret_cast<char**>(&p), &count, 2, sizeof(int), IntElem);
    }, &ok);
    EXPECT_FALSE(ok);

    int* decoded = nullptr;
    u_int decodedCount = 0;
    // Builds a decode pass with max copied into the lambda; decoded and decodedCount are shared by
    // reference across every pass.
    auto pass = [&](u_int max) {
        return [&, max](XDR* x) {
            return xdr_array_orv(x, reinterpret_cast<char**>(&decoded), &decodedCount, max,
                                 sizeof(int), IntElem);
        };
    };
    Bytes wire = Hex({0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3});
    // The count of 3 exceeds the maximum of 2, so decoding fails before allocating.
    EXPECT_FALSE(Decode(wire, pass(2)));
    EXPECT_EQ(decoded, nullptr);

    // A count that the rest of the stream cannot hold is refused before allocating.
    EXPECT_FALSE(Decode(Hex({0xFF, 0xFF, 0xFF, 0xF0, 0, 0, 0, 1}), pass(~0u)));
    EXPECT_EQ(decoded, nullptr);
    // Three elements need 12 bytes after the count; only 8 remain.
    EXPECT_FALSE(Decode(Hex({0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2}), pass(~0u)));
    EXPECT_EQ(decoded, nullptr);

    // A count of 0 allocates nothing.
    EXPECT_TRUE(Decode(Hex({0, 0, 0, 0}), pass(~0u)));
    EXPECT_EQ(decoded, nullptr);

    // The free pass ignores the maximum.
    ASSERT_TRUE(Decode(wire, pass(~0u)));
    // A maximum of 1 would refuse a count of 3 on decode but does not stop the release.
    EXPECT_TRUE(Free(pass(1)));
    EXPECT_EQ(decoded, nullptr);
}

// Element visits of the free pass, counted by CountingElem.
int g_freeVisits = 0;

// On encode and decode it behaves like IntElem; on the free pass it only counts the visit.
bool_t CountingElem(XDR* xdrs, void* elem, u_int)
{
    if (xdrs->x_op != XDR_FREE)
        return xdr_int_orv(xdrs, static_cast<int*>(elem));
    ++g_freeVisits;
    return TRUE;
}

TEST(XdrArray, FlatArrayFreeReleasesWithoutVisitingElements)
{
    // Both forms decode alike; only the free pass differs: an array of elements that own
    // nothing is released without running the element codec.
    using Codec = bool_t (*)(XDR*, char**, u_int*, u_int, u_int, orv_xdrproc_t);
    struct Case {
        const char* name;
        Codec codec;
        int visitsOnFree;
    } cases[] = {{"array", xdr_array_orv, 3}, {"flat array", xdr_array_flat_orv, 0}};
    for (const Case& c : cases) {
        int* decoded = nullptr;
        u_int count = 0;
        auto pass = [&](XDR* x) {
            return c.codec(x, reinterpret_cast<char**>(&decoded), &count, ~0u, sizeof(int),
                           CountingElem);
        };
        ASSERT_TRUE(Decode(Hex({0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}), pass)) << c.name;
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(decoded[2], 3) << c.name;
        // Reset so that only visits made by this case's free pass are counted.
        g_freeVisits = 0;
        EXPECT_TRUE(Free(pass)) << c.name;
        EXPECT_EQ(decoded, nullptr) << c.name;
        // The plain array visits each of its 3 elements on the free pass; the flat one visits
        // none.
        EXPECT_EQ(g_freeVisits, c.visitsOnFree) << c.name;
    }
}

// A counted array of a primitive against libtirpc's xdr_array and xdr_vector with the platform's
// routine for one value: the same bytes written, the same host values read back from arbitrary
// wire words, over a stream that lends its buffer and one that does not.
template <typename T>
void ExpectScalarArrayLikePlatform(const char* name, orv_xdr_scalar_e kind, xdrproc_t platform,
                                   std::vector<T> values)
{
    SCOPED_TRACE(name);
    T* source = values.data();
    auto count = static_cast<u_int>(values.size());
    std::vector<char> buffer(256);
    XDR xdrs{};
    xdrmem_create(&xdrs, buffer.data(), 256, XDR_ENCODE);
    // The platform's encode gives the expected bytes, count word included.
    ASSERT_TRUE(xdr_array(&xdrs, reinterpret_cast<char**>(&source), &count, ~0u, sizeof(T),
                          platform));
    Bytes expected(buffer.begin(), buffer.begin() + xdr_getpos(&xdrs));

    // Arbitrary words, so that truncation, sign and the bool's any-non-zero rule are all read.
    Bytes words = Hex({0, 0, 0, 4, 0x80, 0, 0x01, 0x41, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 7,
                       0x7F, 0xFF, 0x80, 0x01});
    // For 8-byte types the count becomes 2, so the same 16 bytes are read as two values instead of
    // four.
    if (sizeof(T) == 8)
        words[3] = 2;
    // Preallocated, so the platform's xdr_array decodes into this buffer instead of allocating its
    // own.
    std::vector<T> platformDecoded(4);
    T* into = platformDecoded.data();
    u_int decodedCount = 0;
    xdrmem_create(&xdrs, reinterpret_cast<char*>(words.data()), static_cast<u_int>(words.size()),
                  XDR_DECODE);
    ASSERT_TRUE(xdr_array(&xdrs, reinterpret_cast<char**>(&into), &decodedCount, ~0u, sizeof(T),
                          platform));

    for (size_t offset : {kAligned, kUnaligned}) {
        SCOPED_TRACE(offset);
        Bytes wire = Encode([&](XDR* x) {
            return xdr_array_scalar_orv(x, reinterpret_cast<char**>(&source), &count, ~0u, kind);
        }, nullptr, offset);
        EXPECT_EQ(wire, expected);
        EXPECT_EQ(Encode([&](XDR* x) {
                      return xdr_vector_scalar_orv(x, reinterpret_cast<char*>(values.data()),
                                                   count, kind);
                  }, nullptr, offset),
                  Bytes(expected.begin() + 4, expected.end()));
        // The sizing pass has to agree with the platform's byte count too.
        EXPECT_EQ(Size([&](XDR* x) {
                      return xdr_array_scalar_orv(x, reinterpret_cast<char**>(&source), &count,
                                                  ~0u, kind);
                  }),
                  expected.size());

        T* decoded = nullptr;
        u_int n = 0;
        auto pass = [&](XDR* x) {
            return xdr_array_scalar_orv(x, reinterpret_cast<char**>(&decoded), &n, ~0u, kind);
        };
        u_int consumed = 0;
        // Words are read with the same kind; consumed must cover every byte.
        ASSERT_TRUE(Decode(words, pass, &consumed, offset));
        EXPECT_EQ(consumed, words.size());
        ASSERT_EQ(n, decodedCount);
        ASSERT_NE(decoded, nullptr);
        // The host values must match the platform's byte for byte, including narrowing to short or
        // char and the bool rule.
        EXPECT_EQ(std::memcmp(decoded, platformDecoded.data(), n * sizeof(T)), 0);
        EXPECT_TRUE(Free(pass));
        EXPECT_EQ(decoded, nullptr);

        // A vector into storage the caller holds reads the words without their count.
        std::vector<T> fixed(decodedCount);
        ASSERT_TRUE(Decode(Bytes(words.begin() + 4, words.end()), [&](XDR* x) {
            return xdr_vector_scalar_orv(x, reinterpret_cast<char*>(fixed.data()), decodedCount,
                                         kind);
        }, nullptr, offset));
        EXPECT_EQ(std::memcmp(fixed.data(), platformDecoded.data(), n * sizeof(T)), 0);
    }
}

TEST(XdrScalarArray, MatchesPlatformForEveryPrimitive)
{
    // Casts any platform routine to the generic xdrproc_t that xdr_array takes.
    auto proc = [](auto routine) { return reinterpret_cast<xdrproc_t>(routine); };
    ExpectScalarArrayLikePlatform<int>("int", ORV_SCALAR_INT, proc(xdr_int), {INT_MIN, -1, 7});
    ExpectScalarArrayLikePlatform<u_int>("u_int", ORV_SCALAR_U_INT, proc(xdr_u_int),
                                         {0xDEADBEEFu, 0, 1});
    ExpectScalarArrayLikePlatform<short>("short", ORV_SCALAR_SHORT, proc(xdr_short),
                                         {-1234, SHRT_MAX, SHRT_MIN});
    ExpectScalarArrayLikePlatform<u_short>("u_short", ORV_SCALAR_U_SHORT, proc(xdr_u_short),
                                           {65000, 0, 1});
    ExpectScalarArrayLikePlatform<char>("char", ORV_SCALAR_CHAR, proc(xdr_char),
                                        {static_cast<char>(-3), 'A', CHAR_MAX});
    ExpectScalarArrayLikePlatform<u_char>("u_char", ORV_SCALAR_U_CHAR, proc(xdr_u_char),
                                          {250, 0, 'z'});
    // The 7 checks that encoding a non-zero bool matches the platform's output.
    ExpectScalarArrayLikePlatform<bool_t>("bool", ORV_SCALAR_BOOL, proc(xdr_bool), {0, 1, 7});
    ExpectScalarArrayLikePlatform<float>("float", ORV_SCALAR_FLOAT, proc(xdr_float),
                                         {-2.75f, 0.0f, 1e30f});
    ExpectScalarArrayLikePlatform<double>("double", ORV_SCALAR_DOUBLE, proc(xdr_double),
                                          {1e300, -0.5, 0.0});
    ExpectScalarArrayLikePlatform<int64_t>("hyper", ORV_SCALAR_HYPER, proc(xdr_int64_t),
                                           {-0x123456789ALL, INT64_MIN, 1});
    // Unsigned 64-bit values use the same kind as signed ones; the eight bytes travel unchanged,
    // so the comparison holds either way.
    ExpectScalarArrayLikePlatform<uint64_t>("u_hyper", ORV_SCALAR_HYPER, proc(xdr_uint64_t),
                                            {0xFEDCBA9876543210ull, 0, UINT64_MAX});
}

TEST(XdrScalarArray, CountsAreCheckedBeforeAllocating)
{
    for (size_t offset : {kAligned, kUnaligned}) {
        SCOPED_TRACE(offset);
        int64_t* decoded = nullptr;
        u_int count = 0;
        auto pass = [&](u_int max) {
            return [&, max](XDR* x) {
                return xdr_array_scalar_orv(x, reinterpret_cast<char**>(&decoded), &count, max,
                                            ORV_SCALAR_HYPER);
            };
        };
        // A count of 2 followed by the 64-bit values 1 and 2.
        Bytes two = Hex({0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2});
        struct Case {
            const char* name;
            Bytes wire;
            u_int max;
        } refused[] = {
            {"above the maximum", two, 1},
            {"a count no stream could hold", Hex({0xFF, 0xFF, 0xFF, 0xF0, 0, 0, 0, 1}), ~0u},
            // Three 8-byte elements do not fit in 16 bytes, though three 4-byte units would.
            {"more elements than the stream holds",
             Hex({0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2}), ~0u},
            {"the count word cut short", Hex({0, 0, 0}), ~0u},
        };
        for (const Case& c : refused) {
            EXPECT_FALSE(Decode(c.wire, pass(c.max), nullptr, offset)) << c.name;
            // Each refusal leaves the pointer NULL, so nothing was allocated.
            EXPECT_EQ(decoded, nullptr) << c.name;
        }

        // A count of 0 allocates nothing.
        EXPECT_TRUE(Decode(Hex({0, 0, 0, 0}), pass(~0u), nullptr, offset));
        EXPECT_EQ(decoded, nullptr);

        // The free pass ignores the maximum.
        ASSERT_TRUE(Decode(two, pass(~0u), nullptr, offset));
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(decoded[1], 2);
        // A maximum of 1 would refuse this count on decode, but the free pass releases regardless.
        EXPECT_TRUE(Free(pass(1)));
        EXPECT_EQ(decoded, nullptr);

        // Into an array the caller holds, a stream that ends early fails.
        int64_t held[2] = {};
        decoded = held;
        // The last 4 bytes are cut, leaving the second value incomplete.
        EXPECT_FALSE(Decode(Bytes(two.begin(), two.end() - 4), pass(~0u), nullptr, offset));
        // Fifteen of the sixteen value bytes, with no count word, for the vector form.
        EXPECT_FALSE(Decode(Bytes(two.begin() + 4, two.end() - 1), [&](XDR* x) {
            return xdr_vector_scalar_orv(x, reinterpret_cast<char*>(held), 2, ORV_SCALAR_HYPER);
        }, nullptr, offset));

        // Encoding fails above the maximum, for a NULL array with a count, and without room.
        int64_t values[2] = {1, 2};
        int64_t* source = values;
        int64_t* none = nullptr;
        u_int sourceCount = 2;
        auto encode = [&](int64_t** p, u_int max) {
            return [&, p, max](XDR* x) {
                return xdr_array_scalar_orv(x, reinterpret_cast<char**>(p), &sourceCount, max,
                                            ORV_SCALAR_HYPER);
            };
        };
        bool ok = true;
        Encode(encode(&source, 1), &ok, offset);
        EXPECT_FALSE(ok);
        // A NULL array whose count is 2 cannot be written.
        Encode(encode(&none, ~0u), &ok, offset);
        EXPECT_FALSE(ok);
        // The count and two 8-byte values need 20 bytes; the stream has 12.
        std::vector<char> room(offset + 12);
        XDR xdrs;
        orv_xdrmem_create(&xdrs, room.data() + offset, 12, XDR_ENCODE);
        EXPECT_FALSE(encode(&source, ~0u)(&xdrs));
    }
}

TEST(XdrScalarArray, StreamWithoutInlineOperationTakesTheLongWay)
{
    // A memory stream whose operation table lacks the inline operation, as a stream of a
    // caller's own making may: every primitive goes through the one-value routines.
    std::vector<char> buffer(64);
    XDR xdrs{};
    xdrmem_create(&xdrs, buffer.data(), 64, XDR_ENCODE);
    // The stream's operation table is copied so that x_inline can be cleared on the copy alone.
    XDR::xdr_ops ops = *xdrs.x_ops;
    ops.x_inline = nullptr;
    // The stream now uses the local copy, which must outlive every call on it.
    xdrs.x_ops = &ops;
    int values[] = {1, -2, 3};
    int* p = values;
    u_int count = 3;
    char text[] = "abc";
    char* t = text;
    ASSERT_TRUE(xdr_array_scalar_orv(&xdrs, reinterpret_cast<char**>(&p), &count, ~0u,
                                     ORV_SCALAR_INT));
    ASSERT_TRUE(xdr_string_orv(&xdrs, &t, ~0u));
    Bytes written(buffer.begin(), buffer.begin() + xdr_getpos(&xdrs));
    // The count 3, then 1, -2 (0xFFFFFFFE) and 3, then the string's length 3 and "abc" padded to
    // 4.
    EXPECT_EQ(written, Hex({0, 0, 0, 3, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 3,
                            0, 0, 0, 3, 'a', 'b', 'c', 0}));

    XDR in{};
    // The decode stream covers exactly what was written.
    xdrmem_create(&in, buffer.data(), xdr_getpos(&xdrs), XDR_DECODE);
    ops = *in.x_ops;
    ops.x_inline = nullptr;
    in.x_ops = &ops;
    int* decoded = nullptr;
    u_int decodedCount = 0;
    char* decodedText = nullptr;
    ASSERT_TRUE(xdr_array_scalar_orv(&in, reinterpret_cast<char**>(&decoded), &decodedCount, ~0u,
                                     ORV_SCALAR_INT));
    ASSERT_TRUE(xdr_string_orv(&in, &decodedText, ~0u));
    ASSERT_EQ(decodedCount, 3u);
    EXPECT_EQ(decoded[1], -2);
    EXPECT_STREQ(decodedText, "abc");
    // Both buffers were allocated by the decodes above and are released here directly instead of
    // by a free pass.
    std::free(decoded);
    std::free(decodedText);
}

TEST(XdrBytes, CountedBlock)
{
    char data[] = "hello";
    char* p = data;
    u_int length = 5;
    Bytes wire = Encode([&](XDR* x) { return xdr_bytes_orv(x, &p, &length, ~0u); });
    // Length 5, then "hello" padded to 8 bytes.
    EXPECT_EQ(wire, Hex({0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o', 0, 0, 0}));

    std::vector<char> buffer(64);
    XDR xdrs{};
    xdrmem_create(&xdrs, buffer.data(), 64, XDR_ENCODE);
    ASSERT_TRUE(xdr_bytes(&xdrs, &p, &length, ~0u));
    EXPECT_EQ(wire, Bytes(buffer.begin(), buffer.begin() + xdr_getpos(&xdrs)));

    bool ok = true;
    // Five bytes against a maximum of 4 fail on encode.
    Encode([&](XDR* x) { return xdr_bytes_orv(x, &p, &length, 4); }, &ok);
    EXPECT_FALSE(ok);

    char* decoded = nullptr;
    u_int decodedLength = 0;
    auto pass = [&](u_int max) {
        return [&, max](XDR* x) { return xdr_bytes_orv(x, &decoded, &decodedLength, max); };
    };
    // The decode maximum refuses length 5 before allocating.
    EXPECT_FALSE(Decode(wire, pass(4)));
    EXPECT_EQ(decoded, nullptr);
    // A length of 0x10000000 with only 4 bytes left is refused.
    EXPECT_FALSE(Decode(Hex({0x10, 0, 0, 0, 'a', 'b', 'c', 'd'}), pass(~0u)));
    EXPECT_EQ(decoded, nullptr);
    // A zero length allocates nothing.
    EXPECT_TRUE(Decode(Hex({0, 0, 0, 0}), pass(~0u)));
    EXPECT_EQ(decoded, nullptr);

    ASSERT_TRUE(Decode(wire, pass(~0u)));
    ASSERT_EQ(decodedLength, 5u);
    EXPECT_EQ(std::memcmp(decoded, "hello", 5), 0);
    // The free pass releases the block despite a maximum of 1.
    EXPECT_TRUE(Free(pass(1)));
    EXPECT_EQ(decoded, nullptr);
}

TEST(XdrPointer, PresenceWordAllocationAndRelease)
{
    int value = 42;
    int* present = &value;
    int* absent = nullptr;
    auto pass = [](int** pp) {
        return [pp](XDR* x) {
            return xdr_pointer_orv(x, reinterpret_cast<char**>(pp), sizeof(int), IntElem);
        };
    };
    Bytes wire = Encode(pass(&present));
    // Presence word 1, then the target 42.
    EXPECT_EQ(wire, Hex({0, 0, 0, 1, 0, 0, 0, 42}));
    // An absent target writes only the presence word 0.
    EXPECT_EQ(Encode(pass(&absent)), Hex({0, 0, 0, 0}));

    int* platformTarget = &value;
    std::vector<char> buffer(64);
    XDR xdrs{};
    xdrmem_create(&xdrs, buffer.data(), 64, XDR_ENCODE);
    ASSERT_TRUE(xdr_pointer(&xdrs, reinterpret_cast<char**>(&platformTarget), sizeof(int),
                            reinterpret_cast<xdrproc_t>(xdr_int)));
    EXPECT_EQ(wire, Bytes(buffer.begin(), buffer.begin() + xdr_getpos(&xdrs)));

    int* decoded = nullptr;
    ASSERT_TRUE(Decode(wire, pass(&decoded)));
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(*decoded, 42);
    EXPECT_TRUE(Free(pass(&decoded)));
    EXPECT_EQ(decoded, nullptr);

    // An absent word decodes to NULL, and the free pass accepts NULL.
    EXPECT_TRUE(Decode(Hex({0, 0, 0, 0}), pass(&decoded)));
    EXPECT_EQ(decoded, nullptr);
    EXPECT_TRUE(Free(pass(&decoded)));

    // Present, but the pointee is cut off: allocated, then released by the free pass.
    EXPECT_FALSE(Decode(Hex({0, 0, 0, 1, 0, 0}), pass(&decoded)));
    // The target was allocated before its bytes ran out, so the pointer is left set for the free
    // pass to release.
    EXPECT_NE(decoded, nullptr);
    EXPECT_TRUE(Free(pass(&decoded)));
    EXPECT_EQ(decoded, nullptr);
}

TEST(XdrReference, PointeeAlone)
{
    int value = -1;
    int* p = &value;
    auto pass = [](int** pp) {
        return [pp](XDR* x) {
            return xdr_reference_orv(x, reinterpret_cast<char**>(pp), sizeof(int), IntElem);
        };
    };
    Bytes wire = Encode(pass(&p));
    // A reference has no presence word: -1 is the whole encoding.
    EXPECT_EQ(wire, Hex({0xFF, 0xFF, 0xFF, 0xFF}));

    int* decoded = nullptr;
    // Decoding into NULL allocates the target.
    ASSERT_TRUE(Decode(wire, pass(&decoded)));
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(*decoded, -1);
    EXPECT_TRUE(Free(pass(&decoded)));
    EXPECT_EQ(decoded, nullptr);

    int* missing = nullptr;
    bool ok = true;
    Encode(pass(&missing), &ok);
    // A NULL reference cannot be encoded, since there is no word to say it is absent.
    EXPECT_FALSE(ok);
}

TEST(XdrOpaque, PaddingAndShortStream)
{
    char data[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(Encode([&](XDR* x) { return xdr_opaque_orv(x, data, 5); }),
              Hex({1, 2, 3, 4, 5, 0, 0, 0}));
    // Zero bytes write nothing, not even padding.
    EXPECT_TRUE(Encode([&](XDR* x) { return xdr_opaque_orv(x, data, 0); }).empty());

    char out[5] = {};
    // Four bytes cannot supply five.
    EXPECT_FALSE(Decode(Hex({1, 2, 3, 4}), [&](XDR* x) { return xdr_opaque_orv(x, out, 5); }));
    // Fixed opaque data owns nothing, so the free pass succeeds without doing anything.
    EXPECT_TRUE(Free([&](XDR* x) { return xdr_opaque_orv(x, out, 5); }));
}

}  // namespace xdr_orv_test
