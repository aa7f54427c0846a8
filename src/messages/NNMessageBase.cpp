/*
 * Answers metadata questions about messages from the chooser's schema tables: subsystem rows valid
 * at indices 1 to 205, each holding message rows, an id map from class id to message index, and
 * field definitions. A tag id packs the subsystem index into its top byte and the class id into
 * its low 24 bits, so lookups by tag id first split it through getIndicesFromTagID and then fetch
 * the row through RowAt. RowAt bounds-checks both indices and yields null rather than reading
 * outside the tables; GetClassDef adds a logged error on that null. Name lookups are linear scans,
 * while class-id lookups use a binary search over the id map.
 */
#include "messages/NNMessageBase.h"

#include <cstring>

#include "messages/XMLDebug.h"

namespace {

using Chooser = XML_KWMessage_MessageSystemChooser;

constexpr int kMaxSubsystem = 205;

// The subsystem row for an index, or null outside 1..kMaxSubsystem; row 0 is never returned.
const MessageSystemDef* UsedRow(int subsystemIndex)
{
    if (subsystemIndex < 1 || subsystemIndex > kMaxSubsystem)
        return nullptr;
    return &Chooser::msgSysStruct[subsystemIndex];
}

// The message row at both indices, or null when either is out of its table's range, so callers can
// index fields without further checks.
const _ClassDef* RowAt(int subsystemIndex, int messageIndex)
{
    const MessageSystemDef* system = UsedRow(subsystemIndex);
    if (system == nullptr || messageIndex < 0 || messageIndex >= system->messageCount)
        return nullptr;
    return &system->rows[messageIndex];
}

// The message index of a type reference: bytes 1..3, big-endian.
int ReferencedIndex(const unsigned char* reference)
{
    return (reference[1] << 16) | (reference[2] << 8) | reference[3];
}

// The row a type reference names; a subsystem index above 205 is logged with the caller's text.
const _ClassDef* RowOfReference(const unsigned char* reference, const char* format)
    __attribute__((format(printf, 2, 0)));
// Only indices above kMaxSubsystem are logged here; a zero subsystem or an out-of-range message
// index reaches GetClassDef, which logs it with its own text.
const _ClassDef* RowOfReference(const unsigned char* reference, const char* format)
{
    if (reference[0] > kMaxSubsystem) {
        XMLDebug::getInstance().logError("NNMessageBase::GetClassDefFromPtrToClassID", format, reference[0],
                                         ReferencedIndex(reference), Chooser::kSubsystemRows);
        return nullptr;
    }
    return NNMessageBase::GetClassDef(reference[0], ReferencedIndex(reference));
}

}  // namespace

// Java-style string hash (h * 31 + c) cut to 24 bits so it fits the class-id part of a tag id.
// Example: "ab" gives 97 * 31 + 98 = 3105. Each byte is sign-extended first, so bytes above 127
// subtract from the sum; a null name hashes to 0.
uint32_t NNMessageNameHash(const char* name, size_t length)
{
    if (name == nullptr)
        return 0;
    uint32_t h = 0;
    for (size_t i = 0; i < length; ++i)
        h = h * 31u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(name[i])));
    return h & 0xFFFFFFu;
}

uint32_t NNMessageNameHash(const char* name)
{
    return name == nullptr ? 0 : NNMessageNameHash(name, std::strlen(name));
}

bool NNMessageBase::getIndicesFromTagID(short& subsystemIndex, int& messageIndex, uint32_t tagId)
{
    // The top byte is 0..255 and fits a short; UsedRow then rejects 0 and anything above 205.
    // Example: tag 0x05000123 gives subsystem 5 and class id 0x123.
    subsystemIndex = static_cast<short>(tagId >> 24);
    const MessageSystemDef* system = UsedRow(subsystemIndex);
    if (system == nullptr)
        return false;
    const uint32_t classId = tagId & 0xFFFFFFu;
    // Placeholder rows share class id 0 in the map and are never instantiated: class id 0 names
    // no message.
    if (classId == 0)
        return false;
    // Signed bounds: hi = mid - 1 with mid 0 ends the search instead of wrapping.
    int lo = 0;
    // The binary search relies on idMap holding messageCount entries sorted ascending by class id;
    // unsorted entries would make valid ids report false.
    int hi = static_cast<int>(system->messageCount) - 1;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        const IdMapEntry& entry = system->idMap[mid];
        if (entry.classId == classId) {
            messageIndex = static_cast<int>(entry.messageIndex);
            return true;
        }
        if (classId < entry.classId)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return false;
}

bool NNMessageBase::getTagIDFromIndices(short subsystemIndex, short messageIndex, uint32_t& tagId)
{
    const _ClassDef* row = RowAt(subsystemIndex, messageIndex);
    if (row == nullptr)
        return false;
    // The inverse of getIndicesFromTagID: subsystem in the top byte, the row's class id below.
    tagId = (static_cast<uint32_t>(subsystemIndex) << 24) | row->classId;
    return true;
}

const _ClassDef* NNMessageBase::GetClassDef(const NNMessageBase* message)
{
    if (message == nullptr)
        return nullptr;
    return GetClassDef(message->m_msgSysIndex, message->m_msgIndex);
}

const _ClassDef* NNMessageBase::GetClassDef(short subsystemIndex, int messageIndex)
{
    const _ClassDef* row = RowAt(subsystemIndex, messageIndex);
    if (row == nullptr)
        XMLDebug::getInstance().logError("NNMessageBase::GetClassDef",
                                         "Unable to retrieve metadata for message with msgSysIndex : [%d], msgIndex : [%d]",
                                         subsystemIndex, messageIndex);
    return row;
}

const _ClassDef* NNMessageBase::GetClassDef(uint32_t tagId)
{
    short subsystemIndex = 0;
    int messageIndex = 0;
    if (!getIndicesFromTagID(subsystemIndex, messageIndex, tagId))
        return nullptr;
    return GetClassDef(subsystemIndex, messageIndex);
}

const _ClassDef* NNMessageBase::GetClassDefFromClassID(const FieldDef& field)
{
    // The field's name pointer is read as the four-byte type reference: byte 0 the subsystem
    // index, bytes 1..3 the message index.
    return RowOfReference(reinterpret_cast<const unsigned char*>(field.name),
                          "Error retrieving metadata with msgSysIndex : [%d], msgIndex : [%d]. Total_subsystems : [%d]");
}

const _ClassDef* NNMessageBase::GetClassDefFromClassID(const unsigned char* reference)
{
    if (reference == nullptr)
        return nullptr;
    return RowOfReference(reference,
                          "Error retrieving metadata with msgSysIndex : [%d], msgIndex : [%d]. Total_Subsystems : [%d]");
}

std::string NNMessageBase::getTagNameFromTagID(uint32_t tagId)
{
    short subsystemIndex = 0;
    int messageIndex = 0;
    if (!getIndicesFromTagID(subsystemIndex, messageIndex, tagId))
        return std::string();
    const _ClassDef* row = RowAt(subsystemIndex, messageIndex);
    if (row == nullptr || row->name == nullptr)
        return std::string();
    // Builds "<subsystem>_<message>"; any failure along the way gives an empty string rather than
    // a partial name.
    return std::string(Chooser::msgSysStruct[subsystemIndex].name) + "_" + row->name;
}

bool NNMessageBase::getMessageSystemIndexFromName(const char* name, short& subsystemIndex)
{
    if (name == nullptr)
        return false;
    // Scans from 1, so index 0 is never matched; the first row with an equal name wins.
    for (int i = 1; i <= kMaxSubsystem; ++i) {
        const char* rowName = Chooser::msgSysStruct[i].name;
        if (rowName != nullptr && std::strcmp(rowName, name) == 0) {
            subsystemIndex = static_cast<short>(i);
            return true;
        }
    }
    return false;
}

bool NNMessageBase::getMessageIndexFromName(const char* name, short subsystemIndex, int& messageIndex)
{
    // Unlike UsedRow, index 0 is accepted here and its rows are scanned.
    if (name == nullptr || subsystemIndex < 0 || subsystemIndex > kMaxSubsystem)
        return false;
    const MessageSystemDef& system = Chooser::msgSysStruct[subsystemIndex];
    for (int i = 0; i < system.messageCount; ++i) {
        const char* rowName = system.rows[i].name;
        if (rowName != nullptr && std::strcmp(rowName, name) == 0) {
            messageIndex = i;
            return true;
        }
    }
    return false;
}

int NNMessageBase::getFieldNumberFromName(const _ClassDef* row, const std::string& name)
{
    if (row == nullptr || row->fields == nullptr || row->fieldCount == 0)
        return -1;
    // A row whose first field is an enumerator is treated as an enum: members are matched only by
    // exact name, never by hash.
    if (row->fields[0].type == FLD_ENUMERATOR) {
        for (int i = 0; i < row->fieldCount; ++i) {
            if (std::strcmp(row->fields[i].name, name.c_str()) == 0)
                return row->fields[i].fieldNumber;
        }
        return -1;
    }
    // Hashing the name once and comparing ids is the usual path; the name scan below only runs
    // when no id matches.
    const uint32_t hash = NNMessageNameHash(name.data(), name.size());
    for (int i = 0; i < row->fieldCount; ++i) {
        // The returned value is the field's declared number, not its position i in the row.
        if (row->fields[i].fieldId == hash)
            return row->fields[i].fieldNumber;
    }
    // A field whose id was stated rather than hashed (ids kept from before a rename) is still
    // found by its exact name.
    for (int i = 0; i < row->fieldCount; ++i) {
        if (name == row->fields[i].getName())
            return row->fields[i].fieldNumber;
    }
    return -1;
}

bool NNMessageBase::getNumberOfFields(uint32_t tagId, int& count)
{
    short subsystemIndex = 0;
    int messageIndex = 0;
    if (!getIndicesFromTagID(subsystemIndex, messageIndex, tagId))
        return false;
    const _ClassDef* row = RowAt(subsystemIndex, messageIndex);
    if (row == nullptr)
        return false;
    // Counts every field of the row, including those with id 0 that the schema printout hides.
    count = row->fieldCount;
    return true;
}

bool NNMessageBase::isOldWay(uint32_t tagId)
{
    const uint32_t subsystemIndex = tagId >> 24;
    // True when the tag's subsystem byte appears in the chooser's oldXFilesSubsystemIDS list.
    for (uint16_t id : Chooser::oldXFilesSubsystemIDS) {
        if (id == subsystemIndex)
            return true;
    }
    return false;
}

const char* NNMessageBase::getEnumString(short subsystemIndex, const char* enumName, int value)
{
    if (subsystemIndex < 0 || subsystemIndex > kMaxSubsystem) {
        XMLDebug::getInstance().logError("NNMessageBase::getEnumString", "Subsystem : [%d] does not exist",
                                         subsystemIndex);
        return "";
    }
    const MessageSystemDef& system = Chooser::msgSysStruct[subsystemIndex];
    // A null enumName skips the scan and falls through to the error log, printed as "(null)". Rows
    // named enumName are tried in order, so a later row with the same name can still supply the
    // member.
    for (int i = 0; enumName != nullptr && i < system.messageCount; ++i) {
        const _ClassDef& row = system.rows[i];
        if (row.name == nullptr || std::strcmp(row.name, enumName) != 0)
            continue;
        for (int f = 0; f < row.fieldCount; ++f) {
            // In enum rows fieldId holds the member's value, so the value is matched against it
            // directly.
            if (row.fields[f].fieldId == static_cast<uint32_t>(value))
                return row.fields[f].name;
        }
    }
    XMLDebug::getInstance().logError("NNMessageBase::getEnumString",
                                     "Subsystem : [%d] :: Enum : [%s] does not have a member with value : [%d]",
                                     subsystemIndex, enumName != nullptr ? enumName : "(null)", value);
    return "";
}

bool NNMessageBase::getMessageSchemaString(std::string& out, short subsystemIndex, int messageIndex,
                                           bool allFields, bool withIds)
{
    const _ClassDef* row = RowAt(subsystemIndex, messageIndex);
    if (row == nullptr)
        return false;
    const char* messageName = row->name != nullptr ? row->name : "";
    out = "Subsystem Name : ";
    // Safe to index here: RowAt already confirmed subsystemIndex is within 1..205.
    out += Chooser::msgSysStruct[subsystemIndex].name;
    out += "\nSubsystem Id : " + std::to_string(subsystemIndex);
    out += "\nMessage Name : ";
    out += messageName;
    out += "\nMessage Id : " + std::to_string(row->classId) + "\n\n";
    out += "FIELD TYPE\tFIELD NAME";
    // The fixed tab runs align the HASH, ID and INDEX columns under the header in a tab-separated
    // viewer; each field line repeats the same runs.
    if (withIds)
        out += std::string(10, '\t') + "HASH" + std::string(5, '\t') + "ID" + std::string(5, '\t') + "INDEX";
    out += "\n";
    for (int i = 0; i < row->fieldCount; ++i) {
        const FieldDef& field = row->fields[i];
        // Fields with id 0 are hidden unless allFields is set.
        if (field.fieldId == 0 && !allFields)
            continue;
        out += field.getFieldTypeName() + "\t" + field.getName();
        if (withIds) {
            out += std::string(10, '\t') + std::to_string(field.fieldId) + std::string(5, '\t') +
                   std::to_string(field.fieldNumber) + std::string(5, '\t') + std::to_string(field.slotIndex);
        }
        out += "\n";
    }
    return true;
}

bool NNMessageBase::getMessageSchemaString(uint32_t tagId, std::string& out, bool allFields, bool withIds)
{
    short subsystemIndex = 0;
    int messageIndex = 0;
    if (!getIndicesFromTagID(subsystemIndex, messageIndex, tagId))
        return false;
    return getMessageSchemaString(out, subsystemIndex, messageIndex, allFields, withIds);
}

const XPathDataRow* NNMessageBase::getXPathData(short subsystemIndex)
{
    for (const XPathDataRow& row : Chooser::xpathData) {
        // A row with subsystem 0 and a null first pointer ends the table; rows after it are never
        // looked at.
        if (row.subsystemIndex == 0 && row.first == nullptr)
            break;
        if (row.subsystemIndex == static_cast<uint32_t>(subsystemIndex))
            return &row;
    }
    return nullptr;
}

uint32_t NNMessageBase::getTagID() const
{
    const _ClassDef* row = RowAt(m_msgSysIndex, m_msgIndex);
    // Returns 0 for an unknown row, which can never be a valid tag since getIndicesFromTagID
    // rejects class id 0.
    return row == nullptr ? 0 : (static_cast<uint32_t>(m_msgSysIndex) << 24) | row->classId;
}

const char* NNMessageBase::getSubsystemName() const
{
    const MessageSystemDef* system = UsedRow(m_msgSysIndex);
    return system != nullptr && system->name != nullptr ? system->name : "";
}

std::string NNMessageBase::getTagName() const
{
    const _ClassDef* row = RowAt(m_msgSysIndex, m_msgIndex);
    // The underscore is always emitted, so an unknown message yields "<subsystem>_" or just "_".
    return std::string(getSubsystemName()) + "_" + (row != nullptr && row->name != nullptr ? row->name : "");
}

int NNMessageBase::getNumberOfFields() const
{
    const _ClassDef* row = RowAt(m_msgSysIndex, m_msgIndex);
    return row == nullptr ? 0 : row->fieldCount;
}
