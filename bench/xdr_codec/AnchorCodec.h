#pragma once
/* The passes every anchor message runs, over one rpcgen codec and record type. Included by the
 * anchor file of each family after that family's rpcgen header. */
#include <stdlib.h>
#include <string.h>

#include <rpc/xdr.h>

static inline unsigned anchor_encode_with(xdrproc_t codec, void* record, char* buf, unsigned size)
{
    XDR xdrs;
    xdrmem_create(&xdrs, buf, size, XDR_ENCODE);
    unsigned length = codec(&xdrs, record) ? xdr_getpos(&xdrs) : 0;
    xdr_destroy(&xdrs);
    return length;
}

/* record is the caller's zero-filled scratch record of the type. */
static inline int anchor_decode_free_with(xdrproc_t codec, void* record, size_t recordSize,
                                          char* buf, unsigned length)
{
    memset(record, 0, recordSize);
    XDR xdrs;
    xdrmem_create(&xdrs, buf, length, XDR_DECODE);
    int ok = codec(&xdrs, record) != 0;
    xdr_destroy(&xdrs);
    xdr_free(codec, (char*)record);
    return ok;
}

/* A heap copy of text, for the sample records (released by xdr_free). */
static inline char* anchor_text(const char* text)
{
    size_t length = strlen(text);
    char* copy = (char*)malloc(length + 1);
    if (copy != NULL)
        memcpy(copy, text, length + 1);
    return copy;
}
