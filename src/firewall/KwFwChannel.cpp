// The command channel to the tunnel daemon: framing, the byte-level reads and writes with their
// deadline, and the greeting and authentication that open every conversation.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/KwBuffer.h"
#include "firewall/KwFwCmdLog.h"
#include "firewall/KwFwControl.h"
#include "firewall/KwFwError.h"
#include "firewall/KwFwUtils.h"
#include "firewall/kwfw_md5.h"
#include "net/JyPollOne.h"

// A function pointer rather than a direct call, so the renderer can be replaced. LogCommand calls
// it with a 256-byte buffer.
int (*KwFwChannelSeam::logCmd)(const KwFwCommand* command, char* text, int size) = &kwfw_log_cmd;

namespace {

const unsigned char kStartByte = 0xAE;
const unsigned char kEndByte = 0xBE;
// Start byte, length and end byte around the body.
const int kFrameOverhead = 6;
const int kGreetingBufferSize = 1024;
// The longest single wait for data, in seconds.
const int64_t kLongestWait = 86400 * 365;

// The command as its debug line shows it: VPN login tokens are credentials and never reach the
// log.
KwFwCommand WithoutTokens(const KwFwCommand& command)
{
    // Only the copy's token pointers are replaced, so the caller's command keeps its tokens.
    KwFwCommand shown = command;
    const auto hide = [](const char*& token) {
        if (token != nullptr)
            token = kwfw_masked_token(token);
    };
    // These seven commands are the ones whose tokens are masked. Every other command is shown
    // unchanged.
    switch (command.code) {
    case KWFW_CMD_CONNECT_CLIENT_VPN: hide(shown.connect_client_vpn.token); break;
    case KWFW_CMD_VPN_CONNECT_NOTIFY: hide(shown.vpn_connect_notify.token); break;
    case KWFW_CMD_LOOKUP_TOKEN_REQ: hide(shown.lookup_token_req.token); break;
    case KWFW_CMD_LOOKUP_TOKEN_RESP: hide(shown.lookup_token_resp.token); break;
    case KWFW_CMD_CLNT_CONNECT_VPN: hide(shown.clnt_connect_vpn.token); break;
    case KWFW_CMD_CLNT_STORE_VPN_TOKEN: hide(shown.clnt_store_vpn_token.token); break;
    case KWFW_CMD_CLNT_DEL_VPN_TOKEN: hide(shown.clnt_del_vpn_token.token); break;
    default: break;
    }
    return shown;
}

// Writes "<prefix><command>" as a debug line while the log mask is set; renders nothing otherwise.
void LogCommand(const char* prefix, const KwFwCommand& command)
{
    // Testing the mask first skips the copy and the rendering when no debug output is wanted.
    if (kwfw_log_mask.load(std::memory_order_relaxed) == 0)
        return;
    char text[256];
    const KwFwCommand shown = WithoutTokens(command);
    KwFwChannelSeam::logCmd(&shown, text, sizeof text);
    // Forces a terminator in case the renderer fills the buffer to the end. Longer text is cut at
    // 255 characters.
    text[sizeof text - 1] = '\0';
    kwfw_log_msg(0, 0, 0, "", "%s %s", prefix, text);
}

// The current errno as a firewall error with the given text before its description.
[[noreturn]] void ThrowSystemError(const char* what)
{
    // The error number is taken before the message is built, so that the later calls cannot change
    // it.
    const int number = kwfw_errno();
    throw KwFwError(std::string(what) + kwfw_strerror(number), static_cast<KWFW_ERRNO>(number));
}

int64_t Now()
{
    // Whole seconds, so every deadline in this file, and every time-out derived from one, has a
    // resolution of one second.
    return static_cast<int64_t>(time(nullptr));
}

// Waits until fd is readable before the deadline; throws on a time-out, an exception condition
// or a failed wait.
void WaitReadable(int fd, int64_t deadline)
{
    // No wait can take a negative descriptor.
    if (fd < 0)
        throw KwFwError("Too many open files/sockets.");
    for (;;) {
        const int64_t now = Now();
        // A deadline that has already passed throws before any wait, even on the first pass.
        if (now >= deadline)
            throw KwFwError("Timed out while waiting for data in socket.");
        // At most a year at a time: a far deadline is waited for in steps.
        const int64_t left = deadline - now > kLongestWait ? kLongestWait : deadline - now;
        int found = 0;
        // The remaining seconds are multiplied by 1000 for the wait. For example, a deadline 30 s
        // away gives 30000.
        const int ready = JyPollOne(fd, JY_POLL_READ | JY_POLL_EXCEPT, left * 1000, &found);
        if (ready < 0) {
            // An interrupted wait is retried, and the time left is recomputed on the next pass.
            if (errno == EINTR)
                continue;
            ThrowSystemError("Failed to read from socket: ");
        }
        // Nothing became ready within the step. The loop rechecks the deadline, so a real time-out
        // throws on the next pass.
        if (ready == 0)
            continue;
        // The exception condition is checked before readability, so a socket that reports both
        // throws.
        if ((found & JY_POLL_EXCEPT) != 0)
            throw KwFwError("Socket exception occurred.");
        if ((found & JY_POLL_READ) != 0)
            return;
    }
}

} // namespace

// Encodes the body at offset 5, then writes the start byte, a 4-byte big-endian length of the
// whole frame, and the end byte after the body. It returns that length. For example, a 10-byte
// body gives a length of 16 and the end byte at bytes[15].
int KwFwUtils::frameCommand(const KwFwCommand& command, KwBuffer& frame)
{
    int body = 0;
    for (;;) {
        const int room = frame.size - kFrameOverhead;
        // With less than 128 bytes of room no buffer is passed. A reported size larger than the
        // room grows the frame to body + 6 and repeats the encoding.
        body = kwfw_encode_cmd_ebml(&command, room >= 128 ? frame.buf + 5 : nullptr, room);
        if (body <= room)
            break;
        frame.resize(body + kFrameOverhead);
    }
    // The length counts the six framing bytes as well as the body.
    const uint32_t length = static_cast<uint32_t>(body + kFrameOverhead);
    unsigned char* bytes = reinterpret_cast<unsigned char*>(frame.buf);
    bytes[0] = kStartByte;
    bytes[1] = static_cast<unsigned char>(length >> 24);
    bytes[2] = static_cast<unsigned char>(length >> 16);
    bytes[3] = static_cast<unsigned char>(length >> 8);
    bytes[4] = static_cast<unsigned char>(length);
    bytes[5 + body] = kEndByte;
    return static_cast<int>(length);
}

// The command is framed first, so the frame buffer may have grown before the write.
void KwFwUtils::sendCommand(int fd, const KwFwCommand& command, KwBuffer& frame)
{
    const int length = frameCommand(command, frame);
    LogCommand("=>", command);
    writeAll(fd, frame.buf, length);
}

// Reads the start byte, the length and the rest, each under the same deadline; a deadline of -1
// reads without waiting. The buffers grow as needed and are kept for reuse by the caller.
KwFwCommand KwFwUtils::recvCommand(int fd, int64_t deadline, KwBuffer& frame, KwBuffer& list)
{
    unsigned char start = 0;
    readAll(fd, &start, 1, deadline);
    if (start != kStartByte)
        throw KwFwError("Packet received from KWFWD is corrupt (invalid start signature)");
    unsigned char field[4];
    readAll(fd, field, sizeof field, deadline);
    const int32_t length = static_cast<int32_t>((uint32_t(field[0]) << 24) | (uint32_t(field[1]) << 16) |
                                                (uint32_t(field[2]) << 8) | uint32_t(field[3]));
    // At least 7 bytes: the six framing bytes plus one body byte. maxFrameLength caps how far a
    // received length can grow the buffer.
    if (length < kFrameOverhead + 1 || length > maxFrameLength)
        throw KwFwError("Invalid packet size received from KWFWD");
    // For example, a length of 16 gives rest = 11, which is 10 body bytes and the end byte.
    const int rest = length - 5; // the body and the end byte
    if (frame.size < rest)
        frame.resize(rest);
    readAll(fd, frame.buf, rest, deadline);
    if (static_cast<unsigned char>(frame.buf[rest - 1]) != kEndByte)
        throw KwFwError("Packet received from KWFWD is corrupt (invalid end signature)");

    KwFwCommand command;
    for (;;) {
        int listSize = list.size;
        // The decoder reports the list size it needs in listSize. If that exceeds the list, the
        // list grows and decoding repeats.
        kwfw_decode_cmd_ebml(frame.buf, rest - 1, &command, list.buf, &listSize);
        if (listSize <= list.size)
            break;
        list.resize(listSize);
    }
    LogCommand("<=", command);
    return command;
}

// Loops over partial sends until every byte is out. MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of a SIGPIPE.
void KwFwUtils::writeAll(int fd, const void* data, int length)
{
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t sent = send(fd, bytes, static_cast<size_t>(length), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            ThrowSystemError("write() failed: ");
        }
        bytes += sent;
        length -= static_cast<int>(sent);
    }
}

void KwFwUtils::writeString(int fd, const char* text)
{
    // The terminating null is sent too. readString relies on it to find the end of the text.
    writeAll(fd, text, static_cast<int>(strlen(text)) + 1);
}

// With deadline -1, recv blocks with no prior wait, and any recv failure throws at once, an
// interrupted call included. Otherwise each chunk is first waited for until the deadline.
void KwFwUtils::readAll(int fd, void* destination, int length, int64_t deadline)
{
    char* bytes = static_cast<char*>(destination);
    while (length > 0) {
        if (deadline != -1)
            WaitReadable(fd, deadline);
        const ssize_t got = recv(fd, bytes, static_cast<size_t>(length), 0);
        if (got < 0) {
            if (deadline == -1)
                throw KwFwError("recv() failed");
            if (errno == EINTR)
                continue;
            ThrowSystemError("Failed to read from socket: ");
        }
        // A zero-byte recv means the peer closed its end, so a partial read cannot complete.
        if (got == 0)
            throw KwFwError("EOF in socket: Closed by the other side.");
        bytes += got;
        length -= static_cast<int>(got);
    }
}

// Reads one byte per readAll call, and each byte waits against the same overall deadline.
std::string KwFwUtils::readString(int fd, int64_t deadline)
{
    std::string text;
    for (;;) {
        char c = 0;
        readAll(fd, &c, 1, deadline);
        if (c == '\0')
            return text;
        text += c;
    }
}

// Sends HELLO with the protocol version and expects WELCOME. Versions 7 and lower are refused;
// anything newer is returned to the caller.
int KwFwUtils::shakeHands(int fd, int64_t deadline)
{
    kwfw_log_msg(0, 0, 0, "", "KwFwUtils::shakeHands(): Greeting KWFWD.");
    KwBuffer frame(kGreetingBufferSize);
    // Starts empty; recvCommand grows it when decoding needs room.
    KwBuffer list(0);
    KwFwCommand hello{};
    hello.code = KWFW_CMD_HELLO;
    hello.hello.version = KWFW_PROTOCOL_VERSION;
    sendCommand(fd, hello, frame);
    const KwFwCommand reply = recvCommand(fd, deadline, frame, list);
    if (reply.code != KWFW_CMD_WELCOME)
        throw KwFwError("Didn't get expected WELCOME command from KWFWD.");
    if (reply.welcome.version <= 7)
        throw KwFwError("KWFWD daemon is too old. I can't communicate to it.");
    return reply.welcome.version;
}

// Expects the daemon to speak first with a challenge, answers it, and requires a confirmation.
// _connect calls it right after shakeHands on the same descriptor and deadline.
void KwFwUtils::authenticate(int fd, int64_t deadline)
{
    kwfw_log_msg(0, 0, 0, "", "KwFwUtils::authenticate(): Performing KWFWD authentication.");
    KwBuffer frame(kGreetingBufferSize);
    KwBuffer list(0);
    const KwFwCommand challenge = recvCommand(fd, deadline, frame, list);
    if (challenge.code != KWFW_CMD_AUTH_CHALLENGE)
        throw KwFwError("Didn't get expected AUTH_CHALLENGE command from KWFWD.");
    KwFwCommand response{};
    response.code = KWFW_CMD_AUTH_RESPONSE;
    std::string error;
    // The computation's own error text becomes the thrown error.
    if (!kwfw_compute_response_checked(challenge.auth_challenge.challenge, response.auth_response.response, &error))
        throw KwFwError(error);
    sendCommand(fd, response, frame);
    const KwFwCommand confirm = recvCommand(fd, deadline, frame, list);
    if (confirm.code != KWFW_CMD_AUTH_CONFIRM)
        throw KwFwError("Didn't get expected AUTH_CONFIRM command from KWFWD.");
}
