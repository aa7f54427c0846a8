// Measures the CRC registers against their anchors in one run, over one 64 MiB buffer and over
// a 4 KiB one (repeated updates of a buffer that stays in the cache), and prints each throughput
// and the ratio to the anchor (above 1.0: faster than the anchor).
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include "common/RatioReporter.h"
#include "foundation/CJyCRC32.h"
#include "foundation/CJyCRC64.h"
#include "foundation/CJyCRCPrivate.h"

namespace {

// kLarge is 64 << 20 = 67,108,864 bytes and kSmall 4 << 10 = 4,096; the small runs read the first
// 4,096 bytes of the same buffer over and over, so their data stays in the cache.
const unsigned kLarge = 64u << 20;
const unsigned kSmall = 4u << 10;

const std::vector<unsigned char>& Buffer()
{
    // Built once, on first use, and shared by every candidate, so all of them read the same bytes;
    // the fixed seed gives the same contents on every run.
    static const std::vector<unsigned char> buffer = [] {
        std::vector<unsigned char> bytes(kLarge);
        std::mt19937_64 rng(0x6B77);
        // Each 64-bit draw fills eight bytes, lowest byte first; kLarge is a multiple of 8, so the
        // inner loop never writes past the end.
        for (size_t i = 0; i < bytes.size(); i += 8) {
            uint64_t v = rng();
            for (size_t k = 0; k < 8; ++k)
                bytes[i + k] = static_cast<unsigned char>(v >> (8 * k));
        }
        return bytes;
    }();
    return buffer;
}

// Size is a template argument so that every reader becomes a function with no parameters, which
// Measure takes as a plain function pointer.
template <unsigned Size>
uint32_t ZlibCrc32()
{
    return static_cast<uint32_t>(crc32(0, Buffer().data(), Size));
}

template <unsigned Size>
uint32_t LibdeflateCrc32()
{
    return libdeflate_crc32(0, Buffer().data(), Size);
}

template <unsigned Size>
uint32_t JyCrc32()
{
    // Starting from all ones and inverting the result makes the value comparable with zlib's
    // crc32(0, ...); Agree checks that it matches.
    CJyCRC32 crc(0xFFFFFFFFu);
    crc.UpdateCRC32(Buffer().data(), Size);
    return ~crc.m_crc;
}

// For information only: the four-lane variant, which the updates do not use.
template <unsigned Size>
uint32_t JyCrc32Interleaved()
{
    CJyCRC32::CheckWordByWord();
    return ~CJyCRC32Private::CrcWordByWordInterleaved(0xFFFFFFFFu, Buffer().data(), Size);
}

template <unsigned Size>
uint64_t ByteWiseCrc64()
{
    CJyCRC64 crc(~0ull);
    crc.UpdateCRC64_old(Buffer().data(), Size);
    return ~crc.m_crc;
}

template <unsigned Size>
uint64_t JyCrc64()
{
    CJyCRC64 crc(~0ull);
    crc.UpdateCRC64(Buffer().data(), Size);
    return ~crc.m_crc;
}

// SetBytesProcessed lets the reporter derive bytes_per_second; for example, 5 iterations over 64
// MiB report 335,544,320 bytes.
template <typename Result, unsigned Size, Result (*Run)()>
void Measure(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(Run());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * Size);
}

// Every CRC-32 candidate must give zlib's value, and the CRC-64 the byte-wise loop's, before
// their speeds mean anything.
template <unsigned Size>
bool Agree()
{
    // zlib's value is the reference for all three other 32-bit candidates; the two 64-bit loops
    // are only checked against each other.
    uint32_t zlib = ZlibCrc32<Size>();
    return LibdeflateCrc32<Size>() == zlib && JyCrc32<Size>() == zlib && JyCrc32Interleaved<Size>() == zlib &&
           JyCrc64<Size>() == ByteWiseCrc64<Size>();
}

struct Entry {
    std::string name;
    void (*fn)(benchmark::State&);
};

std::string Named(const char* what, unsigned size)
{
    // Any size other than kLarge is labelled 4KiB; main relies on that suffix for the time unit
    // and on the exact names to pair candidates with anchors.
    return std::string(what) + (size == kLarge ? " 64MiB" : " 4KiB");
}

const char* const kZlib = "zlib crc32 (anchor)";
const char* const kDeflate = "libdeflate_crc32 (anchor)";
const char* const kJy32 = "CJyCRC32::UpdateCRC32";
const char* const kJy32Lanes = "CJyCRC32 four lanes (info)";
const char* const kByte64 = "byte-wise CRC-64 loop (anchor)";
const char* const kJy64 = "CJyCRC64::UpdateCRC64";

template <unsigned Size>
std::vector<Entry> Entries()
{
    return {
        {Named(kZlib, Size), &Measure<uint32_t, Size, ZlibCrc32<Size>>},
        {Named(kDeflate, Size), &Measure<uint32_t, Size, LibdeflateCrc32<Size>>},
        {Named(kJy32, Size), &Measure<uint32_t, Size, JyCrc32<Size>>},
        {Named(kJy32Lanes, Size), &Measure<uint32_t, Size, JyCrc32Interleaved<Size>>},
        {Named(kByte64, Size), &Measure<uint64_t, Size, ByteWiseCrc64<Size>>},
        {Named(kJy64, Size), &Measure<uint64_t, Size, JyCrc64<Size>>},
    };
}

}  // namespace

int main(int argc, char** argv)
{
    // Both sizes are checked before anything is registered; one mismatch ends the program with
    // status 1 and nothing is timed.
    if (!Agree<kLarge>() || !Agree<kSmall>()) {
        std::fprintf(stderr, "bench_crc: a register disagrees with its anchor\n");
        return 1;
    }
    std::vector<Entry> entries = Entries<kLarge>();
    for (const Entry& e : Entries<kSmall>())
        entries.push_back(e);
    for (const Entry& e : entries) {
        // Names containing "4KiB" report in microseconds and the rest in milliseconds; five
        // repetitions give the median that RatioReporter keeps.
        benchmark::RegisterBenchmark(e.name.c_str(), e.fn)
            ->Unit(e.name.find("4KiB") != std::string::npos ? benchmark::kMicrosecond : benchmark::kMillisecond)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
    }

    benchmark::Initialize(&argc, argv);
    // Dividing by 1 << 20 prints MiB/s; for example, 2,147,483,648 bytes per second prints as
    // 2048.0.
    RatioReporter reporter("bytes_per_second", 1 << 20, "MiB/s");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nMedian throughput:\n");
    // PrintRatio prints nothing for a pair that a command-line filter left out.
    for (unsigned size : {kLarge, kSmall}) {
        reporter.PrintRatio(Named(kJy32, size), Named(kZlib, size));
        reporter.PrintRatio(Named(kJy32, size), Named(kDeflate, size));
        reporter.PrintRatio(Named(kJy32Lanes, size), Named(kZlib, size));
        reporter.PrintRatio(Named(kJy64, size), Named(kByte64, size));
    }
    benchmark::Shutdown();
    return 0;
}
