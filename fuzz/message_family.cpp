// A message body of any family, as a peer's bytes reach the family's generated entry point once
// the router has picked the family from the message type. The first byte picks the family, the
// next two (little-endian) the row of its code table, so that every code of every family is
// reached; the rest is the XDR body. The body is decoded as the session decodes it (first the
// size question, then the decode into a zeroed record of that size), printed when it decoded,
// sized for sending again, and freed in either case.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "xdr/xdr_layout.h"

#define KW_FUZZ_FAMILIES(X)                                                                                      \
    X(KwSession) X(DataMigrator) X(KWRemoteExec) X(KwGLR) X(AppManager) X(Snap) X(RemoteCopyMgr) X(KwMountd)    \
    X(DOLM) X(AppMgr) X(Schedular) X(KwSyncProxy) X(RemoteSPUpdate) X(NasClientWizard) X(FLRClientApi) X(WKFS) \
    X(MLM_RemoteConfig) X(Indexing) X(KWSVCRemoteConfig) X(SoftwareInstallationManager) X(MediaManager) X(Sap)  \
    X(exchangedbrestore) X(SybaseIQ) X(MySql) X(PostgreSQL) X(DctmBackupRestore) X(IfxBackupRestore)           \
    X(Db2BackupRestore) X(Sybase) X(OraBackupRestore) X(KwSQL) X(FileSystemRestore) X(JobManager)              \
    X(ReplicationMgr) X(ArchiveManager)

#define KW_FUZZ_DECLARE(Family) ORV_XDR_DECLARE_LAYOUT(Family);
KW_FUZZ_FAMILIES(KW_FUZZ_DECLARE)

namespace {

#define KW_FUZZ_ENTRY(Family) &ORV_XDR_LAYOUT(Family),
const orv_xdr_layout_t* const kFamilies[] = {KW_FUZZ_FAMILIES(KW_FUZZ_ENTRY)};
constexpr size_t kFamilyCount = sizeof kFamilies / sizeof kFamilies[0];

// Every printed line is looked at in full, as a log writer would.
volatile size_t printed = 0;
void Sink(const char* line)
{
    printed = printed + std::strlen(line);
}

int Convert(const orv_xdr_layout_t& family, uint32_t code, enum xdr_op op, const uint8_t* bytes, size_t length,
            char* host, uint32_t* size)
{
    XDR xdrs;
    orv_xdrmem_create(&xdrs, const_cast<char*>(reinterpret_cast<const char*>(bytes)), static_cast<u_int>(length),
                      op);
    int processed = 0;
    const int result = family.convert(&xdrs, code, host, size, &processed);
    xdr_destroy(&xdrs);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const orv_xdr_layout_t& family = *kFamilies[data[0] % kFamilyCount];
    if (family.codeCount == 0)
        return 0;
    const uint32_t row = (static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8) % family.codeCount;
    const uint32_t code = family.codes[row].code;
    const uint8_t* body = data + 3;
    const size_t length = size - 3;

    // The size question: a record of no room reads nothing and learns the host size.
    uint32_t hostSize = 0;
    alignas(8) char none[8] = {};
    if (Convert(family, code, XDR_DECODE, body, length, none, &hostSize) != 0 || hostSize == 0)
        return 0;  // a code without a body, or one converted without a record
    std::vector<uint64_t> record(hostSize / 8 + 1, 0);
    char* host = reinterpret_cast<char*>(record.data());
    uint32_t room = hostSize;
    if (Convert(family, code, XDR_DECODE, body, length, host, &room) != 0) {
        if (family.print != nullptr)
            family.print(code, host, Sink);
        // What was decoded can be sent on: the sizing pass walks every pointer the decode made.
        XDR sizing;
        orv_xdr_sizing_create(&sizing, nullptr);
        int processed = 0;
        family.convert(&sizing, code, host, &room, &processed);
    }
    Convert(family, code, XDR_FREE, nullptr, 0, host, &room);
    return 0;
}
