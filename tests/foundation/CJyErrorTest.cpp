/*
 * Pins down how CJyError builds and prints its chain of items, how copies share that chain, and
 * how FXCodeLocation, EErrorOutputFormat and the log writer format their text. Errors are made
 * through FXErrorUtil family makers (errno, Win32, int). Push grows them by adding a location
 * item, and << attaches arguments to the newest item. Expected strings are compared whole or by
 * substring, so any change to the printed layout shows up here.
 */
#include "foundation/CJyError.h"

#include <gtest/gtest.h>

#include "common/CapturingLogWriter.h"
#include "foundation/FXErrorUtil.h"

namespace c_jy_error_test {

// A location made of a class, the full signature as a compiler reports it, and a line. Only the
// name part and the line appear in text.
const FXCodeLocation kOpen("CJyFile", "CJyError CJyFile::Open(const char*, int)", 120);
const FXCodeLocation kLoad("Loader", "CJyError Load()", 40);

TEST(CJyError, ChainPrintsNewestFirstWithSystemText)
{
    CJyError err = FXErrorUtil::ErrorErrNo(kOpen, 2);
    err.Push(kLoad);
    // The code is 0xECCC0000 plus the errno, 2 here. Items print newest first, joined by " + ",
    // and the errno item adds the system text.
    EXPECT_EQ(err.AsString(), "0xECCC0002:{Load(40)} + {CJyFile::Open(120)/ErrNo.2.(No such file or directory)}");
    EXPECT_TRUE(err.IsError());
}

TEST(CJyError, DefaultValueIsSuccess)
{
    CJyError ok;
    EXPECT_FALSE(ok.IsError());
    EXPECT_EQ(ok.AsString(), "Success");
    EXPECT_EQ(ok.AsString(EErrorOutputFormat::USER_SINGLE_LINE_CODE), "Success");
    EXPECT_EQ(ok.AsString(EErrorOutputFormat::USER_SINGLE_LINE_DESCRIPTION_CODE), "Success");
    EXPECT_EQ(CJyError::Success().AsString(), "Success");
}

TEST(CJyError, FailureWithoutItemsPrintsItsCode)
{
    // What a family maker leaves when its item could not be allocated.
    CJyError err(-5, FXErrorItemPtr());
    EXPECT_EQ(err.Chain(), nullptr);
    // Without items only the code prints: -5 shows as its 32-bit two's-complement form,
    // 0xFFFFFFFB.
    EXPECT_EQ(err.AsString(), "0xFFFFFFFB");
    EXPECT_EQ(err.AsString(EErrorOutputFormat::USER_SINGLE_LINE_CODE), "Error (code 0xFFFFFFFB)");
    EXPECT_EQ(err.AsString(EErrorOutputFormat::USER_SINGLE_LINE_DESCRIPTION_CODE), "Error (code 0xFFFFFFFB)");
}

TEST(CJyError, PushOntoSuccessMakesChainWithZeroCode)
{
    CJyError err;
    err.Push(kLoad);
    // IsError follows the code, not the chain, so pushing onto success stays a success that prints
    // as 0x0.
    EXPECT_FALSE(err.IsError());
    EXPECT_EQ(err.AsString(), "0x0:{Load(40)}");
}

TEST(CJyError, CopiesShareTheChainUntilDeepCopy)
{
    CJyError original = FXErrorUtil::ErrorWin32(kOpen, 2);
    CJyError shared = original;
    shared.Push(kLoad);
    // Copies share one chain, so a push on the copy shows in the original. Copy() makes an
    // independent chain with the same code.
    EXPECT_NE(original.AsString().find("Load(40)"), std::string::npos);

    CJyError deep = original.Copy();
    deep.Push(FXCodeLocation("x", "void Other()", 7));
    EXPECT_EQ(original.AsString().find("Other(7)"), std::string::npos);
    EXPECT_NE(deep.AsString().find("Other(7)"), std::string::npos);
    EXPECT_EQ(deep.GetCode(), original.GetCode());
}

TEST(CJyError, CopyBeforeFirstItemStaysWithoutItems)
{
    CJyError a;
    CJyError b = a;
    a.Push(kLoad);
    // b took no chain from a, so the chain Push creates later belongs to a only.
    EXPECT_EQ(b.AsString(), "Success");
}

TEST(CJyError, DeepCopyKeepsOrderAndDropsArgumentsOfDescriptions)
{
    CJyError err = FXErrorUtil::ErrorErrNo(kOpen, 2, "File=%s", "a");
    err << "arg-of-errno-item";
    err.Push(kLoad);
    err << std::string("arg-of-bare-item");
    CJyError copy = err.Copy();
    // The printed text matches even though the errno item lost its argument, so arguments of
    // family items do not feed the text.
    EXPECT_EQ(copy.AsString(), err.AsString());
    const auto& items = copy.Chain()->items;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items.front()->Arguments().size(), 1u);  // bare item keeps its arguments
    EXPECT_TRUE(items.back()->Arguments().empty());     // family items do not
}

TEST(CJyError, StreamingArguments)
{
    CJyError empty;
    // Streaming into an error with no chain is dropped rather than creating one.
    empty << "ignored";
    EXPECT_EQ(empty.Chain(), nullptr);

    CJyError err = FXErrorUtil::ErrorInt(kOpen, 3);
    err << static_cast<const char*>(nullptr) << 5;
    const auto& params = CJyErrorBroker::GetParameters(err);
    ASSERT_EQ(params.size(), 2u);
    // A null C string is stored as an empty std::string; other values keep their own type in the
    // boost::any.
    EXPECT_EQ(boost::any_cast<std::string>(params[0]), "");
    EXPECT_EQ(boost::any_cast<int>(params[1]), 5);
    EXPECT_TRUE(CJyErrorBroker::GetParameters(CJyError()).empty());
}

TEST(CJyError, FormattedPushMarksOverflow)
{
    CJyError err;
    std::string huge(200000, 'x');
    // 200000 characters overflow the formatting, so the item keeps a truncated text marked
    // [BUFFEROVERFLOW].
    err.Push(kLoad, "%s", huge.c_str());
    std::string text = err.AsString();
    EXPECT_NE(text.find("Load(40)/[BUFFEROVERFLOW] xxx"), std::string::npos);
}

TEST(CJyError, UserTextsComeFromTheOldestItem)
{
    CJyError err = FXErrorUtil::ErrorWin32(kOpen, 2, "File=%s", "a.txt");
    err.Push(kLoad, "while loading");
    // User formats read the oldest item, the Win32 one: its system text and code, plus its
    // formatted description in the second format. The newer "while loading" never appears.
    EXPECT_EQ(err.AsString(EErrorOutputFormat::USER_SINGLE_LINE_CODE),
              "The system cannot find the file specified. (ERROR_FILE_NOT_FOUND.2) (W32.2)");
    EXPECT_EQ(err.AsString(EErrorOutputFormat::USER_SINGLE_LINE_DESCRIPTION_CODE),
              "The system cannot find the file specified. (ERROR_FILE_NOT_FOUND.2), File=a.txt (W32.2)");
    // An unknown format value, 9, falls back to the default AsString output.
    EXPECT_EQ(err.AsString(static_cast<EErrorOutputFormat::ENUM>(9)), err.AsString());

    CJyError bare;
    bare.Push(kLoad);
    // A chain of only a bare location has no code text for users, but its location stands in as
    // the description.
    EXPECT_EQ(bare.AsString(EErrorOutputFormat::USER_SINGLE_LINE_CODE), "");
    EXPECT_EQ(bare.AsString(EErrorOutputFormat::USER_SINGLE_LINE_DESCRIPTION_CODE), "Load(40)");
}

TEST(CJyError, LocationTextIsTheNameWithoutReturnTypeOrParameters)
{
    struct Case {
        const char* function;
        int line;
        const char* expected;
    };
    // Each expected text runs from after the last blank before the first "(" up to that "(",
    // followed by the line. With no "(" the whole string is kept, and "(anonymous)" leaves an
    // empty name.
    const Case cases[] = {
        {"static CJyError CJyIPAddr::GetLocalHost(CJyIPAddr&)", 375, "CJyIPAddr::GetLocalHost(375)"},
        {"CJyFile::CJyFile()", 12, "CJyFile::CJyFile(12)"},
        {"", 5, "(5)"},
        {"(anonymous)", 6, "(6)"},
        {"noparens", 7, "noparens(7)"},
        {" lead()", 8, " lead(8)"},  // the first character is never tested for a blank
    };
    for (const Case& c : cases)
        EXPECT_EQ(FXCodeLocation("f", c.function, c.line).AsString(), c.expected) << c.function;
}

TEST(CJyError, LocationTextIsBounded)
{
    std::string longName = "void " + std::string(400, 'n') + "()";
    std::string text = FXCodeLocation("f", longName.c_str(), 1).AsString();
    // A 400-character name is cut so that the whole text is 255 characters.
    EXPECT_EQ(text.size(), 255u);
}

TEST(CJyError, LocationFormatOneIsEmpty)
{
    // Locations print nothing in the user code format and name(line) in full logging.
    EXPECT_EQ(kLoad.AsString(EErrorOutputFormat::USER_SINGLE_LINE_CODE), "");
    EXPECT_EQ(kLoad.AsString(EErrorOutputFormat::LOGGING_FULL), "Load(40)");
}

TEST(DisplayEnum, OutputFormatNames)
{
    EXPECT_EQ(EErrorOutputFormat::AsString(1), "USER_SINGLE_LINE_CODE (1)");
    // A value with no name prints as VALUE_NOT_FOUND with the number kept.
    EXPECT_EQ(EErrorOutputFormat::AsString(7), "VALUE_NOT_FOUND (7)");
    EXPECT_EQ(EErrorOutputFormat::AsWstring(0), L"LOGGING_FULL (0)");
    EXPECT_EQ(EErrorOutputFormat::AsWstring(7), L"VALUE_NOT_FOUND (7)");
}

TEST(LogWriter, NullWriterBeforeSetUp)
{
    boost::shared_ptr<CLogWriterInterface> writer = FXGetLogWriter();
    // With no writer installed, the default reports level 0, mask 0xFFFF and no thread attachment.
    EXPECT_EQ(writer->GetDebugLevel(), 0);
    EXPECT_EQ(writer->GetDebugMask(), 0xFFFFu);
    EXPECT_FALSE(writer->GetThreadAttachment());
}

TEST(LogWriter, WrapperBaseKeepsMaskAndFxLogHonoursLevel)
{
    ScopedCapturingLogWriter capture;
    EXPECT_EQ(capture->GetDebugMask(), 0xFFFFu);
    capture->SetDebugMask(0x3);
    EXPECT_EQ(capture->GetDebugMask(), 0x3u);

    // At level 0 only messages at level 0 or below are kept, so the level-2 line is dropped. After
    // SetDebugLevel(2) it passes, and the captured lines hold the formatted text.
    FX_LOG(2, "detail %d", 1);
    FX_LOG(-1, "error %d", 2);
    FX_LOG(0, "always %d", 3);
    auto lines = capture->Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "error 2");
    EXPECT_EQ(lines[1].text, "always 3");
    capture->SetDebugLevel(2);
    FX_LOG(2, "detail %d", 4);
    EXPECT_EQ(capture->Lines().size(), 3u);
}

}  // namespace c_jy_error_test
