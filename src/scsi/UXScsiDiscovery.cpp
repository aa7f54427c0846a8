/*
 * Builds the device inventory from the Linux SCSI generic driver. getDeviceListFromOS holds the
 * machine-wide discovery lock, runs "modprobe sg" and opens one generic node to wake the driver,
 * then hands the generic device table to readProcScsiSGScsi, fills native paths with
 * populateNativePaths, and optionally adds inquiry data. readProcScsiSGScsi numbers table lines in
 * order, so line n becomes "/dev/sg" n, and creates missing nodes through checkAndCreateSGNode.
 * Native paths come first from sysfs class directories, then from sg_map26, and last from probing
 * /dev disk and tape nodes with the ID/LUN ioctl. File paths go through UXScsiSeam::rooted and
 * system calls through the current seam.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/KwNamedMutex.h"
#include "foundation/KwException.h"
#include "process/KwProcess.h"
#include "scsi/UXScsi.h"
#include "scsi/UXScsiSeam.h"
#include "scsi/UXScsiUtil.h"

namespace {

// Used as the node major only when none of /dev/sg0 to /dev/sg9 exists to copy from.
const unsigned int kGenericMajor = 21;
// A non-disk node found by the /dev scan must have this major to be probed.
const unsigned int kTapeMajor = 9;
// The longest /dev entry name that the node scan considers.
const size_t kMaxNodeName = 32;

// For these majors the /dev scan accepts only minors whose low four bits are zero, so "sda" passes
// and a node with minor 1 does not.
bool IsDiskMajor(unsigned int number) { return number == 8 || (number >= 65 && number <= 71); }

// One number of a table line; a token that is no number reads as absent (-1), like a removed device.
int Number(const std::string& token)
{
    char* end = nullptr;
    errno = 0;
    const long value = strtol(token.c_str(), &end, 10);
    // Empty text, trailing characters, overflow and values outside -1..INT_MAX all give -1: "3x"
    // reads as -1, as does a literal "-1".
    if (end == token.c_str() || *end != '\0' || errno != 0 || value < -1 || value > 0x7FFFFFFF)
        return -1;
    return static_cast<int>(value);
}

// Releases the machine-wide discovery lock on every way out.
class ScanLock {
public:
    ScanLock() : mutex("ioscan_mutex") { mutex.lock(); }
    ~ScanLock() { mutex.unlock(); }
    ScanLock(const ScanLock&) = delete;
    ScanLock& operator=(const ScanLock&) = delete;

private:
    KwNamedMutex mutex;
};

// Deleter that lets each early continue or return close the file.
struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};

struct DirCloser {
    void operator()(DIR* directory) const { closedir(directory); }
};

// With a prefix, "nst0" passes and "nst0a" or "nst" is skipped.
bool EndsInDigit(const std::string& name) { return !name.empty() && isdigit(static_cast<unsigned char>(name.back())); }

// What one kernel class directory says of native paths: for every entry accepted by its name
// whose "device/generic/dev" names generic node N, the pair ("/dev/sg" N, "/dev/" + entry).
std::list<std::pair<std::string, std::string>> FromClassDirectory(const std::string& directory, const char* prefix)
{
    std::list<std::pair<std::string, std::string>> pairs;
    std::unique_ptr<DIR, DirCloser> listing(opendir(UXScsiSeam::rooted(directory).c_str()));
    // A missing class directory contributes no pairs.
    if (!listing)
        return pairs;
    while (const struct dirent* entry = readdir(listing.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (prefix != nullptr && (name.compare(0, strlen(prefix), prefix) != 0 || !EndsInDigit(name)))
            continue;
        std::unique_ptr<FILE, FileCloser> file(
            fopen(UXScsiSeam::rooted(directory + "/" + name + "/device/generic/dev").c_str(), "re"));
        if (!file)
            continue;
        int genericMajor = 0;
        int genericMinor = 0;
        // The major is ignored: an entry "nst0" whose file holds "21:3" gives ("/dev/sg3",
        // "/dev/nst0").
        if (fscanf(file.get(), "%d:%d", &genericMajor, &genericMinor) != 2)
            continue;
        pairs.emplace_back("/dev/sg" + std::to_string(genericMinor), "/dev/" + name);
    }
    return pairs;
}

}  // namespace

std::list<UXScsi::Device> UXScsi::getDeviceListFromOS(const std::list<Device::DEVICE_TYPE>& types, bool withInquiry)
{
    // The lock stays held through node creation and every inquiry, and is released even when
    // checkAndCreateSGNode throws.
    ScanLock lock;
    // Its exit status is not checked; discovery goes on when the module is built in or absent.
    KwProcess::system("modprobe sg", nullptr, nullptr, 0, false);

    // Opening a generic node wakes the driver.
    const UXScsiSeam& seam = UXScsiSeam::current();
    // Only the side effect of opening matters; the descriptor is closed at once and a failure to
    // open either node is ignored.
    int descriptor = seam.open("/dev/sg0", O_RDONLY);
    if (descriptor < 0)
        descriptor = seam.open("/dev/sga", O_RDONLY);
    if (descriptor >= 0)
        seam.close(descriptor);

    std::list<Device> devices;
    {
        std::unique_ptr<FILE, FileCloser> table(fopen(UXScsiSeam::rooted("/proc/scsi/sg/devices").c_str(), "re"));
        // Without the table the list stays empty, and populateNativePaths then finds nothing to
        // match.
        if (table)
            devices = readProcScsiSGScsi(table.get(), types);
    }
    populateNativePaths(devices);
    // Only KwException is swallowed; any other exception from an inquiry leaves this function.
    if (withInquiry) {
        for (Device& device : devices) {
            try {
                fillInquiryData(device);
            } catch (const KwException&) {
                // The device stays listed with what the system said of it.
            }
        }
    }
    return devices;
}

std::list<UXScsi::Device> UXScsi::readProcScsiSGScsi(FILE* table, const std::list<Device::DEVICE_TYPE>& types)
{
    std::list<Device> devices;
    char line[256];
    // Advances for every line with five tokens, also one whose fields read as -1, so a removed
    // device still uses up its node number: a removed line followed by a disk gives the disk
    // "/dev/sg1".
    int node = 0;
    while (fgets(line, 255, table) != nullptr) {
        // A line longer than the kernel ever writes is taken as its first 254 characters.
        if (strchr(line, '\n') == nullptr && !feof(table)) {
            int c;
            while ((c = fgetc(table)) != EOF && c != '\n') {
            }
        }
        const char* cursor = line;
        std::string tokens[5];
        int count = 0;
        for (; count < 5; ++count) {
            tokens[count] = getToken(cursor);
            if (tokens[count].empty())
                break;
        }
        // Lines with fewer than five tokens, such as blank ones, do not advance the node number.
        if (count < 5)
            continue;
        const int number = node++;
        const int host = Number(tokens[0]);
        const int channel = Number(tokens[1]);
        const int id = Number(tokens[2]);
        const int lun = Number(tokens[3]);
        const int type = Number(tokens[4]);
        if (host < 0 || channel < 0 || id < 0 || lun < 0)
            continue;
        const std::string pthru = "/dev/sg" + std::to_string(number);
        // Runs for every present device, wanted or not, and may throw, aborting the whole scan.
        checkAndCreateSGNode(pthru.c_str(), number);
        bool wanted = false;
        for (Device::DEVICE_TYPE requested : types)
            wanted = wanted || static_cast<int>(requested) == type;
        if (!wanted)
            continue;
        // The adapter is "scsi" plus the host field's text, e.g. "2" gives "scsi2".
        UXScsiTarget target(("scsi" + tokens[0]).c_str(), channel, id, lun);
        target.pthruPath = pthru;
        devices.emplace_back(target);
        devices.back().type = static_cast<Device::DEVICE_TYPE>(type);
        devices.back().osType = devices.back().type;
    }
    return devices;
}

void checkAndCreateSGNode(const char* path, int minorNumber)
{
    const std::string node = UXScsiSeam::rooted(path);
    struct stat status;
    // An existing node, or a stat failure other than ENOENT, leaves everything as it is.
    if (stat(node.c_str(), &status) == 0 || errno != ENOENT)
        return;
    unsigned int nodeMajor = kGenericMajor;
    mode_t mode = S_IFCHR | 0660;
    uid_t owner = 0;
    gid_t group = 0;
    // Major, mode, owner and group are copied from the first existing node of /dev/sg0 to
    // /dev/sg9; otherwise the defaults above apply.
    for (int i = 0; i <= 9; ++i) {
        struct stat model;
        if (stat(UXScsiSeam::rooted("/dev/sg" + std::to_string(i)).c_str(), &model) == 0) {
            nodeMajor = major(model.st_rdev);
            mode = model.st_mode;
            owner = model.st_uid;
            group = model.st_gid;
            break;
        }
    }
    if (mknod(node.c_str(), mode, makedev(nodeMajor, static_cast<unsigned int>(minorNumber))) != 0 ||
        chown(node.c_str(), owner, group) != 0 || chmod(node.c_str(), mode & 07777) != 0) {
        // errno is saved before errno2str or the message can change it.
        const int error = errno;
        throw KwException("UXScsi::scan", std::string("Failed to create ") + path + ": " + UXScsi::errno2str(error),
                          __FILE__, __LINE__, error);
    }
}

void UXScsi::populateNativePaths(std::list<Device>& devices)
{
    // Each pair sets the first device with that pass-through path, overwriting any earlier value,
    // so tape class directories override /sys/block for the same node.
    auto apply = [&devices](const std::list<std::pair<std::string, std::string>>& pairs) {
        for (const auto& pair : pairs) {
            for (Device& device : devices) {
                if (device.target.pthruPath == pair.first) {
                    device.target.nativePath = pair.second;
                    break;
                }
            }
        }
    };
    apply(FromClassDirectory("/sys/block", nullptr));
    apply(FromClassDirectory("/sys/class/scsi_tape", "nst"));
    apply(FromClassDirectory("/sys/class/lin_tape", "IBMtape"));

    std::string output;
    std::string errors;
    // sg_map26 is used only when "--help" exits 0, and only for devices still without a native
    // path.
    if (KwProcess::system("sg_map26 --help", &output, &errors, 0, false) == 0) {
        for (Device& device : devices) {
            if (!device.target.nativePath.empty())
                continue;
            output.clear();
            const std::string command = "sg_map26 " + device.target.pthruPath;
            if (KwProcess::system(command.c_str(), &output, nullptr, 0, false) != 0)
                continue;
            std::string native = trimSpaces(output.c_str(), static_cast<int>(output.size()));
            // "/dev/st0" is stored as "/dev/nst0".
            if (native.compare(0, 7, "/dev/st") == 0)
                native = "/dev/nst" + native.substr(7);
            device.target.nativePath = native;
        }
    }

    // Only disks and tapes are counted; the /dev scan stops as soon as both counts reach zero.
    int disks = 0;
    int tapes = 0;
    for (const Device& device : devices) {
        if (!device.target.nativePath.empty())
            continue;
        disks += device.type == Device::DISK;
        tapes += device.type == Device::TAPE;
    }
    if (disks == 0 && tapes == 0)
        return;
    std::unique_ptr<DIR, DirCloser> listing(opendir(UXScsiSeam::rooted("/dev").c_str()));
    if (!listing)
        return;
    const UXScsiSeam& seam = UXScsiSeam::current();
    const struct dirent* entry;
    while ((disks > 0 || tapes > 0) && (entry = readdir(listing.get())) != nullptr) {
        const std::string name = entry->d_name;
        // Names longer than kMaxNodeName are skipped.
        if (name.size() > kMaxNodeName)
            continue;
        // "nst" names are probed only while tapes remain, "sd" names only while disks remain.
        if (!(tapes > 0 && name.compare(0, 3, "nst") == 0) && !(disks > 0 && name.compare(0, 2, "sd") == 0))
            continue;
        const std::string path = "/dev/" + name;
        struct stat status;
        if (seam.stat(path.c_str(), &status) != 0)
            continue;
        const unsigned int nodeMajor = major(status.st_rdev);
        const unsigned int nodeMinor = minor(status.st_rdev);
        // A disk major needs low four minor bits of zero; any other node needs the tape major and
        // minor bits 0x60 clear, so minor 32 is skipped.
        if (IsDiskMajor(nodeMajor) ? (nodeMinor & 0x0F) != 0 : (nodeMajor != kTapeMajor || (nodeMinor & 0x60) != 0))
            continue;
        // Non-blocking so that a tape without media still opens; busy nodes are retried for up to
        // 5 seconds.
        const int descriptor = openRetryOnBusy(path.c_str(), O_RDONLY | O_NONBLOCK, 5);
        if (descriptor < 0)
            continue;
        int idlun[2] = {0, 0};
        if (seam.ioctl(descriptor, KW_SCSI_IOCTL_GET_IDLUN, idlun) == 0) {
            // Word layout is host in bits 24-31, channel 16-23, LUN 8-15, ID 0-7: 0x02000103 gives
            // host 2, channel 0, LUN 1, ID 3.
            const unsigned int word = static_cast<unsigned int>(idlun[0]);
            int host = static_cast<int>((word >> 24) & 0xFF);
            const int channel = static_cast<int>((word >> 16) & 0xFF);
            const int lun = static_cast<int>((word >> 8) & 0xFF);
            const int id = static_cast<int>(word & 0xFF);
            int bus = 0;
            // When the bus-number ioctl succeeds its value replaces the host byte.
            if (seam.ioctl(descriptor, KW_SCSI_IOCTL_GET_BUS_NUMBER, &bus) == 0)
                host = bus;
            const std::string adapter = "scsi" + std::to_string(host);
            for (Device& device : devices) {
                const UXScsiTarget& target = device.target;
                // Only a device still without a native path and with the same adapter, channel, ID
                // and LUN is matched; the first match wins.
                if (target.nativePath.empty() && target.adapter == adapter && target.bus == channel &&
                    target.target == id && target.lun == lun) {
                    device.target.nativePath = path;
                    disks -= device.type == Device::DISK;
                    tapes -= device.type == Device::TAPE;
                    break;
                }
            }
        }
        seam.close(descriptor);
    }
}
