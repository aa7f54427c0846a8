#pragma once
// Between the XML library's UTF-16 and the UTF-8 text of message fields: conversions through the
// library's shared UTF-8 transcoder, one value shown as either text form, the escaping of UTF-16
// units that XML 1.0 cannot carry, and the base64 helpers the encodings share.
#include <string>

#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XercesDefs.hpp>

#include "messages/NNMessageValues.h"
#include "messages/XMLChstring.h"

// One value to be shown as UTF-16 or UTF-8 text. A text given to a constructor is not copied: it
// must outlive the object.
class XMLEncXStr {
public:
    enum Kind : uint32_t { kUTF8 = 1, kInteger = 3, kDouble = 4, kBinary = 5, kUTF16 = 6 };

    explicit XMLEncXStr(const XMLCh* text);
    explicit XMLEncXStr(const char* text);
    explicit XMLEncXStr(const std::string& text);
    explicit XMLEncXStr(long long value);
    explicit XMLEncXStr(double value);
    explicit XMLEncXStr(const bstring& data);

    // UTF-8 to UTF-16; false (with an empty output) when the text is not valid UTF-8 or the XML
    // library has no transcoder.
    static bool convertUTF8ToUTF16(const std::string& in, XMLChstring& out);
    // UTF-16 to UTF-8, replacing out; empty without a transcoder. The library's exceptions for
    // units UTF-8 cannot represent pass to the caller.
    static void convertUTF16ToUTF8(const XMLChstring& in, std::string& out);
    // 8-bit text (each byte one character, code points 0-255, up to the first NUL) to UTF-16 by
    // way of UTF-8; the result of the UTF-8 conversion.
    static bool convertUnformattedToUTF16(const std::string& in, XMLChstring& out);

    // The UTF-16 text of the value: text converted (the outcome kept for conversionSucceeded()),
    // numbers formatted; binary data gives the empty text. Valid until the next call or the
    // object's end.
    const XMLCh* XMLChForm();
    // The UTF-8 text of the value; binary data as base64. Null for a kind without a text form.
    const char* StringForm();
    bool conversionSucceeded() const { return m_converted; }

private:
    uint32_t m_kind;
    const char* m_utf8Text = nullptr;
    bstring m_binary;
    long long m_integer = 0;
    double m_double = 0.0;
    const XMLCh* m_utf16Text = nullptr;
    std::string m_utf8Form;
    XMLChstring m_utf16Form;
    const XMLCh* m_lastResult = nullptr;
    bool m_converted = false;
};

// The XML library's shared UTF-8 transcoder, made on first use and never released; null when the
// library made none.
xercesc::XMLTranscoder* getTranscoderObject();

// Escapes the UTF-16 units that XML 1.0 cannot carry, for one value at a time. Allowed are 0x09,
// 0x0A, 0x0D, 0x20-0xD7FF and 0xE000-0xFFFD (surrogates are judged unit by unit). An escaped text
// starts with an extra '|' and writes each invalid unit u as "|#" u in upper-case hexadecimal
// "!". The pointers the two calls return belong to the handler and stay valid until its next call
// or its end.
class XmlInvalidCharHandler {
public:
    XmlInvalidCharHandler() = default;
    ~XmlInvalidCharHandler();

    // The escaped form of text, or text unchanged when it needs none; null for a null or empty
    // text. A text that holds an invalid unit or begins with '|' is escaped, and then every '|'
    // that starts "|#" (and a leading '|') is written as "|#7C!", so that reading it back gives
    // exactly the text.
    XMLCh* encodeInvalidChars(const XMLCh* text);
    // The restored form of text: a text that begins with '|' has its valid escapes replaced (and
    // loses that '|' when one was); any other text is taken unchanged. Null for a null or empty
    // text or result. A run that is not a valid escape is kept as it stands.
    XMLCh* decodeInvalidChars(const XMLCh* text);

    // A byte below 0x20 other than tab, line feed and carriage return.
    static bool hasXmlInvalidChar(const std::string& text);
    // A byte of 0x7F or below 0x20.
    static bool hasControlChar(const std::string& text);
    // A unit XML 1.0 cannot carry.
    static bool hasXmlInvalidChar(const XMLChstring& text);
    // A unit of 0x7F or below 0x20.
    static bool hasControlChar(const XMLChstring& text);
    // For each index i of source from start to end inclusive, stores source[i] at destination
    // position positions[i - start] (positions outside the destination are skipped); nothing
    // when a string is null or start exceeds end.
    static void copyXMLChBuffer(XMLChstring* destination, const unsigned long* positions, const XMLChstring* source,
                                unsigned long start, unsigned long end);

    // Whether XML text may hold the unit.
    static bool isAllowed(XMLCh unit);
    // The digits of value, bits per digit, most significant first, at least one; letters upper
    // case.
    static XMLChstring convertToHexString(unsigned int value, unsigned int bits);
    // The value of one hexadecimal digit into output with result 0; any other unit is stored in
    // output unchanged and the result is 1.
    static int getIntVal(XMLCh unit, XMLCh& output);

private:
    // Index of the next "|#" at or after from, or -1.
    static int findBeginPat(const XMLChstring& text, int from);
    // Index of the next '!' at or after from, or -1.
    static int findEndpat(const XMLChstring& text, int from);
    // The units [from, to) as one hexadecimal number; false when one is no digit.
    static bool parseForInteger(const XMLChstring& text, int from, int to, XMLCh& value);
    // The restored text of an input that begins with '|'.
    static XMLChstring ParseAndReplaceUtil(const XMLChstring& text);
    XMLCh* keep(const XMLChstring& result);

    XMLCh* m_result = nullptr;
    XMLChstring m_buffer;
};

// Starts the XML library once per process; false (logged) when it cannot start. A failed start is
// tried again by the next call.
bool initialize();

// The XML library's base64 text of in appended to out: 76-character lines, each ended by a line
// feed, the last one too. An empty input appends nothing. False (logged) when the library cannot
// start or encode.
bool base64Encode(const std::string& in, std::string& out);
// The bytes of a base64 text (white space skipped) appended to out; false (logged) when the text
// is not base64.
bool base64Decode(const std::string& in, std::string& out);
// The same for UTF-16 text; null or empty appends nothing and succeeds.
bool base64DecodeXmlCh(const XMLCh* in, std::string& out);

// Plain base64 over the standard alphabet with '=' padding and no line breaks.
std::string base64_encode(const std::string& in);
// Its inverse, white space skipped; the empty text for a text that is not such base64 (a character
// outside the alphabet, padding inside the text or a lone last character).
std::string base64_decode(const std::string& in);
