// A shared library and its entry point named in the instance's section "Library".
#include "config/KWPI_Library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "ConfigTest.h"

namespace kwpi_library_test {

// The section key paths, relative to the root of the test registry.
const std::string kInstance = "Orvanta/Instance001/";
const std::string kLibrary = kInstance + "Library";

class LibraryTest : public InstanceTest {
protected:
    void SetUp() override
    {
        InstanceTest::SetUp();
        // KW_TEST_ENTRY_LIBRARY names a library whose kw_test_entry returns 72, as the test at 497
        // checks.
        put(kLibrary, "sLNLIB", KW_TEST_ENTRY_LIBRARY);
        put(kLibrary, "sLNENTRY", "kw_test_entry");
    }
    // Whether the log caught a level-0 line with exactly this text.
    static bool loggedAtZero(ScopedCapturingDebugLog& log, const std::string& text)
    {
        // The check matches the whole text of a line, not just a part of it.
        for (const CapturedLine& line : log->Lines()) {
            if (line.level == 0 && line.text == text)
                return true;
        }
        return false;
    }
};

TEST_F(LibraryTest, ResolvesTheEntryOnceAndKeepsIt)
{
    KWPI_Library library("sLNLIB", "sLNENTRY");
    // Constructing the object does not load anything.
    EXPECT_FALSE(library.isLibraryLoaded());
    // One call reads both keys, loads the library and resolves the entry.
    void* entry = library.getEntryPoint();
    ASSERT_NE(entry, nullptr) << library.lastErrorText;
    EXPECT_EQ(reinterpret_cast<int (*)()>(entry)(), 72);
    EXPECT_TRUE(library.isLibraryLoaded());
    EXPECT_STREQ(library.getLibraryPath(), KW_TEST_ENTRY_LIBRARY);
    EXPECT_STREQ(library.getEntryName(), "kw_test_entry");

    // Neither the store nor the loader is asked again.
    put(kLibrary, "sLNLIB", "/nonexistent/lib.so");
    // After a successful resolve, the store's new values are ignored: the cached address comes
    // back and no error is set.
    put(kLibrary, "sLNENTRY", "kw_missing");
    EXPECT_EQ(library.getEntryPoint(), entry);
    EXPECT_EQ(library.lastErrorCode, 0);

    // A new entry is resolved against the library that stays loaded.
    put(kLibrary, "sOTHER", "kw_test_entry");
    // The new key names the same symbol, so getting the same address back shows it was resolved in
    // the library that is still loaded. loadLibrary also returns the same handle.
    void* handle = library.loadLibrary();
    ASSERT_TRUE(library.setEntryKey("sOTHER"));
    EXPECT_STREQ(library.getEntryKey(), "sOTHER");
    EXPECT_TRUE(library.isLibraryLoaded());
    EXPECT_EQ(library.getEntryPoint(), entry);
    EXPECT_EQ(library.loadLibrary(), handle);

    EXPECT_TRUE(library.freeLibrary());
    EXPECT_FALSE(library.isLibraryLoaded());
    // Freeing again reports success even with nothing loaded.
    EXPECT_TRUE(library.freeLibrary()) << "nothing loaded";
}

TEST_F(LibraryTest, FailuresGiveTheirTextsCodesAndLogLines)
{
    {
        ScopedCapturingDebugLog log;
        // The library key has no value in the section, so loading fails with code -1 and the text
        // is logged at level 0.
        KWPI_Library library("sLNMISSING", "sLNENTRY");
        EXPECT_EQ(library.loadLibrary(), nullptr);
        EXPECT_EQ(library.lastErrorText, "Failed to get library path for sLNMISSING");
        EXPECT_EQ(library.lastErrorCode, -1);
        EXPECT_TRUE(loggedAtZero(log, "Failed to get library path for sLNMISSING"));
    }
    {
        ScopedCapturingDebugLog log;
        // The path points to a file that does not exist, so the loader itself fails and the code
        // is ERROR_LOAD.
        put(kLibrary, "sBADLIB", dir.path() + "/absent.so");
        KWPI_Library library("sBADLIB", "sLNENTRY");
        EXPECT_EQ(library.loadLibrary(), nullptr);
        const std::string prefix = "Failed to load " + dir.path() + "/absent.so: ";
        EXPECT_EQ(library.lastErrorText.rfind(prefix, 0), 0u) << library.lastErrorText;
        EXPECT_GT(library.lastErrorText.size(), prefix.size()) << "the loader's own text follows";
        EXPECT_EQ(library.lastErrorCode, KWPI_Library::ERROR_LOAD);
        EXPECT_TRUE(loggedAtZero(log, library.lastErrorText));

        // Resolving through a failed load reports the entry name instead.
        EXPECT_EQ(library.getEntryPoint(), nullptr);
        // The text ends right after "for " with no name, and the code is -1 rather than
        // ERROR_LOAD.
        EXPECT_EQ(library.lastErrorText, "Failed to get entry name for ");
        EXPECT_EQ(library.lastErrorCode, -1);
    }
    {
        ScopedCapturingDebugLog log;
        // This library loads but lacks the symbol. The text names both the symbol and the library,
        // and the library stays loaded for freeLibrary.
        put(kLibrary, "sNOENTRYLIB", KW_TEST_NO_ENTRY_LIBRARY);
        KWPI_Library library("sNOENTRYLIB", "sLNENTRY");
        EXPECT_EQ(library.getEntryPoint(), nullptr);
        const std::string text =
            std::string("Failed to get proc address of kw_test_entry in library ") + KW_TEST_NO_ENTRY_LIBRARY;
        EXPECT_EQ(library.lastErrorText, text);
        EXPECT_EQ(library.lastErrorCode, KWPI_Library::ERROR_LOAD);
        EXPECT_TRUE(loggedAtZero(log, text));
        EXPECT_TRUE(library.freeLibrary());
    }
    // When only the entry key is missing, the library loads and the entry text matches the
    // failed-load case.
    KWPI_Library noEntry("sLNLIB", "sABSENTENTRY");
    EXPECT_EQ(noEntry.getEntryPoint(), nullptr);
    EXPECT_EQ(noEntry.lastErrorText, "Failed to get entry name for ");
    EXPECT_TRUE(noEntry.isLibraryLoaded()) << "the library itself loaded";
    EXPECT_TRUE(noEntry.freeLibrary());

    // A default object has no keys, so both getters return null with ERROR_EMPTY_KEY.
    KWPI_Library empty;
    EXPECT_EQ(empty.getLibraryPath(), nullptr);
    EXPECT_EQ(empty.lastErrorCode, KWPI_Library::ERROR_EMPTY_KEY);
    EXPECT_EQ(empty.getEntryName(), nullptr);
    EXPECT_EQ(empty.lastErrorCode, KWPI_Library::ERROR_EMPTY_KEY);
}

TEST_F(LibraryTest, KeysAndTheirSetters)
{
    // A null library key reads back as an empty string.
    KWPI_Library library(nullptr, "sLNENTRY");
    EXPECT_STREQ(library.getLibraryKey(), "");
    EXPECT_STREQ(library.getEntryKey(), "sLNENTRY");
    EXPECT_STREQ(library.sectionName, "Library");

    // setLibraryKeys rejects a null in either argument and then changes neither key.
    EXPECT_FALSE(library.setLibraryKeys("sLNLIB", nullptr));
    EXPECT_EQ(library.lastErrorCode, KWPI_Library::ERROR_NULL_KEY);
    EXPECT_FALSE(library.setLibraryKeys(nullptr, "sOTHER"));
    EXPECT_STREQ(library.getLibraryKey(), "") << "nothing changed";
    EXPECT_STREQ(library.getEntryKey(), "sLNENTRY");
    EXPECT_TRUE(library.setLibraryKeys("sLNLIB", "sOTHER"));
    EXPECT_STREQ(library.getLibraryKey(), "sLNLIB");
    EXPECT_STREQ(library.getEntryKey(), "sOTHER");

    EXPECT_FALSE(library.setEntryKey(nullptr));
    EXPECT_EQ(library.lastErrorCode, KWPI_Library::ERROR_NULL_KEY);
    EXPECT_STREQ(library.getEntryKey(), "sOTHER");
    // freeEntry leaves the entry key empty.
    library.freeEntry();
    EXPECT_STREQ(library.getEntryKey(), "");

    char* text = strdup("allocated");
    // deallocate frees the buffer and sets the caller's pointer to null. Called again on the null
    // pointer, or with null itself, it has no visible effect.
    library.deallocate(&text);
    EXPECT_EQ(text, nullptr);
    library.deallocate(&text);
    library.deallocate(nullptr);
}

TEST_F(LibraryTest, NexServeReadsTheServerSimulatorKey)
{
    put(kLibrary, "sLNSIM", "/client/sim.so");
    put(kLibrary, "sLNSIMSERVER", "/server/sim.so");

    // The platform type in the Base section decides the key. With 4, the key sLNSIM is used as
    // given.
    put(kInstance + "Base", "nPLATTYPE", "4");
    KWPI_Library client("sLNSIM", nullptr);
    EXPECT_STREQ(client.getLibraryPath(), "/client/sim.so");
    EXPECT_STREQ(client.getLibraryKey(), "sLNSIM");

    put(kInstance + "Base", "nPLATTYPE", "9");
    // With platform type 9, the mixed-case key sLnSim is matched and replaced by sLNSIMSERVER.
    KWPI_Library server("sLnSim", nullptr);
    EXPECT_STREQ(server.getLibraryPath(), "/server/sim.so");
    EXPECT_STREQ(server.getLibraryKey(), "sLNSIMSERVER") << "the key keeps the new name";
}

TEST_F(LibraryTest, DestroyingTheObjectLeavesTheLibraryLoaded)
{
    {
        KWPI_Library library("sLNLIB", "sLNENTRY");
        ASSERT_NE(library.loadLibrary(), nullptr);
    }
    // RTLD_NOLOAD returns a handle only for a library already loaded, so a non-null result shows
    // the destructor did not unload it.
    void* still = dlopen(KW_TEST_ENTRY_LIBRARY, RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(still, nullptr);
    // Our probe's reference and the one the object left behind.
    dlclose(still);
    dlclose(still);
}

TEST_F(LibraryTest, VolumeCopySettingsAreReadEveryCall)
{
    KWPI_Library library;
    library.lastErrorText = "old";
    // The missing value gives null, and the object takes over its accessor's error text in place
    // of "old".
    EXPECT_EQ(library.getLNVolCopy(), nullptr);
    EXPECT_EQ(library.lastErrorText, library.pInfo->lastErrorText) << "the accessor's text";
    put(kLibrary, "sLNKWVOLCOPY", "ln1");
    put(kLibrary, "sLPKWVOLCOPY", "lp1");
    EXPECT_STREQ(library.getLNVolCopy(), "ln1");
    EXPECT_STREQ(library.getLPVolCopy(), "lp1");
    // A changed value is seen on the next call, so nothing is cached.
    put(kLibrary, "sLNKWVOLCOPY", "ln2");
    EXPECT_STREQ(library.getLNVolCopy(), "ln2");
}

}  // namespace kwpi_library_test
