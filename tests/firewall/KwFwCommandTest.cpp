// The tunnel command codec: the bytes of a command on the wire, the room negotiation of the
// encoder, and the decoder's defaults, limits, failures and list negotiation.
#include "firewall/KwFwCommand.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/CapturingDebugLog.h"
#include "process/KwEbml.h"
#include "firewall/KwFwUtils.h"

namespace kw_fw_command_test {

using Bytes = std::vector<unsigned char>;

// Encodes using the size handshake of kwfw_encode_cmd_ebml. It starts with 128 bytes. If the
// encoder returns a length above the room it was given, that length is the room it needs, so the
// buffer grows to it and the encode runs again. If the length fits within the room, it is the
// message size and the buffer is trimmed to it.
Bytes Encode(const KwFwCommand& command)
{
    // A bare keep-alive asks for exactly 128 (see the room test), so commands without texts or
    // lists encode on the first pass.
    Bytes out(128);
    for (;;) {
        const int length = kwfw_encode_cmd_ebml(&command, out.data(), static_cast<int>(out.size()));
        if (length <= static_cast<int>(out.size())) {
            out.resize(length);
            return out;
        }
        // The next pass gets exactly the size the encoder asked for.
        out.resize(length);
    }
}

// A message made with the element writer.
Bytes Message(const std::function<void(kw_ebml_out*)>& write)
{
    // This is room enough for every hand-built message here; the largest is the 5000-character
    // name.
    Bytes out(70000);
    kw_ebml_out writer;
    kw_ebml_out_init(&writer, out.data(), static_cast<int32_t>(out.size()));
    write(&writer);
    // A failure flagged by the writer fails the test here, so no case below decodes a message the
    // writer did not complete.
    EXPECT_FALSE(writer.failed);
    // The buffer is cut to the bytes actually written, so unused room never reaches the decoder as
    // further elements.
    out.resize(kw_ebml_out_length(&writer));
    return out;
}

// Decodes with a list buffer grown as the decoder asks, the way the channel does.
KwFwCommand Decode(const Bytes& message, std::vector<char>* list = nullptr)
{
    // With no list given, a local buffer takes part in the handshake. Passing one lets a test
    // inspect the size it ended at.
    std::vector<char> own;
    std::vector<char>& buffer = list ? *list : own;
    KwFwCommand command;
    for (;;) {
        // size goes in as the room of the list buffer and comes back as the room the decoded list
        // needs. A new buffer starts at 0, so any list forces a second pass.
        int size = static_cast<int>(buffer.size());
        kwfw_decode_cmd_ebml(message.data(), static_cast<int>(message.size()), &command, buffer.data(), &size);
        // A need within the room means the decode finished with any list placed in this buffer.
        if (size <= static_cast<int>(buffer.size()))
            return command;
        // The buffer grows to exactly the reported need, and the whole message is decoded again
        // from the start.
        buffer.resize(size);
    }
}

// The error lines written while decoding message.
std::vector<std::string> DecodeErrors(const Bytes& message, KwFwCommand* command)
{
    // The log captures only while it exists, so it is created before the decode and read before it
    // goes out of scope.
    CapturingDebugLog log;
    *command = Decode(message);
    std::vector<std::string> lines;
    // Level -1 marks the error lines; lines of every other level are dropped.
    for (const CapturedLine& line : log.Lines())
        if (line.level == -1)
            lines.push_back(line.text);
    return lines;
}

// Every message without a usable code gives this line. A code element holding 0 counts as no code.
const std::string kNoCode = "ERROR: Failed to decode next command: Can't find command value tag in the message buffer";

TEST(KwFwCommand, HelloOnTheWire)
{
    KwFwCommand hello{};
    hello.code = KWFW_CMD_HELLO;
    hello.hello.version = 20;
    // Every message begins with a three-byte code element and a ten-byte element carrying the
    // eight opaque bytes (zero here), so parameters start at offset 13. The remaining bytes hold
    // the hello's parameters.
    const Bytes expected = {0x81, 0x81, 0x01, 0xF9, 0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0x82, 0x81, 0x14, 0xC1, 0x81, 0x00};
    EXPECT_EQ(Encode(hello), expected);

    // The opaque bytes are filled only after the layout check. The round trip then shows that the
    // decoder copies all eight back unchanged.
    memcpy(hello.opaque, "ABCDEFGH", 8);
    const KwFwCommand back = Decode(Encode(hello));
    EXPECT_EQ(back.code, KWFW_CMD_HELLO);
    EXPECT_EQ(back.hello.version, 20);
    EXPECT_EQ(memcmp(back.opaque, "ABCDEFGH", 8), 0);
}

TEST(KwFwCommand, NumbersTakeTheirWidths)
{
    KwFwCommand command{};
    command.code = KWFW_CMD_CLIENT_CREATED;
    // The id has its top bit set and still travels in four bytes. The negative tag50 goes out as
    // eight bytes of two's complement. Both read back unchanged.
    command.client_created.client_id = 0xFFFFFFF0u;
    command.client_created.tag50 = -5;
    const Bytes bytes = Encode(command);
    // Skips the 13-byte header of code and opaque elements.
    const Bytes tail(bytes.begin() + 13, bytes.end());
    const Bytes expected = {0x85, 0x84, 0xFF, 0xFF, 0xFF, 0xF0,
                            0xB2, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB};
    EXPECT_EQ(tail, expected);
    const KwFwCommand back = Decode(bytes);
    EXPECT_EQ(back.client_created.client_id, 0xFFFFFFF0u);
    EXPECT_EQ(back.client_created.tag50, -5);
}

TEST(KwFwCommand, StringSizes)
{
    // Strings travel with their terminating NUL. So 126 characters make a 127-byte element whose
    // size takes one byte, and 127 characters make 128 bytes, the first length that needs a
    // two-byte size.
    for (const std::pair<size_t, Bytes>& c : {std::pair<size_t, Bytes>{126, {0xFF}}, {127, {0x40, 0x80}}}) {
        const std::string name(c.first, 'n');
        KwFwCommand command{};
        command.code = KWFW_CMD_RECV_CNAME;
        command.recv_cname.cname = name.c_str();
        const Bytes bytes = Encode(command);
        // The cname element, id 7, is the first parameter after the header.
        EXPECT_EQ(bytes[13], 0x87);
        EXPECT_EQ(Bytes(bytes.begin() + 14, bytes.begin() + 14 + c.second.size()), c.second);
        EXPECT_STREQ(Decode(bytes).recv_cname.cname, name.c_str());
    }
}

TEST(KwFwCommand, RoundTripsKeepEveryFieldAndTheWireOrder)
{
    KwFwCommand c{};
    c.code = KWFW_CMD_CREATE_CLIENT11;
    // The aggregate follows the field order the checks below read back: id, cname, uuid, the four
    // tags, both log names, then tag116.
    c.create_client11 = {7, "client", "{uuid}", 113, -117, 50, 124, "from", nullptr, -116};
    Bytes bytes = Encode(c); // decoded texts point into it
    KwFwCommand back = Decode(bytes);
    EXPECT_EQ(back.create_client11.client_id, 7u);
    EXPECT_STREQ(back.create_client11.cname, "client");
    EXPECT_STREQ(back.create_client11.uuid, "{uuid}");
    EXPECT_EQ(back.create_client11.tag113, 113);
    EXPECT_EQ(back.create_client11.tag117, -117);
    EXPECT_EQ(back.create_client11.tag50, 50);
    EXPECT_EQ(back.create_client11.tag124, 124);
    EXPECT_STREQ(back.create_client11.log_from_cname, "from");
    EXPECT_EQ(back.create_client11.log_to_cname, nullptr); // absent: null, not empty
    EXPECT_EQ(back.create_client11.tag116, -116);

    const char data[] = "xyz";
    c = KwFwCommand{};
    c.code = KWFW_CMD_TUNNEL_DATA10;
    c.tunnel_data10 = {9, 3, 0xFFFFFFFFFFFFFFF1ull, -2, data};
    bytes = Encode(c);
    // Element order 5, 19, 20, 14.
    EXPECT_EQ(bytes[13], 0x85);
    // The offsets follow from element sizes. The id element takes three bytes (13 to 16). tag19
    // and tag20 each take ten: id byte, length byte and eight value bytes. So tag20 starts at 26
    // and the data at 36, even though tag20 holds only -2.
    EXPECT_EQ(bytes[16], 0x93);
    EXPECT_EQ(bytes[26], 0x94);
    EXPECT_EQ(bytes[36], 0x8E);
    back = Decode(bytes);
    EXPECT_EQ(back.tunnel_data10.tag19, 0xFFFFFFFFFFFFFFF1ull);
    EXPECT_EQ(back.tunnel_data10.tag20, 0xFFFFFFFEll); // the low 32 bits only
    ASSERT_EQ(back.tunnel_data10.data_len, 3);
    EXPECT_EQ(memcmp(back.tunnel_data10.data, "xyz", 3), 0);

    c = KwFwCommand{};
    c.code = KWFW_CMD_PEER_INFO;
    // The last three fields are checked, and the two negative ones show that signed values
    // survive.
    c.peer_info = {1, 34, 120, -35, 61, -36};
    bytes = Encode(c);
    back = Decode(bytes);
    EXPECT_EQ(back.peer_info.tag35, -35);
    EXPECT_EQ(back.peer_info.tag61, 61);
    EXPECT_EQ(back.peer_info.tag36, -36);

    c = KwFwCommand{};
    c.code = KWFW_CMD_WELCOME;
    c.welcome.version = 21;
    c.welcome.tag16 = -16;
    // opaque2 holds eight raw bytes without a NUL, so it is compared with memcmp rather than as
    // text.
    memcpy(c.welcome.opaque2, "12345678", 8);
    bytes = Encode(c);
    back = Decode(bytes);
    EXPECT_EQ(back.welcome.tag16, -16);
    EXPECT_EQ(memcmp(back.welcome.opaque2, "12345678", 8), 0);

    c = KwFwCommand{};
    c.code = KWFW_CMD_CLNT_SETUP_TPPM_REQ;
    // The two port checks catch 8400 and 443 being swapped on the way back.
    c.clnt_setup_tppm_req = {"cl", "host", 8400, 443, "target"};
    bytes = Encode(c);
    back = Decode(bytes);
    EXPECT_STREQ(back.clnt_setup_tppm_req.tgt_hname, "target");
    EXPECT_EQ(back.clnt_setup_tppm_req.tgt_port, 443);
    EXPECT_EQ(back.clnt_setup_tppm_req.kwd_port, 8400);

    c = KwFwCommand{};
    c.code = KWFW_CMD_CLNT_CONNECT;
    // cname comes before loc_cname in the aggregate, so the wire order differs from the field
    // order. class_a and class_b differ, so a swap would show.
    c.clnt_connect = {"remote", "local", "host", 8400, 1, 2, 1, 2};
    bytes = Encode(c);
    EXPECT_EQ(bytes[13], 0xAC); // the local client name goes first
    back = Decode(bytes);
    EXPECT_STREQ(back.clnt_connect.loc_cname, "local");
    EXPECT_STREQ(back.clnt_connect.cname, "remote");
    EXPECT_EQ(back.clnt_connect.class_b, 2);
}

TEST(KwFwCommand, TheEncoderAsksForRoomAndNeverWritesBeyondIt)
{
    unsigned char buffer[4096];
    // The fill byte 0xEE marks every byte the encoder leaves alone, so a write past the stated
    // room shows up.
    memset(buffer, 0xEE, sizeof buffer);
    KwFwCommand c{};
    c.code = KWFW_CMD_KEEP_ALIVE;
    // Given one byte short, a bare keep-alive asks for 128 and leaves even the first byte
    // untouched.
    EXPECT_EQ(kwfw_encode_cmd_ebml(&c, buffer, 127), 128);
    EXPECT_EQ(buffer[0], 0xEE);

    const std::string from(300, 'f');
    const std::string to(400, 't');
    c.code = KWFW_CMD_CREATE_CLIENT11;
    c.create_client11.cname = "c";
    c.create_client11.log_from_cname = from.c_str();
    c.create_client11.log_to_cname = to.c_str();
    // The ask grows with the texts: 128, plus 1 for "c", plus 300 and 400 for the log names, 829
    // in all. The byte at the end of the room still holds the fill.
    EXPECT_EQ(kwfw_encode_cmd_ebml(&c, buffer, 200), 128 + 1 + 300 + 400);
    EXPECT_EQ(buffer[200], 0xEE);

    KwFwCommand n{};
    n.code = KWFW_CMD_CLNT_ONLINE_STREAM_NOTIFY;
    n.clnt_online_stream_notify.cname = from.c_str();
    n.clnt_online_stream_notify.client_guid = to.c_str();
    // Two texts of 300 and 400 characters ask for 128 + 300 + 400 = 828.
    EXPECT_EQ(kwfw_encode_cmd_ebml(&n, buffer, 500), 828);
    EXPECT_EQ(buffer[500], 0xEE);
    // Given exactly what it asked for, the encoder fits, and the message decodes with the
    // 400-character guid intact.
    const int written = kwfw_encode_cmd_ebml(&n, buffer, 828);
    EXPECT_LE(written, 828);
    EXPECT_STREQ(Decode(Bytes(buffer, buffer + written)).clnt_online_stream_notify.client_guid, to.c_str());

    // A list asks for 4096 + 16 per entry.
    const int32_t values[3] = {1, 2, 3};
    KwFwCommand token{};
    token.code = KWFW_CMD_CLNT_STORE_VPN_TOKEN;
    token.clnt_store_vpn_token = {"t", 4, 3, values};
    // Three entries from a room of 4000 ask for 4096 + 3 × 16 = 4144.
    EXPECT_EQ(kwfw_encode_cmd_ebml(&token, buffer, 4000), 4096 + 48);

    // Long texts and a long list together: the figures are asked for together, never overrun.
    const std::string longToken(20000, 'k');
    std::vector<int32_t> many(1000, -1);
    // The vector is 64 bytes longer than the room passed, so the sentinel at 20128 lies inside it
    // and can be checked.
    std::vector<unsigned char> big(20128 + 64, 0xEE);
    token.clnt_store_vpn_token = {longToken.c_str(), 4, 1000, many.data()};
    // The 20000-character token alone takes nearly all of the room, so with 1000 entries added the
    // ask must exceed it.
    const int need = kwfw_encode_cmd_ebml(&token, big.data(), 20128);
    EXPECT_GT(need, 20128);
    EXPECT_EQ(big[20128], 0xEE);
    // A new buffer of exactly the asked size must then hold the whole message.
    big.assign(need, 0);
    EXPECT_LE(kwfw_encode_cmd_ebml(&token, big.data(), need), need);
}

TEST(KwFwCommand, UnknownCodesCarryNoParameters)
{
    // The codes 126 and 200 have no parameter layout, so only the header is written and the
    // decoder logs them as unknown.
    for (uint32_t code : {126u, 200u}) {
        KwFwCommand c{};
        c.code = code;
        c.hello.version = 99; // not written
        const Bytes bytes = Encode(c);
        // Only the code and opaque elements are written, three and ten bytes.
        EXPECT_EQ(bytes.size(), 3u + 10u) << code;
        KwFwCommand back;
        const std::vector<std::string> errors = DecodeErrors(bytes, &back);
        char expected[64];
        snprintf(expected, sizeof expected, "ERROR: Unknown command 0x%02x received.", code);
        EXPECT_EQ(errors, std::vector<std::string>{expected});
        // Unlike the refusals below, an unknown code stays in the decoded command instead of being
        // reset to 0.
        EXPECT_EQ(back.code, code);
    }
}

TEST(KwFwCommand, AMessageWithoutACodeFails)
{
    // The opaque element here is a full eight bytes, yet without a code element the message is
    // still refused.
    const Bytes opaqueOnly = Message([](kw_ebml_out* o) { kw_ebml_put_bytes(o, 121, "12345678", 8); });
    // A code element whose value is 0 is treated as no code at all.
    const Bytes zero = Message([](kw_ebml_out* o) { kw_ebml_put_uint32(o, 1, 0); });
    for (const Bytes& message : {Bytes{}, zero, opaqueOnly}) {
        KwFwCommand back;
        EXPECT_EQ(DecodeErrors(message, &back), std::vector<std::string>{kNoCode});
        EXPECT_EQ(back.code, 0u);
    }
}

TEST(KwFwCommand, RepeatedElements)
{
    const Bytes message = Message([](kw_ebml_out* o) {
        kw_ebml_put_uint32(o, 1, KWFW_CMD_HELLO);
        kw_ebml_put_bytes(o, 121, "1234567", 7); // not 8 bytes: ignored
        kw_ebml_put_int32(o, 23, 1);
        kw_ebml_put_int32(o, 23, 2);
        kw_ebml_put_int32(o, 0, 5);   // ids 0 and 125 are skipped
        kw_ebml_put_int32(o, 125, 5);
        kw_ebml_put_uint32(o, 1, KWFW_CMD_REPORT_BWIDTH);
    });
    // Of the two code elements, the later one decides the command. Of the two id 23 values,
    // report_bwidth.bwidth holds the first, 1.
    const KwFwCommand back = Decode(message);
    EXPECT_EQ(back.code, KWFW_CMD_REPORT_BWIDTH);
    EXPECT_EQ(back.report_bwidth.bwidth, 1);
    // The seven-byte opaque element was dropped, so the opaque field stays zeroed.
    EXPECT_EQ(Bytes(back.opaque, back.opaque + 8), Bytes(8, 0));
}

TEST(KwFwCommand, ElementKinds)
{
    // Each element id maps to a kind. The code at 1 and id 124 are kind 0, the cname string at 7
    // is kind 1, and the tunnelled data at 14 is kind 3.
    EXPECT_EQ(kwfw_ebml_tag_types[1], 0);
    EXPECT_EQ(kwfw_ebml_tag_types[7], 1);
    EXPECT_EQ(kwfw_ebml_tag_types[115], 1);
    EXPECT_EQ(kwfw_ebml_tag_types[32], 2);
    EXPECT_EQ(kwfw_ebml_tag_types[110], 2);
    EXPECT_EQ(kwfw_ebml_tag_types[14], 3);
    EXPECT_EQ(kwfw_ebml_tag_types[122], 3);
    EXPECT_EQ(kwfw_ebml_tag_types[124], 0);
}

// Each case: a message and the error line it gives (empty: it decodes).
TEST(KwFwCommand, DecoderRefusals)
{
    struct Case {
        const char* what;
        Bytes message;
        std::string error;
    };
    // 256 characters is the longest cname accepted for code 109. The 5000-character name goes to
    // code 13, which sets no limit.
    const std::string name256(256, 'a');
    const std::string name257(257, 'b');
    const std::string longName(5000, 'c');
    // A message of a code and one raw element.
    auto with = [](uint32_t code, uint32_t id, const std::string& bytes) {
        // The element is written raw. This lets a case supply a string without its NUL or a number
        // of the wrong length.
        return Message([&](kw_ebml_out* o) {
            kw_ebml_put_uint32(o, 1, code);
            kw_ebml_put_bytes(o, id, bytes.data(), static_cast<int32_t>(bytes.size()));
        });
    };
    // Writes only the code, for commands whose required parameter is then absent.
    auto bare = [](uint32_t code) { return Message([&](kw_ebml_out* o) { kw_ebml_put_uint32(o, 1, code); }); };
    const std::string corrupt = "String tag is corrupt (string is not NUL-terminated)";
    // Challenges of 15 and 17 bytes are both refused. Tunnelled data of size 0 is refused whether
    // the element is empty or absent. A string element must end in a NUL, so the empty one fails
    // too.
    std::vector<Case> cases = {
        {"256-character name", with(109, 7, name256 + '\0'), ""},
        {"257-character name", with(109, 7, name257 + '\0'),
         "ERROR: Failed to decode CLNT_GET_RECV_BWIDTH command: KWFW_EBML_CNAME is too long: \"bbb"},
        {"unlimited names", with(13, 7, longName + '\0'), ""},
        {"15-byte challenge", with(3, 3, std::string(15, 'c')),
         "ERROR: Failed to decode AUTH_CHALLENGE command: Invalid challenge data"},
        {"17-byte challenge", with(3, 3, std::string(17, 'c')),
         "ERROR: Failed to decode AUTH_CHALLENGE command: Invalid challenge data"},
        {"no response", bare(4), "ERROR: Failed to decode AUTH_RESPONSE command: Invalid response data"},
        {"empty tunnelled data", with(17, 14, ""),
         "ERROR: Failed to decode TUNNEL_DATA command: Invalid tunneled data size 0 received"},
        {"no tunnelled data", bare(28),
         "ERROR: Failed to decode TUNNEL_DATA10 command: Invalid tunneled data size 0 received"},
        {"empty string element", with(22, 7, ""), "ERROR: Failed to decode RECV_CNAME command: " + corrupt},
        {"unterminated string", with(22, 7, "ab"), "ERROR: Failed to decode RECV_CNAME command: " + corrupt},
        {"nine-byte number", with(21, 15, "123456789"),
         "ERROR: Failed to decode EXPECT_KEEP_ALIVE command: Numeric tag has invalid length (9), message is corrupt"},
        {"element past the end", Bytes{0x81, 0x81, 0x15, 0x8F, 0x84, 0x00},
         "ERROR: Failed to decode EXPECT_KEEP_ALIVE command: Unexpectedly reached the end of message buffer"},
        {"corrupt id", Bytes{0x81, 0x81, 0x15, 0x05},
         "ERROR: Failed to decode EXPECT_KEEP_ALIVE command: Can't decode UTF number: message is corrupt"},
    };
    for (const Case& c : cases) {
        KwFwCommand back;
        const std::vector<std::string> errors = DecodeErrors(c.message, &back);
        // A case that decodes must log nothing and leave a nonzero code.
        if (c.error.empty()) {
            EXPECT_TRUE(errors.empty()) << c.what;
            EXPECT_NE(back.code, 0u) << c.what;
            continue;
        }
        ASSERT_EQ(errors.size(), 1u) << c.what;
        // Only the prefix is compared, because a name error quotes the name and the quote is cut
        // to fit the reason buffer.
        EXPECT_EQ(errors[0].substr(0, c.error.size()), c.error) << c.what;
        // Every refusal resets the code to 0, which tells a refused message apart from a decoded
        // one.
        EXPECT_EQ(back.code, 0u) << c.what;
    }
}

TEST(KwFwCommand, ATooLongNameIsNamedInTheReason)
{
    const std::string name(257, 'b');
    CapturingDebugLog log;
    const KwFwCommand back = Decode(Message([&](kw_ebml_out* o) {
        kw_ebml_put_uint32(o, 1, KWFW_CMD_CLNT_GET_RECV_BWIDTH);
        kw_ebml_put_string(o, 7, name.c_str());
    }));
    // The too-long name refuses the whole command and leaves code 0.
    EXPECT_EQ(back.code, 0u);
    ASSERT_EQ(log.Lines().size(), 1u);
    // The reason is formatted into 256 bytes.
    const std::string reason = ("KWFW_EBML_CNAME is too long: \"" + name + "\"").substr(0, 255);
    EXPECT_EQ(log.Lines()[0].text, "ERROR: Failed to decode CLNT_GET_RECV_BWIDTH command: " + reason);
}

TEST(KwFwCommand, AbsentParametersTakeTheirDefaults)
{
    KwFwCommand back = Decode(Message([](kw_ebml_out* o) { kw_ebml_put_uint32(o, 1, KWFW_CMD_CLNT_CONNECT); }));
    // Absent strings come back as empty texts here, unlike create_client11's log_to_cname, which
    // stays null when absent.
    EXPECT_STREQ(back.clnt_connect.cname, "");
    EXPECT_STREQ(back.clnt_connect.loc_cname, "");
    EXPECT_STREQ(back.clnt_connect.hname, "");
    // Absent ports default to -1, while the two classes default to 0.
    EXPECT_EQ(back.clnt_connect.kwd_port, -1);
    EXPECT_EQ(back.clnt_connect.port4, -1);
    EXPECT_EQ(back.clnt_connect.port6, -1);
    EXPECT_EQ(back.clnt_connect.class_a, 0);
    EXPECT_EQ(back.clnt_connect.class_b, 0);

    back = Decode(Message([](kw_ebml_out* o) { kw_ebml_put_uint32(o, 1, KWFW_CMD_ONLINE_REPORT); }));
    // online defaults to 1 when its element is absent.
    EXPECT_EQ(back.online_report.online, 1u);

    back = Decode(Message([](kw_ebml_out* o) { kw_ebml_put_uint32(o, 1, KWFW_CMD_NOOP); }));
    EXPECT_EQ(back.code, KWFW_CMD_NOOP);
    // A noop without data decodes with a null pointer and zero length, without the size-0 refusal
    // that the tunnel data commands get.
    EXPECT_EQ(back.noop.data_len, 0);
    EXPECT_EQ(back.noop.data, nullptr);

    const Bytes inner = Message([](kw_ebml_out* o) {
        kw_ebml_put_uint32(o, 1, KWFW_CMD_RECV_CNAME);
        // The literal's six bytes include its closing NUL, so the element passes the termination
        // check. Only the inner NUL then cuts the text.
        kw_ebml_put_bytes(o, 7, "ab\0cd", 6);
    });
    back = Decode(inner);
    EXPECT_STREQ(back.recv_cname.cname, "ab"); // an inner NUL ends the text
}

TEST(KwFwCommand, IntegerListsNegotiateTheirBuffer)
{
    const int32_t values[3] = {5, -1, 0x7FFFFFFF};
    KwFwCommand c{};
    c.code = KWFW_CMD_LOOKUP_TOKEN_RESP;
    c.lookup_token_resp = {28, "token", 29, 30, 3, values};
    const Bytes bytes = Encode(c);

    // A room of 4 bytes cannot hold three 4-byte entries.
    std::vector<char> list(4, 'z');
    int size = 4;
    KwFwCommand back;
    kwfw_decode_cmd_ebml(bytes.data(), static_cast<int>(bytes.size()), &back, list.data(), &size);
    // The decoder reports 3 × 4 = 12 bytes, leaves list null and writes nothing into the buffer
    // that is too small.
    EXPECT_EQ(size, 12);
    EXPECT_EQ(back.lookup_token_resp.list, nullptr);
    EXPECT_EQ(std::string(list.data(), 4), "zzzz");

    // size still holds the 12 from the first call, which matches the resized buffer, so the second
    // call fills it.
    list.resize(12);
    kwfw_decode_cmd_ebml(bytes.data(), static_cast<int>(bytes.size()), &back, list.data(), &size);
    // The list points at the caller's buffer, so that buffer must outlive the decoded command.
    ASSERT_EQ(back.lookup_token_resp.list, reinterpret_cast<const int32_t*>(list.data()));
    EXPECT_EQ(back.lookup_token_resp.list_count, 3);
    EXPECT_EQ(back.lookup_token_resp.list[0], 5);
    EXPECT_EQ(back.lookup_token_resp.list[1], -1);
    EXPECT_EQ(back.lookup_token_resp.list[2], 0x7FFFFFFF);
    EXPECT_STREQ(back.lookup_token_resp.token, "token");

    // No list travels for a count of 0.
    c.clnt_store_vpn_token = {"t", 1, 0, values};
    // With a count of 0, values is not sent even though the pointer is set.
    c.code = KWFW_CMD_CLNT_STORE_VPN_TOKEN;
    back = Decode(Encode(c));
    EXPECT_EQ(back.clnt_store_vpn_token.list, nullptr);
    EXPECT_EQ(back.clnt_store_vpn_token.list_count, 0);
}

TEST(KwFwCommand, AuthorityLists)
{
    // Each descriptor is a kind, a number and a guid text; the first has an empty guid.
    kwfw_ca_desc cas[2] = {{1, 0, ""}, {3, 42, "{guid-of-the-authority}"}};
    KwFwCommand c{};
    c.code = KWFW_CMD_KNOWN_CAS;
    c.known_cas = {11, 2, cas};
    std::vector<char> list;
    const KwFwCommand back = Decode(Encode(c), &list);
    // The list buffer holds exactly two descriptors, guid arrays included, with nothing after
    // them.
    EXPECT_EQ(list.size(), 2 * sizeof(kwfw_ca_desc));
    ASSERT_EQ(back.known_cas.ca_count, 2);
    EXPECT_EQ(back.known_cas.cas[0].kind, 1);
    EXPECT_EQ(back.known_cas.cas[1].kind, 3);
    EXPECT_EQ(back.known_cas.cas[1].number, 42);
    EXPECT_STREQ(back.known_cas.cas[1].guid, "{guid-of-the-authority}");

    // An entry element whose inside is corrupt fails with the element reader's text.
    const Bytes bad = Message([](kw_ebml_out* o) {
        kw_ebml_put_uint32(o, 1, KWFW_CMD_KNOWN_CAS);
        kw_ebml_put_int32(o, 37, 1);
        char* listField = kw_ebml_open_list(o, 38);
        kw_ebml_put_bytes(o, 39, "\xA8\x80", 2); // element 40 without a byte
        kw_ebml_close_list(o, listField);
    });
    KwFwCommand failed;
    // The fault lies inside an entry, yet the line names the outer KNOWN_CAS command.
    EXPECT_EQ(DecodeErrors(bad, &failed),
              std::vector<std::string>{"ERROR: Failed to decode KNOWN_CAS command: Numeric tag has invalid length (0), "
                                       "message is corrupt"});
}

TEST(KwFwCommand, PickedAuthorityGuid)
{
    const std::string guid64(64, 'g');
    KwFwCommand c{};
    c.code = KWFW_CMD_PICKED_CA;
    c.picked_ca.client_id = 3;
    c.picked_ca.ca.kind = 3;
    c.picked_ca.ca.number = 9;
    memcpy(c.picked_ca.ca.guid, guid64.data(), 64); // no NUL inside the record
    const KwFwCommand back = Decode(Encode(c));
    EXPECT_EQ(back.code, KWFW_CMD_PICKED_CA);
    // Sixty-four characters without a NUL go in and 63 come back, so a NUL sits at the last
    // position of the guid.
    EXPECT_EQ(std::string(back.picked_ca.ca.guid), guid64.substr(0, 63));
    EXPECT_EQ(back.picked_ca.ca.number, 9);

    const std::string guid65(65, 'h');
    KwFwCommand failed;
    const std::vector<std::string> errors = DecodeErrors(Message([&](kw_ebml_out* o) {
        kw_ebml_put_uint32(o, 1, KWFW_CMD_PICKED_CA);
        kw_ebml_put_string(o, 42, guid65.c_str());
    }), &failed);
    // This prefix is 32 characters. With 65 letters and the closing quote, the reason is 98
    // characters and fits whole, unlike the cname case.
    EXPECT_EQ(errors, std::vector<std::string>{"ERROR: Failed to decode PICKED_CA command: KWFW_EBML_CA_GUID is too long: \"" +
                                               guid65 + "\""});
}

}  // namespace kw_fw_command_test
