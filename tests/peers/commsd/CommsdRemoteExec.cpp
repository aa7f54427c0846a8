// The communications daemon's side of a remote execution: the request in either form is taken
// apart and answered with a scripted result; nothing is run.
#include <cstring>
#include <string>

#include "CommsdRemoteOps.h"
#include "messages/NNMessageBase.h"
#include "session/KwNetwork.h"
#include "session/kwsRemoteExecute.h"
#include "xdrgen/KwSession.h"

namespace commsdpeer {

namespace {

std::string Counted(const char* bytes, uint32_t length)
{
    // Keeps exactly length bytes, embedded NULs included; a null pointer gives an empty string
    // whatever length says.
    return bytes != nullptr ? std::string(bytes, length) : std::string();
}

}  // namespace

bool IsRemoteExecute(uint32_t type)
{
    // Accepts both typed tag ids and the four XDR execute message types.
    return type == NNSession::fields::kwsRemoteExecuteAsUserRequestType::kTagId ||
           type == NNSession::fields::kwsRemoteExecuteRequestType::kTagId ||
           type == KWS_PM_LONG_REMOTE_EXECUTE_AS_USER_REQ || type == KWS_PM_REMOTE_EXECUTE_AS_USER_REQ ||
           type == KWS_PM_REMOTE_EXECUTE_REQ || type == KWS_PM_LONG_REMOTE_EXECUTE_REQ;
}

RemoteOperation TakeTypedExecute(uint32_t type, const NNMessageBase& request, uint32_t wireLength)
{
    RemoteOperation operation;
    operation.type = type;
    operation.wireLength = wireLength;
    operation.typed = true;
    // The plain typed request is read directly; every other typed tag is treated as the as-user
    // form, which wraps the same fields in execInfo.
    if (type == NNSession::fields::kwsRemoteExecuteRequestType::kTagId) {
        const NNSession::kwsRemoteExecuteRequestType info(request);
        operation.rcCat = info.get_rcCat();
        operation.executable = info.get_remoteExecutableName();
        operation.arguments = info.get_commandLineArgs();
        operation.nIgnoreClientAndVmName = info.get_nIgnoreClientAndVmName();
        return operation;
    }
    NNSession::kwsRemoteExecuteAsUserRequestType asUser(request);
    const NNSession::kwsRemoteExecuteRequestType info = asUser.get_execInfo();
    operation.rcCat = info.get_rcCat();
    operation.executable = info.get_remoteExecutableName();
    operation.arguments = info.get_commandLineArgs();
    operation.nIgnoreClientAndVmName = info.get_nIgnoreClientAndVmName();
    operation.username = asUser.get_userName();
    operation.domain = asUser.get_domain();
    operation.password = asUser.get_password();
    // For the typed form the length is taken from the decoded password string.
    operation.passwordLength = static_cast<uint32_t>(operation.password.size());
    return operation;
}

RemoteOperation TakeXdrExecute(uint32_t type, const char* host, uint32_t wireLength)
{
    RemoteOperation operation;
    operation.type = type;
    operation.wireLength = wireLength;
    // With no body only the type and wire length are recorded.
    if (host == nullptr)
        return operation;
    auto takeFixed = [&](const kwsRemoteExecuteRequestType& info) {
        operation.rcCat = info.rcCat;
        // The fixed arrays may not hold a NUL, so strnlen bounds each copy to its field.
        operation.executable.assign(info.remoteExecutableName,
                                    strnlen(info.remoteExecutableName, sizeof info.remoteExecutableName));
        operation.arguments.assign(info.commandLineArgs, strnlen(info.commandLineArgs, sizeof info.commandLineArgs));
    };
    auto takeLong = [&](const kwsLongRemoteExecuteRequestType& info) {
        operation.rcCat = info.rcCat;
        // The long form carries pointers, and a null pointer becomes an empty string.
        operation.executable = info.remoteExecutableName != nullptr ? info.remoteExecutableName : "";
        operation.arguments = info.commandLineArgs != nullptr ? info.commandLineArgs : "";
    };
    // A generic lambda, so one body serves both as-user structs through their shared member names.
    auto takeAccount = [&](const auto& request) {
        operation.username = Counted(request.userName.userName_val, request.userName.userName_len);
        operation.domain = Counted(request.domain.domain_val, request.domain.domain_len);
        operation.password = Counted(request.password.password_val, request.password.password_len);
        // The raw counted length is kept, even where the password holds embedded NULs.
        operation.passwordLength = request.password.password_len;
    };
    switch (type) {
    case KWS_PM_REMOTE_EXECUTE_REQ:
        takeFixed(*reinterpret_cast<const kwsRemoteExecuteRequestType*>(host));
        break;
    case KWS_PM_LONG_REMOTE_EXECUTE_REQ:
        takeLong(*reinterpret_cast<const kwsLongRemoteExecuteRequestType*>(host));
        break;
    case KWS_PM_REMOTE_EXECUTE_AS_USER_REQ: {
        const kwsRemoteExecuteAsUserRequestType& request = *reinterpret_cast<const kwsRemoteExecuteAsUserRequestType*>(host);
        takeFixed(request.execInfo);
        takeAccount(request);
        break;
    }
    // Used for KWS_PM_LONG_REMOTE_EXECUTE_AS_USER_REQ and for any type not listed above.
    default: {
        const kwsLongRemoteExecuteAsUserRequestType& request =
            *reinterpret_cast<const kwsLongRemoteExecuteAsUserRequestType*>(host);
        takeLong(request.execInfo);
        takeAccount(request);
        break;
    }
    }
    return operation;
}

CJyError AnswerRemoteExecute(CKwNetwork& session, const ExecuteAnswer& answer)
{
    bool timedOut = false;
    // OTHER_TYPE replies with a bodiless KWS_PM_ATTACH_SUCCESS instead of an execute response.
    if (answer.kind == ExecuteAnswer::OTHER_TYPE)
        return session.SendXDRMessage(KWS_PM_ATTACH_SUCCESS, nullptr, 0, sessionpeer::kPeerTimeout, timedOut);
    // A local copy gives sErrorText a writable char pointer that stays alive until the send
    // returns.
    std::string text = answer.sErrorText;
    kwsRemoteExecuteResponseType response{};
    response.processRcode = answer.processRcode;
    response.iSuccess = answer.iSuccess;
    response.sErrorText = &text[0];
    kwsDatabuf_v2 body;
    // The buffer points at the stack response, so the send must finish inside this call.
    body.setExternalBuffer(reinterpret_cast<char*>(&response), static_cast<uint32_t>(sizeof response));
    return session.SendXDRMessage(KWS_PM_REMOTE_EXECUTE_RSP, &body, 0, sessionpeer::kPeerTimeout, timedOut);
}

}  // namespace commsdpeer
