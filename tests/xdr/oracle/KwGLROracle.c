/* rpcgen's codecs of the KwGLR schema, by record name. */
#include "KwGLR.h"

#include "OracleTable.h"

/* Each line wraps xdr_<T> from KwGLR.h as oracle_<T> so the table below can hold it by name. */
ORACLE_RECORD(GetNextItemReq_t)
ORACLE_RECORD(GetNextItemReply_t)
ORACLE_RECORD(ReturnItemReq_t)
ORACLE_RECORD(AddItemReq_t)
ORACLE_RECORD(DefaultReply_t)
ORACLE_RECORD(GenericMessage_t)

static const OracleRecord kRecords[] = {
    ORACLE_ENTRY(GetNextItemReq_t),
    ORACLE_ENTRY(GetNextItemReply_t),
    ORACLE_ENTRY(ReturnItemReq_t),
    ORACLE_ENTRY(AddItemReq_t),
    ORACLE_ENTRY(DefaultReply_t),
    ORACLE_ENTRY(GenericMessage_t),
};

/* Exports oracle_KwGLR, whose six entries are counted from the array's size. */
ORACLE_FAMILY(KwGLR, kRecords)
