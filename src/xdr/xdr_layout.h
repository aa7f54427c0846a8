#pragma once
// The shape of a message family's host records and code table as data, written by tools/xdrgen
// into <Family>_layout.cpp for tests (orv_xdr_family_layout). A test walks it to fill, encode,
// decode, print and free every record of a family without knowing the family; the product never
// links a layout.
#include <cstddef>
#include <cstdint>

#include "xdr/xdr_dbg.h"
#include "xdr/xdr_orv.h"

// What one value is: a primitive, a string, opaque data or a record.
enum orv_xdr_kind_e : uint8_t {
    ORV_KIND_INT,      // int, long, enum_t: int32_t
    ORV_KIND_U_INT,    // unsigned int, unsigned long: uint32_t
    ORV_KIND_SHORT,    // int16_t
    ORV_KIND_U_SHORT,  // uint16_t
    ORV_KIND_CHAR,     // char
    ORV_KIND_U_CHAR,   // unsigned char
    ORV_KIND_BOOL,     // bool_t
    ORV_KIND_FLOAT,    // float
    ORV_KIND_DOUBLE,   // double
    ORV_KIND_HYPER,    // int64_t
    ORV_KIND_U_HYPER,  // uint64_t
    ORV_KIND_STRING,   // char*, bound in count
    ORV_KIND_OPAQUE,   // count bytes in place
    ORV_KIND_BYTES,    // uint32_t length at offset, char* at valueOffset, bound in count
    ORV_KIND_RECORD,   // a record, described by record
};

// How a field holds its value(s).
enum orv_xdr_form_e : uint8_t {
    ORV_FORM_PLAIN,    // one value in place
    ORV_FORM_FIXED,    // count values in place, no count word
    ORV_FORM_VAR,      // uint32_t count at offset, pointer to the values at valueOffset
    ORV_FORM_POINTER,  // pointer to one value, or NULL
};

// What a record is.
enum orv_xdr_record_kind_e : uint8_t {
    ORV_RECORD_STRUCT,   // fields in wire order
    ORV_RECORD_ENUM,     // one 4-byte enumeration value (its one field has an empty name)
    ORV_RECORD_TYPEDEF,  // another type under a new name: one field at offset 0 named as the type
};

struct orv_xdr_record_t;

struct orv_xdr_field_t {
    const char* name;       // as the printer prints it
    orv_xdr_kind_e kind;    // of the value, or of each element
    orv_xdr_form_e form;
    uint8_t secret;         // prints "<hidden>"
    uint32_t offset;        // of the member in the record (of the count for VAR and BYTES)
    uint32_t valueOffset;   // VAR and BYTES: of the pointer
    uint32_t count;         // FIXED and OPAQUE: the count; STRING, BYTES, VAR: the bound
    uint32_t elemSize;      // host size of one value
    const orv_xdr_record_t* record;  // kind RECORD
};

struct orv_xdr_record_t {
    const char* name;
    orv_xdr_record_kind_e kind;
    uint32_t size;          // host size
    orv_xdrproc_t codec;
    orv_xdrdbgproc_t printer;  // NULL in a family without printers
    const orv_xdr_field_t* fields;
    uint32_t fieldCount;
};

struct orv_xdr_code_t {
    uint32_t code;
    const char* name;
    const orv_xdr_record_t* body;  // NULL: no body
};

struct orv_xdr_layout_t {
    const char* family;
    uint32_t familyCode;
    const char* banner;
    int (*convert)(XDR*, uint32_t, char*, uint32_t*, int*);
    int (*print)(uint32_t, const char*, orv_xdr_out_t);  // NULL: no debug dispatcher
    const char* (*name)(unsigned int);                    // NULL: no name table
    const orv_xdr_code_t* codes;
    uint32_t codeCount;
    const orv_xdr_record_t* const* records;  // the family's own records, schema order
    uint32_t recordCount;
};

// Declares the layout of Family (defined in its generated <Family>_layout.cpp).
#define ORV_XDR_LAYOUT(Family) orv_xdr_layout_##Family
#define ORV_XDR_DECLARE_LAYOUT(Family) extern const orv_xdr_layout_t orv_xdr_layout_##Family
