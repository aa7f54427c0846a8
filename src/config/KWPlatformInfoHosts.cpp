// Clients of the instance, their host names and mangled names, the physical machine, the platform
// type bits, cluster group clients and the searches for the instance that owns a host.
#include <strings.h>

#include <cstring>

#include "base/KWPI_Focus.h"
#include "config/KWPI_NexClient.h"
#include "config/KWPI_PlatformBase.h"
#include "config/KWPlatformInfo.h"
#include "config/KwConfigText.h"
#include "foundation/MangleHostName.h"
#include "net/JyIPAddr.h"
#include "net/JySocket.h"

namespace {

const char* const kInvalidBuffer = "Invalid buffer passed as input.";
const char* const kSmallBuffer = "Too small buffer passed as input.";
// Every platform type bit that names a role (64 and everything from 512 up do not).
const uint32_t kValidPlatformBits = 0x1BF;
// The second port of a client's mangled host name.
const int kSecondPort = 8402;
// The buffer size the std::string wrappers use, so a host name of 1024 characters or more fails
// there with lastError -4.
const int kNameBuffer = 1024;

// Null and "" count alike as empty.
bool Empty(const char* text)
{
    return text == nullptr || *text == '\0';
}

// Compares case-insensitively, so "WEB01" matches "web01"; b must not be null.
bool SameName(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

// Builds the client's key below Machines, for example "Machines\\web01" for client "web01".
std::string ClientSection(const char* client)
{
    return std::string("Machines\\") + client;
}

// The cache database's folder below a root folder.
void AppendCLDB(std::string& folder)
{
    // The folder always gains a single slash before the database folder: "/data" and "/data/" both
    // become "/data/KW_CLDB", and an empty folder becomes "/KW_CLDB".
    if (folder.empty() || folder.back() != '/')
        folder += "/";
    folder += "KW_CLDB";
}

// The registry path of an instance's Machines key, absolute from the registry root.
std::string AbsoluteMachines(const std::string& instance)
{
    return "SOFTWARE/Tarnwell_Systems/Orvanta/" + instance + "/Machines";
}

}  // namespace

// Each subkey of the Machines key is one client name.
bool KWPlatformInfo::getClientList(std::list<std::string>& out)
{
    return getSubKeys("Machines", &out);
}

// Returns 1 on success and 0 on failure; lastError is -1 for a null argument and -4 when the name
// and its NUL do not fit in size bytes, while a failed read returns 0 without setting it here.
int KWPlatformInfo::getClientHostName(const char* client, char* buf, int size)
{
    static const char* const function = "getClientHostName";
    if (client == nullptr || buf == nullptr) {
        lastError = -1;
        logError(function, kInvalidBuffer);
        return 0;
    }
    std::string host;
    // With product type 2 the NexNet host name is read whatever client is asked for, so every
    // client gets the same answer.
    bool read = KWPI_Focus::getProductType() == 2 ? getString("NexNet", "sJYNETHOSTNAME", &host)
                                                  : getString(ClientSection(client).c_str(), "sHOSTNAME", &host);
    if (!read)
        return 0;
    if (!KwCopyIfFits(host.c_str(), buf, size)) {
        lastError = -4;
        logError(function, kSmallBuffer);
        return 0;
    }
    return 1;
}

int KWPlatformInfo::getClientHostName(const char* client, std::string& out)
{
    char buffer[kNameBuffer] = {0};
    if (!getClientHostName(client, buffer, static_cast<int>(sizeof(buffer))))
        return 0;
    out = buffer;
    return 1;
}

// Only the client must be non-empty; an empty host string is accepted and written as is.
bool KWPlatformInfo::setClientHostName(const char* client, const char* host)
{
    if (Empty(client) || host == nullptr)
        return invalidArguments(__PRETTY_FUNCTION__);
    return setString(ClientSection(client).c_str(), "sHOSTNAME", host, 0);
}

// A linear scan that returns the first client whose stored host name equals host, ignoring case;
// clients whose host name cannot be read are skipped, and false means no client matched.
bool KWPlatformInfo::getClientNameFromHostName(const char* host, std::string& out)
{
    if (host == nullptr)
        return invalidArguments(__PRETTY_FUNCTION__);
    std::list<std::string> clients;
    if (!getClientList(clients))
        return false;
    for (const std::string& client : clients) {
        std::string name;
        if (getClientHostName(client.c_str(), name) && SameName(name, host)) {
            out = client;
            return true;
        }
    }
    return false;
}

// Same return codes as getClientHostName, with lastError -4 meaning the mangled name no longer
// fits.
int KWPlatformInfo::getClientHostNameMangled(const char* client, char* buf, int size)
{
    static const char* const function = "getClientHostNameMangled";
    if (client == nullptr || buf == nullptr) {
        lastError = -1;
        logError(function, kInvalidBuffer);
        return 0;
    }
    if (!getClientHostName(client, buf, size)) {
        logError(function, std::string("Error while retrieving hostname for client : [") + client + "]");
        return 0;
    }
    // Without a port the buffer keeps the plain host name, which callers that ignore the result
    // still reach the client by.
    unsigned long port = 0;
    if (!getNumber("Session", "nKWDPORT", &port))
        return 0;
    // The port read from Session nKWDPORT and the fixed second port go into the mangled name
    // together with the host and client names.
    std::string mangled = MangleHostName(buf, client, static_cast<int>(port), kSecondPort);
    if (!KwCopyIfFits(mangled.c_str(), buf, size)) {
        lastError = -4;
        logError(function, kSmallBuffer);
        return 0;
    }
    return 1;
}

int KWPlatformInfo::getClientHostNameMangled(const char* client, std::string& out)
{
    char buffer[kNameBuffer] = {0};
    if (!getClientHostNameMangled(client, buffer, static_cast<int>(sizeof(buffer))))
        return 0;
    out = buffer;
    return 1;
}

bool KWPlatformInfo::getClientGUID(const char* client, std::string& out)
{
    if (Empty(client))
        return invalidArguments(__PRETTY_FUNCTION__);
    return getString(ClientSection(client).c_str(), "sGUID", &out);
}

// True when the client is not this machine's physical node. If sPhysicalNodeName cannot be read
// the node is "", so every non-empty client is a group client and a null client is not.
bool KWPlatformInfo::isClusterGroupClient(const char* client)
{
    std::string node;
    if (!getString("~", "sPhysicalNodeName", &node))
        node.clear();
    return !SameName(node, client != nullptr ? client : "");
}

bool KWPlatformInfo::isClusterGroupClientActive(const char* client)
{
    if (client == nullptr)
        return false;
    // A client that is the physical node is always treated as active.
    if (!isClusterGroupClient(client))
        return true;
    std::string host;
    if (!getClientHostName(client, host) || host.empty())
        return false;
    CJyIPAddr address;
    if (CJyIPAddr::GetByName(host.c_str(), address, CJyIPAddr::IP_FAMILY_ANY).IsError())
        return false;
    // Only an address of one of this machine's interfaces can be bound: the group's address is
    // held by this node exactly then.
    CJySocket socket;
    bool bound = !socket.Bind(address).IsError();
    // The socket is closed at once, because it was opened only to test whether the address can be
    // bound.
    socket.Close();
    return bound;
}

void KWPlatformInfo::getActiveClientList(std::list<std::string>& out)
{
    // Clearing first means a failed read leaves the caller with an empty list, not stale entries.
    out.clear();
    if (!getClientList(out))
        return;
    // Clients for which isClusterGroupClientActive is false, including any whose host cannot be
    // resolved, are dropped.
    out.remove_if([this](const std::string& client) { return !isClusterGroupClientActive(client.c_str()); });
}

// The name is cached in physicalMachine after the first successful read; a failed read leaves it
// empty, so the next call tries again. The returned pointer refers into that member.
char* KWPlatformInfo::getPhysicalMachine()
{
    if (physicalMachine.empty()) {
        std::string name;
        bool read = false;
        // Bit 1 is tested before bit 16, so a type with both reads the NexServe client name. Each
        // test reads the platform type afresh.
        if (getKWPlatformType() & 1)
            read = getString("NexServe", "sNSCLIENTNAME", &name);
        else if (getKWPlatformType() & 16)
            read = getString("NexNet", "sJYNETNAME", &name);
        else
            read = getString("~", "sPhysicalNodeName", &name);
        if (read)
            physicalMachine = name;
    }
    return &physicalMachine[0];
}

uint32_t KWPlatformInfo::getKWPlatformType()
{
    unsigned long value = 0;
    if (!getNumber("Base", "nPLATTYPE", &value))
        return 0;
    uint32_t bits = static_cast<uint32_t>(value);
    // Bit 1 always brings bit 8 with it: a stored 1 is returned as 9.
    if (bits & 1)
        bits |= 8;
    // Any bit outside the mask gives 0; for example a stored 64 or 512 returns 0 and logs an
    // error.
    if (bits & ~kValidPlatformBits) {
        logError("getKWPlatformType", "Invalid platform type.");
        return 0;
    }
    return bits;
}

namespace {

// The common frame of the instance searches: the argument check, the instance list and the final
// copy of the found name into the caller's buffer.
class InstanceSearch {
public:
    InstanceSearch(KWPlatformInfo& info, char* buf, int size) : info(info), buf(buf), size(size) {}

    // False (with the text) for bad arguments or an instance list that cannot be had.
    bool start(bool argumentsValid, std::vector<std::string>& instances)
    {
        if (!argumentsValid || buf == nullptr || size <= 0) {
            info.lastErrorText = "Invalid argument.";
            return false;
        }
        if (!info.GetAllInInstances(instances)) {
            // lastError tells a failed read from a list that was read but holds nothing.
            info.lastErrorText = info.lastError != 0 ? "Failed to retrieve instance list." : "Instance list empty.";
            return false;
        }
        return true;
    }
    // Copies name into the buffer; result, or 0 when the name and its NUL do not fit.
    int finish(const std::string& name, int result)
    {
        if (!KwCopyIfFits(name.c_str(), buf, size)) {
            info.lastErrorText = "Instance buffer size insufficient.";
            return 0;
        }
        return result;
    }

private:
    KWPlatformInfo& info;
    char* buf;
    int size;
};

const char* const kTwoInstances = "More than one instance contain the same host name.";

}  // namespace

// A client matches when its host name or its client name equals host, ignoring case. A second
// matching client, even one in the same instance, ends the search with result 0 and the first
// instance copied. With no match the buffer gets "" and the result is still 1.
int KWPlatformInfo::GetInstanceNameFromHostName(const char* host, char* buf, int size)
{
    InstanceSearch search(*this, buf, size);
    std::vector<std::string> instances;
    if (!search.start(!Empty(host), instances))
        return 0;
    std::string found;
    bool matched = false;
    for (const std::string& instance : instances) {
        KWPlatformInfo other(instance);
        std::list<std::string> clients;
        if (!other.getClientList(clients) || clients.empty()) {
            lastErrorText = "Client list empty for instance: " + instance;
            continue;
        }
        for (const std::string& client : clients) {
            std::string name;
            // After a failed read name stays empty, so the client can still match by its client
            // name.
            if (!other.getClientHostName(client.c_str(), name))
                lastErrorText = "Failed to retrieve hostname for client: " + client;
            if (!SameName(name, host) && !SameName(client, host))
                continue;
            if (matched) {
                lastErrorText = kTwoInstances;
                return search.finish(found, 0);
            }
            matched = true;
            found = instance;
        }
    }
    return search.finish(found, 1);
}

// Reads each instance's Machines key by absolute registry path rather than through a
// KWPlatformInfo per instance, and matches on host names only.
int KWPlatformInfo::GetInstanceNameFromHostNameForOrvanta(const char* host, char* buf, int size)
{
    InstanceSearch search(*this, buf, size);
    std::vector<std::string> instances;
    if (!search.start(!Empty(host), instances))
        return 0;
    std::string found;
    bool matched = false;
    for (const std::string& instance : instances) {
        std::string machines = AbsoluteMachines(instance);
        std::list<std::string> clients;
        if (!getRegSubKeysFromAbsPath(machines.c_str(), &clients) || clients.empty()) {
            lastErrorText = "Client list empty for instance: " + instance;
            continue;
        }
        for (const std::string& client : clients) {
            std::string name;
            if (!getRegStringFromAbsPath((machines + "/" + client).c_str(), "sHOSTNAME", &name)) {
                lastErrorText = "Failed to retrieve hostname for client: " + client;
                continue;
            }
            if (!SameName(name, host))
                continue;
            if (matched) {
                lastErrorText = kTwoInstances;
                return search.finish(found, 0);
            }
            matched = true;
            found = instance;
        }
    }
    // finish runs first so the buffer holds "", then the text is set afterwards so it is what the
    // caller sees.
    if (!matched) {
        int result = search.finish(found, 0);
        lastErrorText = "Instance match not found.";
        return result;
    }
    return search.finish(found, 1);
}

// The first instance whose NS host and one of whose clients both match, ignoring case, wins; there
// is no check for a second match.
int KWPlatformInfo::GetInstanceNameFromClinetAndNSHostNameForOrvanta(const char* client, const char* nsHost,
                                                                     char* buf, int size)
{
    InstanceSearch search(*this, buf, size);
    std::vector<std::string> instances;
    if (!search.start(!Empty(client) && !Empty(nsHost), instances))
        return 0;
    for (const std::string& instance : instances) {
        KWPlatformInfo other(instance);
        KWPI_PlatformBase role(KWPI_PlatformBase::KWPI_PLATFORM_GLEANER);
        role.setFocus(instance.c_str());
        const char* roleHost = role.getVarIzuzodHostName();
        // A missing NS host name stops the whole search at once with result 1 and an empty name.
        if (roleHost == nullptr) {
            lastErrorText = "NSHostName is empty for instance: " + instance;
            return search.finish(std::string(), 1);
        }
        if (strcasecmp(roleHost, nsHost) != 0)
            continue;
        std::list<std::string> clients;
        if (!other.getClientList(clients) || clients.empty()) {
            lastErrorText = "Client list empty for instance: " + instance;
            continue;
        }
        for (const std::string& name : clients) {
            if (SameName(name, client))
                return search.finish(instance, 1);
        }
    }
    return search.finish(std::string(), 1);
}

bool KWPlatformInfo::renameClientName(const char* oldName, const char* newName)
{
    if (Empty(oldName) || Empty(newName))
        return invalidArguments(__PRETTY_FUNCTION__);
    // Both the client key and its Installer key are renamed; if the second rename fails, false is
    // returned with the first rename already in place.
    if (!renameRegKey(("~Machines\\" + std::string(oldName)).c_str(), ("~Machines\\" + std::string(newName)).c_str()))
        return false;
    if (!renameRegKey(("~Installer\\Machines\\" + std::string(oldName)).c_str(),
                      ("~Installer\\Machines\\" + std::string(newName)).c_str()))
        return false;
    std::string node;
    // The physical node name is changed only when it names the renamed client; otherwise the
    // rename is already complete.
    if (!getString("~", "sPhysicalNodeName", &node) || !SameName(node, oldName))
        return true;
    return setRegString("~", "sPhysicalNodeName", newName);
}

// Returns 0 with the folder in out or -1 on failure. A Gleaner CacheDBRootFolder setting takes
// precedence over the client's job results directory, and either way KW_CLDB is appended.
int KWPlatformInfo::GetCLDBRootFolder(const char* client, std::string& out)
{
    static const char* const function = "KWPlatformInfo::GetCLDBRootFolder()";
    out.clear();
    KWPI_NexClient role;
    role.setFocus(KWPI_Focus::getFocus());
    if (getString("Gleaner", "CacheDBRootFolder", &out)) {
        AppendCLDB(out);
        return 0;
    }
    out.clear();
    const char* results = client != nullptr ? role.getJobResultsDirectory(client) : nullptr;
    if (results == nullptr) {
        logError(function, "Error getJobResultsDirectory Failed.");
        logError(function, client);
        return -1;
    }
    out = results;
    AppendCLDB(out);
    // The success path also goes through logError, so the chosen folder is recorded in the log.
    logError(function, "GetJob Results Directory returned.");
    logError(function, out);
    return 0;
}
