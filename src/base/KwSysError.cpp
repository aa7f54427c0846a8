#include "base/KwSysError.h"

#include <cstring>

std::string KwErrorText(int err)
{
    char buffer[256];
    // The GNU strerror_r returns the text, which need not be in the buffer.
    return strerror_r(err, buffer, sizeof(buffer));
}

std::string KwSysErrorText(const char* call, int err)
{
    return std::string(call) + "() failed: " + KwErrorText(err);
}
