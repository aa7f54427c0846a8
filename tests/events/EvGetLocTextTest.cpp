/*
 * Checks the event-text lookup layer against the built-in catalogues: id-to-text resolution,
 * catalogue layout, argument counts, positional substitution into a caller buffer, placeholder
 * parsing, and the UTF-8/UTF-16 converters. Ids resolve through EvLocaleStructList by catalogue
 * slot, with EvArgsLists holding each slot's argument counts. Render drives the va_list entry
 * point so the substitution tests can pass mixed argument types.
 */
#include "events/EvGetLocText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/ConvertUtf8ToUnicode.h"

namespace ev_get_loc_text_test {

// The buffer starts filled with 'Z', so any byte the call did not write shows up in the result.
std::string Render(unsigned long id, unsigned size, ...)
{
    std::string buf(size, 'Z');
    va_list args;
    va_start(args, size);
    EvGetLocTextVAArgs(id, &buf[0], size, 0, args);
    va_end(args);
    // Copying through c_str() cuts the string at the first NUL the call wrote, so the unused 'Z'
    // padding after it is dropped.
    return buf.c_str();
}

TEST(EvGetLocText, ResolvesIdsToTheirCatalogues)
{
    EXPECT_STREQ(EvGetTextRaw(0x02000008, 0), "Unknown Event [^1%lu].");
    EXPECT_STREQ(EvGetTextRaw(0x02000001, 0), "An invalid argument was detected.");
    EXPECT_STREQ(EvGetTextRaw(0x021E0001, 0), "XMLCOMMON_MSG_1") << "catalogue 135, extended layout";
    EXPECT_EQ(EvLocaleStructList[135].lowestId, 0x021E0001u);
    EXPECT_STREQ(EvGetTextRaw(0x2E000002, 0),
                 "CRITICAL - All network ports suitable for traffic across the firewall are in use on machine "
                 "<^1%s>. You should open more ports on the firewall, modify the FW config files, and restart "
                 "the product's services.");
    EXPECT_STREQ(EvGetTextRaw(0x1000000C, 0),
                 "Failed to resolve host name [^1%s]. Please make sure that the DNS settings are appropriate.");
    EXPECT_STREQ(EvGetTextRaw(0x11000006, 0), "Error reading directory contents [^1%s].");
    EXPECT_STREQ(EvGetTextRaw(0x4800006A, 0), "^1%s");
    EXPECT_STREQ(EvGetTextRaw(0x14000025, 0), "File System");

    // These ids, including 0 and ids past a catalogue's highest message, resolve to no text at
    // all.
    for (unsigned long missing : {0x0200000EUL, 0x02008001UL, 0x02010001UL, 0x7F000001UL, 0xC9000001UL, 0UL,
                                  0x9A000001UL, 0x68000000UL})
        EXPECT_EQ(EvGetTextRaw(missing, 0), nullptr) << std::hex << missing;
    // Ids with the 0xFFFE prefix read catalogue display names, so 0xFFFE0002 gives the name of
    // slot 2, while slot 0 and slot 0x9A give nothing.
    EXPECT_STREQ(EvGetTextRaw(0xFFFE0002, 0), "Gs") << "the display name of catalogue 2";
    EXPECT_STREQ(GetSSIDName(0x09), "Kws");
    EXPECT_EQ(EvGetTextRaw(0xFFFE0000, 0), nullptr);
    EXPECT_EQ(EvGetTextRaw(0xFFFE009A, 0), nullptr);
    EXPECT_EQ(GetSSIDName(1), nullptr) << "no subsystem owns an unused catalogue";
    EXPECT_STREQ(SsId_MsgList[0].key, ":0");
    EXPECT_STREQ(SsId_MsgList[153].key, "KWssid:153");
    // The subsystem name table ends with a null key at index 154, after its entries for 0 through
    // 153.
    EXPECT_EQ(SsId_MsgList[154].key, nullptr);

    // With locale 16 the NULL variant returns nullptr, while EvGetTextRaw still returns the
    // English text.
    EXPECT_STREQ(EvGetTextRawNULL(0x02000001, 0), "An invalid argument was detected.");
    EXPECT_EQ(EvGetTextRawNULL(0x02000001, 16), nullptr);
    EXPECT_STREQ(EvGetTextRaw(0x02000001, 16), "An invalid argument was detected.");
    // A null key table gives no record, and searching catalogue 2's keys for 0x02000003 finds
    // record number 3.
    EXPECT_EQ(GetLocaleRecord(0x02000003, nullptr), nullptr);
    EXPECT_EQ(GetLocaleRecord(0x02000003, EvLocaleStructList[2].keys)->number, 3u);
}

TEST(EvGetLocText, CataloguesKeepTheirShape)
{
    int used = 0;
    unsigned long messages = 0;
    for (int slot = 0; slot < kEvCatalogueSlots; ++slot) {
        const LocaleStructList& c = EvLocaleStructList[slot];
        if (c.english == nullptr) {
            EXPECT_EQ(EvArgsLists[slot], nullptr);
            continue;
        }
        ++used;
        // Each catalogue has two entries beyond its messages, a null text at index 0 and one after
        // the last. An entryCount of 12 gives 10 messages, numbered 1 to 10, spanning lowestId to
        // lowestId + 9.
        const uint32_t highest = c.entryCount - 2;
        messages += highest;
        EXPECT_EQ(c.highestId - c.lowestId, highest - 1) << slot;
        EXPECT_EQ(c.english[0].text, nullptr);
        EXPECT_EQ(c.english[highest + 1].text, nullptr);
        EXPECT_EQ(c.keys[highest].number, highest);
        EXPECT_NE(c.keys[highest].text, nullptr);
    }
    EXPECT_EQ(used, 81);
    EXPECT_EQ(messages, 58450u);
    // These slots hold texts but no argument table, so counts for their ids cannot be looked up.
    for (int slot : {104, 105, 109, 118, 120, 135, 138, 139, 149})
        EXPECT_EQ(EvArgsLists[slot], nullptr) << slot;
    EXPECT_STREQ(EvLocaleStructList[2].keys[8].text, "GS_SC_UNKEVENT,CLIENT");
}

TEST(EvGetLocText, ArgumentCounts)
{
    // A non-negative result is the argument count from the table, and ids with no text or in
    // unused catalogues give -1. The -2 and -3 results are checked as they stand.
    const struct {
        unsigned long id;
        int expected;
    } cases[] = {
        {0x02000009, 2}, {0x02000004, 1}, {0x02000001, 0}, {0x0200000F, -2}, {0x0200000E, -3}, {0x68000001, -1},
        {0, 0},          {0xC9000001, -1}, {0xFFFE0002, -1}, {0x7F000001, -1}, {0x2E000003, 3}, {0x0900005C, 0},
        {0x02020001, -1},  // bit 17 below 0x02000000 reads as catalogue 8, which is unused
    };
    for (const auto& c : cases)
        EXPECT_EQ(EvGetTextArgCount(c.id), c.expected) << std::hex << c.id;
}

TEST(EvGetLocText, UnknownIdsAndSmallBuffers)
{
    char buf[64];
    // The unknown-event text takes the id itself as its argument: 0x7F000001 prints as 2130706433,
    // while the Format call leaves the placeholder untouched.
    EXPECT_STREQ(EvGetLocText(0x7F000001, buf, sizeof buf, 0), "Unknown Event [2130706433].");
    EXPECT_STREQ(EvGetLocTextFormat(0x7F000001, buf, sizeof buf, 0), "Unknown Event [^1%lu].");
    EXPECT_STREQ(EvGetLocTextFormat(0x02000009, buf, sizeof buf, 16),
                 "A system error, [^1%s], has occurred for service [^2%s].");

    // An 8-byte buffer holds 7 characters and a terminator, whether the text is substituted or
    // raw.
    char small[8];
    memset(small, 'Z', sizeof small);
    EXPECT_STREQ(EvGetLocText(0x7F000001, small, sizeof small, 0), "Unknown");
    EXPECT_STREQ(EvGetLocText(0x02000009, small, sizeof small, 0, "one", "two"), "A syste");
    EXPECT_STREQ(EvGetLocTextFormat(0x02000001, small, sizeof small, 0), "An inva");
    EXPECT_STREQ(EvGetLocText(0x02000004, small, sizeof small, 0, "a long service name"), "Failed ");
    // A null buffer gives nullptr instead of writing.
    EXPECT_EQ(EvGetLocText(0x02000004, nullptr, 8, 0, "x"), nullptr);
}

TEST(EvGetLocText, SubstitutesArgumentsByPosition)
{
    EXPECT_EQ(Render(0x02000009, 128, "disk full", "Backup"),
              "A system error, [disk full], has occurred for service [Backup].");
    EXPECT_EQ(Render(0x2E000003, 256, "Inst1", 8403, "other"),
              "CRITICAL - Couldn't save the network configuration under <Inst1>, as the tunnel port <8403> is "
              "already being used by <other>. Make sure there are no port conflicts under all instances on this "
              "machine.");
    // The first argument is not placed in this text, and 0x1F passes through a %x placeholder as
    // "1f".
    EXPECT_EQ(Render(0x0900000A, 200, "", "hostA", 0x1F, "KWS_PM_X"),
              "Remote system [hostA]. XDR Network byte order routine returned error - message data is invalid "
              "[1f=KWS_PM_X].");
    EXPECT_EQ(Render(0x09000056, 200, -5, "hostA", "detail"),
              "Internal Error [-5] in KWSession while communicating with remote host [hostA].  [detail]");
    // The full text is 44 characters, so 45 bytes fit it with the terminator.
    EXPECT_EQ(Render(0x0900005E, 45, "hostA"), "Unable to connect to remote machine [hostA].") << "cut to the buffer";
    // With 40 bytes the raw text is cut to 39 characters before substitution, leaving "^1" with no
    // conversion, so it is copied as plain text.
    EXPECT_EQ(Render(0x0900005E, 40, "hostA"), "Unable to connect to remote machine [^1")
        << "a placeholder cut off by the buffer is not one";
}

TEST(EvGetLocText, PlaceholdersAreFoundByPosition)
{
    tArgInfo info;
    // "^^1" is not a tag, and "^12" is tag 12 rather than 1. The tag for 1 runs on through the
    // word characters after the conversion, so its conversion is "%sRemote".
    ASSERT_EQ(buildArgumentInfoFromFormat("a ^^1 b ^12%s c ^1%sRemote", 1, info), 0);
    EXPECT_STREQ(info.tag, "^1%sRemote");
    EXPECT_STREQ(info.conversion, "%sRemote");
    EXPECT_EQ(info.type, 11);
    // A tag with no '%' conversion, a bare '%', or no tag with the requested number all return -1.
    EXPECT_EQ(buildArgumentInfoFromFormat("[^1lld]", 1, info), -1);
    EXPECT_EQ(buildArgumentInfoFromFormat("^1%", 1, info), -1);
    EXPECT_EQ(buildArgumentInfoFromFormat("^2%d", 1, info), -1);
    ASSERT_EQ(buildArgumentInfoFromFormat("^1%d", 1, info), 0) << "a tag at the start counts";

    const struct {
        const char* text;
        int32_t type;
    } types[] = {
        {"^1%c", 1},   {"^1%d", 5},  {"^1%u", 6},   {"^1%x", 8},   {"^1%ld", 7},  {"^1%lu", 8},
        {"^1%lld", 9}, {"^1%llu", 10}, {"^1%s", 11}, {"^1%a", -1}, {"^1%X", -1}, {"^1%lx", -1},
        {"^1%llx", -1}, {"^1%S", -1}, {"^1%ls", -1},
    };
    for (const auto& t : types) {
        ASSERT_EQ(buildArgumentInfoFromFormat(t.text, 1, info), 0) << t.text;
        EXPECT_EQ(info.type, t.type) << t.text;
    }
    // A conversion followed by 40 word characters is cut, leaving tag and conversion at 31
    // characters each.
    const std::string longWord = "^1%s" + std::string(40, 'w');
    ASSERT_EQ(buildArgumentInfoFromFormat(longWord.c_str(), 1, info), 0);
    EXPECT_EQ(strlen(info.conversion), 31u);
    EXPECT_EQ(strlen(info.tag), 31u);
}

TEST(ConvertUtf8ToUnicode, SurrogatePairsBothWays)
{
    // U+1F600 needs a surrogate pair, so the four UTF-8 bytes become two wide characters plus a
    // terminator.
    char emoji[] = "\xF0\x9F\x98\x80";
    wchar_t wide[4];
    ASSERT_EQ(ConvertUtf8ToUnicode(emoji, wide, 4), 1);
    EXPECT_EQ(wide[0], 0xD83D);
    EXPECT_EQ(wide[1], 0xDE00);
    EXPECT_EQ(wide[2], 0);
    char back[8];
    ASSERT_EQ(ConvertUnicodeToUtf8(wide, back, sizeof back), 1);
    EXPECT_STREQ(back, emoji);

    char mixed[] = "a\xC3\xA9\xE2\x82\xAC";
    // The size counts wide characters, and three characters into three slots succeeds without a
    // terminator.
    ASSERT_EQ(ConvertUtf8ToUnicode(mixed, wide, 3), 1) << "exactly full: no terminator, still whole";
    EXPECT_EQ(wide[0], L'a');
    EXPECT_EQ(wide[1], 0xE9);
    EXPECT_EQ(wide[2], 0x20AC);
    EXPECT_EQ(ConvertUtf8ToUnicode(mixed, wide, 2), 0) << "the output is full";
    EXPECT_EQ(ConvertUtf8ToUnicode(emoji, wide, 1), 0) << "a pair needs two";
    char cut[] = "\xE2\x82";
    EXPECT_EQ(ConvertUtf8ToUnicode(cut, wide, 4), 0) << "a sequence past the end of the text";
    char large[] = "\xF7\xBF\xBF\xBF";
    // A four-byte sequence above the surrogate-pair range is replaced by 0xFFFD.
    ASSERT_EQ(ConvertUtf8ToUnicode(large, wide, 4), 1);
    EXPECT_EQ(wide[0], 0xFFFD);

    // The reverse direction encodes an unpaired surrogate as its own three-byte form and 0x200000
    // as a five-byte form.
    wchar_t unpaired[] = {0xD800, L'x', 0};
    ASSERT_EQ(ConvertUnicodeToUtf8(unpaired, back, sizeof back), 1);
    EXPECT_STREQ(back, "\xED\xA0\x80x");
    wchar_t longForms[] = {0x200000, 0};
    ASSERT_EQ(ConvertUnicodeToUtf8(longForms, back, sizeof back), 1);
    EXPECT_STREQ(back, "\xF8\x88\x80\x80\x80");
    wchar_t three[] = {0x20AC, 0};
    EXPECT_EQ(ConvertUnicodeToUtf8(three, back, 2), 0);
    ASSERT_EQ(ConvertUnicodeToUtf8(three, back, 3), 1);
    EXPECT_EQ(std::string(back, 3), "\xE2\x82\xAC") << "filled without a terminator";
}

}  // namespace ev_get_loc_text_test
