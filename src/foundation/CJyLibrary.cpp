#include "foundation/CJyLibrary.h"

#include "foundation/FXErrorUtil.h"
#include "foundation/FXString.h"

namespace {

char* LoaderError()
{
    return dlerror();
}

const CJyLibraryLoaderCalls kRealLoader = {dlopen, dlmopen, dlsym, dlclose, LoaderError};
const CJyLibraryLoaderCalls* g_loader = &kRealLoader;

// The loader's text of the failure just seen on this thread; never null.
const char* LastLoaderText()
{
    const char* text = g_loader->error();
    return text != nullptr ? text : "";
}

const char* Printable(const char* text)
{
    return text != nullptr ? text : "(null)";
}

}  // namespace

bool CJyLibrary::m_bInDBExec = false;

CJyLibrary::CJyLibrary(bool freeOnDestroy) : m_hModule(nullptr), m_bFreeOnDestroy(freeOnDestroy) {}

CJyLibrary::~CJyLibrary()
{
    if (m_bFreeOnDestroy)
        Free();
}

CJyError CJyLibrary::Load(const char* path, bool)
{
    Free();
    return Loaded(g_loader->open(path, RTLD_NOW), path);
}

CJyError CJyLibrary::LoadThirdParty(const char* path, bool)
{
    Free();
    return Loaded(g_loader->mopen(LM_ID_NEWLM, path, RTLD_NOW), path);
}

CJyError CJyLibrary::Loaded(void* handle, const char* path)
{
    // A handle that would not unload before this load is given up here.
    m_hModule = handle;
    if (m_hModule == nullptr)
        return FXErrorUtil::ErrorErrNo(FXLOC, 14, "Failed to load module %s:%s", Printable(path), LastLoaderText());
    return CJyError::Success();
}

CJyError CJyLibrary::GetAddress(const char* symbol, void*& address)
{
    address = nullptr;
    if (m_hModule == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Module handle is NULL");
    // The loader would read through a null name.
    if (symbol == nullptr)
        return FXErrorUtil::ErrorWin32(FXLOC, 87, "Symbol name is NULL");
    // A symbol may legitimately have the address null: only the loader's error text tells a
    // missing symbol apart, so clear it first.
    g_loader->error();
    void* found = g_loader->sym(m_hModule, symbol);
    if (found == nullptr) {
        const char* text = g_loader->error();
        if (text != nullptr)
            return FXErrorUtil::ErrorErrNo(FXLOC, 14, "Failed to get address of %s:%s", symbol, text);
    }
    address = found;
    return CJyError::Success();
}

CJyError CJyLibrary::Free()
{
    if (m_hModule == nullptr)
        return CJyError::Success();
    if (g_loader->close(m_hModule) != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, 22, "Failed to free module. %s", LastLoaderText());
    m_hModule = nullptr;
    return CJyError::Success();
}

std::string CJyLibrary::GetLibraryNameForName(const char* name)
{
    return FXString::Format("lib%s.so", name != nullptr ? name : "");
}

void CJyLibrary::SetLoaderCallsForTesting(const CJyLibraryLoaderCalls* calls)
{
    g_loader = calls != nullptr ? calls : &kRealLoader;
}
