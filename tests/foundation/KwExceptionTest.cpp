/*
 * Checks KwException's fallback texts, copying, assignment, message replacement and the text it
 * formats when thrown with KW_THROW. It also checks the trace it writes to stderr and the log,
 * which is expected only while a fixed marker file exists. The bounded copies strcpy_s and
 * strncpy_s are checked with their return codes and the destination they leave, along with the
 * wide comparisons and the CAutoMemory pointer. Only the marker test shares state: it creates the
 * file in /tmp and removes it, unless the file was already there.
 */
#include "foundation/KwException.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cwchar>
#include <fstream>

#include <gtest/gtest.h>

#include "common/CapturingLogWriter.h"

namespace kw_exception_test {

TEST(KwException, FallbackTexts)
{
    // A null message falls back to "Not enough memory", and formatError joins the function name,
    // "(): " and the message.
    KwException ex("func", static_cast<const char*>(nullptr), "file.cpp", 7, 0);
    EXPECT_STREQ(ex.message, "Not enough memory");
    EXPECT_EQ(ex.formatError(), "func(): Not enough memory");

    // Null function and file names become "unknown". The copy must carry the same texts, line and
    // errno, which here is -1.
    KwException unnamed(nullptr, "m", nullptr, 1, -1);
    EXPECT_STREQ(unnamed.func_name, "unknown");
    EXPECT_STREQ(unnamed.file_name, "unknown");
    KwException copy(unnamed);
    EXPECT_STREQ(copy.func_name, "unknown");
    EXPECT_STREQ(copy.message, "m");
    EXPECT_EQ(copy.line, 1);
    EXPECT_EQ(copy.getErrno(), -1);
}

TEST(KwException, AssignmentAndSetMessage)
{
    KwException a("fa", std::string("ma"), "a.cpp", 1, 2);
    KwException b("fb", "mb", "b.cpp", 3, 4);
    b = a;
    // Self-assignment just after the copy must leave b intact, so the checks below still see a's
    // values.
    b = b;
    EXPECT_STREQ(b.func_name, "fa");
    EXPECT_STREQ(b.message, "ma");
    EXPECT_EQ(b.line, 1);
    EXPECT_EQ(b.err_no, 2);
    // Only b changes: a keeps "ma", so after the assignment the two objects do not share one
    // message buffer.
    b.setMessage("new");
    EXPECT_STREQ(b.message, "new");
    EXPECT_STREQ(a.message, "ma");
    // A null message gives the same fallback text as the constructor does.
    b.setMessage(nullptr);
    EXPECT_STREQ(b.message, "Not enough memory");
}

TEST(KwException, ThrownByValueCaughtByReference)
{
    try {
        // KW_THROW sets errno to -1, and catching by const reference must still give the full
        // formatted text.
        KW_THROW("KwRegKey::open", "Empty key name passed to KwRegKey::open().");
    } catch (const KwException& ex) {
        EXPECT_EQ(ex.formatError(), "KwRegKey::open(): Empty key name passed to KwRegKey::open().");
        EXPECT_EQ(ex.getErrno(), -1);
    }
}

// The marker file is process-wide and fixed; this test owns it for its duration.
TEST(KwException, TracesOnlyWithTheMarkerFile)
{
    const char* marker = "/tmp/KwException.log";
    // existed records whether the marker was already present, so the test removes only a file it
    // made itself. It checks the silent case only when the marker was absent.
    bool existed = access(marker, F_OK) == 0;
    ScopedCapturingLogWriter capture;
    if (!existed) {
        KwException quiet("f", "quiet", "x.cpp", 1, 0);
        EXPECT_TRUE(capture->Lines().empty());
        // Creating the marker turns tracing on for the objects built below; quiet was built before
        // it and must have logged nothing.
        std::ofstream(marker).put('\n');
    }
    // Capture starts before the three traced calls, so their stderr lines can be searched
    // afterwards.
    testing::internal::CaptureStderr();
    KwException loud("f", "loud", "x.cpp", 9, 5);
    loud.setMessage("changed");
    // With a negative errno the trace leaves out the errno field, as the third expected text below
    // shows.
    KwException negative("g", "neg", "y.cpp", 2, -1);
    std::string err = testing::internal::GetCapturedStderr();
    if (!existed)
        unlink(marker);

    EXPECT_NE(err.find("KwException:KwException::init(): func_name=f, file_name=x.cpp:9, message='loud', errno=5\n"),
              std::string::npos);
    EXPECT_NE(err.find("KwException:KwException::setMessage(): message='changed'\n"), std::string::npos);
    EXPECT_NE(err.find("KwException:KwException::init(): func_name=g, file_name=y.cpp:2, message='neg'\n"),
              std::string::npos);
    auto lines = capture->Lines();
    // Three captured entries match the three traced calls, and each goes through the log function
    // at level -1.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, -1);
    EXPECT_EQ(lines[0].function, "void log(const char*, ...)");
    EXPECT_EQ(lines[0].line, 49u);
}

TEST(SafeCopies, StrcpyS)
{
    char dest[4] = "zzz";
    // A null destination or source returns 22, and a null source also empties dest.
    EXPECT_EQ(strcpy_s(nullptr, 4, "a"), 22);
    EXPECT_EQ(strcpy_s(dest, 4, nullptr), 22);
    EXPECT_STREQ(dest, "");
    EXPECT_EQ(strcpy_s(dest, 0, "a"), 34);
    // A zero size, or a source that needs more than size bytes with its terminator ("abcd" needs
    // 5), returns 34 and leaves dest empty.
    EXPECT_EQ(strcpy_s(dest, 4, "abcd"), 34);
    EXPECT_STREQ(dest, "");
    EXPECT_EQ(strcpy_s(dest, 4, "abc"), 0);
    EXPECT_STREQ(dest, "abc");
}

TEST(SafeCopies, StrncpyS)
{
    char dest[4] = "zzz";
    EXPECT_EQ(strncpy_s(dest, 0, "a", 1), 22);
    EXPECT_EQ(strncpy_s(dest, 4, nullptr, 1), 22);
    // A count of 0x7FFFFFFF copies only as much as fits: "abcdef" becomes "abc" plus the
    // terminator, and the call returns the count itself, not 0.
    EXPECT_EQ(strncpy_s(dest, 4, "abcdef", 0x7FFFFFFF), 0x7FFFFFFF);
    EXPECT_STREQ(dest, "abc");
    EXPECT_EQ(strncpy_s(dest, 4, "a", 0x7FFFFFFF), 0x7FFFFFFF);
    EXPECT_STREQ(dest, "a");
    // A count of 4 cannot fit with its terminator in 4 bytes, so it returns 34 and empties dest. A
    // count of 2 copies "ab" and returns 0.
    EXPECT_EQ(strncpy_s(dest, 4, "abcdef", 4), 34);
    EXPECT_STREQ(dest, "");
    EXPECT_EQ(strncpy_s(dest, 4, "abcdef", 2), 0);
    EXPECT_STREQ(dest, "ab");
    // A count larger than the source stops at the source's terminator.
    EXPECT_EQ(strncpy_s(dest, 4, "x", 3), 0);
    EXPECT_STREQ(dest, "x");
}

TEST(WideCompare, OwnDefinitions)
{
    EXPECT_EQ(wcscmp(L"abc", L"abc"), 0);
    // wcscmp is expected to give exactly -1 or 1, not just any negative or positive value.
    EXPECT_EQ(wcscmp(L"abc", L"abd"), -1);
    EXPECT_EQ(wcscmp(L"\x10FFFF", L"a"), 1);
    EXPECT_EQ(wcscmp(L"", L"a"), -1);
    EXPECT_EQ(wcsncmp(L"abcX", L"abcY", 3), 0);
    // wcsncmp is expected to return the difference of the first pair of characters that differ.
    EXPECT_EQ(wcsncmp(L"abcX", L"abcY", 4), static_cast<int>(L'X') - static_cast<int>(L'Y'));
    EXPECT_EQ(wcsncmp(L"a", L"b", 0), 0);
    EXPECT_EQ(wcsncmp(L"ab", L"ab", 10), 0);
}

TEST(AutoMemory, ReleaseAndConstPointer)
{
    // A capacity alone gives no pointer: Ptr_const stays null until a size in use is set, and
    // Release sets both the pointer and the capacity back to empty.
    CAutoMemory<char> mem(16);
    EXPECT_EQ(mem.Ptr_const(), nullptr);
    mem.SetSizeInUse(4);
    EXPECT_NE(mem.Ptr_const(), nullptr);
    mem.Release();
    EXPECT_EQ(mem.Ptr_const(), nullptr);
    EXPECT_EQ(mem.Capacity(), 0u);
}

}  // namespace kw_exception_test
