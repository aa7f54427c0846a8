// Command, class and certificate authority names, and the tunnel error numbering.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "firewall/KwFwErrno.h"

namespace kw_fw_errno_test {

// Names exist only for the listed codes in two numbered ranges. Numbers in the gaps, past either
// range, and the largest uint32 all give UNKNOWN.
TEST(KwFwErrno, CommandAndClassNames)
{
    const struct {
        uint32_t code;
        const char* name;
    } cases[] = {
        {0, "INVALID_CMD"}, {1, "HELLO"}, {10, "CLIENT_CREATED"}, {12, "CLIENT_CONNECTED"}, {59, "STREAM_SUPPORT"},
        {100, "CLNT_CONNECT"}, {102, "CLNT_FAILED"}, {105, "CLNT_VM_UP_DOWN"}, {125, "CLNT_ONLINE_STREAM_NOTIFY"},
        {11, "UNKNOWN"}, {15, "UNKNOWN"}, {60, "UNKNOWN"}, {99, "UNKNOWN"}, {103, "UNKNOWN"}, {107, "UNKNOWN"},
        {126, "UNKNOWN"}, {4294967295u, "UNKNOWN"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(kwfw_cmd2str(c.code), c.name) << c.code;

    // Only 0 to 2 have class names; 3 and negative values give "unknown".
    EXPECT_STREQ(kwfw_class2str(0), "auto");
    EXPECT_STREQ(kwfw_class2str(1), "control");
    EXPECT_STREQ(kwfw_class2str(2), "bulk");
    EXPECT_STREQ(kwfw_class2str(3), "unknown");
    EXPECT_STREQ(kwfw_class2str(-1), "unknown");
}

TEST(KwFwErrno, CertificateAuthorityTexts)
{
    kwfw_ca_desc desc = {1, 0, ""};
    char buffer[128];
    const struct {
        int kind;
        const char* text;
    } cases[] = {{1, "10.0+ builtin CA"}, {2, "9.0 NexCell CA"}, {3, "guid-x/7 CA"}, {4, "9.0 builtin CA"},
                 {0, "UNKNOWN CA"}, {5, "UNKNOWN CA"}};
    // The GUID and the number appear only in the text for kind 3, as guid/number followed by "
    // CA".
    strcpy(desc.guid, "guid-x");
    desc.number = 7;
    for (const auto& c : cases) {
        desc.kind = c.kind;
        EXPECT_STREQ(kwfw_cadesc2str(&desc, buffer, sizeof buffer), c.text) << c.kind;
    }

    // At most size - 2 characters, always terminated.
    desc.kind = 1;
    memset(buffer, 'x', sizeof buffer);
    // With size 8, six characters plus the terminator are written and nothing past the buffer
    // limit is touched, which is why byte 8 still holds its filler.
    EXPECT_EQ(kwfw_cadesc2str(&desc, buffer, 8), buffer);
    EXPECT_STREQ(buffer, "10.0+ ");
    EXPECT_EQ(buffer[8], 'x');
    EXPECT_STREQ(kwfw_cadesc2str(&desc, buffer, 1), "");

    // A GUID that fills its whole array is still cut at the array.
    desc.kind = 3;
    // The GUID array is filled with no terminator, and the text shows it is read as 64 characters
    // and no further.
    memset(desc.guid, 'g', sizeof desc.guid);
    EXPECT_EQ(std::string(kwfw_cadesc2str(&desc, buffer, sizeof buffer)), std::string(64, 'g') + "/7 CA");
}

TEST(KwFwErrno, PairingWithSystemValues)
{
    // Numbers 0 to 39 are the same on both sides. Tunnel numbers 40 and 79 both map back to
    // EAGAIN. System values without a tunnel pair, such as 123 and -1, all collapse to 92, as
    // ENOMEDIUM does. Tunnel numbers with no system pair map to -1.
    EXPECT_EQ(system2kwfw(EAGAIN), 11);
    EXPECT_EQ(kwfw2system(40), EAGAIN);
    EXPECT_EQ(kwfw2system(79), EAGAIN);
    EXPECT_EQ(system2kwfw(ENOTEMPTY), 39);
    EXPECT_EQ(system2kwfw(ENOMEDIUM), 92);
    EXPECT_EQ(system2kwfw(123), 92);
    EXPECT_EQ(system2kwfw(-1), 92);
    EXPECT_EQ(system2kwfw(ENOMEM), 12);
    EXPECT_EQ(system2kwfw(EINVAL), 22);
    EXPECT_EQ(system2kwfw(ECONNREFUSED), 66);
    EXPECT_EQ(system2kwfw(ELOOP), 67);
    EXPECT_EQ(system2kwfw(EREMOTE), 74);
    EXPECT_EQ(kwfw2system(84), ENOMEM);
    EXPECT_EQ(kwfw2system(88), EINVAL);
    EXPECT_EQ(kwfw2system(65), ETIMEDOUT);
    EXPECT_EQ(kwfw2system(81), ENODATA);
    for (int unpaired : {70, 75, 76, 77, 78, 80, 82, 83, 85, 86, 87, 89, 90, 91, 92, 93, -1})
        EXPECT_EQ(kwfw2system(unpaired), -1) << unpaired;
    for (int same = 0; same < 40; ++same) {
        EXPECT_EQ(system2kwfw(same), same);
        EXPECT_EQ(kwfw2system(same), same);
    }

    // kwfw_errno converts the current errno, so ECONNRESET reads as tunnel number 59.
    errno = ECONNRESET;
    EXPECT_EQ(kwfw_errno(), 59);
}

TEST(KwFwErrno, Texts)
{
    // The texts follow the tunnel numbering: 11 is "Try again" and 40 is "Operation would block",
    // even though both map to EAGAIN. Numbers 90 to 93 and anything out of range give "Unknown
    // error".
    EXPECT_STREQ(kwfw_strerror(0), "No error");
    EXPECT_STREQ(kwfw_strerror(11), "Try again");
    EXPECT_STREQ(kwfw_strerror(39), "Directory not empty");
    EXPECT_STREQ(kwfw_strerror(40), "Operation would block");
    EXPECT_STREQ(kwfw_strerror(69), "No route to host");
    EXPECT_STREQ(kwfw_strerror(70), "Too many processes");
    EXPECT_STREQ(kwfw_strerror(89), "Event object handle not valid");
    for (int none : {90, 91, 92, 93, -1, 1000})
        EXPECT_STREQ(kwfw_strerror(none), "Unknown error") << none;
}

}  // namespace kw_fw_errno_test
