#pragma once
// The console report of a benchmark program that measures candidates against anchors: it keeps
// the median of one counter of each benchmark and prints a candidate's median beside its
// anchor's with their ratio (above 1.0: the candidate is faster).
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // counter: the counter compared ("bytes_per_second", "items_per_second"); the printed value
    // is the counter divided by scale, followed by unit.
    RatioReporter(std::string counter, double scale, std::string unit)
        : m_counter(std::move(counter)), m_scale(scale), m_unit(std::move(unit))
    {
    }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median")
                continue;
            auto it = run.counters.find(m_counter);
            if (it != run.counters.end())
                m_median[run.run_name.function_name] = it->second.value;
        }
    }

    // Prints nothing when either benchmark did not run (filtered out) or the anchor measured 0.
    void PrintRatio(const std::string& candidate, const std::string& anchor) const
    {
        auto c = m_median.find(candidate);
        auto a = m_median.find(anchor);
        if (c == m_median.end() || a == m_median.end() || a->second <= 0)
            return;
        std::printf("%-40s %12.1f %s   %-50s %12.1f %s   ratio %.2f\n", candidate.c_str(),
                    c->second / m_scale, m_unit.c_str(), anchor.c_str(), a->second / m_scale,
                    m_unit.c_str(), c->second / a->second);
    }

private:
    std::string m_counter;
    double m_scale;
    std::string m_unit;
    std::map<std::string, double> m_median;
};
