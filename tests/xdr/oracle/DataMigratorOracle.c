/* rpcgen's codecs of the DataMigrator schema, by record name. */
#include "DataMigrator.h"

#include "OracleTable.h"

/* Each ORACLE_RECORD line defines a file-static oracle_<T> that casts the untyped record pointer
   to T* and passes it to xdr_<T> from DataMigrator.h, so every codec in the table shares the one
   (XDR*, void*) signature. A record must be defined above its ORACLE_ENTRY, because the entry
   takes the address of oracle_<T>. */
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

static const OracleRecord kRecords[] = {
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

/* Defines the exported oracle_DataMigrator with the family name "DataMigrator" and a count taken
   from the array's size, 25 here, so adding an ORACLE_ENTRY needs no count edit. kRecords is
   static, which lets every family file reuse that name without a link clash. */
ORACLE_FAMILY(DataMigrator, kRecords)
