/*
 * Serves one copy-files exchange per connection through a SessionPeer plan and records what
 * arrived in a Shared block guarded by its mutex. beforeReply takes the daemon message and sends
 * ReplyAttach. The first plan step receives the typed announcement, records it, sends bResp, and
 * with consent receives one file per entry. A ReplyDisconnect step then ends the plan.
 * Announcements and Files copy the recorded data out under the mutex, and the serving thread may
 * still be adding to it.
 */
#include "CopyFilesPeer.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "foundation/FXErrorUtil.h"
#include "messages/NNMessageBase.h"
#include "msggen/NNSessionFields.h"
#include "session/KwNetwork.h"
#include "session/kwsDatabuf_v2.h"
#include "xdrgen/KwSession.h"

namespace copyfilespeer {

namespace {

using sessionpeer::Accepted;
using sessionpeer::kPeerTimeout;

namespace A = NNSession::fields::kwsCopyFiles;
namespace E = NNSession::fields::COPY_FILE_MSG_LIST;
namespace R = NNSession::fields::kwsCopyFilesResp;

// Reads a string field of the announcement, always under the kwsCopyFiles tag.
std::string Read(const NNMessageBase& message, int16_t field, int16_t slot, uint32_t id)
{
    return message.getstring(field, slot, A::kTagId, id);
}

Announcement Record(const NNMessageBase& message, uint32_t tag)
{
    Announcement announcement;
    announcement.tag = tag;
    // When the list is absent, the announcement has no entries, and the other fields are still
    // read.
    if (const std::vector<NNMessageBase>* list = message.getlistobject_const(
            A::vCopyFileMsgList_field, A::vCopyFileMsgList_slot, A::kTagId, A::vCopyFileMsgList_id)) {
        for (const NNMessageBase& item : *list) {
            Entry entry;
            entry.timeOut = item.getint64(E::nTimeOut_slot, E::kTagId, E::nTimeOut_id);
            entry.fileName = item.getstring(E::strFileName_field, E::strFileName_slot, E::kTagId, E::strFileName_id);
            entry.fullPath = item.getstring(E::strFullPath_field, E::strFullPath_slot, E::kTagId, E::strFullPath_id);
            announcement.entries.push_back(entry);
        }
    }
    announcement.clientName = message.getstring(A::clientName_field, A::clientName_slot, A::kTagId, A::clientName_id);
    announcement.libKey = message.getstring(A::prePostCallbackLibKey_field, A::prePostCallbackLibKey_slot, A::kTagId,
                                            A::prePostCallbackLibKey_id);
    announcement.modKey = message.getstring(A::prePostCallbackModKey_field, A::prePostCallbackModKey_slot, A::kTagId,
                                            A::prePostCallbackModKey_id);
    announcement.encKey = Read(message, A::encKey_field, A::encKey_slot, A::encKey_id);
    announcement.userName = Read(message, A::userName_field, A::userName_slot, A::userName_id);
    announcement.password = Read(message, A::password_field, A::password_slot, A::password_id);
    return announcement;
}

// Receives the offer itself and points the data phase at a folder that cannot be made (a process
// cannot add folders to its own /proc entry, whatever its rights), so that the receiving side
// fails to open the file and tells the sender so.
CJyError ReceiveIntoMissingFolder(CKwNetwork& session, const std::string& clientName, Received& file)
{
    kwsFilexferRequest request{};
    unsigned long type = KWS_PM_FILEXFER_PUT_BEGIN_REQ;
    kwsDatabuf_v2 body;
    body.setExternalBuffer(reinterpret_cast<char*>(&request), sizeof request);
    bool timedOut = false;
    // This receives the put-begin request directly so that destDir can be rewritten before the
    // response is sent.
    CJyError error = session.ReceiveXDRMessage(&type, &body, nullptr, 0, kPeerTimeout, timedOut);
    if (error.IsError())
        return error;
    file.fileName.assign(request.cFileName, strnlen(request.cFileName, sizeof request.cFileName));
    const std::string missing = "/proc/self/kw-copyfiles-peer";
    memset(request.destDir, 0, sizeof request.destDir);
    // destDir is zeroed first and at most sizeof - 1 bytes are copied, so the folder name stays
    // terminated even if it were cut short.
    memcpy(request.destDir, missing.data(), std::min(missing.size(), sizeof request.destDir - 1));
    file.path = missing + "/" + file.fileName;
    return session.PutFileResponse(true, request, clientName.c_str(), kPeerTimeout, timedOut);
}

}  // namespace

// The constructor only stores the options and creates the shared block. Nothing listens until
// Start is called.
CopyFilesPeer::CopyFilesPeer(Options options) : m_options(std::move(options)), m_shared(new Shared) {}

CopyFilesPeer::~CopyFilesPeer()
{
    Stop();
}

CJyError CopyFilesPeer::Start()
{
    // The lambdas capture copies of the options and the shared pointer, not this. The serving
    // thread therefore never reads members, and the recorded data outlives the CopyFilesPeer
    // object for as long as that thread holds it.
    const Options options = m_options;
    std::shared_ptr<Shared> shared = m_shared;
    sessionpeer::PeerOptions peer;
    peer.reply = false;
    // The daemon message is taken as raw bytes of the kwdApplMsgType size before the attach is
    // acknowledged.
    peer.beforeReply = [](CKwNetwork& session, Accepted& record) {
        CJyError error = sessionpeer::TakeRawBytes(session, sizeof(kwdApplMsgType), record.rawBytes, kPeerTimeout);
        if (error.IsError())
            return error;
        bool timedOut = false;
        return session.ReplyAttach(kPeerTimeout, timedOut, nullptr);
    };
    peer.plan.push_back([options, shared](CKwNetwork& session, Accepted& record) {
        unsigned long type = A::kTagId;
        NNMessageBase* received = nullptr;
        bool timedOut = false;
        CJyError error = session.ReceiveXMLMessage(&type, received, nullptr, 0, kPeerTimeout, timedOut);
        // The message is owned before the error check, so a message received together with an
        // error is still freed.
        std::unique_ptr<NNMessageBase> message(received);
        if (error.IsError())
            return error;
        if (message == nullptr)
            return FXErrorUtil::ErrorInt(FXLOC, 1, "no announcement");
        record.received.push_back(static_cast<uint32_t>(type));
        const Announcement announcement = Record(*message, static_cast<uint32_t>(type));
        {
            std::lock_guard<std::mutex> hold(shared->mutex);
            shared->announcements.push_back(announcement);
        }

        NNMessageBase answer(NNSession::fields::kSubsystemIndex, R::kMessageIndex);
        answer.setint64(R::bResp_field, R::bResp_slot, options.consent ? 1 : 0, R::kTagId, R::bResp_id);
        error = session.SendXMLMessage(answer, 0, kPeerTimeout, timedOut);
        // A refusal ends the step after bResp 0, and no file transfer is attempted.
        if (error.IsError() || !options.consent)
            return error;

        for (size_t i = 0; i < announcement.entries.size(); ++i) {
            Received file;
            CJyError outcome;
            // failFile is 1-based. For example, failFile = 2 matches i = 1, and failFile = 0 never
            // matches because i + 1 is at least 1.
            if (static_cast<int>(i) + 1 == options.failFile) {
                outcome = ReceiveIntoMissingFolder(session, options.clientName, file);
            } else {
                kwsFilexferRequest request{};
                // request starts zeroed, and the file and folder names are read back from it after
                // the call.
                outcome = session.PutFileResponse(false, request, options.clientName.c_str(), kPeerTimeout, timedOut);
                file.fileName.assign(request.cFileName, strnlen(request.cFileName, sizeof request.cFileName));
                file.path.assign(request.destDir, strnlen(request.destDir, sizeof request.destDir));
            }
            file.error = outcome.IsError() ? outcome.AsString() : std::string();
            {
                std::lock_guard<std::mutex> hold(shared->mutex);
                shared->files.push_back(file);
            }
            // After a failed file the sender gives up the list and disconnects.
            if (outcome.IsError())
                break;
        }
        return CJyError();
    });
    peer.plan.push_back(sessionpeer::ReplyDisconnect());
    m_peer.reset(new sessionpeer::SessionPeer(std::move(peer)));
    return m_peer->Start();
}

void CopyFilesPeer::Stop()
{
    if (m_peer)
        m_peer->Stop();
}

uint32_t CopyFilesPeer::Port() const
{
    // Returns 0 before Start, and only the IPv4 port is reported.
    return m_peer ? m_peer->Port().ipv4Port : 0;
}

std::vector<sessionpeer::Accepted> CopyFilesPeer::WaitForConnections(size_t count)
{
    return m_peer ? m_peer->WaitForConnections(count) : std::vector<sessionpeer::Accepted>();
}

std::vector<Announcement> CopyFilesPeer::Announcements()
{
    // Returns a copy, so the caller's vector is unaffected by later appends from the serving
    // thread.
    std::lock_guard<std::mutex> hold(m_shared->mutex);
    return m_shared->announcements;
}

std::vector<Received> CopyFilesPeer::Files()
{
    std::lock_guard<std::mutex> hold(m_shared->mutex);
    return m_shared->files;
}

}  // namespace copyfilespeer
