// Messages between two sessions over the SCSI transport, measured in one run against the same
// sessions over a loopback TCP pair (the anchor), for bodies of 40 and 60,000 bytes. Over SCSI the
// client process talks to a fake data server process through an exported disk of a fixture
// machine, and a forked storage-host process answers through the fake socket driver. Each round
// trip is one message each way: the program prints messages per second and MB/s of both and the
// SCSI transport's ratio to the anchor (above 1.0: faster), all by wall-clock time.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/KwNamedSyncStaticStorage.h"
#include "common/BenchFolder.h"
#include "base/KWPI_Focus.h"
#include "config/KWPlatformInfo.h"
#include "fakes/FakeDataServer.h"
#include "fakes/FakeSockDriver.h"
#include "scsi/CSessionConnectionZelk.h"
#include "scsi/UXScsi.h"
#include "scsi/UXScsiSeam.h"
#include "scsi/st_socket.h"
#include "session/CSessionConnectionSocket.h"
#include "session/KwNetwork.h"
#include "xdrgen/DataMigrator.h"

namespace {

constexpr int kTimeout = 120;
const size_t kSizes[] = {40, 60000};

// A recall request whose encoded body has exactly size bytes (a multiple of 4, at least 16).
struct Request {
    std::string destination = "d";
    std::string text;
    DMRGenericRecallReq record{};

    explicit Request(size_t size) : text(size - 16, 'm')
    {
        record.appType = static_cast<int32_t>(size);
        record.dstFileName = &destination[0];
        record.metaData = &text[0];
    }
};

void Attached(CKwNetwork& session)
{
    session.m_state = CKwNetwork::ATTACHED;
    session.m_negotiatedVersion = CKwNetwork::kOwnProtocolVersion;
    session.m_negotiatedMaxData = CKwNetwork::kOwnMaxData;
    // Bodies travel as they are.
    session.m_compressionEnabled = false;
}

// Sends every request back until the connection ends.
void Echo(CKwNetwork* session)
{
    for (;;) {
        unsigned long type = DMR_GENERIC_RECALL_REQ;
        kwsDatabuf_v2 in;
        bool abort = false;
        if (session->ReceiveXDRMessage(&type, &in, nullptr, 0, kTimeout, abort).IsError())
            return;
        kwsDatabuf_v2 out;
        out.setExternalBuffer(in.getDataBuffer(), static_cast<uint32_t>(sizeof(DMRGenericRecallReq)));
        const bool sent = !session->SendXDRMessage(DMR_GENERIC_RECALL_REQ, &out, 0, kTimeout, abort).IsError();
        (void)session->FreeReceivedMessage(static_cast<uint32_t>(type), &in);
        if (!sent)
            return;
    }
}

void Put(const std::string& path, const std::string& text, bool executable = false)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
    if (executable)
        chmod(path.c_str(), 0755);
}

bool Set(const char* section, const char* name, const std::string& value)
{
    KWPlatformInfo info(0, 0);
    return info.setString(section, name, value.c_str(), 0);
}

// A machine that sees one exported disk of a data server: the instance's settings, a fixture
// "/proc", "/sys" and "/dev", and the system tools discovery runs.
bool PrepareMachine(const std::string& folder)
{
    KWPI_Focus::setFocus("Instance001");
    const std::string root = folder + "/root";
    const std::string tmp = folder + "/tmp";
    std::filesystem::create_directories(tmp);
    Put(root + "/proc/scsi/sg/devices", "2\t0\t0\t0\t0\t1\t64\t1\t1\n");
    Put(root + "/proc/modules", "socket 16384 0 - Live 0x0\n");
    Put(root + "/dev/sg0", "");
    Put(root + "/sys/block/sda/device/generic/dev", "21:0\n");
    const std::string bin = folder + "/bin";
    Put(bin + "/modprobe", "#!/bin/sh\nexit 0\n", true);
    Put(bin + "/sg_map26", "#!/bin/sh\nexit 1\n", true);
    Put(bin + "/iscsiadm", "#!/bin/sh\nexit 0\n", true);
    const char* path = getenv("PATH");
    setenv("PATH", (bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
    UXScsiSeam::setRootForTesting(root);
    UXScsi::setInventoryForTesting({}, {});
    KwNamedSyncStaticStorage::resetForTest(tmp.c_str());
    return Set("Base", "dBASEHOME", folder) && Set("Base", "dORVANTATEMPDIR", tmp) &&
           Set("Stowhand", "nTRNWChannelAllocationRetryInterval", "1") &&
           Set("Installer/Subsystems/1002", "nINSTALL", "1");
}

// The storage host: one accepted connection on service socket 1, echoed until it ends.
int StorageHost(const std::string& dataServer, int ready)
{
    if (!Set("Installer/Subsystems/1304", "nINSTALL", "1"))
        return 10;
    fibre_sh_installed = -1;
    CSessionConnectionZelk::ResetForTesting();
    kwtest::FakeSockDriver driver(dataServer);
    CKwNetwork listener;
    CSessionPort port(1, 0);
    port.type = CSessionPort::SESS_ZELK;
    if (listener.Listen("kwbench", port, 0).IsError() || write(ready, "r", 1) != 1)
        return 11;
    CKwNetwork served;
    bool timedOut = false;
    if (listener.Accept(&served, kTimeout, timedOut).IsError())
        return 12;
    Attached(served);
    Echo(&served);
    return 0;
}

void RoundTrips(benchmark::State& state, CKwNetwork* client, size_t size)
{
    if (client == nullptr) {
        state.SkipWithError("no connection");
        return;
    }
    Request request(size);
    for (auto _ : state) {
        kwsDatabuf_v2 out;
        out.setExternalBuffer(reinterpret_cast<char*>(&request.record), sizeof request.record);
        bool abort = false;
        CJyError error = client->SendXDRMessage(DMR_GENERIC_RECALL_REQ, &out, 0, kTimeout, abort);
        unsigned long type = DMR_GENERIC_RECALL_REQ;
        kwsDatabuf_v2 in;
        if (!error.IsError())
            error = client->ReceiveXDRMessage(&type, &in, nullptr, 0, kTimeout, abort);
        if (error.IsError()) {
            state.SkipWithError(error.AsString().c_str());
            break;
        }
        (void)client->FreeReceivedMessage(static_cast<uint32_t>(type), &in);
    }
    state.SetItemsProcessed(state.iterations() * 2);
    state.SetBytesProcessed(state.iterations() * 2 * static_cast<int64_t>(size));
}

// Keeps the median messages and bytes per second of each benchmark for the closing table.
class TableReporter : public benchmark::ConsoleReporter {
public:
    struct Rates {
        double messages = 0;
        double bytes = 0;
    };
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median")
                continue;
            Rates& rates = m_rates[run.run_name.function_name];
            auto items = run.counters.find("items_per_second");
            auto bytes = run.counters.find("bytes_per_second");
            rates.messages = items != run.counters.end() ? items->second.value : 0;
            rates.bytes = bytes != run.counters.end() ? bytes->second.value : 0;
        }
    }
    // One line: both rates of candidate and anchor and the ratio of their message rates; nothing
    // when either did not run.
    void PrintRatio(const std::string& candidate, const std::string& anchor) const
    {
        auto c = m_rates.find(candidate);
        auto a = m_rates.find(anchor);
        if (c == m_rates.end() || a == m_rates.end() || a->second.messages <= 0)
            return;
        std::printf("%-36s %10.0f msg/s %9.2f MB/s   %-28s %10.0f msg/s %9.2f MB/s   ratio %.3f\n",
                    candidate.c_str(), c->second.messages, c->second.bytes / 1e6, anchor.c_str(), a->second.messages,
                    a->second.bytes / 1e6, c->second.messages / a->second.messages);
    }

private:
    std::map<std::string, Rates> m_rates;
};

std::string Name(const char* transport, size_t size)
{
    return std::string(transport) + " " + std::to_string(size) + " B";
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string folder = bench::PrepareFolder("bench_scsi_session", KWCL_LIBRARY);
    if (folder.empty() || !PrepareMachine(folder)) {
        std::fprintf(stderr, "bench_scsi_session: no working folder\n");
        return 1;
    }
    kwtest::FakeDataServer server(folder + "/ds.sock");
    kwtest::DataServerSeam seam({{server.path(), "/dev/sg0", "/dev/sda"}});
    // The client decides it is no storage host before the storage host enters its package.
    (void)st_socket::is_fibre_sh_installed();

    int ready[2];
    if (pipe(ready) != 0)
        return 1;
    // Forked before this process starts any transport thread.
    const pid_t host = fork();
    if (host == 0) {
        close(ready[0]);
        _exit(StorageHost(server.path(), ready[1]));
    }
    close(ready[1]);
    char byte = 0;
    const bool listening = host > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);

    std::unique_ptr<CKwNetwork> scsiClient;
    if (listening) {
        CSessionConnectionZelk* zelk = new CSessionConnectionZelk();
        CSessionPort port(1, 0);
        port.type = CSessionPort::SESS_ZELK;
        CJyError error = zelk->GetConnection("dataserver", port, "bench", kTimeout, false);
        scsiClient.reset(new CKwNetwork(zelk));
        if (error.IsError()) {
            std::fprintf(stderr, "bench_scsi_session: no SCSI connection: %s\n", error.AsString().c_str());
            scsiClient.reset();
        } else {
            Attached(*scsiClient);
        }
    }

    CJySocket a;
    CJySocket b;
    std::unique_ptr<CKwNetwork> tcpClient;
    std::unique_ptr<CKwNetwork> tcpServer;
    std::thread replier;
    if (!CJySocket::CreateSocketPair(&a, &b).IsError()) {
        tcpClient.reset(new CKwNetwork(new CSessionConnectionSocket(a)));
        tcpServer.reset(new CKwNetwork(new CSessionConnectionSocket(b)));
        Attached(*tcpClient);
        Attached(*tcpServer);
        replier = std::thread(Echo, tcpServer.get());
    }

    for (size_t size : kSizes) {
        benchmark::RegisterBenchmark(Name("SCSI transport over the fakes", size).c_str(), RoundTrips, scsiClient.get(),
                                     size)
            ->Repetitions(3)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(Name("loopback TCP (anchor)", size).c_str(), RoundTrips, tcpClient.get(), size)
            ->Repetitions(3)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n");
    for (size_t size : kSizes)
        reporter.PrintRatio(Name("SCSI transport over the fakes", size), Name("loopback TCP (anchor)", size));

    // The client ends first; the repliers' next receives fail and they return.
    if (scsiClient)
        scsiClient->m_state = CKwNetwork::CLOSED;
    scsiClient.reset();
    if (tcpClient)
        tcpClient->m_state = CKwNetwork::CLOSED;
    tcpClient.reset();
    if (replier.joinable())
        replier.join();
    tcpServer.reset();
    if (host > 0) {
        kill(host, SIGKILL);
        waitpid(host, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
