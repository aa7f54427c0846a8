#pragma once
// The in-memory state behind the Notes stand-in: databases of documents, open notes with their
// items, body items being built, importers, the server environment, injected failures and the
// records the tests read back. One process-wide store under one lock.
#include <strings.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "notes.h"

namespace notes_standin {

// Item and environment names compare without regard to letter case.
struct CaselessLess {
    bool operator()(const std::string& a, const std::string& b) const
    {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};

struct Item {
    uint16_t type = TYPE_TEXT;
    std::string text;                // TYPE_TEXT
    std::vector<std::string> lines;  // TYPE_COMPOSITE (rich text), one entry per line
};
using ItemMap = std::map<std::string, Item, CaselessLess>;

struct Document {
    ItemMap items;
    // The XML it was last imported from (shared with the import record); null when none.
    std::shared_ptr<const std::string> xml;
};

struct Database {
    std::string replicaId;
    std::map<std::string, Document> documents;  // by universal id
};

struct Note {
    DBHANDLE database = 0;
    ORIGINATORID originator{};
    std::string unid;
    ItemMap items;
    unsigned updates = 0;
};

struct BodyMemory {
    std::vector<std::string> lines;
    uint32_t size = 0;
};

struct Importer {
    bool optionSet = false;
    int32_t option = 0;
    bool replicaRequiredSet = false;
    int32_t replicaRequired = 1;
};

struct Fault {
    STATUS status = 0;
    unsigned skip = 0;
};

struct Store {
    std::mutex lock;
    uint32_t nextHandle = 1;
    uint32_t nextUnid = 1;
    std::map<DBHANDLE, Database> databases;
    std::map<NOTEHANDLE, Note> notes;
    std::map<MEMHANDLE, BodyMemory> bodies;
    std::map<DXLIMPORTHANDLE, Importer> importers;
    std::map<std::string, std::string, CaselessLess> environment;
    std::map<std::string, Fault> faults;
    // Records of the last importer created and the last import run.
    Importer lastImporter;
    bool haveLastImporter = false;
    std::shared_ptr<const std::string> importBytes;
    unsigned readerCalls = 0;
    uint32_t importChunk = 65536;
    int lastOutcome = 0;
};

// The process-wide store.
Store& TheStore();
// With the store locked: the status an injected failure gives this call of function, else 0.
STATUS InjectedFailure(Store& store, const char* function);
// The universal id of an originator id: its first four words as 32 upper-case hex digits.
std::string UnidOf(const ORIGINATORID& originator);

}  // namespace notes_standin
