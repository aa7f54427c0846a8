#pragma once
// A temporary folder of its own for one test, removed with everything in it afterwards, and a
// guard that restores the current folder.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace kwtest {

class TempFolder {
public:
    TempFolder()
    {
        char pattern[] = "/tmp/kwtestXXXXXX";
        if (mkdtemp(pattern) != nullptr)
            m_path = pattern;
    }
    ~TempFolder()
    {
        if (!m_path.empty())
            (void)!system(("chmod -R u+rwx '" + m_path + "' 2>/dev/null; rm -rf '" + m_path + "'").c_str());
    }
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
