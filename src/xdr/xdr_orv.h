#pragma once
// The XDR primitives every generated codec is built from. Each xdr_<type>_orv takes the same
// arguments as the platform routine xdr_<type> and returns 1 on success, 0 on failure. Beside the
// platform's behaviour they add:
//
//  - a sizing pass: an XDR_ENCODE stream whose x_public equals x_base writes nothing; every
//    primitive adds the bytes it would write to the byte cursor x_private and returns 1
//    (see orv_xdr_sizing_create);
//  - an absent string: a NULL char* travels as the length word 0xFFFFFFFF alone and decodes back
//    to NULL.
//
// Decoding allocates strings, counted blocks, counted arrays and optional data with malloc/calloc
// when the destination pointer is NULL; the XDR_FREE pass of the same codec releases them and
// sets each pointer back to NULL. Nothing here keeps state, so every function may run on any
// thread as long as no two calls share a stream.
//
// The `long` and `u_long` of the message types are 32 bits wide on every platform: the long
// primitives take int32_t*/uint32_t* and always move 4 bytes.
#include <cstddef>
#include <cstdint>

#include <rpc/xdr.h>

// Element and pointee codec handed to the composite primitives. The third argument is always
// 0xFFFFFFFF and is ignored; it is kept so that the element codecs have the platform's shape.
typedef bool_t (*orv_xdrproc_t)(XDR* xdrs, void* elem, u_int unused);

// No maximum: the bound generated codecs pass for unbounded strings, blocks and arrays.
constexpr u_int ORV_XDR_NOLIMIT = 0xFFFFFFFFu;

// Memory stream over addr[0..size) for op. Unlike xdrmem_create alone it also sets x_public, so
// the stream can never be mistaken for a sizing stream. Every memory stream of the system is made
// here (or value-initialised before xdrmem_create).
void orv_xdrmem_create(XDR* xdrs, char* addr, u_int size, enum xdr_op op);

// Sizing stream: an encode stream that writes nothing and only counts, starting at base (the
// start of the output buffer the real pass will use; it is never written). The count is read with
// orv_xdr_sizing_count. A platform routine reached by mistake on this stream fails instead of
// writing, since the stream has no room.
void orv_xdr_sizing_create(XDR* xdrs, char* base);
// Bytes counted so far on a sizing stream (x_private minus x_base).
size_t orv_xdr_sizing_count(const XDR* xdrs);
// True when the stream is in the sizing pass.
bool orv_xdr_is_sizing(const XDR* xdrs);

// Scalars: one 4-byte unit each (8 for double and the 64-bit types, high word first).
bool_t xdr_bool_orv(XDR* xdrs, bool_t* bp);
bool_t xdr_char_orv(XDR* xdrs, char* cp);
bool_t xdr_u_char_orv(XDR* xdrs, u_char* cp);
bool_t xdr_short_orv(XDR* xdrs, short* sp);
bool_t xdr_u_short_orv(XDR* xdrs, u_short* sp);
bool_t xdr_enum_orv(XDR* xdrs, enum_t* ep);
bool_t xdr_int_orv(XDR* xdrs, int* ip);
bool_t xdr_u_int_orv(XDR* xdrs, u_int* up);
bool_t xdr_long_orv(XDR* xdrs, int32_t* lp);
bool_t xdr_u_long_orv(XDR* xdrs, uint32_t* ulp);
bool_t xdr_float_orv(XDR* xdrs, float* fp);
bool_t xdr_double_orv(XDR* xdrs, double* dp);
bool_t xdr_u_longlong_t_orv(XDR* xdrs, uint64_t* ullp);
bool_t xdr_longlong_t_orv(XDR* xdrs, int64_t* llp);
bool_t xdr_hyper_orv(XDR* xdrs, int64_t* hp);

// String: length word, bytes, zero padding to 4; NULL is the word 0xFFFFFFFF alone. Encoding a
// string longer than maxsize fails after the length word. Decoding into a NULL pointer allocates
// length + 1 bytes (no maximum applies, but the length must fit in what the stream still holds);
// decoding into an existing buffer (which must hold maxsize + 1 bytes) fails above maxsize.
// Decoding 0xFFFFFFFF leaves the destination as it was. Freeing always releases.
bool_t xdr_string_orv(XDR* xdrs, char** cpp, u_int maxsize);
// Bounded string: as xdr_string_orv, but a length above maxsize is refused on decode whatever the
// destination, a NULL pointer included, before anything is allocated. The codec of `string x<N>`.
bool_t xdr_string_bounded_orv(XDR* xdrs, char** cpp, u_int maxsize);
// Fixed opaque data: cnt bytes in place, zero padding to 4.
bool_t xdr_opaque_orv(XDR* xdrs, char* cp, u_int cnt);
// Counted block: length word (*sizep), bytes, padding. Decoding into a NULL pointer allocates
// the length (nothing for 0). Fails above maxsize on encode and decode.
bool_t xdr_bytes_orv(XDR* xdrs, char** cpp, u_int* sizep, u_int maxsize);
// Counted array: count word (*sizep), then every element through elproc at elsize strides.
// Decoding into a NULL pointer allocates a zero-filled array (nothing for 0). Freeing frees every
// element, then the array. Fails above maxsize on encode and decode.
bool_t xdr_array_orv(XDR* xdrs, char** addrp, u_int* sizep, u_int maxsize, u_int elsize,
                     orv_xdrproc_t elproc);
// Counted array whose elements own no memory (records of scalars and fixed data only): as
// xdr_array_orv, but the free pass releases the array alone without visiting its elements.
bool_t xdr_array_flat_orv(XDR* xdrs, char** addrp, u_int* sizep, u_int maxsize, u_int elsize,
                          orv_xdrproc_t elproc);
// Fixed array of nelem elements in place, no count word.
bool_t xdr_vector_orv(XDR* xdrs, char* basep, u_int nelem, u_int elemsize, orv_xdrproc_t elproc);

// Element type of an array of a primitive: the host type and the bytes of each on the wire.
enum orv_xdr_scalar_e : uint8_t {
    ORV_SCALAR_INT,      // int, long, enum_t: int32_t, 4 bytes
    ORV_SCALAR_U_INT,    // unsigned int, unsigned long: uint32_t, 4 bytes
    ORV_SCALAR_SHORT,    // int16_t, 4 bytes (sign-extended)
    ORV_SCALAR_U_SHORT,  // uint16_t, 4 bytes
    ORV_SCALAR_CHAR,     // char, 4 bytes (sign-extended)
    ORV_SCALAR_U_CHAR,   // u_char, 4 bytes
    ORV_SCALAR_BOOL,     // bool_t, 4 bytes: 1 or 0 out, any non-zero in is 1
    ORV_SCALAR_FLOAT,    // float, 4 bytes
    ORV_SCALAR_DOUBLE,   // double, 8 bytes
    ORV_SCALAR_HYPER,    // int64_t or uint64_t, 8 bytes, high word first
};

// Counted array of a primitive: the same bytes, limits and failures as xdr_array_orv with the
// primitive's codec, but where the stream lends its buffer the whole run of elements is read or
// written in one pass over it, and the free pass releases the array without visiting elements.
// A count whose elements the rest of a memory stream cannot hold is refused before anything is
// allocated, at the elements' own width (8 bytes for double and the 64-bit types).
bool_t xdr_array_scalar_orv(XDR* xdrs, char** addrp, u_int* sizep, u_int maxsize,
                            orv_xdr_scalar_e kind);
// Fixed array of nelem primitives in place: as xdr_vector_orv with the primitive's codec, in one
// pass where the stream lends its buffer; the free pass does nothing.
bool_t xdr_vector_scalar_orv(XDR* xdrs, char* basep, u_int nelem, orv_xdr_scalar_e kind);
// Pointer to a value that is always present: the pointee alone on the wire. Decoding into a NULL
// pointer allocates a zero-filled pointee; freeing releases it.
bool_t xdr_reference_orv(XDR* xdrs, char** pp, u_int size, orv_xdrproc_t proc);
// Optional value: presence word (1 or 0), then the pointee when present. Decoding 0 sets the
// pointer to NULL.
bool_t xdr_pointer_orv(XDR* xdrs, char** objpp, u_int objsize, orv_xdrproc_t proc);
