// A client process and a storage-host process talking through the fake data server: the client's
// message arrives in the queue of the connection the service accepted, and the service's answer
// wakes the client's select and is read back at the channel's LBA.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "StDiskFixture.h"
#include "fakes/FakeSockDriver.h"
#include "scsi/st_readcache.h"
#include "scsi/st_socket.h"

namespace scsitest {
namespace st_socket_bridge_test {

// Exit codes of the storage host, one per step that can fail.
enum HostResult {
    kHostDone = 0,
    kNotStorageHost = 10,
    kNoListen,
    kNoAttach,
    kNoMessage,
    kNotListed,
    kWrongMessage,
    kWrongPeer,
    kNoDisconnect,
};

class StBridgeTest : public StDiskFixture {
protected:
    void SetUp() override
    {
        StDiskFixture::SetUp();
        m_server = &Server("dataserver");
        Export(*m_server);
        WriteText(m_root + "/proc/modules", "socket 16384 0 - Live 0x0\n");
    }
    void TearDown() override
    {
        if (m_host > 0) {
            ::kill(m_host, SIGKILL);
            ::waitpid(m_host, nullptr, 0);
        }
        StDiskFixture::TearDown();
    }

    // The storage host: registers and listens on service 1, accepts one connection, checks the
    // client's message (a header block of 'H' and 100 bytes of 'q') and answers with a header
    // block of 'R' and a block of 'a'. Runs in the child; its result is the exit code.
    int StorageHost(int ready)
    {
        SetString("Installer/Subsystems/1304", "nINSTALL", "1");
        fibre_sh_installed = -1;
        enable_readcache_optimization = -1;
        if (!st_socket::is_fibre_sh_installed())
            return kNotStorageHost;
        kwtest::FakeSockDriver driver(m_server->path());
        std::unique_ptr<st_socket> listener(new st_socket(-1, -1, 2));
        listener->register_service(1, "kwdata");
        if (listener->listen(1) != 0)
            return kNoListen;
        if (::write(ready, "r", 1) != 1)
            return kNoListen;
        int number = -1;
        listener->accept(number);
        std::unique_ptr<st_socket> connection(new st_socket(-1, -1, 2));
        if (connection->set_ktou_sock(static_cast<unsigned>(number)) != 0 ||
            connection->set_utok_sock(static_cast<unsigned>(number + 1)) != 0 || connection->is_connected() != 0)
            return kNoAttach;
        if (!WaitFor([&] { return connection->check_data_waiting(nullptr) == 0; }))
            return kNoMessage;
        // The driver lists the connection among the sockets with data.
        service_list* list = listener->alloc_service_list();
        list->service = 1;
        listener->get_list_with_data(list);
        const bool listed = list->reserved[0] == 1 && reinterpret_cast<uint32_t*>(list->device_vector)[0] ==
                                                          static_cast<uint32_t>(number);
        listener->release_service_list(list);
        if (!listed)
            return kNotListed;

        st_xdr_msg_buff buffer = {};
        connection->alloc_sock_buffer(buffer, OPERATION_RECEIVE, 0);
        const bool header = buffer.header[0] == 'H' && buffer.header[511] == 'H';
        connection->receive(buffer.header, 512, ST_RECV_HEADER);
        connection->alloc_sock_buffer(buffer, OPERATION_RECEIVE, 100);
        const bool body = buffer.data[0] == 'q' && buffer.data[99] == 'q';
        connection->receive(buffer.data, 100, ST_RECV_BODY);
        if (!header || !body || connection->check_data_waiting(nullptr) != -4)
            return kWrongMessage;
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        std::string peer;
        if (connection->get_peer_hname(peer) != 0 || peer != host)
            return kWrongPeer;

        connection->alloc_sock_buffer(buffer, OPERATION_SEND, 0);
        memset(buffer.header, 'R', 512);
        memset(buffer.data, 'a', 512);
        connection->send(buffer.header, 512, ST_SEND_HEADER);
        connection->send(buffer.data, 512, ST_SEND_LAST);
        // Returns once the client has read the answer.
        connection->sock_disconnect();
        if (connection->is_connected() != -25)
            return kNoDisconnect;
        return kHostDone;
    }

    // The storage host's exit code, or -1 when it did not end within the bound.
    int HostResult()
    {
        return ExitCodeOf(m_host);
    }

    kwtest::FakeDataServer* m_server = nullptr;
    pid_t m_host = -1;
};

TEST_F(StBridgeTest, MessageCrossesToTheStorageHostAndTheAnswerComesBack)
{
    KW_CASE_IN_FRESH_PROCESS();
    // The client process is no storage host; it decides so before the host's package is entered.
    ASSERT_FALSE(st_socket::is_fibre_sh_installed());
    // Forked before the client starts any transport thread.
    const bool listens = ForkStorageHost(m_host, [this](int ready) { return StorageHost(ready); });
    ASSERT_GE(m_host, 0);
    ASSERT_TRUE(listens) << "the storage host did not listen; its result " << HostResult();

    std::unique_ptr<st_socket> client(new st_socket(2));
    std::string host = "dataserver";
    client->connect(host, 1, SCSI_TRANSPORT_FCP);
    st_xdr_msg_buff buffer = {};
    client->alloc_sock_buffer(buffer, OPERATION_SEND, 100);
    memset(buffer.header, 'H', 512);
    memset(buffer.data, 'q', 100);
    client->send(buffer.header, 512, ST_SEND_HEADER);
    client->send(buffer.data, 100, ST_SEND_LAST);

    unsigned long available = 0;
    bool timedOut = true;
    ASSERT_EQ(client->select(1024, 120, &available, timedOut), 0) << "the storage host's result " << HostResult();
    EXPECT_EQ(available, 1024u);
    client->alloc_sock_buffer(buffer, OPERATION_RECEIVE, 0);
    client->receive(buffer.header, 512, ST_RECV_HEADER);
    EXPECT_EQ(buffer.header[0], 'R');
    EXPECT_EQ(buffer.header[511], 'R');
    client->alloc_sock_buffer(buffer, OPERATION_RECEIVE, 512);
    client->receive(buffer.data, 512, ST_RECV_BODY);
    EXPECT_EQ(buffer.data[0], 'a');
    EXPECT_EQ(buffer.data[511], 'a');

    EXPECT_EQ(HostResult(), kHostDone);
}

}  // namespace st_socket_bridge_test
}  // namespace scsitest
