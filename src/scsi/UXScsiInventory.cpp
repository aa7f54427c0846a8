/*
 * Keeps the process-wide device cache behind getDeviceList and the inquiry and FC-initiator
 * helpers. A lazily created Inventory, guarded by its critical section, holds devices in read
 * order and the types already read; getDeviceList chooses which requested types to read again from
 * getDeviceListFromOS, puts fresh entries ahead of the kept ones and filters the result by type.
 * fillInquiryData sends standard, serial-number and identification INQUIRY commands and parses
 * their replies. getFCInitiators runs a script whose output parseScanFcAdaptersOutput splits into
 * ports, and setInventoryForTesting replaces the cache directly.
 */
#include <stdint.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "base/KwMonitor.h"
#include "config/KWPI_Base.h"
#include "config/KWPlatformInfo.h"
#include "foundation/KwException.h"
#include "process/KwProcess.h"
#include "scsi/UXScsi.h"
#include "scsi/UXScsiUtil.h"

namespace {

// The devices read so far, in the order in which they were read, and the types read. The
// section is recursive: an inquiry sent while the list is read may open a target whose
// completion asks the inventory again on the same thread.
struct Inventory {
    KwCriticalSection csec;
    std::list<UXScsi::Device> device_list;
    std::list<UXScsi::Device::DEVICE_TYPE> device_type_list;
};

Inventory& TheInventory()
{
    // Created once, thread-safely, and never deleted, so the inventory stays usable during static
    // destruction.
    static Inventory* inventory = new Inventory();
    return *inventory;
}

template <class T>
bool Contains(const std::list<T>& list, const T& value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool HasNoInquiryText(const UXScsi::Device& device)
{
    return device.serialNumber.empty() && device.wwn.empty() && device.vendor.empty() && device.product.empty() &&
           device.revision.empty();
}

// Whether the cache must read type again for a caller that wants inquiry data.
bool LacksInquiry(const std::list<UXScsi::Device>& cached, UXScsi::Device::DEVICE_TYPE type)
{
    // An UNKNOWN_TYPE entry of any type makes every requested type count as lacking inquiry data.
    for (const UXScsi::Device& device : cached) {
        if (device.type == UXScsi::Device::UNKNOWN_TYPE)
            return true;
        if (device.type == type && HasNoInquiryText(device))
            return true;
    }
    return false;
}

UXScsi::Device::DEVICE_TYPE TypeOfPeripheral(unsigned char peripheral)
{
    // Only the low five bits hold the peripheral type: 0x21 gives TAPE.
    switch (peripheral & 0x1F) {
    case 0:
        return UXScsi::Device::DISK;
    case 1:
        return UXScsi::Device::TAPE;
    case 3:
        return UXScsi::Device::PROCESSOR;
    case 7:
        return UXScsi::Device::OPTICAL;
    case 8:
        return UXScsi::Device::CHANGER;
    case 12:
        return UXScsi::Device::ARRAY_CONTROLLER;
    default:
        return UXScsi::Device::UNKNOWN_TYPE;
    }
}

// Size of every inquiry reply asked for.
const int kInquiryLength = 128;
// Giving a sense buffer makes CHECK CONDITION return 2 instead of throwing, so an unsupported page
// only leaves its field as it was.
const int kSenseLength = 16;

// text cut to the 511 characters that an error message holds.
std::string Cut(const std::string& text) { return text.substr(0, 511); }

}  // namespace

UXScsi::Device::Device(const UXScsiTarget& device) : target(device) {}

std::list<UXScsi::Device> UXScsi::getDeviceList(const std::list<Device::DEVICE_TYPE>& types, bool withInquiry,
                                                bool refresh, bool rescan)
{
    Inventory& inventory = TheInventory();
    // The guard covers the rescan and the whole discovery, so concurrent callers see one
    // consistent cache.
    KwCriticalSectionGuard guard(inventory.csec);
    if (rescan)
        osBusRescan();

    std::list<Device::DEVICE_TYPE> toRead;
    for (Device::DEVICE_TYPE type : types) {
        // A type requested twice is read once.
        if (Contains(toRead, type))
            continue;
        if (refresh || rescan || !Contains(inventory.device_type_list, type) ||
            (withInquiry && LacksInquiry(inventory.device_list, type)))
            toRead.push_back(type);
    }

    if (!toRead.empty()) {
        std::list<Device> fresh = getDeviceListFromOS(toRead, withInquiry);
        // Kept entries follow the fresh ones: with a cache of tape t1 and disk d1 and toRead
        // {DISK}, the result is the fresh disks, then t1.
        for (const Device& cached : inventory.device_list) {
            // An entry that inquiry data made UNKNOWN_TYPE is replaced by the fresh read of the
            // type the system listed it with, so that no stale twin stays beside it.
            const bool replaced = Contains(toRead, cached.type) ||
                                  (cached.type == Device::UNKNOWN_TYPE && Contains(toRead, cached.osType));
            if (!replaced)
                fresh.push_back(cached);
        }
        // The cache changes only after discovery succeeded; a throw leaves it as it was.
        inventory.device_list.swap(fresh);
        for (Device::DEVICE_TYPE type : toRead) {
            if (!Contains(inventory.device_type_list, type))
                inventory.device_type_list.push_back(type);
        }
    }

    std::list<Device> devices;
    for (const Device& device : inventory.device_list) {
        // Types are compared after inquiry, so UNKNOWN_TYPE entries return only when UNKNOWN_TYPE
        // was requested.
        if (Contains(types, device.type))
            devices.push_back(device);
    }
    return devices;
}

std::list<UXScsi::Device> UXScsi::getDeviceList(Device::DEVICE_TYPE type, bool withInquiry, bool refresh, bool rescan)
{
    return getDeviceList(std::list<Device::DEVICE_TYPE>{type}, withInquiry, refresh, rescan);
}

std::list<UXScsi::Device> UXScsi::getDeviceList(bool withInquiry, bool refresh, bool rescan)
{
    return getDeviceList(std::list<Device::DEVICE_TYPE>{Device::TAPE, Device::DISK, Device::CHANGER, Device::PROCESSOR,
                                                        Device::SCANNER, Device::OPTICAL, Device::ARRAY_CONTROLLER},
                         withInquiry, refresh, rescan);
}

// refresh set to true forces every type to be read again; no inquiry is sent.
void UXScsi::refreshDeviceList(bool rescan) { getDeviceList(false, true, rescan); }

void UXScsi::refreshDeviceList(Device::DEVICE_TYPE type, bool rescan) { getDeviceList(type, false, true, rescan); }

void UXScsi::refreshDeviceList(const std::list<Device::DEVICE_TYPE>& types, bool rescan)
{
    getDeviceList(types, false, true, rescan);
}

int UXScsi::fillInquiryData(Device& device)
{
    // A negative LUN counts as 0.
    const int lun = device.target.getLun() < 0 ? 0 : device.target.getLun();
    // The LUN's low three bits go into bits 5-7 of CDB byte 1: LUN 2 gives 0x40.
    const unsigned char lunBits = static_cast<unsigned char>((lun & 0x07) << 5);
    unsigned char data[kInquiryLength];
    unsigned char sense[kSenseLength];

    memset(data, 0, sizeof(data));
    const unsigned char standard[6] = {0x12, lunBits, 0x00, 0x00, kInquiryLength, 0x00};
    // No sense buffer, so CHECK CONDITION throws before any field is written; a timeout of -1
    // selects the opcode's default.
    send(device.target, standard, 6, data, kInquiryLength, false, true, nullptr, 0, -1);
    // Vendor, product and revision lie at fixed offsets 8, 16 and 32 of the standard reply.
    device.type = TypeOfPeripheral(data[0]);
    device.vendor = trimSpaces(reinterpret_cast<const char*>(data + 8), 8);
    device.product = trimSpaces(reinterpret_cast<const char*>(data + 16), 16);
    device.revision = trimSpaces(reinterpret_cast<const char*>(data + 32), 4);

    memset(data, 0, sizeof(data));
    // Bit 0x01 in byte 1 asks for the vital product data page named in byte 2.
    const unsigned char serialPage[6] = {0x12, static_cast<unsigned char>(lunBits | 0x01), 0x80, 0x00, kInquiryLength,
                                         0x00};
    if (send(device.target, serialPage, 6, data, kInquiryLength, false, true, sense, kSenseLength, -1) == 0) {
        // A device may claim a page longer than the reply it was asked for; only what arrived
        // is read.
        const int length = std::min<int>(data[3], kInquiryLength - 4);
        device.serialNumber.assign(reinterpret_cast<const char*>(data + 4), static_cast<size_t>(length));
    }
    // Runs even when the page failed, so a kept serial number is trimmed as well.
    device.serialNumber = trimSpaces(device.serialNumber.c_str(), static_cast<int>(device.serialNumber.size()));

    memset(data, 0, sizeof(data));
    const unsigned char idPage[6] = {0x12, static_cast<unsigned char>(lunBits | 0x01), 0x83, 0x00, kInquiryLength, 0x00};
    if (send(device.target, idPage, 6, data, kInquiryLength, false, true, sense, kSenseLength, -1) == 0 &&
        data[1] == 0x83) {
        const int end = std::min<int>(data[3] + 4, kInquiryLength);
        int offset = 4;
        // Every descriptor header (4 bytes) and NAA designator (8 bytes) must lie in the reply.
        while (offset + 4 <= end) {
            const unsigned char* descriptor = data + offset;
            // Designator type 3 in the low nibble of byte 1 is the NAA designator.
            if ((descriptor[1] & 0x0F) == 3) {
                if (offset + 12 > kInquiryLength)
                    break;
                uint64_t naa = 0;
                // The eight designator bytes are read big-endian into one number.
                for (int i = 0; i < 8; ++i)
                    naa = (naa << 8) | descriptor[4 + i];
                char text[24];
                // Leading zeros are dropped: bytes ending in 0x01 0x23 after six zero bytes give
                // "123".
                snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(naa));
                device.wwn = text;
                break;
            }
            // Skips the header and designator length; the loop ends once the next header no longer
            // fits.
            offset += descriptor[3] + 4;
        }
    }
    return 0;
}

std::string UXScsi::trimSpaces(const char* text, int length)
{
    // A text beginning with NUL is empty whatever length says.
    if (text == nullptr || *text == '\0' || length <= 0)
        return std::string();
    size_t size = 0;
    while (size < static_cast<size_t>(length) && text[size] != '\0')
        ++size;
    // "IBM     " with length 8 gives "IBM"; leading blanks stay.
    while (size > 0 && isspace(static_cast<unsigned char>(text[size - 1])))
        --size;
    return std::string(text, size);
}

// Wraps word in single quotes and turns each embedded quote into '\'': "a'b" becomes 'a'\''b'.
std::string shellWord(const std::string& word)
{
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// Skips leading white space, returns the next run of non-space characters and leaves cursor after
// it; at the end of the text it returns an empty string, which readProcScsiSGScsi takes as fewer
// tokens.
std::string getToken(const char*& cursor)
{
    while (*cursor != '\0' && isspace(static_cast<unsigned char>(*cursor)))
        ++cursor;
    const char* start = cursor;
    while (*cursor != '\0' && !isspace(static_cast<unsigned char>(*cursor)))
        ++cursor;
    return std::string(start, static_cast<size_t>(cursor - start));
}

bool GetRegStr(const char* agent, const char* valueName, char* buffer, int size)
{
    if (buffer == nullptr || size <= 0)
        return false;
    // Zeroed first, so a failed lookup leaves an empty string in buffer.
    memset(buffer, 0, static_cast<size_t>(size));
    KWPlatformInfo info(0, 0);
    const std::string section = info.getSectionName("Gleaner", agent);
    return info.getString(section.c_str(), valueName, buffer, size);
}

void UXScsi::getFCInitiators(std::list<UXScsiFCInitiator>& out)
{
    const char* function = "UXScsi::getFCInitiators";
    // Cleared before anything can throw, so a failure never leaves earlier ports behind.
    out.clear();

    KWPI_Base base;
    const char* home = base.getHomeDirectory();
    // A null home directory gives "/scan_fc_adapters.sh".
    std::string script = std::string(home != nullptr ? home : "") + "/scan_fc_adapters.sh";
    char configured[1024];
    struct stat status;
    if (GetRegStr(nullptr, "ScanHBAScript", configured, sizeof(configured)) && configured[0] != '\0' &&
        stat(configured, &status) == 0)
        script = configured;

    std::string output;
    std::string errors;
    // The script is a path: quoted, so that blanks or shell characters in it cannot make it
    // another command.
    const int rc = KwProcess::system(shellWord(script).c_str(), &output, &errors, 0, false);
    char message[512];
    // A non-zero exit throws with the exit code as error; texts are cut to fit the message buffer.
    if (rc != 0) {
        snprintf(message, sizeof(message), "Error: '%s' failed with error %d: '%s'", script.c_str(), rc,
                 errors.c_str());
        throw KwException(function, Cut(message), __FILE__, __LINE__, rc);
    }
    // Output on standard error throws with error -1 even when the script exited with 0.
    if (!errors.empty()) {
        snprintf(message, sizeof(message), "Error: '%s' failed: '%s'", script.c_str(), errors.c_str());
        throw KwException(function, Cut(message), __FILE__, __LINE__, -1);
    }
    parseScanFcAdaptersOutput(out, output);
}

void UXScsi::parseScanFcAdaptersOutput(std::list<UXScsiFCInitiator>& out, std::string& text)
{
    std::list<std::string> lines;
    tokenizeString(text, lines, "\n");
    for (const std::string& line : lines) {
        std::vector<std::string> tokens;
        // Splits on blanks and '=' and keeps tokens 1, 3 and 5 as adapter, node name and port
        // name; a throw leaves the ports of earlier lines in out.
        if (tokenizeString(line, tokens, " =") != 6)
            KW_THROW("UXScsi::getFCInitiators", "Failed to parse line : " + line);
        out.emplace_back(tokens[1], tokens[3], tokens[5]);
    }
}

// Builds the list before taking the lock, then sets osType equal to type, as discovery does.
void UXScsi::setInventoryForTesting(const std::list<TestDevice>& devices, const std::list<Device::DEVICE_TYPE>& types)
{
    std::list<Device> cached;
    for (const TestDevice& described : devices) {
        UXScsiTarget target(described.adapter.c_str(), described.bus, described.target, described.lun);
        target.pthruPath = described.pthruPath;
        target.nativePath = described.nativePath;
        cached.emplace_back(target);
        cached.back().type = described.type;
        cached.back().osType = described.type;
    }
    Inventory& inventory = TheInventory();
    KwCriticalSectionGuard guard(inventory.csec);
    inventory.device_list = cached;
    inventory.device_type_list = types;
}
