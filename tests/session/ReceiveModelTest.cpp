// The TCP connection's receive path against its rules as a whole: many short random schedules,
// each from a seed of its own, drive one session's connection from two to four threads while a
// raw peer writes a stream of frames in random pieces with random gaps. An oracle holds what
// src/session/README.md promises ("Receiving on a TCP connection"), during and after every
// schedule:
//   rule 1  every message delivered (to the session's caller or to the tests' driver) is byte for
//           byte one the peer sent on a socket the call could read (the connection's socket when
//           it started, or one the connection took while it ran), delivered as its own type and
//           as one the call asked for, in the peer's order, none twice; one is skipped only where
//           a refusal of that very message was reported;
//   rule 2  whenever something other than the session's own receive may read the descriptor next,
//           the session holds no byte it has not delivered, and the socket holds every byte not
//           delivered; once Clear, Disconnect or a new socket has returned, the connection holds
//           nothing, and no readiness check sees more bytes than its socket's peer wrote;
//   rule 3  a receive that leaves the connection out of step says so, and nothing says so where
//           nothing marked it; once marked, every call that starts, or takes the reader role or
//           gives up waiting for it, before the next change of socket fails as out of step,
//           whenever it started, and nothing marks it again (only a call that read on would); a
//           receive that had a message's header and failed plainly on an unchanged socket marked
//           it itself, and one that took part of a message and failed unmarked shows in what the
//           next receives meet and in what the session took off the stream;
//   rule 4  no call returns later than its time-out plus a stated slack (SlackMs), counted from
//           when calls of other threads that it may have waited behind let go of the session's
//           locks (JudgeTime says which calls excuse which); Disconnect, Clear and a new socket
//           return within the slack whatever readers are out, the session's Disconnect and Reset
//           (which delete the back-end) within their own;
//   rule 5  no call reads a descriptor after it was closed or handed on: a socket that takes the
//           number, and a forgotten socket, never lose a byte.
// When the connection was marked out of step, and when each call last took the reader role or gave
// up waiting for it, come from the record-only schedule points (session/KwnSchedulePoints.h), in
// the order in which the connection's read monitor saw them. At the other points the model holds
// each schedule's threads for pauses drawn per schedule, mostly of microseconds, so that races of
// microseconds (a readiness check taking the reader role between a receive's header and its body,
// a socket change while a reader is back from its wait) happen in most schedules.
// A failure names the rule, the schedule's seed and its steps, planned and as they happened.
//
// How long it runs: KW_MODEL_SECONDS (default kCiSeconds); KW_RACE_SEED=N starts at seed N (the
// schedule that printed N is the first one run), KW_MODEL_SCHEDULES=M runs M schedules and no more.
// Without KW_RACE_SEED the first seed is GoogleTest's random seed where a run sets one
// (tools/test.sh derives it from the commit), else a fresh one; it is printed either way.
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include "common/CaseClock.h"
#include "common/Emulation.h"
#include "common/TempFolder.h"
#include "crypto/CryptoTestUtil.h"
#include "crypto/KwcBlockCipher.h"
#include "drivers/async/AsyncDriver.h"
#include "session/KwnBodyCodec.h"
#include "session/KwnSchedulePoints.h"
#include "session/SessionPairFixture.h"
#include "xdrgen/DataMigrator.h"

namespace receive_model_test {

using asyncdriver::AsyncDriver;
using asyncdriver::Completion;
using Clock = std::chrono::steady_clock;

// The pair fixture's helpers, for the schedules that run on threads of their own.
class ReceiveModelTest : public kwtest::SessionPairFixture {
public:
    static std::unique_ptr<CKwNetwork> SessionOn(CJySocket& socket) { return Adopt(socket); }
    static std::string Header(uint32_t type, uint32_t flags, uint32_t netLen, uint32_t version)
    {
        return HeaderBytes(type, flags, netLen, version);
    }
    static void Ciphers(CKwNetwork& sender, CKwNetwork& receiver) { MatchingOfbCiphers(sender, receiver); }
};

// Types of the peer's messages: two of a family the router passes through as bytes, and one
// whose body decodes into a structure.
constexpr uint32_t kRawType = 0x2A000001;
constexpr uint32_t kOtherType = 0x2A000002;
const uint32_t kStructType = DMR_GENERIC_RECALL_REQ;
// A protocol version no side speaks.
constexpr uint32_t kUnknownVersion = 77;
// The largest message the receiving session takes in schedules that send a larger one.
constexpr uint32_t kSmallMaximum = 100000;
// The caller's fixed buffers: one smaller than many bodies, one smaller than every body.
constexpr int kFixedBuffer = 4096;
constexpr int kTinyBuffer = 64;

// How long the model runs in CI where nothing else is asked for: long enough for the cycle of
// themes to come round a few times in each CI target, under the emulator and the sanitizers too.
constexpr int kCiSeconds = 45;

// Whether the program runs slower than natively: under the user-mode emulator or a sanitizer.
bool RunsSlowly()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return kwtest::RunsUnderUserModeEmulator();
#endif
}

// The slack of every time bound: whole-second time-outs, scheduling of a few threads on busy
// cores, and the emulator's or the sanitizers' slower steps. Only a call held well past its
// time-out fails: a peer that trickles a refused body held one six times as long when each
// piece of the drop had the whole time-out.
int SlackMs()
{
    return RunsSlowly() ? 4000 : 1500;
}

// The socket of the moment while a step changes it: the old one or the new one.
constexpr int kChanging = -2;

// A piece of the session's work that cannot be bounded by a time-out (a receive without one):
// released when the peer's side ends.
constexpr long long kUnbounded = std::numeric_limits<long long>::max() / 4;

long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

unsigned long EnvNumber(const char* name, unsigned long otherwise)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == 0)
        return otherwise;
    return std::strtoul(text, nullptr, 10);
}

// ---- The plan of one schedule

enum class FrameKind {
    Raw,          // raw body of the expected type
    Passthrough,  // XDR body of a family the router passes through: its bytes
    OtherType,    // raw body of another type
    Structure,    // XDR body decoded into a structure
    RawStructure, // raw body of the structure's type: refused unless the caller takes raw bodies
    Nested,       // raw body that holds whole frames of its own
    BadVersion,   // a frame of a version nobody speaks, within the maximum
    Oversize,     // a body above the receiving session's maximum
};

const char* KindName(FrameKind kind)
{
    switch (kind) {
    case FrameKind::Raw: return "raw";
    case FrameKind::Passthrough: return "xdr-bytes";
    case FrameKind::OtherType: return "raw-other-type";
    case FrameKind::Structure: return "structure";
    case FrameKind::RawStructure: return "raw-structure";
    case FrameKind::Nested: return "nested-frames";
    case FrameKind::BadVersion: return "bad-version";
    case FrameKind::Oversize: return "oversize";
    }
    return "?";
}

struct Frame {
    FrameKind kind = FrameKind::Raw;
    uint32_t type = kRawType;
    // What a delivery of it must equal (the body's bytes, or the structure's fields in text).
    std::string content;
    // Its bytes on the wire: header, body (compressed, enciphered) and padding.
    std::string wire;
    uint32_t netLen = 0;
    uint32_t flags = 0;
    uint32_t version = 4099;
};

struct Piece {
    int gapMs = 0;      // before it is written
    size_t length = 0;  // of the connection's stream
};

// The peer's side of one connection: its frames and how their bytes are written.
struct ConnectionPlan {
    std::vector<Frame> frames;
    std::vector<Piece> pieces;
    // The peer ends its side (EOF) after the last piece, else it stays open until the schedule ends.
    bool closesAfter = false;
};

enum class Op {
    Receive,
    Peek,
    BackendCheck,
    SessionCheck,
    IsConnected,
    IsGood,
    HealthSend,
    Post,
    Clear,
    BackendDisconnect,
    NewSocket,
    SessionDisconnect,
    Reset,
    Drain,
};

const char* OpName(Op op)
{
    switch (op) {
    case Op::Receive: return "receive";
    case Op::Peek: return "peek-format";
    case Op::BackendCheck: return "backend-check";
    case Op::SessionCheck: return "session-check";
    case Op::IsConnected: return "is-connected";
    case Op::IsGood: return "is-connection-good";
    case Op::HealthSend: return "send-after-health-poll";
    case Op::Post: return "driver-post";
    case Op::Clear: return "backend-clear";
    case Op::BackendDisconnect: return "backend-disconnect";
    case Op::NewSocket: return "new-socket";
    case Op::SessionDisconnect: return "session-disconnect";
    case Op::Reset: return "session-reset";
    case Op::Drain: return "drain-receive";
    }
    return "?";
}

struct Action {
    Op op = Op::Receive;
    int pauseMs = 0;      // before it
    int timeout = 0;      // seconds; -1 none
    uint32_t expect = 0;  // receive: the type asked for (0 any)
    int buffer = 0;       // receive: 0 the body buffer's own block, else the caller's fixed bytes
    bool rawBodies = false;
    bool twoSteps = false;  // new socket: the old one forgotten first, then the new one taken
    // A step run while thread 0 holds the header of its first message rather than after its
    // pause (the pause is then the longest it waits for that header).
    bool atHeader = false;
};

std::string ActionText(const Action& action)
{
    std::ostringstream out;
    out << OpName(action.op);
    switch (action.op) {
    case Op::Receive:
    case Op::Drain:
        out << "(T=" << action.timeout << ", expect=";
        if (action.expect == 0)
            out << "any";
        else
            out << std::hex << "0x" << action.expect << std::dec;
        out << ", buffer=" << (action.buffer == 0 ? std::string("own") : std::to_string(action.buffer))
            << (action.rawBodies ? ", raw bodies" : "") << ")";
        break;
    case Op::Peek:
    case Op::BackendCheck:
    case Op::SessionCheck:
    case Op::SessionDisconnect:
        out << "(T=" << action.timeout << ")";
        break;
    case Op::Post:
        out << "(T=" << action.timeout << ", expect=" << (action.expect == 0 ? "any" : "raw") << ")";
        break;
    case Op::NewSocket:
        out << (action.twoSteps ? "(forget, then take)" : "(at once)");
        break;
    default:
        break;
    }
    if (action.atHeader)
        out << " at a header";
    return out.str();
}

// What a schedule leans to, beside what it draws freely.
enum class Theme { Free, Stall, Forget, Trickle, Drop, Driver };

const char* ThemeName(Theme theme)
{
    switch (theme) {
    case Theme::Free: return "free";
    case Theme::Stall: return "stalls in the middle of messages";
    case Theme::Forget: return "readers out while the socket is forgotten and closed";
    case Theme::Trickle: return "a refused body trickling in";
    case Theme::Drop: return "a refused body dropped by a receiver held between its pieces";
    case Theme::Driver: return "a driver's posted receives";
    }
    return "?";
}

// How one thread of a schedule is held at the receive path's schedule points: per point, the
// chance in percent that reaching it pauses the thread (0: never), and of the pauses the share in
// percent that last milliseconds rather than microseconds.
struct PointPauses {
    int chance[kKwnSchedulePoints] = {};
    int longShare = 0;
    // Where it is not 0, every piece of a drop is held this long (and up to 50 ms more): a
    // receiver slow enough that its drop runs out of time between two pieces it has.
    int dropMs = 0;
};

struct Plan {
    unsigned seed = 0;
    Theme theme = Theme::Free;
    bool attached = true;
    // A forgetting schedule's socket is forgotten while a receive reads it, not in silence.
    bool forgetWhileReading = false;
    // Its socket forgotten or replaced just as thread 0 has the header of its first message.
    bool changeAtHeader = false;
    // Stalling: thread 0's first readiness checks take the reader role just as thread 1's
    // receives have a message's header.
    bool checkAtHeader = false;
    bool cipher = false;
    uint32_t padding = 0;
    bool compress = false;
    uint32_t maximum = 0;  // 0: the session's own
    // Connection 0 is the one the session starts with; connection k the k-th new socket.
    std::vector<ConnectionPlan> connections;
    std::vector<std::vector<Action>> threads;
    // One per thread.
    std::vector<PointPauses> pauses;
};


// ---- The frames, made by a sending session as a session makes them

// A session that sends into a socket this side reads back: every frame the peer writes is one a
// session made (compressed, enciphered and padded as the schedule sets it up), but for those no
// session sends (a version nobody speaks), built by hand.
class FrameFactory {
public:
    FrameFactory()
    {
        CJySocket end;
        m_ok = !CJySocket::CreateSocketPair(&end, &m_reader).IsError();
        if (m_ok)
            m_session = ReceiveModelTest::SessionOn(end);
    }
    ~FrameFactory()
    {
        m_session.reset();
        if (m_reader.GetDescriptor() != -1)
            m_reader.Close();
    }
    FrameFactory(const FrameFactory&) = delete;
    FrameFactory& operator=(const FrameFactory&) = delete;

    bool Ok() const { return m_ok; }

    // The sender's settings for the frames of one connection; with cipher, the receive cipher
    // of receiver starts where the sender's stream starts.
    void Configure(const Plan& plan, bool cipher, CKwNetwork& receiver)
    {
        m_session->m_state = CKwNetwork::ATTACHED;
        m_session->m_paddingSize = plan.padding;
        m_session->m_paddingLimit = plan.padding != 0 ? 4096 : 0;
        m_session->m_compressThreshold = plan.compress ? 512 : 0;
        m_session->m_compressionEnabled = plan.compress;
        delete m_session->m_sendCipher;
        m_session->m_sendCipher = nullptr;
        if (cipher) {
            delete receiver.m_recvCipher;
            receiver.m_recvCipher = nullptr;
            ReceiveModelTest::Ciphers(*m_session, receiver);
        }
    }

    // Makes frame (its kind and type set) with body: the bytes of a raw or passed-through body,
    // a structure's destination field.
    CJyError Make(Frame& frame, const std::string& body, int appType)
    {
        if (frame.kind == FrameKind::BadVersion) {
            frame.wire = ReceiveModelTest::Header(frame.type, KWS_HDR_RAW, static_cast<uint32_t>(body.size()),
                                                  kUnknownVersion) +
                         body;
            frame.content = body;
            frame.netLen = static_cast<uint32_t>(body.size());
            frame.flags = KWS_HDR_RAW;
            frame.version = kUnknownVersion;
            return CJyError();
        }
        bool abort = false;
        CJyError error;
        std::string bytes = body;
        kwsDatabuf_v2 out;
        if (frame.kind == FrameKind::Structure) {
            const std::string meta = "meta " + std::to_string(appType);
            kwtest::RecallRequest request(appType, body, meta);
            request.Lend(out);
            error = m_session->SendXDRMessage(frame.type, &out, 0, 30, abort);
            frame.content = StructureText(appType, body, meta);
        } else {
            out.setExternalBuffer(&bytes[0], static_cast<uint32_t>(bytes.size()));
            const int flags = frame.kind == FrameKind::Passthrough ? 0 : static_cast<int>(KWS_HDR_RAW);
            error = m_session->SendXDRMessage(frame.type, &out, flags, 30, abort);
            frame.content = body;
        }
        if (error.IsError())
            return error;
        const std::string header = Read(24);
        kwsHostProtocolHeader decoded{};
        if (header.size() != 24)
            return FXErrorUtil::ErrorWin32(FXLOC, 774, "the factory's frame did not come back");
        error = m_session->XDRUnSerialize_Hdr(header.data(), decoded);
        if (error.IsError())
            return error;
        frame.netLen = decoded.netLen;
        frame.flags = decoded.flags;
        frame.version = decoded.pversion;
        frame.wire = header + Read(decoded.netLen);
        if ((decoded.flags & KWS_HDR_PADDED) != 0)
            frame.wire += Read(m_session->m_paddingSize);
        return CJyError();
    }

    static std::string StructureText(int appType, const std::string& destination, const std::string& meta)
    {
        return "structure " + std::to_string(appType) + " [" + destination + "] [" + meta + "]";
    }

private:
    std::string Read(size_t count)
    {
        std::string bytes(count, '\0');
        size_t done = 0;
        while (done < count) {
            const ssize_t got = recv(m_reader.GetDescriptor(), &bytes[done], count - done, 0);
            if (got <= 0)
                break;
            done += static_cast<size_t>(got);
        }
        bytes.resize(done);
        return bytes;
    }

    bool m_ok = false;
    std::unique_ptr<CKwNetwork> m_session;
    CJySocket m_reader;
};

// ---- The generator

class Random {
public:
    explicit Random(unsigned seed) : m_engine(seed) {}
    int Below(int n) { return n <= 1 ? 0 : static_cast<int>(m_engine() % static_cast<unsigned>(n)); }
    int Between(int low, int high) { return low + Below(high - low + 1); }
    bool Chance(int percent) { return Below(100) < percent; }
    // One of values, by the weights beside them.
    template <typename T>
    T Weighted(const std::vector<std::pair<T, int>>& choices)
    {
        int total = 0;
        for (const auto& choice : choices)
            total += choice.second;
        int at = Below(total);
        for (const auto& choice : choices) {
            if (at < choice.second)
                return choice.first;
            at -= choice.second;
        }
        return choices.back().first;
    }

private:
    std::mt19937 m_engine;
};

// The text that starts every body of connection conn, frame index: what tells a delivery apart.
std::string FrameId(unsigned seed, int conn, int index)
{
    return "s" + std::to_string(seed) + "c" + std::to_string(conn) + "f" + std::to_string(index) + "|";
}

std::string Filler(Random& random, size_t length)
{
    std::string bytes(length, '\0');
    const int start = random.Below(251);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>((start + i * 7 + i / 253) & 0xFF);
    return bytes;
}

// The frames of one connection; the caller makes their wire bytes.
std::vector<Frame> PlanFrames(Random& random, const Plan& plan, bool first)
{
    std::vector<Frame> frames;
    const int count = first ? random.Between(2, 6) : random.Between(1, 3);
    bool oversize = false;
    for (int i = 0; i < count; ++i) {
        Frame frame;
        std::vector<std::pair<FrameKind, int>> kinds = {
            {FrameKind::Raw, 34},       {FrameKind::Passthrough, 10},  {FrameKind::OtherType, 10},
            {FrameKind::Structure, 12}, {FrameKind::RawStructure, 6}, {FrameKind::Nested, 14},
            {FrameKind::BadVersion, 4},
        };
        if (plan.maximum != 0 && !oversize && first)
            kinds.push_back({FrameKind::Oversize, 6});
        frame.kind = random.Weighted(kinds);
        // A trickling peer starts with a large body that a caller's fixed buffer refuses.
        if (first && i == 0 && (plan.theme == Theme::Trickle || plan.theme == Theme::Drop))
            frame.kind = random.Chance(50) ? FrameKind::Raw : FrameKind::Nested;
        oversize = oversize || frame.kind == FrameKind::Oversize;
        frame.type = frame.kind == FrameKind::OtherType ? kOtherType
                     : frame.kind == FrameKind::Structure || frame.kind == FrameKind::RawStructure ? kStructType
                                                                                                  : kRawType;
        frames.push_back(frame);
    }
    return frames;
}

// The body of frame index of connection conn: its id first, then bytes of the size its kind asks.
std::string PlanBody(Random& random, const Plan& plan, int conn, int index, const Frame& frame)
{
    const std::string id = FrameId(plan.seed, conn, index);
    const bool trickled = (plan.theme == Theme::Trickle || plan.theme == Theme::Drop) && conn == 0 && index == 0;
    // A trickled body comes in 15 pieces or more, so that a drop given a time-out per piece runs
    // far past any receive's bound; one dropped by a slow receiver needs only a few.
    const int large = plan.theme == Theme::Trickle ? random.Between(120000, 140000) : random.Between(60000, 90000);
    switch (frame.kind) {
    case FrameKind::Structure:
        // A C string: no zero byte in it.
        return id + std::string(static_cast<size_t>(random.Below(60)), 'd');
    case FrameKind::Nested: {
        // Whole frames of their own, each readable as a message if the body were read as the
        // stream: never to be delivered.
        std::string body = id;
        const std::string inner = "inner of " + id;
        const size_t size = static_cast<size_t>(trickled          ? large
                                                : random.Chance(70) ? random.Between(kFixedBuffer + 1, 12000)
                                                                    : random.Between(100, kFixedBuffer));
        while (body.size() < size) {
            body += ReceiveModelTest::Header(kRawType, KWS_HDR_RAW, static_cast<uint32_t>(inner.size()), 4099) +
                    inner;
        }
        return body;
    }
    case FrameKind::Oversize:
        return id + Filler(random, kSmallMaximum + static_cast<size_t>(random.Between(1, 20000)));
    default:
        break;
    }
    if (trickled)
        return id + Filler(random, static_cast<size_t>(large));
    size_t length = static_cast<size_t>(random.Weighted<int>({{random.Between(0, 200), 45},
                                                               {random.Between(200, 3000), 30},
                                                               {random.Between(kFixedBuffer + 1, 20000), 15},
                                                               {random.Between(60000, 90000), 10}}));
    return id + Filler(random, length);
}

// Cuts the stream of frames into pieces with gaps: at frame boundaries and inside frames (the
// header too), mostly close together, sometimes a second or more apart so that short time-outs
// run out in the middle of a message (most often where the theme is stalls). A trickling peer
// sends its first body 8 KiB at a time, each piece 0.7 to 0.9 s after the one before: within a
// time-out of a second each, not within one for them all. A body to be dropped by a slow
// receiver comes at once.
std::vector<Piece> PlanPieces(Random& random, const Plan& plan, const std::vector<Frame>& frames, bool first)
{
    std::vector<Piece> pieces;
    const int longGaps = plan.theme == Theme::Stall ? 35 : 10;
    auto gap = [&random, longGaps]() {
        return random.Weighted<int>({{random.Between(0, 40), 70}, {random.Between(40, 300), 20},
                                     {random.Between(1000, 2600), longGaps}});
    };
    for (size_t f = 0; f < frames.size(); ++f) {
        const size_t size = frames[f].wire.size();
        std::vector<size_t> cuts;
        if (plan.theme == Theme::Trickle && first && f == 0) {
            for (size_t at = 8192; at < size; at += 8192)
                cuts.push_back(at);
            size_t from = 0;
            for (size_t cut : cuts) {
                pieces.push_back({pieces.empty() ? random.Between(0, 200) : random.Between(700, 900), cut - from});
                from = cut;
            }
            pieces.push_back({random.Between(700, 900), size - from});
            continue;
        }
        // A body to be dropped slowly is there at once, in a few writes.
        if (plan.theme == Theme::Drop && first && f == 0) {
            const size_t half = size / 2 + static_cast<size_t>(random.Between(0, 1000));
            pieces.push_back({random.Between(0, 150), half});
            pieces.push_back({random.Between(0, 30), size - half});
            continue;
        }
        // A socket forgotten while a receive reads it has the first message and part of the next
        // at once, the rest of that much later: what a receive read ahead waits in the buffer.
        if (plan.theme == Theme::Forget && plan.forgetWhileReading && first && f <= 1) {
            if (f == 0) {
                pieces.push_back({random.Between(0, 50), size});
            } else {
                const size_t part = static_cast<size_t>(random.Between(1, static_cast<int>(size) - 1));
                pieces.push_back({0, part});
                pieces.push_back({random.Between(800, 1500), size - part});
            }
            continue;
        }
        // Readers wait on a silent socket when it is forgotten.
        if (plan.theme == Theme::Forget && !plan.forgetWhileReading && first && f == 0)
            pieces.push_back({random.Between(600, 1500), 0});
        const int inside = random.Weighted<int>({{0, 40}, {1, 35}, {2, 15}, {3, 10}});
        for (int i = 0; i < inside; ++i)
            cuts.push_back(random.Chance(35) ? static_cast<size_t>(random.Between(1, 23))
                                             : static_cast<size_t>(random.Between(1, static_cast<int>(size) - 1)));
        // A stall between a header and its body (a reader waiting for the rest of the header
        // meets it as soon as it has the header), and often one in the middle of the header,
        // long enough for a receive's time-out to run out there.
        size_t inHeader = 0;
        // Where readiness checks meet the receives at their headers, the body (of the first
        // messages mostly) often stalls long enough after its header that a receive's wait for
        // the reader role runs out there.
        size_t atBody = 0;
        if (plan.theme == Theme::Stall && plan.checkAtHeader && first && f < 3 && random.Chance(70)) {
            atBody = 24;
            cuts.push_back(24);
        } else if (plan.theme == Theme::Stall && random.Chance(60)) {
            const bool whole = random.Chance(50);
            cuts.push_back(whole ? 24
                                 : static_cast<size_t>(random.Between(24, std::min<int>(static_cast<int>(size) - 1, 200))));
            if (whole && plan.checkAtHeader && random.Chance(70))
                atBody = 24;
            if (random.Chance(60)) {
                inHeader = static_cast<size_t>(random.Between(1, 23));
                cuts.push_back(inHeader);
            }
        }
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        size_t from = 0;
        auto stall = [&](size_t at) {
            return (at == inHeader && inHeader != 0) || (at == atBody && atBody != 0) ? random.Between(1000, 2600)
                                                                                      : gap();
        };
        for (size_t cut : cuts) {
            if (cut <= from || cut >= size)
                continue;
            pieces.push_back({stall(from), cut - from});
            from = cut;
        }
        // A frame often follows the one before without a pause: one write may hold both.
        if (!pieces.empty() && from == 0 && random.Chance(30))
            pieces.back().length += size;
        else
            pieces.push_back({stall(from), size - from});
    }
    return pieces;
}

Action PlanAction(Random& random, const Plan& plan, int& endings)
{
    std::vector<std::pair<Op, int>> ops = {
        {Op::Receive, 34}, {Op::BackendCheck, 10}, {Op::SessionCheck, 8}, {Op::IsConnected, 5},
        {Op::IsGood, 5},   {Op::HealthSend, 4},    {Op::Post, plan.theme == Theme::Driver ? 30 : 8},
    };
    if (!plan.attached)
        ops.push_back({Op::Peek, 10});
    if (endings < 2) {
        ops.push_back({Op::Clear, 3});
        ops.push_back({Op::BackendDisconnect, 3});
        ops.push_back({Op::NewSocket, 4});
        ops.push_back({Op::SessionDisconnect, 2});
        ops.push_back({Op::Reset, 1});
    }
    Action action;
    action.op = random.Weighted(ops);
    action.pauseMs = random.Chance(30) ? 0 : random.Between(0, 400);
    switch (action.op) {
    case Op::Receive:
        action.timeout = random.Weighted<int>({{0, 10}, {1, 45}, {2, 20}, {4, 12}, {-1, 13}});
        action.expect = random.Weighted<uint32_t>({{kRawType, 45}, {0, 45}, {kStructType, 10}});
        action.buffer = random.Weighted<int>({{0, 55}, {kFixedBuffer, 35}, {kTinyBuffer, 10}});
        action.rawBodies = random.Chance(15);
        break;
    case Op::Peek:
        action.timeout = random.Weighted<int>({{0, 30}, {1, 40}, {3, 30}});
        break;
    case Op::BackendCheck:
        action.timeout = random.Weighted<int>({{0, 25}, {1, 25}, {3, 30}, {-1, 20}});
        break;
    case Op::SessionCheck:
        action.timeout = random.Weighted<int>({{0, 30}, {1, 30}, {2, 30}, {-1, 10}});
        break;
    case Op::Post:
        action.timeout = random.Weighted<int>({{1, 30}, {2, 30}, {4, 25}, {-1, 15}});
        action.expect = random.Chance(50) ? kRawType : 0;
        break;
    case Op::SessionDisconnect:
        action.timeout = random.Between(1, 2);
        ++endings;
        break;
    case Op::NewSocket:
        // A caller may replace the socket in one step or forget it first: the second step must
        // keep the mark the first one set.
        action.twoSteps = random.Chance(50);
        ++endings;
        break;
    case Op::Clear:
    case Op::BackendDisconnect:
    case Op::Reset:
        ++endings;
        break;
    default:
        break;
    }
    return action;
}

// The steps that forget, replace or close the connection's socket.
bool EndsTheSocket(Op op)
{
    return op == Op::Clear || op == Op::BackendDisconnect || op == Op::NewSocket || op == Op::SessionDisconnect ||
           op == Op::Reset;
}

void DropSocketEndings(std::vector<Action>& actions)
{
    actions.erase(std::remove_if(actions.begin(), actions.end(),
                                 [](const Action& action) { return EndsTheSocket(action.op); }),
                  actions.end());
}

// The threads' steps, drawn freely, then bent to the theme: with stalls a thread holds the
// reader role in long readiness checks while receives with short time-outs wait in the middle
// of messages; with forgetting, readers wait on the socket when another thread forgets or
// replaces it and then closes what the connection has; a trickling peer, or a large body held
// for a slow drop, meets receives with a second's time-out and a fixed buffer too small for it,
// before the other threads begin.
void PlanThreads(Random& random, Plan& plan)
{
    const int threads = random.Between(2, 4);
    int endings = 0;
    for (int t = 0; t < threads; ++t) {
        std::vector<Action> actions;
        const int count = random.Between(1, 5);
        for (int i = 0; i < count; ++i)
            actions.push_back(PlanAction(random, plan, endings));
        plan.threads.push_back(actions);
    }
    auto check = [&random](int timeout) {
        Action action;
        action.op = random.Chance(60) ? Op::BackendCheck : Op::SessionCheck;
        action.timeout = timeout;
        action.pauseMs = random.Between(0, 300);
        return action;
    };
    auto receive = [&random](int timeout, int buffer) {
        Action action;
        action.op = Op::Receive;
        action.timeout = timeout;
        action.buffer = buffer;
        action.expect = random.Chance(60) ? kRawType : 0;
        action.pauseMs = random.Between(0, 150);
        return action;
    };
    switch (plan.theme) {
    case Theme::Stall:
        // A check that takes the reader role between a receive's header and its body is a race
        // of microseconds: mostly the checks meet the receives there instead of leaving it to the
        // clock, and hold the role while the body stalls.
        plan.checkAtHeader = random.Chance(60);
        for (int i = 0; i < 3; ++i) {
            plan.threads[0].insert(plan.threads[0].begin(), check(random.Chance(70) ? random.Between(2, 3) : -1));
            if (plan.checkAtHeader) {
                plan.threads[0].front().atHeader = true;
                plan.threads[0].front().pauseMs = 1500;
            }
        }
        for (int i = 0; i < 5; ++i)
            plan.threads[1].insert(plan.threads[1].begin(), receive(1, 0));
        break;
    case Theme::Forget: {
        // Most of the time the socket is forgotten while a receive has its bytes under way (some
        // read ahead, or part of a body), else while readers wait on it in silence.
        plan.forgetWhileReading = random.Chance(60);
        // Then the receive may read ahead, and bytes it took wait in the buffer when the socket goes.
        plan.attached = plan.attached || plan.forgetWhileReading;
        const int waits = random.Chance(50) ? random.Between(2, 4) : -1;
        plan.threads[0].insert(plan.threads[0].begin(), plan.forgetWhileReading ? receive(2, 0) : check(waits));
        plan.threads[0].front().pauseMs = 0;
        // The socket is forgotten and closed by those steps alone.
        for (std::vector<Action>& actions : plan.threads)
            DropSocketEndings(actions);
        std::vector<Action> steps;
        Action forget;
        forget.op = random.Weighted<Op>({{Op::Clear, plan.forgetWhileReading ? 20 : 60},
                                         {Op::NewSocket, plan.forgetWhileReading ? 80 : 40}});
        forget.pauseMs = random.Between(100, 500);
        forget.twoSteps = random.Chance(50);
        // A change between a header and its body is a race of microseconds: half the time the
        // step mostly meets the reader there instead of leaving it to the clock.
        plan.changeAtHeader = plan.forgetWhileReading && random.Chance(70);
        if (plan.changeAtHeader) {
            forget.atHeader = true;
            forget.pauseMs = 1500;
        }
        steps.push_back(forget);
        Action close;
        close.op = random.Weighted<Op>({{Op::BackendDisconnect, 60}, {Op::SessionDisconnect, 25}, {Op::Reset, 15}});
        close.timeout = 1;
        close.pauseMs = random.Between(0, 200);
        steps.push_back(close);
        plan.threads[1].insert(plan.threads[1].begin(), steps.begin(), steps.end());
        break;
    }
    case Theme::Trickle:
    case Theme::Drop:
        for (int t = 0; t < 2; ++t)
            plan.threads[static_cast<size_t>(t)].insert(plan.threads[static_cast<size_t>(t)].begin(),
                                                         receive(1, random.Chance(70) ? kFixedBuffer : kTinyBuffer));
        // The others come once one of those has the large body's header, and leave the socket
        // to the drop: a step that forgets or closes it would end the drop before its time.
        for (std::vector<Action>& actions : plan.threads)
            DropSocketEndings(actions);
        for (size_t t = 2; t < plan.threads.size(); ++t)
            if (!plan.threads[t].empty())
                plan.threads[t].front().pauseMs = std::max(plan.threads[t].front().pauseMs, random.Between(300, 600));
        break;
    default:
        break;
    }
}

// The theme of a schedule: KW_MODEL_THEME=stall (or forget, trickle, driver, free) draws every
// schedule with that theme; otherwise consecutive seeds take the themes of a cycle in turn, so
// that every run of a few schedules (CI's among them) meets each leaning, whatever its first seed.
Theme ThemeOf(unsigned seed)
{
    const char* only = std::getenv("KW_MODEL_THEME");
    const std::vector<std::pair<const char*, Theme>> names = {{"free", Theme::Free},
                                                              {"stall", Theme::Stall},
                                                              {"forget", Theme::Forget},
                                                              {"trickle", Theme::Trickle},
                                                              {"drop", Theme::Drop},
                                                              {"driver", Theme::Driver}};
    for (const auto& name : names)
        if (only != nullptr && std::strcmp(only, name.first) == 0)
            return name.second;
    static const Theme kCycle[] = {Theme::Stall, Theme::Trickle, Theme::Forget, Theme::Stall,  Theme::Drop,
                                   Theme::Free,  Theme::Stall,   Theme::Driver, Theme::Forget, Theme::Stall};
    return kCycle[seed % (sizeof kCycle / sizeof kCycle[0])];
}

// The points that only record: a thread is never held there.
bool RecordsOnly(int point)
{
    return point == static_cast<int>(KwnSchedulePoint::ReaderRoleDecided) ||
           point == static_cast<int>(KwnSchedulePoint::OutOfStepMarked);
}

// Where and how often each thread is held at the schedule points: most threads at most points,
// some at every reach of a point, a few not at all, and a thread's pauses mostly of microseconds,
// in some threads now and then of milliseconds.
std::vector<PointPauses> PlanPauses(unsigned seed, Theme theme, size_t threads)
{
    Random random(seed ^ 0x9e3779b9u);
    const int dropMs = random.Between(150, 350);
    std::vector<PointPauses> all;
    for (size_t t = 0; t < threads; ++t) {
        PointPauses pauses;
        if (random.Chance(85)) {
            for (int point = 0; point < kKwnSchedulePoints; ++point) {
                if (RecordsOnly(point) || !random.Chance(70))
                    continue;
                const int some = random.Between(20, 90);
                pauses.chance[point] = random.Chance(35) ? 100 : some;
            }
            const int share = random.Between(2, 15);
            pauses.longShare = random.Chance(50) ? share : 0;
        }
        if (theme == Theme::Drop)
            pauses.dropMs = dropMs;
        all.push_back(pauses);
    }
    return all;
}

Plan MakePlan(unsigned seed, bool cipherAvailable)
{
    Random random(seed);
    Plan plan;
    plan.seed = seed;
    plan.theme = ThemeOf(seed);
    // Most stalls meet receives without the read-ahead grant, which take a header's bytes as they
    // come.
    plan.attached = plan.theme == Theme::Driver || plan.theme == Theme::Trickle || plan.theme == Theme::Drop ||
                    random.Chance(plan.theme == Theme::Stall ? 40 : 65);
    plan.cipher = cipherAvailable && random.Chance(30);
    plan.padding = random.Chance(25) ? 64 : 0;
    plan.compress = plan.theme != Theme::Trickle && plan.theme != Theme::Drop && random.Chance(30);
    plan.maximum = plan.theme != Theme::Trickle && random.Chance(8) ? kSmallMaximum : 0;
    PlanThreads(random, plan);
    plan.pauses = PlanPauses(seed, plan.theme, plan.threads.size());
    int newSockets = 0;
    for (const std::vector<Action>& actions : plan.threads)
        for (const Action& action : actions)
            newSockets += action.op == Op::NewSocket ? 1 : 0;
    for (int c = 0; c <= newSockets; ++c) {
        ConnectionPlan connection;
        connection.frames = PlanFrames(random, plan, c == 0);
        connection.closesAfter = random.Chance(70);
        plan.connections.push_back(connection);
    }
    // The bodies are drawn after the shapes, so that a shape's draw does not move with its body's.
    for (int c = 0; c <= newSockets; ++c) {
        for (size_t i = 0; i < plan.connections[c].frames.size(); ++i) {
            Frame& frame = plan.connections[c].frames[i];
            frame.content = PlanBody(random, plan, c, static_cast<int>(i), frame);
        }
    }
    return plan;
}

// Fills the frames' wire bytes (their content holds the body drawn for them) and cuts the
// connections' streams into pieces. Connection 0 is enciphered where the plan says so.
CJyError MakeWire(Plan& plan, FrameFactory& factory, CKwNetwork& receiver)
{
    Random random(plan.seed ^ 0x5bd1e995u);
    for (size_t c = 0; c < plan.connections.size(); ++c) {
        factory.Configure(plan, plan.cipher && c == 0, receiver);
        for (size_t i = 0; i < plan.connections[c].frames.size(); ++i) {
            Frame& frame = plan.connections[c].frames[i];
            const std::string body = frame.content;
            CJyError error = factory.Make(frame, body, static_cast<int>(1000 * c + i));
            if (error.IsError())
                return error;
        }
        plan.connections[c].pieces = PlanPieces(random, plan, plan.connections[c].frames, c == 0);
    }
    return CJyError();
}

std::string PlanText(const Plan& plan)
{
    std::ostringstream out;
    out << "  theme: " << ThemeName(plan.theme)
        << (plan.forgetWhileReading ? " (forgotten while a receive reads)" : "")
        << (plan.changeAtHeader ? " (changed as thread 0 has its first header)" : "")
        << (plan.checkAtHeader ? " (thread 0 checks as thread 1 has a header)" : "") << "\n  session " << (plan.attached ? "ATTACHED (read-ahead granted to its own receives)" : "AUTHENTICATING")
        << ", cipher " << (plan.cipher ? "on" : "off") << ", padding " << plan.padding << ", compression "
        << (plan.compress ? "on" : "off") << ", maximum " << (plan.maximum != 0 ? std::to_string(plan.maximum) : "own")
        << "\n";
    for (size_t c = 0; c < plan.connections.size(); ++c) {
        const ConnectionPlan& connection = plan.connections[c];
        out << "  peer of connection " << c << (c == 0 ? " (the first socket)" : " (a new socket)") << ":";
        size_t offset = 0;
        for (size_t i = 0; i < connection.frames.size(); ++i) {
            const Frame& frame = connection.frames[i];
            out << "\n    f" << i << " " << KindName(frame.kind) << " type 0x" << std::hex << frame.type << std::dec
                << " body " << frame.content.size() << " bytes, netLen " << frame.netLen << ", flags 0x" << std::hex
                << frame.flags << std::dec << ", bytes " << offset << ".." << offset + frame.wire.size();
            offset += frame.wire.size();
        }
        out << "\n    pieces:";
        offset = 0;
        for (const Piece& piece : connection.pieces) {
            out << " +" << piece.gapMs << "ms " << offset << ".." << offset + piece.length << ";";
            offset += piece.length;
        }
        out << (connection.closesAfter ? " then its end closes" : " then it stays open") << "\n";
    }
    for (size_t t = 0; t < plan.threads.size(); ++t) {
        out << "  thread " << t << ":";
        for (const Action& action : plan.threads[t])
            out << " +" << action.pauseMs << "ms " << ActionText(action) << ";";
        out << "\n    held at:";
        const PointPauses& pauses = plan.pauses[t];
        bool any = false;
        for (int point = 0; point < kKwnSchedulePoints; ++point) {
            if (pauses.chance[point] == 0)
                continue;
            out << " " << KwnSchedulePointName(static_cast<KwnSchedulePoint>(point)) << " " << pauses.chance[point]
                << "%";
            any = true;
        }
        if (!any)
            out << " no point";
        else
            out << " (" << pauses.longShare << "% of the pauses of milliseconds)";
        if (pauses.dropMs > 0)
            out << "; each piece of a drop " << pauses.dropMs << " ms";
        out << "\n";
    }
    return out.str();
}

// ---- The order of what happened, and the schedule points

// One count for the whole program, taken at each step the model records and at each record-only
// point of the receive path: the order of two records is the order of what they record, where
// milliseconds would call many of them equal. The points record inside the connection's read
// monitor, so their order is the order in which the connection saw them.
std::atomic<uint64_t> g_sequence{0};

uint64_t NextInSequence()
{
    return g_sequence.fetch_add(1) + 1;
}

// What one thread of a schedule meets at the schedule points: the pauses drawn for it, and what
// the record-only points say of its calls. Written by its own thread only; read by the oracle
// once the thread has ended.
// Where a schedule has a step of one thread come between a receive's header and its body: the
// reader that has the header waits at its point until the step has done its part (changed the
// socket, or taken the reader role), or a while; the step waits for the reader instead of its
// pause.
struct HeaderMeet {
    std::mutex mutex;
    std::condition_variable changed;
    int left = 0;          // headers the reader still holds at
    int waitMs = 0;        // the longest it holds at one
    unsigned round = 0;    // the hold under way, or the last one
    bool held = false;     // the reader waits at a header
    unsigned claimed = 0;  // the round a step was run for
    unsigned done = 0;     // the round whose step has done its part
};

struct ThreadTrace {
    int thread = -1;  // -1: the model's own calls at the end of a schedule
    const PointPauses* pauses = nullptr;  // none: never held
    HeaderMeet* meet = nullptr;           // where it holds at headers for another thread's step
    HeaderMeet* stepMeet = nullptr;       // where its steps marked atHeader meet the reader
    unsigned stepRound = 0;               // the round of such a step under way, until it took the role
    std::mt19937 random;
    // The last time the call under way took the reader role or gave up waiting for it, and the
    // first time it had a message's header (its receive holds the session's connection lock then).
    uint64_t decided = 0;
    uint64_t header = 0;
    long long decidedAt = 0;  // NowMs() of the same
    long long headerAt = 0;
    // When this thread marked the connection out of step.
    std::vector<uint64_t> marks;
    unsigned held = 0;
};

// The trace of the schedule thread running here; none on the threads of the driver, the peer's
// writers and the run itself, which the points never hold.
thread_local ThreadTrace* t_trace = nullptr;

// Marks set on a thread without a trace: a driver's, which marks the connection when a receive
// posted for it ends in the middle of a message. Each schedule takes those of its driver's thread.
struct UntracedMark {
    uint64_t seq = 0;
    std::thread::id thread;
};
std::mutex g_untracedMutex;
std::vector<UntracedMark> g_untracedMarks;

// How often threads were held at the schedule points, and in how many schedules, for the run's
// summary.
std::atomic<unsigned long> g_holds{0};
std::atomic<unsigned long> g_heldSchedules{0};

// The hook of every schedule point while the model runs.
void AtSchedulePoint(KwnSchedulePoint point)
{
    ThreadTrace* trace = t_trace;
    if (trace == nullptr) {
        if (point == KwnSchedulePoint::OutOfStepMarked) {
            std::lock_guard<std::mutex> lock(g_untracedMutex);
            g_untracedMarks.push_back({NextInSequence(), std::this_thread::get_id()});
        }
        return;
    }
    if (point == KwnSchedulePoint::ReaderRoleDecided) {
        trace->decided = NextInSequence();
        trace->decidedAt = NowMs();
        // A readiness check run for a reader held at its header has its part done: the reader
        // goes on to its body with the role taken (or given up) before it.
        if (trace->stepMeet != nullptr && trace->stepRound != 0) {
            std::lock_guard<std::mutex> lock(trace->stepMeet->mutex);
            trace->stepMeet->done = trace->stepRound;
            trace->stepRound = 0;
            trace->stepMeet->changed.notify_all();
        }
        return;
    }
    if (point == KwnSchedulePoint::OutOfStepMarked) {
        trace->marks.push_back(NextInSequence());
        return;
    }
    if (point == KwnSchedulePoint::HeaderDelivered && trace->header == 0) {
        trace->header = NextInSequence();
        trace->headerAt = NowMs();
    }
    if (point == KwnSchedulePoint::HeaderDelivered && trace->meet != nullptr) {
        HeaderMeet& meet = *trace->meet;
        std::unique_lock<std::mutex> lock(meet.mutex);
        if (meet.left > 0) {
            --meet.left;
            const unsigned round = ++meet.round;
            meet.held = true;
            ++trace->held;
            meet.changed.notify_all();
            (void)meet.changed.wait_for(lock, std::chrono::milliseconds(meet.waitMs),
                                        [&meet, round] { return meet.done == round; });
            meet.held = false;
            return;
        }
    }
    if (trace->pauses == nullptr)
        return;
    if (point == KwnSchedulePoint::DropPiece && trace->pauses->dropMs > 0) {
        ++trace->held;
        std::this_thread::sleep_for(
            std::chrono::milliseconds(trace->pauses->dropMs + static_cast<int>(trace->random() % 50)));
        return;
    }
    const int chance = trace->pauses->chance[static_cast<int>(point)];
    if (chance == 0 || static_cast<int>(trace->random() % 100) >= chance)
        return;
    ++trace->held;
    int micros = 0;
    if (static_cast<int>(trace->random() % 100) < trace->pauses->longShare)
        micros = 1000 + static_cast<int>(trace->random() % 4000);
    else if (trace->random() % 5 != 0)
        micros = 10 + static_cast<int>(trace->random() % 290);
    if (micros == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::microseconds(micros));
}

// The model's hook on the schedule points for as long as it runs.
class ScheduleHook {
public:
    ScheduleHook() : m_before(KwnSetScheduleHookForTest(&AtSchedulePoint)) {}
    ~ScheduleHook() { KwnSetScheduleHookForTest(m_before); }
    ScheduleHook(const ScheduleHook&) = delete;
    ScheduleHook& operator=(const ScheduleHook&) = delete;

private:
    KwnScheduleHook m_before;
};

// Sets this thread's trace for as long as it lives.
class TraceHere {
public:
    explicit TraceHere(ThreadTrace& trace) : m_before(t_trace) { t_trace = &trace; }
    ~TraceHere() { t_trace = m_before; }
    TraceHere(const TraceHere&) = delete;
    TraceHere& operator=(const TraceHere&) = delete;

private:
    ThreadTrace* m_before;
};

// A lock the model's calls take shared or alone, giving up after a while (std::shared_lock and
// std::unique_lock take it). Built on a mutex and a condition variable, whose timed waits
// ThreadSanitizer follows: the standard timed mutexes lock through calls it does not see, and it
// then takes their unlocks for unlocks of mutexes nobody locked.
class TimedLock {
public:
    template <typename Duration>
    bool try_lock_for(Duration wait)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_free.wait_for(lock, wait, [this] { return !m_alone && m_shared == 0; }))
            return false;
        m_alone = true;
        return true;
    }
    void unlock()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_alone = false;
        }
        m_free.notify_all();
    }
    template <typename Duration>
    bool try_lock_shared_for(Duration wait)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_free.wait_for(lock, wait, [this] { return !m_alone; }))
            return false;
        ++m_shared;
        return true;
    }
    bool try_lock_shared()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_alone)
            return false;
        ++m_shared;
        return true;
    }
    void unlock_shared()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            --m_shared;
        }
        m_free.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_free;
    bool m_alone = false;
    int m_shared = 0;
};

// ---- One schedule as it runs

// What one call did: when, on which socket, what it returned.
struct Outcome {
    int thread = -1;  // -1: the model's own steps after the threads ended
    Action action;
    long long start = 0;
    long long returned = -1;  // when the call into the session or the connection returned
    long long end = 0;        // a post: when its completion came
    // The same moments in the order of the run (NextInSequence), and the last time the call took
    // the reader role or gave up waiting for it (0: it did neither).
    uint64_t beginSeq = 0;
    uint64_t returnedSeq = 0;
    uint64_t endSeq = 0;
    uint64_t decided = 0;
    // A receive: when it first had a message's header (0: it never did).
    uint64_t header = 0;
    // A moment at which it certainly held the session's connection lock (0: none known), and
    // when that was (ms from the start): it waited for no lock of the session after that.
    uint64_t heldConnection = 0;
    long long heldConnectionAt = 0;
    unsigned genStart = 0;
    unsigned genEnd = 0;
    int connStart = -1;
    int connEnd = -1;
    bool called = true;  // false: skipped, the reason in text
    bool ok = false;
    bool timedOut = false;
    std::string text;
    int deliveredConn = -1;
    int deliveredFrame = -1;
    unsigned long deliveredType = 0;  // the type the session delivered it as
    std::string stray;  // a delivery that is no message the peer sent
    int buffered = -1;  // the connection's buffered bytes right after, where looked at
    bool completed = false;  // a post: a completion came for it
    long long written = -1;  // what the peer had begun to write on the socket of the moment when it ended
    size_t seq = 0;        // the order in which the calls returned
};

// The time a call may take by itself (not waiting behind another call), in ms.
long long OwnMs(const Action& action)
{
    const long long slack = SlackMs();
    const long long t = action.timeout;
    switch (action.op) {
    case Op::Receive:
    case Op::Drain:
        // The wait for data, the header, the body and the padding are each bounded by the
        // time-out; at the byte level a time-out of 0 waits without a limit, as -1 does throughout.
        return t <= 0 ? kUnbounded : 4 * t * 1000 + slack;
    case Op::Peek:
        // A peek waits for a whole header in steps of a second; the peer's longest gap is 2.6 s.
        return t * 1000 + 3000 + slack;
    case Op::BackendCheck:
    case Op::SessionCheck:
        return t < 0 ? kUnbounded : t * 1000 + slack;
    case Op::Post:
        // The deadline of a posted receive is kept in whole seconds of the session's clock.
        return t < 0 ? kUnbounded : (t + 1) * 1000 + slack;
    case Op::SessionDisconnect:
        return 5 * t * 1000 + slack;
    default:
        return slack;
    }
}

// How much later than a call waiting behind it a call that held a lock may be seen to return.
constexpr long long kReturnMs = 200;

// How long a session call holds (or waits for) the session's back-end lock, counted from when it
// may first take it: a receive while it waits for data, within its time-out (a poll at once,
// none without a limit); the other calls for the whole call.
long long BackendPhaseMs(const Action& action)
{
    const long long slack = SlackMs();
    switch (action.op) {
    case Op::Receive:
    case Op::Drain:
    case Op::Peek:
        if (action.timeout < 0)
            return kUnbounded;
        return action.op == Op::Peek ? OwnMs(action) : action.timeout * 1000LL + slack;
    default:
        return OwnMs(action);
    }
}

// Session calls that hold the session's connection lock for their whole call (a receive for its
// message), and those that hold its back-end lock (the session's readiness checks, a receive
// while it waits for data).
bool HoldsConnectionLock(Op op)
{
    switch (op) {
    case Op::Receive:
    case Op::Drain:
    case Op::Peek:
    case Op::IsGood:
    case Op::HealthSend:
    case Op::Post:
    case Op::SessionDisconnect:
    case Op::Reset:
        return true;
    default:
        return false;
    }
}

bool HoldsBackendLock(Op op)
{
    switch (op) {
    case Op::Receive:
    case Op::Drain:
    case Op::Peek:
    case Op::SessionCheck:
    case Op::SessionDisconnect:
    case Op::Reset:
        return true;
    default:
        return false;
    }
}

// Calls that go through the session and may wait behind another such call for its locks.
bool ThroughSession(Op op)
{
    switch (op) {
    case Op::Receive:
    case Op::Drain:
    case Op::Peek:
    case Op::SessionCheck:
    case Op::IsGood:
    case Op::HealthSend:
    case Op::Post:
    case Op::SessionDisconnect:
    case Op::Reset:
        return true;
    default:
        return false;
    }
}

std::string Printable(const std::string& bytes, size_t most = 60)
{
    std::string out;
    for (size_t i = 0; i < bytes.size() && i < most; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 32 && c < 127) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (bytes.size() > most)
        out += "... (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

bool Has(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

bool SaysOutOfStep(const std::string& text)
{
    return Has(text, "out of step");
}

int Queued(int fd)
{
    int queued = -1;
    if (fd < 0 || ioctl(fd, FIONREAD, &queued) != 0)
        return -1;
    return queued;
}

// The bytes the peer's end wrote that the other end has not acknowledged yet.
int Unacknowledged(int fd)
{
    int unacknowledged = 0;
    if (fd < 0 || ioctl(fd, SIOCOUTQ, &unacknowledged) != 0)
        return 0;
    return unacknowledged;
}

// Waits (up to ms) until the peer's end has every byte it wrote acknowledged: they are in the
// other end's socket then, or taken from it.
void Settle(int peerFd, int ms)
{
    const long long until = NowMs() + ms;
    for (;;) {
        int unacknowledged = 0;
        if (ioctl(peerFd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0 || NowMs() >= until)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

class Schedule {
public:
    Schedule(Plan plan, FrameFactory& factory) : m_plan(std::move(plan)), m_factory(factory) {}
    ~Schedule() { Teardown(); }
    Schedule(const Schedule&) = delete;
    Schedule& operator=(const Schedule&) = delete;

    // Runs the schedule; the rules it broke, each with the schedule's seed and steps (empty when
    // every rule held). A set-up that failed is one failure too.
    std::vector<std::string> Run();

private:
    struct Connection {
        const ConnectionPlan* plan = nullptr;
        CJySocket peer;
        CJySocket local;
        int number = -1;
        std::atomic<size_t> written{0};
        // What the peer had begun to write: the other end may read bytes before written counts them.
        std::atomic<size_t> offered{0};
        std::atomic<bool> stop{false};
        std::atomic<bool> writerDone{false};
        // The peer ended its side (after its last piece, or when the model released the calls).
        std::atomic<bool> finished{false};
        std::thread writer;
        // Set by the step that made it the connection's socket, read by the supervisor.
        std::atomic<bool> started{false};
        // The session forgot the socket (Clear, a new socket): it is the model's now, and nothing
        // may take a byte off it. Or the session closed it.
        bool forgotten = false;
        bool closed = false;
        int forgottenQueued = -1;
        size_t late = 0;
        long long firstPost = -1;  // when a post on it first succeeded
        // At the end, before the drain: bytes taken off the stream by the session.
        long long consumed = -1;
        bool intact = false;  // current at the end, not out of step, drained
        int leftInSocket = -1;
        int leftBuffered = -1;
    };
    // A socket that took the number of one the session closed, with bytes nobody may take.
    struct Decoy {
        CJySocket writer;
        int reader = -1;
        int number = -1;
        int sentinel = 0;
    };
    struct Busy {
        bool done = false;
        bool active = false;
        long long start = 0;
        long long own = 0;
        Action action;
    };

    long long Ms() const { return NowMs() - m_t0; }
    // The bytes of the connection not taken by the session: in its socket, or still in the
    // peer's queue where the session's socket is full (the end of the peer's side not counted).
    static int Held(const Connection& connection)
    {
        int unacknowledged = Unacknowledged(connection.peer.GetDescriptor());
        if (unacknowledged > 0 && connection.finished)
            --unacknowledged;
        return Queued(connection.local.GetDescriptor()) + unacknowledged;
    }
    bool SetUp(std::string& failure);
    void StartConnection(int index);
    void Writer(Connection& connection);
    void ThreadMain(int thread);
    Outcome Perform(int thread, const Action& action);
    void Begin(Outcome& outcome);
    void Finish(Outcome& outcome);
    void LookAtBuffer(Outcome& outcome);
    void Returned(Outcome& outcome);
    void Deliver(Outcome& outcome, unsigned long type, const kwsHostProtocolHeader& header, kwsDatabuf_v2& body);
    void Identify(Outcome& outcome, const std::string& content);
    // The steps on the current socket: what happens to the socket it replaces.
    void Forget(int index);
    void ClosedBySession(int index);
    bool Supervise(std::vector<std::string>& failures);
    void Release();
    void EndChecks();
    void Teardown();
    std::vector<std::string> Judge();
    // The connections that were the socket of the moment at some time between two records (both
    // sides of a change under way then).
    std::vector<int> SocketsBetween(uint64_t from, uint64_t to) const;
    // The stretch between two changes of socket in which a record lies: 0 before the first
    // change, k after the k-th; -1 while a change is under way.
    int StretchOf(uint64_t seq) const;
    void JudgeTime(std::vector<std::string>& failures, const std::vector<Outcome>& log) const;
    void JudgeOutOfStep(std::vector<std::string>& failures, const std::vector<Outcome>& log) const;
    void JudgeSockets(std::vector<std::string>& failures, const std::vector<Outcome>& log) const;
    std::string Report(const std::string& rule, const std::string& what) const;
    std::string Happened() const;

    Plan m_plan;
    FrameFactory& m_factory;
    long long m_t0 = 0;
    std::unique_ptr<CKwNetwork> m_session;
    CSessionConnectionSocket* m_backend = nullptr;
    std::vector<std::unique_ptr<Connection>> m_connections;
    std::vector<Decoy> m_decoys;
    std::vector<std::string> m_endFailures;
    std::vector<std::thread> m_threads;
    std::vector<Busy> m_busy;
    std::atomic<int> m_running{0};

    // The model's own state: the log, the socket of the moment, the driver.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Outcome> m_log;
    // Each change of the connection's socket: from when the step began to when it had returned,
    // from which socket to which (-1: none).
    struct Change {
        long long beginMs = 0;
        long long endMs = -1;
        uint64_t beginSeq = 0;
        uint64_t endSeq = 0;  // 0: under way
        int was = -1;
        int next = kChanging;
    };
    std::vector<Change> m_changes;
    int m_current = 0;
    unsigned m_generation = 0;
    int m_nextConnection = 1;
    bool m_driven = false;
    bool m_released = false;
    long long m_releasedAt = -1;
    bool m_backendGone = false;
    std::vector<Completion> m_completions;
    std::unique_ptr<AsyncDriver> m_driver;
    // The driver's thread, once a completion came from it.
    std::thread::id m_driverThread;
    // The marks its thread set, taken at the end.
    std::vector<uint64_t> m_driverMarks;
    std::mutex m_writerMutex;
    std::condition_variable m_writerWake;

    // Session calls take sessionLock shared, a reset takes it alone (nothing else may be inside
    // the session object while it resets). The lane keeps a driver's post and its completion
    // apart from synchronous receives and from steps that change the socket: a driver reads the
    // descriptor itself. The gate keeps the back-end alive for calls made on it directly: the
    // steps that delete it take the gate alone.
    TimedLock m_sessionLock;
    TimedLock m_lane;
    TimedLock m_gate;
    // The steps that change the connection's socket, one at a time, so that the model's idea of
    // the socket of the moment follows the order in which they happened.
    TimedLock m_socketSteps;
    // What each thread met at the schedule points; the last one is the model's own at the end.
    std::vector<ThreadTrace> m_traces;
    HeaderMeet m_meet;
    // Before anything of the schedule.
    uint64_t m_firstSeq = 0;
};

bool Schedule::SetUp(std::string& failure)
{
    for (size_t c = 0; c < m_plan.connections.size(); ++c) {
        m_connections.emplace_back(new Connection);
        m_connections.back()->plan = &m_plan.connections[c];
    }
    Connection& first = *m_connections[0];
    CJyError error = CJySocket::CreateSocketPair(&first.peer, &first.local);
    if (error.IsError()) {
        failure = "a socket pair could not be made: " + error.AsString();
        return false;
    }
    first.number = first.local.GetDescriptor();
    m_session = ReceiveModelTest::SessionOn(first.local);
    m_backend = dynamic_cast<CSessionConnectionSocket*>(m_session->m_backend);
    m_session->m_state = m_plan.attached ? CKwNetwork::ATTACHED : CKwNetwork::AUTHENTICATING;
    m_session->m_paddingSize = m_plan.padding;
    if (m_plan.maximum != 0)
        m_session->m_maxMessageSize = m_plan.maximum;
    // Every send looks at the connection first once a second has passed since the last transfer.
    m_session->m_patched->testMessageSec = 1;
    error = MakeWire(m_plan, m_factory, *m_session);
    if (error.IsError()) {
        failure = "the peer's frames could not be made: " + error.AsString();
        return false;
    }
    return true;
}

void Schedule::StartConnection(int index)
{
    Connection& connection = *m_connections[index];
    connection.started = true;
    connection.writer = std::thread([this, &connection] { Writer(connection); });
}

void Schedule::Writer(Connection& connection)
{
    const int fd = connection.peer.GetDescriptor();
    std::string stream;
    for (const Frame& frame : connection.plan->frames)
        stream += frame.wire;
    size_t offset = 0;
    bool failed = false;
    for (const Piece& piece : connection.plan->pieces) {
        {
            std::unique_lock<std::mutex> lock(m_writerMutex);
            m_writerWake.wait_for(lock, std::chrono::milliseconds(piece.gapMs),
                                  [&connection] { return connection.stop.load(); });
        }
        if (connection.stop.load())
            break;
        size_t done = 0;
        connection.offered += piece.length;
        while (done < piece.length) {
            const ssize_t sent = send(fd, stream.data() + offset + done, piece.length - done, MSG_NOSIGNAL);
            if (sent <= 0) {
                if (sent < 0 && errno == EINTR)
                    continue;
                failed = true;
                break;
            }
            done += static_cast<size_t>(sent);
            connection.written += static_cast<size_t>(sent);
        }
        offset += piece.length;
        if (failed)
            break;
    }
    if (!failed && !connection.stop.load() && connection.plan->closesAfter) {
        connection.finished = true;
        ::shutdown(fd, SHUT_WR);
    }
    connection.writerDone = true;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_changed.notify_all();
}

void Schedule::Begin(Outcome& outcome)
{
    if (t_trace != nullptr)
        t_trace->decided = t_trace->header = 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    outcome.beginSeq = NextInSequence();
    outcome.start = Ms();
    outcome.genStart = m_generation;
    outcome.connStart = m_current;
    if (outcome.thread >= 0) {
        Busy& busy = m_busy[outcome.thread];
        busy.active = true;
        busy.start = outcome.start;
        busy.own = OwnMs(outcome.action);
        busy.action = outcome.action;
    }
}

// Right after the call into the session or the connection returned: the locks it held are free.
void Schedule::Returned(Outcome& outcome)
{
    outcome.returnedSeq = NextInSequence();
    outcome.returned = Ms();
}

void Schedule::Finish(Outcome& outcome)
{
    outcome.decided = t_trace != nullptr ? t_trace->decided : 0;
    // A receive holds the connection lock once it has a header, and when it takes the reader role
    // (or gives up waiting for it) to read or peek at a header, which it failed in where the
    // connection's receive failed it after its wait for data; the health checks take the reader
    // role (once) within it.
    if (t_trace != nullptr) {
        const bool receive = outcome.action.op == Op::Receive || outcome.action.op == Op::Drain;
        if (receive)
            outcome.header = t_trace->header;
        if (receive && t_trace->header != 0) {
            outcome.heldConnection = t_trace->header;
            outcome.heldConnectionAt = t_trace->headerAt - m_t0;
        } else if ((receive || outcome.action.op == Op::Peek) && t_trace->decided != 0 &&
                   ((outcome.ok && outcome.action.op == Op::Peek) ||
                    (Has(outcome.text, "CSessionConnectionSocket::Receive(") &&
                     !Has(outcome.text, "CheckIfDataAvailable")))) {
            outcome.heldConnection = t_trace->decided;
            outcome.heldConnectionAt = t_trace->decidedAt - m_t0;
        } else if ((outcome.action.op == Op::IsGood || outcome.action.op == Op::HealthSend) && t_trace->decided != 0) {
            outcome.heldConnection = t_trace->decided;
            outcome.heldConnectionAt = t_trace->decidedAt - m_t0;
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    outcome.endSeq = NextInSequence();
    if (outcome.returnedSeq == 0) {
        outcome.returnedSeq = outcome.endSeq;
        outcome.returned = Ms();
    }
    outcome.end = Ms();
    outcome.genEnd = m_generation;
    outcome.connEnd = m_current;
    if (m_current >= 0)
        outcome.written = static_cast<long long>(m_connections[m_current]->offered.load());
    if (outcome.thread >= 0)
        m_busy[outcome.thread].active = false;
    outcome.seq = m_log.size();
    m_log.push_back(outcome);
    m_changed.notify_all();
}

// The connection's buffered bytes right after a call, where the back-end is there to ask.
void Schedule::LookAtBuffer(Outcome& outcome)
{
    std::shared_lock<TimedLock> gate(m_gate, std::defer_lock);
    if (!gate.try_lock())
        return;
    if (m_backend != nullptr)
        outcome.buffered = m_backend->BufferedBytes();
}

void Schedule::Identify(Outcome& outcome, const std::string& content)
{
    // A body starts with its frame's id; a structure's text has it in its destination.
    const std::string prefix = "s" + std::to_string(m_plan.seed) + "c";
    size_t at = content.compare(0, prefix.size(), prefix) == 0 ? 0 : std::string::npos;
    if (at == std::string::npos && content.compare(0, 10, "structure ") == 0) {
        const size_t open = content.find('[');
        if (open != std::string::npos && content.compare(open + 1, prefix.size(), prefix) == 0)
            at = open + 1;
    }
    int conn = -1;
    int index = -1;
    if (at != std::string::npos &&
        std::sscanf(content.c_str() + at + prefix.size(), "%df%d|", &conn, &index) == 2 && conn >= 0 &&
        conn < static_cast<int>(m_plan.connections.size()) && index >= 0 &&
        index < static_cast<int>(m_plan.connections[conn].frames.size()) &&
        m_plan.connections[conn].frames[index].content == content) {
        outcome.deliveredConn = conn;
        outcome.deliveredFrame = index;
        return;
    }
    outcome.stray = Printable(content);
}

void Schedule::Deliver(Outcome& outcome, unsigned long type, const kwsHostProtocolHeader& header,
                       kwsDatabuf_v2& body)
{
    outcome.deliveredType = type;
    // What the body is follows from the message that came, whatever type it was delivered as.
    const unsigned long came = header.messageType != 0 ? header.messageType : type;
    if (came == kStructType && (header.flags & KWS_HDR_RAW) == 0) {
        const DMRGenericRecallReq* decoded = reinterpret_cast<const DMRGenericRecallReq*>(body.getDataBuffer());
        if (decoded == nullptr || body.getValidLen() < sizeof(DMRGenericRecallReq)) {
            outcome.stray = "a structure body of " + std::to_string(body.getValidLen()) + " bytes";
        } else {
            Identify(outcome, FrameFactory::StructureText(decoded->appType,
                                                          decoded->dstFileName != nullptr ? decoded->dstFileName : "",
                                                          decoded->metaData != nullptr ? decoded->metaData : ""));
        }
        (void)m_session->FreeReceivedMessage(static_cast<uint32_t>(came), &body);
        return;
    }
    const char* data = body.getDataBuffer();
    Identify(outcome, data != nullptr ? std::string(data, body.getValidLen()) : std::string());
}

void Schedule::ThreadMain(int thread)
{
    TraceHere traced(m_traces[static_cast<size_t>(thread)]);
    for (const Action& action : m_plan.threads[thread]) {
        if (!action.atHeader) {
            std::this_thread::sleep_for(std::chrono::milliseconds(action.pauseMs));
            (void)Perform(thread, action);
            continue;
        }
        ThreadTrace& trace = m_traces[static_cast<size_t>(thread)];
        unsigned round = 0;
        {
            std::unique_lock<std::mutex> lock(m_meet.mutex);
            auto waiting = [this] { return m_meet.held && m_meet.claimed != m_meet.round; };
            if (m_meet.changed.wait_for(lock, std::chrono::milliseconds(action.pauseMs), waiting)) {
                round = m_meet.claimed = m_meet.round;
                trace.stepRound = round;
            }
        }
        (void)Perform(thread, action);
        std::lock_guard<std::mutex> lock(m_meet.mutex);
        trace.stepRound = 0;
        if (round != 0 && m_meet.done != round) {
            m_meet.done = round;
            m_meet.changed.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_busy[thread].done = true;
    --m_running;
    m_changed.notify_all();
}

// The longest the model waits for its own locks before it leaves a step out of a schedule.
constexpr int kModelLockMs = 2000;

Outcome Schedule::Perform(int thread, const Action& action)
{
    Outcome outcome;
    outcome.thread = thread;
    outcome.action = action;
    auto skip = [&](const std::string& why) {
        outcome.called = false;
        outcome.text = "left out: " + why;
        Begin(outcome);
        Finish(outcome);
        return outcome;
    };
    const auto wait = std::chrono::milliseconds(kModelLockMs);
    std::shared_lock<TimedLock> session(m_sessionLock, std::defer_lock);
    std::unique_lock<TimedLock> sessionAlone(m_sessionLock, std::defer_lock);
    std::shared_lock<TimedLock> lane(m_lane, std::defer_lock);
    std::unique_lock<TimedLock> laneAlone(m_lane, std::defer_lock);
    std::shared_lock<TimedLock> gate(m_gate, std::defer_lock);
    std::unique_lock<TimedLock> gateAlone(m_gate, std::defer_lock);
    auto driven = [this] {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_driven;
    };
    // A step that changes the socket: while it runs, a call may meet the old socket or the new
    // one (the model knows neither: kChanging); once it has returned, the new one.
    auto changeSocket = [this]() {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_generation;
        const int was = m_current;
        m_current = kChanging;
        Change change;
        change.beginMs = Ms();
        change.beginSeq = NextInSequence();
        change.was = was;
        m_changes.push_back(change);
        return was;
    };
    auto socketChanged = [this](int next) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_generation;
        m_current = next;
        m_changes.back().endSeq = NextInSequence();
        m_changes.back().endMs = Ms();
        m_changes.back().next = next;
    };

    switch (action.op) {
    case Op::Receive:
    case Op::Peek: {
        if (!session.try_lock_for(wait))
            return skip("the session is being reset");
        if (!lane.try_lock_for(wait))
            return skip("a driver's receive is posted");
        if (driven())
            return skip("a driver reads this connection");
        Begin(outcome);
        if (action.op == Op::Peek) {
            CKwNetwork::DataFormatType_e format = CKwNetwork::DATA_FORMAT_UNKNOWN;
            bool timedOut = false;
            CJyError error = m_session->PeekDataFormat(format, action.timeout, timedOut);
            Returned(outcome);
            outcome.ok = !error.IsError();
            outcome.timedOut = timedOut;
            outcome.text = outcome.ok ? (format == CKwNetwork::DATA_FORMAT_XDR ? "XDR" : "typed") : error.AsString();
        } else {
            unsigned long type = action.expect;
            std::vector<char> fixed(static_cast<size_t>(action.buffer > 0 ? action.buffer : 1));
            kwsDatabuf_v2 in;
            if (action.buffer > 0)
                in.setExternalBuffer(fixed.data(), static_cast<uint32_t>(action.buffer));
            kwsHostProtocolHeader header{};
            bool abort = false;
            CJyError error = m_session->ReceiveXDRMessage(&type, &in, &header, action.rawBodies ? KWS_RECV_RAW_BODY : 0,
                                                          action.timeout, abort);
            Returned(outcome);
            outcome.timedOut = abort;
            if (error.IsError()) {
                outcome.text = error.AsString();
            } else {
                outcome.ok = true;
                Deliver(outcome, type, header, in);
            }
        }
        LookAtBuffer(outcome);
        Finish(outcome);
        return outcome;
    }
    case Op::BackendCheck:
    case Op::IsConnected: {
        if (!gate.try_lock_for(wait))
            return skip("the back-end is being deleted");
        if (m_backend == nullptr)
            return skip("the session deleted its back-end");
        Begin(outcome);
        if (action.op == Op::IsConnected) {
            outcome.ok = m_backend->IsConnected(false);
            Returned(outcome);
            outcome.text = outcome.ok ? "connected" : "not connected";
        } else {
            int waiting = 0;
            bool timedOut = false;
            CJyError error = m_backend->CheckDataWaiting(false, &waiting, action.timeout, timedOut);
            Returned(outcome);
            outcome.ok = !error.IsError();
            outcome.timedOut = timedOut;
            outcome.text = outcome.ok ? std::to_string(waiting) + " bytes waiting" : error.AsString();
        }
        outcome.buffered = m_backend->BufferedBytes();
        Finish(outcome);
        return outcome;
    }
    case Op::SessionCheck:
    case Op::IsGood:
    case Op::HealthSend: {
        if (!session.try_lock_for(wait))
            return skip("the session is being reset");
        Begin(outcome);
        if (action.op == Op::SessionCheck) {
            int waiting = 0;
            bool timedOut = false;
            CJyError error = m_session->CheckDataWaiting(&waiting, action.timeout, timedOut);
            Returned(outcome);
            outcome.ok = !error.IsError();
            outcome.timedOut = timedOut;
            outcome.text = outcome.ok ? std::to_string(waiting) + " bytes waiting" : error.AsString();
        } else if (action.op == Op::IsGood) {
            outcome.ok = m_session->IsConnectionGood();
            Returned(outcome);
            outcome.text = outcome.ok ? "good" : "not good";
        } else {
            // The send looks at the connection first: as long since the last transfer as it takes.
            CSessionConnectionBase* backend = nullptr;
            if (!m_session->GetSessionConnLock(backend).IsError()) {
                m_session->m_lastSend = 0;
                m_session->m_lastReceive = 0;
                (void)m_session->ReleaseSessionConn();
            }
            std::string text = "health";
            kwsDatabuf_v2 out;
            out.setExternalBuffer(&text[0], static_cast<uint32_t>(text.size()));
            bool abort = false;
            CJyError error = m_session->SendXDRMessage(kRawType, &out, KWS_HDR_RAW, 5, abort);
            Returned(outcome);
            outcome.ok = !error.IsError();
            outcome.text = outcome.ok ? "sent" : error.AsString();
        }
        LookAtBuffer(outcome);
        Finish(outcome);
        return outcome;
    }
    case Op::Post: {
        if (!session.try_lock_for(wait))
            return skip("the session is being reset");
        if (!laneAlone.try_lock_for(wait))
            return skip("synchronous receives or socket changes are under way");
        int descriptor = -1;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            descriptor = m_current >= 0 ? m_connections[m_current]->number : -1;
        }
        if (!driven()) {
            if (descriptor < 0)
                return skip("no socket to drive");
            m_driver.reset(new AsyncDriver([this](Completion& completion) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_driverThread = std::this_thread::get_id();
                m_completions.push_back(completion);
                m_changed.notify_all();
            }));
            {
                // The context goes in while no receive of the session is under way.
                KwCriticalSectionHold hold(m_session->m_connLock);
                m_driver->Attach(*m_session, descriptor);
            }
            if (m_driver->Start(600).IsError())
                return skip("the driver's thread did not start");
            std::lock_guard<std::mutex> lock(m_mutex);
            m_driven = true;
        }
        Begin(outcome);
        unsigned long expected = action.expect;
        CJyError error = m_session->ReceiveXDRMessageAsync(&expected, 0, action.timeout);
        Returned(outcome);
        if (error.IsError()) {
            outcome.text = error.AsString();
            LookAtBuffer(outcome);
            Finish(outcome);
            // Bytes read ahead before the driver came stay for a synchronous receive.
            if (Has(outcome.text, "read ahead wait in the connection")) {
                Outcome taken;
                taken.thread = thread;
                taken.action.op = Op::Receive;
                taken.action.timeout = 2;
                Begin(taken);
                unsigned long type = 0;
                kwsDatabuf_v2 in;
                kwsHostProtocolHeader header{};
                bool abort = false;
                CJyError received =
                    m_session->ReceiveXDRMessage(&type, &in, &header, KWS_RECV_RAW_BODY, 2, abort);
                Returned(taken);
                taken.timedOut = abort;
                if (received.IsError()) {
                    taken.text = received.AsString();
                } else {
                    taken.ok = true;
                    Deliver(taken, type, header, in);
                }
                LookAtBuffer(taken);
                Finish(taken);
            }
            return outcome;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_current >= 0 && m_connections[m_current]->firstPost < 0)
                m_connections[m_current]->firstPost = outcome.returned;
        }
        // The completion comes within the post's time-out, or once the peer's side ends.
        Completion completion;
        bool came = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            for (;;) {
                if (!m_completions.empty()) {
                    completion = m_completions.front();
                    m_completions.erase(m_completions.begin());
                    came = true;
                    break;
                }
                if (m_released && Ms() > m_releasedAt + 4 * SlackMs())
                    break;
                m_changed.wait_for(lock, std::chrono::milliseconds(50));
            }
        }
        if (!came) {
            outcome.text = "no completion came";
        } else {
            outcome.completed = true;
            outcome.timedOut = completion.timedOut;
            if (completion.error.IsError()) {
                outcome.text = completion.error.AsString();
            } else if (completion.body != nullptr) {
                outcome.ok = true;
                Deliver(outcome, completion.messageType, completion.header, *completion.body);
            } else {
                outcome.text = "a completion without a body";
            }
            delete completion.body;
            delete completion.message;
        }
        LookAtBuffer(outcome);
        Finish(outcome);
        return outcome;
    }
    case Op::Clear:
    case Op::BackendDisconnect:
    case Op::NewSocket: {
        if (!lane.try_lock_for(wait))
            return skip("a driver's receive is posted");
        if (action.op != Op::BackendDisconnect && driven())
            return skip("a driver reads this connection");
        if (!gate.try_lock_for(wait))
            return skip("the back-end is being deleted");
        if (m_backend == nullptr)
            return skip("the session deleted its back-end");
        std::unique_lock<TimedLock> steps(m_socketSteps, std::defer_lock);
        if (!steps.try_lock_for(wait))
            return skip("another step changes the socket");
        int next = -1;
        if (action.op == Op::NewSocket) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_nextConnection >= static_cast<int>(m_connections.size()))
                return skip("no further connection planned");
            next = m_nextConnection++;
            Connection& connection = *m_connections[next];
            if (CJySocket::CreateSocketPair(&connection.peer, &connection.local).IsError())
                return skip("no socket pair");
            connection.number = connection.local.GetDescriptor();
        }
        Begin(outcome);
        const int was = changeSocket();
        if (action.op == Op::Clear) {
            m_backend->Clear();
            outcome.text = "forgot its socket";
        } else if (action.op == Op::BackendDisconnect) {
            CJyError error = m_backend->Disconnect();
            outcome.text = error.IsError() ? error.AsString() : "closed its socket";
        } else {
            if (action.twoSteps)
                m_backend->Clear();
            m_backend->SetConnectedSocket(m_connections[next]->local);
            outcome.text = action.twoSteps ? "forgot its socket and took a new one" : "took a new socket";
        }
        Returned(outcome);
        socketChanged(next);
        outcome.ok = true;
        outcome.buffered = m_backend->BufferedBytes();
        Finish(outcome);
        if (was >= 0) {
            if (action.op == Op::BackendDisconnect)
                ClosedBySession(was);
            else
                Forget(was);
        }
        if (next >= 0)
            StartConnection(next);
        return outcome;
    }
    case Op::SessionDisconnect:
    case Op::Reset: {
        if (action.op == Op::Reset ? !sessionAlone.try_lock_for(wait) : !session.try_lock_for(wait))
            return skip("the session is being reset");
        if (!lane.try_lock_for(wait))
            return skip("a driver's receive is posted");
        if (!gateAlone.try_lock_for(wait))
            return skip("calls on the back-end are under way");
        std::unique_lock<TimedLock> steps(m_socketSteps, std::defer_lock);
        if (!steps.try_lock_for(wait))
            return skip("another step changes the socket");
        Begin(outcome);
        // A disconnect before the attach is refused and leaves the socket as it is.
        const bool closes = action.op == Op::Reset || m_session->m_state == CKwNetwork::ATTACHED;
        const int was = closes ? changeSocket() : -1;
        if (action.op == Op::Reset) {
            m_session->Reset();
            outcome.text = "reset";
        } else {
            bool timedOut = false;
            CJyError error = m_session->Disconnect(action.timeout, timedOut);
            outcome.text = error.IsError() ? error.AsString() : "disconnected";
            outcome.timedOut = timedOut;
        }
        Returned(outcome);
        outcome.ok = true;
        bool gone = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            gone = m_session->m_backend == nullptr;
            if (gone) {
                m_backend = nullptr;
                m_backendGone = true;
            }
        }
        if (closes)
            socketChanged(gone ? -1 : was);
        Finish(outcome);
        if (was >= 0 && gone)
            ClosedBySession(was);
        return outcome;
    }
    case Op::Drain:
        break;
    }
    return skip("not a step of a thread");
}

void Schedule::Forget(int index)
{
    Connection& connection = *m_connections[index];
    connection.forgotten = true;
    connection.stop = true;
    m_writerWake.notify_all();
    const long long until = NowMs() + 2000;
    while (!connection.writerDone.load() && NowMs() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Settle(connection.peer.GetDescriptor(), 1000);
    connection.forgottenQueued = Held(connection);
    // Late bytes wake whatever still waits on the forgotten socket: it must take none of them.
    // Half the schedules send none, so that a reader left waiting there stays until its time-out
    // and meets what comes next (a disconnect, a new socket) still out.
    static const char kLate[] = "late bytes......";
    if ((m_plan.seed & 1) != 0 && send(connection.peer.GetDescriptor(), kLate, 16, MSG_NOSIGNAL) == 16)
        connection.late = 16;
}

void Schedule::ClosedBySession(int index)
{
    Connection& connection = *m_connections[index];
    connection.closed = true;
    connection.stop = true;
    m_writerWake.notify_all();
    // The session closed the descriptor: it is not the model's to close.
    connection.local.Clear();
    // A socket that takes the number (when no other thread took it first) with bytes that nobody
    // may take off it.
    Decoy decoy;
    CJySocket reader;
    if (CJySocket::CreateSocketPair(&decoy.writer, &reader).IsError())
        return;
    decoy.reader = fcntl(reader.GetDescriptor(), F_DUPFD_CLOEXEC, connection.number);
    reader.Close();
    if (decoy.reader < 0) {
        decoy.writer.Close();
        return;
    }
    decoy.number = connection.number;
    static const char kSentinel[] = "bytes of another connection....";
    if (send(decoy.writer.GetDescriptor(), kSentinel, 32, MSG_NOSIGNAL) == 32)
        decoy.sentinel = 32;
    Settle(decoy.writer.GetDescriptor(), 1000);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_decoys.push_back(std::move(decoy));
}

void Schedule::Release()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_released)
        return;
    m_released = true;
    m_releasedAt = Ms();
    for (const std::unique_ptr<Connection>& connection : m_connections)
        if (connection->started && connection->peer.GetDescriptor() != -1) {
            connection->finished = true;
            ::shutdown(connection->peer.GetDescriptor(), SHUT_WR);
        }
    m_changed.notify_all();
}

// Waits for the threads. Once the peer has written all it planned and every call still running
// waits without a limit (or is past its own bound), the peer's side ends, which ends those calls.
// A call that still runs long after that hangs: the schedule fails, the session's sockets are
// shut down to free the threads, and a thread that stays stuck even then ends the program, since
// it cannot be joined.
bool Schedule::Supervise(std::vector<std::string>& failures)
{
    const long long hangMs = 6LL * SlackMs() + 10000;
    bool hung = false;
    for (;;) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::milliseconds(20));
        bool peersDone = true;
        for (const std::unique_ptr<Connection>& connection : m_connections)
            if (connection->started && !connection->writerDone.load())
                peersDone = false;
        if (m_running.load() == 0 && peersDone)
            return !hung;
        const long long now = Ms();
        if (!m_released && peersDone) {
            bool waitingOnly = true;
            for (const Busy& busy : m_busy)
                if (!busy.done && (!busy.active || (busy.own != kUnbounded && now < busy.start + busy.own)))
                    waitingOnly = false;
            if (waitingOnly) {
                lock.unlock();
                Release();
                continue;
            }
        }
        if (m_released && !hung && now > m_releasedAt + hangMs) {
            std::string stuck;
            for (size_t t = 0; t < m_busy.size(); ++t)
                if (m_busy[t].active)
                    stuck += "\n    thread " + std::to_string(t) + " in " + ActionText(m_busy[t].action) +
                             " since +" + std::to_string(m_busy[t].start) + " ms";
            lock.unlock();
            failures.push_back(Report("rule 4 (every call returns)",
                                      "calls still ran " + std::to_string(hangMs) +
                                          " ms after the peer's side ended:" + stuck));
            hung = true;
            for (const std::unique_ptr<Connection>& connection : m_connections)
                if (connection->started && !connection->closed && connection->local.GetDescriptor() != -1)
                    ::shutdown(connection->local.GetDescriptor(), SHUT_RDWR);
            continue;
        }
        if (hung && now > m_releasedAt + 2 * hangMs) {
            lock.unlock();
            std::cerr << failures.back() << "\nreceive model: threads stay stuck; the program ends here" << std::endl;
            std::abort();
        }
    }
}

void Schedule::EndChecks()
{
    TraceHere traced(m_traces.back());
    const int current = m_current;
    if (current >= 0 && m_backend != nullptr &&
        (m_session->m_state == CKwNetwork::ATTACHED || m_session->m_state == CKwNetwork::AUTHENTICATING)) {
        Connection& connection = *m_connections[current];
        Settle(connection.peer.GetDescriptor(), 2000);
        // What the peer wrote is in its own queue (when the session's is full), in the session's
        // socket, in the connection's buffer, or taken.
        connection.consumed =
            static_cast<long long>(connection.written.load()) - Held(connection) - m_backend->BufferedBytes();
        // The connection at rest: out of step, or whole up to the peer's last byte.
        Outcome probe;
        probe.action.op = Op::BackendCheck;
        probe.action.timeout = 0;
        Begin(probe);
        int waiting = 0;
        bool timedOut = false;
        CJyError error = m_backend->CheckDataWaiting(false, &waiting, 0, timedOut);
        Returned(probe);
        probe.ok = !error.IsError();
        probe.timedOut = timedOut;
        probe.text = probe.ok ? std::to_string(waiting) + " bytes waiting" : error.AsString();
        probe.buffered = m_backend->BufferedBytes();
        Finish(probe);
        if (!SaysOutOfStep(probe.text)) {
            bool whole = true;
            for (size_t i = 0; i <= connection.plan->frames.size() + 1; ++i) {
                if (Queued(connection.local.GetDescriptor()) == 0 && m_backend->BufferedBytes() == 0)
                    break;
                Outcome drained;
                drained.action.op = Op::Drain;
                drained.action.timeout = 2;
                drained.action.rawBodies = true;
                Begin(drained);
                unsigned long type = 0;
                kwsDatabuf_v2 in;
                kwsHostProtocolHeader header{};
                bool abort = false;
                error = m_session->ReceiveXDRMessage(&type, &in, &header, KWS_RECV_RAW_BODY, 2, abort);
                Returned(drained);
                drained.timedOut = abort;
                if (error.IsError()) {
                    drained.text = error.AsString();
                } else {
                    drained.ok = true;
                    Deliver(drained, type, header, in);
                }
                drained.buffered = m_backend->BufferedBytes();
                Finish(drained);
                if (!drained.ok && !Has(drained.text, "Not enough space") && !Has(drained.text, "Bad version") &&
                    !Has(drained.text, "Unexpected message") && !Has(drained.text, "came as a raw body")) {
                    whole = false;
                    break;
                }
            }
            connection.intact = whole;
            connection.leftInSocket = Queued(connection.local.GetDescriptor());
            connection.leftBuffered = m_backend->BufferedBytes();
        }
    }
    for (size_t c = 0; c < m_connections.size(); ++c) {
        Connection& connection = *m_connections[c];
        if (!connection.forgotten || connection.forgottenQueued < 0)
            continue;
        Settle(connection.peer.GetDescriptor(), 1000);
        const int queued = Held(connection);
        if (queued != connection.forgottenQueued + static_cast<int>(connection.late)) {
            m_endFailures.push_back(Report(
                "rule 5 (a forgotten socket is not read)",
                "connection " + std::to_string(c) + "'s socket held " + std::to_string(connection.forgottenQueued) +
                    " bytes when the session forgot it, then " + std::to_string(connection.late) +
                    " more came; now it holds " + std::to_string(queued)));
        }
        if (send(connection.local.GetDescriptor(), "x", 1, MSG_NOSIGNAL) != 1) {
            m_endFailures.push_back(Report("rule 5 (a forgotten socket is not shut down)",
                                           "connection " + std::to_string(c) +
                                               "'s socket cannot send any more: " + std::strerror(errno)));
        }
    }
    for (const Decoy& decoy : m_decoys) {
        const int queued = Queued(decoy.reader);
        if (queued != decoy.sentinel) {
            m_endFailures.push_back(Report("rule 5 (a closed descriptor is not read)",
                                           "the socket that took descriptor " + std::to_string(decoy.number) +
                                               " after the session closed it held " + std::to_string(decoy.sentinel) +
                                               " bytes of its own; now it holds " + std::to_string(queued)));
        }
    }
}

void Schedule::Teardown()
{
    for (const std::unique_ptr<Connection>& connection : m_connections)
        connection->stop = true;
    m_writerWake.notify_all();
    for (const std::unique_ptr<Connection>& connection : m_connections)
        if (connection->writer.joinable())
            connection->writer.join();
    if (m_driver) {
        if (m_session) {
            KwCriticalSectionHold hold(m_session->m_connLock);
            m_session->m_ioContext = nullptr;
        }
        m_driver->Stop();
        m_driver.reset();
    }
    for (const Completion& completion : m_completions) {
        delete completion.body;
        delete completion.message;
    }
    m_completions.clear();
    m_session.reset();
    for (const std::unique_ptr<Connection>& connection : m_connections) {
        if (connection->peer.GetDescriptor() != -1)
            connection->peer.Close();
        if (connection->forgotten && connection->local.GetDescriptor() != -1)
            connection->local.Close();
        if (connection->started && !connection->forgotten && !connection->closed)
            connection->local.Clear();
        if (!connection->started && connection->local.GetDescriptor() != -1)
            connection->local.Close();
    }
    for (Decoy& decoy : m_decoys) {
        if (decoy.reader >= 0)
            close(decoy.reader);
        decoy.reader = -1;
        decoy.writer.Close();
    }
    m_decoys.clear();
}

std::string SocketName(int conn)
{
    if (conn == kChanging)
        return "a socket being changed";
    return conn >= 0 ? "c" + std::to_string(conn) : std::string("no socket");
}

std::string Schedule::Happened() const
{
    std::vector<Outcome> log = m_log;
    std::stable_sort(log.begin(), log.end(), [](const Outcome& a, const Outcome& b) { return a.start < b.start; });
    std::ostringstream out;
    out << "  what happened (ms from the start):\n";
    for (const Outcome& outcome : log) {
        out << "    +" << outcome.start << ".." << outcome.end << " "
            << (outcome.thread >= 0 ? "thread " + std::to_string(outcome.thread) : std::string("at the end")) << " "
            << ActionText(outcome.action) << " on " << SocketName(outcome.connStart);
        if (outcome.connEnd != outcome.connStart)
            out << "->" << SocketName(outcome.connEnd);
        out << ": ";
        if (!outcome.called)
            out << outcome.text;
        else if (outcome.deliveredFrame >= 0)
            out << "delivered c" << outcome.deliveredConn << " f" << outcome.deliveredFrame;
        else if (!outcome.stray.empty())
            out << "delivered \"" << outcome.stray << "\"";
        else
            out << (outcome.ok ? "" : "failed: ") << outcome.text << (outcome.timedOut ? " [timed out]" : "");
        if (outcome.buffered > 0)
            out << " [" << outcome.buffered << " bytes buffered]";
        out << "\n";
    }
    if (m_released)
        out << "    +" << m_releasedAt << " the peer's side ended\n";
    return out.str();
}

std::string Schedule::Report(const std::string& rule, const std::string& what) const
{
    std::ostringstream out;
    out << rule << ": " << what << "\n  seed " << m_plan.seed << " (KW_RACE_SEED=" << m_plan.seed
        << " KW_MODEL_SCHEDULES=1 repeats its steps)\n"
        << PlanText(m_plan) << Happened();
    return out.str();
}

// What a failed receive refused, when it refused a whole message: the message's length, its
// type, its version or its size over the maximum.
struct Refusal {
    enum Kind { None, Space, Unexpected, RawStructure, BadVersion, Oversize, Inflated } kind = None;
    unsigned long value = 0;
};

Refusal RefusalIn(const std::string& text)
{
    Refusal refusal;
    size_t at = std::string::npos;
    if (Has(text, "Not enough space") && (at = text.find("Required: ")) != std::string::npos) {
        refusal.kind = Refusal::Space;
        refusal.value = std::strtoul(text.c_str() + at + 10, nullptr, 10);
    } else if (Has(text, "Unexpected message") && (at = text.find("Received Msg=")) != std::string::npos) {
        refusal.kind = Refusal::Unexpected;
        refusal.value = std::strtoul(text.c_str() + at + 13, nullptr, 10);
    } else if ((at = text.find("came as a raw body of ")) != std::string::npos) {
        refusal.kind = Refusal::RawStructure;
        refusal.value = std::strtoul(text.c_str() + at + 22, nullptr, 10);
    } else if (Has(text, "Bad version (")) {
        refusal.kind = Refusal::BadVersion;
    } else if (Has(text, "larger than max size")) {
        refusal.kind = Refusal::Oversize;
    } else if ((at = text.find("Error allocating temporary buffer of size ")) != std::string::npos) {
        // A compressed body whose announced length is over the maximum, read and dropped whole.
        refusal.kind = Refusal::Inflated;
        refusal.value = std::strtoul(text.c_str() + at + 42, nullptr, 10);
    }
    return refusal;
}

bool Refuses(const Refusal& refusal, const Frame& frame)
{
    switch (refusal.kind) {
    case Refusal::Space:
        return frame.content.size() == refusal.value && frame.kind != FrameKind::Structure &&
               frame.kind != FrameKind::BadVersion && frame.kind != FrameKind::Oversize;
    case Refusal::Unexpected:
        return frame.type == refusal.value && frame.kind != FrameKind::BadVersion &&
               frame.kind != FrameKind::Oversize;
    case Refusal::RawStructure:
        return frame.kind == FrameKind::RawStructure && frame.content.size() == refusal.value;
    case Refusal::BadVersion:
        return frame.kind == FrameKind::BadVersion;
    case Refusal::Oversize:
        return frame.kind == FrameKind::Oversize;
    case Refusal::Inflated:
        return (frame.flags & KWS_HDR_COMPRESSED) != 0 && frame.content.size() == refusal.value;
    case Refusal::None:
        break;
    }
    return false;
}

// Calls that, on a connection out of step, must fail as one.
bool MeetsTheStream(Op op)
{
    switch (op) {
    case Op::Receive:
    case Op::Drain:
    case Op::Peek:
    case Op::BackendCheck:
    case Op::SessionCheck:
    case Op::IsConnected:
    case Op::IsGood:
    case Op::HealthSend:
    case Op::Post:
        return true;
    default:
        return false;
    }
}

// A receive or post that failed without a refusal and without saying out of step: one that may
// have taken part of a message unmarked. A post refused because bytes read ahead wait in the
// connection is not one: it is refused before it reads anything.
bool FailedPlainly(const Outcome& call)
{
    if (call.action.op != Op::Receive && call.action.op != Op::Post)
        return false;
    if (call.action.op == Op::Post && Has(call.text, "read ahead wait in the connection"))
        return false;
    return !SaysOutOfStep(call.text) && RefusalIn(call.text).kind == Refusal::None;
}

std::vector<int> Schedule::SocketsBetween(uint64_t from, uint64_t to) const
{
    std::vector<int> found;
    auto add = [&found](int conn) {
        if (conn >= 0 && std::find(found.begin(), found.end(), conn) == found.end())
            found.push_back(conn);
    };
    int current = 0;
    uint64_t stable = 0;  // the stretch of the current socket begins after this record
    for (const Change& change : m_changes) {
        if (stable < to && change.beginSeq > from)
            add(current);
        const uint64_t changed = change.endSeq != 0 ? change.endSeq : std::numeric_limits<uint64_t>::max();
        if (change.beginSeq < to && changed > from) {
            add(current);
            add(change.next);
        }
        current = change.next;
        stable = changed;
        if (stable >= to)
            return found;
    }
    add(current);
    return found;
}

int Schedule::StretchOf(uint64_t seq) const
{
    for (size_t k = 0; k < m_changes.size(); ++k) {
        if (seq < m_changes[k].beginSeq)
            return static_cast<int>(k);
        if (m_changes[k].endSeq == 0 || seq <= m_changes[k].endSeq)
            return -1;
    }
    return static_cast<int>(m_changes.size());
}

// Rule 4: each call within its own bound. A call may have waited for the session's locks behind
// calls of other threads that held them; its bound then counts from when they let them go:
// - the back-end lock (taken by the readiness checks of the session for their whole call, and by
//   a receive for its wait for data): the calls that began before it (or, for a call that keeps
//   it to its return, began while it ran and returned before it), each by its return, by the
//   end of its own stretch with the lock where that is bounded (whatever it did after), by when
//   it had a header (a receive, its wait for data over), and by its own bound where it has none
//   but the end of the peer's side;
// - the connection lock (taken by a receive for its message, by the health checks, a post, a
//   disconnect): the calls that held it first and were themselves within their bounds, each by
//   its return. Which of two held it first is seen where both were seen holding it (a receive
//   once it has a header, a health check when it takes the reader role), else it is the one that
//   returned first.
// A call seen holding the connection lock, which it takes last, waited for no lock after that:
// its bound counts from then at the latest. Nothing else excuses a call: not its own thread's
// next call, not a call that may have waited behind it instead (one that began after it, for
// the back-end lock, but for a call that keeps it to its end one that returned before it; for the connection lock, one seen holding it later or else returned later),
// not a call that ran late itself, so that two late calls never excuse each other.
void Schedule::JudgeTime(std::vector<std::string>& failures, const std::vector<Outcome>& log) const
{
    const long long slack = SlackMs();
    std::vector<size_t> byBegin;
    for (size_t i = 0; i < log.size(); ++i)
        if (log[i].called)
            byBegin.push_back(i);
    std::vector<size_t> byReturn = byBegin;
    std::sort(byBegin.begin(), byBegin.end(), [&log](size_t a, size_t b) { return log[a].beginSeq < log[b].beginSeq; });
    std::sort(byReturn.begin(), byReturn.end(),
              [&log](size_t a, size_t b) { return log[a].returnedSeq < log[b].returnedSeq; });
    auto waitsBehind = [](const Outcome& call, const Outcome& other) {
        return other.thread >= 0 && other.thread != call.thread && ThroughSession(other.action.op) &&
               other.returnedSeq > call.beginSeq;
    };

    // When each call could first take the back-end lock, and which call it may have waited behind.
    std::vector<long long> backendBase(log.size(), 0);
    std::vector<const Outcome*> behind(log.size(), nullptr);
    for (size_t at = 0; at < byBegin.size(); ++at) {
        const Outcome& call = log[byBegin[at]];
        long long base = call.start;
        if (ThroughSession(call.action.op) && HoldsBackendLock(call.action.op)) {
            // The stretch in which call may wait for the back-end lock: a receive's wait for
            // data, a readiness check's whole call.
            const long long phase = BackendPhaseMs(call.action);
            // A call that keeps the back-end lock from when it takes it to its return (the
            // session's readiness check, and its disconnect, which takes it last, after its
            // request and the wait for the answer) returns before any call that waited behind it:
            // a call that began after it and returned before it took the lock first (the lock is
            // not taken in turn).
            const bool keepsIt = call.action.op == Op::SessionCheck || call.action.op == Op::SessionDisconnect;
            for (bool moved = true; moved;) {
                moved = false;
                for (size_t before = 0; before < byBegin.size(); ++before) {
                    const Outcome& other = log[byBegin[before]];
                    const bool earlier = before < at;
                    if (before == at || (!earlier && (!keepsIt || other.returnedSeq > call.returnedSeq)))
                        continue;
                    if (!waitsBehind(call, other) || !HoldsBackendLock(other.action.op) ||
                        (phase != kUnbounded && other.start > base + phase))
                        continue;
                    // It let the lock go by its return, by the end of its bounded stretch, and
                    // (a receive) before it had a header.
                    const long long held = BackendPhaseMs(other.action);
                    long long freed = other.returned;
                    if (held != kUnbounded)
                        freed = std::min(freed, (earlier ? backendBase[byBegin[before]] : other.start) + held);
                    if (other.heldConnection != 0)
                        freed = std::min(freed, other.heldConnectionAt);
                    if (held == kUnbounded && m_released)
                        freed = std::min(freed, m_releasedAt + 2 * slack);
                    if (freed > base) {
                        base = freed;
                        moved = true;
                        behind[byBegin[at]] = &other;
                    }
                }
            }
        }
        backendBase[byBegin[at]] = base;
    }

    // Whether a call kept its bound counted from when it could first take the back-end lock,
    // excused by nothing else.
    auto keptAlone = [&](size_t index) {
        const Outcome& call = log[index];
        long long own = OwnMs(call.action);
        long long base = backendBase[index];
        if (own == kUnbounded) {
            if (!m_released || call.end <= m_releasedAt)
                return true;
            base = std::max(base, m_releasedAt);
            own = 2 * slack;
        }
        return call.end <= base + own;
    };
    std::vector<bool> late(log.size(), false);
    for (size_t at = 0; at < byReturn.size(); ++at) {
        const size_t index = byReturn[at];
        const Outcome& call = log[index];
        long long base = backendBase[index];
        const Outcome* after = behind[index];
        if (ThroughSession(call.action.op) && HoldsConnectionLock(call.action.op)) {
            for (size_t i : byReturn) {
                const Outcome& other = log[i];
                if (i == index || !waitsBehind(call, other) || !HoldsConnectionLock(other.action.op))
                    continue;
                // Which of the two held the connection lock first: where both were seen holding
                // it, by when; else the one that returned first (a call that returned just after
                // it may instead have waited behind it).
                const bool returnedFirst = other.returnedSeq < call.returnedSeq;
                const bool seen = other.heldConnection != 0 && call.heldConnection != 0;
                const bool first = seen ? other.heldConnection < call.heldConnection : returnedFirst;
                const bool kept = returnedFirst ? !late[i] : keptAlone(i);
                if (first && kept && other.returned > base) {
                    base = other.returned;
                    after = &other;
                }
            }
        }
        // Every wait for the session's locks ended before the call was seen holding the
        // connection lock, which it takes last.
        bool capped = false;
        if (call.heldConnection != 0 && call.heldConnectionAt < base) {
            base = std::max(call.start, call.heldConnectionAt);
            capped = true;
        }
        long long own = OwnMs(call.action);
        if (own == kUnbounded) {
            if (!m_released || call.end <= m_releasedAt)
                continue;
            base = std::max(base, m_releasedAt);
            own = 2 * slack;
        }
        if (call.end <= base + own)
            continue;
        late[index] = true;
        std::string from;
        if (capped)
            from = " from +" + std::to_string(base) + ", when it held the session's connection lock, after which it "
                   "waited for no lock of the session";
        else if (after != nullptr)
            from = " from +" + std::to_string(base) + ", when " + ActionText(after->action) + " of thread " +
                   std::to_string(after->thread) +
                   ", which it may have waited behind, let the session's lock go at the latest";
        else
            from = ", and no call of another thread held a lock it needed before it";
        failures.push_back(Report("rule 4 (a call returns within its time-out)",
                                  ActionText(call.action) + " of " +
                                      (call.thread >= 0 ? "thread " + std::to_string(call.thread)
                                                        : std::string("the model")) +
                                      " ran from +" + std::to_string(call.start) + " to +" + std::to_string(call.end) +
                                      " ms; it may take " + std::to_string(own) + " ms (slack " +
                                      std::to_string(slack) + " ms)" + from));
    }
}

// Rule 3, judged by the record-only points: when the connection was marked out of step, and when
// each call last took the reader role or gave up waiting for it, each in the order in which the
// connection's read monitor saw them.
void Schedule::JudgeOutOfStep(std::vector<std::string>& failures, const std::vector<Outcome>& log) const
{
    struct Mark {
        uint64_t seq = 0;   // set by then
        uint64_t from = 0;  // and not before
        const Outcome* call = nullptr;
        bool driver = false;
    };
    std::vector<Mark> marks;
    for (const ThreadTrace& trace : m_traces) {
        for (uint64_t seq : trace.marks) {
            Mark mark;
            mark.seq = mark.from = seq;
            for (const Outcome& call : log)
                if (call.called && call.thread == trace.thread && call.beginSeq < seq && seq < call.endSeq)
                    mark.call = &call;
            marks.push_back(mark);
        }
    }
    // The driver's, of the post it was completing.
    for (uint64_t seq : m_driverMarks) {
        Mark mark;
        mark.seq = mark.from = seq;
        mark.driver = true;
        for (const Outcome& call : log)
            if (call.called && call.action.op == Op::Post && call.returnedSeq < seq && seq < call.endSeq)
                mark.call = &call;
        marks.push_back(mark);
    }
    auto who = [](const Outcome& call) {
        return ActionText(call.action) + " of " +
               (call.thread >= 0 ? "thread " + std::to_string(call.thread) : std::string("the model")) + " at +" +
               std::to_string(call.start);
    };

    // A receive that marks the connection says so.
    for (const Mark& mark : marks) {
        if (mark.driver || mark.call == nullptr)
            continue;
        const Outcome& call = *mark.call;
        if ((call.action.op == Op::Receive || call.action.op == Op::Drain || call.action.op == Op::Peek) &&
            (call.ok || !SaysOutOfStep(call.text)))
            failures.push_back(Report("rule 3 (a receive that leaves the connection out of step says so)",
                                      who(call) + " marked the connection out of step, yet " +
                                          (call.ok ? std::string("succeeded") : "failed with: " + call.text)));
    }

    // A receive that had a message's header and then failed plainly (no refusal, not as out of
    // step), its socket the same throughout, left the rest of that message in the stream: it
    // marked the connection itself.
    for (const Outcome& call : log) {
        if (!call.called || call.header == 0 || call.ok || !FailedPlainly(call))
            continue;
        const int stretch = StretchOf(call.beginSeq);
        if (stretch < 0 || StretchOf(call.endSeq) != stretch)
            continue;
        bool marked = false;
        for (const Mark& mark : marks)
            marked = marked || mark.call == &call;
        if (!marked)
            failures.push_back(Report("rule 3 (a receive that took part of a message leaves the connection out of step)",
                                      who(call) + " had a message's header and failed without marking the "
                                                  "connection: " + call.text));
    }

    // Once marked, nothing reads the connection's stream until a new socket: no other call marks
    // it again (which only a call that read on would).
    for (const Mark& first : marks) {
        const int stretch = StretchOf(first.seq);
        if (stretch < 0)
            continue;
        for (const Mark& again : marks) {
            if (again.seq <= first.seq || StretchOf(again.seq) != stretch ||
                (again.call != nullptr && again.call == first.call))
                continue;
            failures.push_back(Report(
                "rule 3 (nothing is read once out of step)",
                (again.call != nullptr ? who(*again.call) : std::string("a call")) +
                    " marked the connection out of step after " +
                    (first.call != nullptr ? who(*first.call) : std::string("a call")) +
                    " had marked it, with no change of socket between: it read on where nothing may be read"));
            break;
        }
    }

    // A call says the connection is out of step only where it was marked: by itself, or before it
    // last looked (took the reader role or gave up waiting for it; a post, before it returned).
    for (const Outcome& call : log) {
        if (!call.called || call.ok || !SaysOutOfStep(call.text))
            continue;
        const int stretch = StretchOf(call.beginSeq);
        if (stretch < 0 || StretchOf(call.endSeq) != stretch)
            continue;
        const uint64_t since = stretch == 0 ? 0 : m_changes[static_cast<size_t>(stretch) - 1].beginSeq;
        const uint64_t looked = call.decided != 0 ? call.decided : call.returnedSeq;
        bool marked = false;
        for (const Mark& mark : marks)
            marked = marked || mark.call == &call || (mark.from > since && mark.from < looked);
        if (!marked)
            failures.push_back(Report("rule 3 (out of step only where the connection was marked)",
                                      who(call) + " failed as out of step on " +
                                          SocketName(stretch == 0 ? 0 : m_changes[static_cast<size_t>(stretch) - 1].next) +
                                          ", which nothing had marked: " + call.text));
    }

    // Once marked, every call that takes the reader role (or gives up waiting for it), or starts,
    // before the next change of socket fails as out of step, whenever it started.
    for (const Mark& mark : marks) {
        const int stretch = StretchOf(mark.seq);
        if (stretch < 0)
            continue;
        const int conn = stretch == 0 ? 0 : m_changes[static_cast<size_t>(stretch) - 1].next;
        if (conn < 0)
            continue;
        const uint64_t until = static_cast<size_t>(stretch) < m_changes.size() ? m_changes[static_cast<size_t>(stretch)].beginSeq
                                                                             : std::numeric_limits<uint64_t>::max();
        for (const Outcome& call : log) {
            if (!call.called || !MeetsTheStream(call.action.op))
                continue;
            // Only an attached session looks at the connection before it sends.
            if (call.action.op == Op::HealthSend && !m_plan.attached)
                continue;
            const bool after = (call.beginSeq > mark.seq && call.endSeq < until) ||
                               (call.decided > mark.seq && call.decided < until);
            if (!after)
                continue;
            const bool so = call.action.op == Op::IsConnected || call.action.op == Op::IsGood ||
                                    call.action.op == Op::HealthSend
                                ? !call.ok
                                : !call.ok && SaysOutOfStep(call.text);
            if (so)
                continue;
            failures.push_back(Report(
                "rule 3 (out of step is sticky)",
                "connection " + std::to_string(conn) + " was marked out of step" +
                    (mark.call != nullptr ? " by " + who(*mark.call) : std::string()) + ", yet " + who(call) + ", which " +
                    (call.beginSeq > mark.seq ? "started" : "took the reader role or gave up waiting for it") +
                    " after that, " + (call.ok ? "succeeded: " : "failed otherwise: ") +
                    (call.deliveredFrame >= 0 ? "delivered c" + std::to_string(call.deliveredConn) + " f" +
                                                    std::to_string(call.deliveredFrame)
                                              : call.text)));
        }
    }
}

// Every delivery of a message from a socket the call could read, as its own type and one the
// call asked for; nothing of an old socket held or seen once the socket changed.
void Schedule::JudgeSockets(std::vector<std::string>& failures, const std::vector<Outcome>& log) const
{
    for (const Outcome& call : log) {
        if (!call.called)
            continue;
        const std::string who = ActionText(call.action) + " of " +
                                (call.thread >= 0 ? "thread " + std::to_string(call.thread) : std::string("the model")) +
                                " at +" + std::to_string(call.start);
        if (call.deliveredFrame >= 0) {
            const Frame& frame = m_plan.connections[static_cast<size_t>(call.deliveredConn)]
                                     .frames[static_cast<size_t>(call.deliveredFrame)];
            const std::vector<int> reachable = SocketsBetween(call.beginSeq, call.endSeq);
            std::string could;
            for (int conn : reachable)
                could += (could.empty() ? "" : ", ") + SocketName(conn);
            if (std::find(reachable.begin(), reachable.end(), call.deliveredConn) == reachable.end())
                failures.push_back(Report("rule 1 (a delivery comes from a socket the call could read)",
                                          who + " delivered f" + std::to_string(call.deliveredFrame) + " of " +
                                              SocketName(call.deliveredConn) + "; it could read only " +
                                              (could.empty() ? std::string("no socket") : could)));
            if (call.deliveredType != frame.type)
                failures.push_back(Report("rule 1 (a message is delivered as its own type)",
                                          who + " delivered " + SocketName(call.deliveredConn) + " f" +
                                              std::to_string(call.deliveredFrame) + " of type " +
                                              std::to_string(frame.type) + " as type " +
                                              std::to_string(call.deliveredType)));
            if (call.action.expect != 0 && frame.type != call.action.expect)
                failures.push_back(Report("rule 1 (a receive delivers only the type it asked for)",
                                          who + " asked for type " + std::to_string(call.action.expect) +
                                              " and delivered " + SocketName(call.deliveredConn) + " f" +
                                              std::to_string(call.deliveredFrame) + " of type " +
                                              std::to_string(frame.type)));
        }
        // Once a step has forgotten, closed or replaced the socket, the buffer holds nothing: the
        // new socket (none yet written) has given nothing yet.
        if ((call.action.op == Op::Clear || call.action.op == Op::BackendDisconnect ||
             call.action.op == Op::NewSocket) &&
            call.buffered > 0)
            failures.push_back(Report("rule 2 (a change of socket drops the bytes read ahead)",
                                      who + " left " + std::to_string(call.buffered) +
                                          " bytes in the connection's buffer"));
        // A readiness check within one socket's time sees none but that socket's bytes.
        if ((call.action.op == Op::BackendCheck || call.action.op == Op::SessionCheck) && call.ok) {
            const int stretch = StretchOf(call.beginSeq);
            const int waiting = std::atoi(call.text.c_str());
            if (stretch >= 0 && StretchOf(call.endSeq) == stretch && call.written >= 0 && waiting > call.written)
                failures.push_back(Report("rule 2 (a readiness check sees only its socket's bytes)",
                                          who + " saw " + std::to_string(waiting) + " bytes waiting on " +
                                              SocketName(call.connStart) + ", whose peer had written " +
                                              std::to_string(call.written)));
        }
    }
}

std::vector<std::string> Schedule::Judge()
{
    std::vector<std::string> failures = m_endFailures;
    auto fail = [&](const std::string& rule, const std::string& what) { failures.push_back(Report(rule, what)); };
    std::vector<Outcome> log = m_log;
    std::stable_sort(log.begin(), log.end(), [](const Outcome& a, const Outcome& b) { return a.start < b.start; });

    JudgeTime(failures, log);
    JudgeOutOfStep(failures, log);
    JudgeSockets(failures, log);

    // Rule 1: deliveries are the peer's messages, in order, none twice, skips refused.

    // The sockets a call may have used: the one of its start and each one the connection took
    // while it ran.
    auto socketsOf = [this](const Outcome& call) { return SocketsBetween(call.beginSeq, call.endSeq); };
    // The refusals reported (a peek refuses nothing: it takes nothing).
    struct Reported {
        const Outcome* call;
        Refusal refusal;
        std::vector<int> conns;
        int frameConn = -1;
        int frame = -1;
    };
    std::vector<Reported> refusals;
    for (const Outcome& call : log) {
        if (!call.called || call.ok || call.action.op == Op::Peek)
            continue;
        const Refusal refusal = RefusalIn(call.text);
        if (refusal.kind != Refusal::None && !socketsOf(call).empty())
            refusals.push_back({&call, refusal, socketsOf(call)});
    }
    // The deliveries of each connection's frames; none twice, in order.
    std::vector<std::vector<const Outcome*>> delivered(m_connections.size());
    for (size_t c = 0; c < m_connections.size(); ++c) {
        const std::vector<Frame>& frames = m_plan.connections[c].frames;
        delivered[c].assign(frames.size(), nullptr);
        for (const Outcome& call : log) {
            if (call.deliveredConn != static_cast<int>(c))
                continue;
            const Outcome*& first = delivered[c][static_cast<size_t>(call.deliveredFrame)];
            if (first != nullptr) {
                fail("rule 1 (none twice)", "frame " + std::to_string(call.deliveredFrame) + " of connection " +
                                                std::to_string(c) + " was delivered at +" +
                                                std::to_string(first->end) + " and again at +" +
                                                std::to_string(call.end));
                continue;
            }
            first = &call;
        }
        for (size_t i = 0; i < frames.size(); ++i) {
            for (size_t j = i + 1; j < frames.size(); ++j) {
                if (delivered[c][i] != nullptr && delivered[c][j] != nullptr &&
                    delivered[c][j]->end < delivered[c][i]->start)
                    fail("rule 1 (in the peer's order)",
                         "frame " + std::to_string(j) + " of connection " + std::to_string(c) +
                             " was delivered at +" + std::to_string(delivered[c][j]->end) +
                             ", before the receive of frame " + std::to_string(i) + " started at +" +
                             std::to_string(delivered[c][i]->start));
            }
        }
    }
    // Frames not delivered are matched to refusals that describe them (a type, a length), as
    // long a run of each connection's frames from its first as can be (the receives' order of
    // completion need not be their messages' order). The connections are taken from the last: a
    // call that ran across a change of socket most likely read the latest one.
    std::vector<bool> used(refusals.size(), false);
    std::vector<int> taken(refusals.size(), -1);
    // A refusal of a call that stayed on one socket is tried before one of a call that ran
    // across a change of socket, whose frame may be another connection's.
    std::vector<size_t> tried(refusals.size());
    for (size_t r = 0; r < refusals.size(); ++r)
        tried[r] = r;
    std::stable_sort(tried.begin(), tried.end(), [&refusals](size_t a, size_t b) {
        return refusals[a].conns.size() < refusals[b].conns.size();
    });
    std::function<bool(size_t, size_t, std::vector<bool>&)> match = [&](size_t c, size_t i,
                                                                          std::vector<bool>& seen) {
        for (size_t r : tried) {
            const Reported& reported = refusals[r];
            if (used[r] || seen[r] ||
                std::find(reported.conns.begin(), reported.conns.end(), static_cast<int>(c)) == reported.conns.end() ||
                !Refuses(reported.refusal, m_plan.connections[c].frames[i]))
                continue;
            seen[r] = true;
            if (taken[r] < 0 || match(c, static_cast<size_t>(taken[r]), seen)) {
                taken[r] = static_cast<int>(i);
                return true;
            }
        }
        return false;
    };
    // Whether every frame of connection c before k that was not delivered can be matched; the
    // matching is left in taken.
    auto covers = [&](size_t c, size_t k) {
        std::fill(taken.begin(), taken.end(), -1);
        for (size_t i = 0; i < k; ++i) {
            if (delivered[c][i] != nullptr)
                continue;
            std::vector<bool> seen(refusals.size(), false);
            if (!match(c, i, seen))
                return false;
        }
        return true;
    };
    for (size_t c = m_connections.size(); c-- > 0;) {
        size_t k = delivered[c].size();
        while (k > 0 && !covers(c, k))
            --k;
        (void)covers(c, k);
        for (size_t r = 0; r < refusals.size(); ++r) {
            if (taken[r] >= 0) {
                used[r] = true;
                refusals[r].frameConn = static_cast<int>(c);
                refusals[r].frame = taken[r];
            }
        }
    }
    // Of two refusals that could each be of either frame, the one that returned first is of the
    // earlier frame.
    for (bool swapped = true; swapped;) {
        swapped = false;
        for (Reported& first : refusals) {
            for (Reported& second : refusals) {
                if (first.frame < 0 || second.frameConn != first.frameConn || second.frame <= first.frame ||
                    second.call->seq >= first.call->seq)
                    continue;
                const std::vector<Frame>& frames = m_plan.connections[static_cast<size_t>(first.frameConn)].frames;
                if (Refuses(second.refusal, frames[static_cast<size_t>(first.frame)]) &&
                    Refuses(first.refusal, frames[static_cast<size_t>(second.frame)])) {
                    std::swap(first.frame, second.frame);
                    swapped = true;
                }
            }
        }
    }
    for (size_t c = 0; c < m_connections.size(); ++c) {
        const std::vector<Frame>& frames = m_plan.connections[c].frames;
        std::vector<bool> accounted(frames.size(), false);
        std::vector<bool> accountedBeforeDrain(frames.size(), false);
        for (size_t i = 0; i < frames.size(); ++i) {
            if (delivered[c][i] != nullptr) {
                accounted[i] = true;
                accountedBeforeDrain[i] = delivered[c][i]->action.op != Op::Drain;
            }
        }
        for (const Reported& reported : refusals) {
            if (reported.frameConn != static_cast<int>(c))
                continue;
            accounted[static_cast<size_t>(reported.frame)] = true;
            accountedBeforeDrain[static_cast<size_t>(reported.frame)] = reported.call->action.op != Op::Drain;
        }
        size_t last = 0;
        bool any = false;
        for (size_t i = 0; i < frames.size(); ++i)
            if (accounted[i]) {
                last = i;
                any = true;
            }
        const Connection& connection = *m_connections[c];
        for (size_t i = 0; any && i < last; ++i) {
            if (!accounted[i])
                fail("rule 1 (a message is skipped only where it was refused)",
                     "frame " + std::to_string(i) + " of connection " + std::to_string(c) +
                         " was neither delivered nor refused, yet a later frame was");
        }
        if (connection.intact) {
            for (size_t i = 0; i < frames.size(); ++i)
                if (!accounted[i])
                    fail("rule 2 (the socket holds every byte not delivered)",
                         "frame " + std::to_string(i) + " of connection " + std::to_string(c) +
                             " never arrived, though the connection stayed whole to the end and was read empty");
            if (connection.leftInSocket != 0 || connection.leftBuffered != 0)
                fail("rule 2 (every byte accounted for)",
                     "after every frame of connection " + std::to_string(c) + " was read, " +
                         std::to_string(connection.leftInSocket) + " bytes were left in its socket and " +
                         std::to_string(connection.leftBuffered) + " in the session");
        }
        // At rest and not out of step, the session took off the stream exactly the frames it
        // delivered or refused before the drain.
        if (connection.consumed >= 0 && connection.intact) {
            size_t prefix = 0;
            long long end = 0;
            while (prefix < frames.size() && accountedBeforeDrain[prefix]) {
                end += static_cast<long long>(frames[prefix].wire.size());
                ++prefix;
            }
            if (connection.consumed != end) {
                long long at = 0;
                size_t inside = 0;
                while (inside < frames.size() && at + static_cast<long long>(frames[inside].wire.size()) <=
                                                      connection.consumed) {
                    at += static_cast<long long>(frames[inside].wire.size());
                    ++inside;
                }
                bool failedPlainly = false;
                for (const Outcome& call : log)
                    if (call.called && !call.ok && call.connStart == static_cast<int>(c) && FailedPlainly(call))
                        failedPlainly = true;
                const std::string where = at == connection.consumed
                                              ? "the end of frame " + std::to_string(inside) + " (exclusive)"
                                              : std::to_string(connection.consumed - at) + " bytes into frame " +
                                                    std::to_string(inside);
                if (at != connection.consumed && failedPlainly)
                    fail("rule 3 (a receive that took part of a message leaves the connection out of step)",
                         "the session had taken " + std::to_string(connection.consumed) + " bytes of connection " +
                             std::to_string(c) + " (" + where +
                             ") after a receive failed, yet the connection was not out of step");
                else
                    fail("rule 2 (the socket holds every byte not delivered)",
                         "the session had taken " + std::to_string(connection.consumed) + " bytes of connection " +
                             std::to_string(c) + " off its socket (" + where +
                             "), where its deliveries and refusals end at " + std::to_string(end));
            }
        }
    }
    // A receive that failed plainly (a time-out, a failure: no refusal, not out of step) on
    // connection c before at: where the stream goes wrong after one, it took part of a message.
    auto plainFailureBefore = [&log](int c, long long at) -> const Outcome* {
        const Outcome* found = nullptr;
        for (const Outcome& call : log)
            if (call.called && !call.ok && call.connStart == c && call.connEnd == c && call.end <= at &&
                FailedPlainly(call) && (found == nullptr || call.end > found->end))
                found = &call;
        return found;
    };
    for (const Reported& reported : refusals) {
        if (reported.frame >= 0 || reported.conns.size() != 1)
            continue;
        const std::string what = ActionText(reported.call->action) + " at +" + std::to_string(reported.call->start) +
                                 " on connection " + std::to_string(reported.conns[0]) +
                                 " refused no message the peer sent: " + reported.call->text;
        const Outcome* before = plainFailureBefore(reported.conns[0], reported.call->start);
        if (before != nullptr)
            fail("rule 3 (a receive that took part of a message leaves the connection out of step)",
                 ActionText(before->action) + " of thread " + std::to_string(before->thread) + " failed at +" +
                     std::to_string(before->end) + " without marking the connection (" + before->text +
                     "); then " + what);
        else
            fail("rule 1 (a refusal names a message the peer sent)", what);
    }

    for (const Outcome& call : log) {
        if (!call.called || !call.ok || call.stray.empty())
            continue;
        const Outcome* before = call.connStart >= 0 ? plainFailureBefore(call.connStart, call.start) : nullptr;
        fail("rule 1 (only the peer's messages are delivered)",
             ActionText(call.action) + " at +" + std::to_string(call.start) +
                 " delivered what the peer never sent as a message: \"" + call.stray + "\"" +
                 (before == nullptr ? std::string()
                                    : " (after " + ActionText(before->action) + " of thread " +
                                          std::to_string(before->thread) + " failed at +" +
                                          std::to_string(before->end) + " without marking the connection: " +
                                          before->text + ")"));
    }

    // Rule 2 at each return: no byte held where something else may read the socket next.
    for (const Outcome& call : log) {
        if (!call.called || call.buffered <= 0 || call.connStart != call.connEnd || call.connStart < 0)
            continue;
        const Connection& connection = *m_connections[static_cast<size_t>(call.connStart)];
        const bool beforeAttach = !m_plan.attached;
        const bool posted = connection.firstPost >= 0 && call.start > connection.firstPost;
        if (beforeAttach || posted)
            fail("rule 2 (no byte held when another may read next)",
                 ActionText(call.action) + " at +" + std::to_string(call.start) + " left " +
                     std::to_string(call.buffered) + " bytes in the session's buffer " +
                     (beforeAttach ? "before the attach" : "after a receive was posted for the driver"));
    }
    return failures;
}

std::vector<std::string> Schedule::Run()
{
    std::string failure;
    if (!SetUp(failure))
        return {Report("set-up", failure)};
    m_t0 = NowMs();
    m_firstSeq = NextInSequence();
    m_traces.resize(m_plan.threads.size() + 1);
    for (size_t t = 0; t < m_traces.size(); ++t) {
        ThreadTrace& trace = m_traces[t];
        trace.thread = t < m_plan.threads.size() ? static_cast<int>(t) : -1;
        trace.pauses = t < m_plan.threads.size() ? &m_plan.pauses[t] : nullptr;
        // Forgetting: thread 0 reads, thread 1 changes the socket at its first header. Stalls:
        // thread 1 receives, thread 0's readiness checks take the role at its headers.
        const size_t reader = m_plan.changeAtHeader ? 0 : 1;
        if (m_plan.changeAtHeader || m_plan.checkAtHeader) {
            trace.meet = t == reader ? &m_meet : nullptr;
            trace.stepMeet = t == 1 - reader ? &m_meet : nullptr;
        }
        trace.random.seed(m_plan.seed * 31u + static_cast<unsigned>(t));
        trace.marks.reserve(16);
    }
    m_meet.left = m_plan.changeAtHeader ? 1 : m_plan.checkAtHeader ? 3 : 0;
    m_meet.waitMs = m_plan.changeAtHeader ? 500 : 200;
    m_busy.resize(m_plan.threads.size());
    m_running = static_cast<int>(m_plan.threads.size());
    StartConnection(0);
    for (size_t t = 0; t < m_plan.threads.size(); ++t)
        m_threads.emplace_back([this, t] { ThreadMain(static_cast<int>(t)); });
    std::vector<std::string> failures;
    (void)Supervise(failures);
    for (std::thread& thread : m_threads)
        thread.join();
    for (const std::unique_ptr<Connection>& connection : m_connections)
        if (connection->writer.joinable())
            connection->writer.join();
    if (m_driver) {
        // The driver's thread is idle now: no post is under way.
        std::lock_guard<std::mutex> lock(g_untracedMutex);
        std::thread::id driver;
        {
            std::lock_guard<std::mutex> own(m_mutex);
            driver = m_driverThread;
        }
        auto kept = g_untracedMarks.begin();
        for (const UntracedMark& mark : g_untracedMarks) {
            if (mark.thread == driver && mark.seq > m_firstSeq)
                m_driverMarks.push_back(mark.seq);
            else
                *kept++ = mark;
        }
        g_untracedMarks.erase(kept, g_untracedMarks.end());
    }
    EndChecks();
    unsigned long holds = 0;
    for (const ThreadTrace& trace : m_traces)
        holds += trace.held;
    g_holds += holds;
    g_heldSchedules += holds != 0 ? 1 : 0;
    std::vector<std::string> judged = Judge();
    failures.insert(failures.end(), judged.begin(), judged.end());
    return failures;
}

// ---- The run: schedules side by side until the time is up

// The seeds of the schedules under way, for the report a sanitizer prints when it stops the
// program in the middle of one.
constexpr int kMostSlots = 8;
std::atomic<unsigned> g_runningSeeds[kMostSlots];
std::atomic<bool> g_slotBusy[kMostSlots];

#if defined(__SANITIZE_ADDRESS__)
void PrintRunningSeeds()
{
    std::fprintf(stderr, "receive model: schedules under way when the sanitizer stopped the program:");
    for (int i = 0; i < kMostSlots; ++i)
        if (g_slotBusy[i].load())
            std::fprintf(stderr, " KW_RACE_SEED=%u", g_runningSeeds[i].load());
    std::fprintf(stderr, " (each with KW_MODEL_SCHEDULES=1)\n");
}
#endif

bool CiphersWork()
{
    try {
        CKwNetwork sender;
        CKwNetwork receiver;
        ReceiveModelTest::Ciphers(sender, receiver);
        char probe[16] = {};
        KwnCipherStream(*sender.m_sendCipher, probe, sizeof probe);
        return true;
    } catch (const KwException&) {
        return false;
    }
}

TEST_F(ReceiveModelTest, RandomSchedulesKeepTheReceiveRules)
{
    // Posted receives expire by the session's clock, which must run for them.
    KwnSetClockForTest(nullptr);
    // The enciphered schedules need the crypto library, loaded from the working folder.
    kwtest::CurrentFolderGuard restoreFolder;
    kwtest::TempFolder folder;
    KwcStatic::unloadForTest();
    cryptotest::placeLibrary(folder.path());
    ASSERT_EQ(0, chdir(folder.path().c_str()));
    const bool ciphers = CiphersWork();

    const char* given = std::getenv("KW_RACE_SEED");
    const char* shuffle = std::getenv("GTEST_RANDOM_SEED");
    unsigned first = 0;
    std::string from;
    if (given != nullptr && *given != 0) {
        first = static_cast<unsigned>(std::strtoul(given, nullptr, 10));
        from = "KW_RACE_SEED";
    } else if (shuffle != nullptr && *shuffle != 0) {
        first = static_cast<unsigned>(std::strtoul(shuffle, nullptr, 10)) * 100003u;
        from = "the run's shuffle seed " + std::string(shuffle);
    } else {
        first = std::random_device()();
        from = "a fresh draw";
    }
    const long long seconds = static_cast<long long>(EnvNumber("KW_MODEL_SECONDS", kCiSeconds));
    const unsigned long most = EnvNumber("KW_MODEL_SCHEDULES", 0);
    int slots = static_cast<int>(EnvNumber("KW_MODEL_SLOTS", RunsSlowly() ? 4 : 6));
    slots = std::max(1, std::min(slots, kMostSlots));
    if (most != 0)
        slots = static_cast<int>(std::min<unsigned long>(static_cast<unsigned long>(slots), most));
    // A schedule runs for up to half a minute (a trickling peer, a hang found and shown).
    const long long margin = RunsSlowly() ? 150000 : 90000;
    const long long deadline = kwtest::WaitDeadlineMs();
    const long long start = NowMs();
    ASSERT_LE(start + seconds * 1000 + margin, deadline)
        << "KW_MODEL_SECONDS=" << seconds << " does not fit the case's limit of " << kwtest::CaseLimitSeconds()
        << " s: set KW_TEST_CASE_SECONDS to at least " << seconds + margin / 1000 + 120;
    std::cout << "receive model: seeds from " << first << " (" << from << "; KW_RACE_SEED=" << first
              << " repeats them), " << (most != 0 ? std::to_string(most) + " schedules" : std::to_string(seconds) + " s")
              << ", " << slots << " at once, ciphers " << (ciphers ? "on" : "unavailable") << std::endl;
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_death_callback(&PrintRunningSeeds);
#endif
    const ScheduleHook hook;
    g_holds = 0;
    g_heldSchedules = 0;

    std::atomic<unsigned long> next{0};
    std::atomic<bool> stop{false};
    std::mutex reported;
    std::vector<std::string> failures;
    std::vector<std::thread> runners;
    for (int slot = 0; slot < slots; ++slot) {
        runners.emplace_back([&, slot] {
            FrameFactory factory;
            if (!factory.Ok()) {
                std::lock_guard<std::mutex> lock(reported);
                failures.push_back("the frame factory's socket pair could not be made");
                stop = true;
                return;
            }
            while (!stop.load()) {
                const unsigned long index = next++;
                if ((most != 0 && index >= most) || (most == 0 && NowMs() - start >= seconds * 1000)) {
                    --next;
                    break;
                }
                const unsigned seed = first + static_cast<unsigned>(index);
                g_runningSeeds[slot] = seed;
                g_slotBusy[slot] = true;
                std::vector<std::string> found;
                {
                    Schedule schedule(MakePlan(seed, ciphers), factory);
                    found = schedule.Run();
                }
                g_slotBusy[slot] = false;
                if (!found.empty()) {
                    std::lock_guard<std::mutex> lock(reported);
                    if (failures.empty())
                        std::cout << "receive model: the schedule of seed " << seed << " (number " << index + 1
                                  << " of the run) failed after " << (NowMs() - start) / 1000.0 << " s"
                                  << std::endl;
                    failures.insert(failures.end(), found.begin(), found.end());
                    stop = true;
                }
            }
        });
    }
    for (std::thread& runner : runners)
        runner.join();
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_death_callback(nullptr);
#endif
    const unsigned long ran = next.load();
    std::cout << "receive model: " << ran << " schedules (seeds " << first << ".." << first + ran - 1 << ") in "
              << (NowMs() - start) / 1000.0 << " s; threads held " << g_holds.load()
              << " times at the schedule points, in " << g_heldSchedules.load() << " of them" << std::endl;
    for (size_t i = 0; i < failures.size() && i < 5; ++i)
        ADD_FAILURE() << failures[i];
    KwcStatic::unloadForTest();
}

}  // namespace receive_model_test
