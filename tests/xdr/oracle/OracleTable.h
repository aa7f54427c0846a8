#pragma once
/* One family's rpcgen codecs, by record name. Each family's table lives in a C file of its
 * own, which includes that family's rpcgen header; the round trip in RpcgenOracle.c searches
 * them all. */
#include <stddef.h>

#include <rpc/xdr.h>

typedef struct {
    const char* name;
    bool_t (*codec)(XDR*, void*);
    size_t size;
} OracleRecord;

typedef struct {
    const char* family;
    const OracleRecord* records;
    size_t count;
} OracleFamily;

#define ORACLE_RECORD(T) \
    static bool_t oracle_##T(XDR* xdrs, void* record) { return xdr_##T(xdrs, (T*)record); }
#define ORACLE_ENTRY(T) {#T, oracle_##T, sizeof(T)}
#define ORACLE_FAMILY(F, table) \
    const OracleFamily oracle_##F = {#F, table, sizeof table / sizeof table[0]};

extern const OracleFamily oracle_DataMigrator;
extern const OracleFamily oracle_KwSession;
extern const OracleFamily oracle_KWRemoteExec;
extern const OracleFamily oracle_KwGLR;
