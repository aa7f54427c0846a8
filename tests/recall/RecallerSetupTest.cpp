// Setting the recaller up: the host's values, the instance focus, the once-per-process
// descriptor limit, and the host name and port of this machine.
#include <sys/resource.h>

#include <climits>
#include <string>
#include <system_error>

#include "RecallTest.h"
#include "base/KwRegKey.h"
#include "net/JyFdset.h"

namespace recaller_setup_test {

class RecallerSetupTest : public RecallTest {
protected:
    void SetUp() override
    {
        RecallTest::SetUp();
        savedMaxsock = JyFdset::maxsock_get();
        lnNoteXMLRecallerActual::ResetUlimitForTest();
    }
    void TearDown() override
    {
        JyFdset::maxsock_set(savedMaxsock);
        RecallTest::TearDown();
    }
    int savedMaxsock = 0;
};

int FailingLimitReader(int, struct rlimit*)
{
    return -1;
}

int UnlimitedLimitReader(int, struct rlimit* limit)
{
    limit->rlim_cur = 1024;
    limit->rlim_max = RLIM_INFINITY;
    return 0;
}

TEST_F(RecallerSetupTest, MissingValuesAreRefused)
{
    struct Case {
        const char* name;
        DBHANDLE database;
        NOTEHANDLE note;
        LNRecallLogCallback log;
        const char* instance;
        const char* value6;
        bool logged;
    } const cases[] = {
        {"database", 0, 2, CaptureRecallLog, "Instance001", "v6", true},
        {"note", 1, 0, CaptureRecallLog, "Instance001", "v6", true},
        {"instance", 1, 2, CaptureRecallLog, nullptr, "v6", true},
        {"value 6", 1, 2, CaptureRecallLog, "Instance001", nullptr, true},
        {"callback and another", 0, 2, nullptr, "Instance001", "v6", false},
        {"callback alone", 1, 2, nullptr, "Instance001", "v6", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecallLog().clear();
        lnNoteXMLRecallerActual object;
        EXPECT_FALSE(object.Initialize(c.database, c.note, 7, c.log, c.instance, c.value6, nullptr));
        if (c.logged) {
            EXPECT_EQ(RecallLog(), (std::vector<RecallLogLine>{
                                       {"Initialize", 1, "Error: invalid or NULL parameters passed in."}}));
        } else {
            EXPECT_TRUE(RecallLog().empty());
        }
    }
    // Nothing was focused and no limit applied.
    EXPECT_STREQ(KWPI_Focus::getFocus(), "");
}

TEST_F(RecallerSetupTest, FocusesTheInstanceAndAppliesTheLimitOncePerProcess)
{
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const int hard = limit.rlim_max > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(limit.rlim_max);
    JyFdset::maxsock_set(1);

    // Value 7 may be null; the note id is not looked at here.
    ASSERT_TRUE(recaller.Initialize(database, note, 0, CaptureRecallLog, "Instance007", "v6", nullptr));
    EXPECT_STREQ(KWPI_Focus::getFocus(), "Instance007");
    EXPECT_EQ(JyFdset::maxsock_get(), hard);
    const std::vector<RecallLogLine> expected{
        {"SetUlimit", 1,
         "Current process soft limit " + std::to_string(static_cast<long>(limit.rlim_cur)) + " and hard limit " +
             std::to_string(static_cast<long>(limit.rlim_max)) + " "},
        {"SetUlimit", 1, "setting fdsize of CTE  to domino server  hard limit:" + std::to_string(hard)},
    };
    EXPECT_EQ(RecallLog(), expected);

    // A second recall of the process leaves the size alone and logs nothing.
    RecallLog().clear();
    JyFdset::maxsock_set(5);
    lnNoteXMLRecallerActual second;
    ASSERT_TRUE(second.Initialize(database, note, 1, CaptureRecallLog, "Instance008", "v6", &limit));
    EXPECT_STREQ(KWPI_Focus::getFocus(), "Instance008");
    EXPECT_EQ(JyFdset::maxsock_get(), 5);
    EXPECT_TRUE(RecallLog().empty());
}

TEST_F(RecallerSetupTest, LimitWhenItCannotBeReadOrIsUnlimited)
{
    lnNoteXMLRecallerActual::SetLimitReaderForTest(FailingLimitReader);
    lnNoteXMLRecallerActual::SetUlimit(CaptureRecallLog);
    EXPECT_EQ(JyFdset::maxsock_get(), 20000);
    EXPECT_EQ(RecallLog(), (std::vector<RecallLogLine>{{"SetUlimit", 1, "setting the limit to 20000"}}));

    // An unlimited hard limit is the largest size, not a number cut to 32 bits.
    lnNoteXMLRecallerActual::ResetUlimitForTest();
    lnNoteXMLRecallerActual::SetLimitReaderForTest(UnlimitedLimitReader);
    RecallLog().clear();
    lnNoteXMLRecallerActual::SetUlimit(nullptr);
    EXPECT_EQ(JyFdset::maxsock_get(), INT_MAX);
}

int ThrowingLimitReader(int, struct rlimit*)
{
    throw std::system_error(EMFILE, std::system_category(), "limit");
}

TEST_F(RecallerSetupTest, ExceptionWhileSettingUpReachesTheHostAsZero)
{
    lnNoteXMLRecallerActual::SetLimitReaderForTest(ThrowingLimitReader);
    EXPECT_EQ(0, RecallNoteActual(database, note, 42, CaptureRecallLog, "Instance001", "value6", nullptr));
    const std::string what = std::system_error(EMFILE, std::system_category(), "limit").what();
    ASSERT_FALSE(RecallLog().empty());
    EXPECT_EQ((RecallLogLine{"RecallNoteActual", 1, "Error: caught std::system_error: " + what + "."}),
              RecallLog().back());
    EXPECT_EQ(-1, notes_test_body_line_count(note, 0)) << "the document was left alone";
}

TEST_F(RecallerSetupTest, HostAndPortOfThePhysicalMachine)
{
    auto put = [](const std::string& key, const char* name, const char* value) {
        KwRegKey handle(true);
        handle.open(key.c_str(), false);
        handle.setValue(name, value);
    };
    char host[1024] = "untouched";
    int port = -5;
    // No physical machine name yet.
    EXPECT_EQ(recaller.GetHostAndPortNumber("Instance001", host, &port), -1);
    put("Orvanta/Instance001", "sPhysicalNodeName", "node1");
    // The machine has no host name.
    EXPECT_EQ(recaller.GetHostAndPortNumber("Instance001", host, &port), -1);
    EXPECT_STREQ(host, "untouched");
    EXPECT_EQ(port, -5);

    put("Orvanta/Instance001/Machines/node1", "sHOSTNAME", "node1.example.net");
    put("Orvanta/Instance001/Session", "nEVHUBCPORT", "8405");
    EXPECT_EQ(recaller.GetHostAndPortNumber("Instance001", host, &port),
              static_cast<int>(strlen("node1.example.net")));
    EXPECT_STREQ(host, "node1.example.net");
    EXPECT_EQ(port, 8405);
    EXPECT_STREQ(KWPI_Focus::getFocus(), "Instance001");
    EXPECT_EQ(recaller.GetHostAndPortNumber(nullptr, host, &port), -1);
}

}  // namespace recaller_setup_test
