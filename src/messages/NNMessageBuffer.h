#pragma once
// The slot store of a typed message: 8-byte slots addressed by slot index, and one set bit per
// field. Up to 24 slots sit in an inline area; a message needing more keeps the rest, followed by
// the set bits, in one heap block. A store can also live in a caller's buffer, which it never frees.
#include <cstdint>

struct _ClassDef;

class NNMessageBuffer {
public:
    static constexpr int kInlineBytes = 204;
    static constexpr int kInlineSlots = 24;

    // Zeroed inline area, external with no block: destroying it frees nothing.
    NNMessageBuffer();
    ~NNMessageBuffer();
    // The source's layout with every slot and set bit zero.
    NNMessageBuffer(const NNMessageBuffer& other);
    NNMessageBuffer& operator=(const NNMessageBuffer& other);

    // Lays the store out for a schema row in its own storage: all slots inline up to 24 slots,
    // else inline up to the first field that would cross slot 24 and the rest in one block.
    void layOut(const _ClassDef& row);
    // Lays the store out in a caller's buffer of size bytes: slots from its start, set bits after
    // them; false (nothing changed) when the layout does not fit.
    bool layOutExternal(void* buffer, int size, int slotCount, int fieldCount);
    // Zeroes every slot and set bit, keeping the layout (the field count given must be the
    // layout's).
    void reset(int16_t fieldCount);

    // The address of slot i.
    void* at(int i);
    const void* at_ref_const(int i) const;
    int64_t& operator[](int i) { return *static_cast<int64_t*>(at(i)); }
    int64_t operator[](int i) const { return *static_cast<const int64_t*>(at_ref_const(i)); }

    bool isBitSet(int field) const { return (m_setBits[field / 8] >> (field % 8)) & 1; }
    void setBit(int field, bool on);
    // Clears every set bit.
    void wipeBits();

    int16_t inlineCount() const { return m_inlineCount; }
    int16_t slotCount() const { return m_slotCount; }
    int16_t fieldCount() const { return m_fieldCount; }
    bool isExternal() const { return m_external; }
    // The heap block (or the caller's buffer); null when every slot is inline.
    const unsigned char* block() const { return m_block; }
    // Bytes of set bits: field count / 8 + 1.
    int setBitBytes() const { return m_fieldCount / 8 + 1; }
    // The number of leading slots that stay inline for a schema row.
    static int16_t InlineSlots(const _ClassDef& row);

private:
    void release();
    void copyLayout(const NNMessageBuffer& other);

    alignas(8) unsigned char m_inline[kInlineBytes];
    unsigned char* m_block = nullptr;
    int16_t m_inlineCount = 0;
    int16_t m_slotCount = 0;
    int16_t m_fieldCount = 0;
    bool m_external = true;
    unsigned char* m_setBits = nullptr;
};
