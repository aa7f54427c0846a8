// The pass-through's debug log, switched on by a file in /tmp. Every case runs in a child with a
// folder of its own bound over /tmp, so the machine's /tmp is never read or written.
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/IsolatedChild.h"
#include "common/OwnRegistry.h"
#include "common/TempFolder.h"
#include "base/KWPI_Focus.h"
#include "fakes/FakeScsiDevice.h"
#include "scsi/UXScsi.h"

namespace ux_scsi_log_test {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

const char kHook[] = "/tmp/UXSCSI_DEBUG_HOOK";
const char kLog[] = "/tmp/UXScsi.log";

std::string ReadAll(const char* path)
{
    std::ifstream in(path);
    if (!in)
        return "(absent)";
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void Touch(const char* path)
{
    std::ofstream(path) << "";
}

// What the callback saw, in the child.
std::vector<std::string> g_seen;
void Record(int level, const std::string& text) { g_seen.push_back(std::to_string(level) + ":" + text); }
void Throwing(int, const std::string&) { throw 42; }

class UXScsiLogTest : public ::testing::Test {
protected:
    // Runs body in a child whose /tmp is a fresh folder of this test; body's text comes back.
    IsolatedResult Isolated(const std::function<std::string()>& body)
    {
        const std::string folder = m_tmp.path();
        return RunIsolated(
            CLONE_NEWNS, [folder] { return BindOver(folder, "/tmp"); },
            [body] {
                g_seen.clear();
                UXScsi::q_callback = Record;
                return body();
            });
    }
    kwtest::TempFolder m_tmp;
};

TEST_F(UXScsiLogTest, NothingHappensWithoutTheHookFile)
{
    KW_CASE_IN_FRESH_PROCESS();
    const IsolatedResult result = Isolated([] {
        UXScsi::UXScsiLog("hello %d", 1);
        UXScsi::logCommand("\x12\x00\x00\x00\x24\x00", 6);
        return ReadAll(kLog) + "|" + std::to_string(g_seen.size());
    });
    KW_REQUIRE_ISOLATED(result);
    EXPECT_EQ(result.output, "(absent)|0");
}

TEST_F(UXScsiLogTest, WithTheHookLinesAreAppendedAndHandedToTheCallback)
{
    KW_CASE_IN_FRESH_PROCESS();
    const IsolatedResult result = Isolated([] {
        Touch(kHook);
        UXScsi::UXScsiLog("hello %d", 5);
        UXScsi::UXScsiLog("ends with a line feed\n");
        UXScsi::UXScsiLog(nullptr);
        UXScsi::UXScsiLog("%s", std::string(2000, 'x').c_str());
        UXScsi::logCommand("\x12\x00\x00\x00\x24\x00", 6);
        UXScsi::q_callback = Throwing;
        UXScsi::UXScsiLog("after a throwing hook");
        struct stat status;
        stat(kLog, &status);
        std::string seen;
        for (std::string text : g_seen) {
            const size_t size = text.size();
            if (text.back() == '\n')
                text.back() = '$';
            seen += text.substr(0, 50) + "#" + std::to_string(size) + "\n";
        }
        char mode[16];
        snprintf(mode, sizeof(mode), "%o", status.st_mode & 07777);
        return seen + "--\n" + mode + "\n" + ReadAll(kLog) + "\n";
    });
    KW_REQUIRE_ISOLATED(result);
    const std::vector<std::string> lines = Lines(result.output);
    ASSERT_EQ(lines.size(), 12u) << result.output;
    // What the callback saw: level 1 and the text, cut at 1023 bytes.
    EXPECT_EQ(lines[0], "1:hello 5#9");
    EXPECT_EQ(lines[1], "1:ends with a line feed$#24");
    EXPECT_EQ(lines[2], "1:" + std::string(48, 'x') + "#1025");
    EXPECT_EQ(lines[3], "1:INQUIRY: 0x12 0x00 0x00 0x00 0x24 0x00 #41");
    EXPECT_EQ(lines[4], "--");
    EXPECT_EQ(lines[5], "600");
    // The file: one line per text, the line feed added only where the format lacks one, and the
    // line of a throwing callback written all the same.
    const std::string stamp = "[0-9]{5} [0-9a-f]{4,} [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
    EXPECT_THAT(lines[6], MatchesRegex(stamp + "hello 5"));
    EXPECT_THAT(lines[7], MatchesRegex(stamp + "ends with a line feed"));
    EXPECT_THAT(lines[8], MatchesRegex(stamp + "x{1023}"));
    EXPECT_THAT(lines[9], MatchesRegex(stamp + "INQUIRY: 0x12 0x00 0x00 0x00 0x24 0x00 "));
    EXPECT_THAT(lines[10], MatchesRegex(stamp + "after a throwing hook"));
    EXPECT_EQ(lines[11], "");
}

TEST_F(UXScsiLogTest, TheLogIsNeverWrittenThroughAnotherUsersFiles)
{
    KW_CASE_IN_FRESH_PROCESS();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to another user";
    const IsolatedResult result = Isolated([] {
        std::string report;
        // A switch file of another user: the callback still sees the text, no file is written.
        Touch(kHook);
        (void)!chown(kHook, 65534, 65534);
        UXScsi::UXScsiLog("from a foreign switch");
        report += ReadAll(kLog) + "|" + std::to_string(g_seen.size()) + "\n";
        (void)!chown(kHook, 0, 0);

        // A link in the log's place: the file it points to is left alone.
        std::ofstream("/tmp/victim") << "precious\n";
        (void)!symlink("/tmp/victim", kLog);
        UXScsi::UXScsiLog("through a link");
        report += ReadAll("/tmp/victim");
        unlink(kLog);

        // A log file that another user made.
        std::ofstream(kLog) << "theirs\n";
        (void)!chown(kLog, 65534, 65534);
        UXScsi::UXScsiLog("into a foreign file");
        report += ReadAll(kLog);
        return report;
    });
    KW_REQUIRE_ISOLATED(result);
    EXPECT_EQ(result.output, "(absent)|1\nprecious\ntheirs\n");
}

// The retries and failures of the layer that reach the log.
TEST_F(UXScsiLogTest, RetriesAndALostBusyLockEntryAreLogged)
{
    KW_CASE_IN_FRESH_PROCESS();
    const IsolatedResult result = Isolated([] {
        Touch(kHook);
        const std::string registry = "/tmp/registry";
        mkdir(registry.c_str(), 0700);
        const std::string base = kwtest::UseOwnRegistry(registry);
        KWPI_Focus::setFocus("Instance001");
        kwtest::FakeScsiDevice fake;
        fake.add("/dev/sg1", 1);
        // Every type that completing a target asks for is marked read, so that no discovery runs.
        UXScsi::setInventoryForTesting({{UXScsi::Device::DISK, "scsi2", 0, 1, 0, "/dev/sg1", "/dev/sdb"}},
                                       {UXScsi::Device::DISK, UXScsi::Device::TAPE, UXScsi::Device::CHANGER});
        UXScsiTarget target("/dev/sg1");
        UXScsi::open(target, 0);
        fake.node("/dev/sg1").replies.assign(6, kwtest::ScsiReply{0, 0x02, 0, {}});
        const unsigned char inquiry[6] = {0x12, 0, 0, 0, 36, 0};
        unsigned char data[36];
        try {
            UXScsi::send(target, inquiry, 6, data, 36, false, false, nullptr, 0, 0);
        } catch (const KwException&) {
        }
        // Bulk commands are never logged.
        const unsigned char read10[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
        unsigned char block[512];
        UXScsi::send(target, read10, 10, block, 512, false, false, nullptr, 0, 0);

        // The busy-lock key cannot be written: the entry stays and the next close removes it.
        const std::string key = base + "/Orvanta/UXScsi";
        const std::string aside = base + "/Orvanta/aside";
        rename(key.c_str(), aside.c_str());
        Touch(key.c_str());
        target.close();
        std::string report = target.isRegistered() ? "registered\n" : "unregistered\n";
        unlink(key.c_str());
        rename(aside.c_str(), key.c_str());
        target.close();
        report += target.isRegistered() ? "registered\n" : "unregistered\n";
        for (const std::string& text : g_seen)
            report += text + "\n";
        return report;
    });
    KW_REQUIRE_ISOLATED(result);
    const std::string retry = "1:Host threw status 0x02 while processing command INQUIRY sent to scsidev@scsi2:0.1.0. "
                              "Retrying...";
    EXPECT_THAT(Lines(result.output),
                ElementsAre("registered", "unregistered", "1:INQUIRY: 0x12 0x00 0x00 0x00 0x24 0x00 ", retry, retry,
                            retry, retry, retry,
                            "1:*** Failed TO remove the UXScsi registry key for scsidev@scsi2:0.1.0 ***"));
}

TEST_F(UXScsiLogTest, ADeviceResetIsLoggedAndSoIsItsFailure)
{
    KW_CASE_IN_FRESH_PROCESS();
    const IsolatedResult result = Isolated([] {
        Touch(kHook);
        const std::string registry = "/tmp/registry";
        mkdir(registry.c_str(), 0700);
        kwtest::UseOwnRegistry(registry);
        KWPI_Focus::setFocus("Instance001");
        kwtest::FakeScsiDevice fake;
        fake.add("/dev/sg1", 1);
        UXScsi::setInventoryForTesting({{UXScsi::Device::DISK, "scsi2", 0, 1, 0, "/dev/sg1", "/dev/sdb"}},
                                       {UXScsi::Device::DISK, UXScsi::Device::TAPE, UXScsi::Device::CHANGER});
        UXScsiTarget target("/dev/sg1");
        UXScsi::targetReset(target);
        fake.node("/dev/sg1").resetError = EBUSY;
        try {
            UXScsi::targetReset(target);
        } catch (const KwException&) {
        }
        std::string report;
        for (const std::string& text : g_seen)
            report += text;
        return report;
    });
    KW_REQUIRE_ISOLATED(result);
    const std::string sending = "1:Sending Bus Device Reset to device scsidev@scsi2:0.1.0 to release SCSI2 Reservation";
    EXPECT_THAT(Lines(result.output),
                ElementsAre(sending, sending, "1:Bus Device Reset to device scsidev@scsi2:0.1.0 failed"));
}

}  // namespace ux_scsi_log_test
