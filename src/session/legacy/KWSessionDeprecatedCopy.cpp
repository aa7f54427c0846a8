// The copy-files leftover of the previous session class: a session of its own attaches to the
// destination, announces the list of files in one typed message and waits for the receiver's
// consent. The files themselves would go through putFile, which this class no longer offers, so a
// consenting receiver of a non-empty list ends the copy at its first file.
#include <cstring>
#include <memory>
#include <string>

#include "foundation/MangleHostName.h"
#include "log/EvDebug.h"
#include "messages/NNMessageBase.h"
#include "msggen/NNSessionFields.h"
#include "session/legacy/KWSessionDeprecated.h"
#include "session/legacy/KWSessionDeprecatedShared.h"

using namespace kwslegacy;

namespace {

namespace A = NNSession::fields::kwsCopyFiles;
namespace E = NNSession::fields::COPY_FILE_MSG_LIST;
namespace R = NNSession::fields::kwsCopyFilesResp;

constexpr unsigned long kPortOfHostName = 0xFFFFFFFFul;
// Used only as receiveObject's time-out for the receiver's answer, not by attach.
constexpr int kAttachTimeout = -2;
// Passed to putFile as its third argument for every file, whatever noCompression says.
constexpr unsigned long kCompressedTransfer = 1;

}  // namespace

// Returns 0 both after a full copy and when the receiver refuses. Any failure of attach, send,
// receive or a file returns the session's last error code. Every path after a successful attach
// disconnects the local session first.
uint32_t KWSessionDeprecated::kwCopyFiles(const char* host, std::vector<_KWS_FILE_COPY_INFO>& files,
                                          KWS_PLATFORMTYPE ownPlatform, KWS_PLATFORMTYPE targetPlatform,
                                          bool preInstall, bool noCompression)
{
    static const char* const fn = "KWSession::kwCopyFiles";
    NNMessageBase request(NNSession::fields::kSubsystemIndex, A::kMessageIndex);
    // One list entry object, refilled with each file's time-out and name on every pass before it
    // is pushed onto the request's list.
    NNMessageBase item(NNSession::fields::kSubsystemIndex, E::kMessageIndex);
    // A fresh session local to this call. The body reads and writes only this object, never the
    // members of the object kwCopyFiles is called on.
    KWSessionDeprecated session;
    EvDebug debug;
    debug.DebugLvl(fn, 0, "%s", "Entering kwsCopyFile");
    if (preInstall)
        session.EnablePreInstall();

    debug.DebugLvl(fn, 0, "Attaching to destination Host [%s]", host != nullptr ? host : "");
    // attach returns 0 on failure. No disconnect follows, as nothing was attached, and the code
    // comes from the new session's own record.
    if (session.attach(kPortOfHostName, targetPlatform, nullptr, host, ownPlatform) == 0) {
        debug.Error(fn, "Attach failed. Aborting CopyFiles. Error: %lx",
                    static_cast<unsigned long>(session.ulLastErrorMember));
        return session.ulLastErrorMember;
    }
    // Applied after attach, so it affects only the transfers that follow.
    if (noCompression)
        session.bXdrCompressMember = false;

    std::string hostPart;
    std::string clientPart;
    int port = 0;
    int port2 = 0;
    // Only clientPart goes into the request; hostPart, port and port2 are filled but unused.
    DemangleHostName(host, hostPart, clientPart, port, port2);
    request.setstring(A::clientName_field, A::clientName_slot, clientPart, A::kTagId, A::clientName_id);

    debug.Error(fn, "Sending Message to receiver to accept %zu file(s)", files.size());
    // An empty list never reaches getlistobject, so the request goes out with the client name
    // alone and the receiver's answer is still awaited.
    for (const _KWS_FILE_COPY_INFO& file : files) {
        item.setint64(E::nTimeOut_field, E::nTimeOut_slot, file.nTimeOut, E::kTagId, E::nTimeOut_id);
        item.setstring(E::strFileName_field, E::strFileName_slot,
                       FieldText(file.tXferRequest.cFileName, sizeof file.tXferRequest.cFileName), E::kTagId,
                       E::strFileName_id);
        request.getlistobject(A::vCopyFileMsgList_field, A::vCopyFileMsgList_slot, A::kTagId, A::vCopyFileMsgList_id,
                              true)
            ->push_back(item);
    }

    if (session.sendObject(request, 0, true) == 0) {
        debug.Error(fn, "Failed to send message. Aborting CopyFiles. Error: %lx",
                    static_cast<unsigned long>(session.ulLastErrorMember));
        session.disconnect();
        return session.ulLastErrorMember;
    }

    debug.DebugLvl(fn, 0, "%s", "Waiting for response from the receiver...");
    NNMessageBase* received = nullptr;
    int arrived = 0;
    // Only the receiver's answer counts: an abort in its place is a failure, not a refusal.
    uint32_t answerType = R::kTagId;
    uint32_t answerSubsystem = 0;
    const int answered =
        session.receiveObject(received, &answerType, &answerSubsystem, nullptr, kAttachTimeout, &arrived);
    std::unique_ptr<NNMessageBase> answer(received);
    // Any of the three signals a failure: the call's result, the arrival flag, or no message
    // object. The unique_ptr above deletes whatever did arrive.
    if (answered == 0 || arrived == 0 || answer == nullptr) {
        debug.Error(fn, "Failed to receive response. Aborting CopyFiles. Error: %lx",
                    static_cast<unsigned long>(session.ulLastErrorMember));
        session.disconnect();
        return session.ulLastErrorMember;
    }

    debug.DebugLvl(fn, 0, "%s", "Received response, will start copying files.");
    // A nonzero bResp is consent. Zero skips the copy loop, and the function still disconnects and
    // returns 0.
    const bool consented = answer->getint64(R::bResp_slot, R::kTagId, R::bResp_id) != 0;
    if (consented) {
        for (_KWS_FILE_COPY_INFO& file : files) {
            debug.DebugLvl(fn, 0, "Copying file[%s]...",
                           FieldText(file.tXferRequest.cFileName, sizeof file.tXferRequest.cFileName).c_str());
            // A file time-out of 0 goes to putFile as -1; any other value, say 30, is passed
            // unchanged. The first failing file stops the loop, so later files are not sent.
            if (session.putFile(file.szLocalFile, file.tXferRequest, kCompressedTransfer,
                                file.nTimeOut == 0 ? -1 : file.nTimeOut) == 0) {
                // putFile records nothing: without a code of its own the copy would report success.
                session.setLastError(KWS_SC_LOCALXFERFAIL);
                debug.Error(fn, "Failed to copy file. All files are not copied. Error: %lx",
                            static_cast<unsigned long>(session.ulLastErrorMember));
                session.disconnect();
                return session.ulLastErrorMember;
            }
        }
        debug.DebugLvl(fn, 0, "%s", "All files transfered successfully.");
    }

    // Reached after a refusal as well as after every file was put.
    debug.DebugLvl(fn, 0, "%s", "Disconnecting before returning.");
    session.disconnect();
    return 0;
}
