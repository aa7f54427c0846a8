// The MediaManager family's storage-host, device, copy-manager and data-mover messages: fixed
// widths, header placement, older layouts beside the current ones, shared bodies and the
// passwords that print hidden.
#include <rpc/xdr.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/FamilySweep.h"
#include "xdrgen/MediaManager.h"

// The MediaManager layout, along with KwMountd, whose records the family nests and which
// RecordNamed also searches.
ORV_XDR_DECLARE_LAYOUT(MediaManager);
ORV_XDR_DECLARE_LAYOUT(KwMountd);

namespace media_manager_storage_test {

using familysweep::Bytes;
using familysweep::Lines;
using familysweep::Out;

// A request header with a null machine name and a response header with a null status text.
constexpr size_t kRequestHeader = 28;
// Worked numbers: 24 bytes for a response header whose status text is null; the volume-list test
// below finds the status word at offset 12 and the sequence number at 16.
constexpr size_t kResponseHeader = 24;
// The storage host's common reply with a null status text.
constexpr size_t kCommonReply = 256 + 4 + 4 + 4;

// A record of the family, or of the mount-service family whose records it nests.
const orv_xdr_record_t* RecordNamed(const std::string& name)
{
    // MediaManager is searched before KwMountd, so if a name appears in both, the first match
    // wins.
    for (const orv_xdr_layout_t* family : {&ORV_XDR_LAYOUT(MediaManager), &ORV_XDR_LAYOUT(KwMountd)})
        for (uint32_t i = 0; i < family->recordCount; ++i)
            if (name == family->records[i]->name)
                return family->records[i];
    // An unknown name fails the test at once and returns null.
    ADD_FAILURE() << "no record " << name;
    return nullptr;
}

// The body of the first row carrying code, or null when no row does; CodeRows asserts non-null
// before reading its name.
const orv_xdr_record_t* BodyOf(uint32_t code)
{
    const orv_xdr_layout_t& family = ORV_XDR_LAYOUT(MediaManager);
    for (uint32_t i = 0; i < family.codeCount; ++i)
        if (family.codes[i].code == code)
            return family.codes[i].body;
    return nullptr;
}

// The wire form of a typed record through the codec the layout names for it.
template <typename T>
Bytes Wire(const char* name, T* record)
{
    const orv_xdr_record_t* r = RecordNamed(name);
    // The layout's host size must match the compiled struct, or the encoder would read past or
    // short of the record.
    EXPECT_EQ(r->size, sizeof(T)) << name;
    Bytes out;
    size_t sized = 0;
    EXPECT_TRUE(familysweep::Encode(r, reinterpret_cast<char*>(record), &out, &sized)) << name;
    EXPECT_EQ(out.size(), sized) << name;
    return out;
}

// Decodes wire under code through the family's converter into record; the converter's result.
template <typename T>
int DecodeAs(uint32_t code, Bytes wire, T* record, u_int* used)
{
    wire.push_back(0);  // a valid address even for an empty body
    XDR xdrs;
    orv_xdrmem_create(&xdrs, reinterpret_cast<char*>(wire.data()), static_cast<u_int>(wire.size() - 1), XDR_DECODE);
    // The room is always the full typed size, so the converter's room check never stops these
    // decodes.
    uint32_t size = sizeof(T);
    int processed = 0;
    int ok = kwsProt_MediaManager(&xdrs, code, reinterpret_cast<char*>(record), &size, &processed);
    // Every code these tests decode under must be handled, so processed must be 1.
    EXPECT_EQ(processed, 1);
    *used = xdr_getpos(&xdrs);
    return ok;
}

// Frees what a decode under code allocated, through an XDR_FREE stream without a buffer.
template <typename T>
void FreeAs(uint32_t code, T* record)
{
    XDR xdrs;
    orv_xdrmem_create(&xdrs, nullptr, 0, XDR_FREE);
    uint32_t size = sizeof(T);
    int processed = 0;
    EXPECT_EQ(kwsProt_MediaManager(&xdrs, code, reinterpret_cast<char*>(record), &size, &processed), 1);
}

Bytes Slice(const Bytes& wire, size_t at, size_t n)
{
    return Bytes(wire.begin() + static_cast<std::ptrdiff_t>(at), wire.begin() + static_cast<std::ptrdiff_t>(at + n));
}

size_t IndexOf(const std::vector<std::string>& lines, const std::string& line)
{
    // A line not found gives lines.size(), so EXPECT_LT(IndexOf(...), lines.size()) checks
    // presence, and comparing two indexes checks order.
    return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

// The volume list reply sends its array first and its header after it, and prints so.
TEST(MediaManagerStorage, VolumeListReplyPutsTheArrayBeforeTheHeader)
{
    MMVolumeListResp empty;
    empty.responseHeader.sequenceNo = 5;
    Bytes wire = Wire("MMVolumeListResp", &empty);
    // An empty list is its count word 0, followed by the 24-byte header.
    ASSERT_EQ(wire.size(), 4 + kResponseHeader);
    EXPECT_EQ(Slice(wire, 0, 4), (Bytes{0, 0, 0, 0}));

    int32_t ids[3] = {7, 8, 0x01020304};
    MMVolumeListResp reply;
    reply.volumeIdList.volumeIdList_len = 3;
    reply.volumeIdList.volumeIdList_val = ids;
    reply.responseHeader.sequenceNo = 5;
    wire = Wire("MMVolumeListResp", &reply);
    ASSERT_EQ(wire.size(), 4 + 12 + kResponseHeader);
    // The count 3, then the three ids; 0x01020304 shows big-endian order.
    EXPECT_EQ(Slice(wire, 0, 16), (Bytes{0, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0, 8, 1, 2, 3, 4}));
    // The header follows: its status text is null, its sequence number 5.
    EXPECT_EQ(Slice(wire, 16 + 12, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Slice(wire, 16 + 16, 4), (Bytes{0, 0, 0, 5}));

    MMVolumeListResp back;
    u_int used = 0;
    ASSERT_EQ(DecodeAs(0x200001DB, wire, &back, &used), 1);
    // The whole wire is consumed, so the header is read after the array, in the same order it was
    // sent.
    EXPECT_EQ(used, wire.size());
    ASSERT_EQ(back.volumeIdList.volumeIdList_len, 3u);
    EXPECT_EQ(back.volumeIdList.volumeIdList_val[2], 0x01020304);
    EXPECT_EQ(back.responseHeader.sequenceNo, 5);
    FreeAs(0x200001DB, &back);
    // Freeing releases the id array and resets its pointer to null.
    EXPECT_EQ(back.volumeIdList.volumeIdList_val, nullptr);

    Lines().clear();
    EXPECT_EQ(xdr_MMVolumeListResp_dbg(Out, &reply, "MMVolumeListResp", 1), 1);
    const std::vector<std::string> lines = Lines();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "\tDebug MMVolumeListResp start==>");
    // The ids print before the header block, in wire order.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 5),
              (std::vector<std::string>{"\t\tvolumeIdList[0]=7", "\t\tvolumeIdList[1]=8", "\t\tvolumeIdList[2]=16909060",
                                        "\t\tDebug responseHeader start==>"}));
    EXPECT_EQ(lines[lines.size() - 2], "\t\t<==Debug responseHeader end");
    EXPECT_EQ(lines.back(), "\t<==Debug MMVolumeListResp end");
}

// Fixed names travel whole with no length word; an odd width is padded with zeros, and the fill
// is skipped on decoding whatever it holds.
TEST(MediaManagerStorage, FixedWidthNamesTravelWhole)
{
    MMSetMediaPoolGUIDReq guid;
    guid.libraryid = 9;
    std::memset(guid.mediaPoolGuid, 'g', sizeof guid.mediaPoolGuid);
    Bytes wire = Wire("MMSetMediaPoolGUIDReq", &guid);
    // The 33-byte GUID is padded with three zero bytes to 36; with the 4-byte library id and the
    // request header, that gives kRequestHeader + 40.
    ASSERT_EQ(wire.size(), kRequestHeader + 4 + 36);
    EXPECT_EQ(Slice(wire, kRequestHeader + 4, 33), Bytes(33, 'g'));
    EXPECT_EQ(Slice(wire, kRequestHeader + 4 + 33, 3), Bytes(3, 0));
    // A nonzero fill byte is put in the padding; decoding must still succeed and leave the 33 GUID
    // bytes intact.
    wire[kRequestHeader + 4 + 34] = 0x5A;
    MMSetMediaPoolGUIDReq back;
    u_int used = 0;
    ASSERT_EQ(DecodeAs(0x200001E2, wire, &back, &used), 1);
    EXPECT_EQ(used, wire.size());
    EXPECT_EQ(back.libraryid, 9);
    EXPECT_EQ(std::memcmp(back.mediaPoolGuid, guid.mediaPoolGuid, 33), 0);
    FreeAs(0x200001E2, &back);

    // A short alias is sent with the rest of its field as the sender's buffer holds it.
    MMSetDrvAliasReq drive;
    std::memcpy(drive.drvAliasName, "d1", 3);
    // The last byte of the 1024-byte alias travels too: the field is sent whole, not cut at "d1".
    drive.drvAliasName[1023] = 'z';
    wire = Wire("MMSetDrvAliasReq", &drive);
    ASSERT_EQ(wire.size(), kRequestHeader + 4 + 1024);
    EXPECT_EQ(Slice(wire, kRequestHeader + 4, 4), (Bytes{'d', '1', 0, 0}));
    EXPECT_EQ(wire.back(), 'z');
    MMSetLibAliasReq library;
    std::memset(library.libAliasName, 'l', sizeof library.libAliasName);
    EXPECT_EQ(Wire("MMSetLibAliasReq", &library).size(), kRequestHeader + 4 + 128);

    // All 256 bytes of a copy manager's name come back, not only those before the first zero.
    MMAddCopyMgrResp added;
    std::memset(added.copyMgrName, 'q', sizeof added.copyMgrName);
    // "cm" and its zero come before 253 'q' bytes; decoding must return all of them.
    std::memcpy(added.copyMgrName, "cm", 3);
    added.copyMgrCtrlId = 4;
    wire = Wire("MMAddCopyMgrResp", &added);
    // Header, a word, the 256-byte name and the control id word.
    ASSERT_EQ(wire.size(), kResponseHeader + 4 + 256 + 4);
    MMAddCopyMgrResp addedBack;
    ASSERT_EQ(DecodeAs(0x200001F7, wire, &addedBack, &used), 1);
    EXPECT_EQ(std::memcmp(addedBack.copyMgrName, added.copyMgrName, 256), 0);
    EXPECT_EQ(addedBack.copyMgrCtrlId, 4);
    FreeAs(0x200001F7, &addedBack);
}

// The encoded size of records with null strings and empty arrays; those without a header keep
// it whatever their fields hold, but for the data mover's media description, whose filled array
// brings two access nodes of 1,032 bytes.
TEST(MediaManagerStorage, FixedSizes)
{
    struct Case {
        const char* record;
        size_t size;
    } cases[] = {
        {"MMLcpBootReq", 272},
        {"MMLCPMessage", 1552},
        {"MMStandAloneAlertReq", 1028},
        {"MMKWSHDCPOpResp", 4},
        {"MMRecoverMagVolumeReq", 8},
        {"MMDeviceControllerParams", 4132},
        {"Rel59MMDeviceControllerParams", 4116},
        {"MMDriveInfoForDM", 7772},
        {"MMLibraryTypeInfo2", 88},
        {"MMLibInfoForDM", 628},
        {"MMMediaInfoForDM", 8332},
        {"MMContainerInfo", 6416},
        {"MMManageContainerReq", kRequestHeader + 6424},
        {"MMDataTransferredInfoReq", kRequestHeader + 20},
        {"MMScsi2ReleaseResetResp", kResponseHeader},
        {"MMSCSI2ReleaseResetResp", kCommonReply + 128 + 1024 + 4},
        {"MMKWSHExportRsmNotifyResp", kCommonReply + 36 + 36 + 1024},
        {"MMMarkDrivesOnlineReq", 1024},
        {"MMStowhandShutDownReq", 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        const orv_xdr_record_t* r = RecordNamed(c.record);
        ASSERT_NE(r, nullptr);
        familysweep::Record zero(r->size);
        Bytes wire;
        size_t sized = 0;
        ASSERT_TRUE(familysweep::Encode(r, zero.data(), &wire, &sized));
        EXPECT_EQ(wire.size(), c.size);
        // Records that open with a header or a common reply are checked only in their zeroed form;
        // the rest are also encoded filled.
        if (std::strcmp(r->fields[0].name, "requestHeader") == 0 || std::strcmp(r->fields[0].name, "responseHeader") == 0 ||
            std::strcmp(r->fields[0].name, "response") == 0)
            continue;
        familysweep::Record filled(r->size);
        familysweep::Filler filler;
        // The filled record must encode to the same size, except MMMediaInfoForDM, whose filled
        // array adds 2 × 1032 bytes.
        filler.FillRecord(r, filled.data(), 0);
        ASSERT_TRUE(familysweep::Encode(r, filled.data(), &wire, &sized));
        EXPECT_EQ(wire.size(), c.size + (std::string(c.record) == "MMMediaInfoForDM" ? 2 * 1032 : 0));
        // Releases what the filler allocated in the record.
        familysweep::Free(r, filled.data());
    }
}

// An older layout stays a record of its own: with the same values in the fields both have, its
// bytes are the first bytes of the newer layout, which goes on with its added fields.
TEST(MediaManagerStorage, OlderLayoutsArePrefixesOfTheNewer)
{
    struct Case {
        const char* older;
        const char* newer;
        // When 0, only the prefix check and the larger size apply.
        size_t added;  // 0: any length
    } cases[] = {
        {"Rel59MMDeviceControllerParams", "MMDeviceControllerParams", 16},
        {"REL110SP21MMDeviceParams", "MMDeviceParams", 4},
        {"Rel59MMUpdateDeviceControllerReq", "MMUpdateDeviceControllerReq", 4},
        {"REL59MMCreateCenteraMountPathResp", "MMCreateCenteraMountPathResp", 8},
        {"REL59MMDeleteAFAfterPruneReq", "MMDeleteAFAfterPruneReq", 8},
        {"REL61MMIsReservationValidReq", "MMIsReservationValidReq", 0},
        {"Rel59MMGetMedgrpInfoResp", "MMGetMedgrpInfoResp", 8},
        {"MMIdxDOLMStoreInfo80", "MMIdxDOLMStoreInfo", 0},
        {"KWA_GetChunkReq70_t", "KWA_GetChunkReq100_t", 0},
        {"KWA_GetNextChunkReq70_t", "KWA_GetNextChunkReq100_t", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.older);
        Bytes wire[2];
        const char* names[2] = {c.older, c.newer};
        for (int i = 0; i < 2; ++i) {
            const orv_xdr_record_t* r = RecordNamed(names[i]);
            ASSERT_NE(r, nullptr);
            familysweep::Record host(r->size);
            familysweep::Filler filler;
            // A fresh Filler for each record; the test relies on it to give the shared fields of
            // both layouts the same values, so the prefix comparison holds.
            filler.FillRecord(r, host.data(), 0);
            size_t sized = 0;
            ASSERT_TRUE(familysweep::Encode(r, host.data(), &wire[i], &sized));
            familysweep::Free(r, host.data());
        }
        ASSERT_LT(wire[0].size(), wire[1].size());
        EXPECT_EQ(Slice(wire[1], 0, wire[0].size()), wire[0]);
        if (c.added != 0) {
            EXPECT_EQ(wire[1].size() - wire[0].size(), c.added);
        }
    }

    // The add-device requests: the display type, then four controller fields and the DRU id.
    MMAddDeviceReq current;
    REL110SP21MMAddDeviceReq sp21;
    Rel59MMAddDeviceReq rel59;
    const size_t currentSize = Wire("MMAddDeviceReq", &current).size();
    const size_t sp21Size = Wire("REL110SP21MMAddDeviceReq", &sp21).size();
    const size_t rel59Size = Wire("Rel59MMAddDeviceReq", &rel59).size();
    // Worked: the current request is 4 bytes longer than SP21 (the display type), and SP21 is 20
    // bytes longer than Rel59 (four controller fields and the DRU id, one word each).
    EXPECT_EQ(currentSize, sp21Size + 4);
    EXPECT_EQ(sp21Size, rel59Size + 20);

    const orv_xdr_record_t* older = RecordNamed("Rel59MMDeviceControllerParams");
    const orv_xdr_record_t* newer = RecordNamed("MMDeviceControllerParams");
    const char* eight[] = {"SNRVolumeId", "ClientId", "DeviceId", "DeviceControllerId",
                           "UserName", "UserPassword", "Folder", "isStaticShared"};
    ASSERT_EQ(older->fieldCount, 8u);
    // The first eight field names match in the same order; the four added fields account for the
    // 16 extra bytes in the case table.
    ASSERT_EQ(newer->fieldCount, 12u);
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_STREQ(older->fields[i].name, eight[i]);
        EXPECT_STREQ(newer->fields[i].name, eight[i]);
    }
}

// The current create-mount-path reply wants 8 more bytes than the older one sends.
TEST(MediaManagerStorage, CreateMountPathReplyIsReadByItsCodeOnly)
{
    char status[] = "created";
    REL59MMCreateCenteraMountPathResp older;
    older.response.statusString = status;
    older.libraryId = 3;
    older.freeSpaceMB = 0x100000002LL;
    older.newMountPathCClip.id = 11;
    const Bytes wire = Wire("REL59MMCreateCenteraMountPathResp", &older);
    // 268 for the common reply, then 8 + 4 + 4 + 8 + 4 + 256 = 284 more, 552 in all.
    ASSERT_EQ(wire.size(), kCommonReply + 8 + 4 + 4 + 8 + 4 + 256);

    REL59MMCreateCenteraMountPathResp back;
    u_int used = 0;
    ASSERT_EQ(DecodeAs(0x20000280, wire, &back, &used), 1);
    EXPECT_EQ(used, wire.size());
    EXPECT_STREQ(back.response.statusString, "created");
    EXPECT_EQ(back.freeSpaceMB, 0x100000002LL);
    EXPECT_EQ(back.newMountPathCClip.id, 11);
    FreeAs(0x20000280, &back);

    MMCreateCenteraMountPathResp current;
    // Under the current code the decoder wants 8 more bytes: it consumes all 552, then fails with
    // 0.
    EXPECT_EQ(DecodeAs(0x2000033F, wire, &current, &used), 0);
    EXPECT_EQ(used, wire.size());
    // The status string was already allocated before the failure, so the failed decode still has
    // to be freed.
    EXPECT_NE(current.response.statusString, nullptr);
    FreeAs(0x2000033F, &current);
    // After freeing the failed decode, every pointer in the record must be null.
    EXPECT_TRUE(familysweep::AllPointersNull(RecordNamed("MMCreateCenteraMountPathResp"),
                                             reinterpret_cast<const char*>(&current)));

    Bytes longer = wire;
    // The 8 appended bytes are read as the 64-bit diskCapacityMB, high word first: 1 then 2.
    longer.insert(longer.end(), {0, 0, 0, 1, 0, 0, 0, 2});
    MMCreateCenteraMountPathResp full;
    ASSERT_EQ(DecodeAs(0x2000033F, longer, &full, &used), 1);
    EXPECT_EQ(full.diskCapacityMB, 0x100000002LL);
    FreeAs(0x2000033F, &full);
}

// One body serves three codes; its 64-bit size follows the entity id at once.
TEST(MediaManagerStorage, DataTransferredBodyUnderThreeCodes)
{
    MMDataTransferredInfoReq request;
    request.entityId = 1;
    request.sizeMB = 0x0000000500000006LL;
    request.transferType = 7;
    request.durationSec = 8;
    const Bytes wire = Wire("MMDataTransferredInfoReq", &request);
    ASSERT_EQ(wire.size(), kRequestHeader + 20);
    EXPECT_EQ(Slice(wire, kRequestHeader, 20),
              (Bytes{0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0, 8}));
    // All three codes route to this body and read back the same values.
    for (uint32_t code : {0x200002A1u, 0x200002A3u, 0x200002A5u}) {
        SCOPED_TRACE(code);
        MMDataTransferredInfoReq back;
        u_int used = 0;
        ASSERT_EQ(DecodeAs(code, wire, &back, &used), 1);
        EXPECT_EQ(used, wire.size());
        EXPECT_EQ(back.entityId, 1);
        EXPECT_EQ(back.sizeMB, 0x0000000500000006LL);
        EXPECT_EQ(back.durationSec, 8);
        FreeAs(code, &back);
    }

    // The copy manager's add request: the header, then the ten fields with nothing between.
    MMAddCopyMgrReq add;
    std::memset(add.copyMgrParams.manufacturer, 'm', sizeof add.copyMgrParams.manufacturer);
    std::memset(add.copyMgrParams.model, 'o', sizeof add.copyMgrParams.model);
    add.copyMgrParams.concurrencyLimit = 2;
    add.copyMgrParams.copyManagerType = 6;
    const Bytes copyMgr = Wire("MMAddCopyMgrReq", &add);
    // Twelve values: the header, then the ten fields of the parameters, with the fixed arrays at
    // their own widths (64, 32, 64, 32, 16, 32, 32 bytes).
    ASSERT_EQ(copyMgr.size(), kRequestHeader + 64 + 4 + 32 + 4 + 64 + 32 + 16 + 32 + 32 + 4);
    EXPECT_EQ(Slice(copyMgr, kRequestHeader + 64, 4), (Bytes{0, 0, 0, 2}));
    // Offset of the 16-byte manufacturer field, the seventh after the header; model's 32 bytes
    // follow it at once.
    const size_t manufacturer = kRequestHeader + 64 + 4 + 32 + 4 + 64 + 32;
    EXPECT_EQ(Slice(copyMgr, manufacturer, 16), Bytes(16, 'm'));
    EXPECT_EQ(Slice(copyMgr, manufacturer + 16, 32), Bytes(32, 'o'));
    EXPECT_EQ(Slice(copyMgr, copyMgr.size() - 4, 4), (Bytes{0, 0, 0, 6}));
}

// The three magnetic configurations carry no header and differ only in their mount-path
// records: empty, they are the same 260 bytes.
TEST(MediaManagerStorage, MagneticConfigurationsWithoutMountPaths)
{
    MMMagneticConfig current;
    REL100MMMagneticConfig rel100;
    REL110MMMagneticConfig rel110;
    for (char* id : {current.kwshRequestID, rel100.kwshRequestID, rel110.kwshRequestID}) {
        std::memset(id, 'r', 256);
        // Each 256-byte request id is filled with 'r' and ends in a zero.
        id[255] = 0;
    }
    const Bytes wire = Wire("MMMagneticConfig", &current);
    ASSERT_EQ(wire.size(), 260u);
    EXPECT_EQ(Slice(wire, 0, 4), (Bytes{'r', 'r', 'r', 'r'}));
    // The word after the 256-byte id is 0, for the empty mount-path part; with it the three
    // layouts encode to the same 260 bytes.
    EXPECT_EQ(Slice(wire, 256, 4), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(Wire("REL100MMMagneticConfig", &rel100), wire);
    EXPECT_EQ(Wire("REL110MMMagneticConfig", &rel110), wire);
}

// Codes that share a body, and neighbours whose names differ from their records'.
TEST(MediaManagerStorage, CodeRows)
{
    struct Row {
        uint32_t code;
        const char* name;
        const char* record;
    } rows[] = {
        {0x2000031B, "MM_SCSI2_RELEASE_RESET_RESP", "MMScsi2ReleaseResetResp"},
        {0x2000030E, "MM_SCSI2_RELEASE_RESET_KWSH_RESP", "MMSCSI2ReleaseResetResp"},
        {0x20000296, "MM_SET_DEVICE_CONTROLLER_STAUS_REQ", "MMSetDeviceControllerStatusReq"},
        {0x20000297, "MM_SET_DEVICE_CONTROLLER_STAUS_RESP", "MMSetDeviceControllerStatusResp"},
        {0x20000282, "MM_DELETE_CENTERA_CCLIP_RESP", "MMDeleteCenteraCClipsResp"},
        {0x20000154, "MM_DELETE_FILE_KWSHRESP", "MMDeleteFileResp"},
        {0x20000291, "MM_ARCHIVE_PRUNE_CLEANUP_RESP", "MMDeleteFileResp"},
        {0x20000283, "REL59_MM_GET_DEVICE_LIST_REQ", "MMGetDeviceListReq"},
        {0x2000031E, "MM_GET_DEVICE_LIST_REQ", "MMGetDeviceListReq"},
        {0x2000004F, "REL59_MM_GET_MEDGRP_INFO_REQ", "MMGetMedgrpInfoReq"},
        {0x2000030C, "MM_GET_MEDGRP_INFO_REQ", "MMGetMedgrpInfoReq"},
        {0x20000050, "REL59_MM_GET_MEDGRP_INFO_RESP", "Rel59MMGetMedgrpInfoResp"},
        {0x200002FA, "MM_SYNC_ACSLS_REQ", "MMSyncAcslsReq"},
        {0x2000043B, "MM_PRE_FETCH_TAPE_REQ", "MMSyncAcslsReq"},
        {0x2000043C, "MM_PRE_FETCH_TAPE_RESP", "MMSyncAcslsResp"},
        {0x2000043D, "MM_KWSH_PRE_FETCH_TAPE_RESP", "MMKWSHPreFetchTapeResp"},
        {0x20000293, "MM_MAGNETIC_MOUNT_VOL_RESP", "MMMagneticMountResp"},
        {0x20000299, "MM_MAGNETIC_UNMOUNT_VOL_RESP", "MMMagneticUnMountResp"},
        {0x20000307, "MM_SCAN_MAG_VOLUME_KWSHRESP", "MMRecoveryVolumeKWSHResp"},
        {0x2000024F, "REL59_MM_WRONG_MEDIA_BLINDLIB_KWSHRESP", "REL59MMWrongMediaKWSHResp"},
        {0x20000318, "MM_WRONG_MEDIA_BLINDLIB_KWSHRESP", "MMWrongMediaKWSHResp"},
        {0x20000224, "MM_SET_LIB_PRIVATEDATA_REQ", "MMSetPrivateDataReq"},
        {0x20000225, "MM_SET_LIB_PRIVATEDATA_RESP", "MMSetPrivateDataResp"},
        {0x200003B3, "MM_GET_DOLMSTORE_INFO_80_REQ", "MMGetDOLMStoreInfoReq"},
        {0x200003DE, "MM_GET_DOLMSTORE_INFO_REQ", "MMGetDOLMStoreInfoReq"},
        {0x2000045B, "MM_PRUNED_FLA_AFILES_REQ", "MMPrunedCIAFilesReq"},
        {0x2000045C, "MM_PRUNED_FLA_AFILES_RESP", "MMPrunedCIAFilesResp"},
        {0x200004FB, "MM_ADD_DEVICE_REQ", "MMAddDeviceReq"},
        {0x20000485, "MM_GET_INDEXCACHE_LIST_FORSH_RESP11", "MMGetIndexCacheListForSHResp11"},
        {0x20000310, "REL61_MM_RESERVE_MOUNT_VOL_FOR_DRIVE_RESP", "REL61MMReserveMountVolForDriveResp"},
        {0x200003E1, "MM_RESERVE_MOUNT_VOL_FOR_DRIVE_RESP", "MMReserveMountVolForDriveResp"},
        {0x20000369, "KWA_GET_CHUNK70_RESP", "KWA_GetChunkResp70_t"},
        {0x2000038E, "MM_MAGNETIC_CONFIG", "MMMagneticConfig"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each code must carry its listed name and route to the listed record; several rows here
        // share one record.
        EXPECT_STREQ(KWS_MediaManager_PM_STRING(row.code), row.name);
        const orv_xdr_record_t* body = BodyOf(row.code);
        ASSERT_NE(body, nullptr);
        EXPECT_STREQ(body->name, row.record);
    }

    // The SCSI-2 reset reply of the media manager is its header alone; the storage host's names
    // the library and the drive.
    MMSCSI2ReleaseResetResp host;
    std::memcpy(host.libName, "lib", 4);
    host.driveId = 12;
    Lines().clear();
    EXPECT_EQ(dbg_MediaManager(0x2000030E, reinterpret_cast<const char*>(&host), Out), 1);
    const std::vector<std::string> lines = Lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "\tDebug MMSCSI2ReleaseResetResp start==>");
    EXPECT_EQ(lines[2], "\t\tDebug response start==>");
    // libName, then driveName, then driveId: the storage host's reply prints its fields in that
    // order after its common reply.
    EXPECT_LT(IndexOf(lines, "\t\tlibName Total bytes: 128\n"), IndexOf(lines, "\t\tdriveName Total bytes: 1024\n"));
    EXPECT_LT(IndexOf(lines, "\t\tdriveName Total bytes: 1024\n"), IndexOf(lines, "\t\tdriveId=12"));
    EXPECT_LT(IndexOf(lines, "\t\tdriveId=12"), lines.size());
    MMScsi2ReleaseResetResp plain;
    Lines().clear();
    EXPECT_EQ(dbg_MediaManager(0x2000031B, reinterpret_cast<const char*>(&plain), Out), 1);
    // The two framing lines, the record's own start and end, and nine lines for its header alone.
    ASSERT_EQ(Lines().size(), 2u + 2 + 9);
    EXPECT_EQ(Lines()[1], "\tDebug MMScsi2ReleaseResetResp start==>");
    EXPECT_EQ(Lines()[2], "\t\tDebug responseHeader start==>");
}

// Passwords travel whole but print as one hidden line, not as a dump of their 2,048 bytes.
TEST(MediaManagerStorage, PasswordsPrintHidden)
{
    const char secret[] = "s3cr3tVal";
    Rel59MMDeviceControllerParams controller;
    std::memcpy(controller.UserPassword, secret, sizeof secret);
    std::memcpy(controller.UserName, "operator", 9);
    MMDriveInfoForDM drive;
    std::memcpy(drive.filerPassword, secret, sizeof secret);
    MMMediaInfoForDM media;
    std::memcpy(media.DRPassword, secret, sizeof secret);
    std::memcpy(media.mountPathPassword, secret, sizeof secret);

    struct Case {
        const char* name;
        std::vector<std::string> hidden;
        int (*print)(const void*);
        const void* record;
    } cases[] = {
        {"Rel59MMDeviceControllerParams",
         {"\tUserPassword=<hidden>"},
         [](const void* r) {
             return xdr_Rel59MMDeviceControllerParams_dbg(Out, static_cast<const Rel59MMDeviceControllerParams*>(r),
                                                          "c", 0);
         },
         &controller},
        {"MMDriveInfoForDM",
         {"\tfilerPassword=<hidden>"},
         [](const void* r) { return xdr_MMDriveInfoForDM_dbg(Out, static_cast<const MMDriveInfoForDM*>(r), "d", 0); },
         &drive},
        {"MMMediaInfoForDM",
         {"\tmountPathPassword=<hidden>", "\tDRPassword=<hidden>"},
         [](const void* r) { return xdr_MMMediaInfoForDM_dbg(Out, static_cast<const MMMediaInfoForDM*>(r), "m", 0); },
         &media},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lines().clear();
        EXPECT_EQ(c.print(c.record), 1);
        for (const std::string& line : Lines()) {
            EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
            // The password's first bytes must not appear as a hex dump either.
            EXPECT_EQ(line.find("73 33 63 72"), std::string::npos) << line;
            // No 2048-byte dump of the password field is printed.
            EXPECT_EQ(line.find("Total bytes: 2048"), std::string::npos) << line;
        }
        for (const std::string& hidden : c.hidden)
            EXPECT_EQ(std::count(Lines().begin(), Lines().end(), hidden), 1) << hidden;
    }
    // The user name beside the password still prints.
    Lines().clear();
    xdr_Rel59MMDeviceControllerParams_dbg(Out, &controller, "c", 0);
    // UserName is still dumped in full, as 1024 bytes.
    EXPECT_LT(IndexOf(Lines(), "\tUserName Total bytes: 1024\n"), Lines().size());

    const Bytes wire = Wire("Rel59MMDeviceControllerParams", &controller);
    // The password begins after the four id words (16 bytes) and the 1024-byte UserName, so the
    // wire carries it unmasked at offset 1040.
    EXPECT_EQ(Slice(wire, 16 + 1024, sizeof secret), Bytes(secret, secret + sizeof secret));
}

}  // namespace media_manager_storage_test
