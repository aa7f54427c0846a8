/*
 * Maps a device's native node to the pass-through node that SCSI commands are sent through, and
 * turns tape by-id links into an "scsidev@scsi" address read from sysfs. openByNativePath searches
 * the device inventory for the exact path first. If that fails, it tries the tape's mode-0 node or
 * a partition's whole disk, and finally runs sg_map26. stat and ioctl calls go through
 * UXScsiSeam::current(), and paths under /proc, /sys and /dev go through UXScsiSeam::rooted().
 * This lets tests replace both the kernel calls and the file tree. The link helpers return 0 or
 * -1, and the address conversion relies on those results.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <vector>

#include "config/KWPI_Base.h"
#include "foundation/CJyPath.h"
#include "foundation/KwException.h"
#include "process/KwProcess.h"
#include "scsi/UXScsi.h"
#include "scsi/UXScsiSeam.h"
#include "scsi/UXScsiUtil.h"

namespace {

// The major number of the SCSI generic driver's nodes.
const unsigned int kGenericMajor = 21;
// A character node with this major is treated as a tape, as are names that start with "/dev/st" or
// "/dev/nst".
const unsigned int kTapeMajor = 9;
// The longest link target read.
const size_t kMaxLink = 4096;

// Block nodes with these majors are treated as disks, so a partition node is mapped to its whole
// disk.
bool IsDiskMajor(unsigned int number) { return number == 8 || (number >= 65 && number <= 71); }

// Returns the text after the last slash, or the whole path when there is none: "/dev/sg3" gives
// "sg3", and "/dev/" gives "".
std::string LastComponent(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Gives "" when the base reports no home directory, so the rescan script is then looked for as
// "/bus_rescan.sh".
std::string HomeDirectory()
{
    KWPI_Base base;
    const char* home = base.getHomeDirectory();
    return home != nullptr ? home : "";
}

}  // namespace

// A null, empty or unstattable path is not native; any other path is native unless its device
// major is the generic driver's.
bool UXScsiTarget::isNativePath(const char* path)
{
    if (path == nullptr || *path == '\0')
        return false;
    struct stat status;
    if (UXScsiSeam::current().stat(path, &status) != 0)
        return false;
    return major(status.st_rdev) != kGenericMajor;
}

// Either sets target.descriptor to an open pass-through descriptor or throws. The inventory is
// read once, and the lambda searches it again for each candidate name, so an exact native-path
// match always beats the derived names below.
void UXScsi::openByNativePath(UXScsiTarget& target, int timeout)
{
    const char* function = "UXScsi::openByNativePath";
    const std::string native = target.nativePath;
    const std::list<Device> devices = getDeviceList(false, true, false);
    // Opens the pass-through node of the device whose native path is path; false when no device
    // has it.
    auto openDeviceOf = [&](const std::string& path) {
        for (const Device& device : devices) {
            if (device.target.nativePath != path)
                continue;
            const std::string& pthru = device.target.pthruPath;
            // A matching device whose node fails to open throws at once; the later fallbacks are
            // not tried.
            const int descriptor = openRetryOnBusy(pthru.c_str(), O_RDWR, timeout);
            if (descriptor < 0)
                KW_THROW(function, "Failed to open " + pthru + ": " + errno2str(errno));
            target.descriptor = descriptor;
            return true;
        }
        return false;
    };
    if (openDeviceOf(native))
        return;

    struct stat status;
    // Reached only when no inventory entry has this exact path; if stat fails there is nothing to
    // derive a fallback from, so it throws.
    if (UXScsiSeam::current().stat(native.c_str(), &status) != 0)
        KW_THROW(function, "Can't stat " + native + ": " + errno2str(errno));
    const unsigned int nodeMajor = major(status.st_rdev);
    if (S_ISCHR(status.st_mode) && (nodeMajor == kTapeMajor || native.compare(0, 7, "/dev/st") == 0 ||
                                    native.compare(0, 8, "/dev/nst") == 0)) {
        // Every mode of a tape (st0, nst0, nst0l) reaches the device through its mode-0 node.
        const std::string::size_type first = native.find_first_of("0123456789");
        // The first run of digits is kept, so "/dev/nst0l" and "/dev/st0" are both looked up as
        // "/dev/nst0"; a name with no digits is looked up as "/dev/nst".
        std::string digits;
        if (first != std::string::npos)
            digits = native.substr(first, native.find_first_not_of("0123456789", first) - first);
        if (openDeviceOf("/dev/nst" + digits))
            return;
    } else if (S_ISBLK(status.st_mode) && IsDiskMajor(nodeMajor)) {
        // A partition reaches the device through its whole disk.
        std::string disk = native;
        // Trailing digits are stripped, so "/dev/sda12" gives "/dev/sda"; a whole-disk name stays
        // unchanged and simply repeats the lookup that already failed above.
        while (!disk.empty() && isdigit(static_cast<unsigned char>(disk.back())))
            disk.pop_back();
        if (openDeviceOf(disk))
            return;
    }

    std::string output;
    // Last resort: sg_map26 is run on the shellWord form of the path, and its trimmed output is
    // opened as the pass-through node; a non-zero result throws.
    if (KwProcess::system(("sg_map26 " + shellWord(native)).c_str(), &output, nullptr, 0, false) != 0)
        KW_THROW(function, "Failed to find pass-through node for " + native);
    const std::string pthru = trimSpaces(output.c_str(), static_cast<int>(output.size()));
    const int descriptor = openRetryOnBusy(pthru.c_str(), O_RDWR, timeout);
    if (descriptor < 0)
        KW_THROW(function, "Failed to open " + pthru + ": " + errno2str(errno));
    target.descriptor = descriptor;
}

// Opens a copy when the target is closed, so the caller's target is left unchanged. Returns true
// on success and throws with the ioctl's errno on failure.
bool UXScsi::targetReset(const UXScsiTarget& target)
{
    UXScsiTarget copy(target);
    int descriptor = target.getDescriptor();
    if (!target.isOpen()) {
        open(copy, 0);
        descriptor = copy.getDescriptor();
    }
    // The copy was completed from the inventory when it was opened here.
    const std::string name = copy.getName();
    UXScsiLog("Sending Bus Device Reset to device %s to release SCSI2 Reservation\n", name.c_str());
    int value = KW_SG_SCSI_RESET_DEVICE;
    if (UXScsiSeam::current().ioctl(descriptor, KW_SG_SCSI_RESET, &value) != 0) {
        // errno is saved before logging, because UXScsiLog's file calls can overwrite it.
        const int error = errno;
        UXScsiLog("Bus Device Reset to device %s failed\n", name.c_str());
        throw KwException("UXScsi::targetReset", "Target Reset to " + name + " failed:" + errno2str(error), __FILE__,
                          __LINE__, error);
    }
    return true;
}

bool UXScsi::busReset(const UXScsiTarget& target)
{
    (void)target;
    // No bus reset is sent; the result is always false.
    return false;
}

void UXScsi::osBusRescan()
{
    const std::string script = HomeDirectory() + "/bus_rescan.sh";
    std::string output;
    std::string errors;
    // Only a negative result from KwProcess::system throws; zero and positive results are both
    // accepted.
    if (KwProcess::system(shellWord(script).c_str(), &output, &errors, 0, false) < 0)
        KW_THROW("UXScsi::osBusRescan", "\"" + script + "\" failed with error \"" + errors + "\"");
}

// Returns readlink's negative result on failure and 0 on success. The link is read under the test
// root, but a target starting with '.' is joined to the unrooted link's directory and passed to
// CJyPath::AbsPath. For example, "/dev/tape/by-id/x" pointing to "../../nst0" becomes
// "/dev/tape/by-id/../../nst0" before that call. Other targets are returned as read.
int UXScsi::readLink(std::string link, std::string& target)
{
    std::vector<char> buffer(kMaxLink);
    const ssize_t length = readlink(UXScsiSeam::rooted(link).c_str(), buffer.data(), buffer.size());
    if (length < 0)
        return static_cast<int>(length);
    target.assign(buffer.data(), static_cast<size_t>(length));
    if (!target.empty() && target[0] == '.') {
        const std::string::size_type slash = link.rfind('/');
        const std::string directory = slash == std::string::npos ? std::string(".") : link.substr(0, slash);
        const CJyString absolute = CJyPath::AbsPath((directory + "/" + target).c_str());
        target = absolute.c_str() != nullptr ? absolute.c_str() : "";
    }
    return 0;
}

// Returns 0 for a link and -1 for a non-link or a failed check, so callers test for != 0.
int UXScsi::isLink(std::string path)
{
    bool answer = false;
    if (CJyPath::IsLink(UXScsiSeam::rooted(path).c_str(), answer).IsError())
        return -1;
    return answer ? 0 : -1;
}

int UXScsi::getDiriroPath(std::string node, std::string classDirectory, std::string& address)
{
    // Node "/dev/nst0" with the tape class gives "/sys/class/scsi_tape/nst0"; this entry must be a
    // link or a directory, and its "device" must be a link.
    const std::string entry = classDirectory + "/" + LastComponent(node);
    if (isLink(entry) != 0 && !CJyPath(UXScsiSeam::rooted(entry).c_str()).IsDirectory())
        return -1;
    if (isLink(entry + "/device") != 0)
        return -1;
    std::string device;
    const int rc = readLink(entry + "/device", device);
    if (rc < 0)
        return rc;
    std::string hctl = LastComponent(device);
    const std::string::size_type colon = hctl.find(':');
    // Only colons after the first become dots: a device link ending in "2:0:1:0" gives "2:0.1.0",
    // and so "scsidev@scsi2:0.1.0".
    for (std::string::size_type i = colon == std::string::npos ? hctl.size() : colon + 1; i < hctl.size(); ++i) {
        if (hctl[i] == ':')
            hctl[i] = '.';
    }
    address = "scsidev@scsi" + hctl;
    // address is written even when the name has no colon, but the result is then -1.
    return colon == std::string::npos ? -1 : 0;
}

void UXScsi::convertToDiriro(std::string path, std::string& result)
{
    const char* function = "UXScsi::ConvertToDiriro";
    // Paths without "/dev/tape/by-id" pass through unchanged. Others are resolved through their
    // link and tried first as a tape class entry, then as a generic one; if both fail it throws.
    if (path.find("/dev/tape/by-id") == std::string::npos) {
        result = path;
        return;
    }
    std::string node;
    if (readLink(path, node) != 0)
        KW_THROW(function, "Failed to convert WWID based path to native/passthrough path " + path);
    std::string address;
    if (getDiriroPath(node, "/sys/class/scsi_tape", address) != 0 &&
        getDiriroPath(node, "/sys/class/scsi_generic", address) != 0)
        KW_THROW(function, "Failed to convert native/passthrough path to diriro notation " + node);
    result = address;
}
