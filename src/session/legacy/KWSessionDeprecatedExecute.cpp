// Remote execution: the session attaches to a host's communications daemon, asks it to run a
// program (optionally under an account) and waits, without limit, for the program's result. The
// request form follows the daemon's negotiated version: the older plain request up to 7, the
// account forms from 8, typed messages above 4096.
#include <strings.h>

#include <cstring>
#include <functional>
#include <string>

#include "base/KwMonitor.h"
#include "events/EvEvent.h"
#include "session/KwNetwork.h"
#include "session/kwsRemoteExecute.h"
#include "session/legacy/KWSessionDeprecated.h"
#include "session/legacy/KWSessionDeprecatedShared.h"

using namespace kwslegacy;

namespace {

// Daemons at or below this version cannot take an account request; for such daemons the as-user
// members send the plain request or refuse.
constexpr uint32_t kLastVersionWithoutAccounts = 7;
// The " -cn <client>" option is built only for daemons above this version, so version 13 is the
// first to receive it.
constexpr uint32_t kLastVersionWithoutClientName = 12;
// Size of the fixed request's commandLineArgs field, terminator included, so at most 256
// characters of text fit.
constexpr size_t kFixedArguments = 257;
// Size of the fixed request's remoteExecutableName field, used to bound FieldText reads of it.
constexpr size_t kFixedExecutable = 1024;
// Raised by RefuseImpersonation, with the remote host name as its text argument.
constexpr int kImpersonationUnsupportedEvent = 0x1000000D;

// What sending the request came to.
enum SendOutcome { SENT, SEND_FAILED, NOT_SENT };

// One request as it goes out: the result, and the request's name for the failure line.
struct Sending {
    // NOT_SENT means a refusal was already reported, so Execute returns 0 without aborting the
    // connection.
    SendOutcome outcome;
    // Used only in the failure line Execute writes when the outcome is SEND_FAILED.
    const char* requestName;
};

// Sends the request given the daemon's version and the option to append (" -cn <client>", or
// empty); may record an error (a request that cannot be sent as asked).
typedef std::function<Sending(uint32_t version, const std::string& clientOption)> RequestSender;

// A text copy of credentials, overwritten before it is released.
class WipedString {
public:
    // A null pointer gives an empty text whatever the length, so an absent credential later counts
    // as not set.
    WipedString(const char* bytes, uint32_t length) : m_text(bytes != nullptr ? std::string(bytes, length) : "") {}
    // explicit_bzero is used because the compiler may not remove it as a dead store before the
    // string frees its buffer.
    ~WipedString()
    {
        // An empty string is skipped because &m_text[0] would only reach the terminator.
        if (!m_text.empty())
            explicit_bzero(&m_text[0], m_text.size());
    }
    // Copying is forbidden so each credential text lives in exactly one buffer, the one the
    // destructor clears.
    WipedString(const WipedString&) = delete;
    WipedString& operator=(const WipedString&) = delete;
    const std::string& text() const { return m_text; }

private:
    std::string m_text;
};

// The fixed-size arguments with the option appended; false when they would not fit with their
// terminator (a cut option would name the wrong client).
bool AppendFixed(char (&arguments)[kFixedArguments], const std::string& option)
{
    // For example, 250 characters of arguments plus " -cn abc" (8) gives 258, which is not below
    // 257, so the field is left unchanged.
    const std::string joined = FieldText(arguments, kFixedArguments) + option;
    if (joined.size() >= kFixedArguments)
        return false;
    // Clearing the whole field first leaves every byte after the new text zero, so the copy below
    // needs no explicit terminator.
    memset(arguments, 0, kFixedArguments);
    memcpy(arguments, joined.data(), joined.size());
    return true;
}

// The typed plain request (message 1).
void FillTyped(NNSession::kwsRemoteExecuteRequestType& message, int32_t rcCat, const std::string& executable,
               const std::string& arguments)
{
    message.set_rcCat(rcCat);
    message.set_remoteExecutableName(executable);
    message.set_commandLineArgs(arguments);
}

// The typed request under an account (message 37); each credential is set only when it is not
// empty, and the copies made for it are wiped.
int SendTypedAsUser(KWSessionDeprecated& session, const NNSession::kwsRemoteExecuteRequestType& info,
                    const WipedString& userName, const WipedString& domain, const WipedString& password)
{
    // Holds the plain typed request as execInfo and the credentials beside it.
    NNSession::kwsRemoteExecuteAsUserRequestType message;
    message.set_execInfo(info);
    if (!userName.text().empty())
        message.set_userName(userName.text());
    if (!domain.text().empty())
        message.set_domain(domain.text());
    if (!password.text().empty())
        message.set_password(password.text());
    // Any credential text held by the message is wiped right after sending, whether or not the
    // send succeeded.
    const int sent = session.sendObject(message, kUncounted, true);
    message.wipeAccount();
    return sent;
}

// Sends a raw request structure as one session-subsystem message of the given code and returns
// sendMessageInt's result.
int SendXdr(KWSessionDeprecated& session, uint32_t code, void* body, uint32_t length)
{
    // Buffer size and data length are both the full length, so the whole structure is sent as it
    // lies in memory.
    kwsDatabuf data{};
    data.ulBufferSize = length;
    data.ulDataLength = length;
    data.pData = body;
    return session.sendMessageInt(code, kSessionSubsystem, kUncounted, &data);
}

// Maps a send result to SENT for nonzero and SEND_FAILED for zero; it never yields NOT_SENT.
Sending Outcome(int sent, const char* name)
{
    return Sending{sent != 0 ? SENT : SEND_FAILED, name};
}

// The refusal of an account request to a daemon that cannot impersonate: an event and a line,
// nothing recorded; the session stays attached to the daemon.
Sending RefuseImpersonation(KWSessionDeprecated& session, const char* function, uint32_t version)
{
    // Without an event member the refusal is only written to the debug line below.
    if (session.pEventMember != nullptr) {
        session.pEventMember->addArgument(session.sRemoteHostnameMember, kTextArgument);
        session.pEventMember->CriticalEvent(kImpersonationUnsupportedEvent, 0, 0);
    }
    processDebug(session.pEventMember,
                 "** KWSession::%s (...): Remote session does not support executing a process by impersonating a "
                 "user. Remote Protocol Version [%ld].",
                 function, static_cast<long>(version));
    // The empty name is never printed, because Execute returns before its failure line on
    // NOT_SENT.
    return Sending{NOT_SENT, ""};
}

// The common run of the four members after their argument and state checks.
int Execute(KWSessionDeprecated& session, const char* function, kwsRemoteExecuteResponseType* response,
            KWS_PLATFORMTYPE targetPlatform, const char* host, KWS_PLATFORMTYPE ownPlatform,
            const RequestSender& send)
{
    // The state lock is held for the whole exchange, from attach through disconnect, and released
    // on every return by the lock's destructor.
    KwCriticalSectionLock hold(session.pStateLockMember);
    // The caller's encryption mode is saved here and restored by finish on every path, so
    // scrambling applies only to this exchange.
    const kwsFlagType previousMode = session.eXmlEncryptionModeMember;
    session.setXMLEncryptionMode(KWS_XML_ENCRYPTION_SCRAMBLE);

    // Set only once a response has actually arrived, so finish never frees a reply that was not
    // received.
    bool replied = false;
    kwsDatabuf reply{};
    // Every exit goes through finish, which releases the reply, copies the session's last error
    // text into response->sErrorText even on success, and restores the encryption mode.
    auto finish = [&](int result) {
        if (replied)
            session.freeReceivedMessage(KWS_PM_REMOTE_EXECUTE_RSP, &reply);
        uint32_t code = 0;
        char* text = nullptr;
        session.getLastError(&code, &text);
        response->sErrorText = text;
        session.setXMLEncryptionMode(previousMode);
        return result;
    };
    // Tears down the connection, carrying the given error code in the status; used on failures
    // after attaching.
    auto abort = [&](uint32_t code) {
        kwsStatus status{};
        status.errtype = static_cast<kwsStatusErrorType>(2);
        status.errnum = code;
        status.close = static_cast<kwsStatusCloseType>(2);
        session.pabortConnection(&status);
    };

    // If attaching fails, nothing is sent and the result is 0.
    if (session.attachToDaemon(targetPlatform, host, ownPlatform) == 0)
        return finish(0);
    uint32_t version = 0;
    // An unknown version becomes 0, which selects the oldest request form and no client option; an
    // as-user call with a user name then ends in a refusal.
    if (session.getProtocolVersion(&version) == 0) {
        processDebug(session.pEventMember, "** KWSession::%s (): Failed to get Negotiated Protocol Version.",
                     function);
        version = 0;
    }
    // For example, with version 13 and client name "abc" the option is " -cn abc"; with version 12
    // or an empty client name it is empty.
    const std::string clientOption = version > kLastVersionWithoutClientName && session.sRemoteClientnameMember[0] != '\0'
                                         ? std::string(" -cn ") + session.sRemoteClientnameMember
                                         : std::string();
    // The sender picks the request form from the version and reports what happened; it may record
    // an error itself.
    const Sending sending = send(version, clientOption);
    if (sending.outcome == NOT_SENT)
        return finish(0);
    // The error code is read before aborting so the failure line shows the error that made the
    // send fail.
    if (sending.outcome == SEND_FAILED) {
        const uint32_t error = session.ulLastErrorMember;
        abort(error);
        processDebug(session.pEventMember,
                     "** KWSession::%s (...):\n        - RemoteHost=%s.\n        - RemoteProcess=%s.\n        - "
                     "sendMessageInt %s failed. Error=%lx.\n",
                     function, session.sRemoteHostnameMember, session.sRemoteProcessNameMember, sending.requestName,
                     static_cast<unsigned long>(error));
        return finish(0);
    }

    *response = kwsRemoteExecuteResponseType();
    // The response is reset and then used as the receive buffer, so the reply is decoded straight
    // into the caller's structure.
    reply.ulBufferSize = sizeof *response;
    reply.pData = response;
    uint32_t type = KWS_PM_REMOTE_EXECUTE_RSP;
    uint32_t subsystem = 0;
    int received = 0;
    // kNoTimeLimit makes this wait indefinitely for the daemon's response.
    if (session.receiveMessageInt(&type, &subsystem, kUncounted, &reply, nullptr, kNoTimeLimit, &received) == 0) {
        const uint32_t error = session.ulLastErrorMember;
        abort(error);
        processDebug(session.pEventMember,
                     "** KWSession::%s (...):\n        - RemoteHost=%s.\n        - RemoteProcess=%s.\n        - "
                     "receiveMessageInt KWS_PM_REMOTE_EXECUTE_RSP failed. Error=%lx.\n",
                     function, session.sRemoteHostnameMember, session.sRemoteProcessNameMember,
                     static_cast<unsigned long>(error));
        return finish(0);
    }
    // A successful call that delivers no message is handled as a timeout: the connection is
    // aborted and KWS_SC_TIMEOUT is recorded for the host.
    if (received == 0) {
        abort(KWS_SC_TIMEOUT);
        session.setLastError(KWS_SC_TIMEOUT, 0, "ss", "", session.sRemoteHostnameMember);
        return finish(0);
    }
    // From here on, finish frees the received message's data.
    replied = true;
    // A failed disconnect is only logged; the result still depends on the program's reported
    // success.
    if (session.disconnect() == 0)
        processDebug(session.pEventMember,
                     "** KWSession::%s):\n        - RemoteHost=%s.\n        - RemoteProcess=%s.\n        - "
                     "disconnect() failed. Error=%lx.\n",
                     function, session.sRemoteHostnameMember, session.sRemoteProcessNameMember,
                     static_cast<unsigned long>(session.ulLastErrorMember));
    // Only iSuccess equal to 1 counts as success; any other value records KWS_SC_REMOTE_EXECUTE
    // carrying the remote error text, or "" when it is null.
    if (response->iSuccess == 1)
        return finish(1);
    session.setLastError(KWS_SC_REMOTE_EXECUTE, 1, "sss", "", session.sRemoteHostnameMember,
                         response->sErrorText != nullptr ? response->sErrorText : "");
    return finish(0);
}

// A request or response missing: KWS_SC_MISSARGUMENT recorded.
bool Missing(KWSessionDeprecated& session, const void* request, const void* response)
{
    // Returns true and records KWS_SC_MISSARGUMENT when either pointer is null, so the caller
    // returns 0 before anything else runs.
    if (request != nullptr && response != nullptr)
        return false;
    session.setLastError(KWS_SC_MISSARGUMENT, 0, "sss", "", session.sRemoteHostnameMember,
                         "tpRcTypeArg | tpRspTypeArg");
    return true;
}

// The fixed plain request: the option appended when it fits, else KWS_SC_INVARGUMENT.
Sending SendFixedPlain(KWSessionDeprecated& session, kwsRemoteExecuteRequestType request, uint32_t version,
                       const std::string& clientOption)
{
    // The request is taken by value, so appending the option changes only this copy and never the
    // caller's structure.
    if (!AppendFixed(request.commandLineArgs, clientOption)) {
        session.setLastError(KWS_SC_INVARGUMENT, 0, "sss", "", session.sRemoteHostnameMember, "tpRcTypeArg");
        return Sending{SEND_FAILED, "KWS_PM_REMOTE_EXECUTE_REQ"};
    }
    // Newer daemons receive typed message 1, built from the fixed fields' texts; older ones
    // receive the raw fixed structure.
    if (version > kLastXdrVersion) {
        NNSession::kwsRemoteExecuteRequestType message;
        FillTyped(message, request.rcCat, FieldText(request.remoteExecutableName, kFixedExecutable),
                  FieldText(request.commandLineArgs, kFixedArguments));
        return Outcome(session.sendObject(message, kUncounted, true), "KWS_PM_REMOTE_EXECUTE_REQ");
    }
    return Outcome(SendXdr(session, KWS_PM_REMOTE_EXECUTE_REQ, &request, sizeof request), "KWS_PM_REMOTE_EXECUTE_REQ");
}

// The long plain request.
Sending SendLongPlain(KWSessionDeprecated& session, const kwsLongRemoteExecuteRequestType& request, uint32_t version,
                      const std::string& clientOption)
{
    // Null pointers become empty strings, so both forms always have text to send.
    std::string executable = OrEmpty(request.remoteExecutableName);
    std::string arguments = std::string(OrEmpty(request.commandLineArgs)) + clientOption;
    if (version > kLastXdrVersion) {
        NNSession::kwsRemoteExecuteRequestType message;
        FillTyped(message, request.rcCat, executable, arguments);
        return Outcome(session.sendObject(message, kUncounted, true), "KWS_PM_LONG_REMOTE_EXECUTE_REQ");
    }
    // The copy's pointers are aimed at the local strings, which outlive the SendXdr call, so the
    // caller's pointers are left unchanged.
    kwsLongRemoteExecuteRequestType copy = request;
    copy.remoteExecutableName = &executable[0];
    copy.commandLineArgs = &arguments[0];
    return Outcome(SendXdr(session, KWS_PM_LONG_REMOTE_EXECUTE_REQ, &copy, sizeof copy),
                   "KWS_PM_LONG_REMOTE_EXECUTE_REQ");
}

}  // namespace

// Returns 1 only when the remote program reports success; any argument, state, attach, send or
// receive failure returns 0.
int KWSessionDeprecated::executeRemoteCommand(kwsRemoteExecuteRequestType* tpRcTypeArg,
                                              kwsRemoteExecuteResponseType* tpRspTypeArg,
                                              KWS_PLATFORMTYPE targetPlatform, const char* host,
                                              KWS_PLATFORMTYPE ownPlatform)
{
    KWSession_DEBUG("executeRemoteCommand(%s)\n", OrNull(host));
    if (Missing(*this, tpRcTypeArg, tpRspTypeArg))
        return 0;
    KWSession_DEBUG("   %s %s\n", FieldText(tpRcTypeArg->remoteExecutableName, kFixedExecutable).c_str(),
                    FieldText(tpRcTypeArg->commandLineArgs, kFixedArguments).c_str());
    // The attach-state check runs before Execute, so a refused call neither takes the lock nor
    // attaches.
    if (RefusedByAttachState(*this, host))
        return 0;
    // The request is copied before Execute runs, and the sender lambda captures this copy by
    // reference; this holds because Execute calls the lambda synchronously.
    const kwsRemoteExecuteRequestType request = *tpRcTypeArg;
    return Execute(*this, "executeRemoteCommand", tpRspTypeArg, targetPlatform, host, ownPlatform,
                   [&](uint32_t version, const std::string& option) {
                       return SendFixedPlain(*this, request, version, option);
                   });
}

// Same flow as executeRemoteCommand, but the executable and arguments are unbounded strings
// reached through pointers.
int KWSessionDeprecated::executeLongRemoteCommand(kwsLongRemoteExecuteRequestType* tpRcTypeArg,
                                                  kwsRemoteExecuteResponseType* tpRspTypeArg,
                                                  KWS_PLATFORMTYPE targetPlatform, const char* host,
                                                  KWS_PLATFORMTYPE ownPlatform)
{
    KWSession_DEBUG("executeLongRemoteCommand(%s)\n", OrNull(host));
    if (Missing(*this, tpRcTypeArg, tpRspTypeArg))
        return 0;
    KWSession_DEBUG("   %s %s\n", OrNull(tpRcTypeArg->remoteExecutableName), OrNull(tpRcTypeArg->commandLineArgs));
    if (RefusedByAttachState(*this, host))
        return 0;
    const kwsLongRemoteExecuteRequestType request = *tpRcTypeArg;
    return Execute(*this, "executeLongRemoteCommand", tpRspTypeArg, targetPlatform, host, ownPlatform,
                   [&](uint32_t version, const std::string& option) {
                       return SendLongPlain(*this, request, version, option);
                   });
}

// Unlike the plain members, no debug line is written here, so credential fields never reach the
// log.
int KWSessionDeprecated::executeRemoteCommandAsUser(kwsRemoteExecuteAsUserRequestType* tpRcTypeArg,
                                                    kwsRemoteExecuteResponseType* tpRspTypeArg,
                                                    KWS_PLATFORMTYPE targetPlatform, const char* host,
                                                    KWS_PLATFORMTYPE ownPlatform)
{
    if (Missing(*this, tpRcTypeArg, tpRspTypeArg) || RefusedByAttachState(*this, host))
        return 0;
    // Only the fixed part is copied: the credentials stay in the caller's blocks, which the body
    // points to.
    kwsRemoteExecuteAsUserRequestType request = *tpRcTypeArg;
    const char* function = "executeRemoteCommandAsUser";
    return Execute(*this, function, tpRspTypeArg, targetPlatform, host, ownPlatform,
                   [&](uint32_t version, const std::string& option) -> Sending {
                       // An old daemon is refused only when a user name is given; with an empty
                       // user name the plain fixed request goes out, and domain and password are
                       // ignored.
                       if (version <= kLastVersionWithoutAccounts) {
                           if (request.userName.userName_len != 0)
                               return RefuseImpersonation(*this, function, version);
                           return SendFixedPlain(*this, request.execInfo, version, option);
                       }
                       // Versions 8 up to kLastXdrVersion take the raw as-user structure, with the
                       // option appended in place in the local copy.
                       if (!AppendFixed(request.execInfo.commandLineArgs, option)) {
                           setLastError(KWS_SC_INVARGUMENT, 0, "sss", "", sRemoteHostnameMember, "tpRcTypeArg");
                           return Sending{SEND_FAILED, "KWS_PM_REMOTE_EXECUTE_AS_USER_REQ"};
                       }
                       if (version > kLastXdrVersion) {
                           NNSession::kwsRemoteExecuteRequestType info;
                           FillTyped(info, request.execInfo.rcCat,
                                     FieldText(request.execInfo.remoteExecutableName, kFixedExecutable),
                                     FieldText(request.execInfo.commandLineArgs, kFixedArguments));
                           // The credential texts are copied from the caller's blocks into
                           // WipedStrings, which are cleared when the lambda returns.
                           WipedString userName(request.userName.userName_val, request.userName.userName_len);
                           WipedString domain(request.domain.domain_val, request.domain.domain_len);
                           WipedString password(request.password.password_val, request.password.password_len);
                           return Outcome(SendTypedAsUser(*this, info, userName, domain, password),
                                          "KWS_PM_REMOTE_EXECUTE_AS_USER_REQ");
                       }
                       // The raw structure is sent with its credential fields still pointing to
                       // the caller's blocks.
                       return Outcome(
                           SendXdr(*this, KWS_PM_REMOTE_EXECUTE_AS_USER_REQ, &request, sizeof request),
                           "KWS_PM_REMOTE_EXECUTE_AS_USER_REQ");
                   });
}

// Long counterpart of executeRemoteCommandAsUser: the same version split, with unbounded
// executable and arguments and no fixed-field length check.
int KWSessionDeprecated::executeLongRemoteCommandAsUser(kwsLongRemoteExecuteAsUserRequestType* tpRcTypeArg,
                                                        kwsRemoteExecuteResponseType* tpRspTypeArg,
                                                        KWS_PLATFORMTYPE targetPlatform, const char* host,
                                                        KWS_PLATFORMTYPE ownPlatform)
{
    if (Missing(*this, tpRcTypeArg, tpRspTypeArg) || RefusedByAttachState(*this, host))
        return 0;
    const kwsLongRemoteExecuteAsUserRequestType request = *tpRcTypeArg;
    const char* function = "executeLongRemoteCommandAsUser";
    return Execute(*this, function, tpRspTypeArg, targetPlatform, host, ownPlatform,
                   [&](uint32_t version, const std::string& option) -> Sending {
                       // As in the fixed as-user member, only a non-empty user name makes an old
                       // daemon refuse.
                       if (version <= kLastVersionWithoutAccounts) {
                           if (request.userName.userName_len != 0)
                               return RefuseImpersonation(*this, function, version);
                           return SendLongPlain(*this, request.execInfo, version, option);
                       }
                       // The option is appended to a local string, so a long argument line cannot
                       // overflow and no KWS_SC_INVARGUMENT is recorded.
                       std::string executable = OrEmpty(request.execInfo.remoteExecutableName);
                       std::string arguments = std::string(OrEmpty(request.execInfo.commandLineArgs)) + option;
                       if (version > kLastXdrVersion) {
                           NNSession::kwsRemoteExecuteRequestType info;
                           FillTyped(info, request.execInfo.rcCat, executable, arguments);
                           WipedString userName(request.userName.userName_val, request.userName.userName_len);
                           WipedString domain(request.domain.domain_val, request.domain.domain_len);
                           WipedString password(request.password.password_val, request.password.password_len);
                           return Outcome(SendTypedAsUser(*this, info, userName, domain, password),
                                          "KWS_PM_LONG_REMOTE_EXECUTE_AS_USER_REQ");
                       }
                       // Only the execInfo text pointers are redirected to the local strings; the
                       // credential pointers still reach the caller's blocks.
                       kwsLongRemoteExecuteAsUserRequestType copy = request;
                       copy.execInfo.remoteExecutableName = &executable[0];
                       copy.execInfo.commandLineArgs = &arguments[0];
                       return Outcome(SendXdr(*this, KWS_PM_LONG_REMOTE_EXECUTE_AS_USER_REQ, &copy, sizeof copy),
                                      "KWS_PM_LONG_REMOTE_EXECUTE_AS_USER_REQ");
                   });
}
