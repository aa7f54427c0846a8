/*
 * Builds the message texts of the pass-through's three exception kinds and hands them to
 * KwException. Only the sense constructor formats its message, through SenseMessage. The other
 * constructors take their message as given.
 */
#include "scsi/KwScsiException.h"

#include <cstdio>
#include <string>

namespace {

const char kNoMessage[] = "SCSI Error Occurred: ";

std::string SenseMessage(const char* message, const UXScsiSense& sense)
{
    // For example, "READ failed" becomes "READ failed: ". A null message gives kNoMessage, which
    // already ends in ": ".
    std::string text = message != nullptr ? std::string(message) + ": " : std::string(kNoMessage);
    const unsigned char key = sense.key();
    const unsigned char asc = sense.asc();
    const unsigned char ascq = sense.ascq();
    char numbers[64];
    // When the sense text is known, the numbers follow it in parentheses. When it is not, they
    // stand alone: key 0x05, asc 0x24, ascq 0x00 gives "key=0x05, asc=0x24, ascq=0x00.".
    const char* known = UXScsiSense::toText(key, asc, ascq, true);
    if (known != nullptr) {
        snprintf(numbers, sizeof(numbers), " (0x%02x, 0x%02x, 0x%02x)", key, asc, ascq);
        return text + known + numbers;
    }
    snprintf(numbers, sizeof(numbers), "key=0x%02x, asc=0x%02x, ascq=0x%02x.", key, asc, ascq);
    return text + numbers;
}

}  // namespace

KwScsiException::KwScsiException(const char* function, const char* message, const UXScsiSense& sense)
    : KwException(function, SenseMessage(message, sense), "", -1, -1), senseData(sense), scsiStatus(-1)
{
}

// senseData is default-constructed here, and the status is the one the device returned.
KwScsiException::KwScsiException(const char* function, const char* message, int status)
    : KwException(function, message != nullptr ? message : kNoMessage, "", -1, -1), scsiStatus(status)
{
}

KwScsiException::~KwScsiException() = default;

KwScsiBusy::KwScsiBusy(const char* function, const char* message) : KwException(function, message, "", -1, -1) {}

KwScsiBusy::~KwScsiBusy() = default;

KwScsiNoDevice::KwScsiNoDevice(const char* function, const char* message)
    : KwException(function, message, "", -1, -1)
{
}

KwScsiNoDevice::~KwScsiNoDevice() = default;
