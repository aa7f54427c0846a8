// What the event manager and the processes reporting to it send: records of job result data,
// progress and events in their wire order. The input is the message type (4 bytes, lowest byte
// first) and the record's bytes; the record is converted from the wire as a receiver does (with
// the dump of result data), and back. An event record's arguments are then taken into a list, each
// formatted as text, parsed back and substituted into a message text as the catalogue texts are.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "OwnFolder.h"
#include "events/ArgumentInfo.h"
#include "events/EvArgumentFormat.h"
#include "events/EvLinkedList.h"
#include "events/KwMessage.h"

namespace {

const int kEventType = 9222;

void Arguments(const std::vector<unsigned char>& record)
{
    // The receiver's record buffer is a whole event record; what did not arrive is zero.
    std::unique_ptr<MsgEvent> event(new MsgEvent());
    if (!record.empty())
        memcpy(event.get(), record.data(), std::min(record.size(), sizeof(MsgEvent)));
    LL_HEADER* list = nullptr;
    GetEventMessageArguments(event.get(), &list);
    int position = 1;
    for (LL_HEADER* node = list; node != nullptr; node = node->next, ++position) {
        ArgumentInfo* arg = reinterpret_cast<ArgumentInfo*>(node);
        char text[2048];
        formatArgument(arg, text, true);
        formatArgument(arg, text, false);
        char scratch[32];
        sArgInfo(arg, scratch);
        for (const char* conversion : {"%s", "%d", "%lld", "%hx", "%uRemote", "%c"})
            getStringFromFormat(text, conversion, arg);
        char message[2048] = "Job ^1%d of ^2%s on ^3%llu: ^4%x ^5%s ^6%d";
        formatMessageString(message, sizeof message, arg, position);
        ArgumentInfo parsed;
        parsed.kind = arg->kind;
        parsed.length = arg->length;
        unformatArgument(&parsed, formatArgument(arg, text, false));
    }
    EvLinkedListDeleteAll(&list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4 || size > sizeof(MsgEvent) + 4)
        return 0;
    kwfuzz::UseOwnRegistry();
    // What an earlier record told the converter must not steer this one.
    netEncodeDecodeResetForTesting();
    const int type = static_cast<int>(data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24);
    std::vector<unsigned char> record(data + 4, data + size);
    netEncodeDecode(1, type, record.data(), static_cast<int>(record.size()), true);
    if ((type & 0xFFFFFF) == kEventType)
        Arguments(record);
    netEncodeDecode(0, type, record.data(), static_cast<int>(record.size()), false);
    return 0;
}
