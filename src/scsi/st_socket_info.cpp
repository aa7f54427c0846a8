// The socket information directory, the loading of the socket driver, the daemon check and the
// backtraces of the SCSI socket transport.
#include <dirent.h>
#include <execinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/KwFileLock.h"
#include "base/KwMonitor.h"
#include "config/KWPlatformInfo.h"
#include "foundation/CJyDirectory.h"
#include "process/KwProcess.h"
#include "scsi/UXScsiSeam.h"
#include "scsi/st_debug.h"
#include "scsi/st_disk.h"
#include "scsi/st_socket.h"
#include "scsi/zelk_module_info.h"

// Names of the per-socket files and of the subdirectory created under SocketInfoBaseDir;
// write_to_file and unlink_file take these as file names inside info_dir.
const std::string SOCKDIR = "sock";
const std::string CHANNEL = "channel";
const std::string LBA = "lba";
const std::string JOBID = "jobid";
const std::string DISK = "disk";
const std::string K2USOCK = "k2usock";
const std::string U2KSOCK = "u2ksock";
const std::string SCSTEXCEPTION = "scst_exception";
const std::string REMOTENDBROKEN = "remote_broken";
const std::string STACKTRACE = "stack_trace";
const std::string PathSeparator = "/";
// These three paths start empty and are filled on first use. After that, later changes to the
// platform settings are not seen by this process.
std::string DiskDetectionLockFilePath;
std::string DriverLoadLockFilePath;
std::string SocketInfoBaseDir;
// Shared by every st_socket in the process. Once it is true, check_and_load_drivers no longer
// reads /proc/modules or runs the startup script.
bool st_socket::driver_loaded = false;
// Caches kept by is_kwd_context, where 0 means not yet known. A daemon that was not found leaves
// ull_kwd_pid at 0, so the process table is searched again on the next call.
unsigned long long ull_cur_pid = 0;
unsigned long long ull_kwd_pid = 0;

namespace {

// An empty path is rejected without calling stat. Because stat follows symbolic links, a link that
// points to a directory also counts as a directory.
bool is_directory(const std::string& path)
{
    struct stat status;
    return !path.empty() && stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The value name of section when it reads, is not empty and names an existing directory.
bool existing_directory_setting(const char* section, const char* name, std::string& path)
{
    KWPlatformInfo info;
    std::string value;
    // A setting that cannot be read, or that names a file or a missing path, gives false and
    // leaves path unchanged.
    if (!info.getString(section, name, &value) || !is_directory(value))
        return false;
    path = value;
    return true;
}

// A lock file in the instance's temporary directory, else in "/tmp".
std::string temp_lock_path(const char* file)
{
    std::string dir;
    // For example, a temp directory "/var/tmp/w" and the file "driverload.lock" give
    // "/var/tmp/w/driverload.lock". Without the setting, the result is "/tmp/driverload.lock".
    if (existing_directory_setting("Base", "dORVANTATEMPDIR", dir))
        return dir + PathSeparator + file;
    return std::string("/tmp/") + file;
}

}  // namespace

const std::string& disk_detection_lock_path()
{
    if (DiskDetectionLockFilePath.empty())
        DiskDetectionLockFilePath = temp_lock_path("diskdetection.lock");
    return DiskDetectionLockFilePath;
}

// The base directory is chosen once per process: the Stowhand setting first, then the Base temp
// directory. When neither names a directory, the method returns 0 without setting info_dir, so
// later write_to_file calls do nothing. Otherwise it ensures "<base>/sock" and then
// "<base>/sock/sock<sequence_number>" exist; sequence 7 gives ".../sock/sock7". A failed creation
// returns -14.
char st_socket::create_directory()
{
    if (SocketInfoBaseDir.empty()) {
        std::string base;
        if (existing_directory_setting("Stowhand", "sSocketInfoBaseDir", base) ||
            existing_directory_setting("Base", "dORVANTATEMPDIR", base))
            SocketInfoBaseDir = base;
        else
            return 0;
    }
    // Failures are always logged. Successes are logged only at debug level 3 and above.
    auto make = [this](const std::string& path) -> bool {
        CJyError error = CJyDirectory::Create(path.c_str(), true);
        if (error.IsError()) {
            debug->logMessage("st_socket::create_directory", 0, (unsigned long long)job_id,
                              "State[%#x] Socket[%lld] Failed to create directory [%s] with error [%s]", state.load(),
                              (long long)sequence_number, path.c_str(), error.AsString().c_str());
            return false;
        }
        if (ModuleInfo.debug_level >= 3)
            debug->logMessage("st_socket::create_directory", 0, (unsigned long long)job_id,
                              "State[%#x] Socket[%lld] Successfully created directory [%s]", state.load(),
                              (long long)sequence_number, path.c_str());
        return true;
    };
    const std::string all = SocketInfoBaseDir + PathSeparator + SOCKDIR;
    if (!check_dir_exists(all) && !make(all))
        return -14;
    const std::string own = all + PathSeparator + SOCKDIR + std::to_string((long long)sequence_number);
    if (!check_dir_exists(own) && !make(own))
        return -14;
    // info_dir is set only after both directories exist, so a failure leaves its previous value in
    // place.
    info_dir = own;
    return 0;
}

bool st_socket::check_dir_exists(std::string path)
{
    return is_directory(path);
}

// Gives false when stat fails, logging the errno text at level 3. It also gives false for anything
// that is not a regular file, such as a directory.
bool st_socket::check_file_exists(std::string path)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        const int error = errno;
        if (ModuleInfo.debug_level >= 3)
            debug->logMessage("st_socket::check_file_exists", 0, (unsigned long long)job_id,
                              "State[%#x] Socket[%lld] stat on file [%s] failed with error [%s]", state.load(),
                              (long long)sequence_number, path.c_str(), strerror(error));
        return false;
    }
    return S_ISREG(status.st_mode);
}

// Does nothing while info_dir is empty. Because the old file is unlinked before the new one is
// created, a reader that still holds the old file open keeps its old contents. A failed open is
// ignored silently.
void st_socket::write_to_file(std::string name, std::string text)
{
    if (info_dir.empty())
        return;
    const std::string path = info_dir + PathSeparator + name;
    unlink(path.c_str());
    std::ofstream out(path.c_str(), std::ios::out | std::ios::trunc);
    if (out)
        out << text;
}

// Formats through a default stream, so every overload writes a plain decimal number; for example,
// unsigned long long 4100 becomes "4100".
template <typename T>
static std::string decimal(T value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

void st_socket::write_to_file(std::string name, unsigned int value) { write_to_file(name, decimal(value)); }
void st_socket::write_to_file(std::string name, int value) { write_to_file(name, decimal(value)); }
void st_socket::write_to_file(std::string name, unsigned long long value) { write_to_file(name, decimal(value)); }

// Returns -2 when there is no info_dir or the name is not a regular file. It returns -14, with a
// log entry, when remove fails, and 0 on success.
char st_socket::unlink_file(std::string name)
{
    if (info_dir.empty())
        return -2;
    const std::string path = info_dir + PathSeparator + name;
    if (!check_file_exists(path))
        return -2;
    if (remove(path.c_str()) != 0) {
        const int error = errno;
        debug->logMessage("st_socket::unlink_file", 0, (unsigned long long)job_id,
                          "State[%#x] Socket[%lld] Failed to remove file [%s] with error [%s]", state.load(),
                          (long long)sequence_number, path.c_str(), strerror(error));
        return -14;
    }
    if (ModuleInfo.debug_level >= 3)
        debug->logMessage("st_socket::unlink_file", 0, (unsigned long long)job_id,
                          "State[%#x] Socket[%lld] Successfully removed file [%s]", state.load(), (long long)sequence_number,
                          path.c_str());
    return 0;
}

// Returns -2 when info_dir is empty or is not an existing directory. info_dir itself is left as it
// is after removal.
char st_socket::unlink_directory()
{
    if (!check_dir_exists(info_dir))
        return -2;
    CJyError error = CJyDirectory::Remove(info_dir.c_str(), true, true);
    if (error.IsError()) {
        debug->logMessage("st_socket::unlink_directory", 0, (unsigned long long)job_id,
                          "State[%#x] Socket[%lld] Failed to remove directory [%s] with error [%s]", state.load(),
                          (long long)sequence_number, info_dir.c_str(), error.AsString().c_str());
        return -14;
    }
    if (ModuleInfo.debug_level >= 3)
        debug->logMessage("st_socket::unlink_directory", 0, (unsigned long long)job_id,
                          "State[%#x] Socket[%lld] Successfully removed directory [%s]", state.load(),
                          (long long)sequence_number, info_dir.c_str());
    return 0;
}

// The exclusive file lock serialises the check and the load across processes. The module list is
// read only while driver_loaded is false, and the startup script "<dBASEHOME>/VizOvivad  start"
// runs only if no module is found. The result is inverted: true means the driver is still not
// loaded.
bool st_socket::check_and_load_drivers()
{
    st_debug* debug = st_debug::Instance();
    if (DriverLoadLockFilePath.empty())
        DriverLoadLockFilePath = temp_lock_path("driverload.lock");

    KwFileLock lock(false);
    lock.lock(DriverLoadLockFilePath, KwFileLock::EXCLUSIVE, -1);
    if (!driver_loaded) {
        std::string text;
        UXScsiSeam::current().readFile(UXScsiSeam::rooted("/proc/modules").c_str(), text);
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            // Only the whole first field is compared. A line such as "socket 40960 2 - Live"
            // matches, but "socket_x 100 0" does not. A line with no space compares the whole
            // line.
            if (line.substr(0, line.find(' ')) == "socket") {
                driver_loaded = true;
                break;
            }
        }
    }
    if (!driver_loaded) {
        debug->logMessage("st_socket::check_and_load_drivers", 0, "Invoking the startup script for VizOvivad");
        KWPlatformInfo info;
        std::string home;
        if (!info.getString("Base", "dBASEHOME", &home)) {
            debug->logMessage("st_socket::check_and_load_drivers", 0, "Failed to get the path to kelvora Base folder.");
        } else {
            const std::string command = home + PathSeparator + "VizOvivad" + "  " + "start";
            std::string out, err;
            if (KwProcess::system(command.c_str(), &out, &err, 0, false) != 0)
                debug->logMessage("st_socket::check_and_load_drivers", 0, "Failed to run command %s error %s",
                                  command.c_str(), err.c_str());
            else
                driver_loaded = true;
        }
    }
    lock.unlock();
    // driver_loaded is set on a successful script run without the module list being checked again.
    return !driver_loaded;
}

namespace {

// The first process, in /proc order, whose executable is path; 0 when none. Reading the table
// directly cannot mistake a searching tool for the daemon, as a match on command lines can.
unsigned long long find_process_by_executable(const std::string& path)
{
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return 0;
    unsigned long long found = 0;
    char resolvedWanted[4096];
    // Resolving the path lets a symbolic-linked home still match the fully resolved
    // /proc/<pid>/exe target. If realpath fails, the unresolved path is compared instead.
    const char* wanted = realpath(path.c_str(), resolvedWanted) ? resolvedWanted : path.c_str();
    while (dirent* entry = readdir(proc)) {
        // Only /proc entries that begin with a digit are process directories.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        char link[300], target[4096];
        snprintf(link, sizeof link, "/proc/%s/exe", entry->d_name);
        // readlink does not NUL-terminate its output, so one byte is kept free for the terminator.
        // Processes whose exe link cannot be read, for example those of other users, give n <= 0
        // and are skipped.
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        if (strcmp(target, wanted) == 0) {
            found = strtoull(entry->d_name, nullptr, 10);
            break;
        }
    }
    closedir(proc);
    return found;
}

}  // namespace

// Returns true only when the current process is the first process found running "<dBASEHOME>/kwd".
// A missing dBASEHOME returns false and is logged again on every call, because nothing is cached
// in that case.
bool st_socket::is_kwd_context()
{
    if (ull_cur_pid == 0) {
        ull_cur_pid = (unsigned long long)getpid();
        if (ModuleInfo.debug_level >= 3)
            debug->logMessage("st_socket::is_kwd_context", 0, (unsigned long long)job_id,
                              "State[%#x] Socket[%lld] Current process pid [%llu]", state.load(), (long long)sequence_number,
                              ull_cur_pid);
    }
    if (ull_kwd_pid == 0) {
        KWPlatformInfo info;
        std::string home;
        if (!info.getString("Base", "dBASEHOME", &home)) {
            debug->logMessage("st_socket::is_kwd_context", 0, (unsigned long long)job_id,
                              "Failed to extract the key dBASEHOME from KWPI_BASE section of registry");
            return false;
        }
        const std::string daemon = home + PathSeparator + "kwd";
        if (ModuleInfo.debug_level >= 3)
            debug->logMessage("st_socket::is_kwd_context", 0, (unsigned long long)job_id,
                              "Will look for processes of [%s]", daemon.c_str());
        ull_kwd_pid = find_process_by_executable(daemon);
        if (ull_kwd_pid != 0 && ModuleInfo.debug_level >= 3)
            debug->logMessage("st_socket::is_kwd_context", 0, (unsigned long long)job_id, "kwd pid [%llu]",
                              ull_kwd_pid);
    }
    return ull_kwd_pid != 0 && ull_cur_pid == ull_kwd_pid;
}

// Collects up to 100 frames. Frame 0 is this method itself, so the loop starts at 1.
// backtrace_symbols returns a single allocated block, so one free releases every string.
void st_socket::st_print_backtrace()
{
    void* frames[100];
    const int count = backtrace(frames, 100);
    char** symbols = backtrace_symbols(frames, count);
    if (symbols == nullptr)
        return;
    debug->logMessage("st_socket::st_print_backtrace", 0, (unsigned long long)job_id, "Stack Backtrace:");
    for (int i = 1; i < count; ++i)
        debug->logMessage("st_socket::st_print_backtrace", 0, (unsigned long long)job_id, "State[%#x] Socket[%lld] [%s]",
                          state.load(), (long long)sequence_number, symbols[i]);
    free(symbols);
}

// Gives the same frames as st_print_backtrace, one per line, with this method's own frame left
// out. trace stays empty when the symbol strings cannot be obtained.
void st_socket::st_get_backtrace(std::string& trace)
{
    trace.clear();
    void* frames[100];
    const int count = backtrace(frames, 100);
    char** symbols = backtrace_symbols(frames, count);
    if (symbols == nullptr)
        return;
    for (int i = 1; i < count; ++i) {
        trace += symbols[i];
        trace += "\n";
    }
    free(symbols);
}
