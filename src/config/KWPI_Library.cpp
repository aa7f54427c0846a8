/*
 * Resolves a symbol from a shared library whose path and symbol name come from the instance's
 * "Library" section. getEntryPoint drives the chain: loadLibrary asks getLibraryPath for the path
 * and opens it with dlopen, then getEntryName supplies the symbol for dlsym. readKeyedValue caches
 * both strings in members, and the handle and address are kept in libraryHandle and entryPoint, so
 * later calls return the kept results. freeEntry and setEntryKey drop only the entry side;
 * freeLibrary drops the handle and address but keeps the path and name.
 */
#include "config/KWPI_Library.h"

#include <dlfcn.h>
#include <strings.h>

#include <cstdlib>

#include "log/EvDebug.h"

namespace {

const char kLibrarySection[] = "Library";

}  // namespace

KWPI_Library::KWPI_Library() : KWPI_Base(), sectionName(kLibrarySection), libraryHandle(nullptr), entryPoint(nullptr)
{
    initialize();
}

KWPI_Library::KWPI_Library(EvDebug* debug)
    : KWPI_Base(debug), sectionName(kLibrarySection), libraryHandle(nullptr), entryPoint(nullptr)
{
    initialize();
}

KWPI_Library::KWPI_Library(const char* libraryKey, const char* entryKey)
    : KWPI_Base(), sectionName(kLibrarySection), libraryHandle(nullptr), entryPoint(nullptr)
{
    initialize();
    // The two-argument form runs after the reset, so the given keys land on a freshly reset
    // object.
    initialize(libraryKey, entryKey);
}

KWPI_Library::KWPI_Library(EvDebug* debug, const char* libraryKey, const char* entryKey)
    : KWPI_Base(debug), sectionName(kLibrarySection), libraryHandle(nullptr), entryPoint(nullptr)
{
    initialize();
    initialize(libraryKey, entryKey);
}

KWPI_Library::~KWPI_Library()
{
    destory();
}

void KWPI_Library::destory() {}

void KWPI_Library::preInitialize()
{
    lastErrorCode = 0;
    sectionName = kLibrarySection;
    libraryHandle = nullptr;
    entryPoint = nullptr;
}

void KWPI_Library::initialize()
{
    preInitialize();
}

// Cached path and entry name are left as they are, so a new library key changes nothing in
// getLibraryPath once a path has been read.
void KWPI_Library::initialize(const char* libraryKey, const char* entryKey)
{
    if (libraryKey != nullptr)
        this->libraryKey = libraryKey;
    if (entryKey != nullptr)
        this->entryKey = entryKey;
}

bool KWPI_Library::setLibraryKeys(const char* libraryKey, const char* entryKey)
{
    if (libraryKey == nullptr || entryKey == nullptr) {
        lastErrorCode = ERROR_NULL_KEY;
        return false;
    }
    initialize(libraryKey, entryKey);
    return true;
}

const char* KWPI_Library::getLibraryKey()
{
    return libraryKey.c_str();
}

const char* KWPI_Library::getEntryKey()
{
    return entryKey.c_str();
}

bool KWPI_Library::setEntryKey(const char* entryKey)
{
    if (entryKey == nullptr) {
        lastErrorCode = ERROR_NULL_KEY;
        return false;
    }
    // freeEntry empties entryKey as well, which the next line then sets; the library handle is
    // untouched.
    freeEntry();
    this->entryKey = entryKey;
    return true;
}

void KWPI_Library::freeEntry()
{
    entryName.clear();
    entryKey.clear();
    entryPoint = nullptr;
}

const char* KWPI_Library::readKeyedValue(const std::string& key, std::string& cache)
{
    // A non-empty cache is returned without looking at key, and an empty stored value is never
    // kept, so it is read again on each call.
    if (!cache.empty())
        return cache.c_str();
    if (key.empty()) {
        lastErrorCode = ERROR_EMPTY_KEY;
        return nullptr;
    }
    std::string value;
    // Reads into a local, so a failed read leaves cache empty rather than partly written.
    if (!pInfo->getString(sectionName, key.c_str(), &value)) {
        lastErrorCode = pInfo->lastError;
        return nullptr;
    }
    cache = value;
    return cache.c_str();
}

const char* KWPI_Library::getLibraryPath()
{
    if (!libraryPath.empty())
        return libraryPath.c_str();
    // The simulator library of a management server is kept under a name of its own. The key is
    // compared first so that other machines never read their platform type for it.
    if (strcasecmp(libraryKey.c_str(), "sLNSIM") == 0 && isPlatformTypeNS())
        libraryKey = "sLNSIMSERVER";
    return readKeyedValue(libraryKey, libraryPath);
}

const char* KWPI_Library::getEntryName()
{
    return readKeyedValue(entryKey, entryName);
}

void KWPI_Library::fail(const char* function, const std::string& text, int32_t code)
{
    lastErrorText = text;
    lastErrorCode = code;
    EvDebug log;
    log.DebugLvl(function, 0, "%s", text.c_str());
}

void* KWPI_Library::loadLibrary()
{
    static const char* const function = "KWPI_Library::loadLibrary";
    // Once loaded, the path is not consulted again; freeLibrary must run before a different path
    // takes effect.
    if (libraryHandle != nullptr)
        return libraryHandle;
    const char* path = getLibraryPath();
    if (path == nullptr) {
        fail(function, "Failed to get library path for " + libraryKey, -1);
        return nullptr;
    }
    // RTLD_LAZY defers resolving the library's functions until they are first called.
    libraryHandle = dlopen(path, RTLD_LAZY);
    if (libraryHandle != nullptr)
        return libraryHandle;
    const char* reason = dlerror();
    fail(function, std::string("Failed to load ") + path + ": " + (reason != nullptr ? reason : "Unknown error"),
         ERROR_LOAD);
    return nullptr;
}

void* KWPI_Library::getEntryPoint()
{
    static const char* const function = "KWPI_Library::getEntryPoint";
    if (entryPoint != nullptr)
        return entryPoint;
    // The entry name is read only after the library loads; a load failure also ends up here, and
    // this failure's -1 replaces the code loadLibrary set.
    const char* name = loadLibrary() != nullptr ? getEntryName() : nullptr;
    if (name == nullptr) {
        fail(function, "Failed to get entry name for " + entryName, -1);
        return nullptr;
    }
    // Clears any pending dynamic-linker error before dlsym.
    dlerror();
    entryPoint = dlsym(libraryHandle, name);
    if (entryPoint != nullptr)
        return entryPoint;
    fail(function, "Failed to get proc address of " + entryName + " in library " + libraryPath, ERROR_LOAD);
    return nullptr;
}

bool KWPI_Library::freeLibrary()
{
    // Path and entry name stay cached, so the next getEntryPoint reopens the same path and looks
    // up the same name.
    if (libraryHandle != nullptr)
        dlclose(libraryHandle);
    libraryHandle = nullptr;
    entryPoint = nullptr;
    return true;
}

bool KWPI_Library::isLibraryLoaded()
{
    return libraryHandle != nullptr;
}

void KWPI_Library::deallocate(char** text)
{
    if (text == nullptr || *text == nullptr)
        return;
    // free matches only memory from malloc or strdup; the caller's pointer is set to NULL, so a
    // second call does nothing.
    free(*text);
    *text = nullptr;
}

const char* KWPI_Library::readVolCopy(const char* name, std::string& value)
{
    // Sets only lastErrorText, not lastErrorCode; the member is overwritten on every call, so a
    // returned pointer is valid only until the next call for the same value.
    if (!pInfo->getString(sectionName, name, &value)) {
        lastErrorText = pInfo->lastErrorText;
        return nullptr;
    }
    return value.c_str();
}

const char* KWPI_Library::getLNVolCopy()
{
    return readVolCopy("sLNKWVOLCOPY", lnVolCopy);
}

const char* KWPI_Library::getLPVolCopy()
{
    return readVolCopy("sLPKWVOLCOPY", lpVolCopy);
}
