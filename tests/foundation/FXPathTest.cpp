/*
 * Tests FXPath's string-level helpers with case tables: comparison, ancestry, appending,
 * splitting, '..' removal and prefix replacement. It then tests the helpers that touch the file
 * system from inside a temporary current folder. FXPathFolderTest sets a UTF-8 locale, changes
 * into a new temporary folder and stores that folder's fully resolved name in m_real. Expected
 * absolute paths are built from m_real, so they still match when the temporary folder is reached
 * through a link.
 */
#include "foundation/FXPath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/TempFolder.h"
#include "common/TestLocale.h"
#include "foundation/FXErrorUtil.h"

using ::testing::HasSubstr;

namespace fx_path_test {

// Error code expected from SplitParentPath, RemovePathFromFileName and ReplacePath when there is
// no parent to split off or the prefix does not match.
const HRESULT kWin32_3 = static_cast<HRESULT>(0x80070003);
// Error code expected from MakeNativePath for bytes it cannot convert.
const HRESULT kWin32_774 = static_cast<HRESULT>(0x80070306);

TEST(FXPath, Relations)
{
    struct Case {
        const char* a;
        const char* b;
        bool same;
        bool ancestor;
    } cases[] = {
        {"/a/", "/a", true, false},   {"/a", "/a/", true, false},  {"", "", true, false},
        {"", "/", false, false},      {"/", "/x", false, true},    {"/a", "/ab", false, false},
        {"/a", "/a/b", false, true},  {"/a/", "/a/b/", false, true}, {"/a/b", "/a", false, false},
        {"/a", "/a", true, false},    {"a", "a/b", false, true},   {"/x", "/", false, false},
    };
    // A trailing '/' does not change identity, and a shared string prefix such as /a and /ab is
    // not ancestry. In these cases a path is not its own ancestor, and "" and "/" are not the same
    // path.
    for (const Case& c : cases) {
        EXPECT_EQ(FXPath::IsSamePathAs(c.a, c.b), c.same) << c.a << " " << c.b;
        EXPECT_EQ(FXPath::IsAncestorOf(c.a, c.b), c.ancestor) << c.a << " " << c.b;
        // With the third argument set, the expected result is ancestor or same, so /a against /a
        // and /a/ against /a become true.
        EXPECT_EQ(FXPath::IsAncestorOf(c.a, c.b, true), c.ancestor || c.same) << c.a << " " << c.b;
    }
}

TEST(FXPath, Append)
{
    struct Case {
        const char* path;
        const char* part;
        unsigned flags;
        const char* expected;
    } cases[] = {
        {"", "x", 0, "/x"},       {"/a/", "/x", 0, "/a/x"}, {"/a", "//x", 0, "/a//x"},
        {"/a", "", 1, "/a/"},     {"/a", "", 0, "/a"},      {"/a", "b", 0, "/a/b"},
    };
    // A '/' is added only when neither side has one, and one is dropped when both do: /a/ + /x
    // gives /a/x, while /a + //x keeps the part's two slashes. An empty path still gains a leading
    // '/', and with flags 1 an empty part adds a trailing '/'.
    for (const Case& c : cases) {
        std::string path = c.path;
        EXPECT_FALSE(FXPath::Append(path, c.part, c.flags).IsError());
        EXPECT_EQ(path, c.expected) << c.path << " + " << c.part;
    }
}

TEST(FXPath, SplitParentPath)
{
    struct Case {
        const char* path;
        const char* parent;
        const char* name;
    } cases[] = {
        {"/a/b/c", "/a/b/", "c"}, {"/a/b/", "/a/", "b"}, {"/a", "/", "a"}, {"name", "/", "name"},
    };
    // The parent keeps its trailing '/', and a trailing '/' on the input is ignored when the last
    // name is picked. A bare name gets '/' as its parent.
    for (const Case& c : cases) {
        std::string parent = "old";
        std::string name = "old";
        EXPECT_FALSE(FXPath::SplitParentPath(c.path, parent, name).IsError());
        EXPECT_EQ(parent, c.parent) << c.path;
        EXPECT_EQ(name, c.name) << c.path;
    }
    // With no name to split off, the narrow overload fails with kWin32_3 and clears both outputs.
    for (const char* path : {"", "/"}) {
        std::string parent = "old";
        std::string name = "old";
        EXPECT_EQ(FXPath::SplitParentPath(path, parent, name).GetCode(), kWin32_3);
        EXPECT_EQ(parent, "");
        EXPECT_EQ(name, "");
    }
    std::wstring parent = L"old";
    std::wstring name = L"old";
    EXPECT_FALSE(FXPath::SplitParentPath(std::wstring(L"/d\u00E9/f"), parent, name).IsError());
    EXPECT_EQ(parent, L"/d\u00E9/");
    EXPECT_EQ(name, L"f");
    // The wide overload also fails on /, but it leaves the outputs from the previous call in
    // place, as the check on parent shows.
    EXPECT_TRUE(FXPath::SplitParentPath(std::wstring(L"/"), parent, name).IsError());
    EXPECT_EQ(parent, L"/d\u00E9/");
}

TEST(FXPath, SplitPaths)
{
    struct Case {
        const char* path;
        const char* delimiters;
        std::vector<std::string> expected;
    } cases[] = {
        {"/a/b/c", "/", {"", "/a", "/a/b"}},
        {"/a/b/c/", "/", {"", "/a", "/a/b"}},
        {"/", "/", {}},
        {"abc", "/", {}},
        {"", "/", {}},
        {"a/b\\c", "/\\", {"a", "a/b"}},
        {"//a/b", "//", {"/", "//a"}},
    };
    // Each result is a prefix ending just before a delimiter, so /a/b/c gives "", /a and /a/b, and
    // the last component adds nothing. Any character of the delimiter string counts as a
    // delimiter. The stale entry shows that the output is replaced, not appended to.
    for (const Case& c : cases) {
        std::vector<std::string> prefixes = {"stale"};
        EXPECT_FALSE(FXPath::SplitPaths(c.path, c.delimiters, prefixes).IsError());
        EXPECT_EQ(prefixes, c.expected) << c.path;
    }
}

TEST(FXPath, RemoveDotDotFolder)
{
    struct Case {
        const char* path;
        const char* expected;
    } cases[] = {
        {"/a/b/../c", "/a/c"}, {"/a/../../b", "/b"}, {"/..", "/"},        {"/a//b/", "/a/b/"},
        {"/a/./b", "/a/./b"},  {"/a/./..", "/."},    {"a/../../b", "../b"}, {"a/..", "."},
        {"/a/b/..", "/a"},
    };
    // Each '..' drops the component before it: /a/b/../c becomes /a/c. At the root the '..' is
    // dropped too, while in a relative path with nothing left to drop it is kept. Doubled slashes
    // collapse, '.' stays, and a/.. becomes '.'.
    for (const Case& c : cases)
        EXPECT_EQ(FXPath::removeDotDotFolder(c.path), c.expected) << c.path;
}

TEST(FXPath, FolderRemovalAndReplacement)
{
    // The prefix is matched as plain characters, not whole components, so /a also strips from
    // /ab/c; the '/' left right after the prefix is removed as well.
    std::string file = "/a/b/c";
    EXPECT_FALSE(FXPath::RemovePathFromFileName(file, "/a").IsError());
    EXPECT_EQ(file, "b/c");
    file = "/ab/c";
    EXPECT_FALSE(FXPath::RemovePathFromFileName(file, "/a").IsError());
    EXPECT_EQ(file, "b/c");
    file = "/x/c";
    // A path that does not start with the prefix fails, and the path is left unchanged.
    EXPECT_EQ(FXPath::RemovePathFromFileName(file, "/a").GetCode(), kWin32_3);
    EXPECT_EQ(file, "/x/c");
    EXPECT_EQ(FXPath::GetFileNameWithoutPath("/a/b", "/a"), "b");
    // GetFileNameWithoutPath returns an empty string, not an error, when the prefix does not
    // match.
    EXPECT_EQ(FXPath::GetFileNameWithoutPath("/x/b", "/a"), "");

    file = "/old/sub/f";
    // Only one '/' is kept where the new prefix ends, so /old/sub/f becomes /new/sub/f and not
    // /new//sub/f.
    EXPECT_FALSE(FXPath::ReplacePath(file, "/old", "/new/").IsError());
    EXPECT_EQ(file, "/new/sub/f");
    // The file now starts with /new, so /old no longer matches and the path is kept.
    EXPECT_EQ(FXPath::ReplacePath(file, "/old", "/new").GetCode(), kWin32_3);
    EXPECT_EQ(file, "/new/sub/f");
}

class FXPathFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Stops the test early if the UTF-8 locale could not be set, since the wide-string cases
        // below assume it.
        ASSERT_TRUE(m_locale.ok());
        ASSERT_EQ(chdir(m_folder.path().c_str()), 0);
        // realpath with a null buffer returns allocated memory, hence the free; the resolved name
        // is the one the current folder is compared with.
        char* real = realpath(".", nullptr);
        ASSERT_NE(real, nullptr);
        m_real = real;
        free(real);
    }

    kwtest::ScopedLocale m_locale{"C.UTF-8"};
    kwtest::TempFolder m_folder;
    kwtest::CurrentFolderGuard m_guard;
    std::string m_real;
};

TEST_F(FXPathFolderTest, MakeAbsolutePath)
{
    struct Case {
        const char* path;
        std::string expected;
    } cases[] = {
        {"./b", m_real + "/b"}, {".", m_real},  {"", m_real}, {"../../../../../../../../..", "/"},
        {"x/../y", m_real + "/y"}, {"/abs/../z", "/z"},
    };
    // Relative inputs are joined to the current folder and '..' is folded; climbing past the root
    // stops at '/', and an empty or '.' input gives the current folder itself.
    for (const Case& c : cases) {
        std::string out;
        EXPECT_FALSE(FXPath::MakeAbsolutePath(c.path, out).IsError());
        EXPECT_EQ(out, c.expected) << c.path;
    }
    std::string out;
    // The three-argument form resolves against the given base instead of the current folder.
    EXPECT_FALSE(FXPath::MakeAbsolutePath("/home", "./b", out).IsError());
    EXPECT_EQ(out, "/home/b");
    EXPECT_FALSE(FXPath::MakeAbsolutePath("/home", "../../..", out).IsError());
    EXPECT_EQ(out, "/");
    std::wstring wide;
    EXPECT_FALSE(FXPath::MakeAbsolutePath(std::wstring(L"/h"), std::wstring(L"\u00E9"), wide).IsError());
    EXPECT_EQ(wide, L"/h/\u00E9");
}

TEST_F(FXPathFolderTest, CurrentFolderOfAnyLength)
{
    // Deeper than the first 1,024-byte buffer.
    std::string deep = m_real;
    const std::string component(200, 'd');
    // Eight components of 201 bytes each ('/' plus 200 characters) add 1,608 bytes, so the full
    // name only comes back whole if GetCurrentFolder is not limited to 1,024 bytes.
    for (int i = 0; i < 8; ++i) {
        deep += "/" + component;
        ASSERT_EQ(mkdir(component.c_str(), 0700), 0);
        ASSERT_EQ(chdir(component.c_str()), 0);
    }
    std::string folder;
    EXPECT_FALSE(FXPath::GetCurrentFolder(folder).IsError());
    EXPECT_EQ(folder, deep);
    std::wstring wide;
    EXPECT_FALSE(FXPath::GetCurrentFolder(wide).IsError());
    // Only the lengths are compared; the path is ASCII, so each byte maps to one wide character.
    EXPECT_EQ(wide.size(), deep.size());
}

TEST_F(FXPathFolderTest, CurrentFolderThatIsGone)
{
    ASSERT_EQ(mkdir("gone", 0700), 0);
    ASSERT_EQ(chdir("gone"), 0);
    // Removing the folder while it is current makes getcwd fail with ENOENT.
    ASSERT_EQ(rmdir((m_real + "/gone").c_str()), 0);
    std::string folder = "old";
    CJyError error = FXPath::GetCurrentFolder(folder);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(error, ENOENT));
    EXPECT_THAT(error.AsString(), HasSubstr("getcwd failed, BufferSize=1024"));
    // The narrow overload leaves its output alone on failure, while the wide one below clears it.
    EXPECT_EQ(folder, "old");
    std::string out;
    // A relative input needs the current folder, so MakeAbsolutePath fails as well.
    EXPECT_TRUE(FXPath::MakeAbsolutePath("x", out).IsError());
    std::wstring wide = L"old";
    EXPECT_TRUE(FXPath::GetCurrentFolder(wide).IsError());
    EXPECT_EQ(wide, L"");
}

TEST_F(FXPathFolderTest, ReadLinkOfAnyLength)
{
    // The target is longer than 1,024 bytes and ends in bytes above 0x7F, so ReadLink must return
    // more than 1,024 bytes and keep every byte as it is.
    const std::string target = std::string(1500, 't') + "/\xC3\xA9";
    ASSERT_EQ(symlink(target.c_str(), "link"), 0);
    std::string read;
    EXPECT_FALSE(FXPath::ReadLink("link", read).IsError());
    EXPECT_EQ(read, target);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(FXPath::ReadLink("missing", read), ENOENT));
    // readlink on a folder, which is not a link, fails with EINVAL, and that code is passed
    // through.
    EXPECT_TRUE(FXErrorUtil::IsErrNo(FXPath::ReadLink(m_real, read), EINVAL));
}

TEST_F(FXPathFolderTest, ExistenceAndNativeForms)
{
    ASSERT_EQ(mkdir("dir", 0700), 0);
    EXPECT_TRUE(FXPath::DoesPathExist("dir"));
    EXPECT_FALSE(FXPath::DoesPathExist("none"));
    bool notFolder = true;
    // The two-argument form reports through its flag that dir is a folder.
    EXPECT_FALSE(FXPath::DoesPathExist("dir", notFolder).IsError());
    EXPECT_FALSE(notFolder);
    CJyError missing = FXPath::DoesPathExist("none", notFolder);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(missing, ENOENT));
    EXPECT_THAT(missing.AsString(), HasSubstr("File=none"));

    std::string native;
    // Bytes that cannot be converted give kWin32_774, and the output still receives the input
    // copied as it stands.
    EXPECT_EQ(FXPath::MakeNativePath("bad\xFF", native).GetCode(), kWin32_774);
    EXPECT_EQ(native, "bad\xFF");
    std::string inPlace = "\xE2\x80\x8B\xC3\xA9\xEF\xBB\xBF";
    // The in-place form converts successfully, and the success it returns carries a chained entry.
    CJyError converted = FXPath::MakeNativePath(inPlace);
    EXPECT_FALSE(converted.IsError());
    EXPECT_EQ(inPlace, "\xE9");
    ASSERT_NE(converted.Chain(), nullptr);
    std::string normal;
    // MakeNormalPath turns the native form back into the original bytes.
    EXPECT_FALSE(FXPath::MakeNormalPath(inPlace, normal).IsError());
    EXPECT_EQ(normal, "\xE2\x80\x8B\xC3\xA9\xEF\xBB\xBF");
    std::wstring wide = L"d\u00E9";
    // MakeLongPath returns this wide path unchanged.
    EXPECT_FALSE(FXPath::MakeLongPath(std::wstring(L"d\u00E9"), wide).IsError());
    EXPECT_EQ(wide, L"d\u00E9");
}

}  // namespace fx_path_test
