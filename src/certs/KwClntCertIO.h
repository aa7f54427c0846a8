#pragma once
// TLS channels between two processes of the system, and the one-shot request to the local
// communications service.
//
// A channel wraps one connected TCP socket. It is made with no certificate, key or trusted
// authority: before TLS starts, the two ends agree in clear text on the authorities to use
// (cccAuthSocket). Each side sends a hello offering the authorities it holds (the client also
// names the client whose certificate it wants), picks the peer's preferred authority under which
// it holds a certificate and key for its own client, loads that pair, tells the peer its pick,
// and trusts only the authority the peer picked. The client's byte 0xEA through TLS runs the
// handshake; each side then checks the peer's certificate and sends its verdict (1 accepted, 0
// rejected): the server always, the client when the server's version byte is above 0; each
// reads one when the peer sends one. A rejection fails both sides.
//
// Clear-text records, integers big-endian:
//   client hello  "SSLcLnT" 01, N (2 bytes), wanted name and NUL (N bytes), n, n descriptors
//   server hello  "SSLsVc" 01, n, n descriptors
//   descriptor    kind (4), serial (4, signed), CA surname (64, at most 63 bytes, NUL-padded)
//   pick          one descriptor; 72 zero bytes when no authority of the peer would do
//
// Time-outs are whole seconds: above 0 a limit for the whole call, 0 never wait (the call answers
// integer-family 100 "Try again when the socket is readable" or 101 "Try again when the socket is
// writable" and continues where it stopped when called again), below 0 no limit. They apply to
// non-blocking descriptors; on a blocking one the calls block inside the TLS library. The
// channel's own failures are integer-family: 1 general, 102 time-out, 103 connection closed, 104
// TLS library error (with the library's texts), 105 no common authority.
//
// Channels take no lock; one channel is used by one thread at a time. Writes never raise
// SIGPIPE. The channel never closes the caller's descriptor.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "foundation/CJyError.h"
#include "foundation/KwExport.h"
#include "net/JySocket.h"
#include "certs/KwClntCert.h"

// A resumable receive of a fixed number of bytes (the size of data) over the bare socket.
struct CCCInBuf {
    std::vector<char> data;
    uint32_t pos = 0;

    // Receives until data is full, resuming at pos. Integer-family 1 "Connection got unexpectedly
    // closed" at the end of the stream, 100 when the socket would block, errno-family "Socket
    // recv failed" for any other failure.
    CJyError recv(KWSOCKET descriptor);
};

// A resumable send of all of data over the bare socket.
struct CCCOutBuf {
    std::vector<char> data;
    uint32_t pos = 0;

    // Sends until pos reaches the end of data. Integer-family 101 when the socket would block,
    // errno-family "Socket send failed" for any other failure.
    CJyError send(KWSOCKET descriptor);
};

// One channel; made by cccInitSocket, freed by cccDestroySocket.
struct CCCSocket {
    CJySocket net_socket;
    SSL_CTX* ssl_ctx = nullptr;
    SSL* ssl = nullptr;
    bool is_server = false;
    // The client whose certificate this side presents; on the server, the name the client asked
    // for replaces it.
    std::string local_client_name;
    // The peer's client name; the client sends it as the wanted name.
    std::string remote_client_name;
    // When not empty, selects this side's certificates in place of local_client_name.
    std::string local_client_guid;
    // The server also offers the authorities it holds back by default.
    bool accept_builtin = false;
    // Stage flags: they only ever turn true.
    bool peer_magic_read = false;
    bool wanted_name_read = false;
    bool hello_sent = false;
    bool peer_list_read = false;
    bool answer_sent = false;
    bool peer_pick_read = false;
    bool verdict_sent = false;
    bool verdict_read = false;
    bool handshake_done = false;
    // The byte after the peer's magic, as a signed byte.
    int32_t peer_version = 0;
    std::shared_ptr<CCC_Cert> peer_cert;
    bool peer_revoked = false;
    bool peer_acceptable = true;
    // The own certificate and key loaded into ssl; empty until this side has picked.
    std::shared_ptr<CCC_Pair> picked_pair;
    // The authorities offered to the peer, in offer order.
    std::vector<CCC_CA> advertised_cas;
    CCCInBuf peer_magic_in;
    CCCInBuf wanted_name_in;
    CCCOutBuf hello_out;
    CCCInBuf peer_list_in;
    CCCOutBuf answer_out;
    CCCInBuf peer_pick_in;

    // One resumable run of the negotiation: every stage not yet done, in order, up to the first
    // that would block (100 / 101) or fails. *pair (when not NULL) receives the own pair as soon
    // as it is picked.
    // After the handshake, each side checks the other's certificate and tells it its verdict in
    // one byte; *cert (when not NULL) then receives the peer's certificate.
    CJyError authenticate(std::shared_ptr<CCC_Pair>* pair, std::shared_ptr<CCC_Cert>* cert);

private:
    // Decodes the peer's certificate into peer_cert and sets peer_acceptable / peer_revoked.
    CJyError checkPeerCertificate(const char* tag);
    // The peer refused our certificate: record that and ask the local service to check anew.
    void reactToRejection(const char* tag);
};

extern "C" {

// A new channel over the connected socket, in accept state for the server side and connect state
// otherwise, into *out (unchanged on failure: the TLS library's errors with "Couldn't create new
// SSL context" or "Couldn't initialize new SSL connection").
KW_EXPORT CJyError cccInitSocket(CJySocket socket, bool server, CCCSocket** out);
// Frees the channel, leaving the descriptor open; NULL is ignored.
KW_EXPORT void cccDestroySocket(CCCSocket* channel);
// The channel's socket into *out; nothing when either is NULL.
KW_EXPORT void cccGetNetSocket(CCCSocket* channel, CJySocket* out);
// The picked own pair and the peer's certificate, each into its out value when that is not NULL;
// nothing for a NULL channel.
KW_EXPORT void cccGetAuthResults(CCCSocket* channel, std::shared_ptr<CCC_Pair>* pair,
                                 std::shared_ptr<CCC_Cert>* cert);
// The names, the GUID and the server's wider offer, set before cccAuthSocket; success, or
// Win32-family 87 for a NULL channel (as every operation here but the destroy and the getters,
// which ignore it).
KW_EXPORT CJyError cccSetLocalClientName(CCCSocket* channel, const std::string& name);
KW_EXPORT CJyError cccSetLocalClientGUID(CCCSocket* channel, const std::string& guid);
KW_EXPORT CJyError cccSetRemoteClientName(CCCSocket* channel, const std::string& name);
KW_EXPORT CJyError cccAcceptBuiltIn(CCCSocket* channel);
// Writes all length bytes into the session / reads exactly length bytes from it, within the
// time-out; returns the count transferred, which is short only together with an error in
// *error. Integer-family 1 "Connection hasn't been authenticated yet" (and 0) before both picks;
// 102 "Send timed out" / "Receive timed out"; 103 "Socket got unexpectedly closed" when the peer
// has gone; 104 with the TLS library's texts for a failed handshake or a bad record; errno-family
// "SSL socket send failed" / "SSL socket receive failed" or "Couldn't wait for readiness of SSL
// socket" for system failures.
KW_EXPORT int cccSend(CCCSocket* channel, const void* data, int length, int timeout, CJyError* error);
KW_EXPORT int cccRecv(CCCSocket* channel, void* data, int length, int timeout, CJyError* error);
// Runs the negotiation within the time-out, waiting between runs (timeout 0: one run, its result
// unchanged). Integer-family 102 "Timedout" when the time is up.
KW_EXPORT CJyError cccAuthSocket(CCCSocket* channel, std::shared_ptr<CCC_Pair>* pair,
                                 std::shared_ptr<CCC_Cert>* cert, int timeout);

// Request/response maps over a ready channel: a 4-byte big-endian body length L, then for every
// entry in key order the key, NUL, the value, NUL. The time-out is passed to every cccSend or
// cccRecv made. cccSendMap sends the map as one block. cccRecvMap empties *map and receives one
// block into it: L above 0x2000000 is refused before anything more is read, a repeated key keeps
// its last value, and an entry without its NULs inside L is dropped; *map stays empty on failure.
KW_EXPORT CJyError cccSendMap(CCCSocket* channel, const std::map<std::string, std::string>& map, int timeout);
KW_EXPORT CJyError cccRecvMap(CCCSocket* channel, std::map<std::string, std::string>* map, int timeout);

// Connects the socket object (closed first) to the local communications service on 127.0.0.1 at
// "nKWDCCCPort" of "Runtime" and authenticates a new client channel over it into *out. On failure
// *out is NULL and the socket is closed: integer-family 1 "Couldn't retrieve KWD CCC port number
// from registry" without a port, else the failing step's error with "Couldn't connect socket to
// 127.0.0.1:%d". The caller destroys the channel and closes the socket.
KW_EXPORT CJyError cccConnectToKWD(CCCSocket** out, CJySocket* socket);
// Sends the request to the local service over a fresh link and, when answer is not NULL, receives
// its answer map; the link is closed again either way. The first failure is returned.
KW_EXPORT CJyError cccSendToKWD(const std::map<std::string, std::string>& request,
                                std::map<std::string, std::string>* answer);

}

// Test seam of the link to the local service.
struct KwClntCertKWDTest {
    // The longest the link's handshake, send and receive each wait, in seconds (120).
    static int waitSeconds;
};

// The verification callback of every channel: logs each certificate of the peer's chain (a
// failure as an error line) and returns preverify unchanged. Exposed for tests.
int cccSSLVerifyCB(int preverify, X509_STORE_CTX* context);
