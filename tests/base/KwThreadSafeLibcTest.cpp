/*
 * Tests wrappers that write their results into storage the caller supplies. User, service and host
 * lookups fill a record and return its result member, and the record also holds the strings. The
 * time conversions fill the struct tm or char array that is passed in. A null input, a null buffer
 * or an unknown name each give null. The host lookup's last argument decides whether a failed
 * resolution is logged and raised as an event.
 */
#include "base/KwThreadSafeLibc.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/CapturingDebugLog.h"

namespace kw_thread_safe_libc_test {

// True when pointer lies in [record, record + size). The end is exclusive, so with size 8 a
// pointer at record + 8 is outside.
bool InsideRecord(const void* pointer, const void* record, size_t size)
{
    const char* p = static_cast<const char*>(pointer);
    const char* start = static_cast<const char*>(record);
    return p >= start && p < start + size;
}

TEST(KwThreadSafeLibcTest, UserLookupFillsTheCallersRecord)
{
    KW_passwd_record record;
    // The record is handed over as char*, so it is cast. A hit must return the address of the
    // record's own result member.
    struct passwd* root = KW_getpwnam("root", reinterpret_cast<char*>(&record));
    ASSERT_EQ(root, &record.result);
    EXPECT_EQ(root->pw_uid, 0U);
    EXPECT_STREQ(root->pw_name, "root");
    EXPECT_TRUE(InsideRecord(root->pw_dir, &record, sizeof(record))) << "strings live in the record";

    // An unknown name, a null name and a null buffer each give null.
    EXPECT_EQ(KW_getpwnam("no-such-user-kwtest", reinterpret_cast<char*>(&record)), nullptr);
    EXPECT_EQ(KW_getpwnam(nullptr, reinterpret_cast<char*>(&record)), nullptr);
    EXPECT_EQ(KW_getpwnam("root", nullptr), nullptr);
}

TEST(KwThreadSafeLibcTest, TimeConversionsUseTheCallersStorage)
{
    time_t t = 1709622489;  // 2024-03-05 07:08:09 UTC
    struct tm broken {};
    // tm_year counts from 1900 and tm_mon from 0, which is why the expected fields are 124 and 2.
    ASSERT_EQ(KW_gmtime(&t, &broken), &broken);
    EXPECT_EQ(broken.tm_year, 124);
    EXPECT_EQ(broken.tm_mon, 2);
    EXPECT_EQ(broken.tm_mday, 5);
    EXPECT_EQ(broken.tm_hour, 7);

    // Holds asctime's fixed 24-character form plus the newline and the terminator. The 25 checked
    // later is those 24 characters and the newline.
    char text[26];
    ASSERT_EQ(KW_asctime(&broken, text), text);
    EXPECT_STREQ(text, "Tue Mar  5 07:08:09 2024\n");

    struct tm local {};
    ASSERT_EQ(KW_localtime(&t, &local), &local);
    // mktime reads the fields as local time, so it undoes localtime in any time zone and must give
    // back t.
    EXPECT_EQ(mktime(&local), t);
    ASSERT_EQ(KW_ctime(&t, text), text);
    EXPECT_EQ(strlen(text), 25U);

    EXPECT_EQ(KW_gmtime(nullptr, &broken), nullptr);
    EXPECT_EQ(KW_localtime(&t, nullptr), nullptr);
    EXPECT_EQ(KW_ctime(&t, nullptr), nullptr);
    EXPECT_EQ(KW_asctime(nullptr, text), nullptr);
}

TEST(KwThreadSafeLibcTest, ServiceLookup)
{
    KW_servent_record record;
    struct servent* ssh = KW_getservbyname("ssh", "tcp", reinterpret_cast<char*>(&record));
    ASSERT_EQ(ssh, &record.result);
    // s_port is stored in network byte order, hence ntohs before comparing with the port number.
    EXPECT_EQ(ntohs(static_cast<uint16_t>(ssh->s_port)), 22);
    EXPECT_EQ(KW_getservbyname("no-such-service-kwtest", "tcp", reinterpret_cast<char*>(&record)), nullptr);
}

TEST(KwThreadSafeLibcTest, HostLookupsByNameAndAddress)
{
    KW_hostent_record record;
    struct hostent* host = _KW_gethostbyname_("localhost", reinterpret_cast<char*>(&record), 1);
    ASSERT_EQ(host, &record.result);
    ASSERT_EQ(host->h_addrtype, AF_INET);
    in_addr address {};
    // h_addr_list entries are raw address bytes, so they are copied into an in_addr rather than
    // cast.
    memcpy(&address, host->h_addr_list[0], sizeof(address));
    EXPECT_STREQ(inet_ntoa(address), "127.0.0.1");

    // The reverse lookup reuses the same record, which may overwrite host's strings, so only back
    // is read afterwards.
    struct hostent* back = KW_gethostbyaddr(&address, sizeof(address), AF_INET, reinterpret_cast<char*>(&record));
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->h_name, "localhost");
}

TEST(KwThreadSafeLibcTest, FailedResolutionRaisesTheEventOnlyWhenAsked)
{
    ScopedCapturingDebugLog log;
    log->SetDebugLevel(10);
    KW_hostent_record record;
    // The empty name never resolves, and fails without asking a name server.
    EXPECT_EQ(_KW_gethostbyname_("", reinterpret_cast<char*>(&record), 0), nullptr);
    EXPECT_TRUE(log->Lines().empty());

    // With the flag set, three lines come out in order: the resolver's message, the event sender
    // refusing because its socket is not ready, and the event's description.
    EXPECT_EQ(_KW_gethostbyname_("", reinterpret_cast<char*>(&record), 1), nullptr);
    std::vector<CapturedLine> lines = log->Lines();
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0].function, "KW_gethostbynameU");
    EXPECT_EQ(lines[0].text,
              "Failed to resolve host name \"\". Please make sure that the DNS settings are appropriate.");
    // The event sender is not initialized in this process: the event is refused.
    EXPECT_EQ(lines[1].function, "major");
    EXPECT_EQ(lines[1].text, "Server socket is not ready");
    EXPECT_EQ(lines[2].text, "EvEvent message id - [1000000c], job id - [0], flags - [0]");

    EXPECT_EQ(_KW_gethostbyname_(nullptr, reinterpret_cast<char*>(&record), 1), nullptr);
    // A null name returns before anything is logged, even with the flag set, so the count stays at
    // three.
    EXPECT_EQ(log->Lines().size(), 3U) << "no name, no event";
}

}  // namespace kw_thread_safe_libc_test
