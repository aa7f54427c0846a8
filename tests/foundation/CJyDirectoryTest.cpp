/*
 * Exercises the directory helpers against real folders made under a per-test temporary folder:
 * wildcard matching, the entry reader, creation, removal, emptiness and space queries, tree copies
 * and walks. The fixture's Path, File and Folder helpers build each test's tree. Entries drives
 * the reader the way callers do: Open once, then GetEntry until done turns true, collecting names
 * into a set so the order the system returns them in never matters. Errors are checked through
 * FXErrorUtil by family (errno or Win32) and by substrings of their text, so message wording is
 * part of what these tests pin down. Several trees hold links back to their own ancestors or into
 * a copy's destination, so copies and walks must report or skip such links instead of entering
 * them.
 */
#include "foundation/CJyDirectory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/TempFolder.h"
#include "foundation/FXErrorUtil.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

namespace c_jy_directory_test {

using kwtest::PathExists;

class CJyDirectoryTest : public ::testing::Test {
protected:
    // Stops the test before any helper joins names onto an empty temp path.
    void SetUp() override { ASSERT_FALSE(m_temp.path().empty()); }
    std::string Path(const std::string& name) const { return m_temp / name; }
    // Writes "x" unless given data. The temporary stream is flushed and closed at the end of the
    // statement, so the file is complete before the next line runs.
    void File(const std::string& name, const std::string& data = "x") const { std::ofstream(Path(name)) << data; }
    // ASSERT inside a helper only returns from the helper, so a failed mkdir is recorded but the
    // calling test goes on.
    void Folder(const std::string& name) const { ASSERT_EQ(mkdir(Path(name).c_str(), 0755), 0); }

    // Reads one folder through CJyDirectory and returns the entry names as a set. Duplicates would
    // collapse, so callers compare membership, not counts or order.
    std::set<std::string> Entries(const std::string& folder, const char* wildcard, bool caseSensitive)
    {
        CJyDirectory reader;
        EXPECT_FALSE(reader.Open(folder.c_str(), wildcard, caseSensitive).IsError());
        std::set<std::string> names;
        SJyDirEntry entry;
        // done is written by GetEntry. The loop leaves only when it reports the end, and whatever
        // entry that last call holds is not used.
        for (bool done = false;;) {
            EXPECT_FALSE(reader.GetEntry(&entry, done).IsError());
            if (done)
                break;
            // The name is copied into a std::string through c_str, so the set owns its text after
            // the entry is reused.
            names.insert(entry.name.c_str());
        }
        return names;
    }

    kwtest::TempFolder m_temp;
};

TEST(CJyDirectoryWildcard, Table)
{
    // One row per call: the name, the pattern, whether case counts, and the expected outcome.
    struct Case {
        const char* name;
        const char* pattern;
        bool caseSensitive;
        bool matches;
    } cases[] = {
        {"ab", "a*b", true, true},      {"axxb", "a*b", true, true},  {"a", "a*b", true, false},
        {"", "?", true, false},         {"x", "?", true, true},       {"x.log", "*.LOG", false, true},
        {"x.log", "*.LOG", true, false}, {"abc", "a**", true, true},  {"anything", "", true, false},
        {"a[b]", "a[b]", true, true},   {"ab", "a[b]", true, false},
    };
    // Traced rows: "a*b" takes "ab" because * may match nothing, and "axxb" because it may match
    // several characters, but not "a", where the final b is missing. "?" needs exactly one
    // character, so "" fails. "a**" behaves as "a*". Brackets are plain characters, so "a[b]"
    // matches only itself. An empty pattern matches nothing.
    for (const Case& c : cases)
        EXPECT_EQ(CJyDirectory::MatchWildcard(c.name, c.pattern, c.caseSensitive), c.matches)
            << c.name << " vs " << c.pattern;
    // A null pattern gives a false result rather than a failure.
    EXPECT_FALSE(CJyDirectory::MatchWildcard("a", nullptr, true));
}

TEST_F(CJyDirectoryTest, ReaderFiltersByWildcard)
{
    // A dot-file, two names differing only in case, and a sub-folder. "*" must list all four, so
    // hidden names and folders are not filtered out, and "." and ".." are not returned.
    File(".hidden");
    File("a.log");
    File("B.LOG");
    Folder("sub");
    EXPECT_THAT(Entries(m_temp.path(), "*", true), UnorderedElementsAre(".hidden", "a.log", "B.LOG", "sub"));
    // Case-insensitive matching lets "*.log" take "B.LOG" too.
    EXPECT_THAT(Entries(m_temp.path(), "*.log", false), UnorderedElementsAre("a.log", "B.LOG"));
    // An empty or null wildcard opens without error and yields no entries, matching
    // MatchWildcard's false for those patterns.
    EXPECT_TRUE(Entries(m_temp.path(), "", true).empty());
    EXPECT_TRUE(Entries(m_temp.path(), nullptr, true).empty());

    CJyDirectory reader;
    SJyDirEntry entry;
    // done starts true so the test can see GetEntry reset it. A reader that was never opened
    // reports Win32 6 and done false, not an end of listing.
    bool done = true;
    EXPECT_TRUE(FXErrorUtil::IsWin32(reader.GetEntry(&entry, done), 6));
    EXPECT_FALSE(done);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(reader.Open(Path("missing").c_str(), "*", true), ENOENT));
    // Close after a failed Open is still not an error.
    EXPECT_FALSE(reader.Close().IsError());
}

TEST_F(CJyDirectoryTest, CreateChains)
{
    kwtest::CurrentFolderGuard guard;
    // chdir makes the relative "a/b/c" land inside the temp folder.
    ASSERT_EQ(chdir(m_temp.path().c_str()), 0);
    EXPECT_FALSE(CJyDirectory::Create("a/b/c", true).IsError());
    EXPECT_TRUE(PathExists(Path("a/b/c")));
    // A doubled separator inside the path is tolerated.
    EXPECT_FALSE(CJyDirectory::Create(Path("x//y/z").c_str(), true).IsError());
    EXPECT_TRUE(PathExists(Path("x/y/z")));
    // Non-recursive creation succeeds when only the last component is new.
    EXPECT_FALSE(CJyDirectory::Create(Path("single").c_str(), false).IsError());
    EXPECT_TRUE(PathExists(Path("single")));
    // A folder that exists, also through a link, is no error; a file at the name is.
    ASSERT_EQ(symlink(Path("single").c_str(), Path("linked").c_str()), 0);
    File("plain");
    // Both modes must agree. An existing folder, or a link to one, passes; a regular file at the
    // name fails with Win32 183 and a message naming the path.
    for (bool recursive : {false, true}) {
        SCOPED_TRACE(recursive ? "recursive" : "single");
        EXPECT_FALSE(CJyDirectory::Create(Path("single").c_str(), recursive).IsError());
        EXPECT_FALSE(CJyDirectory::Create(Path("linked").c_str(), recursive).IsError());
        CJyError exists = CJyDirectory::Create(Path("plain").c_str(), recursive);
        EXPECT_TRUE(FXErrorUtil::IsWin32(exists, 183)) << exists.AsString();
        EXPECT_THAT(exists.AsString(), HasSubstr("[" + Path("plain") + "] already exists and is not a folder"));
    }
    // The root, even spelt "//", counts as an existing folder in either mode.
    EXPECT_FALSE(CJyDirectory::Create("/", true).IsError());
    EXPECT_FALSE(CJyDirectory::Create("//", false).IsError());

    // Non-recursive creation does not make the missing parent "no", so mkdir's ENOENT comes back.
    // Recursive creation through the regular file "plain" stops with ENOTDIR.
    CJyError err = CJyDirectory::Create(Path("no/parent").c_str(), false);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, ENOENT));
    err = CJyDirectory::Create(Path("plain/below").c_str(), true);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, ENOTDIR));

    // The literal "\\\\" is two backslashes, and the code treats it as empty, like "". A null
    // pointer gets its own text. All three are Win32 87.
    const struct {
        const char* folder;
        const char* text;
    } bad[] = {{nullptr, "Folder is NULL"}, {"", "Folder is empty"}, {"\\\\", "Folder is empty"}};
    for (const auto& b : bad) {
        err = CJyDirectory::Create(b.folder, true);
        EXPECT_TRUE(FXErrorUtil::IsWin32(err, 87));
        EXPECT_THAT(err.AsString(), HasSubstr(b.text));
    }
}

TEST_F(CJyDirectoryTest, RemoveWithFlags)
{
    Folder("r");
    Folder("r/sub");
    File("r/sub/f");
    Folder("outside");
    File("outside/keep");
    // r/link points at a sibling folder holding a file. That file must survive the recursive
    // removal, so the link itself is removed, not followed.
    ASSERT_EQ(symlink(Path("outside").c_str(), Path("r/link").c_str()), 0);

    // Flags 0 on a folder that still has content fail with the system's ENOTEMPTY, and the message
    // names the folder as Folder=[...].
    CJyError err = CJyDirectory::Remove(Path("r").c_str(), 0);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, ENOTEMPTY));
    EXPECT_THAT(err.AsString(), HasSubstr("Folder=[" + Path("r") + "]"));
    // The second attempt alone, recursive.
    EXPECT_FALSE(CJyDirectory::Remove(Path("r").c_str(), 0x2 | 0x4).IsError());
    EXPECT_FALSE(PathExists(Path("r")));
    EXPECT_TRUE(PathExists(Path("outside/keep")));

    Folder("r2");
    File("r2/f");
    // The two-bool overload removes the non-empty folder. Called again on the folder that is gone,
    // it passes ENOENT back with the same Folder=[...] text.
    EXPECT_FALSE(CJyDirectory::Remove(Path("r2").c_str(), true, true).IsError());
    EXPECT_FALSE(PathExists(Path("r2")));
    err = CJyDirectory::Remove(Path("r2").c_str(), false, true);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, ENOENT));
    EXPECT_THAT(err.AsString(), HasSubstr("Folder=[" + Path("r2") + "]"));
    // A null or empty folder is refused as Win32 87 by both overloads.
    EXPECT_TRUE(FXErrorUtil::IsWin32(CJyDirectory::Remove(nullptr, true, true), 87));
    EXPECT_TRUE(FXErrorUtil::IsWin32(CJyDirectory::Remove("", 0x4), 87));
}

TEST_F(CJyDirectoryTest, IsEmptyAndSpaceUsage)
{
    Folder("e");
    bool empty = false;
    // The error-returning overload answers through its out-parameter; the bool overload folds
    // everything into one answer.
    EXPECT_FALSE(CJyDirectory::IsEmpty(Path("e").c_str(), empty).IsError());
    EXPECT_TRUE(empty);
    EXPECT_TRUE(CJyDirectory::IsEmpty(Path("e").c_str()));
    // A dot-file counts as content.
    File("e/.x");
    EXPECT_FALSE(CJyDirectory::IsEmpty(Path("e").c_str()));
    // For a missing folder the error overload gives ENOENT while the bool overload answers false,
    // so a false from it does not prove the folder exists.
    EXPECT_TRUE(FXErrorUtil::IsErrNo(CJyDirectory::IsEmpty(Path("missing").c_str(), empty), ENOENT));
    EXPECT_FALSE(CJyDirectory::IsEmpty(Path("missing").c_str()));

    unsigned long long total = 0;
    unsigned long long available = 0;
    // Only loose bounds are checked, since the numbers depend on the disk: a non-zero total and an
    // available amount not above it.
    ASSERT_FALSE(CJyDirectory::GetSpaceUsage(m_temp.path().c_str(), &total, &available).IsError());
    EXPECT_GT(total, 0u);
    EXPECT_LE(available, total);
    // Both out-pointers may be null. A missing path still fails with ENOENT even when only total
    // is asked for.
    EXPECT_FALSE(CJyDirectory::GetSpaceUsage(m_temp.path().c_str(), nullptr, nullptr).IsError());
    EXPECT_TRUE(FXErrorUtil::IsErrNo(CJyDirectory::GetSpaceUsage(Path("missing").c_str(), &total, nullptr), ENOENT));
}

TEST_F(CJyDirectoryTest, CopyTrees)
{
    Folder("src");
    Folder("src/sub");
    Folder("src/skip.d");
    File("src/a.txt", "alpha");
    File("src/b.bin");
    File("src/sub/c.txt", "gamma");
    // src/sub/loop points back at src, so a recursive copy that followed it would never end.
    ASSERT_EQ(symlink(Path("src").c_str(), Path("src/sub/loop").c_str()), 0);
    Folder("dst");

    // Non-recursive with "*.txt": only a.txt is copied. b.bin fails the pattern, and sub is
    // neither entered nor made.
    ASSERT_FALSE(CJyDirectory::Copy(Path("src").c_str(), Path("dst").c_str(), false, "*.txt", true).IsError());
    EXPECT_TRUE(PathExists(Path("dst/a.txt")));
    EXPECT_FALSE(PathExists(Path("dst/b.bin")));
    EXPECT_FALSE(PathExists(Path("dst/sub")));

    // The wildcard also filters folders; the link back to the source is not entered again.
    ASSERT_FALSE(CJyDirectory::Copy(Path("src").c_str(), Path("dst").c_str(), true, "*", true).IsError());
    // The second copy runs into a dst that already holds a.txt from the first, and still succeeds.
    std::ifstream copied(Path("dst/sub/c.txt"));
    std::string text;
    copied >> text;
    EXPECT_EQ(text, "gamma");
    // skip.d is an empty folder and is still created, so folders are made even when they hold
    // nothing to copy.
    EXPECT_TRUE(PathExists(Path("dst/skip.d")));
    EXPECT_FALSE(PathExists(Path("dst/sub/loop")));

    // With both paths missing, the destination is reported as Win32 87. Only when dst exists does
    // a missing source come back as ENOENT, so the destination is checked first.
    CJyError err = CJyDirectory::Copy(Path("missing").c_str(), Path("nowhere").c_str(), true, "*", true);
    EXPECT_TRUE(FXErrorUtil::IsWin32(err, 87));
    EXPECT_THAT(err.AsString(), HasSubstr("pDstDir [" + Path("nowhere") + "] does not exists"));
    // The empty or null check comes before any existence check, since "x" does not exist in either
    // call.
    EXPECT_THAT(CJyDirectory::Copy("", "x", true, "*", true).AsString(), HasSubstr("pSrcDir cannot be NULL OR empty"));
    EXPECT_THAT(CJyDirectory::Copy("x", nullptr, true, "*", true).AsString(),
                HasSubstr("pDstDir cannot be NULL OR empty"));
    EXPECT_TRUE(
        FXErrorUtil::IsErrNo(CJyDirectory::Copy(Path("missing").c_str(), Path("dst").c_str(), true, "*", true), ENOENT));
}

// A destination inside the source (or the source itself) is refused before anything is copied,
// however it is spelt; without recursion only the source itself is refused, since its files
// would be truncated by their own copies.
TEST_F(CJyDirectoryTest, CopyIntoItsOwnSourceIsRefused)
{
    Folder("src");
    Folder("src/sub");
    Folder("src/sub/in");
    File("src/a.txt", "alpha");
    // to-sub is a link to src/sub, so a destination spelt through it still lies inside src.
    ASSERT_EQ(symlink(Path("src/sub").c_str(), Path("to-sub").c_str()), 0);
    // Each spelling reaches src or a folder below it. "src/sub/../sub" gets there by a parent step
    // and "to-sub" through the link. "to-sub/.." resolves .. from the link's target, src/sub,
    // giving src itself, which is refused even without recursion.
    const struct {
        std::string destination;
        bool recursive;
    } refused[] = {
        {Path("src/sub/in"), true},  {Path("to-sub"), true}, {Path("src/sub/../sub"), true},
        {Path("src"), true},         {Path("src"), false},   {Path("to-sub/.."), false},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.destination);
        CJyError err = CJyDirectory::Copy(Path("src").c_str(), r.destination.c_str(), r.recursive, "*", true);
        EXPECT_TRUE(FXErrorUtil::IsWin32(err, 87)) << err.AsString();
        EXPECT_THAT(err.AsString(),
                    HasSubstr("pDstDir [" + r.destination + "] is inside pSrcDir [" + Path("src") + "]"));
        // After every refusal nothing has been written: in stays empty and sub holds only in, so
        // the check runs before any copying.
        EXPECT_THAT(Entries(Path("src/sub/in"), "*", true), ElementsAre());
        EXPECT_THAT(Entries(Path("src/sub"), "*", true), ElementsAre("in"));
    }
    // a.txt keeps its text, so no copy truncated it onto itself.
    std::ifstream kept(Path("src/a.txt"));
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "alpha");

    // Without recursion a sub-folder takes the files and nothing else.
    ASSERT_FALSE(CJyDirectory::Copy(Path("src").c_str(), Path("src/sub/in").c_str(), false, "*", true).IsError());
    // The same in folder is accepted without recursion and receives a.txt but not the sub folder
    // that contains it.
    EXPECT_THAT(Entries(Path("src/sub/in"), "*", true), ElementsAre("a.txt"));
}

// A link in the source that leads into the destination is not copied: the copy would otherwise
// enter the folders it has just made, and so on without end.
TEST_F(CJyDirectoryTest, CopyDoesNotFollowALinkIntoItsDestination)
{
    Folder("src");
    Folder("src/sub");
    File("src/sub/f", "phi");
    Folder("dst");
    // src/out leads to dst itself.
    ASSERT_EQ(symlink(Path("dst").c_str(), Path("src/out").c_str()), 0);
    ASSERT_FALSE(CJyDirectory::Copy(Path("src").c_str(), Path("dst").c_str(), true, "*", true).IsError());
    // dst gets sub but no out, neither as a link nor as a folder.
    EXPECT_THAT(Entries(Path("dst"), "*", true), UnorderedElementsAre("sub"));
    EXPECT_THAT(Entries(Path("dst/sub"), "*", true), ElementsAre("f"));
}

// One callback call as Record saw it: the folder being listed, the entry's name, and whether the
// callback was told it is a folder.
struct Visit {
    std::string folder;
    std::string name;
    bool isDirectory;
};

// Walk callback that appends every call to the vector passed as context and lets the walk
// continue.
CJyError Record(const char* folder, const char* name, bool isDirectory, void* context)
{
    static_cast<std::vector<Visit>*>(context)->push_back({folder, name, isDirectory});
    return CJyError::Success();
}

// Fails on the entry named b with Win32 1223 before recording it, so b itself is never recorded
// and that error is what Walk must hand back.
CJyError FailAtB(const char* folder, const char* name, bool isDirectory, void* context)
{
    if (std::string(name) == "b")
        return FXErrorUtil::ErrorWin32(FXLOC, 1223, "stop at b");
    return Record(folder, name, isDirectory, context);
}

TEST_F(CJyDirectoryTest, WalkDepthAndOrder)
{
    Folder("w");
    Folder("w/a");
    Folder("w/a/b");
    File("w/a/b/f");
    File("w/top");
    // w/a/up links back to w; a walk that followed it would revisit w without end.
    ASSERT_EQ(symlink(Path("w").c_str(), Path("w/a/up").c_str()), 0);

    std::vector<Visit> visits;
    // Depth 0 lists only w's own entries. A set is used because their order is not fixed.
    ASSERT_FALSE(CJyDirectory::Walk(Path("w").c_str(), &visits, 0, true, Record).IsError());
    std::set<std::string> names;
    for (const Visit& v : visits)
        names.insert(v.name);
    EXPECT_THAT(names, UnorderedElementsAre("a", "top"));

    // Depth-first without limit: each folder after its content; the link back up is reported but
    // not entered again.
    visits.clear();
    ASSERT_FALSE(CJyDirectory::Walk(Path("w").c_str(), &visits, -1, true, Record).IsError());
    std::vector<std::string> order;
    for (const Visit& v : visits)
        order.push_back(v.folder + "|" + v.name);
    // Index of an item in the call order; an absent item gets order.size().
    auto position = [&](const std::string& item) {
        return std::find(order.begin(), order.end(), item) - order.begin();
    };
    // Five calls in all: a and top in w, b and up in w/a, and f in w/a/b. Nothing under up is
    // visited.
    ASSERT_EQ(order.size(), 5u);
    EXPECT_LT(position(Path("w/a/b") + "|f"), position(Path("w/a") + "|b"));
    EXPECT_LT(position(Path("w/a") + "|b"), position(Path("w") + "|a"));
    EXPECT_LT(position(Path("w/a") + "|up"), position(Path("w") + "|a"));

    // Breadth-first, one level down.
    visits.clear();
    // Depth 1 with the flag false reaches w/a's entries but not f two levels down. up is reported
    // as a folder although it is a link.
    ASSERT_FALSE(CJyDirectory::Walk(Path("w").c_str(), &visits, 1, false, Record).IsError());
    order.clear();
    for (const Visit& v : visits)
        order.push_back(v.folder + "|" + v.name + (v.isDirectory ? "/" : ""));
    EXPECT_THAT(order, UnorderedElementsAre(Path("w") + "|a/", Path("w") + "|top", Path("w/a") + "|b/",
                                            Path("w/a") + "|up/"));
    EXPECT_EQ(order.size(), 4u);

    visits.clear();
    // The callback's error comes back with its code and text, and the chain gains a Walk location.
    CJyError err = CJyDirectory::Walk(Path("w").c_str(), &visits, -1, false, FailAtB);
    EXPECT_TRUE(FXErrorUtil::IsWin32(err, 1223));
    EXPECT_THAT(err.AsString(), HasSubstr("stop at b"));
    EXPECT_THAT(err.AsString(), HasSubstr("Walk"));

    // A null folder is Win32 87 and a missing one is ENOENT. Record is not called here, since it
    // would dereference the null context.
    EXPECT_TRUE(FXErrorUtil::IsWin32(CJyDirectory::Walk(nullptr, nullptr, 0, true, Record), 87));
    EXPECT_TRUE(FXErrorUtil::IsErrNo(CJyDirectory::Walk(Path("missing").c_str(), nullptr, 0, true, Record), ENOENT));
}

}  // namespace c_jy_directory_test
