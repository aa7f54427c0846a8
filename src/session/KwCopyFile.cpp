// The copy-files object: one session to the destination, one announcement of the whole list,
// the receiver's consent, then one file transfer per entry.
#include "session/KwCopyFile.h"

#include <cstring>
#include <memory>

#include "foundation/FXErrorUtil.h"
#include "foundation/FXPath.h"
#include "foundation/MangleHostName.h"
#include "messages/NNMessageBase.h"
#include "msggen/NNSessionFields.h"
#include "session/KwNetwork.h"

namespace {

namespace A = NNSession::fields::kwsCopyFiles;
namespace E = NNSession::fields::COPY_FILE_MSG_LIST;
namespace R = NNSession::fields::kwsCopyFilesResp;

// strnlen caps the read at the field's 1024 bytes, so a name that fills the whole field without a
// terminator is cut at the end of the array instead of being read past it.
std::string FieldText(const char (&field)[1024])
{
    return std::string(field, strnlen(field, sizeof field));
}

// The announcement, whose password is wiped from the message when it goes.
class Announcement {
public:
    Announcement() : m_message(NNSession::fields::kSubsystemIndex, A::kMessageIndex) {}
    // Runs on every exit from CopyFiles, error or not, so the password copied into the message is
    // wiped before the message is freed. explicit_bzero is meant not to be dropped as a store to
    // storage that is about to die.
    ~Announcement()
    {
        std::string& password = m_message.getstringByRef(A::password_field, A::password_slot, A::kTagId,
                                                         A::password_id);
        if (!password.empty())
            explicit_bzero(&password[0], password.size());
    }
    Announcement(const Announcement&) = delete;
    Announcement& operator=(const Announcement&) = delete;

    NNMessageBase& Message() { return m_message; }

    void SetString(int16_t field, int16_t slot, uint32_t id, const std::string& value)
    {
        m_message.setstring(field, slot, value, A::kTagId, id);
    }
    void SetOptional(int16_t field, int16_t slot, uint32_t id, const std::string& value)
    {
        // An empty value leaves the field absent rather than sending an empty string.
        if (!value.empty())
            SetString(field, slot, id, value);
    }
    void AddFile(const KWS_FILE_COPY_INFO& info)
    {
        NNMessageBase entry(NNSession::fields::kSubsystemIndex, E::kMessageIndex);
        entry.setint64(E::nTimeOut_field, E::nTimeOut_slot, info.timeOut, E::kTagId, E::nTimeOut_id);
        // Each entry carries the per-file time-out, the bare name, and destDir joined with the
        // name, so the receiver learns where every file lands before any bytes arrive.
        const std::string fileName = FieldText(info.request.cFileName);
        entry.setstring(E::strFileName_field, E::strFileName_slot, fileName, E::kTagId, E::strFileName_id);
        std::string fullPath = FieldText(info.request.destDir);
        FXPath::Append(fullPath, fileName);
        entry.setstring(E::strFullPath_field, E::strFullPath_slot, fullPath, E::kTagId, E::strFullPath_id);
        // Entries are appended in the order of the files vector, which is also the order in which
        // the transfers run later.
        m_message.getlistobject(A::vCopyFileMsgList_field, A::vCopyFileMsgList_slot, A::kTagId,
                                A::vCopyFileMsgList_id, true)
            ->push_back(entry);
    }

private:
    NNMessageBase m_message;
};

}  // namespace

// The session is created here, owned by this object and deleted in the destructor.
KwCopyFile::KwCopyFile() : m_session(new CKwNetwork()) {}

KwCopyFile::~KwCopyFile()
{
    // Only a live session is disconnected, and the result is discarded because a destructor has no
    // way to report it.
    if (m_session != nullptr && m_session->IsConnected()) {
        bool timedOut = false;
        (void)m_session->Disconnect(kCloseTimeout, timedOut);
    }
    delete m_session;
}

bool KwCopyFile::IsConnectionGood()
{
    return m_session != nullptr && m_session->IsConnected();
}

CJyError KwCopyFile::GetConnection(const char* host, const char* clientName, bool preInstall)
{
    static const char* const fn = "KwCopyFile::GetConnection";
    CSessionPort port;
    // Only the port is taken from the mangled host; a malformed name fails here, before anything
    // is sent.
    CJyError error = CKwNetwork::DemangleHostNameToComps(host, nullptr, nullptr, &port, nullptr);
    if (error.IsError())
        return error.Push(FXLOC);
    // Must be set before Attach_RemotePort so the session opens in mode 1; with preInstall false
    // the session keeps whatever mode it already had.
    if (preInstall)
        m_session->m_sessionMode = 1;
    m_debug.DebugLvl(fn, 5, "Attaching to destination Host [%s]", host);
    bool timedOut = false;
    error = m_session->Attach_RemotePort(host, port, clientName, kSessionTimeout, timedOut);
    if (error.IsError())
        return error.Push(FXLOC, "Failed to connect to remote machine (%s)", host);
    // Recorded only after a successful attach; CopyFiles later splits it again to recover the
    // client name.
    m_destinationHost = host;
    return CJyError();
}

// Used on failure paths: a disconnect error is logged when a function name is given and is
// otherwise dropped, so the caller's own error is the one returned.
void KwCopyFile::DropConnection(const char* function)
{
    bool timedOut = false;
    CJyError error = m_session->Disconnect(kSessionTimeout, timedOut);
    if (error.IsError() && function != nullptr)
        m_debug.Error(function, "Disconnection failed; Ignoring, error=%s", error.AsString().c_str());
}

CJyError KwCopyFile::CopyFiles(std::vector<KWS_FILE_COPY_INFO>& files, bool compress, void (*callback)(const char*),
                               std::string libKey, std::string modKey, KwCopyFileArgs* args)
{
    static const char* const fn = "KwCopyFile::CopyFiles";
    // args must not be null; the overloads without it pass a default KwCopyFileArgs, so only
    // direct callers can reach this error.
    if (args == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Invalid arguments passed");
    if (!IsConnectionGood())
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "No connection to destination exists to send files");

    Announcement announcement;
    std::string host;
    std::string client;
    int port = 0;
    int port2 = 0;
    // Only the client part of the stored mangled host is used; the host and both ports are
    // discarded.
    DemangleHostName(m_destinationHost.c_str(), host, client, port, port2);
    announcement.SetString(A::clientName_field, A::clientName_slot, A::clientName_id, client);
    m_debug.DebugLvl(fn, 5, "Sending Message to receiver to accept %lu file(s)",
                     static_cast<unsigned long>(files.size()));
    for (const KWS_FILE_COPY_INFO& info : files)
        announcement.AddFile(info);
    announcement.SetString(A::prePostCallbackLibKey_field, A::prePostCallbackLibKey_slot, A::prePostCallbackLibKey_id,
                           libKey);
    announcement.SetString(A::prePostCallbackModKey_field, A::prePostCallbackModKey_slot, A::prePostCallbackModKey_id,
                           modKey);
    announcement.SetOptional(A::encKey_field, A::encKey_slot, A::encKey_id, args->encKey);
    announcement.SetOptional(A::userName_field, A::userName_slot, A::userName_id, args->userName);
    announcement.SetOptional(A::password_field, A::password_slot, A::password_id, args->password);

    // Set on the session before the first send of this call, so the caller's compression choice is
    // in place for everything that follows.
    m_session->m_compressionEnabled = compress;
    bool timedOut = false;
    CJyError error = m_session->SendXMLMessage(announcement.Message(), 0, kSessionTimeout, timedOut);
    // A send failure closes the session before the error is returned.
    if (error.IsError() || timedOut) {
        DropConnection(fn);
        if (error.IsError())
            return error.Push(FXLOC, "Failed to send file list to client (%s)", m_session->GetConnectionStr().c_str());
    }

    m_debug.DebugLvl(fn, 5, "Waiting for response from the receiver...");
    // type is passed in as the expected response tag. received is taken over by the unique_ptr
    // just below, so it is freed on every path.
    unsigned long type = R::kTagId;
    NNMessageBase* received = nullptr;
    error = m_session->ReceiveXMLMessage(&type, received, nullptr, 0, kSessionTimeout, timedOut);
    std::unique_ptr<NNMessageBase> response(received);
    if (error.IsError() || timedOut) {
        DropConnection(fn);
        if (error.IsError())
            return error.Push(FXLOC, "Failed to receive file copy response from client (%s)",
                              m_session->GetConnectionStr().c_str());
    }
    m_debug.DebugLvl(fn, 5, "Received response, will start copying files");
    // Consent needs both a response and a non-zero bResp; a missing response counts as refusal and
    // yields the 774 error.
    const bool consented =
        response != nullptr && response->getint64(R::bResp_slot, R::kTagId, R::bResp_id) != 0;
    if (!consented) {
        m_debug.Error(fn, "Receiver indicated a failure");
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "Receiver indicated a failure");
    }

    for (KWS_FILE_COPY_INFO& info : files) {
        m_debug.DebugLvl(fn, 5, "Copying file[%s]...", FieldText(info.request.cFileName).c_str());
        // A per-file time-out of 0 selects kDefaultFileTimeout; for example, timeOut 0 uses the
        // default and timeOut 120 uses 120.
        const int timeout = info.timeOut == 0 ? kDefaultFileTimeout : info.timeOut;
        bool fileTimedOut = false;
        // Files are sent one at a time in vector order. An error stops the loop at that file, with
        // the earlier files already sent.
        error = m_session->PutFileRequest(info.localPath, info.request, timeout, fileTimedOut);
        if (error.IsError() || fileTimedOut) {
            m_debug.Error(fn, "Failed to copy file; All files are not copied, TimedOut=%s, error=%s",
                          fileTimedOut ? "True" : "False", error.AsString().c_str());
            DropConnection(nullptr);
            if (error.IsError())
                return error.Push(FXLOC, "Failed to copy files to client (%s)", m_session->GetConnectionStr().c_str());
        }
        // The callback receives each file's name after its transfer returns, in order.
        if (callback != nullptr)
            callback(FieldText(info.request.cFileName).c_str());
    }
    m_debug.DebugLvl(fn, 5, "All files transfered successfully");
    return CJyError();
}

CJyError KwCopyFile::CopyFiles(std::vector<KWS_FILE_COPY_INFO>& files, bool compress, void (*callback)(const char*),
                               std::string libKey, std::string modKey)
{
    KwCopyFileArgs args;
    return CopyFiles(files, compress, callback, std::move(libKey), std::move(modKey), &args);
}

CJyError KwCopyFile::CopyFiles(std::vector<KWS_FILE_COPY_INFO>& files, bool compress, void (*callback)(const char*),
                               std::string libKey, std::string modKey, std::string encKey)
{
    KwCopyFileArgs args;
    args.encKey = std::move(encKey);
    return CopyFiles(files, compress, callback, std::move(libKey), std::move(modKey), &args);
}

CJyError KwCopyFile::CopySingleFile(KWS_FILE_COPY_INFO& info, bool compress)
{
    // info is copied into a one-element list, so changes CopyFiles makes to the entry never reach
    // the caller's info.
    std::vector<KWS_FILE_COPY_INFO> files(1, info);
    CJyError error = CopyFiles(files, compress, nullptr, std::string(), std::string());
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError();
}

CJyError KwCopyFile::Disconnect()
{
    m_debug.DebugLvl("KwCopyFile::Disconnect", 5, "Disconnecting before returning");
    // Disconnecting when there is no connection is an error here, unlike the destructor, which
    // silently skips it.
    if (!IsConnectionGood())
        return FXErrorUtil::ErrorWin32(FXLOC, 774, "There is no connection to disconnect");
    bool timedOut = false;
    CJyError error = m_session->Disconnect(kSessionTimeout, timedOut);
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError();
}

CJyError KwCopyFile::AbortTransfer()
{
    // Aborting is an ordinary disconnect; there is no separate cancellation of a transfer in
    // progress.
    CJyError error = Disconnect();
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError();
}
