#pragma once
// The session's back-end for ports of type 3: a session carried over the SCSI socket transport.
// On the storage host (the package "VozevED" installed) a connection is a server that registers
// services, listens on the socket driver and accepts; on every other host it is a client of the
// SAN data server. Every byte moves through the connection's own st_socket, whose buffers the
// session writes and reads in place. Loading the transport registers this class as the session's
// maker of port-type-3 back-ends.
//
// All results are CJyError values; exceptions of the socket become results only where each
// operation says so and otherwise pass to the caller.
#include <cstdint>
#include <map>
#include <string>

#include "base/KwAtomic.h"
#include "session/CSessionConnectionBase.h"
#include "scsi/st_xdr_msg_buff.h"

class st_debug;
class st_socket;

class CSessionConnectionZelk : public CSessionConnectionBase {
public:
    // State bits.
    enum : uint64_t {
        ZELK_CONNECTED = 0x1,
        ZELK_UTOK_SET = 0x2,
        ZELK_KTOU_SET = 0x4,
        ZELK_LISTENING = 0x8,
        ZELK_ACCEPTED = 0x10,
        ZELK_SOCKET_CREATED = 0x20,
        ZELK_PEER_NAMED = 0x40,
        ZELK_CLIENT_HOST = 0x80,
    };

    // A client socket (data server version 1) on a client host, a server socket on no driver
    // nodes yet on the storage host. Making a server socket loads the socket driver; a failure
    // there ends the process.
    CSessionConnectionZelk();
    // Disconnects a connected connection (the result is dropped) and destroys the socket, which
    // gives a client's channel back.
    ~CSessionConnectionZelk() override;
    CSessionConnectionZelk(const CSessionConnectionZelk&) = delete;
    CSessionConnectionZelk& operator=(const CSessionConnectionZelk&) = delete;

    // Connects to the service whose number the port holds (types 1, 3 and 4; else 0) on the data
    // server named by the host part of mangledHost. Event message 0x9000010 when no channel could
    // be had.
    CJyError GetConnection(const char* mangledHost, CSessionPort& port, const char* localClient, int timeout,
                           bool direct) override;
    // Makes no connection and succeeds.
    CJyError GetConnectionAsync(const char* mangledHost, CSessionPort& port, const char* localClient, int timeout,
                                void (*callback)(CJySocket, KwFwError, void*), void* context, bool direct) override;
    // Listens on the driver's service socket 1 whatever the port's number; the port must be of
    // type 3. Only a server can listen: on a client host the process ends.
    CJyError Listen(CSessionPort& port, int flags) override;
    // Waits for the next connection and hands back a new server connection on its driver nodes
    // k (kernel-to-user) and k + 1 (user-to-kernel). *accepted is null after any failure.
    CJyError Accept(CSessionConnectionBase** accepted, int timeout, bool& timedOut) override;
    // Clears both queues of a server socket.
    void Clear() override;
    // Closes the socket's queues once they have drained; always succeeds. A client keeps its
    // channel until the connection is destroyed.
    CJyError Disconnect() override;
    // Whether the socket's queues are usable (always on a client).
    bool IsConnected(bool listening) override;
    // One piece of the message being built in the buffers AllocateNetworkProtocolStruct lent:
    // flags 0x2000 the header block (numbered in its bytes 508 to 511), 0x40000 the last piece,
    // 0x20000 bytes to be copied in. The socket's check of an unusable socket throws.
    CJyError SendBytes(char* buffer, int length, int flags, int timeout, bool& timedOut,
                       IOContext* context) override;
    // One piece of the next message into the lent buffers: 0x2000 the header block, 0x2 a peek
    // at it, 0x40000 the body. A body read into memory other than the lent buffer is copied
    // there. The socket's check of an unusable socket throws.
    CJyError ReceiveBytes(char* buffer, int length, int flags, int timeout, bool& timedOut, int* received,
                          IOContext* context) override;
    // Checks every 10 ms, at most timeout * 100 + 1 times, whether bytes wait. Win32 6 when the
    // data server has no session for the channel; event message 0x900001F "Timed out".
    CJyError CheckDataWaiting(bool listening, int* bytesWaiting, int timeout, bool& timedOut) override;
    // The exporting host (client) or the driver's peer name (server).
    CJyError GetPeerName(CJyString& name) override;
    CJyError SetConnectionParams() override;
    // Succeeds and does nothing.
    CJyError SetConnectionParams(int, const char*, int);
    // Registers service in the port's slot with the socket driver.
    CJyError RegisterPort(const char* service, CSessionPort* port) override;
    // Win32 774 for a null name; otherwise success, with the driver's entry left in place.
    CJyError UnRegisterPort(const char* service, CSessionPort* port) override;
    // The slot of service (a "CACHED_" prefix is ignored): from the process-wide ServiceMap, else
    // asked of the socket and remembered. A slot above 0xFFFF leaves the port unchanged.
    CJyError LookupPort(const char* service, CSessionPort* port) override;
    // LookupPort(service, port); the other arguments are not used.
    CJyError LookupPortRemotely(const char* remoteHost, const char* service, const char* localClient,
                                CSessionPort* port, int timeout, bool& timedOut) override;
    // Lends the session the socket's buffers for the next message: a 512-byte header block and
    // the body room. size of 65513 or more: Win32 774.
    CJyError AllocateNetworkProtocolStruct(unsigned int size, kwnTransportData& data, Operation_e op) override;
    // Nothing to give back: the buffers are the socket's.
    CJyError ReleaseNetworkProtocolStruct(kwnTransportData& data) override;
    void SetEvMsgContainer(KwLastMsgContainer& container) override;
    // Stores the job id and hands it to the socket (its information files and read cache).
    void setJobID(long long jobId) override;
    long long getJobID() override;

    // Whether this host is a client of the data server; decided by the first call of the process.
    bool isClient();
    int GetSocketNumber();

    uint64_t get_state() const { return state; }
    st_socket* get_socket() const { return socket; }

    // Service name to slot, for the whole process; only successful lookups are kept.
    static std::map<std::string, uint32_t> ServiceMap;
    // -1 undecided, 1 client host, 0 storage host.
    static int isDataServerClient;
    // Tests only: forgets ServiceMap and the host's kind.
    static void ResetForTesting();

private:
    // The slot a port carries: its number for types 1, 3 and 4, else 0.
    static uint32_t PortNumber(const CSessionPort& port);
    unsigned long long job() const { return static_cast<unsigned long long>(job_id); }
    long long socket_number() const;

    st_socket* socket;
    st_xdr_msg_buff msg_buff;
    int64_t job_id;
    st_debug* debug;
    std::string host;
    uint32_t service;
    uint64_t state;
    KwAtomicU64_t msg_counter;
};
