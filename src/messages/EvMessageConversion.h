#pragma once
// Carrying an event of the event library inside a typed message and back: the container's
// message id and typed arguments become a Common::EventMessage whose arguments hold their values
// as decimal text with their kind and position, so that the receiving side restores the same kind
// of value in the same order.
//
// Argument codes 7 (long) and 8 (unsigned long) hold 4-byte values on every platform width, as
// the event library keeps them, and travel as 32-bit numbers.
#include <vector>

#include "events/EvMessageContainer.h"
#include "messages/EventMessage.h"

// Sets the message's messageId and, when the container has arguments, appends them to its
// arguments list (created when absent; elements already there stay in front).
void setEvMessageContainerToXML(const EvMessageContainer& container, Common::EventMessage& message);
// Appends one EventArgument per argument of the list, positions counted from 0; nothing for null.
// Kinds without a counterpart (codes 1 to 4, 12 and above) give a STRING argument with empty data.
void setEvMessageArgumentsToXML(const ArgumentInfo* arguments, std::vector<Common::EventArgument>& out);

// Rebuilds the container from the message: emptied first (arguments, message id and the further
// fields), then the message id and the arguments in position order. False, with the container
// emptied again, when an argument has an unknown kind.
bool getEvMessageContainerFromXML(Common::EventMessage message, EvMessageContainer& container);
// Appends the arguments to the container in position order (the vector is sorted in place). An
// empty vector leaves the container unchanged (true). An argument kind outside 0..6 is logged,
// empties the container (arguments, message id and the further fields) and gives false. Numbers
// that do not parse are added as what their leading digits give (0 for none).
bool getEvMessageContainerArgumentsFromXML(std::vector<Common::EventArgument>& arguments,
                                           EvMessageContainer& container);

// Whether a's position is below b's, as signed 32-bit numbers.
bool eventArgumentPositionSortPredicate(const Common::EventArgument& a, const Common::EventArgument& b);
