#pragma once
// The records of the typed-message schema registry: constant tables generated at build time from
// the schema files (tools/msggen), addressed by subsystem index (0..205) and message index.
#include <cstdint>
#include <string>

class NNMessageBase;

// One byte per field: what the field holds and how many 8-byte slots it takes (types 8 and 9
// four, type 0 none, every other one).
enum FieldDataType : uint8_t {
    FLD_NONE = 0, FLD_INT = 1, FLD_UINT = 2, FLD_LONG = 3, FLD_ULONG = 4, FLD_LONGLONG = 5,
    FLD_ULONGLONG = 6, FLD_BOOL = 7, FLD_STRING = 8, FLD_WSTRING = 9, FLD_ENUM = 10,
    FLD_DOUBLE = 11, FLD_FLOAT = 12, FLD_LIST_INT = 13, FLD_LIST_UINT = 14, FLD_LIST_LONG = 15,
    FLD_LIST_ULONG = 16, FLD_LIST_LONGLONG = 17, FLD_LIST_ULONGLONG = 18, FLD_LIST_ENUM = 19,
    FLD_LIST_STRING = 20, FLD_LIST_WSTRING = 21, FLD_LIST_OBJECT = 22, FLD_OBJECT = 23,
    FLD_RESERVED_24 = 24, FLD_BSTRING = 25, FLD_LIST_BOOL = 26, FLD_LIST_FLOAT = 27,
    FLD_LIST_DOUBLE = 28, FLD_RESERVED_29 = 29, FLD_LIST_BSTRING = 30, FLD_PSTRING = 31,
    FLD_ENUMERATOR = 32, FLD_MAP_INT64_INT64 = 33, FLD_MAP_INT64_STRING = 34,
    FLD_MAP_INT64_OBJECT = 35, FLD_MAP_STRING_INT64 = 36, FLD_MAP_STRING_STRING = 37,
    FLD_MAP_STRING_OBJECT = 38, FLD_MAP_OBJECT_OBJECT = 39, FLD_INT64 = 40,
    FLD_TIME32 = 41, FLD_TIME64 = 42,
};

// The printed name of the plain field types; the types that name another row give a generic
// word ("enum", "object", ...), any other value "Unknown Type <n>".
std::string convertFieldToTypeString(FieldDataType type);

// One field of a schema row, or one enumerator of an enum schema (type 32, value in fieldId).
struct FieldDef {
    // For types 10, 19, 22, 23, 35 and 38: a 4-byte type reference, then the NUL-terminated
    // name; for type 39 two references (key, value), then the name; otherwise the name.
    const char* name;
    // The annotation block (big-endian length first), or null.
    const unsigned char* annotations;
    uint32_t fieldId;
    // Bit 0 (kSecretField): a log copy of the message shows "<hidden>" for the value.
    uint32_t reserved;
    int16_t fieldNumber;
    int16_t slotIndex;
    uint8_t type;

    static constexpr uint32_t kSecretField = 1;

    // Copies every field but the reserved word.
    FieldDef& operator=(const FieldDef& other);

    // The field name, past the type reference(s).
    const char* getName() const;
    // The printed type name; a reference that does not resolve gives the "Invalid ..." text of
    // its kind, a type without a name "Unknown type <n>".
    std::string getFieldTypeName() const;
    // For an enum field (10 or 19): whether the enum schema has an enumerator of that value.
    // Any other type gives false; an unresolvable enum schema is logged and gives false.
    static bool isValidEnumValue(const FieldDef& field, int value);
    static bool isMapType(FieldDataType type);
    static FieldDataType getMapKeyType(FieldDataType type);
    static FieldDataType getMapValueType(FieldDataType type);
    // The address of this field's value in a message of its row: the slot of a primitive, the
    // text of a string, the object of a pointer field (the whole pointer); null for a null
    // message and for the types that hold nothing.
    const void* getFieldAddrResolved(const NNMessageBase* message) const;
};

// The length L of a field's annotation block (its first two bytes, big-endian, counting them); 0
// without a block. A block with L of 2 or less carries no annotation.
inline unsigned AnnotationBlockLength(const FieldDef& field)
{
    return field.annotations != nullptr ? (static_cast<unsigned>(field.annotations[0]) << 8) | field.annotations[1] : 0;
}

// One schema row: a message, an enum schema (slot count 0, enumerator fields), a placeholder
// (class id 0, no fields) or an unnamed empty row.
struct _ClassDef {
    const char* name;
    const FieldDef* fields;
    uint32_t classId;
    int32_t firstDefaultValue;  // index into the subsystem's default rows, -1 for none
    uint16_t fieldCount;
    uint16_t slotCount;
};

// One id-map entry; a subsystem's map is sorted by class id (unsigned), placeholders first.
struct IdMapEntry {
    uint32_t classId;
    uint32_t messageIndex;
};

// One default value: the rows of a message are in field-number order and end with {-1, null}.
struct DefaultValueDef {
    int16_t fieldNumber;
    uint16_t zero;
    const char* value;
};

// One registry row; an unused index has an all-zero row.
struct MessageSystemDef {
    const char* name;
    const _ClassDef* rows;  // messageCount rows, then an all-zero row
    const IdMapEntry* idMap;
    const DefaultValueDef* defaultValues;
    uint16_t messageCount;
    uint16_t oldWay;
};

// One XPath row; the list ends with {0, null, null, null, -1}.
struct XPathDataRow {
    uint32_t subsystemIndex;
    const void* first;
    const void* second;
    const void* third;
    uint32_t count;
};

class XML_KWMessage_MessageSystemChooser {
public:
    static constexpr int kSubsystemRows = 206;
    static constexpr int kOldWayCount = 27;
    static const MessageSystemDef msgSysStruct[kSubsystemRows];
    static const uint16_t oldXFilesSubsystemIDS[kOldWayCount];
    static const XPathDataRow xpathData[5];
};

// The 24-bit name hash of field ids, newer class ids and field lookup by name: h = h * 31 + c
// over the bytes taken as signed 8-bit values, in 32-bit arithmetic; null or empty gives 0.
uint32_t NNMessageNameHash(const char* name);
uint32_t NNMessageNameHash(const char* name, size_t length);
