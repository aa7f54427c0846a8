/*
 * Turns crl.txt text into a sorted array of merged serial ranges and answers membership by binary
 * search. ccc_parse_crl counts tokens to size the array and reads one range per token that holds a
 * digit. It then sorts the ranges with snrcmp and joins those that overlap or touch. CCC_CRL owns
 * the resulting array and frees it.
 */
#include "certs/CCC_CRL.h"

#include <cctype>
#include <cstdlib>

#include "foundation/KwEntryGuard.h"

void* (*CCC_CRLSeam::allocate)(size_t size) = &malloc;

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads the decimal digits at text, saturating at INT32_MAX; leaves text after the last digit.
int32_t readNumber(const char*& text)
{
    int64_t value = 0;
    while (isDigit(*text)) {
        // Digits stop adding once the value passes INT32_MAX, so the int64 never overflows however
        // long the run. For example, "2147483648" ends at 2147483648 and returns INT32_MAX.
        if (value <= INT32_MAX)
            value = value * 10 + (*text - '0');
        ++text;
    }
    return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

int countTokens(const char* text)
{
    int tokens = 0;
    bool inToken = false;
    for (const char* p = text; *p != '\0'; ++p) {
        bool space = isspace(static_cast<unsigned char>(*p)) != 0;
        if (!space && !inToken)
            ++tokens;
        inToken = !space;
    }
    return tokens;
}

}  // namespace

int snrcmp(const void* a, const void* b)
{
    int32_t x = static_cast<const ccc_snr*>(a)->first;
    int32_t y = static_cast<const ccc_snr*>(b)->first;
    // This compares rather than subtracts, since a difference of two firsts could overflow near
    // the int32 limits.
    return x < y ? -1 : (x > y ? 1 : 0);
}

void ccc_parse_crl(const char* text, ccc_snr** ranges, int* count)
{
    KwGuardVoidEntry("ccc_parse_crl", [&] {
        *ranges = nullptr;
        *count = 0;
        if (text == nullptr || *text == '\0')
            return;
        int tokens = countTokens(text);
        if (tokens == 0)
            return;
        // Each token yields at most one range.
        ccc_snr* array = static_cast<ccc_snr*>(CCC_CRLSeam::allocate(sizeof(ccc_snr) * static_cast<size_t>(tokens)));
        if (array == nullptr)
            return;

        int stored = 0;
        const char* p = text;
        while (*p != '\0') {
            if (!isDigit(*p)) {
                ++p;
                continue;
            }
            int32_t first = readNumber(p);
            int32_t second = 0;
            if (p[0] == '-' && isDigit(p[1])) {
                ++p;
                second = readNumber(p);
            }
            array[stored].first = first;
            // A range written backwards, or a single number with second 0, becomes first..first.
            array[stored].last = second > first ? second : first;
            ++stored;
            // The rest of the token is skipped so it gives no further range; scanning resumes at
            // the white space.
            while (*p != '\0' && !isspace(static_cast<unsigned char>(*p)))
                ++p;
        }
        if (stored == 0) {
            free(array);
            return;
        }

        qsort(array, static_cast<size_t>(stored), sizeof(ccc_snr), snrcmp);
        int current = 0;
        // Example: the sorted ranges [1,3] [4,6] [9,9] become [1,6] [9,9]. 3 + 1 >= 4 joins the
        // first two, while 6 + 1 < 9 starts a new range at index 1.
        for (int i = 1; i < stored; ++i) {
            // Widened so that a range ending at INT32_MAX absorbs the ranges after it instead of
            // overflowing.
            if (static_cast<int64_t>(array[current].last) + 1 >= array[i].first) {
                if (array[i].last > array[current].last)
                    array[current].last = array[i].last;
            } else {
                array[++current] = array[i];
            }
        }
        int merged = current + 1;
        if (merged < tokens) {
            // A failed shrink keeps the larger array, which is still valid.
            void* smaller = realloc(array, sizeof(ccc_snr) * static_cast<size_t>(merged));
            if (smaller != nullptr)
                array = static_cast<ccc_snr*>(smaller);
        }
        *ranges = array;
        *count = merged;
    });
}

int ccc_is_revoked(int serial, const ccc_snr* ranges, int count)
{
    return KwGuardEntry("ccc_is_revoked", 1, [&]() -> int {
        // Rejecting serials outside the whole span sets the bounds the search keeps: serial >=
        // ranges[lo].first and serial <= ranges[hi].last.
        if (ranges == nullptr || count <= 0 || serial < ranges[0].first || serial > ranges[count - 1].last)
            return 0;
        int lo = 0;
        int hi = count - 1;
        // The loop stops with lo and hi adjacent (or equal for one range), then tests both.
        // Example: for ranges [1,6] [9,9] [20,30] and serial 25, mid 1 ends at 9, so lo becomes 1,
        // the loop stops, and ranges[2] holds 25.
        while (lo + 1 < hi) {
            int mid = lo + (hi - lo) / 2;
            if (serial < ranges[mid].first)
                hi = mid;
            else if (serial <= ranges[mid].last)
                return 1;
            else
                lo = mid;
        }
        bool inLo = serial >= ranges[lo].first && serial <= ranges[lo].last;
        bool inHi = serial >= ranges[hi].first && serial <= ranges[hi].last;
        return inLo || inHi ? 1 : 0;
    });
}

CCC_CRL::CCC_CRL(const std::string& crlText) : text(crlText), count(0), ranges(nullptr)
{
    // An empty text skips parsing, keeping count 0 and ranges null, which find() answers as false.
    if (!text.empty()) {
        int n = 0;
        ccc_parse_crl(text.c_str(), &ranges, &n);
        count = n;
    }
}

CCC_CRL::~CCC_CRL()
{
    free(ranges);
}

bool CCC_CRL::find(int serial) const
{
    if (ranges == nullptr)
        return false;
    return ccc_is_revoked(serial, ranges, count) != 0;
}
