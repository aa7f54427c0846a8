#pragma once
// The firewall client's error value: an int code and a text. Code 0 with an empty text is
// success, -1 the generic failure, a positive code a system errno value.
#include <string>

#include "firewall/KwFwErrno.h"
#include "foundation/CJyError.h"
#include "foundation/KwException.h"

class KwFwError {
public:
    int code = 0;
    std::string text;

    // Success.
    KwFwError() = default;
    // The given code and text.
    KwFwError(int errorCode, const std::string& message) : code(errorCode), text(message) {}
    // A failure that carries only a message: code -1.
    explicit KwFwError(const std::string& message) : code(-1), text(message) {}
    // A tunnel error number: the code is its system errno value (kwfw2system), -1 when it has
    // none.
    KwFwError(const std::string& message, KWFW_ERRNO number);
    // Empty when the value reports success (code 0 or more), whatever the message; otherwise the
    // value's code and the message, ": " and the value's full text.
    KwFwError(const std::string& message, const CJyError& error);
    // A caught base-library exception: code -1 and its message.
    explicit KwFwError(const KwException& exception);
};
