#pragma once
// What the two forms of the file-transfer negotiation share on the sending side: the reading of
// the receiver's answer, the text of a fixed name field and the result of a data phase. (The
// opening with the offered file is CKwNetwork::OpenFileOffer.)
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/CJyError.h"
#include "log/EvDebug.h"

namespace kwnfilexfer {

// The event error a receiver's answer status other than 1 gives, and its event id. Status 13 is
// the user's refusal only where the receiver checks users (userRefusalKnown); elsewhere it is
// one of the statuses without a text.
CJyError AnswerError(int32_t status, bool userRefusalKnown);
int AnswerEventId(int32_t status, bool userRefusalKnown);

// The text of a fixed name field of the record, which a peer may fill to its last byte.
std::string FieldText(const char* field, size_t size);

// A data-phase method's result: 1 is success, anything else Win32 774 naming the method.
CJyError MethodResult(const FXCodeLocation& location, const char* method, int result);

}  // namespace kwnfilexfer
