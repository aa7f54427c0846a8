#pragma once
// Names of the registry store's keys, as the instance focus and the settings readers check them.
#include <string>

// True when name can be one directory of the registry store below the key it belongs to: not
// "." or ".." (which would alias that key or leave it) and without "/" or "\" (which would reach
// into another key).
inline bool KwIsKeyComponent(const std::string& name)
{
    return name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}
