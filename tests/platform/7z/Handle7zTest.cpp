/*
 * Exercises the C7zip front end over the archive handler of this build. Each test writes real
 * files into a fresh temporary folder, runs the front end on them, and checks the result by
 * listing, by extracting, by the system's own compression tools or by the raw bytes of the
 * archive. The fixture makes an empty "out" folder for extractions, builds one initialized front
 * end per format through Front, and flattens listings into names through Names. Failures are told
 * apart by the handler's number in the low 16 bits of the error code. libarchive writes the
 * archives whose member names or hard links point outside the extraction folder.
 */
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/TempFolder.h"
#include "foundation/C7zip.h"
#include "foundation/FXString.h"

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

namespace handle7z_test {

// A file that cannot be opened yields an empty string rather than an exception, so a missing
// output shows up as a failed comparison.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before the next line reads or archives it.
void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// The same seed always gives the same bytes, so a failure repeats from run to run. Each 32-bit
// output is cut to its low byte. Data like this hardly compresses, which the volume test relies on
// to get several pieces.
std::string RandomBytes(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator());
    return bytes;
}

// Keeps only the low 16 bits, the handler's own number. Use it where the high half of the code
// does not matter.
uint32_t HandlerCode(const CJyError& error)
{
    return static_cast<uint32_t>(error.GetCode()) & 0xFFFFu;
}

// Matches only when the whole code is the fixed high half with code in the low bits. For code 2
// the error must equal 0xEDDD0002 exactly, so an error from another layer that has the same low
// bits does not pass.
bool IsHandlerError(const CJyError& error, uint32_t code)
{
    return static_cast<uint32_t>(error.GetCode()) == (0xEDDD0000u | code);
}

class Handle7zTest : public ::testing::Test {
protected:
    // mkdir returns 0 only if it created the folder, so "out" starts empty for every test. A
    // failed ASSERT here stops the test before its body runs.
    void SetUp() override
    {
        ASSERT_FALSE(m_temp.path().empty());
        m_out = m_temp / "out";
        ASSERT_EQ(mkdir(m_out.c_str(), 0755), 0);
    }
    // A front end of the given type over the handler of this build.
    std::unique_ptr<C7zip> Front(C7zip::CompressionFormat format)
    {
        // If initialization fails, the failure is recorded but the front end is still returned, so
        // the test goes on and usually fails again at its first call.
        std::unique_ptr<C7zip> zip(new C7zip(KW_LIB7Z_DIR, format));
        CJyError error = zip->Initialize();
        EXPECT_FALSE(error.IsError()) << error.AsString();
        return zip;
    }
    std::vector<std::string> Names(C7zip& zip, const std::string& archive)
    {
        // A failed listing records a failure and leaves names empty, which then fails the matcher
        // that follows.
        std::vector<C7zMetaData> entries;
        CJyError error = zip.ListFilesInArchive(archive, entries);
        EXPECT_FALSE(error.IsError()) << error.AsString();
        std::vector<std::string> names;
        for (const C7zMetaData& entry : entries)
            names.push_back(entry.name + (entry.type == "D" ? "/" : ""));
        return names;
    }

    // The fixture's own temporary folder; operator/ joins it with a name into a full path string.
    kwtest::TempFolder m_temp;
    std::string m_out;
    // Passed empty to every AddFilesToArchive call in this file.
    std::map<std::wstring, std::wstring> m_values;
};

TEST_F(Handle7zTest, SingleFileCompressorsRoundTripAndPassTheirOwnTools)
{
    const struct {
        C7zip::CompressionFormat format;
        const char* extension;
        const char* tool;
    } cases[] = {
        {C7zip::Format_BZip2, ".bz2", "bzip2 -t"},
        {C7zip::Format_Xz, ".xz", "xz -t"},
        {C7zip::Format_GZip, ".gz", "gzip -t"},
    };
    // The random middle keeps the stream from shrinking much and makes the round trip compare
    // binary content. The total size is also checked against the listed sizeLow.
    const std::string log = "2026-12-14 line one\n" + RandomBytes(200000, 1) + "\nlast line\n";
    WriteFile(m_temp / "debug.log", log);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        auto zip = Front(c.format);
        std::vector<std::string> files{m_temp / "debug.log"};
        const std::string archive = m_temp / (std::string("debug.log") + c.extension);
        CJyError error = zip->AddFilesToArchive(archive, files, m_values);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        // system returns 0 only when the tool's own integrity test exits 0. The archive path is
        // single-quoted for the shell.
        EXPECT_EQ(system((std::string(c.tool) + " '" + archive + "'").c_str()), 0);

        error = zip->ExtractFilesFromArchive(archive, m_out);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        // Comparing with EXPECT_TRUE keeps gtest from printing both 200 KB strings on a mismatch.
        EXPECT_TRUE(ReadFile(m_out + "/debug.log") == log);
        std::vector<C7zMetaData> entries;
        ASSERT_FALSE(zip->ListFilesInArchive(archive, entries).IsError());
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].name, "debug.log");
        EXPECT_EQ(entries[0].sizeLow, log.size());
        EXPECT_EQ(entries[0].type, "F");
        // Removed so that the next format's extraction into the same folder cannot pass on a file
        // left over from the previous one.
        unlink((m_out + "/debug.log").c_str());
    }

    // One stream holds one file.
    WriteFile(m_temp / "second", "2");
    auto zip = Front(C7zip::Format_BZip2);
    std::vector<std::string> two{m_temp / "debug.log", m_temp / "second"};
    CJyError error = zip->AddFilesToArchive(m_temp / "two.bz2", two, m_values);
    // Refused with handler code 1, the same code the malformed command lines get in the last test,
    // and no archive is left behind.
    EXPECT_TRUE(IsHandlerError(error, 1)) << error.AsString();
    EXPECT_FALSE(kwtest::PathExists(m_temp / "two.bz2"));
}

TEST_F(Handle7zTest, RecursiveFolderListsEveryMemberAndExtractsWithPaths)
{
    const std::string tree = m_temp / "tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0755), 0);
    WriteFile(tree + "/a.txt", "a");
    WriteFile(tree + "/skip.tmp", "t");
    WriteFile(tree + "/sub/b.txt", std::string(70000, 'b'));
    WriteFile(tree + "/sub/deep.tmp", "t");
    for (const auto format : {C7zip::Format_Zip, C7zip::Format_7z}) {
        // The trace prints the enum value, so a failure names the format it happened in.
        SCOPED_TRACE(format);
        const std::string archive = m_temp / (format == C7zip::Format_Zip ? "tree.zip" : "tree.7z");
        auto zip = Front(format);
        // Recursion is switched on through the options object before the add, not through a
        // command switch.
        zip->m_pOptions->m_bRecursive = true;
        std::vector<std::string> files{tree};
        CJyError error = zip->AddFilesToArchive(archive, files, m_values);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_THAT(Names(*zip, archive), UnorderedElementsAre("tree/", "tree/a.txt", "tree/skip.tmp", "tree/sub/",
                                                               "tree/sub/b.txt", "tree/sub/deep.tmp"));

        const std::string folder = m_out + (format == C7zip::Format_Zip ? "/zip" : "/7z");
        // The zip or 7z subfolder does not exist yet, so extraction must create it along with the
        // whole tree below it.
        error = zip->ExtractFilesWithFullPathsFromArchive(archive, const_cast<std::string&>(folder));
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(ReadFile(folder + "/tree/sub/b.txt"), std::string(70000, 'b'));
    }

    // Without -r a named folder brings only the files directly in it; exclusions apply by whole
    // name, or by last name at every level when recursive.
    auto zip = Front(C7zip::Format_Zip);
    std::vector<std::string> files{tree};
    ASSERT_FALSE(zip->AddFilesToArchive(m_temp / "flat.zip", files, m_values).IsError());
    // Without recursion even the "tree/sub/" folder entry is absent, not just its files.
    EXPECT_THAT(Names(*zip, m_temp / "flat.zip"), UnorderedElementsAre("tree/", "tree/a.txt", "tree/skip.tmp"));
    zip->m_pOptions->m_bRecursive = true;
    // Recursion stays on from the line above, so both the top-level skip.tmp and sub/deep.tmp must
    // be dropped, while the sub folder itself stays.
    zip->AddExcludeList("*.tmp", false, true);
    ASSERT_FALSE(zip->AddFilesToArchive(m_temp / "excl.zip", files, m_values).IsError());
    EXPECT_THAT(Names(*zip, m_temp / "excl.zip"), UnorderedElementsAre("tree/", "tree/a.txt", "tree/sub/",
                                                                       "tree/sub/b.txt"));
}

TEST_F(Handle7zTest, ListFilesAndNamePairs)
{
    WriteFile(m_temp / "one", "1");
    WriteFile(m_temp / "two", "22");
    // The / operator binds tighter than +, so the list reads "<temp>/one\n<temp>/two\n", one
    // absolute path a line.
    WriteFile(m_temp / "names.lst", m_temp / "one\n" + m_temp / "two\n");
    auto zip = Front(C7zip::Format_Zip);
    std::string list = m_temp / "names.lst";
    // The string overload takes a list file. Its entries are stored under their bare names,
    // without the folder part of the listed paths.
    ASSERT_FALSE(zip->AddFilesToArchive(m_temp / "l.zip", list, m_values).IsError());
    EXPECT_THAT(Names(*zip, m_temp / "l.zip"), UnorderedElementsAre("one", "two"));

    // Each source path maps to the name it gets inside the archive. "renamed/first" puts that
    // member under a folder that exists only in the archive.
    std::map<std::wstring, std::wstring> pairs{{FXString::ToWstring(m_temp / "one"), L"renamed/first"},
                                               {FXString::ToWstring(m_temp / "two"), L"second"}};
    ASSERT_FALSE(zip->AddFilesToArchive(m_temp / "p.zip", pairs, m_values).IsError());
    EXPECT_THAT(Names(*zip, m_temp / "p.zip"), UnorderedElementsAre("renamed/first", "second"));

    std::string missing = m_temp / "missing.lst";
    CJyError error = zip->AddFilesToArchive(m_temp / "m.zip", missing, m_values);
    // A list file that does not exist gives handler code 2, and the error text names the list.
    EXPECT_TRUE(IsHandlerError(error, 2)) << error.AsString();
    EXPECT_THAT(error.AsString(), HasSubstr("missing.lst"));
}

TEST_F(Handle7zTest, PassPhraseProtectsZipAndNeverShows)
{
    WriteFile(m_temp / "secret.txt", "the secret content");
    auto zip = Front(C7zip::Format_Zip);
    zip->m_strPassword = "open sesame";
    std::vector<std::string> files{m_temp / "secret.txt"};
    CJyError error = zip->AddFilesToArchive(m_temp / "s.zip", files, m_values);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    // The plain text must not occur anywhere in the archive's bytes, so the content is actually
    // encrypted.
    EXPECT_EQ(ReadFile(m_temp / "s.zip").find("the secret content"), std::string::npos);

    auto wrong = Front(C7zip::Format_Zip);
    // The phrase differs only in the case of its last letter. The check against "sesam", a part
    // both phrases share, shows that the error text carries neither phrase.
    wrong->m_strPassword = "open sesamE";
    error = wrong->ExtractFilesFromArchive(m_temp / "s.zip", m_out);
    EXPECT_TRUE(IsHandlerError(error, 3)) << error.AsString();
    EXPECT_THAT(error.AsString(), Not(HasSubstr("sesam")));
    auto none = Front(C7zip::Format_Zip);
    // With no phrase at all the extraction fails with the same number 3. Only the low bits are
    // checked here.
    EXPECT_EQ(HandlerCode(none->ExtractFilesFromArchive(m_temp / "s.zip", m_out)), 3u);

    // The front end that wrote the archive still holds the right phrase and extracts into the same
    // folder.
    error = zip->ExtractFilesFromArchive(m_temp / "s.zip", m_out);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(ReadFile(m_out + "/secret.txt"), "the secret content");

    // Only zip can carry a pass phrase; the refusal does not show it either.
    auto sevenZip = Front(C7zip::Format_7z);
    sevenZip->m_strPassword = "open sesame";
    error = sevenZip->AddFilesToArchive(m_temp / "s.7z", files, m_values);
    EXPECT_TRUE(IsHandlerError(error, 1)) << error.AsString();
    EXPECT_THAT(error.AsString(), Not(HasSubstr("sesame")));
}

TEST_F(Handle7zTest, VolumesStayWithinTheirSizeAndExtractWhole)
{
    // Random data of 3 MiB barely compresses, so 1 MB volumes must come out as at least three
    // pieces.
    const std::string data = RandomBytes(3 * 1024 * 1024, 2);
    WriteFile(m_temp / "big.bin", data);
    auto zip = Front(C7zip::Format_Zip);
    zip->SetVolumeSize(1, C7zip::Volume_Megabytes);
    std::vector<std::string> files{m_temp / "big.bin"};
    const std::string archive = m_temp / "big.zip";
    CJyError error = zip->AddFilesToArchive(archive, files, m_values);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    // With a volume size set, the archive name itself is not written; only numbered pieces are.
    EXPECT_FALSE(kwtest::PathExists(archive));
    unsigned volumes = 0;
    // The condition builds ".001", ".002" and so on with snprintf and stops at the first missing
    // number, so volumes counts the pieces. For example, pieces .001 to .004 end the loop with
    // volumes equal to 4.
    for (char name[16]; snprintf(name, sizeof(name), ".%03u", volumes + 1),
                        kwtest::PathExists(archive + name);
         ++volumes) {
        struct stat status;
        ASSERT_EQ(stat((archive + name).c_str(), &status), 0);
        // Every piece must stay within 1024 * 1024 bytes.
        EXPECT_LE(status.st_size, 1024 * 1024);
    }
    EXPECT_GE(volumes, 3u);

    // Extraction must work both from the first piece and from the bare archive name, which does
    // not exist on disk, so the handler has to find the pieces itself.
    for (const std::string& name : {archive + ".001", archive}) {
        error = zip->ExtractFilesFromArchive(name, m_out);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_TRUE(ReadFile(m_out + "/big.bin") == data);
        unlink((m_out + "/big.bin").c_str());
    }
}

TEST_F(Handle7zTest, DeleteRemovesOneMemberAndKeepsTheOthers)
{
    // Each file holds its own name, so reading "keep 2" back also checks its content.
    for (const char* name : {"keep1", "-gone", "keep 2"})
        WriteFile(m_temp / name, name);
    for (const auto format : {C7zip::Format_Zip, C7zip::Format_7z}) {
        SCOPED_TRACE(format);
        const std::string archive = m_temp / (format == C7zip::Format_Zip ? "d.zip" : "d.7z");
        auto zip = Front(format);
        // The names cover a plain name, a leading dash and an embedded space.
        std::vector<std::string> files{m_temp / "keep1", m_temp / "-gone", m_temp / "keep 2"};
        ASSERT_FALSE(zip->AddFilesToArchive(archive, files, m_values).IsError());
        // A name with a leading '-' is a name, not a switch, because it arrives quoted.
        std::vector<std::string> gone{"-gone"};
        CJyError error = zip->DeleteFilesFromArchive(archive, gone);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_THAT(Names(*zip, archive), UnorderedElementsAre("keep1", "keep 2"));
        const std::string folder = m_out + (format == C7zip::Format_Zip ? "/zip" : "/7z");
        ASSERT_FALSE(zip->ExtractFilesFromArchive(archive, const_cast<std::string&>(folder)).IsError());
        EXPECT_EQ(ReadFile(folder + "/keep 2"), "keep 2");
    }
    // The unquoted form of older callers is read as well.
    auto zip = Front(C7zip::Format_Zip);
    // d.zip is the archive the zip pass of the loop left with keep1 and "keep 2". The command
    // deletes keep1 from it.
    CJyError error = zip->RunCommandLine("d " + m_temp / "d.zip" + " keep1");
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_THAT(Names(*zip, m_temp / "d.zip"), UnorderedElementsAre("keep 2"));
}

TEST_F(Handle7zTest, AddingToAnArchiveKeepsItsOtherMembers)
{
    WriteFile(m_temp / "old", "old");
    WriteFile(m_temp / "same", "first");
    auto zip = Front(C7zip::Format_Zip);
    std::vector<std::string> first{m_temp / "old", m_temp / "same"};
    ASSERT_FALSE(zip->AddFilesToArchive(m_temp / "u.zip", first, m_values).IsError());
    // Rewritten before the second add, so the final content tells whether the member was replaced.
    WriteFile(m_temp / "same", "second");
    WriteFile(m_temp / "new", "new");
    std::vector<std::string> second{m_temp / "same", m_temp / "new"};
    CJyError error = zip->AddFilesToArchive(m_temp / "u.zip", second, m_values);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    // Three names, not four: the second "same" replaced the first one instead of being added
    // beside it.
    EXPECT_THAT(Names(*zip, m_temp / "u.zip"), UnorderedElementsAre("old", "same", "new"));
    ASSERT_FALSE(zip->ExtractFilesFromArchive(m_temp / "u.zip", m_out).IsError());
    EXPECT_EQ(ReadFile(m_out + "/same"), "second");
    EXPECT_EQ(ReadFile(m_out + "/old"), "old");

    // Another type under the same name is refused, and the archive stays as it was.
    auto sevenZip = Front(C7zip::Format_7z);
    // A 7z front end pointed at the existing zip is refused with code 1, and the later listing
    // shows the three members unchanged.
    error = sevenZip->AddFilesToArchive(m_temp / "u.zip", second, m_values);
    EXPECT_TRUE(IsHandlerError(error, 1)) << error.AsString();
    EXPECT_THAT(Names(*zip, m_temp / "u.zip"), UnorderedElementsAre("old", "same", "new"));
}

// Writes a zip whose one member carries name, as a hostile archive would.
void WriteHostileZip(const std::string& path, const std::string& name)
{
    // libarchive stores the path name as given, which lets the test plant names that climb out of
    // the extraction folder. An ASSERT failure here returns only from this helper, not from the
    // test.
    struct archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // The declared size matches the four bytes written below.
    archive_entry_set_size(entry, 4);
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK);
    archive_write_data(a, "evil", 4);
    archive_entry_free(entry);
    // Closing finishes the archive before it is freed, so the file on disk is a complete zip.
    archive_write_close(a);
    archive_write_free(a);
}

TEST_F(Handle7zTest, ExtractionStaysInsideTheOutputFolder)
{
    auto zip = Front(C7zip::Format_Zip);
    const std::string inside = m_out + "/inside";
    ASSERT_EQ(mkdir(inside.c_str(), 0755), 0);
    // With inside at <out>/inside, "../escaped" and "a/../../escaped" both resolve to
    // <out>/escaped, and the third name points there directly. Each must fail with code 2 and
    // create nothing there.
    for (const std::string& name : {std::string("../escaped"), std::string("a/../../escaped"), m_out + "/escaped"}) {
        SCOPED_TRACE(name);
        WriteHostileZip(m_temp / "h.zip", name);
        CJyError error = zip->ExtractFilesWithFullPathsFromArchive(m_temp / "h.zip", const_cast<std::string&>(inside));
        EXPECT_TRUE(IsHandlerError(error, 2)) << error.AsString();
        EXPECT_FALSE(kwtest::PathExists(m_out + "/escaped"));
    }
    // A link an archive planted earlier does not lead a later member out.
    ASSERT_EQ(symlink(m_out.c_str(), (inside + "/link").c_str()), 0);
    WriteHostileZip(m_temp / "h.zip", "link/escaped");
    EXPECT_TRUE(IsHandlerError(zip->ExtractFilesWithFullPathsFromArchive(m_temp / "h.zip",
                                                                         const_cast<std::string&>(inside)),
                               2));
    EXPECT_FALSE(kwtest::PathExists(m_out + "/escaped"));

    // Nor does a hard link to a file outside.
    WriteFile(m_temp / "victim", "untouched");
    struct archive* a = archive_write_new();
    // A tar archive can carry a hard-link entry, which this test needs.
    archive_write_set_format_pax_restricted(a);
    ASSERT_EQ(archive_write_open_filename(a, (m_temp / "h.tar").c_str()), ARCHIVE_OK);
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "h");
    archive_entry_set_filetype(entry, AE_IFREG);
    // Seen from <temp>/out/inside, "../../victim" resolves to <temp>/victim, the file written just
    // above.
    archive_entry_set_hardlink(entry, "../../victim");
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK);
    archive_entry_free(entry);
    archive_write_close(a);
    archive_write_free(a);
    EXPECT_TRUE(IsHandlerError(zip->ExtractFilesWithFullPathsFromArchive(m_temp / "h.tar",
                                                                         const_cast<std::string&>(inside)),
                               2));
    // Neither a link nor a copy named h appears inside, and the victim keeps its content.
    EXPECT_FALSE(kwtest::PathExists(inside + "/h"));
    EXPECT_EQ(ReadFile(m_temp / "victim"), "untouched");
}

TEST_F(Handle7zTest, BadCommandLinesAndBadArchives)
{
    auto zip = Front(C7zip::Format_Zip);
    WriteFile(m_temp / "f", "f");
    // Each command is malformed in one way, for example an empty line, an unknown command letter,
    // an unsupported type, a compression level out of range, an add without files, an unknown
    // switch, a volume switch on extraction, or a delete without names. Each must be refused with
    // code 1 before any archive is touched.
    const char* bad[] = {"", "q \"a\"", "a -tcab \"a\" \"f\"", "a -mx10 \"a\" \"f\"", "a \"a\"",
                         "l \"a\" -zz", "e \"a\" -v1m", "d \"a\"", "a \"a\" @@\"k\""};
    for (const char* command : bad) {
        CJyError error = zip->RunCommandLine(command);
        EXPECT_TRUE(IsHandlerError(error, 1)) << command << ": " << error.AsString();
    }
    WriteFile(m_temp / "plain.txt", "not an archive");
    std::vector<C7zMetaData> entries;
    // Both commands are well formed, but the archive is not readable: text that is not an archive,
    // or a file that does not exist. Both give code 2, not 1.
    for (const std::string& archive : {m_temp / "plain.txt", m_temp / "absent.zip"}) {
        CJyError error = zip->ListFilesInArchive(archive, entries);
        EXPECT_TRUE(IsHandlerError(error, 2)) << error.AsString();
    }
    // The file begins like a zip and then stops short. Extraction fails with code 2.
    WriteFile(m_temp / "cut.zip", "PK\x03\x04 truncated");
    EXPECT_TRUE(IsHandlerError(zip->ExtractFilesFromArchive(m_temp / "cut.zip", m_out), 2));
    // The failed listings above added nothing to the vector they were given.
    EXPECT_TRUE(entries.empty());
}

}  // namespace handle7z_test
