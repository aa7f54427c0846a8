// The recall's entry point, which the host's Notes hook calls, and the outer sequence of one
// recall.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/KwEntryGuard.h"
#include "recall/lnNoteXMLRecallerActual.h"

int lnNoteXMLRecallerActual::RecallNote()
{
    static const char kFn[] = "RecallNote";
    int result = 1;
    if (!m_initialized) {
        result = 0;
    } else {
        // Whatever is thrown on the way fails this recall like any other failure: the document
        // gets the failure text and the staging file goes, and nothing reaches the host.
        bool thrown = false;
        const auto report = [&](const char*, const char* description) {
            thrown = true;
            Log(kFn, 1, "Error: caught %s.", description);
        };
        result = KwGuardEntry(kFn, 0, [&] { return RecallSteps(); }, report);
        if (thrown) {
            const bool written = KwGuardEntry(kFn, false, [&] { return SendErrorMsgToNoteBody(101); }, report);
            if (!written)
                Log(kFn, 1, "Error: unable send error message to note's body field.");
            Log(kFn, 1, "Error: recall failure.");
        }
    }

    // The name this recall made goes, whatever stands there by now: unlink() removes a link or a
    // FIFO put in the file's place without opening it or touching what a link points to, and
    // leaves a directory standing, so nothing outside the staging folder is changed.
    if (m_stagingPath[0] != '\0') {
        if (unlink(m_stagingPath) == 0) {
            Log(kFn, 1, "Deleted staging file [%s].", m_stagingPath);
        } else if (errno != ENOENT) {
            const int error = errno;
            Log(kFn, 1, "Error: unable to erase staging file: [%s].", m_stagingPath);
            Log(kFn, 1, "Error: unlink(...) failed with errno [%d]: [%s].", error, strerror(error));
        }
        m_stagingPath[0] = '\0';
    }
    m_initialized = false;
    m_largeNote = false;
    m_imported = false;
    return result;
}

int lnNoteXMLRecallerActual::RecallSteps()
{
    static const char kFn[] = "RecallNote";
    Log(kFn, 1, "Found a stub, attempting to recall corresponding migrated note....");
    StubDataStruct stub;
    if (!ExtractStubData(&stub)) {
        // The document stays as it is: nothing is known that could be told in it.
        Log(kFn, 1, "Error: unable to extract stub data.");
        return 0;
    }
    const int result = RecallNoteInternal(&stub);
    switch (result) {
    case 1:
        Log(kFn, 1, "Note was recalled successfully.");
        break;
    case 2:
        Log(kFn, 1, "Recall was aborted.");
        break;
    case 0:
        if (!SendErrorMsgToNoteBody(101))
            Log(kFn, 1, "Error: unable send error message to note's body field.");
        Log(kFn, 1, "Error: recall failure.");
        break;
    default:
        break;
    }
    return result;
}

extern "C" KW_EXPORT int32_t RecallNoteActual(DBHANDLE database, NOTEHANDLE note, NOTEID noteId,
                                              LNRecallLogCallback log, const char* instanceName,
                                              const char* text, void* opaque)
{
    static const char kFn[] = "RecallNoteActual";
    // Reached only when the recaller could not be made or set up: the recall itself catches its
    // own failures, clean-up included.
    const auto report = [log](const char*, const char* description) {
        if (log != nullptr)
            log(kFn, 1, "Error: caught %s.", description);
    };
    return KwGuardEntry(kFn, 0, [&]() -> int32_t {
        if (database == 0 || note == 0 || noteId == 0 || log == nullptr || instanceName == nullptr || text == nullptr) {
            if (log != nullptr)
                log(kFn, 1, "Error: invalid or NULL parameters passed in.");
            return 0;
        }
        log(kFn, 2, "Entered hook actual DLL.");
        lnNoteXMLRecallerActual recaller;
        if (!recaller.Initialize(database, note, noteId, log, instanceName, text, opaque)) {
            log(kFn, 1, "Error: unabled to initialize note recaller object.");
            return 0;
        }
        const int result = recaller.RecallNote();
        if (result == 0)
            log(kFn, 1, "Error: general recall failure.");
        return result;
    }, report);
}
