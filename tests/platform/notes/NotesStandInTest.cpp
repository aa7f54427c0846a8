// The Notes stand-in keeps the calls and results the recall relies on, and its controls report
// what the calls did.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "notes_test.h"

namespace notes_stand_in_test {

class NotesStandInTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        notes_test_reset();
        database = notes_test_create_database("R1");
        ORIGINATORID originator{};
        originator.File.Innards[0] = 0x11;
        originator.File.Innards[1] = 0x22;
        originator.Note.Innards[0] = 0x33;
        originator.Note.Innards[1] = 0x44;
        originator.Sequence = 7;
        note = notes_test_create_note(database, &originator);
        ASSERT_NE(note, 0u);
    }
    void TearDown() override { notes_test_reset(); }

    std::string line(int index, int saved = 0)
    {
        char text[256];
        return notes_test_body_line(note, saved, index, text, sizeof(text)) < 0 ? "<none>" : text;
    }

    DBHANDLE database = 0;
    NOTEHANDLE note = 0;
};

struct Source {
    std::string text;
    size_t at = 0;
};

uint32_t ReadSource(unsigned char* buffer, uint32_t length, void* action)
{
    Source* source = static_cast<Source*>(action);
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(length, source->text.size() - source->at));
    memcpy(buffer, source->text.data() + source->at, n);
    source->at += n;
    return n;
}

const char kUnid[] = "00000011000000220000003300000044";

TEST_F(NotesStandInTest, TextItemsAndOriginatorId)
{
    char buffer[8];
    EXPECT_EQ(NSFItemGetText(note, "StubData", buffer, sizeof(buffer)), 0);
    ASSERT_EQ(notes_test_set_text_item(note, "StubData", "a?b?c?123456"), 1);
    // Cut to the buffer, NUL-terminated; item names in any letter case.
    EXPECT_EQ(NSFItemGetText(note, "stubdata", buffer, sizeof(buffer)), 7);
    EXPECT_STREQ(buffer, "a?b?c?1");
    EXPECT_EQ(NSFItemGetText(note + 100, "StubData", buffer, sizeof(buffer)), 0);

    ORIGINATORID read{};
    static_assert(sizeof(ORIGINATORID) == 28, "the originator id is 28 bytes");
    NSFNoteGetInfo(note, _NOTE_OID, &read);
    EXPECT_EQ(read.File.Innards[0], 0x11u);
    EXPECT_EQ(read.Note.Innards[1], 0x44u);
    EXPECT_EQ(read.Sequence, 7u);
}

TEST_F(NotesStandInTest, BodyItemIsBuiltAppendedAndSaved)
{
    EXPECT_EQ(NSFItemInfo(note, "Body", 4, nullptr, nullptr, nullptr, nullptr), NOTES_ERR_ITEM_NOT_FOUND);
    MEMHANDLE item = 0;
    uint32_t size = 0;
    ASSERT_EQ(MailCreateBodyItem(&item, &size), NOERROR);
    uint32_t stale = size;
    ASSERT_EQ(MailAppendBodyItemLine(item, &size, "first line", 5), NOERROR);
    EXPECT_GT(size, stale);
    // A size that is not the item's is refused.
    EXPECT_EQ(MailAppendBodyItemLine(item, &stale, "x", 1), NOTES_ERR_BAD_PARAMETER);
    EXPECT_EQ(MailAddBodyItemExt(note, item, stale, nullptr), NOTES_ERR_BAD_PARAMETER);
    ASSERT_EQ(MailAddBodyItemExt(note, item, size, nullptr), NOERROR);
    EXPECT_EQ(notes_test_open_items(), 0u);

    uint16_t type = 0;
    EXPECT_EQ(NSFItemInfo(note, "Body", 4, nullptr, &type, nullptr, nullptr), NOERROR);
    EXPECT_EQ(type, TYPE_COMPOSITE);
    EXPECT_EQ(notes_test_body_line_count(note, 0), 1);
    EXPECT_EQ(line(0), "first");
    EXPECT_EQ(notes_test_body_line_count(note, 1), -1);

    // A second body item goes after the lines already there.
    ASSERT_EQ(MailCreateBodyItem(&item, &size), NOERROR);
    ASSERT_EQ(MailAppendBodyItemLine(item, &size, "second", 6), NOERROR);
    ASSERT_EQ(MailAddBodyItemExt(note, item, size, nullptr), NOERROR);
    EXPECT_EQ(notes_test_body_line_count(note, 0), 2);

    ASSERT_EQ(NSFNoteUpdate(note, 0), NOERROR);
    EXPECT_EQ(notes_test_update_count(note), 1u);
    EXPECT_EQ(line(1, 1), "second");
    ASSERT_EQ(NSFItemDelete(note, "Body", 4), NOERROR);
    EXPECT_EQ(NSFItemDelete(note, "Body", 4), NOTES_ERR_ITEM_NOT_FOUND);
    EXPECT_EQ(notes_test_body_line_count(note, 0), -1);
    EXPECT_EQ(notes_test_body_line_count(note, 1), 2);
}

TEST_F(NotesStandInTest, InjectedFailuresAndTheirTexts)
{
    notes_test_fail_call("NSFNoteUpdate", 0x8000 | NOTES_ERR_BAD_PARAMETER, 1);
    EXPECT_EQ(NSFNoteUpdate(note, 0), NOERROR);
    EXPECT_EQ(NSFNoteUpdate(note, 0), 0x8000 | NOTES_ERR_BAD_PARAMETER);
    EXPECT_EQ(NSFNoteUpdate(note, 0), 0x8000 | NOTES_ERR_BAD_PARAMETER);
    notes_test_fail_call("NSFNoteUpdate", 0, 0);
    EXPECT_EQ(NSFNoteUpdate(note, 0), NOERROR);

    notes_test_set_text_item(note, "StubData", "x");
    notes_test_fail_call("NSFItemGetText", NOTES_ERR_BAD_HANDLE, 0);
    char buffer[16];
    EXPECT_EQ(NSFItemGetText(note, "StubData", buffer, sizeof(buffer)), 0);

    char text[64];
    EXPECT_EQ(OSLoadString(0, NOTES_ERR_ITEM_NOT_FOUND, text, sizeof(text)), strlen("Item not found"));
    EXPECT_STREQ(text, "Item not found");
    OSLoadString(0, 999, text, sizeof(text));
    EXPECT_STREQ(text, "Unknown error code 999");
    EXPECT_EQ(OSLoadString(0, NOTES_ERR_ITEM_NOT_FOUND, text, 5), 4);
    EXPECT_STREQ(text, "Item");
}

TEST_F(NotesStandInTest, EnvironmentValues)
{
    char buffer[8];
    EXPECT_EQ(OSGetEnvironmentString("ServerName", buffer, 7), 0);
    notes_test_set_environment("ServerName", "Srv1/Org/Long");
    ASSERT_NE(OSGetEnvironmentString("servername", buffer, 7), 0);
    EXPECT_STREQ(buffer, "Srv1/Or");
    notes_test_set_environment("ServerName", nullptr);
    EXPECT_EQ(OSGetEnvironmentString("ServerName", buffer, 7), 0);
}

// The importer pulls the whole text in pieces of the length it asks for, records it and replaces
// the document of its universal id or creates a missing one, as its properties say.
TEST_F(NotesStandInTest, ImporterReplacesOrCreatesAsItsPropertiesSay)
{
    const std::string existing = std::string("<database replicaid='R2'><document><noteinfo unid='") + kUnid +
                                 "'/></document></database>";
    const std::string missing = "<document><noteinfo unid='0000000000000000000000000000ABCD'/></document>";
    struct Case {
        const char* name;
        const std::string* xml;
        bool setOption;
        int32_t replicaRequired;  // -1: not set
        int outcome;
    } const cases[] = {
        {"replace", &existing, true, 0, NOTES_TEST_IMPORT_REPLACED},
        {"create missing", &missing, true, 0, NOTES_TEST_IMPORT_CREATED},
        {"no option creates", &existing, false, 0, NOTES_TEST_IMPORT_CREATED},
        {"other replica needs the flag", &existing, true, -1, NOTES_TEST_IMPORT_CREATED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        notes_test_set_import_chunk(7);
        DXLIMPORTHANDLE importer = 0;
        ASSERT_EQ(DXLCreateImporter(&importer), NOERROR);
        int32_t option = DXLIMPORTOPTION_REPLACE_ELSE_CREATE;
        if (c.setOption) {
            ASSERT_EQ(DXLSetImporterProperty(importer, iDocumentsImportOption, &option), NOERROR);
        }
        int32_t flag = c.replicaRequired;
        if (flag >= 0) {
            ASSERT_EQ(DXLSetImporterProperty(importer, iReplicaRequiredForReplaceOrUpdate, &flag), NOERROR);
        }
        Source source{*c.xml};
        ASSERT_EQ(DXLImport(importer, ReadSource, database, &source), NOERROR);
        EXPECT_EQ(notes_test_last_import_outcome(), c.outcome);
        std::string pulled(notes_test_import_bytes(nullptr, 0), '\0');
        notes_test_import_bytes(&pulled[0], pulled.size());
        EXPECT_EQ(pulled, *c.xml);
        EXPECT_EQ(notes_test_import_reader_calls(), (c.xml->size() + 6) / 7 + 1);
        const int documents = c.outcome == NOTES_TEST_IMPORT_REPLACED ? 1 : 2;
        EXPECT_EQ(notes_test_document_count(database), documents);
        if (c.outcome == NOTES_TEST_IMPORT_REPLACED) {
            EXPECT_EQ(notes_test_document_xml(database, kUnid, nullptr, 0), static_cast<long>(c.xml->size()));
        }
        int32_t value = -1;
        EXPECT_EQ(notes_test_importer_property(iDocumentsImportOption, &value), c.setOption ? 1 : 0);
        ASSERT_EQ(DXLDeleteImporter(importer), NOERROR);
        EXPECT_EQ(notes_test_open_importers(), 0u);
    }
}

TEST_F(NotesStandInTest, ImporterRefusals)
{
    DXLIMPORTHANDLE importer = 0;
    ASSERT_EQ(DXLCreateImporter(&importer), NOERROR);
    int32_t value = 1;
    EXPECT_EQ(DXLSetImporterProperty(importer, 99, &value), NOTES_ERR_BAD_PROPERTY);
    EXPECT_EQ(DXLSetImporterProperty(importer + 50, iDocumentsImportOption, &value), NOTES_ERR_BAD_HANDLE);
    Source cut{"<document><item>"};
    EXPECT_EQ(DXLImport(importer, ReadSource, database, &cut), NOTES_ERR_DXL_IMPORT);
    EXPECT_EQ(notes_test_last_import_outcome(), NOTES_TEST_IMPORT_FAILED);
    Source whole{"<document/></document>"};
    EXPECT_EQ(DXLImport(importer, ReadSource, database + 50, &whole), NOTES_ERR_BAD_HANDLE);
    EXPECT_EQ(notes_test_import_reader_calls(), 0u);
    notes_test_fail_call("DXLCreateImporter", NOTES_ERR_BAD_PARAMETER, 0);
    DXLIMPORTHANDLE other = 0;
    EXPECT_EQ(DXLCreateImporter(&other), NOTES_ERR_BAD_PARAMETER);
    EXPECT_EQ(DXLDeleteImporter(importer), NOERROR);
    EXPECT_EQ(DXLDeleteImporter(importer), NOTES_ERR_BAD_HANDLE);
}

}  // namespace notes_stand_in_test
