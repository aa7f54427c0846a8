#pragma once
// The typed message of any registered subsystem, shaped at run time by the generated schema
// registry. This header holds the registry lookups every part of the message system resolves
// rows and fields with; they are static, read only constant data, never throw, and log their
// failures through XMLDebug where a line is due.
//
// A tag ID is the subsystem index in the top byte and the row's class id below it. A type
// reference is 4 bytes: the subsystem index, then the message index as 24-bit big-endian.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <xercesc/util/XercesDefs.hpp>

#include "messages/NNMessageBuffer.h"
#include "messages/NNMessageSchema.h"
#include "messages/NNMessageValues.h"

// Every integer, bool, enum and time field is read and written as this.
typedef long long XML_INT64;

class BinaryBuffer;
class CJyFile;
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
    // A deep copy: the source's row, its set fields and their values, its CDATA buffer and XML
    // texts; a source without a row gives an empty message. Fields with id 0 are not copied.
    NNMessageBase(const NNMessageBase& other);
    // Deep assignment between messages of one row (an empty target takes the source's row);
    // another row throws KwException and leaves the target as it was. The target keeps an XML
    // text the source lacks. The source may be held by the target (a = *a.child) or hold it.
    NNMessageBase& operator=(const NNMessageBase& other);
    ~NNMessageBase();

    // Whether message is one of the sub-messages, list elements, map keys or map values this
    // message holds, at any depth (whatever the set bits say).
    bool holds(const NNMessageBase& message) const;

    // Same row, same set bits and equal set values (fields with id 0 are not compared).
    bool operator==(const NNMessageBase& other) const;
    // Always false: as map keys all messages are equivalent.
    bool operator<(const NNMessageBase& other) const;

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
    // Assigns a copy of the message to the object field (null releases it) and marks it set.
    void setObjectAccessor(const void* message, short fieldNumber, short slotIndex, unsigned long callerTag,
                           unsigned int fieldId);
    // Field 0; subsystems 18 and 27 have none and give the static null pointer.
    NNMessageBase*& getProcessinginstructioninfo(bool create);
    // Field 0 becomes a copy of the info (null releases it); refused with a line on subsystems 18
    // and 27.
    void setProcessinginstructioninfo(const NNMessageBase* info);

    // ---- List fields: one getter, const getter and setter per element kind. list<enum> and
    // list<bool> fields go through the uint kind. The getter hands out the live list pointer,
    // creating an empty list when the field has none (marking the field set when markSet); after a
    // failure it hands out the kind's static cell, which reads null. The const getter gives the
    // list or null and changes nothing. The setter replaces the elements with deep copies of the
    // caller's (the list keeps its address) and marks the field set; null releases the list.
    // list<long> and list<ulong> carry 32-bit values: the setters cut each element to 32 bits.
    std::vector<int>*& getlistint(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId, bool markSet);
    const std::vector<int>* getlistint_const(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId) const;
    void setlistint(short fieldNumber, short slotIndex, const std::vector<int>* list, unsigned long callerTag, unsigned int fieldId);
    std::vector<unsigned int>*& getlistuint(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId, bool markSet);
    const std::vector<unsigned int>* getlistuint_const(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId) const;
    void setlistuint(short fieldNumber, short slotIndex, const std::vector<unsigned int>* list, unsigned long callerTag, unsigned int fieldId);
    std::vector<long>*& getlistlong(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId, bool markSet);
    const std::vector<long>* getlistlong_const(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId) const;
    void setlistlong(short fieldNumber, short slotIndex, const std::vector<long>* list, unsigned long callerTag, unsigned int fieldId);
    std::vector<unsigned long>*& getlistulong(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId, bool markSet);
    const std::vector<unsigned long>* getlistulong_const(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId) const;
    void setlistulong(short fieldNumber, short slotIndex, const std::vector<unsigned long>* list, unsigned long callerTag, unsigned int fieldId);
    std::vector<long long>*& getlistlonglong(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId, bool markSet);
    const std::vector<long long>* getlistlonglong_const(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId) const;
    void setlistlonglong(short fieldNumber, short slotIndex, const std::vector<long long>* list, unsigned long callerTag, unsigned int fieldId);
    std::vector<unsigned long long>*& getlistulonglong(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId, bool markSet);
    const std::vector<unsigned long long>* getlistulonglong_const(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId) const;
    void setlistulonglong(short fieldNumber, short slotIndex, const std::vector<unsigned long long>* list, unsigned long callerTag, unsigned int fieldId);
    std::vector<float>*& getlistfloat(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId, bool markSet);
    const std::vector<float>* getlistfloat_const(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId) const;
    void setlistfloat(short fieldNumber, short slotIndex, const std::vector<float>* list, unsigned long callerTag, unsigned int fieldId);
    std::vector<double>*& getlistdouble(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId, bool markSet);
    const std::vector<double>* getlistdouble_const(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId) const;
    void setlistdouble(short fieldNumber, short slotIndex, const std::vector<double>* list, unsigned long callerTag, unsigned int fieldId);
    std::vector<std::string>*& getliststring(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId, bool markSet);
    const std::vector<std::string>* getliststring_const(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId) const;
    void setliststring(short fieldNumber, short slotIndex, const std::vector<std::string>* list, unsigned long callerTag, unsigned int fieldId);
    std::vector<std::wstring>*& getlistwstring(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId, bool markSet);
    const std::vector<std::wstring>* getlistwstring_const(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId) const;
    void setlistwstring(short fieldNumber, short slotIndex, const std::vector<std::wstring>* list, unsigned long callerTag, unsigned int fieldId);
    std::vector<bstring>*& getlistbstring(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId, bool markSet);
    const std::vector<bstring>* getlistbstring_const(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId) const;
    void setlistbstring(short fieldNumber, short slotIndex, const std::vector<bstring>* list, unsigned long callerTag, unsigned int fieldId);
    std::vector<NNMessageBase>*& getlistobject(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId, bool markSet);
    const std::vector<NNMessageBase>* getlistobject_const(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId) const;
    void setlistobject(short fieldNumber, short slotIndex, const std::vector<NNMessageBase>* list, unsigned long callerTag, unsigned int fieldId);

    // ---- Map fields, the same way per kind; after a failure the getter hands out a cell that
    // reads null and the const getter the kind's static empty map.
    std::map<long long, long long>*& getMapInt64AndInt64(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId, bool markSet);
    std::map<long long, long long>* getMapInt64AndInt64_const(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId) const;
    void setMapInt64AndInt64(short fieldNumber, short slotIndex, const std::map<long long, long long>* source, unsigned long callerTag, unsigned int fieldId);
    std::map<long long, std::string>*& getMapInt64AndString(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId, bool markSet);
    std::map<long long, std::string>* getMapInt64AndString_const(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId) const;
    void setMapInt64AndString(short fieldNumber, short slotIndex, const std::map<long long, std::string>* source, unsigned long callerTag, unsigned int fieldId);
    std::map<long long, NNMessageBase>*& getMapInt64AndObject(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId, bool markSet);
    std::map<long long, NNMessageBase>* getMapInt64AndObject_const(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId) const;
    void setMapInt64AndObject(short fieldNumber, short slotIndex, const std::map<long long, NNMessageBase>* source, unsigned long callerTag, unsigned int fieldId);
    std::map<std::string, long long>*& getMapStringAndInt64(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId, bool markSet);
    std::map<std::string, long long>* getMapStringAndInt64_const(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId) const;
    void setMapStringAndInt64(short fieldNumber, short slotIndex, const std::map<std::string, long long>* source, unsigned long callerTag, unsigned int fieldId);
    std::map<std::string, std::string>*& getMapStringAndString(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId, bool markSet);
    std::map<std::string, std::string>* getMapStringAndString_const(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId) const;
    void setMapStringAndString(short fieldNumber, short slotIndex, const std::map<std::string, std::string>* source, unsigned long callerTag, unsigned int fieldId);
    std::map<std::string, NNMessageBase>*& getMapStringAndObject(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId, bool markSet);
    std::map<std::string, NNMessageBase>* getMapStringAndObject_const(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId) const;
    void setMapStringAndObject(short fieldNumber, short slotIndex, const std::map<std::string, NNMessageBase>* source, unsigned long callerTag, unsigned int fieldId);
    std::map<NNMessageBase, NNMessageBase>*& getMapObjectAndObject(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId, bool markSet);
    std::map<NNMessageBase, NNMessageBase>* getMapObjectAndObject_const(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId) const;
    void setMapObjectAndObject(short fieldNumber, short slotIndex, const std::map<NNMessageBase, NNMessageBase>* source, unsigned long callerTag, unsigned int fieldId);

    // ---- Scalar fields. Each names its field by number and slot for the caller's own tag and by
    // field id for any other; a failure logs one line and answers with a neutral value.
    bool isSet(short fieldNumber, unsigned long callerTag, unsigned int fieldId) const;
    // By number in the message's own row: whether the field has an id, its name and its bit.
    bool isSet(short fieldNumber, bool& hasFieldId, std::string& name) const;
    // Whether the field came with the encoding this message was decoded from (for an old-way
    // message the set bits cannot tell: it starts with every field set). For a message that no
    // decoder filled, whether the field is set. Resolved and failing as isSet does.
    bool isCarried(short fieldNumber, unsigned long callerTag, unsigned int fieldId) const;
    // The decoders' side of it: a decoder starts the record of each message it fills (nothing
    // read yet) and notes every field whose value it read into it. Initialisation, reset and
    // assignment drop the record; copies have none. Set bits and values are not touched.
    void startReadRecord();
    void noteFieldRead(short fieldNumber);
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
    // The UTF-16 last-error text and XML text are never filled on this platform: the setters
    // accept their arguments and keep nothing, the pointer getters give null, and the string
    // getter gives a copy of the last-error text the message holds, else an empty string.
    void setLastErrorEnglishW(const XMLCh* format, ...);
    void setLastErrorEnglishStrW(const XMLChstring& text);
    const XMLCh* getLastErrorEnglishW() const;
    XMLChstring getLastErrorEnglishStrW() const;
    const XMLCh* getSerializedXMLStringUTF16() const;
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

    // ---- The binary form. Encoding returns the encoded length (0 on failure, logged): format
    // version 2, or the version given. Decoding fills this message (reset first) from a buffer of
    // its own tag ID: 0, or -1 (logged).
    int SerializeBinary(BinaryBuffer& buffer);
    int SerializeBinary(BinaryBuffer& buffer, int version);
    int UnserializeBinary(BinaryBuffer& buffer);

    // ---- The XML form, each through a fresh writer with default settings. Starts the XML library
    // (once per process): 0, or 5 (logged).
    static int Initialize();
    // The root element alone, or the whole document with its declaration: 0, or 1 (logged).
    int serialize(std::string& text, bool rootOnly);
    int serializeUTF8(std::string& text, bool rootOnly);
    // The root element alone.
    int serializeUnicode(std::string& text);
    // The whole document; empty when writing fails.
    std::string AsString();
    // The cached XML text: kept when the message is marked serialised, else written into it;
    // "" when writing fails.
    const char* getSerializedXMLString(bool rootOnly);
    const char* getSerializedXMLStringUnicode();
    // The whole document into an open file: 0, 3 (no message or file), 6 (write failed) or 9.
    int dumpXmlToFile(CJyFile* file);
    // Reading XML into this message (reset first): 0, 1 (empty text), 4 (parse error) or 5. A
    // null text is refused with std::logic_error before anything is parsed.
    int unserialize(std::string& text);
    int unserialize(const std::string& text);
    int unserialize(const char* text);
    // Reads an open file whole into this message: the results of XMLSerializer::readXmlFromFile.
    int readXmlFromFile(CJyFile* file);
    // Creates the message of tag into out (the caller's) and, with parse, reads text into it;
    // without parse a non-null text is kept as its cached XML text, unmarked, to be read later.
    // 0, or 1 with error set (and out null when the text does not parse).
    static int ConstructObject(unsigned long tag, const char* text, NNMessageBase*& out, bool parse,
                               std::string& error);
    // The same for the tag subsystem << 24 | classId.
    static int constructObject(unsigned long subsystem, unsigned long classId, const char* text, NNMessageBase*& out,
                               bool parse, std::string& error);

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
    // The list cells read null; the maps are empty.
    static std::vector<int>* static_getlistint;
    static std::vector<unsigned int>* static_getlistuint;
    static std::vector<long>* static_getlistlong;
    static std::vector<unsigned long>* static_getlistulong;
    static std::vector<long long>* static_getlistlonglong;
    static std::vector<unsigned long long>* static_getlistulonglong;
    static std::vector<float>* static_getlistfloat;
    static std::vector<double>* static_getlistdouble;
    static std::vector<std::string>* static_getliststring;
    static std::vector<std::wstring>* static_getlistwstring;
    static std::vector<bstring>* static_getlistbstring;
    static std::vector<NNMessageBase>* static_getlistobject;
    static std::map<long long, long long> staticMapInt64AndInt64Variable;
    static std::map<long long, std::string> staticMapInt64AndStringVariable;
    static std::map<long long, NNMessageBase> staticMapInt64AndObjectVariable;
    static std::map<std::string, long long> staticMapStringAndInt64Variable;
    static std::map<std::string, std::string> staticMapStringAndStringVariable;
    static std::map<std::string, NNMessageBase> staticMapStringAndObjectVariable;
    static std::map<NNMessageBase, NNMessageBase> staticMapObjectAndObjectVariable;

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
    // What an accessor expects the field it resolves to under a foreign tag to hold: any value,
    // a number, a string object, a wide string object, or a pointer to a bstring, a pstring or a
    // message. A list or map accessor expects the field type of its container (list<enum> and
    // list<bool> are list<uint>): Kind(type).
    enum class Kind : uint8_t { Any = 0, Value = 0xF1, String, WString, BString, PString, Object };
    // The kind a field of that type holds.
    static Kind KindOf(uint8_t type);
    // The field-resolution rule: the bound test, then the caller's field and slot for the own tag,
    // else the first row with the field id, of the expected storage kind. False after the log line.
    bool resolve(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId, Kind kind,
                 const char* signature, const char* name, short& field, short& slot) const;
    // The same for the plain readers, which bound the slot index instead of a field number.
    bool resolveSlot(short slotIndex, unsigned long callerTag, unsigned int fieldId, Kind kind,
                     const char* signature, const char* name, short& slot) const;
    // The field number the rule resolves to, for the operations on set bits and whole members.
    bool resolveField(short fieldNumber, unsigned long callerTag, unsigned int fieldId, const char* signature,
                      const char* name, short& field) const;
    // The slot the rule resolves to, with the resolved field number in field; null after the log
    // line. Every field accessor acts on what this gives.
    void* resolvedSlot(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId, Kind kind,
                       const char* signature, const char* name, short& field) const;
    template <typename T>
    T* fieldSlot(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId, Kind kind,
                 const char* signature, const char* name, short& field)
    {
        return static_cast<T*>(resolvedSlot(fieldNumber, slotIndex, callerTag, fieldId, kind, signature, name, field));
    }
    template <typename T>
    const T* fieldSlot(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId, Kind kind,
                       const char* signature, const char* name) const
    {
        short field = 0;
        return static_cast<const T*>(
            resolvedSlot(fieldNumber, slotIndex, callerTag, fieldId, kind, signature, name, field));
    }
    // What a plain reader reads: the first sizeof(T) bytes of the slot (bounded by slot index), or
    // 0 after the log line.
    template <typename T>
    T plainValue(short slotIndex, unsigned long callerTag, unsigned int fieldId, const char* signature,
                 const char* name) const
    {
        short resolved = 0;
        T value{};
        if (resolveSlot(slotIndex, callerTag, fieldId, Kind::Value, signature, name, resolved))
            std::memcpy(&value, slot(resolved), sizeof value);
        return value;
    }
    // What a scalar setter does: writes the first sizeof(T) bytes of the slot (the rest stays as it
    // was) and marks the field set; nothing after a failure.
    template <typename T>
    void setValue(short fieldNumber, short slotIndex, T value, unsigned long callerTag, unsigned int fieldId,
                  const char* signature, const char* name)
    {
        short field = 0;
        void* target = fieldSlot<void>(fieldNumber, slotIndex, callerTag, fieldId, Kind::Value, signature, name, field);
        if (target == nullptr)
            return;
        std::memcpy(target, &value, sizeof value);
        m_buffer.setBit(field, true);
    }
    // The list and map accessors, one body per family over the container type C. The getter
    // hands out failed after a failure; the const getter answers failed.
    template <typename C>
    C*& containerRef(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId, bool markSet,
                     const char* signature, const char* name, C*& failed);
    template <typename C>
    C* containerConst(short fieldNumber, short slotIndex, unsigned long callerTag, unsigned int fieldId,
                      const char* signature, const char* name, C* failed) const;
    template <typename C>
    void containerSet(short fieldNumber, short slotIndex, const C* source, unsigned long callerTag,
                      unsigned int fieldId, const char* signature, const char* name);
    // The setter's work on a resolved field: null releases it, else it is marked set and its
    // container made a copy of source, keeping the container's address.
    template <typename C>
    void assignContainer(short field, short slotIndex, const C* source);
    // Carries every set field of other (same row; fields with id 0 excepted) into this message,
    // as copy and assignment do; a set field without a container or sub-message stays set.
    void carryFields(const NNMessageBase& other);
    void carryField(const NNMessageBase& other, const FieldDef& field);
    // The assignment from a source that shares nothing with this message (same row, or adopt to
    // take the source's row first).
    void assignFrom(const NNMessageBase& other, bool adopt);
    // Equality of one field set in both messages.
    bool sameValue(const NNMessageBase& other, const FieldDef& field) const;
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
    void dropReadRecord();
    // Makes the object field at value (field number field) hold a copy of source: the message it
    // holds is assigned, else a copy is stored; the field is marked set.
    void storeCopy(short field, void* value, const NNMessageBase& source);
    bool lacksProcessingInstruction() const;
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
    // One bit per field number, as the set bits: the fields a decoder read; null when no decoder
    // filled the message.
    unsigned char* m_readBits = nullptr;
    unsigned int m_cachedSize = 0;
    short m_msgSysIndex = 0;
    int m_msgIndex = 0;
    bool m_serialized = false;
};
