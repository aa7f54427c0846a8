// The file-transfer negotiation in the form that carries the password of the user named in the
// request. Neither side reads the user or the password: they travel with the request and back,
// for the peers that do. The bytes always move by the plain method, over an ordinary record
// copied from the longer one, so the password never enters the data phase.
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/FXErrorUtil.h"
#include "session/KwNetwork.h"
#include "session/KwnFilexferShared.h"
#include "session/kwsFilexferTables.h"
#include "xdrgen/KwSession.h"

using namespace kwnfilexfer;

namespace {

// The ordinary record of the data phase: every field of the longer one but the password.
kwsFilexferRequest WithoutPassword(const kwsFilexferRequest80& request)
{
    kwsFilexferRequest plain{};
    memcpy(plain.cFileName, request.cFileName, sizeof plain.cFileName);
    memcpy(plain.destDir, request.destDir, sizeof plain.destDir);
    plain.ulFileSizeBytes = request.ulFileSizeBytes;
    plain.eFileType = request.eFileType;
    plain.eStatus = request.eStatus;
    plain.eWriteAction = request.eWriteAction;
    memcpy(plain.userName, request.userName, sizeof plain.userName);
    plain.sparelong1 = request.sparelong1;
    plain.sparelong2 = request.sparelong2;
    plain.spareint = request.spareint;
    return plain;
}

// A received answer record, wiped when it goes: it holds the peer's copy of the password.
struct ReceivedAnswer {
    kwsFilexferRequest80 record{};
    ~ReceivedAnswer() { explicit_bzero(&record, sizeof record); }
};

}  // namespace

CJyError CKwNetwork::PutFileRequestImpersonate(const char* localPath, kwsFilexferRequest80& request, int timeout,
                                               bool& timedOut)
{
    std::string fullPath;
    uint64_t size = 0;
    CJyError opened = OpenFileOffer(FXLOC, "CKwNetwork::PutFileRequestImpersonate", localPath, request.cFileName,
                                    sizeof request.cFileName, timeout, timedOut, "Couldn't find file (%s), error (%s)",
                                    false, fullPath, size);
    if (opened.IsError())
        return opened;

    request.eStatus = KWS_FX_S_OK;
    request.ulFileSizeBytes = static_cast<int64_t>(size);
    kwsDatabuf_v2 out;
    out.setExternalBuffer(reinterpret_cast<char*>(&request), sizeof request);
    CJyError error = SendXDRMessage(KWS_PM_FILEXFER_PUT_BEGIN_REQ80, &out, 0, timeout, timedOut);
    if (error.IsError())
        return error.Push(FXLOC);

    ReceivedAnswer answer;
    unsigned long type = KWS_PM_FILEXFER_PUT_BEGIN_RSP80;
    kwsDatabuf_v2 in;
    in.setExternalBuffer(reinterpret_cast<char*>(&answer.record), sizeof answer.record);
    error = ReceiveXDRMessage(&type, &in, nullptr, 0, timeout, timedOut);
    if (error.IsError())
        return error.Push(FXLOC);

    const int32_t verdict = answer.record.eStatus;
    if (verdict != KWS_FX_S_OK) {
        m_lastEvent.SetLastEvMsgContainer(static_cast<unsigned int>(AnswerEventId(verdict, false)), "sss", "",
                                          m_remoteHostName.c_str(), localPath);
        CJyError refusal = AnswerError(verdict, false);
        refusal << "" << m_remoteHostName.c_str() << localPath;
        FreeReceivedMessage(KWS_PM_FILEXFER_PUT_BEGIN_RSP80, &in);
        return refusal;
    }
    if ((request.eWriteAction & (kFxMethodRsync | kFxMethodSha)) != 0)
        request.eWriteAction = answer.record.eWriteAction;
    FreeReceivedMessage(KWS_PM_FILEXFER_PUT_BEGIN_RSP80, &in);

    kwsFilexferRequest plain = WithoutPassword(request);
    error = MethodResult(FXLOC, "sendFileCommon", sendFileCommon(fullPath.c_str(), plain, timeout, timedOut));
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError();
}

CJyError CKwNetwork::PutFileResponseImpersonate(bool received, kwsFilexferRequest80& request, const char* clientName,
                                                int timeout, bool& timedOut)
{
    static const char* const fn = "CKwNetwork::PutFileResponseImpersonate";
    timedOut = false;
    m_debugLevel = m_debug.getDebugLevel();

    unsigned long receivedType = 0;
    kwsDatabuf_v2 in;
    if (!received) {
        unsigned long type = KWS_PM_FILEXFER_PUT_BEGIN_REQ80;
        in.setExternalBuffer(reinterpret_cast<char*>(&request), sizeof request);
        CJyError error = ReceiveXDRMessage(&type, &in, nullptr, 0, timeout, timedOut);
        if (error.IsError())
            return error.Push(FXLOC);
        receivedType = type;
    }

    // The variant names no folder list and takes no user from the job-results settings.
    std::string path;
    CJyError error = SettleFileDestination(request.destDir, request.cFileName, clientName, nullptr, path, nullptr,
                                           nullptr);
    if (!error.IsError()) {
        request.eStatus = KWS_FX_S_OK;
        kwsDatabuf_v2 out;
        out.setExternalBuffer(reinterpret_cast<char*>(&request), sizeof request);
        error = SendXDRMessage(KWS_PM_FILEXFER_PUT_BEGIN_RSP80, &out, 0, timeout, timedOut);
        if (error.IsError())
            error.Push(FXLOC);
    }
    if (!error.IsError()) {
        kwsFilexferRequest plain = WithoutPassword(request);
        error = MethodResult(FXLOC, "receiveFileCommon", receiveFileCommon(path.c_str(), plain, timeout, timedOut));
        if (error.IsError())
            error.Push(FXLOC);
    }
    if (error.IsError())
        m_debug.Error(fn, "Failed to download file. Error:[%s]", error.AsString().c_str());
    if (receivedType != 0)
        FreeReceivedMessage(static_cast<uint32_t>(receivedType), &in);
    return error;
}
