// The recall's entry point, which the host's Notes hook calls, and the outer sequence of one
// recall.
#include <unistd.h>

#include <cerrno>

#include "recall/lnNoteXMLRecallerActual.h"

int lnNoteXMLRecallerActual::RecallNote()
{
    static const char kFn[] = "RecallNote";
    int result = 1;
    if (!m_initialized) {
        result = 0;
    } else {
        Log(kFn, 1, "Found a stub, attempting to recall corresponding migrated note....");
        StubDataStruct stub;
        if (!ExtractStubData(&stub)) {
            // The document stays as it is: nothing is known that could be told in it.
            Log(kFn, 1, "Error: unable to extract stub data.");
            result = 0;
        } else {
            result = RecallNoteInternal(&stub);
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
        }
    }

    if (m_stagingPath[0] != '\0') {
        if (unlink(m_stagingPath) == 0)
            Log(kFn, 1, "Deleted staging file [%s].", m_stagingPath);
        else if (errno != ENOENT)
            Log(kFn, 1, "Error: unable to erase staging file: [%s].", m_stagingPath);
        m_stagingPath[0] = '\0';
    }
    m_initialized = false;
    m_largeNote = false;
    return result;
}

extern "C" KW_EXPORT int32_t RecallNoteActual(DBHANDLE database, NOTEHANDLE note, NOTEID noteId,
                                              LNRecallLogCallback log, const char* instanceName,
                                              const char* text, void* opaque)
{
    static const char kFn[] = "RecallNoteActual";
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
}
