// Measures the CRC registers on one 64 MiB buffer against their anchors in one run and prints
// each throughput and the ratio to the anchor (above 1.0: faster than the anchor).
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include "foundation/CJyCRC32.h"
#include "foundation/CJyCRC64.h"
#include "foundation/CJyCRCPrivate.h"

namespace {

const unsigned kBufferSize = 64u << 20;

const std::vector<unsigned char>& Buffer()
{
    static const std::vector<unsigned char> buffer = [] {
        std::vector<unsigned char> bytes(kBufferSize);
        std::mt19937_64 rng(0x6B77);
        for (size_t i = 0; i < bytes.size(); i += 8) {
            uint64_t v = rng();
            for (size_t k = 0; k < 8; ++k)
                bytes[i + k] = static_cast<unsigned char>(v >> (8 * k));
        }
        return bytes;
    }();
    return buffer;
}

uint32_t ZlibCrc32()
{
    return static_cast<uint32_t>(crc32(0, Buffer().data(), kBufferSize));
}

uint32_t JyCrc32()
{
    CJyCRC32 crc(0xFFFFFFFFu);
    crc.UpdateCRC32(Buffer().data(), kBufferSize);
    return ~crc.m_crc;
}

// For information only: the four-lane variant, which the updates do not use.
uint32_t JyCrc32Interleaved()
{
    CJyCRC32::CheckWordByWord();
    return ~CJyCRC32Private::CrcWordByWordInterleaved(0xFFFFFFFFu, Buffer().data(), kBufferSize);
}

uint64_t ByteWiseCrc64()
{
    CJyCRC64 crc(~0ull);
    crc.UpdateCRC64_old(Buffer().data(), kBufferSize);
    return ~crc.m_crc;
}

uint64_t JyCrc64()
{
    CJyCRC64 crc(~0ull);
    crc.UpdateCRC64(Buffer().data(), kBufferSize);
    return ~crc.m_crc;
}

template <typename Result, Result (*Run)()>
void Measure(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(Run());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBufferSize);
}

const char* const kZlib = "zlib crc32 (anchor)";
const char* const kJy32 = "CJyCRC32::UpdateCRC32";
const char* const kJy32Lanes = "CJyCRC32 four lanes (info)";
const char* const kByte64 = "byte-wise CRC-64 loop (anchor)";
const char* const kJy64 = "CJyCRC64::UpdateCRC64";

// The console report, keeping each benchmark's median throughput for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median")
                continue;
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end())
                m_throughput[run.run_name.function_name] = it->second.value;
        }
    }

    void PrintRatio(const char* candidate, const char* anchor) const
    {
        auto c = m_throughput.find(candidate);
        auto a = m_throughput.find(anchor);
        if (c == m_throughput.end() || a == m_throughput.end() || a->second <= 0)
            return;
        std::printf("%-28s %8.1f MiB/s   %-32s %8.1f MiB/s   ratio %.2f\n", candidate, c->second / (1 << 20),
                    anchor, a->second / (1 << 20), c->second / a->second);
    }

private:
    std::map<std::string, double> m_throughput;
};

}  // namespace

int main(int argc, char** argv)
{
    // Candidates and anchors must agree before their speeds mean anything.
    if (JyCrc32() != ZlibCrc32() || JyCrc32Interleaved() != ZlibCrc32() || JyCrc64() != ByteWiseCrc64()) {
        std::fprintf(stderr, "bench_crc: a register disagrees with its anchor\n");
        return 1;
    }
    for (auto [name, fn] : {std::pair{kZlib, &Measure<uint32_t, ZlibCrc32>}, std::pair{kJy32, &Measure<uint32_t, JyCrc32>},
                            std::pair{kJy32Lanes, &Measure<uint32_t, JyCrc32Interleaved>},
                            std::pair{kByte64, &Measure<uint64_t, ByteWiseCrc64>},
                            std::pair{kJy64, &Measure<uint64_t, JyCrc64>}})
        benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nMedian throughput over one %u MiB buffer:\n", kBufferSize >> 20);
    reporter.PrintRatio(kJy32, kZlib);
    reporter.PrintRatio(kJy32Lanes, kZlib);
    reporter.PrintRatio(kJy64, kByte64);
    benchmark::Shutdown();
    return 0;
}
