#pragma once
// The event manager's records and their conversion between host and network byte order.
//
// Records to and from the event manager are fixed binary layouts of the 32-bit platform the
// protocol was made on: little-endian, every field wider than a byte 4-byte aligned (64-bit
// fields included). On the wire a fixed set of numeric fields of each record is big-endian, by
// message type; every other byte (texts, byte arrays, padding, argument areas) travels as it lies
// in memory. The records below keep that layout at every width of this library: their sizes and
// the offsets the conversion uses are checked at compile time.
#include <cstddef>
#include <cstdint>

// The largest body a receiver accepts, and the largest item of a result-data record that is
// converted.
constexpr uint32_t MAX_DATA_BUFFER_SIZE = 63536;

#pragma pack(push, 4)

// The frame header (message type 1): the message type and the number of body bytes.
struct MsgHeader {
    uint32_t type;
    uint32_t size;
};

// The begin record of job result data (types 7, 46 and 100000).
struct MsgCDRBegin {
    int64_t jobId;
    // The kind of result data that follows.
    uint32_t messageType;
};

// The end record of job result data (types 8, 48 and 100002).
struct MsgCDREnd {
    int64_t jobId;
    uint32_t messageType;
    uint32_t error;
    uint32_t numberOfItems;
    uint32_t status;
};

// The header of one item of a result-data record; itemSize bytes holding a record of type
// itemType follow it.
struct MsgCDRItem {
    uint32_t itemType;
    uint32_t itemSize;
};

// A result-data record (types 9, 47 and 100001): numberOfElements items one after another in
// items. It is 16 bytes plus the items long ("Total Items Size + (m_numberOfElements * 8) + 16").
struct MsgCDRData {
    int64_t jobId;
    uint32_t messageType;
    uint32_t numberOfElements;
    unsigned char items[MAX_DATA_BUFFER_SIZE];
};

// Job progress (type 33), 1,084 bytes.
struct MsgJobProgress {
    int64_t jobId;
    int64_t progress;
    uint32_t messageType;
    char text[1024];
    int64_t values[5];
};

// The event record (type 9222). The names, argCount and the argument entries stay little-endian
// on the wire.
struct MsgEvent {
    int32_t time;
    int32_t level;
    int32_t arguments;
    uint32_t messageId;
    uint32_t totalSize;
    int32_t type;
    int64_t jobId;
    char hostName[100];
    char appName[100];
    int32_t mediaId;
    int32_t driveId;
    int32_t libraryId;
    int32_t SHClientId;
    uint32_t argCount;
    // Argument entries: {entry length (data length + 8), argument kind, data}; the area counted
    // from argCount spans 65,280 bytes.
    unsigned char argData[65276];
};

#pragma pack(pop)

static_assert(sizeof(MsgHeader) == 8 && offsetof(MsgHeader, size) == 4, "MsgHeader layout");
static_assert(sizeof(MsgCDRBegin) == 12 && offsetof(MsgCDRBegin, messageType) == 8, "MsgCDRBegin layout");
static_assert(sizeof(MsgCDREnd) == 24 && offsetof(MsgCDREnd, error) == 12 && offsetof(MsgCDREnd, status) == 20,
              "MsgCDREnd layout");
static_assert(sizeof(MsgCDRItem) == 8 && offsetof(MsgCDRItem, itemSize) == 4, "MsgCDRItem layout");
static_assert(offsetof(MsgCDRData, messageType) == 8 && offsetof(MsgCDRData, numberOfElements) == 12 &&
                  offsetof(MsgCDRData, items) == 16 && sizeof(MsgCDRData) == 16 + MAX_DATA_BUFFER_SIZE,
              "MsgCDRData layout");
static_assert(sizeof(MsgJobProgress) == 1084 && offsetof(MsgJobProgress, progress) == 8 &&
                  offsetof(MsgJobProgress, values) == 1044,
              "MsgJobProgress layout");
static_assert(offsetof(MsgEvent, jobId) == 24 && offsetof(MsgEvent, hostName) == 32 &&
                  offsetof(MsgEvent, appName) == 132 && offsetof(MsgEvent, mediaId) == 232 &&
                  offsetof(MsgEvent, SHClientId) == 244 && offsetof(MsgEvent, argCount) == 248 &&
                  offsetof(MsgEvent, argData) == 252 && sizeof(MsgEvent) == 248 + 65280,
              "MsgEvent layout");

// Converts the record of message type type (its low 24 bits choose the rule) in place: direction
// 0 from host to network order, 1 back. Every conversion is its own inverse; the direction
// matters where a count of the record steers the walk over result-data items, which are read in
// host order. Only fields that lie wholly inside the length bytes at data are touched, and the
// item walk ends at the end of the record. decodeData dumps a result-data record into the
// process's default module log in host order (before a conversion to the wire, after one from
// it). A type without a rule leaves the record as it is. False only for a frame header whose
// size reads 0 after the conversion (or that has no size within length), for a result-data
// record one of whose items fails and for a result-data record nested in more than 63 others
// (logged; the records around it then fail as well); true otherwise.
bool netEncodeDecode(int direction, int type, void* data, int length, bool decodeData);

// All eight bytes reversed (host 64-bit integer <-> big-endian).
long long ntohll(long long value);
void ntohllInPlace(long long& value);
// The four bytes of a 32-bit field reversed. The long forms convert the 32-bit field value they
// hold (sign- or zero-extended again where long is wider).
void ntohlInPlace(unsigned int& value);
void ntohlInPlace(int& value);
void ntohlInPlace(long& value);
void ntohlInPlace(unsigned long& value);
// The four bytes of a 32-bit IEEE float reversed.
void ntohfInPlace(float& value);

// Whether a type-7754 record whose converted first word is 1 has passed: type 5751 then converts
// two 64-bit fields instead of one 32-bit field. Set for the rest of the process.
bool netEncodeDecodeOldSchedulerGui();
// Test-only: forgets that a type-7754 record set the flag.
void netEncodeDecodeResetForTesting();
