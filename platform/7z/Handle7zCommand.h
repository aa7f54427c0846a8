#pragma once
// The handler's reading of a command line: the command letter, its switches and its names.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace h7z {

// Result codes of the handler.
const int kOk = 0;
const int kBadCommandLine = 1;
const int kArchiveError = 2;
const int kWrongPassPhrase = 3;

enum class ArchiveType { Default, Zip, GZip, BZip2, Xz, SevenZip };

struct Exclusion {
    std::string pattern;
    // A file of patterns, one a line, rather than a pattern.
    bool listFile = false;
    // Matches a member's last name at every folder level, not only its whole stored name.
    bool recursive = false;
};

struct Command {
    char letter = 0;
    ArchiveType type = ArchiveType::Default;
    bool typeGiven = false;
    int level = -1;
    bool multithreading = false;
    bool sharedFiles = false;
    bool fullPaths = false;
    bool quiet = false;
    bool assumeYes = false;
    bool recursive = false;
    bool hasPassPhrase = false;
    std::string passPhrase;
    std::string outputFolder;
    std::vector<Exclusion> exclusions;
    // Volume sizes in bytes; the last one serves every further volume.
    std::vector<uint64_t> volumeSizes;
    std::string archive;
    // Names given one by one (files to add, members to delete).
    std::vector<std::string> names;
    std::vector<std::string> listFiles;
    // File on disk and the name it takes in the archive.
    std::vector<std::pair<std::string, std::string>> pairs;
};

// Reads line (UTF-8) into command. False with why in error; error never holds the pass phrase.
bool ParseCommandLine(const std::string& line, Command& command, std::string& error);

// UTF-32 and UTF-8; invalid code points become U+FFFD.
std::string ToUtf8(const std::wstring& text);
std::wstring ToWide(const std::string& text);

}  // namespace h7z
