/*
 * Checks the debug printers, each of which writes lines through Out; Take returns the gathered
 * lines for comparison with exact text. Each line is indented with one tab per level, at most 20;
 * scalars print as name=value, a NULL string as (null), and opaque data as a "Total bytes" line
 * followed by rows of 32 hex cells with a character column. Arrays and vectors label each element
 * with its index, and pointers print an address line before their target. Lines are cut to 1023
 * characters, and the printers return 1.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "XdrTestUtil.h"

using namespace xdrtest;

namespace xdr_dbg_test {

using Lines = std::vector<std::string>;

// Adapts xdr_int_dbg to the element printer form that the array, vector and pointer printers call
// for each element.
int IntPrinter(orv_xdr_out_t out, const void* elem, const char* name, unsigned int level)
{
    return xdr_int_dbg(out, static_cast<const int*>(elem), name, level);
}

// The same adaptation for single characters, used with vectors and pointers.
int CharPrinter(orv_xdr_out_t out, const void* elem, const char* name, unsigned int level)
{
    return xdr_char_dbg(out, static_cast<const char*>(elem), name, level);
}

TEST(XdrDbg, ScalarLines)
{
    int32_t longValue = -5;
    int intValue = 2147483647;
    enum_t enumValue = 3;
    bool_t boolValue = 1;
    uint32_t ulongValue = 4000000000u;
    u_int uintValue = 7;
    short shortValue = -300;
    u_short ushortValue = 65535;
    int64_t llValue = -9000000000LL;
    uint64_t ullValue = 18000000000000000000ull;
    float floatValue = 1.5f;
    char charValue = 'A';
    u_char ucharValue = 'z';
    char nul = '\0';
    char* text = const_cast<char*>("hello");
    char* none = nullptr;

    xdr_long_dbg(Out, &longValue, "l", 1);
    xdr_int_dbg(Out, &intValue, "i", 1);
    // An empty name leaves just "=value", the form enumerations take inside their blocks.
    xdr_enum_dbg(Out, &enumValue, "", 1);
    // Level 0 gives no indentation.
    xdr_bool_dbg(Out, &boolValue, "b", 0);
    xdr_u_long_dbg(Out, &ulongValue, "ul", 0);
    xdr_u_int_dbg(Out, &uintValue, "ui", 0);
    xdr_short_dbg(Out, &shortValue, "s", 0);
    xdr_u_short_dbg(Out, &ushortValue, "us", 0);
    xdr_longlong_t_dbg(Out, &llValue, "ll", 0);
    xdr_hyper_dbg(Out, &llValue, "h", 0);
    xdr_u_longlong_t_dbg(Out, &ullValue, "ull", 0);
    xdr_u_hyper_dbg(Out, &ullValue, "uh", 0);
    xdr_float_dbg(Out, &floatValue, "f", 0);
    xdr_char_dbg(Out, &charValue, "c", 0);
    xdr_u_char_dbg(Out, &ucharValue, "uc", 0);
    // A NUL character prints nothing after the '='.
    xdr_char_dbg(Out, &nul, "nul", 0);
    // Level 2 puts two tabs before the line; the maximum of ~0u puts no limit on the length.
    xdr_string_dbg(Out, &text, ~0u, "str", 2);
    // A NULL string prints (null) instead of being read.
    xdr_string_dbg(Out, &none, ~0u, "str", 0);

    Lines expected = {
        "\tl=-5", "\ti=2147483647", "\t=3", "b=1", "ul=4000000000", "ui=7", "s=-300", "us=65535",
        "ll=-9000000000", "h=-9000000000", "ull=18000000000000000000",
        "uh=18000000000000000000", "f=1.500000", "c=A", "uc=z", "nul=", "\t\tstr=hello",
        "str=(null)",
    };
    EXPECT_EQ(Take(), expected);
}

TEST(XdrDbg, IndentationStopsAtTwentyTabs)
{
    int value = 1;
    // Levels above 20 print like level 20, so the first two lines are identical.
    xdr_int_dbg(Out, &value, "v", 25);
    xdr_int_dbg(Out, &value, "v", 20);
    xdr_int_dbg(Out, &value, "v", 19);
    Lines lines = Take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::string(20, '\t') + "v=1");
    EXPECT_EQ(lines[1], lines[0]);
    EXPECT_EQ(lines[2], std::string(19, '\t') + "v=1");
}

TEST(XdrDbg, LongLineIsCut)
{
    std::string big(2000, 'x');
    char* text = &big[0];
    xdr_string_dbg(Out, &text, ~0u, "s", 0);
    Lines lines = Take();
    ASSERT_EQ(lines.size(), 1u);
    // A 2000-character value yields a line cut to 1023 characters that keeps its beginning.
    EXPECT_EQ(lines[0].size(), 1023u);
    EXPECT_EQ(lines[0].substr(0, 4), "s=xx");
}

TEST(XdrDbg, HexDumpOfOneByte)
{
    char data = 0x41;
    xdr_opaque_dbg(Out, &data, 1, "d", 0);
    std::string hex = "41 ";
    // The 31 cells after the data byte print 00, with a tab after cells 9, 17 and 25.
    for (int i = 1; i < 32; ++i) {
        hex += "00 ";
        if (i == 8 || i == 16 || i == 24)
            hex += "\t";
    }
    Lines expected = {
        "d Total bytes: 1\n",
        "[0-0] :\t[" + hex + "] : [A........\t........\t........\t.......]",
    };
    EXPECT_EQ(Take(), expected);
}

TEST(XdrDbg, HexDumpRowsAndCharacterColumn)
{
    std::vector<char> data(40);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + i % 26);
    data[1] = static_cast<char>(0xE9);  // not printable; must not be read as a negative index
    data[2] = '\n';
    // 40 bytes need two rows of up to 32: [0-31] and [32-39].
    xdr_opaque_dbg(Out, data.data(), 40, "blob", 1);
    Lines lines = Take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "\tblob Total bytes: 40\n");
    EXPECT_EQ(lines[1].substr(0, 11), "\t[0-31] :\t[");
    // 0xE9 and the newline appear as hex in the cells but as '.' in the character column.
    EXPECT_NE(lines[1].find("61 e9 0a 64 "), std::string::npos);
    EXPECT_NE(lines[1].find("] : [a..defghi\tjklmnopq\trstuvwxy\tzabcdef]"), std::string::npos);

    // Bytes 32 to 39 are 'a' + i % 26, so 'g' (32 % 26 = 6) through 'n'; the ninth cell is
    // padding, followed by the group tab.
    std::string second = "\t[32-39] :\t[67 68 69 6a 6b 6c 6d 6e 00 \t";
    EXPECT_EQ(lines[2].substr(0, second.size()), second);
    EXPECT_NE(lines[2].find("] : [ghijklmn.\t........\t........\t.......]"),
              std::string::npos);

    // With no bytes only the header line is printed, without any row.
    xdr_opaque_dbg(Out, data.data(), 0, "none", 0);
    EXPECT_EQ(Take(), Lines{"none Total bytes: 0\n"});
}

TEST(XdrDbg, CountedBlockDumpsItsLength)
{
    char bytes[] = "AB";
    char* p = bytes;
    u_int length = 2;
    // The counted form dumps as many bytes as *length gives; the terminator in bytes is not
    // counted.
    xdr_bytes_dbg(Out, &p, &length, "blk", 0);
    Lines lines = Take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "blk Total bytes: 2\n");
    // The third cell is padding, shown as 00.
    EXPECT_EQ(lines[1].substr(0, 18), "[0-1] :\t[41 42 00 ");
}

TEST(XdrDbg, ArraysAndVectorsNameTheirElements)
{
    int values[] = {10, 20};
    char* p = reinterpret_cast<char*>(values);
    u_int count = 2;
    // Element size sizeof(int) steps through values; each element is printed by IntPrinter with
    // its index appended to the name.
    xdr_array_dbg(Out, &p, &count, ~0u, sizeof(int), IntPrinter, "ids", 2);
    EXPECT_EQ(Take(), (Lines{"\t\tids[0]=10", "\t\tids[1]=20"}));

    u_int zero = 0;
    // A count of zero prints nothing, not even a header line.
    xdr_array_dbg(Out, &p, &zero, ~0u, sizeof(int), IntPrinter, "ids", 2);
    EXPECT_TRUE(Take().empty());

    char chars[3] = {'x', 'y', '\0'};
    // Vectors take their count as a value rather than through a pointer, and element 2 is NUL, so
    // it prints empty.
    xdr_vector_dbg(Out, chars, 3, 1, CharPrinter, "c", 0);
    EXPECT_EQ(Take(), (Lines{"c[0]=x", "c[1]=y", "c[2]="}));
}

TEST(XdrDbg, PointerLineThenPointee)
{
    int value = 5;
    int* present = &value;
    int* absent = nullptr;
    // An absent target prints its pointer line with (nil) and nothing more.
    xdr_pointer_dbg(Out, reinterpret_cast<char**>(&absent), sizeof(int), IntPrinter, "opt", 1);
    EXPECT_EQ(Take(), Lines{"\topt Pointer value: (nil)"});

    // A present target prints its address, then the target at the same level under the same name.
    xdr_pointer_dbg(Out, reinterpret_cast<char**>(&present), sizeof(int), IntPrinter, "opt", 1);
    char pointerText[64];
    std::snprintf(pointerText, sizeof pointerText, "%p", static_cast<void*>(present));
    EXPECT_EQ(Take(), (Lines{std::string("\topt Pointer value: ") + pointerText, "\topt=5"}));
}

TEST(XdrDbg, PrintersReturnOne)
{
    int value = 0;
    char* none = nullptr;
    char data = 0;
    EXPECT_EQ(xdr_int_dbg(Out, &value, "v", 0), 1);
    EXPECT_EQ(xdr_string_dbg(Out, &none, 0, "s", 0), 1);
    EXPECT_EQ(xdr_opaque_dbg(Out, &data, 1, "o", 0), 1);
    // The pointer printer returns 1 for a NULL target as well.
    EXPECT_EQ(xdr_pointer_dbg(Out, &none, 1, CharPrinter, "p", 0), 1);
    Take();
}

}  // namespace xdr_dbg_test
