#pragma once

#include <string>

#include "foundation/CJyError.h"

// Creates the directory and its missing parents (mode 0777 before the umask); an existing one is
// success. Each level that fails pushes "Couldn't create %s" with its path.
CJyError kwMakeDirectories(const std::string& directory);
