/*
 * Decides where a typed message's 8-byte slots and per-field set bits are stored. layOut sizes the
 * store from a schema row, keeping leading slots in the inline array; when slots or bits do not
 * all fit there, the remaining slots followed by the set bits go in one zeroed heap block.
 * layOutExternal instead puts every slot and bit in a caller's buffer, and m_external marks
 * storage that is never freed. release frees only an owned block and returns to the empty state
 * the constructor gives. at_ref_const sends slot indexes below the inline count to the inline
 * array and the rest into the block.
 */
#include "messages/NNMessageBuffer.h"

#include <cstring>

#include "messages/NNMessageSchema.h"

NNMessageBuffer::NNMessageBuffer()
{
    std::memset(m_inline, 0, sizeof m_inline);
}

NNMessageBuffer::~NNMessageBuffer()
{
    release();
}

NNMessageBuffer::NNMessageBuffer(const NNMessageBuffer& other) : NNMessageBuffer()
{
    copyLayout(other);
}

NNMessageBuffer& NNMessageBuffer::operator=(const NNMessageBuffer& other)
{
    if (this != &other) {
        release();
        copyLayout(other);
    }
    return *this;
}

// Ending external with no block means a second release, or the destructor after release, frees
// nothing.
void NNMessageBuffer::release()
{
    if (!m_external)
        delete[] m_block;
    m_block = nullptr;
    m_external = true;
    m_setBits = nullptr;
    m_inlineCount = m_slotCount = m_fieldCount = 0;
    std::memset(m_inline, 0, sizeof m_inline);
}

// A copy always has storage of its own: the inline part as the source's, the rest in a block
// (a caller's buffer is never shared).
void NNMessageBuffer::copyLayout(const NNMessageBuffer& other)
{
    m_slotCount = other.m_slotCount;
    m_fieldCount = other.m_fieldCount;
    m_inlineCount = other.m_external ? 0 : other.m_inlineCount;
    m_external = false;
    if (m_slotCount == 0 && m_fieldCount == 0 && other.m_setBits == nullptr) {
        m_external = true;
        return;
    }
    if (m_inlineCount == m_slotCount && other.m_block == nullptr && !other.m_external &&
        8 * m_inlineCount + setBitBytes() <= kInlineBytes) {
        m_setBits = m_inline + 8 * m_inlineCount;
        return;
    }
    // For example, 30 slots with 24 inline and 20 fields need 6 * 8 + 3 = 51 bytes, with the set
    // bits starting at byte 48 of the block.
    const int bytes = (m_slotCount - m_inlineCount) * 8 + setBitBytes();
    m_block = new unsigned char[bytes]();
    m_setBits = m_block + (m_slotCount - m_inlineCount) * 8;
}

int16_t NNMessageBuffer::InlineSlots(const _ClassDef& row)
{
    if (row.slotCount <= kInlineSlots)
        return static_cast<int16_t>(row.slotCount);
    int16_t previous = 0;
    for (int i = 0; i < row.fieldCount; ++i) {
        const FieldDef& field = row.fields[i];
        if (field.type == FLD_NONE)  // no slot of its own
            continue;
        // The first slotted field reaching past slot 23 sets the split. If it starts at slot 24,
        // all 24 stay inline. If it starts later, the split falls at the previous field's slot:
        // with fields at slots 0, 10, 22 and then 26, slots 0 to 21 stay inline and the field at
        // 22 lies wholly in the block.
        if (field.slotIndex > kInlineSlots - 1)
            return field.slotIndex == kInlineSlots ? static_cast<int16_t>(kInlineSlots) : previous;
        previous = field.slotIndex;
    }
    return previous;
}

void NNMessageBuffer::layOut(const _ClassDef& row)
{
    release();
    m_external = false;
    m_slotCount = static_cast<int16_t>(row.slotCount);
    m_fieldCount = static_cast<int16_t>(row.fieldCount);
    m_inlineCount = InlineSlots(row);
    // The set bits follow the last inline slot when they fit behind it (a row with few slots but
    // very many fields, such as an enum schema, keeps them in the block).
    if (m_inlineCount == m_slotCount && 8 * m_inlineCount + setBitBytes() <= kInlineBytes) {
        m_setBits = m_inline + 8 * m_inlineCount;
        return;
    }
    const int slotBytes = (m_slotCount - m_inlineCount) * 8;
    m_block = new unsigned char[slotBytes + setBitBytes()]();
    m_setBits = m_block + slotBytes;
}

bool NNMessageBuffer::layOutExternal(void* buffer, int size, int slotCount, int fieldCount)
{
    if (buffer == nullptr || size < 0 || slotCount < 0 || fieldCount < 0 ||
        static_cast<long long>(slotCount) * 8 + fieldCount / 8 + 1 > size)
        return false;
    release();
    m_external = true;
    m_block = static_cast<unsigned char*>(buffer);
    m_slotCount = static_cast<int16_t>(slotCount);
    m_fieldCount = static_cast<int16_t>(fieldCount);
    m_inlineCount = 0;
    std::memset(m_block, 0, static_cast<size_t>(size));
    m_setBits = m_block + slotCount * 8;
    return true;
}

void NNMessageBuffer::reset(int16_t fieldCount)
{
    m_fieldCount = fieldCount;
    std::memset(m_inline, 0, sizeof m_inline);
    if (m_block != nullptr)
        std::memset(m_block, 0, static_cast<size_t>((m_slotCount - m_inlineCount) * 8));
    if (m_setBits != nullptr)
        std::memset(m_setBits, 0, static_cast<size_t>(setBitBytes()));
}

void* NNMessageBuffer::at(int i)
{
    return const_cast<void*>(at_ref_const(i));
}

const void* NNMessageBuffer::at_ref_const(int i) const
{
    if (m_external || i >= m_inlineCount)
        return m_block + 8 * (i - m_inlineCount);
    return m_inline + 8 * i;
}

void NNMessageBuffer::setBit(int field, bool on)
{
    const unsigned char mask = static_cast<unsigned char>(1u << (field % 8));
    if (on)
        m_setBits[field / 8] |= mask;
    else
        m_setBits[field / 8] &= static_cast<unsigned char>(~mask);
}

void NNMessageBuffer::wipeBits()
{
    if (m_setBits != nullptr)
        std::memset(m_setBits, 0, static_cast<size_t>(setBitBytes()));
}
