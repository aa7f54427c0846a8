/*
 * Builds KwFwError values from a tunnel error number, from a foundation error value with a context
 * message, or from a caught KwException.
 */
#include "firewall/KwFwError.h"

KwFwError::KwFwError(const std::string& message, KWFW_ERRNO number) : code(kwfw2system(number)), text(message) {}

KwFwError::KwFwError(const std::string& message, const CJyError& error)
{
    if (!error.IsError())
        return;
    code = error.GetCode();
    text = message + ": " + error.AsString();
}

KwFwError::KwFwError(const KwException& exception)
    : code(-1), text(exception.message ? exception.message : "")
{
}
