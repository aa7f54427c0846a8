// Field access of the event-message pair through the constants of their schema rows.
#include "messages/EventMessage.h"

#include "msggen/CommonFields.h"

namespace Common {

namespace A = fields::EventArgument;
namespace M = fields::EventMessage;

EventArgument::EventArgument() : NNMessageBase(fields::kSubsystemIndex, A::kMessageIndex) {}

int EventArgument::get_position() const
{
    // Fields are stored as 64-bit integers and narrowed to int when read.
    return static_cast<int>(getint64(A::position_slot, A::kTagId, A::position_id));
}

void EventArgument::set_position(int position)
{
    setint64(A::position_field, A::position_slot, position, A::kTagId, A::position_id);
}

int EventArgument::get_type() const
{
    return static_cast<int>(getint64(A::type_slot, A::kTagId, A::type_id));
}

void EventArgument::set_type(int type)
{
    setint64(A::type_field, A::type_slot, type, A::kTagId, A::type_id);
}

std::string EventArgument::get_data() const
{
    // Goes through the static form, so typed arguments and list elements read their data the same
    // way.
    return getData(*this);
}

std::string EventArgument::getData(const NNMessageBase& argument)
{
    // Works on a const plain message, so list elements held as NNMessageBase values can be read
    // without a cast.
    return argument.getstring_const(A::data_field, A::data_slot, A::kTagId, A::data_id);
}

void EventArgument::set_data(const std::string& data)
{
    setData(*this, data);
}

void EventArgument::setData(NNMessageBase& argument, const std::string& data)
{
    // Every byte is kept: a text argument carries its terminating NUL.
    argument.getstringByRef(A::data_field, A::data_slot, A::kTagId, A::data_id) = data;
}

EventMessage::EventMessage() : NNMessageBase(fields::kSubsystemIndex, M::kMessageIndex) {}

int EventMessage::get_messageId() const
{
    return static_cast<int>(getint64(M::messageId_slot, M::kTagId, M::messageId_id));
}

void EventMessage::set_messageId(int id)
{
    setint64(M::messageId_field, M::messageId_slot, id, M::kTagId, M::messageId_id);
}

// Returns a reference to the message's own list pointer, so callers push onto the stored list and
// not onto a copy.
std::vector<NNMessageBase>*& EventMessage::get_arguments(bool markSet)
{
    return getlistobject(M::arguments_field, M::arguments_slot, M::kTagId, M::arguments_id, markSet);
}

const std::vector<NNMessageBase>* EventMessage::get_arguments_const() const
{
    // Unlike get_arguments, this never creates the list.
    return getlistobject_const(M::arguments_field, M::arguments_slot, M::kTagId, M::arguments_id);
}

bool EventMessage::isSet_arguments() const
{
    // Answers from the field's set mark, so a list made by get_arguments(false) can still count as
    // unset.
    return isSet(M::arguments_field, M::kTagId, M::arguments_id);
}

}  // namespace Common
