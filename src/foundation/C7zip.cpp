/*
 * Turns a C7zip object's settings into command lines for the archive handler library and runs them
 * through the library's one exported entry point. Initialize must succeed before any command runs.
 * The add, delete, extract and list commands first refuse any input containing '"'; they then
 * build their text from the switches and the quoted names and pass it to Run, which fills a
 * CompressionParams record and calls the handler. Exclusion patterns and the pass phrase are
 * shared by every later command. A bad pattern is therefore remembered, and both it and a bad pass
 * phrase are refused at each command that would carry them. Handler error texts have the pass
 * phrase masked before they are returned.
 */
#include "foundation/C7zip.h"

#include "foundation/FXErrorUtil.h"
#include "foundation/FXString.h"

namespace {

const char kHandlerFile[] = "lib7z.so";
const char kHandlerEntry[] = "Handle7zCompression";
// The handler's own level; GetCompressionSwitches leaves out "-mx" when the level equals it.
const int kDefaultLevel = 5;
// Win32 code returned for a command on an uninitialized object or with an empty file list or list
// file name.
const unsigned kNotReady = 774;
// Win32 code returned when a text cannot be quoted.
const unsigned kBadArgument = 87;

std::string Quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

// A text containing '"' cannot be wrapped by Quoted without ending the quoting early.
bool Unquotable(const std::string& text)
{
    return text.find('"') != std::string::npos;
}

// A name that would end its own quoting early would turn the rest of it into switches.
CJyError CheckQuotable(const FXCodeLocation& location, const char* what, const std::string& text)
{
    // An empty text has no '"' and passes, which CheckSwitches relies on when no bad pattern was
    // recorded.
    if (!Unquotable(text))
        return CJyError::Success();
    return FXErrorUtil::ErrorWin32(location, kBadArgument, "%s contains '\"': %s", what, text.c_str());
}

CJyError CheckQuotable(const FXCodeLocation& location, const char* what, const std::wstring& text)
{
    return CheckQuotable(location, what, FXString::ToString(text));
}

// Stops at the first refused name, so the error names only that one.
CJyError CheckQuotable(const FXCodeLocation& location, const std::vector<std::string>& files)
{
    for (const std::string& file : files) {
        CJyError error = CheckQuotable(location, "File name", file);
        if (error.IsError())
            return error;
    }
    return CJyError::Success();
}

}  // namespace

std::string GetFormatString(C7zip::CompressionFormat format)
{
    switch (format) {
    case C7zip::Format_Zip:
        return "-tzip ";
    case C7zip::Format_GZip:
        return "-tgzip ";
    case C7zip::Format_BZip2:
        return "-tbzip2 ";
    case C7zip::Format_Xz:
        return "-txz ";
    default:
        // Format_Default, Format_7z and any unknown value give no type switch, leaving the
        // handler's default type.
        return "";
    }
}

C7zip::C7zip(const char* libraryFolder, CompressionFormat format)
    : m_library(true),
      m_bInitialized(false),
      m_pszLibraryFolder(libraryFolder),
      m_pfnHandle7zCompression(nullptr),
      m_nCompressionLevel(kDefaultLevel),
      m_bMultithreading(false),
      m_bSharedFiles(false),
      m_format(format),
      m_pOptions(new C7zipOptions)
{
}

C7zip::~C7zip()
{
    delete m_pOptions;
}

CJyError C7zip::Initialize()
{
    std::string path = kHandlerFile;
    // With no folder the bare file name is loaded, so the loader's search path decides where it
    // comes from.
    if (m_pszLibraryFolder != nullptr)
        path = std::string(m_pszLibraryFolder) + "/" + kHandlerFile;
    CJyError error = m_library.Load(path.c_str());
    if (error.IsError())
        return error.Push(FXLOC);
    void* address = nullptr;
    error = m_library.GetAddress(kHandlerEntry, address);
    if (error.IsError())
        return error.Push(FXLOC);
    m_pfnHandle7zCompression = reinterpret_cast<Handle7zCompressionFn>(address);
    // Set only after both the load and the lookup succeed, so a failed Initialize leaves every
    // command refused with kNotReady.
    m_bInitialized = true;
    return CJyError::Success();
}

void C7zip::SetVolumeSize(int size, VolumeSize unit)
{
    static const char kUnits[] = {'b', 'k', 'm', 'g'};
    // A unit outside the enum falls back to bytes; for example, size 100 with Volume_Megabytes
    // appends "-v100m ".
    const char letter = unit >= Volume_Bytes && unit <= Volume_Gigabytes ? kUnits[unit] : 'b';
    m_pOptions->m_strExtraSwitches += FXString::Format("-v%d%c ", size, letter);
}

void C7zip::AddExcludeList(std::string pattern, bool listFile, bool recursive)
{
    // A pattern that cannot be quoted is not dropped silently: the first one is kept and
    // CheckSwitches fails each later command that carries the common switches.
    if (Unquotable(pattern)) {
        if (m_strBadExclusion.empty())
            m_strBadExclusion = pattern;
        return;
    }
    // For example, pattern "*.tmp" with recursive and without listFile gives -xr!"*.tmp" followed
    // by a blank.
    std::string exclusion = "-x";
    if (recursive)
        exclusion += "r";
    exclusion += listFile ? "@" : "!";
    exclusion += Quoted(pattern) + " ";
    m_strExcludeSwitches += exclusion;
}

std::string C7zip::GetCompressionSwitches()
{
    std::string switches;
    if (m_nCompressionLevel != kDefaultLevel)
        switches += FXString::Format("-mx%d ", m_nCompressionLevel);
    if (m_bSharedFiles)
        switches += "-ssw ";
    return switches;
}

std::string C7zip::GetCommonSwitches()
{
    std::string switches;
    // Multithreading is never switched on for gzip, whatever m_bMultithreading says.
    if (m_format != Format_7z) {
        switches += GetFormatString(m_format) + " ";
        if (m_bMultithreading && m_format != Format_GZip)
            switches += "-mmt ";
    } else if (m_bMultithreading) {
        switches += "-mmt ";
    }
    if (m_pOptions->m_bFullPaths)
        switches += "-spf ";
    if (!m_strPassword.empty())
        switches += "-p" + Quoted(m_strPassword) + " ";
    if (m_pOptions->m_bQuiet)
        switches += "-bso0 ";
    switches += m_strExcludeSwitches;
    return switches;
}

CJyError C7zip::CheckSwitches()
{
    // The message leaves the pass phrase out, so it cannot leak through the error.
    if (Unquotable(m_strPassword))
        return FXErrorUtil::ErrorWin32(FXLOC, kBadArgument, "Pass phrase contains '\"'");
    return CheckQuotable(FXLOC, "Exclusion pattern", m_strBadExclusion);
}

CJyError C7zip::AddCommandHead(const std::string& archive, std::string& command)
{
    CJyError error = CheckSwitches();
    if (error.IsError())
        return error.Push(FXLOC);
    error = CheckQuotable(FXLOC, "Archive name", archive);
    if (error.IsError())
        return error;
    // With Format_7z, level 9 and no other settings this gives: a -mx9 "out.7z".
    command = "a " + GetCommonSwitches() + GetCompressionSwitches() + Quoted(archive);
    return CJyError::Success();
}

CJyError C7zip::AddFilesToArchive(const std::string& archive, std::vector<std::string>& files,
                                  std::map<std::wstring, std::wstring>& values)
{
    if (!m_bInitialized)
        return FXErrorUtil::ErrorWin32(FXLOC, kNotReady, "7zip is not initialized to add files to archive");
    if (files.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, kNotReady, "File paths list is empty");
    // Every name is checked before the command is built, so a refused name means nothing reaches
    // the handler.
    CJyError error = CheckQuotable(FXLOC, files);
    if (error.IsError())
        return error;
    std::string command;
    error = AddCommandHead(archive, command);
    if (error.IsError())
        return error.Push(FXLOC);
    // The recursion switch comes after the archive name and before the file names.
    if (m_pOptions->m_bRecursive)
        command += " -r";
    for (const std::string& file : files)
        command += " " + Quoted(file);
    error = RunAdd(command, values);
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError::Success();
}

CJyError C7zip::AddFilesToArchive(const std::string& archive, std::string& listFile,
                                  std::map<std::wstring, std::wstring>& values)
{
    if (!m_bInitialized)
        return FXErrorUtil::ErrorWin32(FXLOC, kNotReady, "7zip is not initialized to add files to archive");
    if (listFile.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, kNotReady, "List file path is empty");
    CJyError error = CheckQuotable(FXLOC, "List file name", listFile);
    if (error.IsError())
        return error;
    std::string command;
    error = AddCommandHead(archive, command);
    if (error.IsError())
        return error.Push(FXLOC);
    command += " @" + Quoted(listFile);
    error = RunAdd(command, values);
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError::Success();
}

CJyError C7zip::AddFilesToArchive(const std::string& archive, std::map<std::wstring, std::wstring>& files,
                                  std::map<std::wstring, std::wstring>& values)
{
    if (!m_bInitialized)
        return FXErrorUtil::ErrorWin32(FXLOC, kNotReady, "7zip is not initialized to add files to archive");
    if (files.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, kNotReady, "File paths list is empty");
    // Both the file and its name in the archive are checked, since both end up quoted.
    for (const auto& pair : files) {
        CJyError error = CheckQuotable(FXLOC, "File name", pair.first);
        if (!error.IsError())
            error = CheckQuotable(FXLOC, "File name", pair.second);
        if (error.IsError())
            return error;
    }
    std::string command;
    CJyError error = AddCommandHead(archive, command);
    if (error.IsError())
        return error.Push(FXLOC);
    if (m_pOptions->m_bRecursive)
        command += " -r";
    for (const auto& pair : files)
        command += " @@" + Quoted(FXString::ToString(pair.first)) + ":" + Quoted(FXString::ToString(pair.second));
    error = RunAdd(command, values);
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError::Success();
}

CJyError C7zip::DeleteFilesFromArchive(const std::string& archive, std::vector<std::string>& files)
{
    if (!m_bInitialized)
        return FXErrorUtil::ErrorWin32(FXLOC, kNotReady, "7zip is not initialized to delete files from archive");
    if (files.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, kNotReady, "File list is empty");
    // Delete carries neither common nor compression switches, so CheckSwitches is not needed here.
    CJyError error = CheckQuotable(FXLOC, "Archive name", archive);
    if (!error.IsError())
        error = CheckQuotable(FXLOC, files);
    if (error.IsError())
        return error;
    // Quoted like every other command, so that a name with a blank or a leading '-' stays a name.
    std::string command = "d " + Quoted(archive);
    for (const std::string& file : files)
        command += " " + Quoted(file);
    error = Run(command, nullptr, nullptr);
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError::Success();
}

CJyError C7zip::ExtractCommand(char letter, const std::string& archive, const std::string& outputFolder)
{
    if (!m_bInitialized)
        return FXErrorUtil::ErrorWin32(FXLOC, kNotReady, "7zip is not initialized to extract file(s) from archive");
    CJyError error = CheckSwitches();
    if (!error.IsError())
        error = CheckQuotable(FXLOC, "Archive name", archive);
    if (!error.IsError())
        error = CheckQuotable(FXLOC, "Output folder", outputFolder);
    if (error.IsError())
        return error.Push(FXLOC);
    // With Format_7z, no settings, letter 'x', archive "a.7z" and folder "out" the command becomes
    // x -y "a.7z" -o"out".
    std::string command = std::string(1, letter) + " " + GetCommonSwitches() + "-y " + Quoted(archive);
    if (!outputFolder.empty())
        command += " -o" + Quoted(outputFolder);
    error = Run(command, nullptr, nullptr);
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError::Success();
}

CJyError C7zip::ExtractFilesFromArchive(const std::string& archive, std::string& outputFolder)
{
    CJyError error = ExtractCommand('e', archive, outputFolder);
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError::Success();
}

CJyError C7zip::ExtractFilesWithFullPathsFromArchive(const std::string& archive, std::string& outputFolder)
{
    CJyError error = ExtractCommand('x', archive, outputFolder);
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError::Success();
}

CJyError C7zip::ListFilesInArchive(const std::string& archive, std::vector<C7zMetaData>& entries)
{
    if (!m_bInitialized)
        return FXErrorUtil::ErrorWin32(FXLOC, kNotReady, "7zip is not initialized to list files in archive");
    CJyError error = CheckSwitches();
    if (!error.IsError())
        error = CheckQuotable(FXLOC, "Archive name", archive);
    if (error.IsError())
        return error.Push(FXLOC);
    // The handler appends into this local vector; entries is only appended to after the handler
    // succeeds.
    std::vector<C7zListEntry> listing;
    error = Run("l " + GetCommonSwitches() + Quoted(archive), &listing, nullptr);
    if (error.IsError())
        return error.Push(FXLOC);
    for (const C7zListEntry& entry : listing) {
        C7zMetaData data;
        data.name = FXString::ToString(entry.name);
        data.sizeLow = entry.sizeLow;
        data.sizeHigh = entry.sizeHigh;
        data.mode = entry.mode;
        data.type = entry.type;
        entries.push_back(data);
    }
    return CJyError::Success();
}

CJyError C7zip::RunCommandLine(std::string command)
{
    if (!m_bInitialized)
        return FXErrorUtil::ErrorWin32(FXLOC, kNotReady, "7zip is not initialized to run a command line");
    // No quoting or initialization-independent checks: the caller's text goes to the handler as it
    // is.
    CJyError error = Run(command, nullptr, nullptr);
    if (error.IsError())
        return error.Push(FXLOC);
    return CJyError::Success();
}

std::string C7zip::Masked(std::string text) const
{
    if (m_strPassword.empty())
        return text;
    // The search resumes just past the inserted "***", so a pass phrase found inside the mask
    // cannot match again; for example, with "ab", the text "xabyab" becomes "x***y***".
    for (size_t at = text.find(m_strPassword); at != std::string::npos;
         at = text.find(m_strPassword, at + 3))
        text.replace(at, m_strPassword.size(), "***");
    return text;
}

CJyError C7zip::RunAdd(std::string command, std::map<std::wstring, std::wstring>& values)
{
    // Volume switches are added only here, so extract, list and delete never split output.
    if (!m_pOptions->m_strExtraSwitches.empty())
        command += " " + m_pOptions->m_strExtraSwitches;
    return Run(command, nullptr, &values);
}

CJyError C7zip::Run(const std::string& command, std::vector<C7zListEntry>* listing,
                    std::map<std::wstring, std::wstring>* values)
{
    CompressionParams params;
    params.commandLine = FXString::ToWstring(command);
    params.listing = listing;
    params.namedValues = values;
    // Calling this before a successful Initialize would call through a null pointer; the public
    // commands guard against that with m_bInitialized.
    const int result = m_pfnHandle7zCompression(&params);
    if (result == 0)
        return CJyError::Success();
    // The handler may echo what it was given; the pass phrase must not travel on in the error.
    const std::string text =
        Masked(!params.errorText.empty() ? params.errorText : FXString::ToString(params.wideErrorText));
    return FXErrorUtil::ErrorInt(FXLOC, result, "%s", text.c_str());
}
