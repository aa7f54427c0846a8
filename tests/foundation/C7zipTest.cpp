/*
 * Tests C7zip against a recording handler library: each test builds a C7zip pointed at the folder
 * holding lib7z.so, initializes it, runs one archive operation and reads back the command line the
 * handler last received. Recorder opens the same shared object with dlopen and looks up two
 * control functions: one sets the result and texts the handler answers with, the other reports the
 * last command, whether a listing output and a values map came along, a count, and a call total.
 * Because dlopen of one path yields one loaded library, answers set through Recorder reach the
 * calls C7zip makes. SetUp fails every test when the controls cannot be found.
 */
#include "foundation/C7zip.h"

#include <dlfcn.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/FXString.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace c7zip_test {

// Codes compared against results: the not-ready code covers both calls before Initialize and empty
// arguments, and kErrNo14 is what a failed load is expected to give.
const HRESULT kWin32NotReady = static_cast<HRESULT>(0x80070306);
const HRESULT kWin32BadArgument = static_cast<HRESULT>(0x80070057);
const HRESULT kErrNo14 = static_cast<HRESULT>(0xECCC000E);

// The recording handler's controls, reached through a handle of the test's own on the same file.
class Recorder {
public:
    Recorder()
    {
        // RTLD_NOW resolves every symbol at load time; on failure the pointers stay null and
        // Ready() returns false, which fails SetUp.
        m_handle = dlopen((std::string(KW_TEST_7Z_RECORDER_DIR) + "/lib7z.so").c_str(), RTLD_NOW);
        if (m_handle == nullptr)
            return;
        m_answer = reinterpret_cast<AnswerFn>(dlsym(m_handle, "Kw7zRecorderAnswer"));
        m_last = reinterpret_cast<LastFn>(dlsym(m_handle, "Kw7zRecorderLast"));
        // Resets the handler to answer success with empty texts, so an Answer set by one test does
        // not reach the next; the destructor does the same before dlclose.
        Answer(0, "", L"");
    }
    ~Recorder()
    {
        if (m_handle != nullptr) {
            Answer(0, "", L"");
            dlclose(m_handle);
        }
    }
    bool Ready() const { return m_answer != nullptr && m_last != nullptr; }
    void Answer(int result, const char* text, const wchar_t* wideText) { m_answer(result, text, wideText); }
    // Converts the last wide command to narrow text with FXString::ToString so it can be compared
    // with string literals; the other outputs are dropped.
    std::string Command()
    {
        std::wstring command;
        bool listing, values;
        size_t count;
        m_last(&command, &listing, &values, &count);
        return FXString::ToString(command);
    }
    // Returns m_last's int, the handler's call total; tests compare it before and after to show
    // that no command reached the handler.
    int Calls()
    {
        std::wstring command;
        bool listing, values;
        size_t count;
        return m_last(&command, &listing, &values, &count);
    }
    // Reports whether the last call had a listing output and a values map, and the count the
    // handler recorded.
    void Pointers(bool& listing, bool& values, size_t& count)
    {
        std::wstring command;
        m_last(&command, &listing, &values, &count);
    }

private:
    typedef void (*AnswerFn)(int, const char*, const wchar_t*);
    typedef int (*LastFn)(std::wstring*, bool*, bool*, size_t*);
    void* m_handle = nullptr;
    AnswerFn m_answer = nullptr;
    LastFn m_last = nullptr;
};

// Chain() may be null, in which case this gives 0, so the >= 2 checks fail instead of
// dereferencing null.
size_t ChainLength(const CJyError& error)
{
    return error.Chain() != nullptr ? error.Chain()->items.size() : 0;
}

class C7zipTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_recorder.Ready()); }
    Recorder m_recorder;
    // Two file names used as the default list; m_noFolder stays empty for extracts with no
    // destination.
    std::vector<std::string> m_files{"f1", "f2"};
    std::map<std::wstring, std::wstring> m_values;
    std::string m_noFolder;
};

// One row of the table: the format the C7zip is built with, the operation to run, and the exact
// command line expected.
struct CommandCase {
    const char* name;
    C7zip::CompressionFormat format;
    std::function<CJyError(C7zip&)> run;
    const char* command;
};

TEST_F(C7zipTest, CommandLines)
{
    // The lambdas capture these locals by reference, and they outlive the loop that calls them.
    std::vector<std::string> files = m_files;
    std::map<std::wstring, std::wstring>& values = m_values;
    std::string noFolder;
    const std::vector<CommandCase> cases = {
        {"bzip2 add", C7zip::Format_BZip2, [&](C7zip& z) { return z.AddFilesToArchive("arc", files, values); },
         "a -tbzip2  \"arc\" \"f1\" \"f2\""},
        {"default-type extract", C7zip::Format_7z,
         [&](C7zip& z) { return z.ExtractFilesFromArchive("arc", noFolder); }, "e -y \"arc\""},
        {"format 0 keeps its blank", C7zip::Format_Default,
         [&](C7zip& z) { return z.ExtractFilesWithFullPathsFromArchive("arc", noFolder); }, "x  -y \"arc\""},
        {"level 9", C7zip::Format_Zip,
         [&](C7zip& z) {
             // The level gives -mx9 after the format switch.
             z.m_nCompressionLevel = 9;
             return z.AddFilesToArchive("arc", files, values);
         },
         "a -tzip  -mx9 \"arc\" \"f1\" \"f2\""},
        {"gzip never multithreads", C7zip::Format_GZip,
         [&](C7zip& z) {
             // GZip gets no -mmt even with multithreading on, while Xz below does.
             z.m_bMultithreading = true;
             return z.AddFilesToArchive("arc", files, values);
         },
         "a -tgzip  \"arc\" \"f1\" \"f2\""},
        {"xz multithreads", C7zip::Format_Xz,
         [&](C7zip& z) {
             z.m_bMultithreading = true;
             return z.AddFilesToArchive("arc", files, values);
         },
         "a -txz  -mmt \"arc\" \"f1\" \"f2\""},
        {"every switch in order", C7zip::Format_7z,
         [&](C7zip& z) {
             // With every option set and Format_7z, which adds no -t switch, the order is -mmt,
             // -spf, password, -bso0, level, -ssw, archive, -r, files, and the extra switches
             // last.
             z.m_bMultithreading = true;
             z.m_bSharedFiles = true;
             z.m_nCompressionLevel = 1;
             z.m_strPassword = "pw";
             z.m_pOptions->m_bFullPaths = true;
             z.m_pOptions->m_bQuiet = true;
             z.m_pOptions->m_bRecursive = true;
             z.m_pOptions->m_strExtraSwitches = "-extra";
             return z.AddFilesToArchive("arc", files, values);
         },
         "a -mmt -spf -p\"pw\" -bso0 -mx1 -ssw \"arc\" -r \"f1\" \"f2\" -extra"},
        {"list file", C7zip::Format_Zip,
         [&](C7zip& z) {
             std::string list = "list";
             return z.AddFilesToArchive("arc", list, values);
         },
         "a -tzip  \"arc\" @\"list\""},
        {"pairs in key order", C7zip::Format_Zip,
         [&](C7zip& z) {
             // Given k2 first, std::map still orders k before k2; each pair becomes
             // @@"key":"value" after -r.
             std::map<std::wstring, std::wstring> pairs{{L"k2", L"v2"}, {L"k", L"v"}};
             z.m_pOptions->m_bRecursive = true;
             return z.AddFilesToArchive("arc", pairs, values);
         },
         "a -tzip  \"arc\" -r @@\"k\":\"v\" @@\"k2\":\"v2\""},
        {"delete quotes its names", C7zip::Format_Zip,
         [&](C7zip& z) {
             // Names that look like switches or hold spaces are quoted like any other, so "-rf"
             // stays a file name.
             std::vector<std::string> names{"-rf", "a b"};
             return z.DeleteFilesFromArchive("arc", names);
         },
         "d \"arc\" \"-rf\" \"a b\""},
        {"extract into a folder", C7zip::Format_Zip,
         [&](C7zip& z) {
             // The destination becomes -o"/out" after the archive name.
             std::string folder = "/out";
             return z.ExtractFilesFromArchive("arc", folder);
         },
         "e -tzip  -y \"arc\" -o\"/out\""},
        {"list", C7zip::Format_BZip2,
         [&](C7zip& z) {
             std::vector<C7zMetaData> entries;
             return z.ListFilesInArchive("arc", entries);
         },
         "l -tbzip2  \"arc\""},
        {"raw command", C7zip::Format_Zip, [&](C7zip& z) { return z.RunCommandLine("t \"x\""); }, "t \"x\""},
    };
    // A fresh C7zip per case keeps one lambda's settings out of the next; SCOPED_TRACE names the
    // failing case.
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        C7zip zip(KW_TEST_7Z_RECORDER_DIR, c.format);
        ASSERT_FALSE(zip.Initialize().IsError());
        EXPECT_FALSE(c.run(zip).IsError());
        EXPECT_EQ(m_recorder.Command(), c.command);
    }
}

TEST_F(C7zipTest, ExclusionsAndVolumesAccumulate)
{
    C7zip zip(KW_TEST_7Z_RECORDER_DIR, C7zip::Format_7z);
    ASSERT_FALSE(zip.Initialize().IsError());
    // With both flags false a pattern becomes -x!"...", with both true a list file becomes
    // -xr@"..."; each call appends its switch.
    zip.AddExcludeList("*.tmp", false, false);
    zip.AddExcludeList("skip.lst", true, true);
    zip.SetVolumeSize(100, C7zip::Volume_Megabytes);
    const std::string exclusions = "-x!\"*.tmp\" -xr@\"skip.lst\" ";
    // GetCommonSwitches returns the gathered exclusions with a trailing space; Format_7z adds no
    // -t switch before them.
    EXPECT_EQ(zip.GetCommonSwitches(), exclusions);

    ASSERT_FALSE(zip.AddFilesToArchive("arc", m_files, m_values).IsError());
    // Add puts the exclusions before the archive and the volume switch after the files; extract
    // and list also carry the exclusions, delete carries none.
    EXPECT_EQ(m_recorder.Command(), "a " + exclusions + "\"arc\" \"f1\" \"f2\" -v100m ");
    ASSERT_FALSE(zip.ExtractFilesFromArchive("arc", m_noFolder).IsError());
    EXPECT_EQ(m_recorder.Command(), "e " + exclusions + "-y \"arc\"");
    std::vector<C7zMetaData> entries;
    ASSERT_FALSE(zip.ListFilesInArchive("arc", entries).IsError());
    EXPECT_EQ(m_recorder.Command(), "l " + exclusions + "\"arc\"");
    ASSERT_FALSE(zip.DeleteFilesFromArchive("arc", m_files).IsError());
    EXPECT_EQ(m_recorder.Command(), "d \"arc\" \"f1\" \"f2\"");

    // A second SetVolumeSize appends, so both -v100m and -v2k appear.
    zip.SetVolumeSize(2, C7zip::Volume_Kilobytes);
    std::string list = "l";
    ASSERT_FALSE(zip.AddFilesToArchive("arc", list, m_values).IsError());
    EXPECT_EQ(m_recorder.Command(), "a " + exclusions + "\"arc\" @\"l\" -v100m -v2k ");
}

TEST_F(C7zipTest, RecordCarriesListingAndValuesOnlyWhereDue)
{
    C7zip zip(KW_TEST_7Z_RECORDER_DIR, C7zip::Format_Zip);
    ASSERT_FALSE(zip.Initialize().IsError());
    // Seeded with the opposite of the expected values so Pointers must overwrite them.
    bool listing = true, values = false;
    size_t count = 0;
    m_values[L"key"] = L"value";
    // One value pair means a values map of one entry and no listing output.
    ASSERT_FALSE(zip.AddFilesToArchive("arc", m_files, m_values).IsError());
    m_recorder.Pointers(listing, values, count);
    EXPECT_FALSE(listing);
    EXPECT_TRUE(values);
    EXPECT_EQ(count, 1u);

    // entries starts with one element; the listing appends behind it, giving three with index 0
    // untouched.
    std::vector<C7zMetaData> entries(1);
    ASSERT_FALSE(zip.ListFilesInArchive("arc", entries).IsError());
    m_recorder.Pointers(listing, values, count);
    EXPECT_TRUE(listing);
    EXPECT_FALSE(values);
    // Appended behind what the caller held, names in UTF-8, values copied unchanged.
    ASSERT_EQ(entries.size(), 3u);
    // The handler reports a directory of mode 040755 and a file below it whose size comes back as
    // sizeLow 5 and sizeHigh 1.
    EXPECT_EQ(entries[1].name, "d\xc3\xa9j\xc3\xa0");
    EXPECT_EQ(entries[1].type, "D");
    EXPECT_EQ(entries[1].mode, 040755u);
    EXPECT_EQ(entries[2].name, "d\xc3\xa9j\xc3\xa0/f");
    EXPECT_EQ(entries[2].sizeLow, 5u);
    EXPECT_EQ(entries[2].sizeHigh, 1u);
    EXPECT_EQ(entries[2].type, "F");
}

TEST_F(C7zipTest, CommandsBeforeInitializeAndEmptyArguments)
{
    // Initialize is never called, so every operation must fail with the not-ready code and its own
    // message; the calls run in order while the array is built.
    C7zip zip(KW_TEST_7Z_RECORDER_DIR, C7zip::Format_Zip);
    std::string list = "list";
    std::string folder;
    std::map<std::wstring, std::wstring> pairs{{L"a", L"b"}};
    std::vector<C7zMetaData> entries;
    const struct {
        CJyError error;
        const char* text;
    } before[] = {
        {zip.AddFilesToArchive("arc", m_files, m_values), "7zip is not initialized to add files to archive"},
        {zip.AddFilesToArchive("arc", list, m_values), "7zip is not initialized to add files to archive"},
        {zip.AddFilesToArchive("arc", pairs, m_values), "7zip is not initialized to add files to archive"},
        {zip.DeleteFilesFromArchive("arc", m_files), "7zip is not initialized to delete files from archive"},
        {zip.ExtractFilesFromArchive("arc", folder), "7zip is not initialized to extract file(s) from archive"},
        {zip.ExtractFilesWithFullPathsFromArchive("arc", folder),
         "7zip is not initialized to extract file(s) from archive"},
        {zip.ListFilesInArchive("arc", entries), "not initialized"},
        {zip.RunCommandLine("l x"), "not initialized"},
    };
    for (const auto& c : before) {
        EXPECT_EQ(c.error.GetCode(), kWin32NotReady) << c.text;
        EXPECT_THAT(c.error.AsString(), HasSubstr(c.text));
    }

    ASSERT_FALSE(zip.Initialize().IsError());
    // Call total after Initialize: empty lists are refused with the not-ready code and a message
    // before anything reaches the handler, and the total is checked unchanged at the end.
    const int calls = m_recorder.Calls();
    std::vector<std::string> none;
    std::map<std::wstring, std::wstring> noPairs;
    std::string noList;
    const struct {
        CJyError error;
        const char* text;
    } empty[] = {
        {zip.AddFilesToArchive("arc", none, m_values), "File paths list is empty"},
        {zip.AddFilesToArchive("arc", noPairs, m_values), "File paths list is empty"},
        {zip.AddFilesToArchive("arc", noList, m_values), "List file path is empty"},
        {zip.DeleteFilesFromArchive("arc", none), "File list is empty"},
    };
    for (const auto& c : empty) {
        EXPECT_EQ(c.error.GetCode(), kWin32NotReady) << c.text;
        EXPECT_THAT(c.error.AsString(), HasSubstr(c.text));
    }
    EXPECT_EQ(m_recorder.Calls(), calls);
}

TEST_F(C7zipTest, DoubleQuotesAreRefusedEverywhere)
{
    C7zip zip(KW_TEST_7Z_RECORDER_DIR, C7zip::Format_Zip);
    ASSERT_FALSE(zip.Initialize().IsError());
    // A double quote in any argument is refused with the bad-argument code; unrefused, "a\" -sdel
    // \"b" would close the quoted name and put -sdel in the command as a switch.
    const int calls = m_recorder.Calls();
    std::vector<std::string> quoted{"ok", "a\" -sdel \"b"};
    std::string folder = "/o\"ut";
    std::string list = "li\"st";
    std::map<std::wstring, std::wstring> pairs{{L"k", L"v\""}};
    std::string none;
    std::vector<C7zMetaData> entries;
    const CJyError errors[] = {
        zip.AddFilesToArchive("arc", quoted, m_values),
        zip.AddFilesToArchive("a\"rc", m_files, m_values),
        zip.AddFilesToArchive("arc", list, m_values),
        zip.AddFilesToArchive("arc", pairs, m_values),
        zip.DeleteFilesFromArchive("arc", quoted),
        zip.DeleteFilesFromArchive("a\"rc", m_files),
        zip.ExtractFilesFromArchive("arc", folder),
        zip.ExtractFilesWithFullPathsFromArchive("a\"rc", none),
        zip.ListFilesInArchive("a\"rc", entries),
    };
    // Every call above must report the bad-argument code.
    for (const CJyError& error : errors)
        EXPECT_EQ(error.GetCode(), kWin32BadArgument) << error.AsString();

    // A pattern that cannot be quoted is not dropped: it fails every command that would carry it.
    zip.AddExcludeList("x\"y", false, false);
    // Extract and add carry exclusions, so both fail and the call total stays unchanged; delete
    // carries none, so it still succeeds.
    EXPECT_EQ(zip.ExtractFilesFromArchive("arc", none).GetCode(), kWin32BadArgument);
    EXPECT_EQ(zip.AddFilesToArchive("arc", m_files, m_values).GetCode(), kWin32BadArgument);
    EXPECT_EQ(m_recorder.Calls(), calls);
    EXPECT_FALSE(zip.DeleteFilesFromArchive("arc", m_files).IsError());
}

TEST_F(C7zipTest, HandlerFailuresCarryItsCodeAndText)
{
    C7zip zip(KW_TEST_7Z_RECORDER_DIR, C7zip::Format_Zip);
    ASSERT_FALSE(zip.Initialize().IsError());
    std::string none;

    // With only the wide text set, the error shows it as UTF-8, and result 7 gives code
    // 0xEDDD0007; the chain holds at least two entries.
    m_recorder.Answer(7, "", L"wide f\u00e4ilure");
    CJyError error = zip.ExtractFilesFromArchive("arc", none);
    EXPECT_EQ(static_cast<uint32_t>(error.GetCode()), 0xEDDD0007u);
    EXPECT_THAT(error.AsString(), HasSubstr("wide f\xc3\xa4ilure"));
    EXPECT_GE(ChainLength(error), 2u);

    // When both texts are set, the error keeps the narrow one and leaves out the wide one.
    m_recorder.Answer(2, "narrow", L"wide");
    error = zip.AddFilesToArchive("arc", m_files, m_values);
    EXPECT_EQ(static_cast<uint32_t>(error.GetCode()), 0xEDDD0002u);
    EXPECT_THAT(error.AsString(), HasSubstr("narrow"));
    EXPECT_THAT(error.AsString(), Not(HasSubstr("wide")));

    // A handler that echoes its command must not carry the pass phrase into the error.
    zip.m_strPassword = "s3cret";
    // The handler echoes the password switch; the error must show it as -p"***" with the pass
    // phrase gone.
    m_recorder.Answer(1, "bad switch -p\"s3cret\"", L"");
    std::vector<C7zMetaData> entries;
    error = zip.ListFilesInArchive("arc", entries);
    EXPECT_THAT(error.AsString(), Not(HasSubstr("s3cret")));
    EXPECT_THAT(error.AsString(), HasSubstr("-p\"***\""));
}

TEST_F(C7zipTest, MissingHandlerGivesTheLoaderError)
{
    // The error carries the loader's code and the full path tried, and its chain has at least two
    // entries.
    C7zip zip("/nonexistent-7z-folder", C7zip::Format_Zip);
    CJyError error = zip.Initialize();
    EXPECT_EQ(error.GetCode(), kErrNo14);
    EXPECT_THAT(error.AsString(), HasSubstr("/nonexistent-7z-folder/lib7z.so"));
    EXPECT_GE(ChainLength(error), 2u);
    // Still not initialized, and a later try may succeed.
    std::string none;
    // A failed Initialize leaves the object uninitialized, so operations still report not-ready.
    EXPECT_EQ(zip.ExtractFilesFromArchive("arc", none).GetCode(), kWin32NotReady);

    // Without a folder the bare name goes to the loader, which finds the handler this test has
    // already loaded under that name.
    C7zip byName(nullptr, C7zip::Format_Zip);
    EXPECT_FALSE(byName.Initialize().IsError());
}

TEST(C7zipFormat, FormatStrings)
{
    // Each named format maps to its -t switch with a trailing space; Format_7z and the
    // out-of-range value 9 both give an empty string.
    EXPECT_EQ(GetFormatString(C7zip::Format_Zip), "-tzip ");
    EXPECT_EQ(GetFormatString(C7zip::Format_GZip), "-tgzip ");
    EXPECT_EQ(GetFormatString(C7zip::Format_BZip2), "-tbzip2 ");
    EXPECT_EQ(GetFormatString(C7zip::Format_Xz), "-txz ");
    EXPECT_EQ(GetFormatString(C7zip::Format_7z), "");
    EXPECT_EQ(GetFormatString(static_cast<C7zip::CompressionFormat>(9)), "");
}

}  // namespace c7zip_test
