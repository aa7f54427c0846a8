// Debug renderings of tunnel commands and the hexadecimal dump.
#include "firewall/KwFwCmdLog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/CapturingDebugLog.h"
#include "firewall/KwFwUtils.h"

namespace kw_fw_cmd_log_test {

// Returns the text up to the first NUL; the vector starts zero-filled, so the result is empty if
// kwfw_log_cmd writes nothing, and the 4096 default leaves room for every rendering here.
std::string Render(const KwFwCommand& command, int size = 4096)
{
    std::vector<char> text(size);
    kwfw_log_cmd(&command, text.data(), size);
    return text.data();
}

// Sets the client's log mask for a scope.
struct LogMask {
    // exchange installs the new mask and keeps the old one, which the destructor puts back even
    // when an ASSERT leaves the test early.
    explicit LogMask(int mask) : previous(kwfw_log_mask.exchange(mask)) {}
    ~LogMask() { kwfw_log_mask.store(previous); }
    int previous;
};

TEST(KwFwCmdLog, Renderings)
{
    KwFwCommand c{};
    c.code = KWFW_CMD_KEEP_ALIVE;
    EXPECT_EQ(Render(c), "KEEP_ALIVE ");
    // A code with no known name renders as UNKNOWN followed by the same trailing blank as a
    // command without parameters.
    c.code = 200;
    EXPECT_EQ(Render(c), "UNKNOWN ");

    c = KwFwCommand{};
    c.code = KWFW_CMD_AUTH_CHALLENGE;
    for (int i = 0; i < 16; ++i)
        c.auth_challenge.challenge[i] = static_cast<unsigned char>(i == 0 ? 0x0C : i * 17);
    EXPECT_EQ(Render(c), "AUTH_CHALLENGE(0C 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF)");

    c = KwFwCommand{};
    c.code = KWFW_CMD_CLNT_ONLINE_STREAM_NOTIFY;
    c.clnt_online_stream_notify = {"cl", "{g}", 0};
    EXPECT_EQ(Render(c), "CLNT_ONLINE_STREAM_NOTIFY(cl, {g}, OFFLINE)");
    c.clnt_online_stream_notify.online = 1;
    EXPECT_EQ(Render(c), "CLNT_ONLINE_STREAM_NOTIFY(cl, {g}, ONLINE)");

    c = KwFwCommand{};
    c.code = KWFW_CMD_ONLINE_REPORT;
    // In the expected text the last two initializer fields are swapped: "cl" comes before "{g}".
    c.online_report = {4, 7, "{g}", "cl"};
    EXPECT_EQ(Render(c), "ONLINE_REPORT(4, Y, cl, {g})");

    c = KwFwCommand{};
    c.code = KWFW_CMD_CLNT_DEL_VPN_TOKEN;
    // A zeroed command leaves the token pointer null, and the rendering shows it as "(null)".
    EXPECT_EQ(Render(c), "CLNT_DEL_VPN_TOKEN((null))");

    c = KwFwCommand{};
    c.code = KWFW_CMD_CLNT_CONNECT;
    c.clnt_connect = {"remote", "local", "host", 8400, 8401, -1, 1, 7};
    EXPECT_EQ(Render(c), "CLNT_CONNECT(host*remote*8400, 8401, -1, control, unknown)");

    c = KwFwCommand{};
    c.code = KWFW_CMD_ACK_DATA10;
    // -16 stays signed, while the all-ones 64-bit value prints unsigned as 18446744073709551615.
    c.ack_data10 = {1, -16, 17, 18, 0xFFFFFFFFFFFFFFFFull};
    EXPECT_EQ(Render(c), "ACK_DATA10(1, -16, 17, 18, 18446744073709551615)");

    c = KwFwCommand{};
    c.code = KWFW_CMD_CLNT_GET_BWIDTH_RESP;
    c.clnt_get_bwidth_resp = {10, 20, 0, "ok"};
    EXPECT_EQ(Render(c), "CLNT_GET_BWIDTH_RESP(10, 20, 0, \"ok\")");

    c = KwFwCommand{};
    c.code = KWFW_CMD_PICKED_CA;
    c.picked_ca.client_id = 2;
    c.picked_ca.ca = {3, 5, "{guid}"};
    EXPECT_EQ(Render(c), "PICKED_CA(2, {guid}/5 CA)");

    // The parameter part is cut at the buffer's end; the result is what it wanted.
    c = KwFwCommand{};
    c.code = KWFW_CMD_RECV_CNAME;
    c.recv_cname.cname = "abcdefgh";
    char small[16];
    // 16 bytes hold "RECV_CNAME(" (11) plus "abcd" (4) and the terminator, yet the call returns
    // 10.
    EXPECT_EQ(kwfw_log_cmd(&c, small, sizeof small), 10);
    EXPECT_STREQ(small, "RECV_CNAME(abcd");
}

TEST(KwFwCmdLog, KnownAuthoritiesAreListedWhileTheyFit)
{
    // 20 descriptions of 43 characters each ("<38-character guid>/1 CA").
    std::vector<kwfw_ca_desc> cas(20);
    for (kwfw_ca_desc& ca : cas) {
        ca.kind = 3;
        ca.number = 1;
        // snprintf writes 38 'g' characters, bounded by the guid field's size.
        snprintf(ca.guid, sizeof ca.guid, "%s", std::string(38, 'g').c_str());
    }
    KwFwCommand c{};
    c.code = KWFW_CMD_KNOWN_CAS;
    c.known_cas = {5, 20, cas.data()};
    // Each item is 2 + 38 + 5 = 45 characters, and the header is 15, so 11 items reach 510 before
    // the ellipses are added.
    std::string item = ", " + std::string(38, 'g') + "/1 CA";
    std::string expected = "KNOWN_CAS(5, 20";
    for (int i = 0; i < 11; ++i)
        expected += item;
    expected += ", ..., ..., ...)";
    EXPECT_EQ(Render(c), expected);
    // With 256 bytes the text stops at 255 characters, partway through an item, instead of listing
    // fewer items.
    EXPECT_EQ(Render(c, 256), expected.substr(0, 255));
}

TEST(KwFwCmdLog, HexDumpLines)
{
    // Sets all 31 low bits of the mask until the end of this test.
    LogMask mask(0x7fffffff);
    CapturingDebugLog log;
    const std::string bytes = "ABCDEFGHIJKLMNOPQRST";
    kwfw_hexdump(bytes.data(), 16);
    kwfw_hexdump(bytes.data(), 20);
    // 16 bytes give one line, 20 give two and 0 give none, so exactly three lines are expected.
    kwfw_hexdump(bytes.data(), 0);
    const std::string full = "  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|";
    std::string shortLine = "  51 52 53 54";
    // full is 70 characters: 50 of hex columns and then "  |...|". "  51 52 53 54" is 13, so 37
    // blanks align "|QRST|" with the full line's text column.
    shortLine += std::string(full.size() - 20 - shortLine.size(), ' ') + "  |QRST|";
    // The whole log lines: the capture's texts lose their leading blanks.
    const std::vector<std::string> raw = log.RawLines();
    ASSERT_EQ(raw.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const std::string& expected = i < 2 ? full : shortLine;
        ASSERT_GE(raw[i].size(), expected.size());
        // Only the tail is compared, because raw lines may carry text before the dump.
        EXPECT_EQ(raw[i].substr(raw[i].size() - expected.size()), expected) << raw[i];
    }

    const unsigned char odd[2] = {0x00, 0x7f};
    CapturingDebugLog second;
    kwfw_hexdump(odd, 2);
    ASSERT_EQ(second.Lines().size(), 1u);
    // Both 0x00 and 0x7f appear as '.' in the character column.
    EXPECT_EQ(second.Lines()[0].text.substr(second.Lines()[0].text.size() - 4), "|..|");
}

}  // namespace kw_fw_cmd_log_test
