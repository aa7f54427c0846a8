// The anti-chatter and pre-install rules: the two message lists, their one-time loading, the
// instance's anti-chatter setting with the named semaphore other processes wait on, and the
// admission rule the send and receive paths apply to every message.
#include "session/kwsPreInstallMsgs.h"

#include <string>

#include "base/KwNamedSemaphore.h"
#include "base/KwSync.h"
#include "base/KWPI_Focus.h"
#include "config/KWPlatformInfo.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/KwException.h"
#include "certs/KwClntCert.h"
#include "session/KwNetwork.h"

// Types admitted while anti-chatter mode is on; admission checks only whether a type is present,
// and the names serve the traces. The 27 rows hold 22 distinct types, because five types appear
// under two names each.
const KwsNamedMessage AntiChatterMsg[] = {
    {0x09000201u, "KWS_PM_CONNECTION_RSP"},
    {0x09000509u, "KWS_PM_PROCESSINFO"},
    {0x09000105u, "NNSession::Tag_RemotePortTypeReq"},
    {0x09000110u, "NNSession::Tag_RemotePortTypeReq71"},
    {0x09000105u, "KWS_PM_ATTACH_REMOTE_PORT_61_REQ"},
    {0x09000205u, "KWS_PM_ATTACH_REMOTE_PORT_61_RSP"},
    {0x09000110u, "KWS_PM_ATTACH_REMOTE_PORT_REQ"},
    {0x09000210u, "KWS_PM_ATTACH_REMOTE_PORT_RSP"},
    {0x09000109u, "KWS_PM_ATTACH_SUCCESS"},
    {0x0900010Eu, "KWS_PM_AUTHENTICATE_FAIL"},
    {0x09000101u, "KWS_PM_CONNECTION_REQ"},
    {0x09000102u, "KWS_PM_DISCONNECT_REQ"},
    {0x09000202u, "KWS_PM_DISCONNECT_RSP"},
    {0x09000103u, "KWS_PM_PABORT_REQ"},
    {0x09000104u, "KWS_PM_SABORT_REQ"},
    {0x09000204u, "KWS_PM_SABORT_RSP"},
    {0x0900010Du, "KWS_PM_AUTHENTICATE_SUCCESS"},
    {0x0900010Cu, "KWS_PM_AUTHENTICATE_RSP"},
    {0x0900010Bu, "KWS_PM_AUTHENTICATE_REQ"},
    {0x0900010Bu, "NNSession::Tag_AuthenticateRequest"},
    {0x0900010Cu, "NNSession::Tag_AuthenticateResponse"},
    {0x0900010Du, "NNSession::Tag_AuthenticateSuccess"},
    {0x09000106u, "KWS_PM_ATTACH_REMOTE_DLL_REQ"},
    {0x09000206u, "KWS_PM_ATTACH_REMOTE_DLL_RSP"},
    {0x085FA552u, "KWInstallManager::Tag_ClientSetup"},
    {0x1E687C9Eu, "App::Tag_GetDataInPreInstallModeReq"},
    {0x1EA717D0u, "App::Tag_GetDataInPreInstallModeResp"},
};
// Counts rows with duplicates included, so FillMessageMap walks every row and a repeated type ends
// up with the name of its later row.
const size_t AntiChatterMsgCount = sizeof AntiChatterMsg / sizeof AntiChatterMsg[0];

// In groups: typed login and logout messages, typed operation, utility and media-manager
// requests and responses, the session messages, the client set-up, typed multi-domain messages
// and the two typed application messages of pre-install mode.
const KwsNamedMessage PreInstallMsg[] = {
    {0x0400000Bu, "login or logout request"},
    {0x0400000Eu, "login or logout request"},
    {0x0400000Du, "login or logout request"},
    {0x0400000Fu, "login or logout request"},
    {0x0500000Bu, "operation request or response"},
    {0x0500000Du, "operation request or response"},
    {0x0500001Cu, "operation request or response"},
    {0x0500001Du, "operation request or response"},
    {0x0500001Fu, "operation request or response"},
    {0x05000023u, "operation request or response"},
    {0x05000029u, "operation request or response"},
    {0x05000033u, "operation request or response"},
    {0x0500003Du, "operation request or response"},
    {0x05000047u, "operation request or response"},
    {0x05000051u, "operation request or response"},
    {0x0500005Bu, "operation request or response"},
    {0x05000065u, "operation request or response"},
    {0x0500006Eu, "operation request or response"},
    {0x0500012Fu, "operation request or response"},
    {0x05000135u, "operation request or response"},
    {0x05000133u, "operation request or response"},
    {0x05000137u, "operation request or response"},
    {0x0500013Au, "operation request or response"},
    {0x0500013Cu, "operation request or response"},
    {0x050001F4u, "operation request or response"},
    {0x050001F6u, "operation request or response"},
    {0x0500013Fu, "operation request or response"},
    {0x05000146u, "operation request or response"},
    {0x05000142u, "operation request or response"},
    {0x0500000Eu, "operation request or response"},
    {0x0500000Cu, "operation request or response"},
    {0x05000020u, "operation request or response"},
    {0x0500001Eu, "operation request or response"},
    {0x0500002Au, "operation request or response"},
    {0x0500006Fu, "operation request or response"},
    {0x0500003Eu, "operation request or response"},
    {0x05000034u, "operation request or response"},
    {0x05000048u, "operation request or response"},
    {0x05000052u, "operation request or response"},
    {0x0500005Cu, "operation request or response"},
    {0x05000066u, "operation request or response"},
    {0x0500001Eu, "operation request or response"},
    {0x0500013Du, "operation request or response"},
    {0x05000147u, "operation request or response"},
    {0x05000130u, "operation request or response"},
    {0x05000134u, "operation request or response"},
    {0x05000136u, "operation request or response"},
    {0x05000138u, "operation request or response"},
    {0x0500013Bu, "operation request or response"},
    {0x05000140u, "operation request or response"},
    {0x050001F5u, "operation request or response"},
    {0x050001F7u, "operation request or response"},
    {0x0500014Au, "operation request or response"},
    {0x0500014Bu, "operation request or response"},
    {0x05000143u, "operation request or response"},
    {0x06000005u, "utility request or response"},
    {0x0600000Cu, "utility request or response"},
    {0x0600000Eu, "utility request or response"},
    {0x06000010u, "utility request or response"},
    {0x06000016u, "utility request or response"},
    {0x06000020u, "utility request or response"},
    {0x06000022u, "utility request or response"},
    {0x06000024u, "utility request or response"},
    {0x06000026u, "utility request or response"},
    {0x0600002Au, "utility request or response"},
    {0x0600002Cu, "utility request or response"},
    {0x06000034u, "utility request or response"},
    {0x06000036u, "utility request or response"},
    {0x06000038u, "utility request or response"},
    {0x0600003Eu, "utility request or response"},
    {0x06000040u, "utility request or response"},
    {0x06000042u, "utility request or response"},
    {0x06000048u, "utility request or response"},
    {0x0600004Au, "utility request or response"},
    {0x0600004Cu, "utility request or response"},
    {0x06000052u, "utility request or response"},
    {0x06000054u, "utility request or response"},
    {0x06000056u, "utility request or response"},
    {0x0600005Cu, "utility request or response"},
    {0x0600005Eu, "utility request or response"},
    {0x06000066u, "utility request or response"},
    {0x06000070u, "utility request or response"},
    {0x0600007Au, "utility request or response"},
    {0x06000083u, "utility request or response"},
    {0x0600008Eu, "utility request or response"},
    {0x06000098u, "utility request or response"},
    {0x060000A1u, "utility request or response"},
    {0x060000ACu, "utility request or response"},
    {0x060000B5u, "utility request or response"},
    {0x060000C0u, "utility request or response"},
    {0x060000C9u, "utility request or response"},
    {0x060000D3u, "utility request or response"},
    {0x060000DDu, "utility request or response"},
    {0x060000E0u, "utility request or response"},
    {0x060000E8u, "utility request or response"},
    {0x060000F2u, "utility request or response"},
    {0x060000F4u, "utility request or response"},
    {0x060000F8u, "utility request or response"},
    {0x060000FBu, "utility request or response"},
    {0x060000FFu, "utility request or response"},
    {0x06000104u, "utility request or response"},
    {0x0600010Fu, "utility request or response"},
    {0x06000111u, "utility request or response"},
    {0x06000119u, "utility request or response"},
    {0x0600011Bu, "utility request or response"},
    {0x06000123u, "utility request or response"},
    {0x06000126u, "utility request or response"},
    {0x0600012Au, "utility request or response"},
    {0x0600012Du, "utility request or response"},
    {0x06000191u, "utility request or response"},
    {0x06000193u, "utility request or response"},
    {0x060001F4u, "utility request or response"},
    {0x06107296u, "utility request or response"},
    {0x06000208u, "utility request or response"},
    {0x062162A2u, "utility request or response"},
    {0x06E208EBu, "utility request or response"},
    {0x06EBE53Eu, "utility request or response"},
    {0x06D7A3F4u, "utility request or response"},
    {0x06BB30D2u, "utility request or response"},
    {0x0636299Du, "utility request or response"},
    {0x06EF1222u, "utility request or response"},
    {0x06D07AC9u, "utility request or response"},
    {0x0670E694u, "utility request or response"},
    {0x0607A81Au, "utility request or response"},
    {0x06F27353u, "utility request or response"},
    {0x065F80E8u, "utility request or response"},
    {0x061D51BCu, "utility request or response"},
    {0x06E4F609u, "utility request or response"},
    {0x06848454u, "utility request or response"},
    {0x060E7D2Cu, "utility request or response"},
    {0x068186BAu, "utility request or response"},
    {0x06B62BC5u, "utility request or response"},
    {0x063ADB5Du, "utility request or response"},
    {0x06DA1A48u, "utility request or response"},
    {0x06DE110Cu, "utility request or response"},
    {0x068E7B17u, "utility request or response"},
    {0x066E1DE9u, "utility request or response"},
    {0x06559FE5u, "utility request or response"},
    {0x0600000Du, "utility request or response"},
    {0x06000017u, "utility request or response"},
    {0x0600002Bu, "utility request or response"},
    {0x06000021u, "utility request or response"},
    {0x06000023u, "utility request or response"},
    {0x06000035u, "utility request or response"},
    {0x06000037u, "utility request or response"},
    {0x06000049u, "utility request or response"},
    {0x06000053u, "utility request or response"},
    {0x06000055u, "utility request or response"},
    {0x0600005Du, "utility request or response"},
    {0x06000067u, "utility request or response"},
    {0x06000071u, "utility request or response"},
    {0x0600007Bu, "utility request or response"},
    {0x0600003Fu, "utility request or response"},
    {0x06000041u, "utility request or response"},
    {0x06000084u, "utility request or response"},
    {0x0600008Fu, "utility request or response"},
    {0x066A698Bu, "utility request or response"},
    {0x06D77720u, "utility request or response"},
    {0x0618E65Au, "utility request or response"},
    {0x06878241u, "utility request or response"},
    {0x06BC274Cu, "utility request or response"},
    {0x06ECB388u, "utility request or response"},
    {0x06DADBBAu, "utility request or response"},
    {0x063AD80Fu, "utility request or response"},
    {0x06B870F8u, "utility request or response"},
    {0x06E5564Bu, "utility request or response"},
    {0x06379160u, "utility request or response"},
    {0x064C1B77u, "utility request or response"},
    {0x0694B9ECu, "utility request or response"},
    {0x060F9BA8u, "utility request or response"},
    {0x066C72FDu, "utility request or response"},
    {0x06000025u, "utility request or response"},
    {0x06000039u, "utility request or response"},
    {0x0600004Du, "utility request or response"},
    {0x06000057u, "utility request or response"},
    {0x0600004Bu, "utility request or response"},
    {0x06000099u, "utility request or response"},
    {0x060000A2u, "utility request or response"},
    {0x060000ADu, "utility request or response"},
    {0x060000B6u, "utility request or response"},
    {0x060000C1u, "utility request or response"},
    {0x060000CAu, "utility request or response"},
    {0x0600002Du, "utility request or response"},
    {0x06000027u, "utility request or response"},
    {0x060000D4u, "utility request or response"},
    {0x060000D4u, "utility request or response"},
    {0x060000DEu, "utility request or response"},
    {0x060000E9u, "utility request or response"},
    {0x06000043u, "utility request or response"},
    {0x060000F3u, "utility request or response"},
    {0x0600000Fu, "utility request or response"},
    {0x060000F5u, "utility request or response"},
    {0x0600011Cu, "utility request or response"},
    {0x060000F9u, "utility request or response"},
    {0x06000011u, "utility request or response"},
    {0x06296B5Eu, "utility request or response"},
    {0x060000FCu, "utility request or response"},
    {0x06000100u, "utility request or response"},
    {0x06000112u, "utility request or response"},
    {0x060000E1u, "utility request or response"},
    {0x06000105u, "utility request or response"},
    {0x06367CD2u, "utility request or response"},
    {0x06000006u, "utility request or response"},
    {0x0600005Fu, "utility request or response"},
    {0x06946B5Eu, "utility request or response"},
    {0x06000110u, "utility request or response"},
    {0x0600011Au, "utility request or response"},
    {0x06000124u, "utility request or response"},
    {0x06000127u, "utility request or response"},
    {0x0600012Bu, "utility request or response"},
    {0x06000192u, "utility request or response"},
    {0x0600012Eu, "utility request or response"},
    {0x060001F5u, "utility request or response"},
    {0x06000209u, "utility request or response"},
    {0x06D674A2u, "utility request or response"},
    {0x068F0AB1u, "utility request or response"},
    {0x06F332CCu, "utility request or response"},
    {0x06000002u, "utility request or response"},
    {0x0A00000Bu, "media manager request or response"},
    {0x0A00000Du, "media manager request or response"},
    {0x0A000010u, "media manager request or response"},
    {0x0A000013u, "media manager request or response"},
    {0x0A000014u, "media manager request or response"},
    {0x0A000016u, "media manager request or response"},
    {0x0A00000Cu, "media manager request or response"},
    {0x0A00000Eu, "media manager request or response"},
    {0x0A000011u, "media manager request or response"},
    {0x0A000012u, "media manager request or response"},
    {0x0A000015u, "media manager request or response"},
    {0x0A000017u, "media manager request or response"},
    {0x09000201u, "KWS_PM_CONNECTION_RSP"},
    {0x09000509u, "KWS_PM_PROCESSINFO"},
    {0x09000105u, "NNSession::Tag_RemotePortTypeReq"},
    {0x09000110u, "NNSession::Tag_RemotePortTypeReq71"},
    {0x09000105u, "KWS_PM_ATTACH_REMOTE_PORT_61_REQ"},
    {0x09000205u, "KWS_PM_ATTACH_REMOTE_PORT_61_RSP"},
    {0x09000110u, "KWS_PM_ATTACH_REMOTE_PORT_REQ"},
    {0x09000210u, "KWS_PM_ATTACH_REMOTE_PORT_RSP"},
    {0x09000109u, "KWS_PM_ATTACH_SUCCESS"},
    {0x0900010Au, "KWS_PM_ATTACH_FAILED"},
    {0x0900010Eu, "KWS_PM_AUTHENTICATE_FAIL"},
    {0x09000101u, "KWS_PM_CONNECTION_REQ"},
    {0x09000102u, "KWS_PM_DISCONNECT_REQ"},
    {0x09000202u, "KWS_PM_DISCONNECT_RSP"},
    {0x09000103u, "KWS_PM_PABORT_REQ"},
    {0x09000104u, "KWS_PM_SABORT_REQ"},
    {0x09000204u, "KWS_PM_SABORT_RSP"},
    {0x0900010Du, "KWS_PM_AUTHENTICATE_SUCCESS"},
    {0x0900010Cu, "KWS_PM_AUTHENTICATE_RSP"},
    {0x0900010Bu, "KWS_PM_AUTHENTICATE_REQ"},
    {0x09000106u, "KWS_PM_ATTACH_REMOTE_DLL_REQ"},
    {0x09000206u, "KWS_PM_ATTACH_REMOTE_DLL_RSP"},
    {0x0900010Bu, "NNSession::Tag_AuthenticateRequest"},
    {0x0900010Cu, "NNSession::Tag_AuthenticateResponse"},
    {0x0900010Du, "NNSession::Tag_AuthenticateSuccess"},
    {0x085FA552u, "KWInstallManager::Tag_ClientSetup"},
    {0x6700138Bu, "multi-domain request or response"},
    {0x6700138Cu, "multi-domain request or response"},
    {0x67001390u, "multi-domain request or response"},
    {0x1E687C9Eu, "App::Tag_GetDataInPreInstallModeReq"},
    {0x1EA717D0u, "App::Tag_GetDataInPreInstallModeResp"},
};
// Counts rows with duplicates included. Every type of AntiChatterMsg also appears in this table,
// which adds KWS_PM_ATTACH_FAILED among the session messages and the typed login, operation,
// utility, media-manager and multi-domain groups.
const size_t PreInstallMsgCount = sizeof PreInstallMsg / sizeof PreInstallMsg[0];

// Type-to-name lookups filled from the two tables by InitPreInstallMessages. AdmitMessage reads
// them without taking the lock, so the fill must be complete before the first admission; while
// they are empty, every list check fails and the message is refused.
std::map<uint32_t, const char*> MapAntiChatterMsg;
std::map<uint32_t, const char*> MapPreInstallMsg;
// Guards the one-time fill; nothing here resets it, so a later change to nAllowOlderClients is not
// read again by InitPreInstallMessages.
std::atomic<bool> bPreMessagesInited{false};

// A function-local static is constructed on its first call, and since C++11 that construction is
// thread-safe, so the lock exists before any caller can take it.
KwCriticalSectionH& lockPreMessages()
{
    static KwCriticalSectionH section;
    return section;
}

namespace {

// The certificate kind HasBuiltInCertificate compares against, on the peer side and on the local
// side.
constexpr uint32_t kBuiltInCertificate = 1;
// A pre-install peer whose negotiated version is above this value is held to the pre-install list;
// at or below it, the older-client rule applies instead.
constexpr uint32_t kOldestListedVersion = 4097;
// One minute: the longest a waiter sleeps on the semaphore before it reads the setting again.
constexpr unsigned long kSemaphoreWaitMs = 60000;

// A table's types with their names; a type listed twice keeps its last name.
void FillMessageMap(std::map<uint32_t, const char*>& map, const KwsNamedMessage* table, size_t count)
{
    // operator[] inserts the type or overwrites its name, so the map keeps one entry for each
    // distinct type.
    for (size_t i = 0; i < count; ++i)
        map[table[i].type] = table[i].name;
}

// The focused instance's name, empty when none is focused.
std::string FocusedInstance()
{
    // A null focus yields an empty name, and each caller in this file skips its work when the name
    // is empty.
    const char* focus = KWPI_Focus::getFocus();
    return focus != nullptr ? std::string(focus) : std::string();
}

// Session/nChatterFlag; absent reads as 0.
unsigned long ReadChatterFlag(bool* found = nullptr)
{
    // A failed read, as when the setting is absent, reports found as false and returns 0 whatever
    // getNumber left in value.
    KWPlatformInfo info(0, 0);
    unsigned long value = 0;
    const bool read = info.getNumber("Session", "nChatterFlag", &value);
    if (found != nullptr)
        *found = read;
    return read ? value : 0;
}

// The texts of one refusal.
struct RefusalTexts {
    // Format for the debug log, with {1}-style placeholders filled by CJyString::Format.
    const char* log;
    // printf-style text of the Win32 774 error handed back to the caller.
    const char* error;
};

// The built-in-certificate texts take the type ({1}, %lx), its name and the connection string, in
// that order.
const RefusalTexts kBuiltInSend = {
    "Message [{1}-{2}] is not supported over connection authenticated with built-in certificates. Connection "
    "details [{3}]",
    "Message (0x%lx/%s) is not allowed from client (%s) authenticated with built-in certificates."};
const RefusalTexts kBuiltInReceive = {
    "Message [{1}-{2}] is not supported over connections authenticated with built-in certificates. Terminating "
    "the connection. Connection details [{3}]",
    "Message (0x%lx/%s) is not allowed from client (%s) authenticated with built-in certificates"};
// The older-client texts quote only the connection string, because that refusal does not depend on
// the message type.
const RefusalTexts kOlderClientSend = {
    "SESSION\\nAllowOlderClients not set on NS. Hence cannot talk to remote 9.0 or earlier version client in "
    "pre-install mode. Connection details [{1}]",
    "SESSION\\nAllowOlderClients not set on NS. Cannot talk to 9.0 or earlier version client (%s) in pre-install "
    "mode"};
// As with the other receive variants, the log adds "Terminating the connection". The two
// older-client error texts are identical.
const RefusalTexts kOlderClientReceive = {
    "SESSION\\nAllowOlderClients not set on NS. Hence cannot talk to remote 9.0 or earlier version client in "
    "pre-install mode. Terminating the connection. Connection details [{1}]",
    "SESSION\\nAllowOlderClients not set on NS. Cannot talk to 9.0 or earlier version client (%s) in pre-install "
    "mode"};
const RefusalTexts kAntiChatterSend = {
    "Message [{1}-{2}] is not supported in anti-chatter mode. Connection details [{3}]",
    "Message (0x%lx/%s) is not allowed from client (%s) in anti-chatter mode."};
// Takes the same three arguments as the built-in-certificate texts; the send error ends in a full
// stop and the receive error does not.
const RefusalTexts kAntiChatterReceive = {
    "Message [{1}-{2}] is not supported in anti-chatter mode. Terminating the connection. Connection details [{3}]",
    "Message (0x%lx/%s) is not allowed from client (%s) in anti-chatter mode"};

// What one path quotes of each refusal, and the debug levels from which it logs them.
struct AdmissionPath {
    // Quoted when the pre-install-list rule refuses, including the case of a pre-install peer
    // above version 4097 without any built-in certificate.
    RefusalTexts builtIn;
    RefusalTexts olderClient;
    RefusalTexts antiChatter;
    // The refusal is logged only when m_debugLevel reaches the level. builtInLevel covers the
    // pre-install-list refusal and otherLevel covers the other two; e.g. the second row logs a
    // pre-install-list refusal from level 11 but the others from level 1.
    int builtInLevel;
    int otherLevel;
};

// Indexed by CKwNetwork::AdmissionSide_e. The typed send names a built-in-certificate refusal
// without the full stop of the XDR send; the typed receive keeps it on the anti-chatter one.
const AdmissionPath kAdmissionPaths[] = {
    {kBuiltInSend, kOlderClientSend, kAntiChatterSend, 11, 11},
    {kBuiltInReceive, kOlderClientReceive, kAntiChatterReceive, 11, 1},
    {{kBuiltInSend.log, kBuiltInReceive.error}, kOlderClientSend, kAntiChatterSend, 10, 10},
    {kBuiltInReceive, kOlderClientReceive, {kAntiChatterReceive.log, kAntiChatterSend.error}, 11, 11},
    // The asynchronous typed send quotes the XDR send's texts, at level 11.
    {kBuiltInSend, kOlderClientSend, kAntiChatterSend, 11, 11},
};

// True when the TLS authentication left a built-in certificate on either side of the session.
bool HasBuiltInCertificate(const CKwNetwork& session)
{
    // A peer certificate of kind 1 suffices. The local side counts only through its cert, and a
    // missing pointer on either side means no built-in certificate there.
    if (session.m_tlsPeer != nullptr && session.m_tlsPeer->kind == kBuiltInCertificate)
        return true;
    return session.m_tlsLocal != nullptr && session.m_tlsLocal->cert != nullptr &&
           session.m_tlsLocal->cert->kind == kBuiltInCertificate;
}

}  // namespace

// Double-checked initialisation: the unlocked load returns at once after the first fill, and the
// second load under the lock stops a thread that waited for the lock from filling the maps again.
// Returns 1 on every path.
int CKwNetwork::InitPreInstallMessages()
{
    if (bPreMessagesInited.load())
        return 1;
    // The hold covers the recheck, the settings read and both fills, and it ends when hold leaves
    // scope.
    KwCriticalSectionHold hold(&lockPreMessages());
    if (!bPreMessagesInited.load()) {
        // nAllowOlderClients is read only with a focused instance. Without one, or when the
        // setting is absent, bAllowOlderClients keeps its previous value; a nonzero setting makes
        // it true and 0 makes it false.
        if (!FocusedInstance().empty()) {
            KWPlatformInfo info(0, 0);
            unsigned long value = 0;
            if (info.getNumber("Session", "nAllowOlderClients", &value))
                bAllowOlderClients = value != 0;
        }
        FillMessageMap(MapAntiChatterMsg, AntiChatterMsg, AntiChatterMsgCount);
        FillMessageMap(MapPreInstallMsg, PreInstallMsg, PreInstallMsgCount);
        // Stored last, so a thread that sees true on the fast path never finds half-filled maps;
        // the atomic store and load are sequentially consistent by default.
        bPreMessagesInited = true;
    }
    return 1;
}

// Without a focused instance the flag is left as it was. Otherwise it is true only when the
// setting exists, is nonzero and ignore is false; e.g. a value of 2 turns the mode on, while with
// ignore set even a value of 1 turns it off.
void KwsRefreshAntiChatterFlag(bool& flag, bool ignore)
{
    if (FocusedInstance().empty())
        return;
    bool found = false;
    const unsigned long value = ReadChatterFlag(&found);
    flag = found && value != 0 && !ignore;
}

// Concatenates with no separator and skips null parts; e.g. "inst1" and "semaphore" give
// "nChatterFlagGlobalLockinst1semaphore".
std::string KwsAntiChatterFlagLockName(const char* first, const char* second)
{
    std::string name = "nChatterFlagGlobalLock";
    if (first != nullptr)
        name += first;
    if (second != nullptr)
        name += second;
    return name;
}

// Returns false only without a focused instance. Otherwise it returns true even when the write or
// the signal failed, because those failures are only logged.
bool KwsClearAntiChatterFlag(const char* function)
{
    const std::string instance = FocusedInstance();
    if (instance.empty())
        return false;
    EvDebug debug;
    debug.Debug(function, "%s", "Clearing Session/nChatterFlag");
    KWPlatformInfo info(0, 0);
    // The setting is written to 0 before the semaphore is signalled, so a waiter that times out
    // and reads it again finds it cleared.
    if (!info.setNumber("Session", "nChatterFlag", 0))
        debug.Error(function, "%s", "Couldn't write 0 to Session/nChatterFlag");
    // Built from the focused instance and "semaphore", the same way KwsWaitOnAntiChatterFlag
    // builds it, so clearing and waiting meet on one semaphore for each instance.
    const std::string name = KwsAntiChatterFlagLockName(instance.c_str(), "semaphore");
    try {
        // Releases one unit; the waiter that takes it releases one again on its way out, so the
        // wakeup passes along the waiters one at a time.
        KwNamedSemaphore semaphore(name.c_str(), 0);
        semaphore.release(1);
    } catch (const KwException& e) {
        debug.Error(function, "Couldn't signal %s: %s", name.c_str(), e.formatError().c_str());
    }
    return true;
}

// Returns false only without a focused instance. Every other path returns true, including a
// semaphore error, so true does not prove the setting has cleared.
bool KwsWaitOnAntiChatterFlag(const char* function)
{
    const std::string instance = FocusedInstance();
    if (instance.empty())
        return false;
    // Only the value 1 means "wait": other values turn the mode on without holding anybody.
    if (ReadChatterFlag() != 1)
        return true;
    EvDebug debug;
    debug.Debug(function, "%s", "Waiting for Session/nChatterFlag to clear...");
    const std::string name = KwsAntiChatterFlagLockName(instance.c_str(), "semaphore");
    try {
        // A KwException from opening, waiting or releasing ends the wait; the error is logged and
        // the caller is no longer held.
        KwNamedSemaphore semaphore(name.c_str(), 0);
        // The setting is polled at least once a minute, so a clearing whose signal went to
        // nobody is still seen.
        while (ReadChatterFlag() != 0) {
            // A successful wait ends the loop without reading the setting again. A timed-out wait
            // goes back to the loop test, which does read it.
            if (semaphore.wait(kSemaphoreWaitMs))
                break;
        }
        // One clearing wakes every waiter in turn: each passes the unit on.
        semaphore.release(1);
    } catch (const KwException& e) {
        debug.Error(function, "Couldn't wait on %s: %s", name.c_str(), e.formatError().c_str());
    }
    return true;
}

// Sets ignore without changing any current anti-chatter flag; the next KwsRefreshAntiChatterFlag
// that passes this value turns the flag off, provided an instance is focused.
void KwsIgnoreAntiChatterFlag(std::atomic<bool>& ignore, const char* function)
{
    EvDebug().Debug(function, "%s", "Session/nChatterFlag is being ignored on this process.");
    ignore = true;
}

void CKwNetwork::refreshAntiChatterFlag()
{
    // Reads the setting again into m_antiChatter, honouring the ignore flag shared by the whole
    // process.
    KwsRefreshAntiChatterFlag(m_antiChatter, bIgnoreKWNChatterFlag.load());
}

bool CKwNetwork::IsPreInstallModeEnabled()
{
    // True with a built-in certificate on either side or when the session mode is 1. Unlike
    // AdmitMessage, it does not weigh the negotiated version.
    return HasBuiltInCertificate(*this) || m_sessionMode == 1;
}

void CKwNetwork::SetIgnoreAntiChatterFlag()
{
    // __FUNCTION__ gives this member's name to the debug lines that the helper writes.
    KwsIgnoreAntiChatterFlag(bIgnoreKWNChatterFlag, __FUNCTION__);
}

std::string CKwNetwork::AntiChatterFlagLockName(const char* first, const char* second)
{
    // Builds the same name the free helper builds for the same two parts.
    return KwsAntiChatterFlagLockName(first, second);
}

bool CKwNetwork::clearAntiChatterFlag()
{
    // True only when an instance is focused; a failed write or a failed signal still returns true.
    return KwsClearAntiChatterFlag(__FUNCTION__);
}

bool CKwNetwork::waitOnAntiChatterFlag()
{
    // Blocks the calling thread while the setting is 1, in steps of up to one minute.
    return KwsWaitOnAntiChatterFlag(__FUNCTION__);
}

// Applies three rules in order and returns an empty CJyError to admit or a Win32 774 error to
// refuse: the pre-install list, then the ban on older clients, then the anti-chatter list. The
// first rule that applies decides, and no later rule is consulted.
CJyError CKwNetwork::AdmitMessage(uint32_t type, AdmissionSide_e side, const char* name)
{
    // side indexes kAdmissionPaths directly, so it must name one of that table's five rows.
    const AdmissionPath& path = kAdmissionPaths[side];
    // A name supplied by the caller replaces the KWS_PRIM_STRING lookup in both the log and the
    // error text.
    const char* const named = name != nullptr ? name : KWS_PRIM_STRING(type);
    const bool builtIn = HasBuiltInCertificate(*this);
    const bool preInstallPeer = m_sessionMode == 1;

    // A built-in certificate, or a pre-install peer above version 4097, admits only types of the
    // pre-install list. E.g. a pre-install peer at exactly 4097 skips this rule and meets the
    // older-client one.
    if (builtIn || (preInstallPeer && m_negotiatedVersion > kOldestListedVersion)) {
        if (MapPreInstallMsg.count(type) != 0)
            return CJyError();
        // The connection string is built only for a refusal, because an admitted message has
        // already returned.
        const std::string connection = GetConnectionStr();
        // E.g. the third row logs from debug level 10 and the other rows from 11.
        if (m_debugLevel >= path.builtInLevel)
            m_debug.DebugLvl(__FUNCTION__, path.builtInLevel, "%s",
                             CJyString::Format(path.builtIn.log, CJyString(type), CJyString(named),
                                               CJyString(connection.c_str()))
                                 .c_str());
        // The type is widened to unsigned long to match %lx; the arguments follow the order of the
        // built-in-certificate texts.
        return FXErrorUtil::ErrorWin32(FXLOC, 774, path.builtIn.error, static_cast<unsigned long>(type), named,
                                       connection.c_str());
    }
    // Reached by a pre-install peer at version 4097 or below. When its platform type is 1 and
    // neither bAllowOlderClients nor bPre10Clients is set, every message is refused, whatever its
    // type.
    if (preInstallPeer && m_peerPlatformType == 1 && !bAllowOlderClients.load() && !bPre10Clients.load()) {
        const std::string connection = GetConnectionStr();
        if (m_debugLevel >= path.otherLevel)
            m_debug.DebugLvl(__FUNCTION__, path.otherLevel, "%s",
                             CJyString::Format(path.olderClient.log, CJyString(connection.c_str())).c_str());
        return FXErrorUtil::ErrorWin32(FXLOC, 774, path.olderClient.error, connection.c_str());
    }
    // With the mode off, admission returns without reading the setting, so admission itself never
    // turns the mode on.
    if (!m_antiChatter)
        return CJyError();
    // With the mode on, the setting is read again for each message, so clearing it or ignoring it
    // admits the very next message.
    refreshAntiChatterFlag();
    // After that read, a cleared mode or a type in the anti-chatter list is admitted, and every
    // other type is refused.
    if (!m_antiChatter || MapAntiChatterMsg.count(type) != 0)
        return CJyError();
    // Reached only with the mode still on and the type outside the anti-chatter list.
    const std::string connection = GetConnectionStr();
    if (m_debugLevel >= path.otherLevel)
        m_debug.DebugLvl(__FUNCTION__, path.otherLevel, "%s",
                         CJyString::Format(path.antiChatter.log, CJyString(type), CJyString(named),
                                           CJyString(connection.c_str()))
                             .c_str());
    // Takes the same arguments as the built-in-certificate refusal: type, name and connection
    // string.
    return FXErrorUtil::ErrorWin32(FXLOC, 774, path.antiChatter.error, static_cast<unsigned long>(type), named,
                                   connection.c_str());
}
