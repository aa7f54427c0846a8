#pragma once
// The data-mover service "RecallService" on loopback, built on our own accepting side: it listens
// under the service's name (so that its port is recorded as "Runtime"/<service>_v4 of the focused
// instance), answers each attach with ReplyAttach, receives one recall request, checks it, writes
// a 133-byte header and the document's DXL into the staging file the request names, answers with
// the scripted code and serves the client's disconnect. Switches: close without a reply, reply
// late, hold the reply until the test lets it go, refuse the attach, report another service name
// in its process information, write each request's own document, serve many clients at once,
// put something else in the staging file's place before a success reply, send a malformed reply;
// answer the connection request with garbage, cut the challenge of an older version short, or
// write the staging file short and still reply with success.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/CJyError.h"
#include "peers/session/SessionPeer.h"

namespace recallpeer {

// The header the service writes in front of the document; the recaller skips it unread.
constexpr size_t kHeaderSize = 133;

struct Options;

// What the peer puts at the staging file's name in place of the file before it replies.
enum class StagingReplacement {
    None,
    // A symbolic link to Options::stagingLinkTarget.
    Link,
    Fifo,
    Directory,
};

// What the peer sends in place of its reply, on the wire as it is, before it closes the
// connection (with nothing more sent, not even an abort notice). No receiver can take any of
// them for the reply.
enum class MalformedReply {
    None,
    // A header announcing a body one byte above the session's maximum, and the reply's body.
    AboveMaximum,
    // The reply whole, under protocol version 99, which nobody speaks.
    UnknownVersion,
    // A whole message of another type (DMR_GENERIC_RECALL_REQ) with the reply's body.
    OtherType,
    // 64 bytes of text ("GARBAGE!" eight times): no header at all.
    Garbage,
    // The reply's header and half of its body, then the connection closed.
    CutShort,
    // The reply whose staging file name's XDR length says 1,000,000 bytes in a body of 12.
    LyingLength,
};

// One request as the peer received it.
struct Request {
    int appType = 0;
    std::string dstFileName;
    std::string metaData;
    // Why the request was refused (reply code 2); empty when it was sound.
    std::string error;
};

struct Options {
    // The name the peer listens under.
    std::string service = "RecallService";
    // The service name its process information reports (empty: the one it listens under).
    std::string reportedService;
    // The reply's success code: 1 recalled, 45 erased, anything else refused.
    int code = 1;
    // Close the connection after the request without replying.
    bool closeWithoutReply = false;
    // Milliseconds to wait before the reply.
    int replyDelayMs = 0;
    // Send the reply as a raw body (header flag 0x20000): bytes of 0x41 the size of the reply's
    // structure, which a receiver that took them for the structure would read as pointers.
    bool rawReply = false;
    // The document written behind the header on success.
    std::string dxl = "<document unid='00000011000000220000003300000044'><item name='Body'>recalled</item></document>";
    // When above the header and the document, the whole staging file is made this large by
    // blanks inside the document element.
    uint64_t stagingSize = 0;
    // Runs for each request once it is recorded, before the reply.
    std::function<void(const Request&)> onRequest;
    // Close each accepted connection without answering its connection request.
    bool refuseAttach = false;
    // A FIFO the peer opens for reading once a request is recorded, and reads until its writer
    // closes it, before it replies: the reply waits until the test lets it go.
    std::string holdFifo;
    // Write each request's own document in place of dxl: the document whose universal id is the
    // fifth ':'-separated field of the request's source path (the stub's eighth token), with the
    // whole source path as its Body, so that every recall can tell its document from another's.
    bool echo = false;
    // Serve each connection on a thread of its own.
    bool concurrent = false;
    // Adjusts a copy of these options for each connection as it is accepted and again for its
    // request (the switches above that act there), e.g. from a file the test rewrites between
    // recalls. May run on several threads at once.
    std::function<void(Options&)> adjust;
    // After the staging file was written and before the reply: its name removed and this put in
    // its place (a request the peer cannot do it for is refused with code 2, see Request::error).
    StagingReplacement stagingReplacement = StagingReplacement::None;
    // Where the link of StagingReplacement::Link points.
    std::string stagingLinkTarget;
    // Sent in place of the reply (and the connection then closed).
    MalformedReply malformedReply = MalformedReply::None;
    // Take each connection request and answer it with bytes that are no message at all (a
    // header of no version, type or length anyone speaks, and more of the same), then close.
    bool garbageConnectionResponse = false;
    // Play a data mover of protocol version 14, which asks for no TLS and authenticates by
    // challenge and response: answer the connection, exchange the process information, take the
    // authentication request, then send the challenge's header and half its body, and close.
    bool cutChallenge = false;
    // When above zero, a staging file that was filled is cut to this many bytes before the
    // success reply: the data mover says it wrote the document and wrote only part of it.
    uint64_t stagingBytes = 0;
};

class RecallServicePeer {
public:
    explicit RecallServicePeer(Options options);
    ~RecallServicePeer();
    RecallServicePeer(const RecallServicePeer&) = delete;
    RecallServicePeer& operator=(const RecallServicePeer&) = delete;

    // Listens and serves on a thread of the calling process.
    CJyError Start();
    // Listens and serves in a forked process (Requests and onRequest then stay in that process);
    // call it while the caller runs no other thread.
    CJyError StartProcess();
    void Stop();
    CSessionPort Port() const;
    // The requests received so far.
    std::vector<Request> Requests();
    // Waits (bounded) until count connections have ended; their records (see SessionPeer).
    std::vector<sessionpeer::Accepted> WaitForConnections(size_t count);
    // Lines describing a request, as the peer program reports them.
    static std::string Describe(const Request& request);

private:
    CJyError Begin(bool process);
    struct Shared {
        std::mutex mutex;
        std::vector<Request> requests;
    };
    Options m_options;
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<sessionpeer::SessionPeer> m_peer;
};

}  // namespace recallpeer
