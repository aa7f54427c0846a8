/*
 * Keeps a private copy of a SCSI sense buffer, reads its key, ASC and ASCQ from fixed byte
 * offsets, and turns such a triple into text. The text table is scanned in order. An exact
 * key/ASC/ASCQ row wins; failing that, the key's general row (ASC and ASCQ both 0xFF) is used;
 * failing that, the result is null or a formatted per-thread string. Copy construction and
 * assignment make deep copies, so each object owns and frees its own buffer. Short buffers give
 * the default values that steer toText to the general row.
 */
#include "scsi/UXScsiSense.h"

#include <cstdio>
#include <cstring>

namespace {

// One row of the lookup table: a sense key, its ASC/ASCQ pair and the text shown for them.
struct SenseText {
    // Compared with the low four bits of sense byte 2, as key() returns them.
    unsigned char key;
    // Together with ascq equal to 0xFF, the value 0xFF marks the key's general row.
    unsigned char asc;
    unsigned char ascq;
    // A string literal that toText returns directly, so callers never free it.
    const char* text;
};

// A row whose ASC and ASCQ are both 0xFF is the general text of its key.
const SenseText kSenseTexts[] = {
    {0x0, 0xFF, 0xFF, "No Sense"},
    {0x0, 0x00, 0x01, "Unexpected FM encountered"},
    {0x0, 0x00, 0x02, "EOM encountered"},
    {0x0, 0x00, 0x04, "BOM encountered"},
    {0x1, 0xFF, 0xFF, "Recovered Error"},
    {0x1, 0x0A, 0x00, "Error Log Overflow"},
    {0x1, 0x37, 0x00, "Rounded Parameter"},
    {0x1, 0x3B, 0x08, "Repositioning error"},
    {0x1, 0x44, 0xC1, "Internal Target failure, EEPROM copy 1 area bad"},
    {0x1, 0x44, 0xC2, "Internal Target failure, EEPROM copy 2 area bad"},
    {0x1, 0x44, 0xC3, "Internal Target failure, EEPROM both copy areas bad"},
    {0x1, 0x47, 0x00, "SCSI Parity Error"},
    {0x1, 0x48, 0x00, "IDE Message Received"},
    {0x1, 0x51, 0x00, "Erase failure"},
    {0x1, 0x53, 0x01, "Unload tape failure"},
    {0x1, 0x5B, 0x02, "Log Counter at Maximum"},
    {0x1, 0x80, 0x02, "Cleaning Requested"},
    {0x2, 0xFF, 0xFF, "Not Ready"},
    {0x2, 0x04, 0x00, "Unit Not Ready, Cause unreportable"},
    {0x2, 0x04, 0x01, "Unit Not Ready, Calibration in process"},
    {0x2, 0x04, 0x02, "Unit Not Ready, Load command needed"},
    {0x2, 0x04, 0x03, "Unit Not Ready, Manual Intervention needed"},
    {0x2, 0x04, 0x8D, "Offline"},
    {0x2, 0x04, 0x90, "Needs teaching"},
    {0x2, 0x30, 0x03, "Cleaning Cartridge Installed"},
    {0x2, 0x3A, 0x00, "Medium Not Present"},
    {0x2, 0x3A, 0x80, "Medium Not Present, Cartridge Missing"},
    {0x2, 0x5A, 0x01, "Operator Media Removal Request"},
    {0x3, 0xFF, 0xFF, "Medium Error"},
    {0x3, 0x04, 0x02, "Unit Not Ready, Load command needed"},
    {0x3, 0x0C, 0x00, "Write Error"},
    {0x3, 0x11, 0x00, "Unrecovered Read Error"},
    {0x3, 0x11, 0x08, "Unrecovered Read Error, Incomplete block read"},
    {0x3, 0x14, 0x00, "Recorder Entity Not Found"},
    {0x3, 0x15, 0x02, "Position error detected by read of medium"},
    {0x3, 0x30, 0x00, "Can't Read Medium"},
    {0x3, 0x3B, 0x00, "Sequential positioning error"},
    {0x3, 0x3B, 0x08, "Repositioning error"},
    {0x3, 0x51, 0x00, "Erase Failure"},
    {0x3, 0x80, 0x00, "Calibration Error"},
    {0x3, 0x80, 0x01, "Cleaning Required"},
    {0x3, 0x81, 0x00, "Directory Read Error"},
    {0x4, 0xFF, 0xFF, "Hardware Error"},
    {0x4, 0x08, 0x00, "LUN Communication Failure"},
    {0x4, 0x08, 0x01, "LUN Communication Timeout Failure"},
    {0x4, 0x15, 0x01, "Random Mechanical Positioning Error"},
    {0x4, 0x15, 0x80, "The accessor dropped a cartridge"},
    {0x4, 0x15, 0x81, "The accessor could not pick a cartridge"},
    {0x4, 0x15, 0x83, "The accessor could not put a cartridge"},
    {0x4, 0x21, 0x01, "Invalid Element Address"},
    {0x4, 0x3B, 0x08, "Repositioning error"},
    {0x4, 0x3B, 0x0D, "Media Destination Element Full"},
    {0x4, 0x3B, 0x0E, "Media Source Element Empty"},
    {0x4, 0x40, 0x01, "Cartridge in gripper at power-on"},
    {0x4, 0x40, 0x91, "Gripper error"},
    {0x4, 0x40, 0x80, "Diagnostic/POST failure, ROM EDC failure"},
    {0x4, 0x40, 0x81, "Diagnostic/POST failure, RAM failure"},
    {0x4, 0x40, 0x82, "Diagnostic/POST failure, bad drive status"},
    {0x4, 0x40, 0x83, "Diagnostic/POST failure, loader diags failure"},
    {0x4, 0x40, 0x84, "Diagnostic/POST failure, POST soft failure"},
    {0x4, 0x40, 0xA0, "The accessor could not move on the vertical (Y) axis"},
    {0x4, 0x40, 0xA1, "The accessor could not home the vertical (Y) axis"},
    {0x4, 0x40, 0xB0, "The accessor could not move on the horizontal (X) axis"},
    {0x4, 0x40, 0xB1, "The accessor could not home the horizontal (X) axis"},
    {0x4, 0x40, 0xC0, "The accessor could not move"},
    {0x4, 0x40, 0xE0, "The accessor lost power"},
    {0x4, 0x44, 0x00, "Internal Target Failure"},
    {0x4, 0x44, 0x80, "Unexpected selection interrupt"},
    {0x4, 0x44, 0x83, "SCSI chip gross error"},
    {0x4, 0x44, 0x84, "Unexplained residue in TC registers"},
    {0x4, 0x44, 0x85, "Immediate data transfer timeout"},
    {0x4, 0x44, 0x86, "Insufficient CDB bytes"},
    {0x4, 0x44, 0x87, "Disconnect/SDP sequence failed"},
    {0x4, 0x44, 0x88, "Bus DMA transfer timeout"},
    {0x4, 0x48, 0x00, "IDE Message received"},
    {0x4, 0x47, 0x00, "SCSI Parity Error"},
    {0x4, 0x51, 0x00, "Erase Failure"},
    {0x4, 0x53, 0x00, "Media Load/Eject Failure"},
    {0x4, 0x53, 0x01, "Unload tape failure"},
    {0x4, 0x83, 0x00, "Label too short, too long or duplicate"},
    {0x4, 0x83, 0x01, "Cannot read a barcode label due to scanner problem"},
    {0x5, 0xFF, 0xFF, "Illegal Request"},
    {0x5, 0x1A, 0x00, "Parameter List Length Error"},
    {0x5, 0x20, 0x00, "Illegal Opcode in CDB"},
    {0x5, 0x21, 0x01, "Invalid Element Address in CDB"},
    {0x5, 0x24, 0x00, "Invalid CDB Field"},
    {0x5, 0x24, 0x81, "Invalid mode on write buffer"},
    {0x5, 0x24, 0x82, "Media in drive"},
    {0x5, 0x24, 0x84, "Insufficient resources"},
    {0x5, 0x24, 0x86, "Invalid offset"},
    {0x5, 0x24, 0x87, "Invalid size"},
    {0x5, 0x24, 0x89, "Image data over limit"},
    {0x5, 0x24, 0x8B, "Image/personality is bad"},
    {0x5, 0x24, 0x8C, "Not immediate command"},
    {0x5, 0x24, 0x8D, "Bad driver/server image EDC"},
    {0x5, 0x24, 0x8E, "Invalid personality for code update"},
    {0x5, 0x24, 0x8F, "Bad controller image EDC"},
    {0x5, 0x25, 0x00, "Illegal LUN"},
    {0x5, 0x26, 0x00, "Parameter List Error, invalid field"},
    {0x5, 0x26, 0x01, "Parameter List Error, parameter not supported"},
    {0x5, 0x26, 0x02, "Parameter List Error, parameter value invalid"},
    {0x5, 0x30, 0x00, "Incompatible media installed"},
    {0x5, 0x39, 0x00, "Saving parameters not supported"},
    {0x5, 0x3A, 0x00, "Media Not Present, Drive Not Unloaded"},
    {0x5, 0x3B, 0x0D, "Media Destination Element Full"},
    {0x5, 0x3B, 0x0E, "Media Source Element Empty"},
    {0x5, 0x3B, 0x85, "Destination of MOVE MEDIUM command cannot be accessor"},
    {0x5, 0x3B, 0x86, "Source of MOVE MEDIUM command cannot be accessor"},
    {0x5, 0x3B, 0x87, "Cartridge stuck in tape drive"},
    {0x5, 0x3B, 0x90, "Source cartridge loaded into tape drive and not accessible"},
    {0x5, 0x3B, 0xA0, "Media type does not match destination media type"},
    {0x5, 0x3D, 0x00, "Invalid Bits in ID Message"},
    {0x5, 0x3E, 0x00, "Incorrect LUN configuration"},
    {0x5, 0x53, 0x01, "A drive did not unload a tape"},
    {0x5, 0x53, 0x02, "Media Removal Prevented"},
    {0x5, 0x53, 0x80, "Cartridge rejected in the Mailbox because it was not properly loaded"},
    {0x5, 0x53, 0x81, "Mailbox is open"},
    {0x5, 0x82, 0x00, "Not allowed if not at BOT"},
    {0x5, 0x83, 0x02, "Cartridge magazine not installed"},
    {0x5, 0x83, 0x03, "Cell status and barcode questionable"},
    {0x5, 0x83, 0x04, "Drive not installed"},
    {0x6, 0xFF, 0xFF, "Unit Attention"},
    {0x6, 0x28, 0x00, "Not Ready To Ready Transition"},
    {0x6, 0x28, 0x01, "Mailbox opened"},
    {0x6, 0x29, 0x00, "Reset occurred"},
    {0x6, 0x29, 0x80, "Reset for permanent occurred"},
    {0x6, 0x29, 0x81, "Reset into degraded mode of operation"},
    {0x6, 0x2A, 0x01, "Mode Parameters changed"},
    {0x6, 0x2A, 0x02, "Log Parameters changed"},
    {0x6, 0x2A, 0x11, "Data encryption parameters changed by another initiator"},
    {0x6, 0x2A, 0x12, "Data encryption parameters changed by vendor specific event"},
    {0x6, 0x2A, 0x13, "Data encryption Key Instance Counter changed"},
    {0x6, 0x3F, 0x01, "Microcode has been changed"},
    {0x6, 0x5B, 0x01, "Log Threashold condition met"},
    {0x7, 0xFF, 0xFF, "Data Protected"},
    {0x7, 0x27, 0x80, "Hardware Write Protect"},
    {0x7, 0x27, 0x82, "Data Safety Write Protect"},
    {0x7, 0x74, 0x01, "Unable to decrypt data"},
    {0x7, 0x74, 0x02, "Unencrypted data encountered while decrypting"},
    {0x7, 0x74, 0x03, "Incorrect data encryption key"},
    {0x7, 0x74, 0x04, "Cryptograph integrity validation failed"},
    {0x8, 0xFF, 0xFF, "Blank Check"},
    {0x8, 0x00, 0x05, "EOD Encountered"},
    {0xB, 0xFF, 0xFF, "Command Aborted"},
    {0xB, 0x43, 0x00, "Message error"},
    {0xB, 0x44, 0x82, "Command Complete sequence failure"},
    {0xB, 0x45, 0x00, "Select/Reselect Failure"},
    {0xB, 0x47, 0x00, "SCSI parity error"},
    {0xB, 0x49, 0x00, "Invalid Message Error"},
    {0xB, 0x4E, 0x00, "Overlapped commands attempted"},
    {0xB, 0x48, 0x00, "\"Initiator Detector Error\" Message received"},
    {0xD, 0xFF, 0xFF, "Volume overflow"},
    {0xE, 0xFF, 0xFF, "Miscompare"},
};

// Returns a heap copy that the caller owns and frees with delete[]. It gives null for null input
// or a size of zero or less, which keeps an empty sense empty.
unsigned char* CopyBytes(const unsigned char* bytes, int size)
{
    if (bytes == nullptr || size <= 0)
        return nullptr;
    unsigned char* copy = new unsigned char[static_cast<size_t>(size)];
    memcpy(copy, bytes, static_cast<size_t>(size));
    return copy;
}

}  // namespace

// length follows whether a copy was made, so (nullptr, 18) or (data, -1) both give length 0; there
// is never a length without bytes.
UXScsiSense::UXScsiSense(const unsigned char* data, int size)
    : bytes(CopyBytes(data, size)), length(bytes != nullptr ? size : 0)
{
}

// Makes a deep copy, so the two objects never share or double-free a buffer.
UXScsiSense::UXScsiSense(const UXScsiSense& other)
    : bytes(CopyBytes(other.bytes, other.length)), length(other.length)
{
}

UXScsiSense& UXScsiSense::operator=(const UXScsiSense& other)
{
    // Self-assignment returns early. Copying before the delete also keeps the old bytes in place
    // until the new copy exists, so an allocation failure leaves this object unchanged.
    if (this == &other)
        return *this;
    unsigned char* copy = CopyBytes(other.bytes, other.length);
    delete[] bytes;
    bytes = copy;
    length = other.length;
    return *this;
}

// delete[] on null does nothing, so empty objects need no check.
UXScsiSense::~UXScsiSense() { delete[] bytes; }

// The key is the low four bits of byte 2, read only when at least 3 bytes exist; shorter buffers
// report 0, which toText names "No Sense".
unsigned char UXScsiSense::key() const { return length > 2 ? (bytes[2] & 0x0F) : 0; }

// Byte 12 needs at least 13 bytes; otherwise the result is 0xFF. For example, an 8-byte buffer
// whose byte 2 is 0x05 yields key 5 with ASC and ASCQ 0xFF, which toText turns into "Illegal
// Request".
unsigned char UXScsiSense::asc() const { return length > 12 ? bytes[12] : 0xFF; }

// Byte 13 needs at least 14 bytes; shorter buffers give 0xFF, the same default as asc().
unsigned char UXScsiSense::ascq() const { return length > 13 ? bytes[13] : 0xFF; }

// Writes every byte as two-digit hex, separated by spaces, inside parentheses: bytes 0x70, 0x00,
// 0x05 give "(0x70 0x00 0x05)". An empty object gives "" with no parentheses.
std::string UXScsiSense::toString() const
{
    if (length <= 0)
        return std::string();
    std::string text = "(";
    char byte[8];
    for (int32_t i = 0; i < length; ++i) {
        snprintf(byte, sizeof(byte), i == 0 ? "0x%02x" : " 0x%02x", bytes[i]);
        text += byte;
    }
    return text + ")";
}

// A full match ends the scan at once, even when it comes after the general row, which is only
// remembered along the way. Key 2, ASC 0x3A, ASCQ 0x00 gives "Medium Not Present"; key 2, ASC
// 0x3A, ASCQ 0x05 falls back to "Not Ready". A key with no rows at all, such as 0x9, gives null
// when unknownGivesNull is set and otherwise the formatted text below.
const char* UXScsiSense::toText(unsigned char key, unsigned char asc, unsigned char ascq, bool unknownGivesNull)
{
    const char* general = nullptr;
    for (const SenseText& row : kSenseTexts) {
        if (row.key != key)
            continue;
        if (row.asc == asc && row.ascq == ascq)
            return row.text;
        if (row.asc == 0xFF && row.ascq == 0xFF)
            general = row.text;
    }
    if (general != nullptr)
        return general;
    // Only keys without any row in the table reach this point, since every key that appears has a
    // general row.
    if (unknownGivesNull)
        return nullptr;
    // One buffer per thread, so that two threads naming unknown codes never mix their texts.
    static thread_local char unknown[128];
    // The pointer stays valid per thread until the next unknown lookup on that thread overwrites
    // it, so a caller that keeps it longer must copy it; "key=0x09, asc=0x00, ascq=0x00" fits well
    // within 128 bytes.
    snprintf(unknown, sizeof(unknown), "key=0x%02x, asc=0x%02x, ascq=0x%02x", key, asc, ascq);
    return unknown;
}
