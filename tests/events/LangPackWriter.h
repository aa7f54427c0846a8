/*
 * Builds a language pack image in one growing byte buffer. The fixed 52-byte root comes first,
 * then each catalogue's record and data in ascending catalogue number, and last the root map's key
 * and value arrays. Every integer is big-endian and every reference is a 4-byte signed offset
 * measured from the field that holds it. Callers fill `catalogues` and then call Bytes or Write.
 * Bytes rebuilds the whole image from the same catalogue content on each call. Keys are sorted
 * inside the writer, so the key indexes stored in the maps always agree with the sorted key array.
 */
#pragma once
// Writes language packs for tests, in the layout the library reads: the root with its magic and
// catalogue map, and per catalogue its sorted keys, the English wordings with their version ids,
// and the translations by locale (per version id, or per key).
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace kwtest {

// One catalogue's content, kept as plain maps keyed by strings and ids; the writer turns the key
// strings into indexes into the sorted key list.
struct LangPackCatalogue {
    // One recorded English wording of a key, together with the id that the versioned translations
    // use to refer to it.
    struct Version {
        int32_t id;
        std::string english;
    };
    // Every key of the catalogue (sorted by the writer).
    std::vector<std::string> keys;
    // Key -> its recorded English wordings.
    std::map<std::string, std::vector<Version>> versions;
    // Locale -> version id -> translation.
    std::map<int16_t, std::map<int32_t, std::string>> versioned;
    // Locale -> key -> translation.
    std::map<int16_t, std::map<std::string, std::string>> plain;
};

// The writer keeps no state between calls except the catalogues and the buffer that Bytes resets.
class LangPackWriter {
public:
    // Catalogue number -> catalogue.
    std::map<int32_t, LangPackCatalogue> catalogues;

    std::vector<unsigned char> Bytes()
    {
        // Bytes 0..7 take the magic and 24..39 the root map; 8..23 and 40..51 stay zero. With no
        // catalogues nothing else is appended, so the image is 52 bytes long.
        m_out.assign(52, 0);
        static const unsigned char kMagic[8] = {0x65, 0xB4, 0xF2, 0x97, 0x84, 0x05, 0xC6, 0x62};
        std::copy(kMagic, kMagic + 8, m_out.begin());
        std::vector<int64_t> numbers;
        std::vector<size_t> records;
        // std::map yields catalogue numbers in ascending order, so the root map's keys need no
        // sorting. Each record is appended before the root arrays.
        for (const auto& entry : catalogues) {
            numbers.push_back(entry.first);
            records.push_back(Catalogue(entry.second));
        }
        Map(24, numbers, 4, records);
        return m_out;
    }
    void Write(const std::string& path)
    {
        const std::vector<unsigned char> bytes = Bytes();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }

private:
    // Appends zeroed bytes and returns their start as an index. Callers hold indexes rather than
    // pointers, and the resize can reallocate the buffer.
    size_t Reserve(size_t size)
    {
        const size_t at = m_out.size();
        m_out.resize(at + size, 0);
        return at;
    }
    // Writes the lowest `bytes` bytes of value, most significant first. For example, -8 over 4
    // bytes gives FF FF FF F8.
    void Put(size_t at, int64_t value, int bytes)
    {
        for (int i = bytes - 1; i >= 0; --i, value >>= 8)
            m_out[at + static_cast<size_t>(i)] = static_cast<unsigned char>(value & 0xFF);
    }
    // The stored offset is target minus field, so a field at 100 that points to 60 holds -40.
    void Rel(size_t field, size_t target) { Put(field, static_cast<int64_t>(target) - static_cast<int64_t>(field), 4); }
    // The terminating NUL comes from the zero fill in Reserve.
    size_t Text(const std::string& text)
    {
        const size_t at = Reserve(text.size() + 1);
        std::copy(text.begin(), text.end(), m_out.begin() + static_cast<std::ptrdiff_t>(at));
        return at;
    }
    // A map at field: the keys (ascending) and a relative pointer to each target.
    void Map(size_t field, const std::vector<int64_t>& keys, int keySize, const std::vector<size_t>& targets)
    {
        Put(field, static_cast<int64_t>(keys.size()), 4);
        Put(field + 8, static_cast<int64_t>(keys.size()), 4);
        if (keys.empty())
            return;
        // Key width is 4 bytes for catalogue numbers and indexes and 2 bytes for locales.
        const size_t keyArray = Reserve(keys.size() * static_cast<size_t>(keySize));
        for (size_t i = 0; i < keys.size(); ++i)
            Put(keyArray + i * static_cast<size_t>(keySize), keys[i], keySize);
        Rel(field + 4, keyArray);
        const size_t values = Reserve(keys.size() * 4);
        for (size_t i = 0; i < keys.size(); ++i)
            Rel(values + i * 4, targets[i]);
        Rel(field + 12, values);
    }
    // 8 bytes, of which only the first 4 (the offset to the text) are set.
    size_t StringRecord(const std::string& text)
    {
        const size_t record = Reserve(8);
        Rel(record, Text(text));
        return record;
    }
    // Locales ascend because byLocale is a std::map. Each locale's inner keys are passed through
    // an ordered map so they ascend too. The string records come before the 16-byte inner header
    // that points at them.
    template <typename Key>
    void TextMap(size_t field, const std::map<int16_t, std::map<Key, std::string>>& byLocale,
                 const std::vector<std::string>& keys)
    {
        std::vector<int64_t> locales;
        std::vector<size_t> inner;
        for (const auto& locale : byLocale) {
            std::vector<int64_t> innerKeys;
            std::vector<size_t> records;
            std::map<int64_t, std::string> ordered;
            for (const auto& entry : locale.second)
                ordered[IndexOf(entry.first, keys)] = entry.second;
            for (const auto& entry : ordered) {
                innerKeys.push_back(entry.first);
                records.push_back(StringRecord(entry.second));
            }
            const size_t map = Reserve(16);
            Map(map, innerKeys, 4, records);
            locales.push_back(locale.first);
            inner.push_back(map);
        }
        Map(field, locales, 2, inner);
    }
    // Version ids are stored as they are. A key string becomes its position in the sorted keys, so
    // in Sample "GS_SC_INVARG" becomes 0.
    static int64_t IndexOf(int32_t versionId, const std::vector<std::string>&) { return versionId; }
    static int64_t IndexOf(const std::string& key, const std::vector<std::string>& keys)
    {
        return std::lower_bound(keys.begin(), keys.end(), key) - keys.begin();
    }
    // The 68-byte record holds: +12 key count, +16 offset to the key slots, +20 version map, +36
    // versioned translations, +52 plain translations. Bytes +0..+11 stay zero.
    size_t Catalogue(const LangPackCatalogue& source)
    {
        std::vector<std::string> keys = source.keys;
        std::sort(keys.begin(), keys.end());
        const size_t record = Reserve(68);
        // The key array.
        Put(record + 12, static_cast<int64_t>(keys.size()), 4);
        const size_t keySlots = Reserve(keys.size() * 4);
        for (size_t i = 0; i < keys.size(); ++i)
            Rel(keySlots + i * 4, Text(keys[i]));
        Rel(record + 16, keySlots);
        // The version map.
        std::vector<int64_t> indexes;
        std::vector<size_t> arrays;
        // For each key, an 8-byte header (count, offset to slots) is written. Each slot points to
        // a 12-byte entry: id at +0, zeros at +4, and at +8 the offset to the English text.
        for (const auto& entry : source.versions) {
            const size_t array = Reserve(8);
            Put(array, static_cast<int64_t>(entry.second.size()), 4);
            const size_t slots = Reserve(entry.second.size() * 4);
            Rel(array + 4, slots);
            for (size_t i = 0; i < entry.second.size(); ++i) {
                const size_t version = Reserve(12);
                Put(version, entry.second[i].id, 4);
                Rel(version + 8, Text(entry.second[i].english));
                Rel(slots + i * 4, version);
            }
            indexes.push_back(IndexOf(entry.first, keys));
            arrays.push_back(array);
        }
        std::vector<size_t> order(indexes.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        // Reorders the arrays by key index so the version map's keys ascend, as Map requires.
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return indexes[a] < indexes[b]; });
        std::vector<int64_t> sortedIndexes;
        std::vector<size_t> sortedArrays;
        for (size_t i : order) {
            sortedIndexes.push_back(indexes[i]);
            sortedArrays.push_back(arrays[i]);
        }
        Map(record + 20, sortedIndexes, 4, sortedArrays);
        TextMap(record + 36, source.versioned, keys);
        TextMap(record + 52, source.plain, keys);
        return record;
    }

    // The image under construction; every offset the writer hands around indexes into it.
    std::vector<unsigned char> m_out;
};

}  // namespace kwtest
