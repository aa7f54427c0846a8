// Targets: names, path forms, copies and the address form.
#include <gtest/gtest.h>

#include <fstream>

#include "UXScsiFixture.h"

namespace ux_scsi_target_test {

using scsitest::UXScsiFixture;

// Runs the body and returns the formatError() text of any KwException it throws, or a fixed marker
// if it returns normally. Exceptions of other types propagate and fail the test.
std::string Thrown(const std::function<void()>& body)
{
    try {
        body();
    } catch (const KwException& e) {
        return e.formatError();
    }
    return "(nothing thrown)";
}

// The form is "scsidev@<adapter>:<bus>.<target>.<lun>". An empty number field reads as 0, and the
// adapter may be empty. Such a name sets no pass-through path and leaves the target closed.
TEST(UXScsiTargetNames, ScsiAddressForms)
{
    struct Case {
        const char* name;
        const char* adapter;
        int bus, target, lun;
    };
    for (const Case& c : {Case{"scsidev@scsi2:0.1.0", "scsi2", 0, 1, 0}, Case{"scsidev@scsi2:.1.0", "scsi2", 0, 1, 0},
                          Case{"scsidev@scsi10:3..12", "scsi10", 3, 0, 12}, Case{"scsidev@:1.2.3", "", 1, 2, 3}}) {
        UXScsiTarget target(c.name);
        EXPECT_EQ(target.getAdapter(), c.adapter) << c.name;
        EXPECT_EQ(target.getBus(), c.bus) << c.name;
        EXPECT_EQ(target.getTarget(), c.target) << c.name;
        EXPECT_EQ(target.getLun(), c.lun) << c.name;
        EXPECT_EQ(target.getPthruPath(), "") << c.name;
        EXPECT_FALSE(target.isOpen());
    }
    EXPECT_EQ(UXScsiTarget("scsidev@scsi2:0.1.0").getName(), "scsidev@scsi2:0.1.0");
    // getName() rebuilds the name from the parsed fields, so ".1.0" comes back as "0.1.0".
    EXPECT_EQ(UXScsiTarget("scsidev@scsi2:.1.0").getName(), "scsidev@scsi2:0.1.0");
}

// Too few dot-separated fields, or an empty final lun field, give the general message. A field
// with non-digits, a minus sign or a value too large for an int gives a message naming that field.
// In every case the full name is appended.
TEST(UXScsiTargetNames, BadNamesAreRefusedWithTheirText)
{
    const std::pair<const char*, const char*> cases[] = {
        {"scsidev@scsi2", "Invalid device name "},
        {"scsidev@scsi2:0", "Invalid device name "},
        {"scsidev@scsi2:0.1", "Invalid device name "},
        {"scsidev@scsi2:0.1.", "Invalid device name "},
        {"scsidev@scsi2:0x.1.0", "Invalid bus number in device name "},
        {"scsidev@scsi2:0.-1.0", "Invalid target number in device name "},
        {"scsidev@scsi2:0.1.0a", "Invalid lun number in device name "},
        {"scsidev@scsi2:99999999999.1.0", "Invalid bus number in device name "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Thrown([&] { UXScsiTarget target(c.first); }),
                  std::string("UXScsiTarget::UXScsiTarget(): ") + c.second + c.first);
    }
    // A null pointer and an empty string are refused with the same message.
    EXPECT_EQ(Thrown([] { UXScsiTarget target(static_cast<const char*>(nullptr)); }),
              "UXScsiTarget::UXScsiTarget(): NULL access path passed as input.");
    EXPECT_EQ(Thrown([] { UXScsiTarget target(""); }), "UXScsiTarget::UXScsiTarget(): NULL access path passed as input.");
}

TEST(UXScsiTargetNames, AddressConstructorChecksItsInput)
{
    // The address form builds the same name text that the string constructor parses.
    UXScsiTarget target("scsi0", 1, 2, 3);
    EXPECT_EQ(target.getName(), "scsidev@scsi0:1.2.3");
    EXPECT_EQ(Thrown([] { UXScsiTarget t(nullptr, 0, 0, 0); }),
              "UXScsiTarget::UXScsiTarget(): Invalid adapter passed as input: may not be NULL.");
    // Each pass makes exactly one of the three numbers -1. All three cases share one message, so
    // the message does not tell which field was bad.
    for (int which = 0; which < 3; ++which) {
        EXPECT_EQ(Thrown([which] { UXScsiTarget t("scsi0", which == 0 ? -1 : 0, which == 1 ? -1 : 0, which == 2 ? -1 : 0); }),
                  "UXScsiTarget::UXScsiTarget(): Invalid bus, target, lun passed as input: may not be negative.");
    }
}

TEST_F(UXScsiFixture, PathsGoToThePassThroughOrTheNativeField)
{
    // A generic node and a path naming nothing are pass-through paths; any other node is native.
    const std::string file = m_registry / "disk-node";
    std::ofstream(file) << "x";
    // A path name leaves bus at -1, and getName() returns the path unchanged.
    UXScsiTarget generic("/dev/sg1");
    EXPECT_EQ(generic.getPthruPath(), "/dev/sg1");
    EXPECT_EQ(generic.getNativePath(), "");
    EXPECT_EQ(generic.getName(), "/dev/sg1");
    EXPECT_EQ(generic.getBus(), -1);

    UXScsiTarget missing("/dev/no-such-node");
    EXPECT_EQ(missing.getPthruPath(), "/dev/no-such-node");

    UXScsiTarget native(file.c_str());
    EXPECT_EQ(native.getNativePath(), file);
    EXPECT_EQ(native.getPthruPath(), "");
    EXPECT_EQ(native.getName(), file);

    EXPECT_FALSE(UXScsiTarget::isNativePath(nullptr));
    EXPECT_FALSE(UXScsiTarget::isNativePath(""));
    EXPECT_FALSE(UXScsiTarget::isNativePath("/dev/sg1"));
    EXPECT_TRUE(UXScsiTarget::isNativePath(file.c_str()));
}

// Opening registers the target under kName and opens the fake device once. Each of the three copy
// forms (the copy constructor, the copy constructor with true, and copy()) yields a closed,
// unregistered target that keeps the name, both paths and the config status. Closing the copy
// leaves the original's descriptor, the open count and the lock entry untouched.
TEST_F(UXScsiFixture, CopiesOfAnOpenTargetStartClosedAndLeaveTheOriginalAlone)
{
    UXScsiTarget original("/dev/sg1");
    original.setOrvantaConfigStatus(7);
    UXScsi::open(original, 0);
    ASSERT_TRUE(original.isOpen());
    ASSERT_TRUE(original.isRegistered());
    const int descriptor = original.getDescriptor();

    for (int form = 0; form < 3; ++form) {
        UXScsiTarget copy(form == 0 ? UXScsiTarget(original) : form == 1 ? UXScsiTarget(original, true) : UXScsiTarget("/x"));
        if (form == 2)
            copy.copy(original);
        EXPECT_FALSE(copy.isOpen());
        EXPECT_FALSE(copy.isRegistered());
        EXPECT_EQ(copy.getName(), kName);
        EXPECT_EQ(copy.getPthruPath(), "/dev/sg1");
        EXPECT_EQ(copy.getNativePath(), "/dev/sdb");
        EXPECT_EQ(copy.getOrvantaConfigStatus(), 7);
        copy.close();
    }
    EXPECT_EQ(original.getDescriptor(), descriptor);
    EXPECT_EQ(m_fake.openCount(), 1u);
    EXPECT_EQ(Locks().count(kName), 1u);

    // Assignment closes the destination first.
    UXScsiTarget other("/dev/sg1");
    // Assigning over an open target closes it: the fake's open count falls to 0 and the kName lock
    // entry goes, while the name becomes the source's.
    other = UXScsiTarget("scsidev@scsi3:0.0.0");
    original = other;
    EXPECT_FALSE(original.isOpen());
    EXPECT_FALSE(original.isRegistered());
    EXPECT_EQ(original.getName(), "scsidev@scsi3:0.0.0");
    EXPECT_EQ(m_fake.openCount(), 0u);
    EXPECT_EQ(Locks().count(kName), 0u);

    // Assigning a target to itself keeps it open.
    UXScsiTarget self("/dev/sg1");
    UXScsi::open(self, 0);
    UXScsiTarget& alias = self;
    // A self-assignment that closed first would leave the target shut, so isOpen() must still be
    // true afterwards.
    self = alias;
    EXPECT_TRUE(self.isOpen());
}

}  // namespace ux_scsi_target_test
