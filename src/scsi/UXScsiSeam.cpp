/*
 * Provides the table of kernel, file and clock calls the SCSI layer goes through, fills it with
 * thin wrappers of the Linux calls, and lets tests swap the table or set a file-system root.
 * current() reads an atomic pointer that setForTesting replaces; release/acquire ordering means a
 * table installed on one thread is seen fully built by readers on another. rooted() adds the test
 * root only to paths under /proc, /sys and /dev.
 */
#include "scsi/UXScsiSeam.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "foundation/CTimeStamp.h"

namespace {

int LinuxOpen(const char* path, int flags) { return ::open(path, flags); }
int LinuxClose(int descriptor) { return ::close(descriptor); }
int LinuxIoctl(int descriptor, unsigned long request, void* argument) { return ::ioctl(descriptor, request, argument); }
ssize_t LinuxWrite(int descriptor, const void* header, size_t size) { return ::write(descriptor, header, size); }
ssize_t LinuxRead(int descriptor, void* header, size_t size) { return ::read(descriptor, header, size); }
int LinuxStat(const char* path, struct stat* status) { return ::stat(path, status); }
void* LinuxMmap(size_t length, int protection, int descriptor, off_t offset)
{
    // MAP_SHARED is used, so stores into the mapping reach the driver's pages rather than a
    // private copy.
    return ::mmap(nullptr, length, protection, MAP_SHARED, descriptor, offset);
}
int LinuxMunmap(void* address, size_t length) { return ::munmap(address, length); }

bool LinuxReadFile(const char* path, std::string& text)
{
    // The "e" mode opens the file close-on-exec. text is cleared only after a successful open, so
    // a failed open leaves it untouched; a read error just ends the loop, and whatever was read is
    // still returned as success.
    FILE* file = fopen(path, "re");
    if (file == nullptr)
        return false;
    text.clear();
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0)
        text.append(buffer, n);
    fclose(file);
    return true;
}

int64_t LinuxNowSeconds()
{
    struct timespec now;
    // A monotonic clock, so timeouts measured with it are not disturbed when the wall clock is
    // set.
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec);
}

void LinuxSleepMs(int milliseconds) { JYSLEEP(milliseconds); }

const UXScsiSeam s_linux = {LinuxOpen,     LinuxClose,      LinuxIoctl,   LinuxWrite, LinuxRead, LinuxStat,
                            LinuxReadFile, LinuxNowSeconds, LinuxSleepMs, LinuxMmap,  LinuxMunmap};

std::atomic<const UXScsiSeam*> s_current{&s_linux};

std::string& Root()
{
    // Allocated once and never freed, so it stays usable even for calls made during static
    // destruction.
    static std::string* root = new std::string();
    return *root;
}

// Whether path is directory or lies below it.
bool Below(const std::string& path, const char* directory)
{
    // "/sys" matches "/sys" and "/sys/class" but not "/system".
    const size_t length = strlen(directory);
    return path.compare(0, length, directory) == 0 && (path.size() == length || path[length] == '/');
}

}  // namespace

const UXScsiSeam& UXScsiSeam::current() { return *s_current.load(std::memory_order_acquire); }

const UXScsiSeam& UXScsiSeam::native() { return s_linux; }

void UXScsiSeam::setForTesting(const UXScsiSeam* seam)
{
    s_current.store(seam != nullptr ? seam : &s_linux, std::memory_order_release);
}

std::string UXScsiSeam::rooted(const std::string& path)
{
    const std::string& root = Root();
    // With root "/t", "/dev/sg0" gives "/t/dev/sg0", while "/tmp/x" and relative paths are
    // returned unchanged.
    if (root.empty() || !(Below(path, "/proc") || Below(path, "/sys") || Below(path, "/dev")))
        return path;
    return root + path;
}

void UXScsiSeam::setRootForTesting(const std::string& root) { Root() = root; }
