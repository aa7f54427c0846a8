#include "base/KWPI_Focus.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/KwProductGroup.h"
#include "base/KwRegKey.h"
#include "base/KwRegKeyName.h"
#include "base/KwThreadSafeLibc.h"
#include "base/KwSync.h"
#include "config/KWPlatformInfo.h"
#include "foundation/KwEntryGuard.h"
#include "foundation/KwException.h"
#include "log/EvDebug.h"

KwFocusText KWPI_Focus::focus;
KwFocusText KWPI_Focus::clientName;
KwFocusText KWPI_Focus::pseudoClientName;
KwFocusText KWPI_Focus::remoteNexCellFocus;
char KWPI_Focus::orvantaGroup[256];
int KWPI_Focus::productType = 1;
std::atomic<int> KWPI_Focus::IsAServer{0};

namespace {

const size_t kTextSize = 256;
const char* const kProductRoot = "Orvanta";

typedef std::vector<std::pair<KWPI_Focus::FocusChangedCB, void*>> CallbackList;

KwCriticalSectionH* cb_csec = nullptr;
CallbackList* cb_list = nullptr;

// The group is published once it was found; orvantaGroupInit marks that getOrvantaGroup
// determined it; busy keeps a determination from running twice at once or from itself (it reads
// the registry, whose file locks ask for the group).
std::atomic<bool> s_groupFound{false};
std::atomic<bool> orvantaGroupInit{false};
std::atomic<bool> s_groupBusy{false};

// An environment focus that was refused is reported once, not at every construction.
std::atomic<bool> s_refusalReported{false};

// The text of the plain getFocusIfList, built on its first call.
std::mutex s_lstMutex;
char* lst_str = nullptr;

void CopyText(char* target, const std::string& text)
{
    size_t length = std::min(text.size(), kTextSize - 1);
    memcpy(target, text.data(), length);
    target[length] = '\0';
}

// The buffers of every value the focus texts took, and the lock that guards them: a leaf, under
// which nothing else is called, so that a text may change under any other lock. Never destroyed:
// threads and static destructors read the texts while the process ends.
struct TextStore {
    KwCriticalSectionH lock;
    std::set<std::string> values;
};

// The value's buffer, made when the value is new. A set's elements never move.
const char* Intern(const std::string& value)
{
    static TextStore* store = new TextStore;
    KwCriticalSectionHold hold(&store->lock);
    return store->values.insert(value).first->c_str();
}

std::string Cut(const char* text)
{
    std::string value(text);
    if (value.size() > kTextSize - 1)
        value.resize(kTextSize - 1);
    return value;
}

void Report(const char* function, const char* format, const std::string& name)
{
    EvDebug log;
    log.Error(function, format, name.c_str());
}

// Switches the process to the named group when it exists, the process runs as the real user root
// and its group id differs. A failing switch is logged.
void SwitchToGroup(const std::string& name, const char* function)
{
    gid_t group = 0;
    if (!KwGroupIdByName(name.c_str(), &group) || getuid() != 0 || getgid() == group)
        return;
    if (setgid(group) != 0) {
        int err = errno;
        EvDebug log;
        log.Error(function, "setgid(%u) for group [%s] failed: %s", static_cast<unsigned>(group), name.c_str(),
                  strerror(err));
    }
}

// The value of one variable of the focused instance's Base key; empty when missing.
std::string BaseValue(const char* instance, const char* name)
{
    KwRegKey key(true);
    key.open((std::string(kProductRoot) + "/" + instance + "/Base").c_str(), false);
    const char* value = key.getValue(name);
    return value != nullptr ? value : "";
}

// The product group named by the ORVANTA_GROUP= lines of the file pkginfo in folder. An unquoted
// value ends at the end of its line; the line end itself is not part of the name.
std::string GroupFromPackageInfo(const std::string& folder)
{
    std::string candidate;
    FILE* file = fopen((folder + "/pkginfo").c_str(), "r");
    if (file == nullptr)
        return candidate;
    static const char kPrefix[] = "ORVANTA_GROUP=";
    char line[1024];
    while (fgets(line, sizeof(line), file) != nullptr) {
        if (strncmp(line, kPrefix, sizeof(kPrefix) - 1) != 0)
            continue;
        const char* p = line + sizeof(kPrefix) - 1;
        while (*p == '"')
            ++p;
        const char* end = p;
        while (*end != '\0' && *end != '"' && *end != '\n' && *end != '\r')
            ++end;
        candidate.append(p, end);
    }
    fclose(file);
    return candidate;
}

// What loading the library runs: the group switch from ORVANTA_GROUP (with the same root check
// as joinOrvantaGroup). The prefix needs no reset here: it is empty when first used, and a reset
// at this point would drop one that a set-up of another file stored before this one ran.
void LoadTimeInit()
{
    const char* name = getenv("ORVANTA_GROUP");
    if (name != nullptr && *name != '\0')
        SwitchToGroup(name, "KWPI_Focus load-time initialization");
}

struct LoadTime {
    LoadTime() { LoadTimeInit(); }
} s_loadTime;

}  // namespace

bool KwFocusText::set(const std::string& value)
{
    const std::string text = value.substr(0, kTextSize - 1);
    if (text == get())
        return false;
    m_value.store(Intern(text), std::memory_order_release);
    return true;
}

bool KwFocusText::setIfEmpty(const std::string& value)
{
    const char* stored = Intern(value.substr(0, kTextSize - 1));
    const char* current = get();
    while (current[0] == '\0') {
        if (m_value.compare_exchange_weak(current, stored, std::memory_order_acq_rel, std::memory_order_acquire))
            return true;
    }
    return false;
}

KWPI_Focus::KWPI_Focus()
{
    static std::once_flag once;
    std::call_once(once, [] {
        cb_csec = new KwCriticalSectionH;
        cb_list = new CallbackList;
    });
    if (!focus.empty())
        return;
    const char* instance = getenv("ORVANTA_INST");
    if (instance == nullptr)
        instance = getenv("ORVANTA_VM");
    if (instance != nullptr && *instance != '\0') {
        std::string name = Cut(instance);
        // Only while the focus is still empty: a setFocus of another thread may have come first.
        if (KwIsKeyComponent(name))
            focus.setIfEmpty(name);
        else if (!s_refusalReported.exchange(true))
            Report("KWPI_Focus::KWPI_Focus()",
                   "Refusing the instance name [%s] of the environment: it is not a valid key name.", name);
    }
    determineGroup();
    const char* client = getenv("ORVANTA_CNAME");
    if (client != nullptr && *client != '\0')
        storeClientName(client, "KWPI_Focus::KWPI_Focus()");
}

KWPI_Focus::~KWPI_Focus() {}

const char* KWPI_Focus::getFocus()
{
    KWPI_Focus init;
    return focus.get();
}

void KWPI_Focus::setFocus(const char* name)
{
    KWPI_Focus init;
    if (name == nullptr || *name == '\0')
        return;
    std::string instance(name);
    std::string::size_type backslash = instance.find('\\');
    std::string cell;
    bool hasCell = backslash != std::string::npos;
    if (hasCell) {
        cell = Cut(instance.c_str() + backslash + 1);
        instance.resize(backslash);
    }
    instance = Cut(instance.c_str());
    // An empty instance name (a name that begins with the backslash) clears the focus.
    if (!instance.empty() && !KwIsKeyComponent(instance)) {
        Report("static void KWPI_Focus::setFocus(const char*)", "Refusing the instance name [%s]: it is not a valid key name.",
               instance);
        return;
    }
    // The comparison, the change and the callbacks run under the callback lock, so that two
    // threads setting the same new focus change it once and run the callbacks once.
    KwCriticalSectionHold hold(cb_csec);
    if (hasCell)
        remoteNexCellFocus.set(cell);
    if (!focus.set(instance))
        return;
    const char* now = focus.get();
    // Indexed: a callback may register a further callback, which may move the list.
    for (size_t i = 0; i < cb_list->size(); ++i) {
        std::pair<FocusChangedCB, void*> entry = (*cb_list)[i];
        if (entry.first != nullptr)
            entry.first(now, entry.second);
    }
}

const char* KWPI_Focus::getRemoteNexCellFocus()
{
    KWPI_Focus init;
    return remoteNexCellFocus.get();
}

const char* KWPI_Focus::getFocusClientName(bool mustExist)
{
    KWPI_Focus init;
    const char* name = clientName.get();
    if (mustExist && name[0] == '\0') {
        // Callers that insist on a client name cannot handle its absence: they get the empty
        // name and the log says why.
        EvDebug log;
        log.Error("getFocusClientName", "ERROR: Uninitialized client name");
    }
    return name;
}

void KWPI_Focus::setFocusClientName(const char* name)
{
    KWPI_Focus init;
    storeClientName(name, "static void KWPI_Focus::setFocusClientName(const char*)");
}

void KWPI_Focus::storeClientName(const char* name, const char* function)
{
    if (name == nullptr || *name == '\0')
        return;
    std::string value = Cut(name);
    if (!KwIsKeyComponent(value)) {
        Report(function, "Refusing the client name [%s]: it is not a valid key name.", value);
        return;
    }
    clientName.set(value);
}

const char* KWPI_Focus::getFocusPseudoClientName()
{
    KWPI_Focus init;
    return pseudoClientName.get();
}

void KWPI_Focus::setFocusPseudoClientName(const char* name)
{
    KWPI_Focus init;
    if (name == nullptr || *name == '\0')
        return;
    pseudoClientName.set(name);
}

bool KWPI_Focus::setFocusClientNameFromArgs(int argc, const char* const* argv)
{
    KWPI_Focus init;
    if (argv == nullptr)
        return false;
    bool taken = false;
    for (int i = 0; i < argc; ++i) {
        if (argv[i] == nullptr || i + 1 >= argc)
            continue;
        if (strcmp(argv[i], "-cn") == 0) {
            setFocusClientName(argv[++i]);
            taken = true;
        } else if (strcmp(argv[i], "-vm") == 0) {
            setFocus(argv[++i]);
        }
    }
    return taken;
}

void KWPI_Focus::setToAnyFocusAndClientName()
{
    KWPI_Focus init;
    KWPlatformInfo info;
    if (focus.empty()) {
        std::list<std::string> names;
        if (info.getRegSubKeysFromAbsPath(kProductRoot, &names)) {
            for (const std::string& name : names) {
                if (name.compare(0, 8, "Instance") == 0) {
                    setFocus(name.c_str());
                    break;
                }
            }
        }
    }
    info.setToDefaultFocus();
    if (clientName.empty() && !focus.empty()) {
        std::list<std::string> clients;
        if (info.getClientList(clients) && !clients.empty())
            setFocusClientName(clients.front().c_str());
    }
}

std::list<std::string> KWPI_Focus::getFocusList()
{
    KWPI_Focus init;
    KwRegKey key(true);
    key.open(kProductRoot, false);
    std::list<std::string> instances;
    for (const std::string& name : key.getSubKeyNames()) {
        if (name.compare(0, 8, "Instance") == 0)
            instances.push_back(name);
    }
    instances.sort();
    return instances;
}

std::list<std::string> KWPI_Focus::getFocusIfList()
{
    KWPI_Focus init;
    std::list<std::string> names;
    const std::string instance = focus.get();
    if (instance.empty())
        return names;
    try {
        KwRegKey key(true);
        key.open((std::string(kProductRoot) + "/" + instance).c_str(), false);
        const char* value = key.getValue("sIFLIST");
        if (value == nullptr)
            return names;
        const char* p = value;
        while (*p != '\0') {
            while (*p != '\0' && isspace(static_cast<unsigned char>(*p)))
                ++p;
            const char* start = p;
            while (*p != '\0' && !isspace(static_cast<unsigned char>(*p)))
                ++p;
            if (p != start)
                names.emplace_back(start, p);
        }
    } catch (const KwException&) {
        names.clear();
    }
    return names;
}

std::string KWPI_Focus::getFocusHostName(const char* /*instance*/)
{
    KWPI_Focus init;
    std::string client = getFocusClientName(true);
    const std::string instance = focus.get();
    if (client.empty() || instance.empty())
        return "";
    try {
        KwRegKey key(true);
        key.open((std::string(kProductRoot) + "/" + instance + "/Machines/" + client).c_str(), false);
        const char* value = key.getValue("sHOSTNAME");
        return value != nullptr ? value : "";
    } catch (const KwException&) {
        return "";
    }
}

unsigned int KWPI_Focus::getFocusHostAddr()
{
    KWPI_Focus init;
    std::string host = getFocusHostName(nullptr);
    if (host.empty())
        return 0;
    KW_hostent_record record{};
    struct hostent* entry = _KW_gethostbyname_(host.c_str(), reinterpret_cast<char*>(&record), 1);
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_length != 4 || entry->h_addr_list == nullptr ||
        entry->h_addr_list[0] == nullptr)
        return 0;
    uint32_t address = 0;
    memcpy(&address, entry->h_addr_list[0], sizeof(address));
    return address;
}

int KWPI_Focus::getProductType()
{
    KWPI_Focus init;
    return productType;
}

const char* KWPI_Focus::getTempDirectoryValueName()
{
    return getProductType() == 2 ? "dTEMP" : "dORVANTATEMPDIR";
}

std::string KWPI_Focus::getTempDirectory()
{
    // Read as the instance's base settings read it: errors logged, not printed.
    KWPlatformInfo settings(0, 1);
    std::string folder;
    if (!settings.getString("Base", getTempDirectoryValueName(), &folder))
        return std::string();
    return folder;
}

// The prefix is read by every registry key handle, also while the focus itself reads the store:
// it builds no temporary, so that no construction can run inside another.
const char* KWPI_Focus::getRegRoot()
{
    return regRootPath().c_str();
}

std::string& KWPI_Focus::regRootPath()
{
    // Never destroyed, so that static destructors that open a key still find it.
    static std::string* path = new std::string();
    return *path;
}

void KWPI_Focus::setRegRoot(const char* prefix)
{
    if (prefix == nullptr)
        return;
    std::string value(prefix);
    if (!value.empty() && value.back() == '/')
        value.pop_back();
    regRootPath() = value;
}

const char* KWPI_Focus::getOrvantaGroup()
{
    KWPI_Focus init;
    if (!s_groupFound.load(std::memory_order_acquire) && !orvantaGroupInit.load(std::memory_order_acquire)) {
        if (determineGroup())
            orvantaGroupInit.store(true, std::memory_order_release);
    }
    return s_groupFound.load(std::memory_order_acquire) ? orvantaGroup : "";
}

void KWPI_Focus::joinOrvantaGroup()
{
    KWPI_Focus init;
    determineGroup();
}

bool KWPI_Focus::determineGroup()
{
    if (s_groupFound.load(std::memory_order_acquire) || s_groupBusy.exchange(true))
        return false;
    std::string candidate;
    const char* fromEnvironment = getenv("ORVANTA_GROUP");
    if (fromEnvironment != nullptr)
        candidate = fromEnvironment;
    const std::string instance = focus.get();
    if (candidate.empty() && !instance.empty()) {
        try {
            candidate = BaseValue(instance.c_str(), "sOrvantaGroup");
            if (candidate.empty()) {
                std::string home = BaseValue(instance.c_str(), "dBASEHOME");
                if (!home.empty())
                    candidate = GroupFromPackageInfo(home);
            }
        } catch (const KwException&) {
            candidate.clear();
        }
    }
    if (!candidate.empty()) {
        SwitchToGroup(candidate, "static void KWPI_Focus::joinOrvantaGroup()");
        CopyText(orvantaGroup, candidate);
        // Published after the name, so that readers of the flag see the name whole.
        s_groupFound.store(true, std::memory_order_release);
    }
    s_groupBusy.store(false);
    return true;
}

void KWPI_Focus::addFocusChangedCB(FocusChangedCB callback, void* data)
{
    KWPI_Focus init;
    KwCriticalSectionHold hold(cb_csec);
    cb_list->emplace_back(callback, data);
}

void KWPI_Focus::delFocusChangedCB(FocusChangedCB callback, void* data)
{
    KWPI_Focus init;
    KwCriticalSectionHold hold(cb_csec);
    for (auto it = cb_list->begin(); it != cb_list->end(); ++it) {
        if (it->first == callback && it->second == data) {
            cb_list->erase(it);
            return;
        }
    }
}

void KWPI_Focus::doCrashThisProcess(bool /*flag*/, const char* /*message*/)
{
    KWPI_Focus init;
}

void KWPI_Focus::resetForTest()
{
    KWPI_Focus init;
    for (KwFocusText* text : {&focus, &clientName, &pseudoClientName, &remoteNexCellFocus})
        text->set("");
    orvantaGroup[0] = '\0';
    productType = 1;
    IsAServer = 0;
    regRootPath().clear();
    s_groupFound.store(false);
    orvantaGroupInit.store(false);
    s_groupBusy.store(false);
    s_refusalReported.store(false);
    {
        std::lock_guard<std::mutex> guard(s_lstMutex);
        free(lst_str);
        lst_str = nullptr;
    }
    KwCriticalSectionHold hold(cb_csec);
    cb_list->clear();
}

void KWPI_Focus::runLoadTimeInitForTest()
{
    LoadTimeInit();
}

const char* getFocus()
{
    return KwGuardEntry("getFocus", "", [&]() -> const char* {
        return KWPI_Focus::getFocus();
    });
}

const char* getRemoteNexCellFocus()
{
    return KwGuardEntry("getRemoteNexCellFocus", "", [&]() -> const char* {
        return KWPI_Focus::getRemoteNexCellFocus();
    });
}

int getProductType()
{
    return KwGuardEntry("getProductType", 0, [&]() -> int {
        return KWPI_Focus::getProductType();
    });
}

const char* getFocusIfList()
{
    return KwGuardEntry("getFocusIfList", "", [&]() -> const char* {
        std::lock_guard<std::mutex> guard(s_lstMutex);
        if (lst_str != nullptr)
            return lst_str;
        std::list<std::string> names = KWPI_Focus::getFocusIfList();
        size_t size = 1;
        for (const std::string& name : names)
            size += name.size() + 1;
        char* text = static_cast<char*>(malloc(size));
        if (text == nullptr)
            return "";
        text[0] = '\0';
        for (const std::string& name : names) {
            if (text[0] != '\0')
                strcat(text, " ");
            strcat(text, name.c_str());
        }
        lst_str = text;
        return lst_str;
    });
}

unsigned int getFocusHostAddr()
{
    return KwGuardEntry("getFocusHostAddr", 0u, [&]() -> unsigned int {
        return KWPI_Focus::getFocusHostAddr();
    });
}

namespace {

void CopyOut(char* buf, int len, const std::string& text)
{
    if (buf == nullptr || len < 1)
        return;
    strncpy(buf, text.c_str(), static_cast<size_t>(len));
    buf[len - 1] = '\0';
}

// The caller's buffer as a failure leaves it: empty, so that nothing it held before passes for
// the name.
KwEntryEmptyText EmptiedOnFailure(char* buf, int len)
{
    return KwEntryEmptyText{buf, len > 0 ? static_cast<size_t>(len) : 0};
}

}  // namespace

void getFocusHostName(char* buf, int len)
{
    KwGuardEntry("getFocusHostName", EmptiedOnFailure(buf, len), [&] {
        CopyOut(buf, len, KWPI_Focus::getFocusHostName(nullptr));
        return buf;
    });
}

void getFocusClientName(char* buf, int len)
{
    KwGuardEntry("getFocusClientName", EmptiedOnFailure(buf, len), [&] {
        CopyOut(buf, len, KWPI_Focus::getFocusClientName(true));
        return buf;
    });
}

void markAsService()
{
    KwGuardVoidEntry("markAsService", [&] {
        KWPI_Focus init;
        KWPI_Focus::IsAServer = 1;
    });
}

int isOrvantaGroupConfigured()
{
    return KwGuardEntry("isOrvantaGroupConfigured", 0, [&]() -> int {
        const std::string folder = KWPI_Focus::getTempDirectory();
        if (folder.empty())
            return 0;
        return access((folder + "/use_orvanta_group").c_str(), F_OK) == 0 ? 1 : 0;
    });
}
