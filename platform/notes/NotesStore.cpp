#include "NotesStore.h"

#include <cstdio>

#include "notes_test.h"

namespace notes_standin {

Store& TheStore()
{
    static Store store;
    return store;
}

STATUS InjectedFailure(Store& store, const char* function)
{
    auto found = store.faults.find(function);
    if (found == store.faults.end() || found->second.status == 0)
        return 0;
    if (found->second.skip > 0) {
        --found->second.skip;
        return 0;
    }
    return found->second.status;
}

std::string UnidOf(const ORIGINATORID& originator)
{
    char text[33];
    snprintf(text, sizeof(text), "%08X%08X%08X%08X", originator.File.Innards[0], originator.File.Innards[1],
             originator.Note.Innards[0], originator.Note.Innards[1]);
    return text;
}

namespace {

long CopyOut(const std::string& text, char* out, size_t size)
{
    if (out != nullptr && size > 0) {
        size_t n = text.size() < size - 1 ? text.size() : size - 1;
        text.copy(out, n);
        out[n] = '\0';
    }
    return static_cast<long>(text.size());
}

const std::vector<std::string>* BodyLines(Store& store, NOTEHANDLE handle, int saved)
{
    auto note = store.notes.find(handle);
    if (note == store.notes.end())
        return nullptr;
    const ItemMap* items = &note->second.items;
    if (saved != 0) {
        auto database = store.databases.find(note->second.database);
        if (database == store.databases.end())
            return nullptr;
        auto document = database->second.documents.find(note->second.unid);
        if (document == database->second.documents.end())
            return nullptr;
        items = &document->second.items;
    }
    auto body = items->find("Body");
    if (body == items->end() || body->second.type != TYPE_COMPOSITE)
        return nullptr;
    return &body->second.lines;
}

}  // namespace

}  // namespace notes_standin

using namespace notes_standin;

extern "C" {

void notes_test_reset(void)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    store.databases.clear();
    store.notes.clear();
    store.bodies.clear();
    store.importers.clear();
    store.environment.clear();
    store.faults.clear();
    store.lastImporter = Importer();
    store.haveLastImporter = false;
    store.importBytes.reset();
    store.readerCalls = 0;
    store.importChunk = 65536;
    store.lastOutcome = NOTES_TEST_IMPORT_NONE;
}

DBHANDLE notes_test_create_database(const char* replicaId)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    DBHANDLE handle = store.nextHandle++;
    store.databases[handle].replicaId = replicaId != nullptr ? replicaId : "";
    return handle;
}

NOTEHANDLE notes_test_create_note(DBHANDLE database, const ORIGINATORID* originator)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    auto found = store.databases.find(database);
    if (found == store.databases.end() || originator == nullptr)
        return 0;
    NOTEHANDLE handle = store.nextHandle++;
    Note& note = store.notes[handle];
    note.database = database;
    note.originator = *originator;
    note.unid = UnidOf(*originator);
    found->second.documents[note.unid];
    return handle;
}

int notes_test_set_text_item(NOTEHANDLE handle, const char* name, const char* text)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    auto note = store.notes.find(handle);
    if (note == store.notes.end() || name == nullptr || text == nullptr)
        return 0;
    Item item;
    item.type = TYPE_TEXT;
    item.text = text;
    note->second.items[name] = item;
    return 1;
}

int notes_test_add_body_line(NOTEHANDLE handle, const char* text)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    auto note = store.notes.find(handle);
    if (note == store.notes.end() || text == nullptr)
        return 0;
    Item& body = note->second.items["Body"];
    body.type = TYPE_COMPOSITE;
    body.lines.push_back(text);
    return 1;
}

void notes_test_set_environment(const char* name, const char* value)
{
    if (name == nullptr)
        return;
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    if (value == nullptr)
        store.environment.erase(name);
    else
        store.environment[name] = value;
}

void notes_test_fail_call(const char* function, STATUS status, unsigned skip)
{
    if (function == nullptr)
        return;
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    if (status == 0)
        store.faults.erase(function);
    else
        store.faults[function] = Fault{status, skip};
}

int notes_test_body_line_count(NOTEHANDLE note, int saved)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    const std::vector<std::string>* lines = BodyLines(store, note, saved);
    return lines != nullptr ? static_cast<int>(lines->size()) : -1;
}

long notes_test_body_line(NOTEHANDLE note, int saved, int index, char* out, size_t size)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    const std::vector<std::string>* lines = BodyLines(store, note, saved);
    if (lines == nullptr || index < 0 || static_cast<size_t>(index) >= lines->size())
        return -1;
    return CopyOut((*lines)[static_cast<size_t>(index)], out, size);
}

unsigned notes_test_update_count(NOTEHANDLE handle)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    auto note = store.notes.find(handle);
    return note != store.notes.end() ? note->second.updates : 0;
}

size_t notes_test_import_bytes(char* out, size_t size)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    if (!store.importBytes)
        return 0;
    const std::string& bytes = *store.importBytes;
    if (out != nullptr)
        bytes.copy(out, size < bytes.size() ? size : bytes.size());
    return bytes.size();
}

unsigned notes_test_import_reader_calls(void)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    return store.readerCalls;
}

void notes_test_set_import_chunk(uint32_t length)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    store.importChunk = length > 0 ? length : 1;
}

int notes_test_importer_property(DXL_IMPORT_PROPERTY property, int32_t* value)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    if (!store.haveLastImporter || value == nullptr)
        return 0;
    if (property == iDocumentsImportOption && store.lastImporter.optionSet) {
        *value = store.lastImporter.option;
        return 1;
    }
    if (property == iReplicaRequiredForReplaceOrUpdate && store.lastImporter.replicaRequiredSet) {
        *value = store.lastImporter.replicaRequired;
        return 1;
    }
    return 0;
}

int notes_test_last_import_outcome(void)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    return store.lastOutcome;
}

int notes_test_document_count(DBHANDLE database)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    auto found = store.databases.find(database);
    return found != store.databases.end() ? static_cast<int>(found->second.documents.size()) : -1;
}

long notes_test_document_xml(DBHANDLE database, const char* unid, char* out, size_t size)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    auto found = store.databases.find(database);
    if (found == store.databases.end() || unid == nullptr)
        return -1;
    auto document = found->second.documents.find(unid);
    if (document == found->second.documents.end() || !document->second.xml)
        return -1;
    const std::string& xml = *document->second.xml;
    if (out != nullptr)
        xml.copy(out, size < xml.size() ? size : xml.size());
    return static_cast<long>(xml.size());
}

unsigned notes_test_open_importers(void)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    return static_cast<unsigned>(store.importers.size());
}

unsigned notes_test_open_items(void)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    return static_cast<unsigned>(store.bodies.size());
}

}  // extern "C"
