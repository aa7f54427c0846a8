// The field-resolution rule and the scalar, string, bstring and pstring accessors of a typed
// message.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "messages/MySAX2Handler.h"
#include "messages/NNMessageBase.h"
#include "messages/NNMessageSlots.h"
#include "messages/XMLDebug.h"

using nnmsg::HoldsNothing;
using nnmsg::IsValueType;

namespace {

// Both formats take the given number as %d and then the schema text as %s, in the order logBound
// passes them.
const char* const kFieldBound =
    "Invalid member access. CHECK IF KwXMLMsgsBase BINARY IS UPDATED PROPERLY.  Given field id [%d]. Schema of given message is :\n%s";
const char* const kSlotBound =
    "Invalid member access. CHECK IF KwXMLMsgsBase BINARY IS UPDATED PROPERLY.  Given index on buffer is [%d]. Schema of given message is \n%s";

// A static value handed out by a failed getter, emptied first so that no earlier caller's write
// through it is seen.
template <typename T>
T& Neutral(T& value, const T& empty)
{
    // Every failure call resets the shared value, so the reference it hands back always starts
    // empty.
    value = empty;
    return value;
}

}  // namespace

void NNMessageBase::logBound(const char* signature, const char* format, int given) const
{
    std::string schema;
    // The full schema of this message's row is printed into the log after the offending number.
    getMessageSchemaString(schema, m_msgSysIndex, m_msgIndex, true, true);
    XMLDebug::getInstance().logError(signature, format, given, schema.c_str());
}

bool NNMessageBase::resolve(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId, Kind kind,
                            const char* signature, const char* name, short& field, short& slotOut) const
{
    // The field number is bounds-checked on both paths, even when the field is then looked up by
    // id.
    if (m_classDef == nullptr || fieldNumber < 0 || fieldNumber >= m_classDef->fieldCount) {
        logBound(signature, kFieldBound, fieldNumber);
        return false;
    }
    // A caller that passes this message's own tag is taken to know its layout: the given field
    // number and slot index are used directly.
    if (callerTag == m_tagId) {
        // String and wide string fields take 4 slots, the others take 1. Example: with slotCount
        // 10, a string at slot 6 passes (6+4=10), and one at slot 7 fails.
        const int width = kind == Kind::String || kind == Kind::WString ? 4 : 1;
        // Kind::Any skips the slot check, because those callers only touch the field's bit.
        if (kind != Kind::Any && (slotIndex < 0 || slotIndex + width > m_classDef->slotCount)) {
            logBound(signature, kSlotBound, slotIndex);
            return false;
        }
        field = fieldNumber;
        slotOut = slotIndex;
        return true;
    }
    // A caller with any other tag has its field number and slot index ignored; the field is found
    // by id, and its number and slot are taken from that row.
    const FieldDef* row = findById(callerTag, fieldId, kind, name);
    if (row == nullptr)
        return false;
    field = row->fieldNumber;
    slotOut = row->slotIndex;
    return true;
}

bool NNMessageBase::resolveSlot(short slotIndex, unsigned long callerTag, unsigned int fieldId, Kind kind,
                                const char* signature, const char* name, short& slotOut) const
{
    // Like resolve, but for callers that give only a slot; no field number is checked or returned.
    if (m_classDef == nullptr || slotIndex < 0 || slotIndex >= m_classDef->slotCount) {
        logBound(signature, kSlotBound, slotIndex);
        return false;
    }
    if (callerTag == m_tagId) {
        slotOut = slotIndex;
        return true;
    }
    const FieldDef* row = findById(callerTag, fieldId, kind, name);
    if (row == nullptr)
        return false;
    slotOut = row->slotIndex;
    return true;
}

NNMessageBase::Kind NNMessageBase::KindOf(uint8_t type)
{
    // Value types all share one kind, and types that hold nothing accept any accessor.
    if (IsValueType(type))
        return Kind::Value;
    if (HoldsNothing(type))
        return Kind::Any;
    switch (type) {
    case FLD_STRING: return Kind::String;
    case FLD_WSTRING: return Kind::WString;
    case FLD_BSTRING: return Kind::BString;
    case FLD_PSTRING: return Kind::PString;
    case FLD_OBJECT: return Kind::Object;
    case FLD_LIST_ENUM:
    // Lists of enums and of bools share the kind of a list of unsigned integers, so one list
    // accessor serves all three.
    case FLD_LIST_BOOL: return static_cast<Kind>(FLD_LIST_UINT);
    // Any other container type uses its own type code as its kind.
    default: return static_cast<Kind>(type);
    }
}

const FieldDef* NNMessageBase::findById(unsigned long callerTag, unsigned int fieldId, Kind kind, const char* name) const
{
    // Only the first row with a matching id is considered: if its kind does not fit, the search
    // stops and no later row is tried.
    for (int i = 0; i < m_classDef->fieldCount; ++i) {
        const FieldDef& row = m_classDef->fields[i];
        if (row.fieldId != fieldId)
            continue;
        // A row that holds another kind of value than the accessor's would have the accessor read
        // an integer slot as a string object, or one container as another: it is refused like a
        // missing field. A pstring is a bstring.
        const Kind rowKind = KindOf(row.type);
        if (kind == Kind::Any || kind == rowKind || (kind == Kind::BString && rowKind == Kind::PString))
            return &row;
        break;
    }
    // No matching row, or a row of the wrong kind, is logged with this message's tag and the
    // caller's tag, and gives null.
    XMLDebug::getInstance().logError(("NNMessageBase::" + std::string(name)).c_str(),
                                     "Message [%s] with TagID : [%u] does not contain field : [%u]. Message Received : [%u]",
                                     getTagName().c_str(), m_tagId, fieldId, static_cast<unsigned int>(callerTag));
    return nullptr;
}

bool NNMessageBase::isSet(short fieldNumber, unsigned long callerTag, unsigned int fieldId) const
{
    short field = 0;
    // A field that cannot be resolved reads as not set.
    if (!resolveField(fieldNumber, callerTag, fieldId,
                      "bool NNMessageBase::isSet(short int, long unsigned int, unsigned int) const", "isSet", field))
        return false;
    return m_buffer.isBitSet(field);
}

bool NNMessageBase::isSet(short fieldNumber, bool& hasFieldId, std::string& name) const
{
    if (m_classDef == nullptr || fieldNumber < 0 || fieldNumber >= m_classDef->fieldCount) {
        XMLDebug::getInstance().logError("bool NNMessageBase::isSet(short int, bool&, std::string&) const",
                                         "Invalid field Id [%d]. Total number of fields = [%d]. Message = [%s]", fieldNumber,
                                         m_classDef != nullptr ? m_classDef->fieldCount : 0, getTagName().c_str());
        return false;
    }
    // Here the field number indexes the row directly. The id and the name are reported, and the
    // check then goes through the own-tag path.
    const FieldDef& field = m_classDef->fields[fieldNumber];
    hasFieldId = field.fieldId != 0;
    name = field.getName();
    return isSet(fieldNumber, m_tagId, field.fieldId);
}

bool NNMessageBase::isCarried(short fieldNumber, unsigned long callerTag, unsigned int fieldId) const
{
    short field = 0;
    if (!resolveField(fieldNumber, callerTag, fieldId,
                      "bool NNMessageBase::isCarried(short int, long unsigned int, unsigned int) const", "isCarried",
                      field))
        return false;
    // Without a read record, being carried means being set.
    if (m_readBits == nullptr)
        return m_buffer.isBitSet(field);
    // Bits are packed 8 per byte, low bit first. Example: field 10 is bit 2 of byte 1.
    return (m_readBits[field / 8] & (1u << (field % 8))) != 0;
}

void NNMessageBase::startReadRecord()
{
    // Any earlier record is freed first, so a new record starts with all bits clear.
    dropReadRecord();
    if (m_classDef == nullptr)
        return;
    // Zero-filled, with one byte more than fieldCount/8. Example: 16 fields give 3 bytes, and 17
    // fields also give 3, enough for bit 16.
    m_readBits = new unsigned char[m_classDef->fieldCount / 8 + 1]();
}

void NNMessageBase::noteFieldRead(short fieldNumber)
{
    // Reads are noted only while a record exists; field numbers out of range are ignored.
    if (m_readBits == nullptr || m_classDef == nullptr || fieldNumber < 0 || fieldNumber >= m_classDef->fieldCount)
        return;
    m_readBits[fieldNumber / 8] = static_cast<unsigned char>(m_readBits[fieldNumber / 8] | (1u << (fieldNumber % 8)));
}

void NNMessageBase::dropReadRecord()
{
    delete[] m_readBits;
    m_readBits = nullptr;
}

bool NNMessageBase::resolveField(short fieldNumber, unsigned long callerTag, unsigned int fieldId,
                                 const char* signature, const char* name, short& field) const
{
    short resolved = 0;
    // Slot 0 and Kind::Any mean that only the field number is checked; the slot resolved here is
    // dropped.
    return resolve(fieldNumber, 0, callerTag, fieldId, Kind::Any, signature, name, field, resolved);
}

void* NNMessageBase::resolvedSlot(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId,
                                  Kind kind, const char* signature, const char* name, short& field) const
{
    short resolved = 0;
    if (!resolve(fieldNumber, slotIndex, callerTag, fieldId, kind, signature, name, field, resolved))
        return nullptr;
    // The slot is returned writable even from a const call; the const getters below only read
    // through it.
    return const_cast<void*>(slot(resolved));
}

XML_INT64 NNMessageBase::getint64(short slotIndex, unsigned long callerTag, unsigned int fieldId) const
{
    return plainValue<XML_INT64>(slotIndex, callerTag, fieldId,
                                 "XML_INT64 NNMessageBase::getint64(short int, long unsigned int, unsigned int) const",
                                 "getint64");
}

XML_INT64& NNMessageBase::getint64ByRef(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId)
{
    short field = 0;
    XML_INT64* value = fieldSlot<XML_INT64>(
        fieldNumber, slotIndex, callerTag, fieldId, Kind::Value,
        "XML_INT64& NNMessageBase::getint64ByRef(short int, short int, long unsigned int, unsigned int)", "getint64ByRef",
        field);
    // On failure the caller gets a shared static reset to zero, so writes through it do not reach
    // any message.
    if (value == nullptr)
        return Neutral(staticXML_INT64Variable, XML_INT64{0});
    // The field is marked set as soon as a reference is handed out, since the caller may write
    // through it.
    m_buffer.setBit(field, true);
    return *value;
}

void NNMessageBase::setint64(short fieldNumber, short slotIndex, XML_INT64 value, unsigned long callerTag,
                             unsigned int fieldId)
{
    setValue(fieldNumber, slotIndex, value, callerTag, fieldId,
             "void NNMessageBase::setint64(short int, short int, XML_INT64, long unsigned int, unsigned int)", "setint64");
}

float NNMessageBase::getfloat(short slotIndex, unsigned long callerTag, unsigned int fieldId) const
{
    return plainValue<float>(slotIndex, callerTag, fieldId,
                             "float NNMessageBase::getfloat(short int, long unsigned int, unsigned int) const", "getfloat");
}

void NNMessageBase::setfloat(short fieldNumber, short slotIndex, float value, unsigned long callerTag,
                             unsigned int fieldId)
{
    setValue(fieldNumber, slotIndex, value, callerTag, fieldId,
             "void NNMessageBase::setfloat(short int, short int, float, long unsigned int, unsigned int)", "setfloat");
}

double NNMessageBase::getdouble(short slotIndex, unsigned long callerTag, unsigned int fieldId) const
{
    return plainValue<double>(slotIndex, callerTag, fieldId,
                              "double NNMessageBase::getdouble(short int, long unsigned int, unsigned int) const",
                              "getdouble");
}

void NNMessageBase::setdouble(short fieldNumber, short slotIndex, double value, unsigned long callerTag,
                              unsigned int fieldId)
{
    setValue(fieldNumber, slotIndex, value, callerTag, fieldId,
             "void NNMessageBase::setdouble(short int, short int, double, long unsigned int, unsigned int)", "setdouble");
}

std::string NNMessageBase::getstring(short fieldNumber, short slotIndex, unsigned long callerTag,
                                     unsigned int fieldId) const
{
    const std::string* value = fieldSlot<std::string>(
        fieldNumber, slotIndex, callerTag, fieldId, Kind::String,
        "std::string NNMessageBase::getstring(short int, short int, long unsigned int, unsigned int) const", "getstring");
    // A field that cannot be resolved reads as an empty string.
    return value != nullptr ? *value : std::string();
}

std::string NNMessageBase::getstring_const(short fieldNumber, short slotIndex, unsigned long callerTag,
                                           unsigned int fieldId) const
{
    // Gives the same result as getstring.
    return getstring(fieldNumber, slotIndex, callerTag, fieldId);
}

std::string& NNMessageBase::getstringByRef(short fieldNumber, short slotIndex, unsigned long callerTag,
                                           unsigned int fieldId)
{
    short field = 0;
    std::string* value = fieldSlot<std::string>(
        fieldNumber, slotIndex, callerTag, fieldId, Kind::String,
        "std::string& NNMessageBase::getstringByRef(short int, short int, long unsigned int, unsigned int)",
        "getstringByRef", field);
    // On failure the caller gets a shared static emptied string.
    if (value == nullptr)
        return Neutral(staticStringVariable, std::string());
    m_buffer.setBit(field, true);
    return *value;
}

void NNMessageBase::setstring(short fieldNumber, short slotIndex, const std::string& value, unsigned long callerTag,
                              unsigned int fieldId)
{
    short field = 0;
    std::string* target = fieldSlot<std::string>(
        fieldNumber, slotIndex, callerTag, fieldId, Kind::String,
        "void NNMessageBase::setstring(short int, short int, const string&, long unsigned int, unsigned int)",
        "setstring", field);
    if (target == nullptr)
        return;
    // The bit is set before the text is stored.
    m_buffer.setBit(field, true);
    *target = value.c_str();
}

std::wstring NNMessageBase::getwstring(short fieldNumber, short slotIndex, unsigned long callerTag,
                                       unsigned int fieldId) const
{
    const std::wstring* value = fieldSlot<std::wstring>(
        fieldNumber, slotIndex, callerTag, fieldId, Kind::WString,
        "std::wstring NNMessageBase::getwstring(short int, short int, long unsigned int, unsigned int) const",
        "getwstring");
    return value != nullptr ? *value : std::wstring();
}

std::wstring NNMessageBase::getwstring_const(short fieldNumber, short slotIndex, unsigned long callerTag,
                                             unsigned int fieldId) const
{
    return getwstring(fieldNumber, slotIndex, callerTag, fieldId);
}

std::wstring& NNMessageBase::getwstringByRef(short fieldNumber, short slotIndex, unsigned long callerTag,
                                             unsigned int fieldId)
{
    short field = 0;
    std::wstring* value = fieldSlot<std::wstring>(
        fieldNumber, slotIndex, callerTag, fieldId, Kind::WString,
        "std::wstring& NNMessageBase::getwstringByRef(short int, short int, long unsigned int, unsigned int)",
        "getwstringByRef", field);
    // On failure the caller gets a shared static emptied wide string.
    if (value == nullptr)
        return Neutral(staticWstringVariable, std::wstring());
    m_buffer.setBit(field, true);
    return *value;
}

void NNMessageBase::setwstring(short fieldNumber, short slotIndex, const std::wstring& value, unsigned long callerTag,
                               unsigned int fieldId)
{
    short field = 0;
    std::wstring* target = fieldSlot<std::wstring>(
        fieldNumber, slotIndex, callerTag, fieldId, Kind::WString,
        "void NNMessageBase::setwstring(short int, short int, const wstring&, long unsigned int, unsigned int)",
        "setwstring", field);
    if (target == nullptr)
        return;
    // As in setstring, the bit is set before the text is stored.
    m_buffer.setBit(field, true);
    *target = value.c_str();
}

bstring*& NNMessageBase::getbstringobject(short fieldNumber, short slotIndex, unsigned long callerTag,
                                          unsigned int fieldId)
{
    short field = 0;
    bstring** value = fieldSlot<bstring*>(
        fieldNumber, slotIndex, callerTag, fieldId, Kind::BString,
        "bstring*& NNMessageBase::getbstringobject(short int, short int, long unsigned int, unsigned int)",
        "getbstringobject", field);
    // Unlike the ByRef form, this getter leaves the field's set bit as it is.
    return value != nullptr ? *value : FailedPointer<bstring>();
}

bstring*& NNMessageBase::getbstringobjectByRef(short fieldNumber, short slotIndex, unsigned long callerTag,
                                               unsigned int fieldId)
{
    short field = 0;
    bstring** value = fieldSlot<bstring*>(
        fieldNumber, slotIndex, callerTag, fieldId, Kind::BString,
        "bstring*& NNMessageBase::getbstringobjectByRef(short int, short int, long unsigned int, unsigned int)",
        "getbstringobjectByRef", field);
    // A pointer reference is handed out, and the field is marked set, as the caller may place a
    // bstring through it.
    if (value == nullptr)
        return FailedPointer<bstring>();
    m_buffer.setBit(field, true);
    return *value;
}

const bstring* NNMessageBase::getbstringobject_const(short fieldNumber, short slotIndex, unsigned long callerTag,
                                                     unsigned int fieldId) const
{
    bstring* const* value = fieldSlot<bstring*>(
        fieldNumber, slotIndex, callerTag, fieldId, Kind::BString,
        "const bstring* NNMessageBase::getbstringobject_const(short int, short int, long unsigned int, unsigned int) const",
        "getbstringobject_const");
    // On failure this returns null, unlike the const pstring getter, which returns an empty
    // object.
    return value != nullptr ? *value : nullptr;
}

void NNMessageBase::setbstringobject(short fieldNumber, short slotIndex, const bstring& value, unsigned long callerTag,
                                     unsigned int fieldId)
{
    short field = 0;
    bstring** text = fieldSlot<bstring*>(
        fieldNumber, slotIndex, callerTag, fieldId, Kind::BString,
        "void NNMessageBase::setbstringobject(short int, short int, const bstring&, long unsigned int, unsigned int)",
        "setbstringobject", field);
    if (text == nullptr)
        return;
    // A bstring is made on the first set; later sets reuse it and only replace its text.
    if (*text == nullptr)
        *text = new bstring();
    (*text)->m_str = value.m_str;
    // The bit is set only after the text is stored.
    m_buffer.setBit(field, true);
}

pstring*& NNMessageBase::getpstringobject(short fieldNumber, short slotIndex, unsigned long callerTag,
                                          unsigned int fieldId)
{
    short field = 0;
    pstring** value = fieldSlot<pstring*>(
        fieldNumber, slotIndex, callerTag, fieldId, Kind::PString,
        "pstring*& NNMessageBase::getpstringobject(short int, short int, long unsigned int, unsigned int)",
        "getpstringobject", field);
    return value != nullptr ? *value : FailedPointer<pstring>();
}

pstring*& NNMessageBase::getpstringobjectByRef(short fieldNumber, short slotIndex, unsigned long callerTag,
                                               unsigned int fieldId)
{
    short field = 0;
    pstring** value = fieldSlot<pstring*>(
        fieldNumber, slotIndex, callerTag, fieldId, Kind::PString,
        "pstring*& NNMessageBase::getpstringobjectByRef(short int, short int, long unsigned int, unsigned int)",
        "getpstringobjectByRef", field);
    if (value == nullptr)
        return FailedPointer<pstring>();
    m_buffer.setBit(field, true);
    return *value;
}

const pstring* NNMessageBase::getpstringobject_const(short fieldNumber, short slotIndex, unsigned long callerTag,
                                                     unsigned int fieldId) const
{
    pstring* const* value = fieldSlot<pstring*>(
        fieldNumber, slotIndex, callerTag, fieldId, Kind::PString,
        "const pstring* NNMessageBase::getpstringobject_const(short int, short int, long unsigned int, unsigned int) const",
        "getpstringobject_const");
    // On failure the caller gets a pointer to a shared static emptied pstring, never null.
    return value != nullptr ? *value : &Neutral(staticPstringVariable, pstring());
}

void NNMessageBase::setpstringobject(short fieldNumber, short slotIndex, const bstring& value, int encryptionType,
                                     unsigned long callerTag, unsigned int fieldId)
{
    short field = 0;
    pstring** text = fieldSlot<pstring*>(
        fieldNumber, slotIndex, callerTag, fieldId, Kind::PString,
        "void NNMessageBase::setpstringobject(short int, short int, const bstring&, Annotation::PasswordEncryptType, long unsigned int, unsigned int)",
        "setpstringobject", field);
    if (text == nullptr)
        return;
    // As with bstring, the pstring is made on the first set and reused after that.
    if (*text == nullptr)
        *text = new pstring();
    **text = value;
    (*text)->setEncryptionType(encryptionType);
    // The text is stored first and its encryption type after it, and the field is marked set last.
    m_buffer.setBit(field, true);
}

void NNMessageBase::setField(short fieldNumber, unsigned long callerTag, unsigned int fieldId)
{
    short field = 0;
    // Only the bit changes; the stored value is left as it is.
    if (resolveField(fieldNumber, callerTag, fieldId,
                     "void NNMessageBase::setField(short int, long unsigned int, unsigned int)", "setField", field))
        m_buffer.setBit(field, true);
}

void NNMessageBase::unsetField(short fieldNumber, unsigned long callerTag, unsigned int fieldId)
{
    short field = 0;
    // Clearing the bit leaves the slot's value in place; deleteMember is the path that removes it.
    if (resolveField(fieldNumber, callerTag, fieldId,
                     "void NNMessageBase::unsetField(short int, long unsigned int, unsigned int)", "unsetField", field))
        m_buffer.setBit(field, false);
}

void NNMessageBase::setMemberTestBit(const std::string& name, bool enable)
{
    if (m_classDef == nullptr)
        return;
    // The name is hashed, and the field is found by matching that hash against field ids.
    const uint32_t id = MySAX2Handler::getHash(name.c_str());
    for (int i = 0; i < m_classDef->fieldCount; ++i) {
        const FieldDef& row = m_classDef->fields[i];
        if (row.fieldId != id)
            continue;
        // A matching row with field number -1 is ignored.
        if (row.fieldNumber == -1)
            return;
        // Enabling only logs an error, since a field cannot be set without a value; disabling
        // removes the member.
        if (enable) {
            XMLDebug::getInstance().logError("NNMessageBase::setMemberTestBit", "[%s]",
                                             "You cannot enable a field without passing the value");
            return;
        }
        deleteMember(row.fieldNumber, m_tagId, row.fieldId, false);
        return;
    }
}

void NNMessageBase::setLastErrorEnglishA(const char* format, ...)
{
    char text[8192];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
}

const void* FieldDef::getFieldAddrResolved(const NNMessageBase* message) const
{
    // Types that hold nothing, or a null message, give null.
    if (message == nullptr || HoldsNothing(type))
        return nullptr;
    const void* value = message->buffer().at_ref_const(slotIndex);
    // For a value type the address of the slot itself is returned.
    if (IsValueType(type))
        return value;
    // For a string, the address of its characters is returned.
    if (type == FLD_STRING)
        return static_cast<const std::string*>(value)->data();
    if (type == FLD_WSTRING)
        return static_cast<const std::wstring*>(value)->data();
    // Any other type keeps a pointer in its slot as a 64-bit integer, and that integer is returned
    // as the address.
    return reinterpret_cast<const void*>(static_cast<intptr_t>(*static_cast<const int64_t*>(value)));
}
