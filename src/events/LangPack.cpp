/*
 * Loads one language-pack file per process into a shared byte vector, checks every count, relative
 * pointer and text in it against the file's size, and then answers lookups by reading those bytes
 * in place. PackState, under its own mutex, holds the path prefix, the loaded flag, the bytes and
 * the pointer into them. getLangPackPtr is the gate every lookup passes through, and a second
 * mutex lets only one thread read the file. A lookup goes from the catalogue map to the key array
 * (binary search), then to the version map or the plain text map, then to a locale map and a
 * string record. getStringFromLangPack retries a miss in locale 2 as locale 6 and in locale 3 as
 * locale 8.
 */
#include "events/LangPack.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "config/KWPlatformInfo.h"
#include "log/EvDebug.h"

using langpack::Array;
using langpack::BigEndianInt;
using langpack::langStringInfo;
using langpack::RelPointer;
using langpack::VersionRecord;

namespace {

// The smallest file that is read at all; a shorter file is treated as absent without being
// checked.
constexpr size_t kRootSize = 52;
constexpr size_t kCatalogueMapAt = 24;
constexpr size_t kKeyArrayAt = 12;
constexpr size_t kVersionMapAt = 20;
constexpr size_t kVersionedTextMapAt = 36;
constexpr size_t kPlainTextMapAt = 52;
// The plain text map starts at 52 and is 16 bytes long, so it ends the 68-byte record.
constexpr size_t kCatalogueRecordSize = 68;
// The first eight bytes of every pack; a file that starts with anything else is dropped before the
// full check.
constexpr unsigned char kMagic[8] = {0x65, 0xB4, 0xF2, 0x97, 0x84, 0x05, 0xC6, 0x62};
// Platform-type bit of the management-server role.
constexpr uint32_t kManagementServer = 1;

// IntMap has 32-bit keys whose values point anywhere. LocaleMap has 16-bit locale keys whose
// values each point to an IntMap.
typedef RelocatableMap<int32_t, RelPointer> IntMap;
typedef RelocatableMap<int16_t, IntMap> LocaleMap;

// The pack state shared by every function here. bytes owns the memory that pack points into.
// loaded stays true even when pack is null, so a missing file is not looked for again.
struct PackState {
    std::mutex mutex;
    std::string prefix;
    bool loaded = false;
    std::vector<unsigned char> bytes;
    const unsigned char* pack = nullptr;
};

PackState& State()
{
    // A function-local static, so it is constructed once and without a race on the first call from
    // any thread.
    static PackState state;
    return state;
}

// Checks every offset, count and text of a pack against its size before anything reads it in
// place: the file comes from disk, and a damaged one must not make the host read outside it.
class PackCheck {
public:
    // The size is signed 64-bit so that offsets plus lengths and negative pointer targets compare
    // without wrapping.
    PackCheck(const unsigned char* data, size_t size) : m_data(data), m_size(static_cast<int64_t>(size)) {}

    // Empty when the pack is sound, else what is wrong.
    std::string Run()
    {
        // The walk starts only at the root's catalogue map with 4-byte keys; each value, a
        // catalogue record, is checked in full.
        CheckMap(kCatalogueMapAt, 4, [this](int64_t record) { return CheckCatalogue(record); });
        return m_problem;
    }

private:
    // Only the first problem is kept. It returns false so that callers can write return Fail(...).
    bool Fail(const std::string& problem, int64_t at)
    {
        if (m_problem.empty())
            m_problem = problem + " at offset " + std::to_string(at);
        return false;
    }
    bool Within(int64_t at, int64_t length, const char* what)
    {
        // It compares length with m_size - at rather than at + length with m_size, so no sum can
        // overflow. Example: with a size of 100, at 96 and length 8, 8 > 4 fails.
        if (at < 0 || length < 0 || at > m_size || length > m_size - at)
            return Fail(std::string(what) + " outside the file", at);
        return true;
    }
    // Callers make sure the 4 bytes at `at` lie in the file before calling this.
    int32_t Int32(int64_t at) const { return reinterpret_cast<const BigEndianInt<int32_t>*>(m_data + at)->get(); }
    // The target of the relative pointer at the given offset (which lies within the file).
    int64_t Target(int64_t at) const { return at + Int32(at); }
    bool Text(int64_t at)
    {
        if (!Within(at, 1, "a text"))
            return false;
        // The search runs only to the end of the file, so a text whose NUL lies beyond the file
        // fails here.
        if (memchr(m_data + at, '\0', static_cast<size_t>(m_size - at)) == nullptr)
            return Fail("a text without its end", at);
        return true;
    }
    // A count of 0 or more at `at`, in a structure of size bytes there.
    bool CheckCount(int64_t at, int64_t size, const char* what, int32_t& count)
    {
        if (!Within(at, size, what))
            return false;
        count = Int32(at);
        // A negative count is recorded as a problem; a count of 0 or more passes.
        return count >= 0 || Fail("a negative count", at);
    }
    // count elements of elementSize bytes at the target of the relative pointer at `pointer`
    // (not followed for no elements); each element's offset goes to check.
    template <typename Check>
    bool CheckElements(int64_t pointer, int32_t count, int64_t elementSize, const char* what, Check check)
    {
        // With no elements the pointer may hold any value, because nothing ever follows it.
        if (count == 0)
            return true;
        const int64_t first = Target(pointer);
        // count * elementSize is computed in 64 bits, so a large count cannot wrap before the
        // bounds test.
        if (!Within(first, count * elementSize, what))
            return false;
        for (int32_t i = 0; i < count; ++i) {
            if (!check(first + i * elementSize))
                return false;
        }
        return true;
    }
    // An array at `at`: a count and a relative pointer to the elements.
    template <typename Check>
    bool CheckArray(int64_t at, int64_t elementSize, Check check)
    {
        // An array takes 8 bytes: the count at 0 and the relative pointer at 4.
        int32_t count = 0;
        return CheckCount(at, 8, "an array", count) &&
               CheckElements(at + 4, count, elementSize, "array elements", check);
    }
    // A map at `at` with keys of keySize bytes; the target of each value goes to check.
    template <typename Check>
    bool CheckMap(int64_t at, int64_t keySize, Check check)
    {
        // A map takes 16 bytes: the key count at 0, the keys pointer at 4, the value count at 8
        // and the values pointer at 12. Only the key count is read; this matches find, which
        // indexes values by a key's position.
        int32_t count = 0;
        return CheckCount(at, 16, "a map", count) &&
               CheckElements(at + 4, count, keySize, "map keys", [](int64_t) { return true; }) &&
               CheckElements(at + 12, count, 4, "map values", [&](int64_t slot) { return check(Target(slot)); });
    }
    bool CheckStringRecord(int64_t record) { return Within(record, 4, "a string record") && Text(Target(record)); }
    // A locale map with 2-byte keys. Each of its values is an inner map with 4-byte keys whose
    // values are string records.
    bool CheckTextMap(int64_t at)
    {
        return CheckMap(at, 2, [this](int64_t inner) {
            return CheckMap(inner, 4, [this](int64_t record) { return CheckStringRecord(record); });
        });
    }
    bool CheckCatalogue(int64_t record)
    {
        // The whole 68-byte record must lie in the file before any of its fields (at 12 to 52) are
        // read.
        if (!Within(record, kCatalogueRecordSize, "a catalogue record"))
            return false;
        return CheckArray(record + kKeyArrayAt, 4, [this](int64_t slot) { return Text(Target(slot)); }) &&
               CheckMap(record + kVersionMapAt, 4,
                        [this](int64_t versions) {
                            // A version map value is an array of pointers to 12-byte version
                            // records. The English wording's pointer sits at 8 in each record.
                            return CheckArray(versions, 4, [this](int64_t slot) {
                                const int64_t version = Target(slot);
                                return Within(version, 12, "a version record") && Text(Target(version + 8));
                            });
                        }) &&
               CheckTextMap(record + kVersionedTextMapAt) && CheckTextMap(record + kPlainTextMapAt);
    }

    const unsigned char* m_data;
    int64_t m_size;
    std::string m_problem;
};

// The directory of the file that holds this code, as the dynamic loader names it.
std::string LibraryFolder()
{
    // dladdr, given the address of a function in this file, yields the path of the loaded object
    // that contains it. On failure this returns "", and getLangPackPath then gives "/".
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&getLangPackPath), &info) == 0 || info.dli_fname == nullptr)
        return "";
    const std::string file = info.dli_fname;
    const std::string::size_type slash = file.rfind('/');
    return slash == std::string::npos ? "." : file.substr(0, slash);
}

// The translation behind a value slot of a locale map: the inner map, then its entry.
const char* TranslationIn(const LocaleMap& map, int16_t locale, int32_t key)
{
    // The value slot of the locale points to the inner map, which is keyed by key index or by
    // version id.
    const RelPointer* inner = map.find(locale);
    if (inner == nullptr)
        return nullptr;
    const RelPointer* record = inner->as<IntMap>()->find(key);
    if (record == nullptr)
        return nullptr;
    return record->as<langStringInfo>()->text.as<char>();
}

}  // namespace

std::string getLangPackPath()
{
    return LibraryFolder() + "/";
}

std::string getLangPackFileName()
{
    // The prefix is copied under the lock, and the lock is released before getLangPackPath and the
    // platform query run.
    std::string prefix;
    {
        PackState& state = State();
        std::lock_guard<std::mutex> guard(state.mutex);
        prefix = state.prefix;
    }
    // An unset prefix, or one set from null or "", falls back to the library's folder.
    if (prefix.empty())
        prefix = getLangPackPath();
    const bool server = (KWPlatformInfo().getKWPlatformType() & kManagementServer) != 0;
    return prefix + (server ? "kwTabLangPack_full.langpack" : "kwTabLangPack_client.langpack");
}

void setlangPackPath(const char* prefix)
{
    PackState& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    // A null prefix is stored as "", which getLangPackFileName treats as "use the default".
    state.prefix = prefix == nullptr ? "" : prefix;
}

// It fills State().bytes without taking the state mutex; getLangPackPtr calls it only while
// holding its loading mutex.
const unsigned char* loadLangPack()
{
    const std::string name = getLangPackFileName();
    FILE* file = fopen(name.c_str(), "rb");
    if (file == nullptr)
        return nullptr;
    std::vector<unsigned char>& bytes = State().bytes;
    bool read = false;
    // The size comes from seeking to the end. ftell's -1 on failure also fails the size test.
    if (fseek(file, 0, SEEK_END) == 0) {
        const long size = ftell(file);
        if (size >= static_cast<long>(kRootSize) && fseek(file, 0, SEEK_SET) == 0) {
            bytes.resize(static_cast<size_t>(size));
            read = fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
        }
    }
    fclose(file);
    // !read is tested first, so memcmp never runs on a vector that was left empty.
    if (!read || memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
        bytes.clear();
        return nullptr;
    }
    const std::string problem = PackCheck(bytes.data(), bytes.size()).Run();
    if (!problem.empty()) {
        EvDebug().Error("loadLangPack", "The language pack [%s] is damaged (%s); texts stay in English.",
                        name.c_str(), problem.c_str());
        bytes.clear();
        return nullptr;
    }
    // The pointer stays valid while bytes is not resized or cleared; only resetLangPackForTest
    // clears it.
    return bytes.data();
}

const unsigned char* getLangPackPtr()
{
    PackState& state = State();
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        // Fast path. Once any load has finished, including a failed one, the stored result is
        // returned.
        if (state.loaded)
            return state.pack;
    }
    // Loaded outside the state's lock (the file name takes it); one loader at a time.
    static std::mutex loading;
    // Threads that arrive before the first load completes queue here, and only one of them reads
    // the file.
    std::lock_guard<std::mutex> once(loading);
    {
        // A thread that waited may find the load already done by the one before it.
        std::lock_guard<std::mutex> guard(state.mutex);
        if (state.loaded)
            return state.pack;
    }
    // The state mutex is not held here, because getLangPackFileName takes that same non-recursive
    // mutex.
    const unsigned char* pack = loadLangPack();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.pack = pack;
    // Set even for a null pack, so a missing or damaged file is neither read nor logged again.
    state.loaded = true;
    return pack;
}

void resetLangPackForTest()
{
    PackState& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.loaded = false;
    state.pack = nullptr;
    state.bytes.clear();
    state.prefix.clear();
}

const char* lookupLangStringInLangPack(int catalogue, int locale, int, const std::string& english,
                                       const std::string& key)
{
    const unsigned char* pack = getLangPackPtr();
    if (pack == nullptr)
        return nullptr;
    // Every map walked from here was checked at load, so find and as only read within the file.
    const auto* catalogues = reinterpret_cast<const IntMap*>(pack + kCatalogueMapAt);
    const RelPointer* slot = catalogues->find(catalogue);
    if (slot == nullptr)
        return nullptr;
    const unsigned char* record = slot->target();

    // The key's index: the first key not less than it (byte-wise), which must equal it.
    const auto* keyArray = reinterpret_cast<const Array<RelPointer>*>(record + kKeyArrayAt);
    // Lower-bound search over keys sorted byte-wise. Example: for keys "A", "C", "E" and the key
    // "D", low ends at 2, "E" differs, and the result is null.
    int32_t low = 0;
    int32_t high = keyArray->count.get();
    while (low < high) {
        const int32_t middle = low + (high - low) / 2;
        if (strcmp(keyArray->at(middle)->as<char>(), key.c_str()) < 0)
            low = middle + 1;
        else
            high = middle;
    }
    // low equals the count when the key sorts after every key, or when the array is empty (0 ==
    // 0).
    if (low == keyArray->count.get() || key != keyArray->at(low)->as<char>())
        return nullptr;
    const int32_t keyIndex = low;
    const int16_t localeKey = static_cast<int16_t>(locale);

    // When the key has versions, only they are searched: an English wording that matches none
    // gives null, and the plain text map is not consulted.
    const RelPointer* versions = reinterpret_cast<const IntMap*>(record + kVersionMapAt)->find(keyIndex);
    if (versions != nullptr) {
        const auto* list = versions->as<Array<RelPointer>>();
        for (int32_t i = 0; i < list->count.get(); ++i) {
            const VersionRecord* version = list->at(i)->as<VersionRecord>();
            // The whole wording must be equal; the first record that matches decides.
            if (english != version->english.as<char>())
                continue;
            const int32_t versionId = version->versionId.get();
            // Version id -1 marks a wording with no translation, so the caller keeps the English
            // text.
            if (versionId == -1)
                return nullptr;
            return TranslationIn(*reinterpret_cast<const LocaleMap*>(record + kVersionedTextMapAt), localeKey,
                                 versionId);
        }
        return nullptr;
    }
    // Without versions, the plain text map is looked up by locale and then by key index.
    return TranslationIn(*reinterpret_cast<const LocaleMap*>(record + kPlainTextMapAt), localeKey, keyIndex);
}

const char* getStringFromLangPack(int catalogue, int locale, int argCount, const std::string& english,
                                  const std::string& key)
{
    const char* text = lookupLangStringInLangPack(catalogue, locale, argCount, english, key);
    if (text != nullptr)
        return text;
    // A fallback happens only after a miss in the requested locale. Its result, null included, is
    // returned as it is.
    if (locale == 2)
        return lookupLangStringInLangPack(catalogue, 6, argCount, english, key);
    if (locale == 3)
        return lookupLangStringInLangPack(catalogue, 8, argCount, english, key);
    return nullptr;
}
