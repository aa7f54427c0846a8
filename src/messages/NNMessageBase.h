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

#include "messages/NNMessageBuffer.h"
#include "messages/NNMessageSchema.h"
#include "messages/NNMessageValues.h"

// Every integer, bool, enum and time field is read and written as this.
typedef long long XML_INT64;

class XMLChstring;

class NNMessageBase {
public:
    // ---- Construction. A message owns everything its slots point to.

    // An empty message without a schema row, to be assigned later.
    NNMessageBase();
    // A new message of the schema row at the indices, its store its own: strings, bstring and
    // pstring objects made, defaults applied, and for an old-way subsystem every sub-object made
    // and every primitive field set.
    NNMessageBase(int subsystemIndex, int messageIndex);
    // The same with the slots and set bits in a caller's buffer of size bytes (slot count x 8,
    // then field count / 8 + 1 bytes); a smaller buffer throws KwException.
    NNMessageBase(int subsystemIndex, int messageIndex, long long* buffer, int size);
    // Deep copies belong with message assignment and comparison.
    NNMessageBase(const NNMessageBase&) = delete;
    NNMessageBase& operator=(const NNMessageBase&) = delete;
    ~NNMessageBase();

    // (Re)initialises the members and the store as the constructors do.
    void initialize(int subsystemIndex, int messageIndex, bool external, long long* buffer, int size);
    // Does nothing.
    static void initialize();

    // Factories: a new message, or null (logged) when the tag or reference names no row or memory
    // runs out. The flags are not used.
    static NNMessageBase* createObjectFromIndices(short& subsystemIndex, int& messageIndex);
    static NNMessageBase* createObject(unsigned long tagId, bool unused);
    static NNMessageBase* createObjectFromClassID(unsigned long* typeReference, bool unused);
    // As createObjectFromClassID, but null (silently) for the processing-instruction message.
    static NNMessageBase* createFromClassIDIfNotProcessingInstructionInfo(unsigned long* typeReference);

    // Applies the default-value rows of one field, or of all (-1).
    void setDefaults(short fieldNumber);
    // Creates the list containers and sub-messages (but the processing-instruction one) of an
    // old-way message and marks them set.
    void constructSubObjects();
    // true: every primitive field is marked set and every bstring and pstring field emptied and
    // set; false: the primitive bits are cleared and bstring and pstring fields released. Fields
    // with id 0 are left alone.
    void setEveryPrimitiveBitset(bool set);
    // Every member released, then defaults and the old-way state rebuilt.
    void reset();
    // Releases one member (see the rule for the field); destroy is true only from the destructor.
    void deleteMember(short fieldNumber, unsigned long callerTag, unsigned long fieldId, bool destroy);
    void setPrimitiveBitValue(int fieldNumber, bool on);
    void wipeBitset();

    // ---- Object fields.
    // The pointer slot of an object field; a foreign tag without the field id throws KwException.
    NNMessageBase*& getObject(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId);
    // The pointer, or null on failure (never throws).
    NNMessageBase* getObject_const(short fieldNumber, short slotIndex, unsigned long callerTag,
                                   unsigned int fieldId) const;
    // Stores a message the caller hands over into an empty object field; null releases the field.
    void setObject(short fieldNumber, short slotIndex, const void* message, bool unused, unsigned long callerTag,
                   unsigned int fieldId, bool markSet);
    // The object field's pointer, creating a message of the given indices when asked.
    NNMessageBase*& getObjectAccessor(bool create, bool markSet, short fieldNumber, short slotIndex,
                                      unsigned long callerTag, unsigned int fieldId, int subsystemIndex,
                                      int messageIndex);
    // Field 0; subsystems 18 and 27 have none and give the static null pointer.
    NNMessageBase*& getProcessinginstructioninfo(bool create);

    // ---- Scalar fields. Each names its field by number and slot for the caller's own tag and by
    // field id for any other; a failure logs one line and answers with a neutral value.
    bool isSet(short fieldNumber, unsigned long callerTag, unsigned int fieldId) const;
    // By number in the message's own row: whether the field has an id, its name and its bit.
    bool isSet(short fieldNumber, bool& hasFieldId, std::string& name) const;
    XML_INT64 getint64(short slotIndex, unsigned long callerTag, unsigned int fieldId) const;
    XML_INT64& getint64ByRef(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId);
    void setint64(short fieldNumber, short slotIndex, XML_INT64 value, unsigned long callerTag, unsigned int fieldId);
    float getfloat(short slotIndex, unsigned long callerTag, unsigned int fieldId) const;
    void setfloat(short fieldNumber, short slotIndex, float value, unsigned long callerTag, unsigned int fieldId);
    double getdouble(short slotIndex, unsigned long callerTag, unsigned int fieldId) const;
    void setdouble(short fieldNumber, short slotIndex, double value, unsigned long callerTag, unsigned int fieldId);
    std::string getstring(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId) const;
    std::string getstring_const(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId) const;
    std::string& getstringByRef(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId);
    // Keeps the text up to its first NUL.
    void setstring(short fieldNumber, short slotIndex, const std::string& value, unsigned long callerTag,
                   unsigned int fieldId);
    std::wstring getwstring(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId) const;
    std::wstring getwstring_const(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId) const;
    std::wstring& getwstringByRef(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId);
    void setwstring(short fieldNumber, short slotIndex, const std::wstring& value, unsigned long callerTag,
                    unsigned int fieldId);
    // A failed call hands out a process-wide null pointer that is cleared before every hand-out.
    bstring*& getbstringobject(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId);
    bstring*& getbstringobjectByRef(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId);
    const bstring* getbstringobject_const(short fieldNumber, short slotIndex, unsigned long callerTag,
                                          unsigned int fieldId) const;
    // Copies the whole text, NULs included.
    void setbstringobject(short fieldNumber, short slotIndex, const bstring& value, unsigned long callerTag,
                          unsigned int fieldId);
    pstring*& getpstringobject(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId);
    pstring*& getpstringobjectByRef(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId);
    const pstring* getpstringobject_const(short fieldNumber, short slotIndex, unsigned long callerTag,
                                          unsigned int fieldId) const;
    void setpstringobject(short fieldNumber, short slotIndex, const bstring& value, int encryptionType,
                          unsigned long callerTag, unsigned int fieldId);
    void setField(short fieldNumber, unsigned long callerTag, unsigned int fieldId);
    void unsetField(short fieldNumber, unsigned long callerTag, unsigned int fieldId);
    // Releases the field of that name (enable false); enable true is refused with a line.
    void setMemberTestBit(const std::string& name, bool enable);
    // Formats the text (bounded) and keeps nothing: this platform has no wide last-error text.
    void setLastErrorEnglishA(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Accepts the text and keeps nothing.
    void setLastErrorEnglishStrA(const std::string& text);
    bool getXmlWriteFlag() const { return false; }
    void setXmlWriteFlag(bool) {}

    // ---- The CDATA buffer, made by the first setCDATABuffer.
    std::string getCDATABuffer() const;
    void setCDATABuffer(const std::string& text);
    void resetCDATABuffer();
    bool isCDATABufferSet() const;
    // Withdrawn field accessors: they log and answer with the static empty value.
    cdata& getcdataobject(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId);
    const cdata& getcdataobject_const(short fieldNumber, short slotIndex, unsigned long callerTag,
                                      unsigned int fieldId) const;
    void setcdataobject(short fieldNumber, short slotIndex, const cdata& value, unsigned long callerTag,
                        unsigned int fieldId);

    // ---- Cached XML texts.
    const char* getSerializedXMLString() const;
    std::string& getSerializedXMLStringRef();
    void setSerializedXMLString(const std::string& text, bool mark);
    void setLastSerializedXMLString(const std::string& text);
    void clearSerializedXMLString();
    bool isSerialized() const { return m_serialized; }
    void setSerialized() { m_serialized = true; }
    void SetCachedSize(unsigned int size) { m_cachedSize = size; }
    unsigned int GetCachedSize() const { return m_cachedSize; }

    const NNMessageBuffer& buffer() const { return m_buffer; }
    const _ClassDef* classDef() const { return m_classDef; }

    // Static values failed getters hand out.
    static XML_INT64 staticXML_INT64Variable;
    static std::string staticStringVariable;
    static std::wstring staticWstringVariable;
    static bstring staticBstringVariable;
    static pstring staticPstringVariable;
    static cdata staticCdataVariable;
    static NNMessageBase* empty_processingInstruction;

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
    // Storage kinds an accessor expects of the field it resolves to.
    enum class Kind { Any, Value, String, WString, Pointer };
    // The field-resolution rule: the bound test, then the caller's field and slot for the own tag,
    // else the first row with the field id, of the expected storage kind. False after the log line.
    bool resolve(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId, Kind kind,
                 const char* signature, const char* name, short& field, short& slot) const;
    // The same for the plain readers, which bound the slot index instead of a field number.
    bool resolveSlot(short slotIndex, unsigned long callerTag, unsigned int fieldId, Kind kind,
                     const char* signature, const char* name, short& slot) const;
    // What a failed pointer getter hands out: a null pointer of the process's life, cleared before
    // every hand-out so that a caller's write through an earlier one is not seen.
    template <typename T>
    static T*& FailedPointer()
    {
        static T* failed = nullptr;
        failed = nullptr;
        return failed;
    }
    // The first row with the field id, refused (with the lookup line) when it holds another kind.
    const FieldDef* findById(unsigned long callerTag, unsigned int fieldId, Kind kind, const char* name) const;
    void logBound(const char* signature, const char* format, int given) const;
    // What a failed object getter answers: a foreign tag without the field throws KwException,
    // any other failure gives a process-wide null pointer.
    NNMessageBase*& failedObject(short fieldNumber, unsigned long callerTag, unsigned int fieldId) const;
    void releaseField(const FieldDef& field, bool destroy);
    void* slot(int index) { return m_buffer.at(index); }
    const void* slot(int index) const { return m_buffer.at_ref_const(index); }

    uint32_t m_tagId = 0;
    NNMessageBuffer m_buffer;
    const _ClassDef* m_classDef = nullptr;
    std::string* m_serializedXML = nullptr;
    std::string* m_lastSerializedXML = nullptr;
    // Never filled on this platform.
    XMLChstring* m_SerializedXMLUTF16 = nullptr;
    XMLChstring* m_wsLastErrorEnglish = nullptr;
    cdata* m_cdata = nullptr;
    unsigned int m_cachedSize = 0;
    short m_msgSysIndex = 0;
    int m_msgIndex = 0;
    bool m_serialized = false;
};
