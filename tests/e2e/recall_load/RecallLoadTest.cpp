// The recall under its host's load: the built product library loaded once with dlopen, as a Notes
// server loads it, and RecallNoteActual called from many threads at once, a long run of recalls
// in a row, against a data mover that fails in every way it can, and in runs of failed recalls
// that must keep no heap, all in one process whose signal state is the server's (SIGPIPE at its
// default action, SIGCHLD ignored). The data mover is the RecallService peer program (with this
// machine's communications daemon beside it), which writes each request's own document into its
// staging file, so that every recall can be checked against its own document.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/CaseClock.h"
#include "common/Emulation.h"
#include "common/HeapInUse.h"
#include "common/PeerProcess.h"
#include "common/RecallWorld.h"
#include "common/TempFolder.h"
#include "base/KWPI_Focus.h"
#include "notes_test.h"

namespace recall_load_test {

typedef void (*LogCallback)(const char* function, unsigned long level, const char* format, ...);
typedef int32_t (*RecallNoteActualFn)(DBHANDLE, NOTEHANDLE, NOTEID, LogCallback, const char*, const char*, void*);

const char kGeneralText[] = "Error in recalling Note. Please try again\n";
const char kErasedText[] = "Document has been erased from backed up media, cannot be recovered.";
const char kBusyText[] = "Warning: this document is currently being restored by another process. This recall request "
                         "will therefore be aborted.";
const char kAttachFailed[] = "Failed to attach to local  FSDM client1.  ErrorCode = [";

// ---- the host's log callback, one log per thread --------------------------------------------

struct LogLine {
    std::string function;
    unsigned long level;
    std::string text;
};

thread_local std::vector<LogLine> t_log;

void CaptureLog(const char* function, unsigned long level, const char* format, ...)
{
    char text[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    t_log.push_back(LogLine{function != nullptr ? function : "<null>", level, text});
}

bool Logged(const std::vector<LogLine>& log, unsigned long level, const std::string& text)
{
    for (const LogLine& line : log) {
        if (line.level == level && line.text == text)
            return true;
    }
    return false;
}

// Whether a line begins with prefix (and holds part further on, when part is given).
bool LoggedPrefix(const std::vector<LogLine>& log, const std::string& prefix, const std::string& part = std::string())
{
    for (const LogLine& line : log) {
        const bool begins = line.text.compare(0, prefix.size(), prefix) == 0;
        if (begins && line.text.find(part, prefix.size()) != std::string::npos)
            return true;
    }
    return false;
}

// The staging file a recall's log says it deleted; empty when it says none.
std::string DeletedStaging(const std::vector<LogLine>& log)
{
    const std::string head = "Deleted staging file [";
    for (const LogLine& line : log) {
        if (line.text.compare(0, head.size(), head) == 0 && line.text.size() > head.size() + 2)
            return line.text.substr(head.size(), line.text.size() - head.size() - 2);
    }
    return std::string();
}

std::string Dump(const std::vector<LogLine>& log)
{
    std::string text;
    for (const LogLine& line : log)
        text += "  " + line.function + " [" + std::to_string(line.level) + "] " + line.text + "\n";
    return text;
}

// ---- the process's own figures --------------------------------------------------------------

struct Usage {
    size_t descriptors = 0;
    size_t threads = 0;
    // Resident memory; under AddressSanitizer the bytes the allocator has handed out and not
    // taken back, since its quarantine keeps freed blocks resident on purpose.
    size_t memoryKiB = 0;
};

Usage Measure()
{
    Usage usage;
    usage.descriptors = recallworld::OpenDescriptors();
    usage.threads = static_cast<size_t>(recallworld::ProcessStatus("Threads"));
#ifdef __SANITIZE_ADDRESS__
    usage.memoryKiB = kwtest::HeapInUse() / 1024;
#else
    usage.memoryKiB = static_cast<size_t>(recallworld::ProcessStatus("VmRSS"));
#endif
    return usage;
}

// Entries of a folder whose names start with prefix.
std::vector<std::string> Entries(const std::string& folder, const std::string& prefix = std::string())
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) == 0)
            names.push_back(name);
    }
    return names;
}

// ---- documents ------------------------------------------------------------------------------

// One stubbed document of its own: its universal id names its recall semaphore, its stub names a
// source path no other document has, and the peer writes back a document carrying both.
struct Document {
    DBHANDLE database = 0;
    NOTEHANDLE note = 0;
    NOTEID id = 0;
    std::string unid;
    std::string stub;
    std::string sourcePath;

    // What the database must hold for it after a good recall.
    std::string ExpectedXml() const
    {
        return "<document unid='" + unid + "'><item name='Body'>" + sourcePath + "</item></document>";
    }
    std::string SavedXml() const
    {
        std::string xml(4096, '\0');
        const long size = notes_test_document_xml(database, unid.c_str(), &xml[0], xml.size());
        if (size < 0)
            return "<none>";
        xml.resize(std::min(static_cast<size_t>(size), xml.size()));
        return xml;
    }
    int SavedBodyLines() const { return notes_test_body_line_count(note, 1); }
    std::string SavedBodyLine() const
    {
        char text[512];
        return notes_test_body_line(note, 1, 0, text, sizeof text) < 0 ? "<none>" : text;
    }
};

// The index-th document (of a set named by group) of the database. Every word of the originator
// id has ten digits, so that the semaphore names, the words printed one after another, differ.
Document MakeDocument(DBHANDLE database, unsigned group, unsigned index)
{
    Document document;
    document.database = database;
    document.id = 1000 + group * 1000 + index;
    ORIGINATORID originator{};
    originator.File.Innards[0] = 1000000000u + group;
    originator.File.Innards[1] = 2000000000u + index;
    originator.Note.Innards[0] = 3000000000u;
    originator.Note.Innards[1] = 4000000000u + group * 1000 + index;
    char unid[33];
    snprintf(unid, sizeof unid, "%08X%08X%08X%08X", originator.File.Innards[0], originator.File.Innards[1],
             originator.Note.Innards[0], originator.Note.Innards[1]);
    document.unid = unid;
    document.note = notes_test_create_note(database, &originator);
    // Tokens 4, 6, 7, 8 and 12 make the source path; the peer takes token 8 as the universal id.
    const std::string token4 = std::to_string(group * 1000 + index);
    const std::string token6 = "set" + std::to_string(group);
    const std::string token7 = "doc" + std::to_string(index);
    const std::string token12 = "archive" + std::to_string(group) + "_" + std::to_string(index) + ".nsf";
    const std::string& stub = document.stub = "a?b?c?" + token4 + "?e?" + token6 + "?" + token7 + "?" + document.unid + "?i?j?k?" + token12;
    if (document.note != 0)
        notes_test_set_text_item(document.note, "StubData", stub.c_str());
    document.sourcePath = "0:" + token4 + ":" + token6 + ":" + token7 + ":" + document.unid + ":1:" +
                          std::to_string(token12.size()) + ":" + token12;
    return document;
}

// ---- the fixture ----------------------------------------------------------------------------

// What one recall returned and logged.
struct Outcome {
    int result = -100;
    std::vector<LogLine> log;
};

// One world folder for the whole program: the product stays loaded from one test to the next and
// keeps what a host keeps for its lifetime (the registry folder it read once, the crypto library
// and its logs in the working folder, the port it last found for the service), so every test
// makes its world at the same paths.
class RecallLoadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        world = new kwtest::TempFolder;
        const std::string registry = *world / "registry";
        setenv("KWREG", registry.c_str(), 1);
        product = dlopen(KWLNRECALL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (product != nullptr)
            entry = reinterpret_cast<RecallNoteActualFn>(dlsym(product, "RecallNoteActual"));
    }
    static void TearDownTestSuite()
    {
        // The product stays loaded, as in its host: threads it started live on until the end.
        delete world;
        world = nullptr;
    }

    void SetUp() override
    {
        ASSERT_NE(nullptr, product) << dlerror();
        ASSERT_NE(nullptr, entry) << "RecallNoteActual is not exported";
        // The server's own signal state, set again for every test after whatever ran before.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGCHLD, SIG_IGN);
        for (const char* name : {"ORVANTA_INST", "ORVANTA_VM", "ORVANTA_CNAME", "ORVANTA_GROUP"})
            unsetenv(name);
        std::error_code error;
        std::filesystem::create_directories(folder / "registry", error);
        for (const std::string& name : Entries(folder / "staging"))
            std::filesystem::remove(folder / ("staging/" + name), error);
        std::filesystem::remove(report(), error);
        std::filesystem::remove(modeFile(), error);
        KWPI_Focus::setFocus(recallworld::kInstance);
        notes_test_reset();
        database = notes_test_create_database("R1");
        ASSERT_EQ("", recallworld::MakeWorld(folder.path(), 1, KWCL_LIBRARY));
        ASSERT_TRUE(recallworld::SetNumber("Session", "nIdleCallTimeOut", 600));
    }
    void TearDown() override
    {
        peer.reset();
        notes_test_reset();
    }

    // Starts (or starts again) the data mover: it echoes each request's document, serves many
    // recalls at once and reads its mode file for each connection.
    void StartPeer()
    {
        peer.reset();
        peer.reset(new kwtest::PeerProcess(RECALLSERVICE_PEER,
                                           {"--instance", recallworld::kInstance, "--report", report(), "--commsd",
                                            "--echo", "--concurrent", "--mode-file", modeFile()}));
        unsigned servicePort = 0;
        unsigned daemonPort = 0;
        ASSERT_EQ(2, sscanf(peer->firstLine().c_str(), "port %u commsd %u", &servicePort, &daemonPort))
            << peer->firstLine();
        ASSERT_TRUE(recallworld::SetNumber("Session", "nKWDPORT", daemonPort));
    }
    // How the data mover answers from now on (see recallservice_peer's usage).
    void SetMode(const std::string& mode) { std::ofstream(modeFile(), std::ios::trunc) << mode << "\n"; }

    Outcome Recall(const Document& document, NOTEHANDLE note = 0)
    {
        t_log.clear();
        Outcome outcome;
        outcome.result = entry(document.database, note != 0 ? note : document.note, document.id, CaptureLog,
                               recallworld::kInstance, "value6", nullptr);
        outcome.log.swap(t_log);
        return outcome;
    }

    // The requests the peer reported: one map of its lines per request.
    std::vector<std::map<std::string, std::string>> Requests() const
    {
        return recallworld::ReportedRequests(report());
    }

    // A recall that went well, checked against its own document.
    void ExpectRecalled(const Document& document, const Outcome& outcome, const std::string& context)
    {
        EXPECT_EQ(1, outcome.result) << context << "\n" << Dump(outcome.log);
        EXPECT_TRUE(Logged(outcome.log, 1, "Note was recalled successfully.")) << context;
        EXPECT_TRUE(Logged(outcome.log, 1, "Source path: [" + document.sourcePath + "].")) << context;
        EXPECT_EQ(document.ExpectedXml(), document.SavedXml()) << context;
        EXPECT_EQ(-1, document.SavedBodyLines()) << context << ": no error text was saved";
        const std::string staging = DeletedStaging(outcome.log);
        EXPECT_EQ(0u, staging.rfind(folder / "staging/kwlndm_", 0)) << context << ": " << staging;
        EXPECT_FALSE(kwtest::PathExists(staging)) << context << ": " << staging;
    }

    // A recall that failed or was aborted after the exchange: the text in the document's Body,
    // and the staging file gone.
    void ExpectBodyText(const Document& document, const Outcome& outcome, const std::string& text,
                        const std::string& context)
    {
        EXPECT_EQ(1, document.SavedBodyLines()) << context;
        EXPECT_EQ(text, document.SavedBodyLine()) << context;
        EXPECT_TRUE(Entries(folder / "staging").empty()) << context << ": a staging file was left";
        (void)outcome;
    }

    // Runs 50 recalls that the data mover fails in one way and checks the heap they keep (below).
    void ExpectFailedRecallsKeepNoHeap(const std::string& mode, const std::string& logLine, bool prefix,
                                       const std::string& cause, unsigned requests);

    // The named semaphores left in the instance's lock folder.
    std::vector<std::string> Semaphores() const { return Entries(folder / "temp/locks", "sem_"); }

    std::string report() const { return folder / "report"; }
    std::string modeFile() const { return folder / "mode"; }

    static kwtest::TempFolder* world;
    static void* product;
    static RecallNoteActualFn entry;
    const kwtest::TempFolder& folder = *world;
    kwtest::CurrentFolderGuard restoreFolder;
    std::unique_ptr<kwtest::PeerProcess> peer;
    DBHANDLE database = 0;
};

kwtest::TempFolder* RecallLoadTest::world = nullptr;
void* RecallLoadTest::product = nullptr;
RecallNoteActualFn RecallLoadTest::entry = nullptr;

// ---- the cases ------------------------------------------------------------------------------

// Eight server threads recall 25 documents each at once; every recall gets its own document back
// (the peer writes each request's own), its own staging file, and no other document's bytes.
TEST_F(RecallLoadTest, EightThreadsRecallTheirOwnDocumentsAtOnce)
{
    constexpr unsigned kThreads = 8;
    constexpr unsigned kPerThread = 25;
    StartPeer();
    std::vector<std::vector<Document>> documents(kThreads);
    for (unsigned t = 0; t < kThreads; ++t) {
        for (unsigned i = 0; i < kPerThread; ++i) {
            documents[t].push_back(MakeDocument(database, t, i));
            ASSERT_NE(0u, documents[t].back().note);
        }
    }

    std::vector<std::vector<Outcome>> outcomes(kThreads);
    {
        std::mutex start;
        std::condition_variable go;
        bool started = false;
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                {
                    std::unique_lock<std::mutex> lock(start);
                    go.wait(lock, [&] { return started; });
                }
                for (const Document& document : documents[t])
                    outcomes[t].push_back(Recall(document));
            });
        }
        {
            std::lock_guard<std::mutex> lock(start);
            started = true;
        }
        go.notify_all();
        for (std::thread& thread : threads)
            thread.join();
    }

    std::map<std::string, std::string> stagingOf;  // source path -> staging file deleted
    for (unsigned t = 0; t < kThreads; ++t) {
        for (unsigned i = 0; i < kPerThread; ++i) {
            const std::string context = "thread " + std::to_string(t) + ", document " + std::to_string(i);
            ExpectRecalled(documents[t][i], outcomes[t][i], context);
            stagingOf[documents[t][i].sourcePath] = DeletedStaging(outcomes[t][i].log);
        }
    }
    // One request per recall, each for the staging file that recall made and deleted.
    const std::vector<std::map<std::string, std::string>> requests = Requests();
    EXPECT_EQ(kThreads * kPerThread, requests.size());
    std::set<std::string> stagingFiles;
    for (const auto& request : requests) {
        EXPECT_EQ("", request.at("error"));
        ASSERT_EQ(1u, stagingOf.count(request.at("metaData"))) << request.at("metaData");
        EXPECT_EQ(stagingOf[request.at("metaData")], request.at("dstFileName"));
        stagingFiles.insert(request.at("dstFileName"));
    }
    EXPECT_EQ(kThreads * kPerThread, stagingFiles.size()) << "every recall had a staging file of its own";
    EXPECT_TRUE(Entries(folder / "staging").empty());
    EXPECT_EQ(std::vector<std::string>(), Semaphores());
}

// Two threads recall one document at once: the one that holds the document's semaphore recalls
// it; the other is turned away at once without a word to the data mover and leaves the document
// alone. Once the first is done, the document can be recalled again.
TEST_F(RecallLoadTest, SecondRecallOfOneDocumentIsTurnedAway)
{
    StartPeer();
    const Document document = MakeDocument(database, 9, 0);
    ASSERT_NE(0u, document.note);
    // The second thread's handle of the same document, as a second server thread opens it.
    ORIGINATORID originator{};
    originator.File.Innards[0] = 1000000009u;
    originator.File.Innards[1] = 2000000000u;
    originator.Note.Innards[0] = 3000000000u;
    originator.Note.Innards[1] = 4000009000u;
    const NOTEHANDLE second = notes_test_create_note(database, &originator);
    ASSERT_NE(0u, second);
    notes_test_set_text_item(second, "StubData", document.stub.c_str());

    const std::string fifo = folder / "hold";
    std::filesystem::remove(fifo);
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    SetMode("hold " + fifo);

    Outcome first;
    std::thread owner([&] { first = Recall(document); });
    // The peer opens the FIFO once it has the first recall's request: the first recall holds the
    // document's semaphore from before its attach until after the reply.
    const int release = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(release, 0) << strerror(errno);
    SetMode("ok");
    Outcome turnedAway;
    std::thread other([&] { turnedAway = Recall(document, second); });
    other.join();
    close(release);
    owner.join();

    EXPECT_EQ(2, turnedAway.result) << Dump(turnedAway.log);
    EXPECT_TRUE(Logged(turnedAway.log, 1, kBusyText)) << Dump(turnedAway.log);
    EXPECT_TRUE(Logged(turnedAway.log, 1, "Recall was aborted."));
    EXPECT_EQ(-1, notes_test_body_line_count(second, 0)) << "the document was left alone";
    EXPECT_EQ(0u, notes_test_update_count(second));
    ExpectRecalled(document, first, "the owner");
    EXPECT_EQ(1u, Requests().size()) << "the turned-away recall sent nothing";

    const Outcome again = Recall(document);
    ExpectRecalled(document, again, "after both");
    EXPECT_TRUE(Entries(folder / "staging").empty());
    EXPECT_EQ(std::vector<std::string>(), Semaphores());
}

// A long life in one process: recalls in a row (fewer under the emulator, which runs each one many
// times slower) hold no more descriptors, threads or memory at the end than after the first 50,
// and leave no staging file or semaphore behind.
TEST_F(RecallLoadTest, LongRunKeepsDescriptorsThreadsAndMemory)
{
    // Its 300 recalls under the emulator take about three minutes on busy cores.
    kwtest::AllowCaseSeconds(720);
    const unsigned total = kwtest::RunsUnderUserModeEmulator() ? 300 : 1000;
    constexpr unsigned kSettled = 50;
    StartPeer();
    std::vector<Document> documents;
    for (unsigned i = 0; i < 8; ++i)
        documents.push_back(MakeDocument(database, 20, i));

    Usage settled;
    unsigned failures = 0;
    for (unsigned n = 1; n <= total && failures < 5; ++n) {
        const Document& document = documents[n % documents.size()];
        const Outcome outcome = Recall(document);
        if (outcome.result != 1 || document.SavedXml() != document.ExpectedXml()) {
            ++failures;
            ADD_FAILURE() << "recall " << n << " returned " << outcome.result << "\n" << Dump(outcome.log);
        }
        if (n == kSettled)
            settled = Measure();
    }
    const Usage end = Measure();
    const char* memory =
#ifdef __SANITIZE_ADDRESS__
        "heap KiB in use";
#else
        "RSS KiB";
#endif
    printf("after %u recalls: %zu descriptors, %zu threads, %s %zu\n", kSettled, settled.descriptors,
           settled.threads, memory, settled.memoryKiB);
    printf("after %u recalls: %zu descriptors, %zu threads, %s %zu\n", total, end.descriptors, end.threads, memory,
           end.memoryKiB);
    RecordProperty("settled", std::to_string(settled.descriptors) + " fds, " + std::to_string(settled.threads) +
                                  " threads, " + std::to_string(settled.memoryKiB) + " KiB");
    RecordProperty("end", std::to_string(end.descriptors) + " fds, " + std::to_string(end.threads) + " threads, " +
                              std::to_string(end.memoryKiB) + " KiB");
    EXPECT_LE(end.descriptors, settled.descriptors + 4);
    EXPECT_LE(end.threads, settled.threads);
    EXPECT_LE(end.memoryKiB, settled.memoryKiB + 2048);
    EXPECT_EQ(total, Requests().size());
    EXPECT_TRUE(Entries(folder / "staging").empty());
    EXPECT_EQ(std::vector<std::string>(), Semaphores());
}

// The data mover fails at random (a fixed seed) in each way it can: it drops the connection after
// the request, replies past the session's idle call time-out, replies with another code, refuses
// the attach, or is restarted between recalls (with one recall while it is down). Each recall
// ends with the result, log and Body text of its failure, and the good recall after it succeeds.
TEST_F(RecallLoadTest, FailingDataMoverEndsEachRecallAndTheNextSucceeds)
{
    // The receive of the reply waits without limit, in slices of this many seconds.
    ASSERT_TRUE(recallworld::SetNumber("Session", "nIdleCallTimeOut", 1));
    StartPeer();
    enum Fault { kDrop, kLate, kOtherCode, kErased, kRefuse, kRestart };
    const char* const names[] = {"drop", "late", "other code", "erased", "refuse", "restart"};
    // Each failure twice, in an order drawn from a fixed seed (std::mt19937's numbers are the
    // same everywhere).
    std::vector<Fault> faults;
    for (int round = 0; round < 2; ++round) {
        for (Fault fault : {kDrop, kLate, kOtherCode, kErased, kRefuse, kRestart})
            faults.push_back(fault);
    }
    std::mt19937 random(20240611u);
    for (size_t i = faults.size() - 1; i > 0; --i)
        std::swap(faults[i], faults[random() % (i + 1)]);
    const int otherCodes[] = {0, 2, 3, 44, 46, 99};

    unsigned index = 0;
    for (Fault fault : faults) {
        const std::string context = std::string("fault ") + names[fault] + " (" + std::to_string(index) + ")";
        const Document document = MakeDocument(database, 30, index++);
        ASSERT_NE(0u, document.note);
        const size_t sent = Requests().size();
        switch (fault) {
        case kDrop: {
            SetMode("drop");
            const Outcome outcome = Recall(document);
            EXPECT_EQ(0, outcome.result) << context << "\n" << Dump(outcome.log);
            EXPECT_TRUE(Logged(outcome.log, 1, "Failed to receive response for DMR_GENERIC_RECALL_REQ")) << context;
            EXPECT_TRUE(Logged(outcome.log, 1, "Error: general recall failure.")) << context;
            ExpectBodyText(document, outcome, kGeneralText, context);
            EXPECT_EQ(sent + 1, Requests().size()) << context;
            break;
        }
        case kLate: {
            // Past two slices of the idle call time-out: the recall keeps waiting for the reply.
            SetMode("late 2500");
            ExpectRecalled(document, Recall(document), context);
            break;
        }
        case kOtherCode: {
            const int code = otherCodes[random() % 6];
            SetMode("code " + std::to_string(code));
            const Outcome outcome = Recall(document);
            EXPECT_EQ(2, outcome.result) << context << " " << code << "\n" << Dump(outcome.log);
            EXPECT_TRUE(Logged(outcome.log, 1, "Failed to Recall Note")) << context;
            EXPECT_TRUE(Logged(outcome.log, 1, "Recall was aborted.")) << context;
            ExpectBodyText(document, outcome, kGeneralText, context);
            break;
        }
        case kErased: {
            SetMode("code 45");
            const Outcome outcome = Recall(document);
            EXPECT_EQ(2, outcome.result) << context << "\n" << Dump(outcome.log);
            EXPECT_TRUE(Logged(outcome.log, 1, "Received response from Service:  DMR_E_DATA_ERASED")) << context;
            ExpectBodyText(document, outcome, kErasedText, context);
            break;
        }
        case kRefuse: {
            SetMode("refuse");
            const Outcome outcome = Recall(document);
            EXPECT_EQ(0, outcome.result) << context << "\n" << Dump(outcome.log);
            EXPECT_TRUE(LoggedPrefix(outcome.log, kAttachFailed)) << context << "\n" << Dump(outcome.log);
            EXPECT_TRUE(Logged(outcome.log, 1, "Error: general recall failure.")) << context;
            ExpectBodyText(document, outcome, kGeneralText, context);
            EXPECT_EQ(sent, Requests().size()) << context << ": nothing was sent";
            break;
        }
        case kRestart: {
            peer.reset();
            const Outcome outcome = Recall(document);
            EXPECT_EQ(0, outcome.result) << context << "\n" << Dump(outcome.log);
            EXPECT_TRUE(LoggedPrefix(outcome.log, kAttachFailed)) << context << "\n" << Dump(outcome.log);
            ExpectBodyText(document, outcome, kGeneralText, context);
            StartPeer();
            break;
        }
        }
        SetMode("ok");
        const Document next = MakeDocument(database, 31, index);
        ASSERT_NE(0u, next.note);
        ExpectRecalled(next, Recall(next), "the good recall after " + context);
    }
    EXPECT_TRUE(Entries(folder / "staging").empty());
    EXPECT_EQ(std::vector<std::string>(), Semaphores());
}


// ---- failed recalls keep nothing ------------------------------------------------------------

// A data mover that fails every recall in one way, 50 times in a row in this process: the heap
// in use after the 50th recall is the heap after the 10th, within kHeapSlack. What the process
// keeps for its lifetime (settings read once, the crypto library, caches the first recalls fill)
// is made during the first ten. The recalls rotate over a few documents, since the database keeps
// each document's Body: after the first round the failure text only replaces itself. The heap is
// read where its count is exact (KW_CASE_WITH_EXACT_HEAP, common/HeapInUse.h).
constexpr unsigned kWarmUpRecalls = 10;
constexpr unsigned kFailedRecalls = 50;
// The allowance spares what a recall makes once after the warm-up and then keeps in place of the
// old: the certificate store, read again when its folder's time stamp says so, holds new key
// objects, and the crypto library caches its values for a key (a Montgomery context and the
// like, 3.7 KiB) at the key's first use; seen after recall 10 in some runs of a TLS attach. It
// does not spare 1 KiB kept per failure, 40 KiB over the 40 recalls measured
// (FailedRecallHeapCheck.OneKiBKeptPerFailureExceedsTheAllowance).
constexpr size_t kHeapSlack = 16 * 1024;

// The heap one run of failures kept from the warm-up to its end, in bytes (negative: it shrank).
long long HeapKept(size_t warm, size_t end)
{
    return static_cast<long long>(end) - static_cast<long long>(warm);
}

// mode is the data mover's mode line; each failed recall logs logLine, or with prefix set a line
// that begins with it and holds cause (where the failure came from); requests is how many requests
// the data mover receives per recall.
void RecallLoadTest::ExpectFailedRecallsKeepNoHeap(const std::string& mode, const std::string& logLine, bool prefix,
                                                   const std::string& cause, unsigned requests)
{
    KW_CASE_WITH_EXACT_HEAP();
    StartPeer();
    std::vector<Document> documents;
    for (unsigned i = 0; i < 4; ++i) {
        documents.push_back(MakeDocument(database, 40, i));
        ASSERT_NE(0u, documents.back().note);
    }
    SetMode(mode);
    size_t warm = 0;
    unsigned failures = 0;
    for (unsigned n = 1; n <= kFailedRecalls; ++n) {
        {
            // The recall's outcome and log are gone before the heap is read.
            const Document& document = documents[n % documents.size()];
            const Outcome outcome = Recall(document);
            const bool logged = prefix ? LoggedPrefix(outcome.log, logLine, cause) : Logged(outcome.log, 1, logLine);
            if ((outcome.result != 0 || !logged || document.SavedBodyLine() != kGeneralText) && failures++ < 3)
                ADD_FAILURE() << mode << ": recall " << n << " returned " << outcome.result << ", 0 expected with \""
                              << logLine << "\" and the general text in the Body\n"
                              << Dump(outcome.log);
        }
        if (n == kWarmUpRecalls)
            warm = kwtest::HeapInUse();
    }
    const size_t end = kwtest::HeapInUse();
    const long long kept = HeapKept(warm, end);
    printf("%s: %s after recall %u: %zu, after recall %u: %zu (%+lld bytes, %+.0f per recall)\n", mode.c_str(),
           kwtest::HeapInUseSource(), kWarmUpRecalls, warm, kFailedRecalls, end, kept,
           static_cast<double>(kept) / (kFailedRecalls - kWarmUpRecalls));
    EXPECT_LE(kept, static_cast<long long>(kHeapSlack))
        << mode << ": the failed recalls " << kWarmUpRecalls + 1 << " to " << kFailedRecalls << " kept " << kept
        << " bytes of heap";
    EXPECT_EQ(kFailedRecalls * requests, Requests().size()) << mode;
    EXPECT_TRUE(Entries(folder / "staging").empty()) << mode;
    EXPECT_EQ(std::vector<std::string>(), Semaphores()) << mode;
}

// Garbage in place of the connection response: every attach fails at its first answer.
TEST_F(RecallLoadTest, GarbageConnectionResponsesKeepNoHeap)
{
    ExpectFailedRecallsKeepNoHeap("garbage", kAttachFailed, true, "ConnectionExchange", 0);
}

// A data mover of an older version that authenticates by challenge and response, and cuts its
// challenge short and closes: every attach fails in the middle of its authentication.
TEST_F(RecallLoadTest, ChallengesCutShortKeepNoHeap)
{
    ExpectFailedRecallsKeepNoHeap("cut-challenge", kAttachFailed, true, "AuthenticateWithChallenge", 0);
}

// A staging file written short, then a success reply: every import fails.
TEST_F(RecallLoadTest, StagingFilesWrittenShortKeepNoHeap)
{
    ExpectFailedRecallsKeepNoHeap("short 160", "Error: general import failure. DXLImport(...) returned: [4].", false,
                                  std::string(), 1);
}

// A reply whose XDR body fails to decode (its string's length says more bytes than the body
// holds): every receive of the reply fails after the decoder began on it.
TEST_F(RecallLoadTest, RepliesThatFailToDecodeKeepNoHeap)
{
    ExpectFailedRecallsKeepNoHeap("malformed lying-length", "Failed to receive response from local FSDM", true,
                                  "Failed to unserialize XDR buffer", 1);
}

// The allowance does not hide what each failure would keep: 1 KiB held per failure over the 40
// measured recalls, read the same way, exceeds it.
TEST(FailedRecallHeapCheck, OneKiBKeptPerFailureExceedsTheAllowance)
{
    KW_CASE_WITH_EXACT_HEAP();
    std::vector<std::unique_ptr<char[]>> kept;
    kept.reserve(kFailedRecalls - kWarmUpRecalls);
    const size_t warm = kwtest::HeapInUse();
    for (unsigned n = kWarmUpRecalls + 1; n <= kFailedRecalls; ++n) {
        kept.emplace_back(new char[1024]);
        memset(kept.back().get(), static_cast<int>(n), 1024);
    }
    const size_t end = kwtest::HeapInUse();
    EXPECT_GT(HeapKept(warm, end), static_cast<long long>(kHeapSlack)) << warm << " -> " << end;
}

}  // namespace recall_load_test
