#pragma once
// Accessor of the client role (class type 4): a client's job results directory with its user
// name and password, the role's configuration directory and the SQL agent name check. The agent
// accessors are built on it.
//
// Built on the caller's stack for one task. Pointers returned point into the object and stay
// valid until it dies or the same getter reads again. A failed read puts the accessor's code (and,
// for the job results, its text) into the last error. Nothing throws.
#include <string>

#include "config/KWPI_PlatformBase.h"

class EvDebug;

class KWPI_NexClient : public KWPI_PlatformBase {
public:
    KWPI_NexClient();
    explicit KWPI_NexClient(EvDebug* debug);
    ~KWPI_NexClient();

    // "dCONFIGDIR" of "Gleaner"; null when unknown.
    const char* getConfigDirectory();
    // "sSQLGLRNAMECHECK" of "Gleaner" (at most 255 characters), read once; no role check.
    const char* getSQLGlrNameCheck();

    // Value "dJOBRESULTSDIR" of section Machines/<client>, read as a directory on every call;
    // null on a machine without the client role or when it cannot be read (the accessor's code
    // and text become the last error).
    const char* getJobResultsDirectory(const char* client);
    // The same copied into buf with its NUL when its length is below size, else buf becomes "".
    void getJobResultsDirectory(const char* client, char* buf, unsigned size);
    // The directory, "dJOBRESULTSDIR_Username" (empty when missing) and "dJOBRESULTSDIR_Password"
    // as its stored version-3 text (empty when missing or unreadable) of the client, each into a
    // buffer of size bytes. True when all three were copied; false with nothing copied for an
    // invalid role, a missing directory (the accessor's code and text) or when one of them does
    // not fit with its NUL (-1, "Jobresults directory, username or password does not fit into the
    // amount of memory allocated").
    bool getJobResultsDirectory(const char* client, char* directory, char* user, char* password,
                                unsigned long size);

private:
    std::string jobResultsDirectory;
    char sqlGlrNameCheck[256];
};
