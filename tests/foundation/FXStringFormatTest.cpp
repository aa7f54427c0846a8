/*
 * Checks FXString::Format, which formats into a growing buffer, along with StringCbPrintfA's
 * return codes and the Trim family. For these formats Format starts from a 516-byte buffer and
 * retries with larger ones. When the text still does not fit, the out-parameter form returns Win32
 * error 111 with the cut text, and the string-returning form puts a "[BUFFEROVERFLOW] " marker in
 * front of the same text. Error values are checked through their AsString chains, which name the
 * outer Format frame first and the FormatArgList frame inside it.
 */
#include <gtest/gtest.h>

#include "foundation/FXErrorUtil.h"
#include "foundation/FXString.h"

namespace fx_string_format_test {

TEST(Format, OverflowReturnsWin32BufferOverflowWithCutText)
{
    std::string huge(200000, 'a');
    std::string out;
    CJyError err = FXString::Format(out, "%s", huge.c_str());
    // 200,000 characters are more than any buffer reaches, so the text is cut. The last buffer is
    // 516 + 7 × 16,384 = 115,204 bytes, since one more step would give 131,588, so out holds
    // 115,203 characters.
    EXPECT_TRUE(FXErrorUtil::IsWin32(err, 111));
    EXPECT_EQ(FXErrorUtil::GetWin32(err), 111);
    // The last buffer: 516 bytes grown by 16,384-byte steps while at most 131,071.
    EXPECT_EQ(out.size(), 516u + 7 * 16384 - 1);
    // The first 36 characters are the HRESULT built from code 111 (0x8007006F) and the outer
    // frame. The FormatArgList frame carrying W32.111 comes later in the chain.
    EXPECT_EQ(err.AsString().substr(0, 36), "0x8007006F:{FXString::Format(195)} +");
    EXPECT_NE(err.AsString().find("{FXString::FormatArgList(299)/W32.111."), std::string::npos);

    // The string-returning overload shows the same cut as the 17-character "[BUFFEROVERFLOW] "
    // prefix in front of the 115,203 characters, hence 17 + out.size().
    std::string marked = FXString::Format("%s", huge.c_str());
    EXPECT_EQ(marked.substr(0, 20), "[BUFFEROVERFLOW] aaa");
    EXPECT_EQ(marked.size(), 17u + out.size());
}

TEST(Format, GrowsAcrossSteps)
{
    std::string text(50000, 'b');
    std::string out;
    // 50,000 characters plus the two brackets need several growth steps past 516 bytes but stay
    // under the limit, so the text comes back whole and without error.
    EXPECT_FALSE(FXString::Format(out, "<%s>", text.c_str()).IsError());
    EXPECT_EQ(out, "<" + text + ">");
}

TEST(Format, TextOneShorterThanBufferIsWhole)
{
    // First buffer for "%s" is 516 bytes: 515 characters and the NUL.
    std::string text(515, 'c');
    std::string out;
    EXPECT_FALSE(FXString::Format(out, "%s", text.c_str()).IsError());
    EXPECT_EQ(out, text);
}

TEST(Format, ArgumentListUsableAfterRetries)
{
    // A second attempt must not reuse the consumed argument list.
    std::string big(3000, 'd');
    // 3000 characters overflow the first buffer, so at least one retry happens. The 42 and "tail"
    // only come out right if each attempt formats from a fresh copy of the arguments.
    std::string out = FXString::Format("%s|%d|%s", big.c_str(), 42, "tail");
    EXPECT_EQ(out, big + "|42|tail");
}

TEST(Format, WideForms)
{
    std::wstring out;
    // The wchar_t overloads keep the same rules, with %ls for wide strings; only the frame tags in
    // the error chain differ.
    EXPECT_FALSE(FXString::Format(out, L"%ls=%d", L"x", 5).IsError());
    EXPECT_EQ(out, L"x=5");
    std::wstring huge(200000, L'w');
    CJyError err = FXString::Format(out, L"%ls", huge.c_str());
    EXPECT_EQ(FXErrorUtil::GetWin32(err), 111);
    EXPECT_NE(err.AsString().find("FXString::Format(208)"), std::string::npos);
    EXPECT_NE(err.AsString().find("FXString::FormatArgList(362)"), std::string::npos);
    EXPECT_EQ(FXString::Format(L"%ls", huge.c_str()).substr(0, 17), L"[BUFFEROVERFLOW] ");
}

TEST(StringCbPrintfA, Outcomes)
{
    char buffer[256];
    std::string fits(255, 'x');
    // 255 characters plus the NUL fill the 256 bytes exactly, and that still counts as success
    // (0).
    EXPECT_EQ(StringCbPrintfA(buffer, sizeof(buffer), "%s", fits.c_str()), 0);
    EXPECT_EQ(std::string(buffer), fits);
    std::string cut(256, 'y');
    // One character more: the buffer keeps the first 255 characters, NUL-terminated, and the call
    // returns 0x8007007A.
    EXPECT_EQ(StringCbPrintfA(buffer, sizeof(buffer), "%s", cut.c_str()), static_cast<HRESULT>(0x8007007A));
    EXPECT_EQ(std::string(buffer), cut.substr(0, 255));
    // A size of zero and a size of 0x80000000 are both refused with 0x80070057.
    EXPECT_EQ(StringCbPrintfA(buffer, 0, "%s", "a"), static_cast<HRESULT>(0x80070057));
    EXPECT_EQ(StringCbPrintfA(buffer, 0x80000000u, "%s", "a"), static_cast<HRESULT>(0x80070057));
}

TEST(Trim, BothEndsAndAllTrimmable)
{
    // Trim drops every character of the set from both ends and leaves the inner space alone. A
    // string made only of set characters ends up empty.
    std::string s = " \tab c\t ";
    FXString::Trim(s, " \t");
    EXPECT_EQ(s, "ab c");
    std::string blank = " \t ";
    FXString::Trim(blank, " \t");
    EXPECT_EQ(blank, "");
    std::string left = "xxaxx";
    // TrimLeft and TrimRight each work on one end, so applying both in turn gives the same result
    // as Trim.
    FXString::TrimLeft(left, "x");
    EXPECT_EQ(left, "axx");
    FXString::TrimRight(left, "x");
    EXPECT_EQ(left, "a");
    std::wstring w = L"..w..";
    FXString::Trim(w, L".");
    EXPECT_EQ(w, L"w");
}

}  // namespace fx_string_format_test
