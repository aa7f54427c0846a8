// The plain file transfer (sendFileCommon to receiveFileCommon between two sessions over a
// loopback TCP connection) measured in one run against its anchor: the same file read in
// 65,512-byte chunks, sent over a raw loopback TCP connection and written to a file on the
// other side. Files of 1, 64 and 512 MiB; the sessions run without and with compression, with
// OFB data keys, and with both. Each transfer is timed from the sender's first read to the
// receiver's last write and answer; the program prints MB/s of each and the session's ratio to
// the anchor (above 1.0: faster).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/BenchFolder.h"
#include "common/RatioReporter.h"
#include "crypto/Kwc.h"
#include "crypto/KwcBlockCipher.h"
#include "foundation/KwException.h"
#include "session/CSessionConnectionSocket.h"
#include "session/KwNetwork.h"
#include "session/kwsFilexferTables.h"
#include "xdrgen/KwSession.h"

namespace {

// kTimeout is passed unchanged to every send and receive call.
constexpr int kTimeout = 120;
// This is the read and receive buffer size of the raw anchor.
constexpr size_t kChunk = 65512;
constexpr size_t kMiB = 1u << 20;
// Each size gets its own source file, one anchor and four session benchmarks; ShapeOf gives larger
// sizes fewer iterations.
const size_t kSizesMiB[] = {1, 64, 512};

// The values double as indexes into kVariantNames, so both must keep the same order.
enum Variant { PLAIN = 0, COMPRESSED = 1, OFB = 2, OFB_COMPRESSED = 3 };
const char* const kVariantNames[] = {"session", "session compressed", "session OFB", "session OFB compressed"};

// main sets the folder before registering anything, and every benchmark builds its paths from it.
std::string& Folder()
{
    static std::string folder;
    return folder;
}

std::string& Failure()
{
    // Only the last failure message is kept; main prints it once, after all runs.
    static std::string failure;
    return failure;
}

std::string SourceOf(size_t mib)
{
    return Folder() + "/source-" + std::to_string(mib);
}

std::string Named(const char* what, size_t mib)
{
    return std::string(what) + " " + std::to_string(mib) + "MiB";
}

std::string AnchorName(size_t mib)
{
    return Named("raw TCP chunks (anchor)", mib);
}

// Text lines with changing numbers: compression finds something to do, but not everything.
bool MakeSource(size_t mib)
{
    const std::string path = SourceOf(mib);
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr)
        return false;
    // Each pass builds lines until the block reaches at least kMiB, then writes only what still
    // fits, so the file is exactly mib * kMiB bytes; for example, a 1 MiB file is one pass with
    // take trimmed to 1,048,576.
    const size_t size = mib * kMiB;
    std::string block;
    // Seeding with the size gives each file its own sequence, the same one on every run.
    uint32_t state = static_cast<uint32_t>(mib);
    size_t written = 0;
    while (written < size) {
        block.clear();
        while (block.size() < kMiB) {
            // The state advances by one multiply-add step per line; each line prints the state,
            // its top four bits and bits 8 to 23, so lines repeat in form but not in content.
            state = state * 1103515245u + 12345u;
            char line[96];
            std::snprintf(line, sizeof line, "archived item %08x stored in volume %u, block %u\n", state,
                          state >> 28, (state >> 8) & 0xFFFF);
            block += line;
        }
        const size_t take = std::min(block.size(), size - written);
        if (std::fwrite(block.data(), 1, take, out) != take) {
            std::fclose(out);
            return false;
        }
        written += take;
    }
    return std::fclose(out) == 0;
}

std::unique_ptr<CKwNetwork> Adopt(CJySocket& socket)
{
    // Wraps one end of the pair in a session and marks it attached, with the session's own
    // protocol version and maximum data size, so transfers can start without a handshake.
    std::unique_ptr<CKwNetwork> session(new CKwNetwork(new CSessionConnectionSocket(socket)));
    session->m_state = CKwNetwork::ATTACHED;
    session->m_negotiatedVersion = CKwNetwork::kOwnProtocolVersion;
    session->m_negotiatedMaxData = CKwNetwork::kOwnMaxData;
    return session;
}

// The data keys of both directions, as an agreed TLS negotiation leaves them.
bool GiveDataKeys(CKwNetwork& sender, CKwNetwork& receiver)
{
    try {
        // Only the first five bytes are given; aggregate initialization sets the other 27 to zero.
        const unsigned char key[32] = {0x66, 0x78, 0x66, 0x65, 0x72};
        const KwcBucket iv("filexfer-bench-i", 16);
        // Four AES ciphers share one key and IV, one for each direction at each end; the sender's
        // send cipher pairs with the receiver's receive cipher and the other way round, so each
        // side can decipher what the other enciphered.
        KwcBlockCipher* ciphers[4] = {new KwcAES(), new KwcAES(), new KwcAES(), new KwcAES()};
        for (KwcBlockCipher* cipher : ciphers) {
            cipher->setKey(key, sizeof key);
            cipher->setIV(iv);
        }
        sender.m_sendCipher = ciphers[0];
        receiver.m_recvCipher = ciphers[1];
        receiver.m_sendCipher = ciphers[2];
        sender.m_recvCipher = ciphers[3];
        return true;
    } catch (const KwException& e) {
        // A KwException from the crypto library is kept in Failure, and the caller skips the
        // benchmark.
        Failure() = std::string("OFB not measured: ") + e.formatError();
        return false;
    }
}

void SessionTransfer(benchmark::State& state, size_t mib, Variant variant)
{
    const std::string source = SourceOf(mib);
    const std::string destination = Folder() + "/stored-session";
    const bool compressed = variant == COMPRESSED || variant == OFB_COMPRESSED;
    const bool enciphered = variant == OFB || variant == OFB_COMPRESSED;
    // Each iteration builds a fresh socket pair and fresh sessions, so no state from one transfer
    // carries over into the next.
    for (auto _ : state) {
        CJySocket a;
        CJySocket b;
        if (CJySocket::CreateSocketPair(&a, &b).IsError()) {
            state.SkipWithError("no loopback pair");
            return;
        }
        std::unique_ptr<CKwNetwork> sender = Adopt(a);
        std::unique_ptr<CKwNetwork> receiver = Adopt(b);
        sender->m_compressionEnabled = compressed;
        receiver->m_compressionEnabled = compressed;
        if (enciphered && !GiveDataKeys(*sender, *receiver)) {
            state.SkipWithError("crypto library not available");
            return;
        }
        ::unlink(destination.c_str());

        // The clock starts before the receiving thread is created, so thread start-up counts
        // toward the transfer time.
        const auto start = std::chrono::steady_clock::now();
        int received = 0;
        // The receiver runs on its own thread because both ends must make progress together; a
        // large file sent with nobody reading would fill the socket buffers and block.
        std::thread storing([&] {
            kwsFilexferRequest request{};
            // Truncating makes each iteration rewrite the destination from scratch.
            request.eWriteAction = kFxWriteTruncate;
            request.eFileType = 0x10 | 0x40;
            bool timedOut = false;
            received = receiver->receiveFileCommon(destination.c_str(), request, kTimeout, timedOut);
        });
        kwsFilexferRequest request{};
        bool timedOut = false;
        const int sent = sender->sendFileCommon(source.c_str(), request, kTimeout, timedOut);
        storing.join();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        // With UseManualTime, this wall time replaces the framework's own timer for the iteration.
        state.SetIterationTime(took.count());
        // Both calls must return 1; the status name printed comes from the sender's request.
        if (sent != 1 || received != 1) {
            Failure() = Named(kVariantNames[variant], mib) + ": transfer failed, status " +
                        kwsFilexferStatusName(request.eStatus);
            state.SkipWithError("transfer failed");
            return;
        }
    }
    // Each iteration counts as one full file; for example, 20 iterations of 1 MiB report
    // 20,971,520 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(mib * kMiB));
}

bool SendAll(int fd, const char* bytes, size_t length)
{
    size_t done = 0;
    while (done < length) {
        // Partial sends are continued from where they stopped; MSG_NOSIGNAL makes a closed peer
        // return an error instead of raising SIGPIPE.
        const ssize_t n = send(fd, bytes + done, length - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const char* bytes, size_t length)
{
    size_t done = 0;
    while (done < length) {
        // Partial writes are continued in the same way as in SendAll.
        const ssize_t n = write(fd, bytes + done, length - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void RawTransfer(benchmark::State& state, size_t mib)
{
    const std::string source = SourceOf(mib);
    const std::string destination = Folder() + "/stored-raw";
    const size_t size = mib * kMiB;
    for (auto _ : state) {
        CJySocket a;
        CJySocket b;
        if (CJySocket::CreateSocketPair(&a, &b).IsError()) {
            state.SkipWithError("no loopback pair");
            return;
        }
        // Blocking, as the sessions' back-ends make their sockets.
        (void)a.SetToBlocking();
        (void)b.SetToBlocking();
        ::unlink(destination.c_str());

        const auto start = std::chrono::steady_clock::now();
        bool stored = false;
        // The storing side stops after exactly size bytes, or on an error or end of stream; stored
        // is true only when every byte arrived and the file closed cleanly.
        std::thread storing([&] {
            const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0)
                return;
            std::vector<char> buffer(kChunk);
            size_t total = 0;
            while (total < size) {
                const ssize_t n = recv(b.GetDescriptor(), buffer.data(), buffer.size(), 0);
                if (n <= 0 || !WriteAll(out, buffer.data(), static_cast<size_t>(n)))
                    break;
                total += static_cast<size_t>(n);
            }
            stored = ::close(out) == 0 && total == size;
        });
        bool sent = false;
        const int in = ::open(source.c_str(), O_RDONLY);
        if (in >= 0) {
            std::vector<char> buffer(kChunk);
            sent = true;
            // Reading stops at end of file, which sets sent to true, or on a read error, which
            // sets it to false; a failed send also sets it to false.
            for (;;) {
                const ssize_t n = ::read(in, buffer.data(), buffer.size());
                if (n <= 0) {
                    sent = n == 0;
                    break;
                }
                if (!SendAll(a.GetDescriptor(), buffer.data(), static_cast<size_t>(n))) {
                    sent = false;
                    break;
                }
            }
            ::close(in);
        }
        if (!sent)
            a.Close();  // the storing side sees the end and stops
        storing.join();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        // a may already have been closed on the failure path; checking the descriptor keeps it
        // from being closed twice.
        if (a.GetDescriptor() != -1)
            a.Close();
        b.Close();
        if (!sent || !stored) {
            state.SkipWithError("raw transfer failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

struct Shape {
    int iterations;
    int repetitions;
};

// Iterations times repetitions bound the data copied: 512 MiB runs 1 x 2 = 1 GiB, 64 MiB runs 2 x
// 3 = 384 MiB, and 1 MiB runs 20 x 5 = 100 MiB.
Shape ShapeOf(size_t mib)
{
    if (mib >= 512)
        return {1, 2};
    if (mib >= 64)
        return {2, 3};
    return {20, 5};
}

}  // namespace

int main(int argc, char** argv)
{
    // PrepareFolder also copies the crypto library into the folder and makes it the working
    // directory, where the OFB sessions' ciphers load it from.
    Folder() = bench::PrepareFolder("bench_filexfer_plain", KWCL_LIBRARY);
    if (Folder().empty()) {
        std::fprintf(stderr, "bench_filexfer_plain: no working folder\n");
        return 1;
    }
    // Every source file is written before anything is registered; if one cannot be written, the
    // folder is removed and the program exits with 1.
    for (size_t mib : kSizesMiB) {
        if (!MakeSource(mib)) {
            std::fprintf(stderr, "bench_filexfer_plain: cannot write the %zu MiB source file in %s\n", mib,
                         Folder().c_str());
            std::error_code ignored;
            std::filesystem::remove_all(Folder(), ignored);
            return 1;
        }
    }

    for (size_t mib : kSizesMiB) {
        const Shape shape = ShapeOf(mib);
        // For each size the anchor is registered before its four session variants.
        benchmark::RegisterBenchmark(AnchorName(mib).c_str(), RawTransfer, mib)
            ->Iterations(shape.iterations)
            ->Repetitions(shape.repetitions)
            ->ReportAggregatesOnly(true)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        for (Variant variant : {PLAIN, COMPRESSED, OFB, OFB_COMPRESSED})
            benchmark::RegisterBenchmark(Named(kVariantNames[variant], mib).c_str(), SessionTransfer, mib, variant)
                ->Iterations(shape.iterations)
                ->Repetitions(shape.repetitions)
                ->ReportAggregatesOnly(true)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    }

    benchmark::Initialize(&argc, argv);
    // Dividing by 1e6 prints decimal MB/s.
    RatioReporter reporter("bytes_per_second", 1e6, "MB/s");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nMedian throughput against the raw TCP anchor:\n");
    // PrintRatio prints nothing for a pair that was filtered out or skipped with an error.
    for (size_t mib : kSizesMiB)
        for (const char* variant : kVariantNames)
            reporter.PrintRatio(Named(variant, mib), AnchorName(mib));
    if (!Failure().empty())
        std::printf("%s\n", Failure().c_str());
    benchmark::Shutdown();
    std::error_code ignored;
    // The folder, with its sources and stored copies, is removed after all output.
    std::filesystem::remove_all(Folder(), ignored);
    return 0;
}
