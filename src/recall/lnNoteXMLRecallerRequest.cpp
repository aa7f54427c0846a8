// The recall request: the staging file the data-mover service fills, the document's
// cross-process semaphore, and the one request and reply exchanged with "RecallService".
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "base/KwNamedSemaphore.h"
#include "config/KWPlatformInfo.h"
#include "foundation/KwException.h"
#include "recall/lnNoteXMLRecallerActual.h"
#include "session/KwNetwork.h"
#include "session/kwsDatabuf_v2.h"
#include "xdrgen/DataMigrator.h"
#include "xdrgen/KwSession.h"

namespace {

const char kFn[] = "RecallNoteInternal";
const char kService[] = "RecallService";
const int kAppType = 90;
const int kAttachTimeout = 120;
// Another local user may have put something at the name; a fresh number each time, a few times.
const int kStagingAttempts = 16;
const size_t kEnvironmentSize = 1024;

std::atomic<lnNoteXMLRecallerActual::StagingNumberSource> s_numberSource{nullptr};
std::atomic<lnNoteXMLRecallerActual::RequestHook> s_requestHook{nullptr};

// A number nobody can predict, for the staging file's name. The system's random source never
// fails for a request this small once it is seeded; should it fail, the clock's nanoseconds
// still change between attempts.
unsigned long StagingNumber()
{
    lnNoteXMLRecallerActual::StagingNumberSource source = s_numberSource.load();
    if (source != nullptr)
        return source();
    unsigned long number = 0;
    if (getrandom(&number, sizeof number, 0) == static_cast<ssize_t>(sizeof number))
        return number;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<unsigned long>(now.tv_nsec) ^ static_cast<unsigned long>(getpid());
}

// One Notes environment value into a 1024-byte buffer; false when the server has none.
bool EnvironmentValue(const char* name, char* out)
{
    out[0] = '\0';
    return OSGetEnvironmentString(name, out, static_cast<uint16_t>(kEnvironmentSize - 1)) != 0;
}

// Whether name + "/notes.ini" names an existing file; it is then copied to out (1024 bytes).
bool NotesIniIn(const char* folder, char* out)
{
    char path[kEnvironmentSize];
    const int length = snprintf(path, sizeof path, "%s%s", folder, "/notes.ini");
    if (length < 0 || static_cast<size_t>(length) >= sizeof path)
        return false;
    if (access(path, F_OK) != 0)
        return false;
    memcpy(out, path, static_cast<size_t>(length) + 1);
    return true;
}

// printf into a fixed buffer; false when the text does not fit.
template <typename... Args>
bool Format(char* out, size_t size, const char* format, Args... args)
{
    const int length = snprintf(out, size, format, args...);
    return length >= 0 && static_cast<size_t>(length) < size;
}

}  // namespace

void lnNoteXMLRecallerActual::SetStagingNumberSourceForTest(StagingNumberSource source)
{
    s_numberSource.store(source);
}

void lnNoteXMLRecallerActual::SetRequestHookForTest(RequestHook hook)
{
    s_requestHook.store(hook);
}

bool lnNoteXMLRecallerActual::GetNotesINIPath(char* out)
{
    char folder[kEnvironmentSize];
    if (!EnvironmentValue("Directory", folder))
        return false;
    if (NotesIniIn(folder, out))
        return true;
    if (!EnvironmentValue("NotesProgram", folder))
        return false;
    return NotesIniIn(folder, out);
}

bool lnNoteXMLRecallerActual::normalizedString(char* text)
{
    for (char* at = text; *at != '\0'; ++at) {
        if (*at == ':')
            *at = '#';
    }
    for (char* at = text; *at != '\0'; ++at) {
        if (*at == '/')
            *at = '_';
    }
    Log("normalizedString", 2, "normailzed string:%s", text);
    return true;
}

int lnNoteXMLRecallerActual::RecallNoteInternal(StubDataStruct* stub)
{
    CKwNetwork session;
    DMRGenericRecallReq request{};
    if (stub == nullptr) {
        Log(kFn, 1, "Error: invalid parameters passed in.");
        return 0;
    }

    // The server key: the server's name up to its first '/', '$', the normalized notes.ini path.
    char serverKey[kEnvironmentSize];
    if (!EnvironmentValue("ServerName", serverKey)) {
        Log(kFn, 1, "Error: unable to obtain ServerName. OSGetEnvironmentString(...) returned false.");
        return 0;
    }
    char* slash = strchr(serverKey, '/');
    if (slash != nullptr)
        *slash = '\0';
    char iniPath[kEnvironmentSize];
    if (!GetNotesINIPath(iniPath)) {
        Log(kFn, 1, "Error: unable to fetch NotesINIPath.");
        return 0;
    }
    normalizedString(iniPath);
    const size_t nameLength = strlen(serverKey);
    if (!Format(serverKey + nameLength, sizeof serverKey - nameLength, "$%s", iniPath)) {
        Log(kFn, 1, "Error: the server key [%s$%s] is longer than %d characters.", serverKey, iniPath,
            static_cast<int>(sizeof serverKey - 1));
        return 0;
    }

    KWPlatformInfo info;
    unsigned long notesRecaller = 0;
    if (!info.getNumber("Base", "notesrecaller", &notesRecaller))
        notesRecaller = 0;

    // The source path: where the archived copy lies, as the stub describes it.
    char sourcePath[1024];
    const int32_t token4 = static_cast<int32_t>(atoll(stub->token4));
    if (!Format(sourcePath, sizeof sourcePath, "0:%ld:%s:%s:%s:%d:%zd:%s", static_cast<long>(token4), stub->token6,
                stub->token7, stub->token8, 1, static_cast<ssize_t>(strlen(stub->token12)), stub->token12)) {
        Log(kFn, 1, "Error: the source path is longer than %d characters.", static_cast<int>(sizeof sourcePath - 1));
        return 0;
    }
    Log(kFn, 1, "Source path: [%s].", sourcePath);

    const unsigned long now = static_cast<unsigned long>(time(nullptr));
    std::string stagingFolder;
    // An empty value names no folder: taken as it stands it would put the file under "/".
    if (info.getString("LotusNotesDMAgent", "LNDM_RECALL_STUBCACHE", &stagingFolder) && !stagingFolder.empty()) {
        Log(kFn, 2, "Staging file location : [%s]", stagingFolder.c_str());
    } else {
        Log(kFn, 2, "Using default staging file location [/tmp]");
        stagingFolder = "/tmp";
    }

    // The staging file is made here and nowhere else: exclusively, never through a link, readable
    // by the owner and the service's group only, under a name nobody can guess. A name that is
    // taken gets a fresh number. The path is kept only for a file this recall made, so that the
    // clean-up never removes anyone else's.
    const unsigned long pid = static_cast<unsigned long>(getpid());
    bool created = false;
    int attempts = 0;
    int createError = 0;
    char lastPath[sizeof m_stagingPath] = "";
    for (int attempt = 0; attempt < kStagingAttempts && !created; ++attempt) {
        char path[sizeof m_stagingPath];
        const unsigned long number = StagingNumber();
        const bool fits = notesRecaller != 0 ? Format(path, sizeof path, "%s%s%lu_%lu_%lu$%s$", stagingFolder.c_str(),
                                                      "/kwlndm_", pid, now, number, serverKey)
                                             : Format(path, sizeof path, "%s%s%lu_%lu_%lu", stagingFolder.c_str(),
                                                      "/kwlndm_", pid, now, number);
        if (!fits) {
            Log(kFn, 1, "Error: the staging file's path is longer than %d characters.",
                static_cast<int>(sizeof path - 1));
            return 0;
        }
        Log(kFn, 1, "staging file :%s", path);
        ++attempts;
        const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
        if (fd >= 0) {
            close(fd);
            memcpy(m_stagingPath, path, strlen(path) + 1);
            created = true;
        } else {
            createError = errno;
            memcpy(lastPath, path, strlen(path) + 1);
            if (createError != EEXIST)
                break;
        }
    }
    if (!created) {
        Log(kFn, 1, "error creating staging file");
        Log(kFn, 1, "Error: open(...) of [%s] failed with errno [%d]: [%s] (%d of %d names tried).", lastPath,
            createError, strerror(createError), attempts, kStagingAttempts);
        return -1;
    }
    if (RequestHook hook = s_requestHook.load())
        hook(m_stagingPath);

    request.appType = kAppType;
    std::unique_ptr<char[]> dstFileName(new char[strlen(m_stagingPath) + 1]);
    std::unique_ptr<char[]> metaData(new char[strlen(sourcePath) + 1]);
    memcpy(dstFileName.get(), m_stagingPath, strlen(m_stagingPath) + 1);
    memcpy(metaData.get(), sourcePath, strlen(sourcePath) + 1);
    request.dstFileName = dstFileName.get();
    request.metaData = metaData.get();
    Log(kFn, 1, "destfile %s\t metadata %s\n", request.dstFileName, request.metaData);

    // The service runs on this physical machine; its mangled host name carries the ports of the
    // machine's communications service.
    const char* machinePointer = info.getPhysicalMachine();
    const std::string machine = machinePointer != nullptr ? machinePointer : "";
    char host[257] = {};
    info.getClientHostNameMangled(machine.c_str(), host, sizeof host);

    // One recall of a document at a time on this machine: the semaphore is named after the
    // document's universal id.
    std::unique_ptr<KwNamedSemaphore> semaphore;
    bool owned = false;
    try {
        ORIGINATORID originator;
        memset(&originator, 0, sizeof originator);
        NSFNoteGetInfo(m_note, _NOTE_OID, &originator);
        char name[64];
        snprintf(name, sizeof name, "%u%u%u%u", static_cast<unsigned>(originator.File.Innards[0]),
                 static_cast<unsigned>(originator.File.Innards[1]), static_cast<unsigned>(originator.Note.Innards[0]),
                 static_cast<unsigned>(originator.Note.Innards[1]));
        semaphore.reset(new KwNamedSemaphore(name, 1, nullptr, false));
        if (!semaphore->wait(0)) {
            Log(kFn, 1,
                "Warning: this document is currently being restored by another process. This recall request will "
                "therefore be aborted.");
            return 2;
        }
        owned = true;
        Log(kFn, 1, "Obtained ownership of semaphore: [%s].", name);
    } catch (const KwException& exception) {
        Log(kFn, 1, "%s\n", exception.formatError().c_str());
    }

    int result = 0;
    bool timedOut = false;
    CJyError error = session.Attach_RemoteService(host, kService, machine.c_str(), kAttachTimeout, timedOut);
    if (error.IsError()) {
        Log(kFn, 1, "Failed to attach to local  FSDM %s.  ErrorCode = [%d], Error [%s]", machine.c_str(),
            static_cast<int>(error.GetCode()), error.AsString().c_str());
    } else {
        result = Exchange(session, request, machine.c_str(), notesRecaller != 0, timedOut);
        (void)session.Disconnect(kAttachTimeout, timedOut);
    }

    if (owned) {
        semaphore->release(1);
        semaphore.reset();
        Log(kFn, 3, "Released Semaphore...");
    }
    return result;
}

int lnNoteXMLRecallerActual::Exchange(CKwNetwork& session, DMRGenericRecallReq& request, const char* machine,
                                      bool fetchOnly, bool& timedOut)
{
    kwsDatabuf_v2 body;
    body.setExternalBuffer(reinterpret_cast<char*>(&request), static_cast<uint32_t>(sizeof request));
    CJyError error = session.SendXDRMessage(DMR_GENERIC_RECALL_REQ, &body, 0, -1, timedOut);
    if (error.IsError()) {
        Log(kFn, 1, "Failed to send startup message to local FSDM %s.              ErrorCode = [%d] Error [%s]",
            machine, static_cast<int>(error.GetCode()), error.AsString().c_str());
        // Nothing was asked, so no reply will come: waiting for one would never end.
        return 0;
    }
    Log(kFn, 1, "Sent startup message to local FSDM %s", machine);

    DMRGenericRecallResp reply{};
    kwsDatabuf_v2 replyBody;
    replyBody.setExternalBuffer(reinterpret_cast<char*>(&reply), static_cast<uint32_t>(sizeof reply));
    unsigned long type = DMR_GENERIC_RECALL_RESP;
    // The receive refuses a reply that came as a raw body: its bytes are no reply structure.
    error = session.ReceiveXDRMessage(&type, &replyBody, nullptr, 0, -1, timedOut);
    if (error.IsError()) {
        // A data mover that closed, one that answered garbage and one that speaks another version
        // call for different remedies: the session's own account says which.
        Log(kFn, 1, "Failed to receive response for DMR_GENERIC_RECALL_REQ");
        Log(kFn, 1, "Failed to receive response from local FSDM %s.  ErrorCode = [%d], Error [%s]", machine,
            static_cast<int>(error.GetCode()), error.AsString().c_str());
        if (!SendErrorMsgToNoteBody(101))
            Log(kFn, 1, "Error: unable send error message to note's body field.");
        return 0;
    }
    const int code = reply.success;
    (void)session.FreeReceivedMessage(DMR_GENERIC_RECALL_RESP, &replyBody);

    if (code == 1) {
        Log(kFn, 1, "Response Recieved for DMR_GENERIC_RECALL_REQ");
        Log(kFn, 1, "Response Status : %d\n", code);
        return fetchOnly ? 1 : RestoreNoteFromFile();
    }
    if (code == DMR_E_DATA_ERASED) {
        Log(kFn, 1, "Received response from Service:  DMR_E_DATA_ERASED");
    } else {
        Log(kFn, 1, "Failed to Recall Note");
        // The service's own code is all there is to tell one refusal from another.
        Log(kFn, 1, "Response Status : %d\n", code);
    }
    if (!SendErrorMsgToNoteBody(code))
        Log(kFn, 1, "Error: unable send error message to note's body field.");
    return 2;
}
