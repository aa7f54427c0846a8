/*
 * Wraps an already connected socket in a TLS session and authenticates both ends through a short
 * negotiation sent in the clear before the handshake. Each side sends a hello (magic, version, for
 * a client the wanted client name, then up to 255 authority descriptors), reads the peer's hello,
 * answers with the first offered authority it holds a key pair for, and reads the peer's answer;
 * the authority the peer picked from our offer becomes the session's only trusted CA. The client's
 * first encrypted byte then runs the handshake, each side judges the peer's certificate
 * (revocation, and in common-criteria mode digest and SAN), and verdict bytes are exchanged.
 * CCCSocket::authenticate keeps each stage's progress in flags and partly filled buffers on the
 * channel, so on a non-blocking socket it returns code 100 or 101 and a later call resumes where
 * it stopped; cccAuthSocket repeats it with waits. cccSend and cccRecv refuse a channel until both
 * negotiation answers have been exchanged.
 */
#include "certs/KwClntCertIO.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/KWPI_Focus.h"
#include "config/KWPlatformInfo.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/KwEntryGuard.h"
#include "net/JyPollOne.h"
#include "certs/KwClntCertDomain.h"
#include "certs/KwClntCertInit.h"
#include "certs/KwClntCertSPP.h"
#include "certs/KwClntCertStore.h"

namespace {

// The magic texts go out without their terminating NUL: 7 bytes in a client's hello, 6 in a
// server's, each followed by one version byte.
const char kClientMagic[] = "SSLcLnT";
const char kServerMagic[] = "SSLsVc";
const size_t kClientMagicSize = sizeof kClientMagic - 1;
const size_t kServerMagicSize = sizeof kServerMagic - 1;
// A peer's version byte above 0 makes this side also send its verdict (as a client) or also read
// one (as a server) after the handshake.
const char kVersion = 1;
// The client's first byte through TLS; its write runs the handshake.
const unsigned char kHandshakeByte = 0xEA;
// Bytes of the name field on the wire, NUL included, so at most 63 characters of a name travel.
const int kNameSize = 64;
// Wire size of one descriptor: 4-byte kind, 4-byte serial and kNameSize name bytes (4 + 4 + 64).
const size_t kDescSize = 72;
// The count byte of a hello cannot say more.
const size_t kMaxOffered = 255;

// Kind values carried in descriptors and in CCC_Cert::kind; a descriptor of kind 0 (all zero
// bytes) is the answer that says nothing was picked.
const int kKindBuiltIn = 1;
const int kKindDomain = 2;
const int kKindOrdinary = 3;

}  // namespace

// An authority as the negotiation names it, in host order.
struct CACertDesc {
    int32_t kind;
    int32_t serial;
    // Always NUL-terminated: DescOf copies at most 63 characters into a zeroed field and GetDesc
    // overwrites the last byte.
    char name[kNameSize];
};

namespace {

// Appends the value as 4 bytes, most significant first, so the wire form is the same on every
// host; -1 becomes FF FF FF FF.
void PutInt(std::vector<char>* out, int32_t value)
{
    const uint32_t bits = static_cast<uint32_t>(value);
    for (int shift = 24; shift >= 0; shift -= 8)
        out->push_back(static_cast<char>((bits >> shift) & 0xFF));
}

// Inverse of PutInt: reads 4 big-endian bytes, so 00 00 01 02 gives 258.
int32_t GetInt(const char* in)
{
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(in);
    return static_cast<int32_t>((uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
                                uint32_t{bytes[3]});
}

// Copies kind, serial and at most 63 characters of the surname; the {} initialisation leaves the
// rest of the name zero, so the wire form carries no stray bytes.
CACertDesc DescOf(const CCC_Cert& cert)
{
    CACertDesc desc{};
    desc.kind = cert.kind;
    desc.serial = cert.serial;
    strncpy(desc.name, cert.surname.c_str(), kNameSize - 1);
    return desc;
}

// Emits the 72-byte wire form: kind 3, serial 5 and name "ab" give 00 00 00 03 00 00 00 05 'a' 'b'
// and 62 zero bytes.
void PutDesc(std::vector<char>* out, const CACertDesc& desc)
{
    PutInt(out, desc.kind);
    PutInt(out, desc.serial);
    out->insert(out->end(), desc.name, desc.name + kNameSize);
}

// The wire form at in, its name cut at the last byte.
CACertDesc GetDesc(const char* in)
{
    CACertDesc desc{};
    desc.kind = GetInt(in);
    desc.serial = GetInt(in + 4);
    // Reads a full kNameSize bytes, so in must point at a whole 72-byte descriptor; the callers
    // size their buffers in kDescSize steps.
    memcpy(desc.name, in + 8, kNameSize);
    desc.name[kNameSize - 1] = '\0';
    return desc;
}

// A descriptor matches an authority only when the authority has a certificate and kind, serial and
// the whole surname all agree.
bool Matches(const CACertDesc& desc, const CCC_CA& ca)
{
    return ca.cert && desc.kind == ca.cert->kind && desc.serial == ca.cert->serial && ca.cert->surname == desc.name;
}

bool WouldBlock(int error)
{
    // Both codes are tested because platforms may give them different values.
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Waits until the descriptor is readable or writable, at most the given seconds (below 0: no
// limit). A failed wait with EINTR counts as ready. *error holds the failure otherwise.
bool WaitReady(KWSOCKET descriptor, bool forRead, int seconds, CJyError* error, const char* failureText)
{
    // A limit of 3 seconds becomes 3000 ms and -1 asks JyPollOne for no limit. Any result not
    // below zero counts as ready, the end of the wait included, and the caller's own deadline
    // check decides whether to give up.
    const int64_t ms = seconds < 0 ? -1 : static_cast<int64_t>(seconds) * 1000;
    if (JyPollOne(descriptor, forRead ? JY_POLL_READ : JY_POLL_WRITE, ms, nullptr) < 0 && errno != EINTR) {
        *error = FXErrorUtil::ErrorErrNo(FXLOC, errno, "%s", failureText);
        return false;
    }
    return true;
}

// A socket BIO whose writes never raise SIGPIPE, so that a peer that went away is a failed
// write and not the end of the host process.
int WriteNoSignal(BIO* bio, const char* data, int length)
{
    int descriptor = -1;
    // The descriptor is the one BIO_set_fd gave the BIO in cccInitSocket. Clearing the flags first
    // keeps a retry flag from an earlier call from outliving a send that worked.
    BIO_get_fd(bio, &descriptor);
    BIO_clear_retry_flags(bio);
    ssize_t sent = send(descriptor, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    // For a would-block failure the retry flag makes the TLS library report SSL_ERROR_WANT_WRITE
    // rather than a hard error; other failures leave errno for Transfer's SSL_ERROR_SYSCALL
    // branch.
    if (sent <= 0 && BIO_sock_should_retry(static_cast<int>(sent)))
        BIO_set_retry_write(bio);
    return static_cast<int>(sent);
}

const BIO_METHOD* SocketMethod()
{
    // Built once on first use as a function-local static and kept for the life of the process;
    // NULL when BIO_meth_new fails, which cccInitSocket reports as a failed connection setup.
    static BIO_METHOD* method = [] {
        const BIO_METHOD* base = BIO_s_socket();
        BIO_METHOD* own = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                       "socket without SIGPIPE");
        if (own == nullptr)
            return own;
        // Only the write is replaced; reading, control (which BIO_set_fd and BIO_get_fd go
        // through), creation and destruction are those of the standard socket BIO.
        BIO_meth_set_write(own, WriteNoSignal);
        BIO_meth_set_read(own, BIO_meth_get_read(base));
        BIO_meth_set_puts(own, BIO_meth_get_puts(base));
        BIO_meth_set_ctrl(own, BIO_meth_get_ctrl(base));
        BIO_meth_set_create(own, BIO_meth_get_create(base));
        BIO_meth_set_destroy(own, BIO_meth_get_destroy(base));
        return own;
    }();
    return method;
}

// Whether the queued errors say that the peer ended the stream in the middle of a record or of
// the handshake: the peer has gone, as for an end of stream seen by the system call.
bool UnexpectedEof()
{
    // Peeks at the newest queued error without removing it, so the caller's following
    // cccGetSSLErrors still drains the queue.
    unsigned long code = ERR_peek_last_error();
    return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// A missing channel is the caller's mistake, reported instead of followed.
CJyError NoChannel(const FXCodeLocation& location)
{
    return FXErrorUtil::ErrorWin32(location, 87, "Invalid input parameter, channel is NULL");
}

CJyError Closed(const FXCodeLocation& location)
{
    // Code 103 stands for a peer that went away; Transfer uses it alike for end of stream, reset
    // and broken pipe.
    return FXErrorUtil::ErrorInt(location, 103, "Socket got unexpectedly closed");
}

// The shared body of cccSend and cccRecv.
int Transfer(CCCSocket* channel, char* data, int length, int timeout, CJyError* error, bool sending)
{
    if (channel == nullptr) {
        *error = NoChannel(FXLOC);
        return 0;
    }
    // Both negotiation answers must be exchanged first, since only then does the session hold our
    // certificate and the trusted CA; the handshake byte in authenticate already passes this
    // check.
    if (!channel->answer_sent || !channel->peer_pick_read) {
        *error = FXErrorUtil::ErrorInt(FXLOC, 1, "Connection hasn't been authenticated yet");
        return 0;
    }
    // Empties the thread's error queue, because SSL_get_error below reads it and a stale entry
    // would turn a retry into a failure.
    cccGetSSLErrors();
    *error = CJyError::Success();
    // The deadline counts whole seconds from the start of the call, not from each wait.
    const time_t start = timeout > 0 ? time(nullptr) : 0;
    const KWSOCKET descriptor = channel->net_socket.GetDescriptor();
    int done = 0;
    // Loops until every byte has moved; each return gives the count moved so far, even with *error
    // set, so a caller can tell how much of a partial transfer went through.
    while (done < length) {
        errno = 0;
        int result = sending ? SSL_write(channel->ssl, data + done, length - done)
                             : SSL_read(channel->ssl, data + done, length - done);
        if (result > 0) {
            done += result;
            continue;
        }
        // errno is saved before SSL_get_error, which may call into the library and change it.
        const int savedErrno = errno;
        bool forRead;
        switch (SSL_get_error(channel->ssl, result)) {
        case SSL_ERROR_WANT_READ:
            // With timeout 0 the caller does its own waiting: code 100 asks it to call again once
            // readable, and the returned count says how much already moved.
            if (timeout == 0) {
                *error = FXErrorUtil::ErrorInt(FXLOC, 100, "Try again when the socket is readable");
                return done;
            }
            forRead = true;
            break;
        case SSL_ERROR_WANT_WRITE:
            if (timeout == 0) {
                *error = FXErrorUtil::ErrorInt(FXLOC, 101, "Try again when the socket is writable");
                return done;
            }
            forRead = false;
            break;
        // errno 0 here is an end of stream that came without a closing alert.
        case SSL_ERROR_SYSCALL:
            cccGetSSLErrors();
            if (savedErrno == EINTR)
                continue;
            // A reset or broken pipe is the peer having gone, like an end of stream.
            if (savedErrno == 0 || savedErrno == EPIPE || savedErrno == ECONNRESET) {
                *error = Closed(FXLOC);
                return done;
            }
            *error = FXErrorUtil::ErrorErrNo(FXLOC, savedErrno, "%s",
                                             sending ? "SSL socket send failed" : "SSL socket receive failed");
            return done;
        // The peer closed the TLS stream with a closing alert.
        case SSL_ERROR_ZERO_RETURN:
            cccGetSSLErrors();
            *error = Closed(FXLOC);
            return done;
        default:
            if (UnexpectedEof()) {
                cccGetSSLErrors();
                *error = Closed(FXLOC);
                return done;
            }
            *error = cccGetSSLErrors();
            error->Push(FXLOC);
            return done;
        }
        // Example: timeout 5 started at t, SSL_read asks for reading at t+2, so the wait is at
        // most 3 seconds; reaching t+5 or later ends the call with code 102 and the bytes moved so
        // far.
        int remaining = -1;
        if (timeout > 0) {
            const time_t now = time(nullptr);
            if (now >= start + timeout) {
                *error = FXErrorUtil::ErrorInt(FXLOC, 102, "%s", sending ? "Send timed out" : "Receive timed out");
                return done;
            }
            remaining = static_cast<int>(start + timeout - now);
        }
        if (!WaitReady(descriptor, forRead, remaining, error, "Couldn't wait for readiness of SSL socket"))
            return done;
    }
    return done;
}

// Text for logs and error messages only: kind 3 with name "ca1" and serial 7 gives "ca1/7 CA", the
// other two known kinds a fixed label each, and any other kind "UNKNOWN CA".
std::string desc2str(const CACertDesc& desc)
{
    switch (desc.kind) {
    case kKindBuiltIn:
        return "BUILTIN CA";
    case kKindDomain:
        return "NEXCELL CA";
    case kKindOrdinary:
        return std::string(desc.name) + "/" + std::to_string(desc.serial) + " CA";
    default:
        return "UNKNOWN CA";
    }
}

// The built-in authority last; the others newest (largest serial) first.
int cacertdesc_sorter(const void* left, const void* right)
{
    const CACertDesc* a = static_cast<const CACertDesc*>(left);
    const CACertDesc* b = static_cast<const CACertDesc*>(right);
    const bool aBuiltIn = a->kind == kKindBuiltIn;
    const bool bBuiltIn = b->kind == kKindBuiltIn;
    // Example: ordinary serials 3 and 9 and a built-in one sort as 9, 3, built-in; qsort is not
    // stable, so descriptors of equal serial may come out in either order.
    if (aBuiltIn != bBuiltIn)
        return aBuiltIn ? 1 : -1;
    if (a->serial != b->serial)
        return a->serial > b->serial ? -1 : 1;
    return 0;
}

// Whether a management server lets built-in certificates in ("nCSAllowBuiltinCerts" of "Kwd";
// unreadable counts as allowed).
bool AllowBuiltinOnNS()
{
    // Without a focus no setting applies and built-in certificates are allowed; allow starts at 1,
    // so a lookup that leaves it unchanged also allows.
    const char* focus = KWPI_Focus::getFocus();
    if (focus == nullptr || *focus == '\0')
        return true;
    KWPlatformInfo info;
    unsigned long allow = 1;
    if (!info.getNumber("Kwd", "nCSAllowBuiltinCerts", &allow))
        return true;
    return allow != 0;
}

}  // namespace

CJyError CCCInBuf::recv(KWSOCKET descriptor)
{
    // The buffer's size is the number of bytes wanted, set by the caller before the first call;
    // pos persists, so after code 100 the next call goes on filling from where it stopped.
    while (pos < data.size()) {
        ssize_t got = ::recv(descriptor, data.data() + pos, data.size() - pos, 0);
        if (got > 0) {
            pos += static_cast<uint32_t>(got);
            continue;
        }
        // A zero-byte read means the peer closed before the negotiation finished.
        if (got == 0)
            return FXErrorUtil::ErrorInt(FXLOC, 1, "Connection got unexpectedly closed");
        if (errno == EINTR)
            continue;
        if (WouldBlock(errno))
            return FXErrorUtil::ErrorInt(FXLOC, 100, "Try again when the socket is readable");
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Socket recv failed");
    }
    return CJyError::Success();
}

CJyError CCCOutBuf::send(KWSOCKET descriptor)
{
    // MSG_NOSIGNAL turns a peer that went away into an error rather than SIGPIPE; pos persists as
    // in CCCInBuf::recv, so a send retried after code 101 resumes mid-buffer.
    while (pos < data.size()) {
        ssize_t sent = ::send(descriptor, data.data() + pos, data.size() - pos, MSG_NOSIGNAL);
        if (sent >= 0) {
            pos += static_cast<uint32_t>(sent);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (WouldBlock(errno))
            return FXErrorUtil::ErrorInt(FXLOC, 101, "Try again when the socket is writable");
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Socket send failed");
    }
    return CJyError::Success();
}

int cccSSLVerifyCB(int preverify, X509_STORE_CTX* context)
{
    // Only logs: returning preverify unchanged leaves the outcome to the library's chain check
    // against the store that authenticate installs.
    X509* cert = X509_STORE_CTX_get_current_cert(context);
    const int depth = X509_STORE_CTX_get_error_depth(context);
    const int code = X509_STORE_CTX_get_error(context);
    char issuer[256] = "";
    char subject[256] = "";
    long serial = 0;
    if (cert != nullptr) {
        serial = ASN1_INTEGER_get(X509_get_serialNumber(cert));
        // X509_NAME_oneline cuts each name to fit the 256-byte buffers, so long names are logged
        // shortened.
        X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
        X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
    }
    if (preverify != 0) {
        cccDebug("cccSSLVerifyCB", 3,
                 "Successfully verified certificate using certificate at depth %d: S/N=%d, issuer=\"%s\", "
                 "subject=\"%s\"",
                 depth, static_cast<int>(serial), issuer, subject);
    } else {
        cccError("cccSSLVerifyCB", "Failed to verify certificate at depth %d: S/N=%d, issuer=\"%s\", subject=\"%s\", "
                 "err=%d (%s)",
                 depth, static_cast<int>(serial), issuer, subject, code, X509_verify_cert_error_string(code));
    }
    return preverify;
}

CJyError CCCSocket::authenticate(std::shared_ptr<CCC_Pair>* pair, std::shared_ptr<CCC_Cert>* cert)
{
    // Each stage below is guarded by a flag on the channel and skipped once done, so after code
    // 100 or 101 a new call resumes at the stage that stopped; both roles run the stages in this
    // order.
    const char* tag = is_server ? "cccAuthServer" : "cccAuthClient";
    const KWSOCKET descriptor = net_socket.GetDescriptor();
    cccGetSSLErrors();

    // The offer is computed once per channel; later calls reuse advertised_cas, which also serves
    // to check the peer's pick.
    if (advertised_cas.empty()) {
        cccDebug(tag, 3, "Authenticating %s socket %d", is_server ? "server" : "client", static_cast<int>(descriptor));
        std::vector<CCC_CA> loaded;
        CJyError error = cccLoadCerts(&loaded, nullptr, false);
        if (error.IsError())
            return error.Push(FXLOC, "Couldn't load SSL certificates");
        if (loaded.empty())
            return FXErrorUtil::ErrorInt(FXLOC, 1, "Don't have any SSL certificates locally");
        bool haveOrdinary = false;
        for (const CCC_CA& ca : loaded)
            haveOrdinary = haveOrdinary || ca.cert->kind == kKindOrdinary;
        // A client, a store without ordinary authorities, a channel marked by cccAcceptBuiltIn, or
        // one of the two server-type checks offers every authority; otherwise a server offers only
        // ordinary ones.
        const bool offerAll = !haveOrdinary || !is_server || accept_builtin || cccIsZorvelServer() ||
                              (cccIsNS() && AllowBuiltinOnNS());
        for (const CCC_CA& ca : loaded) {
            // Stops at 255 so the count fits in its single byte.
            if (advertised_cas.size() == kMaxOffered)
                break;
            if (offerAll || ca.cert->kind == kKindOrdinary)
                advertised_cas.push_back(ca);
        }
    }

    if (!hello_sent) {
        // The hello is built once; after code 101 the same bytes go on from hello_out.pos.
        if (hello_out.data.empty()) {
            std::vector<char>& out = hello_out.data;
            if (is_server) {
                out.assign(kServerMagic, kServerMagic + kServerMagicSize);
                out.push_back(kVersion);
            } else {
                out.assign(kClientMagic, kClientMagic + kClientMagicSize);
                out.push_back(kVersion);
                // The wanted name is cut where its length field ends.
                const size_t nameLength = std::min<size_t>(remote_client_name.size(), 0xFFFE);
                // The length counts the trailing NUL: a name "host1" gives n = 6, sent as 00 06,
                // then the 5 characters and a 0 byte.
                const size_t n = nameLength + 1;
                out.push_back(static_cast<char>((n >> 8) & 0xFF));
                out.push_back(static_cast<char>(n & 0xFF));
                out.insert(out.end(), remote_client_name.begin(), remote_client_name.begin() + nameLength);
                out.push_back('\0');
            }
            // A count byte, then one 72-byte descriptor per offered authority, in the order
            // cccLoadCerts returned them.
            out.push_back(static_cast<char>(advertised_cas.size()));
            for (const CCC_CA& ca : advertised_cas) {
                CACertDesc desc = DescOf(*ca.cert);
                cccDebug(tag, 3, "Advertising %s", desc2str(desc).c_str());
                PutDesc(&out, desc);
            }
        }
        CJyError error = hello_out.send(descriptor);
        if (error.IsError())
            return error.Push(FXLOC);
        hello_sent = true;
    }

    if (!peer_magic_read) {
        // Checks the magic of the opposite role, so two clients or two servers talking to each
        // other fail here.
        const char* magic = is_server ? kClientMagic : kServerMagic;
        const size_t magicSize = is_server ? kClientMagicSize : kServerMagicSize;
        if (peer_magic_in.data.empty())
            peer_magic_in.data.resize(magicSize + 1);
        CJyError error = peer_magic_in.recv(descriptor);
        if (error.IsError())
            return error.Push(FXLOC);
        if (memcmp(peer_magic_in.data.data(), magic, magicSize) != 0)
            return FXErrorUtil::ErrorInt(FXLOC, 1, "Peer presented an invalid signature");
        // Read as signed, so a byte of 0x80 or above counts as a version below 1 and turns off the
        // optional half of the verdict exchange.
        peer_version = static_cast<signed char>(peer_magic_in.data[magicSize]);
        peer_magic_read = true;
    }

    if (is_server && !wanted_name_read) {
        // The buffer first holds the 2-byte length, then grows by the name it announces.
        if (wanted_name_in.data.empty())
            wanted_name_in.data.resize(2);
        CJyError error = wanted_name_in.recv(descriptor);
        if (error.IsError())
            return error.Push(FXLOC);
        const std::vector<char>& in = wanted_name_in.data;
        const size_t n = (size_t{static_cast<unsigned char>(in[0])} << 8) | static_cast<unsigned char>(in[1]);
        // Only a buffer still at its 2-byte length grows; on a resumed call it already holds 2 + n
        // bytes and the recv above went on filling it.
        if (in.size() == 2 && n > 0) {
            wanted_name_in.data.resize(2 + n);
            error = wanted_name_in.recv(descriptor);
            if (error.IsError())
                return error.Push(FXLOC);
        }
        if (n == 0) {
            local_client_name.clear();
        } else {
            // The last byte is forced to NUL whatever the client sent, so the name ends within the
            // announced length.
            wanted_name_in.data.back() = '\0';
            local_client_name = wanted_name_in.data.data() + 2;
        }
        cccDebug(tag, 3, "Client wants to connect to cname \"%s\"", local_client_name.c_str());
        wanted_name_read = true;
    }

    if (!peer_list_read) {
        // The count byte, then the descriptors it announces.
        if (peer_list_in.data.empty())
            peer_list_in.data.resize(1);
        CJyError error = peer_list_in.recv(descriptor);
        if (error.IsError())
            return error.Push(FXLOC);
        const size_t count = static_cast<unsigned char>(peer_list_in.data[0]);
        // An empty offer leaves nothing to pick, so the negotiation stops here before any answer
        // goes out.
        if (count == 0)
            return FXErrorUtil::ErrorInt(FXLOC, 1, "Didn't get any allowed CA certificates from the peer");
        if (peer_list_in.data.size() == 1) {
            // Example: a count of 2 grows the buffer to 1 + 144 bytes, the i-th descriptor
            // starting at 1 + 72 * i.
            peer_list_in.data.resize(1 + kDescSize * count);
            error = peer_list_in.recv(descriptor);
            if (error.IsError())
                return error.Push(FXLOC);
        }
        peer_list_read = true;
    }

    if (!answer_sent) {
        // The answer is built once; a resumed call only resends it.
        if (answer_out.data.empty()) {
            const size_t count = static_cast<unsigned char>(peer_list_in.data[0]);
            std::vector<CACertDesc> offered;
            for (size_t i = 0; i < count; ++i) {
                offered.push_back(GetDesc(peer_list_in.data.data() + 1 + i * kDescSize));
                cccDebug(tag, 3, "Peer advertised %s", desc2str(offered.back()).c_str());
            }
            // The order decides the pick: the largest matching serial wins, and a built-in
            // authority only when no other one matches.
            qsort(offered.data(), offered.size(), sizeof(CACertDesc), cacertdesc_sorter);

            cccDebug(tag, 3, "Loading SSL certs for client \"%s\" (\"%s\")", local_client_name.c_str(),
                     local_client_guid.c_str());
            std::vector<CCC_CA> own;
            // Own pairs are looked up by GUID when one was set, else by name; on a server the name
            // is the one the client asked for.
            const std::string& wanted = local_client_guid.empty() ? local_client_name : local_client_guid;
            CJyError error = cccLoadCerts(&own, wanted.c_str(), true);
            if (error.IsError())
                return error.Push(FXLOC, "Couldn't load SSL certificates for client \"%s\" (\"%s\")",
                                  local_client_name.c_str(), local_client_guid.c_str());
            for (const CCC_CA& ca : own) {
                for (const auto& ownPair : ca.pairs)
                    cccDebug(tag, 3, "Have certificate CN=\"%s\", GN=\"%s\", S/N=%d",
                             ownPair->cert->common_name.c_str(), ownPair->cert->given_name.c_str(),
                             static_cast<int>(ownPair->cert->serial));
            }
            if (own.empty())
                return FXErrorUtil::ErrorInt(FXLOC, 1, "Don't have any SSL certificates for client \"%s\" (\"%s\") locally",
                                             local_client_name.c_str(), local_client_guid.c_str());
            // Logs at level 0 the case where only the built-in authority was found for the
            // requested client, with the machine name from the platform information.
            if (own.size() == 1 && own[0].cert->kind == kKindBuiltIn) {
                KWPlatformInfo info;
                const char* physical = info.getPhysicalMachine();
                cccDebug(tag, 0,
                         "Only built-in certificate is loaded. Client name requested by remote end: (%s)(%s). "
                         "Physical node in the registry: (%s).",
                         local_client_name.c_str(), local_client_guid.c_str(), physical != nullptr ? physical : "");
            }

            // The first offered descriptor, in sorted order, that names one of our authorities
            // holding at least one key pair.
            const CCC_CA* match = nullptr;
            for (const CACertDesc& desc : offered) {
                for (const CCC_CA& ca : own) {
                    if (Matches(desc, ca) && !ca.pairs.empty()) {
                        match = &ca;
                        break;
                    }
                }
                if (match != nullptr)
                    break;
            }
            if (match != nullptr) {
                // The authority's last pair is installed on the session only, not on the context,
                // and picked_pair keeps it for the later stages and for cccGetAuthResults.
                const std::shared_ptr<CCC_Pair>& chosen = match->pairs.back();
                SSL_use_PrivateKey(ssl, chosen->key ? chosen->key->pkey : nullptr);
                SSL_use_certificate(ssl, chosen->cert ? chosen->cert->x509 : nullptr);
                picked_pair = chosen;
                if (pair != nullptr)
                    *pair = chosen;
                cccDebug(tag, 3, "Successfully loaded certificates and keys");
                CACertDesc desc = DescOf(*match->cert);
                cccDebug(tag, 3, "Picking %s", desc2str(desc).c_str());
                PutDesc(&answer_out.data, desc);
            } else {
                cccDebug(tag, 3, "Peer didn't offer a compatible CA");
                // 72 zero bytes, kind 0, tell the peer nothing was picked; they are still sent so
                // the peer ends with its own error instead of waiting for an answer.
                answer_out.data.assign(kDescSize, '\0');
            }
            // A key that does not open or match its certificate shows in the handshake; what the
            // library queued here belongs to no later call.
            cccGetSSLErrors();
        }
        CJyError error = answer_out.send(descriptor);
        if (error.IsError())
            return error.Push(FXLOC);
        answer_sent = true;
    }

    if (!peer_pick_read) {
        if (peer_pick_in.data.empty())
            peer_pick_in.data.resize(kDescSize);
        CJyError error = peer_pick_in.recv(descriptor);
        if (error.IsError())
            return error.Push(FXLOC);
        // The peer's pick names one of our offered authorities; kind 0 is its empty answer.
        const CACertDesc picked = GetDesc(peer_pick_in.data.data());
        if (picked.kind == 0)
            return FXErrorUtil::ErrorInt(FXLOC, 105, "Peer didn't accept any of our CAs. LocalClient: %s, RemoteClient: %s",
                                         local_client_name.c_str(), remote_client_name.c_str());
        cccDebug(tag, 3, "Peer picked %s", desc2str(picked).c_str());
        const CCC_CA* trusted = nullptr;
        // The pick must be one we offered, so a peer cannot make this side trust an authority
        // outside advertised_cas.
        for (const CCC_CA& ca : advertised_cas) {
            if (Matches(picked, ca)) {
                trusted = &ca;
                break;
            }
        }
        if (trusted == nullptr)
            return FXErrorUtil::ErrorInt(FXLOC, 1, "Peer picked unsupported %s. LocalClient: %s, RemoteClient: %s",
                                         desc2str(picked).c_str(), local_client_name.c_str(),
                                         remote_client_name.c_str());
        // The store holds this single CA, so the peer's certificate must chain to the authority it
        // picked.
        X509_STORE* store = X509_STORE_new();
        if (store == nullptr)
            return cccGetSSLErrors().Push(FXLOC, "Couldn't create new certificate store");
        if (X509_STORE_add_cert(store, trusted->cert->x509) != 1) {
            X509_STORE_free(store);
            return cccGetSSLErrors().Push(FXLOC, "Couldn't add CA certificate to the store");
        }
        // Verification of the session reads the context's store, so this replaces the trust of
        // the session made before it.
        SSL_CTX_set_cert_store(ssl_ctx, store);
        cccDebug(tag, 3, "Successfully initialized certificate store");
        peer_pick_read = true;
        cccDebug(tag, 3, "Performing actual SSL authentication");
    }

    // Both answers are out by now, so a missing own pair is reported only after the peer has
    // received our empty answer.
    if (!picked_pair)
        return FXErrorUtil::ErrorInt(FXLOC, 105, "Peer didn't offer a compatible CA");

    // The handshake rides on one application byte: the client's SSL_write and the server's
    // SSL_read drive connect and accept. Timeout 0 hands a would-block back as code 100 or 101,
    // and handshake_done stays false so the next call tries again.
    if (!handshake_done) {
        CJyError error;
        if (is_server) {
            unsigned char byte = 0;
            const int got = cccRecv(this, &byte, 1, 0, &error);
            if (error.IsError())
                return error.Push(FXLOC);
            // Any other byte means the stream is not the one negotiated; the message names both
            // picks from the stored wire buffers.
            if (got != 1 || byte != kHandshakeByte) {
                const std::string peerPick = desc2str(GetDesc(peer_pick_in.data.data()));
                const std::string ownPick = desc2str(GetDesc(answer_out.data.data()));
                return FXErrorUtil::ErrorInt(FXLOC, 104, "SSL authentication has failed. Peer %s picked %s. Local client %s picked %s",
                                             remote_client_name.c_str(), peerPick.c_str(), local_client_name.c_str(),
                                             ownPick.c_str());
            }
        } else {
            const unsigned char byte = kHandshakeByte;
            const int sent = cccSend(this, &byte, 1, 0, &error);
            if (error.IsError())
                return error.Push(FXLOC, "SSL authentication has failed");
            if (sent != 1)
                return FXErrorUtil::ErrorInt(FXLOC, 104, "SSL authentication has failed");
        }
        handshake_done = true;
    }

    // peer_cert stays empty until checkPeerCertificate has decoded the certificate, so a decoding
    // failure is retried on the next call.
    if (!peer_cert) {
        CJyError error = checkPeerCertificate(tag);
        if (error.IsError())
            return error;
    }

    // A server always sends a verdict and a client always reads one; the client sends its verdict
    // only when the server's version byte is above 0, and the server reads one only when the
    // client's is.
    const bool peerSpeaksVerdicts = peer_version > 0;
    if (!verdict_sent && (is_server || peerSpeaksVerdicts)) {
        // 1 only for a certificate that is neither revoked nor refused by the common-criteria
        // checks.
        const unsigned char verdict = peer_revoked ? 0 : (peer_acceptable ? 1 : 0);
        CJyError error;
        // Our verdict goes out before the peer's is read and before our own refusal is reported,
        // so the peer learns of it even when this side then fails.
        cccSend(this, &verdict, 1, 0, &error);
        if (error.IsError())
            return error.Push(FXLOC);
        verdict_sent = true;
    }

    const CCC_Cert& own = *picked_pair->cert;
    if (!verdict_read && (!is_server || peerSpeaksVerdicts)) {
        unsigned char verdict = 0;
        CJyError error;
        cccRecv(this, &verdict, 1, 0, &error);
        if (error.IsError())
            return error.Push(FXLOC);
        verdict_read = true;
        // 0 means the peer refused our certificate; reactToRejection may record it or request
        // action before the error returns.
        if (verdict == 0) {
            reactToRejection(tag);
            return FXErrorUtil::ErrorInt(FXLOC, 1, "Peer rejected our certificate (Client=%s, S/N=%d, GUID=%s) as revoked, "
                                         "Peer's client certificate (RemoteClient=%s, S/N=%d, GUID=%s).",
                                         local_client_name.c_str(), static_cast<int>(own.serial), own.surname.c_str(),
                                         remote_client_name.c_str(), static_cast<int>(peer_cert->serial),
                                         peer_cert->given_name.c_str());
        }
    }

    // The peer's certificate is handed out even when the two checks below fail, so a caller can
    // still inspect it.
    if (cert != nullptr)
        *cert = peer_cert;
    if (peer_revoked)
        return FXErrorUtil::ErrorInt(FXLOC, 1, "Peer (%s) presented a revoked client certificate, S/N=%d, GUID=%s",
                                     remote_client_name.c_str(), static_cast<int>(peer_cert->serial),
                                     peer_cert->given_name.c_str());
    if (!peer_acceptable)
        return FXErrorUtil::ErrorInt(FXLOC, 1, "Peer (%s) presented an unsupported client certificate, S/N=%d, GUID=%s",
                                     remote_client_name.c_str(), static_cast<int>(peer_cert->serial),
                                     peer_cert->given_name.c_str());
    return CJyError::Success();
}

CJyError CCCSocket::checkPeerCertificate(const char* tag)
{
    // SSL_get_peer_certificate returns a new reference, released by X509_free on every path below.
    X509* handle = SSL_get_peer_certificate(ssl);
    if (handle == nullptr) {
        CJyError error = cccGetSSLErrors();
        if (!error.IsError())
            return FXErrorUtil::ErrorInt(FXLOC, 104, "Couldn't retrieve peer's certificate");
        return error.Push(FXLOC, "Couldn't retrieve peer's certificate");
    }
    // Decodes into peer_cert, then keeps the PEM text; a memory BIO that cannot be made or written
    // counts as a parse failure.
    CJyError error = cccDecodeCert(handle, &peer_cert);
    if (!error.IsError()) {
        BIO* bio = BIO_new(BIO_s_mem());
        if (bio == nullptr || PEM_write_bio_X509(bio, handle) != 1) {
            error = cccGetSSLErrors();
        } else {
            char* text = nullptr;
            const long size = BIO_get_mem_data(bio, &text);
            if (size > 0)
                peer_cert->pem.assign(text, static_cast<size_t>(size));
        }
        BIO_free(bio);
    }
    // peer_cert is reset on failure so that authenticate runs this again; an empty PEM text also
    // counts as failure.
    if (error.IsError() || !peer_cert || peer_cert->pem.empty()) {
        X509_free(handle);
        peer_cert.reset();
        return error.Push(FXLOC, "Couldn't parse peer's certificate");
    }

    const CCC_Cert& own = *picked_pair->cert;
    const int serial = static_cast<int>(peer_cert->serial);
    const char* guid = peer_cert->given_name.c_str();
    // The common-criteria checks apply only between two non-built-in certificates of different
    // given names; a peer with our own given name, or a built-in certificate on either side, skips
    // them.
    if (cccForceCCMode() && peer_cert->kind != kKindBuiltIn && own.kind != kKindBuiltIn &&
        peer_cert->given_name != own.given_name) {
        const std::string host = remote_client_name + kCCCDomainSuffix;
        // X509_check_host returns 1 on a match, 0 on none and below 0 on errors; the flag lets a
        // wildcard label stand for several labels of the name.
        const int hostMatch = X509_check_host(handle, host.c_str(), host.size(), X509_CHECK_FLAG_MULTI_LABEL_WILDCARDS,
                                              nullptr);
        int digest = NID_undef;
        // Maps the signature algorithm to its digest; anything but SHA-256, an unknown algorithm
        // left at NID_undef included, fails the check.
        OBJ_find_sigid_algs(X509_get_signature_nid(handle), &digest, nullptr);
        if (digest != NID_sha256) {
            peer_acceptable = false;
            const char* name = OBJ_nid2sn(digest);
            cccError(tag, "Peer picked up the certificate with an unsupported digest (%s). Failing the authentication "
                     "(RemoteClient=%s, S/N=%d, GUID=%s, type=%d)",
                     name != nullptr ? name : "", remote_client_name.c_str(), serial, guid,
                     static_cast<int>(peer_cert->kind));
        }
        // Internal errors and malformed names are no match either.
        if (hostMatch != 1) {
            peer_acceptable = false;
            cccError(tag, "Couldn't find matching SAN in the peer's certificate. Failing the authentication "
                     "(RemoteClient=%s, S/N=%d, GUID=%s)",
                     remote_client_name.c_str(), serial, guid);
        }
        // Drops whatever X509_check_host and the lookups left queued, so later calls do not read
        // it as their own failure.
        cccGetSSLErrors();
    }
    X509_free(handle);
    // Cleared before the revocation lookup, so a built-in peer or a failed lookup leaves it false.
    peer_revoked = false;

    // Built-in certificates are never looked up for revocation.
    if (peer_cert->kind == kKindBuiltIn) {
        cccDebug(tag, 3, "Verified peer's BUILTIN certificate (RemoteClient=%s, S/N=%d)", remote_client_name.c_str(),
                 serial);
        return CJyError::Success();
    }
    bool revoked = false;
    // The serial is looked up under the peer's surname; a lookup failure ends authentication with
    // peer_cert already set, so a later call does not repeat this check.
    error = cccIsRevoked(peer_cert->surname, serial, &revoked);
    if (error.IsError())
        return error.Push(FXLOC, "Can't check whether peer's certificate (RemoteClient=%s, S/N=%d, GUID=%s) is revoked or not",
                          remote_client_name.c_str(), serial, guid);
    peer_revoked = revoked;
    if (peer_revoked)
        cccError(tag, "Peer presented a revoked client certificate (RemoteClient=%s, S/N=%d, GUID=%s)",
                 remote_client_name.c_str(), serial, guid);
    else if (peer_acceptable)
        cccDebug(tag, 3, "Verified peer's CLIENT certificate (RemoteClient=%s, S/N=%d, GUID=%s)",
                 remote_client_name.c_str(), serial, guid);
    return CJyError::Success();
}

void CCCSocket::reactToRejection(const char* tag)
{
    // Does nothing without a focus.
    const char* focus = KWPI_Focus::getFocus();
    if (focus == nullptr || *focus == '\0')
        return;
    const CCC_Cert& own = *picked_pair->cert;
    cccDebug(tag, 3, "Peer rejected our certificate (S/N=%d, GUID=%s) as revoked, Peer's client certificate (S/N=%d, GUID=%s)",
             static_cast<int>(own.serial), own.surname.c_str(), static_cast<int>(peer_cert->serial),
             peer_cert->given_name.c_str());
    KWPlatformInfo info;
    std::string serverGuid;
    // An unknown server GUID leaves it empty, which skips the CRL step below; the comparison after
    // it then stops the request only for an own given name that is empty or the peer's.
    if (!info.findVarIzuzodGUID(serverGuid))
        serverGuid.clear();
    // The management server itself says our certificate is revoked: record it, so that it is
    // not offered again.
    if (!serverGuid.empty() && peer_cert->given_name == serverGuid) {
        CJyError error = cccAddToCRL(own.surname, static_cast<int>(own.serial));
        if (error.IsError())
            cccError(tag, "%s", error.AsString().c_str());
    }
    // No request when our own given name is the server GUID or the peer's; otherwise cccSendToKWD
    // is asked for a certificate check and pull, both flags set to "1".
    if (own.given_name == serverGuid || own.given_name == peer_cert->given_name)
        return;
    const std::map<std::string, std::string> request{{"force_cert_check", "1"}, {"force_cert_pull", "1"}};
    CJyError error = cccSendToKWD(request, nullptr);
    if (error.IsError())
        cccError(tag, "%s", error.AsString().c_str());
}

extern "C" {

CJyError cccInitSocket(CJySocket socket, bool server, CCCSocket** out)
{
    // The body runs inside KwGuardEntry with this entry's failure value; *out is set only on
    // success, and the channel belongs to the caller until cccDestroySocket.
    return KwGuardEntry("cccInitSocket", KwEntryError{"cccInitSocket", false, 1}, [&]() -> CJyError {
        // Empties the error queue so that failures reported below come from this call.
        cccGetSSLErrors();
        cccLoadInstanceRegistry();
        SSL_CTX* context = SSL_CTX_new(TLS_method());
        if (context == nullptr)
            return cccGetSSLErrors().Push(FXLOC, "Couldn't create new SSL context");
        if (cccForceCCMode()) {
            // With the maximum set below, common-criteria mode allows TLS 1.2 only; otherwise any
            // version up to 1.2 that the library still allows.
            SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
            cccDebug(__PRETTY_FUNCTION__, 3, "Using TLSV1.2 method");
        }
        // TLS 1.2 at most keeps the handshake inside the client's first write, before any verdict;
        // level 0 lets the older stores' certificates reach the peer checks, which judge them.
        SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
        SSL_CTX_set_security_level(context, 0);
        SSL_CTX_set_options(context, SSL_OP_NO_SSLv2);
        SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // The peer must present a certificate or the handshake fails on either side; the callback
        // only logs.
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, cccSSLVerifyCB);
        SSL_CTX_set_verify_depth(context, 4);

        SSL* session = SSL_new(context);
        const BIO_METHOD* method = SocketMethod();
        // A failed SSL_new or a missing method also leaves bio NULL, so one branch frees whatever
        // was made; SSL_free and SSL_CTX_free accept NULL.
        BIO* bio = session != nullptr && method != nullptr ? BIO_new(method) : nullptr;
        if (bio == nullptr) {
            CJyError error = cccGetSSLErrors().Push(FXLOC, "Couldn't initialize new SSL connection");
            SSL_free(session);
            SSL_CTX_free(context);
            return error;
        }
        // BIO_NOCLOSE: freeing the session does not close the descriptor, which stays with the
        // CJySocket.
        BIO_set_fd(bio, socket.GetDescriptor(), BIO_NOCLOSE);
        // The session takes the one BIO for both directions and frees it with itself.
        SSL_set_bio(session, bio, bio);
        // The role fixes whose first SSL call drives the handshake in authenticate: the server's
        // read, the client's write.
        if (server)
            SSL_set_accept_state(session);
        else
            SSL_set_connect_state(session);

        // The context still has its default store; authenticate replaces it once the peer has
        // picked an authority.
        CCCSocket* channel = new CCCSocket;
        channel->net_socket = socket;
        channel->ssl_ctx = context;
        channel->ssl = session;
        channel->is_server = server;
        *out = channel;
        return CJyError::Success();
    }, CccEntryLog());
}

void cccDestroySocket(CCCSocket* channel)
{
    KwGuardVoidEntry("cccDestroySocket", [&] {
        if (channel == nullptr)
            return;
        // The session is freed before its context; the descriptor stays open because of
        // BIO_NOCLOSE.
        SSL_free(channel->ssl);
        SSL_CTX_free(channel->ssl_ctx);
        delete channel;
    }, CccEntryLog());
}

// Does nothing when either pointer is NULL.
void cccGetNetSocket(CCCSocket* channel, CJySocket* out)
{
    KwGuardVoidEntry("cccGetNetSocket", [&] {
        if (channel != nullptr && out != nullptr)
            *out = channel->net_socket;
    }, CccEntryLog());
}

void cccGetAuthResults(CCCSocket* channel, std::shared_ptr<CCC_Pair>* pair, std::shared_ptr<CCC_Cert>* cert)
{
    // Hands out shared ownership of the picked pair and the peer's certificate; each stays empty
    // until authenticate has reached the stage that sets it.
    KwGuardVoidEntry("cccGetAuthResults", [&] {
        if (channel == nullptr)
            return;
        if (pair != nullptr)
            *pair = channel->picked_pair;
        if (cert != nullptr)
            *cert = channel->peer_cert;
    }, CccEntryLog());
}

// Must come before the answer stage of authenticate, which loads own pairs by this name unless a
// GUID is set; on a server the client's wanted name overwrites it.
CJyError cccSetLocalClientName(CCCSocket* channel, const std::string& name)
{
    return KwGuardEntry("cccSetLocalClientName", KwEntryError{"cccSetLocalClientName", false, 1}, [&]() -> CJyError {
        if (channel == nullptr)
            return NoChannel(FXLOC);
        channel->local_client_name = name;
        return CJyError::Success();
    }, CccEntryLog());
}

// Takes precedence over the local name when authenticate loads own pairs.
CJyError cccSetLocalClientGUID(CCCSocket* channel, const std::string& guid)
{
    return KwGuardEntry("cccSetLocalClientGUID", KwEntryError{"cccSetLocalClientGUID", false, 1}, [&]() -> CJyError {
        if (channel == nullptr)
            return NoChannel(FXLOC);
        channel->local_client_guid = guid;
        return CJyError::Success();
    }, CccEntryLog());
}

// On a client it must be set before the first authenticate call, as the hello carrying it is built
// once; it also feeds the SAN check and the messages.
CJyError cccSetRemoteClientName(CCCSocket* channel, const std::string& name)
{
    return KwGuardEntry("cccSetRemoteClientName", KwEntryError{"cccSetRemoteClientName", false, 1}, [&]() -> CJyError {
        if (channel == nullptr)
            return NoChannel(FXLOC);
        channel->remote_client_name = name;
        return CJyError::Success();
    }, CccEntryLog());
}

// Lets a server offer its built-in authorities besides ordinary ones; it must come before the
// first authenticate call, which fixes the offer.
CJyError cccAcceptBuiltIn(CCCSocket* channel)
{
    return KwGuardEntry("cccAcceptBuiltIn", KwEntryError{"cccAcceptBuiltIn", false, 1}, [&]() -> CJyError {
        if (channel == nullptr)
            return NoChannel(FXLOC);
        channel->accept_builtin = true;
        return CJyError::Success();
    }, CccEntryLog());
}

namespace {

// The failure of a transfer entry: nothing moved, and the failure in *error when given.
auto TransferFailure(const char* entry, CJyError* error)
{
    // Returns 0 bytes moved; the failure is written only when the caller gave somewhere to put it.
    return [entry, error](const char* description) {
        if (error != nullptr)
            *error = KwEntryExceptionError(entry, false, 1, description);
        return 0;
    };
}

}  // namespace

int cccSend(CCCSocket* channel, const void* data, int length, int timeout, CJyError* error)
{
    return KwGuardEntry("cccSend", TransferFailure("cccSend", error), [&]() -> int {
        CJyError local;
        // Transfer gets a local error object when the caller passed NULL; the const_cast data is
        // written through only when receiving.
        return Transfer(channel, const_cast<char*>(static_cast<const char*>(data)), length, timeout,
                        error != nullptr ? error : &local, true);
    }, CccEntryLog());
}

int cccRecv(CCCSocket* channel, void* data, int length, int timeout, CJyError* error)
{
    return KwGuardEntry("cccRecv", TransferFailure("cccRecv", error), [&]() -> int {
        CJyError local;
        return Transfer(channel, static_cast<char*>(data), length, timeout, error != nullptr ? error : &local, false);
    }, CccEntryLog());
}

CJyError cccAuthSocket(CCCSocket* channel, std::shared_ptr<CCC_Pair>* pair, std::shared_ptr<CCC_Cert>* cert,
                       int timeout)
{
    return KwGuardEntry("cccAuthSocket", KwEntryError{"cccAuthSocket", false, 1}, [&]() -> CJyError {
        if (channel == nullptr)
            return NoChannel(FXLOC);
        // Timeout 0 means one attempt, leaving waits and retries on 100 and 101 to the caller.
        if (timeout == 0)
            return channel->authenticate(pair, cert);
        const time_t start = timeout > 0 ? time(nullptr) : 0;
        const KWSOCKET descriptor = channel->net_socket.GetDescriptor();
        for (;;) {
            CJyError error = channel->authenticate(pair, cert);
            if (!error.IsError())
                return error;
            // 100 means wait until readable, 101 until writable; any other failure ends the loop.
            const bool readable = FXErrorUtil::IsInt(error, 100);
            if (!readable && !FXErrorUtil::IsInt(error, 101))
                return error.Push(FXLOC);
            // Example: timeout 10 started at t; a 101 at t+4 waits up to 6 seconds for
            // writability, and reaching t+10 ends the call with 102. A negative timeout waits
            // without limit.
            int remaining = -1;
            if (timeout > 0) {
                const time_t now = time(nullptr);
                if (now >= start + timeout)
                    return FXErrorUtil::ErrorInt(FXLOC, 102, "Timedout");
                remaining = static_cast<int>(start + timeout - now);
            }
            CJyError waitError;
            if (!WaitReady(descriptor, readable, remaining, &waitError, "Couldn't wait for readiness of SSL socket"))
                return waitError;
        }
    }, CccEntryLog());
}

}
