// Opening a module's debug log by name, and the host information of the log headers that the
// first opening of the process gathers.
#include <grp.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "config/KWPI_EventManager.h"
#include "config/KWPI_Session.h"
#include "config/KWPlatformInfo.h"
#include "foundation/CJyString.h"
#include "foundation/FXString.h"
#include "log/CJyLogger.h"
#include "log/EvDebug.h"
#include "log/EvDebugRegistry.h"
#include "log/EvDebugState.h"
#include "net/JYLNK.h"
#include "net/JyFdset.h"
#include "net/JyIPAddr.h"
#include "net/JySocket.h"

namespace {

// Function label given to DebugLvl for the two closing lines of the opening that creates an
// engine.
const char kInitializeFunction[] = "bool EvDebug::initialize(const char*, long long int, const char*, bool)";
const unsigned long kDefaultLogFileSizeMB = 5;
const int kDefaultMaxVersions = 1;
const int kSecondsPerDay = 86400;
// The engine passes every level; the handle applies the instance's level.
const int kEngineLevelAll = 0x7FFFFFFF;
// Host name used when no name can be found. It then also becomes the header's IP text, because an
// unresolved host keeps its name as that text.
const char kNoClient[] = "NO CLIENT";

// The log directory: the argument, else the instance's log directory, else "./"; always ending
// in '/'.
std::string LogDirectory(KWPI_EventManager& eventManager, const char* logDirectory)
{
    // An empty argument or configured value also falls back to "./". For example, "/var/log" gives
    // "/var/log/", and "" gives "./".
    std::string directory;
    if (logDirectory != nullptr) {
        directory = logDirectory;
    } else {
        const char* configured = eventManager.getLogFilesDirectory();
        if (configured != nullptr)
            directory = configured;
    }
    if (directory.empty())
        directory = "./";
    if (directory.back() != '/')
        directory += '/';
    return directory;
}

// A string value, empty when it cannot be read.
std::string ReadString(KWPlatformInfo& info, const char* section, const char* name)
{
    std::string value;
    // Cleared on failure, so the caller sees empty text for any failed read, whatever getString
    // left in value.
    if (!info.getString(section, name, &value))
        value.clear();
    return value;
}

// "640" gives 0640: each of the three digits' bits 4, 2 and 1 give read, write and execute for
// owner, group and others. A text of another length, or a character that is no digit, counts as
// no permission (0) for that text or digit.
unsigned PermissionMode(const std::string& text)
{
    // Each digit shifts the result left three bits. For example, "754" gives 7, then 075, then
    // 0754 (492 decimal).
    if (text.size() != 3)
        return 0;
    unsigned mode = 0;
    for (char c : text) {
        const unsigned digit = c >= '0' && c <= '9' ? static_cast<unsigned>(c - '0') : 0;
        // The mask keeps three bits, so '8' adds 0 and '9' adds 1.
        mode = (mode << 3) | (digit & 7);
    }
    return mode;
}

// The numeric text of address, or fallback when it cannot be made.
std::string AddressText(const CJyIPAddr& address, const std::string& fallback)
{
    CJyString text;
    // The fallback is returned as it is, so a caller can pass the host name or a fixed text.
    if (address.GetAddressString(text).IsError())
        return fallback;
    return text.c_str();
}

// The local host name; false when it cannot be had.
bool LocalHostName(std::string& name)
{
    CJyString local;
    // An empty name counts as failure, so callers fall back to their own text.
    if (CJyIPAddr::GetLocalHost(local).IsError() || local.c_str()[0] == '\0')
        return false;
    name = local.c_str();
    return true;
}

// The address text of the log header: the first address of host, "Not found" when the name
// does not resolve, "None" for no address, "Can not display" when the address has no text.
std::string HeaderAddressText(const char* host)
{
    std::vector<CJyIPAddr> addresses;
    // Only the first address returned is shown in the header. A failed lookup and an empty result
    // give different texts.
    if (CJyIPAddr::GetAllByName(host, addresses, CJyIPAddr::IP_FAMILY_ANY).IsError())
        return "Not found";
    if (addresses.empty())
        return "None";
    return AddressText(addresses.front(), "Can not display");
}

void CopyText(char* target, size_t size, const std::string& text)
{
    // snprintf cuts the text to size - 1 characters and always terminates it, so a long name
    // cannot overrun the fixed-size field.
    snprintf(target, size, "%s", text.c_str());
}

}  // namespace

std::string EvDebug::getIPString()
{
    // Same lock that GatherHostInformation holds while writing the text, so a reader never sees a
    // half-written value.
    std::lock_guard<std::mutex> guard(EvDebugProcessState().hostInformationLock);
    return c_hostIP();
}

std::string EvDebug::getMACAddress()
{
    std::lock_guard<std::mutex> guard(EvDebugProcessState().hostInformationLock);
    return c_NicMac();
}

bool EvDebug::GatherHostInformation(const char* module, unsigned long& fdsetSize, bool& fastLoopBack)
{
    // Both outputs are reset first, so the caller sees 0 and false when the client name cannot be
    // had.
    fdsetSize = 0;
    fastLoopBack = false;
    KWPI_Session session(0, 0);
    // The family preference is set before any name below is resolved, so every lookup here uses
    // it.
    JYLNK_SetFamilyPreference(session.GetPreferredIPFamily());

    KWPlatformInfo info(0, 0);
    const char* focus = getFocus();
    info.setFocus(focus);
    // The client name as the instance gives it, an empty one included: a process that could not
    // open its logs would lose every line. Only a management server that cannot name its client
    // fails the gathering, and the next opening tries again.
    char client[1024] = "";
    // Bit 0 of the platform type picks the source of the client name. When the bit is clear, the
    // physical machine name is used, and a null leaves the name empty. When the bit is set,
    // getVarIzuzodClientName must return 1, or the gathering fails.
    if ((info.getKWPlatformType() & 1) == 0) {
        const char* machine = info.getPhysicalMachine();
        if (machine != nullptr)
            snprintf(client, sizeof(client), "%s", machine);
    } else if (info.getVarIzuzodClientName(client, 1023) != 1) {
        return false;
    }

    std::string host;
    CJyIPAddr address;
    bool resolved = false;
    // With a focus, the instance's host name for the client is tried first, then the local host
    // name. When both fail, the host is "NO CLIENT" and it stays unresolved. Without a focus, even
    // "NO CLIENT" is passed to the resolver.
    if (focus != nullptr && *focus != '\0') {
        if (info.getClientHostName(client, host) != 1)
            host.clear();
        resolved = !CJyIPAddr::GetByName(host.c_str(), address, CJyIPAddr::IP_FAMILY_ANY).IsError();
        if (!resolved) {
            if (LocalHostName(host))
                resolved = !CJyIPAddr::GetByName(host.c_str(), address, CJyIPAddr::IP_FAMILY_ANY).IsError();
            else
                host = kNoClient;
        }
    } else {
        if (!LocalHostName(host))
            host = kNoClient;
        resolved = !CJyIPAddr::GetByName(host.c_str(), address, CJyIPAddr::IP_FAMILY_ANY).IsError();
    }

    std::vector<std::string> macs;
    // Only the first MAC of a non-empty list is kept. Otherwise the stored MAC text is left as it
    // was.
    const bool haveMac =
        !CJyIPAddr::GetMACList(macs, CJyIPAddr::IP_FAMILY_ANY).IsError() && !macs.empty();
    {
        std::lock_guard<std::mutex> guard(EvDebugProcessState().hostInformationLock);
        CopyText(clientName, sizeof(clientName), client);
        // A resolved host gives its address text, falling back to the host name. An unresolved one
        // gives the host name itself. For example, "NO CLIENT" stays "NO CLIENT".
        c_hostIP() = resolved ? AddressText(address, host) : host;
        if (haveMac)
            c_NicMac() = macs.front();
        // Set last: a host name marks the information as gathered.
        CopyText(hostName, sizeof(hostName), host);
    }

    // The module's own fdset size wins, then the session-wide one. When both are 0, the socket
    // limit is left untouched.
    fdsetSize = session.getFdsetSize(module);
    if (fdsetSize == 0)
        fdsetSize = session.getFdsetSize();
    if (fdsetSize != 0)
        JyFdset::maxsock_set(static_cast<int>(fdsetSize));

    unsigned long value = 0;
    // Fast loopback is only ever switched on here, never off.
    if (info.getNumber("Session", "nEnableFastLoopBack", &value) && value != 0) {
        CJySocket::SetFastLoopBack(true);
        fastLoopBack = true;
    }

    // "<major>.<minor>.<build><letter>.<patch>": the build number is the service pack.
    const std::string product = ReadString(info, "", "sProductVersion");
    if (!product.empty()) {
        std::vector<CJyString> tokens;
        CJyString(product.c_str()).Tokenize(tokens, '"', '"', '\\', '.', false);
        if (tokens.size() == 4) {
            std::string third = tokens[2].c_str();
            if (!third.empty())
                third.pop_back();
            c_ServicePackVer = static_cast<int32_t>(strtol(third.c_str(), nullptr, 10));
        }
    }
    return true;
}

bool EvDebug::initialize(const char* name, long long jobId, bool lineFlag)
{
    return initialize(name, jobId, nullptr, lineFlag);
}

bool EvDebug::initialize(EvDebugFileInstance* instance, const char* name, long long jobId, bool lineFlag)
{
    // Binds this handle to the given instance before opening it, so the opening fills that
    // instance.
    FileInst_Set(instance);
    return initialize(name, jobId, lineFlag);
}

bool EvDebug::initialize(const char* name, long long jobId, const char* logDirectory, bool lineFlag)
{
    KWPI_EventManager eventManager(0, 0);
    KWPlatformInfo info(0, 0);
    // A null name fails before any lock is taken.
    if (name == nullptr)
        return false;
    EvDebugFileInstance* instance = fileInstance;
    // Unlocked fast path for an instance that is already open. The check is repeated under
    // FileHandleList_lock, because another thread may have finished the opening while this one
    // waited.
    if (instance->state == EvDebugFileInstance::STATE_READY)
        return true;
    EvDebugState& state = EvDebugProcessState();
    KwCriticalSectionHold hold(&state.FileHandleList_lock);
    if (instance->state == EvDebugFileInstance::STATE_READY)
        return true;

    std::string module;
    unsigned long value = 0;
    // When the prefix switch is set, the pseudo client name is preferred over the focus client
    // name. For example, client "db1" and name "agent" give module "cl_db1_agent". With no client
    // name, the plain name is used.
    if (EvDebugReadSetNumber(info, "PrefixLogFileNameWithClientName", value)) {
        const char* client = getFocusPseudoClientName();
        if (client == nullptr || *client == '\0')
            client = getFocusClientName(false);
        if (client != nullptr && *client != '\0')
            module = std::string("cl_") + client + "_";
    }
    module += name;
    instance->moduleName = module;

    const char* focus = getFocus();
    // A focus that is set but empty calls doCrashThisProcess and ends the opening.
    if (focus != nullptr && *focus == '\0') {
        doCrashThisProcess(true, nullptr);
        return false;
    }
    if (focus != nullptr)
        eventManager.setFocus(focus);
    info.setFocus(focus);

    unsigned long fdsetSize = 0;
    bool fastLoopBack = false;
    // An empty host name means the host information is not gathered yet. A failed gathering ends
    // the opening before the state leaves STATE_NEW, so the next opening tries again.
    if (hostName[0] == '\0' && !GatherHostInformation(module.c_str(), fdsetSize, fastLoopBack))
        return false;

    sNSHostName() = ReadString(info, "NexServe", "sNSHOSTNAME");
    sNSClientName() = ReadString(info, "NexServe", "sNSCLIENTNAME");
    sVersion() = ReadString(info, "Base", "sVERSION");

    const std::string directory = LogDirectory(eventManager, logDirectory);
    std::string lockName;
    // The lock name decides engine sharing: openings whose lock names match reuse one engine in
    // the loop below.
    CJyLogger::GetLockName(module.c_str(), directory, lockName);
    instance->state = EvDebugFileInstance::STATE_OPENING;
    if (jobId != 0)
        setJobId(jobId);
    // Read here, but only used for the file name of a new engine.
    const bool appendJob = EvDebugReadSetNumber(info, module + "_AppendJob", value);
    // The refresh interval is read only while it is still 0, so the first opening that sets it
    // keeps it.
    if (nRefreshInterval == 0)
        nRefreshInterval = EvDebugReadSetNumber(info, module + "_DEBUG_REFRESH_TIME", value)
                               ? static_cast<int32_t>(value)
                               : kRefreshIntervalDefault;
    // Called on every opening, whether or not the engine is reused.
    CJyLogger::SetShowLogLevel(EvDebugReadSetNumber(info, "ShowLogLevelInLogs", value));

    // Reuse path: the instance takes the existing engine and its index and becomes ready. It
    // returns before the level, size, mode and refresh steps below, which run only for the opening
    // that creates the engine.
    for (size_t i = 0; i < state.FileHandleList.size(); ++i) {
        if (state.FileHandleList[i]->GetLockName() != lockName)
            continue;
        instance->listIndex = static_cast<uint32_t>(i);
        instance->engine = state.FileHandleList[i];
        instance->state = EvDebugFileInstance::STATE_READY;
        return true;
    }

    if (EvDebugReadSetNumber(info, module + "_DEBUGLEVEL", value))
        instance->debugLevel = static_cast<int32_t>(static_cast<uint32_t>(value));
    CJyLogger* engine = new CJyLogger;
    // For example, module "agent", job 42 and append set give "agent_Job42". A job id of 0 or
    // below, or no append, gives "agent".
    const std::string fileName = jobId > 0 && appendJob ? FXString::Format("%s_Job%lld", module.c_str(), jobId) : module;
    // Set-up failures are the engine's to report when it writes.
    engine->Initialize(fileName, directory, instance->debugLevel, lineFlag, false);
    engine->SetDebugLevel(kEngineLevelAll);
    // The registry value is used as read; without one, the size is 5.
    engine->SetLogFileSize(EvDebugReadSetNumber(info, module + "_MAXLOGFILESIZE", value) ? value
                                                                                         : kDefaultLogFileSizeMB);
    engine->SetDefaultLogFileSize(kDefaultLogFileSizeMB);
    engine->SetMaxVersions(EvDebugReadSetNumber(info, module + "_MAXLOGFILEBACKUPS", value) ? static_cast<int>(value)
                                                                                           : kDefaultMaxVersions);
    // Days become seconds: 3 gives 259200. Without a value, the retention is 0.
    engine->SetRetainLogsTill(EvDebugReadSetNumber(info, module + "_RetainLogsInDays", value)
                                  ? static_cast<int>(value) * kSecondsPerDay
                                  : 0);
    engine->SetDefaultMaxVersions(kDefaultMaxVersions);

    // The mode stays 0 when sPermissions is empty, and that 0 is what the closing line logs. For
    // example, "640" gives 0640, logged by "%lo" as 640.
    unsigned long mode = 0;
    const std::string permissions = ReadString(info, "Base", "sPermissions");
    if (!permissions.empty()) {
        mode = PermissionMode(permissions);
        CJyLogger::SetLogFilePermissions(static_cast<unsigned>(mode));
    }
    // The gid stays -1 when no group is configured, the name is unknown or the lookup fails. One
    // case is a group entry that does not fit the 1024-byte buffer, for which getgrnam_r reports
    // ERANGE.
    long gid = -1;
    const std::string group = ReadString(info, "Base", "sOrvantaGroup");
    if (!group.empty()) {
        struct group entry;
        struct group* found = nullptr;
        char buffer[1024];
        if (getgrnam_r(group.c_str(), &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr) {
            gid = static_cast<long>(found->gr_gid);
            CJyLogger::SetLogFileGroup(static_cast<unsigned>(found->gr_gid));
        }
    }

    // Runs before the header is set, because SetPlatformInformation takes c_processName and
    // c_processId.
    FillProcessInformation();
    const std::string addressText = HeaderAddressText(hostName);
    engine->SetPlatformInformation(hostName, hostName, clientName, sNSHostName(), sNSClientName(), "Unix", addressText,
                                   GetProductVersion(), focus != nullptr ? focus : "", c_processName,
                                   c_processId);
    engine->SetSyslogCallback(EvDebugSysLogCB);

    // The push and the index are done under the list lock held since the recheck, so the index is
    // the new engine's position.
    state.FileHandleList.push_back(engine);
    instance->listIndex = static_cast<uint32_t>(state.FileHandleList.size() - 1);
    instance->engine = engine;
    instance->state = EvDebugFileInstance::STATE_READY;

    ConfigureJyUtils();

    // Only 1 or 2 change the engine's mode; any other value leaves the mode the engine had. The
    // name test ignores case, so "KWD" also gets 1.
    if (EvDebugReadSetNumber(info, module + "_LoggingMode", value) && (value == 1 || value == 2)) {
        // The local communications service never logs asynchronously outside its own process.
        if (value == 2 && strcasecmp(name, "kwd") == 0)
            value = 1;
        Debug("EvDebug", "[%s] LoggingMode - [%u]", module.c_str(), static_cast<unsigned>(value));
        CJyLogger::modeOfLogging loggingMode = static_cast<CJyLogger::modeOfLogging>(value);
        engine->SetLoggingMode(loggingMode);
    }

    // These run with the instance already ready, so their own log lines go through the new engine.
    debugWait(module.c_str());
    refreshLoggingSwitch();
    refreshDebugLevel(nullptr);
    if (fdsetSize != 0)
        Debug("EvDebug", "max fdset for app [%s] set to [%d]", module.c_str(), static_cast<int>(fdsetSize));
    DebugLvl(kInitializeFunction, 7,
             "Log file Access permissions mask set to:[%lo] Log file group owner set to:[%s][gid:%ld]", mode,
             group.c_str(), gid);
    DebugLvl(kInitializeFunction, 2, "FastLoopBack is %s.", fastLoopBack ? "enabled" : "disabled");
    return true;
}
