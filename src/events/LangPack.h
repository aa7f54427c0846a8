#pragma once
// Language packs: one binary file with the translations of catalogue messages for several
// locales, loaded whole once per process and read in place.
//
// Layout (integers big-endian and signed; a relative pointer is a 32-bit offset from the field
// that holds it; texts are NUL-terminated UTF-8):
//   root (52 bytes and more): magic 65 B4 F2 97 84 05 C6 62 at 0; at 24 the catalogue map
//     (catalogue number -> catalogue record).
//   catalogue record (68 bytes): at 12 the key array (count, relative pointer to relative
//     pointers to the upper-case message keys, sorted byte-wise; a key's position is its key
//     index); at 20 the version map (key index -> array of relative pointers to version records);
//     at 36 the versioned text map (16-bit locale -> map of version id -> string record); at 52 the
//     plain text map (16-bit locale -> map of key index -> string record).
//   version record (12 bytes): version id at 0 (-1: no translation), relative pointer to the
//     English wording at 8. String record: relative pointer to the translated text at 0.
//
// The file lies beside the library ("kwTabLangPack_full.langpack" on a management server,
// "kwTabLangPack_client.langpack" elsewhere) unless a path prefix is set before the first lookup.
// Before it is used, every relative pointer, count and text of the file is checked against the
// file's size: a missing, short or damaged file counts as absent (a damaged one is logged once),
// and every lookup then finds nothing, so all texts come out in English.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace langpack {

// An integer stored most significant byte first.
template <typename T>
struct BigEndianInt {
    unsigned char bytes[sizeof(T)];

    T get() const
    {
        typename std::make_unsigned<T>::type value = 0;
        for (unsigned char byte : bytes)
            value = static_cast<typename std::make_unsigned<T>::type>((value << 8) | byte);
        return static_cast<T>(value);
    }
};

// An offset from this field to its target.
struct RelPointer {
    BigEndianInt<int32_t> offset;

    const unsigned char* target() const { return reinterpret_cast<const unsigned char*>(this) + offset.get(); }
    template <typename T>
    const T* as() const
    {
        return reinterpret_cast<const T*>(target());
    }
};

// A count and the elements that follow one another at the target.
template <typename T>
struct Array {
    BigEndianInt<int32_t> count;
    RelPointer first;

    const T* at(int32_t i) const { return first.as<T>() + i; }
};

// The translated text of one message (further fields are not read).
struct langStringInfo {
    RelPointer text;
};

// One English wording of a message and the version id of its translations.
struct VersionRecord {
    BigEndianInt<int32_t> versionId;
    unsigned char unused[4];
    RelPointer english;
};

}  // namespace langpack

// A map of n sorted keys of type K (16 or 32 bits) to n values, each a relative pointer to a V.
template <typename K, typename V>
struct RelocatableMap {
    langpack::BigEndianInt<int32_t> keyCount;
    langpack::RelPointer keys;
    langpack::BigEndianInt<int32_t> valueCount;
    langpack::RelPointer values;

    // The value slot of key, null when the map lacks it: the first key not less than key (binary
    // search), which must equal it.
    const langpack::RelPointer* find(K key) const
    {
        const int32_t n = keyCount.get();
        if (n <= 0)
            return nullptr;
        const auto* keyArray = keys.as<langpack::BigEndianInt<K>>();
        int32_t low = 0;
        int32_t high = n;
        while (low < high) {
            const int32_t middle = low + (high - low) / 2;
            if (keyArray[middle].get() < key)
                low = middle + 1;
            else
                high = middle;
        }
        if (low == n || keyArray[low].get() != key)
            return nullptr;
        return values.as<langpack::RelPointer>() + low;
    }
    // The value slot of key. Throws std::invalid_argument("Use of operator[] on an empty array")
    // on an empty map and std::out_of_range("Key not found") for a missing key.
    const langpack::RelPointer& operator[](K key) const
    {
        if (keyCount.get() <= 0)
            throw std::invalid_argument("Use of operator[] on an empty array");
        const langpack::RelPointer* slot = find(key);
        if (slot == nullptr)
            throw std::out_of_range("Key not found");
        return *slot;
    }
};

// The translation of a message in locale, else (locale 2) in locale 6 or (locale 3) in locale 8;
// null when none. argCount is not used.
const char* getStringFromLangPack(int catalogue, int locale, int argCount, const std::string& english,
                                  const std::string& key);
// One lookup in locale, without fallback: the catalogue by number, the key (exact, upper case) by
// binary search; when the pack records versions of the key's English wording, the one equal to
// english selects the translation (none, or version id -1, gives null); otherwise the plain text
// of the locale. Null when anything is missing.
const char* lookupLangStringInLangPack(int catalogue, int locale, int argCount, const std::string& english,
                                       const std::string& key);
// The loaded pack, null when absent; loads it on the first call (once per process, whatever
// threads call).
const unsigned char* getLangPackPtr();
// Reads and checks the pack file: the whole file, or null when it is missing, unreadable, below
// 52 bytes, has a wrong magic or fails the check of its offsets (logged).
const unsigned char* loadLangPack();
// The full file name of the pack: the prefix set with setlangPackPath as given, or the folder of
// the file holding this library and '/', then the pack's name by platform type.
std::string getLangPackFileName();
// The folder of the file holding this library with a trailing '/': "./" when its name has no
// '/', "/" when the loader cannot tell.
std::string getLangPackPath();
// Replaces the path prefix of the pack's file; it counts only before the first localized lookup.
void setlangPackPath(const char* prefix);
// For tests: forgets the loaded pack and the prefix, so that the next lookup loads again.
void resetLangPackForTest();
