// The KWSVCRemoteConfig family: its sweep, counts, the body-less requests, the shared replies and
// the range markers.
#include <rpc/xdr.h>

#include <cstring>

#include <gtest/gtest.h>

#include "catalogs/CatalogSweep.h"
#include "xdrgen/KWSVCRemoteConfig.h"

// Checks the KWSVCRemoteConfig converter, its name lookup and its debug printer against the layout
// declared here. A sweep and a count test cover the whole table. Targeted tests then check four
// things: body-less codes leave the stream and size untouched, several reply codes share one
// record and one wire form, a short buffer is refused with the needed size reported, and a
// password field prints hidden. EncodeAndMeasure pairs an encode with a size-only probe, so each
// record test sees both the wire bytes and the host size. Tests that print clear Lines() first, so
// each comparison sees only that call's output.
ORV_XDR_DECLARE_LAYOUT(KWSVCRemoteConfig);

namespace kwsvc_remote_config_test {

using familysweep::Bytes;
using familysweep::Lines;
using familysweep::Out;

// Every dbg_KWSVCRemoteConfig dump is framed by these two lines, and a body-less code prints
// nothing between them.
const std::string kStart = "Debug start (Message in KWSVCRemoteConfig subsystem) ****";
const std::string kEnd = "Debug end (Message in KWSVCRemoteConfig subsystem) ****";

class KWSVCRemoteConfigSweep : public catalogtest::CatalogSweep {};

TEST_F(KWSVCRemoteConfigSweep, EveryRowAndRecord)
{
    Sweep(ORV_XDR_LAYOUT(KWSVCRemoteConfig), {true, true});
}

TEST(KWSVCRemoteConfig, CountsOfTheTable)
{
    // The three counts are compared as one Counts value, so a change to the generated table's rows
    // or records fails here.
    EXPECT_EQ(familysweep::CountsOf(ORV_XDR_LAYOUT(KWSVCRemoteConfig)), (familysweep::Counts{114, 106, 103}));
}

TEST(KWSVCRemoteConfig, NamesAndMarkers)
{
    // Codes inside the range with no entry, such as 0x2F00006F just past the last request and
    // 0x2F00FFFE just below the mask, must map to UNKNOWN, while the min, max, mask and
    // not-handled markers keep their own names.
    const struct {
        uint32_t code;
        const char* name;
    } rows[] = {
        {0x2F000000, "KWSVC_PM_MINMSGTYPE"},
        {0x2F000009, "KWSVC_PM_HOST_REQ_QUERY_VERSION"},
        {0x2F00006E, "KWSVC_PM_HOST_REQ_CONFIGURE_PZ_DEVICE_LIST_100"},
        {0x2F00006F, "UNKNOWN"},
        {0x2F00FFFE, "UNKNOWN"},
        {0x2F00FFFF, "KWSVC_PM_VERSION_MASK"},
        {0x2F0F0000, "KWSVC_PM_RSP_MESSAGE_NOT_HANDLED"},
        {0x2FFFFFFF, "KWSVC_PM_MAXMSGTYPE"},
    };
    for (const auto& row : rows)
        EXPECT_STREQ(KWS_KWSVCRemoteConfig_PM_STRING(row.code), row.name) << std::hex << row.code;
}

TEST(KWSVCRemoteConfig, BodylessCodesAreNotConverted)
{
    // The same zero-filled, 8-aligned buffer serves every code and op; none of these codes reads
    // or writes it.
    alignas(8) char room[64] = {};
    for (uint32_t code : {0x2F000000u, 0x2F000001u, 0x2F000003u, 0x2F000009u, 0x2F00002Du, 0x2F00FFFFu,
                          0x2F0F0000u, 0x2FFFFFFFu, 0x2F00006Fu}) {
        for (enum xdr_op op : {XDR_ENCODE, XDR_DECODE, XDR_FREE}) {
            XDR xdrs;
            orv_xdrmem_create(&xdrs, room, sizeof room, op);
            // Encode and free pass 9 to show the size is left as given, and decode passes 0 to
            // show a zero-length buffer is accepted for a code with no body.
            uint32_t size = op == XDR_DECODE ? 0 : 9;  // decoding into a zero-length buffer too
            int processed = 1;
            // A body-less code returns 1 but clears processed, keeps the size and never moves the
            // stream.
            EXPECT_EQ(kwsProt_KWSVCRemoteConfig(&xdrs, code, room, &size, &processed), 1) << std::hex << code;
            EXPECT_EQ(processed, 0);
            EXPECT_EQ(size, op == XDR_DECODE ? 0u : 9u);
            EXPECT_EQ(xdr_getpos(&xdrs), 0u);
        }
        Lines().clear();
        EXPECT_EQ(dbg_KWSVCRemoteConfig(code, room, Out), 1);
        EXPECT_EQ(Lines(), (std::vector<std::string>{kStart, kEnd})) << std::hex << code;
    }
}

// One body through the converter: encoded, then decoded with the size the converter reports.
struct Converted {
    // Encoded body, trimmed to the stream position after the encode.
    Bytes wire;
    // Host record size reported by the size-only probe.
    uint32_t size = 0;
};

Converted EncodeAndMeasure(uint32_t code, void* record)
{
    Converted result;
    // These 256 bytes bound every body encoded through this helper.
    char wire[256];
    XDR xdrs;
    orv_xdrmem_create(&xdrs, wire, sizeof wire, XDR_ENCODE);
    uint32_t size = 0;
    int processed = 0;
    EXPECT_EQ(kwsProt_KWSVCRemoteConfig(&xdrs, code, static_cast<char*>(record), &size, &processed), 1);
    EXPECT_EQ(processed, 1);
    result.wire.assign(wire, wire + xdr_getpos(&xdrs));

    // Asking with no room reports the host size without touching the stream.
    XDR probe;
    // The probe covers exactly the encoded bytes, so any read would show in its position.
    orv_xdrmem_create(&probe, wire, xdr_getpos(&xdrs), XDR_DECODE);
    processed = 1;
    // A null record asks for the size only: the call returns 0, clears processed, writes the host
    // size and leaves the position at 0.
    EXPECT_EQ(kwsProt_KWSVCRemoteConfig(&probe, code, nullptr, &result.size, &processed), 0);
    EXPECT_EQ(processed, 0);
    EXPECT_EQ(xdr_getpos(&probe), 0u);
    return result;
}

TEST(KWSVCRemoteConfig, SharedRepliesConvertOneRecord)
{
    char error[] = "e";
    char mount[] = "/mnt/a";
    kwsvcRspAddMountPoint61 added;
    added.ulLastError = 7;
    added.sLastError = error;
    added.sMountPoint = mount;
    // 0x2F000044 is the reference, and 0x2F00005E and 0x2F000069 must yield identical bytes and
    // size, so all three share kwsvcRspAddMountPoint61.
    const Converted first = EncodeAndMeasure(0x2F000044, &added);
    EXPECT_EQ(first.size, sizeof(kwsvcRspAddMountPoint61));
    for (uint32_t code : {0x2F00005Eu, 0x2F000069u}) {
        const Converted other = EncodeAndMeasure(code, &added);
        EXPECT_EQ(other.wire, first.wire);
        EXPECT_EQ(other.size, first.size);

        Bytes wire = other.wire;
        kwsvcRspAddMountPoint61 back;
        XDR xdrs;
        orv_xdrmem_create(&xdrs, reinterpret_cast<char*>(wire.data()), static_cast<u_int>(wire.size()), XDR_DECODE);
        uint32_t size = sizeof back;
        int processed = 0;
        // Decoding with exactly sizeof back succeeds and allocates the strings, which the XDR_FREE
        // pass through the record's own filter releases afterwards.
        ASSERT_EQ(kwsProt_KWSVCRemoteConfig(&xdrs, code, reinterpret_cast<char*>(&back), &size, &processed), 1);
        EXPECT_EQ(back.ulLastError, 7u);
        EXPECT_STREQ(back.sMountPoint, "/mnt/a");
        orv_xdrmem_create(&xdrs, nullptr, 0, XDR_FREE);
        xdr_kwsvcRspAddMountPoint61(&xdrs, &back);

        Lines().clear();
        EXPECT_EQ(dbg_KWSVCRemoteConfig(code, reinterpret_cast<const char*>(&added), Out), 1);
        ASSERT_GE(Lines().size(), 3u);
        // The second printed line names the record, which shows the printer picks the shared
        // record for each code.
        EXPECT_EQ(Lines()[1], "\tDebug kwsvcRspAddMountPoint61 start==>");
    }

    kwsvcRspRemoveMountPoint removed;
    removed.ulLastError = 1;
    removed.sLastError = error;
    // The remove reply is shared the same way: both codes must agree on bytes and on the host
    // size.
    const Converted remove = EncodeAndMeasure(0x2F000008, &removed);
    const Converted remove80 = EncodeAndMeasure(0x2F000060, &removed);
    EXPECT_EQ(remove.wire, remove80.wire);
    EXPECT_EQ(remove.size, sizeof(kwsvcRspRemoveMountPoint));
    EXPECT_EQ(remove80.size, remove.size);
}

TEST(KWSVCRemoteConfig, LockRequestIntoShortBuffer)
{
    char path[] = "/dev/sda1";
    kwsvcReqLockVolume request;
    request.sPath = path;
    Bytes wire = EncodeAndMeasure(0x2F00000B, &request).wire;

    alignas(8) char room[sizeof(kwsvcReqLockVolume)] = {};
    XDR xdrs;
    orv_xdrmem_create(&xdrs, reinterpret_cast<char*>(wire.data()), static_cast<u_int>(wire.size()), XDR_DECODE);
    // One byte short of the record, the converter refuses, clears processed, writes the needed
    // size back and reads nothing.
    uint32_t size = sizeof(kwsvcReqLockVolume) - 1;
    int processed = 1;
    EXPECT_EQ(kwsProt_KWSVCRemoteConfig(&xdrs, 0x2F00000B, room, &size, &processed), 0);
    EXPECT_EQ(processed, 0);
    EXPECT_EQ(size, sizeof(kwsvcReqLockVolume));
    EXPECT_EQ(xdr_getpos(&xdrs), 0u);

    // A second call with that size decodes the body.
    EXPECT_EQ(kwsProt_KWSVCRemoteConfig(&xdrs, 0x2F00000B, room, &size, &processed), 1);
    EXPECT_EQ(processed, 1);
    auto* back = reinterpret_cast<kwsvcReqLockVolume*>(room);
    EXPECT_STREQ(back->sPath, "/dev/sda1");
    orv_xdrmem_create(&xdrs, nullptr, 0, XDR_FREE);
    xdr_kwsvcReqLockVolume(&xdrs, back);
}

TEST(KWSVCRemoteConfig, WideFieldsAndDomainPassword)
{
    // Generation 3 widens the extent to 8 bytes each, high word first, and ends with the status.
    KWSVCVolumeInfo3 volume;
    // A start value with both 32-bit halves non-zero makes the word order visible in the encoded
    // bytes.
    volume.iStartLBA = 0x100000002ull;
    volume.iBlockCount = 3;
    volume.bCaseSensitive = 1;
    volume.iDevConfigStatus = -1;
    char wire[128];
    XDR xdrs;
    orv_xdrmem_create(&xdrs, wire, sizeof wire, XDR_ENCODE);
    ASSERT_TRUE(xdr_KWSVCVolumeInfo3(&xdrs, &volume));
    EXPECT_EQ(Bytes(wire, wire + xdr_getpos(&xdrs)),
              (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2,
                     0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0,
                     0xFF, 0xFF, 0xFF, 0xFF}));

    char user[] = "dom\\u";
    char secret[] = "s3cret";
    kwsvcReqAddMountPointOntap90 ontap;
    ontap.sDomainUserName = user;
    ontap.sDomainUserPw = secret;
    Lines().clear();
    // The record printer is called directly with its label and indent 0, and every line is scanned
    // so the password text never appears while its field prints as <hidden>.
    EXPECT_EQ(xdr_kwsvcReqAddMountPointOntap90_dbg(Out, &ontap, "kwsvcReqAddMountPointOntap90", 0), 1);
    bool hidden = false;
    for (const std::string& line : Lines()) {
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        hidden = hidden || line == "\tsDomainUserPw=<hidden>";
    }
    EXPECT_TRUE(hidden);
}

}  // namespace kwsvc_remote_config_test
