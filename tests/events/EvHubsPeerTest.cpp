// The event sender against the event-manager test peer on its fixed port, each test in a network
// namespace of its own: connection, login, events, the cancellation query and job return data
// over the shared connection, and the connection set-up's failures on the peer's faults.
#include <sched.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/CapturingDebugLog.h"
#include "common/IsolatedChild.h"
#include "common/PeerProcess.h"
#include "events/EvEvent.h"
#include "events/EvReturnData.h"
#include "events/EventFixture.h"

namespace ev_hubs_peer_test {

// A new network namespace starts with its loopback down, so this runs in the child before the
// body. Without it, neither the peer nor the client could use 127.0.0.1.
std::string LoopbackUp()
{
    return RunCommand("ip link set lo up");
}

std::string readFile(const std::string& path)
{
    // A missing file leaves the stream empty, so the result is an empty string.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether a line captured after the first start lines holds text.
bool loggedSince(CapturingDebugLog& log, size_t start, const std::string& text)
{
    // The lines are copied once. Those before start are skipped, so an earlier attempt's messages
    // cannot match.
    const std::vector<CapturedLine> lines = log.Lines();
    for (size_t i = start; i < lines.size(); ++i) {
        if (lines[i].text.find(text) != std::string::npos)
            return true;
    }
    return false;
}

class EvHubsPeerTest : public EventTest {
protected:
    // Starts the peer (with a fault when given) and tells whether it listens.
    std::unique_ptr<kwtest::PeerProcess> startPeer(const std::string& fault)
    {
        // --record names the file the peer writes what it received into; the test reads it back
        // through recordPath.
        std::vector<std::string> options = {"--regroot", regRoot, "--instance", kInstance, "--record", recordPath()};
        if (!fault.empty()) {
            options.push_back("--fault");
            options.push_back(fault);
        }
        std::unique_ptr<kwtest::PeerProcess> peer(new kwtest::PeerProcess(EVHUBS_PEER_PATH, options));
        // rfind at position 0 is a prefix test. The peer's first line must announce port 8401;
        // otherwise null tells the caller it did not start.
        if (peer->firstLine().rfind("EVHUBS_PORT=8401", 0) != 0)
            return nullptr;
        return peer;
    }
    std::string recordPath() const { return dir.path() + "/record.txt"; }
};

TEST_F(EvHubsPeerTest, AClientLogsInAndItsEventsAndDataReachThePeer)
{
    KW_CASE_IN_FRESH_PROCESS();
    ScopedCapturingDebugLog log;
    // The body runs in a child with its own network namespace, so the fixed port cannot clash with
    // another test. The text it returns comes back as r.output.
    IsolatedResult r = RunIsolated(CLONE_NEWNET, LoopbackUp, [&] {
        std::string out;
        {
            // The peer lives only in this block, so it is gone before the record is read after the
            // block.
            std::unique_ptr<kwtest::PeerProcess> peer = startPeer("");
            if (!peer)
                return std::string("the peer did not start");
            EvEvent event;
            // initialize must return 1 and set the shared ready flag before the events below go
            // out.
            out += "initialized=" + std::to_string(event.initialize(7, EvDebug::getLogId("Blacklist"), 0, nullptr, ""));
            out += " ready=" + std::to_string(EvEvent::ready) + "\n";
            // One record is sent twice, with only the message id changed. The record shows ids in
            // decimal, so 0x2e000002 appears as 771751938 and 0x2e000003 as 771751939.
            MsgEvent* record = new MsgEvent();
            record->level = 6;
            record->messageId = 0x2e000002;
            record->type = 4;
            record->jobId = 21;
            strcpy(record->appName, "tester");
            strcpy(record->hostName, "client1");
            record->argCount = 0;
            record->totalSize = 252;
            event.handleMsgEvent(record);
            record->messageId = 0x2e000003;
            event.handleMsgEvent(record);
            delete record;
            // Only job 3 is answered as cancelled, and the record shows its query as "CANCEL
            // job=3".
            out += "cancel3=" + std::to_string(event.isOperationCancelled(3));
            out += " cancel4=" + std::to_string(event.isOperationCancelled(4));
            out += " cancel13=" + std::to_string(event.isOperationCancelled(13)) + "\n";
            // The data goes over the same connection. The peer records a BEGIN for job 5 kind
            // 1017, one DATA with item type 20000, and an END with status 6 from end(6).
            EvReturnData data(1017, 5, nullptr, 1, nullptr);
            data.add(20000, "xy", 2);
            data.end(6);
            // The peer records what it got once the connection ends.
            EvEvent::appType = 2;
            EvEvent::disconnect();
        }
        return out + readFile(recordPath());
    });
    KW_REQUIRE_ISOLATED(r);
    const std::vector<std::string> lines = Lines(r.output);
    ASSERT_GE(lines.size(), 12u) << r.output;
    EXPECT_EQ(lines[0], "initialized=1 ready=1");
    EXPECT_EQ(lines[1], "cancel3=1 cancel4=0 cancel13=0");
    EXPECT_EQ(lines[2], "CHALLENGE ok");
    // Only the start of the login line and one inner part are checked, since the text between them
    // is not fixed here.
    EXPECT_EQ(lines[3].rfind("LOGIN app=7-", 0), 0u) << lines[3];
    EXPECT_NE(lines[3].find(" client=0-server1 item=0,0,0"), std::string::npos) << lines[3];
    EXPECT_EQ(lines[4], "EVENT id=771751938 level=6 type=4 job=21 app=tester host=client1 args=0 size=252");
    EXPECT_EQ(lines[5].rfind("EVENT id=771751939 ", 0), 0u) << lines[5];
    EXPECT_EQ(lines[6], "CANCEL job=3");
    EXPECT_EQ(lines[9], "BEGIN job=5 kind=1017");
    EXPECT_EQ(lines[10], "DATA job=5 kind=1017 items=1 types=20000:8");
    EXPECT_EQ(lines[11], "END job=5 kind=1017 error=0 items=0 status=6");
}

TEST_F(EvHubsPeerTest, TheConnectionSetUpFailsOnEveryFault)
{
    KW_CASE_IN_FRESH_PROCESS();
    ScopedCapturingDebugLog log;
    struct Case {
        const char* fault;
        const char* line;
    };
    // Each case pairs the peer's mode with text its log line contains. The null mode starts no
    // peer, so nothing listens on the port.
    const std::vector<Case> cases = {
        {"zero-header", "Invalid MSG_HEADER received from socket ["},
        {"big", "exceeds MAX_DATA_BUFFER_SIZE"},
        {"short-body", "MsgBody read failed"},
        {"silence", "Recv timed out in 2 seconds"},
        {"close", "MsgHeader read failed"},
        {nullptr, "Could not connect to "},
    };
    IsolatedResult r = RunIsolated(CLONE_NEWNET, LoopbackUp, [&] {
        std::string out;
        // The silent peer is given up on quickly.
        EvSocket::setSocketTimeout(2);
        for (const Case& c : cases) {
            // peer is declared inside the loop, so each case's peer is destroyed before the next
            // one starts on the same port.
            std::unique_ptr<kwtest::PeerProcess> peer;
            if (c.fault != nullptr) {
                peer = startPeer(c.fault);
                if (!peer)
                    return std::string("the peer did not start");
            }
            // Counting the lines first limits the log search to this attempt.
            const size_t before = log->Lines().size();
            EvSocket socket;
            CJySocket connection;
            // Every case is expected to fail and leave the connection unopened, with descriptor
            // -1. getLastErrors gives kind 1 for the zero header, 3 for the size, read and timeout
            // cases, and 9 when nothing listens.
            const bool ok = socket.setupConnection(&connection, "127.0.0.1", "EvHubS", "tester", 7, 0, 0, 0);
            int kind = 0;
            socket.getLastErrors(&kind, nullptr);
            out += std::string(c.fault != nullptr ? c.fault : "no peer") + " ok=" + std::to_string(ok) +
                   " open=" + std::to_string(connection.GetDescriptor() != -1) + " kind=" + std::to_string(kind) +
                   " logged=" + std::to_string(loggedSince(*log, before, c.line)) + "\n";
        }
        return out;
    });
    KW_REQUIRE_ISOLATED(r);
    EXPECT_EQ(r.output,
              "zero-header ok=0 open=0 kind=1 logged=1\n"
              "big ok=0 open=0 kind=3 logged=1\n"
              "short-body ok=0 open=0 kind=3 logged=1\n"
              "silence ok=0 open=0 kind=3 logged=1\n"
              "close ok=0 open=0 kind=3 logged=1\n"
              "no peer ok=0 open=0 kind=9 logged=1\n");
}

}  // namespace ev_hubs_peer_test
