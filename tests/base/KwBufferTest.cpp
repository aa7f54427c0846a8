/*
 * Checks how KwBuffer sizes its storage. Size 0 means a null pointer, and growing or shrinking
 * keeps the leading bytes. A negative size throws a KwException naming the function and leaves an
 * existing buffer's size and bytes as they were.
 */
#include "base/KwBuffer.h"

#include <cstring>

#include <gtest/gtest.h>

#include "foundation/KwException.h"

namespace kw_buffer_test {

TEST(KwBuffer, GrowsShrinksAndFrees)
{
    KwBuffer buffer(0);
    EXPECT_EQ(buffer.buf, nullptr);
    EXPECT_EQ(buffer.size, 0);
    buffer.resize(5);
    ASSERT_NE(buffer.buf, nullptr);
    EXPECT_EQ(buffer.size, 5);
    memcpy(buffer.buf, "abcde", 5);
    // Growing from 5 to 1000 must keep the first five bytes.
    buffer.resize(1000);
    EXPECT_EQ(memcmp(buffer.buf, "abcde", 5), 0);
    // Writing the last of the 1000 bytes shows the whole grown size is usable before the shrink.
    buffer.buf[999] = 'z';
    buffer.resize(3);
    EXPECT_EQ(buffer.size, 3);
    EXPECT_EQ(memcmp(buffer.buf, "abc", 3), 0);
    // Resizing to 0 frees the storage and nulls the pointer, as the constructor with 0 does.
    buffer.resize(0);
    EXPECT_EQ(buffer.buf, nullptr);
    EXPECT_EQ(buffer.size, 0);
}

TEST(KwBuffer, NegativeSizesThrowAndChangeNothing)
{
    try {
        KwBuffer buffer(-1);
        ADD_FAILURE();
    } catch (const KwException& ex) {
        EXPECT_STREQ(ex.func_name, "KwBuffer");
        EXPECT_STREQ(ex.message, "Allocation size can't be negative");
    }
    KwBuffer buffer(4);
    memcpy(buffer.buf, "wxyz", 4);
    try {
        buffer.resize(-1);
        ADD_FAILURE();
    } catch (const KwException& ex) {
        EXPECT_STREQ(ex.func_name, "KwBuffer::resize");
        EXPECT_STREQ(ex.message, "Allocation size can't be negative");
    }
    EXPECT_EQ(buffer.size, 4);
    EXPECT_EQ(memcmp(buffer.buf, "wxyz", 4), 0);
}

}  // namespace kw_buffer_test
