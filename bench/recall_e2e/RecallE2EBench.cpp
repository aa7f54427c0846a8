// Whole recalls through RecallNoteActual against the RecallService peer on loopback (attach with
// TLS, request, reply, import of the staging file into the Notes stand-in, clean-up):
//   - repeated recalls of a small document: recalls per second, median and 99th percentile;
//   - one recall each of staging files of 1 MB, 39,999,999 bytes (the largest read whole) and
//     40,000,000 bytes (the smallest streamed), each in a process of its own so that its peak RSS
//     is its own, beside the anchor: a plain read of a file of the same size into memory, with
//     its time and the peak RSS of a process that does only that.
// Usage: bench_recall_e2e [--count N]    (default 100 small recalls)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/BenchFolder.h"
#include "common/RecallWorld.h"
#include "config/KWPI_Focus.h"
#include "notes_test.h"
#include "peers/recallservice/RecallServicePeer.h"
#include "recall/lnNoteXMLRecallerActual.h"

namespace {

using Clock = std::chrono::steady_clock;

void Quiet(const char*, unsigned long, const char*, ...) {}

long PeakRssKiB()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double Percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// The world and a peer that fills staging files of size bytes (0: the small document).
struct World {
    std::string root;
    DBHANDLE database = 0;
    NOTEHANDLE note = 0;
    std::unique_ptr<recallpeer::RecallServicePeer> peer;

    bool Make(uint64_t size)
    {
        root = bench::PrepareFolder("recall_e2e", KWCL_LIBRARY);
        if (root.empty())
            return false;
        KWPI_Focus::setFocus(recallworld::kInstance);
        notes_test_reset();
        note = recallworld::MakeStubbedNote(&database);
        const std::string error = recallworld::MakeWorld(root, 1, KWCL_LIBRARY);
        if (note == 0 || !error.empty()) {
            fprintf(stderr, "bench_recall_e2e: %s\n", error.c_str());
            return false;
        }
        recallpeer::Options options;
        options.stagingSize = size;
        peer.reset(new recallpeer::RecallServicePeer(options));
        CJyError failure = peer->Start();
        if (failure.IsError()) {
            fprintf(stderr, "bench_recall_e2e: %s\n", failure.AsString().c_str());
            return false;
        }
        return true;
    }
    int Recall()
    {
        return RecallNoteActual(database, note, 42, Quiet, recallworld::kInstance, "bench", nullptr);
    }
    ~World()
    {
        peer.reset();
        if (!root.empty())
            (void)!system(("rm -rf '" + root + "'").c_str());
    }
};

// One recall of a staging file of size bytes: prints seconds and peak RSS on one line.
int RecallOnce(uint64_t size)
{
    World world;
    if (!world.Make(size))
        return 1;
    const Clock::time_point start = Clock::now();
    const int result = world.Recall();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    printf("%d %.6f %ld\n", result, seconds, PeakRssKiB());
    return result == 1 ? 0 : 1;
}

// The anchor: a file of size bytes read whole into memory, as a plain program would.
int ReadOnce(uint64_t size)
{
    char name[] = "/tmp/recall_e2e_read.XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
        return 1;
    const std::string block(1 << 20, ' ');
    for (uint64_t left = size; left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
        if (write(fd, block.data(), n) != static_cast<ssize_t>(n))
            return 1;
        left -= n;
    }
    close(fd);
    const long before = PeakRssKiB();
    const Clock::time_point start = Clock::now();
    FILE* file = fopen(name, "rb");
    std::vector<char> buffer(static_cast<size_t>(size));
    const size_t got = file != nullptr ? fread(buffer.data(), 1, buffer.size(), file) : 0;
    if (file != nullptr)
        fclose(file);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    unlink(name);
    printf("%d %.6f %ld\n", got == size ? 1 : 0, seconds, std::max(before, PeakRssKiB()));
    return got == size ? 0 : 1;
}

// Runs this program again with mode and size, and reads its one line.
bool RunChild(const char* self, const char* mode, uint64_t size, int& result, double& seconds, long& rss)
{
    const std::string command = std::string("'") + self + "' " + mode + " " + std::to_string(size);
    FILE* child = popen(command.c_str(), "r");
    if (child == nullptr)
        return false;
    char line[256] = {};
    const bool read = fgets(line, sizeof line, child) != nullptr;
    pclose(child);
    return read && sscanf(line, "%d %lf %ld", &result, &seconds, &rss) == 3;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "--recall-once") == 0)
        return RecallOnce(strtoull(argv[2], nullptr, 10));
    if (argc == 3 && strcmp(argv[1], "--read-once") == 0)
        return ReadOnce(strtoull(argv[2], nullptr, 10));
    int count = 100;
    if (argc == 3 && strcmp(argv[1], "--count") == 0)
        count = atoi(argv[2]);
    if (count < 1) {
        fprintf(stderr, "usage: bench_recall_e2e [--count N]\n");
        return 2;
    }

    // The large recalls first, each in a process of its own, before this one starts threads.
    const uint64_t sizes[] = {1000000, 39999999, 40000000};
    struct Row {
        uint64_t size;
        int result;
        double seconds;
        long rss;
        int readResult;
        double readSeconds;
        long readRss;
    };
    std::vector<Row> rows;
    for (uint64_t size : sizes) {
        Row row{size, 0, 0, 0, 0, 0, 0};
        if (!RunChild(argv[0], "--recall-once", size, row.result, row.seconds, row.rss) ||
            !RunChild(argv[0], "--read-once", size, row.readResult, row.readSeconds, row.readRss)) {
            fprintf(stderr, "bench_recall_e2e: the run of %llu bytes failed\n", static_cast<unsigned long long>(size));
            return 1;
        }
        rows.push_back(row);
    }

    World world;
    if (!world.Make(0))
        return 1;
    std::vector<double> latencies;
    const Clock::time_point begin = Clock::now();
    for (int i = 0; i < count; ++i) {
        const Clock::time_point start = Clock::now();
        const int result = world.Recall();
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (result != 1) {
            fprintf(stderr, "bench_recall_e2e: recall %d returned %d\n", i, result);
            return 1;
        }
    }
    const double total = std::chrono::duration<double>(Clock::now() - begin).count();

    printf("Small document, %d recalls: %.1f recalls/s, median %.3f ms, p99 %.3f ms\n", count, count / total,
           Percentile(latencies, 0.5), Percentile(latencies, 0.99));
    printf("\n%-12s %-8s %12s %14s | %14s %14s\n", "staging", "result", "recall s", "peak RSS KiB", "plain read s",
           "peak RSS KiB");
    for (const Row& row : rows)
        printf("%-12llu %-8d %12.4f %14ld | %14.4f %14ld\n", static_cast<unsigned long long>(row.size), row.result,
               row.seconds, row.rss, row.readSeconds, row.readRss);
    printf("(the anchor reads the same number of bytes whole into memory; below 40,000,000 bytes the recall\n"
           " reads the staging file whole, from there on it streams it to the importer)\n");
    return 0;
}
