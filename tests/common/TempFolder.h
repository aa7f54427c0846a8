#pragma once
// A temporary folder of its own for one test, removed with everything in it afterwards, and a
// guard that restores the current folder.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace kwtest {

// Removes path and everything below it, giving the owner access to each folder first (tests take
// it away to provoke failures); links are removed, never followed. In-process, without a shell:
// a test program should start no process for its own housekeeping.
inline void RemoveTree(const std::string& path)
{
    if (path.empty())
        return;
    std::error_code ignored;
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, ignored);
    if (std::filesystem::is_directory(status)) {
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
        std::vector<std::string> children;
        for (std::filesystem::directory_iterator entry(path, ignored), end; !ignored && entry != end;
             entry.increment(ignored))
            children.push_back(entry->path().string());
        for (const std::string& child : children)
            RemoveTree(child);
    }
    std::filesystem::remove_all(path, ignored);
}

// Makes path and the folders above it as needed; whether a folder stands there afterwards.
inline bool MakeFolders(const std::string& path)
{
    std::error_code ignored;
    std::filesystem::create_directories(path, ignored);
    return std::filesystem::is_directory(path, ignored);
}

// Where temporary folders are made: $TMPDIR when set, else /tmp.
inline std::string TempRoot()
{
    const char* root = std::getenv("TMPDIR");
    return root != nullptr && *root != '\0' ? root : "/tmp";
}

class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = TempRoot() + "/kwtestXXXXXX";
        if (mkdtemp(&pattern[0]) != nullptr)
            m_path = pattern;
    }
    ~TempFolder() { RemoveTree(m_path); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return m_path; }
    // path() + "/" + name.
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Whether something (a dangling link too) stands at path.
inline bool PathExists(const std::string& path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

// Restores the current folder when it goes out of scope.
class CurrentFolderGuard {
public:
    CurrentFolderGuard()
    {
        char* folder = getcwd(nullptr, 0);
        if (folder != nullptr) {
            m_folder = folder;
            free(folder);
        }
    }
    ~CurrentFolderGuard()
    {
        if (!m_folder.empty())
            (void)!chdir(m_folder.c_str());
    }
    CurrentFolderGuard(const CurrentFolderGuard&) = delete;
    CurrentFolderGuard& operator=(const CurrentFolderGuard&) = delete;

private:
    std::string m_folder;
};

}  // namespace kwtest
