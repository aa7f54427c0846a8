#pragma once
// The firewall tunnel client. This early form holds the values the tunnel daemon publishes for
// its clients and the keep-alive interval.

class KwFwClient {
public:
    // Ports of the tunnel daemon from the instance's "~Runtime" key; -1 when unreadable. Clients
    // connect to the client ports; the tunnel ports are the daemon's own.
    static int getTunnelPort4();
    static int getTunnelPort6();
    static int getClientPort4();
    static int getClientPort6();

    // KwFwUtils::getKeepAliveInterval().
    static int getKeepAliveInterval();
};

// KwFwUtils::getKeepAliveInterval().
int kwfw_get_keepalive_interval();
