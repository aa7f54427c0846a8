#pragma once
// The failures of the SCSI pass-through that callers tell apart from other KwException failures.
// Each derives directly from KwException (so a handler of one never catches another) and carries
// the raising operation's name as its function, no source file, line -1 and errno -1.
#include <stdint.h>

#include "foundation/KwException.h"
#include "scsi/UXScsiSense.h"

// A command that ended with a SCSI status or sense data the caller must look at.
class KwScsiException : public KwException {
public:
    // message + ": " (or "SCSI Error Occurred: " without a message), then the sense text with
    // " (0x%02x, 0x%02x, 0x%02x)" of key, ASC and ASCQ, or "key=0x%02x, asc=0x%02x, ascq=0x%02x."
    // when no text is known. The status is -1.
    KwScsiException(const char* function, const char* message, const UXScsiSense& sense);
    // The message unchanged (or "SCSI Error Occurred: "), an empty sense record and status.
    KwScsiException(const char* function, const char* message, int status);
    KwScsiException(const KwScsiException& other) = default;
    KwScsiException& operator=(const KwScsiException& other) = default;
    ~KwScsiException() override;

    const UXScsiSense& sense() const { return senseData; }
    int getScsiStatus() const { return scsiStatus; }

private:
    UXScsiSense senseData;
    int32_t scsiStatus;
};

// The device is held by another holder of its busy lock, or the system keeps refusing its node.
class KwScsiBusy : public KwException {
public:
    KwScsiBusy(const char* function, const char* message);
    KwScsiBusy(const KwScsiBusy& other) = default;
    KwScsiBusy& operator=(const KwScsiBusy& other) = default;
    ~KwScsiBusy() override;
};

// The device is not in the device inventory.
class KwScsiNoDevice : public KwException {
public:
    KwScsiNoDevice(const char* function, const char* message);
    KwScsiNoDevice(const KwScsiNoDevice& other) = default;
    KwScsiNoDevice& operator=(const KwScsiNoDevice& other) = default;
    ~KwScsiNoDevice() override;
};
