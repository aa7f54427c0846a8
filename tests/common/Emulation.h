#pragma once
// Whether a 32-bit test program runs under the user-mode emulator that tools/setup.sh registers
// where the kernel cannot start 32-bit programs itself. The emulator has limits of its own that no
// real 32-bit host has (select() on descriptors of 1024 and above, a thread interrupted by a signal
// inside a sleeping system call); the few tests that need those skip the step under it and say so.
#include <fstream>
#include <string>

namespace kwtest {

inline bool RunsUnderUserModeEmulator()
{
    if (sizeof(void*) != 4)
        return false;
    std::ifstream entry("/proc/sys/fs/binfmt_misc/qemu-i386");
    std::string state;
    return entry && std::getline(entry, state) && state == "enabled";
}

}  // namespace kwtest
