/*
 * Tests the KwRegKey registry handle against a registry root inside a temporary directory. Each
 * key is a directory holding a .properties file of name-value lines, and its subkeys are its
 * subdirectories. A handle is pointed at the root with setRegBase and then opened on a key path;
 * every value call on a handle that was never opened is refused. A handle built with true throws
 * KwException for the failures these tests provoke in throw mode, while one built with false
 * returns -1 or null and keeps the text for getLastError. The lock cases fork, because file locks
 * are held per process.
 */
#include "base/KwRegKey.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "FileLockSeams.h"
#include "ForkChild.h"
#include "TempDir.h"
#include "common/ForkSafety.h"
#include "base/KWPI_Focus.h"
#include "foundation/KwException.h"

namespace kw_reg_key_test {

// The same type getAll returns, so a whole set of values can be checked with one EXPECT_EQ.
typedef std::map<std::string, std::string> ValueMap;

// A registry root of the test's own; handles are pointed at it with setRegBase. The focus and the
// root prefix are forgotten first: a test before may have left a prefix pointing into a folder of
// its own that is gone by now, and a new handle's root starts with that prefix.
class KwRegKeyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KWPI_Focus::resetForTest();
        // Made up front so that tests can plant files and directories under the root before any
        // handle opens a key.
        std::filesystem::create_directories(root);
    }

    // The file a key's values live in; for example, key "a/b" gives root + "/a/b/.properties".
    std::string propertiesOf(const std::string& key) const { return root + "/" + key + "/.properties"; }

    // The exception text of body in throw mode.
    template <typename Body>
    static std::string thrownText(Body body)
    {
        // Returning a fixed text when nothing is thrown makes a missing throw fail the string
        // comparison with a readable value, instead of aborting the test.
        try {
            body();
        } catch (const KwException& e) {
            return e.formatError();
        }
        return "no exception";
    }

    TempDir dir;
    // Built from dir, so it must stay declared after dir, because members are initialised in
    // declaration order.
    std::string root = dir / "registry";
};

// setRegBase has to come before open, because the base may only change while the handle is closed.
// open's result is ignored here, and mustExist is false, so absent keys are fine.
KwRegKey* OpenKey(KwRegKey& key, const std::string& root, const char* path)
{
    key.setRegBase(root.c_str());
    key.open(path, false);
    return &key;
}

TEST_F(KwRegKeyTest, RootComesFromKwregOnceAndFollowsThePrefix)
{
    // KWNROOTREG is process-wide and outlives the test, so its value is kept here and put back at
    // the end.
    std::string saved = KWNROOTREG();
    // An empty root makes the next handle fill it from KWREG.
    KWNROOTREG().clear();
    setenv("KWREG", root.c_str(), 1);
    {
        KwRegKey key(true);
        ASSERT_EQ(key.open("Orvanta/Inst", false), 0);
        ASSERT_EQ(key.setValue("v", "1"), 0);
    }
    // The first handle copied KWREG into the global root.
    EXPECT_EQ(KWNROOTREG(), root);
    EXPECT_TRUE(std::filesystem::exists(propertiesOf("Orvanta/Inst")));

    // KWREG now names another place, but the global root is already set, so it is not read again.
    // The focus prefix (dir plus "/") joined with "/registry" names the same root, so the value
    // written above must be found.
    setenv("KWREG", "/elsewhere", 1);
    KWPI_Focus::setRegRoot((dir.path() + "/").c_str());
    KWNROOTREG() = "/registry";
    {
        KwRegKey key(true);
        ASSERT_EQ(key.open("Orvanta/Inst", true), 0);
        ASSERT_NE(key.getValue("v"), nullptr) << "prefix + registry directory";
    }
    KWPI_Focus::setRegRoot("");
    unsetenv("KWREG");
    // With no KWREG and an empty global root, constructing a handle fills in a fixed default path.
    KWNROOTREG().clear();
    { KwRegKey key(true); }
    EXPECT_EQ(KWNROOTREG(), "/etc/TarnwellRegistry");
    KWNROOTREG() = saved;
}

TEST_F(KwRegKeyTest, OpenNormalizesAndRefusesBadKeyNames)
{
    KwRegKey key(false);
    key.setRegBase(root.c_str());
    // Slashes and backslashes are both separators, so a name made only of separators is empty, as
    // are "" and null.
    for (const char* empty : {"/", "", "\\\\//", static_cast<const char*>(nullptr)}) {
        EXPECT_EQ(key.open(empty, false), -1);
        EXPECT_STREQ(key.getLastError(), "KwRegKey::open(): Empty key name passed to KwRegKey::open().");
    }
    // Any ".." component is refused, even "a/.." which would resolve to the root itself.
    for (const char* escaping : {"..", "a/../../etc", "a/..", "..\\x", "\\a\\..\\.."}) {
        EXPECT_EQ(key.open(escaping, false), -1) << escaping;
        EXPECT_STREQ(key.getLastError(), "KwRegKey::open(): Invalid key name passed to KwRegKey::open().");
    }
    // setRegBase throws on an open handle, so this passing shows that each refused open left the
    // handle closed.
    EXPECT_NO_THROW(key.setRegBase(root.c_str())) << "refused names leave the handle closed";
    // Dots inside a component such as "..b" or "c.." are ordinary names.
    EXPECT_EQ(key.open("a/..b/c..", false), 0) << "only whole components are refused";

    KwRegKey throwing(true);
    throwing.setRegBase(root.c_str());
    EXPECT_EQ(thrownText([&] { throwing.open("/", true); }),
              "KwRegKey::open(): Empty key name passed to KwRegKey::open().");

    KwRegKey slashes(true), backslashes(true);
    OpenKey(slashes, root, "/a/b");
    // "\\\\a\\b" in source is \\a\b, which normalises to the same key as "/a/b", so the value
    // written through one handle reads back through the other.
    OpenKey(backslashes, root, "\\\\a\\b");
    ASSERT_EQ(slashes.setValue("v", "1"), 0);
    ASSERT_NE(backslashes.getValue("v"), nullptr);
    EXPECT_STREQ(backslashes.getValue("v"), "1");

    // Two spellings of one key share what the process knows of it.
    KwRegKey doubled(true), plain(true);
    OpenKey(doubled, root, "a//b/");
    OpenKey(plain, root, "a/b");
    // Three rounds in both directions: each write through one spelling must be seen at once
    // through the other, not from a stale copy held for the other spelling.
    for (const char* value : {"2", "3", "4"}) {
        ASSERT_EQ(doubled.setValue("v", value), 0);
        ASSERT_NE(plain.getValue("v"), nullptr);
        EXPECT_STREQ(plain.getValue("v"), value);
        ASSERT_EQ(plain.setValue("w", value), 0);
        EXPECT_STREQ(doubled.getValue("w"), value);
    }
}

TEST_F(KwRegKeyTest, MissingKeyWithMustExistIsMinusTwoAndReadsEmpty)
{
    for (bool throwFlag : {false, true}) {
        KwRegKey key(throwFlag);
        key.setRegBase(root.c_str());
        // -2 means the key is absent. It is not an error, so no text is set in either mode, and
        // reads on such a handle come back empty.
        EXPECT_EQ(key.open("no/such/key", true), -2);
        EXPECT_EQ(key.getLastError(), nullptr);
        EXPECT_EQ(key.getValue("v"), nullptr);
        EXPECT_TRUE(key.getAll().empty());
        EXPECT_TRUE(key.getSubKeyNames().empty());
        EXPECT_EQ(key.getLastError(), nullptr);
    }

    // A regular file where a key directory should be makes the stat of the path below it fail with
    // ENOTDIR, which open reports as -1 with the system text.
    WriteWholeFile(root + "/file", "");
    KwRegKey key(false);
    key.setRegBase(root.c_str());
    EXPECT_EQ(key.open("file/sub", true), -1);
    EXPECT_STREQ(key.getLastError(),
                 ("KwRegKey::open(): Couldn't stat " + root + "/file/sub: Not a directory").c_str());
}

TEST_F(KwRegKeyTest, ArgumentsAreCheckedBeforeAnythingElse)
{
    KwRegKey key(false);
    key.setRegBase(root.c_str());
    struct Case {
        std::string expected;
        std::function<void()> call;
    };
    // getValue("") and setValue(nullptr, ...) on a closed handle report the empty name, not the
    // closed handle, so name checks run before the open check. getValueNames reports under
    // getAll's name.
    const Case closed[] = {
        {"KwRegKey::getValue(): You need to open the key first.", [&] { EXPECT_EQ(key.getValue("v"), nullptr); }},
        {"KwRegKey::setValue(): You need to open the key first.", [&] { EXPECT_EQ(key.setValue("v", "1"), -1); }},
        {"KwRegKey::delValue(): You need to open the key first.", [&] { EXPECT_EQ(key.delValue("v"), -1); }},
        {"KwRegKey::setAll(): You need to open the key first.", [&] { key.setAll({{"v", "1"}}); }},
        {"KwRegKey::getAll(): You need to open the key first.", [&] { EXPECT_TRUE(key.getAll().empty()); }},
        {"KwRegKey::getAll(): You need to open the key first.", [&] { EXPECT_TRUE(key.getValueNames().empty()); }},
        {"KwRegKey::getSubKeyNames(): You need to open the key first.",
         [&] { EXPECT_TRUE(key.getSubKeyNames().empty()); }},
        {"KwRegKey::renameSubKey(): You need to open the key first.",
         [&] { EXPECT_EQ(key.renameSubKey("a", "b"), -1); }},
        {"KwRegKey::delSubKey(): You need to open the key first.", [&] { EXPECT_EQ(key.delSubKey("a"), -1); }},
        {"KwRegKey::getValue(): Parameter name cannot be empty.", [&] { key.getValue(""); }},
        {"KwRegKey::setValue(): Parameter name cannot be empty.", [&] { key.setValue(nullptr, "1"); }},
        {"KwRegKey::delValue(): Parameter name cannot be empty.", [&] { key.delValue(""); }},
    };
    for (const Case& c : closed) {
        c.call();
        EXPECT_STREQ(key.getLastError(), c.expected.c_str());
    }

    key.open("k", false);
    // "\r" is treated like "\n". setAll checks every pair before writing, so the valid "ok" pair
    // in its case is not saved either. delSubKey's refusal carries open's name, so it goes through
    // open for the subkey path.
    const Case open[] = {
        {"KwRegKey::setValue(): Parameter value is not allowed to contain new line characters.",
         [&] { EXPECT_EQ(key.setValue("v", "two\nlines"), -1); }},
        {"KwRegKey::setValue(): Parameter name is not allowed to contain new line characters.",
         [&] { EXPECT_EQ(key.setValue("v\nw", "x"), -1); }},
        {"KwRegKey::setValue(): Parameter name is not allowed to contain new line characters.",
         [&] { EXPECT_EQ(key.setValue("v\rw", "x"), -1); }},
        {"KwRegKey::getValue(): Parameter name is not allowed to contain new line characters.",
         [&] { key.getValue("v\n"); }},
        {"KwRegKey::delValue(): Parameter name is not allowed to contain new line characters.",
         [&] { key.delValue("\nv"); }},
        {"KwRegKey::setAll(): Parameter name is not allowed to contain new line characters.",
         [&] { key.setAll({{"ok", "1"}, {"v\nw", "x"}}); }},
        {"KwRegKey::setAll(): Parameter value is not allowed to contain new line characters.",
         [&] { key.setAll({{"v", "x\ny"}}); }},
        {"KwRegKey::setAll(): Parameter name cannot be empty.", [&] { key.setAll({{"", "x"}}); }},
        {"KwRegKey::delSubKey(): Parameter name cannot be empty.", [&] { EXPECT_EQ(key.delSubKey(""), -1); }},
        {"KwRegKey::renameSubKey(): Invalid key name passed to KwRegKey::renameSubKey().",
         [&] { EXPECT_EQ(key.renameSubKey("a", "../../b"), -1); }},
        {"KwRegKey::open(): Invalid key name passed to KwRegKey::open().",
         [&] { EXPECT_EQ(key.delSubKey("../.."), -1); }},
    };
    for (const Case& c : open) {
        c.call();
        EXPECT_STREQ(key.getLastError(), c.expected.c_str());
    }
    // No check in either list may leave a file behind.
    EXPECT_FALSE(std::filesystem::exists(propertiesOf("k"))) << "nothing was written";

    KwRegKey throwing(true);
    throwing.setRegBase(root.c_str());
    throwing.open("k", false);
    EXPECT_EQ(thrownText([&] { throwing.setValue("v", "a\nb"); }),
              "KwRegKey::setValue(): Parameter value is not allowed to contain new line characters.");
}

TEST_F(KwRegKeyTest, SavedFileHoldsSortedLinesAndBlanksBecomeUnderscores)
{
    KwRegKey key(true);
    OpenKey(key, root, "Orvanta/Inst/Base");
    ASSERT_EQ(key.setValue("with blank", "a value"), 0);
    ASSERT_EQ(key.setValue("Alpha", "1"), 0);
    std::string text = ReadWholeFile(propertiesOf("Orvanta/Inst/Base"));
    // The first line is the filler entry. The rest is sorted by name in byte order, so "Alpha"
    // comes before "with_blank".
    std::string withoutFiller = text.substr(text.find('\n') + 1);
    EXPECT_EQ(text.substr(0, 11), ".kw.filler ");
    EXPECT_EQ(withoutFiller, "Alpha 1\nwith_blank a value\n");
    // A blank in a name is stored as an underscore, so both spellings reach the same value.
    EXPECT_STREQ(key.getValue("with blank"), "a value");
    EXPECT_STREQ(key.getValue("with_blank"), "a value");

    std::list<std::string> names = key.getValueNames();
    // The filler entry counts as a value name too.
    EXPECT_EQ(names, (std::list<std::string>{".kw.filler", "Alpha", "with_blank"}));
    ASSERT_EQ(key.delValue("Alpha"), 0);
    // The filler's value is not fixed, so the expected map takes it from getAll itself.
    EXPECT_EQ(key.getAll(), (ValueMap{{".kw.filler", key.getAll()[".kw.filler"]}, {"with_blank", "a value"}}));
    EXPECT_FALSE(std::filesystem::exists(propertiesOf("Orvanta/Inst/Base") + ".new"));
}

TEST_F(KwRegKeyTest, SettingTheStoredValueWritesNothing)
{
    KwRegKey key(true);
    OpenKey(key, root, "k");
    ASSERT_EQ(key.setValue("v", "same"), 0);
    struct stat before {};
    stat(propertiesOf("k").c_str(), &before);
    KwRegKey other(true);
    OpenKey(other, root, "k");
    ASSERT_EQ(other.setValue("v", "same"), 0);
    struct stat after {};
    stat(propertiesOf("k").c_str(), &after);
    // A second handle setting the value already stored leaves the file untouched: same inode and
    // same modification time.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

    ASSERT_EQ(other.setValue("v", "changed"), 0);
    stat(propertiesOf("k").c_str(), &after);
    // A real change produces a new inode, so a save replaces the file rather than rewriting it in
    // place.
    EXPECT_NE(before.st_ino, after.st_ino);
}

TEST_F(KwRegKeyTest, HandWrittenLinesReadFromTheirFirstNonBlank)
{
    // A name ends at the first blank or tab, and its value starts at the next non-blank. When a
    // name appears twice, the later line wins, so "same" reads "2".
    WriteWholeFile(propertiesOf("hand"), "tabbed\tvalue\nspaced     value two\nsame 1\nsame 2\n");
    KwRegKey key(true);
    OpenKey(key, root, "hand");
    EXPECT_STREQ(key.getValue("tabbed"), "value");
    EXPECT_STREQ(key.getValue("spaced"), "value two");
    EXPECT_STREQ(key.getValue("same"), "2");
    EXPECT_EQ(key.getValue("missing"), nullptr);
}

TEST_F(KwRegKeyTest, OnlyTheFirstReadOfAChangedFileTakesTheLock)
{
    WriteWholeFile(propertiesOf("read"), "v 1\n");
    // Records the fcntl lock calls made while it is alive.
    FileLockSeams seams;
    KwRegKey key(true);
    OpenKey(key, root, "read");
    EXPECT_STREQ(key.getValue("v"), "1");
    std::vector<FcntlCall> calls = seams.calls();
    // The first read of the file takes a shared lock and releases it, with nothing else in
    // between.
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[0].type, F_RDLCK);
    EXPECT_EQ(calls[1].type, F_UNLCK);

    seams.clear();
    EXPECT_STREQ(key.getValue("v"), "1");
    EXPECT_EQ(key.getAll().size(), 1U);
    KwRegKey empty(true);
    OpenKey(empty, root, "no/file");
    EXPECT_EQ(empty.getValue("v"), nullptr);
    // The second read found the file unchanged and read no file at all, and a key with no file
    // does not lock either.
    EXPECT_EQ(seams.count(), 0U) << "unchanged files and missing files take no lock";

    ASSERT_EQ(key.setValue("v", "2"), 0);
    calls = seams.calls();
    // A save takes exactly one exclusive lock and release, with no separate read lock around it.
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[0].type, F_WRLCK);
    EXPECT_EQ(calls[1].type, F_UNLCK);
    EXPECT_FALSE(std::filesystem::exists(propertiesOf("read") + ".new"));
}

TEST_F(KwRegKeyTest, ReadFailureIsThrownWithTheCacheText)
{
    // A directory where the .properties file should be makes reading it fail.
    std::filesystem::create_directories(propertiesOf("broken"));
    KwRegKey key(false);
    OpenKey(key, root, "broken");
    EXPECT_EQ(key.getValue("v"), nullptr);
    ASSERT_NE(key.getLastError(), nullptr);
    std::string text = key.getLastError();
    // The text starts with the calling method and "0x", followed by the cache's message naming the
    // file.
    EXPECT_EQ(text.rfind("KwRegKey::getValue(): 0x", 0), 0U) << text;
    EXPECT_NE(text.find("Couldn't read from " + propertiesOf("broken")), std::string::npos) << text;
    EXPECT_TRUE(key.getValueNames().empty());
    EXPECT_EQ(std::string(key.getLastError()).rfind("KwRegKey::getAll(): ", 0), 0U);
}

TEST_F(KwRegKeyTest, SubKeysAreDirectoriesInDirectoryOrder)
{
    KwRegKey key(true);
    OpenKey(key, root, "parent");
    // "c/deeper" only makes "c" a direct subkey; the deeper directory is not listed.
    for (const char* child : {"b", "a", "c/deeper"})
        std::filesystem::create_directories(root + "/parent/" + child);
    ASSERT_EQ(key.setValue("v", "1"), 0);
    // Regular files, including the key's own .properties written just above, are not subkeys.
    WriteWholeFile(root + "/parent/plain", "");
    std::list<std::string> names = key.getSubKeyNames();
    // Directory order is not fixed, so the names are sorted before comparing.
    names.sort();
    EXPECT_EQ(names, (std::list<std::string>{"a", "b", "c"}));
}

TEST_F(KwRegKeyTest, RenameAndDeleteSubKeys)
{
    KwRegKey child(true);
    OpenKey(child, root, "p/old/grand");
    ASSERT_EQ(child.setValue("v", "1"), 0);

    KwRegKey key(false);
    OpenKey(key, root, "p");
    // Renaming moves the whole subtree, including the grandchild's file.
    ASSERT_EQ(key.renameSubKey("old", "new"), 0);
    EXPECT_TRUE(std::filesystem::exists(propertiesOf("p/new/grand")));
    // child still has the old path cached; the changed stamp marks that entry stale, so the read
    // finds no file and returns null.
    EXPECT_EQ(child.getValue("v"), nullptr) << "the stale entry is found by its stamp";

    EXPECT_EQ(key.renameSubKey("missing", "other"), -1);
    EXPECT_STREQ(key.getLastError(), "KwRegKey::renameSubKey(): Unable to rename missing to other: No such file or directory");

    // Deleting a subkey that does not exist counts as success.
    EXPECT_EQ(key.delSubKey("missing"), 0);
    ASSERT_EQ(key.delSubKey("new"), 0);
    EXPECT_FALSE(std::filesystem::exists(root + "/p/new"));
    EXPECT_TRUE(std::filesystem::exists(root + "/p"));
}

// Removing a subkey that is a link removes the link, never the tree it points to.
TEST_F(KwRegKeyTest, DeletingALinkedSubKeyKeepsItsTarget)
{
    std::string outside = dir / "outside";
    WriteWholeFile(outside + "/inner/keep.txt", "keep");
    std::filesystem::create_directories(root + "/p/sub");
    std::filesystem::create_directory_symlink(outside, root + "/p/linked");
    // A link nested inside a real subkey must also be removed without being followed when that
    // subkey's tree is deleted.
    std::filesystem::create_directory_symlink(outside, root + "/p/sub/nested");

    KwRegKey key(true);
    OpenKey(key, root, "p");
    ASSERT_EQ(key.delSubKey("linked"), 0);
    ASSERT_EQ(key.delSubKey("sub"), 0);
    EXPECT_FALSE(std::filesystem::exists(root + "/p/linked"));
    EXPECT_FALSE(std::filesystem::exists(root + "/p/sub"));
    EXPECT_EQ(ReadWholeFile(outside + "/inner/keep.txt"), "keep");
}

TEST_F(KwRegKeyTest, RegistryBaseChangesOnlyWhileClosed)
{
    // setRegBase on an open handle throws even in the non-throwing mode.
    for (bool throwFlag : {false, true}) {
        KwRegKey key(throwFlag);
        key.setRegBase(root.c_str());
        key.open("k", false);
        EXPECT_EQ(thrownText([&] { key.setRegBase("/other"); }),
                  "KwRegKey::setRegBase(): Registry base can only be changed when the key is not open.");
    }
}

TEST_F(KwRegKeyTest, HandleLockLetsItsOwnOperationsNest)
{
    // Runs in a fresh process, because the test forks and relies on process-wide lock state.
    KW_CASE_IN_FRESH_PROCESS();
    KwRegKey key(false);
    OpenKey(key, root, "locked");
    ASSERT_EQ(key.lock(KwFileLock::EXCLUSIVE), 0);
    // The handle's own exclusive hold does not block its nested reads and writes.
    ASSERT_EQ(key.setValue("v", "1"), 0);
    EXPECT_STREQ(key.getValue("v"), "1");
    int status = RunInChild([&] {
        KwFileLock probe(false);
        // The probe runs in a child, because fcntl locks are per process. A zero time-out gives -2
        // while the handle's hold on the root's .global.lock is still in place.
        return probe.lock(root + "/.global.lock", KwFileLock::SHARED, 0) == -2 ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "the handle's hold outlasts the operations";
    ASSERT_EQ(key.unlock(), 0);
    // A second unlock fails and reports with KwFileLock's text.
    EXPECT_EQ(key.unlock(), -1);
    EXPECT_STREQ(key.getLastError(), "KwFileLock::unlock(): Can't unlock file: not locked.");
}

// Two processes add to one value under the handle's exclusive lock; no update is lost, and each
// sees the other's saves.
TEST_F(KwRegKeyTest, ProcessesUpdatingOneValueLoseNothing)
{
    KW_CASE_IN_FRESH_PROCESS();
    const int rounds = 25;
    auto addRounds = [&] {
        for (int i = 0; i < rounds; ++i) {
            KwRegKey key(true);
            OpenKey(key, root, "shared/counter");
            // The lock covers the read, the increment and the save, so the other process cannot
            // read between them. Each round uses a new handle, so each read has to notice the
            // other process's saves.
            key.lock(KwFileLock::EXCLUSIVE);
            const char* value = key.getValue("n");
            int n = value != nullptr ? atoi(value) : 0;
            key.setValue("n", std::to_string(n + 1).c_str());
            key.unlock();
        }
        return 0;
    };
    const pid_t child = StartInChild(addRounds);
    ASSERT_GT(child, 0);
    addRounds();
    EXPECT_EQ(WaitForChild(child), 0);
    KwRegKey key(true);
    OpenKey(key, root, "shared/counter");
    // 25 rounds in each of two processes give "50".
    EXPECT_STREQ(key.getValue("n"), std::to_string(2 * rounds).c_str());
}

TEST_F(KwRegKeyTest, DelKeyRemovesTheTreeSubKeysFirst)
{
    for (const char* path : {"t/a", "t/a/b", "t/c"}) {
        KwRegKey key(true);
        OpenKey(key, root, path);
        ASSERT_EQ(key.setValue("v", path), 0);
    }
    // Removes "t" with its subkeys "a", "a/b" and "c".
    KwRegKey::delKey(root, "t");
    EXPECT_FALSE(std::filesystem::exists(root + "/t"));
    // Deleting a tree that is already gone leaves the root in place.
    KwRegKey::delKey(root, "t");
    EXPECT_TRUE(std::filesystem::exists(root));
}

}  // namespace kw_reg_key_test
