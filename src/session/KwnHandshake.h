#pragma once
// What the blocking and the asynchronous connection steps share: the messages each side builds
// (connection request, process information), the negotiation from the other side's header and
// the storing of the peer's process information.
#include <cstdint>
#include <string>

#include "foundation/CJyError.h"

class CKwNetwork;
class EvDebug;
class NNMessageBase;
class kwsDatabuf_v2;
struct kwsConnect;
struct kwsHostProtocolHeader;
struct kwsProcessInfo;

namespace kwnhandshake {

// The calling thread's id as the 32-bit word the messages carry.
uint32_t OwnThreadId();
// The process name as it travels: at most 64 bytes.
std::string ProcessNameText();
// value in lower-case hexadecimal.
std::string Hex(uint32_t value);

// The platform type this side states as a client: 1 on a management server, else 4.
uint32_t OwnClientPlatformType();
// The connection request: server platform type 4 and the own client platform type.
void FillTypedConnect(NNMessageBase& request);
void FillXdrConnect(kwsConnect& request);

// This side's process information: name, id and thread, the service when given, the job id and
// user data when userData is given, the address, service pack and hardware address.
void FillTypedProcessInfo(NNMessageBase& info, const std::string* service, long long jobId,
                          const std::string* userData);
// The zeroed XDR form with name, id and thread; no service name.
void FillXdrProcessInfo(kwsProcessInfo& info);

// The negotiated version and data size (the smaller of both sides'), and typed control messages
// above version 4096 with the data format of Session/nXMLDataFormat.
void Negotiate(CKwNetwork& session, const kwsHostProtocolHeader& header);
// Keeps what the peer's process information tells; takeJob also takes its job id and user data.
// Address, service pack and hardware address change only when the peer sent them (a message that
// came from the wire) or set them (any other message).
void StoreTypedProcessInfo(CKwNetwork& session, NNMessageBase& info, bool takeJob);
// Keeps name, id, thread and service name of an XDR process information (a short body is
// ignored).
void StoreXdrProcessInfo(CKwNetwork& session, kwsDatabuf_v2& body);

// The debug lines (above level 10, under function) of the own process information about to be
// sent and of the peer's once kept.
void TraceSendingProcessInfo(CKwNetwork& session, const char* function, const kwsProcessInfo& own);
void TraceReceivedProcessInfo(CKwNetwork& session, const char* function);
// The line (above level 10, under function) that the connecting side has the peer's process
// information.
void TraceGotConnection(CKwNetwork& session, const char* function);

// The name of a state that refuses an attach: "LISTENING", "AUTHENTICATING", "ATTACHED" or
// "Unknown".
const char* AttachStateName(int state);
// The connecting side of a service process (not in pre-install mode, with an instance focus) first
// waits for client certificates, unless the anti-chatter flag is on or this machine is the
// management server.
bool ClientCertWaitApplies(CKwNetwork& session);
// Waits, 5 seconds between tries, until the certificate store holds a per-client authority. With
// a positive timeout the wait ends once at most 4 seconds of it would remain: timedOut is set and
// integer error 1 "Timed out while waiting for certificates" returned.
CJyError WaitForClientCertificates(EvDebug& debug, int timeout, bool& timedOut);
// The host text a connect goes to: the connect host, or for the management server's own client
// the management server's host (NexServe/sNSHOSTNAME) mangled with the client name, the daemon
// port and 8402.
std::string ConnectHostName(CKwNetwork& session);

}  // namespace kwnhandshake
