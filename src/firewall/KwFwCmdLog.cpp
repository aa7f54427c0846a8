/*
 * Turns tunnel daemon protocol commands and raw bytes into log text. kwfw_log_cmd writes the
 * command name from kwfw_cmd2str, then Params appends a parenthesised parameter list built from
 * the union member that matches the command code. The small helpers S, I, J and JU adapt values to
 * the printf conversions, and Format is the single vsnprintf call that every case goes through.
 * kwfw_hexdump logs one line per 16 bytes through the process-wide g_hexLine buffer, so its
 * callers must not run it on two threads at once.
 */
#include "firewall/KwFwCmdLog.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "firewall/KwFwUtils.h"

namespace {

// Substitutes "(null)" for a null text, so %s is never handed a null pointer.
const char* S(const char* text)
{
    return text ? text : "(null)";
}

// Lets unsigned 32-bit ids go through %d; on the usual two's-complement targets a value above
// INT_MAX, such as 4294967295, prints as -1.
int I(uint32_t value)
{
    return static_cast<int>(value);
}

// Widens to intmax_t so %jd matches whether int64_t is long or long long on the platform.
intmax_t J(int64_t value)
{
    return static_cast<intmax_t>(value);
}

// The unsigned counterpart, matching %ju.
uintmax_t JU(uint64_t value)
{
    return static_cast<uintmax_t>(value);
}

// Formats into the parameter part; the result of vsnprintf.
__attribute__((format(printf, 3, 4))) int Format(char* out, int room, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // A room of zero or less passes size 0, so nothing is written. The result is the length the
    // whole text would need, which can exceed room when the output is cut.
    const int rc = vsnprintf(out, room > 0 ? static_cast<size_t>(room) : 0, format, args);
    va_end(args);
    return rc;
}

// "(" then the bytes as upper-case hexadecimal pairs separated by blanks, then ")".
int Bytes16(char* out, int room, const unsigned char* bytes)
{
    // 16 pairs plus 15 separating blanks make 47 characters; with the terminator they fit the 50
    // bytes. Exactly 16 bytes are always read, so bytes must hold at least 16.
    char text[16 * 3 + 2];
    char* p = text;
    for (int i = 0; i < 16; ++i)
        p += snprintf(p, 4, i ? " %02X" : "%02X", bytes[i]);
    // For bytes 00 through 0F the text is "(00 01 02 … 0F)", which is 49 characters.
    return Format(out, room, "(%s)", text);
}

std::string CaText(const kwfw_ca_desc* desc)
{
    // The text is returned as a std::string, so the 128-byte local buffer never has to outlive the
    // call.
    char text[128];
    return kwfw_cadesc2str(desc, text, sizeof text);
}

// The authority list of KNOWN_CAS: ", <text>" per description while the list stays below 512
// bytes, else ", ..." while that still fits.
std::string CaListText(const kwfw_ca_desc* cas, int count)
{
    const size_t limit = 512;
    std::string list;
    // A null cas or a count of zero or less gives an empty list.
    for (int i = 0; cas && i < count; ++i) {
        const std::string item = ", " + CaText(&cas[i]);
        // A description is appended only while the list stays under 512 bytes. For example, with a
        // 500-byte list and a 20-byte item, 520 fails the test, but 505 still fits, so ", ..." is
        // appended instead.
        if (list.size() + item.size() < limit)
            list += item;
        else if (list.size() + 5 < limit)
            list += ", ...";
    }
    return list;
}

// Chooses the fields to print by c.code, so only the member that belongs to that code is read. The
// result is vsnprintf's, which is the length the parameter part needed.
int Params(const KwFwCommand& c, char* o, int r)
{
    switch (c.code) {
    case 1:
        return Format(o, r, "(%d)", c.hello.version);
    case 2:
        return Format(o, r, "(%d)", c.welcome.version);
    case 3:
        return Bytes16(o, r, c.auth_challenge.challenge);
    case 4:
        return Bytes16(o, r, c.auth_response.response);
    // All of these codes are printed from the recv_client_id member.
    case 8: case 9: case 10: case 12: case 14: case 55:
        return Format(o, r, "(%d)", I(c.recv_client_id.client_id));
    case 13:
        return Format(o, r, "(%d, %d, %s, %s)", I(c.client_error.client_id), I(c.client_error.err),
                      S(c.client_error.errtext), S(c.client_error.cname));
    case 17:
        return Format(o, r, "(%d, %d, ...)", I(c.tunnel_data.client_id), c.tunnel_data.data_len);
    case 21:
        return Format(o, r, "(%d)", c.expect_keep_alive.keepalive);
    case 22: case 109: case 110:
        return Format(o, r, "(%s)", S(c.recv_cname.cname));
    case 24:
        return Format(o, r, "(%d, %s, %d, %d)", I(c.connect_client90.client_id), S(c.connect_client90.cname),
                      c.connect_client90.port4, c.connect_client90.port6);
    case 25:
        return Format(o, r, "(%d, %jd, %jd, %d)", I(c.ack_data90.client_id), J(c.ack_data90.tag16),
                      J(c.ack_data90.tag17), c.ack_data90.tag18);
    case 26:
        return Format(o, r, "(%s, %ju, %s, %d)", S(c.is_reachable_req.cname), JU(c.is_reachable_req.tag19),
                      S(c.is_reachable_req.req_id), c.is_reachable_req.tag113);
    case 27:
        return Format(o, r, "(%s, %d, %ju, %s)", S(c.is_reachable_resp.cname), c.is_reachable_resp.tag22,
                      JU(c.is_reachable_resp.tag19), S(c.is_reachable_resp.req_id));
    case 28:
        return Format(o, r, "(%d, %d, %ju, %jd, ...)", I(c.tunnel_data10.client_id), c.tunnel_data10.data_len,
                      JU(c.tunnel_data10.tag19), J(c.tunnel_data10.tag20));
    case 29:
        return Format(o, r, "(%d, %jd, %jd, %d, %ju)", I(c.ack_data10.client_id), J(c.ack_data10.tag16),
                      J(c.ack_data10.tag17), c.ack_data10.tag18, JU(c.ack_data10.tag19));
    case 30:
        return Format(o, r, "(%d, %s, %s, %d, %d)", I(c.connect_client_tppm.client_id), S(c.connect_client_tppm.cname),
                      S(c.connect_client_tppm.hname), c.connect_client_tppm.port4, c.connect_client_tppm.port6);
    case 32:
        return Format(o, r, "(%d)", c.report_bwidth.bwidth);
    case 35:
        return Format(o, r, "(%d, ...)", c.noop.data_len);
    case 36: case 114:
        return Format(o, r, "(%s)", S(c.assign_tunnel_uuid.uuid));
    case 37:
        return Format(o, r, "(%u, %s)", c.assign_client_uuid.client_id, S(c.assign_client_uuid.uuid));
    case 38: case 102: case 121:
        return Format(o, r, "(%d, %s)", I(c.clnt_failed.err), S(c.clnt_failed.errtext));
    case 39:
        return Format(o, r, "(%d, %c, %s, %s)", I(c.online_report.client_id), c.online_report.online ? 'Y' : 'N',
                      S(c.online_report.cname), S(c.online_report.client_guid));
    case 40:
        return Format(o, r, "(%d, %s, %s, %s, %d)", I(c.connect_client_vpn.client_id), S(c.connect_client_vpn.src_ip),
                      S(c.connect_client_vpn.token), S(c.connect_client_vpn.host), c.connect_client_vpn.tgt_port);
    case 41:
        return Format(o, r, "(%s, %s, %s, %d, %d)", S(c.vpn_connect_notify.token), S(c.vpn_connect_notify.client_guid),
                      S(c.vpn_connect_notify.host), c.vpn_connect_notify.tgt_port, c.vpn_connect_notify.tag27);
    case 42:
        return Format(o, r, "(%s)", S(c.lookup_token_req.token));
    case 118:
        return Format(o, r, "(%s)", S(c.clnt_del_vpn_token.token));
    case 43:
        return Format(o, r, "(%s, %d, %d, %d)", S(c.lookup_token_resp.token), c.lookup_token_resp.tag29,
                      c.lookup_token_resp.user, c.lookup_token_resp.list_count);
    case 44:
        return Format(o, r, "(%d, %s, %s, %d, %d)", I(c.create_client11.client_id), S(c.create_client11.cname),
                      S(c.create_client11.uuid), c.create_client11.tag113, c.create_client11.tag117);
    case 45:
        // The list from CaListText already starts with ", ", so it follows the count directly in
        // the "%d%s" format.
        return Format(o, r, "(%d, %d%s)", I(c.known_cas.client_id), c.known_cas.ca_count,
                      CaListText(c.known_cas.cas, c.known_cas.ca_count).c_str());
    case 46:
        return Format(o, r, "(%d, %s)", I(c.picked_ca.client_id), CaText(&c.picked_ca.ca).c_str());
    case 47:
        return Format(o, r, "(%d, %d, %s)", I(c.ssl_handshake_done.client_id), I(c.ssl_handshake_done.err),
                      S(c.ssl_handshake_done.errtext));
    case 48:
        return Format(o, r, "(%d, %d, %d, %d, %d, %d)", I(c.peer_info.client_id), c.peer_info.tag34,
                      c.peer_info.tag120, c.peer_info.tag35, c.peer_info.tag61, c.peer_info.tag36);
    case 49:
        return Format(o, r, "(%d)", c.mark_tunnel_control.tag43);
    case 50:
        return Format(o, r, "(%s, %s, %d)", S(c.mark_tunnel_extra.rem_cname), S(c.mark_tunnel_extra.control_uuid),
                      c.mark_tunnel_extra.tag47);
    case 51:
        return Format(o, r, "(%d, %s, %s)", I(c.set_cfg_client_class.client_id),
                      kwfw_class2str(c.set_cfg_client_class.class_a), kwfw_class2str(c.set_cfg_client_class.class_b));
    case 52:
        return Format(o, r, "(%d, %s)", I(c.switch_client_class.client_id),
                      kwfw_class2str(c.switch_client_class.class_a));
    case 53:
        return Format(o, r, "(%d, %d)", I(c.discover_streams.client_id), c.discover_streams.tag50);
    case 54:
        return Format(o, r, "(%d)", c.limit_streams.tag51);
    case 56:
        return Format(o, r, "(%d, %s, %jd)", I(c.revive_client.client_id), S(c.revive_client.parked_uuid),
                      J(c.revive_client.tag59));
    case 58:
        return Format(o, r, "(%d, %d)", c.create_vtunnels.tag118, c.create_vtunnels.tag119);
    case 59:
        return Format(o, r, "(%d)", c.stream_support.tag29);
    case 100:
        // The first three values are printed in the same host*client*port form as a mangled host
        // name.
        return Format(o, r, "(%s*%s*%d, %d, %d, %s, %s)", S(c.clnt_connect.hname), S(c.clnt_connect.cname),
                      c.clnt_connect.kwd_port, c.clnt_connect.port4, c.clnt_connect.port6,
                      kwfw_class2str(c.clnt_connect.class_a), kwfw_class2str(c.clnt_connect.class_b));
    case 101:
        return Format(o, r, "(%jd, %s)", J(c.clnt_success.cfg_time), S(c.clnt_success.proxy_cname));
    case 105:
        return Format(o, r, "(%s, %d)", S(c.clnt_vm_up_down.cname), c.clnt_vm_up_down.vm_up);
    case 108:
        return Format(o, r, "(%d, %d)", c.clnt_override_throt.recv_rate, c.clnt_override_throt.send_rate);
    case 111:
        return Format(o, r, "(%d, %d, %d, \"%s\")", c.clnt_get_bwidth_resp.recv_rate, c.clnt_get_bwidth_resp.send_rate,
                      c.clnt_get_bwidth_resp.err, S(c.clnt_get_bwidth_resp.errtext));
    case 112:
        return Format(o, r, "(%s*%s*%d, %s, %d)", S(c.clnt_setup_tppm_req.hname), S(c.clnt_setup_tppm_req.cname),
                      c.clnt_setup_tppm_req.kwd_port, S(c.clnt_setup_tppm_req.tgt_hname),
                      c.clnt_setup_tppm_req.tgt_port);
    case 113:
        return Format(o, r, "(%d, %u, %s)", c.clnt_setup_tppm_resp.local_port, c.clnt_setup_tppm_resp.err,
                      S(c.clnt_setup_tppm_resp.errtext));
    case 116:
        return Format(o, r, "(%s, %s, %s, %d)", S(c.clnt_connect_vpn.router_guid), S(c.clnt_connect_vpn.token),
                      S(c.clnt_connect_vpn.hname), c.clnt_connect_vpn.tgt_port);
    case 117:
        return Format(o, r, "(%s, %d, %d)", S(c.clnt_store_vpn_token.token), c.clnt_store_vpn_token.user,
                      c.clnt_store_vpn_token.list_count);
    case 119:
        return Format(o, r, "(%s)", S(c.clnt_cert_cname_changed.new_cname));
    case 120:
        return Format(o, r, "(%d, %d, %d, %d)", c.clnt_stats_cfg_req.tag66, c.clnt_stats_cfg_req.tag67,
                      c.clnt_stats_cfg_req.tag68, c.clnt_stats_cfg_req.tag69);
    case 122:
        return Format(o, r, "(%d, %d)", c.clnt_stats_get_req.tag70, c.clnt_stats_get_req.tag71);
    case 123:
        return Format(o, r, "(%d, %s, %d, ...)", I(c.clnt_stats_get_resp.err), S(c.clnt_stats_get_resp.errtext),
                      c.clnt_stats_get_resp.data_len);
    case 125:
        return Format(o, r, "(%s, %s, %sLINE)", S(c.clnt_online_stream_notify.cname),
                      S(c.clnt_online_stream_notify.client_guid), c.clnt_online_stream_notify.online ? "ON" : "OFF");
    default:
        // An unlisted code gets a single blank after its name instead of a parameter list.
        return Format(o, r, " ");
    }
}

// The hexdump's line; one per process, as its callers serialise.
char g_hexLine[128];

} // namespace

// Returns the parameter part's length as vsnprintf reports it, not the total length, so a
// truncated line can report more than fits. A null text or a size of zero or less writes nothing
// and returns 0. command itself must not be null.
int kwfw_log_cmd(const KwFwCommand* command, char* text, int size)
{
    if (!text || size <= 0)
        return 0;
    snprintf(text, static_cast<size_t>(size), "%s", kwfw_cmd2str(command->code));
    // When the name fills the buffer, used is size − 1. Params then gets a room of 1 and writes
    // only the terminator.
    const int used = static_cast<int>(strlen(text));
    return Params(*command, text + used, size - used);
}

void kwfw_hexdump(const void* bytes, int length)
{
    const unsigned char* data = static_cast<const unsigned char*>(bytes);
    // A length of zero or less logs nothing.
    for (int start = 0; start < length; start += 16) {
        // Only the last line can be short. With a length of 20, the second line has a count of 4.
        const int count = length - start < 16 ? length - start : 16;
        char* p = g_hexLine;
        for (int i = 0; i < 16; ++i) {
            // An extra blank before columns 0 and 8 splits the hex part into two groups of eight.
            if (i == 0 || i == 8)
                *p++ = ' ';
            if (i < count)
                p += sprintf(p, " %02x", data[start + i]);
            else
                p += sprintf(p, "   ");
        }
        p += sprintf(p, "  |");
        // Only printable ASCII (32 through 126) is shown as itself; every other byte is shown as
        // '.'.
        for (int i = 0; i < count; ++i) {
            const unsigned char c = data[start + i];
            *p++ = c >= 32 && c <= 126 ? static_cast<char>(c) : '.';
        }
        *p++ = '|';
        *p = '\0';
        // The line goes through "%s", so a '%' among the dumped bytes is printed and not taken as
        // a conversion.
        kwfw_log_msg(0, 0, 0, "", "%s", g_hexLine);
    }
}
