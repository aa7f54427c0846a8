/*
 * Implements the FXUTF converters. Each is a loop that reads one character, checks it and the room
 * left in the target, writes it, and only then advances the source cursor. UTF-8 input goes
 * through ReadUTF8 and IsLegalUTF8, UTF-16 input through ReadUTF16, and the bit-level helpers come
 * from FXUTFUnits. Every failure builds a CJyError that names a fixed site of the converter. Each
 * converter then writes its cursors back and lets Finish push its closing site onto any failure.
 */
#include "foundation/FXUTF.h"

#include "foundation/FXErrorUtil.h"
#include "foundation/FXUTFUnits.h"

namespace {

// Error chains name the converters by these fixed sites, so that a chain reads the same whatever
// the build; log readers and callers' tests match on them.
const char* const kFile = "UTF";
const char* const kIsLegal = "CJyError FXUTF::IsLegalUTF8(const UTF8*, int)";
const char* const k32To8 =
    "CJyError FXUTF::ConvertUTF32ToUTF8(const UTF32**, const UTF32*, UTF8**, UTF8*, FXUTF::ConversionFlags)";
const char* const k8To32 =
    "CJyError FXUTF::ConvertUTF8ToUTF32(const UTF8**, const UTF8*, UTF32**, UTF32*, FXUTF::ConversionFlags)";
const char* const k16To8 =
    "CJyError FXUTF::ConvertUTF16ToUTF8(const UTF16**, const UTF16*, UTF8**, UTF8*, FXUTF::ConversionFlags)";
const char* const k8To16 =
    "CJyError FXUTF::ConvertUTF8ToUTF16(const UTF8**, const UTF8*, UTF16**, UTF16*, FXUTF::ConversionFlags)";
const char* const k32To16 =
    "CJyError FXUTF::ConvertUTF32ToUTF16(const UTF32**, const UTF32*, UTF16**, UTF16*, FXUTF::ConversionFlags)";
const char* const k16To32 =
    "CJyError FXUTF::ConvertUTF16ToUTF32(const UTF16**, const UTF16*, UTF32**, UTF32*, FXUTF::ConversionFlags)";
const char* const kCopy16 =
    "CJyError FXUTF::CopyUTF16ToUTF16(const UTF16**, const UTF16*, UTF16**, UTF16*, FXUTF::ConversionFlags)";
const char* const kCopy32 =
    "CJyError FXUTF::CopyUTF32ToUTF32(const UTF32**, const UTF32*, UTF32**, UTF32*, FXUTF::ConversionFlags)";

const char* const kIllegalCharacter = "Illegal character encountered";
// StrictFailure fills %llX with the offending unit or code point, widened to unsigned long long.
const char* const kStrictFailed = "Illegal character encountered; strict conversion failed, character=0x%llX";
const char* const kTooFewBytes = "Too few bytes in source, cannot convert";
const char* const kTargetTooSmall = "Insufficient target buffer size";

// U+FFFD, the Unicode replacement character, is written by lenient paths in place of values they
// cannot represent.
const UTF32 kReplacement = 0xFFFD;
using namespace FXUTFUnits;

bool IsStrict(FXUTF::ConversionFlags flags)
{
    // Only ConversionStrict (0) is strict; any other value, even one outside the enum, takes the
    // lenient paths.
    return flags == FXUTF::ConversionStrict;
}

CJyError StrictFailure(const char* function, int line, UTF32 ch)
{
    // 582 is the illegal-character code that all strict rejections share.
    return FXErrorUtil::ErrorWin32(FXCodeLocation(kFile, function, line), 582, kStrictFailed,
                                   static_cast<unsigned long long>(ch));
}

CJyError Failure(const char* function, int line, unsigned int code, const char* text)
{
    // Passing the text through "%s" keeps a message from ever being read as a format string.
    return FXErrorUtil::ErrorWin32(FXCodeLocation(kFile, function, line), code, "%s", text);
}

// Pushes the converter's own site onto a failed result.
CJyError Finish(CJyError result, const char* function, int line)
{
    // A success passes through unchanged, so every converter can return Finish's result in all
    // cases.
    if (result.IsError())
        result.Push(FXCodeLocation(kFile, function, line));
    return result;
}

CJyError InvalidCharacter(int line, const char* which, UTF8 ch, int length)
{
    // which names the check that failed: the byte position tested, with the lead byte for the
    // lead-specific checks.
    return FXErrorUtil::ErrorWin32(FXCodeLocation(kFile, kIsLegal, line), 582,
                                   "Invalid character (%s), Character=0x%X, Length=%d", which,
                                   static_cast<unsigned>(ch), length);
}

// Where a UTF-16 reader reports its failures; atEnd 0 means that a high surrogate ending the
// source is read as it is.
struct UTF16Sites {
    const char* function;
    // Site used in strict mode when a high surrogate is followed by a unit that is not a low
    // surrogate.
    int afterHigh;
    int atEnd;
    // Site used in strict mode for a low surrogate met without a high one before it.
    int lone;
};

}  // namespace

namespace FXUTF {

namespace {

// Reads the UTF-8 sequence at source into ch and its byte count into length. Fails with 122 when
// the sequence runs past end, or with the legality failure and "Illegal character encountered".
CJyError ReadUTF8(const UTF8* source, const UTF8* end, const char* function, int tooFewLine, int illegalLine,
                  UTF32& ch, int& length)
{
    int trailing = TrailingBytes(*source);
    // trailing counts the continuation bytes the lead announces, and the sequence needs trailing +
    // 1 bytes. With a three-byte lead (trailing 2) and only two bytes left, 2 >= 2 fails with 122
    // before any byte past end is read.
    if (trailing >= end - source)
        return Failure(function, tooFewLine, 122, kTooFewBytes);
    CJyError legal = IsLegalUTF8(source, trailing + 1);
    if (legal.IsError()) {
        // IsLegalUTF8's own chain is kept and this converter's site is added on top, so the chain
        // names both the check and the converter.
        legal.Push(FXCodeLocation(kFile, function, illegalLine), "%s", kIllegalCharacter);
        return legal;
    }
    ch = DecodeSequence(source, trailing);
    length = trailing + 1;
    return CJyError::Success();
}

// Reads the UTF-16 character at source (a pair, or one unit) into ch and its unit count into
// units. Strict mode rejects unpaired surrogates; lenient mode reads them as they are.
CJyError ReadUTF16(const UTF16* source, const UTF16* end, ConversionFlags flags, const UTF16Sites& sites, UTF32& ch,
                   int& units)
{
    ch = source[0];
    units = 1;
    if (IsHighSurrogate(ch)) {
        if (end - source < 2) {
            if (sites.atEnd != 0)
                return Failure(sites.function, sites.atEnd, 122, kTooFewBytes);
            return CJyError::Success();
        }
        // In lenient mode, a high surrogate followed by a unit that is not a low surrogate leaves
        // ch as the high surrogate alone with units 1, so the next unit is read on its own in the
        // next call.
        UTF32 next = source[1];
        if (IsLowSurrogate(next)) {
            ch = CombineSurrogates(ch, next);
            units = 2;
        } else if (IsStrict(flags)) {
            return StrictFailure(sites.function, sites.afterHigh, next);
        }
    } else if (IsStrict(flags) && IsLowSurrogate(ch)) {
        return StrictFailure(sites.function, sites.lone, ch);
    }
    return CJyError::Success();
}

}  // namespace

CJyError IsLegalUTF8(const UTF8* source, int length)
{
    // The checks run from the last byte of the sequence backward, so the first failure reported is
    // the one furthest from the lead.
    if (length < 1 || length > 4)
        return FXErrorUtil::ErrorWin32(FXCodeLocation(kFile, kIsLegal, 73), 87,
                                       "Unrecognized sequence length, Length=%d", length);
    // The third and fourth bytes must be continuation bytes in 0x80..0xBF.
    if (length == 4 && (source[3] < 0x80 || source[3] > 0xBF))
        return InvalidCharacter(80, "4", source[3], length);
    if (length >= 3 && (source[2] < 0x80 || source[2] > 0xBF))
        return InvalidCharacter(85, "3", source[2], length);
    if (length >= 2) {
        UTF8 second = source[1];
        if (second > 0xBF)
            return InvalidCharacter(90, "2", second, length);
        // The lead narrows the second byte's range. After 0xE0 it must be at least 0xA0, and after
        // 0xF0 at least 0x90, so no value takes more bytes than it needs. After 0xF4 it must be at
        // most 0x8F, which keeps the value within 0x10FFFF.
        switch (source[0]) {
        case 0xE0:
            if (second < 0xA0)
                return InvalidCharacter(97, "2,0xE0", second, length);
            break;
        case 0xF0:
            if (second < 0x90)
                return InvalidCharacter(102, "2,0xF0", second, length);
            break;
        case 0xF4:
            if (second > 0x8F)
                return InvalidCharacter(107, "2,0xF4", second, length);
            break;
        default:
            if (second < 0x80)
                return InvalidCharacter(112, "2", second, length);
            break;
        }
    }
    // 0x80..0xBF are continuation bytes, and 0xC0 and 0xC1 could only start over-long two-byte
    // forms. Leads above 0xF4 would start values beyond 0x10FFFF.
    if (source[0] >= 0x80 && source[0] < 0xC2)
        return InvalidCharacter(118, "1", source[0], length);
    if (source[0] > 0xF4)
        return InvalidCharacter(120, "1", source[0], length);
    return CJyError::Success();
}

CJyError ConvertUTF32ToUTF8(const UTF32** sourceStart, const UTF32* sourceEnd, UTF8** targetStart, UTF8* targetEnd,
                            ConversionFlags flags)
{
    CJyError result;
    const UTF32* source = *sourceStart;
    UTF8* target = *targetStart;
    while (source < sourceEnd) {
        UTF32 ch = *source;
        // The surrogate test runs before the replacement, so in lenient mode a surrogate is
        // encoded as itself.
        if (IsStrict(flags) && IsSurrogate(ch)) {
            result = StrictFailure(k32To8, 145, ch);
            break;
        }
        // Values up to 0x1FFFFF still fit the four-byte form and are written as they are.
        if (ch > 0x1FFFFF)
            ch = kReplacement;
        int bytes = EncodedLength(ch);
        // Room for the whole sequence is checked before writing, so a short target never receives
        // part of a character, and source stays on that character.
        if (targetEnd - target < bytes) {
            result = Failure(k32To8, 178, 111, kTargetTooSmall);
            break;
        }
        EncodeSequence(ch, bytes, target);
        target += bytes;
        ++source;
    }
    *sourceStart = source;
    *targetStart = target;
    return Finish(result, k32To8, 202);
}

CJyError ConvertUTF8ToUTF32(const UTF8** sourceStart, const UTF8* sourceEnd, UTF32** targetStart, UTF32* targetEnd,
                            ConversionFlags)
{
    CJyError result;
    const UTF8* source = *sourceStart;
    UTF32* target = *targetStart;
    while (source < sourceEnd) {
        UTF32 ch = 0;
        int length = 0;
        // ReadUTF8 runs before the target check, so a bad or cut-short sequence is reported even
        // when the target is full.
        result = ReadUTF8(source, sourceEnd, k8To32, 221, 229, ch, length);
        if (result.IsError())
            break;
        if (target >= targetEnd) {
            result = Failure(k8To32, 257, 111, kTargetTooSmall);
            break;
        }
        *target++ = ch;
        // source advances only after the write, so after any break it points at the start of the
        // unconverted sequence.
        source += length;
    }
    *sourceStart = source;
    *targetStart = target;
    return Finish(result, k8To32, 274);
}

CJyError ConvertUTF16ToUTF8(const UTF16** sourceStart, const UTF16* sourceEnd, UTF8** targetStart, UTF8* targetEnd,
                            ConversionFlags flags)
{
    CJyError result;
    const UTF16* source = *sourceStart;
    UTF8* target = *targetStart;
    while (source < sourceEnd) {
        UTF32 ch = 0;
        int units = 0;
        // The sites fill function, afterHigh, atEnd and lone in that order. atEnd is non-zero, so
        // a high surrogate that ends the source fails with 122.
        result = ReadUTF16(source, sourceEnd, flags, {k16To8, 310, 318, 328}, ch, units);
        if (result.IsError())
            break;
        // In lenient mode an unpaired surrogate arrives here as a value in the surrogate range and
        // is encoded as a three-byte sequence.
        int bytes = EncodedLength(ch);
        if (targetEnd - target < bytes) {
            result = Failure(k16To8, 361, 111, kTargetTooSmall);
            break;
        }
        EncodeSequence(ch, bytes, target);
        target += bytes;
        source += units;
    }
    *sourceStart = source;
    *targetStart = target;
    return Finish(result, k16To8, 386);
}

CJyError ConvertUTF8ToUTF16(const UTF8** sourceStart, const UTF8* sourceEnd, UTF16** targetStart, UTF16* targetEnd,
                            ConversionFlags flags)
{
    CJyError result;
    const UTF8* source = *sourceStart;
    UTF16* target = *targetStart;
    while (source < sourceEnd) {
        UTF32 ch = 0;
        int length = 0;
        result = ReadUTF8(source, sourceEnd, k8To16, 403, 411, ch, length);
        if (result.IsError())
            break;
        // One free unit is checked first; a supplementary character is then checked again for a
        // second unit.
        if (target >= targetEnd) {
            result = Failure(k8To16, 445, 111, kTargetTooSmall);
            break;
        }
        if (ch <= 0xFFFF) {
            if (IsSurrogate(ch)) {
                if (IsStrict(flags)) {
                    result = StrictFailure(k8To16, 458, ch);
                    break;
                }
                *target++ = static_cast<UTF16>(kReplacement);
            } else {
                *target++ = static_cast<UTF16>(ch);
            }
        } else {
            // Validated four-byte sequences never exceed 0x10FFFF, so every value here has a pair.
            if (targetEnd - target < 2) {
                result = Failure(k8To16, 486, 111, kTargetTooSmall);
                break;
            }
            // For example, U+1F600 becomes 0xF600: its top ten bits, 0x3D, go into the high
            // surrogate and its low ten bits, 0x200, into the low one.
            ch -= 0x10000;
            *target++ = static_cast<UTF16>((ch >> 10) + kHighFirst);
            *target++ = static_cast<UTF16>((ch & 0x3FF) + kLowFirst);
        }
        source += length;
    }
    *sourceStart = source;
    *targetStart = target;
    return Finish(result, k8To16, 498);
}

CJyError ConvertUTF32ToUTF16(const UTF32** sourceStart, const UTF32* sourceEnd, UTF16** targetStart,
                             UTF16* targetEnd, ConversionFlags flags)
{
    CJyError result;
    const UTF32* source = *sourceStart;
    UTF16* target = *targetStart;
    while (source < sourceEnd) {
        // The target is checked before the character is examined, so even a strict out-of-range
        // value, which writes nothing, needs one free unit to be reached.
        if (target >= targetEnd) {
            result = Failure(k32To16, 513, 111, kTargetTooSmall);
            break;
        }
        UTF32 ch = *source;
        if (ch <= 0xFFFF) {
            if (IsStrict(flags) && IsSurrogate(ch)) {
                result = StrictFailure(k32To16, 524, ch);
                break;
            }
            *target++ = static_cast<UTF16>(ch);
        } else if (ch > 0x10FFFF) {
            // Strict mode notes the value and goes on; the note is returned unless a later failure
            // replaces it.
            if (IsStrict(flags))
                result = StrictFailure(k32To16, 534, ch);
            else
                *target++ = static_cast<UTF16>(kReplacement);
        } else {
            // A pair needs two units, so with exactly one unit left the character stays under the
            // source cursor.
            if (targetEnd - target < 2) {
                result = Failure(k32To16, 547, 111, kTargetTooSmall);
                break;
            }
            ch -= 0x10000;
            *target++ = static_cast<UTF16>((ch >> 10) + kHighFirst);
            *target++ = static_cast<UTF16>((ch & 0x3FF) + kLowFirst);
        }
        // This is also reached after a strict out-of-range value, which is skipped rather than
        // left under the cursor.
        ++source;
    }
    *sourceStart = source;
    *targetStart = target;
    return Finish(result, k32To16, 559);
}

CJyError ConvertUTF16ToUTF32(const UTF16** sourceStart, const UTF16* sourceEnd, UTF32** targetStart,
                             UTF32* targetEnd, ConversionFlags flags)
{
    CJyError result;
    const UTF16* source = *sourceStart;
    UTF32* target = *targetStart;
    while (source < sourceEnd) {
        UTF32 ch = 0;
        int units = 0;
        // A high surrogate that ends the source is written as it is.
        result = ReadUTF16(source, sourceEnd, flags, {k16To32, 586, 0, 594}, ch, units);
        if (result.IsError())
            break;
        // The character is read before the target check, so an illegal unit is reported even when
        // the target is full.
        if (target >= targetEnd) {
            result = Failure(k16To32, 601, 111, kTargetTooSmall);
            break;
        }
        *target++ = ch;
        source += units;
    }
    *sourceStart = source;
    *targetStart = target;
    return Finish(result, k16To32, 610);
}

namespace {

// Copies unit by unit without looking at content. On a short target both cursors stop at the first
// unit not copied: five source units into three slots leave *sourceStart at the fourth unit.
template <typename Unit>
CJyError CopyUnits(const Unit** sourceStart, const Unit* sourceEnd, Unit** targetStart, Unit* targetEnd,
                   const char* function, int failLine, int finalLine)
{
    CJyError result;
    const Unit* source = *sourceStart;
    Unit* target = *targetStart;
    while (source < sourceEnd) {
        if (target >= targetEnd) {
            result = Failure(function, failLine, 111, kTargetTooSmall);
            break;
        }
        *target++ = *source++;
    }
    *sourceStart = source;
    *targetStart = target;
    return Finish(result, function, finalLine);
}

}  // namespace

CJyError CopyUTF16ToUTF16(const UTF16** sourceStart, const UTF16* sourceEnd, UTF16** targetStart, UTF16* targetEnd,
                          ConversionFlags)
{
    // The two copy wrappers differ only in the unit type and the sites they name.
    return CopyUnits(sourceStart, sourceEnd, targetStart, targetEnd, kCopy16, 632, 641);
}

CJyError CopyUTF32ToUTF32(const UTF32** sourceStart, const UTF32* sourceEnd, UTF32** targetStart, UTF32* targetEnd,
                          ConversionFlags)
{
    return CopyUnits(sourceStart, sourceEnd, targetStart, targetEnd, kCopy32, 663, 672);
}

}  // namespace FXUTF
