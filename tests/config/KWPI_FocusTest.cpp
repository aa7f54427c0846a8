#include "config/KWPI_Focus.h"

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/KwRegKey.h"
#include "config/KWPI_Base.h"

namespace {

// Each test starts from a forgotten focus and its own registry root.
class KWPI_FocusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kwtest.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        savedRoot = KWNROOTREG;
        KWNROOTREG = dir;
        KWPI_Focus::resetForTest();
        unsetenv("ORVANTA_GROUP");
    }
    void TearDown() override
    {
        KWPI_Focus::resetForTest();
        KWNROOTREG = savedRoot;
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    void setBaseValue(const char* instance, const char* name, const char* value)
    {
        KwRegKey key(true);
        key.open((std::string("Orvanta/") + instance + "/Base").c_str(), false);
        key.setValue(name, value);
    }

    std::string dir;
    std::string savedRoot;
};

std::vector<std::pair<std::string, void*>> g_calls;

void Record(const char* focus, void* data)
{
    g_calls.emplace_back(focus, data);
}

TEST_F(KWPI_FocusTest, FocusChangesRunTheCallbacksOnce)
{
    g_calls.clear();
    int marker = 0;
    KWPI_Focus::addFocusChangedCB(&Record, &marker);
    EXPECT_STREQ(KWPI_Focus::getFocus(), "");
    KWPI_Focus::setFocus("Instance001\\Cell");
    KWPI_Focus::setFocus("Instance001");
    KWPI_Focus::setFocus("");
    KWPI_Focus::setFocus(nullptr);
    EXPECT_STREQ(KWPI_Focus::getFocus(), "Instance001");
    ASSERT_EQ(g_calls.size(), 1U);
    EXPECT_EQ(g_calls[0].first, "Instance001");
    EXPECT_EQ(g_calls[0].second, &marker);

    KWPI_Focus::setFocus(std::string(300, 'x').c_str());
    EXPECT_EQ(std::string(KWPI_Focus::getFocus()), std::string(255, 'x'));
    EXPECT_EQ(g_calls.size(), 2U);
}

TEST_F(KWPI_FocusTest, RegistryRootPrefixDropsOneTrailingSlash)
{
    EXPECT_STREQ(KWPI_Focus::getRegRoot(), "");
    KWPI_Focus::setRegRoot("/mnt/image/");
    EXPECT_STREQ(KWPI_Focus::getRegRoot(), "/mnt/image");
    KWPI_Focus::setRegRoot(nullptr);
    EXPECT_STREQ(KWPI_Focus::getRegRoot(), "/mnt/image");
}

TEST_F(KWPI_FocusTest, ProductGroupFromTheEnvironmentFirst)
{
    setBaseValue("Inst", "sOrvantaGroup", "fromRegistry");
    KWPI_Focus::setFocus("Inst");
    setenv("ORVANTA_GROUP", "fromEnvironment", 1);
    EXPECT_STREQ(KWPI_Focus::getOrvantaGroup(), "fromEnvironment");
    setenv("ORVANTA_GROUP", "changed", 1);
    EXPECT_STREQ(KWPI_Focus::getOrvantaGroup(), "fromEnvironment") << "determined once";
}

TEST_F(KWPI_FocusTest, ProductGroupFromTheInstanceRegistry)
{
    EXPECT_STREQ(KWPI_Focus::getOrvantaGroup(), "") << "no focus, no environment";
    KWPI_Focus::resetForTest();
    setBaseValue("Inst", "sOrvantaGroup", "fromRegistry");
    KWPI_Focus::setFocus("Inst");
    EXPECT_STREQ(KWPI_Focus::getOrvantaGroup(), "fromRegistry");
}

TEST_F(KWPI_FocusTest, TemporaryDirectoryOfTheFocusedInstance)
{
    KWPI_Base none;
    EXPECT_EQ(none.getOrvantaTempDirectory(), nullptr);
    setBaseValue("Inst", "dORVANTATEMPDIR", "/var/tmp/inst");
    KWPI_Focus::setFocus("Inst");
    KWPI_Base base;
    ASSERT_NE(base.getOrvantaTempDirectory(), nullptr);
    EXPECT_STREQ(base.getOrvantaTempDirectory(), "/var/tmp/inst");
}

}  // namespace
