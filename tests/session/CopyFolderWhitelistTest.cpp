/*
 * Tests the copy-folder whitelist: building entries from configured folders, a rebuild limited in
 * rate, separators collapsed and links resolved, matching by client pair, and pushes by the
 * management server with expiry and cleanup. Helpers build entries with one folder set per
 * element, copy the shared list under its read lock, and flatten the folders of an entry in set
 * order. The fixture clears the whitelist state before and after each test and sets the platform
 * type. Its Allowed helper checks a destination against a list the caller gives. Push tests call
 * addToCopyFolderWhitelist either on a session marked attached by hand or on sessions accepted
 * over loopback.
 */
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/CapturingDebugLog.h"
#include "session/LogTexts.h"
#include "common/TempFolder.h"
#include "foundation/MangleHostName.h"
#include "certs/KwClntCert.h"
#include "session/KwCopyFolderWhitelist.h"
#include "session/SessionFixture.h"

namespace copy_folder_whitelist_test {

using NNSession::kwsClientFolders;
using NNSession::kwsFolderWhitelist;
using Paths = std::vector<std::string>;

// An entry with one folder set per element of sets, each with the expiry given (0: permanent).
kwsClientFolders Entry(const std::string& src, const std::string& dst, const std::vector<Paths>& sets,
                       uint32_t expiry = 0)
{
    // Every set gets the same expiry. An empty sets vector gives an entry with no folder sets,
    // which a push refuses.
    kwsClientFolders entry;
    entry.set_srcClient(src);
    entry.set_dstClient(dst);
    for (const Paths& paths : sets) {
        kwsFolderWhitelist set;
        set.set_folderPaths(paths);
        set.set_expiry(expiry);
        entry.add_folders(set);
    }
    return entry;
}

std::vector<kwsClientFolders> Snapshot()
{
    // The copy is taken between readLock and readUnlock, so later checks compare a stable vector
    // while other code may replace the shared list.
    CKwNetwork::whitelist_rw.readLock(&CKwNetwork::whitelist_rw);
    std::vector<kwsClientFolders> copy = CKwNetwork::copyFolderWhitelist;
    CKwNetwork::whitelist_rw.readUnlock(&CKwNetwork::whitelist_rw);
    return copy;
}

const kwsClientFolders* Find(const std::vector<kwsClientFolders>& entries, const std::string& src,
                             const std::string& dst)
{
    // The names are compared exactly, case included, and the first match wins. The pointer refers
    // into entries and is only valid while that vector exists.
    for (const kwsClientFolders& entry : entries)
        if (entry.get_srcClient() == src && entry.get_dstClient() == dst)
            return &entry;
    return nullptr;
}

// The folders of every set of an entry, in order.
Paths Folders(const kwsClientFolders& entry)
{
    Paths all;
    for (const NNMessageBase& set : *entry.get_folders()) {
        // The paths of each set are appended in set order, so sets that repeat a folder would show
        // it more than once.
        const Paths paths = kwsFolderWhitelist::folderPaths(set);
        all.insert(all.end(), paths.begin(), paths.end());
    }
    return all;
}

bool Has(const Paths& paths, const std::string& path)
{
    return std::find(paths.begin(), paths.end(), path) != paths.end();
}

class CopyFolderWhitelistTest : public kwtest::SessionFixture {
protected:
    void SetUp() override
    {
        kwtest::SessionFixture::SetUp();
        // Clearing on both sides keeps the process-wide whitelist, and its refresh time, from
        // carrying over between tests.
        KwCopyFolderWhitelist_ResetForTest();
        // The temporary folder is resolved to its canonical form, so expected paths match folders
        // and destinations that are compared after links are resolved.
        m_root = std::filesystem::canonical(m_folder.path()).string();
        // The client folders are read only on a machine with the storage-host and client roles.
        SetNumber("Base", "nPLATTYPE", 6);
    }
    void TearDown() override
    {
        KwCopyFolderWhitelist_ResetForTest();
        kwtest::SessionFixture::TearDown();
    }

    static std::vector<std::string> Texts(CapturingDebugLog& log, int level) { return kwtest::LogTexts(log, level); }
    static int Count(const std::vector<std::string>& texts, const std::string& text)
    {
        return static_cast<int>(std::count(texts.begin(), texts.end(), text));
    }
    void MakeFolder(const std::string& relative) { std::filesystem::create_directories(m_root + "/" + relative); }
    void MakeLink(const std::string& target, const std::string& relative)
    {
        std::filesystem::create_symlink(target, m_root + "/" + relative);
    }
    // The list is taken by value and passed by address, so a validation cannot change the caller's
    // list. An error is reported by EXPECT and the flag is still returned.
    bool Allowed(const std::string& path, std::vector<kwsClientFolders> list)
    {
        bool allowed = true;
        CJyError error = ValidateDestinationPath(path.c_str(), "src", "dst", &list, allowed);
        EXPECT_FALSE(error.IsError()) << error.AsString();
        return allowed;
    }

    kwtest::TempFolder m_folder;
    std::string m_root;
};

TEST_F(CopyFolderWhitelistTest, RefreshBuildsOneEntryPerClientAndOneForTheInstance)
{
    SetString("Machines\\c1", "dFSINDEXCACHE", "/kwwl/idx1");
    SetString("Machines\\c1", "sLOCALINDEXCACHEPATH", "/kwwl/local1/");
    SetString("Machines\\c1", "dJOBRESULTSDIR", "/kwwl/jr1");
    SetString("Machines\\c1", "INDEXLOGSCACHE", "/kwwl/logs1");
    SetString("Machines\\c2", "dFSINDEXCACHE", "/kwwl/idx2");
    SetString("Machines\\c2", "sLOCALINDEXCACHEPATH", "/kwwl/local2");
    SetNumber("Machines\\c2", "bLOCALINDEXCACHEDISABLED", 1);
    SetString("Kwd", "sWhiteListedPaths", " /kwwl/in , /kwwl/out/ ,,");
    SetString("Cloud", "nXMLPATH", "/kwwl/x\\");
    SetString("Stowhand", "sBStortagingLoc", "/kwwl/x//");
    SetString("Base", "dORVANTAHOME", "/kwwl/home");
    SetString("Base", "dORVANTATEMPDIR", "/kwwl/temp");
    SetString("EventManager", "dEVLOGDIR", "/kwwl/evlog");

    std::vector<kwsClientFolders> out;
    ASSERT_FALSE(CKwNetwork::GetClientWhiteListPaths(nullptr, nullptr, out).IsError());
    // Three entries: one per machine, with an empty source and the machine as destination, and one
    // for the instance with both names empty.
    EXPECT_EQ(out.size(), 3u);
    const std::vector<kwsClientFolders> entries = Snapshot();
    ASSERT_EQ(entries.size(), 3u);

    const kwsClientFolders* c1 = Find(entries, "", "c1");
    ASSERT_NE(c1, nullptr);
    ASSERT_EQ(c1->get_folders()->size(), 1u);
    EXPECT_EQ(kwsFolderWhitelist::expiry(c1->get_folders()->front()), 0u);
    // The folders come out sorted, each ending in exactly one '/'. The trailing slash already on
    // local1 is not doubled.
    EXPECT_EQ(Folders(*c1), (Paths{"/kwwl/idx1/", "/kwwl/jr1/", "/kwwl/local1/", "/kwwl/logs1/"}));
    const kwsClientFolders* c2 = Find(entries, "", "c2");
    ASSERT_NE(c2, nullptr);
    // No index logs cache of its own: the index cache stands in, once.
    EXPECT_EQ(Folders(*c2), (Paths{"/kwwl/idx2/"})) << "a disabled local index cache adds nothing";

    const kwsClientFolders* instance = Find(entries, "", "");
    ASSERT_NE(instance, nullptr);
    // The instance entry trims the items of sWhiteListedPaths and drops empty ones. It collapses a
    // trailing backslash and a doubled slash, so nXMLPATH and sBStortagingLoc both give a single
    // "/kwwl/x/". It adds fixed subfolders of dORVANTAHOME and "/tmp/", then sorts the list.
    EXPECT_EQ(Folders(*instance), (Paths{"/kwwl/evlog/", "/kwwl/home/KWAnalytics/DataCube/data/",
                                         "/kwwl/home/KWCIEngine/KwPreviewHome/CAcache/",
                                         "/kwwl/home/Reports/NexservSurvey/", "/kwwl/home/SoftwareCache/",
                                         "/kwwl/home/WebConsole/survey/public/", "/kwwl/in/", "/kwwl/out/",
                                         "/kwwl/temp/", "/kwwl/x/", "/tmp/"}));
}

// Two validations within 600 seconds rebuild once; a changed value counts from the first
// refresh 600 seconds after the last one.
TEST_F(CopyFolderWhitelistTest, RefreshRunsAtMostOncePer600Seconds)
{
    CapturingDebugLog log(5);
    SetString("Kwd", "sWhiteListedPaths", "/kwwl/in");
    bool allowed = false;
    // No list is passed, so the validation uses the shared whitelist, and this first call builds
    // it.
    ASSERT_FALSE(ValidateDestinationPath("/kwwl/in/a", "src", "dst", nullptr, allowed).IsError());
    EXPECT_TRUE(allowed);
    SetString("Kwd", "sWhiteListedPaths", "/kwwl/new");
    // At 599 seconds the old list is still used, so the new folder is refused and only one refresh
    // has been logged.
    Advance(599);
    ASSERT_FALSE(ValidateDestinationPath("/kwwl/new/a", "src", "dst", nullptr, allowed).IsError());
    EXPECT_FALSE(allowed);
    EXPECT_EQ(Count(Texts(log, 5), "Refreshing folder whitelist paths"), 1);
    // At 600 seconds a second refresh runs, and it picks up the new value.
    Advance(1);
    ASSERT_FALSE(ValidateDestinationPath("/kwwl/new/a", "src", "dst", nullptr, allowed).IsError());
    EXPECT_TRUE(allowed);
    EXPECT_FALSE(Has(Folders(*Find(Snapshot(), "", "")), "/kwwl/in/")) << "the old entries are replaced";
    EXPECT_EQ(Count(Texts(log, 5), "Refreshing folder whitelist paths"), 2);
    // The destination is logged with a trailing slash and compared against each stored folder.
    EXPECT_EQ(Count(Texts(log, 5), "Checking /kwwl/new/a/ with /kwwl/new/"), 1);
}

// A linked folder is stored as given and as resolved; an existing destination is compared as
// resolved.
TEST_F(CopyFolderWhitelistTest, LinkedFoldersAreStoredBothWaysAndDestinationsCompareResolved)
{
    MakeFolder("srv/real/sub");
    MakeFolder("opt");
    // opt/link points at srv/real, so the folder in the setting is a link.
    MakeLink(m_root + "/srv/real", "opt/link");
    SetString("Kwd", "sWhiteListedPaths", m_root + "/opt/link");
    std::vector<kwsClientFolders> out;
    ASSERT_FALSE(CKwNetwork::GetClientWhiteListPaths("src", "dst", out).IsError());
    // Both the form as written and the resolved form end up in the instance entry.
    const Paths stored = Folders(*Find(out, "", ""));
    EXPECT_TRUE(Has(stored, m_root + "/opt/link/"));
    EXPECT_TRUE(Has(stored, m_root + "/srv/real/"));

    const std::string destination = m_root + "/opt/link/sub";
    // The existing destination resolves to srv/real/sub, so only a list holding the resolved
    // folder allows it. The link form alone does not.
    EXPECT_TRUE(Allowed(destination, {Entry("", "", {{m_root + "/srv/real/"}})}));
    EXPECT_FALSE(Allowed(destination, {Entry("", "", {{m_root + "/opt/link/"}})}));
}

TEST_F(CopyFolderWhitelistTest, DestinationsAreComparedAsFoldersByteForByte)
{
    // The cases show that separators are collapsed (doubled slashes, backslashes, "."). A folder
    // matches only at a separator, so "/kwwl/data/ab" fails. Case counts, and a parent of the
    // folder is not allowed.
    const std::vector<kwsClientFolders> list{Entry("", "", {{"/kwwl/data/a/"}})};
    const struct {
        const char* path;
        bool allowed;
    } cases[] = {
        {"/kwwl/data/a", true},       {"/kwwl/data/a/", true},  {"/kwwl/data/a//", true},
        {"/kwwl/data/a\\\\", true},   {"/kwwl/data/a/b", true}, {"/kwwl/data/ab", false},
        {"/DATA/a", false},           {"/KWWL/data/a", false},  {"/kwwl/data", false},
        {"/kwwl/data/a/./b", true},   {"/kwwl//data/a/b", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Allowed(c.path, list), c.allowed) << c.path;

    bool allowed = true;
    // A null destination gives error 87 and sets the flag to false even though it started true.
    CJyError error = ValidateDestinationPath(nullptr, "src", "dst", nullptr, allowed);
    EXPECT_EQ(FXErrorUtil::GetWin32(error), 87u);
    EXPECT_FALSE(allowed);
}

// A destination that does not exist yet is placed where the file system would put it: ".."
// cannot climb out of an allowed folder, and a link on the way is followed.
TEST_F(CopyFolderWhitelistTest, MissingDestinationsCannotLeaveTheAllowedFolders)
{
    MakeFolder("in");
    MakeFolder("out/deep");
    // in/link points out of the allowed folder, and in/dangling points at a folder that does not
    // exist.
    MakeLink(m_root + "/out/deep", "in/link");
    MakeLink(m_root + "/nowhere", "in/dangling");
    // Only "in" is allowed. For a missing destination, ".." is applied after any link in front of
    // it is followed, so in/link/../new lands in out, not in in. A dangling link is refused, and a
    // path not under in, whose folders do not exist, is refused too.
    const std::vector<kwsClientFolders> list{Entry("", "", {{m_root + "/in/"}})};
    const struct {
        std::string path;
        bool allowed;
    } cases[] = {
        {m_root + "/in/new/x", true},
        {m_root + "/in/./sub/../new", true},
        {m_root + "/in/../out/new", false},
        {m_root + "/in/new/../../out/x", false},
        {m_root + "/in/../../../../..//" + m_root + "/out/x", false},
        {m_root + "/in/link/new", false},
        {m_root + "/in/link/../new", false},
        {m_root + "/in/dangling/x", false},
        {"/kwwl/data/a/../elsewhere/x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Allowed(c.path, list), c.allowed) << c.path;
    // Without links, ".." that climbs above the allowed folder is refused, while one that stays
    // below it is allowed.
    EXPECT_FALSE(Allowed("/kwwl/data/a/../b/x", {Entry("", "", {{"/kwwl/data/a/"}})}));
    EXPECT_TRUE(Allowed("/kwwl/data/a/b/../c", {Entry("", "", {{"/kwwl/data/a/"}})}));
}

// Entries as pushed ones (a refresh replaces only permanent ones).
TEST_F(CopyFolderWhitelistTest, EntriesMatchTheirClientPairIgnoringCase)
{
    // An expiry 1000 seconds ahead makes these pushed, not permanent, entries, so the refresh run
    // by GetClientWhiteListPaths keeps them.
    const uint32_t later = static_cast<uint32_t>(kwtest::SessionClockValue() + 1000);
    KwWriteLock lock(&CKwNetwork::whitelist_rw);
    CKwNetwork::copyFolderWhitelist = {Entry("c1", "c2", {{"/kwwl/pair/"}}, later),
                                       Entry("", "c2", {{"/kwwl/dst/"}}, later), Entry("c1", "", {{"/kwwl/src/"}}, later)};
    // The write lock is released here, before GetClientWhiteListPaths takes the lock itself.
    lock.reset(nullptr);

    const struct {
        const char* src;
        const char* dst;
        Paths folders;
    } cases[] = {
        {"C1", "C2", {"/kwwl/pair/", "/kwwl/dst/", "/kwwl/src/"}},
        {"c9", "c2", {"/kwwl/dst/"}},
        // A null destination matches every destination.
        {"c1", nullptr, {"/kwwl/pair/", "/kwwl/dst/", "/kwwl/src/"}},
        {"c1", "c9", {"/kwwl/src/"}},
        // A null source matches only entries that name none.
        {nullptr, "c2", {"/kwwl/dst/"}},
        {nullptr, nullptr, {"/kwwl/dst/"}},
    };
    for (const auto& c : cases) {
        // out starts with a marker entry to show that results are appended and out is not cleared.
        std::vector<kwsClientFolders> out{Entry("kept", "kept", {})};
        ASSERT_FALSE(CKwNetwork::GetClientWhiteListPaths(c.src, c.dst, out).IsError());
        ASSERT_GE(out.size(), 1u);
        EXPECT_EQ(out.front().get_srcClient(), "kept") << "out is not cleared";
        Paths found;
        // Index 0 is the marker. Entries with both names empty are the instance entry added by the
        // refresh and are skipped. An entry with an empty source or destination matches any name
        // on that side, so ("c9", "c2") finds only the destination entry.
        for (size_t i = 1; i < out.size(); ++i)
            if (!out[i].get_srcClient().empty() || !out[i].get_dstClient().empty()) {
                const Paths folders = Folders(out[i]);
                found.insert(found.end(), folders.begin(), folders.end());
            }
        EXPECT_EQ(found, c.folders) << (c.src ? c.src : "(null)") << " " << (c.dst ? c.dst : "(null)");
    }
}

TEST(CopyFolderWhitelistLogging, ItemsAreJoinedEachWithASemicolon)
{
    // Each item is followed by a semicolon, and an empty vector gives an empty string.
    EXPECT_EQ(GetConsolidatedVectorStringForLogging({}), "");
    EXPECT_EQ(GetConsolidatedVectorStringForLogging({"/a/"}), "/a/;");
    EXPECT_EQ(GetConsolidatedVectorStringForLogging({"/a/", "/b/"}), "/a/;/b/;");
}

// ---- Folders pushed by the management server.

class WhitelistPushTest : public CopyFolderWhitelistTest {
protected:
    void SetUp() override
    {
        CopyFolderWhitelistTest::SetUp();
        // The peer is named as the configured management server and is marked attached, which is
        // what a push needs in this fixture.
        SetString("NexServe", "sNSCLIENTNAME", "nsclient");
        m_session.reset(new CKwNetwork);
        m_session->m_negotiatedVersion = 4097;
        m_session->m_remoteClientName = "nsclient";
        m_session->m_state = CKwNetwork::ATTACHED;
    }
    void TearDown() override
    {
        m_session.reset();
        CopyFolderWhitelistTest::TearDown();
    }
    CJyError Push(const std::string& src, const std::string& dst, const std::vector<Paths>& sets)
    {
        kwsClientFolders folders = Entry(src, dst, sets);
        return m_session->addToCopyFolderWhitelist(&folders);
    }
    static std::string Text(const CJyError& error) { return error.AsString(); }

    std::unique_ptr<CKwNetwork> m_session;
};

TEST_F(WhitelistPushTest, OnlyTheAttachedManagementServerMayPush)
{
    // A first accepted push gives the count that every refused push must leave unchanged.
    ASSERT_FALSE(Push("c0", "c0", {{"/kwwl/first"}}).IsError());
    const size_t before = Snapshot().size();

    m_session->m_remoteClientName = "other";
    CJyError error = Push("c1", "c2", {{"/kwwl/p"}});
    // A peer with another name is refused with 774. The message names the connection from
    // GetConnectionStr.
    EXPECT_EQ(FXErrorUtil::GetWin32(error), 774u);
    const std::string refusal = "Peer (" + m_session->GetConnectionStr() + ") is not allowed to update the folder list";
    EXPECT_NE(Text(error).find(refusal), std::string::npos) << Text(error);

    // The claimed name is not enough before the peer has authenticated.
    m_session->m_remoteClientName = "nsclient";
    // With the right name, every state other than attached is refused the same way.
    for (int state : {CKwNetwork::INIT, CKwNetwork::AUTHENTICATING, CKwNetwork::CLOSED}) {
        m_session->m_state = state;
        error = Push("c1", "c2", {{"/kwwl/p"}});
        EXPECT_EQ(FXErrorUtil::GetWin32(error), 774u) << state;
        EXPECT_NE(Text(error).find("is not allowed to update the folder list"), std::string::npos) << state;
    }
    EXPECT_EQ(Snapshot().size(), before);
    EXPECT_EQ(Find(Snapshot(), "c1", "c2"), nullptr);
}

TEST_F(WhitelistPushTest, IncompletePushesAreRefused)
{
    ASSERT_FALSE(Push("c0", "c0", {{"/kwwl/first"}}).IsError());
    const size_t before = Snapshot().size();
    kwsClientFolders unset;
    unset.set_srcClient("c1");
    unset.set_dstClient("c2");
    namespace F = NNSession::fields::kwsClientFolders;
    // The folders list of this entry is set to a null object, which differs from an empty list.
    unset.setlistobject(F::folders_field, F::folders_slot, nullptr, F::kTagId, F::folders_id);
    // A missing source, a missing destination, no folder sets, a null pointer and a null folder
    // list are each refused as invalid input, and nothing is added.
    std::vector<CJyError> errors = {Push("", "c2", {{"/kwwl/p"}}), Push("c1", "", {{"/kwwl/p"}}),
                                    Push("c1", "c2", {}), m_session->addToCopyFolderWhitelist(nullptr),
                                    m_session->addToCopyFolderWhitelist(&unset)};
    for (const CJyError& error : errors) {
        EXPECT_EQ(FXErrorUtil::GetWin32(error), 774u);
        EXPECT_NE(Text(error).find("Invalid input whitelist"), std::string::npos) << Text(error);
    }
    EXPECT_EQ(Snapshot().size(), before);
}

TEST_F(WhitelistPushTest, APushJoinsTheEntryOfItsPairIgnoringCase)
{
    // The second push matches the first pair ignoring case. It joins that entry, which keeps the
    // spelling "C1", and adds a second set.
    ASSERT_FALSE(Push("C1", "c2", {{"/kwwl/one"}}).IsError());
    // "//" and "\\" both collapse to "/kwwl/two/", and the set stores it once.
    ASSERT_FALSE(Push("c1", "c2", {{"/kwwl/two//", "/kwwl/two\\"}}).IsError());
    const std::vector<kwsClientFolders> entries = Snapshot();
    EXPECT_EQ(Find(entries, "c1", "c2"), nullptr);
    const kwsClientFolders* entry = Find(entries, "C1", "c2");
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->get_folders()->size(), 2u);
    EXPECT_EQ(Folders(*entry), (Paths{"/kwwl/one/", "/kwwl/two/"}));
    const uint32_t expiry = kwsFolderWhitelist::expiry(entry->get_folders()->back());
    // By default the expiry is now plus 120 × 86400 = 10368000 seconds.
    EXPECT_EQ(expiry, static_cast<uint32_t>(kwtest::SessionClockValue() + 10368000)) << "120 days by default";

    bool allowed = false;
    // Validation matches the pair ignoring case too, and another source finds nothing.
    ASSERT_FALSE(ValidateDestinationPath("/kwwl/two/x", "c1", "C2", nullptr, allowed).IsError());
    EXPECT_TRUE(allowed);
    ASSERT_FALSE(ValidateDestinationPath("/kwwl/two/x", "c3", "c2", nullptr, allowed).IsError());
    EXPECT_FALSE(allowed);
}

// With a lifetime of 24 hours the pushed folders go at the first validation a day later; the
// permanent entries stay through every cleanup.
TEST_F(WhitelistPushTest, PushedFoldersExpireAndPermanentEntriesStay)
{
    SetString("Machines\\c1", "dFSINDEXCACHE", "/kwwl/idx1");
    // An interval of 24 hours gives an expiry of now plus 24 × 3600 = 86400.
    SetNumber("Session", "nCopyFolderWhitelistCleanInterval", 24);
    CapturingDebugLog log(2);
    ASSERT_FALSE(Push("c1", "c2", {{"/kwwl/p", "/kwwl/q"}}).IsError());
    EXPECT_EQ(Count(Texts(log, 0), "Session/nCopyFolderWhitelistCleanInterval set to 24"), 1);
    EXPECT_EQ(Count(Texts(log, 2), "Successfully updated whitelist path for Source : Destination pair :[c1 : c2]"), 1);
    const std::vector<kwsClientFolders> entries = Snapshot();
    const kwsClientFolders* pushed = Find(entries, "c1", "c2");
    ASSERT_NE(pushed, nullptr);
    EXPECT_EQ(kwsFolderWhitelist::expiry(pushed->get_folders()->front()),
              static_cast<uint32_t>(kwtest::SessionClockValue() + 86400));

    bool allowed = false;
    // One second before the expiry the folder is still allowed.
    Advance(86399);
    ASSERT_FALSE(ValidateDestinationPath("/kwwl/p/x", "c1", "c2", nullptr, allowed).IsError());
    EXPECT_TRUE(allowed);
    // At exactly the expiry, the cleanup run during validation removes the entry and logs its
    // paths, so the folder is refused.
    Advance(1);
    ASSERT_FALSE(ValidateDestinationPath("/kwwl/p/x", "c1", "c2", nullptr, allowed).IsError());
    EXPECT_FALSE(allowed);
    const std::vector<std::string> level0 = Texts(log, 0);
    EXPECT_EQ(Count(level0, "Clearing copy folder whitelist for Source : Destination pair : [c1 : c2]. Paths : "
                            "[/kwwl/p/;/kwwl/q/;]"),
              1);
    EXPECT_EQ(Count(Texts(log, 2), "Clearing entries for Source : Destination pair : [c1 : c2]"), 1);
    const std::vector<kwsClientFolders> left = Snapshot();
    EXPECT_EQ(Find(left, "c1", "c2"), nullptr);
    // The permanent machine entry and the instance entry survive the cleanup.
    ASSERT_NE(Find(left, "", "c1"), nullptr);
    ASSERT_NE(Find(left, "", ""), nullptr);

    // A cleanup that finds nothing to keep an eye on runs again at the next call, and still
    // leaves the permanent entries.
    ASSERT_FALSE(CKwNetwork::CleanupCopyFolderWhitelist().IsError());
    // The cleanup called directly also leaves the count unchanged.
    EXPECT_EQ(Snapshot().size(), left.size());
}

// The push over real connections: a client connects over loopback and our accepting side listens,
// accepts and answers it, so the refusal names the connection as the accepting side learned it.
// Our connecting side asks for TLS, so the accepted session knows the management server by the
// name in the peer's certificate, not by the client name the peer claims. Attach and its TLS
// handshake are not on the wire yet: the test puts the certificate record and the attached state
// where they would leave them.
class WhitelistPushOverLoopbackTest : public CopyFolderWhitelistTest {
protected:
    // Bound passed to every wait in the connection steps, so a failed handshake ends rather than
    // hanging.
    static constexpr int kHangGuard = 120;

    void SetUp() override
    {
        CopyFolderWhitelistTest::SetUp();
        SetString("NexServe", "sNSCLIENTNAME", "nsclient");
        SetString("NexServe", "sNSGUID", "guid-ns");
        SetString("Firewall", "nCLNT_FORCE_TUNNEL", "0");
        SetString("Firewall", "nCLNT_AUTO_TUNNEL", "0");
        SetString("Session", "useLocalInterfaces", "1");
        m_listener.reset(new CKwNetwork);
        // Listen starts from port 0, and the port it leaves in port is kept as the address clients
        // connect to.
        CSessionPort port(0, 0);
        CJyError error = m_listener->Listen(nullptr, port, 1);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        m_port = port;
    }
    void TearDown() override
    {
        m_listener.reset();
        CopyFolderWhitelistTest::TearDown();
    }

    // Connects a client and returns the accepting side's session, answered, with the client name
    // the peer claims and the certificate it showed.
    std::unique_ptr<CKwNetwork> Attach(const std::string& clientName, const std::string& certificateName,
                                       std::unique_ptr<CKwNetwork>& client)
    {
        client.reset(new CKwNetwork);
        // The client starts in the authenticating state, aimed at the listener's port on the
        // loopback address.
        client->m_state = CKwNetwork::AUTHENTICATING;
        client->m_remotePort = m_port;
        client->m_hostNamePort = CSessionPort(0, 0);
        // With a management server configured the connect wants the name of the client it reaches.
        client->m_remoteClientName = "accepting";
        client->m_patched->connectHost = MangleHostName("127.0.0.1", "accepting", 0, 8402);
        client->m_bypassFirewall = true;
        CJyError clientError;
        CKwNetwork* connecting = client.get();
        // GetConnection waits for the answer, so it runs beside the accepting side; its own
        // bounded waits end the thread.
        std::thread connector([connecting, &clientError] {
            bool timedOut = false;
            clientError = connecting->GetConnection(kHangGuard, timedOut);
        });

        std::unique_ptr<CKwNetwork> accepted(new CKwNetwork);
        bool timedOut = false;
        // The connection is answered only if the accept succeeded. The error of either step is
        // checked after the join.
        CJyError error = m_listener->Accept(accepted.get(), kHangGuard, timedOut);
        if (!error.IsError()) {
            KwsPlatType_e peerType = KWS_PLAT_CLIENT;
            error = accepted->ReplyConnection(kHangGuard, timedOut, peerType, nullptr);
        }
        // Joining first makes clientError safe to read and the client side finished.
        connector.join();
        EXPECT_FALSE(error.IsError()) << error.AsString();
        EXPECT_FALSE(clientError.IsError()) << clientError.AsString();
        EXPECT_EQ(CKwNetwork::AUTHENTICATING, accepted->m_state);
        EXPECT_TRUE(accepted->m_peerWantsSSL);
        // The claimed name and the certificate name are set by hand after the answer, as the class
        // comment describes.
        accepted->m_remoteClientName = clientName;
        auto certificate = std::make_shared<CCC_Cert>();
        certificate->given_name = certificateName;
        accepted->m_tlsPeer = certificate;
        return accepted;
    }

    static CJyError Push(CKwNetwork& session, const std::string& src, const std::string& dst, const Paths& paths)
    {
        kwsClientFolders folders = Entry(src, dst, {paths});
        return session.addToCopyFolderWhitelist(&folders);
    }

    std::unique_ptr<CKwNetwork> m_listener;
    CSessionPort m_port{0, 0};
};

TEST_F(WhitelistPushOverLoopbackTest, OnlyTheAttachedManagementServersSessionMayPush)
{
    std::unique_ptr<CKwNetwork> otherClient;
    // Both sessions claim the management server's name. Only the second shows the certificate name
    // configured as sNSGUID.
    std::unique_ptr<CKwNetwork> other = Attach("nsclient", "guid-other", otherClient);
    ASSERT_NE(nullptr, other->m_backend);
    std::unique_ptr<CKwNetwork> nsClient;
    std::unique_ptr<CKwNetwork> ns = Attach("nsclient", "guid-ns", nsClient);
    ASSERT_NE(nullptr, ns->m_backend);
    const std::vector<kwsClientFolders> before = Snapshot();

    struct Refused {
        CKwNetwork* session;
        int state;
    };
    // A peer that claims the management server's name without its certificate is refused attached
    // or not; the management server's certificate is not enough while the peer still authenticates.
    for (const Refused& c : {Refused{other.get(), CKwNetwork::AUTHENTICATING},
                             Refused{other.get(), CKwNetwork::ATTACHED}, Refused{ns.get(), CKwNetwork::AUTHENTICATING}}) {
        // SCOPED_TRACE labels each failure with the certificate name and state of that case.
        SCOPED_TRACE(c.session->m_tlsPeer->given_name + " " + std::to_string(c.state));
        c.session->m_state = c.state;
        const std::string description = c.session->GetConnectionStr();
        // The connection text is the one the accepting side learned, so it names the loopback
        // address.
        EXPECT_NE(std::string::npos, description.find("127.0.0.1")) << description;
        CJyError error = Push(*c.session, "c1", "c2", {"/kwwl/p"});
        EXPECT_EQ(774u, FXErrorUtil::GetWin32(error));
        const std::string refusal = "Peer (" + description + ") is not allowed to update the folder list";
        EXPECT_NE(std::string::npos, error.AsString().find(refusal)) << error.AsString();
        const std::vector<kwsClientFolders> now = Snapshot();
        EXPECT_EQ(before.size(), now.size());
        EXPECT_EQ(nullptr, Find(now, "c1", "c2"));
    }

    // Only the session with the management server's certificate, once attached, may push. Its
    // folders are stored normalized and then allow destinations for that pair.
    ns->m_state = CKwNetwork::ATTACHED;
    CJyError error = Push(*ns, "c1", "c2", {"/kwwl/p", "/kwwl/q//"});
    ASSERT_FALSE(error.IsError()) << error.AsString();
    const std::vector<kwsClientFolders> after = Snapshot();
    const kwsClientFolders* pushed = Find(after, "c1", "c2");
    ASSERT_NE(nullptr, pushed);
    EXPECT_EQ((Paths{"/kwwl/p/", "/kwwl/q/"}), Folders(*pushed));
    bool allowed = false;
    ASSERT_FALSE(ValidateDestinationPath("/kwwl/q/x", "c1", "c2", nullptr, allowed).IsError());
    EXPECT_TRUE(allowed);
}

}  // namespace copy_folder_whitelist_test
