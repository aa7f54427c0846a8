// The event manager's settings and the alert water marks.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "ConfigTest.h"
#include "config/KWPI_Alert.h"
#include "config/KWPI_EventManager.h"

namespace kwpi_event_manager_settings_test {

// Every key these tests use sits under this instance prefix, with one section for the event
// manager and one for the alert.
const std::string kInstance = "Orvanta/Instance001/";
const std::string kEventManager = kInstance + "EventManager";
const std::string kAlert = kInstance + "Alert";

using EventManagerSettingsTest = InstanceTest;

TEST_F(EventManagerSettingsTest, LogFileLimitsCountOnlyInsideTheirRanges)
{
    struct Case {
        const char* name;
        const char* stored;
        unsigned long expected;
    };
    // A missing value or one out of range falls back to the default. Size accepts 5 to 50 and
    // defaults to 5, so "51" and "-1" give 5. Count accepts 1 to 10 and defaults to 1. Each name's
    // missing case comes first because put leaves its value in place for the cases after it.
    const Case cases[] = {
        {"nMaxLogFileSize", nullptr, 5}, {"nMaxLogFileSize", "4", 5},   {"nMaxLogFileSize", "5", 5},
        {"nMaxLogFileSize", "50", 50},   {"nMaxLogFileSize", "51", 5},  {"nMaxLogFileSize", "-1", 5},
        {"nMaxLogFileCount", nullptr, 1}, {"nMaxLogFileCount", "1", 1}, {"nMaxLogFileCount", "2", 2},
        {"nMaxLogFileCount", "10", 10},  {"nMaxLogFileCount", "11", 1},
    };
    // A fresh manager is built for every case, after that case's value has been stored.
    for (const Case& c : cases) {
        if (c.stored != nullptr)
            put(kEventManager, c.name, c.stored);
        KWPI_EventManager em(0, 0);
        const bool size = std::string(c.name) == "nMaxLogFileSize";
        EXPECT_EQ(size ? em.getMaxLogFilesSize() : em.getMaxLogFilesCount(), c.expected)
            << c.name << " " << (c.stored != nullptr ? c.stored : "missing");
        // Only the missing count is checked for last error -3.
        if (c.stored == nullptr && !size) {
            EXPECT_EQ(em.lastErrorCode, -3) << "a missing count is reported";
        }
    }
}

TEST_F(EventManagerSettingsTest, NumbersAndSwitches)
{
    // Storing an unrelated value makes the section exist, so the missing values below report -3,
    // the code for a present key without the value.
    put(kEventManager, "nOther", "1");
    KWPI_EventManager em(0, 0);
    EXPECT_EQ(em.getDebugFlag(), 0u);
    EXPECT_EQ(em.getSocketTimeout(), 0u);
    // With nothing stored, debug and socket timeout read 0 and the inactivity timeout reads 900.
    EXPECT_EQ(em.getInactivitySocketTimeout(), 900u);
    EXPECT_EQ(em.setSocketTimeout(30), 30u);
    EXPECT_EQ(em.setInactivitySocketTimeout(60), 60u);
    EXPECT_EQ(em.getSocketTimeout(), 30u);
    EXPECT_EQ(em.getInactivitySocketTimeout(), 60u);
    // The value is stored after construction and is still seen, so the getter reads the registry
    // on each call; "-1" read as 32 bits comes back as 4294967295.
    put(kEventManager, "nDEBUG", "-1");
    EXPECT_EQ(em.getDebugFlag(), 4294967295u) << "numbers pass through 32 bits";

    // Only whether a number is stored counts: a missing value gives false with -3, and a stored
    // "0" gives true.
    EXPECT_FALSE(em.getCreateAlertsLog());
    EXPECT_EQ(em.lastErrorCode, -3);
    put(kEventManager, "CreateAlertsLog", "0");
    EXPECT_TRUE(em.getCreateAlertsLog()) << "any stored number";

    // A failed read leaves the caller's variable as it was (7). After a set, the read succeeds and
    // writes the stored 0.
    int redirect = 7;
    EXPECT_FALSE(em.getRedirectEventsToLog(redirect));
    EXPECT_EQ(redirect, 7);
    EXPECT_TRUE(em.setRedirectEventsToLog(0));
    EXPECT_TRUE(em.getRedirectEventsToLog(redirect));
    EXPECT_EQ(redirect, 0);
}

TEST_F(EventManagerSettingsTest, LocaleSetRoundTripsAndStaysWithinItsRoom)
{
    put(kEventManager, "nDEBUG", "0");
    KWPI_EventManager em(0, 0);
    std::set<std::string> locales;
    // With no stored set, the read fails with -3.
    EXPECT_FALSE(em.getEvMsgLocalesToRedirect(locales));
    EXPECT_EQ(em.lastErrorCode, -3);

    ASSERT_TRUE(em.setEvMsgLocalesToRedirect({"de", "fr"}));
    EXPECT_TRUE(em.getEvMsgLocalesToRedirect(locales));
    EXPECT_EQ(locales, (std::set<std::string>{"de", "fr"}));
    // Storing the locale set leaves the redirect switch unwritten.
    EXPECT_EQ(stored(kEventManager, "bRedirectEventsToLog"), "<none>");

    // The read inserts into the caller's set without clearing it, so "en" stays beside the stored
    // names.
    std::set<std::string> more{"en"};
    EXPECT_TRUE(em.getEvMsgLocalesToRedirect(more));
    EXPECT_EQ(more, (std::set<std::string>{"de", "en", "fr"})) << "names are added to the set";

    // 1,024 bytes with the closing NUL fit; one more does not, and nothing is written.
    const std::set<std::string> fits{std::string(1022, 'a')};
    // A single name of 1,022 characters is the longest accepted. At 1,023 the set fails with -4,
    // and the read below still gives the earlier set.
    EXPECT_TRUE(em.setEvMsgLocalesToRedirect(fits));
    const std::set<std::string> tooLong{std::string(1023, 'b')};
    EXPECT_FALSE(em.setEvMsgLocalesToRedirect(tooLong));
    EXPECT_EQ(em.lastErrorCode, -4);
    std::set<std::string> back;
    EXPECT_TRUE(em.getEvMsgLocalesToRedirect(back));
    EXPECT_EQ(back, fits);

    // An empty set is stored and read back as empty, and the read succeeds rather than failing as
    // it does when nothing is stored.
    ASSERT_TRUE(em.setEvMsgLocalesToRedirect({}));
    back.clear();
    EXPECT_TRUE(em.getEvMsgLocalesToRedirect(back));
    EXPECT_TRUE(back.empty());
}

TEST_F(EventManagerSettingsTest, AlertMarksAreCachedWhileNonZero)
{
    put(kAlert, "Options", "0");
    KWPI_Alert alert;
    // The alert accessor names its section "Alert".
    EXPECT_STREQ(alert.sectionName, "Alert");
    // A missing mark reads as 0 with -3.
    EXPECT_EQ(alert.getHighWaterMark(false), 0u);
    EXPECT_EQ(alert.lastErrorCode, -3);

    // The setter caches 80. A later change of the registry to 90 is not seen by get(false), which
    // answers from the cache; get(true) reads again.
    EXPECT_EQ(alert.setHighWaterMark(80), 80u);
    put(kAlert, "HighWaterMark", "90");
    EXPECT_EQ(alert.getHighWaterMark(false), 80u) << "answered without a read";
    EXPECT_EQ(alert.getHighWaterMark(true), 90u);

    // A zero is never kept as a cached answer. After a stored 0 is read, get(false) goes back to
    // the registry and finds 10.
    put(kAlert, "LowWaterMark", "0");
    EXPECT_EQ(alert.getLowWaterMark(false), 0u);
    put(kAlert, "LowWaterMark", "10");
    EXPECT_EQ(alert.getLowWaterMark(false), 10u) << "a stored 0 is read again";

    EXPECT_EQ(alert.setAlertOptions(3), 3u);
    // The options setter writes its number to the registry as text.
    EXPECT_EQ(stored(kAlert, "Options"), "3");
    EXPECT_EQ(alert.getAlertOptions(false), 3u);

    unsigned long word = 5;
    // setField returns the written value and also puts it into *word, including the largest 32-bit
    // value.
    EXPECT_EQ(alert.setField("Other", 4294967295ul, &word), 4294967295ul);
    EXPECT_EQ(word, 4294967295ul);
    // A file where the section's key belongs makes every write fail.
    std::filesystem::remove_all(root + "/" + kAlert);
    std::ofstream(root + "/" + kAlert) << "not a key";
    // When the write fails, 0 is returned, *word is set to 0 and last error becomes -1.
    EXPECT_EQ(alert.setField("Other", 12, &word), 0u);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(alert.lastErrorCode, -1);
}

}  // namespace kwpi_event_manager_settings_test
