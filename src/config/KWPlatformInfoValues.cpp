// Typed setting values and multi-strings of the configuration accessor.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config/KWPlatformInfo.h"
#include "config/KwConfigText.h"
#include "foundation/FXString.h"

// Allocated once and never freed, so the returned reference stays valid for the whole run.
const std::vector<std::string>& KWPlatformInfo::defaultDelimiters()
{
    static const std::vector<std::string>* delimiters = new std::vector<std::string>{",", ";", " ", ":", "|"};
    return *delimiters;
}

namespace {

// The bytes a string takes in a multi-string: up to its first NUL, and that NUL.
size_t StoredLength(const std::string& text)
{
    // A string with an embedded NUL is stored only up to it, so "a\0b" takes 2 bytes.
    return strlen(text.c_str()) + 1;
}

}  // namespace

// A null section maps to "~". "~Updates/SDM" passes through unchanged, and "Base" becomes "~Base".
std::string KWPlatformInfo::sectionNameToKey(const char* section)
{
    if (section == nullptr)
        return "~";
    if (section[0] == '~')
        return section;
    return std::string("~") + section;
}

// On entry *len is the buffer's room. On success it becomes the text's length plus its NUL.
bool KWPlatformInfo::getString(const char* section, const char* name, char* buf, int* len)
{
    if (len == nullptr)
        return invalidArguments(__PRETTY_FUNCTION__);
    if (!getRegStringImpl(sectionNameToKey(section).c_str(), name, buf, *len))
        return false;
    *len = static_cast<int>(strlen(buf)) + 1;
    return true;
}

bool KWPlatformInfo::getString(const char* section, const char* name, char* buf, int len)
{
    return getRegStringImpl(sectionNameToKey(section).c_str(), name, buf, len);
}

bool KWPlatformInfo::getString(const char* section, const char* name, std::string* out)
{
    return getRegStringImpl(sectionNameToKey(section).c_str(), name, out);
}

bool KWPlatformInfo::getStringTrim(const char* section, const char* name, std::string* out)
{
    if (!getRegStringImpl(sectionNameToKey(section).c_str(), name, out))
        return false;
    FXString::Trim(*out, " \t");
    return true;
}

// The length is ignored; the text is stored up to its first NUL.
bool KWPlatformInfo::setString(const char* section, const char* name, const char* value, int)
{
    return setRegString(sectionNameToKey(section).c_str(), name, value);
}

bool KWPlatformInfo::getNumber(const char* section, const char* name, unsigned long* out)
{
    if (out == nullptr)
        return invalidArguments(__PRETTY_FUNCTION__);
    int value = 0;
    if (!getRegInt(sectionNameToKey(section).c_str(), name, &value))
        return false;
    // A 32-bit number at every width: -1 reads back as 4,294,967,295.
    *out = static_cast<uint32_t>(value);
    return true;
}

bool KWPlatformInfo::setNumber(const char* section, const char* name, unsigned long value)
{
    // Only the low 32 bits are kept, so 4,294,967,296 is stored as 0.
    return setRegInt(sectionNameToKey(section).c_str(), name, static_cast<int32_t>(static_cast<uint32_t>(value)));
}

bool KWPlatformInfo::getBoolean(const char* section, const char* name, bool* out)
{
    if (out == nullptr)
        return invalidArguments(__PRETTY_FUNCTION__);
    unsigned long value = 0;
    if (!getNumber(section, name, &value))
        return false;
    *out = value != 0;
    return true;
}

bool KWPlatformInfo::setBoolean(const char* section, const char* name, bool value)
{
    return setNumber(section, name, value ? 1 : 0);
}

// Values are written unsigned ("%llu"), so a text without a sign is read unsigned: every value
// written comes back. A signed text keeps the signed reading.
bool KWPlatformInfo::getLongLong(const char* section, const char* name, unsigned long long* out)
{
    if (out == nullptr)
        return invalidArguments(__PRETTY_FUNCTION__);
    std::string text;
    if (!getRegStringImpl(sectionNameToKey(section).c_str(), name, &text))
        return false;
    const char* p = text.c_str();
    while (isspace(static_cast<unsigned char>(*p)))
        ++p;
    // Leading whitespace is skipped. "-1" takes the signed branch and returns
    // 18,446,744,073,709,551,615. Text that cannot be parsed still returns true, with 0.
    if (isdigit(static_cast<unsigned char>(*p))) {
        *out = strtoull(p, nullptr, 10);
    } else {
        *out = static_cast<unsigned long long>(strtoll(p, nullptr, 10));
    }
    return true;
}

bool KWPlatformInfo::setLongLong(const char* section, const char* name, unsigned long long value)
{
    return setRegString(sectionNameToKey(section).c_str(), name, FXString::Format("%llu", value).c_str());
}

bool KWPlatformInfo::getDirectory(const char* section, const char* name, char* buf, int* len)
{
    if (len == nullptr)
        return invalidArguments(__PRETTY_FUNCTION__);
    return getRegStringImpl(sectionNameToKey(section).c_str(), name, buf, *len);
}

bool KWPlatformInfo::getDirectory(const char* section, const char* name, std::string* out)
{
    // The value must fit in 1025 bytes, including its NUL.
    char buffer[1025] = {0};
    int len = sizeof(buffer);
    if (!getDirectory(section, name, buffer, &len))
        return false;
    // out may be null, in which case the call only tests whether the value exists.
    if (out != nullptr)
        *out = buffer;
    return true;
}

bool KWPlatformInfo::setDirectory(const char* section, const char* name, const char* value, int len)
{
    // Unlike setString, this passes len on and stores the value as a directory type.
    return setRegValue(sectionNameToKey(section).c_str(), name, REG_TYPE_DIRECTORY, value, len);
}

bool KWPlatformInfo::getMultiString(const char* section, const char* name, char* buf, int* len)
{
    static const char* const function = "KWPlatformInfo::getMultiString";
    std::string key = sectionNameToKey(section);
    std::string path;
    if (buf == nullptr || len == nullptr)
        return invalidArguments(function);
    if (!expandForValue(key.c_str(), name, function, path))
        return false;
    std::string text;
    if (!readStoredText(path, name, function, text))
        return false;
    std::string run;
    if (!KwDecodeMultiString(text, run)) {
        lastError = -1;
        logError(function, std::string("Field ") + name + " in key " + key + " is not a REG_MULTI_SZ string.");
        return false;
    }
    // The buffer needs room for the run plus a final NUL. On success *len excludes that NUL,
    // unlike getString. A 10-byte run needs a len of at least 11 and sets *len to 10.
    if (static_cast<long long>(run.size()) + 1 > static_cast<long long>(*len)) {
        logError(function, std::string("Value of field ") + name + " under key " + path + " is too long.");
        lastError = -4;
        return false;
    }
    memcpy(buf, run.data(), run.size());
    buf[run.size()] = '\0';
    *len = static_cast<int>(run.size());
    return true;
}

bool KWPlatformInfo::setMultiString(const char* section, const char* name, const char* value, int len)
{
    return setRegValue(sectionNameToKey(section).c_str(), name, REG_TYPE_MULTI_STRING, value, len);
}

bool KWPlatformInfo::getStringList(const char* section, const char* name, std::vector<std::string>& out,
                                   const std::vector<std::string>* delimiters)
{
    const std::vector<std::string>& separators = delimiters != nullptr ? *delimiters : defaultDelimiters();
    std::string text;
    if (!getRegStringImpl(sectionNameToKey(section).c_str(), name, &text))
        return false;
    // Every piece is split by each separator in turn. With the defaults, "a,b;c d" gives "a", "b",
    // "c" and "d".
    std::vector<std::string> pieces(1, text);
    for (const std::string& separator : separators) {
        std::vector<std::string> next;
        for (const std::string& piece : pieces) {
            std::vector<std::string> parts;
            FXString::SplitArguments(piece, separator, parts, 0);
            next.insert(next.end(), parts.begin(), parts.end());
        }
        pieces.swap(next);
    }
    out = pieces;
    return true;
}

bool KWPlatformInfo::getSubKeys(const char* section, std::list<std::string>* out)
{
    return getRegSubKeysImpl(sectionNameToKey(section).c_str(), out);
}

bool KWPlatformInfo::deleteField(const char* section, const char* name)
{
    return delRegField(sectionNameToKey(section).c_str(), name);
}

bool KWPlatformInfo::deleteSection(const char* section)
{
    return delRegKey(sectionNameToKey(section).c_str());
}

// No "~" is added. "Machines" and "pc1" give "Machines/pc1", and a null section gives "/pc1".
std::string KWPlatformInfo::getSectionName(const char* section, const char* subsection)
{
    std::string name = section != nullptr ? section : "";
    if (subsection != nullptr)
        name += std::string("/") + subsection;
    return name;
}

// needed counts each string with its NUL, plus one final NUL, so {"a", "bc"} needs 2 + 3 + 1 = 6.
// The set's order is sorted and free of duplicates.
bool KWPlatformInfo::FromSetToMultiSZString(const std::set<std::string>& in, char* out, int& len)
{
    lastError = 0;
    if (out == nullptr)
        return invalidArguments(__PRETTY_FUNCTION__);
    long long needed = 1;
    for (const std::string& text : in)
        needed += static_cast<long long>(StoredLength(text));
    if (needed > len) {
        lastError = -4;
        logError(__PRETTY_FUNCTION__, FXString::Format("The strings of the set need %lld bytes; the buffer holds %d.",
                                                       needed, len));
        return false;
    }
    // Zeroing the whole buffer provides the final NUL after the last string.
    memset(out, 0, static_cast<size_t>(len));
    char* position = out;
    for (const std::string& text : in) {
        size_t length = StoredLength(text);
        memcpy(position, text.c_str(), length);
        position += length;
    }
    len = static_cast<int>(needed);
    return true;
}

bool KWPlatformInfo::FromMultiSZStringToSet(const char* in, int len, std::set<std::string>& out)
{
    lastError = 0;
    // A len of 0 succeeds even with a null input. Strings are added to out, and its existing
    // entries are kept.
    if (len == 0)
        return true;
    if (in == nullptr || len < 0)
        return invalidArguments(__PRETTY_FUNCTION__);
    for (const std::string& text : KwSplitMultiString(in, len, nullptr))
        out.insert(text);
    return true;
}
