/*
 * Prints and checks schema field definitions. Fields that refer to another schema row keep 4-byte
 * references in front of their name text: one for enum, list<enum>, list<object>, object and the
 * two maps with object values, and two for map<object,object>. getName steps past these
 * references. getFieldTypeName resolves them through NNMessageBase's row lookup to give names such
 * as list<Foo>, and gives an "Invalid ..." text when a row is not found. convertFieldToTypeString
 * gives generic names with no lookup, isValidEnumValue scans the referenced enum row, and the map
 * helpers split a map type into its key and value kinds.
 */
#include <cstring>

#include "messages/NNMessageBase.h"
#include "messages/XMLDebug.h"

namespace {

// Types whose name is preceded by one type reference, and by two.
bool HasOneReference(uint8_t type)
{
    // These six types carry exactly one reference; map<object,object> is handled separately
    // because it carries two.
    return type == FLD_ENUM || type == FLD_LIST_ENUM || type == FLD_LIST_OBJECT || type == FLD_OBJECT ||
           type == FLD_MAP_INT64_OBJECT || type == FLD_MAP_STRING_OBJECT;
}

// The printed names of the types that need no type reference; null for the others.
const char* PlainTypeName(uint8_t type)
{
    switch (type) {
    case FLD_INT: return "int";
    case FLD_UINT: return "uint";
    case FLD_LONG: return "long";
    case FLD_ULONG: return "ulong";
    case FLD_LONGLONG: return "longlong";
    case FLD_ULONGLONG: return "ulonglong";
    case FLD_BOOL: return "bool";
    case FLD_STRING: return "string";
    case FLD_WSTRING: return "wstring";
    case FLD_DOUBLE: return "double";
    case FLD_FLOAT: return "float";
    case FLD_LIST_INT: return "list<int>";
    case FLD_LIST_UINT: return "list<uint>";
    case FLD_LIST_LONG: return "list<long>";
    case FLD_LIST_ULONG: return "list<ulong>";
    case FLD_LIST_LONGLONG: return "list<longlong>";
    case FLD_LIST_STRING: return "list<string>";
    case FLD_LIST_WSTRING: return "list<wstring>";
    case FLD_BSTRING: return "bstring";
    case FLD_LIST_BOOL: return "list<bool>";
    case FLD_LIST_FLOAT: return "list<float>";
    case FLD_LIST_DOUBLE: return "list<double>";
    case FLD_PSTRING: return "bstring";
    case FLD_MAP_INT64_INT64: return "map<int64,int64>";
    case FLD_MAP_INT64_STRING: return "map<int64,string>";
    case FLD_MAP_STRING_INT64: return "map<string,int64>";
    case FLD_MAP_STRING_STRING: return "map<string,string>";
    case FLD_TIME32: return "kw_time32_t";
    case FLD_TIME64: return "kw_time64_t";
    default: return nullptr;
    }
}

const unsigned char* Reference(const FieldDef& field, int which)
{
    // Reference 0 is the first four bytes of name and reference 1 the next four.
    return reinterpret_cast<const unsigned char*>(field.name) + 4 * which;
}

}  // namespace

FieldDef& FieldDef::operator=(const FieldDef& other)
{
    // name is copied as a pointer, so both definitions share the same text and references.
    name = other.name;
    annotations = other.annotations;
    fieldId = other.fieldId;
    fieldNumber = other.fieldNumber;
    slotIndex = other.slotIndex;
    type = other.type;
    return *this;
}

const char* FieldDef::getName() const
{
    // For a FLD_OBJECT field the printable name starts 4 bytes in, and for map<object,object> it
    // starts 8 bytes in, past the references.
    if (HasOneReference(type))
        return name + 4;
    if (type == FLD_MAP_OBJECT_OBJECT)
        return name + 8;
    return name;
}

std::string FieldDef::getFieldTypeName() const
{
    // Plain types need no lookup; reference types choose their fallback text before the row is
    // resolved.
    if (const char* plain = PlainTypeName(type))
        return plain;
    const char* invalid = nullptr;
    switch (type) {
    case FLD_ENUM: invalid = "Invalid enum type"; break;
    case FLD_LIST_ENUM: invalid = "Invalid list<enum> type"; break;
    case FLD_LIST_OBJECT: invalid = "Invalid list<object> type"; break;
    case FLD_OBJECT: invalid = "Invalid complex object type"; break;
    case FLD_MAP_INT64_OBJECT: invalid = "Invalid map<longlong, object>"; break;
    case FLD_MAP_STRING_OBJECT: invalid = "Invalid map<string, object>"; break;
    case FLD_MAP_OBJECT_OBJECT: break;
    // Types in neither list print with their number, for example "Unknown type 200".
    default: return "Unknown type " + std::to_string(type);
    }
    const _ClassDef* target = NNMessageBase::GetClassDefFromClassID(Reference(*this, 0));
    if (type == FLD_MAP_OBJECT_OBJECT) {
        if (target == nullptr)
            return "Invalid map<Object, Object>";
        const _ClassDef* value = NNMessageBase::GetClassDefFromClassID(Reference(*this, 1));
        if (value == nullptr)
            return std::string("Invalid map<") + target->name + ",object>";
        return std::string("map<") + target->name + "," + value->name + ">";
    }
    // A row that is missing or has no name gives the fallback chosen above.
    if (target == nullptr || target->name == nullptr)
        return invalid;
    // A list<object> whose reference resolves to a row named Foo prints as "list<Foo>"; enum and
    // object fields print the row's bare name.
    switch (type) {
    case FLD_LIST_ENUM:
    case FLD_LIST_OBJECT: return std::string("list<") + target->name + ">";
    case FLD_MAP_INT64_OBJECT: return std::string("map<longlong,") + target->name + ">";
    case FLD_MAP_STRING_OBJECT: return std::string("map<string,") + target->name + ">";
    default: return target->name;
    }
}

std::string convertFieldToTypeString(FieldDataType type)
{
    // Gives generic names with no row lookup and spells int64 map keys as longlong, unlike
    // PlainTypeName's "map<int64,int64>"; map<string,string> comes from PlainTypeName.
    switch (type) {
    case FLD_MAP_INT64_INT64: return "map<longlong,longlong>";
    case FLD_MAP_INT64_STRING: return "map<longlong,string>";
    case FLD_MAP_STRING_INT64: return "map<string,longlong>";
    case FLD_ENUM: return "enum";
    case FLD_LIST_ENUM: return "list<enum>";
    case FLD_LIST_OBJECT: return "list<object>";
    case FLD_OBJECT: return "object";
    case FLD_MAP_INT64_OBJECT: return "map<longlong,object>";
    case FLD_MAP_STRING_OBJECT: return "map<string,object>";
    case FLD_MAP_OBJECT_OBJECT: return "map<object,object>";
    default: break;
    }
    if (const char* plain = PlainTypeName(type))
        return plain;
    // The text here is "Unknown Type", not getFieldTypeName's "Unknown type".
    return "Unknown Type " + std::to_string(type);
}

bool FieldDef::isValidEnumValue(const FieldDef& field, int value)
{
    if (field.type != FLD_ENUM && field.type != FLD_LIST_ENUM)
        return false;
    const unsigned char* reference = Reference(field, 0);
    // Byte 0 of the reference is the first lookup key, and bytes 1 to 3 form a big-endian 24-bit
    // second key: bytes 2, 0, 1, 5 give GetClassDef(2, 261).
    const _ClassDef* row =
        NNMessageBase::GetClassDef(reference[0], (reference[1] << 16) | (reference[2] << 8) | reference[3]);
    if (row == nullptr) {
        XMLDebug::getInstance().logError("static bool FieldDef::isValidEnumValue(const FieldDef&, int)",
                                         "Error identifying [%s]:[%d] as an enum ", field.getName(), value);
        return false;
    }
    for (int i = 0; i < row->fieldCount; ++i) {
        // value is compared as unsigned 32-bit, so -1 matches an enumerator whose fieldId is
        // 0xFFFFFFFF.
        if (row->fields[i].type == FLD_ENUMERATOR && row->fields[i].fieldId == static_cast<uint32_t>(value))
            return true;
    }
    return false;
}

bool FieldDef::isMapType(FieldDataType type)
{
    // Relies on every map type lying between FLD_MAP_INT64_INT64 and FLD_MAP_OBJECT_OBJECT in the
    // type enum.
    return type >= FLD_MAP_INT64_INT64 && type <= FLD_MAP_OBJECT_OBJECT;
}

FieldDataType FieldDef::getMapKeyType(FieldDataType type)
{
    // Non-map types give FLD_NONE, which freeHolder in the XML reader treats as nothing to delete.
    switch (type) {
    case FLD_MAP_INT64_INT64:
    case FLD_MAP_INT64_STRING:
    case FLD_MAP_INT64_OBJECT: return FLD_INT64;
    case FLD_MAP_STRING_INT64:
    case FLD_MAP_STRING_STRING:
    case FLD_MAP_STRING_OBJECT: return FLD_STRING;
    case FLD_MAP_OBJECT_OBJECT: return FLD_OBJECT;
    default: return FLD_NONE;
    }
}

FieldDataType FieldDef::getMapValueType(FieldDataType type)
{
    // Both object-valued maps and map<object,object> give FLD_OBJECT; any non-map type gives
    // FLD_NONE.
    switch (type) {
    case FLD_MAP_INT64_INT64:
    case FLD_MAP_STRING_INT64: return FLD_INT64;
    case FLD_MAP_INT64_STRING:
    case FLD_MAP_STRING_STRING: return FLD_STRING;
    case FLD_MAP_INT64_OBJECT:
    case FLD_MAP_STRING_OBJECT:
    case FLD_MAP_OBJECT_OBJECT: return FLD_OBJECT;
    default: return FLD_NONE;
    }
}
