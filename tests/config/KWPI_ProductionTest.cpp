// Production data mounts: the folder rules, registrations and the cleanup pass.
#include "config/KWPI_Production.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "ConfigTest.h"

namespace kwpi_production_test {

const std::string kInstance = "Orvanta/Instance001/";
// Registrations live under this key as pairs of values named after the mount with the suffixes
// _DLL and _API.
const std::string kProduction = kInstance + "ProductionData";

class ProductionTest : public InstanceTest {
protected:
    // Each test gets its own product home. The default production folder inside it is only
    // computed here and does not exist yet.
    void SetUp() override
    {
        InstanceTest::SetUp();
        home = dir.path() + "/home";
        std::filesystem::create_directories(home);
        put(kInstance + "Base", "dORVANTAHOME", home);
        folder = home + "/ProductionData";
    }
    // registerMount writes both values and makes the folder directly, bypassing the checks in
    // RegisterProductionDataMount.
    void registerMount(const std::string& name, const std::string& library, const std::string& entry)
    {
        put(kProduction, (name + "_DLL").c_str(), library);
        put(kProduction, (name + "_API").c_str(), entry);
        std::filesystem::create_directories(folder + "/" + name);
    }
    std::string home;
    std::string folder;
};

TEST_F(ProductionTest, FolderFallsBackToTheProductHome)
{
    KWPI_Production production;
    // With no sPRODUCTIONDATADIR setting, the folder is the product home plus "/ProductionData".
    EXPECT_EQ(production.GetProductionDataFolder(), folder);
    put(kInstance + "Gleaner", "sPRODUCTIONDATADIR", "");
    EXPECT_EQ(production.GetProductionDataFolder(), folder) << "an empty setting counts as none";
    put(kInstance + "Gleaner", "sPRODUCTIONDATADIR", dir.path() + "/pd");
    EXPECT_EQ(production.GetProductionDataFolder(), dir.path() + "/pd");
    // The getter only builds the path and never creates the folder.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/pd")) << "not created";

    // With neither a setting nor a home, the folder is empty and logged. Registration then fails
    // the same way.
    put(kInstance + "Gleaner", "sPRODUCTIONDATADIR", "");
    put(kInstance + "Base", "dORVANTAHOME", "");
    ScopedCapturingDebugLog log;
    KWPI_Production homeless;
    EXPECT_EQ(homeless.GetProductionDataFolder(), "");
    EXPECT_TRUE(logged(log, "Failed to get Orvanta directory."));
    EXPECT_EQ(homeless.RegisterProductionDataMount("m1", "lib", "api"), "");
    EXPECT_TRUE(logged(log, "Failed to get Orvanta directory"));
}

TEST_F(ProductionTest, RegisteringCreatesTheFolderAndRecordsBothValues)
{
    KWPI_Production production;
    std::filesystem::create_directories(folder + "/m1");
    std::ofstream(folder + "/m1/kept") << "x";
    // Registering over an existing folder keeps what it holds and returns the mount's full path.
    EXPECT_EQ(production.RegisterProductionDataMount("m1", "/lib/a.so", "cleanA"), folder + "/m1");
    EXPECT_TRUE(std::filesystem::exists(folder + "/m1/kept")) << "an existing folder keeps its contents";
    EXPECT_EQ(stored(kProduction, "m1_DLL"), "/lib/a.so");
    EXPECT_EQ(stored(kProduction, "m1_API"), "cleanA");
    // A mount counts as registered only when both values exist and the API value is not empty;
    // otherwise the call gives an empty string.
    EXPECT_EQ(production.IsProductionMountRegistered("m1"), folder + "/m1");

    // Nested names create every folder along the path.
    EXPECT_EQ(production.RegisterProductionDataMount("deep/m2", "/lib/b.so", "cleanB"), folder + "/deep/m2");
    EXPECT_TRUE(std::filesystem::is_directory(folder + "/deep/m2"));

    put(kProduction, "onlydll_DLL", "/lib/c.so");
    EXPECT_EQ(production.IsProductionMountRegistered("onlydll"), "");
    put(kProduction, "emptyapi_DLL", "/lib/c.so");
    put(kProduction, "emptyapi_API", "");
    EXPECT_EQ(production.IsProductionMountRegistered("emptyapi"), "");
    EXPECT_EQ(production.IsProductionMountRegistered("absent"), "");
}

TEST_F(ProductionTest, FailedRegistrationLeavesNothingBehind)
{
    KWPI_Production production;
    {
        // A file where the production data folder belongs.
        std::ofstream(folder) << "in the way";
        ScopedCapturingDebugLog log;
        EXPECT_EQ(production.RegisterProductionDataMount("m1", "/lib/a.so", "cleanA"), "");
        EXPECT_TRUE(logged(log, "Failed to get create folder path [" + folder + "/m1]"));
        EXPECT_EQ(stored(kProduction, "m1_DLL"), "<none>");
        std::filesystem::remove(folder);
    }
    // A file where the registrations' key belongs makes the write fail.
    std::filesystem::create_directories(root + "/" + kInstance);
    std::ofstream(root + "/" + kProduction) << "not a key";
    std::filesystem::create_directories(folder + "/m1");
    std::ofstream(folder + "/m1/data") << "x";
    ScopedCapturingDebugLog log;
    EXPECT_EQ(production.RegisterProductionDataMount("m1", "/lib/a.so", "cleanA"), "");
    EXPECT_TRUE(logged(log, "Failed to set registry key m1_DLL"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/m1")) << "removed with its contents";
    EXPECT_TRUE(std::filesystem::exists(folder));
}

TEST_F(ProductionTest, NamesThatLeaveTheFolderAreRefused)
{
    KWPI_Production production;
    std::filesystem::create_directories(folder + "/other");
    std::filesystem::create_directories(dir.path() + "/outside");
    // Each of these names is empty, is "." or "..", or has such a component. All are refused
    // before any folder or value is made.
    for (const char* name : {"", ".", "..", "../outside", "a/../../outside", "a/./b", "x/.."}) {
        ScopedCapturingDebugLog log;
        EXPECT_EQ(production.RegisterProductionDataMount(name, "/lib/a.so", "cleanA"), "") << name;
        EXPECT_TRUE(logged(log, std::string("Invalid production mount name [") + name + "]")) << name;
        EXPECT_EQ(stored(kProduction, (std::string(name) + "_DLL").c_str()), "<none>") << name;
    }
    EXPECT_TRUE(std::filesystem::exists(folder + "/other"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/outside"));
    // Dots inside a component are allowed.
    EXPECT_EQ(production.RegisterProductionDataMount("a..b/.c", "/lib/a.so", "cleanA"), folder + "/a..b/.c")
        << "only whole components are refused";

    // A registration of such a name made elsewhere is kept, and the pass reports it.
    std::filesystem::remove_all(folder + "/a..b");
    // A registration with an empty name, written directly, is reported by the cleanup pass and
    // kept. The pass ends in error, and the production folder, which still holds other, is not
    // removed.
    put(kProduction, "_DLL", KW_TEST_CLEANUP_LIBRARY);
    put(kProduction, "_API", "kw_test_cleanup_true");
    ScopedCapturingDebugLog log;
    CJyError result = production.CleanupProductionMounts();
    EXPECT_TRUE(result.IsError());
    EXPECT_TRUE(logged(log, "Invalid production mount name []"));
    EXPECT_EQ(stored(kProduction, "_DLL"), KW_TEST_CLEANUP_LIBRARY);
    EXPECT_TRUE(std::filesystem::exists(folder + "/other")) << "the production folder stays";
}

TEST_F(ProductionTest, CleanupRemovesCleanedMountsThenTheFolder)
{
    registerMount("m1", KW_TEST_CLEANUP_LIBRARY, "kw_test_cleanup_true");
    registerMount("m2", KW_TEST_CLEANUP_LIBRARY, "kw_test_cleanup_true");
    KWPI_Production production;
    // For each registration the pass loads the library and calls the entry. On success it deletes
    // the mount's folder and both values, and finally removes the now-empty production folder.
    CJyError result = production.CleanupProductionMounts();
    EXPECT_FALSE(result.IsError()) << result.AsString();
    EXPECT_FALSE(std::filesystem::exists(folder));
    for (const char* name : {"m1_DLL", "m1_API", "m2_DLL", "m2_API"})
        EXPECT_EQ(stored(kProduction, name), "<none>") << name;

    ScopedCapturingDebugLog log;
    KWPI_Production again;
    // A second pass with nothing registered still succeeds and logs that no keys were found.
    EXPECT_FALSE(again.CleanupProductionMounts().IsError());
    EXPECT_TRUE(logged(log, "No production keys found for cleanup."));
}

TEST_F(ProductionTest, CleanupFailuresKeepTheirRegistrations)
{
    // Four mounts fail in different ways: a's entry returns false, b keeps a stray file, c has no
    // API value and d's library is missing. e is valid and must still be cleaned.
    registerMount("a", KW_TEST_CLEANUP_LIBRARY, "kw_test_cleanup_false");
    registerMount("b", KW_TEST_CLEANUP_LIBRARY, "kw_test_cleanup_true");
    std::ofstream(folder + "/b/left") << "x";
    put(kProduction, "c_DLL", KW_TEST_CLEANUP_LIBRARY);
    put(kProduction, "d_DLL", dir.path() + "/absent.so");
    put(kProduction, "d_API", "kw_test_cleanup_true");
    registerMount("e", KW_TEST_CLEANUP_LIBRARY, "kw_test_cleanup_true");

    ScopedCapturingDebugLog log;
    KWPI_Production production;
    CJyError result = production.CleanupProductionMounts();
    EXPECT_TRUE(result.IsError());
    EXPECT_TRUE(logged(log, "Cleanup API kw_test_cleanup_false failed to cleanup its production folder a"));
    bool folderLine = false, addressLine = false, loadLine = false;
    for (const CapturedLine& line : errors(log)) {
        // The errors are matched on their prefixes because each line ends with further detail.
        folderLine |= line.text.rfind("Failed to delete production folder " + folder + "/b, ", 0) == 0;
        addressLine |= line.text.rfind("Failed to get cleanup API address for [] for production folder c, ", 0) == 0;
        loadLine |= line.text.rfind("Failed to load " + dir.path() + "/absent.so library for production folder d, ",
                                    0) == 0;
    }
    EXPECT_TRUE(folderLine);
    EXPECT_TRUE(addressLine);
    EXPECT_TRUE(loadLine);
    for (const char* name : {"a_DLL", "a_API", "b_DLL", "b_API", "c_DLL", "d_DLL", "d_API"})
        EXPECT_NE(stored(kProduction, name), "<none>") << name;
    EXPECT_EQ(stored(kProduction, "e_DLL"), "<none>") << "one bad library does not stop the others";
    EXPECT_FALSE(std::filesystem::exists(folder + "/e"));
    // The stray file is kept, so the folder is not removed with what it holds.
    EXPECT_TRUE(std::filesystem::exists(folder + "/b/left"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/a"));
}

TEST_F(ProductionTest, CleanupOfAFailingEntryGivesItsError)
{
    registerMount("a", KW_TEST_CLEANUP_LIBRARY, "kw_test_cleanup_false");
    KWPI_Production production;
    CJyError result = production.CleanupProductionMounts();
    // The failing entry's message also appears in the returned error's text, not only in the log.
    EXPECT_TRUE(result.IsError());
    EXPECT_NE(result.AsString().find("Cleanup API kw_test_cleanup_false failed to cleanup its production folder a"),
              std::string::npos)
        << result.AsString();
}

TEST_F(ProductionTest, OnlyApiValuesVisitNothing)
{
    // An _API value with no matching _DLL visits no mount and is kept. The empty production folder
    // is still removed.
    put(kProduction, "X_API", "kw_test_cleanup_true");
    std::filesystem::create_directories(folder);
    KWPI_Production production;
    EXPECT_FALSE(production.CleanupProductionMounts().IsError());
    EXPECT_FALSE(std::filesystem::exists(folder)) << "the empty production folder is removed";
    EXPECT_EQ(stored(kProduction, "X_API"), "kw_test_cleanup_true");

    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/stray") << "x";
    ScopedCapturingDebugLog log;
    // A stray file makes the removal of the production folder fail. The pass returns an error and
    // keeps the file.
    EXPECT_TRUE(production.CleanupProductionMounts().IsError());
    bool line = false;
    for (const CapturedLine& error : errors(log))
        line |= error.text.rfind("Failed to delete production data folder " + folder + ", ", 0) == 0;
    EXPECT_TRUE(line);
    EXPECT_TRUE(std::filesystem::exists(folder + "/stray"));
}

TEST_F(ProductionTest, CleanupWithoutAFolderFails)
{
    // An empty home leaves no production folder path, so the pass fails at once.
    put(kInstance + "Base", "dORVANTAHOME", "");
    ScopedCapturingDebugLog log;
    KWPI_Production production;
    CJyError result = production.CleanupProductionMounts();
    EXPECT_TRUE(result.IsError());
    EXPECT_TRUE(logged(log, "Production Data Folder Path is empty"));
}

}  // namespace kwpi_production_test
