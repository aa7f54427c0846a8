// The recall as the host makes it: the built product library loaded with dlopen, its entry point
// RecallNoteActual found with dlsym and called for a stubbed note of the Notes stand-in, against
// the RecallService peer program on loopback (system-chosen port, TLS with the fixture store),
// with this machine's communications daemon beside it.
// The registry is a folder of the program's own named by KWREG, which the product reads as the
// peer and the test do.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/PeerProcess.h"
#include "common/ChildRun.h"
#include "common/RecallWorld.h"
#include "common/TempFolder.h"
#include "base/KwNamedSyncStaticStorage.h"
#include "base/KWPI_Focus.h"
#include "notes_test.h"
#include "recall/RecallTest.h"

namespace recall_end_to_end_test {

typedef int32_t (*RecallNoteActualFn)(DBHANDLE, NOTEHANDLE, NOTEID, LNRecallLogCallback, const char*, const char*,
                                      void*);

const char kGeneralText[] = "Error in recalling Note. Please try again\n";
const char kErasedText[] = "Document has been erased from backed up media, cannot be recovered.";
const char kDxl[] = "<document unid='00000011000000220000003300000044'><item name='Body'>recalled</item></document>";
const char kUnid[] = "00000011000000220000003300000044";
// The port of this machine's communications daemon until the peer program starts one: the
// service's port is found in this machine's own records, so the daemon only stands beside it.
constexpr unsigned kKwdPort = 1;

// One world folder for the whole program. The product stays loaded from one test to the next, and
// it keeps what a host process keeps for its lifetime: the registry folder it read from KWREG
// once, the crypto library it loaded from its working folder, its module logs opened there. So
// every test makes its world at the same paths; each starts from an empty world except the
// working folder, whose library and log locks the product holds on to.
class RecallEndToEndTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        world = new kwtest::TempFolder;
        const std::string registry = *world / "registry";
        setenv("KWREG", registry.c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        delete world;
        world = nullptr;
    }

    void SetUp() override
    {
        for (const char* name : {"ORVANTA_INST", "ORVANTA_VM", "ORVANTA_CNAME", "ORVANTA_GROUP"})
            unsetenv(name);
        std::error_code error;
        for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder.path())) {
            if (entry.path().filename() != "work")
                std::filesystem::remove_all(entry.path(), error);
            ASSERT_FALSE(error) << entry.path() << ": " << error.message();
        }
        std::filesystem::create_directories(folder / "registry");
        KWPI_Focus::setFocus(recallworld::kInstance);

        notes_test_reset();
        RecallLog().clear();
        note = recallworld::MakeStubbedNote(&database);
        ASSERT_NE(0u, note);
        ASSERT_EQ("", recallworld::MakeWorld(folder.path(), kKwdPort, KWCL_LIBRARY));
        // This program's own named semaphores in the instance's temporary folder, where the
        // product's are.
        KwNamedSyncStaticStorage::resetForTest((folder / "temp").c_str());
    }
    void TearDown() override
    {
        // The product stays loaded: threads it may have started live on in it until the end.
        peer.reset();
        notes_test_reset();
    }

    // Starts the peer program with its switches; first thing in a test, while the process runs
    // no other thread.
    void StartPeer(std::vector<std::string> switches = {})
    {
        switches.insert(switches.begin(), {"--instance", recallworld::kInstance, "--report", report(), "--commsd"});
        peer.reset(new kwtest::PeerProcess(RECALLSERVICE_PEER, switches));
        unsigned servicePort = 0;
        unsigned daemonPort = 0;
        ASSERT_EQ(2, sscanf(peer->firstLine().c_str(), "port %u commsd %u", &servicePort, &daemonPort))
            << peer->firstLine();
        ASSERT_TRUE(recallworld::SetNumber("Session", "nKWDPORT", daemonPort));
    }
    std::string report() const { return folder / "report"; }

    // The entry point of the product as the host finds it.
    RecallNoteActualFn EntryPoint()
    {
        product = dlopen(KWLNRECALL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(nullptr, product) << dlerror();
        if (product == nullptr)
            return nullptr;
        void* symbol = dlsym(product, "RecallNoteActual");
        EXPECT_NE(nullptr, symbol) << dlerror();
        return reinterpret_cast<RecallNoteActualFn>(symbol);
    }
    int Recall(LNRecallLogCallback log = CaptureRecallLog, NOTEID noteId = 42)
    {
        RecallNoteActualFn recall = EntryPoint();
        if (recall == nullptr)
            return -100;
        return recall(database, note, noteId, log, recallworld::kInstance, "value6", nullptr);
    }

    // The requests the peer reported: one map of its lines per request.
    std::vector<std::map<std::string, std::string>> Requests() const
    {
        return recallworld::ReportedRequests(report());
    }
    static bool Logged(unsigned long level, const std::string& text)
    {
        for (const RecallLogLine& line : RecallLog()) {
            if (line.level == level && line.text == text)
                return true;
        }
        return false;
    }
    static bool LoggedPrefix(const std::string& prefix) { return FirstLineStartingWith(prefix) != nullptr; }
    // The first line that starts with prefix; null when there is none.
    static const RecallLogLine* FirstLineStartingWith(const std::string& prefix)
    {
        for (const RecallLogLine& line : RecallLog()) {
            if (line.text.compare(0, prefix.size(), prefix) == 0)
                return &line;
        }
        return nullptr;
    }
    std::string SavedBodyLine(int index)
    {
        char text[512];
        return notes_test_body_line(note, 1, index, text, sizeof text) < 0 ? "<none>" : text;
    }
    bool StagingEmpty() const { return std::filesystem::is_empty(folder / "staging"); }
    // The text of the first line that starts with prefix, "<none>" when there is none.
    static std::string LineStartingWith(const std::string& prefix)
    {
        const RecallLogLine* line = FirstLineStartingWith(prefix);
        return line != nullptr ? line->text : "<none>";
    }
    // Starts the peer program reading its behaviour from the mode file, which holds line.
    void StartPeerWithMode(const std::string& line)
    {
        SetMode(line);
        StartPeer({"--mode-file", folder / "mode"});
    }
    void SetMode(const std::string& line) { std::ofstream(folder / "mode", std::ios::trunc) << line << "\n"; }
    // A fresh stubbed note in a database of its own for the next recall of the same case.
    void NextNote()
    {
        RecallLog().clear();
        note = recallworld::MakeStubbedNote(&database);
        ASSERT_NE(0u, note);
    }
    // Whether the recall of the note failed as every failure must: 0, the general text once in
    // the saved Body, no document imported into its database, the failure logged.
    void ExpectFailedWithNothingImported(int result)
    {
        EXPECT_EQ(0, result);
        EXPECT_EQ(1, notes_test_body_line_count(note, 1));
        EXPECT_EQ(kGeneralText, SavedBodyLine(0));
        EXPECT_EQ(1, notes_test_document_count(database)) << "a document was added";
        EXPECT_GT(0, notes_test_document_xml(database, kUnid, nullptr, 0)) << "the stubbed document was replaced";
        EXPECT_TRUE(Logged(1, "Error: general recall failure."));
    }

    static kwtest::TempFolder* world;
    const kwtest::TempFolder& folder = *world;
    kwtest::CurrentFolderGuard restoreFolder;
    std::unique_ptr<kwtest::PeerProcess> peer;
    void* product = nullptr;
    DBHANDLE database = 0;
    NOTEHANDLE note = 0;
};

kwtest::TempFolder* RecallEndToEndTest::world = nullptr;

TEST_F(RecallEndToEndTest, RecallImportsTheArchivedDocument)
{
    StartPeer();
    EXPECT_EQ(1, Recall());

    std::vector<std::map<std::string, std::string>> requests = Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("90", requests[0]["appType"]);
    EXPECT_EQ(recallworld::kSource, requests[0]["metaData"]);
    EXPECT_EQ("", requests[0]["error"]);
    const std::string staging = requests[0]["dstFileName"];
    EXPECT_EQ(0u, staging.rfind(folder / "staging/kwlndm_", 0)) << staging;

    // The importer got the document from offset 133 on, and the stubbed document was replaced.
    char imported[sizeof kDxl] = {};
    EXPECT_EQ(strlen(kDxl), notes_test_import_bytes(imported, sizeof imported - 1));
    EXPECT_STREQ(kDxl, imported);
    EXPECT_EQ(NOTES_TEST_IMPORT_REPLACED, notes_test_last_import_outcome());
    EXPECT_TRUE(Logged(2, "Entered hook actual DLL."));
    EXPECT_TRUE(Logged(1, "Note was recalled successfully."));
    EXPECT_TRUE(Logged(1, "Deleted staging file [" + staging + "]."));
    EXPECT_FALSE(kwtest::PathExists(staging));
}

TEST_F(RecallEndToEndTest, ErasedDataAbortsWithTheErasedText)
{
    StartPeer({"--code", "45"});
    EXPECT_EQ(2, Recall());
    EXPECT_TRUE(Logged(1, "Received response from Service:  DMR_E_DATA_ERASED"));
    EXPECT_TRUE(Logged(1, "Recall was aborted."));
    EXPECT_EQ(1, notes_test_body_line_count(note, 1));
    EXPECT_EQ(kErasedText, SavedBodyLine(0));
    EXPECT_TRUE(StagingEmpty());
}

TEST_F(RecallEndToEndTest, OtherRefusalCodeWritesTheGeneralText)
{
    StartPeer({"--code", "3"});
    EXPECT_EQ(2, Recall());
    EXPECT_TRUE(Logged(1, "Failed to Recall Note"));
    EXPECT_TRUE(Logged(1, "Response Status : 3\n")) << "the service's code is logged";
    EXPECT_EQ(1, notes_test_body_line_count(note, 1));
    EXPECT_EQ(kGeneralText, SavedBodyLine(0));
}

TEST_F(RecallEndToEndTest, NoServiceFailsTheAttach)
{
    EXPECT_EQ(0, Recall());
    EXPECT_TRUE(LoggedPrefix("Failed to attach to local  FSDM client1.  ErrorCode = ["));
    EXPECT_TRUE(Logged(1, "Error: general recall failure."));
    EXPECT_EQ(1, notes_test_body_line_count(note, 1));
    EXPECT_EQ(kGeneralText, SavedBodyLine(0));
    EXPECT_TRUE(StagingEmpty());
}

TEST_F(RecallEndToEndTest, PeerClosingWithoutReplyFails)
{
    StartPeer({"--close"});
    EXPECT_EQ(0, Recall());
    EXPECT_TRUE(Logged(1, "Failed to receive response for DMR_GENERIC_RECALL_REQ"));
    EXPECT_EQ(1, notes_test_body_line_count(note, 1));
    EXPECT_EQ(kGeneralText, SavedBodyLine(0));
    EXPECT_TRUE(StagingEmpty());
}

TEST_F(RecallEndToEndTest, MalformedReplyFailsTheRecallNamingItsCause)
{
    // Each reply the peer sends in place of the real one, and the part of the session's account
    // of it that the log must carry. A data mover that closed is told apart from the others.
    struct Case {
        const char* mode;
        std::string cause;
    } const cases[] = {
        {"drop", "Received Msg=150995203:KWS_PM_PABORT_REQ"},
        {"malformed above-maximum", "size (67108865) larger than max size (67108864)"},
        {"malformed version", "Bad version (99)"},
        {"malformed type", "Received Msg=1258291209:DMR_GENERIC_RECALL_REQ, Expected=1258291210:DMR_GENERIC_RECALL_RESP"},
        {"malformed garbage", "Bad version (1195463234)"},
        {"malformed cut-short", "The receive failed in the middle of a message"},
        {"malformed lying-length", "Failed to unserialize XDR buffer, msgType=1258291210"},
    };
    StartPeerWithMode("ok");
    const std::string outside = folder / "outside";
    std::filesystem::create_directories(outside);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        NextNote();
        SetMode(c.mode);
        ExpectFailedWithNothingImported(Recall());
        EXPECT_TRUE(Logged(1, "Failed to receive response for DMR_GENERIC_RECALL_REQ"));
        const std::string line = LineStartingWith("Failed to receive response from local FSDM client1.  ErrorCode = [");
        EXPECT_NE(std::string::npos, line.find(c.cause)) << line;
        EXPECT_TRUE(StagingEmpty());
    }
    EXPECT_TRUE(std::filesystem::is_empty(outside));
}

TEST_F(RecallEndToEndTest, StagingFileReplacedByNoRegularFileFailsTheRecall)
{
    // Old code waited for ever to open a FIFO: the case runs in a process of its own, whose
    // wait ends by the case's deadline.
    KW_CASE_IN_FRESH_PROCESS();
    // A staging-like file outside the staging folder, which a link in the staging file's place
    // would have imported.
    const std::string outside = folder / "outside";
    std::filesystem::create_directories(outside);
    const std::string foreign = outside + "/kwlndm_foreign";
    const std::string foreignBytes = std::string(133, 'H') +
                                     "<document unid='0000000A0000000B0000000C0000000D'><item name='Body'>foreign</item>"
                                     "</document>";
    std::ofstream(foreign, std::ios::binary) << foreignBytes;
    struct Case {
        std::string mode;
        std::string found;
        // Whether the clean-up leaves what stands at the name (a directory is not removed).
        bool stays;
    } const cases[] = {
        {"link " + foreign, "a symbolic link", false},
        {"directory", "a directory", true},
        {"fifo", "a FIFO", false},
    };
    StartPeerWithMode("ok");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        NextNote();
        SetMode(c.mode);
        ExpectFailedWithNothingImported(Recall());
        std::vector<std::map<std::string, std::string>> requests = Requests();
        ASSERT_FALSE(requests.empty());
        const std::string staging = requests.back()["dstFileName"];
        EXPECT_EQ("", requests.back()["error"]);
        EXPECT_TRUE(Logged(1, "Response Recieved for DMR_GENERIC_RECALL_REQ"));
        EXPECT_TRUE(Logged(1, "Error: unable to open restore data file. fopen(...) returned NULL."));
        EXPECT_TRUE(Logged(1, "Error: the staging file [" + staging + "] is " + c.found +
                                  ", not a regular file; it is not read."));
        EXPECT_FALSE(LoggedPrefix("Opened staging file: "));
        if (c.stays) {
            EXPECT_TRUE(Logged(1, "Error: unable to erase staging file: [" + staging + "]."));
            EXPECT_TRUE(Logged(1, "Error: unlink(...) failed with errno [" + std::to_string(EISDIR) + "]: [" +
                                      strerror(EISDIR) + "]."));
            EXPECT_TRUE(std::filesystem::is_directory(staging));
            std::filesystem::remove(staging);
        } else {
            EXPECT_TRUE(Logged(1, "Deleted staging file [" + staging + "]."));
        }
        EXPECT_TRUE(StagingEmpty());
        // Nothing outside the staging folder was changed or removed.
        std::ifstream in(foreign, std::ios::binary);
        const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(foreignBytes, kept);
        EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(outside), std::filesystem::directory_iterator()));
    }
    // The thread that met them recalls the next document as ever: a FIFO no longer holds it.
    NextNote();
    SetMode("ok");
    EXPECT_EQ(1, Recall());
    EXPECT_TRUE(Logged(1, "Note was recalled successfully."));
    EXPECT_TRUE(StagingEmpty());
}

TEST_F(RecallEndToEndTest, DocumentBeingRestoredByAnotherProcessAborts)
{
    KW_CASE_IN_FRESH_PROCESS();
    recallworld::SemaphoreHolder holder;
    ASSERT_TRUE(holder.held());
    StartPeer();
    EXPECT_EQ(2, Recall());
    EXPECT_TRUE(Logged(1, "Warning: this document is currently being restored by another process. This recall request "
                          "will therefore be aborted."));
    EXPECT_TRUE(Requests().empty()) << "nothing was sent";
    EXPECT_EQ(-1, notes_test_body_line_count(note, 0)) << "the document was left alone";
    EXPECT_TRUE(StagingEmpty());
}

TEST_F(RecallEndToEndTest, UnreadableStubLeavesTheDocumentAlone)
{
    notes_test_add_body_line(note, "original");
    notes_test_fail_call("NSFItemGetText", 1, 0);
    EXPECT_EQ(0, Recall());
    EXPECT_TRUE(Logged(1, "Error: unable to extract stub data."));
    EXPECT_EQ(1, notes_test_body_line_count(note, 0));
    char text[64];
    notes_test_body_line(note, 0, 0, text, sizeof text);
    EXPECT_STREQ("original", text);
    EXPECT_EQ(0u, notes_test_update_count(note));
}

TEST_F(RecallEndToEndTest, MissingValuesWithoutCallbackReturnZeroSilently)
{
    RecallNoteActualFn recall = EntryPoint();
    ASSERT_NE(nullptr, recall);
    EXPECT_EQ(0, recall(database, note, 42, nullptr, nullptr, "value6", nullptr));
    EXPECT_EQ(0, recall(database, note, 42, CaptureRecallLog, recallworld::kInstance, nullptr, nullptr));
    ASSERT_EQ(1u, RecallLog().size());
    EXPECT_EQ("RecallNoteActual", RecallLog()[0].function);
    EXPECT_EQ("Error: invalid or NULL parameters passed in.", RecallLog()[0].text);
}

}  // namespace recall_end_to_end_test
