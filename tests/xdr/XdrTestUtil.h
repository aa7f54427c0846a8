#pragma once
// Streams and line capture shared by the XDR tests.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oracle/RpcgenOracle.h"
#include "xdr/xdr_dbg.h"
#include "xdr/xdr_orv.h"

namespace xdrtest {

using Bytes = std::vector<unsigned char>;
using Pass = std::function<bool_t(XDR*)>;

inline Bytes Hex(std::initializer_list<unsigned> values)
{
    Bytes out;
    for (unsigned v : values)
        out.push_back(static_cast<unsigned char>(v));
    return out;
}

// Offsets of a memory stream's buffer from an aligned address. The platform lends its buffer
// (XDR_INLINE) only to an aligned stream; at an odd address every primitive takes its one-value
// path, so tests of the runtime run both.
constexpr size_t kAligned = 0;
constexpr size_t kUnaligned = 1;

// Runs pass on an encode stream over a 64 KiB buffer at offset; the bytes written, or ok = false.
inline Bytes Encode(const Pass& pass, bool* ok = nullptr, size_t offset = kAligned)
{
    std::vector<char> buffer(65536 + offset);
    XDR xdrs;
    orv_xdrmem_create(&xdrs, buffer.data() + offset, 65536, XDR_ENCODE);
    bool_t result = pass(&xdrs);
    if (ok != nullptr)
        *ok = result != 0;
    else
        EXPECT_TRUE(result);
    u_int length = xdr_getpos(&xdrs);
    return Bytes(buffer.begin() + offset, buffer.begin() + offset + length);
}

// Runs pass on a sizing stream whose buffer is filled with 0xAA and checks that nothing was
// written into it; the count.
inline size_t Size(const Pass& pass)
{
    std::vector<char> buffer(256, static_cast<char>(0xAA));
    XDR xdrs;
    orv_xdr_sizing_create(&xdrs, buffer.data());
    EXPECT_TRUE(orv_xdr_is_sizing(&xdrs));
    EXPECT_TRUE(pass(&xdrs));
    for (char c : buffer)
        EXPECT_EQ(static_cast<unsigned char>(c), 0xAAu);
    return orv_xdr_sizing_count(&xdrs);
}

// Runs pass on a decode stream over bytes placed at offset; the result. *consumed gets the bytes
// read.
inline bool_t Decode(const Bytes& bytes, const Pass& pass, u_int* consumed = nullptr,
                     size_t offset = kAligned)
{
    std::vector<char> buffer(offset);
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    XDR xdrs;
    orv_xdrmem_create(&xdrs, buffer.data() + offset, static_cast<u_int>(bytes.size()),
                      XDR_DECODE);
    bool_t result = pass(&xdrs);
    if (consumed != nullptr)
        *consumed = xdr_getpos(&xdrs);
    return result;
}

inline bool_t Free(const Pass& pass)
{
    XDR xdrs;
    orv_xdrmem_create(&xdrs, nullptr, 0, XDR_FREE);
    return pass(&xdrs);
}

// Lines passed to the callback Out() since the last Take().
inline std::vector<std::string>& Captured()
{
    static std::vector<std::string> lines;
    return lines;
}

inline void Out(const char* line)
{
    Captured().emplace_back(line);
}

inline std::vector<std::string> Take()
{
    std::vector<std::string> lines;
    lines.swap(Captured());
    return lines;
}

// A family's body converter, kwsProt_<Fam>.
using Converter = int (*)(XDR*, uint32_t, char*, uint32_t*, int*);

// Runs a family converter on a stream over buffer; *position gets the stream's position after.
inline int Convert(Converter converter, enum xdr_op op, std::vector<char>& buffer, uint32_t code,
                   void* record, uint32_t* size, int* processed, u_int* position = nullptr)
{
    XDR xdrs;
    orv_xdrmem_create(&xdrs, buffer.data(), static_cast<u_int>(buffer.size()), op);
    int result = converter(&xdrs, code, static_cast<char*>(record), size, processed);
    if (position != nullptr)
        *position = xdr_getpos(&xdrs);
    return result;
}

// Our bytes, read and written again by rpcgen's codec of the same record, come back equal.
inline void ExpectRpcgenAgrees(const char* type, const Bytes& ours)
{
    std::vector<unsigned char> theirs(ours.size() + 64);
    unsigned int length = 0;
    ASSERT_TRUE(rpcgen_roundtrip(type, ours.data(), static_cast<unsigned>(ours.size()),
                                 theirs.data(), static_cast<unsigned>(theirs.size()), &length))
        << type;
    EXPECT_EQ(Bytes(theirs.begin(), theirs.begin() + length), ours) << type;
}

}  // namespace xdrtest
