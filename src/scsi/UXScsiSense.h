#pragma once
// The sense data of one SCSI command, and the readable texts of sense key, additional sense code
// (ASC) and qualifier (ASCQ).
#include <stdint.h>

#include <string>

class UXScsiSense {
public:
    // An empty record.
    UXScsiSense() = default;
    // A record holding a copy of size bytes (none for a null pointer or a size of 0 or less).
    UXScsiSense(const unsigned char* bytes, int size);
    UXScsiSense(const UXScsiSense& other);
    UXScsiSense& operator=(const UXScsiSense& other);
    ~UXScsiSense();

    // Fixed-format fields: key is byte 2 AND 0x0F (0 when absent), asc byte 12 and ascq byte 13
    // (0xFF when absent). A record too short to hold a field reads as if it were empty there.
    unsigned char key() const;
    unsigned char asc() const;
    unsigned char ascq() const;
    // "(0x70 0x00 ...)": every byte; "" for an empty record.
    std::string toString() const;
    const unsigned char* data() const { return bytes; }
    int32_t size() const { return length; }

    // The text of the exact (key, asc, ascq) row, else the general text of the key, else null when
    // unknownGivesNull, else "key=0x%02x, asc=0x%02x, ascq=0x%02x" in a buffer of the calling
    // thread that the next call of the same thread overwrites.
    static const char* toText(unsigned char key, unsigned char asc, unsigned char ascq, bool unknownGivesNull);

private:
    unsigned char* bytes = nullptr;
    int32_t length = 0;
};
