#pragma once
// The process-wide firewall configuration and what is kept with it. The monitor of cfg_use_cnt
// guards every value here; cfg itself is replaced only while no operation holds a use reference
// (KwSafeFlagsInc on the counter) for a walk of its lists.
#include <cstdint>
#include <string>

#include "firewall/KwFwConfig.h"
#include "base/KwSafeFlags.h"

// The merged configuration in force; null until the first successful read.
extern kwfw_config* cfg;
// The newest modification time of the instance's three files at the last successful reload.
extern int32_t cfg_time;
// The instance's firewall configuration directory, fetched once. Made on first use and never
// destroyed, as is the name below: a connection may be made while the program is still being
// loaded or by a static destructor.
std::string& config_dir();
// The management server's client name, refreshed by every read while an instance focus is set.
std::string& ns_cname();
// The configuration lists fallback tunnel ports or a fallback route.
extern bool have_fallback_routes;
// The number of operations walking cfg, and the monitor of all the above. Made by the first
// configuration check (or any other use of the configuration), never freed.
extern KwSafeFlags* cfg_use_cnt;

// cfg_use_cnt, made first when it does not exist yet.
KwSafeFlags& kwfw_cfg_use_cnt();

// What a test puts in the way of the configuration's users: called by isFirewalled while it
// holds its use reference, so that a failure there can be provoked. Null in a real process.
struct KwFwConfigSeam {
    static void (*duringWalk)();
};

// Forgets the configuration and everything kept with it, and leaves standalone mode; for tests
// only, with no operation under way.
void kwfw_reset_config_state_for_test();
