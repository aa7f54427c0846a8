// The device inventory: the cache by type over discovery, inquiry data, the field and line
// helpers, and the Fibre Channel initiators of the scan script.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <vector>

#include "ScsiDiscoveryFixture.h"
#include "scsi/UXScsiUtil.h"

namespace ux_scsi_inventory_test {

using scsitest::ScsiDiscoveryFixture;
using scsitest::UXScsiFixture;
using Type = UXScsi::Device::DEVICE_TYPE;

// Collects the pass-through path of each device in list order, so that the tests can compare both
// the members and the order of a listing with one vector.
std::vector<std::string> PthruPaths(const std::list<UXScsi::Device>& devices)
{
    std::vector<std::string> paths;
    for (const UXScsi::Device& device : devices)
        paths.push_back(device.target.getPthruPath());
    return paths;
}

// ---- The cache ----

class InventoryCache : public ScsiDiscoveryFixture {
protected:
    void SetUp() override
    {
        ScsiDiscoveryFixture::SetUp();
        // Each table row yields one device: here "2 0 0 0" becomes scsi2:0.0.0 at /dev/sg0 with
        // last column 0 (a disk), and the second row becomes /dev/sg1 with last column 1 (a tape),
        // as the expectations below show.
        Table("2 0 0 0 0\n2 0 1 0 1\n");
        Generic(0, 0).vendor = "DISKVEND";
        Generic(1, 1).vendor = "TAPEVEND";
        // The class entries give the native nodes: index 0 under /sys/block becomes /dev/sda, and
        // index 1 under scsi_tape belongs to the tape.
        ClassEntry("/sys/block", "sda", 0);
        ClassEntry("/sys/class/scsi_tape", "nst0", 1);
    }
};

TEST_F(InventoryCache, ASecondIdenticalCallAnswersFromTheCache)
{
    const std::list<UXScsi::Device> first = UXScsi::getDeviceList(UXScsi::Device::DISK, true, false, false);
    ASSERT_EQ(first.size(), 1u);
    const UXScsi::Device& disk = first.front();
    EXPECT_EQ(disk.type, UXScsi::Device::DISK);
    EXPECT_EQ(disk.target.getPthruPath(), "/dev/sg0");
    EXPECT_EQ(disk.target.getNativePath(), "/dev/sda");
    EXPECT_EQ(disk.target.getName(), "scsidev@scsi2:0.0.0");
    EXPECT_EQ(disk.vendor, "DISKVEND");
    EXPECT_EQ(disk.serialNumber, "SN0001");
    EXPECT_EQ(disk.wwn, "5000c50012345678");
    EXPECT_EQ(Discoveries(), 1);
    // Only the disk was asked for, so only its three inquiries reached the fake: the standard data
    // and the two pages that the Inquiry tests below list.
    const size_t commands = m_fake.commandCount();
    EXPECT_EQ(commands, 3u);

    // The same type and flags again must neither discover nor send a command, yet it still returns
    // the full cached entry with its inquiry text.
    const std::list<UXScsi::Device> second = UXScsi::getDeviceList(UXScsi::Device::DISK, true, false, false);
    EXPECT_EQ(Discoveries(), 1);
    EXPECT_EQ(m_fake.commandCount(), commands);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second.front().vendor, "DISKVEND");

    // A refresh reads again; a rescan runs the installation's rescan script before discovery.
    Script(m_home + "/bus_rescan.sh", "exit 3");
    // The last argument asks for the rescan. The script exits 3, but discovery still runs and
    // "modprobe sg" follows it directly, so a failing rescan script does not stop the listing.
    UXScsi::getDeviceList(UXScsi::Device::DISK, false, false, true);
    const std::vector<std::string> calls = Calls();
    // Calls are recorded as the script's base name plus a space and its arguments; here there are
    // none.
    const auto rescan = std::find(calls.begin(), calls.end(), "bus_rescan.sh ");
    ASSERT_NE(rescan, calls.end());
    EXPECT_EQ(std::find(rescan, calls.end(), "modprobe sg"), rescan + 1);
    EXPECT_EQ(Discoveries(), 2);
}

// A disk that yields no vendor, product, revision or serial is not treated as read. A later call
// that asks for inquiry data discovers again, while one that does not ask is answered from the
// cache.
TEST_F(InventoryCache, ADiskWithoutAnyInquiryTextIsReadAgain)
{
    kwtest::FakeScsiNode& disk = m_fake.node("/dev/sg0");
    disk.vendor = disk.product = disk.revision = disk.serial = "";
    // An identification page whose length field is zero, so it holds no designator either.
    disk.identificationPage = {0x00, 0x83, 0x00, 0x00};
    UXScsi::getDeviceList(UXScsi::Device::DISK, true, false, false);
    UXScsi::getDeviceList(UXScsi::Device::DISK, false, false, false);
    EXPECT_EQ(Discoveries(), 1);
    UXScsi::getDeviceList(UXScsi::Device::DISK, true, false, false);
    EXPECT_EQ(Discoveries(), 2);
}

TEST_F(InventoryCache, RefreshingTapesKeepsTheCachedDisks)
{
    // Reads disks and tapes once (discovery 1), so both types are in the cache before only tapes
    // are refreshed.
    UXScsi::getDeviceList({UXScsi::Device::DISK, UXScsi::Device::TAPE}, false, false, false);
    // The disk is gone and a second tape came.
    Table("-1 -1 -1 -1 -1\n2 0 1 0 1\n2 0 2 0 1\n");
    Generic(2, 1);
    // A refresh of one type discovers again (discovery 2) but replaces only the entries of that
    // type.
    UXScsi::refreshDeviceList(UXScsi::Device::TAPE, false);
    EXPECT_EQ(Discoveries(), 2);
    EXPECT_EQ(PthruPaths(UXScsi::getDeviceList(UXScsi::Device::TAPE, false, false, false)),
              (std::vector<std::string>{"/dev/sg1", "/dev/sg2"}));
    EXPECT_EQ(PthruPaths(UXScsi::getDeviceList(UXScsi::Device::DISK, false, false, false)),
              (std::vector<std::string>{"/dev/sg0"}));
    // Both listings above were served from the cache after the refresh.
    EXPECT_EQ(Discoveries(), 2);
    // The one-type and all-types forms list in cache order: fresh tapes first, then the disk.
    EXPECT_EQ(PthruPaths(UXScsi::getDeviceList({UXScsi::Device::DISK, UXScsi::Device::TAPE}, false, false, false)),
              (std::vector<std::string>{"/dev/sg1", "/dev/sg2", "/dev/sg0"}));
}

TEST_F(InventoryCache, AScannerWhoseInquiryIsReadBecomesUnknownWithoutStaleTwins)
{
    // Peripheral type 6 on /dev/sg2; the inquiry below reports it as UNKNOWN_TYPE, as
    // PeripheralTypesMapToDeviceTypes shows.
    Table("2 0 0 0 0\n2 0 1 0 1\n2 0 2 0 6\n");
    Generic(2, 6);
    // A scanner has neither block nor tape node; the mapping tool names one.
    Script(m_bin + "/sg_map26", "case \"$1\" in --help) ;; /dev/sg2) echo /dev/scanner0 ;; *) exit 1 ;; esac");
    // Marks the unknown type as read, so that the cached unknown devices can be listed as they are.
    UXScsi::getDeviceList(UXScsi::Device::UNKNOWN_TYPE, false, false, false);
    // With inquiry data the scanner takes the type its inquiry reports and leaves the scanner
    // list, so only the disk is listed.
    const std::list<UXScsi::Device> listed =
        UXScsi::getDeviceList({UXScsi::Device::DISK, UXScsi::Device::SCANNER}, true, false, false);
    EXPECT_EQ(PthruPaths(listed), (std::vector<std::string>{"/dev/sg0"}));
    const int discoveries = Discoveries();

    // The unknown device makes every call with inquiry read again.
    UXScsi::getDeviceList(UXScsi::Device::DISK, true, false, false);
    // A cached device of unknown type forces a new discovery for every call that asks for inquiry
    // data, even one for disks only; a call without inquiry is still served from the cache.
    EXPECT_EQ(Discoveries(), discoveries + 1);
    UXScsi::getDeviceList(UXScsi::Device::DISK, false, false, false);
    EXPECT_EQ(Discoveries(), discoveries + 1);

    // Reading scanners again replaces the unknown entry instead of adding a second one.
    UXScsi::getDeviceList(UXScsi::Device::SCANNER, true, true, false);
    // Exactly one unknown entry remains after the second scanner read. osType keeps the type that
    // discovery gave, while type holds what the inquiry reported.
    const std::list<UXScsi::Device> unknown = UXScsi::getDeviceList(UXScsi::Device::UNKNOWN_TYPE, false, false, false);
    EXPECT_EQ(PthruPaths(unknown), (std::vector<std::string>{"/dev/sg2"}));
    EXPECT_EQ(unknown.front().osType, UXScsi::Device::SCANNER);
}

TEST_F(ScsiDiscoveryFixture, InquiryOfADeviceWithoutNativePathAsksTheInventoryAgainOnTheSameThread)
{
    // Opening the device for its inquiry completes its target from the inventory, which is
    // inside its own lock at that moment: that lock must be recursive.
    Table("4 0 3 0 0\n");
    Generic(0, 0).vendor = "NOPATH";
    // The row has no class entry, so the disk has no native node; the inquiry must still succeed
    // and return the fake's vendor.
    const std::list<UXScsi::Device> disks = UXScsi::getDeviceList(UXScsi::Device::DISK, true, false, false);
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks.front().vendor, "NOPATH");
    EXPECT_EQ(disks.front().target.getNativePath(), "");
}

// ---- Inquiry data ----

class Inquiry : public UXScsiFixture {
protected:
    // Builds a device from the pass-through path alone and fills it from the fake node of
    // /dev/sg1, which the fixture registered.
    UXScsi::Device Filled()
    {
        UXScsi::Device device{UXScsiTarget("/dev/sg1")};
        UXScsi::fillInquiryData(device);
        return device;
    }
};

TEST_F(Inquiry, StandardDataAndBothPagesFillTheDevice)
{
    // Only trailing blanks are stripped. Leading blanks stay ("  ULT3580"), and a revision made
    // only of blanks becomes empty.
    Disk().vendor = "IBM";
    Disk().product = "  ULT3580";
    Disk().revision = "    ";
    Disk().serial = "  1013000123  ";
    // The identification page yields the name as lowercase hex, so 0x5005076000000001ULL reads
    // back as "5005076000000001".
    Disk().wwn = 0x5005076000000001ULL;
    const UXScsi::Device device = Filled();
    EXPECT_EQ(device.type, UXScsi::Device::DISK);
    EXPECT_EQ(device.vendor, "IBM");
    EXPECT_EQ(device.product, "  ULT3580");
    EXPECT_EQ(device.revision, "");
    EXPECT_EQ(device.serialNumber, "  1013000123");
    EXPECT_EQ(device.wwn, "5005076000000001");
    // The standard inquiry, then the serial page and the identification page, each asking for 128
    // bytes.
    const std::vector<std::vector<unsigned char>> cdbs = {
        {0x12, 0x00, 0x00, 0x00, 0x80, 0x00}, {0x12, 0x01, 0x80, 0x00, 0x80, 0x00}, {0x12, 0x01, 0x83, 0x00, 0x80, 0x00}};
    EXPECT_EQ(Disk().cdbs, cdbs);
}

TEST_F(Inquiry, PeripheralTypesMapToDeviceTypes)
{
    const std::vector<std::pair<unsigned char, Type>> cases = {
        {0, UXScsi::Device::DISK},     {1, UXScsi::Device::TAPE},         {3, UXScsi::Device::PROCESSOR},
        {6, UXScsi::Device::UNKNOWN_TYPE}, {7, UXScsi::Device::OPTICAL}, {8, UXScsi::Device::CHANGER},
        {12, UXScsi::Device::ARRAY_CONTROLLER}, {0x1F, UXScsi::Device::UNKNOWN_TYPE},
        {0x21, UXScsi::Device::TAPE}};  // qualifier bits above the type are not part of it
    for (const auto& c : cases) {
        Disk().peripheralType = c.first;
        // Only the low five bits select the type: 0x21 & 0x1F = 1, a tape. Types 6 and 0x1F have
        // no mapping of their own and become UNKNOWN_TYPE.
        EXPECT_EQ(Filled().type, c.second) << int(c.first);
    }
}

TEST_F(Inquiry, TheWorldWideNameComesOnlyFromAnNaaDesignator)
{
    struct Case {
        const char* what;
        std::vector<unsigned char> page;
        const char* wwn;
    };
    // "kept" means that fillInquiryData leaves the preset wwn alone: a page without an NAA
    // designator, a page of another code, and a page whose length field (0) does not cover the
    // designator all change nothing.
    const std::vector<Case> cases = {
        {"no NAA designator", {0x00, 0x83, 0x00, 0x08, 0x02, 0x01, 0x00, 0x04, 'A', 'B', 'C', 'D'}, "kept"},
        {"NAA after a vendor designator",
         {0x00, 0x83, 0x00, 0x14, 0x02, 0x01, 0x00, 0x04, 'A', 'B', 'C', 'D', 0x01, 0x03, 0x00, 0x08, 0x50, 0x05, 0x07,
          0x60, 0x00, 0x00, 0x00, 0x01},
         "5005076000000001"},
        {"leading zero bytes", {0x00, 0x83, 0x00, 0x0C, 0x01, 0x13, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0x0a, 0xbc}, "abc"},
        {"another page code", {0x00, 0x80, 0x00, 0x0C, 0x01, 0x03, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}, "kept"},
        {"NAA beyond the page length", {0x00, 0x83, 0x00, 0x00, 0x01, 0x03, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}, "kept"},
    };
    for (const Case& c : cases) {
        Disk().identificationPage = c.page;
        UXScsi::Device device{UXScsiTarget("/dev/sg1")};
        device.wwn = "kept";
        UXScsi::fillInquiryData(device);
        EXPECT_EQ(device.wwn, c.wwn) << c.what;
    }
}

TEST_F(Inquiry, PageLengthsBeyondTheReplyAreNotFollowed)
{
    // A device that claims more than the 128 bytes asked for: only what arrived is read.
    Disk().serial = std::string(200, 'S');
    // The length field claims 0xFA bytes, but only 128 arrive. The page is padded to 124 bytes and
    // a 4-byte designator header is appended, so its 8 value bytes would lie at 128..135.
    std::vector<unsigned char> page = {0x00, 0x83, 0x00, 0xFA, 0x02, 0x01, 0x00, 0x78};
    page.resize(124, 0);
    page.insert(page.end(), {0x01, 0x03, 0x00, 0x08});  // an NAA header whose bytes lie past the reply
    Disk().identificationPage = page;
    const UXScsi::Device device = Filled();
    // 128 bytes less the 4-byte page header leaves 124 of the 200 serial characters.
    EXPECT_EQ(device.serialNumber, std::string(124, 'S'));
    EXPECT_EQ(device.wwn, "");
}

TEST_F(Inquiry, FailuresLeaveWhatTheyDidNotReach)
{
    // A page answered CHECK CONDITION is only missing.
    Disk().replies = {kwtest::ScsiReply{}, kwtest::CheckCondition(5, 0x24, 0)};
    UXScsi::Device device = Filled();
    EXPECT_EQ(device.serialNumber, "");
    EXPECT_EQ(device.wwn, "5000c50012345678");

    // A failed standard inquiry throws and leaves the device as it was.
    Disk().replies = {kwtest::CheckCondition(5, 0x24, 0)};
    UXScsi::Device untouched{UXScsiTarget("/dev/sg1")};
    untouched.vendor = "OLD";
    EXPECT_THROW(UXScsi::fillInquiryData(untouched), KwException);
    EXPECT_EQ(untouched.vendor, "OLD");
    // The type stays UNKNOWN_TYPE as well, so nothing of the failed reply was copied into the
    // device.
    EXPECT_EQ(untouched.type, UXScsi::Device::UNKNOWN_TYPE);

    // A busy device at the serial page throws after the standard data was taken.
    kwtest::ScsiReply busy;
    busy.status = 0x08;
    // After the good standard inquiry, ten BUSY replies are queued for the serial page, and the
    // exception ends the fill there.
    Disk().replies = {kwtest::ScsiReply{}, busy, busy, busy, busy, busy, busy, busy, busy, busy, busy};
    UXScsi::Device partial{UXScsiTarget("/dev/sg1")};
    EXPECT_THROW(UXScsi::fillInquiryData(partial), KwException);
    EXPECT_EQ(partial.vendor, "FAKEVEND");
    // The identification page was never reached, so the name stays empty while the vendor from the
    // standard data stays set.
    EXPECT_EQ(partial.wwn, "");
}

// ---- Field and line helpers ----

TEST(InventoryText, TrimSpacesTakesAFixedWidthField)
{
    struct Case {
        const char* text;
        int length;
        std::string trimmed;
    };
    // The first `length` bytes are taken, stopping early at a NUL, and trailing whitespace
    // including \t, \r and \n is removed. A null pointer, an empty text, a zero length or a
    // negative length all give an empty string.
    const std::vector<Case> cases = {
        {"IBM     ULT3580", 8, "IBM"}, {"  IBM   ", 8, "  IBM"}, {"        ", 8, ""},
        {"AB\tC\r\n", 6, "AB\tC"},    {"ABCDEFGH", 4, "ABCD"},   {"AB", 8, "AB"},
        {"", 8, ""},                  {"ABC", 0, ""},            {"ABC", -1, ""},
        {nullptr, 8, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UXScsi::trimSpaces(c.text, c.length), c.trimmed) << (c.text ? c.text : "(null)") << "/" << c.length;
}

TEST(InventoryText, GetTokenWalksTheWordsOfALine)
{
    const char* line = "  2\t0  15 0\n";
    const char* cursor = line;
    std::vector<std::string> words;
    // An empty word marks the end, since getToken skips blanks and tabs and never returns an empty
    // word otherwise.
    for (std::string word = getToken(cursor); !word.empty(); word = getToken(cursor))
        words.push_back(word);
    EXPECT_EQ(words, (std::vector<std::string>{"2", "0", "15", "0"}));
    // The cursor is left on the terminating NUL, so further calls keep returning empty.
    EXPECT_EQ(*cursor, '\0');
    EXPECT_EQ(getToken(cursor), "");
}

TEST(InventoryText, TokenizeStringCountsRunsOfDelimitersAsOne)
{
    struct Case {
        std::string text;
        std::vector<std::string> tokens;
    };
    // The output container is cleared first ("stale" never survives) and the count is returned. A
    // leading delimiter yields one empty first token, trailing delimiters add none, and a text
    // with no token at all yields a single empty token.
    const std::vector<Case> cases = {
        {"x=host3 y=2000 z=2100", {"x", "host3", "y", "2000", "z", "2100"}},
        {"x = host3  y ==2000", {"x", "host3", "y", "2000"}},
        {" x=1", {"", "x", "1"}},
        {"x=1 = ", {"x", "1"}},
        {"", {""}},
        {"= =", {""}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> asVector{"stale"};
        std::list<std::string> asList{"stale"};
        EXPECT_EQ(tokenizeString(c.text, asVector, " ="), static_cast<int>(c.tokens.size())) << c.text;
        EXPECT_EQ(asVector, c.tokens) << c.text;
        tokenizeString(c.text, asList, " =");
        EXPECT_EQ(std::vector<std::string>(asList.begin(), asList.end()), c.tokens) << c.text;
    }
}

// ---- Fibre Channel initiators ----

TEST(InventoryInitiators, ParsingTakesAdapterWwnAndWwpn)
{
    std::list<UXScsiFCInitiator> out;
    // Each line must give six tokens, alternating key and value. The keys are ignored, whatever
    // their names, and the values are the adapter, WWN and WWPN in that order.
    std::string text = "x=host3 y=2000 z=2100\nhost = host4 node = 20000000c9 port = 10000000c9\n";
    UXScsi::parseScanFcAdaptersOutput(out, text);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.front().getAdapter(), "host3");
    EXPECT_EQ(out.front().getWWN(), "2000");
    EXPECT_EQ(out.front().getWWPN(), "2100");
    EXPECT_EQ(out.back().getAdapter(), "host4");
    EXPECT_EQ(out.back().getWWN(), "20000000c9");
    EXPECT_EQ(out.back().getWWPN(), "10000000c9");

    // Each case fails with the offending line quoted without its line feed: an empty value, a
    // leading blank (which adds an empty token), empty output, and a line with eight tokens.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"x=host3 y=2000 z=\n", "x=host3 y=2000 z="},
        {" x=host3 y=2000 z=2100", " x=host3 y=2000 z=2100"},
        {"", ""},
        {"a=1 b=2 c=3\nx=host3 y=2000 z=2100 w=9", "x=host3 y=2000 z=2100 w=9"},
    };
    for (const auto& c : bad) {
        std::list<UXScsiFCInitiator> partial;
        std::string output = c.first;
        try {
            UXScsi::parseScanFcAdaptersOutput(partial, output);
            ADD_FAILURE() << "parsed " << c.first;
        } catch (const KwException& e) {
            EXPECT_EQ(e.formatError(), "UXScsi::getFCInitiators(): Failed to parse line : " + c.second);
        }
        // The lines before the bad one stay parsed.
        EXPECT_EQ(partial.size(), c.first.rfind("a=1", 0) == 0 ? 1u : 0u) << c.first;
    }
}

class Initiators : public ScsiDiscoveryFixture {
protected:
    // Seeds the list with a stale entry to prove that a failure empties it, optionally hands back
    // the exception's errno, and returns the formatted message, or a marker when nothing was
    // thrown.
    std::string Thrown(int* error = nullptr)
    {
        std::list<UXScsiFCInitiator> out{UXScsiFCInitiator("stale", "", "")};
        try {
            UXScsi::getFCInitiators(out);
        } catch (const KwException& e) {
            if (error != nullptr)
                *error = e.getErrno();
            EXPECT_TRUE(out.empty());
            return e.formatError();
        }
        return "(nothing thrown)";
    }
};

TEST_F(Initiators, TheScriptOfTheHomeDirectoryOrOfTheSettingIsRun)
{
    Script(m_home + "/scan_fc_adapters.sh", "echo 'x=host3 y=2000 z=2100'");
    std::list<UXScsiFCInitiator> out{UXScsiFCInitiator("stale", "", "")};
    UXScsi::getFCInitiators(out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front().getAdapter(), "host3");

    // A setting that names a missing file is passed over; one that names a file is taken, even
    // with blanks in its path.
    Setting("Gleaner", "ScanHBAScript", m_tree / "missing.sh");
    UXScsi::getFCInitiators(out);
    EXPECT_EQ(out.front().getAdapter(), "host3");
    const std::string configured = m_tree / "my scan.sh";
    Script(configured, "echo 'a=host7 b=1 c=2'");
    Setting("Gleaner", "ScanHBAScript", configured);
    UXScsi::getFCInitiators(out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front().getAdapter(), "host7");
    // The recorded call shows that the configured path with its blank was run as one program.
    EXPECT_EQ(Calls().back(), "my scan.sh ");
}

TEST_F(Initiators, ScriptFailuresCarryTheirOutputAndCode)
{
    const std::string script = m_home + "/scan_fc_adapters.sh";
    int error = 0;
    Script(script, "echo 'x=host3 y=2000 z=2100'; echo 'no adapters' >&2; exit 2");
    // A nonzero exit fails even though stdout parses: the message carries the exit code and the
    // captured stderr, and the code becomes the exception's errno.
    EXPECT_EQ(Thrown(&error),
              "UXScsi::getFCInitiators(): Error: '" + script + "' failed with error 2: 'no adapters\n'");
    EXPECT_EQ(error, 2);

    Script(script, "echo 'x=host3 y=2000 z=2100'; echo 'warning' >&2");
    // A zero exit with anything on stderr also fails, this time without a code.
    EXPECT_EQ(Thrown(), "UXScsi::getFCInitiators(): Error: '" + script + "' failed: 'warning\n'");

    Script(script, "head -c 2000 /dev/zero | tr '\\0' 'e' >&2; exit 1");
    const std::string cut = Thrown();
    // 2000 bytes on stderr are cut so that the message after its prefix is 511 bytes long.
    EXPECT_EQ(cut.size(), std::string("UXScsi::getFCInitiators(): ").size() + 511);

    Script(script, "echo 'just one line'");
    EXPECT_EQ(Thrown(), "UXScsi::getFCInitiators(): Failed to parse line : just one line");
}

TEST_F(ScsiDiscoveryFixture, GetRegStrReadsTheGleanerSectionOrAnAgentsSubsection)
{
    Setting("Gleaner", "Value", "top");
    Setting("Gleaner/agent1", "Value", "sub");
    char buffer[16];
    // A null agent reads the Gleaner section itself, and an agent name reads its subsection.
    ASSERT_TRUE(GetRegStr(nullptr, "Value", buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "top");
    ASSERT_TRUE(GetRegStr("agent1", "Value", buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "sub");
    memset(buffer, 'x', sizeof(buffer));
    EXPECT_FALSE(GetRegStr("agent2", "Value", buffer, sizeof(buffer)));
    // A missing value returns false and zeroes the whole buffer.
    EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string(sizeof(buffer), '\0'));
    // "top" plus its NUL needs 4 bytes, so a 3-byte buffer is refused.
    EXPECT_FALSE(GetRegStr(nullptr, "Value", buffer, 3));  // does not fit
    EXPECT_FALSE(GetRegStr(nullptr, "Value", nullptr, 16));
}

}  // namespace ux_scsi_inventory_test
