#include "scsi/UXScsi.h"

#include <algorithm>

#include "base/KwMonitor.h"

namespace {

// The devices read so far, in the order in which they were read, and the types read.
struct Inventory {
    KwCriticalSection csec;
    std::list<UXScsi::Device> device_list;
    std::list<UXScsi::Device::DEVICE_TYPE> device_type_list;
};

Inventory& TheInventory()
{
    static Inventory* inventory = new Inventory();
    return *inventory;
}

}  // namespace

UXScsi::Device::Device(const UXScsiTarget& device) : target(device) {}

// stand-in: the operating system's devices are not read yet, so only cached devices are listed.
std::list<UXScsi::Device> UXScsi::getDeviceList(const std::list<Device::DEVICE_TYPE>& types, bool withInquiry,
                                                bool refresh, bool rescan)
{
    (void)withInquiry;
    (void)refresh;
    (void)rescan;
    Inventory& inventory = TheInventory();
    KwCriticalSectionGuard guard(inventory.csec);
    std::list<Device> devices;
    for (const Device& device : inventory.device_list) {
        if (std::find(types.begin(), types.end(), device.type) != types.end())
            devices.push_back(device);
    }
    return devices;
}

void UXScsi::setInventoryForTesting(const std::list<TestDevice>& devices, const std::list<Device::DEVICE_TYPE>& types)
{
    std::list<Device> cached;
    for (const TestDevice& described : devices) {
        UXScsiTarget target(described.adapter.c_str(), described.bus, described.target, described.lun);
        target.pthruPath = described.pthruPath;
        target.nativePath = described.nativePath;
        cached.emplace_back(target);
        cached.back().type = described.type;
    }
    Inventory& inventory = TheInventory();
    KwCriticalSectionGuard guard(inventory.csec);
    inventory.device_list = cached;
    inventory.device_type_list = types;
}
