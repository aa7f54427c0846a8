// Conversion of the event manager's records between host and network byte order, in place.
#include "events/KwMessage.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/KwUtil.h"
#include "base/KWPI_Focus.h"
#include "config/KWPlatformInfo.h"
#include "events/EvLookup.h"
#include "events/KwMessageRules.h"
#include "log/EvDebug.h"

namespace {

const char* const kFunction = "KwMessage::netEncodeDecode";
const char* const kPlusLine = "+++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++";
const char* const kMinusLine = "---------------------------------------------------------------------------";
// The item bytes of a trace line: two hexadecimal digits and a blank each, within 120 characters.
const uint32_t kTraceBytes = 120 / 3;
// The dump of a result-data record stops at an item larger than this.
const uint32_t kDumpItemLimit = 4104;

// Result-data records nest: an item of a result-data record may be a result-data record again,
// converted by a nested call. A peer's body of a few kilobytes could nest them thousands deep
// and exhaust the stack of the host thread that reads it, so a record nested deeper than this
// (the outermost counting as 1) fails its conversion.
const int kMaxResultDataDepth = 64;

// Set by the first type-7754 record whose converted first word is 1; never cleared.
std::atomic<bool> oldSchedulerGui{false};

// The bytes of one record and how many of them the caller gave. Every conversion touches only
// fields that lie wholly inside them: a short body from a peer must never make the conversion
// write past the buffer it was read into.
struct Record {
    Record(void* data, int length)
        : bytes(static_cast<unsigned char*>(data)), size(data == nullptr || length < 0 ? 0 : uint32_t(length))
    {
    }

    bool Holds(uint32_t offset, uint32_t width) const { return offset <= size && width <= size - offset; }

    // The fields of one kind from first to last inclusive, 4 ('L', 'F') or 8 ('Q') bytes apart.
    void Run(char kind, uint32_t first, uint32_t last) const
    {
        const uint32_t width = kind == 'Q' ? 8 : 4;
        for (uint64_t offset = first; offset <= last && Holds(uint32_t(offset), width); offset += width) {
            unsigned char* field = bytes + offset;
            if (width == 8) {
                unsigned long long value;
                memcpy(&value, field, 8);
                value = kwntohll(value);
                memcpy(field, &value, 8);
            } else {
                unsigned int value;
                memcpy(&value, field, 4);
                value = kwntohl(value);
                memcpy(field, &value, 4);
            }
        }
    }
    void L(uint32_t first, uint32_t last) const { Run('L', first, last); }
    void L(uint32_t offset) const { Run('L', offset, offset); }
    void Q(uint32_t first, uint32_t last) const { Run('Q', first, last); }
    void Q(uint32_t offset) const { Run('Q', offset, offset); }

    // The 32-bit word at offset as it lies in memory; the caller has checked Holds(offset, 4).
    uint32_t Word(uint32_t offset) const
    {
        uint32_t value;
        memcpy(&value, bytes + offset, 4);
        return value;
    }
    void ClearByte(uint32_t offset) const
    {
        if (Holds(offset, 1))
            bytes[offset] = 0;
    }

    unsigned char* bytes;
    uint32_t size;
};

bool IsBegin(uint32_t type) { return type == 7 || type == 46 || type == 100000; }
bool IsEnd(uint32_t type) { return type == 8 || type == 48 || type == 100002; }
bool IsResultData(uint32_t type) { return type == 9 || type == 47 || type == 100001; }

// The types whose conversion is announced in the log.
bool IsAnnounced(uint32_t type) { return type == 108 || type == 199 || type == 200 || type == 201 || type == 7801; }

// Q0 L8 only for a record of at least 12 bytes.
bool IsJobIdAndWord(uint32_t type)
{
    switch (type) {
    case 5781: case 5782: case 5783: case 5784: case 5785: case 5786:
    case 7300: case 7301: case 7310: case 7320: case 7330: case 7332: case 7340: case 7352:
    case 7355: case 7356: case 7357:
        return true;
    default:
        return false;
    }
}

// Whether the instance asks for a trace of result data of this kind ("nDebugGuiMsg" of the
// section "NexServe").
bool TraceWanted(uint32_t messageType)
{
    const char* focus = KWPI_Focus::getFocus();
    if (focus == nullptr || focus[0] == '\0')
        return false;
    KWPlatformInfo info(0, 0);
    unsigned long wanted = 0;
    return info.getNumber("NexServe", "nDebugGuiMsg", &wanted) && uint32_t(wanted) == messageType;
}

std::string HexBytes(const unsigned char* bytes, uint32_t count)
{
    std::string text;
    char digits[4];
    for (uint32_t i = 0; i < count && i < kTraceBytes; ++i) {
        snprintf(digits, sizeof digits, "%02x ", bytes[i]);
        text += digits;
    }
    return text;
}

// Dumps a result-data record in host order into the default module log, item headers only.
void decodeMsgCDRData(const Record& record)
{
    const char* const function = "::decodeMsgCDRData";
    EvDebug log;
    try {
        log.Debug(function, "--------------------------------Begin---------------------------------");
        if (record.Holds(0, 16)) {
            const uint32_t messageType = record.Word(8);
            const uint32_t count = record.Word(12);
            log.Debug(function, "Type [%lu-%s] Elements [%lu]", static_cast<unsigned long>(messageType),
                      getMessageName(int(messageType)), static_cast<unsigned long>(count));
            uint32_t offset = 16;
            for (uint32_t i = 0; i < count && record.Holds(offset, 8); ++i) {
                const uint32_t itemType = record.Word(offset);
                const uint32_t itemSize = record.Word(offset + 4);
                if (itemSize > kDumpItemLimit)
                    break;
                log.Debug(function, "===> Type [%d-%s] Size [%d]", int(itemType), getMessageName(int(itemType)),
                          int(itemSize));
                if (!record.Holds(offset + 8, itemSize))
                    break;
                offset += 8 + itemSize;
            }
        }
        log.Debug(function, "=================================End==================================");
    } catch (...) {
        log.Error(function, "Threw an exception.");
    }
}

bool ConvertAtDepth(int direction, int type, void* data, int length, bool decodeData, int depth);

// Begin, end and result-data records. A result-data record's element count and its items'
// types and sizes steer the walk, so each is taken in host order: before its conversion on the
// way to the wire, after it on the way back.
bool ConvertResultData(int direction, uint32_t type, const Record& record, bool decodeData, int depth)
{
    if (IsResultData(type) && depth > kMaxResultDataDepth) {
        EvDebug().Error(kFunction, "Result data nested deeper than [%d] levels. Message Type = %s",
                        kMaxResultDataDepth, getMessageName(int(type)));
        return false;
    }
    const bool toWire = direction == 0;
    if (IsResultData(type) && toWire && decodeData)
        decodeMsgCDRData(record);

    const bool hasMessageType = record.Holds(8, 4);
    uint32_t messageType = hasMessageType ? record.Word(8) : 0;
    if (!toWire)
        messageType = kwntohl(messageType);
    const bool trace = hasMessageType && TraceWanted(messageType);

    if (IsBegin(type) || IsEnd(type)) {
        const bool begin = IsBegin(type);
        record.Q(0);
        record.L(8, begin ? 8 : 20);
        if (trace) {
            const char* function = begin ? "DebugBeginMsg" : "DebugEndMsg";
            EvDebug log;
            log.Debug(function, "%s", kPlusLine);
            log.Debug(function, "%s: MessageType = %lu", begin ? "MSG_CDR_BEGIN" : "MSG_CDR_END",
                      static_cast<unsigned long>(messageType));
            log.Debug(function, "%s", kPlusLine);
        }
        return true;
    }

    record.Q(0);
    record.L(8);
    uint32_t count = 0;
    if (record.Holds(12, 4)) {
        if (toWire)
            count = record.Word(12);
        record.L(12);
        if (!toWire)
            count = record.Word(12);
    }
    const char* const function = "DebugGuiMsg";
    EvDebug log;
    if (trace) {
        log.Debug(function, "%s", kPlusLine);
        log.Debug(function, "%s: MessageType = %lu, numberOfElements=%lu, totalMsgSize=%lu", "MSG_CDR_DATA",
                  static_cast<unsigned long>(messageType), static_cast<unsigned long>(count),
                  static_cast<unsigned long>(record.size));
        log.Debug(function, "+++");
    }

    bool result = true;
    unsigned long long itemsSize = 0;
    uint32_t offset = 16;
    for (uint32_t i = 0; i < count && record.Holds(offset, 8); ++i) {
        uint32_t itemType = record.Word(offset);
        uint32_t itemSize = record.Word(offset + 4);
        record.L(offset, offset + 4);
        if (!toWire) {
            itemType = record.Word(offset);
            itemSize = record.Word(offset + 4);
        }
        // An item larger than any body, or one that runs past the end of the record, ends the walk.
        if (itemSize > MAX_DATA_BUFFER_SIZE || !record.Holds(offset + 8, itemSize))
            break;
        unsigned char* item = record.bytes + offset + 8;
        const bool converted = ConvertAtDepth(direction, int(itemType), item, int(itemSize), false, depth + 1);
        if (trace)
            log.Debug(function, "%s: ItemType = %lu, ItemSize = %lu,    data = <%s>", converted ? "OKAY" : "FAIL",
                      static_cast<unsigned long>(itemType), static_cast<unsigned long>(itemSize),
                      HexBytes(item, itemSize).c_str());
        itemsSize += itemSize;
        offset += 8 + itemSize;
        if (!converted) {
            result = false;
            break;
        }
    }

    if (trace) {
        log.Debug(function, "---");
        log.Debug(function, "Total Items Size + (m_numberOfElements * 8) + 16 = %llu",
                  itemsSize + static_cast<unsigned long long>(count) * 8 + 16);
        log.Debug(function, "%s", kMinusLine);
    }
    if (!toWire && decodeData)
        decodeMsgCDRData(record);
    return result;
}

// The records with rules of their own; false in handled for every other type.
bool ConvertOwnRule(int direction, uint32_t type, const Record& record, bool decodeData, int depth, bool& handled)
{
    handled = true;
    if (IsBegin(type) || IsEnd(type) || IsResultData(type))
        return ConvertResultData(direction, type, record, decodeData, depth);
    if (IsJobIdAndWord(type)) {
        if (record.size >= 12) {
            record.Q(0);
            record.L(8);
        }
        return true;
    }
    switch (type) {
    case 1:  // MsgHeader: a frame without a size is refused.
        record.L(0, 4);
        return record.Holds(4, 4) && record.Word(4) != 0;
    case 9222:  // MsgEvent
        record.L(0, 20);
        record.Q(24);
        record.L(232, 244);
        return true;
    case 15936:  // cancellation query
        record.Q(0);
        return true;
    case 15937:  // cancellation reply
        record.Q(0);
        record.L(8, 12);
        return true;
    case 33:  // MsgJobProgress
        record.Q(0, 8);
        record.Q(1044, 1076);
        return true;
    case 2052:
    case 9142:
        if (record.size >= 4)
            record.L(0);
        return true;
    case 2320:
        record.L(0, 40);
        if (record.size == 1088)
            record.L(1068, 1080);
        return true;
    case 3320:
        record.Q(0);
        record.L(8, 44);
        if (record.size == 1088)
            record.L(1072, 1084);
        return true;
    case 2332:
        record.L(0, 84);
        return true;
    case 4060:
        record.L(0, 80);
        return true;
    case 11:  // MsgBackup
        record.Q(0);
        record.L(8, 76);
        record.L(7260);
        record.ClearByte(1104);
        return true;
    case 2342:
        record.ClearByte(1024);
        return true;
    case 7754:
        record.L(0);
        if (record.Holds(0, 4) && record.Word(0) == 1)
            oldSchedulerGui = true;
        return true;
    case 5751:
        if (oldSchedulerGui)
            record.Q(0, 8);
        else
            record.L(0);
        return true;
    default:
        handled = false;
        return true;
    }
}

// One record at a nesting depth of result data (1 for a record that is not an item).
bool ConvertAtDepth(int direction, int type, void* data, int length, bool decodeData, int depth)
{
    const uint32_t code = uint32_t(type) & 0xFFFFFF;
    const Record record(data, length);
    try {
        if (IsAnnounced(code))
            EvDebug().DebugLvl(kFunction, 8, "%d: recvd message [%d/%s].", direction, int(code),
                               getMessageName(int(code)));
        bool handled = false;
        const bool result = ConvertOwnRule(direction, code, record, decodeData, depth, handled);
        if (handled)
            return result;
        if (const KwNetPattern* pattern = netGeneralRule(code)) {
            for (uint32_t i = 0; i < pattern->runCount; ++i)
                record.Run(pattern->runs[i].kind, pattern->runs[i].first, pattern->runs[i].last);
        }
        return true;
    } catch (...) {
        EvDebug().Error(kFunction, "Caught Exception!! Message Type = %s", getMessageName(int(code)));
        return true;
    }
}

}  // namespace

const KwNetPattern* netGeneralRule(uint32_t type)
{
    type &= 0xFFFFFF;
    const uint32_t block = type / 256;
    if (block >= netGeneralRulesPageCount)
        return nullptr;
    const uint8_t index = netGeneralRulesPageData[netGeneralRulesPages[block]][type % 256];
    return index == 0 ? nullptr : &netGeneralRules[index - 1];
}

bool netEncodeDecode(int direction, int type, void* data, int length, bool decodeData)
{
    return ConvertAtDepth(direction, type, data, length, decodeData, 1);
}

long long ntohll(long long value)
{
    return static_cast<long long>(kwntohll(static_cast<unsigned long long>(value)));
}

void ntohllInPlace(long long& value) { value = ntohll(value); }

void ntohlInPlace(unsigned int& value) { value = kwntohl(value); }

void ntohlInPlace(int& value) { value = static_cast<int>(kwntohl(static_cast<unsigned int>(value))); }

void ntohlInPlace(long& value)
{
    value = static_cast<long>(static_cast<int32_t>(kwntohl(static_cast<uint32_t>(value))));
}

void ntohlInPlace(unsigned long& value) { value = kwntohl(static_cast<uint32_t>(value)); }

void ntohfInPlace(float& value)
{
    static_assert(sizeof(float) == 4, "a float field is 4 bytes");
    unsigned int bits;
    memcpy(&bits, &value, 4);
    bits = kwntohl(bits);
    memcpy(&value, &bits, 4);
}

bool netEncodeDecodeOldSchedulerGui() { return oldSchedulerGui; }

void netEncodeDecodeResetForTesting() { oldSchedulerGui = false; }
