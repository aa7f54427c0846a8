// One message from a session's peer: the 24-byte header, the body (XDR or typed, compressed,
// padded) and its padding, as the peer writes them onto the connection. The first byte picks how
// the message is taken, the rest are the bytes the peer sends:
//   bits 0-1  0 the XDR receive, 1 the typed receive (both over a loopback connection, the peer's
//             end closed after its bytes), 2 and 3 the same messages assembled from bytes an
//             asynchronous driver has read (the header checked first, the rest handed over whole)
//   bits 2-3  this side's padding size: 0, 8, 32 or 64 bytes
//   bit 4     the session is attached (else still authenticating)
//   bit 5     XDR bodies go into a caller's buffer of 64 bytes (else into the session's own)
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "WireWorld.h"
#include "messages/NNMessageBase.h"
#include "net/JySocket.h"
#include "session/CSessionConnectionSocket.h"
#include "session/KwNetwork.h"
#include "xdrgen/KwSession.h"

namespace {

constexpr int kHeaderBytes = 24;
constexpr int kTimeout = 5;
constexpr uint32_t kPadding[] = {0, 8, 32, 64};

void Receive(CKwNetwork& session, bool typed, bool callersBuffer)
{
    unsigned long type = 0;
    bool abort = false;
    if (typed) {
        NNMessageBase* message = nullptr;
        (void)session.ReceiveXMLMessage(&type, message, nullptr, 0, kTimeout, abort);
        delete message;
        return;
    }
    char room[64] = {};
    kwsDatabuf_v2 body;
    if (callersBuffer)
        body.setExternalBuffer(room, sizeof room);
    // As the session's own callers do: what a receive delivered is released as its type's body,
    // without looking at how it came.
    if (!session.ReceiveXDRMessage(&type, &body, nullptr, 0, kTimeout, abort).IsError())
        (void)session.FreeReceivedMessage(static_cast<uint32_t>(type), &body);
}

void Assemble(CKwNetwork& session, bool typed, bool callersBuffer, const uint8_t* bytes, size_t length)
{
    CKwNetwork::DataFormatType_e format = CKwNetwork::DATA_FORMAT_UNKNOWN;
    kwsHostProtocolHeader header{};
    if (session.PeekHeader(format, header, reinterpret_cast<const char*>(bytes), static_cast<uint32_t>(length))
            .IsError())
        return;
    // The driver hands over its own copy of what followed the header.
    std::string rest(reinterpret_cast<const char*>(bytes) + kHeaderBytes, length - kHeaderBytes);
    char* at = rest.empty() ? nullptr : &rest[0];
    unsigned long type = 0;
    if (typed || format == CKwNetwork::DATA_FORMAT_XML) {
        NNMessageBase* message = nullptr;
        (void)session.ConstructXMLMessage(&type, at, rest.size(), header, message);
        delete message;
        return;
    }
    char room[64] = {};
    kwsDatabuf_v2 body;
    if (callersBuffer)
        body.setExternalBuffer(room, sizeof room);
    if (!session.ConstructXDRMessage(&type, at, rest.size(), header, &body).IsError())
        (void)session.FreeReceivedMessage(static_cast<uint32_t>(type), &body);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kwfuzz::WireWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    const uint8_t* bytes = data + 1;
    const size_t length = size - 1;
    const bool typed = (mode & 1) != 0;
    const bool assembled = (mode & 2) != 0;
    const bool callersBuffer = (mode & 0x20) != 0;

    CJySocket peer;
    CJySocket end;
    if (CJySocket::CreateSocketPair(&peer, &end).IsError())
        abort();
    std::unique_ptr<CKwNetwork> session(new CKwNetwork(new CSessionConnectionSocket(end)));
    session->m_negotiatedVersion = CKwNetwork::kOwnProtocolVersion;
    session->m_negotiatedMaxData = CKwNetwork::kOwnMaxData;
    session->m_paddingSize = kPadding[(mode >> 2) & 3];
    if ((mode & 0x10) != 0)
        session->m_state = CKwNetwork::ATTACHED;

    if (assembled) {
        Assemble(*session, typed, callersBuffer, bytes, length);
    } else if (kwfuzz::WriteAll(peer, bytes, length, kTimeout)) {
        shutdown(peer.GetDescriptor(), SHUT_WR);
        Receive(*session, typed, callersBuffer);
    }
    kwfuzz::CloseAbruptly(peer);
    session.reset();
    return 0;
}
