#pragma once
// The storage host's socket driver for tests, installed in the calling process behind the seam:
// the nodes "/dev/sock<n>" (under any file-system root) open as shared memory that a fake data
// server hands over its UNIX socket, so that the server's view of a node's queues is the
// process's own. A client writing at a bridged channel of that server finds its message in the
// kernel-to-user queue of node 16 + 2c; what the process queues in node 17 + 2c shows in the
// server's data map and is read at the channel's LBA.
//
// Calls answered: 2, 4, 5 (waiting up to 120 s for a connection), 6, 7, 9, 10, 11, 12, 13, 14,
// 19 and 20; any other on a node fails with EINVAL. The list of sockets with data (11) names the
// kernel-to-user nodes of bridged channels whose queue holds bytes, their count in the header's
// first reserved word. Every other path and descriptor goes to the
// seam that was in force before. One driver at a time.
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "scsi/UXScsiSeam.h"
#include "scsi/st_sock_driver.h"

namespace kwtest {

class FakeSockDriver {
public:
    explicit FakeSockDriver(const std::string& dataServerSocket);
    // Restores the seam that was in force and closes the nodes still open.
    ~FakeSockDriver();
    FakeSockDriver(const FakeSockDriver&) = delete;
    FakeSockDriver& operator=(const FakeSockDriver&) = delete;

    // The next count calls of request fail: the call returns result with errno error.
    void failCall(unsigned long request, int result, int error = EIO, int count = 1);
    // The next mapping at offset fails with ENOMEM.
    void failMapping(long offset);
    // Opening node n fails with ENOENT while set.
    void refuseNode(int n, bool on = true);
    // The requests made of the nodes so far, in order.
    std::vector<unsigned long> calls();
    // The monitoring calls received: (request, service, socket).
    std::vector<std::vector<int>> monitoring();
    // The details record of node n as the driver keeps it (null when the node was never opened):
    // tests set its state bits.
    cqueue* details(int n);
    // How many descriptors of nodes are open.
    int openNodes();

private:
    struct Node {
        int number = -1;
        // The driver's own view of the node's details page, mapped at open.
        unsigned char* detailsPage = nullptr;
    };

    static int Open(const char* path, int flags);
    static int Close(int fd);
    static int Ioctl(int fd, unsigned long request, void* argument);
    static void* Mmap(size_t length, int protection, int fd, off_t offset);
    static int Munmap(void* address, size_t length);

    int call(const Node& node, int fd, unsigned long request, void* argument);
    bool injected(unsigned long request, int& result);
    std::vector<unsigned char> ask(uint32_t kind, int32_t a, int32_t b, const std::string& text, int* error,
                                   int* descriptor = nullptr);

    static FakeSockDriver* s_active;

    std::string socketPath;
    // The seam in force before (put back at the end) and a copy of its calls.
    const UXScsiSeam* installedBefore = nullptr;
    UXScsiSeam previous;
    UXScsiSeam table;
    std::mutex lock;
    std::map<int, Node> nodes;
    // Each opened node keeps its details page mapped (by number), shared by its descriptors.
    std::map<int, unsigned char*> pages;
    std::map<unsigned long, std::vector<std::pair<int, int>>> failures;
    std::vector<long> failedMappings;
    std::map<int, bool> refused;
    std::vector<unsigned long> requests;
    std::vector<std::vector<int>> monitored;
};

}  // namespace kwtest
