// The receiving side of the file-transfer negotiation: the request is read (or handed over by a
// caller that read it), its destination turned into a local path by the directory macros, the
// default directory and the folder white-list, an impersonated user's right to write there
// checked by the suite's access-check program, a delta method the destination cannot serve
// turned into plain chunks, and the answer sent before the agreed data phase runs.
#include <cstring>
#include <string>
#include <vector>

#include "config/KWPI_NexClient.h"
#include "config/KWPI_PlatformBase.h"
#include "config/KWPI_Session.h"
#include "config/KWPI_Stowhand.h"
#include "foundation/CJyFile.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/FXPath.h"
#include "foundation/FXString.h"
#include "process/KwProcess.h"
#include "session/KwCopyFolderWhitelist.h"
#include "session/KwNetwork.h"
#include "session/kwsClientFolders.h"
#include "session/kwsFilexferTables.h"
#include "xdrgen/KwSession.h"

namespace {

// destDir holds 1,024 bytes with its NUL.
constexpr size_t kMaxDestinationLength = 1023;
constexpr size_t kMacroLength = 8;

const char kIndexCacheMacro[] = "%IDXCHE%";
const char kLocalIndexCacheMacro[] = "%IDXCHI%";
const char kJobResultsMacro[] = "%JOBRST%";
const char kTempMacro[] = "%OVTEMP%";

const char kAccessCheckProgram[] = "kw_check_access";

// The text of a fixed name field of the record, which a peer may fill to its last byte.
template <size_t N>
std::string FieldText(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

std::string WithoutTrailingSeparators(std::string directory)
{
    FXString::TrimRight(directory, "\\");
    FXString::TrimRight(directory, "/");
    return directory;
}

// True when name has a ".." component, which would take the file out of the directory it is
// stored in.
bool LeavesDirectory(const std::string& name)
{
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(start, end - start, "..") == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// The job-results user and password that "%JOBRST%" brings along, wiped when they go.
struct JobResultsUser {
    char name[kMaxDestinationLength + 1] = {};
    char password[kMaxDestinationLength + 1] = {};
    ~JobResultsUser()
    {
        explicit_bzero(name, sizeof name);
        explicit_bzero(password, sizeof password);
    }
};

// The directory a macro stands for on behalf of client; "" when it is not available. With
// buffers for them (kMaxDestinationLength + 1 bytes each), "%JOBRST%" also brings the job-results
// user and password; without, only the directory is read.
std::string MacroDirectory(const std::string& macro, const char* client, KWPI_Stowhand& stowhand,
                           KWPI_NexClient& nexClient, char* jobUserName, char* jobPassword)
{
    if (macro == kIndexCacheMacro) {
        const char* directory = stowhand.getIndexCacheDirectory(client);
        return directory != nullptr ? directory : "";
    }
    if (macro == kLocalIndexCacheMacro)
        return readLocalCacheFsFromRegistry(stowhand, client);
    if (macro == kJobResultsMacro) {
        if (jobUserName == nullptr || jobPassword == nullptr) {
            const char* directory = nexClient.getJobResultsDirectory(client);
            return directory != nullptr ? directory : "";
        }
        char directory[kMaxDestinationLength + 1] = {};
        if (!nexClient.getJobResultsDirectory(client, directory, jobUserName, jobPassword, kMaxDestinationLength)) {
            jobUserName[0] = '\0';
            jobPassword[0] = '\0';
            return "";
        }
        return directory;
    }
    KWPI_PlatformBase base;
    const char* directory = base.getOrvantaTempDirectory();
    return directory != nullptr ? directory : "";
}

bool IsMacro(const std::string& text)
{
    for (const char* macro : {kIndexCacheMacro, kLocalIndexCacheMacro, kJobResultsMacro, kTempMacro})
        if (text.compare(0, kMacroLength, macro) == 0)
            return true;
    return false;
}

// Runs the access-check program for user on path, with an argument vector so that nothing in
// the path is read by a shell. True when the user may write there. A program that cannot be
// started, is not found or not executable by the shell convention (126, 127), or dies by a
// signal has not allowed anything, so that counts as a refusal; so does either refusal text on
// its standard error. Any other failure is not about the user's right and is let through.
bool UserMayWrite(EvDebug& debug, const std::string& user, const std::string& path)
{
    static const char* const fn = "CKwNetwork::PutFileResponseInternal";
    std::string program = kAccessCheckProgram;
    std::string userArgument = user;
    std::string pathArgument = path;
    char* argv[] = {&program[0], &userArgument[0], &pathArgument[0], nullptr};
    KwProcess process;
    process.quiet = true;
    process.captureStderr = true;
    std::string error;
    int exitCode = -1;
    if (!process.StartProcess(argv, &error, 0)) {
        debug.Error(fn, "Access check of user (%s) on [%s] could not be started. Error:[%s]", user.c_str(),
                    path.c_str(), error.c_str());
        return false;
    }
    if (!process.WaitForProcessToEnd(&exitCode, &error, -1)) {
        debug.Error(fn, "Access check of user (%s) on [%s] could not be waited for. Error:[%s]", user.c_str(),
                    path.c_str(), error.c_str());
        return false;
    }
    if (exitCode == 0)
        return true;
    const std::string& text = process.stderrText;
    if (text.find("Cannot impersonate") != std::string::npos) {
        debug.Error(fn, "User (%s) impersonation is failed. Error:[%s]", user.c_str(), text.c_str());
        return false;
    }
    if (text.find("cannot write to") != std::string::npos) {
        debug.Error(fn, "Impersonation failed with error:[%s]", text.c_str());
        return false;
    }
    if (exitCode == -1 || exitCode == 126 || exitCode == 127) {
        debug.Error(fn, "Access check of user (%s) on [%s] did not run to its end (exit code %d). Error:[%s]",
                    user.c_str(), path.c_str(), exitCode, text.c_str());
        return false;
    }
    return true;
}

}  // namespace

CJyError CKwNetwork::SettleFileDestination(char (&destDir)[1024], const char (&fileNameField)[1024],
                                           const char* clientName, std::vector<NNSession::kwsClientFolders>* folders,
                                           std::string& path, char* jobUserName, char* jobPassword)
{
    static const char* const fn = "CKwNetwork::PutFileResponseInternal";
    KWPI_Stowhand stowhand;
    KWPI_NexClient nexClient;
    KWPI_Session session(0, 0);
    const std::string fileName = FieldText(fileNameField);
    const std::string requested = FieldText(destDir);
    std::string directory;
    bool joined = true;
    // Set when the folder passed the white-list, whose client names the file's place is checked
    // with as well.
    bool whiteListed = false;
    CJyString remoteClient;
    const char* remote = nullptr;
    if (!requested.empty()) {
        bool whiteList = true;
        if (!session.pInfo->getBoolean("Session", "bEnableFolderWhiteListing", &whiteList))
            whiteList = true;
        const bool skipWhiteList = !whiteList || IsPeerNS();
        if (IsMacro(requested)) {
            if (clientName == nullptr)
                return FXErrorUtil::ErrorWin32(FXLOC, 774, "Client name is NULL, Cannot expand macro in [%s]",
                                               requested.c_str());
            const std::string macroDirectory = MacroDirectory(requested.substr(0, kMacroLength), clientName, stowhand,
                                                              nexClient, jobUserName, jobPassword);
            std::string expanded = WithoutTrailingSeparators(macroDirectory) + requested.substr(kMacroLength);
            // A macro with no directory behind it leaves what follows it alone; when that is
            // nothing or starts at a separator, the file would land in the root of the file system
            // instead of the folder the macro names.
            const std::string settled = WithoutTrailingSeparators(expanded);
            if (macroDirectory.empty() && (settled.empty() || settled[0] == '/'))
                return FXErrorUtil::ErrorInt(FXLOC, 13, "Directory [%s] is not allowed to download the files",
                                             requested.c_str());
            if (expanded.size() > kMaxDestinationLength)
                return FXErrorUtil::ErrorWin32(FXLOC, 774,
                                               "Destination directory [%s] length is too long to download the "
                                               "file [%s], Maximum length allowed [%d]",
                                               expanded.c_str(), fileName.c_str(),
                                               static_cast<int>(kMaxDestinationLength));
            memset(destDir, 0, sizeof destDir);
            memcpy(destDir, expanded.data(), expanded.size());
            directory = expanded;
        } else if (skipWhiteList) {
            directory = requested;
        } else {
            GetRemoteClientName(remoteClient);
            remote = remoteClient.c_str()[0] != '\0' ? remoteClient.c_str() : nullptr;
            bool allowed = false;
            CJyError error = ValidateDestinationPath(requested.c_str(), remote, clientName, folders, allowed);
            if (error.IsError())
                return error.Push(FXLOC);
            if (!allowed)
                return FXErrorUtil::ErrorInt(FXLOC, 13, "Directory [%s] is not allowed to download the files",
                                             requested.c_str());
            directory = requested;
            whiteListed = true;
        }
    } else if (const char* fallback = session.getFileXferDirectory()) {
        directory = fallback;
        joined = *fallback != '\0';
    } else {
        joined = false;
    }

    if (joined) {
        // The file must land in the directory just settled, whatever its name says.
        if (LeavesDirectory(fileName))
            return FXErrorUtil::ErrorInt(FXLOC, 13, "Directory [%s] is not allowed to download the files",
                                         directory.c_str());
        path = WithoutTrailingSeparators(directory);
        FXPath::Append(path, fileName);
        // The name may pass links below the folder (or be one): the file is written where they
        // lead, which must lie in an allowed folder as the folder itself does.
        if (whiteListed) {
            bool allowed = false;
            CJyError error = ValidateDestinationPath(path.c_str(), remote, clientName, folders, allowed);
            if (error.IsError())
                return error.Push(FXLOC);
            if (!allowed)
                return FXErrorUtil::ErrorInt(FXLOC, 13, "Directory [%s] is not allowed to download the files",
                                             directory.c_str());
        }
    } else {
        path = fileName;
    }
    if (m_debugLevel > 10)
        m_debug.DebugLvl(fn, 11, "Receiving file into [%s]", path.c_str());
    return CJyError();
}

CJyError CKwNetwork::PutFileResponse(bool received, kwsFilexferRequest& request, const char* clientName,
                                     const char* userName, const char* password, int timeout, bool& timedOut)
{
    return PutFileResponseInternal(received, request, clientName, userName, password, nullptr, timeout, timedOut);
}

CJyError CKwNetwork::PutFileResponse(bool received, kwsFilexferRequest& request, const char* clientName, int timeout,
                                     bool& timedOut)
{
    return PutFileResponse(received, request, clientName, "", "", timeout, timedOut);
}

CJyError CKwNetwork::PutFileResponseInternal(bool received, kwsFilexferRequest& request, const char* clientName,
                                             const char* userName, const char* password,
                                             std::vector<NNSession::kwsClientFolders>* folders, int timeout,
                                             bool& timedOut)
{
    static const char* const fn = "CKwNetwork::PutFileResponseInternal";
    timedOut = false;
    m_debugLevel = m_debug.getDebugLevel();
    JobResultsUser jobUser;

    unsigned long receivedType = 0;
    kwsDatabuf_v2 in;
    if (!received) {
        kwsHostProtocolHeader header{};
        unsigned long any = 0;
        CJyError error = ReceiveXDRMessage(&any, nullptr, &header, 1, timeout, timedOut);
        if (error.IsError())
            return error.Push(FXLOC);
        const bool typed = (header.flags & KWS_HDR_TYPED) != 0;
        if (typed || header.messageType != KWS_PM_FILEXFER_PUT_BEGIN_REQ)
            return FXErrorUtil::ErrorWin32(FXLOC, 774,
                                           "Unexpected %s message [%ld] received from RemoteHost=%s, "
                                           "Expected=KWS_PM_FILEXFER_PUT_BEGIN_REQ. Connection:[%s]",
                                           typed ? "XML" : "XDR", static_cast<long>(header.messageType),
                                           m_remoteHostName.c_str(), GetConnectionStr().c_str());
        unsigned long type = KWS_PM_FILEXFER_PUT_BEGIN_REQ;
        in.setExternalBuffer(reinterpret_cast<char*>(&request), sizeof request);
        error = ReceiveXDRMessage(&type, &in, nullptr, 0, timeout, timedOut);
        if (error.IsError())
            return error.Push(FXLOC);
        receivedType = type;
    }

    // The refusal of the user is the caller's answer, not a failed download: it goes unlogged.
    bool refusalAnswered = false;
    CJyError error;
    [&] {
        std::string path;
        error = SettleFileDestination(request.destDir, request.cFileName, clientName, folders, path, jobUser.name,
                                      jobUser.password);
        if (error.IsError())
            return;

        bool refused = false;
        std::string user;
        if (userName != nullptr && *userName != '\0' && password != nullptr && *password != '\0')
            user = userName;
        else if (jobUser.name[0] != '\0' && jobUser.password[0] != '\0')
            user = jobUser.name;
        if (!user.empty())
            refused = !UserMayWrite(m_debug, user, path);

        if ((request.eWriteAction & (kFxMethodRsync | kFxMethodSha)) != 0) {
            SJyFileStat status{};
            if (CJyFile::Stat(path.c_str(), status).IsError() || status.st_size == 0)
                request.eWriteAction = kFxWriteTruncate;
        }

        request.eStatus = refused ? kFxStatusAccessCheckFailed : KWS_FX_S_OK;
        kwsDatabuf_v2 out;
        out.setExternalBuffer(reinterpret_cast<char*>(&request), sizeof request);
        error = SendXDRMessage(KWS_PM_FILEXFER_PUT_BEGIN_RSP, &out, 0, timeout, timedOut);
        if (error.IsError()) {
            error.Push(FXLOC);
            return;
        }
        if (refused) {
            refusalAnswered = true;
            error = FXErrorUtil::ErrorWin32(FXLOC, 774,
                                            "Impersonation failed while receiving the file. Connection:[%s]",
                                            GetConnectionStr().c_str());
            return;
        }

        if ((request.eWriteAction & kFxMethodRsync) != 0)
            error = PutFileResponseHelper_Rsync(path.c_str(), request, timeout, timedOut);
        else if ((request.eWriteAction & kFxMethodSha) != 0)
            error = PutFileResponseHelper_Sha(path.c_str(), request, timeout, timedOut);
        else
            error = PutFileResponseHelper_Generic(path.c_str(), request, timeout, timedOut);
        if (error.IsError())
            error.Push(FXLOC);
    }();

    if (error.IsError() && !refusalAnswered)
        m_debug.Error(fn, "Failed to download file. Error:[%s]", error.AsString().c_str());
    if (receivedType != 0)
        FreeReceivedMessage(static_cast<uint32_t>(receivedType), &in);
    return error;
}
