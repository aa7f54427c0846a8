/*
 * Gives a test its own folder made by mkdtemp under /tmp and removes it, with everything in it,
 * when the object is destroyed. Copying is deleted, so only one owner removes it. operator/ joins
 * a name onto the folder, and the two helpers read or write a whole file in binary mode.
 */
#pragma once
// A temporary folder of its own for one test, removed with everything in it at the end.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/kwtest.XXXXXX";
        // If mkdtemp fails, the path stays empty.
        if (mkdtemp(pattern) != nullptr)
            m_path = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteWholeFile(const std::string& path, const std::string& text)
{
    // Parent folders are created first, so a nested name can be written in one call.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}
