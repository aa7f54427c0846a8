#pragma once
// The instance's list of listening ports ("~Runtime" "sSvcListenPorts": blank-separated tokens
// "<port>@<pid>"), which the tunnel daemon reads to learn where the instance's services listen,
// and the HTTP proxy of the firewall configuration.
#include <cstdint>

#include "firewall/KwFwConfig.h"

// One token of the list as kwfw_svcports_get returns it.
struct kwfw_svcport {
    kwlist_head link;
    int64_t pid;
    int32_t port;
};

// Replaces every token of port (whatever its process) by "<port>@<pid>" at the end of the list,
// under the firewall files lock. 0, or -1 when the value could not be written (logged).
int kwfw_svcports_add(int port, int64_t pid);

// Removes the tokens of pid for port (0: every port of pid), under the firewall files lock.
// Tokens that do not parse stay. 0, or -1 when the value could not be written (logged).
int kwfw_svcports_del(int port, int64_t pid);

// Makes head an empty list and appends one kwfw_svcport per token that parses, in text order
// (read without the lock; a missing value is an empty list). Always 0. Free with
// kwfw_svcports_free.
int kwfw_svcports_get(kwlist_head* head);

// Unlinks and frees every node of head and leaves it empty; null does nothing.
void kwfw_svcports_free(kwlist_head* head);

// The HTTP proxy of config (null: the instance's configuration, else the built-in defaults),
// whatever the URL: the host into host (cut to hostSize - 1 characters, always terminated) and
// the port into *port. Without a proxy the host is empty, the port 0 and errorText (cut to
// errorSize - 1 characters) says "Proxy is not set according to the firewall configuration"; a
// null host buffer or port output gives "Invalid proxy/port". Always 0; config stays the
// caller's.
int kwfw_get_proxy_for_url(const char* url, char* host, int hostSize, int* port, char* errorText, int errorSize,
                           kwfw_config* config);
