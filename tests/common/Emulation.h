#pragma once
// Whether a 32-bit test program runs under the user-mode emulator that tools/setup.sh registers
// where the kernel cannot start 32-bit programs itself. The emulator has limits of its own that no
// real 32-bit host has (select() on descriptors of 1024 and above, a thread interrupted by a signal
// inside a sleeping system call); the few tests that need those skip the step under it and say so.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The emulator's setting that makes its small-block allocator (GLib's slices) hand every block to
// malloc().
inline const char kEmulatorForkSafeSlices[] = "always-malloc";

inline bool EmulatorAllocatesForkSafely()
{
    const char* slices = getenv("G_SLICE");
    return slices != nullptr && strstr(slices, kEmulatorForkSafeSlices) != nullptr;
}

// Under the emulator, starts the program again, once, with the emulator's small-block allocator
// handing every block to malloc(). That allocator keeps locks of its own which the emulator does
// not take around fork(): a child forked while another thread of the program held one waits for
// ever on it before it can exec, as a child of KwProcess::system did in the i386 tests (its parent
// waiting on the pipe that exec closes). The C library takes malloc()'s locks around fork() itself. The emulator reads the
// setting once, when it starts, hence the new start; the processes a test starts inherit it.
// Returns only where no new start is needed or it failed (said on the error output).
inline void RestartWhereTheEmulatorForksUnsafely(char** argv)
{
    if (!RunsUnderUserModeEmulator() || EmulatorAllocatesForkSafely())
        return;
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        fprintf(stderr, "[ EMULATOR ] not started again with G_SLICE=%s: /proc/self/exe: %s\n",
                kEmulatorForkSafeSlices, strerror(errno));
        return;
    }
    self[length] = '\0';
    const char* slices = getenv("G_SLICE");
    const std::string value = slices != nullptr && *slices != '\0'
                                  ? std::string(slices) + "," + kEmulatorForkSafeSlices
                                  : std::string(kEmulatorForkSafeSlices);
    setenv("G_SLICE", value.c_str(), 1);
    execv(self, argv);
    fprintf(stderr, "[ EMULATOR ] not started again with G_SLICE=%s: %s: %s\n", value.c_str(), self,
            strerror(errno));
}

}  // namespace kwtest
