#pragma once
#include <map>
#include <string>
#include <vector>

#include "foundation/C7zCompressionParams.h"
#include "foundation/CJyError.h"
#include "foundation/CJyLibrary.h"

// Settings of the add commands beyond the archive type, written directly by the owner.
struct C7zipOptions {
    // Adds " -r" to the add commands: named folders are taken with their whole tree.
    bool m_bRecursive = false;
    // Appended at the end of the add commands; SetVolumeSize writes into it.
    std::string m_strExtraSwitches;
    // Adds "-bso0 ": the handler writes nothing to standard output.
    bool m_bQuiet = false;
    // Adds "-spf ": members are stored with their full paths rather than their last names.
    bool m_bFullPaths = false;
};

// One archive member as the caller sees it: the handler's entry with the name in UTF-8.
struct C7zMetaData {
    std::string name;
    uint32_t sizeLow = 0;
    uint32_t sizeHigh = 0;
    uint32_t mode = 0;
    std::string type;
};

// Packs files into archives and extracts, deletes and lists members by building command lines
// for the archive handler library lib7z.so, loaded at run time from a folder the caller names.
// Every command runs the handler on the calling thread; one object serves one thread at a time.
// Names, archive names, folders and patterns that contain '"' are refused (Win32 87), since they
// would end their quoting early; the pass phrase never appears in an error text.
class C7zip {
public:
    enum CompressionFormat {
        Format_Default = 0,
        Format_Zip = 1,
        // The handler's own default type: no type switch at all.
        Format_7z = 2,
        Format_GZip = 3,
        Format_BZip2 = 4,
        Format_Xz = 5,
    };
    enum VolumeSize {
        Volume_Bytes = 0,
        Volume_Kilobytes = 1,
        Volume_Megabytes = 2,
        Volume_Gigabytes = 3,
    };

    // Not yet initialized. libraryFolder is kept as a pointer, so the caller's text must live
    // until Initialize; null means the loader's search path.
    C7zip(const char* libraryFolder, CompressionFormat format);
    // Unloads the handler.
    virtual ~C7zip();
    C7zip(const C7zip&) = delete;
    C7zip& operator=(const C7zip&) = delete;

    // Loads "<folder>/lib7z.so" (or "lib7z.so" along the search path) and resolves
    // "Handle7zCompression". Failure: the loader's error with this location pushed; the object
    // stays uninitialized and may try again.
    CJyError Initialize();
    // Every later add command splits the archive into volumes of size units ("-v<size><unit> ").
    void SetVolumeSize(int size, VolumeSize unit);
    // Every later command that carries the common switches excludes pattern: a wildcard, or with
    // listFile the name of a file of patterns; with recursive at every folder level.
    void AddExcludeList(std::string pattern, bool listFile, bool recursive);
    // The level switch (when the level is not 5) and "-ssw ".
    std::string GetCompressionSwitches();
    // The type, "-mmt ", "-spf ", pass phrase, "-bso0 " and exclusion switches.
    std::string GetCommonSwitches();

    // Command a with files named one by one; values go to the handler.
    CJyError AddFilesToArchive(const std::string& archive, std::vector<std::string>& files,
                               std::map<std::wstring, std::wstring>& values);
    // Command a with the names read by the handler from listFile.
    CJyError AddFilesToArchive(const std::string& archive, std::string& listFile,
                               std::map<std::wstring, std::wstring>& values);
    // Command a with name pairs, in key order: the handler of this build reads each key as a file
    // to add and its value as the name it takes in the archive.
    CJyError AddFilesToArchive(const std::string& archive, std::map<std::wstring, std::wstring>& files,
                               std::map<std::wstring, std::wstring>& values);
    // Command d: removes the named members.
    CJyError DeleteFilesFromArchive(const std::string& archive, std::vector<std::string>& files);
    // Command e: every member into outputFolder (the handler's current folder when empty).
    CJyError ExtractFilesFromArchive(const std::string& archive, std::string& outputFolder);
    // Command x: members with their stored paths below outputFolder.
    CJyError ExtractFilesWithFullPathsFromArchive(const std::string& archive, std::string& outputFolder);
    // Command l: appends one entry per member, in the handler's order (entries is not emptied).
    CJyError ListFilesInArchive(const std::string& archive, std::vector<C7zMetaData>& entries);
    // Hands command to the handler unchanged.
    CJyError RunCommandLine(std::string command);

private:
    // The common head of the three add commands: "a " and the switches, the quoted archive.
    CJyError AddCommandHead(const std::string& archive, std::string& command);
    CJyError ExtractCommand(char letter, const std::string& archive, const std::string& outputFolder);
    // Runs an add command with the extra switches (volume sizes) appended.
    CJyError RunAdd(std::string command, std::map<std::wstring, std::wstring>& values);
    // Runs command; listing and values as the record carries them.
    CJyError Run(const std::string& command, std::vector<C7zListEntry>* listing,
                 std::map<std::wstring, std::wstring>* values);
    // Win32 87 when the switches built from the settings could not be quoted.
    CJyError CheckSwitches();
    // The text with the pass phrase masked.
    std::string Masked(std::string text) const;

    CJyLibrary m_library;
    bool m_bInitialized;
    const char* m_pszLibraryFolder;
    Handle7zCompressionFn m_pfnHandle7zCompression;

public:
    // Public settings, written directly by the owner. Level 5 is the handler's default.
    int m_nCompressionLevel;
    bool m_bMultithreading;
    bool m_bSharedFiles;
    std::string m_strPassword;

private:
    CompressionFormat m_format;
    std::string m_strExcludeSwitches;
    // The first exclusion pattern that could not be quoted; it fails every command that would
    // carry it, rather than being dropped.
    std::string m_strBadExclusion;

public:
    // Owned; created by the constructor.
    C7zipOptions* m_pOptions;
};

// The type switch of format: "-tzip ", "-tgzip ", "-tbzip2 ", "-txz ", or "" for the handler's
// default type.
std::string GetFormatString(C7zip::CompressionFormat format);
