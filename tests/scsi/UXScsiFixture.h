#pragma once
// What the pass-through tests share: a registry of the test's own (where the busy locks live),
// the fake devices behind the system seam, and an inventory that knows one disk, /dev/sg1 at
// scsi2:0.1.0 with native node /dev/sdb.
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <string>

#include "base/KwRegKey.h"
#include "common/OwnRegistry.h"
#include "common/TempFolder.h"
#include "base/KWPI_Focus.h"
#include "fakes/FakeScsiDevice.h"
#include "scsi/UXScsi.h"

namespace scsitest {

class UXScsiFixture : public ::testing::Test {
protected:
    static constexpr const char* kName = "scsidev@scsi2:0.1.0";

    void SetUp() override
    {
        kwtest::UseOwnRegistry(m_registry.path());
        KWPI_Focus::setFocus("Instance001");
        m_fake.add("/dev/sg1", 1);
        SetInventory({{UXScsi::Device::DISK, "scsi2", 0, 1, 0, "/dev/sg1", "/dev/sdb"}});
    }
    void TearDown() override
    {
        SetInventory({});
        UXScsi::q_callback = nullptr;
        KWPI_Focus::resetForTest();
    }

    // The busy-lock entries of the machine.
    static std::map<std::string, std::string> Locks()
    {
        KwRegKey key(true);
        key.open("Orvanta/UXScsi", false);
        std::map<std::string, std::string> values;
        for (const auto& value : key.getAll()) {
            if (value.first.rfind(".kw.", 0) != 0)
                values.insert(value);
        }
        return values;
    }
    static void SetLock(const std::string& name, const std::string& holder)
    {
        KwRegKey key(true);
        key.open("Orvanta/UXScsi", false);
        key.setValue(name.c_str(), holder.c_str());
    }

    static void SetInventory(const std::list<UXScsi::TestDevice>& devices)
    {
        UXScsi::setInventoryForTesting(devices, {UXScsi::Device::DISK, UXScsi::Device::TAPE, UXScsi::Device::CHANGER});
    }

    kwtest::FakeScsiNode& Disk() { return m_fake.node("/dev/sg1"); }

    kwtest::TempFolder m_registry;
    kwtest::FakeScsiDevice m_fake;
};

}  // namespace scsitest
