/* Runs rpcgen's codecs of the DataMigrator schema over bytes our codecs wrote: decode into a
 * fresh record, encode it again, release it. Equal bytes back mean both read and write the same
 * wire form. */
#include <stdlib.h>
#include <string.h>

#include "DataMigrator.h"

#include "RpcgenOracle.h"

#define ORACLE_RECORD(T) \
    static bool_t oracle_##T(XDR* xdrs, void* record) { return xdr_##T(xdrs, (T*)record); }
#define ORACLE_ENTRY(T) {#T, oracle_##T, sizeof(T)}

ORACLE_RECORD(DMRRestoreDoneReq)
ORACLE_RECORD(DMRRestoreDoneResp)
ORACLE_RECORD(DMRGetEventTokenReq)
ORACLE_RECORD(DMRGetEventTokenResp)
ORACLE_RECORD(DMRCleanUpFSDMReq)
ORACLE_RECORD(DMRCleanUpFSDMResp)
ORACLE_RECORD(DMRCreateLowLevelReq)
ORACLE_RECORD(DMRCreateLowLevelResp)
ORACLE_RECORD(DMRGenericRecallReq)
ORACLE_RECORD(DMRGenericRecallResp)
ORACLE_RECORD(DMRStartWatchingVolumeReq)
ORACLE_RECORD(DMRStartWatchingVolumeResp)
ORACLE_RECORD(DMRCreatePseudoDeviceReq)
ORACLE_RECORD(DMRCreatePseudoDeviceResp)
ORACLE_RECORD(DMRDestroyPseudoDeviceReq)
ORACLE_RECORD(DMRDestroyPseudoDeviceResp)
ORACLE_RECORD(DMRPseudoDeviceStatusReq)
ORACLE_RECORD(DMRPseudoDeviceStatusResp)
ORACLE_RECORD(DMRPseudoDeviceRecallReq)
ORACLE_RECORD(DMRPseudoDeviceRecallResp)
ORACLE_RECORD(DMRPseudoDeviceCleanUpReq)
ORACLE_RECORD(BAPI_SrvStreamReq)
ORACLE_RECORD(BAPI_SrvStreamRep)
ORACLE_RECORD(BAPI_SrvRestoreItemReq)
ORACLE_RECORD(BAPI_SrvRestoreItemRep)

static const struct {
    const char* name;
    bool_t (*codec)(XDR*, void*);
    size_t size;
} kRecords[] = {
    ORACLE_ENTRY(DMRRestoreDoneReq), ORACLE_ENTRY(DMRRestoreDoneResp),
    ORACLE_ENTRY(DMRGetEventTokenReq), ORACLE_ENTRY(DMRGetEventTokenResp),
    ORACLE_ENTRY(DMRCleanUpFSDMReq), ORACLE_ENTRY(DMRCleanUpFSDMResp),
    ORACLE_ENTRY(DMRCreateLowLevelReq), ORACLE_ENTRY(DMRCreateLowLevelResp),
    ORACLE_ENTRY(DMRGenericRecallReq), ORACLE_ENTRY(DMRGenericRecallResp),
    ORACLE_ENTRY(DMRStartWatchingVolumeReq), ORACLE_ENTRY(DMRStartWatchingVolumeResp),
    ORACLE_ENTRY(DMRCreatePseudoDeviceReq), ORACLE_ENTRY(DMRCreatePseudoDeviceResp),
    ORACLE_ENTRY(DMRDestroyPseudoDeviceReq), ORACLE_ENTRY(DMRDestroyPseudoDeviceResp),
    ORACLE_ENTRY(DMRPseudoDeviceStatusReq), ORACLE_ENTRY(DMRPseudoDeviceStatusResp),
    ORACLE_ENTRY(DMRPseudoDeviceRecallReq), ORACLE_ENTRY(DMRPseudoDeviceRecallResp),
    ORACLE_ENTRY(DMRPseudoDeviceCleanUpReq), ORACLE_ENTRY(BAPI_SrvStreamReq),
    ORACLE_ENTRY(BAPI_SrvStreamRep), ORACLE_ENTRY(BAPI_SrvRestoreItemReq),
    ORACLE_ENTRY(BAPI_SrvRestoreItemRep),
};

int rpcgen_roundtrip(const char* type, const unsigned char* in, unsigned int inLength,
                     unsigned char* out, unsigned int outSize, unsigned int* outLength)
{
    *outLength = 0;
    for (size_t i = 0; i < sizeof kRecords / sizeof kRecords[0]; ++i) {
        if (strcmp(kRecords[i].name, type) != 0)
            continue;
        void* record = calloc(1, kRecords[i].size);
        if (record == NULL)
            return 0;
        XDR decoder;
        xdrmem_create(&decoder, (char*)in, inLength, XDR_DECODE);
        int ok = kRecords[i].codec(&decoder, record) && xdr_getpos(&decoder) == inLength;
        if (ok) {
            XDR encoder;
            xdrmem_create(&encoder, (char*)out, outSize, XDR_ENCODE);
            ok = kRecords[i].codec(&encoder, record);
            *outLength = xdr_getpos(&encoder);
        }
        XDR releaser;
        memset(&releaser, 0, sizeof releaser);
        releaser.x_op = XDR_FREE;
        kRecords[i].codec(&releaser, record);
        free(record);
        return ok;
    }
    return 0;
}

int rpcgen_record_count(void)
{
    return (int)(sizeof kRecords / sizeof kRecords[0]);
}
