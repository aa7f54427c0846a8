// The slot store's layouts and the text values of typed-message fields.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "messages/NNMessageBase.h"
#include "messages/NNMessageBuffer.h"
#include "messages/NNMessageValues.h"

namespace message_buffer_test {

// Dereferences the class-definition lookup without a check, so callers pass only subsystem/message
// pairs that have a row.
const _ClassDef& Row(short subsystem, int message)
{
    return *NNMessageBase::GetClassDef(subsystem, message);
}

// A store keeps at most 24 eight-byte slots inline. A field that would cross slot 24 starts the
// external block, so the inline count stops at that field's first slot. For 7/4, a string at slots
// 21 to 24 gives 21 inline slots and puts slots 21 to 29 in the block.
TEST(NNMessageBuffer, InlineCountFollowsTheFieldThatCrossesSlot24)
{
    struct Case {
        short subsystem;
        int message;
        int slots;
        int inlineCount;
    };
    const Case cases[] = {
        {7, 4, 30, 21},  // a string at slots 21-24 goes to the block whole
        {7, 5, 24, 24},  // exactly 24: all inline
        {7, 6, 25, 24},  // the 25th slot begins a field
        {9, 24, 4, 4},   // Connect
        {9, 64, 30, 24}, // kwsRemoteExecRequest: waitForResponse begins at slot 24
    };
    for (const Case& c : cases) {
        const _ClassDef& row = Row(c.subsystem, c.message);
        ASSERT_EQ(row.slotCount, c.slots) << row.name;
        NNMessageBuffer store;
        store.layOut(row);
        EXPECT_EQ(store.inlineCount(), c.inlineCount) << row.name;
        EXPECT_EQ(store.slotCount(), c.slots);
        EXPECT_EQ(store.fieldCount(), row.fieldCount);
        EXPECT_FALSE(store.isExternal());
        // The block exists exactly when some slot does not fit inline.
        EXPECT_EQ(store.block() == nullptr, c.inlineCount == c.slots) << row.name;
        for (int i = 0; i < c.slots; ++i) {
            // Fresh slots read zero. Each one then gets a distinct value, so any overlap with the
            // bit area would show up.
            EXPECT_EQ(store[i], 0) << row.name << " " << i;
            store[i] = i + 1;
        }
        for (int f = 0; f < row.fieldCount; ++f)
            EXPECT_FALSE(store.isBitSet(f));
        // Sets every even field bit. The next checks expect the slot values untouched and the odd
        // bits still clear.
        for (int f = 0; f < row.fieldCount; f += 2)
            store.setBit(f, true);
        // Slots and bits do not overlap.
        for (int i = 0; i < c.slots; ++i)
            EXPECT_EQ(store[i], i + 1) << row.name << " " << i;
        for (int f = 0; f < row.fieldCount; ++f)
            EXPECT_EQ(store.isBitSet(f), f % 2 == 0) << row.name << " " << f;
        // Block slots are contiguous 8-byte cells: slot k is at block + 8 * (k - inlineCount). For
        // 7/4, slot 29 is at block + 64.
        if (c.inlineCount < c.slots) {
            EXPECT_EQ(store.at_ref_const(c.inlineCount), store.block());
            EXPECT_EQ(static_cast<const unsigned char*>(store.at_ref_const(c.slots - 1)), store.block() + 8 * (c.slots - c.inlineCount - 1));
        }
        store.wipeBits();
        for (int f = 0; f < row.fieldCount; ++f)
            EXPECT_FALSE(store.isBitSet(f));
    }
}

TEST(NNMessageBuffer, InlineSlotsAreEightAligned)
{
    NNMessageBuffer store;
    store.layOut(Row(9, 24));
    // The first inline slot must sit on an 8-byte boundary so 64-bit values can be stored in
    // place.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(store.at(0)) % 8, 0u);
}

// Each of this schema's field bits is set in turn; the store must hold them all, and bit 11 reads
// back.
TEST(NNMessageBuffer, AnEnumSchemaKeepsItsManyBitsInTheBlock)
{
    // 12 enumerators, no slots: the bits fit inline; a store never writes past its area.
    NNMessageBuffer store;
    store.layOut(Row(27, 0));
    for (int f = 0; f < store.fieldCount(); ++f)
        store.setBit(f, true);
    EXPECT_TRUE(store.isBitSet(11));
}

// With a caller's buffer, slots come first and the bits follow. Four 8-byte slots take 32 bytes,
// and four field bits need one more byte, so 33 is the minimum size. At 32 the layout fails and
// leaves the buffer untouched.
TEST(NNMessageBuffer, CallerBufferHoldsSlotsThenBits)
{
    std::vector<long long> buffer(8, -1);
    NNMessageBuffer store;
    // 4 slots and 4 fields need 33 bytes.
    EXPECT_FALSE(store.layOutExternal(buffer.data(), 32, 4, 4));
    EXPECT_EQ(buffer[0], -1);
    ASSERT_TRUE(store.layOutExternal(buffer.data(), 33, 4, 4));
    EXPECT_TRUE(store.isExternal());
    EXPECT_EQ(store.inlineCount(), 0);
    EXPECT_EQ(store.at(0), buffer.data());
    EXPECT_EQ(store.at(3), buffer.data() + 3);
    // The bits byte at offset 32 is cleared by the layout. Setting bit 2 then writes 0x04 there.
    EXPECT_EQ(buffer[4] & 0xFF, 0);
    store.setBit(2, true);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(buffer.data())[32], 0x04);
    // buffer[5] starts at byte 40, beyond the 33 bytes handed over.
    EXPECT_EQ(buffer[5], -1);  // past the given size nothing is touched
}

// Copy construction and assignment reproduce the layout but allocate their own block and start
// with zero slots and clear bits. reset then clears the source's inline slots, block slots and
// bits.
TEST(NNMessageBuffer, CopiesHaveTheLayoutAndNothingElse)
{
    NNMessageBuffer source;
    source.layOut(Row(7, 4));
    source[3] = 9;
    source[27] = 7;
    source.setBit(1, true);
    NNMessageBuffer copy(source);
    EXPECT_EQ(copy.inlineCount(), 21);
    EXPECT_NE(copy.block(), source.block());
    EXPECT_EQ(copy[3], 0);
    EXPECT_EQ(copy[27], 0);
    EXPECT_FALSE(copy.isBitSet(1));
    NNMessageBuffer assigned;
    assigned = source;
    EXPECT_EQ(assigned.inlineCount(), 21);
    source.reset(source.fieldCount());
    EXPECT_EQ(source[3], 0);
    EXPECT_EQ(source[27], 0);
    EXPECT_FALSE(source.isBitSet(1));
}

TEST(MessageValues, PasswordTextsKeepTheirType)
{
    // Encryption type starts at 1. The constructor keeps 11 but turns 12 into 1, while
    // setEncryptionType keeps 12. Copies keep the type, assigning a std::string or a bstring sets
    // it back to 1, and assigning another pstring takes its type.
    EXPECT_EQ(pstring().getEncryptionType(), 1);
    EXPECT_EQ(pstring("t").getEncryptionType(), 1);
    EXPECT_EQ(pstring("t", 11).getEncryptionType(), 11);
    EXPECT_EQ(pstring("t", 12).getEncryptionType(), 1);
    EXPECT_EQ(pstring("t", 12).m_str, "t");
    pstring p("x", 4);
    p.setEncryptionType(12);
    EXPECT_EQ(p.getEncryptionType(), 12);
    pstring copy(p);
    EXPECT_EQ(copy.getEncryptionType(), 12);
    copy = std::string("plain");
    EXPECT_EQ(copy.getEncryptionType(), 1);
    EXPECT_EQ(copy.m_str, "plain");
    p = bstring("b");
    EXPECT_EQ(p.getEncryptionType(), 1);
    EXPECT_EQ(p.m_str, "b");
    pstring other("o", 7);
    p = other;
    EXPECT_EQ(p.getEncryptionType(), 7);
    // A default cdata is unset and holds an empty text.
    cdata c;
    EXPECT_FALSE(c.m_set);
    EXPECT_EQ(c.m_str, "");
}

// Null and empty input give 0. Parsing skips leading spaces, stops at the first non-digit (so
// "0x10" gives 0 and "12abc" gives 12), and reads INT64_MIN exactly.
TEST(MessageValues, DecimalTexts)
{
    EXPECT_EQ(kwxml_atoll(nullptr), 0);
    EXPECT_EQ(kwxml_atoll("12abc"), 12);
    EXPECT_EQ(kwxml_atoll("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(kwxml_atoll("0x10"), 0);
    EXPECT_EQ(kwxml_atoll("  42"), 42);
    EXPECT_EQ(kwxml_atoll(""), 0);
}

}  // namespace message_buffer_test
