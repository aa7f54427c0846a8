/* Runs rpcgen's codecs of a family schema over bytes our codecs wrote: decode into a fresh
 * record, encode it again, release it. Equal bytes back mean both read and write the same wire
 * form. */
#include <stdlib.h>
#include <string.h>

#include "OracleTable.h"
#include "RpcgenOracle.h"

/* The families searched in this order; find_record returns the first match by name, so a name
   repeated in a later family is never reached. */
static const OracleFamily* const kFamilies[] = {&oracle_DataMigrator, &oracle_KwSession,
                                                &oracle_KWRemoteExec, &oracle_KwGLR};
static const size_t kFamilyCount = sizeof kFamilies / sizeof kFamilies[0];

static const OracleRecord* find_record(const char* type)
{
    for (size_t f = 0; f < kFamilyCount; ++f)
        for (size_t i = 0; i < kFamilies[f]->count; ++i)
            if (strcmp(kFamilies[f]->records[i].name, type) == 0)
                return &kFamilies[f]->records[i];
    return NULL;
}

int rpcgen_roundtrip(const char* type, const unsigned char* in, unsigned int inLength,
                     unsigned char* out, unsigned int outSize, unsigned int* outLength)
{
    *outLength = 0;
    const OracleRecord* entry = find_record(type);
    if (entry == NULL)
        return 0;
    /* The record starts zeroed so its pointer fields are null, which lets rpcgen's decoders
       allocate what they need. */
    void* record = calloc(1, entry->size);
    if (record == NULL)
        return 0;
    XDR decoder;
    xdrmem_create(&decoder, (char*)in, inLength, XDR_DECODE);
    /* The whole input must be consumed: trailing bytes fail the roundtrip even when the codec
       itself succeeds. */
    int ok = entry->codec(&decoder, record) && xdr_getpos(&decoder) == inLength;
    if (ok) {
        XDR encoder;
        xdrmem_create(&encoder, (char*)out, outSize, XDR_ENCODE);
        ok = entry->codec(&encoder, record);
        *outLength = xdr_getpos(&encoder);
    }
    /* The free pass runs whether or not decoding succeeded, releasing anything a partial decode
       allocated; only x_op is set on this stream. */
    XDR releaser;
    memset(&releaser, 0, sizeof releaser);
    releaser.x_op = XDR_FREE;
    entry->codec(&releaser, record);
    free(record);
    return ok;
}

int rpcgen_record_count(const char* family)
{
    for (size_t f = 0; f < kFamilyCount; ++f)
        if (strcmp(kFamilies[f]->family, family) == 0)
            return (int)kFamilies[f]->count;
    /* An unknown family and a family with no records both give 0. */
    return 0;
}
