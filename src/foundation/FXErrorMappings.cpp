// Equivalence lists that pair errno values, Win32 numbers and socket error numbers naming the
// same failure, and their compiled lookup containers.
#include "foundation/FXErrorUtil.h"

namespace {

// Builds an errno-family code by OR-ing the value into 0xECCC0000, so EN(2) is 0xECCC0002, the
// layout HasErrNoLayout in FXErrorUtil.cpp tests for. A value above 0xFFFF would spill into the
// high half.
#define EN(e) static_cast<int32_t>(0xECCC0000u | (e))
// Builds a Win32-facility failure code by OR-ing the number into 0x80070000, so W32(5) is
// 0x80070005, the same code CodeFromWin32 gives for 5.
#define W32(w) static_cast<int32_t>(0x80070000u | (w))

// Each list ends with 0. Two codes are equivalent when one list holds both; a single-code list
// makes no equivalence.
const int32_t hrMap[][3] = {
    // Win32 numbers and errno values.
    {EN(1), W32(1), 0},
    {EN(2), W32(2), 0},
    {EN(2), W32(3), 0},
    {EN(75), W32(111), 0},
    {EN(12), W32(14), 0},
    {EN(17), W32(80), 0},
    {EN(32), W32(109), 0},
    {EN(110), W32(258), 0},
    {EN(28), W32(112), 0},
    {EN(13), W32(5), 0},
    // errno values and socket error numbers.
    {EN(4), W32(10004), 0},
    {EN(9), W32(10009), 0},
    {EN(13), W32(10013), 0},
    {EN(14), W32(10014), 0},
    {EN(22), W32(10022), 0},
    {EN(24), W32(10024), 0},
    {EN(11), W32(10035), 0},
    {EN(115), W32(10036), 0},
    {EN(114), W32(10037), 0},
    {EN(88), W32(10038), 0},
    {EN(89), W32(10039), 0},
    {EN(90), W32(10040), 0},
    {EN(91), W32(10041), 0},
    {EN(92), W32(10042), 0},
    {EN(93), W32(10043), 0},
    {EN(94), W32(10044), 0},
    {EN(95), W32(10045), 0},
    {EN(96), W32(10046), 0},
    {EN(97), W32(10047), 0},
    {EN(98), W32(10048), 0},
    {EN(99), W32(10049), 0},
    {EN(100), W32(10050), 0},
    {EN(101), W32(10051), 0},
    {EN(102), W32(10052), 0},
    {EN(103), W32(10053), 0},
    {EN(104), W32(10054), 0},
    {EN(105), W32(10055), 0},
    {EN(106), W32(10056), 0},
    {EN(107), W32(10057), 0},
    {EN(108), W32(10058), 0},
    {EN(109), W32(10059), 0},
    {EN(110), W32(10060), 0},
    {EN(111), W32(10061), 0},
    {EN(40), W32(10062), 0},
    {EN(36), W32(10063), 0},
    {EN(112), W32(10064), 0},
    {EN(113), W32(10065), 0},
    {EN(39), W32(10066), 0},
    {EN(87), W32(10068), 0},
    {EN(122), W32(10069), 0},
    {EN(116), W32(10070), 0},
    {EN(66), W32(10071), 0},
    {EN(11), W32(11002), 0},
    {EN(61), W32(11004), 0},
    {EN(12), W32(8), 0},
    {EN(22), W32(87), 0},
    // Codes without an equivalent.
    {EN(1), 0, 0},     {EN(2), 0, 0},     {EN(3), 0, 0},     {EN(5), 0, 0},     {EN(6), 0, 0},
    {EN(7), 0, 0},     {EN(8), 0, 0},     {EN(10), 0, 0},    {EN(11), 0, 0},    {EN(12), 0, 0},
    {EN(15), 0, 0},    {EN(16), 0, 0},    {EN(17), 0, 0},    {EN(18), 0, 0},    {EN(19), 0, 0},
    {EN(20), 0, 0},    {EN(21), 0, 0},    {EN(23), 0, 0},    {EN(25), 0, 0},    {EN(26), 0, 0},
    {EN(27), 0, 0},    {EN(28), 0, 0},    {EN(29), 0, 0},    {EN(30), 0, 0},    {EN(31), 0, 0},
    {EN(32), 0, 0},    {EN(33), 0, 0},    {EN(34), 0, 0},    {EN(35), 0, 0},    {EN(36), 0, 0},
    {EN(37), 0, 0},    {EN(38), 0, 0},    {EN(39), 0, 0},
    {W32(6), 0, 0},    {W32(995), 0, 0},  {W32(996), 0, 0},  {W32(997), 0, 0},  {W32(10067), 0, 0},
    {W32(10091), 0, 0}, {W32(10092), 0, 0}, {W32(10093), 0, 0}, {W32(10101), 0, 0}, {W32(10107), 0, 0},
    {W32(11001), 0, 0}, {W32(11003), 0, 0},
};

#undef EN
#undef W32

// Each row is a fixed three-slot list, so a list holds at most two codes before its 0. Shorter
// rows are zero-filled, which is also why 0 can never serve as a code.
const size_t kListCount = sizeof(hrMap) / sizeof(hrMap[0]);
// Any list added or removed must be matched by a change to this count.
static_assert(kListCount == 101, "the equivalence table holds 101 lists");

// Compares only the entries before the terminating 0, so a code of 0 is never found.
bool ListHolds(const int32_t* list, int32_t code)
{
    for (; *list != 0; ++list) {
        if (*list == code)
            return true;
    }
    return false;
}

}  // namespace

// Holds every ordered pair of equivalent codes in both directions, and Matches reads it. It is a
// function-local static, so it is built on the first call whichever object asks first.
std::set<FXErrorUtil::hresult_pair>& FXErrorUtil::s_setErrorMappings()
{
    static std::set<hresult_pair> mappings;
    return mappings;
}

// Maps each code to the codes it shares a list with, itself excluded, and GetMatches reads it. A
// code that appears only in single-code lists gets no entry.
std::map<HRESULT, std::set<HRESULT>>& FXErrorUtil::s_mapErrorCodeMatchSets()
{
    static std::map<HRESULT, std::set<HRESULT>> matchSets;
    return matchSets;
}

// Stored true with release only after both containers are filled, so a reader whose acquire load
// sees true also sees the filled containers. While it is false, Matches and GetMatches scan hrMap
// instead.
std::atomic<bool> FXErrorUtil::s_bErrorMappingsCompiled(false);

FXCriticalSection& FXErrorUtil::s_csErrorMappings()
{
    static FXCriticalSection section;
    return section;
}

void FXErrorUtil::CompileErrorMappingsIntoContainer()
{
    // Once the lists are compiled, this lock-free check skips the lock. The second check under the
    // lock stops a thread that waited on the lock from inserting everything a second time.
    if (s_bErrorMappingsCompiled.load(std::memory_order_acquire))
        return;
    auto_lock guard(&s_csErrorMappings(), true);
    if (s_bErrorMappingsCompiled.load(std::memory_order_acquire))
        return;
    // For each list, every pair of positions i < j adds both orders to the pair set and each code
    // to the other's match set. For example, {EN(2), W32(3), 0} yields (EN(2), W32(3)) and
    // (W32(3), EN(2)). A single-code list yields nothing, because j starts on its 0.
    for (size_t l = 0; l < kListCount; ++l) {
        const int32_t* list = hrMap[l];
        for (size_t i = 0; list[i] != 0; ++i) {
            for (size_t j = i + 1; list[j] != 0; ++j) {
                s_setErrorMappings().insert(hresult_pair{list[i], list[j]});
                s_setErrorMappings().insert(hresult_pair{list[j], list[i]});
                // operator[] creates the set on first use. A code that sits in several lists, such
                // as EN(12) with W32(14) and with W32(8), collects all of its partners into one
                // set.
                s_mapErrorCodeMatchSets()[list[i]].insert(list[j]);
                s_mapErrorCodeMatchSets()[list[j]].insert(list[i]);
            }
        }
    }
    s_bErrorMappingsCompiled.store(true, std::memory_order_release);
}

// Lowers the flag and empties both containers under the same lock the compile takes. From then on,
// Matches and GetMatches scan hrMap until CompileErrorMappingsIntoContainer runs again.
void FXErrorUtil::ResetErrorMappingsForTesting()
{
    auto_lock guard(&s_csErrorMappings(), true);
    s_bErrorMappingsCompiled.store(false, std::memory_order_release);
    s_setErrorMappings().clear();
    s_mapErrorCodeMatchSets().clear();
}

// Equal codes always match, even codes that are in no list. The relation is not transitive: EN(2)
// matches W32(2) and W32(3), but W32(2) and W32(3) do not match each other, because no list holds
// both.
bool FXErrorUtil::Matches(HRESULT a, HRESULT b)
{
    if (a == b)
        return true;
    if (s_bErrorMappingsCompiled.load(std::memory_order_acquire))
        return s_setErrorMappings().count(hresult_pair{a, b}) != 0;
    // Before compiling, a scan for one list holding both codes gives the same answer as the pair
    // set.
    for (size_t l = 0; l < kListCount; ++l) {
        if (ListHolds(hrMap[l], a) && ListHolds(hrMap[l], b))
            return true;
    }
    return false;
}

// Returns the codes that share a list with a, excluding a, in ascending signed order. For example,
// EN(11) gives {W32(10035), W32(11002)}, and a code found in no multi-code list gives an empty
// set.
std::set<HRESULT> FXErrorUtil::GetMatches(HRESULT a)
{
    if (s_bErrorMappingsCompiled.load(std::memory_order_acquire)) {
        auto it = s_mapErrorCodeMatchSets().find(a);
        return it != s_mapErrorCodeMatchSets().end() ? it->second : std::set<HRESULT>();
    }
    std::set<HRESULT> matches;
    for (size_t l = 0; l < kListCount; ++l) {
        if (!ListHolds(hrMap[l], a))
            continue;
        for (const int32_t* code = hrMap[l]; *code != 0; ++code) {
            if (*code != a)
                matches.insert(*code);
        }
    }
    return matches;
}

namespace {

// Compiles the lists at load, after the containers above exist.
struct CompileAtLoad {
    // Runs during dynamic initialization of this file's namespace-scope objects. A caller that
    // runs earlier still sees the flag false, because the atomic is constant-initialized, and so
    // uses the scanning path.
    CompileAtLoad() { FXErrorUtil::CompileErrorMappingsIntoContainer(); }
} s_compileAtLoad;

}  // namespace
