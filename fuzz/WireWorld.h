#pragma once
// The machine a wire target runs on: a registry of its own in a temporary folder, focused on
// Instance001, with the instance's log folder inside it, so that nothing a run logs lands in the
// working directory or the machine's own registry. The folder goes when the program ends.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/OwnRegistry.h"
#include "base/KWPI_Focus.h"
#include "common/TempFolder.h"
#include "config/KWPlatformInfo.h"
#include "net/JySocket.h"

namespace kwfuzz {

inline const std::string& WireWorld()
{
    // Never destroyed: the clean-up at exit still needs it.
    static const std::string* folder = [] {
        // Under $TMPDIR when set: tools/fuzz.sh gives each run a folder of its own there and
        // removes it however the run ends (a finding or an interrupt skips the clean-up at exit).
        std::string name = kwtest::TempRoot() + "/kwfuzz_wire_XXXXXX";
        if (mkdtemp(&name[0]) == nullptr)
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

// The raw end of a wire target's socket pair goes without a TIME_WAIT, so that a long run does
// not use up the loopback ports.
inline void CloseAbruptly(CJySocket& end)
{
    linger abrupt{1, 0};
    setsockopt(end.GetDescriptor(), SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
    end.Close();
}

// Writes the whole input into the raw end; false when it could not.
inline bool WriteAll(const CJySocket& to, const uint8_t* bytes, size_t length, int timeout)
{
    if (length == 0)
        return true;
    int timedOut = 0;
    int sent = 0;
    return !to.SendWithTimeOut(reinterpret_cast<const char*>(bytes), static_cast<int>(length), timeout, &timedOut,
                               MSG_NOSIGNAL, &sent)
                .IsError() &&
           static_cast<size_t>(sent) == length;
}

}  // namespace kwfuzz
