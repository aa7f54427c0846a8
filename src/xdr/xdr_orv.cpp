#include "xdr/xdr_orv.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace {

// Element codecs receive this as their (ignored) third argument, as the platform's do.
constexpr u_int kLastUnsigned = 0xFFFFFFFFu;
// Every XDR item takes at least one 4-byte unit on the wire.
constexpr u_int kUnit = 4;

size_t Pad4(size_t n)
{
    return (n + 3) & ~static_cast<size_t>(3);
}

// Padded length of a count from the wire, in a width that cannot wrap on a 32-bit host.
uint64_t Pad4Wide(uint64_t n)
{
    return (n + 3) & ~static_cast<uint64_t>(3);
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

// The two operation tables of the platform's memory streams: it picks one by the alignment of
// the buffer. Two probe streams reveal both, once per process.
struct MemoryOps {
    const void* aligned;
    const void* unaligned;
};

MemoryOps ProbeMemoryOps()
{
    alignas(8) char probe[8] = {};
    XDR aligned{};
    XDR unaligned{};
    xdrmem_create(&aligned, probe, kUnit, XDR_DECODE);
    xdrmem_create(&unaligned, probe + 1, kUnit, XDR_DECODE);
    return {aligned.x_ops, unaligned.x_ops};
}

// How many bytes a memory stream still holds. A length or count read from the wire must fit in
// them before anything is allocated for it, so that a peer cannot make us allocate gigabytes with
// one word. Other kinds of stream give no such figure (false).
bool MemoryBytesLeft(const XDR* xdrs, u_int* left)
{
    static const MemoryOps ops = ProbeMemoryOps();
    if (xdrs->x_ops != ops.aligned && xdrs->x_ops != ops.unaligned)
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

// The next `bytes` bytes of the stream's own buffer, consumed (on decode) or reserved (on
// encode), when the stream lends them; NULL otherwise (too few left, an unaligned memory stream,
// a stream without a buffer), and then nothing was consumed and the caller goes the long way.
unsigned char* Lend(XDR* xdrs, uint64_t bytes)
{
    // A stream of the caller's own making may have no inline operation at all.
    if (bytes > UINT32_MAX || xdrs->x_ops->x_inline == nullptr)
        return nullptr;
    return reinterpret_cast<unsigned char*>(XDR_INLINE(xdrs, static_cast<u_int>(bytes)));
}

// Big-endian units in a lent buffer, byte by byte so that neither the host's byte order nor the
// buffer's alignment matters.
uint32_t Load32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

void Store32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

uint64_t Load64(const unsigned char* p)
{
    return static_cast<uint64_t>(Load32(p)) << 32 | Load32(p + kUnit);
}

void Store64(unsigned char* p, uint64_t v)
{
    Store32(p, static_cast<uint32_t>(v >> 32));
    Store32(p + kUnit, static_cast<uint32_t>(v));
}

// cnt bytes and their zero padding into a lent buffer. The last unit is zeroed first and the
// bytes copied over it, cheaper than a separate fill of at most three bytes.
void PutPadded(unsigned char* buf, const char* cp, u_int cnt)
{
    if (cnt == 0)
        return;
    Store32(buf + Pad4Wide(cnt) - kUnit, 0);
    std::memcpy(buf, cp, cnt);
}

// cnt bytes and their zero padding, as xdr_opaque moves them, in one step where the stream lends
// its buffer.
bool_t MoveOpaque(XDR* xdrs, char* cp, u_int cnt)
{
    if (xdrs->x_op == XDR_ENCODE || xdrs->x_op == XDR_DECODE) {
        uint64_t padded = Pad4Wide(cnt);
        unsigned char* buf = Lend(xdrs, padded);
        if (buf != nullptr) {
            if (xdrs->x_op == XDR_ENCODE)
                PutPadded(buf, cp, cnt);
            else if (cnt != 0)
                std::memcpy(cp, buf, cnt);
            return TRUE;
        }
    }
    return xdr_opaque(xdrs, cp, cnt);
}

// The primitives: host type, wire unit, the conversions between them (exactly those of the
// platform's routine for one value) and that routine, for streams that lend no buffer. The long
// and u_long of the message types are the 32-bit int and u_int here.
// An integer on one 32-bit unit: sign- or zero-extended by its own signedness on the way out, as
// the platform's routine widens it, and cut to its width on the way in.
template <typename H, bool_t (*P)(XDR*, H*)>
struct IntegerKind {
    using Host = H;
    using Wire = uint32_t;
    using Widened = std::conditional_t<std::is_signed<H>::value, int32_t, uint32_t>;
    static Wire Put(Host v) { return static_cast<Wire>(static_cast<Widened>(v)); }
    static Host Get(Wire w) { return static_cast<Host>(w); }
    static bool_t Platform(XDR* x, Host* v) { return P(x, v); }
};
using IntKind = IntegerKind<int, xdr_int>;
using UIntKind = IntegerKind<u_int, xdr_u_int>;
using ShortKind = IntegerKind<short, xdr_short>;
using UShortKind = IntegerKind<u_short, xdr_u_short>;
using CharKind = IntegerKind<char, xdr_char>;
using UCharKind = IntegerKind<u_char, xdr_u_char>;

struct BoolKind {
    using Host = bool_t;
    using Wire = uint32_t;
    static Wire Put(Host v) { return v != 0 ? 1 : 0; }
    static Host Get(Wire w) { return w != 0 ? TRUE : FALSE; }
    static bool_t Platform(XDR* x, Host* v) { return xdr_bool(x, v); }
};
// A floating-point value travels as its bits.
template <typename H, typename W, bool_t (*P)(XDR*, H*)>
struct FloatingKind {
    static_assert(sizeof(H) == sizeof(W), "a floating-point value fills its wire units");
    using Host = H;
    using Wire = W;
    static Wire Put(Host v)
    {
        Wire w;
        std::memcpy(&w, &v, sizeof w);
        return w;
    }
    static Host Get(Wire w)
    {
        Host v;
        std::memcpy(&v, &w, sizeof v);
        return v;
    }
    static bool_t Platform(XDR* x, Host* v) { return P(x, v); }
};
using FloatKind = FloatingKind<float, uint32_t, xdr_float>;
using DoubleKind = FloatingKind<double, uint64_t, xdr_double>;

struct HyperKind {
    // int64_t elements are read and written through their unsigned type.
    using Host = uint64_t;
    using Wire = uint64_t;
    static Wire Put(Host v) { return v; }
    static Host Get(Wire w) { return w; }
    static bool_t Platform(XDR* x, Host* v)
    {
        u_int high;
        u_int low;
        switch (x->x_op) {
        case XDR_ENCODE:
            high = static_cast<u_int>(*v >> 32);
            low = static_cast<u_int>(*v);
            return xdr_u_int(x, &high) && xdr_u_int(x, &low);
        case XDR_DECODE:
            if (!xdr_u_int(x, &high) || !xdr_u_int(x, &low))
                return FALSE;
            *v = (static_cast<uint64_t>(high) << 32) | low;
            return TRUE;
        case XDR_FREE:
            return TRUE;
        }
        return FALSE;
    }
};

void StoreWire(unsigned char* p, uint32_t v)
{
    Store32(p, v);
}

void StoreWire(unsigned char* p, uint64_t v)
{
    Store64(p, v);
}

template <typename Wire>
Wire LoadWire(const unsigned char* p);

template <>
uint32_t LoadWire<uint32_t>(const unsigned char* p)
{
    return Load32(p);
}

template <>
uint64_t LoadWire<uint64_t>(const unsigned char* p)
{
    return Load64(p);
}

// One value: from or into the lent buffer where the stream has one, else through the platform's
// routine.
template <typename K>
bool_t ScalarCodec(XDR* xdrs, typename K::Host* value)
{
    using Wire = typename K::Wire;
    if (orv_xdr_is_sizing(xdrs))
        return SizingAdd(xdrs, sizeof(Wire));
    if (xdrs->x_op == XDR_ENCODE || xdrs->x_op == XDR_DECODE) {
        unsigned char* buf = Lend(xdrs, sizeof(Wire));
        if (buf != nullptr) {
            if (xdrs->x_op == XDR_DECODE)
                *value = K::Get(LoadWire<Wire>(buf));
            else
                StoreWire(buf, K::Put(*value));
            return TRUE;
        }
    }
    return K::Platform(xdrs, value);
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
    return ScalarCodec<BoolKind>(xdrs, bp);
}

bool_t xdr_char_orv(XDR* xdrs, char* cp)
{
    return ScalarCodec<CharKind>(xdrs, cp);
}

bool_t xdr_u_char_orv(XDR* xdrs, u_char* cp)
{
    return ScalarCodec<UCharKind>(xdrs, cp);
}

bool_t xdr_short_orv(XDR* xdrs, short* sp)
{
    return ScalarCodec<ShortKind>(xdrs, sp);
}

bool_t xdr_u_short_orv(XDR* xdrs, u_short* sp)
{
    return ScalarCodec<UShortKind>(xdrs, sp);
}

bool_t xdr_enum_orv(XDR* xdrs, enum_t* ep)
{
    return ScalarCodec<IntKind>(xdrs, ep);
}

bool_t xdr_int_orv(XDR* xdrs, int* ip)
{
    return ScalarCodec<IntKind>(xdrs, ip);
}

bool_t xdr_u_int_orv(XDR* xdrs, u_int* up)
{
    return ScalarCodec<UIntKind>(xdrs, up);
}

bool_t xdr_long_orv(XDR* xdrs, int32_t* lp)
{
    return ScalarCodec<IntKind>(xdrs, lp);
}

bool_t xdr_u_long_orv(XDR* xdrs, uint32_t* ulp)
{
    return ScalarCodec<UIntKind>(xdrs, ulp);
}

bool_t xdr_float_orv(XDR* xdrs, float* fp)
{
    return ScalarCodec<FloatKind>(xdrs, fp);
}

bool_t xdr_double_orv(XDR* xdrs, double* dp)
{
    return ScalarCodec<DoubleKind>(xdrs, dp);
}

bool_t xdr_u_longlong_t_orv(XDR* xdrs, uint64_t* ullp)
{
    return ScalarCodec<HyperKind>(xdrs, ullp);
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
        if (size <= maxsize) {
            // Length word, text and padding in one step where the stream lends its buffer.
            unsigned char* buf = Lend(xdrs, kUnit + Pad4Wide(size));
            if (buf != nullptr) {
                Store32(buf, size);
                PutPadded(buf + kUnit, sp, size);
                return TRUE;
            }
        }
        if (!xdr_u_int(xdrs, &size))
            return FALSE;
        if (size > maxsize)
            return FALSE;
        return xdr_opaque(xdrs, sp, size);
    }
    case XDR_DECODE:
        if (!xdr_u_int_orv(xdrs, &size))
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
        return MoveOpaque(xdrs, sp, size);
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
    return MoveOpaque(xdrs, cp, cnt);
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
        return MoveOpaque(xdrs, sp, size);
    case XDR_ENCODE:
        if (size == 0)
            return TRUE;
        if (sp == nullptr)
            return FALSE;
        return MoveOpaque(xdrs, sp, size);
    case XDR_FREE:
        if (sp != nullptr) {
            std::free(sp);
            StorePtr(cpp, nullptr);
        }
        return TRUE;
    }
    return FALSE;
}

namespace {

enum class Head { Fail, Done, Elements };

// The count word of a counted array and, on decode into a NULL pointer, its zero-filled
// allocation; wireMin is the fewest bytes one element takes on the wire. Done: nothing more to do
// (no array and no count that needs one); Elements: go on with the *count elements at *target.
Head ArrayHead(XDR* xdrs, char** addrp, u_int* sizep, u_int maxsize, u_int elsize, u_int wireMin,
               char** target, u_int* count)
{
    *target = LoadPtr(addrp);
    if (!xdr_u_int_orv(xdrs, sizep))
        return Head::Fail;
    *count = *sizep;
    if (*count > maxsize && xdrs->x_op != XDR_FREE)
        return Head::Fail;
    if (*target != nullptr)
        return Head::Elements;
    switch (xdrs->x_op) {
    case XDR_DECODE:
        if (*count == 0)
            return Head::Done;
        if (ExceedsStream(xdrs, static_cast<uint64_t>(*count) * wireMin))
            return Head::Fail;
        if (elsize != 0 && *count > SIZE_MAX / elsize)
            return Head::Fail;
        *target = static_cast<char*>(std::calloc(*count, elsize));
        if (*target == nullptr)
            return Head::Fail;
        StorePtr(addrp, *target);
        return Head::Elements;
    case XDR_FREE:
        return Head::Done;
    case XDR_ENCODE:
        return *count == 0 ? Head::Done : Head::Fail;
    default:
        return Head::Fail;
    }
}

// A counted array through its element codec. visitOnFree: the free pass runs the codec on every
// element before releasing the array (elements that own memory).
bool_t ArrayCodec(XDR* xdrs, char** addrp, u_int* sizep, u_int maxsize, u_int elsize,
                  orv_xdrproc_t elproc, bool visitOnFree)
{
    if (orv_xdr_is_sizing(xdrs)) {
        char* target = LoadPtr(addrp);
        SizingAdd(xdrs, kUnit);
        // A NULL array with a count cannot be encoded either; the encode pass reports it.
        for (u_int i = 0; target != nullptr && i < *sizep; ++i)
            elproc(xdrs, target + static_cast<size_t>(i) * elsize, kLastUnsigned);
        return TRUE;
    }
    char* target = nullptr;
    u_int count = 0;
    Head head = ArrayHead(xdrs, addrp, sizep, maxsize, elsize, kUnit, &target, &count);
    if (head != Head::Elements)
        return head == Head::Done;

    bool_t status = TRUE;
    bool visit = xdrs->x_op != XDR_FREE || visitOnFree;
    for (u_int i = 0; visit && i < count; ++i) {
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

// Encodes or decodes n values at base: in one loop over the stream's buffer where it lends the
// whole run, else one value at a time through the platform's routine (which then also finds the
// point where a short stream ends).
template <typename K>
bool_t ScalarRun(XDR* xdrs, char* base, u_int n)
{
    using Host = typename K::Host;
    using Wire = typename K::Wire;
    Host* values = reinterpret_cast<Host*>(base);
    unsigned char* buf = Lend(xdrs, static_cast<uint64_t>(n) * sizeof(Wire));
    if (buf != nullptr) {
        if (xdrs->x_op == XDR_DECODE) {
            for (u_int i = 0; i < n; ++i)
                values[i] = K::Get(LoadWire<Wire>(buf + static_cast<size_t>(i) * sizeof(Wire)));
        } else {
            for (u_int i = 0; i < n; ++i)
                StoreWire(buf + static_cast<size_t>(i) * sizeof(Wire), K::Put(values[i]));
        }
        return TRUE;
    }
    for (u_int i = 0; i < n; ++i) {
        if (!ScalarCodec<K>(xdrs, &values[i]))
            return FALSE;
    }
    return TRUE;
}

// Calls f with the primitive of kind (a value of its struct above); for an unknown kind, the
// value-initialised result (0, or FALSE).
template <typename F>
auto WithKind(orv_xdr_scalar_e kind, F&& f) -> decltype(f(IntKind{}))
{
    switch (kind) {
    case ORV_SCALAR_INT: return f(IntKind{});
    case ORV_SCALAR_U_INT: return f(UIntKind{});
    case ORV_SCALAR_SHORT: return f(ShortKind{});
    case ORV_SCALAR_U_SHORT: return f(UShortKind{});
    case ORV_SCALAR_CHAR: return f(CharKind{});
    case ORV_SCALAR_U_CHAR: return f(UCharKind{});
    case ORV_SCALAR_BOOL: return f(BoolKind{});
    case ORV_SCALAR_FLOAT: return f(FloatKind{});
    case ORV_SCALAR_DOUBLE: return f(DoubleKind{});
    case ORV_SCALAR_HYPER: return f(HyperKind{});
    }
    return {};
}

// Bytes of one element on the wire and in the host; both 0 for an unknown kind.
struct ScalarSize {
    u_int wire;
    u_int host;
};

ScalarSize SizeOf(orv_xdr_scalar_e kind)
{
    return WithKind(kind, [](auto k) {
        using K = decltype(k);
        return ScalarSize{sizeof(typename K::Wire), sizeof(typename K::Host)};
    });
}

bool_t ScalarRunOf(orv_xdr_scalar_e kind, XDR* xdrs, char* base, u_int n)
{
    return WithKind(kind, [&](auto k) { return ScalarRun<decltype(k)>(xdrs, base, n); });
}

}  // namespace

bool_t xdr_array_orv(XDR* xdrs, char** addrp, u_int* sizep, u_int maxsize, u_int elsize,
                     orv_xdrproc_t elproc)
{
    return ArrayCodec(xdrs, addrp, sizep, maxsize, elsize, elproc, true);
}

bool_t xdr_array_flat_orv(XDR* xdrs, char** addrp, u_int* sizep, u_int maxsize, u_int elsize,
                          orv_xdrproc_t elproc)
{
    return ArrayCodec(xdrs, addrp, sizep, maxsize, elsize, elproc, false);
}

bool_t xdr_array_scalar_orv(XDR* xdrs, char** addrp, u_int* sizep, u_int maxsize,
                            orv_xdr_scalar_e kind)
{
    ScalarSize size = SizeOf(kind);
    if (size.wire == 0)
        return FALSE;
    if (orv_xdr_is_sizing(xdrs)) {
        // As the element codecs would count: nothing for the elements of a NULL array.
        bool present = LoadPtr(addrp) != nullptr;
        return SizingAdd(xdrs, kUnit + (present ? static_cast<size_t>(*sizep) * size.wire : 0));
    }
    char* target = nullptr;
    u_int count = 0;
    Head head = ArrayHead(xdrs, addrp, sizep, maxsize, size.host, size.wire, &target, &count);
    if (head != Head::Elements)
        return head == Head::Done;
    if (xdrs->x_op == XDR_FREE) {
        std::free(target);
        StorePtr(addrp, nullptr);
        return TRUE;
    }
    return ScalarRunOf(kind, xdrs, target, count);
}

bool_t xdr_vector_scalar_orv(XDR* xdrs, char* basep, u_int nelem, orv_xdr_scalar_e kind)
{
    ScalarSize size = SizeOf(kind);
    if (size.wire == 0)
        return FALSE;
    if (orv_xdr_is_sizing(xdrs))
        return SizingAdd(xdrs, static_cast<size_t>(nelem) * size.wire);
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    return ScalarRunOf(kind, xdrs, basep, nelem);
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
