// The process-wide firewall configuration: re-reading it when a file changes, guarding readers
// against its replacement, standalone mode, and the questions the client asks of it.
#include "firewall/KwFwConfigState.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>

#include "base/KwMonitor.h"
#include "base/KWPI_Focus.h"
#include "config/KWPlatformInfo.h"
#include "firewall/KwFwClient.h"
#include "firewall/KwFwError.h"
#include "firewall/KwFwRegistry.h"
#include "firewall/KwFwUtils.h"
#include "foundation/KwEntryGuard.h"
#include "foundation/KwException.h"

// Holds the process-wide firewall configuration in cfg, reloads it when the config files get
// newer, and answers client queries from it. Readers either hold the KwSafeFlags monitor for a
// short check or take a use reference with KwSafeFlagsInc for a longer walk. A reload first waits
// until the use count drops to zero, so cfg is only freed and replaced when no walker is using it.
// checkCfg runs before each query: it compares file times with cfg_time and calls readCfg only
// when a file is newer. Standalone mode skips that check, so the configuration loaded from the
// named files stays in place.
kwfw_config* cfg = nullptr;
int32_t cfg_time = 0;
// Each call returns the same string, allocated on the heap and never deleted, so it is still
// usable while static objects are being destroyed.
std::string& config_dir()
{
    static std::string* dir = new std::string();
    return *dir;
}

std::string& ns_cname()
{
    static std::string* name = new std::string();
    return *name;
}

bool have_fallback_routes = false;
// Starts out null; kwfw_cfg_use_cnt creates it on first use and then always returns that same
// object.
KwSafeFlags* cfg_use_cnt = nullptr;

void (*KwFwConfigSeam::duringWalk)() = nullptr;

bool KwFwClient::standalone_mode = false;
int KwFwClient::standalone_port4 = -1;
int KwFwClient::standalone_port6 = -1;

KwSafeFlags& kwfw_cfg_use_cnt()
{
    // Reuses a counter that is already installed in cfg_use_cnt; the function-local static means
    // this choice is made once, on the first call.
    static KwSafeFlags* const made = cfg_use_cnt != nullptr ? cfg_use_cnt : (cfg_use_cnt = new KwSafeFlags());
    return *made;
}

namespace {

const char kTimedOut[] = "Timed out trying to get exclusive lock on config data.";

int64_t Now()
{
    return static_cast<int64_t>(time(nullptr));
}

bool Named(const char* file)
{
    return file != nullptr && *file != '\0';
}

// The modification time of dir/name in whole seconds; 0 when it cannot be examined.
int32_t ModificationTime(const std::string& dir, const char* name)
{
    struct stat info;
    // A missing file counts as time 0, so it never counts as the newest file.
    if (stat((dir + "/" + name).c_str(), &info) != 0)
        return 0;
    return static_cast<int32_t>(info.st_mtime);
}

// Returns once no operation holds a use reference, the monitor held; throws at the deadline.
void waitForExclLock(int64_t deadline)
{
    KwSafeFlags& uses = kwfw_cfg_use_cnt();
    KwMonitorHold hold(&uses);
    for (;;) {
        if (uses.flags == 0)
            return;
        const int64_t now = Now();
        if (now >= deadline)
            throw KwFwError(-1, kTimedOut);
        // A distant deadline waits in slices that fit an unsigned long of 32 bits.
        const int64_t seconds = deadline - now < 86400 ? deadline - now : 86400;
        hold.wait(static_cast<unsigned long>(seconds) * 1000UL);
    }
}

// Reads a configuration (the instance's files when none is named, else the named ones merged
// in the order install, config, local) and installs it as cfg. False when nothing could be read:
// cfg stays, or becomes the default configuration when there was none.
bool readCfg(int64_t deadline, const char* installFile, const char* configFile, const char* localFile)
{
    // Passing no file names at all selects the instance's own configuration; passing even one name
    // switches to merging files.
    const bool noneNamed = installFile == nullptr && configFile == nullptr && localFile == nullptr;
    if (noneNamed)
        kwfw_log_msg(0, 0, 0, "", "%s(): Reading FW configuration ...", "readCfg");
    else
        kwfw_log_msg(0, 0, 0, "", "%s(): Reading FW config files %s, %s and %s ...", "readCfg",
                     installFile ? installFile : "NULL", configFile ? configFile : "NULL",
                     localFile ? localFile : "NULL");

    KwSafeFlags& uses = kwfw_cfg_use_cnt();
    KwMonitorHold hold(&uses);
    // Waits until every use reference is released, because cfg is about to be freed.
    waitForExclLock(deadline);

    kwfw_config* fresh = nullptr;
    if (noneNamed) {
        fresh = kwfw_read_config();
    } else {
        kwfw_config* install = Named(installFile) ? kwfw_read_config_file(installFile) : nullptr;
        kwfw_config* config = Named(configFile) ? kwfw_read_config_file(configFile) : nullptr;
        kwfw_config* local = Named(localFile) ? kwfw_read_config_file(localFile) : nullptr;
        // Builds install merged with config first, then merges local into that result; any file
        // that is not named contributes null.
        fresh = kwfw_merge_configs(kwfw_merge_configs(install, config), local);
    }
    // Keeps the old configuration when nothing could be read, so a broken reload does not clear a
    // working setup.
    if (fresh == nullptr) {
        if (cfg == nullptr)
            cfg = kwfw_get_default_config();
        return false;
    }
    kwfw_free_config(cfg);
    cfg = fresh;

    // Fallback routes count as present if the fallback tunnel port list is non-empty or if any
    // route has its fallback flag set. The loop stops at the first match.
    bool fallback = !kwlist_empty(&cfg->fallback_tunnel_ports);
    for (kwlist_head* link = cfg->routes.next; !fallback && link != &cfg->routes; link = link->next)
        fallback = kwlist_entry(link, kwfw_route, link)->fallback != 0;
    have_fallback_routes = fallback;

    const char* focus = KWPI_Focus::getFocus();
    // The client name is refreshed only when a focus is set; the 256-byte buffer limits its
    // length.
    if (focus != nullptr && *focus != '\0') {
        char name[256] = "";
        if (KWPlatformInfo().findVarIzuzodClientName(name, sizeof name) == 1)
            ns_cname() = name;
    }
    return true;
}

// Whether config routes connections to peer through the tunnel daemon. The caller holds a use
// reference.
bool RoutedThroughTunnel(const kwfw_config* config, const char* peer)
{
    if (config == nullptr)
        return false;
    for (const kwlist_head* link = config->routes.next; link != &config->routes; link = link->next) {
        const kwfw_route* route = kwlist_entry(const_cast<kwlist_head*>(link), kwfw_route, link);
        // Routes of type DIP and routes with no remote client never send traffic through the
        // tunnel.
        if (route->type == KWFW_ROUTE_DIP || route->remote_client == nullptr)
            continue;
        // A remote client of "*" matches every peer. Other names are compared without regard to
        // case, and a null peer is compared as an empty string.
        if (strcmp(route->remote_client, "*") == 0 || strcasecmp(route->remote_client, peer ? peer : "") == 0)
            return true;
    }
    return false;
}

// Logs a caught failure as "<function>(): <text>" and hands it back as an error value.
KwFwError LogFailure(const char* function, const KwFwError& error)
{
    kwfw_log_msg(0, 0, 1, "", "%s(): %s", function, error.text.c_str());
    return error;
}

// The answer of check over cfg, read under the monitor so that no reload frees it meanwhile.
template <typename Check> bool UnderMonitor(Check check)
{
    KwSafeFlags& uses = kwfw_cfg_use_cnt();
    KwMonitorHold hold(&uses);
    // Returns false when no configuration has been loaded yet.
    return cfg != nullptr && check(*cfg);
}

} // namespace

void KwFwClient::checkCfg(int64_t deadline)
{
    try {
        KwSafeFlags& uses = kwfw_cfg_use_cnt();
        // Sets the log mask on every call, before the standalone check, so debug logging follows
        // the flag even in standalone mode.
        kwfw_log_mask = KwFwUtils::getDebugFlag() ? 0x7fffffff : 0;
        if (standalone_mode)
            return;
        KwMonitorHold hold(&uses);
        // The directory is looked up only once; after that the cached copy is used for every
        // check.
        if (config_dir().empty()) {
            const char* dir = kwfw_get_config_dir();
            if (dir == nullptr || *dir == '\0')
                throw KwFwError(-1, "Failed to retrieve Orvanta Config directory.");
            waitForExclLock(deadline);
            config_dir() = dir;
        }
        int32_t newest = 0;
        for (;;) {
            newest = 0;
            // Takes the newest of the three file times. If all three files are missing, newest is
            // 0, which cfg_time (at least 0) already covers, so nothing is reloaded.
            for (const char* name : {"FwConfig.txt", "FwConfigLocal.txt", "FwConfigInstall.txt"}) {
                const int32_t modified = ModificationTime(config_dir(), name);
                if (modified > newest)
                    newest = modified;
            }
            if (cfg_time >= newest)
                return;
            // The reload starts only when no reader holds a reference. Otherwise it waits and then
            // re-reads the times, because a file may have changed during the wait.
            if (uses.flags == 0)
                break;
            waitForExclLock(deadline);
        }
        if (readCfg(deadline, nullptr, nullptr, nullptr))
            cfg_time = newest;
    } catch (const KwFwError& error) {
        LogFailure("KwFwClient::checkCfg", error);
    } catch (const KwException& exception) {
        LogFailure("KwFwClient::checkCfg", KwFwError(exception));
    }
}

KwFwError KwFwClient::setStandaloneMode90(bool on, int port4, int port6, const char* installFile,
                                          const char* configFile, const char* localFile)
{
    // The flag is set before the read, so checkCfg stops reloading the instance files even if the
    // read below fails.
    standalone_mode = on;
    // Turning the mode off leaves the stored ports unchanged.
    if (!on)
        return KwFwError();
    try {
        // A false result, meaning nothing could be read, is not reported. Only an exception skips
        // the port update below.
        readCfg(Now() + 10, installFile, configFile, localFile);
    } catch (const KwFwError& error) {
        return LogFailure("KwFwClient::setStandaloneMode90", error);
    } catch (const KwException& exception) {
        return LogFailure("KwFwClient::setStandaloneMode90", KwFwError(exception));
    }
    standalone_port4 = port4;
    standalone_port6 = port6;
    return KwFwError();
}

bool KwFwClient::isFirewalled(const char* peerClient, const char* /*secondName*/, KwFwError* error)
{
    if (error != nullptr)
        *error = KwFwError();
    try {
        checkCfg(Now() + 10);
        // Holds a use reference while walking the routes, so a concurrent reload waits instead of
        // freeing cfg during the walk.
        KwSafeFlagsInc reference(kwfw_cfg_use_cnt());
        // A hook for tests, called while the reference is held, to simulate a reload arriving
        // during the walk.
        if (KwFwConfigSeam::duringWalk != nullptr)
            KwFwConfigSeam::duringWalk();
        return RoutedThroughTunnel(cfg, peerClient);
    } catch (const KwFwError& failure) {
        KwFwError logged = LogFailure("KwFwClient::isFirewalled", failure);
        if (error != nullptr)
            *error = logged;
    } catch (const KwException& exception) {
        KwFwError logged = LogFailure("KwFwClient::isFirewalled", KwFwError(exception));
        if (error != nullptr)
            *error = logged;
    }
    // Reached only after a failure, which is reported through error when one was passed.
    return false;
}

bool KwFwClient::isVPNConfigured()
{
    static const char kFunction[] = "KwFwClient::isVPNConfigured";
    try {
        checkCfg(Now() + 120);
        // Reports true only when the VPN route list is non-empty.
        const bool configured = UnderMonitor([](const kwfw_config& config) { return !kwlist_empty(&config.vpn_routes); });
        kwfw_log_msg(0, 0, 0, "", "%s(): VPN is currently %sconfigured", kFunction, configured ? "" : "NOT ");
        return configured;
    } catch (const KwFwError& error) {
        LogFailure(kFunction, error);
    } catch (const KwException& exception) {
        LogFailure(kFunction, KwFwError(exception));
    }
    return false;
}

bool KwFwClient::isUserProxyConfigured()
{
    static const char kFunction[] = "KwFwClient::isUserProxyConfigured";
    try {
        checkCfg(Now() + 120);
        const bool configured = UnderMonitor([](const kwfw_config& config) {
            // Only a proxy host that equals this literal marker (case-insensitively) counts as a
            // user-specific proxy.
            return config.http_proxy_host != nullptr && strcasecmp(config.http_proxy_host, "@@HTTP_PROXY_USER@@") == 0;
        });
        kwfw_log_msg(0, 0, 0, "", "%s(): User specific http proxy is currently %sconfigured", kFunction,
                     configured ? "" : "NOT ");
        return configured;
    } catch (const KwFwError& error) {
        LogFailure(kFunction, error);
    } catch (const KwException& exception) {
        LogFailure(kFunction, KwFwError(exception));
    }
    return false;
}

bool KwFwClient::getBindOpenPortsOnly()
{
    // The utility setting takes priority; the configuration is checked only when that setting is
    // off.
    if (KwFwUtils::getBindOpenPortsOnly())
        return true;
    try {
        checkCfg(Now() + 5);
        return UnderMonitor(
            [](const kwfw_config& config) { return static_cast<int8_t>(config.bind_open_ports_only) > 0; });
    } catch (const KwException& exception) {
        LogFailure("KwFwClient::getBindOpenPortsOnly", KwFwError(exception));
    }
    return false;
}

bool KwFwClient::isProxy()
{
    try {
        checkCfg(Now() + 10);
        return UnderMonitor([](const kwfw_config& config) { return config.proxy != 0; });
    } catch (const KwException& exception) {
        LogFailure("KwFwClient::isProxy", KwFwError(exception));
    }
    return false;
}

namespace {

// KwFwUtils::isLocal(host) with its failure logged under function and put into error.
bool IsLocalLogged(const char* function, const char* host, KwFwError* error)
{
    try {
        return KwFwUtils::isLocal(host);
    } catch (const KwFwError& failure) {
        KwFwError logged = LogFailure(function, failure);
        if (error != nullptr)
            *error = logged;
    } catch (const KwException& exception) {
        KwFwError logged = LogFailure(function, KwFwError(exception));
        if (error != nullptr)
            *error = logged;
    }
    return false;
}

} // namespace

bool KwFwClient::isLocal(const char* host, KwFwError* error)
{
    return IsLocalLogged("KwFwClient::isLocal", host, error);
}

bool KwFwClient::isLocalVM(const char* clientName, KwFwError* error)
{
    std::string host;
    // Returns false without setting error when there is no client name, when the lookup does not
    // return 1, or when the host is empty.
    if (clientName == nullptr || KWPlatformInfo().getClientHostName(clientName, host) != 1 || host.empty())
        return false;
    return IsLocalLogged("KwFwClient::isLocalVM", host.c_str(), error);
}

std::string KwFwClient::getBaseDir()
{
    const char* dir = kwfw_get_base_dir();
    // Returns an empty string instead of failing when no directory is known.
    return dir != nullptr ? dir : "";
}

std::string KwFwClient::getConfigDir()
{
    const char* dir = kwfw_get_config_dir();
    return dir != nullptr ? dir : "";
}

// A C entry point that returns 1 when the peer goes through the tunnel, 0 when it does not, and -1
// when the focus cannot be set or the guard reports a failure. Any error text is written into
// errorText.
int IsFirewalled(const char* peerClient, const char* secondName, const char* focus, char* errorText, int size)
{
    const auto copyText = [errorText, size](const std::string& text) {
        if (errorText == nullptr || size < 1)
            return;
        // Truncates the text to fit the buffer: with size 8, a 20-character message becomes 7
        // characters plus the terminating NUL.
        const size_t room = static_cast<size_t>(size - 1);
        const size_t length = text.size() < room ? text.size() : room;
        memcpy(errorText, text.data(), length);
        errorText[length] = '\0';
    };
    const auto failed = [errorText, size](const char* description) {
        if (errorText != nullptr && size >= 1)
            snprintf(errorText, static_cast<size_t>(size), "%s", description);
        return -1;
    };
    return KwGuardEntry("IsFirewalled", failed, [&]() -> int {
        try {
            // The focus has to be set before the query, because readCfg uses it to decide whether
            // to load the client name.
            KWPI_Focus::setFocus(focus);
        } catch (const KwException& exception) {
            const std::string text = exception.message ? exception.message : "";
            kwfw_log_msg(0, 0, 1, "", "%s", text.c_str());
            copyText(text);
            return -1;
        }
        KwFwError error;
        const bool firewalled = KwFwClient::isFirewalled(peerClient, secondName, &error);
        // Even when an error occurred, the result is still 1 or 0, with the error only copied into
        // the text buffer.
        if (!error.text.empty())
            copyText(error.text);
        return firewalled ? 1 : 0;
    }, KwFwEntryLog());
}

int kwfw_is_firewalled(const char* peerClient, const char* secondName)
{
    return KwGuardEntry("kwfw_is_firewalled", 0, [&]() -> int {
        KwFwError error;
        const bool firewalled = KwFwClient::isFirewalled(peerClient, secondName, &error);
        // Reports 1 only for a clean positive result; any error counts as not firewalled.
        return firewalled && error.text.empty() ? 1 : 0;
    }, KwFwEntryLog());
}

int kwfw_is_firewalled2(const char* peerClient, const char* installFile, const char* configFile,
                        const char* localFile)
{
    return KwGuardEntry("kwfw_is_firewalled2", 0, [&]() -> int {
        // Returns 0 unless a peer is named and at least one config file is named.
        if (!Named(peerClient) || (!Named(installFile) && !Named(configFile) && !Named(localFile)))
            return 0;
        try {
            // Reads the named files on every call and replaces the shared cfg. cfg_time is left
            // unchanged, so the next checkCfg may reload the instance files.
            if (!readCfg(Now() + 10, installFile, configFile, localFile))
                return 0;
            KwSafeFlagsInc reference(kwfw_cfg_use_cnt());
            return RoutedThroughTunnel(cfg, peerClient) ? 1 : 0;
        } catch (const KwFwError& error) {
            LogFailure("kwfw_is_firewalled2", error);
        } catch (const KwException& exception) {
            LogFailure("kwfw_is_firewalled2", KwFwError(exception));
        }
        return 0;
    }, KwFwEntryLog());
}

kwfw_error_rec kwfw_set_standalone_mode90(int on, int port4, int port6, const char* installFile,
                                          const char* configFile, const char* localFile)
{
    return KwGuardEntry("kwfw_set_standalone_mode90", &kwfw_entry_error, [&]() -> kwfw_error_rec {
        const KwFwError error = KwFwClient::setStandaloneMode90(on != 0, port4, port6, installFile, configFile,
                                                                localFile);
        kwfw_error_rec record;
        record.code = error.code;
        // The text is a heap copy made by strdup, or null when there is no error text.
        record.text = error.text.empty() ? nullptr : strdup(error.text.c_str());
        return record;
    }, KwFwEntryLog());
}

kwfw_error_rec kwfw_entry_error(const char* description) noexcept
{
    // The guard's failure record always has code -1, with a strdup copy of the description if one
    // was given.
    return kwfw_error_rec{-1, description != nullptr ? strdup(description) : nullptr};
}

void kwfw_reset_config_state_for_test()
{
    KwSafeFlags& uses = kwfw_cfg_use_cnt();
    // Clears everything under the monitor so that no concurrent query sees a half-reset state;
    // every global goes back to its initial value.
    KwMonitorHold hold(&uses);
    kwfw_free_config(cfg);
    cfg = nullptr;
    cfg_time = 0;
    config_dir().clear();
    ns_cname().clear();
    have_fallback_routes = false;
    KwFwClient::standalone_mode = false;
    KwFwClient::standalone_port4 = -1;
    KwFwClient::standalone_port6 = -1;
}
