#pragma once
// Debug printers of the XDR primitives: each turns one host value into indented text lines and
// hands every line to the caller's callback. The generated printers of the message types are
// built from them.
//
// Every printer takes the callback, a pointer to the value, the extra arguments of its codec, the
// field name and the level, and returns 1. A line is formatted into 1024 bytes (a longer line is
// cut to 1023 characters) and starts with `level` tabs, at most 20. Nothing else is written and
// nothing is kept. There is no printer for double or for a reference.
#include <cstdint>

#include <rpc/xdr.h>

// Receives one NUL-terminated line; the line is valid only during the call.
typedef void (*orv_xdr_out_t)(const char* line);
// Printer of one element or pointee handed to the array, vector and pointer printers.
typedef int (*orv_xdrdbgproc_t)(orv_xdr_out_t out, const void* elem, const char* name,
                                unsigned int level);

// "name=value" in signed decimal.
int xdr_long_dbg(orv_xdr_out_t out, const int32_t* value, const char* name, unsigned int level);
int xdr_int_dbg(orv_xdr_out_t out, const int* value, const char* name, unsigned int level);
int xdr_enum_dbg(orv_xdr_out_t out, const enum_t* value, const char* name, unsigned int level);
int xdr_bool_dbg(orv_xdr_out_t out, const bool_t* value, const char* name, unsigned int level);
int xdr_short_dbg(orv_xdr_out_t out, const short* value, const char* name, unsigned int level);
int xdr_longlong_t_dbg(orv_xdr_out_t out, const int64_t* value, const char* name,
                       unsigned int level);
int xdr_hyper_dbg(orv_xdr_out_t out, const int64_t* value, const char* name, unsigned int level);
// "name=value" in unsigned decimal.
int xdr_u_long_dbg(orv_xdr_out_t out, const uint32_t* value, const char* name, unsigned int level);
int xdr_u_int_dbg(orv_xdr_out_t out, const u_int* value, const char* name, unsigned int level);
int xdr_u_short_dbg(orv_xdr_out_t out, const u_short* value, const char* name, unsigned int level);
int xdr_u_longlong_t_dbg(orv_xdr_out_t out, const uint64_t* value, const char* name,
                         unsigned int level);
int xdr_u_hyper_dbg(orv_xdr_out_t out, const uint64_t* value, const char* name,
                    unsigned int level);
// "name=value" with "%f".
int xdr_float_dbg(orv_xdr_out_t out, const float* value, const char* name, unsigned int level);
// "name=c": the character itself (a NUL ends the line after '=').
int xdr_char_dbg(orv_xdr_out_t out, const char* value, const char* name, unsigned int level);
int xdr_u_char_dbg(orv_xdr_out_t out, const u_char* value, const char* name, unsigned int level);
// "name=text"; an absent string prints "(null)". maxsize is not used.
int xdr_string_dbg(orv_xdr_out_t out, char* const* value, u_int maxsize, const char* name,
                   unsigned int level);
// Hex dump: a "name Total bytes: N" line, then one line per 32 bytes with the offsets, the bytes
// in hex and the printable characters.
int xdr_opaque_dbg(orv_xdr_out_t out, const char* data, u_int count, const char* name,
                   unsigned int level);
// Hex dump of a counted block's *length bytes.
int xdr_bytes_dbg(orv_xdr_out_t out, char* const* data, const u_int* length, const char* name,
                  unsigned int level);
// No line of their own: element i is printed by elprint under "name[i]" at the same level. The
// array reads *count before every element.
int xdr_array_dbg(orv_xdr_out_t out, char* const* elements, const u_int* count, u_int maxsize,
                  u_int elsize, orv_xdrdbgproc_t elprint, const char* name, unsigned int level);
int xdr_vector_dbg(orv_xdr_out_t out, const char* elements, u_int count, u_int elsize,
                   orv_xdrdbgproc_t elprint, const char* name, unsigned int level);
// "name Pointer value: %p", then the pointee under the same name and level when present.
int xdr_pointer_dbg(orv_xdr_out_t out, char* const* object, u_int objsize, orv_xdrdbgproc_t print,
                    const char* name, unsigned int level);

// The frame of a record printer: "Debug <name> start==>" and "<==Debug <name> end" at level.
void orv_xdr_dbg_start(orv_xdr_out_t out, const char* name, unsigned int level);
void orv_xdr_dbg_end(orv_xdr_out_t out, const char* name, unsigned int level);
// "name=<hidden>": a secret field (a password) printed without its value.
int orv_xdr_hidden_dbg(orv_xdr_out_t out, const char* name, unsigned int level);
