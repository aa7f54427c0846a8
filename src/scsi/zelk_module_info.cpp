#include "scsi/zelk_module_info.h"

// A static object is zero-initialised before its constructor runs; the set is the only member
// with a constructor of its own.
zelk_module_info ModuleInfo{};

std::string module = "SAN Data Server";
