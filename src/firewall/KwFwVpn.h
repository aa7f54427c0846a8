#pragma once
// The walk of the [vpnclient] rules that both the VPN check and the VPN connection make.
#include "firewall/KwFwConfig.h"
#include "net/JyIPAddr.h"

// The first [vpnclient] rule of the configuration in force (cfg) that matches host, in file
// order: a resolvable rule when host resolves to an address of family, a pattern rule when its
// pattern matches. Writes "<function>(): Matched ..." for the rule found, or "<function>(): Didn't
// match a single rule" when a configuration is in force and none matched. Null without a
// configuration or a match. The caller holds a use reference on cfg for as long as it uses the
// rule.
const kwfw_vpnroute* kwfw_match_vpn_rule(const char* function, const char* host, CJyIPAddr::IP_FAMILY family);
