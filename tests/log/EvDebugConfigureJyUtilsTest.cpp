/*
 * Checks what the first opening of a debug log sets up for the whole process: a bridge behind the
 * log-writer interface so that FX_LOG calls reach that log, the file-system agent's settings
 * (locale ignoring, ignored file-system types, the type cache) read once, and the thread
 * attachments a CEvDebugWrapper hands out. Each test opens handles through the fixture's Open,
 * whose lines are captured by engine module name instead of being written to files.
 * EvDebug::ResetForTesting makes the next opening a first one again, and the loop cases rely on
 * that.
 */
#include "log/EvDebugConfigureJyUtils.h"

#include <string>
#include <thread>

#include <boost/make_shared.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "EvDebugFixture.h"
#include "common/TestLocale.h"
#include "foundation/CLogWriterInterface.h"
#include "foundation/TempFsUTF.h"
#include "foundation/skipFS.h"

namespace ev_debug_configure_jy_utils_test {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using evtest::EvDebugFixture;

class ConfigureJyUtilsTest : public EvDebugFixture {
protected:
    void TearDown() override
    {
        // The first opening changes process-wide state in TempFsUTF and skipFS. It is put back
        // here, before the fixture's own teardown, so no later test inherits it.
        TempFsUTF::SetIgnoreLocale(false);
        skipFS::getInstance()->SetIgnoreFSTypes("");
        skipFS::getInstance()->SetFSCacheEnabled(false);
        EvDebugFixture::TearDown();
    }

    // The bridge installed in the log-writer interface, or null.
    static CEvDebugWrapper* Bridge() { return dynamic_cast<CEvDebugWrapper*>(FXGetLogWriter().get()); }

    // The lines of the process-wide log "G" that report the type cache.
    std::vector<std::string> CacheReports()
    {
        std::vector<std::string> found;
        for (const std::string& text : Texts("G")) {
            // Keeps the text from the report phrase on and drops the function and line prefix, so
            // a case compares only "FSType cache is enabled" or "FSType cache is disabled".
            if (text.find("FSType cache is") != std::string::npos)
                found.push_back(text.substr(text.find("FSType cache is")));
        }
        return found;
    }
};

TEST_F(ConfigureJyUtilsTest, TheFirstOpeningPutsTheDebugLogBehindTheLogWriter)
{
    ASSERT_EQ(Bridge(), nullptr);
    FX_LOG(0, "before %d", 1);

    EvDebug global;
    ASSERT_TRUE(Open(global, "G"));
    CEvDebugWrapper* bridge = Bridge();
    ASSERT_NE(bridge, nullptr);
    // Discards the opening's own report lines so that only the FX_LOG lines below are counted.
    ClearLines();
    FX_LOG(0, "after %d", 2);
    // Filtered out, because the process-wide level is still 1 here. Of the three FX_LOG calls,
    // only two reach G.
    FX_LOG(2, "above the level");
    global.setJobId(9);
    // The bridge logs with job id 0, which takes the instance's id 9 set just above. Level -1
    // passes the level-1 filter.
    FX_LOG(-1, "an error");
    std::vector<evtest::Line> lines = Lines("G");
    ASSERT_EQ(lines.size(), 2u);
    // EndsWith is used because the text after the job column starts with the calling function and
    // line number.
    EXPECT_THAT(lines[0].rest, ::testing::EndsWith(") - after 2"));
    EXPECT_EQ(lines[1].job, "9") << "job id 0 takes the instance's";
    EXPECT_EQ(lines[1].level, -1);

    // The interface's level is the process-wide instance's.
    EXPECT_EQ(FXGetLogWriter()->GetDebugLevel(), 1);
    // Setting the level through the interface writes to the process-wide handle, so global reads 4
    // back.
    FXGetLogWriter()->SetDebugLevel(4);
    EXPECT_EQ(global.getDebugLevel(), 4);

    // A second opening installs nothing new.
    EvDebugFileInstance instance;
    EvDebug own(&instance);
    // Opening another module with its own file instance is not a first opening, so the same bridge
    // pointer stays installed.
    ASSERT_TRUE(Open(own, "X"));
    EXPECT_EQ(Bridge(), bridge);
}

TEST_F(ConfigureJyUtilsTest, TheTypeCacheFollowsTheFirstLetterOfItsSetting)
{
    // Only the first letter counts. 'N', 'n' and '0' disable the cache. "yes", "Y", an absent
    // value and an empty string, which has no first letter, all leave it enabled.
    const struct {
        const char* value;  // null: absent
        const char* report;
    } cases[] = {
        {"No", "FSType cache is disabled"},  {"n", "FSType cache is disabled"},
        {"0", "FSType cache is disabled"},   {"yes", "FSType cache is enabled"},
        {"Y", "FSType cache is enabled"},    {nullptr, "FSType cache is enabled"},
        {"", "FSType cache is enabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(absent)");
        // Each case must be a first opening, since that is when the setting is read and reported.
        // Clearing the lines leaves exactly one report for ElementsAre.
        EvDebug::ResetForTesting();
        ClearLines();
        if (c.value != nullptr)
            SetString("FileSystemAgent", "EnableFSTypeCache", c.value);
        else
            Delete("EnableFSTypeCache", "FileSystemAgent");
        EvDebug global;
        ASSERT_TRUE(Open(global, "G"));
        EXPECT_THAT(CacheReports(), ElementsAre(c.report));
    }
}

TEST_F(ConfigureJyUtilsTest, FileSystemSettingsAreReadOnce)
{
    // Under a UTF-8 locale, a multibyte name read in the locale would pass through unchanged, so
    // the escaping checked below shows that the locale is ignored.
    kwtest::ScopedLocale locale("C.UTF-8");
    ASSERT_TRUE(locale.ok());
    SetNumber("nIgnoreLocale", 1, "FileSystemAgent");
    SetString("FileSystemAgent", "ignoreFStype", "nfs:xfs");
    SetString("FileSystemAgent", "EnableFSTypeCache", "no");
    EvDebug global;
    ASSERT_TRUE(Open(global, "G"));
    // The colon-separated setting is stored with a colon at each end: "nfs:xfs" becomes
    // ":nfs:xfs:".
    EXPECT_EQ(skipFS::getInstance()->IgnoreFSTypes(), ":nfs:xfs:");
    EXPECT_NE(TempFsUTF::mbeToUtf("\xC3\xA9"), "\xC3\xA9") << "names are escaped, not read in the locale";
    EXPECT_THAT(Texts("G"), Contains(::testing::EndsWith("OS locale will be ignored when interpreting file names")));

    // Later changes need a new process.
    SetNumber("nIgnoreLocale", 0, "FileSystemAgent");
    SetString("FileSystemAgent", "ignoreFStype", "tmpfs");
    SetString("FileSystemAgent", "EnableFSTypeCache", "yes");
    ClearLines();
    EvDebugFileInstance instance;
    EvDebug own(&instance);
    ASSERT_TRUE(Open(own, "X"));
    // Even an explicit call after the first opening applies nothing: the old type list stays and
    // no cache report is logged.
    EvDebug::ConfigureJyUtils();
    EXPECT_EQ(skipFS::getInstance()->IgnoreFSTypes(), ":nfs:xfs:");
    EXPECT_THAT(CacheReports(), IsEmpty());

    // Missing values: the locale is read, the built-in type list is used.
    EvDebug::ResetForTesting();
    Delete("nIgnoreLocale", "FileSystemAgent");
    Delete("ignoreFStype", "FileSystemAgent");
    // After the reset this is a first opening again, so the settings are read afresh with the two
    // values now deleted.
    ASSERT_TRUE(Open(global, "G"));
    EXPECT_EQ(skipFS::getInstance()->IgnoreFSTypes(), skipFS::kDefaultIgnoreFSTypes);
    // With the locale read under C.UTF-8, the same two bytes come back unchanged.
    EXPECT_EQ(TempFsUTF::mbeToUtf("\xC3\xA9"), "\xC3\xA9");
}

TEST_F(ConfigureJyUtilsTest, AnAttachmentOfAnOwnLogRedirectsItsThread)
{
    EvDebug global;
    ASSERT_TRUE(Open(global, "G"));
    EvDebugFileInstance instance;
    boost::shared_ptr<EvDebug> own = boost::make_shared<EvDebug>(&instance);
    ASSERT_TRUE(Open(*own, "A"));
    // A writer over the handle of the own log A, not over the process-wide one.
    CEvDebugWrapper writer(own);
    ClearLines();
    {
        // While this attachment lives, lines this thread writes through global go to A instead.
        boost::shared_ptr<CLogWriterInterfaceThreadWrapper> attachment = writer.GetThreadAttachment();
        auto* typed = dynamic_cast<CEvDebugThreadInstanceWrapper*>(attachment.get());
        ASSERT_NE(typed, nullptr);
        EXPECT_NE(typed->m_threadInstance, nullptr);
        EXPECT_EQ(typed->m_debug, own);
        global.Debug("F", "redirected");
        // Another thread is not redirected, so its line stays in G.
        std::thread other([&] { global.Debug("F", "other thread"); });
        other.join();
    }
    // The attachment went out of scope at the end of the block, so this thread writes to G again.
    global.Debug("F", "released");
    EXPECT_THAT(Texts("A"), ElementsAre("F() - redirected"));
    EXPECT_THAT(Texts("G"), ElementsAre("F() - other thread", "F() - released"));
    // EvDebug::nThreadLvLInstanceEnabled is back to 0 once the attachment is released.
    EXPECT_EQ(EvDebug::nThreadLvLInstanceEnabled, 0);

    // The process-wide bridge's attachments redirect nothing.
    boost::shared_ptr<CLogWriterInterfaceThreadWrapper> attachment = FXGetLogWriter()->GetThreadAttachment();
    auto* typed = dynamic_cast<CEvDebugThreadInstanceWrapper*>(attachment.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->m_threadInstance, nullptr);
    EXPECT_NE(typed->m_debug, nullptr);
}

TEST_F(ConfigureJyUtilsTest, AWriterWithoutAHandleDoesNothing)
{
    EvDebug global;
    ASSERT_TRUE(Open(global, "G"));
    ClearLines();
    // An empty shared pointer, so every call below has no handle to act on.
    CEvDebugWrapper writer{boost::shared_ptr<EvDebug>()};
    writer.LogMessage(0, "F", 1, 0, nullptr, "lost");
    writer.RefreshConfiguration();
    writer.SetDebugLevel(5);
    // The level set above is not kept. The writer reports 0 and the process-wide handle keeps its
    // 1.
    EXPECT_EQ(writer.GetDebugLevel(), 0);
    EXPECT_EQ(global.getDebugLevel(), 1);
    EXPECT_EQ(writer.GetDebugMask(), 0xFFFFu);
    boost::shared_ptr<CLogWriterInterfaceThreadWrapper> attachment = writer.GetThreadAttachment();
    auto* typed = dynamic_cast<CEvDebugThreadInstanceWrapper*>(attachment.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->m_debug, nullptr);
    // Lines() with no module covers every engine, so nothing at all was logged, including by the
    // refresh.
    EXPECT_THAT(Lines(), IsEmpty());
}

}  // namespace ev_debug_configure_jy_utils_test
