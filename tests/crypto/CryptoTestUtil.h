#pragma once
// Helpers of the crypto tests: copies of the built crypto library (and its fixture builds) in
// folders of the test's own, a working directory inside one of them, and an instance focus whose
// base home directory points where the test wants.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/KwRegKey.h"
#include "common/TempFolder.h"
#include "base/KWPI_Focus.h"
#include "crypto/Kwc.h"
#include "crypto/KwcKeySettings.h"
#include "foundation/KwException.h"
#include "log/EvDebug.h"

namespace cryptotest {

// Places a copy of a built library as dir/libkwcl.so with the given mode (default: owner
// writable only).
inline std::string placeLibrary(const std::string& dir, const char* built = KWCL_LIBRARY, mode_t mode = 0755)
{
    std::filesystem::create_directories(dir);
    std::string target = dir + "/libkwcl.so";
    std::filesystem::copy_file(built, target, std::filesystem::copy_options::overwrite_existing);
    chmod(target.c_str(), mode);
    return target;
}

// The message of the KwException that fn throws, or "<no exception>".
template <typename Fn>
std::string thrownMessage(Fn fn)
{
    try {
        fn();
    } catch (const KwException& e) {
        return e.message != nullptr ? e.message : "";
    }
    return "<no exception>";
}

// A test whose working directory is a folder of its own, with no instance focus and a registry
// root of its own; the crypto library is unloaded before and after. The debug logs' engines are
// dropped before and after as well: without a log folder of the instance a module log (the
// loader's "kwcl") opens in "./", and an engine kept from an earlier test would go on writing
// there relative to a working directory that has since moved to another test's folder.
class CryptoFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        EvDebug::ResetForTesting();
        KwcStatic::unloadForTest();
        KwcKeySettings::resetForTest();
        for (const char* name : {"ORVANTA_INST", "ORVANTA_VM", "ORVANTA_CNAME", "ORVANTA_GROUP", "KWREG"})
            unsetenv(name);
        KWPI_Focus::resetForTest();
        KWPI_Focus::setRegRoot((folder / "reg").c_str());
        std::filesystem::create_directories(KwRegKey(true).getRegBase());
        work = folder / "work";
        std::filesystem::create_directories(work);
        ASSERT_EQ(0, chdir(work.c_str()));
    }
    void TearDown() override
    {
        KwcStatic::unloadForTest();
        KwcKeySettings::resetForTest();
        KWPI_Focus::resetForTest();
        EvDebug::ResetForTesting();
    }

    // Focuses the instance, names its machine (the client name of the log headers) and records
    // home as its base home directory.
    void focusWithHome(const std::string& home)
    {
        KWPI_Focus::setFocus("Instance001");
        KwRegKey instance(true);
        instance.open("Orvanta/Instance001", false);
        instance.setValue("sPhysicalNodeName", "client1");
        KwRegKey key(true);
        key.open("Orvanta/Instance001/Base", false);
        key.setValue("dBASEHOME", home.c_str());
    }

    kwtest::TempFolder folder;
    kwtest::CurrentFolderGuard restoreFolder;
    std::string work;
};

// A test with the crypto library in its working directory.
class LoadedLibraryTest : public CryptoFolderTest {
protected:
    void SetUp() override
    {
        CryptoFolderTest::SetUp();
        placeLibrary(work);
    }
};

// A loaded library and a focused instance whose key settings the test writes.
class KeySettingsTest : public LoadedLibraryTest {
protected:
    void SetUp() override
    {
        LoadedLibraryTest::SetUp();
        KWPI_Focus::setFocus("Instance001");
    }

    // Writes a value of the key settings' section.
    void setSetting(const char* name, const char* value)
    {
        KwRegKey key(true);
        key.open(sectionKey().c_str(), false);
        key.setValue(name, value);
    }
    std::string sectionKey() const { return std::string("Orvanta/Instance001/") + KwcKeySettings::sectionName; }
    std::string sectionDir() const { return KwRegKey(true).getRegBase() + "/" + sectionKey(); }
};

}  // namespace cryptotest
