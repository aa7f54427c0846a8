#pragma once
#include <dlfcn.h>

#include <string>

#include "foundation/CJyError.h"

// The dynamic loader's calls, gathered so that tests can stand in for failures the real loader
// cannot be made to produce.
struct CJyLibraryLoaderCalls {
    void* (*open)(const char* path, int flags);
    void* (*mopen)(Lmid_t ns, const char* path, int flags);
    void* (*sym)(void* handle, const char* symbol);
    int (*close)(void* handle);
    char* (*error)();
};

// One shared library loaded at run time. Holds at most one library: each load first unloads
// what is loaded. Failures come back as CJyError values carrying the loader's own text. One
// object is used by one thread at a time; symbol addresses stay valid only while the library
// stays loaded.
class CJyLibrary {
public:
    // Nothing loaded; with freeOnDestroy the destructor unloads what is loaded then.
    explicit CJyLibrary(bool freeOnDestroy);
    ~CJyLibrary();
    CJyLibrary(const CJyLibrary&) = delete;
    CJyLibrary& operator=(const CJyLibrary&) = delete;

    void FreeOnDestroy(bool freeOnDestroy) { m_bFreeOnDestroy = freeOnDestroy; }

    // Unloads what is loaded (an unload failure is dropped and the old handle given up), then
    // loads path with every symbol resolved at once. path goes to the loader unchanged: without
    // "/" it is searched along the loader's path. Failure: ErrNo 14 "Failed to load module
    // <path>:<loader text>", nothing loaded. The bool is accepted and ignored.
    CJyError Load(const char* path, bool = false);
    // As Load, but into a new symbol namespace of its own, so that the library and its
    // dependencies neither see nor replace the symbols of the process.
    CJyError LoadThirdParty(const char* path, bool = false);
    // Sets address to null, then to the symbol's address. Failures: Win32 87 "Module handle is
    // NULL" with nothing loaded (or "Symbol name is NULL" for a null symbol); ErrNo 14 "Failed to
    // get address of <symbol>:<loader text>" when the symbol is not found.
    CJyError GetAddress(const char* symbol, void*& address);
    // Unloads the library; succeeds at once with nothing loaded. Failure: ErrNo 22 "Failed to
    // free module. <loader text>", and the library counts as still loaded.
    CJyError Free();

    // The platform's file name of the library called name: "lib<name>.so".
    static std::string GetLibraryNameForName(const char* name);
    static void SetInDBExec() { m_bInDBExec = true; }

    // Test-only: routes the loader calls through calls; null restores the real loader.
    static void SetLoaderCallsForTesting(const CJyLibraryLoaderCalls* calls);

    static bool m_bInDBExec;

private:
    CJyError Loaded(void* handle, const char* path);

    void* m_hModule;
    bool m_bFreeOnDestroy;
};
