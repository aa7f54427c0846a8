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
