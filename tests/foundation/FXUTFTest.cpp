/*
 * Drives the FXUTF converters between UTF-8, UTF-16 and UTF-32 through one harness. The harness
 * hands each converter a source range and a target of chosen room, then records the returned
 * error, how far the source cursor moved and what was written. The tests pin strict and lenient
 * handling of surrogates, values beyond Unicode and overlong or truncated UTF-8, plus the checks
 * FXUTF::IsLegalUTF8 applies. They also show that a full target leaves the cursors before the
 * first character not converted. Errors are compared through their AsString chains, which carry
 * Win32 codes such as 582, 122 and 111 and the system text for them.
 */
#include "foundation/FXUTF.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "foundation/FXErrorUtil.h"
#include "foundation/FXString.h"

using ::testing::HasSubstr;

namespace fxutf_test {

// Strict mode turns surrogate and out-of-range values into errors. Lenient mode passes or replaces
// them, depending on the converter.
const FXUTF::ConversionFlags kStrict = FXUTF::ConversionStrict;
const FXUTF::ConversionFlags kLenient = FXUTF::ConversionLenient;

// The result of one conversion: the error, how far each cursor moved, and what was written.
template <typename To>
struct Converted {
    // The converter's return value, kept whole so the tests can read both its code and its chain.
    CJyError error;
    // Source units the converter advanced past. After a failure it marks the first unit not
    // converted.
    size_t consumed = 0;
    // Units between the start of the target and where the target cursor ended up.
    std::vector<To> written;
};

// The shape every converter shares: source cursor, source end, target cursor, target end and
// flags. Both cursors are passed by address and moved as units are read and written.
template <typename From, typename To>
using Converter = CJyError (*)(const From**, const From*, To**, To*, FXUTF::ConversionFlags);

template <typename From, typename To>
Converted<To> Convert(Converter<From, To> convert, const std::vector<From>& source, size_t room,
                  FXUTF::ConversionFlags flags)
{
    // One slot more than room gives the target valid storage even when room is 0. The converter is
    // only told about room slots.
    std::vector<To> target(room + 1, 0);
    const From* sourceCursor = source.data();
    To* targetCursor = target.data();
    Converted<To> result;
    result.error = convert(&sourceCursor, source.data() + source.size(), &targetCursor, target.data() + room, flags);
    result.consumed = static_cast<size_t>(sourceCursor - source.data());
    // written is cut at the target cursor, so zero slots beyond it never count.
    result.written.assign(target.data(), targetCursor);
    return result;
}

// The six wrappers fix the types and default to 16 units of room and strict mode.
Converted<UTF32> Utf8To32(const std::vector<UTF8>& source, size_t room = 16, FXUTF::ConversionFlags f = kStrict)
{
    return Convert<UTF8, UTF32>(FXUTF::ConvertUTF8ToUTF32, source, room, f);
}

Converted<UTF8> Utf32To8(const std::vector<UTF32>& source, size_t room = 16, FXUTF::ConversionFlags f = kStrict)
{
    return Convert<UTF32, UTF8>(FXUTF::ConvertUTF32ToUTF8, source, room, f);
}

Converted<UTF8> Utf16To8(const std::vector<UTF16>& source, size_t room = 16, FXUTF::ConversionFlags f = kStrict)
{
    return Convert<UTF16, UTF8>(FXUTF::ConvertUTF16ToUTF8, source, room, f);
}

Converted<UTF16> Utf8To16(const std::vector<UTF8>& source, size_t room = 16, FXUTF::ConversionFlags f = kStrict)
{
    return Convert<UTF8, UTF16>(FXUTF::ConvertUTF8ToUTF16, source, room, f);
}

Converted<UTF16> Utf32To16(const std::vector<UTF32>& source, size_t room = 16, FXUTF::ConversionFlags f = kStrict)
{
    return Convert<UTF32, UTF16>(FXUTF::ConvertUTF32ToUTF16, source, room, f);
}

Converted<UTF32> Utf16To32(const std::vector<UTF16>& source, size_t room = 16, FXUTF::ConversionFlags f = kStrict)
{
    return Convert<UTF16, UTF32>(FXUTF::ConvertUTF16ToUTF32, source, room, f);
}

// The system message for a Win32 code, as the error chain embeds it in parentheses.
std::string Win32Text(unsigned w)
{
    return EWin32Error::AsString(w);
}

TEST(FXUTF, Utf8ToUtf32DecodesAndLetsSurrogateCodePointsThrough)
{
    // Even in strict mode, ED A0 80 decodes to 0xD800 without error and F4 8F BF BF to 0x10FFFF.
    // All ten bytes are consumed.
    Converted<UTF32> r = Utf8To32({0xC3, 0xA9, 0x41, 0xED, 0xA0, 0x80, 0xF4, 0x8F, 0xBF, 0xBF});
    ASSERT_FALSE(r.error.IsError()) << r.error.AsString();
    EXPECT_EQ(r.written, (std::vector<UTF32>{0xE9, 0x41, 0xD800, 0x10FFFF}));
    EXPECT_EQ(r.consumed, 10u);
}

TEST(FXUTF, OverlongSequenceFailsWithTheWholeChain)
{
    // C0 80 is an overlong form. The code 0x80070246 is 0x80070000 | 582. The chain runs from the
    // outer frame, through the frame naming the illegal character, to IsLegalUTF8's check.
    Converted<UTF32> r = Utf8To32({0x41, 0xC0, 0x80});
    EXPECT_EQ(r.error.GetCode(), static_cast<HRESULT>(0x80070246));
    EXPECT_EQ(r.error.AsString(),
              "0x80070246:{FXUTF::ConvertUTF8ToUTF32(274)} + "
              "{FXUTF::ConvertUTF8ToUTF32(229)/Illegal character encountered} + "
              "{FXUTF::IsLegalUTF8(118)/W32.582.(" +
                  Win32Text(582) + ")-Invalid character (1), Character=0xC0, Length=2}");
    // The cursor stops at the offending sequence; what came before stays written.
    EXPECT_EQ(r.consumed, 1u);
    EXPECT_EQ(r.written, (std::vector<UTF32>{0x41}));
}

TEST(FXUTF, SequenceCutShortByTheEndOfTheSource)
{
    // The lead byte 0xE2 needs two more bytes but only one is left, giving Win32 122. The cursor
    // stays on 0xE2, just after the converted 'a'.
    Converted<UTF32> r = Utf8To32({0x61, 0xE2, 0x82});
    EXPECT_TRUE(FXErrorUtil::IsWin32(r.error, 122));
    EXPECT_EQ(r.consumed, 1u);
    EXPECT_THAT(r.error.AsString(), HasSubstr("{FXUTF::ConvertUTF8ToUTF32(221)/W32.122."));
    EXPECT_THAT(r.error.AsString(), HasSubstr("-Too few bytes in source, cannot convert}"));

    // The UTF-16 path fails the same way, here at the very first byte, so consumed is 0.
    Converted<UTF16> r16 = Utf8To16({0xE2, 0x82});
    EXPECT_TRUE(FXErrorUtil::IsWin32(r16.error, 122));
    EXPECT_EQ(r16.consumed, 0u);
    EXPECT_THAT(r16.error.AsString(), HasSubstr("{FXUTF::ConvertUTF8ToUTF16(498)} + {FXUTF::ConvertUTF8ToUTF16(403)"));
}

struct LegalityCase {
    std::vector<UTF8> bytes;
    // Passed as the length instead of bytes.size(), so a row can claim a length its bytes do not
    // have.
    int length;
    unsigned code;
    int line;
    const char* text;
};

TEST(FXUTF, IsLegalUTF8ReportsTheFirstFailingCheck)
{
    // Each row fails one check. A length outside 1 to 4 gives 87. A later byte outside 0x80 to
    // 0xBF gives 582 with its position in parentheses. The second byte must also fit its lead's
    // range: at least A0 after E0, at least 90 after F0, at most 8F after F4. A lead of 0x80, C1
    // or F5 is refused at position 1. {0x41} fails only because 0 is passed as its length.
    const LegalityCase cases[] = {
        {{0x41}, 0, 87, 73, "Unrecognized sequence length, Length=0"},
        {{0xF8, 0x80, 0x80, 0x80, 0x80}, 5, 87, 73, "Unrecognized sequence length, Length=5"},
        {{0xF0, 0x90, 0x80, 0x7F}, 4, 582, 80, "Invalid character (4), Character=0x7F, Length=4"},
        {{0xE1, 0x80, 0xC0}, 3, 582, 85, "Invalid character (3), Character=0xC0, Length=3"},
        {{0xC3, 0xC0}, 2, 582, 90, "Invalid character (2), Character=0xC0, Length=2"},
        {{0xE0, 0x9F, 0x80}, 3, 582, 97, "Invalid character (2,0xE0), Character=0x9F, Length=3"},
        {{0xF0, 0x8F, 0x80, 0x80}, 4, 582, 102, "Invalid character (2,0xF0), Character=0x8F, Length=4"},
        {{0xF4, 0x90, 0x80, 0x80}, 4, 582, 107, "Invalid character (2,0xF4), Character=0x90, Length=4"},
        {{0xC3, 0x41}, 2, 582, 112, "Invalid character (2), Character=0x41, Length=2"},
        {{0x80}, 1, 582, 118, "Invalid character (1), Character=0x80, Length=1"},
        {{0xC1, 0xBF}, 2, 582, 118, "Invalid character (1), Character=0xC1, Length=2"},
        {{0xF5, 0x80, 0x80, 0x80}, 4, 582, 120, "Invalid character (1), Character=0xF5, Length=4"},
    };
    for (const LegalityCase& c : cases) {
        CJyError err = FXUTF::IsLegalUTF8(c.bytes.data(), c.length);
        EXPECT_TRUE(FXErrorUtil::IsWin32(err, c.code)) << c.text;
        // The expected chain is the 0x8007xxxx HRESULT for the code, the IsLegalUTF8 tag with the
        // row's number, "W32.", the code, the system text in parentheses and the row's message.
        EXPECT_EQ(err.AsString(), FXString::Format("0x%X:{FXUTF::IsLegalUTF8(%d)/W32.%u.(", 0x80070000u | c.code,
                                                   c.line, c.code) +
                                      Win32Text(c.code) + ")-" + c.text + "}");
    }
    // Boundary sequences that pass, including ED BF BF, which IsLegalUTF8 accepts although it
    // encodes a surrogate.
    const std::vector<std::vector<UTF8>> legal = {
        {0x00}, {0x7F}, {0xC2, 0x80}, {0xE0, 0xA0, 0x80}, {0xED, 0xBF, 0xBF}, {0xF0, 0x90, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF}};
    for (const auto& bytes : legal)
        EXPECT_FALSE(FXUTF::IsLegalUTF8(bytes.data(), static_cast<int>(bytes.size())).IsError());
}

TEST(FXUTF, Utf32ToUtf8ByteForms)
{
    struct Row {
        UTF32 value;
        std::vector<UTF8> bytes;
    };
    // No row is an error even in strict mode. Values up to 0x1FFFFF get the four-byte form, and
    // 0x200000 gets EF BF BD, the UTF-8 form of U+FFFD.
    const Row rows[] = {
        {0x41, {0x41}},
        {0x7FF, {0xDF, 0xBF}},
        {0xFFFF, {0xEF, 0xBF, 0xBF}},
        {0x10FFFF, {0xF4, 0x8F, 0xBF, 0xBF}},
        // Beyond Unicode but within the four-byte form: written as it is.
        {0x1FFFFF, {0xF7, 0xBF, 0xBF, 0xBF}},
        // Too large for four bytes: the replacement character.
        {0x200000, {0xEF, 0xBF, 0xBD}},
    };
    for (const Row& row : rows) {
        Converted<UTF8> r = Utf32To8({row.value});
        EXPECT_FALSE(r.error.IsError()) << std::hex << row.value;
        EXPECT_EQ(r.written, row.bytes) << std::hex << row.value;
    }
}

TEST(FXUTF, SurrogateValuesStrictAndLenient)
{
    // In strict mode 0xD800 stops the conversion with 582 after 'A' is written, so consumed is 1.
    // The lenient run encodes it as three bytes like any other value.
    Converted<UTF8> strict = Utf32To8({0x41, 0xD800});
    EXPECT_TRUE(FXErrorUtil::IsWin32(strict.error, 582));
    EXPECT_EQ(strict.consumed, 1u);
    EXPECT_THAT(strict.error.AsString(),
                HasSubstr("{FXUTF::ConvertUTF32ToUTF8(202)} + {FXUTF::ConvertUTF32ToUTF8(145)/W32.582."));
    EXPECT_THAT(strict.error.AsString(), HasSubstr("-Illegal character encountered; strict conversion failed, "
                                                   "character=0xD800}"));
    EXPECT_EQ(Utf32To8({0xD800}, 16, kLenient).written, (std::vector<UTF8>{0xED, 0xA0, 0x80}));

    // From UTF-8 to UTF-16, the surrogate bytes fail strictly at the first byte. Leniently they
    // become U+FFFD rather than a lone unit.
    Converted<UTF16> toUtf16 = Utf8To16({0xED, 0xA0, 0x80});
    EXPECT_TRUE(FXErrorUtil::IsWin32(toUtf16.error, 582));
    EXPECT_THAT(toUtf16.error.AsString(), HasSubstr("ConvertUTF8ToUTF16(458)"));
    EXPECT_EQ(toUtf16.consumed, 0u);
    EXPECT_EQ(Utf8To16({0xED, 0xA0, 0x80}, 16, kLenient).written, (std::vector<UTF16>{0xFFFD}));

    // From UTF-32 to UTF-16, a lone 0xDC00 fails strictly but passes through unchanged leniently,
    // unlike the UTF-8 path above.
    Converted<UTF16> from32 = Utf32To16({0xDC00});
    EXPECT_THAT(from32.error.AsString(), HasSubstr("ConvertUTF32ToUTF16(524)"));
    EXPECT_EQ(Utf32To16({0xDC00}, 16, kLenient).written, (std::vector<UTF16>{0xDC00}));
}

TEST(FXUTF, Utf16PairsAndUnpairedSurrogates)
{
    // A well-formed pair joins into the one code point 0x1F600 in both target forms.
    EXPECT_EQ(Utf16To8({0xD83D, 0xDE00}).written, (std::vector<UTF8>{0xF0, 0x9F, 0x98, 0x80}));
    EXPECT_EQ(Utf16To32({0xD83D, 0xDE00}).written, (std::vector<UTF32>{0x1F600}));

    // A high surrogate followed by an ordinary unit.
    Converted<UTF8> strict = Utf16To8({0xD83D, 0x0041});
    // Strictly, the error names the unit after the high surrogate, and the cursor stays on the
    // high surrogate.
    EXPECT_TRUE(FXErrorUtil::IsWin32(strict.error, 582));
    EXPECT_THAT(strict.error.AsString(), HasSubstr("ConvertUTF16ToUTF8(310)"));
    EXPECT_THAT(strict.error.AsString(), HasSubstr("character=0x41}"));
    EXPECT_EQ(strict.consumed, 0u);
    // Leniently, the UTF-8 target gets the high surrogate on its own as a three-byte form,
    // followed by 'A'. The UTF-32 target keeps 0xD83D as it is.
    EXPECT_EQ(Utf16To8({0xD83D, 0x0041}, 16, kLenient).written, (std::vector<UTF8>{0xED, 0xA0, 0xBD, 0x41}));

    Converted<UTF32> strict32 = Utf16To32({0xD83D, 0x0041});
    EXPECT_THAT(strict32.error.AsString(), HasSubstr("ConvertUTF16ToUTF32(586)"));
    EXPECT_EQ(Utf16To32({0xD83D, 0x0041}, 16, kLenient).written, (std::vector<UTF32>{0xD83D, 0x41}));

    // A lone low surrogate.
    EXPECT_THAT(Utf16To8({0xDE00}).error.AsString(), HasSubstr("ConvertUTF16ToUTF8(328)"));
    // A lone low surrogate fails strictly and passes through leniently in both target forms.
    EXPECT_EQ(Utf16To8({0xDE00}, 16, kLenient).written, (std::vector<UTF8>{0xED, 0xB8, 0x80}));
    EXPECT_THAT(Utf16To32({0xDE00}).error.AsString(), HasSubstr("ConvertUTF16ToUTF32(594)"));
    EXPECT_EQ(Utf16To32({0xDE00}, 16, kLenient).written, (std::vector<UTF32>{0xDE00}));

    // A high surrogate that ends the source.
    for (FXUTF::ConversionFlags f : {kStrict, kLenient}) {
        // With a high surrogate as the last unit, the UTF-8 converter stops with 122 in either
        // mode and leaves that unit unconsumed. The UTF-32 converter succeeds and writes 0xD83D
        // unchanged.
        Converted<UTF8> to8 = Utf16To8({0x41, 0xD83D}, 16, f);
        EXPECT_TRUE(FXErrorUtil::IsWin32(to8.error, 122));
        EXPECT_THAT(to8.error.AsString(), HasSubstr("ConvertUTF16ToUTF8(318)"));
        EXPECT_EQ(to8.consumed, 1u);
        Converted<UTF32> to32 = Utf16To32({0x41, 0xD83D}, 16, f);
        EXPECT_FALSE(to32.error.IsError());
        EXPECT_EQ(to32.written, (std::vector<UTF32>{0x41, 0xD83D}));
    }
}

TEST(FXUTF, Utf32ToUtf16BeyondUnicode)
{
    // Strictly, 0x110000 is noted as 582 but the conversion goes on. Nothing is written for it,
    // the rest is converted, all three units are consumed, and the noted error is returned at the
    // end.
    Converted<UTF16> strict = Utf32To16({0x110000, 0x41, 0x1F600});
    EXPECT_TRUE(FXErrorUtil::IsWin32(strict.error, 582));
    EXPECT_THAT(strict.error.AsString(), HasSubstr("ConvertUTF32ToUTF16(534)"));
    EXPECT_EQ(strict.written, (std::vector<UTF16>{0x41, 0xD83D, 0xDE00}));
    EXPECT_EQ(strict.consumed, 3u);
    // A later failure replaces the noted one.
    Converted<UTF16> replaced = Utf32To16({0x110000, 0x41, 0x42}, 1);
    // With room 1, 'A' fills the target and 0x42 fails with 111, which replaces the noted 582.
    EXPECT_TRUE(FXErrorUtil::IsWin32(replaced.error, 111));
    // Leniently, the out-of-range value becomes U+FFFD.
    EXPECT_EQ(Utf32To16({0x110000}, 16, kLenient).written, (std::vector<UTF16>{0xFFFD}));
}

TEST(FXUTF, TargetTooSmallLeavesTheCursorsAtTheFirstCharacterNotConverted)
{
    // A surrogate pair fits in exactly two units.
    Converted<UTF16> pair = Utf32To16({0x1F600}, 2);
    EXPECT_FALSE(pair.error.IsError());
    EXPECT_EQ(pair.written, (std::vector<UTF16>{0xD83D, 0xDE00}));

    // After 'A' only one unit is left, too few for the pair. The converter writes no half of it,
    // returns 111 and leaves the cursor on 0x1F600.
    Converted<UTF16> noRoomForPair = Utf32To16({0x41, 0x1F600}, 2);
    EXPECT_TRUE(FXErrorUtil::IsWin32(noRoomForPair.error, 111));
    EXPECT_THAT(noRoomForPair.error.AsString(), HasSubstr("ConvertUTF32ToUTF16(547)/W32.111."));
    EXPECT_THAT(noRoomForPair.error.AsString(), HasSubstr("-Insufficient target buffer size}"));
    EXPECT_EQ(noRoomForPair.consumed, 1u);
    EXPECT_EQ(noRoomForPair.written, (std::vector<UTF16>{0x41}));

    // Every converter keeps the same rule: a character that does not fit is neither written nor
    // consumed. Here é needs one UTF-32 slot, and none is left after 'a'.
    Converted<UTF32> to32 = Utf8To32({0x61, 0xC3, 0xA9}, 1);
    EXPECT_THAT(to32.error.AsString(), HasSubstr("ConvertUTF8ToUTF32(257)"));
    EXPECT_EQ(to32.consumed, 1u);
    EXPECT_EQ(to32.written, (std::vector<UTF32>{0x61}));

    // é needs two UTF-8 bytes, but only one is left after 'a'.
    Converted<UTF8> to8 = Utf32To8({0x61, 0xE9}, 2);
    EXPECT_THAT(to8.error.AsString(), HasSubstr("ConvertUTF32ToUTF8(178)"));
    EXPECT_EQ(to8.consumed, 1u);

    // The pair becomes four UTF-8 bytes, but only three remain after 'a'.
    Converted<UTF8> from16 = Utf16To8({0x61, 0xD83D, 0xDE00}, 4);
    EXPECT_THAT(from16.error.AsString(), HasSubstr("ConvertUTF16ToUTF8(361)"));
    EXPECT_EQ(from16.consumed, 1u);

    Converted<UTF16> from8 = Utf8To16({0x61, 0x62}, 1);
    EXPECT_THAT(from8.error.AsString(), HasSubstr("ConvertUTF8ToUTF16(445)"));
    EXPECT_EQ(from8.consumed, 1u);

    // The four-byte sequence becomes a UTF-16 pair of two units, but only one is left.
    Converted<UTF16> pairFrom8 = Utf8To16({0x61, 0xF0, 0x9F, 0x98, 0x80}, 2);
    EXPECT_THAT(pairFrom8.error.AsString(), HasSubstr("ConvertUTF8ToUTF16(486)"));
    EXPECT_EQ(pairFrom8.consumed, 1u);

    Converted<UTF32> from16to32 = Utf16To32({0x61, 0xD83D, 0xDE00}, 1);
    EXPECT_THAT(from16to32.error.AsString(), HasSubstr("ConvertUTF16ToUTF32(601)"));
    EXPECT_EQ(from16to32.consumed, 1u);

    // With no room at all the first character already fails and nothing is consumed.
    Converted<UTF16> fullAtStart = Utf32To16({0x61}, 0);
    EXPECT_THAT(fullAtStart.error.AsString(), HasSubstr("ConvertUTF32ToUTF16(513)"));
    EXPECT_EQ(fullAtStart.consumed, 0u);
}

TEST(FXUTF, CopiesStopWhenTheTargetFills)
{
    // The copy functions stop with 111 when the target fills, after copying as many units as fit.
    Converted<UTF16> c16 = Convert<UTF16, UTF16>(FXUTF::CopyUTF16ToUTF16, {1, 2, 3}, 2, kStrict);
    EXPECT_EQ(c16.error.AsString().substr(0, 11), "0x8007006F:");
    EXPECT_THAT(c16.error.AsString(), HasSubstr("{FXUTF::CopyUTF16ToUTF16(641)} + {FXUTF::CopyUTF16ToUTF16(632)"));
    EXPECT_EQ(c16.consumed, 2u);
    EXPECT_EQ(c16.written, (std::vector<UTF16>{1, 2}));

    // CopyUTF32ToUTF32 copies 0xD800 and 0x110000 without rejecting them, even in strict mode.
    // With room 2 both fit and there is no error.
    Converted<UTF32> c32 = Convert<UTF32, UTF32>(FXUTF::CopyUTF32ToUTF32, {0xD800, 0x110000}, 1, kStrict);
    EXPECT_THAT(c32.error.AsString(), HasSubstr("{FXUTF::CopyUTF32ToUTF32(672)} + {FXUTF::CopyUTF32ToUTF32(663)"));
    EXPECT_EQ(c32.written, (std::vector<UTF32>{0xD800}));
    Converted<UTF32> fits = Convert<UTF32, UTF32>(FXUTF::CopyUTF32ToUTF32, {0xD800, 0x110000}, 2, kStrict);
    EXPECT_FALSE(fits.error.IsError());
}

TEST(FXUTF, EmptySourceSucceedsWithoutTargetRoom)
{
    // An empty source succeeds even with no target room, unlike the room-0 case with a character
    // to convert.
    EXPECT_FALSE(Utf8To32({}, 0).error.IsError());
    EXPECT_FALSE(Utf32To16({}, 0).error.IsError());
    EXPECT_FALSE(Utf16To8({}, 0).error.IsError());
}

TEST(FXUTF, RoundTripThroughAllThreeForms)
{
    // The terminating 0 is an ordinary character to the converters and comes through every form.
    // The eleven bytes become five UTF-32 values and come back as the same bytes.
    const std::vector<UTF8> text = {'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80, 0};
    Converted<UTF16> utf16 = Utf8To16(text, 32);
    ASSERT_FALSE(utf16.error.IsError());
    Converted<UTF32> utf32 = Utf16To32(utf16.written, 32);
    ASSERT_FALSE(utf32.error.IsError());
    EXPECT_EQ(utf32.written, (std::vector<UTF32>{'a', 0xE9, 0x20AC, 0x1F600, 0}));
    Converted<UTF16> back16 = Utf32To16(utf32.written, 32);
    EXPECT_EQ(back16.written, utf16.written);
    Converted<UTF8> utf8 = Utf16To8(back16.written, 32);
    ASSERT_FALSE(utf8.error.IsError());
    EXPECT_EQ(utf8.written, text);
}

}  // namespace fxutf_test
