// The ArchiveManager family: its sweep, counts, names, the decode guard, the codes without a
// body, the shared bodies, the optional character, fixed sizes, the media-manager replies it nests
// and the keys and pass phrases its printers hide.
#include <rpc/xdr.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalogs/BodyCodec.h"
#include "catalogs/CatalogSweep.h"
#include "xdrgen/ArchiveManager.h"

ORV_XDR_DECLARE_LAYOUT(ArchiveManager);

namespace archive_manager_test {

using bodycodec::Decode;
using bodycodec::Encode;
using bodycodec::Free;
using familysweep::Bytes;
using familysweep::Lines;
using familysweep::Out;

const std::string kStart = "Debug start (Message in ArchiveManager subsystem) ****";
const std::string kEnd = "Debug end (Message in ArchiveManager subsystem) ****";

Bytes Words(std::initializer_list<uint32_t> words)
{
    Bytes out;
    for (uint32_t w : words)
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<uint8_t>(w >> shift));
    return out;
}

// Encodes record as the body of code through the converter, which must code it; the buffer
// holds the largest bodies (the cloud laptop replies nest several fixed 2 KiB blocks per stream).
Bytes Body(uint32_t code, void* record)
{
    std::vector<char> wire(1 << 20);
    XDR xdrs;
    orv_xdrmem_create(&xdrs, wire.data(), static_cast<u_int>(wire.size()), XDR_ENCODE);
    uint32_t size = 0;
    int converted = 0;
    EXPECT_EQ(kwsProt_ArchiveManager(&xdrs, code, static_cast<char*>(record), &size, &converted), 1);
    EXPECT_EQ(converted, 1);
    return Bytes(wire.begin(), wire.begin() + xdr_getpos(&xdrs));
}

std::vector<std::string> Printed(uint32_t code, const void* record)
{
    Lines().clear();
    EXPECT_EQ(dbg_ArchiveManager(code, static_cast<const char*>(record), Out), 1);
    return Lines();
}

class ArchiveManagerSweep : public catalogtest::CatalogSweep {};

TEST_F(ArchiveManagerSweep, EveryRowAndRecord)
{
    Sweep(ORV_XDR_LAYOUT(ArchiveManager), {true, true});
}

// 464 named codes, 444 of them with a body, 426 distinct body records; the 54 unnamed codes
// are no rows at all.
TEST(ArchiveManager, CountsOfTheTable)
{
    const orv_xdr_layout_t& family = ORV_XDR_LAYOUT(ArchiveManager);
    EXPECT_EQ(familysweep::CountsOf(family), (familysweep::Counts{464, 444, 426}));
    for (uint32_t i = 0; i < family.codeCount; ++i) {
        EXPECT_GE(family.codes[i].code, 0x0D000001u);
        EXPECT_LE(family.codes[i].code, 0x0D000206u);
        EXPECT_STRNE(family.codes[i].name, "UNKNOWN");
    }
}

TEST(ArchiveManager, Names)
{
    struct Case {
        uint32_t code;
        const char* name;
    } cases[] = {{0x0D000001, "KWA_ALLOC_AFILEID_REQ"},
                 {0x0D000206, "KWA_DELETE_ARCHIVE_FILES_FOR_ORACLE_RESP"},
                 {0x0D00006F, "REMOTE_SNAP_SUCCESS"},
                 {0x0D000070, "REMOTE_SNAP_FAILURE"},
                 {0x0D00003E, "KWA_AUXCOPY_STOP_REQ"},
                 {0x0D0001CB, "KWA_ARE_ALL_SNAPS_IN_PREVIOUS_SP_MATERIALIZED_REQ"},
                 {0x0D0001F4, "KWA_ARE_ALL_SNAPS_IN_PREVIOUS_SP_MATERIALIZED_RESP"},
                 {0x0D000000, "UNKNOWN"},
                 {0x0D000042, "UNKNOWN"},
                 {0x0D0001CC, "UNKNOWN"},
                 {0x0D0001F3, "UNKNOWN"},
                 {0x0D000207, "UNKNOWN"},
                 {0x0E000001, "UNKNOWN"}};
    for (const Case& c : cases)
        EXPECT_STREQ(KWS_ArchiveManager_PM_STRING(c.code), c.name) << std::hex << c.code;
}

// A named code without a body, an unnamed code of the range, the family code, the first code
// past the table and a code of another family: nothing converted, the size left as it was,
// the two banners alone.
TEST(ArchiveManager, CodesNotConverted)
{
    for (uint32_t code : {0x0D00003Eu, 0x0D00006Fu, 0x0D0001C5u, 0x0D000042u, 0x0D0001CCu, 0x0D000000u,
                          0x0D000207u, 0x0E000001u})
        bodycodec::ExpectBodiless(kwsProt_ArchiveManager, dbg_ArchiveManager, code, "ArchiveManager");
}

TEST(ArchiveManager, DecodeGuard)
{
    KWA_AllocAfileIdReq_t record;
    const uint32_t hostSize = sizeof record;
    char name[] = "af";
    record.agroupId.nexCellId = 2;
    record.name = name;
    record.jobId = -7;
    const Bytes wire = Encode(xdr_KWA_AllocAfileIdReq_t, &record);

    // One byte short: refused before anything is read, with the size it needs.
    Bytes input = wire;
    XDR xdrs;
    orv_xdrmem_create(&xdrs, reinterpret_cast<char*>(input.data()), static_cast<u_int>(input.size()), XDR_DECODE);
    KWA_AllocAfileIdReq_t target;
    target.copyId = 99;
    uint32_t size = hostSize - 1;
    int converted = 1;
    EXPECT_EQ(kwsProt_ArchiveManager(&xdrs, 0x0D000001, reinterpret_cast<char*>(&target), &size, &converted), 0);
    EXPECT_EQ(converted, 0);
    EXPECT_EQ(size, hostSize);
    EXPECT_EQ(xdr_getpos(&xdrs), 0u);
    EXPECT_EQ(target.copyId, 99u);
    EXPECT_EQ(target.name, nullptr);

    // A larger buffer: decoded, and the size comes back lowered to the record's.
    size = hostSize + 64;
    EXPECT_EQ(kwsProt_ArchiveManager(&xdrs, 0x0D000001, reinterpret_cast<char*>(&target), &size, &converted), 1);
    EXPECT_EQ(converted, 1);
    EXPECT_EQ(size, hostSize);
    EXPECT_EQ(xdr_getpos(&xdrs), wire.size());
    EXPECT_EQ(target.agroupId.nexCellId, 2u);
    EXPECT_EQ(target.jobId, -7);
    EXPECT_STREQ(target.name, "af");
    Free(xdr_KWA_AllocAfileIdReq_t, &target);

    // Encoding and freeing ignore the size they are given.
    std::vector<char> out(wire.size());
    orv_xdrmem_create(&xdrs, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
    size = 0;
    EXPECT_EQ(kwsProt_ArchiveManager(&xdrs, 0x0D000001, reinterpret_cast<char*>(&record), &size, &converted), 1);
    EXPECT_EQ(converted, 1);
    EXPECT_EQ(size, hostSize);
    EXPECT_EQ(Bytes(out.begin(), out.end()), wire);

    // A stream that ends inside the body: the codec ran and failed.
    Bytes cut(wire.begin(), wire.end() - 4);
    orv_xdrmem_create(&xdrs, reinterpret_cast<char*>(cut.data()), static_cast<u_int>(cut.size()), XDR_DECODE);
    KWA_AllocAfileIdReq_t partial;
    size = hostSize;
    converted = 0;
    EXPECT_EQ(kwsProt_ArchiveManager(&xdrs, 0x0D000001, reinterpret_cast<char*>(&partial), &size, &converted), 0);
    EXPECT_EQ(converted, 1);
    EXPECT_EQ(size, hostSize);
    Free(xdr_KWA_AllocAfileIdReq_t, &partial);
    EXPECT_EQ(partial.name, nullptr);
}

TEST(ArchiveManager, AllocReplyPrintsElevenLines)
{
    KWA_AllocAfileIdResp_t reply;
    reply.afileId.nexCellId = 1;
    reply.afileId.agroupNumber = 2;
    reply.afileId.afileNumber = 3;
    reply.createTime = 4;
    reply.status = -5;
    EXPECT_EQ(Printed(0x0D000002, &reply),
              (std::vector<std::string>{kStart, "\tDebug KWA_AllocAfileIdResp_t start==>", "\t\tDebug afileId start==>",
                                        "\t\t\tnexCellId=1", "\t\t\tagroupNumber=2", "\t\t\tafileNumber=3",
                                        "\t\t<==Debug afileId end", "\t\tcreateTime=4", "\t\tstatus=-5",
                                        "\t<==Debug KWA_AllocAfileIdResp_t end", kEnd}));
    const Bytes wire = Body(0x0D000002, &reply);
    EXPECT_EQ(wire, Words({1, 2, 3, 4, 0xFFFFFFFB}));

    // Nothing to print to, or nothing to print: 1 and not a line.
    Lines().clear();
    EXPECT_EQ(dbg_ArchiveManager(0x0D000002, reinterpret_cast<const char*>(&reply), nullptr), 1);
    EXPECT_EQ(dbg_ArchiveManager(0x0D000002, nullptr, Out), 1);
    EXPECT_TRUE(Lines().empty());

    // The creation reply of the same values is the same 20 bytes, and its 110 form begins
    // with them.
    KWA_CreateArchiveFileResp_t created;
    created.afileId = reply.afileId;
    created.createTime = 4;
    created.status = -5;
    EXPECT_EQ(Body(0x0D0000ED, &created), wire);
    KWA_CreateArchiveFileResp110_t created110;
    created110.afileId = reply.afileId;
    created110.createTime = 4;
    created110.status = -5;
    const Bytes wire110 = Body(0x0D0001BE, &created110);
    ASSERT_EQ(wire110.size(), 20u + 8 + 8 + 4 + 8 + 4);
    EXPECT_EQ(Bytes(wire110.begin(), wire110.begin() + 20), wire);
}

// Two codes of one body convert alike and print under the record's name; the reply code of the
// drive-pool query carries the request's one 64-bit field.
TEST(ArchiveManager, SharedBodies)
{
    KWA_CopyAfileSucceded_t copied;
    copied.chunkId = 0x0102030405060708ULL;
    copied.nexCellId = 2;
    copied.copyId = 3;
    copied.stream = 4;
    copied.copiedBytes = 5;
    const Bytes progress = Body(0x0D000039, &copied);
    EXPECT_EQ(Body(0x0D00003A, &copied), progress);
    for (uint32_t code : {0x0D000039u, 0x0D00003Au})
        EXPECT_EQ(Printed(code, &copied)[1], "\tDebug KWA_CopyAfileSucceded_t start==>");

    EXPECT_EQ(bodycodec::HostSizeOf(kwsProt_ArchiveManager, 0x0D00004F), sizeof(KWA_GetMaxDrivesUsedInDrivePoolReq_t));
    Bytes wire = {0x80, 0, 0, 1, 0, 0, 0, 2, 0};
    XDR xdrs;
    orv_xdrmem_create(&xdrs, reinterpret_cast<char*>(wire.data()), 8, XDR_DECODE);
    KWA_GetMaxDrivesUsedInDrivePoolReq_t pool;
    uint32_t size = sizeof pool;
    int converted = 0;
    EXPECT_EQ(kwsProt_ArchiveManager(&xdrs, 0x0D00004F, reinterpret_cast<char*>(&pool), &size, &converted), 1);
    EXPECT_EQ(converted, 1);
    EXPECT_EQ(xdr_getpos(&xdrs), 8u);
    EXPECT_EQ(static_cast<uint64_t>(pool.drivePoolId), 0x8000000100000002ULL);
    EXPECT_EQ(Printed(0x0D00004F, &pool)[1], "\tDebug KWA_GetMaxDrivesUsedInDrivePoolReq_t start==>");

    // The reply record no code selects still has its codec and printer.
    KWA_GetMaxDrivesUsedInDrivePoolResp_t unused;
    Bytes own = Encode(xdr_KWA_GetMaxDrivesUsedInDrivePoolResp_t, &unused);
    EXPECT_FALSE(own.empty());
    Lines().clear();
    EXPECT_EQ(xdr_KWA_GetMaxDrivesUsedInDrivePoolResp_t_dbg(Out, &unused, "r", 0), 1);
    EXPECT_EQ(Lines().front(), "Debug r start==>");

    // So has the analytics proxy client's list of virtual machines, which nothing carries.
    AnalyticsVmMetaData_t vms[1];
    vms[0].pseudoClientId = 8;
    AnalyticsVsaProxyClientData_t proxy;
    proxy.vmsList.vmsList_len = 1;
    proxy.vmsList.vmsList_val = vms;
    proxy.vsaProxyClientId = 9;
    EXPECT_EQ(Encode(xdr_AnalyticsVsaProxyClientData_t, &proxy), Words({1, 8, 0xFFFFFFFF, 0xFFFFFFFF, 9}));

    // The three codes of the aux-copy status report.
    AuxCopyReportStatus_t report;
    const Bytes status = Body(0x0D000128, &report);
    for (uint32_t code : {0x0D00012Au, 0x0D00012Cu}) {
        EXPECT_EQ(Body(code, &report), status);
        EXPECT_EQ(Printed(code, &report)[1], "\tDebug AuxCopyReportStatus_t start==>");
    }
}

// The optional character: a presence word, then the character in one word when present.
TEST(ArchiveManager, OptionalCharacter)
{
    char a = 'A';
    KWA_AuxCopyCommitDestinationChunkReq_t request;
    request.copyId = 1;
    request.stream = 2;
    request.reserveLong = 3;
    request.reserveStr = &a;
    EXPECT_EQ(Body(0x0D000104, &request), Words({1, 2, 3, 1, 0x41}));
    std::vector<std::string> lines = Printed(0x0D000104, &request);
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[5].rfind("\t\treserveStr Pointer value: 0x", 0), 0u) << lines[5];
    EXPECT_EQ(lines[6], "\t\treserveStr=A");

    KWA_AuxCopyCommitDestinationChunkReq_t back;
    Decode(xdr_KWA_AuxCopyCommitDestinationChunkReq_t, Words({1, 2, 3, 1, 0x41}), &back);
    ASSERT_NE(back.reserveStr, nullptr);
    EXPECT_EQ(*back.reserveStr, 'A');
    Free(xdr_KWA_AuxCopyCommitDestinationChunkReq_t, &back);
    EXPECT_EQ(back.reserveStr, nullptr);

    request.reserveStr = nullptr;
    EXPECT_EQ(Body(0x0D000104, &request), Words({1, 2, 3, 0}));
    lines = Printed(0x0D000104, &request);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[5], "\t\treserveStr Pointer value: (nil)");
    back.reserveStr = &a;
    Decode(xdr_KWA_AuxCopyCommitDestinationChunkReq_t, Words({1, 2, 3, 0}), &back);
    EXPECT_EQ(back.reserveStr, nullptr);

    KWA_AuxCopyCommitDestinationChunkResp_t reply;
    reply.committed = -1;
    EXPECT_EQ(Body(0x0D000105, &reply).size(), 20u);
    reply.reserveStr = &a;
    EXPECT_EQ(Body(0x0D000105, &reply), Words({0, 0, 0xFFFFFFFF, 0, 1, 0x41}));
}

TEST(ArchiveManager, FixedSizes)
{
    KWA_GetCopyPropertiesResp_t properties;
    EXPECT_EQ(Body(0x0D000155, &properties).size(), 92u);

    // Version 110 of the creation request appends to version 100, which appends to the first.
    KWA_CreateArchiveFileReq_t create;
    KWA_CreateArchiveFileReq100_t create100;
    KWA_CreateArchiveFileReq110_t create110;
    create.copyId = create100.copyId = create110.copyId = 7;
    create100.cTime = 9;
    create110.cTime = 9;
    create110.reservedInt2 = 0x0000000100000002ULL;
    const Bytes base = Body(0x0D0000EC, &create);
    const Bytes wire100 = Body(0x0D000196, &create100);
    const Bytes wire110 = Body(0x0D0001BD, &create110);
    ASSERT_EQ(wire100.size(), base.size() + 4);
    EXPECT_EQ(Bytes(wire100.begin(), wire100.begin() + static_cast<std::ptrdiff_t>(base.size())), base);
    ASSERT_EQ(wire110.size(), wire100.size() + 12 + 8 + 4);
    EXPECT_EQ(Bytes(wire110.begin(), wire110.begin() + static_cast<std::ptrdiff_t>(wire100.size())), wire100);
    EXPECT_EQ(Bytes(wire110.end() - 12, wire110.end()), Words({1, 2, 0xFFFFFFFF}));

    // The flat archive-file id of the deletion runs in the reverse order of the nested one.
    KWA_DeleteAfileReq_t del;
    del.afileNumber = 7;
    del.agroupNumber = 3;
    del.nexCellId = 2;
    EXPECT_EQ(Body(0x0D000005, &del), Words({7, 3, 2}));

    // A volume's chunk ids as 64-bit words, against the three-word rows of the older form.
    uint64_t ids[3] = {1, 2, 3};
    VolumeChunk80Msgs_t volume80;
    volume80.ChunkIds.ChunkIds_len = 3;
    volume80.ChunkIds.ChunkIds_val = ids;
    EXPECT_EQ(Encode(xdr_VolumeChunk80Msgs_t, &volume80).size(), 9u * 4);
}

// The cloud laptop backup-info reply holds the media-manager replies in place; a full record
// goes through encode, decode and free, and its 110 form differs only by its pipeline record.
TEST(ArchiveManager, CloudLaptopBackupInfoNestsMediaManagerReplies)
{
    const orv_xdr_layout_t& family = ORV_XDR_LAYOUT(ArchiveManager);
    for (const char* name : {"KWA_GetCloudLaptopBackupInfoResp_t", "KWA_GetCloudLaptopBackupInfo110Resp_t"}) {
        SCOPED_TRACE(name);
        const orv_xdr_record_t* record = bodycodec::RecordNamed(family, name);
        ASSERT_NE(record, nullptr);
        std::vector<std::string> kinds;
        for (uint32_t i = 0; i < record->fieldCount; ++i)
            if (record->fields[i].record != nullptr)
                kinds.push_back(record->fields[i].record->name);
        EXPECT_EQ(kinds, (std::vector<std::string>{
                             std::strstr(name, "110") ? "KWA_GetPipelineInfo110Resp_t" : "KWA_GetPipelineInfo90Resp_t",
                             "MMGetDrvPoolAndDMTypeWithIACInfoResp", "KWA_GetStowhandResp_t", "MMGetStowhandInfoResp",
                             "MMGetDOLMStoreInfoResp", "MMGetDOLMSubStoreListResp", "KWA_CloudLaptopBkpStreamInfo_t",
                             "KWA_ListAfileIdByAppIdResp_t"}));
    }

    KWA_CloudLaptopBkpStreamInfo_t streams[2];
    streams[1].streamNum = 6;
    streams[1].createArchiveFileResp.status = -2;
    streams[1].chunkInfo.archChunkId = -3;
    KWA_GetCloudLaptopBackupInfoResp_t reply;
    reply.archStatusCode = -1;
    reply.streams.streams_len = 2;
    reply.streams.streams_val = streams;
    const Bytes wire = Body(0x0D0001C0, &reply);
    KWA_GetCloudLaptopBackupInfoResp_t back;
    Decode(xdr_KWA_GetCloudLaptopBackupInfoResp_t, wire, &back);
    EXPECT_EQ(back.archStatusCode, -1);
    ASSERT_EQ(back.streams.streams_len, 2u);
    EXPECT_EQ(back.streams.streams_val[1].streamNum, 6u);
    EXPECT_EQ(back.streams.streams_val[1].createArchiveFileResp.status, -2);
    EXPECT_EQ(back.streams.streams_val[1].chunkInfo.archChunkId, -3);
    EXPECT_EQ(Body(0x0D0001C0, &back), wire);
    Free(xdr_KWA_GetCloudLaptopBackupInfoResp_t, &back);
    EXPECT_EQ(back.streams.streams_val, nullptr);
}

// The analytics status is a block of its own with one unnamed value line.
TEST(ArchiveManager, AnalyticsStatusPrintsAsBlock)
{
    KWAnalyticsVsaProxyClientDataList_t list;
    list.totalVmCount = 3;
    list.initStatus = -4;
    EXPECT_EQ(Body(0x0D000190, &list), Words({3, 0, 0xFFFFFFFC}));
    EXPECT_EQ(Printed(0x0D000190, &list),
              (std::vector<std::string>{kStart, "\tDebug KWAnalyticsVsaProxyClientDataList_t start==>",
                                        "\t\ttotalVmCount=3", "\t\tpendingVmCount=0", "\t\tDebug initStatus start==>",
                                        "\t\t\t=-4", "\t\t<==Debug initStatus end",
                                        "\t<==Debug KWAnalyticsVsaProxyClientDataList_t end", kEnd}));
}

// Pass phrases and keys travel as they are and print hidden; the key lists print their rows,
// each hiding its own key, and the flag that asks for a pass phrase prints.
TEST(ArchiveManager, SecretsPrintHidden)
{
    char phrase[] = "open sesame";
    char key[] = "K3Y-bytes";
    KWA_GetPipelineInfo110Req_t pipeline;
    pipeline.passPhrase = phrase;
    KWA_AfileEncKey_t keys[1];
    keys[0].archFileId = 5;
    keys[0].encKey = key;
    KWA_GetAfileEncKey70Resp_t encKeys;
    encKeys.keys.keys_len = 1;
    encKeys.keys.keys_val = keys;
    KWA_CloseChunkReq_t close;
    close.hwEncKey = key;
    KWA_GetChunkHWEncryptionKeysResp_t chunkKeys;
    chunkKeys.chunkHwEncKey = key;
    KWA_GetAfileInfoDS70Resp_t info;
    info.encKey = key;
    info.priKey = key;
    info.needPassPhrase = 1;

    struct Case {
        uint32_t code;
        const void* record;
        const char* secret;
        std::vector<std::string> hidden;
    } cases[] = {{0x0D0001F7, &pipeline, phrase, {"\t\tpassPhrase=<hidden>"}},
                 {0x0D0000FB, &encKeys, key, {"\t\t\tencKey=<hidden>"}},
                 {0x0D000019, &close, key, {"\t\thwEncKey=<hidden>"}},
                 {0x0D000113, &chunkKeys, key, {"\t\tchunkHwEncKey=<hidden>"}},
                 {0x0D000107, &info, key, {"\t\tencKey=<hidden>", "\t\tpriKey=<hidden>", "\t\tneedPassPhrase=1"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const Bytes wire = Body(c.code, const_cast<void*>(c.record));
        EXPECT_NE(std::search(wire.begin(), wire.end(), c.secret, c.secret + std::strlen(c.secret)), wire.end());
        std::vector<std::string> lines = Printed(c.code, c.record);
        for (const std::string& line : c.hidden)
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
        for (const std::string& line : lines)
            EXPECT_EQ(line.find(c.secret), std::string::npos) << line;
    }
    std::vector<std::string> lines = Printed(0x0D0000FB, &encKeys);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "\t\tDebug keys[0] start==>"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "\t\t\tarchFileId=5"), lines.end());
}

}  // namespace archive_manager_test
