// Linux device discovery over a fixture tree: the generic device table, making generic nodes,
// native paths from sysfs, the mapping tool and /dev, opening by native path, resets, and the
// address notation of persistent tape paths.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <map>

#include "ScsiDiscoveryFixture.h"
#include "base/ForkChild.h"
#include "process/KwProcess.h"
#include "scsi/UXScsiUtil.h"

namespace ux_scsi_discovery_test {

using scsitest::ScsiDiscoveryFixture;
using scsitest::UXScsiFixture;

// Keys each device by its pass-through path so a whole discovery can be compared with one map
// whatever order the list has; a second device with the same pass-through path would overwrite the
// first.
std::map<std::string, std::string> NativePaths(const std::list<UXScsi::Device>& devices)
{
    std::map<std::string, std::string> paths;
    for (const UXScsi::Device& device : devices)
        paths[device.target.getPthruPath()] = device.target.getNativePath();
    return paths;
}

// Runs body and returns the formatted message of the KwException it throws, storing that
// exception's errno through error when asked; any other exception type passes through. When
// nothing is thrown, the returned text makes the EXPECT_EQ that compares it fail with a readable
// message.
std::string Thrown(const std::function<void()>& body, int* error = nullptr)
{
    try {
        body();
    } catch (const KwException& e) {
        if (error != nullptr)
            *error = e.getErrno();
        return e.formatError();
    }
    return "(nothing thrown)";
}

// ---- The generic device table and its nodes ----

TEST_F(ScsiDiscoveryFixture, TheTableNumbersNodesByCountedLines)
{
    // Only disks and tapes are asked for, so the sg3 line, whose type field is 6, is dropped while
    // still taking its number.
    const std::vector<UXScsi::Device::DEVICE_TYPE> all = {UXScsi::Device::DISK, UXScsi::Device::TAPE};
    // sg0 a disk, a blank and a short line that take no number, sg1 a removed device, sg2 a tape,
    // sg3 a scanner that is not asked for, sg4 a line longer than any the kernel writes.
    Write("/dev/sg0", "");
    // Every numbered line except the removed one already has its node, so the final stat checks
    // only whether the removed line led to a node.
    Write("/dev/sg2", "");
    Write("/dev/sg3", "");
    Write("/dev/sg4", "");
    // Fields are read as host, channel, id, lun, type: "3\t1 5 2 1" gives the name scsi3:1.5.2 and
    // type 1 (tape), which shows that a tab separates fields as well as a space does.
    Table("2 0 1 0 0 1 1 128 1\n\n1 2\n-1 -1 -1 -1 -1\n3\t1 5 2 1\n2 0 2 0 6\n4 0 0 0 0 " + std::string(400, '9') +
          "\n");
    // readProcScsiSGScsi reads an open FILE*, so the test opens the table itself and closes it
    // after the call.
    FILE* table = fopen((m_root + "/proc/scsi/sg/devices").c_str(), "r");
    ASSERT_NE(table, nullptr);
    const std::list<UXScsi::Device> devices =
        UXScsi::readProcScsiSGScsi(table, std::list<UXScsi::Device::DEVICE_TYPE>(all.begin(), all.end()));
    fclose(table);
    // The three are sg0 (disk), sg2 (tape) and sg4; sg1 is removed and sg3 is of a type not asked
    // for.
    ASSERT_EQ(devices.size(), 3u);
    auto device = devices.begin();
    EXPECT_EQ(device->type, UXScsi::Device::DISK);
    EXPECT_EQ(device->target.getPthruPath(), "/dev/sg0");
    EXPECT_EQ(device->target.getName(), "scsidev@scsi2:0.1.0");
    ++device;
    EXPECT_EQ(device->type, UXScsi::Device::TAPE);
    EXPECT_EQ(device->target.getPthruPath(), "/dev/sg2");
    EXPECT_EQ(device->target.getName(), "scsidev@scsi3:1.5.2");
    ++device;
    // The 400 nines after sg4's fifth field do not stop its line from being read or numbered.
    EXPECT_EQ(device->target.getPthruPath(), "/dev/sg4");
    // The removed device made no node.
    struct stat status;
    EXPECT_NE(stat((m_root + "/dev/sg1").c_str(), &status), 0);
}

TEST_F(ScsiDiscoveryFixture, AMissingGenericNodeIsMadeLikeTheFirstExistingOne)
{
    // mknod of a character device needs root, so the case is skipped for other users.
    if (geteuid() != 0)
        GTEST_SKIP() << "making device nodes needs root";
    const std::string made = m_root + "/dev/sg12";
    // No other generic node exists yet, so the node gets defaults: major 21, the minor passed in,
    // and owner and group 0.
    checkAndCreateSGNode("/dev/sg12", 12);
    struct stat status;
    ASSERT_EQ(stat(made.c_str(), &status), 0);
    EXPECT_TRUE(S_ISCHR(status.st_mode));
    EXPECT_EQ(status.st_mode, static_cast<mode_t>(0x21B0));
    EXPECT_EQ(major(status.st_rdev), 21u);
    EXPECT_EQ(minor(status.st_rdev), 12u);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_gid, 0u);

    // With /dev/sg3 present its major, mode, owner and group are copied.
    ASSERT_EQ(mknod((m_root + "/dev/sg3").c_str(), S_IFCHR | 0640, makedev(99, 3)), 0);
    ASSERT_EQ(chown((m_root + "/dev/sg3").c_str(), 7, 8), 0);
    checkAndCreateSGNode("/dev/sg13", 13);
    ASSERT_EQ(stat((m_root + "/dev/sg13").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode, static_cast<mode_t>(S_IFCHR | 0640));
    EXPECT_EQ(major(status.st_rdev), 99u);
    EXPECT_EQ(minor(status.st_rdev), 13u);
    EXPECT_EQ(status.st_uid, 7u);
    EXPECT_EQ(status.st_gid, 8u);
}

TEST_F(ScsiDiscoveryFixture, ANodeThatExistsIsLeftAndOneThatCannotBeMadeThrows)
{
    // The case runs in a process of its own, since it forks below.
    KW_CASE_IN_FRESH_PROCESS();
    Write("/dev/sg5", "plain");
    // An existing node is left untouched even when it is a plain file, so there is no check of its
    // type.
    checkAndCreateSGNode("/dev/sg5", 5);
    struct stat status;
    ASSERT_EQ(stat((m_root + "/dev/sg5").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));

    // With /dev gone, making the node fails with ENOENT, and both the message and the errno are
    // carried in the exception.
    std::filesystem::remove_all(m_root + "/dev");
    int error = 0;
    EXPECT_EQ(Thrown([] { checkAndCreateSGNode("/dev/sg4", 4); }, &error),
              "UXScsi::scan(): Failed to create /dev/sg4: No such file or directory");
    EXPECT_EQ(error, ENOENT);
    // Discovery ends with the same exception and leaves the machine-wide lock free.
    Table("0 0 0 0 0\n");
    EXPECT_EQ(Thrown([] { UXScsi::getDeviceList(UXScsi::Device::DISK, false, false, false); }),
              "UXScsi::scan(): Failed to create /dev/sg0: No such file or directory");
    // The discovery's commands made the library's reaper of child processes, a thread of its own;
    // it is ended (the next start makes another), so that no thread runs beside the fork.
    KwProcessMgr::mgr.reset();
    __atomic_store_n(&KwProcessMgr::init, 0, __ATOMIC_RELEASE);
    // The child tries the named lock without waiting and exits with 1 if another holder still has
    // it, so an exit code of 0 shows that the failed discovery released it.
    EXPECT_EQ(RunInChild([] {
                  KwNamedMutex lock("ioscan_mutex");
                  if (!lock.lock(0))
                      return 1;
                  lock.unlock();
                  return 0;
              }),
              0);
}

// A missing table yields an empty list instead of an exception, and the run is still counted once.
TEST_F(ScsiDiscoveryFixture, DiscoveryWithoutATableListsNothing)
{
    std::filesystem::remove(m_root + "/proc/scsi/sg/devices");
    EXPECT_TRUE(UXScsi::getDeviceListFromOS({UXScsi::Device::DISK}, true).empty());
    EXPECT_EQ(Discoveries(), 1);
}

// sg1's only reply is a check condition, so its inquiry fails. The device keeps the type from the
// table and its native path from sysfs, with an empty vendor.
TEST_F(ScsiDiscoveryFixture, ADeviceWhoseInquiryFailsStaysListed)
{
    Table("2 0 0 0 0\n2 0 1 0 0\n");
    Generic(0, 0).vendor = "GOOD";
    Generic(1, 0).replies = {kwtest::CheckCondition(5, 0x24, 0)};
    ClassEntry("/sys/block", "sda", 0);
    ClassEntry("/sys/block", "sdb", 1);
    const std::list<UXScsi::Device> devices = UXScsi::getDeviceListFromOS({UXScsi::Device::DISK}, true);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices.front().vendor, "GOOD");
    EXPECT_EQ(devices.back().type, UXScsi::Device::DISK);
    EXPECT_EQ(devices.back().vendor, "");
    EXPECT_EQ(devices.back().target.getNativePath(), "/dev/sdb");
}

// ---- Native paths ----

TEST_F(ScsiDiscoveryFixture, NativePathsComeFromSysfsTheMappingToolAndDev)
{
    // sg0 disk and sg1 tape by sysfs; sg2 tape (behind an ignored nst0a) and sg4 tape (behind an
    // ignored IBMtape0n) by the mapping tool; sg3 lin_tape tape; sg5 disk from /dev.
    Table("2 0 0 0 0\n2 0 1 0 1\n2 0 2 0 1\n2 0 3 0 1\n2 0 4 0 1\n2 0 5 0 0\n");
    for (int n = 0; n <= 5; ++n)
        Write("/dev/sg" + std::to_string(n), "");
    ClassEntry("/sys/block", "sda", 0);
    // A sysfs block entry with no generic device behind it, like loop0, adds no path for any node.
    Write("/sys/block/loop0/size", "0\n");
    ClassEntry("/sys/class/scsi_tape", "nst0", 1);
    ClassEntry("/sys/class/scsi_tape", "nst0a", 2);
    ClassEntry("/sys/class/scsi_tape", "st0", 2);
    ClassEntry("/sys/class/lin_tape", "IBMtape0", 3);
    ClassEntry("/sys/class/lin_tape", "IBMtape0n", 4);
    // For sg2 the tool answers with the rewinding "/dev/st1", and the expected map has
    // "/dev/nst1". For sg4 it answers "/dev/nst7" with trailing blanks, which the expected map
    // shows trimmed. Every other argument makes it fail.
    Script(m_bin + "/sg_map26",
           "case \"$1\" in --help) ;; /dev/sg2) echo /dev/st1 ;; /dev/sg4) printf '/dev/nst7  \\n' ;; *) exit 1 ;; "
           "esac");
    // The disk at 2:0:5:0 answers with host 9 but bus number 2; a partition, a tape in mode 1 and
    // an over-long name at the same address are passed over.
    Native("sdf", true, 8, 80, 9, 0, 5, 0).busNumber = 2;
    kwtest::FakeScsiNode& partition = Native("sdf1", true, 8, 81, 2, 0, 5, 0);
    kwtest::FakeScsiNode& longName = Native("sd" + std::string(31, 'x'), true, 65, 0, 2, 0, 5, 0);
    kwtest::FakeScsiNode& tapeMode = Native("nst9a", false, 9, 32, 2, 0, 5, 0);

    const std::list<UXScsi::Device> devices =
        UXScsi::getDeviceListFromOS({UXScsi::Device::DISK, UXScsi::Device::TAPE}, false);
    const std::map<std::string, std::string> expected = {
        {"/dev/sg0", "/dev/sda"},     {"/dev/sg1", "/dev/nst0"}, {"/dev/sg2", "/dev/nst1"},
        {"/dev/sg3", "/dev/IBMtape0"}, {"/dev/sg4", "/dev/nst7"}, {"/dev/sg5", "/dev/sdf"},
    };
    EXPECT_EQ(NativePaths(devices), expected);
    // None of the passed-over nodes was ever opened, and no descriptor is left open after the
    // scan.
    EXPECT_EQ(partition.opens + longName.opens + tapeMode.opens, 0);
    EXPECT_EQ(m_fake.openCount(), 0u);
    // The mapping tool was asked only for the devices sysfs left without a path.
    std::vector<std::string> asked;
    for (const std::string& call : Calls()) {
        if (call.rfind("sg_map26", 0) == 0)
            asked.push_back(call);
    }
    // "--help" is asked first. sg0, sg1 and sg3 have sysfs paths and are never asked about. The
    // tool fails for sg5, whose path then comes from the /dev scan.
    EXPECT_EQ(asked, (std::vector<std::string>{"sg_map26 --help", "sg_map26 /dev/sg2", "sg_map26 /dev/sg4",
                                               "sg_map26 /dev/sg5"}));
}

// The table line gives sg0 the address 3:0:4:1, which both fake tape nodes answer with. The node
// with minor 0 is chosen and the one with minor 32 is never opened.
TEST_F(ScsiDiscoveryFixture, TheDevScanFindsTapesInModeZeroAndRunsOnlyWhileSomethingLacksAPath)
{
    Table("3 0 4 1 1\n");
    Write("/dev/sg0", "");
    kwtest::FakeScsiNode& other = Native("nst0a", false, 9, 32, 3, 0, 4, 1);
    Native("nst0", false, 9, 0, 3, 0, 4, 1);
    EXPECT_EQ(NativePaths(UXScsi::getDeviceListFromOS({UXScsi::Device::TAPE}, false)),
              (std::map<std::string, std::string>{{"/dev/sg0", "/dev/nst0"}}));
    EXPECT_EQ(other.opens, 0);

    // Nothing lacks a path: no node of /dev is opened.
    ClassEntry("/sys/class/scsi_tape", "nst0", 0);
    // The counter is cleared so that only opens made by the second discovery are counted.
    m_fake.node("/dev/nst0").opens = 0;
    UXScsi::getDeviceListFromOS({UXScsi::Device::TAPE}, false);
    EXPECT_EQ(m_fake.node("/dev/nst0").opens, 0);
}

// ---- Opening by native path ----

class OpenByNativePath : public ScsiDiscoveryFixture {
protected:
    // sysfs maps sg0 to sdb and sg1 to nst3. The partition sdb2 and the tape forms st3 and nst3l
    // are nodes sysfs does not name. The mapping tool knows only /dev/sdz.
    void SetUp() override
    {
        ScsiDiscoveryFixture::SetUp();
        Table("2 0 0 0 0\n2 0 1 0 1\n");
        Generic(0, 0);
        Generic(1, 1);
        ClassEntry("/sys/block", "sdb", 0);
        ClassEntry("/sys/class/scsi_tape", "nst3", 1);
        Native("sdb", true, 8, 16, -1, 0, 0, 0);
        Native("sdb2", true, 8, 18, -1, 0, 0, 0);
        Native("st3", false, 9, 3, -1, 0, 0, 0);
        Native("nst3l", false, 9, 0x43, -1, 0, 0, 0);
        Script(m_bin + "/sg_map26", "case \"$1\" in /dev/sdz) echo /dev/sg1 ;; *) exit 1 ;; esac");
    }
    // The node that opening path reaches.
    std::string Opened(const std::string& path)
    {
        // A target built from a native path keeps it as its native path. After openByNativePath
        // the pass-through path stays empty while the descriptor points at the generic node that
        // was reached.
        UXScsiTarget target(path.c_str());
        EXPECT_EQ(target.getNativePath(), path);
        UXScsi::openByNativePath(target, 0);
        EXPECT_EQ(target.getPthruPath(), "");
        // descriptors records which fake node each open descriptor belongs to; at() fails the case
        // by throwing when the descriptor is unknown.
        return m_fake.descriptors.at(target.getDescriptor());
    }
};

TEST_F(OpenByNativePath, EachFormOfANativePathReachesItsGenericNode)
{
    // The partition reaches its whole disk's node, and the rewinding and "l" forms of the tape
    // reach the node that sysfs gave nst3.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/dev/sdb", "/dev/sg0"}, {"/dev/sdb2", "/dev/sg0"}, {"/dev/st3", "/dev/sg1"}, {"/dev/nst3l", "/dev/sg1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Opened(c.first), c.second) << c.first;
    // Neither form known: the mapping tool names the node.
    Native("sdz", true, 8, 96, -1, 0, 0, 0);
    EXPECT_EQ(Opened("/dev/sdz"), "/dev/sg1");
    // The targets opened inside Opened are gone by now, and none of their descriptors stays open.
    EXPECT_EQ(m_fake.openCount(), 0u);

    // The pass-through open hands a target with only a native path over.
    UXScsiTarget target("/dev/sdb2");
    // A target with only a native path is opened through the native-path route.
    UXScsi::open(target, 0);
    EXPECT_EQ(m_fake.descriptors.at(target.getDescriptor()), "/dev/sg0");
}

TEST_F(OpenByNativePath, FailuresNameWhatCouldNotBeDone)
{
    // sysfs does not name sdq and the mapping tool fails for it, so no generic node can be found.
    Native("sdq", true, 8, 128, -1, 0, 0, 0);
    UXScsiTarget unmapped("/dev/sdq");
    EXPECT_EQ(Thrown([&] { UXScsi::openByNativePath(unmapped, 0); }),
              "UXScsi::openByNativePath(): Failed to find pass-through node for /dev/sdq");
    EXPECT_FALSE(unmapped.isOpen());

    Native("gone", true, 8, 144, -1, 0, 0, 0);
    UXScsiTarget gone("/dev/gone");
    // The node disappears after the target is built, so the later stat fails with ENOENT.
    m_fake.nodes.erase("/dev/gone");
    EXPECT_EQ(Thrown([&] { UXScsi::openByNativePath(gone, 0); }),
              "UXScsi::openByNativePath(): Can't stat /dev/gone: No such file or directory");

    // The open fails with EACCES. The message carries that error's text, yet the exception's errno
    // is -1.
    m_fake.node("/dev/sg0").openError = EACCES;
    UXScsiTarget denied("/dev/sdb");
    int error = 0;
    EXPECT_EQ(Thrown([&] { UXScsi::openByNativePath(denied, 0); }, &error),
              "UXScsi::openByNativePath(): Failed to open /dev/sg0: Permission denied");
    EXPECT_EQ(error, -1);
    EXPECT_FALSE(denied.isOpen());
}

TEST_F(OpenByNativePath, ANativePathReachesTheMappingToolAsOneWord)
{
    // The path holds shell syntax. The recorded call shows it reached the tool as one argument,
    // and the missing "pwned" file shows the embedded command never ran.
    const std::string path = "/dev/sd$(touch pwned);x 'q'";
    Native(path.substr(5), true, 8, 160, -1, 0, 0, 0);
    UXScsiTarget target(path.c_str());
    EXPECT_EQ(Thrown([&] { UXScsi::openByNativePath(target, 0); }),
              "UXScsi::openByNativePath(): Failed to find pass-through node for " + path);
    EXPECT_EQ(Calls().back(), "sg_map26 " + path);
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(ScsiDiscoveryFixture, IsNativePathAcceptsOnlyExistingNodesOtherThanGenericOnes)
{
    Native("sdb", true, 8, 16, -1, 0, 0, 0);
    const std::string file = m_tree / "file";
    std::ofstream(file) << "x";
    // Null and empty paths are refused, as are a generic name and a path that does not exist. A
    // plain file passes, because an existing node that is not generic is enough.
    const std::vector<std::pair<const char*, bool>> cases = {
        {nullptr, false}, {"", false}, {"/dev/sg1", false}, {"/nonexistent/sdz", false},
        {"/dev/sdb", true}, {file.c_str(), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UXScsiTarget::isNativePath(c.first), c.second) << (c.first ? c.first : "(null)");
}

// ---- Resets and rescans ----

TEST_F(UXScsiFixture, TargetResetSendsADeviceResetThroughTheSeam)
{
    // A closed target: a private copy is opened and closed again.
    UXScsiTarget closed("/dev/sg1");
    // The closed target is reset through a private copy that is opened and then closed, so the
    // target itself stays closed.
    EXPECT_TRUE(UXScsi::targetReset(closed));
    EXPECT_EQ(Disk().resets, std::vector<int>{1});
    EXPECT_FALSE(closed.isOpen());
    EXPECT_EQ(m_fake.openCount(), 0u);

    // An open target is reset on its own descriptor and stays open.
    UXScsiTarget open("/dev/sg1");
    UXScsi::open(open, 0);
    const int opens = Disk().opens;
    // The open target is reset on its own descriptor, so the disk sees no new open.
    EXPECT_TRUE(UXScsi::targetReset(open));
    EXPECT_EQ(Disk().opens, opens);
    EXPECT_TRUE(open.isOpen());
    open.close();

    // A failing reset throws with the device's name and EIO, and the private copy is still closed.
    Disk().resetError = EIO;
    int error = 0;
    EXPECT_EQ(Thrown([&] { UXScsi::targetReset(closed); }, &error),
              "UXScsi::targetReset(): Target Reset to scsidev@scsi2:0.1.0 failed:Input/output error");
    EXPECT_EQ(error, EIO);
    EXPECT_EQ(m_fake.openCount(), 0u);
}

TEST_F(UXScsiFixture, BusResetTouchesNothing)
{
    UXScsiTarget target("/dev/sg1");
    // A bus reset returns false without opening the disk or sending it a command or reset.
    EXPECT_FALSE(UXScsi::busReset(target));
    EXPECT_EQ(Disk().opens, 0);
    EXPECT_TRUE(Disk().cdbs.empty());
    EXPECT_TRUE(Disk().resets.empty());
}

TEST_F(ScsiDiscoveryFixture, ARescanScriptThatRunsIsDoneWhateverItsStatus)
{
    // The script exits 5 and writes to standard error, yet the rescan neither throws nor retries.
    // The single recorded call has an empty argument list.
    Script(m_home + "/bus_rescan.sh", "echo failing >&2; exit 5");
    UXScsi::osBusRescan();
    EXPECT_EQ(Calls(), std::vector<std::string>{"bus_rescan.sh "});
}

// ---- Links and the address notation ----

TEST_F(ScsiDiscoveryFixture, ByIdTapePathsBecomeAddressNotation)
{
    // Fixture device directories are named host:channel:id:lun; "odd/noaddress" has no such name.
    Write("/sys/devices/host2/target2:0:5/2:0:5:0/x", "");
    Write("/sys/devices/host3/target3:0:1/3:0:1:2/x", "");
    Write("/sys/devices/odd/noaddress/x", "");
    std::filesystem::create_directories(m_root + "/sys/class/scsi_tape/nst0");
    Link("/sys/class/scsi_tape/nst0/device", "../../../devices/host2/target2:0:5/2:0:5:0");
    std::filesystem::create_directories(m_root + "/sys/devices/sg4dir");
    Link("/sys/class/scsi_generic/sg4", "../../devices/sg4dir");
    Link("/sys/devices/sg4dir/device", "../host3/target3:0:1/3:0:1:2");
    std::filesystem::create_directories(m_root + "/sys/class/scsi_tape/nst8");
    Link("/sys/class/scsi_tape/nst8/device", "../../../devices/odd/noaddress");
    Link("/dev/tape/by-id/tapeA", "../../nst0");
    // genB points at the generic node itself, whose address is found through scsi_generic/sg4,
    // which links to 3:0:1:2.
    Link("/dev/tape/by-id/genB", "/dev/sg4");
    Link("/dev/tape/by-id/lost", "../../nst9");
    Link("/dev/tape/by-id/odd", "../../nst8");
    Link("/dev/mylink", "nst0");

    std::string result;
    UXScsi::convertToDiriro("/dev/tape/by-id/tapeA", result);
    EXPECT_EQ(result, "scsidev@scsi2:0.5.0");
    UXScsi::convertToDiriro("/dev/tape/by-id/genB", result);
    EXPECT_EQ(result, "scsidev@scsi3:0.1.2");
    // A path outside /dev/tape/by-id comes back unchanged.
    UXScsi::convertToDiriro("/dev/mylink", result);
    EXPECT_EQ(result, "/dev/mylink");

    // The link resolves to /dev/nst9, which sysfs does not know.
    EXPECT_EQ(Thrown([&] { UXScsi::convertToDiriro("/dev/tape/by-id/lost", result); }),
              "UXScsi::ConvertToDiriro(): Failed to convert native/passthrough path to diriro notation /dev/nst9");
    EXPECT_EQ(Thrown([&] { UXScsi::convertToDiriro("/dev/tape/by-id/none", result); }),
              "UXScsi::ConvertToDiriro(): Failed to convert WWID based path to native/passthrough path "
              "/dev/tape/by-id/none");
    EXPECT_EQ(Thrown([&] { UXScsi::convertToDiriro("/dev/tape/by-id/odd", result); }),
              "UXScsi::ConvertToDiriro(): Failed to convert native/passthrough path to diriro notation /dev/nst8");
    // Failed conversions leave result as the last successful call set it.
    EXPECT_EQ(result, "/dev/mylink");

    // A kernel name without ':' is no address.
    std::string address;
    // getDiriroPath still writes "scsidev@scsi" followed by the last part of the device's sysfs
    // path before returning -1. nst1 has no sysfs entry at all.
    EXPECT_EQ(UXScsi::getDiriroPath("/dev/nst8", "/sys/class/scsi_tape", address), -1);
    EXPECT_EQ(address, "scsidev@scsinoaddress");
    EXPECT_EQ(UXScsi::getDiriroPath("/dev/nst1", "/sys/class/scsi_tape", address), -1);
}

TEST_F(ScsiDiscoveryFixture, ReadLinkMakesDotTargetsAbsolute)
{
    Link("/dev/tape/by-id/a", "../../nst0");
    Link("/dev/tape/by-id/b", "nst0");
    Link("/dev/tape/by-id/c", "/dev/sg2");
    std::string target;
    // A target starting with "../../" becomes a path under /dev. A bare name such as "nst0" is
    // returned as is, not joined to the link's folder. An absolute target is returned unchanged.
    EXPECT_EQ(UXScsi::readLink("/dev/tape/by-id/a", target), 0);
    EXPECT_EQ(target, "/dev/nst0");
    EXPECT_EQ(UXScsi::readLink("/dev/tape/by-id/b", target), 0);
    EXPECT_EQ(target, "nst0");
    EXPECT_EQ(UXScsi::readLink("/dev/tape/by-id/c", target), 0);
    EXPECT_EQ(target, "/dev/sg2");
    EXPECT_LT(UXScsi::readLink("/dev/tape/by-id/none", target), 0);

    Write("/dev/plain", "");
    // isLink returns 0 for a symbolic link and -1 both for a plain file and for a path that does
    // not exist.
    EXPECT_EQ(UXScsi::isLink("/dev/tape/by-id/a"), 0);
    EXPECT_EQ(UXScsi::isLink("/dev/plain"), -1);
    EXPECT_EQ(UXScsi::isLink("/dev/none"), -1);
}

}  // namespace ux_scsi_discovery_test
