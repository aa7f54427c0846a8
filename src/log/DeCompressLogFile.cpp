/*
 * Makes a readable copy of one compressed log and removes it again. DeCompressLogFile checks the
 * names and picks a folder under the temporary directory, either the caller's sub-folder or the
 * current second since the Unix epoch. It creates that folder, has the caller's C7zip extract the
 * archive there, and confirms the expected plain file exists before handing its path back.
 * CleanUpTempData takes that path, deletes the file and then tries to remove its folder. Each body
 * runs inside KwGuardEntry, and each refusal made here reports code 774.
 */
#include "log/DeCompressLogFile.h"

#include <cstring>

#include "config/KWPI_Base.h"
#include "foundation/C7zip.h"
#include "foundation/CJyDirectory.h"
#include "foundation/CJyFile.h"
#include "foundation/CTimeStamp.h"
#include "foundation/FXErrorUtil.h"
#include "foundation/FXFile.h"
#include "foundation/FXString.h"
#include "foundation/KwEntryGuard.h"
#include "log/EvDebug.h"

namespace {

// Passed as the function name of each debug line that these two functions write.
const char kDecompressFunction[] =
    "CJyError DeCompressLogFile(std::string&, std::string&, std::string&, C7zip*, const char*)";
const char kCleanUpFunction[] = "CJyError CleanUpTempData(std::string&)";
const unsigned kGenericFailure = 774;
const char kCompressedMark[] = ".bz2";

// The names come from the caller and are joined into paths below the temporary directory: a name
// that could climb out of it, or name the directory itself, is refused.
bool IsPlainName(const std::string& name)
{
    // Examples: "app.log.bz2" passes, while "", ".", ".." and "../x.bz2" fail.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

CJyError DeCompressLogFile(std::string& folder, std::string& compressedName, std::string& extractedPath,
                           C7zip* archiver, const char* subFolder)
{
    return KwGuardEntry("DeCompressLogFile", KwEntryError{"DeCompressLogFile", true, kGenericFailure}, [&]() -> CJyError {
        if (compressedName.empty())
            return FXErrorUtil::ErrorWin32(FXLOC, kGenericFailure, "Empty compressed file is passed.");
        if (archiver == nullptr)
            return FXErrorUtil::ErrorWin32(FXLOC, kGenericFailure, "7zip decompressor is not passed.");
        // The first ".bz2" anywhere in the name ends the plain name: "app.log.bz2" gives
        // "app.log", "a.bz2.old" gives "a", and ".bz2" gives an empty name, which is refused just
        // below.
        const std::string::size_type mark = compressedName.find(kCompressedMark);
        if (mark == std::string::npos)
            return FXErrorUtil::ErrorWin32(FXLOC, kGenericFailure, "%s is not in compressed format.",
                                           compressedName.c_str());
        const std::string plainName = compressedName.substr(0, mark);
        if (!IsPlainName(compressedName) || !IsPlainName(plainName))
            return FXErrorUtil::ErrorWin32(FXLOC, kGenericFailure, "Invalid file name [%s].", compressedName.c_str());
        // A null or empty subFolder counts as absent; it selects the time-named folder and is not
        // validated.
        const bool named = subFolder != nullptr && *subFolder != '\0';
        if (named && !IsPlainName(subFolder))
            return FXErrorUtil::ErrorWin32(FXLOC, kGenericFailure, "Invalid file name [%s].", subFolder);

        // folder is joined as given; only the names appended below the temporary directory are
        // checked.
        const std::string source = folder + "/" + compressedName;
        EvDebug log;
        KWPI_Base base;
        const char* temp = base.getOrvantaTempDirectory();
        if (temp == nullptr || *temp == '\0') {
            log.DebugLvl(kDecompressFunction, 0, "Temporary directory is not found");
            return FXErrorUtil::ErrorWin32(FXLOC, kGenericFailure,
                                           "Could not find the temporary directory to extract the file %s.",
                                           source.c_str());
        }
        std::string extractionFolder = temp;
        if (named) {
            extractionFolder += "/";
            extractionFolder += subFolder;
        } else {
            // Ticks since the Unix epoch are cut to whole seconds, so two unnamed extractions in
            // the same second share one folder, and CleanUpTempData leaves that folder while the
            // other copy is still in it.
            const long long seconds =
                (CTimeStamp::Now().Value() - CTimeStamp::UNIX_EPOCH) / CTimeStamp::TICKS_PER_SECOND;
            extractionFolder += FXString::Format("%c%lld", '/', seconds);
        }
        // The folder has to exist before extraction; nothing here removes it if the extraction or
        // the check below fails.
        CJyError err = CJyDirectory::Create(extractionFolder.c_str(), false);
        if (err.IsError())
            return err.Push(FXLOC);
        err = archiver->ExtractFilesFromArchive(source, extractionFolder);
        if (err.IsError())
            return err.Push(FXLOC);

        // A successful extraction is not taken as proof: the plain file must be found at the
        // expected path. A failed stat is logged with its own error but returned as the generic
        // 774.
        const std::string path = extractionFolder + "/" + plainName;
        SJyFileStat status;
        err = CJyFile::Stat(path.c_str(), status);
        if (err.IsError()) {
            log.DebugLvl(kDecompressFunction, 0, "Could not locate the file [%s]. Probably uncompressing is failed, error=%s",
                         path.c_str(), err.AsString().c_str());
            return FXErrorUtil::ErrorWin32(FXLOC, kGenericFailure, "Uncompressed file [%s] is not found.", path.c_str());
        }
        // extractedPath is written only on success, so on any failure it keeps the caller's value.
        extractedPath = path;
        return CJyError::Success();
    });
}

CJyError CleanUpTempData(std::string& extractedPath)
{
    return KwGuardEntry("CleanUpTempData", KwEntryError{"CleanUpTempData", true, kGenericFailure}, [&]() -> CJyError {
        EvDebug log;
        // A failed delete is only logged; the folder step still runs, and a folder that still
        // holds the file is not removed.
        CJyError err = FXFile::RemoveFile(extractedPath);
        if (err.IsError())
            log.DebugLvl(kCleanUpFunction, 0, "Failed to delete file [%s], error=%s", extractedPath.c_str(),
                         err.AsString().c_str());
        const std::string::size_type slash = extractedPath.rfind('/');
        // A path without '/' has no folder part to remove.
        if (slash == std::string::npos)
            return CJyError::Success();
        const std::string folder = extractedPath.substr(0, slash);
        // Only an empty folder goes: a folder the caller shares with other copies stays.
        err = CJyDirectory::Remove(folder.c_str(), false, false);
        if (err.IsError())
            log.DebugLvl(kCleanUpFunction, 0, "Could not delete temporary directory [%s], error=%s", folder.c_str(),
                         err.AsString().c_str());
        // Both removal failures end here as success, so the caller cannot tell whether anything
        // remained.
        return CJyError::Success();
    });
}
