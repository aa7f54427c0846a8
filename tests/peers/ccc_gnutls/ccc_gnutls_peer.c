/* The other end of a TLS channel over a second TLS stack, for the net tests.
 *
 *   ccc_gnutls_peer server|client PORT WANTED PICK CERT KEY CA
 *
 * It sends its hello offering the one authority PICK ("kind,serial,name"), reads our hello,
 * sends PICK as its pick, reads ours, and then runs TLS 1.2 on the same socket with a
 * certificate required of both ends and CA as the only trusted authority, checks our
 * certificate, passes the handshake byte and both verdicts, and exchanges "ping" and "pong". The server listens on 127.0.0.1 at a port of the
 * system's choice (PORT is ignored) and prints "PORT <n>" first; the client connects to PORT
 * and sends WANTED as the wanted client name. Exit status 0 on success, 1 with the reason on
 * stderr. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

static void fail(const char* why, const char* detail)
{
    fprintf(stderr, "%s%s%s\n", why, detail ? ": " : "", detail ? detail : "");
    exit(1);
}

static void send_all(int fd, const unsigned char* data, size_t length)
{
    while (length > 0) {
        ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
        if (sent <= 0)
            fail("send failed", NULL);
        data += sent;
        length -= (size_t)sent;
    }
}

static void recv_all(int fd, unsigned char* data, size_t length)
{
    while (length > 0) {
        ssize_t got = recv(fd, data, length, 0);
        if (got <= 0)
            fail("the preface ended early", NULL);
        data += got;
        length -= (size_t)got;
    }
}

static void put32(unsigned char* out, int32_t value)
{
    uint32_t bits = (uint32_t)value;
    out[0] = (unsigned char)(bits >> 24);
    out[1] = (unsigned char)(bits >> 16);
    out[2] = (unsigned char)(bits >> 8);
    out[3] = (unsigned char)bits;
}

/* "kind,serial,name" into a 72-byte descriptor. */
static void make_desc(const char* text, unsigned char out[72])
{
    int kind = 0;
    int serial = 0;
    int used = 0;
    memset(out, 0, 72);
    if (sscanf(text, "%d,%d,%n", &kind, &serial, &used) != 2)
        fail("bad descriptor", text);
    put32(out, kind);
    put32(out + 4, serial);
    strncpy((char*)out + 8, text + used, 63);
}

static void check(int result, const char* what)
{
    if (result < 0)
        fail(what, gnutls_strerror(result));
}

int main(int argc, char** argv)
{
    if (argc != 8)
        fail("usage: ccc_gnutls_peer server|client PORT WANTED PICK CERT KEY CA", NULL);
    const int server = strcmp(argv[1], "server") == 0;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((uint16_t)atoi(argv[2]));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (server) {
        socklen_t length = sizeof addr;
        addr.sin_port = 0;
        if (bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(fd, 1) != 0 ||
            getsockname(fd, (struct sockaddr*)&addr, &length) != 0)
            fail("cannot listen", NULL);
        printf("PORT %d\n", ntohs(addr.sin_port));
        fflush(stdout);
        int accepted = accept(fd, NULL, NULL);
        close(fd);
        fd = accepted;
    } else if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
        fail("cannot connect", NULL);
    }
    if (fd < 0)
        fail("no connection", NULL);

    /* Our hello: one authority, the one we pick. */
    unsigned char pick[72];
    make_desc(argv[4], pick);
    unsigned char hello[8 + 2 + 256 + 1 + 72];
    size_t length = 0;
    if (server) {
        memcpy(hello, "SSLsVc\x01", 7);
        length = 7;
    } else {
        const size_t n = strlen(argv[3]) + 1;
        if (n > 256)
            fail("wanted name too long", NULL);
        memcpy(hello, "SSLcLnT\x01", 8);
        hello[8] = (unsigned char)(n >> 8);
        hello[9] = (unsigned char)n;
        memcpy(hello + 10, argv[3], n);
        length = 10 + n;
    }
    hello[length++] = 1;
    memcpy(hello + length, pick, 72);
    length += 72;
    send_all(fd, hello, length);

    /* The peer's hello, then its pick. */
    unsigned char head[10];
    recv_all(fd, head, server ? 10 : 7);
    if (memcmp(head, server ? "SSLcLnT" : "SSLsVc", server ? 7 : 6) != 0)
        fail("the peer's magic is wrong", NULL);
    if (server) {
        size_t n = ((size_t)head[8] << 8) | head[9];
        unsigned char name[65536];
        recv_all(fd, name, n);
    }
    unsigned char count;
    recv_all(fd, &count, 1);
    for (unsigned i = 0; i < count; ++i) {
        unsigned char desc[72];
        recv_all(fd, desc, 72);
    }
    send_all(fd, pick, 72);
    unsigned char theirs[72];
    recv_all(fd, theirs, 72);

    gnutls_certificate_credentials_t credentials;
    gnutls_session_t session;
    check(gnutls_global_init(), "gnutls_global_init");
    check(gnutls_certificate_allocate_credentials(&credentials), "credentials");
    if (gnutls_certificate_set_x509_trust_file(credentials, argv[7], GNUTLS_X509_FMT_PEM) != 1)
        fail("the picked authority did not load", argv[7]);
    check(gnutls_certificate_set_x509_key_file(credentials, argv[5], argv[6], GNUTLS_X509_FMT_PEM), "key file");
    check(gnutls_init(&session, server ? GNUTLS_SERVER : GNUTLS_CLIENT), "gnutls_init");
    check(gnutls_priority_set_direct(session, "NORMAL:-VERS-ALL:+VERS-TLS1.2", NULL), "priority");
    check(gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials), "credentials_set");
    if (server)
        gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
    gnutls_transport_set_int(session, fd);
    int result;
    do {
        result = gnutls_handshake(session);
    } while (result < 0 && gnutls_error_is_fatal(result) == 0);
    check(result, "handshake");
    unsigned status = 0;
    check(gnutls_certificate_verify_peers2(session, &status), "verify");
    if (status != 0)
        fail("our certificate did not verify against the picked authority", NULL);

    /* The client's byte 0xEA, then the verdicts (1: accepted): the server sends first. */
    unsigned char byte = 0;
    if (server) {
        if (gnutls_record_recv(session, &byte, 1) != 1 || byte != 0xEA)
            fail("no handshake byte", NULL);
    } else {
        byte = 0xEA;
        check((int)gnutls_record_send(session, &byte, 1), "send handshake byte");
    }
    byte = 1;
    check((int)gnutls_record_send(session, &byte, 1), "send verdict");
    if (gnutls_record_recv(session, &byte, 1) != 1 || byte != 1)
        fail("our certificate was not accepted", NULL);

    char buffer[4];
    if (server) {
        size_t got = 0;
        while (got < 4) {
            ssize_t r = gnutls_record_recv(session, buffer + got, 4 - got);
            if (r <= 0)
                fail("no ping", r < 0 ? gnutls_strerror((int)r) : NULL);
            got += (size_t)r;
        }
        if (memcmp(buffer, "ping", 4) != 0)
            fail("not a ping", NULL);
        check((int)gnutls_record_send(session, "pong", 4), "send pong");
    } else {
        check((int)gnutls_record_send(session, "ping", 4), "send ping");
        size_t got = 0;
        while (got < 4) {
            ssize_t r = gnutls_record_recv(session, buffer + got, 4 - got);
            if (r <= 0)
                fail("no pong", r < 0 ? gnutls_strerror((int)r) : NULL);
            got += (size_t)r;
        }
        if (memcmp(buffer, "pong", 4) != 0)
            fail("not a pong", NULL);
    }
    gnutls_deinit(session);
    gnutls_certificate_free_credentials(credentials);
    gnutls_global_deinit();
    close(fd);
    return 0;
}
