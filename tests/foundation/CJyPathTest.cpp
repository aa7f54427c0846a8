/*
 * Checks CJyPath in two parts. The first is pure text handling of POSIX paths: collapsing repeated
 * slashes, base name, parent, extension, root, splitting and joining. The second is the queries
 * that touch the file system: absolute paths, type tests and existence. Text cases run through
 * tables, so each row states its input and expected results side by side. The folder tests use a
 * fixture that changes into a fresh temporary folder and records its real path, because AbsPath
 * results are compared against that resolved path.
 */
#include "foundation/CJyPath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/TempFolder.h"
#include "foundation/FXErrorUtil.h"

using ::testing::HasSubstr;

namespace c_jy_path_test {

// Copies a CJyString into std::string so that EXPECT_EQ can compare and print it.
std::string Str(const CJyString& s)
{
    return s.c_str();
}

TEST(CJyPath, TextQuestions)
{
    // Each row gives the input, the text held after construction, base name, parent, the extension
    // taken from the raw input, and whether the path is absolute.
    struct Case {
        const char* path;
        const char* held;
        const char* base;
        const char* parent;
        const char* ext;
        bool absolute;
    } cases[] = {
        {"//usr///lib", "/usr/lib", "lib", "/usr", "", true},
        {"//", "/", "", "", "", true},
        {"/usr", "/usr", "usr", "", "", true},
        {"/a/b/", "/a/b/", "", "/a/b", "", true},
        {"name", "name", "name", "", "", false},
        {"archive.tar.gz", "archive.tar.gz", "archive.tar.gz", "", "gz", false},
        {".profile", ".profile", ".profile", "", "profile", false},
        {"/a.b/c", "/a.b/c", "c", "/a.b", "", true},
        {"a\\b", "a\\b", "a\\b", "", "", false},
        {"", "", "", "", "", false},
    };
    // Repeated slashes collapse to one ("//usr///lib" holds "/usr/lib"). A trailing slash is kept
    // and gives an empty base name. A backslash is an ordinary character. A leading-dot name such
    // as ".profile" still reports "profile" as its extension.
    for (const Case& c : cases) {
        CJyPath path(c.path);
        EXPECT_STREQ(path.c_str(), c.held) << c.path;
        EXPECT_EQ(Str(path.GetBaseName()), c.base) << c.path;
        EXPECT_EQ(Str(path.GetParent()), c.parent) << c.path;
        EXPECT_EQ(Str(CJyPath::GetExt(c.path)), c.ext) << c.path;
        EXPECT_EQ(path.IsAbsolute(), c.absolute) << c.path;
        // The root is "/" for exactly the absolute paths and empty for the rest.
        EXPECT_EQ(Str(path.GetRoot()), c.absolute ? "/" : "") << c.path;
    }
    EXPECT_TRUE(CJyPath::IsRoot("//"));
    EXPECT_FALSE(CJyPath::IsRoot("/a"));
    // A double-slash prefix is not taken as UNC here, and SplitUNC leaves its output untouched
    // when it returns false.
    EXPECT_FALSE(CJyPath::IsUNC("//server/share"));
    CJyString untouched("x");
    EXPECT_FALSE(CJyPath::SplitUNC("//server/share", &untouched, nullptr, nullptr));
    EXPECT_EQ(Str(untouched), "x");
}

TEST(CJyPath, SystemPaths)
{
    struct Case {
        const char* path;
        bool system;
    } cases[] = {
        {"/", true},        {"/etc/", true},          {"/etc", false},         {"/proc/1", true},
        {"/usr/lib64/x", true}, {"/usr/local/lib", false}, {"/ETC/", false},    {"//etc//passwd", true},
        {"/lib64/", true},  {"/bootx/", false},
    };
    // Matching is case-sensitive and by whole component: "/etc/" and "//etc//passwd" are system
    // paths, while "/etc", "/ETC/" and "/bootx/" are not.
    for (const Case& c : cases)
        EXPECT_EQ(CJyPath::IsSystemPath(c.path), c.system) << c.path;
}

TEST(CJyPath, SplitAndAppend)
{
    struct Case {
        const char* path;
        std::vector<std::string> components;
    } cases[] = {
        {"/usr/lib", {"/", "usr", "lib"}}, {"a\\b/c", {"a", "b", "c"}}, {"/", {"/"}}, {"", {}}, {"x/", {"x"}},
    };
    // Slash and backslash both separate components, a leading slash becomes a "/" component, and a
    // trailing separator adds no empty component.
    for (const Case& c : cases) {
        // Seeded with a stale entry to show that Split clears the output first.
        std::vector<CJyString> parts = {CJyString("stale")};
        EXPECT_FALSE(CJyPath::Split(c.path, parts).IsError());
        std::vector<std::string> texts;
        for (const CJyString& part : parts)
            texts.push_back(part.c_str());
        EXPECT_EQ(texts, c.components) << c.path;
    }
    // Append drops one leading slash of the second part, so "//b" gives "/a//b"; with an empty
    // first part no joining slash is added, and an empty second part leaves the first as it is.
    EXPECT_EQ(Str(CJyPath::Append("/a", "/b")), "/a/b");
    EXPECT_EQ(Str(CJyPath::Append("", "/b")), "b");
    EXPECT_EQ(Str(CJyPath::Append("/a/", "")), "/a/");
    EXPECT_EQ(Str(CJyPath::Append("/a", "//b")), "/a//b");
}

class CJyPathFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The temporary path may go through symlinks, so expected values are built from realpath
        // of the new current folder.
        ASSERT_EQ(chdir(m_folder.path().c_str()), 0);
        char* real = realpath(".", nullptr);
        ASSERT_NE(real, nullptr);
        m_real = real;
        free(real);
    }

    kwtest::TempFolder m_folder;
    kwtest::CurrentFolderGuard m_guard;
    std::string m_real;
};

TEST_F(CJyPathFolderTest, AbsPath)
{
    struct Case {
        const char* path;
        std::string expected;
    } cases[] = {
        {"a/./b/../c", m_real + "/a/c"}, {"/../..", "/"},        {"/tmp/", "/tmp"},
        {"a\\b", m_real + "/a/b"},       {"..", m_real.substr(0, m_real.rfind('/'))},
        {"", m_real},
    };
    // AbsPath resolves "." and ".." by text against the current folder, stops at "/" when climbing
    // past the root, drops a trailing slash, treats backslash as a separator, and maps an empty
    // path to the current folder.
    for (const Case& c : cases)
        EXPECT_EQ(Str(CJyPath::AbsPath(c.path)), c.expected) << c.path;

    // Computed once: a later change of folder does not move it.
    CJyPath path("x");
    // The object keeps its first result, so the chdir below does not change what AbsPath returns.
    EXPECT_EQ(Str(path.AbsPath()), m_real + "/x");
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(Str(path.AbsPath()), m_real + "/x");
}

TEST_F(CJyPathFolderTest, AbsPathBelowALongCurrentFolder)
{
    std::string deep = m_real;
    const std::string component(250, 'd');
    // Six components of 250 characters put the current folder about 1500 bytes below the temporary
    // one, and AbsPath must still return it in full.
    for (int i = 0; i < 6; ++i) {
        deep += "/" + component;
        ASSERT_EQ(mkdir(component.c_str(), 0700), 0);
        ASSERT_EQ(chdir(component.c_str()), 0);
    }
    EXPECT_EQ(Str(CJyPath::AbsPath("f")), deep + "/f");
}

TEST_F(CJyPathFolderTest, AbsPathWithoutACurrentFolderIsEmpty)
{
    ASSERT_EQ(mkdir("gone", 0700), 0);
    ASSERT_EQ(chdir("gone"), 0);
    // Removing the folder while it is current makes getcwd fail; a relative path then gives an
    // empty result, while an absolute one needs no current folder.
    ASSERT_EQ(rmdir((m_real + "/gone").c_str()), 0);
    EXPECT_EQ(Str(CJyPath::AbsPath("f")), "");
    EXPECT_EQ(Str(CJyPath::AbsPath("/abs/f")), "/abs/f");
}

TEST_F(CJyPathFolderTest, TypeTests)
{
    ASSERT_EQ(mkdir("dir", 0700), 0);
    ASSERT_EQ(symlink("dir", "link"), 0);
    FILE* f = fopen("file", "w");
    ASSERT_NE(f, nullptr);
    fclose(f);

    // One answer variable is shared; each query overwrites it.
    bool answer = false;
    // IsLink does not follow the link but IsDirectory does, so "link" counts as both a link and a
    // directory.
    EXPECT_FALSE(CJyPath::IsLink("link", answer).IsError());
    EXPECT_TRUE(answer);
    EXPECT_FALSE(CJyPath::IsDirectory("link", answer).IsError());
    EXPECT_TRUE(answer);
    EXPECT_FALSE(CJyPath::IsLink("dir", answer).IsError());
    EXPECT_FALSE(answer);
    EXPECT_TRUE(CJyPath::IsFile("file"));
    EXPECT_FALSE(CJyPath::IsFile("dir"));
    EXPECT_TRUE(CJyPath::IsDirectory("dir"));
    EXPECT_FALSE(CJyPath("file").IsDirectory());
    EXPECT_FALSE(CJyPath::IsBlockDev("file", answer).IsError());
    EXPECT_FALSE(answer);
    EXPECT_FALSE(CJyPath::IsCharDev("/dev/null", answer).IsError());
    EXPECT_TRUE(answer);
    EXPECT_TRUE(CJyPath::Exists("link"));
    EXPECT_FALSE(CJyPath::Exists("missing"));

    struct Case {
        CJyError error;
        const char* text;
    } failures[] = {
        {CJyPath::IsDirectory("missing", answer), "Failed to identify if name is directory, FileName=missing"},
        {CJyPath::IsLink("missing", answer), "Failed to identify if file is link, FileName=missing"},
        {CJyPath::IsBlockDev("missing", answer), "Failed to identify if file is block device, FileName=missing"},
        {CJyPath::IsCharDev("missing", answer), "Failed to identify if file is character device, FileName=missing"},
    };
    for (const Case& c : failures) {
        // Each error-returning query on a missing name gives an ENOENT error with a message naming
        // the query and the file.
        EXPECT_TRUE(FXErrorUtil::IsErrNo(c.error, ENOENT)) << c.text;
        EXPECT_THAT(c.error.AsString(), HasSubstr(c.text));
    }
    // The last successful query left answer true, so this shows the failing calls set it to false.
    EXPECT_FALSE(answer);
    // The bool-returning overloads give false on error instead of an error object, and Exists with
    // an output reports a missing name as success with false.
    EXPECT_FALSE(CJyPath::IsDirectory("missing"));
    bool exists = true;
    EXPECT_FALSE(CJyPath::Exists("missing", exists).IsError());
    EXPECT_FALSE(exists);
}

}  // namespace c_jy_path_test
