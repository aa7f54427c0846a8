/*
 * Converts text between the XML library's UTF-16 and UTF-8, escapes UTF-16 units that XML cannot
 * carry, and encodes and decodes base64. Every call that uses the library passes through
 * initialize() first, which starts the library once under a lock. The UTF-8 conversions then share
 * the one transcoder that getTranscoderObject() makes on its first call. XMLEncXStr holds one
 * value of a fixed kind and builds each text form on request into a member, so a returned pointer
 * lasts until the next call. XmlInvalidCharHandler writes escapes as a leading '|' plus "|#hex!"
 * runs, reads them back by the same markers, and keeps its last result in one buffer.
 */
#include "messages/XMLEncodeDecodeUtils.h"

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <mutex>

#include <xercesc/util/Base64.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>

#include "messages/XMLDebug.h"

using namespace xercesc;

namespace {

// The empty UTF-16 text, a lone terminator, which XMLChForm returns in place of null.
const XMLCh kEmptyText[] = {0};
constexpr XMLCh kBar = u'|';
constexpr XMLCh kHash = u'#';
constexpr XMLCh kBang = u'!';

// A buffer the XML library allocated, given back to the memory manager that made it.
struct LibraryFree {
    void operator()(void* block) const { XMLPlatformUtils::fgMemoryManager->deallocate(block); }
};
using LibraryBytes = std::unique_ptr<XMLByte, LibraryFree>;

}  // namespace

// ---- The XML library.

bool initialize()
{
    // Function-local statics behind a lock, so concurrent first calls start the library only once.
    // started turns true only after Initialize returns, so a throw leaves it false and the next
    // call tries again.
    static std::mutex lock;
    static bool started = false;
    std::lock_guard<std::mutex> guard(lock);
    if (started)
        return true;
    try {
        XMLPlatformUtils::Initialize("en_US");
        started = true;
    } catch (const XMLException& e) {
        // The library's message is transcoded into a heap buffer for the log and released
        // afterwards; a null transcode logs an empty text.
        char* message = XMLString::transcode(e.getMessage());
        XMLDebug::getInstance().logError("initialize", "Error initializing Xerces library. Error : [%s]",
                                         message != nullptr ? message : "");
        XMLString::release(&message);
    }
    return started;
}

XMLTranscoder* getTranscoderObject()
{
    // Built once, on the first call, even when several threads call at once. A null made then,
    // because the library did not start or has no transcoding service, stays null for the rest of
    // the process even if a later initialize() succeeds.
    static XMLTranscoder* const transcoder = []() -> XMLTranscoder* {
        if (!initialize() || XMLPlatformUtils::fgTransService == nullptr)
            return nullptr;
        XMLTransService::Codes code = XMLTransService::Ok;
        return XMLPlatformUtils::fgTransService->makeNewTranscoderFor("UTF-8", code, 16384);
    }();
    return transcoder;
}

// ---- Conversions.

bool XMLEncXStr::convertUTF8ToUTF16(const std::string& in, XMLChstring& out)
{
    const XMLSize_t bytes = in.size();
    // Each UTF-8 byte yields at most one UTF-16 unit (a 4-byte sequence yields 2 units), so bytes
    // units hold any result and one more holds the terminator. sizes is the per-unit byte count
    // the transcoder fills in, unused afterwards.
    std::unique_ptr<XMLCh[]> units(new XMLCh[bytes + 1]);
    std::unique_ptr<unsigned char[]> sizes(new unsigned char[bytes + 1]);
    XMLTranscoder* transcoder = getTranscoderObject();
    if (transcoder == nullptr) {
        out.clear();
        return false;
    }
    XMLSize_t eaten = 0;
    XMLSize_t produced = 0;
    bool whole = true;
    try {
        produced = transcoder->transcodeFrom(reinterpret_cast<const XMLByte*>(in.data()), bytes, units.get(),
                                             bytes + 1, eaten, sizes.get());
        // The transcoder stops silently before a sequence cut short at the end of the text;
        // that text is not valid UTF-8 either, and its tail must not be dropped unnoticed.
        whole = eaten == bytes;
    } catch (...) {
        whole = false;
    }
    if (!whole) {
        XMLDebug::getInstance().logError("convertUTF8ToUTF16", "%s",
                                         "Exception translating string from UTF-8 to UTF-16. Likely invalid UTF-8 formatted string.");
        out.clear();
        return false;
    }
    // produced never exceeds bytes, so the terminator fits; e.g. the 2 bytes of "é" give produced
    // 1 and a one-unit out.
    units[produced] = 0;
    out = units.get();
    return true;
}

void XMLEncXStr::convertUTF16ToUTF8(const XMLChstring& in, std::string& out)
{
    XMLTranscoder* transcoder = getTranscoderObject();
    if (transcoder == nullptr) {
        out.clear();
        return;
    }
    // One UTF-16 unit needs at most 3 UTF-8 bytes and a surrogate pair needs 4 for its 2 units, so
    // 4 bytes per unit always suffice. The last byte is held back from the transcoder for the
    // terminator.
    const XMLSize_t capacity = 4 * static_cast<XMLSize_t>(in.length()) + 1;
    std::unique_ptr<XMLByte[]> bytes(new XMLByte[capacity]);
    XMLSize_t eaten = 0;
    XMLSize_t produced = 0;
    // An empty input skips the transcoder and gives the empty string.
    if (in.length() > 0)
        produced = transcoder->transcodeTo(in.c_str(), in.length(), bytes.get(), capacity - 1, eaten,
                                           XMLTranscoder::UnRep_Throw);
    bytes[produced] = 0;
    out.assign(reinterpret_cast<const char*>(bytes.get()));
}

bool XMLEncXStr::convertUnformattedToUTF16(const std::string& in, XMLChstring& out)
{
    std::string utf8;
    for (const char c : in) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b == 0)
            break;
        if (b < 0x80) {
            utf8 += static_cast<char>(b);
        } else {
            // Bytes 0x80-0xFF become two-byte UTF-8: 0xE9 gives 0xC0|3 = 0xC3, then 0x80|0x29 =
            // 0xA9.
            utf8 += static_cast<char>(0xC0 | (b >> 6));
            utf8 += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    XMLDebug::getInstance().debug("convertUnformattedToUTF16", 0,
                                  "Translated ASCII-8 to UTF-8. Input length [%zu]. Output length [%zu].", in.size(),
                                  utf8.size());
    return convertUTF8ToUTF16(utf8, out);
}

// ---- One value in either text form.

XMLEncXStr::XMLEncXStr(const XMLCh* text) : m_kind(kUTF16), m_utf16Text(text) {}
XMLEncXStr::XMLEncXStr(const char* text) : m_kind(kUTF8), m_utf8Text(text) {}
XMLEncXStr::XMLEncXStr(const std::string& text) : m_kind(kUTF8), m_utf8Text(text.c_str()) {}
XMLEncXStr::XMLEncXStr(long long value) : m_kind(kInteger), m_integer(value) {}
XMLEncXStr::XMLEncXStr(double value) : m_kind(kDouble), m_double(value) {}
XMLEncXStr::XMLEncXStr(const bstring& data) : m_kind(kBinary), m_binary(data) {}

const XMLCh* XMLEncXStr::XMLChForm()
{
    // 512 holds any "%lld" and any fixed "%lf": the largest double prints 309 integer digits, a
    // point and 6 decimals, 317 characters with a sign.
    char number[512];
    const XMLCh* result = nullptr;
    switch (m_kind) {
    case kUTF8:
        // A null UTF-8 text converts as the empty text. A failed conversion leaves m_utf16Form
        // empty and m_converted false; only this case sets m_converted.
        m_converted = convertUTF8ToUTF16(m_utf8Text != nullptr ? m_utf8Text : "", m_utf16Form);
        result = m_utf16Form.c_str();
        break;
    case kInteger:
        std::snprintf(number, sizeof number, "%lld", m_integer);
        m_utf16Form = number;
        result = m_utf16Form.c_str();
        break;
    case kDouble:
        std::snprintf(number, sizeof number, "%lf", m_double);
        m_utf16Form = number;
        result = m_utf16Form.c_str();
        break;
    case kUTF16:
        result = m_utf16Text;
        break;
    // kBinary and unknown kinds have no UTF-16 form and end as the empty text.
    default:
        break;
    }
    // Never null. For kUTF16 this is the caller's own text; for the other kinds it is a member
    // that the next call replaces.
    m_lastResult = result != nullptr ? result : kEmptyText;
    return m_lastResult;
}

const char* XMLEncXStr::StringForm()
{
    char number[512];
    switch (m_kind) {
    case kUTF8:
        // The caller's pointer as given, so it is null when the object was built from a null text.
        return m_utf8Text;
    case kInteger:
        std::snprintf(number, sizeof number, "%lld", m_integer);
        m_utf8Form = number;
        break;
    case kDouble:
        std::snprintf(number, sizeof number, "%f", m_double);
        m_utf8Form = number;
        break;
    case kBinary:
        // Replaced, not appended to: a second call gives the same text as the first.
        m_utf8Form.clear();
        base64Encode(m_binary.m_str, m_utf8Form);
        break;
    case kUTF16:
        convertUTF16ToUTF8(XMLChstring(m_utf16Text), m_utf8Form);
        break;
    default:
        return nullptr;
    }
    return m_utf8Form.c_str();
}

// ---- Escaping units XML cannot carry.

XmlInvalidCharHandler::~XmlInvalidCharHandler()
{
    m_result = nullptr;
}

bool XmlInvalidCharHandler::isAllowed(XMLCh unit)
{
    // NUL, the other C0 controls except tab, line feed and carriage return, and 0xFFFE and 0xFFFF
    // fall outside every range.
    return unit == 0x09 || unit == 0x0A || unit == 0x0D || (unit >= 0x20 && unit <= 0xD7FF) ||
           (unit >= 0xE000 && unit <= 0xFFFD);
}

XMLChstring XmlInvalidCharHandler::convertToHexString(unsigned int value, unsigned int bits)
{
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    // bits is the width of one digit. With 4, mask is 0xF, and 0x1F gives the digits F then 1,
    // reversed to "1F".
    const unsigned int mask = (1u << bits) - 1;
    char reversed[40];
    int count = 0;
    do {
        char digit = kDigits[value & mask];
        if (digit >= 'a' && digit <= 'z')
            digit = static_cast<char>(digit - 'a' + 'A');
        reversed[count++] = digit;
        value >>= bits;
    } while (value != 0 && count < static_cast<int>(sizeof reversed) - 1);
    char digits[40];
    for (int i = 0; i < count; ++i)
        digits[i] = reversed[count - 1 - i];
    digits[count] = '\0';
    return XMLChstring(digits);
}

int XmlInvalidCharHandler::getIntVal(XMLCh unit, XMLCh& output)
{
    if (unit >= u'0' && unit <= u'9')
        output = static_cast<XMLCh>(unit - u'0');
    else if (unit >= u'a' && unit <= u'f')
        output = static_cast<XMLCh>(unit - u'a' + 10);
    else if (unit >= u'A' && unit <= u'F')
        output = static_cast<XMLCh>(unit - u'A' + 10);
    else {
        // The unit itself, unconverted, with result 1; parseForInteger stops at the first such
        // result.
        output = unit;
        return 1;
    }
    return 0;
}

XMLCh* XmlInvalidCharHandler::keep(const XMLChstring& result)
{
    m_buffer = result;
    // The result is copied into the handler's buffer, so the returned pointer outlives the
    // caller's string; the empty text is reported as null.
    m_result = m_buffer.length() > 0 ? const_cast<XMLCh*>(m_buffer.c_str()) : nullptr;
    return m_result;
}

XMLCh* XmlInvalidCharHandler::encodeInvalidChars(const XMLCh* text)
{
    const XMLChstring input(text);
    const int length = input.length();
    bool invalid = false;
    // Stops at the first unit that needs escaping, since one is enough to choose the escaped form.
    for (int i = 0; i < length && !invalid; ++i)
        invalid = !isAllowed(input.getAt(i));
    // A text that begins with '|' would lose that '|' or have a run such as "|#41!" replaced when
    // read back, though nobody escaped it; escaping it too gives every reader the text unchanged.
    if (!invalid && input.getAt(0) != kBar)
        return keep(input);

    static const XMLChstring kEscapedBar("|#7C!");
    XMLChstring out("|");
    for (int i = 0; i < length; ++i) {
        const XMLCh unit = input.getAt(i);
        if (!isAllowed(unit)) {
            out += "|#";
            // Each disallowed unit becomes its hex value: 0x01 gives "|#1!" and 0xFFFE gives
            // "|#FFFE!".
            out += convertToHexString(unit, 4);
            out += "!";
        } else if (unit == kBar && (i == 0 || input.getAt(i + 1) == kHash)) {
            out += kEscapedBar;
        } else {
            const XMLCh single[2] = {unit, 0};
            out += single;
        }
    }
    return keep(out);
}

int XmlInvalidCharHandler::findBeginPat(const XMLChstring& text, int from)
{
    // The test i + 1 < length keeps the '#' check inside the text.
    for (int i = from; i + 1 < text.length(); ++i) {
        if (text.getAt(i) == kBar && text.getAt(i + 1) == kHash)
            return i;
    }
    return -1;
}

int XmlInvalidCharHandler::findEndpat(const XMLChstring& text, int from)
{
    for (int i = from; i < text.length(); ++i) {
        if (text.getAt(i) == kBang)
            return i;
    }
    return -1;
}

bool XmlInvalidCharHandler::parseForInteger(const XMLChstring& text, int from, int to, XMLCh& value)
{
    value = 0;
    for (int i = from; i < to; ++i) {
        XMLCh digit = 0;
        if (getIntVal(text.getAt(i), digit) != 0)
            return false;
        // The caller passes at most 4 digits, so the value fits the 16-bit unit without wrapping.
        value = static_cast<XMLCh>(value * 16 + digit);
    }
    return true;
}

XMLChstring XmlInvalidCharHandler::ParseAndReplaceUtil(const XMLChstring& text)
{
    const int length = text.length();
    XMLChstring out("");
    bool replaced = false;
    // Starts at 1 to skip the leading '|' that the encoder added.
    int pos = 1;
    while (pos < length) {
        const int bar = findBeginPat(text, pos);
        if (bar < 0) {
            out += text.substr(pos, length - pos);
            break;
        }
        out += text.substr(pos, bar - pos);
        const int hash = bar + 1;
        // A "|#" that ends the text, or one with no '!' after it, is copied through together with
        // the rest of the text.
        if (hash == length - 1) {
            out += text.substr(bar, length - bar);
            break;
        }
        const int bang = findEndpat(text, hash + 1);
        if (bang < 0) {
            out += text.substr(bar, length - bar);
            break;
        }
        const int digits = bang - hash - 1;
        XMLCh value = 0;
        // One to four hex digits make an escape. In "|ab|#1!", bar is 3, hash 4, bang 6, digits 1
        // and value 1, giving "ab" then the unit 0x01. A run such as "|#zz!" or "|#12345!" is
        // copied as it stands, through its '!'.
        if (digits >= 1 && digits <= 4 && parseForInteger(text, hash + 1, bang, value)) {
            const XMLCh single[2] = {value, 0};
            XMLChstring unit(single);
            if (value == 0) {
                // A NUL unit is a unit too; the terminator-counting constructor would drop it.
                unit = XMLChstring(u" ");
                unit.setAt(0, 0);
            }
            out += unit;
            replaced = true;
        } else {
            out += text.substr(bar, bang - bar + 1);
        }
        // The next search starts after the '!', so a unit just restored is never read as part of
        // another marker.
        pos = bang + 1;
    }
    // When no escape was replaced, the stripped '|' is put back, so a text such as "|plain"
    // decodes to itself.
    return replaced ? out : XMLChstring("|") + out;
}

XMLCh* XmlInvalidCharHandler::decodeInvalidChars(const XMLCh* text)
{
    if (text == nullptr)
        return keep(XMLChstring());
    const XMLChstring input(text);
    // A text that does not start with '|' was never escaped and is taken as it is; an empty text
    // gives null through keep.
    if (input.length() == 0 || input.getAt(0) != kBar)
        return keep(input);
    return keep(ParseAndReplaceUtil(input));
}

bool XmlInvalidCharHandler::hasXmlInvalidChar(const std::string& text)
{
    for (const char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        // Only bytes below 0x20 are judged, so 0x7F and every byte of 0x80 and up pass.
        if (b < 0x20 && b != 0x09 && b != 0x0A && b != 0x0D)
            return true;
    }
    return false;
}

bool XmlInvalidCharHandler::hasControlChar(const std::string& text)
{
    for (const char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F)
            return true;
    }
    return false;
}

bool XmlInvalidCharHandler::hasXmlInvalidChar(const XMLChstring& text)
{
    for (int i = 0; i < text.length(); ++i) {
        if (!isAllowed(text.getAt(i)))
            return true;
    }
    return false;
}

bool XmlInvalidCharHandler::hasControlChar(const XMLChstring& text)
{
    for (int i = 0; i < text.length(); ++i) {
        const XMLCh unit = text.getAt(i);
        if (unit < 0x20 || unit == 0x7F)
            return true;
    }
    return false;
}

void XmlInvalidCharHandler::copyXMLChBuffer(XMLChstring* destination, const unsigned long* positions,
                                            const XMLChstring* source, unsigned long start, unsigned long end)
{
    if (destination == nullptr || source == nullptr || positions == nullptr || start > end)
        return;
    // Breaking at i == end, instead of testing i <= end, ends the loop even when end is the
    // largest unsigned long, where ++i would wrap to 0.
    for (unsigned long i = start;; ++i) {
        destination->setAt(static_cast<int>(positions[i - start]), source->getAt(static_cast<int>(i)));
        if (i == end)
            break;
    }
}

// ---- Base64.

namespace {

// Appends the length bytes of a buffer the XML library made, and gives it back; a null buffer is
// the library's failure, logged under function.
bool AppendLibraryBytes(XMLByte* made, XMLSize_t length, const char* function, const char* failure, std::string& out)
{
    // Takes ownership at once, so the library's buffer is freed on every return path.
    LibraryBytes bytes(made);
    if (!bytes) {
        XMLDebug::getInstance().debug(function, "%s", failure);
        return false;
    }
    out.append(reinterpret_cast<const char*>(bytes.get()), length);
    return true;
}

}  // namespace

bool base64Encode(const std::string& in, std::string& out)
{
    if (!initialize())
        return false;
    // An empty input succeeds without calling the library and leaves out unchanged.
    if (in.empty())
        return true;
    XMLSize_t length = 0;
    XMLByte* encoded = Base64::encode(reinterpret_cast<const XMLByte*>(in.data()), in.size(), &length,
                                      XMLPlatformUtils::fgMemoryManager);
    return AppendLibraryBytes(encoded, length, "base64Encode", "Base64::encode failed", out);
}

bool base64Decode(const std::string& in, std::string& out)
{
    if (!initialize())
        return false;
    if (in.empty())
        return true;
    XMLSize_t length = 0;
    // Base64::decode reads up to a terminator, so c_str() is passed and an embedded NUL ends the
    // input there.
    XMLByte* decoded = Base64::decode(reinterpret_cast<const XMLByte*>(in.c_str()), &length,
                                      XMLPlatformUtils::fgMemoryManager);
    return AppendLibraryBytes(decoded, length, "base64Decode", "Base64::decode failed", out);
}

bool base64DecodeXmlCh(const XMLCh* in, std::string& out)
{
    if (!initialize())
        return false;
    if (in == nullptr || *in == 0)
        return true;
    XMLSize_t length = 0;
    XMLByte* decoded = Base64::decodeToXMLByte(in, &length, XMLPlatformUtils::fgMemoryManager);
    return AppendLibraryBytes(decoded, length, "base64DecodeXmlCh", "Base64::decode failed", out);
}

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int AlphabetIndex(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

std::string base64_encode(const std::string& in)
{
    std::string out;
    // Exact size: 4 characters for each started group of 3 bytes, so 5 bytes reserve (7 / 3) * 4 =
    // 8.
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const uint32_t group = (static_cast<unsigned char>(in[i]) << 16) |
                               (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
        out += kAlphabet[(group >> 18) & 0x3F];
        out += kAlphabet[(group >> 12) & 0x3F];
        out += kAlphabet[(group >> 6) & 0x3F];
        out += kAlphabet[group & 0x3F];
    }
    const size_t rest = in.size() - i;
    // A tail of 1 byte gives 2 characters and "=="; a tail of 2 bytes gives 3 characters and "=".
    // "M" (0x4D) gives group 0x4D0000, indices 19 and 16, and so "TQ==".
    if (rest > 0) {
        uint32_t group = static_cast<unsigned char>(in[i]) << 16;
        if (rest == 2)
            group |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += kAlphabet[(group >> 18) & 0x3F];
        out += kAlphabet[(group >> 12) & 0x3F];
        out += rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

std::string base64_decode(const std::string& in)
{
    std::string out;
    uint32_t group = 0;
    int count = 0;
    int padding = 0;
    for (const char c : in) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        // Padding is only counted here; any alphabet character after a '=' makes the whole input
        // invalid.
        if (c == '=') {
            ++padding;
            continue;
        }
        const int value = AlphabetIndex(c);
        if (value < 0 || padding > 0)
            return std::string();
        group = (group << 6) | static_cast<uint32_t>(value);
        if (++count == 4) {
            out += static_cast<char>((group >> 16) & 0xFF);
            out += static_cast<char>((group >> 8) & 0xFF);
            out += static_cast<char>(group & 0xFF);
            group = 0;
            count = 0;
        }
    }
    // A single leftover character carries 6 bits, not a byte. Padding, when present, must fill the
    // last group to 4, so "TQ=" fails while an unpadded "TQ" passes. An empty input also returns
    // the empty text, the same as a failure.
    if (count == 1 || padding > 2 || (padding > 0 && count + padding != 4))
        return std::string();
    // 2 leftover characters hold 12 bits whose top 8 form one byte (group >> 4), so "TQ==" leaves
    // group 0x4D0 and gives 'M'. 3 characters hold 18 bits, two bytes at >> 10 and >> 2.
    if (count == 2) {
        out += static_cast<char>((group >> 4) & 0xFF);
    } else if (count == 3) {
        out += static_cast<char>((group >> 10) & 0xFF);
        out += static_cast<char>((group >> 2) & 0xFF);
    }
    return out;
}
