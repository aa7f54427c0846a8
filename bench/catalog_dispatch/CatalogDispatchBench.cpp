// Measures, in one run, the MediaManager family's entry point against a hash-map lookup of the
// same rows, and a generated printer against plain snprintf of the same lines, and prints each
// rate and the ratio to its anchor (above 1.0: faster than the anchor).
#include <rpc/xdr.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/RatioReporter.h"
#include "xdr/xdr_family.h"
#include "xdr/xdr_layout.h"
#include "xdr/xdr_orv.h"
#include "xdrgen/CatalogBench.h"
#include "xdrgen/MediaManager.h"

ORV_XDR_DECLARE_LAYOUT(MediaManager);

namespace {

const orv_xdr_layout_t& Family()
{
    return ORV_XDR_LAYOUT(MediaManager);
}

// A cleared body large enough for any of the family's records, 8-byte aligned.
std::vector<uint64_t>& Body()
{
    static std::vector<uint64_t> body = [] {
        uint32_t largest = 0;
        for (uint32_t i = 0; i < Family().codeCount; ++i)
            largest = std::max(largest, Family().codes[i].body->size);
        return std::vector<uint64_t>(largest / 8 + 1, 0);
    }();
    return body;
}

// The anchor's table: the same rows, found by code through a hash map.
const std::unordered_map<uint32_t, orv_xdr_row_t>& Map()
{
    static const std::unordered_map<uint32_t, orv_xdr_row_t> map = [] {
        std::unordered_map<uint32_t, orv_xdr_row_t> rows;
        for (uint32_t i = 0; i < Family().codeCount; ++i) {
            const orv_xdr_code_t& c = Family().codes[i];
            rows[c.code] = orv_xdr_row_t{c.code, c.name, c.body->name, c.body->size, c.body->codec, c.body->printer};
        }
        return rows;
    }();
    return map;
}

const std::vector<uint32_t>& Codes()
{
    static const std::vector<uint32_t> codes = [] {
        std::vector<uint32_t> all;
        for (uint32_t i = 0; i < Family().codeCount; ++i)
            all.push_back(Family().codes[i].code);
        return all;
    }();
    return codes;
}

// The encoded length of every body, through the entry point.
size_t SizeAllByEntryPoint()
{
    char* body = reinterpret_cast<char*>(Body().data());
    size_t total = 0;
    for (uint32_t code : Codes()) {
        XDR sizing;
        orv_xdr_sizing_create(&sizing, nullptr);
        uint32_t size = 0;
        int converted = 0;
        if (kwsProt_MediaManager(&sizing, code, body, &size, &converted) == 0 || converted == 0)
            return 0;
        total += orv_xdr_sizing_count(&sizing);
    }
    return total;
}

// The same through the hash map.
size_t SizeAllByMap()
{
    char* body = reinterpret_cast<char*>(Body().data());
    size_t total = 0;
    for (uint32_t code : Codes()) {
        XDR sizing;
        orv_xdr_sizing_create(&sizing, nullptr);
        uint32_t size = 0;
        int converted = 0;
        auto it = Map().find(code);
        const orv_xdr_row_t* row = it == Map().end() ? nullptr : &it->second;
        if (orv_xdr_row_convert(row, &sizing, body, &size, &converted) == 0 || converted == 0)
            return 0;
        total += orv_xdr_sizing_count(&sizing);
    }
    return total;
}

void DispatchByEntryPoint(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(SizeAllByEntryPoint());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Codes().size()));
}

void DispatchByMap(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(SizeAllByMap());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Codes().size()));
}

// The printed lines land here; the sink keeps only their total length, so that printing, not
// storing, is measured.
size_t g_printed = 0;

void Sink(const char* line)
{
    g_printed += std::strlen(line);
}

std::vector<std::string>* g_kept = nullptr;

void Keep(const char* line)
{
    g_kept->push_back(line);
}

CharVectorRecord& Record()
{
    static CharVectorRecord record = [] {
        CharVectorRecord r;
        for (size_t i = 0; i < sizeof r.text; ++i)
            r.text[i] = static_cast<char>('a' + i % 26);
        return r;
    }();
    return record;
}

// The anchor: the same lines as the printer writes, formatted with snprintf into a 1,024-byte
// buffer and handed to the same sink.
void PrintBySnprintf(orv_xdr_out_t out)
{
    char line[1024];
    const CharVectorRecord& r = Record();
    std::snprintf(line, sizeof line, "Debug %s start==>", "record");
    out(line);
    for (int i = 0; i < static_cast<int>(sizeof r.text); ++i) {
        std::snprintf(line, sizeof line, "\ttext[%d]=%c", i, r.text[i]);
        out(line);
    }
    std::snprintf(line, sizeof line, "<==Debug %s end", "record");
    out(line);
}

void PrintByPrinter(orv_xdr_out_t out)
{
    xdr_CharVectorRecord_dbg(out, &Record(), "record", 0);
}

void PrintRecordByPrinter(benchmark::State& state)
{
    for (auto _ : state)
        PrintByPrinter(Sink);
    benchmark::DoNotOptimize(g_printed);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * sizeof Record().text));
}

void PrintRecordBySnprintf(benchmark::State& state)
{
    for (auto _ : state)
        PrintBySnprintf(Sink);
    benchmark::DoNotOptimize(g_printed);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * sizeof Record().text));
}

// Both ways must give the same sizes and the same lines before their speeds mean anything.
bool Agree()
{
    size_t entry = SizeAllByEntryPoint();
    if (entry == 0 || entry != SizeAllByMap() || Map().size() != Codes().size())
        return false;
    std::vector<std::string> printed;
    std::vector<std::string> formatted;
    g_kept = &printed;
    PrintByPrinter(Keep);
    g_kept = &formatted;
    PrintBySnprintf(Keep);
    g_kept = nullptr;
    return printed.size() == sizeof Record().text + 2 && printed == formatted;
}

const char* const kEntry = "kwsProt_MediaManager sizing, 1150 codes";
const char* const kMap = "unordered_map rows sizing (anchor)";
const char* const kPrinter = "printer char[1024]";
const char* const kSnprintf = "snprintf of the same lines (anchor)";

}  // namespace

int main(int argc, char** argv)
{
    if (!Agree()) {
        std::fprintf(stderr, "bench_catalog_dispatch: a candidate disagrees with its anchor\n");
        return 1;
    }
    benchmark::RegisterBenchmark(kMap, DispatchByMap)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark(kEntry, DispatchByEntryPoint)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark(kSnprintf, PrintRecordBySnprintf)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark(kPrinter, PrintRecordByPrinter)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter("items_per_second", 1e6, "M/s");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nMedian rate (operations: conversions, or printed lines):\n");
    reporter.PrintRatio(kEntry, kMap);
    reporter.PrintRatio(kPrinter, kSnprintf);
    benchmark::Shutdown();
    return 0;
}
