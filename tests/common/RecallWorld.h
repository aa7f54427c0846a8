#pragma once
// The machine a recall runs on, made in a folder of the caller's own: the focused instance's
// settings (this physical machine "client1" on 127.0.0.1 with its network password, a direct
// firewall, the staging folder and the "notesrecaller" switch), a certificate store in which the
// installation's authority issued this machine's pair (keys of the build, KW_TEST_KEY_DIR), the
// crypto library in the working folder (root/work, which becomes the current folder), the
// instance's temporary folder root/temp (where the named semaphores of the instance live), and the
// Notes server's side (its name, its program folder with notes.ini). The registry store must
// already point at the caller's root and the instance be focused. Shared by the recall's tests,
// the end-to-end test, the benchmark and the demo.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/KwNamedSemaphore.h"
#include "common/ChildWait.h"
#include "common/ForkSafety.h"
#include "config/KWPlatformInfo.h"
#include "crypto/KWPassword.h"
#include "certs/KwClntCertStore_C.h"
#include "certs/TlsFixture.h"
#include "notes_test.h"

namespace recallworld {

constexpr const char* kInstance = "Instance001";
constexpr const char* kMachine = "client1";
// The stub of the document every recall of the world recalls, and the source path it names.
constexpr const char* kStub = "a?b?c?123?e?f?g?h?i?j?k?l";
constexpr const char* kSource = "0:123:f:g:h:1:1:l";

inline bool SetString(const char* section, const char* name, const std::string& value)
{
    KWPlatformInfo info(0, 0);
    return info.setString(section, name, value.c_str(), 0);
}

inline bool SetNumber(const char* section, const char* name, unsigned long value)
{
    KWPlatformInfo info(0, 0);
    return info.setNumber(section, name, value);
}

// The installation's authority; made once per program.
inline const tlstest::Authority& Installation()
{
    static tlstest::Authority ca("Authority", "G", 5, 1);
    return ca;
}

// Writes the world; kwdPort is the port of this machine's communications service, kwclLibrary
// the built crypto library. An empty text on success, else what failed.
inline std::string MakeWorld(const std::string& root, unsigned kwdPort, const char* kwclLibrary)
{
    std::error_code error;
    const std::string work = root + "/work";
    std::filesystem::create_directories(work, error);
    // Never over a copy this process may have loaded already.
    std::filesystem::copy_file(kwclLibrary, work + "/libkwcl.so", std::filesystem::copy_options::skip_existing, error);
    if (error || chmod((work + "/libkwcl.so").c_str(), 0755) != 0 || chdir(work.c_str()) != 0)
        return "cannot place the crypto library in " + work;

    const std::string staging = root + "/staging";
    const std::string config = root + "/config";
    const std::string store = config + "/certificates/G/5";
    const std::string notes = root + "/notes";
    const std::string temp = root + "/temp";
    std::filesystem::create_directories(temp, error);
    std::filesystem::create_directories(staging, error);
    std::filesystem::create_directories(store, error);
    std::filesystem::create_directories(notes, error);
    if (error)
        return "cannot make the folders under " + root;

    KWPassword password;
    char stored[2049];
    unsigned int length = 2048;
    if (!password.encrypt("secret", stored, &length))
        return "cannot store the network password";
    const bool settings =
        SetString("Firewall", "nCLNT_FORCE_TUNNEL", "0") && SetString("Firewall", "nCLNT_AUTO_TUNNEL", "0") &&
        SetString("Session", "useLocalInterfaces", "1") && SetNumber("Base", "nPLATTYPE", 4) &&
        SetString("~", "sPhysicalNodeName", kMachine) &&
        SetString(("Machines\\" + std::string(kMachine)).c_str(), "sHOSTNAME", "127.0.0.1") &&
        SetNumber("Session", "nKWDPORT", kwdPort) && SetString("Session", "pCntInfo", std::string(stored, length)) &&
        SetString("LotusNotesDMAgent", "LNDM_RECALL_STUBCACHE", staging) && SetNumber("Base", "notesrecaller", 0) &&
        SetString("Base", "sConfigDir", config) && SetString("Base", "dORVANTATEMPDIR", temp);
    if (!settings)
        return "cannot write the instance's settings";

    tlstest::WriteFile(store + "/cacert.pem", Installation().Pem());
    tlstest::WriteFile(store + "/50_cert.pem", Installation().Issue(kMachine, 50, 2));
    tlstest::WriteFile(store + "/50_key.pem", tlstest::KeyPem(2));
    ccc_update_certs_timestamp(config.c_str());

    std::ofstream(notes + "/notes.ini") << "[Notes]\n";
    notes_test_set_environment("ServerName", "srv1/Org");
    notes_test_set_environment("Directory", notes.c_str());
    notes_test_set_environment("NotesProgram", notes.c_str());
    return std::string();
}

// A stubbed note of a new database of the Notes stand-in, whose universal id names the recall
// semaphore "17345168".
inline NOTEHANDLE MakeStubbedNote(DBHANDLE* database)
{
    *database = notes_test_create_database("R1");
    ORIGINATORID originator{};
    originator.File.Innards[0] = 0x11;
    originator.File.Innards[1] = 0x22;
    originator.Note.Innards[0] = 0x33;
    originator.Note.Innards[1] = 0x44;
    const NOTEHANDLE note = notes_test_create_note(*database, &originator);
    if (note != 0)
        notes_test_set_text_item(note, "StubData", kStub);
    return note;
}

// The recall semaphore of the world's document, held by another process: a forked child takes it
// and keeps it until the holder is destroyed (or this process ends). The child runs C++ code, so
// it is made only in a case run in a fresh process of its own while no other thread runs (not
// held, and a failure that says why, otherwise). The waits for its answer and its end keep the
// case's deadline.
class SemaphoreHolder {
public:
    SemaphoreHolder()
    {
        const std::string refused = kwtest::WhyNotForkNow();
        if (!refused.empty()) {
            ADD_FAILURE() << "the semaphore holder is not forked: " << refused;
            return;
        }
        // Close-on-exec: a peer program started later must not keep the holder's pipes open.
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return;
        if (pipe2(m_release, O_CLOEXEC) != 0) {
            close(ready[0]);
            close(ready[1]);
            m_release[0] = m_release[1] = -1;
            return;
        }
        m_child = fork();
        if (m_child == 0) {
            close(ready[0]);
            close(m_release[1]);
            char taken[2] = {'n', '\n'};
            try {
                KwNamedSemaphore semaphore("17345168", 1);
                taken[0] = semaphore.wait(0) ? 'y' : 'n';
                (void)!write(ready[1], taken, 2);
                // Until the holder goes: its end of the pipe closes then.
                char byte;
                (void)!read(m_release[0], &byte, 1);
            } catch (...) {
                (void)!write(ready[1], taken, 2);
            }
            _exit(0);
        }
        close(ready[1]);
        close(m_release[0]);
        std::string taken;
        if (m_child > 0 && !kwtest::ReadLineFromChildWithin(ready[0], &taken, m_child, "the semaphore holder"))
            m_child = -1;
        m_held = taken == "y\n";
        close(ready[0]);
    }
    ~SemaphoreHolder()
    {
        if (m_release[1] >= 0)
            close(m_release[1]);
        if (m_child > 0) {
            int status = 0;
            kwtest::ReapWithin(m_child, &status, "the semaphore holder");
        }
    }
    SemaphoreHolder(const SemaphoreHolder&) = delete;
    SemaphoreHolder& operator=(const SemaphoreHolder&) = delete;

    bool held() const { return m_held; }

private:
    pid_t m_child = -1;
    int m_release[2] = {-1, -1};
    bool m_held = false;
};

// The server key of the world: the server's short name, '$', notes.ini's normalized path.
inline std::string ServerKey(const std::string& root)
{
    std::string ini = root + "/notes/notes.ini";
    for (char& c : ini) {
        if (c == ':')
            c = '#';
        else if (c == '/')
            c = '_';
    }
    return "srv1$" + ini;
}

// The requests a RecallService peer reported into its report file: one map of its lines
// ("key=value") per request, each request starting at its "appType" line.
inline std::vector<std::map<std::string, std::string>> ReportedRequests(const std::string& report)
{
    std::vector<std::map<std::string, std::string>> requests;
    std::ifstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = line.substr(0, equals);
        if (key == "appType")
            requests.emplace_back();
        if (!requests.empty())
            requests.back()[key] = line.substr(equals + 1);
    }
    return requests;
}

// The stamp of every file of the registry store under root, by path: inode, modification time
// (nanoseconds) and size. A values file saved anew gets a new inode and time.
typedef std::map<std::string, std::tuple<ino_t, int64_t, off_t>> FileStamps;
inline FileStamps RegistryStamps(const std::string& root)
{
    FileStamps stamps;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root, error)) {
        struct stat info;
        if (entry.is_regular_file() && stat(entry.path().c_str(), &info) == 0)
            stamps[entry.path().string()] = std::make_tuple(
                info.st_ino, static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
                info.st_size);
    }
    return stamps;
}

// The descriptors this process has open, the listing's own left out.
inline size_t OpenDescriptors()
{
    size_t count = 0;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr)
        return 0;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(folder);
    return count - 1;
}

// A number of this process's status file (/proc/self/status): "Threads", "VmRSS" (KiB), ...;
// 0 when the line is missing.
inline long ProcessStatus(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string head = key + ":";
    while (std::getline(status, line)) {
        if (line.compare(0, head.size(), head) == 0)
            return atol(line.c_str() + head.size());
    }
    return 0;
}

}  // namespace recallworld
