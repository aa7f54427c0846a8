// Typed helpers for the golden cases of the database-agent families: a record through its own
// codec, and a body through its family's converter.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/FamilySweep.h"
#include "xdr/xdr_dbg.h"
#include "xdr/xdr_orv.h"

namespace bodycodec {

using familysweep::Bytes;

// Encodes record with codec; a failed codec fails the test.
template <typename T>
Bytes Encode(bool_t (*codec)(XDR*, T*), T* record)
{
    std::vector<char> wire(8192);
    XDR xdrs;
    orv_xdrmem_create(&xdrs, wire.data(), static_cast<u_int>(wire.size()), XDR_ENCODE);
    EXPECT_TRUE(codec(&xdrs, record));
    return Bytes(wire.begin(), wire.begin() + xdr_getpos(&xdrs));
}

// Decodes all of wire into record; the caller frees it with Free.
template <typename T>
void Decode(bool_t (*codec)(XDR*, T*), Bytes wire, T* record)
{
    wire.push_back(0);
    XDR xdrs;
    orv_xdrmem_create(&xdrs, reinterpret_cast<char*>(wire.data()), static_cast<u_int>(wire.size() - 1), XDR_DECODE);
    EXPECT_TRUE(codec(&xdrs, record));
    EXPECT_EQ(xdr_getpos(&xdrs), wire.size() - 1);
}

template <typename T>
void Free(bool_t (*codec)(XDR*, T*), T* record)
{
    XDR xdrs;
    orv_xdrmem_create(&xdrs, nullptr, 0, XDR_FREE);
    EXPECT_TRUE(codec(&xdrs, record));
}

using Converter = int (*)(XDR*, uint32_t, char*, uint32_t*, int*);

// The host size the converter asks for when decoding code into a buffer too small for anything.
inline uint32_t HostSizeOf(Converter convert, uint32_t code)
{
    char none[4] = {};
    XDR xdrs;
    orv_xdrmem_create(&xdrs, none, sizeof none, XDR_DECODE);
    uint32_t size = 0;
    int processed = 1;
    EXPECT_EQ(convert(&xdrs, code, none, &size, &processed), 0);
    EXPECT_EQ(processed, 0);
    EXPECT_EQ(xdr_getpos(&xdrs), 0u);
    return size;
}

// A named code without a body: not converted in any mode, printed as the two banners alone.
inline void ExpectBodiless(Converter convert, int (*print)(uint32_t, const char*, orv_xdr_out_t),
                           uint32_t code, const std::string& family)
{
    SCOPED_TRACE(code);
    alignas(8) char room[64] = {};
    for (enum xdr_op op : {XDR_ENCODE, XDR_DECODE, XDR_FREE}) {
        XDR xdrs;
        orv_xdrmem_create(&xdrs, room, sizeof room, op);
        uint32_t size = 9;
        int processed = 1;
        EXPECT_EQ(convert(&xdrs, code, room, &size, &processed), 1);
        EXPECT_EQ(processed, 0);
        EXPECT_EQ(size, 9u);
        EXPECT_EQ(xdr_getpos(&xdrs), 0u);
    }
    familysweep::Lines().clear();
    EXPECT_EQ(print(code, room, familysweep::Out), 1);
    EXPECT_EQ(familysweep::Lines(), (std::vector<std::string>{"Debug start (Message in " + family + " subsystem) ****",
                                                              "Debug end (Message in " + family + " subsystem) ****"}));
}

// Encodes record as the body of code through the family's converter, which must code it.
inline Bytes EncodeBody(Converter convert, uint32_t code, void* record)
{
    std::vector<char> wire(65536);
    XDR xdrs;
    orv_xdrmem_create(&xdrs, wire.data(), static_cast<u_int>(wire.size()), XDR_ENCODE);
    uint32_t size = 0;
    int processed = 0;
    EXPECT_EQ(convert(&xdrs, code, static_cast<char*>(record), &size, &processed), 1);
    EXPECT_EQ(processed, 1);
    return Bytes(wire.begin(), wire.begin() + xdr_getpos(&xdrs));
}

// The family's record of that name, or NULL.
inline const orv_xdr_record_t* RecordNamed(const orv_xdr_layout_t& family, const std::string& name)
{
    for (uint32_t i = 0; i < family.recordCount; ++i)
        if (name == family.records[i]->name)
            return family.records[i];
    return nullptr;
}

}  // namespace bodycodec
