/*
 * Looks up catalogue texts of message ids and fills their numbered placeholders ("^N%conv") from
 * variadic arguments. Locate sends an id to a catalogue slot, to the subsystem-name list or
 * nowhere, and Catalogue checks that the slot is in use and its range holds the id.
 * EvGetTextRawHelper then gives the English entry or asks the language pack for the locale's text.
 * EvGetLocTextVAArgs copies the found text into the caller's buffer, and Substitute replaces each
 * placeholder in position order, parsing it with buildArgumentInfoFromFormat and finding it with
 * FindTag. An id without text falls back to the unknown-event message, with the id as its one
 * argument.
 */
#include "events/EvGetLocText.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "events/LangPack.h"

namespace {

// The text of every id without one of its own: "Unknown Event [^1%lu]."
constexpr uint32_t kUnknownEventId = 0x02000008;
// Ids from kSpecialFirst to kSpecialLast are moved down by kSpecialShift before being read;
// kExtendedBit picks the extended layout (slot = id >> 18) over the classic one (slot = id >> 24);
// the low 15 bits (kNumberMask) number the entry.
constexpr uint32_t kExtendedBit = 0x20000;
constexpr uint32_t kNumberMask = 0x7FFF;
constexpr uint32_t kSpecialFirst = 0xC9000001;
constexpr uint32_t kSpecialLast = 0xCFFFFFFF;
constexpr uint32_t kSpecialShift = 0x68000000;
constexpr uint32_t kSubsystemFirst = 0xFFFE0000;
// Locales that the language pack may hold.
constexpr unsigned long kLastLocale = 15;
// The scratch area of one substituted argument, with room for 1,021 characters.
constexpr size_t kScratchSize = 1023;

// Where the id of a message leads: its catalogue and the id read in the classic or extended
// layout, or the subsystem-name list.
struct Place {
    enum Kind { NotFound, Message, Subsystem } kind = NotFound;
    // slot indexes EvLocaleStructList; working is the id after any shift, and its low 15 bits pick
    // the entry.
    uint32_t slot = 0;
    uint32_t working = 0;
};

Place Locate(uint32_t id)
{
    Place place;
    place.working = id;
    // 0xC9000001 becomes 0xC9000001 - 0x68000000 = 0x61000001; its extended bit is clear, so it
    // reads slot 0x61. A shifted id with the extended bit set stays NotFound.
    if (id >= kSpecialFirst && id <= kSpecialLast) {
        place.working = id - kSpecialShift;
        if (place.working & kExtendedBit)
            return place;
        place.slot = place.working >> 24;
    } else if (!(id & kExtendedBit)) {
        place.slot = id >> 24;
    } else if (id >= kSubsystemFirst) {
        place.kind = Place::Subsystem;
        return place;
    } else {
        // Below 0x02000000 the classic catalogues are read this way too.
        place.slot = id >> 18;
    }
    place.kind = Place::Message;
    return place;
}

// The catalogue slot of a located message, null when it is unused or the id lies outside it.
const LocaleStructList* Catalogue(const Place& place)
{
    if (place.kind != Place::Message || place.slot >= kEvCatalogueSlots)
        return nullptr;
    const LocaleStructList& slot = EvLocaleStructList[place.slot];
    if (slot.english == nullptr)
        return nullptr;
    // A working id of 0 skips the range check and reads entry 0 of the slot.
    if (place.working != 0 && (place.working < slot.lowestId || place.working > slot.highestId))
        return nullptr;
    return &slot;
}

bool IsAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool StartsWith(const char* text, const char* prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The type of a conversion ("%lu", "%sRemote"): only its first letters decide.
int32_t ConversionType(const char* conversion)
{
    const char* letters = conversion + 1;
    static const struct {
        const char* prefix;
        int32_t type;
    } kTypes[] = {
        {"lld", 9}, {"llu", 10}, {"ld", 7}, {"lu", 8}, {"c", 1}, {"d", 5}, {"u", 6}, {"x", 8}, {"s", 11},
    };
    for (const auto& entry : kTypes) {
        if (StartsWith(letters, entry.prefix))
            return entry.type;
    }
    return -1;
}

}  // namespace

const char* FindTag(const char* text, const char* tag)
{
    const size_t width = strlen(tag);
    for (const char* at = strstr(text, tag); at != nullptr; at = strstr(at + width, tag)) {
        // A match right after '^' is escaped ("^^1%d"), and a match followed by a digit belongs to
        // a longer position ("^1" inside "^12%d"); both are skipped and the search goes on behind
        // them.
        const bool escaped = at > text && at[-1] == '^';
        const bool longer = isdigit(static_cast<unsigned char>(at[width])) != 0;
        if (!escaped && !longer)
            return at;
    }
    return nullptr;
}

void CopyCut(char* buf, unsigned size, const char* text)
{
    if (buf == nullptr || size == 0)
        return;
    // At most size - 1 bytes are kept: size 4 with "Hello" leaves "Hel" and a terminator.
    const size_t length = strnlen(text, size - 1);
    memcpy(buf, text, length);
    buf[length] = '\0';
}

namespace {

// The text of id itself: in the locale, else in English; null when it has none.
const char* OwnText(unsigned long id, unsigned long locale)
{
    const char* text = EvGetTextRaw(id, static_cast<int>(locale));
    return text != nullptr ? text : EvGetTextRaw(id, 0);
}

void WriteUnknown(char* buf, unsigned size, uint32_t id)
{
    snprintf(buf, size, "Unknown event [%lu]", static_cast<unsigned long>(id));
}

// Formats the next argument of args for a placeholder of the given type and conversion into
// scratch; the result of snprintf.
int FormatArgument(char* scratch, const tArgInfo& info, va_list& args)
{
    // Each formatted argument is cut to 1,021 characters plus its terminator, inside the
    // 1,023-byte scratch area.
    const int limit = static_cast<int>(kScratchSize) - 1;
    const char* letters = info.conversion + 1;
    switch (info.type) {
    case 9:
    case 10:
        return snprintf(scratch, limit, info.conversion, va_arg(args, long long));
    case 11:
        return snprintf(scratch, limit, info.conversion, va_arg(args, const char*));
    default: {
        // One 32-bit word, widened for the conversions that print a long.
        const unsigned int word = va_arg(args, unsigned int);
        if (StartsWith(letters, "ld"))
            return snprintf(scratch, limit, info.conversion, static_cast<long>(static_cast<int>(word)));
        if (StartsWith(letters, "lu"))
            return snprintf(scratch, limit, info.conversion, static_cast<unsigned long>(word));
        if (letters[0] == 'd' || letters[0] == 'c')
            return snprintf(scratch, limit, info.conversion, static_cast<int>(word));
        return snprintf(scratch, limit, info.conversion, word);
    }
    }
}

// Substitutes the arguments for the placeholders of the text already in buf.
void Substitute(uint32_t id, char* buf, unsigned size, va_list args)
{
    // Placeholders are collected before any substitution, from position 1 up to the first position
    // that fails to parse, so a text with ^1 and ^3 but no ^2 fills only ^1.
    std::vector<tArgInfo> placeholders;
    for (int position = 1;; ++position) {
        tArgInfo info;
        if (buildArgumentInfoFromFormat(buf, position, info) != 0)
            break;
        placeholders.push_back(info);
    }
    if (placeholders.empty())
        return;
    va_list pending;
    // Arguments are taken from the local copy in position order, one for each placeholder of known
    // type.
    va_copy(pending, args);
    char scratch[kScratchSize] = "";
    std::string rebuilt;
    for (size_t n = 0; n < placeholders.size(); ++n) {
        const tArgInfo& info = placeholders[n];
        const char* at = FindTag(buf, info.tag);
        if (at == nullptr)
            break;
        scratch[0] = '\0';
        // A placeholder of unknown type (-1) takes no argument and is replaced by an empty string;
        // a formatting error replaces the whole buffer with the failure text.
        if (info.type != -1 && FormatArgument(scratch, info, pending) < 0) {
            snprintf(buf, size, "Failure during parameter substitution for message [%lu]. Argument Position [%d]",
                     static_cast<unsigned long>(id), static_cast<int>(n + 1));
            break;
        }
        // The buffer is rebuilt as the text before the tag, the formatted value and the text after
        // the tag, then cut back to size.
        rebuilt.assign(buf, static_cast<size_t>(at - buf));
        rebuilt += scratch;
        rebuilt += at + strlen(info.tag);
        CopyCut(buf, size, rebuilt.c_str());
    }
    va_end(pending);
}

}  // namespace

const char* EvGetTextRawHelper(unsigned long id, unsigned long locale, bool nullIfNotLocalized)
{
    const Place place = Locate(static_cast<uint32_t>(id));
    if (place.kind == Place::Subsystem)
        return GetSSIDName(id);
    const LocaleStructList* catalogue = Catalogue(place);
    if (catalogue == nullptr)
        return nullptr;
    const uint32_t number = place.working & kNumberMask;
    const char* english = catalogue->english[number].text;
    // Locale 0 is English and never goes to the language pack.
    if (locale == 0)
        return english;
    // Only locales 1 to 15 are looked up; any higher locale gets the English text, or null when
    // nullIfNotLocalized.
    if (locale <= kLastLocale) {
        // The language pack is searched with the catalogue key in upper case, with the English
        // text and the argument count passed along.
        std::string key = catalogue->keys[number].text;
        for (char& c : key)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        const char* localized = getStringFromLangPack(static_cast<int>(place.slot), static_cast<int>(locale),
                                                      EvGetTextArgCount(id), english, key);
        if (localized != nullptr)
            return localized;
    }
    return nullIfNotLocalized ? nullptr : english;
}

const char* EvGetTextRaw(unsigned long id, int locale)
{
    return EvGetTextRawHelper(id, static_cast<unsigned long>(locale), false);
}

const char* EvGetTextRawNULL(unsigned long id, unsigned long locale)
{
    return EvGetTextRawHelper(id, locale, true);
}

char* EvGetLocTextFormat(unsigned long id, char* buf, unsigned size, unsigned long locale)
{
    if (buf == nullptr || size == 0)
        return buf;
    const char* text = OwnText(id, locale);
    if (text == nullptr)
        text = EvGetTextRaw(kUnknownEventId, static_cast<int>(locale));
    if (text == nullptr)
        WriteUnknown(buf, size, static_cast<uint32_t>(id));
    else
        CopyCut(buf, size, text);
    return buf;
}

char* EvGetLocText(unsigned long id, char* buf, unsigned size, unsigned long locale, ...)
{
    va_list args;
    va_start(args, locale);
    EvGetLocTextVAArgs(id, buf, size, locale, args);
    va_end(args);
    return buf;
}

char* EvGetLocTextVAArgs(unsigned long id, char* buf, unsigned size, unsigned long locale, va_list args)
{
    if (buf == nullptr || size == 0)
        return buf;
    const char* text = OwnText(id, locale);
    if (text == nullptr) {
        if (EvGetTextRaw(kUnknownEventId, static_cast<int>(locale)) != nullptr)
            return EvGetLocText(kUnknownEventId, buf, size, locale, static_cast<unsigned int>(id));
        WriteUnknown(buf, size, static_cast<uint32_t>(id));
        return buf;
    }
    CopyCut(buf, size, text);
    Substitute(static_cast<uint32_t>(id), buf, size, args);
    return buf;
}

int EvGetTextArgCount(unsigned long id)
{
    const uint32_t value = static_cast<uint32_t>(id);
    // Results: 0 for id 0, -1 for shifted or subsystem ids and for slots without an argument
    // table, -2 for an entry number past the catalogue, -3 when the table entry holds another id.
    if (value == 0)
        return 0;
    if ((value >= kSpecialFirst && value <= kSpecialLast) || value >= kSubsystemFirst)
        return -1;
    const uint32_t slot = (value & kExtendedBit) ? value >> 18 : value >> 24;
    if (slot >= kEvCatalogueSlots || EvArgsLists[slot] == nullptr)
        return -1;
    const uint32_t number = value & kNumberMask;
    if (number > EvLocaleStructList[slot].entryCount - 1)
        return -2;
    const Gs_locale_args_s& entry = EvArgsLists[slot][number];
    // The entry must hold exactly this id, which catches a table that is out of step with the
    // catalogue.
    if (entry.id != value)
        return -3;
    return entry.count;
}

int buildArgumentInfoFromFormat(const char* text, int position, tArgInfo& info)
{
    if (text == nullptr || position < 1)
        return -1;
    char tag[16];
    snprintf(tag, sizeof tag, "^%d", position);
    const char* at = FindTag(text, tag);
    if (at == nullptr)
        return -1;
    const char* percent = at + strlen(tag);
    // A tag counts only when '%' and at least one ASCII letter follow it; "^1 %d" and "^1%5d" give
    // -1.
    if (percent[0] != '%' || !IsAsciiLetter(percent[1]))
        return -1;
    size_t letters = 1;
    while (IsAsciiLetter(percent[letters]))
        ++letters;
    // The conversion and the tag are cut to fit their fixed arrays: "Disk ^2%lu full" at position
    // 2 gives conversion "%lu", tag "^2%lu" and type 8.
    const size_t conversionLength = letters < sizeof info.conversion ? letters : sizeof info.conversion - 1;
    memcpy(info.conversion, percent, conversionLength);
    info.conversion[conversionLength] = '\0';
    const std::string full = std::string(tag) + info.conversion;
    const size_t tagLength = full.size() < sizeof info.tag ? full.size() : sizeof info.tag - 1;
    memcpy(info.tag, full.data(), tagLength);
    info.tag[tagLength] = '\0';
    info.type = ConversionType(info.conversion);
    return 0;
}

const char* GetSSIDName(unsigned long id)
{
    // The entry number is the id's low 15 bits and must lie from 1 to below kEvCatalogueSlots.
    const uint32_t number = static_cast<uint32_t>(id) & kNumberMask;
    if (number < 1 || number >= kEvCatalogueSlots)
        return nullptr;
    return SsId_MsgList[number].name;
}

const Gs_locale_msg_s* GetLocaleRecord(unsigned long id, const Gs_locale_msg_s* list)
{
    if (list == nullptr)
        return nullptr;
    // The record is picked by the id's low 15 bits, with no range check against the list.
    return &list[static_cast<uint32_t>(id) & kNumberMask];
}
