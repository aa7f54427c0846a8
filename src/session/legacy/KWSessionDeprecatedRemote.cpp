// The attaches that ask a host's communications daemon to act for the session: start a program
// (which may attach back to this session through ports it is handed), call a library's entry
// point, post a message, or run the oldest form of a command. The program forms talk to the
// daemon over a temporary session of their own; the others attach this session to the daemon and
// leave it there.
#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/KwMonitor.h"
#include "foundation/MangleHostName.h"
#include "config/KWPlatformInfo.h"
#include "net/JYLNK.h"
#include "session/KwNetwork.h"
#include "session/kwsExecuteRemoteCommand.h"
#include "session/legacy/KWSessionDeprecated.h"
#include "session/legacy/KWSessionDeprecatedShared.h"

using namespace kwslegacy;

namespace {

// Sent as both ports when the program gets no session, and passed to listenConnection as its port.
constexpr uint32_t kNoPort = 0xFFFFFFFF;
// Fixed-size request fields are read up to this many bytes, and fixed-form arguments this long or
// longer are refused.
constexpr size_t kFixedText = 257;

// The host a daemon attach reaches: the argument, else the session's remote host.
std::string DaemonHostText(const KWSessionDeprecated& session, const char* host)
{
    return host != nullptr && *host != '\0' ? std::string(host) : std::string(session.sRemoteHostnameMember);
}

// The client name of the daemon's target: the client part of the host text, else the NexServe's
// client name when the target is the NexServe.
std::string DaemonClientName(const KWSessionDeprecated& session, const std::string& hostText,
                             KWS_PLATFORMTYPE targetPlatform)
{
    std::string hostPart;
    std::string clientPart;
    int port = 0;
    int port2 = 0;
    // Only the client part is used; the host part and ports are ignored.
    DemangleHostName(hostText.c_str(), hostPart, clientPart, port, port2);
    if (clientPart.empty() && targetPlatform == KWS_PLATFORM_NEXSERVE)
        clientPart = session.sVarIzuzodClientNameMember;
    return clientPart;
}

// The negotiated version, 0 (logged under function) when there is none.
uint32_t NegotiatedVersion(KWSessionDeprecated& session, const char* failure)
{
    uint32_t version = 0;
    // When the version cannot be read, 0 is returned, and shouldSendProcessInfoMsg(0) then selects
    // the older message codes.
    if (session.getProtocolVersion(&version) == 0) {
        processDebug(session.pEventMember, "%s", failure);
        return 0;
    }
    return version;
}

void AbortWith(KWSessionDeprecated& session, uint32_t code)
{
    // All other status fields stay zero; only the error type, code and close kind are set.
    kwsStatus status{};
    status.errtype = static_cast<kwsStatusErrorType>(2);
    status.errnum = code;
    status.close = static_cast<kwsStatusCloseType>(2);
    session.pabortConnection(&status);
}

// What a daemon session left: its last error code and text and its last event message.
void TakeFailureOf(KWSessionDeprecated& session, KWSessionDeprecated& daemon)
{
    uint32_t code = 0;
    char* text = nullptr;
    // The daemon's error becomes this session's error, and its last event message is copied into
    // oLastEvMsgMember.
    daemon.getLastError(&code, &text);
    session.setLastError(code, text);
    daemon.getLastEvMsgContainer(session.oLastEvMsgMember);
}

// The program request whatever its form, as it goes out.
struct CommandCopy {
    int32_t rcCat = 0;
    // Null for a long request that names no program.
    const char* executable = nullptr;
    std::string arguments;
    int32_t passSession = 0;
    int32_t createConsoleWindow = 0;
    // AttachCommand overwrites both ports, so callers leave them unset.
    uint32_t ulPort = 0;
    uint32_t ulPort_v6 = 0;
};

// One of the two program forms: the names in its texts, its kind and how it goes on the wire.
struct CommandForm {
    const char* typeName;
    // Stored in eLastAttachKindMember when the attach succeeds.
    int kind;
    bool fixedSize;
    uint32_t code;
    // Used instead of code when the negotiated version is 12 or below.
    uint32_t olderCode;
};

const CommandForm kFixedForm{"kwsExecuteRemoteCommandType", KIND_COMMAND, true, KWS_PM_ATTACH_REMOTE_CMD_REQ,
                             KWS_PM_ATTACH_REMOTE_CMD_61_REQ};
const CommandForm kLongForm{"kwsExecuteLongRemoteCommandType", KIND_LONG_COMMAND, false,
                            KWS_PM_ATTACH_LONG_REMOTE_CMD_REQ, KWS_PM_ATTACH_LONG_REMOTE_CMD_61_REQ};

// Copies the fixed-size text of a request (which may lack its terminator) into out; false when it
// fills the whole field.
std::string FixedText(const char* field)
{
    // A field with no terminator within 257 bytes yields all 257 characters.
    return std::string(field, strnlen(field, kFixedText));
}

// Sends the program request on the daemon session: the typed message above the last XDR version,
// else the XDR body of the form (the older code without the IPv6 port at version 12 and below).
int SendCommand(KWSessionDeprecated& daemon, const CommandForm& form, const CommandCopy& copy, bool current,
                uint32_t version)
{
    // The typed message depends only on the copy; the form and the current/older choice do not
    // change it.
    if (version > kLastXdrVersion) {
        NNSession::kwsExecuteRemoteCommandType message;
        message.set_rcCat(copy.rcCat);
        if (copy.executable != nullptr)
            message.set_remoteExecutableName(copy.executable);
        message.set_commandLineArgs(copy.arguments);
        message.set_passSessionOnCommandLine(copy.passSession);
        message.set_createConsoleWindow(copy.createConsoleWindow);
        message.set_ulPort(copy.ulPort);
        message.set_ulPort_v6(copy.ulPort_v6);
        return daemon.sendObject(message, kUncounted, true);
    }
    const uint32_t code = current ? form.code : form.olderCode;
    kwsDatabuf body{};
    if (form.fixedSize) {
        kwsExecuteRemoteCommandType fixed{};
        fixed.rcCat = static_cast<kwsRemoteCommandCategory>(copy.rcCat);
        // At most 256 characters are copied; the rest of the zero-initialized field stays zero.
        strncpy(fixed.remoteExecutableName, OrEmpty(copy.executable), kFixedText - 1);
        // AttachCommand has already refused arguments of 257 or more characters; the terminator
        // comes from the zeroed struct.
        memcpy(fixed.commandLineArgs, copy.arguments.data(), copy.arguments.size());
        fixed.passSessionOnCommandLine = copy.passSession;
        fixed.createConsoleWindow = copy.createConsoleWindow;
        fixed.ulPort = copy.ulPort;
        fixed.ulPort_v6 = copy.ulPort_v6;
        // The older code sends only the first sizeof(kwsExecuteRemoteCommandType61) bytes of the
        // same struct.
        body.ulDataLength = current ? sizeof(kwsExecuteRemoteCommandType) : sizeof(kwsExecuteRemoteCommandType61);
        body.ulBufferSize = body.ulDataLength;
        body.pData = &fixed;
        return daemon.sendMessageInt(code, kSessionSubsystem, kUncounted, &body);
    }
    // Local copies give the request the writable char pointers it holds; they live until the send
    // returns.
    std::string executable = OrEmpty(copy.executable);
    std::string arguments = copy.arguments;
    kwsExecuteLongRemoteCommandType request{};
    request.rcCat = static_cast<kwsRemoteCommandCategory>(copy.rcCat);
    request.remoteExecutableName = &executable[0];
    request.commandLineArgs = &arguments[0];
    request.passSessionOnCommandLine = copy.passSession;
    request.createConsoleWindow = copy.createConsoleWindow;
    request.ulPort = copy.ulPort;
    request.ulPort_v6 = copy.ulPort_v6;
    body.ulDataLength = current ? sizeof(kwsExecuteLongRemoteCommandType) : sizeof(kwsExecuteLongRemoteCommandType61);
    body.ulBufferSize = body.ulDataLength;
    body.pData = &request;
    return daemon.sendMessageInt(code, kSessionSubsystem, kUncounted, &body);
}

// Sets up the listening sockets the started program attaches back to, as the process's address
// family preference says. False when none could be set up.
bool ListenForConnectBack(KWSessionDeprecated& session)
{
    const int preference = JYLNK_GetFamilyPreference();
    bool listening = false;
    // A preference of 0 listens on both families.
    if (preference == AF_INET || preference == 0)
        listening = session.listenConnectionSetup(CJyIPAddr::IP_FAMILY_IPV4, nullptr, kListenBacklog, nullptr) == 1;
    if (preference == AF_INET6 || preference == 0)
        listening =
            (session.listenConnectionSetup(CJyIPAddr::IP_FAMILY_IPV6, nullptr, kListenBacklog, nullptr) == 1) ||
            listening;
    return listening;
}

// The program attach of either form. ports: the caller's ulPort and ulPort_v6, which are set to
// what the program is told.
int AttachCommand(KWSessionDeprecated& session, const CommandForm& form, CommandCopy copy, uint32_t* callerPort,
                  uint32_t* callerPortV6, KWS_PLATFORMTYPE targetPlatform, const char* host,
                  KWS_PLATFORMTYPE ownPlatform, const char* hostOverride)
{
    // A temporary session just for the daemon exchange, freed on every return.
    std::unique_ptr<KWSessionDeprecated> daemon(new KWSessionDeprecated());
    const std::string head = std::string("** KWSession::attach (") + form.typeName + " *tpRcTypeArg, ...)";
    // The state lock is held for the whole attach, including the wait for the program to connect
    // back.
    KwCriticalSectionLock hold(session.pStateLockMember);
    // An own platform of 0 keeps the session's current platform type.
    if (ownPlatform != 0)
        session.ePlatformTypeMember = ownPlatform;
    session.eRemotePlatformTypeMember = targetPlatform;

    // The abort path: the daemon session is told of this session's last error.
    auto fail = [&]() {
        // Aborts only the daemon session; this session itself is not aborted.
        AbortWith(*daemon, session.ulLastErrorMember);
        return 0;
    };

    const std::string hostText = DaemonHostText(session, host);
    const std::string clientName = DaemonClientName(session, hostText, targetPlatform);
    // The one-shot non-mangled-host check moves to the daemon session and is cleared here whatever
    // follows.
    daemon->bFailOnNonMangledHostMember = session.bFailOnNonMangledHostMember;
    session.bFailOnNonMangledHostMember = 0;
    bool refused = false;
    if (daemon->attachToDaemon(session.eRemotePlatformTypeMember, hostText.c_str(), session.ePlatformTypeMember,
                               &refused) == 0) {
        // A refused host records nothing: the abort carries this session's last error.
        if (!refused)
            TakeFailureOf(session, *daemon);
        return fail();
    }

    // A failure to listen returns 0 before the caller's ports are set and without aborting the
    // daemon session.
    if (copy.passSession == 1) {
        if (!ListenForConnectBack(session))
            return 0;
        copy.ulPort = session.ulPortMember;
        copy.ulPort_v6 = session.ulPortV6Member;
    } else {
        copy.ulPort = kNoPort;
        copy.ulPort_v6 = kNoPort;
    }
    *callerPort = copy.ulPort;
    *callerPortV6 = copy.ulPort_v6;

    const std::string versionFailure = head + ": Failed to get Negotiated Protocol Version.";
    const uint32_t version = NegotiatedVersion(*daemon, versionFailure.c_str());
    const bool current = daemon->shouldSendProcessInfoMsg(version);
    // Only at version 13 and above is " -cn <client>" added, so older daemons never receive it.
    if (current && !clientName.empty())
        copy.arguments += " -cn " + clientName;
    daemon->setXMLEncryptionMode(KWS_XML_ENCRYPTION_SCRAMBLE);
    KWPlatformInfo settings(0, 0);
    unsigned long allowOverride = 0;
    // A missing setting counts as 0, which disables the host override.
    if (!settings.getNumber("Session", "nALLOWKWSHOSTOVERRIDE", &allowOverride))
        allowOverride = 0;
    // For example, arguments "-x" and override "h1" become "-x kwshost:h1 ".
    if (allowOverride != 0 && copy.passSession == 1 && hostOverride != nullptr && *hostOverride != '\0')
        copy.arguments += std::string(" kwshost:") + hostOverride + " ";
    // A cut option would name the wrong client or host to the program: the request is refused.
    if (form.fixedSize && copy.arguments.size() >= kFixedText) {
        session.setLastError(KWS_SC_INVARGUMENT, 0, "sss", "", daemon->sRemoteHostnameMember, "tpRcTypeArg");
        return fail();
    }

    if (SendCommand(*daemon, form, copy, current, version) == 0) {
        TakeFailureOf(session, *daemon);
        processDebug(session.pEventMember,
                     "%s\n        - RemoteHost=%s.\n        - sendMessageInt KWS_PM_ATTACH_REMOTE_CMD_REQ failed. "
                     "Error=%lx.\n",
                     head.c_str(), daemon->sRemoteHostnameMember, static_cast<unsigned long>(session.ulLastErrorMember));
        return fail();
    }
    uint32_t type = 0;
    uint32_t subsystem = 0;
    int received = 0;
    kwsDatabuf empty{};
    // Waits up to iAttachTimeoutMember for one reply with no body expected; the reply's type
    // decides the outcome.
    if (daemon->receiveMessageInt(&type, &subsystem, kUncounted, &empty, nullptr, session.iAttachTimeoutMember,
                                  &received) == 0) {
        TakeFailureOf(session, *daemon);
        processDebug(session.pEventMember,
                     "%s\n        - RemoteHost=%s.\n        - receiveMessageInt KWS_NO_PRIM failed. Error=%lx.\n"
                     "        - Was looking for message KWS_PM_ATTACH_SUCCESS.\n",
                     head.c_str(), daemon->sRemoteHostnameMember, static_cast<unsigned long>(session.ulLastErrorMember));
        return fail();
    }
    // The daemon connection is closed as soon as a reply is in, before its type is checked, so the
    // remaining failures do not abort it.
    daemon->disconnect();
    // No message, or a type of 0, counts as a timeout.
    if (received == 0 || type == 0) {
        session.setLastError(KWS_SC_TIMEOUT, 0, "ss", "", daemon->sRemoteHostnameMember);
        return 0;
    }
    // Any reply other than success means the daemon could not start the program; the error names
    // the program and its final arguments.
    if (type != KWS_PM_ATTACH_SUCCESS) {
        session.setLastError(KWS_SC_ATTACHEXECERROR, 0, "ssss", "", daemon->sRemoteHostnameMember,
                             OrEmpty(copy.executable), copy.arguments.c_str());
        return 0;
    }
    // Without a passed session the attach ends here; this session stays unconnected to the
    // program.
    if (copy.passSession != 1) {
        session.eLastAttachKindMember = form.kind;
        if (host != nullptr)
            strncpy(session.sAttachHostArgMember, host, sizeof session.sAttachHostArgMember - 1);
        return 1;
    }

    CJySocket accepted;
    // Waits up to iAttachTimeoutMember for the started program to connect to the listening
    // sockets.
    if (session.listenConnection(&accepted, nullptr, kNoPort, session.iAttachTimeoutMember) == 0) {
        processDebug(session.pEventMember,
                     "%s\n        - RemoteHost=%s.\n        - RemoteProcessName=%s.\n        - listenConnection "
                     "failed. Error=%lx.\n",
                     head.c_str(), daemon->sRemoteHostnameMember, OrEmpty(copy.executable),
                     static_cast<unsigned long>(session.ulLastErrorMember));
        return 0;
    }
    // A socket with descriptor -1 after a successful listen means nobody connected in time.
    if (accepted.GetDescriptor() == -1) {
        processDebug(session.pEventMember,
                     "%s\n        - RemoteHost=%s.\n        - RemoteProcessName=%s.\n        - Timeout waiting for "
                     "incoming connection\n",
                     head.c_str(), daemon->sRemoteHostnameMember, OrEmpty(copy.executable));
        session.setLastError(KWS_SC_TIMEOUT, 0, "ss", "", daemon->sRemoteHostnameMember);
        return 0;
    }
    // The session takes over the accepted socket, and replyAttach then answers the program's
    // attach on it.
    if (session.reinitialize(accepted, session.ePlatformTypeMember) == 0) {
        accepted.Close();
        processDebug(session.pEventMember, "%s\n        - RemoteHost=%s.\n        - reinitialize failed. Error=%lx.\n",
                     head.c_str(), daemon->sRemoteHostnameMember, static_cast<unsigned long>(session.ulLastErrorMember));
        return 0;
    }
    if (session.replyAttach(nullptr, nullptr, nullptr) == 0) {
        processDebug(session.pEventMember, "%s\n        - RemoteHost=%s.\n        - replyAttach failed. Error=%lx.\n",
                     head.c_str(), daemon->sRemoteHostnameMember, static_cast<unsigned long>(session.ulLastErrorMember));
        return 0;
    }
    session.eLastAttachKindMember = form.kind;
    if (host != nullptr)
        strncpy(session.sAttachHostArgMember, host, sizeof session.sAttachHostArgMember - 1);
    return 1;
}

// The texts of one of the attaches that run on this session.
struct OwnAttachTexts {
    const char* request;
    const char* sendFailure;
    const char* receiveFailure;
};

const OwnAttachTexts kLibraryTexts{
    "tpDllTypeArg",
    "** KWSession::attach (kwsExecuteRemoteDllType *tpDllTypeArg, ...)\n        - RemoteHost=%s.\n        - "
    "RemoteProcess=%s.\n        - sendMessageInt KWS_PM_ATTACH_REMOTE_DLL_REQ failed. Error=%lx.\n",
    "** KWSession::attach (kwsExecuteRemoteDllType *tpDllTypeArg, ...)\n        - RemoteHost=%s.\n        - "
    "RemoteProcess=%s.\n        - receiveMessageInt KWS_NO_PRIM failed. Error=%lx.\n        - Was looking for "
    "message KWS_PM_ATTACH_SUCCESS.\n"};
const OwnAttachTexts kPostMessageTexts{
    "tpPmTypeArg",
    "** KWSession::attach (kwsPostMessageType *tpPmTypeArg, ...)\n        - RemoteHost=%s.\n        - "
    "RemoteProcess=%s.\n        - sendMessageInt KWS_PM_ATTACH_POST_MESSAGE_REQ failed. Error=%lx.\n",
    "** KWSession::attach (kwsPostMessageType *tpPmTypeArg, ...)\n        - RemoteHost=%s.\n        - "
    "RemoteProcess=%s.\n        - receiveMessageInt KWS_NO_PRIM failed. Error=%lx.\n        - Was looking for "
    "KWS_PM_ATTACH_SUCCESS.\n"};
const OwnAttachTexts kDescriptorTexts{
    "tpRcTypeArg",
    "** KWSession::attach (kwsMapDescriptorsRemoteCommandType *tpRcTypeArg, ...):\n        - RemoteHost=%s.\n      "
    "  - RemoteProcess=%s.\n        - sendMessageInt KWS_PM_ATTACH_OLD_CMD_REQ failed. Error=%lx.\n",
    "** KWSession::attach (kwsMapDescriptorsRemoteCommandType *tpRcTypeArg, ...):\n        - RemoteHost=%s.\n      "
    "  - RemoteProcess=%s.\n        - receiveMessageInt KWS_NO_PRIM failed. Error=%lx.\n        - Was looking for "
    "message KWS_PM_ATTACH_SUCCESS.\n"};

// Attaches this session to the daemon and exchanges one request and its confirmation. What a
// refusal records is left to the caller (refusal: called with the reply's type). descriptors: the
// oldest command form, which aborts nothing when the daemon cannot be reached.
template <typename Refusal>
int AttachOwn(KWSessionDeprecated& session, const OwnAttachTexts& texts, uint32_t code, void* request,
              uint32_t length, KWS_PLATFORMTYPE targetPlatform, const char* host, KWS_PLATFORMTYPE ownPlatform,
              bool descriptors, Refusal refusal)
{
    // Unlike AttachCommand's fail, this aborts the session itself with its last error code.
    auto abort = [&]() {
        AbortWith(session, session.ulLastErrorMember);
        return 0;
    };
    // The descriptors form returns 0 without aborting when the daemon cannot be reached.
    if (session.attachToDaemon(targetPlatform, host, ownPlatform) == 0)
        return descriptors ? 0 : abort();

    kwsDatabuf body{};
    // The request's bytes go out exactly as the caller's struct lays them out.
    body.ulBufferSize = length;
    body.ulDataLength = length;
    body.pData = request;
    if (session.sendMessageInt(code, kSessionSubsystem, kUncounted, &body) == 0) {
        processDebug(session.pEventMember, texts.sendFailure, session.sRemoteHostnameMember,
                     session.sRemoteProcessNameMember, static_cast<unsigned long>(session.ulLastErrorMember));
        return abort();
    }
    uint32_t type = 0;
    uint32_t subsystem = 0;
    int received = 0;
    kwsDatabuf empty{};
    if (session.receiveMessageInt(&type, &subsystem, kUncounted, &empty, nullptr, session.iAttachTimeoutMember,
                                  &received) == 0) {
        processDebug(session.pEventMember, texts.receiveFailure, session.sRemoteHostnameMember,
                     session.sRemoteProcessNameMember, static_cast<unsigned long>(session.ulLastErrorMember));
        return abort();
    }
    if (received == 0 || type == 0) {
        session.setLastError(KWS_SC_TIMEOUT, 0, "ss", "", session.sRemoteHostnameMember);
        return abort();
    }
    if (type != KWS_PM_ATTACH_SUCCESS) {
        // The refusal records its error before the abort, which sends ulLastErrorMember.
        refusal();
        return abort();
    }
    // Only the host is recorded; each caller sets the attach kind itself.
    if (host != nullptr)
        strncpy(session.sAttachHostArgMember, host, sizeof session.sAttachHostArgMember - 1);
    return 1;
}

}  // namespace

int KWSessionDeprecated::attach(kwsExecuteRemoteCommandType* tpRcTypeArg, KWS_PLATFORMTYPE targetPlatform,
                                const char* host, KWS_PLATFORMTYPE ownPlatform, const char* hostOverride)
{
    KWSession_DEBUG("attach(kwsExecuteRemoteCommandType, %d, %s, %d)\n", static_cast<int>(targetPlatform),
                    OrNull(host), static_cast<int>(ownPlatform));
    if (tpRcTypeArg == nullptr) {
        setLastError(KWS_SC_MISSARGUMENT, 0, "sss", "", OrEmpty(host), "tpRcTypeArg");
        return 0;
    }
    // copy.executable points into this string, which lives until AttachCommand returns.
    const std::string executable = FixedText(tpRcTypeArg->remoteExecutableName);
    CommandCopy copy;
    copy.rcCat = tpRcTypeArg->rcCat;
    copy.executable = executable.c_str();
    copy.arguments = FixedText(tpRcTypeArg->commandLineArgs);
    copy.passSession = tpRcTypeArg->passSessionOnCommandLine;
    copy.createConsoleWindow = tpRcTypeArg->createConsoleWindow;
    KWSession_DEBUG("   %s %s\n", executable.c_str(), copy.arguments.c_str());
    if (RefusedByAttachState(*this, host))
        return 0;
    // The caller's ulPort and ulPort_v6 receive the ports the program is told.
    return AttachCommand(*this, kFixedForm, copy, &tpRcTypeArg->ulPort, &tpRcTypeArg->ulPort_v6, targetPlatform,
                         host, ownPlatform, hostOverride);
}

int KWSessionDeprecated::attach(kwsExecuteRemoteCommandType* tpRcTypeArg, KWS_PLATFORMTYPE targetPlatform,
                                const char* host, KWS_PLATFORMTYPE ownPlatform)
{
    // Same as the call above with no host override.
    return attach(tpRcTypeArg, targetPlatform, host, ownPlatform, nullptr);
}

int KWSessionDeprecated::attach(kwsExecuteLongRemoteCommandType* tpRcTypeArg, KWS_PLATFORMTYPE targetPlatform,
                                const char* host, KWS_PLATFORMTYPE ownPlatform, const char* hostOverride)
{
    KWSession_DEBUG("attach(kwsExecuteLongRemoteCommandType, %d, %s, %d)\n", static_cast<int>(targetPlatform),
                    OrNull(host), static_cast<int>(ownPlatform));
    if (tpRcTypeArg == nullptr) {
        setLastError(KWS_SC_MISSARGUMENT, 0, "sss", "", OrEmpty(host), "tpRcTypeArg");
        return 0;
    }
    CommandCopy copy;
    copy.rcCat = tpRcTypeArg->rcCat;
    // The long form may carry a null executable; null arguments become empty.
    copy.executable = tpRcTypeArg->remoteExecutableName;
    copy.arguments = OrEmpty(tpRcTypeArg->commandLineArgs);
    copy.passSession = tpRcTypeArg->passSessionOnCommandLine;
    copy.createConsoleWindow = tpRcTypeArg->createConsoleWindow;
    KWSession_DEBUG("   %s %s\n", OrNull(copy.executable), copy.arguments.c_str());
    if (RefusedByAttachState(*this, host))
        return 0;
    return AttachCommand(*this, kLongForm, copy, &tpRcTypeArg->ulPort, &tpRcTypeArg->ulPort_v6, targetPlatform, host,
                         ownPlatform, hostOverride);
}

int KWSessionDeprecated::attach(kwsExecuteLongRemoteCommandType* tpRcTypeArg, KWS_PLATFORMTYPE targetPlatform,
                                const char* host, KWS_PLATFORMTYPE ownPlatform)
{
    return attach(tpRcTypeArg, targetPlatform, host, ownPlatform, nullptr);
}

int KWSessionDeprecated::attach(kwsExecuteRemoteDllType* tpDllTypeArg, KWS_PLATFORMTYPE targetPlatform,
                                const char* host, KWS_PLATFORMTYPE ownPlatform)
{
    KWSession_DEBUG("attach(kwsExecuteRemoteDllType, %d, %s, %d)\n", static_cast<int>(targetPlatform), OrNull(host),
                    static_cast<int>(ownPlatform));
    if (tpDllTypeArg == nullptr) {
        setLastError(KWS_SC_MISSARGUMENT, 0, "sss", "", OrEmpty(host), kLibraryTexts.request);
        return 0;
    }
    if (RefusedByAttachState(*this, host))
        return 0;
    KwCriticalSectionLock hold(pStateLockMember);
    // The request is copied, so the caller's struct is never changed; the copy is what gets
    // recorded on success.
    kwsExecuteRemoteDllType request = *tpDllTypeArg;
    // Copied only for the refusal's error text.
    const std::string library = FixedText(request.dllLibraryName);
    const std::string entry = FixedText(request.dllEntryPointName);
    const int result = AttachOwn(*this, kLibraryTexts, KWS_PM_ATTACH_REMOTE_DLL_REQ, &request, sizeof request,
                                 targetPlatform, host, ownPlatform, false, [&]() {
                                     setLastError(KWS_SC_ATTACHLIBERROR, 0, "ssss", "", sRemoteHostnameMember,
                                                  library.c_str(), entry.c_str());
                                 });
    if (result == 1) {
        eLastAttachKindMember = KIND_LIBRARY;
        oLastAttachRequestMember.remoteDll = request;
    }
    return result;
}

int KWSessionDeprecated::attachPreInstall(kwsExecuteRemoteDllType* tpDllTypeArg, const char* host,
                                          KWS_PLATFORMTYPE ownPlatform)
{
    return attachPreInstall(tpDllTypeArg, KWS_PLATFORM_NEXSERVE, host, ownPlatform);
}

int KWSessionDeprecated::attachPreInstall(kwsExecuteRemoteDllType* tpDllTypeArg, KWS_PLATFORMTYPE targetPlatform,
                                          const char* host, KWS_PLATFORMTYPE ownPlatform)
{
    // The flag is set before the attach and not cleared here, so later port lookups on this
    // session skip the registry and cache.
    bPreInstallModeMember = 1;
    return attach(tpDllTypeArg, targetPlatform, host, ownPlatform);
}

int KWSessionDeprecated::attach(kwsPostMessageType* tpPmTypeArg, KWS_PLATFORMTYPE targetPlatform, const char* host,
                                KWS_PLATFORMTYPE ownPlatform)
{
    KWSession_DEBUG("attach(kwsPostMessageType, %d, %s, %d)\n", static_cast<int>(targetPlatform), OrNull(host),
                    static_cast<int>(ownPlatform));
    if (tpPmTypeArg == nullptr) {
        setLastError(KWS_SC_MISSARGUMENT, 0, "sss", "", OrEmpty(host), kPostMessageTexts.request);
        return 0;
    }
    if (RefusedByAttachState(*this, host))
        return 0;
    KwCriticalSectionLock hold(pStateLockMember);
    // A copy of the request is sent and, on success, kept in oLastAttachRequestMember.
    kwsPostMessageType request = *tpPmTypeArg;
    const int result = AttachOwn(*this, kPostMessageTexts, KWS_PM_ATTACH_POST_MESSAGE_REQ, &request, sizeof request,
                                 targetPlatform, host, ownPlatform, false, [&]() {
                                     setLastError(KWS_SC_ATTACHPOSTMSGERROR, 0, "ssi", "", sRemoteHostnameMember,
                                                  static_cast<uint32_t>(request.pmType));
                                 });
    if (result == 1) {
        eLastAttachKindMember = KIND_POST_MESSAGE;
        oLastAttachRequestMember.postMessage = request;
    }
    return result;
}

int KWSessionDeprecated::attach(kwsMapDescriptorsRemoteCommandType* tpRcTypeArg, KWS_PLATFORMTYPE targetPlatform,
                                const char* host, KWS_PLATFORMTYPE ownPlatform)
{
    // This form has no trace, no RefusedByAttachState check and no state lock, and its
    // missing-argument error names the remote host rather than the host argument.
    if (tpRcTypeArg == nullptr) {
        setLastError(KWS_SC_MISSARGUMENT, 0, "sss", "", sRemoteHostnameMember, kDescriptorTexts.request);
        return 0;
    }
    kwsMapDescriptorsRemoteCommandType request = *tpRcTypeArg;
    const std::string executable = FixedText(request.remoteExecutableName);
    const std::string arguments = FixedText(request.commandLineArgs);
    const int result = AttachOwn(*this, kDescriptorTexts, KWS_PM_ATTACH_OLD_CMD_REQ, &request, sizeof request,
                                 targetPlatform, host, ownPlatform, true, [&]() {
                                     setLastError(KWS_SC_ATTACHEXECERROR, 0, "ssss", "", sRemoteHostnameMember,
                                                  executable.c_str(), arguments.c_str());
                                 });
    // Only the kind is recorded; unlike the library and post-message forms, the request is not
    // kept.
    if (result == 1)
        eLastAttachKindMember = KIND_DESCRIPTORS;
    return result;
}
