// Remote execution with a wait: one request and one response over a temporary session to the
// remote host's communications service. Nothing connects back; this session only keeps the last
// event and the text block of a failure's description.
#include <strings.h>

#include <cstring>
#include <memory>
#include <string>

#include "foundation/FXErrorUtil.h"
#include "session/KwNetwork.h"
#include "session/kwsRemoteExecute.h"
#include "xdrgen/KwSession.h"

namespace {

enum : uint32_t { KWS_SC_REMOTE_EXECUTE = 0x0900003D };

// The longest description a failed execution hands back.
constexpr size_t kMaxDescription = 1023;
// The most of the remote text the event carries: the event's texts are rendered into blocks of
// 1,024 bytes, which drop an argument that does not fit instead of cutting it, so a longer remote
// text would leave the description without any of it.
constexpr size_t kMaxEventText = 512;

// A text copy that is overwritten before it is released (the account fields of the XDR form).
class WipedText {
public:
    explicit WipedText(const std::string& text) : m_text(text) {}
    ~WipedText()
    {
        if (!m_text.empty())
            explicit_bzero(&m_text[0], m_text.size());
    }
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    char* data() { return &m_text[0]; }
    uint32_t size() const { return static_cast<uint32_t>(m_text.size()); }

private:
    std::string m_text;
};

// The working copy of the caller's request, its account wiped whatever way the call ends.
class WorkingRequest : public NNSession::kwsRemoteExecuteAsUserRequestType {
public:
    explicit WorkingRequest(const NNSession::kwsRemoteExecuteAsUserRequestType& request)
        : NNSession::kwsRemoteExecuteAsUserRequestType(request)
    {
    }
    ~WorkingRequest() { wipeAccount(); }
};

}  // namespace

CJyError CKwNetwork::ExecRemoteCmdAndWait(const char* remoteHost, NNSession::kwsRemoteExecuteAsUserRequestType* request,
                                          const char* localClientName, kwsRemoteExecuteResponseType* response,
                                          unsigned int timeout, bool& timedOut)
{
    std::unique_ptr<CKwNetwork> temporary(new CKwNetwork());
    // The request goes the way this session would go to the host.
    temporary->m_bypassFirewall = m_bypassFirewall;
    const int stepTimeout = static_cast<int>(timeout);
    timedOut = false;
    m_debugLevel = m_debug.getDebugLevel();
    if (m_debugLevel > 10)
        m_debug.DebugLvl(__FUNCTION__, 11, "%s",
                         CJyString::Format("RemoteCommand: '{1}' to execute long remote cmd on '{2}' with a timeout "
                                           "of {3}. Rsp: {4}",
                                           CJyString(request != nullptr ? "Valid" : "Invalid"),
                                           CJyString(remoteHost != nullptr ? remoteHost : "Null"),
                                           CJyString(timeout),
                                           CJyString(response != nullptr ? "Valid" : "Invalid"))
                             .c_str());

    if (request == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Remote execute request passed is not valid.");
    if (response == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Remote execute response passed is not valid.");
    if (remoteHost == nullptr || *remoteHost == '\0')
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Remote host [%s] passed is not valid",
                                       remoteHost != nullptr ? remoteHost : "");

    WorkingRequest working(*request);
    NNSession::kwsRemoteExecuteRequestType execInfo = working.get_execInfo();
    std::string arguments = execInfo.get_commandLineArgs();

    std::string hostName;
    std::string clientName;
    CSessionPort port;
    CJyError error = DemangleHostNameToComps(remoteHost, &hostName, &clientName, &port, &m_lastEvent);
    if (error.IsError())
        return error.Push(FXLOC);

    error = temporary->Attach_RemotePort(remoteHost, port, localClientName, stepTimeout, timedOut);
    if (error.IsError()) {
        m_lastEvent.Take(temporary->m_lastEvent, false);
        return error.Push(FXLOC);
    }

    if (execInfo.get_nIgnoreClientAndVmName() == 0)
        arguments += " -cn " + clientName;

    if (temporary->m_xmlMode) {
        execInfo.set_commandLineArgs(arguments);
        working.set_execInfo(execInfo);
        error = temporary->SendXMLMessage(working, KWS_HDR_CONTROL, stepTimeout, timedOut);
    } else {
        std::string executable = execInfo.get_remoteExecutableName();
        std::string argumentCopy = arguments;
        WipedText userName(working.get_userName());
        WipedText domain(working.get_domain());
        WipedText password(working.get_password());
        kwsLongRemoteExecuteAsUserRequestType longRequest{};
        longRequest.execInfo.rcCat = static_cast<kwsRemoteCommandCategory>(execInfo.get_rcCat());
        longRequest.execInfo.remoteExecutableName = &executable[0];
        longRequest.execInfo.commandLineArgs = &argumentCopy[0];
        longRequest.userName.userName_len = userName.size();
        longRequest.userName.userName_val = userName.data();
        longRequest.domain.domain_len = domain.size();
        longRequest.domain.domain_val = domain.data();
        longRequest.password.password_len = password.size();
        longRequest.password.password_val = password.data();
        kwsDatabuf_v2 body;
        body.setExternalBuffer(reinterpret_cast<char*>(&longRequest), static_cast<uint32_t>(sizeof longRequest));
        error = temporary->SendXDRMessage(KWS_PM_LONG_REMOTE_EXECUTE_AS_USER_REQ, &body,
                                          static_cast<int>(KWS_HDR_CONTROL), stepTimeout, timedOut);
    }
    // The account has gone out (or will not): the working copy keeps it no longer than needed.
    working.wipeAccount();

    bool described = false;
    if (!error.IsError()) {
        response->processRcode = 0;
        response->iSuccess = 0;
        response->sErrorText = nullptr;
        unsigned long type = KWS_PM_REMOTE_EXECUTE_RSP;
        kwsDatabuf_v2 answer;
        answer.setExternalBuffer(reinterpret_cast<char*>(response), static_cast<uint32_t>(sizeof *response));
        error = temporary->ReceiveXDRMessage(&type, &answer, nullptr, 0, stepTimeout, timedOut);
        const bool received = !error.IsError();
        if (received && response->iSuccess == 0) {
            const char* remoteText = response->sErrorText != nullptr ? response->sErrorText : "";
            const std::string eventText(remoteText, strnlen(remoteText, kMaxEventText));
            m_lastEvent.SetLastEvMsgContainer(KWS_SC_REMOTE_EXECUTE, "sss", "", hostName.c_str(), eventText.c_str());
            std::string description;
            (void)GetLastErrorGenericText(nullptr, description, 0);
            described = m_execErrorText.Assign(description, kMaxDescription) != nullptr;
            error = FXErrorUtil::ErrorWin32(FXLOC, 774, "%s", remoteText);
        }
        // The received text is the codec's; the caller gets this session's copy or nothing.
        if (received)
            (void)temporary->FreeReceivedMessage(KWS_PM_REMOTE_EXECUTE_RSP, &answer);
        response->sErrorText = nullptr;
        if (!received) {
            response->processRcode = 0;
            response->iSuccess = 0;
        }
    }

    bool closeTimedOut = false;
    CJyError closed = temporary->Disconnect(stepTimeout, closeTimedOut);
    if (closed.IsError() && m_debugLevel > 0)
        m_debug.DebugLvl(__FUNCTION__, 1, "%s",
                         CJyString::Format("Disconnect failed : [{1}]. Ignoring.",
                                           CJyString(closed.AsString().c_str()))
                             .c_str());

    if (described)
        response->sErrorText = const_cast<char*>(m_execErrorText.Text());
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError();
}
