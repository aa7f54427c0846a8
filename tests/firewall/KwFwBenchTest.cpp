// The send benchmark against the loopback sink (tests/peers/fwbench), on a clock of the test's own
// so that the benchmark's seconds pass quickly and do not depend on how fast the machine runs.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "FirewallRegistryFixture.h"
#include "common/PeerProcess.h"
#include "firewall/KwFwBench.h"
#include "firewall/KwFwClient.h"
#include "firewall/KwFwRegistry.h"

namespace kw_fw_bench_test {

// The benchmark's clock, moved by the benchmark's own steps rather than by real time, so that a
// loaded machine changes nothing of what the benchmark sees: every reading is one step of
// kStepUs later than the one before, except that the first freezeReadings readings all show the
// starting second (1,000 s) and the clock then goes on from the next second. The benchmark reads
// it once per turn of its loop; a turn without work waits up to 100 ms of real time, and the
// sink ends the measurement early by closing once the end marker has come.
struct FakeClock {
    static constexpr int64_t kStepUs = 10 * 1000;
    static std::atomic<int64_t> readings;
    static int64_t freezeReadings;

    static int64_t Now()
    {
        const int64_t base = 1000 * 1000000LL;
        const int64_t reading = readings++;
        if (reading < freezeReadings)
            return base;
        return base + (freezeReadings > 0 ? 1000000 : 0) + (reading - freezeReadings) * kStepUs;
    }
    static void Install(int64_t freeze)
    {
        freezeReadings = freeze;
        readings = 0;
        KwFwBenchSeam::now = &FakeClock::Now;
    }
};
std::atomic<int64_t> FakeClock::readings{0};
int64_t FakeClock::freezeReadings = 0;

// The sink for one test: its port, and its report once it has ended.
class Sink : private kwtest::PeerProcess {
public:
    Sink(const std::string& report, std::vector<std::string> options)
        : PeerProcess(FWBENCH_PEER_PATH, WithReport(report, options)), m_report(report)
    {
        if (sscanf(firstLine().c_str(), "PORT=%d", &m_port) != 1)
            m_port = -1;
    }
    int port() const { return m_port; }

    // The report's values by name; empty until the sink has served a connection.
    static std::map<std::string, std::string> Report(const std::string& path)
    {
        std::map<std::string, std::string> values;
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            const std::string::size_type equals = line.find('=');
            if (equals != std::string::npos)
                values[line.substr(0, equals)] = line.substr(equals + 1);
        }
        return values;
    }

private:
    static std::vector<std::string> WithReport(const std::string& report, std::vector<std::string> options)
    {
        options.push_back("--report");
        options.push_back(report);
        return options;
    }
    std::string m_report;
    int m_port = -1;
};

class KwFwBench : public FirewallInstanceTest {
protected:
    void SetUp() override
    {
        FirewallInstanceTest::SetUp();
        // Straight to the sink, not through a tunnel daemon.
        put("Orvanta/Instance001/Firewall", "nCLNT_FORCE_TUNNEL", "0");
        put("Orvanta/Instance001/Firewall", "nCLNT_AUTO_TUNNEL", "0");
    }
    void TearDown() override
    {
        KwFwBenchSeam::now = &kwfw_uclock;
        FirewallInstanceTest::TearDown();
    }
    // Runs the benchmark against a sink started with options; its report afterwards.
    int Run(const std::vector<std::string>& options, KwFwError& error, std::map<std::string, std::string>& report)
    {
        const std::string path = folder / "report.txt";
        int rate = 0;
        {
            Sink sink(path, options);
            EXPECT_GT(sink.port(), 0);
            rate = KwFwClient::benchMarkSend("sink", "127.0.0.1", sink.port(), &error);
        }
        report = Sink::Report(path);
        return rate;
    }
};

const std::string kOpening = "00000028" + std::string(16, '0') + "0000eaf8" + std::string(48, '0');

TEST_F(KwFwBench, RateFromTheAcknowledgementsAndTheStream)
{
    FakeClock::Install(0);
    KwFwError error(5, "stale");
    std::map<std::string, std::string> report;
    const int rate = Run({}, error, report);

    // What went over the wire: the opening block, whole chunks of 65,536 bytes, the end marker.
    EXPECT_EQ(report["opening"], kOpening);
    EXPECT_EQ(report["bad_lengths"], "0");
    EXPECT_EQ(report["same_data"], "1");
    EXPECT_EQ(report["end"], "1");
    EXPECT_EQ(report["trailing"], "0");
    const long acks = std::stol(report["acks"]);
    ASSERT_GT(acks, 0);
    EXPECT_EQ(report["chunks"], report["acks"]);

    // acknowledgements * 512 / elapsed whole seconds, for the second of the last acknowledgement.
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(error.text, "");
    bool matches = false;
    for (long elapsed = 1; elapsed <= 9; ++elapsed)
        matches = matches || acks * 512 / elapsed == rate;
    EXPECT_TRUE(matches) << rate << " from " << acks << " acknowledgements";
}

TEST_F(KwFwBench, AcknowledgementsOnlyInTheFirstSecond)
{
    // The sink answers its first three chunks; the clock stands still for far more turns of the
    // benchmark's loop than reading those answers takes, however slowly the sink runs.
    FakeClock::Install(1000);
    KwFwError error;
    std::map<std::string, std::string> report;
    EXPECT_EQ(Run({"--answer-first", "3"}, error, report), 102400) << error.text;
    EXPECT_GT(std::stol(report["acks"]), 0);
    EXPECT_LT(std::stol(report["acks"]), std::stol(report["chunks"]));
    EXPECT_EQ(error.code, 0);
}

TEST_F(KwFwBench, SilentSinkAndNoConnection)
{
    // The chunk under way when the sending ends is still written whole, and the end marker after
    // it, before the measurement stops four clock seconds (400 turns of its loop) later.
    FakeClock::Install(0);
    KwFwError error;
    std::map<std::string, std::string> report;
    EXPECT_EQ(Run({"--silent"}, error, report), -1);
    EXPECT_EQ(error.code, -1);
    EXPECT_EQ(error.text, "Didn't receive a single ACK back.");
    EXPECT_EQ(report["end"], "1");
    EXPECT_EQ(report["acks"], "0");

    // A port nobody listens on: the connection's own error.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    close(fd);
    error = KwFwError();
    EXPECT_EQ(KwFwClient::benchMarkSend("sink", "127.0.0.1", ntohs(address.sin_port), &error), -1);
    EXPECT_NE(error.code, 0);
    EXPECT_NE(error.text, "");
    EXPECT_NE(error.text, "Didn't receive a single ACK back.");
}

}  // namespace kw_fw_bench_test
