#pragma once
// The XML writer and reader of typed messages and the one-time start-up of the XML library for the
// whole message system. A serializer object is built on the stack for one call from its listeners,
// context and flags.
//
// Output: the root element is named "<subsystem>_<message>"; each written scalar field is an
// attribute (or, with fieldsAsElements, a child element with a text node), each sub-message, list
// item and map entry a child element named after its field, in schema order.
//
// Results (eNNMsgRet): 0 success; 1 the writer could not start a document or its root; 3 no message
// or no usable file; 5 the XML library failed to start; 6 the file write failed; 9 serialisation
// failed inside dumpXmlToFile.
//
// Reading results: 0 success; 1 empty text; 4 the XML library reported a parse error; 5 the
// library could not start, or another exception ended the parse (a root element that names no
// message among them). The reader never fetches external entities and expands no entity.
#include <atomic>
#include <map>
#include <string>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>

#include "messages/XMLDecoder.h"
#include "messages/XMLSerializationSupport.h"

class CJyError;
class CJyFile;
class MySAX2Handler;

typedef int eNNMsgRet;

namespace Annotation {
// The kinds of date field (the schema's enum DateType of the subsystem Annotation).
enum DateType { DATE_TIME = 1, DATE = 2 };
}  // namespace Annotation

// Set once by XMLSerializer::initialize when "EventManager"/"nDisableXMLValidation" is non-zero:
// the XML reader then skips namespace and schema processing. Never reset.
extern std::atomic<bool> skipValidation;

class XMLSerializer {
public:
    XMLSerializer() = default;
    XMLSerializer(KwXMLContextInfo* context, const EncodingFlags& flags) : contextInfo(context), encodingFlags(flags) {}

    // Starts the XML library once per process under the lock csNewXMLInit, reading
    // "EventManager"/"nDisableXMLValidation" first: 0, or 5 (logged) when it cannot start; a failed
    // start is tried again by the next call.
    static eNNMsgRet initialize();
    // Set once the XML library has started; never reset (but by tests).
    static bool isXercesInitialized;
    // What starts the library: XMLPlatformUtils::Initialize with the locale "en_US". Tests replace
    // it to make a start fail.
    static void (*startLibrary)();

    // Writes the message (format version 2) into out: its root element alone, or the whole
    // document with its declaration. 0, or 1 (logged, out unchanged).
    int serialize(NNMessageBase& message, std::string& out, bool rootOnly);
    // The whole document in the given format version (which shapes password fields).
    int serialize(NNMessageBase& message, std::string& out, int version);
    int serialize(NNMessageBase& message, std::string& out);
    // Writes the message's fields into parent, recursing into sub-messages; fields that cannot be
    // written are logged and left out.
    void serializeXMLRecur(NNMessageBase& message, xercesc::DOMDocument* document, xercesc::DOMElement* parent,
                           int version);
    // Replaces out with the UTF-8 text of the document, or of its root element alone.
    void DumpDOMDocumentToStringUTF8(std::string& out, xercesc::DOMDocument* document, bool rootOnly);
    // A serializer for UTF-8 text with line feeds, pretty printing under humanReadable; null when
    // the library offers no implementation. The caller releases it.
    xercesc::DOMLSSerializer* DOMCreateAWriterUTF8();

    // Node makers. A scalar: an attribute of parent, or with fieldsAsElements a child element with
    // a text node. A list item's value: an attribute of the item element, or its text node.
    void writeNodeToXML(xercesc::DOMDocument* document, xercesc::DOMElement* parent, const XMLCh* name,
                        const XMLCh* text);
    void writeListNodeToXML(xercesc::DOMDocument* document, xercesc::DOMElement* element, const XMLCh* name,
                            const XMLCh* text);
    // A child element holding a CDATA section, in both modes; the list form appends the section to
    // the item element.
    void writeAsCDATA(xercesc::DOMDocument* document, xercesc::DOMElement* parent, const XMLCh* name,
                      const XMLCh* text);
    void writeListNodeAsCDATA(xercesc::DOMDocument* document, xercesc::DOMElement* element, const XMLCh* name,
                              const XMLCh* text);
    // The element of one map entry (named name) with its "__mapKey__" and "__mapValue__" children,
    // appended to parent; false (logged, nothing left behind) when the library fails.
    bool constructMapElements(xercesc::DOMDocument* document, xercesc::DOMElement* parent,
                              xercesc::DOMElement*& entry, xercesc::DOMElement*& key, xercesc::DOMElement*& value,
                              const XMLCh* name);

    // Writes the message's whole document into an open file: 0, 3, 6 or 9.
    static int dumpXmlToFile(NNMessageBase* message, CJyFile* file);
    // The process-wide listener table, a place for callers to keep listeners; no writer reads it.
    static XMLSerializationSupport* getXMLSerializationSupportObject();

    // Fills message from the text: keep false first resets it (defaults, no set bits), so
    // exactly the fields the text carries are set; keep true lays the text over its values. The
    // root element is not compared with the message's type. 0, 1, 4 or 5; after 4 or 5 the
    // message holds what was read before the failure.
    int unserialize(NNMessageBase& message, const std::string& xml, bool keep);
    // A new message that the root element "<subsystem>_<message>" names, the caller's; null on
    // every failure.
    NNMessageBase* unserialize(const std::string& xml, bool keep);
    // The first form over wide text (a null text counts as empty); validate turns on validation,
    // namespaces and schema processing.
    int unserialize(NNMessageBase& message, const wchar_t* xml, bool validate, bool keep);
    // Runs the parser over the text's bytes into the handler: 0, 4 or 5.
    int parserHelper(MySAX2Handler* handler, const std::string& xml);
    int parserHelperWideChar(MySAX2Handler* handler, const wchar_t* xml, bool validate);
    static NNMessageBase* getSAXHandlerMessageObject(MySAX2Handler& handler);

    // Names the message of a text from its root element without keeping it: the registry's name
    // and tag ID. False (logged) for an empty text or a root that names no message.
    static bool GetTagAndTagIDFromXML(std::string& xml, std::string& tagName, unsigned& tagId);
    static bool GetTagAndTagIDFromXML(std::wstring& xml, std::string& tagName, unsigned& tagId);
    static bool _GetTagAndTagIDFromXML(xercesc::MemBufInputSource* source, std::string& tagName,
                                       unsigned& tagId);

    // Reads an open file whole (up to its first NUL per chunk) and fills the message: 0; 2 the size
    // cannot be read; 3 no message or no usable file; 4 an empty file; 5 a read failed; 8 no text
    // or the text does not parse.
    static int readXmlFromFile(NNMessageBase* message, CJyFile* file);
    // What readXmlFromFile asks of the file; tests replace them to drive short reads and the end
    // of file checks.
    struct FileAccess {
        CJyError (*size)(CJyFile& file, unsigned long long& size);
        CJyError (*read)(CJyFile& file, void* buffer, unsigned length, unsigned* count);
        CJyError (*isEOF)(CJyFile& file, bool& eof);
    };
    static FileAccess fileAccess;
    // The largest piece readXmlFromFile reads at once (1 GiB).
    static constexpr unsigned long long kReadChunk = 0x40000000ULL;

    XMLSerializationSupport listeners;
    KwXMLContextInfo* contextInfo = nullptr;
    EncodingFlags encodingFlags;
    // The text is a log copy: fields flagged secret in the schema show "<hidden>", and the text
    // is not traced again.
    bool logForm = false;

private:
    int write(NNMessageBase& message, std::string& out, int version, bool rootOnly, const char* rootError);
    void writeField(NNMessageBase& message, xercesc::DOMDocument* document, xercesc::DOMElement* parent,
                    const FieldDef& field, int version);
    template <typename K, typename V>
    void writeMap(xercesc::DOMDocument* document, xercesc::DOMElement* parent, const FieldDef& field,
                  std::map<K, V>* entries, int version);
    void writeMapPart(xercesc::DOMDocument* document, xercesc::DOMElement* element, long long value, int version);
    void writeMapPart(xercesc::DOMDocument* document, xercesc::DOMElement* element, const std::string& value,
                      int version);
    void writeMapPart(xercesc::DOMDocument* document, xercesc::DOMElement* element, const NNMessageBase& value,
                      int version);
};

// Whether a class id of subsystem 119 is one of its system-monitoring messages, whose root element
// is named "SystemMonitoring_<message>".
bool checkIfSystemMonitoringMessage(unsigned long classId);
// The text of a date field into buffer (20 bytes or more): a local time before 1991 is a duration
// ("<n> dd", "<n> hh" or the seconds), else the date (type 2) or date and time. False for a null
// buffer or a time that cannot be converted.
bool writeXDate(int seconds, Annotation::DateType type, char* buffer);
// Replaces every "]]>" of text by "]]]]>>" and returns the text's characters.
const char* parseStringForCDATAEndAndReplace(std::string& text);
const wchar_t* parseStringForCDATAEndAndReplace(std::wstring& text);
// The XML text of a message for a log line: passwords masked and secret fields "<hidden>".
std::string XMLLogText(NNMessageBase& message);
// The text of a message for a log, passwords shown as "*******": the given message, else the one
// the text builds ("Error unserializing given object." when it builds none; an empty text without
// a message gives ""). A given message is never freed.
std::string logXML(const std::string& xml, NNMessageBase* message);
// A date ("YYYY-MM-DD", type DATE) or date and time ("YYYY-MM-DD hh:mm:ss", DATE_TIME) in local
// time to seconds; mktime normalises days past the month's end. False (logged) for a text that
// does not match or a field out of range.
bool processXDate(const char* text, int& seconds, Annotation::DateType type);
// "hh:mm:ss" to seconds since midnight; "24:00:00" is the end of the day. False (logged) otherwise.
bool processKWTime(const char* text, int& seconds);
// Drop the trailing (leading) characters that are in set.
std::string& trim_right_inplace(std::string& s, const std::string& set);
std::string& trim_left_inplace(std::string& s, const std::string& set);
// A copy trimmed at both ends.
std::string trim_string(std::string s, const std::string& set);
