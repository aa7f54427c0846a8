// The legacy session's failure record: last error texts, the generic messages they turn into, the
// status of aborts, and the plain functions that write the class's debug lines and event texts.
#include <errno.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/CapturingDebugLog.h"
#include "base/KWPI_Focus.h"
#include "events/EvGetLocText.h"
#include "session/legacy/LegacyFixture.h"

namespace legacy_errors_test {

using kwtest::LegacyFixture;

// Reads the recorded text through getLastError, which must return 1. A null text pointer comes
// back as "(null)", so a comparison fails visibly instead of building a string from null.
std::string LastErrorText(KWSessionDeprecated& session)
{
    // Seeded with null so that a pointer the call never set can be told apart from an empty text.
    char* text = nullptr;
    uint32_t code = 0;
    EXPECT_EQ(1, session.getLastError(&code, &text));
    return text != nullptr ? text : "(null)";
}

// Fetches the generic message of the last recording into a 1024-byte buffer and writes its message
// id through id.
std::string GenericText(KWSessionDeprecated& session, uint32_t* id)
{
    char buffer[1024];
    // The buffer is filled with 'z' first, so a result the call left unterminated would show up as
    // trailing 'z's in the returned string instead of passing as a match.
    memset(buffer, 'z', sizeof buffer);
    EXPECT_EQ(1, session.getLastErrorGenericText(id, buffer, sizeof buffer, 0));
    return buffer;
}

// Searched in the whole lines: a captured line's text ends at its first line break.
bool AnyLineContains(CapturingDebugLog& log, const std::string& part)
{
    // RawLines is used rather than Lines because the send-failure line checked later holds line
    // breaks, and only the raw form keeps the text after them.
    for (const std::string& line : log.RawLines()) {
        if (line.find(part) != std::string::npos)
            return true;
    }
    return false;
}

// The texts of the codes the class records and of the generic messages, as the catalogue must
// hold them.
struct CatalogueRow {
    uint32_t code;
    const char* text;
};

// Each row pairs a code with its exact catalogue text. "^<n>%" marks the n-th argument. Most rows
// begin with a "^1%s" prefix, which the recordings below always pass as "", so their detail texts
// start directly with "Remote system".
const CatalogueRow kCatalogueRows[] = {
    {0x09000001, "^1%sRemote system [^2%s]. Protocol version is invalid."},
    {0x09000003, "^1%sRemote system [^2%s]. Value for an argument [^3%s] was invalid."},
    {0x09000004, "^1%sRemote system [^2%s]. Message type is not PM_CONNECT and protocol has not been negotiated [^3%x=^4%s]."},
    {0x09000005, "^1%sRemote system [^2%s]. Max data value is invalid or has not been negotiated."},
    {0x09000006, "^1%sRemote system (unknown). Could not find KwSession object on the command line."},
    {0x09000008, "^1%sRemote system (unknown). Could not receive Communications Service Application msg. Incoming size [^2%ld] is greater than max size [^3%ld]."},
    {0x09000009, "^1%sRemote system (not applicable). XDR Network byte order routine returned error - message data is invalid."},
    {0x0900000A, "^1%sRemote system [^2%s]. XDR Network byte order routine returned error - message data is invalid [^3%x=^4%s]."},
    {0x0900000C, "^1%sRemote system [^2%s]. Data length [^3%ld] is too big. Protocol max is [^4%ld]. Data max is [^5%ld]."},
    {0x0900000D, "^1%sRemote system [^2%s]. Required parameter missing [^3%s]."},
    {0x0900000E, "^1%sRemote system [^2%s]. Socket is currently in an open state - cannot perform desired action."},
    {0x09000010, "^1%sRemote machine [^2%s]. The socket connect failed. Error returned [^3%d=^4%s]. Check Network Connectivity."},
    {0x09000011, "^1%sRemote machine [^2%s]. The socket connect failed - the remote process is not listening. Error returned [^3%d=^4%s]. Check Network Connectivity."},
    {0x09000012, "^1%sRemote system [^2%s]. The socket send failed. Error returned [^3%d=^4%s]."},
    {0x09000013, "^1%sRemote system [^2%s]. The socket receive failed. Error returned [^3%s]."},
    {0x09000016, "^1%sRemote system [^2%s]. The socket select failed. Error returned [^3%d=^4%s]."},
    {0x09000019, "^1%sRemote system (not applicable). The socket bind to address failed. Error returned [^2%d=^3%s]."},
    {0x0900001A, "^1%sRemote system (not applicable). The socket getsockname failed. Error returned [^2%d=^3%s]."},
    {0x0900001B, "^1%sRemote system (not applicable). The socket listen failed. Error returned [^2%s]."},
    {0x0900001D, "^1%sRemote system [^2%s]. Unexpected message type. Received message type [^3%x=^4%s], Expected message type [^5%x=^6%s]."},
    {0x0900001E, "^1%sRemote system [^2%s]. The socket is in an invalid state [^3%s] for desired action."},
    {0x0900001F, "^1%sRemote system [^2%s]. Receive timed out waiting for message."},
    {0x09000021, "^1%sRemote system [^2%s]. The service [^3%s] could not be found."},
    {0x09000022, "^1%sRemote machine [^2%s]. The socket connection was lost unexpectedly. MyIoctl returned 0 bytes waiting. Check Network Connectivity."},
    {0x09000023, "^1%sRemote system [^2%s]. Authentication failed. Could not get the client name from platform information for platform type [^3%s]."},
    {0x09000024, "^1%sRemote system [^2%s]. Could not get the password from platform information or the database - authentication failed."},
    {0x09000025, "^1%sRemote system [^2%s]. Could not find the client password in the database - authentication failed."},
    {0x09000026, "^1%sRemote system [^2%s]. Failed authentication returned from server."},
    {0x09000027, "^1%sRemote system [^2%s]. Failed authentication returned from client."},
    {0x09000028, "^1%sRemote system [^2%s]. Unexpected message type received [^3%x=^4%s] - authentication failed."},
    {0x09000029, "^1%sRemote system [^2%s]. Could not encrypt challenge string when connecting - authentication failed."},
    {0x0900002A, "^1%sRemote system [^2%s]. Password received from client did not match the database password for that client - authentication failed."},
    {0x0900002B, "^1%sRemote system [^2%s]. Communications Service returned error when initiating post message processing. Pmtype=[^3%d]."},
    {0x0900002C, "^1%sRemote system [^2%s]. Communications Service returned error when executing remote library [^3%s] function [^4%s]."},
    {0x0900002D, "^1%sRemote system [^2%s]. Communications Service returned error when executing remote command [^3%s] arguments [^4%s]."},
    {0x0900003C, "^1%sRemote system [^2%s]. Could not determine platform type."},
    {0x0900003D, "^1%sRemote system [^2%s]. Remote execute request returned error: [^3%s]."},
    {0x0900003E, "^1%sRemote system [^2%s]. Invalid platform type: [^3%s]."},
    {0x0900004A, "^1%s XML Convert: Could not convert XML message [^2%s]. Error [^3%s]."},
    {0x0900004B, "Failed to resolve host name [^1%s]. Please make sure that the DNS settings are appropriate."},
    {0x09000056, "Internal Error [^1%ld] in KWSession while communicating with remote host [^2%s].  [^3%s]"},
    {0x09000057, "Internal Error [^1%ld] in KWSession.  [^2%s]"},
    {0x09000058, "The network connection was lost unexpectedly. Check Network Connectivity."},
    {0x09000059, "Authentication failed for host [^1%s]. Could not find the client entry in database."},
    {0x0900005A, "Authentication failed for host [^1%s]. Network password does not match."},
    {0x0900005B, "KWSession Authentication failed for host [^1%s]. Password is not available on the host."},
    {0x0900005C, "Timed out waiting for a response."},
    {0x0900005D, "Machine [^1%s] is Blacklisted.  It is not allowed to connect."},
    {0x0900005E, "Unable to connect to remote machine [^1%s].  Please check Network Connectivity."},
    {0x0900005F, "Connection to remote machine [^1%s] refused.  Please check that the services are running on the remote machine."},
    {0x09000060, "Unable to resolve host name [^1%s].  Please make sure that the DNS settings are appropriate."},
    {0x09000061, "Unable to execute command [^1%s] on remote machine [^2%s].  Please ensure that the latest feature release is installed on the remote machine. If the problem persists contact your software provider."},
    {0x09000062, "SSL authentication with [^1%s] has failed: [^2%s]"},
};

TEST(LegacyCatalogue, HoldsEveryTextTheClassRecords)
{
    // Guards the row count at 53, so a row added or dropped here fails this check as well as the
    // lookups.
    EXPECT_EQ(53u, sizeof kCatalogueRows / sizeof kCatalogueRows[0]);
    for (const CatalogueRow& row : kCatalogueRows) {
        // EvGetTextRaw gives the unformatted catalogue text, and null means the code has no entry.
        // ASSERT stops the loop there, since the comparisons below would read null.
        const char* text = EvGetTextRaw(row.code, 0);
        ASSERT_NE(nullptr, text) << std::hex << row.code;
        EXPECT_STREQ(row.text, text) << std::hex << row.code;
        // One argument per placeholder "^<n>%".
        int placeholders = 0;
        // Counts a '^' only when a digit 1-9 follows it and the next '%' sits right after that
        // digit. For "Internal Error [^1%ld] in KWSession.  [^2%s]" this gives 2. A bare '^'
        // anywhere else in a text is not counted.
        for (const char* at = row.text; (at = strchr(at, '^')) != nullptr; ++at) {
            if (at[1] >= '1' && at[1] <= '9' && strchr(at, '%') == at + 2)
                ++placeholders;
        }
        // EvGetTextArgCount must agree, so each template's declared argument count matches the
        // placeholders it consumes.
        EXPECT_EQ(placeholders, EvGetTextArgCount(row.code)) << std::hex << row.code;
    }
}

TEST(LegacyLookup, NamesOfValues)
{
    // lookupText maps a value to its name in the given table. A value the table does not hold,
    // such as EPIPE among the file I/O errors, gives "Unknown".
    EXPECT_STREQ("ENOSPC", lookupText(ENOSPC, fileIoErrorMessages));
    EXPECT_STREQ("EROFS", lookupText(EROFS, fileIoErrorMessages));
    EXPECT_STREQ("Unknown", lookupText(EPIPE, fileIoErrorMessages));
    EXPECT_STREQ("ECONNREFUSED", lookupText(ECONNREFUSED, socketErrorMessages));
    EXPECT_STREQ("KWS_STATE_LostConnection", lookupText(KWS_STATE_LostConnection, kwsStateNames));
    // Neither 3 nor 0 is a state in kwsStateNames, so both give "Unknown" rather than a
    // neighbouring name.
    EXPECT_STREQ("Unknown", lookupText(0x3, kwsStateNames));
    EXPECT_STREQ("Unknown", lookupText(0, kwsStateNames));
    int rows = 0;
    // The table ends at the first row whose name is null, and 22 named rows come before it.
    for (const kwsLookup* row = fileIoErrorMessages; row->name != nullptr; ++row)
        ++rows;
    EXPECT_EQ(22, rows);
}

// ---- Recording.

TEST_F(LegacyFixture, InvalidStateTextAndItsGenericMessage)
{
    // A new session starts in KWS_STATE_INIT, and that is the name the lookup supplies as the
    // third argument.
    KWSessionDeprecated session("alpha");
    // Format "sss" takes three strings: the empty "^1" prefix, the host member and the state name.
    // Together they fill the three placeholders of the invalid-state text.
    EXPECT_EQ(1, session.setLastError(KWS_SC_INVSTATE, 0, "sss", "", session.sRemoteHostnameMember,
                                      lookupText(static_cast<int>(session.ulStateMember), kwsStateNames)));
    EXPECT_EQ(KWS_SC_INVSTATE, session.ulLastErrorMember);
    const std::string detail =
        "Remote system [alpha]. The socket is in an invalid state [KWS_STATE_INIT] for desired action.";
    EXPECT_EQ(detail, LastErrorText(session));
    uint32_t id = 0;
    // The generic message wraps the whole detail. 150994974 is 0x0900001E, the recorded code
    // printed in decimal, followed by the host in brackets and then the detail text in the last
    // brackets.
    EXPECT_EQ("Internal Error [150994974] in KWSession while communicating with remote host [alpha].  [" + detail + "]",
              GenericText(session, &id));
    // With a host set, this code maps to the internal-error message that names the host. The "no
    // host" case below gets the variant without a host.
    EXPECT_EQ(KWS_SC_GINTERNALERROR, id);

    EvMessageContainer container;
    // A stale argument already in the container must be dropped: afterwards it holds exactly the
    // three arguments of the generic text.
    container.arguments.AddArgument("stale", 11);
    EXPECT_EQ(1, session.getLastEvMsgContainer(container));
    EXPECT_EQ(KWS_SC_GINTERNALERROR, container.messageId);
    // Severity 400 is what the class assigns to this generic message.
    EXPECT_EQ(400u, container.severity);
    EXPECT_EQ(3, container.arguments.NoOfArgs());
}

// One recording and the generic message it must turn into. record returns setLastError's result,
// generic is the expected id, and a null text leaves the message unchecked.
struct GenericCase {
    const char* name;
    const char* host;
    // Called on a fresh session and must return 1.
    std::function<int(KWSessionDeprecated&)> record;
    uint32_t generic;
    const char* text;
};

TEST_F(LegacyFixture, RecordedCodesTurnIntoTheirGenericMessages)
{
    // Captured by the lambdas as the socket error name that follows the errno value in the
    // formats.
    const char* refused = "ECONNREFUSED";
    // Connect failures, time-outs, lost connections, resolution and authentication failures each
    // map to a user-facing generic code, most of them naming the host. The blacklisted code keeps
    // its own id, and the three-argument execute recording falls back to the internal error.
    const std::vector<GenericCase> cases = {
        {"no host", "", [](auto& s) { return s.setLastError(KWS_SC_INVSTATE, 0, "sss", "", "", "KWS_STATE_INIT"); },
         KWS_SC_GINTERNALERROR_NO_HOST,
         "Internal Error [150994974] in KWSession.  [Remote system []. The socket is in an invalid state "
         "[KWS_STATE_INIT] for desired action.]"},
        {"connect", "alpha",
         [refused](auto& s) { return s.setLastError(KWS_SC_SCONNECT, 0, "ssds", "", "alpha", 111, refused); },
         KWS_SC_GSCONNECT, "Unable to connect to remote machine [alpha].  Please check Network Connectivity."},
        {"no listener", "alpha",
         [refused](auto& s) {
             return s.setLastError(KWS_SC_SCONNECT_NOLISTENER, 0, "ssds", "", "alpha", 111, refused);
         },
         KWS_SC_GSCONNECT_NOLISTENER,
         "Connection to remote machine [alpha] refused.  Please check that the services are running on the remote "
         "machine."},
        {"time-out", "alpha", [](auto& s) { return s.setLastError(KWS_SC_TIMEOUT, 0, "ss", "", "alpha"); },
         KWS_SC_GTIMEOUT, "Timed out waiting for a response."},
        {"lost", "alpha", [](auto& s) { return s.setLastError(KWS_SC_LOSTCONNECTION, 0, "ss", "", "alpha"); },
         KWS_SC_GLOSTCONNECTION, "The network connection was lost unexpectedly. Check Network Connectivity."},
        {"bad message", "alpha",
         [](auto& s) { return s.setLastError(KWS_SC_AUTHBADMSG, 0, "ssds", "", "alpha", 5, "X"); },
         KWS_SC_GAUTHNOMATCH, "Authentication failed for host [alpha]. Network password does not match."},
        {"password", "alpha", [](auto& s) { return s.setLastError(KWS_SC_AUTHPASSWORD, 0, "ss", "", "alpha"); },
         KWS_SC_GAUTHPASSWORD, "KWSession Authentication failed for host [alpha]. Password is not available on the host."},
        {"database", "alpha", [](auto& s) { return s.setLastError(KWS_SC_AUTHDBPASSWORD, 0, "ss", "", "alpha"); },
         KWS_SC_GAUTHDBPASSWORD, "Authentication failed for host [alpha]. Could not find the client entry in database."},
        {"resolution", "alpha",
         [](auto& s) { return s.setLastError(KWS_SC_HOSTNAME_RESOLUTION_FAILED, 0, "s", "alpha"); },
         KWS_SC_GSCONNECT_RESOLVEFAILED,
         "Unable to resolve host name [alpha].  Please make sure that the DNS settings are appropriate."},
        {"blacklisted", "alpha", [](auto& s) { return s.setLastError(KWS_SC_BLACKLISTED, 0, "s", "alpha"); },
         KWS_SC_BLACKLISTED, "Machine [alpha] is Blacklisted.  It is not allowed to connect."},
        {"execute in capitals", "alpha",
         [](auto& s) { return s.setLastError(KWS_SC_ATTACHEXECERROR, 0, "SSSS", "", "alpha", "run.sh", "-x"); },
         KWS_SC_GEXECUTE,
         "Unable to execute command [run.sh] on remote machine [alpha].  Please ensure that the latest feature "
         "release is installed on the remote machine. If the problem persists contact your software provider."},
        {"execute with three", "alpha",
         [](auto& s) { return s.setLastError(KWS_SC_ATTACHEXECERROR, 0, "sss", "", "alpha", "run.sh"); },
         KWS_SC_GINTERNALERROR, nullptr},
    };
    for (const GenericCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh session with its own host, so no recording carries over into the
        // next case.
        KWSessionDeprecated session(c.host);
        EXPECT_EQ(1, c.record(session));
        uint32_t id = 0;
        const std::string text = GenericText(session, &id);
        EXPECT_EQ(c.generic, id);
        // Only cases that fix a text compare it; "execute with three" checks the id alone.
        if (c.text != nullptr) {
            EXPECT_EQ(c.text, text);
        }
    }
}

TEST_F(LegacyFixture, CodesOutsideTheFamilyAreNotRecorded)
{
    KWSessionDeprecated session("alpha");
    session.setLastError(KWS_SC_TIMEOUT, 0, "ss", "", "alpha");
    // 0x09000068 lies past the catalogue's last code and 0x09000000 has no catalogue row. Both
    // return 0 and leave the earlier time-out recording, with its generic id, in place.
    EXPECT_EQ(0, session.setLastError(0x09000068, 0, "ss", "", "alpha"));
    EXPECT_EQ(0, session.setLastError(0x09000000, 0, "ss", "", "alpha"));
    EXPECT_EQ(KWS_SC_TIMEOUT, session.ulLastErrorMember);
    EXPECT_EQ(KWS_SC_GTIMEOUT, session.oLastEvMsgMember.messageId);

    // Code 0 with an empty format is accepted. It clears the code, and the generic id falls back
    // to the internal error instead of keeping the time-out's.
    EXPECT_EQ(1, session.setLastError(0, 0, ""));
    EXPECT_EQ(0u, session.ulLastErrorMember);
    EXPECT_EQ(KWS_SC_GINTERNALERROR, session.oLastEvMsgMember.messageId);
}

TEST_F(LegacyFixture, TextFormsOfTheRecording)
{
    KWSessionDeprecated session("alpha");
    // No text yet and an empty one given: there is still none.
    EXPECT_EQ(1, session.setLastError(KWS_SC_SSEND, ""));
    // Since no text has ever been recorded, getLastError reads "Unknown Error".
    EXPECT_EQ("Unknown Error", LastErrorText(session));
    // The two-argument form stores the given text as it is, without formatting.
    EXPECT_EQ(1, session.setLastError(KWS_SC_SSEND, "send failed"));
    EXPECT_EQ("send failed", LastErrorText(session));
    // A text-only recording has no generic message of its own, so the id is the host-naming
    // internal error. The 150994962 in its text is 0x09000012, the send-failure code.
    EXPECT_EQ(KWS_SC_GINTERNALERROR, session.oLastEvMsgMember.messageId);
    uint32_t id = 0;
    EXPECT_EQ("Internal Error [150994962] in KWSession while communicating with remote host [alpha].  [send failed]",
              GenericText(session, &id));

    // A recording that leaves an empty text reads back as the empty text.
    EXPECT_EQ(1, session.setLastError(KWS_SC_TIMEOUT));
    char* text = nullptr;
    // A null code pointer is accepted as long as the text pointer is given.
    EXPECT_EQ(1, session.getLastError(nullptr, &text));
    EXPECT_STREQ("", text);
    EXPECT_EQ(KWS_SC_TIMEOUT, session.ulLastErrorMember);
    // A null text also reads back as "", unlike the "Unknown Error" at the start: once a code has
    // been recorded, the old text is not kept.
    EXPECT_EQ(1, session.setLastError(KWS_SC_SSEND, nullptr));
    EXPECT_EQ("", LastErrorText(session));

    // setLastSocketError records the code as setLastError does, and also keeps the errno and its
    // name in separate members.
    EXPECT_EQ(1, session.setLastSocketError(KWS_SC_SBIND, 0, "sds", "", 98, "EADDRINUSE"));
    EXPECT_EQ(98u, session.ulLastSocketErrnoMember);
    EXPECT_STREQ("EADDRINUSE", session.sLastSocketErrorTextMember);
    // "(not applicable)" is fixed text of the bind message. Its placeholders after the prefix are
    // ^2 and ^3, filled with the errno and its name.
    EXPECT_EQ("Remote system (not applicable). The socket bind to address failed. Error returned [98=EADDRINUSE].",
              LastErrorText(session));
}

// A socket error brings three values whatever its format names: a letter past them, or whose
// kind differs from the value at its place, reads the empty text or 0.
TEST_F(LegacyFixture, SocketErrorsReadOnlyTheValuesPassed)
{
    // Four cases, all given the same three values. "sds" matches them. "sdsss" names two strings
    // past the values, which the bind text never uses. "ssds" puts 98 under an 's' (host reads
    // empty), "EADDRINUSE" under 'd' (reads 0), and leaves the last 's' with no value, giving "[]"
    // and "[0=]". "ss" puts 98 under the second 's', so the listen error reads empty.
    const struct {
        uint32_t code;
        const char* format;
        const char* text;
    } cases[] = {
        {KWS_SC_SBIND, "sds", "Remote system (not applicable). The socket bind to address failed. Error returned "
                              "[98=EADDRINUSE]."},
        {KWS_SC_SBIND, "sdsss", "Remote system (not applicable). The socket bind to address failed. Error returned "
                                "[98=EADDRINUSE]."},
        {KWS_SC_SSEND, "ssds", "Remote system []. The socket send failed. Error returned [0=]."},
        {KWS_SC_SLISTEN, "ss", "Remote system (not applicable). The socket listen failed. Error returned []."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        KWSessionDeprecated session("alpha");
        // The socket members get 98 and "EADDRINUSE" whatever the format makes of the values.
        EXPECT_EQ(1, session.setLastSocketError(c.code, 0, c.format, "", 98, "EADDRINUSE"));
        EXPECT_EQ(c.code, session.ulLastErrorMember);
        EXPECT_EQ(98u, session.ulLastSocketErrnoMember);
        EXPECT_STREQ("EADDRINUSE", session.sLastSocketErrorTextMember);
        EXPECT_EQ(c.text, LastErrorText(session));
    }
    // A code outside the family records nothing but the socket's own values.
    KWSessionDeprecated session("alpha");
    // Returns 0 and records no code, yet errno 4 is still stored in the socket member.
    EXPECT_EQ(0, session.setLastSocketError(0x09000068, 0, "sds", "", 4, "EINTR"));
    EXPECT_EQ(0u, session.ulLastErrorMember);
    EXPECT_EQ(4u, session.ulLastSocketErrnoMember);
}

TEST_F(LegacyFixture, ReadingTheLastErrorNeedsSomewhereToPutIt)
{
    KWSessionDeprecated session("alpha");
    // Preset to 1 to show that getLastError writes 0 when nothing has failed yet.
    uint32_t code = 1;
    char* text = nullptr;
    EXPECT_EQ(1, session.getLastError(&code, &text));
    EXPECT_EQ(0u, code);
    EXPECT_STREQ("Unknown Error", text);

    // With both out-pointers null the call fails and records its own missing-argument error,
    // naming the two parameters in brackets.
    EXPECT_EQ(0, session.getLastError(nullptr, nullptr));
    EXPECT_EQ(KWS_SC_MISSARGUMENT, session.ulLastErrorMember);
    EXPECT_EQ("Remote system [alpha]. Required parameter missing [ulpReturnErrorArg || spErrorTextArg].",
              LastErrorText(session));
    session.setLastError(KWS_SC_TIMEOUT);
    // A null buffer for the generic text is also a missing argument, and it replaces the time-out
    // recorded just before.
    EXPECT_EQ(0, session.getLastErrorGenericText(nullptr, nullptr, 10, 0));
    EXPECT_EQ(KWS_SC_MISSARGUMENT, session.ulLastErrorMember);
}

TEST_F(LegacyFixture, GenericTextBeforeAnyFailure)
{
    // With no host and no recording the generic text is "unspecified error", and id is cleared
    // from 99 to 0.
    KWSessionDeprecated session;
    uint32_t id = 99;
    EXPECT_EQ("unspecified error", GenericText(session, &id));
    EXPECT_EQ(0u, id);
    char buffer[32];
    // id is optional: with null only the text is written, and 32 bytes hold it whole.
    EXPECT_EQ(1, session.getLastErrorGenericText(nullptr, buffer, sizeof buffer, 0));
    EXPECT_STREQ("unspecified error", buffer);
}

TEST_F(LegacyFixture, GenericTextIsCutToTheBufferAndTerminated)
{
    KWSessionDeprecated session("alpha");
    session.setLastError(KWS_SC_TIMEOUT, 0, "ss", "", "alpha");
    char buffer[16];
    memset(buffer, 'z', sizeof buffer);
    // A room of 8 takes the first 7 characters of "Timed out waiting for a response." plus a
    // terminating NUL at index 7. Index 8 keeps its 'z', so nothing is written past the size
    // given.
    EXPECT_EQ(1, session.getLastErrorGenericText(nullptr, buffer, 8, 0));
    EXPECT_STREQ("Timed o", buffer);
    EXPECT_EQ('z', buffer[8]);
    // No room at all: nothing is written.
    EXPECT_EQ(1, session.getLastErrorGenericText(nullptr, buffer + 10, 0, 0));
    EXPECT_EQ('z', buffer[10]);
}

TEST_F(LegacyFixture, LastStatus)
{
    KWSessionDeprecated session("alpha");
    kwsStatus status;
    status.errtype = 2;
    status.errnum = KWS_SC_SSEND;
    status.close = 2;
    // setLastStatus copies the given status. Passing the member itself, and passing null, both
    // return 1 and leave the stored values unchanged, as the reads below show.
    EXPECT_EQ(1, session.setLastStatus(&status));
    EXPECT_EQ(1, session.setLastStatus(&session.oLastStatusMember));
    EXPECT_EQ(1, session.setLastStatus(nullptr));
    kwsStatus read;
    EXPECT_EQ(1, session.getLastStatus(&read));
    EXPECT_EQ(2, read.errtype);
    EXPECT_EQ(KWS_SC_SSEND, read.errnum);
    EXPECT_EQ(2, read.close);
    // A null out-pointer fails and records a missing-argument error naming the parameter.
    EXPECT_EQ(0, session.getLastStatus(nullptr));
    EXPECT_EQ("Remote system [alpha]. Required parameter missing [tpReturnStatusArg].", LastErrorText(session));
}

// ---- Debug lines and event texts.

TEST_F(LegacyFixture, DebugLinesNeedAFocusAndSessionLogging)
{
    // The capture only holds lines written while the log object lives, so each debug test opens
    // its own.
    CapturingDebugLog log;
    EvEvent event;
    // processDebug formats printf-style and writes only when given an event. The null-event call
    // below writes nothing.
    processDebug(&event, "** first %d", 1);
    EXPECT_TRUE(AnyLineContains(log, "** first 1"));
    processDebug(nullptr, "** without event");
    EXPECT_FALSE(AnyLineContains(log, "** without event"));

    // Disabling session logging in the registry suppresses the line even when an event is given.
    SetString("Session", "nSessionLoggingDisabled", "1");
    processDebug(&event, "** disabled");
    EXPECT_FALSE(AnyLineContains(log, "** disabled"));

    SetString("Session", "nSessionLoggingDisabled", "0");
    // With logging on again, a focus of "\\" still suppresses the line, while a named instance
    // focus lets it through.
    KWPI_Focus::setFocus("\\");
    processDebug(&event, "** no focus");
    EXPECT_FALSE(AnyLineContains(log, "** no focus"));

    KWPI_Focus::setFocus("Instance001");
    const std::string longText(2000, 'y');
    // The 2000-character line is cut to 1022 characters of text. The loop checks only the lines
    // that start with the y's.
    processDebug(&event, "%s", longText.c_str());
    for (const CapturedLine& line : log.Lines()) {
        if (line.text.find("yyy") == 0) {
            EXPECT_EQ(1022u, line.text.size());
        }
    }
}

TEST_F(LegacyFixture, SendFailureLineNeedsAReadyEventSender)
{
    CapturingDebugLog log;
    EvEvent event;
    // Before the event layer is initialized and ready, processDebug2 writes nothing.
    processDebug2(&event, "KWSession::sendMessageInt", "alpha", 0x09000102);
    EXPECT_FALSE(AnyLineContains(log, "sendMessage("));
    // Both the flag and setReady are set here. The fixture's TearDown undoes them through
    // EvEvent::resetForTesting.
    EvEvent::eventInitialized = true;
    EvEvent::setReady();
    processDebug2(&event, "KWSession::sendMessageInt", "alpha", 0x09000102);
    // The line spans three text lines: the function name, the host, and the failed send, with the
    // code given shown by its name.
    EXPECT_TRUE(AnyLineContains(log, "** KWSession::sendMessageInt (...):\n        - RemoteHost=alpha.\n        - "
                                     "sendMessage(KWS_PM_DISCONNECT_REQ) failed."));
}

TEST_F(LegacyFixture, ErrorLinesCarryTheirArguments)
{
    CapturingDebugLog log;
    // The event layer is marked initialized before the error lines are written, as in the
    // send-failure case.
    EvEvent::eventInitialized = true;
    EvEvent event;
    // processError formats the code's catalogue text with the values given, here the select
    // failure with errno 4 and its name.
    processError(&event, 6, KWS_SC_SSELECT, "ssds", "", "alpha", 4, "EINTR");
    EXPECT_TRUE(AnyLineContains(log, "Remote system [alpha]. The socket select failed. Error returned [4=EINTR]."));
    // Called without an event and with a null format. The check below is met by the call with an
    // event, which writes the time-out text, a text that takes no arguments.
    processError(nullptr, 6, KWS_SC_GTIMEOUT, nullptr);
    processError(&event, 6, KWS_SC_GTIMEOUT, nullptr);
    EXPECT_TRUE(AnyLineContains(log, "Timed out waiting for a response."));
}

}  // namespace legacy_errors_test
