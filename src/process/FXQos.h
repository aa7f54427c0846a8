#pragma once
// Priority marking of connected sockets: the IP packets of a socket that leaves this machine get
// the Differentiated Services code point that the instance configures ("qosDscp" of section
// "Session", 0 to 63; 0 or missing means no marking). Sockets that stay on this machine
// (UNIX-domain sockets, loopback peers, peers at one of this machine's own addresses) are never
// marked. Marking never fails a connection: every failure is logged and reported as false, and
// the socket stays usable without a mark. All members are static and may be called on any thread.
#include <sys/socket.h>

#include "net/JySocket.h"

class FXQos {
public:
    // Highest code point the six DSCP bits can carry.
    static const unsigned int MAX_DSCP = 63;

    // Sets the IPv4 type-of-service byte of the connected socket to dscp << 2. False (and the
    // socket untouched) for a code point above MAX_DSCP (logged as an error), for a socket whose
    // peer is on this machine, and when the system refuses the option (logged as an error, for
    // instance on an IPv6 socket). address and flowId are accepted and left untouched.
    static bool addSocketToQos(CJySocket& socket, sockaddr* address, unsigned int dscp, unsigned long& flowId);
    // Marks with the configured code point, read from the focused instance on every call; false
    // without touching the socket when none is configured (missing or 0).
    static bool addSocketToQos(CJySocket& socket);
    // The same two forms for a bare connected descriptor, which stays open.
    static bool addSocketToQos(int fd);
    static bool addSocketToQos(int fd, sockaddr* address, unsigned int dscp, unsigned long& flowId);

    // Nothing is kept per socket, so taking a socket out of marking changes nothing: always true.
    static bool removeSocketFromQos(CJySocket& socket);
    static bool removeSocketFromQos(int fd);
    static bool removeSocketFromQos(int fd, unsigned long flowId);

    // True when the socket's peer is on this machine: a UNIX-domain peer, 127.0.0.1 or ::1, or an
    // address a new socket of its family can bind to (found with a bind, which is undone at once).
    // When the peer cannot be read, the cleared address is tested in its place.
    static bool isSocketLocal(const CJySocket& socket);
};
