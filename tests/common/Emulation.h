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

// A child that the emulator forks beside other threads of the program can wait for ever, before it
// can exec, on a lock of the emulator's own that another thread held at the fork: the emulator's
// fork handling takes some of its locks, not these two. Each setting below keeps the emulator
// from taking one of them at all:
// - G_SLICE=always-malloc: its small-block allocator (GLib's slices) hands every block to
//   malloc(), whose locks the C library takes around fork(). Seen: a child of KwProcess::system
//   waiting on the slice allocator's slab lock.
// - QEMU_LD_PREFIX=/: no prefix for the guest's files, so the emulator does not look each absolute
//   path of a system call up under one, which it does under a lock of its own with a file-system
//   access inside it. Seen: a child of KwProcess::system waiting on that lock before its exec.
inline const char kEmulatorForkSafeSlices[] = "always-malloc";

inline bool EmulatorSlicesForkSafely()
{
    const char* slices = getenv("G_SLICE");
    return slices != nullptr && strstr(slices, kEmulatorForkSafeSlices) != nullptr;
}

// No prefix is "/" or empty; a prefix somebody chose for the guest's files (a 32-bit system
// folder) is theirs, and stays.
inline bool EmulatorLooksPathsUpForkSafely()
{
    const char* prefix = getenv("QEMU_LD_PREFIX");
    return prefix != nullptr && (*prefix == '\0' || strcmp(prefix, "/") == 0);
}

inline bool EmulatorForksSafely()
{
    return EmulatorSlicesForkSafely() && EmulatorLooksPathsUpForkSafely();
}

// Under the emulator, starts the program again, once, with the settings above that its
// environment lacks: the emulator reads them when it starts, and the processes a test starts
// inherit them. Returns only where no new start is needed or it failed (said on the error
// output).
inline void RestartWhereTheEmulatorForksUnsafely(char** argv)
{
    // Marks the new start, so that a setting that did not take cannot start the program for ever;
    // the new start removes it, so that the processes it starts may start again themselves.
    static const char kRestarted[] = "KW_TEST_EMULATOR_RESTARTED";
    if (getenv(kRestarted) != nullptr) {
        unsetenv(kRestarted);
        return;
    }
    if (!RunsUnderUserModeEmulator() || EmulatorForksSafely())
        return;
    bool changed = false;
    if (!EmulatorSlicesForkSafely()) {
        const char* slices = getenv("G_SLICE");
        const std::string value = slices != nullptr && *slices != '\0'
                                      ? std::string(slices) + "," + kEmulatorForkSafeSlices
                                      : std::string(kEmulatorForkSafeSlices);
        setenv("G_SLICE", value.c_str(), 1);
        changed = true;
    }
    if (!EmulatorLooksPathsUpForkSafely()) {
        if (getenv("QEMU_LD_PREFIX") == nullptr) {
            setenv("QEMU_LD_PREFIX", "/", 1);
            changed = true;
        } else {
            fprintf(stderr,
                    "[ EMULATOR ] QEMU_LD_PREFIX=%s kept: a child forked beside the program's threads may wait for ever "
                    "on the emulator's lock for looking paths up under it\n",
                    getenv("QEMU_LD_PREFIX"));
        }
    }
    if (!changed)
        return;
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        fprintf(stderr, "[ EMULATOR ] not started again with its fork-safe settings: /proc/self/exe: %s\n",
                strerror(errno));
        return;
    }
    self[length] = '\0';
    setenv(kRestarted, "1", 1);
    execv(self, argv);
    unsetenv(kRestarted);
    fprintf(stderr, "[ EMULATOR ] not started again with its fork-safe settings: %s: %s\n", self, strerror(errno));
}

}  // namespace kwtest
