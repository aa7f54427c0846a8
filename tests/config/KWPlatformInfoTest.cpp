/*
 * Exercises KWPlatformInfo's registry layer over the directory tree that ConfigTest builds under
 * root. It covers how "~" names expand below the current focus, how raw, growing and numeric reads
 * report failure, and how writes, deletes and renames change the tree. Each test writes values
 * with put, calls one accessor, and checks the return value together with lastError and
 * lastErrorText. The codes seen here are -1 for bad arguments or text, -2 for a missing key, -3
 * for a missing field and -4 for a value too long for the buffer.
 */
#include "config/KWPlatformInfo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ConfigTest.h"

namespace kw_platform_info_test {

// An accessor of Instance001.
class KWPlatformInfoTest : public ConfigTest {
protected:
    // The process-wide focus must be set before any KWPlatformInfo is built in a test, because a
    // default-built object takes its focus from it.
    void SetUp() override
    {
        ConfigTest::SetUp();
        KWPI_Focus::setFocus("Instance001");
    }
};

TEST_F(KWPlatformInfoTest, KeyNamesExpandBelowTheFocus)
{
    KWPlatformInfo info;
    struct Case {
        const char* name;
        const char* path;
    };
    // "~" becomes Orvanta/<focus>/ and backslashes become slashes. A name without "~" is used as
    // an absolute path, and a lone "~" keeps its trailing slash.
    const Case plain[] = {
        {"~Base", "Orvanta/Instance001/Base"},
        {"~Machines\\client1", "Orvanta/Instance001/Machines/client1"},
        {"Orvanta\\Instance001", "Orvanta/Instance001"},
        {"~nexserve", "Orvanta/Instance001/nexserve"},
        {"~", "Orvanta/Instance001/"},
    };
    for (const Case& c : plain)
        EXPECT_EQ(info.expandKeyName(c.name), c.path);

    // With a cell part in the focus, nexserve and __CACHE move under RemoteNexServes/CellB.
    // Others, such as NexServe/Sub and Base, stay under the instance.
    KWPI_Focus::setFocus("Instance001\\CellB");
    const Case remote[] = {
        {"~nexserve", "Orvanta/Instance001/RemoteNexServes/CellB/nexserve"},
        {"~__CACHE", "Orvanta/Instance001/RemoteNexServes/CellB/__CACHE"},
        {"~NexServe/Sub", "Orvanta/Instance001/NexServe/Sub"},
        {"~Base", "Orvanta/Instance001/Base"},
    };
    for (const Case& c : remote)
        EXPECT_EQ(info.expandKeyName(c.name), c.path);
    EXPECT_EQ(info.lastError, 0);
}

TEST_F(KWPlatformInfoTest, KeysWithoutAUsableFocusOrWithDotComponentsFail)
{
    ScopedCapturingDebugLog log;
    // An empty focus cannot resolve any "~" name. An absolute name still works and sets lastError
    // back to 0.
    KWPlatformInfo none{std::string()};
    EXPECT_EQ(none.expandKeyName("~Base"), "");
    EXPECT_EQ(none.lastError, -1);
    EXPECT_EQ(none.lastErrorText, "Can't resolve registry key ~Base: current focus is unknown.");
    ASSERT_FALSE(errors(log).empty());
    EXPECT_EQ(errors(log).back().function, "KWPlatformInfo::expandKeyName");
    EXPECT_EQ(none.expandKeyName("Orvanta/Instance001"), "Orvanta/Instance001");
    EXPECT_EQ(none.lastError, 0);

    KWPlatformInfo info;
    // A "." or ".." component in a name, with either separator, makes expansion fail with -1.
    for (const char* name : {"~..", "~Machines/../../x", "Orvanta/./Instance001", "~Machines\\..", ".."}) {
        EXPECT_EQ(info.expandKeyName(name), "") << name;
        EXPECT_EQ(info.lastError, -1) << name;
    }
    EXPECT_NE(info.expandKeyName("~Machines/..x"), "") << "only whole components count";

    // A focus of ".." is accepted when the object is built and refused only when a "~" name is
    // expanded.
    KWPlatformInfo dotted{std::string("..")};
    EXPECT_EQ(dotted.expandKeyName("~Base"), "");
    EXPECT_EQ(dotted.lastErrorText, "Can't resolve registry key ~Base: the focus .. is not a valid instance name.");
    // setFocus refuses a name containing a slash and an empty name. A valid name changes only this
    // object's focus.
    EXPECT_FALSE(info.setFocus("a/b"));
    EXPECT_EQ(info.lastError, -1);
    EXPECT_FALSE(info.setFocus(""));
    EXPECT_TRUE(info.setFocus("Instance002"));
    EXPECT_EQ(info.expandKeyName("~Base"), "Orvanta/Instance002/Base");
    EXPECT_STREQ(KWPI_Focus::getFocus(), "Instance001") << "the process focus stays";
    // Copies the process focus back into this object.
    info.setToDefaultFocus();
    EXPECT_EQ(info.focusName, "Instance001");
}

TEST_F(KWPlatformInfoTest, RawReadsFitTheBufferOrFail)
{
    put("Orvanta/Instance001/Base", "five", "12345");
    put("Orvanta/Instance001/Base", "six", "123456");
    KWPlatformInfo info;
    char buffer[6];
    memset(buffer, 'z', sizeof(buffer));
    DWORD type = 7;
    int len = sizeof(buffer);
    // Six bytes hold "12345" and its NUL. len comes back as the bytes used, NUL included, and the
    // type as 0 for this text.
    ASSERT_TRUE(info.getRegValue("~Base", "five", &type, buffer, len));
    EXPECT_STREQ(buffer, "12345");
    EXPECT_EQ(len, 6);
    EXPECT_EQ(type, 0U);

    memset(buffer, 'z', sizeof(buffer));
    // "123456" needs 7 bytes, so the read fails with -4, len stays 6 and the buffer is not
    // touched. A caller never gets a cut value.
    EXPECT_FALSE(info.getRegValue("~Base", "six", &type, buffer, len));
    EXPECT_EQ(info.lastError, -4);
    EXPECT_EQ(len, 6);
    EXPECT_EQ(std::string(buffer, sizeof(buffer)), "zzzzzz");
    EXPECT_EQ(info.lastErrorText, "Value of field six under key Orvanta/Instance001/Base is too long.");

    // Each failure has its own code: a missing field gives -3, a missing key -2 and an empty field
    // name -1.
    EXPECT_FALSE(info.getRegValue("~Base", "absent", &type, buffer, len));
    EXPECT_EQ(info.lastError, -3);
    EXPECT_FALSE(info.getRegValue("~NoSuchKey", "five", &type, buffer, len));
    EXPECT_EQ(info.lastError, -2);
    EXPECT_FALSE(info.getRegValue("~Base", "", &type, buffer, len));
    EXPECT_EQ(info.lastError, -1);
    EXPECT_EQ(info.lastErrorText, "Invalid arguments.");
}

TEST_F(KWPlatformInfoTest, GrowingReadsDoubleTheBuffer)
{
    std::string value(5000, 'v');
    put("Orvanta/Instance001/Base", "long", value);
    ScopedCapturingDebugLog log;
    KWPlatformInfo info;
    std::string out = "old";
    // The read starts at 2,048 bytes and doubles. 2,048 and 4,096 are too small for 5,000
    // characters and a NUL, so the third try, at 8,192, succeeds.
    ASSERT_TRUE(info.getRegStringImpl("~Base", "long", &out));
    EXPECT_EQ(out, value);
    EXPECT_EQ(errors(log).size(), 2U) << "the reads with 2,048 and 4,096 bytes failed";

    EXPECT_FALSE(info.getRegStringImpl("~Base", "absent", &out));
    // A failed read leaves the output string as it was.
    EXPECT_EQ(out, value);
    int before = info.lastError;
    // A null field name sets the text but leaves lastError unchanged.
    EXPECT_FALSE(info.getRegStringImpl("~Base", nullptr, &out));
    EXPECT_EQ(info.lastErrorText, "Invalid arguments passed.");
    EXPECT_EQ(info.lastError, before);

    // The absolute-path readers refuse "~" names in both the string and the buffer forms.
    EXPECT_FALSE(info.getRegStringFromAbsPath("~Base", "long", &out));
    EXPECT_EQ(info.lastErrorText, "Incorrect API being used, please use getString(...) when using ~");
    EXPECT_EQ(info.lastError, before);
    char small[8];
    EXPECT_FALSE(info.getRegStringFromAbsPath("~Base", "long", small, sizeof(small)));
    EXPECT_TRUE(info.getRegStringFromAbsPath("Orvanta/Instance001/Base", "long", &out));
}

TEST_F(KWPlatformInfoTest, NumbersFollowStrtolBaseZero)
{
    struct Case {
        const char* text;
        bool ok;
        int value;
    };
    // Parsing follows strtol with base 0, so "017" is octal 15. Letters right after the digits
    // ("42abc") fail, but out still gets 42. Text after whitespace is ignored ("  -7\tx"). Values
    // out of range clamp to INT_MAX or INT_MIN. An empty text reads as 0 and succeeds.
    const Case cases[] = {
        {"0x1F", true, 31},        {"017", true, 15},           {"42 ", true, 42},
        {"42abc", false, 42},      {"4294967295", true, INT_MAX}, {"-99999999999", true, INT_MIN},
        {"", true, 0},             {"  -7\tx", true, -7},        {"0x", false, 0},
    };
    KWPlatformInfo info;
    for (const Case& c : cases) {
        put("Orvanta/Instance001/Base", "n", c.text);
        int out = 12345;
        EXPECT_EQ(info.getRegInt("~Base", "n", &out), c.ok) << c.text;
        EXPECT_EQ(out, c.value) << c.text;
        EXPECT_EQ(info.lastError, c.ok ? 0 : -1) << c.text;
    }
    // The text left over comes from the last failing case, "0x".
    EXPECT_EQ(info.lastErrorText, "Field n in key ~Base is not a number.");

    put("Orvanta/Instance001/Base", "n", std::string(128, '1'));
    int out = 0;
    // 128 digits fail with -4 rather than clamping, so the length of the text is checked before it
    // is parsed.
    EXPECT_FALSE(info.getRegInt("~Base", "n", &out));
    EXPECT_EQ(info.lastError, -4);
    EXPECT_TRUE(info.setRegInt("~Base", "n", -12));
    EXPECT_EQ(stored("Orvanta/Instance001/Base", "n"), "-12");
    EXPECT_FALSE(info.setRegInt("", "n", 1));
}

TEST_F(KWPlatformInfoTest, WritesCheckTheirArguments)
{
    KWPlatformInfo info;
    // For types 0 and 1 the length argument is not needed: 0 and 99 both work. Type 3 refuses a
    // zero length, and a null value is refused for any type.
    EXPECT_TRUE(info.setRegValue("~Base", "s", 0, "text", 0));
    EXPECT_EQ(stored("Orvanta/Instance001/Base", "s"), "text");
    EXPECT_TRUE(info.setRegValue("~Base", "d", 1, "/x/", 99));
    EXPECT_FALSE(info.setRegValue("~Base", "s", 3, "text", 0));
    EXPECT_EQ(info.lastErrorText, "ZERO value length passed as input");
    EXPECT_EQ(info.lastError, -1);
    EXPECT_TRUE(info.setRegValue("~Base", "s", 4, "four", 5));
    EXPECT_FALSE(info.setRegValue("~Base", "s", 0, nullptr, 0));

    // A newline is refused, so the stored value stays "four" from the type 4 write.
    EXPECT_FALSE(info.setRegString("~Base", "s", "two\nlines"));
    EXPECT_EQ(info.lastError, -1);
    EXPECT_EQ(info.lastErrorText, "Unable to set field s in ~Base Parameter value is not allowed to contain new line "
                                  "characters.");
    EXPECT_EQ(stored("Orvanta/Instance001/Base", "s"), "four");
    EXPECT_TRUE(info.createRegKey("~Anything"));
    EXPECT_FALSE(info.createRegKey(""));
}

TEST_F(KWPlatformInfoTest, FieldsSubkeysAndValueMaps)
{
    put("Orvanta/Instance001/Base", "a", "1");
    put("Orvanta/Instance001/Base", "b", "2");
    put("Orvanta/Instance001/Base/Sub1", "x", "1");
    put("Orvanta/Instance002/Base", "x", "1");
    put("Orvanta/Other", "x", "1");
    KWPlatformInfo info;

    std::map<std::string, std::string> values;
    // Only the fields of the key itself are returned, not those of Sub1.
    ASSERT_TRUE(info.getRegValues("~Base", &values));
    EXPECT_EQ(values["a"], "1");
    EXPECT_EQ(values["b"], "2");
    EXPECT_FALSE(info.getRegValues("~Missing", &values));
    EXPECT_EQ(info.lastError, -2);

    std::vector<std::string> names;
    // This overload takes a section name, here "Base\\" without "~".
    ASSERT_TRUE(info.getValue("Base\\", names));
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    std::list<std::string> listed;
    ASSERT_TRUE(info.getValue("~Base", listed));
    EXPECT_EQ(listed.size(), 2U);

    ASSERT_TRUE(info.delRegField("~Base", "a"));
    EXPECT_EQ(stored("Orvanta/Instance001/Base", "a"), "<none>");
    EXPECT_FALSE(info.delRegField("~Missing", "a"));
    EXPECT_EQ(info.lastError, -2);

    std::list<std::string> subkeys = {"stale"};
    // The stale entry is replaced, and only direct subkeys are listed.
    ASSERT_TRUE(info.getRegSubKeysImpl("~Base", &subkeys));
    EXPECT_EQ(subkeys, std::list<std::string>{"Sub1"});
    EXPECT_FALSE(info.getRegSubKeysImpl("~Missing", &subkeys));
    EXPECT_EQ(info.lastError, -2);
    EXPECT_FALSE(info.getRegSubKeysFromAbsPath("~Base", &subkeys));
    EXPECT_EQ(info.lastErrorText, "Incorrect API being used, please use getSubKeys(...) when using ~");

    std::vector<std::string> instances = {"stale"};
    // Only the instance keys are listed: "Other", beside them under Orvanta, is not.
    ASSERT_TRUE(info.GetAllInInstances(instances));
    std::sort(instances.begin(), instances.end());
    EXPECT_EQ(instances, (std::vector<std::string>{"Instance001", "Instance002"}));
}

TEST_F(KWPlatformInfoTest, DeletingKeysSparesTopLevelKeys)
{
    put("Orvanta/Instance001/Base/Sub", "x", "1");
    put("Orvanta/Instance001/Session", "x", "1");
    KWPlatformInfo info;
    // Deleting the top Orvanta key reports success but leaves the tree. createPlatformInfo and
    // deletePlatformInfo leave it too.
    EXPECT_TRUE(info.delRegKey("Orvanta"));
    EXPECT_TRUE(keyExists("Orvanta/Instance001/Base/Sub"));
    EXPECT_TRUE(info.createPlatformInfo());
    EXPECT_TRUE(info.deletePlatformInfo());
    EXPECT_TRUE(keyExists("Orvanta/Instance001/Base/Sub"));

    // A trailing slash names an empty subkey and is refused, so nothing is deleted.
    EXPECT_FALSE(info.delRegKey("~Base/")) << "names an empty subkey";
    EXPECT_EQ(info.lastError, -1);
    EXPECT_TRUE(keyExists("Orvanta/Instance001/Base/Sub"));
    // A key goes away together with its subkeys, while its sibling Session stays.
    EXPECT_TRUE(info.delRegKey("~Base"));
    EXPECT_FALSE(keyExists("Orvanta/Instance001/Base"));
    EXPECT_TRUE(keyExists("Orvanta/Instance001/Session"));
    EXPECT_FALSE(info.delRegKey("~Missing/Deeper"));
    EXPECT_EQ(info.lastError, -2);
    EXPECT_STREQ(info.getProductName(), "Orvanta");
    EXPECT_STREQ(info.getVMName("x"), "");
}

TEST_F(KWPlatformInfoTest, RenamingMovesTheTree)
{
    put("Orvanta/Instance001/Machines/old/Deep", "v", "1");
    put("Orvanta/Instance001/Machines/old", "sHOSTNAME", "h");
    KWPlatformInfo info;
    // The whole subtree moves, with its values and its nested keys.
    ASSERT_TRUE(info.renameRegKey("~Machines\\old", "~Machines\\new"));
    EXPECT_FALSE(keyExists("Orvanta/Instance001/Machines/old"));
    EXPECT_EQ(stored("Orvanta/Instance001/Machines/new", "sHOSTNAME"), "h");
    EXPECT_EQ(stored("Orvanta/Instance001/Machines/new/Deep", "v"), "1");

    std::string from = "~Machines/absent";
    std::string to = "~Machines/other";
    EXPECT_FALSE(info.renameRegKey(from, to));
    EXPECT_EQ(info.lastError, -1);
    std::string base = root + "/Orvanta/Instance001/Machines/";
    // The message holds both full paths under root, followed by the operating system's error text.
    EXPECT_EQ(info.lastErrorText, "Unable to rename key " + base + "absent to " + base + "other: Failed to rename " + base +
                                      "absent to " + base + "other: No such file or directory");
    // A ".." target is refused like any other name with such a component.
    EXPECT_FALSE(info.renameRegKey("~Machines/new", "~Machines/.."));
}

TEST_F(KWPlatformInfoTest, RenamingAcrossFileSystemsCopiesTheTree)
{
    char pattern[] = "/dev/shm/kwtest.XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        GTEST_SKIP() << "no /dev/shm";
    std::string far = pattern;
    // Removes the temporary directory even when a check ends the test early.
    struct RemoveAtEnd {
        std::string path;
        ~RemoveAtEnd()
        {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } farGuard{far};
    // The test only means something when the two directories are on different devices. Otherwise
    // it is skipped.
    struct stat here {}, there {};
    stat(dir.path().c_str(), &here);
    stat(far.c_str(), &there);
    if (here.st_dev == there.st_dev)
        GTEST_SKIP() << "/dev/shm is on the same file system";
    put("Orvanta/Instance001/Machines/old/Deep", "v", "1");
    put("Orvanta/Instance001/Machines/old", "sHOSTNAME", "h");
    // The new key's parent is a link onto the other file system.
    std::filesystem::create_directory_symlink(far, root + "/Orvanta/Instance001/Far");
    KWPlatformInfo info;
    // rename() cannot move a directory across file systems, so success here shows that the tree
    // was copied and the source removed.
    bool renamed = info.renameRegKey("~Machines/old", "~Far/new");
    EXPECT_TRUE(renamed) << info.lastErrorText;
    EXPECT_FALSE(keyExists("Orvanta/Instance001/Machines/old"));
    EXPECT_EQ(stored("Orvanta/Instance001/Far/new", "sHOSTNAME"), "h");
    EXPECT_EQ(stored("Orvanta/Instance001/Far/new/Deep", "v"), "1");
    // Each key's values live in a .properties file inside its directory.
    EXPECT_TRUE(std::filesystem::exists(far + "/new/Deep/.properties"));
}

TEST_F(KWPlatformInfoTest, MissingValuesTakeTheirDefault)
{
    KWPlatformInfo info;
    std::string out;
    // A missing value takes the default, and the default is written back to the store.
    ASSERT_TRUE(info.getValue("Base", "sName", out, "dflt"));
    EXPECT_EQ(out, "dflt");
    EXPECT_EQ(stored("Orvanta/Instance001/Base", "sName"), "dflt");
    put("Orvanta/Instance001/Base", "sName", "set");
    ASSERT_TRUE(info.getValue("~Base", "sName", out, "dflt"));
    EXPECT_EQ(out, "set");
    // With a null default, a missing value is a failure.
    EXPECT_FALSE(info.getValue("Base", "sOther", out, nullptr));

    char buffer[4];
    int len = sizeof(buffer);
    ASSERT_TRUE(info.getValue("Base", "sCut", buffer, len, "default"));
    // The 4-byte buffer gets the default cut to "def" with its NUL, while the store keeps the
    // whole "default".
    EXPECT_STREQ(buffer, "def");
    EXPECT_EQ(len, 4);
    EXPECT_EQ(stored("Orvanta/Instance001/Base", "sCut"), "default");

    // A value that only fails to fit the buffer is kept.
    put("Orvanta/Instance001/Base", "sLong", "toolong");
    len = sizeof(buffer);
    EXPECT_FALSE(info.getValue("Base", "sLong", buffer, len, "x"));
    EXPECT_EQ(info.lastError, -4);
    EXPECT_EQ(stored("Orvanta/Instance001/Base", "sLong"), "toolong");
}

TEST_F(KWPlatformInfoTest, ErrorsGoToTheLogAndStandardOutputAsAsked)
{
    {
        ScopedCapturingDebugLog log;
        // Both switches are off here, so nothing is logged or printed. The text is still kept in
        // lastErrorText.
        KWPlatformInfo quiet(0, 0);
        quiet.logError("f", "text");
        EXPECT_TRUE(errors(log).empty());
        EXPECT_EQ(quiet.lastErrorText, "text");
        // A null function name or an empty text is ignored and does not replace the last text.
        quiet.logError(nullptr, "other");
        quiet.logError("f", "");
        EXPECT_EQ(quiet.lastErrorText, "text");
    }
    ScopedCapturingDebugLog log;
    KWPlatformInfo loud(1, 1);
    testing::internal::CaptureStdout();
    loud.logError("f", "one");
    loud.logError("g", std::string("two\n"));
    // Each message is printed as "name(): text". A text that already ends in a newline does not
    // get a second one.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "f(): one\ng(): two\n");
    std::vector<CapturedLine> lines = errors(log);
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].function, "f");
    EXPECT_EQ(lines[0].text, "one");

    int out = 0;
    // The switches are plain fields and take effect on the next error.
    loud.logErrors = 1;
    loud.printErrors = 0;
    put("Orvanta/Instance001/Base", "n", "x");
    loud.getRegInt("~Base", "n", &out);
    // Internal errors are logged under the qualified method name.
    EXPECT_EQ(errors(log).back().function, "KWPlatformInfo::getRegInt");
}

}  // namespace kw_platform_info_test
