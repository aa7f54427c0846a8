#pragma once
// What the two forms of the file-transfer negotiation share on the sending side: the offered
// file, the reading of the receiver's answer, the text of a fixed name field and the result of a
// data phase.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/CJyError.h"
#include "log/EvDebug.h"

namespace kwnfilexfer {

// The session event of a local file that cannot be stat'ed.
constexpr int kLocalFileNotFoundEvent = 0x0900002E;

// The event error a receiver's answer status other than 1 gives, and its event id. Status 13 is
// the user's refusal only where the receiver checks users (userRefusalKnown); elsewhere it is
// one of the statuses without a text.
CJyError AnswerError(int32_t status, bool userRefusalKnown);
int AnswerEventId(int32_t status, bool userRefusalKnown);

// The text of a fixed name field of the record, which a peer may fill to its last byte.
std::string FieldText(const char* field, size_t size);

// The file a sender offers: fullPath is localPath, "/" and the record's file name (a field of
// nameSize bytes). True with its 64-bit size, after the trace line of the offer when level is
// above 10; false with the stat error's text in reason.
bool StatOfferedFile(EvDebug& debug, int level, const char* fn, const char* localPath, const char* fileName,
                     size_t nameSize, int timeout, std::string& fullPath, uint64_t& size, std::string& reason);

// A data-phase method's result: 1 is success, anything else Win32 774 naming the method.
CJyError MethodResult(const FXCodeLocation& location, const char* method, int result);

}  // namespace kwnfilexfer
