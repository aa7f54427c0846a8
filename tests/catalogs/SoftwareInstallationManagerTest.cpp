// The SoftwareInstallationManager family: its sweep, counts, shared bodies, fixed-size records,
// application-type lists, the session status fields and the hidden passwords.
#include <rpc/xdr.h>

#include <cstring>

#include <gtest/gtest.h>

#include "catalogs/CatalogSweep.h"
#include "xdrgen/SoftwareInstallationManager.h"

// Checks the SoftwareInstallationManager family against its generated layout and pins golden
// cases: unnamed gap codes, bodies shared by several codes, fixed-size char fields, counted byte
// names, application-type lists, the session status enums and password handling. Typed Encode,
// Decode and Free templates drive one record's own XDR function over a memory stream, and each
// successful Decode is followed by Free to release what it allocated. Convert instead goes through
// the family dispatcher by code and also asks it for the host size of the record that code uses.
ORV_XDR_DECLARE_LAYOUT(SoftwareInstallationManager);

namespace software_installation_manager_test {

using familysweep::Bytes;
using familysweep::Lines;
using familysweep::Out;

const std::string kStart = "Debug start (Message in SoftwareInstallationManager subsystem) ****";
const std::string kEnd = "Debug end (Message in SoftwareInstallationManager subsystem) ****";

template <typename T>
Bytes Encode(bool_t (*codec)(XDR*, T*), T* record)
{
    // Static keeps the 40000-byte buffer off the stack; each instantiation has one, overwritten by
    // every call, and the bytes are copied out before returning.
    static char wire[40000];
    XDR xdrs;
    orv_xdrmem_create(&xdrs, wire, sizeof wire, XDR_ENCODE);
    EXPECT_TRUE(codec(&xdrs, record));
    return Bytes(wire, wire + xdr_getpos(&xdrs));
}

template <typename T>
bool Decode(bool_t (*codec)(XDR*, T*), Bytes wire, T* record)
{
    XDR xdrs;
    orv_xdrmem_create(&xdrs, reinterpret_cast<char*>(wire.data()), static_cast<u_int>(wire.size()), XDR_DECODE);
    return codec(&xdrs, record);
}

template <typename T>
void Free(bool_t (*codec)(XDR*, T*), T* record)
{
    XDR xdrs;
    orv_xdrmem_create(&xdrs, nullptr, 0, XDR_FREE);
    codec(&xdrs, record);
}

Bytes Words(std::initializer_list<uint32_t> words)
{
    Bytes out;
    for (uint32_t w : words)
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<uint8_t>(w >> shift));
    return out;
}

class SoftwareInstallationManagerSweep : public catalogtest::CatalogSweep {};

TEST_F(SoftwareInstallationManagerSweep, EveryRowAndRecord)
{
    Sweep(ORV_XDR_LAYOUT(SoftwareInstallationManager), {true, true});
}

TEST(SoftwareInstallationManager, CountsOfTheTable)
{
    EXPECT_EQ(familysweep::CountsOf(ORV_XDR_LAYOUT(SoftwareInstallationManager)),
              (familysweep::Counts{229, 229, 224}));
}

TEST(SoftwareInstallationManager, NamesAndUnknownCodes)
{
    EXPECT_STREQ(KWS_SoftwareInstallationManager_PM_STRING(0x040000E3), "SIM_SYSTEMOSLOOKUPF2_RSP");
    EXPECT_STREQ(KWS_SoftwareInstallationManager_PM_STRING(0x04000102),
                 "SIM_IS_ClientFreshly_Installed_OnOrBefore_Release_RESP");
    alignas(8) char room[64] = {};
    // Each listed code falls in a gap of the name table and prints as UNKNOWN.
    for (uint32_t code : {0x04000000u, 0x04000005u, 0x04000011u, 0x0400003Cu, 0x0400004Cu, 0x04000103u}) {
        EXPECT_STREQ(KWS_SoftwareInstallationManager_PM_STRING(code), "UNKNOWN") << std::hex << code;
        XDR xdrs;
        orv_xdrmem_create(&xdrs, room, sizeof room, XDR_DECODE);
        uint32_t size = 9;
        int processed = 1;
        // For such codes the dispatcher reports success while converting nothing: processed goes
        // to 0 and the size sentinel 9 stays.
        EXPECT_EQ(kwsProt_SoftwareInstallationManager(&xdrs, code, room, &size, &processed), 1);
        EXPECT_EQ(processed, 0);
        EXPECT_EQ(size, 9u);
        Lines().clear();
        EXPECT_EQ(dbg_SoftwareInstallationManager(code, room, Out), 1);
        EXPECT_EQ(Lines(), (std::vector<std::string>{kStart, kEnd}));
    }
}

// Converts one body by its code: the encoded bytes and the host size the converter reports.
std::pair<Bytes, uint32_t> Convert(uint32_t code, void* record)
{
    char wire[2048];
    XDR xdrs;
    orv_xdrmem_create(&xdrs, wire, sizeof wire, XDR_ENCODE);
    uint32_t size = 0;
    int processed = 0;
    EXPECT_EQ(kwsProt_SoftwareInstallationManager(&xdrs, code, static_cast<char*>(record), &size, &processed), 1);
    // processed is 1 only when the code has a body that the dispatcher actually converted.
    EXPECT_EQ(processed, 1);
    Bytes bytes(wire, wire + xdr_getpos(&xdrs));

    XDR probe;
    orv_xdrmem_create(&probe, wire, xdr_getpos(&xdrs), XDR_DECODE);
    uint32_t need = 0;
    // A decode with a null record is expected to return 0 while filling need with the host size of
    // the code's record, which callers compare with sizeof.
    EXPECT_EQ(kwsProt_SoftwareInstallationManager(&probe, code, nullptr, &need, &processed), 0);
    return {bytes, need};
}

TEST(SoftwareInstallationManager, SharedAndHighestCodes)
{
    SIM_GetClientInfoReq_t request;
    request.AppTypeForPatch = 3;
    request.remotePlatformType = 4;
    for (uint32_t code : {0x04000021u, 0x04000040u, 0x04000046u}) {
        const auto converted = Convert(code, &request);
        // All three codes share SIM_GetClientInfoReq_t, so each gives the same two words and
        // prints under that body's name.
        EXPECT_EQ(converted.first, Words({3, 4}));
        EXPECT_EQ(converted.second, sizeof(SIM_GetClientInfoReq_t));
        Lines().clear();
        EXPECT_EQ(dbg_SoftwareInstallationManager(code, reinterpret_cast<const char*>(&request), Out), 1);
        EXPECT_EQ(Lines(), (std::vector<std::string>{kStart, "\tDebug SIM_GetClientInfoReq_t start==>",
                                                     "\t\tAppTypeForPatch=3", "\t\tremotePlatformType=4",
                                                     "\t<==Debug SIM_GetClientInfoReq_t end", kEnd}));
    }

    SIM_SystemOSLookupRspV2_t lookup;
    lookup.osId = 7;
    const auto osLookup = Convert(0x040000E3, &lookup);
    // Five words plus fixed fields of 68 and 132 bytes make 220 bytes, whatever text those fields
    // hold.
    EXPECT_EQ(osLookup.first.size(), 5 * 4 + 68 + 132u);
    EXPECT_EQ(osLookup.second, sizeof(SIM_SystemOSLookupRspV2_t));

    SIM_IsClientFreshlyInstalledOnOrBeforeReleaseResp_t fresh;
    fresh.UpgradeFlag = 1;
    fresh.UpgradeTime = 5;
    EXPECT_EQ(Convert(0x04000102, &fresh).first, Words({0, 0, 0, 1, 5}));
}

TEST(SoftwareInstallationManager, GroupNameAsBytes)
{
    char ab[] = {'a', 'b'};
    SIM_ClientGroup_t group;
    group.iClientGrpId = -1;
    group.strClientGrpName.strClientGrpName_len = 2;
    group.strClientGrpName.strClientGrpName_val = ab;
    const Bytes wire = Encode(xdr_SIM_ClientGroup_t, &group);
    // -1 is four 0xFF bytes; the name is counted bytes, length 2 then "ab" and two pad bytes, with
    // no terminator.
    EXPECT_EQ(wire, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2, 0x61, 0x62, 0, 0}));
    SIM_ClientGroup_t back;
    ASSERT_TRUE(Decode(xdr_SIM_ClientGroup_t, wire, &back));
    EXPECT_EQ(back.iClientGrpId, -1);
    ASSERT_EQ(back.strClientGrpName.strClientGrpName_len, 2u);
    // memcmp compares the name by its length rather than treating it as a C string.
    EXPECT_EQ(std::memcmp(back.strClientGrpName.strClientGrpName_val, "ab", 2), 0);
    Free(xdr_SIM_ClientGroup_t, &back);
}

TEST(SoftwareInstallationManager, FixedFieldsTravelWhole)
{
    SIM_IP_Info_t ip;
    std::memcpy(ip.address, "10.0.0.1\0zz", 11);
    const Bytes ipWire = Encode(xdr_SIM_IP_Info_t, &ip);
    ASSERT_EQ(ipWire.size(), 280u);
    // Byte 9 is the first 'z' after the NUL at offset 8, so the address starts the wire form and
    // goes out at its full fixed size.
    EXPECT_EQ(ipWire[9], 'z');  // bytes after the NUL are sent as they are

    SIM_ArchiveGroup_t group;
    group.archiveGroupId = 1;
    std::memset(group.archvieGroupName, 'x', sizeof group.archvieGroupName);
    const Bytes groupWire = Encode(xdr_SIM_ArchiveGroup_t, &group);
    ASSERT_EQ(groupWire.size(), 68u);
    // The final byte is 'x', so the name travels to its end with no terminator required.
    EXPECT_EQ(groupWire[67], 'x');

    SIM_ClientInfo_t client;
    client.clientName[256] = 'q';
    const Bytes clientWire = Encode(xdr_SIM_ClientInfo_t, &client);
    ASSERT_EQ(clientWire.size(), 264u);
    EXPECT_EQ(clientWire[4 + 256], 'q');
    // The name byte at index 256 lands at offset 260, after a 4-byte field, and the last three
    // bytes are zero.
    EXPECT_EQ(Bytes(clientWire.end() - 3, clientWire.end()), Bytes(3, 0));
}

TEST(SoftwareInstallationManager, ApplicationTypeLists)
{
    SIM_AppTypePair_t pairs[2] = {{11, 12}, {21, 22}};
    SIM_ClientInfoV3_t v3;
    v3.installedApptypesCount = 2;
    v3.installedApptypes.installedApptypes_len = 2;
    v3.installedApptypes.installedApptypes_val = pairs;
    const Bytes wire = Encode(xdr_SIM_ClientInfoV3_t, &v3);
    // clientID, NULL host name, platform bits, the count field, then the list: 2 and four words.
    EXPECT_EQ(Bytes(wire.begin() + 16, wire.begin() + 36), Words({2, 11, 12, 21, 22}));

    // The count field and the list's own length are independent.
    uint32_t types[3] = {5, 6, 7};
    SIM_ClientInfoV2_t v2;
    v2.installedApptypesCount = 9;
    v2.installedApptypes.installedApptypes_len = 3;
    v2.installedApptypes.installedApptypes_val = types;
    const Bytes v2Wire = Encode(xdr_SIM_ClientInfoV2_t, &v2);
    SIM_ClientInfoV2_t back;
    ASSERT_TRUE(Decode(xdr_SIM_ClientInfoV2_t, v2Wire, &back));
    // Decoding keeps the count field at 9 even though the list holds 3 entries.
    EXPECT_EQ(back.installedApptypesCount, 9u);
    ASSERT_EQ(back.installedApptypes.installedApptypes_len, 3u);
    EXPECT_EQ(back.installedApptypes.installedApptypes_val[2], 7u);
    EXPECT_EQ(Encode(xdr_SIM_ClientInfoV2_t, &back), v2Wire);
    Free(xdr_SIM_ClientInfoV2_t, &back);
}

TEST(SoftwareInstallationManager, RemoteInstallReplyHoldsSessionStatus)
{
    SIM_RemoteInstallRsp_t reply;
    reply.errtype = static_cast<kwsStatusErrorType>(2);
    reply.errnum = 40;
    reply.close = static_cast<kwsStatusCloseType>(7);
    const Bytes wire = Encode(xdr_SIM_RemoteInstallRsp_t, &reply);
    EXPECT_EQ(wire, Words({2, 40, 7}));
    Lines().clear();
    EXPECT_EQ(xdr_SIM_RemoteInstallRsp_t_dbg(Out, &reply, "SIM_RemoteInstallRsp_t", 0), 1);
    // The enum fields print as nested blocks with an empty field name, while errnum prints inline.
    EXPECT_EQ(Lines(), (std::vector<std::string>{"Debug SIM_RemoteInstallRsp_t start==>", "\tDebug errtype start==>",
                                                 "\t\t=2", "\t<==Debug errtype end", "\terrnum=40",
                                                 "\tDebug close start==>", "\t\t=7", "\t<==Debug close end",
                                                 "<==Debug SIM_RemoteInstallRsp_t end"}));
}

TEST(SoftwareInstallationManager, PasswordsAreHiddenAndBounded)
{
    char password[] = "pa55";
    SIM_PreInstallReq_t install;
    install.netPassword = password;
    Lines().clear();
    EXPECT_EQ(xdr_SIM_PreInstallReq_t_dbg(Out, &install, "p", 0), 1);
    int hidden = 0;
    for (const std::string& line : Lines()) {
        EXPECT_EQ(line.find("pa55"), std::string::npos) << line;
        hidden += line == "\tnetPassword=<hidden>";
    }
    // The pointer password prints as <hidden> exactly once, and its text never appears.
    EXPECT_EQ(hidden, 1);

    SIM_PreConfigEXDBReq_t exdb;
    std::memcpy(exdb.userPwd, "pa55", 5);
    Lines().clear();
    EXPECT_EQ(xdr_SIM_PreConfigEXDBReq_t_dbg(Out, &exdb, "e", 0), 1);
    hidden = 0;
    for (const std::string& line : Lines()) {
        EXPECT_EQ(line.find("pa55"), std::string::npos) << line;
        // The fixed-size userPwd must leak neither as text nor as the hex byte form of the same
        // text.
        EXPECT_EQ(line.find("70 61 35 35"), std::string::npos) << line;
        hidden += line.find("userPwd") != std::string::npos;
    }
    EXPECT_GE(hidden, 1);

    // The password field is bounded at 1024 bytes; the server's host name is not.
    std::string longText(1025, 'p');
    install.netPassword = &longText[0];
    XDR xdrs;
    static char wire[4096];
    orv_xdrmem_create(&xdrs, wire, sizeof wire, XDR_ENCODE);
    // One character past the bound makes the whole record fail to encode.
    EXPECT_FALSE(xdr_SIM_PreInstallReq_t(&xdrs, &install));
    install.netPassword = password;
    install.nsHostName = &longText[0];
    orv_xdrmem_create(&xdrs, wire, sizeof wire, XDR_ENCODE);
    // The same 1025 characters pass as the host name once the password is back to four characters.
    EXPECT_TRUE(xdr_SIM_PreInstallReq_t(&xdrs, &install));
}

}  // namespace software_installation_manager_test
