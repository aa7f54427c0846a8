// Whole recalls through RecallNoteActual against the RecallService peer on loopback (attach with
// TLS, request, reply, import of the staging file into the Notes stand-in, clean-up):
//   - repeated recalls of a small document: recalls per second, median and 99th percentile, taking
//     turns with the anchor: the same work with plain calls (PlainRecall.h), and their ratio;
//   - one recall each of staging files of 1 MB, 39,999,999 bytes (the largest read whole) and
//     40,000,000 bytes (the smallest streamed), each in a process of its own so that its peak RSS
//     is its own, beside the anchor: a plain read of a file of the same size into memory, with
//     its time and the peak RSS of a process that does only that, and the recall's ratio to it
//     in time and in peak RSS (above 1.0: the recall takes more);
//   - recalls per second with 1, 4 and 8 host threads at once, each thread recalling documents
//     of its own, beside the single-thread figure (the anchor), against a peer that serves every
//     recall at once;
//   - a long run of recalls in a row in a process of its own, with the data mover in a process of
//     its own too, so that the figures are the recall's: open descriptors, threads and resident
//     memory after the first 50 recalls and at the end, and their peaks over the run.
// Usage: bench_recall_e2e [--count N] [--long N]    (default 100 small recalls, a long run of
//                                                   1,000)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "PlainRecall.h"
#include "common/BenchFolder.h"
#include "common/RecallWorld.h"
#include "base/KWPI_Focus.h"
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

// How many files of after are new or differ from before.
size_t Rewritten(const recallworld::FileStamps& before, const recallworld::FileStamps& after)
{
    size_t count = 0;
    for (const auto& file : after) {
        const auto found = before.find(file.first);
        if (found == before.end() || found->second != file.second)
            ++count;
    }
    return count;
}

// A stubbed document of its own (group and index make its universal id and its source path);
// the echoing peer writes back a document under that id, which the import replaces.
NOTEHANDLE MakeDocument(DBHANDLE database, unsigned group, unsigned index)
{
    ORIGINATORID originator{};
    originator.File.Innards[0] = 1000000000u + group;
    originator.File.Innards[1] = 2000000000u + index;
    originator.Note.Innards[0] = 3000000000u;
    originator.Note.Innards[1] = 4000000000u + group * 1000 + index;
    char unid[33];
    snprintf(unid, sizeof unid, "%08X%08X%08X%08X", originator.File.Innards[0], originator.File.Innards[1],
             originator.Note.Innards[0], originator.Note.Innards[1]);
    const NOTEHANDLE note = notes_test_create_note(database, &originator);
    const std::string stub = "a?b?c?" + std::to_string(group * 1000 + index) + "?e?f?g?" + unid + "?i?j?k?l";
    if (note != 0)
        notes_test_set_text_item(note, "StubData", stub.c_str());
    return note;
}

// The world and a peer that fills staging files of size bytes (0: the small document).
struct World {
    std::string root;
    DBHANDLE database = 0;
    NOTEHANDLE note = 0;
    std::unique_ptr<recallpeer::RecallServicePeer> peer;

    // With echo, the peer writes each request's own document and serves every recall at once;
    // with process, it does so in a process of its own.
    bool Make(uint64_t size, bool echo = false, bool process = false)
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
        // A machine whose certificates were installed a while ago: a store stamp of the last
        // three seconds keeps every process re-reading the store on each connection (the stamp
        // may still move within its second), which a fresh world would otherwise measure.
        struct utimbuf installed;
        installed.actime = installed.modtime = time(nullptr) - 3600;
        if (utime((root + "/config/certificates/timestamp").c_str(), &installed) != 0) {
            fprintf(stderr, "bench_recall_e2e: cannot date the certificate store\n");
            return false;
        }
        recallpeer::Options options;
        options.stagingSize = size;
        options.echo = echo;
        options.concurrent = echo;
        peer.reset(new recallpeer::RecallServicePeer(options));
        CJyError failure = process ? peer->StartProcess() : peer->Start();
        if (failure.IsError()) {
            fprintf(stderr, "bench_recall_e2e: %s\n", failure.AsString().c_str());
            return false;
        }
        return true;
    }
    int Recall(NOTEHANDLE which = 0)
    {
        return RecallNoteActual(database, which != 0 ? which : note, 42, Quiet, recallworld::kInstance, "bench",
                                nullptr);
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

// recalls in a row of eight documents in turn, with the peer in a process of its own: prints
// descriptors, threads and RSS (KiB) after the first 50 and at the end, the peak descriptors and
// RSS over the run, and the number of recalls that did not succeed.
int LongRun(unsigned recalls)
{
    World world;
    if (!world.Make(0, true, true))
        return 1;
    std::vector<NOTEHANDLE> notes;
    for (unsigned i = 0; i < 8; ++i)
        notes.push_back(MakeDocument(world.database, 50, i));
    size_t peakDescriptors = 0;
    long peakRss = 0;
    size_t settledDescriptors = 0;
    long settledThreads = 0;
    long settledRss = 0;
    unsigned failed = 0;
    for (unsigned n = 1; n <= recalls; ++n) {
        if (world.Recall(notes[n % notes.size()]) != 1)
            ++failed;
        peakDescriptors = std::max(peakDescriptors, recallworld::OpenDescriptors());
        peakRss = std::max(peakRss, recallworld::ProcessStatus("VmRSS"));
        if (n == 50) {
            settledDescriptors = recallworld::OpenDescriptors();
            settledThreads = recallworld::ProcessStatus("Threads");
            settledRss = recallworld::ProcessStatus("VmRSS");
        }
    }
    printf("%zu %ld %ld %zu %ld %ld %zu %ld %u\n", settledDescriptors, settledThreads, settledRss,
           recallworld::OpenDescriptors(), recallworld::ProcessStatus("Threads"), recallworld::ProcessStatus("VmRSS"),
           peakDescriptors, peakRss, failed);
    return failed == 0 ? 0 : 1;
}

// Recalls per second with threads host threads, each recalling documents of its own in turn;
// total recalls in all. 0 when a recall failed.
double RecallsPerSecond(World& world, unsigned threads, unsigned total)
{
    std::vector<std::vector<NOTEHANDLE>> notes(threads);
    for (unsigned t = 0; t < threads; ++t) {
        for (unsigned i = 0; i < 4; ++i)
            notes[t].push_back(MakeDocument(world.database, threads * 10 + t, i));
    }
    std::atomic<unsigned> failed{0};
    const unsigned each = std::max(1u, total / threads);
    const Clock::time_point begin = Clock::now();
    std::vector<std::thread> running;
    for (unsigned t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            for (unsigned n = 0; n < each; ++n) {
                if (world.Recall(notes[t][n % notes[t].size()]) != 1)
                    ++failed;
            }
        });
    }
    for (std::thread& thread : running)
        thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return failed == 0 ? each * threads / seconds : 0;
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
    if (argc == 3 && strcmp(argv[1], "--long-run") == 0)
        return LongRun(static_cast<unsigned>(atoi(argv[2])));
    int count = 100;
    int longRun = 1000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--count") == 0)
            count = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--long") == 0)
            longRun = atoi(argv[i + 1]);
        else
            count = 0;
    }
    if (count < 1 || longRun < 50 || argc % 2 == 0) {
        fprintf(stderr, "usage: bench_recall_e2e [--count N] [--long N]\n");
        return 2;
    }

    // The long run first, in a process of its own, with its peer forked before any thread.
    long longFigures[9] = {};
    {
        const std::string command = std::string("'") + argv[0] + "' --long-run " + std::to_string(longRun);
        FILE* child = popen(command.c_str(), "r");
        char line[512] = {};
        const bool read = child != nullptr && fgets(line, sizeof line, child) != nullptr;
        if (child != nullptr)
            pclose(child);
        if (!read || sscanf(line, "%ld %ld %ld %ld %ld %ld %ld %ld %ld", &longFigures[0], &longFigures[1],
                            &longFigures[2], &longFigures[3], &longFigures[4], &longFigures[5], &longFigures[6],
                            &longFigures[7], &longFigures[8]) != 9) {
            fprintf(stderr, "bench_recall_e2e: the long run failed\n");
            return 1;
        }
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
    plainrecall::Anchor anchor(world.root + "/config/certificates/G/5", world.root + "/staging",
                               recallpeer::Options().dxl);
    if (!anchor.ready()) {
        fprintf(stderr, "bench_recall_e2e: the plain-call anchor cannot listen\n");
        return 1;
    }
    // The first recall of the process may make what the instance lacks; the rest change nothing.
    if (world.Recall() != 1) {
        fprintf(stderr, "bench_recall_e2e: the first recall failed\n");
        return 1;
    }
    const auto registryBefore = recallworld::RegistryStamps(world.root + "/reg");
    // Recalls and anchor rounds take turns, so that both see the same load of the machine.
    std::vector<double> latencies;
    std::vector<double> anchorLatencies;
    double total = 0;
    for (int i = 0; i < count; ++i) {
        Clock::time_point start = Clock::now();
        const int result = world.Recall();
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        total += latencies.back() / 1000;
        if (result != 1) {
            fprintf(stderr, "bench_recall_e2e: recall %d returned %d\n", i, result);
            return 1;
        }
        start = Clock::now();
        if (!anchor.Recall(static_cast<unsigned>(i))) {
            fprintf(stderr, "bench_recall_e2e: anchor round %d failed\n", i);
            return 1;
        }
        anchorLatencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }

    const size_t registryRewritten = Rewritten(registryBefore, recallworld::RegistryStamps(world.root + "/reg"));

    // Many host threads at once, against a peer that serves them all at once.
    world.peer.reset();
    recallpeer::Options echoing;
    echoing.echo = true;
    echoing.concurrent = true;
    world.peer.reset(new recallpeer::RecallServicePeer(echoing));
    CJyError failure = world.peer->Start();
    if (failure.IsError()) {
        fprintf(stderr, "bench_recall_e2e: %s\n", failure.AsString().c_str());
        return 1;
    }
    const unsigned threadCounts[] = {1, 4, 8};
    double rates[3] = {};
    for (int i = 0; i < 3; ++i) {
        rates[i] = RecallsPerSecond(world, threadCounts[i], static_cast<unsigned>(count) * threadCounts[i]);
        if (rates[i] == 0) {
            fprintf(stderr, "bench_recall_e2e: a recall with %u threads failed\n", threadCounts[i]);
            return 1;
        }
    }

    printf("Small document, %d recalls: %.1f recalls/s, median %.3f ms, p99 %.3f ms\n", count, count / total,
           Percentile(latencies, 0.5), Percentile(latencies, 0.99));
    printf("Plain-call anchor (TLS 1.2 to a server on loopback, the same request and reply bytes, the staging\n"
           " file written and read back): median %.3f ms, p99 %.3f ms; recall / anchor: median %.2fx\n",
           Percentile(anchorLatencies, 0.5), Percentile(anchorLatencies, 0.99),
           Percentile(latencies, 0.5) / Percentile(anchorLatencies, 0.5));
    printf("Registry files rewritten during the %d recalls (which changed no setting): %zu\n", count,
           registryRewritten);
    printf("\n%-12s %-8s %12s %14s | %14s %14s | %12s %12s\n", "staging", "result", "recall s", "peak RSS KiB",
           "plain read s", "peak RSS KiB", "time ratio", "RSS ratio");
    for (const Row& row : rows)
        printf("%-12llu %-8d %12.4f %14ld | %14.4f %14ld | %12.2f %12.2f\n", static_cast<unsigned long long>(row.size),
               row.result, row.seconds, row.rss, row.readSeconds, row.readRss,
               row.readSeconds > 0 ? row.seconds / row.readSeconds : 0,
               row.readRss > 0 ? static_cast<double>(row.rss) / static_cast<double>(row.readRss) : 0);
    printf("(the anchor reads the same number of bytes whole into memory; the ratios are recall / plain read,\n"
           " above 1.0 the recall takes more; below 40,000,000 bytes the recall reads the staging file whole,\n"
           " from there on it streams it to the importer)\n");

    printf("\n%-8s %14s %18s\n", "threads", "recalls/s", "x single thread");
    for (int i = 0; i < 3; ++i)
        printf("%-8u %14.1f %18.2f\n", threadCounts[i], rates[i], rates[i] / rates[0]);
    printf("(each thread recalls documents of its own, %d recalls per thread; the peer serves every recall at\n"
           " once; the single-thread row is the anchor)\n",
           count);

    printf("\nLong run of %d recalls in one process (the peer in a process of its own):\n", longRun);
    printf("  after 50:      %ld descriptors, %ld threads, RSS %ld KiB\n", longFigures[0], longFigures[1],
           longFigures[2]);
    printf("  after %-6d   %ld descriptors, %ld threads, RSS %ld KiB\n", longRun, longFigures[3], longFigures[4],
           longFigures[5]);
    printf("  peak:          %ld descriptors, RSS %ld KiB; %ld recalls failed\n", longFigures[6], longFigures[7],
           longFigures[8]);
    return 0;
}
