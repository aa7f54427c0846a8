#include "firewall/KwFwUtils.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firewall/KwFwClient.h"
#include "firewall/KwFwRegistry.h"

namespace {

// A value of "~Firewall" as a number clamped to [lower, upper] when its text begins with a
// digit; otherwise the default, stored as "*<default>*" unless that text is stored already (it
// reads back as no number, so it is written once). The default is returned unclamped.
int get_reg_int(const char* name, int defaultValue, int lower, int upper)
{
    char text[1024] = "";
    const int rc = kwfw_get_reg_value("~Firewall", name, text, sizeof text);
    if (rc == 0 && text[0] >= '0' && text[0] <= '9') {
        const int value = atoi(text);
        return value < lower ? lower : value > upper ? upper : value;
    }
    char marked[32];
    snprintf(marked, sizeof marked, "*%d*", defaultValue);
    if (rc != 0 || strcmp(text, marked) != 0)
        kwfw_set_reg_value("~Firewall", name, marked);
    return defaultValue;
}

// A tunable read once per process; -1 until then.
struct CachedTunable {
    std::atomic<int> value{-1};
    int get(const char* name, int defaultValue, int lower, int upper)
    {
        int current = value.load();
        if (current < 0) {
            current = get_reg_int(name, defaultValue, lower, upper);
            value.store(current);
        }
        return current;
    }
};

CachedTunable g_bindOpenPortsOnly, g_emulateBSDBind, g_keepAlive, g_bindTimeout, g_connectTimeout,
    g_daemonInitInterval, g_resolveTimeout;

// A daemon value of "~Runtime" as a number; -1 when it cannot be read.
int DaemonValue(const char* name)
{
    char text[128] = "";
    if (kwfw_get_reg_value("~Runtime", name, text, sizeof text) != 0)
        return -1;
    return atoi(text);
}

} // namespace

bool KwFwUtils::getNoSvcPortsChecks() { return get_reg_int("nNO_SVCPORTS_CHECKS", 0, 0, 1) != 0; }
bool KwFwUtils::getDisableKWFWD() { return get_reg_int("nDISABLE_KWFWD", 0, 0, 1) != 0; }
bool KwFwUtils::getBindOpenPortsOnly() { return g_bindOpenPortsOnly.get("nBIND_OPEN_PORTS_ONLY", 0, 0, 1) != 0; }
bool KwFwUtils::getEmulateBSDBindFlag() { return g_emulateBSDBind.get("nCLNT_EMULATE_BSD_BIND", 0, 0, 1) != 0; }
int KwFwUtils::getDebugFlag() { return get_reg_int("nCLNT_DEBUG", 0, 0, 1); }
int KwFwUtils::getKeepAliveInterval() { return g_keepAlive.get("nKEEP_ALIVE", 300, 5, 3600); }
int KwFwUtils::getBindTimeout() { return g_bindTimeout.get("nCLNT_BIND_TIMEOUT", 120, 1, 3600); }
int KwFwUtils::getConnectTimeout() { return g_connectTimeout.get("nCLNT_CONNECT_TIMEOUT", 120, 1, 3600); }
int KwFwUtils::getDaemonInitInterval() { return g_daemonInitInterval.get("nCLNT_DAEMON_INIT_INTERVAL", 30, 1, 3600); }
int KwFwUtils::getKwdResolveTimeout() { return g_resolveTimeout.get("nCLNT_RESOLVE_TIMEOUT", 30, 1, 3600); }

void KwFwUtils::resetTunablesForTest()
{
    for (CachedTunable* t : {&g_bindOpenPortsOnly, &g_emulateBSDBind, &g_keepAlive, &g_bindTimeout,
                             &g_connectTimeout, &g_daemonInitInterval, &g_resolveTimeout})
        t->value.store(-1);
}

int KwFwClient::getTunnelPort4() { return DaemonValue("nKWFWD_TUNNEL_PORT4"); }
int KwFwClient::getTunnelPort6() { return DaemonValue("nKWFWD_TUNNEL_PORT6"); }
int KwFwClient::getClientPort4() { return DaemonValue("nKWFWD_CLIENT_PORT4"); }
int KwFwClient::getClientPort6() { return DaemonValue("nKWFWD_CLIENT_PORT6"); }
int KwFwClient::getKeepAliveInterval() { return KwFwUtils::getKeepAliveInterval(); }

int kwfw_get_keepalive_interval()
{
    return KwFwUtils::getKeepAliveInterval();
}
