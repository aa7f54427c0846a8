#pragma once
// The direct connection to a peer, as the connection routing makes it when no tunnel is used.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "firewall/KwFwUtils.h"

class CJySocket;

// The seconds each of pairs address pairs gets when an attempt starting at now must end by
// deadline: an equal share, never less than 3.
int64_t kwfw_pair_budget(int64_t deadline, int64_t now, size_t pairs);

// Connects socket directly to the peer of mangledHost ("host*client*..."). When the peer is the
// management server and this machine is not, and the instance lists the server's interfaces
// ("~NexServe" "sNSINTERFACELIST"), the last interface that worked ("sNSINTERFACECACHED") is
// tried first, then every other listed one in order, each in place of the pairs' remote hosts;
// one that answers becomes the cached interface. Otherwise KwFwUtils::connect over pairs.
// connClass 2 writes the closing line into the default debug log whatever the log mask. Throws
// KwFwError: the last failure.
void _connectDirectly(CJySocket& socket, const std::string& mangledHost, const std::vector<KwFwUtils::DIP>& pairs,
                      int port4, int port6, int64_t deadline, int receiveSize, int sendSize,
                      KwFwUtils::SetupCallback setup, void* user, int connClass);
