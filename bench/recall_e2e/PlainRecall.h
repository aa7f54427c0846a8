#pragma once
// The anchor of the small recall: the same work done with plain calls. A TLS 1.2 server on a
// thread of this process, on loopback, with the world's certificate pair and authority (both
// sides present a certificate and check the other's, as the recall's channel does); per round a
// fresh TCP connection and handshake, the request's bytes (a 24-byte header and the XDR body the
// recall sends: application type, staging path, source path), the server writing the 133-byte
// header and the document into the staging file, the reply's bytes (header and XDR body: staging
// path and code), and the client creating the staging file before the request, reading it back
// whole after the reply and removing it. The contexts are made once, as a plain program would.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

namespace plainrecall {

constexpr size_t kHeaderSize = 24;
constexpr size_t kStagingHeaderSize = 133;

inline void PutWord(std::string& out, uint32_t value)
{
    const uint32_t net = htonl(value);
    out.append(reinterpret_cast<const char*>(&net), 4);
}

// An XDR string: length, bytes, zero padding to four.
inline void PutString(std::string& out, const std::string& text)
{
    PutWord(out, static_cast<uint32_t>(text.size()));
    out += text;
    out.append((4 - text.size() % 4) % 4, '\0');
}

inline uint32_t GetWord(const char* at)
{
    uint32_t net;
    memcpy(&net, at, 4);
    return ntohl(net);
}

// A message: the 24-byte header the recall's messages carry (version, type, family, flags, body
// length, options) and the body.
inline std::string Message(uint32_t type, const std::string& body)
{
    std::string out;
    PutWord(out, 0x1003);
    PutWord(out, type);
    PutWord(out, type & 0xFF000000u);
    PutWord(out, 0xFFE8);
    PutWord(out, static_cast<uint32_t>(body.size()));
    PutWord(out, 0x10000);
    return out + body;
}

inline bool ReadAll(SSL* ssl, char* to, size_t size)
{
    for (size_t got = 0; got < size;) {
        const int n = SSL_read(ssl, to + got, static_cast<int>(size - got));
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

inline bool ReadMessage(SSL* ssl, std::string& body)
{
    char header[kHeaderSize];
    if (!ReadAll(ssl, header, sizeof header))
        return false;
    body.resize(GetWord(header + 16));
    return body.empty() || ReadAll(ssl, &body[0], body.size());
}

inline bool WriteAll(SSL* ssl, const std::string& bytes)
{
    return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

// A context of one side: TLS 1.2 at most, its certificate and key, the authority as the only one
// trusted, the peer's certificate required.
inline SSL_CTX* Context(bool server, const std::string& cert, const std::string& key, const std::string& ca)
{
    SSL_CTX* context = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (context == nullptr)
        return nullptr;
    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_file(context, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_locations(context, ca.c_str(), nullptr) != 1) {
        SSL_CTX_free(context);
        return nullptr;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return context;
}

class Anchor {
public:
    // store: the folder of the authority's files (cacert.pem, 50_cert.pem, 50_key.pem); staging:
    // the folder of the staging files; dxl: the document the server writes.
    Anchor(const std::string& store, const std::string& staging, std::string dxl)
        : m_staging(staging), m_dxl(std::move(dxl))
    {
        const std::string ca = store + "/cacert.pem";
        const std::string cert = store + "/50_cert.pem";
        const std::string key = store + "/50_key.pem";
        m_server = Context(true, cert, key, ca);
        m_client = Context(false, cert, key, ca);
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_server == nullptr || m_client == nullptr || m_listener < 0 ||
            bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_listener, 16) != 0 ||
            getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~Anchor()
    {
        if (m_thread.joinable()) {
            shutdown(m_listener, SHUT_RDWR);
            m_thread.join();
        }
        if (m_listener >= 0)
            close(m_listener);
        SSL_CTX_free(m_server);
        SSL_CTX_free(m_client);
    }
    Anchor(const Anchor&) = delete;
    Anchor& operator=(const Anchor&) = delete;

    bool ready() const { return m_port != 0; }

    // One round; true when the staging file came back whole with the document and the reply
    // said success.
    bool Recall(unsigned number)
    {
        // Named like the recall's staging files (process, time, a 20-digit number), so that the
        // request is as long as the recall's.
        char name[96];
        snprintf(name, sizeof name, "/kwlndm_%lu_%lu_%020u", static_cast<unsigned long>(getpid()),
                 static_cast<unsigned long>(time(nullptr)), number);
        const std::string staging = m_staging + name;
        const int created = open(staging.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
        if (created < 0)
            return false;
        close(created);
        bool ok = false;
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_port);
        SSL* ssl = SSL_new(m_client);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ssl != nullptr &&
            SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
            std::string body;
            PutWord(body, 90);
            PutString(body, staging);
            PutString(body, "0:123:f:g:h:1:1:l");
            std::string reply;
            if (WriteAll(ssl, Message(0x4B000009, body)) && ReadMessage(ssl, reply) && reply.size() >= 8 &&
                GetWord(reply.data() + reply.size() - 4) == 1) {
                std::string content;
                if (FILE* file = fopen(staging.c_str(), "rb")) {
                    struct stat info;
                    if (fstat(fileno(file), &info) == 0) {
                        content.resize(static_cast<size_t>(info.st_size));
                        ok = fread(&content[0], 1, content.size(), file) == content.size() &&
                             content.compare(kStagingHeaderSize, std::string::npos, m_dxl) == 0;
                    }
                    fclose(file);
                }
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        if (fd >= 0)
            close(fd);
        unlink(staging.c_str());
        return ok;
    }

private:
    void Serve()
    {
        for (;;) {
            const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            SSL* ssl = SSL_new(m_server);
            std::string request;
            if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1 && ReadMessage(ssl, request) &&
                request.size() >= 8) {
                const uint32_t length = GetWord(request.data() + 4);
                const std::string staging = request.substr(8, length);
                std::string file(kStagingHeaderSize, ' ');
                file += m_dxl;
                const int out = open(staging.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
                const bool written =
                    out >= 0 && write(out, file.data(), file.size()) == static_cast<ssize_t>(file.size());
                if (out >= 0)
                    close(out);
                std::string body;
                PutString(body, staging);
                PutWord(body, written ? 1 : 2);
                if (WriteAll(ssl, Message(0x4B00000A, body))) {
                    char end;
                    SSL_read(ssl, &end, 1);
                }
            }
            SSL_free(ssl);
            close(fd);
        }
    }

    std::string m_staging;
    std::string m_dxl;
    SSL_CTX* m_server = nullptr;
    SSL_CTX* m_client = nullptr;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
};

}  // namespace plainrecall
