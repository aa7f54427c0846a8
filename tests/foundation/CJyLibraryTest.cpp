/*
 * Exercises CJyLibrary, which loads a shared object, looks up symbols in it and unloads it. Each
 * test checks two things: the loader state seen through dlopen with RTLD_NOLOAD, and the error
 * codes and texts CJyLibrary returns. Most tests load the library named by KW_TEST_LOADABLE and
 * call its kw_test_increment to tell copies apart, because each loaded copy keeps its own counter.
 * The last test installs a fake loader table through SetLoaderCallsForTesting and passes nullptr
 * at its end, so later tests use the real loader calls again.
 */
#include "foundation/CJyLibrary.h"

#include <dlfcn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;

namespace c_jy_library_test {

const HRESULT kErrNo14 = static_cast<HRESULT>(0xECCC000E);

// Whether the test library is loaded in the process's own namespace right now.
bool IsLoaded()
{
    // RTLD_NOLOAD never loads anything: it returns a handle only when the library is already
    // resident, and that handle takes a reference, so the dlclose below puts the count back.
    void* handle = dlopen(KW_TEST_LOADABLE, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return false;
    dlclose(handle);
    return true;
}

// Looks up the test library's counter function and calls it; -1 means the lookup failed, which the
// EXPECT inside also reports.
int CallIncrement(CJyLibrary& library)
{
    void* address = nullptr;
    EXPECT_FALSE(library.GetAddress("kw_test_increment", address).IsError());
    return address ? reinterpret_cast<int (*)()>(address)() : -1;
}

TEST(CJyLibrary, LoadLookUpAndFree)
{
    CJyLibrary library(true);
    ASSERT_FALSE(library.Load(KW_TEST_LOADABLE).IsError());
    EXPECT_TRUE(IsLoaded());
    // The library was just loaded with its counter at zero, so the first call returns 1.
    EXPECT_EQ(CallIncrement(library), 1);

    // Seeded with a non-null value so the check below shows that a failed lookup clears the output
    // rather than leaving it.
    void* address = &address;
    CJyError missing = library.GetAddress("kw_no_such_symbol", address);
    EXPECT_EQ(missing.GetCode(), kErrNo14);
    EXPECT_THAT(missing.AsString(), HasSubstr("Failed to get address of kw_no_such_symbol:"));
    // The loader's own error text follows the colon of the fixed message.
    EXPECT_THAT(missing.AsString(), HasSubstr("undefined symbol"));
    EXPECT_EQ(address, nullptr);

    EXPECT_FALSE(library.Free().IsError());
    EXPECT_FALSE(IsLoaded());
    // Freeing a library that is already freed is not an error.
    EXPECT_FALSE(library.Free().IsError());
}

TEST(CJyLibrary, NothingLoaded)
{
    CJyLibrary library(true);
    EXPECT_FALSE(library.Free().IsError());
    void* address = &address;
    CJyError error = library.GetAddress("kw_test_increment", address);
    // With no handle the lookup fails with this code before any loader call, and the output is
    // still cleared.
    EXPECT_EQ(error.GetCode(), static_cast<HRESULT>(0x80070057));
    EXPECT_THAT(error.AsString(), HasSubstr("Module handle is NULL"));
    EXPECT_EQ(address, nullptr);
}

TEST(CJyLibrary, FailedLoadsCarryTheLoaderText)
{
    CJyLibrary library(true);
    // Both load paths report failure with the same code and message form, and neither leaves a
    // handle behind, as the GetAddress check shows.
    for (bool thirdParty : {false, true}) {
        CJyError error = thirdParty ? library.LoadThirdParty("/nonexistent/libkwnope.so")
                                    : library.Load("/nonexistent/libkwnope.so");
        EXPECT_EQ(error.GetCode(), kErrNo14);
        EXPECT_THAT(error.AsString(), HasSubstr("Failed to load module /nonexistent/libkwnope.so:"));
        EXPECT_THAT(error.AsString(), HasSubstr("No such file"));
        void* address = nullptr;
        EXPECT_THAT(library.GetAddress("x", address).AsString(), HasSubstr("Module handle is NULL"));
    }
}

TEST(CJyLibrary, SecondLoadUnloadsTheFirstEvenWhenItFails)
{
    CJyLibrary library(true);
    ASSERT_FALSE(library.Load(KW_TEST_LOADABLE).IsError());
    // The failed second load still released the first handle, so the library is no longer
    // resident.
    EXPECT_TRUE(library.Load("/nonexistent/libkwnope.so").IsError());
    EXPECT_FALSE(IsLoaded());
}

TEST(CJyLibrary, FreeOnDestroyDecidesWhetherTheLibraryStays)
{
    {
        // Built with true and left at that setting, the object unloads the library when it is
        // destroyed.
        CJyLibrary library(true);
        ASSERT_FALSE(library.Load(KW_TEST_LOADABLE).IsError());
    }
    EXPECT_FALSE(IsLoaded());
    {
        CJyLibrary library(true);
        // FreeOnDestroy(false) leaves the reference held by this object in place after
        // destruction.
        library.FreeOnDestroy(false);
        ASSERT_FALSE(library.Load(KW_TEST_LOADABLE).IsError());
    }
    EXPECT_TRUE(IsLoaded());
    // The kept library is unloaded here, so that the tests after this one load it afresh (with
    // its counter at zero): one close for the reference just taken, one for the one kept.
    void* kept = dlopen(KW_TEST_LOADABLE, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(kept, nullptr);
    dlclose(kept);
    dlclose(kept);
    EXPECT_FALSE(IsLoaded());
}

TEST(CJyLibrary, ThirdPartyLoadGetsItsOwnCopy)
{
    // LoadThirdParty gives a copy of the library separate from the one Load brings into the
    // process namespace, so each has its own counter.
    CJyLibrary shared(true), separate(true);
    ASSERT_FALSE(shared.Load(KW_TEST_LOADABLE).IsError());
    ASSERT_FALSE(separate.LoadThirdParty(KW_TEST_LOADABLE).IsError());
    EXPECT_EQ(CallIncrement(shared), 1);
    EXPECT_EQ(CallIncrement(shared), 2);
    // A load in the process's namespace would share the counter and answer 3.
    EXPECT_EQ(CallIncrement(separate), 1);
}

TEST(CJyLibrary, LibraryNameForName)
{
    // The short name gets a lib prefix and a .so suffix.
    EXPECT_EQ(CJyLibrary::GetLibraryNameForName("7z"), "lib7z.so");
    EXPECT_EQ(CJyLibrary::GetLibraryNameForName("kwcl"), "libkwcl.so");
}

// A loader whose unloads fail, for what the real loader cannot be made to do.
struct RefusingLoader {
    // Counts opens so that each returned handle is distinct: the first open gives 0x1001, the
    // second 0x1002.
    static int s_opens;
    static void* s_lastSymHandle;
    static char s_text[];
    static void* Open(const char*, int) { return reinterpret_cast<void*>(static_cast<uintptr_t>(0x1000 + ++s_opens)); }
    static void* MOpen(Lmid_t, const char* path, int flags) { return Open(path, flags); }
    // Records which handle the lookup used and returns that handle as the symbol address, so the
    // test can tell which handle is current.
    static void* Sym(void* handle, const char*)
    {
        s_lastSymHandle = handle;
        return handle;
    }
    // Every close fails, so Free can never release a handle.
    static int Close(void*) { return -1; }
    static char* Error() { return s_text; }
};
int RefusingLoader::s_opens = 0;
void* RefusingLoader::s_lastSymHandle = nullptr;
char RefusingLoader::s_text[] = "close refused";

TEST(CJyLibrary, FailedFreeKeepsTheHandleUntilTheNextLoadReplacesIt)
{
    static const CJyLibraryLoaderCalls calls = {RefusingLoader::Open, RefusingLoader::MOpen, RefusingLoader::Sym,
                                                RefusingLoader::Close, RefusingLoader::Error};
    // Replaces the loader calls used by CJyLibrary until they are reset with nullptr below.
    CJyLibrary::SetLoaderCallsForTesting(&calls);
    {
        CJyLibrary library(false);
        ASSERT_FALSE(library.Load("first").IsError());
        CJyError error = library.Free();
        // The failed free has its own code, with the loader's Error text after the fixed message.
        EXPECT_EQ(error.GetCode(), static_cast<HRESULT>(0xECCC0016));
        EXPECT_THAT(error.AsString(), HasSubstr("Failed to free module. close refused"));

        void* address = nullptr;
        // The handle survives the failed Free, so lookups still go to the first handle, 0x1001.
        EXPECT_FALSE(library.GetAddress("f", address).IsError());
        EXPECT_EQ(address, reinterpret_cast<void*>(0x1001));

        // The next load replaces the handle even though the old one could not be closed, and
        // lookups then use 0x1002.
        ASSERT_FALSE(library.LoadThirdParty("second").IsError());
        EXPECT_FALSE(library.GetAddress("f", address).IsError());
        EXPECT_EQ(RefusingLoader::s_lastSymHandle, reinterpret_cast<void*>(0x1002));
    }
    // Puts back the real loader calls for the tests that run after this one.
    CJyLibrary::SetLoaderCallsForTesting(nullptr);
}

}  // namespace c_jy_library_test
