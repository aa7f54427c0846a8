/*
 * Checks how FXErrorUtil builds CJyError values in three code families and reads them back. Errno
 * codes put 0xECCC in the high half, plain integers put 0xEDDD there, and Win32 codes take the
 * 0x8007 failure prefix, each with its value in the low 16 bits. The tests also fix the text each
 * family item renders in the full and user formats, and the Win32 name table. They cover the
 * errno/Win32 equivalence table that Matches and GetMatches read, including its rebuild after a
 * reset.
 */
#include "foundation/FXErrorUtil.h"

#include <gtest/gtest.h>

namespace fx_error_util_test {

// Shared code location for every error built here; it renders as "Site(10)" in each expected text
// below.
const FXCodeLocation kHere("test", "void Site(int)", 10);

TEST(ErrorFamilies, CodesOfEachFamily)
{
    // Worked example: errno 2 becomes 0xECCC0000 | 2, int 7 becomes 0xEDDD0007, and Win32 87
    // (0x57) becomes 0x80070057.
    EXPECT_EQ(FXErrorUtil::ErrorErrNo(kHere, 2).GetCode(), static_cast<HRESULT>(0xECCC0002));
    EXPECT_EQ(FXErrorUtil::ErrorInt(kHere, 7).GetCode(), static_cast<HRESULT>(0xEDDD0007));
    EXPECT_EQ(FXErrorUtil::ErrorWin32(kHere, 87).GetCode(), static_cast<HRESULT>(0x80070057));
    // Zero still yields a failure code in the errno and int families, so a zero value never turns
    // into success.
    EXPECT_TRUE(FXErrorUtil::ErrorErrNo(kHere, 0).IsError());
    EXPECT_TRUE(FXErrorUtil::ErrorInt(kHere, 0).IsError());
    // A value that is already a failure code is kept.
    EXPECT_EQ(FXErrorUtil::ErrorWin32(kHere, 0x8007000Eu).GetCode(), static_cast<HRESULT>(0x8007000E));
    // -2 cast to unsigned is 0xFFFFFFFE, already negative as an HRESULT, so it passes through
    // unchanged.
    EXPECT_EQ(FXErrorUtil::ErrorWin32(kHere, static_cast<unsigned>(-2)).GetCode(), -2);
    // Values wider than 16 bits are cut for Win32 and overlay the family bits for the others.
    EXPECT_EQ(FXErrorUtil::ErrorWin32(kHere, 0x12345).GetCode(), static_cast<HRESULT>(0x80072345));
}

TEST(ErrorFamilies, Win32ZeroIsAFailureNamingSuccess)
{
    // Win32 0 has no failure form of its own, so the code becomes 0x80070306 while the text still
    // names ERROR_SUCCESS with value 0.
    CJyError err = FXErrorUtil::ErrorWin32(kHere, 0);
    EXPECT_EQ(err.GetCode(), static_cast<HRESULT>(0x80070306));
    EXPECT_TRUE(err.IsError());
    EXPECT_EQ(err.AsString(),
              "0x80070306:{Site(10)/W32.0.(The operation completed successfully. (ERROR_SUCCESS.0))}");
    // A default-constructed CJyError reads as Win32 value 0.
    EXPECT_TRUE(FXErrorUtil::IsWin32(CJyError(), 0));
}

TEST(ErrorFamilies, ValuesTakenBack)
{
    // The getters translate across families: errno 2 and Win32 2 read back as each other.
    EXPECT_EQ(FXErrorUtil::GetErrNo(FXErrorUtil::ErrorWin32(kHere, 2)), 2);
    EXPECT_EQ(FXErrorUtil::GetWin32(FXErrorUtil::ErrorErrNo(kHere, 2)), 2);
    // Win32 87 maps to errno 22, while Win32 6 has no errno counterpart and reads back as 0xFFFF.
    EXPECT_EQ(FXErrorUtil::GetErrNo(FXErrorUtil::ErrorWin32(kHere, 87)), 22);
    EXPECT_EQ(FXErrorUtil::GetErrNo(FXErrorUtil::ErrorWin32(kHere, 6)), 0xFFFF);
    // 774 is 0x306, the same low half that Win32 0 produced above.
    EXPECT_EQ(FXErrorUtil::GetWin32(FXErrorUtil::ErrorInt(kHere, 4)), 774);
    // An errno item read as an int gives -1, an int item gives its own value, and an empty error
    // gives 0 in every family.
    EXPECT_EQ(FXErrorUtil::GetInt(FXErrorUtil::ErrorErrNo(kHere, 2)), -1);
    EXPECT_EQ(FXErrorUtil::GetInt(FXErrorUtil::ErrorInt(kHere, 9)), 9);
    EXPECT_EQ(FXErrorUtil::GetErrNo(CJyError()), 0);
    EXPECT_EQ(FXErrorUtil::GetWin32(CJyError()), 0);
    EXPECT_EQ(FXErrorUtil::GetInt(CJyError()), 0);
    // errno 11 reads as Win32 10035, one of the two Win32 codes the equivalence table pairs with
    // it below.
    EXPECT_EQ(FXErrorUtil::GetWin32(FXErrorUtil::ErrorErrNo(kHere, 11)), 10035);
}

TEST(ErrorFamilies, TypeTestsIgnoreTheSignBitAndPushesKeepTheCode)
{
    CJyError err = FXErrorUtil::ErrorInt(kHere, 3);
    // Pushing an errno item onto an int error keeps the outer code, so the error stays int 3 and
    // does not test as an errno type.
    FXErrorUtil::PushErrNo(err, kHere, 5);
    EXPECT_TRUE(FXErrorUtil::IsInt(err, 3));
    EXPECT_FALSE(FXErrorUtil::IsTypeErrNo(err));
    EXPECT_TRUE(FXErrorUtil::IsTypeErrNo(FXErrorUtil::ErrorErrNo(kHere, 2)));
    EXPECT_TRUE(FXErrorUtil::IsTypeWin32(FXErrorUtil::ErrorWin32(kHere, 2)));
    EXPECT_FALSE(FXErrorUtil::IsTypeWin32(FXErrorUtil::ErrorErrNo(kHere, 2)));
    // Win32 3 counts as errno 2 through the equivalence table; IsNotWin32 with 2 holds because 3
    // and 2 are not paired with each other.
    EXPECT_TRUE(FXErrorUtil::IsErrNo(FXErrorUtil::ErrorWin32(kHere, 3), 2));
    EXPECT_TRUE(FXErrorUtil::IsNotWin32(FXErrorUtil::ErrorWin32(kHere, 3), 2));
    EXPECT_TRUE(FXErrorUtil::IsNotInt(err, 4));
    EXPECT_TRUE(FXErrorUtil::IsNotErrNo(err, 5));
}

TEST(ErrorFamilies, EmptyTextBehavesLikeTheBareForm)
{
    const char* empty = "";
    // An empty format string must add no "-" suffix to the item text.
    EXPECT_EQ(FXErrorUtil::ErrorErrNo(kHere, 2, empty).AsString(), FXErrorUtil::ErrorErrNo(kHere, 2).AsString());
    CJyError err;
    // A null text on a push acts like no text; pushing onto an empty error leaves its code at 0x0
    // while the item still records W32.5.
    FXErrorUtil::PushWin32(err, kHere, 5, nullptr);
    EXPECT_EQ(err.AsString(), "0x0:{Site(10)/W32.5.(Access is denied. (ERROR_ACCESS_DENIED.5))}");
}

// One row per error: the expected full AsString text and the two user single-line texts, where
// only the second folds added text into the description.
struct ItemCase {
    const char* label;
    CJyError error;
    const char* full;
    const char* user1;
    const char* user2;
};

std::vector<ItemCase> ItemCases()
{
    // User texts put the family tag and value in parentheses, and only the description form
    // appends the added text after a comma. A Win32 value with no table row renders as
    // VALUE_NOT_FOUND.
    return {
        {"errno", FXErrorUtil::ErrorErrNo(kHere, 13), "0xECCC000D:{Site(10)/ErrNo.13.(Permission denied)}",
         "Permission denied (ErrNo.13)", "Permission denied (ErrNo.13)"},
        {"errno+text", FXErrorUtil::ErrorErrNo(kHere, 13, "File=%s", "x"),
         "0xECCC000D:{Site(10)/ErrNo.13.(Permission denied)-File=x}", "Permission denied (ErrNo.13)",
         "Permission denied, File=x (ErrNo.13)"},
        {"int", FXErrorUtil::ErrorInt(kHere, -2), "0xFFFFFFFE:{Site(10)/Int.-2.0xFFFFFFFE}",
         "Error (Int.-2.0xFFFFFFFE)", "Error (Int.-2.0xFFFFFFFE)"},
        {"int+text", FXErrorUtil::ErrorInt(kHere, 4, " padded "), "0xEDDD0004:{Site(10)/Int.4.0x4- padded }",
         "Error (Int.4.0x4)", " padded  (Int.4.0x4)"},
        {"win32 unknown", FXErrorUtil::ErrorWin32(kHere, 9999),
         "0x8007270F:{Site(10)/W32.9999.(VALUE_NOT_FOUND (9999))}", "VALUE_NOT_FOUND (9999) (W32.9999)",
         "VALUE_NOT_FOUND (9999) (W32.9999)"},
        {"win32+text", FXErrorUtil::ErrorWin32(kHere, 87, "Bad %d", 1),
         "0x80070057:{Site(10)/W32.87.(The parameter is incorrect. (ERROR_INVALID_PARAMETER.87))-Bad 1}",
         "The parameter is incorrect. (ERROR_INVALID_PARAMETER.87) (W32.87)",
         "The parameter is incorrect. (ERROR_INVALID_PARAMETER.87), Bad 1 (W32.87)"},
    };
}

TEST(ErrorFamilies, ItemTextsInEveryFormat)
{
    for (const ItemCase& c : ItemCases()) {
        // SCOPED_TRACE names the failing row in any mismatch report.
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.error.AsString(), c.full);
        EXPECT_EQ(c.error.AsString(EErrorOutputFormat::USER_SINGLE_LINE_CODE), c.user1);
        EXPECT_EQ(c.error.AsString(EErrorOutputFormat::USER_SINGLE_LINE_DESCRIPTION_CODE), c.user2);
    }
}

TEST(ErrorFamilies, CopiedFamilyItemsKeepValueAndText)
{
    CJyError err = FXErrorUtil::ErrorWin32(kHere, 87, "Bad %d", 1);
    // The streamed 5 is attached to the error; after Copy the first item reports no arguments, yet
    // the copy renders the same text as the original.
    err << 5;
    CJyError copy = err.Copy();
    EXPECT_EQ(copy.AsString(), err.AsString());
    EXPECT_TRUE(copy.Chain()->items.front()->Arguments().empty());
}

TEST(Win32Table, NamesAndTexts)
{
    // Rows render as description, then name and value in parentheses. A value with no row renders
    // as VALUE_NOT_FOUND, and GetTableElement returns null for it.
    EXPECT_EQ(EWin32Error::AsString(111), "The file name is too long. (ERROR_BUFFER_OVERFLOW.111)");
    EXPECT_EQ(EWin32Error::AsString(2), "The system cannot find the file specified. (ERROR_FILE_NOT_FOUND.2)");
    EXPECT_EQ(EWin32Error::AsString(4), "VALUE_NOT_FOUND (4)");
    EXPECT_EQ(EWin32Error::AsWstring(258), L"The wait operation timed out. (WAIT_TIMEOUT.258)");
    size_t rows = 0;
    uint32_t previous = 0;
    // The table ends at the first row with a null text; the rows must rise strictly by value and
    // number 55.
    for (const _WIN32_ERROR_INFO_TABLE* row = EWin32Error::s_dtWin32Error; row->text != nullptr; ++row, ++rows) {
        if (rows > 0) {
            EXPECT_LT(previous, row->value);
        }
        previous = row->value;
    }
    EXPECT_EQ(rows, 55u);
    EXPECT_EQ(EWin32Error::GetTableElement(4), nullptr);
}

TEST(ErrorMappings, EquivalencesAreSymmetricNotTransitive)
{
    // The check runs three times: on the table built at startup, after a reset, and after an
    // explicit rebuild, so each state must give the same answers.
    auto check = [] {
        // Win32 2 and Win32 3 both match errno 2 yet not each other: matching follows direct pairs
        // only.
        EXPECT_TRUE(FXErrorUtil::Matches(static_cast<HRESULT>(0x80070002), static_cast<HRESULT>(0xECCC0002)));
        EXPECT_TRUE(FXErrorUtil::Matches(static_cast<HRESULT>(0xECCC0002), static_cast<HRESULT>(0x80070003)));
        EXPECT_FALSE(FXErrorUtil::Matches(static_cast<HRESULT>(0x80070002), static_cast<HRESULT>(0x80070003)));
        EXPECT_TRUE(FXErrorUtil::Matches(7, 7));

        // w and e build Win32 and errno family codes from a low-half value, e.g. e(11) is
        // 0xECCC000B.
        auto w = [](uint32_t n) { return static_cast<HRESULT>(0x80070000u | n); };
        auto e = [](uint32_t n) { return static_cast<HRESULT>(0xECCC0000u | n); };
        EXPECT_EQ(FXErrorUtil::GetMatches(e(11)), (std::set<HRESULT>{w(10035), w(11002)}));
        EXPECT_EQ(FXErrorUtil::GetMatches(e(12)), (std::set<HRESULT>{w(8), w(14)}));
        EXPECT_EQ(FXErrorUtil::GetMatches(e(13)), (std::set<HRESULT>{w(5), w(10013)}));
        EXPECT_EQ(FXErrorUtil::GetMatches(e(22)), (std::set<HRESULT>{w(87), w(10022)}));
        EXPECT_EQ(FXErrorUtil::GetMatches(e(110)), (std::set<HRESULT>{w(258), w(10060)}));
        // Codes without a pair give an empty set.
        EXPECT_TRUE(FXErrorUtil::GetMatches(e(5)).empty());
        EXPECT_TRUE(FXErrorUtil::GetMatches(w(6)).empty());
    };
    ASSERT_TRUE(FXErrorUtil::s_bErrorMappingsCompiled.load());
    check();
    // The check right after the reset shows lookups still answer correctly before
    // CompileErrorMappingsIntoContainer runs again.
    FXErrorUtil::ResetErrorMappingsForTesting();
    check();
    FXErrorUtil::CompileErrorMappingsIntoContainer();
    ASSERT_TRUE(FXErrorUtil::s_bErrorMappingsCompiled.load());
    check();
    // The rebuilt container holds 112 entries, so adding or dropping a pair changes this count.
    EXPECT_EQ(FXErrorUtil::s_setErrorMappings().size(), 112u);
}

}  // namespace fx_error_util_test
