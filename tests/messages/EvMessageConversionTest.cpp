// Events of the event library carried in event messages and back.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FocusedTest.h"
#include "LoggedLine.h"
#include "events/EvMessageContainer.h"
#include "messages/EvMessageConversion.h"

namespace ev_message_conversion_test {

// Cases run under FocusedTest's instance focus, so a CapturingDebugLog created inside a case sees
// the lines the conversion logs.
class EvMessageConversionTest : public FocusedTest {};

// The kinds and bytes of a container's arguments, in list order.
struct Argument {
    // The kind number that was passed to AddArgument, which the conversion maps to and from a
    // message argument type.
    int kind;
    // The stored bytes exactly as the container holds them, trailing NUL of a string kind
    // included.
    std::string bytes;
    bool operator==(const Argument& other) const { return kind == other.kind && bytes == other.bytes; }
};

// The walk starts at the container's own arguments node and follows Next() exactly NoOfArgs()
// times. Each node's kind and its length bytes are copied, so tests can compare a whole argument
// list with one ==.
std::vector<Argument> ArgumentsOf(const EvMessageContainer& container)
{
    std::vector<Argument> out;
    const int count = container.arguments.NoOfArgs();
    const ArgumentInfo* node = &container.arguments;
    for (int i = 0; i < count; ++i, node = node->Next())
        out.push_back({node->kind, std::string(node->data, node->length)});
    return out;
}

// The expected argument is built from the value's object representation. For example, Bytes(5,
// int32_t{-5}) gives kind 5 and the four host-order bytes of -5, which is how the container stores
// a numeric argument.
template <typename T>
Argument Bytes(int kind, T value)
{
    return {kind, std::string(reinterpret_cast<const char*>(&value), sizeof value)};
}

// Builds a message-side argument with an explicit position, type and data text, so a test can lay
// a list out in any order and with any type number.
Common::EventArgument Make(int position, int type, const std::string& data)
{
    Common::EventArgument argument;
    argument.set_position(position);
    argument.set_type(type);
    argument.set_data(data);
    return argument;
}

// Puts a non-zero value in every field that the reset tests check, so a clear is visible: one
// kind-5 argument, id 99, severity 3 and drive id 4.
void Fill(EvMessageContainer& container)
{
    const int32_t value = 99;
    container.arguments.AddArgument(&value, 5);
    container.messageId = 99;
    container.severity = 3;
    container.entities.driveId = 4;
}

// With no arguments, the message gets the id and no arguments list at all, not an empty one.
TEST_F(EvMessageConversionTest, ContainerWithoutArguments)
{
    EvMessageContainer container;
    container.messageId = 7;
    Common::EventMessage message;
    setEvMessageContainerToXML(container, message);
    EXPECT_EQ(message.get_messageId(), 7);
    EXPECT_FALSE(message.isSet_arguments());
    EXPECT_EQ(message.get_arguments_const(), nullptr);
}

// Each container kind from 5 to 11 maps to one message type and a decimal text, and reading the
// message back restores the kind and the exact bytes.
TEST_F(EvMessageConversionTest, EveryKindRoundTrips)
{
    const uint64_t all = std::numeric_limits<uint64_t>::max();
    EvMessageContainer container;
    container.messageId = 0x1234;
    const int32_t minusFive = -5;
    container.arguments.AddArgument(&minusFive, 5);
    container.arguments.AddArgument(&all, 10);
    // The string kind keeps its terminator: "ab" travels as the three bytes a, b, NUL.
    container.arguments.AddArgument("ab", 11);
    const uint32_t big = 4000000000u;
    const int32_t minusSeven = -7;
    const int64_t minusLarge = -5000000000ll;
    container.arguments.AddArgument(&big, 6);
    container.arguments.AddArgument(&minusSeven, 7);
    // Kinds 6 and 8 both take the same unsigned value but become different message types, 4 and 5.
    container.arguments.AddArgument(&big, 8);
    container.arguments.AddArgument(&minusLarge, 9);

    Common::EventMessage message;
    setEvMessageContainerToXML(container, message);
    ASSERT_NE(message.get_arguments_const(), nullptr);
    const std::vector<NNMessageBase>& list = *message.get_arguments_const();
    struct Expected {
        int type;
        std::string data;
    };
    // Entry i pairs with the i-th AddArgument: kind 5 gives type 0, 10 gives 6 (the full unsigned
    // 64-bit maximum as text), 11 gives 3, 6 gives 4, 7 gives 1, 8 gives 5 and 9 gives 2.
    const Expected expected[] = {
        {0, "-5"}, {6, "18446744073709551615"}, {3, std::string("ab\0", 3)}, {4, "4000000000"},
        {1, "-7"}, {5, "4000000000"}, {2, "-5000000000"},
    };
    ASSERT_EQ(list.size(), 7u);
    for (size_t i = 0; i < list.size(); ++i) {
        const Common::EventArgument argument(list[i]);
        // Positions are the container indexes 0 to 6, in the order the arguments were added.
        EXPECT_EQ(argument.get_position(), static_cast<int>(i));
        EXPECT_EQ(argument.get_type(), expected[i].type) << i;
        // The static getData reads the element's raw data, so the string kind's trailing NUL takes
        // part in the comparison.
        EXPECT_EQ(Common::EventArgument::getData(list[i]), expected[i].data) << i;
    }

    EvMessageContainer back;
    // Reading back must give kind 11 with the NUL-terminated bytes again and every numeric kind
    // with its original width.
    ASSERT_TRUE(getEvMessageContainerFromXML(message, back));
    EXPECT_EQ(back.messageId, 0x1234u);
    const std::vector<Argument> arguments = {
        Bytes(5, minusFive), Bytes(10, all), {11, std::string("ab\0", 3)}, Bytes(6, big),
        Bytes(7, minusSeven), Bytes(8, big), Bytes(9, minusLarge),
    };
    EXPECT_EQ(ArgumentsOf(back), arguments);
}

// Converting into a message that already holds arguments appends after them rather than replacing
// the list.
TEST_F(EvMessageConversionTest, NewArgumentsFollowThoseInTheList)
{
    Common::EventMessage message;
    message.get_arguments(true)->push_back(Make(0, Common::STRING, "first"));
    EvMessageContainer container;
    container.messageId = 1;
    container.arguments.AddArgument("second", 11);
    const char one = 'x';
    container.arguments.AddArgument(&one, 1);  // no counterpart: an empty STRING
    setEvMessageContainerToXML(container, message);
    const std::vector<NNMessageBase>& list = *message.get_arguments_const();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(Common::EventArgument(list[0]).get_data(), "first");
    EXPECT_EQ(Common::EventArgument::getData(list[1]), std::string("second\0", 7));
    EXPECT_EQ(Common::EventArgument(list[2]).get_type(), Common::STRING);
    EXPECT_EQ(Common::EventArgument(list[2]).get_data(), "");
    // The position is the argument's index in the container (1 for 'x'), not its index in the
    // combined list (2).
    EXPECT_EQ(Common::EventArgument(list[2]).get_position(), 1);
}

// Reading back orders the arguments by position, so list order 2, 0, 1 yields a, 12, c. INT text
// "12" becomes kind 5 with the four bytes of int32 12, and STRING text gains a trailing NUL under
// kind 11.
TEST_F(EvMessageConversionTest, ArgumentsComeBackInPositionOrder)
{
    Common::EventMessage message;
    message.set_messageId(5);
    std::vector<NNMessageBase>* list = message.get_arguments(true);
    list->push_back(Make(2, Common::STRING, "c"));
    list->push_back(Make(0, Common::STRING, "a"));
    list->push_back(Make(1, Common::INT, "12"));
    EvMessageContainer container;
    ASSERT_TRUE(getEvMessageContainerFromXML(message, container));
    const std::vector<Argument> expected = {{11, std::string("a\0", 2)}, Bytes(5, int32_t{12}), {11, std::string("c\0", 2)}};
    EXPECT_EQ(ArgumentsOf(container), expected);
    // The caller's message keeps its order.
    EXPECT_EQ(Common::EventArgument((*message.get_arguments_const())[0]).get_position(), 2);
}

// A single argument of unknown type 9 fails the whole read, although the argument before it is
// valid. The container is then fully cleared (arguments, id, severity and drive id) rather than
// left half filled, and the type is named in the log line.
TEST_F(EvMessageConversionTest, UnknownKindEmptiesTheContainer)
{
    CapturingDebugLog log(0);
    Common::EventMessage message;
    message.set_messageId(5);
    message.get_arguments(true)->push_back(Make(0, Common::INT, "1"));
    message.get_arguments(true)->push_back(Make(1, 9, "2"));
    EvMessageContainer container;
    Fill(container);
    EXPECT_FALSE(getEvMessageContainerFromXML(message, container));
    EXPECT_EQ(container.arguments.NoOfArgs(), 0);
    EXPECT_EQ(container.messageId, 0u);
    EXPECT_EQ(container.severity, 0u);
    EXPECT_EQ(container.entities.driveId, 0);
    EXPECT_TRUE(LoggedLine(log, "Unknown argument type not supported [9]."));
}

// An empty argument vector succeeds and changes nothing, not even the argument that Fill added.
TEST_F(EvMessageConversionTest, EmptyVectorLeavesTheContainer)
{
    EvMessageContainer container;
    Fill(container);
    std::vector<Common::EventArgument> none;
    EXPECT_TRUE(getEvMessageContainerArgumentsFromXML(none, container));
    EXPECT_EQ(container.arguments.NoOfArgs(), 1);
    EXPECT_EQ(container.messageId, 99u);
    EXPECT_EQ(container.severity, 3u);

    // A message without an arguments list gives its id alone.
    Common::EventMessage message;
    message.set_messageId(8);
    // Reading a whole message starts from a cleared container: Fill's argument and severity 3 are
    // gone, and only the id 8 comes across.
    EXPECT_TRUE(getEvMessageContainerFromXML(message, container));
    EXPECT_EQ(container.messageId, 8u);
    EXPECT_EQ(container.arguments.NoOfArgs(), 0);
    EXPECT_EQ(container.severity, 0u);
}

// Positions compare as signed integers, so -1 sorts before 0. Equal positions are not less, which
// is what a sort predicate needs. A default-built argument has type STRING.
TEST(EventArgumentOrderTest, ComparesPositionsAsSigned)
{
    EXPECT_TRUE(eventArgumentPositionSortPredicate(Make(-1, 0, ""), Make(0, 0, "")));
    EXPECT_FALSE(eventArgumentPositionSortPredicate(Make(1, 0, ""), Make(1, 0, "")));
    EXPECT_EQ(Common::EventArgument().get_type(), Common::STRING);
}

}  // namespace ev_message_conversion_test
