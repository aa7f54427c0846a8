// The XML reader of typed messages: the parse entry points of XMLSerializer and of the message
// object, the tag probe, reading from a file, the log text of a message, and the date, time and
// trimming helpers the reader's value rules use.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/XMLPScanToken.hpp>
#include <xercesc/parsers/SAX2XMLReaderImpl.hpp>
#include <xercesc/sax/EntityResolver.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "foundation/CJyError.h"
#include "foundation/CJyFile.h"
#include "messages/MySAX2Handler.h"
#include "messages/NNMessageBase.h"
#include "messages/XMLDebug.h"
#include "messages/XMLSerializer.h"
#include "messages/XmlUtils.h"

using namespace xercesc;

namespace {

// Labels that open each log line, one per entry point, so a line shows which method wrote it.
const char* const kHelper = "XMLSerializer::parserHelper";
const char* const kHelperWide = "XMLSerializer::parserHelperWideChar";
const char* const kProbe = "XMLSerializer::_GetTagAndTagIDFromXML";
const char* const kInitFailed = "Error initializing xerces library";
// The whitespace that processKWTime strips before counting colons: space, form feed, newline,
// carriage return, tab and vertical tab.
const char* const kBlanks = " \f\n\r\t\v";
// The most of a text a parse-error line quotes.
const size_t kQuoteLimit = 256;

// Every log line in this file goes through the one XMLDebug instance.
XMLDebug& Log()
{
    return XMLDebug::getInstance();
}

// True only when a process log exists and its level is at least the given one. Callers use it to
// skip building costly trace text. LevelAtLeast(25) lets through the same levels as the writer's
// LevelAbove(24).
bool LevelAtLeast(int level)
{
    EvDebug* log = Log().processLog();
    return log != nullptr && log->getDebugLevel() >= level;
}

// Every entity the text names resolves to nothing: no external entity is ever fetched.
class NoExternalEntities : public EntityResolver {
public:
    // Both identifiers are ignored. The zero-length buffer source stands in for every external
    // entity or DTD, so nothing outside the given text is ever opened.
    InputSource* resolveEntity(const XMLCh*, const XMLCh*) override
    {
        static const XMLByte kNothing[] = {0};
        return new MemBufInputSource(kNothing, 0, "", false);
    }
};

// What every reader of outside text is given: no entity expansion, no external entity, no
// external DTD.
void Harden(SAX2XMLReaderImpl& reader, SecurityManager& security, NoExternalEntities& resolver)
{
    // The reader keeps pointers to security and resolver, so both must stay alive for as long as
    // the reader parses. Every caller declares them on the stack around its parse.
    security.setEntityExpansionLimit(0);
    reader.setProperty(XMLUni::fgXercesSecurityManager, &security);
    reader.setFeature(XMLUni::fgXercesDisableDefaultEntityResolution, true);
    reader.setFeature(XMLUni::fgXercesLoadExternalDTD, false);
    reader.setEntityResolver(&resolver);
}

// The name of a text's root element (past declarations, comments and doctype), or "".
std::string RootElementName(const std::string& xml)
{
    // Skips comments up to "-->", declarations up to "?>", and other "<!" constructs up to '>'.
    // The first other '<' starts the root name. Example: "<?xml version='1.0'?><!-- c --><Msg
    // a='1'>" gives "Msg", and "<Msg/>" also gives "Msg".
    size_t at = 0;
    while ((at = xml.find('<', at)) != std::string::npos) {
        if (xml.compare(at, 4, "<!--") == 0) {
            at = xml.find("-->", at);
        } else if (xml.compare(at, 2, "<?") == 0) {
            at = xml.find("?>", at);
        } else if (xml.compare(at, 2, "<!") == 0) {
            at = xml.find('>', at);
        } else {
            const size_t end = xml.find_first_of(" \t\r\n/>", at + 1);
            return xml.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        }
        // An unterminated comment, declaration or doctype gives "", as does a text with no '<'. A
        // name that runs to the end of the text is returned whole.
        if (at == std::string::npos)
            break;
    }
    return std::string();
}

// What a failure names of a text that may carry passwords: its root element and its length.
std::string TextSummary(const std::string& xml)
{
    // Example: a 1200-byte text whose root is Msg gives "Msg, 1200 bytes". With no root element
    // found it gives ", 1200 bytes".
    return RootElementName(xml) + ", " + std::to_string(xml.size()) + " bytes";
}

// The quote of a failed parse for a log line: what was read before the failure, passwords and
// secrets masked, at most 256 bytes; the root and length when nothing was read.
std::string FailureQuote(MySAX2Handler& handler, const std::string& xml)
{
    // The handler's root holds only the fields parsed before the failure. Writing it through
    // logXML quotes masked text instead of the raw input. If no root was built yet, only the
    // summary is logged.
    NNMessageBase* root = handler.rootMessage();
    if (root == nullptr)
        return TextSummary(xml);
    std::string text = logXML(std::string(), root);
    if (text.size() > kQuoteLimit)
        text.resize(kQuoteLimit);
    return text;
}

// The default file operations behind fileAccess. readXmlFromFile reaches the file only through
// that table, so replacing the table changes how files are read.
CJyError RealSize(CJyFile& file, unsigned long long& size)
{
    return file.Size(size);
}

CJyError RealRead(CJyFile& file, void* buffer, unsigned length, unsigned* count)
{
    return file.Read(buffer, length, count);
}

CJyError RealIsEOF(CJyFile& file, bool& eof)
{
    return file.IsEOF(eof);
}

}  // namespace

// Starts out as the direct CJyFile calls for size, read and end-of-file.
XMLSerializer::FileAccess XMLSerializer::fileAccess = {RealSize, RealRead, RealIsEOF};

// ---- Entry points.

int XMLSerializer::unserialize(NNMessageBase& message, const std::string& xml, bool keep)
{
    // Empty text returns 1 before the library is started or the message is touched.
    if (xml.empty()) {
        Log().debug("XMLSerializer::unserialize(NNMessageBase, xml)", 10, "[%s]", "Received empty string to unserialize");
        return 1;
    }
    MySAX2Handler handler(&message);
    // With keep, the message's current values stay and the handler is switched by
    // setDefaultsWhileUnserialization. Without it, the message is reset and its set-bits are
    // wiped, so only fields found in the text end up set.
    if (keep) {
        handler.setDefaultsWhileUnserialization();
    } else {
        message.reset();
        message.wipeBitset();
    }
    // Returns 0 on success, 4 on a SAX parse error, and 5 when the library fails to start or on
    // any other failure.
    return parserHelper(&handler, xml);
}

NNMessageBase* XMLSerializer::unserialize(const std::string& xml, bool keep)
{
    if (xml.empty()) {
        Log().debug("XMLSerializer::unserialize(string)", 10, "[%s]", "Received empty string to unserialize");
        return nullptr;
    }
    // No target message: the handler builds the root itself, and the caller owns the returned
    // message. On a failed parse the partial root is deleted and null is returned, so nothing
    // leaks.
    MySAX2Handler handler;
    if (keep)
        handler.setDefaultsWhileUnserialization();
    if (parserHelper(&handler, xml) != 0) {
        delete handler.rootMessage();
        return nullptr;
    }
    return handler.rootMessage();
}

int XMLSerializer::unserialize(NNMessageBase& message, const wchar_t* xml, bool validate, bool keep)
{
    // Null or empty wide text returns 1, which also keeps wcslen in parserHelperWideChar from
    // seeing a null pointer.
    if (xml == nullptr || *xml == L'\0') {
        Log().debug("XMLSerializer::unserialize(NNMessageBase, wchar_t*, bool)", 10, "[%s]",
                    "Received empty string to unserialize");
        return 1;
    }
    MySAX2Handler handler(&message);
    if (keep) {
        handler.setDefaultsWhileUnserialization();
    } else {
        message.reset();
        message.wipeBitset();
    }
    // validate turns on validation, namespaces and schema processing for this one parse.
    return parserHelperWideChar(&handler, xml, validate);
}

NNMessageBase* XMLSerializer::getSAXHandlerMessageObject(MySAX2Handler& handler)
{
    // Returns whatever message the handler is filling at this moment; no ownership passes.
    return handler.currentMessage;
}

int XMLSerializer::parserHelper(MySAX2Handler* handler, const std::string& xml)
{
    // initialize checks a flag under a lock, so every parse can call it. A failed start returns 5
    // before any reader is made.
    if (initialize() != 0) {
        Log().logError(kHelper, "[%s]", kInitFailed);
        return 5;
    }
    // The handler gets this serializer's context and flags before parsing, so fields are read with
    // the same settings the serializer was built with.
    handler->setContextInfo(contextInfo);
    handler->setEncodingFlags(encodingFlags);
    // The source points into xml without taking the buffer, so xml must outlive the parse.
    MemBufInputSource source(reinterpret_cast<const XMLByte*>(xml.data()), xml.size(), "unknown", false,
                             XMLPlatformUtils::fgMemoryManager);
    int result = 0;
    try {
        SAX2XMLReaderImpl reader(XMLPlatformUtils::fgMemoryManager, nullptr);
        reader.setContentHandler(handler);
        reader.setErrorHandler(handler);
        // Validation is always off for narrow text. skipValidation, set at start-up from platform
        // configuration, also turns off namespace and schema processing.
        reader.setFeature(XMLUni::fgSAX2CoreValidation, false);
        if (skipValidation) {
            reader.setFeature(XMLUni::fgSAX2CoreNameSpaces, false);
            reader.setFeature(XMLUni::fgXercesSchema, false);
            reader.setFeature(XMLUni::fgXercesDynamic, false);
            reader.setFeature(XMLUni::fgSAX2CoreNameSpacePrefixes, false);
            reader.setFeature(XMLUni::fgXercesSchemaFullChecking, false);
        }
        SecurityManager security;
        NoExternalEntities resolver;
        Harden(reader, security, resolver);
        // The inner catches sort parse failures: XMLException gives 5, SAXParseException gives 4,
        // anything else gives 5. The outer catch covers reader construction and setup, before the
        // handler has read anything, so it logs only the summary.
        try {
            reader.parse(source);
        } catch (const XMLException& e) {
            Log().logError(kHelper, "XMLException: %s\nXML: [%s]", kwxmlNarrow(e.getMessage()).c_str(),
                           FailureQuote(*handler, xml).c_str());
            result = 5;
        } catch (const SAXParseException& e) {
            Log().logError(kHelper, "SAXParseException: %s\nXML: [%s]", kwxmlNarrow(e.getMessage()).c_str(),
                           FailureQuote(*handler, xml).c_str());
            result = 4;
        } catch (...) {
            Log().logError(kHelper, "Unknown Exception!\nXML : [%s]", FailureQuote(*handler, xml).c_str());
            result = 5;
        }
    } catch (...) {
        Log().logError(kHelper, "Unknown Exception!\nXML : [%s]", TextSummary(xml).c_str());
        result = 5;
    }
    // The received text may carry passwords: the trace shows what was read, masked.
    if (result == 0 && LevelAtLeast(25) && handler->rootMessage() != nullptr)
        Log().debug(kHelper, 25, "Received xml for unserialization : [%s]", XMLLogText(*handler->rootMessage()).c_str());
    // The trace at level 25 runs only after a successful parse, and prints the masked log form,
    // never the received text.
    return result;
}

namespace {

// A reader over the whole wide text, in the machine's four-byte encoding whatever the text's own
// declaration says.
MemBufInputSource* WideSource(const wchar_t* xml, size_t length)
{
    // The byte length below assumes four bytes per wchar_t. Where wchar_t has two bytes, this file
    // does not compile.
    static_assert(sizeof(wchar_t) == 4, "wide text is read as UCS-4");
    // The caller owns the returned source. It reads the wide text in place, so the text must
    // outlive it.
    auto* source = new MemBufInputSource(reinterpret_cast<const XMLByte*>(xml), length * sizeof(wchar_t), "unknown",
                                         false, XMLPlatformUtils::fgMemoryManager);
    // The first byte of a 16-bit 1 is 1 only on a little-endian machine, and that picks UCS-4LE or
    // UCS-4BE.
    const uint16_t probe = 1;
    const bool little = *reinterpret_cast<const unsigned char*>(&probe) == 1;
    source->setEncoding(little ? XMLUni::fgUCS4LEncodingString : XMLUni::fgUCS4BEncodingString);
    return source;
}

}  // namespace

int XMLSerializer::parserHelperWideChar(MySAX2Handler* handler, const wchar_t* xml, bool validate)
{
    if (initialize() != 0) {
        Log().logError(kHelperWide, "[%s]", kInitFailed);
        return 5;
    }
    handler->setContextInfo(contextInfo);
    handler->setEncodingFlags(encodingFlags);
    // The length comes from wcslen, so the text is read up to its first NUL.
    std::unique_ptr<MemBufInputSource> source(WideSource(xml, std::wcslen(xml)));
    int result = 0;
    try {
        SAX2XMLReaderImpl reader(XMLPlatformUtils::fgMemoryManager, nullptr);
        reader.setContentHandler(handler);
        reader.setErrorHandler(handler);
        // The error lines below quote nothing of the text, only the exception message.
        reader.setFeature(XMLUni::fgSAX2CoreValidation, validate);
        reader.setFeature(XMLUni::fgSAX2CoreNameSpaces, validate);
        reader.setFeature(XMLUni::fgXercesSchema, validate);
        reader.setFeature(XMLUni::fgXercesDynamic, false);
        reader.setFeature(XMLUni::fgSAX2CoreNameSpacePrefixes, false);
        reader.setFeature(XMLUni::fgXercesSchemaFullChecking, false);
        SecurityManager security;
        NoExternalEntities resolver;
        Harden(reader, security, resolver);
        try {
            reader.parse(*source);
        } catch (const XMLException& e) {
            Log().logError(kHelperWide, "XMLException : [%s]", kwxmlNarrow(e.getMessage()).c_str());
            result = 5;
        } catch (const SAXParseException& e) {
            Log().logError(kHelperWide, "SAXParseException: %s", kwxmlNarrow(e.getMessage()).c_str());
            result = 4;
        } catch (...) {
            Log().logError(kHelperWide, "[%s]", "Unknown Exception!");
            result = 5;
        }
    } catch (...) {
        Log().logError(kHelperWide, "[%s]", "Unknown Exception!");
        result = 5;
    }
    return result;
}

// ---- The tag probe.

bool XMLSerializer::GetTagAndTagIDFromXML(std::string& xml, std::string& tagName, unsigned& tagId)
{
    const char* const label = "XMLSerializer::GetTagAndTagIDFromXML(string)";
    // Empty text returns false with a debug line only, not an error.
    if (xml.empty()) {
        Log().debug(label, 10, "[%s]", "Received empty xml");
        return false;
    }
    if (initialize() != 0) {
        Log().logError(label, "[%s]", kInitFailed);
        return false;
    }
    MemBufInputSource source(reinterpret_cast<const XMLByte*>(xml.data()), xml.size(), "unknown", false,
                             XMLPlatformUtils::fgMemoryManager);
    const bool found = _GetTagAndTagIDFromXML(&source, tagName, tagId);
    // The failure line names only the root and length, since the text may carry passwords.
    if (!found)
        Log().logError(label, "Error retrieving tag for given xml : [%s]", TextSummary(xml).c_str());
    return found;
}

bool XMLSerializer::GetTagAndTagIDFromXML(std::wstring& xml, std::string& tagName, unsigned& tagId)
{
    const char* const label = "XMLSerializer::GetTagAndTagIDFromXML(wstring)";
    if (xml.empty()) {
        Log().debug(label, 10, "[%s]", "Received empty xml");
        return false;
    }
    if (initialize() != 0) {
        Log().logError(label, "[%s]", kInitFailed);
        return false;
    }
    std::unique_ptr<MemBufInputSource> source(WideSource(xml.c_str(), xml.size()));
    const bool found = _GetTagAndTagIDFromXML(source.get(), tagName, tagId);
    if (!found) {
        // A narrow copy is made only to find the root name for the log. Each non-ASCII character
        // becomes '?', so the length counts characters. Example: L"<Méssage/>" logs as "M?ssage,
        // 10 bytes".
        std::string narrow;
        for (wchar_t c : xml)
            narrow += c < 0x80 ? static_cast<char>(c) : '?';
        Log().logError(label, "Error retrieving tag for given xml : [%s]", TextSummary(narrow).c_str());
    }
    return found;
}

bool XMLSerializer::_GetTagAndTagIDFromXML(MemBufInputSource* source, std::string& tagName, unsigned& tagId)
{
    // Outputs are cleared first, so a false return leaves an empty name and tag 0.
    tagName.clear();
    tagId = 0;
    // With no target message, the handler makes the root's message itself. That message is deleted
    // at the end of this method, and only its name and ID are copied out.
    MySAX2Handler handler;
    bool found = false;
    try {
        SAX2XMLReaderImpl reader(XMLPlatformUtils::fgMemoryManager, nullptr);
        reader.setContentHandler(&handler);
        reader.setErrorHandler(&handler);
        SecurityManager security;
        NoExternalEntities resolver;
        Harden(reader, security, resolver);
        XMLPScanToken token;
        try {
            // A progressive parse: parseFirst reads the prolog and parseNext one more item. The
            // tag is taken as found only if the handler then holds a current message, so the rest
            // of the document is never read.
            if (!reader.parseFirst(*source, token)) {
                Log().logError(kProbe, "[%s]", "Unable to retrieve token for given xml");
            } else if (!reader.parseNext(token) || handler.currentMessage == nullptr) {
                Log().logError(kProbe, "[%s]", "Unable to retrieve tag for given xml");
            } else {
                tagName = handler.currentMessage->getTagName();
                tagId = handler.currentMessage->getTagID();
                found = true;
            }
            // parseReset ends the progressive parse the reader left open before the reader goes
            // away.
            reader.parseReset(token);
        } catch (const XMLException& e) {
            Log().logError(kProbe, "XMLException : [%s]", kwxmlNarrow(e.getMessage()).c_str());
        } catch (const SAXParseException& e) {
            Log().logError(kProbe, "SAXParseException: %s", kwxmlNarrow(e.getMessage()).c_str());
        } catch (...) {
            Log().logError(kProbe, "[%s]", "Unknown Exception!");
        }
    } catch (...) {
        Log().logError(kProbe, "[%s]", "Unknown Exception!");
    }
    // The probe owns whatever root the handler built. The handler's pointers are cleared after the
    // delete, so nothing in it still points at the freed message.
    delete handler.rootMessage();
    handler.currentMessage = nullptr;
    handler.objectStack.clear();
    return found;
}

// ---- Files.

int XMLSerializer::readXmlFromFile(NNMessageBase* message, CJyFile* file)
{
    const char* const label = "static int XMLSerializer::readXmlFromFile(NNMessageBase*, CJyFile*)";
    // Return codes: 3 for a null message or invalid file, 4 for an empty file, 2 when the size
    // cannot be read, 5 on a read error, 8 for no text or a failed parse, and 0 on success.
    if (message == nullptr) {
        Log().logError(label, "%s", "Received null message");
        return 3;
    }
    if (file == nullptr || !file->IsValid()) {
        Log().logError(label, "%s", "Invalid input file");
        return 3;
    }
    unsigned long long size = 0;
    const CJyError sizeError = fileAccess.size(*file, size);
    // A zero size is taken as empty only when the size call succeeded. A failed size call returns
    // 2.
    if (!sizeError.IsError() && size == 0) {
        Log().logError(label, "File : [%s] is empty.", file->GetName());
        return 4;
    }
    if (sizeError.IsError()) {
        Log().logError(label, "%s", sizeError.AsString().c_str());
        return 2;
    }
    // Each read asks for at most kReadChunk bytes. The extra zero byte in the buffer keeps strnlen
    // within bounds.
    unsigned long long chunk = size < kReadChunk ? size : kReadChunk;
    std::vector<char> buffer(static_cast<size_t>(chunk) + 1, '\0');
    std::string text;
    unsigned long long remaining = size;
    unsigned long long total = 0;
    for (;;) {
        unsigned n = 0;
        const CJyError readError = fileAccess.read(*file, buffer.data(), static_cast<unsigned>(chunk), &n);
        if (readError.IsError()) {
            Log().logError(label, "Failed to Read from JyFile, error:[%s]", readError.AsString().c_str());
            return 5;
        }
        // A reported count above the request is cut to the request.
        if (n > chunk)
            n = static_cast<unsigned>(chunk);
        // strnlen stops at the first NUL in the chunk. Bytes after an embedded NUL are counted in
        // total but left out of the text.
        text.append(buffer.data(), strnlen(buffer.data(), n));
        total += n;
        // The file gave more than its size promised, so reading stops with what is held.
        if (n > remaining)
            break;
        remaining -= n;
        // A full chunk with bytes still due reads again, with the next chunk cut to what remains.
        // Example, if kReadChunk were 4096 and the size 10000: reads of 4096, 4096 and 1808 leave
        // 0 remaining and stop.
        if (n == chunk) {
            chunk = chunk < remaining ? chunk : remaining;
            if (remaining > 0)
                continue;
            break;
        }
        // A short read that completes the size ends the loop. Otherwise end-of-file is asked: a
        // failed check, a reported end, or a read of zero bytes all stop with what was read so
        // far.
        if (remaining == 0)
            break;
        bool eof = false;
        const CJyError eofError = fileAccess.isEOF(*file, eof);
        if (eofError.IsError()) {
            Log().debug(label,
                        "Assuming EOF after reading [%llu] bytes out of an estimated [%llu]. Return string from EOF "
                        "check [%s].",
                        total, size, eofError.AsString().c_str());
            break;
        }
        if (eof) {
            Log().debug(label, 10, "Encountered EOF after reading [%llu] bytes out of an estimated [%llu].", total,
                        size);
            break;
        }
        if (n == 0) {
            Log().debug(label,
                        "Assuming EOF due to 0 bytes read. Successfully read [%llu] bytes out of an estimated [%llu].",
                        total, size);
            break;
        }
        chunk = chunk < remaining ? chunk : remaining;
    }
    // The read buffer is freed before parsing, so only the text is held during the parse.
    buffer.clear();
    buffer.shrink_to_fit();
    if (text.empty()) {
        Log().logError(label, "%s", "No data. Input is empty.");
        return 8;
    }
    // A fresh serializer with default flags and no context does the parse. keep is false, so the
    // message is reset first and holds only fields from the file.
    XMLSerializer reader;
    if (reader.unserialize(*message, text, false) != 0) {
        Log().logError(label, "%s", "Failed to Unserialize xml string.");
        return 8;
    }
    return 0;
}

// ---- The message object's parse entry points.

int NNMessageBase::unserialize(std::string& text)
{
    // Each call parses with a fresh default serializer, and the message is reset before parsing.
    XMLSerializer reader;
    return reader.unserialize(*this, text, false);
}

int NNMessageBase::unserialize(const std::string& text)
{
    XMLSerializer reader;
    return reader.unserialize(*this, text, false);
}

int NNMessageBase::unserialize(const char* text)
{
    // A null pointer throws logic_error instead of returning a code.
    if (text == nullptr)
        throw std::logic_error("NNMessageBase::unserialize: null text");
    return unserialize(std::string(text));
}

int NNMessageBase::readXmlFromFile(CJyFile* file)
{
    return XMLSerializer::readXmlFromFile(this, file);
}

int NNMessageBase::ConstructObject(unsigned long tag, const char* text, NNMessageBase*& out, bool parse,
                                   std::string& error)
{
    // Null means createObject made nothing for this tag, and the method returns 1 with the tag in
    // the error text.
    out = createObject(tag, false);
    if (out == nullptr) {
        error = "Unable to construct object with tagID : [" + std::to_string(tag) + "]";
        return 1;
    }
    if (!parse) {
        // The text is kept unread: no field of the message came from it.
        out->startReadRecord();
        // A null text stores nothing and still returns 0.
        if (text != nullptr)
            out->setSerializedXMLString(text, false);
        return 0;
    }
    // Every failure below deletes the new object, sets out to null and returns 1. The caller
    // receives an object only when it was parsed completely.
    int result = 5;
    if (text == nullptr) {
        error = "Received NULL string for unserialization";
    } else {
        XMLSerializer reader;
        result = reader.unserialize(*out, std::string(text), false);
        if (result == 0)
            return 0;
        // The text may carry passwords in plain text: the error names its root and length only.
        error = "Unserialization failed for given xml : [" + TextSummary(text) + "]";
    }
    delete out;
    out = nullptr;
    return 1;
}

int NNMessageBase::constructObject(unsigned long subsystem, unsigned long classId, const char* text,
                                   NNMessageBase*& out, bool parse, std::string& error)
{
    // The subsystem takes the bits from 24 up and classId the low bits, and the mask keeps 32 bits
    // where long is wider. Example: subsystem 3 and classId 0x10 give tag 0x03000010.
    const unsigned long tag = ((subsystem << 24) | classId) & 0xFFFFFFFFUL;
    return ConstructObject(tag, text, out, parse, error);
}

// ---- Log text.

std::string logXML(const std::string& xml, NNMessageBase* message)
{
    std::string result = xml;
    std::unique_ptr<NNMessageBase> built;
    // With no message, the text is parsed into a temporary that built owns and frees on return. An
    // empty text with no message comes back as it is.
    if (message == nullptr) {
        if (xml.empty())
            return result;
        XMLSerializer reader;
        built.reset(reader.unserialize(xml, false));
        if (built == nullptr)
            return "Error unserializing given object.";
        message = built.get();
    }
    // Passwords read "*******"; fields the schema marks secret read "<hidden>" as in every log copy.
    EncodingFlags flags;
    flags.maskPasswords = 1;
    XMLSerializer writer(nullptr, flags);
    // logForm makes secret fields read "<hidden>". It also stops write from tracing, which would
    // otherwise call XMLLogText and serialize the message again.
    writer.logForm = true;
    result.clear();
    // rootOnly writes the root element node, not the whole document.
    if (writer.serialize(*message, result, true) != 0) {
        result = xml.empty() ? "Error serializing NNMessageBase object and given empty input string"
                             : "Error reserializing given object/string";
    }
    return result;
}

// ---- Dates, times, trimming.

bool processKWTime(const char* text, int& seconds)
{
    if (text == nullptr) {
        Log().logError("bool processKWTime(const char*, int&)", "[%s]", "Received NULL string");
        return false;
    }
    const std::string trimmed = trim_string(text, kBlanks);
    // Exactly two colons are required after trimming. Each part goes through atoi, so a part that
    // is not a number reads as 0.
    size_t colons = 0;
    for (char c : trimmed)
        colons += c == ':';
    if (trimmed.empty() || colons != 2) {
        Log().logError("bool processKWTime(const char*, int&)", "Error in Time representation : [%s]", text);
        return false;
    }
    const size_t first = trimmed.find(':');
    const size_t second = trimmed.find(':', first + 1);
    const int hour = std::atoi(trimmed.substr(0, first).c_str());
    const int minute = std::atoi(trimmed.substr(first + 1, second - first - 1).c_str());
    const int second_ = std::atoi(trimmed.substr(second + 1).c_str());
    // Accepts 00:00:00 through 23:59:59, plus 24:00:00 for the end of a day. Example: " 07:30:15 "
    // gives 7*3600 + 30*60 + 15 = 27015, and "24:00:00" gives 86400.
    const bool endOfDay = hour == 24 && minute == 0 && second_ == 0;
    const bool inDay = hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second_ >= 0 && second_ <= 59;
    if (!endOfDay && !inDay) {
        Log().logError("bool processKWTime(const char*, int&)", "Error in 24 hour time representation : [%s]", text);
        return false;
    }
    seconds = hour * 3600 + minute * 60 + second_;
    return true;
}

bool processXDate(const char* text, int& seconds, Annotation::DateType type)
{
    if (text == nullptr)
        return false;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // DATE needs YYYY-MM-DD. DATE_TIME adds HH:MM:SS after one space. Any other type returns
    // false. The widths in the format cap the digits read for each field.
    if (type == Annotation::DATE) {
        if (std::sscanf(text, "%04d-%02d-%02d", &year, &month, &day) != 3)
            return false;
    } else if (type == Annotation::DATE_TIME) {
        if (std::sscanf(text, "%04d-%02d-%02d %02d:%02d:%02d", &year, &month, &day, &hour, &minute, &second) != 6)
            return false;
        // The unsigned casts also reject negative values: -1 becomes a very large number and fails
        // the check.
        if (static_cast<unsigned>(hour) > 24 || static_cast<unsigned>(minute) > 60 || static_cast<unsigned>(second) > 60)
            return false;
    } else {
        return false;
    }
    if (static_cast<unsigned>(month) > 12 || static_cast<unsigned>(day) > 31)
        return false;
    // The local-time seconds are cut to int.
    seconds = static_cast<int>(LocalTimeFromDate(year, month, day, hour, minute, second));
    return true;
}

std::string& trim_right_inplace(std::string& s, const std::string& set)
{
    // When every character is in the set, the whole string is erased. Example: "ab \t" with
    // kBlanks becomes "ab".
    const size_t last = s.find_last_not_of(set);
    s.erase(last == std::string::npos ? 0 : last + 1);
    return s;
}

std::string& trim_left_inplace(std::string& s, const std::string& set)
{
    // When every character is in the set, the whole string is erased.
    const size_t first = s.find_first_not_of(set);
    s.erase(0, first == std::string::npos ? s.size() : first);
    return s;
}

// Takes the string by value, so the trimmed copy is returned and the argument is left unchanged.
// Example: trim_string("  7:00:00\n", kBlanks) gives "7:00:00".
std::string trim_string(std::string s, const std::string& set)
{
    trim_right_inplace(s, set);
    return trim_left_inplace(s, set);
}
