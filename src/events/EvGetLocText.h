#pragma once
// The built-in message catalogues and the texts of message ids.
//
// A message id is an unsigned 32-bit value. Classic ids carry the catalogue number in bits 24-31
// (catalogues 2-120), extended ids the catalogue number in bits 18-31 with bit 17 (0x20000) set
// (catalogues 135-153); the message number is always id & 0x7FFF. Ids 0xC9000001-0xCFFFFFFF stand
// for catalogues 97-103 (the id less 0x68000000), and ids from 0xFFFE0000 name the subsystem that
// owns catalogue id & 0x7FFF. Texts are UTF-8 with positional placeholders: '^', the argument's
// position and a printf conversion ("^1%s", "^2%lld"); "^^" before a position escapes the caret.
//
// The catalogues are constant data generated at build time from EvCatalogues.txt. Texts in a
// locale from 1 to 15 come from the language pack (LangPack.h), falling back to English. Returned
// texts point into constant data or the loaded pack and are never freed. Every function here is
// reentrant and never writes beyond the size it is given.
#include <cstdarg>
#include <cstdint>

// One entry of a catalogue's English or key list: the message number and its text (or key).
struct Gs_locale_msg_s {
    uint32_t number;
    const char* text;
};

// One entry of a catalogue's argument-count list: the full message id and its argument count.
struct Gs_locale_args_s {
    uint32_t id;
    int32_t count;
};

// One slot of the catalogue table; an unused slot is all zero. Each list is indexed directly by
// message number and holds entryCount entries: a sentinel {0, null}, the messages 1 to the highest
// and a closing sentinel.
struct LocaleStructList {
    const Gs_locale_msg_s* english;
    uint32_t entryCount;
    // The ids of message 1 and of the highest message.
    uint32_t lowestId;
    uint32_t highestId;
    const Gs_locale_msg_s* keys;
};

// One entry of the subsystem-name list: "KWssid:<n>" and the display name of catalogue n.
struct SsId_msg_s {
    const char* key;
    const char* name;
};

// The description of one placeholder: its type (the argument kinds of ArgumentInfo: 1 c, 5 d,
// 6 u, 8 x and lu, 7 ld, 9 lld, 10 llu, 11 s; -1 for a conversion that takes no argument), its tag
// as it stands in the text ("^2%s") and its conversion ("%s"), each cut to 31 characters.
struct tArgInfo {
    int32_t type;
    char tag[32];
    char conversion[32];
};

// The catalogue table by catalogue number, the argument-count list of each catalogue (null for
// the catalogues without one) and the subsystem-name list (entries 0 to 154; 0 is ":0", 154 null).
enum { kEvCatalogueSlots = 154 };
extern const LocaleStructList EvLocaleStructList[kEvCatalogueSlots];
extern const Gs_locale_args_s* const EvArgsLists[kEvCatalogueSlots];
extern const SsId_msg_s SsId_MsgList[kEvCatalogueSlots + 1];

// The text of id in the locale, else its English text; null when the id names no message.
const char* EvGetTextRaw(unsigned long id, int locale);
// As EvGetTextRaw, but null when a locale from 1 up was asked for and the message has no text in
// it (locale 0 gives English).
const char* EvGetTextRawNULL(unsigned long id, unsigned long locale);
// The body of the two above.
const char* EvGetTextRawHelper(unsigned long id, unsigned long locale, bool nullIfNotLocalized);

// The unsubstituted text of id into buf (at most size - 1 bytes and a terminator): the text in the
// locale, else in English, else the text of 0x02000008 in the locale, else
// "Unknown event [<id>]". buf; nothing is written for a null buf or a size of 0.
char* EvGetLocTextFormat(unsigned long id, char* buf, unsigned size, unsigned long locale);
// The text of id with the arguments substituted for its placeholders, into buf (at most size - 1
// bytes and a terminator). Arguments are taken in placeholder order as the conversions say:
// c, d, u, x, ld and lu one 32-bit word, lld and llu a 64-bit value, s a pointer to a text; any
// other conversion (such as "%X" or "%a") takes no argument and its placeholder gives way to
// nothing. An id without text renders as 0x02000008 with the id ("Unknown Event [<id>]."), or as
// "Unknown event [<id>]" when that message is missing too. A failed conversion writes
// "Failure during parameter substitution for message [<id>]. Argument Position [<n>]". buf.
char* EvGetLocText(unsigned long id, char* buf, unsigned size, unsigned long locale, ...);
char* EvGetLocTextVAArgs(unsigned long id, char* buf, unsigned size, unsigned long locale, va_list args);

// The number of arguments message id takes; 0 for id 0; -1 when its catalogue does not exist or
// has no argument-count list (the special blocks included), -2 when its number lies beyond the
// list, -3 when the list entry belongs to another id.
int EvGetTextArgCount(unsigned long id);
// Describes the placeholder of position in text: 0 with info filled, -1 when the text has none
// (the tag '^' and position must be followed by '%' and an ASCII letter; a tag right after another
// '^' or followed by a further digit is passed over).
int buildArgumentInfoFromFormat(const char* text, int position, tArgInfo& info);
// The first occurrence of tag ('^' and a position, possibly more) in text that is a placeholder:
// not right after another '^' and not followed by a further digit; null when there is none.
const char* FindTag(const char* text, const char* tag);
// Copies at most size - 1 bytes of text into buf and terminates it; nothing for a null buf or a
// size of 0.
void CopyCut(char* buf, unsigned size, const char* text);
// The display name of catalogue id & 0x7FFF; null outside 1-153 and for unused catalogues.
const char* GetSSIDName(unsigned long id);
// The entry of message number id & 0x7FFF of list; null for a null list. The caller makes sure the
// number lies within the list.
const Gs_locale_msg_s* GetLocaleRecord(unsigned long id, const Gs_locale_msg_s* list);
