// The event manager login over loopback: the substitution and its rows setting, the server's
// check of crafted answers, the client's answer and login messages.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/CapturingDebugLog.h"
#include "common/HighDescriptors.h"
#include "crypto/Kwc.h"
#include "events/EvAuthentication.h"
#include "events/EvReturnData.h"
#include "events/EventFixture.h"

namespace ev_authentication_test {

// The text an item holds from offset on: up to its first NUL, never past the item's end.
std::string itemText(const EvItem& item, size_t offset = 0)
{
    if (offset >= item.data.size())
        return std::string();
    const char* text = reinterpret_cast<const char*>(item.data.data() + offset);
    return std::string(text, strnlen(text, item.data.size() - offset));
}


// Fixture for the login tests. SetUp connects a client end and a server end, the helpers write
// frames from one end, and the other end reads what arrives. The loop tests replace both ends with
// fresh pairs.
class EvAuthenticationTest : public EventTest {
public:
    void SetUp() override
    {
        EventTest::SetUp();
        // Every test starts with the two ends already connected. Tests that loop over cases
        // overwrite client and server with a new pair for each case.
        pair(client, server);
    }

    // Sends a challenge of text (kind 1074, item 2399) from the server end.
    void sendChallenge(const std::string& text, unsigned long kind = 1074, unsigned long itemType = 2399)
    {
        EvReturnData data;
        // The frame carries job 0x22 from the server end. TheClientAnswersAndLogsIn expects that
        // job id to come back in the client's answer.
        data.begin(kind, 0x22, &server, 0);
        data.add(itemType, text.data(), text.size());
        data.end(0);
    }
    // Receives the challenge the server sent, as the client end gets it.
    std::string receiveChallenge()
    {
        // Only the first item of the first frame waiting on the client is taken. When nothing
        // arrived, or the frame has no items, the result is an empty string.
        std::vector<EvFrame> list = framesOn(client);
        if (list.empty() || list[0].items().empty())
            return std::string();
        return itemText(list[0].items()[0]);
    }
    // Sends an answer from the client end.
    void sendAnswer(const std::string& text, unsigned long kind = 1071, unsigned long itemType = 2400,
                    unsigned long messageType = 9)
    {
        EvReturnData data;
        data.begin(kind, 0, &client, 0);
        data.add(itemType, text.data(), text.size());
        // The message type is a parameter so the cases can send 9, 46, 47 or 20000 and check which
        // types the server accepts or passes over.
        data.dumpBuffer(messageType);
    }
    // Runs challenge() on the server end while answer plays the client; its result.
    int challengeWith(const std::function<void(const std::string&)>& answer)
    {
        // The value stays -1 if the server thread never stores a result.
        int result = -1;
        // challenge() waits for the answer, so it runs on its own thread while this thread plays
        // the client. result and server are captured by reference, and join() below makes the
        // write to result visible before it is returned.
        std::thread serverSide([&] {
            EvAuthentication login;
            result = login.challenge(server);
        });
        // The challenge is out once bytes wait on the client end.
        std::string challenge;
        // Polls once per millisecond, at most 120,000 times (about two minutes), for bytes on the
        // client. It then reads either way, so on a timeout the answer function receives an empty
        // challenge.
        for (int i = 0; i < 120000 && pending(client) == 0; ++i)
            usleep(1000);
        challenge = receiveChallenge();
        answer(challenge);
        serverSide.join();
        return result;
    }
    // Runs the substitution on a fresh instance. The output buffer is one byte longer than the
    // text to hold the terminating NUL, and the result is read up to the first NUL.
    static std::string substituted(const std::string& text)
    {
        std::vector<char> out(text.size() + 1);
        EvAuthentication login;
        login.encrypt(text.c_str(), out.data());
        return std::string(out.data());
    }

    // Replaced by the loop tests, which assign the ends of each new pair here so the helpers use
    // them.
    CJySocket client, server;
};

// Builds the codes 32 through 127 in order, 96 characters in all, since 127 is included by the
// bound 128.
std::string allCodes()
{
    std::string text;
    for (int c = 32; c < 128; ++c)
        text += static_cast<char>(c);
    return text;
}

TEST_F(EvAuthenticationTest, DecryptUndoesEncrypt)
{
    const std::string codes = allCodes();
    // Covers the codes forward and reversed, three copies (288 characters, so positions beyond the
    // first 96), the empty text and a single character.
    for (const std::string& text :
         {codes, std::string(codes.rbegin(), codes.rend()), codes + codes + codes, std::string(), std::string("~")}) {
        std::vector<char> encrypted(text.size() + 1);
        std::vector<char> decrypted(text.size() + 1);
        EvAuthentication login;
        ASSERT_NE(login.encrypt(text.c_str(), encrypted.data()), nullptr);
        // The encrypted text has the input's length, which shows that no code becomes a NUL that
        // would cut it short.
        EXPECT_EQ(strlen(encrypted.data()), text.size());
        ASSERT_NE(login.decrypt(encrypted.data(), decrypted.data()), nullptr);
        EXPECT_EQ(std::string(decrypted.data()), text);
    }
    // The substitution depends on the position: the same character becomes different ones.
    const std::string same(16, 'a');
    const std::string out = substituted(same);
    EXPECT_NE(out, same);
    // More than one distinct character in the output shows that 16 equal inputs do not all map to
    // the same code.
    EXPECT_GT(std::set<char>(out.begin(), out.end()).size(), 1u);
}

TEST_F(EvAuthenticationTest, TheRowsAreASettingOfTheInstance)
{
    // Identity rows make the substitution leave every text as it is.
    std::string identity;
    // Builds 16 rows of the 96 codes in order, 1,536 bytes in all, where each row maps every code
    // to itself.
    for (int row = 0; row < 16; ++row)
        for (int c = 32; c < 128; ++c)
            identity += static_cast<char>(c);
    // The rows are stored hex-encoded under the Crypto section, at the name the key settings read.
    put("Crypto", KwcKeySettings::eventLoginRowsName,
        Kwc::bin2hex(reinterpret_cast<const unsigned char*>(identity.data()), static_cast<int>(identity.size())));
    // Resets the key settings so the rows just stored take effect on the next substitution, as the
    // expectation below needs.
    KwcKeySettings::resetForTest();
    EXPECT_EQ(substituted("Hello, world"), "Hello, world");

    // A row that holds a code twice is refused: no answer can be made.
    ScopedCapturingDebugLog log;
    // Code 32 now appears twice in row 0, at positions 0 and 1, so that row no longer maps codes
    // one to one.
    identity[1] = identity[0];
    put("Crypto", KwcKeySettings::eventLoginRowsName,
        Kwc::bin2hex(reinterpret_cast<const unsigned char*>(identity.data()), static_cast<int>(identity.size())));
    KwcKeySettings::resetForTest();
    char out[16];
    EvAuthentication login;
    EXPECT_EQ(login.encrypt("abc", out), nullptr);
    EXPECT_TRUE(logged(*log, "The login rows cannot be had"));
    // The log must not contain the first 16 bytes of the rows in hex, so a refusal does not write
    // the rows out.
    EXPECT_FALSE(logged(*log, Kwc::bin2hex(reinterpret_cast<const unsigned char*>(identity.data()), 16)));
}

TEST_F(EvAuthenticationTest, TheServerChecksTheAnswer)
{
    // Each case gives the client's answer, the value challenge() must return, and a text the log
    // must contain (null when nothing is required).
    struct Case {
        const char* name;
        std::function<void(EvAuthenticationTest&, const std::string&)> answer;
        int expected;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"correct", [](EvAuthenticationTest& t, const std::string& c) { t.sendAnswer(substituted(c)); }, 1, nullptr},
        {"last character",
         [](EvAuthenticationTest& t, const std::string& c) {
             std::string answer = substituted(c);
             // Swaps the last character between '!' and '"', so it always differs from the correct
             // substitution whatever that character was.
             answer.back() = answer.back() == '!' ? '"' : '!';
             t.sendAnswer(answer);
         },
         0, "Wrong response received."},
        {"99 characters",
         [](EvAuthenticationTest& t, const std::string& c) { t.sendAnswer(substituted(c).substr(0, 99)); }, 0,
         "Wrong response size received."},
        {"subtype",
         [](EvAuthenticationTest& t, const std::string& c) { t.sendAnswer(substituted(c), 1071, 2401); }, 0,
         "Wrong response subtype received."},
        {"kind", [](EvAuthenticationTest& t, const std::string& c) { t.sendAnswer(substituted(c), 1072); }, 0,
         "Wrong response type received ["},
        {"other messages first",
         [](EvAuthenticationTest& t, const std::string& c) {
             // A message of type 46 with another kind and item goes first. The server must pass
             // over it and accept the correct answer sent with type 47.
             t.sendAnswer("ignored", 5, 20000, 46);
             t.sendAnswer(substituted(c), 1071, 2400, 47);
         },
         1, nullptr},
        {"wrong message type",
         [](EvAuthenticationTest& t, const std::string& c) { t.sendAnswer(substituted(c), 1071, 2400, 20000); }, 0,
         "Wrong message type received [20000-"},
        {"closed",
         [](EvAuthenticationTest& t, const std::string&) { t.client.Shutdown(SHUT_WR); }, 0, "EOF detected on socket"},
    };
    for (const Case& c : cases) {
        ScopedCapturingDebugLog log;
        // A fresh pair for each case keeps bytes left over from one case from reaching the next
        // case's server.
        CJySocket a, b;
        pair(a, b);
        client = a;
        server = b;
        EXPECT_EQ(challengeWith([&](const std::string& challenge) { c.answer(*this, challenge); }), c.expected)
            << c.name;
        if (c.line != nullptr) {
            EXPECT_TRUE(logged(*log, c.line)) << c.name;
        }
    }
}

// The server's wait for the answer and the reads after it take a socket beyond the 8,192
// descriptors of a descriptor set.
TEST_F(EvAuthenticationTest, TheServerChecksTheAnswerOnAHighDescriptor)
{
    kwtest::HighDescriptors high;
    // The test is skipped, with the reason, when the descriptors cannot be arranged on this host.
    if (!high.WhyNot().empty())
        GTEST_SKIP() << high.WhyNot();
    CJySocket a, b;
    ASSERT_FALSE(CJySocket::CreateSocketPair(&a, &b).IsError());
    // Moves b's descriptor to a number at or above kHighDescriptor and reattaches b to it. The
    // server then waits on and reads from that high number.
    const int moved = high.MoveUp(b.GetDescriptor());
    b.AttachConnectedSocket(moved);
    for (CJySocket* end : {&a, &b}) {
        // Both ends become blocking and are recorded in the fixture's socket list, like the ends
        // that pair() makes.
        end->SetToBlocking();
        sockets.push_back(*end);
    }
    ASSERT_GE(moved, kwtest::kHighDescriptor);
    client = a;
    server = b;
    ScopedCapturingDebugLog log;
    EXPECT_EQ(challengeWith([&](const std::string& challenge) { sendAnswer(substituted(challenge)); }), 1);
}

TEST_F(EvAuthenticationTest, TheChallengeComesFromTheCryptoLibraryNotRand)
{
    std::vector<std::string> seen;
    // Seeds 7 and records the first draw, then seeds 7 again. The rand() after the logins must
    // give the same value, which holds only if nothing in between reseeded or drew.
    srand(7);
    const int expected = rand();
    srand(7);
    for (int i = 0; i < 2; ++i) {
        CJySocket a, b;
        pair(a, b);
        client = a;
        server = b;
        challengeWith([&](const std::string& challenge) {
            seen.push_back(challenge);
            sendAnswer(substituted(challenge));
        });
    }
    // The host's generator was neither reseeded nor drawn from.
    EXPECT_EQ(rand(), expected);
    ASSERT_EQ(seen.size(), 2u);
    // Two logins in a row produce different challenges.
    EXPECT_NE(seen[0], seen[1]);
    for (const std::string& challenge : seen) {
        EXPECT_EQ(challenge.size(), 100u);
        for (char c : challenge)
            EXPECT_TRUE(c >= 32 && c <= 127) << static_cast<int>(c);
    }
}

TEST_F(EvAuthenticationTest, RespondAnswersOnlyAChallenge)
{
    ScopedCapturingDebugLog log;
    // The record is heap-allocated. Its items area starts with an item header of two 32-bit words,
    // type then size, followed by the data.
    std::unique_ptr<MsgCDRData> record(new MsgCDRData());
    // 1079 is not the challenge kind 1074, so respond refuses the record before looking at its
    // items.
    record->messageType = 1079;
    record->numberOfElements = 1;
    EvAuthentication login;
    EXPECT_FALSE(login.respond(client, record.get()));
    EXPECT_TRUE(logged(*log, "Invalid challenge type."));

    // A challenge item of 4,104 bytes is not answered.
    record->messageType = 1074;
    // Item type 2399 with a claimed size of 4,104 bytes. That item is refused even though its kind
    // and subtype are correct.
    const uint32_t header[2] = {2399, 4104};
    memcpy(record->items, header, sizeof header);
    memset(record->items + 8, 'a', 4104);
    EXPECT_FALSE(login.respond(client, record.get()));

    // A size of 104 with subtype 2398 is refused for its subtype and logged as such.
    const uint32_t wrongSubtype[2] = {2398, 104};
    memcpy(record->items, wrongSubtype, sizeof wrongSubtype);
    EXPECT_FALSE(login.respond(client, record.get()));
    EXPECT_TRUE(logged(*log, "SK Invalid challenge subtype."));
    // None of the three refusals wrote anything toward the server end.
    EXPECT_EQ(pending(server), 0);
}

TEST_F(EvAuthenticationTest, RespondReadsNoMoreThanArrived)
{
    std::unique_ptr<MsgCDRData> record(new MsgCDRData());
    // Job 0x33 must come back unchanged in the answer frame.
    record->jobId = 0x33;
    record->messageType = 1074;
    record->numberOfElements = 1;
    // The item claims 4,000 bytes; only 50 of them arrived, the rest of the area is stale.
    const uint32_t header[2] = {2399, 4000};
    memcpy(record->items, header, sizeof header);
    memset(record->items + 8, 'q', 4000);
    EvAuthentication login;
    // The third argument is the byte count that arrived: a 16-byte header, an 8-byte item header
    // and 50 data bytes, 74 in all. respond therefore answers only those 50 bytes, not the 4,000
    // the item claims.
    ASSERT_TRUE(login.respond(server, record.get(), 16 + 8 + 50));
    std::vector<EvFrame> list = framesOn(client);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].kind(), 1071u);
    EXPECT_EQ(list[0].job(), 0x33);
    std::vector<EvItem> items = list[0].items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].type, 2400u);
    EXPECT_EQ(itemText(items[0]), substituted(std::string(50, 'q')));
}

TEST_F(EvAuthenticationTest, TheClientAnswersAndLogsIn)
{
    struct Case {
        const char* appName;
        int appId;
        bool withItem;
    };
    // allCodes() holds only 96 characters, so substr(0, 100) keeps all 96 of them.
    const std::string challenge = allCodes().substr(0, 100);
    // Only tester with id 7 gets a third item. Id 4, or the name EvHubS, leaves the login frame
    // with two items.
    for (const Case& c : {Case{"tester", 7, true}, Case{"tester", 4, false}, Case{"EvHubS", 7, false}}) {
        CJySocket a, b;
        pair(a, b);
        client = a;
        server = b;
        sendChallenge(challenge);
        EvAuthentication login;
        // The last three arguments, 1, 2 and 3, end up in item 15916 when that item is sent. The
        // words at indexes 0 and 2 are checked below.
        EXPECT_EQ(login.authenticateAppClnt(client, c.appName, c.appId, "client1", 1, 2, 3), 1);
        std::vector<EvFrame> list = framesOn(server);
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0].kind(), 1071u);
        // The answer frame carries the challenge's job 0x22 back to the server.
        EXPECT_EQ(list[0].job(), 0x22);
        EXPECT_EQ(itemText(list[0].items()[0]), substituted(challenge));
        EXPECT_EQ(list[1].kind(), 1079u);
        std::vector<EvItem> items = list[1].items();
        ASSERT_EQ(items.size(), c.withItem ? 3u : 2u) << c.appName << c.appId;
        EXPECT_EQ(items[0].type, 2899u);
        uint32_t id = 0;
        // Item 2899 starts with the 32-bit application id, and the name follows from byte 4.
        memcpy(&id, items[0].data.data(), sizeof id);
        EXPECT_EQ(id, static_cast<uint32_t>(c.appId));
        EXPECT_EQ(itemText(items[0], 4), c.appName);
        EXPECT_EQ(items[1].type, 2009u);
        EXPECT_EQ(itemText(items[1], 4), "client1");
        if (c.withItem) {
            EXPECT_EQ(items[2].type, 15916u);
            uint32_t words[3];
            memcpy(words, items[2].data.data(), sizeof words);
            EXPECT_EQ(words[0], 1u);
            EXPECT_EQ(words[2], 3u);
        }
    }
}

TEST_F(EvAuthenticationTest, NoChallengeNoLogin)
{
    // A frame of kind 1017 with item 2036 is not a challenge. Login still reports 1, but neither
    // an answer nor a login frame is sent.
    sendChallenge("not a challenge", 1017, 2036);
    EvAuthentication login;
    EXPECT_EQ(login.authenticateAppClnt(client, "tester", 7, "client1", 0, 0, 0), 1);
    EXPECT_EQ(pending(server), 0);
    // A message that is no data message fails the login.
    EvSocket raw;
    // A raw message of type 20000 is not a data message, so the next login returns 0.
    raw.sendMessage(server, 20000, "x", 1);
    EXPECT_EQ(login.authenticateAppClnt(client, "tester", 7, "client1", 0, 0, 0), 0);
}

TEST_F(EvAuthenticationTest, UserLoginSendsOnlyTheTextsGiven)
{
    IdName app = {3, "tester"};
    IdName clientName = {0, "client1"};
    EvAuthentication login;
    char empty[] = "";
    char text1[] = "user";
    char text2[] = "domain";
    // Empty user and domain texts give a frame with two items. The given texts add items 2404 and
    // 2402, and item 2402 holds "domain".
    EXPECT_EQ(login.UserLogin(client, &app, &clientName, empty, empty), 1);
    EXPECT_EQ(login.UserLogin(client, &app, &clientName, text1, text2), 1);
    std::vector<EvFrame> list = framesOn(server);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].items().size(), 2u);
    std::vector<EvItem> items = list[1].items();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[2].type, 2404u);
    EXPECT_EQ(items[3].type, 2402u);
    EXPECT_EQ(itemText(items[3]), "domain");
}

}  // namespace ev_authentication_test
