// The XML reader's content handler: parse events to message fields.
#include "messages/MySAX2Handler.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <xercesc/sax/SAXException.hpp>
#include <xercesc/util/XMLString.hpp>

#include "messages/NNMessageBase.h"
#include "messages/XMLDebug.h"
#include "messages/XMLEncodeDecodeUtils.h"
#include "messages/XMLSerializer.h"

using namespace xercesc;

namespace {

// Context names passed to the logger for each group of messages.
const char* const kStart = "MySAX2Handler::startElement";
const char* const kEnd = "MySAX2Handler::endElement";
const char* const kAttributes = "MySAZ2Handler::processAttributes";
// Blank characters trimmed from element text before numbers or booleans are parsed.
const char* const kBlanks = " \f\n\r\t\v";
// Element names of a map entry's key and value parts; they are not schema fields, so they reach
// the map branches of startElement and endElement.
const char* const kMapKey = "__mapKey__";
const char* const kMapValue = "__mapValue__";

XMLDebug& Log()
{
    return XMLDebug::getInstance();
}


// The local name of an element or attribute; with namespace processing off the parser gives
// none, and the qualified name is the whole name.
std::string LocalName(const XMLCh* localName, const XMLCh* qName)
{
    // An empty local name also falls back to the qualified name, so <a:b> read without namespaces
    // looks up "a:b".
    return kwxmlNarrow(localName != nullptr && *localName != 0 ? localName : qName);
}

std::string AttributeName(const Attributes& attributes, XMLSize_t i)
{
    return LocalName(attributes.getLocalName(i), attributes.getQName(i));
}

// The first row of the message's schema that the name finds: by name hash, then by exact name
// for a field whose id was stated; null for none.
const FieldDef* FindField(const NNMessageBase* message, const std::string& name)
{
    const _ClassDef* row = message != nullptr ? message->classDef() : nullptr;
    // The name becomes a field number first, then the row is scanned for the first field with that
    // number.
    const int number = NNMessageBase::getFieldNumberFromName(row, name);
    if (number < 0)
        return nullptr;
    for (int i = 0; i < row->fieldCount; ++i) {
        if (row->fields[i].fieldNumber == number)
            return &row->fields[i];
    }
    return nullptr;
}

// A UTF-16 value with its escaped invalid characters restored (when not empty), as UTF-8.
std::string DecodedUTF8(const XMLChstring& wide)
{
    std::string out;
    // An empty value gives an empty string without running the invalid-character handler.
    if (wide.length() == 0)
        return out;
    XmlInvalidCharHandler handler;
    const XMLCh* restored = handler.decodeInvalidChars(wide.c_str());
    try {
        // A conversion failure gives an empty string instead of ending the parse with an
        // exception.
        XMLEncXStr::convertUTF16ToUTF8(XMLChstring(restored), out);
    } catch (...) {
        out.clear();
    }
    return out;
}

// A UTF-16 value, invalid characters restored when not empty, base64-decoded.
bstring DecodedBinary(const XMLChstring& wide)
{
    // Unlike DecodedUTF8 there is no catch here; a null result from the handler leaves the output
    // empty.
    std::string out;
    if (wide.length() == 0)
        return bstring(out);
    XmlInvalidCharHandler handler;
    const XMLCh* restored = handler.decodeInvalidChars(wide.c_str());
    if (restored != nullptr)
        base64DecodeXmlCh(restored, out);
    return bstring(out);
}

bool IsList(uint8_t type)
{
    // Relies on the order of the type enum: every type from FLD_LIST_INT to FLD_LIST_ENUM counts,
    // plus the five named after it.
    return (type >= FLD_LIST_INT && type <= FLD_LIST_ENUM) || type == FLD_LIST_STRING || type == FLD_LIST_BOOL ||
           type == FLD_LIST_FLOAT || type == FLD_LIST_DOUBLE || type == FLD_LIST_BSTRING;
}

// The enum rule: a leading digit reads a number, anything else an enumerator name (any case).
// False (logged) when the text names no enumerator or the enum schema is unknown.
bool EnumValue(const FieldDef& field, const std::string& text, long long& value)
{
    // "7" reads as 7. "-7" starts with no digit, so it is looked up as an enumerator name, as is
    // "Red", which matches an enumerator named RED.
    if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
        value = kwxml_atoll(text.c_str());
        return true;
    }
    const _ClassDef* schema = NNMessageBase::GetClassDefFromClassID(field);
    if (schema == nullptr) {
        Log().logError(kEnd, "Error identifying %s as an enum value", text.c_str());
        return false;
    }
    for (int i = 0; i < schema->fieldCount; ++i) {
        const FieldDef& enumerator = schema->fields[i];
        if (enumerator.type == FLD_ENUMERATOR && strcasecmp(enumerator.getName(), text.c_str()) == 0) {
            // The stored value is the enumerator's fieldId, converted to int.
            value = static_cast<int>(enumerator.fieldId);
            return true;
        }
    }
    Log().logError(kEnd, "Enum [%s] does not have enum value [%s]", schema->name, text.c_str());
    return false;
}

// The integer rule with the time-of-day and date annotations; false when the field must stay as
// it is.
bool IntegerValue(const FieldDef& field, const std::string& text, bool attribute, long long& value)
{
    // The plain number is parsed first and kept whenever no annotation applies; annotations are
    // read only when their block is longer than 2 bytes.
    value = kwxml_atoll(text.c_str());
    if (AnnotationBlockLength(field) <= 2)
        return true;
    const unsigned char flags = field.annotations[2];
    // With bit value 8 in byte 2 and a colon in the text, as in "12:30", processKWTime gives the
    // seconds; on failure an attribute leaves the field unset, while element text keeps the plain
    // number.
    if ((flags & 8) != 0 && text.find(':') != std::string::npos) {
        int seconds = 0;
        if (processKWTime(text.c_str(), seconds)) {
            value = seconds;
        } else {
            Log().debug(kEnd, "%s", "Error in KWTime representation");
            if (attribute)
                return false;
        }
    }
    // The low two bits choose the date type for processXDate. This runs after the time check, so a
    // date result replaces a time result, and a failed date falls back to the plain number.
    if ((flags & 3) != 0) {
        int seconds = 0;
        if (processXDate(text.c_str(), seconds, static_cast<Annotation::DateType>(flags & 3))) {
            value = seconds;
        } else {
            value = kwxml_atoll(text.c_str());
            Log().debug(kEnd, attribute ? 25 : 10, "%s", "Error in XDate representation");
        }
    }
    return true;
}

}  // namespace

MySAX2Handler::~MySAX2Handler()
{
    // After an early end: sub-messages not yet taken over by a parent, and the map holders.
    for (NNMessageBase* message : pending)
        delete message;
    // pending keeps its pointers after the loop, so freeHolder still sees which object holders
    // were pending and does not delete them again.
    if (inMap) {
        freeHolder(mapKey, FieldDef::getMapKeyType(static_cast<FieldDataType>(mapField.type)));
        freeHolder(mapValue, FieldDef::getMapValueType(static_cast<FieldDataType>(mapField.type)));
    }
}

void MySAX2Handler::freeHolder(void*& holder, FieldDataType kind)
{
    if (holder == nullptr)
        return;
    // The kind tells which type to delete; for any other kind, FLD_NONE included, the pointer is
    // only cleared.
    if (kind == FLD_INT64) {
        delete static_cast<long long*>(holder);
    } else if (kind == FLD_STRING) {
        delete static_cast<std::string*>(holder);
    } else if (kind == FLD_OBJECT) {
        // A message holder is one of the pending sub-messages unless it was handed here.
        NNMessageBase* message = static_cast<NNMessageBase*>(holder);
        bool isPending = false;
        for (NNMessageBase* p : pending)
            isPending = isPending || p == message;
        if (!isPending)
            delete message;
    }
    // Clearing the holder makes a second call do nothing.
    holder = nullptr;
}

void MySAX2Handler::clearText()
{
    // Both the narrow and UTF-16 copies are cleared together, as endElement tests either one for
    // text.
    textBuffer.clear();
    textBufferUTF16 = XMLChstring();
}

bool MySAX2Handler::enterMessage(const FieldDef& field, int which)
{
    // reference starts at zero, so when unsigned long is wider than 4 bytes the bytes memcpy does
    // not fill stay zero.
    unsigned long reference = 0;
    std::memcpy(&reference, field.name + 4 * which, 4);
    NNMessageBase* created = NNMessageBase::createObjectFromClassID(&reference, false);
    // On failure nothing is pushed and the current message is unchanged.
    if (created == nullptr)
        return false;
    created->wipeBitset();
    created->startReadRecord();
    // The new message stays in pending until a parent or a map takes it, so an early end still
    // frees it.
    pending.push_back(created);
    enterExisting(created);
    return true;
}

void MySAX2Handler::enterExisting(NNMessageBase* message)
{
    // Every enter pushes the previous message; leaveMessage must be called once for each enter to
    // restore it.
    objectStack.push_back(currentMessage);
    currentMessage = message;
}

void MySAX2Handler::leaveMessage()
{
    // Requires a non-empty stack: the root message is never pushed, so it is never left.
    currentMessage = objectStack.back();
    objectStack.pop_back();
}

void MySAX2Handler::createRoot(const std::string& name, const Attributes& attributes)
{
    // A root tag splits at its first underscore: "Common_EventMessage" gives subsystem "Common"
    // and message "EventMessage".
    const size_t split = name.find('_');
    NNMessageBase* created = nullptr;
    if (split != std::string::npos) {
        std::string subsystem = name.substr(0, split);
        // The subsystem name SystemMonitoring is looked up as DistributedGLR.
        if (subsystem == "SystemMonitoring")
            subsystem = "DistributedGLR";
        const std::string message = name.substr(split + 1);
        short subsystemIndex = 0;
        int messageIndex = 0;
        if (NNMessageBase::getMessageSystemIndexFromName(subsystem.c_str(), subsystemIndex) &&
            NNMessageBase::getMessageIndexFromName(message.c_str(), subsystemIndex, messageIndex))
            created = NNMessageBase::createObjectFromIndices(subsystemIndex, messageIndex);
    }
    if (created == nullptr) {
        Log().logError(kStart, "Unable to construct object out of tag : [%s]", name.c_str());
        // An unknown root tag ends the whole parse through the exception.
        throw SAXException("");
    }
    created->wipeBitset();
    created->startReadRecord();
    currentMessage = created;
    // The root's attributes are read only after it becomes current, so they set its own fields.
    processAttributes(attributes);
    rootTagName = name;
}

void MySAX2Handler::startElement(const XMLCh*, const XMLCh* localName, const XMLCh* qName,
                                 const Attributes& attributes)
{
    // Every start tag counts, skipped ones included, so elementCount is 1 only for the document's
    // root element.
    ++elementCount;
    const std::string name = LocalName(localName, qName);
    if (skipping) {
        Log().debug(kStart, 10, "Skipping element [%s]", name.c_str());
        return;
    }
    // With a message given before parsing, the root element reuses it and then falls through, so
    // its name is looked up as a field of that message.
    if (elementCount == 1) {
        if (currentMessage == nullptr) {
            createRoot(name, attributes);
            return;
        }
        currentMessage->startReadRecord();
        rootTagName = name;
    }
    const XMLSize_t count = attributes.getLength();
    const FieldDef* found = FindField(currentMessage, name);
    if (found != nullptr) {
        const FieldDef& field = *found;
        const uint8_t type = field.type;
        // Each list<object> element makes a new message; endElement copies it into the list.
        if (type == FLD_LIST_OBJECT) {
            // When no message can be made the element's attributes go into the current one.
            enterMessage(field, 0);
            processAttributes(attributes);
            return;
        }
        if (type == FLD_OBJECT) {
            // A sub-message that is already held is wiped and filled in place, not replaced.
            NNMessageBase* held =
                currentMessage->getObject_const(field.fieldNumber, field.slotIndex, currentMessage->getTagID(), 0);
            if (held != nullptr) {
                held->wipeBitset();
                held->startReadRecord();
                enterExisting(held);
            } else {
                enterMessage(field, 0);
            }
            processAttributes(attributes);
            return;
        }
        // Each map element starts one entry: earlier holders are freed and the key holder is made
        // ready; the value holder is made when the value part starts.
        if (FieldDef::isMapType(static_cast<FieldDataType>(type))) {
            // A map element left open by a broken entry gives its holders back first.
            freeHolder(mapKey, FieldDef::getMapKeyType(static_cast<FieldDataType>(mapField.type)));
            freeHolder(mapValue, FieldDef::getMapValueType(static_cast<FieldDataType>(mapField.type)));
            mapField = field;
            inMap = true;
            readingMapValue = false;
            const FieldDataType keyType = FieldDef::getMapKeyType(static_cast<FieldDataType>(type));
            // An object key is a message entered now, so the child elements of the key part fill
            // its fields.
            if (keyType == FLD_OBJECT)
                enterMessage(field, 0);
            else if (keyType == FLD_INT64)
                mapKey = new long long(0);
            else if (keyType == FLD_STRING)
                mapKey = new std::string();
            return;
        }
        // An element without attributes is a text leaf: its text is gathered until its end tag.
        if (count == 0) {
            collectText = true;
            return;
        }
        processAttributes(attributes);
        // A list element with a lone val attribute, such as <ids val="7"/>, appends 7;
        // processAttributes has already tried val as a field name.
        if (count == 1 && AttributeName(attributes, 0) == "val" && IsList(type))
            appendListItem(field, kwxmlNarrow(attributes.getValue(XMLSize_t(0))), XMLChstring(attributes.getValue(XMLSize_t(0))));
        return;
    }
    const bool mapPart = name == kMapKey || name == kMapValue;
    // Outside the root and the map parts, an unknown element starts a skip of its whole subtree,
    // which ends at the first end tag with the same name.
    if (elementCount != 1 && !mapPart) {
        Log().debug(kStart, 10, "Skipping member : [%s]", name.c_str());
        skippedElementName = name;
        skipping = true;
        return;
    }
    // Outside a map, the root element or a stray map part only has its attributes read.
    if (!inMap) {
        if (count > 0)
            processAttributes(attributes);
        return;
    }
    const FieldDataType mapType = static_cast<FieldDataType>(mapField.type);
    const bool singleVal = count == 1 && AttributeName(attributes, 0) == "val";
    // Key phase: a lone val attribute sets the key holder, and a text key is gathered unless it is
    // the message key of a map<object,object>.
    if (!readingMapValue) {
        if (count > 0) {
            processAttributes(attributes);
            if (singleVal)
                setMapHolder(mapKey, FieldDef::getMapKeyType(mapType), kwxmlNarrow(attributes.getValue(XMLSize_t(0))),
                             XMLChstring(attributes.getValue(XMLSize_t(0))));
        } else if (!(name == kMapKey && mapType == FLD_MAP_OBJECT_OBJECT)) {
            collectText = true;
        }
        return;
    }
    const FieldDataType valueType = FieldDef::getMapValueType(mapType);
    // An object value of map<object,object> uses reference 1, because reference 0 names the key's
    // row; other object-valued maps use reference 0.
    if (valueType == FLD_OBJECT) {
        // A value element seen twice gives its first message back.
        if (mapValue == nullptr)
            enterMessage(mapField, mapType == FLD_MAP_OBJECT_OBJECT ? 1 : 0);
    } else if (valueType == FLD_INT64) {
        // A repeated scalar value element frees the earlier holder, so the last one read is kept.
        freeHolder(mapValue, valueType);
        mapValue = new long long(0);
    } else if (valueType == FLD_STRING) {
        freeHolder(mapValue, valueType);
        mapValue = new std::string();
    }
    if (count > 0) {
        processAttributes(attributes);
        if (singleVal)
            setMapHolder(mapValue, valueType, kwxmlNarrow(attributes.getValue(XMLSize_t(0))),
                         XMLChstring(attributes.getValue(XMLSize_t(0))));
    } else if (!(name == kMapValue && valueType == FLD_OBJECT)) {
        collectText = true;
    }
}

void MySAX2Handler::characters(const XMLCh* chars, XMLSize_t length)
{
    if (!collectText)
        return;
    // The parser's characters are bounded by length, not by a NUL, so they are copied into a
    // u16string, which adds the terminator the conversions need.
    std::u16string run(reinterpret_cast<const char16_t*>(chars), length);
    // Text for one element may arrive in several runs, so both buffers are appended to.
    textBuffer += kwxmlNarrow(reinterpret_cast<const XMLCh*>(run.c_str()));
    textBufferUTF16 += reinterpret_cast<const XMLCh*>(run.c_str());
}

void MySAX2Handler::endElement(const XMLCh*, const XMLCh* localName, const XMLCh* qName)
{
    const std::string name = LocalName(localName, qName);
    // wasCollecting tells whether this element was a text leaf; a text leaf is never the close of
    // a sub-message.
    const bool wasCollecting = collectText;
    collectText = false;
    if (skipping) {
        // Text inside a skipped subtree is dropped; the skip ends at the first end tag with the
        // skipped element's name.
        clearText();
        if (name == skippedElementName) {
            skipping = false;
            skippedElementName.clear();
        }
        return;
    }
    if (!objectStack.empty() && !wasCollecting) {
        NNMessageBase* parent = objectStack.back();
        // The closing name is looked up in the parent, because it names the parent's field that
        // holds the current message.
        const FieldDef* owner = FindField(parent, name);
        if (owner != nullptr && owner->type == FLD_OBJECT) {
            NNMessageBase* child = currentMessage;
            leaveMessage();
            const unsigned long tag = parent->getTagID();
            // A sub-message filled in place is already in the parent's slot, so only the field is
            // marked set; a new one is stored with setObject.
            if (parent->getObject_const(owner->fieldNumber, owner->slotIndex, tag, 0) == child) {
                parent->setField(owner->fieldNumber, tag, 0);
            } else {
                parent->setObject(owner->fieldNumber, owner->slotIndex, child, false, tag, 0, true);
            }
            parent->noteFieldRead(owner->fieldNumber);
            // The child leaves pending without being deleted, so the destructor does not free it.
            for (auto it = pending.begin(); it != pending.end(); ++it) {
                if (*it == child) {
                    pending.erase(it);
                    break;
                }
            }
            return;
        }
        if (owner != nullptr && owner->type == FLD_LIST_OBJECT) {
            NNMessageBase* child = currentMessage;
            leaveMessage();
            std::vector<NNMessageBase>*& list =
                parent->getlistobject(owner->fieldNumber, owner->slotIndex, parent->getTagID(), 0, true);
            // The child is copied into the list by value and then deleted here.
            if (list != nullptr)
                list->push_back(*child);
            parent->noteFieldRead(owner->fieldNumber);
            for (auto it = pending.begin(); it != pending.end(); ++it) {
                if (*it == child) {
                    pending.erase(it);
                    break;
                }
            }
            delete child;
            return;
        }
        if (name == kMapKey || name == kMapValue) {
            const bool key = name == kMapKey;
            if (!inMap) {
                Log().logError(kEnd,
                               key ? "Encountered wrong map[key] tag usage. Cached map name is : [%s]"
                                   : "Encountered wrong map[value] tag usage. Cached map name is : [%s]",
                               mapField.name != nullptr ? mapField.getName() : "");
                return;
            }
            const FieldDataType mapType = static_cast<FieldDataType>(mapField.type);
            const FieldDataType side = key ? FieldDef::getMapKeyType(mapType) : FieldDef::getMapValueType(mapType);
            // An object key or value is taken from the current message and the stack is popped; it
            // stays in pending until processMapEnd.
            if (side == FLD_OBJECT) {
                void*& holder = key ? mapKey : mapValue;
                holder = currentMessage;
                leaveMessage();
            }
            // Closing the key part, whatever its form, moves the entry to its value phase.
            if (key)
                readingMapValue = true;
            return;
        }
    }
    const FieldDef* found = FindField(currentMessage, name);
    if (found == nullptr) {
        // A key or value part that held text skipped the block above and ends here:
        // <__mapKey__>42</__mapKey__> in an int64-keyed map stores 42 in the key holder.
        if (inMap) {
            if (wasCollecting) {
                const FieldDataType mapType = static_cast<FieldDataType>(mapField.type);
                void* holder = readingMapValue ? mapValue : mapKey;
                const FieldDataType kind =
                    readingMapValue ? FieldDef::getMapValueType(mapType) : FieldDef::getMapKeyType(mapType);
                // String text is taken from the UTF-16 buffer, and only when it is not empty;
                // int64 text is trimmed first.
                if (holder != nullptr && kind == FLD_STRING && textBufferUTF16.length() > 0)
                    *static_cast<std::string*>(holder) = DecodedUTF8(textBufferUTF16);
                else if (holder != nullptr && kind == FLD_INT64)
                    *static_cast<long long*>(holder) = kwxml_atoll(trim_string(textBuffer, kBlanks).c_str());
            }
            // After a key part this starts the value phase; after a value part it is already set.
            readingMapValue = true;
        } else if (name != rootTagName) {
            Log().debug(kEnd, 15, "Unidentified message : [%s]", name.c_str());
        }
        clearText();
        return;
    }
    const FieldDef& field = *found;
    // The map element's own end tag, matched by field id, inserts its single entry and ends the
    // map.
    if (inMap && field.fieldId == mapField.fieldId) {
        processMapEnd(field);
        clearText();
        return;
    }
    // A text the narrow transcoding cannot show still counts through its UTF-16 form.
    if (!textBuffer.empty() || textBufferUTF16.length() > 0) {
        // The narrow text is trimmed, while the UTF-16 text is passed as it was read.
        setFromText(field, trim_string(textBuffer, kBlanks), textBufferUTF16, false);
        clearText();
        return;
    }
    // An element whose value came only from attributes also reaches this log, because it gathered
    // no text.
    Log().debug(kEnd, 15, "Skipping member [%s] as it has empty value", field.getName());
}

bool MySAX2Handler::processAttributes(const Attributes& attributes)
{
    // Each attribute named like a field of the current message sets that field; unknown names are
    // logged and ignored, and the result is true in every case.
    for (XMLSize_t i = 0; i < attributes.getLength(); ++i) {
        const std::string name = AttributeName(attributes, i);
        const FieldDef* found = FindField(currentMessage, name);
        if (found == nullptr) {
            Log().debug(kAttributes, 15, "No such field : [%s] in message : [%s] ", name.c_str(),
                        currentMessage != nullptr && currentMessage->classDef() != nullptr
                            ? currentMessage->classDef()->name
                            : "");
            continue;
        }
        setFromText(*found, kwxmlNarrow(attributes.getValue(i)), XMLChstring(attributes.getValue(i)), true);
    }
    return true;
}

void MySAX2Handler::setFromText(const FieldDef& field, const std::string& narrow, const XMLChstring& wide,
                                bool attribute)
{
    // The field is marked read only when storing succeeded.
    if (storeText(field, narrow, wide, attribute))
        currentMessage->noteFieldRead(field.fieldNumber);
}

bool MySAX2Handler::storeText(const FieldDef& field, const std::string& narrow, const XMLChstring& wide,
                              bool attribute)
{
    NNMessageBase& m = *currentMessage;
    const unsigned long tag = m.getTagID();
    const short number = field.fieldNumber;
    const short slot = field.slotIndex;
    // All integer kinds, whatever their width, are stored through setint64.
    switch (field.type) {
    case FLD_INT:
    case FLD_UINT:
    case FLD_LONG:
    case FLD_ULONG:
    case FLD_LONGLONG:
    case FLD_ULONGLONG:
    case FLD_TIME32:
    case FLD_TIME64: {
        long long value = 0;
        if (!IntegerValue(field, narrow, attribute, value))
            return false;
        m.setint64(number, slot, value, tag, 0);
        return true;
    }
    case FLD_BOOL: {
        long long value = 0;
        // "true" and "false" match in any case; other text is read as a number, so "2" stores 2.
        if (strcasecmp(narrow.c_str(), "false") == 0)
            value = 0;
        else if (strcasecmp(narrow.c_str(), "true") == 0)
            value = 1;
        else
            value = kwxml_atoll(narrow.c_str());
        m.setint64(number, slot, value, tag, 0);
        return true;
    }
    case FLD_STRING:
        // Strings come from the UTF-16 text, so characters the narrow transcoding cannot show are
        // kept.
        m.setstring(number, slot, DecodedUTF8(wide), tag, 0);
        return true;
    case FLD_ENUM: {
        long long value = 0;
        if (!EnumValue(field, narrow, value))
            return false;
        m.setint64(number, slot, value, tag, 0);
        return true;
    }
    case FLD_DOUBLE:
        // Text with no leading number stores 0, because strtod and atof give 0 in that case.
        m.setdouble(number, slot, std::strtod(narrow.c_str(), nullptr), tag, 0);
        return true;
    case FLD_FLOAT:
        m.setfloat(number, slot, static_cast<float>(std::atof(narrow.c_str())), tag, 0);
        return true;
    case FLD_BSTRING:
        m.setbstringobject(number, slot, DecodedBinary(wide), tag, 0);
        return true;
    // Element text is stored as it stands from textBuffer, untrimmed; this case returns false
    // either way, so the field is never marked read here.
    case FLD_RESERVED_29:
        if (!attribute) {
            cdata value;
            value.m_str = textBuffer;
            value.m_set = true;
            m.setcdataobject(number, slot, value, tag, 0);
        }
        return false;
    case FLD_PSTRING: {
        // Empty text stores an empty plain-text value without running the decoder.
        if (wide.length() == 0) {
            m.setpstringobject(number, slot, bstring(""), Annotation::PLAIN_TEXT, tag, 0);
            return true;
        }
        XmlInvalidCharHandler handler;
        const XMLChstring restored(handler.decodeInvalidChars(wide.c_str()));
        // The decoder uses the handler's encodingFlags and contextInfo; the password object it
        // returns is deleted after its text is copied.
        XMLDecoder decoder(encodingFlags, contextInfo);
        pstring* password = nullptr;
        const bool stored = decoder.decryptPassword(field, restored.c_str(), password) && password != nullptr;
        if (stored)
            m.setpstringobject(number, slot, bstring(password->m_str), password->getEncryptionType(), tag, 0);
        else
            Log().logError(kEnd, "Password Handler Not Found while serializing bstring field [%s]", field.getName());
        delete password;
        return stored;
    }
    default:
        break;
    }
    // Lists grow only from element text here; attributes never append, apart from the val form
    // handled in startElement.
    if (attribute || !IsList(field.type))
        return false;
    // list<enum> text goes through the enum rule, so names are accepted; the val form in
    // appendListItem reads only numbers.
    if (field.type == FLD_LIST_ENUM) {
        long long value = 0;
        if (!EnumValue(field, narrow, value))
            return false;
        std::vector<unsigned int>*& list = m.getlistuint(number, slot, tag, 0, true);
        if (list != nullptr)
            list->push_back(static_cast<unsigned int>(value));
        return true;
    }
    appendListItem(field, narrow, wide);
    return true;
}

void MySAX2Handler::appendListItem(const FieldDef& field, const std::string& narrow, const XMLChstring& wide)
{
    NNMessageBase& m = *currentMessage;
    const unsigned long tag = m.getTagID();
    const short number = field.fieldNumber;
    const short slot = field.slotIndex;
    const char* v = narrow.c_str();
    // Generic, so one helper serves every list type; a list getter that gives null drops the item.
    auto append = [](auto*& list, auto value) {
        if (list != nullptr)
            list->push_back(value);
    };
    switch (field.type) {
    case FLD_LIST_INT:
        append(m.getlistint(number, slot, tag, 0, true), static_cast<int>(kwxml_atoll(v)));
        break;
    case FLD_LIST_UINT:
    case FLD_LIST_ENUM:
    // Enum and bool items are read as unsigned numbers, so "1" gives 1.
    case FLD_LIST_BOOL:
        append(m.getlistuint(number, slot, tag, 0, true), static_cast<unsigned int>(std::strtoul(v, nullptr, 10)));
        break;
    case FLD_LIST_LONG:
        append(m.getlistlong(number, slot, tag, 0, true), std::atol(v));
        break;
    case FLD_LIST_ULONG:
        append(m.getlistulong(number, slot, tag, 0, true), std::strtoul(v, nullptr, 10));
        break;
    case FLD_LIST_LONGLONG:
        append(m.getlistlonglong(number, slot, tag, 0, true), kwxml_atoll(v));
        break;
    case FLD_LIST_ULONGLONG:
        append(m.getlistulonglong(number, slot, tag, 0, true), std::strtoull(v, nullptr, 10));
        break;
    case FLD_LIST_STRING:
        append(m.getliststring(number, slot, tag, 0, true), DecodedUTF8(wide));
        break;
    case FLD_LIST_FLOAT:
        append(m.getlistfloat(number, slot, tag, 0, true), static_cast<float>(std::atof(v)));
        break;
    case FLD_LIST_DOUBLE:
        append(m.getlistdouble(number, slot, tag, 0, true), std::strtod(v, nullptr));
        break;
    case FLD_LIST_BSTRING:
        append(m.getlistbstring(number, slot, tag, 0, true), DecodedBinary(wide));
        break;
    default:
        return;
    }
    // The field is noted as read even when the list getter gave null; unknown types return before
    // this line.
    m.noteFieldRead(number);
}

void MySAX2Handler::setMapHolder(void* holder, FieldDataType kind, const std::string& narrow, const XMLChstring& wide)
{
    // Null holders, such as an object side or a value part not yet started, are ignored, and so
    // are object kinds.
    if (holder == nullptr)
        return;
    if (kind == FLD_STRING)
        *static_cast<std::string*>(holder) = DecodedUTF8(wide);
    else if (kind == FLD_INT64)
        *static_cast<long long*>(holder) = kwxml_atoll(narrow.c_str());
}

namespace {

// Inserts (key, value) unless the key is present or a side is missing; holders keep their owner.
template <typename K, typename V>
void Insert(std::map<K, V>* map, void* key, void* value)
{
    if (map == nullptr || key == nullptr || value == nullptr)
        return;
    // emplace leaves an existing key untouched, so the first entry for a key wins; key and value
    // are copied and the holders stay with the handler.
    map->emplace(*static_cast<K*>(key), *static_cast<V*>(value));
}

}  // namespace

int MySAX2Handler::processMapEnd(const FieldDef& field)
{
    NNMessageBase& m = *currentMessage;
    const unsigned long tag = m.getTagID();
    const short number = field.fieldNumber;
    const short slot = field.slotIndex;
    switch (field.type) {
    case FLD_MAP_INT64_INT64: Insert(m.getMapInt64AndInt64(number, slot, tag, 0, true), mapKey, mapValue); break;
    case FLD_MAP_INT64_STRING: Insert(m.getMapInt64AndString(number, slot, tag, 0, true), mapKey, mapValue); break;
    case FLD_MAP_INT64_OBJECT: Insert(m.getMapInt64AndObject(number, slot, tag, 0, true), mapKey, mapValue); break;
    case FLD_MAP_STRING_INT64: Insert(m.getMapStringAndInt64(number, slot, tag, 0, true), mapKey, mapValue); break;
    case FLD_MAP_STRING_STRING: Insert(m.getMapStringAndString(number, slot, tag, 0, true), mapKey, mapValue); break;
    case FLD_MAP_STRING_OBJECT: Insert(m.getMapStringAndObject(number, slot, tag, 0, true), mapKey, mapValue); break;
    case FLD_MAP_OBJECT_OBJECT: Insert(m.getMapObjectAndObject(number, slot, tag, 0, true), mapKey, mapValue); break;
    default: break;
    }
    // The field is marked read even when Insert skipped the entry.
    if (FieldDef::isMapType(static_cast<FieldDataType>(field.type)))
        m.noteFieldRead(number);
    // The message holders were created by this handler and are copied into the map: drop them
    // from the pending list before freeing them.
    for (void* holder : {mapKey, mapValue}) {
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (*it == holder) {
                pending.erase(it);
                break;
            }
        }
    }
    // freeHolder skips pending messages, so the removal above is what lets the object holders be
    // deleted here.
    const FieldDataType mapType = static_cast<FieldDataType>(field.type);
    freeHolder(mapKey, FieldDef::getMapKeyType(mapType));
    freeHolder(mapValue, FieldDef::getMapValueType(mapType));
    // Clearing the map state lets a later map element or a stray map part be told apart.
    inMap = false;
    readingMapValue = false;
    return 0;
}

std::string kwxmlNarrow(const XMLCh* text)
{
    // Null text and transcoding failures both give an empty string.
    if (text == nullptr)
        return std::string();
    char* narrow = nullptr;
    try {
        narrow = XMLString::transcode(text);
    } catch (...) {
        return std::string();
    }
    std::string result = narrow != nullptr ? narrow : "";
    // The transcoder's buffer is released after its text is copied into result.
    XMLString::release(&narrow);
    return result;
}
