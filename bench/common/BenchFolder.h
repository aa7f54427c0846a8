#pragma once
// A working folder of a benchmark program's own under $TMPDIR (else /tmp): its registry root, and
// a copy of the crypto library, which the session's ciphers load from the working directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace bench {

// Makes "<tmp>/<name>.XXXXXX", points KWREG at its "reg" folder, copies kwclLibrary into it and
// makes it the working directory; empty when that cannot be done.
inline std::string PrepareFolder(const std::string& name, const char* kwclLibrary)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name + ".XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr)
        return std::string();
    const std::string root = pattern;
    std::filesystem::create_directories(root + "/reg");
    setenv("KWREG", (root + "/reg").c_str(), 1);
    std::error_code ignored;
    std::filesystem::copy_file(kwclLibrary, root + "/libkwcl.so", ignored);
    chmod((root + "/libkwcl.so").c_str(), 0755);
    if (chdir(root.c_str()) != 0)
        return std::string();
    return root;
}

}  // namespace bench
