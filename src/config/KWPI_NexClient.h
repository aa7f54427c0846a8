#pragma once
// Accessor of the client role (class type 4). Early form: the job results directory of a client,
// which the cache-database folder falls back to; the role's other settings come with the client
// role's own work.
#include <string>

#include "config/KWPI_PlatformBase.h"

class EvDebug;

class KWPI_NexClient : public KWPI_PlatformBase {
public:
    KWPI_NexClient();
    explicit KWPI_NexClient(EvDebug* debug);
    ~KWPI_NexClient();

    // Value "dJOBRESULTSDIR" of section Machines/<client>, read as a directory on every call;
    // null on a machine without the client role or when it cannot be read (the accessor's code
    // and text become the last error).
    const char* getJobResultsDirectory(const char* client);

private:
    std::string jobResultsDirectory;
};
