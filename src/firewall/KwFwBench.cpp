// The send benchmark: how fast this process can push data to a peer through the normal connection
// routing, measured by the one-byte acknowledgements the peer sends back per chunk.
#include "firewall/KwFwBench.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "firewall/KwFwClient.h"
#include "firewall/KwFwRegistry.h"
#include "foundation/MangleHostName.h"
#include "net/JySocket.h"

std::atomic<KwFwBenchSeam::ClockFn> KwFwBenchSeam::now{&kwfw_uclock};

namespace {

const int kOpeningSize = 40;
const int kChunkData = 65536;
const int kChunkSize = 4 + kChunkData;
// The rate reported while every acknowledgement came within the first second.
const int kFirstSecondRate = 102400;
// Kilobits of one chunk: 65,540 bytes * 8 / 1,024, rounded down.
const int kChunkKilobits = kChunkSize / 128;
// Chunks are sent for this long (more than these seconds ends the sending) ...
const int64_t kSendSeconds = 5;
// ... and the measurement stops once more than this many seconds have passed,
const int64_t kStopSeconds = 9;
// ... waiting for the socket until this many seconds after the start at most.
const int64_t kWaitSeconds = 10;
// The longest single wait for the socket.
const int64_t kWaitSliceUs = 100 * 1000;

void PutBigEndian(unsigned char* at, uint32_t value)
{
    at[0] = static_cast<unsigned char>(value >> 24);
    at[1] = static_cast<unsigned char>(value >> 16);
    at[2] = static_cast<unsigned char>(value >> 8);
    at[3] = static_cast<unsigned char>(value);
}

int64_t NowUs()
{
    return KwFwBenchSeam::now.load()();
}

// The measurement on the connected descriptor: the number of acknowledgements, and the rate in
// rate (left at kFirstSecondRate until an acknowledgement comes after the first second).
int Measure(int fd, int& rate)
{
    // The peer may close at any time: the send then fails with EPIPE instead of raising SIGPIPE.
    const int flags = MSG_NOSIGNAL;

    std::vector<unsigned char> chunk(kChunkSize);
    PutBigEndian(chunk.data(), kChunkData);
    for (int i = 4; i < kChunkSize; ++i)
        chunk[i] = static_cast<unsigned char>(rand());

    const int64_t start = NowUs() / 1000000;
    rate = kFirstSecondRate;
    int acks = 0;
    int chunkLength = kChunkSize;
    int sent = 0;
    bool writing = true;
    for (;;) {
        const int64_t nowUs = NowUs();
        const int64_t now = nowUs / 1000000;
        if (now - start > kStopSeconds)
            break;
        int64_t waitUs = (start + kWaitSeconds) * 1000000 - nowUs;
        if (waitUs < 0)
            waitUs = 0;
        if (waitUs > kWaitSliceUs)
            waitUs = kWaitSliceUs;
        pollfd watch = {fd, static_cast<short>(POLLIN | POLLPRI | (writing ? POLLOUT : 0)), 0};
        const int ready = poll(&watch, 1, static_cast<int>((waitUs + 999) / 1000));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (ready == 0)
            continue;

        if ((watch.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char ack;
            const ssize_t got = recv(fd, &ack, 1, 0);
            if (got == 0)
                break;
            if (got < 0 && errno != EINTR && errno != EAGAIN)
                break;
            if (got == 1) {
                ++acks;
                if (now != start)
                    rate = static_cast<int>(static_cast<int64_t>(acks) * kChunkKilobits / (now - start));
            }
        }
        if (writing && (watch.revents & POLLOUT) != 0) {
            const ssize_t put = send(fd, chunk.data() + sent, chunkLength - sent, flags);
            if (put < 0 && errno != EINTR && errno != EAGAIN)
                break;
            if (put > 0)
                sent += static_cast<int>(put);
            if (sent == chunkLength) {
                sent = 0;
                if (chunkLength == 4) {
                    writing = false;
                } else if (now - start > kSendSeconds) {
                    PutBigEndian(chunk.data(), 0);
                    chunkLength = 4;
                }
            }
        }
        if ((watch.revents & POLLPRI) != 0)
            break;
    }
    return acks;
}

} // namespace

int KwFwClient::benchMarkSend(const char* clientName, const char* hostName, int port, KwFwError* error)
{
    KwFwError ignored;
    KwFwError& result = error != nullptr ? *error : ignored;
    result = KwFwError();

    KwFwClient client;
    const std::string mangled = MangleHostName(hostName, clientName, port, 0);
    CJySocket socket = client.connect(mangled.c_str(), port, port, 0, 0, nullptr, nullptr, false);
    const int fd = socket.GetDescriptor();
    if (fd < 0) {
        result = KwFwError(client.errCode, client.errText);
        return -1;
    }

    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    unsigned char opening[kOpeningSize] = {};
    PutBigEndian(opening, kOpeningSize);
    PutBigEndian(opening + 12, 60152);
    (void)send(fd, opening, sizeof opening, MSG_NOSIGNAL);
    const int fileFlags = fcntl(fd, F_GETFL);
    if (fileFlags >= 0)
        fcntl(fd, F_SETFL, fileFlags | O_NONBLOCK);

    int rate = 0;
    const int acks = Measure(fd, rate);
    socket.Close();
    if (acks == 0) {
        result = KwFwError(-1, "Didn't receive a single ACK back.");
        return -1;
    }
    return rate;
}
