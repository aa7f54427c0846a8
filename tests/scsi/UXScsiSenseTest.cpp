// Sense records, the sense-text table, the SCSI exceptions and the layer's name tables.
#include <gtest/gtest.h>

#include <cerrno>
#include <type_traits>

#include "fakes/FakeScsiDevice.h"
#include "scsi/UXScsi.h"

namespace ux_scsi_sense_test {

// FixedSense(0x32, 0x3A, 0x80) puts 0x32 in byte 2, yet key() returns 2, so key() keeps only the
// low four bits of that byte, while toString() still prints the raw 0x32. The record is 18 bytes
// long.
TEST(UXScsiSense, FieldsOfFixedFormatAndEmptyRecords)
{
    const std::vector<unsigned char> bytes = kwtest::FixedSense(0x32, 0x3A, 0x80);
    UXScsiSense sense(bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_EQ(sense.key(), 0x02);
    EXPECT_EQ(sense.asc(), 0x3A);
    EXPECT_EQ(sense.ascq(), 0x80);
    EXPECT_EQ(sense.size(), 18);
    // toString() writes every byte as two-digit hex with a 0x prefix, space-separated inside
    // parentheses, so checking the first 20 characters and the closing bracket pins down the
    // format without listing all 18 bytes.
    EXPECT_EQ(sense.toString().substr(0, 20), "(0x70 0x00 0x32 0x00");
    EXPECT_EQ(sense.toString().back(), ')');

    // A default record holds no bytes: key() reads 0, ASC and ASCQ read 0xFF as the mark for
    // "absent", and toString() is empty.
    UXScsiSense empty;
    EXPECT_EQ(empty.key(), 0);
    EXPECT_EQ(empty.asc(), 0xFF);
    EXPECT_EQ(empty.ascq(), 0xFF);
    EXPECT_EQ(empty.toString(), "");
    // The key alone decides the text when ASC and ASCQ are both 0xFF, so key 0 gives "No Sense".
    EXPECT_STREQ(UXScsiSense::toText(empty.key(), empty.asc(), empty.ascq(), false), "No Sense");

    // A record too short for ASC and ASCQ is never read past its end.
    const unsigned char shortBytes[3] = {0x70, 0x00, 0x05};
    // Byte 2 is present, so the key is read (5), but ASC and ASCQ lie beyond the 3 given bytes and
    // fall back to 0xFF.
    UXScsiSense shortSense(shortBytes, 3);
    EXPECT_EQ(shortSense.key(), 5);
    EXPECT_EQ(shortSense.asc(), 0xFF);
    EXPECT_EQ(shortSense.ascq(), 0xFF);
}

// The bytes are changed and the source object is deleted before the copies are read, so the copy
// constructor and assignment must each hold storage of their own.
TEST(UXScsiSense, CopiesOwnTheirBytes)
{
    std::vector<unsigned char> bytes = kwtest::FixedSense(0x04, 0x44, 0x00);
    UXScsiSense* original = new UXScsiSense(bytes.data(), static_cast<int>(bytes.size()));
    UXScsiSense copy(*original);
    UXScsiSense assigned;
    assigned = *original;
    bytes[2] = 0x01;
    delete original;
    EXPECT_EQ(copy.key(), 4);
    EXPECT_EQ(assigned.asc(), 0x44);
    // Assigning through a reference to itself must leave the 18 bytes and the key intact.
    UXScsiSense& alias = assigned;
    assigned = alias;
    EXPECT_EQ(assigned.size(), 18);
    EXPECT_EQ(assigned.key(), 4);
}

// Rows are matched on key as well as ASC/ASCQ: ASC 0x3A gives different texts under key 2 and key
// 5. An unmatched ASC falls back to the key's name (key 2 with 0x99 gives "Not Ready"). A key with
// no name gives "key=0x.., asc=0x.., ascq=0x..". The expected strings are the table text,
// character for character.
TEST(UXScsiSense, TextsByRowByKeyAndUnknown)
{
    struct Case {
        unsigned char key, asc, ascq;
        const char* text;
    };
    for (const Case& c : {
             Case{0x2, 0x3A, 0x00, "Medium Not Present"},
             Case{0x5, 0x3A, 0x00, "Media Not Present, Drive Not Unloaded"},
             Case{0x2, 0x99, 0x00, "Not Ready"},
             Case{0x6, 0x5B, 0x01, "Log Threashold condition met"},
             Case{0xB, 0x48, 0x00, "\"Initiator Detector Error\" Message received"},
             Case{0x4, 0x83, 0x01, "Cannot read a barcode label due to scanner problem"},
             Case{0xD, 0x00, 0x00, "Volume overflow"},
             Case{0xE, 0x12, 0x34, "Miscompare"},
             Case{0x7, 0x74, 0x04, "Cryptograph integrity validation failed"},
             Case{0x9, 0x00, 0x00, "key=0x09, asc=0x00, ascq=0x00"},
             Case{0xF, 0xAB, 0xCD, "key=0x0f, asc=0xab, ascq=0xcd"},
         }) {
        // The final argument is false here, so an unmatched triple still yields text. The fallback
        // form uses two lowercase hex digits for each field (0xAB prints as "0xab").
        EXPECT_STREQ(UXScsiSense::toText(c.key, c.asc, c.ascq, false), c.text);
    }
    // With the final argument true, a triple that matches nothing gives nullptr instead of the
    // formatted fallback.
    EXPECT_EQ(UXScsiSense::toText(9, 0, 0, true), nullptr);
    EXPECT_EQ(UXScsiSense::toText(0xA, 0x11, 0x22, true), nullptr);
}

// With a sense record, the message is the caller's text, then ": ", the sense text and the triple
// in lowercase hex. The status, err_no and line all stay -1.
TEST(KwScsiExceptions, SenseAndStatusForms)
{
    const std::vector<unsigned char> notReady = kwtest::FixedSense(0x02, 0x3A, 0x00);
    KwScsiException known("UXScsi::send", "INQUIRY SCSI command to x failed",
                          UXScsiSense(notReady.data(), static_cast<int>(notReady.size())));
    EXPECT_STREQ(known.message, "INQUIRY SCSI command to x failed: Medium Not Present (0x02, 0x3a, 0x00)");
    EXPECT_EQ(known.getScsiStatus(), -1);
    EXPECT_EQ(known.err_no, -1);
    EXPECT_EQ(known.line, -1);
    EXPECT_STREQ(known.func_name, "UXScsi::send");

    const std::vector<unsigned char> odd = kwtest::FixedSense(0x09, 0x01, 0x02);
    // A null message is replaced by "SCSI Error Occurred: " followed by the sense text and a full
    // stop. Here that text is the fallback form, because key 9 has no name.
    KwScsiException unknown("f", nullptr, UXScsiSense(odd.data(), static_cast<int>(odd.size())));
    EXPECT_STREQ(unknown.message, "SCSI Error Occurred: key=0x09, asc=0x01, ascq=0x02.");
    const KwScsiException copy(unknown);
    EXPECT_EQ(copy.sense().asc(), 0x01);

    // The status form stores the status byte, keeps a given message exactly as passed, and holds
    // an empty sense record. A null message becomes just the prefix, with a trailing space and no
    // full stop.
    KwScsiException status("f", "m", 0x18);
    EXPECT_STREQ(status.message, "m");
    EXPECT_EQ(status.getScsiStatus(), 0x18);
    EXPECT_EQ(status.sense().size(), 0);
    EXPECT_STREQ(KwScsiException("f", nullptr, 8).message, "SCSI Error Occurred: ");

    // None of the three catches another.
    static_assert(std::is_base_of<KwException, KwScsiBusy>::value && std::is_base_of<KwException, KwScsiNoDevice>::value,
                  "SCSI failures are KwExceptions");
    // These checks run at compile time, so any change that makes one of these classes derive from
    // another breaks the build rather than silently changing which handler catches what.
    static_assert(!std::is_base_of<KwScsiException, KwScsiBusy>::value &&
                      !std::is_base_of<KwScsiException, KwScsiNoDevice>::value &&
                      !std::is_base_of<KwScsiBusy, KwScsiNoDevice>::value,
                  "the SCSI failures stand apart");
    KwScsiBusy busy("UXScsi::open", "Device d is busy (OS open failed)");
    // formatError() joins the function name, "(): " and the message.
    EXPECT_EQ(busy.formatError(), "UXScsi::open(): Device d is busy (OS open failed)");
    EXPECT_EQ(busy.err_no, -1);
}

// 0x112 maps like 0x12, so cmd2name() looks only at the low byte. Opcodes with no table entry, and
// -1, give "UNKNOWN".
TEST(UXScsiNames, OpcodesErrnosAndWrites)
{
    const std::pair<int, const char*> names[] = {
        {0x00, "TEST_UNIT_READY"}, {0x12, "INQUIRY"},     {0x112, "INQUIRY"},         {0x28, "UNKNOWN"},
        {0x2A, "UNKNOWN"},         {0x0A, "WRITE"},       {0x1E, "PREVENT_MEDIA_REMOVAL"}, {0xA0, "REPORT_LUNS"},
        {0xE7, "INITIALIZE_ELEMENT_STATUS_WITH_RANGE_E7"}, {0xFF, "UNKNOWN"},     {-1, "UNKNOWN"},
    };
    for (const auto& name : names)
        EXPECT_STREQ(UXScsi::cmd2name(name.first), name.second) << name.first;
    // The loop checks all 256 opcodes, so isWrite() is true for exactly 0x0A and 0x10 and false
    // for every other opcode, including 0x2A.
    for (int opcode = 0; opcode < 256; ++opcode)
        EXPECT_EQ(UXScsi::isWrite(static_cast<unsigned char>(opcode)), opcode == 0x0A || opcode == 0x10) << opcode;
    // A known errno gives the system's message text, and an unknown one gives "errno=" followed by
    // the number.
    EXPECT_EQ(UXScsi::errno2str(EBUSY), "Device or resource busy");
    EXPECT_EQ(UXScsi::errno2str(9999), "errno=9999");
}

}  // namespace ux_scsi_sense_test
