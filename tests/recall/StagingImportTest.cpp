// Importing the staging file the data-mover service filled: its 133-byte header skipped, the
// document read whole or streamed, the importer set to replace or create.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "RecallTest.h"

namespace staging_import_test {

const char kUnid[] = "00000011000000220000003300000044";
const std::string kHeader(133, 'H');

// The document's XML for the stand-in's importer, padded with blanks to length bytes. The blanks
// follow the document, so that a piece of the text that was cut short still holds it whole: only
// the recaller can tell that the file was not read to its end.
std::string DocumentXml(const std::string& unid, size_t length)
{
    std::string xml = "<document><noteinfo unid='" + unid + "'/></document>";
    if (length > xml.size())
        xml.append(length - xml.size(), ' ');
    return xml;
}

int OpenDescriptors()
{
    int count = 0;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr)
        return -1;
    while (readdir(folder) != nullptr)
        ++count;
    closedir(folder);
    return count;
}

std::string ImportedBytes()
{
    std::string bytes(notes_test_import_bytes(nullptr, 0), '\0');
    notes_test_import_bytes(&bytes[0], bytes.size());
    return bytes;
}

class StagingImportTest : public RecallTest {
protected:
    void SetUp() override
    {
        RecallTest::SetUp();
        Initialize();
        staging = folder / "kwlndm_staging";
        recaller.SetStagingPathForTest(staging.c_str());
    }
    void Write(const std::string& bytes)
    {
        std::ofstream out(staging, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::string staging;
};

// The second read comes up short: half of what was asked for.
unsigned g_readCalls = 0;
size_t ShortRead(void* buffer, size_t size, size_t count, FILE* file)
{
    if (++g_readCalls == 2)
        return fread(buffer, size, count / 2, file);
    return fread(buffer, size, count, file);
}

size_t ReadOneByteLess(void* buffer, size_t size, size_t count, FILE* file)
{
    return fread(buffer, size, count > 0 ? count - 1 : 0, file);
}

int FailingSeek(FILE*, off_t, int)
{
    return -1;
}

TEST_F(StagingImportTest, WholeBelowTheThresholdStreamedFromIt)
{
    struct Case {
        size_t size;
        const char* mode;
        bool streamed;
    } const cases[] = {
        {39999999, "Current notesize is within the notesize threshold", false},
        {40000000, "Size of current note exceeded notesize threshold", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string xml = DocumentXml(kUnid, c.size - kHeader.size());
        Write(kHeader + xml);
        RecallLog().clear();
        const int descriptors = OpenDescriptors();
        ASSERT_EQ(recaller.RestoreNoteFromFile(), 1);
        EXPECT_EQ(OpenDescriptors(), descriptors);
        EXPECT_TRUE(Logged("RestoreNoteFromFile", 1, c.mode));
        EXPECT_TRUE(Logged("RestoreNoteFromFile", 1, "Opened staging file: [" + staging + "]."));
        EXPECT_TRUE(Logged("RestoreNoteFromFile", 1, "Closed staging file: [" + staging + "]."));
        EXPECT_TRUE(Logged("RestoreNoteFromFile", 3, "Returned from Import() for note 42"));
        EXPECT_TRUE(Logged("Import", 3, "returned form Importstreamfunc for note 42- result 0"));
        EXPECT_TRUE(ImportedBytes() == xml);
        EXPECT_EQ(notes_test_last_import_outcome(), NOTES_TEST_IMPORT_REPLACED);
        EXPECT_EQ(notes_test_import_reader_calls(), (xml.size() + 65535) / 65536 + 1);

        if (!c.streamed)
            continue;
        // A read that comes up short ends the data after the bytes that were read, and the import
        // fails rather than store a cut document.
        g_readCalls = 0;
        lnNoteXMLRecallerActual::SetFileReaderForTest(ShortRead);
        RecallLog().clear();
        EXPECT_EQ(recaller.RestoreNoteFromFile(), 0);
        lnNoteXMLRecallerActual::SetFileReaderForTest(nullptr);
        EXPECT_EQ(ImportedBytes(), xml.substr(0, 65536 + 32768));
        EXPECT_TRUE(Logged("Import", 1,
                           "Error: the restore data file could not be read whole; 98304 of 39999867 bytes were "
                           "imported."));
        EXPECT_TRUE(Logged("RestoreNoteFromFile", 1, "Error: failure retrieving data from restore data file."));
        EXPECT_TRUE(Logged("RestoreNoteFromFile", 1, "Closed staging file: [" + staging + "]."));
        EXPECT_EQ(OpenDescriptors(), descriptors);
        EXPECT_EQ(notes_test_open_importers(), 0u);
    }
}

TEST_F(StagingImportTest, ImporterReplacesOrCreatesWithItsTwoSettings)
{
    Write(kHeader + DocumentXml(kUnid, 300));
    ASSERT_EQ(recaller.RestoreNoteFromFile(), 1);
    EXPECT_EQ(notes_test_last_import_outcome(), NOTES_TEST_IMPORT_REPLACED);
    EXPECT_EQ(notes_test_document_count(database), 1);
    int32_t value = -1;
    ASSERT_EQ(notes_test_importer_property(iDocumentsImportOption, &value), 1);
    EXPECT_EQ(value, DXLIMPORTOPTION_REPLACE_ELSE_CREATE);
    ASSERT_EQ(notes_test_importer_property(iReplicaRequiredForReplaceOrUpdate, &value), 1);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(notes_test_open_importers(), 0u);

    Write(kHeader + DocumentXml("0000000000000000000000000000BEEF", 300));
    ASSERT_EQ(recaller.RestoreNoteFromFile(), 1);
    EXPECT_EQ(notes_test_last_import_outcome(), NOTES_TEST_IMPORT_CREATED);
    EXPECT_EQ(notes_test_document_count(database), 2);
    EXPECT_EQ(notes_test_document_xml(database, "0000000000000000000000000000BEEF", nullptr, 0), 300);
}

TEST_F(StagingImportTest, FilesWithoutADocumentAreRefused)
{
    for (size_t size : {0, 1, 133}) {
        SCOPED_TRACE(size);
        Write(std::string(size, 'H'));
        RecallLog().clear();
        EXPECT_EQ(recaller.RestoreNoteFromFile(), 0);
        EXPECT_TRUE(Logged("Import", 1, "Error: invalid parameters passed in."));
        EXPECT_TRUE(Logged("RestoreNoteFromFile", 1, "Error: failure retrieving data from restore data file."));
        EXPECT_FALSE(Logged("Import", 3, "creating Importer for note 42"));
        EXPECT_EQ(notes_test_import_reader_calls(), 0u);
    }

    // Exactly its last byte reaches the importer, which cannot take one byte for a document.
    Write(kHeader + "Z");
    RecallLog().clear();
    EXPECT_EQ(recaller.RestoreNoteFromFile(), 0);
    EXPECT_EQ(ImportedBytes(), "Z");
    EXPECT_TRUE(Logged("Import", 1, "Error: general import failure. DXLImport(...) returned: [4]."));
    EXPECT_EQ(notes_test_open_importers(), 0u);

    // A size the 32-bit counts cannot hold (a sparse file).
    Write("");
    ASSERT_EQ(truncate(staging.c_str(), 2147483648LL), 0);
    RecallLog().clear();
    EXPECT_EQ(recaller.RestoreNoteFromFile(), 0);
    EXPECT_TRUE(Logged("RestoreNoteFromFile", 1, "Size of current note exceeded notesize threshold"));
    EXPECT_TRUE(Logged("Import", 1, "Error: invalid parameters passed in."));
    EXPECT_TRUE(Logged("RestoreNoteFromFile", 1, "Closed staging file: [" + staging + "]."));

    unlink(staging.c_str());
    RecallLog().clear();
    EXPECT_EQ(recaller.RestoreNoteFromFile(), 0);
    EXPECT_EQ(RecallLog(), (std::vector<RecallLogLine>{
                               {"RestoreNoteFromFile", 1,
                                "Error: unable to open restore data file. fopen(...) returned NULL."},
                               {"RestoreNoteFromFile", 1,
                                "Error: the staging file [" + staging + "] could not be opened for reading: errno [" +
                                    std::to_string(ENOENT) + "]: [" + strerror(ENOENT) + "]."}}));
}

TEST_F(StagingImportTest, SocketAtTheNameIsNamedThoughItCannotBeOpened)
{
    // open() refuses a socket outright; the log still says what stands there.
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(staging.size(), sizeof address.sun_path);
    memcpy(address.sun_path, staging.c_str(), staging.size() + 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    EXPECT_EQ(recaller.RestoreNoteFromFile(), 0);
    close(listener);
    EXPECT_EQ(RecallLog(), (std::vector<RecallLogLine>{
                               {"RestoreNoteFromFile", 1,
                                "Error: unable to open restore data file. fopen(...) returned NULL."},
                               {"RestoreNoteFromFile", 1,
                                "Error: the staging file [" + staging +
                                    "] is a socket, not a regular file; it is not read."}}));
    EXPECT_EQ(notes_test_last_import_outcome(), NOTES_TEST_IMPORT_NONE);
}

TEST_F(StagingImportTest, ShortWholeReadFailsTheImport)
{
    Write(kHeader + DocumentXml(kUnid, 500));
    lnNoteXMLRecallerActual::SetFileReaderForTest(ReadOneByteLess);
    const int descriptors = OpenDescriptors();
    EXPECT_EQ(recaller.RestoreNoteFromFile(), 0);
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_TRUE(Logged("RestoreNoteFromFile", 1,
                       "Error: unable to read restore data file. fread(...) returned: [632] of [633] bytes."));
    EXPECT_TRUE(Logged("RestoreNoteFromFile", 1, "Closed staging file: [" + staging + "]."));
    EXPECT_FALSE(Logged("Import", 3, "creating Importer for note 42"));
    EXPECT_EQ(notes_test_last_import_outcome(), NOTES_TEST_IMPORT_NONE);
}

TEST_F(StagingImportTest, NotesFailuresEndTheImport)
{
    Write(kHeader + DocumentXml(kUnid, 300));
    struct Case {
        const char* function;
        unsigned skip;
        std::string line;
    } const cases[] = {
        {"DXLCreateImporter", 0,
         "Error: unable to create importer. DXLCreateImporter(...) returned: [32771]. Resulting error string: "
         "[Invalid parameter]."},
        {"DXLSetImporterProperty", 0,
         "Error: failed to configure DXL importer. DXLSetImporterProperty(...) returned: [32771]. Resulting error "
         "string: [Invalid parameter]."},
        {"DXLSetImporterProperty", 1,
         "Error: failed to configure DXL importer. DXLSetImporterProperty(...) returned: [32771]. Resulting error "
         "string: [Invalid parameter]."},
        {"DXLImport", 0, "Error: general import failure. DXLImport(...) returned: [32771]."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " after " + std::to_string(c.skip));
        notes_test_fail_call(c.function, 0x8000 | NOTES_ERR_BAD_PARAMETER, c.skip);
        RecallLog().clear();
        EXPECT_EQ(recaller.RestoreNoteFromFile(), 0);
        notes_test_fail_call(c.function, 0, 0);
        EXPECT_TRUE(Logged("Import", 1, c.line));
        EXPECT_TRUE(Logged("RestoreNoteFromFile", 1, "Error: failure retrieving data from restore data file."));
        EXPECT_EQ(notes_test_open_importers(), 0u);
        EXPECT_EQ(notes_test_document_xml(database, kUnid, nullptr, 0), -1);
    }
}

TEST_F(StagingImportTest, StreamReaderHandsOverOnlyWhatItRead)
{
    Write(kHeader + "0123456789");
    FILE* file = fopen(staging.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    ImportStreamState state{nullptr, file, 10, 0, true, false};
    unsigned char buffer[16] = {};
    EXPECT_EQ(lnNoteXMLRecallerActual::DXLImportStreamFunc(buffer, 4, &state), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "0123");
    EXPECT_EQ(lnNoteXMLRecallerActual::DXLImportStreamFunc(nullptr, 4, &state), 0u);
    EXPECT_EQ(lnNoteXMLRecallerActual::DXLImportStreamFunc(buffer, 4, nullptr), 0u);

    lnNoteXMLRecallerActual::SetFileReaderForTest(ReadOneByteLess);
    EXPECT_EQ(lnNoteXMLRecallerActual::DXLImportStreamFunc(buffer, 4, &state), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "456");
    EXPECT_TRUE(state.failed);
    EXPECT_EQ(lnNoteXMLRecallerActual::DXLImportStreamFunc(buffer, 4, &state), 0u);
    lnNoteXMLRecallerActual::SetFileReaderForTest(nullptr);

    // A failed seek hands over nothing: reading on from wherever the file stands would give the
    // wrong bytes.
    state = ImportStreamState{nullptr, file, 10, 0, true, false};
    lnNoteXMLRecallerActual::SetFileSeekerForTest(FailingSeek);
    EXPECT_EQ(lnNoteXMLRecallerActual::DXLImportStreamFunc(buffer, 4, &state), 0u);
    EXPECT_TRUE(state.failed);
    fclose(file);

    // From memory, the last piece is what remains.
    const unsigned char memory[] = "abcdef";
    state = ImportStreamState{memory, nullptr, 6, 0, false, false};
    EXPECT_EQ(lnNoteXMLRecallerActual::DXLImportStreamFunc(buffer, 4, &state), 4u);
    EXPECT_EQ(lnNoteXMLRecallerActual::DXLImportStreamFunc(buffer, 4, &state), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 2), "ef");
    EXPECT_EQ(lnNoteXMLRecallerActual::DXLImportStreamFunc(buffer, 4, &state), 0u);
    EXPECT_FALSE(state.failed);
}

}  // namespace staging_import_test
