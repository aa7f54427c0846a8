/*
 * Copies port numbers from a daemon's answer into a CSessionPort. Only values that fit a TCP port
 * are taken, and only for TCP-kind port types. The typed overload reads the numbers as signed
 * 64-bit fields and hands them to the numeric overload.
 */
#include "session/KwnRemotePort.h"

#include "messages/NNMessageBase.h"
#include "msggen/NNSessionFields.h"

namespace {

constexpr uint64_t kMaxTcpPort = 65535;

bool TakesNumbers(CSessionPort::SessType_e type)
{
    return type == CSessionPort::SESS_TCP || type == CSessionPort::SESS_ZELK || type == CSessionPort::SESS_TCP2;
}

}  // namespace

void KwnTakeRemotePortNumbers(CSessionPort* port, uint64_t portNumber, uint64_t portNumber_v6, bool takeV6)
{
    if (port == nullptr || !TakesNumbers(port->type))
        return;
    // A number above 65535 leaves the old value in place: 70000 keeps whatever ipv4Port held.
    if (portNumber <= kMaxTcpPort)
        port->ipv4Port = static_cast<uint32_t>(portNumber);
    if (takeV6 && portNumber_v6 <= kMaxTcpPort)
        port->ipv6Port = static_cast<uint32_t>(portNumber_v6);
}

void KwnTakeRemotePortNumbers(CSessionPort* port, const NNMessageBase& reply, bool takeV6)
{
    namespace R = NNSession::fields::RemotePortTypeReq;
    const int64_t v4 = reply.getint64(R::portNumber_slot, R::kTagId, R::portNumber_id);
    const int64_t v6 = takeV6 ? reply.getint64(R::portNumber_v6_slot, R::kTagId, R::portNumber_v6_id) : 0;
    // A negative number is no port either.
    KwnTakeRemotePortNumbers(port, v4 < 0 ? UINT64_MAX : static_cast<uint64_t>(v4),
                             v6 < 0 ? UINT64_MAX : static_cast<uint64_t>(v6), takeV6);
}
