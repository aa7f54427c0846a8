/*
 * Checks the built-in lookup tables and the getters that read them. Lookup rows pair a code with a
 * name and end at a row with a null name. The localized and level tables end at a zero message id,
 * and evSupportedAppTypes ends at a zero entry; Rows counts up to those ends, so each table's
 * length is pinned. Named getters answer with their row's name or "Unknown". The last test runs
 * the generic searches over small tables of its own to fix how defaults and duplicates are chosen.
 */
#include "events/EvLookup.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace ev_lookup_test {

template <typename Row, typename End>
int Rows(const Row* table, End isEnd)
{
    // The table must hold a row that isEnd accepts, since the loop has no other bound.
    int count = 0;
    while (!isEnd(table[count]))
        ++count;
    return count;
}

int Rows(const Lookup* table)
{
    return Rows(table, [](const Lookup& row) { return row.name == nullptr; });
}

TEST(EvLookup, NamedGettersAnswerFromTheirTables)
{
    struct Case {
        const char* (*getter)(int);
        int code;
        const char* expected;
    };
    // Pending cause 5 has a row with an empty name, so "" comes back rather than "Unknown". This
    // getBkpLevelName gives "Unknown" for level 3, where the localized one gives an empty name.
    const Case cases[] = {
        {getJobStateName, 12, "Completed w/ one or more errors"},
        {getJobStateName, 99, "Unknown"},
        {getDataProtectionTypeName, 45, "Archive"},
        {getDataProtectionTypeName, 3, "Backup"},
        {getDataRecoveryTypeName, 67, "Retrieve"},
        {getDataRecoveryTypeName, 0, "Restore"},
        {getMessageName, 9222, "MsgEvent"},
        {getMessageName, 9850, "indexLogsCacheAvailableItem"},
        {getMessageName, 16012, "Don't Start Backup On Disabled Client"},
        {getMessageName, -5, "Unknown"},
        {getWSAError, 11, "EWOULDBLOCK"},
        {getWSAError, 66, "EREMOTE"},
        {getOpTypeName, 153, "Cloud Analytics"},
        {getOpTypeName, 100, "Unknown"},
        {getJobAtmptStatusName, 14, "Completed w/ one or more warnings"},
        {getBackupPhaseName, 1, "Pre-Quarn"},
        {getRestorePhaseName, 5, "Post-Backup"},
        {getPendingCauseName, 5, ""},
        {getPendingCauseName, 12, "The job will be retried after the restart interval."},
        {getInventoryTypeName, 6, "Discover"},
        {getActivityTypeName, 7, "SynthFull Activity"},
        {getCompressionTypeName, 0, "Compression"},
        {getCompressionLocationName, 2, "N/A"},
        {getClientTypeName, 14, "JAVA Applet"},
        {getDBOperationName, 125, "Release SCSI2 Drive Reservation"},
        {getFilterName, 5, "Exclude File"},
        {getCapabilityName, 18, "Alert Management"},
        {getJobStatusName, 16, "Committed"},
        {getBkpLevelName, 262144, "SRM Discovery"},
        {getBkpLevelName, 3, "Unknown"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.getter(c.code), c.expected) << "code " << c.code;

    // Names match without regard to case, and the first of two rows with the same name wins. A
    // null table or a null name gives -1.
    EXPECT_EQ(lookupName(jobStates, "running"), 1);
    EXPECT_EQ(lookupName(jobStates, "Completed"), 4) << "the first row of the name wins";
    EXPECT_EQ(lookupName(jobStates, "Sleeping"), -1);
    EXPECT_EQ(lookupName(nullptr, "Running"), -1);
    EXPECT_EQ(lookupName(jobStates, nullptr), -1);

    EXPECT_TRUE(IsClientMessage(9222));
    EXPECT_TRUE(IsClientMessage(18));
    EXPECT_FALSE(IsClientMessage(11));
    EXPECT_TRUE(IsSequentialMessage(9));
    EXPECT_TRUE(IsSequentialMessage(100002));
    EXPECT_FALSE(IsSequentialMessage(1));
    EXPECT_EQ(getEvSupportedAppType(1), 0);
    EXPECT_EQ(getEvSupportedAppType(137), 98);
    EXPECT_EQ(getEvSupportedAppType(2), -1);
    EXPECT_EQ(getEvSupportedAppType(0), -1);
    // Reports 7738 and 7739 share one message id, the same one the locale tests translate. A
    // report missing from the table gives -1.
    EXPECT_EQ(getOvReportNameId(7739), getOvReportNameId(7738));
    EXPECT_EQ(getOvReportNameId(7739), 0x3D00065D);
    EXPECT_EQ(getOvReportNameId(8019), 0x3D000F16);
    EXPECT_EQ(getOvReportNameId(1), -1);
}

TEST(EvLookup, EveryTableHoldsAllItsRows)
{
    struct Case {
        const Lookup* table;
        int rows;
    };
    const Case cases[] = {
        {clientMessages, 34},    {messageNames, 1222},    {wsaErrors, 42},       {opTypes, 149},
        {jobStates, 23},         {jobAtmptStatuses, 14},  {backupPhases, 5},     {pendingCauses, 12},
        {inventoryTypes, 6},     {activityTypes, 7},      {compressionTypes, 3}, {compressionLocations, 3},
        {clientTypes, 14},       {dbOperations, 46},      {filterNames, 5},      {capabilityNames, 14},
        {jobStatuses, 16},       {bkpLevels, 16},         {dataProtectionTypes, 10}, {dataRecoveryTypes, 10},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Rows(c.table), c.rows) << c.table[0].name;
    auto msgEnd = [](const LookupLocaleMsg& row) { return row.msgId == 0; };
    EXPECT_EQ(Rows(localizedJobStates, msgEnd), 23);
    EXPECT_EQ(Rows(localizedOpTypes, msgEnd), 151);
    EXPECT_EQ(Rows(ovReportTypes, msgEnd), 81);
    EXPECT_EQ(Rows(bkpLevelMsgs, [](const LookupLevelMsg& row) { return row.msgId == 0; }), 16);
    EXPECT_EQ(Rows(evSupportedAppTypes, [](uint32_t type) { return type == 0; }), 99);

    // The first 34 rows of messageNames repeat clientMessages in order, codes and names alike.
    for (int i = 0; i < 34; ++i) {
        EXPECT_EQ(messageNames[i].code, clientMessages[i].code);
        EXPECT_STREQ(messageNames[i].name, clientMessages[i].name);
    }
    EXPECT_EQ(localizedJobStates[20].code, 21);
    EXPECT_EQ(localizedJobStates[20].msgId, 0x23000F7Cu);
    EXPECT_EQ(bkpLevelMsgs[15].level, 262144);
    EXPECT_EQ(bkpLevelMsgs[15].msgId, 0x230006ADu);
    // The last op-type row, index 150 of 151, is code 153. That is the same code and id the locale
    // test uses for the last operation type.
    EXPECT_EQ(localizedOpTypes[150].code, 153);
    EXPECT_EQ(localizedOpTypes[150].msgId, 0x23001247u);
}

TEST(EvLookup, SocketErrorNamesCarryTheSystemsNumbers)
{
    // The names are checked against the system's errno constants, so the table follows the
    // platform's numbering. Under that numbering, 11 and 66 above name EWOULDBLOCK and EREMOTE.
    const struct {
        int code;
        const char* name;
    } expected[] = {
        {EINTR, "EINTR"},           {EBADF, "EBADF"},           {EACCES, "EACCES"},
        {EWOULDBLOCK, "EWOULDBLOCK"}, {EINPROGRESS, "EINPROGRESS"}, {ENOTSOCK, "ENOTSOCK"},
        {EOPNOTSUPP, "EOPNOTSUPP"}, {EADDRINUSE, "EADDRINUSE"}, {ECONNRESET, "ECONNRESET"},
        {ETIMEDOUT, "ETIMEDOUT"},   {ECONNREFUSED, "ECONNREFUSED"}, {ELOOP, "ELOOP"},
        {ENAMETOOLONG, "ENAMETOOLONG"}, {EHOSTUNREACH, "EHOSTUNREACH"}, {ENOTEMPTY, "ENOTEMPTY"},
        {EUSERS, "EUSERS"},         {EDQUOT, "EDQUOT"},         {ESTALE, "ESTALE"},
        {EREMOTE, "EREMOTE"},
    };
    for (const auto& e : expected)
        EXPECT_STREQ(getWSAError(e.code), e.name);
}

TEST(EvLookup, SearchesOverTablesOfTheirOwn)
{
    const Lookup noDefault[] = {{3, "three"}, {0, nullptr}};
    const Lookup twoDefaults[] = {{-1, "first default"}, {5, "five"}, {-1, "last default"}, {0, nullptr}};
    const Lookup empty[] = {{0, nullptr}};
    // An exact code wins; otherwise the last row with code -1 answers. A table without such a row,
    // an empty table and a null table all give "Unknown".
    EXPECT_STREQ(lookupTypeOrDefault(twoDefaults, 5), "five");
    EXPECT_STREQ(lookupTypeOrDefault(twoDefaults, 6), "last default");
    EXPECT_STREQ(lookupTypeOrDefault(noDefault, 6), "Unknown");
    EXPECT_STREQ(lookupTypeOrDefault(empty, 6), "Unknown");
    EXPECT_STREQ(lookupTypeOrDefault(nullptr, 6), "Unknown");
    // The end row's code 0 is not matched, so looking up 0 in an empty table finds nothing.
    EXPECT_STREQ(lookupType(empty, 0), "Unknown");
    EXPECT_STREQ(lookupType(nullptr, 3), "Unknown");

    const Lookup64 byApp[] = {
        {7, 0, "seven, early default"}, {7, 33, "seven for 33"}, {7, 0, "seven, default"},
        {8, 40, "eight for 40"},        {0, 0, nullptr},
    };
    // A row matching both code and app wins; otherwise the last row for the code with app 0
    // answers. Code 8 has no such row, so app 41 finds nothing.
    EXPECT_STREQ(lookupTypeByApp(byApp, 7, 33), "seven for 33");
    EXPECT_STREQ(lookupTypeByApp(byApp, 7, 34), "seven, default") << "the last default row wins";
    EXPECT_STREQ(lookupTypeByApp(byApp, 8, 41), "Unknown");
    EXPECT_STREQ(lookupTypeByApp(byApp, 9, 0), "Unknown");
    EXPECT_STREQ(lookupTypeByApp(nullptr, 7, 33), "Unknown");
}

}  // namespace ev_lookup_test
