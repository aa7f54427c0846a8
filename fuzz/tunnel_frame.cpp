// The tunnel daemon's side of the command channel: the input is what the daemon wrote into the
// client's socket, read frame by frame as the client reads it until the stream ends or a frame is
// refused, each command rendered as the channel's debug lines render it. The input is also
// decoded whole as one command body, so that the codec is reached without the framing.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "OwnFolder.h"
#include "base/KwBuffer.h"
#include "firewall/KwFwCmdLog.h"
#include "firewall/KwFwCommand.h"
#include "firewall/KwFwError.h"
#include "firewall/KwFwUtils.h"

namespace {

void Render(const KwFwCommand& command)
{
    char text[512];
    kwfw_log_cmd(&command, text, sizeof text);
}

void ReadFrames(const uint8_t* data, size_t size)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
        abort();
    // The input waits in the socket before the client reads (as much of it as the socket holds;
    // the target takes no more than that); then the daemon is gone.
    int room = static_cast<int>(size) + 4096;
    setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    size_t written = 0;
    while (written < size) {
        const ssize_t sent = send(ends[1], data + written, size - written, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent <= 0)
            break;
        written += static_cast<size_t>(sent);
    }
    close(ends[1]);
    KwBuffer frame(256);
    KwBuffer list(0);
    try {
        for (;;)
            Render(KwFwUtils::recvCommand(ends[0], -1, frame, list));
    } catch (const KwFwError&) {
    }
    close(ends[0]);
}

void DecodeBody(const uint8_t* data, size_t size)
{
    std::vector<char> list;
    KwFwCommand command;
    for (;;) {
        int listSize = static_cast<int>(list.size());
        kwfw_decode_cmd_ebml(data, static_cast<int>(size), &command, list.data(), &listSize);
        if (listSize <= static_cast<int>(list.size()))
            break;
        list.resize(static_cast<size_t>(listSize));
    }
    Render(command);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // What a socket holds at once; larger inputs add nothing the frame reader does not see here.
    if (size > 64 * 1024)
        return 0;
    kwfuzz::UseOwnRegistry();
    kwfw_log_mask = 0x7fffffff;
    ReadFrames(data, size);
    DecodeBody(data, size);
    return 0;
}
