#pragma once
// Table machinery shared by the CRC-32 and CRC-64 registers. Not part of the public interface:
// CJyCRC32.h and CJyCRC64.h are what callers include; tests include this file to look at the
// computed tables and the interleaved path.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/FXLockableResource.h"

// The fast paths prove themselves on the first 128 bytes of this text before they are trusted.
inline constexpr char kJyCRCSelfCheckText[] =
    "1234567890123456789012345123456789012345678901234512345678901234567890123451234567890123456789"
    "0123456789012345678901234567890123456789012345678901234512345678901234567890123451234567890123"
    "456789012345678901234512345678901234567890123456789012345678901234567890";
inline constexpr size_t kJyCRCSelfCheckLength = 128;

// The byte tables: the register after one byte from register 0, bit by bit.
constexpr std::array<uint32_t, 256> JyCRC32ByteTable(uint32_t reflectedPolynomial)
{
    std::array<uint32_t, 256> table{};
    for (uint32_t j = 0; j < 256; ++j) {
        uint32_t r = j;
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 1) ? (r >> 1) ^ reflectedPolynomial : r >> 1;
        table[j] = r;
    }
    return table;
}

constexpr std::array<uint64_t, 256> JyCRC64ByteTable(uint64_t polynomial)
{
    std::array<uint64_t, 256> table{};
    for (uint64_t j = 0; j < 256; ++j) {
        uint64_t r = j << 56;
        for (int bit = 0; bit < 8; ++bit)
            r = (r & (1ull << 63)) ? (r << 1) ^ polynomial : r << 1;
        table[j] = r;
    }
    return table;
}

// Algorithms common to both registers. Derived holds the class-wide data (byte table, computed
// tables, lock and flags) and the arithmetic of its bit order:
//   Multiply, MultiplyUnnormalized, kXpow0, kXpow1, kWordExponent, kSelfCheckRegister,
//   kWordByWordThreshold,
//   UpdateByteByByte, ToSliceForm/FromSliceForm (how the register is held on the fast path) and
//   StoredEntry (how a computed entry is stored).
// The fast path works on the register in "slice form", in which the byte that meets the next
// input byte is the lowest one; each step is then r' = (r >> 8) ^ T7[(r ^ b) & 0xFF] for one
// byte, or the XOR of Ti[byte i of (r ^ word)] for a little-endian 8-byte word.
template <typename Derived, typename Reg>
class CJyCRCEngine {
public:
    typedef Reg (*Table)[256];

    static uint32_t Swap_uint32(uint32_t v) { return __builtin_bswap32(v); }
    static uint64_t Swap_uint64(uint64_t v) { return __builtin_bswap64(v); }
    static bool IsLittleEndian() { return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__; }

    // x^n modulo the polynomial, in the register's bit order, by repeated squaring.
    static Reg XpowN(Reg n)
    {
        Reg result = Derived::kXpow0;
        Reg square = Derived::kXpow1;
        for (; n != 0; n >>= 1) {
            if (n & 1)
                result = Derived::Multiply(result, square);
            square = Derived::Multiply(square, square);
        }
        return result;
    }

    // Builds the computed tables once per process. The flag is read without the lock first; a
    // thread that sees it set sees complete tables and the trust decision.
    static void InitByteTable()
    {
        if (Derived::s_bTableInit.load(std::memory_order_acquire))
            return;
        BuildTablesOnce();
    }

    static bool CheckWordByWord()
    {
        InitByteTable();
        return SelfCheck();
    }

    // The register after length bytes: from Derived::kWordByWordThreshold bytes on by the fast
    // path once it is trusted (Derived::UpdateTrusted: the word path, or a faster one of the
    // register's own), else byte by byte. Null data leaves the register unchanged.
    static Reg Update(Reg crc, const unsigned char* data, size_t length)
    {
        InitByteTable();
        if (length >= Derived::kWordByWordThreshold && data != nullptr && Derived::s_bWordByWordTrusted)
            return Derived::UpdateTrusted(crc, data, length);
        return UpdateBytes(crc, data, length);
    }

    // The register after length bytes, one at a time over the constant byte table.
    static Reg UpdateBytes(Reg crc, const unsigned char* data, size_t length)
    {
        if (data == nullptr || length == 0)
            return crc;
        return Derived::UpdateByteByByte(crc, data, length);
    }

    // Test-only: rebuilds the tables, with row 0 of the word table damaged when asked, and
    // decides trust again. No update may run meanwhile.
    static void RebuildTablesForTesting(bool damaged)
    {
        auto_lock lock(&Derived::s_mutex);
        BuildAndTrust(damaged);
    }

    // Whether updates take the fast path (only meaningful once the tables are built).
    static bool IsWordByWordTrusted()
    {
        InitByteTable();
        return Derived::s_bWordByWordTrusted;
    }

    // The new register after length bytes: update by whole 8-byte words, then byte by byte.
    static Reg CrcWordByWord(Reg crc, const unsigned char* data, size_t length)
    {
        return Derived::FromSliceForm(RunWords(Derived::ToSliceForm(crc), data, length));
    }

    // The same register as CrcWordByWord, computed over four independent 8-byte lanes per
    // 32-byte block so that the table look-ups of one lane do not wait for another's.
    static Reg CrcWordByWordInterleaved(Reg crc, const unsigned char* data, size_t length)
    {
        if (length < 64)
            return CrcWordByWord(crc, data, length);
        const Table lanesTable = Derived::s_MulInterleavedWordByXpowD;
        const Table wordTable = Derived::s_MulWordByXpowD;
        size_t blocks = length / 32;
        Reg lane[4] = {Derived::ToSliceForm(crc), 0, 0, 0};
        for (size_t b = 0; b + 1 < blocks; ++b, data += 32) {
            lane[0] = Step(lanesTable, lane[0], LoadWord(data));
            lane[1] = Step(lanesTable, lane[1], LoadWord(data + 8));
            lane[2] = Step(lanesTable, lane[2], LoadWord(data + 16));
            lane[3] = Step(lanesTable, lane[3], LoadWord(data + 24));
        }
        // Each lane now holds what its word of the last block must be combined with; fold them
        // in one word at a time.
        Reg r = lane[0];
        for (int i = 0; i < 4; ++i, data += 8)
            r = Step(wordTable, i == 0 ? r : r ^ lane[i], LoadWord(data));
        return Derived::FromSliceForm(RunWords(r, data, length - blocks * 32));
    }

private:
    static uint64_t LoadWord(const unsigned char* p)
    {
        uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return IsLittleEndian() ? v : Swap_uint64(v);
    }

    // Hides a partial result from the compiler's reassociation, which would otherwise turn the
    // XOR tree of a step into one long chain of dependent XORs and halve the step's speed.
    static Reg Opaque(Reg v)
    {
        __asm__("" : "+r"(v));
        return v;
    }

    // One 8-byte step on a register in slice form.
    static Reg Step(const Table t, Reg r, uint64_t word)
    {
        if constexpr (sizeof(Reg) == 4) {
            // The upper half of the word does not meet the register, so its look-ups stay off
            // the register's dependency chain.
            uint32_t w1 = static_cast<uint32_t>(word >> 32);
            Reg high = Opaque((t[4][w1 & 0xFF] ^ t[5][(w1 >> 8) & 0xFF]) ^ (t[6][(w1 >> 16) & 0xFF] ^ t[7][w1 >> 24]));
            uint32_t w0 = static_cast<uint32_t>(word) ^ r;
            Reg a = Opaque(t[0][w0 & 0xFF] ^ t[1][(w0 >> 8) & 0xFF]);
            Reg b = Opaque(t[2][(w0 >> 16) & 0xFF] ^ t[3][w0 >> 24]);
            return (a ^ b) ^ high;
        } else {
            uint64_t v = word ^ r;
            Reg a = Opaque(t[0][v & 0xFF] ^ t[1][(v >> 8) & 0xFF]);
            Reg b = Opaque(t[2][(v >> 16) & 0xFF] ^ t[3][(v >> 24) & 0xFF]);
            Reg c = Opaque(t[4][(v >> 32) & 0xFF] ^ t[5][(v >> 40) & 0xFF]);
            Reg d = Opaque(t[6][(v >> 48) & 0xFF] ^ t[7][v >> 56]);
            return Opaque(a ^ b) ^ Opaque(c ^ d);
        }
    }

    static Reg RunWords(Reg r, const unsigned char* data, size_t length)
    {
        const Table t = Derived::s_MulWordByXpowD;
        for (; length >= 8; length -= 8, data += 8)
            r = Step(t, r, LoadWord(data));
        for (; length != 0; --length, ++data)
            r = (r >> 8) ^ t[7][(r ^ *data) & 0xFF];
        return r;
    }

    // Kept out of line: it runs once per process and would only crowd the callers' hot code.
    __attribute__((noinline, cold)) static void BuildTablesOnce()
    {
        auto_lock lock(&Derived::s_mutex);
        if (Derived::s_bTableInit.load(std::memory_order_relaxed))
            return;
        BuildAndTrust(false);
    }

    // Under the lock: the tables, then the trust decision, and only then the flag, so that a
    // reader that sees the flag sees both.
    static void BuildAndTrust(bool damaged)
    {
        BuildTables(damaged);
        Derived::s_bWordByWordTrusted = SelfCheck();
        Derived::s_bTableInit.store(true, std::memory_order_release);
    }

    static void BuildTables(bool damaged)
    {
        static_assert(sizeof(Reg) == 4 || sizeof(Reg) == 8, "register of 32 or 64 bits");
        for (Reg k = 0; k < 8; ++k) {
            // Byte k of a word is followed by 7 - k bytes of the word and, across the four
            // lanes, by 24 more.
            Reg wordPower = XpowN(Derived::kWordExponent - 8 * k);
            Reg lanePower = XpowN(Derived::kWordExponent - 8 * k + 192);
            for (unsigned j = 0; j < 256; ++j) {
                Derived::s_MulWordByXpowD[k][j] =
                    Derived::StoredEntry(Derived::MultiplyUnnormalized(j, 8, wordPower));
                Derived::s_MulInterleavedWordByXpowD[k][j] =
                    Derived::StoredEntry(Derived::MultiplyUnnormalized(j, 8, lanePower));
            }
        }
        if (damaged)
            for (Reg& entry : Derived::s_MulWordByXpowD[0])
                entry ^= 1;
    }

    static bool SelfCheck()
    {
        Reg r = CrcWordByWord(static_cast<Reg>(~Reg(0)),
                              reinterpret_cast<const unsigned char*>(kJyCRCSelfCheckText), kJyCRCSelfCheckLength);
        return r == Derived::kSelfCheckRegister;
    }
};

// Class-wide data and bit-order arithmetic of the reflected CRC-32 of polynomial 0xEDB88320. A
// polynomial is held with the coefficient of x^0 in bit 31; multiplying by x shifts right.
class CJyCRC32Private : public CJyCRCEngine<CJyCRC32Private, uint32_t> {
public:
    static constexpr uint32_t kPolynomial = 0xEDB88320u;
    static constexpr uint32_t kXpow0 = 0x80000000u;
    static constexpr uint32_t kXpow1 = 0x40000000u;
    // 32 bits of register plus the 7 bytes that follow the first byte of a word.
    static constexpr uint32_t kWordExponent = 88;
    static constexpr uint32_t kSelfCheckRegister = 0x7D1AA8CBu;
    static constexpr size_t kWordByWordThreshold = 8;
    // From this many bytes on, a trusted update goes to libdeflate, which folds the data with
    // carry-less multiplication where the processor has it; below it the call costs more than
    // the word path saves.
    static constexpr size_t kLibraryThreshold = 64;

    // The published byte table of the reflected polynomial.
    static constexpr std::array<uint32_t, 256> ulCRC32Table = JyCRC32ByteTable(0xEDB88320u);
    // [k][j]: register after byte j and 7 - k zero bytes, from register 0.
    static uint32_t s_MulWordByXpowD[8][256];
    // [k][j]: the same with 24 further zero bytes.
    static uint32_t s_MulInterleavedWordByXpowD[8][256];
    static FXMutex s_mutex;
    static std::atomic<bool> s_bTableInit;
    static bool s_bWordByWordTrusted;

    // a * b modulo the polynomial, bit by bit from the x^0 coefficient of a.
    static uint32_t Multiply(uint32_t a, uint32_t b);
    // The bits-bit polynomial in the low bits of a (x^0 in bit bits - 1) times b, in pieces of
    // at most 32 bits; bits is at most 64.
    static uint32_t MultiplyUnnormalized(uint64_t a, unsigned bits, uint32_t b);
    static uint32_t UpdateByteByByte(uint32_t crc, const unsigned char* data, size_t length);
    // A trusted update of at least kWordByWordThreshold bytes: libdeflate from kLibraryThreshold
    // bytes on, the word path below.
    static uint32_t UpdateTrusted(uint32_t crc, const unsigned char* data, size_t length);
    static uint32_t ToSliceForm(uint32_t crc) { return crc; }
    static uint32_t FromSliceForm(uint32_t crc) { return crc; }
    static uint32_t StoredEntry(uint32_t entry) { return entry; }
};

// Class-wide data and bit-order arithmetic of the MSB-first CRC-64 of the ECMA-182 polynomial
// 0x42F0E1EBA9EA3693. A polynomial is held with the coefficient of x^0 in bit 0; multiplying by
// x shifts left. The fast path runs on the byte-reversed register, so the computed tables hold
// byte-reversed entries.
class JyCRC64Private : public CJyCRCEngine<JyCRC64Private, uint64_t> {
public:
    static constexpr uint64_t kPolynomial = 0x42F0E1EBA9EA3693ull;
    static constexpr uint64_t kXpow0 = 1;
    static constexpr uint64_t kXpow1 = 2;
    static constexpr uint64_t kWordExponent = 120;
    static constexpr uint64_t kSelfCheckRegister = 0xCD02392F6D9FCB37ull;
    static constexpr size_t kWordByWordThreshold = 64;

    // The published MSB-first byte table of the polynomial.
    static constexpr std::array<uint64_t, 256> ulCRC64Table = JyCRC64ByteTable(0x42F0E1EBA9EA3693ull);
    // [k][j]: byte-reversed register after byte j and 7 - k zero bytes, from register 0.
    static uint64_t s_MulWordByXpowD[8][256];
    // [k][j]: the same with 24 further zero bytes.
    static uint64_t s_MulInterleavedWordByXpowD[8][256];
    static FXMutex s_mutex;
    static std::atomic<bool> s_bTableInit;
    static bool s_bWordByWordTrusted;

    static uint64_t Multiply(uint64_t a, uint64_t b);
    // The bits-bit polynomial in the low bits of a (x^0 in bit 0) times b; bits is at most 64.
    static uint64_t MultiplyUnnormalized(uint64_t a, unsigned bits, uint64_t b);
    static uint64_t UpdateByteByByte(uint64_t crc, const unsigned char* data, size_t length);
    static uint64_t UpdateTrusted(uint64_t crc, const unsigned char* data, size_t length)
    {
        return CrcWordByWord(crc, data, length);
    }
    // Words are always read as little-endian values, so the slice form is the byte-reversed
    // register whatever the host's byte order.
    static uint64_t ToSliceForm(uint64_t crc) { return Swap_uint64(crc); }
    static uint64_t FromSliceForm(uint64_t crc) { return ToSliceForm(crc); }
    static uint64_t StoredEntry(uint64_t entry) { return ToSliceForm(entry); }
};
