#pragma once
// Helpers shared by the item families of the error model: the description text of a formatted
// make or push, and the trimming of user texts.
#include <cstdarg>
#include <string>

#include "foundation/CJyError.h"
#include "foundation/FXString.h"

namespace FXErrorText {

// The message of a formatted make or push, marked when the formatter cut it.
inline std::string Description(const char* fmt, va_list args)
{
    std::string text;
    CJyError formatted = FXString::FormatArgList(text, fmt, args);
    if (formatted.IsError())
        text = "[BUFFEROVERFLOW] " + text;
    return text;
}

// False for a null or empty format: the plain form of the item is made instead.
inline bool HasText(const char* fmt)
{
    return fmt != nullptr && fmt[0] != '\0';
}

// The text without blanks and tabs at either end.
inline std::string Trimmed(std::string text)
{
    FXString::Trim(text, " \t");
    return text;
}

}  // namespace FXErrorText
