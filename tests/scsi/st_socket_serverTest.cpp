// The socket on the storage host over the fake socket driver: attaching nodes, services, the
// checks of a connection, data waiting, the list of sockets with data and monitoring, and the
// fatal paths of a broken contract or driver.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <thread>

#include "StDebugFixture.h"
#include "StServerFixture.h"
#include "scsi/st_readcache.h"

namespace scsitest {
namespace st_socket_server_test {

// Returns the exception's message, or an empty string when it is null.
std::string Message(const KwException& e) { return e.message != nullptr ? e.message : ""; }

// Runs call and returns the message of a KwException it throws, or the text "no exception", so
// each test compares a single string.
template <class Call>
std::string Thrown(Call call)
{
    try {
        call();
    } catch (KwException& e) {
        return Message(e);
    }
    return "no exception";
}

class StServerTest : public StServerFixture {};

TEST_F(StServerTest, ListenAttachesTheServiceSocketWithoutMapping)
{
    std::unique_ptr<st_socket> socket = ServerSocket();
    // Listening on service 15 attaches the service socket but maps neither a kernel-to-user queue
    // nor a read cache.
    ASSERT_EQ(socket->listen(15), 0);
    EXPECT_EQ(socket->get_sock_num(), 15);
    EXPECT_GT(socket->get_sock_descriptor(), 0);
    EXPECT_TRUE(socket->get_state() & st_socket::ST_LISTENING);
    EXPECT_EQ(socket->ktou_queue, nullptr);
    EXPECT_EQ(socket->readcache, nullptr);
}

TEST_F(StServerTest, ServiceSocketOneRecordsANegativeChannel)
{
    std::unique_ptr<st_socket> socket = ServerSocket();
    ASSERT_EQ(socket->listen(1), 0);
    unsigned channel = 0;
    socket->get_channel(channel);
    // The channel is kept unsigned, so -7 reads back as an int and the channel file holds 2^32 - 7
    // = 4294967289.
    EXPECT_EQ(static_cast<int>(channel), -7);
    EXPECT_EQ(socket->lba_num, 4089u);
    EXPECT_EQ(ReadText(socket->get_info_dir() + "/channel"), "4294967289");
    EXPECT_EQ(ReadText(socket->get_info_dir() + "/lba"), "4089");
    EXPECT_EQ(ReadText(socket->get_info_dir() + "/k2usock"), "1");
}

TEST_F(StServerTest, DataPairIsMappedWithItsReadCache)
{
    std::unique_ptr<st_socket> socket = ServerSocket();
    // Attaching both nodes of a data pair sets both bits of the mask 0x18.
    ASSERT_EQ(socket->set_ktou_sock(18), 0);
    ASSERT_EQ(socket->set_utok_sock(19), 0);
    EXPECT_EQ(socket->get_state() & 0x18u, 0x18u);
    // Node 18 gives Channel1, as node 20 gives Channel2 below and node 16 gives Channel0 in the
    // death test.
    EXPECT_EQ(socket->uuid, "Channel1");
    EXPECT_EQ(socket->lba_num, 4097u);
    EXPECT_EQ(ReadText(socket->get_info_dir() + "/u2ksock"), "19");
    // The kernel-to-user side creates the read cache, named by the same uuid.
    ASSERT_NE(socket->readcache, nullptr);
    EXPECT_EQ(socket->readcache->get_uuid(), "Channel1");
    // The details are the driver's: an empty queue over this process's own mapping.
    const cqueue* details = static_cast<const cqueue*>(socket->ktou_details);
    // The queue starts at this process's mapped address and spans SOCK_QUEUE_SIZE bytes; front
    // equal to rear means it is empty.
    EXPECT_EQ(details->start, reinterpret_cast<uintptr_t>(socket->ktou_queue));
    EXPECT_EQ(details->end - details->start, SOCK_QUEUE_SIZE);
    EXPECT_EQ(details->front, details->rear);
    int number = 0, descriptor = 0;
    socket->get_utok_sock(number, descriptor);
    EXPECT_EQ(number, 19);
    EXPECT_EQ(descriptor, socket->utok_fd);
}

TEST_F(StServerTest, AttachingAgainKeepsOrReplacesTheNode)
{
    std::unique_ptr<st_socket> socket = ServerSocket();
    ASSERT_EQ(socket->set_ktou_sock(16), 0);
    void* queue = socket->ktou_queue;
    st_readcache* cache = socket->readcache;
    const int fd = socket->ktou_fd;
    const int open = m_driver->openNodes();

    // Attaching the same number again reopens and remaps nothing.
    EXPECT_EQ(socket->set_ktou_sock(16), 0);
    EXPECT_EQ(socket->ktou_queue, queue);
    EXPECT_EQ(socket->readcache, cache);
    EXPECT_EQ(socket->ktou_fd, fd);
    EXPECT_EQ(m_driver->openNodes(), open);

    // Another number: the old node is closed first, so no more nodes are open than before.
    EXPECT_EQ(socket->set_ktou_sock(20), 0);
    EXPECT_EQ(m_driver->openNodes(), open);
    EXPECT_EQ(socket->get_sock_num(), 20);
    EXPECT_EQ(socket->uuid, "Channel2");
}

TEST_F(StServerTest, NodeThatCannotBeOpenedLeavesTheSideEmpty)
{
    std::unique_ptr<st_socket> socket = ServerSocket();
    m_driver->refuseNode(22);
    m_driver->refuseNode(23);
    // A refused node makes the call return -1 and leaves both the number and the descriptor at -1.
    EXPECT_EQ(socket->set_ktou_sock(22), -1);
    EXPECT_EQ(socket->set_utok_sock(23), -1);
    EXPECT_EQ(socket->ktou_sock, -1);
    EXPECT_EQ(socket->ktou_fd, -1);
    EXPECT_EQ(socket->utok_sock, -1);
    // The two log lines differ by a space after "Socket", and each is matched as written.
    EXPECT_TRUE(Logged("Socket [" + std::to_string(socket->get_sequence_number()) + "] Failed to open [/dev/sock22]"));
    EXPECT_TRUE(Logged("Socket[" + std::to_string(socket->get_sequence_number()) + "] Failed to open [/dev/sock23]"));
}

TEST_F(StServerTest, ServicesAreRegisteredListedLookedUpAndRemoved)
{
    std::unique_ptr<st_socket> socket = ServerSocket();
    EXPECT_EQ(socket->register_service(3, "alpha"), 0);
    EXPECT_EQ(socket->register_service(5, "beta"), 0);
    std::list<service_request> services;
    ASSERT_EQ(socket->list_registered_services(services), 0);
    ASSERT_EQ(services.size(), 2u);
    // The first listed entry is alpha, the first one registered.
    EXPECT_EQ(services.front().number, 3);
    EXPECT_STREQ(services.front().name, "alpha");
    EXPECT_EQ(socket->get_service_number("beta"), 5);
    // Exact names only.
    EXPECT_EQ(socket->get_service_number("bet"), -2);
    EXPECT_EQ(socket->get_service_number("gamma"), -2);

    // After removal, alpha is not found and one service is left.
    EXPECT_EQ(socket->unregister_service("alpha"), 0);
    EXPECT_EQ(socket->get_service_number("alpha"), -2);
    ASSERT_EQ(socket->list_registered_services(services), 0);
    EXPECT_EQ(services.size(), 1u);
}

TEST_F(StServerTest, FailedTableCallIsReturnedAsItIs)
{
    std::unique_ptr<st_socket> socket = ServerSocket();
    socket->register_service(3, "alpha");
    // The listing call fails with -5, which both the lookup and the listing return as it is.
    m_driver->failCall(SOCKET_IOC_LIST_SERVICES, -5, EIO, 2);
    EXPECT_EQ(socket->get_service_number("alpha"), -5);
    std::list<service_request> services = {service_request{}};
    EXPECT_EQ(socket->list_registered_services(services), -5);
    // The list passed in with one entry comes back empty even on failure.
    EXPECT_TRUE(services.empty());
}

TEST_F(StServerTest, ControlNodeIsReopenedOnDemand)
{
    std::unique_ptr<st_socket> socket = ServerSocket();
    // With the control node closed, the lookup opens it again before asking.
    UXScsiSeam::current().close(socket->control_fd);
    socket->control_fd = -1;
    EXPECT_EQ(socket->get_service_number("none"), -2);
    EXPECT_GT(socket->control_fd, 0);
}

TEST_F(StServerTest, AcceptNeedsAListeningSocketAndAnAnswer)
{
    std::unique_ptr<st_socket> socket = ServerSocket();
    int number = 0;
    // Accept before listen is refused as an invalid service number.
    EXPECT_EQ(Thrown([&] { socket->accept(number); }), "SAN Data Server: Invalid Service Number ");
    EXPECT_TRUE(Logged("is not a valid service number"));
    ASSERT_EQ(socket->listen(1), 0);
    // After listen, a failed waiting-socket call throws and logs the service number.
    m_driver->failCall(SOCKET_IOC_GET_WAITING_SOCK, -1);
    EXPECT_EQ(Thrown([&] { socket->accept(number); }), "SAN Data Server: ioctl to get waiting sock failed ");
    EXPECT_TRUE(Logged("ioctl to get waiting sock failed for service [1]"));
}

TEST_F(StServerTest, ClientSocketRefusesServerCalls)
{
    std::unique_ptr<st_socket> client(new st_socket(1));
    int number = 0, descriptor = 0;
    EXPECT_EQ(Thrown([&] { client->get_ktou_sock(number, descriptor); }),
              "SAN Data Server: Socket Not Initialized in server mode");
    EXPECT_EQ(Thrown([&] { client->get_utok_sock(number, descriptor); }),
              "SAN Data Server: Socket Not Initialized in server mode");
    // On a client both calls return 0.
    EXPECT_EQ(client->sock_clear(), 0);
    EXPECT_EQ(client->sock_disconnect(), 0);
    EXPECT_EQ(client->is_connected(), 0);
    // is_valid throws until ST_CONNECTED is set.
    EXPECT_EQ(Thrown([&] { client->is_valid(); }), "SAN Data Server:  Socket is not open");
    client->state |= st_socket::ST_CONNECTED;
    EXPECT_EQ(client->is_valid(), 0);
    client->state &= ~st_socket::ST_CONNECTED;
    std::string name = "unchanged";
    // Fails with -1 and leaves the name untouched.
    EXPECT_EQ(client->get_peer_hname(name), -1);
    EXPECT_EQ(name, "unchanged");
}

TEST_F(StServerTest, BrokenQueueOrMissingNodeIsNotConnected)
{
    std::unique_ptr<st_socket> socket = ServerSocket();
    // Returns -25 before any node is attached.
    EXPECT_EQ(socket->is_connected(), -25);
    ASSERT_EQ(socket->set_ktou_sock(16), 0);
    ASSERT_EQ(socket->set_utok_sock(17), 0);
    EXPECT_EQ(socket->is_connected(), 0);
    for (int node : {16, 17}) {
        // Either queue marked CQUEUE_BROKEN is enough to fail; the state is restored after each
        // node.
        m_driver->details(node)->state = CQUEUE_BROKEN;
        EXPECT_EQ(socket->is_connected(), -25) << node;
        m_driver->details(node)->state = 0;
    }
    EXPECT_TRUE(Logged("kernel-to-user socket is broken"));
    EXPECT_TRUE(Logged("user-to_kernel socket is broken"));
}

TEST_F(StServerTest, DisconnectClosesBothNodesAndLeavesTheSocketNotReady)
{
    std::unique_ptr<st_socket> socket = ServerSocket();
    ASSERT_EQ(socket->set_ktou_sock(16), 0);
    ASSERT_EQ(socket->set_utok_sock(17), 0);
    socket->state |= st_socket::ST_CONNECTED;
    EXPECT_EQ(socket->is_valid(), 0);
    const int open = m_driver->openNodes();
    // Disconnect closes both nodes, so two fewer are open, and both descriptors go to -1.
    EXPECT_EQ(socket->sock_disconnect(), 0);
    EXPECT_EQ(m_driver->openNodes(), open - 2);
    EXPECT_EQ(socket->ktou_fd, -1);
    EXPECT_EQ(socket->utok_sock, -1);
    EXPECT_FALSE(socket->get_state() & st_socket::ST_CONNECTED);
    // The mappings stay until the socket goes.
    EXPECT_NE(socket->ktou_queue, nullptr);
    // With ST_UTOK_OPEN still set and its node closed, the user-to-kernel side is reported; once
    // the bit is cleared, the check goes on to the kernel-to-user side.
    EXPECT_EQ(Thrown([&] { socket->is_valid(); }), "SAN Data Server: user-to-kernel socket is not ready");
    socket->state &= ~st_socket::ST_UTOK_OPEN;
    EXPECT_EQ(Thrown([&] { socket->is_valid(); }), "SAN Data Server: kernel-to-user socket is not ready");
}

// The LUN status thread marks the far end gone while the socket's own thread changes the state
// word: neither change may undo the other, or the disconnect is missed and the session waits out
// its time-out.
TEST_F(StServerTest, ARemoteEndMarkedGoneDuringADisconnectStaysMarked)
{
    std::unique_ptr<st_socket> socket = ServerSocket();
    ASSERT_EQ(socket->set_ktou_sock(16), 0);
    ASSERT_EQ(socket->set_utok_sock(17), 0);
    socket->state |= st_socket::ST_CONNECTED;
    // The mark runs at the same time as the disconnect; afterwards the mark must be set and the
    // connected bit cleared.
    std::thread lunStatus([&] { socket->mark_remote_end_disconnected(); });
    EXPECT_EQ(socket->sock_disconnect(), 0);
    lunStatus.join();
    EXPECT_TRUE(socket->is_remote_end_disconnected());
    EXPECT_FALSE(socket->get_state() & st_socket::ST_CONNECTED);
}

TEST_F(StServerTest, DisconnectWaitsUntilTheQueuedBytesAreTaken)
{
    std::unique_ptr<st_socket> socket = ServerSocket();
    ASSERT_EQ(socket->set_ktou_sock(16), 0);
    ASSERT_EQ(socket->set_utok_sock(17), 0);
    char data[1024] = {};
    // Queues 1024 bytes on the user-to-kernel node through the driver, so disconnect has bytes to
    // wait for.
    sock_data_io io = {1, 0, reinterpret_cast<uintptr_t>(data), sizeof data, 0};
    ASSERT_EQ(UXScsiSeam::current().ioctl(socket->utok_fd, SOCKET_IOC_DATA_IO, &io), 0);
    cqueue* queue = m_driver->details(17);
    // The peer takes the bytes a little later.
    std::thread peer([queue] {
        // 300 ms later the peer moves front up to rear, which empties the queue.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        __atomic_store_n(&queue->front, __atomic_load_n(&queue->rear, __ATOMIC_ACQUIRE), __ATOMIC_RELEASE);
    });
    // Disconnect returns only once the queue is empty: front equals rear.
    EXPECT_EQ(socket->sock_disconnect(), 0);
    EXPECT_EQ(__atomic_load_n(&queue->front, __ATOMIC_ACQUIRE), queue->rear);
    peer.join();
    // No warning about closing with bytes still queued was logged.
    EXPECT_FALSE(Logged("socket will be closed though it has"));
}

TEST_F(StServerTest, ClearEmptiesBothQueues)
{
    std::unique_ptr<st_socket> socket = ServerSocket();
    ASSERT_EQ(socket->set_ktou_sock(16), 0);
    ASSERT_EQ(socket->set_utok_sock(17), 0);
    char data[512] = {'x'};
    sock_data_io io = {1, 0, reinterpret_cast<uintptr_t>(data), sizeof data, 0};
    ASSERT_EQ(UXScsiSeam::current().ioctl(socket->utok_fd, SOCKET_IOC_DATA_IO, &io), 0);
    // Clearing sends one SOCKET_IOC_CLEAR per queue, two in all, and leaves the user-to-kernel
    // queue empty.
    EXPECT_EQ(socket->sock_clear(), 0);
    const cqueue* out = static_cast<const cqueue*>(socket->utok_details);
    EXPECT_EQ(out->front, out->rear);
    unsigned clears = 0;
    for (unsigned long request : m_driver->calls())
        clears += request == SOCKET_IOC_CLEAR;
    EXPECT_EQ(clears, 2u);
}

TEST_F(StServerTest, LbaNumberOnlyWhileConnectedWithAChannel)
{
    std::unique_ptr<st_socket> socket(new st_socket(1));
    // The LBA is reported only when both the connected and the channel-held bits are set;
    // otherwise 0.
    socket->lba_num = 0x105;
    const struct {
        uint32_t bits;
        unsigned lba;
    } cases[] = {{0, 0}, {st_socket::ST_CONNECTED, 0}, {st_socket::ST_CHANNEL_HELD, 0},
                 {st_socket::ST_CONNECTED | st_socket::ST_CHANNEL_HELD, 0x105}};
    const uint32_t before = socket->state;
    for (const auto& c : cases) {
        socket->state = before | c.bits;
        EXPECT_EQ(socket->get_lba_num(), c.lba) << c.bits;
    }
    socket->state = before;
}

TEST_F(StServerTest, JobIdReachesTheFileAndTheReadCache)
{
    std::unique_ptr<st_socket> socket = ServerSocket();
    ASSERT_EQ(socket->set_ktou_sock(16), 0);
    // The job id goes to the info file and to the read cache.
    socket->set_job_id(4711);
    long long id = 0;
    socket->get_job_id(id);
    EXPECT_EQ(id, 4711);
    EXPECT_EQ(ReadText(socket->get_info_dir() + "/jobid"), "4711");
    EXPECT_EQ(socket->readcache->get_job_id(), 4711);
    // Marking sets the bit that is_remote_end_disconnected returns, here 0x400.
    socket->mark_remote_end_disconnected();
    EXPECT_EQ(socket->is_remote_end_disconnected(), 0x400u);
}

TEST_F(StServerTest, ServerDataWaitingComesFromTheDriver)
{
    std::unique_ptr<st_socket> socket = ServerSocket();
    ASSERT_EQ(socket->set_ktou_sock(16), 0);
    unsigned long count = 99;
    // With nothing waiting, the call returns -4 and the count is 0.
    EXPECT_EQ(socket->check_data_waiting(nullptr), -4);
    socket->get_num_bytes_waiting(&count);
    EXPECT_EQ(count, 0u);

    // A failing bytes-waiting call throws and logs the request number, the socket and the result.
    m_driver->failCall(SOCKET_IOC_BYTES_WAITING, -1);
    EXPECT_EQ(Thrown([&] { socket->check_data_waiting(nullptr); }),
              "SAN Data Server: Ioctl to check waiting data failed ");
    EXPECT_TRUE(Logged("ioctl No[0x80086707] to socket No[16] failed with ret[-1]"));
}

TEST_F(StServerTest, BytesInTheReadCacheAnswerWithoutTheDriver)
{
    std::unique_ptr<st_socket> socket = ServerSocket();
    ASSERT_EQ(socket->set_ktou_sock(16), 0);
    // Valid bytes in the read cache answer the query from the cache: no driver call, and a count
    // of 77.
    socket->readcache->set_waiting_bytes(77);
    socket->readcache->control->valid_bytes = 512;
    const size_t calls = m_driver->calls().size();
    EXPECT_EQ(socket->check_data_waiting(nullptr), 0);
    EXPECT_EQ(m_driver->calls().size(), calls);
    unsigned long count = 0;
    socket->get_num_bytes_waiting(&count);
    EXPECT_EQ(count, 77u);
    // The valid bytes are reset to 0 after the checks.
    socket->readcache->control->valid_bytes = 0;
}

TEST_F(StServerTest, ListOfSocketsWithDataAndMonitoring)
{
    std::unique_ptr<st_socket> socket = ServerSocket();
    service_list* list = socket->alloc_service_list();
    ASSERT_NE(list, nullptr);
    // One entry per four bytes of a page; with a 4096-byte page that is 1024.
    EXPECT_EQ(list->capacity, static_cast<uint32_t>(sysconf(_SC_PAGESIZE) / 4));
    EXPECT_EQ(list->flag, 1u);
    ASSERT_NE(list->device_vector, 0u);
    list->service = 1;
    // For service 1 the call succeeds and reserved[0] stays 0.
    EXPECT_EQ(socket->get_list_with_data(list), 0);
    EXPECT_EQ(list->reserved[0], 0u);
    socket->release_service_list(list);
    // Releasing a null list is accepted.
    socket->release_service_list(nullptr);

    EXPECT_EQ(socket->start_monitoring_sock(1, 16), 0);
    EXPECT_EQ(socket->stop_monitoring_sock(1, 16), 0);
    // Each monitoring call is recorded as code, service and socket: 13 for start, then 12 for
    // stop.
    const std::vector<std::vector<int>> expected = {{13, 1, 16}, {12, 1, 16}};
    EXPECT_EQ(m_driver->monitoring(), expected);
}

TEST_F(StServerTest, PeerNameFailureIsTheDriversResult)
{
    std::unique_ptr<st_socket> socket = ServerSocket();
    ASSERT_EQ(socket->set_ktou_sock(16), 0);
    std::string name = "unchanged";
    // With no peer the call fails and the name stays unchanged.
    EXPECT_NE(socket->get_peer_hname(name), 0);
    EXPECT_EQ(name, "unchanged");
}

// The fatal paths: each logs its line and ends the process.
class StServerDeathTest : public LinesOnAbort<StServerFixture> {};

TEST_F(StServerDeathTest, BrokenContractEndsTheProcess)
{
    std::unique_ptr<st_socket> socket = ServerSocket();
    std::unique_ptr<st_socket> client(new st_socket(1));
    // Each EXPECT_DEATH runs its block in a child process that must die with the given line; dots
    // in a pattern match any one character, such as brackets.
    EXPECT_DEATH(
        {
            StopOnAbort();
            socket->listen(16);
        },
        "service number .16. is not a valid service number");
    EXPECT_DEATH(
        {
            StopOnAbort();
            client->listen(1);
        },
        "service number .1. is not a valid service number");
    EXPECT_DEATH(
        {
            StopOnAbort();
            client->set_utok_sock(17);
        },
        "sock number .17. is not valid");
    EXPECT_DEATH(
        {
            StopOnAbort();
            socket->register_service(1, nullptr);
        },
        "srvc_name NULL pointer");
    EXPECT_DEATH(
        {
            StopOnAbort();
            socket->unregister_service("");
        },
        "Zero length service name received");
    EXPECT_DEATH(
        {
            StopOnAbort();
            socket->get_list_with_data(nullptr);
        },
        "Received service_list NULL pointer");
    // A zeroed list, so the client call reaches only its server-mode check.
    service_list list = {};
    EXPECT_DEATH(
        {
            StopOnAbort();
            client->get_list_with_data(&list);
        },
        "get_list_with_data can be invoked only in server mode");
    EXPECT_DEATH(
        {
            StopOnAbort();
            client->start_monitoring_sock(1, 16);
        },
        "start_monitoring_sock can be invoked only in server mode");
    // No kernel-to-user node is attached yet, so the socket number is -1.
    EXPECT_DEATH(
        {
            StopOnAbort();
            socket->get_sock_num();
        },
        "Invalid kernel-to-user Socket.-1.");
    EXPECT_DEATH(
        {
            StopOnAbort();
            int number = 0;
            int descriptor = 0;
            socket->get_utok_sock(number, descriptor);
        },
        "Invalid user-to-kernel Socket.-1.");
}

TEST_F(StServerDeathTest, BrokenDriverEndsTheProcess)
{
    std::unique_ptr<st_socket> socket = ServerSocket();
    const long page = sysconf(_SC_PAGESIZE);
    // Each failing offset fails one mapping in turn: offset 0 the queue, SOCK_READCACHE_OFFSET
    // plus a page the queue details, SOCK_SERVICE_LIST_OFFSET plus a page the device vector.
    EXPECT_DEATH(
        {
            StopOnAbort();
            m_driver->failMapping(0);
            socket->set_ktou_sock(16);
        },
        "mmap failed for socket.16. internal queue error number.12.");
    EXPECT_DEATH(
        {
            StopOnAbort();
            m_driver->failMapping(SOCK_READCACHE_OFFSET + page);
            socket->set_utok_sock(17);
        },
        "mmap failed for socket.17. queue details error number.12.");
    EXPECT_DEATH(
        {
            StopOnAbort();
            m_driver->failMapping(SOCK_SERVICE_LIST_OFFSET + page);
            socket->alloc_service_list();
        },
        "mmap failed for device vector inside socket.0. service list error number.12.");
    EXPECT_DEATH(
        {
            StopOnAbort();
            m_driver->failCall(SOCKET_IOC_REGISTER_SERVICE, -1);
            socket->register_service(2, "alpha");
        },
        "ioctl to check whether service .alpha. is registered failed");
    // Registers first inside the child, so the failure comes from the remove call.
    EXPECT_DEATH(
        {
            StopOnAbort();
            socket->register_service(2, "alpha");
            m_driver->failCall(SOCKET_IOC_REMOVE_SERVICE, -1);
            socket->unregister_service("alpha");
        },
        "ioctl to remove service .alpha. failed");
    EXPECT_DEATH(
        {
            StopOnAbort();
            m_driver->failCall(SOCKET_IOC_STOP_MONITORING, -1);
            socket->stop_monitoring_sock(3, 18);
        },
        "Service.3.: stop monitoring failed for .18.");
    EXPECT_DEATH(
        {
            StopOnAbort();
            service_list* list = socket->alloc_service_list();
            list->service = 4;
            m_driver->failCall(SOCKET_IOC_GET_LIST_WITH_DATA, -1);
            socket->get_list_with_data(list);
        },
        "Service.4.: Get list of sockets with data failed");
    // With the control node closed and node 0 refused, reopening fails and ends the process.
    EXPECT_DEATH(
        {
            StopOnAbort();
            UXScsiSeam::current().close(socket->control_fd);
            socket->control_fd = -1;
            m_driver->refuseNode(0);
            socket->get_service_number("alpha");
        },
        "Unable to open ./dev/sock0.");
    // Disconnect asks for the bytes still queued on node 16, and a failure there is fatal.
    EXPECT_DEATH(
        {
            StopOnAbort();
            socket->set_ktou_sock(16);
            socket->set_utok_sock(17);
            m_driver->failCall(SOCKET_IOC_BYTES_WAITING, -1);
            socket->sock_disconnect();
        },
        "Socket.16. ioctl to get number of bytes failed");
}

TEST_F(StServerDeathTest, ImpossibleQueueArithmeticEndsTheProcess)
{
    std::unique_ptr<st_socket> socket = ServerSocket();
    ASSERT_EQ(socket->set_ktou_sock(16), 0);
    ASSERT_EQ(socket->set_utok_sock(17), 0);
    // An empty kernel-to-user queue has nothing to consume.
    EXPECT_DEATH(
        {
            StopOnAbort();
            socket->vma_calculate_front(512);
        },
        "Channel.Channel0. Front vma.0x[0-9a-f]+. and Rear vma.0x[0-9a-f]+. cannot be same");
    // One byte more than the user-to-kernel queue holds.
    EXPECT_DEATH(
        {
            StopOnAbort();
            socket->vma_calculate_rear(SOCK_QUEUE_SIZE + 1);
        },
        "Size.4194305. remaining.1.");
}

}  // namespace st_socket_server_test
}  // namespace scsitest
