#pragma once
// The answer of a host's communications daemon to a port question, taken into the asker's port.
#include <cstdint>

#include "session/CSessionPort.h"

class NNMessageBase;

// Takes portNumber as the IPv4 number and, when takeV6, portNumber_v6 as the IPv6 number, each
// only when it fits a TCP port (65535 or less) and only into ports of type 1, 3 or 4. A number
// that does not fit is not an error: the asker's check of the port's validity decides.
void KwnTakeRemotePortNumbers(CSessionPort* port, uint64_t portNumber, uint64_t portNumber_v6, bool takeV6);

// The same from a typed answer (RemotePortTypeReq or RemotePortTypeReq71, whose fields have the
// same ids); an unset number reads as 0.
void KwnTakeRemotePortNumbers(CSessionPort* port, const NNMessageBase& reply, bool takeV6);
