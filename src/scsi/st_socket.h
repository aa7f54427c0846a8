#pragma once
// The byte-stream socket of the SCSI transport. A client socket owns one channel (an LBA) of an
// exported disk of a data server and moves its bytes with WRITE(10) and READ(10) at that LBA; a
// server socket is the user-space end of a pair of socket-driver nodes on the storage host.
// Always made with new and destroyed with delete.
//
// Each socket leaves a directory with one text file per field under a base directory of the
// instance ("sSocketInfoBaseDir" of "Stowhand", else "dORVANTATEMPDIR" of "Base"), named
// B/sock/sock<sequence number>, so that operators can see which socket holds what.
#include <cstdint>
#include <string>

#include "base/KwAtomic.h"
#include "scsi/iscsi_tgt_mgr.h"
#include "scsi/st_select.h"

class st_debug;
class st_readcache;
struct st_disk_t;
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

    uint64_t get_sequence_number() const { return sequence_number; }
    uint32_t get_state() const { return state; }
    const std::string& get_info_dir() const { return info_dir; }
    const unsigned char* get_write_cdb() const { return write_cdb; }
    const unsigned char* get_read_cdb() const { return read_cdb; }
    int get_mode() const { return mode; }

    // Fields, in this order.
    uint32_t data_server_version;
    uint32_t state;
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
    select_desc select;

    static KwAtomicU64_t sequence_number_generator;
    static KwAtomicU64_t num_active_sockets;
    static iscsi_tgt_mgr tgt_mgr;
    static bool driver_loaded;

    // Size of one mapped data queue of the driver, and of its details page.
    static const size_t kQueueSize = 4u << 20;

private:
    // The common step of both block primitives.
    int disk_io(unsigned char* cdb, unsigned lba, void* data, unsigned length, bool toDevice);
    void abort_with(const char* fmt, ...) __attribute__((format(printf, 2, 3), noreturn));
};
