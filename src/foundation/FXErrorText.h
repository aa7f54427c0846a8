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

// The user line of a description item: the system's text, ", " when it and the description are
// both there, the description, and the code in parentheses; trimmed.
inline std::string UserLine(const std::string& systemText, const std::string& description, const std::string& code)
{
    std::string text = systemText;
    if (!systemText.empty() && !description.empty())
        text += ", ";
    text += description + " (" + code + ")";
    return Trimmed(text);
}

}  // namespace FXErrorText
