// The sending side of the file-transfer negotiation and the six entries into the data phase. The
// sender describes its file in the request record, chooses a method by the file's size, the
// peer's version and the thresholds of the instance, and follows the receiver's answer: the
// receiver may turn a delta method into plain chunks, never the other way round.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "config/KWPI_Session.h"
#include "foundation/CJyFile.h"
#include "foundation/CJyString.h"
#include "foundation/FXErrorUtil.h"
#include "session/KwNetwork.h"
#include "session/KwnFilexferShared.h"
#include "session/kwsFilexferTables.h"
#include "xdrgen/KwSession.h"

namespace {

// Session events the sending side reports, with the status of the receiver's answer that
// raises each one.
constexpr int KWS_SC_LOCALFILENOTFOUND = 0x0900002E;
constexpr int KWS_SC_REMOTEFILENOTFOUND = 0x0900002F;
constexpr int KWS_SC_REMOTENOSPACE = 0x09000030;
constexpr int KWS_SC_REMOTEWRITEFAILED = 0x09000031;
constexpr int KWS_SC_REMOTEFILEEXISTS = 0x09000033;
constexpr int KWS_SC_REMOTEXFERFAIL = 0x09000035;

// Peers at this protocol version or below know only the plain method.
constexpr uint32_t kLastPlainOnlyVersion = 4096;

// The two delta methods; a write action with neither bit set takes the plain chunk path in
// PutFileRequest.
constexpr int32_t kMethodBits = kFxMethodRsync | kFxMethodSha;

// The method bits of writeAction narrowed by size, peer version and thresholds; 1 (truncate)
// replaces the whole value when no method is left. Values without a method bit stay as they are.
int32_t ChooseMethod(int32_t writeAction, uint64_t size, uint32_t peerVersion, uint32_t rsyncThreshold,
                     uint32_t shaThreshold)
{
    // A request for plain transfer comes back unchanged, whatever the size or the peer's version.
    if ((writeAction & kMethodBits) == 0)
        return writeAction;
    // The thresholds are compared as signed 32-bit values widened to the 64-bit size.
    const int64_t rsyncAt = static_cast<int32_t>(rsyncThreshold);
    // A threshold of 0xFFFFFFFF becomes -1 here, so every length, even 0, is at or above it.
    const int64_t shaAt = static_cast<int32_t>(shaThreshold);
    const int64_t length = static_cast<int64_t>(size);
    // Example with rsync threshold 1 MB, SHA threshold 5 MB, both bits set and peer version 4097:
    // a 10 MB file clears the rsync bit and keeps SHA; a 2 MB file clears SHA and keeps rsync; a
    // 500 KB file clears both. A peer at 4096 or below loses both at any size.
    if (peerVersion <= kLastPlainOnlyVersion || length < rsyncAt)
        writeAction &= ~kMethodBits;
    else if ((writeAction & kMethodBits) == kMethodBits)
        writeAction &= length >= shaAt ? ~kFxMethodRsync : ~kFxMethodSha;
    // Reached with no method bit only after the checks above cleared them, as in the 500 KB case.
    if ((writeAction & kMethodBits) == 0)
        writeAction = kFxWriteTruncate;
    return writeAction;
}

}  // namespace

namespace kwnfilexfer {

namespace {

// One receiver refusal: the answer status, the session event raised for it and the event's text.
struct AnswerEvent {
    int32_t status;
    int id;
    const char* text;
};
const AnswerEvent kAnswerEvents[] = {
    {KWS_FX_S_FILE_NOT_FOUND, KWS_SC_REMOTEFILENOTFOUND, "Remote file not found"},
    {KWS_FX_S_NOT_ENOUGH_SPACE, KWS_SC_REMOTENOSPACE, "No space on remote machine"},
    {KWS_FX_S_WRITE_FAILURE, KWS_SC_REMOTEWRITEFAILED, "Remote write failed"},
    {KWS_FX_S_FILE_EXISTS, KWS_SC_REMOTEFILEEXISTS, "Remote transfer failed"},
    {kFxStatusAccessCheckFailed, KWS_SC_REMOTEWRITEFAILED, "User impersonation failed"},
};

// Returns the first entry whose status matches. The access-check status matches only when the
// caller knows user refusals; otherwise, like any status not listed, it gets null.
const AnswerEvent* FindAnswerEvent(int32_t status, bool userRefusalKnown)
{
    if (status == kFxStatusAccessCheckFailed && !userRefusalKnown)
        return nullptr;
    for (const AnswerEvent& event : kAnswerEvents)
        if (event.status == status)
            return &event;
    return nullptr;
}

// The file a sender offers: fullPath is localPath, "/" and the record's file name (a field of
// nameSize bytes). True with its 64-bit size, after the trace line of the offer when level is
// above 10; false with the stat error's text in reason.
bool StatOfferedFile(EvDebug& debug, int level, const char* fn, const char* localPath, const char* fileName,
                     size_t nameSize, int timeout, std::string& fullPath, uint64_t& size, std::string& reason)
{
    // The file name field need not end in a NUL; FieldText stops at nameSize bytes.
    fullPath = std::string(localPath) + "/" + FieldText(fileName, nameSize);
    SJyFileStat status{};
    CJyError statError = CJyFile::Stat(fullPath.c_str(), status);
    if (statError.IsError()) {
        reason = statError.AsString();
        return false;
    }
    size = static_cast<uint64_t>(status.st_size);
    // The line is formatted only when the level is high enough for it to be logged.
    if (level > 10) {
        const CJyString line =
            CJyString::Format("Pushing file ({1}) with a timeout of {2}", fullPath.c_str(), CJyString(timeout));
        debug.DebugLvl(fn, 11, "%s", line.c_str());
    }
    return true;
}

}  // namespace

// Uses the same lookup as AnswerEventId, so the error and the recorded event name the same event;
// an unlisted status gets KWS_SC_REMOTEXFERFAIL without text.
CJyError AnswerError(int32_t status, bool userRefusalKnown)
{
    if (const AnswerEvent* event = FindAnswerEvent(status, userRefusalKnown))
        return FXErrorUtil::ErrorEventMessage(FXLOC, event->id, "%s", event->text);
    return FXErrorUtil::ErrorEventMessage(FXLOC, KWS_SC_REMOTEXFERFAIL);
}

int AnswerEventId(int32_t status, bool userRefusalKnown)
{
    const AnswerEvent* event = FindAnswerEvent(status, userRefusalKnown);
    return event != nullptr ? event->id : KWS_SC_REMOTEXFERFAIL;
}

// Takes the bytes up to the first NUL, or all size bytes when the field has none.
std::string FieldText(const char* field, size_t size)
{
    return std::string(field, strnlen(field, size));
}

// The data-phase methods return 1 on success; any other value, 0 included, becomes error 774
// naming the method and the value it returned.
CJyError MethodResult(const FXCodeLocation& location, const char* method, int result)
{
    if (result == 1)
        return CJyError();
    return FXErrorUtil::ErrorWin32(location, 774, "%s() returned error: %d", method, result);
}

}  // namespace kwnfilexfer

using namespace kwnfilexfer;

// ---- The six entries into the data phase.

CJyError CKwNetwork::PutFileRequestHelper_Generic(const char* path, kwsFilexferRequest& request, int timeout,
                                                  bool& timedOut)
{
    // Each helper only turns its data phase's int result into a CJyError. The SHA methods send
    // their closing END_REQ or END_RSP themselves before they return, whether or not they succeed.
    return MethodResult(FXLOC, "sendFileCommon", sendFileCommon(path, request, timeout, timedOut));
}

CJyError CKwNetwork::PutFileResponseHelper_Generic(const char* path, kwsFilexferRequest& request, int timeout,
                                                   bool& timedOut)
{
    return MethodResult(FXLOC, "receiveFileCommon", receiveFileCommon(path, request, timeout, timedOut));
}

CJyError CKwNetwork::PutFileRequestHelper_Sha(const char* path, kwsFilexferRequest& request, int timeout,
                                              bool& timedOut)
{
    return MethodResult(FXLOC, "sendFileCommonSHA", sendFileCommonSHA(path, request, timeout, timedOut));
}

CJyError CKwNetwork::PutFileResponseHelper_Sha(const char* path, kwsFilexferRequest& request, int timeout,
                                               bool& timedOut)
{
    return MethodResult(FXLOC, "receiveFileCommonSHA", receiveFileCommonSHA(path, request, timeout, timedOut));
}

CJyError CKwNetwork::PutFileRequestHelper_Rsync(const char* path, kwsFilexferRequest& request, int timeout,
                                                bool& timedOut)
{
    return MethodResult(FXLOC, "sendFileCommonRSync", sendFileCommonRSync(path, request, timeout, timedOut));
}

CJyError CKwNetwork::PutFileResponseHelper_Rsync(const char* path, kwsFilexferRequest& request, int timeout,
                                                 bool& timedOut)
{
    return MethodResult(FXLOC, "receiveFileCommonRSync", receiveFileCommonRSync(path, request, timeout, timedOut));
}

// ---- The sending side.

CJyError CKwNetwork::OpenFileOffer(const FXCodeLocation& location, const char* fn, const char* localPath,
                                   const char* fileName, size_t nameSize, int timeout, bool& timedOut,
                                   const char* notFoundFormat, bool reportMissing, std::string& fullPath,
                                   uint64_t& size)
{
    // Cleared first, so a stat failure, which sends nothing, never reports a time-out left over
    // from an earlier call.
    timedOut = false;
    // Read again on each offer, so the trace line follows the debug level currently set.
    m_debugLevel = m_debug.getDebugLevel();
    // Fails before any stat; fullPath and size stay as the caller passed them.
    if (localPath == nullptr)
        return FXErrorUtil::ErrorWin32(location, 87, "localPath not specified");

    std::string reason;
    if (StatOfferedFile(m_debug, m_debugLevel, fn, localPath, fileName, nameSize, timeout, fullPath, size, reason))
        return CJyError();
    // reportMissing decides only the log line and the last-event record; the error below is
    // returned either way.
    if (reportMissing) {
        const CJyString line =
            CJyString::Format("Stat on file ({1}) failed. Error:{2}", fullPath.c_str(), reason.c_str());
        m_debug.Error(fn, "%s", line.c_str());
        m_lastEvent.SetLastEvMsgContainer(KWS_SC_LOCALFILENOTFOUND, "sss", "", m_remoteHostName.c_str(),
                                          fullPath.c_str());
    }
    // The format gets fullPath, then the stat error's text, as its two arguments.
    CJyError error = FXErrorUtil::ErrorEventMessage(location, KWS_SC_LOCALFILENOTFOUND, notFoundFormat,
                                                    fullPath.c_str(), reason.c_str());
    // The three strings follow the "sss" arguments that the last-event record above is given.
    error << "" << m_remoteHostName.c_str() << fullPath.c_str();
    return error;
}

CJyError CKwNetwork::PutFileRequest(const char* localPath, kwsFilexferRequest& request, int timeout, bool& timedOut)
{
    std::string fullPath;
    uint64_t size = 0;
    CJyError opened = OpenFileOffer(FXLOC, "CKwNetwork::PutFileRequest", localPath, request.cFileName,
                                    sizeof request.cFileName, timeout, timedOut,
                                    "Couldn't find the file (%s), error (%s)", true, fullPath, size);
    if (opened.IsError())
        return opened;

    // Thresholds are read from the session settings only when a delta method was asked for.
    if ((request.eWriteAction & kMethodBits) != 0) {
        KWPI_Session session(0, 0);
        request.eWriteAction = ChooseMethod(request.eWriteAction, size, m_negotiatedVersion,
                                            static_cast<uint32_t>(session.getFileXferRSyncThresh()),
                                            static_cast<uint32_t>(session.getFileXferSHAThresh()));
    }
    // The record goes out as the begin request's body, with its status and size; the data phase
    // later overwrites both fields.
    request.eStatus = KWS_FX_S_OK;
    request.ulFileSizeBytes = static_cast<int64_t>(size);

    kwsDatabuf_v2 out;
    out.setExternalBuffer(reinterpret_cast<char*>(&request), sizeof request);
    CJyError error = SendXDRMessage(KWS_PM_FILEXFER_PUT_BEGIN_REQ, &out, 0, timeout, timedOut);
    if (error.IsError())
        return error.Push(FXLOC);

    kwsFilexferRequest answer{};
    // The answer is received straight into a local record through an external buffer of the
    // record's size.
    unsigned long type = KWS_PM_FILEXFER_PUT_BEGIN_RSP;
    kwsDatabuf_v2 in;
    in.setExternalBuffer(reinterpret_cast<char*>(&answer), sizeof answer);
    error = ReceiveXDRMessage(&type, &in, nullptr, 0, timeout, timedOut);
    if (error.IsError())
        return error.Push(FXLOC);

    // Any status other than OK is a refusal: the event is recorded, the error returned, and no
    // data phase starts.
    if (answer.eStatus != KWS_FX_S_OK) {
        const int32_t refused = answer.eStatus;
        // True here, so an access-check refusal is reported with its own text.
        m_lastEvent.SetLastEvMsgContainer(static_cast<unsigned int>(AnswerEventId(refused, true)), "sss", "",
                                          m_remoteHostName.c_str(), localPath);
        CJyError refusal = AnswerError(refused, true);
        refusal << "" << m_remoteHostName.c_str() << localPath;
        FreeReceivedMessage(KWS_PM_FILEXFER_PUT_BEGIN_RSP, &in);
        return refusal;
    }
    // Only a delta request takes the receiver's write action; a plain request keeps its own flags
    // whatever the answer says. Example: the sender picks SHA and the receiver answers with
    // neither bit, so the plain helper runs.
    if ((request.eWriteAction & kMethodBits) != 0)
        request.eWriteAction = answer.eWriteAction;
    FreeReceivedMessage(KWS_PM_FILEXFER_PUT_BEGIN_RSP, &in);

    // The rsync bit is tested first, so an action with both bits set takes the rsync path.
    if ((request.eWriteAction & kFxMethodRsync) != 0)
        error = PutFileRequestHelper_Rsync(fullPath.c_str(), request, timeout, timedOut);
    else if ((request.eWriteAction & kFxMethodSha) != 0)
        error = PutFileRequestHelper_Sha(fullPath.c_str(), request, timeout, timedOut);
    else
        error = PutFileRequestHelper_Generic(fullPath.c_str(), request, timeout, timedOut);
    // The helper's error is passed up with this location added.
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError();
}
