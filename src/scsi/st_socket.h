#pragma once
// The byte-stream socket of the SCSI transport. A client socket owns one channel (an LBA) of an
// exported disk of a data server and moves its bytes with WRITE(10) and READ(10) at that LBA; a
// server socket is the user-space end of a pair of socket-driver nodes on the storage host.
// Always made with new and destroyed with delete.
//
// Each socket leaves a directory with one text file per field under a base directory of the
// instance ("sSocketInfoBaseDir" of "Stowhand", else "dORVANTATEMPDIR" of "Base"), named
// B/sock/sock<sequence number>, so that operators can see which socket holds what.
#include <sys/ioctl.h>

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include "base/KwAtomic.h"
#include "scsi/UXScsi.h"
#include "scsi/iscsi_tgt_mgr.h"
#include "scsi/st_disk.h"
#include "scsi/st_select.h"
#include "scsi/st_sock_driver.h"
#include "scsi/st_xdr_msg_buff.h"

class st_debug;
class st_readcache;
struct linked_list;

// The version mark of byte 6 of the LUN data command block: 0xAA for data server version 1,
// 0xBB for 2, 0x00 for any other.
unsigned char data_server_version_to_cdb_reserve_field(unsigned version);

// Names of the process-wide state, fixed when the library is loaded.
extern const std::string SOCKDIR;
extern const std::string CHANNEL, LBA, JOBID, DISK, K2USOCK, U2KSOCK, SCSTEXCEPTION, REMOTENDBROKEN, STACKTRACE;
extern const std::string PathSeparator;
extern std::string DriverLoadLockFilePath;
extern std::string SocketInfoBaseDir;
extern unsigned long long ull_cur_pid;
extern unsigned long long ull_kwd_pid;

// Settings of disk detection and channel allocation, read once per process; -1 until read.
extern int32_t DiskDetectionMaxRetries;
extern int32_t DiskDetectionRetryInterval;
extern int32_t ChannelAllocationMaxRetries;
extern int32_t ChannelAllocationRetryInterval;
extern int32_t disable_load_balancer;
// Whether this machine runs the data server package: -1 unknown, 0 no, 1 yes.
extern int32_t fibre_sh_installed;
// The number name of section "Stowhand"; fallback when it cannot be read or is 0.
int32_t read_stowhand_setting(const char* name, int32_t fallback);

// Flags of st_socket::send.
const unsigned ST_SEND_LAST = 0x2;
const unsigned ST_SEND_HEADER = 0x4;
const unsigned ST_SEND_COPY = 0x8;
// Flags of st_socket::receive.
const unsigned ST_RECV_PEEK = 0x1;
const unsigned ST_RECV_BODY = 0x2;
const unsigned ST_RECV_HEADER = 0x4;

class st_socket {
public:
    // State bits.
    enum : uint32_t {
        ST_CONNECTED = 0x1,
        ST_CHANNEL_HELD = 0x2,
        ST_LISTENING = 0x4,
        ST_UTOK_OPEN = 0x8,
        ST_KTOU_OPEN = 0x10,
        ST_CLIENT = 0x20,
        ST_CHANNEL_INIT = 0x40,
        ST_GENERAL_BUFFER = 0x80,
        ST_WRITES_DISABLED = 0x100,
        ST_READS_DISABLED = 0x200,
        ST_REMOTE_DISCONNECTED = 0x400,
    };

    // Client socket: both command blocks built with the version mark.
    explicit st_socket(unsigned version);
    // Server socket on the given driver numbers (-1: none yet). Loads the socket driver and opens
    // the nodes; a failure of either ends the process after a log line.
    st_socket(int ktouSock, int utokSock, unsigned version);
    // Logs the totals, gives back the channel's place on its disk, drops the disk list after a
    // SCSI failure when this was the last socket, closes the driver nodes and removes the
    // socket's information directory. Never throws.
    ~st_socket();
    st_socket(const st_socket&) = delete;
    st_socket& operator=(const st_socket&) = delete;

    // Common set-up of both constructors; returns 0.
    int init(unsigned version);

    // Writes length bytes (whole 512-byte blocks) from data at lba of the socket's disk; length,
    // or -1. Error number 33 is retried 100 times 100 ms apart, after which writes stay disabled.
    // Never throws.
    int st_disk_write(unsigned lba, void* data, unsigned length);
    // The same for reading into data.
    int st_disk_read(unsigned lba, void* data, unsigned length);

    // Information directory. create_directory: 0, also when there is no base; -14 when a
    // directory cannot be made.
    char create_directory();
    bool check_dir_exists(std::string path);
    bool check_file_exists(std::string path);
    // Replaces the file name of the socket's directory with text; nothing without a directory.
    void write_to_file(std::string name, std::string text);
    void write_to_file(std::string name, unsigned int value);
    void write_to_file(std::string name, int value);
    void write_to_file(std::string name, unsigned long long value);
    // 0 removed, -2 no such regular file (or no directory), -14 removal failed.
    char unlink_file(std::string name);
    // Removes the socket's directory with its contents: 0, -2 when missing, -14 on failure.
    char unlink_directory();

    // 0 when the socket driver is loaded (starting "VizOvivad" once when it is not), non-zero
    // when loading failed. Serialised across processes by the lock file "driverload.lock".
    static bool check_and_load_drivers();
    // Whether the calling process is the instance's communications daemon.
    bool is_kwd_context();
    // Logs the calling thread's stack.
    void st_print_backtrace();
    // The calling thread's stack, one frame per line, each ending "\n".
    void st_get_backtrace(std::string& trace);

    // Requests a loop initialisation on every FC host adapter of the machine.
    void issue_lip();

    // Exported disks. Detection runs under the machine-wide lock file "diskdetection.lock" and
    // lists, in the module-wide disk table, the "TRNW_FIO" disks that the data server host (a
    // name or a dotted IPv4 address) exports; the first detection of a process also sets up the
    // table and starts the keep-alive and LUN status threads. Returns false; throws KwException
    // (module + ": No TRNW_FIO disk exists") when the table is still empty afterwards, and passes
    // on what discovery and the set-up throw, always after releasing the lock.
    bool detect_disks(std::string host);
    // One discovery pass for host: nothing for a host whose disks were found before; otherwise
    // the iSCSI login to host's portals and the inventory's disks read afresh, each candidate of
    // host listed. A candidate that fails is logged and left out. Returns false.
    bool discover_disks(std::string host);
    // The host name a disk reports in its host-name page; empty when it cannot be read.
    std::string get_tgt_hname(UXScsi::Device& device);
    // Builds the record of an inventory disk (three open handles, the select mask, its pages and
    // queues) and lists it. Returns false; throws what opening and the set-up throw, having
    // released what was built.
    bool append_to_disk_list(UXScsi::Device& device);
    // Fills vpd_flags from the supported-pages list. A failed command stops the transport.
    bool find_supported_vpd(st_disk_t* disk);
    // Fills host_name, transport and driver_version from the host-name page. A disk that does
    // not list that page, or a failed command, stops the transport and leaves the fields as
    // they were.
    bool get_host_name(st_disk_t* disk);
    // "Internet SCSI", "FCP" or "UNKNOWN".
    static void get_disk_tx_type(scsi_transport_type type, std::string& out);
    // Sets up the module-wide disk table and starts the two module threads; throws KwException
    // when a thread cannot be started.
    void init_disk_list();
    // The text of name before its first '.', all of it when there is none.
    static std::string get_unique_host_name(std::string& name);
    // Whether the two names agree before their first '.', byte for byte.
    static bool compare_host_name(std::string& a, std::string& b);
    // Reads "nTRNWDiskDetectionMaxRetries" (default 3) and "nTRNWDiskDetectionRetryInterval"
    // (milliseconds, default 1000) of "Stowhand" once per process.
    void get_disk_detection_retry_limits();
    // Whether the data server package (1304) is installed in the focused instance; asks again
    // while the package list cannot be read.
    static bool is_fibre_sh_installed();

    // Channels. Obtains a channel towards host (a mangled host name: the text before its first
    // '*' names the data server) for service on a disk of transport: the disks detected, then
    // load-balanced requests (unless "nDisableSCSITransportLoadBalancer") and plain ones, each
    // phase at most "nTRNWChannelAllocationMaxRetries" times, "nTRNWChannelAllocationRetryInterval"
    // ms apart. The result of initialize_channel, or false when nothing was granted; passes on the
    // exceptions of detection and of the requests.
    bool create_channel(std::string& host, unsigned service, scsi_transport_type transport);
    // One pass over the disk table; true with the outputs set when a disk granted a channel.
    bool get_free_channel(st_disk_t** grantedDisk, unsigned* lba, unsigned* grantedChannel, std::string& host,
                          unsigned service, scsi_transport_type transport, bool load_balance);
    // One free-channel request on the socket's disk; true when an LBA was granted.
    bool get_free_lba(unsigned* lba, unsigned* grantedChannel, unsigned service, scsi_transport_type transport,
                      bool load_balance);
    // Binds the socket to a granted channel and tells the server this machine's name; whether the
    // socket entered the disk's socket map.
    bool initialize_channel(st_disk_t* grantedDisk, unsigned lba, unsigned grantedChannel, std::string& host,
                            unsigned service);
    // Gives the channel back to the server; false (nothing sent) while the transport is stopped.
    bool release_channel();
    // Writes this machine's name at the channel's LBA + 0x4000; 0, or -1 when the write failed.
    // Throws KwException when the name cannot be had.
    int export_host_name();
    // Reads the two channel-allocation retry settings once per process.
    void get_channel_allocation_retry_limits();
    // The socket's channel name ("Channel%d"); a null text stops the process.
    void set_uuid(const char* text);

    // Data path. A message is one 512-byte header block and its body, padded to whole blocks and
    // handed over as one transfer of at most 65536 bytes.
    //
    // Client only: obtains a channel towards host for service and marks the socket connected;
    // false. Throws module + ": SCSI exception detected" after a SCSI failure (no disk touched) and
    // module + ": Connection to remote host failed" when no channel was granted; passes on what
    // the channel layer throws.
    bool connect(std::string& host, unsigned service, scsi_transport_type transport);
    // Throws, naming function, when the socket cannot do I/O: not connected, remote end
    // disconnected, or the transport stopped after a SCSI failure; 0 otherwise.
    int sanity_checks(const char* function);
    // Adds one piece of the message being built in the buffer alloc_sock_buffer gave: the header
    // block (ST_SEND_HEADER), a middle piece, or the last piece (ST_SEND_LAST), which hands the
    // message over. ST_SEND_COPY copies bytes into the buffer; without it they are in place.
    // Waits while the server reports the channel's write queue above its high-water mark.
    // Returns length. A message longer than 65536 bytes ends the process.
    int send(char* bytes, unsigned length, unsigned flags);
    // Reads one piece into the place alloc_sock_buffer gave: 512 bytes with ST_RECV_HEADER or
    // ST_RECV_PEEK (which consumes nothing), length rounded up to whole blocks with ST_RECV_BODY.
    // Polls until the bytes have come. Returns length; no size flag ends the process.
    int receive(char* buffer, unsigned length, unsigned flags);
    // Client only: reads length bytes straight from the channel's LBA, bypassing the read cache;
    // length, or -1 after a failed command (which stops the transport).
    int receive(char* buffer, unsigned length);
    // Fills buffer with where the next message is built (OPERATION_SEND) or where the next piece
    // of size bytes is read (OPERATION_RECEIVE; size 0 for the header block alone); 0.
    char alloc_sock_buffer(st_xdr_msg_buff& buffer, Operation_e operation, unsigned size);
    // Client: the bytes waiting for the channel, read from the disk (0xDEADBEEF when the data
    // server has no session for it, or the transport is stopped); always 0.
    char check_data_exists(unsigned long* count);
    // Whether bytes wait for the socket, without waiting (the time value is not used): 0 when some
    // do (or the session is missing), -4 when none. Bytes already in the read cache answer at once;
    // otherwise the count is asked (client: from the disk; server: from the driver, whose failure
    // throws KwException) and kept for get_num_bytes_waiting.
    char check_data_waiting(struct timeval* unused);
    // The count the last check kept (0xDEADBEEF: the session is missing); 0.
    char get_num_bytes_waiting(unsigned long* count);
    // Client: waits at most timeout seconds, through the disk's select mask, until expected bytes
    // answer the socket's message sequence; 0 with *available set, or -62 with timedOut true and
    // 0 bytes. Throws what the data path's checks throw.
    char select(unsigned int expected, int timeout, unsigned long* available, bool& timedOut);
    // 0 when the socket's queues are usable (always in client mode), -25 when not.
    int is_connected();
    // 0 when the socket can do I/O; otherwise throws KwException naming the side that is not ready
    // (server) or that the socket is not open (client).
    int is_valid();
    // Called by the LUN status thread while the socket's own thread may read the state.
    void mark_remote_end_disconnected() { state.fetch_or(ST_REMOTE_DISCONNECTED); }
    uint32_t is_remote_end_disconnected() const { return state.load() & ST_REMOTE_DISCONNECTED; }

    // Server side over the socket driver. A call that breaks the class's contract (client mode
    // where the server is needed, a bad service number or name, a null list) or meets a broken
    // driver (an unopenable control node, a failed mapping or control call) ends the process after
    // a log line; what a caller can handle is returned or thrown as KwException.
    //
    // Listens on service socket service (below 16): 0, or -1 when its node cannot be opened.
    char listen(unsigned service);
    // The kernel-to-user number of the next connection of the listening socket; 0. Throws when
    // the socket does not listen or the driver refuses.
    char accept(int& number);
    // Attaches node n as the kernel-to-user (user-to-kernel) side: a data node (16 and above) is
    // mapped, and the kernel-to-user side gets its read cache. 0 at once when n is attached and
    // open already; -1 when the node cannot be opened (that side is then -1). Another node
    // attached before is closed and unmapped first.
    char set_ktou_sock(unsigned n);
    char set_utok_sock(unsigned n);
    // The attached number and descriptor; 0. Throws outside server mode.
    char get_ktou_sock(int& number, int& descriptor);
    char get_utok_sock(int& number, int& descriptor);
    int get_sock_descriptor();
    int get_sock_num();
    // Clears both queues in the driver; 0 (nothing in client mode).
    char sock_clear();
    // Waits (every 100 ms, at most 10 s per side) while bytes are still queued, then closes both
    // nodes; 0 (nothing in client mode). The mappings stay until the socket is destroyed.
    char sock_disconnect();
    // The peer's host name: the disk's exporting host (client) or the driver's answer (server);
    // 0, or the driver's failure (-1 for a client socket without a disk).
    char get_peer_hname(std::string& name);
    // Registers name (1 to 15 characters) in slot with the driver; removes it again; 0.
    char register_service(char slot, const char* name);
    char unregister_service(const char* name);
    // The number of service name: from the driver's table (server; -2 when unknown, the call's
    // failure as it is), or from the cache "nFCCached_<name>" of section "Runtime" and else the
    // data server's table on the first exported disk (client; 0 when unknown). Client mode passes
    // on the exceptions of disk detection.
    int get_service_number(const char* name);
    // The registered services in table order; 0 or the driver's failure.
    int list_registered_services(std::list<service_request>& services);
    // The mapped list of sockets with data (its header), and its release (nothing for null).
    service_list* alloc_service_list();
    void release_service_list(service_list* list);
    // Fills list with the sockets of its service that have data; 0.
    char get_list_with_data(service_list* list);
    // Starts (stops) the driver's monitoring of socket for service; 0.
    char start_monitoring_sock(int service, int socket);
    char stop_monitoring_sock(int service, int socket);

    // The LBA number while the socket is connected with a channel held, else 0.
    unsigned get_lba_num() const
    {
        return (state & (ST_CONNECTED | ST_CHANNEL_HELD)) == (ST_CONNECTED | ST_CHANNEL_HELD) ? lba_num : 0;
    }
    void get_channel(unsigned& out) const { out = channel; }
    // Stores the job id, writes it to the information file "jobid" and hands it to the read cache.
    void set_job_id(long long id);
    void get_job_id(long long& out) const { out = job_id; }

    // Queue arithmetic of a server socket. The rear of the user-to-kernel queue after n bytes are
    // written there, and the front of the kernel-to-user queue after n bytes are consumed; a
    // queue that cannot hold (or does not hold) n bytes ends the process. The records are not
    // changed.
    uintptr_t vma_calculate_rear(unsigned long n);
    uintptr_t vma_calculate_front(unsigned long n);
    // Whether a whole message (65536 bytes) fits at the user-to-kernel queue's rear without
    // wrapping; whether the next n bytes of the kernel-to-user queue lie before its end.
    bool vma_tx_space_available();
    bool vma_rx_space_available(unsigned long n);

    uint64_t get_sequence_number() const { return sequence_number; }
    uint32_t get_state() const { return state.load(); }
    const std::string& get_info_dir() const { return info_dir; }
    const unsigned char* get_write_cdb() const { return write_cdb; }
    const unsigned char* get_read_cdb() const { return read_cdb; }
    int get_mode() const { return mode; }

    // Fields, in this order.
    uint32_t data_server_version;
    // Atomic in every access: the LUN status thread sets ST_REMOTE_DISCONNECTED while the
    // socket's own thread sets and clears the other bits, and a plain read-modify-write of that
    // thread would undo the mark.
    std::atomic<uint32_t> state;
    int mode;
    st_debug* debug;
    char* private_send_buffer;
    char* general_buffer;
    linked_list* send_buffer;
    uint32_t send_offset;
    int control_fd;
    int ktou_fd;
    int utok_fd;
    int ktou_sock;
    int utok_sock;
    st_disk_t* disk;
    unsigned char write_cdb[10];
    unsigned char read_cdb[10];
    uint32_t channel;
    uint32_t service_num;
    uint32_t lba_num;
    st_readcache* readcache;
    std::string uuid;
    uint64_t total_bytes;
    void* utok_queue;
    void* utok_details;
    void* ktou_queue;
    void* ktou_details;
    int send_mode;
    int receive_mode;
    int64_t job_id;
    uint64_t sequence_number;
    std::string info_dir;
    uint32_t message_sequence;
    uint64_t total_writes;
    // The socket's one waiting request (the wait itself is select()).
    select_desc select_request;

    static KwAtomicU64_t sequence_number_generator;
    static KwAtomicU64_t num_active_sockets;
    static iscsi_tgt_mgr tgt_mgr;
    static bool driver_loaded;

private:
    // The common step of both block primitives.
    int disk_io(unsigned char* cdb, unsigned lba, void* data, unsigned length, bool toDevice);
    void abort_with(const char* fmt, ...) __attribute__((format(printf, 2, 3), noreturn));
    // Logs that the transport is stopped after a SCSI failure and throws module + ":  SCSI
    // exception encountered. I/O cannot be performed", naming function.
    [[noreturn]] void refuse_stopped_transport(const char* function);
    // The server side of the data path: where the next message is built, where the next piece is
    // read, handing a message to the driver, and consuming a piece read in place.
    char* server_send_place();
    void server_receive_place(st_xdr_msg_buff& buffer, unsigned bytes, bool headerOnly);
    int server_send(char* bytes, unsigned length, unsigned flags);
    void server_consume(unsigned size);
    // private_send_buffer, made on first use.
    char* private_buffer();
    // Opens the control node when its descriptor is negative; failing is fatal (silently when
    // quiet).
    void open_control_node(bool quiet);
    // Maps the internal queue and the details page of data node n.
    void map_queue(int descriptor, int n, void** queue, void** details);
    // Closes and unmaps one side's node, leaving number and descriptor at -1.
    void detach_side(int& descriptor, int& number, void** queue, void** details);
    // The common steps of both attachments; ktou names the side.
    char attach_side(unsigned n, bool ktou);
    // The number and descriptor of the kernel-to-user or user-to-kernel side.
    char side_sock(int& number, int& descriptor, bool ktou);
    // Waits while the queue of node number (descriptor) still holds bytes; fatal on a failed call.
    void drain(int descriptor, int number);
};
