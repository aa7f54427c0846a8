#pragma once
// The tunnel daemon's command record and its EBML codec (element syntax: firewall/KwEbml.h).
//
// A command is a code, eight opaque bytes carried unchanged, and a parameter block whose layout
// depends on the code: the union member named after the command (cmd.hello.version,
// cmd.clnt_connect.cname ...). A record is used zero-filled (KwFwCommand cmd{}), so every field a
// sender leaves alone goes out as zero. Texts and data blocks are borrowed pointers: when
// encoding they belong to the caller; after decoding they point into the message that was
// decoded, and the lists of LOOKUP_TOKEN_RESP, CLNT_STORE_VPN_TOKEN and KNOWN_CAS into the
// caller's list buffer. The only text held inside a record is the authority GUID of PICKED_CA.
#include <cstdint>

#include "firewall/KwFwErrno.h"

// Command codes (names: kwfw_cmd2str).
enum KWFW_CMD : uint32_t {
    KWFW_CMD_INVALID_CMD = 0,
    KWFW_CMD_HELLO = 1,
    KWFW_CMD_WELCOME = 2,
    KWFW_CMD_AUTH_CHALLENGE = 3,
    KWFW_CMD_AUTH_RESPONSE = 4,
    KWFW_CMD_AUTH_CONFIRM = 5,
    KWFW_CMD_KEEP_ALIVE = 6,
    KWFW_CMD_SEND_CLIENT_ID = 7,
    KWFW_CMD_RECV_CLIENT_ID = 8,
    KWFW_CMD_CREATE_CLIENT = 9,
    KWFW_CMD_CLIENT_CREATED = 10,
    KWFW_CMD_CLIENT_CONNECTED = 12,
    KWFW_CMD_CLIENT_ERROR = 13,
    KWFW_CMD_DELETE_CLIENT = 14,
    KWFW_CMD_TUNNEL_DATA = 17,
    KWFW_CMD_STOP_TUNNEL = 18,
    KWFW_CMD_EXPECT_KEEP_ALIVE = 21,
    KWFW_CMD_RECV_CNAME = 22,
    KWFW_CMD_CONNECT_CLIENT90 = 24,
    KWFW_CMD_ACK_DATA90 = 25,
    KWFW_CMD_IS_REACHABLE_REQ = 26,
    KWFW_CMD_IS_REACHABLE_RESP = 27,
    KWFW_CMD_TUNNEL_DATA10 = 28,
    KWFW_CMD_ACK_DATA10 = 29,
    KWFW_CMD_CONNECT_CLIENT_TPPM = 30,
    KWFW_CMD_MEASURE_BWIDTH = 31,
    KWFW_CMD_REPORT_BWIDTH = 32,
    KWFW_CMD_CLIENT_CHOKED = 33,
    KWFW_CMD_START_BWIDTH_TEST = 34,
    KWFW_CMD_NOOP = 35,
    KWFW_CMD_ASSIGN_TUNNEL_UUID = 36,
    KWFW_CMD_ASSIGN_CLIENT_UUID = 37,
    KWFW_CMD_RECV_DISCON_REASON = 38,
    KWFW_CMD_ONLINE_REPORT = 39,
    KWFW_CMD_CONNECT_CLIENT_VPN = 40,
    KWFW_CMD_VPN_CONNECT_NOTIFY = 41,
    KWFW_CMD_LOOKUP_TOKEN_REQ = 42,
    KWFW_CMD_LOOKUP_TOKEN_RESP = 43,
    KWFW_CMD_CREATE_CLIENT11 = 44,
    KWFW_CMD_KNOWN_CAS = 45,
    KWFW_CMD_PICKED_CA = 46,
    KWFW_CMD_SSL_HANDSHAKE_DONE = 47,
    KWFW_CMD_PEER_INFO = 48,
    KWFW_CMD_MARK_TUNNEL_CONTROL = 49,
    KWFW_CMD_MARK_TUNNEL_EXTRA = 50,
    KWFW_CMD_SET_CFG_CLIENT_CLASS = 51,
    KWFW_CMD_SWITCH_CLIENT_CLASS = 52,
    KWFW_CMD_DISCOVER_STREAMS = 53,
    KWFW_CMD_LIMIT_STREAMS = 54,
    KWFW_CMD_PARK_CLIENT = 55,
    KWFW_CMD_REVIVE_CLIENT = 56,
    KWFW_CMD_ENABLE_COMPRESSION = 57,
    KWFW_CMD_CREATE_VTUNNELS = 58,
    KWFW_CMD_STREAM_SUPPORT = 59,
    KWFW_CMD_CLNT_CONNECT = 100,
    KWFW_CMD_CLNT_SUCCESS = 101,
    KWFW_CMD_CLNT_FAILED = 102,
    KWFW_CMD_CLNT_VM_UP_DOWN = 105,
    KWFW_CMD_CLNT_OVERRIDE_THROT = 108,
    KWFW_CMD_CLNT_GET_RECV_BWIDTH = 109,
    KWFW_CMD_CLNT_GET_SEND_BWIDTH = 110,
    KWFW_CMD_CLNT_GET_BWIDTH_RESP = 111,
    KWFW_CMD_CLNT_SETUP_TPPM_REQ = 112,
    KWFW_CMD_CLNT_SETUP_TPPM_RESP = 113,
    KWFW_CMD_CLNT_ASSIGN_UUID = 114,
    KWFW_CMD_CLNT_RELOAD_CFG = 115,
    KWFW_CMD_CLNT_CONNECT_VPN = 116,
    KWFW_CMD_CLNT_STORE_VPN_TOKEN = 117,
    KWFW_CMD_CLNT_DEL_VPN_TOKEN = 118,
    KWFW_CMD_CLNT_CERT_CNAME_CHANGED = 119,
    KWFW_CMD_CLNT_STATS_CFG_REQ = 120,
    KWFW_CMD_CLNT_STATS_CFG_RESP = 121,
    KWFW_CMD_CLNT_STATS_GET_REQ = 122,
    KWFW_CMD_CLNT_STATS_GET_RESP = 123,
    KWFW_CMD_CLNT_ONLINE_STREAM_INIT = 124,
    KWFW_CMD_CLNT_ONLINE_STREAM_NOTIFY = 125,
};

// The protocol version the client sends in HELLO; a daemon of version 7 or lower is refused.
enum : int32_t { KWFW_PROTOCOL_VERSION = 20 };

// Element ids of the commands. Ids without a name below still have a kind.
enum KWFW_EBML_TAG : uint32_t {
    KWFW_EBML_CMD = 1,
    KWFW_EBML_VERSION = 2,
    KWFW_EBML_CHALLENGE = 3,
    KWFW_EBML_RESPONSE = 4,
    KWFW_EBML_CLIENT_ID = 5,
    KWFW_EBML_CLIENT_GUID = 6,
    KWFW_EBML_CNAME = 7,
    KWFW_EBML_HNAME = 8,
    KWFW_EBML_UUID = 9,
    KWFW_EBML_PORT4 = 10,
    KWFW_EBML_PORT6 = 11,
    KWFW_EBML_ERRNO = 12,
    KWFW_EBML_ERRTEXT = 13,
    KWFW_EBML_DATA = 14,
    KWFW_EBML_KEEPALIVE = 15,
    KWFW_EBML_TAG16 = 16,
    KWFW_EBML_TAG17 = 17,
    KWFW_EBML_TAG18 = 18,
    KWFW_EBML_TAG19 = 19,
    KWFW_EBML_TAG20 = 20,
    KWFW_EBML_REQ_ID = 21,
    KWFW_EBML_TAG22 = 22,
    KWFW_EBML_BWIDTH = 23,
    KWFW_EBML_TOKEN = 24,
    KWFW_EBML_HOST = 25,
    KWFW_EBML_TGT_PORT = 26,
    KWFW_EBML_TAG27 = 27,
    KWFW_EBML_TAG28 = 28,
    KWFW_EBML_TAG29 = 29,
    KWFW_EBML_USER = 30,
    KWFW_EBML_LIST_COUNT = 31,
    KWFW_EBML_LIST = 32,
    KWFW_EBML_LIST_ITEM = 33,
    KWFW_EBML_TAG34 = 34,
    KWFW_EBML_TAG35 = 35,
    KWFW_EBML_TAG36 = 36,
    KWFW_EBML_CA_COUNT = 37,
    KWFW_EBML_CA_LIST = 38,
    KWFW_EBML_CA = 39,
    KWFW_EBML_CA_KIND = 40,
    KWFW_EBML_CA_NUMBER = 41,
    KWFW_EBML_CA_GUID = 42,
    KWFW_EBML_TAG43 = 43,
    KWFW_EBML_LOC_CNAME = 44,
    KWFW_EBML_REM_CNAME = 45,
    KWFW_EBML_CONTROL_UUID = 46,
    KWFW_EBML_TAG47 = 47,
    KWFW_EBML_CLASS_A = 48,
    KWFW_EBML_CLASS_B = 49,
    KWFW_EBML_TAG50 = 50,
    KWFW_EBML_TAG51 = 51,
    KWFW_EBML_CFG_TIME = 52,
    KWFW_EBML_VM_UP = 53,
    KWFW_EBML_SEND_RATE = 54,
    KWFW_EBML_RECV_RATE = 55,
    KWFW_EBML_TGT_HNAME = 56,
    KWFW_EBML_LOCAL_PORT = 57,
    KWFW_EBML_ROUTER_GUID = 58,
    KWFW_EBML_TAG59 = 59,
    KWFW_EBML_PARKED_UUID = 60,
    KWFW_EBML_TAG61 = 61,
    KWFW_EBML_KWD_PORT = 62,
    KWFW_EBML_PROXY_CNAME = 63,
    KWFW_EBML_NEW_CNAME = 64,
    KWFW_EBML_TAG65 = 65,
    KWFW_EBML_TAG66 = 66,
    KWFW_EBML_TAG67 = 67,
    KWFW_EBML_TAG68 = 68,
    KWFW_EBML_TAG69 = 69,
    KWFW_EBML_TAG70 = 70,
    KWFW_EBML_TAG71 = 71,
    KWFW_EBML_ONLINE = 111,
    KWFW_EBML_SRC_IP = 112,
    KWFW_EBML_TAG113 = 113,
    KWFW_EBML_LOG_FROM_CNAME = 114,
    KWFW_EBML_LOG_TO_CNAME = 115,
    KWFW_EBML_TAG116 = 116,
    KWFW_EBML_TAG117 = 117,
    KWFW_EBML_TAG118 = 118,
    KWFW_EBML_TAG119 = 119,
    KWFW_EBML_TAG120 = 120,
    KWFW_EBML_OPAQUE = 121,
    KWFW_EBML_OPAQUE2 = 122,
    KWFW_EBML_TAG124 = 124,
};

// How the decoder collects an element, per id 0 to 124: 0 a number, 1 a string, 2 a nested list,
// 3 raw bytes. Ids of 125 and above have no entry.
enum { KWFW_EBML_TAG_COUNT = 125 };
extern const int32_t kwfw_ebml_tag_types[KWFW_EBML_TAG_COUNT];

struct KwFwCommand {
    uint32_t code;
    unsigned char opaque[8]; // element 121, in host byte order

    union {
        struct { int32_t version; int32_t tag65; } hello;
        struct { int32_t version; int32_t tag65; int64_t tag16; unsigned char opaque2[8]; } welcome;
        struct { unsigned char challenge[16]; } auth_challenge;
        struct { unsigned char response[16]; } auth_response;
        struct { uint32_t client_id; } recv_client_id, create_client, client_connected, delete_client, park_client;
        struct { uint32_t client_id; int32_t tag50; } client_created;
        struct { uint32_t client_id; uint32_t err; const char* errtext; const char* cname; } client_error;
        struct { uint32_t client_id; int32_t data_len; const void* data; } tunnel_data;
        struct { int32_t keepalive; } expect_keep_alive;
        struct { const char* cname; } recv_cname, clnt_get_recv_bwidth, clnt_get_send_bwidth;
        struct { uint32_t client_id; const char* cname; int32_t port4; int32_t port6; } connect_client90;
        struct { uint32_t client_id; int64_t tag16; int64_t tag17; int32_t tag18; } ack_data90;
        struct { const char* cname; uint64_t tag19; const char* req_id; int32_t tag113; } is_reachable_req;
        struct { const char* cname; int32_t tag22; const char* req_id; uint64_t tag19; } is_reachable_resp;
        struct { uint32_t client_id; int32_t data_len; uint64_t tag19; int64_t tag20; const void* data; } tunnel_data10;
        struct { uint32_t client_id; int64_t tag16; int64_t tag17; int32_t tag18; uint64_t tag19; } ack_data10;
        struct {
            uint32_t client_id; const char* cname; const char* hname; int32_t port4; int32_t port6;
        } connect_client_tppm;
        struct { int32_t bwidth; } report_bwidth;
        struct { int32_t data_len; const void* data; } noop;
        struct { const char* uuid; } assign_tunnel_uuid, clnt_assign_uuid;
        struct { uint32_t client_id; const char* uuid; } assign_client_uuid;
        struct { uint32_t err; const char* errtext; } recv_discon_reason, clnt_failed, clnt_stats_cfg_resp;
        struct { uint32_t client_id; uint32_t online; const char* client_guid; const char* cname; } online_report;
        struct {
            uint32_t client_id; const char* src_ip; const char* token; const char* host; int32_t tgt_port;
        } connect_client_vpn;
        struct {
            const char* token; const char* client_guid; const char* host; int32_t tgt_port; int32_t tag27;
        } vpn_connect_notify;
        struct { uint32_t tag28; const char* token; } lookup_token_req;
        struct {
            uint32_t tag28; const char* token; int32_t tag29; int32_t user; int32_t list_count;
            const int32_t* list;
        } lookup_token_resp;
        struct {
            uint32_t client_id; const char* cname; const char* uuid; int32_t tag113; int32_t tag117;
            int32_t tag50; int32_t tag124; const char* log_from_cname; const char* log_to_cname;
            int32_t tag116;
        } create_client11;
        struct { uint32_t client_id; int32_t ca_count; const kwfw_ca_desc* cas; } known_cas;
        struct { uint32_t client_id; kwfw_ca_desc ca; } picked_ca;
        struct { uint32_t client_id; uint32_t err; const char* errtext; } ssl_handshake_done;
        struct {
            uint32_t client_id; int32_t tag34; int32_t tag120; int8_t tag35; int8_t tag61; int8_t tag36;
        } peer_info;
        struct { int32_t tag43; } mark_tunnel_control;
        struct { const char* rem_cname; const char* control_uuid; int32_t tag47; } mark_tunnel_extra;
        struct { uint32_t client_id; int32_t class_a; int32_t class_b; } set_cfg_client_class;
        struct { uint32_t client_id; int32_t class_a; } switch_client_class;
        struct { uint32_t client_id; int32_t tag50; } discover_streams;
        struct { int32_t tag51; } limit_streams;
        struct { uint32_t client_id; int64_t tag59; const char* parked_uuid; } revive_client;
        struct { int32_t tag118; int32_t tag119; } create_vtunnels;
        struct { int32_t tag29; int64_t tag16; unsigned char opaque2[8]; } stream_support;
        struct {
            const char* cname; const char* loc_cname; const char* hname; int32_t kwd_port; int32_t port4;
            int32_t port6; int32_t class_a; int32_t class_b;
        } clnt_connect;
        struct { int64_t cfg_time; const char* proxy_cname; } clnt_success;
        struct { const char* cname; int32_t vm_up; } clnt_vm_up_down;
        struct { int32_t recv_rate; int32_t send_rate; } clnt_override_throt;
        struct { int32_t recv_rate; int32_t send_rate; int32_t err; const char* errtext; } clnt_get_bwidth_resp;
        struct {
            const char* cname; const char* hname; int32_t kwd_port; int32_t tgt_port; const char* tgt_hname;
        } clnt_setup_tppm_req;
        struct { int32_t local_port; uint32_t err; const char* errtext; } clnt_setup_tppm_resp;
        struct { const char* router_guid; const char* token; const char* hname; int32_t tgt_port; } clnt_connect_vpn;
        struct { const char* token; int32_t user; int32_t list_count; const int32_t* list; } clnt_store_vpn_token;
        struct { const char* token; } clnt_del_vpn_token;
        struct { const char* new_cname; } clnt_cert_cname_changed;
        struct { int32_t tag66; int32_t tag67; int32_t tag68; int32_t tag69; } clnt_stats_cfg_req;
        struct { int32_t tag70; int32_t tag71; } clnt_stats_get_req;
        struct { uint32_t err; const char* errtext; int32_t data_len; const void* data; } clnt_stats_get_resp;
        struct { const char* cname; const char* client_guid; int32_t online; } clnt_online_stream_notify;
    };
};

// Encodes the command into room bytes at output. Returns the bytes written; or, when they do not
// fit, a required room larger than room (at least 128), having written at most the elements of
// the code and the opaque bytes. Never writes beyond room. Null texts are left out; a data block
// is always written (a null or negative-length one as empty); a list only when its count is
// above zero.
int kwfw_encode_cmd_ebml(const KwFwCommand* command, void* output, int room);

// Decodes length bytes at message into result (overwritten whole). A failure leaves code 0
// (KWFW_CMD_INVALID_CMD) and writes the error line "Failed to decode <name> command: <reason>";
// a code without parameters, or above 125, is logged as unknown and returned with its code. The
// lists of codes 43, 45 and 117 go into listBuffer: when *listSize (bytes available) is smaller
// than the list needs, the needed size is stored in *listSize, the list pointer is null, and the
// caller decodes the same message again with a buffer of that size. The result's texts, data and
// lists point into message and listBuffer.
void kwfw_decode_cmd_ebml(const void* message, int length, KwFwCommand* result, void* listBuffer, int* listSize);
