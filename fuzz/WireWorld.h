#pragma once
// The machine a wire target runs on: a registry of its own in a temporary folder, focused on
// Instance001, with the instance's log folder inside it, so that nothing a run logs lands in the
// working directory or the machine's own registry. The folder goes when the program ends.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/OwnRegistry.h"
#include "config/KWPI_Focus.h"
#include "config/KWPlatformInfo.h"

namespace kwfuzz {

inline const std::string& WireWorld()
{
    // Never destroyed: the clean-up at exit still needs it.
    static const std::string* folder = [] {
        char name[] = "/tmp/kwfuzz_wire_XXXXXX";
        if (mkdtemp(name) == nullptr)
            abort();
        const std::string root = name;
        kwtest::UseOwnRegistry(root + "/registry");
        KWPI_Focus::setFocus("Instance001");
        const std::string logs = root + "/logs";
        std::filesystem::create_directories(logs);
        KWPlatformInfo info(0, 0);
        if (!info.setString("EventManager", "dEVLOGDIR", logs.c_str(), 0))
            abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(WireWorld(), ignored);
        });
        return new std::string(root);
    }();
    return *folder;
}

}  // namespace kwfuzz
