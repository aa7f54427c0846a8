// The texts the session core records and shows are part of catalogue 9 word for word (two blanks
// after a full stop included); the catalogue keeps all 103 messages with their keys.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "events/EvGetLocText.h"

namespace session_catalogue_test {

// One checked message: its full id, the key recorded for it in catalogue 9's key table, and its
// expected built-in English text.
struct SessionText {
    // The top byte selects the catalogue, 0x09 here, in line with EvLocaleStructList[9] and its
    // lowestId..highestId range. The low bits number the message within it.
    uint32_t id;
    // The key is compared exactly, including suffixes such as ",CLIENT" in
    // KWS_SC_GLOSTCONNECTION,CLIENT.
    const char* key;
    // The text is compared byte for byte with EXPECT_STREQ. Markers such as ^1%s, spacing and
    // punctuation all count, as do the two blanks after full stops in 0x09000056, 0x0900005E,
    // 0x0900005F and 0x09000061.
    const char* text;
};

// The session core's messages, their keys and their English texts.
const SessionText kSessionTexts[] = {
    {0x09000001, "KWS_SC_INVPROTOCOL",
     "^1%sRemote system [^2%s]. Protocol version is invalid."},
    {0x09000003, "KWS_SC_INVARGUMENT",
     "^1%sRemote system [^2%s]. Value for an argument [^3%s] was invalid."},
    {0x0900000D, "KWS_SC_MISSARGUMENT",
     "^1%sRemote system [^2%s]. Required parameter missing [^3%s]."},
    {0x0900000E, "KWS_SC_SINUSE",
     "^1%sRemote system [^2%s]. Socket is currently in an open state - cannot perform desired action."},
    {0x09000010, "KWS_SC_SCONNECT",
     "^1%sRemote machine [^2%s]. The socket connect failed. Error returned [^3%d=^4%s]. Check Network Connectivity."},
    {0x09000011, "KWS_SC_SCONNECT_NOLISTENER",
     "^1%sRemote machine [^2%s]. The socket connect failed - the remote process is not listening. Error returned [^3%d=^4%s]. Check Network Connectivity."},
    {0x09000012, "KWS_SC_SSEND",
     "^1%sRemote system [^2%s]. The socket send failed. Error returned [^3%d=^4%s]."},
    {0x09000013, "KWS_SC_SRECV",
     "^1%sRemote system [^2%s]. The socket receive failed. Error returned [^3%s]."},
    {0x09000016, "KWS_SC_SSELECT",
     "^1%sRemote system [^2%s]. The socket select failed. Error returned [^3%d=^4%s]."},
    {0x09000019, "KWS_SC_SBIND",
     "^1%sRemote system (not applicable). The socket bind to address failed. Error returned [^2%d=^3%s]."},
    {0x0900001E, "KWS_SC_INVSTATE",
     "^1%sRemote system [^2%s]. The socket is in an invalid state [^3%s] for desired action."},
    {0x0900001F, "KWS_SC_TIMEOUT",
     "^1%sRemote system [^2%s]. Receive timed out waiting for message."},
    {0x09000022, "KWS_SC_LOSTCONNECTION",
     "^1%sRemote machine [^2%s]. The socket connection was lost unexpectedly. MyIoctl returned 0 bytes waiting. Check Network Connectivity."},
    {0x09000023, "KWS_SC_AUTHCLIENTNAME",
     "^1%sRemote system [^2%s]. Authentication failed. Could not get the client name from platform information for platform type [^3%s]."},
    {0x09000024, "KWS_SC_AUTHPASSWORD",
     "^1%sRemote system [^2%s]. Could not get the password from platform information or the database - authentication failed."},
    {0x09000025, "KWS_SC_AUTHDBPASSWORD",
     "^1%sRemote system [^2%s]. Could not find the client password in the database - authentication failed."},
    {0x09000026, "KWS_SC_AUTHSERVERFAIL",
     "^1%sRemote system [^2%s]. Failed authentication returned from server."},
    {0x09000027, "KWS_SC_AUTHCLIENTFAIL",
     "^1%sRemote system [^2%s]. Failed authentication returned from client."},
    {0x09000028, "KWS_SC_AUTHBADMSG",
     "^1%sRemote system [^2%s]. Unexpected message type received [^3%x=^4%s] - authentication failed."},
    {0x09000029, "KWS_SC_AUTHENCRYPT",
     "^1%sRemote system [^2%s]. Could not encrypt challenge string when connecting - authentication failed."},
    {0x0900002A, "KWS_SC_AUTHNOMATCH",
     "^1%sRemote system [^2%s]. Password received from client did not match the database password for that client - authentication failed."},
    {0x0900002B, "KWS_SC_ATTACHPOSTMSGERROR",
     "^1%sRemote system [^2%s]. Communications Service returned error when initiating post message processing. Pmtype=[^3%d]."},
    {0x0900002C, "KWS_SC_ATTACHLIBERROR",
     "^1%sRemote system [^2%s]. Communications Service returned error when executing remote library [^3%s] function [^4%s]."},
    {0x0900002D, "KWS_SC_ATTACHEXECERROR",
     "^1%sRemote system [^2%s]. Communications Service returned error when executing remote command [^3%s] arguments [^4%s]."},
    {0x0900002E, "KWS_SC_LOCALFILENOTFOUND",
     "^1%sRemote system [^2%s]. The local file [^3%s] could not be found during file transfer."},
    {0x0900002F, "KWS_SC_REMOTEFILENOTFOUND",
     "^1%sRemote system [^2%s]. The remote file [^3%s] could not be found during file transfer."},
    {0x09000030, "KWS_SC_REMOTENOSPACE",
     "^1%sRemote system [^2%s]. The remote system returned no-space when transferring file [^3%s]."},
    {0x09000031, "KWS_SC_REMOTEWRITEFAILED",
     "^1%sRemote system [^2%s]. The remote system returned write error when transferring file [^3%s]."},
    {0x09000033, "KWS_SC_REMOTEFILEEXISTS",
     "^1%sRemote system [^2%s]. The remote system returned error indicating the file exists when transferring file [^3%s]."},
    {0x09000035, "KWS_SC_REMOTEXFERFAIL",
     "^1%sRemote system [^2%s]. The remote system returned unknown error when transferring file [^3%s]."},
    {0x0900003D, "KWS_SC_REMOTE_EXECUTE",
     "^1%sRemote system [^2%s]. Remote execute request returned error: [^3%s]."},
    {0x0900004B, "KWS_SC_HOSTNAME_RESOLUTION_FAILED",
     "Failed to resolve host name [^1%s]. Please make sure that the DNS settings are appropriate."},
    {0x09000056, "KWS_SC_GINTERNALERROR",
     "Internal Error [^1%ld] in KWSession while communicating with remote host [^2%s].  [^3%s]"},
    {0x09000058, "KWS_SC_GLOSTCONNECTION,CLIENT",
     "The network connection was lost unexpectedly. Check Network Connectivity."},
    {0x09000059, "KWS_SC_GAUTHDBPASSWORD",
     "Authentication failed for host [^1%s]. Could not find the client entry in database."},
    {0x0900005A, "KWS_SC_GAUTHNOMATCH",
     "Authentication failed for host [^1%s]. Network password does not match."},
    {0x0900005B, "KWS_SC_GAUTHPASSWORD",
     "KWSession Authentication failed for host [^1%s]. Password is not available on the host."},
    {0x0900005C, "KWS_SC_GTIMEOUT",
     "Timed out waiting for a response."},
    {0x0900005E, "KWS_SC_GSCONNECT",
     "Unable to connect to remote machine [^1%s].  Please check Network Connectivity."},
    {0x0900005F, "KWS_SC_GSCONNECT_NOLISTENER",
     "Connection to remote machine [^1%s] refused.  Please check that the services are running on the remote machine."},
    {0x09000061, "KWS_SC_GEXECUTE",
     "Unable to execute command [^1%s] on remote machine [^2%s].  Please ensure that the latest feature release is installed on the remote machine. If the problem persists contact your software provider."},
    {0x09000062, "KWS_SC_SSLAUTH",
     "SSL authentication with [^1%s] has failed: [^2%s]"},
    {0x09000063, "KWS_SC_BUILTIN_DENIED",
     "Client [^1%s] is not allowed to connect with built-in certificates. If you are reinstalling, please revoke all the client's outstanding certificates in the Certificate Administration applet of Control Panel in the GUI."},
    {0x09000066, "KWS_SC_NOCA",
     "Peer [^1%s] didn't accept any of our CAs"},
};

// The catalogue's other keys, whose texts the session core does not use.
const struct {
    // Id of a catalogue-9 message; only its key is checked here, never its text.
    uint32_t id;
    // Expected key string for that id, compared exactly against the catalogue's key table.
    const char* key;
} kOtherSessionKeys[] = {
    {0x09000002, "KWS_SC_NEGOTIATE"}, {0x09000004, "KWS_SC_INVMSGTYPE"}, {0x09000005, "KWS_SC_INVMAXDATA"},
    {0x09000006, "KWS_SC_MISSKWSARG"}, {0x09000007, "KWS_SC_MAPSHAREMEM"},
    {0x09000008, "KWS_SC_BADKWDAPPLMSG"}, {0x09000009, "KWS_SC_XDRERROR"},
    {0x0900000A, "KWS_SC_XDRERRORDATA"}, {0x0900000B, "KWS_SC_XDRERRORSPACE"}, {0x0900000C, "KWS_SC_INVDATA"},
    {0x0900000F, "KWS_SC_SOPEN"}, {0x09000014, "KWS_SC_SINTR"}, {0x09000015, "KWS_SC_SACCEPT"},
    {0x09000017, "KWS_SC_SNODATA"}, {0x09000018, "KWS_SC_SADDRESS"}, {0x0900001A, "KWS_SC_SGETSOCKNAME"},
    {0x0900001B, "KWS_SC_SLISTEN"}, {0x0900001C, "KWS_SC_SGETSERVICE"}, {0x0900001D, "KWS_SC_UNEXPMSGTYPE"},
    {0x09000020, "KWS_SC_ABORTED"}, {0x09000021, "KWS_SC_NOREMOTEPORT"},
    {0x09000032, "KWS_SC_LOCALWRITEFAILED"}, {0x09000034, "KWS_SC_LOCALFILEEXISTS"},
    {0x09000036, "KWS_SC_LOCALXFERFAIL"}, {0x09000037, "KWS_SC_REMOTEREADFAILED"},
    {0x09000038, "KWS_SC_LOCALREADFAILED"}, {0x09000039, "KWS_SC_REMOTEOPENFAILED"},
    {0x0900003A, "KWS_SC_LOCALOPENFAILED"}, {0x0900003B, "KWS_SC_RECEIVEFAILURE"},
    {0x0900003C, "KWS_SC_NOPLATFORM"}, {0x0900003E, "KWS_SC_BADPLATFORMTYPE"},
    {0x0900003F, "KWS_SC_INVORMISSARG"}, {0x09000040, "KWS_SC_INVOPNOTNS"},
    {0x09000041, "KWS_SC_NOTINITIALIZED"}, {0x09000042, "KWS_SC_KWNETCONNECT"},
    {0x09000043, "KWS_SC_PREINSTALLCONNECT"}, {0x09000044, "KWS_SC_KWNETMESSAGEINITIDS"},
    {0x09000045, "KWS_SC_KWNETMESSAGEINITDLL"}, {0x09000046, "KWS_SC_KWNETMESSAGEINITHOST"},
    {0x09000047, "KWS_SC_MALLOCFAILED"}, {0x09000048, "KWS_SC_KWNETMESSAGECONNECT"},
    {0x09000049, "KWS_SC_PLATFORMTYPENOTNEXNET"}, {0x0900004A, "KWS_SC_XMLCONVERTFAIL"},
    {0x0900004C, "KWS_SC_UPGRADE_TO_IMPERSONATE"}, {0x0900004D, "KWS_SC_SESSIONPOOLINITFAIL"},
    {0x0900004E, "KWS_SC_COMINITIALIZATIONFAILED"}, {0x0900004F, "KWS_SC_COMSERVERSECUREFAILED"},
    {0x09000050, "KWS_SC_COMCLIENTSECUREFAILED"}, {0x09000051, "KWS_SC_SECSESSIONKEYFAILED"},
    {0x09000052, "KWS_SC_SECPUBLICKEYFAILED"}, {0x09000053, "KWS_SC_SECSYSTEMTIMEFAILED"},
    {0x09000054, "KWS_SC_SECENCODEFAILED"}, {0x09000055, "KWS_SC_SECDECODEFAILED"},
    {0x09000057, "KWS_SC_GINTERNALERROR_NO_HOST"}, {0x0900005D, "KWS_SC_BLACKLISTED"},
    {0x09000060, "KWS_SC_GSCONNECT_RESOLVEFAILED"}, {0x09000064, "KWS_SC_REMOTEMOVEFAILED"},
    {0x09000065, "KWS_SC_TOOMANY_CERTS"}, {0x09000067, "KWA_ERROR_OFFLINE_SNAP_REPLICATION"},
};

// Returns the text of id's record in catalogue 9's key table, which is the key string. The record
// is dereferenced without a check, so this is used only for ids the tables list.
const char* Key(uint32_t id)
{
    return GetLocaleRecord(id, EvLocaleStructList[9].keys)->text;
}

// Checks each listed text and key, then checks that the two tables together span the catalogue's
// whole id range.
TEST(SessionCatalogue, HoldsTheSessionTextsWordForWord)
{
    // Collects every id from both tables. As a set it counts an id listed twice only once, so a
    // duplicate would lower the total below 103.
    std::set<uint32_t> seen;
    for (const SessionText& row : kSessionTexts) {
        // Locale 0 yields the built-in English text, so no language pack takes part in this test.
        const char* text = EvGetTextRaw(row.id, 0);
        // ASSERT stops the test on a null text before EXPECT_STREQ would compare it, and the id is
        // streamed in hex to name the failing row.
        ASSERT_NE(text, nullptr) << std::hex << row.id;
        EXPECT_STREQ(text, row.text) << std::hex << row.id;
        // The text and the key of a message are looked up separately, so each must match on its
        // own.
        EXPECT_STREQ(Key(row.id), row.key) << std::hex << row.id;
        seen.insert(row.id);
    }
    // These rows check keys only; their texts are not used here.
    for (const auto& row : kOtherSessionKeys) {
        EXPECT_STREQ(Key(row.id), row.key) << std::hex << row.id;
        seen.insert(row.id);
    }
    // 0x09000067 - 0x09000001 + 1 = 103, and every listed id lies in that range, so 103 distinct
    // ids mean the two tables cover each id of the catalogue exactly once.
    EXPECT_EQ(seen.size(), 103u) << "every message of the catalogue has its key";
    EXPECT_EQ(EvLocaleStructList[9].lowestId, 0x09000001u);
    EXPECT_EQ(EvLocaleStructList[9].highestId, 0x09000067u);
    // One past highestId has no text.
    EXPECT_EQ(EvGetTextRaw(0x09000068, 0), nullptr);
    // Spot-checks the two blanks after "]." in the connect message, a spacing that a reformatted
    // text would lose.
    EXPECT_NE(strstr(EvGetTextRaw(0x0900005E, 0), "].  Please"), nullptr);
    // Markers ^1 to ^4 in 0x09000010's text give a count of 4.
    EXPECT_EQ(EvGetTextArgCount(0x09000010), 4);
    // The timeout text carries no markers, so its count is 0.
    EXPECT_EQ(EvGetTextArgCount(0x0900005C), 0);
    // 0x09000002 appears only among kOtherSessionKeys, with a key but no text checked, and is
    // expected to count no arguments.
    EXPECT_EQ(EvGetTextArgCount(0x09000002), 0) << "a message without a text here takes no argument";
}

}  // namespace session_catalogue_test
