/*
 * Shared bodies behind the generated family entry points. Conversion checks the host buffer size
 * before decoding and then runs a row's codec. Printing wraps a row's printer between two banner
 * lines. The row helpers only pick the codec, printer and name out of a looked-up row, and turn a
 * NULL row into the no-op result.
 */
#include "xdr/xdr_family.h"

#include <cstdio>

int orv_xdr_convert(XDR* xdrs, char* data, uint32_t* size, int* processed, orv_xdrproc_t codec,
                    size_t hostSize)
{
    *processed = 0;
    // Narrowed to 32 bits, the width of *size.
    uint32_t needed = static_cast<uint32_t>(hostSize);
    if (xdrs->x_op == XDR_DECODE && *size < needed) {
        *size = needed;
        return 0;
    }
    // *size and *processed are set only once the codec has run, whatever it returned.
    bool_t result = codec(xdrs, data, ORV_XDR_NOLIMIT);
    *size = needed;
    *processed = 1;
    return result;
}

int orv_xdr_dbg_message(const char* banner, const char* data, orv_xdr_out_t out,
                        orv_xdrdbgproc_t printer, const char* typeName)
{
    if (out == nullptr || data == nullptr)
        return 1;
    // The banner is cut when the whole line would exceed 256 bytes.
    char line[256];
    std::snprintf(line, sizeof line, "Debug start (Message in %s subsystem) ****", banner);
    out(line);
    int result = printer != nullptr ? printer(out, data, typeName, 1) : 1;
    std::snprintf(line, sizeof line, "Debug end (Message in %s subsystem) ****", banner);
    out(line);
    return result;
}

int orv_xdr_row_convert(const orv_xdr_row_t* row, XDR* xdrs, char* data, uint32_t* size,
                        int* processed)
{
    *processed = 0;
    if (row == nullptr || row->codec == nullptr)
        return 1;
    return orv_xdr_convert(xdrs, data, size, processed, row->codec, row->hostSize);
}

int orv_xdr_row_print(const orv_xdr_row_t* row, const char* banner, const char* data,
                      orv_xdr_out_t out)
{
    // Printer and body name are chosen together, so a row without a printer prints only the two
    // banners.
    bool body = row != nullptr && row->printer != nullptr;
    return orv_xdr_dbg_message(banner, data, out, body ? row->printer : nullptr,
                               body ? row->body : nullptr);
}

const char* orv_xdr_row_name(const orv_xdr_row_t* row)
{
    return row != nullptr ? row->name : "UNKNOWN";
}
