#pragma once
// The switches from a message family to its entry points, generated at build time from the
// manifest of the families in the build (src/session/KwnFamilies.txt, tools/kwnfamilies.py).
// CKwNetwork::ConvertXdr and CKwNetwork::DebugXdr are their only callers; KWN_PRIM_STRING and
// KWS_PRIM_STRING (declared in session/KwNetwork.h) are generated beside them.
#include <cstdint>

#include <rpc/xdr.h>

#include "xdr/xdr_dbg.h"

// The bits of a message type below its family code.
constexpr uint32_t KWN_FAMILY_LOW_BITS = 0x1FFFFu;

// Runs the converter of family on the stream; its result goes to *result. False, touching
// nothing, when the build holds no such family.
bool KwnFamilyConvert(uint32_t family, XDR* xdrs, uint32_t type, char* data, uint32_t* size, int* processed,
                      int* result);
// Runs the debug printer of family; its result goes to *result. False when the build holds no
// such family or the family has no printer.
bool KwnFamilyDebug(uint32_t family, uint32_t type, const char* data, orv_xdr_out_t out, int* result);

// The size of the host structure a message of this type is decoded into by its family's codec,
// whose fields a receiver reads and whose allocations it releases; 0 for a type the build knows
// no codec for (file data, opaque families, unknown families), whose body is its bytes. Reads
// nothing: it asks the codec only for the size of its structure.
uint32_t KwnFamilyStructureSize(uint32_t type);
