/*
 * Encodes tunnel command records into EBML element streams and decodes them back, driven by one
 * parameter table per command code. Layouts() maps each code to a Layout whose Params give element
 * ids and byte offsets into KwFwCommand, so a single encoder and a single decoder serve every
 * code. Encoding writes the code and the opaque bytes, checks that the room covers the estimated
 * size, then writes each parameter in wire order. Decoding first collects the top-level elements
 * into a Decoder, then fills every parameter by id, then reads any list into the caller's list
 * buffer. When that buffer is too small, it reports the size it needs instead; a failed decode is
 * logged and turns the code into KWFW_CMD_INVALID_CMD.
 */
#include "firewall/KwFwCommand.h"

#include <array>
#include <cstdarg>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "process/KwEbml.h"
#include "firewall/KwFwUtils.h"

// Indexed by element id, this gives the Kind (see the enum below) that Collect uses for each
// top-level element: numbers are parsed, strings are checked, and lists and raw elements are kept
// as bytes. Ids at or past KWFW_EBML_TAG_COUNT are never looked up here.
const int32_t kwfw_ebml_tag_types[KWFW_EBML_TAG_COUNT] = {
    //0 1  2  3  4  5  6  7  8  9
    0, 0, 0, 3, 3, 0, 1, 1, 1, 1,  // 0
    0, 0, 0, 1, 3, 0, 0, 0, 0, 0,  // 10
    0, 1, 0, 0, 1, 1, 0, 0, 0, 0,  // 20
    0, 0, 2, 0, 0, 0, 0, 0, 2, 2,  // 30
    0, 0, 1, 0, 1, 1, 1, 0, 0, 0,  // 40
    0, 0, 0, 0, 0, 0, 1, 0, 1, 0,  // 50
    1, 0, 0, 1, 1, 0, 0, 0, 0, 0,  // 60
    0, 0, 2, 1, 0, 0, 1, 0, 0, 1,  // 70
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 80
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 90
    0, 0, 0, 2, 2, 2, 0, 0, 0, 0,  // 100
    2, 0, 1, 0, 1, 1, 0, 0, 0, 0,  // 110
    0, 3, 3, 0, 0,                 // 120
};

namespace {

// The values must match the numbers stored in kwfw_ebml_tag_types, which holds them as plain
// integers.
enum Kind { KIND_NUMBER = 0, KIND_STRING = 1, KIND_LIST = 2, KIND_RAW = 3 };

// How one parameter lies in the record and travels on the wire.
enum ParamType : uint8_t {
    P_U32,
    P_I32,
    P_I8,
    P_I64,
    P_I64_LOW32, // a 64-bit field of which the decoder keeps the low 32 bits
    P_U64,
    P_STR,        // const char*; absent: "" (or null with absentNull)
    P_GUID64,     // char[64] inside the record; at most 63 characters kept
    P_RAW16,      // exactly 16 bytes, required
    P_OPAQUE8,    // 8 bytes, taken only when exactly 8 arrive
    P_DATA,       // int32 length at offset, pointer at offset2; optional
    P_DATA_REQ,   // as P_DATA, at least one byte required
    P_INT_LIST,   // pointer at offset, int32 count at offset2
    P_CA_LIST,    // pointer at offset, int32 count at offset2
};

// One parameter of a code: its element id, how it is stored and sent, and where it lies in the
// record. offset2 is used only by the data and list types and is 0 otherwise.
struct Param {
    uint8_t id;
    ParamType type;
    // The byte offset of the field in KwFwCommand; for the data types it is the length field, and
    // for the lists it is the pointer.
    uint16_t offset;
    uint16_t offset2;
    int32_t absent; // a number's value when absent; for P_STR non-zero means null
    int32_t max;    // longest text accepted, 0 for no limit
};

// The byte offset of a member path inside KwFwCommand, narrowed to the 16 bits that Param keeps.
#define KWFW_OFF(m) static_cast<uint16_t>(offsetof(KwFwCommand, m))

// N32 and U32 default to 0 when the element is missing. An explicit absent value, such as -1 for
// the ports, replaces that default.
constexpr Param N32(uint8_t id, uint16_t off, int32_t absent = 0) { return {id, P_I32, off, 0, absent, 0}; }
constexpr Param U32(uint8_t id, uint16_t off, int32_t absent = 0) { return {id, P_U32, off, 0, absent, 0}; }
constexpr Param I8(uint8_t id, uint16_t off) { return {id, P_I8, off, 0, 0, 0}; }
constexpr Param I64(uint8_t id, uint16_t off) { return {id, P_I64, off, 0, 0, 0}; }
constexpr Param U64(uint8_t id, uint16_t off) { return {id, P_U64, off, 0, 0, 0}; }
constexpr Param STR(uint8_t id, uint16_t off, int32_t max = 0) { return {id, P_STR, off, 0, 0, max}; }
// STRN differs from STR only in absent = 1, so a missing element decodes to a null pointer rather
// than to an empty text.
constexpr Param STRN(uint8_t id, uint16_t off, int32_t max = 0) { return {id, P_STR, off, 0, 1, max}; }
// The data element always has the id KWFW_EBML_DATA; its length field lies at len and its pointer
// at ptr.
constexpr Param DATA(uint16_t len, uint16_t ptr, bool required)
{
    return {KWFW_EBML_DATA, required ? P_DATA_REQ : P_DATA, len, ptr, 0, 0};
}

// One code's parameters in record order, and the order they go out in when it differs.
struct Layout {
    // This tells a known code with no parameters (count 0) apart from an unknown code, which also
    // has count 0. FindLayout rejects only the second.
    bool known = false;
    const Param* params = nullptr;
    int count = 0;
    const uint8_t* wire = nullptr; // indices into params, or null for record order
};

// N is deduced from the array, so count always equals the number of entries in the table.
template <size_t N>
Layout Make(const Param (&params)[N], const uint8_t* wire = nullptr)
{
    Layout layout;
    layout.known = true;
    layout.params = params;
    layout.count = static_cast<int>(N);
    layout.wire = wire;
    return layout;
}

// A code that carries only its code and opaque bytes: the encoder writes nothing more, and the
// decoder fills no parameter.
Layout MakeEmpty()
{
    Layout layout;
    layout.known = true;
    return layout;
}

// Every parameter table. A single-member struct of several codes shares one table through the
// first member's offsets, which are the same for all of them.
const Param kHello[] = {N32(2, KWFW_OFF(hello.version)), N32(65, KWFW_OFF(hello.tag65))};
const Param kWelcome[] = {N32(2, KWFW_OFF(welcome.version)), N32(65, KWFW_OFF(welcome.tag65)),
                          I64(16, KWFW_OFF(welcome.tag16)),
                          {KWFW_EBML_OPAQUE2, P_OPAQUE8, KWFW_OFF(welcome.opaque2), 0, 0, 0}};
// RAW16 parameters are required. Decoding fails unless the element is present with exactly 16
// bytes.
const Param kChallenge[] = {{KWFW_EBML_CHALLENGE, P_RAW16, KWFW_OFF(auth_challenge.challenge), 0, 0, 0}};
const Param kResponse[] = {{KWFW_EBML_RESPONSE, P_RAW16, KWFW_OFF(auth_response.response), 0, 0, 0}};
// Shared by codes 8, 9, 12, 14 and 55. The static_asserts below check that the single-member
// structs of these codes put client_id at the same offset.
const Param kClientId[] = {U32(5, KWFW_OFF(recv_client_id.client_id))};
const Param kClientCreated[] = {U32(5, KWFW_OFF(client_created.client_id)), N32(50, KWFW_OFF(client_created.tag50))};
const Param kClientError[] = {U32(5, KWFW_OFF(client_error.client_id)), U32(12, KWFW_OFF(client_error.err)),
                              STR(13, KWFW_OFF(client_error.errtext)), STR(7, KWFW_OFF(client_error.cname))};
const Param kTunnelData[] = {U32(5, KWFW_OFF(tunnel_data.client_id)),
                             DATA(KWFW_OFF(tunnel_data.data_len), KWFW_OFF(tunnel_data.data), true)};
const Param kKeepAlive[] = {N32(15, KWFW_OFF(expect_keep_alive.keepalive))};
const Param kBwidth[] = {N32(23, KWFW_OFF(report_bwidth.bwidth))};
const Param kTag43[] = {N32(43, KWFW_OFF(mark_tunnel_control.tag43))};
const Param kTag51[] = {N32(51, KWFW_OFF(limit_streams.tag51))};
const Param kCname256[] = {STR(7, KWFW_OFF(recv_cname.cname), 256)};
const Param kUuid64[] = {STR(9, KWFW_OFF(assign_tunnel_uuid.uuid), 64)};
const Param kToken[] = {STR(24, KWFW_OFF(clnt_del_vpn_token.token))};
const Param kNewCname[] = {STR(64, KWFW_OFF(clnt_cert_cname_changed.new_cname), 256)};
const Param kErrResult[] = {U32(12, KWFW_OFF(clnt_failed.err)), STR(13, KWFW_OFF(clnt_failed.errtext))};
// A missing port decodes to -1, not to 0.
const Param kConnect90[] = {U32(5, KWFW_OFF(connect_client90.client_id)), STR(7, KWFW_OFF(connect_client90.cname), 256),
                            N32(10, KWFW_OFF(connect_client90.port4), -1),
                            N32(11, KWFW_OFF(connect_client90.port6), -1)};
const Param kAckData90[] = {U32(5, KWFW_OFF(ack_data90.client_id)), I64(16, KWFW_OFF(ack_data90.tag16)),
                            I64(17, KWFW_OFF(ack_data90.tag17)), N32(18, KWFW_OFF(ack_data90.tag18))};
// Texts above the max fail the decode. The request id here accepts up to 32768 characters, while
// the names accept up to 256.
const Param kReachReq[] = {STR(7, KWFW_OFF(is_reachable_req.cname), 256), U64(19, KWFW_OFF(is_reachable_req.tag19)),
                           STR(21, KWFW_OFF(is_reachable_req.req_id), 32768),
                           N32(113, KWFW_OFF(is_reachable_req.tag113))};
const Param kReachResp[] = {STR(7, KWFW_OFF(is_reachable_resp.cname), 256), N32(22, KWFW_OFF(is_reachable_resp.tag22)),
                            STR(21, KWFW_OFF(is_reachable_resp.req_id), 32768),
                            U64(19, KWFW_OFF(is_reachable_resp.tag19))};
// The decoder stores only the low 32 bits of tag20, widened to 64 bits. The encoder still sends
// all 64 bits.
const Param kTunnelData10[] = {U32(5, KWFW_OFF(tunnel_data10.client_id)),
                               DATA(KWFW_OFF(tunnel_data10.data_len), KWFW_OFF(tunnel_data10.data), true),
                               U64(19, KWFW_OFF(tunnel_data10.tag19)),
                               {20, P_I64_LOW32, KWFW_OFF(tunnel_data10.tag20), 0, 0, 0}};
// The indices are into kTunnelData10, so the wire order is client_id, tag19, tag20 and then the
// data last, while the record keeps the data second.
const uint8_t kTunnelData10Wire[] = {0, 2, 3, 1};
const Param kAckData10[] = {U32(5, KWFW_OFF(ack_data10.client_id)), I64(16, KWFW_OFF(ack_data10.tag16)),
                            I64(17, KWFW_OFF(ack_data10.tag17)), N32(18, KWFW_OFF(ack_data10.tag18)),
                            U64(19, KWFW_OFF(ack_data10.tag19))};
const Param kConnectTppm[] = {U32(5, KWFW_OFF(connect_client_tppm.client_id)),
                              STR(7, KWFW_OFF(connect_client_tppm.cname), 256),
                              STR(8, KWFW_OFF(connect_client_tppm.hname), 256),
                              N32(10, KWFW_OFF(connect_client_tppm.port4), -1),
                              N32(11, KWFW_OFF(connect_client_tppm.port6), -1)};
const Param kNoop[] = {DATA(KWFW_OFF(noop.data_len), KWFW_OFF(noop.data), false)};
const Param kAssignClientUuid[] = {U32(5, KWFW_OFF(assign_client_uuid.client_id)),
                                   STR(9, KWFW_OFF(assign_client_uuid.uuid), 64)};
// A report without the online element decodes as online = 1.
const Param kOnlineReport[] = {U32(5, KWFW_OFF(online_report.client_id)), U32(111, KWFW_OFF(online_report.online), 1),
                               STR(6, KWFW_OFF(online_report.client_guid), 64),
                               STR(7, KWFW_OFF(online_report.cname), 256)};
// This sends cname before client_guid, the reverse of their order in the record.
const uint8_t kOnlineReportWire[] = {0, 1, 3, 2};
// src_ip decodes to null when absent (STRN), while token and host decode to "".
const Param kConnectVpn[] = {U32(5, KWFW_OFF(connect_client_vpn.client_id)),
                             STRN(112, KWFW_OFF(connect_client_vpn.src_ip), 128),
                             STR(24, KWFW_OFF(connect_client_vpn.token)),
                             STR(25, KWFW_OFF(connect_client_vpn.host), 256),
                             N32(26, KWFW_OFF(connect_client_vpn.tgt_port))};
const Param kVpnNotify[] = {STR(24, KWFW_OFF(vpn_connect_notify.token)),
                            STR(6, KWFW_OFF(vpn_connect_notify.client_guid), 64),
                            STR(25, KWFW_OFF(vpn_connect_notify.host), 256),
                            N32(26, KWFW_OFF(vpn_connect_notify.tgt_port)), N32(27, KWFW_OFF(vpn_connect_notify.tag27))};
const Param kLookupReq[] = {U32(28, KWFW_OFF(lookup_token_req.tag28)), STR(24, KWFW_OFF(lookup_token_req.token))};
// list_count (31) is an ordinary number parameter. DecodeList later reads it through the list's
// offset2 as the number of items to take, so the two entries must name the same field.
const Param kLookupResp[] = {U32(28, KWFW_OFF(lookup_token_resp.tag28)), STR(24, KWFW_OFF(lookup_token_resp.token)),
                             N32(29, KWFW_OFF(lookup_token_resp.tag29)), N32(30, KWFW_OFF(lookup_token_resp.user)),
                             N32(31, KWFW_OFF(lookup_token_resp.list_count)),
                             {KWFW_EBML_LIST, P_INT_LIST, KWFW_OFF(lookup_token_resp.list),
                              KWFW_OFF(lookup_token_resp.list_count), 0, 0}};
const Param kCreateClient11[] = {U32(5, KWFW_OFF(create_client11.client_id)),
                                 STR(7, KWFW_OFF(create_client11.cname), 256),
                                 STR(9, KWFW_OFF(create_client11.uuid), 64),
                                 N32(113, KWFW_OFF(create_client11.tag113)),
                                 N32(117, KWFW_OFF(create_client11.tag117)),
                                 N32(50, KWFW_OFF(create_client11.tag50)),
                                 N32(124, KWFW_OFF(create_client11.tag124)),
                                 STRN(114, KWFW_OFF(create_client11.log_from_cname), 256),
                                 STRN(115, KWFW_OFF(create_client11.log_to_cname), 256),
                                 N32(116, KWFW_OFF(create_client11.tag116))};
// As with the token lists, ca_count travels as its own element and also sets how many CA entries
// the list decoder reads.
const Param kKnownCas[] = {U32(5, KWFW_OFF(known_cas.client_id)), N32(37, KWFW_OFF(known_cas.ca_count)),
                           {KWFW_EBML_CA_LIST, P_CA_LIST, KWFW_OFF(known_cas.cas), KWFW_OFF(known_cas.ca_count), 0, 0}};
// A GUID longer than max (64) fails the decode. The text is copied into the inline field with
// snprintf, bounded by the field size.
const Param kPickedCa[] = {U32(5, KWFW_OFF(picked_ca.client_id)), N32(40, KWFW_OFF(picked_ca.ca.kind)),
                           N32(41, KWFW_OFF(picked_ca.ca.number)),
                           {KWFW_EBML_CA_GUID, P_GUID64, KWFW_OFF(picked_ca.ca.guid), 0, 0, 64}};
const Param kSslDone[] = {U32(5, KWFW_OFF(ssl_handshake_done.client_id)), U32(12, KWFW_OFF(ssl_handshake_done.err)),
                          STR(13, KWFW_OFF(ssl_handshake_done.errtext))};
// The I8 fields decode from the low byte of the number. For example, 0x1FF gives 0xFF, which is -1
// as int8_t.
const Param kPeerInfo[] = {U32(5, KWFW_OFF(peer_info.client_id)), N32(34, KWFW_OFF(peer_info.tag34)),
                           N32(120, KWFW_OFF(peer_info.tag120)), I8(35, KWFW_OFF(peer_info.tag35)),
                           I8(61, KWFW_OFF(peer_info.tag61)), I8(36, KWFW_OFF(peer_info.tag36))};
const Param kTunnelExtra[] = {STR(45, KWFW_OFF(mark_tunnel_extra.rem_cname), 256),
                              STR(46, KWFW_OFF(mark_tunnel_extra.control_uuid), 64),
                              N32(47, KWFW_OFF(mark_tunnel_extra.tag47))};
const Param kSetClass[] = {U32(5, KWFW_OFF(set_cfg_client_class.client_id)),
                           N32(48, KWFW_OFF(set_cfg_client_class.class_a)),
                           N32(49, KWFW_OFF(set_cfg_client_class.class_b))};
const Param kSwitchClass[] = {U32(5, KWFW_OFF(switch_client_class.client_id)),
                              N32(48, KWFW_OFF(switch_client_class.class_a))};
const Param kRevive[] = {U32(5, KWFW_OFF(revive_client.client_id)), I64(59, KWFW_OFF(revive_client.tag59)),
                         STR(60, KWFW_OFF(revive_client.parked_uuid), 64)};
const Param kVtunnels[] = {N32(118, KWFW_OFF(create_vtunnels.tag118)), N32(119, KWFW_OFF(create_vtunnels.tag119))};
const Param kStreamSupport[] = {N32(29, KWFW_OFF(stream_support.tag29)), I64(16, KWFW_OFF(stream_support.tag16)),
                                {KWFW_EBML_OPAQUE2, P_OPAQUE8, KWFW_OFF(stream_support.opaque2), 0, 0, 0}};
const Param kClntConnect[] = {STR(7, KWFW_OFF(clnt_connect.cname), 256), STR(44, KWFW_OFF(clnt_connect.loc_cname), 256),
                              STR(8, KWFW_OFF(clnt_connect.hname), 256),
                              N32(62, KWFW_OFF(clnt_connect.kwd_port), -1), N32(10, KWFW_OFF(clnt_connect.port4), -1),
                              N32(11, KWFW_OFF(clnt_connect.port6), -1), N32(48, KWFW_OFF(clnt_connect.class_a)),
                              N32(49, KWFW_OFF(clnt_connect.class_b))};
// On the wire loc_cname comes first and cname second; the other parameters follow in record order.
const uint8_t kClntConnectWire[] = {1, 0, 2, 3, 4, 5, 6, 7};
const Param kClntSuccess[] = {I64(52, KWFW_OFF(clnt_success.cfg_time)),
                              STR(63, KWFW_OFF(clnt_success.proxy_cname), 256)};
const Param kVmUpDown[] = {STR(7, KWFW_OFF(clnt_vm_up_down.cname), 256), N32(53, KWFW_OFF(clnt_vm_up_down.vm_up))};
const Param kOverrideThrot[] = {N32(55, KWFW_OFF(clnt_override_throt.recv_rate)),
                                N32(54, KWFW_OFF(clnt_override_throt.send_rate))};
// Shared by two tables that send send_rate before recv_rate. kOverrideThrot has only two params,
// so the encoder's loop, bounded by count, reads only the first two indices.
const uint8_t kRatesWire[] = {1, 0, 2, 3};
const Param kBwidthResp[] = {N32(55, KWFW_OFF(clnt_get_bwidth_resp.recv_rate)),
                             N32(54, KWFW_OFF(clnt_get_bwidth_resp.send_rate)),
                             N32(12, KWFW_OFF(clnt_get_bwidth_resp.err)),
                             STR(13, KWFW_OFF(clnt_get_bwidth_resp.errtext))};
const Param kTppmReq[] = {STR(7, KWFW_OFF(clnt_setup_tppm_req.cname), 256),
                          STR(8, KWFW_OFF(clnt_setup_tppm_req.hname), 256),
                          N32(62, KWFW_OFF(clnt_setup_tppm_req.kwd_port)),
                          N32(26, KWFW_OFF(clnt_setup_tppm_req.tgt_port)),
                          STR(56, KWFW_OFF(clnt_setup_tppm_req.tgt_hname), 256)};
// tgt_hname is sent before tgt_port, swapping the last two record fields.
const uint8_t kTppmReqWire[] = {0, 1, 2, 4, 3};
const Param kTppmResp[] = {N32(57, KWFW_OFF(clnt_setup_tppm_resp.local_port)),
                           U32(12, KWFW_OFF(clnt_setup_tppm_resp.err)),
                           STR(13, KWFW_OFF(clnt_setup_tppm_resp.errtext))};
const Param kClntConnectVpn[] = {STR(58, KWFW_OFF(clnt_connect_vpn.router_guid), 64),
                                 STR(24, KWFW_OFF(clnt_connect_vpn.token)),
                                 STR(8, KWFW_OFF(clnt_connect_vpn.hname), 256),
                                 N32(26, KWFW_OFF(clnt_connect_vpn.tgt_port))};
const Param kStoreToken[] = {STR(24, KWFW_OFF(clnt_store_vpn_token.token)), N32(30, KWFW_OFF(clnt_store_vpn_token.user)),
                             N32(31, KWFW_OFF(clnt_store_vpn_token.list_count)),
                             {KWFW_EBML_LIST, P_INT_LIST, KWFW_OFF(clnt_store_vpn_token.list),
                              KWFW_OFF(clnt_store_vpn_token.list_count), 0, 0}};
const Param kStatsCfgReq[] = {N32(66, KWFW_OFF(clnt_stats_cfg_req.tag66)), N32(67, KWFW_OFF(clnt_stats_cfg_req.tag67)),
                              N32(68, KWFW_OFF(clnt_stats_cfg_req.tag68)), N32(69, KWFW_OFF(clnt_stats_cfg_req.tag69))};
const Param kStatsGetReq[] = {N32(70, KWFW_OFF(clnt_stats_get_req.tag70)), N32(71, KWFW_OFF(clnt_stats_get_req.tag71))};
const Param kStatsGetResp[] = {U32(12, KWFW_OFF(clnt_stats_get_resp.err)), STR(13, KWFW_OFF(clnt_stats_get_resp.errtext)),
                               DATA(KWFW_OFF(clnt_stats_get_resp.data_len), KWFW_OFF(clnt_stats_get_resp.data), false)};
const Param kStreamNotify[] = {STR(7, KWFW_OFF(clnt_online_stream_notify.cname)),
                               STR(6, KWFW_OFF(clnt_online_stream_notify.client_guid)),
                               N32(111, KWFW_OFF(clnt_online_stream_notify.online))};

// Codes that share one single-member struct layout must really share its offsets.
static_assert(offsetof(KwFwCommand, park_client.client_id) == offsetof(KwFwCommand, recv_client_id.client_id), "");
// Codes 109 and 110 reuse kCname256, which is built from recv_cname's offset.
static_assert(offsetof(KwFwCommand, clnt_get_send_bwidth.cname) == offsetof(KwFwCommand, recv_cname.cname), "");
static_assert(offsetof(KwFwCommand, clnt_assign_uuid.uuid) == offsetof(KwFwCommand, assign_tunnel_uuid.uuid), "");
static_assert(offsetof(KwFwCommand, recv_discon_reason.errtext) == offsetof(KwFwCommand, clnt_failed.errtext), "");

// Built once on first use as a function-local static; C++ makes that initialisation thread-safe.
// Entries that are never assigned keep known = false, so code 0 and unlisted codes are unknown.
const std::array<Layout, 126>& Layouts()
{
    static const std::array<Layout, 126> table = [] {
        std::array<Layout, 126> t{};
        // Known codes with no parameters.
        for (uint32_t code : {5u, 6u, 7u, 18u, 31u, 33u, 34u, 57u, 115u, 124u})
            t[code] = MakeEmpty();
        for (uint32_t code : {8u, 9u, 12u, 14u, 55u})
            t[code] = Make(kClientId);
        t[21] = Make(kKeepAlive);
        t[32] = Make(kBwidth);
        t[49] = Make(kTag43);
        t[54] = Make(kTag51);
        for (uint32_t code : {22u, 109u, 110u})
            t[code] = Make(kCname256);
        // Codes 36 and 114 share kUuid64, which the clnt_assign_uuid static_assert above supports.
        t[36] = t[114] = Make(kUuid64);
        t[118] = Make(kToken);
        t[119] = Make(kNewCname);
        for (uint32_t code : {38u, 102u, 121u})
            t[code] = Make(kErrResult);
        t[1] = Make(kHello);
        t[2] = Make(kWelcome);
        t[3] = Make(kChallenge);
        t[4] = Make(kResponse);
        t[10] = Make(kClientCreated);
        t[13] = Make(kClientError);
        t[17] = Make(kTunnelData);
        t[24] = Make(kConnect90);
        t[25] = Make(kAckData90);
        t[26] = Make(kReachReq);
        t[27] = Make(kReachResp);
        t[28] = Make(kTunnelData10, kTunnelData10Wire);
        t[29] = Make(kAckData10);
        t[30] = Make(kConnectTppm);
        t[35] = Make(kNoop);
        t[37] = Make(kAssignClientUuid);
        t[39] = Make(kOnlineReport, kOnlineReportWire);
        t[40] = Make(kConnectVpn);
        t[41] = Make(kVpnNotify);
        t[42] = Make(kLookupReq);
        t[43] = Make(kLookupResp);
        t[44] = Make(kCreateClient11);
        t[45] = Make(kKnownCas);
        t[46] = Make(kPickedCa);
        t[47] = Make(kSslDone);
        t[48] = Make(kPeerInfo);
        t[50] = Make(kTunnelExtra);
        t[51] = Make(kSetClass);
        t[52] = Make(kSwitchClass);
        t[53] = Make(kClientCreated); // client_id, tag50: the same offsets as CLIENT_CREATED
        t[56] = Make(kRevive);
        t[58] = Make(kVtunnels);
        t[59] = Make(kStreamSupport);
        t[100] = Make(kClntConnect, kClntConnectWire);
        t[101] = Make(kClntSuccess);
        t[105] = Make(kVmUpDown);
        t[108] = Make(kOverrideThrot, kRatesWire);
        t[111] = Make(kBwidthResp, kRatesWire);
        t[112] = Make(kTppmReq, kTppmReqWire);
        t[113] = Make(kTppmResp);
        t[116] = Make(kClntConnectVpn);
        t[117] = Make(kStoreToken);
        t[120] = Make(kStatsCfgReq);
        t[122] = Make(kStatsGetReq);
        t[123] = Make(kStatsGetResp);
        t[125] = Make(kStreamNotify);
        return t;
    }();
    return table;
}
// Checks that discover_streams keeps tag50 at client_created's offset, so a table built on
// client_created's offsets reads the same bytes.
static_assert(offsetof(KwFwCommand, discover_streams.tag50) == offsetof(KwFwCommand, client_created.tag50), "");

// The layout of a code with parameters or none; null for a code the codec does not know.
const Layout* FindLayout(uint32_t code)
{
    // The size check keeps codes of 126 and above out of the array; both they and unfilled codes
    // give null.
    if (code >= Layouts().size() || !Layouts()[code].known)
        return nullptr;
    return &Layouts()[code];
}

// Field access by offset; memcpy keeps it free of alignment and aliasing assumptions.
template <typename T>
T Get(const KwFwCommand* cmd, uint16_t offset)
{
    // The offset comes from the tables and must name a field of type T; memcpy copies sizeof(T)
    // bytes from there.
    T value;
    memcpy(&value, reinterpret_cast<const char*>(cmd) + offset, sizeof value);
    return value;
}

template <typename T>
void Set(KwFwCommand* cmd, uint16_t offset, T value)
{
    memcpy(reinterpret_cast<char*>(cmd) + offset, &value, sizeof value);
}

// Used for the inline arrays (GUID, 16-byte and 8-byte fields), whose bytes are in the record
// itself rather than behind a pointer.
const char* FieldBytes(const KwFwCommand* cmd, uint16_t offset)
{
    return reinterpret_cast<const char*>(cmd) + offset;
}

// --- Encoding ----------------------------------------------------------------------------------

const int kBaseRoom = 128;

// Gives 0 when the length is zero or negative or the pointer is null. For example, a length of -5
// counts as 0, and the encoder sends an empty element.
int64_t DataLength(const KwFwCommand* cmd, const Param& p)
{
    const int32_t length = Get<int32_t>(cmd, p.offset);
    return length > 0 && Get<const void*>(cmd, p.offset2) ? length : 0;
}

// The room the strings and data of the parameter block ask for.
int64_t StringRoom(const KwFwCommand* cmd, const Layout& layout)
{
    // The base of 128 plus the length of every text, GUID and data block. For example, a
    // 10-character cname and a 20-character errtext give 158. Element headers are not counted
    // separately, only covered by the base.
    int64_t room = kBaseRoom;
    for (int i = 0; i < layout.count; ++i) {
        const Param& p = layout.params[i];
        if (p.type == P_STR) {
            const char* text = Get<const char*>(cmd, p.offset);
            if (text)
                room += static_cast<int64_t>(strlen(text));
        } else if (p.type == P_GUID64) {
            room += static_cast<int64_t>(strnlen(FieldBytes(cmd, p.offset), sizeof(kwfw_ca_desc::guid)));
        } else if (p.type == P_DATA || p.type == P_DATA_REQ) {
            room += DataLength(cmd, p);
        }
    }
    return room;
}

// The room a non-empty list asks for; 0 without one.
int64_t ListRoom(const KwFwCommand* cmd, const Layout& layout)
{
    // Only the first list parameter is considered. It costs 4096 plus 16 bytes per integer or 128
    // per CA, so 10 integers give 4256. An empty or null list costs nothing.
    for (int i = 0; i < layout.count; ++i) {
        const Param& p = layout.params[i];
        if (p.type != P_INT_LIST && p.type != P_CA_LIST)
            continue;
        const int32_t count = Get<int32_t>(cmd, p.offset2);
        if (count <= 0 || !Get<const void*>(cmd, p.offset))
            return 0;
        return 4096 + static_cast<int64_t>(count) * (p.type == P_INT_LIST ? 16 : 128);
    }
    return 0;
}

// A GUID field of 64 characters as a string element; one that fills the field has no NUL there.
void PutGuid(kw_ebml_out* out, uint32_t id, const char* field)
{
    // One byte more than the field, so a GUID filling all 64 bytes still gets a terminator before
    // it is sent.
    char copy[sizeof(kwfw_ca_desc::guid) + 1];
    const size_t length = strnlen(field, sizeof(kwfw_ca_desc::guid));
    memcpy(copy, field, length);
    copy[length] = '\0';
    kw_ebml_put_string(out, id, copy);
}

// A null text is left out entirely, so the decoder treats it as absent and applies its default. A
// list with no items is also left out, but its count still travels as its own number parameter.
void PutParam(kw_ebml_out* out, const KwFwCommand* cmd, const Param& p)
{
    switch (p.type) {
    case P_U32:
        kw_ebml_put_uint32(out, p.id, Get<uint32_t>(cmd, p.offset));
        break;
    case P_I32:
        kw_ebml_put_int32(out, p.id, Get<int32_t>(cmd, p.offset));
        break;
    case P_I8:
        kw_ebml_put_int8(out, p.id, Get<int8_t>(cmd, p.offset));
        break;
    case P_I64:
    // P_I64_LOW32 sends the full 64 bits; only decoding truncates.
    case P_I64_LOW32:
        kw_ebml_put_int64(out, p.id, Get<int64_t>(cmd, p.offset));
        break;
    case P_U64:
        kw_ebml_put_uint64(out, p.id, Get<uint64_t>(cmd, p.offset));
        break;
    case P_STR: {
        const char* text = Get<const char*>(cmd, p.offset);
        if (text)
            kw_ebml_put_string(out, p.id, text);
        break;
    }
    case P_GUID64:
        PutGuid(out, p.id, FieldBytes(cmd, p.offset));
        break;
    case P_RAW16:
        kw_ebml_put_bytes(out, p.id, FieldBytes(cmd, p.offset), 16);
        break;
    case P_OPAQUE8:
        kw_ebml_put_bytes(out, p.id, FieldBytes(cmd, p.offset), 8);
        break;
    case P_DATA:
    case P_DATA_REQ:
        kw_ebml_put_bytes(out, p.id, Get<const void*>(cmd, p.offset2), static_cast<int32_t>(DataLength(cmd, p)));
        break;
    case P_INT_LIST: {
        const int32_t count = Get<int32_t>(cmd, p.offset2);
        const int32_t* list = Get<const int32_t*>(cmd, p.offset);
        if (count <= 0 || !list)
            break;
        // Each handle from kw_ebml_open_list goes to its own close call, inner lists before outer
        // ones, as the CA branch below does.
        char* field = kw_ebml_open_list(out, KWFW_EBML_LIST);
        for (int32_t i = 0; i < count; ++i)
            kw_ebml_put_int32(out, KWFW_EBML_LIST_ITEM, list[i]);
        kw_ebml_close_list(out, field);
        break;
    }
    case P_CA_LIST: {
        const int32_t count = Get<int32_t>(cmd, p.offset2);
        const kwfw_ca_desc* cas = Get<const kwfw_ca_desc*>(cmd, p.offset);
        if (count <= 0 || !cas)
            break;
        char* listField = kw_ebml_open_list(out, KWFW_EBML_CA_LIST);
        for (int32_t i = 0; i < count; ++i) {
            char* entryField = kw_ebml_open_list(out, KWFW_EBML_CA);
            kw_ebml_put_int32(out, KWFW_EBML_CA_KIND, cas[i].kind);
            kw_ebml_put_int32(out, KWFW_EBML_CA_NUMBER, cas[i].number);
            PutGuid(out, KWFW_EBML_CA_GUID, cas[i].guid);
            kw_ebml_close_list(out, entryField);
        }
        kw_ebml_close_list(out, listField);
        break;
    }
    }
}

// The room estimates are 64-bit because a large count times 128 can pass INT_MAX. The returned
// figure is capped there.
int ClampRoom(int64_t room)
{
    return room > INT_MAX ? INT_MAX : static_cast<int>(room);
}

// --- Decoding ----------------------------------------------------------------------------------

const int kMaxEntries = 32;

// A collected top-level element. number is set only for numeric kinds. data and size point into
// the caller's message, so every decoded text and data pointer in the result refers to that buffer
// and is valid only as long as it is.
struct Entry {
    uint32_t id;
    uint64_t number;
    const char* data;
    uint32_t size;
};

// The element names of the texts, for the too-long reason.
const char* StringTagName(uint32_t id)
{
    switch (id) {
    case KWFW_EBML_CLIENT_GUID: return "KWFW_EBML_CLIENT_GUID";
    case KWFW_EBML_CNAME: return "KWFW_EBML_CNAME";
    case KWFW_EBML_HNAME: return "KWFW_EBML_HNAME";
    case KWFW_EBML_UUID: return "KWFW_EBML_UUID";
    case KWFW_EBML_ERRTEXT: return "KWFW_EBML_ERRTEXT";
    case KWFW_EBML_REQ_ID: return "KWFW_EBML_REQ_ID";
    case KWFW_EBML_TOKEN: return "KWFW_EBML_TOKEN";
    case KWFW_EBML_HOST: return "KWFW_EBML_HOST";
    case KWFW_EBML_CA_GUID: return "KWFW_EBML_CA_GUID";
    case KWFW_EBML_LOC_CNAME: return "KWFW_EBML_LOC_CNAME";
    case KWFW_EBML_REM_CNAME: return "KWFW_EBML_REM_CNAME";
    case KWFW_EBML_CONTROL_UUID: return "KWFW_EBML_CONTROL_UUID";
    case KWFW_EBML_TGT_HNAME: return "KWFW_EBML_TGT_HNAME";
    case KWFW_EBML_ROUTER_GUID: return "KWFW_EBML_ROUTER_GUID";
    case KWFW_EBML_PARKED_UUID: return "KWFW_EBML_PARKED_UUID";
    case KWFW_EBML_PROXY_CNAME: return "KWFW_EBML_PROXY_CNAME";
    case KWFW_EBML_NEW_CNAME: return "KWFW_EBML_NEW_CNAME";
    case KWFW_EBML_SRC_IP: return "KWFW_EBML_SRC_IP";
    case KWFW_EBML_LOG_FROM_CNAME: return "KWFW_EBML_LOG_FROM_CNAME";
    case KWFW_EBML_LOG_TO_CNAME: return "KWFW_EBML_LOG_TO_CNAME";
    default: return "KWFW_EBML_TAG";
    }
}

// The decoder's working state: the collected entries and the failure text.
struct Decoder {
    // At most 32 parameter elements are kept; Collect drops any further ones without failing.
    Entry entries[kMaxEntries];
    int count = 0;
    char reason[KW_EBML_ERRTEXT_SIZE] = "";

    // A linear search that returns the first match, so when an id repeats, the first occurrence
    // wins.
    const Entry* find(uint32_t id) const
    {
        for (int i = 0; i < count; ++i)
            if (entries[i].id == id)
                return &entries[i];
        return nullptr;
    }

    // Always returns false, so callers can write return d.fail(...). The format attribute lets the
    // compiler check the arguments, and the text is truncated to the reason buffer.
    __attribute__((format(printf, 2, 3))) bool fail(const char* format, ...)
    {
        va_list args;
        va_start(args, format);
        vsnprintf(reason, sizeof reason, format, args);
        va_end(args);
        return false;
    }
};

// Walks the top-level elements: the code, the opaque bytes and up to 32 parameter entries.
bool Collect(Decoder& d, const char* cursor, const char* end, KwFwCommand* result)
{
    // On a header error, kw_ebml_get_header has already written the reason. The cursor then moves
    // past each element's data whatever its kind.
    while (cursor < end) {
        uint32_t id = 0;
        uint32_t size = 0;
        if (kw_ebml_get_header(&cursor, end, &id, &size, d.reason) != 0)
            return false;
        const char* data = cursor;
        cursor += size;
        // The command element is not kept as an entry. If it repeats, the last value wins, cut to
        // 32 bits.
        if (id == KWFW_EBML_CMD) {
            uint64_t value = 0;
            if (kw_ebml_get_uint(data, size, &value, d.reason) != 0)
                return false;
            result->code = static_cast<uint32_t>(value);
            continue;
        }
        // An opaque element of any other size is ignored, and the field stays zero from the
        // decoder's memset.
        if (id == KWFW_EBML_OPAQUE) {
            if (size == sizeof result->opaque)
                memcpy(result->opaque, data, size);
            continue;
        }
        // Ids 0 and 1, ids beyond the type table and elements past the 32nd are skipped, not
        // treated as errors.
        if (id < 2 || id >= KWFW_EBML_TAG_COUNT || d.count >= kMaxEntries)
            continue;
        Entry& entry = d.entries[d.count];
        entry = Entry{id, 0, data, size};
        // Numbers must parse and strings must pass kw_ebml_check_string, or the whole decode
        // fails. Lists and raw elements are stored without checking.
        if (kwfw_ebml_tag_types[id] == KIND_NUMBER) {
            if (kw_ebml_get_uint(data, size, &entry.number, d.reason) != 0)
                return false;
        } else if (kwfw_ebml_tag_types[id] == KIND_STRING) {
            if (kw_ebml_check_string(data, size, d.reason) != 0)
                return false;
        }
        ++d.count;
    }
    return true;
}

// Sets one field from the entry with its id, or from the parameter's default when that entry is
// missing. Fails only for over-long texts, a bad 16-byte field or missing required data.
bool FillParam(Decoder& d, KwFwCommand* result, const Param& p)
{
    const Entry* e = d.find(p.id);
    switch (p.type) {
    case P_U32:
    case P_I32:
        // Both 32-bit kinds store the low 32 bits of the number. An absent port with default -1 is
        // stored as all-ones bits.
        Set<uint32_t>(result, p.offset, e ? static_cast<uint32_t>(e->number) : static_cast<uint32_t>(p.absent));
        return true;
    case P_I8:
        Set<int8_t>(result, p.offset, e ? static_cast<int8_t>(e->number & 0xFF) : 0);
        return true;
    case P_I64:
    case P_U64:
        Set<uint64_t>(result, p.offset, e ? e->number : 0);
        return true;
    case P_I64_LOW32:
        // Keeps only the low 32 bits as an unsigned value. For example, 0x100000005 becomes 5, and
        // 0xFFFFFFFF becomes 4294967295, not -1.
        Set<int64_t>(result, p.offset, e ? static_cast<int64_t>(e->number & 0xFFFFFFFFu) : 0);
        return true;
    case P_STR: {
        // The pointer is stored before the length check, so the field is already set even when the
        // check fails.
        const char* text = e ? e->data : (p.absent ? nullptr : "");
        Set<const char*>(result, p.offset, text);
        // For example, with max 256 a 257-character name fails. The failure text quotes the name
        // and is cut at the reason buffer's size.
        if (text && p.max > 0 && strlen(text) > static_cast<size_t>(p.max))
            return d.fail("%s is too long: \"%s\"", StringTagName(p.id), text);
        return true;
    }
    case P_GUID64: {
        char* guid = reinterpret_cast<char*>(result) + p.offset;
        const char* text = e ? e->data : "";
        if (strlen(text) > static_cast<size_t>(p.max))
            return d.fail("%s is too long: \"%s\"", StringTagName(p.id), text);
        snprintf(guid, sizeof(kwfw_ca_desc::guid), "%s", text);
        return true;
    }
    case P_RAW16:
        // A missing element and a wrong size give the same failure; the message depends only on
        // whether the field is the challenge or the response.
        if (!e || e->size != 16)
            return d.fail(p.id == KWFW_EBML_CHALLENGE ? "Invalid challenge data" : "Invalid response data");
        memcpy(reinterpret_cast<char*>(result) + p.offset, e->data, 16);
        return true;
    case P_OPAQUE8:
        // Any size other than 8, or no element, clears the field instead of leaving it partly
        // filled.
        if (e && e->size == 8)
            memcpy(reinterpret_cast<char*>(result) + p.offset, e->data, 8);
        else
            memset(reinterpret_cast<char*>(result) + p.offset, 0, 8);
        return true;
    case P_DATA:
    case P_DATA_REQ:
        // For P_DATA_REQ, an element with zero bytes fails just like a missing one; the message
        // then reports size 0.
        if (p.type == P_DATA_REQ && (!e || e->size == 0))
            return d.fail("Invalid tunneled data size %d received", e ? static_cast<int>(e->size) : 0);
        Set<int32_t>(result, p.offset, e ? static_cast<int32_t>(e->size) : 0);
        Set<const void*>(result, p.offset2, e ? e->data : nullptr);
        return true;
    case P_INT_LIST:
    case P_CA_LIST:
        // The first pass only nulls the pointer. The item count has already been filled by its own
        // number parameter, which DecodeList reads in the second pass.
        Set<const void*>(result, p.offset, nullptr); // filled by DecodeList
        return true;
    }
    return true;
}

// Walks the elements of a nested list and hands each element itemId to read(data, size, index),
// at most count of them; other ids are skipped.
template <typename ReadItem>
bool WalkList(Decoder& d, const Entry& list, int32_t count, uint32_t itemId, ReadItem read)
{
    const char* cursor = list.data;
    const char* end = list.data + list.size;
    int32_t filled = 0;
    while (cursor < end && filled < count) {
        uint32_t id = 0;
        uint32_t size = 0;
        if (kw_ebml_get_header(&cursor, end, &id, &size, d.reason) != 0)
            return false;
        const char* data = cursor;
        cursor += size;
        if (id != itemId)
            continue;
        if (!read(data, size, filled++))
            return false;
    }
    return true;
}

// Reads the entries of an integer list into values, at most count of them.
bool ReadIntList(Decoder& d, const Entry& list, int32_t count, int32_t* values)
{
    // Keeps the low 32 bits of each item through memcpy. For example, 0xFFFFFFFF is stored as -1.
    return WalkList(d, list, count, KWFW_EBML_LIST_ITEM, [&](const char* data, uint32_t size, int32_t index) {
        uint64_t value = 0;
        if (kw_ebml_get_uint(data, size, &value, d.reason) != 0)
            return false;
        const uint32_t low = static_cast<uint32_t>(value);
        memcpy(&values[index], &low, sizeof low);
        return true;
    });
}

// Reads the descriptions of an authority list into cas, at most count of them.
bool ReadCaList(Decoder& d, const Entry& list, int32_t count, kwfw_ca_desc* cas)
{
    // Each CA is a nested list parsed on its own. Any field that kw_ebml_parse leaves unset keeps
    // the defaults above: 0, 0 and "".
    return WalkList(d, list, count, KWFW_EBML_CA, [&](const char* data, uint32_t size, int32_t index) {
        int32_t kind = 0;
        int32_t number = 0;
        const char* guid = "";
        kw_ebml_ctx ctx;
        kw_ebml_init(&ctx, data, static_cast<int32_t>(size));
        if (kw_ebml_parse(&ctx, KWFW_EBML_CA_KIND, KW_EBML_INT32, &kind, KWFW_EBML_CA_NUMBER, KW_EBML_INT32, &number,
                          KWFW_EBML_CA_GUID, KW_EBML_STRING, &guid, 0) != 0)
            return d.fail("%s", ctx.errtext);
        kwfw_ca_desc& desc = cas[index];
        desc.kind = kind;
        desc.number = number;
        // snprintf bounds the copy to the GUID field and always terminates it.
        snprintf(desc.guid, sizeof desc.guid, "%s", guid);
        return true;
    });
}

// LIST_NEEDS_ROOM is not an error: the decode still succeeds, with a null list pointer and the
// needed size in *listSize.
enum ListOutcome { LIST_DONE, LIST_NEEDS_ROOM, LIST_FAILED };

// Works out the buffer size the list needs from the decoded count. For example, 10 integers need
// 40 bytes and 3 CAs need 3 * sizeof(kwfw_ca_desc). The items are read only when the caller's
// buffer is at least that big.
ListOutcome DecodeList(Decoder& d, KwFwCommand* result, const Param& p, void* listBuffer, int* listSize)
{
    const int32_t count = Get<int32_t>(result, p.offset2);
    const Entry* list = d.find(p.id);
    // A zero or negative count, or a missing or empty list, leaves the pointer null and succeeds.
    if (count <= 0 || !list || list->size == 0)
        return LIST_DONE;
    const int64_t each = p.type == P_INT_LIST ? static_cast<int64_t>(sizeof(int32_t)) : sizeof(kwfw_ca_desc);
    const int64_t needed = each * count;
    // The count is 32-bit, so the 64-bit product cannot overflow; only its fit in an int for
    // *listSize is checked.
    if (needed > INT_MAX) {
        d.fail("Invalid list size %d received", count);
        return LIST_FAILED;
    }
    const int available = listSize ? *listSize : 0;
    // With listSize null, or when the buffer is missing or too small, nothing is read. The needed
    // size is written back when there is a place to write it.
    if (available < needed || !listBuffer) {
        if (listSize)
            *listSize = static_cast<int>(needed);
        return LIST_NEEDS_ROOM;
    }
    const bool ok = p.type == P_INT_LIST ? ReadIntList(d, *list, count, static_cast<int32_t*>(listBuffer))
                                         : ReadCaList(d, *list, count, static_cast<kwfw_ca_desc*>(listBuffer));
    if (!ok)
        return LIST_FAILED;
    Set<const void*>(result, p.offset, listBuffer);
    return LIST_DONE;
}

// Runs in two passes so that every count field is set before any list is sized from it.
bool DecodeParams(Decoder& d, KwFwCommand* result, const Layout& layout, void* listBuffer, int* listSize)
{
    for (int i = 0; i < layout.count; ++i)
        if (!FillParam(d, result, layout.params[i]))
            return false;
    for (int i = 0; i < layout.count; ++i) {
        const Param& p = layout.params[i];
        if (p.type != P_INT_LIST && p.type != P_CA_LIST)
            continue;
        const ListOutcome outcome = DecodeList(d, result, p, listBuffer, listSize);
        if (outcome == LIST_FAILED)
            return false;
        // Returns at the first list that needs more room. No table has more than one list
        // parameter.
        if (outcome == LIST_NEEDS_ROOM)
            return true;
    }
    return true;
}

const char kDecodeFunction[] = "kwfw_decode_cmd_ebml";

} // namespace

// Returns the number of bytes written. When room is short, it returns a room estimate instead and
// writes no parameter; that figure is 128 below the base, else the string or list estimate.
int kwfw_encode_cmd_ebml(const KwFwCommand* command, void* output, int room)
{
    // Below the base room, nothing is written at all.
    if (room < kBaseRoom)
        return kBaseRoom;
    kw_ebml_out out;
    kw_ebml_out_init(&out, output, room);
    kw_ebml_put_uint32(&out, KWFW_EBML_CMD, command->code);
    kw_ebml_put_bytes(&out, KWFW_EBML_OPAQUE, command->opaque, sizeof command->opaque);
    const Layout* layout = FindLayout(command->code);
    // An unknown code is still encoded, with only its code and opaque bytes.
    if (!layout)
        return kw_ebml_out_length(&out);

    // The code and opaque bytes are already in output when these checks return an estimate.
    const int64_t stringRoom = StringRoom(command, *layout);
    if (room < stringRoom)
        return ClampRoom(stringRoom);
    const int64_t listRoom = ListRoom(command, *layout);
    if (room < listRoom)
        return ClampRoom(listRoom);

    // With a wire order, element i of the message is params[wire[i]], so every table entry is sent
    // exactly once, in the permuted order.
    for (int i = 0; i < layout->count; ++i)
        PutParam(&out, command, layout->params[layout->wire ? layout->wire[i] : i]);
    // Long texts and a long list together can need more than either figure; the bounded output
    // never wrote past the room, and the caller asks again with room for both.
    if (out.failed)
        return ClampRoom(stringRoom + listRoom);
    return kw_ebml_out_length(&out);
}

void kwfw_decode_cmd_ebml(const void* message, int length, KwFwCommand* result, void* listBuffer, int* listSize)
{
    // Zeroing first gives every field not set below a defined value, including the opaque bytes
    // when their element is missing or has the wrong size.
    memset(result, 0, sizeof *result);
    Decoder d;
    const char* begin = static_cast<const char*>(message);
    // A null message or a non-positive length gives an empty range, which then fails below as a
    // message without a code.
    bool ok = Collect(d, begin, begin + (length > 0 && begin ? length : 0), result);
    // A code of 0 means no command element was found, or one that held 0; both are treated as
    // missing.
    if (ok && result->code == 0)
        ok = d.fail("Can't find command value tag in the message buffer");
    if (ok) {
        const Layout* layout = FindLayout(result->code);
        // An unknown code is only logged. The result keeps that code with all parameters zero and
        // is not marked invalid.
        if (!layout) {
            kwfw_log_msg(0, 0, 1, kDecodeFunction, "Unknown command 0x%02x received.", result->code);
            return;
        }
        ok = DecodeParams(d, result, *layout, listBuffer, listSize);
    }
    if (ok)
        return;
    // The failure is logged with the code's name, or with "next" when no code was read, and with
    // the reason the failing step left in d.reason.
    kwfw_log_msg(0, 0, 1, kDecodeFunction, "Failed to decode %s command: %s",
                 result->code ? kwfw_cmd2str(result->code) : "next", d.reason);
    // Any failure, including an over-long text found after other fields were set, leaves the
    // result marked invalid. Fields already filled keep their values.
    result->code = KWFW_CMD_INVALID_CMD;
}
