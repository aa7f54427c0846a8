#pragma once
#include <cstdint>
#include <ctime>
#include <list>

#include "foundation/CJyError.h"
#include "foundation/CJyString.h"
#include "net/JyIPAddr.h"

// One blacklisted address.
struct CJyIPAddrBlacklistNode {
    // Compared with CJyIPAddr::operator==, so ports do not matter.
    CJyIPAddr address;
    // The text given when the entry was made.
    CJyString reason;
    // Recorded failures: at least 1 while the entry exists, never above the grace attempts after
    // an update.
    uint32_t attempts;
    // When the entry was made or last updated, moved forward by whole expiration periods by the
    // decay.
    time_t time;

    CJyIPAddrBlacklistNode() : attempts(0), time(0) {}
};

// Addresses that failed, with a reason. An address counts as blacklisted once it has as many
// recorded failures as the grace attempts; each full expiration period without a new failure
// forgives one of them, and an entry with none left is removed. No lock: a blacklist shared
// between threads is guarded by its owner, for the tests too (they decay and remove entries).
class CJyIPAddrBlacklist {
public:
    // Empty, entries never decay, one failure blacklists.
    CJyIPAddrBlacklist();
    ~CJyIPAddrBlacklist();

    // Length of one decay period; 0 or less: entries never decay.
    void SetExpirationTime(int seconds);
    // Recorded failures needed before an address counts as blacklisted.
    void SetGraceAttempts(unsigned n);

    // Records a failure of addr: every entry of that address is brought up to date and counts one
    // more failure (at most the grace attempts; the reason stays); an address without an entry
    // gets a new one with one failure. Always success.
    CJyError AddAddressToBlacklist(const CJyIPAddr& addr, const CJyString& reason);
    CJyError AddAddressToBlacklist(const CJyIPAddr& addr);

    // Whether addr has at least the grace attempts recorded, after the decay of its first entry
    // (which may remove it). reason and attempts (each may be null) receive the entry's, or empty
    // and 0 when there is none.
    bool IsAddressBlacklisted(const CJyIPAddr& addr, CJyString* reason, unsigned* attempts);

    // Iteration in order of creation, without decay. Each out-parameter but addr may be null;
    // remaining is the time until the entry decays next (not below 0), -1 when entries never
    // decay. Win32 259 "End of blacklist reached" after the last entry. A removal by
    // IsAddressBlacklisted moves the position past the removed entry.
    CJyError GetFirstBlacklistEntry(CJyIPAddr& addr, CJyString* reason, unsigned* attempts, time_t* lastTime,
                                    time_t* remaining);
    CJyError GetNextBlacklistEntry(CJyIPAddr& addr, CJyString* reason, unsigned* attempts, time_t* lastTime,
                                   time_t* remaining);

    // Records one failure with an empty reason for every address of every line of a text file:
    // one host name or numeric address per line as the resolver takes it (family of the process
    // preference), only the final newline removed, lines of at most 1,023 bytes (longer ones are
    // read as several). Empty lines and lines that do not resolve are skipped. Errors: Win32 87
    // "Null parameter passed" for a null path; Win32 family with the open's errno, "Failed to
    // open file, FileName=%s"; Win32 14 without memory for the line. Entries recorded before a
    // failure stay.
    CJyError LoadBlacklistFromFile(const char* path);

private:
    CJyIPAddrBlacklist(const CJyIPAddrBlacklist&) = delete;
    CJyIPAddrBlacklist& operator=(const CJyIPAddrBlacklist&) = delete;

    typedef std::list<CJyIPAddrBlacklistNode> NodeList;

    int32_t m_expirationTime;
    uint32_t m_graceAttempts;
    NodeList m_entries;
    NodeList::iterator m_position;
};

// Test seam: replaces the clock of the blacklist (time() when null).
void CJyIPAddrBlacklist_SetClockForTesting(time_t (*now)());
