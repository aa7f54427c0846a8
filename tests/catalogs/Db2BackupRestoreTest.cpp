// The Db2BackupRestore family: its sweep, counts and the bytes and lines of its golden cases.
#include <algorithm>

#include <gtest/gtest.h>

#include "catalogs/BodyCodec.h"
#include "catalogs/CatalogSweep.h"
#include "xdrgen/Db2BackupRestore.h"

// Declared here so that ORV_XDR_LAYOUT(Db2BackupRestore) in the tests below names the family's
// table.
ORV_XDR_DECLARE_LAYOUT(Db2BackupRestore);

namespace db2_backup_restore_test {

using familysweep::Bytes;
using familysweep::Lines;
using familysweep::Out;

// Gives the sweep the session fixture needed for the router round trip.
class Db2BackupRestoreSweep : public catalogtest::CatalogSweep {};

// The router converts and prints the family; neither name table names it.
TEST_F(Db2BackupRestoreSweep, EveryRowAndRecord)
{
    // Neither name table may name any row, but one bodied row must still convert through the
    // session.
    Sweep(ORV_XDR_LAYOUT(Db2BackupRestore), {false, false});
}

TEST(Db2BackupRestore, CountsAndUnknownCodes)
{
    // All three totals are 35. The last unknown code has a different high byte, so it falls
    // outside the family entirely.
    EXPECT_EQ(familysweep::CountsOf(ORV_XDR_LAYOUT(Db2BackupRestore)), (familysweep::Counts{35, 35, 35}));
    for (uint32_t code : {0x3B000000u, 0x3B000024u, 0x2D000001u})
        familysweep::ExpectUnknownCode(ORV_XDR_LAYOUT(Db2BackupRestore), code);
}

// The two partitioned backups carry the node selection before and after the timestamp.
TEST(Db2BackupRestore, PartitionedBackupsOrderTheirNodesApart)
{
    // Both records get the same values. The 20-byte selection (flag 1, count 3, then 4, 5, 6) and
    // the 8-byte timestamp (length 1, 'T', three pad bytes) sit after 36 leading bytes. Data puts
    // the selection first and Logs puts the timestamp first; either way the total is 36 + 20 + 8 +
    // 4 = 68.
    char stamp[] = "T";
    int32_t nodes[] = {4, 5, 6};
    Db2BackupDPFData_t data;
    Db2BackupDPFLogs_t logs;
    data.backupStreams = logs.backupStreams = 2;
    data.iAllNodeFlag = logs.iAllNodeFlag = 1;
    data.iNodeList.iNodeList_len = logs.iNodeList.iNodeList_len = 3;
    data.iNodeList.iNodeList_val = logs.iNodeList.iNodeList_val = nodes;
    data.backupTimestamp = logs.backupTimestamp = stamp;
    Bytes dataWire = bodycodec::Encode(xdr_Db2BackupDPFData_t, &data);
    Bytes logsWire = bodycodec::Encode(xdr_Db2BackupDPFLogs_t, &logs);
    const Bytes selection = {0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6};
    const Bytes timestamp = {0, 0, 0, 1, 'T', 0, 0, 0};
    ASSERT_EQ(dataWire.size(), 36u + 20 + 8 + 4);
    ASSERT_EQ(logsWire.size(), dataWire.size());
    EXPECT_EQ(Bytes(dataWire.begin() + 36, dataWire.begin() + 56), selection);
    EXPECT_EQ(Bytes(dataWire.begin() + 56, dataWire.begin() + 64), timestamp);
    EXPECT_EQ(Bytes(logsWire.begin() + 36, logsWire.begin() + 44), timestamp);
    EXPECT_EQ(Bytes(logsWire.begin() + 44, logsWire.begin() + 64), selection);
}

// Db2NodeInfo sends nodeNum then clientId. NodeInfo_t sends clientId, then nodeNum, then streams.
TEST(Db2BackupRestore, NodeRecordsOrderTheirIdsApart)
{
    Db2NodeInfo node;
    node.nodeNum = 1;
    node.clientId = 2;
    EXPECT_EQ(bodycodec::Encode(xdr_Db2NodeInfo, &node), (Bytes{0, 0, 0, 1, 0, 0, 0, 2}));
    NodeInfo_t info;
    info.nodeNum = 1;
    info.clientId = 2;
    info.streams = 3;
    EXPECT_EQ(bodycodec::Encode(xdr_NodeInfo_t, &info), (Bytes{0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 3}));

    // An empty discover list encodes as its zero count alone.
    Db2discover_t discover;
    EXPECT_EQ(bodycodec::Encode(xdr_Db2discover_t, &discover), Bytes(4, 0));
    discover.nodeList.nodeList_len = 1;
    discover.nodeList.nodeList_val = &node;
    Lines().clear();
    // Nested list elements print one tab deeper, each under a banner that carries its index.
    EXPECT_EQ(dbg_Db2BackupRestore(0x3B000021, reinterpret_cast<const char*>(&discover), Out), 1);
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "Debug start (Message in Db2BackupRestore subsystem) ****", "\tDebug Db2discover_t start==>",
                           "\t\tDebug nodeList[0] start==>", "\t\t\tnodeNum=1", "\t\t\tclientId=2",
                           "\t\t<==Debug nodeList[0] end", "\t<==Debug Db2discover_t end",
                           "Debug end (Message in Db2BackupRestore subsystem) ****"}));
}

// One one-character string encodes as 8 bytes: a length word and one padded character. The
// expected size works out to 32 + 12 + 4 + 2 * (44 + 144) = 424 bytes.
TEST(Db2BackupRestore, TablespacesNestTheirContainers)
{
    char s[] = "s";
    Db2TablespaceContainer_t containers[3];
    for (Db2TablespaceContainer_t& c : containers)
        c.ts_name = c.crName = c.contType = s;
    Db2TablespaceAttributes_t spaces[2];
    for (Db2TablespaceAttributes_t& t : spaces) {
        t.dbAlias = t.tsName = s;
        t.totalBytes = 0x100000002LL;
        t.usedBytes = -2;
        t.tablespaceContainers.tablespaceContainers_len = 3;
        t.tablespaceContainers.tablespaceContainers_val = containers;
    }
    Db2BrowseDbContents_t contents;
    contents.instanceStatus = contents.dbStatus = contents.infoDescr = contents.errorDescr = s;
    contents.tablespacesContainers.tablespacesContainers_len = 2;
    contents.tablespacesContainers.tablespacesContainers_val = spaces;
    Bytes wire = bodycodec::Encode(xdr_Db2BrowseDbContents_t, &contents);
    // Seven scalars (four strings of one character), the count, then per tablespace two strings,
    // two ints, two hypers, the count and three containers of three strings and six ints.
    ASSERT_EQ(wire.size(), 4u * 8 + 3 * 4 + 4 + 2 * (16 + 8 + 16 + 4 + 3 * (24 + 24)));
    Db2BrowseDbContents_t back;
    // Decode allocates every nested array and string, and Free at the end releases them through
    // the same codec.
    bodycodec::Decode(xdr_Db2BrowseDbContents_t, wire, &back);
    ASSERT_EQ(back.tablespacesContainers.tablespacesContainers_len, 2u);
    const Db2TablespaceAttributes_t& second = back.tablespacesContainers.tablespacesContainers_val[1];
    // 0x100000002 sets bits in both halves of the hyper, and -2 checks that the sign survives.
    EXPECT_EQ(second.totalBytes, 0x100000002LL);
    EXPECT_EQ(second.usedBytes, -2);
    ASSERT_EQ(second.tablespaceContainers.tablespaceContainers_len, 3u);
    EXPECT_STREQ(second.tablespaceContainers.tablespaceContainers_val[2].contType, "s");
    bodycodec::Free(xdr_Db2BrowseDbContents_t, &back);
}

TEST(Db2BackupRestore, InitDataPasswordsPrintHidden)
{
    char s[] = "s", nt[] = "ntS3cret", db[] = "dbS3cret";
    Db2InitDPFData_t init;
    init.instanceName = init.userName = init.ntDomain = init.instancePath = init.dbAlias = init.dbUserName =
        init.dbPath = s;
    init.ntPassword = nt;
    init.dbUserPassword = db;
    Lines().clear();
    // Code 0x3B000020 prints a Db2InitDPFData_t. Each of its two password fields appears as
    // <hidden>, and no line anywhere may contain the secret text.
    EXPECT_EQ(dbg_Db2BackupRestore(0x3B000020, reinterpret_cast<const char*>(&init), Out), 1);
    for (const char* line : {"\t\tntPassword=<hidden>", "\t\tdbUserPassword=<hidden>"})
        EXPECT_NE(std::find(Lines().begin(), Lines().end(), line), Lines().end()) << line;
    for (const std::string& line : Lines())
        EXPECT_EQ(line.find("S3cret"), std::string::npos) << line;
}

}  // namespace db2_backup_restore_test
