/*
 * Tests event-message errors. Ids are packed into and out of HRESULT codes, and errors are built
 * from ids with optional printf-style text. The tests also check how such errors print, whether
 * pushing one keeps the existing code, and how copies keep broker arguments. Through ItemWith they
 * check how an item substitutes ^n placeholders and formats each argument. The last test toggles
 * the global switch for event-message lookup and puts its counter back.
 */
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "foundation/FXErrorUtil.h"

namespace fx_error_event_message_test {

const FXCodeLocation kHere("test", "void Site(int)", 10);

TEST(EventMessage, PackingAndUnpacking)
{
    // Bit 17 is clear, so the category is the top byte, 0x11 = 17, and the number is the low part,
    // 6; the code is 0xE8000000 | 0x11 << 16 | 6 = 0xE8110006.
    EXPECT_EQ(FXErrorUtil::CodeFromEventMessage(0x11000006), static_cast<HRESULT>(0xE8110006));
    EXPECT_EQ(FXErrorUtil::EventMessageFromCode(static_cast<HRESULT>(0xE8110006)), 0x11000006);
    EXPECT_EQ(FXErrorUtil::EventMessageCategory(0x11000006), 17u);
    EXPECT_EQ(FXErrorUtil::EventMessageNumber(0x11000006), 6u);
    // Bit 17 set: a 13-bit category in bits 18 to 30.
    EXPECT_EQ(FXErrorUtil::CodeFromEventMessage(0x0A060005), static_cast<HRESULT>(0xEA810005));
    EXPECT_EQ(FXErrorUtil::EventMessageFromCode(static_cast<HRESULT>(0xEA810005)), 0x0A060005);
    // Bits 18 to 30 of 0x0A060005 give 0x281, and 0xE8000000 | 0x281 << 16 | 5 = 0xEA810005.
    EXPECT_EQ(FXErrorUtil::EventMessageCategory(0x0A060005), 0x281u);
    // Id 0 maps to code 0.
    EXPECT_EQ(FXErrorUtil::CodeFromEventMessage(0), 0);
}

TEST(EventMessage, MakingTestingAndTakingBack)
{
    CJyError err = FXErrorUtil::ErrorEventMessage(kHere, 0x11000006);
    EXPECT_EQ(err.GetCode(), static_cast<HRESULT>(0xE8110006));
    EXPECT_TRUE(FXErrorUtil::IsTypeEventMessage(err));
    EXPECT_TRUE(FXErrorUtil::IsEventMessage(err, 0x11000006));
    EXPECT_FALSE(FXErrorUtil::IsEventMessage(err, 0x11000007));
    EXPECT_FALSE(FXErrorUtil::IsNotEventMessage(err, 0x11000006));
    EXPECT_EQ(FXErrorUtil::GetEventMessage(err), 0x11000006);
    // The second argument filters by category: 17 matches, while 18 gives -1 as if no id were
    // present.
    EXPECT_EQ(FXErrorUtil::GetEventMessage(err, 17), 0x11000006);
    EXPECT_EQ(FXErrorUtil::GetEventMessage(err, 18), -1);

    // Errno, int and Win32 errors are not event messages, and each gives -1 with or without a
    // category.
    for (const CJyError& other : {FXErrorUtil::ErrorErrNo(kHere, 2), FXErrorUtil::ErrorInt(kHere, 2),
                                  FXErrorUtil::ErrorWin32(kHere, 2)}) {
        EXPECT_FALSE(FXErrorUtil::IsTypeEventMessage(other));
        EXPECT_FALSE(FXErrorUtil::IsEventMessage(other, 0x11000006));
        EXPECT_TRUE(FXErrorUtil::IsNotEventMessage(other, 0x11000006));
        EXPECT_EQ(FXErrorUtil::GetEventMessage(other), -1);
        EXPECT_EQ(FXErrorUtil::GetEventMessage(other, 17), -1);
    }
    // A default error gives 0 rather than -1.
    EXPECT_EQ(FXErrorUtil::GetEventMessage(CJyError()), 0);
    EXPECT_EQ(FXErrorUtil::GetEventMessage(CJyError(), 17), 0);

    // Id 0 makes a success value that still carries its item.
    CJyError zero = FXErrorUtil::ErrorEventMessage(kHere, 0);
    EXPECT_FALSE(zero.IsError());
    EXPECT_EQ(zero.AsString(), "0x0:{Site(10)/EventMessage.0x00000000.0:0}");

    // A push keeps the code.
    CJyError win32 = FXErrorUtil::ErrorWin32(kHere, 5);
    // The pushed item prints before the Win32 item, joined by " + ", while the error keeps code
    // 0x80070005.
    FXErrorUtil::PushEventMessage(win32, kHere, 0x11000006, "while %s", "saving");
    EXPECT_TRUE(FXErrorUtil::IsWin32(win32, 5));
    EXPECT_EQ(win32.AsString().find("0x80070005:{Site(10)/EventMessage.0x11000006.17:6-while saving} + "), 0u);
}

TEST(EventMessage, ItemTexts)
{
    CJyError plain = FXErrorUtil::ErrorEventMessage(kHere, 0x11000006);
    EXPECT_EQ(plain.AsString(), "0xE8110006:{Site(10)/EventMessage.0x11000006.17:6}");
    // Without a description both user formats give empty text.
    EXPECT_EQ(plain.AsString(EErrorOutputFormat::USER_SINGLE_LINE_CODE), "");
    EXPECT_EQ(plain.AsString(EErrorOutputFormat::USER_SINGLE_LINE_DESCRIPTION_CODE), "");

    CJyError described = FXErrorUtil::ErrorEventMessage(kHere, 0x11000006, "disk %d full", 3);
    EXPECT_EQ(described.AsString(), "0xE8110006:{Site(10)/EventMessage.0x11000006.17:6-disk 3 full}");
    EXPECT_EQ(described.AsString(EErrorOutputFormat::USER_SINGLE_LINE_CODE), "");
    // With a description, only the description-and-code format shows it, followed by the id in
    // parentheses.
    EXPECT_EQ(described.AsString(EErrorOutputFormat::USER_SINGLE_LINE_DESCRIPTION_CODE),
              "disk 3 full (EventMessage.0x11000006.17:6)");
    // A null or empty format makes the plain item.
    EXPECT_EQ(FXErrorUtil::ErrorEventMessage(kHere, 0x11000006, "%s", "").AsString(),
              "0xE8110006:{Site(10)/EventMessage.0x11000006.17:6-}");
    EXPECT_EQ(FXErrorUtil::ErrorEventMessage(kHere, 0x11000006, nullptr).AsString(), plain.AsString());
}

TEST(EventMessage, RawTextsAreNotSupported)
{
    FXErrorItemEventMessage item(kHere, 0x11000006);
    std::string text = "stale";
    // Any text already in the output is cleared, and the call fails with Win32 50, located in the
    // item's own method.
    CJyError err = item.GetRawString(0x11000006, text, 0);
    EXPECT_EQ(text, "");
    EXPECT_EQ(err.GetCode(), static_cast<HRESULT>(0x80070032));
    EXPECT_EQ(err.AsString().find("0x80070032:{FXErrorItemEventMessage::GetRawString(208)/W32.50."), 0u);
}

TEST(EventMessage, CopiesAndBrokerArguments)
{
    CJyError err = FXErrorUtil::ErrorEventMessage(kHere, 0x11000006);
    // The streamed values become two broker parameters, and a copy of a plain item keeps both.
    err << std::string("x") << 5;
    ASSERT_EQ(CJyErrorBroker::GetParameters(err).size(), 2u);
    CJyError copy = err.Copy();
    EXPECT_EQ(CJyErrorBroker::GetParameters(copy).size(), 2u);

    CJyError described = FXErrorUtil::ErrorEventMessage(kHere, 0x11000006, "text");
    described << 1;
    CJyError describedCopy = described.Copy();
    // A copy of a described item has no broker parameters, yet prints the same text.
    EXPECT_EQ(CJyErrorBroker::GetParameters(describedCopy).size(), 0u);
    EXPECT_EQ(describedCopy.AsString(), described.AsString());
}

// Builds an item at kHere for id 0x11000006 with the given arguments.
FXErrorItemEventMessage ItemWith(std::vector<boost::any> arguments)
{
    return FXErrorItemEventMessage(kHere, 0x11000006, arguments);
}

TEST(EventMessage, UpdateArguments)
{
    FXErrorItemEventMessage item = ItemWith({std::string("x"), 5});
    struct Row {
        const char* text;
        const char* expected;
    };
    // Rows expect that ^n picks argument n from 1, leading zeros allowed, and "^^" gives '^'. One
    // letter right after the index is dropped, while a following '%' spec formats the value. A
    // missing index, or none at all (read as 0), gives a Missing-Argument text.
    const Row rows[] = {
        {"a ^1 b ^2 c ^^ d", "a x b 5 c ^ d"},
        {"^1^2", "x5"},
        {"^1b", "x"},
        {"^1s!", "x!"},
        {"^01", "x"},
        {"end ^", "end --Missing-Argument-0--"},
        {"^ no digit", "--Missing-Argument-0-- no digit"},
        {"^3", "--Missing-Argument-3--"},
        {"^2%x", "5"},
        {"^^1", "^1"},
        {"no placeholders", "no placeholders"},
    };
    for (const Row& row : rows) {
        std::string text = row.text;
        // Missing arguments still count as success; the text is changed in place.
        EXPECT_FALSE(item.UpdateArguments(text).IsError());
        EXPECT_EQ(text, row.expected) << row.text;
    }
    // Without arguments nothing changes, placeholders included.
    std::string untouched = "a ^1 ^^";
    // An item with no arguments leaves the text untouched, and "^^" is not collapsed.
    FXErrorItemEventMessage(kHere, 1).UpdateArguments(untouched);
    EXPECT_EQ(untouched, "a ^1 ^^");
}

TEST(EventMessage, ArgumentTexts)
{
    FXErrorItemEventMessage item =
        ItemWith({std::string("text"), std::wstring(L"\x20AC"), 'A', static_cast<short>(-2), -3,
                  static_cast<unsigned char>(200), static_cast<unsigned short>(60000), 4000000000u, -5L, 6UL,
                  -7LL, 18446744073709551615ULL, 2.5});
    // The wide string comes back as UTF-8, the char as its number 65, and every integer in
    // decimal; the double has no default form.
    const char* defaults[] = {"text", "\xE2\x82\xAC", "65", "-2", "-3", "200", "60000", "4000000000",
                              "-5", "6", "-7", "18446744073709551615"};
    for (unsigned n = 1; n <= 12; ++n)
        EXPECT_EQ(item.GetArgument(n), defaults[n - 1]) << n;
    EXPECT_EQ(item.GetArgument(13), std::string("unknown=") + typeid(double).name());
    // Index 0 and an index past the last argument both give empty text.
    EXPECT_EQ(item.GetArgument(0), "");
    EXPECT_EQ(item.GetArgument(14), "");

    EXPECT_EQ(item.GetFormattedField(1, "S"), "text");
    EXPECT_EQ(item.GetFormattedField(1, "%S"), "text");
    EXPECT_EQ(item.GetFormattedField(1, "q"), "text");
    // -3 under "%x" prints as its 32-bit form.
    EXPECT_EQ(item.GetFormattedField(5, "%x"), "fffffffd");
    EXPECT_EQ(item.GetFormattedField(3, "%c"), "A");
    EXPECT_EQ(item.GetFormattedField(12, "%llX"), "FFFFFFFFFFFFFFFF");
    EXPECT_EQ(item.GetFormattedField(10, "%lx"), "6");
    // Unlike GetArgument, a missing index here gives the Missing-Argument text.
    EXPECT_EQ(item.GetFormattedField(14, "%s"), "--Missing-Argument-14--");
    EXPECT_EQ(item.GetArgument(2, "%s"), "\xE2\x82\xAC");
}

TEST(EventMessage, SpecsThatDoNotFitTheValueGiveTheDefaultForm)
{
    FXErrorItemEventMessage item = ItemWith({std::string("text"), 42, 7LL});
    // A string under a number conversion, a number under a string or pointer-writing conversion,
    // and specs holding more than one conversion are never handed to the formatter.
    EXPECT_EQ(item.GetArgument(1, "%d"), "text");
    EXPECT_EQ(item.GetArgument(2, "%s"), "42");
    EXPECT_EQ(item.GetArgument(2, "%n"), "42");
    EXPECT_EQ(item.GetArgument(2, "%p"), "42");
    EXPECT_EQ(item.GetArgument(2, "%d%s"), "42");
    EXPECT_EQ(item.GetArgument(2, "%%"), "42");
    EXPECT_EQ(item.GetArgument(3, "%c"), "7");
    // A length modifier is rebuilt for the value's own width.
    EXPECT_EQ(item.GetArgument(2, "%llx"), "2a");
    EXPECT_EQ(item.GetArgument(3, "%x"), "7");
    std::string text = "^2%s^1%d^2%n";
    item.UpdateArguments(text);
    // Each placeholder is formatted alone: the mismatched "%s", "%d" and "%n" fall back, giving
    // "42text42".
    EXPECT_EQ(text, "42text42");
}

TEST(EventMessage, FlagsWidthAndPrecisionBelongToTheConversion)
{
    FXErrorItemEventMessage item =
        ItemWith({-3LL, std::string("ab"), 7, 255u, -5L, std::string("abcdef"), 18446744073709551615ULL});
    struct Row {
        unsigned n;
        const char* format;
        const char* expected;
    };
    // Flags, width and precision pass through; under "%08.3X" the precision makes printf pad with
    // spaces rather than zeros.
    const Row rows[] = {
        {1, "%05lld", "-0003"}, {1, "%05d", "-0003"},    {2, "%-4s", "ab  "},       {2, "%4s", "  ab"},
        {3, "%+d", "+7"},       {3, "% d", " 7"},        {3, "%-3d", "7  "},
        {4, "%#x", "0xff"},     {4, "%#o", "0377"},      {4, "%08.3X", "     0FF"}, {5, "%+6ld", "    -5"},
        {6, "%.3s", "abc"},     {6, "%-8.2s", "ab      "}, {7, "%25llu", "     18446744073709551615"},
        {3, "%.0d", "7"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(item.GetArgument(row.n, row.format), row.expected) << row.format;

    // What could reach an argument that was never passed still gives the default form.
    for (const char* format : {"%n", "%5n", "%*d", "%1$d", "%d%d", "%-*d", "%.*d", "%5", "%-", "%05", "%5.2", "%-3d|"})
        EXPECT_EQ(item.GetArgument(3, format), "7") << format;
    EXPECT_EQ(item.GetArgument(2, "%*s"), "ab");
    // A string under a number conversion falls back even with flags and width.
    EXPECT_EQ(item.GetArgument(2, "%05d"), "ab");
}

TEST(EventMessage, LookupSwitch)
{
    int before = FXErrorUtil::s_nEventMessageLookupDisabled.load();
    // Disabling clears the lookup pointer and raises the disable counter by one.
    EXPECT_FALSE(FXErrorUtil::UnloadAndDisableEventMessageLookup().IsError());
    EXPECT_FALSE(FXErrorUtil::s_ptrEventMessageLookup);
    EXPECT_EQ(FXErrorUtil::s_nEventMessageLookupDisabled.load(), before + 1);
    // Enabling lowers the counter back, so later tests see the starting value.
    EXPECT_FALSE(FXErrorUtil::EnableEventMessageLookup().IsError());
    EXPECT_EQ(FXErrorUtil::s_nEventMessageLookupDisabled.load(), before);
}

}  // namespace fx_error_event_message_test
