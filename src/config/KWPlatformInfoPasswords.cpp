// Stored passwords of the instance in the registry store.
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "config/KWPlatformInfo.h"
#include "crypto/KWPassword.h"

namespace {

// Room for the stored password text. The buffers below are one byte larger and zero-filled, so the
// text always ends in a NUL.
const unsigned int kTextRoom = 2048;
const unsigned long kHeldText = 0xFFFFFFFFUL;

// The password object's last error as decimal text, for log messages.
std::string code(const KWPassword& password)
{
    return std::to_string(password.getLastError());
}

// The checks of a role's network password operation: a password object, and a machine that has
// one of the role bits; the failures are reported under function.
bool networkRoleHeld(KWPlatformInfo& info, const char* function, unsigned long roles, const KWPassword* password)
{
    // A platform type of 0 fails without logging, while a missing role bit is logged under
    // function.
    if (password == nullptr) {
        info.logError(function, "Invalid buffer passed as input.");
        return false;
    }
    const uint32_t bits = info.getKWPlatformType();
    if (bits == 0)
        return false;
    if ((bits & roles) == 0) {
        info.logError(function, "Invalid platform type.");
        return false;
    }
    return true;
}

}  // namespace

// Thin wrapper over getPassword for std::string names.
bool KWPlatformInfo::getValue(const std::string& section, const std::string& name, KWPassword& out)
{
    return getPassword(section.c_str(), name.c_str(), &out);
}

// Thin wrapper over setPassword for std::string names.
bool KWPlatformInfo::setValue(const std::string& section, const std::string& name, KWPassword& in)
{
    return setPassword(section.c_str(), name.c_str(), &in);
}

// Reads the stored text and loads it into out with putEncPwd. On failure out's last error goes
// into the log message.
bool KWPlatformInfo::getPassword(const char* section, const char* name, KWPassword* out)
{
    if (out == nullptr) {
        logError("KWPlatformInfo::getPassword", "NULL password pointer passed as input.");
        return false;
    }
    std::string text;
    if (!getString(section, name, &text))
        return false;
    if (out->putEncPwd(text.c_str()))
        return true;
    // The stored text of versions 1 to 3 is the secret itself to anyone holding the shared keys:
    // only its version and length are reported.
    const std::string described = text.empty() ? std::string("(empty)")
                                               : std::string("of version '") + text[0] + "' and length " +
                                                     std::to_string(text.size());
    // The message names the section, field and error code, never the stored text itself.
    logError("KWPlatformInfo::getPassword", "Failed to decrypt password " + described + " stored as field " + name +
                                                " under section " + section + "]. Error[" + code(*out) + "].");
    return false;
}

// Stores the object's encrypted text under section and name. A null object, or one whose encrypted
// size is 0, is refused.
bool KWPlatformInfo::setPassword(const char* section, const char* name, KWPassword* in)
{
    if (in == nullptr || in->getEncPwdSize(kHeldText) == 0) {
        logError("KWPlatformInfo::setPassword", "NULL or empty password object passed as input");
        return false;
    }
    // setString ignores its length argument and stores text up to the first NUL, which the extra
    // zeroed byte guarantees.
    std::vector<char> buffer(kTextRoom + 1, 0);
    unsigned int length = kTextRoom;
    if (!in->getEncPwd(buffer.data(), &length, kHeldText)) {
        logError("KWPlatformInfo::setPassword", "Failed to extract encrypted password from the KWPassword object.");
        return false;
    }
    return setString(section, name, buffer.data(), static_cast<int>(length));
}

// Returns the stored text converted to version 3. An empty field returns true with out empty. On a
// failed conversion, out keeps the stored text.
bool KWPlatformInfo::getPasswordAsV3(const char* section, const char* name, std::string& out)
{
    if (!getString(section, name, &out))
        return false;
    if (out.empty())
        return true;
    KWPassword password;
    std::vector<char> buffer(kTextRoom + 1, 0);
    unsigned int length = kTextRoom;
    if (password.ConvertToV3(out.c_str(), buffer.data(), &length)) {
        // The exact length written is taken, not the text up to a NUL.
        out.assign(buffer.data(), length);
        return true;
    }
    logError("KWPlatformInfo::getPasswordAsV3", std::string("Failed to decrypt password stored in field [") + name +
                                                    "] under section[" + section + "]. Error[" + code(password) +
                                                    "].");
    return false;
}

// Encrypts clear text as version 8 and stores it. Nothing is written when encryption fails.
bool KWPlatformInfo::setPasswordAsV8(const char* section, const char* name, const char* clear)
{
    KWPassword password;
    std::vector<char> buffer(kTextRoom + 1, 0);
    unsigned int length = kTextRoom;
    if (password.encryptV8(clear, buffer.data(), &length))
        return setString(section, name, buffer.data(), static_cast<int>(length));
    logError("KWPlatformInfo::setPasswordAsV8", std::string("Failed to encrypt password to be stored in field [") +
                                                    (name != nullptr ? name : "") + "] under section[" +
                                                    (section != nullptr ? section : "") + "]. Error[" +
                                                    code(password) + "].");
    return false;
}

// A null or empty text is stored directly, without conversion.
bool KWPlatformInfo::setEncryptedPasswordAsV8(const char* section, const char* name, const char* text)
{
    if (text == nullptr || *text == '\0')
        return setString(section, name, text, text == nullptr ? 0 : 1);
    KWPassword password;
    std::vector<char> buffer(kTextRoom + 1, 0);
    unsigned int length = kTextRoom;
    if (password.ConvertToV8(text, buffer.data(), &length))
        return setString(section, name, buffer.data(), static_cast<int>(length));
    logError("KWPlatformInfo::setEncryptedPasswordAsV8",
             std::string("Failed to encrypt password to be stored in field [") + (name != nullptr ? name : "") +
                 "] under section[" + (section != nullptr ? section : "") + "]. Error[" + code(password) + "].");
    return false;
}

void KWPlatformInfo::UpdateSavedPasswordsToLatestVersion()
{
    std::vector<std::pair<std::string, std::string>> values = {
        {"Database", "pACCESS"},
        {"Database", "pEXECACCESS"},
        {"Database", "pVX7ACCESS"},
        {"Database", "pVX7EXECACCESS"},
        {"Database", "pWFACCESS"},
        {"Database", "pWFEXECACCESS"},
        {"Database", "pCLOUDACCESS"},
        {"Database", "pCLOUDEXECACCESS"},
        {"Database", "pLGACCESS"},
        {"Database", "pLGEXECACCESS"},
        {"Database", "pGraphAccess"},
        {"Database", "pPostgreSQLAccess"},
        {"Database", "pMongoAccess"},
        {"Database", "pCLOUDACCESS"},
        {"Database", "pCNSACCESS"},
        {"Database", "sSQLAccess"},
        {"__Cache", "pMongoAccess"},
        {"Session", "pCntInfo"},
        {"Session", "pNSNETPWD"},
        {"Stowhand", "pNSNETPWD"},
        {"Gleaner", "pNSNETPWD"},
        {"Gleaner", "pMongoDb9rfsSharePassword"},
        {"Gleaner", "pMongoSSLClientPEMKeyPassword"},
        {"Gleaner", "Lukspassphrase"},
        {"FileSystemAgent", "sRegisterLocaluser"},
        {"FileSystemAgent", "sREGISTERMEUSER"},
    };
    std::list<std::string> clients;
    // Each client adds its Machines/<client>/dJOBRESULTSDIR_Password field. When the client list
    // cannot be read, these are skipped.
    if (getClientList(clients))
        for (const std::string& client : clients)
            values.emplace_back("Machines/" + client, "dJOBRESULTSDIR_Password");

    for (const auto& value : values) {
        std::string text;
        if (!getString(value.first.c_str(), value.second.c_str(), &text) || text.empty())
            continue;
        // A field whose form already matches the V8 setting is left alone. Any other non-empty
        // field goes through setEncryptedPasswordAsV8.
        if (KWPassword::isV8EncryptionEnabled() == KWPassword::isV8Password(text.c_str()))
            continue;
        setEncryptedPasswordAsV8(value.first.c_str(), value.second.c_str(), text.c_str());
    }
}

// Reads the role section's pNSNETPWD first, then Session/pCntInfo. For a NexServe the section is
// "Session" itself.
int KWPlatformInfo::getNetworkPassword(const char* function, unsigned long roles, const char* section,
                                       KWPassword* out)
{
    if (!networkRoleHeld(*this, function, roles, out))
        return 0;
    if (getPassword(section, "pNSNETPWD", out))
        return 1;
    return getPassword("Session", "pCntInfo", out) ? 1 : 0;
}

bool KWPlatformInfo::getVarIzuzodNetworkPassword(KWPassword* out)
{
    return getNetworkPassword("getVarIzuzodNetworkPassword", 1, "Session", out) != 0;
}

bool KWPlatformInfo::getStowhandNetworkPassword(KWPassword* out)
{
    return getNetworkPassword("getStowhandNetworkPassword", 2, "Stowhand", out) != 0;
}

bool KWPlatformInfo::getNexClientNetworkPassword(KWPassword* out)
{
    return getNetworkPassword("getNexClientNetworkPassword", 4, "Gleaner", out) != 0;
}

int KWPlatformInfo::setNetworkPassword(const char* function, unsigned long roles, const char* section,
                                       KWPassword* in)
{
    if (!networkRoleHeld(*this, function, roles, in))
        return 0;
    // Only roles 1, the NexServe bit, is below 2. The NexServe password always lives in
    // Session/pCntInfo.
    if (roles < 2)
        return setPassword("Session", "pCntInfo", in) ? 1 : 0;
    // current is read only to learn whether the role has its own field. A value that fails to
    // decrypt counts as absent, and the write then goes to Session/pCntInfo, where the getter
    // falls back.
    KWPassword current;
    if (getPassword(section, "pNSNETPWD", &current))
        return setPassword(section, "pNSNETPWD", in) ? 1 : 0;
    return setPassword("Session", "pCntInfo", in) ? 1 : 0;
}

bool KWPlatformInfo::setVarIzuzodNetworkPassword(KWPassword* in)
{
    return setNetworkPassword("setVarIzuzodNetworkPassword", 1, "Session", in) != 0;
}

bool KWPlatformInfo::setStowhandNetworkPassword(KWPassword* in)
{
    return setNetworkPassword("setStowhandNetworkPassword", 2, "Stowhand", in) != 0;
}

bool KWPlatformInfo::setNexClientNetworkPassword(KWPassword* in)
{
    return setNetworkPassword("setNexClientNetworkPassword", 4, "Gleaner", in) != 0;
}

bool KWPlatformInfo::findNetworkPassword(KWPassword* out)
{
    if (out == nullptr) {
        logError("findNetworkPassword", "Invalid KWPassword pointer passed as input.");
        return false;
    }
    // Same order as findVarIzuzodHostName: a NexServe reads only pCntInfo, and Stowhand outranks
    // Gleaner. The role field is tried before Session/pCntInfo.
    const uint32_t bits = getKWPlatformType();
    if (bits == 0)
        return false;
    if ((bits & 1) != 0)
        return getPassword("Session", "pCntInfo", out);
    bool found = false;
    if ((bits & 2) != 0) {
        found = getPassword("Stowhand", "pNSNETPWD", out);
    } else if ((bits & 4) != 0) {
        found = getPassword("Gleaner", "pNSNETPWD", out);
    } else {
        logError("findNetworkPassword", "Invalid platform type.");
        return false;
    }
    return found || getPassword("Session", "pCntInfo", out);
}
