#pragma once
// The typed message of any registered subsystem, shaped at run time by the generated schema
// registry. This header holds the registry lookups every part of the message system resolves
// rows and fields with; they are static, read only constant data, never throw, and log their
// failures through XMLDebug where a line is due.
//
// A tag ID is the subsystem index in the top byte and the row's class id below it. A type
// reference is 4 bytes: the subsystem index, then the message index as 24-bit big-endian.
#include <cstdint>
#include <string>

#include "messages/NNMessageSchema.h"

class NNMessageBase {
public:
    // Resolves a tag ID. The subsystem index is always set to tag >> 24; false when that is not
    // 1..205 or the class id is not in the row's id map.
    static bool getIndicesFromTagID(short& subsystemIndex, int& messageIndex, uint32_t tagId);
    // False unless subsystemIndex is 1..205 and messageIndex 0..count-1.
    static bool getTagIDFromIndices(short subsystemIndex, short messageIndex, uint32_t& tagId);

    // The schema row of a message (null for null).
    static const _ClassDef* GetClassDef(const NNMessageBase* message);
    // The schema row at the indices, or null after the "Unable to retrieve metadata" line.
    static const _ClassDef* GetClassDef(short subsystemIndex, int messageIndex);
    static const _ClassDef* GetClassDef(uint32_t tagId);
    // The row a field's first type reference names; null (and a line) when its subsystem index
    // is above 205.
    static const _ClassDef* GetClassDefFromClassID(const FieldDef& field);
    // The same for a pointer to a 4-byte reference; null silently for a null pointer.
    static const _ClassDef* GetClassDefFromClassID(const unsigned char* typeReference);

    // The registry row's name, "_" and the schema row's name; "" when the tag does not resolve.
    static std::string getTagNameFromTagID(uint32_t tagId);
    // Exact-name lookups, first match in index order; false for null or no match.
    static bool getMessageSystemIndexFromName(const char* name, short& subsystemIndex);
    static bool getMessageIndexFromName(const char* name, short subsystemIndex, int& messageIndex);
    // The field number of a field name: by name hash over the fields' ids, then by exact name
    // among the fields whose stated id differs from the hash; for an enum schema by enumerator
    // name. -1 when nothing matches or the row is null or has no fields.
    static int getFieldNumberFromName(const _ClassDef* row, const std::string& name);
    static bool getNumberOfFields(uint32_t tagId, int& count);
    // Whether tag >> 24 is an old-way subsystem.
    static bool isOldWay(uint32_t tagId);
    // The name of the enumerator of that value, "" (and a line) when there is none.
    static const char* getEnumString(short subsystemIndex, const char* enumName, int value);
    // The schema text of a row: header lines, then one line per field (fields with id 0 only
    // when allFields), with hash, number and slot when withIds. False when the row is unknown.
    static bool getMessageSchemaString(std::string& out, short subsystemIndex, int messageIndex,
                                       bool allFields, bool withIds);
    static bool getMessageSchemaString(uint32_t tagId, std::string& out, bool allFields, bool withIds);
    // The XPath row of subsystem 12, 18, 22 or 100; null for any other.
    static const XPathDataRow* getXPathData(short subsystemIndex);

    // ---- Members over the message's own indices.
    uint32_t getTagID() const;
    short getSubsysID() const { return m_msgSysIndex; }
    const char* getSubsystemName() const;
    std::string getTagName() const;
    int getNumberOfFields() const;

protected:
    NNMessageBase() = default;
    ~NNMessageBase() = default;

    short m_msgSysIndex = 0;
    int m_msgIndex = 0;
};
