/*
 * Tests a set of utility functions by their visible results: application-type predicates, byte
 * order, string and path helpers, fork companion names, 64-bit multiplication, IPv6 link-local
 * checks, not-supported stubs, proxy configuration, assertion logging and file time preservation.
 * The predicates are checked by counting their members over a fixed range and by spot values. The
 * preserver tests use RecordedTimes, a fake inner preserver. Its fixed times and a shared Recorded
 * let them see how AMTimePreserver resets a file's times and deletes the object it was given.
 */
#include "base/KwUtil.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/InodePropPreserver.h"
#include "common/CapturingDebugLog.h"
#include "common/TempFolder.h"
#include "base/KWPI_Focus.h"
#include "foundation/FXErrorUtil.h"

using ::testing::HasSubstr;

namespace kw_util_test {

TEST(KwUtilTest, ApplicationTypeSets)
{
    // An array of function pointers lets one loop check every predicate. sizes holds the expected
    // member count at the same index, so both arrays and the loop bound of 8 must change together.
    bool (*const predicates[])(unsigned long) = {
        isFileSystemAppType, isUnixFileSystemAppType, isWindowsFileSystemAppType, isUnixFileSystemLikeAppType,
        isFileSystemLikeAppType, isIndexingSupported, isDLOAppType, IsFolderBehaviourLikeFS,
    };
    const int sizes[] = {19, 16, 6, 23, 45, 24, 4, 20};
    for (size_t p = 0; p < 8; ++p) {
        int members = 0;
        // Only types 0 to 1999 are counted, so the expected sizes say nothing about types at or
        // above 2000.
        for (unsigned long type = 0; type < 2000; ++type)
            members += predicates[p](type) ? 1 : 0;
        EXPECT_EQ(members, sizes[p]) << "predicate " << p;
        EXPECT_FALSE(predicates[p](0));
        EXPECT_FALSE(predicates[p](0xFFFFFFFFul));
        // A type beyond 32 bits exists only where unsigned long is 64 bits wide.
        if (sizeof(unsigned long) > 4) {
            // If the type were cut to 32 bits before matching, 0x100000001 would become 1, which
            // is a member of some sets, so this catches truncation.
            EXPECT_FALSE(predicates[p](static_cast<unsigned long>(0x100000001ull)));
        }
    }
    EXPECT_TRUE(isWindowsFileSystemAppType(1) && isUnixFileSystemAppType(1));
    EXPECT_TRUE(isWindowsFileSystemAppType(11) && isUnixFileSystemAppType(11));
    EXPECT_TRUE(isUnixFileSystemAppType(40));
    // Type 40 is a Unix file system type but not in isFileSystemAppType, so that set does not
    // contain every Unix type.
    EXPECT_FALSE(isFileSystemAppType(40));
    EXPECT_FALSE(isFileSystemLikeAppType(29));
    EXPECT_FALSE(isFileSystemLikeAppType(33));
    EXPECT_TRUE(isFileSystemLikeAppType(1004));
    EXPECT_TRUE(isIndexingSupported(88) && isIndexingSupported(86));
    EXPECT_TRUE(IsFolderBehaviourLikeFS(134) && IsFolderBehaviourLikeFS(43));
    EXPECT_TRUE(isDLOAppType(63));
}

TEST(KwUtilTest, ByteOrder)
{
    // These expectations assume a little-endian host, where the 64-bit conversion reverses all
    // eight bytes and kwntohll reverses them back.
    EXPECT_EQ(kwhtonll(0x0102030405060708ULL), 0x0807060504030201ULL);
    EXPECT_EQ(kwntohll(0x0807060504030201ULL), 0x0102030405060708ULL);
    EXPECT_EQ(kwntohl(0x01020304u), 0x04030201u);
    EXPECT_EQ(kwhtonl(0x04030201u), htonl(0x04030201u));
    long long value = 0x1122334455667788LL;
    // On a little-endian host, converting to little endian changes nothing, so the value must come
    // back as it was.
    littleEndianLongLong(&value);
    EXPECT_EQ(value, 0x1122334455667788LL);
    unsigned short small = 0x1234;
    ulittleEndianShort(&small);
    EXPECT_EQ(small, 0x1234);
}

TEST(KwUtilTest, StringsAndPaths)
{
    std::string text = "\t \n";
    trim_both(text);
    EXPECT_EQ(text, "");
    text = "  a b  ";
    trim_both(text);
    EXPECT_EQ(text, "a b");

    std::string path = "dir/";
    // A separator is added only when the path is non-empty and does not already end in one. "dir/"
    // and "dir" both give "dir/x", and "" gives "x".
    path_append(path, "x");
    EXPECT_EQ(path, "dir/x");
    path = "dir";
    path_append(path, "x");
    EXPECT_EQ(path, "dir/x");
    path = "";
    path_append(path, "x");
    EXPECT_EQ(path, "x");

    char haystack[] = "abcabc";
    char bc[] = "bc";
    char longer[] = "abcabcd";
    char empty[] = "";
    // Returns the last occurrence. "bc" occurs at offsets 1 and 4 of "abcabc", so the result is
    // haystack + 4. An empty needle matches at the terminator, haystack + 6, and a longer needle
    // gives null.
    EXPECT_EQ(kwstrrstr(haystack, bc), haystack + 4);
    EXPECT_EQ(kwstrrstr(haystack, longer), nullptr);
    EXPECT_EQ(kwstrrstr(haystack, empty), haystack + 6);
    char absent[] = "cb";
    EXPECT_EQ(kwstrrstr(haystack, absent), nullptr);
    EXPECT_EQ(kwstrrstr(haystack, haystack), haystack);

    char number[] = "-1234567890123";
    EXPECT_EQ(atoll(number), -1234567890123LL);
}

TEST(KwUtilTest, FindPermissibleAncestor)
{
    // The expectations fit an ancestor whose length is below the limit. "/a/bb" has length 5, so
    // limit 5 gives "/a" and limit 6 gives "/a/bb". With no fitting ancestor or no separator, the
    // result is "/".
    EXPECT_EQ(FindPermissibleAncestor("/a/bb/ccc", 5, '/'), "/a");
    EXPECT_EQ(FindPermissibleAncestor("/a/bb/ccc", 6, '/'), "/a/bb");
    EXPECT_EQ(FindPermissibleAncestor("file", 5, '/'), "/");
    EXPECT_EQ(FindPermissibleAncestor("/abcdef/ghi", 0, '/'), "/");
    EXPECT_EQ(FindPermissibleAncestor("c:\\x\\y", 5, '\\'), "c:\\x");
}

TEST(KwUtilTest, ForkAndCompanionNames)
{
    char out[64];
    // Inserts "._" before the last path component. A name with no slash, an empty name or a null
    // output buffer gives null.
    EXPECT_STREQ(KW_DFMF_NAME("dir/sub/file", out), "dir/sub/._file");
    EXPECT_STREQ(KW_DFMF_NAME("/file", out), "/._file");
    EXPECT_EQ(KW_DFMF_NAME("file", out), nullptr);
    EXPECT_EQ(KW_DFMF_NAME("", out), nullptr);
    EXPECT_EQ(KW_DFMF_NAME("a/b", nullptr), nullptr);
    EXPECT_STREQ(KW_RSRC_NAME("/x/y", out), "/x/y/..namedfork/rsrc");
}

TEST(KwUtilTest, ArithmeticAndAddresses)
{
    unsigned long long high = 0;
    // Returns the low 64 bits and stores the high 64 bits. (2^64 - 1)^2 = 2^128 - 2^65 + 1, so the
    // low word is 1 and the high word is 2^64 - 2.
    EXPECT_EQ(Multiply64By64(~0ULL, ~0ULL, high), 1u);
    EXPECT_EQ(high, 0xFFFFFFFFFFFFFFFEULL);
    // 2^40 times 2^30 is 2^70, so the low word is 0 and the high word is 2^6.
    EXPECT_EQ(Multiply64By64(1ULL << 40, 1ULL << 30, high), 0u);
    EXPECT_EQ(high, 1ULL << 6);
    // Carries out of the middle partial products (computed without a 128-bit type on i386).
    EXPECT_EQ(Multiply64By64(0x123456789ABCDEF0ULL, 0x0FEDCBA987654321ULL, high), 0x2236D88FE5618CF0ULL);
    EXPECT_EQ(high, 0x0121FA00AD77D742ULL);
    EXPECT_EQ(Multiply64By64(0xFFFFFFFF00000001ULL, ~0ULL, high), 0xFFFFFFFFULL);
    EXPECT_EQ(high, 0xFFFFFFFF00000000ULL);

    // Link-local is fe80::/10, so fe80 through febf match while fec0 and fe7f fall just outside.
    const std::pair<const char*, bool> addresses[] = {
        {"fe80::1", true}, {"febf::1", true}, {"fec0::1", false}, {"::1", false}, {"fe7f::1", false},
    };
    for (const auto& address : addresses) {
        in6_addr parsed;
        ASSERT_EQ(inet_pton(AF_INET6, address.first, &parsed), 1);
        EXPECT_EQ(IPv6_Is_LinkLocal(parsed), address.second) << address.first;
    }

    // A nonzero value is stored and returned. Zero does not store zero: its result is checked
    // against a large lower bound instead.
    EXPECT_EQ(setStatsDBModifiedTime(12345), 12345);
    const long now = setStatsDBModifiedTime(0);
    EXPECT_GE(now, 1600000000);
}

TEST(KwUtilTest, UserQueriesAreNotSupported)
{
    // Every stub must return this same code. The outputs are filled before the calls and must come
    // back unchanged.
    const HRESULT notSupported = FXErrorUtil::CodeFromWin32(50);
    std::vector<std::string> list{"kept"};
    std::vector<std::string> other{"kept"};
    std::string user = "kept";
    bool admin = true;
    EXPECT_EQ(GetAllLocalUserProfiles(list, false).GetCode(), notSupported);
    CJyError error = GetAllLocalUserProfiles_Fatal(list, true);
    EXPECT_EQ(error.GetCode(), notSupported);
    EXPECT_THAT(error.AsString(), HasSubstr("GetAllLocalUserProfiles_Fatal not supported"));
    EXPECT_EQ(GetGroupMembers("g", list, other).GetCode(), notSupported);
    EXPECT_EQ(GetAllLocalUserGroups(list).GetCode(), notSupported);
    EXPECT_EQ(GetCurrentLoggedInUser(user, admin).GetCode(), notSupported);
    EXPECT_THAT(GetAllUndeletedLocalUsersInGroup("g", list).AsString(),
                HasSubstr("GetAllUndeletedLocalUsersInGroup not supported"));
    EXPECT_THAT(GetLoggedInUserProfiles(list).AsString(), HasSubstr("GetLoggedInUserProfiles not supported"));
    EXPECT_FALSE(GetLoggedInUserDetails(list));
    EXPECT_EQ(list, std::vector<std::string>{"kept"});
    EXPECT_EQ(other, std::vector<std::string>{"kept"});
    EXPECT_EQ(user, "kept");
    EXPECT_TRUE(admin);
}

TEST(KwUtilTest, ProxyConfigurationHasNothingToFetch)
{
    EXPECT_FALSE(FetchProxyConfigurationForCurrentUser().IsError());
    char text[16] = "untouched";
    // Cleared first so that a focus left by an earlier test cannot show here.
    KWPI_Focus::resetForTest();
    // With no instance, the C form returns 1, leaves the text buffer untouched and leaves the
    // focus empty.
    EXPECT_EQ(FetchProxyConfigurationForCurrentUser_C(text, sizeof(text), nullptr), 1);
    EXPECT_STREQ(text, "untouched");
    EXPECT_STREQ(KWPI_Focus::getFocus(), "");
    // An instance given becomes the focus of the configuration.
    EXPECT_EQ(FetchProxyConfigurationForCurrentUser_C(nullptr, 0, "Instance007"), 1);
    EXPECT_STREQ(KWPI_Focus::getFocus(), "Instance007");
    // Cleared again so that later tests start with no focus.
    KWPI_Focus::resetForTest();
}

TEST(KwUtilTest, AssertionsAreLoggedAndTheProgramGoesOn)
{
    ScopedCapturingDebugLog log;
    log->SetDebugLevel(1);
    // A null function name is logged as UNKNOWN, and only the base name of the file is shown.
    kwassert("x > 0", "/src/base/file.cpp", nullptr, 12);
    // The form with a condition logs only when the condition is false, so exactly two lines are
    // captured.
    kwassert(true, "never", "f.cpp", "f", 1);
    kwassert(false, "y", "g.cpp", "int g()", 7);
    ASSERT_EQ(log->Lines().size(), 2u);
    EXPECT_EQ(log->Lines()[0].text, "ASSERTION FAILURE [x > 0], File [file.cpp], Function [UNKNOWN], Line [12]");
    EXPECT_EQ(log->Lines()[0].level, 1);
    EXPECT_EQ(log->Lines()[1].text, "ASSERTION FAILURE [y], File [g.cpp], Function [int g()], Line [7]");
}

// A preserver that recorded a file's times (or failed to), and counts its resets and deletion.
struct Recorded {
    // Counts calls to the fake's reset. deleted is set only by the fake's destructor.
    int resets = 0;
    bool deleted = false;
};

// Reports fixed times, owner and mode for a named file. Its stat result decides whether the times
// count as recorded.
class RecordedTimes : public InodePropPreserverImpl {
public:
    // Keeps record by reference, so the Recorded must outlive this object.
    RecordedTimes(std::string name, int statResult, Recorded& record)
        : m_name(std::move(name)), m_statResult(statResult), m_record(record)
    {
    }
    ~RecordedTimes() override { m_record.deleted = true; }
    int reset() override
    {
        ++m_record.resets;
        return 0;
    }
    std::string getname() override { return m_name; }
    int getstatresult() override { return m_statResult; }
    time_t getatime() override { return 1000000000; }
    time_t getmtime() override { return 1200000000; }
    uid_t getinodeuid() override { return 123; }
    mode_t getmode() override { return 0640; }

private:
    std::string m_name;
    int m_statResult;
    Recorded& m_record;
};

TEST(InodePropPreserverTest, AMTimePreserverPutsTheTimesBack)
{
    kwtest::TempFolder folder;
    const std::string file = folder / "f";
    std::ofstream(file) << "x";
    Recorded record;
    {
        // The wrapper takes the raw pointer and deletes it when it ends, as deleted shows
        // afterwards.
        AMTimePreserver preserver(new RecordedTimes(file, 0, record));
        EXPECT_EQ(preserver.getinodeuid(), 123u);
        EXPECT_EQ(preserver.getmode(), 0640u);
        // reset calls the inner reset and writes the recorded access and modification times back
        // to the file, as stat then shows.
        EXPECT_EQ(preserver.reset(), 0);
        struct stat status;
        ASSERT_EQ(stat(file.c_str(), &status), 0);
        EXPECT_EQ(status.st_atime, 1000000000);
        EXPECT_EQ(status.st_mtime, 1200000000);
        // Appending changes the modification time. The wrapper's destructor must put it back, as
        // the check after the block shows.
        std::ofstream(file, std::ios::app) << "y";
        EXPECT_FALSE(record.deleted);
    }
    // Going out of scope resets once more and deletes the inner preserver.
    EXPECT_EQ(record.resets, 2);
    EXPECT_TRUE(record.deleted);
    struct stat status;
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mtime, 1200000000);
}

TEST(InodePropPreserverTest, UnrecordedOrMissingFilesAreReported)
{
    kwtest::TempFolder folder;
    Recorded record;
    AMTimePreserver unrecorded(new RecordedTimes(folder / "f", -1, record));
    // A stat result of -1 means no times were recorded, so reset fails and does not create the
    // file.
    EXPECT_EQ(unrecorded.reset(), -1);
    EXPECT_FALSE(std::ifstream(folder / "f").good());

    AMTimePreserver missing(new RecordedTimes(folder / "gone", 0, record));
    // The times are recorded but the file does not exist, so setting them fails.
    EXPECT_EQ(missing.reset(), -1);

    // With no inner preserver, reset and getstatresult give -1 and the name is empty.
    InodePropPreserver empty(nullptr);
    EXPECT_EQ(empty.reset(), -1);
    EXPECT_EQ(empty.getstatresult(), -1);
    EXPECT_EQ(empty.getname(), "");
}

}  // namespace kw_util_test
