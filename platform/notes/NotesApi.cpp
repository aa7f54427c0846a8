// The Notes calls of the stand-in, over the in-memory store of NotesStore.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "NotesStore.h"
#include "notes.h"
#include "notes_test.h"

using namespace notes_standin;

namespace {

// Rich-text size of an empty body item and of each line's record around its text.
const uint32_t kBodyHeaderSize = 2;
const uint32_t kLineRecordSize = 4;
const uint32_t kMaxBodySize = 0xFFFF;

Note* FindNote(Store& store, NOTEHANDLE handle)
{
    auto found = store.notes.find(handle);
    return found != store.notes.end() ? &found->second : nullptr;
}

// The value of the first attribute name="..." (or '...') in the text, with a blank before the
// name; empty when there is none.
std::string AttributeValue(const std::string& xml, const char* name)
{
    const std::string pattern = std::string(" ") + name + "=";
    size_t at = xml.find(pattern);
    if (at == std::string::npos)
        return "";
    size_t start = at + pattern.size();
    if (start >= xml.size() || (xml[start] != '\'' && xml[start] != '"'))
        return "";
    size_t end = xml.find(xml[start], start + 1);
    if (end == std::string::npos)
        return "";
    return xml.substr(start + 1, end - start - 1);
}

}  // namespace

extern "C" {

uint16_t NSFItemGetText(NOTEHANDLE handle, const char* itemName, char* buffer, uint16_t bufferLength)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    if (buffer == nullptr || bufferLength == 0 || itemName == nullptr)
        return 0;
    buffer[0] = '\0';
    if (InjectedFailure(store, "NSFItemGetText") != 0)
        return 0;
    Note* note = FindNote(store, handle);
    if (note == nullptr)
        return 0;
    auto item = note->items.find(itemName);
    if (item == note->items.end() || item->second.type != TYPE_TEXT)
        return 0;
    size_t n = item->second.text.size() < static_cast<size_t>(bufferLength - 1) ? item->second.text.size()
                                                                              : static_cast<size_t>(bufferLength - 1);
    item->second.text.copy(buffer, n);
    buffer[n] = '\0';
    return static_cast<uint16_t>(n);
}

void NSFNoteGetInfo(NOTEHANDLE handle, uint16_t member, void* value)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    Note* note = FindNote(store, handle);
    if (note == nullptr || value == nullptr || member != _NOTE_OID)
        return;
    memcpy(value, &note->originator, sizeof(ORIGINATORID));
}

STATUS NSFItemInfo(NOTEHANDLE handle, const char* itemName, uint16_t nameLength, NOTES_BLOCKID* itemBlock,
                   uint16_t* dataType, NOTES_BLOCKID* valueBlock, uint32_t* valueLength)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    if (STATUS failure = InjectedFailure(store, "NSFItemInfo"))
        return failure;
    Note* note = FindNote(store, handle);
    if (note == nullptr)
        return NOTES_ERR_BAD_HANDLE;
    if (itemName == nullptr)
        return NOTES_ERR_BAD_PARAMETER;
    auto item = note->items.find(std::string(itemName, nameLength));
    if (item == note->items.end())
        return NOTES_ERR_ITEM_NOT_FOUND;
    if (itemBlock != nullptr)
        *itemBlock = NOTES_BLOCKID{handle, 0};
    if (valueBlock != nullptr)
        *valueBlock = NOTES_BLOCKID{handle, 1};
    if (dataType != nullptr)
        *dataType = item->second.type;
    if (valueLength != nullptr) {
        uint32_t length = static_cast<uint32_t>(item->second.text.size());
        for (const std::string& line : item->second.lines)
            length += static_cast<uint32_t>(line.size()) + kLineRecordSize;
        *valueLength = length;
    }
    return NOERROR;
}

STATUS NSFItemDelete(NOTEHANDLE handle, const char* itemName, uint16_t nameLength)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    if (STATUS failure = InjectedFailure(store, "NSFItemDelete"))
        return failure;
    Note* note = FindNote(store, handle);
    if (note == nullptr)
        return NOTES_ERR_BAD_HANDLE;
    if (itemName == nullptr)
        return NOTES_ERR_BAD_PARAMETER;
    if (note->items.erase(std::string(itemName, nameLength)) == 0)
        return NOTES_ERR_ITEM_NOT_FOUND;
    return NOERROR;
}

STATUS MailCreateBodyItem(MEMHANDLE* item, uint32_t* itemSize)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    if (STATUS failure = InjectedFailure(store, "MailCreateBodyItem"))
        return failure;
    if (item == nullptr || itemSize == nullptr)
        return NOTES_ERR_BAD_PARAMETER;
    MEMHANDLE handle = store.nextHandle++;
    store.bodies[handle].size = kBodyHeaderSize;
    *item = handle;
    *itemSize = kBodyHeaderSize;
    return NOERROR;
}

STATUS MailAppendBodyItemLine(MEMHANDLE item, uint32_t* itemSize, const char* text, uint16_t textLength)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    if (STATUS failure = InjectedFailure(store, "MailAppendBodyItemLine"))
        return failure;
    auto body = store.bodies.find(item);
    if (body == store.bodies.end())
        return NOTES_ERR_BAD_HANDLE;
    if (itemSize == nullptr || *itemSize != body->second.size || (text == nullptr && textLength > 0))
        return NOTES_ERR_BAD_PARAMETER;
    uint32_t grown = body->second.size + kLineRecordSize + textLength;
    if (grown > kMaxBodySize)
        return NOTES_ERR_ITEM_TOO_LARGE;
    body->second.lines.emplace_back(text != nullptr ? text : "", textLength);
    body->second.size = grown;
    *itemSize = grown;
    return NOERROR;
}

STATUS MailAddBodyItemExt(NOTEHANDLE handle, MEMHANDLE item, uint32_t itemSize, void* reserved)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    if (STATUS failure = InjectedFailure(store, "MailAddBodyItemExt"))
        return failure;
    Note* note = FindNote(store, handle);
    auto body = store.bodies.find(item);
    if (note == nullptr || body == store.bodies.end())
        return NOTES_ERR_BAD_HANDLE;
    if (itemSize != body->second.size || reserved != nullptr)
        return NOTES_ERR_BAD_PARAMETER;
    Item& target = note->items["Body"];
    if (target.type != TYPE_COMPOSITE) {
        target = Item();
        target.type = TYPE_COMPOSITE;
    }
    target.lines.insert(target.lines.end(), body->second.lines.begin(), body->second.lines.end());
    store.bodies.erase(body);
    return NOERROR;
}

STATUS NSFNoteUpdate(NOTEHANDLE handle, uint16_t /*flags*/)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    if (STATUS failure = InjectedFailure(store, "NSFNoteUpdate"))
        return failure;
    Note* note = FindNote(store, handle);
    if (note == nullptr)
        return NOTES_ERR_BAD_HANDLE;
    auto database = store.databases.find(note->database);
    if (database == store.databases.end())
        return NOTES_ERR_BAD_HANDLE;
    database->second.documents[note->unid].items = note->items;
    ++note->updates;
    return NOERROR;
}

STATUS DXLCreateImporter(DXLIMPORTHANDLE* importer)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    if (STATUS failure = InjectedFailure(store, "DXLCreateImporter"))
        return failure;
    if (importer == nullptr)
        return NOTES_ERR_BAD_PARAMETER;
    DXLIMPORTHANDLE handle = store.nextHandle++;
    store.importers[handle] = Importer();
    store.lastImporter = Importer();
    store.haveLastImporter = true;
    *importer = handle;
    return NOERROR;
}

STATUS DXLSetImporterProperty(DXLIMPORTHANDLE handle, DXL_IMPORT_PROPERTY property, void* value)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    if (STATUS failure = InjectedFailure(store, "DXLSetImporterProperty"))
        return failure;
    auto importer = store.importers.find(handle);
    if (importer == store.importers.end())
        return NOTES_ERR_BAD_HANDLE;
    if (value == nullptr)
        return NOTES_ERR_BAD_PARAMETER;
    int32_t number;
    memcpy(&number, value, sizeof(number));
    if (property == iDocumentsImportOption) {
        importer->second.optionSet = true;
        importer->second.option = number;
    } else if (property == iReplicaRequiredForReplaceOrUpdate) {
        importer->second.replicaRequiredSet = true;
        importer->second.replicaRequired = number;
    } else {
        return NOTES_ERR_BAD_PROPERTY;
    }
    store.lastImporter = importer->second;
    return NOERROR;
}

STATUS DXLImport(DXLIMPORTHANDLE handle, XML_READ_FUNCTION reader, DBHANDLE database, void* action)
{
    Importer settings;
    uint32_t chunk;
    {
        Store& store = TheStore();
        std::lock_guard<std::mutex> guard(store.lock);
        store.importBytes.reset();
        store.readerCalls = 0;
        store.lastOutcome = NOTES_TEST_IMPORT_NONE;
        if (STATUS failure = InjectedFailure(store, "DXLImport"))
            return failure;
        auto importer = store.importers.find(handle);
        if (importer == store.importers.end() || store.databases.count(database) == 0)
            return NOTES_ERR_BAD_HANDLE;
        if (reader == nullptr)
            return NOTES_ERR_BAD_PARAMETER;
        settings = importer->second;
        chunk = store.importChunk;
    }

    // The reader is the caller's code: it runs without the store's lock.
    auto pulled = std::make_shared<std::string>();
    std::string& xml = *pulled;
    std::vector<unsigned char> piece(chunk);
    unsigned calls = 0;
    bool overrun = false;
    for (;;) {
        uint32_t n = reader(piece.data(), chunk, action);
        ++calls;
        if (n == 0)
            break;
        if (n > chunk) {
            overrun = true;
            break;
        }
        xml.append(reinterpret_cast<const char*>(piece.data()), n);
    }

    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    store.importBytes = pulled;
    store.readerCalls = calls;
    auto target = store.databases.find(database);
    if (target == store.databases.end())
        return NOTES_ERR_BAD_HANDLE;
    if (overrun) {
        store.lastOutcome = NOTES_TEST_IMPORT_FAILED;
        return NOTES_ERR_BAD_PARAMETER;
    }
    // A document the importer can take is one whole document element.
    if (xml.find("<document") == std::string::npos || xml.find("</document>") == std::string::npos) {
        store.lastOutcome = NOTES_TEST_IMPORT_FAILED;
        return NOTES_ERR_DXL_IMPORT;
    }
    std::map<std::string, Document>& documents = target->second.documents;
    const std::string unid = AttributeValue(xml, "unid");
    const bool replicaRequired = settings.replicaRequired != 0;
    const bool sameReplica = AttributeValue(xml, "replicaid") == target->second.replicaId;
    auto existing = unid.empty() ? documents.end() : documents.find(unid);
    if (settings.optionSet && settings.option == DXLIMPORTOPTION_REPLACE_ELSE_CREATE &&
        existing != documents.end() && (!replicaRequired || sameReplica)) {
        existing->second.items.clear();
        existing->second.xml = pulled;
        store.lastOutcome = NOTES_TEST_IMPORT_REPLACED;
        return NOERROR;
    }
    // Created: under its own universal id when that is free, else under a new one.
    std::string created = unid;
    while (created.empty() || documents.count(created) != 0) {
        char text[33];
        snprintf(text, sizeof(text), "%032X", store.nextUnid++);
        created = text;
    }
    Document& document = documents[created];
    document.xml = pulled;
    store.lastOutcome = NOTES_TEST_IMPORT_CREATED;
    return NOERROR;
}

STATUS DXLDeleteImporter(DXLIMPORTHANDLE handle)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    if (STATUS failure = InjectedFailure(store, "DXLDeleteImporter"))
        return failure;
    return store.importers.erase(handle) != 0 ? NOERROR : NOTES_ERR_BAD_HANDLE;
}

uint16_t OSLoadString(uint32_t /*module*/, STATUS code, char* buffer, uint16_t bufferLength)
{
    if (buffer == nullptr || bufferLength == 0)
        return 0;
    const char* text = nullptr;
    switch (code) {
    case NOTES_ERR_BAD_HANDLE: text = "Invalid handle"; break;
    case NOTES_ERR_ITEM_NOT_FOUND: text = "Item not found"; break;
    case NOTES_ERR_BAD_PARAMETER: text = "Invalid parameter"; break;
    case NOTES_ERR_DXL_IMPORT: text = "The XML could not be imported"; break;
    case NOTES_ERR_BAD_PROPERTY: text = "Unknown importer property"; break;
    case NOTES_ERR_ITEM_TOO_LARGE: text = "Item is too large"; break;
    default: break;
    }
    int n = text != nullptr ? snprintf(buffer, bufferLength, "%s", text)
                            : snprintf(buffer, bufferLength, "Unknown error code %u", static_cast<unsigned>(code));
    if (n < 0)
        return 0;
    return static_cast<uint16_t>(n < bufferLength ? n : bufferLength - 1);
}

int OSGetEnvironmentString(const char* name, char* buffer, uint16_t bufferLength)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    if (name == nullptr || buffer == nullptr)
        return 0;
    if (InjectedFailure(store, "OSGetEnvironmentString") != 0)
        return 0;
    auto found = store.environment.find(name);
    if (found == store.environment.end())
        return 0;
    size_t n = found->second.size() < bufferLength ? found->second.size() : bufferLength;
    found->second.copy(buffer, n);
    buffer[n] = '\0';
    return 1;
}

}  // extern "C"
