#include "RecallServicePeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/FXErrorUtil.h"
#include "session/CSessionConnectionBase.h"
#include "session/KwnHandshake.h"
#include "session/kwsDatabuf_v2.h"
#include "xdrgen/DataMigrator.h"
#include "xdrgen/KwSession.h"

namespace recallpeer {

namespace {

using sessionpeer::Accepted;
using sessionpeer::kPeerTimeout;

bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The document of an echoing peer for a request's source path (see Options::echo).
std::string EchoDocument(const std::string& metaData)
{
    size_t start = 0;
    for (int field = 0; field < 4 && start != std::string::npos; ++field) {
        start = metaData.find(':', start);
        if (start != std::string::npos)
            ++start;
    }
    std::string unid;
    if (start != std::string::npos)
        unid = metaData.substr(start, metaData.find(':', start) - start);
    return "<document unid='" + unid + "'><item name='Body'>" + metaData + "</item></document>";
}

// Waits until the test's end of the FIFO closes.
std::string Hold(const std::string& fifo)
{
    const int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "cannot open the hold FIFO " + fifo + ": " + strerror(errno);
    char byte;
    ssize_t n;
    while ((n = read(fd, &byte, 1)) != 0) {
        if (n < 0 && errno != EINTR)
            break;
    }
    close(fd);
    return std::string();
}

// The options for one connection or request.
Options Adjusted(const Options& options)
{
    Options current = options;
    if (options.adjust)
        options.adjust(current);
    return current;
}

// Fills the staging file the recaller made: the header, then the document, widened with blanks
// inside its element to the size asked for. The file must already be there: the service never
// creates one of its own.
std::string FillStagingFile(const Options& options, const std::string& path, const std::string& document)
{
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return "cannot open the staging file " + path + ": " + strerror(errno);
    std::string header(kHeaderSize, ' ');
    memcpy(&header[0], "KWLNDM-HEADER", 13);
    bool good = WriteAll(fd, header.data(), header.size());
    const size_t close = document.rfind("</");
    const std::string head = close == std::string::npos ? document : document.substr(0, close);
    const std::string tail = close == std::string::npos ? std::string() : document.substr(close);
    good = good && WriteAll(fd, head.data(), head.size());
    uint64_t filler = 0;
    const uint64_t natural = kHeaderSize + document.size();
    if (options.stagingSize > natural)
        filler = options.stagingSize - natural;
    const std::string blanks(1 << 20, ' ');
    while (good && filler > 0) {
        const size_t n = filler < blanks.size() ? static_cast<size_t>(filler) : blanks.size();
        good = WriteAll(fd, blanks.data(), n);
        filler -= n;
    }
    good = good && WriteAll(fd, tail.data(), tail.size());
    if (::close(fd) != 0)
        good = false;
    return good ? std::string() : "cannot write the staging file " + path;
}

// Removes the staging file and puts what the options ask for at its name.
std::string ReplaceStagingFile(const Options& options, const std::string& path)
{
    if (unlink(path.c_str()) != 0)
        return "cannot remove the staging file " + path + ": " + strerror(errno);
    int made = 0;
    switch (options.stagingReplacement) {
    case StagingReplacement::Link:
        made = symlink(options.stagingLinkTarget.c_str(), path.c_str());
        break;
    case StagingReplacement::Fifo:
        made = mkfifo(path.c_str(), 0660);
        break;
    case StagingReplacement::Directory:
        made = mkdir(path.c_str(), 0770);
        break;
    case StagingReplacement::None:
        break;
    }
    return made == 0 ? std::string() : "cannot put the replacement at " + path + ": " + strerror(errno);
}

void AppendWord(std::string& bytes, uint32_t word)
{
    const uint32_t network = htonl(word);
    bytes.append(reinterpret_cast<const char*>(&network), sizeof network);
}

// A wire header as the session writes one: version, type, subsystem, data size, body length,
// flags, each a 32-bit word in network order.
std::string WireHeader(uint32_t version, uint32_t type, uint32_t length)
{
    std::string header;
    for (uint32_t word : {version, type, CKwNetwork::XdrSubsystem(type), CKwNetwork::kOwnMaxData, length,
                          KWS_HDR_WANTS_SSL})
        AppendWord(header, word);
    return header;
}

// A DMRGenericRecallResp in XDR: the staging file's name (its length, its bytes padded to a
// whole word) and the code; nameLength, when set, stands in the length's place.
std::string ReplyBody(const std::string& staging, int code, uint32_t nameLength = 0)
{
    std::string body;
    AppendWord(body, nameLength != 0 ? nameLength : static_cast<uint32_t>(staging.size()));
    body += staging;
    body.append((4 - staging.size() % 4) % 4, '\0');
    AppendWord(body, static_cast<uint32_t>(code));
    return body;
}

// The bytes of a malformed reply to the request for the staging file.
std::string MalformedBytes(MalformedReply kind, const std::string& staging)
{
    const uint32_t version = CKwNetwork::kOwnProtocolVersion;
    const std::string body = ReplyBody(staging, 1);
    const uint32_t length = static_cast<uint32_t>(body.size());
    switch (kind) {
    case MalformedReply::AboveMaximum:
        return WireHeader(version, DMR_GENERIC_RECALL_RESP, CKwNetwork::kMaxMessageSize + 1) + body;
    case MalformedReply::UnknownVersion:
        return WireHeader(99, DMR_GENERIC_RECALL_RESP, length) + body;
    case MalformedReply::OtherType:
        return WireHeader(version, DMR_GENERIC_RECALL_REQ, length) + body;
    case MalformedReply::Garbage: {
        std::string garbage;
        for (int i = 0; i < 8; ++i)
            garbage += "GARBAGE!";
        return garbage;
    }
    case MalformedReply::CutShort:
        return WireHeader(version, DMR_GENERIC_RECALL_RESP, length) + body.substr(0, body.size() / 2);
    case MalformedReply::LyingLength:
        return WireHeader(version, DMR_GENERIC_RECALL_RESP, 12) + ReplyBody("abcd", 1, 1000000);
    case MalformedReply::None:
        break;
    }
    return std::string();
}

// Writes bytes on an accepted session's connection as they stand, under its connection lock.
CJyError SendRawBytes(CKwNetwork& session, std::string bytes)
{
    CSessionConnectionBase* backend = nullptr;
    CJyError error = session.GetSessionConnLock(backend);
    if (error.IsError())
        return error;
    bool timedOut = false;
    error = backend->SendBytes(&bytes[0], static_cast<int>(bytes.size()), 0, kPeerTimeout, timedOut, nullptr);
    (void)session.ReleaseSessionConn();
    return error;
}

// Closes an accepted session's connection at once, so that nothing more (such as the abort notice
// the session's reset sends a connection it has not attached) follows what the peer wrote last.
CJyError CloseAtOnce(CKwNetwork& session)
{
    CSessionConnectionBase* backend = nullptr;
    CJyError error = session.GetSessionConnLock(backend);
    if (error.IsError())
        return error;
    error = backend->Disconnect();
    (void)session.ReleaseSessionConn();
    return error;
}

// Takes the connection request and answers it with garbage (Options::garbageConnectionResponse).
// The bytes are the same every time: no version, type or length anyone speaks.
CJyError AnswerWithGarbage(CKwNetwork& session, Accepted& record)
{
    CJyError error = sessionpeer::ReceiveXdr(KWS_PM_CONNECTION_REQ)(session, record);
    if (error.IsError())
        return error;
    std::string garbage(96, '\0');
    uint32_t state = 0x2545F491u;
    for (char& byte : garbage) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    error = SendRawBytes(session, garbage);
    if (!error.IsError())
        error = CloseAtOnce(session);
    if (error.IsError())
        return error;
    return FXErrorUtil::ErrorInt(FXLOC, 1, "answered the connection request with garbage, as asked");
}

// The XDR bytes of a message body of type from its host structure; empty when it cannot be
// encoded.
std::string EncodedBody(CKwNetwork& session, uint32_t type, void* host, size_t hostSize)
{
    std::string xdr(4096, '\0');
    int xdrLen = static_cast<int>(xdr.size());
    int hostLen = static_cast<int>(hostSize);
    int error = 0;
    if (!session.ConvertXdr(KWN_XDR_ENCODE, type, &xdr[0], static_cast<char*>(host), &xdrLen, &hostLen, error))
        return std::string();
    xdr.resize(static_cast<size_t>(xdrLen));
    return xdr;
}

// Writes a message as a data mover of an older version does, whose headers do not ask for TLS:
// the header announces the whole body, of which only the first sent bytes follow.
CJyError SendAsOlderPeer(CKwNetwork& session, uint32_t type, uint32_t flags, const std::string& body, size_t sent)
{
    kwsHostProtocolHeader header{};
    header.pversion = session.m_negotiatedVersion;
    header.maxdata = session.m_negotiatedMaxData;
    header.messageType = type;
    header.subsystem = session.HeaderSubsystem(type, flags);
    header.netLen = static_cast<uint32_t>(body.size());
    header.flags = flags;
    char bytes[24];
    CJyError error = session.XDRSerialize_Hdr(header, bytes);
    if (error.IsError())
        return error;
    return SendRawBytes(session, std::string(bytes, sizeof bytes) + body.substr(0, sent));
}

// Plays a data mover of protocol version 14, which authenticates by challenge and response, and
// cuts its challenge short (Options::cutChallenge): the connection answered and the process
// information exchanged, the client's authentication request taken, then the challenge's header
// and half its body, and the connection closed.
CJyError CutChallenge(CKwNetwork& session, Accepted& record)
{
    constexpr uint32_t kOlderVersion = 14;
    session.m_ownProtocolVersion = kOlderVersion;
    session.m_negotiatedVersion = kOlderVersion;
    bool timedOut = false;
    unsigned long type = KWS_PM_CONNECTION_REQ;
    kwsHostProtocolHeader request{};
    kwsDatabuf_v2 body;
    CJyError error = session.ReceiveXDRMessage(&type, &body, &request, 0, kPeerTimeout, timedOut);
    if (error.IsError())
        return error;
    record.received.push_back(static_cast<uint32_t>(type));
    (void)session.FreeReceivedMessage(static_cast<uint32_t>(type), &body);
    kwnhandshake::Negotiate(session, request);
    error = SendAsOlderPeer(session, KWS_PM_CONNECTION_RSP, KWS_HDR_CONTROL, std::string(), 0);
    if (error.IsError())
        return error;

    error = sessionpeer::ReceiveXdr(KWS_PM_PROCESSINFO)(session, record);
    if (error.IsError())
        return error;
    // The last header before the authentication decides it: this one asks for no TLS.
    kwsProcessInfo own{};
    kwnhandshake::FillXdrProcessInfo(own);
    const std::string info = EncodedBody(session, KWS_PM_PROCESSINFO, &own, sizeof own);
    if (info.empty())
        return FXErrorUtil::ErrorInt(FXLOC, 1, "cannot encode the process information");
    error = SendAsOlderPeer(session, KWS_PM_PROCESSINFO, 0, info, info.size());
    if (error.IsError())
        return error;

    error = sessionpeer::ReceiveXdr(KWS_PM_AUTHENTICATE_REQ)(session, record);
    if (error.IsError())
        return error;
    std::string challenge = "0123456789abcdef0123456789abcdef";
    std::string name = "client1";
    kwsAuthenticateResponse response{};
    response.challenge = &challenge[0];
    response.clientName = &name[0];
    const std::string encoded = EncodedBody(session, KWS_PM_AUTHENTICATE_RSP, &response, sizeof response);
    if (encoded.empty())
        return FXErrorUtil::ErrorInt(FXLOC, 1, "cannot encode the challenge");
    error = SendAsOlderPeer(session, KWS_PM_AUTHENTICATE_RSP, 0, encoded, encoded.size() / 2);
    if (!error.IsError())
        error = CloseAtOnce(session);
    if (error.IsError())
        return error;
    return FXErrorUtil::ErrorInt(FXLOC, 1, "cut the challenge short, as asked");
}

// Cuts a filled staging file to its first size bytes (Options::stagingBytes).
std::string CutStagingFile(const std::string& path, uint64_t size)
{
    if (truncate(path.c_str(), static_cast<off_t>(size)) != 0)
        return "cannot cut the staging file " + path + ": " + strerror(errno);
    return std::string();
}

}  // namespace

RecallServicePeer::RecallServicePeer(Options options) : m_options(std::move(options)), m_shared(new Shared) {}

RecallServicePeer::~RecallServicePeer()
{
    Stop();
}

CJyError RecallServicePeer::Start()
{
    return Begin(false);
}

CJyError RecallServicePeer::StartProcess()
{
    return Begin(true);
}

CJyError RecallServicePeer::Begin(bool process)
{
    const Options options = m_options;
    std::shared_ptr<Shared> shared = m_shared;
    sessionpeer::PeerOptions peer;
    peer.service = options.service;
    peer.reply = false;
    peer.concurrent = options.concurrent;
    peer.beforeReply = [options](CKwNetwork& session, Accepted& record) {
        const Options current = Adjusted(options);
        if (current.refuseAttach)
            return FXErrorUtil::ErrorInt(FXLOC, 1, "refused the attach, as asked");
        if (!options.reportedService.empty())
            session.setLocalService(options.reportedService);
        if (current.garbageConnectionResponse)
            return AnswerWithGarbage(session, record);
        if (current.cutChallenge)
            return CutChallenge(session, record);
        bool timedOut = false;
        return session.ReplyAttach(kPeerTimeout, timedOut, nullptr);
    };
    peer.plan.push_back([base = options, shared](CKwNetwork& session, Accepted& record) {
        const Options options = Adjusted(base);
        unsigned long type = DMR_GENERIC_RECALL_REQ;
        kwsDatabuf_v2 body;
        bool timedOut = false;
        CJyError error = session.ReceiveXDRMessage(&type, &body, nullptr, 0, kPeerTimeout, timedOut);
        if (error.IsError())
            return error;
        record.received.push_back(static_cast<uint32_t>(type));
        Request request;
        const DMRGenericRecallReq* received = reinterpret_cast<const DMRGenericRecallReq*>(body.getDataBuffer());
        if (received != nullptr) {
            request.appType = received->appType;
            request.dstFileName = received->dstFileName != nullptr ? received->dstFileName : "";
            request.metaData = received->metaData != nullptr ? received->metaData : "";
        }
        (void)session.FreeReceivedMessage(static_cast<uint32_t>(type), &body);

        int code = options.code;
        if (request.appType != 90)
            request.error = "appType " + std::to_string(request.appType) + " is not 90";
        else if (request.metaData.empty())
            request.error = "no metaData";
        else if (request.dstFileName.empty())
            request.error = "no dstFileName";
        else if (code == 1)
            request.error = FillStagingFile(options, request.dstFileName,
                                            options.echo ? EchoDocument(request.metaData) : options.dxl);
        if (request.error.empty() && code == 1 && options.stagingBytes > 0)
            request.error = CutStagingFile(request.dstFileName, options.stagingBytes);
        if (request.error.empty() && options.stagingReplacement != StagingReplacement::None)
            request.error = ReplaceStagingFile(options, request.dstFileName);
        if (!request.error.empty())
            code = 2;
        {
            std::lock_guard<std::mutex> hold(shared->mutex);
            shared->requests.push_back(request);
        }
        if (options.onRequest)
            options.onRequest(request);
        if (!options.holdFifo.empty()) {
            const std::string failure = Hold(options.holdFifo);
            if (!failure.empty())
                return FXErrorUtil::ErrorInt(FXLOC, 1, "%s", failure.c_str());
        }
        if (options.closeWithoutReply)
            return FXErrorUtil::ErrorInt(FXLOC, 1, "closed without a reply, as asked");
        if (options.replyDelayMs > 0)
            usleep(static_cast<useconds_t>(options.replyDelayMs) * 1000);

        if (options.malformedReply != MalformedReply::None) {
            // Closed at once behind the bytes: the session's own end would send an abort notice,
            // which a receiver still reading a body cut short would take for the rest of it.
            error = SendRawBytes(session, MalformedBytes(options.malformedReply, request.dstFileName));
            if (!error.IsError())
                error = CloseAtOnce(session);
            if (error.IsError())
                return error;
            return FXErrorUtil::ErrorInt(FXLOC, 1, "sent a malformed reply and closed, as asked");
        }
        if (options.rawReply) {
            std::vector<char> bytes(sizeof(DMRGenericRecallResp), 'A');
            kwsDatabuf_v2 raw;
            raw.setExternalBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
            return session.SendXDRMessage(DMR_GENERIC_RECALL_RESP, &raw, KWS_HDR_RAW, kPeerTimeout, timedOut);
        }
        std::string staging = request.dstFileName;
        DMRGenericRecallResp reply;
        reply.stagingFileName = &staging[0];
        reply.success = code;
        kwsDatabuf_v2 answer;
        answer.setExternalBuffer(reinterpret_cast<char*>(&reply), static_cast<uint32_t>(sizeof reply));
        return session.SendXDRMessage(DMR_GENERIC_RECALL_RESP, &answer, 0, kPeerTimeout, timedOut);
    });
    peer.plan.push_back(sessionpeer::ReplyDisconnect());
    m_peer.reset(new sessionpeer::SessionPeer(std::move(peer)));
    return process ? m_peer->StartProcess() : m_peer->Start();
}

void RecallServicePeer::Stop()
{
    const std::string overdue = m_peer ? m_peer->Stop() : std::string();
    if (!overdue.empty())
        fprintf(stderr, "%s\n", overdue.c_str());
}

CSessionPort RecallServicePeer::Port() const
{
    return m_peer ? m_peer->Port() : CSessionPort(0, 0);
}

std::vector<Request> RecallServicePeer::Requests()
{
    std::lock_guard<std::mutex> hold(m_shared->mutex);
    return m_shared->requests;
}

std::vector<sessionpeer::Accepted> RecallServicePeer::WaitForConnections(size_t count)
{
    return m_peer ? m_peer->WaitForConnections(count) : std::vector<sessionpeer::Accepted>();
}

std::string RecallServicePeer::Describe(const Request& request)
{
    return "appType=" + std::to_string(request.appType) + "\ndstFileName=" + request.dstFileName +
           "\nmetaData=" + request.metaData + "\nerror=" + request.error + "\n";
}

}  // namespace recallpeer
