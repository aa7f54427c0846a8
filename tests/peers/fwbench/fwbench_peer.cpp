// fwbench_peer: the receiving end of the firewall client's send benchmark. It listens on
// 127.0.0.1, prints
//     PORT=<port>
// as its first line on standard output, and serves one connection: the 40-byte opening block,
// then chunks (a big-endian 32-bit length and that many bytes), each answered with one byte,
// until the chunk of length 0, after which it closes the connection. It runs until its standard
// input is closed.
//
// Options:
//   --silent         no chunk is answered
//   --answer-first N only the first N chunks are answered
//   --report FILE    written when the connection ends:
//                        opening=<the opening block in hexadecimal>
//                        chunks=<data chunks received>
//                        bad_lengths=<chunks whose length was neither 65536 nor 0>
//                        same_data=<1 when every chunk carried the bytes of the first>
//                        acks=<bytes answered>
//                        end=<1 when the chunk of length 0 came>
//                        trailing=<bytes received after it>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options {
    bool silent = false;
    // Chunks answered, counted from the first; negative: every chunk.
    long answered = -1;
    std::string report;
};

struct Session {
    std::string opening;
    std::vector<unsigned char> firstChunk;
    long chunks = 0;
    long badLengths = 0;
    bool sameData = true;
    long acks = 0;
    bool end = false;
    long trailing = 0;
};

void WriteReport(const Options& options, const Session& session)
{
    if (options.report.empty())
        return;
    FILE* out = fopen(options.report.c_str(), "w");
    if (out == nullptr)
        return;
    std::string hex;
    for (unsigned char c : session.opening) {
        char two[3];
        snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    fprintf(out, "opening=%s\nchunks=%ld\nbad_lengths=%ld\nsame_data=%d\nacks=%ld\nend=%d\ntrailing=%ld\n",
            hex.c_str(), session.chunks, session.badLengths, session.sameData ? 1 : 0, session.acks,
            session.end ? 1 : 0, session.trailing);
    fclose(out);
}

// Waits until fd is readable; false when standard input closed first (the test is over).
bool WaitReadable(int fd)
{
    pollfd watch[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        if (poll(watch, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (watch[1].revents != 0) {
            char byte;
            if (read(STDIN_FILENO, &byte, 1) <= 0)
                return false;
        }
        if (watch[0].revents != 0)
            return true;
    }
}

// Serves one connection; true when standard input is still open.
bool Serve(int fd, const Options& options)
{
    Session session;
    std::vector<unsigned char> buffer;
    std::vector<unsigned char> input(256 * 1024);
    bool open = true;
    bool inputOpen = true;
    while (open) {
        if (!WaitReadable(fd)) {
            inputOpen = false;
            break;
        }
        const ssize_t got = recv(fd, input.data(), input.size(), 0);
        if (got <= 0)
            break;
        if (session.end) {
            session.trailing += got;
            continue;
        }
        buffer.insert(buffer.end(), input.begin(), input.begin() + got);
        size_t used = 0;
        if (session.opening.empty() && buffer.size() >= 40) {
            session.opening.assign(buffer.begin(), buffer.begin() + 40);
            used = 40;
        }
        while (!session.opening.empty() && buffer.size() - used >= 4) {
            const unsigned char* head = buffer.data() + used;
            const uint32_t length = (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) | (uint32_t(head[2]) << 8) | head[3];
            if (length == 0) {
                session.end = true;
                session.trailing += static_cast<long>(buffer.size() - used - 4);
                used = buffer.size();
                open = false;
                break;
            }
            if (buffer.size() - used - 4 < length)
                break;
            if (length != 65536)
                ++session.badLengths;
            std::vector<unsigned char> body(head + 4, head + 4 + length);
            if (session.chunks == 0)
                session.firstChunk = body;
            else if (body != session.firstChunk)
                session.sameData = false;
            ++session.chunks;
            used += 4 + length;
            const bool answer = !options.silent && (options.answered < 0 || session.chunks <= options.answered);
            if (answer && send(fd, "A", 1, MSG_NOSIGNAL) == 1)
                ++session.acks;
        }
        buffer.erase(buffer.begin(), buffer.begin() + used);
    }
    close(fd);
    WriteReport(options, session);
    return inputOpen;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--silent") {
            options.silent = true;
        } else if (arg == "--answer-first" && i + 1 < argc) {
            options.answered = atol(argv[++i]);
        } else if (arg == "--report" && i + 1 < argc) {
            options.report = argv[++i];
        } else {
            fprintf(stderr, "fwbench_peer: unknown option %s\n", arg.c_str());
            return 2;
        }
    }

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        printf("PORT=-1\n");
        return 1;
    }
    printf("PORT=%d\n", ntohs(address.sin_port));
    fflush(stdout);

    while (WaitReadable(listener)) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        if (!Serve(fd, options))
            break;
    }
    close(listener);
    return 0;
}
