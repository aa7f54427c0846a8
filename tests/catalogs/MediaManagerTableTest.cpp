// The MediaManager family's whole code table through its three entry points (the dense range, its
// holes, the shared bodies, the free pass of every code) and the later messages' layouts: both
// headers of the active-snapshot message, the release-100 data-mover media, the performance
// counters, fixed paths, floats, and the passwords and keys that print hidden.
#include <rpc/xdr.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/FamilySweep.h"
#include "xdrgen/MediaManager.h"

ORV_XDR_DECLARE_LAYOUT(MediaManager);

namespace media_manager_table_test {

using familysweep::Bytes;
using familysweep::Lines;
using familysweep::Out;

constexpr uint32_t kFirst = 0x2000000F;
constexpr uint32_t kLast = 0x200004FB;
const std::string kStart = "Debug start (Message in MediaManager subsystem) ****";
const std::string kEnd = "Debug end (Message in MediaManager subsystem) ****";

const orv_xdr_code_t* RowOf(uint32_t code)
{
    const orv_xdr_layout_t& family = ORV_XDR_LAYOUT(MediaManager);
    for (uint32_t i = 0; i < family.codeCount; ++i)
        if (family.codes[i].code == code)
            return &family.codes[i];
    return nullptr;
}

const orv_xdr_record_t* RecordNamed(const char* name)
{
    const orv_xdr_layout_t& family = ORV_XDR_LAYOUT(MediaManager);
    for (uint32_t i = 0; i < family.recordCount; ++i)
        if (std::strcmp(family.records[i]->name, name) == 0)
            return family.records[i];
    ADD_FAILURE() << "no record " << name;
    return nullptr;
}

// The wire form of a typed record through its layout's codec.
template <typename T>
Bytes Wire(const char* name, T* record)
{
    const orv_xdr_record_t* r = RecordNamed(name);
    EXPECT_EQ(r->size, sizeof(T)) << name;
    Bytes out;
    size_t sized = 0;
    EXPECT_TRUE(familysweep::Encode(r, reinterpret_cast<char*>(record), &out, &sized)) << name;
    EXPECT_EQ(out.size(), sized) << name;
    return out;
}

// What one call of the converter did for a code, on a decoding stream over a few bytes.
struct Outcome {
    int result;
    int converted;
    uint32_t size;
    u_int position;
};

Outcome ConvertOnDecode(uint32_t code)
{
    alignas(8) char data[16] = {};
    Outcome o{-1, -1, 4321, 0};
    XDR xdrs;
    orv_xdrmem_create(&xdrs, data, sizeof data, XDR_DECODE);
    o.result = kwsProt_MediaManager(&xdrs, code, data, &o.size, &o.converted);
    o.position = xdr_getpos(&xdrs);
    return o;
}

std::vector<std::string> PrintCode(uint32_t code, const char* body)
{
    Lines().clear();
    EXPECT_EQ(dbg_MediaManager(code, body, Out), 1);
    return Lines();
}

TEST(MediaManagerTable, NamesAtTheEdgesOfTheRange)
{
    const struct {
        uint32_t code;
        const char* name;
    } cases[] = {
        {0x2000000F, "REL59_MM_EXCHANGE_VOL_RESERVE_REQ"},
        {0x200004FB, "MM_ADD_DEVICE_REQ"},
        {0x20000492, "MM_SM_ACTIVE_SNAP_REQ"},
        {0x20000493, "MM_SM_ACTIVE_SNAP_RESP"},
        {0x2000044D, "REL100_MM_MAGNETIC_INITVOL_KWSHRESP"},
        {0x2000000E, "UNKNOWN"},
        {0x200004FC, "UNKNOWN"},
        {0x20000000, "UNKNOWN"},
        {0x09000001, "UNKNOWN"},
        {0xFFFFFFFF, "UNKNOWN"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(KWS_MediaManager_PM_STRING(c.code), c.name) << std::hex << c.code;
}

// Codes just outside the range, and the family code that the session routes here, pass through.
TEST(MediaManagerTable, CodesOutsideTheRangeAreNotConverted)
{
    for (uint32_t code : {0x2000000Eu, 0x200004FCu, 0x20000000u, 0x1FFFFFFFu, 0x00000000u}) {
        SCOPED_TRACE(code);
        Outcome o = ConvertOnDecode(code);
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.converted, 0);
        EXPECT_EQ(o.size, 4321u);
        EXPECT_EQ(o.position, 0u);
        EXPECT_EQ(PrintCode(code, "x"), (std::vector<std::string>{kStart, kEnd}));
    }
}

// Every value of the family's first 1,280 codes: a hole answers the same way through all three
// entry points, and the range holds exactly 111 of them.
TEST(MediaManagerTable, HolesAnswerAlikeThroughAllThreeEntryPoints)
{
    uint32_t holesInRange = 0;
    uint32_t named = 0;
    // The holes of the range lie in 26 runs between rows, the longest of 57 codes.
    uint32_t runs = 0;
    uint32_t run = 0;
    uint32_t longest = 0;
    alignas(8) char body[16] = {};
    for (uint32_t code = 0x20000000; code <= 0x200004FF; ++code) {
        SCOPED_TRACE(testing::Message() << std::hex << code);
        const bool unknown = std::string(KWS_MediaManager_PM_STRING(code)) == "UNKNOWN";
        const orv_xdr_code_t* row = RowOf(code);
        EXPECT_EQ(unknown, row == nullptr);
        if (!unknown) {
            EXPECT_STREQ(KWS_MediaManager_PM_STRING(code), row->name);
            ++named;
            run = 0;
            continue;
        }
        Outcome o = ConvertOnDecode(code);
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.converted, 0);
        EXPECT_EQ(o.size, 4321u);
        EXPECT_EQ(o.position, 0u);
        EXPECT_EQ(PrintCode(code, body), (std::vector<std::string>{kStart, kEnd}));
        if (code >= kFirst && code <= kLast) {
            ++holesInRange;
            runs += run == 0 ? 1 : 0;
            longest = std::max(longest, ++run);
        }
    }
    EXPECT_EQ(named, 1150u);
    EXPECT_EQ(holesInRange, 111u);
    EXPECT_EQ(runs, 26u);
    EXPECT_EQ(longest, 57u);
    EXPECT_EQ(kLast - kFirst + 1, 1261u);
}

// A known code never answers like a hole: it converts (here on an encode of a cleared body) and
// prints its body's block between the banners.
TEST(MediaManagerTable, EveryRowConvertsAndPrintsItsBody)
{
    const orv_xdr_layout_t& family = ORV_XDR_LAYOUT(MediaManager);
    for (uint32_t i = 0; i < family.codeCount; ++i) {
        const orv_xdr_code_t& row = family.codes[i];
        SCOPED_TRACE(row.name);
        ASSERT_NE(row.body, nullptr);
        EXPECT_GE(row.code, kFirst);
        EXPECT_LE(row.code, kLast);
        familysweep::Record host(row.body->size);
        XDR sizing;
        orv_xdr_sizing_create(&sizing, nullptr);
        uint32_t size = 0;
        int converted = 0;
        EXPECT_EQ(kwsProt_MediaManager(&sizing, row.code, host.data(), &size, &converted), 1);
        EXPECT_EQ(converted, 1);
        EXPECT_EQ(size, row.body->size);
        EXPECT_GT(orv_xdr_sizing_count(&sizing), 0u);
        std::vector<std::string> lines = PrintCode(row.code, host.data());
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[1], "\tDebug " + std::string(row.body->name) + " start==>");
    }
}

TEST(MediaManagerTable, FirstAndLastCodesConvertTheirBodies)
{
    EXPECT_STREQ(RowOf(0x2000000F)->body->name, "REL59MMExchangeVolReserveReq");
    EXPECT_STREQ(RowOf(0x200004FB)->body->name, "MMAddDeviceReq");

    MMAddDeviceReq add;
    add.druId = 7;
    Bytes direct = Wire("MMAddDeviceReq", &add);
    Bytes wire(direct.size());
    XDR xdrs;
    orv_xdrmem_create(&xdrs, reinterpret_cast<char*>(wire.data()), static_cast<u_int>(wire.size()), XDR_ENCODE);
    uint32_t size = 0;
    int converted = 0;
    EXPECT_EQ(kwsProt_MediaManager(&xdrs, 0x200004FB, reinterpret_cast<char*>(&add), &size, &converted), 1);
    EXPECT_EQ(converted, 1);
    EXPECT_EQ(size, sizeof(MMAddDeviceReq));
    EXPECT_EQ(wire, direct);

    REL59MMExchangeVolReserveReq exchange;
    direct = Wire("REL59MMExchangeVolReserveReq", &exchange);
    REL59MMExchangeVolReserveReq back;
    direct.push_back(0);
    orv_xdrmem_create(&xdrs, reinterpret_cast<char*>(direct.data()), static_cast<u_int>(direct.size() - 1), XDR_DECODE);
    size = sizeof back;
    EXPECT_EQ(kwsProt_MediaManager(&xdrs, 0x2000000F, reinterpret_cast<char*>(&back), &size, &converted), 1);
    EXPECT_EQ(converted, 1);
    EXPECT_EQ(xdr_getpos(&xdrs), direct.size() - 1);
    orv_xdrmem_create(&xdrs, nullptr, 0, XDR_FREE);
    EXPECT_EQ(kwsProt_MediaManager(&xdrs, 0x2000000F, reinterpret_cast<char*>(&back), &size, &converted), 1);
}

// The 30 bodies that serve several codes, with all 70 of their codes.
TEST(MediaManagerTable, SharedBodiesServeTheirCodes)
{
    const std::map<std::string, std::vector<uint32_t>> shared = {
        {"MMGetMedgrpInfoReq", {0x2000004F, 0x2000030C}},
        {"MMListMountPathsResp", {0x200000B8, 0x200000D4}},
        {"MMReplaceActiveVol2Req", {0x200000E1, 0x20000311}},
        {"MMMagneticResp", {0x20000152, 0x20000153, 0x20000155, 0x20000163}},
        {"MMDeleteFileResp", {0x20000154, 0x20000291}},
        {"MMActivateDcpKWSHResp", {0x2000017E, 0x20000180}},
        {"MMDeActivateDcpKWSHResp", {0x2000017F, 0x20000181}},
        {"MMSetPrivateDataReq", {0x20000222, 0x20000224}},
        {"MMSetPrivateDataResp", {0x20000223, 0x20000225}},
        {"REL59MMWrongMediaKWSHResp", {0x2000022C, 0x2000024F}},
        {"MMGetDeviceListReq", {0x20000283, 0x2000031E}},
        {"MMMagneticMountResp", {0x20000292, 0x20000293}},
        {"MMMagneticUnMountResp", {0x20000298, 0x20000299}},
        {"MMDataTransferredInfoReq", {0x200002A1, 0x200002A3, 0x200002A5}},
        {"MMDataTransferredInfoResp", {0x200002A2, 0x200002A4, 0x200002A6}},
        {"MMSyncAcslsReq", {0x200002FA, 0x2000043B}},
        {"MMSyncAcslsResp", {0x200002FB, 0x2000043C}},
        {"MMRecoveryVolumeKWSHResp", {0x20000306, 0x20000307}},
        {"MMWrongMediaKWSHResp", {0x20000317, 0x20000318}},
        {"MMReserveMountVolForDriveReq", {0x20000350, 0x200003E0, 0x2000044F}},
        {"MMPrunedCIAFilesReq", {0x2000036D, 0x2000045B}},
        {"MMPrunedCIAFilesResp", {0x2000036E, 0x2000045C}},
        {"MM_GLRCreateSnapReq_t", {0x20000397, 0x200003D2, 0x20000402, 0x200004F7}},
        {"MM_GLRCreateSnapResp_t", {0x20000398, 0x200003D3, 0x20000403, 0x200004F8}},
        {"MMGetDOLMStoreInfoReq", {0x200003B3, 0x200003DE}},
        {"MMTapeCatalogKWSHResp", {0x200003CC, 0x200003CF}},
        {"MMGetDOLMSubStoreListReq", {0x200003FB, 0x20000472}},
        {"MMUpdateSHSearchServerCoreInfoResp", {0x2000041C, 0x200004BC, 0x200004F6}},
        {"REL100MMMagneticResp", {0x2000044D, 0x20000452}},
        {"MM_SMActiveSnapInfoMsg", {0x20000492, 0x20000493}},
    };
    std::map<std::string, std::vector<uint32_t>> actual;
    const orv_xdr_layout_t& family = ORV_XDR_LAYOUT(MediaManager);
    for (uint32_t i = 0; i < family.codeCount; ++i)
        actual[family.codes[i].body->name].push_back(family.codes[i].code);
    size_t codes = 0;
    for (const auto& body : actual) {
        if (body.second.size() < 2)
            continue;
        std::vector<uint32_t> sorted = body.second;
        std::sort(sorted.begin(), sorted.end());
        auto it = shared.find(body.first);
        ASSERT_NE(it, shared.end()) << body.first << " serves several codes";
        EXPECT_EQ(sorted, it->second) << body.first;
        codes += sorted.size();
    }
    EXPECT_EQ(codes, 70u);
    EXPECT_EQ(shared.size(), 30u);

    for (uint32_t code : shared.at("MMMagneticResp")) {
        MMMagneticResp reply;
        std::vector<std::string> lines = PrintCode(code, reinterpret_cast<const char*>(&reply));
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], "\tDebug MMMagneticResp start==>");
    }
}

TEST(MediaManagerTable, ClearMountsReplyPrintsThirteenLines)
{
    MMClearMountsForJobResp reply;
    std::memcpy(reply.responseHeader.myversion, "\x01\x02\x03\x04", 4);
    reply.responseHeader.sequenceNo = 5;
    std::vector<std::string> lines = PrintCode(0x20000014, reinterpret_cast<const char*>(&reply));
    const std::vector<std::string> expected = {
        kStart,
        "\tDebug MMClearMountsForJobResp start==>",
        "\t\tDebug responseHeader start==>",
        "\t\t\tmagicNo=0",
        "\t\t\tmyversion Total bytes: 4\n",
        "\t\t\t[0-3] :\t[01 02 03 04 00 00 00 00 00 \t00 00 00 00 00 00 00 00 \t00 00 00 00 00 00 00 00 \t00 00 00 00 00 "
        "00 00 ] : [.........\t........\t........\t.......]",
        "\t\t\tstatusCode=0",
        "\t\t\tstatusString=(null)",
        "\t\t\tsequenceNo=5",
        "\t\t\tcontinued=0",
        "\t\t<==Debug responseHeader end",
        "\t<==Debug MMClearMountsForJobResp end",
        kEnd,
    };
    EXPECT_EQ(lines, expected);
    Lines().clear();
    EXPECT_EQ(dbg_MediaManager(0x20000014, nullptr, Out), 1);
    EXPECT_EQ(dbg_MediaManager(0x20000014, reinterpret_cast<const char*>(&reply), nullptr), 1);
    EXPECT_TRUE(Lines().empty());
}

// Counts of the counted arrays and variable blocks at every depth held in place.
void CollectCounts(const orv_xdr_record_t* r, const char* base, std::vector<uint32_t>* out)
{
    for (uint32_t i = 0; i < r->fieldCount; ++i) {
        const orv_xdr_field_t& f = r->fields[i];
        const char* at = base + f.offset;
        if (f.form == ORV_FORM_VAR || f.kind == ORV_KIND_BYTES)
            out->push_back(familysweep::LoadCount(at));
        if (f.kind == ORV_KIND_RECORD && (f.form == ORV_FORM_PLAIN || f.form == ORV_FORM_FIXED)) {
            uint32_t n = f.form == ORV_FORM_FIXED ? f.count : 1;
            for (uint32_t k = 0; k < n; ++k)
                CollectCounts(f.record, at + static_cast<size_t>(k) * f.elemSize, out);
        }
    }
}

// The free pass through the converter, for every code: converted, every pointer released and
// cleared, every count as the decode left it.
TEST(MediaManagerTable, FreePassOfEveryCodeKeepsTheCounts)
{
    const orv_xdr_layout_t& family = ORV_XDR_LAYOUT(MediaManager);
    for (uint32_t i = 0; i < family.codeCount; ++i) {
        const orv_xdr_code_t& row = family.codes[i];
        SCOPED_TRACE(row.name);
        familysweep::Record host(row.body->size);
        familysweep::Filler filler;
        filler.FillRecord(row.body, host.data(), 0);
        Bytes wire;
        size_t sized = 0;
        ASSERT_TRUE(familysweep::Encode(row.body, host.data(), &wire, &sized));
        familysweep::Free(row.body, host.data());

        familysweep::Record decoded(row.body->size);
        ASSERT_TRUE(familysweep::Decode(row.body, wire, wire.size(), decoded.data()));
        std::vector<uint32_t> before;
        CollectCounts(row.body, decoded.data(), &before);

        XDR xdrs;
        orv_xdrmem_create(&xdrs, nullptr, 0, XDR_FREE);
        uint32_t size = 0;
        int converted = 0;
        EXPECT_EQ(kwsProt_MediaManager(&xdrs, row.code, decoded.data(), &size, &converted), 1);
        EXPECT_EQ(converted, 1);
        EXPECT_EQ(size, row.body->size);
        EXPECT_TRUE(familysweep::AllPointersNull(row.body, decoded.data()));
        std::vector<uint32_t> after;
        CollectCounts(row.body, decoded.data(), &after);
        EXPECT_EQ(after, before);
    }
}

// The active-snapshot message carries both headers whichever way it travels: request and answer
// are the same bytes, and a decode under either code fills the whole record.
TEST(MediaManagerTable, ActiveSnapshotCarriesBothHeaders)
{
    MM_SMActiveSnapInfoMsg msg;
    std::memcpy(msg.requestHeader.myversion, "\x0A\x0B\x0C\x0D", 4);
    msg.requestHeader.magicNo = 0x11;
    msg.responseHeader.magicNo = 0x22;
    msg.jobId = -2;
    char error[] = "err";
    msg.sErrString = error;
    Bytes wire = Wire("MM_SMActiveSnapInfoMsg", &msg);
    ASSERT_GE(wire.size(), 28u + 24u);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 8), (Bytes{0, 0, 0, 0x11, 0x0A, 0x0B, 0x0C, 0x0D}));
    EXPECT_EQ(Bytes(wire.begin() + 28, wire.begin() + 32), (Bytes{0, 0, 0, 0x22}));

    for (uint32_t code : {0x20000492u, 0x20000493u}) {
        SCOPED_TRACE(code);
        Bytes copy = wire;
        XDR xdrs;
        orv_xdrmem_create(&xdrs, reinterpret_cast<char*>(copy.data()), static_cast<u_int>(copy.size()), XDR_DECODE);
        MM_SMActiveSnapInfoMsg back;
        uint32_t size = sizeof back;
        int converted = 0;
        ASSERT_EQ(kwsProt_MediaManager(&xdrs, code, reinterpret_cast<char*>(&back), &size, &converted), 1);
        EXPECT_EQ(converted, 1);
        EXPECT_EQ(xdr_getpos(&xdrs), wire.size());
        EXPECT_EQ(back.requestHeader.magicNo, 0x11);
        EXPECT_EQ(back.responseHeader.magicNo, 0x22);
        int64_t job = back.jobId;
        EXPECT_EQ(job, -2);
        EXPECT_STREQ(back.sErrString, "err");
        std::vector<std::string> lines = PrintCode(code, reinterpret_cast<const char*>(&back));
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[1], "\tDebug MM_SMActiveSnapInfoMsg start==>");
        EXPECT_EQ(lines[2], "\t\tDebug requestHeader start==>");
        orv_xdrmem_create(&xdrs, nullptr, 0, XDR_FREE);
        EXPECT_EQ(kwsProt_MediaManager(&xdrs, code, reinterpret_cast<char*>(&back), &size, &converted), 1);
        EXPECT_EQ(back.sErrString, nullptr);
    }
}

TEST(MediaManagerTable, PerformanceCountersHaveNoHeader)
{
    MM_JobPerfCounterCollectionXDR counters;
    counters.AppType = 0x01020304;
    counters.Reserved1 = 0x0102030405060708ull;
    Bytes wire = Wire("MM_JobPerfCounterCollectionXDR", &counters);
    ASSERT_EQ(wire.size(), 60u);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(Bytes(wire.begin() + 48, wire.end()), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0}));
}

// The release-100 media description widens freeBytesMB and adds reserves and a key to the
// current one; everything fixed travels whole.
TEST(MediaManagerTable, Release100MediaLayout)
{
    MMMediaInfoForDM current;
    REL100MMMediaInfoForDM rel100;
    EXPECT_EQ(Wire("MMMediaInfoForDM", &current).size(), 8332u);
    Bytes wire = Wire("REL100MMMediaInfoForDM", &rel100);
    EXPECT_EQ(wire.size(), 8364u);
    EXPECT_EQ(wire.size(), 8332u + 4 + 2 * 4 + 2 * 8 + 4);
    // The absent key is the absent-string word just before the last 64 bytes.
    EXPECT_EQ(Bytes(wire.end() - 68, wire.end() - 64), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));

    rel100.freeBytesMB = 0x0000000500000006ll;
    wire = Wire("REL100MMMediaInfoForDM", &rel100);
    // mediaId, barCode[256], uniqueId[300], mediaType, numberOfSides, sideId, sideName[80],
    // isOmlValid, volumeId: freeBytesMB starts at byte 660.
    EXPECT_EQ(Bytes(wire.begin() + 660, wire.begin() + 668), (Bytes{0, 0, 0, 5, 0, 0, 0, 6}));
}

TEST(MediaManagerTable, SnapshotActionPathIsAlwaysFullWidth)
{
    MM_SMSnapShotActionReq empty;
    MM_SMSnapShotActionReq full;
    std::memset(full.destPath, 'p', sizeof full.destPath);
    EXPECT_EQ(sizeof full.destPath, 1024u);
    Bytes a = Wire("MM_SMSnapShotActionReq", &empty);
    Bytes b = Wire("MM_SMSnapShotActionReq", &full);
    // The header, opType, an empty id list, destClientId, then the path's 1,024 bytes whatever
    // it holds, three ints and an absent string.
    ASSERT_EQ(a.size(), 28u + 4 + 4 + 4 + 1024 + 12 + 4);
    EXPECT_EQ(b.size(), a.size());
    EXPECT_EQ(Bytes(b.begin() + 40, b.begin() + 40 + 1024), Bytes(1024, 'p'));
}

// Floats travel as single-precision words, high byte first, and come back bit for bit.
TEST(MediaManagerTable, TapeCopyProgressFloats)
{
    MMTape2TapeCopyUpdateReq update;
    update.DataToCopyMB = 1.5f;
    update.DataCopiedMB = -0.25f;
    update.transferSpeedMBpersec = 3.0e-7f;
    Bytes wire = Wire("MMTape2TapeCopyUpdateReq", &update);
    // The header (28), tapeCopyId (4), jobId (8), then the three floats.
    EXPECT_EQ(Bytes(wire.begin() + 40, wire.begin() + 48), (Bytes{0x3F, 0xC0, 0, 0, 0xBE, 0x80, 0, 0}));
    MMTape2TapeCopyUpdateReq back;
    ASSERT_TRUE(familysweep::Decode(RecordNamed("MMTape2TapeCopyUpdateReq"), wire, wire.size(),
                                    reinterpret_cast<char*>(&back)));
    EXPECT_EQ(std::memcmp(&back.transferSpeedMBpersec, &update.transferSpeedMBpersec, 4), 0);
    familysweep::Free(RecordNamed("MMTape2TapeCopyUpdateReq"), reinterpret_cast<char*>(&back));
    Lines().clear();
    xdr_MMTape2TapeCopyUpdateReq_dbg(Out, &update, "u", 0);
    EXPECT_NE(std::find(Lines().begin(), Lines().end(), "\tDataToCopyMB=1.500000"), Lines().end());
}

// The generic reply holds two error codes, its own before the block and the block's first field.
TEST(MediaManagerTable, GenericReplyCodesBothErrorCodes)
{
    MMGenericResponse reply;
    reply.responseType = 1;
    reply.errorCode = 2;
    reply.info.errorCode = 3;
    Bytes wire = Wire("MMGenericResponse", &reply);
    EXPECT_EQ(Bytes(wire.begin() + 24, wire.begin() + 36), (Bytes{0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}));
    // Three ints and two 64-bit numbers, then genericName's 2,048 bytes, two absent strings and
    // an empty list.
    EXPECT_EQ(wire.size(), 36u + 3 * 4 + 2 * 8 + 2048 + 4 + 4 + 4);
}

// The wire form of a record filled as a sender would (every value distinct, two elements per
// list), or cleared (null strings, empty lists).
Bytes FilledWire(const char* name, bool filled)
{
    const orv_xdr_record_t* r = RecordNamed(name);
    familysweep::Record host(r->size);
    familysweep::Filler filler;
    if (filled)
        filler.FillRecord(r, host.data(), 0);
    Bytes out;
    size_t sized = 0;
    EXPECT_TRUE(familysweep::Encode(r, host.data(), &out, &sized)) << name;
    familysweep::Free(r, host.data());
    return out;
}

// Records that stay separate but share one shape encode to the same bytes for the same values.
TEST(MediaManagerTable, RecordsOfOneShapeEncodeAlike)
{
    const std::vector<std::vector<const char*>> groups = {
        {"MMMoveFilesInitResp", "MMMoveFilesResp"},
        {"MMCreateBadChunkInfoResp", "MMClearArchFilesToRecopyResp"},
        {"MM_SProvGetInfoReq", "MM_SProvUpdateInfoReq", "MM_SProvManageLUNReq"},
        {"MM_SMVolSnapOpReq", "MM_SMUpdateVolSnapReq", "MM_SMGetVolSnapListReq"},
        {"MM_QOVolSnapReq", "MM_QOGetVolSnapListReq", "MM_QOUpdateVolSnapReq"},
    };
    for (const auto& group : groups)
        for (const char* other : group) {
            SCOPED_TRACE(other);
            EXPECT_EQ(FilledWire(other, true), FilledWire(group[0], true));
        }
    // With its sub-store list empty, the release-100 sub-store list update is the current one.
    EXPECT_EQ(FilledWire("REL100MMUpdateDOLMSubStoreListReq", false), FilledWire("MMUpdateDOLMSubStoreListReq", false));
}

// Cleared bodies whose size shows their shape: a response header alone (24 bytes), or no header.
TEST(MediaManagerTable, BodiesWithoutFieldsOrHeaders)
{
    const struct {
        const char* record;
        size_t bytes;
    } cases[] = {
        {"MM_SMDoSnapShotOpForArgResp", 24},
        {"MMDeleteDOLMSubStoreResp", 24},
        {"MMUpdateDOLMSubStoreInfoResp", 24},
        {"MMUpdateSHSearchServerCoreInfoResp", 24},
        {"MMReserveReleaseAdditionalMediaResp", 24},
        {"MM_SMUpdateSnapShotResp", 24},
        {"MM_GLRMountSnapReq_t", 4},       // the absent mount path alone
        {"MM_GLRSnapPrePostResp_t", 4},    // one int
        {"MM_GLRSnapPrePostReq_t", 16},    // four words
        {"MMDataTransferStatusUpdateReq", 8 * 4 + 4},
        {"KWMMFilePath", 1024},
        {"MM_JobPerfCounterCollectionXDR", 60},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FilledWire(c.record, false).size(), c.bytes) << c.record;
}

// Passwords and keys travel whole but print as one hidden line each.
TEST(MediaManagerTable, PasswordsAndKeysPrintHidden)
{
    const struct {
        const char* record;
        std::vector<std::string> hidden;
    } cases[] = {
        {"REL100MMMediaInfoForDM", {"\thwEncKey=<hidden>", "\tmountPathPassword=<hidden>", "\tDRPassword=<hidden>"}},
        {"KWA_GetChunkResp100_t", {"\tchunkHwEncKey=<hidden>", "\t\tmountPathPassword=<hidden>"}},
        {"MMUserCredentials", {"\tsourcePassword=<hidden>", "\ttargetPassword=<hidden>"}},
        {"MMVerifyMediaPasswordReq", {"\tmediaPassword=<hidden>"}},
        {"REL100MMDeviceControllerParams", {"\tUserPassword=<hidden>"}},
        {"REL110SP12MMDeviceControllerParams", {"\tUserPassword=<hidden>"}},
        {"MMPostMoveSHOperationReq", {"\tsourceUserPassword=<hidden>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        const orv_xdr_record_t* r = RecordNamed(c.record);
        familysweep::Record host(r->size);
        familysweep::Filler filler;
        filler.FillRecord(r, host.data(), 0);
        Lines().clear();
        ASSERT_EQ(r->printer(Out, host.data(), c.record, 0), 1);
        for (const std::string& line : c.hidden)
            EXPECT_EQ(std::count(Lines().begin(), Lines().end(), line), 1) << line;
        for (const std::string& secret : filler.secrets())
            for (const std::string& line : Lines())
                EXPECT_EQ(line.find(secret), std::string::npos) << line;
        familysweep::Free(r, host.data());
    }
}

}  // namespace media_manager_table_test
