// The decoder facade and the per-call context: reading forwards, schema and type tests, enumerator
// names, creating a message from its root tag name, and list fields by name.
#include "messages/XMLDecoder.h"

#include <cstring>
#include <type_traits>

#include "messages/MySAX2Handler.h"
#include "messages/XMLDebug.h"
#include "messages/XMLSerializer.h"

// ---- The context.

void KwXMLContextInfo::addParam(const std::string& name, void* value)
{
    // getParam treats an empty name and an unknown name alike, returning null.
    params.emplace(name, value);
}

void* KwXMLContextInfo::getParam(const std::string& name) const
{
    // Null is also what a parameter stored as null returns, so a null result does not mean the
    // name is missing.
    if (name.empty())
        return nullptr;
    const auto found = params.find(name);
    return found != params.end() ? found->second : nullptr;
}

void KwXMLContextInfo::setError(int code, const std::string& text)
{
    // Errors build up: the flag stays set, and the code and text lists grow together, so index i
    // of each describes the same error.
    hasError = true;
    errorCodes.push_back(code);
    errorTexts.push_back(text);
}

std::string KwXMLContextInfo::getErrorDetails() const
{
    // Each text gets a newline: errors "a" and "b" give "a\nb\n"; no errors give an empty string.
    std::string details;
    for (const std::string& text : errorTexts)
        details += text + "\n";
    return details;
}

// ---- Reading.

XMLDecoder* XMLDecoder::getXMLDecoderObject()
{
    // One decoder, built on first call, serves every caller. Each unSerialize call replaces its
    // contextInfo with the latest caller's context.
    static XMLDecoder decoder;
    return &decoder;
}

int XMLDecoder::unSerialize(NNMessageBase& message, std::string& xml, KwXMLContextInfo* context)
{
    // A new serializer per call carries the caller's context, so anything it records during
    // parsing lands there; its result is returned unchanged.
    contextInfo = context;
    XMLSerializer serializer;
    serializer.contextInfo = context;
    return serializer.unserialize(message, xml, false);
}

NNMessageBase* XMLDecoder::unSerialize(std::string& xml, KwXMLContextInfo* context)
{
    contextInfo = context;
    XMLSerializer serializer;
    serializer.contextInfo = context;
    return serializer.unserialize(xml, false);
}

int XMLDecoder::unSerialize(NNMessageBase& message, const wchar_t* xml, KwXMLContextInfo* context)
{
    contextInfo = context;
    XMLSerializer serializer;
    serializer.contextInfo = context;
    return serializer.unserialize(message, xml, false, false);
}

// ---- Schema rows and field types.

const _ClassDef* XMLDecoder::GetClassDef(NNMessageBase* message)
{
    return NNMessageBase::GetClassDef(message);
}

const _ClassDef* XMLDecoder::GetClassDef(unsigned long a, unsigned long b)
{
    // The two values are combined with a bitwise OR and narrowed to 32 bits. Example: a =
    // 0x00010000 and b = 0x0005 give tag id 0x00010005.
    return NNMessageBase::GetClassDef(static_cast<uint32_t>(a | b));
}

const _ClassDef* XMLDecoder::GetClassDef(unsigned long tagId)
{
    return NNMessageBase::GetClassDef(static_cast<uint32_t>(tagId));
}

// FLD_NONE, FLD_RESERVED_24 and the types that hold objects (object, list of objects, the three
// maps with object values) are not primitive. Every other type is, including lists of scalars and
// the maps without objects.
bool XMLDecoder::isPrimitive(FieldDataType type)
{
    switch (type) {
    case FLD_NONE:
    case FLD_LIST_OBJECT:
    case FLD_OBJECT:
    case FLD_RESERVED_24:
    case FLD_MAP_INT64_OBJECT:
    case FLD_MAP_STRING_OBJECT:
    case FLD_MAP_OBJECT_OBJECT: return false;
    default: return true;
    }
}

bool XMLDecoder::isListType(FieldDataType type)
{
    // Every type numbered from FLD_LIST_INT through FLD_LIST_OBJECT counts as a list, so a type
    // placed inside that range becomes one. The four types after that are tested one by one. No
    // map type counts as a list.
    return (type >= FLD_LIST_INT && type <= FLD_LIST_OBJECT) || type == FLD_LIST_BOOL || type == FLD_LIST_FLOAT ||
           type == FLD_LIST_DOUBLE || type == FLD_LIST_BSTRING;
}

// ---- Enumerator names.

namespace {

// Returned on every failure, so callers always get a non-null string; an unknown value reads as
// empty text.
const char kNoName[] = "";
const char* const kEnumLabel = "XMLDecoder::GetEnumString";

// The enumerator of the value in an enum schema, or null.
const FieldDef* EnumeratorOf(const _ClassDef& enumSchema, int value)
{
    // Linear scan. An enum schema stores each enumerator as a FLD_ENUMERATOR row whose field id is
    // its value, so value 2 matches the row with fieldId 2. The first matching row wins.
    for (int i = 0; i < enumSchema.fieldCount; ++i) {
        const FieldDef& row = enumSchema.fields[i];
        if (row.type == FLD_ENUMERATOR && static_cast<int>(row.fieldId) == value)
            return &row;
    }
    return nullptr;
}

}  // namespace

// Unlike the public GetEnumString overloads, a value with no enumerator is not logged here; it
// just gives empty text.
const char* XMLDecoder::getEnumString(const _ClassDef& enumSchema, int value)
{
    const FieldDef* enumerator = EnumeratorOf(enumSchema, value);
    return enumerator != nullptr ? enumerator->getName() : kNoName;
}

const char* XMLDecoder::GetEnumString(unsigned long enumTagId, int value)
{
    const _ClassDef* schema = NNMessageBase::GetClassDef(static_cast<uint32_t>(enumTagId));
    if (schema == nullptr) {
        XMLDebug::getInstance().logError(kEnumLabel, "Error retrieving metadata for given tag id : [%ul]",
                                         static_cast<unsigned int>(enumTagId));
        return kNoName;
    }
    const FieldDef* enumerator = EnumeratorOf(*schema, value);
    if (enumerator == nullptr) {
        XMLDebug::getInstance().logError(kEnumLabel, "Enum with tag id : [%ul] does not contain member with value : [%d]",
                                         static_cast<unsigned int>(enumTagId), value);
        return kNoName;
    }
    return enumerator->getName();
}

const char* XMLDecoder::GetEnumString(NNMessageBase* message, const char* enumName, int value)
{
    const _ClassDef* row = NNMessageBase::GetClassDef(message);
    if (row == nullptr) {
        XMLDebug::getInstance().logError(kEnumLabel, "%s", "Error retrieving metadata for given Message");
        return kNoName;
    }
    // Searches the message's enum fields, skipping rows with field id 0, for one whose enum schema
    // has the requested name. The first such field decides the result.
    for (int i = 0; i < row->fieldCount; ++i) {
        const FieldDef& field = row->fields[i];
        if (field.fieldId == 0 || field.type != FLD_ENUM)
            continue;
        const _ClassDef* schema = NNMessageBase::GetClassDefFromClassID(field);
        // A field whose enum schema cannot be found is logged and skipped, and the search goes on
        // with the next field.
        if (schema == nullptr) {
            XMLDebug::getInstance().logError(kEnumLabel, "%s", "Error retrieving metadata for message");
            continue;
        }
        // A null enumName never matches, so the loop runs to the end and returns empty text.
        if (enumName != nullptr && schema->name != nullptr && std::strcmp(schema->name, enumName) == 0)
            return getEnumString(*schema, value);
    }
    return kNoName;
}

const char* XMLDecoder::GetEnumString(const FieldDef& field, int value)
{
    const _ClassDef* schema = NNMessageBase::GetClassDefFromClassID(field);
    if (schema == nullptr) {
        XMLDebug::getInstance().logError(kEnumLabel, "Error retrieving metadata for given Field with field id : [%ul]",
                                         field.fieldId);
        return kNoName;
    }
    const FieldDef* enumerator = EnumeratorOf(*schema, value);
    if (enumerator == nullptr) {
        XMLDebug::getInstance().logError(kEnumLabel, "Given field with id : [%ul] does not contain enum with value : [%d]",
                                         field.fieldId, value);
        return kNoName;
    }
    return enumerator->getName();
}

// ---- Creating a message by its root tag name.

void XMLDecoder::CreateObjByName(const std::string& tag, NNMessageBase** out, const char* xml, bool parse)
{
    const char* const label = "XMLDecoder::CreateObjByName";
    XMLDebug& log = XMLDebug::getInstance();
    log.debug(label, 25, "Request to Create Object.Tag:[%s]", tag.c_str());
    if (tag.empty()) {
        log.logError(label, "%s", "Failed to Create Object.XML Tag is empty");
        return;
    }
    // The tag is split at its first underscore. "Sub_Msg" gives subsystem "Sub" and class "Msg";
    // "A_B_C" gives "A" and "B_C". With no underscore both names are the whole tag.
    const std::string::size_type split = tag.find('_');
    const std::string subsystemName = split == std::string::npos ? tag : tag.substr(0, split);
    const std::string className = split == std::string::npos ? tag : tag.substr(split + 1);
    log.debug(label, 25, "Request to Create Object.Class Name:[%s]", className.c_str());

    short subsystemIndex = 0;
    int messageIndex = 0;
    // Both lookups report their index through an out-parameter; failure at either step returns
    // with nothing created.
    if (!NNMessageBase::getMessageSystemIndexFromName(subsystemName.c_str(), subsystemIndex)) {
        log.logError(label, "Subsystem : [%s] does not exist.", subsystemName.c_str());
        return;
    }
    if (!NNMessageBase::getMessageIndexFromName(className.c_str(), subsystemIndex, messageIndex)) {
        log.logError(label, "Subsystem : [%s] does not contain message : [%s].", subsystemName.c_str(),
                     className.c_str());
        return;
    }
    // out is checked only after both names resolve, so an unknown subsystem or message is logged
    // even when out is null. On every early return *out is left untouched.
    if (out == nullptr) {
        log.logError(label, "%s", "Received Null Message Pointer.");
        return;
    }
    *out = NNMessageBase::createObjectFromIndices(subsystemIndex, messageIndex);
    if (*out == nullptr) {
        log.logError(label, "Error instantiating object with subsystem id : [%d]", subsystemIndex);
        return;
    }
    // With no XML, the result is the new, empty message.
    if (xml == nullptr)
        return;
    // parse chooses between filling the fields now and only storing the raw XML on the message.
    // The serializer's status is ignored, so *out stays set even if parsing fails.
    if (parse) {
        XMLSerializer serializer;
        serializer.unserialize(**out, std::string(xml), false);
    } else {
        (*out)->setSerializedXMLString(xml, false);
    }
}

// ---- List fields by name.

namespace {

// The first row of the message's schema with the field id of the name, or null.
const FieldDef* RowNamed(const NNMessageBase& message, const std::string& fieldName)
{
    // A message without a schema has no named fields.
    const _ClassDef* row = message.classDef();
    if (row == nullptr)
        return nullptr;
    // The name is hashed with the SAX handler's hash and compared with each row's fieldId, not
    // with the name text; the first match wins.
    const uint32_t id = MySAX2Handler::getHash(fieldName.c_str());
    for (int i = 0; i < row->fieldCount; ++i) {
        if (row->fields[i].fieldId == id)
            return &row->fields[i];
    }
    return nullptr;
}

// Calls visit with the live list of a list field, taken with the message's own tag and marking
// the field set (a missing list is created); nothing when the getter failed.
template <typename Visit>
void WithList(NNMessageBase& message, const FieldDef& field, Visit&& visit)
{
    // Every getter gets the field's number and slot index, the message's own tag, and the same
    // trailing 0 and true.
    const short n = field.fieldNumber;
    const short s = field.slotIndex;
    const unsigned long tag = message.getTagID();
    // The lambda is generic because each getter returns a different container pointer type, so
    // visit is built once per container type; a null list skips visit.
    auto call = [&](auto* list) {
        if (list != nullptr)
            visit(list);
    };
    switch (field.type) {
    case FLD_LIST_INT: call(message.getlistint(n, s, tag, 0, true)); break;
    case FLD_LIST_UINT:
    case FLD_LIST_ENUM:
    // Lists of enum and bool share the unsigned int getter, the same mapping VisitContainerType
    // uses.
    case FLD_LIST_BOOL: call(message.getlistuint(n, s, tag, 0, true)); break;
    case FLD_LIST_LONG: call(message.getlistlong(n, s, tag, 0, true)); break;
    case FLD_LIST_ULONG: call(message.getlistulong(n, s, tag, 0, true)); break;
    case FLD_LIST_LONGLONG: call(message.getlistlonglong(n, s, tag, 0, true)); break;
    case FLD_LIST_ULONGLONG: call(message.getlistulonglong(n, s, tag, 0, true)); break;
    case FLD_LIST_STRING: call(message.getliststring(n, s, tag, 0, true)); break;
    case FLD_LIST_WSTRING: call(message.getlistwstring(n, s, tag, 0, true)); break;
    case FLD_LIST_OBJECT: call(message.getlistobject(n, s, tag, 0, true)); break;
    case FLD_LIST_FLOAT: call(message.getlistfloat(n, s, tag, 0, true)); break;
    case FLD_LIST_DOUBLE: call(message.getlistdouble(n, s, tag, 0, true)); break;
    case FLD_LIST_BSTRING: call(message.getlistbstring(n, s, tag, 0, true)); break;
    // Map types and types that are not lists reach here, and visit is never called.
    default: break;
    }
}

// Both callers test this with if constexpr, so lists of wide strings are neither read nor written.
template <typename List>
constexpr bool IsWideList = std::is_same<List, std::vector<std::wstring>>::value;

}  // namespace

void XMLDecoder::ReadFromList(NNMessageBase* message, const std::string& fieldName, void* out)
{
    XMLDebug& log = XMLDebug::getInstance();
    if (message == nullptr) {
        // A null message or out is reported at level 15 under the label "func", not as an error.
        log.debug("func", 15, "[%s]", "Received NULL message object");
        return;
    }
    if (out == nullptr) {
        log.debug("func", 15, "[%s]", "Received NULL field");
        return;
    }
    const FieldDef* field = RowNamed(*message, fieldName);
    // An unknown name is logged with the schema's name, or with empty text when there is no schema
    // or it has no name.
    if (field == nullptr) {
        const _ClassDef* row = message->classDef();
        log.logError("XMLDecoder::ReadFromList", "Message [%s] does not have field [%s]",
                     row != nullptr && row->name != nullptr ? row->name : "", fieldName.c_str());
        return;
    }
    if (!isListType(static_cast<FieldDataType>(field->type))) {
        log.debug("func", 15, "Received field [%s] is not a list type", fieldName.c_str());
        return;
    }
    // out must point to a std::vector<void*>. Existing entries stay; the address of each element
    // is appended, so a list of 3 ints adds 3 pointers. The pointers are into the live list and
    // last only until that list is reallocated or destroyed.
    std::vector<void*>& addresses = *static_cast<std::vector<void*>*>(out);
    // Because WithList creates a missing list and marks the field set, reading a field that was
    // unset leaves it set and empty.
    WithList(*message, *field, [&](auto* list) {
        using List = std::remove_pointer_t<decltype(list)>;
        if constexpr (!IsWideList<List>) {
            for (auto& item : *list)
                addresses.push_back(static_cast<void*>(&item));
        }
    });
}

void XMLDecoder::InsertIntoList(NNMessageBase* message, const std::string& fieldName, void* value)
{
    // Only a missing schema is logged; an unknown name, a field that is not a list, or a list of
    // wide strings returns without a word.
    if (GetClassDef(message) == nullptr) {
        XMLDebug::getInstance().logError("XMLDecoder::InsertIntoList", "%s", "Error retrieving metadata for given message");
        return;
    }
    const FieldDef* field = RowNamed(*message, fieldName);
    if (field == nullptr || !isListType(static_cast<FieldDataType>(field->type)) || field->type == FLD_LIST_WSTRING)
        return;
    WithList(*message, *field, [&](auto* list) {
        using List = std::remove_pointer_t<decltype(list)>;
        if constexpr (!IsWideList<List>) {
            // A null value clears the list. Otherwise value must point to one element of the
            // list's exact element type, for example an unsigned int for list<enum> or list<bool>.
            // That element is copied onto the end.
            if (value == nullptr)
                list->clear();
            else
                list->push_back(*static_cast<const typename List::value_type*>(value));
        }
    });
}
