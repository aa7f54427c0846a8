#pragma once
// The facade through which users of typed messages read them (XML text or a binary buffer into a
// message), name enum values, resolve schema rows, create a message from its root tag name and
// read and fill list fields by name; with it the option record of both encodings, the per-call
// context handed through the encoders to the password handlers, and the password conversions
// with their handler registry.
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <xercesc/util/XercesDefs.hpp>

#include "messages/NNMessageBase.h"
#include "messages/PasswordEncryptType.h"

class AnnotationBase;
class BinaryBuffer;
namespace Annotation {
class Text;
class CommandParam;
class SearchCriteriaDef;
class StoredProcedure;
}  // namespace Annotation

// The options of the XML and binary writers and readers; every holder keeps its own copy.
struct EncodingFlags {
    bool reservedFlagA = true;
    // XML writer: scalar fields, list items and map keys and values as child elements with text.
    bool fieldsAsElements = false;
    // XML writer: pretty printing, bools as words, enumerator names, date and time texts.
    bool humanReadable = false;
    // The type written passwords are converted to; 0 leaves each password its own type.
    int outputPasswordType = 0;
    int reservedCountA = 0;
    int reservedCountB = -1;
    bool reservedFlagB = false;
    // Passwords are written in their own type and outputPasswordType is not applied.
    bool keepPasswordForm = false;
    bool reservedFlagC = true;
    // XML writer: enum fields as enumerator names.
    bool enumAsString = false;
    // Bit 0: the XML writer writes every password as "*******".
    int maskPasswords = 0;
};

// The context of one (un)serialisation: named parameters (the caller's pointers, never freed
// here), a password encryption type and the errors recorded on the way.
class KwXMLContextInfo {
public:
    KwXMLContextInfo() = default;
    ~KwXMLContextInfo() = default;

    // Stores the pair unless the name is present already: a name keeps its first value.
    void addParam(const std::string& name, void* value);
    // The stored pointer; null for an empty or unknown name.
    void* getParam(const std::string& name) const;
    void setPasswordEncType(Annotation::PasswordEncryptType type) { encodingFlags.outputPasswordType = type; }
    void setPasswordEncType(int type) { encodingFlags.outputPasswordType = type; }
    int getPasswordEncType() const { return encodingFlags.outputPasswordType; }
    void setError(int code, const std::string& text);
    // Every recorded text in order, each followed by a line feed; empty when none.
    std::string getErrorDetails() const;

    std::map<std::string, void*> params;
    EncodingFlags encodingFlags;
    bool reservedFlagD = false;
    bool hasError = false;
    std::vector<int> errorCodes;
    std::vector<std::string> errorTexts;
};

// A password handler: the text transformed, with the context of the call.
typedef bstring (*PasswordAlgo)(bstring password, KwXMLContextInfo* context);

class XMLDecoder {
public:
    XMLDecoder() = default;
    explicit XMLDecoder(const EncodingFlags& flags) : encodingFlags(flags) {}
    XMLDecoder(const EncodingFlags& flags, KwXMLContextInfo* context) : contextInfo(context), encodingFlags(flags) {}
    explicit XMLDecoder(KwXMLContextInfo* context) : contextInfo(context) {}
    ~XMLDecoder() = default;

    // The process's shared default decoder.
    static XMLDecoder* getXMLDecoderObject();

    // ---- Reading. The forms with a context store it in this decoder first. The XML forms read
    // with default flags whatever this decoder's are; results are the reader's (0 success, 1 empty
    // text, 4 parse error, 5 XML library failure; null for the creating forms, whose message the
    // caller owns).
    int unSerialize(NNMessageBase& message, std::string& xml, KwXMLContextInfo* context);
    NNMessageBase* unSerialize(std::string& xml, KwXMLContextInfo* context);
    int unSerialize(NNMessageBase& message, const wchar_t* xml, KwXMLContextInfo* context);
    // The binary forms are defined with the binary reader: 0 or -1, or the message the buffer's
    // header names (the caller's), or null.
    int UnserializeBinary(NNMessageBase& message, BinaryBuffer& buffer);
    int UnserializeBinary(NNMessageBase& message, BinaryBuffer& buffer, KwXMLContextInfo* context);
    NNMessageBase* UnserializeBinary(BinaryBuffer& buffer, KwXMLContextInfo* context);
    NNMessageBase* UnserializeBinary(BinaryBuffer& buffer);

    // ---- Schema rows and field types.
    static const _ClassDef* GetClassDef(NNMessageBase* message);
    // The row of the tag ID a | b.
    static const _ClassDef* GetClassDef(unsigned long a, unsigned long b);
    static const _ClassDef* GetClassDef(unsigned long tagId);
    // False for the types that hold a message or nothing: 0, 22, 23, 24, 35, 38, 39.
    static bool isPrimitive(FieldDataType type);
    // True for the list types 13-22, 26, 27, 28 and 30.
    static bool isListType(FieldDataType type);

    // ---- Annotations. Appends the tag IDs of the annotation kinds the field's block carries (the
    // first flag byte's kinds, then the second's from bit 7 down, then MarkAsCDATA); false when the
    // field has no block or an empty one.
    static bool FillAnnotationIds(const FieldDef& field, std::vector<unsigned long>& ids);
    // Fills the annotation message from the block of the named field of the row (the row's own
    // name names its class-level block): true when the block carries the annotation's kind, false
    // for a null row (logged), an unknown field, no block, another kind or a record that would
    // start past the block's end (logged).
    static bool FillAnnotation(const _ClassDef* row, AnnotationBase& annotation, const std::string& fieldName);
    // The same over the schema row of a message; false (logged) when it has none.
    static bool FillAnnotation(NNMessageBase* message, AnnotationBase& annotation, const std::string& fieldName);
    // Read one record of a block at position into the wrapper and return the position after it.
    // Blocks come from the generated schema: the record's inner lengths are not checked.
    static int getTextAnnotation(const unsigned char* block, Annotation::Text& text, int position);
    static int getCommandParamAnnotation(const unsigned char* block, Annotation::CommandParam& param, int position);
    static int getSearchCriteriaDefAnnotation(const unsigned char* block, Annotation::SearchCriteriaDef& criteria,
                                              int position);
    static int getStoredProcedure(const unsigned char* block, Annotation::StoredProcedure& procedure, int position);

    // ---- Enumerator names: a name held by the registry, or "" (never null) after a log line.
    // The first enumerator of the enum schema with the value; "" silently.
    static const char* getEnumString(const _ClassDef& enumSchema, int value);
    static const char* GetEnumString(unsigned long enumTagId, int value);
    // Through the first enum field of the message whose enum schema is named enumName; "" without
    // a line when the message has none.
    static const char* GetEnumString(NNMessageBase* message, const char* enumName, int value);
    // Through the enum schema of an enum field row.
    static const char* GetEnumString(const FieldDef& field, int value);

    // Creates the message that a root tag "<subsystem>_<message>" names into *out (the caller's);
    // with parse the XML text is read into it, else kept as its cached XML text for later. Every
    // failure is logged and leaves *out unset (or null after a failed creation).
    static void CreateObjByName(const std::string& tag, NNMessageBase** out, const char* xml, bool parse);
    // Appends to the std::vector<void*> at out the address of each item of the named list field,
    // creating the list (and marking it set) when it has none.
    static void ReadFromList(NNMessageBase* message, const std::string& fieldName, void* out);
    // Appends a copy of *value, read as the list's item type, to the named list field; a null
    // value empties the list. An unknown or non-list field is left alone.
    static void InsertIntoList(NNMessageBase* message, const std::string& fieldName, void* value);

    // ---- Password handlers, per encryption type 0..10; the tables start empty and a type may be
    // registered again. Other types are refused with a line.
    static void registerPasswordEncAlgo(Annotation::PasswordEncryptType type, PasswordAlgo handler);
    static void registerPasswordDecAlgo(Annotation::PasswordEncryptType type, PasswordAlgo handler);
    // The handler, or null for an empty entry or a type outside 0..10.
    static PasswordAlgo GetRegisteredPasswordEncAlgo(int type);
    static PasswordAlgo GetRegisteredPasswordDecAlgo(int type);

    // ---- Password conversions.
    // The wire form of a password for writing: its text when plain, else one byte of its type
    // (none for type 0) and the base64 of its text; converted first to the flags' output type when
    // one is set, through its plain text (the text of types 0 and 6, which readers take as plain,
    // is that plain text as it stands). 0, or 6 when a needed handler is missing (the decryption
    // handler of an encrypted password included: out is then untouched) or base64 fails. type is
    // not consulted.
    int encryptPassword(int type, pstring& password, std::string& out);
    // A new password (the caller's) from a received wire form; false when it cannot be decoded or
    // a needed handler is missing. A decryption that is refused leaves the received text with its
    // received type.
    bool decryptPassword(const FieldDef& field, const XMLCh* text, pstring*& password);
    // Decrypts password in place with the handler of currentPasswordType: 0 done, 1 refused,
    // 6 no handler.
    int ProcessPasswordAnnotation(bstring& password, bool reEncrypt);

    KwXMLContextInfo* contextInfo = nullptr;
    EncodingFlags encodingFlags;
    // The type of the last password decryptPassword read.
    int currentPasswordType = 0;

    static std::atomic<PasswordAlgo> EncodermapOfPasswordEncAlgos[11];
    static std::atomic<PasswordAlgo> DecodermapOfPasswordDecryptAlgos[11];
};

// out = the decryption handler of type applied to in with ctx: 0, or 6 (logged) without one.
int DecryptPasswordString(bstring in, bstring& out, Annotation::PasswordEncryptType type, KwXMLContextInfo* ctx);
