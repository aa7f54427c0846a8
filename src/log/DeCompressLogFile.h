#pragma once
// Reading a compressed debug log again: extraction of one "<log>.bz2" into a folder of its own
// under the installation's temporary directory, and the removal of that copy afterwards. Both run
// on the calling thread and log through the process-wide debug log.
#include <string>

#include "foundation/CJyError.h"
#include "foundation/KwExport.h"

class C7zip;

extern "C" {

// Extracts folder + "/" + compressedName with archiver (initialised, the caller's) into the
// temporary directory ("Base" "dORVANTATEMPDIR") + "/" + subFolder, or + "/<seconds since 1970>"
// when subFolder is null or empty; the folder is created (its parent must exist) and stays on
// failure. extractedPath receives the path of the plain copy: that folder + "/" + compressedName
// cut before its first ".bz2". Failures, each Win32 774: "Empty compressed file is passed.", "7zip
// decompressor is not passed.", "<name> is not in compressed format.", "Invalid file name [<name>]."
// (a compressed name holding '/' or nothing before ".bz2", a sub-folder holding '/' or being "."
// or ".."; nothing is created then), "Could not find the temporary directory to extract the file
// <source>.", "Uncompressed file [<path>] is not found."; a failed creation or extraction is
// passed up with this location pushed.
KW_EXPORT CJyError DeCompressLogFile(std::string& folder, std::string& compressedName, std::string& extractedPath,
                                     C7zip* archiver, const char* subFolder);

// Deletes the file extractedPath and then its folder when that is empty; failures are only logged.
// Always succeeds.
KW_EXPORT CJyError CleanUpTempData(std::string& extractedPath);

}  // extern "C"
