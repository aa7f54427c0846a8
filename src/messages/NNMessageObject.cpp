// Construction, defaults, old-way sub-objects, release and the object fields of a typed message.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/KwException.h"
#include "messages/NNMessageBase.h"
#include "messages/NNMessageSlots.h"
#include "messages/XMLChstring.h"
#include "messages/XMLDebug.h"
#include "messages/XMLDecoder.h"

// In-place string fields are built inside the message's 8-byte slots, and the schema gives types 8
// and 9 four slots each, so each string object must fit in 32 bytes.
static_assert(sizeof(std::string) <= 32 && sizeof(std::wstring) <= 32, "a string lives in four slots");

XML_INT64 NNMessageBase::staticXML_INT64Variable = 0;
std::string NNMessageBase::staticStringVariable;
std::wstring NNMessageBase::staticWstringVariable;
bstring NNMessageBase::staticBstringVariable;
pstring NNMessageBase::staticPstringVariable;
cdata NNMessageBase::staticCdataVariable;
// getProcessinginstructioninfo returns a reference to this pointer when it has no object to give,
// and nulls it on every call, so whatever a caller wrote through an earlier reference is
// discarded.
NNMessageBase* NNMessageBase::empty_processingInstruction = nullptr;

using nnmsg::PointerIn;
using nnmsg::StorePointer;

namespace {

using Chooser = XML_KWMessage_MessageSystemChooser;

// A tag id equal to this makes createFromClassIDIfNotProcessingInstructionInfo return null, so
// constructSubObjects leaves an object field of that type empty.
constexpr uint32_t kProcessingInstructionTag = 0x12454EA9;

// The range covers types 1 through 12, so the in-place string types 8 and 9 count here as well as
// the numbers, bool, enum, double and float, along with both time types.
bool IsPrimitive(uint8_t type)
{
    return (type >= FLD_INT && type <= FLD_FLOAT) || type == FLD_TIME32 || type == FLD_TIME64;
}

// Decodes a type reference held in the first 4 bytes at reference.
void DecodeReference(const unsigned long* reference, int& subsystemIndex, int& messageIndex)
{
    // Byte 0 is the subsystem and bytes 1-3 are a big-endian 24-bit message index. Only these 4
    // bytes are read, whatever the size of unsigned long. For example, bytes 05 00 01 02 give
    // subsystem 5 and message 258.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(reference);
    subsystemIndex = bytes[0];
    messageIndex = (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
}

}  // namespace

NNMessageBase::NNMessageBase() = default;

NNMessageBase::NNMessageBase(int subsystemIndex, int messageIndex)
{
    initialize(subsystemIndex, messageIndex, false, nullptr, 0);
}

NNMessageBase::NNMessageBase(int subsystemIndex, int messageIndex, long long* buffer, int size)
{
    initialize(subsystemIndex, messageIndex, true, buffer, size);
}

void NNMessageBase::initialize() {}

void NNMessageBase::initialize(int subsystemIndex, int messageIndex, bool external, long long* buffer, int size)
{
    // initialize can run again on a live object, so the cached XML texts, error text, CDATA buffer
    // and read record are freed and nulled before the new row is loaded.
    delete m_serializedXML;
    delete m_lastSerializedXML;
    delete m_SerializedXMLUTF16;
    delete m_wsLastErrorEnglish;
    delete m_cdata;
    dropReadRecord();
    m_serializedXML = m_lastSerializedXML = nullptr;
    m_SerializedXMLUTF16 = m_wsLastErrorEnglish = nullptr;
    m_cdata = nullptr;
    m_cachedSize = 0;
    m_serialized = false;
    m_msgSysIndex = static_cast<short>(subsystemIndex);
    m_msgIndex = messageIndex;
    // If the indices name no row, the object keeps tag 0 and no slot layout, and every later field
    // operation sees a null class definition.
    m_classDef = GetClassDef(static_cast<short>(subsystemIndex), messageIndex);
    m_tagId = 0;
    if (m_classDef == nullptr)
        return;
    // The subsystem fills the top 8 bits and the class id the low 24. For example, subsystem 3
    // with class id 0x00ABCD gives tag 0x0300ABCD.
    m_tagId = (static_cast<uint32_t>(subsystemIndex) << 24) | m_classDef->classId;

    if (external) {
        // The caller's buffer must hold every slot and the field bits. A short buffer is logged
        // and then throws KwException, so the constructor taking a buffer can throw.
        if (!m_buffer.layOutExternal(buffer, size, m_classDef->slotCount, m_classDef->fieldCount)) {
            XMLDebug::getInstance().logError("NNMessageBase::initialize", "[%s]", "Size of buffer provided is not sufficient");
            throw KwException("NNMessageBase::initialize", "Size of buffer provided is not sufficient", __FILE__,
                              __LINE__, 0);
        }
    } else {
        m_buffer.layOut(*m_classDef);
    }
    // Strings and wide strings are constructed inside their slots. bstring and pstring live on the
    // heap, with only their pointer in the slot. releaseField later undoes each case to match.
    for (int i = 0; i < m_classDef->fieldCount; ++i) {
        const FieldDef& field = m_classDef->fields[i];
        switch (field.type) {
        case FLD_STRING: new (slot(field.slotIndex)) std::string(); break;
        case FLD_WSTRING: new (slot(field.slotIndex)) std::wstring(); break;
        case FLD_BSTRING: StorePointer(slot(field.slotIndex), new bstring()); break;
        case FLD_PSTRING: StorePointer(slot(field.slotIndex), new pstring()); break;
        default: break;
        }
    }
    // Passing -1 applies the defaults of every field.
    setDefaults(-1);
    // In an old-way subsystem a new message starts with every list allocated, every object field
    // filled and every primitive marked set.
    if (Chooser::msgSysStruct[subsystemIndex].oldWay) {
        constructSubObjects();
        setEveryPrimitiveBitset(true);
    }
}

// deleteMember is called with destroy true, so in-place strings are destroyed, and heap members
// are deleted without their bits being touched. Each row index is passed as the field number
// together with the message's own tag.
NNMessageBase::~NNMessageBase()
{
    delete m_lastSerializedXML;
    delete m_serializedXML;
    delete m_SerializedXMLUTF16;
    delete m_cdata;
    delete m_wsLastErrorEnglish;
    dropReadRecord();
    if (m_classDef != nullptr) {
        for (int i = 0; i < m_classDef->fieldCount; ++i)
            deleteMember(static_cast<short>(i), m_tagId, 0, true);
    }
    m_classDef = nullptr;
}

NNMessageBase* NNMessageBase::createObjectFromIndices(short& subsystemIndex, int& messageIndex)
{
    // An enum schema shares the registry's rows and tag IDs with the messages, but its
    // enumerators have no slots: a peer that names one as its message gets no object.
    const _ClassDef* row = GetClassDef(subsystemIndex, messageIndex);
    // Only the first field is checked. An enum schema's rows hold nothing but enumerators, so one
    // of them there marks the whole row as an enum.
    if (row != nullptr && row->fieldCount > 0 && row->fields[0].type == FLD_ENUMERATOR) {
        XMLDebug::getInstance().logError("NNMessageBase::createObjectFromIndices",
                                         "msgSysIndex : [%d], msgIndex : [%d] names the enum [%s], not a message",
                                         subsystemIndex, messageIndex, row->name);
        return nullptr;
    }
    // Allocation failure returns null rather than throwing. Indices that resolve to no row still
    // give an object, with tag 0 and no class definition.
    return new (std::nothrow) NNMessageBase(subsystemIndex, messageIndex);
}

NNMessageBase* NNMessageBase::createObject(unsigned long tagId, bool)
{
    short subsystemIndex = 0;
    int messageIndex = 0;
    // The unnamed bool is ignored. A tag that getIndicesFromTagID cannot map to indices is logged
    // and gives null.
    if (!getIndicesFromTagID(subsystemIndex, messageIndex, static_cast<uint32_t>(tagId))) {
        XMLDebug::getInstance().logError("NNMessageBase::createObject", "TagId : [%lu] could not be resolved to a message.",
                                         tagId);
        return nullptr;
    }
    return createObjectFromIndices(subsystemIndex, messageIndex);
}

NNMessageBase* NNMessageBase::createObjectFromClassID(unsigned long* reference, bool)
{
    if (reference == nullptr)
        return nullptr;
    int subsystemIndex = 0;
    int messageIndex = 0;
    DecodeReference(reference, subsystemIndex, messageIndex);
    // 205 is the last registry index. Unlike createObjectFromIndices, enum rows are not rejected
    // here.
    if (subsystemIndex > 205 || GetClassDef(static_cast<short>(subsystemIndex), messageIndex) == nullptr) {
        XMLDebug::getInstance().logError("NNMessageBase::createObjectFromClassID",
                                         "Error instantiating NNMessageBase with msgSysIndex : [%d], msgIndex : [%d]",
                                         subsystemIndex, messageIndex);
        return nullptr;
    }
    return new (std::nothrow) NNMessageBase(subsystemIndex, messageIndex);
}

NNMessageBase* NNMessageBase::createFromClassIDIfNotProcessingInstructionInfo(unsigned long* reference)
{
    if (reference == nullptr)
        return nullptr;
    int subsystemIndex = 0;
    int messageIndex = 0;
    DecodeReference(reference, subsystemIndex, messageIndex);
    uint32_t tag = 0;
    // getTagIDFromIndices takes short indices, so a 24-bit message index above 0x7FFF is rejected
    // before it is narrowed.
    if (subsystemIndex > 205 || messageIndex > 0x7FFF ||
        !getTagIDFromIndices(static_cast<short>(subsystemIndex), static_cast<short>(messageIndex), tag)) {
        XMLDebug::getInstance().logError("NNMessageBase::createFromClassIDIfNotProcessingInstructionInfo",
                                         "Error retrieving tagID with msgSysIndex : [%d], msgIndex : [%d]",
                                         subsystemIndex, messageIndex);
        return nullptr;
    }
    if (tag == kProcessingInstructionTag)
        return nullptr;
    return new (std::nothrow) NNMessageBase(subsystemIndex, messageIndex);
}

// Pass a field number to `only` to apply just that field's default, or -1 to apply all defaults. A
// field that is given a value also has its bit set.
void NNMessageBase::setDefaults(short only)
{
    if (m_classDef == nullptr || m_classDef->firstDefaultValue < 0)
        return;
    // Default rows follow the message's fields in field-number order. This cursor moves only when
    // a row matches the current field, so fields without a default are passed over. For example,
    // fields 0, 1, 2 with rows {1,"7"} and {-1,null}: field 0 does not match, field 1 gets 7 and
    // its bit, and field 2 meets the terminator and the method returns.
    const DefaultValueDef* row = &Chooser::msgSysStruct[m_msgSysIndex].defaultValues[m_classDef->firstDefaultValue];
    for (int i = 0; i < m_classDef->fieldCount; ++i) {
        if (row->fieldNumber == -1 && row->value == nullptr)
            return;
        const FieldDef& field = m_classDef->fields[i];
        if (row->fieldNumber != field.fieldNumber)
            continue;
        const char* text = row->value;
        // The row is used up before the `only` and fieldId filters run, so a skipped field still
        // moves the cursor past its default.
        ++row;
        if (field.fieldId == 0 || (only != -1 && only != field.fieldNumber))
            continue;
        void* value = slot(field.slotIndex);
        switch (field.type) {
        case FLD_INT: case FLD_UINT: case FLD_LONG: case FLD_ULONG: case FLD_LONGLONG: case FLD_ULONGLONG:
        case FLD_ENUM: case FLD_TIME32: case FLD_TIME64:
            *static_cast<int64_t*>(value) = kwxml_atoll(text);
            break;
        // Only the text "true", in any letter case, gives 1; anything else, including null, gives
        // 0.
        case FLD_BOOL: *static_cast<int64_t*>(value) = text != nullptr && strcasecmp(text, "true") == 0 ? 1 : 0; break;
        case FLD_STRING: *static_cast<std::string*>(value) = text != nullptr ? text : ""; break;
        case FLD_DOUBLE: *static_cast<double*>(value) = text != nullptr ? std::atof(text) : 0.0; break;
        case FLD_FLOAT: *static_cast<float*>(value) = static_cast<float>(text != nullptr ? std::atof(text) : 0.0); break;
        case FLD_BSTRING: static_cast<bstring*>(PointerIn(value))->m_str = text != nullptr ? text : ""; break;
        // Wide strings, pstrings, lists, maps and objects take no default: their slot and bit are
        // left unchanged.
        default: continue;
        }
        m_buffer.setBit(field.fieldNumber, true);
    }
}

void NNMessageBase::constructSubObjects()
{
    for (int i = 0; m_classDef != nullptr && i < m_classDef->fieldCount; ++i) {
        const FieldDef& field = m_classDef->fields[i];
        if (field.fieldId == 0)
            continue;
        void* value = slot(field.slotIndex);
        if (field.type == FLD_OBJECT) {
            if (PointerIn(value) != nullptr)
                continue;
            unsigned long reference = 0;
            // For an object field, the first 4 bytes of the name are the type reference that
            // DecodeReference reads.
            std::memcpy(&reference, field.name, 4);
            NNMessageBase* sub = createFromClassIDIfNotProcessingInstructionInfo(&reference);
            if (sub != nullptr)
                setObject(field.fieldNumber, field.slotIndex, sub, false, m_tagId, field.fieldId, true);
            continue;
        }
        // Maps are never pre-allocated, and a slot that already holds a pointer is kept.
        if (PointerIn(value) != nullptr || FieldDef::isMapType(static_cast<FieldDataType>(field.type)))
            continue;
        // VisitContainerType reports whether the type is a container it handles. Only then does it
        // run the lambda, which stores a new empty container of that type.
        const bool isList = nnmsg::VisitContainerType(field.type, [value](auto tag) {
            StorePointer(value, new typename decltype(tag)::type());
        });
        if (isList)
            m_buffer.setBit(field.fieldNumber, true);
    }
}

// With set true, primitive bits are set and bstring/pstring texts are emptied and marked set. This
// relies on the heap objects that initialize allocated. With set false, primitive bits are cleared
// and bstring/pstring fields are released through deleteMember.
void NNMessageBase::setEveryPrimitiveBitset(bool set)
{
    for (int i = 0; m_classDef != nullptr && i < m_classDef->fieldCount; ++i) {
        const FieldDef& field = m_classDef->fields[i];
        if (field.fieldId == 0)
            continue;
        if (IsPrimitive(field.type)) {
            m_buffer.setBit(field.fieldNumber, set);
        } else if (field.type == FLD_BSTRING || field.type == FLD_PSTRING) {
            if (!set) {
                deleteMember(field.fieldNumber, m_tagId, field.fieldId, false);
                continue;
            }
            bstring* text = static_cast<bstring*>(PointerIn(slot(field.slotIndex)));
            text->m_str.clear();
            if (field.type == FLD_PSTRING)
                static_cast<pstring*>(text)->setEncryptionType(pstring::kPlainText);
            m_buffer.setBit(field.fieldNumber, true);
        }
    }
}

// Every field is cleared without being destroyed, then defaults are applied again. In a new-way
// subsystem, setEveryPrimitiveBitset(false) then clears the primitive bits the defaults had set
// and empties bstring/pstring texts again, while numeric default values stay in their slots.
void NNMessageBase::reset()
{
    dropReadRecord();
    if (m_classDef == nullptr)
        return;
    for (int i = 0; i < m_classDef->fieldCount; ++i)
        deleteMember(static_cast<short>(i), m_tagId, 0, false);
    setDefaults(-1);
    if (isOldWay(m_tagId)) {
        constructSubObjects();
        setEveryPrimitiveBitset(true);
    } else {
        setEveryPrimitiveBitset(false);
    }
}

// Strings and bstring/pstring objects return early because their slot keeps its object. Object and
// container pointers are deleted in both modes, and their slot is zeroed so a later deleteMember
// sees nothing to release.
void NNMessageBase::releaseField(const FieldDef& field, bool destroy)
{
    void* value = slot(field.slotIndex);
    switch (field.type) {
    case FLD_STRING:
        if (destroy)
            static_cast<std::string*>(value)->~basic_string();
        else
            static_cast<std::string*>(value)->clear();
        return;
    case FLD_WSTRING:
        if (destroy)
            static_cast<std::wstring*>(value)->~basic_string();
        else
            static_cast<std::wstring*>(value)->clear();
        return;
    case FLD_BSTRING:
    case FLD_PSTRING: {
        bstring* text = static_cast<bstring*>(PointerIn(value));
        // Destroying deletes the object and nulls the slot. Clearing keeps the object, empties its
        // text and sets a pstring back to plain text.
        if (destroy) {
            delete text;
            StorePointer(value, nullptr);
        } else if (text != nullptr) {
            text->m_str.clear();
            if (field.type == FLD_PSTRING)
                static_cast<pstring*>(text)->setEncryptionType(pstring::kPlainText);
        }
        return;
    }
    case FLD_OBJECT: delete static_cast<NNMessageBase*>(PointerIn(value)); break;
    default:
        nnmsg::VisitContainerType(field.type, [value](auto tag) {
            delete static_cast<typename decltype(tag)::type*>(PointerIn(value));
        });
        break;
    }
    *static_cast<int64_t*>(value) = 0;
}

void NNMessageBase::deleteMember(short fieldNumber, unsigned long callerTag, unsigned long fieldId, bool destroy)
{
    short field = 0;
    short slotIndex = 0;
    // resolve turns the field number, field id and caller tag into a row index and slot. If it
    // fails, nothing is changed.
    if (!resolve(fieldNumber, 0, callerTag, static_cast<unsigned int>(fieldId), Kind::Any,
                 "void NNMessageBase::deleteMember(short int, long unsigned int, long unsigned int, bool)",
                 "deleteMember", field, slotIndex))
        return;
    const FieldDef& row = m_classDef->fields[field];
    if (row.type == FLD_NONE)
        return;
    // String slots hold the string itself, not a pointer, so they are always released. For any
    // other type a zero slot means nothing to release, and the method returns there, before the
    // bit is touched.
    const bool inPlace = row.type == FLD_STRING || row.type == FLD_WSTRING || row.type == FLD_BSTRING ||
                         row.type == FLD_PSTRING;
    if (!inPlace && *static_cast<const int64_t*>(slot(row.slotIndex)) == 0)
        return;
    releaseField(row, destroy);
    // The destructor path leaves the bits alone because the message is going away.
    if (!destroy)
        m_buffer.setBit(row.fieldNumber, false);
}

void NNMessageBase::setPrimitiveBitValue(int fieldNumber, bool on)
{
    // The field number serves both as the index into the field table and as the bit number.
    if (m_classDef == nullptr || fieldNumber < 0 || fieldNumber >= m_classDef->fieldCount) {
        XMLDebug::getInstance().logError("NNMessageBase::setPrimitiveBitValue", "Message [%s] does not have member [%d]",
                                         m_classDef != nullptr ? m_classDef->name : "", fieldNumber);
        return;
    }
    const FieldDef& field = m_classDef->fields[fieldNumber];
    const FieldDataType t = static_cast<FieldDataType>(field.type);
    // Types XMLDecoder does not count as primitive, and list types, are logged and leave the bit
    // as it is.
    if (!XMLDecoder::isPrimitive(t) || XMLDecoder::isListType(t)) {
        XMLDebug::getInstance().logError("NNMessageBase::setPrimitiveBitValue",
                                         "Received member [%s] is not a primitive type. Given member type is [%d]",
                                         field.getName(), t);
        return;
    }
    m_buffer.setBit(fieldNumber, on);
}

void NNMessageBase::wipeBitset()
{
    m_buffer.wipeBits();
}

NNMessageBase*& NNMessageBase::getObject(short fieldNumber, short slotIndex, unsigned long callerTag,
                                         unsigned int fieldId)
{
    short field = 0;
    NNMessageBase** object = fieldSlot<NNMessageBase*>(
        fieldNumber, slotIndex, callerTag, fieldId, Kind::Object,
        "NNMessageBase*& NNMessageBase::getObject(short int, short int, long unsigned int, unsigned int)", "getObject",
        field);
    // On a failed lookup the reference comes from failedObject, which may throw.
    return object != nullptr ? *object : failedObject(fieldNumber, callerTag, fieldId);
}

NNMessageBase*& NNMessageBase::failedObject(short fieldNumber, unsigned long callerTag, unsigned int fieldId) const
{
    // The method throws only when the field number is in range but the caller's tag differs from
    // this message's tag, meaning the caller used a field of another message. Every other failure
    // returns the shared failure reference.
    const bool lookupFailed = m_classDef != nullptr && fieldNumber >= 0 && fieldNumber < m_classDef->fieldCount &&
                              callerTag != m_tagId;
    if (!lookupFailed)
        return FailedPointer<NNMessageBase>();
    const std::string text = "KwXML does not recognize given field :[" + std::to_string(fieldId) + "] in Message [" +
                             getTagName() + "] :[" + std::to_string(m_tagId) + "]. Message received : [" +
                             std::to_string(callerTag) + "]";
    throw KwException("NNMessageBase::getObject", text, __FILE__, __LINE__, 0);
}

NNMessageBase* NNMessageBase::getObject_const(short fieldNumber, short slotIndex, unsigned long callerTag,
                                              unsigned int fieldId) const
{
    const void* value = fieldSlot<void>(
        fieldNumber, slotIndex, callerTag, fieldId, Kind::Object,
        "NNMessageBase* NNMessageBase::getObject_const(short int, short int, long unsigned int, unsigned int) const",
        "getObject_const");
    // A failed lookup gives null instead of throwing.
    return value != nullptr ? static_cast<NNMessageBase*>(PointerIn(value)) : nullptr;
}

void NNMessageBase::setObject(short fieldNumber, short slotIndex, const void* message, bool, unsigned long callerTag,
                              unsigned int fieldId, bool markSet)
{
    short field = 0;
    void* value = fieldSlot<void>(
        fieldNumber, slotIndex, callerTag, fieldId, Kind::Object,
        "void NNMessageBase::setObject(short int, short int, const void*, bool, long unsigned int, unsigned int, bool)",
        "setObject", field);
    if (value == nullptr)
        return;
    // A null message clears the field: its object is deleted and its bit cleared. The unnamed bool
    // is ignored.
    if (message == nullptr) {
        deleteMember(field, m_tagId, 0, false);
        return;
    }
    // The pointer itself is stored, not a copy, so this message deletes it when the field is
    // released.
    StorePointer(value, message);
    if (markSet)
        m_buffer.setBit(field, true);
}

NNMessageBase*& NNMessageBase::getObjectAccessor(bool create, bool markSet, short fieldNumber, short slotIndex,
                                                 unsigned long callerTag, unsigned int fieldId, int subsystemIndex,
                                                 int messageIndex)
{
    short field = 0;
    NNMessageBase** object = fieldSlot<NNMessageBase*>(
        fieldNumber, slotIndex, callerTag, fieldId, Kind::Object,
        "NNMessageBase*& NNMessageBase::getObjectAccessor(bool, bool, short int, short int, long unsigned int, unsigned int, int, int)",
        "getObjectAccessor", field);
    if (object == nullptr)
        return failedObject(fieldNumber, callerTag, fieldId);
    // An empty slot gets a new message of the given indices when create or markSet is true. An
    // existing object gets its bit only with markSet. With both false, an empty slot returns a
    // reference to null and the bit is unchanged.
    if (*object == nullptr && (create || markSet)) {
        StorePointer(object, new NNMessageBase(subsystemIndex, messageIndex));
        m_buffer.setBit(field, true);
    } else if (*object != nullptr && markSet) {
        m_buffer.setBit(field, true);
    }
    return *object;
}

void NNMessageBase::storeCopy(short field, void* value, const NNMessageBase& source)
{
    // An object already held is copy-assigned so its pointer stays valid. Otherwise a copy is
    // allocated. The caller keeps its own message, and in both cases the bit is set.
    NNMessageBase* held = static_cast<NNMessageBase*>(PointerIn(value));
    if (held != nullptr)
        *held = source;
    else
        StorePointer(value, new NNMessageBase(source));
    m_buffer.setBit(field, true);
}

void NNMessageBase::setObjectAccessor(const void* message, short fieldNumber, short slotIndex, unsigned long callerTag,
                                      unsigned int fieldId)
{
    short field = 0;
    void* value = fieldSlot<void>(
        fieldNumber, slotIndex, callerTag, fieldId, Kind::Object,
        "void NNMessageBase::setObjectAccessor(const void*, short int, short int, long unsigned int, unsigned int)",
        "setObjectAccessor", field);
    if (value == nullptr)
        return;
    if (message == nullptr) {
        deleteMember(field, m_tagId, 0, false);
        return;
    }
    storeCopy(field, value, *static_cast<const NNMessageBase*>(message));
}

// Messages of the subsystems whose rows carry no processing-instruction field.
bool NNMessageBase::lacksProcessingInstruction() const
{
    // The processing-instruction field, when present, is field 0 with type object.
    return m_msgSysIndex == 18 || m_msgSysIndex == 27 || m_classDef == nullptr || m_classDef->fieldCount == 0 ||
           m_classDef->fields[0].type != FLD_OBJECT;
}

NNMessageBase*& NNMessageBase::getProcessinginstructioninfo(bool create)
{
    empty_processingInstruction = nullptr;
    if (lacksProcessingInstruction())
        return empty_processingInstruction;
    const FieldDef& field = m_classDef->fields[0];
    NNMessageBase** slotPointer = static_cast<NNMessageBase**>(slot(field.slotIndex));
    // A set bit with a null slot, or a filled slot whose bit is clear, falls through to the create
    // path.
    if (m_buffer.isBitSet(0) && *slotPointer != nullptr)
        return *slotPointer;
    if (!create)
        return empty_processingInstruction;
    // An object left in the slot while its bit was clear is reused rather than replaced.
    if (*slotPointer == nullptr)
        StorePointer(slotPointer, new NNMessageBase(18, 74));
    m_buffer.setBit(0, true);
    return *slotPointer;
}

void NNMessageBase::setProcessinginstructioninfo(const NNMessageBase* info)
{
    if (lacksProcessingInstruction()) {
        XMLDebug::getInstance().logError("NNMessageBase::setProcessinginstructioninfo",
                                         "Calling this function on message [%s] is not valid", getTagName().c_str());
        return;
    }
    if (info == nullptr) {
        deleteMember(0, m_tagId, 0, false);
        return;
    }
    // The info is copied into field 0, so the caller keeps ownership of its argument.
    storeCopy(0, slot(m_classDef->fields[0].slotIndex), *info);
}

const char* NNMessageBase::getSerializedXMLString() const
{
    // Without any serialized text the result is an empty literal. Otherwise the pointer stays
    // valid only until the text changes.
    return m_serializedXML != nullptr ? m_serializedXML->c_str() : "";
}

std::string& NNMessageBase::getSerializedXMLStringRef()
{
    if (m_serializedXML == nullptr)
        m_serializedXML = new std::string();
    return *m_serializedXML;
}

void NNMessageBase::setSerializedXMLString(const std::string& text, bool mark)
{
    // Setting mark to false leaves the serialized flag as it was; it does not clear it.
    getSerializedXMLStringRef() = text;
    if (mark)
        m_serialized = true;
}

void NNMessageBase::setLastSerializedXMLString(const std::string& text)
{
    if (m_lastSerializedXML == nullptr)
        m_lastSerializedXML = new std::string();
    *m_lastSerializedXML = text;
}

void NNMessageBase::clearSerializedXMLString()
{
    // The text is emptied but its allocation is kept for reuse.
    if (m_serializedXML != nullptr)
        m_serializedXML->clear();
    m_serialized = false;
}

std::string NNMessageBase::getCDATABuffer() const
{
    // A copy is returned, and it is empty when no buffer was ever set.
    return m_cdata != nullptr ? m_cdata->m_str : std::string();
}

void NNMessageBase::setCDATABuffer(const std::string& text)
{
    if (m_cdata == nullptr)
        m_cdata = new cdata();
    m_cdata->m_str = text;
    // m_set tells an empty but set buffer apart from one that was never set, and isCDATABufferSet
    // reports it.
    m_cdata->m_set = true;
}

void NNMessageBase::resetCDATABuffer()
{
    // The allocation is kept, so a later set reuses it.
    if (m_cdata == nullptr)
        return;
    m_cdata->m_str.clear();
    m_cdata->m_set = false;
}

bool NNMessageBase::isCDATABufferSet() const
{
    return m_cdata != nullptr && m_cdata->m_set;
}

cdata& NNMessageBase::getcdataobject(short, short, unsigned long, unsigned int)
{
    XMLDebug::getInstance().logError("NNMessageBase::getcdataobject", "[%s]", "This is a deprecated function");
    // Every call resets the one shared static object, so what an earlier caller wrote into it is
    // lost. All arguments are ignored.
    staticCdataVariable = cdata();
    return staticCdataVariable;
}

const cdata& NNMessageBase::getcdataobject_const(short, short, unsigned long, unsigned int) const
{
    XMLDebug::getInstance().logError("NNMessageBase::getcdataobject_const", "[%s]", "This is a deprecated function");
    staticCdataVariable = cdata();
    return staticCdataVariable;
}

void NNMessageBase::setcdataobject(short, short, const cdata&, unsigned long, unsigned int)
{
    // The argument is only logged and then dropped.
    XMLDebug::getInstance().logError("NNMessageBase::setcdataobject", "[%s]", "This function is deprecated");
}

// The argument is ignored and m_wsLastErrorEnglish is left unchanged.
void NNMessageBase::setLastErrorEnglishStrA(const std::string&) {}
