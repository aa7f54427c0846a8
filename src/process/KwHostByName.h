#pragma once
// Host name resolution with a check of the answer, and the loaders of the installation's
// interface blacklists.
//
// When a name resolves to several addresses, the address whose reverse lookup gives the name
// back is put first, and the log asks the administrator to correct the binding order of the
// machine. The check can be switched off per instance ("SkipHostResolutionValidation" of section
// "Session", read once per process and form; non-zero skips it). A name that does not resolve is
// logged at most every 600 seconds per form.
//
// The hostent forms call the system resolver, whose answer every further resolver call of the
// process overwrites: they are not safe for concurrent use, and their callers serialise them.
// The vector forms may be called on any thread.
#include <netdb.h>

#include <vector>

#include "foundation/CJyError.h"
#include "net/JyIPAddr.h"
#include "net/JyIPAddrBlacklist.h"

// Resolves name (a host name or a dotted address) with gethostbyname and returns
// KW_ValidateHostEntry of the answer: the resolver's hostent, possibly re-resolved and reordered,
// or NULL when the name does not resolve (or is NULL).
hostent* KW_gethostbyname(const char* name);

// Checks the resolver's answer for name (NULL: the entry's own name). NULL gives NULL; an entry of
// at most one address, or any entry while the check is switched off, comes back as it is.
// Otherwise the addresses are looked up in reverse in order; at the first whose name equals name
// (ignoring case) the name is resolved again and that fresh answer is returned with the matching
// address swapped into first place (logged). Without a match the fresh answer is returned
// unchanged. NULL, logged, when the second resolution fails.
hostent* KW_ValidateHostEntry(hostent* entry, const char* name);

// Empties addresses and fills it with every address of name in family (IP_FAMILY_ANY: both),
// then KW_ValidateHostEntry of the list. Win32 87 "Invalid input parameter" for a NULL name; the
// resolver's error when the name does not resolve.
CJyError KW_gethostbyname(const char* name, std::vector<CJyIPAddr>& addresses, CJyIPAddr::IP_FAMILY family);

// Always success. Unless the check is switched off or the list holds fewer than two addresses:
// looks the addresses up in reverse in order and moves the first whose host name equals name
// (ignoring case) to the front, the entries before it one place back (logged). A global IPv6
// address met on the way ends the check with the list unchanged; a link-local one is looked up
// like an IPv4 address. Never resolves name again.
CJyError KW_ValidateHostEntry(std::vector<CJyIPAddr>& addresses, const char* name);

// Adds every address of every line of "InterfaceBlacklist.txt" in the installation's base home
// directory to blacklist (one host name or address per line; lines that do not resolve are
// skipped). A file that cannot be read is logged and returned as the error; entries already
// loaded stay.
CJyError KW_LoadInterfaceBlacklist(CJyIPAddrBlacklist& blacklist);
// The same with "LocalInterfaceBlacklist.txt", the addresses of this machine that sessions must
// not use.
CJyError KW_LoadLocalInterfaceBlacklist(CJyIPAddrBlacklist& blacklist);

// Test-only: the skip settings are read again and the failure reports start afresh.
void KW_ResetHostResolutionForTesting();
// Test-only: moves the last failure report of both forms the given seconds into the past.
void KW_AgeHostResolutionReportsForTesting(int seconds);
