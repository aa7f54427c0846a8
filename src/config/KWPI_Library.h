#pragma once
// A shared library named in the instance's section "Library": the library key names the value
// that holds the library's path, the entry key the value that holds the symbol to resolve in it.
// The section also holds the two volume-copy settings.
//
// The path and the entry name are read once and kept (the entry name until freeEntry). Loading
// and resolving keep their results, so a second call neither reads nor loads again. Destroying
// the object leaves a loaded library loaded: its owner may still hold the entry point, and
// unloads it with freeLibrary when it is done. Nothing throws; failures give NULL or false and
// the last error (0x14000003 a NULL key given to a setter, 0x14000020 an empty library or entry
// key, 0x14000001 a library that does not load or a symbol that is not there, -1 no path or
// entry name to work with, else the accessor's code). Failures of loading and resolving also go
// to the default debug log at level 0.
#include <cstdint>
#include <string>

#include "config/KWPI_Base.h"

class EvDebug;

class KWPI_Library : public KWPI_Base {
public:
    static constexpr int32_t ERROR_NULL_KEY = 0x14000003;
    static constexpr int32_t ERROR_EMPTY_KEY = 0x14000020;
    static constexpr int32_t ERROR_LOAD = 0x14000001;

    // Both keys empty.
    KWPI_Library();
    // The accessor keeps the module's debug log.
    explicit KWPI_Library(EvDebug* debug);
    // Each key that is not NULL is kept.
    KWPI_Library(const char* libraryKey, const char* entryKey);
    KWPI_Library(EvDebug* debug, const char* libraryKey, const char* entryKey);
    ~KWPI_Library();

    // Last error 0, section "Library", no library handle and no entry point.
    void preInitialize();
    void initialize();
    // Each key that is not NULL replaces the stored one.
    void initialize(const char* libraryKey, const char* entryKey);
    // Both keys must be given; otherwise false with 0x14000003 and nothing changed.
    bool setLibraryKeys(const char* libraryKey, const char* entryKey);
    const char* getLibraryKey();
    const char* getEntryKey();
    // Forgets the entry (freeEntry) and keeps the new key; false with 0x14000003 for NULL.
    bool setEntryKey(const char* entryKey);
    // Forgets the entry key, its name and its address; the library stays loaded.
    void freeEntry();

    // The value named by the library key ("sLNSIM" reads "sLNSIMSERVER" on a NexServe machine,
    // and the key keeps that name), kept once read; NULL when it cannot be read.
    const char* getLibraryPath();
    // The value named by the entry key, kept until freeEntry; NULL when it cannot be read.
    const char* getEntryName();
    // The handle of the library at the path (lazy binding), kept; NULL on failure.
    void* loadLibrary();
    // The address of the entry name in the loaded library, kept; NULL on failure.
    void* getEntryPoint();
    // Unloads a loaded library and forgets the handle and the entry point; always true.
    bool freeLibrary();
    bool isLibraryLoaded();
    // Frees a text allocated with malloc (strdup) and sets the pointer to NULL; NULL is ignored.
    void deallocate(char** text);

    // "sLNKWVOLCOPY" and "sLPKWVOLCOPY" of "Library", read on every call; NULL (the accessor's
    // text as last error text) when they cannot be read.
    const char* getLNVolCopy();
    const char* getLPVolCopy();

    const char* sectionName;

private:
    // Releases nothing: the library outlives the object on purpose (see above).
    void destory();
    // Reads the value named key of "Library" into cache unless cache holds a text.
    const char* readKeyedValue(const std::string& key, std::string& cache);
    const char* readVolCopy(const char* name, std::string& value);
    // The last error text and code, also written to the default debug log at level 0.
    void fail(const char* function, const std::string& text, int32_t code);

    void* libraryHandle;
    void* entryPoint;
    std::string libraryKey;
    std::string libraryPath;
    std::string entryKey;
    std::string entryName;
    std::string lnVolCopy;
    std::string lpVolCopy;
};
