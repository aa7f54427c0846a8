// Event containers to event messages and back.
#include "messages/EvMessageConversion.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/FXString.h"
#include "messages/XMLDebug.h"

namespace {

// The event library's argument codes.
enum ArgumentCode {
    // Only codes 5 through 11 are read or written here; Describe sends any other code to its
    // default branch.
    kInt = 5,
    kUInt = 6,
    kLong = 7,
    kULong = 8,
    kLongLong = 9,
    kULongLong = 10,
    kText = 11,
};

// Copies the first sizeof(T) bytes of data into a zeroed T, so the bytes are read whatever the
// buffer's alignment; for int32_t that is 4 bytes.
template <typename T>
T ValueOf(const ArgumentInfo& argument)
{
    T value{};
    std::memcpy(&value, argument.data, sizeof value);
    return value;
}

// The argument kind and its value as text.
void Describe(const ArgumentInfo& argument, Common::EventArgument& out)
{
    // Each numeric kind becomes decimal text; long and unsigned long read only 4 bytes and are
    // then widened, so a kLong holding -5 gives "-5" on every platform width.
    switch (argument.kind) {
    case kInt:
        out.set_type(Common::INT);
        out.set_data(FXString::Format("%d", ValueOf<int32_t>(argument)));
        return;
    case kUInt:
        out.set_type(Common::UINT);
        out.set_data(FXString::Format("%u", ValueOf<uint32_t>(argument)));
        return;
    case kLong:
        out.set_type(Common::LONG);
        out.set_data(FXString::Format("%ld", static_cast<long>(ValueOf<int32_t>(argument))));
        return;
    case kULong:
        out.set_type(Common::ULONG);
        out.set_data(FXString::Format("%lu", static_cast<unsigned long>(ValueOf<uint32_t>(argument))));
        return;
    case kLongLong:
        out.set_type(Common::LONGLONG);
        out.set_data(FXString::Format("%lld", static_cast<long long>(ValueOf<int64_t>(argument))));
        return;
    case kULongLong:
        out.set_type(Common::ULONGLONG);
        out.set_data(FXString::Format("%llu", static_cast<unsigned long long>(ValueOf<uint64_t>(argument))));
        return;
    case kText: {
        out.set_type(Common::STRING);
        // The copy is clamped to the buffer: a length of 6 for the bytes of "hello" plus its NUL
        // keeps all 6 bytes, and a length above kDataSize reads no further than kDataSize.
        const uint32_t length = std::min(argument.length, ArgumentInfo::kDataSize);
        out.set_data(std::string(argument.data, length));
        return;
    }
    // Unknown codes get empty data and no set_type call, so the argument keeps the kind its
    // constructor gave it.
    default:
        out.set_data(std::string());
        return;
    }
}

// Resets every field the conversion fills, plus severity, and returns entities to a
// default-constructed value.
void EmptyContainer(EvMessageContainer& container)
{
    container.arguments.Clear();
    container.messageId = 0;
    container.severity = 0;
    container.entities = EvMessageEntities();
}

}  // namespace

void setEvMessageArgumentsToXML(const ArgumentInfo* arguments, std::vector<Common::EventArgument>& out)
{
    if (arguments == nullptr)
        return;
    // The count comes from the head node; the loop stops at that count or at the end of the chain,
    // whichever comes first.
    const int count = arguments->NoOfArgs();
    // Room first: growing the vector would copy its elements, and a copy cuts data at a NUL.
    out.reserve(out.size() + static_cast<size_t>(count));
    const ArgumentInfo* node = arguments;
    for (int64_t position = 0; position < count && node != nullptr; ++position, node = node->Next()) {
        Common::EventArgument argument;
        Describe(*node, argument);
        // Positions are the running index from 0, so the third argument gets 2.
        argument.set_position(static_cast<int>(position));
        out.push_back(argument);
        // The local argument still holds every byte, so its data is written again onto the stored
        // copy.
        Common::EventArgument::setData(out.back(), argument.get_data());
    }
}

void setEvMessageContainerToXML(const EvMessageContainer& container, Common::EventMessage& message)
{
    message.set_messageId(static_cast<int>(container.messageId));
    if (container.arguments.NoOfArgs() < 1)
        return;
    // Passing true also marks the list as set in the message.
    std::vector<NNMessageBase>* list = message.get_arguments(true);
    if (list == nullptr)
        return;
    std::vector<Common::EventArgument> converted;
    // Conversion goes through a local vector so that each element can be stamped again with its
    // full data after it is copied into the list of plain messages.
    setEvMessageArgumentsToXML(&container.arguments, converted);
    list->reserve(list->size() + converted.size());
    for (const Common::EventArgument& argument : converted) {
        list->push_back(argument);
        Common::EventArgument::setData(list->back(), argument.get_data());
    }
}

bool eventArgumentPositionSortPredicate(const Common::EventArgument& a, const Common::EventArgument& b)
{
    // std::sort is not stable, so arguments that share a position may come out in either order.
    return static_cast<int32_t>(a.get_position()) < static_cast<int32_t>(b.get_position());
}

bool getEvMessageContainerArgumentsFromXML(std::vector<Common::EventArgument>& arguments,
                                           EvMessageContainer& container)
{
    if (arguments.empty())
        return true;
    // Sorting first makes container order follow the recorded positions, not the list order:
    // positions 2, 0, 1 are added as 0, 1, 2.
    std::sort(arguments.begin(), arguments.end(), eventArgumentPositionSortPredicate);
    for (const Common::EventArgument& argument : arguments) {
        const int type = argument.get_type();
        const std::string data = argument.get_data();
        // text points into the local copy data, so it stays valid only for this iteration.
        const char* text = data.c_str();
        switch (type) {
        case Common::INT: {
            // Parsing is base 10 and stops at the first character that is not part of a number:
            // "42abc" gives 42 and "abc" gives 0.
            const int32_t value = static_cast<int32_t>(std::strtol(text, nullptr, 10));
            container.arguments.AddArgument(&value, kInt);
            break;
        }
        case Common::LONG: {
            const int32_t value = static_cast<int32_t>(std::strtol(text, nullptr, 10));
            container.arguments.AddArgument(&value, kLong);
            break;
        }
        case Common::LONGLONG: {
            const int64_t value = std::strtoll(text, nullptr, 10);
            container.arguments.AddArgument(&value, kLongLong);
            break;
        }
        case Common::STRING:
            container.arguments.AddArgument(text, kText);
            break;
        case Common::UINT: {
            const uint32_t value = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
            container.arguments.AddArgument(&value, kUInt);
            break;
        }
        case Common::ULONG: {
            const uint32_t value = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
            container.arguments.AddArgument(&value, kULong);
            break;
        }
        case Common::ULONGLONG: {
            const uint64_t value = std::strtoull(text, nullptr, 10);
            container.arguments.AddArgument(&value, kULongLong);
            break;
        }
        default:
            XMLDebug::getInstance().logError("getEvMessageContainerArgumentsFromXML",
                                             "Unknown argument type not supported [%d].", type);
            EmptyContainer(container);
            // Failing empties the whole container, so arguments already added in this call are
            // dropped as well.
            return false;
        }
    }
    return true;
}

bool getEvMessageContainerFromXML(Common::EventMessage message, EvMessageContainer& container)
{
    // Emptying first means arguments from an earlier use of the container never mix with the new
    // ones.
    EmptyContainer(container);
    // A negative message id wraps on the cast to unsigned: -1 becomes 4294967295.
    container.messageId = static_cast<uint32_t>(message.get_messageId());
    std::vector<Common::EventArgument> arguments;
    // Passing false does not mark the list set, and only the local copy of the message is touched.
    if (const std::vector<NNMessageBase>* list = message.get_arguments(false)) {
        for (const NNMessageBase& element : *list)
            arguments.emplace_back(element);
    }
    return getEvMessageContainerArgumentsFromXML(arguments, container);
}
