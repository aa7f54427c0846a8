#pragma once
// The recaller of one stubbed Notes document: built on the entry point's stack for one call,
// set up with the seven values the host passes, and reporting every step through the host's log
// callback (never through the debug logs of the base layer).
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/KwEntryGuard.h"
#include "foundation/KwExport.h"
#include "notes.h"

class CKwNetwork;
struct DMRGenericRecallReq;

// The host's log callback: the reporting function's name, a level (1 errors and main steps, 2
// settings, 3 detail) and a printf format with its arguments.
typedef void (*LNRecallLogCallback)(const char* function, unsigned long level, const char* format, ...);

// The data-mover service's reply code for archived data that was erased.
const int DMR_E_DATA_ERASED = 45;

// The entry point the host's Notes hook calls for one stubbed document: the seven values are the
// database and note handles, the note id, the log callback, the instance name, a text pointer
// and an opaque pointer (the last two only kept). 1 recalled, 2 aborted, 0 failed, -1 the staging
// file could not be created.
extern "C" KW_EXPORT int32_t RecallNoteActual(DBHANDLE database, NOTEHANDLE note, NOTEID noteId,
                                              LNRecallLogCallback log, const char* instanceName,
                                              const char* text, void* opaque);

// The five tokens of a document's "StubData" item that the recall request is built from. A field
// whose token the stub does not hold is empty.
struct StubDataStruct {
    char token7[128];
    char token8[128];
    char token6[128];
    char token4[128];   // decimal digits
    char token12[1024]; // after decoding and clean-up
};

// Whether the character belongs to the base64 alphabet (letters, digits, '+' and '/').
bool is_base64(unsigned char c);
// Decodes base64 text (standard alphabet, no line breaks). Decoding stops at the end, at the
// first '=' or at the first character outside the alphabet; a final group of two or three
// characters gives one or two bytes, a final single character nothing.
std::string base64_decode_notes(const std::string& encoded);

class lnNoteXMLRecallerActual {
public:
    // Everything cleared: both flags, the error text, the handles, the pointers, the staging path.
    lnNoteXMLRecallerActual();
    ~lnNoteXMLRecallerActual();
    lnNoteXMLRecallerActual(const lnNoteXMLRecallerActual&) = delete;
    lnNoteXMLRecallerActual& operator=(const lnNoteXMLRecallerActual&) = delete;

    // Stores the host's seven values, focuses the process's instance configuration on the
    // instance and applies the descriptor limit once per process. False (logged through the
    // callback when there is one) when the database handle, the note handle, the callback, the
    // instance name or the text pointer is missing; the opaque pointer may be null.
    bool Initialize(DBHANDLE database, NOTEHANDLE note, NOTEID noteId, LNRecallLogCallback log,
                    const char* instanceName, const char* text, void* opaque);

    // Sets the size of the socket layer's descriptor sets to the process's hard descriptor limit
    // (20000 when it cannot be read). Only the first call of the process does anything.
    static void SetUlimit(LNRecallLogCallback log);

    // Focuses the configuration on the instance and copies the host name of this physical
    // machine into hostName (room for 1024 bytes), the client event-manager port into *port.
    // The host name's length, or -1 when it cannot be had (hostName and *port then untouched).
    int GetHostAndPortNumber(const char* instanceName, char* hostName, int* port);

    // Reads the note's "StubData" item and keeps tokens 4, 6, 7, 8 and 12 in stub. False, logged,
    // for a null stub, an item that cannot be read, or a token 4, 6, 7 or 8 too long for its
    // field (a cut token would name a wrong source); true whatever number of tokens it held.
    bool ExtractStubData(StubDataStruct* stub);

    // Imports the staging file into the database: whole from memory below 40,000,000 bytes,
    // streamed from the file from there on. Only a regular file at the staging path is read, its
    // name opened without following a link and without waiting (a symbolic link, a FIFO, a
    // directory or anything else there fails the import, logged with what was found). 1 when
    // imported, 0 on any failure (logged).
    int RestoreNoteFromFile();

    // Runs the DXL importer over the file's document: from buffer in memory mode, from file when
    // the large-note flag is set; size is the whole file's size, whose first 133 bytes (the
    // data-mover service's header) are skipped. 1 when imported, 0 on any failure (logged);
    // files of no more than 133 bytes or of 2 GiB and more are refused as invalid.
    int Import(DBHANDLE database, unsigned char* buffer, FILE* file, int64_t size);

    // The importer's reader over an ImportStreamState: hands over up to length of the remaining
    // bytes and returns how many, 0 at the end (and after a read that failed or came up short,
    // once the bytes that were read are handed over).
    static uint32_t DXLImportStreamFunc(unsigned char* buffer, uint32_t length, void* state);

    // The outer sequence of one recall: reads the stub, runs the request, writes the failure
    // text into the document when the recall failed, removes the staging file. 1 recalled, 2
    // aborted, 0 failed (also when the recaller is not set up, and when a step threw: that is
    // logged and fails the recall like any other failure; once the document is imported, what the
    // host's log callback throws is ignored), -1 no staging file. Never throws.
    int RecallNote();

    // Asks the data-mover service for the archived document: builds the source path from stub,
    // creates an empty staging file of its own, takes the document's cross-process semaphore,
    // attaches to "RecallService" on this physical machine, sends the request, waits for the
    // reply, then imports the staging file or writes the service's refusal into the document.
    // 1 recalled (or, with "notesrecaller" set, fetched without import), 2 aborted (semaphore
    // held elsewhere, or the service refused), 0 failed, -1 the staging file could not be made.
    int RecallNoteInternal(StubDataStruct* stub);

    // The host's notes.ini: "Directory" + "/notes.ini" when that file exists, else the same
    // under "NotesProgram". False when neither names an existing file or "Directory" is unset.
    // out has room for 1024 characters.
    bool GetNotesINIPath(char* out);

    // Rewrites text in place: every ':' becomes '#', every '/' becomes '_'. Always true.
    bool normalizedString(char* text);

    // Replaces the note's Body with one line telling why the recall failed (45: the data was
    // erased; any other code: try again) and saves the note. False, logged, when a step failed.
    bool SendErrorMsgToNoteBody(int code);

    // Test seams: the descriptor-limit reader, the read and seek calls of the import, and the
    // forgetting of the process-wide descriptor-limit flag.
    typedef int (*LimitReader)(int resource, struct rlimit* limit);
    typedef size_t (*FileReader)(void* buffer, size_t size, size_t count, FILE* file);
    typedef int (*FileSeeker)(FILE* file, off_t offset, int whence);
    static void SetLimitReaderForTest(LimitReader reader);
    static void SetFileReaderForTest(FileReader reader);
    static void SetFileSeekerForTest(FileSeeker seeker);
    static void ResetUlimitForTest();
    // The number in the staging file's name (null restores the system's random source).
    typedef unsigned long (*StagingNumberSource)();
    static void SetStagingNumberSourceForTest(StagingNumberSource source);
    // Called with the staging path once the staging file exists, before the service is asked
    // (null: nothing).
    typedef void (*RequestHook)(const char* stagingPath);
    static void SetRequestHookForTest(RequestHook hook);
    // The staging path of the recall in progress (empty when there is none).
    const char* StagingPath() const { return m_stagingPath; }
    // Names the staging file as the request step does (cut to the field's 255 characters).
    void SetStagingPathForTest(const char* path);

private:
    // The callback with a printf format; nothing when there is no callback. Once the document
    // is imported the recall has succeeded: what the host's callback throws from then on goes no
    // further, since failing the recall would write the failure text over the recalled Body.
    template <typename... Args>
    void Log(const char* function, unsigned long level, const char* format, Args... args) const
    {
        if (m_log == nullptr)
            return;
        if (!m_imported) {
            m_log(function, level, format, args...);
            return;
        }
        KwGuardVoidEntry(function, [&] { m_log(function, level, format, args...); }, [](const char*, const char*) {});
    }
    // Reading the stub and running the recall, with the result of RecallNote before clean-up.
    int RecallSteps();
    // The Notes text of a failed status, in m_errorText.
    const char* LoadNotesError(STATUS status);
    // The request and its reply on the attached session; the result as RecallNoteInternal's.
    // fetchOnly ("notesrecaller" set) reports a success reply without importing.
    int Exchange(CKwNetwork& session, DMRGenericRecallReq& request, const char* machine, bool fetchOnly,
                 bool& timedOut);
    // Opens the staging file for RestoreNoteFromFile: a stream over the regular file at the
    // staging path, with its size (*size) taken from the opened file. Null (logged, with what
    // stands at the path or why it could not be opened) for anything else.
    FILE* OpenStagingFile(int64_t* size);
    // Closes the staging file for RestoreNoteFromFile; false (logged) when the close failed.
    bool CloseStagingFile(FILE* file);

    bool m_initialized;
    bool m_largeNote;
    // Set once the importer has taken the document into the database, for the rest of the recall.
    bool m_imported;
    char m_errorText[1024];
    DBHANDLE m_database;
    void* m_opaque;
    NOTEHANDLE m_note;
    LNRecallLogCallback m_log;
    NOTEID m_noteId;
    const char* m_instanceName;
    const char* m_text;
    char m_stagingPath[256];
};

// What the importer hands back to DXLImportStreamFunc.
struct ImportStreamState {
    const unsigned char* memory;  // memory mode: the document after the header; else null
    FILE* file;                   // streaming mode: the open staging file; else null
    uint32_t remaining;           // bytes still to hand over
    uint32_t offset;              // bytes handed over so far
    bool streaming;
    bool failed;                  // a seek or read of the file failed or came up short
};
