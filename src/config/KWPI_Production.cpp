/*
 * Keeps per-name production mounts below one production data folder. Each mount has a record of
 * two values in the ProductionData section: its library (<name>_DLL) and its cleanup entry point
 * (<name>_API). The folder is worked out again on every call, from the Gleaner setting or the
 * product directory. Registration creates the folder first and then writes the record, undoing
 * both on any failure. Cleanup walks the recorded values, runs each entry point, then removes that
 * mount's folder and record. Every path that creates or removes by name runs validMountName first.
 */
#include "config/KWPI_Production.h"

#include <map>

#include "foundation/CJyLibrary.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/FXFile.h"
#include "foundation/FXFileFind.h"
#include "foundation/FXFolder.h"
#include "foundation/FXPath.h"

namespace {

const char kSection[] = "ProductionData";
const char kDllSuffix[] = "_DLL";
const char kApiSuffix[] = "_API";
// Remove a folder with everything in it.
const DWORD kRemoveWithContents = 0x71;

typedef bool (*CleanupAPI)();

std::string MountFolder(const std::string& folder, const std::string& name)
{
    std::string path = folder;
    // FXPath::Append joins name onto a copy of folder.
    FXPath::Append(path, name);
    return path;
}

}  // namespace

KWPI_Production::KWPI_Production() : KWPI_PlatformBase(KWPI_PLATFORM_UNKNOWN), debugLog() {}

KWPI_Production::KWPI_Production(EvDebug* debug)
    : KWPI_PlatformBase(KWPI_PLATFORM_UNKNOWN, debug), debugLog(debug != nullptr ? EvDebug(*debug) : EvDebug())
{
}

KWPI_Production::~KWPI_Production() {}

bool KWPI_Production::validMountName(const char* function, const std::string& name)
{
    bool valid = !name.empty();
    // Walks the '/'-separated components. The loop runs while start <= size, so a trailing '/'
    // yields a final empty component, which is accepted. Example: "a/../b" yields a, .., b and
    // fails at the second.
    for (size_t start = 0; valid && start <= name.size();) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        const std::string component = name.substr(start, end - start);
        valid = component != "." && component != "..";
        start = end + 1;
    }
    if (!valid)
        debugLog.Error(function, "Invalid production mount name [%s]", name.c_str());
    return valid;
}

std::string KWPI_Production::GetProductionDataFolder()
{
    std::string folder;
    // The configured folder is used only when the read succeeds and the text is not empty;
    // otherwise the product directory is used.
    if (pInfo->getString("Gleaner", "sPRODUCTIONDATADIR", &folder) && !folder.empty())
        return folder;
    const char* home = getOrvantaDirectory();
    if (home == nullptr || *home == '\0') {
        debugLog.Error(__PRETTY_FUNCTION__, "Failed to get Orvanta directory.");
        return std::string();
    }
    return MountFolder(home, "ProductionData");
}

std::string KWPI_Production::RegisterProductionDataMount(const std::string& name, const std::string& library,
                                                         const std::string& entryPoint)
{
    // The function name is captured once and used in every log line of this call.
    static const char* const function = __PRETTY_FUNCTION__;
    if (!validMountName(function, name))
        return std::string();
    const std::string folder = GetProductionDataFolder();
    if (folder.empty()) {
        debugLog.Error(function, "Failed to get Orvanta directory");
        return std::string();
    }
    const std::string path = MountFolder(folder, name);
    // CreateFoldersIteratively also creates missing parent folders of the mount path.
    if (FXFile::CreateFoldersIteratively(path, nullptr).IsError()) {
        debugLog.Error(function, "Failed to get create folder path [%s]", path.c_str());
        return std::string();
    }
    const std::string dllValue = name + kDllSuffix;
    const std::string apiValue = name + kApiSuffix;
    // The DLL value is written before the API value; if either write fails, both values are
    // deleted below.
    if (!pInfo->setString(kSection, dllValue.c_str(), library.c_str(), static_cast<int>(library.size()))) {
        debugLog.Error(function, "Failed to set registry key %s", dllValue.c_str());
    } else if (!pInfo->setString(kSection, apiValue.c_str(), entryPoint.c_str(),
                                 static_cast<int>(entryPoint.size()))) {
        debugLog.Error(function, "Failed to set registry key %s", apiValue.c_str());
    } else {
        return path;
    }
    // Both fields are deleted whichever write failed, even when the second one was never written.
    pInfo->deleteField(kSection, dllValue.c_str());
    pInfo->deleteField(kSection, apiValue.c_str());
    FXFile::RemoveFolder(path, kRemoveWithContents);
    return std::string();
}

std::string KWPI_Production::IsProductionMountRegistered(const std::string& name)
{
    std::string library;
    std::string entryPoint;
    // Both values must read as non-empty; whether the folder exists on disk is not checked.
    if (!pInfo->getString(kSection, (name + kDllSuffix).c_str(), &library) || library.empty())
        return std::string();
    if (!pInfo->getString(kSection, (name + kApiSuffix).c_str(), &entryPoint) || entryPoint.empty())
        return std::string();
    const std::string folder = GetProductionDataFolder();
    return folder.empty() ? std::string() : MountFolder(folder, name);
}

CJyError KWPI_Production::CleanupProductionMounts()
{
    static const char* const function = __PRETTY_FUNCTION__;
    // The entry point being called; one for the process (see the header).
    static CleanupAPI cleanupAPIFunc = nullptr;

    const std::string folder = GetProductionDataFolder();
    if (folder.empty()) {
        debugLog.Error(function, "Production Data Folder Path is empty");
        return FXErrorUtil::ErrorInt(FXLOC, 1, "Production Data Folder Path is empty");
    }
    std::map<std::string, std::string> values;
    // The section name is passed with a leading '~'; values maps each value name to its data.
    pInfo->getRegValues((std::string("~") + kSection).c_str(), &values);
    if (values.empty()) {
        debugLog.Debug(function, "No production keys found for cleanup.");
        return CJyError::Success();
    }

    CJyError result = CJyError::Success();
    for (const auto& value : values) {
        // Only value names containing _DLL start a mount, and the name is the text before the
        // first _DLL. "Cache_DLL" gives "Cache", and "Cache_API" is skipped here.
        const size_t at = value.first.find(kDllSuffix);
        if (at == std::string::npos)
            continue;
        const std::string name = value.first.substr(0, at);
        const std::string& libraryPath = value.second;
        if (!validMountName(function, name)) {
            // Kept for someone to look at: removing what such a name points at is not ours.
            result = FXErrorUtil::ErrorInt(FXLOC, 1, "Invalid production mount name [%s]", name.c_str());
            continue;
        }
        const auto api = values.find(name + kApiSuffix);
        // A missing _API value leaves entryName empty, and GetAddress decides what that means.
        const std::string entryName = api != values.end() ? api->second : std::string();

        CJyLibrary library(true);
        CJyError error = library.Load(libraryPath.c_str(), false);
        if (error.IsError()) {
            debugLog.Error(function, "Failed to load %s library for production folder %s, %s", libraryPath.c_str(),
                           name.c_str(), error.AsString().c_str());
            result = error;
            continue;
        }
        void* address = nullptr;
        error = library.GetAddress(entryName.c_str(), address);
        if (error.IsError()) {
            debugLog.Error(function, "Failed to get cleanup API address for [%s] for production folder %s, %s",
                           entryName.c_str(), name.c_str(), error.AsString().c_str());
            result = error;
            library.Free();
            continue;
        }
        // The address is stored in the process-wide static before the call.
        cleanupAPIFunc = reinterpret_cast<CleanupAPI>(address);
        if (!cleanupAPIFunc()) {
            debugLog.Error(function, "Cleanup API %s failed to cleanup its production folder %s", entryName.c_str(),
                           name.c_str());
            result = FXErrorUtil::ErrorInt(FXLOC, 1, "Cleanup API %s failed to cleanup its production folder %s",
                                           entryName.c_str(), name.c_str());
            library.Free();
            continue;
        }
        // The library is freed after its entry point returns and before its folder is removed.
        library.Free();
        const std::string path = MountFolder(folder, name);
        if (FXFolder::DoesFolderExist(path)) {
            // Removed with flag 0 rather than kRemoveWithContents; a failure keeps the record so a
            // later pass tries again.
            error = FXFile::RemoveFolder(path, 0);
            if (error.IsError()) {
                debugLog.Error(function, "Failed to delete production folder %s, %s", path.c_str(),
                               error.AsString().c_str());
                result = error;
                continue;
            }
        }
        // The record is deleted only after the entry point succeeded and the folder is gone, so
        // any earlier failure leaves it for the next pass.
        pInfo->deleteField(kSection, (name + kDllSuffix).c_str());
        pInfo->deleteField(kSection, (name + kApiSuffix).c_str());
    }
    // Any failed mount keeps the production data folder in place.
    if (result.IsError())
        return result;
    if (FXFolder::DoesFolderExist(folder)) {
        CJyError error = FXFile::RemoveFolder(folder, 0);
        if (error.IsError()) {
            debugLog.Error(function, "Failed to delete production data folder %s, %s", folder.c_str(),
                           error.AsString().c_str());
            return error;
        }
    }
    return CJyError::Success();
}
