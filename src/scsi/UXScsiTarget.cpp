/*
 * Builds a SCSI target from a "scsidev@" name, a device path or an explicit adapter address, and
 * releases what an open target holds. The name parser checks each part in turn and throws before
 * any address field is set. A path leaves bus, target and lun at -1, which getName uses to tell
 * the two kinds apart. Copies take their fields through takeFields, which skips the descriptor and
 * the busy-lock flag, so only the object that opened a node closes it.
 */
#include "scsi/UXScsiTarget.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/KwException.h"
#include "scsi/UXScsi.h"
#include "scsi/UXScsiSeam.h"

namespace {

const char kFunction[] = "UXScsiTarget::UXScsiTarget";
const char kPrefix[] = "scsidev@";

[[noreturn]] void BadName(const char* text, const char* name)
{
    KW_THROW(kFunction, std::string(text) + name);
}

// A run of decimal digits; an empty one reads as 0. False when another character is in it.
bool ReadNumber(const std::string& digits, int32_t& number)
{
    // The limit is tested after every digit, so value stays below ten times 0x7FFFFFFF plus 9 and
    // the long long cannot overflow; "2147483648" fails on its last digit.
    long long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
        if (value > 0x7FFFFFFF)
            return false;
    }
    number = static_cast<int32_t>(value);
    return true;
}

}  // namespace

UXScsiTarget::UXScsiTarget(const char* path, bool flag) : callerFlag(flag)
{
    if (path == nullptr || *path == '\0')
        KW_THROW(kFunction, "NULL access path passed as input.");
    // Only the eight prefix characters are compared, not the terminator. Anything else is kept as
    // a path, and its address stays -1.
    if (strncmp(path, kPrefix, sizeof(kPrefix) - 1) != 0) {
        (isNativePath(path) ? nativePath : pthruPath) = path;
        return;
    }
    const std::string name = path;
    const size_t adapterStart = sizeof(kPrefix) - 1;
    // Example: "scsidev@ha0:1.2.3" gives adapter "ha0" (from index 8 up to the colon), bus 1,
    // target 2 and lun 3. A missing colon or a missing dot throws.
    const size_t colon = name.find(':', adapterStart);
    if (colon == std::string::npos)
        BadName("Invalid device name ", path);
    const size_t busEnd = name.find('.', colon + 1);
    if (busEnd == std::string::npos)
        BadName("Invalid device name ", path);
    int32_t busNumber = 0, targetNumber = 0, lunNumber = 0;
    if (!ReadNumber(name.substr(colon + 1, busEnd - colon - 1), busNumber))
        BadName("Invalid bus number in device name ", path);
    const size_t targetEnd = name.find('.', busEnd + 1);
    if (targetEnd == std::string::npos)
        BadName("Invalid device name ", path);
    if (!ReadNumber(name.substr(busEnd + 1, targetEnd - busEnd - 1), targetNumber))
        BadName("Invalid target number in device name ", path);
    // The lun is tested for emptiness here because ReadNumber reads empty digits as 0. So
    // "scsidev@ha0:1.2." throws, while "scsidev@ha0:.2.3" gets bus 0.
    const std::string lunDigits = name.substr(targetEnd + 1);
    if (lunDigits.empty())
        BadName("Invalid device name ", path);
    if (!ReadNumber(lunDigits, lunNumber))
        BadName("Invalid lun number in device name ", path);
    adapter = name.substr(adapterStart, colon - adapterStart);
    bus = busNumber;
    target = targetNumber;
    lun = lunNumber;
}

UXScsiTarget::UXScsiTarget(const char* adapterName, int busNumber, int targetNumber, int lunNumber, bool flag)
    : callerFlag(flag)
{
    if (adapterName == nullptr)
        KW_THROW(kFunction, "Invalid adapter passed as input: may not be NULL.");
    if (busNumber < 0 || targetNumber < 0 || lunNumber < 0)
        KW_THROW(kFunction, "Invalid bus, target, lun passed as input: may not be negative.");
    adapter = adapterName;
    bus = busNumber;
    target = targetNumber;
    lun = lunNumber;
}

UXScsiTarget::UXScsiTarget(const UXScsiTarget& other) { takeFields(other); }

UXScsiTarget::UXScsiTarget(const UXScsiTarget& other, bool flag)
{
    takeFields(other);
    // Set after takeFields, which copies other's flag.
    callerFlag = flag;
}

UXScsiTarget& UXScsiTarget::operator=(const UXScsiTarget& other)
{
    copy(other);
    return *this;
}

UXScsiTarget::~UXScsiTarget() { close(); }

void UXScsiTarget::copy(const UXScsiTarget& other)
{
    // Assigning a target to itself must not close the node it holds.
    if (this == &other)
        return;
    // Closing before the fields change releases this target's node and busy-lock entry under its
    // own name.
    close();
    takeFields(other);
}

void UXScsiTarget::takeFields(const UXScsiTarget& other)
{
    pthruPath = other.pthruPath;
    nativePath = other.nativePath;
    adapter = other.adapter;
    bus = other.bus;
    target = other.target;
    lun = other.lun;
    callerFlag = other.callerFlag;
    configStatus = other.configStatus;
}

void UXScsiTarget::preClose() {}

void UXScsiTarget::close()
{
    // The descriptor goes back to -1, so a later close does nothing more, such as the destructor's
    // after an explicit close.
    if (descriptor != -1) {
        preClose();
        UXScsiSeam::current().close(descriptor);
        descriptor = -1;
    }
    if (!registered)
        return;
    // registered is cleared only after the release succeeds. The catch keeps the destructor from
    // throwing.
    try {
        UXScsi::releaseBusyLock(*this);
        registered = false;
    } catch (...) {
        UXScsi::UXScsiLog("*** Failed TO remove the UXScsi registry key for %s ***", getName().c_str());
    }
}

std::string UXScsiTarget::getName() const
{
    // A target built from a path keeps bus -1 and returns its path; when both paths are empty it
    // returns "".
    if (bus >= 0)
        return "scsidev@" + adapter + ":" + std::to_string(bus) + "." + std::to_string(target) + "." +
               std::to_string(lun);
    return !pthruPath.empty() ? pthruPath : nativePath;
}
