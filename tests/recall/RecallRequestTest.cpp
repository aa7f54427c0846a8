// The recall request and the outer sequence against the RecallService peer on loopback: the
// server key, the staging file (made exclusively, never through a link), the document's
// semaphore held by another process, the service's answers and their traces in the document.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/KwNamedSemaphore.h"
#include "base/KwNamedSyncStaticStorage.h"
#include "base/KwRegKey.h"
#include "crypto/KWPassword.h"
#include "crypto/Kwc.h"
#include "crypto/KwcKeySettings.h"
#include "foundation/KwException.h"
#include "certs/KwClntCertSPP.h"
#include "certs/KwClntCertStore.h"
#include "common/ChildRun.h"
#include "common/RecallWorld.h"
#include "peers/recallservice/RecallServicePeer.h"
#include "recall/RecallTest.h"
#include "session/KwNetwork.h"

namespace recall_request_test {

using recallpeer::RecallServicePeer;

// The general failure text, with its trailing newline, as the recall writes it into the document.
const char kGeneralText[] = "Error in recalling Note. Please try again\n";
const char kErasedText[] = "Document has been erased from backed up media, cannot be recovered.";

class RecallRequestTest : public RecallTest {
protected:
    void SetUp() override
    {
        // The key, password, certificate and network layers keep process-wide state. It is reset
        // before the world is built so nothing cached by an earlier test carries over.
        RecallTest::SetUp();
        KwcStatic::unloadForTest();
        KWPassword::resetKeysForTest();
        KwcKeySettings::resetForTest();
        KwClntCertStoreTest::resetConfigDir();
        KwClntCertSPPSeam::resetForTest();
        cccClearCertCache();
        CKwNetwork::ResetProcessStateForTest();
        KWPI_Focus::setFocus(recallworld::kInstance);
        // MakeWorld returns an empty text on success and a description of what failed otherwise.
        ASSERT_EQ("", recallworld::MakeWorld(folder.path(), kClosedPort, KWCL_LIBRARY));
        // The document's semaphore lives in this instance's own temporary folder, apart from the
        // recalls of tests running beside this one.
        KwNamedSyncStaticStorage::resetForTest((folder / "temp").c_str());
        // The note's stub item is what the recall reads before it asks the service for anything.
        notes_test_set_text_item(note, "StubData", recallworld::kStub);
        Initialize();
    }
    void TearDown() override
    {
        // The peer is stopped first, while the rest of the fixture it may still use is in place;
        // the resets then mirror SetUp.
        peer.reset();
        KwNamedSyncStaticStorage::resetForTest();
        lnNoteXMLRecallerActual::SetStagingNumberSourceForTest(nullptr);
        lnNoteXMLRecallerActual::SetRequestHookForTest(nullptr);
        cccClearCertCache();
        KwClntCertStoreTest::resetConfigDir();
        KwClntCertSPPSeam::resetForTest();
        KwcKeySettings::resetForTest();
        KWPassword::resetKeysForTest();
        KwcStatic::unloadForTest();
        CKwNetwork::ResetProcessStateForTest();
        RecallTest::TearDown();
    }

    void StartPeer(recallpeer::Options options = recallpeer::Options())
    {
        peer.reset(new RecallServicePeer(std::move(options)));
        // Start returns a CJyError rather than throwing, so its text is shown when the peer fails
        // to listen.
        CJyError error = peer->Start();
        ASSERT_FALSE(error.IsError()) << error.AsString();
    }
    // The text of the first captured line that starts with prefix, "<none>".
    static std::string LineStartingWith(const std::string& prefix)
    {
        for (const RecallLogLine& line : RecallLog()) {
            if (line.text.compare(0, prefix.size(), prefix) == 0)
                return line.text;
        }
        return "<none>";
    }
    std::string Staging() const { return folder.path() + "/staging"; }
    // The staging files left in the staging folder.
    int StagingFiles() const
    {
        // Every entry counts, folders included, so a test that leaves anything behind in the
        // staging folder shows up here.
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(Staging())) {
            (void)entry;
            ++count;
        }
        return count;
    }

    // No communications service listens here: the service's port comes from this machine's
    // own records.
    static constexpr unsigned kClosedPort = 1;
    kwtest::CurrentFolderGuard restoreFolder;
    std::unique_ptr<RecallServicePeer> peer;
};

TEST_F(RecallRequestTest, NotesIniComesFromDirectoryThenNotesProgram)
{
    const std::string notes = folder.path() + "/notes";
    const std::string empty = folder.path() + "/empty";
    std::filesystem::create_directories(empty);
    struct Case {
        const char* name;
        const char* directory;  // null: unset
        const char* program;
        bool found;
        std::string path;
    } const cases[] = {
        {"in Directory", notes.c_str(), empty.c_str(), true, notes + "/notes.ini"},
        {"in NotesProgram", empty.c_str(), notes.c_str(), true, notes + "/notes.ini"},
        {"nowhere", empty.c_str(), empty.c_str(), false, ""},
        {"no NotesProgram", empty.c_str(), nullptr, false, ""},
        {"no Directory", nullptr, notes.c_str(), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Directory is looked at first and NotesProgram second, and the last case shows that
        // without Directory nothing is found even where NotesProgram would hold the file.
        notes_test_set_environment("Directory", c.directory);
        notes_test_set_environment("NotesProgram", c.program);
        // The buffer starts with known text, and its contents are checked only where a path is
        // expected.
        char out[1024] = "untouched";
        EXPECT_EQ(c.found, recaller.GetNotesINIPath(out));
        if (c.found) {
            EXPECT_EQ(c.path, out);
        }
    }
}

TEST_F(RecallRequestTest, NormalizedStringReplacesColonsAndSlashes)
{
    char text[] = "C:/notes/data:x";
    EXPECT_TRUE(recaller.normalizedString(text));
    // Each colon becomes '#' and each slash '_', in place and at the same length.
    EXPECT_STREQ("C#_notes_data#x", text);
    // The logged word is matched as the code writes it.
    EXPECT_TRUE(Logged("normalizedString", 2, "normailzed string:C#_notes_data#x"));
}

TEST_F(RecallRequestTest, FailuresBeforeTheStagingFileEndWithZero)
{
    struct Case {
        const char* name;
        const char* unset;  // the Notes environment value removed
        const char* text;
    } const cases[] = {
        {"no server name", "ServerName",
         "Error: unable to obtain ServerName. OSGetEnvironmentString(...) returned false."},
        {"no notes.ini", "Directory", "Error: unable to fetch NotesINIPath."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        notes_test_set_environment("ServerName", "srv1/Org");
        notes_test_set_environment("Directory", (folder / "notes").c_str());
        // Both values are set again each round so that only the one named by the case is missing.
        notes_test_set_environment(c.unset, nullptr);
        RecallLog().clear();
        StubDataStruct stub = {};
        EXPECT_EQ(0, recaller.RecallNoteInternal(&stub));
        EXPECT_TRUE(Logged("RecallNoteInternal", 1, c.text));
        // No staging path is recorded and no file is made before these checks pass.
        EXPECT_STREQ("", recaller.StagingPath());
        EXPECT_EQ(0, StagingFiles());
    }
    RecallLog().clear();
    // A null stub is rejected before anything else.
    EXPECT_EQ(0, recaller.RecallNoteInternal(nullptr));
    EXPECT_TRUE(Logged("RecallNoteInternal", 1, "Error: invalid parameters passed in."));
}

TEST_F(RecallRequestTest, TextsTooLongForTheirBuffersEndWithZero)
{
    StubDataStruct stub = {};
    // All but the last byte are filled, so the token stays terminated but is too long for where
    // the recall puts it, and the recall ends with 0.
    memset(stub.token12, 'x', sizeof stub.token12 - 1);
    EXPECT_EQ(0, recaller.RecallNoteInternal(&stub));
    EXPECT_EQ(0, StagingFiles());

    // The staging folder and the name after it do not fit 255 characters.
    const std::string deep = Staging() + "/" + std::string(200, 'd');
    std::filesystem::create_directories(deep);
    ASSERT_TRUE(recallworld::SetString("LotusNotesDMAgent", "LNDM_RECALL_STUBCACHE", deep));
    StubDataStruct fits = {};
    EXPECT_EQ(0, recaller.RecallNoteInternal(&fits));
    EXPECT_STREQ("", recaller.StagingPath());
    // The name that would not fit is never made in the deep folder.
    EXPECT_TRUE(std::filesystem::is_empty(deep));
}

TEST_F(RecallRequestTest, StagingFileThatCannotBeMadeGivesMinusOneUnlogged)
{
    ASSERT_TRUE(recallworld::SetString("LotusNotesDMAgent", "LNDM_RECALL_STUBCACHE", folder.path() + "/missing"));
    RecallLog().clear();
    // The entry point gives -1 here, not the 0 of the failures before the staging file.
    EXPECT_EQ(-1, RecallNoteActual(database, note, 42, CaptureRecallLog, recallworld::kInstance, "value6", nullptr));
    // The failure and its cause, and nothing after them.
    ASSERT_LE(2u, RecallLog().size());
    // The second-to-last line names the failure, and the last one gives its cause.
    EXPECT_EQ("error creating staging file", RecallLog()[RecallLog().size() - 2].text);
    const std::string cause = RecallLog().back().text;
    EXPECT_EQ(0u, cause.rfind("Error: open(...) of [" + folder.path() + "/missing/kwlndm_", 0)) << cause;
    const std::string reason = "] failed with errno [" + std::to_string(ENOENT) + "]: [" + strerror(ENOENT) +
                               "] (1 of 16 names tried).";
    // ENOENT ends the attempts at the first name ("1 of 16"). Only a name already taken makes the
    // recall try the next one, as the EEXIST case below reaches 16 of 16.
    EXPECT_EQ(reason, cause.substr(cause.size() - std::min(cause.size(), reason.size()))) << cause;
    // The recall stops before the document, so no Body item appears.
    EXPECT_EQ(-1, notes_test_body_line_count(note, 0)) << "the document was left alone";
}

// The counter is static, so only the process's first call gives 7 and every later call gives 8.
unsigned long SevenThenEight()
{
    static int calls = 0;
    return ++calls == 1 ? 7ul : 8ul;
}

unsigned long AlwaysSeven()
{
    return 7ul;
}

TEST_F(RecallRequestTest, StagingFileIsMadeExclusivelyAndNeverThroughALink)
{
    // Another user's link at the first name: the file it points to is never touched, and a fresh
    // number names the staging file.
    const std::string victim = folder.path() + "/victim";
    std::ofstream(victim) << "keep";
    const unsigned long pid = static_cast<unsigned long>(getpid());
    const unsigned long now = static_cast<unsigned long>(time(nullptr));
    // Links are laid for the times two seconds either side of now, so the name the recall builds
    // is taken even if the clock moves on while the test runs.
    for (unsigned long t = now - 2; t <= now + 2; ++t) {
        const std::string name = Staging() + "/kwlndm_" + std::to_string(pid) + "_" + std::to_string(t) + "_7";
        ASSERT_EQ(0, symlink(victim.c_str(), name.c_str()));
    }
    // With 7 taken through the links, the source's second number 8 gives a free name.
    lnNoteXMLRecallerActual::SetStagingNumberSourceForTest(&SevenThenEight);
    StubDataStruct stub = {};
    EXPECT_EQ(0, recaller.RecallNoteInternal(&stub)) << "no service listens";
    const std::string path = recaller.StagingPath();
    EXPECT_EQ("_8", path.substr(path.size() - 2));
    struct stat status;
    // lstat rather than stat, so a link at this name would show as a link and not as the file it
    // points to.
    ASSERT_EQ(0, lstat(path.c_str(), &status));
    EXPECT_TRUE(S_ISREG(status.st_mode));
    // The mask 0117 covers the owner's and group's execute bits and everything for others, all of
    // which must be clear.
    EXPECT_EQ(0u, status.st_mode & 0117) << std::oct << status.st_mode;
    EXPECT_EQ(0, status.st_size);
    std::string kept;
    std::ifstream(victim) >> kept;
    EXPECT_EQ("keep", kept);

    // Every name taken: -1, and the clean-up removes nothing of anyone else's.
    lnNoteXMLRecallerActual other;
    // A second recaller, whose number source then always gives 7, so every name it tries is one of
    // the linked ones.
    ASSERT_TRUE(other.Initialize(database, note, 42, CaptureRecallLog, recallworld::kInstance, "value6", nullptr));
    lnNoteXMLRecallerActual::SetStagingNumberSourceForTest(&AlwaysSeven);
    RecallLog().clear();
    // RecallNote gives -1 when all 16 names are taken.
    EXPECT_EQ(-1, other.RecallNote());
    EXPECT_STREQ("", other.StagingPath());
    EXPECT_TRUE(Logged("RecallNoteInternal", 1, "error creating staging file"));
    const std::string last = Staging() + "/kwlndm_" + std::to_string(pid) + "_";
    EXPECT_EQ(0u, RecallLog().back().text.rfind("Error: open(...) of [" + last, 0)) << RecallLog().back().text;
    // The last line reports the sixteenth name failing with EEXIST.
    EXPECT_NE(std::string::npos, RecallLog().back().text.find("_7] failed with errno [" + std::to_string(EEXIST) +
                                                              "]: [" + strerror(EEXIST) + "] (16 of 16 names tried)."))
        << RecallLog().back().text;
    std::ifstream(victim) >> kept;
    EXPECT_EQ("keep", kept);
    // The first recall went through RecallNoteInternal alone, so its staging file is left for the
    // test to remove.
    unlink(path.c_str());
}

TEST_F(RecallRequestTest, DefaultStagingFolderIsTmpWhenUnsetOrEmpty)
{
    // An unset setting and an empty one both fall back to /tmp, and the fallback is logged at
    // level 2.
    for (const bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "empty" : "unset");
        KWPlatformInfo info(0, 0);
        if (empty)
            ASSERT_TRUE(recallworld::SetString("LotusNotesDMAgent", "LNDM_RECALL_STUBCACHE", ""));
        else
            ASSERT_TRUE(info.deleteField("LotusNotesDMAgent", "LNDM_RECALL_STUBCACHE"));
        RecallLog().clear();
        StubDataStruct stub = {};
        EXPECT_EQ(0, recaller.RecallNoteInternal(&stub)) << "no service listens";
        EXPECT_TRUE(Logged("RecallNoteInternal", 2, "Using default staging file location [/tmp]"));
        const std::string path = recaller.StagingPath();
        EXPECT_EQ("/tmp/kwlndm_", path.substr(0, 12));
        EXPECT_EQ(0, unlink(path.c_str()));
        // The recorded path is cleared so the next round starts without one.
        recaller.SetStagingPathForTest("");
    }
}

TEST_F(RecallRequestTest, CleanUpReportsOnlyAFileThatStaysBehind)
{
    // A staging file already gone is not reported; one that cannot be removed is. The stub
    // cannot be read, so the recall goes straight to its clean-up.
    const std::string gone = Staging() + "/kwlndm_gone";
    const std::string folderInTheWay = Staging() + "/kwlndm_folder";
    std::filesystem::create_directories(folderInTheWay);
    struct Case {
        std::string path;
        std::vector<std::string> logged;  // the last lines; empty: nothing about the staging file
    } const cases[] = {
        {gone, {}},
        {folderInTheWay,
         {"Error: unable to erase staging file: [" + folderInTheWay + "].",
          "Error: unlink(...) failed with errno [" + std::to_string(EISDIR) + "]: [" + strerror(EISDIR) + "]."}},
    };
    // Failing NSFItemGetText means the stub cannot be read.
    notes_test_fail_call("NSFItemGetText", 1, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Initialize();
        recaller.SetStagingPathForTest(c.path.c_str());
        EXPECT_EQ(0, recaller.RecallNote());
        std::vector<std::string> expected = c.logged;
        // For the missing file, the stub error stays the last line, so nothing about the staging
        // file was logged after it.
        if (expected.empty())
            expected.push_back("Error: unable to extract stub data.");
        ASSERT_LE(expected.size(), RecallLog().size());
        std::vector<std::string> last;
        for (size_t i = RecallLog().size() - expected.size(); i < RecallLog().size(); ++i)
            last.push_back(RecallLog()[i].text);
        EXPECT_EQ(expected, last);
        // The recorded path is cleared whether or not the removal worked.
        EXPECT_STREQ("", recaller.StagingPath());
    }
    // unlink fails on a folder with EISDIR, so the folder stays.
    EXPECT_TRUE(std::filesystem::is_directory(folderInTheWay));
}

TEST_F(RecallRequestTest, AttachFailureWritesTheGeneralTextAndEndsWithZero)
{
    // Nothing listens under the service's name.
    EXPECT_EQ(0, recaller.RecallNote());
    // The double blank before FSDM is part of the logged text.
    const std::string failed = LineStartingWith("Failed to attach to local  FSDM client1.  ErrorCode = [");
    EXPECT_NE("<none>", failed);
    EXPECT_NE(std::string::npos, failed.find("], Error ["));
    EXPECT_TRUE(Logged("RecallNote", 1, "Error: recall failure."));
    // After the failed attach, the general text replaces the Body as one line, and the recall
    // still returns 0.
    EXPECT_EQ(1, notes_test_body_line_count(note, 1));
    EXPECT_EQ(kGeneralText, BodyLine(0, 1));
    EXPECT_EQ(0, StagingFiles());
}

TEST_F(RecallRequestTest, DocumentBeingRestoredElsewhereAbortsWithoutSending)
{
    KW_CASE_IN_FRESH_PROCESS();
    // A second process holds the document's semaphore (its universal id 17, 34, 51, 68).
    std::unique_ptr<recallworld::SemaphoreHolder> holder(new recallworld::SemaphoreHolder);
    ASSERT_TRUE(holder->held());
    StartPeer();
    // RecallNote gives 2 when another process holds the document's semaphore.
    EXPECT_EQ(2, recaller.RecallNote());
    // The holder is released only after the recall has returned, so it was held throughout.
    holder.reset();

    EXPECT_TRUE(Logged("RecallNoteInternal", 1,
                       "Warning: this document is currently being restored by another process. This recall request "
                       "will therefore be aborted."));
    EXPECT_TRUE(Logged("RecallNote", 1, "Recall was aborted."));
    // The abort comes before any request is sent and before any staging file is left.
    EXPECT_TRUE(peer->Requests().empty());
    EXPECT_EQ(0, StagingFiles());
}

TEST_F(RecallRequestTest, SemaphoreThatCannotBeOpenedIsLoggedAndTheRecallGoesOn)
{
    // The instance's temporary folder is a file: no lock folder can be made under it.
    const std::string notAFolder = folder / "temp-file";
    std::ofstream(notAFolder) << "x";
    // The registry value and the storage both point to the file, so opening the semaphore fails
    // wherever it is looked for.
    ASSERT_TRUE(recallworld::SetString("Base", "dORVANTATEMPDIR", notAFolder));
    KwNamedSyncStaticStorage::resetForTest(notAFolder.c_str());
    StartPeer();
    // The recall still succeeds without the semaphore.
    EXPECT_EQ(1, recaller.RecallNote());
    const std::string failure = LineStartingWith("KwNamedSyncStaticStorage");
    EXPECT_NE("<none>", failure);
    // The failure line keeps its trailing newline as logged.
    EXPECT_EQ('\n', failure.back());
    // Without a semaphore there is neither an ownership line nor a release line.
    EXPECT_EQ("<none>", LineStartingWith("Obtained ownership of semaphore"));
    EXPECT_EQ("<none>", LineStartingWith("Released Semaphore"));
}

TEST_F(RecallRequestTest, SuccessImportsTheDocumentBehindTheHeaderAndRemovesTheStagingFile)
{
    recallpeer::Options options;
    StartPeer(options);
    EXPECT_EQ(1, recaller.RecallNote());
    std::vector<recallpeer::Request> requests = peer->Requests();
    ASSERT_EQ(1u, requests.size());
    // The request carries application type 90 and the stub's source as its metadata.
    EXPECT_EQ(90, requests[0].appType);
    EXPECT_EQ(recallworld::kSource, requests[0].metaData);
    EXPECT_EQ("", requests[0].error);
    EXPECT_EQ(Staging() + "/kwlndm_", requests[0].dstFileName.substr(0, Staging().size() + 8));
    EXPECT_TRUE(Logged("RecallNoteInternal", 1, "Source path: [0:123:f:g:h:1:1:l]."));
    // The semaphore is named by the four parts of the universal id, 17, 34, 51 and 68, written one
    // after another.
    EXPECT_TRUE(Logged("RecallNoteInternal", 1, "Obtained ownership of semaphore: [17345168]."));
    EXPECT_TRUE(Logged("RecallNoteInternal", 3, "Released Semaphore..."));
    EXPECT_TRUE(Logged("RecallNote", 1, "Note was recalled successfully."));
    EXPECT_TRUE(Logged("RecallNote", 1, "Deleted staging file [" + requests[0].dstFileName + "]."));

    // The buffer has one byte to spare, so an import longer than the DXL the peer sent would show
    // in the returned count.
    std::vector<char> imported(options.dxl.size() + 1);
    EXPECT_EQ(options.dxl.size(), notes_test_import_bytes(imported.data(), imported.size()));
    EXPECT_EQ(options.dxl, std::string(imported.data(), options.dxl.size()));
    // The DXL was imported over the existing note.
    EXPECT_EQ(NOTES_TEST_IMPORT_REPLACED, notes_test_last_import_outcome());
    EXPECT_FALSE(kwtest::PathExists(requests[0].dstFileName));
    EXPECT_STREQ("", recaller.StagingPath());
    std::vector<sessionpeer::Accepted> served = peer->WaitForConnections(1);
    ASSERT_EQ(1u, served.size());
    // The peer served one connection, and its empty error shows the disconnect was served as well.
    EXPECT_EQ("", served[0].error) << "the peer also served the disconnect";
}

TEST_F(RecallRequestTest, RefusalsWriteTheirTextIntoTheDocumentAndAbort)
{
    struct Case {
        int code;
        const char* logged;
        const char* body;
    } const cases[] = {
        {45, "Received response from Service:  DMR_E_DATA_ERASED", kErasedText},
        {7, "Failed to Recall Note", kGeneralText},
        {0, "Failed to Recall Note", kGeneralText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        recallpeer::Options options;
        options.code = c.code;
        StartPeer(options);
        // Each case gets a fresh recaller for the new peer's answer.
        Initialize();
        // A refusal gives 2, writes its text as the one Body line, imports nothing and removes the
        // staging file.
        EXPECT_EQ(2, recaller.RecallNote());
        EXPECT_TRUE(Logged("RecallNoteInternal", 1, c.logged));
        EXPECT_EQ(1, notes_test_body_line_count(note, 1));
        EXPECT_EQ(c.body, BodyLine(0, 1));
        EXPECT_EQ(NOTES_TEST_IMPORT_NONE, notes_test_last_import_outcome());
        EXPECT_EQ(0, StagingFiles());
    }
}

TEST_F(RecallRequestTest, NotesRecallerFetchesWithoutImportUnderTheServerKey)
{
    // With notesrecaller set, the file is fetched under a name ending in the server key between
    // dollar signs. It is not imported, and it is deleted afterwards.
    ASSERT_TRUE(recallworld::SetNumber("Base", "notesrecaller", 1));
    StartPeer();
    EXPECT_EQ(1, recaller.RecallNote());
    std::vector<recallpeer::Request> requests = peer->Requests();
    ASSERT_EQ(1u, requests.size());
    const std::string suffix = "$" + recallworld::ServerKey(folder.path()) + "$";
    const std::string& name = requests[0].dstFileName;
    ASSERT_GT(name.size(), suffix.size());
    EXPECT_EQ(suffix, name.substr(name.size() - suffix.size()));
    EXPECT_EQ(NOTES_TEST_IMPORT_NONE, notes_test_last_import_outcome());
    EXPECT_FALSE(kwtest::PathExists(name));
}

TEST_F(RecallRequestTest, ServerNameWithoutSlashIsUsedWhole)
{
    ASSERT_TRUE(recallworld::SetNumber("Base", "notesrecaller", 1));
    notes_test_set_environment("ServerName", "plainserver");
    StartPeer();
    EXPECT_EQ(1, recaller.RecallNote());
    std::vector<recallpeer::Request> requests = peer->Requests();
    ASSERT_EQ(1u, requests.size());
    // The world's key begins with "srv1", the part of "srv1/Org" before the slash, so dropping
    // those four characters leaves what follows the server name. Here the whole of "plainserver"
    // takes their place.
    const std::string key = recallworld::ServerKey(folder.path()).substr(strlen("srv1"));
    EXPECT_NE(std::string::npos, requests[0].dstFileName.find("$plainserver" + key + "$"));
}

TEST_F(RecallRequestTest, PeerClosingWithoutReplyLeavesOneLineOfTheGeneralText)
{
    recallpeer::Options options;
    options.closeWithoutReply = true;
    StartPeer(options);
    // A connection closed without any reply fails the recall with 0 and the general text.
    EXPECT_EQ(0, recaller.RecallNote());
    EXPECT_TRUE(Logged("RecallNoteInternal", 1, "Failed to receive response for DMR_GENERIC_RECALL_REQ"));
    EXPECT_TRUE(Logged("RecallNote", 1, "Error: recall failure."));
    EXPECT_EQ(1, notes_test_body_line_count(note, 1));
    EXPECT_EQ(kGeneralText, BodyLine(0, 1));
    EXPECT_EQ(0, StagingFiles());
}

TEST_F(RecallRequestTest, ReplySentAsARawBodyFailsTheRecall)
{
    // The bytes of a raw reply are no decoded structure: read or freed as one, the peer's bytes
    // would be taken for pointers.
    recallpeer::Options options;
    options.rawReply = true;
    StartPeer(options);
    // The raw reply is taken as no reply at all, with the same 0 and general text.
    EXPECT_EQ(0, recaller.RecallNote());
    EXPECT_TRUE(Logged("RecallNoteInternal", 1, "Failed to receive response for DMR_GENERIC_RECALL_REQ"));
    EXPECT_EQ(1, notes_test_body_line_count(note, 1));
    EXPECT_EQ(kGeneralText, BodyLine(0, 1));
    EXPECT_EQ(NOTES_TEST_IMPORT_NONE, notes_test_last_import_outcome());
    EXPECT_EQ(0, StagingFiles());
}

TEST_F(RecallRequestTest, LateReplyIsAwaited)
{
    // Longer than one slice of the receive's wait: the reply is waited for without a limit.
    ASSERT_TRUE(recallworld::SetNumber("Session", "nIdleCallTimeOut", 1));
    recallpeer::Options options;
    options.replyDelayMs = 2500;
    StartPeer(options);
    EXPECT_EQ(1, recaller.RecallNote());
    EXPECT_EQ(1u, peer->Requests().size());
}

// The values file of a section of the world's instance.
std::string ValuesFile(const std::string& section)
{
    // The section's values live in one .properties file under the registry base, the instance and
    // the section.
    return KwRegKey(true).getRegBase() + "/Orvanta/" + recallworld::kInstance + "/" + section + "/.properties";
}

TEST_F(RecallRequestTest, RecallsWithUnchangedSettingsLeaveTheRegistryUntouched)
{
    StartPeer();
    // The first recall of a process may make what the instance lacks so far.
    ASSERT_EQ(1, recaller.RecallNote());
    // The stamps are taken after the first recall, so only what the later recalls write would
    // change them.
    const auto before = recallworld::RegistryStamps(folder / "registry");
    for (int i = 0; i < 3; ++i) {
        Initialize();
        ASSERT_EQ(1, recaller.RecallNote());
    }
    EXPECT_EQ(before, recallworld::RegistryStamps(folder / "registry"))
        << "a recall that changed no setting wrote the registry";
    // One request for the first recall and one for each of the three after it.
    EXPECT_EQ(4u, peer->Requests().size());
}

TEST_F(RecallRequestTest, SettingChangedBetweenRecallsIsSavedAndUsed)
{
    StartPeer();
    ASSERT_EQ(1, recaller.RecallNote());
    const std::string values = ValuesFile("LotusNotesDMAgent");
    struct stat saved;
    // The file's stamp is taken before the setting changes.
    ASSERT_EQ(0, stat(values.c_str(), &saved));
    const std::string moved = folder / "staging2";
    std::filesystem::create_directories(moved);
    ASSERT_TRUE(recallworld::SetString("LotusNotesDMAgent", "LNDM_RECALL_STUBCACHE", moved));
    struct stat changed;
    ASSERT_EQ(0, stat(values.c_str(), &changed));
    // A new inode shows that SetString replaced the file rather than leaving it as it was.
    EXPECT_NE(saved.st_ino, changed.st_ino) << "the changed value was not saved";

    Initialize();
    ASSERT_EQ(1, recaller.RecallNote());
    std::vector<recallpeer::Request> requests = peer->Requests();
    ASSERT_EQ(2u, requests.size());
    // The second recall stages its file in the new folder.
    EXPECT_EQ(moved + "/kwlndm_", requests[1].dstFileName.substr(0, moved.size() + 8));
}

// Another process changes the staging folder between two recalls of this one, by writing the
// values file itself: the next recall reads the file again when any part of its stamp moved, the
// inode alone (a file replaced whole, of the same size and time) or the size alone (a file
// rewritten in place within the same second).
TEST_F(RecallRequestTest, SettingsFileRewrittenByAnotherProcessIsReadAgain)
{
    const std::string values = ValuesFile("LotusNotesDMAgent");
    struct Case {
        const char* name;
        const char* folderName;  // under the test's folder
        bool replaceWhole;
    } const cases[] = {
        {"replaced whole, same size and time", "stagin2", true},
        {"rewritten in place, other size", "staging-other", false},
    };
    StartPeer();
    size_t recalls = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case first points the setting back at Staging() and recalls once, so the stamp the
        // process has seen is the file as it stands now.
        ASSERT_TRUE(recallworld::SetString("LotusNotesDMAgent", "LNDM_RECALL_STUBCACHE", Staging()));
        Initialize();
        ASSERT_EQ(1, recaller.RecallNote());
        ++recalls;
        struct stat old;
        ASSERT_EQ(0, stat(values.c_str(), &old));

        const std::string moved = folder / c.folderName;
        std::filesystem::create_directories(moved);
        std::string text = "LNDM_RECALL_STUBCACHE " + moved + "\n";
        if (c.replaceWhole) {
            // The folder's name is as long as the old one's: the filler line of the old file's
            // length makes the sizes equal.
            const std::string filler = ".kw.filler \n";
            ASSERT_GE(static_cast<size_t>(old.st_size), text.size() + filler.size());
            // The filler line is ".kw.filler ", then blanks, then a newline. For an old file of
            // 100 bytes and new text of 40, it gets 100 - 40 - 12 = 48 blanks and is 60 bytes
            // long, and the whole file is 100 bytes.
            text = ".kw.filler " + std::string(static_cast<size_t>(old.st_size) - text.size() - filler.size(), ' ') +
                   "\n" + text;
            ASSERT_EQ(static_cast<off_t>(text.size()), old.st_size);
            tlstest::WriteFile(values + ".other", text);
            struct timespec times[2] = {old.st_atim, old.st_mtim};
            ASSERT_EQ(0, utimensat(AT_FDCWD, (values + ".other").c_str(), times, 0));
            // The times are copied before the rename, so the replaced file differs from the old
            // one only in its inode.
            ASSERT_EQ(0, rename((values + ".other").c_str(), values.c_str()));
        } else {
            ASSERT_NE(static_cast<off_t>(text.size()), old.st_size);
            tlstest::WriteFile(values, text);
            struct timespec times[2] = {old.st_atim, old.st_mtim};
            // The file is rewritten in place with its old times put back, so only its size differs
            // and its inode stays the same.
            ASSERT_EQ(0, utimensat(AT_FDCWD, values.c_str(), times, 0));
            struct stat now;
            ASSERT_EQ(0, stat(values.c_str(), &now));
            ASSERT_EQ(old.st_ino, now.st_ino);
        }

        Initialize();
        ASSERT_EQ(1, recaller.RecallNote());
        ++recalls;
        std::vector<recallpeer::Request> requests = peer->Requests();
        // Each recall sent one request, and the last one used the folder the other process wrote.
        ASSERT_EQ(recalls, requests.size());
        EXPECT_EQ(moved + "/kwlndm_", requests.back().dstFileName.substr(0, moved.size() + 8));
    }
}

TEST_F(RecallRequestTest, PeerReportingAnotherServiceIsRefused)
{
    recallpeer::Options options;
    options.reportedService = "OtherService";
    StartPeer(options);
    // A peer naming another service fails the attach with 0 before any request is sent.
    EXPECT_EQ(0, recaller.RecallNote());
    const std::string failed = LineStartingWith("Failed to attach to local  FSDM client1.");
    EXPECT_NE(std::string::npos, failed.find("OtherService")) << failed;
    EXPECT_TRUE(peer->Requests().empty());
}

// What the request hook throws once the staging file exists, and what the entry must log.
struct NotAStdException {
    // A thrown type outside the standard exception hierarchy, with no message to report.
    int code;
};
// Selects which of the four kinds ThrowFromTheRequest throws.
int s_throwKind = 0;
// The staging path the hook was given, so the test can match the deletion line against it.
std::string s_stagingSeen;

// The hook records the staging path before throwing, so the file already exists when the recall
// fails.
void ThrowFromTheRequest(const char* stagingPath)
{
    s_stagingSeen = stagingPath;
    switch (s_throwKind) {
    case 0:
        throw KwException("Seam", "thrown inside the recall", __FILE__, __LINE__, 5);
    case 1:
        throw std::bad_alloc();
    case 2:
        throw std::system_error(EAGAIN, std::system_category(), "thread start");
    default:
        throw NotAStdException{7};
    }
}

TEST_F(RecallRequestTest, AnythingThrownInsideTheRecallFailsItLikeAnyOtherFailure)
{
    // The service would recall the document: only the exception makes the recall fail.
    StartPeer();
    lnNoteXMLRecallerActual::SetRequestHookForTest(&ThrowFromTheRequest);
    // Built the same way as the thrown error, so the text matches its what() on this platform.
    const std::string systemText = std::system_error(EAGAIN, std::system_category(), "thread start").what();
    const std::string caught[] = {
        "KwException: Seam(): thrown inside the recall",
        "std::bad_alloc: std::bad_alloc",
        "std::system_error: " + systemText,
        "unknown exception",
    };
    for (s_throwKind = 0; s_throwKind < 4; ++s_throwKind) {
        SCOPED_TRACE(caught[s_throwKind]);
        RecallLog().clear();
        s_stagingSeen.clear();
        // Every kind of exception is caught by the entry point. It gives 0, logs the kind, deletes
        // the staging file, writes the general text and ends the log with the general failure
        // line.
        EXPECT_EQ(0, RecallNoteActual(database, note, 42, CaptureRecallLog, recallworld::kInstance, "value6", nullptr));
        EXPECT_TRUE(Logged("RecallNote", 1, "Error: caught " + caught[s_throwKind] + "."));
        EXPECT_TRUE(Logged("RecallNote", 1, "Error: recall failure."));
        EXPECT_TRUE(Logged("RecallNote", 1, "Deleted staging file [" + s_stagingSeen + "]."));
        ASSERT_FALSE(RecallLog().empty());
        EXPECT_EQ("Error: general recall failure.", RecallLog().back().text);
        EXPECT_EQ(1, notes_test_body_line_count(note, 1));
        EXPECT_EQ(kGeneralText, BodyLine(0, 1));
        EXPECT_EQ(0, StagingFiles());
    }
    EXPECT_TRUE(peer->Requests().empty()) << "the service was never asked";
}

// The host's log callback, throwing at every line from the one with this text on.
std::string s_throwFrom;
// Once set, this stays set, so every line after the first match throws too.
bool s_throwing = false;

void CaptureThenThrow(const char* function, unsigned long level, const char* format, ...)
{
    // Lines longer than 4095 characters are cut short by vsnprintf.
    char text[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // The line is recorded before any throw, so the line that starts the throwing is still
    // captured.
    RecallLog().push_back(RecallLogLine{function, level, text});
    // The match is exact, so the whole formatted line has to equal the chosen text.
    s_throwing = s_throwing || s_throwFrom == text;
    if (s_throwing)
        throw std::runtime_error("host log failed");
}

TEST_F(RecallRequestTest, LogCallbackThrowingAfterTheImportLeavesTheRecallSucceeded)
{
    recallpeer::Options options;
    StartPeer(options);
    // Throwing starts once with the import's result line and once with the success line itself,
    // both after the import is done.
    const char* const fromLines[] = {"returned form Importstreamfunc for note 42- result 0",
                                     "Note was recalled successfully."};
    for (const char* from : fromLines) {
        SCOPED_TRACE(from);
        s_throwFrom = from;
        s_throwing = false;
        RecallLog().clear();
        // Although the callback throws, the recall returns 1 and the document stays as imported.
        EXPECT_EQ(1, RecallNoteActual(database, note, 42, CaptureThenThrow, recallworld::kInstance, "value6", nullptr));
        EXPECT_TRUE(s_throwing);
        EXPECT_TRUE(Logged("RecallNote", 1, "Note was recalled successfully.")) << "the recall went on";
        EXPECT_FALSE(Logged("RecallNote", 1, "Error: recall failure."));
        // No failure text is written over the recalled document, so there is no Body item.
        EXPECT_EQ(-1, notes_test_body_line_count(note, 1)) << "no failure text over the recalled document";
        std::vector<char> imported(options.dxl.size() + 1);
        EXPECT_EQ(options.dxl.size(), notes_test_import_bytes(imported.data(), imported.size()));
        EXPECT_EQ(0, StagingFiles());
    }
    // The globals are cleared so that no later use of the callback starts throwing.
    s_throwFrom.clear();
    s_throwing = false;
}

}  // namespace recall_request_test
