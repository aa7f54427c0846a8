// A folder of the fuzz target's own for the life of the process, removed with everything in it at
// exit, and the registry store (and with it the instance's logs) pointed into it, so that a
// target neither reads nor writes anything outside and two targets never meet.
#pragma once
#include <string>

#include "common/OwnRegistry.h"
#include "common/TempFolder.h"

namespace kwfuzz {

inline const kwtest::TempFolder& OwnFolder()
{
    static const kwtest::TempFolder folder;
    return folder;
}

// Points the registry store at OwnFolder()/registry, once per process; returns the store's base.
inline const std::string& UseOwnRegistry()
{
    static const std::string base = kwtest::UseOwnRegistry(OwnFolder() / "registry");
    return base;
}

}  // namespace kwfuzz
