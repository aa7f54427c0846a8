#pragma once
// The general conversion table of the event manager's records: which numeric fields of a record
// of a given message type travel in network byte order. Constant data generated at build time
// from KwMessageRules.txt; netEncodeDecode (KwMessage.h) applies it.
#include <cstdint>

// Fields of one kind ('L' a 32-bit integer, 'F' a 32-bit float, 'Q' a 64-bit integer) from byte
// offset first to last inclusive, 4 ('L', 'F') or 8 ('Q') bytes apart.
struct KwNetRun {
    char kind;
    uint32_t first;
    uint32_t last;
};

// One pattern: its text as the table lists it and its runs, in ascending offsets.
struct KwNetPattern {
    const char* text;
    const KwNetRun* runs;
    uint32_t runCount;
};

// ---- The generated tables.

extern const KwNetRun netGeneralRulesRuns[];
extern const KwNetPattern netGeneralRules[];
extern const uint32_t netGeneralRulesCount;
// Per block of 256 message types, the index of its page in netGeneralRulesPageData (page 0 holds
// no pattern); netGeneralRulesPageCount blocks are covered, types beyond them have no pattern.
extern const uint16_t netGeneralRulesPages[];
extern const uint32_t netGeneralRulesPageCount;
// Per message type of a page, the index + 1 of its pattern in netGeneralRules; 0 for none.
extern const uint8_t netGeneralRulesPageData[][256];

// The pattern of a message type (its low 24 bits), null when the general table has none.
const KwNetPattern* netGeneralRule(uint32_t type);
