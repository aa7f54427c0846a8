// The expiry of raised debug settings, against the registry store of the test with a clock the
// test moves.
#include <map>

#include "LogMaintenanceFixture.h"
#include "log/EvDebugLogSettingManager.h"

namespace ev_debug_log_setting_revision_test {

class SettingRevisionTest : public LogMaintenanceTest {
protected:
    // Presence is tested by whether reading the value as a string succeeds.
    bool Has(const char* section, const std::string& name)
    {
        std::string text;
        return GetString(section, name, text);
    }
    // An absent value fails the test and returns 0.
    unsigned long Number(const char* section, const std::string& name)
    {
        unsigned long value = 0;
        EXPECT_TRUE(GetNumber(section, name, value)) << name;
        return value;
    }
    // Reads every value under a key into a map from name to text; the tests pass keys with a
    // leading "~".
    std::map<std::string, std::string> Values(const char* key)
    {
        std::map<std::string, std::string> values;
        KWPlatformInfo info(0, 0);
        info.getRegValues(key, &values);
        return values;
    }
};

TEST(SettingModuleName, TheTextBeforeTheFirstRevisedSuffix)
{
    // The module name is the text before the first recognised suffix. Matching is case-sensitive
    // ("X_debuglevel" gives ""), _DEFAULTLOGFILEBACKUPS is not a recognised suffix, and a suffix
    // at the very start gives "".
    const std::pair<const char*, const char*> cases[] = {
        {"X_DEBUGLEVEL_UNTIL", "X"},        {"X_DEBUGLEVEL", "X"},
        {"Kw_Job_MAXLOGFILESIZE", "Kw_Job"}, {"A_MAXLOGFILEBACKUPS_UNTIL", "A"},
        {"B_DEBUGWAITTIME", "B"},           {"_DEBUGLEVEL", ""},
        {"X_DEFAULTLOGFILEBACKUPS", ""},    {"dEVLOGDIR", ""},
        {"X_debuglevel", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EvDebugLogSettingManager::GetModuleNameInDebugSettingString(c.first), c.second) << c.first;
}

TEST_F(SettingRevisionTest, RaisedValuesGetAnExpiryAndGoAfterIt)
{
    SetNumber("EventManager", "X_DEBUGLEVEL", 5);
    SetNumber("EventManager", "X_DEBUGWAITTIME", 30);
    // 0 is a value like any other.
    SetNumber("EventManager", "Y_MAXLOGFILESIZE", 0);
    SetNumber("EventManager", "Y_MAXLOGFILEBACKUPS", 9);
    // s_now is the clock the manager reads; the test moves it from this starting value.
    const time_t start = s_now;

    // The first pass adds an _UNTIL value to each raised setting: start plus 604800 seconds (seven
    // days) for level, size and backups, and start plus 86400 (one day) for the wait time.
    EXPECT_EQ(ReviseDebugLogSetting_OnTimer(), 0);

    EXPECT_EQ(Number("EventManager", "X_DEBUGLEVEL_UNTIL"), static_cast<unsigned long>(start + 604800));
    EXPECT_EQ(Number("EventManager", "X_DEBUGWAITTIME_UNTIL"), static_cast<unsigned long>(start + 86400));
    EXPECT_EQ(Number("EventManager", "Y_MAXLOGFILESIZE_UNTIL"), static_cast<unsigned long>(start + 604800));
    EXPECT_EQ(Number("EventManager", "Y_MAXLOGFILEBACKUPS_UNTIL"), static_cast<unsigned long>(start + 604800));
    // Only settings that exist get an expiry; X has no MAXLOGFILESIZE.
    EXPECT_FALSE(Has("EventManager", "X_MAXLOGFILESIZE_UNTIL"));
    EXPECT_TRUE(Logged("Add to moduleSet - [X]", 10)) << AllLines();
    EXPECT_TRUE(Logged("Processing - X_DEBUGWAITTIME : X_DEBUGWAITTIME_UNTIL : 86400 secs", 10));

    // Exactly at the expiry nothing changes; one second past the wait time only that goes.
    s_now = start + 86400;
    EXPECT_EQ(ReviseDebugLogSetting_OnTimer(), 0);
    EXPECT_TRUE(Has("EventManager", "X_DEBUGWAITTIME"));
    // One second past start + 86400, only the wait time and its _UNTIL go; the level, which has
    // seven days, stays.
    s_now = start + 86401;
    EXPECT_EQ(ReviseDebugLogSetting_OnTimer(), 0);
    EXPECT_FALSE(Has("EventManager", "X_DEBUGWAITTIME"));
    EXPECT_FALSE(Has("EventManager", "X_DEBUGWAITTIME_UNTIL"));
    EXPECT_TRUE(Has("EventManager", "X_DEBUGLEVEL"));
    // A deleted value is logged as its section and name joined by a backslash.
    EXPECT_TRUE(Logged("Deleted [EventManager\\X_DEBUGWAITTIME_UNTIL]", 7));

    // Just past start + 604800, every remaining setting goes together with its _UNTIL value.
    s_now = start + 604801;
    EXPECT_EQ(ReviseDebugLogSetting_OnTimer(), 0);
    for (const char* gone : {"X_DEBUGLEVEL", "X_DEBUGLEVEL_UNTIL", "Y_MAXLOGFILESIZE", "Y_MAXLOGFILESIZE_UNTIL",
                             "Y_MAXLOGFILEBACKUPS", "Y_MAXLOGFILEBACKUPS_UNTIL"})
        EXPECT_FALSE(Has("EventManager", gone)) << gone;
    // The expiry line prints both times in hex, the expiration first and the current time second.
    char expire[128];
    snprintf(expire, sizeof expire, "Expire [EventManager\\X_DEBUGLEVEL] ... expiration_time:0x%x < current_time:0x%x",
             static_cast<unsigned>(start + 604800), static_cast<unsigned>(start + 604801));
    EXPECT_TRUE(Logged(expire, 7)) << AllLines();
}

TEST_F(SettingRevisionTest, AnUntilValueWithoutItsSettingGoes)
{
    // An _UNTIL value with no setting of its own is removed even though it is still 1000 seconds
    // in the future.
    SetNumber("EventManager", "X_DEBUGLEVEL_UNTIL", static_cast<unsigned long>(s_now + 1000));
    EXPECT_EQ(ReviseDebugLogSetting_OnTimer(), 0);
    EXPECT_FALSE(Has("EventManager", "X_DEBUGLEVEL_UNTIL"));
    EXPECT_TRUE(Logged("Deleted [EventManager\\X_DEBUGLEVEL_UNTIL]", 7)) << AllLines();
}

TEST_F(SettingRevisionTest, FirewallSettingIsDisabledWhenExpired)
{
    // The Firewall nDEBUG value is a string, and it gets the same seven-day expiry as the numbers.
    SetString("Firewall", "nDEBUG", "3");
    const time_t start = s_now;
    EXPECT_EQ(ReviseDebugLogSetting_OnTimer(), 0);
    EXPECT_EQ(Number("Firewall", "nDEBUG_UNTIL"), static_cast<unsigned long>(start + 604800));
    EXPECT_TRUE(Logged("Found [Firewall\\nDEBUG]:[3]", 10)) << AllLines();

    // On expiry the value is kept but wrapped in asterisks, "3" becoming "*3*", and its _UNTIL
    // value is removed.
    s_now = start + 604801;
    EXPECT_EQ(ReviseDebugLogSetting_OnTimer(), 0);
    std::string text;
    ASSERT_TRUE(GetString("Firewall", "nDEBUG", text));
    EXPECT_EQ(text, "*3*");
    EXPECT_FALSE(Has("Firewall", "nDEBUG_UNTIL"));
    EXPECT_TRUE(Logged("Set [Firewall\\nDEBUG] to [*3*]", 7));

    // Already disabled: any new until value goes, the text stays.
    SetNumber("Firewall", "nDEBUG_UNTIL", static_cast<unsigned long>(s_now + 5));
    EXPECT_EQ(ReviseDebugLogSetting_OnTimer(), 0);
    EXPECT_FALSE(Has("Firewall", "nDEBUG_UNTIL"));
    ASSERT_TRUE(GetString("Firewall", "nDEBUG", text));
    EXPECT_EQ(text, "*3*");

    // Gone altogether: its until value goes too.
    KWPlatformInfo info(0, 0);
    ASSERT_TRUE(info.deleteField("Firewall", "nDEBUG"));
    SetNumber("Firewall", "nDEBUG_UNTIL", static_cast<unsigned long>(s_now + 5));
    EXPECT_EQ(ReviseDebugLogSetting_OnTimer(), 0);
    EXPECT_FALSE(Has("Firewall", "nDEBUG_UNTIL"));
    EXPECT_TRUE(Logged("[Firewall\\nDEBUG] doesn't exist", 10));
}

TEST_F(SettingRevisionTest, NothingRevisedNothingWritten)
{
    SetNumber("EventManager", "X_DEFAULTLOGFILEBACKUPS", 3);
    SetString("EventManager", "dEVLOGDIR", m_logs.path());
    // A snapshot of all EventManager values: neither _DEFAULTLOGFILEBACKUPS nor dEVLOGDIR is a
    // raised setting, so the pass must leave them identical and create no Firewall values.
    const auto before = Values("~EventManager");
    EXPECT_EQ(ReviseDebugLogSetting_OnTimer(), 0);
    EXPECT_EQ(Values("~EventManager"), before);
    EXPECT_TRUE(Values("~Firewall").empty());
    EXPECT_TRUE(Logged("Found X_DEFAULTLOGFILEBACKUPS", 12)) << AllLines();
    EXPECT_FALSE(Logged("Add to moduleSet"));
}

}  // namespace ev_debug_log_setting_revision_test
