// The XML writer of typed messages and the XML library's start-up.
#include "messages/XMLSerializer.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <xercesc/framework/MemBufFormatTarget.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "base/KwSync.h"
#include "config/KWPlatformInfo.h"
#include "foundation/CJyFile.h"
#include "messages/XMLDebug.h"
#include "messages/XMLEncodeDecodeUtils.h"

using namespace xercesc;

// Set to true only by initialize, from platform configuration. parserHelper reads it to turn off
// namespace and schema features.
std::atomic<bool> skipValidation{false};
// Read and set only under the start-up lock. It is set only after the library started without
// throwing, so a failed start is tried again on the next call.
bool XMLSerializer::isXercesInitialized = false;
// initialize starts the library through this pointer, so replacing it changes what start-up does.
void (*XMLSerializer::startLibrary)() = [] { XMLPlatformUtils::Initialize("en_US"); };

namespace {

const char* const kRecur = "XMLSerializer::serializeXMLRecur";
const char* const kSerialize = "XMLSerializer::serialize";
const char* const kDump = "XMLEncoder::DOMDumpTostringUTF8";
const char* const kMask = "*******";
// "LS" asks the registry for the load/save DOM implementation. "val" names the attribute or slot
// of list items and map parts. kEmpty is what a value with no converted text writes.
const XMLCh kLS[] = {u'L', u'S', 0};
const XMLCh kVal[] = {u'v', u'a', u'l', 0};
const XMLCh kEmpty[] = {0};

XMLDebug& Log()
{
    return XMLDebug::getInstance();
}

bool LevelAbove(int level)
{
    EvDebug* log = Log().processLog();
    // Strictly above: LevelAbove(14) holds from level 15 up, which matches the level-15 lines
    // written behind it.
    return log != nullptr && log->getDebugLevel() > level;
}

// The lock of the library's start-up, made when the library is loaded.
KwCriticalSectionH& csNewXMLInit()
{
    static KwCriticalSectionH section;
    return section;
}
// Calling the accessor during static initialization builds the lock before any thread can reach
// initialize.
const bool g_initLockMade = (csNewXMLInit(), true);

// The line of a node maker whose XML library call failed.
void LogTagException(const char* label, const XMLCh* name)
{
    // transcode allocates the narrow copy that release frees.
    char* printable = XMLString::transcode(name);
    Log().logError(label, "Exception occurred while constructing tag : [%s]", printable);
    XMLString::release(&printable);
}

// A new element appended to parent, or null after the line (format names the field) when the
// XML library fails.
DOMElement* ChildElement(DOMDocument* document, DOMElement* parent, const XMLCh* name, const char* format,
                         const char* field)
{
    // Any library exception here becomes a null return and a log line. Callers then skip the
    // element's content.
    try {
        DOMElement* element = document->createElement(name);
        parent->appendChild(element);
        return element;
    } catch (...) {
        Log().logError(kRecur, format, field);
        return nullptr;
    }
}

// The parts of a field's annotation block the writer uses.
struct FieldMarks {
    bool annotated = false;
    int dateType = 0;
    bool kwTime = false;
    int passwordType = 0;
    bool cdata = false;
};

// A block of two bytes or fewer carries no marks. Byte 2 holds the date type in bits 0–1, the
// time-of-day mark in bit 3 and the password type in bits 4–7. Example: 0x25 gives dateType 1,
// kwTime false and passwordType 2.
FieldMarks MarksOf(const FieldDef& field)
{
    FieldMarks marks;
    const unsigned length = AnnotationBlockLength(field);
    if (length <= 2)
        return marks;
    const unsigned char* block = field.annotations;
    marks.annotated = true;
    marks.dateType = block[2] & 0x03;
    marks.kwTime = (block[2] & 0x08) != 0;
    marks.passwordType = block[2] >> 4;
    // Bit 7 of byte 4 asks for CDATA. It is honoured only for types outside this list, and only
    // when the block has at least five bytes.
    switch (field.type) {
    case FLD_NONE:
    case FLD_LIST_OBJECT:
    case FLD_OBJECT:
    case FLD_BSTRING:
    case FLD_LIST_BSTRING:
    case FLD_PSTRING: break;
    default: marks.cdata = length >= 5 && (block[4] & 0x80) != 0;
    }
    return marks;
}

// A UTF-16 name or fixed text, released with the object.
class Name {
public:
    // transcode allocates the UTF-16 copy that the destructor releases. Copying is deleted so the
    // copy is never released twice.
    explicit Name(const char* text) : m_text(XMLString::transcode(text)) {}
    ~Name() { XMLString::release(&m_text); }
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;
    const XMLCh* get() const { return m_text; }

private:
    XMLCh* m_text;
};

// A value text ready for the document: converted to UTF-16 and escaped where XML cannot carry a
// unit. written is false for a value the field leaves out.
struct ValueText {
    XMLChstring text;
    bool written = true;
    // A value with no converted text reads as empty, so the node makers never receive a null text.
    const XMLCh* get() const { return text.c_str() != nullptr ? text.c_str() : kEmpty; }
};

// The string rule: up to the first NUL, "]]>" replaced inside CDATA, UTF-8 (else, with latin1,
// each byte as a character), escaped.
ValueText StringValue(const std::string& value, bool cdata, bool latin1)
{
    ValueText out;
    // Building from c_str drops everything from the first NUL. Example: "ab\0cd" writes "ab".
    std::string text(value.c_str());
    if (cdata)
        parseStringForCDATAEndAndReplace(text);
    // When UTF-8 conversion fails and latin1 is set, each byte becomes one character. So a string
    // field with invalid UTF-8 is still written.
    if (!XMLEncXStr::convertUTF8ToUTF16(text, out.text) && latin1)
        XMLEncXStr::convertUnformattedToUTF16(text, out.text);
    if (out.text.length() > 0) {
        XmlInvalidCharHandler escaper;
        out.text = XMLChstring(escaper.encodeInvalidChars(out.text.c_str()));
    }
    return out;
}

// A text that is converted and escaped only when not empty; an empty one writes nothing.
ValueText NonEmptyValue(const std::string& text)
{
    ValueText out;
    // An empty input writes no element at all. A failed conversion still writes the element, with
    // empty text.
    if (text.empty()) {
        out.written = false;
        return out;
    }
    XMLChstring converted;
    if (XMLEncXStr::convertUTF8ToUTF16(text, converted) && converted.length() > 0) {
        XmlInvalidCharHandler escaper;
        out.text = XMLChstring(escaper.encodeInvalidChars(converted.c_str()));
    }
    return out;
}

ValueText BstringValue(const bstring* value)
{
    // A null bstring counts as empty. The content is written in base64, or as its raw bytes if
    // encoding fails. Text that is empty after that writes nothing.
    const std::string content = value != nullptr ? value->m_str : std::string();
    std::string text;
    if (!base64Encode(content, text))
        text = content;
    return NonEmptyValue(text);
}

ValueText Decimal(long long value)
{
    // 32 bytes hold any 64-bit value: at most 20 digits and a sign.
    char text[32];
    std::snprintf(text, sizeof text, "%lld", value);
    ValueText out;
    out.text = XMLChstring(text);
    return out;
}

ValueText Unsigned(unsigned long long value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%llu", value);
    ValueText out;
    out.text = XMLChstring(text);
    return out;
}

ValueText Floating(double value)
{
    char text[64];
    // %g keeps six significant digits. Example: 3.14159265 writes "3.14159" and 1e7 writes
    // "1e+07", so the read-back value may differ.
    std::snprintf(text, sizeof text, "%g", value);
    ValueText out;
    out.text = XMLChstring(text);
    return out;
}

ValueText Skipped()
{
    ValueText out;
    out.written = false;
    return out;
}

}  // namespace

// ---- Start-up.

eNNMsgRet XMLSerializer::initialize()
{
    // The lock covers the whole start-up, so callers racing on the first parse start the library
    // once.
    KwCriticalSectionHold hold(&csNewXMLInit());
    if (isXercesInitialized)
        return 0;
    KWPlatformInfo info(0, 0);
    unsigned long disable = 0;
    // A nonzero nDisableXMLValidation under EventManager sets skipValidation. The setting is read
    // on each call until the library starts.
    if (info.getNumber("EventManager", "nDisableXMLValidation", &disable) && disable != 0) {
        skipValidation = true;
        Log().debug("static eNNMsgRet XMLSerializer::initialize()", 0, "Disabling XML Validation as [%s]/[%s] is set to [%u]",
                    "EventManager", "nDisableXMLValidation", static_cast<unsigned>(disable));
    }
    // Only XMLException is caught, and it maps to 5.
    try {
        startLibrary();
        isXercesInitialized = true;
        return 0;
    } catch (const XMLException& e) {
        char* message = XMLString::transcode(e.getMessage());
        Log().logError("XMLSerializer::initialize", "Error initializing Xerces library. Error : [%s]",
                       message != nullptr ? message : "");
        XMLString::release(&message);
        return 5;
    }
}

XMLSerializationSupport* XMLSerializer::getXMLSerializationSupportObject()
{
    // One table for the process, built on first call. serializeXMLRecur consults the serializer's
    // own listeners, not this table.
    static XMLSerializationSupport table;
    return &table;
}

// ---- Writing a document.

bool checkIfSystemMonitoringMessage(unsigned long classId)
{
    // Class IDs that, in subsystem 119, take "SystemMonitoring" as the root-name prefix instead of
    // the subsystem name.
    switch (classId) {
    case 0x0831B8:
    case 0x1E9926:
    case 0x2D8780:
    case 0x3D2DE6:
    case 0x4C4BC8:
    case 0x863962:
    case 0xA13661:
    case 0xAD45B7:
    case 0xB2C843:
    case 0xB55B23:
    case 0xCE06A4:
    case 0xE35D60: return true;
    default: return false;
    }
}

int XMLSerializer::serialize(NNMessageBase& message, std::string& out, bool rootOnly)
{
    // Both bool and default overloads write format version 2. The version overload always writes
    // the whole document.
    return write(message, out, 2, rootOnly, "Error creating XML root node.");
}

int XMLSerializer::serialize(NNMessageBase& message, std::string& out, int version)
{
    return write(message, out, version, false, "Error creating XML root node. ");
}

int XMLSerializer::serialize(NNMessageBase& message, std::string& out)
{
    return write(message, out, 2, false, "Error creating XML root node.");
}

int XMLSerializer::write(NNMessageBase& message, std::string& out, int version, bool rootOnly, const char* rootError)
{
    // The result of initialize is not checked here. A failed start is reported only through the
    // missing DOM implementation that follows.
    initialize();
    DOMImplementation* implementation = DOMImplementationRegistry::getDOMImplementation(kLS);
    if (implementation == nullptr) {
        Log().logError(kSerialize, "[%s]", "Error initializing xerces library");
        return 1;
    }
    const _ClassDef* row = message.classDef();
    std::string rootName;
    if (row != nullptr) {
        // The root name is the prefix, an underscore, then the class name. Example: class Foo in a
        // subsystem named Bar gives "Bar_Foo". A message with no class row leaves the name empty.
        rootName = message.getSubsysID() == 119 && checkIfSystemMonitoringMessage(row->classId)
                       ? "SystemMonitoring"
                       : message.getSubsystemName();
        rootName += "_";
        rootName += row->name;
    }
    DOMDocument* document = nullptr;
    try {
        Name root(rootName.c_str());
        document = implementation->createDocument(nullptr, root.get(), nullptr, XMLPlatformUtils::fgMemoryManager);
    } catch (...) {
        document = nullptr;
    }
    if (document == nullptr) {
        Log().logError(kSerialize, "[%s]", rootError);
        return 1;
    }
    // Fields go into the root element, and the document is released after the dump whatever it
    // produced. The method returns 0 even when the dump wrote nothing into out.
    serializeXMLRecur(message, document, document->getDocumentElement(), version);
    DumpDOMDocumentToStringUTF8(out, document, rootOnly);
    try {
        document->release();
    } catch (...) {
        if (LevelAbove(14))
            Log().debug(kSerialize, 15, "[%s]", "Exception releasing DOMDocument.");
    }
    // The trace is written only outside log form, because XMLLogText serializes again in log form
    // and that inner call must not trace again.
    if (!logForm && LevelAbove(24)) {
        // The text may carry passwords: the trace shows the log form.
        Log().debug(kSerialize, 25, "Serialized xml is : [%s]", XMLLogText(message).c_str());
    }
    return 0;
}

void XMLSerializer::serializeXMLRecur(NNMessageBase& message, DOMDocument* document, DOMElement* parent, int version)
{
    if (document == nullptr || parent == nullptr) {
        Log().logError(kRecur, "[%s]", "Received NULL document");
        return;
    }
    const _ClassDef* row = message.classDef();
    if (row == nullptr)
        return;
    const uint32_t tag = message.getTagID();
    const bool oldWay = NNMessageBase::isOldWay(tag);
    for (int number = 0; number < row->fieldCount; ++number) {
        const FieldDef& field = row->fields[number];
        // Rows with fieldId 0 are never written.
        if (field.fieldId == 0)
            continue;
        // For types that isOldWay does not report, only fields whose set-bit is on are written.
        // Old-way types write every row.
        if (!oldWay && !message.isSet(static_cast<short>(number), tag, 0))
            continue;
        if (LevelAbove(14))
            Log().debug(kRecur, 15, "Writing [%s]:[%s]", row->name, field.getName());
        // Tag listeners run first, and a skip there stops the annotation listeners from running.
        // Every annotation listener shares one record, and result is checked only after all kinds
        // have run. So a skip set by an early kind holds unless a later listener resets result.
        if (!listeners.empty()) {
            ListenerCbData data;
            data.fieldDef = field;
            data.message = &message;
            data.result = 0;
            listeners.ProcessCallBack(tag, data);
            if (data.result == XMLCB_SKIP_PROCESSING) {
                if (LevelAbove(14))
                    Log().debug(kRecur, 15, "Skipping field [%s] as XMLCB_SKIP_PROCESSING is set(On Tag ID)",
                                field.getName());
                continue;
            }
            std::vector<unsigned long> kinds;
            if (XMLDecoder::FillAnnotationIds(field, kinds)) {
                for (unsigned long kind : kinds)
                    listeners.ProcessCallBack(kind, data);
                if (data.result == XMLCB_SKIP_PROCESSING) {
                    if (LevelAbove(14))
                        Log().debug(kRecur, 15, "Skipping field [%s] as XMLCB_SKIP_PROCESSING is set(On Annotation ID)",
                                    field.getName());
                    continue;
                }
            }
        }
        writeField(message, document, parent, field, version);
    }
}

namespace {

// The text of an integer field: a time or date text for an annotated field under humanReadable.
ValueText IntegerText(const FieldDef& field, const FieldMarks& marks, long long value, bool humanReadable)
{
    // Plain decimal unless humanReadable is on and the field carries a date or time mark. The date
    // mark wins over the time mark. The value is cut to 32 bits first.
    if (!humanReadable || !marks.annotated || (!marks.kwTime && marks.dateType == 0))
        return Decimal(value);
    const int v = static_cast<int>(static_cast<uint32_t>(value));
    if (marks.dateType != 0) {
        // A zero date writes no value at all.
        if (v == 0)
            return Skipped();
        char text[64];
        if (!writeXDate(v, static_cast<Annotation::DateType>(marks.dateType), text)) {
            Log().logError(kRecur, "[%s]", "Unable to convert timestamp to date");
            return Skipped();
        }
        ValueText out;
        out.text = XMLChstring(text);
        return out;
    }
    // The unsigned compare also rejects negatives. 86400 itself passes and writes "24:00:00",
    // which processKWTime reads back.
    if (static_cast<unsigned>(v) > 86400u) {
        Log().logError(kRecur, "Invalid time in seconds [%d]", v);
        return Skipped();
    }
    char text[32];
    // Example: 3725 seconds writes "01:02:05".
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", v / 3600, (v % 3600) / 60, v % 60);
    (void)field;
    ValueText out;
    out.text = XMLChstring(text);
    return out;
}

}  // namespace

// ---- Maps.

void XMLSerializer::writeMapPart(DOMDocument* document, DOMElement* element, long long value, int)
{
    // Map keys and values that are numbers or strings go into a "val" slot of the __mapKey__ or
    // __mapValue__ element. Strings are never CDATA and have no latin1 fallback.
    writeListNodeToXML(document, element, kVal, Decimal(value).get());
}

void XMLSerializer::writeMapPart(DOMDocument* document, DOMElement* element, const std::string& value, int)
{
    writeListNodeToXML(document, element, kVal, StringValue(value, false, false).get());
}

void XMLSerializer::writeMapPart(DOMDocument* document, DOMElement* element, const NNMessageBase& value, int version)
{
    // An object part writes its fields straight into the key or value element.
    serializeXMLRecur(const_cast<NNMessageBase&>(value), document, element, version);
}

namespace {

void LogMapEntry(const char* field, long long key)
{
    Log().logError(kRecur, "Error for map field [%s], key : [%lld]", field, key);
}

void LogMapEntry(const char* field, const std::string& key)
{
    Log().logError(kRecur, "Error for map field [%s], key : [%s]", field, key.c_str());
}

void LogMapEntry(const char* field, const NNMessageBase& key)
{
    Log().logError(kRecur, "Error for map field [%s], key : [%s]", field, key.getTagName().c_str());
}

}  // namespace

template <typename K, typename V>
void XMLSerializer::writeMap(DOMDocument* document, DOMElement* parent, const FieldDef& field,
                             std::map<K, V>* entries, int version)
{
    if (entries == nullptr)
        return;
    // Each entry becomes an element named after the field, holding __mapKey__ and __mapValue__.
    // Entries come out in map order. An entry whose elements cannot be built logs its key and is
    // skipped; the rest are still written.
    const Name name(field.getName());
    for (const auto& entry : *entries) {
        DOMElement* node = nullptr;
        DOMElement* key = nullptr;
        DOMElement* value = nullptr;
        if (!constructMapElements(document, parent, node, key, value, name.get())) {
            LogMapEntry(field.getName(), entry.first);
            continue;
        }
        writeMapPart(document, key, entry.first, version);
        writeMapPart(document, value, entry.second, version);
    }
}

void XMLSerializer::writeField(NNMessageBase& message, DOMDocument* document, DOMElement* parent,
                               const FieldDef& field, int version)
{
    const unsigned long tag = message.getTagID();
    const short number = field.fieldNumber;
    const short slot = field.slotIndex;
    const FieldMarks marks = MarksOf(field);
    const Name name(field.getName());
    // Only in log form does a field marked kSecretField write "<hidden>" in place of its value.
    const bool secretShown = logForm && (field.reserved & FieldDef::kSecretField) != 0;

    // The "<hidden>" text goes through writeNodeToXML, so secret fields never go out as CDATA.
    auto scalar = [&](const ValueText& value) {
        if (!value.written)
            return;
        if (secretShown) {
            const Name hidden("<hidden>");
            writeNodeToXML(document, parent, name.get(), hidden.get());
            return;
        }
        if (marks.cdata)
            writeAsCDATA(document, parent, name.get(), value.get());
        else
            writeNodeToXML(document, parent, name.get(), value.get());
    };
    // One element per list item, with its value unless the item writes none.
    auto item = [&](const ValueText& value, bool cdata) {
        // The element is made even when the value writes nothing. An empty bstring item therefore
        // still appears, as an empty element.
        DOMElement* element =
            ChildElement(document, parent, name.get(), "Error constructing list object [%s].", field.getName());
        if (element == nullptr || !value.written)
            return;
        if (cdata)
            writeListNodeAsCDATA(document, element, kVal, value.get());
        else
            writeListNodeToXML(document, element, kVal, value.get());
    };
    auto items = [&](const auto* list, auto text) {
        if (list == nullptr)
            return;
        for (const auto& element : *list)
            item(text(element), marks.cdata);
    };
    const bool human = encodingFlags.humanReadable;

    switch (static_cast<FieldDataType>(field.type)) {
    case FLD_INT:
    case FLD_UINT:
    case FLD_LONG:
    case FLD_ULONG:
    case FLD_LONGLONG:
    case FLD_ULONGLONG:
    case FLD_TIME32:
    case FLD_TIME64: scalar(IntegerText(field, marks, message.getint64(slot, tag, 0), human)); break;
    case FLD_BOOL: {
        // Only the low 32 bits decide: any nonzero value is "true" under humanReadable and 1
        // otherwise.
        const int low = static_cast<int>(static_cast<uint32_t>(message.getint64(slot, tag, 0)));
        if (human) {
            ValueText text;
            text.text = XMLChstring(low != 0 ? "true" : "false");
            scalar(text);
        } else {
            scalar(Decimal(low));
        }
        break;
    }
    case FLD_ENUM: {
        const long long value = message.getint64(slot, tag, 0);
        // humanReadable or enumAsString writes the enumerator name. A value with no name is logged
        // and the field is left out.
        if (human || encodingFlags.enumAsString) {
            const char* enumerator = XMLDecoder::GetEnumString(field, static_cast<int>(value));
            if (enumerator == nullptr || *enumerator == '\0') {
                Log().logError(kRecur, "Field [%s] does not accept value [%lld]", field.getName(), value);
                break;
            }
            ValueText text;
            text.text = XMLChstring(enumerator);
            scalar(text);
        } else {
            scalar(Decimal(value));
        }
        break;
    }
    case FLD_DOUBLE: scalar(Floating(message.getdouble(slot, tag, 0))); break;
    case FLD_FLOAT: scalar(Floating(message.getfloat(slot, tag, 0))); break;
    // Single strings fall back to latin1 when their bytes are not valid UTF-8. Strings in lists
    // and maps do not.
    case FLD_STRING: scalar(StringValue(message.getstring(number, slot, tag, 0), marks.cdata, true)); break;
    case FLD_BSTRING: {
        // bstrings are written directly instead of through scalar, so neither CDATA nor the
        // "<hidden>" replacement applies to them.
        const ValueText value = BstringValue(message.getbstringobject_const(number, slot, tag, 0));
        if (value.written)
            writeNodeToXML(document, parent, name.get(), value.get());
        break;
    }
    case FLD_PSTRING: {
        if (!marks.annotated) {
            Log().logError(kRecur, "There are no annotations specified on this field : [%s]", field.getName());
            break;
        }
        if (marks.passwordType == 0) {
            Log().logError(kRecur, "Password annotation is not specified on this field : [%s]", field.getName());
            break;
        }
        std::string text;
        const pstring* stored = message.getpstringobject_const(number, slot, tag, 0);
        pstring password = stored != nullptr ? *stored : pstring();
        // Bit 0 of maskPasswords writes the fixed mask whatever the version. Below version 2 the
        // plain password goes out in base64, up to its first NUL. From version 2 it goes through
        // the handler registered for its password type.
        if ((encodingFlags.maskPasswords & 1) != 0) {
            text = kMask;
        } else if (version < 2) {
            if (!base64Encode(std::string(password.m_str.c_str()), text))
                break;
        } else {
            // The decoder is built with this serializer's flags and context for the handler's use.
            // A return of 6 means no handler exists for the type, and the field is left out.
            XMLDecoder decoder(encodingFlags, contextInfo);
            if (decoder.encryptPassword(marks.passwordType, password, text) == 6) {
                Log().logError(kRecur, "Password Handler Not Found while serializing bstring field [%s]", field.getName());
                break;
            }
        }
        const ValueText value = NonEmptyValue(text);
        if (value.written)
            writeNodeToXML(document, parent, name.get(), value.get());
        break;
    }
    case FLD_OBJECT: {
        NNMessageBase* sub = message.getObject_const(number, slot, tag, 0);
        // A missing sub-object writes nothing. Only for the processinginstructioninfo field is it
        // also not logged.
        if (sub == nullptr) {
            if (std::strcmp(field.getName(), "processinginstructioninfo") != 0)
                Log().logError(kRecur, "[%s]", "Please check");
            break;
        }
        DOMElement* element =
            ChildElement(document, parent, name.get(), "Error constructing subobject : [%s]", field.getName());
        if (element != nullptr)
            serializeXMLRecur(*sub, document, element, version);
        break;
    }
    case FLD_LIST_OBJECT: {
        // Each list object gets its own element named after the field, holding that object's
        // fields.
        const std::vector<NNMessageBase>* list = message.getlistobject(number, slot, tag, 0, true);
        if (list == nullptr)
            break;
        for (const NNMessageBase& element : *list) {
            DOMElement* node =
                ChildElement(document, parent, name.get(), "Error constructing list object [%s].", field.getName());
            if (node != nullptr)
                serializeXMLRecur(const_cast<NNMessageBase&>(element), document, node, version);
        }
        break;
    }
    case FLD_LIST_INT:
        items(message.getlistint(number, slot, tag, 0, true), [](int v) { return Decimal(v); });
        break;
    case FLD_LIST_UINT:
    // Enum and bool lists are written as unsigned numbers, never as names or true/false, even
    // under humanReadable.
    case FLD_LIST_ENUM:
    case FLD_LIST_BOOL:
        items(message.getlistuint(number, slot, tag, 0, true), [](unsigned v) { return Unsigned(v); });
        break;
    case FLD_LIST_LONG:
        // long items are cut to 32 bits before writing. Example: 4294967301 writes 5.
        items(message.getlistlong(number, slot, tag, 0, true), [](long v) { return Decimal(static_cast<int32_t>(v)); });
        break;
    case FLD_LIST_ULONG:
        // unsigned long items are cut to 32 bits the same way.
        items(message.getlistulong(number, slot, tag, 0, true),
              [](unsigned long v) { return Unsigned(static_cast<uint32_t>(v)); });
        break;
    case FLD_LIST_LONGLONG:
        items(message.getlistlonglong(number, slot, tag, 0, true), [](long long v) { return Decimal(v); });
        break;
    case FLD_LIST_ULONGLONG:
        items(message.getlistulonglong(number, slot, tag, 0, true), [](unsigned long long v) { return Unsigned(v); });
        break;
    case FLD_LIST_FLOAT:
        items(message.getlistfloat(number, slot, tag, 0, true), [](float v) { return Floating(v); });
        break;
    case FLD_LIST_DOUBLE:
        items(message.getlistdouble(number, slot, tag, 0, true), [](double v) { return Floating(v); });
        break;
    case FLD_LIST_STRING:
        items(message.getliststring(number, slot, tag, 0, true),
              [&](const std::string& v) { return StringValue(v, marks.cdata, false); });
        break;
    case FLD_LIST_BSTRING: {
        const std::vector<bstring>* list = message.getlistbstring(number, slot, tag, 0, true);
        if (list == nullptr)
            break;
        for (const bstring& element : *list)
            item(BstringValue(&element), false);
        break;
    }
    case FLD_MAP_INT64_INT64: writeMap(document, parent, field, message.getMapInt64AndInt64(number, slot, tag, 0, true), version); break;
    case FLD_MAP_INT64_STRING: writeMap(document, parent, field, message.getMapInt64AndString(number, slot, tag, 0, true), version); break;
    case FLD_MAP_INT64_OBJECT: writeMap(document, parent, field, message.getMapInt64AndObject(number, slot, tag, 0, true), version); break;
    case FLD_MAP_STRING_INT64: writeMap(document, parent, field, message.getMapStringAndInt64(number, slot, tag, 0, true), version); break;
    case FLD_MAP_STRING_STRING: writeMap(document, parent, field, message.getMapStringAndString(number, slot, tag, 0, true), version); break;
    case FLD_MAP_STRING_OBJECT: writeMap(document, parent, field, message.getMapStringAndObject(number, slot, tag, 0, true), version); break;
    case FLD_MAP_OBJECT_OBJECT: writeMap(document, parent, field, message.getMapObjectAndObject(number, slot, tag, 0, true), version); break;
    default: break;
    }
}

// ---- Node makers.

void XMLSerializer::writeNodeToXML(DOMDocument* document, DOMElement* parent, const XMLCh* name, const XMLCh* text)
{
    if (document == nullptr || parent == nullptr || name == nullptr || text == nullptr)
        return;
    try {
        // With fieldsAsElements, each field becomes a child element holding a text node. Otherwise
        // it becomes an attribute of parent, so a second field of the same name replaces the
        // first.
        if (encodingFlags.fieldsAsElements) {
            DOMElement* element = document->createElement(name);
            parent->appendChild(element);
            element->appendChild(document->createTextNode(text));
        } else {
            parent->setAttribute(name, text);
        }
    } catch (...) {
        LogTagException("XMLSerializer::writeNodeToXML", name);
    }
}

void XMLSerializer::writeListNodeToXML(DOMDocument* document, DOMElement* element, const XMLCh* name,
                                       const XMLCh* text)
{
    if (document == nullptr || element == nullptr || name == nullptr || text == nullptr)
        return;
    try {
        // In element mode the item's text goes straight into the item element. In attribute mode
        // it becomes that element's "val" attribute.
        if (encodingFlags.fieldsAsElements)
            element->appendChild(document->createTextNode(text));
        else
            element->setAttribute(name, text);
    } catch (...) {
        LogTagException("XMLSerializer::writeListNodeToXML", name);
    }
}

void XMLSerializer::writeAsCDATA(DOMDocument* document, DOMElement* parent, const XMLCh* name, const XMLCh* text)
{
    // CDATA always uses a child element, whatever fieldsAsElements says.
    try {
        DOMElement* element = document->createElement(name);
        parent->appendChild(element);
        element->appendChild(document->createCDATASection(text));
    } catch (...) {
        LogTagException("XMLSerializer::writeAsCDATA", name);
    }
}

void XMLSerializer::writeListNodeAsCDATA(DOMDocument* document, DOMElement* element, const XMLCh* name,
                                         const XMLCh* text)
{
    try {
        element->appendChild(document->createCDATASection(text));
    } catch (...) {
        LogTagException("XMLSerializer::writeListNodeAsCDATA", name);
    }
}

bool XMLSerializer::constructMapElements(DOMDocument* document, DOMElement* parent, DOMElement*& entry,
                                         DOMElement*& key, DOMElement*& value, const XMLCh* name)
{
    XMLCh keyName[100];
    XMLCh valueName[100];
    // The fixed names are transcoded into stack buffers of 100 units, with at most 99 characters
    // copied.
    XMLString::transcode("__mapKey__", keyName, 99);
    XMLString::transcode("__mapValue__", valueName, 99);
    entry = key = value = nullptr;
    try {
        entry = document->createElement(name);
        key = document->createElement(keyName);
        entry->appendChild(key);
        value = document->createElement(valueName);
        entry->appendChild(value);
        // The entry joins the tree last. Until then, a failure leaves it unattached, and releasing
        // it also frees the key and value appended to it.
        parent->appendChild(entry);
        return true;
    } catch (...) {
        char* printable = XMLString::transcode(name);
        Log().logError("XMLSerializer::constructMapElements", "Error constructing map object [%s].", printable);
        XMLString::release(&printable);
        if (entry != nullptr)
            entry->release();
        else if (key != nullptr)
            key->release();
        entry = key = value = nullptr;
        return false;
    }
}

// ---- Output.

// The library's serializer keeps attributes sorted by name, writes "/>" for empty elements and no
// line break unless pretty printing, and splits CDATA sections at "]]>" (its default). It writes
// TAB, CR and LF inside attribute values as character references, which readers take back as the
// same characters.
DOMLSSerializer* XMLSerializer::DOMCreateAWriterUTF8()
{
    DOMImplementation* implementation = DOMImplementationRegistry::getDOMImplementation(kLS);
    if (implementation == nullptr)
        return nullptr;
    DOMLSSerializer* writer =
        static_cast<DOMImplementationLS*>(implementation)->createLSSerializer(XMLPlatformUtils::fgMemoryManager);
    const XMLCh newLine[] = {u'\n', 0};
    // Lines end in LF on every platform.
    writer->setNewLine(newLine);
    // Pretty printing is set only under humanReadable, and only when the serializer accepts it.
    if (encodingFlags.humanReadable && writer->getDomConfig()->canSetParameter(XMLUni::fgDOMWRTFormatPrettyPrint, true))
        writer->getDomConfig()->setParameter(XMLUni::fgDOMWRTFormatPrettyPrint, true);
    return writer;
}

void XMLSerializer::DumpDOMDocumentToStringUTF8(std::string& out, DOMDocument* document, bool rootOnly)
{
    DOMLSSerializer* writer = nullptr;
    DOMLSOutput* output = nullptr;
    try {
        // The memory target grows past its starting 1023 bytes as needed, and lives only inside
        // the try.
        MemBufFormatTarget target(1023);
        writer = DOMCreateAWriterUTF8();
        if (writer == nullptr)
            return;
        DOMImplementation* implementation = DOMImplementationRegistry::getDOMImplementation(kLS);
        output = static_cast<DOMImplementationLS*>(implementation)->createLSOutput(XMLPlatformUtils::fgMemoryManager);
        output->setByteStream(&target);
        output->setEncoding(XMLUni::fgUTF8EncodingString);
        // rootOnly writes the document element alone. Otherwise the whole document node is
        // written.
        DOMNode* node = rootOnly ? static_cast<DOMNode*>(document->getDocumentElement()) : document;
        if (!writer->write(node, output))
            Log().logError(kDump, "[%s]", "Error Writing Xml to String");
        const char* bytes = reinterpret_cast<const char*>(target.getRawBuffer());
        // The copy stops at the first NUL within the written length.
        out.assign(bytes, strnlen(bytes, target.getLen()));
    } catch (...) {
        Log().logError(kDump, "[%s]", "Error Dumping Xml String from DomTree to String");
    }
    // Output and writer are released after the try, so they are freed even when writing threw.
    if (output != nullptr)
        output->release();
    if (writer != nullptr)
        writer->release();
}

// ---- Texts.

bool writeXDate(int seconds, Annotation::DateType type, char* buffer)
{
    if (buffer == nullptr)
        return false;
    const time_t when = static_cast<time_t>(seconds);
    struct tm local {};
    if (localtime_r(&when, &local) == nullptr)
        return false;
    // A time whose local year is before 1991 is taken as a duration. Whole days write "N dd",
    // whole hours "N hh", and anything else the plain seconds. Example: 172800 gives "2 dd", 7200
    // gives "2 hh" and 90 gives "90".
    if (local.tm_year + 1900 < 1991) {
        if (seconds > 0 && seconds % 86400 == 0)
            std::snprintf(buffer, 20, "%d dd", seconds / 86400);
        else if (seconds > 0 && seconds % 3600 == 0)
            std::snprintf(buffer, 20, "%d hh", seconds / 3600);
        else
            std::snprintf(buffer, 20, "%d", seconds);
        return true;
    }
    // A 32-bit time gives a four-digit year, so the text fits the caller's 20 bytes.
    char text[64];
    if (type == Annotation::DATE)
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    else
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // %.19s writes at most 19 characters, so the text and its NUL fit in 20 bytes. The date-time
    // form is exactly 19 characters.
    std::snprintf(buffer, 20, "%.19s", text);
    return true;
}

namespace {

template <typename S>
void ReplaceCDATAEnd(S& text, const S& end, const S& replacement)
{
    typename S::size_type at = text.find(end);
    while (at != S::npos) {
        text.replace(at, end.size(), replacement);
        // The search resumes past the replacement, whose own "]]>" would otherwise be found again
        // without end. Example: "a]]>b" becomes "a]]]]>>b".
        at = text.find(end, at + replacement.size());
    }
}

}  // namespace

const char* parseStringForCDATAEndAndReplace(std::string& text)
{
    // Applied only to CDATA string values before conversion.
    ReplaceCDATAEnd(text, std::string("]]>"), std::string("]]]]>>"));
    return text.c_str();
}

const wchar_t* parseStringForCDATAEndAndReplace(std::wstring& text)
{
    ReplaceCDATAEnd(text, std::wstring(L"]]>"), std::wstring(L"]]]]>>"));
    return text.c_str();
}

std::string XMLLogText(NNMessageBase& message)
{
    EncodingFlags flags;
    flags.maskPasswords = 1;
    XMLSerializer writer(nullptr, flags);
    writer.logForm = true;
    std::string text;
    // The whole document is written with passwords masked. The result is not checked, so a failed
    // write returns whatever text the writer left.
    writer.serialize(message, text, false);
    return text;
}

// ---- Files.

int XMLSerializer::dumpXmlToFile(NNMessageBase* message, CJyFile* file)
{
    const char* const label = "static int XMLSerializer::dumpXmlToFile(NNMessageBase*, CJyFile*)";
    if (message == nullptr) {
        Log().logError("dumpXmlToFile", "%s", "Received null object");
        return 3;
    }
    if (file == nullptr || !file->IsValid()) {
        Log().logError(label, "%s", "Invalid input file");
        Log().logError("dumpXmlToFile", "%s", "Received null object");
        return 3;
    }
    XMLSerializer writer;
    std::string text;
    // The writer uses default flags and no context, and writes the whole document in version 2.
    // Any failure returns 9.
    const int result = writer.serialize(*message, text);
    if (result != 0) {
        Log().logError(label, "serialize xml failed with ret code :[%d]", result);
        return 9;
    }
    // The length is passed as unsigned, and a write error returns 6.
    const CJyError error = file->Write(text.data(), static_cast<unsigned>(text.size()), nullptr);
    if (error.IsError()) {
        Log().logError(label, "Failed to Dump Xml String Into File, error=%s", error.AsString().c_str());
        return 6;
    }
    return 0;
}
