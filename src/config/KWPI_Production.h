#pragma once
// The production data folder of the instance and the production mounts registered below it.
//
// A component that makes a production data mount registers it under a name: the mount gets a
// folder of its own below the production data folder, and the section "ProductionData" records
// a shared library (value <name>_DLL) and the name of a cleanup entry point in it (<name>_API).
// A cleanup pass calls each registered entry point (no arguments, returns bool), removes the
// emptied mount folder and the registration, and at last the production data folder itself.
//
// A mount name must be a relative path inside the production data folder: an empty name or one
// with a "." or ".." component ('/'-separated) is refused, since the undo of a registration and
// the cleanup remove what the name points at. Error lines go to the object's debug log. Nothing
// throws. Cleanup passes must not run in two threads of one process at once (the entry point
// being called is one process-wide variable).
#include <string>

#include "config/KWPI_PlatformBase.h"
#include "foundation/CJyError.h"
#include "log/EvDebug.h"

class KWPI_Production : public KWPI_PlatformBase {
public:
    // The debug log writes to the process-wide log.
    KWPI_Production();
    // The debug log shares debug's file instance (the process-wide log for NULL); the accessor
    // keeps debug too.
    explicit KWPI_Production(EvDebug* debug);
    ~KWPI_Production();

    // "sPRODUCTIONDATADIR" of "Gleaner" when set and not empty, else the product home directory
    // followed by "ProductionData"; "" (with an error line) when neither is known. Not created.
    std::string GetProductionDataFolder();
    // Creates the mount folder (keeping what it holds) and records library and entryPoint: the
    // mount folder's path, or "" on failure, after which nothing of the registration is left (a
    // folder created or found is removed with its contents).
    std::string RegisterProductionDataMount(const std::string& name, const std::string& library,
                                            const std::string& entryPoint);
    // The mount folder's path when both values of name are recorded and not empty; else "".
    std::string IsProductionMountRegistered(const std::string& name);
    // Cleans every registration up; success, or the error of the last step that failed (the
    // others are still cleaned). The production data folder is removed only when every
    // registration was cleaned and it is empty.
    CJyError CleanupProductionMounts();

    EvDebug debugLog;

private:
    // Whether name stays inside the production data folder; logs the refusal.
    bool validMountName(const char* function, const std::string& name);
};
