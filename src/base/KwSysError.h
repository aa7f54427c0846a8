#pragma once
// Texts and throws for failing system calls of the base library.
#include <string>

#include "foundation/KwException.h"

// The system's text for an error number.
std::string KwErrorText(int err);

// call + "() failed: " + the system's text for err.
std::string KwSysErrorText(const char* call, int err);

// Throws KwException (errno field -1) from the current source line with the text of a failing
// system call.
#define KW_THROW_SYS(function, call, err) KW_THROW((function), KwSysErrorText((call), (err)))
