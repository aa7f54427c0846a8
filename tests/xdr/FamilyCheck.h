#pragma once
// Checks that run over a whole family's code table: names, bodies and host sizes through the
// entry points, and every body through encode, sizing, decode, rpcgen's codec and free.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "XdrTestUtil.h"

namespace xdrtest {

// One code of a family's table. body is the record's name (nullptr: the code has no body).
struct CodeRow {
    uint32_t code;
    const char* name;
    const char* body;
    size_t hostSize;
};
#define XDRTEST_BODY(T) #T, sizeof(T)

struct Family {
    const char* banner;  // the name in the debug banners
    Converter convert;
    int (*print)(uint32_t, const char*, orv_xdr_out_t);
    const char* (*name)(unsigned int);
};

// A zero-filled host record that keeps the alignment of any body (pointers, 64-bit fields).
class Record {
public:
    explicit Record(size_t size) : words_((size + 7) / 8 + 1, 0) {}
    char* data() { return reinterpret_cast<char*>(words_.data()); }

private:
    std::vector<uint64_t> words_;
};

// A decode stream that invents what it is asked for: every 4-byte word is the next value of
// 2, 3, ..., cycle, 1, 2, ... (always 0 when cycle is 0) and every other byte a lower-case letter.
// Decoding a record from it fills each integer, each string with 1 to cycle letters and each
// counted array with 1 to cycle elements, nested ones included; with cycle 0 every string is
// present and empty and every array empty.
class InventingStream {
public:
    explicit InventingStream(uint32_t cycle) : cycle_(cycle)
    {
        static const XDR::xdr_ops ops = {GetLong, nullptr,  GetBytes, nullptr, GetPos,
                                           SetPos,  Inline,   Destroy,  Control};
        xdrs_.x_op = XDR_DECODE;
        xdrs_.x_ops = &ops;
        // Not a sizing stream: x_public differs from x_base.
        xdrs_.x_base = reinterpret_cast<char*>(this);
        xdrs_.x_public = nullptr;
        xdrs_.x_private = reinterpret_cast<char*>(this);
    }
    XDR* get() { return &xdrs_; }

private:
    static InventingStream* Self(XDR* xdrs)
    {
        return reinterpret_cast<InventingStream*>(xdrs->x_private);
    }
    static bool_t GetLong(XDR* xdrs, long* value)
    {
        InventingStream* self = Self(xdrs);
        *value = self->cycle_ == 0 ? 0 : 1 + static_cast<long>((self->words_ + 1) % self->cycle_);
        ++self->words_;
        self->position_ += 4;
        return TRUE;
    }
    static bool_t GetBytes(XDR* xdrs, char* out, u_int count)
    {
        InventingStream* self = Self(xdrs);
        for (u_int i = 0; i < count; ++i)
            out[i] = static_cast<char>('a' + self->letters_++ % 26);
        self->position_ += count;
        return TRUE;
    }
    static u_int GetPos(XDR* xdrs) { return Self(xdrs)->position_; }
    static bool_t SetPos(XDR*, u_int) { return FALSE; }
    static int32_t* Inline(XDR*, u_int) { return nullptr; }
    static void Destroy(XDR*) {}
    static bool_t Control(XDR*, int, void*) { return FALSE; }

    XDR xdrs_{};
    uint32_t cycle_;
    uint32_t words_ = 0;
    uint32_t letters_ = 0;
    u_int position_ = 0;
};

// Every named code gives its name; a code without a body, like each of the unknown codes (named
// "UNKNOWN"), converts nothing in any pass and prints only the banners; a code with a body asks
// for room before it decodes and prints its record under the record's own name.
inline void ExpectCodeTable(const Family& family, std::vector<CodeRow> rows,
                            const std::vector<uint32_t>& unknown)
{
    for (uint32_t code : unknown)
        rows.push_back({code, "UNKNOWN", nullptr, 0});
    const std::vector<std::string> banners = {
        std::string("Debug start (Message in ") + family.banner + " subsystem) ****",
        std::string("Debug end (Message in ") + family.banner + " subsystem) ****"};
    std::vector<char> buffer(4096);
    for (const CodeRow& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " " + std::to_string(row.code));
        EXPECT_STREQ(family.name(row.code), row.name);
        Record record(row.hostSize);
        uint32_t size = 4321;
        int processed = -1;
        u_int position = 99;
        if (row.body == nullptr) {
            for (enum xdr_op op : {XDR_ENCODE, XDR_DECODE, XDR_FREE}) {
                EXPECT_EQ(Convert(family.convert, op, buffer, row.code, record.data(), &size,
                                  &processed, &position),
                          1);
                EXPECT_EQ(processed, 0);
                EXPECT_EQ(size, 4321u);
                EXPECT_EQ(position, 0u);
            }
            EXPECT_EQ(family.print(row.code, record.data(), Out), 1);
            EXPECT_EQ(Take(), banners);
            continue;
        }
        ASSERT_EQ(Convert(family.convert, XDR_ENCODE, buffer, row.code, record.data(), &size,
                          &processed),
                  1);
        EXPECT_EQ(processed, 1);
        EXPECT_EQ(size, row.hostSize);
        size = static_cast<uint32_t>(row.hostSize - 1);
        EXPECT_EQ(Convert(family.convert, XDR_DECODE, buffer, row.code, record.data(), &size,
                          &processed, &position),
                  0);
        EXPECT_EQ(processed, 0);
        EXPECT_EQ(position, 0u);
        EXPECT_EQ(size, row.hostSize);

        EXPECT_EQ(family.print(row.code, record.data(), Out), 1);
        std::vector<std::string> printed = Take();
        ASSERT_GE(printed.size(), 4u);
        EXPECT_EQ(printed.front(), banners.front());
        EXPECT_EQ(printed[1], std::string("\tDebug ") + row.body + " start==>");
        EXPECT_EQ(printed[printed.size() - 2], std::string("\t<==Debug ") + row.body + " end");
        EXPECT_EQ(printed.back(), banners.back());
    }
}

// How a round-tripped record is filled.
enum class Fill {
    Absent,  // zero-filled: every string absent, every array empty
    Empty,   // every string present and empty, every array empty
    Full,    // every string and array filled, with values that differ from field to field
};

// Runs one body through the family converter: fill, size, encode, decode into a fresh record,
// encode again (same bytes), rpcgen's codec of the record (same bytes; not for absent strings,
// which rpcgen cannot read), free both. Anything a pass allocated and the free pass left behind
// fails the test process under the leak checker.
inline void ExpectBodyRoundTrips(const Family& family, const CodeRow& row, Fill fill)
{
    SCOPED_TRACE(std::string(row.name) + (fill == Fill::Absent  ? " absent"
                                          : fill == Fill::Empty ? " empty"
                                                                : " full"));
    uint32_t size = 0;
    int processed = -1;
    Record value(row.hostSize);
    if (fill != Fill::Absent) {
        InventingStream stream(fill == Fill::Empty ? 0 : 3);
        size = static_cast<uint32_t>(row.hostSize);
        ASSERT_EQ(family.convert(stream.get(), row.code, value.data(), &size, &processed), 1);
        ASSERT_EQ(processed, 1);
    }

    std::vector<char> base(16);
    XDR sizing;
    orv_xdr_sizing_create(&sizing, base.data());
    ASSERT_EQ(family.convert(&sizing, row.code, value.data(), &size, &processed), 1);
    size_t counted = orv_xdr_sizing_count(&sizing);

    std::vector<char> first(counted + 64);
    u_int written = 0;
    ASSERT_EQ(Convert(family.convert, XDR_ENCODE, first, row.code, value.data(), &size,
                      &processed, &written),
              1);
    EXPECT_EQ(written, counted);
    Bytes wire(first.begin(), first.begin() + written);

    Record decoded(row.hostSize);
    u_int consumed = 0;
    size = static_cast<uint32_t>(row.hostSize);
    EXPECT_EQ(Convert(family.convert, XDR_DECODE, first, row.code, decoded.data(), &size,
                      &processed, &consumed),
              1);
    EXPECT_EQ(consumed, written);
    std::vector<char> second(counted + 64);
    EXPECT_EQ(Convert(family.convert, XDR_ENCODE, second, row.code, decoded.data(), &size,
                      &processed, &written),
              1);
    EXPECT_EQ(Bytes(second.begin(), second.begin() + written), wire);
    if (fill != Fill::Absent)
        ExpectRpcgenAgrees(row.body, wire);

    EXPECT_EQ(Convert(family.convert, XDR_FREE, first, row.code, decoded.data(), &size,
                      &processed),
              1);
    EXPECT_EQ(Convert(family.convert, XDR_FREE, first, row.code, value.data(), &size,
                      &processed),
              1);
}

inline void ExpectBodiesRoundTrip(const Family& family, const std::vector<CodeRow>& rows)
{
    for (const CodeRow& row : rows) {
        if (row.body == nullptr)
            continue;
        for (Fill fill : {Fill::Absent, Fill::Empty, Fill::Full})
            ExpectBodyRoundTrips(family, row, fill);
    }
}

}  // namespace xdrtest
