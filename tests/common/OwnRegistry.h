#pragma once
// Points the registry store of this process at a folder of the test's own: no instance
// variables in the environment, a forgotten focus, and the root prefix in folder.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/KwRegKey.h"
#include "base/KWPI_Focus.h"

namespace kwtest {

// Returns the store's base folder (created).
inline std::string UseOwnRegistry(const std::string& folder)
{
    for (const char* name : {"ORVANTA_INST", "ORVANTA_VM", "ORVANTA_CNAME", "ORVANTA_GROUP"})
        unsetenv(name);
    KWPI_Focus::resetForTest();
    KWPI_Focus::setRegRoot(folder.c_str());
    KwRegKey probe(true);
    const std::string base = probe.getRegBase();
    std::filesystem::create_directories(base);
    return base;
}

}  // namespace kwtest
