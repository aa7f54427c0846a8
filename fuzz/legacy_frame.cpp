// One message from the peer of a session of the previous class: header, body (XDR, typed,
// compressed) and padding as the peer writes them onto the connection, its end closed after its
// bytes. The first byte picks how the message is taken, the rest are the bytes the peer sends:
//   bits 0-1  0 the message receive with its admission rules, 1 the typed receive, 2 the message
//             staged as it arrives and then received from the staging buffer, 3 the framing's own
//             receive into a caller's buffer of 64 bytes
//   bit 2     protocol 13 negotiated (no compression yet), else 4099
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "WireWorld.h"
#include "messages/NNMessageBase.h"
#include "net/JySocket.h"
#include "session/legacy/CMsgStagingBuf.h"
#include "session/legacy/KWSessionDeprecated.h"

namespace {

constexpr int kTimeout = 5;
// Enough calls for every stage of one message; a message that has not come whole by then never
// will, since the peer's end is closed.
constexpr int kStagingCalls = 8;

kwsDatabuf Room(std::vector<char>& room)
{
    kwsDatabuf data{};
    data.ulBufferSize = static_cast<uint32_t>(room.size());
    data.ulDataLength = 0;
    data.pData = room.data();
    return data;
}

void Take(KWSessionDeprecated& session, int how)
{
    uint32_t type = 0;
    uint32_t subsystem = 0;
    int received = 0;
    if (how == 1) {
        NNMessageBase* message = nullptr;
        (void)session.receiveObject(message, &type, &subsystem, nullptr, kTimeout, &received);
        delete message;
        return;
    }
    std::vector<char> room(how == 3 ? 64 : 70000);
    kwsDatabuf data = Room(room);
    int result = 0;
    if (how == 0) {
        result = session.receiveMessage(&type, &subsystem, &data, kTimeout, &received);
    } else if (how == 3) {
        result = session.receiveMessageInt(&type, &subsystem, 0, &data, nullptr, kTimeout, &received);
    } else {
        CMsgStagingBuf staging;
        bool complete = false;
        for (int i = 0; i < kStagingCalls && !complete; ++i)
            if (session.receiveMessageNoBlock(&staging, &complete) != 1)
                return;
        if (!complete)
            return;
        session.setRcvStagingBuf(&staging);
        result = session.receiveMessageInt(&type, &subsystem, 0, &data, nullptr, kTimeout, &received);
        session.setRcvStagingBuf(nullptr);
    }
    if (result == 1 && type != 0)
        (void)session.freeReceivedMessage(type, &data);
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
    CJySocket peer;
    CJySocket end;
    if (CJySocket::CreateSocketPair(&peer, &end).IsError())
        abort();
    std::unique_ptr<KWSessionDeprecated> session(new KWSessionDeprecated(end));
    const uint32_t version = (mode & 4) != 0 ? 13 : 4099;
    KWSessionDeprecatedTestAccess::setState(*session, KWS_STATE_DATAXFER);
    KWSessionDeprecatedTestAccess::setNegotiated(*session, version, version, 65512, 65512);
    if (kwfuzz::WriteAll(peer, data + 1, size - 1, kTimeout)) {
        shutdown(peer.GetDescriptor(), SHUT_WR);
        Take(*session, mode & 3);
    }
    kwfuzz::CloseAbruptly(peer);
    if (session->iSocketMember.GetDescriptor() != -1)
        session->iSocketMember.Close();
    session.reset();
    return 0;
}
