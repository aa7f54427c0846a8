/*
 * Drives one message family's generated layout tables through its codecs and checks the results.
 * SweepFamily runs SweepRows over the code table, then runs SweepRecord twice on each record, once
 * zero-filled and once filled. Filler builds host records the way a sender would, using malloc'd
 * storage. Encode runs a sizing pass and then a memory encode, and Decode reads a copied prefix.
 * WireWalk works out the expected wire size and the offsets of length words from the layout alone,
 * so the codec is checked against the tables. Printer output goes through Out into the shared
 * Lines(), which each print check clears before it calls a printer.
 */
#pragma once
// The sweep over one message family, driven by its generated layout (xdr/xdr_layout.h): every
// row of the code table through the three entry points, and every record of the family filled,
// encoded, sized, decoded, re-encoded, cut short, given impossible counts, printed and freed.
// Used by every family's test; a failure names the family, the record or code and the step.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "xdr/xdr_family.h"
#include "xdr/xdr_layout.h"

namespace familysweep {

using Bytes = std::vector<unsigned char>;

// The printed lines, collected by Out.
inline std::vector<std::string>& Lines()
{
    // One list is shared by every print check, so each check clears it first and then sees only
    // the lines of its own call.
    static std::vector<std::string> lines;
    return lines;
}

// Passed as the printer callback: each line is copied, so the printer may reuse its buffer.
inline void Out(const char* line)
{
    Lines().emplace_back(line);
}

// A zero-filled host record, aligned for any field.
class Record {
public:
    // Storing the record as uint64_t words gives 8-byte alignment. size/8 rounds down, so two
    // extra words cover the remainder: size 12 gives 3 words, or 24 bytes. Every byte starts at
    // zero, so pointers are null and counts are 0 until filled.
    explicit Record(size_t size) : words_(size / 8 + 2, 0) {}
    char* data() { return reinterpret_cast<char*>(words_.data()); }

private:
    std::vector<uint64_t> words_;
};

// Loads through memcpy because a pointer inside the raw record bytes need not be aligned for a
// direct read.
inline void* LoadPointer(const char* at)
{
    void* p;
    std::memcpy(&p, at, sizeof p);
    return p;
}

inline void StorePointer(char* at, void* p)
{
    std::memcpy(at, &p, sizeof p);
}

inline uint32_t LoadCount(const char* at)
{
    uint32_t n;
    std::memcpy(&n, at, sizeof n);
    return n;
}

inline void StoreCount(char* at, uint32_t n)
{
    std::memcpy(at, &n, sizeof n);
}

// Rounds up to XDR's 4-byte unit: 0 stays 0, 5 becomes 8 and 8 stays 8.
inline size_t Pad4(size_t n)
{
    return (n + 3) & ~static_cast<size_t>(3);
}

// Elements of a counted field, and the depth of pointers and arrays that filling goes to.
constexpr uint32_t kElements = 2;
// Depth rises only through counted elements and pointers. Once it reaches kDepth, counted fields
// get 0 elements and pointers stay null, which ends self-referring layouts.
constexpr int kDepth = 3;

// Fills records as a sender would: every scalar a distinct value, every string and block
// present, two elements per counted field, optionals present down to kDepth. Everything it
// allocates is malloc'd, so that the codec's free pass releases it.
class Filler {
public:
    // Fields are filled in table order at base plus their offset. An embedded record gets the same
    // depth, because only heap-held values go deeper.
    void FillRecord(const orv_xdr_record_t* r, char* base, int depth)
    {
        for (uint32_t i = 0; i < r->fieldCount; ++i)
            FillField(r->fields[i], base, depth);
    }

    // Texts of secret strings: none may be printed.
    const std::vector<std::string>& secrets() const { return secrets_; }

private:
    // The form decides where values live: in place (PLAIN and FIXED), behind a count word and an
    // element pointer (VAR), or behind a single pointer (POINTER).
    void FillField(const orv_xdr_field_t& f, char* base, int depth)
    {
        char* at = base + f.offset;
        switch (f.form) {
        // Only a plain value gets the record base, because a BYTES field finds its block pointer
        // at base plus valueOffset.
        case ORV_FORM_PLAIN:
            FillValue(f, at, base, depth);
            return;
        case ORV_FORM_FIXED:
            for (uint32_t i = 0; i < f.count; ++i)
                FillValue(f, at + static_cast<size_t>(i) * f.elemSize, nullptr, depth);
            return;
        // The count word sits at offset and the element array pointer at valueOffset. At the depth
        // limit the count is 0 and the pointer keeps its zero, so both agree on an empty array.
        case ORV_FORM_VAR: {
            uint32_t n = depth < kDepth ? kElements : 0;
            StoreCount(at, n);
            if (n == 0)
                return;
            char* values = static_cast<char*>(std::calloc(n, f.elemSize));
            StorePointer(base + f.valueOffset, values);
            for (uint32_t i = 0; i < n; ++i)
                FillValue(f, values + static_cast<size_t>(i) * f.elemSize, nullptr, depth + 1);
            return;
        }
        // At the depth limit the pointer stays null, which the encoder writes as an absent value.
        case ORV_FORM_POINTER: {
            if (depth >= kDepth)
                return;
            char* value = static_cast<char*>(std::calloc(1, f.elemSize));
            StorePointer(at, value);
            FillValue(f, value, nullptr, depth + 1);
            return;
        }
        }
    }

    // One value of f's kind at `at`; a BYTES field needs the record base for its pointer.
    void FillValue(const orv_xdr_field_t& f, char* at, char* base, int depth)
    {
        // Each value takes the next counter value, so all scalars differ. For example, the 5th
        // value is 5 as an int, 'f' as a char, 5.5 as a float, 5.25 as a double and (5<<33)|5 as a
        // hyper.
        uint32_t n = ++counter_;
        switch (f.kind) {
        case ORV_KIND_INT:
        case ORV_KIND_U_INT:
            std::memcpy(at, &n, 4);
            return;
        case ORV_KIND_SHORT:
        case ORV_KIND_U_SHORT: {
            // Taking the value modulo 30000 keeps it inside both the signed and the unsigned
            // 16-bit range.
            uint16_t v = static_cast<uint16_t>(n % 30000);
            std::memcpy(at, &v, 2);
            return;
        }
        case ORV_KIND_CHAR:
        case ORV_KIND_U_CHAR:
            *at = static_cast<char>('a' + n % 26);
            return;
        case ORV_KIND_BOOL: {
            int32_t v = 1;
            std::memcpy(at, &v, 4);
            return;
        }
        case ORV_KIND_FLOAT: {
            float v = static_cast<float>(n) + 0.5f;
            std::memcpy(at, &v, 4);
            return;
        }
        case ORV_KIND_DOUBLE: {
            double v = static_cast<double>(n) + 0.25;
            std::memcpy(at, &v, 8);
            return;
        }
        case ORV_KIND_HYPER:
        case ORV_KIND_U_HYPER: {
            // Both 32-bit halves carry n, so a hyper written with its halves swapped or cut to one
            // word decodes differently.
            uint64_t v = (static_cast<uint64_t>(n) << 33) | n;
            std::memcpy(at, &v, 8);
            return;
        }
        case ORV_KIND_STRING: {
            // Gives "v7xyz", or "hush7xyz" for a secret field, cut to the field's bound count: a
            // bound of 3 leaves "hus". A secret string that is not empty is kept so the printer
            // check can look for it.
            std::string text = (f.secret ? "hush" : "v") + std::to_string(n) + "xyz";
            if (text.size() > f.count)
                text.resize(f.count);
            char* copy = static_cast<char*>(std::malloc(text.size() + 1));
            std::memcpy(copy, text.c_str(), text.size() + 1);
            StorePointer(at, copy);
            if (f.secret && !text.empty())
                secrets_.push_back(text);
            return;
        }
        case ORV_KIND_OPAQUE:
            for (uint32_t i = 0; i < f.count; ++i)
                at[i] = static_cast<char>(n + i);
            return;
        case ORV_KIND_BYTES: {
            // The block holds min(count, kElements) bytes, and a length of 0 leaves its pointer
            // null.
            uint32_t len = f.count < kElements ? f.count : kElements;
            StoreCount(at, len);
            char* block = len == 0 ? nullptr : static_cast<char*>(std::malloc(len));
            for (uint32_t i = 0; i < len; ++i)
                block[i] = static_cast<char>(n + i);
            StorePointer(base + f.valueOffset, block);
            return;
        }
        case ORV_KIND_RECORD:
            FillRecord(f.record, at, depth);
            return;
        }
    }

    uint32_t counter_ = 0;
    std::vector<std::string> secrets_;
};

// Walks a record as the wire would: its size, and where its length and count words stand.
class WireWalk {
public:
    // Returns the bytes this record adds. at_ keeps running across nested calls, so every offset
    // in counts_ is measured from the start of the whole wire.
    size_t Record(const orv_xdr_record_t* r, const char* base)
    {
        size_t start = at_;
        for (uint32_t i = 0; i < r->fieldCount; ++i)
            Field(r->fields[i], base);
        return at_ - start;
    }

    // Offsets of the length and count words met, in wire order.
    const std::vector<size_t>& counts() const { return counts_; }
    size_t size() const { return at_; }

private:
    void Field(const orv_xdr_field_t& f, const char* base)
    {
        const char* at = base + f.offset;
        switch (f.form) {
        case ORV_FORM_PLAIN:
            Value(f, at, base);
            return;
        case ORV_FORM_FIXED:
            for (uint32_t i = 0; i < f.count; ++i)
                Value(f, at + static_cast<size_t>(i) * f.elemSize, nullptr);
            return;
        // A counted field is one 4-byte count word, recorded so it can later be corrupted,
        // followed by its elements.
        case ORV_FORM_VAR: {
            counts_.push_back(at_);
            at_ += 4;
            uint32_t n = LoadCount(at);
            const char* values = static_cast<const char*>(LoadPointer(base + f.valueOffset));
            for (uint32_t i = 0; i < n; ++i)
                Value(f, values + static_cast<size_t>(i) * f.elemSize, nullptr);
            return;
        }
        // An optional is a 4-byte presence word and then its value when present. The presence word
        // is not a length, so it is not recorded.
        case ORV_FORM_POINTER: {
            at_ += 4;
            const char* value = static_cast<const char*>(LoadPointer(at));
            if (value != nullptr)
                Value(f, value, nullptr);
            return;
        }
        }
    }

    void Value(const orv_xdr_field_t& f, const char* at, const char* base)
    {
        switch (f.kind) {
        case ORV_KIND_DOUBLE:
        case ORV_KIND_HYPER:
        case ORV_KIND_U_HYPER:
            at_ += 8;
            return;
        // A null string is only its 4-byte word. A present string adds its text padded to 4 bytes:
        // "v7xyz" takes 4 + 8 = 12 bytes.
        case ORV_KIND_STRING: {
            const char* text = static_cast<const char*>(LoadPointer(at));
            if (text != nullptr)
                counts_.push_back(at_);
            at_ += 4 + (text == nullptr ? 0 : Pad4(std::strlen(text)));
            return;
        }
        case ORV_KIND_OPAQUE:
            at_ += Pad4(f.count);
            return;
        case ORV_KIND_BYTES:
            counts_.push_back(at_);
            at_ += 4 + Pad4(LoadCount(at));
            static_cast<void>(base);
            return;
        case ORV_KIND_RECORD:
            Record(f.record, at);
            return;
        // Ints, shorts, chars, bools and floats each take one 4-byte unit on the wire.
        default:
            at_ += 4;
            return;
        }
    }

    size_t at_ = 0;
    std::vector<size_t> counts_;
};

// True when every pointer of the record (and of what it holds in place) is NULL.
inline bool AllPointersNull(const orv_xdr_record_t* r, const char* base)
{
    for (uint32_t i = 0; i < r->fieldCount; ++i) {
        const orv_xdr_field_t& f = r->fields[i];
        const char* at = base + f.offset;
        if (f.form == ORV_FORM_POINTER && LoadPointer(at) != nullptr)
            return false;
        if (f.form == ORV_FORM_VAR && LoadPointer(base + f.valueOffset) != nullptr)
            return false;
        if (f.kind == ORV_KIND_BYTES && LoadPointer(base + f.valueOffset) != nullptr)
            return false;
        if (f.kind == ORV_KIND_STRING && f.form == ORV_FORM_PLAIN && LoadPointer(at) != nullptr)
            return false;
        if (f.kind == ORV_KIND_RECORD && (f.form == ORV_FORM_PLAIN || f.form == ORV_FORM_FIXED)) {
            uint32_t n = f.form == ORV_FORM_FIXED ? f.count : 1;
            for (uint32_t k = 0; k < n; ++k)
                if (!AllPointersNull(f.record, at + static_cast<size_t>(k) * f.elemSize))
                    return false;
        }
    }
    return true;
}

// The sizing pass gives the expected length. The buffer is that length plus 8 bytes of 0xEE, so an
// encode that writes more than was counted still fits and shows up in the size compared
// afterwards.
inline bool Encode(const orv_xdr_record_t* r, char* host, Bytes* out, size_t* sized)
{
    XDR sizing;
    orv_xdr_sizing_create(&sizing, nullptr);
    r->codec(&sizing, host, ORV_XDR_NOLIMIT);
    *sized = orv_xdr_sizing_count(&sizing);
    out->assign(*sized + 8, 0xEE);
    XDR xdrs;
    orv_xdrmem_create(&xdrs, reinterpret_cast<char*>(out->data()), static_cast<u_int>(out->size()),
                      XDR_ENCODE);
    bool ok = r->codec(&xdrs, host, ORV_XDR_NOLIMIT) != 0;
    out->resize(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    return ok;
}

// Decodes size bytes of wire into host; the position reached goes to *used.
inline bool Decode(const orv_xdr_record_t* r, const Bytes& wire, size_t size, char* host,
                   size_t* used = nullptr)
{
    // Only size bytes are copied and the stream is given exactly size, so decoding cannot read
    // past the prefix. The extra zero byte keeps data() valid when size is 0.
    Bytes copy(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(size));
    copy.push_back(0);  // a valid address even for an empty prefix
    XDR xdrs;
    orv_xdrmem_create(&xdrs, reinterpret_cast<char*>(copy.data()), static_cast<u_int>(size),
                      XDR_DECODE);
    bool ok = r->codec(&xdrs, host, ORV_XDR_NOLIMIT) != 0;
    if (used != nullptr)
        *used = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    return ok;
}

// A freeing stream needs no buffer. Every host record that was filled or decoded, even one whose
// decode failed part way, goes through here so its allocations are released.
inline void Free(const orv_xdr_record_t* r, char* host)
{
    XDR xdrs;
    orv_xdrmem_create(&xdrs, nullptr, 0, XDR_FREE);
    EXPECT_TRUE(r->codec(&xdrs, host, ORV_XDR_NOLIMIT)) << r->name << ": free pass";
    EXPECT_TRUE(AllPointersNull(r, host)) << r->name << ": the free pass leaves a pointer";
}

inline std::string Tabs(unsigned int level)
{
    // The indent is capped at 20 tabs.
    return std::string(level > 20 ? 20 : level, '\t');
}

// One record, zero-filled and filled: the round trip, the sizes, cut prefixes, impossible
// counts, the printer's secrecy and the free pass.
inline void SweepRecord(const orv_xdr_record_t* r, bool filled)
{
    // Every failure inside this function names the record and whether it was filled.
    SCOPED_TRACE(std::string(r->name) + (filled ? " (filled)" : " (zero-filled)"));
    Record host(r->size);
    Filler filler;
    if (filled)
        filler.FillRecord(r, host.data(), 0);

    Bytes wire;
    size_t sized = 0;
    ASSERT_TRUE(Encode(r, host.data(), &wire, &sized)) << "encode";
    WireWalk walk;
    walk.Record(r, host.data());
    // Two independent counts must both match the bytes written: the codec's own sizing pass and
    // the walk over the layout tables.
    EXPECT_EQ(sized, wire.size()) << "the sizing pass counts the bytes written";
    EXPECT_EQ(walk.size(), wire.size()) << "the descriptors give the bytes written";

    Record decoded(r->size);
    size_t used = 0;
    // The decoder must consume the whole encoding, and re-encoding the decoded record must give
    // the same bytes.
    ASSERT_TRUE(Decode(r, wire, wire.size(), decoded.data(), &used)) << "decode";
    EXPECT_EQ(used, wire.size());
    Bytes again;
    size_t sizedAgain = 0;
    EXPECT_TRUE(Encode(r, decoded.data(), &again, &sizedAgain));
    EXPECT_EQ(again, wire) << "decoded and re-encoded";

    if (r->printer != nullptr) {
        Lines().clear();
        // The printer is called at level 1, so its banners have one tab. A secret field sits at
        // level 2 and must print as "name=<hidden>", while no line may contain any secret text the
        // filler stored.
        EXPECT_EQ(r->printer(Out, decoded.data(), r->name, 1), 1);
        ASSERT_GE(Lines().size(), 2u);
        EXPECT_EQ(Lines().front(), "\tDebug " + std::string(r->name) + " start==>");
        EXPECT_EQ(Lines().back(), "\t<==Debug " + std::string(r->name) + " end");
        for (uint32_t i = 0; i < r->fieldCount; ++i) {
            const orv_xdr_field_t& f = r->fields[i];
            if (!f.secret)
                continue;
            std::string hidden = Tabs(2) + f.name + "=<hidden>";
            bool seen = false;
            for (const std::string& line : Lines())
                seen = seen || line == hidden;
            EXPECT_TRUE(seen) << f.name << " prints hidden";
        }
        for (const std::string& secret : filler.secrets())
            for (const std::string& line : Lines())
                EXPECT_EQ(line.find(secret), std::string::npos) << "printed a secret: " << line;
    }
    Free(r, decoded.data());

    // Every 4-byte-aligned prefix (or 64 spread ones) is too short to decode.
    size_t units = wire.size() / 4;
    // Tries every 4-byte prefix, or about 64 evenly spread ones. A 1000-byte wire has 250 units
    // and a step of (250+63)/64 = 4, which gives prefixes of 0, 16, …, 992 bytes. An empty wire is
    // given no prefix at all.
    size_t step = units > 64 ? (units + 63) / 64 : 1;
    for (size_t unit = 0; unit < units; unit += step) {
        Record cut(r->size);
        EXPECT_FALSE(Decode(r, wire, unit * 4, cut.data())) << "prefix of " << unit * 4 << " bytes";
        Free(r, cut.data());
    }

    // A length or count word raised beyond anything the stream holds fails before allocating.
    for (size_t at : walk.counts()) {
        Bytes bad = wire;
        // Written big-endian as XDR requires, this word reads 0x7FFFFFF0, far more than any
        // remaining wire can hold.
        const unsigned char huge[4] = {0x7F, 0xFF, 0xFF, 0xF0};
        std::memcpy(bad.data() + at, huge, 4);
        Record target(r->size);
        EXPECT_FALSE(Decode(r, bad, bad.size(), target.data())) << "count word at " << at;
        Free(r, target.data());
    }

    // Releases the filler's allocations through the codec, which is why Filler allocates
    // everything with malloc.
    Free(r, host.data());
}

// A code the family does not know: the converter leaves size and stream alone, the name table
// answers "UNKNOWN" and the dispatcher prints its banners only.
inline void ExpectUnknownCode(const orv_xdr_layout_t& family, uint32_t code)
{
    SCOPED_TRACE(testing::Message() << "unknown code 0x" << std::hex << code);
    const std::string start = std::string("Debug start (Message in ") + family.banner + " subsystem) ****";
    const std::string end = std::string("Debug end (Message in ") + family.banner + " subsystem) ****";
    // size and processed start at values the converter would not set, so any write to them shows.
    alignas(8) char data[16] = {};
    uint32_t size = 12345;
    int processed = 1;
    XDR xdrs;
    orv_xdrmem_create(&xdrs, data, sizeof data, XDR_DECODE);
    // An unknown code still returns 1. It converts nothing, leaves size unchanged and does not
    // move the stream.
    EXPECT_EQ(family.convert(&xdrs, code, data, &size, &processed), 1);
    EXPECT_EQ(processed, 0);
    EXPECT_EQ(size, 12345u);
    EXPECT_EQ(xdr_getpos(&xdrs), 0u);
    if (family.name != nullptr) {
        EXPECT_STREQ(family.name(code), "UNKNOWN");
    }
    if (family.print != nullptr) {
        Lines().clear();
        EXPECT_EQ(family.print(code, data, Out), 1);
        EXPECT_EQ(Lines(), (std::vector<std::string>{start, end}));
    }
}

// The rows of a family through its three entry points.
inline void SweepRows(const orv_xdr_layout_t& family)
{
    std::set<uint32_t> known;
    for (uint32_t i = 0; i < family.codeCount; ++i)
        known.insert(family.codes[i].code);
    const std::string start = std::string("Debug start (Message in ") + family.banner + " subsystem) ****";
    const std::string end = std::string("Debug end (Message in ") + family.banner + " subsystem) ****";
    auto expectUnknown = [&](uint32_t code) { ExpectUnknownCode(family, code); };

    for (uint32_t i = 0; i < family.codeCount; ++i) {
        const orv_xdr_code_t& row = family.codes[i];
        SCOPED_TRACE(row.name);
        if (family.name != nullptr) {
            EXPECT_STREQ(family.name(row.code), row.name);
        }
        // Probes code-1 and code+1 as unknown when no row uses them. Arithmetic on uint32_t wraps,
        // so code 0 probes 0xFFFFFFFF.
        for (uint32_t neighbour : {row.code - 1, row.code + 1})
            if (known.count(neighbour) == 0)
                expectUnknown(neighbour);

        // A body-less row only needs an 8-byte scratch record for the converter call.
        Record host(row.body != nullptr ? row.body->size : 8);
        if (row.body == nullptr) {
            uint32_t size = 12345;
            int processed = 1;
            XDR xdrs;
            orv_xdrmem_create(&xdrs, host.data(), 8, XDR_ENCODE);
            EXPECT_EQ(family.convert(&xdrs, row.code, host.data(), &size, &processed), 1);
            EXPECT_EQ(processed, 0);
            EXPECT_EQ(size, 12345u);
            if (family.print != nullptr) {
                Lines().clear();
                EXPECT_EQ(family.print(row.code, host.data(), Out), 1);
                EXPECT_EQ(Lines(), (std::vector<std::string>{start, end}));
            }
            continue;
        }

        const uint32_t s = row.body->size;
        Filler filler;
        filler.FillRecord(row.body, host.data(), 0);
        Bytes direct;
        size_t sized = 0;
        ASSERT_TRUE(Encode(row.body, host.data(), &direct, &sized));

        // Encoding ignores *size and reports S.
        Bytes wire(direct.size() + 4, 0);
        // The wire buffer gets 4 spare bytes, so a converter that writes more than the body's own
        // encoding would show in the comparison.
        XDR enc;
        orv_xdrmem_create(&enc, reinterpret_cast<char*>(wire.data()), static_cast<u_int>(wire.size()),
                          XDR_ENCODE);
        uint32_t size = 0;
        int processed = 0;
        EXPECT_EQ(family.convert(&enc, row.code, host.data(), &size, &processed), 1);
        EXPECT_EQ(size, s);
        EXPECT_EQ(processed, 1);
        wire.resize(xdr_getpos(&enc));
        EXPECT_EQ(wire, direct) << "the converter runs the body's codec";

        // Decoding with room for S - 1 asks for S and reads nothing; with S it decodes.
        Record decoded(s);
        XDR dec;
        orv_xdrmem_create(&dec, reinterpret_cast<char*>(wire.data()), static_cast<u_int>(wire.size()),
                          XDR_DECODE);
        // With room for only S-1 bytes, the converter must return 0, report S and leave the stream
        // unmoved. The same stream is then reused with size S, which works only because the first
        // call did not advance it.
        size = s - 1;
        processed = 1;
        EXPECT_EQ(family.convert(&dec, row.code, decoded.data(), &size, &processed), 0);
        EXPECT_EQ(size, s);
        EXPECT_EQ(processed, 0);
        EXPECT_EQ(xdr_getpos(&dec), 0u);
        EXPECT_EQ(family.convert(&dec, row.code, decoded.data(), &size, &processed), 1);
        EXPECT_EQ(processed, 1);
        EXPECT_EQ(xdr_getpos(&dec), wire.size());

        if (family.print != nullptr) {
            Lines().clear();
            EXPECT_EQ(family.print(row.code, decoded.data(), Out), 1);
            ASSERT_GE(Lines().size(), 4u);
            EXPECT_EQ(Lines().front(), start);
            EXPECT_EQ(Lines()[1], "\tDebug " + std::string(row.body->name) + " start==>");
            EXPECT_EQ(Lines().back(), end);
            Lines().clear();
            // With a null record or a null callback the converter still returns 1 but prints
            // nothing.
            EXPECT_EQ(family.print(row.code, nullptr, Out), 1);
            EXPECT_EQ(family.print(row.code, decoded.data(), nullptr), 1);
            EXPECT_TRUE(Lines().empty()) << "nothing prints without a record or a callback";
        }

        // A codec that fails on encode (no room): 0, yet the body was converted and its size
        // reported.
        if (!direct.empty()) {
            // A zero-length encode stream makes the body's codec run out of room at once.
            XDR full;
            orv_xdrmem_create(&full, reinterpret_cast<char*>(wire.data()), 0, XDR_ENCODE);
            size = 0;
            processed = 0;
            EXPECT_EQ(family.convert(&full, row.code, host.data(), &size, &processed), 0);
            EXPECT_EQ(processed, 1);
            EXPECT_EQ(size, s);
        }

        // Freeing through the converter must null the decoded record's pointers. The filled host
        // record is freed separately through Free.
        XDR fre;
        orv_xdrmem_create(&fre, nullptr, 0, XDR_FREE);
        size = 0;
        EXPECT_EQ(family.convert(&fre, row.code, decoded.data(), &size, &processed), 1);
        EXPECT_EQ(size, s);
        EXPECT_TRUE(AllPointersNull(row.body, decoded.data()));
        Free(row.body, host.data());
    }
    // The code just below the family code is always expected to be unknown. The family code itself
    // is checked only when no row uses it.
    expectUnknown(family.familyCode - 1);
    if (known.count(family.familyCode) == 0)
        expectUnknown(family.familyCode);
}

// The whole sweep of a family: its rows, then each of its records empty and filled.
inline void SweepFamily(const orv_xdr_layout_t& family)
{
    // Names the family on every failure, beneath the record or code traces.
    SCOPED_TRACE(family.family);
    SweepRows(family);
    for (uint32_t i = 0; i < family.recordCount; ++i) {
        SweepRecord(family.records[i], false);
        SweepRecord(family.records[i], true);
    }
}

// What the Parts count of a family: names in the table, codes with a body, distinct bodies.
struct Counts {
    // The number of rows in the code table, including rows without a body.
    uint32_t names;
    // The number of rows that carry a body record.
    uint32_t withBody;
    // The number of distinct body records, compared by pointer.
    uint32_t bodies;
    bool operator==(const Counts& o) const
    {
        return names == o.names && withBody == o.withBody && bodies == o.bodies;
    }
};

// For example, 5 rows of which 3 have bodies sharing 2 records give {names 5, with a body 3,
// bodies 2}.
inline Counts CountsOf(const orv_xdr_layout_t& family)
{
    Counts c{family.codeCount, 0, 0};
    std::set<const orv_xdr_record_t*> bodies;
    for (uint32_t i = 0; i < family.codeCount; ++i)
        if (family.codes[i].body != nullptr) {
            ++c.withBody;
            bodies.insert(family.codes[i].body);
        }
    c.bodies = static_cast<uint32_t>(bodies.size());
    return c;
}

// Lets GoogleTest print both Counts when an equality check on them fails.
inline std::ostream& operator<<(std::ostream& os, const Counts& c)
{
    return os << "{names " << c.names << ", with a body " << c.withBody << ", bodies " << c.bodies
              << "}";
}

}  // namespace familysweep
