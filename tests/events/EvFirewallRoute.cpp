// The event sender's connections go through the firewall client, as in the product, where the
// firewall layer installs its route when the library loads. A static link only loads what the
// program names, so the test program installs it itself before any test runs.
#include "firewall/KwFwClient.h"

namespace ev_firewall_route {

const bool g_routeInstalled = (KwFwInstallEventConnect(), true);

}  // namespace ev_firewall_route
