// Recalls a stubbed Notes document as the Notes server would: makes a machine of its own in the
// work folder (instance settings, certificate store, crypto library, the Notes stand-in's
// server values and a stubbed note), starts the RecallService peer on loopback, loads the
// product library, calls RecallNoteActual and prints what the library logged, what the service
// was asked and what became of the document; then recalls once more with the service gone.
// Run by tools/demo.sh with KWREG and KWDEMO_WORK set.
#include <dlfcn.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "common/PeerProcess.h"
#include "common/RecallWorld.h"
#include "base/KWPI_Focus.h"
#include "notes_test.h"

namespace {

typedef void (*LogCallback)(const char*, unsigned long, const char*, ...);
typedef int32_t (*RecallNoteActualFn)(DBHANDLE, NOTEHANDLE, NOTEID, LogCallback, const char*, const char*, void*);

void PrintLog(const char* function, unsigned long level, const char* format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    printf("  [%lu] %-24s %s\n", level, function, text);
}

void ShowDocument(DBHANDLE database, NOTEHANDLE note, bool recalled)
{
    char text[512];
    const int lines = notes_test_body_line_count(note, 1);
    for (int i = 0; i < lines; ++i) {
        notes_test_body_line(note, 1, i, text, sizeof text);
        printf("  Body line %d of the saved stub: %s\n", i, text);
    }
    const int outcome = notes_test_last_import_outcome();
    if (recalled && (outcome == NOTES_TEST_IMPORT_REPLACED || outcome == NOTES_TEST_IMPORT_CREATED)) {
        printf("  The importer %s the document; its DXL:\n", outcome == NOTES_TEST_IMPORT_REPLACED ? "replaced" : "created");
        const long length = notes_test_document_xml(database, "00000011000000220000003300000044", text, sizeof text);
        if (length >= 0)
            printf("    %.*s\n", static_cast<int>(std::min<long>(length, sizeof text)), text);
    }
}

}  // namespace

int main()
{
    const char* work = getenv("KWDEMO_WORK");
    if (work == nullptr || getenv("KWREG") == nullptr) {
        fprintf(stderr, "kwdemo: run me through tools/demo.sh (KWREG and KWDEMO_WORK)\n");
        return 2;
    }
    KWPI_Focus::setFocus(recallworld::kInstance);
    DBHANDLE database = 0;
    const NOTEHANDLE note = recallworld::MakeStubbedNote(&database);
    const std::string failure = recallworld::MakeWorld(work, 1, KWCL_LIBRARY);
    if (note == 0 || !failure.empty()) {
        fprintf(stderr, "kwdemo: %s\n", failure.c_str());
        return 1;
    }
    printf("== A stubbed document\n  StubData: %s\n  ServerName srv1/Org, notes.ini in %s/notes\n",
           recallworld::kStub, work);

    const std::string report = std::string(work) + "/requests";
    std::unique_ptr<kwtest::PeerProcess> peer(new kwtest::PeerProcess(
        RECALLSERVICE_PEER, {"--instance", recallworld::kInstance, "--report", report}));
    if (peer->firstLine().rfind("port ", 0) != 0) {
        fprintf(stderr, "kwdemo: the RecallService peer did not start\n");
        return 1;
    }
    printf("  RecallService peer listening on 127.0.0.1, %s", peer->firstLine().c_str());

    void* product = dlopen(KWLNRECALL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    RecallNoteActualFn recall =
        product != nullptr ? reinterpret_cast<RecallNoteActualFn>(dlsym(product, "RecallNoteActual")) : nullptr;
    if (recall == nullptr) {
        fprintf(stderr, "kwdemo: %s\n", dlerror());
        return 1;
    }

    printf("\n== RecallNoteActual, the service answering with success\n");
    int result = recall(database, note, 42, PrintLog, recallworld::kInstance, "demo", nullptr);
    printf("  result %d (1 recalled, 2 aborted, 0 failed, -1 no staging file)\n", result);
    printf("  The service was asked:\n");
    std::ifstream requests(report);
    for (std::string line; std::getline(requests, line);)
        printf("    %s\n", line.c_str());
    ShowDocument(database, note, result == 1);

    printf("\n== RecallNoteActual again, the service gone\n");
    peer.reset();
    notes_test_set_text_item(note, "StubData", recallworld::kStub);
    result = recall(database, note, 42, PrintLog, recallworld::kInstance, "demo", nullptr);
    printf("  result %d\n", result);
    ShowDocument(database, note, result == 1);
    return 0;
}
