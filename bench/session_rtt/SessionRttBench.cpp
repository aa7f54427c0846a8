// Round trips of the recall request (0x4B000009 answered by 0x4B00000A) between two sessions
// over a loopback TCP connection, measured in one run against a raw TCP ping-pong of the same
// bytes (the 24-byte header and the encoded body, each way) on another loopback connection; then
// round trips of a 1 MiB raw body with compression on and with OFB encryption on, beside their own
// anchor: the same 1 MiB behind a 24-byte header sent over a raw loopback connection and answered
// with the reply's bytes. The recall round trip between two sessions of the previous class stands
// beside the first anchor. Each round trip is timed on its own: the program prints round trips
// per second, the median and the 99th percentile latency of each, and each session's ratio to its
// anchor (round trips: above 1.0, faster; latency: above 1.0, slower); the 1 MiB OFB round trip is
// also set against the compressed one.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/BenchFolder.h"
#include "crypto/Kwc.h"
#include "crypto/KwcBlockCipher.h"
#include "foundation/KwException.h"
#include "session/CSessionConnectionSocket.h"
#include "session/KwNetwork.h"
#include "session/legacy/KWSessionDeprecated.h"
#include "xdrgen/DataMigrator.h"
#include "xdrgen/KwSession.h"

namespace {

constexpr int kTimeout = 120;
constexpr uint32_t kRawType = 0x2A000001;
constexpr size_t kLargeBody = 1u << 20;

const char* const kSession = "session recall round trip";
const char* const kRaw = "raw TCP ping-pong (anchor)";
const char* const kRawLarge = "raw TCP 1 MiB (anchor)";
const char* const kCompressed = "session 1 MiB, compressed";
const char* const kEnciphered = "session 1 MiB, OFB";
const char* const kLegacy = "legacy session recall round trip";

std::map<std::string, std::vector<double>>& Latencies()
{
    static std::map<std::string, std::vector<double>> latencies;
    return latencies;
}

std::string& Failure()
{
    static std::string failure;
    return failure;
}

std::unique_ptr<CKwNetwork> Adopt(CJySocket& socket)
{
    std::unique_ptr<CKwNetwork> session(new CKwNetwork(new CSessionConnectionSocket(socket)));
    session->m_state = CKwNetwork::ATTACHED;
    session->m_negotiatedVersion = CKwNetwork::kOwnProtocolVersion;
    session->m_negotiatedMaxData = CKwNetwork::kOwnMaxData;
    return session;
}

// The recall request and its reply, with strings of the lengths a recall uses.
struct Messages {
    std::string destination = "/opt/orvanta/staging/recall-0001.dxl";
    std::string metaData = "mail/archive01.nsf?0001A2B3C4D5E6F7";
    std::string staging = "/opt/orvanta/staging/recall-0001.dxl";
    DMRGenericRecallReq request{90, &destination[0], &metaData[0]};
    DMRGenericRecallResp reply{&staging[0], 1};
};

// Answers every request of type with the recall reply until the connection ends.
void Serve(CKwNetwork* server, uint32_t type)
{
    Messages messages;
    for (;;) {
        unsigned long received = type;
        kwsDatabuf_v2 in;
        bool abort = false;
        if (server->ReceiveXDRMessage(&received, &in, nullptr, 0, kTimeout, abort).IsError())
            return;
        (void)server->FreeReceivedMessage(static_cast<uint32_t>(received), &in);
        kwsDatabuf_v2 out;
        out.setExternalBuffer(reinterpret_cast<char*>(&messages.reply), sizeof messages.reply);
        if (server->SendXDRMessage(DMR_GENERIC_RECALL_RESP, &out, 0, kTimeout, abort).IsError())
            return;
    }
}

bool SendAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ReceiveAll(int fd, std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = recv(fd, &bytes[done], bytes.size() - done, 0);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The frames the sessions put on the wire for the request and the reply.
bool CaptureFrames(std::string& request, std::string& reply)
{
    CJySocket a;
    CJySocket b;
    if (CJySocket::CreateSocketPair(&a, &b).IsError())
        return false;
    std::unique_ptr<CKwNetwork> session = Adopt(a);
    (void)b.SetToBlocking();
    Messages messages;
    bool abort = false;
    bool ok = true;
    for (int i = 0; i < 2 && ok; ++i) {
        kwsDatabuf_v2 out;
        if (i == 0)
            out.setExternalBuffer(reinterpret_cast<char*>(&messages.request), sizeof messages.request);
        else
            out.setExternalBuffer(reinterpret_cast<char*>(&messages.reply), sizeof messages.reply);
        ok = !session->SendXDRMessage(i == 0 ? DMR_GENERIC_RECALL_REQ : DMR_GENERIC_RECALL_RESP, &out, 0, kTimeout, abort)
                  .IsError();
        std::string header(24, '\0');
        ok = ok && ReceiveAll(b.GetDescriptor(), header);
        kwsHostProtocolHeader decoded{};
        ok = ok && !session->XDRUnSerialize_Hdr(header.data(), decoded).IsError();
        std::string body(ok ? decoded.netLen : 0, '\0');
        ok = ok && ReceiveAll(b.GetDescriptor(), body);
        (i == 0 ? request : reply) = header + body;
    }
    session->m_state = CKwNetwork::CLOSED;
    session.reset();
    b.Close();
    return ok;
}

// The 1 MiB body of the large round trips: text, as an archived document's body is, so that
// compression has something to do.
std::string LargeBody()
{
    std::string body;
    while (body.size() < kLargeBody)
        body += "archived message body, line of a document that compresses well; ";
    body.resize(kLargeBody);
    return body;
}

void Record(const char* name, std::chrono::steady_clock::time_point start)
{
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    Latencies()[name].push_back(took.count());
}

// Round trips between two sessions; ciphers and compression as the case asks.
void SessionRoundTrips(benchmark::State& state, const char* name, bool large, bool enciphered)
{
    CJySocket a;
    CJySocket b;
    if (CJySocket::CreateSocketPair(&a, &b).IsError()) {
        state.SkipWithError("no loopback pair");
        return;
    }
    std::unique_ptr<CKwNetwork> client = Adopt(a);
    std::unique_ptr<CKwNetwork> server = Adopt(b);
    if (enciphered) {
        try {
            const unsigned char key[32] = {0x6B, 0x77, 0x6E};
            const KwcBucket iv("session-rtt-iv-0", 16);
            KwcBlockCipher* ciphers[4] = {new KwcAES(), new KwcAES(), new KwcAES(), new KwcAES()};
            for (KwcBlockCipher* cipher : ciphers) {
                cipher->setKey(key, sizeof key);
                cipher->setIV(iv);
            }
            client->m_sendCipher = ciphers[0];
            server->m_recvCipher = ciphers[1];
            server->m_sendCipher = ciphers[2];
            client->m_recvCipher = ciphers[3];
        } catch (const KwException& e) {
            Failure() = std::string("OFB not measured: ") + e.formatError();
            state.SkipWithError("crypto library not available");
            return;
        }
        client->m_compressionEnabled = false;
        server->m_compressionEnabled = false;
    }
    const uint32_t type = large ? kRawType : DMR_GENERIC_RECALL_REQ;
    std::thread replier(Serve, server.get(), type);

    Messages messages;
    std::string body;
    if (large)
        body = LargeBody();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        kwsDatabuf_v2 out;
        if (large)
            out.setExternalBuffer(&body[0], static_cast<uint32_t>(body.size()));
        else
            out.setExternalBuffer(reinterpret_cast<char*>(&messages.request), sizeof messages.request);
        bool abort = false;
        CJyError error = client->SendXDRMessage(type, &out, large ? static_cast<int>(KWS_HDR_RAW) : 0, kTimeout, abort);
        unsigned long received = DMR_GENERIC_RECALL_RESP;
        kwsDatabuf_v2 in;
        if (!error.IsError())
            error = client->ReceiveXDRMessage(&received, &in, nullptr, 0, kTimeout, abort);
        if (error.IsError()) {
            Failure() = error.AsString();
            state.SkipWithError("round trip failed");
            break;
        }
        (void)client->FreeReceivedMessage(DMR_GENERIC_RECALL_RESP, &in);
        Record(name, start);
    }
    state.SetItemsProcessed(state.iterations());
    // The client's end closes: the replier's next receive fails and it returns.
    client.reset();
    replier.join();
    server.reset();
}

// A legacy session on socket, where a finished attach leaves it.
std::unique_ptr<KWSessionDeprecated> LegacyOn(CJySocket& socket)
{
    std::unique_ptr<KWSessionDeprecated> session(new KWSessionDeprecated(socket));
    KWSessionDeprecatedTestAccess::setState(*session, KWS_STATE_DATAXFER);
    KWSessionDeprecatedTestAccess::setNegotiated(*session, KWSessionDeprecated::kOwnProtocolVersion,
                                                 KWSessionDeprecated::kOwnProtocolVersion,
                                                 KWSessionDeprecated::kOwnMaxData, KWSessionDeprecated::kOwnMaxData);
    return session;
}

// The same recall round trip between two sessions of the previous class.
void LegacyRoundTrips(benchmark::State& state)
{
    CJySocket a;
    CJySocket b;
    if (CJySocket::CreateSocketPair(&a, &b).IsError()) {
        state.SkipWithError("no loopback pair");
        return;
    }
    std::unique_ptr<KWSessionDeprecated> client = LegacyOn(a);
    std::unique_ptr<KWSessionDeprecated> server = LegacyOn(b);
    std::thread replier([&server] {
        Messages messages;
        for (;;) {
            DMRGenericRecallReq request{};
            kwsDatabuf in{sizeof request, 0, 0, &request};
            uint32_t type = DMR_GENERIC_RECALL_REQ;
            uint32_t subsystem = 0;
            if (!server->receiveMessage(&type, &subsystem, &in, kTimeout, nullptr) || type == 0)
                return;
            (void)server->freeReceivedMessage(type, &in);
            kwsDatabuf out{sizeof messages.reply, sizeof messages.reply, 0, &messages.reply};
            if (!server->sendMessage(DMR_GENERIC_RECALL_RESP, 0x4B000000, &out))
                return;
        }
    });
    Messages messages;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        kwsDatabuf out{sizeof messages.request, sizeof messages.request, 0, &messages.request};
        DMRGenericRecallResp reply{};
        kwsDatabuf in{sizeof reply, 0, 0, &reply};
        uint32_t type = DMR_GENERIC_RECALL_RESP;
        uint32_t subsystem = 0;
        if (!client->sendMessage(DMR_GENERIC_RECALL_REQ, 0x4B000000, &out) ||
            !client->receiveMessage(&type, &subsystem, &in, kTimeout, nullptr) || type == 0) {
            Failure() = "legacy round trip failed";
            state.SkipWithError("round trip failed");
            break;
        }
        (void)client->freeReceivedMessage(type, &in);
        Record(kLegacy, start);
    }
    state.SetItemsProcessed(state.iterations());
    // The client's abort ends the replier's wait for the next request.
    client.reset();
    replier.join();
    server.reset();
}

// The anchor: the session's frames (or, with large, a 24-byte header and the 1 MiB body, answered
// with the reply's frame) sent back and forth over a raw loopback connection.
void RawPingPong(benchmark::State& state, const char* name, bool large)
{
    std::string request;
    std::string reply;
    if (!CaptureFrames(request, reply)) {
        state.SkipWithError("frames not captured");
        return;
    }
    if (large)
        request = std::string(24, '\0') + LargeBody();
    CJySocket a;
    CJySocket b;
    if (CJySocket::CreateSocketPair(&a, &b).IsError()) {
        state.SkipWithError("no loopback pair");
        return;
    }
    // Blocking, as the sessions' back-ends make their sockets.
    (void)a.SetToBlocking();
    (void)b.SetToBlocking();
    const int client = a.GetDescriptor();
    const int server = b.GetDescriptor();
    std::thread echo([server, &request, &reply] {
        std::string in(request.size(), '\0');
        while (ReceiveAll(server, in) && SendAll(server, reply)) {
        }
    });
    std::string in(reply.size(), '\0');
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!SendAll(client, request) || !ReceiveAll(client, in)) {
            state.SkipWithError("ping-pong failed");
            break;
        }
        Record(name, start);
    }
    state.SetItemsProcessed(state.iterations());
    a.Close();
    echo.join();
    b.Close();
}

struct Summary {
    double perSecond = 0;
    double median = 0;
    double p99 = 0;
};

Summary Summarise(std::vector<double> latencies)
{
    Summary summary;
    if (latencies.empty())
        return summary;
    std::sort(latencies.begin(), latencies.end());
    double total = 0;
    for (double l : latencies)
        total += l;
    summary.perSecond = total > 0 ? latencies.size() * 1e6 / total : 0;
    summary.median = latencies[latencies.size() / 2];
    summary.p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    return summary;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string folder = bench::PrepareFolder("bench_session_rtt", KWCL_LIBRARY);
    if (folder.empty()) {
        std::fprintf(stderr, "bench_session_rtt: no working folder\n");
        return 1;
    }
    benchmark::RegisterBenchmark(kSession, SessionRoundTrips, kSession, false, false)
        ->Iterations(20000)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(kRaw, RawPingPong, kRaw, false)->Iterations(20000)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(kLegacy, LegacyRoundTrips)->Iterations(20000)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(kRawLarge, RawPingPong, kRawLarge, true)->Iterations(200)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(kCompressed, SessionRoundTrips, kCompressed, true, false)
        ->Iterations(200)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(kEnciphered, SessionRoundTrips, kEnciphered, true, true)
        ->Iterations(200)
        ->Unit(benchmark::kMillisecond);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\n%-30s %14s %14s %14s\n", "", "round trips/s", "median (us)", "p99 (us)");
    for (const char* name : {kSession, kRaw, kLegacy, kRawLarge, kCompressed, kEnciphered}) {
        const Summary s = Summarise(Latencies()[name]);
        std::printf("%-30s %14.0f %14.1f %14.1f\n", name, s.perSecond, s.median, s.p99);
    }
    const Summary session = Summarise(Latencies()[kSession]);
    const Summary raw = Summarise(Latencies()[kRaw]);
    if (raw.perSecond > 0)
        std::printf("\nsession / raw TCP: round trips %.2f, median latency %.2f, p99 latency %.2f\n",
                    session.perSecond / raw.perSecond, raw.median > 0 ? session.median / raw.median : 0,
                    raw.p99 > 0 ? session.p99 / raw.p99 : 0);
    const Summary legacy = Summarise(Latencies()[kLegacy]);
    if (raw.perSecond > 0 && legacy.perSecond > 0)
        std::printf("legacy session / raw TCP: round trips %.2f, median latency %.2f, p99 latency %.2f\n",
                    legacy.perSecond / raw.perSecond, raw.median > 0 ? legacy.median / raw.median : 0,
                    raw.p99 > 0 ? legacy.p99 / raw.p99 : 0);
    const Summary rawLarge = Summarise(Latencies()[kRawLarge]);
    const Summary compressed = Summarise(Latencies()[kCompressed]);
    const Summary enciphered = Summarise(Latencies()[kEnciphered]);
    for (const auto& large : {std::make_pair("compressed", compressed), std::make_pair("OFB", enciphered)}) {
        if (rawLarge.perSecond > 0 && large.second.perSecond > 0)
            std::printf("1 MiB %s / raw TCP: round trips %.2f, median latency %.2f, p99 latency %.2f\n", large.first,
                        large.second.perSecond / rawLarge.perSecond,
                        rawLarge.median > 0 ? large.second.median / rawLarge.median : 0,
                        rawLarge.p99 > 0 ? large.second.p99 / rawLarge.p99 : 0);
    }
    if (compressed.perSecond > 0 && enciphered.perSecond > 0)
        std::printf("1 MiB OFB / compressed: round trips %.2f, median latency %.2f\n",
                    enciphered.perSecond / compressed.perSecond,
                    compressed.median > 0 ? enciphered.median / compressed.median : 0);
    if (!Failure().empty())
        std::printf("%s\n", Failure().c_str());
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
