#pragma once
// Listeners of the XML writer: plain functions registered under a message's tag ID (they see every
// field of messages of that type) or under an annotation kind's tag ID (they see every field that
// carries that kind). Before a field is written the writer hands them a record; a listener that
// leaves XMLCB_SKIP_PROCESSING in its result keeps the field out of the XML.
#include <cstdint>
#include <list>
#include <map>

#include "messages/NNMessageBase.h"

// The record handed to listeners.
struct ListenerCbData {
    // A copy of the row of the field about to be written.
    FieldDef fieldDef{};
    // The message being written.
    NNMessageBase* message = nullptr;
    // 0 when handed out; XMLCB_SKIP_PROCESSING leaves the field out.
    int result = 0;
};

enum { XMLCB_SKIP_PROCESSING = 1 };

typedef bool (*XMLSerializationListener)(ListenerCbData&);

class XMLSerializationSupport {
public:
    XMLSerializationSupport() = default;
    ~XMLSerializationSupport() = default;

    // Appends the function to the id's list (creating the entry); a null function is ignored.
    // The same function may be added more than once.
    void addListener(unsigned long id, XMLSerializationListener listener);
    // Removes the first occurrence of the function from the id's list; the entry stays, maybe
    // empty. False when the id has no entry or the function is not in its list.
    bool removeListener(unsigned long id, XMLSerializationListener listener);
    // Calls the id's functions in order with the record. They run over a copy of the list, so a
    // listener may add or remove listeners, its own included.
    void ProcessCallBack(unsigned long id, ListenerCbData& data);
    // Starts the XML library (XMLSerializer::initialize).
    static int initialize();

    // No entry at all (an entry with an empty list counts).
    bool empty() const { return m_table.empty(); }

private:
    std::map<uint32_t, std::list<XMLSerializationListener>> m_table;
};

// The ready-made listener: of a GenericEntity (KwEntities) it lets only "_type_" through, and that
// only for the "all of a kind" entity types; of any other message it hides every field it sees.
bool hideFields(ListenerCbData& data);
