#pragma once
// A machine that sees the exported disks of fake data servers: each disk is a line of the generic
// device table of a fixture "/proc", a generic node "/dev/sg<n>" and a whole disk "/dev/sd<x>"
// (named in the fixture "/sys/block"), whose commands the pass-through seam hands to its server.
// Scripts on PATH stand for "modprobe", "sg_map26" and "iscsiadm" (the last records its argument
// vectors). Detection's process-wide state is forgotten before and after; channel-allocation
// retries are 1 ms apart.
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "StSocketFixture.h"
#include "base/KwNamedSyncStaticStorage.h"
#include "common/ChildRun.h"
#include "common/ChildWait.h"
#include "common/ForkSafety.h"
#include "fakes/FakeDataServer.h"
#include "scsi/UXScsi.h"
#include "scsi/st_disk.h"
#include "scsi/st_readcache.h"

namespace scsitest {

// Waits that only guard against a hang.
inline const auto kHangBound = std::chrono::seconds(120);

template <class Done>
inline bool WaitFor(Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + kHangBound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The exit code of the child process (child becomes -1 once reaped), or -1 when it did not exit
// by itself or had not ended by the case's deadline (it was then shown and killed, and the case
// failed).
inline int ExitCodeOf(pid_t& child)
{
    if (child <= 0)
        return -1;
    int status = 0;
    const bool ended = kwtest::ReapWithin(child, &status, "the storage host");
    child = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Forks a storage host whose whole life is host(ready), its result the exit code, and waits until
// it writes a byte to ready. Whether it said so by the case's deadline (past it the host is shown,
// killed and reaped, and the case fails); child is its pid (-1 when the fork failed or was
// refused, or the host was killed). The child runs the transport's code, so the fork is made only
// in a case run in a fresh process of its own while no other thread runs: fork before the
// calling process starts any transport thread.
template <class Host>
inline bool ForkStorageHost(pid_t& child, Host host)
{
    const std::string refused = kwtest::WhyNotForkNow();
    if (!refused.empty()) {
        ADD_FAILURE() << "the storage host is not forked: " << refused;
        child = -1;
        return false;
    }
    int ready[2];
    if (::pipe(ready) != 0)
        return false;
    child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        _exit(host(ready[1]));
    }
    ::close(ready[1]);
    pollfd listening = {ready[0], POLLIN, 0};
    char byte = 0;
    const long long left = std::max(0LL, kwtest::WaitDeadlineMs() - kwtest::SteadyMs());
    const int polled = child > 0 ? ::poll(&listening, 1, static_cast<int>(std::min(left, 3600 * 1000LL))) : -1;
    const bool said = polled == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (polled == 0) {
        const std::string description = kwtest::DescribeProcess(child);
        kwtest::KillProcessTree(child);
        ::waitpid(child, nullptr, 0);
        ADD_FAILURE() << kwtest::OverdueReport(child, "the storage host, asked to listen", description);
        child = -1;
    }
    return said;
}

class StDiskFixture : public StSocketFixture {
protected:
    void SetUp() override
    {
        StSocketFixture::SetUp();
        ForgetDisks();
        m_root = Dir("root");
        Dir("root/proc/scsi/sg");
        Dir("root/dev");
        Dir("root/sys/block");
        m_tmp = Dir("tmp");
        SetString("Base", "dORVANTATEMPDIR", m_tmp);
        SetString("Stowhand", "nTRNWChannelAllocationRetryInterval", "1");
        KwNamedSyncStaticStorage::resetForTest(m_tmp.c_str());
        UXScsiSeam::setRootForTesting(m_root);
        UXScsi::setInventoryForTesting({}, {});

        const std::string bin = Dir("bin");
        WriteText(bin + "/modprobe", "#!/bin/sh\nexit 0\n", true);
        WriteText(bin + "/sg_map26", "#!/bin/sh\nexit 1\n", true);
        WriteText(bin + "/iscsiadm",
                  "#!/bin/sh\necho \"$*\" >> '" + (m_dir / "iscsiadm.log") + "'\nexit 0\n", true);
        const char* path = getenv("PATH");
        m_path = path != nullptr ? path : "/usr/bin:/bin";
        setenv("PATH", (bin + ":" + m_path).c_str(), 1);
        WriteText(m_root + "/proc/scsi/sg/devices", "");
    }
    void TearDown() override
    {
        delete_disk_list();
        ForgetDisks();
        m_seam.reset();
        m_servers.clear();
        UXScsi::setInventoryForTesting({}, {});
        setenv("PATH", m_path.c_str(), 1);
        KwNamedSyncStaticStorage::resetForTest();
        StSocketFixture::TearDown();
    }
    static void ForgetDisks()
    {
        ModuleInfo.num_disks = 0;
        for (st_disk_t*& disk : ModuleInfo.disks)
            disk = nullptr;
        ModuleInfo.discovered_data_servers.clear();
        ModuleInfo.debug_level = 0;
        disk_init_done = false;
        DiskDetectionMaxRetries = -1;
        DiskDetectionRetryInterval = -1;
        ChannelAllocationMaxRetries = -1;
        ChannelAllocationRetryInterval = -1;
        disable_load_balancer = -1;
        fibre_sh_installed = -1;
        // Decided once per process from the storage host's presence: each test decides afresh.
        enable_readcache_optimization = -1;
    }

    // A data server process exporting as hostName over transport; disks are added with Export.
    kwtest::FakeDataServer& Server(const std::string& hostName, unsigned char transport = 0xF2)
    {
        const std::string socket = m_dir / ("ds" + std::to_string(m_servers.size()) + ".sock");
        m_servers.emplace_back(new kwtest::FakeDataServer(socket, hostName, transport));
        return *m_servers.back();
    }
    // One more disk of server; its native path ("/dev/sda", "/dev/sdb", ...). A disk without a
    // native node ("/dev/gone<n>", which the system names but nothing answers for) can be listed
    // by the inventory but not opened by that path.
    std::string Export(kwtest::FakeDataServer& server, bool nativeNode = true)
    {
        const int n = static_cast<int>(m_disks.size());
        const std::string generic = "/dev/sg" + std::to_string(n);
        const std::string name = nativeNode ? std::string("sd") + static_cast<char>('a' + n) : "gone" + std::to_string(n);
        m_table += std::to_string(n + 2) + "\t0\t" + std::to_string(n) + "\t0\t0\t1\t64\t1\t1\n";
        WriteText(m_root + "/proc/scsi/sg/devices", m_table);
        WriteText(m_root + generic, "");
        Dir("root/sys/block/" + name + "/device/generic");
        WriteText(m_root + "/sys/block/" + name + "/device/generic/dev", "21:" + std::to_string(n) + "\n");
        m_disks.push_back({server.path(), generic, nativeNode ? "/dev/" + name : ""});
        m_seam.reset();
        m_seam.reset(new kwtest::DataServerSeam(m_disks));
        return "/dev/" + name;
    }

    // The iSCSI administration commands run so far.
    std::vector<std::string> IscsiCalls()
    {
        std::vector<std::string> calls;
        std::istringstream lines(ReadText(m_dir / "iscsiadm.log"));
        for (std::string line; std::getline(lines, line);)
            calls.push_back(line);
        return calls;
    }
    // The commands all servers have seen.
    int Commands()
    {
        int count = 0;
        for (auto& server : m_servers)
            count += server->commands();
        return count;
    }
    static std::vector<st_disk_t*> Listed()
    {
        return std::vector<st_disk_t*>(ModuleInfo.disks, ModuleInfo.disks + ModuleInfo.num_disks);
    }

    std::string m_root;
    std::string m_tmp;
    std::string m_path;
    std::string m_table;
    std::vector<kwtest::ExportedDisk> m_disks;
    std::vector<std::unique_ptr<kwtest::FakeDataServer>> m_servers;
    std::unique_ptr<kwtest::DataServerSeam> m_seam;
};

}  // namespace scsitest
