// Message counts per format and type, and the summary line in the debug log.
#include <thread>
#include <vector>

#include "common/CapturingDebugLog.h"
#include "session/KwnConnectionStats.h"
#include "session/SessionFixture.h"

namespace connection_stats_test {

// The texts of the captured lines that begin with "Connected on [".
std::vector<std::string> StatisticsLines(CapturingDebugLog& log)
{
    // The filter reads every line the log captured, so the result holds all matching lines in the
    // order they were logged.
    std::vector<std::string> lines;
    for (const CapturedLine& line : log.Lines()) {
        // rfind starting at position 0 can only match at the start, so this is a prefix test.
        if (line.text.rfind("Connected on [", 0) == 0)
            lines.push_back(line.text);
    }
    return lines;
}

// The message list of a statistics line.
std::string MessageList(const std::string& line)
{
    const std::string marker = "Messages [";
    const std::string::size_type at = line.find(marker);
    // The marker is checked first, so back() never runs on an empty line: find on an empty line
    // returns npos. A line with no list gives "<no list>", and the comparison then fails instead
    // of substr throwing.
    if (at == std::string::npos || line.back() != ']')
        return "<no list>";
    return line.substr(at + marker.size(), line.size() - at - marker.size() - 1);
}

class ConnectionStatsTest : public kwtest::SessionFixture {};

TEST_F(ConnectionStatsTest, EntriesAreCountedPerFormatAndType)
{
    // The value given to the constructor is kept as startTime.
    KwnConnectionStats stats(500);
    EXPECT_EQ(stats.startTime, static_cast<time_t>(500));
    // The first name given for a type stays: a later name or a null name leaves it. One send and
    // two receives on type 0x09000005 leave one entry with sent 1 and received 2.
    stats.AddNewMessage(CKwNetwork::DATA_FORMAT_XML, 0x09000005, "NNSession_DisconnectResp", KWN_OP_SEND);
    stats.AddNewMessage(CKwNetwork::DATA_FORMAT_XML, 0x09000005, "ignored later name", KWN_OP_RECEIVE);
    stats.AddNewMessage(CKwNetwork::DATA_FORMAT_XML, 0x09000005, nullptr, KWN_OP_RECEIVE);
    stats.AddNewMessage(CKwNetwork::DATA_FORMAT_XDR, 0x4B000009, "a name", KWN_OP_SEND);
    stats.AddNewMessage(CKwNetwork::DATA_FORMAT_XDR, 0x4B00000A, nullptr, KWN_OP_RECEIVE);
    // Operation 5 is neither send nor receive. It still appends an entry, the second XML one, but
    // adds to neither counter.
    stats.AddNewMessage(CKwNetwork::DATA_FORMAT_XML, 7, nullptr, static_cast<Operation_e>(5));

    ASSERT_EQ(stats.xmlMessages.size(), 2u);
    EXPECT_EQ(stats.xmlMessages[0].name, "NNSession_DisconnectResp");
    EXPECT_EQ(stats.xmlMessages[0].sent, 1u);
    EXPECT_EQ(stats.xmlMessages[0].received, 2u);
    EXPECT_EQ(stats.xmlMessages[1].sent + stats.xmlMessages[1].received, 0u) << "another operation counts nothing";
    ASSERT_EQ(stats.xdrMessages.size(), 2u);
    // LookupMsg returns the address of the element in the list for that format. The XML list does
    // not hold the XDR type, so the same type under XML finds nothing.
    EXPECT_EQ(stats.LookupMsg(CKwNetwork::DATA_FORMAT_XDR, 0x4B00000A), &stats.xdrMessages[1]);
    EXPECT_EQ(stats.LookupMsg(CKwNetwork::DATA_FORMAT_XML, 0x4B00000A), nullptr);
    // Both stamps are checked against 1000000, not against the 500 given at construction.
    EXPECT_EQ(stats.lastSend, static_cast<time_t>(1000000));
    EXPECT_EQ(stats.lastReceive, static_cast<time_t>(1000000));

    // A format that is neither finds nothing and appends to the typed list each time.
    stats.AddNewMessage(static_cast<CKwNetwork::DataFormatType_e>(3), 9, "x", KWN_OP_SEND);
    stats.AddNewMessage(static_cast<CKwNetwork::DataFormatType_e>(3), 9, "x", KWN_OP_SEND);
    // Two entries from before and one from each failed lookup give four.
    EXPECT_EQ(stats.xmlMessages.size(), 4u);
    EXPECT_EQ(stats.LookupMsg(static_cast<CKwNetwork::DataFormatType_e>(3), 9), nullptr);
}

TEST_F(ConnectionStatsTest, ConcurrentCountsAreNeitherLostNorDoubled)
{
    // Four threads send the same type 500 times each. Exactly one entry with 4 × 500 = 2000 sends
    // shows that lookup-or-append and the increment are not split between threads.
    KwnConnectionStats stats(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&stats] {
            for (int i = 0; i < 500; ++i)
                stats.AddNewMessage(CKwNetwork::DATA_FORMAT_XDR, 0x09000101, nullptr, KWN_OP_SEND);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_EQ(stats.xdrMessages.size(), 1u);
    EXPECT_EQ(stats.xdrMessages[0].sent, 2000u);
}

TEST_F(ConnectionStatsTest, SummaryLineListsEveryEntry)
{
    CapturingDebugLog log;
    KwnConnectionStats stats(0);
    // The list prints each type as type:name(Ssent/Rreceived) followed by a comma, in the order
    // the types were first added, so the trailing comma is expected. The null name on the receive
    // keeps the first name.
    stats.AddNewMessage(CKwNetwork::DATA_FORMAT_XML, 150994949, "NNSession_DisconnectResp", KWN_OP_SEND);
    stats.AddNewMessage(CKwNetwork::DATA_FORMAT_XML, 150994949, nullptr, KWN_OP_RECEIVE);
    stats.AddNewMessage(CKwNetwork::DATA_FORMAT_XML, 150994955, "NNSession_KwsProcessInfo", KWN_OP_RECEIVE);
    stats.LogStatistics("client1/hostA");
    const std::vector<std::string> lines = StatisticsLines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("][client1/hostA], Messages ["), std::string::npos) << lines[0];
    EXPECT_EQ(MessageList(lines[0]),
              "150994949:NNSession_DisconnectResp(S1/R1),150994955:NNSession_KwsProcessInfo(S0/R1),");
}

TEST_F(ConnectionStatsTest, TheSwitchDecidesOnlyTheLineAtTheEnd)
{
    CapturingDebugLog log;
    {
        // With the switch at its default, the session's counts are kept but its destruction logs
        // no line.
        CKwNetwork session;
        session.m_stats->AddNewMessage(CKwNetwork::DATA_FORMAT_XML, 5, "n", KWN_OP_SEND);
    }
    EXPECT_TRUE(StatisticsLines(log).empty()) << "statistics are off by default";

    {
        CKwNetwork session;
        // An explicit call logs a line even with the switch off. For an unconnected session the
        // message list is empty and the connection part shows unknown values.
        session.LogConnectionStatistics();
    }
    std::vector<std::string> lines = StatisticsLines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(MessageList(lines[0]), "");
    EXPECT_NE(lines[0].find("[//SockIP(Unknown)/:0/0 (0:0)]"), std::string::npos) << lines[0];

    // The process state is reset after the switch is set and before the next session. That
    // session's destruction then logs a second line with its one send.
    SetNumber("Session", "nCollectSessionStats", 1);
    CKwNetwork::ResetProcessStateForTest();
    {
        CKwNetwork session;
        session.m_stats->AddNewMessage(CKwNetwork::DATA_FORMAT_XML, 5, "n", KWN_OP_SEND);
    }
    lines = StatisticsLines(log);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(MessageList(lines[1]), "5:n(S1/R0),");
}

}  // namespace connection_stats_test
