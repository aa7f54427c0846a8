#include "xdr/xdr_orv.h"

#include <cstdlib>
#include <cstring>

namespace {

// Element codecs receive this as their (ignored) third argument, as the platform's do.
constexpr u_int kLastUnsigned = 0xFFFFFFFFu;
// Every XDR item takes at least one 4-byte unit on the wire.
constexpr u_int kUnit = 4;

size_t Pad4(size_t n)
{
    return (n + 3) & ~static_cast<size_t>(3);
}

// The composites are handed the address of a typed pointer (T**) as char**. Reading and writing
// it through memcpy keeps that access well defined whatever T is.
char* LoadPtr(char* const* pp)
{
    void* value;
    std::memcpy(&value, pp, sizeof value);
    return static_cast<char*>(value);
}

void StorePtr(char** pp, void* value)
{
    std::memcpy(pp, &value, sizeof value);
}

bool_t SizingAdd(XDR* xdrs, size_t bytes)
{
    // Integer arithmetic, so that a sizing stream over a NULL base still counts.
    xdrs->x_private = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(xdrs->x_private) + bytes);
    return TRUE;
}

// How many bytes a memory stream still holds. A length or count read from the wire must fit in
// them before anything is allocated for it, so that a peer cannot make us allocate gigabytes with
// one word. Other kinds of stream give no such figure (false).
bool MemoryBytesLeft(const XDR* xdrs, u_int* left)
{
    // The platform picks one of two operation tables for a memory stream by the alignment of
    // its buffer; two probe streams reveal both.
    alignas(8) char probe[8] = {};
    XDR aligned{};
    XDR unaligned{};
    xdrmem_create(&aligned, probe, kUnit, XDR_DECODE);
    xdrmem_create(&unaligned, probe + 1, kUnit, XDR_DECODE);
    if (xdrs->x_ops != aligned.x_ops && xdrs->x_ops != unaligned.x_ops)
        return false;
    *left = xdrs->x_handy;
    return true;
}

// True when a memory stream holds fewer than `bytes` bytes.
bool ExceedsStream(const XDR* xdrs, uint64_t bytes)
{
    u_int left = 0;
    return MemoryBytesLeft(xdrs, &left) && bytes > left;
}

template <typename T>
bool_t Scalar(XDR* xdrs, T* value, bool_t (*platform)(XDR*, T*), size_t wireBytes)
{
    if (orv_xdr_is_sizing(xdrs))
        return SizingAdd(xdrs, wireBytes);
    return platform(xdrs, value);
}

// One 32-bit unit through a platform routine of exactly that width, whatever the host's long.
template <typename Wire, typename Host>
bool_t Word32(XDR* xdrs, Host* value, bool_t (*platform)(XDR*, Wire*))
{
    if (orv_xdr_is_sizing(xdrs))
        return SizingAdd(xdrs, kUnit);
    Wire wire;
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        wire = static_cast<Wire>(*value);
        return platform(xdrs, &wire);
    case XDR_DECODE:
        if (!platform(xdrs, &wire))
            return FALSE;
        *value = static_cast<Host>(wire);
        return TRUE;
    default:
        return TRUE;
    }
}

}  // namespace

void orv_xdrmem_create(XDR* xdrs, char* addr, u_int size, enum xdr_op op)
{
    *xdrs = XDR{};
    xdrmem_create(xdrs, addr, size, op);
    // x_public == x_base marks a sizing stream; a NULL buffer would make NULL == NULL, so such a
    // stream gets a marker that can never equal its base.
    xdrs->x_public = addr != nullptr ? nullptr : reinterpret_cast<char*>(xdrs);
}

void orv_xdr_sizing_create(XDR* xdrs, char* base)
{
    *xdrs = XDR{};
    // No room at all: should a platform routine ever be reached on this stream, it fails instead
    // of writing into the caller's buffer.
    xdrmem_create(xdrs, base, 0, XDR_ENCODE);
    xdrs->x_base = base;
    xdrs->x_public = base;
    xdrs->x_private = base;
}

size_t orv_xdr_sizing_count(const XDR* xdrs)
{
    return reinterpret_cast<uintptr_t>(xdrs->x_private) - reinterpret_cast<uintptr_t>(xdrs->x_base);
}

bool orv_xdr_is_sizing(const XDR* xdrs)
{
    return xdrs->x_op == XDR_ENCODE && xdrs->x_base == xdrs->x_public;
}

bool_t xdr_bool_orv(XDR* xdrs, bool_t* bp)
{
    return Scalar(xdrs, bp, xdr_bool, kUnit);
}

bool_t xdr_char_orv(XDR* xdrs, char* cp)
{
    return Scalar(xdrs, cp, xdr_char, kUnit);
}

bool_t xdr_u_char_orv(XDR* xdrs, u_char* cp)
{
    return Scalar(xdrs, cp, xdr_u_char, kUnit);
}

bool_t xdr_short_orv(XDR* xdrs, short* sp)
{
    return Scalar(xdrs, sp, xdr_short, kUnit);
}

bool_t xdr_u_short_orv(XDR* xdrs, u_short* sp)
{
    return Scalar(xdrs, sp, xdr_u_short, kUnit);
}

bool_t xdr_enum_orv(XDR* xdrs, enum_t* ep)
{
    return Scalar(xdrs, ep, xdr_enum, kUnit);
}

bool_t xdr_int_orv(XDR* xdrs, int* ip)
{
    return Scalar(xdrs, ip, xdr_int, kUnit);
}

bool_t xdr_u_int_orv(XDR* xdrs, u_int* up)
{
    return Scalar(xdrs, up, xdr_u_int, kUnit);
}

bool_t xdr_long_orv(XDR* xdrs, int32_t* lp)
{
    return Word32<int>(xdrs, lp, xdr_int);
}

bool_t xdr_u_long_orv(XDR* xdrs, uint32_t* ulp)
{
    return Word32<u_int>(xdrs, ulp, xdr_u_int);
}

bool_t xdr_float_orv(XDR* xdrs, float* fp)
{
    return Scalar(xdrs, fp, xdr_float, kUnit);
}

bool_t xdr_double_orv(XDR* xdrs, double* dp)
{
    return Scalar(xdrs, dp, xdr_double, 2 * kUnit);
}

bool_t xdr_u_longlong_t_orv(XDR* xdrs, uint64_t* ullp)
{
    if (orv_xdr_is_sizing(xdrs))
        return SizingAdd(xdrs, 2 * kUnit);
    u_int high;
    u_int low;
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        high = static_cast<u_int>(*ullp >> 32);
        low = static_cast<u_int>(*ullp);
        return xdr_u_int(xdrs, &high) && xdr_u_int(xdrs, &low);
    case XDR_DECODE:
        if (!xdr_u_int(xdrs, &high) || !xdr_u_int(xdrs, &low))
            return FALSE;
        *ullp = (static_cast<uint64_t>(high) << 32) | low;
        return TRUE;
    case XDR_FREE:
        return TRUE;
    }
    return FALSE;
}

bool_t xdr_longlong_t_orv(XDR* xdrs, int64_t* llp)
{
    // The same bytes as the unsigned form; a signed object may be reached through its unsigned
    // type.
    return xdr_u_longlong_t_orv(xdrs, reinterpret_cast<uint64_t*>(llp));
}

bool_t xdr_hyper_orv(XDR* xdrs, int64_t* hp)
{
    return xdr_longlong_t_orv(xdrs, hp);
}

namespace {

// The string codec of both primitives. An unbounded string decoded into a NULL pointer is
// allocated whatever its length; a bounded one (boundAlways) is refused above maxsize there too,
// before anything is allocated.
bool_t StringCodec(XDR* xdrs, char** cpp, u_int maxsize, bool boundAlways)
{
    char* sp = LoadPtr(cpp);
    if (orv_xdr_is_sizing(xdrs))
        return SizingAdd(xdrs, sp == nullptr ? kUnit : kUnit + Pad4(std::strlen(sp)));

    u_int size = 0;
    switch (xdrs->x_op) {
    case XDR_ENCODE: {
        if (sp == nullptr) {
            size = kLastUnsigned;
            return xdr_u_int(xdrs, &size);
        }
        size_t length = std::strlen(sp);
        // 0xFFFFFFFF is the absent string; nothing that long can be sent.
        if (length >= kLastUnsigned)
            return FALSE;
        size = static_cast<u_int>(length);
        if (!xdr_u_int(xdrs, &size))
            return FALSE;
        if (size > maxsize)
            return FALSE;
        return xdr_opaque(xdrs, sp, size);
    }
    case XDR_DECODE:
        if (!xdr_u_int(xdrs, &size))
            return FALSE;
        if (size == kLastUnsigned)
            return TRUE;
        if (boundAlways && size > maxsize)
            return FALSE;
        if (sp == nullptr) {
            if (ExceedsStream(xdrs, size))
                return FALSE;
            sp = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
            if (sp == nullptr)
                return FALSE;
            StorePtr(cpp, sp);
        } else if (size > maxsize) {
            return FALSE;
        }
        sp[size] = '\0';
        return xdr_opaque(xdrs, sp, size);
    case XDR_FREE:
        // Released whatever its length: a string decoded into a NULL pointer may be longer than
        // the maximum, and keeping it would leak it.
        if (sp != nullptr) {
            std::free(sp);
            StorePtr(cpp, nullptr);
        }
        return TRUE;
    }
    return FALSE;
}

}  // namespace

bool_t xdr_string_orv(XDR* xdrs, char** cpp, u_int maxsize)
{
    return StringCodec(xdrs, cpp, maxsize, false);
}

bool_t xdr_string_bounded_orv(XDR* xdrs, char** cpp, u_int maxsize)
{
    return StringCodec(xdrs, cpp, maxsize, true);
}

bool_t xdr_opaque_orv(XDR* xdrs, char* cp, u_int cnt)
{
    if (orv_xdr_is_sizing(xdrs))
        return SizingAdd(xdrs, Pad4(cnt));
    return xdr_opaque(xdrs, cp, cnt);
}

bool_t xdr_bytes_orv(XDR* xdrs, char** cpp, u_int* sizep, u_int maxsize)
{
    char* sp = LoadPtr(cpp);
    if (orv_xdr_is_sizing(xdrs))
        return SizingAdd(xdrs, kUnit + Pad4(*sizep));
    if (!xdr_u_int(xdrs, sizep))
        return FALSE;
    u_int size = *sizep;
    if (size > maxsize && xdrs->x_op != XDR_FREE)
        return FALSE;

    switch (xdrs->x_op) {
    case XDR_DECODE:
        if (size == 0)
            return TRUE;
        if (sp == nullptr) {
            if (ExceedsStream(xdrs, size))
                return FALSE;
            sp = static_cast<char*>(std::malloc(size));
            if (sp == nullptr)
                return FALSE;
            StorePtr(cpp, sp);
        }
        return xdr_opaque(xdrs, sp, size);
    case XDR_ENCODE:
        if (size == 0)
            return TRUE;
        if (sp == nullptr)
            return FALSE;
        return xdr_opaque(xdrs, sp, size);
    case XDR_FREE:
        if (sp != nullptr) {
            std::free(sp);
            StorePtr(cpp, nullptr);
        }
        return TRUE;
    }
    return FALSE;
}

bool_t xdr_array_orv(XDR* xdrs, char** addrp, u_int* sizep, u_int maxsize, u_int elsize,
                     orv_xdrproc_t elproc)
{
    char* target = LoadPtr(addrp);
    if (orv_xdr_is_sizing(xdrs)) {
        SizingAdd(xdrs, kUnit);
        // A NULL array with a count cannot be encoded either; the encode pass reports it.
        for (u_int i = 0; target != nullptr && i < *sizep; ++i)
            elproc(xdrs, target + static_cast<size_t>(i) * elsize, kLastUnsigned);
        return TRUE;
    }
    if (!xdr_u_int(xdrs, sizep))
        return FALSE;
    u_int count = *sizep;
    if (count > maxsize && xdrs->x_op != XDR_FREE)
        return FALSE;

    if (target == nullptr) {
        switch (xdrs->x_op) {
        case XDR_DECODE:
            if (count == 0)
                return TRUE;
            if (ExceedsStream(xdrs, static_cast<uint64_t>(count) * kUnit))
                return FALSE;
            if (elsize != 0 && count > SIZE_MAX / elsize)
                return FALSE;
            target = static_cast<char*>(std::calloc(count, elsize));
            if (target == nullptr)
                return FALSE;
            StorePtr(addrp, target);
            break;
        case XDR_FREE:
            return TRUE;
        case XDR_ENCODE:
            return count == 0;
        default:
            return FALSE;
        }
    }

    bool_t status = TRUE;
    for (u_int i = 0; i < count; ++i) {
        if (elproc(xdrs, target + static_cast<size_t>(i) * elsize, kLastUnsigned))
            continue;
        status = FALSE;
        // The free pass goes on, so that one bad element does not leak the others.
        if (xdrs->x_op != XDR_FREE)
            break;
    }
    if (xdrs->x_op == XDR_FREE) {
        std::free(target);
        StorePtr(addrp, nullptr);
    }
    return status;
}

bool_t xdr_vector_orv(XDR* xdrs, char* basep, u_int nelem, u_int elemsize, orv_xdrproc_t elproc)
{
    bool sizing = orv_xdr_is_sizing(xdrs);
    bool_t status = TRUE;
    for (u_int i = 0; i < nelem; ++i) {
        if (elproc(xdrs, basep + static_cast<size_t>(i) * elemsize, kLastUnsigned) || sizing)
            continue;
        status = FALSE;
        if (xdrs->x_op != XDR_FREE)
            break;
    }
    return status;
}

bool_t xdr_reference_orv(XDR* xdrs, char** pp, u_int size, orv_xdrproc_t proc)
{
    char* loc = LoadPtr(pp);
    if (orv_xdr_is_sizing(xdrs)) {
        if (loc != nullptr)
            proc(xdrs, loc, kLastUnsigned);
        return TRUE;
    }
    if (loc == nullptr) {
        switch (xdrs->x_op) {
        case XDR_FREE:
            return TRUE;
        case XDR_DECODE:
            loc = static_cast<char*>(std::calloc(1, size));
            if (loc == nullptr)
                return FALSE;
            StorePtr(pp, loc);
            break;
        default:
            return FALSE;
        }
    }
    bool_t status = proc(xdrs, loc, kLastUnsigned);
    if (xdrs->x_op == XDR_FREE) {
        std::free(loc);
        StorePtr(pp, nullptr);
    }
    return status;
}

bool_t xdr_pointer_orv(XDR* xdrs, char** objpp, u_int objsize, orv_xdrproc_t proc)
{
    char* obj = LoadPtr(objpp);
    if (orv_xdr_is_sizing(xdrs)) {
        SizingAdd(xdrs, kUnit);
        if (obj != nullptr)
            proc(xdrs, obj, kLastUnsigned);
        return TRUE;
    }
    bool_t present = obj != nullptr;
    if (!xdr_bool(xdrs, &present))
        return FALSE;
    if (!present) {
        StorePtr(objpp, nullptr);
        return TRUE;
    }
    return xdr_reference_orv(xdrs, objpp, objsize, proc);
}
