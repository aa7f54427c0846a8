/* rpcgen's codecs of the KWRemoteExec schema, by record name. */
#include "KWRemoteExec.h"

#include "OracleTable.h"

/* Record names reach the table through the preprocessor's #T, so the name a test asks for must
   match the type exactly, including spellings such as KWExecGetVirtualDeviceSatusReq and
   KWExecSetVirtualDeviveSatusReq. Each oracle_<T> here wraps xdr_<T> from KWRemoteExec.h behind
   the (XDR*, void*) signature the table holds. These definitions come before the table because
   ORACLE_ENTRY names oracle_<T> and stores sizeof(T) beside it. */
ORACLE_RECORD(KWEDeviceInfo)
ORACLE_RECORD(KWExecLibElement)
ORACLE_RECORD(KWExecResponse)
ORACLE_RECORD(KWExecTestServerConnectionReq)
ORACLE_RECORD(KWExecTestClientConnectionReq)
ORACLE_RECORD(KWExecTestClientConnection2Req)
ORACLE_RECORD(KWExecTestOrvantaServerConnectionReq)
ORACLE_RECORD(KWExecSANPathReportReq)
ORACLE_RECORD(KWExecSANPathReportRsp)
ORACLE_RECORD(KWExecGetVirtualDeviceListReq)
ORACLE_RECORD(KWExecGetVirtualDeviceListRsp)
ORACLE_RECORD(KWExecGetVirtualLibraryElementsReq)
ORACLE_RECORD(KWExecGetVirtualLibraryElementsRsp)
ORACLE_RECORD(KWExecMoveVirtualLibraryElementReq)
ORACLE_RECORD(KWExecGetVirtualDeviceSatusReq)
ORACLE_RECORD(KWExecGetVirtualDeviceSatusRsp)
ORACLE_RECORD(KWExecUpdateVirtualDeviceReq)
ORACLE_RECORD(KWExecRemoveVirtualDeviceReq)
ORACLE_RECORD(KWExecSetVirtualDeviveSatusReq)
ORACLE_RECORD(KWExecSetVirtualLibraryElementReq)
ORACLE_RECORD(KWExecGetCurrentVolumeReq)
ORACLE_RECORD(KWExecGetCurrentVolumeRsp)
ORACLE_RECORD(KWExecReadDataForDriveReq)
ORACLE_RECORD(KWExecReadDataForDriveRsp)
ORACLE_RECORD(KWExecWriteDataForDriveReq)
ORACLE_RECORD(KWExecWriteDataForDriveRsp)
ORACLE_RECORD(KWExecGetLastFileMarkReq)
ORACLE_RECORD(KWExecGetLastFileMarkRsp)
ORACLE_RECORD(KWExecEraseVolumeReq)
ORACLE_RECORD(KWExecRecallFile)
ORACLE_RECORD(KWExecRecallResponse)
ORACLE_RECORD(ServiceHangCheck)

static const OracleRecord kRecords[] = {
    ORACLE_ENTRY(KWEDeviceInfo),
    ORACLE_ENTRY(KWExecLibElement),
    ORACLE_ENTRY(KWExecResponse),
    ORACLE_ENTRY(KWExecTestServerConnectionReq),
    ORACLE_ENTRY(KWExecTestClientConnectionReq),
    ORACLE_ENTRY(KWExecTestClientConnection2Req),
    ORACLE_ENTRY(KWExecTestOrvantaServerConnectionReq),
    ORACLE_ENTRY(KWExecSANPathReportReq),
    ORACLE_ENTRY(KWExecSANPathReportRsp),
    ORACLE_ENTRY(KWExecGetVirtualDeviceListReq),
    ORACLE_ENTRY(KWExecGetVirtualDeviceListRsp),
    ORACLE_ENTRY(KWExecGetVirtualLibraryElementsReq),
    ORACLE_ENTRY(KWExecGetVirtualLibraryElementsRsp),
    ORACLE_ENTRY(KWExecMoveVirtualLibraryElementReq),
    ORACLE_ENTRY(KWExecGetVirtualDeviceSatusReq),
    ORACLE_ENTRY(KWExecGetVirtualDeviceSatusRsp),
    ORACLE_ENTRY(KWExecUpdateVirtualDeviceReq),
    ORACLE_ENTRY(KWExecRemoveVirtualDeviceReq),
    ORACLE_ENTRY(KWExecSetVirtualDeviveSatusReq),
    ORACLE_ENTRY(KWExecSetVirtualLibraryElementReq),
    ORACLE_ENTRY(KWExecGetCurrentVolumeReq),
    ORACLE_ENTRY(KWExecGetCurrentVolumeRsp),
    ORACLE_ENTRY(KWExecReadDataForDriveReq),
    ORACLE_ENTRY(KWExecReadDataForDriveRsp),
    ORACLE_ENTRY(KWExecWriteDataForDriveReq),
    ORACLE_ENTRY(KWExecWriteDataForDriveRsp),
    ORACLE_ENTRY(KWExecGetLastFileMarkReq),
    ORACLE_ENTRY(KWExecGetLastFileMarkRsp),
    ORACLE_ENTRY(KWExecEraseVolumeReq),
    ORACLE_ENTRY(KWExecRecallFile),
    ORACLE_ENTRY(KWExecRecallResponse),
    ORACLE_ENTRY(ServiceHangCheck),
};

/* Exports oracle_KWRemoteExec, which OracleTable.h declares extern, with a count of 32 computed as
   sizeof kRecords / sizeof kRecords[0]. That division works only because kRecords is a true array
   in this file and not a pointer. The macro supplies its own semicolon, so none follows it. */
ORACLE_FAMILY(KWRemoteExec, kRecords)
