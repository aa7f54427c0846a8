#pragma once
// The shared bodies of the family entry points that tools/xdrgen writes for every message
// family: kwsProt_<Fam> converts a body with the codec of its code, dbg_<Fam> prints one between
// the family's banners.
#include <cstddef>
#include <cstdint>

#include "xdr/xdr_dbg.h"
#include "xdr/xdr_orv.h"

// Runs codec on data and reports the host size of the body in *size and 1 in *processed. A
// decoding call whose *size is below hostSize only stores hostSize and returns 0 without reading
// the stream (the caller grows its buffer and calls again); encoding, sizing and freeing never
// look at *size. The result is the codec's.
int orv_xdr_convert(XDR* xdrs, char* data, uint32_t* size, int* processed, orv_xdrproc_t codec,
                    size_t hostSize);

// Prints "Debug start (Message in <banner> subsystem) ****", the body through printer under
// typeName at level 1 (nothing when printer is NULL: a code without a body), and
// "Debug end (Message in <banner> subsystem) ****", also when the printer failed. Returns the
// printer's result, 1 without one; a NULL out or data prints nothing and returns 1.
int orv_xdr_dbg_message(const char* banner, const char* data, orv_xdr_out_t out,
                        orv_xdrdbgproc_t printer, const char* typeName);

// One row of a family's code table, as tools/xdrgen writes it: the code, its name, and for a code
// with a body the body record's name, host size, codec and printer (printer NULL in a family
// without one). A code without a body (a range marker, a bodiless request) has NULL in body,
// codec and printer. The three entry points of a family read the same rows, so they always know
// the same codes.
struct orv_xdr_row_t {
    uint32_t code;
    const char* name;
    const char* body;
    uint32_t hostSize;
    orv_xdrproc_t codec;
    orv_xdrdbgproc_t printer;
};

// The converter over a looked-up row (NULL: the family does not know the code): 1 with
// *processed 0 and *size untouched for an unknown code or one without a body, else
// orv_xdr_convert with the row's codec and host size.
int orv_xdr_row_convert(const orv_xdr_row_t* row, XDR* xdrs, char* data, uint32_t* size,
                        int* processed);
// The debug dispatcher over a looked-up row: the banners, and between them the body's printer
// under the body record's name when the row has one.
int orv_xdr_row_print(const orv_xdr_row_t* row, const char* banner, const char* data,
                      orv_xdr_out_t out);
// The row's name, "UNKNOWN" for NULL.
const char* orv_xdr_row_name(const orv_xdr_row_t* row);
