#pragma once
// The content handler of the XML reader: builds a typed message from the parse events of one
// text. Element and attribute names find fields by their 24-bit name hash (then by exact name for
// fields whose id was stated rather than hashed); scalar fields come as attributes or as child
// elements with text, sub-messages, list items and map entries as child elements. An element that
// names no field is skipped with its whole subtree; an attribute that names no field is ignored.
//
// Ownership: the root message goes to the caller (a given one stays the caller's; one created
// from the root element is handed out through currentMessage). Sub-messages go into their parents
// as their elements close; whatever an early end leaves open (sub-messages, map keys and values)
// the destructor frees.
#include <cstdint>
#include <deque>
#include <string>

#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>

#include "messages/NNMessageSchema.h"
#include "messages/XMLChstring.h"
#include "messages/XMLDecoder.h"

// The XML library's narrow (local) transcoding of a text; empty for a null text or one it
// cannot transcode.
std::string kwxmlNarrow(const XMLCh* text);

class MySAX2Handler : public xercesc::DefaultHandler {
public:
    // A handler that fills message, or creates the message its root element names (null).
    explicit MySAX2Handler(NNMessageBase* message = nullptr) : currentMessage(message) {}
    ~MySAX2Handler() override;
    MySAX2Handler(const MySAX2Handler&) = delete;
    MySAX2Handler& operator=(const MySAX2Handler&) = delete;

    void startElement(const XMLCh* uri, const XMLCh* localName, const XMLCh* qName,
                      const xercesc::Attributes& attributes) override;
    void characters(const XMLCh* chars, XMLSize_t length) override;
    void endElement(const XMLCh* uri, const XMLCh* localName, const XMLCh* qName) override;

    // Reads every attribute that names a field of currentMessage into it; true.
    bool processAttributes(const xercesc::Attributes& attributes);
    // Inserts the open map entry (both sides read) into F's map of currentMessage, frees the
    // holders and closes the map state; 0.
    int processMapEnd(const FieldDef& field);

    void setContextInfo(KwXMLContextInfo* context) { contextInfo = context; }
    void setEncodingFlags(EncodingFlags& flags) { encodingFlags = flags; }
    // Marks the keep path (the message keeps its values); nothing reads the mark.
    void setDefaultsWhileUnserialization() { keepingDefaults = true; }

    // The 24-bit name hash of the schema registry, the field id of every hashed field.
    static uint32_t getHash(const char* name) { return NNMessageNameHash(name); }
    static uint32_t getHash(const char* name, unsigned length) { return NNMessageNameHash(name, length); }

    // The outermost message of the parse: the given or created root, or null before the root.
    NNMessageBase* rootMessage() const { return objectStack.empty() ? currentMessage : objectStack.front(); }

    EncodingFlags encodingFlags;
    NNMessageBase* currentMessage = nullptr;
    KwXMLContextInfo* contextInfo = nullptr;
    std::string textBuffer;
    XMLChstring textBufferUTF16;
    std::deque<NNMessageBase*> objectStack;
    FieldDef mapField{};
    void* mapKey = nullptr;
    void* mapValue = nullptr;
    std::string rootTagName;
    std::string skippedElementName;
    bool skipping = false;
    int elementCount = 0;
    bool collectText = false;
    bool inMap = false;
    bool readingMapValue = false;

private:
    // Sets field from a value text: narrow is the attribute value or the collected text, wide its
    // UTF-16 form; attribute selects the attribute column of the value rules. A field that got a
    // value is noted read in currentMessage.
    void setFromText(const FieldDef& field, const std::string& narrow, const XMLChstring& wide, bool attribute);
    // The same without noting the field read: whether a value was stored.
    bool storeText(const FieldDef& field, const std::string& narrow, const XMLChstring& wide, bool attribute);
    // Appends one item converted from the "val" text to a list field of currentMessage, or sets
    // the open map holder of the side being read.
    void appendListItem(const FieldDef& field, const std::string& narrow, const XMLChstring& wide);
    void setMapHolder(void* holder, FieldDataType kind, const std::string& narrow, const XMLChstring& wide);
    // A new message (set bits cleared) made current, the current one pushed; false when the type
    // reference names no message.
    bool enterMessage(const FieldDef& field, int which);
    void enterExisting(NNMessageBase* message);
    // Pops the enclosing message back into currentMessage.
    void leaveMessage();
    void createRoot(const std::string& name, const xercesc::Attributes& attributes);
    void freeHolder(void*& holder, FieldDataType kind);
    void clearText();

    bool keepingDefaults = false;
    // The sub-messages this handler created that no parent has taken over yet.
    std::deque<NNMessageBase*> pending;
};
