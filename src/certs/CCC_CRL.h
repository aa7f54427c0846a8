#pragma once
// An authority's revocation list: the serial numbers of the client certificates it revoked, read
// from its crl.txt text into sorted ranges and searched by binary search.
//
// crl.txt is a run of tokens separated by white space. A token revokes the number that starts at
// its first digit (anything before that digit is skipped, so "x12" and "-5" revoke 12 and 5),
// or the range "A-B" when a digit follows the hyphen (B below A revokes A alone); whatever
// follows the number or range up to the next white space is ignored. Numbers are read as
// unsigned decimal and saturate at 2147483647, so no list revokes a negative serial. A token
// without a digit revokes nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/KwExport.h"

// One revoked range: every serial from first to last inclusive, first <= last.
struct ccc_snr {
    int32_t first;
    int32_t last;
};

extern "C" {

// Reads text (NUL-terminated, or null) into a new heap array of ranges, sorted by first and with
// no two ranges overlapping or touching, released with free(). The outs are set to null and 0
// first; a null, empty or digit-free text, and an array that cannot be allocated, leave them so.
KW_EXPORT void ccc_parse_crl(const char* text, ccc_snr** ranges, int* count);
// 1 when a range of the sorted array (null or empty allowed) contains serial, else 0.
KW_EXPORT int ccc_is_revoked(int serial, const ccc_snr* ranges, int count);

}

// The qsort ordering of ranges: first serial ascending; negative, zero or positive like strcmp.
int snrcmp(const void* a, const void* b);

// The allocator of the range array; tests replace it to drive the out-of-memory path.
struct CCC_CRLSeam {
    static void* (*allocate)(size_t size);
};

// One authority's list, immutable once made and shared through std::shared_ptr; never copied.
class CCC_CRL {
public:
    // Keeps a copy of text and parses it (an empty text gives no ranges).
    explicit CCC_CRL(const std::string& text);
    ~CCC_CRL();
    CCC_CRL(const CCC_CRL&) = delete;
    CCC_CRL& operator=(const CCC_CRL&) = delete;

    // Whether serial is revoked; false when the list has no ranges.
    bool find(int serial) const;

    // The crl.txt text the list was made from.
    std::string text;
    // Number of ranges.
    int32_t count;
    // The ranges, null when there are none.
    ccc_snr* ranges;
};
